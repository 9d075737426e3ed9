// Returns by exception. The return record of a frame that an exception
// leaves carries, as its "arg", the "raised" value (extension code 18):
//
//   [how, type_name, message]
//
// how is "raised" (an exception left the frame), "thrown" (the exception
// that left it had been thrown into the generator or coroutine at the point
// it was suspended, by throw() or by an awaited task) or "closed" (the
// GeneratorExit of close()). type_name and message are nil when the
// interpreter gave no way to name the exception; "raised" is still true.
//
// The interpreter never hands a profile function the exception itself
// (utils/compat.h tells what each version gives), so the record is written
// with the exception not yet known and held until the interpreter's next
// signal names it: the trace event at the next frame the exception reaches
// (3.8 to 3.11) or our monitoring tool's unwind event for the same frame
// (3.12 and later). Nothing else runs in the thread in between, so the
// thread's records keep their order.
#pragma once

#include "profiler/profiler.h"

#include <optional>
#include <string>

namespace mavu {

inline constexpr uint8_t kRaisedCode = 18;

// A return record waiting for its exception to be named.
struct HeldReturn {
    Batch batch;                 // the event's records, the frame record last
    size_t arg_begin = 0;        // the frame record's "arg" value in batch.bytes
    size_t arg_size = 0;
    std::optional<uint64_t> native_id;
    Ref frame;                   // the frame that was left
    Ref locals;                  // its locals, as recorded
    Ref last_value;              // sys.last_value when it was left (3.8 to 3.11)
};

// What a thread knows about exceptions: a held return, an exception thrown
// into one of its recorded generators, and the last exception named.
struct RaisedState {
    std::optional<HeldReturn> held;
    Ref thrown_frame;            // a recorded generator frame ...
    Ref thrown_exception;        // ... the exception thrown into it ...
    int thrown_lasti = -1;       // ... and the instruction it stood at then
    // An exception that leaves many frames is read once: the last exception
    // named, its type name and its message (null: str() raised). The
    // exception is held by a weak reference: once the program has caught it,
    // nothing of ours may keep it alive or show up among its referrers.
    Ref named;                   // weak reference to the exception, or null
    std::string named_type;
    Ref named_message;
};

// What a recorded event does about exceptions.
struct ReturnExit {
    std::optional<std::string> arg;  // written as "arg" instead of the encoded value
    bool hold = false;               // the record waits for its exception
    bool watch = false;              // a generator resumed: watch for a thrown exception
};

// Decides, before the event's record is written, whether a return event
// leaves its frame by an exception and what its "arg" says. A call of a
// generator frame is noted as a resumption. Most events are done with in
// the first test.
// `locals` are the frame's locals as recorded: the values of secret ones
// are left out of the exception's message.
ReturnExit exit_of_event_slow(ThreadSlot& slot, const EventInfo& info, Borrowed locals);
inline ReturnExit exit_of_event(ThreadSlot& slot, const EventInfo& info, Borrowed locals) {
    bool concerned = slot.raised != nullptr ||
                     (info.event == Event::Call
                          ? compat::is_generator_code(info.code.get())
                          : slot.resumed_frame == info.frame || compat::may_be_exception(info.returned));
    return concerned ? exit_of_event_slow(slot, info, locals) : ReturnExit{};
}

// Keeps the record back until its exception is named: `batch` holds the
// event's records, the frame record from `record_begin` on, its "arg" of
// `arg_size` bytes at `arg_begin`.
void hold_return(MavuProfiler& profiler, ThreadSlot& slot, const EventInfo& info, Borrowed locals, Batch& batch,
                 size_t record_begin, size_t arg_begin, size_t arg_size, std::optional<uint64_t> native_id);

// Last in a recorded event whose exit asked for it: listens for the
// exception thrown into a resumed generator (3.8 to 3.11).
void watch_resumption_slow();
inline void watch_resumption(const ReturnExit& exit) {
    if (exit.watch) watch_resumption_slow();
}

// A held return that no signal named (another tool stopped the events, the
// trace function was replaced): it is handed on with what it has. Called
// before the thread hands on any other record.
void release_held_return_slow(MavuProfiler& profiler, ThreadSlot& slot);
inline void release_held_return(MavuProfiler& profiler, ThreadSlot& slot) {
    if (slot.raised) release_held_return_slow(profiler, slot);
}

// The interpreter's signals, from the callbacks of module/callbacks.cpp.
// A trace event of the thread (3.8 to 3.11).
void on_trace_event(MavuProfiler& profiler, PyFrameObject* frame, int what, PyObject* arg);
// The current frame is left by `exception`, or has it thrown in (3.12 on).
void on_unwind(MavuProfiler& profiler, PyObject* exception);
void on_throw(MavuProfiler& profiler, PyObject* exception);

// The C trace function put in place for one event (3.8 to 3.11); defined
// with the module's other callbacks. It calls take_exception_trace() first.
int exception_trace(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg);
// Removes exception_trace from the thread; returns the trace function it
// stood in for, to which the event belongs, or null.
Py_tracefunc take_exception_trace();

// Whether the unwind and throw callbacks are registered (3.12 on).
void set_monitoring_available(bool available);

// References held for the cycle collector to see, and to let go.
int visit_raised_state(const RaisedState& state, visitproc visit, void* arg);
void take_raised_references(RaisedState& state, std::vector<Ref>& out);

}  // namespace mavu
