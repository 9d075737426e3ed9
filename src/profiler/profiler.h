// MavuProfiler: the native state behind one registration of a profiler.
#pragma once

#include "filters/finder.h"
#include "plugins/plugin_table.h"
#include "profiler/thread_slots.h"
#include "utils/compat.h"
#include "utils/lock.h"
#include "utils/msgpack_writer.h"
#include "utils/pyref.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace mavu {

enum class Event { Call, Return };

inline const char* event_name(Event e) { return e == Event::Call ? "call" : "return"; }

// The records one event produces: plugin records first, the frame record
// last; types[k] belongs to records[k].
struct Batch {
    std::vector<std::string> types;
    std::vector<Record> records;
    bool empty() const noexcept { return records.empty(); }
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
};

struct MavuProfiler {
    std::string db_path;                         // where traces are saved

    Lock trace_id_lock;
    std::string trace_id;                        // id of the trace being collected

    Lock frames_of_interest_lock;
    std::vector<Record> frames_of_interest;      // main thread (or all threads)

    Lock frames_lock;
    std::unordered_map<uint64_t, std::vector<Record>> frames;  // by native thread id

    std::vector<Finder> include_frames;          // user's include list
    std::vector<Finder> ignore_frames;           // user's ignore list

    Lock plugins_lock;
    PluginTable plugins;                         // by watched function name

    ThreadSlots slots;                           // call_frames, frame_ids, thread_identity

    std::string source;                          // written into the trace's meta
    std::optional<uint64_t> main_thread_id;      // absent if not reported
    double timestamp = 0;                        // construction time
    uint64_t sqlite_busy_timeout = 60;
    bool one_trace_per_test = false;
    bool threading = false;
    bool lightweight_repr = false;

    MavuProfiler();
    ~MavuProfiler();
    MavuProfiler(const MavuProfiler&) = delete;
    MavuProfiler& operator=(const MavuProfiler&) = delete;

    static Result<std::unique_ptr<MavuProfiler>> new_from_python(Borrowed profiler);

    // The per-event handler; never fails outwards.
    void profile(PyFrameObject* frame, Borrowed arg, Event event);

    void update_call_frames(Event event, PyFrameObject* frame, const Id30* frame_id);
    Status push_frames(Event event, Batch& batch);
    void push_frame_data(std::optional<uint64_t> thread_native_id, std::vector<Record>& records);

    Result<Ref> build_trace_inner();
    Status save_in_db();

    // Reports an event's failure as a warning on the logger "mavu".
    void log_error(PyErr error, const EventInfo& info) const;

    // Thread identity of the calling thread, computed once per thread.
    Result<const ThreadIdentity*> cached_thread_identity();

    static void reset_locks_after_fork();

private:
    void handle_event(EventInfo& info);
    void record_event(EventInfo& info, Batch& batch);
    void start_new_trace();
};

}  // namespace mavu
