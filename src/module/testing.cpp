// mavu._mavu_testing: internals of the native core, reachable from tests.
// Not part of the public interface.
#include "utils/finder.h"
#include "utils/chacha.h"
#include "utils/convert.h"
#include "utils/ids.h"
#include "utils/interned.h"
#include "utils/msgpack_writer.h"
#include "utils/serializer_bridge.h"
#include "utils/working_dir.h"
#include "module/profiler_type.h"

#include <atomic>
#include <cstring>
#include <dlfcn.h>

namespace mavu {
namespace {

// The length is passed explicitly, so zero bytes inside the encoded data survive.
PyObject* bytes_of(const std::string& s) { return PyBytes_FromStringAndSize(s.data(), Py_ssize_t(s.size())); }

// Runs one block with the caller's round count and returns its 64 bytes. The sizes are checked
// first because chacha_block receives bare pointers and no lengths.
PyObject* t_chacha_block(PyObject*, PyObject* args) {
    int rounds;
    Py_buffer key, nonce;
    if (!PyArg_ParseTuple(args, "iy*y*", &rounds, &key, &nonce)) return nullptr;
    PyObject* out = nullptr;
    // The failing branch leaves `out` null and falls through instead of returning, since both
    // buffers were acquired by the parse and have to be released on either path.
    if (key.len != 32 || nonce.len != 16) {
        PyErr_SetString(PyExc_ValueError, "key must be 32 bytes and counter_nonce 16");
    } else {
        uint8_t block[64];
        chacha_block(rounds, static_cast<const uint8_t*>(key.buf), static_cast<const uint8_t*>(nonce.buf), block);
        out = PyBytes_FromStringAndSize(reinterpret_cast<char*>(block), 64);
    }
    PyBuffer_Release(&key);
    PyBuffer_Release(&nonce);
    return out;
}

PyObject* t_random_bytes(PyObject*, PyObject* args) {
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "n", &n)) return nullptr;
    std::string buf(size_t(n), '\0');
    // Draws from the calling thread's own generator in this module, the one that
    // ThreadRandom::current() answers.
    ThreadRandom::current().fill(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
    return bytes_of(buf);
}

// An id is exactly 30 characters, so the length is fixed here and no terminator is relied on.
PyObject* id_text(const Id30& id) { return PyUnicode_FromStringAndSize(id.chars.data(), 30); }

PyObject* t_frame_id(PyObject*, PyObject*) { return id_text(frame_id()); }
PyObject* t_trace_id(PyObject*, PyObject*) { return id_text(trace_id()); }

// The clock can throw. The fault becomes a plain RuntimeError, as this module's init does not set
// up the internal error type that mavu._mavu uses.
PyObject* t_timestamp(PyObject*, PyObject*) {
    try {
        return PyFloat_FromDouble(timestamp());
    } catch (const InternalFault& f) {
        PyErr_SetString(PyExc_RuntimeError, f.message().c_str());
        return nullptr;
    }
}

// The clock function takes no argument for its own state, so the chosen time reaches it through
// these. They are atomic because any thread may read the clock.
std::atomic<int64_t> g_fixed_seconds{0}, g_fixed_nanos{0};

// This module links its own copy of the core, so its clock is not the one of
// mavu._mavu. The real module's clock is set through the one C symbol it
// exports for that (found in the already loaded library, never loading it).
bool set_core_clock(ClockFn fn) {
    Ref name = Ref::steal(PyUnicode_FromString("mavu._mavu"));
    if (!name) return false;
    // Gives a new reference, or null both for a module that is not imported and for a failed
    // lookup; only the second leaves an exception set, which is what the next line tells apart.
    PyObject* module = PyImport_GetModule(name.get());
    if (module == nullptr) return !PyErr_Occurred();  // not imported: nothing to set
    Ref hold = Ref::steal(module);
    Ref file = Ref::steal(PyObject_GetAttrString(module, "__file__"));
    const char* path = file ? PyUnicode_AsUTF8(file.get()) : nullptr;
    if (path == nullptr) return false;
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        PyErr_Format(PyExc_RuntimeError, "mavu._mavu is imported but not loaded from %s", path);
        return false;
    }
    auto setter = reinterpret_cast<void (*)(ClockFn)>(dlsym(handle, "mavu_testing_set_clock"));
    // The setter is called while the handle is still held. The missing-symbol case is reported
    // only after dlclose, so the handle is given back on both paths.
    if (setter != nullptr) setter(fn);
    dlclose(handle);  // only drops the count that RTLD_NOLOAD added
    if (setter == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "mavu._mavu exports no clock setter");
        return false;
    }
    return true;
}
// Gives the same answer until the next set_clock: after set_clock(5, 7) every reading is 5 seconds
// and 7 nanoseconds.
void fixed_clock(int64_t* s, int64_t* ns) {
    *s = g_fixed_seconds.load();
    *ns = g_fixed_nanos.load();
}

PyObject* t_set_clock(PyObject*, PyObject* args) {
    long long s, ns;
    if (!PyArg_ParseTuple(args, "LL", &s, &ns)) return nullptr;
    // The values are stored before the clock is switched, so the first reading through fixed_clock
    // already sees them.
    g_fixed_seconds = s;
    g_fixed_nanos = ns;
    set_clock_for_testing(fixed_clock);
    if (!set_core_clock(fixed_clock)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* t_reset_clock(PyObject*, PyObject*) {
    // A null function takes the fixed clock out again, in this module's copy of the core and then
    // in the one of mavu._mavu.
    set_clock_for_testing(nullptr);
    if (!set_core_clock(nullptr)) return nullptr;
    Py_RETURN_NONE;
}

// None becomes an empty optional, while an empty str becomes a present value of length 0, so tests
// can reach both cases of the writer.
PyObject* t_write_str_pair(PyObject*, PyObject* args) {
    const char* key;
    PyObject* text;
    if (!PyArg_ParseTuple(args, "sO", &key, &text)) return nullptr;
    if (text != Py_None && !PyUnicode_Check(text)) return PyErr_Format(PyExc_TypeError, "str or None");
    std::optional<std::string_view> value;
    if (text != Py_None) {
        Py_ssize_t n;
        // The UTF-8 bytes belong to the str object, which the argument tuple keeps alive until the
        // pair is written.
        const char* utf8 = PyUnicode_AsUTF8AndSize(text, &n);
        if (utf8 == nullptr) return nullptr;  // a lone surrogate
        value = std::string_view(utf8, size_t(n));
    }
    Buffer b;
    write_str_pair(b, key, value);
    return bytes_of(b);
}

PyObject* t_write_int_pair(PyObject*, PyObject* args) {
    const char* key;
    PyObject* value;
    if (!PyArg_ParseTuple(args, "sO", &key, &value)) return nullptr;
    std::optional<uint64_t> v;
    if (value != Py_None) {
        v = PyLong_AsUnsignedLongLong(value);
        // On failure the conversion returns the largest 64-bit value, 18446744073709551615, which
        // is also a valid input. Only the pending exception tells them apart; a negative int, for
        // example, ends here with OverflowError.
        if (PyErr_Occurred()) return nullptr;
    }
    Buffer b;
    write_int_pair(b, key, v);
    return bytes_of(b);
}

// Takes no key, unlike its siblings: write_f64_pair is given the value alone.
PyObject* t_write_f64_pair(PyObject*, PyObject* args) {
    double d;
    if (!PyArg_ParseTuple(args, "d", &d)) return nullptr;
    Buffer b;
    write_f64_pair(b, d);
    return bytes_of(b);
}

PyObject* t_write_raw_pair(PyObject*, PyObject* args) {
    const char* key;
    const char* data;
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "sy#", &key, &data, &n)) return nullptr;
    std::string encoded(data, size_t(n));
    Buffer b;
    write_raw_pair(b, key, encoded);
    // Part of the writer's contract is that it leaves its source empty, so a test that gets bytes
    // back has checked this as well.
    if (!encoded.empty()) return PyErr_Format(PyExc_AssertionError, "source not emptied");
    return bytes_of(b);
}

// Accepts any sequence of bytes objects and turns each into one record, in order. As with the raw
// pair, the writer has to consume its input, and a record left over raises AssertionError.
PyObject* t_write_raw_frames(PyObject*, PyObject* list) {
    std::vector<Record> records;
    Py_ssize_t n = PySequence_Size(list);
    if (n < 0) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(list, i));
        if (!item || !PyBytes_Check(item.get())) return PyErr_Format(PyExc_TypeError, "bytes expected");
        records.emplace_back(PyBytes_AS_STRING(item.get()), size_t(PyBytes_GET_SIZE(item.get())));
    }
    Buffer b;
    write_raw_frames(b, records);
    if (!records.empty()) return PyErr_Format(PyExc_AssertionError, "list not consumed");
    return bytes_of(b);
}

PyObject* t_write_int(PyObject*, PyObject* args) {
    long long v;
    // The format takes a signed 64-bit range; a larger int raises OverflowError here and never
    // reaches the writer.
    if (!PyArg_ParseTuple(args, "L", &v)) return nullptr;
    Buffer b;
    msgpack::write_int(b, v);
    return bytes_of(b);
}

PyObject* t_write_str(PyObject*, PyObject* args) {
    const char* data;
    Py_ssize_t n;
    // For a str, `n` counts UTF-8 bytes and not characters: "é" arrives with n = 2. Bytes-like
    // objects are accepted too and passed on as they are.
    if (!PyArg_ParseTuple(args, "s#", &data, &n)) return nullptr;
    Buffer b;
    msgpack::write_str(b, std::string_view(data, size_t(n)));
    return bytes_of(b);
}

// A failed Result holds the Python error outside the interpreter, so it must be restored before
// null is returned.
PyObject* t_sequence_to_bytes(PyObject*, PyObject* obj) {
    auto r = sequence_to_bytes(obj);
    if (!r.ok()) {
        std::move(r).error().restore();
        return nullptr;
    }
    return bytes_of(r.value());
}

PyObject* t_relative_path(PyObject*, PyObject* args) {
    const char* filename;
    PyObject* cwd;
    if (!PyArg_ParseTuple(args, "sO", &filename, &cwd)) return nullptr;
    // None for `cwd` means no working directory is known and leaves the optional empty.
    std::optional<std::string> dir;
    if (cwd != Py_None) dir = std::string(PyUnicode_AsUTF8(cwd));
    // The result is a view, so `filename` and `dir` must outlive it; its length is passed on
    // because a view need not end in a zero byte.
    std::string_view rel = relative_path(filename, dir);
    return PyUnicode_FromStringAndSize(rel.data(), Py_ssize_t(rel.size()));
}

// Slots that a profiler of mavu._mavu holds for threads, live ones only.
PyObject* t_live_slot_count(PyObject*, PyObject* obj) {
    // This module's copy of the type pointer is unset, so the type is known
    // by name; the layout is the same build's.
    if (std::strcmp(Py_TYPE(obj)->tp_name, "mavu._mavu.MavuProfiler") != 0) {
        return PyErr_Format(PyExc_TypeError, "a MavuProfiler is required, not '%.200s'", Py_TYPE(obj)->tp_name);
    }
    // Reads the field straight from the object's memory, which is why the name check above must
    // come first.
    MavuProfiler* state = reinterpret_cast<PyMavuProfiler*>(obj)->state;
    return PyLong_FromSize_t(state->slots.live_slot_count());
}

// Whether a finder built for `needle` finds it in `haystack` (both bytes).
PyObject* t_finder_occurs(PyObject*, PyObject* args) {
    const char* needle;
    const char* haystack;
    Py_ssize_t n, h;
    if (!PyArg_ParseTuple(args, "y#y#", &needle, &n, &haystack, &h)) return nullptr;
    // The finder is built anew for each call. Both lengths come from the parse, so zero bytes and
    // empty inputs can be tested.
    Finder finder(std::string_view(needle, size_t(n)));
    return PyBool_FromLong(finder.occurs_in(std::string_view(haystack, size_t(h))));
}

// Whether this build keeps the interpreter's reference totals, as a build
// against a debug interpreter's own headers does.
PyObject* t_counts_references(PyObject*, PyObject*) {
#ifdef Py_REF_DEBUG
    Py_RETURN_TRUE;
#else
    Py_RETURN_FALSE;
#endif
}

// The flags must match how each function reads its arguments: METH_O hands over the object itself,
// METH_VARARGS a tuple to parse.
PyMethodDef functions[] = {
    {"chacha_block", t_chacha_block, METH_VARARGS, nullptr},
    {"random_bytes", t_random_bytes, METH_VARARGS, nullptr},
    {"frame_id", t_frame_id, METH_NOARGS, nullptr},
    {"trace_id", t_trace_id, METH_NOARGS, nullptr},
    {"timestamp", t_timestamp, METH_NOARGS, nullptr},
    {"set_clock", t_set_clock, METH_VARARGS, nullptr},
    {"reset_clock", t_reset_clock, METH_NOARGS, nullptr},
    {"write_str_pair", t_write_str_pair, METH_VARARGS, nullptr},
    {"write_int_pair", t_write_int_pair, METH_VARARGS, nullptr},
    {"write_f64_pair", t_write_f64_pair, METH_VARARGS, nullptr},
    {"write_raw_pair", t_write_raw_pair, METH_VARARGS, nullptr},
    {"write_raw_frames", t_write_raw_frames, METH_O, nullptr},
    {"write_int", t_write_int, METH_VARARGS, nullptr},
    {"write_str", t_write_str, METH_VARARGS, nullptr},
    {"sequence_to_bytes", t_sequence_to_bytes, METH_O, nullptr},
    {"relative_path", t_relative_path, METH_VARARGS, nullptr},
    {"live_slot_count", t_live_slot_count, METH_O, nullptr},
    {"finder_occurs", t_finder_occurs, METH_VARARGS, nullptr},
    {"counts_references", t_counts_references, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Size -1 tells the interpreter that the module keeps its state in globals, such as the fixed time
// above.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_mavu_testing", "Native internals for tests.", -1, functions,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace mavu

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__mavu_testing() {
    // The interned names are set up before any function can be called, because this module has its
    // own copy of them.
    if (mavu::init_names() < 0) return nullptr;
    return PyModule_Create(&mavu::module_def);
}
