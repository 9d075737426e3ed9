// The native profile functions that the interpreter calls.
#pragma once

#include "utils/compat.h"

namespace mavu {

// Installed with a MavuProfiler; hands calls and returns to its handler.
int profile_callback(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg);
// Installed with no object; does nothing.
int noop_profile(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg);

}  // namespace mavu
