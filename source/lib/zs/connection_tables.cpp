/*
 * The server side's connection table (one per process, rooted in the static
 * CliQMAnchor "ZSQA") and each connection's object table.
 *
 * Records: PerConnData "ZSQC" and PerConnObject "ZSQO" blocks and the slot
 * arrays of the tables, all private storage tagged with component 32. A slot
 * holds the block's address while the entry lives; handles carry the slot
 * number and the slot's generation (handle_slots.h).
 *
 * Locks: the connection table's thread mutex (the one the process anchor
 * keeps, when it keeps one) is
 * held only while the table is searched or changed, never across a free or a
 * call out. Object tables take no lock: a connection is served by one thread at
 * a time.
 *
 * A block leaves its table before it is freed, and is freed only after it was
 * found there; a handle or address that is not in the table frees nothing.
 * Nothing here outlives the process, so a crash leaves nothing to repair.
 *
 * An in-process connection (the fast path: the application's own thread, whose
 * library has just verified its connection) is verified without the lock when
 * it is the one its thread verified last and the table is unchanged since:
 * every add and remove bumps the table's generation under the lock, and a
 * block is freed only after its remove. An agent's connections, whose handles
 * come in packets, always take the locked lookup.
 */
#include <atomic>
#include <cstring>

#include "connection_tables.h"
#include "ffst.h"
#include "kernel_interface.h"
#include "mutex_semaphores.h"
#include "private_storage.h"
#include "session_anchor.h"
#include "trace.h"

const zsqKernelHandle zsqNULL_KERNEL_HANDLE = {
    {0, 0, 0, 0xFFFFFFFFu, 0, 0, 0xFFFFFFFFu, 0, 0, 0, 0xFFFFFFFFu}};

namespace {

constexpr uint16_t kComponent = 32;

struct CliQMAnchor {
  char StrucId[4]; // "ZSQA"
  zsqHandleTable Connections;
};

CliQMAnchor gAnchor = {{'Z', 'S', 'Q', 'A'}, zutHANDLE_SLOTS_EMPTY};

// Bumped under the table's lock by every add and remove of a connection.
std::atomic<uint64_t> tableGeneration{1};

// The in-process connection this thread verified last, and at which generation.
struct VerifiedConnection {
  uint32_t hconn;
  PerConnData *pcd;
  uint64_t generation;
};
thread_local VerifiedConnection lastVerified = {zsqHANDLE_NONE, nullptr, 0};

void bump_generation() { tableGeneration.fetch_add(1, std::memory_order_release); }

// The process anchor's thread mutex, or null: the table is then not locked.
ThreadMutex table_mutex() {
  ProcessAnchor *anchor = labpProcessAnchor;
  return anchor != nullptr ? zutProcessMutex(anchor) : nullptr;
}

// Codes the callers above handle themselves: no report for them.
bool passed_through(ReturnCode rc) {
  return xcsIsStopCode(rc) || rc == lrcE_STORAGE_NOT_AVAILABLE ||
         rc == lrcE_RESOURCE_PROBLEM || rc == lrcE_UNEXPECTED_ERROR;
}

void report_unexpected(FunctionId fid, uint32_t probe, ReturnCode rc) {
  if (!passed_through(rc)) xcsFFSTUnexpectedRC(fid, probe, rc);
}

// Frees every block still in the table and the slot array. 0 or the first failure.
ReturnCode table_free_all(zsqHandleTable *t) {
  ReturnCode rc = 0;
  for (uint32_t i = 0; i < t->Capacity; ++i) {
    if (void *block = zutSlotBlock(t, i); block != nullptr) {
      zutSlotRemove(t, i);
      ReturnCode frc = xcsFreeMem(kComponent, block);
      if (rc == 0) rc = frc;
    }
  }
  ReturnCode frc = zutSlotsFree(t, kComponent);
  if (rc == 0) rc = frc;
  return rc;
}

ReturnCode lock_connections(FunctionId fid, uint32_t probe, ThreadMutex mutex) {
  ReturnCode rc = 0;
  if (mutex != nullptr) {
    rc = xcsRequestThreadMutexSem(mutex, 1);
    if (rc != 0) {
      report_unexpected(fid, probe, rc);
      rc = xecSTOP;
    }
  }
  return rc;
}

ReturnCode unlock_connections(FunctionId fid, uint32_t probe, ThreadMutex mutex) {
  ReturnCode rc = 0;
  if (mutex != nullptr) {
    rc = xcsReleaseThreadMutexSem(mutex);
    if (rc != 0) {
      report_unexpected(fid, probe, rc);
      rc = xecSTOP;
    }
  }
  return rc;
}

// The block a connection handle names, or null; called under the table's lock.
PerConnData *resolve_connection(uint32_t hconn) {
  uint32_t index = zutSlotLookup(&gAnchor.Connections, hconn);
  return index == zutNO_SLOT ? nullptr : static_cast<PerConnData *>(zutSlotBlock(&gAnchor.Connections, index));
}

}  // namespace

extern "C" ReturnCode zsqInitialise(ThreadMutex connectionTableMutex) noexcept {
  xtrFNC_ENTRY(KJFN_zsqInitialise);
  ReturnCode rc = 0;
  if (ProcessAnchor *anchor = labpProcessAnchor; anchor != nullptr) {
    anchor->ProcessMutex = zutToLocalAddress(connectionTableMutex);
  } else if (connectionTableMutex != nullptr) {
    xcsFFST(kComponent, xtrFID_INDEX(KJFN_zsqInitialise), 1, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(),
            nullptr, 0, 0);
    rc = zapE_UNEXPECTED_ERROR;
  }
  xtrFNC_EXIT(KJFN_zsqInitialise, rc);
  return rc;
}

extern "C" ReturnCode zsqInsertPCD(const char *qmName, uint32_t connectionKind,
                                   PerConnData **ppPCD, uint32_t *pHandle) noexcept {
  xtrFNC_ENTRY(KJFN_zsqInsertPCD);
  (void)qmName; // one process serves one queue manager: the table is not keyed by it
  ReturnCode rc = 0;
  uint32_t handle = zsqHANDLE_NONE;
  bool inTable = false;
  void *p = nullptr;
  ReturnCode mrc = xcsGetMem(kComponent, KJFN_zsqInsertPCD, sizeof(PerConnData), 0, &p);
  PerConnData *pcd = static_cast<PerConnData *>(p);
  if (mrc != 0) {
    report_unexpected(KJFN_zsqInsertPCD, 1, mrc);
    pcd = nullptr;
    rc = 2;
  } else {
    std::memset(pcd, 0, sizeof *pcd);
    std::memcpy(pcd->StrucId, "ZSQC", 4);
    pcd->KernelConnection = zsqNULL_KERNEL_HANDLE;
    pcd->ConnectionKind = connectionKind;
    pcd->Objects = zsqHandleTable zutHANDLE_SLOTS_EMPTY;
    const ThreadMutex mutex = table_mutex();
    rc = lock_connections(KJFN_zsqInsertPCD, 2, mutex);
    if (rc == 0) {
      ReturnCode arc = zutSlotAdd(&gAnchor.Connections, pcd, kComponent, KJFN_zsqInsertPCD, &handle);
      if (arc == 0) bump_generation();
      if (arc != 0 && arc != zutSLOTS_FULL) report_unexpected(KJFN_zsqInsertPCD, 3, arc);
      if (arc != 0) rc = 2;
      else
        pcd->Handle = handle;
      ReturnCode urc = unlock_connections(KJFN_zsqInsertPCD, 4, mutex);
      if (rc == 0 && urc != 0) {
        // The caller gets a failure, so the entry must not stay behind.
        // When even that fails the block stays in the table, unfreed, rather than
        // leave the table an address of freed storage.
        rc = urc;
        inTable = true;
        if (lock_connections(KJFN_zsqInsertPCD, 2, mutex) == 0) {
          zutSlotRemove(&gAnchor.Connections, zutSlotLookup(&gAnchor.Connections, handle));
          bump_generation();
          inTable = false;
          unlock_connections(KJFN_zsqInsertPCD, 4, mutex);
        }
      }
    }
    if (rc != 0) {
      if (!inTable) xcsFreeMem(kComponent, pcd);
      pcd = nullptr;
      handle = zsqHANDLE_NONE;
    }
  }
  *ppPCD = pcd;
  *pHandle = handle;
  xtrFNC_EXIT(KJFN_zsqInsertPCD, rc);
  return rc;
}

extern "C" ReturnCode zsqDeletePCD(PerConnData *pPCD) noexcept {
  xtrFNC_ENTRY(KJFN_zsqDeletePCD);
  const ThreadMutex mutex = table_mutex();
  ReturnCode rc = lock_connections(KJFN_zsqDeletePCD, 1, mutex);
  if (rc == 0) {
    uint32_t index = zutSlotFind(&gAnchor.Connections, pPCD);
    if (index != zutNO_SLOT) {
      zutSlotRemove(&gAnchor.Connections, index);
      bump_generation();
    }
    rc = unlock_connections(KJFN_zsqDeletePCD, 2, mutex);
    if (index != zutNO_SLOT) {
      // Out of the table now: nobody can reach the block any more.
      ReturnCode frc = table_free_all(&pPCD->Objects);
      ReturnCode brc = xcsFreeMem(kComponent, pPCD);
      if (rc == 0) rc = frc != 0 ? frc : brc;
    } else if (rc == 0) {
      rc = 1;
    }
  }
  xtrFNC_EXIT(KJFN_zsqDeletePCD, rc);
  return rc;
}

extern "C" ReturnCode zsqVerifyPCD(uint32_t hconn, PerConnData **ppPCD) noexcept {
  xtrFNC_ENTRY(KJFN_zsqVerifyPCD);
  PerConnData *pcd = nullptr;
  ReturnCode rc = 0;
  const VerifiedConnection seen = lastVerified;
  if (hconn != zsqHANDLE_NONE && hconn == seen.hconn &&
      tableGeneration.load(std::memory_order_acquire) == seen.generation) {
    pcd = seen.pcd; // still in the table under the same handle
  } else {
    const ThreadMutex mutex = table_mutex();
    rc = lock_connections(KJFN_zsqVerifyPCD, 1, mutex);
    if (rc == 0) {
      pcd = resolve_connection(hconn);
      if (pcd != nullptr && pcd->ConnectionKind == zsqCONN_KIND_IN_PROCESS)
        lastVerified = {hconn, pcd, tableGeneration.load(std::memory_order_relaxed)};
      rc = unlock_connections(KJFN_zsqVerifyPCD, 2, mutex);
      if (rc == 0 && pcd == nullptr) rc = 1;
      if (rc != 0) pcd = nullptr;
    }
  }
  if (ppPCD != nullptr) *ppPCD = pcd;
  xtrFNC_EXIT(KJFN_zsqVerifyPCD, rc);
  return rc;
}

extern "C" ReturnCode zsqInsertObj(PerConnData *pPCD, PerConnObject **ppObj,
                                   uint32_t *pHandle) noexcept {
  xtrFNC_ENTRY(KJFN_zsqInsertObj);
  ReturnCode rc = 0;
  uint32_t handle = zsqHANDLE_NONE;
  void *p = nullptr;
  ReturnCode mrc = xcsGetMem(kComponent, KJFN_zsqInsertObj, sizeof(PerConnObject), 0, &p);
  PerConnObject *obj = static_cast<PerConnObject *>(p);
  if (mrc != 0) {
    report_unexpected(KJFN_zsqInsertObj, 1, mrc);
    obj = nullptr;
    rc = 2;
  } else {
    std::memset(obj, 0, sizeof *obj);
    std::memcpy(obj->StrucId, "ZSQO", 4);
    ReturnCode arc = zutSlotAdd(&pPCD->Objects, obj, kComponent, KJFN_zsqInsertObj, &handle);
    if (arc != 0) {
      if (arc != zutSLOTS_FULL) report_unexpected(KJFN_zsqInsertObj, 3, arc);
      xcsFreeMem(kComponent, obj);
      obj = nullptr;
      rc = 2;
    } else {
      obj->Handle = handle;
    }
  }
  *ppObj = obj;
  *pHandle = handle;
  xtrFNC_EXIT(KJFN_zsqInsertObj, rc);
  return rc;
}

extern "C" ReturnCode zsqDeleteObj(PerConnData *pPCD, uint32_t hobj) noexcept {
  xtrFNC_ENTRY(KJFN_zsqDeleteObj);
  ReturnCode rc = 1;
  uint32_t index = zutSlotLookup(&pPCD->Objects, hobj);
  if (index != zutNO_SLOT) {
    void *block = zutSlotBlock(&pPCD->Objects, index);
    zutSlotRemove(&pPCD->Objects, index);
    rc = xcsFreeMem(kComponent, block);
  }
  xtrFNC_EXIT(KJFN_zsqDeleteObj, rc);
  return rc;
}

extern "C" ReturnCode zsqVerifyObj(PerConnData *pPCD, uint32_t hobj,
                                   PerConnObject **ppObj) noexcept {
  xtrFNC_ENTRY(KJFN_zsqVerifyObj);
  PerConnObject *obj = nullptr;
  uint32_t index = zutSlotLookup(&pPCD->Objects, hobj);
  if (index != zutNO_SLOT) obj = static_cast<PerConnObject *>(zutSlotBlock(&pPCD->Objects, index));
  ReturnCode rc = obj == nullptr ? 1 : 0;
  if (ppObj != nullptr) *ppObj = obj;
  xtrFNC_EXIT(KJFN_zsqVerifyObj, rc);
  return rc;
}

extern "C" ReturnCode zsqVerifyQueueObj(PerConnData *pPCD, uint32_t hobj, PerConnObject **ppObj,
                                        int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqVerifyQueueObj);
  PerConnObject *obj = nullptr;
  ReturnCode rc = zsqVerifyObj(pPCD, hobj, &obj);
  // Only kind 1 is refused: a queue (2, with bit 4 or others added) and a
  // scratch pad (0) pass.
  if (rc == 0 && obj->ObjectKind == zsqOBJ_KIND_NOT_A_QUEUE) rc = 1;
  if (rc != 0) {
    obj = nullptr;
    *pCompCode = KJCC_FAILED;
    *pReason = KJRC_HOBJ_ERROR;
  }
  if (ppObj != nullptr) *ppObj = obj;
  xtrFNC_EXIT(KJFN_zsqVerifyQueueObj, rc);
  return rc;
}

extern "C" ReturnCode zsqTerminate(uint32_t *pHconn) noexcept {
  xtrFNC_ENTRY(KJFN_zsqTerminate);
  ReturnCode rc = 0;
  if (pHconn != nullptr) {
    uint32_t hconn = *pHconn;
    *pHconn = zsqHANDLE_NONE;
    // The closed value is what a disconnect leaves: nothing to free either.
    if (hconn != zsqHANDLE_NONE && hconn != zsqHANDLE_CLOSED) {
      PerConnData *pcd = nullptr;
      rc = zsqVerifyPCD(hconn, &pcd);
      if (rc == 0) {
        xtrPARMS(KJFN_zsqTerminate, 0, "pPerConnData = %p", static_cast<void *>(pcd));
        rc = zsqDeletePCD(pcd);
      }
    }
  }
  xtrFNC_EXIT(KJFN_zsqTerminate, rc);
  return rc;
}

extern "C" ReturnCode zsqReleaseKJMResource(DapContext *context) noexcept {
  xtrCEI_ENTRY(KJFN_zsqReleaseKJMResource);
  PerConnData *pcd = context != nullptr ? context->PerConnData : nullptr;
  bool known = false;
  if (pcd != nullptr) {
    // The block is looked at only once the table shows it is one of ours.
    const ThreadMutex mutex = table_mutex();
    if (lock_connections(KJFN_zsqReleaseKJMResource, 1, mutex) == 0) {
      known = zutSlotFind(&gAnchor.Connections, pcd) != zutNO_SLOT;
      unlock_connections(KJFN_zsqReleaseKJMResource, 2, mutex);
    }
  }
  if (known) {
    int32_t compCode = 0, reason = 0;
    kpiTerminate(context, &pcd->KernelConnection, &compCode, &reason);
    context->PerConnData = nullptr;
    // The object entries go with the block.
    zsqDeletePCD(pcd);
  } else if (context != nullptr) {
    // No connection of ours: the thread may still hold mutexes of the subpool.
    xcsRelinquishMutexSems(context->Subpool, 0);
  }
  xtrCEI_EXIT(KJFN_zsqReleaseKJMResource, 0);
  return 0;
}

extern "C" PerConnData *zutIndexToHandle2(uint32_t hconn) noexcept {
  PerConnData *pcd = nullptr;
  zsqVerifyPCD(hconn, &pcd);
  return pcd;
}
