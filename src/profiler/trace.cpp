// The trace document: everything recorded since the last build, framed with
// facts about the process, and its hand-over to the storage function.
#include "profiler/profiler.h"

#include "utils/convert.h"
#include "utils/interned.h"

#include <cstring>

namespace mavu {
namespace {

struct ProcessFacts {
    std::string version;
    std::optional<std::string> commit;
    std::vector<std::string> argv;
};

// A trace is not built per event, so the full import is used: unlike a
// look-up in sys.modules, it waits for a module that another thread is
// importing right now instead of finding it half made.
Result<Ref> import_for_build(PyObject* name) { return checked(PyImport_Import(name)); }

Result<ProcessFacts> read_process_facts() {
    ProcessFacts facts;
    MAVU_TRY_ASSIGN(version_module, import_for_build(names.mavu_version));
    MAVU_TRY_ASSIGN(version, getattr(version_module, names.dunder_version));
    MAVU_TRY_ASSIGN(version_text, to_text(version));
    facts.version = std::move(version_text);

    MAVU_TRY_ASSIGN(git_module, import_for_build(names.mavu_git));
    MAVU_TRY_ASSIGN(commit, getattr(git_module, names.COMMIT_SHA));
    if (commit.get() != Py_None) {
        MAVU_TRY_ASSIGN(commit_text, to_text(commit));
        facts.commit = std::move(commit_text);
    }

    MAVU_TRY_ASSIGN(sys_module, import_for_build(names.sys));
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

// Writes the document in one pass: the module's own small parts go into a
// scratch buffer, the records' bytes are referenced where they lie, and all
// of it is copied once into the bytes object.
class DocumentWriter {
public:
    Buffer& out() { return small_; }
    void raw(std::string_view bytes) {
        cut();
        if (!bytes.empty()) pieces_.push_back(Piece{true, 0, bytes.size(), bytes});
        external_ += bytes.size();
    }
    void records(const RecordList& list) {
        msgpack::write_array_header(small_, list.size());
        for (const std::string& chunk : list.chunks()) raw(chunk);
    }
    Result<Ref> finish() {
        cut();
        size_t total = small_.size() + external_;
        MAVU_TRY_ASSIGN(bytes, checked(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(total))));
        char* dest = PyBytes_AS_STRING(bytes.get());
        for (const Piece& p : pieces_) {
            const char* from = p.external ? p.view.data() : small_.data() + p.begin;
            std::memcpy(dest, from, p.size);
            dest += p.size;
        }
        return bytes;
    }

private:
    struct Piece {
        bool external;
        size_t begin;  // in small_, when not external
        size_t size;
        std::string_view view;
    };
    void cut() {
        if (small_.size() > mark_) pieces_.push_back(Piece{false, mark_, small_.size() - mark_, {}});
        mark_ = small_.size();
    }
    Buffer small_;
    size_t mark_ = 0;
    size_t external_ = 0;
    std::vector<Piece> pieces_;
};

void write_frames(DocumentWriter& w, const std::unordered_map<uint64_t, RecordList>& frames) {
    msgpack::write_str(w.out(), "frames");
    msgpack::write_map_header(w.out(), frames.size());
    for (const auto& [thread_id, records] : frames) {
        msgpack::write_uint(w.out(), thread_id);
        w.records(records);
    }
}

void write_frames_of_interest(DocumentWriter& w, const RecordList& records) {
    msgpack::write_str(w.out(), "frames_of_interest");
    w.records(records);
}

void write_meta(Buffer& b, std::string_view version, std::string_view source) {
    msgpack::write_str(b, "meta");
    msgpack::write_map_header(b, 3);
    write_str_pair(b, "version", version);
    write_str_pair(b, "source", source);
    msgpack::write_str(b, "use_frame_boundaries");
    msgpack::write_true(b);
}

}  // namespace

Result<Ref> MavuProfiler::build_trace_inner() {
    MAVU_TRY_ASSIGN(facts, read_process_facts());

    LockGuard interest_guard(frames_of_interest_lock);
    RecordList interest;
    interest.swap(frames_of_interest);
    LockGuard frames_guard(frames_lock);
    std::unordered_map<uint64_t, RecordList> by_thread;
    by_thread.swap(frames);
    std::string current_trace_id;
    {
        LockGuard g(trace_id_lock);
        current_trace_id = trace_id;
    }

    DocumentWriter w;
    Buffer& b = w.out();
    msgpack::write_map_header(b, 8);
    write_argv(b, facts.argv);
    write_str_pair(b, "current_commit_sha",
                   facts.commit ? std::optional<std::string_view>(*facts.commit) : std::nullopt);
    write_frames(w, by_thread);
    write_frames_of_interest(w, interest);
    write_int_pair(w.out(), "main_thread_id", main_thread_id);
    write_meta(w.out(), facts.version, source);
    write_f64_pair(w.out(), timestamp);
    write_str_pair(w.out(), "trace_id", current_trace_id);
    // The locks are let go once the bytes object holds every record.
    return w.finish();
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
    MAVU_TRY_ASSIGN(db_module, import_for_build(names.mavu_db));
    MAVU_TRY_ASSIGN(save, getattr(db_module, names.save_trace_in_sqlite));
    MAVU_TRY_ASSIGN(path_obj, checked(PyUnicode_FromStringAndSize(db_path.data(), Py_ssize_t(db_path.size()))));
    MAVU_TRY_ASSIGN(id_obj, checked(PyUnicode_FromStringAndSize(current_trace_id.data(),
                                                                 Py_ssize_t(current_trace_id.size()))));
    MAVU_TRY_ASSIGN(args, checked(PyTuple_Pack(2, path_obj.get(), id_obj.get())));
    MAVU_TRY_ASSIGN(result, checked(PyObject_Call(save.get(), args.get(), kwargs.get())));
    return ok_status();
}

}  // namespace mavu
