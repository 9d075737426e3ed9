#include "utils/serializer_bridge.h"

#include "utils/interrupts.h"
#include "utils/convert.h"
#include "utils/interned.h"

#include <cstring>

namespace mavu {

Result<Record> sequence_to_bytes(Borrowed result) {
    PyObject* r = result.get();
    // bytes and bytearray: the element-by-element walk would give the same
    // bytes, so they are copied whole.
    if (PyBytes_Check(r)) return Record(PyBytes_AS_STRING(r), size_t(PyBytes_GET_SIZE(r)));
    if (PyByteArray_Check(r)) return Record(PyByteArray_AS_STRING(r), size_t(PyByteArray_GET_SIZE(r)));
    if (PyUnicode_Check(r)) {
        return PyErr::format(PyExc_TypeError, "a 'str' cannot be extracted as a sequence of bytes");
    }
    if (!PySequence_Check(r)) return conversion_error(result, "Sequence");
    Record out;
    Py_ssize_t hint = PySequence_Size(r);
    if (hint < 0) {
        clear_error_keeping_interrupt();
        hint = 0;
    }
    // Only a hint: a __len__ may claim far more than the iteration gives,
    // and reserving that much would fail before a single byte is read.
    constexpr Py_ssize_t kMaxReserve = Py_ssize_t(1) << 16;
    out.reserve(size_t(hint < kMaxReserve ? hint : kMaxReserve));
    MAVU_TRY_ASSIGN(it, checked(PyObject_GetIter(r)));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref item = Ref::steal(raw);
        long v;
        if (PyLong_Check(item.get())) {
            v = PyLong_AsLong(item.get());
        } else {
            MAVU_TRY_ASSIGN(index, checked(PyNumber_Index(item.get())));
            v = PyLong_AsLong(index.get());
        }
        if (v == -1 && PyErr_Occurred()) return PyErr::fetch();
        if (v < 0 || v > 255) {
            return PyErr::format(PyExc_OverflowError, "out of range integral type conversion attempted");
        }
        out.push_back(char(uint8_t(v)));
    }
    if (PyErr_Occurred()) return PyErr::fetch();
    return out;
}

namespace {

// The serializer is looked up at every event, so that a replaced function
// is used from the next event on. Usually sys.modules and the module's own
// dictionary answer. Everything else takes the full import and attribute
// lookup: no module yet, a blocked one (None), a module object of another
// type, and a function missing from the dictionary, which is what a module
// that another thread is still importing looks like (the import waits for
// it), or one that provides the name through a module __getattr__.
Result<Ref> find_serializer(PyObject* name) {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    if (PyDict_CheckExact(modules)) {
        PyObject* module = PyDict_GetItemWithError(modules, names.mavu_serialize);  // borrowed
        if (module == nullptr && PyErr_Occurred()) return PyErr::fetch();
        if (module != nullptr && PyModule_CheckExact(module)) {
            PyObject* fn = PyDict_GetItemWithError(PyModule_GetDict(module), name);  // borrowed
            // Owned from here on: the call may replace the module's function.
            if (fn != nullptr) return Ref::take(Borrowed(fn));
            if (PyErr_Occurred()) return PyErr::fetch();
        }
    }
    // The full import, not a look-up in sys.modules: only the import waits
    // for a module that another thread is still importing (before 3.9 a
    // look-up does not).
    MAVU_TRY_ASSIGN(module, checked(PyImport_Import(names.mavu_serialize)));
    return getattr(module, name);
}

// The native encoder module, found once and kept alive, and its C entry
// point (null if it has none of this version).
PyObject* g_encoder_module = nullptr;
const encoder_api::EventEncoder* g_event_encoder = nullptr;

void remember_encoder_module(PyObject* module) {
    Py_INCREF(module);
    g_encoder_module = module;
    Ref capsule = Ref::steal(PyObject_GetAttrString(module, "event_encoder"));
    void* api = capsule ? PyCapsule_GetPointer(capsule.get(), encoder_api::kCapsuleName) : nullptr;
    if (api == nullptr) {
        PyErr_Clear();
        return;
    }
    auto* encoder = static_cast<const encoder_api::EventEncoder*>(api);
    if (encoder->version == encoder_api::kVersion) g_event_encoder = encoder;
}

// Whether `fn` is one of the package's own native encoders, whose answer
// for None is the nil byte. A user's serializer may answer differently and
// is always called. `lightweight` tells which of the two it is.
bool is_package_encoder(PyObject* fn, bool* lightweight = nullptr) {
    if (!PyCFunction_Check(fn)) return false;
    PyObject* self = PyCFunction_GET_SELF(fn);
    if (self == nullptr || !PyModule_Check(self)) return false;
    const char* fn_name = reinterpret_cast<PyCFunctionObject*>(fn)->m_ml->ml_name;
    const bool light = std::strcmp(fn_name, "dump_msgpack_lightweight_repr") == 0;
    if (!light && std::strcmp(fn_name, "dump_msgpack") != 0) return false;
    if (lightweight != nullptr) *lightweight = light;
    // The module found once is remembered so that later checks compare a
    // pointer.
    if (self == g_encoder_module) return true;
    if (g_encoder_module != nullptr) return false;
    PyObject* module_name = PyModule_GetNameObject(self);
    if (module_name == nullptr) {
        PyErr_Clear();
        return false;
    }
    Ref owned_name = Ref::steal(module_name);
    int same = PyUnicode_CompareWithASCIIString(module_name, "mavu._serialize");
    if (same != 0) return false;
    remember_encoder_module(self);
    return true;
}

}  // namespace

Result<Ref> serializer_function(bool lightweight) {
    return find_serializer(lightweight ? names.dump_msgpack_lightweight_repr : names.dump_msgpack);
}

Result<Encoded> dump_value_with(Borrowed fn, Borrowed value) {
    Encoded out;
    if (value.get() == Py_None && is_package_encoder(fn.get())) {
        out.owned.assign(1, char(0xC0));
        return out;
    }
    MAVU_TRY_ASSIGN(result, call1(fn, value));
    if (PyBytes_Check(result.get())) {
        out.source = std::move(result);
        return out;
    }
    MAVU_TRY_ASSIGN(converted, sequence_to_bytes(result));
    out.owned = std::move(converted);
    return out;
}

Result<EventValues> dump_event_values(Borrowed fn, Borrowed arg, Borrowed locals,
                                      const encoder_api::LibraryFilter& filter, Borrowed code_name) {
    bool lightweight = false;
    if (is_package_encoder(fn.get(), &lightweight) && g_event_encoder != nullptr) {
        encoder_api::Encoded a{}, l{};
        if (g_event_encoder->encode_event(arg.get(), locals.get(), lightweight ? 1 : 0, &filter, code_name.get(), &a,
                                          &l) != 0) {
            return PyErr::fetch();
        }
        EventValues out;
        out.arg.encoder_storage = std::string_view(a.data, a.size);
        out.arg.in_encoder_storage = true;
        out.locals.encoder_storage = std::string_view(l.data, l.size);
        out.locals.in_encoder_storage = true;
        return out;
    }
    MAVU_TRY_ASSIGN(arg_bytes, dump_value_with(fn, arg));
    MAVU_TRY_ASSIGN(locals_bytes, dump_value_with(fn, locals));
    return EventValues{std::move(arg_bytes), std::move(locals_bytes)};
}

Result<Encoded> dump_value_in_place(Borrowed value, bool lightweight) {
    MAVU_TRY_ASSIGN(fn, serializer_function(lightweight));
    return dump_value_with(fn, value);
}

}  // namespace mavu
