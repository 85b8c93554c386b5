/*
 * SemaphoreControlBlock ("XLSB"): the quick cell behind every HMTX and HEV, in
 * a pool of the subpool's semaphore anchor (semaphore_anchor.h). Any process
 * connected to the subpool reaches it through the handle and records in it
 * enough (holder, kind, flags) for a later user to repair a dead holder's
 * leavings.
 *
 *   offset size
 *        0    4  "XLSB"; first character blank once freed
 *        4   44  xllSCBNext: HQC of the next SCB of the same anchor list, null at the tail
 *       48    4  xllSCBSemKey (i32): key of the System V set (System V kinds)
 *       52    4  xllSCBSemId (i32): the set's identifier
 *       56    4  xllSCBSemNum: the semaphore's number in the set
 *       60    8  xllSCBSpinLock: the lock of a spin mutex; for a System V mutex the
 *                lock under which a dead holder is repaired
 *       68    4  xllSCBOwningPID: a mutex's holder (0 free), an event's creator
 *       72    4  xllSCBOwningTID: the holder's or creator's small thread id
 *       76    4  xllSCBSemType: the kind (below)
 *       80   16  xllSCBSubpool: SubpoolHandle of the owning subpool
 *       96    4  xllSCBLongWait
 *      100    4  xllSCBBadRelease
 *      104   44  xllSCBWaiter: HQC of the reserved WaiterBlock (process-shared mutexes)
 *      148    4  xllSCBEventState: 0 reset, 3 posted, 8 abnormal wake-up
 *      152    1  xllSCBFlags: 1 a dead holder's semaphore was released for it,
 *                2 that holder had never recorded itself
 *      153    7  reserved, 0
 *      160   40  xllSCBPthreadMutex (process-shared pthread kinds)
 *      200   48  xllSCBPthreadCond
 *      248   44  xllSCBWaitQueue: HQC of the first queued WaiterBlock (mutex); for an
 *                event the same place holds xllSCBInsidePID (248) and xllSCBInsideTID (252)
 *      292       end: the cell size of the SCB pools
 *
 * The pthread objects are kept as words and reached through xllSCBMutex and
 * xllSCBCond: the record has the 4-byte alignment of all shared records, and
 * the pools place their cells 8-byte aligned (quick_cells.h), which with the
 * offsets above gives the objects their own alignment.
 */
#ifndef SEMAPHORE_CONTROL_BLOCKS_H
#define SEMAPHORE_CONTROL_BLOCKS_H

#include <pthread.h>

#include "shared_memory_handles.h"
#include "spin_locks.h"

KJM_BEGIN_C

#define xllSCB_EYE "XLSB"

/* xllSCBSemType: bit 0x100 marks a mutex; the high 16 bits name the mechanism. */
#define xllSYSVMUTEX 0x10100u
#define xllSPINMUTEX 0x30101u
#define xllPTHREADMUTEX 0x40100u
#define xllSYSVEVENT 0x10000u
#define xllPTHREADEVENT 0x40000u

/* xllSCBFlags */
#define xllSCB_FLAG_OWNER_DIED 0x01u
#define xllSCB_FLAG_OWNER_UNRECORDED 0x02u

/* xllSCBEventState */
#define xllEVENT_RESET 0u
#define xllEVENT_POSTED 3u
#define xllEVENT_ABNORMAL 8u

/* The SCB pools: cells of one SCB each, 64 to an extent. */
#define xllSCB_CELLS_PER_EXTENT 64u

typedef struct SemaphoreControlBlock {
  char StrucId[4];
  HQC xllSCBNext;
  int32_t xllSCBSemKey;
  int32_t xllSCBSemId;
  uint32_t xllSCBSemNum;
  SpinLock xllSCBSpinLock;
  uint32_t xllSCBOwningPID;
  uint32_t xllSCBOwningTID;
  uint32_t xllSCBSemType;
  SubpoolHandle xllSCBSubpool;
  uint32_t xllSCBLongWait;
  uint32_t xllSCBBadRelease;
  HQC xllSCBWaiter;
  uint32_t xllSCBEventState;
  uint8_t xllSCBFlags;
  uint8_t Reserved[7];
  uint32_t xllSCBPthreadMutexWords[10];
  uint32_t xllSCBPthreadCondWords[12];
  union {
    HQC xllSCBWaitQueue;
    struct {
      uint32_t xllSCBInsidePID;
      uint32_t xllSCBInsideTID;
    } Inside;
  } Kind;
} SemaphoreControlBlock;

#define xllSCB_CELL_SIZE ((uint32_t)sizeof(SemaphoreControlBlock))

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>

inline pthread_mutex_t *xllSCBMutex(SemaphoreControlBlock *scb) noexcept {
  return reinterpret_cast<pthread_mutex_t *>(scb->xllSCBPthreadMutexWords);
}
inline pthread_cond_t *xllSCBCond(SemaphoreControlBlock *scb) noexcept {
  return reinterpret_cast<pthread_cond_t *>(scb->xllSCBPthreadCondWords);
}

static_assert(sizeof(pthread_mutex_t) <= sizeof(SemaphoreControlBlock::xllSCBPthreadMutexWords) &&
                  sizeof(pthread_cond_t) <= sizeof(SemaphoreControlBlock::xllSCBPthreadCondWords),
              "the pthread objects fit their places");
static_assert(sizeof(SemaphoreControlBlock) == 292 && alignof(SemaphoreControlBlock) == 4,
              "SemaphoreControlBlock size");
static_assert(xllSCB_CELL_SIZE % 8 == 4, "SCB cells keep their pthread objects 8-byte aligned");
static_assert(offsetof(SemaphoreControlBlock, xllSCBNext) == 4 &&
                  offsetof(SemaphoreControlBlock, xllSCBSemKey) == 48 &&
                  offsetof(SemaphoreControlBlock, xllSCBSpinLock) == 60 &&
                  offsetof(SemaphoreControlBlock, xllSCBOwningPID) == 68 &&
                  offsetof(SemaphoreControlBlock, xllSCBSemType) == 76 &&
                  offsetof(SemaphoreControlBlock, xllSCBSubpool) == 80 &&
                  offsetof(SemaphoreControlBlock, xllSCBWaiter) == 104 &&
                  offsetof(SemaphoreControlBlock, xllSCBEventState) == 148 &&
                  offsetof(SemaphoreControlBlock, xllSCBFlags) == 152 &&
                  offsetof(SemaphoreControlBlock, xllSCBPthreadMutexWords) == 160 &&
                  offsetof(SemaphoreControlBlock, xllSCBPthreadCondWords) == 200 &&
                  offsetof(SemaphoreControlBlock, Kind) == 248,
              "SemaphoreControlBlock layout");
static_assert(std::is_standard_layout_v<SemaphoreControlBlock>, "the SCB is a plain record");
#endif

#endif
