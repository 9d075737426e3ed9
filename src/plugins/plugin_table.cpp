/*
 * Turns the plugin definitions that Python code supplies into a table from code name to the
 * processors registered for it. load_plugins fetches the list and walks it, and each definition
 * yields one context and then one processor per name. A plugin package that breaks its own
 * contract ends in an internal fault, whereas an error within a definition is returned to the
 * caller as a Python error. All of this calls into the interpreter, so the GIL must be held.
 */
#include "plugins/plugin_table.h"

#include "utils/convert.h"
#include "utils/interned.h"

#include <atomic>

namespace mavu {

uint64_t VerdictKey::next() noexcept {
    // Starts at 1: a cache answer with key 0 is an unused one.
    static std::atomic<uint64_t> counter{0};
    // fetch_add returns the value before the addition, so the first key is 0 + 1 = 1. Relaxed
    // order is enough, since keys only need to differ.
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

// The dictionary's own lookup of an optional key: a missing key is no error.
Borrowed optional_item(Borrowed dict, PyObject* key) {
    // The result is borrowed from the dict, so a caller that keeps it must take its own reference.
    PyObject* v = PyDict_GetItemWithError(dict.get(), key);
    if (v == nullptr && PyErr_Occurred()) fault_with_error("a string is always a valid dict key", PyErr::fetch());
    return v;
}

// Required keys go through PyObject_GetItem, so a missing one comes back as an error, unlike the
// optional keys.
Result<PluginProcessor> make_processor(Borrowed definition, const Ref& context) {
    MAVU_TRY_ASSIGN(fragment_obj, checked(PyObject_GetItem(definition.get(), names.path_fragment)));
    // A view into the text of `fragment_obj`, which has to stay in scope until the Finder is built
    // from it.
    MAVU_TRY_ASSIGN(fragment, str_view(fragment_obj));
    MAVU_TRY_ASSIGN(call_type_obj, checked(PyObject_GetItem(definition.get(), names.call_type)));
    MAVU_TRY_ASSIGN(call_type, to_text(call_type_obj));
    MAVU_TRY_ASSIGN(return_type_obj, checked(PyObject_GetItem(definition.get(), names.return_type)));
    MAVU_TRY_ASSIGN(return_type, to_text(return_type_obj));

    std::optional<std::string> subtype;
    if (Borrowed s = optional_item(definition, names.subtype)) {
        MAVU_TRY_ASSIGN(text, to_text(s));
        subtype = std::move(text);
    }
    // None counts as missing for these and for the events, and leaves the reference empty.
    Ref call, process;
    if (Borrowed c = optional_item(definition, names.call); c && c.get() != Py_None) call = Ref::take(c);
    if (Borrowed p = optional_item(definition, names.process); p && p.get() != Py_None) process = Ref::take(p);
    // No events key and an empty list stay distinct: an empty optional against a present list of
    // length 0.
    std::optional<std::vector<std::string>> events;
    if (Borrowed e = optional_item(definition, names.events); e && e.get() != Py_None) {
        MAVU_TRY_ASSIGN(list, to_text_list(e));
        events = std::move(list);
    }
    return PluginProcessor{Finder(fragment), {}, std::move(call_type), std::move(return_type),
                           std::move(subtype), std::move(events), context.copy(),
                           std::move(call), std::move(process)};
}

Status add_definition(PluginTable& table, Borrowed config, Borrowed definition) {
    MAVU_TRY(require_dict(definition));
    MAVU_TRY_ASSIGN(co_names, checked(PyObject_GetItem(definition.get(), names.co_names)));

    Ref context;
    Borrowed build_context = optional_item(definition, names.build_context);
    if (build_context && build_context.get() != Py_None) {
        // build_context runs once per definition, however many names it lists, and its result must
        // be a dict.
        MAVU_TRY_ASSIGN(made, call1(build_context, config));
        MAVU_TRY(require_dict(made));
        context = std::move(made);
    } else {
        MAVU_TRY_ASSIGN(fresh, checked(PyDict_New()));
        context = std::move(fresh);
    }

    MAVU_TRY_ASSIGN(it, checked(PyObject_GetIter(co_names.get())));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref item = Ref::steal(raw);
        MAVU_TRY_ASSIGN(name, to_text(item));
        // Every name reads the definition again: the processors are
        // independent, with equal values.
        MAVU_TRY_ASSIGN(processor, make_processor(definition, context));
        // A name used by several definitions collects their processors in list order, and a name
        // repeated in co_names gets one for each occurrence.
        table[std::move(name)].push_back(std::move(processor));
    }
    // PyIter_Next returns null at the end and on failure alike; only a pending exception marks the
    // failure.
    if (PyErr_Occurred()) return PyErr::fetch();
    return ok_status();
}

}  // namespace

Result<PluginTable> load_plugins(Borrowed config) {
    Ref module = Ref::steal(PyImport_Import(names.mavu_plugins));
    if (!module) fault_with_error("mavu.plugins should always be importable", PyErr::fetch());
    Ref loader = Ref::steal(PyObject_GetAttr(module.get(), names.load_plugin_data));
    if (!loader) fault_with_error("load_plugin_data should exist", PyErr::fetch());
    auto data = call1(loader, config);
    if (!data) fault_with_error("load_plugin_data should be callable", std::move(data).error());
    Ref list = std::move(data).value();
    // The unchecked list macros below are valid only on a real list.
    if (!PyList_Check(list.get())) {
        throw InternalFault("load_plugin_data should return a list: '" +
                            std::string(Py_TYPE(list.get())->tp_name) + "' object is not a list");
    }

    PluginTable table;
    Py_ssize_t initial = PyList_GET_SIZE(list.get());
    table.reserve(size_t(initial));
    // Definitions' own code may shrink the list while it is walked.
    for (Py_ssize_t i = 0; i < initial && i < PyList_GET_SIZE(list.get()); ++i) {
        // Holds its own reference, since the list's could go away while the definition's code
        // runs.
        Ref definition = Ref::take(PyList_GET_ITEM(list.get(), i));
        // The first failing definition ends the load, and the partly filled table is dropped.
        MAVU_TRY(add_definition(table, config, definition));
    }
    return table;
}

}  // namespace mavu
