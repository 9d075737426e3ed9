#include "utils/serializer_bridge.h"

#include "utils/convert.h"
#include "utils/interned.h"

namespace mavu {

Result<Record> sequence_to_bytes(Borrowed result) {
    PyObject* r = result.get();
    // bytes and bytearray: the element-by-element walk would give the same
    // bytes, so they are copied whole.
    if (PyBytes_Check(r)) return Record(PyBytes_AS_STRING(r), size_t(PyBytes_GET_SIZE(r)));
    if (PyByteArray_Check(r)) return Record(PyByteArray_AS_STRING(r), size_t(PyByteArray_GET_SIZE(r)));
    if (PyUnicode_Check(r)) {
        return PyErr::format(PyExc_TypeError, "a 'str' cannot be extracted as a sequence of bytes");
    }
    if (!PySequence_Check(r)) return conversion_error(result, "Sequence");
    Record out;
    Py_ssize_t hint = PySequence_Size(r);
    if (hint < 0) {
        PyErr_Clear();
        hint = 0;
    }
    // Only a hint: a __len__ may claim far more than the iteration gives,
    // and reserving that much would fail before a single byte is read.
    constexpr Py_ssize_t kMaxReserve = Py_ssize_t(1) << 16;
    out.reserve(size_t(hint < kMaxReserve ? hint : kMaxReserve));
    MAVU_TRY_ASSIGN(it, checked(PyObject_GetIter(r)));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref item = Ref::steal(raw);
        long v;
        if (PyLong_Check(item.get())) {
            v = PyLong_AsLong(item.get());
        } else {
            MAVU_TRY_ASSIGN(index, checked(PyNumber_Index(item.get())));
            v = PyLong_AsLong(index.get());
        }
        if (v == -1 && PyErr_Occurred()) return PyErr::fetch();
        if (v < 0 || v > 255) {
            return PyErr::format(PyExc_OverflowError, "out of range integral type conversion attempted");
        }
        out.push_back(char(uint8_t(v)));
    }
    if (PyErr_Occurred()) return PyErr::fetch();
    return out;
}

namespace {

// The serializer is looked up at every value, so that a replaced function
// is used from the next value on. Usually sys.modules and the module's own
// dictionary answer. Everything else takes the full import and attribute
// lookup: no module yet, a blocked one (None), a module object of another
// type, and a function missing from the dictionary, which is what a module
// that another thread is still importing looks like (the import waits for
// it), or one that provides the name through a module __getattr__.
Result<Ref> serializer_function(PyObject* name) {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    if (PyDict_CheckExact(modules)) {
        PyObject* module = PyDict_GetItemWithError(modules, names.mavu_serialize);  // borrowed
        if (module == nullptr && PyErr_Occurred()) return PyErr::fetch();
        if (module != nullptr && PyModule_CheckExact(module)) {
            PyObject* fn = PyDict_GetItemWithError(PyModule_GetDict(module), name);  // borrowed
            // Owned from here on: the call may replace the module's function.
            if (fn != nullptr) return Ref::take(Borrowed(fn));
            if (PyErr_Occurred()) return PyErr::fetch();
        }
    }
    // The full import, not a look-up in sys.modules: only the import waits
    // for a module that another thread is still importing (before 3.9 a
    // look-up does not).
    MAVU_TRY_ASSIGN(module, checked(PyImport_Import(names.mavu_serialize)));
    return getattr(module, name);
}

Result<Ref> call_serializer(Borrowed value, bool lightweight) {
    MAVU_TRY_ASSIGN(fn, serializer_function(lightweight ? names.dump_msgpack_lightweight_repr : names.dump_msgpack));
    return call1(fn, value);
}

}  // namespace

Result<Encoded> dump_value_in_place(Borrowed value, bool lightweight) {
    MAVU_TRY_ASSIGN(result, call_serializer(value, lightweight));
    Encoded out;
    if (PyBytes_Check(result.get())) {
        out.source = std::move(result);
        return out;
    }
    MAVU_TRY_ASSIGN(converted, sequence_to_bytes(result));
    out.owned = std::move(converted);
    return out;
}

}  // namespace mavu
