/*
 * Carries a swallowed KeyboardInterrupt in one flag per thread from the two functions that note it
 * to the one that redelivers it; several interrupts within one event come back as one.
 */
#include "utils/interrupts.h"

namespace mavu {
namespace {

thread_local bool t_interrupt_swallowed = false;

}  // namespace

bool keep_if_interrupt(const PyErr& error) {
    if (!error.matches(PyExc_KeyboardInterrupt)) return false;
    t_interrupt_swallowed = true;
    return true;
}

void redeliver_swallowed_interrupt() {
    if (!t_interrupt_swallowed) return;
    t_interrupt_swallowed = false;
    // This only marks SIGINT as pending; its Python handler runs later, in the main thread.
    PyErr_SetInterrupt();
}

void clear_error_keeping_interrupt() {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) t_interrupt_swallowed = true;
    PyErr_Clear();
}

}  // namespace mavu
