// The exception that an internal fault becomes in Python. It derives from
// BaseException so that an `except Exception` in user code never swallows a
// broken invariant of the profiler.
#pragma once

#include "utils/pyref.h"

namespace mavu {

int init_internal_error_type(PyObject* module);
// Sets the fault as the pending Python exception.
void set_internal_error(const InternalFault& fault);
// The fault as an exception instance, for reporting it as a warning.
PyErr internal_error_instance(const InternalFault& fault);

}  // namespace mavu
