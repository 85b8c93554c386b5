/*
 * The persistence layer's contexts (persistence_areas.h): the overlays of the
 * session and process anchors, the thread anchors, and the set part of a
 * start, a stop, an attach and a detach.
 *
 * Locks: the catalogue mutex around the process area's AttachCount. The
 * session area is written only by the start and stop paths, which run while
 * no connection works on the queue manager.
 *
 * Crash: a process that dies attached leaves its connections to the sets
 * (the set layer forgets them with the process) and its AttachCount in its
 * own process anchor, which is not reused. A start that fails part way
 * destroys what it made.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/persistence_areas.h"
#include "mutex_semaphores.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

// Creates, connects, leaves and destroys the three shared memory sets, and keeps the session,
// process and thread records that point into them. A start fills the session area with set
// handles. An attach in another process reads those handles, connects, and turns them into
// addresses stored in its own process area. AttachCount, changed under the catalogue mutex during
// attach and detach, decides when a process gives up its connections. Thread anchors are blocks of
// the QueueSet, so that set must be connected before one is allocated and left only after it is
// freed. Memory-layer failures go through aocStorageResult, which reports them and narrows them to
// a few codes.
constexpr uint32_t kSetClass = 3;
constexpr MemBlockOptions kSetWithMutex = 11; /* may grow, control-block mutex, zero-filled */
constexpr MemBlockOptions kSetPlain = 9;      /* may grow, zero-filled */
constexpr uint32_t kSetGranule = 65536;

// One tuning rule: word is the index into TuningParameters.Word, and the other three fields are
// sizes in the same unit as that word.
struct SetSize {
  uint32_t word;
  uint32_t defaultSize;
  uint32_t minimum;
  uint32_t maximum;
};
// Each default and limit here is a multiple of kSetGranule. aocSettleSetSizes relies on this,
// because it clamps after rounding and does not round again.
constexpr SetSize kSetSizes[] = {
    {aocTUNE_CATALOGUE_SET_SIZE, 131072, 131072, 1048576},
    {aocTUNE_QUEUE_SET_SIZE, 2097152, 131072, 4194304},
    {aocTUNE_TRANSACTION_SET_SIZE, 131072, 131072, 1048576},
};

// Disconnects from a set and destroys it when no process uses it any more.
void leave_set(HSHMEMS *set) {
  // An invalid handle means the set was not created or has already been left. This lets the
  // destroy path run after a start that stopped at any point.
  if (set->Valid == 0) return;
  const HSHMEMS h = *set;
  *set = NULL_HSHMEMS;
  // The disconnect needs the saved copy, since the shared handle is already null. A destroy is
  // still tried when this process was not connected, but any other failure leaves the set alone.
  ReturnCode rc = xcsDisconnectSharedMem(h);
  if (rc == 0 || rc == xecS_I_NO_OTHER_CONNS || rc == xecS_E_NOT_CONNECTED) xcsDestroySharedMemSet(h, xcsDESTROY_IF_UNUSED);
}

// A connect's code: already connected counts as connected.
ReturnCode connected(ReturnCode rc) { return rc == xecS_W_ALREADY_CONNECTED ? 0 : rc; }

// Works on a local copy of the handle, because the connect takes it by pointer and the caller
// passes a session area field by value. The control block and mutex are handed out only on
// success; either pointer may be null when the caller has no use for it.
ReturnCode connect_set(FunctionId fid, uint32_t probe, HSHMEMS handle, HSHMEMB *control, HMTX *mutex) {
  HSHMEMS h = handle;
  HSHMEMB c = NULL_HSHMEMB;
  HMTX m = NULL_HMTX;
  // A second context of the same process gets the already-connected code here, which must not fail
  // its attach.
  ReturnCode rc = connected(xcsConnectSharedMem(xcsIC_NULL_SUBPOOL, nullptr, kSetClass, &h, &c, &m));
  if (rc != 0) return aocStorageResult(fid, probe, rc);
  if (control != nullptr) *control = c;
  if (mutex != nullptr) *mutex = m;
  return 0;
}

// Taken, or taken over from a holder that died: for the attach count there is nothing to repair.
ReturnCode take(HMTX mutex) {
  // Both codes turned into 0 mean that the mutex is now held, so the caller has to release it in
  // either case.
  const ReturnCode rc = aocRequestMutex(mutex);
  return rc == xecL_W_SEM_OWNER_DIED ? 0 : rc;
}

}  // namespace

extern "C" DapSessionData *aocSessionData(void) noexcept {
  SessionAnchor *anchor = labpSessionAnchor;
  return anchor != nullptr ? reinterpret_cast<DapSessionData *>(&anchor->Dap) : nullptr;
}

extern "C" DapProcessData *aocProcessData(void) noexcept {
  ProcessAnchor *anchor = labpProcessAnchor;
  return anchor != nullptr ? reinterpret_cast<DapProcessData *>(&anchor->Dap) : nullptr;
}

// Code that gives a context an anchor must set both ThreadAnchor and ThreadAnchorBlock, since the
// block handle decides the answer and the pointer supplies it.
extern "C" DapThreadAnchor *aocThreadAnchor(const DapContext *context) noexcept {
  // The handle's third word tells whether the context has an anchor, not the pointer.
  if (context == nullptr || context->ThreadAnchorBlock.Set.Valid == 0) return nullptr;
  return static_cast<DapThreadAnchor *>(context->ThreadAnchor);
}

// Returns a view of storage inside the context itself, so nothing is allocated or freed. The
// context must not be null; unlike aocThreadAnchor, this does not test it.
extern "C" DapContextFields *aocContextFields(DapContext *context) noexcept {
  return reinterpret_cast<DapContextFields *>(context->Persistence);
}

// The report carries the memory layer's own code, which the translated result no longer shows.
// Warnings also reach the default branch, so a caller that accepts one, as take does, must filter
// it out first.
extern "C" ReturnCode aocStorageResult(FunctionId fid, uint32_t probe, ReturnCode rc) noexcept {
  switch (rc) {
    case 0:
    case xecSTOP:
    case xecSTOP_ALL: return rc;
    case xecS_E_NO_MEM:
    case xecS_E_NONE:
    case xecS_E_NO_SEG: xcsFFSTUnexpectedRC(fid, probe, rc); return lrcE_STORAGE_NOT_AVAILABLE;
    case xecS_E_UNABLE_TO_EXTEND: xcsFFSTUnexpectedRC(fid, probe, rc); return lrcE_RESOURCE_PROBLEM;
    default: xcsFFSTUnexpectedRC(fid, probe, rc); return lrcE_UNEXPECTED_ERROR;
  }
}

extern "C" ReturnCode aocAllocBlock(FunctionId fid, uint32_t probe, HSHMEMS set, uint32_t size,
                                    MemBlockOptions options, HSHMEMB *block, HMTX *mutex, void **address) noexcept {
  HSHMEMB h = NULL_HSHMEMB;
  ReturnCode rc = xcsAllocateMemBlock(set, size, options, &h, mutex);
  // The block is of no use without an address in this process, so it is given back when the
  // conversion fails. The conversion's code is the one that gets translated.
  if (rc == 0 && (rc = xcsHSHMEMBtoPTRFn(&h, address)) != 0) xcsFreeMemBlock(set, h);
  if (rc != 0) return aocStorageResult(fid, probe, rc);
  *block = h;
  return 0;
}

extern "C" ReturnCode aocRequestMutex(HMTX mutex) noexcept {
  ReturnCode rc;
  // An interrupted wait has not obtained the mutex, so it is simply repeated. Other codes,
  // including the one for a holder that died, go back to the caller.
  do rc = xcsRequestMutexSem(mutex, -1);
  while (rc == xecL_E_INTERRUPT);
  return rc;
}

extern "C" ReturnCode aocCombineCodes(ReturnCode first, ReturnCode second) noexcept {
  if (first == xecSTOP_ALL) return first;
  if (second == xecSTOP_ALL) return second;
  // The top byte is the class. For 0x10806079 and 0x20800817 the classes are 0x10 and 0x20, so the
  // second is returned; for 0x20800817 and 0x20800893 they are equal, so the first is.
  return (second & 0xFF000000u) > (first & 0xFF000000u) ? second : first;
}

extern "C" void aocSettleSetSizes(TuningParameters *tuning) noexcept {
  for (const SetSize &s : kSetSizes) {
    uint32_t &word = tuning->Word[s.word];
    // Rounds down, then clamps. A queue set size of 200000 becomes 196608; a catalogue set size of
    // 100000 becomes 65536 and is then raised to 131072. Settling a settled value changes nothing.
    uint32_t v = word == zutTUNING_NOT_GIVEN ? s.defaultSize : word - word % kSetGranule;
    if (v < s.minimum) v = s.minimum;
    if (v > s.maximum) v = s.maximum;
    word = v;
  }
}

// Does not look for an existing anchor and would overwrite its handle, so the callers check
// aocThreadAnchor first. The context is changed only after the block has been allocated and
// marked.
extern "C" ReturnCode aocAllocThreadAnchor(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_aocStartDAP);
  ReturnCode rc = 0;
  DapSessionData *session = aocSessionData();
  HSHMEMB block = NULL_HSHMEMB;
  void *address = nullptr;
  if (session == nullptr) {
    rc = aocStorageResult(KJFN_aocStartDAP, 5, xecF_E_INVALID_PARAMETER_VALUE);
  } else if ((rc = aocAllocBlock(KJFN_aocStartDAP, 6, session->QueueSet, aocTHREAD_ANCHOR_LENGTH, xcsMEM_ZERO_FILL,
                                 &block, nullptr, &address)) == 0) {
    auto *anchor = static_cast<DapThreadAnchor *>(address);
    std::memset(anchor, 0, sizeof *anchor);
    std::memcpy(anchor->StrucId, aocTHREAD_ANCHOR_EYE, 4);
    context->ThreadAnchor = anchor;
    context->ThreadAnchorBlock = block;
  }
  xtrFNC_EXIT(KJFN_aocStartDAP, rc);
  return rc;
}

// Returns 0 when there is no anchor, so cleanup paths can call it without knowing how far the
// setup got.
extern "C" ReturnCode aocFreeThreadAnchor(DapContext *context) noexcept {
  DapSessionData *session = aocSessionData();
  if (aocThreadAnchor(context) == nullptr || session == nullptr) return 0;
  // Nobody may reach the block through the context once its release has begun.
  const HSHMEMB block = context->ThreadAnchorBlock;
  context->ThreadAnchor = nullptr;
  context->ThreadAnchorBlock = NULL_HSHMEMB;
  ReturnCode rc = xcsFreeMemBlock(session->QueueSet, block);
  return rc == 0 || xcsIsStopCode(rc) ? rc : aocStorageResult(KJFN_aocStopDAP, 3, rc);
}

extern "C" ReturnCode aocCreatePersistenceSets(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_aocStartDAP);
  ReturnCode rc = 0;
  DapSessionData *session = aocSessionData();
  DapProcessData *process = aocProcessData();
  if (session == nullptr || process == nullptr || context == nullptr) {
    xcsFFST(3, xtrFID_INDEX(KJFN_aocStartDAP), 0, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(), nullptr, 0, 0);
    rc = lrcE_UNEXPECTED_ERROR;
  } else {
    // Fields are reset one by one because a wipe of the whole area would lose values set before
    // the start, such as LogStanzaValues.
    std::memcpy(session->StrucId, aocSESSION_EYE, 4);
    // The handles must be null before the first create: if a later step fails,
    // aocDestroyPersistenceSets uses them to tell which sets exist.
    session->CatalogueSet = session->QueueSet = session->TransactionSet = NULL_HSHMEMS;
    session->QueueLocation[0] = '\0';
    session->ProcessLocation[0] = '\0';
    std::memset(&session->ChainUpdate, 0, sizeof session->ChainUpdate);
    session->CatalogueUpdateInProgress = 0;
    session->UpdateObject = session->QMgrObject = session->GlobalHeap = NULL_HSHMEMB;
    session->FileLayerGlobal = session->LogManagerControl = NULL_HSHMEMB;
    std::memset(session->TransactionData, 0, 4);
    session->NullLSN = LSN{};
    std::memset(session->NullXTranid, 0, sizeof session->NullXTranid);
    session->NullQid = NULL_QID;

    std::memcpy(process->StrucId, aocPROCESS_EYE, 4);
    process->CatalogueMutex = process->MediaMutex = NULL_HMTX;
    process->HashBuckets = process->CatalogueSetControl = zutToLocalAddress(nullptr);
    process->AttachCount = 0;

    // Must come before the creates, which read their sizes from the same tuning words.
    aocSettleSetSizes(&labpSessionAnchor->Tuning);
    const TuningParameters &t = labpSessionAnchor->Tuning;
    HSHMEMB control = NULL_HSHMEMB;
    HMTX mutex = NULL_HMTX;
    void *address = nullptr;
    rc = xcsCreateSharedMemSet(context->Subpool, nullptr, kSetClass, t.Word[aocTUNE_CATALOGUE_SET_SIZE],
                               aocCATALOGUE_CONTROL_LENGTH, kSetWithMutex, &session->CatalogueSet, &control, &mutex);
    if (rc == 0) rc = xcsHSHMEMBtoPTRFn(&control, &address);
    if (rc == 0) {
      process->CatalogueMutex = mutex;
      process->CatalogueSetControl = zutToLocalAddress(address);
      // The starting process counts as attached from here on, as its create call also connected it
      // to the set.
      process->AttachCount = 1;
      rc = xcsCreateSharedMemSet(context->Subpool, nullptr, kSetClass, t.Word[aocTUNE_QUEUE_SET_SIZE], 0, kSetPlain,
                                 &session->QueueSet, nullptr, nullptr);
    }
    if (rc == 0)
      rc = xcsCreateSharedMemSet(context->Subpool, nullptr, kSetClass, t.Word[aocTUNE_TRANSACTION_SET_SIZE],
                                 aocTRANSACTION_CONTROL_LENGTH, kSetWithMutex, &session->TransactionSet, &control,
                                 &process->MediaMutex);
    // Each step runs only if the one before gave 0, so rc holds the first failure and is
    // translated once for all the creates.
    if (rc != 0) rc = aocStorageResult(KJFN_aocStartDAP, 4, rc);
    // Comes last because the anchor is allocated from the QueueSet.
    if (rc == 0 && aocThreadAnchor(context) == nullptr) rc = aocAllocThreadAnchor(context);
    if (rc != 0) aocDestroyPersistenceSets(context);
  }
  xtrFNC_EXIT(KJFN_aocStartDAP, rc);
  return rc;
}

// Expects that no other context of this process still works, since the count is set to 0 whatever
// it was. The anchor goes first because its block lies in the QueueSet; the sets are then left in
// the reverse order of their creation.
extern "C" ReturnCode aocDestroyPersistenceSets(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_aocStopDAP);
  DapSessionData *session = aocSessionData();
  if (session != nullptr) {
    if (context != nullptr) aocFreeThreadAnchor(context);
    if (DapProcessData *process = aocProcessData()) {
      process->CatalogueSetControl = process->HashBuckets = zutToLocalAddress(nullptr);
      process->AttachCount = 0;
    }
    leave_set(&session->TransactionSet);
    leave_set(&session->QueueSet);
    leave_set(&session->CatalogueSet);
  }
  xtrFNC_EXIT(KJFN_aocStopDAP, 0);
  return 0;
}

extern "C" ReturnCode aocAttachContext(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_apiInitialise);
  ReturnCode rc = 0;
  DapSessionData *session = aocSessionData();
  DapProcessData *process = aocProcessData();
  // Each flag records a step this call completed, so that the failure path undoes those steps and
  // no others.
  bool catalogue = false, queues = false, transactions = false, anchor = false;
  if (session == nullptr || process == nullptr || context == nullptr || session->CatalogueSet.Valid == 0) {
    rc = arcE_NOT_STARTED;
  } else {
    HSHMEMB control = NULL_HSHMEMB;
    HMTX mutex = NULL_HMTX;
    rc = connect_set(KJFN_apiInitialise, 1, session->CatalogueSet, &control, &mutex);
    catalogue = rc == 0;
    void *address = nullptr;
    // Uses the mutex handle the connect just returned. The one in the process area may be unset or
    // belong to an earlier run until the check below has passed.
    if (rc == 0 && (rc = take(mutex)) != 0) rc = aocStorageResult(KJFN_apiInitialise, 2, rc);
    if (rc == 0) {
      if ((rc = xcsHSHMEMBtoPTRFn(&control, &address)) == 0) {
        // An equal address means the area already describes this set, so its count is kept. With a
        // null or different address the count restarts at 0 and becomes 1 below.
        if (zutFromLocalAddress(process->CatalogueSetControl) != address) {
          // The first attach of this process, or an area left by an earlier run of the queue manager.
          std::memcpy(process->StrucId, aocPROCESS_EYE, 4);
          process->CatalogueMutex = mutex;
          process->HashBuckets = zutToLocalAddress(nullptr);
          process->CatalogueSetControl = zutToLocalAddress(address);
          process->AttachCount = 0;
        }
        ++process->AttachCount;
        const auto *cat = static_cast<const CatalogueSetControl *>(address);
        void *buckets = nullptr;
        // Looked up on every attach, because the bucket block may not have existed when the
        // process first attached. An unset handle is not an error.
        if (cat->Buckets.Set.Valid != 0 && xcsHSHMEMBtoPTRFn(&cat->Buckets, &buckets) == 0)
          process->HashBuckets = zutToLocalAddress(buckets);
      }
      // Released even when the address conversion failed, and that earlier failure takes
      // precedence over the release's own code.
      ReturnCode r = xcsReleaseMutexSem(mutex);
      if (rc == 0) rc = r;
      if (rc != 0) rc = aocStorageResult(KJFN_apiInitialise, 3, rc);
    }
    if (rc == 0) {
      rc = connect_set(KJFN_apiInitialise, 4, session->QueueSet, nullptr, nullptr);
      queues = rc == 0;
    }
    if (rc == 0) {
      rc = connect_set(KJFN_apiInitialise, 5, session->TransactionSet, nullptr, &process->MediaMutex);
      transactions = rc == 0;
    }
    // A context that arrives with an anchor keeps it, and the anchor flag stays false so that a
    // failure would not free it.
    if (rc == 0 && aocThreadAnchor(context) == nullptr) {
      rc = aocAllocThreadAnchor(context);
      anchor = rc == 0;
    }
    if (rc != 0) {
      // The anchor has to be freed while the QueueSet is still connected.
      if (anchor) aocFreeThreadAnchor(context);
      if (transactions) xcsDisconnectSharedMem(session->TransactionSet);
      if (queues) xcsDisconnectSharedMem(session->QueueSet);
      if (catalogue) xcsDisconnectSharedMem(session->CatalogueSet);
    }
  }
  xtrFNC_EXIT(KJFN_apiInitialise, rc);
  return rc;
}

extern "C" ReturnCode aocDetachContext(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_apiTerminate);
  ReturnCode rc = 0;
  DapSessionData *session = aocSessionData();
  DapProcessData *process = aocProcessData();
  if (session != nullptr && process != nullptr && context != nullptr) {
    rc = aocFreeThreadAnchor(context);
    // Stays true when no CatalogueSet address is recorded, so the disconnects below are then tried
    // without touching the count.
    bool last = true;
    if (zutFromLocalAddress(process->CatalogueSetControl) != nullptr) {
      ReturnCode r = take(process->CatalogueMutex);
      if (r == 0) {
        // With two contexts, the first detach takes the count from 2 to 1 and keeps the
        // connections; the second finds 1 and clears the area. Testing for 1 or less also keeps a
        // count of 0 from wrapping round.
        if (process->AttachCount <= 1) {
          // The null address makes the next attach in this process rebuild the area.
          process->CatalogueSetControl = process->HashBuckets = zutToLocalAddress(nullptr);
          process->AttachCount = 0;
        } else {
          --process->AttachCount;
          last = false;
        }
        r = xcsReleaseMutexSem(process->CatalogueMutex);
      }
      if (r != 0) rc = aocCombineCodes(rc, aocStorageResult(KJFN_apiTerminate, 1, r));
    }
    // The process has one connection to each set, shared by its attached contexts: it goes with the last.
    if (last) {
      // Only disconnects: the sets remain for other processes, and destroying them is left to
      // aocDestroyPersistenceSets. The results do not affect the returned code.
      xcsDisconnectSharedMem(session->TransactionSet);
      xcsDisconnectSharedMem(session->QueueSet);
      xcsDisconnectSharedMem(session->CatalogueSet);
    }
  }
  xtrFNC_EXIT(KJFN_apiTerminate, rc);
  return rc;
}
