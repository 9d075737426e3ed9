// Failures inside an event never reach the profiled program: they become
// warnings on the logger "mavu", with the traceback and the event's context.
#include "profiler/profiler.h"

#include "utils/convert.h"
#include "utils/interned.h"
#include "utils/interrupts.h"

namespace mavu {
namespace {

constexpr const char* kFormat =
    "Unexpected exception in mavu._mavu.\n"
    "    co_filename: %s\n"
    "    co_name: %s\n"
    "    event: %s\n"
    "    frame locals: %s\n";

Status report(PyErr& error, const EventInfo& info) {
    MAVU_TRY_ASSIGN(logging, import_module(names.logging));
    MAVU_TRY_ASSIGN(get_logger, getattr(logging, names.getLogger));
    MAVU_TRY_ASSIGN(logger, call1(get_logger, names.mavu_logger));
    MAVU_TRY_ASSIGN(locals, getattr(reinterpret_cast<PyObject*>(info.frame), names.f_locals));
    MAVU_TRY_ASSIGN(kwargs, checked(PyDict_New()));
    MAVU_TRY(checked_status(PyDict_SetItem(kwargs.get(), names.exc_info, error.exception())));
    MAVU_TRY_ASSIGN(warning, getattr(logger, names.warning));
    MAVU_TRY_ASSIGN(format, checked(PyUnicode_FromString(kFormat)));
    MAVU_TRY_ASSIGN(event, checked(PyUnicode_FromString(event_name(info.event))));
    MAVU_TRY_ASSIGN(args, checked(PyTuple_Pack(5, format.get(), info.co_filename.get(), info.co_name.get(),
                                               event.get(), locals.get())));
    MAVU_TRY_ASSIGN(result, checked(PyObject_Call(warning.get(), args.get(), kwargs.get())));
    return ok_status();
}

}  // namespace

void MavuProfiler::log_error(PyErr error, const EventInfo& info) const {
    if (keep_if_interrupt(error)) return;
    Status s = report(error, info);
    if (s.ok()) return;
    PyErr report_error = std::move(s).error();
    // The report itself failed (logging unusable, a handler that raises):
    // the original error and the reason go to the unraisable hook, which
    // prints both on standard error by default. An interrupt that arrived
    // in the logging code is kept for redelivery instead.
    std::move(error).restore();
    PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(info.frame));
    if (keep_if_interrupt(report_error)) return;
    std::move(report_error).restore();
    PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(info.frame));
}

}  // namespace mavu
