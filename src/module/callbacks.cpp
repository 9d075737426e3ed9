#include "module/callbacks.h"

#include "profiler/internal_error.h"
#include "module/profiler_type.h"

#include <cxxabi.h>

namespace mavu {

int noop_profile(PyObject*, PyFrameObject*, int, PyObject*) { return 0; }

int profile_callback(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) {
    Event event;
    if (what == PyTrace_CALL) {
        event = Event::Call;
    } else if (what == PyTrace_RETURN) {
        event = Event::Return;
    } else {
        return 0;  // calls into built-in functions and the like
    }
    if (obj == nullptr || frame == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "profile callback without its object or frame");
        return -1;
    }
    if (!is_profiler(obj)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'MavuProfiler'", Py_TYPE(obj)->tp_name);
        return -1;
    }
    if (compat::near_recursion_limit()) return 0;
    // The handler runs Python code, which may replace this thread's profile
    // function and with it the interpreter's reference to the profiler.
    Ref hold = Ref::take(obj);
    try {
        state_of(obj).profile(frame, arg != nullptr ? arg : Py_None, event);
    } catch (abi::__forced_unwind&) {
        throw;  // a thread that ends at interpreter exit
    } catch (const InternalFault& fault) {
        internal_error_instance(fault).restore();
        PyErr_WriteUnraisable(obj);
    } catch (const std::exception& e) {
        internal_error_instance(InternalFault(e.what())).restore();
        PyErr_WriteUnraisable(obj);
    } catch (...) {
        internal_error_instance(InternalFault("unknown native failure")).restore();
        PyErr_WriteUnraisable(obj);
    }
    return 0;
}

}  // namespace mavu
