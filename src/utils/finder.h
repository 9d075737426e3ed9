// Exact byte-substring search for one fixed needle.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace mavu {

// Horspool's search: the byte under the needle's last position says how far
// the needle may jump. On file names (tens of bytes, needles of 8 to 23)
// this beats glibc's memmem, std::string_view::find and the standard
// library's searchers (benchmarks/bench_substring.py). One-byte shifts keep
// the table at 256 bytes per needle; a needle over 255 bytes only jumps less.
class Finder {
public:
    explicit Finder(std::string_view needle) : needle_(needle) {
        const size_t m = needle_.size();
        std::memset(shift_, int(std::min<size_t>(m, 255)), sizeof shift_);
        for (size_t i = 0; i + 1 < m; ++i) {
            shift_[uint8_t(needle_[i])] = uint8_t(std::min<size_t>(m - 1 - i, 255));
        }
    }

    // Case-sensitive, byte for byte; an empty needle occurs everywhere.
    bool occurs_in(std::string_view haystack) const noexcept {
        const size_t m = needle_.size();
        const size_t n = haystack.size();
        if (m > n) return false;
        if (m == 0) return true;
        const char* needle = needle_.data();
        const char* hay = haystack.data();
        const char last = needle[m - 1];
        for (size_t pos = 0; pos <= n - m;) {
            const char c = hay[pos + m - 1];
            if (c == last) {
                size_t i = m - 1;
                while (i > 0 && hay[pos + i - 1] == needle[i - 1]) --i;
                if (i == 0) return true;
            }
            pos += shift_[uint8_t(c)];
        }
        return false;
    }

    const std::string& needle() const noexcept { return needle_; }

private:
    std::string needle_;
    uint8_t shift_[256];
};

std::vector<Finder> build_finders(std::vector<std::string> texts);

}  // namespace mavu
