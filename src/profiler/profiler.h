// MavuProfiler: the native state behind one registration of a profiler.
#pragma once

#include "filters/code_cache.h"
#include "plugins/plugin_table.h"
#include "profiler/record_list.h"
#include "profiler/thread_slots.h"
#include "utils/compat.h"
#include "utils/finder.h"
#include "utils/lock.h"
#include "utils/msgpack_writer.h"
#include "utils/pyref.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace mavu {

enum class Event { Call, Return };

// A Python object that hands `chunk` over with a document and returns it to
// `pool` when it is released (the class lives with the module's types).
Result<Ref> make_chunk_view(const std::shared_ptr<ChunkPool>& pool, Chunk chunk);

inline const char* event_name(Event e) { return e == Event::Call ? "call" : "return"; }

// The records one event produces: plugin records first, the frame record
// last. Their bytes lie back to back in `bytes`; each entry gives a record's
// type and place. Records are written straight into `bytes`.
struct Batch {
    struct Entry {
        std::string type;
        size_t begin;
        size_t size;
    };
    Buffer bytes;
    std::vector<Entry> entries;

    bool empty() const noexcept { return entries.empty(); }
    size_t size() const noexcept { return entries.size(); }
    std::string_view record(size_t i) const { return {bytes.data() + entries[i].begin, entries[i].size}; }
    // A record written into `bytes` from `begin` on is complete.
    void end_record(std::string type, size_t begin) {
        entries.push_back(Entry{std::move(type), begin, bytes.size() - begin});
    }
    void add(std::string type, std::string_view record) {
        size_t begin = bytes.size();
        bytes.append(record);
        end_record(std::move(type), begin);
    }
    void clear() {
        bytes.clear();
        entries.clear();
    }
};

// What the handler reads from the frame once per event.
struct EventInfo {
    PyFrameObject* frame;
    Event event;
    Borrowed arg;
    Ref code;                   // keeps the two names below alive
    Borrowed co_filename;
    Borrowed co_name;
    std::string_view filename;  // UTF-8 of co_filename
    std::string_view name;      // UTF-8 of co_name
    // The event's argument as the interpreter gave it: null for a return by
    // exception on some versions (utils/compat.h).
    PyObject* returned;
};

// What a document holds, for the storage's listing columns and the
// recording's summary, counted while records arrive.
struct DocumentCounts {
    uint64_t calls = 0;           // call records, and returns whose call was not recorded
    uint64_t plugin_records = 0;  // records that are not frame records
};

struct MavuProfiler {
    std::string db_path;                         // where traces are saved
    Ref python_profiler;                         // the registered object; stores streamed documents

    Lock trace_id_lock;
    std::string trace_id;                        // id of the trace being collected

    Lock frames_of_interest_lock;
    RecordList frames_of_interest;               // main thread (or all threads)

    Lock frames_lock;
    std::unordered_map<uint64_t, RecordList> frames;  // by native thread id

    // What the buffers hold since the last document; changed with the
    // interpreter lock held, taken with the buffer locks.
    DocumentCounts counts;

    std::shared_ptr<ChunkPool> pool;             // chunks of both buffers and of documents in flight
    std::atomic<uint64_t> buffered_bytes{0};     // record bytes in both buffers
    std::atomic<uint64_t> trace_bytes{0};        // record bytes of the current trace so far
    std::atomic<bool> capped{false};             // the current trace reached max_trace_bytes
    // Taken from a document's build until the storage has it, so that
    // documents reach the storage in the order of their records.
    Lock handover_lock;
    uint64_t fork_generation_seen = 0;           // buffers from before a fork are the parent's

    std::vector<Finder> include_frames;          // user's include list
    std::vector<Finder> ignore_frames;           // user's ignore list

    Lock plugins_lock;
    PluginTable plugins;                         // by watched function name
    // The three above as the frame filters see them; made once, so that
    // an event passes one reference.
    const FilterSettings filter_view{include_frames, ignore_frames, plugins};

    ThreadSlots slots;                           // call_frames, frame_ids, thread_identity

    std::string source;                          // written into the trace's meta
    std::optional<uint64_t> main_thread_id;      // absent if not reported
    double timestamp = 0;                        // construction time
    uint64_t sqlite_busy_timeout = 60;
    uint64_t flush_bytes = 0;                    // hand a document over when the buffers hold this much; 0: never
    uint64_t max_trace_bytes = 0;                // stop recording a trace past this many record bytes; 0: no cap
    bool one_trace_per_test = false;
    bool threading = false;
    bool lightweight_repr = false;
    // Bound to contexts (a request's task and the tasks it starts): it
    // records only events whose context names it, wherever it is the
    // thread's profile function; once ended, it records nothing more.
    bool context_bound = false;
    bool context_ended = false;

    MavuProfiler();
    ~MavuProfiler();
    MavuProfiler(const MavuProfiler&) = delete;
    MavuProfiler& operator=(const MavuProfiler&) = delete;

    static Result<std::unique_ptr<MavuProfiler>> new_from_python(Borrowed profiler);

    // What the frame filters read of this profiler's configuration.
    const FilterSettings& filter_settings() const noexcept { return filter_view; }

    // The per-event handler; never fails outwards. `arg` may be null.
    void profile(PyFrameObject* frame, PyObject* arg, Event event);

    // `thread_slot` is the calling thread's slot when the caller has it.
    void update_call_frames(Event event, PyFrameObject* frame, const Id30* frame_id,
                            ThreadSlot* thread_slot = nullptr);
    Status push_frames(Event event, Batch& batch);
    Status push_frames(Event event, Batch& batch, std::optional<uint64_t> thread_native_id);
    // Records [from, to) of the batch, in batch order.
    void push_frame_data(std::optional<uint64_t> thread_native_id, const Batch& batch, size_t from, size_t to);
    // One record.
    void push_frame_data(std::optional<uint64_t> thread_native_id, std::string_view record);

    Result<Ref> build_trace_inner();
    Status save_in_db();
    // The document as a list of parts (bytes and chunk views) and a dict
    // of its facts: (parts, facts).
    Result<Ref> build_trace_parts();
    // Builds a document and hands it to the registered object's
    // store_trace_parts(trace_id, parts, facts, final); returns its result.
    Result<Ref> store_document(bool final);
    // After an event: writes out what the buffers hold once it reaches
    // flush_bytes, and says where the recorder paused. A failure to hand
    // the document over is reported like any failure of the event.
    void after_event(const EventInfo& info);

    // Reports an event's failure as a warning on the logger "mavu".
    void log_error(PyErr error, const EventInfo& info) const;

    // Thread identity of the calling thread, computed once per thread.
    Result<const ThreadIdentity*> cached_thread_identity();
    // The same for the calling thread's slot.
    Result<const ThreadIdentity*> thread_identity(ThreadSlot& thread_slot);

    static void reset_locks_after_fork();

    // Counts one stored record towards the trace's cap; false once the cap
    // is reached (the marker record is then stored by the caller).
    bool admit(size_t bytes);
    // Records inherited through fork belong to the parent, which writes
    // them: a child drops them. Called with both buffer locks held.
    void drop_records_of_parent_locked();
    // The same, taking the locks, when a fork happened since the last look.
    void drop_records_of_parent();

private:
    void handle_event(EventInfo& info);
    void record_event(EventInfo& info, Batch& batch);
    void start_new_trace();
    void store_capped_marker(std::optional<uint64_t> native_id);
    void store_pause(const PauseClock& pause);
};

}  // namespace mavu
