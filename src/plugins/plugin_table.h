// Plugins: chosen functions whose calls and returns become records of their
// own. The table maps a function name (co_name) to the processors that watch
// it, so a function that no plugin watches costs one hash lookup.
#pragma once

#include "utils/address_map.h"
#include "utils/finder.h"
#include "utils/ids.h"
#include "utils/pyref.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace mavu {

struct PluginProcessor {
    Finder path_fragment;                                  // file-name test
    AddressMap<Id30> plugin_frame_ids;                     // call ids by frame address
    std::string call_type;
    std::string return_type;
    std::optional<std::string> subtype;
    std::optional<std::vector<std::string>> events;        // accepted event names
    Ref context;                                           // dict shared per definition
    Ref call;                                              // predicate, may be empty
    Ref process;                                           // record extender, may be empty
};

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// A process-unique number, never reused: the key under which the per-code
// cache keeps one profiler's verdicts. A copy gets a number of its own.
class VerdictKey {
public:
    VerdictKey() noexcept : value_(next()) {}
    VerdictKey(const VerdictKey&) noexcept : value_(next()) {}
    VerdictKey& operator=(const VerdictKey&) noexcept {
        value_ = next();
        return *this;
    }
    VerdictKey(VerdictKey&&) noexcept = default;
    VerdictKey& operator=(VerdictKey&&) noexcept = default;
    uint64_t value() const noexcept { return value_; }

private:
    static uint64_t next() noexcept;
    uint64_t value_;
};

// The table of one profiler. Its key stands for the whole configuration
// that the filters read (the include and ignore lists and this table):
// none of it changes after the profiler is built, and the table is moved
// into the profiler once, key and all.
struct PluginTable
    : std::unordered_map<std::string, std::vector<PluginProcessor>, StringHash, std::equal_to<>> {
    VerdictKey verdict_key;
};

// Asks the companion package for the plugin definitions and compiles them.
Result<PluginTable> load_plugins(Borrowed config);

}  // namespace mavu
