/*
 * Waiter blocks: the "XLTW" quick cell of one thread waiting its turn for a
 * process-shared mutex, linked by HQC into the mutex's queue so that threads
 * of every process see who waits, in which order, and whether the waiter's
 * process still lives.
 *
 * WaiterBlock (100 bytes, the cell size of the waiter pool):
 *   offset size
 *        0    4  "XLTW"; first character "?" once destroyed
 *        4   36  HQCB of the pool the cell came from
 *       40   44  next: HQC of the next block of the queue, null at the tail
 *       84    4  process id of the waiting thread (0: the block is finished)
 *       88    4  its small thread id
 *       92    4  flags: 1 reserved for one SCB (its xllSCBWaiter), 2 handed out
 *       96    4  state: 0 handed out, 1 finished
 *
 * The pool belongs to the subpool's semaphore anchor (its last field), made on
 * first need with 8000 cells to an extent, and goes with the subpool's set.
 *
 * Locks: none here. The queue and the reserved block's flags are used only
 * under the lock of the queue's owner (the SCB's robust pthread mutex); the
 * pool serialises its own allocation and freeing. The queue records who
 * sleeps on a process-shared mutex; the kernel's queue of the mutex's lock
 * word decides who gets it.
 */
#ifndef WAITER_BLOCKS_H
#define WAITER_BLOCKS_H

#include "shared_memory_handles.h"

#ifdef __cplusplus
struct SubpoolControlBlock;
struct SemaphoreControlBlock;
#else
typedef struct SubpoolControlBlock SubpoolControlBlock;
typedef struct SemaphoreControlBlock SemaphoreControlBlock;
#endif

KJM_BEGIN_C

#define xllWAITER_EYE "XLTW"
#define xllWAITER_CELL_SIZE 100u
#define xllWAITER_CELLS_PER_EXTENT 8000u
#define xllWAITER_RESERVED 0x1u
#define xllWAITER_IN_USE 0x2u
#define xllWAITER_HANDED_OUT 0u
#define xllWAITER_FINISHED 1u

typedef struct WaiterBlock {
  char StrucId[4];
  HQCB Pool;
  HQC Next;
  uint32_t Pid;
  uint32_t Tid;
  uint32_t Flags;
  uint32_t State;
} WaiterBlock;

/* The SCB's reserved block when it is not in use, else a new cell; NULL_HQC when none
   can be had (nothing is reported). The caller fills in process and thread. */
KJM_EXPORT HQC xllCreateWaiter(SubpoolControlBlock *subpool, SemaphoreControlBlock *scb) KJM_NOEXCEPT;
/* A reserved block only stops being in use; any other goes back to its pool. */
KJM_EXPORT void xllDestroyWaiter(HQC hqc, WaiterBlock *block) KJM_NOEXCEPT;
/* Appends at the tail, destroying on the way every finished block met. */
KJM_EXPORT void xllAddToTail(HQC hqc, HQC *head) KJM_NOEXCEPT;
/* Unlinks and destroys the block; a block not in the list is reported and left alone. */
KJM_EXPORT void xllRemoveWaiterBlock(HQC hqc, HQC *head) KJM_NOEXCEPT;
/* The caller's own block, at the end of its wait: unlinked when it is still in the list
   (a repair may have cut it off) and destroyed either way. */
KJM_EXPORT void xllUnqueueWaiter(HQC hqc, HQC *head) KJM_NOEXCEPT;
/* Removes the blocks of processes that have ended, and finished blocks, from the whole
   list; a link that cannot be read ends the list there. */
KJM_EXPORT void xllPruneWaiters(HQC *head) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(WaiterBlock) == xllWAITER_CELL_SIZE && alignof(WaiterBlock) == 4,
              "a WaiterBlock fills its cell");
static_assert(offsetof(WaiterBlock, Pool) == 4 && offsetof(WaiterBlock, Next) == 40 &&
                  offsetof(WaiterBlock, Pid) == 84 && offsetof(WaiterBlock, Tid) == 88 &&
                  offsetof(WaiterBlock, Flags) == 92 && offsetof(WaiterBlock, State) == 96,
              "WaiterBlock layout");
static_assert(std::is_standard_layout_v<WaiterBlock>, "the waiter block is a plain record");
#endif

#endif
