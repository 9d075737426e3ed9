// Encoding of Python values by the companion package's serializer.
#pragma once

#include "utils/msgpack_writer.h"
#include "utils/pyref.h"

namespace mavu {

// mavu.serialize.dump_msgpack(value), or dump_msgpack_lightweight_repr when
// `lightweight`, as bytes. Any sequence of integers 0 to 255 is accepted; a
// bytes result is read in place while `source` holds the object.
struct Encoded {
    Ref source;    // a bytes result, read in place
    Record owned;  // any other result, converted
    std::string_view bytes() const {
        if (source) return {PyBytes_AS_STRING(source.get()), size_t(PyBytes_GET_SIZE(source.get()))};
        return owned;
    }
};
Result<Encoded> dump_value_in_place(Borrowed value, bool lightweight);

// The same in two steps, for an event that encodes several values: the
// function that is in place now, then a value encoded by it. None is the
// nil byte without a call when the function is the package's own encoder.
Result<Ref> serializer_function(bool lightweight);
Result<Encoded> dump_value_with(Borrowed fn, Borrowed value);

// The conversion of a serializer's result into bytes.
Result<Record> sequence_to_bytes(Borrowed result);

}  // namespace mavu
