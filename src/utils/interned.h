// Python string objects for names the module looks up often, made once
// per process at module initialisation and never released.
#pragma once

#include "utils/pyref.h"

namespace mavu {

// Plain pointers with no destructor, so nothing gives the references back when static objects are
// destroyed at process exit, after the interpreter may already be gone; a Ref member would try to.
// Copying the struct copies pointers without adding references. A str object keeps its hash once
// computed, so looking a name up through the same object again does not hash its text a second
// time. A new member also needs filling in init_names(): a static object starts zeroed, and a
// member left out stays null.
struct Names {
    PyObject* f_locals;
    PyObject* f_back;
    PyObject* f_code;
    PyObject* co_filename;
    PyObject* co_name;
    PyObject* co_qualname;
    PyObject* f_lineno;
    PyObject* f_globals;
    PyObject* dunder_name;
    PyObject* dunder_module;
    PyObject* dunder_qualname;
    PyObject* dunder_func;
    PyObject* name;
    PyObject* native_id;
    PyObject* current_thread;
    PyObject* main_thread;
    PyObject* threading;
    PyObject* logging;
    PyObject* getLogger;
    PyObject* warning;
    PyObject* exc_info;
    PyObject* dump_msgpack;
    PyObject* dump_msgpack_lightweight_repr;
    PyObject* save_trace_in_sqlite;
    PyObject* timeout;
    PyObject* msgpack;
    PyObject* dunder_version;
    PyObject* COMMIT_SHA;
    PyObject* sys;
    PyObject* argv;
    PyObject* inspect;
    PyObject* getattr_static;
    PyObject* builtins;
    PyObject* property;
    PyObject* fget;
    PyObject* self;
    PyObject* cls;
    PyObject* dunder_builtins;
    PyObject* Mapping;
    PyObject* load_plugin_data;
    PyObject* config;
    PyObject* filters;
    PyObject* include_frames;
    PyObject* ignore_frames;
    PyObject* sqlite_busy_timeout;
    PyObject* lightweight_repr;
    PyObject* db_path;
    PyObject* one_trace_per_test;
    PyObject* trace_id;
    PyObject* source;
    PyObject* native_profiler;
    PyObject* register_threading_profiler;
    PyObject* setprofile;
    PyObject* co_names;
    PyObject* build_context;
    PyObject* path_fragment;
    PyObject* call_type;
    PyObject* return_type;
    PyObject* subtype;
    PyObject* call;
    PyObject* process;
    PyObject* events;
    PyObject* type;
    PyObject* frame_id;
    PyObject* timestamp;
    PyObject* thread;
    PyObject* thread_native_id;
    PyObject* user_code_call_site;
    PyObject* call_frame_id;
    PyObject* line_number;
    PyObject* mavu_serialize;
    PyObject* redacted_command_line;
    PyObject* is_redacted_name;
    PyObject* mavu_db;
    PyObject* mavu_version;
    PyObject* mavu_git;
    PyObject* mavu_plugins;
    PyObject* collections_abc;
    PyObject* event_return;
    PyObject* mavu_logger;
    PyObject* store_trace_parts;
    PyObject* buffer_mb;
    PyObject* max_trace_mb;
};

// Filled by init_names(); read-only afterwards.
extern Names names;

// Must run before the first read of `names`, whose members are null until then. It creates Python
// objects, so the caller has to hold the interpreter lock.
int init_names();

}  // namespace mavu
