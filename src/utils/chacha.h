// ChaCha keystream and the per-thread random generator built on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace mavu {

// One 64-byte ChaCha block. `key` is 32 bytes; `counter_nonce` is the last
// 16 bytes of the input block (words 12 to 15, little-endian), the layout
// that most libraries take as a 16-byte nonce.
void chacha_block(int rounds, const uint8_t key[32], const uint8_t counter_nonce[16],
                  uint8_t out[64]) noexcept;

// Cryptographically strong generator of one thread: ChaCha with 12 rounds,
// keyed from the operating system, rekeyed after every 64 KiB of output and
// in a child process after fork.
class ThreadRandom {
public:
    static constexpr int kRounds = 12;
    static constexpr size_t kReseedBytes = 64 * 1024;

    void fill(uint8_t* out, size_t n);
    uint64_t next_u64();
    uint16_t next_u16();

    // The calling thread's generator, created on first use.
    static ThreadRandom& current();

private:
    void reseed();
    void refill_block();

    std::array<uint8_t, 32> key_{};
    uint64_t counter_ = 0;
    std::array<uint8_t, 64> block_{};
    size_t block_pos_ = 64;      // bytes of block_ already handed out
    size_t since_seed_ = 0;      // bytes handed out since the last seeding
    uint64_t fork_generation_ = 0;
    bool seeded_ = false;
};

// Bumped in the child after every fork (see fork.cpp).
uint64_t fork_generation() noexcept;
// Installs, once per copy of the core, the handler that bumps it.
void install_fork_handler();

}  // namespace mavu
