/*
 * The connection of an application thread to its agent: the IPC function
 * table, the start-agent exchange with the execution controller, the links
 * in the agent's set, the connect verb, and the ways a connection ends (a
 * clear-up that tells the agent's thread and the controller; a break that
 * tells nobody; the thread clean-up that disconnects).
 *
 * Records: the connection's block only (State bits 0x4, 0x8, 0x40, 0x80 and
 * 0x100 follow what is attached, assigned and unsent). The caller holds the
 * local-threads lock around connect and clear-up; the connect verb gives it
 * up while it waits for the agent's connect reply and takes it back before
 * clearing up a failed connection.
 *
 * A process that dies in the middle leaves its links attached in the agent's
 * set; the controller and the agent find the dead application themselves.
 */
#include <cstring>

#include "common_services.h"
#include "control_bodies.h"
#include "control_blocks.h"
#include "call_bodies.h"
#include "failure_reports.h"
#include "ffst.h"
#include "local_threads.h"
#include "peer_identity.h"
#include "plug_services.h"
#include "processes.h"
#include "shared_memory_sets.h"
#include "ztm/unit_of_work_ends.h"
#include "threads.h"
#include "trace.h"
#include "zi_internal.h"
#include "zst/zst_internal.h"

/* The verbs and the slots of later requests, filled by ziiInitialise (call_verbs.cpp). */
void ziiFillVerbSlots(FunctionArray *table) noexcept;

namespace {

constexpr int32_t kMinimumPacketData = 65536;

// Whether the controller that created the set still lives (its recorded start
// time tells it from a later process with the same id).
bool set_creator_lives(const HSHMEMB &link) {
  void *lp = nullptr, *hp = nullptr;
  if (xcsHSHMEMBtoPTRFn(&link, &lp) != 0 || lp == nullptr) return false;
  const auto *l = static_cast<const IpcLink *>(lp);
  if (xcsHSHMEMBtoPTRFn(&l->Header, &hp) != 0 || hp == nullptr) return false;
  const auto *h = static_cast<const IpcSetHeader *>(hp);
  const uint64_t start = (static_cast<uint64_t>(h->CreatorStartHigh) << 32) | h->CreatorStartLow;
  if (h->CreatorPid <= 0) return false;
  return start != 0 ? xcsCheckProcessIdentity(h->CreatorPid, start) == 0 : xcsCheckProcess(h->CreatorPid) == 0;
}

void copy_text(char *to, size_t size, const char *from) {
  const size_t n = from != nullptr ? strnlen(from, size - 1) : 0;
  if (n != 0) std::memcpy(to, from, n);
  to[n] = '\0';
}

// A proof for the request with this body, sent next on the controller's link;
// without one the controller refuses it, which the reply then tells. The
// proof's code: 2059 when no controller listens for proofs (yet, or any more).
ReturnCode prove(PCD *pcd, const void *body, uint32_t length, int *proof) {
  if (pcd->Prefix[0] == '\0' || pcd->Directory[0] == '\0') return 0;
  return zutProveIdentity(pcd->Prefix, pcd->Directory, pcd->ECLink, body, length, proof);
}

bool threaded_application() {
  return CSCtrl != nullptr && CSCtrl->Initialised != 0 && CSCtrl->ThreadsSupported != 0;
}

void detach(PCD *pcd, HSHMEMB *link, uint32_t bit, uint32_t disconnect, bool finishing, uint32_t probe,
            int32_t *compCode, int32_t *reason) {
  if ((pcd->State & bit) == 0) return;
  ziMapLinkRC(zcpDetachLink(*link, disconnect), false, finishing, KJFN_ziiClearUpAgent, probe, compCode, reason);
  pcd->State &= ~bit;
  *link = NULL_HSHMEMB;
}

void attach_controller(PCD *pcd, bool finishing, FunctionId fid, int32_t *compCode, int32_t *reason) {
  if (ziMapLinkRC(zcpAttachLink(pcd->Subpool, ziCONTROLLER_SET, 1, zcpNULL_IPC_HANDLE, ziLINK_TIMEOUT,
                                &pcd->ECLink),
                  true, finishing, fid, 1, compCode, reason))
    pcd->State |= zstSTATE_EC_LINK;
}

void detach_controller(PCD *pcd, int32_t *compCode, int32_t *reason) {
  int32_t cc = 0, rs = 0;
  detach(pcd, &pcd->ECLink, zstSTATE_EC_LINK, 1, false, 3, &cc, &rs);
  if (cc != 0 && compCode != nullptr) ziFail(compCode, reason, rs);
}

// "ZMST" to a threaded agent's main thread, and its answer.
void connect_thread(PCD *pcd, int32_t *compCode, int32_t *reason) {
  HSHMEMB packet = NULL_HSHMEMB;
  ziiCreateIPCCPacket(pcd, pcd->OwnLink, sizeof(ziConnectThreadRequest), &packet, compCode, reason);
  if (*compCode == 2) return;
  auto *body = ziBody<ziConnectThreadRequest>(packet);
  if (body == nullptr) {
    ziFail(compCode, reason, KJRC_UNEXPECTED_ERROR);
    zcpDeletePacket(pcd->OwnLink, packet);
    return;
  }
  ziFillRequest(&body->Header, "ZMST", ipcZMST);
  body->ConnectSet = pcd->ConnectSet;
  body->AgentBlock = pcd->AgentBlock;
  if (zcpSendOnLink(pcd->OwnLink, NULL_HSHMEMB, packet) != 0) {
    ziFail(compCode, reason, KJRC_Q_MGR_NOT_AVAILABLE);
    zcpDeletePacket(pcd->OwnLink, packet);
    return;
  }
  packet = NULL_HSHMEMB;
  for (;;) {
    ReturnCode rc = zcpReceiveOnLink(pcd->OwnLink, &packet, nullptr, zcpWAIT_DEFAULT);
    if (rc == zrcC_E_TIMEOUT && ziiHealthCheck(pcd, 0) == 0) continue;
    if (rc != 0) {
      ziFail(compCode, reason, KJRC_Q_MGR_NOT_AVAILABLE);
    } else {
      ziTakeReplyCodes(packet, compCode, reason);
      zcpDeletePacket(pcd->OwnLink, packet);
    }
    return;
  }
}

}  // namespace

extern "C" ReturnCode ziiCheckECRunning(const char *) noexcept { return 0; }

extern "C" ReturnCode ziiInitialise(FunctionArray *table) noexcept {
  xtrFNC_ENTRY(KJFN_ziiInitialise);
  ziiFillVerbSlots(table);
  table->ThreadCleanup = ziiThreadCleanup;
  table->BreakConnection = ziiBreakConnection;
  table->ClearUpAgent = ziiClearUpAgent;
  table->KJCONN = ziiKJCONN;
  // Slot 0 last: a table counts as filled once it is set.
  table->ConnectToAgent = ziiConnectToAgent;
  xtrFNC_EXIT(KJFN_ziiInitialise, 0);
  return 0;
}

extern "C" ReturnCode ziiStartAgent(CLIASAnchor *, PCD *pcd, int32_t connectionClass, int32_t *compCode,
                                    int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_ziiStartAgent);
  HSHMEMB packet = NULL_HSHMEMB;
  int proof = -1;
  ReturnCode rc = ziiCreateIPCCPacket(pcd, pcd->ECLink, sizeof(ziStartAgentRequest), &packet, compCode, reason);
  if (rc == 0 && *compCode != 2) {
    pcd->State |= zstSTATE_START_PENDING;
    auto *body = ziBody<ziStartAgentRequest>(packet);
    if (body == nullptr) {
      ziFail(compCode, reason, KJRC_UNEXPECTED_ERROR);
    } else {
      std::memset(body, 0, sizeof *body);
      ziFillRequest(&body->Header, "ZMSA", ipcZMSA);
      // The application's claim: the controller learns the peer from the kernel.
      body->UserId = pcd->UserId;
      body->GroupId = pcd->GroupId;
      body->IdentitySet = pcd->IdentitySet;
      body->ProcessId = pcd->ProcessId;
      body->ThreadId = pcd->ThreadId;
      std::memcpy(body->UserName, pcd->UserName, sizeof body->UserName);
      std::memcpy(body->ProgramName, pcd->ProgramName, sizeof body->ProgramName);
      body->Threaded = threaded_application() ? 1 : 0;
      body->InternalOptions = pcd->InternalOptions;
      body->ConnectionClass = connectionClass;
      // The controller takes the connection's user and process from the kernel:
      // the proof carries this very request, sent next on the same link. A
      // controller that starts makes its set reachable a moment before it
      // listens for proofs: a connect then is told the queue manager is not
      // available yet, as it is, not refused as a stranger's.
      if (prove(pcd, body, sizeof *body, &proof) == KJRC_Q_MGR_NOT_AVAILABLE) {
        ziFail(compCode, reason, KJRC_Q_MGR_NOT_AVAILABLE);
      } else if (zcpSendOnLink(pcd->ECLink, NULL_HSHMEMB, packet) != 0) {
        ziFail(compCode, reason, KJRC_Q_MGR_NOT_AVAILABLE);
      } else {
        pcd->State &= ~zstSTATE_START_PENDING;
        packet = NULL_HSHMEMB;
      }
    }
  }
  if (*compCode != 2 && (pcd->State & zstSTATE_START_PENDING) == 0) {
    for (;;) {
      ReturnCode r = zcpReceiveOnLink(pcd->ECLink, &packet, nullptr, zcpWAIT_DEFAULT);
      if (r == zrcC_E_TIMEOUT && set_creator_lives(pcd->ECLink)) continue;
      if (r != 0) ziFail(compCode, reason, KJRC_Q_MGR_NOT_AVAILABLE);
      break;
    }
  }
  if (*compCode != 2 && (pcd->State & zstSTATE_START_PENDING) == 0) {
    const auto *reply = ziBody<ziStartAgentReply>(packet);
    if (reply == nullptr) {
      ziFail(compCode, reason, KJRC_UNEXPECTED_ERROR);
    } else {
      pcd->AgentSet = reply->AgentSet;
      pcd->ConnectSet = reply->ConnectSet;
      pcd->ConnToken = reply->ConnToken;
      pcd->ECPid = reply->ECPid;
      pcd->AgentPid = reply->AgentPid;
      pcd->AgentBlock = reply->AgentBlock;
      pcd->AgentTag = reply->AgentTag;
      pcd->OwnLink = reply->OwnLink;
      pcd->AgentLink = reply->AgentLink;
      *compCode = reply->Header.CompCode;
      *reason = reply->Header.Reason;
      if (*compCode == 0) pcd->AgentConnect = reply->AgentConnect;
      const uint32_t length = reply->ConfigLength;
      if (*compCode == 0 && length != 0) {
        // The records must lie inside the reply the controller sent.
        const uint64_t need = static_cast<uint64_t>(ziSTART_AGENT_REPLY_LENGTH) + length;
        const auto *whole = need <= UINT32_MAX ? ziBody(packet, static_cast<uint32_t>(need)) : nullptr;
        if (whole != nullptr)
          ztmProcessRMConfig(whole + ziSTART_AGENT_REPLY_LENGTH, length, &pcd->ThreadAssociations);
        else
          xcsFFST(ziCOMPONENT, xtrFID_INDEX(KJFN_ziiStartAgent), 2, xecF_E_UNEXPECTED_RC, xcsInserts(length), nullptr,
                  0, 0);
      }
    }
    if (packet.Set.Valid != 0) zcpDeletePacket(pcd->ECLink, packet);
    packet = NULL_HSHMEMB;
  }
  if ((pcd->State & zstSTATE_START_PENDING) != 0) {
    if (packet.Set.Valid != 0) zcpDeletePacket(pcd->ECLink, packet);
    pcd->State &= ~zstSTATE_START_PENDING;
  }
  zutEndIdentityProof(proof);
  rc = *compCode == 2 ? static_cast<ReturnCode>(*reason) : 0;
  xtrFNC_EXIT(KJFN_ziiStartAgent, rc);
  return rc;
}

extern "C" ReturnCode ziiConnectToAgent(const char *qmName, const char *qmDirectory, const char *prefix,
                                        CLIASAnchor *anchor, PCD *pcd, int32_t connectionClass, int32_t *compCode,
                                        int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_ziiConnectToAgent);
  ReturnCode rc = 0;
  *compCode = 0;
  if ((pcd->InternalOptions & zstOPT_NO_EC_CHECK) == 0) ziiCheckECRunning(qmName);
  copy_text(pcd->Prefix, sizeof pcd->Prefix, prefix);
  copy_text(pcd->Directory, sizeof pcd->Directory, qmDirectory);
  attach_controller(pcd, false, KJFN_ziiConnectToAgent, compCode, reason);
  if (*compCode == 0) {
    rc = ziiStartAgent(anchor, pcd, connectionClass, compCode, reason);
    if (*compCode != 0 && *compCode != 1) {
      rc = static_cast<ReturnCode>(*reason);
    } else if (rc != 0) {
      ziFail(compCode, reason, KJRC_UNEXPECTED_ERROR);
    }
  }
  if (*compCode == 0 || *compCode == 1) {
    pcd->State |= zstSTATE_AGENT_STARTED;
    int32_t cc = 0;
    detach(pcd, &pcd->ECLink, zstSTATE_EC_LINK, 1, false, 2, &cc, reason);
    if (cc != 0) *compCode = cc;
  }
  if (*compCode == 0 || *compCode == 1) {
    HSHMEMB own = pcd->OwnLink;
    if (ziMapLinkRC(zcpAttachLink(pcd->Subpool, nullptr, 1, pcd->AgentSet, ziLINK_TIMEOUT, &own), true, false,
                    KJFN_ziiConnectToAgent, 4, compCode, reason)) {
      pcd->OwnLink = own;
      pcd->State |= zstSTATE_OWN_LINK;
    }
  }
  if ((*compCode == 0 || *compCode == 1) && pcd->AgentConnect == 0) {
    pcd->AgentLink = pcd->OwnLink;
  } else if (*compCode == 0 || *compCode == 1) {
    connect_thread(pcd, compCode, reason);
    if (*compCode == 0) {
      HSHMEMB agent = pcd->AgentLink;
      if (ziMapLinkRC(zcpAttachLink(pcd->Subpool, nullptr, 0, pcd->ConnectSet, ziLINK_TIMEOUT, &agent), true,
                      false, KJFN_ziiConnectToAgent, 5, compCode, reason)) {
        pcd->AgentLink = agent;
        pcd->State |= zstSTATE_AGENT_LINK;
      }
    }
  }
  if (*compCode == 2 && rc == 0) rc = static_cast<ReturnCode>(*reason);
  xtrFNC_EXIT(KJFN_ziiConnectToAgent, rc);
  return rc;
}

extern "C" ReturnCode ziiFinishedWithAgent(PCD *pcd, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_ziiFinishedWithAgent);
  ReturnCode rc = 0;
  *compCode = 0;
  ziiCheckECRunning(nullptr);
  if ((pcd->State & zstSTATE_EC_LINK) == 0) attach_controller(pcd, true, KJFN_ziiFinishedWithAgent, compCode, reason);
  HSHMEMB packet = NULL_HSHMEMB;
  if (*compCode == 0) rc = ziiCreateIPCCPacket(pcd, pcd->ECLink, sizeof(ziEndAgentRequest), &packet, compCode, reason);
  if (*compCode == 0) {
    auto *body = ziBody<ziEndAgentRequest>(packet);
    if (body != nullptr) {
      ziFillRequest(&body->Header, "ZMEN", ipcZMEN);
      body->ConnToken = pcd->ConnToken;
      body->AgentTag = pcd->AgentTag;
      body->ProcessId = pcd->ProcessId;
      body->ThreadId = pcd->ThreadId;
      // Only this process may end its connection, and it proves so for this request.
      int proof = -1;
      (void)prove(pcd, body, sizeof *body, &proof);
      rc = ziiSendReceiveEC(pcd, &packet, compCode, reason);
      zutEndIdentityProof(proof);
      if (rc == 0 && *compCode == 0) {
        pcd->IdentityHandles[0] = pcd->IdentityHandles[1] = NULL_IDHDL;
        pcd->State &= ~zstSTATE_AGENT_STARTED;
      }
    }
  }
  if (packet.Set.Valid != 0) zcpDeletePacket(pcd->ECLink, packet);
  detach_controller(pcd, nullptr, nullptr);
  xtrFNC_EXIT(KJFN_ziiFinishedWithAgent, rc);
  return rc;
}

extern "C" ReturnCode ziiBreakConnection(PCD *pcd) noexcept {
  xtrFNC_ENTRY(KJFN_ziiBreakConnection);
  if (pcd != nullptr && std::memcmp(pcd->StrucId, "ZSTP", 4) == 0) {
    int32_t cc = 0, rs = 0;
    pcd->State |= zstSTATE_BROKEN;
    detach(pcd, &pcd->AgentLink, zstSTATE_AGENT_LINK, 0, true, 10, &cc, &rs);
    detach(pcd, &pcd->OwnLink, zstSTATE_OWN_LINK, 1, true, 11, &cc, &rs);
    detach(pcd, &pcd->ECLink, zstSTATE_EC_LINK, 1, true, 12, &cc, &rs);
    pcd->AgentLink = NULL_HSHMEMB;
    pcd->IdentityHandles[0] = pcd->IdentityHandles[1] = pcd->IdentityHandles[2] = NULL_IDHDL;
    // The branches this process started are rolled back here, its resource managers closed and
    // their switches unloaded: the queue manager will not end them for a connection it lost.
    if (pcd->ThreadAssociations != nullptr) (void)ztmTidyUpXASessions(pcd);
    // The subpool, and the thread-end routine that lets go of it, stay until
    // the block's own thread discards it (zstDiscardBrokenPCD). Ending the
    // subpool here could end the process's common services and with them the
    // thread registry, whose ids the block's verify compares: the owning
    // thread, unless it was the process's first, would get 2018 for 2009 and
    // could not disconnect. The ids are the registry's to give (a new
    // registry numbers every thread afresh), so the broken connection keeps
    // the registry rather than its thread's id outliving it.
  }
  xtrFNC_EXIT(KJFN_ziiBreakConnection, 0);
  return 0;
}

extern "C" ReturnCode ziiClearUpAgent(PCD **ppcd, CLIASAnchor *) noexcept {
  xtrFNC_ENTRY(KJFN_ziiClearUpAgent);
  PCD *pcd = *ppcd;
  ReturnCode created = 0;
  int32_t cc = 0, rs = 0;
  if ((pcd->State & zstSTATE_AGENT_LINK) != 0 || (pcd->AgentConnect == 0 && (pcd->State & zstSTATE_OWN_LINK) != 0)) {
    HSHMEMB packet = NULL_HSHMEMB;
    created = ziiCreateIPCCPacket(pcd, pcd->AgentLink, sizeof(ziEndThreadRequest), &packet, &cc, &rs);
    if (created == 0 && cc != 2) {
      if (auto *body = ziBody<ziEndThreadRequest>(packet)) ziFillRequest(body, "ZMET", ipcZMET);
      ReturnCode s = zcpSendOnLink(pcd->AgentLink, NULL_HSHMEMB, packet);
      if (s != 0) {
        if (s != zrcC_E_INVALID_HANDLE) zutDoFFSTOnCSError(s, ziCOMPONENT, xtrFID_INDEX(KJFN_ziiClearUpAgent), 0, nullptr);
        zcpDeletePacket(pcd->AgentLink, packet);
      }
    }
  }
  cc = rs = 0;
  if ((pcd->State & zstSTATE_AGENT_LINK) != 0) {
    detach(pcd, &pcd->AgentLink, zstSTATE_AGENT_LINK, 0, true, 20, &cc, &rs);
    pcd->IdentityHandles[2] = NULL_IDHDL;
  }
  // A link already gone means the agent's set is gone: nothing is left to tell.
  if (created != zrcC_E_INVALID_HANDLE) {
    detach(pcd, &pcd->OwnLink, zstSTATE_OWN_LINK, 1, true, 21, &cc, &rs);
    detach(pcd, &pcd->ECLink, zstSTATE_EC_LINK, 1, true, 22, &cc, &rs);
    if ((pcd->State & zstSTATE_AGENT_STARTED) != 0) {
      ziiFinishedWithAgent(pcd, &cc, &rs);
      pcd->State &= ~zstSTATE_AGENT_STARTED;
    }
  }
  if (pcd->AgentConnect == 0) pcd->AgentLink = NULL_HSHMEMB;
  // Waiting threads of the process get their turn.
  zutUnlockLocalThreads();
  uint32_t held = 0;
  zutLockLocalThreads(&held);
  zstReleaseSubpool(pcd);
  xtrFNC_EXIT(KJFN_ziiClearUpAgent, created);
  return created;
}

extern "C" ReturnCode ziiThreadCleanup(PCD *pcd, CLIASAnchor *anchor) noexcept {
  xtrFNC_ENTRY(KJFN_ziiThreadCleanup);
  ReturnCode rc = 0;
  if ((pcd->State & zstSTATE_BROKEN) != 0) {
    rc = zstDiscardBrokenPCD(pcd, anchor);
  } else if ((pcd->State & zstSTATE_CONNECTED) != 0) {
    int32_t cc = 0, rs = 0;
    HSHMEMB packet = NULL_HSHMEMB;
    if (auto *body = ziNewRequest<ziDisconnectRequest>(pcd, sizeof(ziDisconnectRequest), &packet, &cc, &rs)) {
      ziFillConnRequest(&body->Header, pcd, "ZMDI", ipcZMDI);
      body->Options = 0;
      rc = ziiSendReceiveAgent(pcd, &packet, &cc, &rs);
      if (rc == 0 && cc == 0) {
        pcd->ServerHconn = 0xFFFFFFFFu;
        pcd->State &= ~zstSTATE_CONNECTED;
      }
      ziDeleteReply(pcd, &packet, &cc, &rs);
    }
  }
  xtrFNC_EXIT(KJFN_ziiThreadCleanup, rc);
  return rc;
}

extern "C" ReturnCode ziiKJCONN(const char *qmName, uint32_t *lockHeld, uint32_t *signalsSaved, CLIASAnchor *anchor,
                                PCD *pcd, const char *qmDirectory, const char *prefix, int32_t *qmCCSID,
                                uint32_t *agentHconn, int32_t *maxMsgLength, uint32_t agentModel,
                                int32_t connectionClass, int32_t *connectionTag, int32_t *compCode,
                                int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_ziiKJCONN);
  *compCode = *reason = 0;
  bool madeConnection = false;
  if ((pcd->State & zstSTATE_OWN_LINK) == 0) {
    madeConnection = true;
    ziiConnectToAgent(qmName, qmDirectory, prefix, anchor, pcd, connectionClass, compCode, reason);
  }
  if (*compCode == 0 || *compCode == 1) {
    *signalsSaved = 1;
    if (*lockHeld != 0) {
      zutUnlockLocalThreads();
      *lockHeld = 0;
    }
    *compCode = *reason = 0;
    HSHMEMB packet = NULL_HSHMEMB;
    if (auto *body = ziNewRequest<ziConnectRequest>(pcd, sizeof(ziConnectRequest), &packet, compCode, reason)) {
      ziFillRequest(&body->Header, "ZMCO", ipcZMCO);
      body->UserId = pcd->UserId;
      body->GroupId = pcd->GroupId;
      body->IdentitySet = pcd->IdentitySet;
      body->ProcessId = pcd->ProcessId;
      body->ThreadId = pcd->ThreadId;
      std::memcpy(body->ProgramName, pcd->ProgramName, sizeof body->ProgramName);
      std::memcpy(body->UserToken, pcd->UserToken, sizeof body->UserToken);
      body->AgentModel = agentModel;
      body->InternalOptions = pcd->InternalOptions;
      body->ConnectionType = pcd->ConnectionType;
      std::memcpy(body->UserName, pcd->UserName, sizeof body->UserName);
      std::memcpy(body->SecurityId, pcd->SecurityId, sizeof body->SecurityId);
      if (ziiSendReceiveAgent(pcd, &packet, compCode, reason) == 0) {
        if (const auto *reply = ziBody<ziConnectReply>(packet)) {
          *agentHconn = reply->ServerHconn;
          *qmCCSID = reply->QMCCSID;
          *maxMsgLength = reply->MaxMsgLength;
          pcd->MaxPacketData = reply->MaxPacketData >= kMinimumPacketData ? reply->MaxPacketData : kMinimumPacketData;
          *connectionTag = reply->ConnectionTag;
        } else if (*compCode != 2) {
          ziFail(compCode, reason, KJRC_UNEXPECTED_ERROR);
        }
      }
      ziDeleteReply(pcd, &packet, compCode, reason);
    }
  }
  if (*compCode == 2 && madeConnection) {
    if (*lockHeld == 0) zutLockLocalThreads(lockHeld);
    PCD *p = pcd;
    ziiClearUpAgent(&p, anchor);
  }
  const ReturnCode rc = *compCode == 2 ? static_cast<ReturnCode>(*reason) : 0;
  xtrFNC_EXIT(KJFN_ziiKJCONN, rc);
  return rc;
}

extern "C" ReturnCode ziiStartAllPlugServices(SubpoolHandle subpool, uint32_t word1, uint32_t,
                                              HSHMEMS *servicesSet, HSHMEMB *servicesBlock) noexcept {
  xtrFNC_ENTRY(KJFN_ziiStartAllPlugServices);
  HMTX mutex = NULL_HMTX;
  *servicesSet = NULL_HSHMEMS;
  *servicesBlock = NULL_HSHMEMB;
  ReturnCode rc = xcsConnectSharedMem(subpool, "PLUGSET", 0, servicesSet, servicesBlock, &mutex);
  if (rc == xecS_W_ALREADY_CONNECTED) rc = 0;
  void *h = nullptr;
  if (rc == 0 && (xcsHSHMEMBtoPTRFn(servicesBlock, &h) != 0 || h == nullptr)) rc = xecSTOP;
  if (rc == 0) {
    const auto *header = static_cast<const PlugSetHeader *>(h);
    rc = zfp_ss_start_service_process(subpool, "", *servicesBlock, nullptr, zfpUSERID_SERVICE, word1,
                                      &zfpPlugProcess.UserIdentifierService, header->UserIdentifierServiceData);
  } else {
    *servicesSet = NULL_HSHMEMS;
    *servicesBlock = NULL_HSHMEMB;
  }
  xtrFNC_EXIT(KJFN_ziiStartAllPlugServices, rc);
  return rc;
}

extern "C" ReturnCode ziiStopAllPlugServices(const char *qmName, SubpoolHandle, HSHMEMS servicesSet,
                                             HSHMEMB) noexcept {
  xtrFNC_ENTRY(KJFN_ziiStopAllPlugServices);
  ReturnCode stop = 0, disconnect = 0;
  if (zfpPlugProcess.UserIdentifierService != nullptr)
    stop = zfp_ss_delete_service_process(qmName, &zfpPlugProcess.UserIdentifierService);
  if (servicesSet.Valid != 0) {
    disconnect = xcsDisconnectSharedMem(servicesSet);
    if (disconnect == xecS_I_NO_OTHER_CONNS || disconnect == xecS_E_NOT_CONNECTED) disconnect = 0;
  }
  // The more severe result: a stop of everything first, then the higher class.
  ReturnCode rc = stop == xecSTOP_ALL || disconnect == xecSTOP_ALL ? static_cast<ReturnCode>(xecSTOP_ALL)
                  : xecRC_CLASS(disconnect) > xecRC_CLASS(stop)    ? disconnect
                                                                   : stop;
  xtrFNC_EXIT(KJFN_ziiStopAllPlugServices, rc);
  return rc;
}
