#include "filters/frame_filter.h"

#include "filters/code_cache.h"

#include "utils/convert.h"

#include <atomic>
#include <mutex>

namespace mavu {
namespace {

struct FixedTables {
    std::vector<Finder> library;
    std::vector<Finder> frozen;
    std::vector<Finder> generated;
};

// The folders the companion package is imported from, each ending in a
// separator. Published once, at the first registration and before any
// event asks, and never freed: verdicts cached per code object depend on it.
std::atomic<const std::vector<std::string>*> g_own_package{nullptr};

const FixedTables& fixed_tables() {
    // Built on first use, once per process, shared by every profiler. The
    // initialiser of a function-local static runs exactly once; a thread
    // that arrives meanwhile waits for it. It calls no Python code, so the
    // wait cannot deadlock on the interpreter lock.
    static const FixedTables tables = [] {
        FixedTables t;
        t.library = build_finders({"lib/python", "/site-packages/"});
        t.frozen = build_finders({"<frozen "});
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

// What the attrs rule needs of a caller's code: whether its file name can be
// read, is empty, and ends with attr/_make.py. From the code's cache entry
// when it has one. A file name that cannot be encoded (bytes invalid in the
// file-system encoding) counts as not matching, so the frame is judged by
// its own file name alone and the event goes on.
struct CallerFile {
    bool readable = false;
    bool empty = false;
    bool makes_attrs = false;
};

CallerFile caller_file(PyFrameObject* frame) {
    Ref code = compat::frame_code(frame);
    if (const CodeEntry* entry = code_entry(code.get())) {
        return {entry->filename_readable, entry->empty_filename, entry->makes_attrs};
    }
    auto view = str_view(compat::code_filename(code.get()));
    if (!view) {
        PyErr_Clear();
        return {};
    }
    return {true, view.value().empty(), ends_with(view.value(), kAttrsMake)};
}

// Methods that attrs generates are compiled with a caller in attr/_make.py;
// the caller's caller decides when the caller has no file name. (The frame's
// own "<attrs generated" file name is a rule on the file name alone.)
bool attrs_caller(PyFrameObject* frame) {
    Ref caller = compat::frame_back(frame);
    if (!caller) return false;
    CallerFile file = caller_file(compat::as_frame(caller.get()));
    if (!file.readable) return false;
    if (!file.empty) return file.makes_attrs;
    Ref outer = compat::frame_back(compat::as_frame(caller.get()));
    if (!outer) return false;
    CallerFile outer_file = caller_file(compat::as_frame(outer.get()));
    return outer_file.readable && outer_file.makes_attrs;
}

}  // namespace

std::vector<Finder> build_finders(std::vector<std::string> texts) {
    std::vector<Finder> out;
    out.reserve(texts.size());
    for (const std::string& t : texts) out.emplace_back(t);
    return out;
}

bool fixed_rules_reject(std::string_view co_filename) {
    const FixedTables& t = fixed_tables();
    if (any_occurs(t.library, co_filename)) return true;
    if (any_occurs(t.frozen, co_filename)) return true;
    if (const std::vector<std::string>* own = g_own_package.load(std::memory_order_acquire)) {
        for (const std::string& folder : *own) {
            if (co_filename.substr(0, folder.size()) == folder) return true;
        }
    }
    if (any_occurs(t.generated, co_filename)) return true;
    if (co_filename == kPytestExpression) return true;
    return co_filename.substr(0, kAttrsGenerated.size()) == kAttrsGenerated;
}

Status note_own_package_folders() {
    if (g_own_package.load(std::memory_order_acquire) != nullptr) return ok_status();
    // Every file of the package, however it was installed (site-packages, an
    // editable install, a source folder on sys.path), lies below one of the
    // folders of its __path__; a user's own folder that happens to be called
    // mavu does not.
    MAVU_TRY_ASSIGN(package, checked(PyImport_ImportModule("mavu")));
    Ref path = Ref::steal(PyObject_GetAttrString(package.get(), "__path__"));
    std::vector<std::string> folders;
    if (path) {
        auto texts = to_text_list(path);
        if (!texts.ok()) return std::move(texts).error();
        for (std::string& folder : texts.value()) {
            if (folder.empty()) continue;
            if (folder.back() != '/') folder.push_back('/');
            folders.push_back(std::move(folder));
        }
    } else {
        PyErr_Clear();  // a namespace stand-in without __path__: nothing to skip
    }
    auto* published = new std::vector<std::string>(std::move(folders));
    const std::vector<std::string>* expected = nullptr;
    // Only ever set once; a second registration that raced here keeps the first.
    if (!g_own_package.compare_exchange_strong(expected, published, std::memory_order_acq_rel)) delete published;
    return ok_status();
}

bool makes_attrs(std::string_view co_filename) { return ends_with(co_filename, kAttrsMake); }

Verdict verdict_of(const FilterSettings& settings, std::string_view co_filename, bool fixed_rejected) {
    // The include list wins over every other rule, so nothing else needs
    // evaluating once it matches.
    if (any_occurs(settings.include_frames, co_filename)) return Verdict::Recorded;
    if (fixed_rejected) return Verdict::Rejected;
    if (any_occurs(settings.ignore_frames, co_filename)) return Verdict::Rejected;
    return Verdict::AskCaller;
}

bool should_record(const FilterSettings& settings, PyFrameObject* frame, std::string_view co_filename) {
    Ref code = compat::frame_code(frame);
    const CodeEntry::Answer* answer = nullptr;
    if (CodeEntry* entry = code_entry(code.get())) answer = profiler_answer(settings, code.get(), *entry);
    Verdict verdict = answer ? answer->verdict
                             : verdict_of(settings, co_filename, fixed_rules_reject(co_filename));
    switch (verdict) {
        case Verdict::Recorded: return true;
        case Verdict::Rejected: return false;
        case Verdict::AskCaller: break;
    }
    // Last, since it is the only rule that reads other frames.
    return !attrs_caller(frame);
}

}  // namespace mavu
