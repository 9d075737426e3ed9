// The encoder's settings (one immutable snapshot per configure() call on the
// Python side) and the Python helpers it calls for per-type facts and for
// rare outputs.
#pragma once

#include "serialize/names.h"
#include "utils/pyref.h"

#include <cstdint>
#include <utility>

namespace mavu::ser {

struct Limits {
    int64_t max_depth;
    int64_t max_items;
    int64_t max_string_length;
};

// How the full form writes objects.
struct ObjectRules {
    int64_t max_object_depth;       // objects inside this many opened ones are compact
    bool open_library_objects;      // library classes' objects opened too
    int64_t compact_attributes;     // attributes in a compact object's summary
    int64_t compact_string_length;  // characters of a str in that summary
    int64_t object_max_items;       // items per container inside an opened object
};

class Config {
public:
    Config(Limits full, Limits light, ObjectRules objects, int64_t size_budget, bool redact,
           std::vector<std::string> terms)
        : full(full), light(light), objects(objects), size_budget(size_budget),
          redact(redact && !terms.empty()), scrub(redact), deny_(std::move(terms)) {}

    const Limits full;
    const Limits light;
    const ObjectRules objects;
    const int64_t size_budget;  // per event; per value when one value is encoded alone
    const bool redact;  // false also when the deny list is empty
    const bool scrub;   // secrets inside strings are replaced (redaction is on)

    bool has_terms() const noexcept { return !deny_.empty(); }
    // Whether an ASCII name (a parameter's, inside a string) is on the
    // deny list.
    bool name_matches(const std::string& name) const {
        DenyList::normalize_ascii(name.data(), name.size(), name_scratch_);
        return deny_.matches(name_scratch_);
    }

    // Verdict for an exact str without calling Python, when the cache knows
    // it or the name is ASCII.
    std::optional<bool> quick_verdict(PyObject* name) const {
        if (auto known = verdicts_.find(name)) return known;
        return ascii_verdict(name);
    }
    // Any exact str; may call the Python normaliser.
    Result<bool> verdict(PyObject* name) const;
    // Whether a ready exact str (a dict key, an attribute name) holds "="
    // or "@": known without a search for the names the verdict cache holds.
    bool name_has_marks(PyObject* name) const;

private:
    friend class ConfigRef;
    std::optional<bool> ascii_verdict(PyObject* name) const;
    mutable long handles_ = 0;  // ConfigRefs alive; the interpreter lock orders them
    DenyList deny_;
    mutable VerdictCache verdicts_;
    mutable std::string scratch_;
    mutable std::string name_scratch_;
};

// Python callables and objects handed over by mavu.serialize.
struct Helpers {
    Ref type_name;          // type -> str
    Ref full_kind;          // type -> str naming the full form's handler
    Ref object_layout;      // type -> _Layout
    Ref type_origin;        // type -> (file or None, verdict without a file, verdict of the fixed rules)
    Ref text_form;          // type -> callable giving a value's text
    Ref normalize_name;     // str -> normalised str
    Ref error_bytes;        // (value, exc, light) -> bytes of an error marker
    Ref whole_value_error;  // (value, exc) -> bytes
    Ref deque;              // collections.deque
    Ref future_snapshot;    // future -> dict of its state and result or exception
    Ref items_of_values;    // values view -> the items view of its mapping
    Ref hidden;             // stands for a value hidden by its key among a view's entries
    Ref str_str;            // str.__str__
};

// Set once by setup(); the encoder refuses to run before.
extern Helpers* helpers;

// Shared ownership of a Config without atomic counting: every handle is
// made and dropped with the interpreter lock held.
class ConfigRef {
public:
    ConfigRef() noexcept = default;
    explicit ConfigRef(Config* c) noexcept : c_(c) {
        if (c_ != nullptr) ++c_->handles_;
    }
    ConfigRef(const ConfigRef& o) noexcept : ConfigRef(o.c_) {}
    ConfigRef& operator=(ConfigRef o) noexcept {
        std::swap(c_, o.c_);
        return *this;
    }
    ~ConfigRef() {
        if (c_ != nullptr && --c_->handles_ == 0) delete c_;
    }
    explicit operator bool() const noexcept { return c_ != nullptr; }
    const Config& operator*() const noexcept { return *c_; }

private:
    Config* c_ = nullptr;
};

ConfigRef current_config();
void set_config(ConfigRef config);

// Large settings behave as unbounded; clamping keeps the arithmetic in 64 bits.
constexpr int64_t kUnbounded = int64_t(1) << 62;

}  // namespace mavu::ser
