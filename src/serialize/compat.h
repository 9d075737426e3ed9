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

}  // namespace mavu::ser::compat
