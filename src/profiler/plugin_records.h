// The plugin phase of one event: records of the plugins that watch the
// event's function, appended to the event's batch.
#pragma once

#include "profiler/profiler.h"

namespace mavu {

void run_plugin_phase(MavuProfiler& profiler, const EventInfo& info, Batch& batch);

}  // namespace mavu
