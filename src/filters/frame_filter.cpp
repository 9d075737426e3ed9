#include "filters/frame_filter.h"

#include "profiler/profiler.h"
#include "utils/convert.h"

#include <mutex>

namespace mavu {
namespace {

struct FixedTables {
    std::vector<Finder> library;
    std::vector<Finder> frozen;
    std::vector<Finder> own_package;
    std::vector<Finder> generated;
};

const FixedTables& fixed_tables() {
    // Built on first use, once per process, shared by every profiler. The
    // initialiser of a function-local static runs exactly once; a thread
    // that arrives meanwhile waits for it. It calls no Python code, so the
    // wait cannot deadlock on the interpreter lock.
    static const FixedTables tables = [] {
        FixedTables t;
        t.library = build_finders({"lib/python", "/site-packages/"});
        t.frozen = build_finders({"<frozen "});
        t.own_package = build_finders({
            "/mavu/config.py", "/mavu/db.py", "/mavu/django_schema.py", "/mavu/filters/",
            "/mavu/generate_tests/", "/mavu/git.py", "/mavu/__init__.py", "/mavu/__main__.py",
            "/mavu/middleware.py", "/mavu/profiler.py", "/mavu/pytest_plugin.py",
            "/mavu/serialize.py", "/mavu/utils.py", "/mavu/version.py",
        });
        t.generated = build_finders({"<string>"});
        return t;
    }();
    return tables;
}

bool any_occurs(const std::vector<Finder>& finders, std::string_view haystack) {
    for (const Finder& f : finders) {
        if (f.occurs_in(haystack)) return true;
    }
    return false;
}

constexpr std::string_view kPytestExpression = "<pytest match expression>";
constexpr std::string_view kAttrsGenerated = "<attrs generated";
constexpr std::string_view kAttrsMake = "attr/_make.py";

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The file name of a frame's code as UTF-8. A name that cannot be encoded
// (a path with bytes invalid in the file-system encoding) is treated as not
// matching: the frame is then judged by its own file name alone, and the
// event goes on instead of failing.
std::optional<std::string_view> frame_filename(PyFrameObject* frame) {
    Ref code = compat::frame_code(frame);
    auto view = str_view(compat::code_filename(code.get()));
    if (!view) {
        PyErr_Clear();
        return std::nullopt;
    }
    // The code object stays alive as long as the frame that runs it.
    return view.value();
}

// Methods that attrs generates are compiled with a caller in attr/_make.py;
// the caller's caller decides when the caller has no file name.
bool attrs_generated(PyFrameObject* frame, std::string_view co_filename) {
    if (co_filename.substr(0, kAttrsGenerated.size()) == kAttrsGenerated) return true;
    Ref caller = compat::frame_back(frame);
    if (!caller) return false;
    auto name = frame_filename(compat::as_frame(caller.get()));
    if (!name) return false;
    if (!name->empty()) return ends_with(*name, kAttrsMake);
    Ref outer = compat::frame_back(compat::as_frame(caller.get()));
    if (!outer) return false;
    auto outer_name = frame_filename(compat::as_frame(outer.get()));
    return outer_name && ends_with(*outer_name, kAttrsMake);
}

}  // namespace

std::vector<Finder> build_finders(std::vector<std::string> texts) {
    std::vector<Finder> out;
    out.reserve(texts.size());
    for (const std::string& t : texts) out.emplace_back(t);
    return out;
}

bool should_record(const MavuProfiler& profiler, PyFrameObject* frame, std::string_view co_filename) {
    // The include list wins over every other rule, so nothing else needs
    // evaluating once it matches; the rules below have no side effects
    // beyond the attrs rule's frame reads.
    if (any_occurs(profiler.include_frames, co_filename)) return true;
    const FixedTables& t = fixed_tables();
    if (any_occurs(t.library, co_filename)) return false;
    if (any_occurs(t.frozen, co_filename)) return false;
    if (any_occurs(t.own_package, co_filename)) return false;
    if (any_occurs(t.generated, co_filename)) return false;
    if (co_filename == kPytestExpression) return false;
    if (any_occurs(profiler.ignore_frames, co_filename)) return false;
    // Last, since it is the only rule that reads other frames.
    if (attrs_generated(frame, co_filename)) return false;
    return true;
}

}  // namespace mavu
