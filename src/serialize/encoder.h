// The walk that turns a Python value into MessagePack, in the same three
// passes as mavu.serialize's Python walker (optimistic, careful, light) and
// with the same decisions at every step, so that both write the same bytes.
// See docs/serialization.md for the format and python/mavu/serialize.py for
// the reference; the names of the steps here follow the Python methods.
#pragma once

#include "serialize/config.h"
#include "serialize/types.h"
#include "serialize/writer.h"

#include <vector>

namespace mavu::ser {

enum class Mode { optimistic, careful, light };

// The extension codes of docs/serialization.md.
enum Ext : uint8_t {
    kTruncated = 1,
    kRedacted = 2,
    kCycle = 3,
    kMaxDepth = 4,
    kError = 5,
    kRepr = 6,
    kObject = 7,
    kException = 8,
    kEnum = 9,
    kText = 10,
    kRef = 11,
    kTyped = 12,
    kSet = 13,
    kMap = 14,
    kBigint = 15,
    kBytes = 16,
    kObjref = 17,
};

// How a value was reached from its parent, for cycle paths.
struct Seg {
    enum Kind : char { root = 0, key = 'k', attr = 'a', index = 'i', text = 'x' };
    Kind kind = root;
    PyObject* key_object = nullptr;  // key and attr; kept alive by the parent's snapshot
    Py_ssize_t position = 0;  // index
    const char* literal = nullptr;  // text
};

// The optimistic pass gives up; the careful pass takes over.
struct RetryPass {};

// Entries of a dict (or a snapshot we built) as the walk reads them: the
// first `count` in order. They are read from the live dict as long as no
// Python code can have run; before anything that may run Python code the
// rest is copied, which is the snapshot the Python walker takes up front.
class Entries {
public:
    Entries() = default;
    Entries(PyObject* dict, Py_ssize_t count) : dict_(dict), count_(count) {}
    Entries(Entries&&) = default;
    Entries& operator=(Entries&&) = default;

    Py_ssize_t count() const noexcept { return count_; }
    void limit(Py_ssize_t n) noexcept { count_ = n; }
    bool next(PyObject*& key, PyObject*& value);
    // Makes the entry last returned by next(), and those after it, owned.
    void freeze();

private:
    PyObject* dict_ = nullptr;
    Py_ssize_t pos_ = 0;    // PyDict_Next position
    Py_ssize_t taken_ = 0;  // entries returned so far
    Py_ssize_t count_ = 0;
    bool frozen_ = false;
    size_t cursor_ = 0;
    PyObject* last_key_ = nullptr;
    PyObject* last_value_ = nullptr;
    std::vector<std::pair<Ref, Ref>> owned_;
};

// Items of a list or tuple (the first `count`), or items we own. Lists are
// read live until freeze(), as above; tuples cannot change.
class Items {
public:
    Items(PyObject* seq, Py_ssize_t count, bool is_list) : seq_(seq), count_(count), live_(is_list) {}
    explicit Items(std::vector<Ref> owned) : count_(Py_ssize_t(owned.size())), owned_(std::move(owned)) {
        frozen_at_ = 0;
    }
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;

    Py_ssize_t count() const noexcept { return count_; }
    void limit(Py_ssize_t n) noexcept { count_ = n; }
    PyObject* at(Py_ssize_t i) const noexcept {
        if (frozen_at_ >= 0) return owned_[size_t(i - frozen_at_)].get();
        return live_ ? PyList_GET_ITEM(seq_, i) : PyTuple_GET_ITEM(seq_, i);
    }
    // Owns the items from i on (no-op for tuples and owned items).
    void freeze_from(Py_ssize_t i);

private:
    PyObject* seq_ = nullptr;
    Py_ssize_t count_ = 0;
    bool live_ = false;
    Py_ssize_t frozen_at_ = -1;
    std::vector<Ref> owned_;
};

class Walker {
public:
    Walker(const Config& cfg, Mode mode, Writer& out, int64_t budget);
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    // Writes one value. Errors of user code become error markers; what
    // comes back as an error propagates (interrupts, MemoryError).
    // Throws RetryPass in the optimistic pass.
    Status walk(PyObject* v, int64_t level, const Seg& seg);

    // The optimistic pass wrote something a MessagePack library would
    // refuse (an int beyond 64 bits, a lone surrogate).
    bool refused() const noexcept { return refused_; }

private:
    struct Active {
        PyObject* obj;
        Seg seg;
    };
    class ActiveGuard;
    struct Header {
        size_t pos;
        int len;
    };

    bool optimistic() const noexcept { return mode_ == Mode::optimistic; }
    bool light() const noexcept { return mode_ == Mode::light; }

    // dispatch
    Status walk_full(PyObject* v, int64_t level, const Seg& seg);
    Status walk_light(PyObject* v, int64_t level, const Seg& seg);
    Status guarded(PyObject* v, int64_t level, const Seg& seg);
    Status dispatch_full(PyObject* v, int64_t level, const Seg& seg);
    Status dispatch_light(PyObject* v, int64_t level, const Seg& seg);
    bool is_leaf(PyObject* v) const noexcept;
    void write_leaf(PyObject* v);

    // building blocks
    size_t ext_open();
    void ext_close(size_t mark, uint8_t code);
    void wrap_ext(size_t start, uint8_t code, const char* prefix, size_t prefix_len);
    void cut_tail(size_t start, int64_t more, const char* reason);
    Header open_container(Py_ssize_t expected);
    void close_container(Header h, Py_ssize_t actual, bool map);
    Status write_type_name(PyTypeObject* t);
    Status write_error(PyObject* v, PyObject* exc, bool light);
    Status text(PyObject* s);
    Status cycle(PyObject* v);
    Status too_deep(PyObject* v, Py_ssize_t length);  // length < 0: nil
    Py_ssize_t fit(Py_ssize_t count);
    bool in_active(PyObject* v) const noexcept;
    Status append_seg(std::string& path, const Seg& seg);
    void write_redacted();
    Result<bool> redacted(PyObject* key, Entries* entries);

    // scalars
    Status str_value(PyObject* s);
    Status int_value(PyObject* v);
    Status bigint(PyObject* v, PyTypeObject* named);  // named null: "int"
    Status bytes_value(PyObject* v);
    void write_int_or_refuse(PyObject* v);

    // containers
    Status dict_value(PyObject* d, int64_t level, const Seg& seg);
    Result<bool> map_body(Entries& e, Py_ssize_t total, int64_t level, Seg::Kind seg_kind);
    Status pairs(Entries& e, PyObject* key, PyObject* value, Header h, Py_ssize_t done, Py_ssize_t total,
                 int64_t level, Seg::Kind seg_kind, const char* reason);
    Status light_dict(PyObject* d, int64_t level, const Seg& seg);
    Status seq_items(Py_ssize_t total, Items& items, int64_t level);
    Status light_seq_items(Py_ssize_t total, Items& items, int64_t level, const char* reason);
    Status list_value(PyObject* v, int64_t level, const Seg& seg);
    Status iterable(PyObject* v, int64_t level, const Seg& seg, Py_ssize_t total, getiterfunc iter, uint8_t code);
    Status set_value(PyObject* v, int64_t level, const Seg& seg);
    Status deque_value(PyObject* v, int64_t level, const Seg& seg);

    // objects
    Status object_value(PyObject* v, int64_t level, const Seg& seg, TypeInfo* info);
    Status namedtuple_value(PyObject* v, int64_t level, const Seg& seg);
    Status exception_value(PyObject* v, int64_t level, const Seg& seg);
    Status enum_value(PyObject* v, int64_t level, const Seg& seg);
    Status typed_scalar(PyObject* v, int64_t level, const Seg& seg);
    Status bytes_like(PyObject* v);
    Status text_value(PyObject* v, TypeInfo* info);
    Status ref_value(PyObject* v);
    Status repr_value(PyObject* v);
    Status light_other(PyObject* v);

    const Config& cfg_;
    const Mode mode_;
    Writer& w_;
    const int64_t max_depth_;
    const int64_t max_items_;
    const int64_t max_str_;
    int64_t budget_;
    const int64_t item_cost_;
    const int64_t ext_cost_;
    bool refused_ = false;
    int nesting_ = 0;
    std::vector<Active> active_;
};

}  // namespace mavu::ser
