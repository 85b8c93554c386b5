/*
 * The semaphore anchor of a shared subpool: the "XLAB" block in the subpool's
 * "SUBPOOL" set that roots its mutex and event semaphores, whose handle the
 * SubpoolControlBlock keeps (null while the subpool has no semaphores); the
 * start and end of a subpool's semaphores, the tidy-up of what a process or
 * thread left behind, and the purge of the semaphore sets and key files a
 * previous life of the subpool left on disk.
 *
 * SemaphoreAnchor (480 bytes):
 *   offset size
 *        0    4  "XLAB"
 *        4   28  HSHMEMS of the subpool's memory set: every set block, SCB pool and
 *                waiter pool of the subpool is allocated there
 *       32   36  HSHMEMB of the anchor itself
 *       68    4  guard set key (i32), -1 until the set exists
 *       72    4  guard set id (i32), -1 until the set exists: semaphore 0 serialises
 *                the System V allocations for mutexes, 1 those for events (1 free)
 *       76    8  mutex-list spin lock
 *       84   44  mutex list head (HQC of the first SCB), null when empty
 *      128   44  mutex list tail
 *      172   36  HSHMEMB of the first SemaphoreSetBlock of the "msem" family
 *      208   36  HQCB of the pool of mutex SCBs, null until first needed
 *      244    8  event-list spin lock
 *      252   44  event list head
 *      296   44  event list tail
 *      340   36  HSHMEMB of the first SemaphoreSetBlock of the "esem" family
 *      376   36  HQCB of the pool of event SCBs
 *      412   36  HQCB of the pool of WaiterBlock cells, null until first needed
 *      448   32  the seats of the subpool's yielding watchers of events and of the log
 *                (futex_words.h), 16 words of 16 bits, 0 free; shared by every waiter
 *                of the subpool's processes
 *
 * Key files: the subpool's directory (its prefix, "qmgrs", its name) holds the
 * families "isem" (file "1": the guard set of 2 semaphores), "msem" and
 * "esem" (the 64-semaphore sets, files "1", "2", ...) and "ssem"; the purge
 * treats all four alike. The directories themselves belong to the queue
 * manager's tree and must exist.
 *
 * Locks: start, end, purge and housekeeping run under the machine-wide
 * subpools lock, so no other process creates or ends the anchor meanwhile.
 * The tidy-up takes the mutex-list lock and then the event-list lock, never
 * both at once, each as a guarded update. Crash: System V sets and key files
 * outlive their processes; every start purges first, and the end purges again.
 */
#ifndef SEMAPHORE_ANCHOR_H
#define SEMAPHORE_ANCHOR_H

#include "shared_memory_handles.h"
#include "spin_locks.h"

#ifdef __cplusplus
struct SubpoolControlBlock;
#else
typedef struct SubpoolControlBlock SubpoolControlBlock;
#endif

KJM_BEGIN_C

#define xllANCHOR_EYE "XLAB"
#define xllGUARD_MUTEX_SEM 0u /* guard semaphore of the mutex family */
#define xllGUARD_EVENT_SEM 1u /* guard semaphore of the event family */
#define xllGUARD_SEMS 2u

typedef struct SemaphoreAnchor {
  char StrucId[4];
  HSHMEMS Set;
  HSHMEMB Self;
  int32_t GuardKey;
  int32_t GuardId;
  SpinLock MutexListLock;
  HQC MutexHead;
  HQC MutexTail;
  HSHMEMB MutexSets;
  HQCB MutexPool;
  SpinLock EventListLock;
  HQC EventHead;
  HQC EventTail;
  HSHMEMB EventSets;
  HQCB EventPool;
  HQCB WaiterPool;
  uint16_t WatchSeats[16];
} SemaphoreAnchor;

/* Purges the families, makes the anchor and the guard set: 0, 0x20006037, 0x40406110. */
KJM_EXPORT ReturnCode xllSemsInit(SubpoolControlBlock *subpool) KJM_NOEXCEPT;
/* Frees pools, set blocks and anchor and purges again; every step runs: 0 or 0x40406110. */
KJM_EXPORT ReturnCode xllSemsTerm(SubpoolControlBlock *subpool) KJM_NOEXCEPT;
/* Releases the mutexes held and closes the events created by that process and thread
   (0 matches any): 0, 0x40406109, 0x40406110. */
KJM_EXPORT ReturnCode xllTidyUpSems(SubpoolControlBlock *subpool, uint32_t pid,
                                    uint32_t tid) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xllCleanUpSems(SubpoolControlBlock *subpool) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xllPurgeNames(const char *directory) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xllDeleteFile(const char *path, uint32_t *fMoreFiles) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xllDeleteSemSet(const char *path, uint32_t *fMoreSems) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(SemaphoreAnchor) == 480 && alignof(SemaphoreAnchor) == 4, "SemaphoreAnchor size");
static_assert(offsetof(SemaphoreAnchor, Set) == 4 && offsetof(SemaphoreAnchor, Self) == 32 &&
                  offsetof(SemaphoreAnchor, GuardKey) == 68 && offsetof(SemaphoreAnchor, GuardId) == 72 &&
                  offsetof(SemaphoreAnchor, MutexListLock) == 76 &&
                  offsetof(SemaphoreAnchor, MutexHead) == 84 && offsetof(SemaphoreAnchor, MutexTail) == 128 &&
                  offsetof(SemaphoreAnchor, MutexSets) == 172 && offsetof(SemaphoreAnchor, MutexPool) == 208 &&
                  offsetof(SemaphoreAnchor, EventListLock) == 244 &&
                  offsetof(SemaphoreAnchor, EventHead) == 252 && offsetof(SemaphoreAnchor, EventTail) == 296 &&
                  offsetof(SemaphoreAnchor, EventSets) == 340 && offsetof(SemaphoreAnchor, EventPool) == 376 &&
                  offsetof(SemaphoreAnchor, WaiterPool) == 412 && offsetof(SemaphoreAnchor, WatchSeats) == 448,
              "SemaphoreAnchor layout");
static_assert(std::is_standard_layout_v<SemaphoreAnchor>, "the anchor is a plain record");

#include <cstdio>
#include <cstring>

#include "quick_cells.h"
#include "shared_memory_sets.h"
#include "subpool_control_block.h"

/* The anchor of a subpool in this process, or null when it has none or it cannot be addressed. */
inline SemaphoreAnchor *xllFindAnchor(const SubpoolControlBlock *subpool) noexcept {
  void *p = nullptr;
  if (subpool == nullptr || xcsHSHMEMBtoPTRFn(&subpool->SemaphoreAnchor, &p) != 0 || p == nullptr)
    return nullptr;
  auto *anchor = static_cast<SemaphoreAnchor *>(p);
  return std::memcmp(anchor->StrucId, xllANCHOR_EYE, 4) == 0 ? anchor : nullptr;
}

/* "<prefix>/qmgrs/<name>/<family>" of the subpool; false when it does not fit. */
inline bool xllBuildFamilyPath(const SubpoolControlBlock *subpool, const char *family, char *buffer,
                               size_t length) noexcept {
  int n = std::snprintf(buffer, length, "%s%s%s%s%s%s%s", subpool->Prefix, "/", "qmgrs", "/",
                        subpool->Name, "/", family);
  if (n < 0 || static_cast<size_t>(n) >= length) {
    if (length > 0) buffer[0] = '\0';
    return false;
  }
  return true;
}
#endif

#endif
