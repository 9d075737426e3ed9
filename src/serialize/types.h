// What the encoder knows about each type: its name, the full form's handler,
// the attribute layout of its instances and its text form. Computed once by
// the Python helpers (so that both encoders agree) and kept here.
//
// Entries keep their type alive, so an address always means the same type.
// The table is emptied when it has grown past its size, but only once no
// encoding is running: an encoding holds plain pointers to entries while
// user code runs.
#pragma once

#include "utils/compat.h"
#include "utils/encoder_api.h"
#include "utils/pyref.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mavu::ser {

enum class Kind : uint8_t {
    unknown,
    dict,
    list,
    set,
    str,
    int_,
    bytes,
    bytes_like,
    deque,
    ref,
    text,
    exception,
    enum_,
    object,
    namedtuple,
    typed_scalar,
    repr,
    array,
    pattern,
    view,
    proxy,
    address,
    future,
    hidden,  // stands for a value hidden by its key among a view's entries
};

// Reads one attribute of an instance as the interpreter's member or getset
// descriptor does, from the C definition that the descriptor points to. It
// holds the descriptor only when a base class defines it: one of the class
// itself would keep the class alive as long as its layout is kept, while the
// definition lives in the class's own memory or in static data.
class FieldReader {
public:
    // `descriptor` of a member or getset descriptor type, for instances of `t`.
    static Result<FieldReader> of(PyObject* descriptor, PyTypeObject* t);
    // A new reference, or null with the error set (AttributeError for an
    // empty slot).
    PyObject* read(PyObject* v) const {
        if (member_ != nullptr) return PyMember_GetOne(reinterpret_cast<const char*>(v), member_);
        return getset_->get(v, getset_->closure);
    }

private:
    PyMemberDef* member_ = nullptr;
    PyGetSetDef* getset_ = nullptr;
    Ref held_;
};

struct Layout {
    bool has_dict = false;
    std::vector<std::pair<Ref, FieldReader>> slots;  // (stored name, its reader)
    bool has_fields = false;                         // a dataclass
    Ref fields;                                      // tuple of field names
    std::optional<FieldReader> dict_reader;          // through the interpreter's __dict__ descriptor
    bool plain() const noexcept { return has_dict && slots.empty() && !has_fields; }
};

class TypeInfo {
public:
    // `weak`: a weak reference to `type`, so that the table does not keep
    // a class alive that the program let go (a class replaced by a
    // decorator must not stay among its base's __subclasses__()).
    TypeInfo(PyTypeObject* type, Ref weak) : type_(reinterpret_cast<PyObject*>(type)), weak_(std::move(weak)) {}

    // Whether this entry is the one of `t`, rather than of a type that
    // died and left `t` its address.
    bool is_of(PyTypeObject* t) const noexcept {
        return compat::weak_target(weak_.get()) == reinterpret_cast<PyObject*>(t);
    }

    // The type's name as UTF-8, and as a MessagePack str.
    const std::string& name() const noexcept { return name_; }
    const std::string& packed_name() const noexcept { return packed_name_; }
    Result<Kind> kind();
    Result<const Layout*> layout();
    Result<PyObject*> text_form();  // borrowed from this entry
    // Whether the type is a library class: defined in a file that `filter`
    // (or, when null, the frame filter's fixed rules) says is library code.
    Result<bool> library(const encoder_api::LibraryFilter* filter) {
        if (library_known(filter)) return filter == nullptr ? fixed_verdict_ : filter_verdict_;
        return library_slow(filter);
    }

    // What is known already, read without running Python code.
    Kind known_kind() const noexcept { return kind_; }
    const Layout* known_layout() const noexcept { return layout_.get(); }
    bool library_known(const encoder_api::LibraryFilter* filter) const noexcept {
        return filter == nullptr ? origin_known_ : filter_known_ && filter_key_ == filter->key;
    }

private:
    friend class TypeCache;
    Result<bool> library_slow(const encoder_api::LibraryFilter* filter);

    PyObject* type_;  // borrowed: only read for a type that is alive, see is_of
    Ref weak_;
    std::string name_;
    std::string packed_name_;
    Kind kind_ = Kind::unknown;
    std::unique_ptr<Layout> layout_;
    Ref text_form_;
    // Where the type is defined, read once: its module's file (UTF-8), or
    // none and the verdict for that case; and the fixed rules' verdict.
    bool origin_known_ = false;
    bool has_file_ = false;
    std::string file_;
    bool verdict_without_file_ = false;
    bool fixed_verdict_ = false;
    // The verdict of the last filter asked, by its key.
    bool filter_known_ = false;
    uint64_t filter_key_ = 0;
    bool filter_verdict_ = false;
};

class TypeCache {
public:
    Result<TypeInfo*> get(PyTypeObject* t) {
        Slot& s = slots_[index(t)];
        if (s.type == t && s.info->is_of(t)) return s.info;
        return insert(t);
    }

    // The entry of a type seen before, or null; runs no Python code.
    TypeInfo* find(PyTypeObject* t) noexcept {
        Slot& s = slots_[index(t)];
        if (s.type == t && s.info->is_of(t)) return s.info;
        TypeInfo* known = find_indexed(t);
        if (known != nullptr) s = {t, known};
        return known;
    }

    // Encodings in progress, for the deferred emptying.
    void enter() noexcept { ++running_; }
    void leave();

    // Forgets every entry, at once or when the running encodings end.
    void clear_when_idle();

private:
    void clear();
    Result<TypeInfo*> insert(PyTypeObject* t);
    TypeInfo* find_indexed(PyTypeObject* t) const noexcept;
    void add_indexed(PyTypeObject* t, TypeInfo* info);
    bool replace_indexed(PyTypeObject* t, TypeInfo* info) noexcept;
    static size_t index(PyTypeObject* t) noexcept {
        uint64_t x = uint64_t(reinterpret_cast<uintptr_t>(t)) >> 4;
        return size_t((x * 0x9E3779B97F4A7C15ull) >> 57);  // 128 slots
    }

    // A small direct-mapped front for the table below.
    struct Slot {
        PyTypeObject* type = nullptr;
        TypeInfo* info = nullptr;
    };
    Slot slots_[128];
    std::vector<std::unique_ptr<TypeInfo>> entries_;
    std::vector<std::pair<PyTypeObject*, TypeInfo*>> index_;  // open addressing
    size_t used_ = 0;
    int running_ = 0;
    bool stale_ = false;  // clear at the next leave()
};

TypeCache& type_cache();

}  // namespace mavu::ser
