/*
 * The scratch-pad verbs (internal_service_verbs.h): create, delete, open,
 * close, query and update a queue manager's scratch pads.
 *
 * Records: an open pad is an entry of the connection's object table (kind 0)
 * holding the kernel's handle, and counts as one of the connection's handles
 * against MaxHandles. The entry is made before the kernel open and removed
 * again when the open does not succeed outright, so a failed open leaves the
 * table and the count as they were. No lock is held across a kernel call.
 */
#include <cstring>

#include "internal_service_verbs.h"
#include "trace.h"

#include "call_check_helpers.h"

using namespace zsqcc;

namespace {

// The name as the kernel compares it, checked: a blank-padded copy.
void checked_pad_name(const char name[48], char copy[48], int32_t *pCompCode, int32_t *pReason) {
  std::memcpy(copy, name, 48);
  check_object_name(copy, 0, KJRC_UNKNOWN_OBJECT_NAME, pCompCode, pReason);
}

// The connection and the open pad a call names: 2018, then 2019.
PerConnObject *verify_pad(const DapContext *context, uint32_t hconn, uint32_t hpad, PerConnData **ppcd, int32_t *pCompCode,
                          int32_t *pReason) {
  PerConnObject *pad = nullptr;
  *ppcd = verify_connection(context, hconn, pCompCode, pReason);
  if (*pCompCode == 0) resolve_object(*ppcd, hpad, &pad, pCompCode, pReason);
  return pad;
}

}  // namespace

extern "C" int32_t zsqSPICreateScratchPad(DapContext *context, uint32_t hconn, char name[48], int32_t dataLength,
                                          int32_t records, int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqSPICreateScratchPad);
  *pCompCode = 0;
  *pReason = 0;
  PerConnData *pcd = verify_connection(context, hconn, pCompCode, pReason);
  if (*pCompCode == 0) check_object_name(name, 0, KJRC_UNKNOWN_OBJECT_NAME, pCompCode, pReason);
  if (*pCompCode == 0)
    kpiSPICreateScratchPad(context, pcd->KernelConnection, name, dataLength, records, pCompCode, pReason);
  map_stop_codes(pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqSPICreateScratchPad, *pReason);
  return *pReason;
}

extern "C" int32_t zsqSPIDeleteScratchPad(DapContext *context, uint32_t hconn, const char name[48],
                                          int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqSPIDeleteScratchPad);
  *pCompCode = 0;
  *pReason = 0;
  char copy[48];
  PerConnData *pcd = verify_connection(context, hconn, pCompCode, pReason);
  if (*pCompCode == 0) checked_pad_name(name, copy, pCompCode, pReason);
  if (*pCompCode == 0) kpiSPIDeleteScratchPad(context, pcd->KernelConnection, copy, pCompCode, pReason);
  map_stop_codes(pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqSPIDeleteScratchPad, *pReason);
  return *pReason;
}

extern "C" int32_t zsqSPIOpenScratchPad(DapContext *context, uint32_t hconn, const char name[48], uint32_t *pHpad,
                                        int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqSPIOpenScratchPad);
  *pCompCode = 0;
  *pReason = 0;
  char copy[48];
  PerConnObject *pad = nullptr;
  uint32_t hpad = zsqHANDLE_NONE;
  PerConnData *pcd = verify_connection(context, hconn, pCompCode, pReason);
  // A pad takes one handle: the count may not already be at the limit.
  if (*pCompCode == 0) check_handle_limit(KJFN_zsqSPIOpenScratchPad, pcd, 1, pCompCode, pReason);
  if (*pCompCode == 0) checked_pad_name(name, copy, pCompCode, pReason);
  if (*pCompCode == 0) {
    if (zsqInsertObj(pcd, &pad, &hpad) != 0) {
      pad = nullptr;
      fail(pCompCode, pReason, KJRC_UNEXPECTED_ERROR);
    } else {
      zsqAddOpenHandles(pcd, 1);
    }
  }
  if (*pCompCode == 0) {
    KJOD od;
    std::memset(&od, 0, sizeof od);
    std::memcpy(od.StrucId, KJOD_STRUC_ID, 4);
    od.Version = KJOD_VERSION_1;
    od.ObjectType = static_cast<int32_t>(apiOT_SCRATCH_PAD);
    std::memcpy(od.ObjectName, copy, sizeof od.ObjectName);
    static constexpr char kDynamicName[] = "AKJ.*";
    std::memset(od.DynamicQName, ' ', sizeof od.DynamicQName);
    std::memcpy(od.DynamicQName, kDynamicName, sizeof kDynamicName - 1);
    kpiSPIOpenScratchPad(context, pcd->KernelConnection, &od, &pad->KernelObject, pCompCode, pReason);
  }
  if (pad != nullptr) {
    if (*pCompCode == 0) {
      *pHpad = hpad;
    } else {
      // Even a warning leaves the pad closed for the caller.
      zsqDeleteObj(pcd, hpad);
      zsqAddOpenHandles(pcd, -1);
    }
  }
  map_stop_codes(pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqSPIOpenScratchPad, *pReason);
  return *pReason;
}

extern "C" int32_t zsqSPICloseScratchPad(DapContext *context, uint32_t hconn, uint32_t *pHpad, int32_t *pCompCode,
                                         int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqSPICloseScratchPad);
  *pCompCode = 0;
  *pReason = 0;
  PerConnData *pcd = nullptr;
  PerConnObject *pad = verify_pad(context, hconn, *pHpad, &pcd, pCompCode, pReason);
  if (*pCompCode == 0) {
    kpiSPICloseScratchPad(context, pcd->KernelConnection, &pad->KernelObject, pCompCode, pReason);
    if (*pCompCode == 0) zsqCloseObj(pcd, pHpad, 1);
  }
  map_stop_codes(pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqSPICloseScratchPad, *pReason);
  return *pReason;
}

extern "C" int32_t zsqSPIQueryScratchPad(DapContext *context, uint32_t hconn, uint32_t hpad, int32_t options,
                                         int32_t *pBufferLength, void *buffer, int32_t *pCompCode,
                                         int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqSPIQueryScratchPad);
  *pCompCode = 0;
  *pReason = 0;
  PerConnData *pcd = nullptr;
  PerConnObject *pad = verify_pad(context, hconn, hpad, &pcd, pCompCode, pReason);
  if (*pCompCode == 0 && (options & zsqPAD_QUERY_OPTIONS) == 0) fail(pCompCode, pReason, lpiRC_OPTIONS_ERROR);
  if (*pCompCode == 0)
    kpiSPIQueryScratchPad(context, pcd->KernelConnection, pad->KernelObject, options, pBufferLength, buffer,
                          pCompCode, pReason);
  map_stop_codes(pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqSPIQueryScratchPad, *pReason);
  return *pReason;
}

extern "C" int32_t zsqSPIUpdateScratchPad(DapContext *context, uint32_t hconn, uint32_t hpad, int32_t kind,
                                          int32_t bufferLength, void *buffer, int32_t *pCompCode,
                                          int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqSPIUpdateScratchPad);
  *pCompCode = 0;
  *pReason = 0;
  PerConnData *pcd = nullptr;
  PerConnObject *pad = verify_pad(context, hconn, hpad, &pcd, pCompCode, pReason);
  if (*pCompCode == 0 && kind != 0 && kind != 4 && kind != 8 && kind != 12)
    fail(pCompCode, pReason, lpiRC_OPTIONS_ERROR);
  if (*pCompCode == 0)
    kpiSPIUpdateScratchPad(context, pcd->KernelConnection, pad->KernelObject, kind, bufferLength, buffer, pCompCode,
                           pReason);
  map_stop_codes(pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqSPIUpdateScratchPad, *pReason);
  return *pReason;
}
