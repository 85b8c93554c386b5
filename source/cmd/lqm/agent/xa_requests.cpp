/*
 * The XA dispatcher of a connection's thread (call_requests.h): each "ZX"
 * request is checked against the body received, handed to the server-side XA
 * verb, and answered with its XA return code in a "ZY" reply. A request that
 * is not one of the ten, or is shorter than its body, ends the connection
 * without a reply.
 *
 * Transaction identifiers cross as 148-byte XTranids; the server side takes
 * the 140-byte XID inside them, copied to an aligned local. No locks; the
 * request and reply packets belong to the connection's thread.
 */
#include <algorithm>
#include <cstring>

#include "call_handlers.h"
#include "ffst.h"
#include "ipc_packets.h"
#include "kernel_interface.h"
#include "shared_memory_sets.h"
#include "trace.h"
#include "xa_verbs.h"
#include "zi/xa_bodies.h"

namespace {

static_assert(sizeof(XID) == sizeof(XTranid::Data), "an XTranid holds an XID");

struct XARequest {
  const uint8_t *data;
  uint32_t length;
};

uint8_t *body_of(const HSHMEMB &packet, uint32_t *length) {
  void *p = nullptr;
  if (packet.Set.Valid == 0 || xcsHSHMEMBtoPTRFn(&packet, &p) != 0 || p == nullptr) return nullptr;
  auto *h = static_cast<IpcPacket *>(p);
  *length = h->BodyLength;
  return static_cast<uint8_t *>(zcpPacketBody(h));
}

template <typename T>
bool read_request(const XARequest &r, T *out) {
  if (r.length < sizeof(T)) return false;
  std::memcpy(out, r.data, sizeof(T));
  return true;
}

// The reply packet with its header; any failure ends the connection.
uint8_t *make_reply(AgentConnectionData *acd, uint32_t length, uint32_t code, HSHMEMB *packet) {
  uint32_t bodyLength = 0;
  if (zcpCreatePacket(acd->ThreadLink, length, packet) != 0) return nullptr;
  uint8_t *b = body_of(*packet, &bodyLength);
  if (b == nullptr) {
    zcpDeletePacket(acd->ThreadLink, *packet);
    *packet = NULL_HSHMEMB;
    return nullptr;
  }
  std::memset(b, 0, length);
  auto *h = reinterpret_cast<IpcReplyHeader *>(b);
  std::memcpy(h->Identifier, code == ipcZYRE ? "ZYRE" : "ZYRC", 4);
  h->Code = code;
  return b;
}

void set_result(uint8_t *reply, int32_t result) { std::memcpy(reply + sizeof(IpcReplyHeader), &result, 4); }

XID xid_of(const XTranid &t) {
  XID x;
  std::memcpy(&x, t.Data, sizeof x);
  return x;
}

// The handler of one XA request: 0 with the reply packet, or xecSTOP.
ReturnCode handle(AgentConnectionData *acd, uint32_t code, const XARequest &r, HSHMEMB *reply) {
  DapContext *context = zlaContext(acd);
  uint8_t *b = nullptr;
  switch (code) {
    case ipcZXOP:
    case ipcZXCL: {
      ziXAStringRequest req{};
      const uint32_t need = code == ipcZXOP ? sizeof req : ziXA_CLOSE_REQUEST_LENGTH;
      if (r.length < need) return xecSTOP;
      std::memcpy(&req, r.data, need);
      if ((b = make_reply(acd, sizeof(ziXAReply), ipcZYRC, reply)) == nullptr) return xecSTOP;
      // The string ends within its field, whatever the application sent.
      char info[ziXA_STRING_LENGTH + 1];
      std::memcpy(info, req.Info, ziXA_STRING_LENGTH);
      info[ziXA_STRING_LENGTH] = '\0';
      if (code == ipcZXOP) {
        context->Options = req.AgentModel;
        set_result(b, zsqXAOpen(context, info, req.RMId, req.Flags));
      } else {
        set_result(b, zsqXAClose(context, info, req.RMId, req.Flags));
      }
      return 0;
    }
    case ipcZXST:
    case ipcZXEN:
    case ipcZXPR:
    case ipcZXCO:
    case ipcZXRO: {
      ziXATranRequest req;
      if (!read_request(r, &req)) return xecSTOP;
      if ((b = make_reply(acd, sizeof(ziXAReply), ipcZYRC, reply)) == nullptr) return xecSTOP;
      XID xid = xid_of(req.Tran);
      // Commit and rollback of the null identifier act on the connection's own unit of work.
      XID *given = (code == ipcZXCO || code == ipcZXRO) && req.Tran.TranType == ziTRAN_TYPE_NONE ? nullptr : &xid;
      int32_t result = 0;
      switch (code) {
        case ipcZXST: result = zsqXAStart(context, given, req.RMId, req.Flags); break;
        case ipcZXEN: result = zsqXAEnd(context, given, req.RMId, req.Flags); break;
        case ipcZXPR: result = zsqXAPrepare(context, given, req.RMId, req.Flags); break;
        case ipcZXCO: result = zsqXACommit(context, given, req.RMId, req.Flags); break;
        default: result = zsqXARollback(context, given, req.RMId, req.Flags); break;
      }
      set_result(b, result);
      return 0;
    }
    case ipcZXRE: {
      ziXARecoverRequest req;
      if (!read_request(r, &req)) return xecSTOP;
      // The reply must fit one packet: the count is bounded before it sizes anything.
      const int32_t most = (zlaMaxReplyData() - static_cast<int32_t>(sizeof(ziXARecoverReply))) /
                           static_cast<int32_t>(sizeof(XTranid));
      if (req.Count < 0 || req.Count > most) return xecSTOP;
      const uint32_t length = sizeof(ziXARecoverReply) + static_cast<uint32_t>(req.Count) * sizeof(XTranid);
      if ((b = make_reply(acd, length, ipcZYRE, reply)) == nullptr) return xecSTOP;
      // The store lists straight into the reply's array, with the options the request carries.
      int32_t listed = 0;
      const int32_t result = zsqXARecover(context, b + sizeof(ziXARecoverReply),
                                          static_cast<int32_t>(static_cast<uint32_t>(req.Count) * sizeof(XTranid)),
                                          req.RMId, static_cast<int32_t>(req.Flags), &listed);
      auto *out = reinterpret_cast<ziXARecoverReply *>(b);
      out->XAResult = result;
      out->ArrayCount = std::clamp(listed, 0, req.Count);
      return 0;
    }
    case ipcZXST_REGISTER: {
      ziAXRegRequest req;
      if (!read_request(r, &req)) return xecSTOP;
      if ((b = make_reply(acd, sizeof(ziAXRegReply), ipcZYRC_REGISTER, reply)) == nullptr) return xecSTOP;
      XID xid{};
      auto *out = reinterpret_cast<ziAXRegReply *>(b);
      out->XAResult = zsqAXReg(context, req.ServerHconn, req.RMId, req.Flags, &xid);
      std::memcpy(out->Xid, &xid, sizeof out->Xid);
      return 0;
    }
    default: {
      ziAXUnregRequest req;
      if (!read_request(r, &req)) return xecSTOP;
      if ((b = make_reply(acd, sizeof(ziXAReply), ipcZYRC, reply)) == nullptr) return xecSTOP;
      set_result(b, zsqAXUnreg(context, req.RMId, req.Flags));
      return 0;
    }
  }
}

}  // namespace

extern "C" ReturnCode zlaProcessXARequest(AgentAnchor *, AgentConnectionData *acd, HSHMEMB request,
                                          HSHMEMB replyLink, int32_t *, int32_t *) noexcept {
  const FunctionId fid = KJFN_zlaProcessXARequest;
  xtrFNC_ENTRY(fid);
  const HSHMEMB link = acd->ThreadLink;
  ReturnCode result = 0;
  uint32_t length = 0;
  const uint8_t *body = body_of(request, &length);
  IpcRequestHeader h{};
  if (body != nullptr && length >= sizeof h) std::memcpy(&h, body, sizeof h);
  HSHMEMB reply = NULL_HSHMEMB;
  if (body == nullptr || length < sizeof h || h.Identifier[0] != 'Z' || h.Identifier[1] != 'X' ||
      h.Code < ipcZXCL || h.Code > ipcZXST_UNREGISTER) {
    result = xecSTOP;
    if (body != nullptr) zcpDeletePacket(link, request);
  } else if ((result = handle(acd, h.Code, {body, length}, &reply)) != 0) {
    // A request the agent cannot read ends the connection, as a refused call does.
    zcpDeletePacket(link, request);
  } else if (zcpDeletePacket(link, request) != 0) {
    zcpDeletePacket(link, reply);
    result = xecSTOP;
  } else if (zcpSendOnLink(link, replyLink, reply) == 0) {
    acd->State &= ~zxaACD_REPLY_OWED;
  } else {
    zcpDeletePacket(link, reply);
    result = xecSTOP;
  }
  xtrFNC_EXIT(fid, result);
  return result;
}
