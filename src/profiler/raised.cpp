#include "profiler/raised.h"

#include "utils/interrupts.h"
#include "utils/compat.h"
#include "utils/convert.h"
#include "utils/interned.h"

#include <cstring>
#include <utility>

namespace mavu {
namespace {

// Set once the unwind and throw callbacks are registered (3.12 on).
bool g_monitoring_available = false;

// -- The value written --------------------------------------------------------

constexpr Py_ssize_t kMaxMessageChars = 500;

using namespace std::string_view_literals;
constexpr std::string_view kNil = "\xc0"sv;

void write_ext(std::string& out, uint8_t code, std::string_view payload) {
    msgpack::write_ext_header(out, payload.size(), code);
    out.append(payload);
}

// A str as UTF-8, with lone surrogates written as \udXXX text (as the
// serializer writes them).
std::string utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) return std::string(utf8, size_t(size));
    PyErr_Clear();  // lone surrogates
    Ref bytes = Ref::steal(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
    if (!bytes) {
        clear_error_keeping_interrupt();
        return "?";
    }
    return std::string(PyBytes_AS_STRING(bytes.get()), size_t(PyBytes_GET_SIZE(bytes.get())));
}

// `module.qualname` of a type, as type's own __module__ and __qualname__
// read them (no metaclass code runs), without the module for built-ins:
// the names the serializer gives types.
std::string type_name_of(PyTypeObject* type) {
    std::string module;
    std::string qualname = "?";
    if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        PyObject* q = reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname;
        if (q != nullptr && PyUnicode_CheckExact(q)) qualname = utf8_of(q);
        PyObject* m = type->tp_dict ? PyDict_GetItemWithError(type->tp_dict, names.dunder_module) : nullptr;
        if (m == nullptr && PyErr_Occurred()) clear_error_keeping_interrupt();
        if (m != nullptr && PyUnicode_CheckExact(m)) module = utf8_of(m);
    } else if (const char* dot = std::strrchr(type->tp_name, '.')) {
        module.assign(type->tp_name, dot);
        qualname = dot + 1;
    } else {
        qualname = type->tp_name;
    }
    if (module.empty() || module == "builtins") return qualname;
    return module + "." + qualname;
}

// The message of an exception as written: `message` cut at 500 characters
// as a "truncated" value, or "<unprintable>" when str() raised (null).
void write_message(std::string& out, PyObject* message) {
    if (message == nullptr) {
        msgpack::write_str(out, "<unprintable>");
        return;
    }
    Py_ssize_t length = PyUnicode_GetLength(message);
    if (length <= kMaxMessageChars) {
        msgpack::write_str(out, utf8_of(message));
        return;
    }
    Ref prefix = Ref::steal(PyUnicode_Substring(message, 0, kMaxMessageChars));
    if (!prefix) clear_error_keeping_interrupt();
    std::string truncated;
    msgpack::write_array_header(truncated, 3);
    msgpack::write_str(truncated, prefix ? utf8_of(prefix.get()) : std::string());
    msgpack::write_uint(truncated, uint64_t(length - kMaxMessageChars));
    msgpack::write_str(truncated, "length");
    write_ext(out, 1, truncated);
}

// Whether the serializer redacts values called `name`; a name it cannot
// judge counts as secret.
bool is_secret_name(PyObject* name) {
    auto judged = [&]() -> Result<bool> {
        MAVU_TRY_ASSIGN(module, import_module(names.mavu_serialize));
        MAVU_TRY_ASSIGN(judge, checked(PyObject_GetAttr(module.get(), names.is_redacted_name)));
        MAVU_TRY_ASSIGN(verdict, call1(judge, name));
        int secret = PyObject_IsTrue(verdict.get());
        if (secret < 0) return PyErr::fetch();
        return secret != 0;
    }();
    if (judged.ok()) return judged.value();
    std::move(judged).error().restore();
    clear_error_keeping_interrupt();
    return true;
}

// How a local's value reads in `message`, when it does: the texts to
// replace, longest first. Text reads as itself or quoted (its repr, as an
// assert's explanation quotes it); a number as its digits. A bare text or
// number under 4 characters would blot out ordinary words and is left
// alone; a quoted text is not. Nothing is made for a value whose text the
// message does not hold, so that most locals cost one search.
std::vector<Ref> texts_in_message(PyObject* message, PyObject* value) {
    std::vector<Ref> out;
    Ref bare;
    // Exact types only: their text is made without running user code.
    if (PyUnicode_CheckExact(value)) {
        bare = Ref::take(value);
    } else if (PyBytes_CheckExact(value)) {
        bare = Ref::steal(PyUnicode_DecodeLatin1(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value), nullptr));
    } else if (PyLong_CheckExact(value)) {
        int overflow = 0;
        long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow == 0 && number > -1000 && number < 10000) return out;  // under 4 characters
        bare = Ref::steal(PyObject_Str(value));
    } else if (PyFloat_CheckExact(value)) {
        bare = Ref::steal(PyObject_Str(value));
    } else {
        return out;
    }
    if (!bare || PyUnicode_Contains(message, bare.get()) != 1) {
        if (PyErr_Occurred()) clear_error_keeping_interrupt();
        return out;
    }
    if (!PyLong_CheckExact(value) && !PyFloat_CheckExact(value)) {
        Ref quoted = Ref::steal(PyObject_Repr(value));
        if (quoted && PyUnicode_Contains(message, quoted.get()) == 1) out.push_back(std::move(quoted));
    }
    if (PyUnicode_GetLength(bare.get()) >= 4) out.push_back(std::move(bare));
    if (PyErr_Occurred()) clear_error_keeping_interrupt();
    return out;
}

// The message with the values of the frame's secret locals left out, as
// the serializer leaves them out of the locals: a failed assertion's
// message quotes the values it compared. A local is judged only when its
// value's text is in the message.
Ref without_secrets(PyObject* message, PyObject* locals) {
    Ref out = Ref::take(message);
    if (message == nullptr || locals == nullptr || !PyDict_Check(locals)) return out;
    // Found first, judged after: judging runs Python code.
    std::vector<std::pair<Ref, std::vector<Ref>>> found;
    Py_ssize_t pos = 0;
    PyObject* name;
    PyObject* value;
    while (PyDict_Next(locals, &pos, &name, &value)) {
        std::vector<Ref> texts = texts_in_message(message, value);
        if (!texts.empty()) found.emplace_back(Ref::take(name), std::move(texts));
    }
    if (found.empty()) return out;
    Ref redacted = Ref::steal(PyUnicode_FromString("<redacted>"));
    for (auto& [local_name, texts] : found) {
        if (!redacted || !is_secret_name(local_name.get())) continue;
        for (const Ref& text : texts) {  // the quoted form first: it holds the bare one
            Ref replaced = Ref::steal(PyUnicode_Replace(out.get(), text.get(), redacted.get(), -1));
            if (replaced) out = std::move(replaced);
        }
    }
    if (PyErr_Occurred()) clear_error_keeping_interrupt();
    return out;
}

// The "raised" value; `fields` empty when the exception is not known.
std::string raised_value(std::string_view how, std::string_view fields) {
    std::string payload;
    msgpack::write_array_header(payload, 3);
    msgpack::write_str(payload, how);
    if (fields.empty()) {
        payload.append(kNil);
        payload.append(kNil);
    } else {
        payload.append(fields);
    }
    std::string out;
    write_ext(out, kRaisedCode, payload);
    return out;
}

// An exception left the frame, which one is not known (yet).
const std::string& unknown_raised_value() {
    static const std::string value = raised_value("raised", {});
    return value;
}

RaisedState& raised_state(ThreadSlot& slot) {
    if (!slot.raised) slot.raised = std::make_unique<RaisedState>();
    return *slot.raised;
}

bool is_thrown_here(const ThreadSlot& slot, PyFrameObject* frame) {
    return slot.raised && slot.raised->thrown_frame.get() == reinterpret_cast<PyObject*>(frame);
}

// The "raised" value for `exc` leaving `frame`, whose locals are `locals`:
// "thrown" (or "closed") when it is the very exception thrown into the
// frame.
std::string value_for(RaisedState& state, PyObject* frame, PyObject* locals, PyObject* exc) {
    std::string_view how = "raised";
    if (state.thrown_frame.get() == frame && state.thrown_exception.get() == exc) {
        how = PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit) ? "closed" : "thrown";
    }
    if (!state.named || compat::weak_target(state.named.get()) != exc) {
        // Python code runs here (str() of the exception): the cache is
        // filled only after it.
        std::string type_name = type_name_of(Py_TYPE(exc));
        Ref message = Ref::steal(PyObject_Str(exc));
        if (!message) clear_error_keeping_interrupt();
        // A dead exception's weak reference names None, so a new exception
        // at the same address is read afresh. Without one (an exception
        // type that takes none), the next frame reads it again.
        Ref weak = Ref::steal(PyWeakref_NewRef(exc, nullptr));
        if (!weak) clear_error_keeping_interrupt();
        state.named = std::move(weak);
        state.named_type = std::move(type_name);
        state.named_message = std::move(message);
    }
    std::string fields;
    msgpack::write_str(fields, state.named_type);
    write_message(fields, without_secrets(state.named_message.get(), locals).get());
    return raised_value(how, fields);
}

// Forgets what was noted about exceptions of `frame`.
void forget_thrown(RaisedState& state, PyObject* frame) {
    if (state.thrown_frame.get() != frame) return;
    Ref gone_frame = std::move(state.thrown_frame);
    Ref gone_exception = std::move(state.thrown_exception);
    state.thrown_lasti = -1;
}

void report_push_failure(MavuProfiler& profiler, PyFrameObject* frame, PyErr error) {
    Ref code = compat::frame_code(frame);
    EventInfo info{frame, Event::Return, Py_None, std::move(code), {}, {}, {}, {}, nullptr};
    info.co_filename = compat::code_filename(info.code.get());
    info.co_name = compat::code_name(info.code.get());
    profiler.log_error(std::move(error), info);
}

// Writes `value` as the held record's "arg" (when given) and hands the
// record on.
void settle(MavuProfiler& profiler, ThreadSlot& slot, PyObject* exc) {
    RaisedState& state = *slot.raised;
    HeldReturn held = std::move(*state.held);
    state.held.reset();
    if (exc != nullptr) {
        std::string value = value_for(state, held.frame.get(), held.locals.get(), exc);
        held.batch.bytes.replace(held.arg_begin, held.arg_size, value);
        // The frame record is the batch's last.
        held.batch.entries.back().size += value.size();
        held.batch.entries.back().size -= held.arg_size;
    }
    forget_thrown(state, held.frame.get());
    Status s = profiler.push_frames(Event::Return, held.batch, held.native_id);
    if (!s.ok()) report_push_failure(profiler, reinterpret_cast<PyFrameObject*>(held.frame.get()), std::move(s).error());
}

// The exception of a trace event that left `frame` on its way: its
// traceback, innermost entry last, begins at the frame where it arrives,
// right after the frame it left (or with that frame, when it arrives in
// C code first, as a StopIteration in a for loop does). C code that turned
// it into another exception chained it: then the chained one's traceback
// begins with `frame`.
PyObject* exception_that_left(PyObject* frame, PyObject* arg) {
    if (arg == nullptr || !PyTuple_Check(arg) || PyTuple_GET_SIZE(arg) != 3) return nullptr;
    PyObject* value = PyTuple_GET_ITEM(arg, 1);
    if (!PyExceptionInstance_Check(value)) return nullptr;
    PyObject* tb = PyTuple_GET_ITEM(arg, 2);
    if (tb != nullptr && PyTraceBack_Check(tb)) {
        auto* entry = reinterpret_cast<PyTracebackObject*>(tb);
        if (reinterpret_cast<PyObject*>(entry->tb_frame) == frame) return value;
        if (entry->tb_next != nullptr && reinterpret_cast<PyObject*>(entry->tb_next->tb_frame) == frame) return value;
    }
    PyObject* context = PyException_GetContext(value);  // new reference, kept alive by `value`
    if (context == nullptr) return nullptr;
    Py_DECREF(context);
    PyObject* context_tb = PyException_GetTraceback(context);
    if (context_tb == nullptr) return nullptr;
    Py_DECREF(context_tb);
    if (PyTraceBack_Check(context_tb) &&
        reinterpret_cast<PyObject*>(reinterpret_cast<PyTracebackObject*>(context_tb)->tb_frame) == frame) {
        return context;
    }
    return nullptr;
}

// The exception that the interpreter printed as unhandled since `held`'s
// frame was left, when it left that frame: the outermost frame of a program
// whose exception C code prints (sys.last_value is set before the hook
// runs). Its traceback begins with the last frame it went through.
PyObject* printed_since(const HeldReturn& held) {
    PyObject* value = PySys_GetObject("last_value");  // borrowed
    if (value == nullptr || value == held.last_value.get() || !PyExceptionInstance_Check(value)) return nullptr;
    PyObject* tb = PyException_GetTraceback(value);
    if (tb == nullptr) return nullptr;
    Py_DECREF(tb);  // kept alive by the exception
    if (!PyTraceBack_Check(tb)) return nullptr;
    auto* head = reinterpret_cast<PyTracebackObject*>(tb);
    return reinterpret_cast<PyObject*>(head->tb_frame) == held.frame.get() ? value : nullptr;
}

// -- The trace function of one event (3.8 to 3.11) --------------------------

struct ArmedTrace {
    bool armed = false;
    Py_tracefunc replaced = nullptr;  // the thread's own trace function, if any
};
// Touched on the exception path only.
thread_local ArmedTrace t_armed;

// Makes the thread's next trace event reach exception_trace.
bool arm_exception_trace() {
    if (t_armed.armed && compat::thread_trace_function() == exception_trace) return true;
    Py_tracefunc replaced = nullptr;
    if (!compat::install_trace_function(exception_trace, &replaced)) {
        if (PyErr_Occurred()) clear_error_keeping_interrupt();
        t_armed = ArmedTrace{};
        return false;
    }
    t_armed = ArmedTrace{true, replaced};
    return true;
}

}  // namespace

Py_tracefunc take_exception_trace() {
    ArmedTrace armed = std::exchange(t_armed, ArmedTrace{});
    compat::remove_trace_function(exception_trace, armed.replaced);
    if (PyErr_Occurred()) clear_error_keeping_interrupt();
    return armed.replaced;
}

void set_monitoring_available(bool available) { g_monitoring_available = available; }

namespace {

// The last exception named is kept while it goes on leaving frames, and let
// go at the thread's first other event; so is the state once it holds
// nothing, so that the thread's next events skip this file.
void forget_named(ThreadSlot& slot) {
    if (!slot.raised) return;
    Ref gone = std::move(slot.raised->named);
    Ref gone_message = std::move(slot.raised->named_message);
    const RaisedState& state = *slot.raised;
    if (!state.held && !state.thrown_frame) slot.raised.reset();
}

}  // namespace

ReturnExit exit_of_event_slow(ThreadSlot& slot, const EventInfo& info, Borrowed locals) {
    ReturnExit exit;
    PyFrameObject* frame = info.frame;
    auto* frame_object = reinterpret_cast<PyObject*>(frame);
    if (info.event == Event::Call) {
        forget_named(slot);
        if (compat::is_generator_code(info.code.get())) {
            slot.resumed_frame = frame;
            slot.resumed_lasti = compat::frame_lasti(frame);
            exit.watch = !compat::kHasMonitoring;
        }
        return exit;
    }
    if (slot.resumed_frame == frame) slot.resumed_frame = nullptr;
    compat::ReturnArg kind = compat::classify_return(frame, info.code.get(), info.returned);
    bool thrown_here = is_thrown_here(slot, frame);
    if (kind == compat::ReturnArg::Value || (kind == compat::ReturnArg::ValueOrException && !thrown_here)) {
        if (thrown_here) forget_thrown(*slot.raised, frame_object);
        forget_named(slot);
        return exit;
    }
    if (kind == compat::ReturnArg::ValueOrException) {
        // 3.12: a yield of None, unless the unwind event that follows names
        // the exception thrown in.
        exit.hold = g_monitoring_available;
        return exit;
    }
    RaisedState& state = raised_state(slot);
    if (!compat::kHasMonitoring && thrown_here && compat::frame_lasti(frame) == state.thrown_lasti) {
        // Left from where the exception was thrown in: nothing ran in the
        // frame that could have raised another one.
        exit.arg = value_for(state, frame_object, locals.get(), state.thrown_exception.get());
        forget_thrown(state, frame_object);
        return exit;
    }
    exit.arg = unknown_raised_value();
    exit.hold = !compat::kHasMonitoring || g_monitoring_available;
    return exit;
}

void hold_return(MavuProfiler& profiler, ThreadSlot& slot, const EventInfo& info, Borrowed locals, Batch& batch,
                 size_t record_begin, size_t arg_begin, size_t arg_size, std::optional<uint64_t> native_id) {
    batch.end_record("frame", record_begin);
    RaisedState& state = raised_state(slot);
    state.held.emplace();
    HeldReturn& held = *state.held;
    held.batch = std::move(batch);
    held.arg_begin = arg_begin;
    held.arg_size = arg_size;
    held.native_id = native_id;
    held.frame = Ref::take(reinterpret_cast<PyObject*>(info.frame));
    held.locals = Ref::take(locals);
    if (compat::kHasMonitoring) return;
    held.last_value = Ref::take(PySys_GetObject("last_value"));  // borrowed, may be null
    if (!arm_exception_trace()) settle(profiler, slot, nullptr);
}

void watch_resumption_slow() { arm_exception_trace(); }

void release_held_return_slow(MavuProfiler& profiler, ThreadSlot& slot) {
    if (slot.raised->held) settle(profiler, slot, nullptr);
}

void on_trace_event(MavuProfiler& profiler, PyFrameObject* frame, int what, PyObject* arg) {
    ThreadSlot* slot = profiler.slots.current_if_exists();
    if (slot == nullptr) return;
    PyFrameObject* resumed = std::exchange(slot->resumed_frame, nullptr);
    if (resumed == frame && what == PyTrace_EXCEPTION && arg != nullptr && PyTuple_Check(arg) &&
        PyTuple_GET_SIZE(arg) == 3 && compat::frame_lasti(frame) == slot->resumed_lasti) {
        // A resumed generator whose first event is an exception at the
        // instruction it was suspended at: the exception was thrown in.
        RaisedState& state = raised_state(*slot);
        state.thrown_frame = Ref::take(reinterpret_cast<PyObject*>(frame));
        state.thrown_exception = Ref::take(PyTuple_GET_ITEM(arg, 1));
        state.thrown_lasti = slot->resumed_lasti;
    }
    if (slot->raised && slot->raised->held) {
        const HeldReturn& held = *slot->raised->held;
        PyObject* exc = what == PyTrace_EXCEPTION ? exception_that_left(held.frame.get(), arg) : nullptr;
        if (exc == nullptr) exc = printed_since(held);
        Ref keep = Ref::take(exc);
        settle(profiler, *slot, exc);
    }
}

void on_unwind(MavuProfiler& profiler, PyObject* exception) {
    ThreadSlot* slot = profiler.slots.current_if_exists();
    if (slot == nullptr || !slot->raised || !slot->raised->held) return;
    if (reinterpret_cast<PyObject*>(PyEval_GetFrame()) != slot->raised->held->frame.get()) return;
    settle(profiler, *slot, exception);
}

void on_throw(MavuProfiler& profiler, PyObject* exception) {
    ThreadSlot* slot = profiler.slots.current_if_exists();
    if (slot == nullptr) return;
    PyFrameObject* frame = PyEval_GetFrame();
    if (frame == nullptr || frame != slot->resumed_frame) return;
    slot->resumed_frame = nullptr;
    RaisedState& state = raised_state(*slot);
    state.thrown_frame = Ref::take(reinterpret_cast<PyObject*>(frame));
    state.thrown_exception = Ref::take(exception);
    state.thrown_lasti = slot->resumed_lasti;
}

int visit_raised_state(const RaisedState& state, visitproc visit, void* arg) {
    if (state.held) {
        Py_VISIT(state.held->frame.get());
        Py_VISIT(state.held->locals.get());
        Py_VISIT(state.held->last_value.get());
    }
    Py_VISIT(state.thrown_frame.get());
    Py_VISIT(state.thrown_exception.get());
    Py_VISIT(state.named.get());
    Py_VISIT(state.named_message.get());
    return 0;
}

void take_raised_references(RaisedState& state, std::vector<Ref>& out) {
    if (state.held) {
        out.push_back(std::move(state.held->frame));
        out.push_back(std::move(state.held->locals));
        out.push_back(std::move(state.held->last_value));
    }
    state.held.reset();
    out.push_back(std::move(state.thrown_frame));
    out.push_back(std::move(state.thrown_exception));
    out.push_back(std::move(state.named));
    out.push_back(std::move(state.named_message));
}

}  // namespace mavu
