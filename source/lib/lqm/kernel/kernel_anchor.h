/*
 * The kernel anchor: the control block of the kernel's own shared-memory set,
 * one per queue manager, with the mutex that guards the kernel's anchor-level
 * lists, the four cell pools, the connection list, the list of queues that
 * have waiter lists, and the counter connection tags are drawn from; and the
 * queue-manager-wide entry points that build and remove it.
 *
 * KernelAnchor ("KAB ", 608 bytes, the set's control block):
 *   offset size
 *        0    4  "KAB "
 *        4   44  anchor mutex (the set's): the connection list, the queue list,
 *                the tag counter
 *       48   36  spare block handle, null
 *       84   36  connection pool: KernelConnection cells, 20 per extent
 *      120   36  queue-list-entry pool: QueueListEntry cells, 20 per extent
 *      156   36  object-handle pool: ObjectHandle cells, 30 per extent (also
 *                the sentinels of the connections' handle lists)
 *      192   36  waiter pool: a GetWaiter and FastTransferBuffer bytes per
 *                cell, 20 per extent (also the waiter lists' sentinels)
 *      228  188  connection list (link offset 4)
 *      416  188  queue list (link offset 4)
 *      604    4  tag counter
 *
 * The session anchor keeps the set's handle (KernelSet), each process the
 * anchor's address in its process anchor (valid only there).
 *
 * Locks: the anchor mutex is the kernel's only anchor-level lock. Lock order:
 * the catalogue lock, an object's lock, then the anchor mutex; a queue lock
 * is never requested while the anchor mutex is held. A taker that inherits
 * the mutex from a dead holder repairs the intent of the list it uses first.
 */
#ifndef LQM_KERNEL_KERNEL_ANCHOR_H
#define LQM_KERNEL_KERNEL_ANCHOR_H

#include "lqm/kernel/kernel_lists.h"
#include "session_anchor.h"

KJM_BEGIN_C

#define kqiANCHOR_EYE "KAB "
#define kqiKERNEL_SET_CLASS 3u
/* Zero-filled control block with the set's own mutex; the set may grow. */
#define kqiKERNEL_SET_OPTIONS 11u
#define kqiANCHOR_LIST_LINK_OFFSET 4u

#define kqiCONNECTIONS_PER_EXTENT 20u
#define kqiQUEUE_ENTRIES_PER_EXTENT 20u
#define kqiHANDLES_PER_EXTENT 30u
#define kqiWAITERS_PER_EXTENT 20u

/* Words of TuningParameters the kernel settles at start-up. */
#define kqiTUNE_KERNEL_SET_SIZE 0
#define kqiTUNE_GET_HEARTBEAT 16
#define kqiTUNE_MAX_QDEPTH_LIMIT 29
#define kqiTUNE_FAST_TRANSFER_BUFFER 34

typedef struct KernelAnchor {
  char StrucId[4];
  HMTX Mutex;
  HSHMEMB SpareBlock;
  HQCB ConnectionPool;
  HQCB QueueEntryPool;
  HQCB HandlePool;
  HQCB WaiterPool;
  KernelListHeader Connections;
  KernelListHeader Queues;
  uint32_t TagCounter;
} KernelAnchor;

/*
 * Settles the kernel's tuning words in place, so every process sees the same
 * values: KernelMemSetSize (unset 262144; down to a multiple of 65536; 131072
 * to 1048576), MaxQDepthLimit (unset 640000; down to a multiple of 1000;
 * 640000 to 2000000), KJGETHeartBeatLen (unset 30; down to a multiple of 5;
 * 10 to 600 seconds, then kept in milliseconds), FastTransferBuffer (unset
 * 4096; 0 to 65536).
 */
KJM_EXPORT void kqiSettleTuning(TuningParameters *tuning) KJM_NOEXCEPT;

/* This process's kernel anchor; null while the process is not attached to the kernel set. */
KJM_EXPORT KernelAnchor *kqiAnchor(void) KJM_NOEXCEPT;

/*
 * Takes the anchor mutex, waiting without limit; a mutex taken over from a
 * dead holder counts as taken (the caller repairs the list it uses). 0, or
 * the mutex's stop, storage or resource code, or 0x20800893 after a report
 * (function fid, the probe).
 */
KJM_EXPORT ReturnCode kqiLockAnchor(FunctionId fid, uint32_t probe, KernelAnchor *anchor) KJM_NOEXCEPT;
/* Releases it: 0, or a stop code, or 0x20800893 after a report. */
KJM_EXPORT ReturnCode kqiUnlockAnchor(FunctionId fid, uint32_t probe, KernelAnchor *anchor) KJM_NOEXCEPT;

/*
 * Copies, under the anchor mutex, the queue handle of every entry of the
 * queue list into private storage of component 13 (grown by 50 entries at a
 * time); *array is null when the count is 0, else the caller frees it.
 * 0, 0x20800817, 0x20800836, 0x20800893 or a stop code.
 */
KJM_EXPORT ReturnCode kqiSetupStop(KernelAnchor *anchor, HSHMEMB **array, uint32_t *count) KJM_NOEXCEPT;

/*
 * The queue manager's start of the kernel: settles the tuning words, creates
 * the kernel set with its anchor, pools and lists, then starts the XA
 * coordinator's first phase and the persistence layer with the start
 * parameters and the directory path (given twice). On success the calling
 * process is detached from the set again. Returns 0; CompCode and Reason are
 * the start's own: 2071 no storage, 2102 resource problem, 2035, 0x7017,
 * 0x7064, 0x20007626 (whole), else 2195 after a report. A failed start leaves
 * no kernel set.
 */
KJM_EXPORT ReturnCode kpiStartup(DapContext *context, const char *startParameters, const char *directory,
                                 const char *directory2, int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
/* type 0 quiesce, 1 immediate, 2 preemptive: wakes the waiters of every queue on the queue list. */
KJM_EXPORT ReturnCode kpiStop(DapContext *context, int32_t type, int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
/* The queue manager's end of the kernel; 0x20807301 while the store still has objects in use. */
KJM_EXPORT ReturnCode kpiShutdown(DapContext *context, uint32_t mode) KJM_NOEXCEPT;
/* A process's start of the kernel: persistence, coordinator, then the kernel set. */
KJM_EXPORT ReturnCode kpiInitialise(DapContext *context, int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(KernelAnchor) == 608 && offsetof(KernelAnchor, Mutex) == 4 &&
                  offsetof(KernelAnchor, SpareBlock) == 48 && offsetof(KernelAnchor, ConnectionPool) == 84 &&
                  offsetof(KernelAnchor, QueueEntryPool) == 120 && offsetof(KernelAnchor, HandlePool) == 156 &&
                  offsetof(KernelAnchor, WaiterPool) == 192 && offsetof(KernelAnchor, Connections) == 228 &&
                  offsetof(KernelAnchor, Queues) == 416 && offsetof(KernelAnchor, TagCounter) == 604,
              "KernelAnchor layout");
static_assert(std::is_standard_layout_v<KernelAnchor> && std::is_trivially_copyable_v<KernelAnchor>,
              "the anchor is a plain record");
#endif

#endif
