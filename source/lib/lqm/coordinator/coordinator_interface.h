/*
 * The XA coordinator's entry points that other subsystems call: the two
 * phases of the queue manager's start (the kernel calls the first before the
 * store starts, the persistence start-up the second after its restart), its
 * stop, a connection's initialise and terminate, the end of a connection's
 * global unit of work, and the resource-manager configuration for the
 * kernel's inquiry and for the application library. Each that takes a
 * DapContext takes it first; all return an internal return code.
 */
#ifndef LQM_COORDINATOR_COORDINATOR_INTERFACE_H
#define LQM_COORDINATOR_COORDINATOR_INTERFACE_H

#include "lqm/transactions/transaction_identifiers.h"
#include "session_anchor.h"
#include "xcs_types.h"

KJM_BEGIN_C

/* Queue-manager start, before the store starts; the second argument is not used. Makes the
   coordinator's set and its resource-manager list (every switch checked); a failure leaves
   no set. 0, 0x40007072 and 0x20007626 (configuration), 0x20800817, 0x20800836, 0x20800893,
   the stop codes. */
KJM_EXPORT ReturnCode tmxStartup1(DapContext *context, const char *startParameters) KJM_NOEXCEPT;
/* Queue-manager start after the store's restart: the transaction state and the start-up
   context's thread anchor. 0, 0x40406110 (an unfinished logged participant list), storage codes. */
KJM_EXPORT ReturnCode tmxStartup2(DapContext *context) KJM_NOEXCEPT;
/* Destroys the coordinator's set once no process uses it (the mode is not used); always 0. */
KJM_EXPORT ReturnCode tmxShutdown(DapContext *context, uint32_t mode) KJM_NOEXCEPT;
/* Connects the process to the coordinator's set and gives the context its thread anchor. */
KJM_EXPORT ReturnCode tmxInitialise(DapContext *context) KJM_NOEXCEPT;
/* Disconnects and frees the context's thread anchor: the free's result. */
KJM_EXPORT ReturnCode tmxTerminate(DapContext *context) KJM_NOEXCEPT;
/* action 4 commit, 5 back out: ends the thread's global unit of work. */
KJM_EXPORT ReturnCode tmxSyncPoint(DapContext *context, int32_t action) KJM_NOEXCEPT;
/* Throws the thread's global unit of work away. */
KJM_EXPORT ReturnCode tmxAbandonTransaction(DapContext *context) KJM_NOEXCEPT;
/* Begins a global unit of work for the thread over the listed external rmids (openOption 0x1:
   the application opened them itself): 0, or 0x10800849 / 0x1080084A with the unit of work
   begun; an error with none begun (0x20800850 while one is under way). */
KJM_EXPORT ReturnCode tmxBeginTransaction(DapContext *context, int32_t count, const int32_t *rmids,
                                          struct XID *xid, int32_t *startedCount, int32_t *startedRmids,
                                          int32_t openOption) KJM_NOEXCEPT;
/* The listed resource managers stop being participants of the thread's unit of work. */
KJM_EXPORT ReturnCode tmxRemoveParticipants(DapContext *context, int32_t count, const int32_t *rmids) KJM_NOEXCEPT;

/* The in-doubt units of work as XATranRecords, resumable per thread (option 0x1 starts again):
   0 with more to come, 0x00007058 at the end, 0x00007036 when one record does not fit. */
KJM_EXPORT ReturnCode tmxInquireXATransactions(DapContext *context, uint32_t bufferLength, void *buffer,
                                               uint32_t options, uint32_t *rmCount,
                                               uint32_t *recordCount) KJM_NOEXCEPT;
/* Drives every in-doubt unit of work to its outcome again. */
KJM_EXPORT ReturnCode tmxResolveXATransactions(DapContext *context) KJM_NOEXCEPT;
/* The operator's word that participant rmid of the in-doubt unit of work has its outcome. */
KJM_EXPORT ReturnCode tmxDeliverOutcome(DapContext *context, TranNum number, int32_t rmid) KJM_NOEXCEPT;

/* The TranNum of the context's current global unit of work (the store's branch of it);
   0x20800893 after a report when the context has none. */
KJM_EXPORT ReturnCode tmxCurrentTranNum(DapContext *context, TranNum *number) KJM_NOEXCEPT;

/* One RMInfo (36 bytes) per entry, entry 0 first: 0 with *count, or 0x00007036 with
   *required when the buffer is smaller than that. The first argument is not used. */
KJM_EXPORT ReturnCode tmxInquireResourceMgrs(void *unused, uint32_t bufferLength, void *buffer, uint32_t *count,
                                             uint32_t *required) KJM_NOEXCEPT;
/* The RMConfigRecords of entries 1..configured count for an application (null and 0 without
   any); 0x20800893 while the list is not settled. The caller copies them at once. */
KJM_EXPORT ReturnCode tmxSetRMConfiguration(void **address, uint32_t *length) KJM_NOEXCEPT;

KJM_END_C

#endif
