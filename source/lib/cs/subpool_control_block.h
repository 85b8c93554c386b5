/*
 * SubpoolControlBlock: the "XIHQ" block that roots a shared subpool, the first
 * block allocated in the first extent of its "SUBPOOL" set. Every process of
 * the subpool reads it in place, so it is a plain record of 32-bit words and
 * characters, and names other records by handle.
 *
 * Fields in order: eye-catcher and length; subpool name (at most 63
 * characters); subpool number (attributes & 0xF); the HSHMEMB of this block
 * (its set part is the HSHMEMS of "SUBPOOL"); the subpool's set list (SPList);
 * the subpool's own handle {kind, offset of this block, attributes, Shmid of
 * the first extent}; state (1 being created or destroyed, 2 ready); the
 * subpool mutex; the counter anonymous sets are numbered from; the quick-cell
 * pool of the process list; the semaphore anchor; attributes; creator's
 * process id and effective user id; head of the process list; the data root
 * (prefix) of the subpool's files; unique-tag epoch, counter and their lock;
 * the exit path read from qm.ini with its flag and reader state; the
 * creator's start time (clock ticks since boot, two words, low first), which
 * tells the creator from a later process that was given its id.
 */
#ifndef SUBPOOL_CONTROL_BLOCK_H
#define SUBPOOL_CONTROL_BLOCK_H

#include "shared_memory_handles.h"
#include "shared_memory_sets.h"
#include "spin_locks.h"

KJM_BEGIN_C

#define xihSUBPOOL_EYE "XIHQ"
#define xihSUBPOOL_NAME_LENGTH 64 /* 63 characters and a NUL */
#define xihSUBPOOL_PREFIX_LENGTH 1028
#define xihSUBPOOL_STATE_BUILDING 1u
#define xihSUBPOOL_STATE_READY 2u

struct SubpoolControlBlock {
  char StrucId[4];
  uint32_t Length;
  char Name[xihSUBPOOL_NAME_LENGTH];
  uint32_t Number;
  HSHMEMB Self;
  SPList Sets;
  SubpoolHandle Handle;
  uint32_t State;
  HMTX Mutex;
  uint32_t AnonCounter;
  HQCB ProcessListBlock;
  HSHMEMB SemaphoreAnchor;
  uint32_t Attributes;
  int32_t CreatorPid;
  uint32_t CreatorEuid;
  HQC ProcessListHead;
  char Prefix[xihSUBPOOL_PREFIX_LENGTH];
  uint32_t TagEpoch;
  uint32_t TagCounter;
  SpinLock TagLock;
  uint32_t ExitPathRead;
  uint32_t ExitPathState;
  char ExitPath[xihSUBPOOL_PREFIX_LENGTH];
  uint32_t CreatorStartLow;
  uint32_t CreatorStartHigh;
};

/*
 * SubpoolProcessEntry: one quick cell of the process-list pool per process
 * registered with the subpool, newest at the head (60 bytes):
 *   offset size
 *        0   44  HQC of the next entry, null at the end
 *       44    4  process id
 *       48    4  the process's threads that hold connections to the subpool
 *       52    8  the process's start time (xcsQueryProcessStartTime), low word
 *                first; 0 when unknown. Whoever tests or kills the process
 *                later checks it, because the id may have been reused.
 */
typedef struct SubpoolProcessEntry {
  HQC Next;
  uint32_t Pid;
  uint32_t Count;
  uint32_t StartLow;
  uint32_t StartHigh;
} SubpoolProcessEntry;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(SubpoolProcessEntry) == 60 && offsetof(SubpoolProcessEntry, Pid) == 44 &&
                  offsetof(SubpoolProcessEntry, Count) == 48 &&
                  offsetof(SubpoolProcessEntry, StartLow) == 52,
              "SubpoolProcessEntry layout");
static_assert(std::is_standard_layout_v<SubpoolControlBlock> && alignof(SubpoolControlBlock) == 4,
              "SubpoolControlBlock is a plain record of words");
static_assert(sizeof(SubpoolControlBlock) == 4008, "SubpoolControlBlock size");
#endif

#endif
