#include "serialize/secrets.h"

#include "utils/compat.h"

namespace mavu::ser::secrets {
namespace {

template <class C>
Ref build_str(const C* p, size_t end, const Spans& spans) {
    std::u32string out;
    out.reserve(end + spans.size() * kRedactedLen);
    size_t at = 0;
    for (const Span& s : spans) {
        for (size_t i = at; i < s.start; ++i) out.push_back(char32_t(p[i]));
        for (size_t i = 0; i < kRedactedLen; ++i) out.push_back(char32_t(kRedacted[i]));
        at = s.stop;
    }
    for (size_t i = at; i < end; ++i) out.push_back(char32_t(p[i]));
    return Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), Py_ssize_t(out.size())));
}

template <class C>
Result<Ref> scrub_units(const Config& cfg, const C* p, size_t end, bool cut) {
    if (!may_hold_secret(p, end, cut)) return Ref();
    Spans spans;
    find_spans(cfg, p, end, cut, spans);
    if (spans.empty()) return Ref();
    Ref out = build_str(p, end, spans);
    if (!out) return PyErr::fetch();
    return out;
}

template <class C>
bool scrub_into(const Config& cfg, const C* p, size_t end, bool cut, std::string& out) {
    if (!may_hold_secret(p, end, cut)) return false;
    Spans spans;
    find_spans(cfg, p, end, cut, spans);
    if (spans.empty()) return false;
    std::string text;
    text.reserve(end + spans.size() * kRedactedLen);
    size_t at = 0;
    for (const Span& s : spans) {
        text.append(reinterpret_cast<const char*>(p) + at, s.start - at);
        text.append(kRedacted, kRedactedLen);
        at = s.stop;
    }
    text.append(reinterpret_cast<const char*>(p) + at, end - at);
    out = std::move(text);
    return true;
}

}  // namespace

Result<Ref> scrubbed_str(const Config& cfg, PyObject* s, Py_ssize_t end, bool cut) {
    const void* data = PyUnicode_DATA(s);
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: return scrub_units(cfg, static_cast<const uint8_t*>(data), size_t(end), cut);
        case PyUnicode_2BYTE_KIND: return scrub_units(cfg, static_cast<const uint16_t*>(data), size_t(end), cut);
        default: return scrub_units(cfg, static_cast<const uint32_t*>(data), size_t(end), cut);
    }
}

bool changes_str(const Config& cfg, PyObject* s) {
    const void* data = PyUnicode_DATA(s);
    const size_t n = size_t(PyUnicode_GET_LENGTH(s));
    Spans spans;
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: {
            auto p = static_cast<const uint8_t*>(data);
            if (!has_marks(p, n)) return false;
            find_spans(cfg, p, n, false, spans);
            break;
        }
        case PyUnicode_2BYTE_KIND: {
            auto p = static_cast<const uint16_t*>(data);
            if (!has_marks(p, n)) return false;
            find_spans(cfg, p, n, false, spans);
            break;
        }
        default: {
            auto p = static_cast<const uint32_t*>(data);
            if (!has_marks(p, n)) return false;
            find_spans(cfg, p, n, false, spans);
            break;
        }
    }
    return !spans.empty();
}

bool scrub_bytes(const Config& cfg, const char* data, size_t end, bool cut, std::string& out) {
    return scrub_into(cfg, reinterpret_cast<const uint8_t*>(data), end, cut, out);
}

void scrub_utf8(const Config& cfg, std::string& text) {
    std::string out;
    if (scrub_into(cfg, reinterpret_cast<const uint8_t*>(text.data()), text.size(), false, out)) text = std::move(out);
}

}  // namespace mavu::ser::secrets
