// Interpreter-version differences in reading frames and code objects.
// Every version check of the module lives here.
#pragma once

#include "utils/pyref.h"

#include <frameobject.h>

namespace mavu::compat {

inline PyFrameObject* as_frame(PyObject* o) { return reinterpret_cast<PyFrameObject*>(o); }

// The frame's code object (owned).
inline Ref frame_code(PyFrameObject* f) {
#if PY_VERSION_HEX >= 0x03090000
    return Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(f)));
#else
    return Ref::take(reinterpret_cast<PyObject*>(f->f_code));
#endif
}

// The calling frame, or an empty Ref at the bottom of the stack.
inline Ref frame_back(PyFrameObject* f) {
#if PY_VERSION_HEX >= 0x03090000
    return Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(f)));
#else
    return Ref::take(reinterpret_cast<PyObject*>(f->f_back));
#endif
}

inline Result<Ref> frame_globals(PyFrameObject* f) {
#if PY_VERSION_HEX >= 0x030B0000
    return checked(PyFrame_GetGlobals(f));
#else
    return Ref::take(f->f_globals);
#endif
}

// What `frame.f_locals` gives: a dict before 3.13, a write-through proxy for
// function frames from 3.13 on.
inline Result<Ref> frame_locals(PyFrameObject* f) {
#if PY_VERSION_HEX >= 0x030B0000
    return checked(PyFrame_GetLocals(f));
#else
    if (PyFrame_FastToLocalsWithError(f) < 0) return PyErr::fetch();
    return Ref::take(f->f_locals);
#endif
}

inline int frame_lineno(PyFrameObject* f) { return PyFrame_GetLineNumber(f); }

// True when the thread is so close to the recursion limit that the event
// handler's own calls (serializer, logging) could go past it. Before 3.11 a
// thread that goes more than 50 levels past the limit while a RecursionError
// is handled aborts the whole interpreter ("Cannot recover from stack
// overflow"), so such events are left alone. Later interpreters keep the
// C stack apart and raise instead.
inline bool near_recursion_limit() {
#if PY_VERSION_HEX < 0x030B0000
    constexpr int kHeadroom = 100;
    return PyThreadState_Get()->recursion_depth > Py_GetRecursionLimit() - kHeadroom;
#else
    return false;
#endif
}

inline PyObject* code_filename(PyObject* code) {
    return reinterpret_cast<PyCodeObject*>(code)->co_filename;
}
inline PyObject* code_name(PyObject* code) {
    return reinterpret_cast<PyCodeObject*>(code)->co_name;
}

}  // namespace mavu::compat
