// The Python class that hands a chunk of records over with a document.
#pragma once

#include "profiler/record_list.h"
#include "utils/pyref.h"

#include <memory>

namespace mavu {

int init_chunk_type();

}  // namespace mavu
