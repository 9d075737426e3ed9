#include "filters/code_cache.h"

#include "filters/frame_filter.h"
#include "utils/convert.h"

#include <iterator>

namespace mavu {
namespace {

// Called by the interpreter when a code object that holds an entry is freed.
void free_entry(void* entry) { delete static_cast<CodeEntry*>(entry); }

CodeEntry* new_entry(PyObject* code) {
    auto* entry = new CodeEntry();
    auto filename = str_view(compat::code_filename(code));
    if (filename) {
        std::string_view text = filename.value();
        entry->filename_readable = true;
        entry->fixed_rejected = fixed_rules_reject(text);
        entry->makes_attrs = makes_attrs(text);
        entry->empty_filename = text.empty();
    } else {
        PyErr_Clear();
    }
    auto name = str_view(compat::code_name(code));
    if (name) entry->name_readable = true;
    else PyErr_Clear();
    return entry;
}

}  // namespace

namespace detail {

Py_ssize_t g_extra_index = -2;

CodeEntry* new_code_entry(PyObject* code) {
    if (g_extra_index == -2) {
        // Once per process, with the interpreter lock held. The index is
        // one of a fixed number that the interpreter hands out.
        g_extra_index = compat::request_code_extra_index(free_entry);
        if (g_extra_index < 0) {
            PyErr_Clear();
            g_extra_index = -1;
        }
    }
    if (g_extra_index < 0) return nullptr;
    void* extra = nullptr;
    if (compat::code_get_extra(code, g_extra_index, &extra) < 0) {
        PyErr_Clear();
        return nullptr;
    }
    if (extra != nullptr) return static_cast<CodeEntry*>(extra);
    CodeEntry* entry = new_entry(code);
    if (compat::code_set_extra(code, g_extra_index, entry) < 0) {
        PyErr_Clear();
        delete entry;
        return nullptr;
    }
    return entry;
}

const CodeEntry::Answer* new_answer(const FilterSettings& settings, PyObject* code, CodeEntry& entry) {
    if (!entry.filename_readable || !entry.name_readable) return nullptr;
    // Both were read as UTF-8 when the entry was made; the interpreter keeps
    // the UTF-8 form with the string, so reading them again cannot fail.
    auto filename = str_view(compat::code_filename(code));
    auto name = str_view(compat::code_name(code));
    if (!filename || !name) {
        PyErr_Clear();
        return nullptr;
    }
    CodeEntry::Answer& slot = entry.answers[entry.next_answer];
    entry.next_answer = uint8_t((entry.next_answer + 1) % std::size(entry.answers));
    slot.key = settings.plugins.verdict_key.value();
    slot.verdict = verdict_of(settings, filename.value(), entry.fixed_rejected);
    slot.watched = !settings.plugins.empty() && settings.plugins.find(name.value()) != settings.plugins.end();
    return &slot;
}

}  // namespace detail
}  // namespace mavu
