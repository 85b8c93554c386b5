// Stand-in for the agent's handling of call and XA requests until it is
// built: the end-thread request ends the connection without a reply (the
// library expects none); every other request is answered "ZZZZ" 9999 with
// CompCode 2 and Reason 2195, so that the application sees a queue manager
// that cannot serve the call.
#include "agent_requests.h"
#include "ipc_codes.h"
#include "ipc_packets.h"
#include "shared_memory_sets.h"
#include "kjm_rc.h"

namespace {

uint32_t request_code(HSHMEMB packet) {
  void *address = nullptr;
  if (xcsHSHMEMBtoPTRFn(&packet, &address) != 0 || address == nullptr) return 0;
  const auto *p = static_cast<const IpcPacket *>(address);
  return p->BodyLength >= sizeof(IpcRequestHeader) ? static_cast<const IpcRequestHeader *>(zcpPacketBody(p))->Code
                                                    : 0;
}

}  // namespace

extern "C" ReturnCode zlaProcessKJIRequest(AgentAnchor *, AgentConnectionData *acd, HSHMEMB packet,
                                           HSHMEMB replyLink, int32_t *, int32_t *) noexcept {
  if (request_code(packet) == ipcZMET) {
    zcpDeletePacket(acd->ThreadLink, packet);
    acd->State = (acd->State & ~zxaACD_REPLY_OWED) | zxaACD_LOOP_END;
    return 0;
  }
  return zlaReplyHeaderOnly(acd, packet, replyLink, "ZZZZ", ipcZZZZ, 2, KJRC_UNEXPECTED_ERROR);
}

extern "C" ReturnCode zlaProcessXARequest(AgentAnchor *, AgentConnectionData *acd, HSHMEMB packet,
                                          HSHMEMB replyLink, int32_t *, int32_t *) noexcept {
  return zlaReplyHeaderOnly(acd, packet, replyLink, "ZZZZ", ipcZZZZ, 2, KJRC_UNEXPECTED_ERROR);
}
