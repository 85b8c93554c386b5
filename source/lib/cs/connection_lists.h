/*
 * What a process is connected to: its connected subpools, its connected sets,
 * each set's attached extents and registered threads (all private memory),
 * and each set's list of attached processes (shared memory).
 *
 * ConnProcessList (in the SetControlBlock, 52 bytes):
 *   offset size
 *        0    8  list lock (SpinLock)
 *        8    4  count
 *       12    4  capacity
 *       16   36  HSHMEMB of the block (of the same set) holding the array of
 *                ConnProcess entries, sorted by process id; NULL_HSHMEMB while
 *                empty
 *
 * ConnProcess (12 bytes): process id (i32), its start time (xcsQueryProcess-
 * StartTime, low and high word; 0 when unknown): a process that has ended,
 * or whose id another process has taken since, is not counted.
 *
 * Locks: the connected-subpool list under the process-wide global lock
 * (sun_lock_global_np); the connected-set list, every ConnSet and its thread
 * registrations under SetListMutex; the extent array of a ConnExtentList under
 * its own mutex, the innermost lock of all, because allocations and frees add
 * attachments without SetListMutex; a ConnProcessList under its spin lock,
 * which comes before the set's ExtentList and chain locks.
 */
#ifndef CONNECTION_LISTS_H
#define CONNECTION_LISTS_H

#include <pthread.h>

#include "shared_memory_handles.h"
#include "shared_subpools.h"
#include "spin_locks.h"

KJM_BEGIN_C

struct SetControlBlock;

/* One attached extent of a set. */
typedef struct ConnExtent {
  int32_t ExtentUNIXshmid;
  void *Address;
} ConnExtent;

typedef struct ConnExtentList {
  uint32_t ThreadCapacity; /* 16 at creation, grows by 16 */
  uint32_t ThreadCount;
  uint32_t *ThreadIds;     /* small thread ids, unordered */
  uint32_t ExtentCount;
  uint32_t ExtentCapacity; /* 10 once the first extent is added, grows by 10 */
  ConnExtent *Extents;     /* sorted by ExtentUNIXshmid */
  pthread_mutex_t ExtentsLock;
} ConnExtentList;

/* One connected set. Name points into the set's control block. */
typedef struct ConnSet {
  SubpoolHandle Subpool;
  struct SetControlBlock *ControlBlock;
  HSHMEMS Hsms;
  int32_t SetId;
  const char *Name;
  ConnExtentList *Extents;
} ConnSet;

/* The header of the process's list of connected memory sets. */
typedef struct ConnSetList {
  uint32_t Capacity;
  uint32_t Count;
  struct ConnSet **Entries; /* sorted by SetId */
} ConnSetList;

typedef struct ConnSubpool {
  SubpoolControlBlock *Block;
  SubpoolHandle Handle;
} ConnSubpool;

typedef struct ConnSubpoolList {
  uint32_t Capacity; /* starts at 4, grows by 4 */
  uint32_t Count;
  ConnSubpool *Entries; /* sorted by the handle's shmid word */
} ConnSubpoolList;

typedef struct ConnProcess {
  int32_t Pid;
  uint32_t StartLow;
  uint32_t StartHigh;
} ConnProcess;

typedef struct ConnProcessList {
  SpinLock Lock;
  uint32_t Count;
  uint32_t Capacity;
  HSHMEMB Ids;
} ConnProcessList;

/* ---- ConnExtentList ---- */
KJM_EXPORT ReturnCode xstCreateConnExtentList(ConnExtentList **cel) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstDestroyConnExtentList(ConnExtentList *cel) KJM_NOEXCEPT;
/*
 * Adds {shmid, *address}. When the extent is in the list already (another
 * thread attached it first) the result is 0x10806085 and *address is the
 * attachment already listed.
 */
KJM_EXPORT ReturnCode xstAddConnExtentToList(ConnExtentList *cel, int32_t shmid,
                                             void **address) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstGetConnExtentDetails(ConnExtentList *cel, int32_t shmid,
                                              void **address) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstRemoveConnExtentFromList(ConnExtentList *cel, int32_t shmid) KJM_NOEXCEPT;
/* The identifier of the attachment at that address; 0x20806070 when none. */
KJM_EXPORT ReturnCode xstGetConnExtentByAddress(ConnExtentList *cel, const void *address,
                                                int32_t *shmid) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstRegisterConnectionToSet(ConnExtentList *cel) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstUnregisterConnectionFromSet(ConnExtentList *cel) KJM_NOEXCEPT;
KJM_EXPORT int xihCompareConnExtent(const void *a, const void *b) KJM_NOEXCEPT;

/* ---- ConnSubpoolList ---- */
KJM_EXPORT ReturnCode xihAddSPConnToList(SubpoolControlBlock *block,
                                         SubpoolHandle handle) KJM_NOEXCEPT;
/* Found: the handle, block and shmid; absent: 0 with the outputs untouched. */
KJM_EXPORT ReturnCode xihGetConnSPDetailsFromList(SubpoolHandle handle, SubpoolHandle *found,
                                                  SubpoolControlBlock **block,
                                                  int32_t *shmid) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xihGetConnSPDetailsFromListByName(const char *name, SubpoolHandle *found,
                                                        SubpoolControlBlock **block) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xihRemoveSPConnFromList(SubpoolHandle handle) KJM_NOEXCEPT;
/* The control block of a connected subpool, or null; always 0. */
KJM_EXPORT ReturnCode xihHANDLEtoSUBPOOLFn(SubpoolHandle handle,
                                           SubpoolControlBlock **block) KJM_NOEXCEPT;
/* 0 when a connected subpool has this name, else xecI_E_NO_SUCH_SUBPOOL. */
KJM_EXPORT ReturnCode xihIsSubpoolConn(const char *name) KJM_NOEXCEPT;
KJM_EXPORT int xihCompareConnSubpool(const void *a, const void *b) KJM_NOEXCEPT;

/* ---- ConnSetList (callers hold SetListMutex) ---- */
KJM_EXPORT ReturnCode xihAddSetConnToList(SubpoolHandle subpool, struct SetControlBlock *block,
                                          HSHMEMS hsms, int32_t setId,
                                          ConnExtentList *cel) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xihGetSetConnDetailsFromListByID(int32_t setId, ConnSet **set) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xihGetSetConnDetailsFromListBySH(const HSHMEMS *hsms,
                                                       ConnSet **set) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xihGetSetConnDetailsFromListByBH(const HSHMEMB *hsmb,
                                                       ConnSet **set) KJM_NOEXCEPT;
/* The first ConnSet of that name (10 characters); a subpool given narrows the search to it. */
KJM_EXPORT ReturnCode xihGetSetConnDetailsFromListByName(const char *name,
                                                         const SubpoolHandle *subpool,
                                                         ConnSet **set) KJM_NOEXCEPT;
/* Remove and free the ConnSet (not its ConnExtentList). */
KJM_EXPORT ReturnCode xihRemoveSetConnFromList(const HSHMEMS *hsms) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xihRemoveCurrentSetConnFromList(int32_t setId) KJM_NOEXCEPT;
/* cursor -1 gives the first entry; it is updated to the identifier returned. */
KJM_EXPORT ReturnCode xihGetNextSetConnDetailsFromList(int32_t *cursor, ConnSet **set) KJM_NOEXCEPT;
KJM_EXPORT int xihCompareConnSet(const void *a, const void *b) KJM_NOEXCEPT;

/* ---- ConnProcessList (each takes the list's spin lock) ---- */
KJM_EXPORT ReturnCode xstAddConnProcessToList(ConnProcessList *list, struct SetControlBlock *block,
                                              ConnExtentList *cel, HSHMEMS hsms, int32_t pid,
                                              const char *prefix,
                                              const char *subpoolName) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstDeleteConnProcessFromList(ConnProcessList *list, ConnExtentList *cel,
                                                   int32_t pid) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstDeleteAllConnProcsFromList(ConnProcessList *list,
                                                    ConnExtentList *cel) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstIsConnProcessListInUse(ConnProcessList *list, ConnExtentList *cel,
                                                uint32_t *inUse) KJM_NOEXCEPT;
KJM_EXPORT int xihCompareConnProcess(const void *a, const void *b) KJM_NOEXCEPT;

/* ---- thread end ---- */
/* Releases the calling thread's set connections (of one subpool, or all). */
KJM_EXPORT void xstThreadDestructor(uint16_t unused, void *subpool) KJM_NOEXCEPT;
/* The same, with its result (0 or 0x40406109). */
KJM_EXPORT ReturnCode xstDisconnectThreadFromSets(SubpoolControlBlock *subpool) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(ConnProcessList) == 52 && offsetof(ConnProcessList, Count) == 8 &&
                  offsetof(ConnProcessList, Capacity) == 12 && offsetof(ConnProcessList, Ids) == 16,
              "ConnProcessList layout");
static_assert(sizeof(ConnProcess) == 12 && offsetof(ConnProcess, StartLow) == 4, "ConnProcess layout");
#endif

#if defined(KJM_BUILDING_CS) && defined(__cplusplus)
#include <atomic>
/* Moved on by every addition to and removal from the process's list of connected sets,
   so that a thread's copy of an entry is known to be stale without the list's lock. */
extern std::atomic<uint32_t> xihConnSetGeneration __attribute__((visibility("hidden")));
/*
 * The handle under which this process connected the subpool whose control
 * block this is: its own record, which stays when a destroyer has zeroed the
 * block under a process still attached to it.
 */
SubpoolHandle xihConnectedSubpoolHandle(const SubpoolControlBlock *block) noexcept;
#endif

#endif
