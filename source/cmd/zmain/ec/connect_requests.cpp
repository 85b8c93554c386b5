/*
 * The connect and end-agent requests of the execution controller
 * (zxcConnectAgent, zxcEndAgent; execution_controller.h) and the records
 * they make: the controller's ConnData of each connect (conn_data.h), the
 * AgentAnchor of each agent and the AgentConnectionData of each connection
 * (agent_blocks.h).
 *
 * Identity: a connect or an end is served only for a sender that proved who
 * it is for that very request (peer_identity_table.h). The connection's
 * user, group and process are the kernel's word for the sender, never the
 * request's; the user name is the one the user database gives the uid, and a
 * user whose name is longer than the 12 characters a connection keeps is
 * refused (2035, AKJ5014), since the name cut to 12 may be another's. The
 * repository manager's option (0x8000) counts only when the proved sender is
 * the repository manager the controller started. A connection's sets and
 * links lie in its user's IPC set, and an agent serves one user's
 * connections only (user_ipc_sets.h), so no other local user can attach the
 * segments that carry its requests and messages.
 *
 * Failures: whatever a connect meets (no room, a mutex or IPC call that
 * fails, a broken agent anchor, an agent that cannot start), it fails that
 * connect alone, with a report where the condition is unexpected; the queue
 * manager goes on and the next connect starts afresh. An agent whose mutex
 * cannot be taken, or whose mutex a dead thread of a living agent left, is
 * passed over and marked so that nobody chooses it again.
 *
 * Locks, in order: AgentMutex, then the agents' Mutexes one at a time along
 * the class chain; the chosen (or new) agent's Mutex stays held while its
 * connection block is linked, after AgentMutex is released. ConnMutex alone
 * (the ConnData list), or ConnMutex then an agent's Mutex (end agent).
 * ConnMutex and AgentMutex are never held together. A mutex taken over from
 * a dead owner counts as taken; a chosen agent's only when the agent itself
 * is gone.
 *
 * A connect that fails after an agent was chosen or made frees what it made
 * at once: its connection block and links, its share of the agent and its
 * ConnData. A new agent whose program never started is marked dead (0x8) for
 * the supervision to remove. A controller that dies part-way leaves the
 * blocks in the session anchor set, which goes with the queue manager.
 */
#include <cstdio>
#include <cstring>
#include <random>

#include "agent_chooser.h"
#include "agent_pool.h"
#include "auxiliary_processes.h"
#include "conn_data.h"
#include "ec_resources.h"
#include "execution_controller.h"
#include "failure_reports.h"
#include "ffst.h"
#include "ipc_packets.h"
#include "kjmc.h"
#include "lqm/coordinator/coordinator_anchors.h"
#include "lqm/coordinator/coordinator_interface.h"
#include "mutex_semaphores.h"
#include "private_storage.h"
#include "processes.h"
#include "queue_manager_status.h"
#include "shared_memory_sets.h"
#include "status_files.h"
#include "trace.h"
#include "tuning_limits.h"
#include "refusal_reports.h"
#include "user_ipc_sets.h"
#include "user_names.h"
#include "zi/control_bodies.h"


namespace {

constexpr uint16_t kComponent = 34;
constexpr uint32_t kOptionWhileEnding = 0x20;  // may connect while the queue manager ends controlled
constexpr uint32_t kOptionRepository = 0x8000;
constexpr uint32_t kSemaphores = 1;
constexpr MemBlockOptions kAnchorOptions = xcsMEM_ZERO_FILL | xcsMEM_BLOCK_MUTEX | xcsMEM_MUTEX_OWNED;
constexpr MemBlockOptions kConnBlockOptions = xcsMEM_ZERO_FILL;
constexpr uint32_t kEndReplyLength = sizeof(IpcReplyHeader);

// Connections ever made; each AgentConnectionData takes the next.
uint32_t ulAgentConnHandle = 0;
// The tokens of the connect replies: from a random start, never 0.
uint32_t nextToken = 0;

bool is_null(const HSHMEMB &b) { return b.Set.Valid == 0; }

// A taken-over mutex counts as taken.
ReturnCode take(HMTX mutex) {
  const ReturnCode rc = xcsRequestMutexSem(mutex, -1);
  return rc == xecL_W_SEM_OWNER_DIED ? 0 : rc;
}

void report_cs(FunctionId fid, uint32_t probe, ReturnCode rc) {
  if (!zxcIsPassThrough(rc)) zutDoFFSTOnCSError(rc, kComponent, xtrFID_INDEX(fid), probe, nullptr);
}

void report_ipc(FunctionId fid, uint32_t probe, ReturnCode rc, DumpTripletList *dumps = nullptr) {
  if (!zxcIsPassThrough(rc))
    xcsFFST(kComponent, xtrFID_INDEX(fid), probe, xecF_E_UNEXPECTED_RC, xcsInserts(rc), dumps, 0, 0);
}

template <typename T>
T *body_of(HSHMEMB packet, uint32_t length) {
  void *address = nullptr;
  if (xcsHSHMEMBtoPTRFn(&packet, &address) != 0 || address == nullptr) return nullptr;
  auto *p = static_cast<IpcPacket *>(address);
  return p->BodyLength >= length ? static_cast<T *>(zcpPacketBody(p)) : nullptr;
}

uint32_t new_token() {
  if (nextToken == 0) nextToken = std::random_device{}();
  if (++nextToken == 0) ++nextToken;
  return nextToken;
}

const TuningParameters *tuning(ECAnchor *ec) { return &zxcSessionAnchorOf(ec)->Tuning; }

int32_t tuning_word(ECAnchor *ec, uint32_t word) { return zxcTuningValue(tuning(ec), word); }

zxcClassLimits limits_of(ECAnchor *ec, uint32_t agentClass) {
  auto word = [&](uint32_t table) {
    return static_cast<uint32_t>(tuning_word(ec, zutTUNING_AGENT_CLASS_LIMIT + 3 * table + agentClass));
  };
  return {word(0), word(1), word(2)};
}

// The state of one connect, from the request to the reply.
struct Connect {
  ECAnchor *ec;
  const ziStartAgentRequest *request;
  const zxcPeerIdentity *peer;
  bool repository;            // the proved repository manager's connect
  IpcHandle userSet = zcpNULL_IPC_HANDLE;  // where the user's agents' sets lie
  int32_t compCode = 0, reason = 0;
  ReturnCode rc = 0;
  uint32_t agentClass = 0;
  ConnData *cd = nullptr;
  AgentAnchor *agent = nullptr;  // chosen or new
  bool agentHeld = false;        // its Mutex
  bool counted = false;          // this connect is in its ConnCount
  AgentAnchor *madeAgent = nullptr;
  AgentConnectionData *acd = nullptr;

  bool ok() const { return compCode == 0; }
  void fail(int32_t why) {
    compCode = 2;
    reason = why;
  }
  // What would have ended the queue manager ends this connect only: it was
  // reported where it arose.
  void stop(ReturnCode) { fail(KJRC_UNEXPECTED_ERROR); }
};

void release_agent(Connect &c, uint32_t probe) {
  if (!c.agentHeld) return;
  c.agentHeld = false;
  if (const ReturnCode r = xcsReleaseMutexSem(c.agent->Mutex); r != 0) {
    report_cs(KJFN_zxcConnectAgent, probe, r);
    c.fail(KJRC_UNEXPECTED_ERROR);
  }
}

// Step 7: walks the class chain phase by phase; the agent chosen has its Mutex held.
void choose_agent(Connect &c) {
  ECAnchor *ec = c.ec;
  const zxcClassLimits limits = limits_of(ec, c.agentClass);
  const uint32_t agents = ec->AgentCount[c.agentClass], connections = ec->ConnCount[c.agentClass];
  for (int phase = 1; phase <= 3 && c.ok(); ++phase) {
    const zxcChoosePhase p = zxcChooserPhase(phase, limits, agents, connections);
    if (p.What == zxcChoosePhase::Stop) return;
    if (p.What == zxcChoosePhase::Skip) continue;
    for (HSHMEMB block = ec->AgentChain[c.agentClass]; !is_null(block) && c.ok();) {
      auto *a = zxcAddressOf<AgentAnchor>(block);
      if (a == nullptr) break;
      // Another user's agent is never asked: its sets lie in that user's segments.
      if (!zxcAgentOfUserSet(a, c.userSet) || (a->StateWord & zxaSTATE_OVER_LIMIT) != 0) {
        block = a->NextBlock;
        continue;
      }
      const ReturnCode taken = xcsRequestMutexSem(a->Mutex, -1);
      if (taken == xecL_W_SEM_OWNER_DIED) {
        const bool gone = !zxcAgentLives(a);
        if (!gone) {
          // The agent lives but a thread of it died holding the anchor: nothing it
          // guards can be trusted, so no later connect is given to it either.
          xcsFFST(kComponent, xtrFID_INDEX(KJFN_zxcConnectAgent), 13, xecL_W_SEM_OWNER_DIED,
                  xcsInserts(static_cast<uint32_t>(a->Pid)),
                  xcsDumpList({{"AgentAnchor", a, zxaANCHOR_SIZE}}), 0, 0);
        }
        a->StateWord |= zxaSTATE_OVER_LIMIT;
        block = a->NextBlock;
        xcsReleaseMutexSem(a->Mutex);
        continue;
      } else if (taken != 0) {
        // An anchor whose mutex cannot be had is passed over, not waited for.
        report_cs(KJFN_zxcConnectAgent, 3, taken);
        a->StateWord |= zxaSTATE_OVER_LIMIT;
        block = a->NextBlock;
        continue;
      }
      // An agent killed since the last supervision pass still looks open: handed a
      // connect, it would never answer it. It is passed over; the supervision reaps
      // it. (One without a process id yet is being started for a connect.)
      if (zxcAgentTakes(*a, p.Max, c.request->Threaded) && (a->Pid == 0 || zxcAgentLives(a))) {
        ++a->ConnCount;
        ++a->Assigned;
        c.agent = a;
        c.agentHeld = c.counted = true;
        c.cd->AgentPid = a->Pid;
        c.cd->AnchorSet = a->OwnSet;
        c.cd->AnchorBlock = a->OwnBlock;
        c.cd->AgentIpc = a->AgentIpc;
        c.cd->ApplPid = c.peer->Pid;
        c.cd->ApplTid = c.request->ThreadId;
        xtrPARMS(KJFN_zxcConnectAgent, 0, "Add to existing Agent(%ld) Application(%ld.%ld)", static_cast<long>(a->Pid),
                 static_cast<long>(c.cd->ApplPid), static_cast<long>(c.cd->ApplTid));
        return;
      }
      block = a->NextBlock;
      if (const ReturnCode r = xcsReleaseMutexSem(a->Mutex); r != 0) {
        report_cs(KJFN_zxcConnectAgent, 5, r);
        c.fail(KJRC_UNEXPECTED_ERROR);
        return;
      }
    }
  }
}

// Step 9: a new agent for the connect, its Mutex held.
void new_agent(Connect &c) {
  ECAnchor *ec = c.ec;
  c.cd->ApplPid = c.peer->Pid;
  c.cd->ApplTid = c.request->ThreadId;
  const ReturnCode made = zxcCreateAGAnchorIPCC(ec, c.request, c.cd);
  if (made == KJRC_STORAGE_NOT_AVAILABLE) {
    c.fail(KJRC_STORAGE_NOT_AVAILABLE);
    return;
  }
  if (made != 0) {
    c.stop(made);
    return;
  }
  auto *a = zxcAddressOf<AgentAnchor>(c.cd->AnchorBlock);
  c.agent = c.madeAgent = a;
  c.agentHeld = true;
  const bool threaded = a->Threaded != 0;
  const uint32_t send = static_cast<uint32_t>(tuning_word(ec, zutTUNING_IPCC_SEND_SIZE));
  const uint32_t receive = static_cast<uint32_t>(tuning_word(ec, zutTUNING_IPCC_RECEIVE_SIZE));
  const uint32_t second = limits_of(ec, a->Class).Second;
  // A threaded agent's own set carries only connects: room for a link per connection.
  const uint32_t size = threaded ? send + receive + 1212 + 1112 * (second + 1 > 2 ? second + 1 : 2)
                                 : static_cast<uint32_t>(tuning_word(ec, zutTUNING_IPCC_INIT_SET_SIZE));
  const uint32_t options = zcpIPC_KEPT | (threaded ? 0 : zcpIPC_CACHED_PACKETS | zcpIPC_EXTENSION);
  ReturnCode rc = zcpCreateIPC(ec->IPCSubpool, nullptr, c.userSet, kSemaphores, &c.cd->AgentIpc, size, options,
                               static_cast<uint32_t>(tuning_word(ec, zutTUNING_IPCC_EXTENSION_SIZE)), send, receive,
                               tuning_word(ec, zutTUNING_AGENT_HEARTBEAT_LEN));
  if (rc == zrcC_E_NO_RESOURCE) {
    c.fail(KJRC_STORAGE_NOT_AVAILABLE);
    return;
  }
  if (rc != 0) {
    report_ipc(KJFN_zxcConnectAgent, 7, rc);
    if (xcsIsStopCode(rc)) c.stop(rc);
    else
      c.fail(KJRC_UNEXPECTED_ERROR);
    return;
  }
  a->AgentIpc = c.cd->AgentIpc;
  a->ConnCount = 1;
  a->Assigned = 1;
  c.counted = true;
  rc = zxcStartAgent(ec, c.cd, a);
  if (rc == xecP_E_PROC_LIMIT) c.fail(KJRC_RESOURCE_PROBLEM);
  else if (rc == xecP_E_NO_RESOURCE)
    c.fail(KJRC_STORAGE_NOT_AVAILABLE);
  else if (xcsIsStopCode(rc))
    c.stop(rc);
  else if (rc != 0)
    c.fail(KJRC_UNEXPECTED_ERROR);
}

// Steps 10 to 12: the connection's block, linked at the head of the agent's list.
void connection_block(Connect &c) {
  HSHMEMB block = NULL_HSHMEMB;
  const ReturnCode rc = xcsAllocateMemBlock(c.cd->AnchorSet, zxaCONN_DATA_SIZE, kConnBlockOptions, &block, nullptr);
  if (rc == xecS_E_NO_MEM) {
    c.fail(KJRC_STORAGE_NOT_AVAILABLE);
  } else if (rc != 0 || (c.acd = zxcAddressOf<AgentConnectionData>(block)) == nullptr) {
    if (!zxcIsPassThrough(rc))
      xcsFFST(kComponent, xtrFID_INDEX(KJFN_zxcConnectAgent), 8, xecF_E_UNEXPECTED_RC, xcsInserts(rc),
              xcsDumpList({{"ECAnchor", c.ec, zxcEC_ANCHOR_SIZE},
                           {"ConnData", c.cd, sizeof *c.cd},
                           {"AgentAnchor", c.agent, zxaANCHOR_SIZE}}),
              0, 0);
    c.fail(KJRC_UNEXPECTED_ERROR);
  } else {
    AgentConnectionData *d = c.acd;
    std::memcpy(d->StrucId, zxaCONN_DATA_EYE, 4);
    d->ConnNumber = ++ulAgentConnHandle;
    d->OwnBlock = block;
    d->ApplPid = c.peer->Pid;
    d->ApplTid = c.request->ThreadId;
    // Who the kernel says the sender is; the request's own claims are not read.
    d->UserId = c.peer->Uid;
    d->GroupId = c.peer->Gid;
    d->IdentitySet = 1;
    zutUserNameOfUid(c.peer->Uid, d->UserName);
    // Only the proved repository manager may have its puts routed by the cluster options.
    if (c.repository) d->State |= zxaACD_REPOSITORY;
    d->StartWord = c.request->Reserved;
    d->ThreadLink = d->AgentLink = d->OwnLink = NULL_HSHMEMB;
    d->ConnectIpc = zcpNULL_IPC_HANDLE;
    c.cd->ConnNumber = d->ConnNumber;
    c.cd->ConnBlock = block;
    d->Next = c.agent->ConnList;
    c.agent->ConnList = block;
  }
  release_agent(c, 10);
}

// Steps 13 and 14: the connection's set (threaded agent) and its links.
void connection_links(Connect &c) {
  ECAnchor *ec = c.ec;
  AgentConnectionData *d = c.acd;
  const bool threaded = c.agent->Threaded != 0;
  const uint32_t send = static_cast<uint32_t>(tuning_word(ec, zutTUNING_IPCC_SEND_SIZE));
  const uint32_t receive = static_cast<uint32_t>(tuning_word(ec, zutTUNING_IPCC_RECEIVE_SIZE));
  const int32_t applHeartBeat = tuning_word(ec, zutTUNING_APPL_HEARTBEAT_LEN);
  auto failed = [&](ReturnCode rc, uint32_t probe) {
    if (rc == zrcC_E_NO_RESOURCE) {
      c.fail(KJRC_STORAGE_NOT_AVAILABLE);
      return;
    }
    report_ipc(KJFN_zxcConnectAgent, probe, rc);
    if (xcsIsStopCode(rc)) c.stop(rc);
    else
      c.fail(KJRC_UNEXPECTED_ERROR);
  };
  if (threaded) {
    IpcHandle set = zcpNULL_IPC_HANDLE;
    const ReturnCode rc =
        zcpCreateIPC(ec->IPCSubpool, nullptr, c.userSet, kSemaphores, &set,
                     static_cast<uint32_t>(tuning_word(ec, zutTUNING_IPCC_INIT_SET_SIZE)),
                     zcpIPC_CACHED_PACKETS | zcpIPC_EXTENSION | zcpIPC_KEPT,
                     static_cast<uint32_t>(tuning_word(ec, zutTUNING_IPCC_EXTENSION_SIZE)), send, receive,
                     tuning_word(ec, zutTUNING_AGENT_HEARTBEAT_LEN));
    if (rc != 0) {
      failed(rc, 11);
      return;
    }
    d->ConnectIpc = c.cd->ConnectIpc = set;
  } else {
    d->ConnectIpc = c.cd->ConnectIpc = c.cd->AgentIpc;
  }
  HSHMEMB own = NULL_HSHMEMB, agentLink = NULL_HSHMEMB;
  ReturnCode rc = zcpCreateClientLink(c.cd->AgentIpc, &own, applHeartBeat, kSemaphores);
  if (rc == 0) d->OwnLink = own;
  if (rc == 0 && threaded && (rc = zcpCreateClientLink(d->ConnectIpc, &agentLink, applHeartBeat, kSemaphores)) == 0)
    d->AgentLink = agentLink;
  if (rc != 0) failed(rc, 12);
}

// The connection's block and what it names, for a connect that failed after making it.
void free_connection_block(Connect &c) {
  AgentConnectionData *d = c.acd;
  if (d == nullptr) return;
  if (!is_null(d->AgentLink)) zcpDeleteClientLink(d->AgentLink);
  if (!is_null(d->OwnLink)) zcpDeleteClientLink(d->OwnLink);
  if (c.agent->Threaded != 0 && std::memcmp(d->ConnectIpc.StrucId, "ZCPH", 4) == 0) zcpDeleteIPC(d->ConnectIpc, 0);
  HSHMEMB *link = &c.agent->ConnList;
  while (!is_null(*link) && !(link->Offset == d->OwnBlock.Offset && link->Shmid == d->OwnBlock.Shmid)) {
    auto *next = zxcAddressOf<AgentConnectionData>(*link);
    if (next == nullptr) break;
    link = &next->Next;
  }
  if (!is_null(*link)) *link = d->Next;
  xcsFreeMemBlock(c.cd->AnchorSet, d->OwnBlock);
  c.acd = nullptr;
}

// Step 20 for a connect that failed: its share of the agent and its records go at once.
void undo(Connect &c) {
  ECAnchor *ec = c.ec;
  if (c.agent != nullptr && (c.counted || c.acd != nullptr)) {
    const bool held = c.agentHeld || take(c.agent->Mutex) == 0;
    if (held) {
      free_connection_block(c);
      if (c.counted && c.agent->ConnCount > 0) {
        --c.agent->ConnCount;
        ++c.agent->Released;
      }
      c.agentHeld = false;
      xcsReleaseMutexSem(c.agent->Mutex);
    }
  }
  // A new agent that never ran is left to the supervision, which removes it.
  if (c.madeAgent != nullptr && c.madeAgent->Pid == 0) c.madeAgent->StateWord |= zxaSTATE_DEAD;
  if (c.cd != nullptr && take(ec->ConnMutex) == 0) {
    bool found = false;
    for (ConnData *p = zxcConnDataList(ec), *previous = nullptr; p != nullptr && !found; previous = p, p = p->Next) {
      if (p != c.cd) continue;
      if (previous == nullptr)
        zxcSetConnDataList(ec, p->Next);
      else
        previous->Next = p->Next;
      found = true;
    }
    if (found && ec->ConnCount[c.agentClass] > 0) --ec->ConnCount[c.agentClass];
    xcsReleaseMutexSem(ec->ConnMutex);
    if (found) {
      xcsFreeMem(kComponent, c.cd);
      c.cd = nullptr;
    }
  } else if (c.cd != nullptr) {
    c.cd->Flags |= zxcCD_ENDED;  // left to the supervision
  }
  // A user's set made for this connect alone goes with it.
  if (c.madeAgent == nullptr && c.userSet.Set.Valid != 0) zxcForgetUnusedUserIpcSet(ec, c.userSet);
}

// Step 16: the resource-manager configuration, copied once it can be had.
void load_rm_configuration(ECAnchor *ec) {
  if (ec->RMConfigLoaded != 0) return;
  // Until the coordinator's list is settled there is nothing to copy yet.
  const TMAnchorBlock *coordinator = tmiAnchor();
  if (coordinator == nullptr || tmiRMConfigList() == nullptr || coordinator->State == tmiSTATE_CREATED ||
      coordinator->State == tmiSTATE_PARTICIPANTS_PARTIAL)
    return;
  void *records = nullptr;
  uint32_t length = 0;
  if (tmxSetRMConfiguration(&records, &length) != 0) return;
  void *copy = nullptr;
  if (length != 0) {
    if (xcsGetMem(kComponent, xtrFID_INDEX(KJFN_zxcConnectAgent), length, 0, &copy) != 0 || copy == nullptr) return;
    std::memcpy(copy, records, length);
  }
  ec->RMConfig = zutToLocalAddress(copy);
  ec->RMConfigLength = length;
  ec->RMConfigLoaded = 1;
}

// Steps 17 and 18.
ReturnCode make_reply(Connect &c, HSHMEMB *reply) {
  ECAnchor *ec = c.ec;
  const uint32_t configLength = ec->RMConfigLength;
  HSHMEMB packet = NULL_HSHMEMB;
  const ReturnCode rc = zcpCreatePacket(ec->ECLink, ziSTART_AGENT_REPLY_LENGTH + configLength, &packet);
  if (rc == zrcC_E_NO_RESOURCE || rc == xecS_E_NO_MEM || rc == xecS_E_MEM_NOT_ALLOC) return KJRC_STORAGE_NOT_AVAILABLE;
  auto *r = rc == 0 ? body_of<ziStartAgentReply>(packet, ziSTART_AGENT_REPLY_LENGTH) : nullptr;
  if (r == nullptr) {
    // No reply: the dispatcher answers 9999 and the connect fails alone.
    report_ipc(KJFN_zxcConnectAgent, 12, rc);
    if (rc == 0) zcpDeletePacket(ec->ECLink, packet);
    return KJRC_STORAGE_NOT_AVAILABLE;
  }
  std::memset(r, 0, ziSTART_AGENT_REPLY_LENGTH);
  std::memcpy(r->Header.Identifier, "ZRSA", 4);
  r->Header.Code = ipcZRSA;
  r->Header.CompCode = c.compCode;
  r->Header.Reason = c.reason;
  r->AgentSet = r->ConnectSet = zcpNULL_IPC_HANDLE;
  r->AgentBlock = r->OwnLink = r->AgentLink = NULL_HSHMEMB;
  if (c.cd != nullptr) {
    r->ConnToken = c.cd->Token;
    r->AgentSet = c.cd->AgentIpc;
    r->ConnectSet = c.cd->ConnectIpc;
    r->AgentPid = c.cd->AgentPid;
  }
  r->ECPid = ec->ECPid;
  const SessionAnchor *a = zxcSessionAnchorOf(ec);
  std::memcpy(r->QMName, a->QMName, sizeof r->QMName);
  std::memcpy(r->QMName2, a->QMName, sizeof r->QMName2);
  if (c.acd != nullptr) {
    r->AgentBlock = c.acd->OwnBlock;
    r->AgentTag = c.acd->ConnNumber;
    r->OwnLink = c.acd->OwnLink;
    r->AgentLink = c.acd->AgentLink;
  }
  if (c.ok() && c.agent != nullptr) r->AgentConnect = c.agent->Threaded;
  r->ConfigLength = configLength;
  if (configLength != 0)
    std::memcpy(reinterpret_cast<uint8_t *>(r) + ziSTART_AGENT_REPLY_LENGTH, zutFromLocalAddress(ec->RMConfig),
                configLength);
  *reply = packet;
  return 0;
}

// Step 19: the repository manager's connect sets the queue manager running.
ReturnCode repository_connected(ECAnchor *ec) {
  xtrPARMS(KJFN_zxcConnectAgent, 0, "The Repository has connected successfully");
  ec->ResourceFlags |= zxcRES_REPOSITORY_CONNECTED;
  zapInquireAndUpdateStatus(zapSTATUS_NONE, zapSTATUS_RUNNING, 0, 0, nullptr, nullptr, nullptr);
  const SessionAnchor *a = zxcSessionAnchorOf(ec);
  ReturnCode rc = zxcSetECStatus(a->QMNameString, 1);
  if (rc == 0) rc = zxcUpdateStatusIniFile(a->Prefix, a->DirName, zutQMSTATUS_RUNNING);
  return rc;
}

// Whether the sender is the repository manager this controller started and that still runs:
// its proved process has the id recorded, and no later process can have it while that one lives.
bool is_repository(ECAnchor *ec, const zxcPeerIdentity *peer) {
  return peer != nullptr && ec->RepositoryPid > 0 && peer->Pid == ec->RepositoryPid &&
         (ec->ResourceFlags & zxcRES_REPOSITORY) != 0 && zxcRepositoryFinished(ec) == 0;
}

}  // namespace

void zxcForgetRMConfiguration(ECAnchor *ec) noexcept {
  if (void *copy = zutFromLocalAddress(ec->RMConfig)) xcsFreeMem(kComponent, copy);
  ec->RMConfig = zutToLocalAddress(nullptr);
  ec->RMConfigLength = 0;
  ec->RMConfigLoaded = 0;
}

extern "C" ReturnCode zxcCreateConnDataIPCC(ECAnchor *ec, uint32_t agentClass, ConnData **out) noexcept {
  xtrFNC_ENTRY(KJFN_zxcCreateConnDataIPCC);
  void *memory = nullptr;
  *out = nullptr;
  ReturnCode rc = xcsGetMem(kComponent, xtrFID_INDEX(KJFN_zxcCreateConnDataIPCC), sizeof(ConnData), 0, &memory);
  if (rc != 0 || memory == nullptr) {
    report_cs(KJFN_zxcCreateConnDataIPCC, 14, rc);
    if (rc == 0) rc = lrcE_STORAGE_NOT_AVAILABLE;
  } else {
    auto *cd = static_cast<ConnData *>(memory);
    std::memset(cd, 0, sizeof *cd);
    std::memcpy(cd->StrucId, zxcCONN_DATA_EYE, 4);
    cd->Version = zxcCONN_DATA_VERSION;
    cd->AnchorSet = NULL_HSHMEMS;
    cd->AnchorBlock = cd->ConnBlock = NULL_HSHMEMB;
    cd->AgentIpc = cd->ConnectIpc = zcpNULL_IPC_HANDLE;
    cd->Class = agentClass;
    cd->Token = new_token();
    if ((rc = take(ec->ConnMutex)) != 0) {
      report_cs(KJFN_zxcCreateConnDataIPCC, 15, rc);
      xcsFreeMem(kComponent, cd);
      rc = xecSTOP;
    } else {
      cd->Next = zxcConnDataList(ec);
      zxcSetConnDataList(ec, cd);
      ++ec->ConnCount[agentClass];
      *out = cd;
      if ((rc = xcsReleaseMutexSem(ec->ConnMutex)) != 0) {
        report_cs(KJFN_zxcCreateConnDataIPCC, 16, rc);
        rc = xecSTOP;
      }
    }
  }
  xtrFNC_EXIT(KJFN_zxcCreateConnDataIPCC, rc);
  return rc;
}

extern "C" ReturnCode zxcCreateAGAnchorIPCC(ECAnchor *ec, const ziStartAgentRequest *request, ConnData *cd) noexcept {
  xtrFNC_ENTRY(KJFN_zxcCreateAGAnchorIPCC);
  const uint32_t agentClass = cd->Class;
  HSHMEMB block = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  ReturnCode rc = xcsAllocateMemBlock(ec->SessionSet, zxaANCHOR_SIZE, kAnchorOptions, &block, &mutex);
  AgentAnchor *a = rc == 0 ? zxcAddressOf<AgentAnchor>(block) : nullptr;
  if (rc == xecS_E_NO_SEG || rc == xecS_E_TOO_BIG || rc == xecS_E_NO_MEM) {
    rc = KJRC_STORAGE_NOT_AVAILABLE;
  } else if (xcsIsStopCode(rc)) {
  } else if (rc != 0 || a == nullptr) {
    if (!zxcIsPassThrough(rc)) report_cs(KJFN_zxcCreateAGAnchorIPCC, 17, rc);
    rc = xecSTOP;
  } else {
    std::memset(a, 0, zxaANCHOR_SIZE);
    std::memcpy(a->StrucId, zxaANCHOR_EYE, 4);
    a->Class = agentClass;
    a->SessionSet = ec->SessionSet;
    a->SessionBlock = ec->SessionBlock;
    a->ProcessAnchorSet = NULL_HSHMEMS;
    a->ProcessAnchorBlock = a->MainLink = a->ConnList = NULL_HSHMEMB;
    a->AgentIpc = zcpNULL_IPC_HANDLE;
    a->ECPid = ec->ECPid;
    a->Mutex = mutex;
    a->OwnSet = ec->SessionSet;
    a->OwnBlock = block;
    a->Threaded = limits_of(ec, agentClass).Second > 1 ? 1 : 0;
    if (a->Threaded == 0) a->ThreadedAppl = request->Threaded;
    cd->AnchorSet = a->OwnSet;
    cd->AnchorBlock = block;
    if ((rc = take(ec->AgentMutex)) != 0) {
      report_cs(KJFN_zxcCreateAGAnchorIPCC, 18, rc);
      rc = xecSTOP;
    } else {
      a->NextSet = ec->AgentChainSet[agentClass];
      a->NextBlock = ec->AgentChain[agentClass];
      ec->AgentChainSet[agentClass] = a->OwnSet;
      ec->AgentChain[agentClass] = block;
      if ((rc = xcsReleaseMutexSem(ec->AgentMutex)) != 0) {
        report_cs(KJFN_zxcCreateAGAnchorIPCC, 19, rc);
        rc = xecSTOP;
      }
    }
  }
  xtrFNC_EXIT(KJFN_zxcCreateAGAnchorIPCC, rc);
  return rc;
}

namespace {

// The connect of a well-formed request (zxcConnectAgent).
ReturnCode connect(ECAnchor *ec, const ziStartAgentRequest *request, HSHMEMB *reply, const zxcPeerIdentity *peer) {
  ReturnCode rc = 0;
  Connect c{ec, request, peer, false};
  c.repository = (request->InternalOptions & kOptionRepository) != 0 && is_repository(ec, peer);
  uint32_t status = 0;
  char userName[64];
  if (peer == nullptr) {
    // Nobody proved who sends this: no connection is made on a claim.
    zxcReportRefusal(ec, ipcZMSA, nullptr);
    c.fail(KJRC_NOT_AUTHORIZED);
  } else if (zutFullUserNameOfUid(peer->Uid, userName, sizeof userName) > zutUSER_NAME_LENGTH) {
    // The connection keeps 12 characters of the name, and the authority checks go by them: cut, the
    // name may be another user's.
    zxcReportLongUserName(ec, peer, userName);
    c.fail(KJRC_NOT_AUTHORIZED);
  } else if (zapInquireStatus(&status) != 0) {
    c.fail(KJRC_UNEXPECTED_ERROR);
  } else if (status == zapSTATUS_ENDING_CONTROLLED && (request->InternalOptions & kOptionWhileEnding) == 0) {
    c.fail(KJRC_Q_MGR_QUIESCING);
  } else if (status == zapSTATUS_ENDING_IMMEDIATELY || status == zapSTATUS_ENDING_PREEMPTIVELY) {
    c.fail(KJRC_Q_MGR_STOPPING);
  } else if (ec->CreateMode == 0 && (ec->ResourceFlags & zxcRES_REPOSITORY_CONNECTED) == 0 && !c.repository) {
    xtrPARMS(KJFN_zxcConnectAgent, 0,
             "Bouncing KJCONN from non-repository application because the repository has not yet connected");
    c.fail(KJRC_Q_MGR_NOT_AVAILABLE);
  } else if (request->ConnectionClass < 0 || request->ConnectionClass >= static_cast<int32_t>(zxcAGENT_CLASSES)) {
    zxcReportRequest(KJFN_zxcConnectAgent, 1, xecF_E_UNEXPECTED_RC, static_cast<uint32_t>(request->ConnectionClass),
                     request, sizeof *request);
    c.fail(KJRC_UNEXPECTED_ERROR);
  }
  if (c.ok()) {
    const ReturnCode found = zxcUserIpcSet(ec, peer->Uid, &c.userSet);
    if (found != 0) c.fail(found == KJRC_STORAGE_NOT_AVAILABLE ? KJRC_STORAGE_NOT_AVAILABLE : KJRC_UNEXPECTED_ERROR);
  }
  if (c.ok()) {
    c.agentClass = static_cast<uint32_t>(tuning_word(ec, zutTUNING_AGENT_CLASS_MAP + request->ConnectionClass));
    if (const ReturnCode made = zxcCreateConnDataIPCC(ec, c.agentClass, &c.cd); made != 0) {
      if (xcsIsStopCode(made)) c.stop(made);
      else
        c.fail(KJRC_UNEXPECTED_ERROR);
    }
  }
  if (c.ok()) {
    if (const ReturnCode taken = take(ec->AgentMutex); taken != 0) {
      report_cs(KJFN_zxcConnectAgent, 2, taken);
      c.fail(KJRC_UNEXPECTED_ERROR);
    } else {
      choose_agent(c);
      if (const ReturnCode released = xcsReleaseMutexSem(ec->AgentMutex); released != 0) {
        report_cs(KJFN_zxcConnectAgent, 6, released);
        c.fail(KJRC_UNEXPECTED_ERROR);
      }
    }
  }
  if (c.ok() && c.agent == nullptr) new_agent(c);
  if (c.ok()) connection_block(c);
  if (c.ok()) connection_links(c);
  release_agent(c, 9);
  load_rm_configuration(ec);
  if (!c.ok()) undo(c);
  rc = c.rc;
  if (!xcsIsStopCode(rc)) {
    rc = make_reply(c, reply);
    if (rc == KJRC_STORAGE_NOT_AVAILABLE) rc = 0;  // no reply: the dispatcher answers 9999
  }
  if (!xcsIsStopCode(rc) && c.ok() && c.repository) rc = repository_connected(ec);
  if (c.cd != nullptr) c.cd->Flags |= zxcCD_ANSWERED;
  return rc;
}

}  // namespace

extern "C" ReturnCode zxcConnectAgent(ECAnchor *ec, const zxcRequest &request, HSHMEMB *reply) noexcept {
  xtrFNC_ENTRY(KJFN_zxcConnectAgent);
  *reply = NULL_HSHMEMB;
  ReturnCode rc = 0;
  // A body too short to be a start-agent request gets no reply: the dispatcher answers 9999.
  if (request.Length >= sizeof(ziStartAgentRequest)) {
    ziStartAgentRequest body;
    std::memcpy(&body, request.Body, sizeof body);
    rc = connect(ec, &body, reply, request.Peer);
  }
  // A connect never ends the queue manager.
  if (xcsIsStopCode(rc)) rc = 0;
  xtrFNC_EXIT(KJFN_zxcConnectAgent, rc);
  return rc;
}

extern "C" ReturnCode zxcEndAgent(ECAnchor *ec, const zxcRequest &received, HSHMEMB *reply) noexcept {
  xtrFNC_ENTRY(KJFN_zxcEndAgent);
  *reply = NULL_HSHMEMB;
  ziEndAgentRequest body{};
  const ziEndAgentRequest *request = nullptr;
  if (received.Length >= sizeof body) {
    std::memcpy(&body, received.Body, sizeof body);
    request = &body;
  }
  const zxcPeerIdentity *peer = received.Peer;
  ReturnCode rc = 0;
  AgentAnchor *anchor = nullptr;
  int32_t compCode = 0, reason = 0;
  if (request != nullptr && peer == nullptr) {
    // Only the process that holds the connection may end it, and it must say so itself.
    zxcReportRefusal(ec, ipcZMEN, nullptr);
    compCode = KJCC_FAILED;
    reason = KJRC_NOT_AUTHORIZED;
  } else if (request != nullptr && (rc = take(ec->ConnMutex)) != 0) {
    report_cs(KJFN_zxcEndAgent, 23, rc);
  } else if (request != nullptr) {
    ConnData *previous = nullptr, *cd = zxcConnDataList(ec);
    // A proved sender may end only a connection of its own process.
    for (; cd != nullptr; previous = cd, cd = cd->Next)
      if (request->ConnToken != 0 && cd->Token == request->ConnToken && cd->ApplPid == request->ProcessId &&
          cd->ApplTid == request->ThreadId && peer->Pid == cd->ApplPid)
        break;
    if (cd != nullptr) {
      cd->Flags |= zxcCD_ENDED;
      anchor = zxcAddressOf<AgentAnchor>(cd->AnchorBlock);
      auto *acd = zxcAddressOf<AgentConnectionData>(cd->ConnBlock);
      const uint32_t before = acd != nullptr ? acd->State : 0;
      if (acd != nullptr) acd->State |= zxaACD_END_REQUESTED;
      if (anchor != nullptr && ((before & zxaACD_THREAD_FINISHED) != 0 || (before & zxaACD_RUNNING) == 0)) {
        if (cd->Class < zxcAGENT_CLASSES && ec->ConnCount[cd->Class] > 0) --ec->ConnCount[cd->Class];
        if (const ReturnCode taken = take(anchor->Mutex); taken != 0) {
          report_cs(KJFN_zxcEndAgent, 3, taken);
        } else {
          if (acd != nullptr) {
            if ((acd->State & zxaACD_RUNNING) == 0 && anchor->ConnCount > 0) {
              --anchor->ConnCount;
              ++anchor->Released;
            }
            zxcDeleteAgentConnData(ec, anchor, acd);
          }
          if (const ReturnCode released = xcsReleaseMutexSem(anchor->Mutex); released != 0)
            report_cs(KJFN_zxcEndAgent, 3, released);
        }
        if (previous == nullptr)
          zxcSetConnDataList(ec, cd->Next);
        else
          previous->Next = cd->Next;
        xcsFreeMem(kComponent, cd);
      }
    }
    if ((rc = xcsReleaseMutexSem(ec->ConnMutex)) != 0) {
      report_cs(KJFN_zxcEndAgent, 4, rc);
    } else if (anchor != nullptr) {
      if ((rc = take(ec->AgentMutex)) != 0) {
        report_cs(KJFN_zxcEndAgent, 4, rc);
      } else {
        zxcCleanUpAgent(ec, anchor);
        if ((rc = xcsReleaseMutexSem(ec->AgentMutex)) != 0) report_cs(KJFN_zxcEndAgent, 4, rc);
      }
    }
  }
  if (request != nullptr && rc == 0) {
    HSHMEMB made = NULL_HSHMEMB;
    auto *r = zcpCreatePacket(ec->ECLink, kEndReplyLength, &made) == 0
                  ? body_of<IpcReplyHeader>(made, kEndReplyLength)
                  : nullptr;
    if (r == nullptr) {
      xcsFFST(kComponent, xtrFID_INDEX(KJFN_zxcEndAgent), 24, xecF_E_UNEXPECTED_RC, xcsInserts(), nullptr, 0, 0);
      if (made.Set.Valid != 0) zcpDeletePacket(ec->ECLink, made);
      rc = zapE_UNEXPECTED_ERROR;
    } else {
      std::memcpy(r->Identifier, "ZREN", 4);
      r->Code = ipcZREN;
      r->Reserved = 0;
      r->CompCode = compCode;
      r->Reason = reason;
      *reply = made;
    }
  }
  // The dispatcher answers a failure other than a stop with the error reply.
  if (!xcsIsStopCode(rc)) rc = 0;
  xtrFNC_EXIT(KJFN_zxcEndAgent, rc);
  return rc;
}
