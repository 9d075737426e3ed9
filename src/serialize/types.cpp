#include "serialize/types.h"

#include "utils/compat.h"
#include "serialize/config.h"
#include "utils/msgpack_writer.h"

#include <cstring>

namespace mavu::ser {

using msgpack::Writer;
namespace {

constexpr size_t kMaxEntries = 4096;
constexpr size_t kIndexSize = 2 * kMaxEntries;  // initial; grows within one encoding

size_t probe_start(PyTypeObject* t) {
    uint64_t x = uint64_t(reinterpret_cast<uintptr_t>(t)) >> 4;
    return size_t((x * 0x9E3779B97F4A7C15ull) >> 32);
}

struct KindName {
    const char* name;
    Kind kind;
};
constexpr KindName kKindNames[] = {
    {"dict", Kind::dict},           {"list", Kind::list},
    {"set", Kind::set},             {"str", Kind::str},
    {"int", Kind::int_},            {"bytes", Kind::bytes},
    {"bytes_like", Kind::bytes_like}, {"deque", Kind::deque},
    {"ref", Kind::ref},             {"text", Kind::text},
    {"exception", Kind::exception}, {"enum", Kind::enum_},
    {"object", Kind::object},       {"namedtuple", Kind::namedtuple},
    {"typed_scalar", Kind::typed_scalar}, {"repr", Kind::repr},
    {"array", Kind::array},
    {"pattern", Kind::pattern},
    {"view", Kind::view},
    {"proxy", Kind::proxy},
    {"address", Kind::address}, {"future", Kind::future},
    {"hidden", Kind::hidden},
};

Result<bool> read_bool(PyObject* o, const char* attr) {
    MAVU_TRY_ASSIGN(v, checked(PyObject_GetAttrString(o, attr)));
    int truth = PyObject_IsTrue(v.get());
    if (truth < 0) return PyErr::fetch();
    return truth != 0;
}

}  // namespace

TypeCache& type_cache() {
    static TypeCache* cache = new TypeCache();  // lives as long as the process
    return *cache;
}

Result<Kind> TypeInfo::kind() {
    if (kind_ != Kind::unknown) return kind_;
    MAVU_TRY_ASSIGN(name, checked(compat::call_one(helpers->full_kind.get(), type_)));
    const char* text = PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (text != nullptr) {
        for (const KindName& k : kKindNames) {
            if (std::strcmp(k.name, text) == 0) return kind_ = k.kind;
        }
    }
    if (PyErr_Occurred()) return PyErr::fetch();
    return PyErr::format(PyExc_SystemError, "unknown handler kind for a type");
}

Result<FieldReader> FieldReader::of(PyObject* descriptor, PyTypeObject* t) {
    FieldReader reader;
    if (Py_TYPE(descriptor) == &PyMemberDescr_Type) {
        reader.member_ = reinterpret_cast<PyMemberDescrObject*>(descriptor)->d_member;
    } else if (Py_TYPE(descriptor) == &PyGetSetDescr_Type) {
        reader.getset_ = reinterpret_cast<PyGetSetDescrObject*>(descriptor)->d_getset;
        if (reader.getset_->get == nullptr) return PyErr::format(PyExc_SystemError, "a descriptor without a getter");
    } else {
        return PyErr::format(PyExc_SystemError, "an attribute descriptor of another kind");
    }
    if (PyDescr_TYPE(descriptor) != t) reader.held_ = Ref::take(descriptor);
    return reader;
}

Result<const Layout*> TypeInfo::layout() {
    if (layout_) return layout_.get();
    MAVU_TRY_ASSIGN(py, checked(compat::call_one(helpers->object_layout.get(), type_)));
    auto layout = std::make_unique<Layout>();
    MAVU_TRY_ASSIGN(has_dict, read_bool(py.get(), "has_dict"));
    layout->has_dict = has_dict;
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(type_);
    MAVU_TRY_ASSIGN(resolved, checked(PyObject_CallMethod(py.get(), "resolved", "O", type_)));
    if (!PyTuple_Check(resolved.get()) || PyTuple_GET_SIZE(resolved.get()) != 2) {
        return PyErr::format(PyExc_SystemError, "malformed layout");
    }
    PyObject* descriptor = PyTuple_GET_ITEM(resolved.get(), 0);
    if (descriptor != Py_None) {
        MAVU_TRY_ASSIGN(reader, FieldReader::of(descriptor, t));
        layout->dict_reader = std::move(reader);
    }
    MAVU_TRY_ASSIGN(seq, checked(PySequence_Tuple(PyTuple_GET_ITEM(resolved.get(), 1))));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq.get()); ++i) {
        PyObject* pair = PyTuple_GET_ITEM(seq.get(), i);
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
            return PyErr::format(PyExc_SystemError, "malformed slot layout");
        }
        MAVU_TRY_ASSIGN(reader, FieldReader::of(PyTuple_GET_ITEM(pair, 1), t));
        layout->slots.emplace_back(Ref::take(PyTuple_GET_ITEM(pair, 0)), std::move(reader));
    }
    MAVU_TRY_ASSIGN(fields, checked(PyObject_GetAttrString(py.get(), "fields")));
    if (fields.get() != Py_None) {
        layout->has_fields = true;
        MAVU_TRY_ASSIGN(names, checked(PySequence_Tuple(fields.get())));
        layout->fields = std::move(names);
    }
    layout_ = std::move(layout);
    return layout_.get();
}

Result<bool> TypeInfo::library_slow(const encoder_api::LibraryFilter* filter) {
    if (!origin_known_) {
        MAVU_TRY_ASSIGN(origin, checked(compat::call_one(helpers->type_origin.get(), type_)));
        if (!PyTuple_Check(origin.get()) || PyTuple_GET_SIZE(origin.get()) != 3) {
            return PyErr::format(PyExc_SystemError, "malformed type origin");
        }
        PyObject* file = PyTuple_GET_ITEM(origin.get(), 0);
        std::string path;
        if (file != Py_None) {
            Py_ssize_t n = 0;
            const char* text = PyUnicode_Check(file) ? PyUnicode_AsUTF8AndSize(file, &n) : nullptr;
            if (text == nullptr) {
                if (PyErr_Occurred()) return PyErr::fetch();
                return PyErr::format(PyExc_SystemError, "a module file is not a str");
            }
            path.assign(text, size_t(n));
        }
        const int without_file = PyObject_IsTrue(PyTuple_GET_ITEM(origin.get(), 1));
        const int fixed = PyObject_IsTrue(PyTuple_GET_ITEM(origin.get(), 2));
        if (without_file < 0 || fixed < 0) return PyErr::fetch();
        has_file_ = file != Py_None;
        file_ = std::move(path);
        verdict_without_file_ = without_file != 0;
        fixed_verdict_ = fixed != 0;
        origin_known_ = true;
    }
    if (filter == nullptr) return fixed_verdict_;
    filter_verdict_ =
        has_file_ ? filter->is_library_file(filter->context, file_.data(), file_.size()) : verdict_without_file_;
    filter_key_ = filter->key;
    filter_known_ = true;
    return filter_verdict_;
}

Result<PyObject*> TypeInfo::text_form() {
    if (!text_form_) {
        MAVU_TRY_ASSIGN(form, checked(compat::call_one(helpers->text_form.get(), type_)));
        text_form_ = std::move(form);
    }
    return text_form_.get();
}

TypeInfo* TypeCache::find_indexed(PyTypeObject* t) const noexcept {
    if (index_.empty()) return nullptr;
    const size_t mask = index_.size() - 1;
    for (size_t i = probe_start(t) & mask; index_[i].first != nullptr; i = (i + 1) & mask) {
        if (index_[i].first == t && index_[i].second->is_of(t)) return index_[i].second;
    }
    return nullptr;
}

bool TypeCache::replace_indexed(PyTypeObject* t, TypeInfo* info) noexcept {
    if (index_.empty()) return false;
    const size_t mask = index_.size() - 1;
    for (size_t i = probe_start(t) & mask; index_[i].first != nullptr; i = (i + 1) & mask) {
        if (index_[i].first == t) {
            index_[i].second = info;
            return true;
        }
    }
    return false;
}

void TypeCache::add_indexed(PyTypeObject* t, TypeInfo* info) {
    // Kept at most half full, so that probes stay short and always end.
    if (index_.size() < 2 * (used_ + 1)) {
        std::vector<std::pair<PyTypeObject*, TypeInfo*>> old(index_.empty() ? kIndexSize : 2 * index_.size(),
                                                              {nullptr, nullptr});
        old.swap(index_);
        used_ = 0;
        for (const auto& e : old) {
            if (e.first != nullptr) add_indexed(e.first, e.second);
        }
    }
    const size_t mask = index_.size() - 1;
    size_t i = probe_start(t) & mask;
    while (index_[i].first != nullptr) i = (i + 1) & mask;
    index_[i] = {t, info};
    ++used_;
}

Result<TypeInfo*> TypeCache::insert(PyTypeObject* t) {
    if (TypeInfo* known = find_indexed(t)) {
        slots_[index(t)] = {t, known};
        return known;
    }
    PyObject* type_obj = reinterpret_cast<PyObject*>(t);
    MAVU_TRY_ASSIGN(name, checked(compat::call_one(helpers->type_name.get(), type_obj)));
    Py_ssize_t n = 0;
    const char* text = PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8AndSize(name.get(), &n) : nullptr;
    if (text == nullptr) {
        if (PyErr_Occurred()) return PyErr::fetch();
        return PyErr::format(PyExc_SystemError, "a type name is not a str");
    }
    // The Python call may have run another encoding that added this type.
    if (TypeInfo* known = find_indexed(t)) return known;
    MAVU_TRY_ASSIGN(weak, checked(PyWeakref_NewRef(type_obj, nullptr)));
    auto info = std::make_unique<TypeInfo>(t, std::move(weak));
    info->name_.assign(text, size_t(n));
    Writer w;
    msgpack::write_str(w, text, size_t(n));
    info->packed_name_.assign(w.data(), w.size());
    TypeInfo* raw = info.get();
    entries_.push_back(std::move(info));
    // The entry of a type that died at this address is replaced.
    if (!replace_indexed(t, raw)) add_indexed(t, raw);
    slots_[index(t)] = {t, raw};
    return raw;
}

void TypeCache::leave() {
    if (--running_ == 0 && (stale_ || entries_.size() >= kMaxEntries)) clear();
}

void TypeCache::clear_when_idle() {
    stale_ = true;
    if (running_ == 0) clear();
}

void TypeCache::clear() {
    stale_ = false;
    for (Slot& s : slots_) s = Slot{};
    std::vector<std::unique_ptr<TypeInfo>> old;
    old.swap(entries_);
    index_.clear();
    used_ = 0;
    // Releasing the types may run finalizers: the table is consistent by now.
    old.clear();
}

}  // namespace mavu::ser
