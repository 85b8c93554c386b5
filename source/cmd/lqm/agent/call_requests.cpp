/*
 * The call dispatcher of a connection's thread (call_requests.h): a request
 * that came in segments is joined in private storage, each segment but the
 * last answered in its own packet; the request goes to its handler; the
 * reply is sent, a get reply larger than one packet in segments through one
 * packet that the application returns for each next piece; a request no
 * handler takes, or whose body fails the agent's checks, gets the error
 * answer 9999 and ends the connection.
 *
 * Records: the connection's AgentConnectionData (state, reply identifier and
 * code), its link and its packets; a joined request and a large get reply
 * live in private storage of component 29 for the one request. No locks.
 *
 * A request packet belongs to this thread from its receipt and is deleted
 * here; a reply packet belongs to it until sent. When the application dies
 * in the middle of an exchange, the health check at the next heartbeat ends
 * the wait; what was joined or built is freed, nothing is left behind.
 */
#include <algorithm>
#include <cstring>

#include "call_handlers.h"
#include "ffst.h"
#include "ipc_packets.h"
#include "kjmc.h"
#include "private_storage.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

constexpr uint32_t kSegmentHeader = sizeof(IpcSegmentHeader);
constexpr uint32_t kSegmentFirst = 1, kSegmentLast = 2;
// Room beside a request's message for the structures and records in front of it.
constexpr uint64_t kRequestHeadroom = 1u << 20;
// The longest message any queue manager takes, while this one's is not known.
constexpr uint64_t kLongestMessage = 104857600;

// The largest body a request may announce, and so make this agent hold for
// it: the queue manager's own MaxMsgLength with room for what goes in front.
uint64_t longest_request() {
  const int32_t m = zlaQMgrMaxMsgLength();
  return (m > 0 ? static_cast<uint64_t>(m) : kLongestMessage) + kRequestHeadroom;
}

IpcPacket *packet_of(const HSHMEMB &packet) {
  void *p = nullptr;
  if (packet.Set.Valid == 0 || xcsHSHMEMBtoPTRFn(&packet, &p) != 0 || p == nullptr) return nullptr;
  return static_cast<IpcPacket *>(p);
}

template <typename T = uint8_t>
T *body_of(const HSHMEMB &packet, uint32_t atLeast) {
  IpcPacket *p = packet_of(packet);
  return p != nullptr && p->BodyLength >= atLeast ? static_cast<T *>(zcpPacketBody(p)) : nullptr;
}

int32_t heartbeat() {
  const SessionAnchor *s = labpSessionAnchor;
  const uint32_t w = s != nullptr ? s->Tuning.Word[zutTUNING_AGENT_HEARTBEAT_LEN] : zutTUNING_NOT_GIVEN;
  return w == zutTUNING_NOT_GIVEN || w == 0 || w > 600 ? 10 : static_cast<int32_t>(w);
}

void bad_message(FunctionId fid, uint32_t probe, const void *body, uint32_t length, ReturnCode rc) {
  xcsFFST(zlaCOMPONENT, xtrFID_INDEX(fid), probe, xecF_E_UNEXPECTED_RC, xcsInserts(rc),
          xcsDumpList({{"BadMsg", body, length}}), 0, 0);
}

/*
 * Waits for the application's next packet of an exchange of segments (code
 * wanted) on the connection's link: the heartbeat's health and status checks
 * while nothing comes. 0 with the packet, or the code that ends the request.
 */
ReturnCode await_segment(AgentAnchor *anchor, AgentConnectionData *acd, FunctionId fid, uint32_t wanted,
                         HSHMEMB *packet, int32_t *compCode, int32_t *reason) {
  for (;;) {
    *packet = NULL_HSHMEMB;
    const ReturnCode rc = zcpReceiveOnLink(acd->ThreadLink, packet, nullptr, heartbeat());
    if (rc == 0) {
      const auto *h = body_of<IpcSegmentHeader>(*packet, kSegmentHeader);
      if (h == nullptr || h->Code != wanted) {
        const IpcPacket *p = packet_of(*packet);
        bad_message(fid, 3, h != nullptr ? static_cast<const void *>(h) : static_cast<const void *>(packet),
                    h != nullptr ? std::min<uint32_t>(p->BodyLength, kSegmentHeader) : 8, rc);
        zcpDeletePacket(acd->ThreadLink, *packet);
        *packet = NULL_HSHMEMB;
        return xecSTOP;
      }
      const ReturnCode status = zlaCheckStatus(anchor, acd, compCode, reason);
      if (status != 0) {
        zcpDeletePacket(acd->ThreadLink, *packet);
        *packet = NULL_HSHMEMB;
      }
      return status;
    }
    if (rc == zrcC_E_INVALID_HANDLE) return xecSTOP;
    if (rc == zrcC_E_TIMEOUT) {
      if (ReturnCode health = zlaPerformHealthCheck(anchor, acd, 1); health != 0) return health;
      if (ReturnCode status = zlaCheckStatus(anchor, acd, compCode, reason); status != 0) {
        zcpShutdownIPC(acd->ConnectIpc, nullptr);
        return status;
      }
      continue;
    }
    if (!zlaPassedCode(rc)) xcsFFSTUnexpectedRC(fid, 4, rc);
    return krcE_UNEXPECTED_ERROR;
  }
}

// What a failed send of a reply or of a segment's answer does: the loop ends;
// the code the request ends with.
ReturnCode send_failed(AgentConnectionData *acd, FunctionId fid, uint32_t probe, ReturnCode rc) {
  acd->State |= zxaACD_LOOP_END;
  if (rc == zrcC_E_INVALID_HANDLE) return 0;
  if (xcsIsStopCode(rc)) return rc;
  if (!zlaPassedCode(rc)) xcsFFSTUnexpectedRC(fid, probe, rc);
  return xecSTOP;
}

/*
 * Joins a request that comes in segments into private storage. 0 with the
 * buffer and the bytes gathered, or the code that ends the request (the
 * packets and the buffer are gone then). A segment that would run past the
 * announced total, or past its own packet, refuses the whole request.
 */
ReturnCode join_segments(AgentAnchor *anchor, AgentConnectionData *acd, HSHMEMB packet, HSHMEMB replyLink,
                         uint8_t **joined, uint32_t *gathered, bool *refused, int32_t *compCode, int32_t *reason) {
  const FunctionId fid = KJFN_zlaProcessKJIRequest;
  const HSHMEMB link = acd->ThreadLink;
  *joined = nullptr;
  *gathered = 0;
  *refused = false;
  const auto *first = body_of<IpcSegmentHeader>(packet, kSegmentHeader);
  const uint32_t total = first->Total;
  if (total < sizeof(IpcRequestHeader) || total > longest_request()) {
    bad_message(fid, 1, first, 8, total);
    zcpDeletePacket(link, packet);
    *refused = true;
    return 0;
  }
  ReturnCode rc = xcsGetMem(zlaCOMPONENT, xtrFID_INDEX(fid), total, 0, reinterpret_cast<void **>(joined));
  if (rc != 0) {
    *joined = nullptr;
    zcpDeletePacket(link, packet);
    return rc;
  }
  for (;;) {
    auto *s = body_of<IpcSegmentHeader>(packet, kSegmentHeader);
    const uint32_t room = packet_of(packet)->BodyLength - kSegmentHeader;
    if (s->Length > room || s->Length > total - *gathered) {
      bad_message(fid, 1, s, 8, s->Length);
      rc = 0;
      *refused = true;
      break;
    }
    std::memcpy(*joined + *gathered, s + 1, s->Length);
    *gathered += s->Length;
    if ((s->Flags & kSegmentLast) != 0) {
      zcpDeletePacket(link, packet);
      return 0;
    }
    // The same packet asks for the next piece.
    std::memcpy(s->Identifier, "ZRSX", 4);
    s->Code = ipcZRSX;
    rc = zcpSendOnLink(link, replyLink, packet);
    if (rc != 0) {
      zcpDeletePacket(link, packet);
      rc = send_failed(acd, fid, 2, rc);
      rc = rc != 0 ? rc : xecSTOP;
      packet = NULL_HSHMEMB;
      break;
    }
    rc = await_segment(anchor, acd, fid, ipcZMSX, &packet, compCode, reason);
    if (rc != 0) {
      packet = NULL_HSHMEMB;
      break;
    }
  }
  if (packet.Set.Valid != 0) zcpDeletePacket(link, packet);
  xcsFreeMem(zlaCOMPONENT, *joined);
  *joined = nullptr;
  return rc;
}

/*
 * Sends a get reply held in private storage in segments through the plan's
 * packet; the application returns the packet for each next piece. The buffer
 * is freed; the result is the request's.
 */
ReturnCode send_segments(AgentAnchor *anchor, AgentConnectionData *acd, HSHMEMB replyLink, zlaReplyPlan *plan,
                         int32_t *compCode, int32_t *reason) {
  const FunctionId fid = KJFN_zlaProcessKJIRequest;
  const HSHMEMB link = acd->ThreadLink;
  HSHMEMB packet = plan->packet;
  plan->packet = NULL_HSHMEMB;
  ReturnCode result = 0;
  uint32_t sent = 0;
  for (;;) {
    IpcPacket *p = packet_of(packet);
    // A packet the application handed back must still hold a piece.
    if (p == nullptr || p->BodyLength <= kSegmentHeader) {
      bad_message(fid, 3, p != nullptr ? zcpPacketBody(p) : static_cast<const void *>(&packet), 8, 0);
      if (p != nullptr) zcpDeletePacket(link, packet);
      result = xecSTOP;
      break;
    }
    auto *s = static_cast<IpcSegmentHeader *>(zcpPacketBody(p));
    const uint32_t n = std::min(p->BodyLength - kSegmentHeader, plan->length - sent);
    std::memset(s, 0, kSegmentHeader);
    std::memcpy(s->Identifier, "ZMSX", 4);
    s->Code = ipcZMSX;
    s->Flags = (sent == 0 ? kSegmentFirst : 0) | (sent + n == plan->length ? kSegmentLast : 0);
    s->Length = n;
    s->Total = plan->length;
    std::memcpy(s + 1, plan->buffer + sent, n);
    sent += n;
    if (ReturnCode rc = zcpSendOnLink(link, replyLink, packet); rc != 0) {
      zcpDeletePacket(link, packet);
      result = send_failed(acd, fid, 8, rc);
      break;
    }
    if (sent == plan->length) {
      acd->State &= ~zxaACD_REPLY_OWED;
      break;
    }
    if ((result = await_segment(anchor, acd, fid, ipcZRSX, &packet, compCode, reason)) != 0) break;
  }
  xcsFreeMem(zlaCOMPONENT, plan->buffer);
  plan->buffer = nullptr;
  return result;
}

void store_reply(AgentConnectionData *acd, const char *id, uint32_t code) {
  std::memcpy(acd->ReplyId, id, 4);
  acd->ReplyCode = code;
}

}  // namespace

extern "C" ReturnCode zlaProcessKJIRequest(AgentAnchor *anchor, AgentConnectionData *acd, HSHMEMB request,
                                           HSHMEMB replyLink, int32_t *compCode, int32_t *reason) noexcept {
  const FunctionId fid = KJFN_zlaProcessKJIRequest;
  xtrFNC_ENTRY(fid);
  const HSHMEMB link = acd->ThreadLink;
  ReturnCode result = 0;
  uint8_t *joined = nullptr;
  zlaRequestBody body{nullptr, 0};
  zlaReplyPlan plan;
  bool refused = false, shortage = false, done = false;

  // 1. The body, joined when it came in segments.
  IpcPacket *p = packet_of(request);
  if (p == nullptr || p->BodyLength < sizeof(IpcRequestHeader)) {
    bad_message(fid, 5, p != nullptr ? zcpPacketBody(p) : static_cast<const void *>(&request),
                p != nullptr ? std::min<uint32_t>(p->BodyLength, 8) : 8, 0);
    if (p != nullptr) zcpDeletePacket(link, request);
    refused = true;
  } else if (static_cast<const IpcRequestHeader *>(zcpPacketBody(p))->Code == ipcZMSX) {
    uint32_t gathered = 0;
    if (p->BodyLength < kSegmentHeader) {
      bad_message(fid, 1, zcpPacketBody(p), 8, p->BodyLength);
      zcpDeletePacket(link, request);
      refused = true;
    } else {
      result = join_segments(anchor, acd, request, replyLink, &joined, &gathered, &refused, compCode, reason);
      if (result != 0) done = true;
      body = {joined, gathered};
      if (!refused && !done && gathered < sizeof(IpcRequestHeader)) {
        bad_message(fid, 1, joined, gathered, gathered);
        refused = true;
      }
    }
  } else {
    body = {static_cast<const uint8_t *>(zcpPacketBody(p)), p->BodyLength};
  }

  // 2 to 4. The handler of the request's code.
  if (!done && !refused) {
    IpcRequestHeader h;
    std::memcpy(&h, body.data, sizeof h);
    const zlaHandler handler = zlaFindHandler(h.Code);
    if (h.Code == ipcZMET) {
      acd->State = (acd->State & ~zxaACD_REPLY_OWED) | zxaACD_LOOP_END;
      if (joined != nullptr) {
        xcsFreeMem(zlaCOMPONENT, joined);
      } else if (ReturnCode rc = zcpDeletePacket(link, request); rc != 0) {
        if (!zlaPassedCode(rc)) xcsFFSTUnexpectedRC(fid, 9, rc);
        result = xecSTOP;
      }
      xtrFNC_EXIT(fid, result);
      return result;
    }
    if (handler == nullptr) {
      bad_message(fid, 5, body.data, std::min<uint32_t>(body.length, 8), h.Code);
      refused = true;
    } else {
      const IpcCodeEntry *row = zcpFindRequestCode(h.Code);
      store_reply(acd, row->Reply, row->ReplyCode);
      const ReturnCode rc = handler(anchor, acd, body, &plan);
      if (xcsIsStopCode(rc)) {
        // No reply. The request goes too: a received packet left behind would
        // be freed twice when the connection's link is disconnected.
        if (plan.packet.Set.Valid != 0) zcpDeletePacket(link, plan.packet);
        if (plan.buffer != nullptr) xcsFreeMem(zlaCOMPONENT, plan.buffer);
        if (joined != nullptr) xcsFreeMem(zlaCOMPONENT, joined);
        else
          zcpDeletePacket(link, request);
        xtrFNC_EXIT(fid, rc);
        return rc;
      }
      if (plan.refused) refused = true;
      if (plan.packet.Set.Valid == 0) {
        if (plan.buffer != nullptr) xcsFreeMem(zlaCOMPONENT, plan.buffer);
        plan.buffer = nullptr;
        shortage = rc == zrcC_E_NO_RESOURCE;
      }
    }
  }
  if (refused) {
    store_reply(acd, "ZZZZ", ipcZZZZ);
    if (plan.packet.Set.Valid != 0) zcpDeletePacket(link, plan.packet);
    if (plan.buffer != nullptr) xcsFreeMem(zlaCOMPONENT, plan.buffer);
    plan = zlaReplyPlan{};
    result = xecSTOP;
  }

  // 5. The request is freed: its joined buffer, or its packet.
  if (!done && joined != nullptr) {
    xcsFreeMem(zlaCOMPONENT, joined);
  } else if (!done && p != nullptr && body.data != nullptr) {
    if (ReturnCode rc = zcpDeletePacket(link, request); rc != 0) {
      if (!zlaPassedCode(rc)) xcsFFSTUnexpectedRC(fid, 6, rc);
      if (plan.packet.Set.Valid != 0) zcpDeletePacket(link, plan.packet);
      if (plan.buffer != nullptr) xcsFreeMem(zlaCOMPONENT, plan.buffer);
      xtrFNC_EXIT(fid, xecSTOP);
      return xecSTOP;
    }
  }
  if (shortage) {
    uint8_t *b = nullptr;
    ReturnCode rc = zcpCreatePacket(link, sizeof(IpcReplyHeader), &plan.packet);
    if (rc == 0 && (b = body_of(plan.packet, sizeof(IpcReplyHeader))) != nullptr) {
      auto *h = reinterpret_cast<IpcReplyHeader *>(b);
      std::memset(h, 0, sizeof *h);
      std::memcpy(h->Identifier, "ZZ01", 4);
      h->Code = ipcZZ01;
      h->CompCode = KJCC_FAILED;
      h->Reason = zcpZZ01_REASON;
    } else {
      if (rc != 0 && !zlaPassedCode(rc)) xcsFFSTUnexpectedRC(fid, 7, rc);
      xtrFNC_EXIT(fid, xecSTOP);
      return xecSTOP;
    }
  }

  // 6 and 7. The reply, or the error answer.
  if (done) {
  } else if (plan.buffer != nullptr && plan.length < plan.packetSize) {
    uint8_t *b = body_of(plan.packet, plan.length);
    std::memcpy(b, plan.buffer, plan.length);
    if (reinterpret_cast<const IpcReplyHeader *>(plan.buffer)->Reason == KJRC_Q_MGR_STOPPING)
      acd->State |= zxaACD_LOOP_END;
    xcsFreeMem(zlaCOMPONENT, plan.buffer);
    plan.buffer = nullptr;
  }
  if (done) {
  } else if (plan.buffer != nullptr) {
    const ReturnCode rc = send_segments(anchor, acd, replyLink, &plan, compCode, reason);
    if (rc != 0) result = rc;
  } else if (plan.packet.Set.Valid != 0) {
    if (ReturnCode rc = zcpSendOnLink(link, replyLink, plan.packet); rc == 0) {
      acd->State &= ~zxaACD_REPLY_OWED;
    } else {
      zcpDeletePacket(link, plan.packet);
      const ReturnCode failed = send_failed(acd, fid, 8, rc);
      if (failed != 0) result = failed;
    }
  } else if (ReturnCode rc = zcpSendError(link, replyLink, ipcZZZZ); rc == 0) {
    acd->State &= ~zxaACD_REPLY_OWED;
  } else {
    const ReturnCode failed = send_failed(acd, fid, 8, rc);
    if (failed != 0) result = failed;
  }
  xtrFNC_EXIT(fid, result);
  return result;
}

extern "C" ReturnCode zluSetMaxFileHandles(uint32_t) noexcept { return 0; }
