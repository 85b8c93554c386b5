/*
 * System V semaphore sets of a shared subpool: the only code that touches the
 * System V semaphores behind mutexes and events of the System V kinds. Each
 * set is keyed by xcsFtok on a file of its own in a family directory of the
 * subpool ("isem", "msem", "esem"); mutexes and events take single
 * semaphores from chains of 64-semaphore sets and give them back.
 *
 * SemaphoreSetBlock ("XLSS", one per set of the "msem" and "esem" families,
 * a block of the subpool's memory set chained from the semaphore anchor; 92
 * bytes):
 *   offset size
 *        0    4  "XLSS"
 *        4   36  HSHMEMB of the block itself
 *       40   36  HSHMEMB of the next set block of the family, null at the end
 *       76    4  key of the set (i32)
 *       80    4  set identifier (i32)
 *       84    8  free map: semaphore n is bit 0x80000000 >> (n mod 32) of word
 *                n / 32, set while free; a new block starts 0x7FFFFFFF,
 *                0xFFFFFFFF (semaphore 0 goes to the caller that made the set)
 * A set's number in its chain is the name of its file: the set added to a
 * chain of k sets has the file k+1.
 *
 * Locks: a family's chain grows and its free maps lose bits only under the
 * family's guard semaphore, held by the caller; freeing sets a bit without it,
 * so the map words change by atomic operations. A new block is complete
 * before the link that names it is set. The kernel serialises the semaphores
 * themselves; nothing here uses its undo, so a semaphore held by a process
 * that died stays held until the mutex code or the tidy-up repairs it.
 */
#ifndef SEMAPHORE_SETS_H
#define SEMAPHORE_SETS_H

#include <signal.h>
#include <sys/types.h>

#include "shared_memory_handles.h"
#include "xcs_types.h"

#ifdef __cplusplus
struct SubpoolControlBlock;
#else
typedef struct SubpoolControlBlock SubpoolControlBlock;
#endif

KJM_BEGIN_C

#define xllSEM_SET_EYE "XLSS"
#define xllSEMS_PER_SET 64u
#define xllSEM_NONE 0xFFFFFFFFu /* no semaphore number */
/* Bounded requests this short try once only. */
#define xllSEM_SHORT_TIMEOUT 50

typedef struct SemaphoreSetBlock {
  char StrucId[4];
  HSHMEMB Self;
  HSHMEMB Next;
  int32_t Key;
  int32_t SemId;
  uint32_t FreeMap[2];
} SemaphoreSetBlock;

/* The signal that interrupts semaphore waits (14 unless KJS_SIGNAL_OVERRIDE says otherwise). */
KJM_EXPORT extern int SemopSig2Use;
KJM_EXPORT void xllSignal(int signal, siginfo_t *info, void *context) KJM_NOEXCEPT;

/* Creates a new set of nsems semaphores keyed by the file (made with the subpool's mode);
   key and set id are written as soon as known: 0, 0x20006037 (no identifiers left), 0x40406109. */
KJM_EXPORT ReturnCode xllGetSemSet(const char *file, int32_t *key, int32_t *semid, uint32_t nsems,
                                   const SubpoolControlBlock *subpool) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xllSemSetVal(int32_t semid, uint32_t semnum, int32_t value) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xllSemGetVal(int32_t semid, uint32_t semnum, int32_t *value) KJM_NOEXCEPT;
/* The process id of the last process that operated on the semaphore. */
KJM_EXPORT ReturnCode xllSemGetPID(int32_t semid, uint32_t semnum, pid_t *pid) KJM_NOEXCEPT;
/*
 * One semaphore operation of op (never with undo): timeout 0 tries once, 1 to
 * 50 ms too, a longer one waits until the deadline, a negative one without
 * limit. 0, 0x10806020 (not granted in time), 0x40406109.
 */
KJM_EXPORT ReturnCode xllSemReq(int32_t semid, uint32_t semnum, int32_t timeout, int16_t op) KJM_NOEXCEPT;
/* Adds 1. */
KJM_EXPORT ReturnCode xllSemRel(int32_t semid, uint32_t semnum) KJM_NOEXCEPT;

/*
 * A free semaphore of the family whose chain head the caller passes (the caller
 * holds the family's guard semaphore): first-fit from the oldest set, a new set
 * and file when all are full. 0, 0x20006037, 0x40406109, 0x40406110.
 */
KJM_EXPORT ReturnCode xllAllocSemNum(SubpoolControlBlock *subpool, const char *familyDir,
                                     HSHMEMB *chainHead, int32_t *key, int32_t *semid,
                                     uint32_t *semnum) KJM_NOEXCEPT;
/* Takes the first free semaphore of the map; xllSEM_NONE when there is none. Always 0. */
KJM_EXPORT ReturnCode xllFindSem(uint32_t freeMap[2], uint32_t *semnum) KJM_NOEXCEPT;
/* Gives a semaphore back to its set's map: 0, or 0x40406109 when no block has that set. */
KJM_EXPORT ReturnCode xllFreeSem(HSHMEMB chainHead, int32_t key, int32_t semid,
                                 uint32_t semnum) KJM_NOEXCEPT;

/* Every mutex of the subpool whose holder is that process and thread is released. */
KJM_EXPORT ReturnCode xllReleaseAllMutex(SubpoolControlBlock *subpool, uint32_t pid,
                                         uint32_t tid) KJM_NOEXCEPT;
/* Every held mutex of that process and thread (0 matches any) is released. */
KJM_EXPORT ReturnCode xllCloseAllMutex(SubpoolControlBlock *subpool, uint32_t pid,
                                       uint32_t tid) KJM_NOEXCEPT;
/* Tidies the subpool's semaphores when none of its registered processes lives:
   0, 0x20806058, 0x40406109. */
KJM_EXPORT ReturnCode xllHousekeepSubpool(SubpoolControlBlock *subpool) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(SemaphoreSetBlock) == 92 && alignof(SemaphoreSetBlock) == 4,
              "SemaphoreSetBlock size");
static_assert(offsetof(SemaphoreSetBlock, Self) == 4 && offsetof(SemaphoreSetBlock, Next) == 40 &&
                  offsetof(SemaphoreSetBlock, Key) == 76 && offsetof(SemaphoreSetBlock, SemId) == 80 &&
                  offsetof(SemaphoreSetBlock, FreeMap) == 84,
              "SemaphoreSetBlock layout");
static_assert(std::is_standard_layout_v<SemaphoreSetBlock>, "the set block is a plain record");
#endif

#endif
