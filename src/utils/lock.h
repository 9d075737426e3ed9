// Mutual exclusion for state that several interpreter threads share.
//
// A thread that has to wait for a lock gives up the interpreter lock while it
// waits: the holder may be running Python code (the plugin phase does) and
// needs the interpreter lock back to finish and let go.
#pragma once

#include "utils/pyref.h"

#include <mutex>
#include <new>

namespace mavu {

class Lock {
public:
    void acquire() {
        if (m_.try_lock()) return;
        PyThreadState* saved = PyEval_SaveThread();
        m_.lock();
        // Taking the interpreter lock back can end this thread (a daemon
        // thread at interpreter exit unwinds from here); the lock must not
        // stay held by a thread that no longer exists.
        struct UnlockOnUnwind {
            std::mutex& m;
            bool armed = true;
            ~UnlockOnUnwind() {
                if (armed) m.unlock();
            }
        } guard{m_};
        PyEval_RestoreThread(saved);
        guard.armed = false;
    }
    void release() { m_.unlock(); }

    // In a child process after fork only the forking thread exists; a lock
    // that another thread held at that moment would stay held for ever.
    void reset_after_fork() { new (&m_) std::mutex(); }

private:
    std::mutex m_;
};

class LockGuard {
public:
    explicit LockGuard(Lock& l) : l_(l) { l_.acquire(); }
    ~LockGuard() { l_.release(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Lock& l_;
};

}  // namespace mavu
