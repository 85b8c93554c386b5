/*
 * Shared memory sets: creating, connecting, disconnecting and destroying the
 * named sets of a shared subpool, the subpool's list of its sets (SPList),
 * and a process's connection to a subpool's "SUBPOOL" set.
 *
 * A set is known to a process by its ConnSet (private), to its subpool by its
 * SubpoolSetRef, and to itself by its SetControlBlock in the first block of
 * its first extent, which also holds the ExtentList and the ConnProcessList.
 *
 * Locks, outermost first: SetListMutex (the process's ConnSetList), the SPList
 * lock of the subpool, then a set's ConnProcessList lock, its ExtentList lock
 * and its extents' locks; the chain lock only on its own.
 *
 * Crash: a process that dies while attached leaves its id in the set's
 * ConnProcessList (removed by the next in-use check). One that dies during a
 * creation leaves the set's first extent and file, with or without its
 * SubpoolSetRef; the subpool's file-tree clean-up removes them when the
 * subpool is next created. A set destroyed while another process is still
 * attached is zeroed first; that process's later disconnect finds no valid
 * header and only detaches.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "block_allocation.h"
#include "connection_lists.h"
#include "control_blocks.h"
#include "extents.h"
#include "ffst.h"
#include "shared_memory_sets.h"
#include "subpool_control_block.h"
#include "thread_mutexes.h"
#include "trace.h"

extern "C" {
// Shmid is -1 in the null handles because 0 is an identifier the system may give to a real
// segment. Nullness itself is decided by the set's Valid word, so a zero-initialised handle such
// as HSHMEMS{} counts as null too.
const HSHMEMS NULL_HSHMEMS = {0, 0, -1, {0, 0, 0, -1}};
const HSHMEMB NULL_HSHMEMB = {0, -1, {0, 0, -1, {0, 0, 0, -1}}};
const HQC NULL_HQC = {0, 0, {0, -1, {0, 0, -1, {0, 0, 0, -1}}}};
const HMTX NULL_HMTX = {0, 0, {0, -1, {0, 0, -1, {0, 0, 0, -1}}}};
const HEV NULL_HEV = {0, 0, {0, -1, {0, 0, -1, {0, 0, 0, -1}}}};
const HQCB NULL_HQCB = {0, -1, {0, 0, -1, {0, 0, 0, -1}}};
}

namespace {


// Looks at one byte more than the limit, which is enough to tell a name of full length from one
// that is too long without running on through a longer string. An empty name gives n = 0 and is
// refused.
bool valid_name(const char *name) {
  size_t n = strnlen(name, xstSET_NAME_LENGTH + 1);
  return n >= 1 && n <= xstSET_NAME_LENGTH;
}

// Tests CSCtrl first, so it may be asked before common services are started; the answer is then
// false.
bool scanning() { return CSCtrl != nullptr && (CSCtrl->Flags & xihFLAG_SCAN_MEMORY_BLOCKS) != 0; }

// Reads CSCtrl without a test, so callers need common services started; the interface functions
// establish that through have_set_list.
int32_t own_pid() { return CSCtrl->Pid; }

// Precondition of every use of SetListMutex below: the control structure, its mutex and the
// process's list must all exist.
bool have_set_list() {
  return CSCtrl != nullptr && CSCtrl->SetListMutex != nullptr && CSCtrl->ConnectedSets != nullptr;
}

// A code the caller does not expect: reported once, then the area's stop code.
ReturnCode unexpected(FunctionId fid, uint32_t probe, ReturnCode rc) {
  // Zero and stop codes pass unchanged, so a failure already reported by a lower function is not
  // reported again on its way up.
  if (rc == 0 || xcsIsStopCode(rc)) return rc;
  xcsFFSTUnexpectedRC(fid, probe, rc);
  return xecSTOP;
}

// The lookup's return code is dropped on purpose: block starts null and callers test the pointer
// instead.
SubpoolControlBlock *subpool_of(SubpoolHandle hsp) {
  SubpoolControlBlock *block = nullptr;
  xihHANDLEtoSUBPOOLFn(hsp, &block);
  return block;
}

// Detaches whatever the list still holds; used where a connection is abandoned.
void detach_all(ConnExtentList *cel) {
  // Works from the last entry down and counts on a successful disconnect to take that entry off
  // the list. The break matters: a disconnect that fails leaves ExtentCount as it was, and the
  // loop would try the same entry for ever.
  while (cel->ExtentCount > 0) {
    if (xstDisconnectExtent(cel->Extents[cel->ExtentCount - 1].Address, cel) != 0) break;
  }
}

// The SetControlBlock of an attached first extent, when the extent is the set
// it claims to be (and has the name asked for, when one is given).
SetControlBlock *control_block_of(void *first, int32_t shmid, const char *name) {
  const auto *h = static_cast<const ExtentHeader *>(first);
  // The header has to be recognised before its offsets are used. The same shmid is passed twice
  // because a set's identifier is the shmid of its first extent.
  if (!xstIsExtentOf(first, shmid, shmid)) return nullptr;
  // The sum is made in 64 bits so that it cannot wrap: an offset of 0xFFFFFFF0 plus the size of
  // the control block would come out small in 32 bits and pass. The lower bound holds because the
  // control block is the data of a block, so an extent header and a block header lie before it.
  if (uint64_t{h->ControlBlockOffset} + sizeof(SetControlBlock) > h->TotalSize ||
      h->ControlBlockOffset < sizeof(ExtentHeader) + sizeof(BlockHeader))
    return nullptr;
  auto *set = reinterpret_cast<SetControlBlock *>(static_cast<char *>(first) + h->ControlBlockOffset);
  // xstCreateSet stores the shmid in the control block as well as in the extent header, and both
  // must agree.
  if (set->SetId != shmid) return nullptr;
  // A null name skips this test; callers that connect by identifier have no name to compare.
  if (name != nullptr && std::strncmp(set->Name, name, xstSET_NAME_LENGTH) != 0) return nullptr;
  return set;
}

// The attached extent that holds a set's control block; null when none does
// (its header was zeroed by a destroyer).
void *first_extent_of(const SetControlBlock *set, ConnExtentList *cel, int32_t *shmid) {
  // Searches by address rather than by identifier, because the caller has only a pointer to the
  // control block, and reading SetId from it would depend on contents a destroyer may have zeroed.
  void *found = nullptr;
  const char *p = reinterpret_cast<const char *>(set);
  pthread_mutex_lock(&cel->ExtentsLock);
  for (uint32_t i = 0; i < cel->ExtentCount && found == nullptr; ++i) {
    const char *at = static_cast<const char *>(cel->Extents[i].Address);
    // The range is open at both ends since the extent's header, not the control block, sits at its
    // start. An extent at 0x1000 with TotalSize 0x2000 matches pointers 0x1001 to 0x2FFF; a zeroed
    // header has TotalSize 0 and matches none.
    if (at < p && p < at + reinterpret_cast<const ExtentHeader *>(at)->TotalSize) {
      found = cel->Extents[i].Address;
      *shmid = cel->Extents[i].ExtentUNIXshmid;
    }
  }
  pthread_mutex_unlock(&cel->ExtentsLock);
  return found;
}

// After the first extent is attached: the others, the handle, the process id.
ReturnCode finish_connect(void *first, int32_t shmid, const char *name, ConnExtentList *cel,
                          const char *prefix, const char *subpoolName, HSHMEMS *phsms,
                          SetControlBlock **pset) {
  // Shared tail of the three ways to connect. It succeeds as a whole or detaches everything, the
  // first extent included; the output parameters are written only on success, and the private list
  // itself stays the caller's to destroy.
  SetControlBlock *set = control_block_of(first, shmid, name);
  ReturnCode rc = 0;
  if (set == nullptr) {
    // A key file that outlived its set can lead to a segment some other program made.
    xtr_text("Segment found is not the set asked for");
    rc = xecS_E_MEM_SET_NOT_FOUND;
  }
  // The control block is in the first extent, so the list of the other extents can be read only
  // now.
  if (rc == 0) rc = xstConnectToAllExtents(&set->Extents, shmid, cel);
  if (rc == 0) {
    // The handle is rebuilt from what the segment says, not from what the caller passed. Its
    // subpool part is the one stored at creation; callers that want their own put it in
    // afterwards.
    HSHMEMS hsms{1, static_cast<const ExtentHeader *>(first)->ControlBlockOffset, shmid, set->Subpool};
    // The process id goes in last, so that a failure to attach any extent leaves no trace of this
    // process in the shared list.
    rc = xstAddConnProcessToList(&set->Processes, set, cel, hsms, own_pid(), prefix, subpoolName);
    if (rc == 0) {
      *phsms = hsms;
      *pset = set;
    }
  }
  if (rc != 0) detach_all(cel);
  return rc;
}

}  // namespace

/* ---- SPList ---------------------------------------------------------------------- */

extern "C" int xihCompareSubpoolSetRef(const void *a, const void *b) noexcept {
  // Compares instead of subtracting, because the difference of two int32_t values can overflow, as
  // with 2147483647 and -1.
  int32_t x = static_cast<const SubpoolSetRef *>(a)->SetId;
  int32_t y = static_cast<const SubpoolSetRef *>(b)->SetId;
  return x < y ? -1 : x > y ? 1 : 0;
}

// For a list no other process can see yet: it takes no lock and initialises the lock itself.
extern "C" ReturnCode xstInitSPList(SPList *list) noexcept {
  std::memset(static_cast<void *>(list), 0, sizeof *list);
  xllSpinLockInit(&list->Lock);
  // A free slot is marked by SetId -1; the zero left by memset would read as a possible
  // identifier.
  for (SubpoolSetRef &e : list->Entries) e.SetId = -1;
  return 0;
}

// The add, remove and lookup functions below take no lock themselves. Callers put them between
// this call and xstReleaseSPListSerialisation, and must reach the release on their error paths
// too.
extern "C" ReturnCode xstSerialiseSPList(SPList *list) noexcept {
  xtrCEI_ENTRY(KJFN_xstSerialiseSPList);
  ReturnCode rc = xllSpinLockRequest(&list->Lock, -1);
  xtrCEI_EXIT(KJFN_xstSerialiseSPList, rc);
  return rc;
}

extern "C" ReturnCode xstReleaseSPListSerialisation(SPList *list) noexcept {
  xtrCEI_ENTRY(KJFN_xstReleaseSPListSerialisation);
  ReturnCode rc = xllSpinLockRelease(&list->Lock);
  xtrCEI_EXIT(KJFN_xstReleaseSPListSerialisation, rc);
  return rc;
}

// Appends and then sorts by SetId, because the lookups by identifier use bsearch. With 5 and 9 in
// the list, adding 7 gives 5, 9, 7 and then 5, 7, 9. The sort moves entries, so a SubpoolSetRef
// pointer obtained earlier may afterwards name another set.
extern "C" ReturnCode xstAddSetToSPList(SPList *list, int32_t setId, const char *name) noexcept {
  xtrCEI_ENTRY(KJFN_xstAddSetToSPList);
  ReturnCode rc = 0;
  // Must come before the append, which writes to Entries[Count]. A full list is reported and
  // answered with the stop code, and the list stays as it was.
  if (list->Count >= xstMAX_SETS_PER_SUBPOOL) {
    xcsFFSTUnexpectedRC(KJFN_xstAddSetToSPList, 1, xecSTOP,
                        xcsDumpList({{"SPList count", &list->Count, sizeof list->Count}}));
    rc = xecSTOP;
  } else {
    SubpoolSetRef &e = list->Entries[list->Count++];
    std::memset(&e, 0, sizeof e);
    e.SetId = setId;
    std::strncpy(e.Name, name, xstSET_NAME_LENGTH);
    // Count has already been raised by the append, so the new entry takes part in the sort.
    std::qsort(list->Entries, list->Count, sizeof(SubpoolSetRef), xihCompareSubpoolSetRef);
  }
  xtrCEI_EXIT(KJFN_xstAddSetToSPList, rc);
  return rc;
}

extern "C" ReturnCode xstRemoveSetFromSPList(SPList *list, HSHMEMS hsms) noexcept {
  xtrCEI_ENTRY(KJFN_xstRemoveSetFromSPList);
  ReturnCode rc = xecS_E_MEM_SET_NOT_FOUND;
  // Only SetId is compared by xihCompareSubpoolSetRef, so the rest of the key can stay empty.
  SubpoolSetRef key{hsms.Shmid, {}, 0};
  auto *e = static_cast<SubpoolSetRef *>(
      bsearch(&key, list->Entries, list->Count, sizeof(SubpoolSetRef), xihCompareSubpoolSetRef));
  if (e != nullptr) {
    uint32_t index = static_cast<uint32_t>(e - list->Entries);
    // Closes the gap and keeps the order, so no new sort is needed. With Count 4 and index 1, the
    // 4 - 1 - 1 = 2 entries behind it move down; for the last entry the length is 0.
    std::memmove(e, e + 1, (list->Count - index - 1) * sizeof(SubpoolSetRef));
    // Count is lowered first, so this is the old last slot, now a duplicate or the removed entry
    // itself. It gets the same free state that xstInitSPList gives.
    SubpoolSetRef &vacated = list->Entries[--list->Count];
    std::memset(&vacated, 0, sizeof vacated);
    vacated.SetId = -1;
    rc = 0;
  }
  xtrCEI_EXIT(KJFN_xstRemoveSetFromSPList, rc);
  return rc;
}

extern "C" ReturnCode xstGetSetDetailsFromSPByName(SPList *list, const char *name,
                                                   int32_t *setId) noexcept {
  xtrCEI_ENTRY(KJFN_xstGetSetDetailsFromSPByName);
  ReturnCode rc = xecS_E_MEM_SET_NOT_FOUND;
  // The list is ordered by identifier, not by name, so this search is linear. It ends at the first
  // match, when rc becomes 0; without a match *setId is left untouched.
  for (uint32_t i = 0; i < list->Count && rc != 0; ++i) {
    if (std::strncmp(list->Entries[i].Name, name, xstSET_NAME_LENGTH) == 0) {
      *setId = list->Entries[i].SetId;
      rc = 0;
    }
  }
  xtrCEI_EXIT(KJFN_xstGetSetDetailsFromSPByName, rc);
  return rc;
}

// Gives a pointer into the shared list, not a copy. It holds only while the caller keeps the
// list's lock, since adding and removing move the entries.
extern "C" ReturnCode xstGetSetDetailsFromSPByHandle(SPList *list, int32_t setId,
                                                     SubpoolSetRef **ref) noexcept {
  xtrCEI_ENTRY(KJFN_xstGetSetDetailsFromSPByHandle);
  SubpoolSetRef key{setId, {}, 0};
  auto *e = static_cast<SubpoolSetRef *>(
      bsearch(&key, list->Entries, list->Count, sizeof(SubpoolSetRef), xihCompareSubpoolSetRef));
  ReturnCode rc = e != nullptr ? 0u : static_cast<ReturnCode>(xecS_E_MEM_SET_NOT_FOUND);
  if (e != nullptr) *ref = e;
  xtrCEI_EXIT(KJFN_xstGetSetDetailsFromSPByHandle, rc);
  return rc;
}

// The cursor is the SetId of the entry seen last, not an index, and -1 asks for the first entry.
// With identifiers 5, 7 and 9, cursor -1 gives 5 and cursor 5 gives 7, so a walk goes through
// rising identifiers. An empty list, or a cursor that is not in the list, gives
// xecS_E_MEM_SET_NOT_FOUND.
extern "C" ReturnCode xstGetNextSetDetailsFromSP(SPList *list, int32_t cursor,
                                                 SubpoolSetRef **ref) noexcept {
  xtrCEI_ENTRY(KJFN_xstGetNextSetDetailsFromSP);
  ReturnCode rc = xecS_E_MEM_SET_NOT_FOUND;
  int64_t next = -1;
  if (list->Count > 0) {
    if (cursor == -1) {
      next = 0;
    } else {
      for (uint32_t i = 0; i < list->Count; ++i)
        if (list->Entries[i].SetId == cursor) next = i + 1 < list->Count ? i + 1 : -1;
    }
  }
  if (next >= 0 && list->Entries[next].SetId != -1) {
    *ref = &list->Entries[next];
    rc = 0;
  }
  xtrCEI_EXIT(KJFN_xstGetNextSetDetailsFromSP, rc);
  return rc;
}

// Copies the details out, so that the caller can keep them after releasing the list's lock.
extern "C" ReturnCode xstGetSetDetailsFromSPSetRef(const SubpoolSetRef *ref, int32_t *setId,
                                                   char name[xstSET_NAME_LENGTH + 1]) noexcept {
  xtrCEI_ENTRY(KJFN_xstGetSetDetailsFromSPSetRef);
  *setId = ref->SetId;
  std::memcpy(name, ref->Name, xstSET_NAME_LENGTH);
  // The fixed-length copy need not have brought a terminator with it when the name uses all
  // xstSET_NAME_LENGTH bytes, hence the extra byte in the caller's buffer.
  name[xstSET_NAME_LENGTH] = '\0';
  xtrCEI_EXIT(KJFN_xstGetSetDetailsFromSPSetRef, 0);
  return 0;
}

/* ---- set operations ------------------------------------------------------------------ */

extern "C" ReturnCode xstCreateSet(const char *prefix, const char *subpoolName, const char *name,
                                   uint32_t size, MemBlockOptions options, uint32_t attributes,
                                   ConnExtentList *cel, HSHMEMS *phsms,
                                   SetControlBlock **pset) noexcept {
  xtrCEI_ENTRY(KJFN_xstCreateSet);
  ReturnCode rc = 0;
  char fileName[xstEXTENT_FILE_NAME_MAX];
  int32_t shmid = -1;
  void *first = nullptr;
  // Number 0 stands for the set's first extent, the same number xstConnSharedMemSetByName uses to
  // find it again.
  if (xstBuildExtentFileName(prefix, subpoolName, name, 0, fileName, sizeof fileName) != 0) {
    xcsFFSTUnexpectedRC(KJFN_xstCreateSet, 1, xecS_E_INVALID_NAME);
    rc = xecSTOP;
  } else if (uint64_t{size} + xstSET_CONTROL_ROOM > UINT32_MAX) {
    rc = xecS_E_INVALID_SIZE;
  }
  if (rc == 0) {
    xtrPARMS(KJFN_xstCreateSet, 0, "filename:%s ExtentSize:%ld SPAttributes:%ld ", fileName,
             static_cast<long>(size), static_cast<long>(attributes));
    // The control room is added on top, so the set's own records do not come out of the size the
    // caller asked for. A kept set's extent is created without the subpool's attributes.
    rc = (options & xcsMEM_SET_KEPT) != 0
             ? xstCreateKeptExtent(fileName, size + xstSET_CONTROL_ROOM, &shmid, &first, cel)
             : xstCreateExtent(fileName, attributes, size + xstSET_CONTROL_ROOM, &shmid, &first, cel);
  }
  if (rc == 0) {
    auto *h = static_cast<ExtentHeader *>(first);
    // The shmid is known only once the segment exists. From here it serves as the set's
    // identifier, which control_block_of checks at each later connect.
    h->SetId = shmid;
    // The set's handle contains the offset of the block about to be allocated, so it cannot exist
    // yet. The block gets a null set handle, and xstCreateSetInSP puts the real one into
    // ChainHead.
    HSHMEMS noSet{};
    HSHMEMB own = NULL_HSHMEMB;
    rc = xstAllocBlockInExtent(shmid, sizeof(SetControlBlock), 0, cel, noSet, &own, nullptr);
    if (rc == 0) {
      // A block handle's Offset names the block header, while a set handle's Offset names the data
      // after it. If the header were at 128 and BlockHeader took 64 bytes, the set's offset would
      // be 192.
      const uint32_t offset = own.Offset + static_cast<uint32_t>(sizeof(BlockHeader));
      auto *set = reinterpret_cast<SetControlBlock *>(static_cast<char *>(first) + offset);
      // The block was allocated without the zero-fill option, so its contents are cleared here
      // before the fields are set.
      std::memset(static_cast<void *>(set), 0, sizeof *set);
      set->SetId = shmid;
      // Keeps the size without the control room, unlike the size the segment was created with.
      set->ExtentSize = size;
      set->Options = options;
      set->Creator = geteuid();
      // The control block is the first block of the set's chain, and so far also the newest.
      set->ChainHead = own;
      reinterpret_cast<BlockHeader *>(static_cast<char *>(first) + own.Offset)->ChainState =
          xstCHAIN_NEWEST;
      // These need the null constants, because the zeroes from memset would leave Shmid at 0
      // instead of -1. A SubpoolBlock that stays null is what ConnectToSubpoolSharedMem later
      // takes as the sign of an unfinished subpool.
      set->SubpoolBlock = NULL_HSHMEMB;
      set->UserControlBlock = NULL_HSHMEMB;
      set->UserControlBlockMutex = NULL_HMTX;
      xllSpinLockInit(&set->ChainLock);
      xllSpinLockInit(&set->Processes.Lock);
      set->Processes.Ids = NULL_HSHMEMB;
      std::strncpy(set->Name, name, sizeof set->Name - 1);
      set->Name[sizeof set->Name - 1] = '\0';
      xstInitExtentList(&set->Extents);
      // This is how a process that attaches the segment finds the control block; control_block_of
      // starts from it.
      h->ControlBlockOffset = offset;
      rc = xstSerialiseExtentList(&set->Extents);
      if (rc == 0) {
        // The first extent goes on its own set's list too, so that operations over all extents
        // include it. The release follows even when the add failed, and the earlier error is the
        // one kept.
        rc = xstAddExtentToList(&set->Extents, first);
        ReturnCode r = xstReleaseSerialisationOnExtentList(&set->Extents);
        if (rc == 0) rc = r;
      }
      // The subpool part of the handle stays zero, since this function is not given the subpool's
      // handle; xstCreateSetInSP fills it in.
      if (rc == 0) {
        *phsms = HSHMEMS{1, offset, shmid, {0, 0, 0, 0}};
        *pset = set;
      }
    }
    if (rc != 0) {
      // Whatever went wrong after the segment was made becomes a stop code, and the segment is
      // destroyed so that it does not outlive the failed creation.
      rc = unexpected(KJFN_xstCreateSet, 2, rc);
      xstDestroyExtentBySHMID(cel, shmid);
    }
  }
  xtrCEI_EXIT(KJFN_xstCreateSet, rc);
  return rc;
}

extern "C" ReturnCode xstConnSharedMemSet(int32_t shmid, ConnExtentList *cel, const char *prefix,
                                          const char *subpoolName, HSHMEMS *phsms,
                                          SetControlBlock **pset) noexcept {
  xtrCEI_ENTRY(KJFN_xstConnSharedMemSet);
  void *first = nullptr;
  ReturnCode rc = xstConnectExtent(shmid, &first, cel);
  // The name is null because the set was chosen by identifier; the identifier is still checked
  // against the header and the control block.
  if (rc == 0) rc = finish_connect(first, shmid, nullptr, cel, prefix, subpoolName, phsms, pset);
  xtrCEI_EXIT(KJFN_xstConnSharedMemSet, rc);
  return rc;
}

// Works like xstConnSharedMemSet but attaches with xstConnectExtentIfThere, and it writes no entry
// and exit trace.
ReturnCode xstConnRemainsOfSet(int32_t shmid, ConnExtentList *cel, const char *prefix, const char *subpoolName,
                               HSHMEMS *phsms, SetControlBlock **pset) noexcept {
  void *first = nullptr;
  ReturnCode rc = xstConnectExtentIfThere(shmid, &first, cel);
  if (rc == 0) rc = finish_connect(first, shmid, nullptr, cel, prefix, subpoolName, phsms, pset);
  return rc;
}

extern "C" ReturnCode xstConnSharedMemSetByName(const char *prefix, const char *subpoolName,
                                                const char *name, uint32_t attributes,
                                                ConnExtentList *cel, HSHMEMS *phsms,
                                                SetControlBlock **pset, HMTX *phmtx) noexcept {
  xtrCEI_ENTRY(KJFN_xstConnSharedMemSetByName);
  ReturnCode rc = 0;
  char fileName[xstEXTENT_FILE_NAME_MAX];
  void *first = nullptr;
  int32_t shmid = -1;
  // A name from which no file name can be built cannot have a set, so the answer is the same as
  // for a missing file.
  if (xstBuildExtentFileName(prefix, subpoolName, name, 0, fileName, sizeof fileName) != 0)
    rc = xecS_E_MEM_SET_NOT_FOUND;
  if (rc == 0) rc = xstConnectExtentViaFile(fileName, attributes, &first, &shmid, cel);
  // Unlike the connects by identifier, this one passes the name on, because a file is only a hint:
  // the segment it leads to must carry the name asked for.
  if (rc == 0) rc = finish_connect(first, shmid, name, cel, prefix, subpoolName, phsms, pset);
  if (rc == 0 && phmtx != nullptr) *phmtx = NULL_HMTX;
  xtrCEI_EXIT(KJFN_xstConnSharedMemSetByName, rc);
  return rc;
}

extern "C" ReturnCode xstDisconnectFromSet(SetControlBlock *set, ConnExtentList *cel) noexcept {
  xtrCEI_ENTRY(KJFN_xstDisconnectFromSet);
  ReturnCode rc = 0;
  // The first extent is the one that holds the control block.
  int32_t first = -1;
  void *firstAt = first_extent_of(set, cel, &first);
  // The null test has to come first, since control_block_of reads through the pointer. Finding the
  // block in an attached extent is not enough; it must still pass as the control block of that
  // extent.
  if (firstAt == nullptr || control_block_of(firstAt, first, nullptr) != set) {
    // Destroyed under this process: nothing of it is left to update.
    detach_all(cel);
    rc = xecS_I_NO_OTHER_CONNS;
  } else {
    // The id has to leave the shared list while the set is still attached; after the detach the
    // list is out of reach.
    ReturnCode left = xstDeleteConnProcessFromList(&set->Processes, cel, own_pid());
    if (left != 0 && left != xecS_I_NO_OTHER_CONNS) left = unexpected(KJFN_xstDisconnectFromSet, 1, left);
    // A failure to remove the id does not stop the detach, which goes ahead in either case.
    rc = xstDisconnectFromAllExtentsOnList(first, &set->Extents, cel);
    detach_all(cel);
    // An error of the detach wins. Otherwise the caller learns how the id's removal went,
    // including xecS_I_NO_OTHER_CONNS, which says that this was the last process.
    if (rc == 0) rc = left;
  }
  xtrCEI_EXIT(KJFN_xstDisconnectFromSet, rc);
  return rc;
}

extern "C" ReturnCode xstDestroySet(SetControlBlock *set, ConnExtentList *cel) noexcept {
  xtrCEI_ENTRY(KJFN_xstDestroySet);
  // Makes no check for other users and does not touch the subpool's list; callers see to both
  // beforehand. The set pointer must not be used after the return.
  ReturnCode rc = xstDestroyAllExtentsOnList(&set->Extents, cel);
  detach_all(cel);
  xtrCEI_EXIT(KJFN_xstDestroySet, rc);
  return rc;
}

extern "C" ReturnCode xstDestroySetIfUnused(SetControlBlock *set, ConnExtentList *cel) noexcept {
  xtrCEI_ENTRY(KJFN_xstDestroySetIfUnused);
  uint32_t inUse = 0;
  // The check's own code and its finding are separate: rc 0 with inUse set means the check worked
  // and found users, and becomes xecS_E_SEG_IN_USE with the set left in place.
  ReturnCode rc = xstIsConnProcessListInUse(&set->Processes, cel, &inUse);
  if (rc == 0 && inUse) rc = xecS_E_SEG_IN_USE;
  // Done before the destruction, because the list of processes lives in the set's own memory.
  if (rc == 0) rc = xstDeleteAllConnProcsFromList(&set->Processes, cel);
  if (rc == 0) rc = xstDestroySet(set, cel);
  xtrCEI_EXIT(KJFN_xstDestroySetIfUnused, rc);
  return rc;
}

extern "C" ReturnCode xstCreateSetInSP(SubpoolControlBlock *subpool, SubpoolHandle hsp,
                                       const char *name, uint32_t size, MemBlockOptions options,
                                       ConnExtentList *cel, HSHMEMS *phsms,
                                       SetControlBlock **pset) noexcept {
  xtrCEI_ENTRY(KJFN_xstCreateSetInSP);
  // The lock is held from the search for the name until the new set is on the list, so two
  // processes cannot both find a name free and both create it.
  ReturnCode rc = xstSerialiseSPList(&subpool->Sets);
  if (rc == 0) {
    char setName[xstSET_NAME_LENGTH + 1] = {};
    if (name != nullptr) {
      int32_t existing = -1;
      // Here not found is the good answer. Any other failure of the search is unexpected, since
      // the list is locked and in memory.
      ReturnCode r = xstGetSetDetailsFromSPByName(&subpool->Sets, name, &existing);
      if (r == 0)
        rc = xecS_E_SET_EXISTS;
      else if (r != xecS_E_MEM_SET_NOT_FOUND)
        rc = unexpected(KJFN_xstCreateSetInSP, 1, r);
      std::strncpy(setName, name, xstSET_NAME_LENGTH);
    } else {
      char anonymous[24];
      // The counter is in shared memory and is raised under the list's lock, so processes get
      // different numbers. A counter at 6 gives Anon007; at 1233 it gives Anon1234, as the width
      // is only a minimum.
      std::snprintf(anonymous, sizeof anonymous, "Anon%03ld", static_cast<long>(++subpool->AnonCounter));
      std::memcpy(setName, anonymous, strnlen(anonymous, xstSET_NAME_LENGTH));
    }
    HSHMEMS hsms{};
    SetControlBlock *set = nullptr;
    if (rc == 0)
      rc = xstCreateSet(subpool->Prefix, subpool->Name, setName, size, options, subpool->Attributes,
                        cel, &hsms, &set);
    if (rc == 0) {
      hsms.Subpool = hsp;
      set->Subpool = subpool->Handle;
      // SubpoolBlock and the chain head are changed under the chain lock, the lock that guards the
      // set's block chain.
      rc = xllSpinLockRequest(&set->ChainLock, -1);
      if (rc == 0) {
        // From here the control block is a member of its own chain.
        set->SubpoolBlock = subpool->Self;
        // Replaces the null set handle with which xstCreateSet had to allocate the control block.
        set->ChainHead.Set = hsms;
        xllSpinLockRelease(&set->ChainLock);
      }
      if (rc == 0)
        rc = xstAddConnProcessToList(&set->Processes, set, cel, hsms, own_pid(), subpool->Prefix,
                                     subpool->Name);
      // The set goes on the list only when its handle, chain head and process list are complete,
      // since from then on other processes can find it.
      if (rc == 0) rc = xstAddSetToSPList(&subpool->Sets, set->SetId, set->Name);
      if (rc == 0) {
        *phsms = hsms;
        *pset = set;
      } else {
        // A set nobody can find again would hold its segments for ever.
        xstDestroySet(set, cel);
      }
    }
    // Reached whether the creation worked or not. A release error is returned only when nothing
    // failed earlier.
    ReturnCode r = xstReleaseSPListSerialisation(&subpool->Sets);
    if (rc == 0) rc = r;
  }
  xtrCEI_EXIT(KJFN_xstCreateSetInSP, rc);
  return rc;
}

extern "C" ReturnCode xstConnSetInSPbyName(SubpoolControlBlock *subpool, const char *name,
                                           ConnExtentList *cel, HSHMEMS *phsms,
                                           SetControlBlock **pset) noexcept {
  xtrCEI_ENTRY(KJFN_xstConnSetInSPbyName);
  // The lock stays held during the attach as well as the search. xstDestroySetInSP takes the same
  // lock, so it cannot remove the set between the two.
  ReturnCode rc = xstSerialiseSPList(&subpool->Sets);
  if (rc == 0) {
    int32_t setId = -1;
    rc = xstGetSetDetailsFromSPByName(&subpool->Sets, name, &setId);
    if (rc == 0) rc = xstConnSharedMemSet(setId, cel, subpool->Prefix, subpool->Name, phsms, pset);
    ReturnCode r = xstReleaseSPListSerialisation(&subpool->Sets);
    if (rc == 0) rc = r;
  }
  xtrCEI_EXIT(KJFN_xstConnSetInSPbyName, rc);
  return rc;
}

extern "C" ReturnCode xstConnSetInSPbyHandle(SubpoolControlBlock *subpool, const HSHMEMS *hsms,
                                             ConnExtentList *cel, HSHMEMS *phsms,
                                             SetControlBlock **pset) noexcept {
  xtrCEI_ENTRY(KJFN_xstConnSetInSPbyHandle);
  ReturnCode rc = xstSerialiseSPList(&subpool->Sets);
  if (rc == 0) {
    SubpoolSetRef *ref = nullptr;
    rc = xstGetSetDetailsFromSPByHandle(&subpool->Sets, hsms->Shmid, &ref);
    // ref points into the shared list and is used before the lock is released; after that its
    // entry might move.
    if (rc == 0) rc = xstConnSharedMemSet(ref->SetId, cel, subpool->Prefix, subpool->Name, phsms, pset);
    ReturnCode r = xstReleaseSPListSerialisation(&subpool->Sets);
    if (rc == 0) rc = r;
  }
  xtrCEI_EXIT(KJFN_xstConnSetInSPbyHandle, rc);
  return rc;
}

extern "C" ReturnCode xstDestroySetInSP(SubpoolControlBlock *subpool, HSHMEMS hsms,
                                        SetControlBlock *set, ConnExtentList *cel) noexcept {
  xtrCEI_ENTRY(KJFN_xstDestroySetInSP);
  // The caller must not already hold this lock, which covers the removal from the list and the
  // destruction as one step.
  ReturnCode rc = xstSerialiseSPList(&subpool->Sets);
  if (rc == 0) {
    // The entry goes first, so that nobody can find the set once its memory is being taken away. A
    // set that is not on the list is reported and left undestroyed.
    if (xstRemoveSetFromSPList(&subpool->Sets, hsms) != 0) {
      xcsFFSTUnexpectedRC(KJFN_xstDestroySetInSP, 1, xecS_E_MEM_SET_NOT_FOUND,
                          xcsDumpList({{"hsms", &hsms, sizeof hsms}}));
      rc = xecSTOP;
    }
    // The blocks name their semaphores, so these have to be destroyed while the blocks can still
    // be read.
    if (rc == 0) rc = xstDestroySemsForBlocksInSet(set, cel);
    if (rc == 0) rc = xstDestroySet(set, cel);
    ReturnCode r = xstReleaseSPListSerialisation(&subpool->Sets);
    if (rc == 0) rc = r;
  }
  xtrCEI_EXIT(KJFN_xstDestroySetInSP, rc);
  return rc;
}

extern "C" ReturnCode xstDestroySetInSPIfUnused(SubpoolControlBlock *subpool, HSHMEMS hsms,
                                                SetControlBlock *set, ConnExtentList *cel) noexcept {
  xtrCEI_ENTRY(KJFN_xstDestroySetInSPIfUnused);
  // Ids of processes that are gone leave the list here, so that a dead user
  // does not keep the set for ever.
  uint32_t inUse = 0;
  ReturnCode rc = xstIsConnProcessListInUse(&set->Processes, cel, &inUse);
  if (rc == 0 && inUse) rc = xecS_E_SEG_IN_USE;
  if (rc == 0) rc = xstDestroySetInSP(subpool, hsms, set, cel);
  xtrCEI_EXIT(KJFN_xstDestroySetInSPIfUnused, rc);
  return rc;
}

extern "C" ReturnCode xstDisconnectFromSetInSP(SubpoolControlBlock *subpool, SetControlBlock *set,
                                               ConnExtentList *cel) noexcept {
  xtrCEI_ENTRY(KJFN_xstDisconnectFromSetInSP);
  ReturnCode rc = 0;
  // Without a subpool there is no list to lock, but the process can still leave the set.
  if (subpool == nullptr) {
    rc = xstDisconnectFromSet(set, cel);
  } else if ((rc = xstSerialiseSPList(&subpool->Sets)) == 0) {
    rc = xstDisconnectFromSet(set, cel);
    ReturnCode r = xstReleaseSPListSerialisation(&subpool->Sets);
    // xecS_I_NO_OTHER_CONNS is a success with news and must reach the caller, so only a failed
    // release replaces it. A real disconnect error is kept even if the release fails too.
    if (rc == 0 || rc == xecS_I_NO_OTHER_CONNS) rc = r != 0 ? r : rc;
  }
  xtrCEI_EXIT(KJFN_xstDisconnectFromSetInSP, rc);
  return rc;
}

/* ---- the set interface ------------------------------------------------------------------ */

extern "C" ReturnCode xcsCreateSharedMemSet(SubpoolHandle hsp, const char *name, uint32_t setClass,
                                            uint32_t size, uint32_t ctrlblksize,
                                            MemBlockOptions options, HSHMEMS *phsms,
                                            HSHMEMB *pctrlblk, HMTX *phmtx) noexcept {
  xtrCEI_ENTRY(KJFN_xcsCreateSharedMemSet);
  xtrPARMS(KJFN_xcsCreateSharedMemSet, 1, "xcsCreateSharedMemSet Name:%s Class:%lu",
           name != nullptr ? name : "(null)", static_cast<unsigned long>(setClass));
  ReturnCode rc = 0;
  // xcsMEM_MUTEX_OWNED on its own also asks for a mutex. The mutex belongs to the control block,
  // so asking for one with a ctrlblksize of 0 is refused.
  const bool wantsMutex = (options & (xcsMEM_BLOCK_MUTEX | xcsMEM_MUTEX_OWNED)) != 0;
  if (wantsMutex && ctrlblksize == 0) {
    rc = xecS_E_CONTROL_SIZE_BAD;
  } else if (name != nullptr && !valid_name(name)) {
    rc = xecS_E_INVALID_NAME;
  } else if (size == 1) {
    rc = xecS_E_MUST_BE_FINITE;
  } else if (size == 0) {
    rc = xecS_E_INVALID_SIZE;
  } else if (size < ctrlblksize) {
    rc = xecS_E_CONTROL_SIZE_BAD;
  } else if (uint64_t{size} + (ctrlblksize != 0 ? xstBLOCK_OVERHEAD : 0u) + xstSET_CONTROL_ROOM >
             UINT32_MAX) {
    // The set's room, its control block and the set's own control room must
    // add up in 32 bits, or the extent would be smaller than asked for.
    rc = xecS_E_INVALID_SIZE;
  } else if (!have_set_list()) {
    rc = xecI_S_NOT_INIT;
  }

  HSHMEMS hsms{};
  SetControlBlock *set = nullptr;
  if (rc == 0) {
    // Adds the overhead of the control block, so that it does not come out of the size asked for.
    // With size 4096 and ctrlblksize 256, the set is created with 4096 + xstBLOCK_OVERHEAD. The
    // sum was checked above and cannot wrap.
    if (ctrlblksize != 0) size += xstBLOCK_OVERHEAD;
    ConnExtentList *cel = nullptr;
    // The guard lasts to the end of this block only, so the mutex is free again before the control
    // block is allocated through xcsAllocateMemBlock.
    xcsThreadMutexGuard guard(CSCtrl->SetListMutex);
    rc = guard.rc;
    SubpoolControlBlock *subpool = rc == 0 ? subpool_of(hsp) : nullptr;
    if (rc == 0 && subpool == nullptr) rc = xecI_E_NO_SUCH_SUBPOOL;
    if (rc == 0) rc = xstCreateConnExtentList(&cel);
    if (rc == 0) {
      rc = xstCreateSetInSP(subpool, hsp, name, size, options, cel, &hsms, &set);
      // Enters the set in the process's own list, where later connects and disconnects in this
      // process find it together with its private extent list.
      if (rc == 0) rc = xihAddSetConnToList(subpool->Handle, set, hsms, hsms.Shmid, cel);
      if (rc == 0) {
        ReturnCode r = xstRegisterConnectionToSet(cel);
        if (r != 0) rc = unexpected(KJFN_xcsCreateSharedMemSet, 1, r);
      }
      if (rc != 0 && set == nullptr) xstDestroyConnExtentList(cel);
    }
    // These codes tell the caller something it can act on and pass as they are; others are
    // reported and become the stop code.
    if (rc != 0 && rc != xecS_E_SET_EXISTS && rc != xecI_E_NO_SUCH_SUBPOOL && rc != xecS_E_NO_MEM &&
        rc != xecS_E_INVALID_SIZE)
      rc = unexpected(KJFN_xcsCreateSharedMemSet, 2, rc);
  }
  // Written before the control block is attempted, so that a caller who gets an error from that
  // step still has the handle with which to disconnect or destroy the set.
  if (rc == 0) *phsms = hsms;

  if (rc == 0 && ctrlblksize != 0) {
    // The set stays created and connected whatever happens to its control block.
    HSHMEMB block = NULL_HSHMEMB;
    HMTX mutex = NULL_HMTX;
    rc = xcsAllocateMemBlock(hsms, ctrlblksize, options, &block, &mutex);
    if (rc == 0) rc = xllSpinLockRequest(&set->ChainLock, -1);
    if (rc == 0) {
      // Both handles are stored under the chain lock. xcsConnectSharedMem reads them under the
      // same lock and so cannot see one without the other.
      set->UserControlBlock = block;
      set->UserControlBlockMutex = mutex;
      xllSpinLockRelease(&set->ChainLock);
      if (pctrlblk != nullptr) *pctrlblk = block;
      if (phmtx != nullptr) *phmtx = mutex;
    }
    rc = unexpected(KJFN_xcsCreateSharedMemSet, 3, rc);
  } else if (rc == 0) {
    // Without a control block the caller gets null handles rather than whatever its variables
    // held.
    if (pctrlblk != nullptr) *pctrlblk = NULL_HSHMEMB;
    if (phmtx != nullptr) *phmtx = NULL_HMTX;
  }
  xtrPARMS(KJFN_xcsCreateSharedMemSet, 1,
           "size:%ld ctrlblksize:%ld phsms->Shmid:%ld phsms->Offset:%ld pctrlblk->Shmid:%ld "
           "pctrlblk->Offset:%ld ",
           static_cast<long>(size), static_cast<long>(ctrlblksize), static_cast<long>(hsms.Shmid),
           static_cast<long>(hsms.Offset),
           static_cast<long>(pctrlblk != nullptr ? pctrlblk->Shmid : -1),
           static_cast<long>(pctrlblk != nullptr ? pctrlblk->Offset : 0));
  xtrCEI_EXIT(KJFN_xcsCreateSharedMemSet, rc);
  return rc;
}

extern "C" ReturnCode xcsConnectSharedMem(SubpoolHandle hsp, const char *name, uint32_t setClass,
                                          HSHMEMS *phsms, HSHMEMB *pctrlblk, HMTX *phmtx) noexcept {
  xtrCEI_ENTRY(KJFN_xcsConnectSharedMem);
  xtrPARMS(KJFN_xcsConnectSharedMem, 1, "Name:%s Class:%lu", name != nullptr ? name : "(null)",
           static_cast<unsigned long>(setClass));
  ReturnCode rc = 0;
  // phsms is input as well as output, so the caller must have initialised it: Valid 1 asks for
  // that very set, and anything else means that the name decides.
  const bool byHandle = phsms->Valid == 1;
  if (name != nullptr) {
    // An invalid name is reported before the conflict of name and handle. Giving neither a name
    // nor a valid handle ends in xecS_E_INVALID_HSMS.
    if (!valid_name(name))
      rc = xecS_E_INVALID_NAME;
    else if (byHandle)
      rc = xecS_E_AMBIGUOUS_NAME;
  } else if (!byHandle) {
    rc = xecS_E_INVALID_HSMS;
  }
  if (rc == 0 && !have_set_list()) rc = xecI_S_NOT_INIT;

  SetControlBlock *set = nullptr;
  if (rc == 0) {
    xcsThreadMutexGuard guard(CSCtrl->SetListMutex);
    rc = guard.rc;
    // A null subpool is no error yet. It matters only if the set turns out not to be connected,
    // because only then is the subpool's list needed.
    SubpoolControlBlock *subpool = rc == 0 ? subpool_of(byHandle ? phsms->Subpool : hsp) : nullptr;
    ConnSet *known = nullptr;
    if (rc == 0) {
      if (byHandle) {
        rc = xihGetSetConnDetailsFromListBySH(phsms, &known);
      } else {
        // Set names are unique within a subpool only ("SUBPOOL" is in every one).
        SubpoolHandle scope = subpool != nullptr ? subpool->Handle : hsp;
        rc = xihGetSetConnDetailsFromListByName(name, &scope, &known);
        if (rc == 0) *phsms = known->Hsms;
      }
    }
    if (rc == 0) {
      // The process is already in the set, so just the calling thread is registered, and the
      // shared lists are not touched.
      set = known->ControlBlock;
      rc = xstRegisterConnectionToSet(known->Extents);
    } else if (rc == xecS_E_NOT_CONNECTED) {
      ConnExtentList *cel = nullptr;
      HSHMEMS found{};
      rc = subpool == nullptr ? static_cast<ReturnCode>(xecI_E_NO_SUCH_SUBPOOL) : xstCreateConnExtentList(&cel);
      if (rc == 0) {
        rc = byHandle ? xstConnSetInSPbyHandle(subpool, phsms, cel, &found, &set)
                      : xstConnSetInSPbyName(subpool, name, cel, &found, &set);
        if (rc == 0) {
          // The stored handle gets the subpool part the caller used, not the one read from the
          // set.
          found.Subpool = byHandle ? phsms->Subpool : hsp;
          *phsms = found;
          rc = xihAddSetConnToList(subpool->Handle, set, found, found.Shmid, cel);
          if (rc != 0) {
            // Leaves the set properly instead of only detaching, because the connect has already
            // put this process's id into the shared list.
            xstDisconnectFromSet(set, cel);
            set = nullptr;
          }
        }
        if (rc == 0) {
          rc = xstRegisterConnectionToSet(cel);
        } else {
          // By now nothing is attached through cel: either the connect failed and cleaned up, or
          // the disconnect above did it.
          xstDestroyConnExtentList(cel);
        }
      }
    }
  }
  // xecS_W_ALREADY_CONNECTED is a warning, and the caller still gets the control block and its
  // mutex.
  if ((rc == 0 || rc == xecS_W_ALREADY_CONNECTED) && set != nullptr) {
    if (xllSpinLockRequest(&set->ChainLock, -1) == 0) {
      if (pctrlblk != nullptr) *pctrlblk = set->UserControlBlock;
      if (phmtx != nullptr) *phmtx = set->UserControlBlockMutex;
      xllSpinLockRelease(&set->ChainLock);
    }
  }
  if (rc != 0 && rc != xecS_W_ALREADY_CONNECTED && rc != xecS_E_MEM_SET_NOT_FOUND &&
      rc != xecS_E_INVALID_NAME && rc != xecS_E_AMBIGUOUS_NAME && rc != xecS_E_INVALID_HSMS &&
      rc != xecI_E_NO_SUCH_SUBPOOL && rc != xecI_S_NOT_INIT && rc != xecS_E_NO_MEM)
    rc = unexpected(KJFN_xcsConnectSharedMem, 1, rc);
  xtrCEI_EXIT(KJFN_xcsConnectSharedMem, rc);
  return rc;
}

namespace {

// Runs act on this process's connection to the set, under SetListMutex; the
// codes of an invalid handle, of common services not started and of a set
// not connected come back without it.
template <typename Act>
ReturnCode with_connected_set(HSHMEMS hsms, Act act) {
  // The handle is judged before common services are, so an invalid one gives the same answer in
  // either state.
  if (hsms.Valid != 1) return xecS_E_INVALID_HSMS;
  if (!have_set_list()) return xecI_S_NOT_INIT;
  xcsThreadMutexGuard guard(CSCtrl->SetListMutex);
  ConnSet *known = nullptr;
  ReturnCode rc = guard.rc;
  if (rc == 0) rc = xihGetSetConnDetailsFromListByID(hsms.Shmid, &known);
  // The result of act is computed before the guard is destroyed, so act runs wholly under the
  // mutex and known cannot be removed from the list by another thread meanwhile.
  return rc == 0 ? act(known) : rc;
}

}  // namespace

extern "C" ReturnCode xcsDisconnectSharedMem(HSHMEMS hsms) noexcept {
  xtrCEI_ENTRY(KJFN_xcsDisconnectSharedMem);
  const ReturnCode rc = with_connected_set(hsms, [&hsms](ConnSet *known) {
    // Connections are counted per thread in the private extent list; the shared list of processes
    // changes only when that count reaches 0.
    ReturnCode r = xstUnregisterConnectionFromSet(known->Extents);
    if (r == 0 && known->Extents->ThreadCount == 0) {
      // The process's last thread in the set: the process leaves it.
      ConnExtentList *cel = known->Extents;
      // subpool_of may give null here, which xstDisconnectFromSetInSP accepts.
      r = xstDisconnectFromSetInSP(subpool_of(known->Subpool), known->ControlBlock, cel);
      if (r == 0 || r == xecS_I_NO_OTHER_CONNS) {
        // The list entry goes before the extent list it refers to. cel was copied out of known
        // beforehand because known must not be used after this call. On other errors both stay,
        // and the set still counts as connected.
        xihRemoveCurrentSetConnFromList(hsms.Shmid);
        xstDestroyConnExtentList(cel);
      } else {
        r = unexpected(KJFN_xcsDisconnectSharedMem, 1, r);
      }
    }
    return r;
  });
  xtrCEI_EXIT(KJFN_xcsDisconnectSharedMem, rc);
  return rc;
}

namespace {

// Applies give to every extent of a kept set this process is connected to;
// the first error stops it, after a report.
template <typename Give>
ReturnCode give_kept_set(FunctionId fid, HSHMEMS hsms, Give give) {
  return with_connected_set(hsms, [&](ConnSet *known) {
    SetControlBlock *set = known->ControlBlock;
    // The cast gives each return of this lambda the same type, without which its return type could
    // not be deduced.
    if ((set->Options & xcsMEM_SET_KEPT) == 0) return static_cast<ReturnCode>(xecS_E_INVALID_HSMS);
    // Holding the list's lock keeps the set of extents fixed while access is given to them one by
    // one.
    ReturnCode rc = xstSerialiseExtentList(&set->Extents);
    if (rc != 0) return rc;
    // Free slots can lie between used ones, so the scan goes up to Highwater and skips -1. With
    // Ids 5, -1, 9 and Highwater 3, give runs for 5 and 9.
    for (uint32_t i = 0; rc == 0 && i < set->Extents.Highwater; ++i) {
      if (set->Extents.Ids[i] == -1) continue;
      // give returns a system error number, 0 for success. Extents handled before a failure keep
      // their new access; nothing is rolled back.
      if (const int error = give(set->Extents.Ids[i]); error != 0) {
        xcsFFSTSystemCall(fid, 1, "shmctl", error);
        rc = xecSTOP;
      }
    }
    const ReturnCode released = xstReleaseSerialisationOnExtentList(&set->Extents);
    return rc != 0 ? rc : released;
  });
}

}  // namespace

extern "C" ReturnCode xcsGiveSharedMemSet(HSHMEMS hsms, uint32_t uid) noexcept {
  xtrCEI_ENTRY(KJFN_xcsGiveSharedMemSet);
  xtrPARMS(KJFN_xcsGiveSharedMemSet, 0, "Shmid:%ld uid:%lu", static_cast<long>(hsms.Shmid),
           static_cast<unsigned long>(uid));
  // xstGiveKeptExtent acts on one segment, so the user is given each extent of the set in turn.
  const ReturnCode rc =
      give_kept_set(KJFN_xcsGiveSharedMemSet, hsms, [uid](int32_t shmid) { return xstGiveKeptExtent(shmid, uid); });
  xtrCEI_EXIT(KJFN_xcsGiveSharedMemSet, rc);
  return rc;
}

extern "C" ReturnCode xcsShareSharedMemSetAccess(HSHMEMS hsms, HSHMEMS model) noexcept {
  xtrCEI_ENTRY(KJFN_xcsShareSharedMemSetAccess);
  // The process must be connected to hsms, but not to the model: of that only Valid and Shmid are
  // used.
  const ReturnCode rc =
      model.Valid != 1 ? static_cast<ReturnCode>(xecS_E_INVALID_HSMS)
                       : give_kept_set(KJFN_xcsShareSharedMemSetAccess, hsms, [&model](int32_t shmid) {
                           // The model is represented by its first extent for each extent of hsms,
                           // however many extents it has itself.
                           return xstShareKeptExtentAccess(model.Shmid, shmid);
                         });
  xtrCEI_EXIT(KJFN_xcsShareSharedMemSetAccess, rc);
  return rc;
}

extern "C" ReturnCode xcsDestroySharedMemSet(HSHMEMS hsms, uint32_t type) noexcept {
  xtrCEI_ENTRY(KJFN_xcsDestroySharedMemSet);
  ReturnCode rc = 0;
  ConnExtentList *cel = nullptr;
  SetControlBlock *set = nullptr;
  if (hsms.Valid != 1) {
    rc = xecS_E_INVALID_HSMS;
  } else if (!have_set_list()) {
    rc = xecI_S_NOT_INIT;
  } else {
    // The destroyer joins the set through a private list of its own that is not entered in the
    // process's ConnSetList; it is thrown away at the end.
    rc = xstCreateConnExtentList(&cel);
  }
  // A set this process is still connected to (another handle of its, another thread's) is in
  // use by this very process: joined again below it would be counted twice, and the in-use check
  // would take that for a broken list. It stays, as it does for another user, and the answer is
  // the same: 0, with this process's connections as they were.
  const bool ours =
      rc == 0 && type == xcsDESTROY_IF_UNUSED && with_connected_set(hsms, [](ConnSet *) { return 0u; }) == 0;
  if (ours) xtr_text("Still connected: the set stays");
  SubpoolControlBlock *subpool = rc == 0 && !ours ? subpool_of(hsms.Subpool) : nullptr;
  if (rc == 0 && !ours) {
    HSHMEMS attached{};
    // Joining checks that the segment really is this set and makes its control block reachable. A
    // missing set therefore gives xecS_E_MEM_SET_NOT_FOUND, even if the subpool is unknown as
    // well.
    rc = xstConnSharedMemSet(hsms.Shmid, cel, subpool != nullptr ? subpool->Prefix : nullptr,
                             subpool != nullptr ? subpool->Name : nullptr, &attached, &set);
    if (rc == 0 && scanning()) rc = xstScanMemBlocksInSet(set, cel);
    // Without the subpool the set cannot be taken off its list, so it is not destroyed; the branch
    // below leaves it again.
    if (rc == 0 && subpool == nullptr) rc = xecI_E_NO_SUCH_SUBPOOL;
    if (rc == 0) {
      if (type == xcsDESTROY_IF_UNUSED) {
        rc = xstDestroySetInSPIfUnused(subpool, hsms, set, cel);
        // Others still use the set: it stays, and this process's id, added by the connect above,
        // is taken out again. The code of the disconnect replaces xecS_E_SEG_IN_USE, so a set in
        // use is not an error for the caller.
        if (rc == xecS_E_SEG_IN_USE) rc = xstDisconnectFromSetInSP(subpool, set, cel);
      } else {
        // For any other type there is no check for users; processes still attached find a zeroed
        // header when they disconnect.
        rc = xstDestroySetInSP(subpool, hsms, set, cel);
      }
    } else if (set != nullptr) {
      xstDisconnectFromSet(set, cel);
    }
  }
  // Picks up what an error path may have left attached; after a full disconnect or destruction
  // there is nothing for detach_all to do.
  if (cel != nullptr) {
    detach_all(cel);
    xstDestroyConnExtentList(cel);
  }
  if (rc != 0 && rc != xecS_I_NO_OTHER_CONNS && rc != xecS_E_INVALID_HSMS && rc != xecI_S_NOT_INIT &&
      rc != xecI_E_NO_SUCH_SUBPOOL && rc != xecS_E_MEM_SET_NOT_FOUND)
    rc = unexpected(KJFN_xcsDestroySharedMemSet, 1, rc);
  xtrCEI_EXIT(KJFN_xcsDestroySharedMemSet, rc);
  return rc;
}

/* ---- a process and a subpool's "SUBPOOL" set ---------------------------------------------- */

extern "C" ReturnCode ConnectToSubpoolSharedMem(const char *subpoolName, const char *prefix,
                                                uint32_t attributes,
                                                SubpoolControlBlock **block) noexcept {
  xtrCEI_ENTRY(KJFN_ConnectToSubpoolSharedMem);
  ReturnCode rc = 0;
  ConnExtentList *cel = nullptr;
  SetControlBlock *set = nullptr;
  HSHMEMS hsms{};
  SubpoolControlBlock *subpool = nullptr;
  *block = nullptr;
  if (!have_set_list()) rc = xecI_S_FAIL;
  if (rc == 0 && xstCreateConnExtentList(&cel) != 0) rc = xecI_S_FAIL;
  if (rc == 0) {
    // The subpool's control block is a block in this set, so the set has to be connected before
    // anything about the subpool can be checked.
    ReturnCode r = xstConnSharedMemSetByName(prefix, subpoolName, xstSUBPOOL_SET_NAME, attributes,
                                             cel, &hsms, &set, nullptr);
    // Only a missing set means that there is no such subpool; other failures to connect become
    // xecI_S_FAIL.
    if (r == xecS_E_MEM_SET_NOT_FOUND)
      rc = xecI_E_NO_SUCH_SUBPOOL;
    else if (r != 0)
      rc = xecI_S_FAIL;
  }
  if (rc == 0 && set->SubpoolBlock.Set.Valid == 0) {
    // Its creator died before it named the control block (creation and this connect both run under the
    // subpools lock): no subpool yet, and the next creation clears the set.
    xtr_text("Subpool set names no control block");
    rc = xecI_E_NO_SUCH_SUBPOOL;
  }
  if (rc == 0) {
    void *p = nullptr;
    // The handle is turned into an address in this process's own attachment. The eye-catcher is
    // compared before the name is looked at, so the name is read only from a block that identifies
    // itself as a subpool.
    if (xstCvtBHToAddrInExtent(&set->SubpoolBlock, cel, &p) != 0 ||
        std::memcmp(static_cast<SubpoolControlBlock *>(p)->StrucId, xihSUBPOOL_EYE, 4) != 0) {
      rc = xecI_S_FAIL;
    } else if (strncmp(static_cast<SubpoolControlBlock *>(p)->Name, subpoolName,
                       xihSUBPOOL_NAME_LENGTH) != 0) {
      // A key file of this subpool that leads to another subpool's set.
      xtr_text("Segment found is not the subpool asked for");
      rc = xecI_E_NO_SUCH_SUBPOOL;
    } else {
      subpool = static_cast<SubpoolControlBlock *>(p);
    }
  }
  bool listed = false;
  SubpoolHandle handle{};
  if (rc == 0) {
    // Starts from the handle stored in the set but takes Offset and Shmid from where the control
    // block was really found. DisconnectFromSubpoolSharedMem relies on this Shmid being the set's
    // identifier.
    handle = set->Subpool;
    handle.Offset = set->SubpoolBlock.Offset;
    handle.Shmid = set->SetId;
    // One guard covers both lists, so other threads that take the mutex see the set and the
    // subpool entered together or not at all.
    xcsThreadMutexGuard guard(CSCtrl->SetListMutex);
    rc = guard.rc == 0 ? xihAddSetConnToList(handle, set, hsms, set->SetId, cel) : xecI_S_FAIL;
    listed = rc == 0;
    if (rc == 0 && xihAddSPConnToList(subpool, handle) != 0) rc = xecI_S_FAIL;
    // If the subpool could not be entered, its set must not stay listed either, because the
    // clean-up below destroys the extent list that the entry refers to.
    if (rc != 0 && listed) xihRemoveCurrentSetConnFromList(hsms.Shmid);
  }
  if (rc == 0) {
    *block = subpool;
  } else if (cel != nullptr) {
    // With a set found, this process's id is in its shared list and has to come out. detach_all
    // then covers attachments made without a set being returned.
    if (set != nullptr) xstDisconnectFromSet(set, cel);
    detach_all(cel);
    xstDestroyConnExtentList(cel);
  }
  xtrCEI_EXIT(KJFN_ConnectToSubpoolSharedMem, rc);
  return rc;
}

extern "C" ReturnCode DisconnectFromSubpoolSharedMem(SubpoolControlBlock *block) noexcept {
  xtrCEI_ENTRY(KJFN_DisconnectFromSubpoolSharedMem);
  ReturnCode rc = 0;
  if (block == nullptr || !have_set_list()) {
    rc = xecI_S_INVALID_SCOPE;
  } else {
    // Both are copied out first: the block goes away with the detach. A
    // subpool destroyed under this process (a new controller replacing the
    // one that was killed) has a zeroed block: the process's own record
    // still says what it connected.
    const SubpoolHandle handle = xihConnectedSubpoolHandle(block);
    // ConnectToSubpoolSharedMem put the set's identifier into the handle's Shmid, and the
    // process's list is searched by that.
    const int32_t setId = handle.Shmid;
    xcsThreadMutexGuard guard(CSCtrl->SetListMutex);
    ConnSet *known = nullptr;
    rc = guard.rc;
    if (rc == 0) rc = xihGetSetConnDetailsFromListByID(setId, &known);
    if (rc == 0) {
      ConnExtentList *cel = known->Extents;
      // Goes straight to xstDisconnectFromSet, without the subpool's list lock: that lock lies in
      // the memory being detached and could not be released afterwards. The connect registered no
      // thread, so no thread count is looked at either.
      rc = xstDisconnectFromSet(known->ControlBlock, cel);
      // The last process out gets 0x00806043; its lists must still go, or they
      // would point into memory no longer attached.
      if (rc == 0 || rc == xecS_I_NO_OTHER_CONNS) {
        // Each step runs only if the one before it worked, and the extent list goes last because
        // the set's entry refers to it.
        ReturnCode r = xihRemoveSPConnFromList(handle);
        if (r == 0) r = xihRemoveCurrentSetConnFromList(setId);
        if (r == 0) xstDestroyConnExtentList(cel);
        // A list error replaces the result; otherwise the caller still sees xecS_I_NO_OTHER_CONNS
        // when this was the last process.
        if (r != 0) rc = r;
      }
    }
  }
  xtrCEI_EXIT(KJFN_DisconnectFromSubpoolSharedMem, rc);
  return rc;
}
