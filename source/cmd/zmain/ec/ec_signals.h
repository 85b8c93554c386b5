/*
 * The execution controller's signal handling. SIGTERM and SIGINT end the
 * queue manager preemptively: the handler, run by the common services' signal
 * monitor on its own thread, stores 64 into the status word with one store,
 * without the status mutex, and the controller's loop acts on it at its next
 * status read. SIGCHLD reaps every exited child and records it in the
 * ECAnchor's child-exit ring (the last ten), which only first-failure dumps
 * read; which child died is found by the controller's supervision, not here.
 *
 * Both handlers reach the session anchor through labpSessionAnchor. Whoever
 * is about to destroy the set clears labpSessionAnchor first and then calls
 * zxcQuiesceSignalHandlers, so that no handler still writes into it.
 *
 * While the controller's loop runs, both also wake its receive (as a
 * time-out), so that an end asked by signal, or the exit of the last agent
 * of an ending queue manager, is acted on at once rather than at the end of
 * a receive timeout. The link is handed over the same way: whoever removes
 * it stops the waking first and then calls zxcQuiesceSignalHandlers.
 */
#ifndef EC_SIGNALS_H
#define EC_SIGNALS_H

#include "shared_memory_handles.h"
#include "xcs_types.h"

extern "C" {

/* Registers zxcSignalHandler for SIGTERM and then, when that worked, for
   SIGINT; the code of the last registration made. */
ReturnCode zxcSetupTermination(void) noexcept;
/* SIGINT, SIGTERM: status 64 when there is a session anchor. Others: nothing. */
void zxcSignalHandler(int signal) noexcept;
/* Registers handler as the process's SIGCHLD handler; the registration's code. */
ReturnCode zxcRegisterChildTermHandler(void (*handler)(int)) noexcept;
/* SIGCHLD: reaps every exited child without waiting and records each. */
void zxcChildTermHandler(int signal) noexcept;
/* Returns once no handler is inside the session anchor. */
void zxcQuiesceSignalHandlers(void) noexcept;
/* The link whose receive the handlers wake from now on; null: none. */
void zxcWakeOnSignals(const HSHMEMB *link) noexcept;

/* Internal to the handlers: the session anchor (null when none) for the
   handler's work, and the end of that work. */
struct SessionAnchor *zxciEnterHandler(void) noexcept;
void zxciLeaveHandler(void) noexcept;
/* Wakes the controller's receive when a link was handed over; between enter and leave. */
void zxciWakeController(void) noexcept;

}  // extern "C"

#endif
