#include "profiler/qualname.h"

#include "filters/code_cache.h"
#include "utils/interrupts.h"
#include "utils/convert.h"
#include "utils/interned.h"

namespace mavu {
namespace {

std::string joined(Borrowed first, Borrowed second) {
    std::string out = text_of(first);
    out += '.';
    out += text_of(second);
    return out;
}

// None when the globals have no __name__ (code run by exec() with a dict of
// its own): Python then gives the functions defined there __module__ None,
// and their names are shown without a module part.
Result<Ref> module_name(PyFrameObject* frame) {
    MAVU_TRY_ASSIGN(globals, compat::frame_globals(frame));
    Ref name = Ref::steal(PyObject_GetItem(globals.get(), names.dunder_name));
    if (name) return name;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return PyErr::fetch();
    PyErr_Clear();
    return Ref::take(Py_None);
}

// "module.rest", or only "rest" when the module is unknown (None).
std::string with_module(Borrowed module, Borrowed rest) {
    if (module.get() == Py_None) return text_of(rest);
    return joined(module, rest);
}

// The name of a found object: its __module__ and __qualname__.
std::optional<std::string> name_of(Borrowed obj) {
    Ref module = Ref::steal(PyObject_GetAttr(obj.get(), names.dunder_module));
    if (!module) return std::nullopt;
    Ref qualname = Ref::steal(PyObject_GetAttr(obj.get(), names.dunder_qualname));
    if (!qualname) return std::nullopt;
    return with_module(module, qualname);
}

// getattr_static gives a classmethod or staticmethod as the wrapper, not
// the function. From 3.10 on the wrapper carries the function's __module__
// and __qualname__; before, it has no __qualname__, so the function inside
// names it and every interpreter gives the same name.
std::optional<std::string> name_of_method(Ref attr) {
    if (PyObject_TypeCheck(attr.get(), &PyClassMethod_Type) || PyObject_TypeCheck(attr.get(), &PyStaticMethod_Type)) {
        attr = Ref::steal(PyObject_GetAttr(attr.get(), names.dunder_func));
        if (!attr) return std::nullopt;
    }
    return name_of(attr);
}

// The qualified name that a class body is about to store, or an empty Ref.
// Only needed where code objects have no co_qualname.
Ref class_body_qualname(PyFrameObject* frame) {
    Ref code = compat::frame_code(frame);
    return Ref::take(compat::class_body_qualname(code.get()));
}

// inspect.getattr_static(obj, name) is the dearest step of the search: a
// Python function that walks the class's MRO. Its answer is kept per code
// object and reused while it cannot differ. It cannot while
// - the class (obj's type, or obj itself when obj is a class) is the same
//   and its version tag unchanged: the interpreter gives a class a new tag
//   whenever its dictionary or that of a class in its MRO, or its MRO,
//   changes, and tags are never given twice, so (address, tag) names one
//   class in one state even after the class is freed;
// - no heap metaclass of a class in the MRO changed (getattr_static skips a
//   class whose metaclass defines __dict__);
// - the instance's own __dict__ lacks the name (getattr_static would give
//   the instance's value, or weigh it against a data descriptor);
// - inspect.getattr_static is the same function.
// An answer is kept only when it was the class's own attribute by the
// interpreter's lookup and no class in the MRO defines a __dict__ of its own
// (which would change where getattr_static reads the instance's values).
// The steps after it (property's getter, __module__, __qualname__) read
// mutable attributes and run at every event.

PyObject* dunder_dict() {
    static PyObject* name = PyUnicode_InternFromString("__dict__");
    return name;
}

bool tag_is(PyTypeObject* t, unsigned int tag) {
    return PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) && t->tp_version_tag == tag;
}

// Whether some class of the MRO defines __dict__ as anything but the
// descriptor that the interpreter makes for it.
bool dict_shadowed(PyTypeObject* klass) {
    // Held: a dict lookup may run a key's __eq__, which may replace the MRO.
    Ref mro = Ref::take(klass->tp_mro);
    if (!mro || !PyTuple_Check(mro.get()) || dunder_dict() == nullptr) return true;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        PyObject* entry = PyTuple_GET_ITEM(mro.get(), i);
        if (!PyType_Check(entry)) return true;
        PyObject* dict = reinterpret_cast<PyTypeObject*>(entry)->tp_dict;
        if (dict == nullptr) continue;
        PyObject* d = PyDict_GetItemWithError(dict, dunder_dict());
        if (d == nullptr) {
            if (PyErr_Occurred()) {
                clear_error_keeping_interrupt();
                return true;
            }
            continue;
        }
        if (Py_TYPE(d) != &PyGetSetDescr_Type) return true;
        auto* descr = reinterpret_cast<PyDescrObject*>(d);
        if (descr->d_type != reinterpret_cast<PyTypeObject*>(entry)) return true;
        if (PyUnicode_Compare(descr->d_name, dunder_dict()) != 0) return true;
    }
    return false;
}

// Whether the instance's own __dict__ may hold the name (true on doubt).
bool instance_may_hold(PyObject* obj, PyObject* name) {
    PyObject** dict = _PyObject_GetDictPtr(obj);
    if (dict == nullptr || *dict == nullptr) return false;
    if (PyDict_GetItemWithError(*dict, name) != nullptr) return true;
    if (PyErr_Occurred()) {
        clear_error_keeping_interrupt();
        return true;
    }
    return false;
}

bool metaclasses_unchanged(PyTypeObject* klass, const CodeEntry::StaticLookup& known) {
    PyObject* mro = klass->tp_mro;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyTypeObject* meta = Py_TYPE(PyTuple_GET_ITEM(mro, i));
        if (!PyType_HasFeature(meta, Py_TPFLAGS_HEAPTYPE)) continue;  // immutable
        bool same = false;
        for (const auto& [m, tag] : known.metaclasses) {
            if (m == meta) {
                same = tag_is(meta, tag);
                break;
            }
        }
        if (!same) return false;
    }
    return true;
}

PyObject* known_static_attr(const CodeEntry& entry, PyObject* getattr_static, PyObject* obj, PyObject* name) {
    const bool on_type = PyType_Check(obj);
    PyTypeObject* klass = on_type ? reinterpret_cast<PyTypeObject*>(obj) : Py_TYPE(obj);
    // First, since a key's __eq__ in the instance's dict could run Python
    // code, which may change the class or this entry; nothing below does.
    if (!on_type && instance_may_hold(obj, name)) return nullptr;
    for (const CodeEntry::StaticLookup& known : entry.static_lookups) {
        if (known.klass != klass || known.on_type != on_type || known.getattr_static.get() != getattr_static) continue;
        if (!tag_is(klass, known.klass_tag) || !metaclasses_unchanged(klass, known)) return nullptr;
        return known.attr;
    }
    return nullptr;
}

void remember_static_attr(CodeEntry& entry, PyObject* getattr_static, PyObject* obj, PyObject* name, PyObject* attr) {
    if (!PyUnicode_CheckExact(name)) return;
    const bool on_type = PyType_Check(obj);
    PyTypeObject* klass = on_type ? reinterpret_cast<PyTypeObject*>(obj) : Py_TYPE(obj);
    if (!on_type && (dict_shadowed(klass) || instance_may_hold(obj, name))) return;
    CodeEntry::StaticLookup known;
    // A metaclass's tag taken before a change that Python code run by a
    // dict lookup below might make is only too old: a later miss. The class
    // and its MRO are held meanwhile.
    Ref hold_class = Ref::take(reinterpret_cast<PyObject*>(klass));
    Ref mro = Ref::take(klass->tp_mro);
    if (!mro || !PyTuple_Check(mro.get())) return;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        PyTypeObject* meta = Py_TYPE(PyTuple_GET_ITEM(mro.get(), i));
        if (!PyType_HasFeature(meta, Py_TPFLAGS_HEAPTYPE)) continue;
        bool listed = false;
        for (const auto& m : known.metaclasses) listed = listed || m.first == meta;
        if (listed) continue;
        if (dict_shadowed(meta)) return;
        (void)_PyType_Lookup(meta, dunder_dict());  // gives it a version tag
        if (!PyType_HasFeature(meta, Py_TPFLAGS_VALID_VERSION_TAG)) return;
        known.metaclasses.emplace_back(meta, meta->tp_version_tag);
    }
    // Last, and nothing in between runs Python code: the answer and the
    // class's tag belong together. The lookup gives the class a tag if it
    // has none.
    if (klass->tp_mro != mro.get()) return;  // changed meanwhile
    if (_PyType_Lookup(klass, name) != attr) return;
    if (!PyType_HasFeature(klass, Py_TPFLAGS_VALID_VERSION_TAG)) return;
    known.getattr_static = Ref::take(getattr_static);
    known.klass = klass;
    known.klass_tag = klass->tp_version_tag;
    known.on_type = on_type;
    known.attr = attr;
    constexpr size_t kKept = 4;  // classes whose instances share one method
    if (entry.static_lookups.size() < kKept) {
        entry.static_lookups.push_back(std::move(known));
    } else {
        entry.static_lookups[entry.next_static_lookup] = std::move(known);
        entry.next_static_lookup = uint8_t((entry.next_static_lookup + 1) % kKept);
    }
}

// inspect.getattr_static(obj, name) for the search of the frame's code.
Ref static_attr(PyFrameObject* frame, Borrowed getattr_static, Borrowed obj, Borrowed name) {
    if constexpr (compat::kCodeHasQualname) {
        // The search runs only without co_qualname: no answer is kept.
        return Ref::steal(PyObject_CallFunctionObjArgs(getattr_static.get(), obj.get(), name.get(), nullptr));
    }
    Ref code = compat::frame_code(frame);
    CodeEntry* entry = code_entry(code.get());
    if (entry != nullptr) {
        if (PyObject* known = known_static_attr(*entry, getattr_static.get(), obj.get(), name.get())) {
            return Ref::take(known);
        }
    }
    Ref attr = Ref::steal(PyObject_CallFunctionObjArgs(getattr_static.get(), obj.get(), name.get(), nullptr));
    if (attr && entry != nullptr) remember_static_attr(*entry, getattr_static.get(), obj.get(), name.get(), attr.get());
    return attr;
}

enum class Lookup { Found, Missing, Failed };

// Item access where KeyError means "go on searching".
Lookup lookup(Borrowed container, Borrowed key, Ref& out) {
    if (PyDict_CheckExact(container.get())) {
        // A plain dict's item access is its lookup, which reports a missing
        // key without making a KeyError first.
        PyObject* found = PyDict_GetItemWithError(container.get(), key.get());
        if (found != nullptr) {
            out = Ref::take(found);
            return Lookup::Found;
        }
        out = Ref();
        return PyErr_Occurred() ? Lookup::Failed : Lookup::Missing;
    }
    out = Ref::steal(PyObject_GetItem(container.get(), key.get()));
    if (out) return Lookup::Found;
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        return Lookup::Missing;
    }
    return Lookup::Failed;
}

std::optional<std::string> search(PyFrameObject* frame, Borrowed co_name) {
    Ref back = compat::frame_back(frame);
    if (!back) return std::nullopt;

    // A caller that holds the function in a local (nested functions).
    auto caller_locals = compat::frame_locals(compat::as_frame(back.get()));
    if (!caller_locals) return std::nullopt;
    Ref found;
    switch (lookup(caller_locals.value(), co_name, found)) {
        case Lookup::Found: return name_of(found);
        case Lookup::Failed: return std::nullopt;
        case Lookup::Missing: break;
    }

    auto locals = compat::frame_locals(frame);
    if (!locals) return std::nullopt;
    // Answered by the module cache after the first event.
    auto inspect = import_module(names.inspect);
    if (!inspect) return std::nullopt;
    Ref getattr_static = Ref::steal(PyObject_GetAttr(inspect.value().get(), names.getattr_static));
    if (!getattr_static) return std::nullopt;

    // A method: the attribute of the instance, a property by its getter.
    Ref self;
    switch (lookup(locals.value(), names.self, self)) {
        case Lookup::Found: {
            Ref attr = static_attr(frame, getattr_static, self, co_name);
            if (!attr) return std::nullopt;
            auto builtins = import_module(names.builtins);
            if (!builtins) return std::nullopt;
            Ref property = Ref::steal(PyObject_GetAttr(builtins.value().get(), names.property));
            if (!property) return std::nullopt;
            int is_property = PyObject_IsInstance(attr.get(), property.get());
            if (is_property < 0) return std::nullopt;
            if (is_property) {
                attr = Ref::steal(PyObject_GetAttr(attr.get(), names.fget));
                if (!attr) return std::nullopt;
            }
            return name_of_method(std::move(attr));
        }
        case Lookup::Failed: return std::nullopt;
        case Lookup::Missing: break;
    }

    // A classmethod or a method that takes the class.
    Ref cls;
    switch (lookup(locals.value(), names.cls, cls)) {
        case Lookup::Found:
            if (PyType_Check(cls.get())) {
                Ref attr = static_attr(frame, getattr_static, cls, co_name);
                if (!attr) return std::nullopt;
                return name_of_method(std::move(attr));
            }
            break;
        case Lookup::Failed: return std::nullopt;
        case Lookup::Missing: break;
    }

    auto globals = compat::frame_globals(frame);
    if (!globals) return std::nullopt;

    // A class body holds its own qualified name once its first lines ran;
    // at its call event only its code knows it.
    Ref class_qualname;
    switch (lookup(locals.value(), names.dunder_qualname, class_qualname)) {
        case Lookup::Found: break;
        case Lookup::Failed: return std::nullopt;
        case Lookup::Missing: class_qualname = class_body_qualname(frame); break;
    }
    if (class_qualname) {
        auto module = module_name(frame);
        if (!module) return std::nullopt;
        return with_module(module.value(), class_qualname);
    }

    // A module-level function.
    Ref function;
    if (lookup(globals.value(), co_name, function) == Lookup::Found) return name_of(function);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> _get_qualname_inner(PyFrameObject* frame, Borrowed co_name) {
    std::optional<std::string> out = search(frame, co_name);
    // Whatever failed inside the search only means "no name".
    if (PyErr_Occurred()) clear_error_keeping_interrupt();
    return out;
}

namespace {

// Appends the text of a name part; an exact str is read in place.
void append_text(std::string& out, Borrowed part) {
    if (PyUnicode_CheckExact(part.get())) {
        Py_ssize_t n = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(part.get(), &n)) {
            out.append(utf8, size_t(n));
            return;
        }
        PyErr_Clear();  // lone surrogates: text_of replaces them
    }
    out += text_of(part);
}

// The module's name, ".", then `part` (or "<module>" when there is none).
// The text depends only on the module name object and the code object, so
// it is kept in the code's cache entry while the module name is the same
// object; a str is immutable, and the entry holds it, so no other object
// can take its address meanwhile.
Result<bool> join_module_name(PyFrameObject* frame, PyObject* code, PyObject* part, std::string& out) {
    MAVU_TRY_ASSIGN(module, module_name(frame));
    CodeEntry* entry = code_entry(code);
    if (entry != nullptr && entry->qualname_module.get() == module.get()) {
        out.assign(entry->qualname_text);
        return true;
    }
    if (module.get() != Py_None) {
        append_text(out, module);
        out += '.';
    }
    if (part != nullptr) append_text(out, part);
    else out += "<module>";
    bool plain_module = PyUnicode_CheckExact(module.get()) || module.get() == Py_None;
    if (entry != nullptr && plain_module && (part == nullptr || PyUnicode_CheckExact(part))) {
        entry->qualname_module = std::move(module);
        entry->qualname_text = out;
    }
    return true;
}

}  // namespace

Result<bool> get_qualname(PyFrameObject* frame, std::string& out) {
    out.clear();
    Ref code = compat::frame_code(frame);
    if constexpr (compat::kCodeHasQualname) {
        return join_module_name(frame, code.get(), compat::code_qualname(code.get()), out);
    }
    PyObject* co_name = compat::code_name(code.get());
    MAVU_TRY_ASSIGN(name, str_view(co_name));
    if (name == "<module>") return join_module_name(frame, code.get(), nullptr, out);
    std::optional<std::string> found = _get_qualname_inner(frame, co_name);
    if (!found) return false;
    out = std::move(*found);
    return true;
}

}  // namespace mavu
