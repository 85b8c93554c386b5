/*
 * The loop that serves one application connection in the agent
 * (zlaMainThread and its helpers; agent_process.h): on a thread of its own
 * in a threaded agent, on the main thread in a one-connection agent. It
 * receives the connection's requests, checks the queue manager's status,
 * hands each request to its family's handler (agent_requests.h), answers
 * what the handlers left unanswered, watches the controller and the
 * application, and at its end releases the connection's link and kernel
 * resources and gives its count back to the anchor.
 *
 * Records: the connection's AgentConnectionData, whose agent fields the
 * serving thread alone writes (State bits 0x10, 0x20, 0x80, 0x100, 0x800,
 * 0x2000; the controller sets only 0x40); the thread's kernel context in
 * thread storage, copied into the block for dumps.
 *
 * Locks: the anchor's Mutex only around the link's connect and disconnect
 * and around the end's updates of the counts and states; the per-request
 * path takes none.
 *
 * A fault (signal) while a request is served returns to the loop's trap
 * point: the connection ends with 0x40406109 and a report, without a reply,
 * and the agent drains (threaded) or ends (one-connection); the other
 * connections go on. A thread that ends without its own end processing is
 * counted by the thread-end routine instead.
 */
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstring>
#include <thread>

#include "agent_connection_context.h"
#include "agent_process.h"
#include "agent_requests.h"
#include "common_services.h"
#include "failure_reports.h"
#include "ffst.h"
#include "ipc_codes.h"
#include "ipc_packets.h"
#include "lqm/kernel/kernel_anchor.h"
#include "mutex_semaphores.h"
#include "processes.h"
#include "queue_manager_status.h"
#include "recovery.h"
#include "shared_memory_sets.h"
#include "threads.h"
#include "trace.h"
#include "zs/connection_tables.h"
#include "zs/kernel_interface.h"

namespace {

constexpr uint32_t kResLink = 0x1;
constexpr uint32_t kResKernel = 0x2;
constexpr uint32_t kServingStates = zxaSTATE_READY | zxaSTATE_SERVING | zxaSTATE_DRAINING;
// A busy connection looks at the controller and the application at the first request after
// this much time since it last looked: each look reads both processes' entries in /proc, which
// costs as much as dozens of requests.
constexpr std::chrono::milliseconds kHealthSpan{200};
constexpr uint16_t kDestructorId = 1;
constexpr uint32_t kFinalReplyLength = sizeof(IpcReplyHeader);

// The serving thread's own state; it survives a fault's return to the trap point.
struct ThreadState {
  int32_t CompCode;
  int32_t Reason;
};
thread_local ThreadState self;
// The reply link of the request in hand, kept across a fault in thread storage.
thread_local HSHMEMB inHand;
// Connection threads made and not yet gone (zlaThreadComing).
std::atomic<int32_t> threadsAtWork{0};

bool is_null(const HSHMEMB &b) { return b.Set.Valid == 0; }
bool same_block(const HSHMEMB &a, const HSHMEMB &b) {
  return !is_null(a) && !is_null(b) && a.Offset == b.Offset && a.Shmid == b.Shmid;
}

ReturnCode take(HMTX mutex) {
  const ReturnCode rc = xcsRequestMutexSem(mutex, -1);
  return rc == xecL_W_SEM_OWNER_DIED ? 0 : rc;
}

void report_cs(FunctionId fid, uint32_t probe, ReturnCode rc) {
  if (!zlaIsPassed(rc)) zutDoFFSTOnCSError(rc, zlaCOMPONENT, xtrFID_INDEX(fid), probe, nullptr);
}

void reset_reply(AgentConnectionData *acd) {
  std::memcpy(acd->ReplyId, "ZZZZ", 4);
  acd->ReplyCode = ipcZZZZ;
  self.CompCode = 2;
  self.Reason = KJRC_UNEXPECTED_ERROR;
}

// The link the application sends this connection's requests from.
HSHMEMB sender_link(const AgentAnchor *a, const AgentConnectionData *acd) {
  return a->Threaded != 0 ? acd->AgentLink : acd->OwnLink;
}

// Steps 3 to 7: the registration, the kernel, the link and the loop. The loop's code.
ReturnCode serve(AgentAnchor *a, AgentConnectionData *acd, HSHMEMB packet, HSHMEMB replyLink) {
  ReturnCode rc = xcsRegisterDestructor(zlaThreadDestructor, kDestructorId, acd, nullptr);
  if (rc != 0) {
    report_cs(KJFN_zlaMainThread, 18, rc);
    return xecSTOP;
  }
  acd->State |= zxaACD_RUNNING;
  acd->ThreadResources = 0;
  acd->ThreadId = zutQueryThreadId();
  acd->Result = 0;

  // The handlers reach the connection's kernel context through zlaContext.
  DapContext fresh{};
  fresh.Subpool = hPool;
  fresh.ThreadAnchorBlock = NULL_HSHMEMB;
  fresh.Options = zslDAP_CONTEXT_OPTIONS;
  fresh.Subpool2 = hPoolIpcc;
  std::memcpy(acd->Context, &fresh, sizeof fresh);
  zlaServeContext(acd);
  int32_t compCode = 0, reason = 0;
  kpiInitialise(zlaContext(acd), &compCode, &reason);
  zlaSaveContext(acd);
  if (compCode != 0) {
    if (reason != 0 && !zlaIsPassed(static_cast<ReturnCode>(reason)))
      xcsFFST(zlaCOMPONENT, xtrFID_INDEX(KJFN_zlaMainThread), 19, xecF_E_UNEXPECTED_RC,
              xcsInserts(static_cast<uint32_t>(reason)), nullptr, 0, 0);
    return xecSTOP;
  }
  acd->ThreadResources |= kResKernel;

  if (a->Threaded != 0) {
    HSHMEMB link = NULL_HSHMEMB;
    if (take(a->Mutex) == 0) {
      rc = zcpConnectLink(hPoolIpcc, nullptr, 1, acd->ConnectIpc, zcpLINK_SERVER, -1, &link);
      xcsReleaseMutexSem(a->Mutex);
    } else {
      rc = zcpConnectLink(hPoolIpcc, nullptr, 1, acd->ConnectIpc, zcpLINK_SERVER, -1, &link);
    }
    if (rc != 0) {
      if (!zlaIsPassed(rc))
        xcsFFST(zlaCOMPONENT, xtrFID_INDEX(KJFN_zlaMainThread), 20, xecF_E_UNEXPECTED_RC, xcsInserts(rc), nullptr,
                0, 0);
      return zapE_UNEXPECTED_ERROR;
    }
    acd->ThreadLink = link;
    acd->ThreadResources |= kResLink;
  } else {
    acd->ThreadLink = a->MainLink;
  }

  const int32_t heartbeat = static_cast<int32_t>(labpSessionAnchor->Tuning.Word[zutTUNING_AGENT_HEARTBEAT_LEN]);
  int32_t timeout = heartbeat > 0 ? heartbeat : 10;
  auto healthDue = std::chrono::steady_clock::now() + kHealthSpan;
  bool first = !is_null(packet);
  rc = 0;
  while ((acd->State & zxaACD_LOOP_END) == 0 && (a->StateWord & ~kServingStates) == 0) {
    reset_reply(acd);
    HSHMEMB from = replyLink;
    ReturnCode got = 0;
    if (!first) {
      packet = NULL_HSHMEMB;
      from = NULL_HSHMEMB;
      got = zcpReceiveOnLink(acd->ThreadLink, &packet, &from, timeout);
    }
    first = false;
    replyLink = from;
    if (got == 0 && !same_block(from, sender_link(a, acd))) {
      // Not this connection's application: answered and dropped, the connection goes on.
      zcpDeletePacket(acd->ThreadLink, packet);
      if (!is_null(from)) zcpSendError(acd->ThreadLink, from, ipcZZZZ);
      continue;
    }
    if (got == 0) {
      inHand = from;
      acd->State |= zxaACD_REPLY_OWED;
      rc = zlaCheckStatus(a, acd, &self.CompCode, &self.Reason);
      if (rc == 0) {
        rc = zlaProcessMessage(a, acd, packet, from, &self.CompCode, &self.Reason);
        zlaSaveContext(acd);
      } else {
        zcpDeletePacket(acd->ThreadLink, packet);
      }
      if (!xcsIsStopCode(rc) && std::chrono::steady_clock::now() >= healthDue) {
        healthDue = std::chrono::steady_clock::now() + kHealthSpan;
        rc = zlaPerformHealthCheck(a, acd, 0);
        if (rc != 0) {
          timeout = 0;
          rc = 0;
        }
      }
    } else if (got == zrcC_E_INVALID_HANDLE) {
      rc = zlaCheckStatus(a, acd, &self.CompCode, &self.Reason);
      if (rc == 0) rc = xecSTOP;
    } else if (got == zrcC_E_TIMEOUT) {
      const ReturnCode health = zlaPerformHealthCheck(a, acd, 1);
      if (health != 0 && timeout == 0) {
        rc = health;
      } else if (health != 0) {
        timeout = 0;
      } else if ((rc = zlaCheckStatus(a, acd, &self.CompCode, &self.Reason)) != 0) {
        uint32_t waiting = 0;
        zcpShutdownIPC(acd->ConnectIpc, &waiting);
      }
    } else if (zlaIsPassed(got)) {
      rc = got;
    } else {
      xcsFFST(zlaCOMPONENT, xtrFID_INDEX(KJFN_zlaMainThread), 21, xecF_E_UNEXPECTED_RC, xcsInserts(got), nullptr, 0,
              0);
      rc = zapE_UNEXPECTED_ERROR;
    }
    if (rc != 0) {
      acd->State |= zxaACD_LOOP_END;
      break;
    }
  }
  return rc;
}

// Step 8c: the reply the handlers left owed.
void final_reply(AgentConnectionData *acd, HSHMEMB replyLink) {
  HSHMEMB reply = NULL_HSHMEMB;
  void *address = nullptr;
  if (zcpCreatePacket(acd->ThreadLink, kFinalReplyLength, &reply) == 0 && xcsHSHMEMBtoPTRFn(&reply, &address) == 0 &&
      address != nullptr) {
    auto *h = static_cast<IpcReplyHeader *>(zcpPacketBody(static_cast<IpcPacket *>(address)));
    std::memcpy(h->Identifier, acd->ReplyId, 4);
    h->Code = acd->ReplyCode;
    h->Reserved = 0;
    h->CompCode = self.CompCode;
    h->Reason = self.Reason;
    if (zcpSendOnLink(acd->ThreadLink, replyLink, reply) != 0) zcpDeletePacket(acd->ThreadLink, reply);
  } else {
    if (!is_null(reply)) zcpDeletePacket(acd->ThreadLink, reply);
    zcpSendError(acd->ThreadLink, replyLink, ipcZZZZ);
  }
  acd->State &= ~zxaACD_REPLY_OWED;
}

}  // namespace

extern "C" ReturnCode zlaReplyHeaderOnly(AgentConnectionData *acd, HSHMEMB packet, HSHMEMB replyLink,
                                         const char *identifier, uint32_t code, int32_t compCode,
                                         int32_t reason) noexcept {
  zcpDeletePacket(acd->ThreadLink, packet);
  HSHMEMB reply = NULL_HSHMEMB;
  void *address = nullptr;
  ReturnCode rc = zcpCreatePacket(acd->ThreadLink, kFinalReplyLength, &reply);
  if (rc == 0 && (rc = xcsHSHMEMBtoPTRFn(&reply, &address)) == 0 && address != nullptr) {
    auto *h = static_cast<IpcReplyHeader *>(zcpPacketBody(static_cast<IpcPacket *>(address)));
    std::memcpy(h->Identifier, identifier, 4);
    h->Code = code;
    h->Reserved = 0;
    h->CompCode = compCode;
    h->Reason = reason;
    if ((rc = zcpSendOnLink(acd->ThreadLink, replyLink, reply)) != 0) zcpDeletePacket(acd->ThreadLink, reply);
  } else if (!is_null(reply)) {
    zcpDeletePacket(acd->ThreadLink, reply);
  }
  acd->State &= ~zxaACD_REPLY_OWED;
  return rc;
}

extern "C" ReturnCode zlaPerformHealthCheck(AgentAnchor *a, AgentConnectionData *acd, uint32_t extend) noexcept {
  xtrFNC_ENTRY(KJFN_zlaPerformHealthCheck);
  ReturnCode rc = zlaControllerLives(a) ? 0 : static_cast<ReturnCode>(xecP_E_INVALID_PID);
  if (rc == 0) rc = xcsCheckProcess(acd->ApplPid);
  // Extents other processes added to the agent's IPC sets are mapped here.
  if (rc == 0 && extend != 0) xcsCheckExtendMemory(hPoolIpcc);
  xtrFNC_EXIT(KJFN_zlaPerformHealthCheck, rc);
  return rc;
}

extern "C" ReturnCode zlaCheckStatus(AgentAnchor *a, AgentConnectionData *, int32_t *compCode,
                                     int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zlaCheckStatus);
  ReturnCode rc = 0;
  // While the queue manager runs the word is read without its mutex.
  uint32_t status = labpSessionAnchor->Status.Status;
  a->LastStatus = status;
  if (status != zapSTATUS_RUNNING) {
    if ((rc = zapInquireStatus(&status)) != 0) {
      if (!zlaIsPassed(rc))
        xcsFFST(zlaCOMPONENT, xtrFID_INDEX(KJFN_zlaCheckStatus), 0, xecF_E_UNEXPECTED_RC, xcsInserts(rc), nullptr, 0,
                0);
      *compCode = 2;
      *reason = KJRC_UNEXPECTED_ERROR;
      rc = xecSTOP_ALL;
    } else {
      a->LastStatus = status;
    }
  }
  if (rc == 0 && status == zapSTATUS_ENDING_IMMEDIATELY) {
    *compCode = 2;
    *reason = KJRC_Q_MGR_STOPPING;
    rc = KJRC_Q_MGR_STOPPING;
  }
  xtrFNC_EXIT(KJFN_zlaCheckStatus, rc);
  return rc;
}

extern "C" ReturnCode zlaProcessMessage(AgentAnchor *a, AgentConnectionData *acd, HSHMEMB packet, HSHMEMB replyLink,
                                        int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zlaProcessMessage);
  ReturnCode rc = xecSTOP;
  void *address = nullptr;
  const IpcPacket *p = xcsHSHMEMBtoPTRFn(&packet, &address) == 0 ? static_cast<const IpcPacket *>(address) : nullptr;
  char family[4] = {0, 0, 0, 0};
  if (p != nullptr) std::memcpy(family, zcpPacketBody(p), p->BodyLength < 4 ? p->BodyLength : 4);
  if (p != nullptr && p->BodyLength >= sizeof(IpcRequestHeader) && family[0] == 'Z' &&
      (family[1] == 'M' || family[1] == 'V' || family[1] == 'X')) {
    rc = family[1] == 'M'   ? zlaProcessKJIRequest(a, acd, packet, replyLink, compCode, reason)
         : family[1] == 'V' ? zlaProcessSPIRequest(a, acd, packet, replyLink, compCode, reason)
                            : zlaProcessXARequest(a, acd, packet, replyLink, compCode, reason);
  } else {
    xcsFFST(zlaCOMPONENT, xtrFID_INDEX(KJFN_zlaProcessMessage), family[0] != 'Z' ? 26 : 27, xecF_E_UNEXPECTED_RC,
            xcsInserts(), xcsDumpList({{"BadPacket", family, sizeof family}}), 0, 0);
    if (p != nullptr) zcpDeletePacket(acd->ThreadLink, packet);
  }
  xtrFNC_EXIT(KJFN_zlaProcessMessage, rc);
  return rc;
}

extern "C" void zlaMainThread(AgentConnectionData *acd, HSHMEMB packet, HSHMEMB replyLink) noexcept {
  xtrFNC_ENTRY(KJFN_zlaMainThread);
  AgentAnchor *const a = pAgentAnchor;
  const bool ownThread = a->Threaded != 0;
  volatile ReturnCode rc = 0;
  volatile bool joined = false, trapped = false;
  xehRecoveryFrame frame;
  inHand = replyLink;
  if (ownThread) {
    SubpoolHandle join = hPool;
    ReturnCode r = xcsInitialize(xcsINIT_JOIN, 0, nullptr, nullptr, &join);
    if (r == xecI_I_ALREADY_INIT) r = 0;
    if (r != 0) {
      zutDoFFSTOnCSError(r, zlaCOMPONENT, xtrFID_INDEX(KJFN_zlaMainThread), 0, nullptr);
      rc = r;
    } else {
      joined = true;
    }
  }
  if (rc == 0) {
    if (sigsetjmp(frame.Env, 1) != 0) {
      // A fault while serving: the handler has popped the point.
      trapped = false;
      self.CompCode = 2;
      self.Reason = KJRC_UNEXPECTED_ERROR;
      rc = xecSTOP;
    } else if (const ReturnCode pushed = xehPushRecovery(&frame); pushed != 0) {
      zutDoFFSTOnCSError(pushed, zlaCOMPONENT, xtrFID_INDEX(KJFN_zlaMainThread), 18, nullptr);
      rc = xecSTOP;
    } else {
      trapped = true;
      rc = serve(a, acd, packet, replyLink);
    }
  }
  const ReturnCode code = rc;
  if (xcsIsStopCode(code))
    xcsFFST(zlaCOMPONENT, xtrFID_INDEX(KJFN_zlaMainThread), 25, code, xcsInserts(code),
            xcsDumpList({{"AgentAnchor", a, zxaANCHOR_SIZE}, {"ACD", acd, zxaCONN_DATA_SIZE}}), 0, 0);
  if (trapped) {
    if (const ReturnCode popped = xehPopRecovery(&frame); popped != 0)
      zutDoFFSTOnCSError(popped, zlaCOMPONENT, xtrFID_INDEX(KJFN_zlaMainThread), 22, nullptr);
    trapped = false;
  }
  if ((acd->State & zxaACD_REPLY_OWED) != 0 && !xcsIsStopCode(code) && !is_null(acd->ThreadLink))
    final_reply(acd, inHand);
  acd->State &= ~zxaACD_REPLY_OWED;
  // A threaded connection that stops tells its application at once: its set
  // refuses further requests and a waiting receive is woken to see that.
  if (xcsIsStopCode(code) && ownThread && !is_null(acd->AgentLink)) {
    uint32_t waiting = 0;
    zcpShutdownIPC(acd->ConnectIpc, &waiting);
    zcpCancelReceive(acd->AgentLink);
  }
  if ((acd->ThreadResources & kResLink) != 0) {
    const ReturnCode taken = take(a->Mutex);
    if (taken != 0) zutDoFFSTOnCSError(taken, zlaCOMPONENT, xtrFID_INDEX(KJFN_zlaMainThread), 25, nullptr);
    zcpDisconnectLink(acd->ThreadLink, 0);
    acd->ThreadResources &= ~kResLink;
    if (taken == 0) {
      if (const ReturnCode released = xcsReleaseMutexSem(a->Mutex); released != 0)
        zutDoFFSTOnCSError(released, zlaCOMPONENT, xtrFID_INDEX(KJFN_zlaMainThread), 26, nullptr);
    }
  }
  acd->ThreadLink = NULL_HSHMEMB;
  if ((acd->ThreadResources & kResKernel) != 0) {
    PerConnData *pcd = nullptr;
    zsqKernelHandle hconn = zsqNULL_KERNEL_HANDLE;
    if (acd->PerConnData != 0 && zsqVerifyPCD(acd->PerConnData, &pcd) == 0 && pcd != nullptr)
      hconn = pcd->KernelConnection;
    int32_t compCode = 0, reason = 0;
    kpiTerminate(zlaContext(acd), &hconn, &compCode, &reason);
    acd->ThreadResources &= ~kResKernel;
  }
  zsqTerminate(&acd->PerConnData);
  xcsUnregisterDestructor(zlaThreadDestructor, kDestructorId, acd, 0);
  const ReturnCode taken = take(a->Mutex);
  if (taken != 0) zutDoFFSTOnCSError(taken, zlaCOMPONENT, xtrFID_INDEX(KJFN_zlaMainThread), 23, nullptr);
  acd->State |= zxaACD_THREAD_FINISHED | ((acd->State & zxaACD_END_REQUESTED) == 0 ? zxaACD_FINISHED_WITHOUT_END : 0);
  if (xcsIsStopCode(code)) a->StateWord |= ownThread ? zxaSTATE_DRAINING : zxaSTATE_ENDING;
  if (a->ConnCount > 0) --a->ConnCount;
  if (ownThread) ++a->ThreadsEnded;
  acd->ThreadIdHandle = acd->SecondIdHandle = 0;
  // The last connection of an ending queue manager: the main thread, waiting
  // for a connect that cannot come, is woken to end the agent.
  const uint32_t status = __atomic_load_n(&labpSessionAnchor->Status.Status, __ATOMIC_SEQ_CST);
  const bool lastOfEnd = ownThread && a->ConnCount == 0 &&
                         (status == zapSTATUS_ENDING_CONTROLLED || status == zapSTATUS_ENDING_IMMEDIATELY);
  if (taken == 0) {
    if (const ReturnCode released = xcsReleaseMutexSem(a->Mutex); released != 0)
      zutDoFFSTOnCSError(released, zlaCOMPONENT, xtrFID_INDEX(KJFN_zlaMainThread), 24, nullptr);
  }
  if (lastOfEnd) (void)zcpCancelReceive(a->MainLink);
  zlaEndContext(acd);
  acd->Result = static_cast<int32_t>(code);
  if (joined) xcsTerminate(hPool, xcsTERM_DISCONNECT);
  xtrFNC_EXIT(KJFN_zlaMainThread, code);
}

extern "C" void zlaCallMainThread(void *acd) noexcept {
  zlaMainThread(static_cast<AgentConnectionData *>(acd), NULL_HSHMEMB, NULL_HSHMEMB);
  zlaThreadGone();
}

void zlaThreadComing(void) noexcept { threadsAtWork.fetch_add(1, std::memory_order_seq_cst); }
void zlaThreadGone(void) noexcept { threadsAtWork.fetch_sub(1, std::memory_order_seq_cst); }

bool zlaWaitForThreads(uint32_t seconds) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (threadsAtWork.load(std::memory_order_seq_cst) > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return threadsAtWork.load(std::memory_order_seq_cst) <= 0;
}

extern "C" void zlaThreadDestructor(uint16_t, void *arg) noexcept {
  xtrFNC_ENTRY(KJFN_zlaThreadDestructor);
  auto *acd = static_cast<AgentConnectionData *>(arg);
  AgentAnchor *a = pAgentAnchor;
  ReturnCode rc = a != nullptr ? xcsRequestMutexSem(a->Mutex, -1) : static_cast<ReturnCode>(xecSTOP);
  if (rc != 0 && rc != xecL_W_SEM_OWNER_DIED) {
    report_cs(KJFN_zlaThreadDestructor, 1, rc);
  } else {
    xtr_data_detail(zlaCOMPONENT, xtrFID_INDEX(KJFN_zlaThreadDestructor), 2, acd, zxaCONN_DATA_SIZE);
    xtr_data_detail(zlaCOMPONENT, xtrFID_INDEX(KJFN_zlaThreadDestructor), 2, a, zxaANCHOR_SIZE);
    acd->State |= zxaACD_ENDED_BY_DESTRUCTOR | zxaACD_THREAD_FINISHED;
    a->StateWord |= a->Threaded != 0 ? zxaSTATE_DRAINING : zxaSTATE_ENDING;
    if (a->ConnCount > 0) --a->ConnCount;
    ++a->ThreadsUnwound;
    rc = xcsReleaseMutexSem(a->Mutex);
  }
  // The thread ends here without returning through its routine.
  zlaThreadGone();
  xtrFNC_EXIT(KJFN_zlaThreadDestructor, rc);
}
