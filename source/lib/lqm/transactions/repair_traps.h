/*
 * The recovery point the transaction manager's repairs run under: a fault
 * inside a repair of shared state must not take the process down with the
 * state half repaired and nobody told; it comes back to the repair's caller,
 * which marks the record it repaired broken so that the queue manager stops.
 *
 * No state of its own; the thread's recovery stack (recovery.h).
 */
#ifndef LQM_TRANSACTIONS_REPAIR_TRAPS_H
#define LQM_TRANSACTIONS_REPAIR_TRAPS_H

#include "xcs_types.h"

/* Why a trapped run did not end in its work. */
enum atmTrapFailure { atmTRAP_FAULT = 0, atmTRAP_PUSH = 1, atmTRAP_POP = 2 };

/*
 * Runs work(arg) under a recovery point of the thread and answers its code.
 * A fault inside it returns here with the signal traps armed again, and a
 * point that cannot be pushed or popped is no better: each answers
 * failed(arg, why, reason), which marks and reports as its caller needs.
 */
KJM_EXPORT ReturnCode atmRunTrapped(ReturnCode (*work)(void *arg), void *arg,
                                    ReturnCode (*failed)(void *arg, atmTrapFailure why, ReturnCode reason)) noexcept;

#endif
