// Interpreter-version differences met by the value encoder. Every version
// check of src/serialize lives here.
#pragma once

#include "utils/pyref.h"

namespace mavu::ser::compat {

// Strings made by the old wide-character API must be made ready before
// their length or characters are read; from 3.12 on every str is ready.
inline bool str_ready(PyObject* s) {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(s) == 0;
#else
    (void)s;
    return true;
#endif
}

inline PyObject* call_one(PyObject* callable, PyObject* arg) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_CallOneArg(callable, arg);
#else
    return PyObject_CallFunctionObjArgs(callable, arg, nullptr);
#endif
}

inline PyObject* call_none(PyObject* callable) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_CallNoArgs(callable);
#else
    return PyObject_CallFunctionObjArgs(callable, nullptr);
#endif
}

// The value of an int of one machine digit or less, read without a call.
inline bool small_int(PyObject* v, long long& out) {
#if PY_VERSION_HEX >= 0x030C0000
    const PyLongObject* l = reinterpret_cast<const PyLongObject*>(v);
    if (!_PyLong_IsCompact(l)) return false;
    out = static_cast<long long>(_PyLong_CompactValue(l));
    return true;
#else
    const Py_ssize_t size = Py_SIZE(v);
    if (size < -1 || size > 1) return false;
    out = size * static_cast<long long>(reinterpret_cast<const PyLongObject*>(v)->ob_digit[0]);
    return true;
#endif
}

// Bits of |v| for an int; no error for any int that fits in memory.
inline size_t int_bits(PyObject* v) { return _PyLong_NumBits(v); }

// `name` from the class dicts along the MRO, without descriptors; borrowed,
// null when absent. Never sets an error.
inline PyObject* class_attr(PyTypeObject* t, PyObject* name) { return _PyType_Lookup(t, name); }

// BaseException.args as the getter reads it: the stored tuple, or None.
inline PyObject* exception_args(PyObject* exc) {
    PyObject* args = reinterpret_cast<PyBaseExceptionObject*>(exc)->args;
    return args != nullptr ? args : Py_None;
}

inline PyObject* function_qualname(PyObject* f) {
    return reinterpret_cast<PyFunctionObject*>(f)->func_qualname;
}

// Whether reading the instance dict of `v` (which has one, by its type)
// runs no Python code. Before 3.12 making the dict could start a garbage
// collection, and so finalizers, so it must exist already; from 3.12 on a
// collection that an allocation asks for waits for the interpreter loop.
inline bool reading_dict_runs_no_code(PyObject* v) {
#if PY_VERSION_HEX >= 0x030C0000
    (void)v;
    return true;
#else
#if PY_VERSION_HEX >= 0x030B0000
    if (Py_TYPE(v)->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
        // 3.11 keeps a managed dict three words before the object (its
        // values, before the dict is made, four words before).
        return reinterpret_cast<PyObject**>(v)[-3] != nullptr;
    }
#endif
    PyObject** slot = _PyObject_GetDictPtr(v);  // makes nothing for these
    return slot != nullptr && *slot != nullptr;
#endif
}

}  // namespace mavu::ser::compat
