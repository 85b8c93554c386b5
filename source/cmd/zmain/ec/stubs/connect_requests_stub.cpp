// Stand-in for the connect and end-agent requests until the agent pool is
// built: neither makes a reply, so the dispatcher answers both with the error
// reply 9999, which the application library takes for a queue manager that
// is not available (2059).
#include "execution_controller.h"
#include "trace.h"

extern "C" ReturnCode zxcConnectAgent(ECAnchor *, HSHMEMB, HSHMEMB *reply, const zxcPeerIdentity *) noexcept {
  xtrFNC_ENTRY(KJFN_zxcConnectAgent);
  *reply = NULL_HSHMEMB;
  xtrFNC_EXIT(KJFN_zxcConnectAgent, 0);
  return 0;
}

extern "C" ReturnCode zxcEndAgent(ECAnchor *, HSHMEMB, HSHMEMB *reply, const zxcPeerIdentity *) noexcept {
  xtrFNC_ENTRY(KJFN_zxcEndAgent);
  *reply = NULL_HSHMEMB;
  xtrFNC_EXIT(KJFN_zxcEndAgent, 0);
  return 0;
}
