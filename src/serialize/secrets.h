// Secrets inside strings: the password of a URL's user part
// (scheme://user:PASSWORD@host) and the values of parameters whose names
// are on the deny list (a=1&password=x, sessionid=x; path=/,
// --token=x), each replaced by "<redacted>". The rules are
// mavu.serialize's _secret_spans; docs/serialization.md ("Redaction")
// gives them with their known imprecision.
//
// Only a text holding "=" or "@" can hold either (or, when it was cut, a
// "://" whose "@" was cut off), which one search of its code units tells:
// the rest of the work is for those.
//
// The scan is written once for any code unit: Latin-1 and byte strings,
// the two wider str kinds, and UTF-8 (whose bytes past ASCII separate
// names as the characters they encode do, so spans land alike).
#pragma once

#include "serialize/config.h"
#include "serialize/small_vec.h"
#include "utils/msgpack_writer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace mavu::ser::secrets {

using msgpack::Writer;

inline constexpr char kRedacted[] = "<redacted>";
inline constexpr size_t kRedactedLen = sizeof kRedacted - 1;

struct Span {
    size_t start;
    size_t stop;
};
using Spans = SmallVec<Span, 4>;

template <class C>
inline bool has_marks(const C* p, size_t end) {
    if constexpr (sizeof(C) == 1) {
        if (end < 32) {
            // Short texts, the common case: one pass beats two calls.
            bool found = false;
            for (size_t i = 0; i < end; ++i) found |= (p[i] == C('=')) | (p[i] == C('@'));
            return found;
        }
        return std::memchr(p, '=', end) != nullptr || std::memchr(p, '@', end) != nullptr;
    } else {
        for (size_t i = 0; i < end; ++i) {
            if (p[i] == C('=') || p[i] == C('@')) return true;
        }
        return false;
    }
}

namespace detail {

template <class C>
bool space(C c) {
    return c == C(' ') || c == C('\t') || c == C('\n') || c == C('\v') || c == C('\f') || c == C('\r');
}
template <class C>
bool authority_end(C c) {
    return c == C('/') || c == C('?') || c == C('#') || space(c);
}
template <class C>
bool value_end(C c) {
    return c == C('&') || c == C(';') || c == C('#') || space(c);
}
template <class C>
bool scheme_char(C c) {
    return (c >= C('a') && c <= C('z')) || (c >= C('A') && c <= C('Z')) || (c >= C('0') && c <= C('9')) ||
           c == C('+') || c == C('-') || c == C('.');
}
template <class C>
bool name_char(C c) {
    return c >= C(0x21) && c <= C(0x7E) && c != C('&') && c != C(';') && c != C('?') && c != C('#') && c != C('=');
}
template <class C>
size_t find(const C* p, size_t from, size_t end, C c) {
    for (size_t i = from; i < end; ++i) {
        if (p[i] == c) return i;
    }
    return end;
}
template <class C>
size_t find_scheme_mark(const C* p, size_t from, size_t end) {
    for (size_t i = from; i + 3 <= end; ++i) {
        if (p[i] == C(':') && p[i + 1] == C('/') && p[i + 2] == C('/')) return i;
    }
    return end;
}

}  // namespace detail

// Whether p[:end] may hold a secret: a "=", or a "://" with an "@" (or
// with the text cut after it). The same outcome as looking for spans,
// sooner: an e-mail address holds an "@" but no "://".
template <class C>
inline bool may_hold_secret(const C* p, size_t end, bool cut) {
    if constexpr (sizeof(C) == 1) {
        if (std::memchr(p, '=', end) != nullptr) return true;
        if (!cut && std::memchr(p, '@', end) == nullptr) return false;
        for (const C* at = p; (at = static_cast<const C*>(std::memchr(at, ':', size_t(p + end - at)))) != nullptr; ++at) {
            if (at + 3 <= p + end && at[1] == C('/') && at[2] == C('/')) return true;
        }
        return false;
    } else {
        if (detail::find(p, 0, end, C('=')) != end) return true;
        if (!cut && detail::find(p, 0, end, C('@')) == end) return false;
        return detail::find_scheme_mark(p, 0, end) != end;
    }
}

// The spans of p[:end] that hold secrets, sorted and merged; `cut`: the
// text goes on after `end`.
template <class C>
void find_spans(const Config& cfg, const C* p, size_t end, bool cut, Spans& out) {
    using namespace detail;
    // scheme://user:PASSWORD@host: only with an "@", or when cut.
    const bool urls = cut || find(p, 0, end, C('@')) != end;
    for (size_t m = urls ? find_scheme_mark(p, 0, end) : end; m != end; m = find_scheme_mark(p, m, end)) {
        const size_t a = m + 3;
        size_t z = a;
        while (z < end && !authority_end(p[z])) ++z;
        if (m > 0 && scheme_char(p[m - 1])) {
            size_t at = z;
            for (size_t i = z; i > a; --i) {
                if (p[i - 1] == C('@')) {
                    at = i - 1;
                    break;
                }
            }
            if (at != z) {
                const size_t colon = find(p, a, at, C(':'));
                if (colon + 1 < at) out.emplace_back(Span{colon + 1, at});
            } else if (cut && z == end) {
                // Cut inside the authority: the "@" after a password may be
                // in the part left out, so all after the first ":" goes.
                const size_t colon = find(p, a, z, C(':'));
                if (colon + 1 < z) out.emplace_back(Span{colon + 1, z});
            }
        }
        m = z;
    }
    // name=value, the name on the deny list
    if (cfg.has_terms()) {
        std::string name;
        for (size_t e = find(p, 0, end, C('=')); e != end; e = find(p, e, end, C('='))) {
            size_t b = e;
            while (b > 0 && name_char(p[b - 1])) --b;
            size_t after = e + 1;
            if (b < e) {
                name.clear();
                for (size_t i = b; i < e; ++i) name.push_back(char(p[i]));
                if (cfg.name_matches(name)) {
                    size_t stop = after;
                    while (stop < end && !value_end(p[stop])) ++stop;
                    if (stop > after) out.emplace_back(Span{after, stop});
                    after = stop;
                }
            }
            e = after;
            if (e >= end) break;
        }
    }
    if (out.size() > 1) {
        // Few spans: insertion sort, then merge in place.
        for (size_t i = 1; i < out.size(); ++i) {
            for (size_t j = i; j > 0 && (out[j].start < out[j - 1].start ||
                                         (out[j].start == out[j - 1].start && out[j].stop < out[j - 1].stop));
                 --j) {
                std::swap(out[j], out[j - 1]);
            }
        }
        size_t kept = 0;
        for (size_t i = 1; i < out.size(); ++i) {
            if (out[i].start <= out[kept].stop) {
                if (out[i].stop > out[kept].stop) out[kept].stop = out[i].stop;
            } else {
                out[++kept] = out[i];
            }
        }
        while (out.size() > kept + 1) out.pop_back();
    }
}

// Whether a ready str holds "=" or "@".
inline bool str_has_marks(PyObject* s) {
    const void* data = PyUnicode_DATA(s);
    const size_t n = size_t(PyUnicode_GET_LENGTH(s));
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: return has_marks(static_cast<const uint8_t*>(data), n);
        case PyUnicode_2BYTE_KIND: return has_marks(static_cast<const uint16_t*>(data), n);
        default: return has_marks(static_cast<const uint32_t*>(data), n);
    }
}

// s[:end] of an exact, ready str with its secrets replaced, as a new str;
// null when it holds none. The caller checked cfg.scrub.
Result<Ref> scrubbed_str(const Config& cfg, PyObject* s, Py_ssize_t end, bool cut);

// Whether a whole str holds a secret.
bool changes_str(const Config& cfg, PyObject* s);

// data[:end], read as Latin-1, with its secrets replaced into `out`; false
// (and `out` untouched) when it holds none.
bool scrub_bytes(const Config& cfg, const char* data, size_t end, bool cut, std::string& out);

// UTF-8 text with its secrets replaced, in place.
void scrub_utf8(const Config& cfg, std::string& text);

}  // namespace mavu::ser::secrets
