// The process's working directory, cached between changes.
//
// getcwd() costs more than ten whole profile events, so it is read again only
// after the program changed directory. The interpreter raises the audit event
// "os.chdir" (for os.chdir and os.fchdir) before the change happens, so a
// pending change is counted per thread and forgotten only by the thread that
// made it, at its next recorded event, when the change is surely done; until
// then every thread reads the directory afresh. A chdir() made directly in C
// by another extension is not seen.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mavu {

// Installs the audit hook once per process. Without it the directory is read
// at every use.
void install_working_dir_hook();

// The current directory, or nothing when it cannot be determined (removed).
const std::optional<std::string>& current_working_dir();

// The file name relative to `cwd` when `cwd` is a leading part of it,
// compared component by component; otherwise the whole file name.
std::string_view relative_path(std::string_view filename, const std::optional<std::string>& cwd);

}  // namespace mavu
