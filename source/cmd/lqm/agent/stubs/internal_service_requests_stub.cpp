// Stand-in for the agent's handling of internal-service requests until it is
// built: each is answered "ZZZZ" 9999 with CompCode 2 and Reason 2195.
#include "agent_requests.h"
#include "ipc_codes.h"
#include "kjm_rc.h"

extern "C" ReturnCode zlaProcessSPIRequest(AgentAnchor *, AgentConnectionData *acd, HSHMEMB packet,
                                           HSHMEMB replyLink, int32_t *, int32_t *) noexcept {
  return zlaReplyHeaderOnly(acd, packet, replyLink, "ZZZZ", ipcZZZZ, 2, KJRC_UNEXPECTED_ERROR);
}
