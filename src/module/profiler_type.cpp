#include "module/profiler_type.h"

#include "module/callbacks.h"
#include "profiler/internal_error.h"

#include <cxxabi.h>

namespace mavu {

PyTypeObject* g_profiler_type = nullptr;

namespace {

// Runs a method body; an internal fault becomes the module's exception.
template <class F>
PyObject* guarded(F&& body) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const InternalFault& fault) {
        set_internal_error(fault);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        set_internal_error(InternalFault(e.what()));
    }
    return nullptr;
}

PyObject* profiler_new(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined");
    return nullptr;
}

void profiler_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    PyTypeObject* type = Py_TYPE(self);
    auto* obj = reinterpret_cast<PyMavuProfiler*>(self);
    MavuProfiler* state = obj->state;
    obj->state = nullptr;
    delete state;  // gives back every reference the state holds
    type->tp_free(self);
    Py_DECREF(type);
}

// The state holds frames (whose locals often hold the Python profiler, and
// so this object) and plugin callables: cycles that only the collector can
// break. A frame stays on a call-frame stack whenever its return is not
// seen, for example when the profiling stops inside it.
int profiler_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    MavuProfiler* state = reinterpret_cast<PyMavuProfiler*>(self)->state;
    if (state == nullptr) return 0;
    if (int rc = state->slots.visit_frames(visit, arg)) return rc;
    Py_VISIT(state->python_profiler.get());
    // Read without the plugin lock: the table's references never change
    // after construction, and a thread that holds the lock is suspended
    // in Python code while this runs.
    for (const auto& [name, processors] : state->plugins) {
        for (const PluginProcessor& p : processors) {
            Py_VISIT(p.context.get());
            Py_VISIT(p.call.get());
            Py_VISIT(p.process.get());
        }
    }
    return 0;
}

int profiler_clear(PyObject* self) {
    MavuProfiler* state = reinterpret_cast<PyMavuProfiler*>(self)->state;
    if (state == nullptr) return 0;
    // Nothing reachable uses this object any more, so no thread is inside
    // its handler. Everything is taken out first and released afterwards,
    // since releasing can run Python code.
    std::vector<CallFrame> frames = state->slots.take_all_frames();
    std::vector<Ref> raised = state->slots.take_raised_references();
    std::vector<Ref> lanes = state->slots.take_lane_references();
    PluginTable plugins;
    plugins.swap(state->plugins);
    Ref registered = std::move(state->python_profiler);
    frames.clear();
    raised.clear();
    lanes.clear();
    plugins.clear();
    registered = Ref();
    return 0;
}

PyObject* save_request_in_db(PyObject* self, PyObject*) {
    Ref hold = Ref::take(self);
    return guarded([&]() -> PyObject* {
        Status s = state_of(self).save_in_db();
        if (!s.ok()) {
            std::move(s).error().restore();
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

PyObject* build_trace(PyObject* self, PyObject*) {
    Ref hold = Ref::take(self);
    return guarded([&]() -> PyObject* {
        auto doc = state_of(self).build_trace_inner();
        if (!doc.ok()) {
            std::move(doc).error().restore();
            return nullptr;
        }
        return std::move(doc).value().release();
    });
}

PyObject* store_trace(PyObject* self, PyObject*) {
    Ref hold = Ref::take(self);
    return guarded([&]() -> PyObject* {
        auto stored = state_of(self).store_document(true);
        if (!stored.ok()) {
            std::move(stored).error().restore();
            return nullptr;
        }
        return std::move(stored).value().release();
    });
}

PyObject* reinstall(const char* name, PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const arg_names[] = {"_frame", "_event", "_arg"};
    PyObject* parsed[3];
    if (!parse_required_args(name, args, kwargs, arg_names, 3, parsed)) return nullptr;
    PyEval_SetProfile(profile_callback, self);
    Py_RETURN_NONE;
}

PyObject* register_threading_profiler(PyObject* self, PyObject* args, PyObject* kwargs) {
    return reinstall("MavuProfiler.register_threading_profiler", self, args, kwargs);
}

// sys.getprofile() answers this object while its native profile function
// runs, and code that pauses profiling (a benchmark fixture) puts it back
// with sys.setprofile(saved): called then as a Python-level profile
// function, it puts the native one back in its place, as a new thread does.
PyObject* profiler_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return reinstall("MavuProfiler", self, args, kwargs);
}

// Binds the profiler to the calling context and those made from it from now
// on (tasks it starts): wherever it is registered, it records only their
// events, and their events go to it whichever profiler the thread runs.
// Returns the context variable's token for unbind_context.
PyObject* bind_context(PyObject* self, PyObject*) {
    state_of(self).context_bound = true;
    route_by_context();
    return PyContextVar_Set(recording_variable(), self);
}

// Ends the binding: the profiler records nothing more, and the calling
// context names what it named before `token`'s binding (a token of another
// context leaves it alone).
PyObject* unbind_context(PyObject* self, PyObject* token) {
    state_of(self).context_ended = true;
    if (token != Py_None && PyContextVar_Reset(recording_variable(), token) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_RuntimeError)) return nullptr;
        PyErr_Clear();
    }
    Py_RETURN_NONE;
}

PyMethodDef profiler_methods[] = {
    {"bind_context", bind_context, METH_NOARGS, "bind_context($self)\n--\n\n"},
    {"unbind_context", unbind_context, METH_O, "unbind_context($self, token)\n--\n\n"},
    {"save_request_in_db", save_request_in_db, METH_NOARGS, "save_request_in_db($self)\n--\n\n"},
    {"build_trace", build_trace, METH_NOARGS, "build_trace($self)\n--\n\n"},
    {"store_trace", store_trace, METH_NOARGS, "store_trace($self)\n--\n\n"},
    {"register_threading_profiler", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(register_threading_profiler)),
     METH_VARARGS | METH_KEYWORDS, "register_threading_profiler($self, _frame, _event, _arg)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int init_profiler_type() {
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(profiler_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(profiler_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(profiler_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(profiler_clear)},
        {Py_tp_free, reinterpret_cast<void*>(PyObject_GC_Del)},
        {Py_tp_methods, profiler_methods},
        {Py_tp_call, reinterpret_cast<void*>(profiler_call)},
        {0, nullptr},
    };
    static PyType_Spec type_spec = {"mavu._mavu.MavuProfiler", sizeof(PyMavuProfiler), 0,
                                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    g_profiler_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
    return g_profiler_type == nullptr ? -1 : 0;
}

Result<Ref> wrap_profiler(std::unique_ptr<MavuProfiler> state) {
    auto* obj = PyObject_GC_New(PyMavuProfiler, g_profiler_type);
    if (obj == nullptr) return PyErr::fetch();
    obj->state = state.release();
    PyObject_GC_Track(obj);
    return Ref::steal(reinterpret_cast<PyObject*>(obj));
}

}  // namespace mavu
