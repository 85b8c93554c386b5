/*
 * The live-queue block and the waiter lists: the kernel's section of every
 * queue's QHandle, and the GetWaiter a connection registers on a queue while
 * it waits in get.
 *
 * KernelLiveQueue ("KLQ ", 548 bytes at QHandle offset 960):
 *   offset size
 *        0    4  "KLQ "
 *        4    4  path-reference count: path steps of all handles holding the queue
 *        8    4  change count: raised when the definition changes under open handles
 *       12    4  deleted: 1 once deleted while still open
 *       16    4  input state: 0 none, 1 shared input, 2 exclusive input
 *       20    4  browse count
 *       24    4  provisional mark of a dynamic queue not (yet, or any longer) permanent
 *       28    4  loaded: 1 while the kernel holds the queue loaded
 *       32    4  waiter state: 0 no waiter lists; 1 lists built, not on the
 *                anchor's queue list; 3 lists built and on the queue list
 *       36   44  HQC of the queue's QueueListEntry while the state is 3, else null
 *       80  188  getter list (link offset 4, sentinel from the waiter pool)
 *      268  188  browser list (the same; built, repaired, walked and freed with
 *                the getter list; nothing links a waiter on it)
 *      456    8  last trigger time: milliseconds since 1970, high word first
 *      464   72  MagicRecord (crash_safe_updates.h)
 *      536    8  service-interval time, same form; high word 0xFFFFFFFF when
 *                no interval runs
 *      544    4  "LOCD", written by the catalogue when it builds the QHandle
 *
 * GetWaiter ("KWTR", 816 bytes, followed by FastTransferBuffer bytes of
 * transfer area in its cell of the anchor's waiter pool):
 *        0    4  "KWTR"
 *        4   92  link (link offset 4)
 *       96    4  state: 0x208007F1 while waiting; 0x00807302 woken to try again;
 *                0x00807303 a message was copied in; or the reason that ended
 *                the wait
 *      100   44  own HQC
 *      144   44  HQC of the waiting get's ObjectHandle
 *      188   44  HEV: the connection's event semaphore, posted to wake it
 *      232    4  get options    236 4  match options
 *      240    8  wait start: milliseconds since 1970, high word first
 *      248    4  browse kind (get options AND 0x30)
 *      252    4  report class: 0 not a report, 1 other, 2 expiry, 3 confirm
 *                on arrival, 4 confirm on delivery
 *      256  540  the wanted MessageHeader
 *      796    4  transfer length
 *      800    4  process id of the process that waits (serves the connection)
 *      804    4  process id of the connection's application; 0 when the
 *                connection is not checked for liveness
 *      808    4  held: the header length of a message handed over early and
 *                not yet taken by the getter (the wanted header and the
 *                transfer area hold it); 0 when none is held
 *      812    4  the report length the held message was put with
 *      816   ..  transfer area
 *
 * Locks: a live-queue block and its waiter lists change only under the
 * queue's object lock. The anchor mutex guards the queue list and is taken
 * inside the queue lock (kqiInitWaiters, kqiTermWaiters), never the other way
 * round. A waiter's state and transfer area are written by the waker under
 * the queue lock and read by the waiter after it relocked the queue.
 *
 * Crash: a link or unlink of a waiter leaves the getter list's intent at
 * state 2 while it changes links, so the repair by the next walker or linker
 * always leaves that waiter off the list. A message is handed over early only
 * to a waiter whose processes live, and only a non-persistent one; the getter
 * that does not take it (its application gone, its wait ended another way)
 * puts it on the queue itself before it unlinks, so a held message is lost
 * only with the getter's own process, as a message it got would be.
 */
#ifndef LQM_KERNEL_LIVE_QUEUES_H
#define LQM_KERNEL_LIVE_QUEUES_H

#include "kernel_interface.h"
#include "lqm/kernel/crash_safe_updates.h"
#include "lqm/kernel/kernel_lists.h"

KJM_BEGIN_C

#define kqiLIVE_QUEUE_EYE "KLQ "
#define kqiWAITER_EYE "KWTR"
#define kqiWAITER_LINK_OFFSET 4u

/* Waiter states of a live queue. */
#define kqiWAITERS_NONE 0u
#define kqiWAITERS_BUILT 1u
#define kqiWAITERS_LISTED 3u

/* Get options a waiter keeps that stop reads. */
#define kqiGMO_FAIL_IF_QUIESCING 0x2000u

typedef struct KernelLiveQueue {
  char StrucId[4];
  int32_t PathRefCount;
  uint32_t ChangeCount;
  int32_t Deleted;
  int32_t InputState;
  int32_t BrowseCount;
  int32_t Provisional;
  int32_t Loaded;
  uint32_t WaiterState;
  HQC QueueEntry;
  KernelListHeader Getters;
  KernelListHeader Browsers;
  uint32_t LastTriggerTime[2];
  MagicRecord Magic;
  uint32_t ServiceIntervalTime[2];
  char Marker[4];
} KernelLiveQueue;

typedef struct GetWaiter {
  char StrucId[4];
  CellLinks Link;
  uint32_t State;
  HQC Self;
  HQC Handle;
  HEV Event;
  uint32_t GetOptions;
  uint32_t MatchOptions;
  uint32_t WaitStart[2];
  uint32_t BrowseKind;
  uint32_t ReportClass;
  MessageHeader Wanted;
  uint32_t TransferLength;
  int32_t WaiterProcess;
  int32_t ApplicationProcess;
  uint32_t HeldHeaderLength;
  int32_t HeldReportLength;
  /* FastTransferBuffer bytes of transfer area follow in the cell */
} GetWaiter;

/* The QHandle a block handle names, in this process; null when it names none. */
KJM_EXPORT struct QHandle *kqiQHandleAt(HSHMEMB block) KJM_NOEXCEPT;
/* The kernel's section of a QHandle (qhandles.h reserves it). */
KJM_EXPORT KernelLiveQueue *kqiLiveQueue(struct QHandle *qh) KJM_NOEXCEPT;

/* Initialises the kernel's section of a queue's QHandle as its block is built. Returns 0, or the
   block translation's code when the handle names no block. */
KJM_EXPORT ReturnCode kpiInitLiveQ(HSHMEMB qhandle) KJM_NOEXCEPT;

/* Makes the queue ready for waiters (lists built, queue on the anchor's list); the queue is locked. */
KJM_EXPORT ReturnCode kqiInitWaiters(struct QHandle *qh) KJM_NOEXCEPT;
/* Removes the waiter lists; the queue is locked and has no input openers or browsers. */
KJM_EXPORT ReturnCode kqiTermWaiters(struct QHandle *qh) KJM_NOEXCEPT;
/* Consistency check of the anchor's queue list: 0, or 0x40406110 after a report. */
KJM_EXPORT ReturnCode kqiCheckWaiters(void) KJM_NOEXCEPT;

/*
 * Locks a queue's object through the persistence interface for the kernel's
 * own walks: 0 (also for a queue marked damaged) with its address, or the
 * lock's code (reported unless it is a common one), with the object mutex
 * given back when the failed lock left it held.
 */
KJM_EXPORT ReturnCode kqiLockQueue(DapContext *context, FunctionId fid, uint32_t probe, HSHMEMB queue,
                                   struct QHandle **qh) KJM_NOEXCEPT;
/* Unlocks it: 0, or a common code (others reported, 0x20800893). */
KJM_EXPORT ReturnCode kqiUnlockQueue(DapContext *context, FunctionId fid, uint32_t probe, HSHMEMB queue) KJM_NOEXCEPT;

/* Links the waiter at the tail of the queue's getter list, after repairing its intent (queue locked). */
KJM_EXPORT ReturnCode kqiLinkWaiter(struct QHandle *qh, HQC waiter) KJM_NOEXCEPT;
/* Unlinks it, after repairing the list's intent (queue locked). */
KJM_EXPORT ReturnCode kqiUnlinkWaiter(struct QHandle *qh, HQC waiter) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(KernelLiveQueue) == 548 && offsetof(KernelLiveQueue, PathRefCount) == 4 &&
                  offsetof(KernelLiveQueue, Loaded) == 28 && offsetof(KernelLiveQueue, WaiterState) == 32 &&
                  offsetof(KernelLiveQueue, QueueEntry) == 36 && offsetof(KernelLiveQueue, Getters) == 80 &&
                  offsetof(KernelLiveQueue, Browsers) == 268 && offsetof(KernelLiveQueue, LastTriggerTime) == 456 &&
                  offsetof(KernelLiveQueue, Magic) == 464 && offsetof(KernelLiveQueue, ServiceIntervalTime) == 536 &&
                  offsetof(KernelLiveQueue, Marker) == 544,
              "KernelLiveQueue layout");
static_assert(sizeof(GetWaiter) == 816 && offsetof(GetWaiter, Link) == kqiWAITER_LINK_OFFSET &&
                  offsetof(GetWaiter, State) == 96 && offsetof(GetWaiter, Self) == 100 &&
                  offsetof(GetWaiter, Handle) == 144 && offsetof(GetWaiter, Event) == 188 &&
                  offsetof(GetWaiter, GetOptions) == 232 && offsetof(GetWaiter, WaitStart) == 240 &&
                  offsetof(GetWaiter, BrowseKind) == 248 && offsetof(GetWaiter, ReportClass) == 252 &&
                  offsetof(GetWaiter, Wanted) == 256 && offsetof(GetWaiter, TransferLength) == 796 &&
                  offsetof(GetWaiter, WaiterProcess) == 800 && offsetof(GetWaiter, HeldHeaderLength) == 808,
              "GetWaiter layout");
static_assert(std::is_standard_layout_v<KernelLiveQueue> && std::is_standard_layout_v<GetWaiter>,
              "live-queue records are plain");
#endif

#endif
