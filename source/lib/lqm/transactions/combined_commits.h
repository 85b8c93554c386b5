/*
 * Combined commits (combined_commits.cpp): the commit records of local
 * units, and the store work of commits whose records are on disk, carried
 * out for one another by whoever holds the commit mutex, as a group commit
 * shares one log write.
 *
 * A committer of its own local unit ends its association and queues its
 * commit record in a waiter slot; the holder of the mutex writes every
 * queued record in its hold (each unit's own records were in the log before
 * it queued) and posts each waiter after its release; the waiters force the
 * log, sharing the write, and queue their store work: so only one committer
 * at a time waits on the mutex itself.
 *
 * A committer whose commit record is forced queues itself in a waiter slot.
 * The holder of the commit mutex (a committer writing its own commit
 * record, or one of the queued) finishes every queued commit in the same
 * hold and posts each waiter its own result in its slot. A waiter that
 * finds such a carrier holding the mutex sleeps on its slot's post word
 * until it is posted, or until the carrier's release wakes it; otherwise,
 * and after a sleep that nobody ended, it takes the mutex itself (its
 * repair included) and carries the queue.
 *
 * atmCombinedCommits (block of the transaction set, handle in the
 * DapSessionData; 48 + 256 x 208 bytes):
 *        0    4  "ATCQ"                       4  4  slot count (256)
 *        8    4  1 while the holder of the commit mutex is one that carries
 *                the queue before its release: a waiter then sleeps instead of
 *                queueing for the mutex itself
 *       12    4  1 when the queue manager combines commits (atmCOMBINED_VARIABLE)
 *       16   32  one bit a slot (32-bit words: the block is 4-aligned), set
 *                from its queueing to its post: what a holder carries and a
 *                release wakes is found here, not by reading every slot
 *       48  ...  the waiter slots
 * atmCommitWaiter (208 bytes):
 *        0    4  state: 0 free, 1 being filled, 2 queued, 3 carried (by the
 *                holder of the commit mutex), 4 done; for a commit record:
 *                5 queued, 6 being written, 7 written (owing its force)
 *        4    4  post word, advanced by every post
 *        8    4  rmid of the waiting connection, 0 while free: the slot is
 *                claimed by the exchange of 0 for the claimer's rmid (which
 *                is never 0) and given back when it is 0 again
 *       12    4  result of its store commit (state 4)
 *       16   36  its TCB's block handle
 *       52    4  reserved
 *       56  148  its identifier, which no other unit ever has
 *      204    4  reserved
 *
 * Locks: a slot's state moves from queued to carried, and carried to done,
 * only under the commit mutex; the waiter alone claims a slot, moves it from
 * free to queued and done to free (and the clean-up of its dead connection,
 * under the commit mutex, frees it in any state). The queue takes no lock of its own.
 *
 * Crash: a holder killed while it writes another's commit record leaves
 * that slot being written; the mutex's next taker, after the repair that
 * finishes a commit the recovery record names, looks its unit up: gone, the
 * repair committed it whole; committing and owing its force, the record
 * was written; still active, it writes it. A waiter killed with its record
 * queued leaves an active unit without an association, which its clean-up
 * backs out; killed while its record is written, its unit is committing,
 * and its clean-up forces and finishes it.
 * A holder killed while it carries leaves one slot carried (and the
 * commit record naming that unit's step, which the mutex's next taker's
 * repair finishes) and the rest queued; the next taker finds the carried
 * slot under the mutex and looks its unit up: gone from the table, it was
 * committed; still owing its force, it is carried again. A waiter killed
 * while queued or carried is carried all the same (its record is on disk);
 * the clean-up after its dead connection frees its slot under the commit
 * mutex and ends what is left of its unit; so it does for a slot the waiter
 * had only claimed, whose owner the claim wrote. A restart makes a new queue.
 *
 * Outcome: every queued unit's commit record is on disk, so each is
 * committed whatever its store work meets: a failure there is the queue
 * manager's (its mutex marked broken on a stop; the restart, or the next
 * taker's repair, finishes the unit), never the unit's (atmFinishOwedCommit).
 */
#ifndef LQM_TRANSACTIONS_COMBINED_COMMITS_H
#define LQM_TRANSACTIONS_COMBINED_COMMITS_H

#include <stddef.h>

#include "lqm/transactions/transaction_table.h"

KJM_BEGIN_C

/*
 * Combined commits are chosen when the queue manager starts, by the
 * environment variable KJM_COMBINED_COMMITS=1 of its starting process; without
 * it every commit does its own store work in its own second hold, as before.
 * They are not the default: with the commit records written in the same
 * holds, a commit still waits twice for a post (its record, then its store
 * work) beside its force, and on the benchmark's machine that costs more
 * than the hand-overs of the mutex it saves.
 */
#define atmCOMBINED_VARIABLE "KJM_COMBINED_COMMITS"
#define atmCOMBINED_EYE "ATCQ"
#define atmCOMBINED_SLOTS 256u

#define atmWAITER_FREE 0u
#define atmWAITER_FILLING 1u
#define atmWAITER_QUEUED 2u
#define atmWAITER_CARRIED 3u
#define atmWAITER_DONE 4u
#define atmWAITER_RECORD_QUEUED 5u
#define atmWAITER_RECORD_CARRIED 6u
#define atmWAITER_RECORD_WRITTEN 7u

typedef struct atmCommitWaiter {
  uint32_t State;
  uint32_t Post;
  int32_t Rmid;
  ReturnCode Result;
  HSHMEMB Transaction;
  uint32_t Reserved;
  XTranid Tranid;
  uint32_t Spare;
} atmCommitWaiter;

typedef struct atmCombinedCommits {
  char StrucId[4];
  uint32_t SlotCount;
  uint32_t Carrier;
  uint32_t Enabled;
  uint32_t Waiting[atmCOMBINED_SLOTS / 32];
  atmCommitWaiter Slots[atmCOMBINED_SLOTS];
} atmCombinedCommits;

#ifdef __cplusplus
static_assert(sizeof(atmCommitWaiter) == 208 && offsetof(atmCommitWaiter, Post) == 4 &&
                  offsetof(atmCommitWaiter, Transaction) == 16 && offsetof(atmCommitWaiter, Tranid) == 56,
              "a waiter slot is read by every process of the queue manager");
static_assert(offsetof(atmCombinedCommits, Waiting) == 16 && offsetof(atmCombinedCommits, Slots) == 48,
              "the slots follow the queue's header");
#endif

/* The queue, made at the transaction manager's start (a new one each start) and freed at its stop. */
KJM_EXPORT ReturnCode atmCreateCombinedCommits(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT void atmDeleteCombinedCommits(void) KJM_NOEXCEPT;

/*
 * The store work of the committing unit h, whose commit record is on disk:
 * queued, and carried out by this caller or by whoever holds the commit
 * mutex. *queued is 0 when no slot was free (the caller then does it in its
 * own hold). The code of the unit's own store commit, or 0x40406110 when it
 * was not carried out because the mutex was refused.
 */
KJM_EXPORT ReturnCode atmCommitCombined(DapContext *context, HSHMEMB h, uint32_t *queued) KJM_NOEXCEPT;

/*
 * The first hold of the commit of the connection's own local unit h (active,
 * logged, one phase, current): its association ended on this thread, then
 * its commit record queued, written by this caller or by whoever holds the
 * commit mutex, in the one hold that writes every queued record. *queued is 0 when no slot was free (nothing done:
 * the caller commits as before). *owed is 1 when the record is written and
 * the unit owes its force and store work (atmFinishOwedCommit, its LastLSN);
 * 0 with a 0 answer when a repair committed the unit whole. Else the code
 * the commit's first hold would have answered.
 */
KJM_EXPORT ReturnCode atmCommitRecordCombined(DapContext *context, HSHMEMB h, int32_t flags, uint32_t *queued,
                                              uint32_t *owed) KJM_NOEXCEPT;

/*
 * For the holder of the commit mutex: carries out every queued commit and
 * posts each its result. The worst code among them (0x40406110 when one
 * stops the queue manager, which the caller's release then marks).
 */
KJM_EXPORT ReturnCode atmCarryCombinedCommits(DapContext *context) KJM_NOEXCEPT;

/*
 * After the release of a hold that carried: wakes the waiters it told (their
 * states were set in the hold). A waiter whose record the hold wrote forces
 * the log itself: a force takes everything placed before it to disk, so the
 * waiters woken together share one disk write.
 */
KJM_EXPORT void atmPostCarriedCommits(void) KJM_NOEXCEPT;

/* For the holder of the commit mutex: 1 when it will carry the queue before its release, 0 once it did. */
KJM_EXPORT void atmMarkCarrier(uint32_t on) KJM_NOEXCEPT;

/* After a release of the commit mutex: wakes one queued waiter to take it. */
KJM_EXPORT void atmWakeCombinedCommit(void) KJM_NOEXCEPT;

/* For the clean-up of a dead connection, under the commit mutex: frees every slot of its rmid. */
KJM_EXPORT void atmCancelCombinedCommits(int32_t rmid) KJM_NOEXCEPT;

KJM_END_C

#endif
