/*
 * Turns native faults into one Python exception type, which must be created before any fault is
 * set.
 */
#include "profiler/internal_error.h"

namespace mavu {
namespace {
PyObject* g_internal_error = nullptr;  // lives for the process
}

int init_internal_error_type(PyObject*) {
    // A repeated call keeps the first type, so references to it still match.
    if (g_internal_error != nullptr) return 0;
    g_internal_error = PyErr_NewExceptionWithDoc(
        "mavu._mavu.InternalError",
        "A broken invariant inside mavu's native core. Derives from BaseException.",
        PyExc_BaseException, nullptr);
    return g_internal_error == nullptr ? -1 : 0;
}

void set_internal_error(const InternalFault& fault) {
    PyErr_SetString(g_internal_error, fault.message().c_str());
}

// Built through the interpreter's error indicator, so an exception already pending is replaced.
PyErr internal_error_instance(const InternalFault& fault) {
    set_internal_error(fault);
    return PyErr::fetch();
}

}  // namespace mavu
