// Keyboard interrupts that arrive while an event's Python code runs.
//
// SIGINT's handler raises KeyboardInterrupt in whatever Python code the main
// thread runs at that moment, and during profiling that is often the
// serializer or a plugin called from the event handler. The handler never
// lets an exception out, so the interrupt would be lost and Ctrl-C would
// often do nothing. Instead it is noted when the event's failure is reported
// and raised again (by re-arming SIGINT) once the event is over, in the
// profiled program's own code.
#pragma once

#include "utils/pyref.h"

namespace mavu {

// A KeyboardInterrupt is the user's, not a failure of the event: true when
// `error` is one, which is then noted for redelivery instead of reported.
bool keep_if_interrupt(const PyErr& error);

// Re-arms SIGINT if a KeyboardInterrupt was swallowed during this thread's
// current event. Call it last in the event, after all Python code of it.
void redeliver_swallowed_interrupt();

// Clears the pending Python error, for code whose failure only means "no
// answer". A KeyboardInterrupt is not dropped but noted for redelivery:
// any API call that checks for signals (str(), repr(), a Python call) can
// raise it there.
void clear_error_keeping_interrupt();

}  // namespace mavu
