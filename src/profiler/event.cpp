// The per-event handler: one call or return of Python code becomes plugin
// records and, when the frame is the user's, one frame record.
#include "profiler/profiler.h"

#include "filters/frame_filter.h"
#include "profiler/plugin_records.h"
#include "utils/interrupts.h"
#include "profiler/internal_error.h"
#include "profiler/raised.h"
#include "utils/convert.h"
#include "utils/ids.h"
#include "utils/interned.h"
#include "profiler/qualname.h"
#include "utils/serializer_bridge.h"
#include "profiler/thread_info.h"
#include "utils/working_dir.h"

#include <charconv>
#include <cstring>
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
        if (compat::is_frame_locals_proxy(locals.get())) {
            // The proxy's items() walks the frame's variables once; a merge
            // would look every name up again among the frame's variables.
            MAVU_TRY_ASSIGN(items, checked(PyMapping_Items(locals.get())));
            Py_ssize_t n = PyList_GET_SIZE(items.get());
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* pair = PyList_GET_ITEM(items.get(), i);  // a (name, value) tuple
                MAVU_TRY(checked_status(
                    PyDict_SetItem(snapshot.get(), PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1))));
            }
        } else {
            MAVU_TRY(checked_status(PyDict_Merge(snapshot.get(), locals.get(), 1)));
        }
        // Asked first: a failed deletion would make a KeyError on every
        // event of a function.
        int has = PyDict_Contains(snapshot.get(), names.dunder_builtins);
        if (has < 0) return PyErr::fetch();
        if (has) MAVU_TRY(checked_status(PyDict_DelItem(snapshot.get(), names.dunder_builtins)));
        return snapshot;
    }
    int has = PyDict_Contains(locals.get(), names.dunder_builtins);
    if (has < 0) return PyErr::fetch();
    if (!has) return locals;
    MAVU_TRY_ASSIGN(copy, checked(PyDict_Copy(locals.get())));
    MAVU_TRY(checked_status(PyDict_DelItem(copy.get(), names.dunder_builtins)));
    return copy;
}

// Names this profiler's frame filter to the value encoder, which keeps a
// verdict per class until another filter comes: the profiler's address and
// its construction time, which no later profiler at that address repeats.
uint64_t library_filter_key(const MavuProfiler& profiler) {
    uint64_t time_bits;
    static_assert(sizeof time_bits == sizeof profiler.timestamp);
    std::memcpy(&time_bits, &profiler.timestamp, sizeof time_bits);
    return uint64_t(reinterpret_cast<uintptr_t>(&profiler)) * 0x9E3779B97F4A7C15ull ^ time_bits;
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

// The variable parts of a frame record.
struct FrameRecord {
    std::string_view path;  // relative path, without the line
    int line;
    std::string_view co_name;
    const std::string* qualname;  // none when the name cannot be told
    Event event;
    const Id30* frame_id;   // none for a return whose call was not recorded
    std::string_view arg;     // encoded value
    std::string_view locals;  // encoded value
    std::string_view thread;
    std::optional<uint64_t> thread_native_id;
    double timestamp;
    const CallSite* call_site;
};

// Keys with their str headers, and the constant entries, as written.
using namespace std::string_view_literals;
constexpr std::string_view kMapAndPathKey = "\x8c\xa4" "path"sv;  // a map of 12 entries
constexpr std::string_view kCoNameKey = "\xa7" "co_name"sv;
constexpr std::string_view kQualnameKey = "\xa8" "qualname"sv;
constexpr std::string_view kEventCall = "\xa5" "event" "\xa4" "call"sv;
constexpr std::string_view kEventReturn = "\xa5" "event" "\xa6" "return"sv;
constexpr std::string_view kFrameIdKey = "\xa8" "frame_id"sv;
constexpr std::string_view kArgKey = "\xa3" "arg"sv;
constexpr std::string_view kLocalsKey = "\xa6" "locals"sv;
constexpr std::string_view kThreadKey = "\xa6" "thread"sv;
constexpr std::string_view kNativeIdKey = "\xb0" "thread_native_id"sv;
constexpr std::string_view kTimestampKey = "\xa9" "timestamp"sv;
constexpr std::string_view kTypeAndSiteKey = "\xa4" "type" "\xa5" "frame" "\xb3" "user_code_call_site"sv;
constexpr std::string_view kSiteAndFrameIdKey = "\x82\xad" "call_frame_id"sv;  // a map of 2 entries
constexpr std::string_view kLineNumberKey = "\xab" "line_number"sv;

// A str, or nil for none.
size_t size_str_or_nil(const std::string_view* s) { return s ? msgpack::size_str(*s) : 1; }

char* put_str_or_nil(char* p, const std::string_view* s) { return s ? msgpack::put_str(p, *s) : msgpack::put_nil(p); }

// Appends the record in one piece: its exact size first, then every part
// copied into place. Returns where its "arg" value begins in `out`.
size_t write_frame_record(Buffer& out, const FrameRecord& r) {
    using namespace msgpack;
    char digits[16];
    auto [digits_end, ec] = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned>(r.line));
    (void)ec;
    std::string_view line_text(digits, size_t(digits_end - digits));
    size_t path_size = r.path.size() + 1 + line_text.size();
    std::string_view qualname_text = r.qualname ? std::string_view(*r.qualname) : std::string_view();
    std::string_view frame_id_text = r.frame_id ? r.frame_id->view() : std::string_view();
    const std::string_view* qualname = r.qualname ? &qualname_text : nullptr;
    const std::string_view* frame_id = r.frame_id ? &frame_id_text : nullptr;
    std::string_view event = r.event == Event::Call ? kEventCall : kEventReturn;

    size_t size = kMapAndPathKey.size() + size_str_header(path_size) + path_size +
                  kCoNameKey.size() + size_str(r.co_name) +
                  kQualnameKey.size() + size_str_or_nil(qualname) +
                  event.size() +
                  kFrameIdKey.size() + size_str_or_nil(frame_id) +
                  kArgKey.size() + r.arg.size() +
                  kLocalsKey.size() + r.locals.size() +
                  kThreadKey.size() + size_str(r.thread) +
                  kNativeIdKey.size() + (r.thread_native_id ? size_uint(*r.thread_native_id) : 1) +
                  kTimestampKey.size() + 9 +
                  kTypeAndSiteKey.size();
    if (r.call_site) {
        size += kSiteAndFrameIdKey.size() + size_str(r.call_site->frame_id.view()) + kLineNumberKey.size() +
                size_int(r.call_site->line_number);
    } else {
        size += 1;
    }

    size_t begin = out.size();
    out.resize(begin + size);
    char* p = out.data() + begin;
    p = put_raw(p, kMapAndPathKey);
    p = put_str_header(p, path_size);
    p = put_raw(p, r.path);
    *p++ = ':';
    p = put_raw(p, line_text);
    p = put_str(put_raw(p, kCoNameKey), r.co_name);
    p = put_str_or_nil(put_raw(p, kQualnameKey), qualname);
    p = put_raw(p, event);
    p = put_str_or_nil(put_raw(p, kFrameIdKey), frame_id);
    p = put_raw(p, kArgKey);
    size_t arg_begin = size_t(p - out.data());
    p = put_raw(p, r.arg);
    p = put_raw(put_raw(p, kLocalsKey), r.locals);
    p = put_str(put_raw(p, kThreadKey), r.thread);
    p = put_raw(p, kNativeIdKey);
    p = r.thread_native_id ? put_uint(p, *r.thread_native_id) : put_nil(p);
    p = put_f64(put_raw(p, kTimestampKey), r.timestamp);
    p = put_raw(p, kTypeAndSiteKey);
    if (r.call_site) {
        p = put_str(put_raw(p, kSiteAndFrameIdKey), r.call_site->frame_id.view());
        p = put_int(put_raw(p, kLineNumberKey), r.call_site->line_number);
    } else {
        p = put_nil(p);
    }
    if (p != out.data() + out.size()) throw InternalFault("frame record size miscounted");
    return arg_begin;
}

}  // namespace

void MavuProfiler::profile(PyFrameObject* frame, PyObject* arg, Event event) {
    Ref code = compat::frame_code(frame);
    // Rejected whatever its caller and watched by no plugin: nothing to do.
    if (skips_code(filter_settings(), code.get())) return;
    // A trace past its cap records nothing more; one trace per test still
    // needs the test markers, which begin the next trace.
    if (capped.load(std::memory_order_relaxed) && !one_trace_per_test) return;
    // Last of all, when no more Python code of this event runs.
    struct RedeliverInterrupt {
        ~RedeliverInterrupt() { redeliver_swallowed_interrupt(); }
    } redeliver;
    EventInfo info{frame, event, arg != nullptr ? arg : Py_None, std::move(code), {}, {}, {}, {}, arg};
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
        drop_records_of_parent();
        handle_event(info);
        after_event(info);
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
struct ThreadBatchState {
    Batch shared;
    bool busy = false;
};
thread_local ThreadBatchState t_batch_state;

class ThreadBatch {
public:
    // The thread-local state is found once: each access to it from a shared
    // library is a call.
    ThreadBatch() : state_(&t_batch_state) {
        if (!state_->busy) {
            state_->busy = true;
            batch_ = &state_->shared;
            batch_->clear();
        } else {
            state_ = nullptr;
            batch_ = &own_;
        }
    }
    ~ThreadBatch() {
        if (state_ == nullptr) return;
        // One huge record must not pin its memory for the thread's lifetime.
        if (state_->shared.bytes.capacity() > kKeepBytes) Buffer().swap(state_->shared.bytes);
        state_->shared.clear();
        state_->busy = false;
    }
    Batch& operator*() { return *batch_; }

private:
    static constexpr size_t kKeepBytes = size_t(1) << 20;
    ThreadBatchState* state_;
    Batch own_;
    Batch* batch_ = nullptr;
};

}  // namespace

void MavuProfiler::handle_event(EventInfo& info) {
    PyFrameObject* frame = info.frame;
    Event event = info.event;
    ThreadBatch scratch;
    Batch& batch = *scratch;
    run_plugin_phase(*this, info, batch);
    // A return held back for its exception goes first.
    if (!batch.empty()) {
        if (ThreadSlot* slot = slots.current_if_exists()) release_held_return(*this, *slot);
    }

    if (capped.load(std::memory_order_relaxed)) {
        // Past the cap the frame's record is not made; its bookkeeping ends
        // as it would have.
        if (event == Event::Return) forget_returned_frame(*this, frame);
        Status s = push_frames(event, batch);
        if (!s.ok()) log_error(std::move(s).error(), info);
        return;
    }
    if (!should_record(filter_settings(), frame, info.filename)) {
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

    // The thread's slot, once per event. It lives as long as the thread, so
    // Python code run by the steps below cannot take it away.
    if (info.event == Event::Call) watch_greenlet_switches();
    ThreadSlot& thread_slot = slots.current();
    release_held_return(*this, thread_slot);

    // 1. Thread identity, once per thread.
    auto identity = thread_identity(thread_slot);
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
        SlotUse slot(thread_slot);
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
    // The function is looked up once for both: one that is replaced while
    // it encodes is used from the next event on. The package's encoder
    // writes objects of library classes compactly: classes defined in
    // files that this recording's filter leaves out.
    auto serializer = serializer_function(lightweight_repr);
    if (!serializer.ok()) return abandon(std::move(serializer).error());
    const encoder_api::LibraryFilter library{
        library_filter_key(*this), this, [](const void* context, const char* file, size_t size) {
            std::string_view name(file, size);
            return verdict_of(static_cast<const MavuProfiler*>(context)->filter_settings(), name, fixed_rules_reject(name)) ==
                   Verdict::Rejected;
        }};
    auto values = dump_event_values(serializer.value(), info.arg, locals.value(), library, info.co_name);
    if (!values.ok()) return abandon(std::move(values).error());
    const Encoded& arg_bytes = values.value().arg;
    const Encoded& locals_bytes = values.value().locals;

    // 8. The call-frame stack.
    update_call_frames(info.event, frame, id ? &*id : nullptr, &thread_slot);

    // 9. The record, after the event's plugin records. A frame left by an
    // exception gets the "raised" value as its "arg".
    ReturnExit exit = exit_of_event(thread_slot, info, locals.value());
    std::string_view arg_text = exit.arg ? std::string_view(*exit.arg) : arg_bytes.bytes();
    const ThreadIdentity& thread = *identity.value();
    FrameRecord r{path,
                  line,
                  info.name,
                  qualname.value() ? &qualname_text : nullptr,
                  info.event,
                  id ? &*id : nullptr,
                  arg_text,
                  locals_bytes.bytes(),
                  thread.name,
                  thread.native_id,
                  mavu::timestamp(),
                  site ? &*site : nullptr};
    size_t record_begin = batch.bytes.size();
    size_t arg_begin = write_frame_record(batch.bytes, r);

    // 10. Hand the records on, or keep them until the exception is named.
    // Without plugin records the frame record goes straight to the buffer.
    if (info.event == Event::Call || !id) ++counts.calls;
    if (exit.hold) {
        hold_return(*this, thread_slot, info, locals.value(), batch, record_begin, arg_begin, arg_text.size(),
                    thread.native_id);
        return;
    }
    if (batch.empty()) {
        std::string_view record = std::string_view(batch.bytes).substr(record_begin);
        if (admit(record.size())) push_frame_data(thread.native_id, record);
        else store_capped_marker(thread.native_id);
    } else {
        batch.end_record("frame", record_begin);
        Status s = push_frames(info.event, batch, thread.native_id);
        if (!s.ok()) fail(std::move(s).error());
    }
    watch_resumption(exit);
}

}  // namespace mavu
