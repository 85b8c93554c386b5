/*
 * What the controller does with a packet that arrives on its link
 * (zxcProcessMessage, zxcKJIRequest; execution_controller.h).
 *
 * Any local process attached to "IPCCPSet" can put anything there, so a
 * packet that is not a well-formed request of the three the controller
 * serves is reported (at most once a minute per kind, with a count of those
 * not reported) and dropped, and its sender, when known, gets the error
 * reply 9999; the queue manager goes on. Only a stop code returned by a
 * handler ends the queue manager.
 *
 * Each request is handed the identity its sender proved for the link it came
 * from (peer_identity_table.h), which uses that proof up.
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
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

constexpr uint32_t kHeaderLength = sizeof(IpcRequestHeader);
constexpr uint32_t kShutdownLength = 16;  // the mode at offset 12
constexpr time_t kReportInterval = 60;
constexpr uint32_t kDumpLength = 64;

// Reports of packets that were dropped, one kind of each.
struct DropReports {
  time_t Last = 0;
  bool Any = false;
  uint32_t Unreported = 0;
};
DropReports notZM, unknownZM;

IpcPacket *packet_of(HSHMEMB packet) {
  void *address = nullptr;
  return xcsHSHMEMBtoPTRFn(&packet, &address) == 0 ? static_cast<IpcPacket *>(address) : nullptr;
}

void report_drop(DropReports &reports, FunctionId fid, uint32_t probe, const IpcPacket *p) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (reports.Any && now.tv_sec - reports.Last < kReportInterval) {
    ++reports.Unreported;
    return;
  }
  uint32_t length = p != nullptr ? p->BodyLength : 0;
  if (length > kDumpLength) length = kDumpLength;
  xcsFFST(34, xtrFID_INDEX(fid), probe, xecF_E_UNEXPECTED_RC,
          xcsInserts(p != nullptr ? p->BodyLength : 0, reports.Unreported),
          p != nullptr ? xcsDumpList({{"pMsg", zcpPacketBody(p), length}}) : nullptr, 0, 0);
  reports.Any = true;
  reports.Last = now.tv_sec;
  reports.Unreported = 0;
}

// Gives a request that is not served back to the set and tells its sender.
ReturnCode drop(ECAnchor *ec, HSHMEMB packet, HSHMEMB replyLink) {
  zcpDeletePacket(ec->ECLink, packet);
  if (replyLink.Set.Valid != 0) zcpSendError(ec->ECLink, replyLink, ipcZZZZ);
  return 0;
}

using Handler = ReturnCode (*)(ECAnchor *, HSHMEMB, HSHMEMB *, const zxcPeerIdentity *);

// The handler of a well-formed request, or null.
Handler handler_of(const IpcPacket *p) {
  if (p == nullptr || p->BodyLength < kHeaderLength) return nullptr;
  const auto *h = static_cast<const IpcRequestHeader *>(zcpPacketBody(p));
  if (std::memcmp(h->Identifier, "ZM", 2) != 0) return nullptr;
  switch (h->Code) {
    case ipcZMEN: return zxcEndAgent;
    case ipcZMSA: return zxcConnectAgent;
    case ipcZMSH: return p->BodyLength >= kShutdownLength ? zxcShutdownEC : nullptr;
    default: return nullptr;
  }
}

}  // namespace

extern "C" ReturnCode zxcProcessMessage(ECAnchor *ec, HSHMEMB packet, HSHMEMB replyLink) noexcept {
  xtrFNC_ENTRY(KJFN_zxcProcessMessage);
  ReturnCode rc = 0;
  const IpcPacket *p = packet_of(packet);
  if (p != nullptr && p->BodyLength >= 2 && std::memcmp(zcpPacketBody(p), "ZM", 2) == 0) {
    rc = zxcKJIRequest(ec, packet, replyLink);
  } else {
    report_drop(notZM, KJFN_zxcProcessMessage, 1, p);
    rc = drop(ec, packet, replyLink);
  }
  xtrFNC_EXIT(KJFN_zxcProcessMessage, rc);
  return rc;
}

extern "C" ReturnCode zxcKJIRequest(ECAnchor *ec, HSHMEMB packet, HSHMEMB replyLink) noexcept {
  xtrFNC_ENTRY(KJFN_zxcKJIRequest);
  ReturnCode rc = 0;
  const IpcPacket *p = packet_of(packet);
  const Handler handler = handler_of(p);
  if (handler == nullptr) {
    report_drop(unknownZM, KJFN_zxcKJIRequest, 2, p);
    rc = drop(ec, packet, replyLink);
  } else {
    zxcPeerIdentity peer{};
    const bool proved = zxcTakePeerIdentity(replyLink, &peer);
    HSHMEMB reply = NULL_HSHMEMB;
    rc = handler(ec, packet, &reply, proved ? &peer : nullptr);
    if (!xcsIsStopCode(rc)) {
      rc = 0;
      if (zcpDeletePacket(ec->ECLink, packet) != 0) rc = xecSTOP;
      ReturnCode sent = 0;
      if (reply.Set.Valid == 0) {
        sent = replyLink.Set.Valid != 0 ? zcpSendError(ec->ECLink, replyLink, ipcZZZZ) : 0;
      } else if ((sent = zcpSendOnLink(ec->ECLink, replyLink, reply)) != 0) {
        zcpDeletePacket(ec->ECLink, reply);
      }
      // A sender that has gone meanwhile is no failure of the controller's.
      if (sent != 0 && sent != zrcC_E_INVALID_HANDLE) {
        if (!zxcIsPassThrough(sent))
          xcsFFST(34, xtrFID_INDEX(KJFN_zxcKJIRequest), 1, xecF_E_UNEXPECTED_RC, xcsInserts(sent), nullptr, 0, 0);
        rc = xecSTOP;
      }
    }
  }
  xtrFNC_EXIT(KJFN_zxcKJIRequest, rc);
  return rc;
}
