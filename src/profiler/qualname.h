// Qualified names of the functions that frames run, module first.
#pragma once

#include "utils/compat.h"

#include <optional>
#include <string>

namespace mavu {

// co_qualname joined to the module name where code objects have it;
// otherwise "<module>" code is named by its module, and anything else by
// searching the frame's surroundings. An error is an error of the record.
// The name is written into `out` (whose storage is reused between events);
// the result says whether there is one.
Result<bool> get_qualname(PyFrameObject* frame, std::string& out);

// The search used where code objects have no co_qualname. Nothing when
// nothing decides or anything fails.
std::optional<std::string> _get_qualname_inner(PyFrameObject* frame, Borrowed co_name);

}  // namespace mavu
