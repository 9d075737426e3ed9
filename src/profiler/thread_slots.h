// Per-thread state of one profiler: the call-frame stack, the frame ids of
// recorded calls and the thread's identity.
//
// Finding the calling thread's slot takes no lock shared with other threads:
// a one-entry cache in C++ thread-local storage answers almost every event.
// Behind it, the interpreter's per-thread dictionary holds a small object
// that lists the thread's slots; the interpreter clears that dictionary when
// the thread ends, which gives the slots (and any frame references left in
// them) back to their profilers. So a server that starts a thread per request
// keeps no memory for threads that are gone, and a new thread never inherits
// an ended thread's identity. The profiler owns every slot, so releasing the
// profiler also releases the slots of threads that are still running.
#pragma once

#include "utils/address_map.h"
#include "utils/compat.h"
#include "utils/ids.h"
#include "utils/lock.h"
#include "utils/pyref.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace mavu {

struct CallFrame {
    Ref frame;  // counted reference to the frame object
    Id30 id;    // frame id of its call record
    // The line the frame last stood at as a call site, and the instruction
    // it was read at: the same instruction is the same line.
    mutable int line_lasti = -1;
    mutable int32_t line = 0;
};

struct ThreadIdentity {
    std::string name;
    std::optional<uint64_t> native_id;
};

struct RaisedState;  // profiler/raised.h

// What names a call stack of its own inside a thread: the contextvars
// context it runs in (each asyncio task has one) and the greenlet, when
// greenlet reports its switches (null for the thread's main greenlet).
struct LaneKey {
    PyObject* context = nullptr;
    PyObject* greenlet = nullptr;
    bool operator==(const LaneKey& o) const noexcept { return context == o.context && greenlet == o.greenlet; }
};

struct LaneKeyHash {
    size_t operator()(const LaneKey& k) const noexcept {
        return std::hash<const void*>()(k.context) * 31 + std::hash<const void*>()(k.greenlet);
    }
};

// A call stack that is not running right now. The references keep the
// key's objects alive, so that their addresses name nothing else meanwhile.
struct Lane {
    Ref context;
    Ref greenlet;
    bool home = false;
    std::vector<CallFrame> call_frames;
    std::optional<ThreadIdentity> identity;
};

struct ThreadSlot {
    // Of the lane running now; the other lanes wait in `lanes`.
    std::vector<CallFrame> call_frames;                 // innermost last
    AddressMap<Id30> frame_ids;                         // by frame address
    std::optional<ThreadIdentity> identity;             // set once per lane
    std::optional<std::string> thread_name;             // for the names of other lanes; set once
    // The lane running now. The first lane the slot saw is the thread's own
    // ("home"): its records carry the thread's name; any other lane's
    // carry the task's or greenlet's name and the thread's.
    Ref lane_context;
    Ref lane_greenlet;
    bool lane_known = false;
    bool lane_home = true;
    std::unordered_map<LaneKey, Lane, LaneKeyHash> lanes;
    // Lanes without calls, kept a while for their names: a task leaves its
    // lane empty at every await and comes back to it. Oldest first; a key
    // may be listed again or no longer be parked.
    std::deque<LaneKey> idle_lanes;
    bool in_use = false;                                // overlapping-use guard
    // The last recorded call of a generator frame, and the instruction it
    // was resumed at: an exception thrown in is raised there before any
    // other instruction runs. Compared, never dereferenced.
    PyFrameObject* resumed_frame = nullptr;
    int resumed_lasti = -1;
    std::unique_ptr<RaisedState> raised;                // made at the first exception

    ThreadSlot();
    ~ThreadSlot();
    ThreadSlot(const ThreadSlot&) = delete;
    ThreadSlot& operator=(const ThreadSlot&) = delete;
};

// One use of a slot. Nested use by the same thread is a broken invariant.
class SlotUse {
public:
    explicit SlotUse(ThreadSlot& s) : s_(s) {
        if (s_.in_use) throw InternalFault("per-thread slot is already in use by this thread");
        s_.in_use = true;
    }
    ~SlotUse() { s_.in_use = false; }
    ThreadSlot* operator->() const { return &s_; }
    ThreadSlot& operator*() const { return s_; }
    SlotUse(const SlotUse&) = delete;
    SlotUse& operator=(const SlotUse&) = delete;

private:
    ThreadSlot& s_;
};

class ThreadSlots {
public:
    ThreadSlots();
    ~ThreadSlots();
    ThreadSlots(const ThreadSlots&) = delete;
    ThreadSlots& operator=(const ThreadSlots&) = delete;

    // The calling thread's slot, created on first use. Needs the interpreter
    // lock. Throws InternalFault when the thread has no thread state.
    ThreadSlot& current();
    // The calling thread's slot if it has one.
    ThreadSlot* current_if_exists();

    // Called by the per-thread owner when its thread ends.
    std::unique_ptr<ThreadSlot> detach(ThreadSlot* slot);

    // For the cycle collector, which runs with the interpreter lock held.
    // Neither takes the lock: waiting for it could give up the interpreter
    // lock in the middle of a collection, and every change of the slots
    // happens under the interpreter lock anyway.
    int visit_frames(visitproc visit, void* arg) const;
    // Takes every frame reference out of every slot; the caller releases them.
    std::vector<CallFrame> take_all_frames();
    // The same for the objects that name the slots' lanes.
    std::vector<Ref> take_lane_references();
    // The same for the references the slots keep about exceptions.
    std::vector<Ref> take_raised_references();
    uint64_t serial() const noexcept { return serial_; }
    size_t live_slot_count();

    static void reset_locks_after_fork();

private:
    ThreadSlot* lookup(bool create);
    // Makes the lane that runs now the slot's current one.
    void switch_lane(ThreadSlot& slot, LaneKey now);

    uint64_t serial_;
    Lock lock_;  // guards slots_; taken only when a slot is made or dropped
    std::vector<std::unique_ptr<ThreadSlot>> slots_;
};

// Registers the type of the per-thread owner object; called at module init.
int init_thread_slot_owner_type();

// Once greenlet is imported, has it report the calling thread's switches,
// so that each greenlet's calls get a lane of their own. Cheap after the
// first time in a thread.
void watch_greenlet_switches();

}  // namespace mavu
