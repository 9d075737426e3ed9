/*
 * Asks Python's threading module who the calling thread is, and finds the recorded frame that
 * encloses a record by reading the end of the thread's frame stack.
 */
#include "profiler/thread_info.h"

#include "utils/compat.h"
#include "utils/convert.h"
#include "utils/interned.h"

namespace mavu {

Result<ThreadIdentity> current_thread() {
    MAVU_TRY_ASSIGN(threading, import_module(names.threading));
    MAVU_TRY_ASSIGN(fn, getattr(threading, names.current_thread));
    MAVU_TRY_ASSIGN(thread, call0(fn));
    MAVU_TRY_ASSIGN(name_obj, getattr(thread, names.name));
    MAVU_TRY_ASSIGN(name, to_text(name_obj));
    ThreadIdentity identity{std::move(name), std::nullopt};
    Ref native = Ref::steal(PyObject_GetAttr(thread.get(), names.native_id));
    if (!native) {
        // A thread object without this attribute still gives a usable identity, with native_id
        // left empty; other errors go to the caller.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PyErr::fetch();
        PyErr_Clear();
        return identity;
    }
    if (native.get() != Py_None) {
        MAVU_TRY_ASSIGN(id, to_u64(native));
        identity.native_id = id;
    }
    return identity;
}

Result<std::optional<CallSite>> user_code_call_site(const std::vector<CallFrame>& stack,
                                                    const Id30* frame_id) {
    if (frame_id == nullptr || stack.empty()) return std::optional<CallSite>{};
    const CallFrame* entry = &stack.back();
    // With a stack of A then B, a record of B is called from A, but a record of some other frame C
    // from B. With B alone, its record has no call site.
    if (entry->id == *frame_id) {
        if (stack.size() < 2) return std::optional<CallSite>{};
        entry = &stack[stack.size() - 2];
        if (entry->id == *frame_id) return std::optional<CallSite>{};
    }
    PyObject* f = entry->frame.get();
    if (!PyFrame_Check(f)) return conversion_error(f, "PyFrame");
    int lasti = -1;
    if constexpr (compat::kLineDecodedPerRequest) {
        // Decoding the line costs a walk of the line table; it only
        // changes when the caller's instruction does.
        lasti = compat::frame_lasti(compat::as_frame(f));
        // A negative lasti is no match, so such a frame's line is decoded each time.
        if (lasti >= 0 && lasti == entry->line_lasti) return std::optional<CallSite>{CallSite{entry->id, entry->line}};
    }
    int line = compat::frame_lineno(compat::as_frame(f));
    if constexpr (compat::kLineDecodedPerRequest) {
        // f_lineno is None for a frame without a line.
        if (line < 0) return conversion_error(Py_None, "int");
        // Stored only after the line proved valid, so a failed decoding is not remembered.
        entry->line_lasti = lasti;
        entry->line = int32_t(line);
    }
    return std::optional<CallSite>{CallSite{entry->id, int32_t(line)}};
}

}  // namespace mavu
