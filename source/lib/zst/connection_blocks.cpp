/*
 * The connection blocks of the application library (connection_blocks.h):
 * insert, delete, verify and the lookups by thread and by rmid, and the
 * process-wide anchor and function tables.
 *
 * Locks: ListMutex of CLIASAnchor around every change of the list and the
 * verify walk; the lookups by thread and rmid rely on the caller's
 * local-threads lock. A block deleted here is taken out of the handle index
 * first, so that no handle names it once it is freed.
 *
 * Verify skips the locked walk for the block the calling thread verified last:
 * every link and unlink bumps the list's generation under the mutex, and a
 * block is freed only by an unlink, so a block found on the list at an
 * unchanged generation is still on it and still allocated. Its thread, state
 * and process are checked again each time (a child made by fork inherits the
 * cache with the blocks and must still find them not its own).
 */
#include <atomic>
#include <cstring>

#include "application_identity.h"
#include "connection_blocks.h"
#include "failure_reports.h"
#include "ffst.h"
#include "handle_index.h"
#include "private_storage.h"
#include "ztm/thread_associations.h"
#include "trace.h"
#include "zst_internal.h"

CLIASAnchor CLIASAnchorBlock = {{'Z', 'S', 'T', 'A'}, nullptr, nullptr, 0};
FunctionArray IPCCFunctionArray = {};
FunctionArray FastFunctionArray = {};

namespace {

// Bumped under the list mutex by every link and unlink of any anchor's list.
std::atomic<uint64_t> listGeneration{1};

// The block this thread verified last, at which generation, on which anchor.
struct VerifiedBlock {
  const CLIASAnchor *anchor;
  const PCD *pcd;
  uint64_t generation;
};
thread_local VerifiedBlock lastVerified = {nullptr, nullptr, 0};

void bump_generation() { listGeneration.fetch_add(1, std::memory_order_release); }

// The list mutex around a walk or a change; absent before the first connect.
class ListLock {
 public:
  ListLock(CLIASAnchor *anchor, FunctionId fid, uint32_t probe) : m_(anchor->ListMutex), fid_(fid) {
    if (m_ != nullptr) {
      ReturnCode r = xcsRequestThreadMutexSem(m_, 1);
      if (r != 0) {
        rc_ = zstMutexFailure(r, fid_, probe);
      } else {
        held_ = true;
      }
    }
  }
  ~ListLock() { Release(); }
  ReturnCode Release() {
    if (held_) {
      held_ = false;
      ReturnCode r = xcsReleaseThreadMutexSem(m_);
      if (r != 0 && rc_ == 0) rc_ = zstMutexFailure(r, fid_, 99);
    }
    return rc_;
  }
  ReturnCode rc() const { return rc_; }
  ListLock(const ListLock &) = delete;
  ListLock &operator=(const ListLock &) = delete;

 private:
  ThreadMutex m_;
  FunctionId fid_;
  ReturnCode rc_ = 0;
  bool held_ = false;
};

bool resource_code(ReturnCode rc) {
  return rc == 0x20800817u || rc == 0x20800836u || rc == 0x20800893u || xcsIsStopCode(rc);
}

// Unlinks the block when it is on the list; the caller holds the list mutex.
bool unlink(CLIASAnchor *anchor, PCD *pcd) {
  PCD *prev = nullptr;
  for (PCD *p = anchor->First; p != nullptr; prev = p, p = p->Next) {
    if (p != pcd) continue;
    if (prev == nullptr) anchor->First = p->Next;
    else
      prev->Next = p->Next;
    bump_generation();
    return true;
  }
  return false;
}

void free_block(CLIASAnchor *anchor, PCD *pcd) {
  zutDelHandleFromIdx(anchor->HandleIndex, pcd);
  ztmFreeThreadAssocList(pcd->ThreadAssociations);
  pcd->ThreadAssociations = nullptr;
  std::memcpy(pcd->StrucId, "?STP", 4);
  xcsFreeMem(zstCOMPONENT, pcd);
}

// Deletes a block inherited across fork from a parent (the caller may hold the
// list mutex: the thread mutex is recursive).
void discard_inherited(CLIASAnchor *anchor, PCD *pcd) { zstDeletePCD(pcd, anchor); }

}  // namespace

ReturnCode zstMutexFailure(ReturnCode rc, FunctionId fid, uint32_t probe) noexcept {
  if (!resource_code(rc)) zutDoFFSTOnCSError(rc, zstCOMPONENT, xtrFID_INDEX(fid), probe, nullptr);
  return xecSTOP;
}

extern "C" ReturnCode zstInsertPCD2(const char qmName[zstQM_NAME_LENGTH], PCD **pcd, SubpoolHandle subpool,
                                    CLIASAnchor *anchor, uint32_t *handle) noexcept {
  xtrFNC_ENTRY(KJFN_zstInsertPCD);
  ReturnCode rc = 0;
  PCD *p = nullptr;
  *pcd = nullptr;
  ReturnCode g = xcsGetMemT(zstCOMPONENT, xtrFID_INDEX(KJFN_zstInsertPCD), sizeof(PCD), &p);
  if (g != 0) {
    if (!resource_code(g)) xcsFFSTUnexpectedRC(KJFN_zstInsertPCD, 1, g);
    rc = 1;
  }
  zutAppIds ids;
  if (rc == 0) {
    std::memset(p, 0, sizeof *p);
    std::memcpy(p->StrucId, "ZSTP", 4);
    std::memcpy(p->QMName, qmName, zstQM_NAME_LENGTH);
    p->ECLink = p->OwnLink = p->AgentLink = p->AgentBlock = NULL_HSHMEMB;
    p->AgentSet = p->ConnectSet = zcpNULL_IPC_HANDLE;
    p->Subpool = p->QMSubpool = xcsIC_NULL_SUBPOOL;
    p->ServerHconn = 0xFFFFFFFFu;
    if (zutGetAppIds(&ids, subpool) != 0) rc = xecSTOP; // reported below it
  }
  if (rc == 0) {
    std::memcpy(p->UserName, ids.UserName, sizeof p->UserName);
    std::memcpy(p->SecurityId, ids.SecurityId, sizeof p->SecurityId);
    std::memcpy(p->UserIdText, ids.UserIdText, sizeof p->UserIdText);
    std::memcpy(p->UserToken, ids.UserToken, sizeof p->UserToken);
    p->UserId = ids.UserId;
    std::memcpy(p->ProgramName, ids.ProgramName, sizeof p->ProgramName);
    p->IdentitySet = 1;
    p->GroupId = ids.GroupId;
    p->ProcessId = ids.ProcessId;
    p->ThreadId = ids.ThreadId;
    ListLock lock(anchor, KJFN_zstInsertPCD, 2);
    rc = lock.rc();
    if (rc == 0) {
      ReturnCode a = zutAddHandleToIdx(anchor->HandleIndex, p);
      if (a != 0) {
        rc = a == 0x20800817u ? 1u : static_cast<ReturnCode>(xecSTOP);
      } else {
        p->Next = anchor->First;
        anchor->First = p;
        bump_generation();
      }
      ReturnCode r = lock.Release();
      if (rc == 0) rc = r;
    }
  }
  if (rc == 0) {
    *pcd = p;
    if (handle != nullptr) *handle = zutHandleToIndex(anchor->HandleIndex, p);
  } else if (p != nullptr) {
    {
      ListLock lock(anchor, KJFN_zstInsertPCD, 3);
      unlink(anchor, p);
    }
    free_block(anchor, p);
  }
  xtrFNC_EXIT(KJFN_zstInsertPCD, rc);
  return rc;
}

extern "C" ReturnCode zstInsertPCD(const char qmName[zstQM_NAME_LENGTH], PCD **pcd, SubpoolHandle subpool,
                                   uint32_t *handle) noexcept {
  return zstInsertPCD2(qmName, pcd, subpool, &CLIASAnchorBlock, handle);
}

extern "C" ReturnCode zstDeletePCD(PCD *pcd, CLIASAnchor *anchor) noexcept {
  xtrFNC_ENTRY(KJFN_zstDeletePCD);
  ListLock lock(anchor, KJFN_zstDeletePCD, 1);
  ReturnCode rc = lock.rc();
  if (rc == 0) {
    const bool found = unlink(anchor, pcd);
    if (found) free_block(anchor, pcd);
    ReturnCode r = lock.Release();
    rc = r != 0 ? r : (found ? 0u : 2u);
  }
  xtrFNC_EXIT(KJFN_zstDeletePCD, rc);
  return rc;
}

extern "C" ReturnCode zstDeletePCD2(PCD *pcd) noexcept { return zstDeletePCD(pcd, &CLIASAnchorBlock); }

extern "C" ReturnCode zstVerifyPCD2(PCD *pcd, CLIASAnchor *anchor) noexcept {
  xtrFNC_ENTRY(KJFN_zstVerifyPCD);
  ReturnCode rc = 2;
  const VerifiedBlock seen = lastVerified;
  // Read before the block's fields: a later unlink changes it, an earlier one already has.
  const uint64_t generation = listGeneration.load(std::memory_order_acquire);
  if (pcd != nullptr && pcd == seen.pcd && anchor == seen.anchor && generation == seen.generation &&
      (pcd->State & zstSTATE_CONNECTED) != 0 && pcd->ProcessId == zutiProcessId()) {
    rc = 0; // this thread's block, still on the list (the thread was checked when it was cached)
  } else {
    ListLock lock(anchor, KJFN_zstVerifyPCD, 1);
    if (lock.rc() != 0) {
      rc = lock.rc();
    } else if (pcd != nullptr) {
      for (PCD *p = anchor->First; p != nullptr; p = p->Next) {
        if (p != pcd) continue;
        if (p->ThreadId == zutQueryThreadId() && (p->State & zstSTATE_CONNECTED) != 0) {
          if (p->ProcessId == zutiProcessId()) {
            rc = 0;
            lastVerified = {anchor, p, listGeneration.load(std::memory_order_relaxed)};
          } else {
            discard_inherited(anchor, p);
          }
        }
        break;
      }
      ReturnCode r = lock.Release();
      if (r != 0) rc = r;
    }
  }
  xtrFNC_EXIT(KJFN_zstVerifyPCD, rc);
  return rc;
}

extern "C" ReturnCode zstVerifyPCD(PCD *pcd) noexcept { return zstVerifyPCD2(pcd, &CLIASAnchorBlock); }

extern "C" ReturnCode zstGetPcdByTid(PCD *first, PCD **result, CLIASAnchor *anchor) noexcept {
  xtrFNC_ENTRY(KJFN_zstGetPCDbyTID);
  *result = nullptr;
  const uint32_t tid = zutQueryThreadId();
  for (PCD *p = first; p != nullptr; p = p->Next) {
    if (p->ThreadId != tid) continue;
    if (p->ProcessId == zutiProcessId()) *result = p;
    else
      discard_inherited(anchor, p);
    break;
  }
  xtrFNC_EXIT(KJFN_zstGetPCDbyTID, 0);
  return 0;
}

extern "C" ReturnCode zstGetPcdByRmid(PCD *first, int32_t rmid, PCD **result, CLIASAnchor *anchor) noexcept {
  xtrFNC_ENTRY(KJFN_zstGetPCDbyRmid);
  ReturnCode rc = 0;
  PCD *found = nullptr;
  const uint32_t tid = zutQueryThreadId();
  for (PCD *p = first; p != nullptr; p = p->Next) {
    if ((p->State & zstSTATE_XA_OPEN) == 0 || p->RMId != static_cast<uint32_t>(rmid)) continue;
    found = p;
    if (p->ThreadId == tid) {
      rc = 0;
      break;
    }
    rc = static_cast<ReturnCode>(-5); // XAER_INVAL: only another thread's
  }
  if (found != nullptr && found->ProcessId != zutiProcessId()) {
    discard_inherited(anchor, found);
    found = nullptr;
  }
  *result = found;
  xtrFNC_EXIT(KJFN_zstGetPCDbyRmid, rc);
  return rc;
}

extern "C" PCD *zstHandleToPCD(uint32_t handle) noexcept {
  return static_cast<PCD *>(zutIndexToHandle(CLIASAnchorBlock.HandleIndex, handle));
}

extern "C" uint32_t zstPCDToHandle(const PCD *pcd) noexcept {
  return zutHandleToIndex(CLIASAnchorBlock.HandleIndex, pcd);
}
