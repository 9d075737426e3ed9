#include "utils/pyref.h"

namespace mavu {

PyErr PyErr::fetch() {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc = PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* exc = nullptr;
    if (type != nullptr) {
        PyErr_NormalizeException(&type, &value, &tb);
        if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
        exc = value;
        value = nullptr;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
#endif
    if (exc == nullptr) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
        return fetch();
    }
    return PyErr(Ref::steal(exc));
}

PyErr PyErr::format(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    return fetch();
}

void PyErr::restore() && {
    PyObject* exc = exc_.release();
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
    Py_INCREF(type);
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

void fault_with_error(const char* message, PyErr err) {
    std::string text(message);
    text += ": ";
    Ref type_name = Ref::steal(PyObject_GetAttrString(
        reinterpret_cast<PyObject*>(Py_TYPE(err.exception())), "__name__"));
    Ref description = Ref::steal(PyObject_Str(err.exception()));
    if (type_name && PyUnicode_Check(type_name.get())) {
        const char* s = PyUnicode_AsUTF8(type_name.get());
        if (s) text += s;
    }
    if (description && PyUnicode_Check(description.get())) {
        const char* s = PyUnicode_AsUTF8(description.get());
        if (s && *s) {
            text += ": ";
            text += s;
        }
    }
    PyErr_Clear();
    throw InternalFault(std::move(text));
}

}  // namespace mavu
