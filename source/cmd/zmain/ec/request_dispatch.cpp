/*
 * What the controller does with a packet that arrives on its link
 * (zxcProcessMessage, zxcKJIRequest; execution_controller.h).
 *
 * Any local process attached to "IPCCPSet" can put anything there, so a
 * packet that is not a well-formed request of the three the controller
 * serves is reported (at most once a minute per kind, with a count of those
 * not reported; refusal_reports.h) and dropped, and its sender, when known, gets the error
 * reply 9999; the queue manager goes on. Only a stop code returned by the
 * shutdown request ends the queue manager.
 *
 * The body is copied out of the packet once, and the handler works on that
 * copy: the sender, or anyone attached, could change the packet under it.
 * Each request is handed the identity its sender proved for this very body
 * on the link it came from (peer_identity_table.h), which uses that proof up.
 *
 * The packets belong to the controller from the receive on: the request is
 * returned to the set after its handler ran (not after a stop code: the set
 * goes with the queue manager), a reply that cannot be sent is deleted.
 */
#include <time.h>

#include <cstring>

#include "ec_resources.h"
#include "execution_controller.h"
#include "ffst.h"
#include "ipc_codes.h"
#include "ipc_packets.h"
#include "peer_identity.h"
#include "refusal_reports.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

constexpr uint32_t kHeaderLength = sizeof(IpcRequestHeader);
constexpr uint32_t kShutdownLength = 16;  // the mode at offset 12
constexpr uint32_t kDumpLength = 64;
constexpr uint32_t kLongestBody = zutIDENTITY_CLAIM_BODY;

IpcPacket *packet_of(HSHMEMB packet) {
  void *address = nullptr;
  return xcsHSHMEMBtoPTRFn(&packet, &address) == 0 ? static_cast<IpcPacket *>(address) : nullptr;
}

void report_drop(FunctionId fid, uint32_t probe, const IpcPacket *p) {
  uint32_t length = p != nullptr ? p->BodyLength : 0;
  if (length > kDumpLength) length = kDumpLength;
  zxcReportRequest(fid, probe, xecF_E_UNEXPECTED_RC, p != nullptr ? p->BodyLength : 0,
                   p != nullptr ? zcpPacketBody(p) : nullptr, length);
}

// Gives a request that is not served back to the set and tells its sender.
ReturnCode drop(ECAnchor *ec, HSHMEMB packet, HSHMEMB replyLink) {
  zcpDeletePacket(ec->ECLink, packet);
  if (replyLink.Set.Valid != 0) zcpSendError(ec->ECLink, replyLink, ipcZZZZ);
  return 0;
}

using Handler = ReturnCode (*)(ECAnchor *, const zxcRequest &, HSHMEMB *);

// The handler of a well-formed request body, or null.
Handler handler_of(const uint8_t *body, uint32_t length) {
  if (length < kHeaderLength) return nullptr;
  IpcRequestHeader h;
  std::memcpy(&h, body, sizeof h);
  if (std::memcmp(h.Identifier, "ZM", 2) != 0) return nullptr;
  switch (h.Code) {
    case ipcZMEN: return zxcEndAgent;
    case ipcZMSA: return zxcConnectAgent;
    case ipcZMSH: return length >= kShutdownLength ? zxcShutdownEC : nullptr;
    default: return nullptr;
  }
}

// A failure of the controller's own handling of one request: reported, and
// the queue manager goes on.
void report_failure(uint32_t probe, ReturnCode rc) {
  if (!zxcIsPassThrough(rc)) zxcReportRequest(KJFN_zxcKJIRequest, probe, xecF_E_UNEXPECTED_RC, rc, nullptr, 0);
}

}  // namespace

extern "C" ReturnCode zxcProcessMessage(ECAnchor *ec, HSHMEMB packet, HSHMEMB replyLink) noexcept {
  xtrFNC_ENTRY(KJFN_zxcProcessMessage);
  ReturnCode rc = 0;
  const IpcPacket *p = packet_of(packet);
  if (p != nullptr && p->BodyLength >= 2 && std::memcmp(zcpPacketBody(p), "ZM", 2) == 0) {
    rc = zxcKJIRequest(ec, packet, replyLink);
  } else {
    report_drop(KJFN_zxcProcessMessage, 1, p);
    rc = drop(ec, packet, replyLink);
  }
  xtrFNC_EXIT(KJFN_zxcProcessMessage, rc);
  return rc;
}

extern "C" ReturnCode zxcKJIRequest(ECAnchor *ec, HSHMEMB packet, HSHMEMB replyLink) noexcept {
  xtrFNC_ENTRY(KJFN_zxcKJIRequest);
  ReturnCode rc = 0;
  const IpcPacket *p = packet_of(packet);
  // The longest request the controller serves fits; a longer one is none of them.
  uint8_t body[kLongestBody];
  const uint32_t length = p != nullptr && p->BodyLength <= kLongestBody ? p->BodyLength : 0;
  if (length != 0) std::memcpy(body, zcpPacketBody(p), length);
  const Handler handler = handler_of(body, length);
  if (handler == nullptr) {
    report_drop(KJFN_zxcKJIRequest, 2, p);
    rc = drop(ec, packet, replyLink);
  } else {
    zxcPeerIdentity peer{};
    const bool proved = zxcTakePeerIdentity(replyLink, body, length, &peer);
    HSHMEMB reply = NULL_HSHMEMB;
    rc = handler(ec, zxcRequest{body, length, proved ? &peer : nullptr}, &reply);
    if (!xcsIsStopCode(rc)) {
      rc = 0;
      if (const ReturnCode deleted = zcpDeletePacket(ec->ECLink, packet); deleted != 0) report_failure(3, deleted);
      ReturnCode sent = 0;
      if (reply.Set.Valid == 0) {
        sent = replyLink.Set.Valid != 0 ? zcpSendError(ec->ECLink, replyLink, ipcZZZZ) : 0;
      } else if ((sent = zcpSendOnLink(ec->ECLink, replyLink, reply)) != 0) {
        zcpDeletePacket(ec->ECLink, reply);
      }
      // A sender that has gone meanwhile is no failure of the controller's; any
      // other failure to answer one request leaves the others served.
      if (sent != 0 && sent != zrcC_E_INVALID_HANDLE) report_failure(1, sent);
    }
  }
  xtrFNC_EXIT(KJFN_zxcKJIRequest, rc);
  return rc;
}
