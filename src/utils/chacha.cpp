#include "utils/chacha.h"

#include "utils/pyref.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

namespace mavu {
namespace {

inline uint32_t rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

inline void quarter(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
    a += b; d ^= a; d = rotl(d, 16);
    c += d; b ^= c; b = rotl(b, 12);
    a += b; d ^= a; d = rotl(d, 8);
    c += d; b ^= c; b = rotl(b, 7);
}

inline uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

}  // namespace

void chacha_block(int rounds, const uint8_t key[32], const uint8_t counter_nonce[16],
                  uint8_t out[64]) noexcept {
    uint32_t in[16];
    in[0] = 0x61707865;  // "expand 32-byte k"
    in[1] = 0x3320646e;
    in[2] = 0x79622d32;
    in[3] = 0x6b206574;
    for (int i = 0; i < 8; ++i) in[4 + i] = load_le32(key + 4 * i);
    for (int i = 0; i < 4; ++i) in[12 + i] = load_le32(counter_nonce + 4 * i);

    uint32_t x[16];
    std::memcpy(x, in, sizeof x);
    for (int i = 0; i < rounds; i += 2) {
        quarter(x[0], x[4], x[8], x[12]);
        quarter(x[1], x[5], x[9], x[13]);
        quarter(x[2], x[6], x[10], x[14]);
        quarter(x[3], x[7], x[11], x[15]);
        quarter(x[0], x[5], x[10], x[15]);
        quarter(x[1], x[6], x[11], x[12]);
        quarter(x[2], x[7], x[8], x[13]);
        quarter(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; ++i) store_le32(out + 4 * i, x[i] + in[i]);
}

void ThreadRandom::reseed() {
    // Every copy of this code (the test module links one of its own) needs
    // its own fork hook, so it is installed here rather than by the module.
    install_fork_handler();
    // getentropy hands out at most 256 bytes per call; 32 are asked for.
    if (getentropy(key_.data(), key_.size()) != 0) {
        throw InternalFault(std::string("getentropy failed: ") + std::strerror(errno));
    }
    counter_ = 0;
    block_pos_ = block_.size();
    since_seed_ = 0;
    fork_generation_ = fork_generation();
    seeded_ = true;
}

void ThreadRandom::refill_block() {
    uint8_t counter_nonce[16] = {};
    for (int i = 0; i < 8; ++i) counter_nonce[i] = uint8_t(counter_ >> (8 * i));
    chacha_block(kRounds, key_.data(), counter_nonce, block_.data());
    ++counter_;
    block_pos_ = 0;
}

void ThreadRandom::fill(uint8_t* out, size_t n) {
    while (n > 0) {
        // Checked per block so that one large request is rekeyed too.
        if (!seeded_ || fork_generation_ != fork_generation() || since_seed_ >= kReseedBytes) {
            reseed();
        }
        if (block_pos_ == block_.size()) refill_block();
        size_t take = block_.size() - block_pos_;
        if (take > n) take = n;
        if (take > kReseedBytes - since_seed_) take = kReseedBytes - since_seed_;
        std::memcpy(out, block_.data() + block_pos_, take);
        // Used keystream is wiped so a later memory disclosure cannot replay it.
        std::memset(block_.data() + block_pos_, 0, take);
        block_pos_ += take;
        out += take;
        n -= take;
        since_seed_ += take;
    }
}

uint64_t ThreadRandom::next_u64() {
    uint8_t b[8];
    fill(b, sizeof b);
    uint64_t v = 0;
    for (uint8_t byte : b) v = (v << 8) | byte;
    return v;
}

uint16_t ThreadRandom::next_u16() {
    uint8_t b[2];
    fill(b, sizeof b);
    return uint16_t((uint16_t(b[0]) << 8) | b[1]);
}

ThreadRandom& ThreadRandom::current() {
    thread_local ThreadRandom rng;
    return rng;
}

}  // namespace mavu
