/*
 * Get: the kernel's get verb and its inner routines, which take (or browse)
 * one message from the queue an open handle reaches through the persistence
 * interface and the store; wait for one, when asked, on the connection's
 * event semaphore in heartbeat slices with a GetWaiter on the queue's getter
 * list; keep the handle's group state; run a temporary unit of work for a
 * complete logical message outside syncpoint; turn expired messages into
 * expiry reports; and send confirm-on-delivery reports.
 *
 * Locks: the get holds the queue's object lock from the path check to the
 * end, except while it sleeps, while a temporary unit of work ends and while
 * an expiry report is put. It resets its event semaphore before it releases
 * the queue to sleep, so a message that arrives in between still wakes it.
 * It never holds the kernel anchor mutex. The queue is always released and
 * the waiter always unlinked before the verb returns.
 *
 * Waits read the time and sleep through a clock that tests may replace
 * (kqiSetWaitClock), so heartbeat slices and liveness checks can be shown
 * without sleeping for them.
 */
#ifndef LQM_KERNEL_GET_MESSAGE_H
#define LQM_KERNEL_GET_MESSAGE_H

#include "kernel_interface.h"

KJM_BEGIN_C

struct KernelConnection;
struct ObjectHandle;
struct GetWaiter;

/* The wait interval without limit. */
#define kqiWAIT_UNLIMITED (-1)
/* Queue-manager status bits a first wait reads. */
#define kqiQM_QUIESCING 0x4u
#define kqiQM_STOPPING 0x8u

/*
 * What a wait reads and sleeps on: the time (milliseconds since 1970, high
 * word first; 0 or 0x20806082), a wait on an event semaphore (0 posted,
 * 0x10806020 timed out), and whether a process exists (0, or 0x20806105).
 */
typedef struct kqiWaitClock {
  ReturnCode (*Now)(uint32_t words[2]);
  ReturnCode (*Wait)(HEV event, int32_t milliseconds);
  ReturnCode (*CheckProcess)(int32_t pid);
} kqiWaitClock;

/* Replaces the clock of this process's waits; null restores the system's. */
KJM_EXPORT void kqiSetWaitClock(const kqiWaitClock *clock) KJM_NOEXCEPT;

/* kpiKJGET and kpiBrowseUnlock are declared in kernel_interface.h. */

/*
 * The get loop on the locked queue: gets, waits and gets again until a
 * message is got, the wait ends or the get fails; releases the queue.
 */
KJM_EXPORT ReturnCode kqiWaitForMessage(DapContext *context, struct KernelConnection *connection,
                                        struct ObjectHandle *handle, MessageHeader *header, uint32_t *options,
                                        uint32_t *matchOptions, int32_t waitInterval, int32_t bufferLength,
                                        void *buffer, int32_t *dataLength, void **fullCopy,
                                        int32_t *fullLength) KJM_NOEXCEPT;
/* The connection's waiter (and semaphore, made once), filled and linked on the locked queue. */
KJM_EXPORT ReturnCode kqiSetupFirstWait(DapContext *context, struct KernelConnection *connection,
                                        struct ObjectHandle *handle, const KJMD *msgDesc, uint32_t options,
                                        uint32_t matchOptions, struct GetWaiter **waiter) KJM_NOEXCEPT;
/*
 * One wait: resets the semaphore, checks the path, releases the queue,
 * sleeps in heartbeat slices until posted, the interval ran out or the
 * application died (0x40406109), and locks the queue again. The waiter's
 * state, or the failure.
 */
KJM_EXPORT ReturnCode kqiWaitForABit(DapContext *context, struct KernelConnection *connection,
                                     struct ObjectHandle *handle, struct GetWaiter *waiter,
                                     int32_t waitInterval) KJM_NOEXCEPT;
/*
 * A message handed over early to the connection's waiter on this handle and
 * not taken (its get ended another way, or the connection's handle is closed
 * for a process that died in its get): put on the handle's queue, locked by
 * the caller, as the putter would have put it. 0 when none is held; else the
 * store's code (0x20800805, 0x20800808, 0x208007EE, 0x20800835 traced: the
 * message is lost) or a common one.
 */
KJM_EXPORT ReturnCode kqiPutBackHeld(DapContext *context, struct KernelConnection *connection,
                                     struct ObjectHandle *handle) KJM_NOEXCEPT;
/* An expired message that asked for a report (the queue locked): the expiry report. */
KJM_EXPORT ReturnCode kqiExpiration(DapContext *context, struct KernelConnection *connection,
                                    struct ObjectHandle *handle, MessageHeader *header, uint32_t options,
                                    int32_t bufferLength, void *buffer, int32_t *dataLength, ReturnCode code,
                                    void **fullCopy, int32_t *fullLength) KJM_NOEXCEPT;
/* Replaces each inherited character set (-2) in the chain of headers at the front of the data. Returns 0. */
KJM_EXPORT ReturnCode kqiReplaceInheritCCSID(const KJMD *msgDesc, void *buffer, int32_t length) KJM_NOEXCEPT;

KJM_END_C

#endif
