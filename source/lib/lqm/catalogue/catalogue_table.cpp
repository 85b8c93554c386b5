/*
 * The catalogue table (catalogue_table.h): the 47 buckets, their circular
 * lists of table cells, the QHandles the cells point to, the lookups by QID
 * and by name, the walks, and the triggerer counts.
 *
 * Records: the bucket block and the cell pool in the CatalogueSet (handles in
 * its control block), one 2560-byte QHandle per object. Every list change
 * runs under the catalogue lock and goes through the session area's
 * list-change record (cell_links.h), stage 2 for an insertion and 1 for a
 * removal: a process that dies after the relink and before its change is
 * complete has it rolled back by the next catalogue lock.
 *
 * Lookups walk the lists under the catalogue lock or, during restart, while
 * no other connection runs. A left-over deleted object met by a lookup or a
 * walk is reclaimed on the spot (aocDeleteZombie).
 *
 * Inconsistencies of the shared table (an unreachable cell, a cell without a
 * QHandle, a hash that does not match its counter, a duplicate or exhausted
 * counter) stop the queue manager: 0x40406110 with a first-failure report.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/catalogue_table.h"
#include "mutex_semaphores.h"
#include "quick_cells.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

// Keeps each object's QHandle reachable through a small cell on one of the bucket lists, the
// bucket being picked from the hash in the QID. An object comes in through aotAllocateEntry,
// aotAddEntry and aotCompleteChange, and goes out through aotRemoveEntry, completion of the change
// and aotDeallocateEntry. Lists stay in ascending counter order, which lets the QID lookup stop
// early; the name lookup and the walks step from cell to cell and pass over objects that are not
// live. The handles of the bucket block and the cell pool sit in the set's control block, while
// each process keeps its own resolved bucket address. Triggerers are recounted by
// aotZeroTriggerers followed by aotCountTriggerers.
constexpr uint32_t kLowMask = 0xFFFFu;

// Null when the process has no data area, so callers test the result before they read a handle
// from it.
CatalogueSetControl *cat_control() {
  DapProcessData *p = aocProcessData();
  return p != nullptr ? static_cast<CatalogueSetControl *>(zutFromLocalAddress(p->CatalogueSetControl)) : nullptr;
}

bool full_queue_type(uint32_t type) {
  return type == apiOT_LOCAL_QUEUE || type == apiOT_REMOTE_QUEUE || type == apiOT_ALIAS_QUEUE ||
         type == apiOT_MODEL_QUEUE;
}

// Compares the whole word, not just the low half: a known kind with stray upper bits is refused
// here, before later code masks it with kLowMask.
bool valid_type(uint32_t type) {
  switch (type) {
    case apiOT_QUEUE:
    case apiOT_PROCESS:
    case apiOT_Q_MGR:
    case apiOT_SCRATCH_PAD:
    case apiOT_NAMELIST: return true;
    default: return full_queue_type(type);
  }
}

// A requested type outside the catalogue's kinds is the caller's error, reported.
bool check_type(FunctionId fid, uint32_t type) {
  if (valid_type(type)) return true;
  xcsFFST(3, xtrFID_INDEX(fid), 0, arcE_BAD_PARAMETER, xcsInserts(type, 0, "Incorrect object type parameter"), nullptr,
          0, 0);
  return false;
}

// The low half gives the broad kind. A request for plain apiOT_QUEUE is settled by that half and
// accepts any queue that shares it, whereas a request for apiOT_LOCAL_QUEUE must also equal the
// object's full type, so an alias queue of the same name is no match.
bool type_matches(const QHandle *qh, uint32_t type) {
  if ((qh->ObjectType & kLowMask) != (type & kLowMask)) return false;
  return !full_queue_type(type) || qh->ObjectType == type;
}

// A deleted object that nothing uses any more: no zombie, no operation, no uncommitted messages,
// and not one being created (linked before it is committed; its creator holds it).
bool reclaimable(const QHandle *qh) {
  if ((qh->Flags & aocF_NOT_LIVE) == 0 || (qh->Flags & (aocF_ZOMBIE | aocF_OPERATION | aocF_CREATING)) != 0)
    return false;
  // Only a local queue keeps an uncommitted count (its store word); other kinds have none there.
  return qh->ObjectType != apiOT_LOCAL_QUEUE || qh->Attributes.Local.StoreWord1 == 0;
}

// The caller must test the result before using *cell, which need not point at a cell after a
// failure.
ReturnCode cell_at(FunctionId fid, uint32_t probe, HQC handle, TableCell **cell) {
  void *address = nullptr;
  ReturnCode rc = lcsCellAddress(fid, probe, handle, &address);
  *cell = static_cast<TableCell *>(address);
  return rc;
}

// A cell without a block handle, a handle that does not resolve and a null address all end as
// xecSTOP_ALL, so callers see only 0 or that code. The code that led to it survives in the
// report's insert.
ReturnCode qhandle_of(FunctionId fid, uint32_t probe, const TableCell *cell, QHandle **qh) {
  void *address = nullptr;
  ReturnCode rc = cell->QHandleBlock.Set.Valid == 0 ? xecSTOP_ALL : xcsHSHMEMBtoPTRFn(&cell->QHandleBlock, &address);
  if (rc == 0 && address == nullptr) rc = xecSTOP_ALL;
  if (rc != 0) {
    xcsFFST(3, xtrFID_INDEX(fid), probe, xecSTOP_ALL, xcsInserts(rc),
            xcsDumpList({{"Table cell", cell, sizeof *cell}}), 0, 0);
    rc = xecSTOP_ALL;
  }
  *qh = static_cast<QHandle *>(address);
  return rc;
}

// The head cell is both start and end mark of the circular list. Every loop over a bucket must
// test for it before using QHandleBlock, because a head has no object.
bool is_head(const TableCell *cell) { return cell->Links.Kind == lcsKIND_HEAD; }

// The cell after *cursor; the cursor moves onto it unless it is the list's head.
ReturnCode step(FunctionId fid, HQC *cursor, TableCell **cell) {
  // Resolves the cursor again on each call instead of keeping a pointer, so a caller may move the
  // cursor back after a removal and the next step follows the links as they are now.
  ReturnCode rc = cell_at(fid, 1, *cursor, cell);
  if (rc == 0) rc = cell_at(fid, 1, (*cell)->Links.Next, cell);
  if (rc == 0 && !is_head(*cell)) *cursor = (*cell)->Self;
  return rc;
}

/*
 * A walk meets an object that is not live: it is no match, and when nothing
 * uses it any more it is reclaimed, the cursor moving back so that the walk
 * goes on after it.
 */
ReturnCode pass_left_over(DapContext *context, QHandle *qh, HQC head, HQC *cursor) {
  return reclaimable(qh) ? aocDeleteZombie(context, qh, &head, cursor) : 0;
}

/*
 * Visits every cell of every bucket with the object of each. visit returns 0
 * to go on, or a code that ends the walk; left-over objects are reclaimed
 * first (and not visited) when reclaim is set, and skipped otherwise.
 */
template <typename Visit>
ReturnCode walk_all(DapContext *context, FunctionId fid, bool reclaim, Visit visit) {
  // With no table yet, a walk ends in arcE_NOT_STARTED, where the lookups by name and QID answer
  // that the object is not found.
  CatalogueBucket *buckets = aotBuckets();
  if (buckets == nullptr) return arcE_NOT_STARTED;
  for (uint32_t b = 0; b < aotBUCKETS; ++b) {
    HQC cursor = buckets[b].Head;
    for (;;) {
      // Kept so that the walk can resume from here if the visit removes the cell the cursor is
      // about to reach.
      const HQC before = cursor;
      TableCell *cell = nullptr;
      ReturnCode rc = step(fid, &cursor, &cell);
      if (rc != 0) return rc;
      if (is_head(cell)) break;
      QHandle *qh = nullptr;
      if ((rc = qhandle_of(fid, 2, cell, &qh)) != 0) return rc;
      // The visit never sees an object that is not live. After a reclaim the cursor has been moved
      // back, so the loop must go straight to the next step without the check on the previous cell
      // below.
      if ((qh->Flags & aocF_NOT_LIVE) != 0) {
        if (reclaim && (rc = pass_left_over(context, qh, buckets[b].Head, &cursor)) != 0) return rc;
        continue;
      }
      // A non-zero code from the visit ends the whole walk, not just this bucket, and is handed to
      // the caller unchanged.
      if ((rc = visit(qh)) != 0) return rc;
      // A visit that took its object out of the table leaves the walk on the cell before it.
      TableCell *prev = nullptr;
      if ((rc = cell_at(fid, 1, before, &prev)) != 0) return rc;
      // With cells A, B, C and B visited, before is A and the cursor B. If the visit removed B, A
      // now points to C, so the cursor returns to A and the next step reaches C. Only handles are
      // compared, so B's freed cell is not touched; A itself must still be in the list.
      if (!xstEqualHQC(prev->Links.Next, cursor)) cursor = before;
    }
  }
  return 0;
}

// Success and stop codes pass untouched; other failures go through aocStorageResult with the
// caller's function and probe.
ReturnCode free_result(FunctionId fid, uint32_t probe, ReturnCode rc) {
  return rc == 0 || xcsIsStopCode(rc) ? rc : aocStorageResult(fid, probe, rc);
}

}  // namespace

// Gives the first object as it stands: unlike the name lookup, it neither skips nor reclaims one
// that is not live and gives no warning for a damaged one, so the caller must look at the flags.
// An empty bucket gives arcE_OBJECT_NOT_FOUND with *qh null.
extern "C" ReturnCode aotFirstEntryOfBucket(DapContext *, uint32_t bucket, QHandle **qh) noexcept {
  *qh = nullptr;
  CatalogueBucket *buckets = aotBuckets();
  if (buckets == nullptr || bucket >= aotBUCKETS) return aocStorageResult(KJFN_aotLocateNextEntry, 9, arcE_NOT_STARTED);
  TableCell *head = nullptr, *cell = nullptr;
  ReturnCode rc = cell_at(KJFN_aotLocateNextEntry, 9, buckets[bucket].Head, &head);
  if (rc == 0) rc = cell_at(KJFN_aotLocateNextEntry, 9, head->Links.Next, &cell);
  if (rc == 0) rc = is_head(cell) ? static_cast<ReturnCode>(arcE_OBJECT_NOT_FOUND) : qhandle_of(KJFN_aotLocateNextEntry, 9, cell, qh);
  return rc;
}

// Returns the address cached in the process data, or resolves it from the control block once and
// caches it. Null means that there is no process data or no table that can be reached, and callers
// must allow for it.
extern "C" CatalogueBucket *aotBuckets(void) noexcept {
  DapProcessData *p = aocProcessData();
  if (p == nullptr) return nullptr;
  if (auto *b = static_cast<CatalogueBucket *>(zutFromLocalAddress(p->HashBuckets))) return b;
  // Made by another process after this one attached: resolve it now.
  CatalogueSetControl *c = cat_control();
  void *address = nullptr;
  if (c == nullptr || c->Buckets.Set.Valid == 0 || xcsHSHMEMBtoPTRFn(&c->Buckets, &address) != 0) return nullptr;
  p->HashBuckets = zutToLocalAddress(address);
  return static_cast<CatalogueBucket *>(address);
}

// Builds the bucket block, the cell pool and one head cell per bucket, and publishes their handles
// only when all of it succeeded. On a failure the local handles are used to free whatever was
// made.
extern "C" ReturnCode aotCreateHashTable(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_aotCreateHashTable);
  (void)context;
  ReturnCode rc = 0;
  DapSessionData *session = aocSessionData();
  DapProcessData *process = aocProcessData();
  CatalogueSetControl *control = cat_control();
  HSHMEMB block = NULL_HSHMEMB;
  HQCB pool = NULL_HQCB;
  void *address = nullptr;
  if (session == nullptr || process == nullptr || control == nullptr) {
    rc = aocStorageResult(KJFN_aotCreateHashTable, 0, arcE_NOT_STARTED);
  } else if ((rc = aocAllocBlock(KJFN_aotCreateHashTable, 0, session->CatalogueSet,
                                 aotBUCKETS * sizeof(CatalogueBucket), xcsMEM_ZERO_FILL, &block, nullptr, &address)) != 0) {
    // Nothing made.
  } else if ((rc = xcsAllocateQuickCellBlock(session->CatalogueSet, aotCELL_SIZE, aotCELLS_PER_EXTENT, &pool)) != 0) {
    rc = aocStorageResult(KJFN_aotCreateHashTable, 2, rc);
  } else {
    auto *buckets = static_cast<CatalogueBucket *>(address);
    for (uint32_t b = 0; rc == 0 && b < aotBUCKETS; ++b) {
      HQC head = NULL_HQC;
      void *cell = nullptr;
      if ((rc = xcsAllocateQuickCell(pool, &head)) != 0 || (rc = xcsHQCtoPTRFn(head, &cell)) != 0) {
        rc = aocStorageResult(KJFN_aotCreateHashTable, 4, rc);
        break;
      }
      // Must come before the anchor is set up, since clearing the cell afterwards would wipe its
      // links.
      std::memset(cell, 0, sizeof(TableCell));
      // The head needs its own handle because aotAddEntry passes cur->Self as the predecessor, and
      // cur is the head when the list is empty or the new entry goes first.
      static_cast<TableCell *>(cell)->Self = head;
      lcsLinkAnchorInit(head, cell, aotLINK_OFFSET);
      buckets[b].NextCounter = 0;
      buckets[b].LinkOffset = aotLINK_OFFSET;
      buckets[b].Head = head;
    }
    // Nothing is visible through the control block until this point, so a half-built table is
    // never found by aotBuckets.
    if (rc == 0) {
      control->Buckets = block;
      control->CellPool = pool;
      process->HashBuckets = zutToLocalAddress(buckets);
    }
  }
  if (rc != 0) {
    // Freeing the pool frees every head cell taken from it.
    if (pool.Set.Valid != 0 && session != nullptr) xcsFreeQuickCellBlock(session->CatalogueSet, pool);
    if (block.Set.Valid != 0 && session != nullptr) xcsFreeMemBlock(session->CatalogueSet, block);
  }
  xtrFNC_EXIT(KJFN_aotCreateHashTable, rc);
  return rc;
}

// Empties each bucket by taking out its first entry until only the head is left, then frees the
// pool and the bucket block. It does its best and returns 0 whatever happens: a bucket whose cells
// cannot be reached is left and the next one is tried.
extern "C" ReturnCode aotDeleteHashTable(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_aotDeleteHashTable);
  DapSessionData *session = aocSessionData();
  CatalogueSetControl *control = cat_control();
  CatalogueBucket *buckets = aotBuckets();
  if (session != nullptr && control != nullptr && buckets != nullptr) {
    for (uint32_t b = 0; b < aotBUCKETS; ++b) {
      for (;;) {
        TableCell *head = nullptr, *cell = nullptr;
        if (cell_at(KJFN_aotDeleteHashTable, 0, buckets[b].Head, &head) != 0 ||
            cell_at(KJFN_aotDeleteHashTable, 0, head->Links.Next, &cell) != 0 || is_head(cell))
          break;
        QHandle *qh = nullptr;
        // The handle is tested first, so that a cell which never had an object is dropped without
        // the report that qhandle_of would write.
        if (cell->QHandleBlock.Set.Valid == 0 || qhandle_of(KJFN_aotDeleteHashTable, 1, cell, &qh) != 0) {
          // A cell with no object: take it out all the same, so the walk ends.
          lcsLinkRemove(&session->ChainUpdate, aotLINK_OFFSET, cell->Self, lcsSTAGE_LINK);
          lcsLinkComplete(&session->ChainUpdate);
          xcsFreeQuickCell(control->CellPool, cell->Self);
          continue;
        }
        aotRemoveEntry(context, qh);
        // The change is closed before the cell and QHandle are freed. While it is open, a rollback
        // would put the cell back in the list, and by then the cell could be freed storage.
        lcsLinkComplete(&session->ChainUpdate);
        // The handle of the names block is inside the QHandle, so the names must go first or the
        // handle would be lost with it.
        if ((qh->ObjectType & kLowMask) == apiOT_NAMELIST) aotDeallocateNames(context, &qh->Attributes.Namelist);
        aotDeallocateEntry(context, qh);
      }
    }
    const HQCB pool = control->CellPool;
    const HSHMEMB block = control->Buckets;
    // The published handles are cleared before the storage goes, so that they do not lead to freed
    // blocks.
    control->CellPool = NULL_HQCB;
    control->Buckets = NULL_HSHMEMB;
    if (DapProcessData *p = aocProcessData()) p->HashBuckets = zutToLocalAddress(nullptr);
    xcsFreeQuickCellBlock(session->CatalogueSet, pool);
    xcsFreeMemBlock(session->CatalogueSet, block);
  }
  xtrFNC_EXIT(KJFN_aotDeleteHashTable, 0);
  return 0;
}

// Makes a cell and a QHandle that point at each other but are in no list. The caller fills in the
// QID, calls aotAddEntry and completes the change; if it gives up before linking, it must call
// aotDeallocateEntry itself, as no walk can find the pair. *out stays null on failure.
extern "C" ReturnCode aotAllocateEntry(DapContext *context, QHandle **out) noexcept {
  xtrFNC_ENTRY(KJFN_aotAllocateEntry);
  (void)context;
  ReturnCode rc = 0;
  *out = nullptr;
  DapSessionData *session = aocSessionData();
  CatalogueSetControl *control = cat_control();
  HQC cell = NULL_HQC;
  void *cellAddress = nullptr, *address = nullptr;
  HSHMEMB block = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  if (session == nullptr || control == nullptr) {
    rc = aocStorageResult(KJFN_aotAllocateEntry, 0, arcE_NOT_STARTED);
  } else if ((rc = xcsAllocateQuickCell(control->CellPool, &cell)) != 0 ||
             (rc = xcsHQCtoPTRFn(cell, &cellAddress)) != 0) {
    rc = aocStorageResult(KJFN_aotAllocateEntry, 1, rc);
  } else if ((rc = aocAllocBlock(KJFN_aotAllocateEntry, 2, session->CatalogueSet, aotQHANDLE_LENGTH,
                                 xcsMEM_ZERO_FILL | xcsMEM_BLOCK_MUTEX, &block, &mutex, &address)) != 0) {
    xcsFreeQuickCell(control->CellPool, cell);
  } else {
    auto *qh = static_cast<QHandle *>(address);
    std::memcpy(qh->StrucId, aotQHANDLE_EYE, 4);
    qh->Mutex = mutex;
    qh->Self = block;
    qh->Cell = cell;
    auto *c = static_cast<TableCell *>(cellAddress);
    // The QHandle block was requested zero-filled but the cell was not, so it is cleared here
    // before its fields are set.
    std::memset(c, 0, sizeof *c);
    std::memcpy(c->StrucId, aotCELL_EYE, 4);
    c->Self = cell;
    c->QHandleBlock = block;
    c->Links.Kind = lcsKIND_UNLINKED;
    *out = qh;
  }
  xtrFNC_EXIT(KJFN_aotAllocateEntry, rc);
  return rc;
}

// Frees the cell and the QHandle without touching the list, so the object must already be
// unlinked, or never have been linked, and qh must not be used afterwards. A lock that the caller
// still holds on the object is released on the way.
extern "C" ReturnCode aotDeallocateEntry(DapContext *context, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aotDeallocateEntry);
  DapSessionData *session = aocSessionData();
  CatalogueSetControl *control = cat_control();
  if (session != nullptr && control != nullptr && qh != nullptr) {
    xcsFreeQuickCell(control->CellPool, qh->Cell);
    qh->Cell = NULL_HQC;
    uint32_t owned = 0;
    // The mutex was allocated together with the block, so if it is held it has to be released
    // before the block is freed.
    if (xcsQueryMutexSem(qh->Mutex, &owned) == 0 && owned == 1) {
      ReturnCode r = xcsReleaseMutexSem(qh->Mutex);
      if (r != 0 && !xcsIsStopCode(r)) xcsFFSTUnexpectedRC(KJFN_aouUnlockQHandle, 0, r);
      if (DapThreadAnchor *anchor = aocThreadAnchor(context)) {
        if (anchor->ObjectLockCount > 0) --anchor->ObjectLockCount;
        // The flag stands for at least one object lock. With two held, the count falls to 1 and
        // the flag stays; with one held, it falls to 0 and the flag is cleared.
        if (anchor->ObjectLockCount == 0) anchor->LockFlags &= ~aocLOCK_OBJECT;
      }
    }
    // Copied out because the handle is a field of the very block being freed.
    const HSHMEMB block = qh->Self;
    // Spoils the eye-catcher so that a stale pointer to this block no longer looks like a QHandle.
    qh->StrucId[0] = '>';
    xcsFreeMemBlock(session->CatalogueSet, block);
  }
  xtrFNC_EXIT(KJFN_aotDeallocateEntry, 0);
  return 0;
}

// Links the entry so that counters ascend within its bucket, searching backwards from the tail
// because a new object normally has the highest counter. The change is left open: the caller
// finishes it with aotCompleteChange. A stop code means that nothing was linked.
extern "C" ReturnCode aotAddEntry(DapContext *context, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aotAddEntry);
  (void)context;
  ReturnCode rc = 0;
  DapSessionData *session = aocSessionData();
  CatalogueBucket *buckets = aotBuckets();
  const uint32_t m = qh->Qid.Counter;
  TableCell *cell = nullptr, *head = nullptr, *cur = nullptr;
  if (session == nullptr || buckets == nullptr) {
    rc = aocStorageResult(KJFN_aotAddEntry, 2, arcE_NOT_STARTED);
  } else if (m == aotCOUNTER_EXHAUSTED) {
    xcsFFST(3, xtrFID_INDEX(KJFN_aotAddEntry), 0, xecSTOP_ALL, xcsInserts(m), nullptr, 0, 0);
    rc = xecSTOP_ALL;
  } else if ((rc = cell_at(KJFN_aotAddEntry, 3, qh->Cell, &cell)) == 0) {
    CatalogueBucket &bucket = buckets[aotBucketOf(qh->Qid.Hash)];
    // Set before the cell is linked, because lookups compare the QID in the cell without opening
    // the QHandle.
    cell->Qid = qh->Qid;
    rc = cell_at(KJFN_aotAddEntry, 3, bucket.Head, &head);
    if (rc == 0) rc = cell_at(KJFN_aotAddEntry, 3, head->Links.Prev, &cur);
    if (rc == 0) {
      // Take a list with counters 3 and 7. Adding 9 finds the tail 7 below it, links at the end
      // and sets NextCounter to 10. Adding 5 takes the other branch, steps back to 3 and links
      // between 3 and 7, with NextCounter unchanged. Redo can cause the second case when it makes
      // an object again under its recorded QID.
      if (is_head(cur) || cur->Qid.Counter < m) {
        // Empty, or after the last entry: the counter moves on.
        rc = lcsLinkAdd(&session->ChainUpdate, aotLINK_OFFSET, cur->Self, bucket.Head, qh->Cell, lcsSTAGE_UNLINK);
        if (rc == 0) bucket.NextCounter = m + 1;
      } else {
        while (rc == 0 && !is_head(cur) && cur->Qid.Counter > m) rc = cell_at(KJFN_aotAddEntry, 3, cur->Links.Prev, &cur);
        // The loop stops at the first counter not above m, so equality here is a duplicate.
        // Counters must be unique within a bucket even between different hashes, since the QID
        // lookup goes by counter first.
        if (rc == 0 && !is_head(cur) && cur->Qid.Counter == m) {
          xcsFFST(3, xtrFID_INDEX(KJFN_aotAddEntry), 1, xecSTOP_ALL, xcsInserts(qh->Qid.Hash, m),
                  xcsDumpList({{"QID", &qh->Qid, sizeof qh->Qid}}), 0, 0);
          rc = xecSTOP_ALL;
        } else if (rc == 0) {
          rc = lcsLinkAdd(&session->ChainUpdate, aotLINK_OFFSET, cur->Self, cur->Links.Next, qh->Cell,
                          lcsSTAGE_UNLINK);
        }
      }
    }
  }
  xtrFNC_EXIT(KJFN_aotAddEntry, rc);
  return rc;
}

// Only takes the cell out of its list; the cell and QHandle stay allocated. The change remains
// open until the caller completes it, which must happen before aotDeallocateEntry. Without a
// session area it does nothing and returns 0.
extern "C" ReturnCode aotRemoveEntry(DapContext *context, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aotRemoveEntry);
  (void)context;
  ReturnCode rc = 0;
  if (DapSessionData *session = aocSessionData())
    rc = lcsLinkRemove(&session->ChainUpdate, aotLINK_OFFSET, qh->Cell, lcsSTAGE_LINK);
  xtrFNC_EXIT(KJFN_aotRemoveEntry, rc);
  return rc;
}

// Ends the period in which a list change can be rolled back. The session area holds a single
// change record, so one change is closed here before the next is begun.
extern "C" void aotCompleteChange(DapContext *context) noexcept {
  (void)context;
  if (DapSessionData *session = aocSessionData()) lcsLinkComplete(&session->ChainUpdate);
}

// Also returns objects that are not live, unlike the name lookup. Redo depends on this: an object
// it makes again carries aocF_CREATING and aocF_NOT_LIVE, and Create Complete must still find it
// by its QID. A damaged object comes back in *out with arcW_OBJECT_WOUNDED.
extern "C" ReturnCode aotLocateEntryByQid(DapContext *context, uint32_t hashOrBucket, uint32_t counter, QHandle **out,
                                          uint32_t flags) noexcept {
  xtrFNC_ENTRY(KJFN_aotLocateEntryByQid);
  (void)context;
  ReturnCode rc = arcE_OBJECT_NOT_FOUND;
  *out = nullptr;
  CatalogueBucket *buckets = aotBuckets();
  const bool byBucket = (flags & aotBY_BUCKET) != 0;
  // With aotBY_BUCKET the first number is already a bucket index, and the hash check further down
  // is skipped because no hash was given.
  const uint32_t b = byBucket ? hashOrBucket : aotBucketOf(hashOrBucket);
  TableCell *cell = nullptr;
  if (buckets != nullptr && b < aotBUCKETS && (rc = cell_at(KJFN_aotLocateEntryByQid, 2, buckets[b].Head, &cell)) == 0)
    rc = cell_at(KJFN_aotLocateEntryByQid, 2, cell->Links.Next, &cell);
  while (rc == 0 && !is_head(cell) && cell->Qid.Counter < counter)
    rc = cell_at(KJFN_aotLocateEntryByQid, 2, cell->Links.Next, &cell);
  if (rc == 0) {
    // The loop stopped at the first counter not below the wanted one. With 3, 7 and 9 in the list,
    // a search for 5 stops at 7 and is not found, without reading 9.
    if (is_head(cell) || cell->Qid.Counter != counter) {
      rc = arcE_OBJECT_NOT_FOUND;
    } else if (!byBucket && cell->Qid.Hash != hashOrBucket) {
      const QID wanted{hashOrBucket, counter};
      xcsFFST(3, xtrFID_INDEX(KJFN_aotLocateEntryByQid), 0, xecSTOP_ALL, xcsInserts(),
              xcsDumpList({{"This is the QID we were looking for", &wanted, sizeof wanted}}), 0, 0);
      rc = xecSTOP_ALL;
    } else if ((rc = qhandle_of(KJFN_aotLocateEntryByQid, 1, cell, out)) == 0 && ((*out)->Flags & aocF_DAMAGED) != 0) {
      rc = arcW_OBJECT_WOUNDED;
    }
  } else if (rc != xecSTOP_ALL) {
    // Reached when there is no table, when the bucket number is out of range or when a cell failed
    // with a code other than xecSTOP_ALL; the caller sees each as an absent object.
    rc = arcE_OBJECT_NOT_FOUND;
  }
  xtrFNC_EXIT(KJFN_aotLocateEntryByQid, rc);
  return rc;
}

// Finds the live object of that exact name and kind. A damaged one is still returned in *out, with
// arcW_OBJECT_WOUNDED in place of 0, so that a caller such as redo can work on it.
extern "C" ReturnCode aotLocateEntryByName(DapContext *context, const char *name, uint32_t nameLength,
                                           uint32_t objectType, QHandle **out) noexcept {
  xtrFNC_ENTRY(KJFN_aotLocateEntryByName);
  ReturnCode rc = 0;
  *out = nullptr;
  CatalogueBucket *buckets = aotBuckets();
  if (!check_type(KJFN_aotLocateEntryByName, objectType)) {
    rc = arcE_BAD_PARAMETER;
  } else if (buckets == nullptr) {
    rc = arcE_OBJECT_NOT_FOUND;
  } else {
    const bool qmgr = (objectType & kLowMask) == apiOT_Q_MGR;
    uint32_t hash = 0;
    // The queue manager object is looked up by type alone: its hash is taken as 0 and the name
    // passed in is ignored.
    if (!qmgr) aouHash(context, name, nameLength, &hash);
    const uint32_t b = aotBucketOf(hash);
    HQC cursor = buckets[b].Head;
    rc = arcE_OBJECT_NOT_FOUND;
    for (;;) {
      TableCell *cell = nullptr;
      ReturnCode r = step(KJFN_aotLocateEntryByName, &cursor, &cell);
      if (r != 0) {
        rc = r;
        break;
      }
      if (is_head(cell)) break;
      // Different hashes share a bucket, so the hash in the cell weeds out most strangers before
      // the QHandle has to be resolved.
      if (cell->Qid.Hash != hash) continue;
      QHandle *qh = nullptr;
      if ((r = qhandle_of(KJFN_aotLocateEntryByName, 2, cell, &qh)) != 0) {
        rc = r;
        break;
      }
      if (!type_matches(qh, objectType)) continue;
      // Lengths are compared first, so a name that merely begins with the wanted one is no match.
      if (!qmgr && (qh->NameLength != nameLength || std::memcmp(qh->Name, name, nameLength) != 0)) continue;
      if ((qh->Flags & aocF_NOT_LIVE) != 0) {
        if ((r = pass_left_over(context, qh, buckets[b].Head, &cursor)) != 0) {
          rc = r;
          break;
        }
        // The search goes on past an object that is not live, because a live one of the same name
        // and kind may follow it in the list.
        continue;
      }
      *out = qh;
      rc = (qh->Flags & aocF_DAMAGED) != 0 ? arcW_OBJECT_WOUNDED : 0;
      break;
    }
  }
  xtrFNC_EXIT(KJFN_aotLocateEntryByName, rc);
  return rc;
}

// An iterator: a null *inout starts at bucket 0, and passing back the last result goes on after
// it, so that object must still be in the table. Results come in bucket and counter order, not by
// name. At the end *inout is null with arcE_OBJECT_NOT_FOUND. A damaged object is returned with 0,
// so the caller must check its flags.
extern "C" ReturnCode aotLocateNextEntry(DapContext *context, const char *prefix, uint32_t prefixLength,
                                         uint32_t objectType, QHandle **inout) noexcept {
  xtrFNC_ENTRY(KJFN_aotLocateNextEntry);
  ReturnCode rc = 0;
  CatalogueBucket *buckets = aotBuckets();
  const bool qmgr = (objectType & kLowMask) == apiOT_Q_MGR;
  if (!check_type(KJFN_aotLocateNextEntry, objectType)) {
    rc = arcE_BAD_PARAMETER;
  } else if (buckets == nullptr || prefixLength > kqaNAME_LENGTH) {
    rc = arcE_OBJECT_NOT_FOUND;
  } else {
    // The position is worked out again from the previous object: its hash gives the bucket and its
    // cell the place in the list, so no state is kept between calls.
    uint32_t b = *inout == nullptr ? 0 : aotBucketOf((*inout)->Qid.Hash);
    HQC cursor = *inout == nullptr ? buckets[0].Head : (*inout)->Cell;
    *inout = nullptr;
    rc = arcE_OBJECT_NOT_FOUND;
    for (;;) {
      TableCell *cell = nullptr;
      ReturnCode r = step(KJFN_aotLocateNextEntry, &cursor, &cell);
      if (r != 0) {
        rc = r;
        break;
      }
      if (is_head(cell)) {
        // The head ends one bucket, not the search. With 47 buckets, leaving number 46 makes b 47
        // and stops it.
        if (++b == aotBUCKETS) break;
        cursor = buckets[b].Head;
        continue;
      }
      QHandle *qh = nullptr;
      if ((r = qhandle_of(KJFN_aotLocateNextEntry, 2, cell, &qh)) != 0) {
        rc = r;
        break;
      }
      if (!type_matches(qh, objectType)) continue;
      // Only the first prefixLength bytes are compared, so a length of 0 accepts every name. The
      // prefix is ignored for the queue manager object.
      if (!qmgr && std::memcmp(qh->Name, prefix, prefixLength) != 0) continue;
      if ((qh->Flags & aocF_NOT_LIVE) != 0) {
        if ((r = pass_left_over(context, qh, buckets[b].Head, &cursor)) != 0) {
          rc = r;
          break;
        }
        continue;
      }
      *inout = qh;
      rc = 0;
      break;
    }
  }
  xtrFNC_EXIT(KJFN_aotLocateNextEntry, rc);
  return rc;
}

// The visit may remove the object it is given, as the walk then resumes from the cell before. The
// first non-zero code it returns ends the walk and becomes the result.
extern "C" ReturnCode aotWalkTable(DapContext *context, FunctionId fid, aotWalkVisit *visit, void *argument) noexcept {
  return walk_all(context, fid, true, [context, visit, argument](QHandle *qh) { return visit(context, qh, argument); });
}

// First half of the recount: clears the count of each live local queue and opens in the store
// those not yet accessed. It has to finish before aotCountTriggerers starts, which only adds.
extern "C" ReturnCode aotZeroTriggerers(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_aotZeroTriggerers);
  ReturnCode rc = walk_all(context, KJFN_aotZeroTriggerers, true, [context](QHandle *qh) -> ReturnCode {
    if (qh->ObjectType != apiOT_LOCAL_QUEUE) return 0;
    qh->TriggererCount = 0;
    if ((qh->Store.Flags & aqsF_ACCESSED) != 0) return 0;
    ReturnCode r = aqmDoAccessQueue(context, qh);
    // A damaged queue is marked and does not end the walk unless the marking itself fails, so one
    // bad file does not keep the others from being opened.
    if (r == arcE_OBJECT_DAMAGED) return aocMarkDamagedObject(context, qh);
    if (r == arcE_NOT_STARTED) {
      xcsFFSTUnexpectedRC(KJFN_aotZeroTriggerers, 1, r);
      return lrcE_UNEXPECTED_ERROR;
    }
    return r;
  });
  xtrFNC_EXIT(KJFN_aotZeroTriggerers, rc);
  return rc;
}

// Second half of the recount: each local queue that names an initiation queue adds one to that
// queue's count, so three queues naming the same one leave it at 3. Run without aotZeroTriggerers
// before it, it would add to the old counts.
extern "C" ReturnCode aotCountTriggerers(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_aotCountTriggerers);
  ReturnCode rc = walk_all(context, KJFN_aotCountTriggerers, true, [context](QHandle *qh) -> ReturnCode {
    // A blank first character means that no initiation queue is named.
    if (qh->ObjectType != apiOT_LOCAL_QUEUE || qh->Attributes.Local.InitiationQueueName[0] == ' ') return 0;
    QHandle *initq = nullptr;
    ReturnCode r = aotLocateEntryByName(context, qh->Attributes.Local.InitiationQueueName, kqaNAME_LENGTH,
                                        apiOT_LOCAL_QUEUE, &initq);
    if (r == 0) ++initq->TriggererCount;
    // A damaged or unknown initiation queue counts nothing.
    return r == arcW_OBJECT_WOUNDED || r == arcE_OBJECT_NOT_FOUND ? 0 : r;
  });
  xtrFNC_EXIT(KJFN_aotCountTriggerers, rc);
  return rc;
}

// On entry *count is the room in names, on return the number found. Names are written back to
// back, kqaNAME_LENGTH (48) bytes each with no terminator, so the third starts at offset 96. With
// names null it only counts, still up to the limit. A result equal to the room given may mean that
// there are more.
extern "C" ReturnCode aotScanForTriggerers(DapContext *context, const char *initQName, char *names,
                                           uint32_t *count) noexcept {
  xtrFNC_ENTRY(KJFN_aotScanForTriggerers);
  ReturnCode rc = 0;
  const uint32_t capacity = *count;
  uint32_t found = 0;
  if (capacity > 0) {
    rc = walk_all(context, KJFN_aotScanForTriggerers, true, [&](QHandle *qh) -> ReturnCode {
      if (qh->ObjectType != apiOT_LOCAL_QUEUE ||
          std::memcmp(qh->Attributes.Local.InitiationQueueName, initQName, kqaNAME_LENGTH) != 0)
        return 0;
      if (names != nullptr) std::memcpy(names + found * kqaNAME_LENGTH, qh->Name, kqaNAME_LENGTH);
      // The code serves only to break off the walk once the room is used up, and is turned back
      // into 0 below.
      return ++found == capacity ? arcW_EOF_REACHED : 0;
    });
    if (rc == arcW_EOF_REACHED) rc = 0;
  }
  *count = found;
  xtrFNC_EXIT(KJFN_aotScanForTriggerers, rc);
  return rc;
}

// The handle is stored only on success. In a zero-filled QHandle a failure therefore leaves it
// invalid, and the caller can still call aotDeallocateNames, which then does nothing.
extern "C" ReturnCode aotAllocateNames(DapContext *context, NamelistInQHandle *record) noexcept {
  xtrFNC_ENTRY(KJFN_aotAllocateNames);
  (void)context;
  ReturnCode rc = 0;
  DapSessionData *session = aocSessionData();
  HSHMEMB block = NULL_HSHMEMB;
  if (session == nullptr) {
    rc = aocStorageResult(KJFN_aotAllocateNames, 0, arcE_NOT_STARTED);
  } else if ((rc = xcsAllocateMemBlock(session->CatalogueSet, aotNAMES_BLOCK_LENGTH, 0, &block, nullptr)) != 0) {
    rc = aocStorageResult(KJFN_aotAllocateNames, 1, rc);
  } else {
    record->NamesBlock = block;
  }
  xtrFNC_EXIT(KJFN_aotAllocateNames, rc);
  return rc;
}

extern "C" ReturnCode aotDeallocateNames(DapContext *context, NamelistInQHandle *record) noexcept {
  xtrFNC_ENTRY(KJFN_aotDeallocateNames);
  (void)context;
  DapSessionData *session = aocSessionData();
  if (session != nullptr && record->NamesBlock.Set.Valid != 0) {
    const HSHMEMB block = record->NamesBlock;
    // Cleared before the block is freed, so the record never points at freed storage and a second
    // call does nothing.
    record->NamesBlock = NULL_HSHMEMB;
    // The result is not passed on: a failure to free does not stop the caller from deallocating
    // the rest of the object.
    free_result(KJFN_aotDeallocateNames, 1, xcsFreeMemBlock(session->CatalogueSet, block));
  }
  xtrFNC_EXIT(KJFN_aotDeallocateNames, 0);
  return 0;
}
