#include "profiler/plugin_records.h"

#include "filters/code_cache.h"
#include "utils/interrupts.h"

#include "utils/convert.h"
#include "utils/interned.h"
#include "utils/serializer_bridge.h"
#include "profiler/thread_info.h"

#include <algorithm>

namespace mavu {
namespace {

void set_item(Borrowed dict, PyObject* key, Ref value) {
    if (!value || PyDict_SetItem(dict.get(), key, value.get()) < 0) {
        fault_with_error("a string is always a valid dict key", PyErr::fetch());
    }
}

Ref py_text(std::string_view s) {
    Ref r = Ref::steal(PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size())));
    if (!r) fault_with_error("cannot make a str", PyErr::fetch());
    return r;
}

Result<Ref> call_plugin(Borrowed fn, const EventInfo& info, Borrowed context) {
    PyObject* event = info.event == Event::Call ? names.call : names.event_return;
    return checked(PyObject_CallFunctionObjArgs(fn.get(), reinterpret_cast<PyObject*>(info.frame), event,
                                                info.arg.get(), context.get(), nullptr));
}

// The result of `process` as a mapping to merge, or the error to report.
Result<Ref> as_mapping(Ref result) {
    if (PyDict_Check(result.get())) return result;
    Ref abc = Ref::steal(PyImport_Import(names.collections_abc));
    Ref mapping = abc ? Ref::steal(PyObject_GetAttr(abc.get(), names.Mapping)) : Ref();
    int is_mapping = mapping ? PyObject_IsInstance(result.get(), mapping.get()) : -1;
    if (is_mapping < 0) {
        // The test itself failed: reported to the unraisable hook, and the
        // result counts as not a mapping. Ctrl-C is kept for the program.
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
            clear_error_keeping_interrupt();
        } else {
            PyErr_WriteUnraisable(result.get());
        }
        is_mapping = 0;
    }
    if (is_mapping) return result;
    return conversion_error(result, "Mapping");
}

// One processor's record for this event; an error is reported by the caller.
Status run_processor(MavuProfiler& profiler, PluginProcessor& proc, const EventInfo& info, Batch& batch) {
    if (!proc.path_fragment.occurs_in(info.filename)) return ok_status();

    if (proc.call) {
        MAVU_TRY_ASSIGN(verdict_obj, call_plugin(proc.call, info, proc.context));
        MAVU_TRY_ASSIGN(verdict, to_strict_bool(verdict_obj));
        if (!verdict) return ok_status();
    }

    const char* event = event_name(info.event);
    if (proc.events &&
        std::find(proc.events->begin(), proc.events->end(), event) == proc.events->end()) {
        return ok_status();
    }

    auto address = reinterpret_cast<uintptr_t>(info.frame);
    Id30 id;
    {
        // The only state of the table that changes after loading. No Python
        // code runs while the lock is held.
        LockGuard guard(profiler.plugins_lock);
        if (info.event == Event::Call) {
            id = frame_id();
            proc.plugin_frame_ids.set(address, id);
        } else if (const Id30* known = proc.plugin_frame_ids.find(address)) {
            id = *known;
        } else {
            id = frame_id();
        }
    }

    MAVU_TRY_ASSIGN(record, checked(PyDict_New()));
    set_item(record, names.frame_id, py_text(id.view()));
    set_item(record, names.timestamp, Ref::steal(PyFloat_FromDouble(timestamp())));

    MAVU_TRY_ASSIGN(thread, current_thread());
    set_item(record, names.thread, py_text(thread.name));
    set_item(record, names.thread_native_id,
             thread.native_id ? Ref::steal(PyLong_FromUnsignedLongLong(*thread.native_id)) : Ref::none());

    // A plugin's frame id never occurs on the call-frame stack, so the call
    // site is its last entry; reading it runs no Python code.
    std::optional<CallSite> site;
    if (ThreadSlot* slot = profiler.slots.current_if_exists()) {
        SlotUse use(*slot);
        MAVU_TRY_ASSIGN(found, user_code_call_site(use->call_frames, &id));
        site = found;
    }
    if (site) {
        MAVU_TRY_ASSIGN(site_dict, checked(PyDict_New()));
        set_item(site_dict, names.call_frame_id, py_text(site->frame_id.view()));
        set_item(site_dict, names.line_number, Ref::steal(PyLong_FromLong(site->line_number)));
        set_item(record, names.user_code_call_site, std::move(site_dict));
    } else {
        set_item(record, names.user_code_call_site, Ref::none());
    }

    set_item(record, names.type, py_text(info.event == Event::Call ? proc.call_type : proc.return_type));
    if (proc.subtype) set_item(record, names.subtype, py_text(*proc.subtype));

    if (proc.process) {
        MAVU_TRY_ASSIGN(result, call_plugin(proc.process, info, proc.context));
        MAVU_TRY_ASSIGN(mapping, as_mapping(std::move(result)));
        MAVU_TRY(checked_status(PyDict_Update(record.get(), mapping.get())));
    }

    PyObject* type_obj = PyDict_GetItemWithError(record.get(), names.type);  // borrowed
    if (type_obj == nullptr) {
        if (PyErr_Occurred()) fault_with_error("reading the record type failed", PyErr::fetch());
        throw InternalFault("a plugin record always has a type");
    }
    MAVU_TRY_ASSIGN(type, to_text(Ref::take(type_obj)));
    MAVU_TRY_ASSIGN(encoded, dump_value_in_place(record, profiler.lightweight_repr));
    batch.add(std::move(type), encoded.bytes());
    return ok_status();
}

}  // namespace

// The table never changes after loading (only each processor's id map, under
// the lock of `plugins`), so it is searched and its processors are run
// without a lock. Holding a lock across the plugins' Python code would
// deadlock against any Python lock that code takes: a plugin failure logged
// through a handler whose lock another thread holds while it emits, and
// whose emitting code waits for the table.
void run_plugin_phase(MavuProfiler& profiler, const EventInfo& info, Batch& batch) {
    if (profiler.plugins.empty()) return;
    // The code's cache entry knows whether any processor watches its name.
    if (CodeEntry* entry = code_entry(info.code.get())) {
        const CodeEntry::Answer* answer = profiler_answer(profiler.filter_settings(), info.code.get(), *entry);
        if (answer != nullptr && !answer->watched) return;
    }
    auto it = profiler.plugins.find(info.name);
    if (it == profiler.plugins.end()) return;
    for (PluginProcessor& proc : it->second) {
        Status s = run_processor(profiler, proc, info, batch);
        if (!s.ok()) profiler.log_error(std::move(s).error(), info);
    }
}

}  // namespace mavu
