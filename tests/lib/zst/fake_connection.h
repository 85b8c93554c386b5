/*
 * Connect and disconnect slots for the tests of the verbs after connect: the
 * connect reaches no agent and answers with the queue manager's CCSID, an
 * agent handle and the longest message given here; clear-up and break are
 * the real IPC ones. The verb slots are each test's own.
 */
#ifndef KJM_FAKE_CONNECTION_H
#define KJM_FAKE_CONNECTION_H

#include "zi/ipc_client.h"
#include "zst/connection_blocks.h"

namespace kjmtest {

constexpr int32_t kFakeMaxMsgLength = 4096;
constexpr int32_t kFakeQmCcsid = 819;

inline ReturnCode FakeConnect(const char *, uint32_t *, uint32_t *, CLIASAnchor *, PCD *, const char *, const char *,
                              int32_t *ccsid, uint32_t *agentHconn, int32_t *maxMsgLength, uint32_t, int32_t,
                              int32_t *, int32_t *cc, int32_t *rs) {
  *ccsid = kFakeQmCcsid;
  *agentHconn = 7;
  *maxMsgLength = kFakeMaxMsgLength;
  *cc = *rs = 0;
  return 0;
}
inline ReturnCode FakeConnectToAgent(const char *, const char *, const char *, CLIASAnchor *, PCD *, int32_t,
                                     int32_t *cc, int32_t *rs) {
  *cc = *rs = 0;
  return 0;
}
inline ReturnCode FakeDisconnect(PCD *pcd, uint32_t, int32_t *cc, int32_t *rs) {
  pcd->State &= ~zstSTATE_CONNECTED;
  *cc = *rs = 0;
  return 0;
}

inline void FillFakeConnection(FunctionArray &t) {
  t.ConnectToAgent = FakeConnectToAgent;
  t.ThreadCleanup = ziiThreadCleanup;
  t.BreakConnection = ziiBreakConnection;
  t.ClearUpAgent = ziiClearUpAgent;
  t.KJCONN = FakeConnect;
  t.KJDISC = FakeDisconnect;
}

}  // namespace kjmtest

#endif
