// The MessagePack the module writes itself: frame records and trace
// documents. Every length and unsigned integer takes its shortest form,
// floats are float 64, numbers are big-endian. Writing cannot fail.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavu {

// One complete MessagePack value as bytes.
using Record = std::string;
using Buffer = std::string;

namespace msgpack {

inline void put_be(Buffer& b, uint64_t v, int bytes) {
    char tmp[8];
    for (int i = 0; i < bytes; ++i) tmp[i] = char(uint8_t(v >> (8 * (bytes - 1 - i))));
    b.append(tmp, size_t(bytes));
}

inline void write_str(Buffer& b, std::string_view s) {
    size_t n = s.size();
    if (n < 32) {
        b.push_back(char(0xA0 | n));
    } else if (n < 256) {
        b.push_back(char(0xD9));
        put_be(b, n, 1);
    } else if (n < 65536) {
        b.push_back(char(0xDA));
        put_be(b, n, 2);
    } else {
        b.push_back(char(0xDB));
        put_be(b, n, 4);
    }
    b.append(s.data(), n);
}

inline void write_array_header(Buffer& b, size_t n) {
    if (n < 16) {
        b.push_back(char(0x90 | n));
    } else if (n < 65536) {
        b.push_back(char(0xDC));
        put_be(b, n, 2);
    } else {
        b.push_back(char(0xDD));
        put_be(b, n, 4);
    }
}

inline void write_map_header(Buffer& b, size_t n) {
    if (n < 16) {
        b.push_back(char(0x80 | n));
    } else if (n < 65536) {
        b.push_back(char(0xDE));
        put_be(b, n, 2);
    } else {
        b.push_back(char(0xDF));
        put_be(b, n, 4);
    }
}

inline void write_uint(Buffer& b, uint64_t v) {
    if (v < 128) {
        b.push_back(char(v));
    } else if (v < 256) {
        b.push_back(char(0xCC));
        put_be(b, v, 1);
    } else if (v < 65536) {
        b.push_back(char(0xCD));
        put_be(b, v, 2);
    } else if (v < (uint64_t(1) << 32)) {
        b.push_back(char(0xCE));
        put_be(b, v, 4);
    } else {
        b.push_back(char(0xCF));
        put_be(b, v, 8);
    }
}

inline void write_int(Buffer& b, int64_t v) {
    if (v >= 0) {
        write_uint(b, uint64_t(v));
    } else if (v >= -32) {
        b.push_back(char(int8_t(v)));
    } else if (v >= INT8_MIN) {
        b.push_back(char(0xD0));
        put_be(b, uint64_t(v), 1);
    } else if (v >= INT16_MIN) {
        b.push_back(char(0xD1));
        put_be(b, uint64_t(v), 2);
    } else if (v >= INT32_MIN) {
        b.push_back(char(0xD2));
        put_be(b, uint64_t(v), 4);
    } else {
        b.push_back(char(0xD3));
        put_be(b, uint64_t(v), 8);
    }
}

inline void write_f64(Buffer& b, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    b.push_back(char(0xCB));
    put_be(b, bits, 8);
}

inline void write_nil(Buffer& b) { b.push_back(char(0xC0)); }
inline void write_true(Buffer& b) { b.push_back(char(0xC3)); }

// Writing into memory reserved beforehand: each size_* gives the exact
// number of bytes the matching put_* writes, and each put_* returns the
// position after what it wrote. The same shortest forms as above.

inline char* put_be(char* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = char(uint8_t(v >> (8 * (bytes - 1 - i))));
    return p + bytes;
}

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

inline char* put_raw(char* p, std::string_view bytes) {
    // memcpy of an empty view may get a null source.
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    return p + bytes.size();
}

inline size_t size_str(std::string_view s) { return size_str_header(s.size()) + s.size(); }
inline char* put_str(char* p, std::string_view s) { return put_raw(put_str_header(p, s.size()), s); }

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

inline char* put_f64(char* p, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    *p = char(0xCB);
    return put_be(p + 1, bits, 8);
}

inline char* put_nil(char* p) {
    *p = char(0xC0);
    return p + 1;
}

}  // namespace msgpack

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
