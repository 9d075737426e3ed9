#include "serialize/text.h"

namespace mavu::ser::text {
namespace {

bool is_surrogate(Py_UCS4 c) { return c >= 0xD800 && c <= 0xDFFF; }

size_t utf8_len(Py_UCS4 c) {
    if (c < 0x80) return 1;
    if (c < 0x800) return 2;
    if (is_surrogate(c)) return 6;  // \udXXX
    if (c < 0x10000) return 3;
    return 4;
}

// Appends the cleaned UTF-8 of one character; returns the bytes written.
size_t put_utf8(char* p, Py_UCS4 c) {
    static const char hex[] = "0123456789abcdef";
    if (c < 0x80) {
        p[0] = char(c);
        return 1;
    }
    if (c < 0x800) {
        p[0] = char(0xC0 | (c >> 6));
        p[1] = char(0x80 | (c & 0x3F));
        return 2;
    }
    if (is_surrogate(c)) {
        p[0] = '\\';
        p[1] = 'u';
        p[2] = hex[(c >> 12) & 0xF];
        p[3] = hex[(c >> 8) & 0xF];
        p[4] = hex[(c >> 4) & 0xF];
        p[5] = hex[c & 0xF];
        return 6;
    }
    if (c < 0x10000) {
        p[0] = char(0xE0 | (c >> 12));
        p[1] = char(0x80 | ((c >> 6) & 0x3F));
        p[2] = char(0x80 | (c & 0x3F));
        return 3;
    }
    p[0] = char(0xF0 | (c >> 18));
    p[1] = char(0x80 | ((c >> 12) & 0x3F));
    p[2] = char(0x80 | ((c >> 6) & 0x3F));
    p[3] = char(0x80 | (c & 0x3F));
    return 4;
}

// Writes the cleaned s[:end] at p, which has room for `bytes` bytes.
void fill_clean(char* p, PyObject* s, Py_ssize_t end) {
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < end; ++i) p += put_utf8(p, PyUnicode_READ(kind, data, i));
}

}  // namespace

bool ascii_prefix(PyObject* s, Py_ssize_t end) {
    if (PyUnicode_IS_ASCII(s)) return true;
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < end; ++i) {
        if (PyUnicode_READ(kind, data, i) >= 0x80) return false;
    }
    return true;
}

bool encodable(PyObject* s) {
    const int kind = PyUnicode_KIND(s);
    if (kind == PyUnicode_1BYTE_KIND) return true;
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (is_surrogate(PyUnicode_READ(kind, data, i))) return false;
    }
    return true;
}

CleanSize clean_size(PyObject* s, Py_ssize_t end) {
    if (PyUnicode_IS_ASCII(s)) return {size_t(end), end};
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    CleanSize size{0, end};
    for (Py_ssize_t i = 0; i < end; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        size.bytes += utf8_len(c);
        if (is_surrogate(c)) size.chars += 5;
    }
    return size;
}

void write_clean(Writer& w, PyObject* s, Py_ssize_t end) {
    if (PyUnicode_IS_ASCII(s)) {
        msgpack::write_str(w, static_cast<const char*>(PyUnicode_DATA(s)), size_t(end));
        return;
    }
    size_t bytes = clean_size(s, end).bytes;
    msgpack::write_str_header(w, bytes);
    fill_clean(w.grow(bytes), s, end);
}

void append_clean(std::string& out, PyObject* s, Py_ssize_t end) {
    if (PyUnicode_IS_ASCII(s)) {
        out.append(static_cast<const char*>(PyUnicode_DATA(s)), size_t(end));
        return;
    }
    size_t bytes = clean_size(s, end).bytes;
    size_t at = out.size();
    out.resize(at + bytes);
    fill_clean(&out[at], s, end);
}

bool write_raw_slow(Writer& w, PyObject* s) {
    // Checked first: a failed UTF-8 conversion would make an exception.
    if (!compat::str_ready(s)) {
        PyErr_Clear();
        msgpack::write_nil(w);
        return false;
    }
    if (!encodable(s)) {
        msgpack::write_nil(w);
        return false;
    }
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (p == nullptr) {
        PyErr_Clear();
        msgpack::write_nil(w);
        return false;
    }
    msgpack::write_str(w, p, size_t(n));
    return true;
}

}  // namespace mavu::ser::text
