/*
 * Holds the process-wide configuration and decides whether a name is on its deny list. ASCII names
 * are normalized and matched here, others go through the Python normaliser; both paths store the
 * verdict with the name's marks flag, which name_has_marks reads back.
 */
#include "serialize/config.h"

#include "utils/compat.h"
#include "serialize/secrets.h"

namespace mavu::ser {

Helpers* helpers = nullptr;

namespace {
ConfigRef* g_config = nullptr;  // lives as long as the process
}

ConfigRef current_config() { return g_config != nullptr ? *g_config : ConfigRef(); }
void set_config(ConfigRef config) {
    if (g_config == nullptr) g_config = new ConfigRef();
    *g_config = std::move(config);
}

// An empty result means undecided, not allowed, and leaves no Python error set.
std::optional<bool> Config::ascii_verdict(PyObject* name) const {
    if (!compat::str_ready(name)) {
        PyErr_Clear();  // the Python normaliser meets the same str and reports it
        return std::nullopt;
    }
    if (!PyUnicode_IS_ASCII(name)) return std::nullopt;
    DenyList::normalize_ascii(static_cast<const char*>(PyUnicode_DATA(name)),
                              size_t(PyUnicode_GET_LENGTH(name)), scratch_);
    bool redacted = deny_.matches(scratch_);
    verdicts_.store(name, redacted, secrets::str_has_marks(name));
    return redacted;
}

Result<bool> Config::verdict(PyObject* name) const {
    if (auto quick = quick_verdict(name)) return *quick;
    MAVU_TRY_ASSIGN(normalized, checked(compat::call_one(helpers->normalize_name.get(), name)));
    Py_ssize_t n = 0;
    // A result that is no str leaves text null without an error set, which tells the two failures
    // below apart.
    const char* text = PyUnicode_Check(normalized.get()) ? PyUnicode_AsUTF8AndSize(normalized.get(), &n) : nullptr;
    if (text == nullptr) {
        if (PyErr_Occurred()) return PyErr::fetch();
        return PyErr::format(PyExc_TypeError, "the name normaliser returned no str");
    }
    // The view borrows the characters of normalized, which must outlive the match.
    bool redacted = deny_.matches(std::string_view(text, size_t(n)));
    verdicts_.store(name, redacted, secrets::str_has_marks(name));
    return redacted;
}

bool Config::name_has_marks(PyObject* name) const {
    // A miss is computed afresh and not stored, as store() takes a verdict too.
    if (auto known = verdicts_.marks(name)) return *known;
    return secrets::str_has_marks(name);
}

}  // namespace mavu::ser
