// Encoding of Python values by the companion package's serializer.
#pragma once

#include "utils/encoder_api.h"
#include "utils/msgpack_writer.h"
#include "utils/pyref.h"

namespace mavu {

// mavu.serialize.dump_msgpack(value), or dump_msgpack_lightweight_repr when
// `lightweight`, as bytes. Any sequence of integers 0 to 255 is accepted; a
// bytes result is read in place while `source` holds the object.
struct Encoded {
    Ref source;    // a bytes result, read in place
    Record owned;  // any other result, converted
    // Bytes in the native encoder's storage, valid until this thread
    // encodes its next event.
    std::string_view encoder_storage;
    bool in_encoder_storage = false;
    std::string_view bytes() const {
        if (source) return {PyBytes_AS_STRING(source.get()), size_t(PyBytes_GET_SIZE(source.get()))};
        if (in_encoder_storage) return encoder_storage;
        return owned;
    }
};
Result<Encoded> dump_value_in_place(Borrowed value, bool lightweight);

// The same in two steps, for an event that encodes several values: the
// function that is in place now, then a value encoded by it. None is the
// nil byte without a call when the function is the package's own encoder.
Result<Ref> serializer_function(bool lightweight);
Result<Encoded> dump_value_with(Borrowed fn, Borrowed value);

// The argument and the locals of one event, by the function in place. When
// it is the package's own native encoder, both go through its C entry
// point in one call and share one size budget, `filter` tells it which
// classes are library classes, and `code_name` (the function's name) lets
// it redact what a function named on its deny list returns; any other
// function (a user's, or the package's Python walker) is called once per
// value with the value alone.
struct EventValues {
    Encoded arg;
    Encoded locals;
};
Result<EventValues> dump_event_values(Borrowed fn, Borrowed arg, Borrowed locals,
                                      const encoder_api::LibraryFilter& filter, Borrowed code_name);

// The conversion of a serializer's result into bytes.
Result<Record> sequence_to_bytes(Borrowed result);

}  // namespace mavu
