// Encoding of Python values by the companion package's serializer.
#pragma once

#include "utils/msgpack_writer.h"
#include "utils/pyref.h"

namespace mavu {

// mavu.serialize.dump_msgpack(value), or dump_msgpack_lightweight_repr when
// `lightweight`, as bytes. Any sequence of integers 0 to 255 is accepted.
Result<Record> dump_value(Borrowed value, bool lightweight);

// The conversion of a serializer's result into bytes.
Result<Record> sequence_to_bytes(Borrowed result);

}  // namespace mavu
