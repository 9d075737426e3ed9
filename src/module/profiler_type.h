// The Python class mavu._mavu.MavuProfiler, which holds one native state.
#pragma once

#include "profiler/profiler.h"

namespace mavu {

struct PyMavuProfiler {
    PyObject_HEAD
    MavuProfiler* state;  // owned; released with the object
};

extern PyTypeObject* g_profiler_type;

int init_profiler_type();
// A new instance that takes over `state`.
Result<Ref> wrap_profiler(std::unique_ptr<MavuProfiler> state);

inline bool is_profiler(PyObject* o) { return Py_TYPE(o) == g_profiler_type; }
inline MavuProfiler& state_of(PyObject* o) { return *reinterpret_cast<PyMavuProfiler*>(o)->state; }

// Argument parsing in the interpreter's usual wording, for callables that
// take only required arguments, positional or by keyword.
bool parse_required_args(const char* callable, PyObject* args, PyObject* kwargs,
                         const char* const* arg_names, int count, PyObject** out);

}  // namespace mavu
