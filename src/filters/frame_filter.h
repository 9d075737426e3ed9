// Which frames are recorded: the user's code, not libraries, frozen or
// generated code, nor the profiler's own package.
#pragma once

#include "filters/finder.h"
#include "utils/compat.h"

#include <string_view>

namespace mavu {

struct MavuProfiler;

bool should_record(const MavuProfiler& profiler, PyFrameObject* frame, std::string_view co_filename);

}  // namespace mavu
