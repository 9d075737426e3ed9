// The trace document: everything recorded since the last build, framed with
// facts about the process, and its hand-over to the storage function.
#include "profiler/profiler.h"

#include "utils/convert.h"
#include "utils/interned.h"

namespace mavu {
namespace {

struct ProcessFacts {
    std::string version;
    std::optional<std::string> commit;
    std::vector<std::string> argv;
};

Result<ProcessFacts> read_process_facts() {
    ProcessFacts facts;
    MAVU_TRY_ASSIGN(version_module, import_module(names.mavu_version));
    MAVU_TRY_ASSIGN(version, getattr(version_module, names.dunder_version));
    MAVU_TRY_ASSIGN(version_text, to_text(version));
    facts.version = std::move(version_text);

    MAVU_TRY_ASSIGN(git_module, import_module(names.mavu_git));
    MAVU_TRY_ASSIGN(commit, getattr(git_module, names.COMMIT_SHA));
    if (commit.get() != Py_None) {
        MAVU_TRY_ASSIGN(commit_text, to_text(commit));
        facts.commit = std::move(commit_text);
    }

    MAVU_TRY_ASSIGN(sys_module, import_module(names.sys));
    MAVU_TRY_ASSIGN(argv, getattr(sys_module, names.argv));
    MAVU_TRY_ASSIGN(args, to_text_list(argv));
    facts.argv = std::move(args);
    return facts;
}

void write_argv(Buffer& b, const std::vector<std::string>& args) {
    msgpack::write_str(b, "command_line_args");
    msgpack::write_array_header(b, args.size());
    for (const std::string& a : args) msgpack::write_str(b, a);
}

void write_frames(Buffer& b, std::unordered_map<uint64_t, std::vector<Record>>& frames) {
    msgpack::write_str(b, "frames");
    msgpack::write_map_header(b, frames.size());
    for (auto& [thread_id, records] : frames) {
        msgpack::write_uint(b, thread_id);
        write_raw_frames(b, records);
    }
    frames.clear();
}

void write_frames_of_interest(Buffer& b, std::vector<Record>& records) {
    msgpack::write_str(b, "frames_of_interest");
    write_raw_frames(b, records);
}

void write_meta(Buffer& b, std::string_view version, std::string_view source) {
    msgpack::write_str(b, "meta");
    msgpack::write_map_header(b, 3);
    write_str_pair(b, "version", version);
    write_str_pair(b, "source", source);
    msgpack::write_str(b, "use_frame_boundaries");
    msgpack::write_true(b);
}

size_t record_bytes(const std::vector<Record>& records) {
    size_t n = 0;
    for (const Record& r : records) n += r.size();
    return n;
}

}  // namespace

Result<Ref> MavuProfiler::build_trace_inner() {
    MAVU_TRY_ASSIGN(facts, read_process_facts());

    LockGuard interest_guard(frames_of_interest_lock);
    std::vector<Record> interest;
    interest.swap(frames_of_interest);
    LockGuard frames_guard(frames_lock);
    std::unordered_map<uint64_t, std::vector<Record>> by_thread;
    by_thread.swap(frames);
    std::string current_trace_id;
    {
        LockGuard g(trace_id_lock);
        current_trace_id = trace_id;
    }

    size_t estimate = 512 + record_bytes(interest) + 16 * facts.argv.size();
    for (const auto& [id, records] : by_thread) estimate += 16 + record_bytes(records) + 5;
    for (const auto& a : facts.argv) estimate += a.size();
    Buffer doc;
    doc.reserve(estimate);
    msgpack::write_map_header(doc, 8);
    write_argv(doc, facts.argv);
    write_str_pair(doc, "current_commit_sha",
                   facts.commit ? std::optional<std::string_view>(*facts.commit) : std::nullopt);
    write_frames(doc, by_thread);
    write_frames_of_interest(doc, interest);
    write_int_pair(doc, "main_thread_id", main_thread_id);
    write_meta(doc, facts.version, source);
    write_f64_pair(doc, timestamp);
    write_str_pair(doc, "trace_id", current_trace_id);

    return checked(PyBytes_FromStringAndSize(doc.data(), Py_ssize_t(doc.size())));
}

Status MavuProfiler::save_in_db() {
    MAVU_TRY_ASSIGN(kwargs, checked(PyDict_New()));
    MAVU_TRY_ASSIGN(timeout, checked(PyLong_FromUnsignedLongLong(sqlite_busy_timeout)));
    MAVU_TRY(checked_status(PyDict_SetItem(kwargs.get(), names.timeout, timeout.get())));
    MAVU_TRY_ASSIGN(document, build_trace_inner());
    MAVU_TRY(checked_status(PyDict_SetItem(kwargs.get(), names.msgpack, document.get())));
    std::string current_trace_id;
    {
        LockGuard g(trace_id_lock);
        current_trace_id = trace_id;
    }
    MAVU_TRY_ASSIGN(db_module, import_module(names.mavu_db));
    MAVU_TRY_ASSIGN(save, getattr(db_module, names.save_trace_in_sqlite));
    MAVU_TRY_ASSIGN(path_obj, checked(PyUnicode_FromStringAndSize(db_path.data(), Py_ssize_t(db_path.size()))));
    MAVU_TRY_ASSIGN(id_obj, checked(PyUnicode_FromStringAndSize(current_trace_id.data(),
                                                                 Py_ssize_t(current_trace_id.size()))));
    MAVU_TRY_ASSIGN(args, checked(PyTuple_Pack(2, path_obj.get(), id_obj.get())));
    MAVU_TRY_ASSIGN(result, checked(PyObject_Call(save.get(), args.get(), kwargs.get())));
    return ok_status();
}

}  // namespace mavu
