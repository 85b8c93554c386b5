/*
 * The transport of the IPC client: request packets (made by the application,
 * or by the agent when the agent's set is full and only its owner may extend
 * it), the exchange of a request and its reply with the agent and with the
 * execution controller, segmented requests, and the health check run at every
 * receive timeout.
 *
 * A request packet belongs to the application until it is sent; the reply
 * that comes back belongs to the caller, who deletes it. A segmented request
 * reuses one packet: the agent answers each segment with the same packet.
 *
 * Waits are in slices of the link's default timeout (10 seconds); after each
 * the controller and the agent are checked, so a dead one is noticed within
 * a slice.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "failure_reports.h"
#include "ffst.h"
#include "platform_wrappers.h"
#include "processes.h"
#include "trace.h"
#include "zi_internal.h"
#include "control_bodies.h"

namespace {

// A segmented packet starts with this header and its data follows, so the packet is created this
// much larger than the data one segment carries.
constexpr uint32_t kSegmentHeader = sizeof(IpcSegmentHeader);
// Data limit for one packet when the PCD holds no positive MaxPacketData.
constexpr int32_t kDefaultPacketData = 65536;

// A pid of zero or below counts as dead without asking the system.
bool lives(int32_t pid) { return pid > 0 && xcsCheckProcess(pid) == 0; }

// Receives the answer to a request into *packet, waiting in slices and
// checking the peers after each: 0, or the receive's failure.
ReturnCode receive_with_health_check(PCD *pcd, const HSHMEMB &link, HSHMEMB *packet, bool controller) {
  // Only a timeout keeps the loop going; every other result, success included, goes straight back.
  // When a peer is found dead the timeout code itself is returned, so callers see a nonzero rc and
  // not the health check's own code.
  for (;;) {
    ReturnCode rc = zcpReceiveOnLink(link, packet, nullptr, zcpWAIT_DEFAULT);
    if (rc != zrcC_E_TIMEOUT) return rc;
    // The controller's link needs only the controller alive. The agent's link goes through
    // ziiHealthCheck, which looks at both processes and ends the use of a dead agent.
    if (controller ? !lives(pcd->ECPid) : ziiHealthCheck(pcd, 0) != 0) return rc;
  }
}

void segment_report(uint32_t segment, uint32_t segments, const void *header) {
  xcsFFST(ziCOMPONENT, xtrFID_INDEX(KJFN_ziiVSendReceiveAgent), 1, xecF_E_UNEXPECTED_RC,
          xcsInserts(segment, segments), xcsDumpList({{"Bad Message", header, kSegmentHeader}}), 0, 0);
}

}  // namespace

// Gives null for an invalid handle, for one that cannot be turned into an address in this process,
// and for storage without the "ZCPP" eye-catcher. ziiAgentCreatePacket relies on the second case
// to notice a set it has not joined.
IpcPacket *ziPacket(const HSHMEMB &packet) noexcept {
  void *p = nullptr;
  if (packet.Set.Valid == 0 || xcsHSHMEMBtoPTRFn(&packet, &p) != 0 || p == nullptr) return nullptr;
  auto *h = static_cast<IpcPacket *>(p);
  return std::memcmp(h->StrucId, "ZCPP", 4) == 0 ? h : nullptr;
}

// Returns true only for rc 0, leaving the caller's codes untouched. Expected failures are just
// mapped to a reason; only a code not listed here produces a failure report, under the caller's
// fid and probe.
bool ziMapLinkRC(ReturnCode rc, bool attach, bool finishing, FunctionId fid, uint32_t probe, int32_t *compCode,
                 int32_t *reason) noexcept {
  switch (rc) {
    case 0:
      return true;
    case krcE_RESOURCE_PROBLEM:
      ziFail(compCode, reason, attach ? KJRC_RESOURCE_PROBLEM : KJRC_UNEXPECTED_ERROR);
      return false;
    case zrcC_E_NO_RESOURCE:
      ziFail(compCode, reason, KJRC_STORAGE_NOT_AVAILABLE);
      return false;
    case zrcC_E_INVALID_HANDLE:
    case zrcC_E_IPCC_NOT_AVAILABLE:
    case xecSTOP:
    case xecSTOP_ALL:
      // The same loss of the link reads differently by phase: a broken connection when finishing,
      // an unavailable queue manager otherwise.
      ziFail(compCode, reason, finishing ? KJRC_CONNECTION_BROKEN : KJRC_Q_MGR_NOT_AVAILABLE);
      return false;
    case krcE_STORAGE_NOT_AVAILABLE:
    case krcE_UNEXPECTED_ERROR:
      ziFail(compCode, reason, KJRC_UNEXPECTED_ERROR);
      return false;
    default:
      zutDoFFSTOnCSError(rc, ziCOMPONENT, xtrFID_INDEX(fid), probe, nullptr);
      ziFail(compCode, reason, KJRC_UNEXPECTED_ERROR);
      return false;
  }
}

// The handle is cleared even when the delete fails, so a second call does nothing. The codes
// change only on failure, which lets callers keep a reply's own result in them.
void ziDeleteReply(PCD *pcd, HSHMEMB *packet, int32_t *compCode, int32_t *reason) noexcept {
  if (packet->Set.Valid == 0) return;
  if (zcpDeletePacket(pcd->AgentLink, *packet) != 0) ziFail(compCode, reason, static_cast<int32_t>(xecSTOP));
  *packet = NULL_HSHMEMB;
}

// True means the codes could be read, not that the request succeeded: a reply carrying CompCode 2
// also returns true.
bool ziTakeReplyCodes(const HSHMEMB &reply, int32_t *compCode, int32_t *reason) noexcept {
  const auto *r = ziBody<IpcReplyHeader>(reply);
  if (r == nullptr) {
    xcsFFST(ziCOMPONENT, xtrFID_INDEX(KJFN_ziiSendReceiveAgent), 2, xecF_E_UNEXPECTED_RC, xcsInserts(), nullptr, 0,
            0);
    ziFail(compCode, reason, KJRC_UNEXPECTED_ERROR);
    return false;
  }
  *compCode = r->CompCode;
  *reason = r->Reason;
  return true;
}

// When the packet is created directly the codes are not written, so callers that test *compCode
// afterwards must set it before the call.
extern "C" ReturnCode ziiCreateIPCCPacket(PCD *pcd, HSHMEMB link, int32_t bodySize, HSHMEMB *packet,
                                          int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_ziiCreateIPCCPacket);
  ReturnCode rc = 0;
  *packet = NULL_HSHMEMB;
  // Must come before the cast to unsigned, where -1 would turn into a request for 4294967295
  // bytes.
  if (bodySize < 0) {
    xcsFFST(ziCOMPONENT, xtrFID_INDEX(KJFN_ziiCreateIPCCPacket), 14, xecF_E_UNEXPECTED_RC,
            xcsInserts(static_cast<uint32_t>(bodySize)), nullptr, 0, 0);
    ziFail(compCode, reason, static_cast<int32_t>(xecSTOP));
    rc = xecSTOP;
  } else {
    rc = zcpCreatePacket(link, static_cast<uint32_t>(bodySize), packet);
    switch (rc) {
      case 0:
        break;
      case xecS_E_NO_MEM:
      case xecS_E_MEM_NOT_ALLOC:
      case xecS_E_NEED_TO_BE_OWNER:
        // The set has no room this process may use; its owner can make some.
        if (xstEqualHSHMEMB(link, pcd->AgentLink)) rc = ziiAgentCreatePacket(pcd, link, bodySize, packet, compCode, reason);
        else
          ziFail(compCode, reason, KJRC_STORAGE_NOT_AVAILABLE);
        break;
      case zrcC_E_NO_RESOURCE:
        ziFail(compCode, reason, KJRC_STORAGE_NOT_AVAILABLE);
        break;
      case zrcC_E_INVALID_HANDLE:
        ziFail(compCode, reason, KJRC_CONNECTION_BROKEN);
        break;
      case xecSTOP:
      case xecSTOP_ALL:
        ziFail(compCode, reason, static_cast<int32_t>(xecSTOP));
        break;
      // These are folded into xecSTOP, unlike the cases above, which return the code they got.
      case krcE_STORAGE_NOT_AVAILABLE:
      case krcE_RESOURCE_PROBLEM:
      case krcE_UNEXPECTED_ERROR:
        ziFail(compCode, reason, static_cast<int32_t>(xecSTOP));
        rc = xecSTOP;
        break;
      default:
        zutDoFFSTOnCSError(rc, ziCOMPONENT, xtrFID_INDEX(KJFN_ziiCreateIPCCPacket), 115, nullptr);
        ziFail(compCode, reason, static_cast<int32_t>(xecSTOP));
        rc = xecSTOP;
        break;
    }
  }
  xtrFNC_EXIT(KJFN_ziiCreateIPCCPacket, rc);
  return rc;
}

// Needs a small request packet from the same link to ask for the big one. It calls zcpCreatePacket
// directly, because ziiCreateIPCCPacket would come back here on a full set and recurse.
extern "C" ReturnCode ziiAgentCreatePacket(PCD *pcd, HSHMEMB link, int32_t bodySize, HSHMEMB *packet,
                                           int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_ziiAgentCreatePacket);
  ReturnCode rc = 0;
  HSHMEMB request = NULL_HSHMEMB;
  *packet = NULL_HSHMEMB;
  ReturnCode c = zcpCreatePacket(link, sizeof(ziCreatePacketRequest), &request);
  if (c == xecS_E_NO_MEM || c == zrcC_E_NO_RESOURCE || c == xecS_E_MEM_NOT_ALLOC || c == xecS_E_NEED_TO_BE_OWNER) {
    ziFail(compCode, reason, KJRC_STORAGE_NOT_AVAILABLE);
    rc = c;
  } else if (xcsIsStopCode(c)) {
    ziFail(compCode, reason, static_cast<int32_t>(xecSTOP));
    rc = c;
  } else if (c != 0) {
    zutDoFFSTOnCSError(c, ziCOMPONENT, xtrFID_INDEX(KJFN_ziiAgentCreatePacket), 116, nullptr);
    ziFail(compCode, reason, static_cast<int32_t>(xecSTOP));
    rc = xecSTOP;
  }
  auto *body = rc == 0 ? ziBody<ziCreatePacketRequest>(request) : nullptr;
  if (rc == 0 && body == nullptr) {
    ziFail(compCode, reason, static_cast<int32_t>(xecSTOP));
    rc = xecSTOP;
  }
  if (rc == 0) {
    ziFillRequest(&body->Header, "ZMCP", ipcZMCP);
    body->Size = bodySize;
    // The return code is not needed: a failed exchange also sets the codes, and they decide what
    // follows. On success request now holds the agent's reply.
    ziiSendReceiveAgent(pcd, &request, compCode, reason);
    const auto *reply = *compCode != 2 ? ziBody<ziCreatePacketReply>(request) : nullptr;
    if (*compCode != 2 && reply == nullptr) ziFail(compCode, reason, KJRC_UNEXPECTED_ERROR);
    if (reply != nullptr && *compCode == 0) {
      // The packet must be one, of the size asked for, before anything is written into it.
      // It lies in the set's extension, which this process may not have joined yet.
      const HSHMEMB made = reply->Packet;
      // A valid handle that yields no packet is taken as a set not yet connected here. The connect
      // result is not tested, since the size check that follows fails if the packet still cannot
      // be reached.
      if (ziPacket(made) == nullptr && made.Set.Valid != 0) {
        HSHMEMS set = made.Set;
        HSHMEMB control = NULL_HSHMEMB;
        HMTX mutex = NULL_HMTX;
        xcsConnectSharedMem(pcd->Subpool, nullptr, 0, &set, &control, &mutex);
      }
      if (ziBody(made, static_cast<uint32_t>(bodySize)) != nullptr) *packet = made;
      else
        ziFail(compCode, reason, KJRC_UNEXPECTED_ERROR);
    }
    // The return code is the reason, so it is 0 only when the reason is 0 as well.
    rc = static_cast<ReturnCode>(*reason);
    // Separate codes keep the deletion from disturbing the agent's answer; only a failed delete
    // replaces it.
    int32_t dc = 0, dr = 0;
    ziDeleteReply(pcd, &request, &dc, &dr);
    if (dc == 2) {
      ziFail(compCode, reason, dr);
      rc = xecSTOP;
    }
  } else if (request.Set.Valid != 0) {
    // Reached with a valid handle when the request packet was created but its body could not be
    // found; it was never sent, so it is still ours to delete.
    zcpDeletePacket(link, request);
  }
  xtrFNC_EXIT(KJFN_ziiAgentCreatePacket, rc);
  return rc;
}

// The packet is both input and output: request in, reply out. The return code tells only whether
// the exchange worked; the agent's verdict is in the codes, so rc 0 can come with CompCode 2.
extern "C" ReturnCode ziiSendReceiveAgent(PCD *pcd, HSHMEMB *packet, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_ziiSendReceiveAgent);
  ReturnCode rc = zcpSendOnLink(pcd->AgentLink, NULL_HSHMEMB, *packet);
  if (rc != 0) {
    ziFail(compCode, reason, rc == zrcC_E_INVALID_HANDLE ? KJRC_CONNECTION_BROKEN : static_cast<int32_t>(xecSTOP));
  } else {
    *packet = NULL_HSHMEMB; // the agent's now
    rc = receive_with_health_check(pcd, pcd->AgentLink, packet, false);
    if (rc != 0) ziFail(compCode, reason, KJRC_CONNECTION_BROKEN);
    else
      ziTakeReplyCodes(*packet, compCode, reason);
  }
  // After a failed send the request is still ours and is deleted here. The caller gets a null
  // handle on every failure and must not delete anything.
  if (rc != 0 && packet->Set.Valid != 0) {
    zcpDeletePacket(pcd->AgentLink, *packet);
    *packet = NULL_HSHMEMB;
  }
  xtrFNC_EXIT(KJFN_ziiSendReceiveAgent, rc);
  return rc;
}

extern "C" ReturnCode ziiSendReceiveEC(PCD *pcd, HSHMEMB *packet, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_ziiSendReceiveEC);
  ReturnCode rc = 0;
  // Checked before sending, so that no request is queued to a controller that is gone and no slice
  // is spent waiting for it.
  if ((pcd->State & zstSTATE_BROKEN) != 0 || !lives(pcd->ECPid)) {
    ziFail(compCode, reason, KJRC_CONNECTION_BROKEN);
    rc = xecSTOP;
  } else if ((rc = zcpSendOnLink(pcd->ECLink, NULL_HSHMEMB, *packet)) != 0) {
    ziFail(compCode, reason, KJRC_CONNECTION_BROKEN);
  } else {
    *packet = NULL_HSHMEMB;
    rc = receive_with_health_check(pcd, pcd->ECLink, packet, true);
    if (rc != 0) ziFail(compCode, reason, KJRC_CONNECTION_BROKEN);
    else
      ziTakeReplyCodes(*packet, compCode, reason);
  }
  // After a stop the packet may be anybody's: it is forgotten, not deleted.
  if (rc != 0 && packet->Set.Valid != 0) {
    if (rc != xecSTOP) zcpDeletePacket(pcd->ECLink, *packet);
    *packet = NULL_HSHMEMB;
  }
  xtrFNC_EXIT(KJFN_ziiSendReceiveEC, rc);
  return rc;
}

// Returns the first failing check's code. With the controller dead the agent is neither checked
// nor finished with.
extern "C" ReturnCode ziiHealthCheck(PCD *pcd, uint32_t) noexcept {
  xtrFNC_ENTRY(KJFN_ziiHealthCheck);
  ReturnCode rc = xcsCheckProcess(pcd->ECPid);
  if (rc == 0) {
    rc = xcsCheckProcess(pcd->AgentPid);
    if (rc != 0) {
      // Throwaway codes: whoever was waiting reports the broken connection in its own.
      int32_t cc = 0, r = 0;
      ziiFinishedWithAgent(pcd, &cc, &r);
    }
  }
  xtrFNC_EXIT(KJFN_ziiHealthCheck, rc);
  return rc;
}

// Gathers the pieces, in order, into one packet or a run of segments. pieceReasons gives for each
// piece the reason to report if it is unreadable, or ziPIECE_OURS to skip the test. *compCode must
// not be 2 on entry. With rc 0 the caller owns *reply, even if the agent refused the request;
// otherwise *reply is null.
extern "C" ReturnCode ziiVSendReceiveAgent(PCD *pcd, uint32_t pieces, const void *const *addresses,
                                           const uint32_t *lengths, const int32_t *pieceReasons, HSHMEMB *reply,
                                           int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_ziiVSendReceiveAgent);
  ReturnCode rc = 0;
  *reply = NULL_HSHMEMB;
  HSHMEMB packet = NULL_HSHMEMB;
  // 64 bits wide, so that adding 32-bit lengths cannot wrap round and slip under the INT32_MAX
  // test.
  uint64_t total = 0;
  // Caller storage is proven readable before any of it is copied.
  for (uint32_t i = 0; i < pieces && rc == 0; ++i) {
    total += lengths[i];
    // An empty piece is not tested, and nothing is copied from it later, so its address may be
    // null.
    if (lengths[i] != 0 && pieceReasons[i] != ziPIECE_OURS && xcsCheckPointer(addresses[i], lengths[i], 1) != 0) {
      ziFail(compCode, reason, pieceReasons[i]);
      rc = static_cast<ReturnCode>(pieceReasons[i]);
    }
  }
  if (rc == 0 && total > INT32_MAX) {
    ziFail(compCode, reason, KJRC_DATA_LENGTH_ERROR);
    rc = KJRC_DATA_LENGTH_ERROR;
  }
  const uint32_t maxData = pcd->MaxPacketData > 0 ? static_cast<uint32_t>(pcd->MaxPacketData) : kDefaultPacketData;
  const bool segmented = total > maxData;
  // Rounds up, then spreads the data evenly instead of filling all but the last. With a limit of
  // 65536 and 140000 bytes: 3 segments with room for 46667, carrying 46667, 46667 and 46666. The
  // header comes on top of the limit.
  const uint32_t segments = segmented ? static_cast<uint32_t>((total + maxData - 1) / maxData) : 1;
  const uint32_t room = static_cast<uint32_t>((total + segments - 1) / segments);
  const uint32_t packetSize = segmented ? room + kSegmentHeader : static_cast<uint32_t>(total);
  if (rc == 0) {
    ziiCreateIPCCPacket(pcd, pcd->AgentLink, static_cast<int32_t>(packetSize), &packet, compCode, reason);
    if (*compCode == 2) rc = static_cast<ReturnCode>(*reason);
  }
  // The read position lives outside the segment loop, so a piece can straddle packets. With pieces
  // of 40000 and 100000 and room 46667, the first segment takes 40000 + 6667 and the second
  // resumes at byte 6667 of the second piece.
  uint32_t piece = 0, within = 0;
  for (uint32_t segment = 0; rc == 0 && segment < segments; ++segment) {
    // Looked up again for each segment, since the packet has been with the agent in between.
    uint8_t *body = ziBody(packet, packetSize);
    if (body == nullptr) {
      segment_report(segment, segments, ziBody(packet, 0));
      ziFail(compCode, reason, KJRC_UNEXPECTED_ERROR);
      rc = KJRC_UNEXPECTED_ERROR;
      break;
    }
    uint8_t *to = body;
    uint32_t space = packetSize;
    IpcSegmentHeader h{};
    if (segmented) {
      std::memcpy(h.Identifier, "ZMSX", 4);
      h.Code = ipcZMSX;
      // Segmenting implies at least two segments, so the first is never also the last.
      h.Flags = segment == 0 ? zcpSEGMENT_FIRST : segment + 1 == segments ? zcpSEGMENT_LAST : zcpSEGMENT_MIDDLE;
      h.Total = static_cast<uint32_t>(total);
      to += kSegmentHeader;
      space = room;
    }
    uint32_t copied = 0;
    while (copied < space && piece < pieces) {
      // For an empty piece n is 0 and within already equals its length, so the loop steps past it
      // instead of stalling.
      const uint32_t n = std::min(space - copied, lengths[piece] - within);
      if (n != 0) std::memcpy(to + copied, static_cast<const uint8_t *>(addresses[piece]) + within, n);
      copied += n;
      within += n;
      if (within == lengths[piece]) {
        ++piece;
        within = 0;
      }
    }
    if (segmented) {
      // The header goes in after the data because only now is the copied length known; the last
      // segment may be shorter than room, and BodyLength must follow it.
      h.Length = copied;
      std::memcpy(body, &h, sizeof h);
      IpcPacket *p = ziPacket(packet);
      p->BodyLength = kSegmentHeader + copied;
    }
    const bool last = segment + 1 == segments;
    // Kept to check that the agent hands back this very packet.
    const HSHMEMB sent = packet;
    ReturnCode s = zcpSendOnLink(pcd->AgentLink, NULL_HSHMEMB, packet);
    if (s != 0) {
      ziFail(compCode, reason, s == zrcC_E_INVALID_HANDLE ? KJRC_CONNECTION_BROKEN : static_cast<int32_t>(xecSTOP));
      rc = s;
      break;
    }
    // Cleared while the agent has it, so the cleanup at the end cannot delete a packet that is not
    // ours.
    packet = NULL_HSHMEMB;
    HSHMEMB *into = last ? reply : &packet;
    if ((s = receive_with_health_check(pcd, pcd->AgentLink, into, false)) != 0) {
      ziFail(compCode, reason, KJRC_CONNECTION_BROKEN);
      rc = s;
      break;
    }
    if (last) {
      if (!ziTakeReplyCodes(*reply, compCode, reason)) rc = KJRC_UNEXPECTED_ERROR;
      else
        xtr_data(ziCOMPONENT, 29, ziBody(*reply, 0), std::min<uint32_t>(20, ziPacket(*reply)->BodyLength));
      break;
    }
    // An intermediate answer is the same packet, handed back for the next segment.
    const auto *a = ziBody<IpcSegmentHeader>(packet);
    // An error answer counts only with Reserved2 set, and may arrive in a different packet.
    // Anything else must be the packet just sent, with code ZRSX or ZZ01.
    const bool error = a != nullptr && (a->Code == ipcZZ01 || a->Code == ipcZZZZ) && a->Reserved2 != 0;
    if (a == nullptr || (!error && (!xstEqualHSHMEMB(packet, sent) || (a->Code != ipcZRSX && a->Code != ipcZZ01)))) {
      segment_report(segment, segments, a != nullptr ? static_cast<const void *>(a) : &h);
      ziFail(compCode, reason, KJRC_UNEXPECTED_ERROR);
      rc = KJRC_UNEXPECTED_ERROR;
    } else if (a->Reserved2 != 0) {
      // The same bytes are read as a reply header. CompCode is stored after ziFail so that the
      // agent's value stands; a nonzero reason ends the loop, leaving the remaining segments
      // unsent.
      const auto *r = reinterpret_cast<const IpcReplyHeader *>(a);
      ziFail(compCode, reason, r->Reason);
      *compCode = r->CompCode;
      rc = static_cast<ReturnCode>(r->Reason);
    } else {
      xtr_data(ziCOMPONENT, 29, a, kSegmentHeader);
    }
  }
  if (rc != 0) {
    // Covers an unsent packet, or an intermediate answer that stopped the run; a final reply whose
    // codes could not be read is in *reply.
    if (packet.Set.Valid != 0) zcpDeletePacket(pcd->AgentLink, packet);
    if (reply->Set.Valid != 0) zcpDeletePacket(pcd->AgentLink, *reply);
    *reply = NULL_HSHMEMB;
  }
  xtrFNC_EXIT(KJFN_ziiVSendReceiveAgent, rc);
  return rc;
}
