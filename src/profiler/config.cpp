// Building a MavuProfiler from the Python profiler object: its attributes and
// configuration are read once, here, and never again.
#include "profiler/profiler.h"

#include "filters/frame_filter.h"
#include "utils/chacha.h"
#include "utils/convert.h"
#include "utils/ids.h"
#include "utils/interned.h"
#include "utils/working_dir.h"

namespace mavu {
namespace {

// The configuration dictionary's own lookup (a subclass's __getitem__ is not
// consulted; a missing key is not an error). The value is held, not borrowed:
// the code that reads it (a filters mapping, __index__) may change the
// dictionary meanwhile.
Ref config_get(Borrowed config, PyObject* key, const char* fault) {
    PyObject* v = PyDict_GetItemWithError(config.get(), key);
    if (v == nullptr && PyErr_Occurred()) fault_with_error(fault, PyErr::fetch());
    return Ref::take(v);
}

// include_frames / ignore_frames of the filters object; item access, so any
// mapping works, and any failure of the access means an empty list.
Result<std::vector<Finder>> finder_list(Borrowed filters, PyObject* key) {
    Ref value = Ref::steal(PyObject_GetItem(filters.get(), key));
    if (!value) {
        PyErr_Clear();
        return std::vector<Finder>{};
    }
    MAVU_TRY_ASSIGN(texts, to_text_list(value));
    return build_finders(std::move(texts));
}

// A strict boolean, where anything else counts as false.
bool lenient_flag(Borrowed config, PyObject* key, const char* fault) {
    Ref v = config_get(config, key, fault);
    if (!v) return false;
    auto b = to_strict_bool(v);
    return b.ok() && b.value();
}

}  // namespace

Result<std::unique_ptr<MavuProfiler>> MavuProfiler::new_from_python(Borrowed profiler) {
    auto p = std::make_unique<MavuProfiler>();
    MAVU_TRY(note_own_package_folders());

    MAVU_TRY_ASSIGN(config, getattr(profiler, names.config));
    MAVU_TRY(require_dict(config));

    if (Ref filters = config_get(config, names.filters, "config.get(\"filters\" should not raise.")) {
        MAVU_TRY_ASSIGN(include, finder_list(filters, names.include_frames));
        p->include_frames = std::move(include);
        MAVU_TRY_ASSIGN(ignore, finder_list(filters, names.ignore_frames));
        p->ignore_frames = std::move(ignore);
    }

    MAVU_TRY_ASSIGN(threading_module, import_module(names.threading));
    MAVU_TRY_ASSIGN(main_thread_fn, getattr(threading_module, names.main_thread));
    MAVU_TRY_ASSIGN(main_thread, call0(main_thread_fn));
    Ref native_id = Ref::steal(PyObject_GetAttr(main_thread.get(), names.native_id));
    if (!native_id) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PyErr::fetch();
        PyErr_Clear();
    } else if (native_id.get() != Py_None) {
        MAVU_TRY_ASSIGN(id, to_u64(native_id));
        p->main_thread_id = id;
    }

    if (Ref t = config_get(config, names.sqlite_busy_timeout,
                                "config.get(\"sqlite_busy_timeout\" should not raise.")) {
        MAVU_TRY_ASSIGN(timeout, to_u64(t));
        p->sqlite_busy_timeout = timeout;
    }
    // Sizes in MB; absent or 0: records wait in memory until a document is
    // asked for, and a trace has no cap.
    if (Ref mb = config_get(config, names.buffer_mb, "config.get(\"buffer_mb\" should not raise.")) {
        MAVU_TRY_ASSIGN(buffer_mb, to_u64(mb));
        if (buffer_mb > (uint64_t(1) << 40)) return PyErr::format(PyExc_OverflowError, "buffer_mb is too large");
        // A document is a quarter of what may be held: while one is being
        // written the next ones fill.
        p->flush_bytes = (buffer_mb << 20) / 4;
        p->pool = std::make_shared<ChunkPool>(buffer_mb << 20);
    }
    if (Ref mb = config_get(config, names.max_trace_mb, "config.get(\"max_trace_mb\" should not raise.")) {
        MAVU_TRY_ASSIGN(max_trace_mb, to_u64(mb));
        if (max_trace_mb > (uint64_t(1) << 40)) return PyErr::format(PyExc_OverflowError, "max_trace_mb is too large");
        p->max_trace_bytes = max_trace_mb << 20;
    }
    if (!p->pool) p->pool = std::make_shared<ChunkPool>(0);
    p->threading = lenient_flag(config, names.threading, "config.get(\"threading\" should not raise.");
    p->lightweight_repr =
        lenient_flag(config, names.lightweight_repr, "config.get(\"lightweight_repr\" should not raise.");

    MAVU_TRY_ASSIGN(plugins, load_plugins(config));
    p->plugins = std::move(plugins);

    MAVU_TRY_ASSIGN(db_path_obj, getattr(profiler, names.db_path));
    MAVU_TRY_ASSIGN(db_path_str, checked(PyObject_Str(db_path_obj.get())));
    MAVU_TRY_ASSIGN(db_path, to_text(db_path_str));
    p->db_path = std::move(db_path);

    MAVU_TRY_ASSIGN(one_per_test_obj, getattr(profiler, names.one_trace_per_test));
    MAVU_TRY_ASSIGN(one_per_test, to_strict_bool(one_per_test_obj));
    p->one_trace_per_test = one_per_test;

    MAVU_TRY_ASSIGN(trace_id_obj, getattr(profiler, names.trace_id));
    MAVU_TRY_ASSIGN(trace_id, to_text(trace_id_obj));
    MAVU_TRY_ASSIGN(source_obj, getattr(profiler, names.source));
    MAVU_TRY_ASSIGN(source, to_text(source_obj));
    p->source = std::move(source);

    if (p->flush_bytes != 0) p->python_profiler = Ref::take(profiler);
    p->fork_generation_seen = fork_generation();
    p->timestamp = mavu::timestamp();
    {
        LockGuard g(p->trace_id_lock);
        p->trace_id = std::move(trace_id);
    }
    install_working_dir_hook();
    return p;
}

}  // namespace mavu
