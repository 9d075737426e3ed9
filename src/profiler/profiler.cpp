#include "profiler/profiler.h"

#include <unordered_set>

namespace mavu {
namespace {

// Every live profiler, for the fork handler. Touched only with the
// interpreter lock held, and by the child right after fork.
std::unordered_set<MavuProfiler*>* g_live_profilers = new std::unordered_set<MavuProfiler*>();

}  // namespace

MavuProfiler::MavuProfiler() { g_live_profilers->insert(this); }

MavuProfiler::~MavuProfiler() { g_live_profilers->erase(this); }

void MavuProfiler::reset_locks_after_fork() {
    for (MavuProfiler* p : *g_live_profilers) {
        p->trace_id_lock.reset_after_fork();
        p->frames_of_interest_lock.reset_after_fork();
        p->frames_lock.reset_after_fork();
        // Another thread may have been inside the plugin phase, holding
        // this lock while Python code ran; that thread does not exist here.
        p->plugins_lock.reset_after_fork();
        p->handover_lock.reset_after_fork();
    }
    ChunkPool::reset_after_fork();
    ThreadSlots::reset_locks_after_fork();
}

}  // namespace mavu
