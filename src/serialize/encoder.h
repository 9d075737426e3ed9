// The walk that turns a Python value into MessagePack, in the same three
// passes as mavu.serialize's Python walker (optimistic, careful, light) and
// with the same decisions at every step, so that both write the same bytes.
// See docs/serialization.md for the format and python/mavu/serialize.py for
// the reference; the names of the steps here follow the Python methods.
#pragma once

#include "utils/compat.h"
#include "serialize/config.h"
#include "serialize/secrets.h"
#include "serialize/types.h"
#include "serialize/small_vec.h"
#include "serialize/text.h"
#include "utils/msgpack_writer.h"

#include <vector>

namespace mavu::ser {

using msgpack::Writer;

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

// A container's entries or items as the walk reads them, the first `count`
// in order. They are read from the live container as long as no Python
// code can have run: plain data is walked without running any. Before
// anything that may run Python code (user code, a finalizer, another
// thread) the walker calls freeze() on every snapshot still live, which
// copies what is left of it, the current element included: that is the
// snapshot the Python walker takes up front.
class Snapshot {
public:
    virtual void freeze() = 0;

protected:
    ~Snapshot() = default;
};

class Entries final : public Snapshot {
public:
    Entries(PyObject* dict, Py_ssize_t count) : dict_(dict), count_(count) {}
    Entries(const Entries&) = delete;
    Entries& operator=(const Entries&) = delete;

    Py_ssize_t count() const noexcept { return count_; }
    void limit(Py_ssize_t n) noexcept { count_ = n; }
    bool next(PyObject*& key, PyObject*& value);
    void freeze() override;

private:
    PyObject* dict_;
    Py_ssize_t pos_ = 0;    // PyDict_Next position
    Py_ssize_t taken_ = 0;  // entries returned so far
    Py_ssize_t count_;
    bool frozen_ = false;
    size_t cursor_ = 0;
    PyObject* last_key_ = nullptr;
    PyObject* last_value_ = nullptr;
    SmallVec<std::pair<Ref, Ref>, 8> owned_;
};

class Items final : public Snapshot {
public:
    // The first `count` items of a list (read live) or tuple.
    Items(PyObject* seq, Py_ssize_t count, bool is_list) : seq_(seq), count_(count), live_(is_list) {}
    // Items already taken (from a set or deque).
    explicit Items(SmallVec<Ref, 8>& taken);
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;

    Py_ssize_t count() const noexcept { return count_; }
    void limit(Py_ssize_t n) noexcept { count_ = n; }
    bool next(PyObject*& item) {
        if (next_ >= count_) return false;
        item = frozen_at_ >= 0 ? owned_[size_t(next_ - frozen_at_)].get()
               : live_         ? PyList_GET_ITEM(seq_, next_)
                               : PyTuple_GET_ITEM(seq_, next_);
        ++next_;
        return true;
    }
    void freeze() override;

private:
    PyObject* seq_ = nullptr;
    Py_ssize_t count_ = 0;
    bool live_ = false;
    Py_ssize_t next_ = 0;
    Py_ssize_t frozen_at_ = -1;
    SmallVec<Ref, 8> owned_;
};

class Walker {
public:
    // `filter` judges library classes (null: the fixed rules); kept by
    // pointer for the walk.
    Walker(const Config& cfg, Mode mode, Writer& out, int64_t budget,
           const encoder_api::LibraryFilter* filter = nullptr);
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    // Writes one value. Errors of user code become error markers; what
    // comes back as an error propagates (interrupts, MemoryError).
    Status walk(PyObject* v, int64_t level, const Seg& seg);

    // The optimistic pass met something only the careful pass writes (the
    // budget reached, a string to cut): what it wrote is of no use. The
    // walk then returns as soon as it can, by plain returns: unwinding a C++
    // exception through a deep walk cost 47,000 instructions.
    bool stopped() const noexcept { return stopped_; }

    // The optimistic pass wrote something a MessagePack library would
    // refuse (an int beyond 64 bits, a lone surrogate).
    bool refused() const noexcept { return refused_; }

    // The value is a frame's locals: every variable is written, within
    // the size budget, whatever max_items says.
    void set_namespace() noexcept { namespace_ = true; }

private:
    struct Active {
        PyObject* obj;
        Seg seg;
    };
    class ActiveGuard;
    class LiveGuard;
    class OpenedGuard;
    struct Header {
        size_t pos;
        int len;
    };

    bool optimistic() const noexcept { return mode_ == Mode::optimistic; }
    // Gives up the optimistic pass (see stopped()); the error makes the
    // callers return.
    PyErr stop_pass();
    bool light() const noexcept { return mode_ == Mode::light; }
    // Items kept of a container (or attributes of an object) here: fewer
    // inside an opened object, whose containers repeat at every event of
    // its methods.
    int64_t item_limit() const noexcept { return opened_ > 0 ? object_items_ : max_items_; }

    // dispatch
    Status walk_full(PyObject* v, int64_t level, const Seg& seg);
    Status walk_light(PyObject* v, int64_t level, const Seg& seg);
    Status guarded(PyObject* v, int64_t level, const Seg& seg);
    Status dispatch_full(PyObject* v, int64_t level, const Seg& seg);
    Status dispatch_light(PyObject* v, int64_t level, const Seg& seg);
    // Writes v when it is a leaf of this pass (written as is); false if not.
    bool write_if_leaf(PyObject* v);
    // Called before anything that may run Python code: see Snapshot.
    void before_code();
    bool object_runs_no_code(PyObject* v, const TypeInfo& info) const;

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
    Result<bool> redacted(PyObject* key) {
        if (!cfg_.redact) return false;
        if (auto quick = cfg_.quick_verdict(key)) return *quick;
        return redacted_slow(key);
    }
    Result<bool> redacted_slow(PyObject* key);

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
    // What iterable() takes of a value: its items, or the entries of a dict
    // items or values view with each value hidden whose key is redacted.
    enum class Take : uint8_t { items, view_pairs, view_values };
    Status iterable(PyObject* v, int64_t level, const Seg& seg, Py_ssize_t total, getiterfunc iter, uint8_t code,
                    Take take = Take::items);
    Result<Ref> view_entry(Ref pair, Take take);
    Status set_value(PyObject* v, int64_t level, const Seg& seg);
    Status deque_value(PyObject* v, int64_t level, const Seg& seg);
    Status view_value(PyObject* v, int64_t level, const Seg& seg);
    Status proxy_value(PyObject* v, int64_t level, const Seg& seg);

    // objects
    Status object_value(PyObject* v, int64_t level, const Seg& seg, TypeInfo* info);
    Status compact(PyObject* v, TypeInfo* info, const Layout& layout);
    Status summarise(PyObject* name, PyObject* value, int64_t& written);
    Status short_text(PyObject* s, int64_t limit);
    // The instance attributes of a subclass of a built-in container or
    // scalar, as the third element of the payload array opened at `mark`.
    Status with_attributes(size_t mark, PyObject* v, PyTypeObject* t, int64_t level, const Seg& seg);
    Status future_value(PyObject* v, int64_t level, const Seg& seg);
    // An optimistic leaf str that holds "=" or "@": written scrubbed.
    void scrubbed_leaf(PyObject* v, Py_ssize_t n);
    // s[:end] of a ready str with its secrets replaced: when any are, `s`
    // and `end` name the new str, which `held` keeps.
    Status scrub_view(PyObject*& s, Py_ssize_t& end, bool cut, Ref& held);
    Status namedtuple_value(PyObject* v, int64_t level, const Seg& seg);
    Status exception_value(PyObject* v, int64_t level, const Seg& seg);
    Status enum_value(PyObject* v, int64_t level, const Seg& seg);
    Status typed_scalar(PyObject* v, int64_t level, const Seg& seg);
    Status bytes_like(PyObject* v);
    Status text_value(PyObject* v, TypeInfo* info);
    Status ref_value(PyObject* v);
    Status repr_value(PyObject* v);
    Status array_value(PyObject* v);
    Status pattern_value(PyObject* v);
    Status repr_ext(PyObject* v, PyObject* shown);
    Status address_value(PyObject* v, TypeInfo* info);
    Status light_other(PyObject* v);

    const Config& cfg_;
    const Mode mode_;
    Writer& w_;
    const int64_t max_depth_;
    const int64_t max_items_;
    const int64_t object_items_;  // inside an opened object
    const int64_t max_str_;
    int64_t budget_;
    const int64_t item_cost_;
    const int64_t ext_cost_;
    const encoder_api::LibraryFilter* filter_;
    const bool scrub_;
    bool namespace_ = false;
    bool refused_ = false;
    bool stopped_ = false;  // see stopped()
    int nesting_ = 0;
    int64_t opened_ = 0;  // objects opened around the current value
    SmallVec<Active, 16> active_;
    SmallVec<Snapshot*, 16> live_;
    size_t live_frozen_ = 0;  // live_[:live_frozen_] are frozen already
};

inline bool Walker::write_if_leaf(PyObject* v) {
    PyTypeObject* t = Py_TYPE(v);
    if (t == &PyLong_Type) {
        if (!optimistic()) return false;
        long long small;
        if (compat::small_int(v, small)) msgpack::write_int(w_, small);
        else write_int_or_refuse(v);
        return true;
    }
    if (t == &PyUnicode_Type) {
        if (!optimistic()) return false;
        // Written as it is; one to cut goes through str_value. Its length
        // is a lower bound of its size.
        if (PyUnicode_IS_COMPACT_ASCII(v)) {
            const Py_ssize_t n = PyUnicode_GET_LENGTH(v);
            if (n > max_str_) return false;
            const char* data = static_cast<const char*>(PyUnicode_DATA(v));
            if (scrub_ && secrets::has_marks(data, size_t(n))) {
                scrubbed_leaf(v, n);
                return true;
            }
            budget_ -= n;
            msgpack::write_str(w_, data, size_t(n));
            return true;
        }
        if (!compat::str_ready(v)) {
            PyErr_Clear();  // the careful pass meets it again and reports it
            stopped_ = true;
            return true;
        }
        if (PyUnicode_GET_LENGTH(v) > max_str_) return false;
        if (scrub_) {
            scrubbed_leaf(v, PyUnicode_GET_LENGTH(v));
            return true;
        }
        budget_ -= PyUnicode_GET_LENGTH(v);
        if (!text::write_raw_slow(w_, v)) refused_ = true;
        return true;
    }
    if (light()) return false;
    if (t == &PyFloat_Type) {
        msgpack::write_f64(w_, PyFloat_AS_DOUBLE(v));
        return true;
    }
    if (v == Py_None) {
        msgpack::write_nil(w_);
        return true;
    }
    if (t == &PyBool_Type) {
        msgpack::write_bool(w_, v == Py_True);
        return true;
    }
    if (t == &PyBytes_Type && optimistic()) {
        const Py_ssize_t n = PyBytes_GET_SIZE(v);
        if (n > max_str_) {
            stopped_ = true;
            return true;
        }
        budget_ -= n;
        if (scrub_ && secrets::has_marks(PyBytes_AS_STRING(v), size_t(n))) {
            std::string scrubbed;
            if (secrets::scrub_bytes(cfg_, PyBytes_AS_STRING(v), size_t(n), false, scrubbed)) {
                msgpack::write_bin(w_, scrubbed.data(), scrubbed.size());
                return true;
            }
        }
        msgpack::write_bin(w_, PyBytes_AS_STRING(v), size_t(n));
        return true;
    }
    return false;
}

}  // namespace mavu::ser
