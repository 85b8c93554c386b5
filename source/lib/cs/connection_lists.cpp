/*
 * The per-process connection lists (ConnSubpoolList, ConnSetList and each
 * set's ConnExtentList) and the shared ConnProcessList of every set.
 *
 * Each list is an array kept sorted by its key (compared as signed 32-bit
 * values), grown by a fixed step, searched by key.
 *
 * Locks: the ConnSubpoolList under the global lock; the ConnSetList, the
 * ConnSets and their thread registrations under SetListMutex, held by the
 * callers; a ConnExtentList's extent array under its own mutex, innermost of
 * all (allocation, freeing and translation add attachments with or without
 * SetListMutex, and never request another lock while holding it); a
 * ConnProcessList under its spin lock, before the set's ExtentList and chain
 * locks, because growing it allocates a block of the set.
 *
 * Crash: the private lists die with the process. A process that dies leaves
 * its id and start time in the ConnProcessList of every set it was attached
 * to; whoever asks whether a set is still in use, and whoever finds the list
 * full, removes the entries of processes that have ended (a zombie has). A
 * death while the array moves to a bigger block leaves either the old or the
 * new block in place (the handle is switched only after the copy); at worst one
 * block of the set is lost.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "connection_lists.h"
#include "control_blocks.h"
#include "ffst.h"
#include "platform_wrappers.h"
#include "private_storage.h"
#include "processes.h"
#include "shared_memory_sets.h"
#include "subpool_control_block.h"
#include "threads.h"
#include "trace.h"

namespace {

// Passed with each allocation and free of private memory in this code, and with the trace data of
// the extent list.
constexpr uint16_t kComponent = 24;
// The private lists grow by a fixed number of entries, not by doubling: thread ids go 16, 32, 48
// and extents 0, 10, 20. The arrays never shrink.
constexpr uint32_t kThreadStep = 16;
constexpr uint32_t kExtentStep = 10;
constexpr uint32_t kSubpoolStep = 4;
constexpr uint32_t kSetStep = 32;
constexpr uint32_t kProcessFirst = 8;  // a first array as small as the 32 ids of old
constexpr uint32_t kProcessStep = 32;

// Compared rather than subtracted, because a - b can overflow for ids far apart, such as
// -2147483648 and 1, and would then give the wrong sign. qsort and bsearch both depend on this one
// order.
int compare_i32(int32_t a, int32_t b) { return a < b ? -1 : a > b ? 1 : 0; }

template <typename T>
ReturnCode get_array(FunctionId fid, uint32_t count, T **out) {
  void *p = nullptr;
  // The memory is not assumed to be zeroed: callers that need a cleared structure call memset
  // themselves, and arrays are read only up to their count.
  ReturnCode rc = xcsGetMem(kComponent, fid, count * static_cast<uint32_t>(sizeof(T)), 0, &p);
  *out = static_cast<T *>(p);
  return rc;
}

// Replaces *array (count entries used) by one of capacity entries.
template <typename T>
ReturnCode grow_array(FunctionId fid, T **array, uint32_t count, uint32_t capacity) {
  // On failure *array is untouched, so the list keeps working at its old size. The caller raises
  // its own capacity field, and only after a return of 0. Entries are copied as raw bytes, so T
  // must be a plain structure.
  T *bigger = nullptr;
  ReturnCode rc = get_array(fid, capacity, &bigger);
  if (rc == 0) {
    // On the first growth *array is null with a count of 0, and memcpy must not be given a null
    // pointer even for zero bytes.
    if (count > 0) std::memcpy(static_cast<void *>(bigger), *array, count * sizeof(T));
    if (*array != nullptr) xcsFreeMem(kComponent, *array);
    *array = bigger;
  }
  return rc;
}

// Holds ExtentsLock for the enclosing scope, so an early return also unlocks. The mutex has
// default attributes, so a thread must not create a second CelLock on the same list while it holds
// one.
struct CelLock {
  ConnExtentList *cel;
  explicit CelLock(ConnExtentList *c) : cel(c) { pthread_mutex_lock(&cel->ExtentsLock); }
  ~CelLock() { pthread_mutex_unlock(&cel->ExtentsLock); }
  CelLock(const CelLock &) = delete;
  CelLock &operator=(const CelLock &) = delete;
};

// Call with ExtentsLock held. The result points into the array and goes stale as soon as the lock
// is released, since another thread may then sort, shift or replace the array.
ConnExtent *find_extent(ConnExtentList *cel, int32_t shmid) {
  // Until the first extent is added, Extents is null and must not reach bsearch.
  if (cel->ExtentCount == 0) return nullptr;
  ConnExtent key{shmid, nullptr};
  return static_cast<ConnExtent *>(
      bsearch(&key, cel->Extents, cel->ExtentCount, sizeof(ConnExtent), xihCompareConnExtent));
}

// Different identifiers can share a slot. Advancing the generation of a slot then also makes
// cached addresses of the other identifiers in it refill, which costs a lookup but does no harm.
int32_t slot_of(int32_t shmid) {
  // The unsigned remainder keeps a damaged (negative) identifier inside the cache.
  return static_cast<int32_t>(static_cast<uint32_t>(shmid) % XIH_EXTENT_CACHE_SLOTS);
}

// Holds the process-wide lock for the enclosing scope; the ConnSubpoolList is searched and changed
// under it.
struct GlobalLock {
  GlobalLock() { sun_lock_global_np(); }
  ~GlobalLock() { sun_unlock_global_np(); }
  GlobalLock(const GlobalLock &) = delete;
  GlobalLock &operator=(const GlobalLock &) = delete;
};

// Call with the global lock held, and use the result only while it is held, as it points into the
// sorted array. A result that is not null also proves that CSCtrl and its list exist.
ConnSubpool *find_subpool(int32_t shmid) {
  ConnSubpoolList *l = CSCtrl != nullptr ? CSCtrl->ConnectedSubpools : nullptr;
  if (l == nullptr || l->Count == 0) return nullptr;
  // Only Shmid matters in the key; the comparison reads no other field.
  ConnSubpool key{nullptr, {0, 0, 0, shmid}};
  return static_cast<ConnSubpool *>(
      bsearch(&key, l->Entries, l->Count, sizeof(ConnSubpool), xihCompareConnSubpool));
}

}  // namespace

// Advanced before each insertion into and each removal from the ConnSetList, so a value saved
// earlier stops matching before the list itself changes.
std::atomic<uint32_t> xihConnSetGeneration{1};

namespace {

ConnSetList *set_list() { return CSCtrl != nullptr ? CSCtrl->ConnectedSets : nullptr; }

// Returns an index, which stays meaningful only while SetListMutex is held, or -1 when the set or
// the whole list is absent.
int32_t find_set_index(int32_t setId) {
  ConnSetList *l = set_list();
  if (l == nullptr) return -1;
  // The bounds are signed so that an empty list gives hi = -1 and the loop never runs.
  int32_t lo = 0, hi = static_cast<int32_t>(l->Count) - 1;
  while (lo <= hi) {
    int32_t mid = lo + (hi - lo) / 2;
    int32_t id = l->Entries[mid]->SetId;
    if (id == setId) return mid;
    if (id < setId)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return -1;
}

// The index must be valid. Frees the ConnSet but not the ConnExtentList it refers to, so the
// caller must have kept that pointer if it still needs the list. ConnSet pointers returned by
// earlier lookups of this set are dead afterwards.
ReturnCode remove_set_at(int32_t index) {
  xihConnSetGeneration.fetch_add(1, std::memory_order_acq_rel);
  ConnSetList *l = set_list();
  ConnSet *gone = l->Entries[index];
  // The last entry fills the gap and the sort restores the order. With ids 3, 5, 9, 12, removing
  // index 1 gives 3, 12, 9 and then 3, 9, 12. If the entry is itself the last one, it is copied
  // onto itself and then cleared.
  l->Entries[index] = l->Entries[l->Count - 1];
  l->Entries[--l->Count] = nullptr;
  std::qsort(l->Entries, l->Count, sizeof(ConnSet *), xihCompareConnSet);
  xcsFreeMem(kComponent, gone);
  return 0;
}

// The entry array of a ConnProcessList; null when it has none.
ReturnCode process_ids(ConnProcessList *list, ConnExtentList *cel, ConnProcess **ids) {
  *ids = nullptr;
  // A list that has never grown has no block; that is a success with a null array, and the callers
  // decide whether it is acceptable.
  if (list->Ids.Set.Valid == 0) return 0;
  void *p = nullptr;
  // The handle is shared but the address belongs to this process. It is worked out anew under the
  // spin lock, because another process may have moved the array to a different block since the
  // last call.
  ReturnCode rc = xstCvtBHToAddrInExtent(&list->Ids, cel, &p);
  *ids = static_cast<ConnProcess *>(p);
  return rc;
}

// Fills the slots at and beyond Count. Zeroed memory would not do as a marker, since it would read
// as process id 0.
constexpr ConnProcess kNoProcess = {-1, 0, 0};

// Whether the entry's process still runs: the same id and start time, not a zombie.
bool entry_lives(const ConnProcess &e) {
  // Joins the two halves: StartHigh 1 and StartLow 2 give 4294967298. A start of 0 means the time
  // could not be read when the entry was added, so only the id can be checked.
  const uint64_t start = (uint64_t{e.StartHigh} << 32) | e.StartLow;
  return start != 0 ? xcsCheckProcessIdentity(e.Pid, start) == 0 : xcsCheckProcess(e.Pid) == 0;
}

// Removes entry i, keeping the order.
void remove_entry(ConnProcessList *list, ConnProcess *ids, uint32_t i) {
  // Moves the entries behind i down by one: with a Count of 5 and i = 1, three entries move.
  // Keeping the order spares a sort and keeps bsearch valid.
  std::memmove(&ids[i], &ids[i + 1], (list->Count - i - 1) * sizeof(ConnProcess));
  ids[--list->Count] = kNoProcess;
}

// Drops the entries of processes that have ended, except the caller's own.
void drop_ended(ConnProcessList *list, ConnProcess *ids, int32_t self) {
  // Call with the list's spin lock held. After a removal i stays put, because the next entry has
  // moved into its place and must be checked too. A null array is accepted and does nothing.
  for (uint32_t i = 0; ids != nullptr && i < list->Count;) {
    if (ids[i].Pid != self && !entry_lives(ids[i]))
      remove_entry(list, ids, i);
    else
      ++i;
  }
}

// Turns the result of an internal call into what the public functions return: 0 and stop codes
// pass unchanged, and any other code is reported and becomes xecSTOP. Informational codes that a
// caller needs must therefore be kept away from it.
ReturnCode expected_or_stop(FunctionId fid, uint32_t probe, ReturnCode rc) {
  if (rc == 0 || xcsIsStopCode(rc)) return rc;
  xcsFFSTUnexpectedRC(fid, probe, rc);
  return xecSTOP;
}

}  // namespace

/* ---- ConnExtentList ------------------------------------------------------ */

extern "C" int xihCompareConnExtent(const void *a, const void *b) noexcept {
  // Looks at the identifier only, so a search key can carry a null address.
  return compare_i32(static_cast<const ConnExtent *>(a)->ExtentUNIXshmid,
                     static_cast<const ConnExtent *>(b)->ExtentUNIXshmid);
}

extern "C" ReturnCode xstCreateConnExtentList(ConnExtentList **out) noexcept {
  xtrCEI_ENTRY(KJFN_xstCreateConnExtentList);
  ReturnCode rc = 0;
  ConnExtentList *cel = nullptr;
  *out = nullptr;
  if ((rc = get_array(KJFN_xstCreateConnExtentList, 1, &cel)) == 0) {
    // Clears the counts, the capacities and the Extents pointer, so the first extent added
    // allocates the array. This has to come before the mutex is initialised, or it would wipe the
    // mutex.
    std::memset(static_cast<void *>(cel), 0, sizeof *cel);
    if ((rc = get_array(KJFN_xstCreateConnExtentList, kThreadStep, &cel->ThreadIds)) != 0) {
      // The mutex is not initialised yet, so the structure is all there is to undo.
      xcsFreeMem(kComponent, cel);
    } else {
      cel->ThreadCapacity = kThreadStep;
      pthread_mutex_init(&cel->ExtentsLock, nullptr);
      *out = cel;
    }
  }
  if (rc != 0) {
    xcsFFSTUnexpectedRC(KJFN_xstCreateConnExtentList, 1, rc);
    rc = xecSTOP;
  }
  xtrCEI_EXIT(KJFN_xstCreateConnExtentList, rc);
  return rc;
}

// Accepts null. Frees only the bookkeeping: the extents listed are not detached here, and no
// thread may still hold or want ExtentsLock.
extern "C" ReturnCode xstDestroyConnExtentList(ConnExtentList *cel) noexcept {
  xtrCEI_ENTRY(KJFN_xstDestroyConnExtentList);
  if (cel != nullptr) {
    if (cel->Extents != nullptr) xcsFreeMem(kComponent, cel->Extents);
    if (cel->ThreadIds != nullptr) xcsFreeMem(kComponent, cel->ThreadIds);
    pthread_mutex_destroy(&cel->ExtentsLock);
    xcsFreeMem(kComponent, cel);
  }
  xtrCEI_EXIT(KJFN_xstDestroyConnExtentList, 0);
  return 0;
}

// On entry *address is the new attachment. If the identifier is already listed, the entry stays as
// it is, *address is replaced by the listed address and the warning is returned, so the caller
// must notice that its own attachment was not recorded.
extern "C" ReturnCode xstAddConnExtentToList(ConnExtentList *cel, int32_t shmid,
                                             void **address) noexcept {
  xtrCEI_ENTRY(KJFN_xstAddConnExtentToList);
  ReturnCode rc = 0;
  // Declared outside the locked block because the report below shows it; it stays 0 if no growth
  // was tried.
  uint32_t capacity = 0;
  {
    CelLock lock(cel);
    if (ConnExtent *e = find_extent(cel, shmid); e != nullptr) {
      *address = e->Address;
      rc = xecS_W_ALREADY_CONNECTED;
    } else {
      if (cel->ExtentCount == cel->ExtentCapacity) {
        capacity = cel->ExtentCapacity + kExtentStep;
        rc = grow_array(KJFN_xstAddConnExtentToList, &cel->Extents, cel->ExtentCount, capacity);
        // Raised only after the growth succeeded; otherwise the next addition would write past the
        // old array.
        if (rc == 0) cel->ExtentCapacity = capacity;
      }
      if (rc == 0) {
        cel->Extents[cel->ExtentCount++] = ConnExtent{shmid, *address};
        // The new entry was appended at the end, and find_extent needs the order back before the
        // lock is released.
        std::qsort(cel->Extents, cel->ExtentCount, sizeof(ConnExtent), xihCompareConnExtent);
        xtr_data(kComponent, xtrFID_INDEX(KJFN_xstAddConnExtentToList), cel, sizeof *cel);
        xtr_data(kComponent, xtrFID_INDEX(KJFN_xstAddConnExtentToList), cel->Extents,
                 static_cast<uint32_t>(cel->ExtentCount * sizeof(ConnExtent)));
      }
    }
  }
  // Reported after the lock is gone, because ExtentsLock is the innermost lock and nothing that
  // may lock should run under it. An extent already listed is a normal outcome and is not
  // reported.
  if (rc != 0 && rc != xecS_W_ALREADY_CONNECTED) {
    xcsFFSTUnexpectedRC(KJFN_xstAddConnExtentToList, 1, rc,
                        xcsDumpList({{"Size of the connected extent list", &capacity,
                                      sizeof capacity}}));
    rc = xecSTOP;
  }
  xtrCEI_EXIT(KJFN_xstAddConnExtentToList, rc);
  return rc;
}

// Copies the address out while the lock is held, since the entry itself may move afterwards.
// *address is left alone when the identifier is not listed.
extern "C" ReturnCode xstGetConnExtentDetails(ConnExtentList *cel, int32_t shmid,
                                              void **address) noexcept {
  CelLock lock(cel);
  ConnExtent *e = find_extent(cel, shmid);
  if (e == nullptr) return xecS_E_NOT_CONNECTED;
  *address = e->Address;
  return 0;
}

// The array is ordered by identifier, so a search by address has to walk it. Only the exact start
// address of an attachment matches, not an address inside the extent.
extern "C" ReturnCode xstGetConnExtentByAddress(ConnExtentList *cel, const void *address,
                                                int32_t *shmid) noexcept {
  CelLock lock(cel);
  for (uint32_t i = 0; i < cel->ExtentCount; ++i) {
    if (cel->Extents[i].Address == address) {
      *shmid = cel->Extents[i].ExtentUNIXshmid;
      return 0;
    }
  }
  return xecS_E_NOT_CONNECTED;
}

extern "C" ReturnCode xstRemoveConnExtentFromList(ConnExtentList *cel, int32_t shmid) noexcept {
  xtrCEI_ENTRY(KJFN_xstRemoveConnExtentFromList);
  ReturnCode rc = 0;
  {
    CelLock lock(cel);
    ConnExtent *e = find_extent(cel, shmid);
    if (e == nullptr) {
      // Removing an extent that is not listed is treated as an internal error: the caller gets
      // xecSTOP, while the report carries xecS_E_NOT_CONNECTED.
      rc = xecSTOP;
    } else {
      // Before the detach that follows: a thread that checks its cache slot
      // afterwards refills it rather than using the old address.
      if (CSCtrl != nullptr)
        __atomic_add_fetch(&CSCtrl->ExtentCacheGenerations[slot_of(shmid)], 1u, __ATOMIC_ACQ_REL);
      *e = ConnExtent{-1, nullptr};
      uint32_t index = static_cast<uint32_t>(e - cel->Extents);
      // Closes the gap without a sort. For the last entry the length is 0, and the slot just set
      // to -1 and null stays behind, beyond the new count.
      std::memmove(static_cast<void *>(e), e + 1, (cel->ExtentCount - index - 1) * sizeof(ConnExtent));
      --cel->ExtentCount;
    }
  }
  if (rc != 0)
    xcsFFSTUnexpectedRC(KJFN_xstRemoveConnExtentFromList, 1, xecS_E_NOT_CONNECTED,
                        xcsDumpList({{"ExtentUNIXshmid was not found", &shmid, sizeof shmid}}));
  xtrCEI_EXIT(KJFN_xstRemoveConnExtentFromList, rc);
  return rc;
}

// Call with SetListMutex held. A thread is listed at most once per set; a repeated call changes
// nothing and returns the warning. xstDisconnectThreadFromSets relies on this when it takes a
// ThreadCount of 1 to mean the last thread.
extern "C" ReturnCode xstRegisterConnectionToSet(ConnExtentList *cel) noexcept {
  xtrCEI_ENTRY(KJFN_xstRegisterConnectionToSet);
  ReturnCode rc = 0;
  ThreadControlBlock *t = xihQueryThreadEntry();
  if (t == nullptr) {
    rc = xecS_E_NONE;
  } else {
    for (uint32_t i = 0; i < cel->ThreadCount && rc == 0; ++i)
      if (cel->ThreadIds[i] == t->Tid) rc = xecS_W_ALREADY_CONNECTED;
    if (rc == 0 && cel->ThreadCount == cel->ThreadCapacity) {
      uint32_t capacity = cel->ThreadCapacity + kThreadStep;
      // A failed growth returns the same code as a thread without a control block, and the
      // existing registrations stay intact.
      if (grow_array(KJFN_xstRegisterConnectionToSet, &cel->ThreadIds, cel->ThreadCount, capacity) != 0)
        rc = xecS_E_NONE;
      else
        cel->ThreadCapacity = capacity;
    }
    if (rc == 0) cel->ThreadIds[cel->ThreadCount++] = t->Tid;
  }
  xtrCEI_EXIT(KJFN_xstRegisterConnectionToSet, rc);
  return rc;
}

extern "C" ReturnCode xstUnregisterConnectionFromSet(ConnExtentList *cel) noexcept {
  xtrCEI_ENTRY(KJFN_xstUnregisterConnectionFromSet);
  ReturnCode rc = xecS_E_NOT_CONNECTED;
  ThreadControlBlock *t = xihPeekThreadEntry();
  for (uint32_t i = 0; t != nullptr && i < cel->ThreadCount; ++i) {
    if (cel->ThreadIds[i] == t->Tid) {
      // Thread ids are not kept in order, so the last one can simply fill the gap. The array keeps
      // its size for later registrations.
      cel->ThreadIds[i] = cel->ThreadIds[--cel->ThreadCount];
      rc = 0;
      break;
    }
  }
  xtrCEI_EXIT(KJFN_xstUnregisterConnectionFromSet, rc);
  return rc;
}

/* ---- ConnSubpoolList ------------------------------------------------------ */

extern "C" int xihCompareConnSubpool(const void *a, const void *b) noexcept {
  return compare_i32(static_cast<const ConnSubpool *>(a)->Handle.Shmid,
                     static_cast<const ConnSubpool *>(b)->Handle.Shmid);
}

extern "C" ReturnCode xihAddSPConnToList(SubpoolControlBlock *block, SubpoolHandle handle) noexcept {
  xtrCEI_ENTRY(KJFN_xihAddSPConnToList);
  ReturnCode rc = 0;
  uint32_t capacity = 0;
  if (CSCtrl == nullptr) {
    rc = xecI_S_NOT_INIT;
  } else {
    GlobalLock lock;
    // A reference to the field, so that the list allocated on first use is stored straight into
    // CSCtrl. If growing then fails, the empty list stays there and the next call uses it.
    ConnSubpoolList *&l = CSCtrl->ConnectedSubpools;
    if (l == nullptr) {
      rc = get_array(KJFN_xihAddSPConnToList, 1, &l);
      if (rc == 0) std::memset(static_cast<void *>(l), 0, sizeof *l);
    }
    if (rc == 0 && l->Count == l->Capacity) {
      capacity = l->Capacity + kSubpoolStep;
      rc = grow_array(KJFN_xihAddSPConnToList, &l->Entries, l->Count, capacity);
      if (rc == 0) l->Capacity = capacity;
    }
    if (rc == 0) {
      l->Entries[l->Count++] = ConnSubpool{block, handle};
      std::qsort(l->Entries, l->Count, sizeof(ConnSubpool), xihCompareConnSubpool);
    }
  }
  // A missing CSCtrl is handed back as it is, without a report; allocation failures are reported
  // and become xecSTOP.
  if (rc != 0 && rc != xecI_S_NOT_INIT) {
    xcsFFSTUnexpectedRC(KJFN_xihAddSPConnToList, 1, rc,
                        xcsDumpList({{"Size of the connected set list", &capacity, sizeof capacity}}));
    rc = xecSTOP;
  }
  // Runs only after a successful addition, and after the scope above has released the global lock.
  if (rc == 0) xtrForceEstablishTraceStatus();
  xtrCEI_EXIT(KJFN_xihAddSPConnToList, rc);
  return rc;
}

// Returns 0 even when nothing matches, and then leaves the outputs untouched. A caller must preset
// them to tell the two cases apart. Each output may be null if it is not wanted.
extern "C" ReturnCode xihGetConnSPDetailsFromList(SubpoolHandle handle, SubpoolHandle *found,
                                                  SubpoolControlBlock **block,
                                                  int32_t *shmid) noexcept {
  xtrCEI_ENTRY(KJFN_xihGetConnSPDetailsFromList);
  {
    GlobalLock lock;
    if (ConnSubpool *e = find_subpool(handle.Shmid); e != nullptr) {
      if (found != nullptr) *found = e->Handle;
      if (block != nullptr) *block = e->Block;
      if (shmid != nullptr) *shmid = e->Handle.Shmid;
    }
  }
  xtrCEI_EXIT(KJFN_xihGetConnSPDetailsFromList, 0);
  return 0;
}

// The handle recorded at connection takes precedence over the one stored in the block; the stored
// one is the answer only if the block is not in the list. The search walks the entries because
// they are ordered by Shmid, not by block.
SubpoolHandle xihConnectedSubpoolHandle(const SubpoolControlBlock *block) noexcept {
  SubpoolHandle handle = block->Handle;
  GlobalLock lock;
  const ConnSubpoolList *l = CSCtrl != nullptr ? CSCtrl->ConnectedSubpools : nullptr;
  for (uint32_t i = 0; l != nullptr && i < l->Count; ++i)
    if (l->Entries[i].Block == block) handle = l->Entries[i].Handle;
  return handle;
}

// Walks the list, since names are not its key. Without a match the outputs keep their values and
// only the return code tells.
extern "C" ReturnCode xihGetConnSPDetailsFromListByName(const char *name, SubpoolHandle *found,
                                                        SubpoolControlBlock **block) noexcept {
  xtrCEI_ENTRY(KJFN_xihGetConnSPDetailsFromListByName);
  ReturnCode rc = xecI_E_NO_SUCH_SUBPOOL;
  {
    GlobalLock lock;
    ConnSubpoolList *l = CSCtrl != nullptr ? CSCtrl->ConnectedSubpools : nullptr;
    for (uint32_t i = 0; l != nullptr && i < l->Count; ++i) {
      if (std::strcmp(l->Entries[i].Block->Name, name) == 0) {
        if (found != nullptr) *found = l->Entries[i].Handle;
        if (block != nullptr) *block = l->Entries[i].Block;
        rc = 0;
        break;
      }
    }
  }
  xtrCEI_EXIT(KJFN_xihGetConnSPDetailsFromListByName, rc);
  return rc;
}

extern "C" ReturnCode xihRemoveSPConnFromList(SubpoolHandle handle) noexcept {
  xtrCEI_ENTRY(KJFN_xihRemoveSPConnFromList);
  ReturnCode rc = 0;
  {
    GlobalLock lock;
    ConnSubpool *e = find_subpool(handle.Shmid);
    if (e == nullptr) {
      rc = xecSTOP;
    } else {
      // No null check is needed: find_subpool could not have found an entry without both CSCtrl
      // and the list.
      ConnSubpoolList *l = CSCtrl->ConnectedSubpools;
      uint32_t index = static_cast<uint32_t>(e - l->Entries);
      std::memmove(static_cast<void *>(e), e + 1, (l->Count - index - 1) * sizeof(ConnSubpool));
      --l->Count;
    }
  }
  if (rc != 0)
    xcsFFSTUnexpectedRC(KJFN_xihRemoveSPConnFromList, 1, xecI_E_NO_SUCH_SUBPOOL,
                        xcsDumpList({{"ConnSubpool was not found", &handle, sizeof handle}}));
  xtrCEI_EXIT(KJFN_xihRemoveSPConnFromList, rc);
  return rc;
}

// Returns 0 in every case, so callers must test *block. It stays null for an unknown kind, for a
// subpool that is not connected and before CSCtrl exists.
extern "C" ReturnCode xihHANDLEtoSUBPOOLFn(SubpoolHandle handle, SubpoolControlBlock **block) noexcept {
  xtrCEI_ENTRY(KJFN_xihHANDLEtoSUBPOOLFn);
  *block = nullptr;
  if (CSCtrl != nullptr) {
    // The system subpool is answered directly and without the lock once its pointer is set. Until
    // then it is looked up in the list like a shared one.
    if (handle.Kind == xcsSUBPOOL_KIND_SYSTEM && CSCtrl->SystemSubpool != nullptr) {
      *block = CSCtrl->SystemSubpool;
    } else if (handle.Kind == xcsSUBPOOL_KIND_SYSTEM || handle.Kind == xcsSUBPOOL_KIND_SHARED) {
      GlobalLock lock;
      if (ConnSubpool *e = find_subpool(handle.Shmid); e != nullptr) *block = e->Block;
    }
  }
  xtrCEI_EXIT(KJFN_xihHANDLEtoSUBPOOLFn, 0);
  return 0;
}

extern "C" ReturnCode xihIsSubpoolConn(const char *name) noexcept {
  xtrCEI_ENTRY(KJFN_xihIsSubpoolConn);
  ReturnCode rc = xecI_E_NO_SUCH_SUBPOOL;
  ConnSubpoolList *l = CSCtrl != nullptr ? CSCtrl->ConnectedSubpools : nullptr;
  for (uint32_t i = 0; l != nullptr && i < l->Count && rc != 0; ++i)
    if (std::strcmp(l->Entries[i].Block->Name, name) == 0) rc = 0;
  xtrCEI_EXIT(KJFN_xihIsSubpoolConn, rc);
  return rc;
}

/* ---- ConnSetList ----------------------------------------------------------- */

extern "C" int xihCompareConnSet(const void *a, const void *b) noexcept {
  // The array holds pointers, so qsort passes pointers to pointers.
  return compare_i32((*static_cast<ConnSet *const *>(a))->SetId,
                     (*static_cast<ConnSet *const *>(b))->SetId);
}

// Each ConnSet is allocated on its own and the list stores pointers, so a ConnSet keeps its
// address while the array is sorted or grown. On failure nothing is added, and cel still belongs
// to the caller.
extern "C" ReturnCode xihAddSetConnToList(SubpoolHandle subpool, SetControlBlock *block,
                                          HSHMEMS hsms, int32_t setId,
                                          ConnExtentList *cel) noexcept {
  xtrCEI_ENTRY(KJFN_xihAddSetConnToList);
  ReturnCode rc = 0;
  uint32_t capacity = 0;
  ConnSet *set = nullptr;
  ConnSetList *l = set_list();
  if (l == nullptr) {
    rc = xecI_S_NOT_INIT;
  } else if ((rc = get_array(KJFN_xstCreateConnSet, 1, &set)) != 0) {
    xcsFFSTUnexpectedRC(KJFN_xihAddSetConnToList, 1, rc);
    rc = xecSTOP;
  } else {
    *set = ConnSet{subpool, block, hsms, setId, block->Name, cel};
    if (l->Count == l->Capacity) {
      capacity = l->Capacity + kSetStep;
      rc = grow_array(KJFN_xihAddSetConnToList, &l->Entries, l->Count, capacity);
      if (rc == 0) {
        l->Capacity = capacity;
      } else {
        // The set is not in the list yet, so it must be freed here or it would be lost.
        xcsFreeMem(kComponent, set);
        xcsFFSTUnexpectedRC(KJFN_xihAddSetConnToList, 2, rc,
                            xcsDumpList({{"Size of the connected set list", &capacity, sizeof capacity}}));
        rc = xecSTOP;
      }
    }
    if (rc == 0) {
      xihConnSetGeneration.fetch_add(1, std::memory_order_acq_rel);
      l->Entries[l->Count++] = set;
      std::qsort(l->Entries, l->Count, sizeof(ConnSet *), xihCompareConnSet);
    }
  }
  xtrCEI_EXIT(KJFN_xihAddSetConnToList, rc);
  return rc;
}

// The ConnSet returned stays in place until its removal frees it; hold SetListMutex for as long as
// it is used. *set is not written when the set is not found.
extern "C" ReturnCode xihGetSetConnDetailsFromListByID(int32_t setId, ConnSet **set) noexcept {
  int32_t i = find_set_index(setId);
  if (i < 0) return xecS_E_NOT_CONNECTED;
  *set = set_list()->Entries[i];
  return 0;
}

// The Shmid of a set's handle serves as its set id, the key of the list.
extern "C" ReturnCode xihGetSetConnDetailsFromListBySH(const HSHMEMS *hsms, ConnSet **set) noexcept {
  return xihGetSetConnDetailsFromListByID(hsms->Shmid, set);
}

extern "C" ReturnCode xihGetSetConnDetailsFromListByBH(const HSHMEMB *hsmb, ConnSet **set) noexcept {
  return xihGetSetConnDetailsFromListByID(hsmb->Set.Shmid, set);
}

extern "C" ReturnCode xihGetSetConnDetailsFromListByName(const char *name,
                                                         const SubpoolHandle *subpool,
                                                         ConnSet **set) noexcept {
  ConnSetList *l = set_list();
  for (uint32_t i = 0; l != nullptr && i < l->Count; ++i) {
    ConnSet *s = l->Entries[i];
    // The comparison stops at xstSET_NAME_LENGTH, so a name that fills the field needs no
    // terminator. A null subpool matches any; if several subpools have a set of that name, the one
    // with the lowest set id is returned.
    if (std::strncmp(s->Name, name, xstSET_NAME_LENGTH) == 0 &&
        (subpool == nullptr || s->Subpool.Shmid == subpool->Shmid)) {
      *set = s;
      return 0;
    }
  }
  return xecS_E_NOT_CONNECTED;
}

extern "C" ReturnCode xihRemoveSetConnFromList(const HSHMEMS *hsms) noexcept {
  xtrCEI_ENTRY(KJFN_xihRemoveSetConnFromList);
  int32_t i = find_set_index(hsms->Shmid);
  ReturnCode rc = i < 0 ? static_cast<ReturnCode>(xecS_E_NOT_CONNECTED) : remove_set_at(i);
  xtrCEI_EXIT(KJFN_xihRemoveSetConnFromList, rc);
  return rc;
}

extern "C" ReturnCode xihRemoveCurrentSetConnFromList(int32_t setId) noexcept {
  xtrCEI_ENTRY(KJFN_xihRemoveCurrentSetConnFromList);
  int32_t i = find_set_index(setId);
  ReturnCode rc = i < 0 ? static_cast<ReturnCode>(xecS_E_NOT_CONNECTED) : remove_set_at(i);
  xtrCEI_EXIT(KJFN_xihRemoveCurrentSetConnFromList, rc);
  return rc;
}

// The cursor holds the id of the last set returned, and -1 starts the walk. With sets 3, 7 and 9
// the calls give 3, 7, 9 and then xecS_E_NOT_CONNECTED. If the set in the cursor has been removed
// meanwhile, the walk ends there too, so a caller that removes sets must begin again from -1.
extern "C" ReturnCode xihGetNextSetConnDetailsFromList(int32_t *cursor, ConnSet **set) noexcept {
  xtrCEI_ENTRY(KJFN_xihGetNextSetConnDetailsFromList);
  ReturnCode rc = xecS_E_NOT_CONNECTED;
  ConnSetList *l = set_list();
  int32_t next = -1;
  if (l != nullptr && l->Count > 0) {
    if (*cursor == -1) {
      next = 0;
    } else {
      int32_t i = find_set_index(*cursor);
      if (i >= 0 && static_cast<uint32_t>(i) + 1 < l->Count) next = i + 1;
    }
  }
  if (next >= 0) {
    *set = l->Entries[next];
    *cursor = (*set)->SetId;
    rc = 0;
  }
  xtrCEI_EXIT(KJFN_xihGetNextSetConnDetailsFromList, rc);
  return rc;
}

/* ---- ConnProcessList -------------------------------------------------------- */

extern "C" int xihCompareConnProcess(const void *a, const void *b) noexcept {
  // Ignores the start time, so a process can be found by its id alone.
  return compare_i32(static_cast<const ConnProcess *>(a)->Pid, static_cast<const ConnProcess *>(b)->Pid);
}

extern "C" ReturnCode xstAddConnProcessToList(ConnProcessList *list, SetControlBlock *block,
                                              ConnExtentList *cel, HSHMEMS hsms, int32_t pid,
                                              const char *prefix,
                                              const char *subpoolName) noexcept {
  xtrCEI_ENTRY(KJFN_xstAddConnProcessToList);
  uint64_t start = 0;
  // Asked before the spin lock is taken, to keep the hold short. A failure does not stop the
  // addition: the 0 makes entry_lives go by the id alone.
  if (xcsQueryProcessStartTime(pid, &start) != 0) start = 0;
  ReturnCode rc = xllSpinLockRequest(&list->Lock, -1);
  if (rc == 0) {
    ConnProcess *ids = nullptr;
    // The entries of processes that ended make room before the list grows.
    if (list->Count == list->Capacity && (rc = process_ids(list, cel, &ids)) == 0) drop_ended(list, ids, pid);
    // Tested again, because dropping ended processes may have made room. A new list has 0 of 0
    // entries and so gets a first block of 8; later blocks hold 40, then 72.
    if (rc == 0 && list->Count == list->Capacity) {
      // The entries move to a bigger block of the same set; the handle switches
      // only once the copy is complete.
      uint32_t capacity = list->Capacity == 0 ? kProcessFirst : list->Capacity + kProcessStep;
      HSHMEMB bigger = NULL_HSHMEMB;
      void *to = nullptr;
      rc = xstAllocBlockInSharedMemSet(hsms, block, capacity * static_cast<uint32_t>(sizeof(ConnProcess)),
                                       xcsMEM_ZERO_FILL, cel, prefix, subpoolName, &bigger, nullptr);
      if (rc == 0) rc = xstCvtBHToAddrInExtent(&bigger, cel, &to);
      if (rc == 0) {
        ConnProcess *old = nullptr;
        rc = process_ids(list, cel, &old);
        auto *fresh = static_cast<ConnProcess *>(to);
        // Copies the used entries and marks the rest as empty. If the old array could not be
        // translated, the new block holds no entries, but the test of rc below then keeps the list
        // on the old block.
        for (uint32_t i = 0; i < capacity; ++i) fresh[i] = i < list->Count && old ? old[i] : kNoProcess;
        if (rc == 0) {
          // Kept because list->Ids is about to be overwritten, and the old block can be freed only
          // after the switch.
          HSHMEMB previous = list->Ids;
          list->Ids = bigger;
          list->Capacity = capacity;
          // The old block's mutex (the subpool's start gave every block of its sets
          // one) can only be deleted by a process connected to the subpool; one that is
          // still connecting leaves the block to the set, as it does a block whose
          // mutex someone holds: the list has moved already.
          SubpoolControlBlock *owner = nullptr;
          // On the first growth there is no old block, so owner stays null and nothing is freed.
          if (previous.Set.Valid != 0) xihHANDLEtoSUBPOOLFn(hsms.Subpool, &owner);
          if (owner != nullptr &&
              (rc = xstFreeBlockFromSharedMemSet(hsms, block, cel, previous)) == xecS_E_BLOCK_NOT_FREE)
            rc = 0;
        }
      }
    }
    // The address must be taken again, as the growth above may have moved the list to another
    // block.
    if (rc == 0) rc = process_ids(list, cel, &ids);
    if (rc == 0 && ids == nullptr) rc = xecSTOP;
    if (rc == 0) {
      ids[list->Count++] = ConnProcess{pid, static_cast<uint32_t>(start), static_cast<uint32_t>(start >> 32)};
      // xstDeleteConnProcessFromList finds entries by binary search, so the order is restored
      // before the lock is released.
      std::qsort(ids, list->Count, sizeof(ConnProcess), xihCompareConnProcess);
    }
    xllSpinLockRelease(&list->Lock);
  }
  rc = expected_or_stop(KJFN_xstAddConnProcessToList, 1, rc);
  xtrCEI_EXIT(KJFN_xstAddConnProcessToList, rc);
  return rc;
}

extern "C" ReturnCode xstDeleteConnProcessFromList(ConnProcessList *list, ConnExtentList *cel,
                                                   int32_t pid) noexcept {
  xtrCEI_ENTRY(KJFN_xstDeleteConnProcessFromList);
  ReturnCode rc = xllSpinLockRequest(&list->Lock, -1);
  if (rc == 0) {
    ConnProcess *ids = nullptr;
    rc = process_ids(list, cel, &ids);
    if (rc == 0 && ids == nullptr) rc = xecSTOP;
    if (rc == 0) {
      const ConnProcess key{pid, 0, 0};
      auto *at = static_cast<ConnProcess *>(
          bsearch(&key, ids, list->Count, sizeof(ConnProcess), xihCompareConnProcess));
      // An id that is not there is left alone: callers only remove their own.
      if (at != nullptr) remove_entry(list, ids, static_cast<uint32_t>(at - ids));
      // Tells the caller that no entry is left. Entries of processes that died still count here;
      // they are dropped only by xstIsConnProcessListInUse or when an addition finds the list
      // full.
      if (list->Count == 0) rc = xecS_I_NO_OTHER_CONNS;
    }
    xllSpinLockRelease(&list->Lock);
  }
  // An empty list is an expected answer, which expected_or_stop would otherwise report and turn
  // into xecSTOP.
  if (rc != xecS_I_NO_OTHER_CONNS) rc = expected_or_stop(KJFN_xstDeleteConnProcessFromList, 1, rc);
  xtrCEI_EXIT(KJFN_xstDeleteConnProcessFromList, rc);
  return rc;
}

extern "C" ReturnCode xstDeleteAllConnProcsFromList(ConnProcessList *list,
                                                    ConnExtentList *cel) noexcept {
  xtrCEI_ENTRY(KJFN_xstDeleteAllConnProcsFromList);
  ReturnCode rc = xllSpinLockRequest(&list->Lock, -1);
  if (rc == 0) {
    ConnProcess *ids = nullptr;
    rc = process_ids(list, cel, &ids);
    // Clears up to Capacity rather than Count, so no stale entry is left behind. The block stays
    // with the list for later additions.
    for (uint32_t i = 0; rc == 0 && ids != nullptr && i < list->Capacity; ++i) ids[i] = kNoProcess;
    if (rc == 0) list->Count = 0;
    xllSpinLockRelease(&list->Lock);
  }
  rc = expected_or_stop(KJFN_xstDeleteAllConnProcsFromList, 1, rc);
  xtrCEI_EXIT(KJFN_xstDeleteAllConnProcsFromList, rc);
  return rc;
}

extern "C" ReturnCode xstIsConnProcessListInUse(ConnProcessList *list, ConnExtentList *cel,
                                                uint32_t *inUse) noexcept {
  xtrCEI_ENTRY(KJFN_xstIsConnProcessListInUse);
  uint32_t countUs = 0, others = 0;
  ReturnCode rc = xllSpinLockRequest(&list->Lock, -1);
  if (rc == 0) {
    ConnProcess *ids = nullptr;
    rc = process_ids(list, cel, &ids);
    // Having no array is fine for an empty list, but a Count above 0 without one means the list is
    // damaged.
    if (rc == 0 && ids == nullptr && list->Count > 0) rc = xecSTOP;
    const int32_t self = CSCtrl->Pid;
    // Ended ones leave the list within this same hold of the lock.
    if (rc == 0) drop_ended(list, ids, self);
    for (uint32_t i = 0; rc == 0 && i < list->Count; ++i) {
      if (ids[i].Pid == self)
        ++countUs;
      else
        ++others;
    }
    xllSpinLockRelease(&list->Lock);
  }
  // The calling process must be listed exactly once. A count of 0 or 2 means the additions and
  // removals do not match, and the answer is not to be relied on. The xecSTOP set here passes
  // through expected_or_stop without a second report.
  if (rc == 0 && countUs != 1) {
    xcsFFSTUnexpectedRC(KJFN_xstIsConnProcessListInUse, 2, xecS_E_SEG_IN_USE,
                        xcsDumpList({{"count_us", &countUs, sizeof countUs}}));
    rc = xecSTOP;
  }
  rc = expected_or_stop(KJFN_xstIsConnProcessListInUse, 1, rc);
  *inUse = others > 0 ? 1 : 0;
  xtrCEI_EXIT(KJFN_xstIsConnProcessListInUse, rc);
  return rc;
}

/* ---- thread end ---------------------------------------------------------------- */

extern "C" ReturnCode xstDisconnectThreadFromSets(SubpoolControlBlock *subpool) noexcept {
  xtrCEI_ENTRY(KJFN_xstThreadDestructor);
  ReturnCode rc = 0;
  ThreadControlBlock *t = xihPeekThreadEntry();
  ConnSetList *l = set_list();
  if (t != nullptr && l != nullptr && CSCtrl->SetListMutex != nullptr &&
      xcsRequestThreadMutexSem(CSCtrl->SetListMutex, 1) == 0) {
    bool holding = true;
    bool restart = true;
    // Each pass ends either with nothing left to do or with one set disconnected. For a thread
    // that shares set A and is alone in set B, the first pass unregisters it from A and
    // disconnects B, and the second finds no registration and stops.
    while (restart && rc == 0) {
      restart = false;
      for (uint32_t i = 0; i < l->Count; ++i) {
        ConnSet *s = l->Entries[i];
        if (subpool != nullptr && s->Subpool.Shmid != subpool->Handle.Shmid) continue;
        ConnExtentList *cel = s->Extents;
        bool registered = false;
        for (uint32_t k = 0; k < cel->ThreadCount && !registered; ++k)
          registered = cel->ThreadIds[k] == t->Tid;
        if (!registered) continue;
        // Other threads of the process still use the set, so only this registration goes. The set
        // list is unchanged, and the scan can continue under the same hold of the mutex.
        if (cel->ThreadCount > 1) {
          xstUnregisterConnectionFromSet(cel);
          continue;
        }
        // The last thread of the process in this set: the process leaves it.
        HSHMEMS hsms = s->Hsms;
        // From here on s, cel and i may be stale, as other threads can change the list and the
        // disconnect can free the ConnSet. Only the copied handle is used, and the scan restarts
        // from the beginning.
        xcsReleaseThreadMutexSem(CSCtrl->SetListMutex);
        holding = false;
        ReturnCode d = xcsDisconnectSharedMem(hsms);
        // xecS_I_NO_OTHER_CONNS also counts as success: this process was the last one in the set.
        if (d != 0 && d != xecS_I_NO_OTHER_CONNS) {
          xcsFFSTUnexpectedRC(KJFN_xstThreadDestructor, 1, d);
          rc = xecSTOP;
        } else if (xcsRequestThreadMutexSem(CSCtrl->SetListMutex, 1) == 0) {
          holding = true;
          restart = true;
        }
        break;
      }
    }
    if (holding) xcsReleaseThreadMutexSem(CSCtrl->SetListMutex);
  }
  xtrCEI_EXIT(KJFN_xstThreadDestructor, rc);
  return rc;
}

// A destructor has no way to return a result, so it is dropped; a failed disconnect has already
// been reported by then.
extern "C" void xstThreadDestructor(uint16_t, void *subpool) noexcept {
  (void)xstDisconnectThreadFromSets(static_cast<SubpoolControlBlock *>(subpool));
}
