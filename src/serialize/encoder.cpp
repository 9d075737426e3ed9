/*
 * Turns one Python value into MessagePack bytes, using extension records for what plain
 * MessagePack cannot say: type names, cuts, cycles, depth stops and errors. A value goes from
 * walk() either straight to the writer as a leaf or through guarded() to a dispatcher, whose
 * handler writes a header, walks its contents through map_body() or seq_items(), and closes the
 * record. The handlers share the writer, a size budget that falls as they write, the path of open
 * containers and the stack of snapshots being iterated. Snapshots lend borrowed references, so
 * before_code() has to run ahead of anything that may execute Python code. An optimistic pass
 * gives up through stopped_ where a careful one cuts.
 */
#include "serialize/encoder.h"

#include "utils/compat.h"
#include "serialize/text.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace mavu::ser {
namespace {

// The keys, values and items views of dict and OrderedDict.
bool is_dict_view(PyTypeObject* t) {
    // Compared by identity, which runs no metaclass code. iterable() asks this in order to skip
    // the attribute step for types whose instances carry no attributes.
    return t == &PyDictKeys_Type || t == &PyDictValues_Type || t == &PyDictItems_Type || t == &PyODictKeys_Type ||
           t == &PyODictValues_Type || t == &PyODictItems_Type;
}

// Interned attribute and key names; created once, never released.
struct Names {
    PyObject* dict;
    PyObject* name;
    PyObject* value;
    PyObject* fields;
    PyObject* get;
    PyObject* nbytes;
    PyObject* cast;
    PyObject* tobytes;
    PyObject* module;
    PyObject* dunder_name;
};

const Names& names() {
    // The initialiser is positional: the strings must stay in the order of the fields above, or
    // one name would be looked up in place of another.
    static const Names n = {
        PyUnicode_InternFromString("__dict__"),
        PyUnicode_InternFromString("_name_"),
        PyUnicode_InternFromString("_value_"),
        PyUnicode_InternFromString("_fields"),
        PyUnicode_InternFromString("get"),
        PyUnicode_InternFromString("nbytes"),
        PyUnicode_InternFromString("cast"),
        PyUnicode_InternFromString("tobytes"),
        PyUnicode_InternFromString("__module__"),
        PyUnicode_InternFromString("__name__"),
    };
    return n;
}

// Deeper nesting of the walk itself than any setting allows; reached only
// by chains of enum members whose values are members.
constexpr int kMaxNesting = 1000;

// 0x92 opens an array of two and 0xa4 a str of four bytes, so a body already written can become
// the second element. The literal is split because a hex escape swallows every hex digit after it,
// and the d of dict is one.
constexpr char kDictPrefix[] = "\x92\xa4" "dict";  // ["dict", ...

// Errors that have to leave the encoder instead of turning into a marker in the output. guarded()
// asks this for any handler, and exception_value() for a failing str().
bool propagates(const PyErr& e) {
    return e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit) || e.matches(PyExc_MemoryError);
}

// Exact types only: an instance of a float subclass answers false and reaches a handler that also
// writes its type name.
bool is_none_bool_float(PyObject* v) {
    PyTypeObject* t = Py_TYPE(v);
    return t == &PyFloat_Type || t == &PyBool_Type || v == Py_None;
}

// Call it only for a value that is_none_bool_float() accepted. The last branch reads whatever is
// left with an unchecked float macro.
void write_none_bool_float(Writer& w, PyObject* v) {
    if (v == Py_None) msgpack::write_nil(w);
    else if (v == Py_True) msgpack::write_bool(w, true);
    else if (v == Py_False) msgpack::write_bool(w, false);
    else msgpack::write_f64(w, PyFloat_AS_DOUBLE(v));
}

// Whether an exact int lies from -2**63 to 2**64-1, read without raising
// (an exception object could start a garbage collection, see Snapshot).
bool int_fits(PyObject* v, long long& small, bool& is_small) {
    if (compat::small_int(v, small)) {
        is_small = true;
        return true;
    }
    // The overflow flag gives the sign of an int that does not fit a long long, without raising. A
    // positive overflow of at most 64 bits is 2**63 to 2**64-1: 2**63 has 64 bits and passes,
    // 2**64 has 65 and fails. Any negative overflow fails. The value in small means something only
    // when is_small is true.
    int overflow = 0;
    small = PyLong_AsLongLongAndOverflow(v, &overflow);
    is_small = overflow == 0;
    return overflow == 0 || (overflow > 0 && compat::int_bits(v) <= 64);
}

bool int_fits(PyObject* v) {
    long long small;
    bool is_small;
    return int_fits(v, small, is_small);
}

// An exact int in that range as its MessagePack int; false (and nothing
// written) outside it.
bool write_int64(Writer& w, PyObject* v) {
    long long small;
    bool is_small;
    if (!int_fits(v, small, is_small)) return false;
    // An int that fits but is not small lies from 2**63 to 2**64-1, so the unsigned conversion
    // cannot overflow here.
    if (is_small) msgpack::write_int(w, small);
    else msgpack::write_uint(w, PyLong_AsUnsignedLongLong(v));
    return true;
}

void put_str(Writer& w, const std::string& s) { msgpack::write_str(w, s.data(), s.size()); }
void put_str(Writer& w, const char* s) { msgpack::write_str(w, s, std::strlen(s)); }

Status ready(PyObject* s) {
    if (!compat::str_ready(s)) return PyErr::fetch();
    return ok_status();
}

// The same where it runs for every key: no Status made on the way.
#define MAVU_READY(s)                                      \
    do {                                                   \
        if (!compat::str_ready(s)) return PyErr::fetch();  \
    } while (0)

// Appends a Python str (any content) cleaned.
Status append_str(std::string& out, PyObject* s) {
    MAVU_TRY(ready(s));
    text::append_clean(out, s, text::length(s));
    return ok_status();
}

// _join_name: "module.qualname", or the qualname alone for built-ins.
Status join_name(std::string& out, PyObject* module, PyObject* qualname) {
    // A module that is null, not an exact str, empty or "builtins" is left out, so int stays
    // "int". A qualname that is missing or no exact str becomes "?", which gives for example
    // "pkg.mod.?".
    if (module != nullptr && PyUnicode_CheckExact(module)) {
        MAVU_TRY(ready(module));
        if (text::length(module) != 0 && PyUnicode_CompareWithASCIIString(module, "builtins") != 0) {
            MAVU_TRY(append_str(out, module));
            out.push_back('.');
        }
    }
    if (qualname == nullptr || !PyUnicode_CheckExact(qualname)) {
        out.push_back('?');
        return ok_status();
    }
    return append_str(out, qualname);
}

bool is_ascii(const char* s) {
    for (; *s != '\0'; ++s) {
        if (static_cast<unsigned char>(*s) >= 0x80) return false;
    }
    return true;
}

Status function_name(std::string& out, PyObject* f) {
    return join_name(out, PyFunction_GET_MODULE(f), compat::function_qualname(f));
}

}  // namespace

// ---------------------------------------------------------------- snapshots

bool Entries::next(PyObject*& key, PyObject*& value) {
    // Once frozen, the pairs come from references held by this object, and the dict is no longer
    // read: Python code may have changed it since.
    if (frozen_) {
        if (cursor_ >= owned_.size()) return false;
        key = owned_[cursor_].first.get();
        value = owned_[cursor_].second.get();
        ++cursor_;
        return true;
    }
    // While live, the pair is borrowed straight from the dict, with no reference counting. count_
    // caps the number handed out even when the dict holds more. The pair is remembered so that
    // freeze() can keep it alive while the caller still uses it.
    if (taken_ >= count_ || !PyDict_Next(dict_, &pos_, &key, &value)) return false;
    ++taken_;
    last_key_ = key;
    last_value_ = value;
    return true;
}

// Takes references to the pair in the caller's hands and to those still to come. Pairs before that
// are already written and are not kept. It has to run before the dict can change, because pos_ is
// valid only for the dict as next() left it. A second call does nothing.
void Entries::freeze() {
    if (frozen_) return;
    frozen_ = true;
    cursor_ = 0;
    // The current pair goes into slot 0 and the cursor starts behind it, so it stays alive but is
    // not handed out twice. With count_ 5 and two pairs taken, slot 0 holds the second pair, three
    // more follow, and next() goes on with the third.
    if (last_key_ != nullptr) {
        owned_.emplace_back(Ref::take(last_key_), Ref::take(last_value_));
        cursor_ = 1;
    }
    PyObject *key, *value;
    for (Py_ssize_t rest = count_ - taken_; rest > 0 && PyDict_Next(dict_, &pos_, &key, &value); --rest) {
        owned_.emplace_back(Ref::take(key), Ref::take(value));
    }
}

// For items the caller already owns. They are moved out of taken, and frozen_at_ 0 says that the
// owned references start at index 0, so a later freeze() returns at once.
Items::Items(SmallVec<Ref, 8>& taken) : count_(Py_ssize_t(taken.size())), frozen_at_(0) {
    for (Ref& r : taken) owned_.emplace_back(std::move(r));
}

// The list items are read without a bounds check, so the copy must be made before any Python code
// could shorten the list.
void Items::freeze() {
    if (!live_ || frozen_at_ >= 0) return;
    // The item handed out last is still being written and needs a reference too. With next_ at 3,
    // the copy starts at index 2, and frozen_at_ records that owned_[0] is item 2.
    const Py_ssize_t from = next_ > 0 ? next_ - 1 : 0;  // the current item on
    for (Py_ssize_t j = from; j < count_; ++j) owned_.emplace_back(Ref::take(PyList_GET_ITEM(seq_, j)));
    frozen_at_ = from;
}

// ---------------------------------------------------------------- walker

class Walker::LiveGuard {
public:
    // Registers a snapshot for as long as its loop runs, so that before_code() finds it. Declare
    // the guard after the snapshot: it is then destroyed first, and live_ never points to a dead
    // object.
    LiveGuard(Walker& w, Snapshot& s) : w_(w) { w_.live_.emplace_back(&s); }
    LiveGuard(const LiveGuard&) = delete;
    LiveGuard& operator=(const LiveGuard&) = delete;
    ~LiveGuard() {
        w_.live_.pop_back();
        // Without this the mark would stay above the stack's size, and the next snapshot pushed at
        // that place would count as frozen already. before_code() would then skip it and leave its
        // borrowed references unprotected.
        if (w_.live_frozen_ > w_.live_.size()) w_.live_frozen_ = w_.live_.size();
    }

private:
    Walker& w_;
};

// Call this before anything that may run Python code or start a garbage collection. live_frozen_
// counts the snapshots at the bottom of the stack that are frozen, so repeated calls are cheap:
// with four open and the mark at 2, only those at index 2 and 3 are frozen.
void Walker::before_code() {
    for (size_t i = live_frozen_; i < live_.size(); ++i) live_[i]->freeze();
    live_frozen_ = live_.size();
}

// Keeps obj, with the step by which it was reached, on the path of open containers for the guard's
// scope. in_active() searches that path for cycles and cycle() prints it. The destructor pops on
// early error returns too, so the path stays right after a failed handler.
class Walker::ActiveGuard {
public:
    ActiveGuard(Walker& w, PyObject* obj, const Seg& seg) : w_(w) { w_.active_.emplace_back(Active{obj, seg}); }
    ActiveGuard(const ActiveGuard&) = delete;
    ActiveGuard& operator=(const ActiveGuard&) = delete;
    ~ActiveGuard() { w_.active_.pop_back(); }

private:
    Walker& w_;
};

// Picks the limits of the chosen form once, so that handlers need not ask for the mode. In the
// full form the item limit for objects never exceeds the general one: with max_items 100 and
// object_max_items 500 it is 100. budget_ is signed because some handlers charge it without
// checking and may take it below zero.
Walker::Walker(const Config& cfg, Mode mode, Writer& out, int64_t budget,
               const encoder_api::LibraryFilter* filter)
    : cfg_(cfg),
      mode_(mode),
      w_(out),
      max_depth_(mode == Mode::light ? cfg.light.max_depth : cfg.full.max_depth),
      max_items_(mode == Mode::light ? cfg.light.max_items : cfg.full.max_items),
      object_items_(mode == Mode::light ? max_items_ : std::min(max_items_, cfg.objects.object_max_items)),
      max_str_(mode == Mode::light ? cfg.light.max_string_length : cfg.full.max_string_length),
      budget_(budget),
      // The optimistic pass charges lower bounds, so that it never stops
      // early for a value whose output would fit; the others estimate high.
      item_cost_(mode == Mode::optimistic ? 1 : 9),
      ext_cost_(mode == Mode::optimistic ? 3 : 32),
      filter_(filter),
      scrub_(cfg.scrub) {}

Status Walker::walk(PyObject* v, int64_t level, const Seg& seg) {
    return light() ? walk_light(v, level, seg) : walk_full(v, level, seg);
}

// The nil keeps the surrounding container well formed, since its item count includes this value.
// refused_ then makes the next closing extension stop an optimistic pass.
void Walker::write_int_or_refuse(PyObject* v) {
    if (!write_int64(w_, v)) {
        refused_ = true;
        msgpack::write_nil(w_);
    }
}

Status Walker::walk_full(PyObject* v, int64_t level, const Seg& seg) {
    if (write_if_leaf(v)) return ok_status();
    return guarded(v, level, seg);
}

Status Walker::walk_light(PyObject* v, int64_t level, const Seg& seg) {
    // Types by identity only: hashing or comparing a class could run its
    // metaclass's code.
    PyTypeObject* t = Py_TYPE(v);
    if (is_none_bool_float(v)) {
        write_none_bool_float(w_, v);
        return ok_status();
    }
    if (t == &PyUnicode_Type) {
        MAVU_READY(v);
        Py_ssize_t n = text::length(v);
        // Only a short ASCII str without marks is copied as it is. The strict comparison with the
        // budget merely sends the borderline case to str_value(), which still writes a str whose
        // size equals the budget in full.
        if (n <= max_str_ && n < budget_ && PyUnicode_IS_ASCII(v) &&
            !(scrub_ && secrets::has_marks(static_cast<const char*>(PyUnicode_DATA(v)), size_t(n)))) {
            budget_ -= n;
            msgpack::write_str(w_, static_cast<const char*>(PyUnicode_DATA(v)), size_t(n));
            return ok_status();
        }
    } else if (t == &PyLong_Type && write_int64(w_, v)) {
        return ok_status();
    }
    // What arrives here includes a str that failed the test above and an int outside the 64-bit
    // range, besides containers and objects.
    return guarded(v, level, seg);
}

// One exception instance made once stands for every stopped pass: the error
// only carries the walk back up, and nobody sees it.
PyErr Walker::stop_pass() {
    // Set before the instance is made, so that guarded() passes the error on even if making it
    // fails.
    stopped_ = true;
    static PyObject* stop = nullptr;
    if (stop == nullptr) {
        stop = PyObject_CallFunction(PyExc_RuntimeError, "s", "the optimistic pass stopped");
        if (stop == nullptr) return PyErr::fetch();
    }
    return PyErr::from_instance(Ref::take(Borrowed(stop)));
}

// A handler's failure becomes an error marker in place of what it wrote.
Status Walker::guarded(PyObject* v, int64_t level, const Seg& seg) {
    // fit(), ext_close() and wrap_ext() can set stopped_ but return no error. The pass ends here,
    // at the next value that needs a handler.
    if (stopped_) return stop_pass();
    // The position allows the handler's bytes to be taken back. refused_ is set aside so that an
    // extension closed inside this value reacts only to ints refused inside it. The two are joined
    // again afterwards, because an enclosing extension contains both.
    const size_t start = w_.size();
    const bool refused_before = refused_;
    refused_ = false;
    Status st = ok_status();
    // Counts nested handlers, whatever their level. Enum members do not check the depth limit, so
    // this count is what bounds a chain of them. The counter is lowered after either branch.
    if (++nesting_ > kMaxNesting) {
        before_code();
        st = PyErr::format(PyExc_RecursionError, "maximum recursion depth exceeded");
    } else {
        st = light() ? dispatch_light(v, level, seg) : dispatch_full(v, level, seg);
    }
    --nesting_;
    if (st.ok()) {
        refused_ = refused_ || refused_before;
        return st;
    }
    PyErr err = std::move(st).error();
    // A stopped pass is no failure of this value, so no marker is written for it. The bytes
    // written so far are left for the caller to drop.
    if (propagates(err) || stopped_) return err;
    // Drops the partial output, so that the marker takes the place of exactly one value and the
    // parent's count stays right. The handler's guards have already restored the path and the
    // snapshot stack. What it charged to the budget is not given back.
    w_.truncate(start);
    refused_ = refused_before;
    return write_error(v, err.exception(), light());
}

// The exact built-in types come first because they need neither the type cache nor Python code, so
// the snapshots of the enclosing containers can stay live. Subclasses miss these tests and are
// handled by their kind further down.
Status Walker::dispatch_full(PyObject* v, int64_t level, const Seg& seg) {
    PyTypeObject* t = Py_TYPE(v);
    if (t == &PyUnicode_Type) return str_value(v);
    if (t == &PyLong_Type) return int_value(v);
    if (t == &PyBytes_Type) return bytes_value(v);
    if (t == &PyDict_Type) return dict_value(v, level, seg);
    if (t == &PyList_Type || t == &PyTuple_Type) return list_value(v, level, seg);
    // An object of a type known in full, whose dict can be read without
    // running Python code, leaves the open snapshots live.
    if (TypeInfo* known = type_cache().find(t); known != nullptr && object_runs_no_code(v, *known)) {
        return object_value(v, level, seg, known);
    }
    // Looking up a type or its kind may call the Python helpers, so the enclosing snapshots take
    // their references first. The handlers below rely on this call as well.
    before_code();
    MAVU_TRY_ASSIGN(info, type_cache().get(t));
    MAVU_TRY_ASSIGN(kind, info->kind());
    switch (kind) {
        case Kind::dict: return dict_value(v, level, seg);
        case Kind::list: return list_value(v, level, seg);
        case Kind::set: return set_value(v, level, seg);
        case Kind::str: return str_value(v);
        case Kind::int_: return int_value(v);
        case Kind::bytes: return bytes_value(v);
        case Kind::bytes_like: return bytes_like(v);
        case Kind::deque: return deque_value(v, level, seg);
        case Kind::ref: return ref_value(v);
        case Kind::text: return text_value(v, info);
        case Kind::exception: return exception_value(v, level, seg);
        case Kind::enum_: return enum_value(v, level, seg);
        case Kind::object: return object_value(v, level, seg, info);
        case Kind::namedtuple: return namedtuple_value(v, level, seg);
        case Kind::typed_scalar: return typed_scalar(v, level, seg);
        case Kind::repr: return repr_value(v);
        case Kind::array: return array_value(v);
        case Kind::pattern: return pattern_value(v);
        case Kind::view: return view_value(v, level, seg);
        case Kind::proxy: return proxy_value(v, level, seg);
        case Kind::address: return address_value(v, info);
        case Kind::future: return future_value(v, level, seg);
        // The object that view_entry() puts in place of a redacted value ends here and becomes the
        // usual marker.
        case Kind::hidden: write_redacted(); return ok_status();
        case Kind::unknown: break;
    }
    return PyErr::format(PyExc_SystemError, "no handler for a type");
}

// Whether object_value runs no Python code for `v`: its type's kind, layout
// and library verdict are known, its instance dict is read through the
// interpreter's own descriptor, and that read makes nothing that could.
// Reaching its depth limit or a cycle freezes the snapshots by itself.
bool Walker::object_runs_no_code(PyObject* v, const TypeInfo& info) const {
    if (info.known_kind() != Kind::object) return false;
    const Layout* layout = info.known_layout();
    if (layout == nullptr || !layout->plain() || !layout->dict_reader) return false;
    // Mirrors object_value(): past the object depth the object is compact and the library verdict
    // is not asked for. The two conditions have to stay in step, or object_value() could call a
    // helper while borrowed references are still in use.
    const bool asks_library = opened_ < cfg_.objects.max_object_depth && !cfg_.objects.open_library_objects;
    if (asks_library && !info.library_known(filter_)) return false;
    return compat::reading_dict_runs_no_code(v);
}

// Goes by exact type alone and never asks for a kind. An instance of a dict or list subclass
// therefore ends in light_other(), as its type name and address, without its contents.
Status Walker::dispatch_light(PyObject* v, int64_t level, const Seg& seg) {
    PyTypeObject* t = Py_TYPE(v);
    if (t == &PyDict_Type) return light_dict(v, level, seg);
    if (t == &PyList_Type || t == &PyTuple_Type) return list_value(v, level, seg);
    if (t == &PyUnicode_Type) return str_value(v);
    if (t == &PyLong_Type) return int_value(v);
    if (t == &PyBytes_Type) return bytes_value(v);
    before_code();  // a set's iterator is a new Python object, and so on
    if (t == &PySet_Type || t == &PyFrozenSet_Type) return set_value(v, level, seg);
    if (t == &PyFunction_Type || t == &PyCFunction_Type || t == &PyMethod_Type || t == &PyModule_Type) {
        return ref_value(v);
    }
    return light_other(v);
}

// ---------------------------------------------------------------- building blocks

size_t Walker::ext_open() {
    // Returns the offset of the record's header. The payload starts three bytes further on, and
    // with_attributes() counts on that distance.
    size_t mark = w_.size();
    w_.grow(3);  // room for an ext 8 header, the common case
    return mark;
}

void Walker::ext_close(size_t mark, uint8_t code) {
    // The header's size depends on the payload, which is known only now. A payload of 300 bytes
    // needs an ext 16 header of four bytes, so it moves up by one. Offsets inside the payload are
    // stale after such a move, while those of enclosing records lie before it and stay valid.
    // Nested records must therefore be closed from the inside out.
    const size_t payload = w_.size() - mark - 3;
    const int h = int(msgpack::size_ext_header(payload));
    if (h != 3) w_.shift(mark + 3, h - 3);
    msgpack::put_ext_header(w_.at(mark), payload, code);
    budget_ -= ext_cost_;
    // A MessagePack library would have refused this payload now.
    if (refused_ && optimistic()) stopped_ = true;
}

// For a record decided on after its payload was written, so no room was reserved. The bytes from
// start on move up by the header and the prefix together. The prefix opens an array whose
// remaining elements are the bytes already there.
void Walker::wrap_ext(size_t start, uint8_t code, const char* prefix, size_t prefix_len) {
    const size_t payload = prefix_len + (w_.size() - start);
    const int h = int(msgpack::size_ext_header(payload));
    w_.shift(start, ptrdiff_t(size_t(h) + prefix_len));
    msgpack::put_ext_header(w_.at(start), payload, code);
    std::memcpy(w_.at(start + size_t(h)), prefix, prefix_len);
    budget_ -= ext_cost_;
    if (refused_ && optimistic()) stopped_ = true;
}

// Turns the finished value at start into [value, more, reason]. The two extra elements are
// appended first and 0x93, an array of three, is put in front by the wrapping.
void Walker::cut_tail(size_t start, int64_t more, const char* reason) {
    msgpack::write_int(w_, more);
    put_str(w_, reason);
    wrap_ext(start, kTruncated, "\x93", 1);
}

// Room for the header of a container of `expected` items; close_container
// writes it once the actual count is known (budget cuts end early).
Walker::Header Walker::open_container(Py_ssize_t expected) {
    // Only the size of the header is settled here, not its content. The returned offset must reach
    // close_container() before anything in front of it is shifted.
    Header h{w_.size(), int(msgpack::size_container_header(size_t(expected)))};
    w_.grow(size_t(h.len));
    return h;
}

void Walker::close_container(Header h, Py_ssize_t actual, bool map) {
    // Fewer items than expected may need a shorter header. With 20 expected, three bytes were
    // kept; if only 10 were written, one byte is enough, and the body moves back by two.
    const int len = int(msgpack::size_container_header(size_t(actual)));
    if (len != h.len) w_.shift(h.pos + size_t(h.len), len - h.len);
    msgpack::put_container_header(w_.at(h.pos), size_t(actual), map);
}

// A handler that already holds the TypeInfo writes packed_name() itself instead, which needs no
// freezing of the snapshots.
Status Walker::write_type_name(PyTypeObject* t) {
    before_code();  // a new type's name comes from Python
    MAVU_TRY_ASSIGN(info, type_cache().get(t));
    w_.bytes(info->packed_name().data(), info->packed_name().size());
    return ok_status();
}

// The helper's bytes are copied in unchanged and have to form one complete MessagePack value. When
// the helper itself fails, the error travels on to the guarded() call of the enclosing value,
// which then becomes the marker.
Status Walker::write_error(PyObject* v, PyObject* exc, bool light_form) {
    before_code();
    MAVU_TRY_ASSIGN(data, checked(PyObject_CallFunctionObjArgs(helpers->error_bytes.get(), v, exc,
                                                               light_form ? Py_True : Py_False, nullptr)));
    if (!PyBytes_Check(data.get())) return PyErr::format(PyExc_SystemError, "an error marker is not bytes");
    w_.bytes(PyBytes_AS_STRING(data.get()), size_t(PyBytes_GET_SIZE(data.get())));
    return ok_status();
}

// 0xD4 opens an extension with a payload of one byte, and that byte, 0xC0, is nil. The marker has
// the same three bytes for any value, so it tells nothing about what it hides.
void Walker::write_redacted() {
    static const char marker[] = {char(0xD4), char(kRedacted), char(0xC0)};
    w_.bytes(marker, sizeof marker);
}

Result<bool> Walker::redacted_slow(PyObject* key) {
    before_code();  // the normaliser is Python code
    return cfg_.verdict(key);
}

// _text: an internally made text (a repr, a message), cut to the limit.
Status Walker::text(PyObject* given) {
    // Holds its own reference, because the call below and the scrubbing may run while the caller's
    // object could go away.
    Ref s = Ref::take(given);
    if (!PyUnicode_CheckExact(s.get())) {
        // A str subclass's own methods are not called; anything else raises.
        MAVU_TRY_ASSIGN(exact, checked(compat::call_one(helpers->str_str.get(), s.get())));
        s = std::move(exact);
        if (!PyUnicode_CheckExact(s.get())) return PyErr::format(PyExc_TypeError, "str.__str__ returned no str");
    }
    MAVU_TRY(ready(s.get()));
    const Py_ssize_t n = text::length(s.get());
    Ref held;
    PyObject* shown = s.get();
    // Both the limit and the count left out refer to the original text, even when scrubbing
    // changes its length: 1050 characters with a limit of 1000 report 50. The budget is charged
    // here but not tested, so it may fall below zero, and an enclosing container then stops at an
    // item that needs a handler.
    if (n > max_str_) {
        const Py_ssize_t keep = Py_ssize_t(max_str_);
        Py_ssize_t end = keep;
        MAVU_TRY(scrub_view(shown, end, true, held));
        budget_ -= text::clean_size(shown, end).chars;
        const size_t mark = ext_open();
        w_.byte(0x93);
        text::write_clean(w_, shown, end);
        msgpack::write_int(w_, n - keep);
        put_str(w_, "length");
        ext_close(mark, kTruncated);
        return ok_status();
    }
    Py_ssize_t end = n;
    MAVU_TRY(scrub_view(shown, end, false, held));
    budget_ -= text::clean_size(shown, end).chars;
    text::write_clean(w_, shown, end);
    return ok_status();
}

// Spells one step the way Python code would: [3] for an index, ['a'] for a str key, .a for an
// attribute. The root adds nothing, because cycle() has already written the dollar sign. The
// caller must have frozen the snapshots, since a repr makes new objects.
Status Walker::append_seg(std::string& path, const Seg& seg) {
    switch (seg.kind) {
        case Seg::root:
            return ok_status();
        case Seg::text:
            path += seg.literal;
            return ok_status();
        case Seg::index:
            path += "[" + std::to_string(seg.position) + "]";
            return ok_status();
        case Seg::key:
        case Seg::attr:
            break;
    }
    PyObject* key = seg.key_object;
    PyTypeObject* t = Py_TYPE(key);
    if (t == &PyUnicode_Type) {
        MAVU_TRY(ready(key));
        // A key may be of any length, and the path holds one per level, so each contributes at
        // most 60 characters. The cut is made before the repr, which keeps the closing quote in
        // place.
        const Py_ssize_t end = std::min<Py_ssize_t>(text::length(key), 60);
        if (seg.kind == Seg::attr) {
            path.push_back('.');
            text::append_clean(path, key, end);
            return ok_status();
        }
        MAVU_TRY_ASSIGN(head, checked(PyUnicode_Substring(key, 0, end)));
        MAVU_TRY_ASSIGN(shown, checked(PyObject_Repr(head.get())));
        path.push_back('[');
        MAVU_TRY(append_str(path, shown.get()));
        path.push_back(']');
        return ok_status();
    }
    // These exact types have a repr that runs no code of the program's.
    if (t == &PyLong_Type || t == &PyBool_Type || key == Py_None) {
        MAVU_TRY_ASSIGN(shown, checked(PyObject_Repr(key)));
        path.push_back('[');
        MAVU_TRY(append_str(path, shown.get()));
        path.push_back(']');
        return ok_status();
    }
    // Any other key appears as its type's name alone, for example [<pkg.Point>], so its own
    // __repr__ is not called.
    MAVU_TRY_ASSIGN(info, type_cache().get(t));
    path += "[<" + info->name() + ">]";
    return ok_status();
}

// The path leads from the root to the container that is met again, not to the place where it is
// met. In x = {"a": y}, a y that holds x gives "$", and a y that holds itself gives "$['a']".
Status Walker::cycle(PyObject* v) {
    before_code();
    std::string path = "$";
    for (const Active& a : active_) {
        MAVU_TRY(append_seg(path, a.seg));
        if (a.obj == v) break;
    }
    // The path quotes keys, and a key may itself contain a secret.
    if (scrub_) secrets::scrub_utf8(cfg_, path);
    const size_t mark = ext_open();
    w_.byte(0x92);
    MAVU_TRY(write_type_name(Py_TYPE(v)));
    put_str(w_, path);
    ext_close(mark, kCycle);
    return ok_status();
}

// A negative length stands for a value without one, such as an object or a future, and is written
// as nil. None of the contents are looked at.
Status Walker::too_deep(PyObject* v, Py_ssize_t length) {
    before_code();
    const size_t mark = ext_open();
    w_.byte(0x92);
    MAVU_TRY(write_type_name(Py_TYPE(v)));
    if (length < 0) msgpack::write_nil(w_);
    else msgpack::write_int(w_, length);
    ext_close(mark, kMaxDepth);
    return ok_status();
}

// How many of `count` items the size budget still allows.
Py_ssize_t Walker::fit(Py_ssize_t count) {
    // Charges the items in advance, before their contents are known. At 9 per item, a budget of 50
    // allows 5 of 10 items and leaves 5. The optimistic pass never answers with fewer, because it
    // does not cut.
    const int64_t need = int64_t(count) * item_cost_;
    if (budget_ >= need) {
        budget_ -= need;
        return count;
    }
    if (optimistic()) {
        stopped_ = true;  // what is written from here on is dropped
        budget_ -= need;
        return count;
    }
    // The budget may already be negative here; the maximum turns that into zero items instead of a
    // negative count.
    const int64_t fit = std::max<int64_t>(budget_, 0) / item_cost_;
    budget_ -= fit * item_cost_;
    return Py_ssize_t(fit);
}

// Compares addresses only, so no __eq__ is called and equal but distinct containers are not taken
// for a cycle. The search is linear, and the path is as long as the nesting is deep.
bool Walker::in_active(PyObject* v) const noexcept {
    for (const Active& a : active_) {
        if (a.obj == v) return true;
    }
    return false;
}

// ---------------------------------------------------------------- scalars

Status Walker::scrub_view(PyObject*& s, Py_ssize_t& end, bool cut, Ref& held) {
    // When something was replaced, s is redirected to a new str owned by held and end becomes its
    // full length. Otherwise both stay as they were. The caller must keep held alive until the
    // text is written. The cut flag says that the original goes on after end.
    if (!scrub_) return ok_status();
    MAVU_TRY_ASSIGN(scrubbed, secrets::scrubbed_str(cfg_, s, end, cut));
    if (scrubbed) {
        held = std::move(scrubbed);
        s = held.get();
        end = text::length(s);
    }
    return ok_status();
}

// Has no status to return, so a failure shows only in stopped_. The budget is charged with the
// length after replacement, which is what gets written.
void Walker::scrubbed_leaf(PyObject* v, Py_ssize_t n) {
    auto scrubbed = secrets::scrubbed_str(cfg_, v, n, false);
    if (!scrubbed.ok()) {
        PyErr_Clear();  // out of memory: the careful pass meets it again
        stopped_ = true;
        return;
    }
    PyObject* s = scrubbed.value() ? scrubbed.value().get() : v;
    budget_ -= text::length(s);
    if (!text::write_raw(w_, s)) refused_ = true;
}

Status Walker::str_value(PyObject* s) {
    MAVU_TRY(ready(s));
    const Py_ssize_t n = text::length(s);
    // The limit is an int64_t and may exceed what Py_ssize_t holds on a 32-bit platform, so it is
    // clamped before the cast.
    Py_ssize_t keep = std::min<Py_ssize_t>(n, Py_ssize_t(std::min<int64_t>(max_str_, PY_SSIZE_T_MAX)));
    const char* reason = keep < n ? "length" : nullptr;
    // What is written: s[:keep], or the same with its secrets replaced.
    Ref held;
    PyObject* shown = s;
    Py_ssize_t end = keep;
    MAVU_TRY(scrub_view(shown, end, keep < n, held));
    // ASCII text takes one byte per character, so its size is known without measuring. Other text
    // is measured in bytes after cleaning.
    const bool ascii = text::ascii_prefix(shown, end);
    int64_t size = ascii ? end : int64_t(text::clean_size(shown, end).bytes);
    if (size > budget_) {
        // Cut by the budget: the careful pass's to decide.
        if (optimistic()) return stop_pass();
        // The budget counts bytes and keep counts characters. A UTF-8 character takes at most four
        // bytes, so 100 bytes of room give 100 ASCII characters but only 25 of any other text.
        const int64_t room = std::max<int64_t>(budget_, 0);
        keep = Py_ssize_t(ascii ? room : room / 4);
        // Four bytes per character may still be too many for escaped
        // surrogates, and may reach past the end: the slice stops there.
        held = Ref();
        // Starts again from the original str. Cutting the scrubbed one would give an end that
        // matches no position in s, and could split a replacement.
        shown = s;
        end = std::min(keep, n);
        MAVU_TRY(scrub_view(shown, end, end < n, held));
        size = ascii ? end : int64_t(text::clean_size(shown, end).bytes);
        reason = "budget";
    }
    budget_ -= size;
    if (reason == nullptr) {
        text::write_clean(w_, shown, end);
        return ok_status();
    }
    const size_t mark = ext_open();
    w_.byte(0x93);
    text::write_clean(w_, shown, end);
    msgpack::write_int(w_, n - keep);
    put_str(w_, reason);
    ext_close(mark, kTruncated);
    return ok_status();
}

Status Walker::int_value(PyObject* v) {
    if (write_int64(w_, v)) return ok_status();
    return bigint(v, nullptr);
}

// A named type is the int subclass the value came from and is written in place of "int".
// typed_scalar() passes it; int_value() passes null.
Status Walker::bigint(PyObject* v, PyTypeObject* named) {
    before_code();
    // Decimal conversion of huge ints is quadratic (and refused on newer
    // Pythons); hex is linear.
    const bool decimal = compat::int_bits(v) <= 4000;
    // At 4000 bits the decimal form has about 1205 digits, well below the 4300 at which newer
    // Pythons refuse by default. A longer int appears in hex with its 0x prefix, and text() still
    // cuts either form to the string limit.
    MAVU_TRY_ASSIGN(digits, checked(decimal ? PyObject_Str(v) : PyNumber_ToBase(v, 16)));
    const size_t mark = ext_open();
    w_.byte(0x92);
    if (named != nullptr) MAVU_TRY(write_type_name(named));
    else put_str(w_, "int");
    MAVU_TRY(text(digits.get()));
    ext_close(mark, kBigint);
    return ok_status();
}

Status Walker::bytes_value(PyObject* v) {
    const Py_ssize_t n = PyBytes_GET_SIZE(v);
    int64_t keep = std::min<int64_t>(n, max_str_);
    const char* reason = keep < n ? "length" : nullptr;
    // The length limit is applied first, and the budget may cut further and then gives the reason.
    // Of 5000 bytes with a limit of 4096 and a budget of 1000, 1000 are kept and 4000 are reported
    // as left out for "budget".
    if (keep > budget_) {
        keep = std::max<int64_t>(std::min(keep, budget_), 0);
        reason = "budget";
    }
    budget_ -= keep;
    // Only the kept bytes are searched, and the scrubber is told whether more follow. Replacements
    // may change their length, but the budget charge and the count left out stay those of the
    // original bytes.
    std::string scrubbed;
    const bool changed =
        scrub_ && secrets::scrub_bytes(cfg_, PyBytes_AS_STRING(v), size_t(keep), keep < n, scrubbed);
    if (reason == nullptr) {
        if (changed) msgpack::write_bin(w_, scrubbed.data(), scrubbed.size());
        else msgpack::write_bin(w_, PyBytes_AS_STRING(v), size_t(n));
        return ok_status();
    }
    const size_t mark = ext_open();
    w_.byte(0x93);
    if (changed) msgpack::write_bin(w_, scrubbed.data(), scrubbed.size());
    else msgpack::write_bin(w_, PyBytes_AS_STRING(v), size_t(keep));
    msgpack::write_int(w_, n - keep);
    put_str(w_, reason);
    ext_close(mark, kTruncated);
    return ok_status();
}

// ---------------------------------------------------------------- containers

Status Walker::dict_value(PyObject* d, int64_t level, const Seg& seg) {
    PyTypeObject* t = Py_TYPE(d);
    // Reads the dict's own size field, so a subclass's __len__ is not called.
    const Py_ssize_t total = PyDict_GET_SIZE(d);
    // The depth test comes first: a container that closes a cycle exactly at the limit is reported
    // as too deep.
    if (level >= max_depth_) return too_deep(d, total);
    if (in_active(d)) return cycle(d);
    const bool exact = t == &PyDict_Type;
    size_t mark = 0;
    // A subclass is written as [type name, map], with room for the attributes as a third element.
    // An exact dict gets no wrapper unless its body turns into pairs.
    if (!exact) {
        mark = ext_open();
        w_.byte(0x92);
        MAVU_TRY(write_type_name(t));
    }
    const size_t start = w_.size();
    // A frame's locals are its variables, not a container of the
    // program's: the size budget alone limits how many are written.
    const int64_t limit = level == 0 && namespace_ ? int64_t(total) : item_limit();
    Entries e(d, Py_ssize_t(std::min<int64_t>(total, limit)));
    bool as_pairs = false;
    {
        // The guard must end before with_attributes() below, which skips any value that is still
        // on the active path. With a wider scope the attributes of a dict subclass would never be
        // written.
        ActiveGuard guard(*this, d, seg);
        MAVU_TRY_ASSIGN(p, map_body(e, total, level, Seg::key));
        as_pairs = p;
    }
    if (!exact) {
        // The extension code tells a reader whether the second element is a map or an array of
        // pairs, since either form may stand there.
        MAVU_TRY(with_attributes(mark, d, t, level, seg));
        ext_close(mark, as_pairs ? kMap : kTyped);
    } else if (as_pairs) {
        // An exact dict was written without a wrapper, so one is put around it only now that its
        // keys have forced the pair form.
        wrap_ext(start, kMap, kDictPrefix, sizeof kDictPrefix - 1);
    }
    return ok_status();
}

// A mappingproxy's repr is its whole mapping's (a class's __dict__): it is
// written like a dict subclass, from a copy of its first items.
Status Walker::proxy_value(PyObject* v, int64_t level, const Seg& seg) {
    // The length comes from the underlying mapping, which may be any class, so this call can run
    // its code and fail.
    const Py_ssize_t total = PyObject_Length(v);
    if (total < 0) return PyErr::fetch();
    if (level >= max_depth_) return too_deep(v, total);
    if (in_active(v)) return cycle(v);
    // The entries go into a dict of our own, because Entries reads a real dict and the underlying
    // mapping could change while its values are walked.
    MAVU_TRY_ASSIGN(copy, checked(PyDict_New()));
    MAVU_TRY_ASSIGN(keys, checked(PyObject_GetIter(v)));
    // Stops at the item limit, but total keeps the mapping's full length. With 500 entries and 100
    // copied, map_body() sees the difference and reports 400 more.
    for (int64_t taken = 0; taken < item_limit(); ++taken) {
        Ref key = Ref::steal(PyIter_Next(keys.get()));
        if (!key) {
            if (PyErr_Occurred()) return PyErr::fetch();
            break;
        }
        MAVU_TRY_ASSIGN(value, checked(PyObject_GetItem(v, key.get())));
        MAVU_TRY(checked_status(PyDict_SetItem(copy.get(), key.get(), value.get())));
    }
    const size_t mark = ext_open();
    w_.byte(0x92);
    MAVU_TRY(write_type_name(Py_TYPE(v)));
    Entries e(copy.get(), PyDict_GET_SIZE(copy.get()));
    bool as_pairs = false;
    {
        ActiveGuard guard(*this, v, seg);
        MAVU_TRY_ASSIGN(p, map_body(e, total, level, Seg::key));
        as_pairs = p;
    }
    ext_close(mark, as_pairs ? kMap : kTyped);
    return ok_status();
}

// _map_body: a map of the entries, or (true) [key, value] pairs from the
// first key that is not a plain str on; either may be cut.
Result<bool> Walker::map_body(Entries& e, Py_ssize_t total, int64_t level, Seg::Kind seg_kind) {
    // The caller has already capped the entries at the item limit, so a total above count means
    // that the limit cut some. The reason becomes "budget" if the size runs out as well.
    const Py_ssize_t count = e.count();
    const char* reason = total > count ? "items" : nullptr;
    const bool careful = !optimistic();
    // The careful pass pays for the entries in advance and may shorten the snapshot, which has to
    // happen before the header is opened with the final count. The optimistic pass charges one per
    // entry and stops instead of cutting.
    if (careful) {
        const Py_ssize_t fitted = fit(count);
        if (fitted < count) {
            e.limit(fitted);
            reason = "budget";
        }
    } else {
        budget_ -= count;
        if (budget_ < 0) return stop_pass();
    }
    const Header h = open_container(e.count());
    // From here on k and v are borrowed from the snapshot. They survive any before_code() made
    // while the value is walked, because freeze() keeps the current pair.
    LiveGuard live(*this, e);
    Py_ssize_t done = 0;
    bool stop = false;
    PyObject *k, *v;
    while (e.next(k, v)) {
        bool plain_key = PyUnicode_CheckExact(k);
        if (plain_key) {
            MAVU_READY(k);
            const Py_ssize_t kn = text::length(k);
            // The optimistic pass leaves out the test for encodable text: write_raw() reports such
            // a key further down, and refused_ records it.
            if (careful) plain_key = kn <= max_str_ && text::encodable(k);
            // A key with a secret inside is written changed, in pairs, so
            // that two keys cannot become one.
            if (plain_key && scrub_ && cfg_.name_has_marks(k) && secrets::changes_str(cfg_, k)) plain_key = false;
            if (plain_key) {
                if (careful) budget_ -= kn;
                // The careful pass writes it cut, in pairs.
                else if (kn > max_str_) return stop_pass();
            }
        }
        if (!plain_key) {
            // Hands over everything in progress: the header and the number of entries written, the
            // pair just taken, and the snapshot for the rest. Nothing of the current pair has been
            // written yet.
            MAVU_TRY(pairs(e, k, v, h, done, total, level, seg_kind, reason));
            return true;
        }
        MAVU_TRY_ASSIGN(hidden, redacted(k));
        // Remembered so that a key can be taken back when its value no longer fits. A map must not
        // end with a key alone.
        const size_t key_at = w_.size();
        if (!text::write_raw(w_, k)) refused_ = true;
        // A redacted value is not looked at, so neither its content nor its type reaches the
        // output, and no handler runs for it.
        if (hidden) {
            write_redacted();
        } else if (!write_if_leaf(v)) {
            // The budget is tested here only for values that are not leaves.
            if (budget_ <= 0) {
                if (!careful) return stop_pass();
                w_.truncate(key_at);
                stop = true;
                break;
            }
            MAVU_TRY(guarded(v, level + 1, Seg{seg_kind, k, 0, nullptr}));
        }
        ++done;
    }
    close_container(h, done, true);
    if (stop) reason = "budget";
    // The count covers entries lost to the item limit and to the budget alike. Of 1000 entries
    // capped at 100, with 40 written when the budget ran out, 960 are reported.
    if (reason != nullptr) cut_tail(h.pos, total - done, reason);
    return false;
}

// _pairs: the map written so far (header h, `done` entries) becomes an
// array of [key, value] pairs, and the entries from (key, value) on follow.
Status Walker::pairs(Entries& e, PyObject* key, PyObject* value, Header h, Py_ssize_t done, Py_ssize_t total,
                     int64_t level, Seg::Kind seg_kind, const char* reason) {
    // An array of pairs needs a byte in front of each entry, so the map's body is copied out, the
    // writer is cut back to the header, and the entries are written again one by one.
    const size_t body = h.pos + size_t(h.len);
    const std::string written(w_.at(body), w_.size() - body);
    w_.truncate(h.pos);
    const Header ah = open_container(e.count());
    const char* p = written.data();
    for (Py_ssize_t i = 0; i < done; ++i) {
        // The finished bytes are measured, not encoded again. The entry "a": 1 is A1 61 01, two
        // bytes of key and one of value, and becomes 92 A1 61 01.
        const size_t key_len = msgpack::value_len(p);
        const size_t entry_len = key_len + msgpack::value_len(p + key_len);
        w_.byte(0x92);
        w_.bytes(p, entry_len);
        p += entry_len;
    }
    Py_ssize_t n = done;
    PyObject* k = key;
    PyObject* v = value;
    // The first pair was already taken from the snapshot by the caller, so the loop handles it
    // before asking for the next. The caller's live guard still covers the snapshot.
    do {
        // Tested for each pair, leaves included, unlike in map_body(). Nothing has been written
        // for the pair yet, so there is nothing to take back.
        if (budget_ <= 0) {
            if (optimistic()) return stop_pass();
            reason = "budget";
            break;
        }
        bool hidden = false;
        if (PyUnicode_CheckExact(k)) {
            MAVU_TRY_ASSIGN(r, redacted(k));
            hidden = r;
        }
        w_.byte(0x92);
        // A key is written like a value one level down, so a tuple key becomes an array and an
        // overlong str key a cut record. In a cycle's path such a step reads "<key>".
        if (!write_if_leaf(k)) MAVU_TRY(walk(k, level + 1, Seg{Seg::text, nullptr, 0, "<key>"}));
        if (hidden) write_redacted();
        else if (!write_if_leaf(v)) MAVU_TRY(walk(v, level + 1, Seg{seg_kind, k, 0, nullptr}));
        ++n;
    } while (e.next(k, v));
    close_container(ah, n, false);
    if (reason != nullptr) cut_tail(ah.pos, total - n, reason);
    return ok_status();
}

// The light form's own version of map_body(), with the common scalars tested in the loop. It
// always behaves as a careful pass: it cuts and never stops.
Status Walker::light_dict(PyObject* d, int64_t level, const Seg& seg) {
    const Py_ssize_t total = PyDict_GET_SIZE(d);
    if (level >= max_depth_) return too_deep(d, total);
    if (in_active(d)) return cycle(d);
    Py_ssize_t count = Py_ssize_t(std::min<int64_t>(total, max_items_));
    const char* reason = total > count ? "items" : nullptr;
    const Py_ssize_t fitted = fit(count);
    if (fitted < count) {
        count = fitted;
        reason = "budget";
    }
    Entries e(d, count);
    ActiveGuard guard(*this, d, seg);
    const Header h = open_container(count);
    LiveGuard live(*this, e);
    Py_ssize_t done = 0;
    bool stop = false;
    PyObject *k, *v;
    while (e.next(k, v)) {
        bool plain_key = PyUnicode_CheckExact(k);
        Py_ssize_t kn = 0;
        if (plain_key) {
            MAVU_READY(k);
            kn = text::length(k);
            plain_key =
                kn <= max_str_ && text::encodable(k) && !(scrub_ && cfg_.name_has_marks(k) && secrets::changes_str(cfg_, k));
        }
        if (!plain_key) {
            const size_t start = h.pos;
            // pairs() cuts the writer back to h.pos and writes its array there, so that offset is
            // where the wrapper has to start. Any cut is already noted inside the array.
            MAVU_TRY(pairs(e, k, v, h, done, total, level, Seg::key, reason));
            wrap_ext(start, kMap, kDictPrefix, sizeof kDictPrefix - 1);
            return ok_status();
        }
        budget_ -= kn;
        // The entry is counted before its value is written, and taken back below if the budget
        // stops it.
        ++done;
        MAVU_TRY_ASSIGN(hidden, redacted(k));
        if (hidden) {
            text::write_raw(w_, k);
            write_redacted();
            continue;
        }
        // Scalars by identity, as in walk_light, without a call.
        PyTypeObject* vt = Py_TYPE(v);
        if (vt == &PyLong_Type) {
            // Asked before the key is written. An int that does not fit must not leave its key
            // behind, because the general path below writes the key itself.
            if (int_fits(v)) {
                text::write_raw(w_, k);
                write_int64(w_, v);
                continue;
            }
        } else if (vt == &PyUnicode_Type) {
            MAVU_READY(v);
            const Py_ssize_t vn = text::length(v);
            if (vn <= max_str_ && vn < budget_ && PyUnicode_IS_ASCII(v) &&
                !(scrub_ && secrets::has_marks(static_cast<const char*>(PyUnicode_DATA(v)), size_t(vn)))) {
                budget_ -= vn;
                text::write_raw(w_, k);
                msgpack::write_str(w_, static_cast<const char*>(PyUnicode_DATA(v)), size_t(vn));
                continue;
            }
        } else if (is_none_bool_float(v)) {
            text::write_raw(w_, k);
            write_none_bool_float(w_, v);
            continue;
        }
        // No byte of the entry has been written yet, so giving it up needs only the count
        // corrected.
        if (budget_ <= 0) {
            --done;
            stop = true;
            break;
        }
        text::write_raw(w_, k);
        MAVU_TRY(walk_light(v, level + 1, Seg{Seg::key, k, 0, nullptr}));
    }
    close_container(h, done, true);
    if (stop) reason = "budget";
    if (reason != nullptr) cut_tail(h.pos, total - done, reason);
    return ok_status();
}

// Shared by lists, tuples, sets, deques, views and exception arguments. total is the container's
// real length, and items may already be capped below it.
Status Walker::seq_items(Py_ssize_t total, Items& items, int64_t level) {
    const char* reason = total > items.count() ? "items" : nullptr;
    const Py_ssize_t fitted = fit(items.count());
    if (fitted < items.count()) {
        items.limit(fitted);
        reason = "budget";
    }
    if (light()) return light_seq_items(total, items, level, reason);
    const Header h = open_container(items.count());
    LiveGuard live(*this, items);
    Py_ssize_t n = 0;
    PyObject* x;
    for (Py_ssize_t i = 0; items.next(x); ++i) {
        // A leaf is written without asking for the remaining budget at this point; only an item
        // that needs a handler ends the loop. i is the item's index in the sequence and ends up in
        // a cycle's path.
        if (!write_if_leaf(x)) {
            if (budget_ <= 0) {
                if (optimistic()) return stop_pass();
                reason = "budget";
                break;
            }
            MAVU_TRY(guarded(x, level + 1, Seg{Seg::index, nullptr, i, nullptr}));
        }
        ++n;
    }
    close_container(h, n, false);
    // Without a reason each item was written, and the array stands alone with no record around it.
    if (reason != nullptr) cut_tail(h.pos, total - n, reason);
    return ok_status();
}

Status Walker::light_seq_items(Py_ssize_t total, Items& items, int64_t level, const char* reason) {
    const Header h = open_container(items.count());
    LiveGuard live(*this, items);
    Py_ssize_t n = 0;
    PyObject* x;
    for (Py_ssize_t i = 0; items.next(x); ++i) {
        // Scalars by identity, as in walk_light, without a call.
        PyTypeObject* t = Py_TYPE(x);
        bool done = false;
        if (t == &PyLong_Type) {
            // Writes nothing when the int is out of range, so the general path below can still
            // encode it as a big int.
            done = write_int64(w_, x);
        } else if (t == &PyUnicode_Type) {
            MAVU_READY(x);
            const Py_ssize_t len = text::length(x);
            if (len <= max_str_ && len < budget_ && PyUnicode_IS_ASCII(x) &&
                !(scrub_ && secrets::has_marks(static_cast<const char*>(PyUnicode_DATA(x)), size_t(len)))) {
                budget_ -= len;
                msgpack::write_str(w_, static_cast<const char*>(PyUnicode_DATA(x)), size_t(len));
                done = true;
            }
        } else if (is_none_bool_float(x)) {
            write_none_bool_float(w_, x);
            done = true;
        }
        if (!done) {
            if (budget_ <= 0) {
                reason = "budget";
                break;
            }
            MAVU_TRY(walk_light(x, level + 1, Seg{Seg::index, nullptr, i, nullptr}));
        }
        ++n;
    }
    close_container(h, n, false);
    if (reason != nullptr) cut_tail(h.pos, total - n, reason);
    return ok_status();
}

Status Walker::list_value(PyObject* v, int64_t level, const Seg& seg) {
    PyTypeObject* t = Py_TYPE(v);
    // Whatever is not a list is read as a tuple, and the size macros do not check the type. Only
    // lists, tuples and their subclasses may come here.
    const bool is_list = t == &PyList_Type || (t != &PyTuple_Type && PyType_IsSubtype(t, &PyList_Type));
    const Py_ssize_t total = is_list ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v);
    if (level >= max_depth_) return too_deep(v, total);
    if (in_active(v)) return cycle(v);
    const bool exact = t == &PyList_Type || t == &PyTuple_Type;
    size_t mark = 0;
    if (!exact) {
        mark = ext_open();
        w_.byte(0x92);
        MAVU_TRY(write_type_name(t));
    }
    {
        // As with a dict subclass, the value must leave the active path before its attributes are
        // written below.
        ActiveGuard guard(*this, v, seg);
        Items items(v, Py_ssize_t(std::min<int64_t>(total, item_limit())), is_list);
        MAVU_TRY(seq_items(total, items, level));
    }
    if (!exact) {
        MAVU_TRY(with_attributes(mark, v, t, level, seg));
        ext_close(mark, kTyped);
    }
    return ok_status();
}

// _iterable: a set or deque through its base type's length and iterator,
// so that a subclass's own __len__ and __iter__ are not called.
Status Walker::iterable(PyObject* v, int64_t level, const Seg& seg, Py_ssize_t total, getiterfunc iter,
                        uint8_t code, Take take) {
    // total is the length before any item limit, so seq_items() can tell how many items were left
    // out. iter is the base type's slot.
    if (level >= max_depth_) return too_deep(v, total);
    if (in_active(v)) return cycle(v);
    const size_t mark = ext_open();
    w_.byte(0x92);
    MAVU_TRY(write_type_name(Py_TYPE(v)));
    {
        ActiveGuard guard(*this, v, seg);
        Ref it;
        // A values view yields no keys, and without them nothing could be hidden by name. The
        // helper turns it into the items view of the same mapping, and view_entry() later keeps
        // just the value of each pair.
        if (take == Take::view_values) {
            before_code();  // the helper is Python code
            MAVU_TRY_ASSIGN(pairs, checked(compat::call_one(helpers->items_of_values.get(), v)));
            MAVU_TRY_ASSIGN(pairs_it, checked(PyObject_GetIter(pairs.get())));
            it = std::move(pairs_it);
        } else {
            MAVU_TRY_ASSIGN(items_it, checked(iter(v)));
            it = std::move(items_it);
        }
        SmallVec<Ref, 8> taken;
        // The items are collected, with a reference each, before the first one is written. Walking
        // an item may run Python code that changes the set or deque, and an iterator still in use
        // would then fail.
        while (int64_t(taken.size()) < item_limit()) {
            PyObject* x = PyIter_Next(it.get());
            if (x == nullptr) {
                if (PyErr_Occurred()) return PyErr::fetch();
                break;
            }
            if (take == Take::items) {
                taken.emplace_back(Ref::steal(x));
            } else {
                MAVU_TRY_ASSIGN(entry, view_entry(Ref::steal(x), take));
                taken.emplace_back(std::move(entry));
            }
        }
        Items items(taken);
        MAVU_TRY(seq_items(total, items, level));
    }
    // Exact sets, frozensets, deques and dict views have no attributes of their own. Only
    // instances of other types, such as subclasses, go on to the attribute step.
    PyTypeObject* t = Py_TYPE(v);
    if (t != &PySet_Type && t != &PyFrozenSet_Type && t != reinterpret_cast<PyTypeObject*>(helpers->deque.get()) &&
        !is_dict_view(t)) {
        MAVU_TRY(with_attributes(mark, v, t, level, seg));
    }
    ext_close(mark, code);
    return ok_status();
}

Status Walker::set_value(PyObject* v, int64_t level, const Seg& seg) {
    // set and frozenset share their length and iterator.
    return iterable(v, level, seg, PySet_GET_SIZE(v), PySet_Type.tp_iter, kSet);
}

Status Walker::deque_value(PyObject* v, int64_t level, const Seg& seg) {
    PyTypeObject* deque = reinterpret_cast<PyTypeObject*>(helpers->deque.get());
    const Py_ssize_t total = deque->tp_as_sequence->sq_length(v);
    if (total < 0) return PyErr::fetch();
    return iterable(v, level, seg, total, deque->tp_iter, kTyped);
}

// A dict view's repr lists every item of the dict: it is written like a
// deque, by its first items. An items or values view hides a value by its
// key, as the dict itself is written.
Status Walker::view_value(PyObject* v, int64_t level, const Seg& seg) {
    const Py_ssize_t total = PyObject_Length(v);
    if (total < 0) return PyErr::fetch();
    PyTypeObject* t = Py_TYPE(v);
    // Keys views stay with plain items even under redaction, because they show no values.
    Take take = Take::items;
    if (cfg_.redact) {
        if (t == &PyDictItems_Type || t == &PyODictItems_Type) take = Take::view_pairs;
        if (t == &PyDictValues_Type || t == &PyODictValues_Type) take = Take::view_values;
    }
    return iterable(v, level, seg, total, t->tp_iter, kTyped, take);
}

// One (key, value) pair of an items view: the pair, or its value alone for a
// values view, with the value replaced by the hidden marker when the key is
// a redacted name.
Result<Ref> Walker::view_entry(Ref pair, Take take) {
    // Anything other than an exact pair is passed on unchanged.
    if (!PyTuple_CheckExact(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) return pair;
    PyObject* key = PyTuple_GET_ITEM(pair.get(), 0);
    bool hidden = false;
    if (PyUnicode_CheckExact(key)) {
        MAVU_TRY_ASSIGN(r, redacted(key));
        hidden = r;
    }
    // The placeholder is an ordinary object to seq_items(). Its type leads the dispatcher to write
    // the redaction marker where the value would have stood.
    PyObject* value = hidden ? helpers->hidden.get() : PyTuple_GET_ITEM(pair.get(), 1);
    if (take == Take::view_values) return Ref::take(value);
    // The pair from the view is reused when nothing is hidden; a new tuple is made only to swap
    // the value.
    if (!hidden) return pair;
    return checked(PyTuple_Pack(2, key, value));
}

// ---------------------------------------------------------------- objects

namespace {

// _Layout.instance_dict: through the interpreter's own __dict__ descriptor,
// which runs no code of the class, else by attribute.
Result<Ref> instance_dict(PyObject* v, const Layout& layout) {
    // The generic lookup ignores a __getattribute__ defined by the class, but a __dict__
    // descriptor of the class can still run code.
    if (!layout.dict_reader) return checked(PyObject_GenericGetAttr(v, names().dict));
    return checked(layout.dict_reader->read(v));
}

// _object's snapshot for instances with slots or dataclass fields, built
// with dict operations as the Python walker builds it.
Result<Ref> object_snapshot(PyObject* v, const Layout& layout, int64_t max_items, Py_ssize_t& total) {
    // Builds a dict owned by the encoder, with at most max_items entries. total is the number of
    // attributes found and may be larger, which is how the caller learns of a cut.
    MAVU_TRY_ASSIGN(snap, checked(PyDict_New()));
    total = 0;
    if (layout.has_dict) {
        MAVU_TRY_ASSIGN(d, instance_dict(v, layout));
        if (PyDict_CheckExact(d.get())) {
            total = PyDict_GET_SIZE(d.get());
            // For a dataclass the whole dict is copied, whatever its size. Its fields may stand
            // anywhere in it, and cutting now could lose a field in favour of another attribute.
            if (total <= max_items || layout.has_fields) {
                MAVU_TRY_ASSIGN(copy, checked(PyDict_Copy(d.get())));
                snap = std::move(copy);
            } else {
                Py_ssize_t pos = 0;
                PyObject *key, *value;
                for (int64_t i = 0; i < max_items && PyDict_Next(d.get(), &pos, &key, &value); ++i) {
                    MAVU_TRY(checked_status(PyDict_SetItem(snap.get(), key, value)));
                }
            }
        }
    }
    for (const auto& [name, reader] : layout.slots) {
        Ref value = Ref::steal(reader.read(v));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PyErr::fetch();
            PyErr_Clear();  // an empty slot
            continue;
        }
        // Counted even when the snapshot is full and the value is not stored, so that the cut is
        // reported with the right number.
        ++total;
        if (PyDict_GET_SIZE(snap.get()) < max_items || layout.has_fields) {
            MAVU_TRY(checked_status(PyDict_SetItem(snap.get(), name.get(), value.get())));
        }
    }
    // Only the declared fields are kept, in their declared order. With fields (x, y) and a dict of
    // y, cache, x, the result is x, y and total becomes 2. A field without a value is passed over.
    if (layout.has_fields) {
        MAVU_TRY_ASSIGN(ordered, checked(PyDict_New()));
        PyObject* fields = layout.fields.get();
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i) {
            PyObject* name = PyTuple_GET_ITEM(fields, i);
            PyObject* value = PyDict_GetItemWithError(snap.get(), name);
            if (value == nullptr) {
                if (PyErr_Occurred()) return PyErr::fetch();
                continue;
            }
            Ref held = Ref::take(value);
            MAVU_TRY(checked_status(PyDict_SetItem(ordered.get(), name, held.get())));
        }
        total = PyDict_GET_SIZE(ordered.get());
        snap = std::move(ordered);
        // total was set before this cut and keeps counting the fields that are dropped here.
        if (total > max_items) {
            MAVU_TRY_ASSIGN(first, checked(PyDict_New()));
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            for (int64_t i = 0; i < max_items && PyDict_Next(snap.get(), &pos, &key, &value); ++i) {
                MAVU_TRY(checked_status(PyDict_SetItem(first.get(), key, value)));
            }
            snap = std::move(first);
        }
    }
    return snap;
}

}  // namespace

class Walker::OpenedGuard {
public:
    // Counts the objects opened around the current position. With max_object_depth 1 the outermost
    // object is opened, and objects inside it find the count at 1 and are written compactly.
    explicit OpenedGuard(Walker& w) : w_(w) { ++w_.opened_; }
    OpenedGuard(const OpenedGuard&) = delete;
    OpenedGuard& operator=(const OpenedGuard&) = delete;
    ~OpenedGuard() { --w_.opened_; }

private:
    Walker& w_;
};

Status Walker::object_value(PyObject* v, int64_t level, const Seg& seg, TypeInfo* info) {
    MAVU_TRY_ASSIGN(layout, info->layout());
    // Compact before the depth and cycle checks: it opens nothing.
    if (opened_ >= cfg_.objects.max_object_depth) return compact(v, info, *layout);
    if (!cfg_.objects.open_library_objects) {
        MAVU_TRY_ASSIGN(library, info->library(filter_));
        if (library) return compact(v, info, *layout);
    }
    // An object has no length to report, hence -1.
    if (level >= max_depth_) return too_deep(v, -1);
    if (in_active(v)) return cycle(v);
    const size_t mark = ext_open();
    w_.byte(0x93);
    w_.bytes(info->packed_name().data(), info->packed_name().size());
    Ref snap;  // the instance dict, or the snapshot built from slots and fields
    Py_ssize_t total = 0;
    Py_ssize_t count = 0;
    // The instance dict is read in place, without a copy. snap keeps it alive, and the snapshot
    // stack guards its entries. If it is not an exact dict, snap stays empty and count 0, so the
    // object is written with no attributes.
    if (layout->plain()) {
        MAVU_TRY_ASSIGN(d, instance_dict(v, *layout));
        if (PyDict_CheckExact(d.get())) {
            total = PyDict_GET_SIZE(d.get());
            count = Py_ssize_t(std::min<int64_t>(total, item_limit()));
            snap = std::move(d);
        }
    } else {
        MAVU_TRY_ASSIGN(built, object_snapshot(v, *layout, item_limit(), total));
        snap = std::move(built);
        count = PyDict_GET_SIZE(snap.get());
    }
    {
        Entries e(snap.get(), count);
        ActiveGuard guard(*this, v, seg);
        OpenedGuard opened(*this);
        MAVU_TRY_ASSIGN(as_pairs, map_body(e, total, level, Seg::attr));
        (void)as_pairs;
    }
    // The third element names the kind of object. The extension code is the same whether the
    // attributes were written as a map or as pairs.
    put_str(w_, layout->has_fields ? "dataclass" : "object");
    ext_close(mark, kObject);
    return ok_status();
}

// _compact: [type name, id, summary]. No Python code runs here: the dict
// is read through the interpreter's descriptor, slots through theirs, and
// the redaction verdicts of ASCII names are decided natively.
Status Walker::compact(PyObject* v, TypeInfo* info, const Layout& layout) {
    const size_t mark = ext_open();
    w_.byte(0x93);
    w_.bytes(info->packed_name().data(), info->packed_name().size());
    // The address serves as the object's identity, so several compact mentions of one object in
    // the same output can be matched.
    msgpack::write_uint(w_, uint64_t(reinterpret_cast<uintptr_t>(v)));
    // The number of attributes is not known before they are tested, so the smallest header is
    // reserved. If 20 are written, it grows from one byte to three and the summary moves up by
    // two.
    const Header h = open_container(0);
    const int64_t room = cfg_.objects.compact_attributes;
    int64_t written = 0;
    if (room > 0 && layout.has_dict) {
        // When the class brings its own __dict__, reading it could run code, so the summary is
        // left empty.
        if (layout.dict_reader) {
            MAVU_TRY_ASSIGN(d, instance_dict(v, layout));
            if (PyDict_CheckExact(d.get())) {
                Py_ssize_t pos = 0;
                PyObject *name, *value;
                // Iterates over the live dict with borrowed references and no snapshot, so
                // summarise() must not run Python code. Attributes it passes over do not raise
                // written and so take up no room.
                while (written < room && PyDict_Next(d.get(), &pos, &name, &value)) {
                    MAVU_TRY(summarise(name, value, written));
                }
            }
        }
    } else if (room > 0) {
        // Slots are summarised only for classes whose instances have no dict. A class with both
        // shows the dict's attributes alone.
        for (const auto& [name, reader] : layout.slots) {
            if (written >= room) break;
            Ref value = Ref::steal(reader.read(v));
            if (!value) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PyErr::fetch();
                PyErr_Clear();  // an empty slot
                continue;
            }
            MAVU_TRY(summarise(name.get(), value.get(), written));
        }
    }
    close_container(h, Py_ssize_t(written), true);
    ext_close(mark, kObjref);
    return ok_status();
}

// One attribute of a compact summary, when its name is a plain ASCII str,
// its value a plain scalar other than None, and its name is not redacted.
Status Walker::summarise(PyObject* name, PyObject* value, int64_t& written) {
    if (!PyUnicode_CheckExact(name)) return ok_status();
    MAVU_READY(name);
    const Py_ssize_t n = text::length(name);
    if (n > max_str_ || !PyUnicode_IS_ASCII(name)) return ok_status();
    if (scrub_ && cfg_.name_has_marks(name) && secrets::changes_str(cfg_, name)) return ok_status();
    PyTypeObject* t = Py_TYPE(value);
    if (t == &PyUnicode_Type) {
        MAVU_READY(value);
    } else if (t == &PyLong_Type) {
        // Tested before the name is written, so that a big int leaves no name without a value.
        if (!int_fits(value)) return ok_status();
    } else if (t != &PyFloat_Type && t != &PyBool_Type) {
        return ok_status();  // None too: it seldom tells one object from another
    }
    if (cfg_.redact) {
        // A ready ASCII name always has a native verdict.
        std::optional<bool> hidden = cfg_.quick_verdict(name);
        if (!hidden) return PyErr::format(PyExc_SystemError, "no verdict for an ASCII name");
        if (*hidden) return ok_status();
    }
    // Charged but not compared with the budget: a summary is bounded by its own limits on
    // attributes and string length.
    budget_ -= item_cost_ + n;
    msgpack::write_str(w_, static_cast<const char*>(PyUnicode_DATA(name)), size_t(n));
    if (t == &PyUnicode_Type) MAVU_TRY(short_text(value, cfg_.objects.compact_string_length));
    else if (t == &PyLong_Type) write_int64(w_, value);
    else write_none_bool_float(w_, value);
    ++written;
    return ok_status();
}

// _short_text: a str of a compact summary, cut at `limit` characters.
Status Walker::short_text(PyObject* s, int64_t limit) {
    // The str must have been made ready by the caller. With a limit of 80, a str of 100 characters
    // becomes a cut record of its first 80 with 20 left out.
    const Py_ssize_t n = text::length(s);
    const Py_ssize_t keep = n <= limit ? n : Py_ssize_t(limit);
    Ref held;
    PyObject* shown = s;
    Py_ssize_t end = keep;
    MAVU_TRY(scrub_view(shown, end, keep < n, held));
    budget_ -= text::clean_size(shown, end).chars;
    if (keep == n) {
        text::write_clean(w_, shown, end);
        return ok_status();
    }
    const size_t mark = ext_open();
    w_.byte(0x93);
    text::write_clean(w_, shown, end);
    msgpack::write_int(w_, n - keep);
    put_str(w_, "length");
    ext_close(mark, kTruncated);
    return ok_status();
}

// _with_attributes: where the object would be opened, its attributes (if
// it has any) follow the payload's [type name, value] as a third element.
Status Walker::with_attributes(size_t mark, PyObject* v, PyTypeObject* t, int64_t level, const Seg& seg) {
    // Being walked already (a str subclass whose attribute holds it): its
    // attributes are written once, further up.
    if (opened_ >= cfg_.objects.max_object_depth || in_active(v)) return ok_status();
    before_code();
    MAVU_TRY_ASSIGN(info, type_cache().get(t));
    MAVU_TRY_ASSIGN(layout, info->layout());
    // A class without an instance dict and without slots has nothing to add, and the payload stays
    // [type name, value].
    if (!layout->has_dict && layout->slots.empty()) return ok_status();
    if (!cfg_.objects.open_library_objects) {
        MAVU_TRY_ASSIGN(library, info->library(filter_));
        if (library) return ok_status();
    }
    Py_ssize_t total = 0;
    MAVU_TRY_ASSIGN(snap, object_snapshot(v, *layout, item_limit(), total));
    // The array byte sits right behind the three bytes that ext_open() reserved, at mark + 3, and
    // changes here from 0x92 to 0x93. This works only before ext_close(), which may shift the
    // payload. With no attributes it stays 0x92.
    if (total == 0) return ok_status();
    *w_.at(mark + 3) = char(0x93);  // the payload array: one more element
    Entries e(snap.get(), PyDict_GET_SIZE(snap.get()));
    ActiveGuard guard(*this, v, seg);
    OpenedGuard opened(*this);
    MAVU_TRY_ASSIGN(as_pairs, map_body(e, total, level, Seg::attr));
    (void)as_pairs;
    return ok_status();
}

// _future: [type name, {"state": ..., "result" or "exception": ...},
// "future"], the fields read by the Python helper.
Status Walker::future_value(PyObject* v, int64_t level, const Seg& seg) {
    if (level >= max_depth_) return too_deep(v, -1);
    if (in_active(v)) return cycle(v);
    // The helper returns a dict of its own making, so the entries walked below are not the
    // future's live state. Its failure becomes an error marker through guarded().
    MAVU_TRY_ASSIGN(snap, checked(compat::call_one(helpers->future_snapshot.get(), v)));
    if (!PyDict_CheckExact(snap.get())) return PyErr::format(PyExc_SystemError, "a future's fields are not a dict");
    const size_t mark = ext_open();
    w_.byte(0x93);
    MAVU_TRY(write_type_name(Py_TYPE(v)));
    {
        const Py_ssize_t n = PyDict_GET_SIZE(snap.get());
        Entries e(snap.get(), n);
        ActiveGuard guard(*this, v, seg);
        OpenedGuard opened(*this);
        MAVU_TRY_ASSIGN(as_pairs, map_body(e, n, level, Seg::attr));
        (void)as_pairs;
    }
    put_str(w_, "future");
    ext_close(mark, kObject);
    return ok_status();
}

Status Walker::namedtuple_value(PyObject* v, int64_t level, const Seg& seg) {
    PyTypeObject* t = Py_TYPE(v);
    const Py_ssize_t total = PyTuple_GET_SIZE(v);
    if (level >= max_depth_) return too_deep(v, total);
    if (in_active(v)) return cycle(v);
    // Looked up on the class, so an instance attribute of the same name has no effect.
    Ref fields = Ref::take(compat::class_attr(t, names().fields));
    const Py_ssize_t n = Py_ssize_t(std::min<int64_t>(total, item_limit()));
    MAVU_TRY_ASSIGN(snap, checked(PyDict_New()));
    // The names are used only when there is exactly one for each item. Otherwise the keys are the
    // indexes 0, 1 and so on, which are no str, so map_body() writes pairs.
    if (fields && PyTuple_CheckExact(fields.get()) && PyTuple_GET_SIZE(fields.get()) == total) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            MAVU_TRY(checked_status(
                PyDict_SetItem(snap.get(), PyTuple_GET_ITEM(fields.get(), i), PyTuple_GET_ITEM(v, i))));
        }
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) {
            MAVU_TRY_ASSIGN(index, checked(PyLong_FromSsize_t(i)));
            MAVU_TRY(checked_status(PyDict_SetItem(snap.get(), index.get(), PyTuple_GET_ITEM(v, i))));
        }
    }
    const size_t mark = ext_open();
    w_.byte(0x93);
    MAVU_TRY(write_type_name(t));
    {
        ActiveGuard guard(*this, v, seg);
        Entries e(snap.get(), PyDict_GET_SIZE(snap.get()));
        MAVU_TRY_ASSIGN(as_pairs, map_body(e, total, level, Seg::attr));
        (void)as_pairs;
    }
    put_str(w_, "namedtuple");
    ext_close(mark, kObject);
    return ok_status();
}

// The payload has four elements: type name, arguments, message and attributes. Each is written in
// every case, so a reader can go by position.
Status Walker::exception_value(PyObject* v, int64_t level, const Seg& seg) {
    if (level >= max_depth_) return too_deep(v, -1);
    if (in_active(v)) return cycle(v);
    const size_t mark = ext_open();
    w_.byte(0x94);
    MAVU_TRY(write_type_name(Py_TYPE(v)));
    {
        // Its own items are cut as those of an object opened here.
        const int64_t limit = item_limit();
        ActiveGuard guard(*this, v, seg);
        OpenedGuard opened(*this);
        Ref args = Ref::take(compat::exception_args(v));
        if (PyTuple_CheckExact(args.get())) {
            const Py_ssize_t n = PyTuple_GET_SIZE(args.get());
            Items items(args.get(), Py_ssize_t(std::min<int64_t>(n, limit)), false);
            MAVU_TRY(seq_items(n, items, level));
        } else {
            MAVU_TRY(walk(args.get(), level + 1, Seg{Seg::text, nullptr, 0, ".args"}));
        }
        // str() may run the program's own __str__. If that fails, the marker replaces the message
        // alone, and the type, arguments and attributes are still written.
        Ref message = Ref::steal(PyObject_Str(v));
        if (message) {
            MAVU_TRY(text(message.get()));
        } else {
            PyErr err = PyErr::fetch();
            if (propagates(err)) return err;
            MAVU_TRY(write_error(v, err.exception(), false));
        }
        MAVU_TRY_ASSIGN(d, checked(PyObject_GenericGetAttr(v, names().dict)));
        // d is a reference of our own, so the dict stays alive while the entries are borrowed from
        // it.
        if (PyDict_CheckExact(d.get()) && PyDict_GET_SIZE(d.get()) != 0) {
            const Py_ssize_t size = PyDict_GET_SIZE(d.get());
            Entries e(d.get(), Py_ssize_t(std::min<int64_t>(size, limit)));
            MAVU_TRY_ASSIGN(as_pairs, map_body(e, size, level, Seg::attr));
            (void)as_pairs;
        } else {
            msgpack::write_map_header(w_, 0);
        }
    }
    ext_close(mark, kException);
    return ok_status();
}

Status Walker::enum_value(PyObject* v, int64_t level, const Seg& seg) {
    if (in_active(v)) return cycle(v);  // a member whose value holds the member
    // The name and value are read from the instance dict, because the public name and value
    // attributes can be overridden by the class.
    MAVU_TRY_ASSIGN(d, checked(PyObject_GenericGetAttr(v, names().dict)));
    Ref name, value;
    if (PyDict_CheckExact(d.get())) {
        name = Ref::take(PyDict_GetItemWithError(d.get(), names().name));
        if (!name && PyErr_Occurred()) return PyErr::fetch();
        value = Ref::take(PyDict_GetItemWithError(d.get(), names().value));
        if (!value && PyErr_Occurred()) return PyErr::fetch();
    } else {
        // The dict lookup above needs a real dict; any other mapping is asked through its get
        // method, which yields None for a missing entry.
        MAVU_TRY_ASSIGN(n, checked(PyObject_CallMethodObjArgs(d.get(), names().get, names().name, nullptr)));
        name = std::move(n);
        MAVU_TRY_ASSIGN(x, checked(PyObject_CallMethodObjArgs(d.get(), names().get, names().value, nullptr)));
        value = std::move(x);
    }
    if (!value) value = Ref::none();
    const size_t mark = ext_open();
    w_.byte(0x93);
    MAVU_TRY(write_type_name(Py_TYPE(v)));
    if (name && PyUnicode_CheckExact(name.get())) {
        MAVU_TRY(ready(name.get()));
        text::write_clean(w_, name.get(), text::length(name.get()));
    } else {
        msgpack::write_nil(w_);
    }
    // There is no depth check for the member itself. A container inside its value checks its own
    // level, and a chain of members ends at the nesting limit in guarded().
    if (!write_if_leaf(value.get())) {
        ActiveGuard guard(*this, v, seg);
        MAVU_TRY(walk(value.get(), level + 1, Seg{Seg::text, nullptr, 0, ".value"}));
    }
    ext_close(mark, kEnum);
    return ok_status();
}

Status Walker::typed_scalar(PyObject* v, int64_t level, const Seg& seg) {
    PyTypeObject* t = Py_TYPE(v);
    Ref base;
    // Read through the base type: the subclass's own methods are not called.
    if (PyType_IsSubtype(t, &PyUnicode_Type)) {
        base = Ref::steal(PyUnicode_Type.tp_str(v));
    } else if (PyType_IsSubtype(t, &PyLong_Type)) {
        base = Ref::steal(PyLong_Type.tp_as_number->nb_int(v));
        // An int too large for MessagePack takes the digits form under the subclass's name. Its
        // attributes are not written in that case.
        if (base && !int_fits(base.get())) return bigint(base.get(), t);
    } else {
        base = Ref::steal(PyFloat_Type.tp_as_number->nb_float(v));
    }
    if (!base) return PyErr::fetch();
    const size_t mark = ext_open();
    w_.byte(0x92);
    MAVU_TRY(write_type_name(t));
    // The plain value stands for v itself, so it keeps the same level and step. It is no container
    // and does not deepen the nesting.
    if (!write_if_leaf(base.get())) MAVU_TRY(walk(base.get(), level, seg));
    MAVU_TRY(with_attributes(mark, v, t, level, seg));
    ext_close(mark, kTyped);
    return ok_status();
}

Status Walker::bytes_like(PyObject* v) {
    PyTypeObject* t = Py_TYPE(v);
    Ref holder;
    const char* data = nullptr;
    int64_t len = 0;
    int64_t total = 0;
    if (t == &PyMemoryView_Type) {
        // The total is in bytes. The view's own length counts items of its format, so ten 4-byte
        // ints have length 10 but 40 bytes.
        MAVU_TRY_ASSIGN(nbytes, checked(PyObject_GetAttr(v, names().nbytes)));
        total = PyLong_AsLongLong(nbytes.get());
        if (total == -1 && PyErr_Occurred()) return PyErr::fetch();
        MAVU_TRY_ASSIGN(stop, checked(PyLong_FromLongLong(max_str_)));
        MAVU_TRY_ASSIGN(head, checked(PySlice_New(nullptr, stop.get(), nullptr)));
        Ref bytes;
        {
            // After the cast to single bytes a slice counts bytes, so only the part to be shown is
            // copied out of a possibly large buffer. The scope ends the temporary views as soon as
            // the copy exists.
            Ref cast = Ref::steal(PyObject_CallMethod(v, "cast", "s", "B"));
            Ref part = cast ? Ref::steal(PyObject_GetItem(cast.get(), head.get())) : Ref();
            bytes = part ? Ref::steal(PyObject_CallMethodObjArgs(part.get(), names().tobytes, nullptr)) : Ref();
        }
        if (!bytes) {
            // Only C-contiguous views can be cast.
            if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
                return PyErr::fetch();
            }
            // A view that cannot be cast is copied as a whole first and cut afterwards, which
            // costs memory for the entire buffer.
            PyErr_Clear();
            MAVU_TRY_ASSIGN(whole, checked(PyObject_CallMethodObjArgs(v, names().tobytes, nullptr)));
            MAVU_TRY_ASSIGN(part, checked(PyObject_GetItem(whole.get(), head.get())));
            bytes = std::move(part);
        }
        if (!PyBytes_Check(bytes.get())) return PyErr::format(PyExc_TypeError, "tobytes() returned no bytes");
        holder = std::move(bytes);
        data = PyBytes_AS_STRING(holder.get());
        len = PyBytes_GET_SIZE(holder.get());
    } else if (PyType_IsSubtype(t, &PyByteArray_Type)) {
        total = PyByteArray_GET_SIZE(v);
        data = PyByteArray_AS_STRING(v);
        len = std::min<int64_t>(total, max_str_);
    } else {
        total = PyBytes_GET_SIZE(v);
        data = PyBytes_AS_STRING(v);
        len = std::min<int64_t>(total, max_str_);
    }
    // The optimistic pass leaves the length alone and lets the charge take the budget below zero.
    if (!optimistic() && len > budget_) len = std::max<int64_t>(budget_, 0);
    budget_ -= len;
    std::string scrubbed;
    if (scrub_ && secrets::scrub_bytes(cfg_, data, size_t(len), len < total, scrubbed)) {
        data = scrubbed.data();
        // The count left out stays that of the original bytes.
        total += int64_t(scrubbed.size()) - len;
        // Shifting both numbers alike keeps their difference. With 1000 bytes in total, 100 kept
        // and 90 after scrubbing, total becomes 990 and len 90, so 910 - 10, that is 900, are
        // still reported. A value that was not cut stays equal to its total and is written without
        // a cut record.
        len = int64_t(scrubbed.size());
    }
    const size_t mark = ext_open();
    w_.byte(0x92);
    MAVU_TRY(write_type_name(t));
    if (len == total) {
        msgpack::write_bin(w_, data, size_t(len));
    } else {
        const size_t cut = ext_open();
        w_.byte(0x93);
        msgpack::write_bin(w_, data, size_t(len));
        msgpack::write_int(w_, total - len);
        put_str(w_, "length");
        ext_close(cut, kTruncated);
    }
    ext_close(mark, kBytes);
    return ok_status();
}

Status Walker::text_value(PyObject* v, TypeInfo* info) {
    MAVU_TRY_ASSIGN(form_ptr, info->text_form());
    // The callable is borrowed from the type's cached facts. A reference of our own keeps it alive
    // while it runs.
    Ref form = Ref::take(form_ptr);
    const size_t mark = ext_open();
    w_.byte(0x92);
    MAVU_TRY(write_type_name(Py_TYPE(v)));
    MAVU_TRY_ASSIGN(shown, checked(compat::call_one(form.get(), v)));
    MAVU_TRY(text(shown.get()));
    ext_close(mark, kText);
    return ok_status();
}

// The payload is [kind, name]. The name is collected first in a string, so nothing has been
// written when one of the lookups fails.
Status Walker::ref_value(PyObject* v) {
    PyTypeObject* t = Py_TYPE(v);
    const char* kind;
    std::string name;
    if (t == &PyFunction_Type) {
        kind = "function";
        MAVU_TRY(function_name(name, v));
    } else if (PyCFunction_Check(v)) {
        // Its subclass too: a C method that needs its defining class
        // (re.Pattern.match, from 3.9 on).
        kind = "builtin_function";
        PyObject* owner = PyCFunction_GET_SELF(v);
        // Without an owner, or with a module as owner, this is a plain function: math.sqrt gives
        // "math.sqrt", and len gives "len" because join_name() drops builtins. With another owner
        // the type comes first, so [].append gives "list.append".
        if (owner == nullptr || owner == Py_None || PyType_IsSubtype(Py_TYPE(owner), &PyModule_Type)) {
            MAVU_TRY_ASSIGN(fname, checked(PyObject_GetAttr(v, names().dunder_name)));
            MAVU_TRY_ASSIGN(module, checked(PyObject_GetAttr(v, names().module)));
            MAVU_TRY(join_name(name, module.get(), fname.get()));
        } else {
            // A bound built-in method: named after its owner's type, read
            // without asking the owner.
            PyTypeObject* owner_type =
                PyType_Check(owner) ? reinterpret_cast<PyTypeObject*>(owner) : Py_TYPE(owner);
            MAVU_TRY_ASSIGN(info, type_cache().get(owner_type));
            name = info->name();
            name.push_back('.');
            // Its __name__ is made afresh from this C string at each read.
            const char* method = reinterpret_cast<PyCFunctionObject*>(v)->m_ml->ml_name;
            // An ASCII name can be copied from the C string without making a Python str. Any other
            // goes through the attribute, so that it is decoded and cleaned.
            if (is_ascii(method)) {
                name += method;
            } else {
                MAVU_TRY_ASSIGN(fname, checked(PyObject_GetAttr(v, names().dunder_name)));
                MAVU_TRY(append_str(name, fname.get()));
            }
        }
    } else if (t == &PyMethod_Type) {
        kind = "method";
        PyObject* func = PyMethod_GET_FUNCTION(v);
        // A method may wrap any callable, and one that is no plain function has no qualname to
        // read here. The name of its type is shown instead.
        if (Py_TYPE(func) == &PyFunction_Type) {
            MAVU_TRY(function_name(name, func));
        } else {
            MAVU_TRY_ASSIGN(info, type_cache().get(Py_TYPE(func)));
            name = info->name();
        }
    } else if (PyType_IsSubtype(t, &PyModule_Type)) {
        kind = "module";
        // Read from the module's dict, so a __getattr__ or a property defined for the module is
        // not called.
        PyObject* d = PyModule_GetDict(v);
        PyObject* module_name = d != nullptr ? PyDict_GetItemWithError(d, names().dunder_name) : nullptr;
        if (module_name == nullptr && PyErr_Occurred()) return PyErr::fetch();
        if (module_name != nullptr && PyUnicode_CheckExact(module_name)) {
            Ref held = Ref::take(module_name);
            MAVU_TRY(append_str(name, held.get()));
        } else {
            name = "?";
        }
    } else {
        // The cast below does not check anything: whatever failed the tests above must be a class.
        kind = "class";
        MAVU_TRY_ASSIGN(info, type_cache().get(reinterpret_cast<PyTypeObject*>(v)));
        name = info->name();
    }
    const size_t mark = ext_open();
    w_.byte(0x92);
    put_str(w_, kind);
    put_str(w_, name);
    ext_close(mark, kRef);
    return ok_status();
}

// _address: [type name, id], what object's own repr would show.
Status Walker::address_value(PyObject* v, TypeInfo* info) {
    const size_t mark = ext_open();
    w_.byte(0x92);
    w_.bytes(info->packed_name().data(), info->packed_name().size());
    msgpack::write_uint(w_, uint64_t(reinterpret_cast<uintptr_t>(v)));
    ext_close(mark, kObjref);
    return ok_status();
}

Status Walker::repr_value(PyObject* v) {
    MAVU_TRY_ASSIGN(shown, checked(PyObject_Repr(v)));
    return repr_ext(v, shown.get());
}

// The repr extension: the value's type name and `shown`, cut to the limit.
Status Walker::repr_ext(PyObject* v, PyObject* shown) {
    const size_t mark = ext_open();
    w_.byte(0x92);
    MAVU_TRY(write_type_name(Py_TYPE(v)));
    MAVU_TRY(text(shown));
    ext_close(mark, kRepr);
    return ok_status();
}

namespace {

// re.Pattern is immutable, and its repr() formats the whole pattern before
// it keeps the first 200 characters: a parser's combined pattern of a few
// kilobytes, held by `self`, took half of each event's encoding. The texts
// of the patterns seen last are kept, each with a reference to its pattern,
// so that an address is never reused while it is in the table.
class PatternTexts {
public:
    // One address maps to one slot, so a lookup is a single comparison. The text is returned
    // borrowed, and the caller has to take a reference before a later store() can replace it.
    PyObject* find(PyObject* pattern) const noexcept {
        const Slot& s = slots_[index(pattern)];
        return s.pattern.get() == pattern ? s.text.get() : nullptr;
    }
    // Overwrites whatever the slot held. Two patterns that share a slot push each other out, which
    // costs a new repr but gives no wrong text.
    void store(PyObject* pattern, PyObject* text) {
        Slot& s = slots_[index(pattern)];
        s.pattern = Ref::take(pattern);
        s.text = Ref::take(text);
    }

private:
    static constexpr size_t kSlots = 64;
    static size_t index(PyObject* p) noexcept {
        // The low four bits of an address hardly vary, because objects are aligned, so they are
        // dropped before mixing. The shift by 58 leaves six bits, 0 to 63, which matches kSlots. A
        // larger table needs a smaller shift, or its upper slots would stay empty.
        const uint64_t x = uint64_t(reinterpret_cast<uintptr_t>(p)) >> 4;
        return size_t((x * 0x9E3779B97F4A7C15ull) >> 58) & (kSlots - 1);
    }
    struct Slot {
        Ref pattern;
        Ref text;
    };
    Slot slots_[kSlots];
};

PatternTexts& pattern_texts() {
    static PatternTexts* texts = new PatternTexts();  // lives as long as the process
    return *texts;
}

}  // namespace

Status Walker::pattern_value(PyObject* v) {
    // What is kept is the full repr. Cutting and scrubbing happen in text() at each use, so an
    // entry stays right under other limits or settings.
    Ref shown = Ref::take(pattern_texts().find(v));
    if (!shown) {
        MAVU_TRY_ASSIGN(made, checked(PyObject_Repr(v)));
        pattern_texts().store(v, made.get());
        shown = std::move(made);
    }
    return repr_ext(v, shown.get());
}

// repr() of an array runs over every item, and a module-level table of
// thousands sits in the locals of each function that reads it: past the item
// limit only the kept items' text is made, from a slice of them.
Status Walker::array_value(PyObject* v) {
    const Py_ssize_t total = PyObject_Length(v);
    if (total < 0) return PyErr::fetch();
    if (total <= item_limit()) return repr_value(v);
    const Py_ssize_t keep = Py_ssize_t(item_limit());
    // The slice is a new, short array, so the repr costs as much as the kept items and not as the
    // whole.
    MAVU_TRY_ASSIGN(head, checked(PySequence_GetSlice(v, 0, keep)));
    MAVU_TRY_ASSIGN(whole, checked(PyObject_Repr(head.get())));
    if (!PyUnicode_CheckExact(whole.get()) || PyUnicode_GET_LENGTH(whole.get()) < 2) {
        return PyErr::format(PyExc_TypeError, "an array's repr is no str");
    }
    // "array('I', [0, 1])" -> "array('I', [0, 1"; "array('I')" -> "array('I', "
    const Py_ssize_t n = PyUnicode_GET_LENGTH(whole.get());
    // With items the last two characters, "])", are dropped; the empty slice's repr has no
    // brackets and loses only ")". The check above makes sure that two characters exist to drop.
    MAVU_TRY_ASSIGN(shown, checked(PyUnicode_Substring(whole.get(), 0, keep > 0 ? n - 2 : n - 1)));
    if (keep == 0) {
        MAVU_TRY_ASSIGN(opened, checked(PyUnicode_FromFormat("%U, ", shown.get())));
        shown = std::move(opened);
    }
    const size_t mark = ext_open();
    w_.byte(0x92);
    MAVU_TRY(write_type_name(Py_TYPE(v)));
    // The cut record takes the place of the text inside the repr record and counts items. text()
    // may add a cut of its own inside it, which counts characters.
    const size_t cut = ext_open();
    w_.byte(0x93);
    MAVU_TRY(text(shown.get()));
    msgpack::write_int(w_, total - keep);
    put_str(w_, "items");
    ext_close(cut, kTruncated);
    ext_close(mark, kRepr);
    return ok_status();
}

// The light form's last resort: a class is written by name, and anything else as type name and
// address. No attribute or repr of the value is read, so its own code does not run.
Status Walker::light_other(PyObject* v) {
    const size_t mark = ext_open();
    w_.byte(0x92);
    if (PyType_Check(v)) {
        put_str(w_, "class");
        MAVU_TRY(write_type_name(reinterpret_cast<PyTypeObject*>(v)));
        ext_close(mark, kRef);
    } else {
        MAVU_TRY(write_type_name(Py_TYPE(v)));
        msgpack::write_uint(w_, uint64_t(reinterpret_cast<uintptr_t>(v)));
        ext_close(mark, kObjref);
    }
    return ok_status();
}

}  // namespace mavu::ser
