/*
 * Crash-safe updates of shared kernel state: the intent record (MagicRecord)
 * kept in each queue's live-queue block, written before the queue's
 * path-reference count or open state changes and cleared after, and the
 * anchor's queue list with its entries.
 *
 * MagicRecord (72 bytes, at offset 464 of the KernelLiveQueue, QHandle offset
 * 1424, where the queue lock looks for it):
 *   offset size
 *        0    4  operation: 0 none, 1 increment, 2 decrement, 3 set open state,
 *                4 unset open state, 99 recovery in progress
 *        4    4  path index (operations 1 and 2)
 *        8   44  HQC of the ObjectHandle concerned
 *       52    4  new path-reference count (1 and 2)
 *       56    4  new open-input count (3 and 4)
 *       60    4  new open-output count (3 and 4)
 *       64    4  new browse count (3 and 4)
 *       68    4  open options recorded (3) or removed (4)
 *
 * Every operation writes the whole record, then the operation word, then the
 * protected values as absolute values computed beforehand, and clears the
 * operation word last; a record left behind at any store is therefore
 * completed (never undone) by applying it again, and applying it twice gives
 * the same state. The queue lock of the persistence interface calls
 * kpiRecoverByMagic when it finds the operation word set; a record left at 99
 * (a recovery that itself died) or holding any other value stops the queue
 * manager, since the queue's counts can no longer be trusted.
 *
 * QueueListEntry ("KBQE"; ">BQE" once freed; 132 bytes, a cell of the
 * anchor's queue-list-entry pool):
 *        0    4  "KBQE"
 *        4   92  link in the anchor's queue list (link offset 4)
 *       96   36  HSHMEMB of the queue's QHandle
 *
 * Locks: the record operations run under the queue's object lock (the
 * caller's); kqiLinkByMagic and kqiUnlinkByMagic take the anchor mutex inside
 * it, never the other way round.
 */
#ifndef LQM_KERNEL_CRASH_SAFE_UPDATES_H
#define LQM_KERNEL_CRASH_SAFE_UPDATES_H

#include "lqm/catalogue/cell_links.h"
#include "session_anchor.h"
#include "shared_memory_handles.h"

KJM_BEGIN_C

struct QHandle;
struct ObjectHandle;
struct QPathElement;
struct KernelConnection;

#define kqiMAGIC_NONE 0
#define kqiMAGIC_INC_OPEN_COUNT 1
#define kqiMAGIC_DEC_OPEN_COUNT 2
#define kqiMAGIC_SET_OPEN_STATE 3
#define kqiMAGIC_UNSET_OPEN_STATE 4
#define kqiMAGIC_RECOVERING 99

#define kqiQUEUE_ENTRY_EYE "KBQE"
#define kqiQUEUE_ENTRY_FREED_MARK '>'

/* Open options whose counts the record keeps. */
#define kqiOO_INPUT_AS_Q_DEF 0x1
#define kqiOO_INPUT_SHARED 0x2
#define kqiOO_INPUT_EXCLUSIVE 0x4
#define kqiOO_INPUT_ANY 0x7
#define kqiOO_BROWSE 0x8
#define kqiOO_OUTPUT 0x10

/* Input state of a live queue. */
#define kqiINPUT_NONE 0
#define kqiINPUT_SHARED 1
#define kqiINPUT_EXCLUSIVE 2

typedef struct MagicRecord {
  int32_t Operation;
  int32_t PathIndex;
  HQC Handle;
  int32_t NewPathRefCount;
  int32_t NewOpenInputCount;
  int32_t NewOpenOutputCount;
  int32_t NewBrowseCount;
  int32_t OpenOptions;
} MagicRecord;

typedef struct QueueListEntry {
  char StrucId[4];
  CellLinks Link;
  HSHMEMB Queue;
} QueueListEntry;

/*
 * The four record operations; the caller holds the queue's object lock. Each
 * returns 0 (and 0x40406110 only when the handle's cell cannot be reached).
 * Increment: the path element takes the queue; decrement: it gives it back;
 * set: records an open with the options; unset: removes the handle's open.
 */
KJM_EXPORT ReturnCode kqiIncOpenCountByMagic(struct KernelConnection *connection, struct ObjectHandle *handle,
                                             struct QPathElement *element, struct QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kqiDecOpenCountByMagic(struct KernelConnection *connection, struct ObjectHandle *handle,
                                             struct QPathElement *element, struct QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kqiSetOpenStateByMagic(struct KernelConnection *connection, struct ObjectHandle *handle,
                                             struct QHandle *qh, int32_t openOptions) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kqiUnsetOpenStateByMagic(struct KernelConnection *connection, struct ObjectHandle *handle,
                                               struct QHandle *qh) KJM_NOEXCEPT;

/* Rolls a left-over record forward; called by the queue lock with the queue locked.
   0, or 0x40406110 (reported) for a record at 99, a corrupt operation or an unreachable handle. */
KJM_EXPORT ReturnCode kpiRecoverByMagic(DapContext *context, HSHMEMB qhandle) KJM_NOEXCEPT;

/* Puts the queue on the anchor's queue list (a new entry; waiter state 3). */
KJM_EXPORT ReturnCode kqiLinkByMagic(struct QHandle *qh) KJM_NOEXCEPT;
/* Takes it off (entry freed; waiter state 1); nothing to do without an entry. */
KJM_EXPORT ReturnCode kqiUnlinkByMagic(struct QHandle *qh) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(MagicRecord) == 72 && offsetof(MagicRecord, PathIndex) == 4 && offsetof(MagicRecord, Handle) == 8 &&
                  offsetof(MagicRecord, NewPathRefCount) == 52 && offsetof(MagicRecord, NewOpenInputCount) == 56 &&
                  offsetof(MagicRecord, NewOpenOutputCount) == 60 && offsetof(MagicRecord, NewBrowseCount) == 64 &&
                  offsetof(MagicRecord, OpenOptions) == 68,
              "MagicRecord layout");
static_assert(sizeof(QueueListEntry) == 132 && offsetof(QueueListEntry, Link) == 4 &&
                  offsetof(QueueListEntry, Queue) == 96,
              "QueueListEntry layout");
static_assert(std::is_standard_layout_v<MagicRecord> && std::is_standard_layout_v<QueueListEntry>,
              "intent records are plain");
#endif

#endif
