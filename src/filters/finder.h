// Exact byte-substring search for one fixed needle.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace mavu {

class Finder {
public:
    explicit Finder(std::string_view needle) : needle_(needle) {}
    // Case-sensitive, byte for byte; an empty needle occurs everywhere.
    bool occurs_in(std::string_view haystack) const noexcept {
        if (needle_.size() > haystack.size()) return false;
        if (needle_.empty()) return true;
        // glibc's memmem uses a two-way search with a fast first-byte scan.
        return ::memmem(haystack.data(), haystack.size(), needle_.data(), needle_.size()) != nullptr;
    }
    const std::string& needle() const noexcept { return needle_; }

private:
    std::string needle_;
};

std::vector<Finder> build_finders(std::vector<std::string> texts);

}  // namespace mavu
