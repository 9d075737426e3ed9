#include "module/callbacks.h"

#include "utils/interrupts.h"
#include "profiler/internal_error.h"
#include "profiler/raised.h"
#include "module/profiler_type.h"
#include "utils/convert.h"

#include <cxxabi.h>

namespace mavu {
namespace {

// Runs a handler of the profiler; nothing escapes into the interpreter.
template <class F>
void contained(PyObject* obj, F&& body) {
    try {
        body();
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
}

PyObject* g_recording_var = nullptr;  // lives for the process
bool g_route_by_context = false;      // set once a profiler is bound to a context

// The profiler that records an event of the calling thread, whose profile
// function's object is `registered`: the one that the running context
// names while it records, else `registered` unless it is bound to
// contexts of its own. Null: nobody records the event.
Ref event_recorder(PyObject* registered) {
    if (!g_route_by_context) return Ref::take(registered);
    PyObject* named = nullptr;
    // Answered from the variable's cache while the context stays the same.
    if (PyContextVar_Get(g_recording_var, nullptr, &named) < 0) {
        clear_error_keeping_interrupt();
        named = nullptr;
    }
    Ref value = Ref::steal(named);
    if (value && is_profiler(value.get()) && !state_of(value.get()).context_ended) return value;
    if (state_of(registered).context_bound) return Ref();
    return Ref::take(registered);
}

// The profiler whose profile function the calling thread runs, if any.
Ref thread_profiler() {
    PyObject* obj = compat::thread_profile_object(profile_callback);
    return obj != nullptr && is_profiler(obj) ? event_recorder(obj) : Ref();
}

// sys.monitoring's callbacks of the PY_UNWIND and PY_THROW events (3.12
// on): (code, instruction offset, exception). They answer None; a
// profiler's failure is handled inside it.
template <void (*Handler)(MavuProfiler&, PyObject*)>
PyObject* exception_event(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    Ref hold = nargs == 3 ? thread_profiler() : Ref();
    if (PyObject* obj = hold.get()) {
        contained(obj, [&] { Handler(state_of(obj), args[2]); });
        redeliver_swallowed_interrupt();
    }
    Py_RETURN_NONE;
}

PyMethodDef unwind_def = {"mavu_unwind",
                          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(exception_event<on_unwind>)),
                          METH_FASTCALL, nullptr};
PyMethodDef throw_def = {"mavu_throw",
                         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(exception_event<on_throw>)),
                         METH_FASTCALL, nullptr};

bool g_exception_events_tried = false;

// Claims a tool id of sys.monitoring and registers the two callbacks. The
// ids that tools agree on for debuggers (0) and coverage (1) are left to
// them; profilers have 2, and 3 and 4 are nobody's.
Status register_exception_events() {
    Ref sys = Ref::steal(PyImport_ImportModule("sys"));
    if (!sys) return PyErr::fetch();
    MAVU_TRY_ASSIGN(monitoring, checked(PyObject_GetAttrString(sys.get(), "monitoring")));
    MAVU_TRY_ASSIGN(get_tool, checked(PyObject_GetAttrString(monitoring.get(), "get_tool")));
    long tool = -1;
    for (long candidate : {4L, 3L, 2L, 5L}) {
        MAVU_TRY_ASSIGN(owner, checked(PyObject_CallFunction(get_tool.get(), "l", candidate)));
        if (owner.get() == Py_None) {
            tool = candidate;
            break;
        }
    }
    if (tool < 0) return ok_status();  // every id is taken: exceptions stay unnamed
    MAVU_TRY_ASSIGN(claimed,
                    checked(PyObject_CallMethod(monitoring.get(), "use_tool_id", "ls", tool, "mavu")));
    MAVU_TRY_ASSIGN(events, checked(PyObject_GetAttrString(monitoring.get(), "events")));
    MAVU_TRY_ASSIGN(unwind, checked(PyObject_GetAttrString(events.get(), "PY_UNWIND")));
    MAVU_TRY_ASSIGN(thrown, checked(PyObject_GetAttrString(events.get(), "PY_THROW")));
    MAVU_TRY_ASSIGN(on_unwind_fn, checked(PyCFunction_New(&unwind_def, nullptr)));
    MAVU_TRY_ASSIGN(on_throw_fn, checked(PyCFunction_New(&throw_def, nullptr)));
    MAVU_TRY_ASSIGN(r1, checked(PyObject_CallMethod(monitoring.get(), "register_callback", "lOO", tool,
                                                    unwind.get(), on_unwind_fn.get())));
    MAVU_TRY_ASSIGN(r2, checked(PyObject_CallMethod(monitoring.get(), "register_callback", "lOO", tool,
                                                    thrown.get(), on_throw_fn.get())));
    MAVU_TRY_ASSIGN(mask, checked(PyNumber_Or(unwind.get(), thrown.get())));
    MAVU_TRY_ASSIGN(r3, checked(PyObject_CallMethod(monitoring.get(), "set_events", "lO", tool, mask.get())));
    set_monitoring_available(true);
    return ok_status();
}

}  // namespace

int init_recording_variable() {
    g_recording_var = PyContextVar_New("mavu.recording", nullptr);
    return g_recording_var == nullptr ? -1 : 0;
}

PyObject* recording_variable() { return g_recording_var; }

void route_by_context() { g_route_by_context = true; }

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
    Ref hold = event_recorder(obj);
    if (PyObject* recorder = hold.get()) {
        contained(recorder, [&] { state_of(recorder).profile(frame, arg, event); });
    }
    return 0;
}

int exception_trace(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) {
    // The event belongs to the trace function this one stood in for.
    Py_tracefunc replaced = take_exception_trace();
    // Near the recursion limit the exception stays unnamed (the profile
    // callback leaves such events alone for the same reason).
    Ref hold = compat::near_recursion_limit() ? Ref() : thread_profiler();
    PyObject* profiler = hold.get();
    if (profiler != nullptr && frame != nullptr) {
        contained(profiler, [&] { on_trace_event(state_of(profiler), frame, what, arg); });
        redeliver_swallowed_interrupt();
    }
    return replaced != nullptr ? replaced(obj, frame, what, arg) : 0;
}

void enable_exception_events() {
    if (!compat::kHasMonitoring || g_exception_events_tried) return;
    g_exception_events_tried = true;
    Status s = register_exception_events();
    if (!s.ok()) {
        // Recording goes on without them; the exceptions stay unnamed.
        std::move(s).error().restore();
        clear_error_keeping_interrupt();
    }
}

}  // namespace mavu
