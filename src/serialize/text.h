// Reading str objects for the encoder: prefixes, ASCII checks, and UTF-8
// with lone surrogates escaped the way Python's "backslashreplace" writes
// them (\udXXX), so that the output is always valid UTF-8.
#pragma once

#include "utils/compat.h"
#include "utils/msgpack_writer.h"

#include <string>

namespace mavu::ser::text {

using msgpack::Writer;

// Length in characters; the str must be ready (compat::str_ready).
inline Py_ssize_t length(PyObject* s) { return PyUnicode_GET_LENGTH(s); }

// Whether s[:end] is all ASCII.
bool ascii_prefix(PyObject* s, Py_ssize_t end);

// Whether s holds no surrogate, so that it encodes as UTF-8 unchanged.
bool encodable(PyObject* s);

struct CleanSize {
    size_t bytes;      // UTF-8 bytes of the cleaned text
    Py_ssize_t chars;  // its length in characters
};

// Size of s[:end] once cleaned.
CleanSize clean_size(PyObject* s, Py_ssize_t end);

// s[:end], cleaned, as a MessagePack str.
void write_clean(Writer& w, PyObject* s, Py_ssize_t end);

// s[:end], cleaned, appended as UTF-8.
void append_clean(std::string& out, PyObject* s, Py_ssize_t end);

bool write_raw_slow(Writer& w, PyObject* s);

// The whole of s as a MessagePack str, as a MessagePack library writes it.
// False, with nil written instead, when s holds a surrogate.
MAVU_HOT bool write_raw(Writer& w, PyObject* s) {
    if (PyUnicode_IS_COMPACT_ASCII(s)) {
        msgpack::write_str(w, static_cast<const char*>(PyUnicode_DATA(s)), size_t(PyUnicode_GET_LENGTH(s)));
        return true;
    }
    return write_raw_slow(w, s);
}

}  // namespace mavu::ser::text
