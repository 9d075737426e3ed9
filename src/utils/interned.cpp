/*
 * Builds the Python strings for attribute, module, argument and key names once and keeps them in
 * one shared struct. init_names walks a table that pairs each slot with its text and fills the
 * slots still empty. It has to succeed before other code uses a slot, and it needs a running
 * interpreter and the interpreter lock.
 */
#include "utils/interned.h"

namespace mavu {

// Static storage starts out zeroed, and init_names counts on that: a null slot means a string not
// made yet.
Names names;

// Returns 0 once the table's slots are all filled, or -1 with the Python exception from the failed
// string left pending for the caller.
int init_names() {
    struct Entry { PyObject** slot; const char* text; };
    // Field and text differ where the text is no C++ identifier or is a keyword: mavu_db holds
    // "mavu.db" and event_return holds "return". A new field needs a row here, or this function
    // leaves it unfilled.
    const Entry entries[] = {
        {&names.f_locals, "f_locals"},
        {&names.f_back, "f_back"},
        {&names.f_code, "f_code"},
        {&names.co_filename, "co_filename"},
        {&names.co_name, "co_name"},
        {&names.co_qualname, "co_qualname"},
        {&names.f_lineno, "f_lineno"},
        {&names.f_globals, "f_globals"},
        {&names.dunder_name, "__name__"},
        {&names.dunder_module, "__module__"},
        {&names.dunder_qualname, "__qualname__"},
        {&names.name, "name"},
        {&names.native_id, "native_id"},
        {&names.current_thread, "current_thread"},
        {&names.main_thread, "main_thread"},
        {&names.threading, "threading"},
        {&names.logging, "logging"},
        {&names.getLogger, "getLogger"},
        {&names.warning, "warning"},
        {&names.exc_info, "exc_info"},
        {&names.dump_msgpack, "dump_msgpack"},
        {&names.dump_msgpack_lightweight_repr, "dump_msgpack_lightweight_repr"},
        {&names.save_trace_in_sqlite, "save_trace_in_sqlite"},
        {&names.store_trace_parts, "store_trace_parts"},
        {&names.buffer_mb, "buffer_mb"},
        {&names.max_trace_mb, "max_trace_mb"},
        {&names.timeout, "timeout"},
        {&names.msgpack, "msgpack"},
        {&names.dunder_version, "__version__"},
        {&names.COMMIT_SHA, "COMMIT_SHA"},
        {&names.sys, "sys"},
        {&names.argv, "argv"},
        {&names.inspect, "inspect"},
        {&names.getattr_static, "getattr_static"},
        {&names.builtins, "builtins"},
        {&names.property, "property"},
        {&names.fget, "fget"},
        {&names.self, "self"},
        {&names.cls, "cls"},
        {&names.dunder_builtins, "__builtins__"},
        {&names.Mapping, "Mapping"},
        {&names.load_plugin_data, "load_plugin_data"},
        {&names.config, "config"},
        {&names.filters, "filters"},
        {&names.include_frames, "include_frames"},
        {&names.ignore_frames, "ignore_frames"},
        {&names.sqlite_busy_timeout, "sqlite_busy_timeout"},
        {&names.lightweight_repr, "lightweight_repr"},
        {&names.db_path, "db_path"},
        {&names.one_trace_per_test, "one_trace_per_test"},
        {&names.trace_id, "trace_id"},
        {&names.source, "source"},
        {&names.native_profiler, "native_profiler"},
        {&names.register_threading_profiler, "register_threading_profiler"},
        {&names.setprofile, "setprofile"},
        {&names.co_names, "co_names"},
        {&names.build_context, "build_context"},
        {&names.path_fragment, "path_fragment"},
        {&names.call_type, "call_type"},
        {&names.return_type, "return_type"},
        {&names.subtype, "subtype"},
        {&names.call, "call"},
        {&names.process, "process"},
        {&names.events, "events"},
        {&names.type, "type"},
        {&names.frame_id, "frame_id"},
        {&names.timestamp, "timestamp"},
        {&names.thread, "thread"},
        {&names.thread_native_id, "thread_native_id"},
        {&names.user_code_call_site, "user_code_call_site"},
        {&names.call_frame_id, "call_frame_id"},
        {&names.line_number, "line_number"},
        {&names.mavu_serialize, "mavu.serialize"},
        {&names.mavu_db, "mavu.db"},
        {&names.mavu_version, "mavu.version"},
        {&names.mavu_git, "mavu.git"},
        {&names.mavu_plugins, "mavu.plugins"},
        {&names.collections_abc, "collections.abc"},
        {&names.event_return, "return"},
        {&names.mavu_logger, "mavu"},
    };
    for (const Entry& e : entries) {
        // Makes a repeated call harmless to pointers already handed out, and lets a call after a
        // failure resume. If the third row failed, the next call skips f_locals and f_back and
        // starts again at f_code.
        if (*e.slot != nullptr) continue;
        *e.slot = PyUnicode_InternFromString(e.text);
        // Slots filled before the failure keep their strings; each holds its own reference, which
        // nothing here releases.
        if (*e.slot == nullptr) return -1;
    }
    return 0;
}

}  // namespace mavu
