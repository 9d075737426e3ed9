// Timestamps, ULIDs, frame ids ("frm_…") and trace ids ("trc_…").
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace mavu {

// Seconds since the Unix epoch from the real-time clock. Throws
// InternalFault "System time is before unix epoch" for an earlier clock.
double timestamp();

// 26-character Crockford base-32 text of a new ULID.
void new_ulid_text(char out[26]);

// A prefixed id: 4 characters of prefix and 26 of ULID, kept inline so that
// storing one costs no allocation.
struct Id30 {
    std::array<char, 30> chars{};
    std::string_view view() const noexcept { return {chars.data(), chars.size()}; }
    bool operator==(const Id30& o) const noexcept { return chars == o.chars; }
};

Id30 frame_id();
Id30 trace_id();

// The clock source; replaceable for tests of times before the epoch.
using ClockFn = void (*)(int64_t* seconds, int64_t* nanoseconds);
void set_clock_for_testing(ClockFn fn) noexcept;  // nullptr restores the real clock

}  // namespace mavu
