// The one MessagePack writer of both extensions: the frame records and
// trace documents of the core, and the values of the value encoder.
//
// Every length and integer takes its shortest form, floats are float 64,
// numbers are big-endian (what msgspec writes, so that the encoder matches
// the Python walker byte for byte). Writing cannot fail but for memory.
//
// Three levels, each built on the one before:
//   put_* / size_*   write into memory reserved beforehand; each size_*
//                    gives the exact number of bytes its put_* writes, and
//                    each put_* returns the position after what it wrote.
//   write_*          append to an output: a Writer (the encoder's buffer)
//                    or a std::string (the core's records).
//   write_*_pair     a str key and its value, for the core's records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The few-instruction appends run for every element written; the compiler
// does not always inline them on its own.
#define MAVU_HOT inline __attribute__((always_inline))
// Their longer forms stay out of line: inlined, they make the loops that
// write many short values spill registers.
#define MAVU_WIDE inline __attribute__((noinline))

namespace mavu {

// One complete MessagePack value as bytes.
using Record = std::string;
using Buffer = std::string;

namespace msgpack {

// ---------------------------------------------------------------------------
// Into reserved memory.

inline char* put_be(char* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = char(uint8_t(v >> (8 * (bytes - 1 - i))));
    return p + bytes;
}

inline char* put_raw(char* p, std::string_view bytes) {
    // memcpy of an empty view may get a null source.
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    return p + bytes.size();
}

inline char* put_nil(char* p) {
    *p = char(0xC0);
    return p + 1;
}

inline char* put_bool(char* p, bool b) {
    *p = char(b ? 0xC3 : 0xC2);
    return p + 1;
}

inline constexpr size_t kF64Size = 9;

inline char* put_f64(char* p, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    *p = char(0xCB);
    return put_be(p + 1, bits, 8);
}

inline constexpr size_t kMaxIntSize = 9;

constexpr size_t size_uint(uint64_t v) {
    return v < 128 ? 1 : v < 256 ? 2 : v < 65536 ? 3 : v < (uint64_t(1) << 32) ? 5 : 9;
}

inline char* put_uint(char* p, uint64_t v) {
    if (v < 128) {
        *p = char(v);
        return p + 1;
    }
    if (v < 256) {
        *p = char(0xCC);
        return put_be(p + 1, v, 1);
    }
    if (v < 65536) {
        *p = char(0xCD);
        return put_be(p + 1, v, 2);
    }
    if (v < (uint64_t(1) << 32)) {
        *p = char(0xCE);
        return put_be(p + 1, v, 4);
    }
    *p = char(0xCF);
    return put_be(p + 1, v, 8);
}

constexpr size_t size_int(int64_t v) {
    return v >= 0 ? size_uint(uint64_t(v))
           : v >= -32 ? 1
           : v >= INT8_MIN ? 2
           : v >= INT16_MIN ? 3
           : v >= INT32_MIN ? 5
           : 9;
}

inline char* put_int(char* p, int64_t v) {
    if (v >= 0) return put_uint(p, uint64_t(v));
    if (v >= -32) {
        *p = char(int8_t(v));
        return p + 1;
    }
    if (v >= INT8_MIN) {
        *p = char(0xD0);
        return put_be(p + 1, uint64_t(v), 1);
    }
    if (v >= INT16_MIN) {
        *p = char(0xD1);
        return put_be(p + 1, uint64_t(v), 2);
    }
    if (v >= INT32_MIN) {
        *p = char(0xD2);
        return put_be(p + 1, uint64_t(v), 4);
    }
    *p = char(0xD3);
    return put_be(p + 1, uint64_t(v), 8);
}

inline constexpr size_t kMaxHeaderSize = 6;  // an ext 32 header

constexpr size_t size_str_header(size_t n) { return n < 32 ? 1 : n < 256 ? 2 : n < 65536 ? 3 : 5; }

inline char* put_str_header(char* p, size_t n) {
    if (n < 32) {
        *p = char(0xA0 | n);
        return p + 1;
    }
    if (n < 256) {
        *p = char(0xD9);
        return put_be(p + 1, n, 1);
    }
    if (n < 65536) {
        *p = char(0xDA);
        return put_be(p + 1, n, 2);
    }
    *p = char(0xDB);
    return put_be(p + 1, n, 4);
}

inline size_t size_str(std::string_view s) { return size_str_header(s.size()) + s.size(); }
inline char* put_str(char* p, std::string_view s) { return put_raw(put_str_header(p, s.size()), s); }

inline char* put_bin_header(char* p, size_t n) {
    if (n < 256) {
        *p = char(0xC4);
        return put_be(p + 1, n, 1);
    }
    if (n < 65536) {
        *p = char(0xC5);
        return put_be(p + 1, n, 2);
    }
    *p = char(0xC6);
    return put_be(p + 1, n, 4);
}

// Arrays and maps share their length classes.
constexpr size_t size_container_header(size_t n) { return n < 16 ? 1 : n < 65536 ? 3 : 5; }

inline char* put_container_header(char* p, size_t n, bool map) {
    if (n < 16) {
        *p = char((map ? 0x80 : 0x90) | n);
        return p + 1;
    }
    if (n < 65536) {
        *p = char(map ? 0xDE : 0xDC);
        return put_be(p + 1, n, 2);
    }
    *p = char(map ? 0xDF : 0xDD);
    return put_be(p + 1, n, 4);
}

inline char* put_array_header(char* p, size_t n) { return put_container_header(p, n, false); }
inline char* put_map_header(char* p, size_t n) { return put_container_header(p, n, true); }

// Extension header for a payload of n bytes: fixext for 1, 2, 4, 8 and 16.
constexpr size_t size_ext_header(size_t n) {
    return n == 1 || n == 2 || n == 4 || n == 8 || n == 16 ? 2 : n < 256 ? 3 : n < 65536 ? 4 : 6;
}

inline char* put_ext_header(char* p, size_t n, uint8_t code) {
    switch (n) {
        case 1: *p++ = char(0xD4); break;
        case 2: *p++ = char(0xD5); break;
        case 4: *p++ = char(0xD6); break;
        case 8: *p++ = char(0xD7); break;
        case 16: *p++ = char(0xD8); break;
        default:
            if (n < 256) {
                *p = char(0xC7);
                p = put_be(p + 1, n, 1);
            } else if (n < 65536) {
                *p = char(0xC8);
                p = put_be(p + 1, n, 2);
            } else {
                *p = char(0xC9);
                p = put_be(p + 1, n, 4);
            }
    }
    *p = char(code);
    return p + 1;
}

// Length of the complete value that starts at p (written by this writer,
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

// ---------------------------------------------------------------------------
// The value encoder's output: a growable buffer that keeps its first
// kilobyte inline, so that most values need no allocation.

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
    // Room for up to n more bytes, not counted until end_at(p) with the
    // position after what the caller wrote there.
    MAVU_HOT char* room(size_t n) {
        if (cap_ - size_ < n) expand(n);
        return data_ + size_;
    }
    MAVU_HOT void end_at(char* p) noexcept { size_ = size_t(p - data_); }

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

// ---------------------------------------------------------------------------
// Appending to an output. The two outputs meet the writers through these
// four operations; a form of at most kMaxIntSize bytes is written into room
// reserved at the end and the output then ends after it.

MAVU_HOT char* room(Writer& w, size_t n) { return w.room(n); }
MAVU_HOT void end_at(Writer& w, char* p) { w.end_at(p); }
MAVU_HOT void append_byte(Writer& w, uint8_t b) { w.byte(b); }
MAVU_HOT void append(Writer& w, std::string_view bytes) { w.bytes(bytes.data(), bytes.size()); }

inline char* room(std::string& s, size_t n) {
    size_t used = s.size();
    s.resize(used + n);
    return s.data() + used;
}
inline void end_at(std::string& s, char* p) { s.resize(size_t(p - s.data())); }
inline void append_byte(std::string& s, uint8_t b) { s.push_back(char(b)); }
inline void append(std::string& s, std::string_view bytes) { s.append(bytes); }

template <class Out>
MAVU_HOT void write_nil(Out& out) {
    append_byte(out, 0xC0);
}

template <class Out>
MAVU_HOT void write_bool(Out& out, bool b) {
    append_byte(out, b ? 0xC3 : 0xC2);
}

template <class Out>
inline void write_f64(Out& out, double d) {
    end_at(out, put_f64(room(out, kF64Size), d));
}

template <class Out>
MAVU_WIDE void write_uint_wide(Out& out, uint64_t v) {
    end_at(out, put_uint(room(out, kMaxIntSize), v));
}

// The one-byte forms inline: most ints written are small.
template <class Out>
MAVU_HOT void write_uint(Out& out, uint64_t v) {
    if (v < 128) append_byte(out, uint8_t(v));
    else write_uint_wide(out, v);
}

template <class Out>
MAVU_WIDE void write_int_wide(Out& out, int64_t v) {
    end_at(out, put_int(room(out, kMaxIntSize), v));
}

template <class Out>
MAVU_HOT void write_int(Out& out, int64_t v) {
    if (v >= -32 && v < 128) append_byte(out, uint8_t(int8_t(v)));
    else write_int_wide(out, v);
}

template <class Out>
MAVU_WIDE void write_str_header_wide(Out& out, size_t n) {
    end_at(out, put_str_header(room(out, kMaxHeaderSize), n));
}

template <class Out>
MAVU_HOT void write_str_header(Out& out, size_t n) {
    if (n < 32) append_byte(out, uint8_t(0xA0 | n));
    else write_str_header_wide(out, n);
}

template <class Out>
MAVU_HOT void write_str(Out& out, std::string_view s) {
    write_str_header(out, s.size());
    append(out, s);
}

template <class Out>
MAVU_HOT void write_str(Out& out, const char* data, size_t n) {
    write_str(out, std::string_view(data, n));
}

template <class Out>
inline void write_bin(Out& out, std::string_view bytes) {
    end_at(out, put_bin_header(room(out, kMaxHeaderSize), bytes.size()));
    append(out, bytes);
}

template <class Out>
inline void write_bin(Out& out, const char* data, size_t n) {
    write_bin(out, std::string_view(data, n));
}

template <class Out>
inline void write_array_header(Out& out, size_t n) {
    end_at(out, put_array_header(room(out, kMaxHeaderSize), n));
}

template <class Out>
inline void write_map_header(Out& out, size_t n) {
    end_at(out, put_map_header(room(out, kMaxHeaderSize), n));
}

template <class Out>
inline void write_ext_header(Out& out, size_t n, uint8_t code) {
    end_at(out, put_ext_header(room(out, kMaxHeaderSize), n, code));
}

}  // namespace msgpack

// ---------------------------------------------------------------------------
// Key and value pairs of the core's records; a key is always a str.

inline void write_str_pair(Buffer& b, std::string_view key, std::optional<std::string_view> text) {
    msgpack::write_str(b, key);
    if (text) msgpack::write_str(b, *text);
    else msgpack::write_nil(b);
}

// The encoded bytes are appended unchanged and the source is left empty.
inline void write_raw_pair(Buffer& b, std::string_view key, std::string& encoded) {
    msgpack::write_str(b, key);
    b.append(encoded);
    encoded.clear();
}

// The same for bytes that stay where they are.
inline void write_raw_value_pair(Buffer& b, std::string_view key, std::string_view encoded) {
    msgpack::write_str(b, key);
    b.append(encoded);
}

inline void write_int_pair(Buffer& b, std::string_view key, std::optional<uint64_t> value) {
    msgpack::write_str(b, key);
    if (value) msgpack::write_uint(b, *value);
    else msgpack::write_nil(b);
}

inline void write_f64_pair(Buffer& b, double value) {
    msgpack::write_str(b, "timestamp");
    msgpack::write_f64(b, value);
}

// Array header, then every record's bytes in order; the list is consumed.
inline void write_raw_frames(Buffer& b, std::vector<Record>& records) {
    msgpack::write_array_header(b, records.size());
    for (Record& r : records) b.append(r);
    records.clear();
}

}  // namespace mavu
