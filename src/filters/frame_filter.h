// Which frames are recorded: the user's code, not libraries, frozen or
// generated code, nor the profiler's own package.
#pragma once

#include "filters/code_cache.h"
#include "utils/finder.h"
#include "utils/compat.h"
#include "utils/pyref.h"

#include <string_view>

namespace mavu {

bool should_record(const FilterSettings& settings, PyFrameObject* frame, std::string_view co_filename);

// The rules on the file name alone that no configuration changes: library,
// frozen, own-package and generated code, pytest's match expressions and
// attrs' generated methods.
bool fixed_rules_reject(std::string_view co_filename);

// Finds the folders the companion package is imported from, whose files are
// never recorded. Once per process, at the first registration.
Status note_own_package_folders();

// True when the file name ends with attrs' attr/_make.py.
bool makes_attrs(std::string_view co_filename);

// The verdict of the rules that do not read the caller, given what the
// fixed rules say of the file name.
Verdict verdict_of(const FilterSettings& settings, std::string_view co_filename, bool fixed_rejected);

}  // namespace mavu
