/*
 * The agent's side of the call-request tests (connection_loop.h).
 */
#include "connection_loop.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "fakes/message_store_fakes.h"
#include "internal_service_requests.h"
#include "ipc_fixture.h"
#include "kernel_fixture.h"
#include "processes.h"

namespace {
std::string agentRoot;  // in the agent's process
}  // namespace

// The connection thread's checks: the status read from the session anchor
// (2162 while the queue manager ends immediately); the application must live.
extern "C" ReturnCode zlaCheckStatus(AgentAnchor *anchor, AgentConnectionData *, int32_t *compCode,
                                     int32_t *reason) noexcept {
  anchor->LastStatus = labpSessionAnchor->Status.Status;
  if (anchor->LastStatus == 8) {
    *compCode = 2;
    *reason = KJRC_Q_MGR_STOPPING;
    return KJRC_Q_MGR_STOPPING;
  }
  return 0;
}
extern "C" ReturnCode zlaPerformHealthCheck(AgentAnchor *, AgentConnectionData *acd, uint32_t) noexcept {
  return xcsCheckProcess(acd->ApplPid);
}

// Interposes the kernel's sync-point verb: an XA branch call is recorded for
// the test; the queue manager's own units of work go on to the kernel.
extern "C" __attribute__((visibility("default"))) int32_t kpiSyncPoint(DapContext *context, zsqKernelHandle *hconn,
                                                                       XID *xid, int32_t rmid, int32_t flags,
                                                                       int32_t action, int32_t *pCompCode,
                                                                       int32_t *pReason) noexcept {
  *pCompCode = *pReason = 0;
  if (rmid != kpiALL_RESOURCE_MANAGERS) {
    kjmtest::Event(agentRoot, "sync action=" + std::to_string(action) + " rmid=" + std::to_string(rmid) +
                                  (xid == nullptr ? " no xid" : " xid format=" + std::to_string(xid->FormatId)));
    return kjmtest::kXAResult;
  }
  // The kernel's own for the queue manager's units of work; the coordinator
  // behind it is faked, so the message store's side follows here.
  using SyncPoint = int32_t (*)(DapContext *, zsqKernelHandle *, XID *, int32_t, int32_t, int32_t, int32_t *,
                                int32_t *) noexcept;
  static const auto kernel = reinterpret_cast<SyncPoint>(dlsym(RTLD_NEXT, "kpiSyncPoint"));
  const int32_t result = kernel(context, hconn, xid, rmid, flags, action, pCompCode, pReason);
  if (*pCompCode == 0 && action == kpiSYNC_COMMIT) kjmtest::Store().Commit(context);
  if (*pCompCode == 0 && action == kpiSYNC_ROLLBACK) kjmtest::Store().Backout(context);
  return result;
}

namespace kjmtest {

void Event(const std::string &root, const std::string &line) {
  FILE *f = std::fopen((root + "/events").c_str(), "a");
  if (f == nullptr) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

std::vector<std::string> Events(const std::string &root) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(root + "/events"));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

void ServeConnection(const std::string &root, const DapContext &context, HSHMEMB link, IpcHandle set,
                     int32_t applPid) {
  agentRoot = root;
  AgentAnchor anchor{};
  anchor.ECPid = getppid();
  anchor.LastStatus = 2;
  alignas(8) AgentConnectionData acd{};
  std::memcpy(acd.StrucId, zxaCONN_DATA_EYE, 4);
  acd.ThreadLink = link;
  acd.ConnectIpc = set;
  acd.ApplPid = applPid;
  std::memcpy(acd.UserName, "tester      ", 12);
  std::memcpy(acd.Context, &context, sizeof context);
  for (;;) {
    HSHMEMB request = NULL_HSHMEMB, replyLink = NULL_HSHMEMB;
    const ReturnCode rc = zcpReceiveOnLink(link, &request, &replyLink, 1);
    if (rc == zrcC_E_TIMEOUT) {
      if (xcsCheckProcess(acd.ApplPid) != 0 || access((root + "/stop-agent").c_str(), F_OK) == 0) break;
      continue;
    }
    if (rc != 0) {
      Event(root, "receive " + std::to_string(rc));
      break;
    }
    acd.State |= zxaACD_REPLY_OWED;
    int32_t compCode = 2, reason = 2195;
    // The families the call, XA and internal-service dispatchers take, as the connection's loop hands them on.
    const char family = BodyOf<char>(request)[1];
    const ReturnCode result = (family == 'X'   ? zlaProcessXARequest
                               : family == 'V' ? zlaProcessSPIRequest
                                               : zlaProcessKJIRequest)(&anchor, &acd, request, replyLink, &compCode,
                                                                       &reason);
    std::ostringstream line;
    line << "result=" << std::hex << result << " owed=" << ((acd.State & zxaACD_REPLY_OWED) != 0)
         << " end=" << ((acd.State & zxaACD_LOOP_END) != 0);
    Event(root, line.str());
    if (result != 0 || (acd.State & zxaACD_LOOP_END) != 0) break;
  }
  Event(root, "ended");
}

void PrepareQueueManager(QHandle *qmgr) {
  labpSessionAnchor->Tuning.Word[zutTUNING_IPCC_EXTENSION_SIZE] = 2 * kCallMaxReplyData;
  qmgr->Attributes.QMgr.HandleLimit = 256;
  qmgr->Attributes.QMgr.MaxMessageLength = kCallMaxMsgLength;
  qmgr->Attributes.QMgr.QMgrCCSID = 819;
}

void PrepareQueue(QHandle *queue) {
  // A local queue that takes messages: deep enough, long enough, not loaded by a store.
  LocalQAttrs &q = queue->Attributes.Local;
  q.MaxDepth = 5000;
  q.MaxMessageLength = kCallMaxMsgLength;
  q.CurrentDepth = 0;
  q.DefinitionKind = 1;
}

}  // namespace kjmtest
