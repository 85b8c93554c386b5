/*
 * Scratch pads: the kernel's verbs that create, delete, open, close, read and
 * write a queue manager's scratch pads for the internal service interface
 * (kpiSPICreateScratchPad to kpiSPIUpdateScratchPad), and the close of a pad
 * handle that a disconnect leaves (kqaCloseScratchPad). The pad's records,
 * their logging and their part in units of work are the store's; the kernel
 * keeps the pad's open count and loaded flag and hands buffer and flags
 * through unchanged.
 *
 * Records: an open pad is a kernel ObjectHandle of object type 512 whose
 * first path step holds the pad's QHandle; the step is the pad's open count
 * (its KernelLiveQueue path-reference count), changed through the crash-safe
 * intent record so that a process dying halfway leaves what the next locker
 * repairs. The live section's loaded flag says the kernel has the pad loaded.
 *
 * Locks: every access holds the pad's object lock (mode 1) around the store
 * call; delete holds the catalogue and the object (mode 3). No lock is held
 * when a verb returns.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/admin/attribute_services.h"
#include "lqm/admin/scratch_pad_handles.h"
#include "lqm/catalogue/object_definitions.h"
#include "lqm/catalogue/persistence_entry_points.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/non_queue_objects.h"
#include "lqm/kernel/object_handles.h"
#include "lqm/kernel/resolution_paths.h"
#include "trace.h"

namespace {

constexpr uint32_t kScratchPad = kqaOT_SCRATCH_PAD;
constexpr uint32_t kInUnitOfWork = 0x4;

// The pad named, locked as the mode asks: a damaged pad is found as well when the caller takes it so, else
// given back and answered 0x20800835.
ReturnCode find_pad(DapContext *context, FunctionId fid, const char name[48], uint32_t mode, bool damagedFound,
                    HSHMEMB *block) {
  char lookup[kqaNAME_LENGTH];
  std::memcpy(lookup, name, sizeof lookup);
  ReturnCode rc = apiEnquireObject(context, lookup, kScratchPad, nullptr, block, mode);
  if (damagedFound && (rc == arcW_OBJECT_WOUNDED || rc == krcE_OBJECT_DAMAGED)) {
    rc = 0;
  } else if (rc == arcW_OBJECT_WOUNDED) {
    rc = kqiCombineCodes(krcE_OBJECT_DAMAGED, kqiExpect(fid, 5, apiUnlockQHandle(context, *block, mode)));
  } else if (rc == arcE_BAD_PARAMETER) {
    rc = kqiUnexpected(fid, 2, rc);
  } else {
    rc = kqiExpect(fid, 3, rc, {krcE_UNKNOWN_OBJECT_NAME});
  }
  return rc;
}

// The pad of an open handle, locked (mode 1); a damaged one is given back and answered 0x20800835.
ReturnCode lock_pad(DapContext *context, FunctionId fid, HSHMEMB block) {
  ReturnCode rc = apiLockQHandle(context, block, kqaLOCK_OBJECT);
  if (rc == arcW_OBJECT_WOUNDED)
    rc = kqiCombineCodes(krcE_OBJECT_DAMAGED, kqiExpect(fid, 5, apiUnlockQHandle(context, block, kqaLOCK_OBJECT)));
  return kqiExpect(fid, 6, rc, {krcE_OBJECT_DAMAGED});
}

ReturnCode unlock_pad(DapContext *context, FunctionId fid, HSHMEMB block, ReturnCode rc) {
  return kqiCombineCodes(rc, kqiExpect(fid, 7, apiUnlockQHandle(context, block, kqaLOCK_OBJECT)));
}

// The open pad handle a verb names, or null with its code.
ObjectHandle *pad_handle(zsqKernelHandle hconn, zsqKernelHandle hobj, KernelConnection **connection, ReturnCode *rc) {
  ObjectHandle *handle = nullptr;
  *rc = kqiConnectionFromHandle(hconn, connection);
  if (*rc == 0) *rc = kqiObjectFromHandle(*connection, hobj, &handle);
  if (*rc == 0 && handle->ObjectType != static_cast<int32_t>(kScratchPad)) *rc = lrcE_HOBJ_ERROR;
  return *rc == 0 ? handle : nullptr;
}

/*
 * The close of a pad handle: the handle marked closed, the pad unloaded when this was its last handle, the
 * store's use of it by this process ended, the path step given back and the handle freed. A damaged pad
 * keeps the handle unless force says the handle must go whatever the pad answers (a disconnect).
 */
ReturnCode close_pad(DapContext *context, KernelConnection *connection, ObjectHandle *h, bool force) {
  constexpr FunctionId fid = KJFN_kqaCloseScratchPad;
  ReturnCode rc = kqiCloseNonQueue(h, 0);
  const HSHMEMB block = h->Queue;
  if (rc == 0) rc = lock_pad(context, fid, block);
  if (rc == 0) {
    QHandle *qh = kqaQHandleAt(block);
    kqaLiveQueueFields live{};
    if (qh != nullptr) kqiLiveQueueFields(qh, &live);
    if (qh != nullptr && *live.OpenHandleCount == 1 && *live.LoadedByKernel != 0) {
      rc = kqiExpect(fid, 8, apiUnloadScratchPad(context, block), {krcE_OBJECT_DAMAGED});
      *live.LoadedByKernel = 0;
    }
    rc = kqiCombineCodes(rc, kqiExpect(fid, 9, apiCloseQueue(context, block), {krcE_OBJECT_DAMAGED}));
    rc = unlock_pad(context, fid, block, rc);
  }
  if (rc == 0 || force) {
    const HQC self = h->Self;
    const ReturnCode path = kqiDeleteQPath(context, connection, h);
    rc = kqiCombineCodes(rc, kqiCombineCodes(path, kqiFreeObjectHandle(connection, self)));
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode kpiSPICreateScratchPad(DapContext *context, zsqKernelHandle hconn, char name[48],
                                             int32_t dataLength, int32_t records, int32_t *pCompCode,
                                             int32_t *pReason) noexcept {
  constexpr FunctionId fid = KJFN_kpiSPICreateScratchPad;
  xtrFNC_ENTRY(fid);
  KernelConnection *connection = nullptr;
  ReturnCode rc = kqiConnectionFromHandle(hconn, &connection);
  if (rc == 0) {
    ScratchPadAttrs record{};
    std::memcpy(record.EyeCatcher, kqaSCRATCH_PAD_EYE, sizeof record.EyeCatcher);
    record.Version = 1;
    std::memcpy(record.ObjectName, name, sizeof record.ObjectName);
    record.DataLength = dataLength;
    record.NumRecords = records;
    kqaConnectionFields fields{};
    kqiConnectionFields(connection, &fields);
    HSHMEMB block = NULL_HSHMEMB;
    // Pads are the system's own objects: no authority is asked for them.
    rc = apiCreateObject(context, &record, kScratchPad, fields.User, &block);
    switch (rc) {
      case 0: rc = kqiExpect(fid, 3, apiUnlockQHandle(context, block, kqaLOCK_OBJECT)); break;
      case arcE_USER_NOT_FOUND: rc = lrcE_NOT_AUTHORIZED; break;
      case arcE_OUT_OF_QIDS: rc = krcE_RESOURCE_PROBLEM; break;
      case arcE_NAME_CLASH: rc = krcE_OBJECT_ALREADY_EXISTS; break;
      case arcE_FILE_ERROR:
      case lrcE_S_OS_OBJECT_EXISTS:
      case lrcE_Q_SPACE_NOT_AVAILABLE: break;
      default: rc = kqiExpect(fid, 2, rc); break;
    }
  }
  kqaVerbOutcome(fid, 1, rc, pCompCode, pReason);
  xtrFNC_EXIT(fid, rc);
  return 0;
}

extern "C" ReturnCode kpiSPIDeleteScratchPad(DapContext *context, zsqKernelHandle hconn, char name[48],
                                             int32_t *pCompCode, int32_t *pReason) noexcept {
  constexpr FunctionId fid = KJFN_kpiSPIDeleteScratchPad;
  xtrFNC_ENTRY(fid);
  KernelConnection *connection = nullptr;
  ReturnCode rc = kqiConnectionFromHandle(hconn, &connection);
  HSHMEMB block = NULL_HSHMEMB;
  // A damaged pad is found all the same: deleting it is how it goes.
  if (rc == 0) rc = find_pad(context, fid, name, kqaLOCK_BOTH, true, &block);
  if (rc == 0) {
    QHandle *qh = kqaQHandleAt(block);
    kqaLiveQueueFields live{};
    if (qh != nullptr) kqiLiveQueueFields(qh, &live);
    if (qh == nullptr) {
      rc = kqiCombineCodes(kqiUnexpected(fid, 4, xecS_E_INVALID_HSMS),
                           kqiExpect(fid, 5, apiUnlockQHandle(context, block, kqaLOCK_BOTH)));
    } else if (*live.OpenHandleCount != 0) {
      rc = kqiCombineCodes(krcE_OBJECT_OPEN, kqiExpect(fid, 5, apiUnlockQHandle(context, block, kqaLOCK_BOTH)));
    } else {
      // A deletion that fails leaves both locks with us.
      rc = kqiExpect(fid, 6, apiDeleteObject(context, block));
      if (rc != 0) rc = kqiCombineCodes(rc, kqiExpect(fid, 7, apiUnlockQHandle(context, block, kqaLOCK_BOTH)));
    }
  }
  kqaVerbOutcome(fid, 1, rc, pCompCode, pReason);
  xtrFNC_EXIT(fid, rc);
  return 0;
}

extern "C" ReturnCode kpiSPIOpenScratchPad(DapContext *context, zsqKernelHandle hconn, KJOD *objDesc,
                                           zsqKernelHandle *pHobj, int32_t *pCompCode, int32_t *pReason) noexcept {
  constexpr FunctionId fid = KJFN_kpiSPIOpenScratchPad;
  xtrFNC_ENTRY(fid);
  *pHobj = kqiKernelHandleOf(NULL_HQC);
  KernelConnection *connection = nullptr;
  ReturnCode rc = kqiConnectionFromHandle(hconn, &connection);
  HQC opened = NULL_HQC;
  if (rc == 0) {
    char qmName[kqaNAME_LENGTH];
    kqiLocalQMgrName(qmName);
    rc = kqiAllocateObjectHandle(connection, objDesc, &opened, objDesc->ObjectName, qmName);
  }
  ObjectHandle *h = rc == 0 ? kqiHandleAddress(opened) : nullptr;
  if (rc == 0 && h == nullptr) rc = kqiUnexpected(fid, 1, xecS_E_INVALID_HQC);
  HSHMEMB block = NULL_HSHMEMB;
  if (rc == 0) rc = find_pad(context, fid, objDesc->ObjectName, kqaLOCK_OBJECT, false, &block);
  if (rc == 0) {
    QHandle *qh = kqaQHandleAt(block);
    int32_t steps = 0;
    rc = qh == nullptr ? kqiUnexpected(fid, 4, xecS_E_INVALID_HSMS) : kqiTakePathStep(connection, h, qh, &steps);
    if (rc == 0) {
      h->Queue = block;
      h->QueueBlock = zutToLocalAddress(qh);
      h->Closed = 0;
      h->Direct = 1;
      kqaLiveQueueFields live{};
      kqiLiveQueueFields(qh, &live);
      *live.LoadedByKernel = 1;
      rc = apiLoadScratchPad(context, block);
      if (rc != 0 && rc != krcE_OBJECT_DAMAGED && !kqiIsCommonCode(rc)) {
        xcsFFSTUnexpectedRC(fid, 4, rc);
        rc = krcE_UNEXPECTED_ERROR;
      }
    }
    rc = unlock_pad(context, fid, block, rc);
    // A pad that did not load is not open: its step goes with the handle below.
    if (rc != 0 && steps != 0) rc = kqiCombineCodes(rc, kqiDeleteQPath(context, connection, h));
  }
  if (rc == 0) {
    *pHobj = kqiKernelHandleOf(opened);
  } else if (h != nullptr) {
    rc = kqiCombineCodes(rc, kqiFreeObjectHandle(connection, opened));
  }
  kqaVerbOutcome(fid, 1, rc, pCompCode, pReason);
  xtrFNC_EXIT(fid, rc);
  return 0;
}

extern "C" ReturnCode kpiSPICloseScratchPad(DapContext *context, zsqKernelHandle hconn, zsqKernelHandle *pHobj,
                                            int32_t *pCompCode, int32_t *pReason) noexcept {
  constexpr FunctionId fid = KJFN_kpiSPICloseScratchPad;
  xtrFNC_ENTRY(fid);
  KernelConnection *connection = nullptr;
  ReturnCode rc = kqiConnectionFromHandle(hconn, &connection);
  ObjectHandle *h = nullptr;
  if (rc == 0 && kqiObjectFromHandle(connection, *pHobj, &h) == 0 && h != nullptr &&
      std::memcmp(h->StrucId, kqiHANDLE_EYE, 4) == 0 && h->ObjectType == static_cast<int32_t>(kScratchPad)) {
    rc = close_pad(context, connection, h, false);
    if (rc == 0) *pHobj = kqiKernelHandleOf(NULL_HQC);
  } else if (rc == 0) {
    // The server side names only the pad handles it opened: anything else is an inconsistency, not the caller's.
    xcsFFST(kqiCOMPONENT, xtrFID_INDEX(fid), 2, xecF_E_UNEXPECTED_RC, xcsInserts(),
            xcsDumpList({{"Hobj", pHobj, sizeof *pHobj}}), 0, 0);
  }
  kqaVerbOutcome(fid, 1, rc, pCompCode, pReason);
  xtrFNC_EXIT(fid, rc);
  return 0;
}

extern "C" ReturnCode kpiSPIQueryScratchPad(DapContext *context, zsqKernelHandle hconn, zsqKernelHandle hobj,
                                            int32_t options, int32_t *pBufferLength, void *buffer,
                                            int32_t *pCompCode, int32_t *pReason) noexcept {
  constexpr FunctionId fid = KJFN_kpiSPIQueryScratchPad;
  xtrFNC_ENTRY(fid);
  KernelConnection *connection = nullptr;
  ReturnCode rc = 0;
  ObjectHandle *h = pad_handle(hconn, hobj, &connection, &rc);
  if (rc == 0) rc = lock_pad(context, fid, h->Queue);
  if (rc == 0) {
    uint32_t size = *pBufferLength > 0 ? static_cast<uint32_t>(*pBufferLength) : 0u;
    rc = kqiExpect(fid, 2, apiQueryScratchPad(context, h->Queue, static_cast<uint32_t>(options), &size, buffer),
                   {lrcE_BUFFER_LENGTH_ERROR, krcE_OBJECT_DAMAGED});
    *pBufferLength = static_cast<int32_t>(size);
    rc = unlock_pad(context, fid, h->Queue, rc);
  }
  kqaVerbOutcome(fid, 1, rc, pCompCode, pReason);
  xtrFNC_EXIT(fid, rc);
  return 0;
}

extern "C" ReturnCode kpiSPIUpdateScratchPad(DapContext *context, zsqKernelHandle hconn, zsqKernelHandle hobj,
                                             int32_t kind, int32_t bufferLength, void *buffer, int32_t *pCompCode,
                                             int32_t *pReason) noexcept {
  constexpr FunctionId fid = KJFN_kpiSPIUpdateScratchPad;
  xtrFNC_ENTRY(fid);
  KernelConnection *connection = nullptr;
  ReturnCode rc = 0;
  ObjectHandle *h = pad_handle(hconn, hobj, &connection, &rc);
  // An update inside a unit of work needs one that the connection can have; nothing is written otherwise.
  if (rc == 0 && (kind & kInUnitOfWork) != 0) rc = kqiExpect(fid, 0, apiSyncPointCheck(context), {lrcE_SYNCPOINT_NOT_AVAILABLE});
  if (rc == 0) rc = lock_pad(context, fid, h->Queue);
  if (rc == 0) {
    const uint32_t size = bufferLength > 0 ? static_cast<uint32_t>(bufferLength) : 0u;
    rc = kqiExpect(fid, 2, apiUpdateScratchPad(context, h->Queue, static_cast<uint32_t>(kind), size, buffer),
                   {lrcE_BUFFER_LENGTH_ERROR, lrcE_OBJECT_IN_USE, lrcE_SYNCPOINT_NOT_AVAILABLE, lrcE_UOW_ERROR,
                    lrcE_SYNCPOINT_LIMIT_REACHED, lrcE_Q_SPACE_NOT_AVAILABLE, krcE_OBJECT_DAMAGED});
    rc = unlock_pad(context, fid, h->Queue, rc);
  }
  kqaVerbOutcome(fid, 1, rc, pCompCode, pReason);
  xtrFNC_EXIT(fid, rc);
  return 0;
}

extern "C" ReturnCode kqaCloseScratchPad(DapContext *context, KernelConnection *connection,
                                         ObjectHandle *handle) noexcept {
  xtrFNC_ENTRY(KJFN_kqaCloseScratchPad);
  const ReturnCode rc = close_pad(context, connection, handle, true);
  xtrFNC_EXIT(KJFN_kqaCloseScratchPad, rc);
  return rc;
}
