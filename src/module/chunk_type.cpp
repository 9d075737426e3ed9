// mavu._mavu.RecordChunk: one chunk of record bytes handed over with a
// document, readable through the buffer protocol (bytes(view), memoryview,
// a compressor's input) without a copy. When the last reference goes, the
// chunk returns to the pool of the profiler that filled it.
#include "module/chunk_type.h"

namespace mavu {
namespace {

struct PyRecordChunk {
    PyObject_HEAD
    // Owned; released with the object. Held through pointers: the object's
    // memory comes from the interpreter's allocator, not from new.
    std::shared_ptr<ChunkPool>* pool;
    Chunk* chunk;
};

PyTypeObject* g_chunk_type = nullptr;

PyObject* chunk_new(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined");
    return nullptr;
}

void chunk_dealloc(PyObject* self) {
    auto* obj = reinterpret_cast<PyRecordChunk*>(self);
    PyTypeObject* type = Py_TYPE(self);
    if (obj->pool != nullptr) {
        ChunkPool& pool = **obj->pool;
        pool.give_back(std::move(*obj->chunk));
        pool.returned(1);
        delete obj->chunk;
        delete obj->pool;
    }
    type->tp_free(self);
    Py_DECREF(type);
}

int chunk_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    auto* obj = reinterpret_cast<PyRecordChunk*>(self);
    return PyBuffer_FillInfo(view, self, const_cast<char*>(obj->chunk->data()), Py_ssize_t(obj->chunk->size()),
                             1 /* read-only */, flags);
}

Py_ssize_t chunk_length(PyObject* self) {
    return Py_ssize_t(reinterpret_cast<PyRecordChunk*>(self)->chunk->size());
}

}  // namespace

int init_chunk_type() {
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(chunk_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(chunk_dealloc)},
        {Py_sq_length, reinterpret_cast<void*>(chunk_length)},
        {0, nullptr},
    };
    static PyType_Spec description = {"mavu._mavu.RecordChunk", sizeof(PyRecordChunk), 0, Py_TPFLAGS_DEFAULT, slots};
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&description));
    if (type == nullptr) return -1;
    // The buffer slots cannot be given in the type description before Python 3.9; a
    // heap type keeps room for them in its own object.
    auto* heap = reinterpret_cast<PyHeapTypeObject*>(type);
    heap->as_buffer.bf_getbuffer = chunk_getbuffer;
    heap->as_buffer.bf_releasebuffer = nullptr;
    type->tp_as_buffer = &heap->as_buffer;
    PyType_Modified(type);
    g_chunk_type = type;
    return 0;
}

Result<Ref> make_chunk_view(const std::shared_ptr<ChunkPool>& pool, Chunk chunk) {
    auto* obj = PyObject_New(PyRecordChunk, g_chunk_type);
    if (obj == nullptr) {
        pool->give_back(std::move(chunk));
        return PyErr::fetch();
    }
    obj->pool = nullptr;
    obj->chunk = nullptr;
    try {
        obj->chunk = new Chunk(std::move(chunk));
        obj->pool = new std::shared_ptr<ChunkPool>(pool);
    } catch (const std::bad_alloc&) {
        if (obj->chunk != nullptr) pool->give_back(std::move(*obj->chunk));
        delete obj->chunk;
        obj->chunk = nullptr;
        Py_DECREF(obj);
        PyErr_NoMemory();
        return PyErr::fetch();
    }
    pool->lend(1);
    return Ref::steal(reinterpret_cast<PyObject*>(obj));
}

}  // namespace mavu
