// Cluster-cache records a test puts into a real cache set: a queue manager reached by a
// cluster channel, a cluster queue, and the cluster records behind them; and the flag that
// lets ordinary readers connect, which the repository manager sets once it has restored.
#ifndef KJM_TEST_CLUSTER_CACHE_RECORDS_H
#define KJM_TEST_CLUSTER_CACHE_RECORDS_H

#include <cstring>
#include <string>

#include "cache/cache_internal.h"
#include "cache/cluster_cache.h"
#include "kjmc.h"

namespace kjmtest {

inline void CacheField(char *field, size_t width, const std::string &value) {
  std::memset(field, ' ', width);
  std::memcpy(field, value.data(), value.size() < width ? value.size() : width);
}

// A live, usable queue manager whose cluster-sender channel is `channel` (identifier name + "_ID").
inline rfxCLUSTER_Q_MGR CacheQMgr(const std::string &name, const std::string &channel,
                                  uint32_t flags = rfxQMF_INUSE | rfxQMF_CLUSSDR_AUTO) {
  rfxCLUSTER_Q_MGR m;
  std::memset(&m, 0, sizeof m);
  std::memcpy(m.Wdr.StrucId, "WDR ", 4);
  m.Wdr.StrucLength = sizeof(KJWDR);
  m.Wdr.QMgrFlags = flags;
  CacheField(m.Wdr.QMgrName, 48, name);
  CacheField(m.Wdr.QMgrIdentifier, 48, name + "_ID");
  CacheField(reinterpret_cast<char *>(m.ChannelDef), 20, channel);
  return m;
}

// A cluster queue hosted by `qmgr`.
inline rfxCLUSTER_Q CacheQueue(const std::string &name, const std::string &qmgr) {
  rfxCLUSTER_Q q;
  std::memset(&q, 0, sizeof q);
  std::memcpy(q.Wqr.StrucId, "WQR ", 4);
  q.Wqr.StrucLength = sizeof(KJWQR);
  q.Wqr.QType = 1;
  CacheField(q.Wqr.QName, 48, name);
  CacheField(q.Wqr.QMgrIdentifier, 48, qmgr + "_ID");
  CacheField(q.Wqr.QDesc, 64, "");
  CacheField(q.QMgrName, 48, qmgr);
  CacheField(q.AlterationDate, 12, "");
  CacheField(q.AlterationTime, 8, "");
  return q;
}

// One cluster an object is in: live, shown, updated at `time`.
inline ClusterRecord CacheCluster(const std::string &cluster, uint32_t flags = 0x1, uint32_t time = 0,
                                  uint32_t state = rfxSTATE_LIVE) {
  ClusterRecord r;
  std::memset(&r, 0, sizeof r);
  CacheField(r.ClusterName, 48, cluster);
  r.Flags = flags;
  r.UpdateTime = time;
  r.State = state;
  return r;
}

// Readers connect (rfxConnectCache without force) only to a set marked ready.
inline void MarkCacheReady(CacheHandle *h) { rfi::set_flag(h->Header, rfxHF_READY); }

// A channel work area of the queue manager on an application's connection.
inline ChannelWorkArea CacheWorkArea(KJHCONN hconn, const char *qm) {
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, qm);
  wa.Hconn = static_cast<int32_t>(hconn);
  return wa;
}

// An owner gives its set up without the checkpoint its destroy writes: the repository queue is
// closed first, so the queue keeps only the object records written so far.
inline bool DropWithoutCheckpoint(ChannelWorkArea *wa, CacheHandle *h) {
  int32_t cc = 0, reason = 0;
  KJHOBJ q = h->RepositoryQueue;
  KJCLOSE(wa->Hconn, &q, KJCO_NONE, &cc, &reason);
  h->RepositoryQueue = -1;
  return rfxDestroyCache(wa, h) == 0;
}

}  // namespace kjmtest

#endif
