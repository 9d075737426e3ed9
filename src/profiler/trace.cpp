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

// The command line as stored: the serializer's redaction replaces the
// secrets in it (--password=x, --token x, URLs with passwords), so the
// document does not hold what the records would not. A serializer module
// that cannot be imported (no event could be recorded then either) or that
// lacks the function (a stand-in) leaves the arguments as they are, rather
// than losing the records; whatever is not a list of str comes back
// unchanged, for the conversion to refuse.
Result<Ref> redacted_argv(Borrowed argv) {
    Ref serializer = Ref::steal(PyImport_Import(names.mavu_serialize));
    if (!serializer) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) return PyErr::fetch();
        PyErr_Clear();
        return Ref::take(argv);
    }
    Ref redact = Ref::steal(PyObject_GetAttr(serializer.get(), names.redacted_command_line));
    if (!redact) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PyErr::fetch();
        PyErr_Clear();
        return Ref::take(argv);
    }
    return checked(PyObject_CallFunctionObjArgs(redact.get(), argv.get(), nullptr));
}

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
    MAVU_TRY_ASSIGN(shown, redacted_argv(argv));
    MAVU_TRY_ASSIGN(args, to_text_list(shown));
    facts.argv = std::move(args);
    return facts;
}

void write_argv(Buffer& b, const std::vector<std::string>& args) {
    msgpack::write_str(b, "command_line_args");
    msgpack::write_array_header(b, args.size());
    for (const std::string& a : args) msgpack::write_str(b, a);
}

// What a document is made of: the records taken from the buffers, and the
// facts written around them.
struct DocumentContent {
    ProcessFacts facts;
    RecordList interest;
    std::vector<std::pair<uint64_t, RecordList>> by_thread;
    std::string trace_id;
    DocumentCounts counts;
};

// Writes the document in one pass: the module's own small parts go into a
// scratch buffer, the records' chunks are referenced where they lie. The
// result is either one bytes object (every piece copied once) or a list of
// parts that hands the chunks over without copying them.
class DocumentWriter {
public:
    Buffer& out() { return small_; }
    void records(RecordList& list) {
        msgpack::write_array_header(small_, list.size());
        for (Chunk& chunk : list.chunks()) {
            if (chunk.empty()) continue;
            cut();
            external_ += chunk.size();
            pieces_.push_back(Piece{true, 0, chunk.size(), &chunk});
        }
    }
    size_t size() const { return small_.size() + external_; }

    Result<Ref> finish_bytes() {
        cut();
        MAVU_TRY_ASSIGN(bytes, checked(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(size()))));
        char* dest = PyBytes_AS_STRING(bytes.get());
        for (const Piece& p : pieces_) {
            const char* from = p.chunk ? p.chunk->data() : small_.data() + p.begin;
            std::memcpy(dest, from, p.size);
            dest += p.size;
        }
        return bytes;
    }

    // The chunks are moved out of their lists into the parts.
    Result<Ref> finish_parts(const std::shared_ptr<ChunkPool>& pool) {
        cut();
        MAVU_TRY_ASSIGN(parts, checked(PyList_New(0)));
        for (const Piece& p : pieces_) {
            Ref part;
            if (p.chunk) {
                MAVU_TRY_ASSIGN(view, make_chunk_view(pool, std::move(*p.chunk)));
                part = std::move(view);
            } else {
                MAVU_TRY_ASSIGN(bytes, checked(PyBytes_FromStringAndSize(small_.data() + p.begin, Py_ssize_t(p.size))));
                part = std::move(bytes);
            }
            MAVU_TRY(checked_status(PyList_Append(parts.get(), part.get())));
        }
        return parts;
    }

private:
    struct Piece {
        bool external;
        size_t begin;  // in small_, when not external
        size_t size;
        Chunk* chunk;  // when external
    };
    void cut() {
        if (small_.size() > mark_) pieces_.push_back(Piece{false, mark_, small_.size() - mark_, nullptr});
        mark_ = small_.size();
    }
    Buffer small_;
    size_t mark_ = 0;
    size_t external_ = 0;
    std::vector<Piece> pieces_;
};

void write_frames(DocumentWriter& w, std::vector<std::pair<uint64_t, RecordList>>& frames) {
    msgpack::write_str(w.out(), "frames");
    msgpack::write_map_header(w.out(), frames.size());
    for (auto& [thread_id, records] : frames) {
        msgpack::write_uint(w.out(), thread_id);
        w.records(records);
    }
}

void write_frames_of_interest(DocumentWriter& w, RecordList& records) {
    msgpack::write_str(w.out(), "frames_of_interest");
    w.records(records);
}

void write_meta(Buffer& b, std::string_view version, std::string_view source) {
    msgpack::write_str(b, "meta");
    msgpack::write_map_header(b, 3);
    write_str_pair(b, "version", version);
    write_str_pair(b, "source", source);
    msgpack::write_str(b, "use_frame_boundaries");
    msgpack::write_bool(b, true);
}

void write_document(DocumentWriter& w, DocumentContent& c, std::optional<uint64_t> main_thread_id,
                    std::string_view source, double timestamp) {
    Buffer& b = w.out();
    msgpack::write_map_header(b, 8);
    write_argv(b, c.facts.argv);
    write_str_pair(b, "current_commit_sha",
                   c.facts.commit ? std::optional<std::string_view>(*c.facts.commit) : std::nullopt);
    write_frames(w, c.by_thread);
    write_frames_of_interest(w, c.interest);
    write_int_pair(w.out(), "main_thread_id", main_thread_id);
    write_meta(w.out(), c.facts.version, source);
    write_f64_pair(w.out(), timestamp);
    write_str_pair(w.out(), "trace_id", c.trace_id);
}

Status set_item(PyObject* dict, const char* key, Ref value) {
    if (!value) return PyErr::fetch();
    return checked_status(PyDict_SetItemString(dict, key, value.get()));
}

Ref text_object(std::string_view text) {
    return Ref::steal(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
}

Ref u64_object(uint64_t value) { return Ref::steal(PyLong_FromUnsignedLongLong(value)); }

}  // namespace

namespace {

// Takes everything the buffers hold, leaving them empty. No Python code runs
// while the buffer locks are held; the document is written after they are
// let go (records that arrive meanwhile go into the next document).
DocumentContent take_content(MavuProfiler& p, ProcessFacts facts) {
    DocumentContent c;
    c.facts = std::move(facts);
    LockGuard interest_guard(p.frames_of_interest_lock);
    LockGuard frames_guard(p.frames_lock);
    p.drop_records_of_parent_locked();
    p.frames_of_interest.take_records(c.interest);
    for (auto& [thread_id, list] : p.frames) {
        if (list.empty()) continue;  // a thread that recorded nothing since the last document
        c.by_thread.emplace_back(thread_id, RecordList());
        list.take_records(c.by_thread.back().second);
    }
    p.buffered_bytes.store(0, std::memory_order_relaxed);
    c.counts = p.counts;
    p.counts = DocumentCounts{};
    LockGuard g(p.trace_id_lock);
    c.trace_id = p.trace_id;
    return c;
}

void give_back(ChunkPool& pool, DocumentContent& c) {
    c.interest.release_to(pool);
    for (auto& [id, list] : c.by_thread) list.release_to(pool);
}

}  // namespace

Result<Ref> MavuProfiler::build_trace_inner() {
    MAVU_TRY_ASSIGN(facts, read_process_facts());
    DocumentContent content = take_content(*this, std::move(facts));
    DocumentWriter w;
    write_document(w, content, main_thread_id, source, timestamp);
    auto bytes = w.finish_bytes();
    give_back(*pool, content);
    return bytes;
}

Result<Ref> MavuProfiler::build_trace_parts() {
    MAVU_TRY_ASSIGN(facts, read_process_facts());
    DocumentContent c = take_content(*this, std::move(facts));
    DocumentWriter w;
    write_document(w, c, main_thread_id, source, timestamp);
    size_t byte_size = w.size();
    uint64_t interest_count = c.interest.size();
    uint64_t threads_count = c.by_thread.size();
    uint64_t frames_count = 0;
    for (const auto& [id, list] : c.by_thread) frames_count += list.size();
    auto parts = w.finish_parts(pool);
    // Chunks not turned into parts (a failure midway) go back to the pool.
    give_back(*pool, c);
    if (!parts.ok()) return std::move(parts).error();

    MAVU_TRY_ASSIGN(info, checked(PyDict_New()));
    PyObject* d = info.get();
    MAVU_TRY(set_item(d, "trace_id", text_object(c.trace_id)));
    MAVU_TRY(set_item(d, "byte_size", u64_object(byte_size)));
    MAVU_TRY(set_item(d, "frames_of_interest_count", u64_object(interest_count)));
    MAVU_TRY(set_item(d, "frames_count", u64_object(frames_count)));
    MAVU_TRY(set_item(d, "thread_count", u64_object(threads_count)));
    MAVU_TRY(set_item(d, "calls", u64_object(c.counts.calls)));
    MAVU_TRY(set_item(d, "plugin_records", u64_object(c.counts.plugin_records)));
    MAVU_TRY_ASSIGN(ids, checked(PyList_New(0)));
    if (interest_count != 0) MAVU_TRY(checked_status(PyList_Append(ids.get(), Py_None)));
    for (const auto& [id, list] : c.by_thread) {
        MAVU_TRY_ASSIGN(id_obj, checked(PyLong_FromUnsignedLongLong(id)));
        MAVU_TRY(checked_status(PyList_Append(ids.get(), id_obj.get())));
    }
    MAVU_TRY(set_item(d, "thread_ids", std::move(ids)));
    MAVU_TRY(set_item(d, "source", text_object(source)));
    MAVU_TRY(set_item(d, "timestamp", Ref::steal(PyFloat_FromDouble(timestamp))));
    MAVU_TRY(set_item(d, "version", text_object(c.facts.version)));
    MAVU_TRY(set_item(d, "commit_sha", c.facts.commit ? text_object(*c.facts.commit) : Ref::take(Py_None)));
    return checked(PyTuple_Pack(2, parts.value().get(), d));
}

Result<Ref> MavuProfiler::store_document(bool final) {
    if (!python_profiler) return PyErr::format(PyExc_RuntimeError, "the profiler has no object to store documents");
    // Documents reach the storage in the order their records were taken.
    LockGuard handover(handover_lock);
    MAVU_TRY_ASSIGN(document, build_trace_parts());
    PyObject* parts = PyTuple_GET_ITEM(document.get(), 0);
    PyObject* info = PyTuple_GET_ITEM(document.get(), 1);
    PyObject* id = PyDict_GetItemString(info, "trace_id");
    MAVU_TRY_ASSIGN(store, getattr(python_profiler, names.store_trace_parts));
    MAVU_TRY_ASSIGN(args, checked(PyTuple_Pack(4, id, parts, info, final ? Py_True : Py_False)));
    return checked(PyObject_Call(store.get(), args.get(), nullptr));
}

Status MavuProfiler::save_in_db() {
    if (flush_bytes != 0) {
        // Documents already went to the registered object while recording:
        // the last one goes the same way, after them.
        MAVU_TRY_ASSIGN(result, store_document(true));
        return ok_status();
    }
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
