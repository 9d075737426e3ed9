// mavu._mavu: registration of profilers and the module's entry point.
#include "module/callbacks.h"
#include "module/chunk_type.h"
#include "module/profiler_type.h"
#include "profiler/internal_error.h"
#include "utils/chacha.h"
#include "utils/convert.h"
#include "utils/interned.h"

#include <atomic>
#include <cxxabi.h>

namespace mavu {
namespace {

// Registration steps after the callback is installed: the threading hook.
Status install_threading_hook(Borrowed profiler, Borrowed instance) {
    // The lookup of config may fail the registration, but the flag below cannot: a missing key or
    // a value that is not a strict boolean leaves the hook out and still reports success.
    MAVU_TRY_ASSIGN(config, getattr(profiler, names.config));
    Ref flag = Ref::steal(PyObject_GetItem(config.get(), names.threading));
    if (!flag) {
        PyErr_Clear();  // no "threading" key: this thread only
        return ok_status();
    }
    auto enabled = to_strict_bool(flag);
    if (!enabled.ok() || !enabled.value()) return ok_status();
    // threading.setprofile gets the instance's bound register_threading_profiler. A thread started
    // later calls it as its Python-level profile function, and that first call swaps in the native
    // callback for that thread.
    MAVU_TRY_ASSIGN(threading, import_module(names.threading));
    MAVU_TRY_ASSIGN(hook, getattr(instance, names.register_threading_profiler));
    MAVU_TRY_ASSIGN(setprofile, getattr(threading, names.setprofile));
    MAVU_TRY_ASSIGN(result, call1(setprofile, hook));
    return ok_status();
}

// The steps build up from the state to the callback: the state is wrapped in a Python object and
// stored on the profiler before PyEval_SetProfile makes events arrive, so the handler finds a
// complete instance from the first event on.
Status register_profiler_impl(Borrowed profiler) {
    if (!PyCallable_Check(profiler.get())) {
        return PyErr::format(PyExc_TypeError, "profiler object is not callable");
    }
    MAVU_TRY_ASSIGN(state, MavuProfiler::new_from_python(profiler));
    MAVU_TRY_ASSIGN(instance, wrap_profiler(std::move(state)));
    MAVU_TRY(checked_status(PyObject_SetAttr(profiler.get(), names.native_profiler, instance.get())));
    enable_exception_events();
    PyEval_SetProfile(profile_callback, instance.get());
    return install_threading_hook(profiler, instance);
}

// C++ exceptions must not cross into the interpreter's C frames, so each one caught here becomes a
// Python exception and a null return.
PyObject* register_profiler(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const arg_names[] = {"profiler"};
    PyObject* profiler;
    if (!parse_required_args("register_profiler", args, kwargs, arg_names, 1, &profiler)) return nullptr;
    try {
        Status s = register_profiler_impl(profiler);
        if (!s.ok()) {
            std::move(s).error().restore();
            return nullptr;
        }
        Py_RETURN_NONE;
    } catch (abi::__forced_unwind&) {
        // Thread cancellation in glibc unwinds the stack with this exception, and swallowing it
        // would abort the process.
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

// Replaces whatever profile function the calling thread had.
PyObject* register_noop_profiler(PyObject*, PyObject*) {
    PyEval_SetProfile(noop_profile, nullptr);
    Py_RETURN_NONE;
}

PyMethodDef module_functions[] = {
    {"register_noop_profiler", register_noop_profiler, METH_NOARGS, "register_noop_profiler()\n--\n\n"},
    {"register_profiler", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(register_profiler)),
     METH_VARARGS | METH_KEYWORDS, "register_profiler(profiler)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// m_size 0 (not -1): the interpreter then calls the entry point again for a
// second import in another interpreter instead of copying this one's
// dictionary, so the once-per-process check below sees it.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_mavu", "", 0, module_functions,
                          nullptr, nullptr, nullptr, nullptr};

// Set by the first import attempt before any step of it runs, so that attempt counts even when it
// fails.
std::atomic<bool> g_initialised{false};

}  // namespace
}  // namespace mavu

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__mavu() {
    using namespace mavu;
    if (g_initialised.exchange(true)) {
        PyErr_SetString(PyExc_ImportError,
                        "the module mavu._mavu may only be initialized once per interpreter process");
        return nullptr;
    }
    // The chain stops at the first negative result, so no later step runs after a failure, and the
    // fork handler is installed only once all of them have succeeded.
    if (init_names() < 0 || init_thread_slot_owner_type() < 0 || init_profiler_type() < 0 || init_chunk_type() < 0 ||
        init_internal_error_type(nullptr) < 0 || init_recording_variable() < 0) {
        return nullptr;
    }
    install_fork_handler();
    return PyModule_Create(&module_def);
}
