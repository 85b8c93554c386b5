/*
 * The users' IPC sets (user_ipc_sets.h).
 *
 * Records: a table in the controller's memory of the users that have a set
 * of their own and its handle. The sets are named IPC sets of the IPC
 * subpool; a set's first segment is given to its user before its handle goes
 * anywhere, and every later segment takes the same two users and group
 * (xcsMEM_SET_KEPT), so no window opens one to others.
 *
 * A set whose creation fails half-way is removed by zcpCreateIPC; one that
 * cannot be given to its user is removed here. Nothing survives the
 * controller: the subpool goes at the next start.
 */
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ec_resources.h"
#include "ffst.h"
#include "kjmc.h"
#include "shared_memory_sets.h"
#include "trace.h"
#include "tuning_limits.h"
#include "user_ipc_sets.h"

namespace {

constexpr uint16_t kComponent = 34;
constexpr uint32_t kSemaphores = 1;
// Users with a set of their own at one time: a subpool holds 100 sets, and
// the controller's own sets and the extension sets need the rest. A connect
// of one user more is refused for lack of room.
constexpr size_t kUsers = 64;

struct UserSet {
  bool Used = false;
  uint32_t Uid = 0;
  IpcHandle Set{};
};
UserSet users[kUsers];

bool same_set(const IpcHandle &a, const IpcHandle &b) {
  return a.Set.Valid != 0 && b.Set.Valid != 0 && a.Set.Shmid == b.Set.Shmid;
}

bool any_agent_in(ECAnchor *ec, const IpcHandle &set) {
  for (uint32_t c = 0; c < zxcAGENT_CLASSES; ++c)
    for (HSHMEMB block = ec->AgentChain[c]; block.Set.Valid != 0;) {
      const auto *a = zxcAddressOf<const AgentAnchor>(block);
      if (a == nullptr) break;
      if (zxcAgentOfUserSet(a, set)) return true;
      block = a->NextBlock;
    }
  return false;
}

void remove(UserSet &u) {
  xtrPARMS(KJFN_zxcConnectAgent, 0, "IPC set of user %lu removed", static_cast<unsigned long>(u.Uid));
  (void)zcpDeleteIPC(u.Set, 1);
  u = UserSet{};
}

}  // namespace

ReturnCode zxcUserIpcSet(ECAnchor *ec, uint32_t uid, IpcHandle *set) noexcept {
  *set = zcpNULL_IPC_HANDLE;
  if (uid == static_cast<uint32_t>(geteuid())) {
    *set = ec->IpccSet;
    return 0;
  }
  UserSet *free = nullptr;
  for (UserSet &u : users) {
    if (u.Used && u.Uid == uid) {
      *set = u.Set;
      return 0;
    }
    if (!u.Used && free == nullptr) free = &u;
  }
  if (free == nullptr) return KJRC_STORAGE_NOT_AVAILABLE;
  char name[16];
  std::snprintf(name, sizeof name, "IU%08x", static_cast<unsigned>(uid));
  const TuningParameters *t = &zxcSessionAnchorOf(ec)->Tuning;
  IpcHandle made = zcpNULL_IPC_HANDLE;
  ReturnCode rc = zcpCreateIPC(ec->IPCSubpool, name, zcpNULL_IPC_HANDLE, kSemaphores, &made,
                               static_cast<uint32_t>(zxcTuningValue(t, zutTUNING_IPCC_EC_SET_SIZE)), zcpIPC_KEPT, 0,
                               static_cast<uint32_t>(zxcTuningValue(t, zutTUNING_IPCC_SEND_SIZE)),
                               static_cast<uint32_t>(zxcTuningValue(t, zutTUNING_IPCC_RECEIVE_SIZE)),
                               zxcTuningValue(t, zutTUNING_APPL_HEARTBEAT_LEN));
  if (rc == zrcC_E_NO_RESOURCE) return KJRC_STORAGE_NOT_AVAILABLE;
  if (rc == 0 && (rc = xcsGiveSharedMemSet(made.Set, uid)) != 0) (void)zcpDeleteIPC(made, 1);
  if (rc != 0) {
    if (!zxcIsPassThrough(rc))
      xcsFFST(kComponent, xtrFID_INDEX(KJFN_zxcConnectAgent), 30, xecF_E_UNEXPECTED_RC, xcsInserts(rc, uid), nullptr,
              0, 0);
    return zapE_UNEXPECTED_ERROR;
  }
  *free = UserSet{true, uid, made};
  *set = made;
  xtrPARMS(KJFN_zxcConnectAgent, 0, "IPC set %s of user %lu", name, static_cast<unsigned long>(uid));
  return 0;
}

bool zxcAgentOfUserSet(const AgentAnchor *agent, const IpcHandle &userSet) noexcept {
  return same_set(agent->AgentIpc, userSet);
}

void zxcForgetUnusedUserIpcSet(ECAnchor *ec, const IpcHandle &agentIpc) noexcept {
  for (UserSet &u : users)
    if (u.Used && same_set(u.Set, agentIpc) && !any_agent_in(ec, u.Set)) remove(u);
}

void zxcRemoveUserIpcSets(ECAnchor *) noexcept {
  for (UserSet &u : users)
    if (u.Used) remove(u);
}
