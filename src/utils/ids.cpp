#include "utils/ids.h"

#include "utils/chacha.h"
#include "utils/pyref.h"

#include <atomic>
#include <ctime>

namespace mavu {
namespace {

constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

void real_clock(int64_t* seconds, int64_t* nanoseconds) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *seconds = ts.tv_sec;
    *nanoseconds = ts.tv_nsec;
}

std::atomic<ClockFn> g_clock{real_clock};

void read_clock(int64_t* s, int64_t* ns) { g_clock.load(std::memory_order_relaxed)(s, ns); }

Id30 prefixed(const char prefix[4]) {
    Id30 id;
    for (int i = 0; i < 4; ++i) id.chars[i] = prefix[i];
    new_ulid_text(id.chars.data() + 4);
    return id;
}

}  // namespace

void set_clock_for_testing(ClockFn fn) noexcept {
    g_clock.store(fn ? fn : real_clock, std::memory_order_relaxed);
}

double timestamp() {
    int64_t s, ns;
    read_clock(&s, &ns);
    if (s < 0) throw InternalFault("System time is before unix epoch");
    return static_cast<double>(s) + static_cast<double>(ns) / 1000000000.0;
}

void new_ulid_text(char out[26]) {
    int64_t s, ns;
    read_clock(&s, &ns);
    uint64_t millis = 0;
    if (s >= 0) millis = static_cast<uint64_t>(s) * 1000 + static_cast<uint64_t>(ns) / 1000000;
    millis &= (uint64_t(1) << 48) - 1;

    ThreadRandom& rng = ThreadRandom::current();
    uint16_t mid = rng.next_u16();
    uint64_t low = rng.next_u64();

    // 128-bit value: hi = millis(48) | mid(16), lo = low(64).
    uint64_t hi = (millis << 16) | mid;
    uint64_t lo = low;
    // 26 characters of 5 bits cover 130 bits; the first holds the top 3.
    for (int i = 25; i >= 0; --i) {
        out[i] = kCrockford[lo & 31];
        lo = (lo >> 5) | (hi << 59);
        hi >>= 5;
    }
}

Id30 frame_id() { return prefixed("frm_"); }
Id30 trace_id() { return prefixed("trc_"); }

}  // namespace mavu

// The test module links a copy of this file of its own; this exported symbol
// is how it sets the clock of the copy inside mavu._mavu.
extern "C" __attribute__((visibility("default"))) void mavu_testing_set_clock(mavu::ClockFn fn) {
    mavu::set_clock_for_testing(fn);
}
