// Redaction of names on the deny list: matching, and a cache of verdicts
// per str object.
//
// A name is normalised (word boundaries inside identifiers as "_", lower
// case, every run of other characters than a-z and 0-9 as one "_"), and a
// term matches where it ends a word of the normalised name: followed by "_",
// by the end, or by a plural "s" that ends the name. The terms arrive
// normalised by the Python side, and names that are not ASCII are
// normalised there too (Python's str.lower is the rule for them).
#pragma once

#include "utils/pyref.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavu::ser {

class DenyList {
public:
    explicit DenyList(std::vector<std::string> terms) : terms_(std::move(terms)) {}
    bool empty() const noexcept { return terms_.empty(); }
    bool matches(std::string_view normalized) const;

    // The normalised form of an ASCII name.
    static void normalize_ascii(const char* name, size_t n, std::string& out);

private:
    std::vector<std::string> terms_;
};

// Verdicts by the identity of the str object (dict keys and attribute names
// are mostly interned, so a known name costs one slot compare). Holds a
// reference to each name it keeps, so an address is never reused while it
// is in the table.
class VerdictCache {
public:
    VerdictCache();
    VerdictCache(const VerdictCache&) = delete;
    VerdictCache& operator=(const VerdictCache&) = delete;
    ~VerdictCache();

    std::optional<bool> find(PyObject* name) const noexcept {
        const Slot& s = slots_[index(name)];
        if (s.name == name) return s.redacted;
        return std::nullopt;
    }
    // Whether a known name holds "=" or "@" (so may change when secrets
    // inside strings are replaced); nullopt for a name not in the table.
    std::optional<bool> marks(PyObject* name) const noexcept {
        const Slot& s = slots_[index(name)];
        if (s.name == name) return s.marks;
        return std::nullopt;
    }
    void store(PyObject* name, bool redacted, bool marks);

private:
    static constexpr size_t kSlots = 4096;
    static size_t index(PyObject* p) noexcept {
        uint64_t x = uint64_t(reinterpret_cast<uintptr_t>(p)) >> 4;
        return size_t((x * 0x9E3779B97F4A7C15ull) >> 52) & (kSlots - 1);
    }
    struct Slot {
        PyObject* name = nullptr;
        bool redacted = false;
        bool marks = false;
    };
    std::vector<Slot> slots_;
};

}  // namespace mavu::ser
