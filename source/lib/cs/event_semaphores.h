/*
 * Event semaphores shared by the processes of a subpool, named by HEV (the
 * handle of their SemaphoreControlBlock, semaphore_control_blocks.h). An
 * event stays posted until it is reset: one post wakes every waiter, and a
 * wait that starts after the post returns at once.
 */
#ifndef EVENT_SEMAPHORES_H
#define EVENT_SEMAPHORES_H

#include "shared_memory_handles.h"

#ifdef __cplusplus
struct SemaphoreControlBlock;
#else
typedef struct SemaphoreControlBlock SemaphoreControlBlock;
#endif

KJM_BEGIN_C

/* EventSemType: 1 and 3 process-shared pthread objects where the platform has them
   (else a System V semaphore), 2 a System V semaphore. */
typedef uint32_t EventSemType;
#define xcsEVENT_DEFAULT 1u
#define xcsEVENT_SYSV 2u
#define xcsEVENT_DEFAULT_3 3u

/*
 * Creates an event in the subpool, posted when initial is 1, else reset. *phev is
 * NULL_HEV from the moment the type is accepted and receives the handle once the
 * event is listed. 0, 0x20806167 (type), 0x20806010 (no such subpool, or one without
 * semaphores), 0x20006037 (no shared memory or semaphore), 0x40406109, 0x40406110.
 */
KJM_EXPORT ReturnCode xcsCreateTypedEventSem(SubpoolHandle hsp, EventSemType type, uint32_t initial,
                                             HEV *phev) KJM_NOEXCEPT;
/* 0, 0x20806010, 0x40406109 (also: a process died inside the event's lock; its waiters
   are woken and the lock is repaired, the event is not posted). */
KJM_EXPORT ReturnCode xcsPostEventSem(HEV hev) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsResetEventSem(HEV hev) KJM_NOEXCEPT;
/* Timeout in milliseconds, 0 do not wait, -1 without limit: 0 posted, 0x10806020 not
   posted in time, 0x20806010, 0x40406109 (also: the process is condemned). */
KJM_EXPORT ReturnCode xcsWaitEventSem(HEV hev, int32_t timeout) KJM_NOEXCEPT;
/* 0, or 0x20806010 for a handle that is no longer listed (closed already). */
KJM_EXPORT ReturnCode xcsCloseEventSem(HEV hev) KJM_NOEXCEPT;
/* For the condemnation of a process only: wakes the sleepers of a process-shared event
   abnormally. Not traced. */
KJM_EXPORT ReturnCode xppPshareSCBAbnormalWakeup(uint32_t unused, SemaphoreControlBlock *scb) KJM_NOEXCEPT;
/*
 * For a watch of the caller's own (a word in shared memory it polls before it
 * waits on the semaphore): a seat among the yielding watchers of the subpool
 * that owns the semaphore. The ticket to give back, or 0 when every seat is
 * taken: the caller then waits on the semaphore instead of yielding. A seat is
 * given back within milliseconds; one held far longer is taken over. Not
 * traced: a step of the caller's wait, on its hot path.
 */
/*
 * A post word: a 32-bit word in shared memory that one process waits on
 * until another changes it, for a waiter that keeps its own state beside the
 * word (a queue of requests where each waiter is told its own result).
 * Nothing is registered anywhere: a killed waiter leaves nothing to undo, and
 * a killed poster leaves its waiters to their timeout, so a caller always
 * waits with a limit and looks at its state again. Not traced: a step of the
 * caller's wait, on its hot path.
 *
 * xcsWaitPostWord sleeps while *word holds expected, for at most timeout
 * milliseconds (> 0): 0 woken or the word had changed, 0x10806020 not in
 * time (or interrupted). xcsPostWord adds one to the word and wakes every
 * sleeper on it.
 */
KJM_EXPORT ReturnCode xcsWaitPostWord(uint32_t *word, uint32_t expected, int32_t timeout) KJM_NOEXCEPT;
KJM_EXPORT void xcsPostWord(uint32_t *word) KJM_NOEXCEPT;
KJM_EXPORT uint32_t xcsTakeSemWatchSeat(HQC semaphore) KJM_NOEXCEPT;
KJM_EXPORT void xcsGiveSemWatchSeat(HQC semaphore, uint32_t ticket) KJM_NOEXCEPT;

KJM_END_C

#endif
