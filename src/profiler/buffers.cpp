// The call-frame stack of each thread and the frame buffers that records wait
// in until a trace is built.
#include "profiler/profiler.h"

#include "utils/thread_info.h"

#include <algorithm>
#include <iterator>

namespace mavu {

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

Result<const ThreadIdentity*> MavuProfiler::thread_identity(ThreadSlot& thread_slot) {
    // Once set, a thread's identity never changes and lives as long as the
    // thread's slot, so a pointer to it stays good for the whole event.
    if (thread_slot.identity) return &*thread_slot.identity;
    // Python code runs here, so the slot is not held meanwhile.
    MAVU_TRY_ASSIGN(identity, current_thread());
    SlotUse slot(thread_slot);
    if (!slot->identity) slot->identity = std::move(identity);
    return &*slot->identity;
}

void MavuProfiler::push_frame_data(std::optional<uint64_t> thread_native_id, std::string_view record) {
    if (!thread_native_id || !threading || (main_thread_id && *main_thread_id == *thread_native_id)) {
        LockGuard g(frames_of_interest_lock);
        frames_of_interest.append(record);
        return;
    }
    LockGuard g(frames_lock);
    frames[*thread_native_id].append(record);
}

void MavuProfiler::push_frame_data(std::optional<uint64_t> thread_native_id, const Batch& batch, size_t from,
                                   size_t to) {
    if (from >= to) return;
    if (!thread_native_id || !threading || (main_thread_id && *main_thread_id == *thread_native_id)) {
        LockGuard g(frames_of_interest_lock);
        for (size_t i = from; i < to; ++i) frames_of_interest.append(batch.record(i));
        return;
    }
    LockGuard g(frames_lock);
    RecordList& list = frames[*thread_native_id];
    for (size_t i = from; i < to; ++i) list.append(batch.record(i));
}

void MavuProfiler::start_new_trace() {
    Id30 fresh = mavu::trace_id();
    RecordList dropped_interest;
    std::unordered_map<uint64_t, RecordList> dropped_frames;
    LockGuard g1(trace_id_lock);
    LockGuard g2(frames_of_interest_lock);
    LockGuard g3(frames_lock);
    this->trace_id.assign(fresh.view());
    dropped_interest.swap(frames_of_interest);
    dropped_frames.swap(frames);
    // Guards release frames, frames_of_interest, trace_id in that order; the
    // dropped records are freed after that.
}

Status MavuProfiler::push_frames(Event event, Batch& batch) {
    if (batch.empty()) return ok_status();
    MAVU_TRY_ASSIGN(identity, cached_thread_identity());
    return push_frames(event, batch, identity->native_id);
}

Status MavuProfiler::push_frames(Event event, Batch& batch, std::optional<uint64_t> native_id) {
    if (batch.empty()) return ok_status();
    if (event == Event::Return) std::reverse(batch.entries.begin(), batch.entries.end());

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

}  // namespace mavu
