// Thread identity and the user-code call site of a record.
#pragma once

#include "profiler/thread_slots.h"
#include "utils/pyref.h"

#include <optional>
#include <vector>

namespace mavu {

// Name and native id of the calling thread, as `threading` reports them.
Result<ThreadIdentity> current_thread();

struct CallSite {
    Id30 frame_id;
    int32_t line_number;
};

// The innermost recorded frame that encloses the record's frame, and the line
// it stands at. Only the last two entries of the stack can decide, so only
// they are read; no Python code runs, so the thread's own stack is read in
// place instead of a copy.
Result<std::optional<CallSite>> user_code_call_site(const std::vector<CallFrame>& stack,
                                                    const Id30* frame_id);

}  // namespace mavu
