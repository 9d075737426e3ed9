// The per-event handler: one call or return of Python code becomes plugin
// records and, when the frame is the user's, one frame record.
#include "profiler/profiler.h"

#include "filters/frame_filter.h"
#include "plugins/plugin_records.h"
#include "profiler/errors.h"
#include "profiler/internal_error.h"
#include "utils/convert.h"
#include "utils/ids.h"
#include "utils/interned.h"
#include "utils/qualname.h"
#include "utils/serializer_bridge.h"
#include "utils/thread_info.h"
#include "utils/working_dir.h"

#include <charconv>
#include <cxxabi.h>

namespace mavu {
namespace {

// The frame's locals as a dictionary without "__builtins__". Module code's
// locals are its globals, which must not change, so those get a copy.
// Anything but a plain dict (a function's locals proxy on newer
// interpreters, a class body's prepared namespace, a dict subclass) is
// copied into a plain dict, so that the serializer sees the same kind of
// value, and writes the same map, whatever the namespace's type.
Result<Ref> locals_for_record(PyFrameObject* frame) {
    MAVU_TRY_ASSIGN(locals, compat::frame_locals(frame));
    if (!PyDict_CheckExact(locals.get())) {
        MAVU_TRY_ASSIGN(snapshot, checked(PyDict_New()));
        MAVU_TRY(checked_status(PyDict_Merge(snapshot.get(), locals.get(), 1)));
        if (PyDict_DelItem(snapshot.get(), names.dunder_builtins) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) return PyErr::fetch();
            PyErr_Clear();
        }
        return snapshot;
    }
    int has = PyDict_Contains(locals.get(), names.dunder_builtins);
    if (has < 0) return PyErr::fetch();
    if (!has) return locals;
    MAVU_TRY_ASSIGN(copy, checked(PyDict_Copy(locals.get())));
    MAVU_TRY(checked_status(PyDict_DelItem(copy.get(), names.dunder_builtins)));
    return copy;
}

// The bookkeeping of a return whose record could not be made: the frame's
// id and its entry on the call-frame stack go as they would have.
void forget_returned_frame(MavuProfiler& profiler, PyFrameObject* frame) {
    if (ThreadSlot* existing = profiler.slots.current_if_exists()) {
        SlotUse slot(*existing);
        slot->frame_ids.take(reinterpret_cast<uintptr_t>(frame), nullptr);
    }
    profiler.update_call_frames(Event::Return, frame, nullptr);
}

void append_path(Buffer& out, std::string_view rel, int line) {
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned>(line));
    (void)ec;
    size_t n = rel.size() + 1 + size_t(end - digits);
    // str header, then the path, ":" and the line, without a temporary.
    if (n < 32) {
        out.push_back(char(0xA0 | n));
    } else if (n < 256) {
        out.push_back(char(0xD9));
        msgpack::put_be(out, n, 1);
    } else if (n < 65536) {
        out.push_back(char(0xDA));
        msgpack::put_be(out, n, 2);
    } else {
        out.push_back(char(0xDB));
        msgpack::put_be(out, n, 4);
    }
    out.append(rel);
    out.push_back(':');
    out.append(digits, size_t(end - digits));
}

}  // namespace

void MavuProfiler::profile(PyFrameObject* frame, Borrowed arg, Event event) {
    Ref code = compat::frame_code(frame);
    // Rejected whatever its caller and watched by no plugin: nothing to do.
    if (skips_code(*this, code.get())) return;
    // Last of all, when no more Python code of this event runs.
    struct RedeliverInterrupt {
        ~RedeliverInterrupt() { redeliver_swallowed_interrupt(); }
    } redeliver;
    EventInfo info{frame, event, arg, std::move(code), {}, {}, {}, {}};
    info.co_filename = compat::code_filename(info.code.get());
    info.co_name = compat::code_name(info.code.get());
    auto filename = str_view(info.co_filename);
    auto name = filename.ok() ? str_view(info.co_name) : Result<std::string_view>(std::string_view());
    if (!filename.ok() || !name.ok()) {
        // A file or function name that cannot be read as UTF-8.
        log_error(filename.ok() ? std::move(name).error() : std::move(filename).error(), info);
        return;
    }
    info.filename = filename.value();
    info.name = name.value();
    try {
        handle_event(info);
    } catch (abi::__forced_unwind&) {
        throw;  // a daemon thread ending at interpreter exit
    } catch (const InternalFault& fault) {
        log_error(internal_error_instance(fault), info);
    }
}

namespace {

// Each thread reuses one batch, so an event allocates nothing for it once
// the buffers have grown. Another event of the same thread cannot start
// while one is handled; should one ever try, it gets a batch of its own.
class ThreadBatch {
public:
    ThreadBatch() {
        if (!busy_) {
            busy_ = true;
            owned_ = true;
            batch_ = &shared_;
            batch_->clear();
        } else {
            batch_ = &own_;
        }
    }
    ~ThreadBatch() {
        if (!owned_) return;
        // One huge record must not pin its memory for the thread's lifetime.
        if (shared_.bytes.capacity() > kKeepBytes) Buffer().swap(shared_.bytes);
        shared_.clear();
        busy_ = false;
    }
    Batch& operator*() { return *batch_; }

private:
    static constexpr size_t kKeepBytes = size_t(1) << 20;
    static thread_local Batch shared_;
    static thread_local bool busy_;
    Batch own_;
    Batch* batch_ = nullptr;
    bool owned_ = false;
};

thread_local Batch ThreadBatch::shared_;
thread_local bool ThreadBatch::busy_ = false;

}  // namespace

void MavuProfiler::handle_event(EventInfo& info) {
    PyFrameObject* frame = info.frame;
    Event event = info.event;
    ThreadBatch scratch;
    Batch& batch = *scratch;
    run_plugin_phase(*this, info, batch);

    if (!should_record(*this, frame, info.filename)) {
        Status s = push_frames(event, batch);
        if (!s.ok()) log_error(std::move(s).error(), info);
        return;
    }
    record_event(info, batch);
}

void MavuProfiler::record_event(EventInfo& info, Batch& batch) {
    PyFrameObject* frame = info.frame;
    auto fail = [&](PyErr err) { log_error(std::move(err), info); };
    // A failure before the stack is updated drops the record, but a
    // returning frame is gone all the same: its id and its stack entry go
    // with it, or later records would name it as their caller.
    auto abandon = [&](PyErr err) {
        if (info.event == Event::Return) forget_returned_frame(*this, frame);
        fail(std::move(err));
    };

    // 1. Thread identity, once per thread.
    auto identity = cached_thread_identity();
    if (!identity.ok()) return abandon(std::move(identity).error());

    // 2. Path, relative to the working directory of this moment.
    std::string_view path = relative_path(info.filename, current_working_dir());
    int line = compat::frame_lineno(frame);
    if (line < 0) return abandon(PyErr::format(PyExc_OverflowError, "can't convert negative int to unsigned"));

    // 3. Qualified name.
    // Reused between events: no Python code of this thread can start another
    // event while one is handled, and the text is written before it returns.
    thread_local std::string qualname_text;
    auto qualname = get_qualname(frame, qualname_text);
    if (!qualname.ok()) return abandon(std::move(qualname).error());

    // 4. Locals.
    auto locals = locals_for_record(frame);
    if (!locals.ok()) return abandon(std::move(locals).error());

    // 5. Frame id: new at a call, the call's id at the return.
    auto address = reinterpret_cast<uintptr_t>(frame);
    std::optional<Id30> id;
    // 6. Call site, from the stack before this event changes it.
    std::optional<CallSite> site;
    std::optional<PyErr> site_error;
    {
        SlotUse slot(slots.current());
        if (info.event == Event::Call) {
            id = frame_id();
            slot->frame_ids.set(address, *id);
        } else if (Id30 found_id; slot->frame_ids.take(address, &found_id)) {
            // Taken out, not just read: another frame may later live at
            // this address, and its return must not borrow this id if its
            // own call was not recorded.
            id = found_id;
        }
        auto found = user_code_call_site(slot->call_frames, id ? &*id : nullptr);
        if (found.ok()) site = found.value();
        else site_error.emplace(std::move(found).error());
    }
    if (site_error) return abandon(std::move(*site_error));

    // 7. Argument and locals, by the same serializer.
    auto arg_bytes = dump_value_in_place(info.arg, lightweight_repr);
    if (!arg_bytes.ok()) return abandon(std::move(arg_bytes).error());
    auto locals_bytes = dump_value_in_place(locals.value(), lightweight_repr);
    if (!locals_bytes.ok()) return abandon(std::move(locals_bytes).error());

    // 8. The call-frame stack.
    update_call_frames(info.event, frame, id ? &*id : nullptr);

    // 9. The record: a map of 12 entries.
    // Written straight into the batch, after the event's plugin records.
    Buffer& record = batch.bytes;
    size_t record_begin = record.size();
    record.reserve(record_begin + 192 + info.filename.size() + qualname_text.size() +
                   arg_bytes.value().bytes().size() + locals_bytes.value().bytes().size());
    msgpack::write_map_header(record, 12);
    msgpack::write_str(record, "path");
    append_path(record, path, line);
    write_str_pair(record, "co_name", info.name);
    write_str_pair(record, "qualname",
                   qualname.value() ? std::optional<std::string_view>(qualname_text) : std::nullopt);
    write_str_pair(record, "event", event_name(info.event));
    write_str_pair(record, "frame_id", id ? std::optional<std::string_view>(id->view()) : std::nullopt);
    write_raw_value_pair(record, "arg", arg_bytes.value().bytes());
    write_raw_value_pair(record, "locals", locals_bytes.value().bytes());
    write_str_pair(record, "thread", identity.value()->name);
    write_int_pair(record, "thread_native_id", identity.value()->native_id);
    write_f64_pair(record, mavu::timestamp());
    write_str_pair(record, "type", "frame");
    msgpack::write_str(record, "user_code_call_site");
    if (site) {
        msgpack::write_map_header(record, 2);
        write_str_pair(record, "call_frame_id", site->frame_id.view());
        msgpack::write_str(record, "line_number");
        msgpack::write_int(record, site->line_number);
    } else {
        msgpack::write_nil(record);
    }

    // 10. Hand the batch on.
    batch.end_record("frame", record_begin);
    Status s = push_frames(info.event, batch);
    if (!s.ok()) fail(std::move(s).error());
}

}  // namespace mavu
