// The call-frame stack of each thread and the frame buffers that records wait
// in until a trace is built.
#include "profiler/profiler.h"

#include "utils/chacha.h"
#include "utils/convert.h"
#include "utils/ids.h"
#include "utils/interned.h"
#include "profiler/thread_info.h"

#include "utils/interrupts.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <unordered_set>

namespace mavu {

// ---------------------------------------------------------------------------
// The chunk pool

namespace {

thread_local PauseClock t_pause;

// Every pool that exists, for the fork handler. Changed with the interpreter
// lock held; read by the child right after fork.
std::unordered_set<ChunkPool*>* g_pools = new std::unordered_set<ChunkPool*>();

// How long a thread waits for the storage to give a chunk back before it
// takes memory beyond the limit: long enough for a document to be
// compressed and stored (tens of milliseconds), short enough that a storage
// that is stuck (a database locked by another process) or keeps its
// documents only slows the program down, and never hangs it.
constexpr auto kLongestWait = std::chrono::seconds(2);

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

PauseClock& this_thread_pause() noexcept { return t_pause; }

void ChunkPool::registry_add(ChunkPool* pool) { g_pools->insert(pool); }
void ChunkPool::registry_remove(ChunkPool* pool) { g_pools->erase(pool); }

Chunk ChunkPool::take(size_t capacity) {
    {
        std::lock_guard<std::mutex> g(m_);
        if (capacity == kFullChunk && !free_.empty()) {
            Chunk c = std::move(free_.back());
            free_.pop_back();
            c.clear();
            return c;
        }
        if (may_allocate(capacity) || lent_ == 0) {
            // With nothing out with the storage, waiting would free
            // nothing: the buffers themselves hold the memory, and the
            // document that gives it back is built after this event.
            alive_ += capacity;
            return Chunk(capacity);
        }
    }
    // The limit is reached and documents are being written: wait for one
    // to come back, without the interpreter lock, so that the storage runs.
    double started = mavu::timestamp();
    auto t0 = std::chrono::steady_clock::now();
    Chunk chunk;
    PyThreadState* saved = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> g(m_);
        returned_cv_.wait_for(g, kLongestWait, [&] {
            return (capacity == kFullChunk && !free_.empty()) || may_allocate(capacity) || lent_ == 0;
        });
        if (capacity == kFullChunk && !free_.empty()) {
            chunk = std::move(free_.back());
            free_.pop_back();
            chunk.clear();
        } else {
            alive_ += capacity;  // beyond the limit after the longest wait
        }
    }
    PyEval_RestoreThread(saved);
    t_pause.add(started, seconds_since(t0));
    return chunk ? std::move(chunk) : Chunk(capacity);
}

void ChunkPool::give_back(Chunk chunk) noexcept {
    if (!chunk) return;
    std::lock_guard<std::mutex> g(m_);
    // Kept for reuse up to the limit; without a limit nothing is kept, since
    // records then wait in memory until the recording ends.
    if (limit_ != 0 && chunk.capacity() == kFullChunk && (free_.size() + 1) * kFullChunk <= limit_) {
        free_.push_back(std::move(chunk));
    } else {
        alive_ -= chunk.capacity();
        chunk = Chunk();
    }
    returned_cv_.notify_all();
}

void ChunkPool::lend(size_t count) noexcept {
    std::lock_guard<std::mutex> g(m_);
    lent_ += count;
}

void ChunkPool::returned(size_t count) noexcept {
    std::lock_guard<std::mutex> g(m_);
    lent_ -= std::min(lent_, count);
    returned_cv_.notify_all();
}

void ChunkPool::reset_after_fork() noexcept {
    for (ChunkPool* pool : *g_pools) {
        new (&pool->m_) std::mutex();
        new (&pool->returned_cv_) std::condition_variable();
    }
}

void MavuProfiler::update_call_frames(Event event, PyFrameObject* frame, const Id30* frame_id,
                                      ThreadSlot* thread_slot) {
    if (event == Event::Call) {
        if (frame_id == nullptr) return;
        SlotUse slot(thread_slot ? *thread_slot : slots.current());
        slot->call_frames.push_back(CallFrame{Ref::take(reinterpret_cast<PyObject*>(frame)), *frame_id});
        return;
    }
    ThreadSlot* existing = thread_slot ? thread_slot : slots.current_if_exists();
    if (existing == nullptr) return;
    // Usually just the frame's own entry goes; it is kept here until the
    // slot is free again.
    CallFrame own_entry;
    std::vector<CallFrame> removed_above;
    {
        SlotUse slot(*existing);
        // Only the returning frame's own entry goes. A frame whose call was
        // not recorded has none, and taking the innermost entry instead
        // would drop the enclosing call while it still runs. Entries above
        // the frame's own belong to calls whose return was never seen; they
        // ended with it. The entry holds a reference to its frame, so the
        // address cannot belong to another frame meanwhile.
        auto& stack = slot->call_frames;
        auto own = std::find_if(stack.rbegin(), stack.rend(), [&](const CallFrame& entry) {
            return entry.frame.get() == reinterpret_cast<PyObject*>(frame);
        });
        if (own == stack.rend()) return;
        auto first_removed = std::prev(own.base());
        own_entry = std::move(*first_removed);
        if (std::next(first_removed) != stack.end()) {
            removed_above.assign(std::make_move_iterator(std::next(first_removed)),
                                 std::make_move_iterator(stack.end()));
        }
        stack.erase(first_removed, stack.end());
    }
    // The frame references go back after the slot is free again: releasing
    // a frame can run Python code.
}

Result<const ThreadIdentity*> MavuProfiler::cached_thread_identity() { return thread_identity(slots.current()); }

namespace {

std::string hex_address(const void* p) {
    char text[2 + 2 * sizeof(void*) + 1];
    std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

// The name of a lane that is not the thread's own: the greenlet's, or the
// asyncio task's that runs in the context. A context that runs no task (a
// callback of the event loop, Context.run) is named by its address.
Result<std::string> lane_name(PyObject* greenlet, PyObject* context) {
    if (greenlet != nullptr) {
        Ref name = Ref::steal(PyObject_GetAttrString(greenlet, "name"));
        if (name && PyUnicode_Check(name.get())) return to_text(name);
        if (!name) clear_error_keeping_interrupt();
        std::string type = Py_TYPE(greenlet)->tp_name;
        return type.substr(type.rfind('.') + 1) + "-" + hex_address(greenlet);
    }
    static PyObject* asyncio_name = PyUnicode_InternFromString("asyncio");  // lives for the process
    Ref asyncio = Ref::steal(asyncio_name != nullptr ? PyImport_GetModule(asyncio_name) : nullptr);
    if (asyncio) {
        // Raises without a running event loop.
        Ref task = Ref::steal(PyObject_CallMethod(asyncio.get(), "current_task", nullptr));
        if (task && task.get() != Py_None) {
            Ref name = Ref::steal(PyObject_CallMethod(task.get(), "get_name", nullptr));
            if (name && PyUnicode_Check(name.get())) return to_text(name);
        }
    }
    if (PyErr_Occurred()) clear_error_keeping_interrupt();
    return "Context-" + hex_address(context);
}

}  // namespace

Result<const ThreadIdentity*> MavuProfiler::thread_identity(ThreadSlot& thread_slot) {
    // Once set, a lane's identity never changes and lives as long as the
    // lane, so a pointer to it stays good for the whole event.
    if (thread_slot.identity) return &*thread_slot.identity;
    // Python code runs here, so the slot is not held meanwhile.
    ThreadIdentity identity;
    if (thread_slot.lane_home || !thread_slot.thread_name) {
        MAVU_TRY_ASSIGN(found, current_thread());
        identity = std::move(found);
        // Like the thread's own identity, the name that other lanes show
        // is the thread's name when the slot first asked for it.
        if (!thread_slot.thread_name) thread_slot.thread_name = identity.name;
    }
    if (!thread_slot.lane_home) {
        // Another task's or greenlet's calls: a stack of their own, which
        // readers tell from the thread's by the name and the missing
        // native id.
        MAVU_TRY_ASSIGN(lane, lane_name(thread_slot.lane_greenlet.get(), thread_slot.lane_context.get()));
        identity.name = lane + " (thread " + *thread_slot.thread_name + ")";
        identity.native_id.reset();
    }
    SlotUse slot(thread_slot);
    if (!slot->identity) slot->identity = std::move(identity);
    return &*slot->identity;
}


// ---------------------------------------------------------------------------
// The frame buffers

void MavuProfiler::drop_records_of_parent() {
    if (fork_generation() == fork_generation_seen) return;
    LockGuard interest_guard(frames_of_interest_lock);
    LockGuard frames_guard(frames_lock);
    drop_records_of_parent_locked();
}

void MavuProfiler::drop_records_of_parent_locked() {
    uint64_t generation = fork_generation();
    if (generation == fork_generation_seen) return;
    fork_generation_seen = generation;
    frames_of_interest.release_to(*pool);
    for (auto& [id, list] : frames) list.release_to(*pool);
    buffered_bytes.store(0, std::memory_order_relaxed);
    counts = DocumentCounts{};
}

void MavuProfiler::push_frame_data(std::optional<uint64_t> thread_native_id, std::string_view record) {
    if (!thread_native_id || !threading || (main_thread_id && *main_thread_id == *thread_native_id)) {
        LockGuard g(frames_of_interest_lock);
        frames_of_interest.append(record, *pool);
        buffered_bytes.fetch_add(record.size(), std::memory_order_relaxed);
        return;
    }
    LockGuard g(frames_lock);
    frames[*thread_native_id].append(record, *pool);
    buffered_bytes.fetch_add(record.size(), std::memory_order_relaxed);
}

void MavuProfiler::push_frame_data(std::optional<uint64_t> thread_native_id, const Batch& batch, size_t from,
                                   size_t to) {
    if (from >= to) return;
    size_t bytes = 0;
    for (size_t i = from; i < to; ++i) bytes += batch.entries[i].size;
    if (!thread_native_id || !threading || (main_thread_id && *main_thread_id == *thread_native_id)) {
        LockGuard g(frames_of_interest_lock);
        for (size_t i = from; i < to; ++i) frames_of_interest.append(batch.record(i), *pool);
        buffered_bytes.fetch_add(bytes, std::memory_order_relaxed);
        return;
    }
    LockGuard g(frames_lock);
    RecordList& list = frames[*thread_native_id];
    for (size_t i = from; i < to; ++i) list.append(batch.record(i), *pool);
    buffered_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void MavuProfiler::start_new_trace() {
    Id30 fresh = mavu::trace_id();
    RecordList dropped_interest;
    std::unordered_map<uint64_t, RecordList> dropped_frames;
    {
        LockGuard g1(trace_id_lock);
        LockGuard g2(frames_of_interest_lock);
        LockGuard g3(frames_lock);
        this->trace_id.assign(fresh.view());
        frames_of_interest.take_records(dropped_interest);
        for (auto& [id, list] : frames) list.take_records(dropped_frames[id]);
        buffered_bytes.store(0, std::memory_order_relaxed);
        trace_bytes.store(0, std::memory_order_relaxed);
        capped.store(false, std::memory_order_relaxed);
        counts = DocumentCounts{};
        // Guards release frames, frames_of_interest, trace_id in that order.
    }
    dropped_interest.release_to(*pool);
    for (auto& [id, list] : dropped_frames) list.release_to(*pool);
}

bool MavuProfiler::admit(size_t bytes) {
    if (max_trace_bytes == 0) return true;
    if (capped.load(std::memory_order_relaxed)) return false;
    uint64_t total = trace_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    return total <= max_trace_bytes;
}

namespace {

bool is_test_marker(const std::string& type) { return type == "start_test" || type == "end_test"; }

// One warning per capped trace, on the logger "mavu". A failure to log is
// not the program's concern and is dropped.
void warn_capped(std::string_view trace, uint64_t limit) {
    auto logged = [&]() -> Status {
        MAVU_TRY_ASSIGN(logging, import_module(names.logging));
        MAVU_TRY_ASSIGN(get_logger, getattr(logging, names.getLogger));
        MAVU_TRY_ASSIGN(logger, call1(get_logger, names.mavu_logger));
        MAVU_TRY_ASSIGN(warning, getattr(logger, names.warning));
        MAVU_TRY_ASSIGN(format, checked(PyUnicode_FromString(
            "mavu: trace %s reached its cap of %d MB of records (max_trace_mb); "
            "recording stopped for this trace, what was recorded is kept")));
        MAVU_TRY_ASSIGN(id, checked(PyUnicode_FromStringAndSize(trace.data(), Py_ssize_t(trace.size()))));
        MAVU_TRY_ASSIGN(mb, checked(PyLong_FromUnsignedLongLong(limit >> 20)));
        MAVU_TRY_ASSIGN(args, checked(PyTuple_Pack(3, format.get(), id.get(), mb.get())));
        MAVU_TRY_ASSIGN(result, checked(PyObject_Call(warning.get(), args.get(), nullptr)));
        return ok_status();
    }();
    if (!logged.ok()) PyErr_Clear();
}

}  // namespace

void MavuProfiler::store_capped_marker(std::optional<uint64_t> native_id) {
    // Only the thread that turned the cap on gets here, once per trace.
    if (capped.exchange(true, std::memory_order_relaxed)) return;
    std::string current_trace_id;
    {
        LockGuard g(trace_id_lock);
        current_trace_id = trace_id;
    }
    Buffer record;
    msgpack::write_map_header(record, 6);
    write_str_pair(record, "type", "trace_capped");
    msgpack::write_str(record, "max_trace_bytes");
    msgpack::write_uint(record, max_trace_bytes);
    msgpack::write_str(record, "recorded_bytes");
    msgpack::write_uint(record, trace_bytes.load(std::memory_order_relaxed));
    write_f64_pair(record, mavu::timestamp());
    const ThreadIdentity* identity = nullptr;
    if (ThreadSlot* slot = slots.current_if_exists()) {
        if (slot->identity) identity = &*slot->identity;
    }
    write_str_pair(record, "thread", identity ? std::optional<std::string_view>(identity->name) : std::nullopt);
    write_int_pair(record, "thread_native_id", native_id);
    push_frame_data(native_id, record);
    warn_capped(current_trace_id, max_trace_bytes);
}

Status MavuProfiler::push_frames(Event event, Batch& batch) {
    if (batch.empty()) return ok_status();
    MAVU_TRY_ASSIGN(identity, cached_thread_identity());
    return push_frames(event, batch, identity->native_id);
}

Status MavuProfiler::push_frames(Event event, Batch& batch, std::optional<uint64_t> native_id) {
    if (batch.empty()) return ok_status();
    if (event == Event::Return) std::reverse(batch.entries.begin(), batch.entries.end());

    if (max_trace_bytes != 0) {
        // Past the cap only the test markers go on: they end and begin the
        // traces of one-trace-per-test mode, and a new test records again.
        size_t kept = 0;
        for (size_t i = 0; i < batch.size(); ++i) {
            const Batch::Entry& entry = batch.entries[i];
            bool marker = one_trace_per_test && is_test_marker(entry.type);
            if (marker || admit(entry.size)) {
                if (!marker && entry.type != "frame") ++counts.plugin_records;
                batch.entries[kept++] = entry;
            } else if (!capped.load(std::memory_order_relaxed)) {
                store_capped_marker(native_id);
            }
        }
        batch.entries.resize(kept);
        if (batch.empty()) return ok_status();
    } else {
        for (const Batch::Entry& entry : batch.entries) {
            if (entry.type != "frame") ++counts.plugin_records;
        }
    }

    if (!one_trace_per_test) {
        push_frame_data(native_id, batch, 0, batch.size());
        return ok_status();
    }

    // Test markers split the batch: an end marker closes and saves the
    // current trace, a start marker drops what precedes it and begins a new
    // trace with its own record.
    size_t begin = 0;  // first record not yet handed on or dropped
    for (size_t i = 0; i < batch.size(); ++i) {
        const std::string& type = batch.entries[i].type;
        if (type == "end_test") {
            push_frame_data(native_id, batch, begin, i + 1);
            begin = i + 1;
            MAVU_TRY(save_in_db());
        } else if (type == "start_test") {
            begin = i;
            start_new_trace();
        }
    }
    push_frame_data(native_id, batch, begin, batch.size());
    return ok_status();
}

void MavuProfiler::store_pause(const PauseClock& pause) {
    auto identity = cached_thread_identity();
    if (!identity.ok()) return;  // the error is dropped: the event itself went through
    const ThreadIdentity& thread = *identity.value();
    Buffer record;
    msgpack::write_map_header(record, 5);
    write_str_pair(record, "type", "pause");
    write_f64_pair(record, pause.started);
    msgpack::write_str(record, "duration");
    msgpack::write_f64(record, pause.seconds);
    write_str_pair(record, "thread", thread.name);
    write_int_pair(record, "thread_native_id", thread.native_id);
    push_frame_data(thread.native_id, record);
}

void MavuProfiler::after_event(const EventInfo& info) {
    PauseClock& pause = t_pause;
    if (flush_bytes != 0 && buffered_bytes.load(std::memory_order_relaxed) >= flush_bytes) {
        double started = mavu::timestamp();
        auto t0 = std::chrono::steady_clock::now();
        auto stored = store_document(false);
        if (stored.ok()) pause.add(started, seconds_since(t0));
        else log_error(std::move(stored).error(), info);  // the document's records are lost, not the program
    }
    if (pause.started != 0) {
        PauseClock taken = pause;
        pause = PauseClock{};
        store_pause(taken);
    }
}

}  // namespace mavu
