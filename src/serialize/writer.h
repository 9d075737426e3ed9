// The output buffer of one encoding and the MessagePack forms the encoder
// writes. Every length and integer takes its shortest form and floats are
// float 64, as msgspec writes them, so that the output matches the Python
// encoder byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

// The writer's few-instruction appends run for every element written;
// the compiler does not always inline them on its own.
#define MAVU_HOT inline __attribute__((always_inline))

namespace mavu::ser {

class Writer {
public:
    Writer() = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() {
        if (data_ != inline_) std::free(data_);
    }

    size_t size() const noexcept { return size_; }
    const char* data() const noexcept { return data_; }
    char* at(size_t pos) noexcept { return data_ + pos; }
    void truncate(size_t n) noexcept { size_ = n; }

    // Room for n more bytes, counted as written; the caller fills them.
    MAVU_HOT char* grow(size_t n) {
        if (cap_ - size_ < n) expand(n);
        char* p = data_ + size_;
        size_ += n;
        return p;
    }
    MAVU_HOT void byte(uint8_t b) { *grow(1) = char(b); }
    MAVU_HOT void bytes(const void* p, size_t n) {
        if (n != 0) std::memcpy(grow(n), p, n);
    }

    // Gives back heap storage beyond `keep` bytes; the contents are lost.
    void shrink(size_t keep) {
        if (data_ == inline_ || cap_ <= keep) return;
        std::free(data_);
        data_ = inline_;
        size_ = 0;
        cap_ = sizeof inline_;
    }

    // Moves the bytes from `from` to the end by `delta` (either way).
    void shift(size_t from, ptrdiff_t delta) {
        if (delta == 0) return;
        size_t tail = size_ - from;
        if (delta > 0) grow(size_t(delta));
        else size_ -= size_t(-delta);
        std::memmove(data_ + from + delta, data_ + from, tail);
    }

private:
    __attribute__((noinline)) void expand(size_t n) {
        size_t cap = cap_ * 2;
        while (cap - size_ < n) cap *= 2;
        char* p = static_cast<char*>(data_ == inline_ ? std::malloc(cap) : std::realloc(data_, cap));
        if (p == nullptr) throw std::bad_alloc();
        if (data_ == inline_) std::memcpy(p, inline_, size_);
        data_ = p;
        cap_ = cap;
    }

    char inline_[1024];
    char* data_ = inline_;
    size_t size_ = 0;
    size_t cap_ = sizeof inline_;
};

namespace mp {

inline void put_be(char* p, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) p[i] = char(uint8_t(v >> (8 * (n - 1 - i))));
}

inline void nil(Writer& w) { w.byte(0xC0); }
inline void boolean(Writer& w, bool b) { w.byte(b ? 0xC3 : 0xC2); }

inline void f64(Writer& w, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    char* p = w.grow(9);
    p[0] = char(0xCB);
    put_be(p + 1, bits, 8);
}

inline void uint_wide(Writer& w, uint64_t v) {
    if (v < 256) {
        char* p = w.grow(2);
        p[0] = char(0xCC);
        p[1] = char(v);
    } else if (v < 65536) {
        char* p = w.grow(3);
        p[0] = char(0xCD);
        put_be(p + 1, v, 2);
    } else if (v < (uint64_t(1) << 32)) {
        char* p = w.grow(5);
        p[0] = char(0xCE);
        put_be(p + 1, v, 4);
    } else {
        char* p = w.grow(9);
        p[0] = char(0xCF);
        put_be(p + 1, v, 8);
    }
}

// The one-byte forms inline: most ints written are small.
MAVU_HOT void uint(Writer& w, uint64_t v) {
    if (v < 128) w.byte(uint8_t(v));
    else uint_wide(w, v);
}

inline void sint_wide(Writer& w, int64_t v) {
    if (v >= 0) return uint_wide(w, uint64_t(v));
    int n;
    uint8_t tag;
    if (v >= INT8_MIN) n = 1, tag = 0xD0;
    else if (v >= INT16_MIN) n = 2, tag = 0xD1;
    else if (v >= INT32_MIN) n = 4, tag = 0xD2;
    else n = 8, tag = 0xD3;
    char* p = w.grow(size_t(n) + 1);
    p[0] = char(tag);
    put_be(p + 1, uint64_t(v), n);
}

MAVU_HOT void sint(Writer& w, int64_t v) {
    if (v >= -32 && v < 128) w.byte(uint8_t(int8_t(v)));
    else sint_wide(w, v);
}

// Header of a str of n bytes, past the one-byte form.
inline void str_header_wide(Writer& w, size_t n) {
    if (n < 256) {
        char* p = w.grow(2);
        p[0] = char(0xD9);
        p[1] = char(n);
    } else if (n < 65536) {
        char* p = w.grow(3);
        p[0] = char(0xDA);
        put_be(p + 1, n, 2);
    } else {
        char* p = w.grow(5);
        p[0] = char(0xDB);
        put_be(p + 1, n, 4);
    }
}

MAVU_HOT void str_header(Writer& w, size_t n) {
    if (n < 32) w.byte(uint8_t(0xA0 | n));
    else str_header_wide(w, n);
}

MAVU_HOT void str(Writer& w, const char* s, size_t n) {
    str_header(w, n);
    w.bytes(s, n);
}

inline void bin(Writer& w, const char* s, size_t n) {
    if (n < 256) {
        char* p = w.grow(2);
        p[0] = char(0xC4);
        p[1] = char(n);
    } else if (n < 65536) {
        char* p = w.grow(3);
        p[0] = char(0xC5);
        put_be(p + 1, n, 2);
    } else {
        char* p = w.grow(5);
        p[0] = char(0xC6);
        put_be(p + 1, n, 4);
    }
    w.bytes(s, n);
}

// Arrays and maps share their length classes.
inline int container_header_len(size_t n) { return n < 16 ? 1 : n < 65536 ? 3 : 5; }

inline void container_header_at(char* p, size_t n, bool map) {
    if (n < 16) {
        p[0] = char((map ? 0x80 : 0x90) | n);
    } else if (n < 65536) {
        p[0] = char(map ? 0xDE : 0xDC);
        put_be(p + 1, n, 2);
    } else {
        p[0] = char(map ? 0xDF : 0xDD);
        put_be(p + 1, n, 4);
    }
}

inline void array_header(Writer& w, size_t n) {
    container_header_at(w.grow(size_t(container_header_len(n))), n, false);
}
inline void map_header(Writer& w, size_t n) {
    container_header_at(w.grow(size_t(container_header_len(n))), n, true);
}

// Extension header for a payload of n bytes: fixext for 1, 2, 4, 8 and 16.
inline int ext_header_len(size_t n) {
    if (n == 1 || n == 2 || n == 4 || n == 8 || n == 16) return 2;
    return n < 256 ? 3 : n < 65536 ? 4 : 6;
}

inline void ext_header_at(char* p, size_t n, uint8_t code) {
    switch (n) {
        case 1: p[0] = char(0xD4); p[1] = char(code); return;
        case 2: p[0] = char(0xD5); p[1] = char(code); return;
        case 4: p[0] = char(0xD6); p[1] = char(code); return;
        case 8: p[0] = char(0xD7); p[1] = char(code); return;
        case 16: p[0] = char(0xD8); p[1] = char(code); return;
        default: break;
    }
    if (n < 256) {
        p[0] = char(0xC7);
        p[1] = char(n);
        p[2] = char(code);
    } else if (n < 65536) {
        p[0] = char(0xC8);
        put_be(p + 1, n, 2);
        p[3] = char(code);
    } else {
        p[0] = char(0xC9);
        put_be(p + 1, n, 4);
        p[5] = char(code);
    }
}

// Length of the complete value that starts at p (written by this encoder,
// so well formed).
inline size_t value_len(const char* p) {
    const uint8_t b = uint8_t(p[0]);
    auto be = [p](int off, int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | uint8_t(p[off + i]);
        return size_t(v);
    };
    auto items = [p](size_t head, size_t count) {
        size_t len = head;
        for (size_t i = 0; i < count; ++i) len += value_len(p + len);
        return len;
    };
    if (b < 0x80 || b >= 0xE0) return 1;
    if (b < 0x90) return items(1, size_t(b & 0x0F) * 2);
    if (b < 0xA0) return items(1, b & 0x0F);
    if (b < 0xC0) return 1 + (b & 0x1F);
    switch (b) {
        case 0xC0: case 0xC2: case 0xC3: return 1;
        case 0xC4: case 0xD9: return 2 + be(1, 1);
        case 0xC5: case 0xDA: return 3 + be(1, 2);
        case 0xC6: case 0xDB: return 5 + be(1, 4);
        case 0xC7: return 3 + be(1, 1);
        case 0xC8: return 4 + be(1, 2);
        case 0xC9: return 6 + be(1, 4);
        case 0xCA: return 5;
        case 0xCB: return 9;
        case 0xCC: case 0xD0: return 2;
        case 0xCD: case 0xD1: return 3;
        case 0xCE: case 0xD2: return 5;
        case 0xCF: case 0xD3: return 9;
        case 0xD4: return 3;
        case 0xD5: return 4;
        case 0xD6: return 6;
        case 0xD7: return 10;
        case 0xD8: return 18;
        case 0xDC: return items(3, be(1, 2));
        case 0xDD: return items(5, be(1, 4));
        case 0xDE: return items(3, be(1, 2) * 2);
        case 0xDF: return items(5, be(1, 4) * 2);
        default: return 1;
    }
}

}  // namespace mp
}  // namespace mavu::ser
