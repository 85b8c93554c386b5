/*
 * What the command processors use of the cluster cache (cache/cluster_cache.h,
 * in libkjmr): the records' chains of cluster records, the channel definition
 * a cluster queue-manager record holds, the flags the inquiries show, and the
 * work area every call takes.
 *
 * A cache that cannot be connected to (none yet, or not ready) answers every
 * cluster search of a command with 33844 (repository unavailable). The
 * records the walks hand to a callback stay registered for the callback's
 * length; nothing keeps them beyond it.
 *
 * The work area holds process-private pointers; it lives on the caller's
 * stack for one command.
 */
#ifndef KJSC_COMMANDS_CLUSTER_CACHE_SERVICES_H
#define KJSC_COMMANDS_CLUSTER_CACHE_SERVICES_H

#include "command_frame.h"
#include "definitions/channel_definitions.h"
#include "cache/cluster_cache.h"
#include "work_area/channel_work_area.h"

KJM_BEGIN_C

/* Queue-manager flags the cluster queue-manager inquiry shows (KJWDR QMgrFlags). */
#define pcmQMGR_NOT_SUSPENDED 0x20u

/* A work area for the queue manager and connection, as every caller fills it. */
void pcmPrepareWorkArea(ChannelWorkArea *area, const char qmName[48], KJHCONN hconn) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <atomic>
#include <cstddef>

namespace pcm {

// The channel definition a cluster queue-manager record holds: ChannelDef, its tail word and
// the bytes behind it are one ChannelDefinitionRecord, its exit lists the record's tail.
inline const ChannelDefinitionRecord *ClusterChannel(const rfxCLUSTER_Q_MGR *m) {
  return reinterpret_cast<const ChannelDefinitionRecord *>(m->ChannelDef);
}

// The owner adds records while readers walk, so the links are read with acquire order.
inline uint32_t ClusterLink(const uint32_t &link) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(link)).load(std::memory_order_acquire);
}
// The first of a record's chain of cluster records (wr the record's KJWQR or KJWDR) and the next
// one: the links are relative to the record that holds them. Null at the end.
inline const ClusterRecord *FirstClusterRecord(const void *wr, const uint32_t &link) {
  const uint32_t offset = ClusterLink(link);
  return offset == 0 ? nullptr
                     : reinterpret_cast<const ClusterRecord *>(static_cast<const char *>(wr) +
                                                               static_cast<int32_t>(offset));
}
inline const ClusterRecord *NextClusterRecord(const ClusterRecord *r) {
  const uint32_t offset = ClusterLink(r->Next);
  return offset == 0 ? nullptr
                     : reinterpret_cast<const ClusterRecord *>(reinterpret_cast<const char *>(r) +
                                                               static_cast<int32_t>(offset));
}

}  // namespace pcm

static_assert(offsetof(rfxCLUSTER_Q_MGR, TailLength) - offsetof(rfxCLUSTER_Q_MGR, ChannelDef) ==
                      offsetof(ChannelDefinitionRecord, ExitListsLength) &&
                  offsetof(rfxCLUSTER_Q_MGR, Further) + sizeof(rfxCLUSTER_Q_MGR::Further) -
                          offsetof(rfxCLUSTER_Q_MGR, ChannelDef) ==
                      offsetof(ChannelDefinitionRecord, ExitLists),
              "a cached queue manager holds its channel definition whole");
#endif

#endif
