/*
 * The IPC modules' common ground: how codes from the common services become
 * IPC codes and reports, how handles are translated and checked, and how a
 * recorded process is tested.
 *
 * No shared record is changed here and no lock is taken.
 */
#include "ipc_internal.h"
#include "processes.h"

namespace {

bool already_reported(ReturnCode rc) {
  return rc == 0x20800817u || rc == 0x20800836u || rc == 0x20800893u;
}

}  // namespace

ReturnCode zcqUnexpected(FunctionId fid, uint32_t probe, ReturnCode rc) noexcept {
  if (xcsIsStopCode(rc)) return rc;
  if (!already_reported(rc)) xcsFFSTUnexpectedRC(fid, probe, rc);
  return xecSTOP;
}

ReturnCode zcqReport(FunctionId fid, uint32_t probe, ReturnCode reason, uint32_t arith1,
                     uint32_t arith2, const char *comment, DumpTripletList *dumps) noexcept {
  xcsFFST(xtrFID_COMPONENT(fid), xtrFID_INDEX(fid), probe, reason, xcsInserts(arith1, arith2, comment),
          dumps, 0, 0);
  return xecSTOP;
}

ReturnCode zcqSemaphoreRC(FunctionId fid, uint32_t probe, ReturnCode rc) noexcept {
  if (rc == 0) return 0;
  if (rc == xecL_E_INVALID_HANDLE) return zrcC_E_INVALID_HANDLE;
  return zcqUnexpected(fid, probe, rc);
}

ReturnCode zcqSpaceRC(FunctionId fid, uint32_t probe, ReturnCode rc) noexcept {
  if (rc == 0) return 0;
  if (rc == xecS_E_NO_MEM || rc == xecS_E_TOO_BIG || rc == xecS_E_MEM_NOT_ALLOC || rc == xecS_E_NO_SEG)
    return zrcC_E_NO_RESOURCE;
  return zcqUnexpected(fid, probe, rc);
}

ReturnCode zcqAddressOf(const HSHMEMB &handle, void **address, FunctionId fid, uint32_t probe) noexcept {
  *address = nullptr;
  if (zcqIsNull(handle)) return zrcC_E_INVALID_HANDLE;
  void *p = nullptr;
  ReturnCode rc = xcsHSHMEMBtoPTRFn(&handle, &p);
  // A handle of a set this process is not (or no longer) connected to names
  // nothing it can reach: to the caller that is a stale handle.
  if (rc == xecS_E_NOT_CONNECTED || rc == xecS_E_INVALID_HSMB || (rc == 0 && p == nullptr))
    rc = zrcC_E_INVALID_HANDLE;
  else if (rc != 0)
    rc = zcqUnexpected(fid, probe, rc);
  if (rc == 0) *address = p;
  return rc;
}

ReturnCode zcqResolveLink(const HSHMEMB &handle, IpcLink **link, IpcSetHeader **header,
                          FunctionId fid, uint32_t probe) noexcept {
  *link = nullptr;
  *header = nullptr;
  IpcLink *l = nullptr;
  IpcSetHeader *h = nullptr;
  ReturnCode rc = zcqAddress(handle, &l, fid, probe);
  if (rc == 0 && !zcqIsEye(l->StrucId, "ZCPL")) rc = zrcC_E_INVALID_HANDLE;
  if (rc == 0) rc = zcqAddress(l->Header, &h, fid, probe);
  if (rc == 0 && !zcqIsEye(h->StrucId, "ZCPI")) rc = zrcC_E_INVALID_HANDLE;
  if (rc == 0) {
    *link = l;
    *header = h;
  }
  return rc;
}

ReturnCode zcqResolveHeader(const IpcHandle &handle, IpcSetHeader **header, FunctionId fid,
                            uint32_t probe) noexcept {
  *header = nullptr;
  if (!zcqIsEye(handle.StrucId, "ZCPH")) return zrcC_E_INVALID_HANDLE;
  IpcSetHeader *h = nullptr;
  ReturnCode rc = zcqAddress(handle.Header, &h, fid, probe);
  if (rc == 0 && !zcqIsEye(h->StrucId, "ZCPI")) rc = zrcC_E_INVALID_HANDLE;
  if (rc == 0) *header = h;
  return rc;
}

bool zcqProcessLives(int32_t pid, uint32_t startLow, uint32_t startHigh) noexcept {
  if (pid <= 0) return false;
  const uint64_t start = (static_cast<uint64_t>(startHigh) << 32) | startLow;
  // Without a recorded start time only the pid can be tested.
  if (start == 0) return xcsCheckProcess(pid) == 0;
  return xcsCheckProcessIdentity(pid, start) == 0;
}

void zcqThisProcess(SubpoolHandle hsp, int32_t *pid, uint32_t *startLow, uint32_t *startHigh) noexcept {
  uint32_t value = 0;
  uint16_t length = sizeof value;
  if (xcsQueryValueForSubpool(hsp, xcsQV_PROCESS_ID, &value, &length) != 0) value = 0;
  uint64_t start = 0;
  if (value == 0 || xcsQueryProcessStartTime(static_cast<pid_t>(value), &start) != 0) start = 0;
  *pid = static_cast<int32_t>(value);
  *startLow = static_cast<uint32_t>(start);
  *startHigh = static_cast<uint32_t>(start >> 32);
}
