#include "utils/qualname.h"

#include "profiler/errors.h"
#include "utils/convert.h"
#include "utils/interned.h"

#if PY_VERSION_HEX < 0x030B0000
#include <opcode.h>
#endif

namespace mavu {
namespace {

std::string joined(Borrowed first, Borrowed second) {
    std::string out = text_of(first);
    out += '.';
    out += text_of(second);
    return out;
}

Result<Ref> module_name(PyFrameObject* frame) {
    MAVU_TRY_ASSIGN(globals, compat::frame_globals(frame));
    return checked(PyObject_GetItem(globals.get(), names.dunder_name));
}

// The name of a found object: its __module__ and __qualname__.
std::optional<std::string> name_of(Borrowed obj) {
    Ref module = Ref::steal(PyObject_GetAttr(obj.get(), names.dunder_module));
    if (!module) return std::nullopt;
    Ref qualname = Ref::steal(PyObject_GetAttr(obj.get(), names.dunder_qualname));
    if (!qualname) return std::nullopt;
    return joined(module, qualname);
}

// getattr_static gives a classmethod or staticmethod as the wrapper, not
// the function. From 3.10 on the wrapper carries the function's __module__
// and __qualname__; before, it has no __qualname__, so the function inside
// names it and every interpreter gives the same name.
std::optional<std::string> name_of_method(Ref attr) {
    if (PyObject_TypeCheck(attr.get(), &PyClassMethod_Type) || PyObject_TypeCheck(attr.get(), &PyStaticMethod_Type)) {
        attr = Ref::steal(PyObject_GetAttrString(attr.get(), "__func__"));
        if (!attr) return std::nullopt;
    }
    return name_of(attr);
}

// The qualified name that a class body is about to store. The compiler
// starts every class body with
//     LOAD_NAME __name__; STORE_NAME __module__
//     LOAD_CONST <qualified name>; STORE_NAME __qualname__
// so a body whose code begins that way names itself before it has run.
// Only needed where code objects have no co_qualname.
Ref class_body_qualname(PyFrameObject* frame) {
#if PY_VERSION_HEX < 0x030B0000
    Ref code_ref = compat::frame_code(frame);
    auto* code = reinterpret_cast<PyCodeObject*>(code_ref.get());
    if (code->co_flags & CO_NEWLOCALS) return {};  // a function, not a body
    if (!PyBytes_Check(code->co_code) || PyBytes_GET_SIZE(code->co_code) < 8) return {};
    const auto* op = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(code->co_code));
    auto name_is = [&](unsigned char index, const char* expected) {
        if (index >= PyTuple_GET_SIZE(code->co_names)) return false;
        PyObject* name = PyTuple_GET_ITEM(code->co_names, index);
        return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, expected) == 0;
    };
    if (op[0] != LOAD_NAME || !name_is(op[1], "__name__")) return {};
    if (op[2] != STORE_NAME || !name_is(op[3], "__module__")) return {};
    if (op[4] != LOAD_CONST || op[6] != STORE_NAME || !name_is(op[7], "__qualname__")) return {};
    if (op[5] >= PyTuple_GET_SIZE(code->co_consts)) return {};
    PyObject* qualname = PyTuple_GET_ITEM(code->co_consts, op[5]);
    if (!PyUnicode_Check(qualname)) return {};
    return Ref::take(qualname);
#else
    (void)frame;
    return {};
#endif
}

enum class Lookup { Found, Missing, Failed };

// Item access where KeyError means "go on searching".
Lookup lookup(Borrowed container, Borrowed key, Ref& out) {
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
            Ref attr = Ref::steal(PyObject_CallFunctionObjArgs(getattr_static.get(), self.get(), co_name.get(), nullptr));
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
                Ref attr = Ref::steal(PyObject_CallFunctionObjArgs(getattr_static.get(), cls.get(), co_name.get(), nullptr));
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
        Ref module = Ref::steal(PyObject_GetItem(globals.value().get(), names.dunder_name));
        if (!module) return std::nullopt;
        return joined(module, class_qualname);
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

}  // namespace

Result<bool> get_qualname(PyFrameObject* frame, std::string& out) {
    out.clear();
    Ref code = compat::frame_code(frame);
#if PY_VERSION_HEX >= 0x030B0000
    PyObject* qualname = reinterpret_cast<PyCodeObject*>(code.get())->co_qualname;
    MAVU_TRY_ASSIGN(module, module_name(frame));
    append_text(out, module);
    out += '.';
    append_text(out, qualname);
    return true;
#else
    PyObject* co_name = compat::code_name(code.get());
    MAVU_TRY_ASSIGN(name, str_view(co_name));
    if (name == "<module>") {
        MAVU_TRY_ASSIGN(module, module_name(frame));
        append_text(out, module);
        out += ".<module>";
        return true;
    }
    std::optional<std::string> found = _get_qualname_inner(frame, co_name);
    if (!found) return false;
    out = std::move(*found);
    return true;
#endif
}

}  // namespace mavu
