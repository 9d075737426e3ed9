// After fork the child has one thread. Locks that other threads held stay
// held for ever, and the random generators would repeat the parent's
// stream; both are put right in the child before any Python code runs.
#include "profiler/profiler.h"
#include "utils/chacha.h"

#include <atomic>
#include <mutex>
#include <pthread.h>

namespace mavu {
namespace {

std::atomic<uint64_t> g_fork_generation{0};

void in_child_after_fork() {
    g_fork_generation.fetch_add(1);
    MavuProfiler::reset_locks_after_fork();
}

}  // namespace

uint64_t fork_generation() noexcept { return g_fork_generation.load(std::memory_order_relaxed); }

void install_fork_handler() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, in_child_after_fork); });
}

}  // namespace mavu
