// Interpreter-version differences: frames, code objects, references and
// errors, calls, ints and strs. Every version check of both extensions
// lives here; other files ask the named functions and constants below.
#pragma once

#include "utils/pyref.h"

#include <frameobject.h>
#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>  // PyMember_GetOne; in Python.h from 3.12 on
#endif
#if PY_VERSION_HEX < 0x030B0000 || (PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000)
#include <opcode.h>
#endif

namespace mavu::compat {

// ---------------------------------------------------------------------------
// The interpreter and its error indicator.

inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Takes the pending exception off the error indicator, normalised to an
// instance that carries its traceback; null when none is pending.
inline PyObject* take_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Makes `exc` (a new reference, stolen) the pending exception.
inline void set_raised_exception(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
    Py_INCREF(type);
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

// ---------------------------------------------------------------------------
// Calls.

inline PyObject* call_none(PyObject* callable) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_CallNoArgs(callable);
#else
    return PyObject_CallFunctionObjArgs(callable, nullptr);
#endif
}

inline PyObject* call_one(PyObject* callable, PyObject* arg) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_CallOneArg(callable, arg);
#else
    return PyObject_CallFunctionObjArgs(callable, arg, nullptr);
#endif
}

// ---------------------------------------------------------------------------
// Frames and code objects.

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

// Code objects carry their qualified name (co_qualname) from 3.11 on.
#if PY_VERSION_HEX >= 0x030B0000
inline constexpr bool kCodeHasQualname = true;
#else
inline constexpr bool kCodeHasQualname = false;
#endif

// co_qualname (borrowed), or null where code objects have none.
inline PyObject* code_qualname(PyObject* code) {
#if PY_VERSION_HEX >= 0x030B0000
    return reinterpret_cast<PyCodeObject*>(code)->co_qualname;
#else
    (void)code;
    return nullptr;
#endif
}

// Where code objects have no co_qualname: the qualified name that a class
// body is about to store (borrowed), or null for any other code. The
// compiler starts every class body with
//     LOAD_NAME __name__; STORE_NAME __module__
//     LOAD_CONST <qualified name>; STORE_NAME __qualname__
// so a body whose code begins that way names itself before it has run.
inline PyObject* class_body_qualname(PyObject* code_object) {
#if PY_VERSION_HEX < 0x030B0000
    auto* code = reinterpret_cast<PyCodeObject*>(code_object);
    if (code->co_flags & CO_NEWLOCALS) return nullptr;  // a function, not a body
    if (!PyBytes_Check(code->co_code) || PyBytes_GET_SIZE(code->co_code) < 8) return nullptr;
    const auto* op = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(code->co_code));
    auto name_is = [&](unsigned char index, const char* expected) {
        if (index >= PyTuple_GET_SIZE(code->co_names)) return false;
        PyObject* name = PyTuple_GET_ITEM(code->co_names, index);
        return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, expected) == 0;
    };
    if (op[0] != LOAD_NAME || !name_is(op[1], "__name__")) return nullptr;
    if (op[2] != STORE_NAME || !name_is(op[3], "__module__")) return nullptr;
    if (op[4] != LOAD_CONST || op[6] != STORE_NAME || !name_is(op[7], "__qualname__")) return nullptr;
    if (op[5] >= PyTuple_GET_SIZE(code->co_consts)) return nullptr;
    PyObject* qualname = PyTuple_GET_ITEM(code->co_consts, op[5]);
    return PyUnicode_Check(qualname) ? qualname : nullptr;
#else
    (void)code_object;
    return nullptr;
#endif
}

// The per-code-object slots that extensions may keep data in (co_extra).
inline Py_ssize_t request_code_extra_index(freefunc free_extra) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyUnstable_Eval_RequestCodeExtraIndex(free_extra);
#else
    return _PyEval_RequestCodeExtraIndex(free_extra);
#endif
}

inline int code_get_extra(PyObject* code, Py_ssize_t index, void** extra) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyUnstable_Code_GetExtra(code, index, extra);
#else
    return _PyCode_GetExtra(code, index, extra);
#endif
}

inline int code_set_extra(PyObject* code, Py_ssize_t index, void* extra) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyUnstable_Code_SetExtra(code, index, extra);
#else
    return _PyCode_SetExtra(code, index, extra);
#endif
}

// From 3.13 on a function frame's f_locals is a write-through proxy of the
// frame's variables rather than a dict.
inline bool is_frame_locals_proxy(PyObject* locals) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyFrameLocalsProxy_Check(locals);
#else
    (void)locals;
    return false;
#endif
}

// From 3.12 on a frame's line is decoded from the line table at each
// request, and f_lineno is None for a frame without a line.
#if PY_VERSION_HEX >= 0x030C0000
inline constexpr bool kLineDecodedPerRequest = true;
#else
inline constexpr bool kLineDecodedPerRequest = false;
#endif

// ---------------------------------------------------------------------------
// Returns by exception.
//
// How each interpreter tells a profile function that a frame is left by an
// exception, and where the exception itself can be seen:
//
// - 3.8 to 3.11: the return event's argument is null, and the exception has
//   been taken off the thread while the profile function runs. The next
//   Python frame that the exception reaches calls the thread's C trace
//   function with PyTrace_EXCEPTION, before looking for a handler, so a
//   trace function put in place for that one moment sees it.
// - 3.12 and later: the legacy profile function is a sys.monitoring tool of
//   its own, called before any tool with a lower id. Its return event at an
//   unwind carries None on 3.12 and null on 3.13; the PY_UNWIND event of a
//   tool of ours, called right after it for the same frame, carries the
//   exception, and PY_THROW names an exception thrown into a generator.

// sys.monitoring's PY_UNWIND and PY_THROW events are there.
#if PY_VERSION_HEX >= 0x030C0000
inline constexpr bool kHasMonitoring = true;
#else
inline constexpr bool kHasMonitoring = false;
#endif

inline bool is_generator_code(PyObject* code) {
    constexpr int kFlags = CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR;
    return (reinterpret_cast<PyCodeObject*>(code)->co_flags & kFlags) != 0;
}

// The byte offset of the instruction the frame stands at; -1 before its
// first one.
inline int frame_lasti(PyFrameObject* f) {
#if PY_VERSION_HEX >= 0x030B0000
    return PyFrame_GetLasti(f);
#elif PY_VERSION_HEX >= 0x030A0000
    return f->f_lasti < 0 ? -1 : f->f_lasti * 2;  // counted in code units
#else
    return f->f_lasti;
#endif
}

// The frame's line. An instruction that the compiler added without a line
// of its own (the re-raise at the end of an except* block, say) stands at
// the line of the closest instruction before it that has one; a module
// entered at its prologue (line 0 from 3.11) stands at its first line.
inline int frame_lineno(PyFrameObject* f) {
    int line = PyFrame_GetLineNumber(f);
    if (line > 0) return line;
    Ref code = frame_code(f);
    auto* co = reinterpret_cast<PyCodeObject*>(code.get());
    for (int offset = frame_lasti(f) - 2; offset >= 0; offset -= 2) {
        line = PyCode_Addr2Line(co, offset);
        if (line > 0) return line;
    }
    return co->co_firstlineno;
}

enum class ReturnArg {
    Value,             // a returned or yielded value
    Exception,         // the frame is left by an exception
    ValueOrException,  // a yield of None, or an exception thrown in at that yield
};

// What the argument of a return event says about how the frame is left.
// `code` is the frame's code object.
inline ReturnArg classify_return(PyFrameObject* f, PyObject* code, PyObject* arg) {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
    // None stands for a returned None and for an unwind alike. The
    // instruction tells them apart: a return and a yield leave from their
    // own instructions, which raise nothing themselves.
    if (arg != Py_None) return ReturnArg::Value;
    int lasti = PyFrame_GetLasti(f);
    if (lasti < 0) return ReturnArg::Exception;
    auto* co = reinterpret_cast<PyCodeObject*>(code);
    int op = _Py_OPCODE(_PyCode_CODE(co)[lasti / 2]);
    if (op == INSTRUMENTED_LINE || op == INSTRUMENTED_INSTRUCTION) {
        // Line or instruction events hide the instruction; the code's
        // plain bytes (made once and kept by the code object) show it.
        PyObject* bytes = PyCode_GetCode(co);
        if (bytes == nullptr) {
            PyErr_Clear();
            return ReturnArg::ValueOrException;
        }
        op = static_cast<unsigned char>(PyBytes_AS_STRING(bytes)[lasti]);
        Py_DECREF(bytes);
    }
    switch (op) {
        case RETURN_VALUE:
        case RETURN_CONST:
        case INSTRUMENTED_RETURN_VALUE:
        case INSTRUMENTED_RETURN_CONST:
            return ReturnArg::Value;
        case YIELD_VALUE:
        case INSTRUMENTED_YIELD_VALUE:
            return ReturnArg::ValueOrException;
        default:
            return ReturnArg::Exception;
    }
#else
    (void)f;
    (void)code;
    return arg == nullptr ? ReturnArg::Exception : ReturnArg::Value;
#endif
}

// True when a return event's argument may stand for an exception.
inline bool may_be_exception(PyObject* arg) {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
    return arg == nullptr || arg == Py_None;
#else
    return arg == nullptr;
#endif
}

// The object of the calling thread's profile function when that function
// is `func`, else null (borrowed).
inline PyObject* thread_profile_object(Py_tracefunc func) {
    PyThreadState* ts = PyThreadState_Get();
    return ts->c_profilefunc == func ? ts->c_profileobj : nullptr;
}

// The contextvars.Context the thread runs in now (borrowed; null before
// the thread first uses one). Each asyncio task runs its steps in a context
// of its own, so the pointer tells which task is running without asking
// Python.
inline PyObject* thread_context(PyThreadState* ts) { return ts->context; }

// The calling thread's C trace function, or null.
inline Py_tracefunc thread_trace_function() { return PyThreadState_Get()->c_tracefunc; }

// Makes `func` the calling thread's C trace function until
// remove_trace_function, leaving the thread's trace object alone: a trace
// function the thread already has (a debugger's, coverage's) is stood in
// for and goes on receiving its own object. `*replaced` tells which (null
// for none). False when it could not be put in place.
inline bool install_trace_function(Py_tracefunc func, Py_tracefunc* replaced) {
    PyThreadState* ts = PyThreadState_Get();
    *replaced = ts->c_tracefunc;
#if PY_VERSION_HEX < 0x030A0000
    // 3.8 and 3.9 count the threads that trace and look for line events
    // only while the count is above zero; PyEval_SetTrace keeps the count.
    // Standing in for a function that is counted already keeps it too.
    if (*replaced == nullptr) {
        PyEval_SetTrace(func, nullptr);  // raises the audit event "sys.settrace"
        if (PyErr_Occurred()) return false;  // an audit hook refused it
        return ts->c_tracefunc == func;
    }
#endif
    // The trace function is read at each event, and the thread traces
    // anyway: its profile function is set.
    ts->c_tracefunc = func;
    return true;
}

inline void remove_trace_function(Py_tracefunc func, Py_tracefunc replaced) {
    PyThreadState* ts = PyThreadState_Get();
    if (ts->c_tracefunc != func) return;  // replaced meanwhile, by sys.settrace say
#if PY_VERSION_HEX < 0x030A0000
    if (replaced == nullptr) {
        PyEval_SetTrace(nullptr, nullptr);
        return;
    }
#endif
    ts->c_tracefunc = replaced;
}

// ---------------------------------------------------------------------------
// Values as the value encoder reads them.

// Strings made by the old wide-character API must be made ready before
// their length or characters are read; from 3.12 on every str is ready.
inline bool str_ready(PyObject* s) {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(s) == 0;
#else
    (void)s;
    return true;
#endif
}

// The value of an int of one machine digit or less, read without a call.
inline bool small_int(PyObject* v, long long& out) {
#if PY_VERSION_HEX >= 0x030C0000
    const PyLongObject* l = reinterpret_cast<const PyLongObject*>(v);
    if (!_PyLong_IsCompact(l)) return false;
    out = static_cast<long long>(_PyLong_CompactValue(l));
    return true;
#else
    const Py_ssize_t size = Py_SIZE(v);
    if (size < -1 || size > 1) return false;
    out = size * static_cast<long long>(reinterpret_cast<const PyLongObject*>(v)->ob_digit[0]);
    return true;
#endif
}

// Bits of |v| for an int; no error for any int that fits in memory.
inline size_t int_bits(PyObject* v) { return _PyLong_NumBits(v); }

// `name` from the class dicts along the MRO, without descriptors; borrowed,
// null when absent. Never sets an error.
inline PyObject* class_attr(PyTypeObject* t, PyObject* name) { return _PyType_Lookup(t, name); }

// BaseException.args as the getter reads it: the stored tuple, or None.
inline PyObject* exception_args(PyObject* exc) {
    PyObject* args = reinterpret_cast<PyBaseExceptionObject*>(exc)->args;
    return args != nullptr ? args : Py_None;
}

// What a weak reference refers to, or None once it died; no new reference
// (PyWeakref_GET_OBJECT is deprecated from 3.13 on, its field is not).
inline PyObject* weak_target(PyObject* weak) { return reinterpret_cast<PyWeakReference*>(weak)->wr_object; }

inline PyObject* function_qualname(PyObject* f) {
    return reinterpret_cast<PyFunctionObject*>(f)->func_qualname;
}

// Whether reading the instance dict of `v` (which has one, by its type)
// runs no Python code. Before 3.12 making the dict could start a garbage
// collection, and so finalizers, so it must exist already; from 3.12 on a
// collection that an allocation asks for waits for the interpreter loop.
inline bool reading_dict_runs_no_code(PyObject* v) {
#if PY_VERSION_HEX >= 0x030C0000
    (void)v;
    return true;
#else
#if PY_VERSION_HEX >= 0x030B0000
    if (Py_TYPE(v)->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
        // 3.11 keeps a managed dict three words before the object (its
        // values, before the dict is made, four words before).
        return reinterpret_cast<PyObject**>(v)[-3] != nullptr;
    }
#endif
    PyObject** slot = _PyObject_GetDictPtr(v);  // makes nothing for these
    return slot != nullptr && *slot != nullptr;
#endif
}

}  // namespace mavu::compat
