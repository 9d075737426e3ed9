#include "serialize/names.h"

#include <cstring>

namespace mavu::ser {
namespace {

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool letter(char c) { return lower(c) || upper(c); }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void DenyList::normalize_ascii(const char* name, size_t n, std::string& out) {
    out.clear();
    bool in_separator = false;
    auto separator = [&] {
        if (!in_separator) out.push_back('_');
        in_separator = true;
    };
    for (size_t i = 0; i < n; ++i) {
        char c = name[i];
        if (i > 0) {
            char p = name[i - 1];
            // fooBar, foo2, 2foo
            if ((lower(p) && upper(c)) || (letter(p) && digit(c)) || (digit(p) && letter(c))) separator();
        }
        if (upper(c)) c = char(c - 'A' + 'a');
        if (lower(c) || digit(c)) {
            out.push_back(c);
            in_separator = false;
        } else {
            separator();
        }
    }
}

bool DenyList::matches(std::string_view name) const {
    const size_t n = name.size();
    for (size_t end = 0; end <= n; ++end) {
        // A term may end here when a "_", the end, or a final "s" follows.
        bool boundary = end == n || name[end] == '_' || (end == n - 1 && name[end] == 's');
        if (!boundary) continue;
        for (const std::string& t : terms_) {
            if (t.size() <= end && std::memcmp(name.data() + end - t.size(), t.data(), t.size()) == 0) {
                return true;
            }
        }
    }
    return false;
}

VerdictCache::VerdictCache() : slots_(kSlots) {}

VerdictCache::~VerdictCache() {
    for (Slot& s : slots_) Py_XDECREF(s.name);
}

void VerdictCache::store(PyObject* name, bool redacted, bool marks) {
    Slot& s = slots_[index(name)];
    // The old name is a str: releasing it runs no Python code.
    Ref old = Ref::steal(s.name);
    s.name = Ref::take(name).release();
    s.redacted = redacted;
    s.marks = marks;
}

}  // namespace mavu::ser
