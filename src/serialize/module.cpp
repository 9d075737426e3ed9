// mavu._serialize: the native value encoder behind mavu.serialize's
// dump_msgpack and dump_msgpack_lightweight_repr.
//
//   setup(helpers)     the Python helpers and objects (see Helpers)
//   configure(...)     a new settings snapshot, from mavu.serialize
//   dump_msgpack(value), dump_msgpack_lightweight_repr(value) -> bytes
//   dump_event(arg, locals[, lightweight]) -> (bytes, bytes)
//   event_encoder      the capsule of api.h, for the native core
#include "utils/encoder_api.h"
#include "utils/compat.h"
#include "serialize/config.h"
#include "serialize/encoder.h"
#include "serialize/types.h"

#include <algorithm>
#include <new>

namespace mavu::ser {
namespace {

bool propagates(const PyErr& e) {
    return e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit) || e.matches(PyExc_MemoryError);
}

PyObject* to_bytes(const Writer& w) { return PyBytes_FromStringAndSize(w.data(), Py_ssize_t(w.size())); }

// A failure outside any one part of the value: interrupts propagate,
// anything else becomes one error marker for the whole value, in place of
// what `w` holds.
bool whole_value_error(PyObject* value, PyErr err, Writer& w) {
    if (propagates(err)) {
        std::move(err).restore();
        return false;
    }
    Ref marker = Ref::steal(
        PyObject_CallFunctionObjArgs(helpers->whole_value_error.get(), value, err.exception(), nullptr));
    if (!marker) return false;
    if (!PyBytes_Check(marker.get())) {
        PyErr_SetString(PyExc_SystemError, "an error marker is not bytes");
        return false;
    }
    w.truncate(0);
    w.bytes(PyBytes_AS_STRING(marker.get()), size_t(PyBytes_GET_SIZE(marker.get())));
    return true;
}

// _dump_full: `value` in the full form within `budget` bytes, into `w`.
// False, with the Python exception set, when an interrupt propagates.
bool dump_full(const Config& cfg, PyObject* value, int64_t budget, const encoder_api::LibraryFilter* filter,
               Writer& w, bool namespace_ = false) {
    // The optimistic walk charges lower bounds of the output size, and
    // output above the budget goes to the careful pass anyway: it stops
    // once the charges pass the budget.
    bool retry = false;
    {
        Walker walker(cfg, Mode::optimistic, w, budget + 1, filter);
        if (namespace_) walker.set_namespace();
        Status st = walker.walk(value, 0, Seg{});
        if (!st.ok()) {
            PyErr err = std::move(st).error();
            if (propagates(err)) return whole_value_error(value, std::move(err), w);
            retry = true;
        } else {
            retry = walker.refused() || walker.stopped();
        }
    }
    if (!retry && int64_t(w.size()) <= budget) return true;
    w.truncate(0);
    Walker walker(cfg, Mode::careful, w, budget, filter);
    if (namespace_) walker.set_namespace();
    Status st = walker.walk(value, 0, Seg{});
    if (!st.ok()) return whole_value_error(value, std::move(st).error(), w);
    const int64_t ceiling = budget + 4096 + budget / 8;
    if (int64_t(w.size()) > ceiling) {
        PyErr_Format(PyExc_ValueError, "encoded size %zu exceeds the size budget", w.size());
        return whole_value_error(value, PyErr::fetch(), w);
    }
    return true;
}

bool dump_light(const Config& cfg, PyObject* value, int64_t budget, Writer& w) {
    Walker walker(cfg, Mode::light, w, budget);
    Status st = walker.walk(value, 0, Seg{});
    if (!st.ok()) return whole_value_error(value, std::move(st).error(), w);
    return true;
}

// Runs `body` (Config -> bool) with the settings in force, the type cache
// entered, and C++ exceptions turned into Python ones.
template <class Body>
bool encoding(Body&& body) {
    ConfigRef cfg = current_config();
    if (helpers == nullptr || !cfg) {
        PyErr_SetString(PyExc_RuntimeError, "mavu._serialize is not set up; import mavu.serialize");
        return false;
    }
    TypeCache& types = type_cache();
    types.enter();
    bool ok = false;
    try {
        ok = body(*cfg);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const InternalFault& fault) {
        PyErr_SetString(PyExc_SystemError, fault.message().c_str());
    }
    types.leave();
    return ok;
}

PyObject* dump(PyObject* value, bool lightweight) {
    Writer w;
    bool ok = encoding([&](const Config& cfg) {
        return lightweight ? dump_light(cfg, value, cfg.size_budget, w)
                           : dump_full(cfg, value, cfg.size_budget, nullptr, w);
    });
    return ok ? to_bytes(w) : nullptr;
}

PyObject* dump_msgpack(PyObject*, PyObject* value) { return dump(value, false); }
PyObject* dump_msgpack_lightweight_repr(PyObject*, PyObject* value) { return dump(value, true); }

// _py_dump_event: the argument within half of the budget, the locals
// within the rest, which is at least the other half; in the full form
// every local is written, within that budget.
// _hides_value_of: the value handed back by a function whose name is on the
// deny list is redacted, unless it is None or a bool.
Result<bool> hides_value_of(const Config& cfg, PyObject* value, PyObject* name) {
    if (name == nullptr || !cfg.redact || value == Py_None || PyBool_Check(value) || !PyUnicode_CheckExact(name)) {
        return false;
    }
    return cfg.verdict(name);
}

bool dump_event(PyObject* arg, PyObject* locals, bool lightweight, const encoder_api::LibraryFilter* filter,
                PyObject* name, Writer& arg_out, Writer& locals_out) {
    return encoding([&](const Config& cfg) {
        const int64_t half = cfg.size_budget / 2;
        auto hidden = hides_value_of(cfg, arg, name);
        if (!hidden.ok()) return whole_value_error(arg, std::move(hidden).error(), arg_out);
        if (hidden.value()) {
            static const char marker[] = {char(0xD4), char(2), char(0xC0)};
            arg_out.bytes(marker, sizeof marker);
            const int64_t rest = cfg.size_budget - int64_t(sizeof marker);
            if (lightweight) return dump_light(cfg, locals, rest, locals_out);
            return dump_full(cfg, locals, rest, filter, locals_out, true);
        }
        if (lightweight) {
            if (!dump_light(cfg, arg, half, arg_out)) return false;
            return dump_light(cfg, locals, cfg.size_budget - std::min(int64_t(arg_out.size()), half), locals_out);
        }
        if (!dump_full(cfg, arg, half, filter, arg_out)) return false;
        return dump_full(cfg, locals, cfg.size_budget - std::min(int64_t(arg_out.size()), half), filter,
                         locals_out, true);
    });
}

// The writers of the event entry point, one pair per thread, kept between
// events so that an event allocates nothing once they have grown.
struct EventWriters {
    Writer arg;
    Writer locals;
    bool busy = false;
};
thread_local EventWriters t_event_writers;

// One huge value must not pin its memory for the thread's lifetime.
constexpr size_t kKeepBytes = size_t(1) << 20;

int encode_event(PyObject* arg, PyObject* locals, int lightweight, const encoder_api::LibraryFilter* filter,
                 PyObject* name, encoder_api::Encoded* arg_out, encoder_api::Encoded* locals_out) {
    EventWriters& writers = t_event_writers;
    if (writers.busy) {
        PyErr_SetString(PyExc_RuntimeError, "an event's values are encoded while the last event's still are");
        return -1;
    }
    writers.busy = true;
    writers.arg.shrink(kKeepBytes);
    writers.locals.shrink(kKeepBytes);
    writers.arg.truncate(0);
    writers.locals.truncate(0);
    const bool ok = dump_event(arg, locals, lightweight != 0, filter, name, writers.arg, writers.locals);
    writers.busy = false;
    if (!ok) return -1;
    *arg_out = {writers.arg.data(), writers.arg.size()};
    *locals_out = {writers.locals.data(), writers.locals.size()};
    return 0;
}

const encoder_api::EventEncoder event_encoder = {encoder_api::kVersion, encode_event};

// dump_event(arg, locals, lightweight=False, name=None) -> (bytes, bytes):
// the entry point of the native core, for tests and benchmarks.
PyObject* py_dump_event(PyObject*, PyObject* args) {
    PyObject *arg, *locals;
    PyObject* name = Py_None;
    int lightweight = 0;
    if (!PyArg_ParseTuple(args, "OO|pO:dump_event", &arg, &locals, &lightweight, &name)) return nullptr;
    encoder_api::Encoded a{}, l{};
    if (event_encoder.encode_event(arg, locals, lightweight, nullptr, name == Py_None ? nullptr : name, &a, &l) != 0) {
        return nullptr;
    }
    return Py_BuildValue("(y#y#)", a.data, Py_ssize_t(a.size), l.data, Py_ssize_t(l.size));
}

Result<Ref> item(PyObject* dict, const char* key) {
    PyObject* v = PyDict_GetItemString(dict, key);
    if (v == nullptr) {
        PyErr_Format(PyExc_KeyError, "setup() needs the helper %s", key);
        return PyErr::fetch();
    }
    return Ref::take(v);
}

Result<Helpers*> read_helpers(PyObject* dict) {
    if (!PyDict_Check(dict)) return PyErr::format(PyExc_TypeError, "setup() takes a dict");
    auto h = std::make_unique<Helpers>();
    struct Field {
        const char* key;
        Ref Helpers::*member;
    };
    static const Field fields[] = {
        {"type_name", &Helpers::type_name},
        {"full_kind", &Helpers::full_kind},
        {"object_layout", &Helpers::object_layout},
        {"type_origin", &Helpers::type_origin},
        {"text_form", &Helpers::text_form},
        {"normalize_name", &Helpers::normalize_name},
        {"error_bytes", &Helpers::error_bytes},
        {"whole_value_error", &Helpers::whole_value_error},
        {"deque", &Helpers::deque},
        {"future_snapshot", &Helpers::future_snapshot},
        {"items_of_values", &Helpers::items_of_values},
        {"hidden", &Helpers::hidden},
    };
    for (const Field& f : fields) {
        MAVU_TRY_ASSIGN(v, item(dict, f.key));
        (*h).*(f.member) = std::move(v);
    }
    if (!PyType_Check(h->deque.get())) return PyErr::format(PyExc_TypeError, "setup(): deque must be a type");
    MAVU_TRY_ASSIGN(str_str, checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyUnicode_Type), "__str__")));
    h->str_str = std::move(str_str);
    return h.release();
}

PyObject* setup(PyObject*, PyObject* dict) {
    auto h = read_helpers(dict);
    if (!h.ok()) {
        std::move(h).error().restore();
        return nullptr;
    }
    // Kinds and layouts came from the previous helpers. Those stay alive: a
    // reload of mavu.serialize may happen while an encoding is using them.
    type_cache().clear_when_idle();
    helpers = h.value();
    Py_RETURN_NONE;
}

// Settings arrive validated by mavu.serialize; values past 2**62 act as
// unbounded (no value comes near them).
Result<int64_t> limit(PyObject* o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) return PyErr::fetch();
    if (overflow > 0 || v > kUnbounded) return kUnbounded;
    if (overflow < 0 || v < 0) return PyErr::format(PyExc_ValueError, "configure(): a negative limit");
    return int64_t(v);
}

PyObject* configure(PyObject*, PyObject* args) {
    PyObject *depth, *items, *string, *budget, *terms, *light_depth, *light_items, *light_string;
    PyObject *object_depth, *compact_attributes, *compact_string, *object_items;
    int redact = 0;
    int open_library = 0;
    if (!PyArg_ParseTuple(args, "OOOOpOOOOOpOOO:configure", &depth, &items, &string, &budget, &redact, &terms,
                          &light_depth, &light_items, &light_string, &object_depth, &open_library,
                          &compact_attributes, &compact_string, &object_items)) {
        return nullptr;
    }
    auto build = [&]() -> Result<ConfigRef> {
        MAVU_TRY_ASSIGN(d, limit(depth));
        MAVU_TRY_ASSIGN(i, limit(items));
        MAVU_TRY_ASSIGN(s, limit(string));
        MAVU_TRY_ASSIGN(b, limit(budget));
        MAVU_TRY_ASSIGN(ld, limit(light_depth));
        MAVU_TRY_ASSIGN(li, limit(light_items));
        MAVU_TRY_ASSIGN(ls, limit(light_string));
        MAVU_TRY_ASSIGN(od, limit(object_depth));
        MAVU_TRY_ASSIGN(ca, limit(compact_attributes));
        MAVU_TRY_ASSIGN(cs, limit(compact_string));
        MAVU_TRY_ASSIGN(oi, limit(object_items));
        MAVU_TRY_ASSIGN(seq, checked(PySequence_Tuple(terms)));
        std::vector<std::string> words;
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(seq.get()); ++k) {
            PyObject* t = PyTuple_GET_ITEM(seq.get(), k);
            Py_ssize_t n = 0;
            const char* text = PyUnicode_Check(t) ? PyUnicode_AsUTF8AndSize(t, &n) : nullptr;
            if (text == nullptr) {
                if (PyErr_Occurred()) return PyErr::fetch();
                return PyErr::format(PyExc_TypeError, "configure(): terms must be str");
            }
            words.emplace_back(text, size_t(n));
        }
        return ConfigRef(new Config(Limits{d, i, s}, Limits{ld, li, ls}, ObjectRules{od, open_library != 0, ca, cs, oi},
                                    b, redact != 0, std::move(words)));
    };
    try {
        auto config = build();
        if (!config.ok()) {
            std::move(config).error().restore();
            return nullptr;
        }
        set_config(std::move(config).value());
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"dump_msgpack", dump_msgpack, METH_O, "value as one MessagePack value, in the full form."},
    {"dump_msgpack_lightweight_repr", dump_msgpack_lightweight_repr, METH_O,
     "value as one MessagePack value, in the short form."},
    {"setup", setup, METH_O, "Hand over the Python helpers (a dict)."},
    {"configure", configure, METH_VARARGS, "Replace the settings."},
    {"dump_event", py_dump_event, METH_VARARGS,
     "(arg, locals[, lightweight[, name]]) -> (bytes, bytes): one event's values, as the native core has them "
     "encoded."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "mavu._serialize", "Native value encoder of mavu.serialize.", -1, methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace mavu::ser

// Exported by hand: before 3.9, PyMODINIT_FUNC does not override the hidden
// default visibility of this build.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__serialize() {
    using namespace mavu;
    Ref module = Ref::steal(PyModule_Create(&ser::module_def));
    if (!module) return nullptr;
    PyObject* capsule = PyCapsule_New(const_cast<encoder_api::EventEncoder*>(&ser::event_encoder),
                                      encoder_api::kCapsuleName, nullptr);
    if (capsule == nullptr || PyModule_AddObject(module.get(), "event_encoder", capsule) != 0) {
        Py_XDECREF(capsule);
        return nullptr;
    }
    return module.release();
}
