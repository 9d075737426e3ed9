// mavu._serialize: the native value encoder behind mavu.serialize's
// dump_msgpack and dump_msgpack_lightweight_repr.
//
//   setup(helpers)     the Python helpers and objects (see Helpers)
//   configure(...)     a new settings snapshot, from mavu.serialize
//   dump_msgpack(value), dump_msgpack_lightweight_repr(value) -> bytes
#include "serialize/compat.h"
#include "serialize/config.h"
#include "serialize/encoder.h"
#include "serialize/types.h"

#include <new>

namespace mavu::ser {
namespace {

bool propagates(const PyErr& e) {
    return e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit) || e.matches(PyExc_MemoryError);
}

PyObject* to_bytes(const Writer& w) { return PyBytes_FromStringAndSize(w.data(), Py_ssize_t(w.size())); }

// A failure outside any one part of the value: interrupts propagate,
// anything else becomes one error marker for the whole value.
PyObject* whole_value_error(PyObject* value, PyErr err) {
    if (propagates(err)) {
        std::move(err).restore();
        return nullptr;
    }
    return PyObject_CallFunctionObjArgs(helpers->whole_value_error.get(), value, err.exception(), nullptr);
}

PyObject* dump_full(const Config& cfg, PyObject* value) {
    Writer w;
    bool retry = false;
    {
        Walker walker(cfg, Mode::optimistic, w, cfg.fast_limit() + 1);
        try {
            Status st = walker.walk(value, 0, Seg{});
            if (!st.ok()) {
                PyErr err = std::move(st).error();
                if (propagates(err)) return whole_value_error(value, std::move(err));
                retry = true;
            } else {
                retry = walker.refused();
            }
        } catch (const RetryPass&) {
            retry = true;
        }
    }
    if (!retry && int64_t(w.size()) <= cfg.fast_limit()) return to_bytes(w);
    w.truncate(0);
    Walker walker(cfg, Mode::careful, w, cfg.size_budget);
    Status st = walker.walk(value, 0, Seg{});
    if (!st.ok()) return whole_value_error(value, std::move(st).error());
    const int64_t ceiling = cfg.size_budget + 4096 + cfg.size_budget / 8;
    if (int64_t(w.size()) > ceiling) {
        PyErr_Format(PyExc_ValueError, "encoded size %zu exceeds the size budget", w.size());
        return whole_value_error(value, PyErr::fetch());
    }
    return to_bytes(w);
}

PyObject* dump_light(const Config& cfg, PyObject* value) {
    Writer w;
    Walker walker(cfg, Mode::light, w, cfg.size_budget);
    Status st = walker.walk(value, 0, Seg{});
    if (!st.ok()) return whole_value_error(value, std::move(st).error());
    return to_bytes(w);
}

PyObject* dump(PyObject* value, bool lightweight) {
    ConfigRef cfg = current_config();
    if (helpers == nullptr || !cfg) {
        PyErr_SetString(PyExc_RuntimeError, "mavu._serialize is not set up; import mavu.serialize");
        return nullptr;
    }
    TypeCache& types = type_cache();
    types.enter();
    PyObject* out = nullptr;
    try {
        out = lightweight ? dump_light(*cfg, value) : dump_full(*cfg, value);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const InternalFault& fault) {
        PyErr_SetString(PyExc_SystemError, fault.message().c_str());
    }
    types.leave();
    return out;
}

PyObject* dump_msgpack(PyObject*, PyObject* value) { return dump(value, false); }
PyObject* dump_msgpack_lightweight_repr(PyObject*, PyObject* value) { return dump(value, true); }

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
        {"text_form", &Helpers::text_form},
        {"normalize_name", &Helpers::normalize_name},
        {"error_bytes", &Helpers::error_bytes},
        {"whole_value_error", &Helpers::whole_value_error},
        {"deque", &Helpers::deque},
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
    int redact = 0;
    if (!PyArg_ParseTuple(args, "OOOOpOOOO:configure", &depth, &items, &string, &budget, &redact, &terms,
                          &light_depth, &light_items, &light_string)) {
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
        return ConfigRef(new Config(Limits{d, i, s}, Limits{ld, li, ls}, b, redact != 0, std::move(words)));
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
    return PyModule_Create(&mavu::ser::module_def);
}
