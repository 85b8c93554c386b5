/*
 * The refresh of one cluster (1015): this queue manager forgets what the
 * other queue managers told it about the cluster, re-establishes its own
 * objects from its definitions and subscribes again; and the kernel's request
 * (1025) that the subscription behind a cache object an application used be
 * renewed at the next maintenance.
 */
#ifndef CMD_REMOTE_REFRESH_H
#define CMD_REMOTE_REFRESH_H

#include <stdint.h>

#include "pending_publishing.h"
#include "repository_requests.h"

#define rrmRC_REFRESHED 0x00009442u /* AKJ9442 */

#ifdef __cplusplus
extern "C" {
#endif

/* Handlers of 1015 and 1025: 0 for a request consumed, else a code. */
ReturnCode rrmRefreshCluster(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code, const void *request,
                             int32_t length) noexcept;
ReturnCode rrmSetRefreshBit(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code, const void *request,
                            int32_t length) noexcept;
/* Marks for refresh this queue manager's subscriptions of the kind (4, 8 or 0x10) and name and their objects. */
ReturnCode rrmSetRefreshBit2(ChannelWorkArea *wa, RepositoryContext *ctx, CacheHandle *cache, const char name[48],
                             int32_t kind) noexcept;

/* Callbacks of the refresh; the scope is an rrmClusterScope naming the refreshed cluster. */
int32_t rrmRefreshCLQ(ChannelWorkArea *wa, void *object, void *scope) noexcept;
int32_t rrmRefreshCLQMGR(ChannelWorkArea *wa, void *object, void *scope) noexcept;
int32_t rrmMarkQMGRNotReco(ChannelWorkArea *wa, void *object, void *scope) noexcept;
int32_t rrmRemakeQMGRSubs(ChannelWorkArea *wa, void *object, void *scope) noexcept;

#ifdef __cplusplus
}
#endif

#endif
