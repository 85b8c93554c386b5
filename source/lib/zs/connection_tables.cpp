/*
 * The server side's connection table (one per process, rooted in the static
 * CliQMAnchor "ZSQA") and each connection's object table.
 *
 * Records: PerConnData "ZSQC" and PerConnObject "ZSQO" blocks and the slot
 * arrays of the tables, all private storage tagged with component 32. A slot
 * holds the block's address while the entry lives; handles carry the slot
 * number and the slot's generation (connection_tables.h).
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
 */
#include <atomic>
#include <cstring>

#include "connection_tables.h"
#include "ffst.h"
#include "private_storage.h"
#include "session_anchor.h"
#include "trace.h"

struct zsqHandleSlot {
  void *Block;         // null while the slot is free
  uint32_t Generation; // its low 16 bits are in the handle; changes when the slot is freed
  uint32_t NextFree;   // next slot to reuse after this one, kNoSlot at the end
};

const zsqKernelHandle zsqNULL_KERNEL_HANDLE = {
    {0, 0, 0, 0xFFFFFFFFu, 0, 0, 0xFFFFFFFFu, 0, 0, 0, 0xFFFFFFFFu}};

namespace {

constexpr uint16_t kComponent = 32;
constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
// Slot numbers 1..0xFFFE go into a handle's low half; 0 and 0xFFFF never do,
// so neither 0 nor 0xFFFFFFFF can name an entry.
constexpr uint32_t kMaxSlots = 0xFFFEu;
constexpr uint32_t kFirstCapacity = 8;
// table_add's answer when every slot a table may have is in use.
constexpr ReturnCode kTableFull = 2;

struct CliQMAnchor {
  char StrucId[4]; // "ZSQA"
  zsqHandleTable Connections;
};

CliQMAnchor gAnchor = {{'Z', 'S', 'Q', 'A'}, {nullptr, 0, 0, kNoSlot, kNoSlot, 0}};

// The process anchor's thread mutex, or null: the table is then not locked.
ThreadMutex table_mutex() {
  ProcessAnchor *anchor = labpProcessAnchor;
  return anchor != nullptr ? zutProcessMutex(anchor) : nullptr;
}

// Each new table starts its generations elsewhere, so that handles of different
// connections (and a connection handle and an object handle) rarely coincide.
std::atomic<uint32_t> gNextSeed{1};

uint32_t new_seed() {
  // An odd multiplier permutes the 16-bit values: the first 65536 tables all differ.
  return (gNextSeed.fetch_add(1, std::memory_order_relaxed) * 0x9E37u) & 0xFFFFu;
}

// Codes the callers above handle themselves: no report for them.
bool passed_through(ReturnCode rc) {
  return xcsIsStopCode(rc) || rc == lrcE_STORAGE_NOT_AVAILABLE ||
         rc == lrcE_RESOURCE_PROBLEM || rc == lrcE_UNEXPECTED_ERROR;
}

void report_unexpected(FunctionId fid, uint32_t probe, ReturnCode rc) {
  if (!passed_through(rc)) xcsFFSTUnexpectedRC(fid, probe, rc);
}

uint32_t make_handle(uint32_t index, uint32_t generation) {
  return ((generation & 0xFFFFu) << 16) | (index + 1);
}

// The slot index a handle names in this table, or kNoSlot.
uint32_t table_lookup(const zsqHandleTable *t, uint32_t handle) {
  uint32_t number = handle & 0xFFFFu;
  if (number == 0 || number > t->Capacity) return kNoSlot;
  const zsqHandleSlot &slot = t->Slots[number - 1];
  if (slot.Block == nullptr || (slot.Generation & 0xFFFFu) != (handle >> 16)) return kNoSlot;
  return number - 1;
}

uint32_t table_find_block(const zsqHandleTable *t, const void *block) {
  for (uint32_t i = 0; i < t->Capacity; ++i)
    if (t->Slots[i].Block == block && block != nullptr) return i;
  return kNoSlot;
}

void free_list_append(zsqHandleTable *t, uint32_t index) {
  t->Slots[index].NextFree = kNoSlot;
  if (t->FreeTail == kNoSlot) t->FreeHead = index;
  else
    t->Slots[t->FreeTail].NextFree = index;
  t->FreeTail = index;
}

// Doubles the slot array. 0, kTableFull, or the code of the failed resize.
ReturnCode table_grow(zsqHandleTable *t, FunctionId fid) {
  if (t->Capacity >= kMaxSlots) return kTableFull;
  if (t->Slots == nullptr) t->Generation0 = new_seed();
  uint32_t capacity = t->Capacity == 0 ? kFirstCapacity : t->Capacity * 2;
  if (capacity > kMaxSlots) capacity = kMaxSlots;
  void *p = t->Slots;
  ReturnCode rc = xcsReallocMem(kComponent, fid, capacity * sizeof(zsqHandleSlot), 0, &p);
  if (rc == 0) {
    t->Slots = static_cast<zsqHandleSlot *>(p);
    for (uint32_t i = t->Capacity; i < capacity; ++i) {
      t->Slots[i].Block = nullptr;
      t->Slots[i].Generation = t->Generation0;
      free_list_append(t, i);
    }
    t->Capacity = capacity;
  }
  return rc;
}

// Enters a block; reuses the slot freed longest ago, so that a freed slot's
// handles stay unmatched as long as possible.
ReturnCode table_add(zsqHandleTable *t, void *block, FunctionId fid, uint32_t *handle) {
  ReturnCode rc = 0;
  if (t->FreeHead == kNoSlot) rc = table_grow(t, fid);
  if (rc == 0) {
    uint32_t index = t->FreeHead;
    zsqHandleSlot &slot = t->Slots[index];
    t->FreeHead = slot.NextFree;
    if (t->FreeHead == kNoSlot) t->FreeTail = kNoSlot;
    slot.Block = block;
    ++t->InUse;
    *handle = make_handle(index, slot.Generation);
  }
  return rc;
}

void table_remove(zsqHandleTable *t, uint32_t index) {
  zsqHandleSlot &slot = t->Slots[index];
  slot.Block = nullptr;
  ++slot.Generation; // every handle made for this slot so far is dead now
  --t->InUse;
  free_list_append(t, index);
}

// Frees every block still in the table and the slot array. 0 or the first failure.
ReturnCode table_free_all(zsqHandleTable *t) {
  ReturnCode rc = 0;
  for (uint32_t i = 0; i < t->Capacity; ++i) {
    if (t->Slots[i].Block != nullptr) {
      void *block = t->Slots[i].Block;
      table_remove(t, i);
      ReturnCode frc = xcsFreeMem(kComponent, block);
      if (rc == 0) rc = frc;
    }
  }
  ReturnCode frc = xcsFreeMem(kComponent, t->Slots);
  if (rc == 0) rc = frc;
  *t = zsqHandleTable{nullptr, 0, 0, kNoSlot, kNoSlot, 0};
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
  uint32_t index = table_lookup(&gAnchor.Connections, hconn);
  return index == kNoSlot ? nullptr : static_cast<PerConnData *>(gAnchor.Connections.Slots[index].Block);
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
    pcd->Objects = zsqHandleTable{nullptr, 0, 0, kNoSlot, kNoSlot, 0};
    const ThreadMutex mutex = table_mutex();
    rc = lock_connections(KJFN_zsqInsertPCD, 2, mutex);
    if (rc == 0) {
      ReturnCode arc = table_add(&gAnchor.Connections, pcd, KJFN_zsqInsertPCD, &handle);
      if (arc != 0 && arc != kTableFull) report_unexpected(KJFN_zsqInsertPCD, 3, arc);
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
          table_remove(&gAnchor.Connections, table_lookup(&gAnchor.Connections, handle));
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
    uint32_t index = table_find_block(&gAnchor.Connections, pPCD);
    if (index != kNoSlot) table_remove(&gAnchor.Connections, index);
    rc = unlock_connections(KJFN_zsqDeletePCD, 2, mutex);
    if (index != kNoSlot) {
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
  const ThreadMutex mutex = table_mutex();
  ReturnCode rc = lock_connections(KJFN_zsqVerifyPCD, 1, mutex);
  if (rc == 0) {
    pcd = resolve_connection(hconn);
    rc = unlock_connections(KJFN_zsqVerifyPCD, 2, mutex);
    if (rc == 0 && pcd == nullptr) rc = 1;
    if (rc != 0) pcd = nullptr;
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
    ReturnCode arc = table_add(&pPCD->Objects, obj, KJFN_zsqInsertObj, &handle);
    if (arc != 0) {
      if (arc != kTableFull) report_unexpected(KJFN_zsqInsertObj, 3, arc);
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
  uint32_t index = table_lookup(&pPCD->Objects, hobj);
  if (index != kNoSlot) {
    void *block = pPCD->Objects.Slots[index].Block;
    table_remove(&pPCD->Objects, index);
    rc = xcsFreeMem(kComponent, block);
  }
  xtrFNC_EXIT(KJFN_zsqDeleteObj, rc);
  return rc;
}

extern "C" ReturnCode zsqVerifyObj(PerConnData *pPCD, uint32_t hobj,
                                   PerConnObject **ppObj) noexcept {
  xtrFNC_ENTRY(KJFN_zsqVerifyObj);
  PerConnObject *obj = nullptr;
  uint32_t index = table_lookup(&pPCD->Objects, hobj);
  if (index != kNoSlot) obj = static_cast<PerConnObject *>(pPCD->Objects.Slots[index].Block);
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

extern "C" PerConnData *zutIndexToHandle2(uint32_t hconn) noexcept {
  PerConnData *pcd = nullptr;
  zsqVerifyPCD(hconn, &pcd);
  return pcd;
}
