/*
 * Turns Python objects into native text, numbers, booleans and lists, and wraps attribute lookup,
 * calls and imports. A function returning a Result takes the pending exception off the error
 * indicator and hands it back as a value, so callers test the result and not the indicator.
 * text_of deals with errors itself and answers with substitute text.
 */
#include "utils/convert.h"

#include "utils/interrupts.h"

#include <cstring>

namespace mavu {

PyErr conversion_error(Borrowed obj, const char* target) {
    // Raised only to be fetched again at once, which leaves nothing pending; the format cuts a
    // type name at 200 bytes.
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to '%s'",
                 Py_TYPE(obj.get())->tp_name, target);
    return PyErr::fetch();
}

Result<std::string_view> str_view(Borrowed obj) {
    if (!PyUnicode_Check(obj.get())) return conversion_error(obj, "str");
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj.get(), &n);
    if (s == nullptr) return PyErr::fetch();
    // The str caches these bytes and owns them, so the view ends with the object. Passing n keeps
    // text after an embedded NUL.
    return std::string_view(s, size_t(n));
}

Result<std::string> to_text(Borrowed obj) {
    MAVU_TRY_ASSIGN(view, str_view(obj));
    return std::string(view);
}

std::string text_of(Borrowed obj) {
    Ref s = Ref::steal(PyObject_Str(obj.get()));
    if (!s) {
        // str() checks for signals first, so even a str can raise here.
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
            clear_error_keeping_interrupt();
        } else {
            PyErr_WriteUnraisable(obj.get());
        }
        // A metaclass can make __name__ fail or give something other than a str; the generic text
        // then stays, and the error is dropped below.
        PyObject* type_name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj.get())), "__name__");
        std::string out = "<unprintable object>";
        if (type_name != nullptr && PyUnicode_Check(type_name)) {
            const char* t = PyUnicode_AsUTF8(type_name);
            if (t != nullptr) out = std::string("<unprintable ") + t + " object>";
        }
        Py_XDECREF(type_name);
        PyErr_Clear();
        return out;
    }
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (utf8 != nullptr) return std::string(utf8, size_t(n));
    // Lone surrogates: every code point that cannot be encoded becomes one
    // U+FFFD, everything else is kept.
    PyErr_Clear();
    PyObject* str = s.get();
    Py_ssize_t length = PyUnicode_GET_LENGTH(str);
    int kind = PyUnicode_KIND(str);
    const void* data = PyUnicode_DATA(str);
    std::string out;
    out.reserve(size_t(length) * 3);
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        // A surrogate has no UTF-8 form. For the two code points U+0061 U+D800 the output is 61 EF
        // BF BD: one plain byte, then U+FFFD in three.
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

Result<uint64_t> to_u64(Borrowed obj) {
    Ref index;
    PyObject* num = obj.get();
    if (!PyLong_Check(num)) {
        // index keeps the converted int alive while num borrows it. A float has no __index__ and
        // fails here with TypeError.
        index = Ref::steal(PyNumber_Index(num));
        if (!index) return PyErr::fetch();
        num = index.get();
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(num);
    // 2**64-1 has the same bits as the error mark -1, so only a pending exception tells them
    // apart. A negative or larger int raises OverflowError.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return PyErr::fetch();
    return static_cast<uint64_t>(v);
}

Result<bool> to_strict_bool(Borrowed obj) {
    PyObject* o = obj.get();
    // Compared by identity, so the ints 1 and 0 are refused although they equal True and False.
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    const char* tname = Py_TYPE(o)->tp_name;
    // NumPy 1 names its scalar type numpy.bool_, NumPy 2 numpy.bool.
    if (std::strcmp(tname, "numpy.bool_") == 0 || std::strcmp(tname, "numpy.bool") == 0) {
        int t = PyObject_IsTrue(o);
        if (t < 0) return PyErr::fetch();
        return t != 0;
    }
    return conversion_error(obj, "bool");
}

Result<std::vector<std::string>> to_text_list(Borrowed obj) {
    // A str is a sequence too: without this check "ab" would come out as "a" and "b".
    if (PyUnicode_Check(obj.get())) {
        return PyErr::format(PyExc_TypeError, "a 'str' cannot be taken as a list of strings");
    }
    if (!PySequence_Check(obj.get())) return conversion_error(obj, "Sequence");
    MAVU_TRY_ASSIGN(it, checked(PyObject_GetIter(obj.get())));
    std::vector<std::string> out;
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref item = Ref::steal(raw);
        MAVU_TRY_ASSIGN(text, to_text(item));
        out.push_back(std::move(text));
    }
    // PyIter_Next gives null both at the end and on an error; unchecked, a failing iterator would
    // pass for a shorter list.
    if (PyErr_Occurred()) return PyErr::fetch();
    return out;
}

Status require_dict(Borrowed obj) {
    if (!PyDict_Check(obj.get())) return conversion_error(obj, "dict");
    return ok_status();
}

Result<Ref> getattr(Borrowed obj, PyObject* name) { return checked(PyObject_GetAttr(obj.get(), name)); }

Result<Ref> call0(Borrowed fn) {
    return checked(compat::call_none(fn.get()));
}

Result<Ref> call1(Borrowed fn, Borrowed a) {
    return checked(compat::call_one(fn.get(), a.get()));
}

Result<Ref> import_module(PyObject* name) {
    // sys.modules answers after the first import, without the import lock.
    // None there blocks the import; the import machinery reports that.
    PyObject* cached = PyImport_GetModule(name);
    if (cached != nullptr && cached != Py_None) return Ref::steal(cached);
    Py_XDECREF(cached);
    if (PyErr_Occurred()) return PyErr::fetch();
    // For a dotted name such as "mavu.db" this gives the submodule, not the top package.
    return checked(PyImport_Import(name));
}

}  // namespace mavu
