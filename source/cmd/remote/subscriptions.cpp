/*
 * Subscriptions: the CLSUB records of the cluster cache as the repository
 * manager makes, answers, forwards to and removes them.
 *
 * Every change goes through the cache's adds and deletes in the repository
 * manager's one thread, inside the unit of work of the request in hand, so a
 * failure part way (a put refused, a record not hardened) is undone by the
 * back-out of that unit: nothing here repairs half-made subscriptions itself.
 */
#include "subscriptions.h"

#include <cstring>

#include "queue_manager_internal.h"

namespace {

bool same(const char *a, const char *b, size_t n) { return std::memcmp(a, b, n) == 0; }

}  // namespace

extern "C" void rrmInitSub(const RepositoryContext *ctx, const char name[48], CLSUB *record) noexcept {
  std::memset(record, 0, sizeof *record);
  std::memcpy(record->StrucId, "RFSB", 4);
  record->Repository = 1;
  record->Length = sizeof *record;
  record->SubFlags = rrmSUB_LOCAL | rrmSUB_NO_ACK;
  record->UpdateTime = rrm::now();
  record->ExpiryTime = record->UpdateTime + static_cast<uint32_t>(ctx->SubscriptionLifetime);
  std::memcpy(record->SubName, name, 48);
  std::memcpy(record->QMgrIdentifier, ctx->QMgrId, 48);
}

// ---- removal ----

extern "C" int32_t rrmRemoveAllSubs(ChannelWorkArea *wa, void *subscription, void *scope) noexcept {
  auto *s = static_cast<rrmSubScope *>(scope);
  auto *sub = static_cast<CLSUB *>(subscription);
  if (!same(sub->ClusterName, s->Cluster, 48)) return 0;
  const ReturnCode rc = rfxDeleteCLSUB(wa, s->Context->Cache, rfxDEL_REMOVE, sub);
  return static_cast<int32_t>(rc);
}

extern "C" int32_t rrmRemoveSubsByUuid(ChannelWorkArea *wa, void *subscription, void *scope) noexcept {
  auto *s = static_cast<rrmSubScope *>(scope);
  auto *sub = static_cast<CLSUB *>(subscription);
  if ((sub->SubFlags & rrmSUB_LOCAL) != 0 || !same(sub->QMgrIdentifier, s->Identifier, 48) ||
      !same(sub->ClusterName, s->Cluster, 48))
    return 0;
  const ReturnCode rc = rfxDeleteCLSUB(wa, s->Context->Cache, rfxDEL_REMOVE, sub);
  return static_cast<int32_t>(rc);
}

// ---- making subscriptions ----

extern "C" int32_t rrmMakeSubsForQmgr(ChannelWorkArea *wa, void *qmgr, void *scope) noexcept {
  auto *s = static_cast<rrmSubScope *>(scope);
  auto *q = static_cast<rfxCLUSTER_Q_MGR *>(qmgr);
  int32_t made = 0;
  return static_cast<int32_t>(rrmSubscribeToACLQMGR(wa, s->Context, q->Wdr.QMgrIdentifier, &made));
}
