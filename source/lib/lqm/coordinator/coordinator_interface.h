/*
 * The XA coordinator's entry points that the kernel calls: the first phase of
 * the queue manager's start, its stop, a connection's initialise and
 * terminate, and the end of a connection's global unit of work. Each takes
 * the caller's DapContext first and returns an internal return code.
 */
#ifndef LQM_COORDINATOR_COORDINATOR_INTERFACE_H
#define LQM_COORDINATOR_COORDINATOR_INTERFACE_H

#include "session_anchor.h"
#include "xcs_types.h"

KJM_BEGIN_C

/* Queue-manager start, before the store starts; the second argument is not used. */
KJM_EXPORT ReturnCode tmxStartup1(DapContext *context, const char *startParameters) KJM_NOEXCEPT;
/* Destroys the coordinator's set (the mode is not used); always 0. */
KJM_EXPORT ReturnCode tmxShutdown(DapContext *context, uint32_t mode) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmxInitialise(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmxTerminate(DapContext *context) KJM_NOEXCEPT;
/* action 4 commit, 5 back out: ends the thread's global unit of work. */
KJM_EXPORT ReturnCode tmxSyncPoint(DapContext *context, int32_t action) KJM_NOEXCEPT;
/* Throws the thread's global unit of work away. */
KJM_EXPORT ReturnCode tmxAbandonTransaction(DapContext *context) KJM_NOEXCEPT;

KJM_END_C

#endif
