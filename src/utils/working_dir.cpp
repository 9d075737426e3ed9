#include "utils/working_dir.h"

#include "utils/pyref.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace mavu {
namespace {

std::atomic<bool> g_hook_installed{false};
std::atomic<long> g_pending_changes{0};  // audited chdirs not yet known to be done
thread_local long t_my_pending = 0;      // this thread's share of them
bool g_cached = false;                   // g_cwd holds a value read after the last change
std::optional<std::string> g_cwd;        // changed only with the interpreter lock held

int audit_hook(const char* event, PyObject*, void*) {
    if (event[0] == 'o' && std::strcmp(event, "os.chdir") == 0) {
        ++t_my_pending;
        g_pending_changes.fetch_add(1);
    }
    return 0;
}

std::optional<std::string> read_cwd() {
    std::string buf(256, '\0');
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) {
            buf.resize(std::strlen(buf.c_str()));
            return buf;
        }
        if (errno != ERANGE) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

}  // namespace

void install_working_dir_hook() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (PySys_AddAuditHook(audit_hook, nullptr) == 0) {
            g_hook_installed.store(true);
        } else {
            PyErr_Clear();  // another hook refused ours: read the directory every time
        }
    });
}

const std::optional<std::string>& current_working_dir() {
    if (!g_hook_installed.load(std::memory_order_relaxed) || !g_cached ||
        g_pending_changes.load(std::memory_order_relaxed) != 0) {
        g_cwd = read_cwd();
        g_cached = true;
        if (t_my_pending != 0) {
            // This thread's own changes are complete by now.
            g_pending_changes.fetch_sub(t_my_pending);
            t_my_pending = 0;
        }
    }
    return g_cwd;
}

std::string_view relative_path(std::string_view filename, const std::optional<std::string>& cwd) {
    if (!cwd || cwd->empty()) return filename;
    std::string_view dir = *cwd;
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    if (dir == "/") {
        if (filename.empty() || filename[0] != '/') return filename;
        size_t i = 0;
        while (i < filename.size() && filename[i] == '/') ++i;
        return filename.substr(i);
    }
    if (filename.size() < dir.size() || filename.compare(0, dir.size(), dir) != 0) return filename;
    if (filename.size() == dir.size()) return filename.substr(filename.size());
    if (filename[dir.size()] != '/') return filename;
    size_t i = dir.size();
    while (i < filename.size() && filename[i] == '/') ++i;
    return filename.substr(i);
}

}  // namespace mavu
