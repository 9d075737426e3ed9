// The native functions that the interpreter calls: the profile functions,
// and what names the exception of a return by exception (profiler/raised.h).
#pragma once

#include "utils/compat.h"

namespace mavu {

// Installed with a MavuProfiler; hands calls and returns to its handler.
int profile_callback(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg);
// Installed with no object; does nothing.
int noop_profile(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg);

// The context variable that names the profiler recording a context's
// events; made at module init.
int init_recording_variable();
PyObject* recording_variable();
// From now on each event goes to the profiler its context names.
void route_by_context();

// Registers sys.monitoring's unwind and throw callbacks under a free tool id
// (3.12 on; once per process, at the first registration of a profiler).
// Without a free id or sys.monitoring, exceptions are recorded unnamed.
void enable_exception_events();

}  // namespace mavu
