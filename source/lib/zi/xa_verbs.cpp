/*
 * The IPC implementations of the XA verbs (slots 17 to 26 of the function
 * table; the bodies in xa_bodies.h): each makes its "ZX" request directly on
 * the agent's link (a full set fails the call instead of asking the agent for
 * room), exchanges it and reads the "ZY" reply, which it deletes. The result
 * is the Reason of an exchange that failed (2009 for a lost agent), else the
 * XA return code the reply carries; xa_entry_points.cpp turns it into what
 * the transaction manager gets.
 *
 * A reply comes from another process: its code, its length and every count in
 * it are checked against the packet before anything is read, the
 * identifiers of a recover are taken only with lengths of 0..64, and no more
 * of them reach the caller's array than the caller gave room for.
 */
#include <algorithm>
#include <cstring>

#include "ffst.h"
#include "lqm/coordinator/xa_xids.h"
#include "trace.h"
#include "xa_bodies.h"
#include "zi_internal.h"

namespace {

// The agent's replies hold at least this much data (its MaxReplyData), whatever it told at connect.
constexpr int32_t kLeastReplyData = 65536;

// A request of length bytes on the agent's link, cleared and headed; null with *result set when
// the packet cannot be had.
template <typename T>
T *new_request(PCD *pcd, uint32_t length, const char *id, uint32_t code, HSHMEMB *packet, ReturnCode *result) {
  *packet = NULL_HSHMEMB;
  ReturnCode rc = zcpCreatePacket(pcd->AgentLink, length, packet);
  T *b = rc == 0 ? ziBody<T>(*packet, length) : nullptr;
  if (b == nullptr) {
    if (rc == 0) {
      zcpDeletePacket(pcd->AgentLink, *packet);
      rc = xecSTOP;
    }
    *packet = NULL_HSHMEMB;
    *result = rc;
    return nullptr;
  }
  std::memset(b, 0, length);
  ziFillRequest(&b->Header, id, code);
  return b;
}

/*
 * Sends the request in *packet and takes the reply into it: the Reason of a
 * failed exchange; 2195 after a report for a reply of another code or shorter
 * than minLength; else the XA return code at offset 20.
 */
ReturnCode exchange(PCD *pcd, FunctionId fid, HSHMEMB *packet, uint32_t replyCode, uint32_t minLength) {
  int32_t cc = 0, rs = 0;
  ziiSendReceiveAgent(pcd, packet, &cc, &rs);
  if (cc != 0) return static_cast<ReturnCode>(rs);
  const auto *r = ziBody<ziXAReply>(*packet, minLength);
  if (r == nullptr || r->Header.Code != replyCode) {
    const IpcPacket *p = ziPacket(*packet);
    xcsFFST(ziCOMPONENT, xtrFID_INDEX(fid), 1, xecF_E_UNEXPECTED_RC,
            xcsInserts(minLength, p != nullptr ? p->BodyLength : 0u), nullptr, 0, 0);
    return KJRC_UNEXPECTED_ERROR;
  }
  return static_cast<ReturnCode>(r->XAResult);
}

// Deletes the reply; a reply that cannot be deleted makes the result xecSTOP.
ReturnCode done(PCD *pcd, HSHMEMB *packet, ReturnCode result) {
  int32_t cc = 0, rs = 0;
  ziDeleteReply(pcd, packet, &cc, &rs);
  return cc != 0 ? static_cast<ReturnCode>(rs) : result;
}

// Start, end, prepare, commit and rollback: the XTranid, the rmid and the flags.
ReturnCode branch(PCD *pcd, FunctionId fid, const char *id, uint32_t code, const XTranid &tran, int32_t rmid,
                  int32_t flags) {
  xtrFNC_ENTRY(fid);
  HSHMEMB packet = NULL_HSHMEMB;
  ReturnCode rc = 0;
  if (auto *b = new_request<ziXATranRequest>(pcd, sizeof(ziXATranRequest), id, code, &packet, &rc)) {
    b->Tran = tran;
    b->RMId = rmid;
    b->Flags = flags;
    rc = done(pcd, &packet, exchange(pcd, fid, &packet, ipcZYRC, sizeof(ziXAReply)));
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// The XTranid of an identifier: version 2, type 2 with the 140 bytes, type 0 for none.
XTranid tran_of(const void *xid) {
  XTranid t{};
  t.Version = ziXTRANID_VERSION;
  t.TranType = xid != nullptr ? ziTRAN_TYPE_XA : ziTRAN_TYPE_NONE;
  if (xid != nullptr) std::memcpy(t.Data, xid, sizeof t.Data);
  return t;
}

// Open and close: the information string (cut at 256 characters, not terminated when it fills them).
ReturnCode information(PCD *pcd, FunctionId fid, const char *id, uint32_t code, uint32_t length, const char *info,
                       int32_t rmid, int32_t flags, uint32_t agentModel) {
  HSHMEMB packet = NULL_HSHMEMB;
  ReturnCode rc = 0;
  if (auto *b = new_request<ziXAStringRequest>(pcd, length, id, code, &packet, &rc)) {
    if (info != nullptr) std::memcpy(b->Info, info, strnlen(info, ziXA_STRING_LENGTH));
    b->RMId = rmid;
    b->Flags = flags;
    if (length >= sizeof(ziXAStringRequest)) b->AgentModel = agentModel;
    rc = done(pcd, &packet, exchange(pcd, fid, &packet, ipcZYRC, sizeof(ziXAReply)));
  }
  return rc;
}

}  // namespace

extern "C" {

ReturnCode ziiXAOpen(const char *openString, int32_t rmid, int32_t flags, uint32_t agentModel, void *registration,
                     int32_t, const char *qmName, const char *prefix, const char *qmDirectory, CLIASAnchor *anchor,
                     PCD *pcd, uint32_t *signalsSaved) noexcept {
  xtrFNC_ENTRY(KJFN_ziiXAOpen);
  ReturnCode rc = 0;
  const bool connecting = (pcd->State & zstSTATE_OWN_LINK) == 0;
  if (connecting) {
    int32_t cc = 0, rs = 0;
    ziiConnectToAgent(qmName, qmDirectory, prefix, anchor, pcd, 0, &cc, &rs);
    if (cc != 0 && cc != 1) rc = static_cast<ReturnCode>(rs);
    else
      *signalsSaved = 1;
  }
  if (rc == 0)
    rc = information(pcd, KJFN_ziiXAOpen, "ZXOP", ipcZXOP, sizeof(ziXAStringRequest), openString, rmid, flags,
                     agentModel);
  if (rc == 0) {
    pcd->RMId = static_cast<uint32_t>(rmid);
    pcd->OnePhaseCallback = reinterpret_cast<int32_t (*)(int32_t, void *, int32_t)>(registration);
    pcd->State |= zstSTATE_XA_OPEN;
  } else if (connecting) {
    // A connection this open made goes again; one that KJCONN made stays.
    PCD *p = pcd;
    ziiClearUpAgent(&p, anchor);
  }
  xtrFNC_EXIT(KJFN_ziiXAOpen, rc);
  return rc;
}

ReturnCode ziiXAClose(PCD *pcd, const char *closeString, int32_t rmid, int32_t flags, CLIASAnchor *) noexcept {
  xtrFNC_ENTRY(KJFN_ziiXAClose);
  const ReturnCode rc = information(pcd, KJFN_ziiXAClose, "ZXCL", ipcZXCL, ziXA_CLOSE_REQUEST_LENGTH, closeString,
                                    rmid, flags, 0);
  xtrFNC_EXIT(KJFN_ziiXAClose, rc);
  return rc;
}

ReturnCode ziiXAStart(PCD *pcd, void *xid, int32_t rmid, int32_t flags, int32_t) noexcept {
  return branch(pcd, KJFN_ziiXAStart, "ZXST", ipcZXST, tran_of(xid), rmid, flags);
}

ReturnCode ziiXAEnd(PCD *pcd, void *xid, int32_t rmid, int32_t flags) noexcept {
  return branch(pcd, KJFN_ziiXAEnd, "ZXEN", ipcZXEN, tran_of(xid), rmid, flags);
}

ReturnCode ziiXAPrepare(PCD *pcd, void *xid, int32_t rmid, int32_t flags) noexcept {
  return branch(pcd, KJFN_ziiXAPrepare, "ZXPR", ipcZXPR, tran_of(xid), rmid, flags);
}

ReturnCode ziiXACommit(PCD *pcd, void *tranid, int32_t rmid, int32_t flags) noexcept {
  return branch(pcd, KJFN_ziiXACommit, "ZXCO", ipcZXCO, *static_cast<const XTranid *>(tranid), rmid, flags);
}

ReturnCode ziiXARollback(PCD *pcd, void *tranid, int32_t rmid, int32_t flags) noexcept {
  return branch(pcd, KJFN_ziiXARollback, "ZXRO", ipcZXRO, *static_cast<const XTranid *>(tranid), rmid, flags);
}

/*
 * Recover into the caller's array of count struct xid_t. A count larger than
 * one reply can carry is asked for in turns of what fits, the scan going on
 * until the caller's room is full or a turn brings fewer than it asked.
 */
ReturnCode ziiXARecover(PCD *pcd, void *xids, int32_t count, int32_t rmid, int32_t flags, int32_t *returned) noexcept {
  const FunctionId fid = KJFN_ziiXARecover;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  *returned = 0;
  auto *out = static_cast<struct xid_t *>(xids);
  const int32_t most = (std::max(pcd->MaxPacketData, kLeastReplyData) - static_cast<int32_t>(sizeof(ziXARecoverReply))) /
                       static_cast<int32_t>(sizeof(XTranid));
  int32_t got = 0;
  for (bool first = true;; first = false) {
    const int32_t left = count - got;
    const int32_t want = std::min(left, most);
    const bool last = left <= most;
    HSHMEMB packet = NULL_HSHMEMB;
    auto *b = new_request<ziXARecoverRequest>(pcd, sizeof(ziXARecoverRequest), "ZXRE", ipcZXRE, &packet, &rc);
    if (b == nullptr) break;
    b->Count = want;
    b->RMId = rmid;
    b->Flags = ziRecoverListing(flags, first, last);
    rc = exchange(pcd, fid, &packet, ipcZYRE, sizeof(ziXARecoverReply));
    int32_t n = 0;
    if (rc == 0) {
      const auto *r = ziBody<ziXARecoverReply>(packet);
      const IpcPacket *p = ziPacket(packet);
      n = r->ArrayCount;
      const uint64_t need = sizeof(ziXARecoverReply) + static_cast<uint64_t>(n < 0 ? 0 : n) * sizeof(XTranid);
      if (n < 0 || n > want || need > p->BodyLength) {
        xcsFFST(ziCOMPONENT, xtrFID_INDEX(fid), 2, xecF_E_UNEXPECTED_RC,
                xcsInserts(static_cast<uint32_t>(n), p->BodyLength), nullptr, 0, 0);
        rc = KJRC_UNEXPECTED_ERROR;
      }
      const auto *entries = reinterpret_cast<const uint8_t *>(r + 1);
      for (int32_t i = 0; rc == 0 && i < n; ++i) {
        XTranid t;
        std::memcpy(&t, entries + static_cast<size_t>(i) * sizeof t, sizeof t);
        XID x;
        std::memcpy(&x, t.Data, sizeof x);
        if (tmiXIDToPlatform(&x, &out[got + i]) != 0) {
          xcsFFST(ziCOMPONENT, xtrFID_INDEX(fid), 3, xecF_E_UNEXPECTED_RC,
                  xcsInserts(static_cast<uint32_t>(x.GtridLength), static_cast<uint32_t>(x.BqualLength)),
                  xcsDumpList({{"pXTranid", &t, sizeof t}}), 0, 0);
          rc = KJRC_UNEXPECTED_ERROR;
        }
      }
    }
    rc = done(pcd, &packet, rc);
    if (rc != 0) break;
    got += n;
    if (n < want || last) break;
  }
  if (rc == 0) *returned = got;
  xtrFNC_EXIT(fid, rc);
  return rc;
}

ReturnCode ziiAXReg(PCD *pcd, int32_t rmid, int32_t flags, void *xid) noexcept {
  xtrFNC_ENTRY(KJFN_ziiAXReg);
  HSHMEMB packet = NULL_HSHMEMB;
  ReturnCode rc = 0;
  if (auto *b = new_request<ziAXRegRequest>(pcd, sizeof(ziAXRegRequest), "ZXST", ipcZXST_REGISTER, &packet, &rc)) {
    b->ServerHconn = pcd->ServerHconn;
    b->RMId = rmid;
    b->Flags = flags;
    rc = exchange(pcd, KJFN_ziiAXReg, &packet, ipcZYRC_REGISTER, sizeof(ziAXRegReply));
    if (rc == 0) std::memcpy(xid, ziBody<ziAXRegReply>(packet)->Xid, sizeof(ziAXRegReply::Xid));
    rc = done(pcd, &packet, rc);
  }
  xtrFNC_EXIT(KJFN_ziiAXReg, rc);
  return rc;
}

ReturnCode ziiAXUnreg(PCD *pcd, int32_t rmid, int32_t flags) noexcept {
  xtrFNC_ENTRY(KJFN_ziiAXUnreg);
  HSHMEMB packet = NULL_HSHMEMB;
  ReturnCode rc = 0;
  if (auto *b = new_request<ziAXUnregRequest>(pcd, sizeof(ziAXUnregRequest), "ZXST", ipcZXST_UNREGISTER, &packet,
                                              &rc)) {
    b->RMId = rmid;
    b->Flags = flags;
    rc = done(pcd, &packet, exchange(pcd, KJFN_ziiAXUnreg, &packet, ipcZYRC, sizeof(ziXAReply)));
  }
  xtrFNC_EXIT(KJFN_ziiAXUnreg, rc);
  return rc;
}

}  // extern "C"

void ziiFillXASlots(FunctionArray *t) noexcept {
  t->XAOpen = ziiXAOpen;
  t->XAClose = ziiXAClose;
  t->XAStart = ziiXAStart;
  t->XAEnd = ziiXAEnd;
  t->XACommit = ziiXACommit;
  t->XAPrepare = ziiXAPrepare;
  t->XARollback = ziiXARollback;
  t->XARecover = ziiXARecover;
  t->AXReg = ziiAXReg;
  t->AXUnreg = ziiAXUnreg;
}
