// The C-level entry point of mavu._serialize for the native core, exported
// as a capsule (the module attribute "event_encoder"). The core uses it in
// place of two Python calls per recorded event when the serializer in place
// is this extension's own function: the argument and the locals of one
// event are encoded in one call, share one size budget, and come back as
// bytes in the encoder's storage instead of two bytes objects.
//
// Plain C types only: the two extensions are built and loaded separately,
// each with its own copy of the code they share, so nothing else may cross.
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace mavu::encoder_api {

inline constexpr const char kCapsuleName[] = "mavu._serialize.event_encoder";
inline constexpr uint32_t kVersion = 2;

// Which files hold library code: the recording's frame filter, asked about
// the file of a class's module. `key` names the filter: a verdict is kept
// per class until a filter with another key comes. The callback runs with
// the interpreter lock held and must not run Python code.
struct LibraryFilter {
    uint64_t key;
    const void* context;
    bool (*is_library_file)(const void* context, const char* path, size_t size);
};

// One encoded value: one complete MessagePack value in storage owned by the
// encoder, valid until the calling thread encodes its next event.
struct Encoded {
    const char* data;
    size_t size;
};

struct EventEncoder {
    uint32_t version;  // kVersion
    // The argument and the locals of one event, in the full form or, with
    // `lightweight`, the short one; the same bytes as mavu.serialize's
    // _py_dump_event. `filter` may be null: the fixed rules judge then.
    // `name` is the name of the event's code, or null: the argument (a
    // return value) of a function whose name is on the deny list is
    // redacted. Returns 0, or -1 with a Python exception set: interrupts and
    // MemoryError, or a call made while the thread's last call is still
    // running. Any other failure is written as markers.
    int (*encode_event)(PyObject* arg, PyObject* locals, int lightweight, const LibraryFilter* filter,
                        PyObject* name, Encoded* arg_out, Encoded* locals_out);
};

}  // namespace mavu::encoder_api
