/*
 * Moves Python exceptions between the interpreter's error indicator and owning PyErr objects, and
 * turns such an error into the text of an InternalFault.
 */
#include "utils/pyref.h"

#include "utils/compat.h"

namespace mavu {

PyErr PyErr::fetch() {
    PyObject* exc = compat::take_raised_exception();
    if (exc == nullptr) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
        // The SystemError set above is now pending, so the second call finds an exception and the
        // recursion ends there.
        return fetch();
    }
    return PyErr(Ref::steal(exc));
}

PyErr PyErr::format(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    return fetch();
}

void PyErr::restore() && {
    compat::set_raised_exception(exc_.release());
}

// With message "load" and ValueError("bad") the text is "load: ValueError: bad"; an empty
// description leaves "load: ValueError".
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
    // Reading the type name or calling str() may have failed; that error is dropped and the text
    // goes without the part.
    PyErr_Clear();
    throw InternalFault(std::move(text));
}

}  // namespace mavu
