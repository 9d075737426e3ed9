// What the handler learns once about a code object and then reuses at every
// call and return of it: the filter verdict for each profiler, whether a
// plugin watches its name, and the texts of its qualified name.
//
// Where it lives: in the code object's extra slot (co_extra), which the
// interpreter frees together with the code object. So an entry can never
// outlive its code, an address reused by a new code object never finds an
// old entry, and nothing keeps code alive that would otherwise be freed.
// A map keyed by code address would need a reference (keeping every code
// object the profiler ever saw alive) or a weak reference per code object.
//
// Which profiler an answer belongs to: a profiler's filter lists and plugin
// table are read once at construction and never change, and each profiler's
// table carries a process-unique key (`PluginTable::verdict_key`). A new
// configuration is a new profiler with a new key, so an entry never answers
// for another configuration, even at the same address. An entry keeps the
// answers of the last two profilers that asked; a third replaces the older.
//
// Only what depends on the code object alone is cached: its co_filename
// and co_name do not change once it runs (the import system corrects a
// loaded code's co_filename before running it). The attrs rule,
// which reads the frame's caller, is evaluated at every event (from the
// caller's own entry).
//
// Threads: entries are read and written with the interpreter lock held and
// without running Python code in between. Fork: the child inherits the
// entries and the keys, which stay true there.
#pragma once

#include "plugins/plugin_table.h"
#include "utils/finder.h"
#include "utils/pyref.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mavu {

// What the filters read of one profiler's configuration, fixed once it is
// made: the user's include and ignore lists, and the plugin table (which
// names are watched, and the key that tells profilers apart).
struct FilterSettings {
    const std::vector<Finder>& include_frames;
    const std::vector<Finder>& ignore_frames;
    const PluginTable& plugins;
};

// The part of the filter's decision that does not depend on the caller.
enum class Verdict : uint8_t {
    Recorded,      // named by the include list
    Rejected,      // a rule on the file name alone rejects it
    AskCaller,     // recorded unless the attrs rule holds for the caller
};

struct CodeEntry {
    // Facts of the code object alone.
    bool filename_readable = false;    // co_filename can be read as UTF-8
    bool name_readable = false;        // co_name can be read as UTF-8
    bool fixed_rejected = false;       // a fixed table or fixed text rejects the file
    bool makes_attrs = false;          // the file name ends with attr/_make.py
    bool empty_filename = false;

    // The answers of up to two profilers.
    struct Answer {
        uint64_t key = 0;              // PluginTable::verdict_key; 0: unused
        Verdict verdict = Verdict::AskCaller;
        bool watched = false;          // some plugin watches co_name
    };
    Answer answers[2];
    uint8_t next_answer = 0;           // which answer a new profiler replaces

    // Answers of inspect.getattr_static(obj, co_name) when the qualified
    // name of a method is searched (interpreters without co_qualname), each
    // valid while its class is unchanged (see qualname.cpp).
    struct StaticLookup {
        Ref getattr_static;                 // the function that answered
        PyTypeObject* klass = nullptr;      // not owned: with its tag it names one class for good
        unsigned int klass_tag = 0;         // the class's version tag then
        bool on_type = false;               // obj was the class itself, not an instance
        PyObject* attr = nullptr;           // not owned: held by the class while its tag is unchanged
        std::vector<std::pair<PyTypeObject*, unsigned int>> metaclasses;  // heap metaclasses of the MRO, tags
    };
    std::vector<StaticLookup> static_lookups;  // a few, the oldest replaced first
    uint8_t next_static_lookup = 0;

    // The last joined qualified name and the module name it was made from
    // (owned, so its address cannot be reused by another object while here).
    Ref qualname_module;
    std::string qualname_text;
};

namespace detail {
// The code-extra slot of this module: -2 until first requested, -1 when
// the interpreter had none to give (nothing is cached then).
extern Py_ssize_t g_extra_index;
CodeEntry* new_code_entry(PyObject* code);
const CodeEntry::Answer* new_answer(const FilterSettings& settings, PyObject* code, CodeEntry& entry);
}  // namespace detail

// The entry of a code object, made on first use; nullptr if the code object
// cannot hold one (no extra slot available, out of memory), with no Python
// error left set. Runs at every event, so the common case is inline.
inline CodeEntry* code_entry(PyObject* code) {
    void* extra = nullptr;
    if (detail::g_extra_index >= 0 && compat::code_get_extra(code, detail::g_extra_index, &extra) == 0 && extra) {
        return static_cast<CodeEntry*>(extra);
    }
    return detail::new_code_entry(code);
}

// The profiler's answer for this code object, computed once. nullptr when a
// name of the code cannot be read as UTF-8 (the event then fails, and its
// report must not be skipped).
inline const CodeEntry::Answer* profiler_answer(const FilterSettings& settings, PyObject* code, CodeEntry& entry) {
    const uint64_t key = settings.plugins.verdict_key.value();
    for (const CodeEntry::Answer& a : entry.answers) {
        if (a.key == key) return &a;
    }
    return detail::new_answer(settings, code, entry);
}

// True when the profiler has nothing to do for any event of this code: the
// filters reject it whatever its caller, and no plugin watches its name.
inline bool skips_code(const FilterSettings& settings, PyObject* code) {
    CodeEntry* entry = code_entry(code);
    if (entry == nullptr) return false;
    const CodeEntry::Answer* answer = profiler_answer(settings, code, *entry);
    return answer != nullptr && answer->verdict == Verdict::Rejected && !answer->watched;
}

}  // namespace mavu
