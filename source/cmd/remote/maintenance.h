/*
 * The callbacks of the maintenance pass (rrmMaintenance, declared with the
 * context): the scope is the pass, holding the context and the time taken at
 * its start. Each answers 0 or the code that stops its enumeration.
 */
#ifndef CMD_REMOTE_MAINTENANCE_H
#define CMD_REMOTE_MAINTENANCE_H

#include "repository_requests.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One pass as rrmMaintenance, with the time of its start given. */
ReturnCode rrmMaintenanceAt(ChannelWorkArea *wa, RepositoryContext *ctx, uint32_t now) noexcept;
ReturnCode rrmMaintainCLSUB(ChannelWorkArea *wa, CLSUB *subscription, void *scope) noexcept;
ReturnCode rrmMaintainCLQ(ChannelWorkArea *wa, rfxCLUSTER_Q *queue, void *scope) noexcept;
/*
 * Aligns the subscription's expiry with this queue manager's subscriptions of the same kind and
 * name: the earlier expiry goes to all of them (rewritten), so that they come due together; else
 * the subscription takes theirs. Called before a subscription is sent and recorded.
 */
ReturnCode rrmSynchronizeCLSUB(ChannelWorkArea *wa, RepositoryContext *ctx, CLSUB *subscription) noexcept;
ReturnCode rrmMaintainCLQMGR(ChannelWorkArea *wa, rfxCLUSTER_Q_MGR *qmgr, void *scope) noexcept;

#ifdef __cplusplus
}
#endif

#endif
