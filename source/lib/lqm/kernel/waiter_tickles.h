/*
 * Tickle and fast transfer: how the waiting getters of a queue (GetWaiter
 * cells on its getter list, live_queues.h) are woken from other processes.
 *
 *   - kpiTickle: the store calls it whenever a message becomes available; it
 *     wakes the waiters that may take that message so they retry their get,
 *     every matching browser but at most one destructive getter that matches
 *     the message in full;
 *   - kqiTickleEarly: a put outside a unit of work offers its message first;
 *     a small non-persistent one (FastTransferBuffer bytes at most) that a
 *     waiting getter wants is copied into that getter's transfer area, and
 *     the store never sees it unless the getter does not take it;
 *   - kpiTickleOnDamage: a queue marked damaged ends every wait on it.
 *
 * A waiter moves from 0x208007F1 (waiting) to 0x00807302 (woken: try again)
 * or 0x00807303 (a message was copied in) at most once per wait; both
 * wakers consider only waiters still at 0x208007F1 and post the waiter's
 * event semaphore after writing its state. The getter reads its waiter only
 * after it took the queue lock again.
 *
 * Locks: the caller holds the queue's object lock; the waiter lists are
 * repaired (a link or unlink a dead process left half done) before every
 * walk. A delivered message lives only in the waiter's transfer area, marked
 * held there until its getter takes it or, when it does not (its
 * application gone, its wait ended by a stop, a close or a change), puts it
 * on the queue itself; it is never logged, so it is never a persistent one.
 * A waiter whose process or application died is not given a message, and the
 * store's wake-up does not count it as the getter it woke.
 */
#ifndef LQM_KERNEL_WAITER_TICKLES_H
#define LQM_KERNEL_WAITER_TICKLES_H

#include "kernel_interface.h"
#include "shared_memory_handles.h"

KJM_BEGIN_C

struct GetWaiter;

/* The store's reasons for a message becoming available that the tickle reads. */
#define kqiTICKLE_PUT_IN_UNIT 2
#define kqiTICKLE_GROUP_UNLOCKED 13

/*
 * A message became available on the queue (locked by the caller): its
 * identifiers, offset, sequence number and report class, the store's reason,
 * and whether all messages of its group and all segments of its logical
 * message are available. Returns 0.
 */
KJM_EXPORT ReturnCode kpiTickle(DapContext *context, HSHMEMB qhandle, const uint8_t *msgId, const uint8_t *correlId,
                                const uint8_t *groupId, int32_t offset, int32_t sequence, uint32_t reportClass,
                                int32_t reason, int32_t allMessages, int32_t allSegments) KJM_NOEXCEPT;

/*
 * Offers a non-persistent message put outside a unit of work to a waiting
 * getter of the queue (locked by the caller): the MessageHeader and the data
 * behind it in its area (headerLength bytes in all), then the further areas
 * in order. Returns 0; *delivered 1 when a getter holds it (it must then not
 * be stored), else 0.
 */
KJM_EXPORT ReturnCode kqiTickleEarly(DapContext *context, HSHMEMB qhandle, uint32_t putFlags, uint32_t headerLength,
                                     const MessageHeader *header, uint32_t areaCount, const void *const *areas,
                                     const uint32_t *lengths, int32_t reportLength, int32_t *delivered) KJM_NOEXCEPT;

/* Ends every wait on the damaged queue with 0x20800835; the code of the wake-up. */
KJM_EXPORT ReturnCode kpiTickleOnDamage(DapContext *context, HSHMEMB qhandle) KJM_NOEXCEPT;

/* The transfer area behind a waiter in its cell. */
KJM_EXPORT uint8_t *kqiTransferArea(struct GetWaiter *waiter) KJM_NOEXCEPT;
/* FastTransferBuffer as start-up settled it (0 to 65536 bytes). */
KJM_EXPORT uint32_t kqiFastTransferBuffer(void) KJM_NOEXCEPT;

KJM_END_C

#endif
