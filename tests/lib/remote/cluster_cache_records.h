/*
 * Records of the cluster cache as the tests and benchmarks build them: blank-
 * padded names, a queue instance, a queue manager, a cluster record, and an
 * exit parameter block from its template.
 */
#ifndef KJM_CLUSTER_CACHE_RECORDS_H
#define KJM_CLUSTER_CACHE_RECORDS_H

#include <cstring>
#include <string>

#include "cache/workload_exit.h"

namespace cachetest {

inline void Blank(char *field, size_t length, const std::string &text) {
  std::memset(field, ' ', length);
  std::memcpy(field, text.data(), text.size() < length ? text.size() : length);
}

inline rfxCLUSTER_Q Queue(const std::string &name, const std::string &host, uint32_t flags = 0, int32_t type = 1) {
  rfxCLUSTER_Q q;
  std::memset(&q, 0, sizeof q);
  std::memcpy(q.Wqr.StrucId, "WQR ", 4);
  q.Wqr.StrucLength = sizeof(KJWQR);
  q.Wqr.QFlags = flags;
  q.Wqr.QType = type;
  Blank(q.Wqr.QName, 48, name);
  Blank(q.Wqr.QMgrIdentifier, 48, host);
  Blank(q.QMgrName, 48, host);
  return q;
}

inline rfxCLUSTER_Q_MGR QMgr(const std::string &name, const std::string &channel, uint32_t flags) {
  rfxCLUSTER_Q_MGR m;
  std::memset(&m, 0, sizeof m);
  std::memcpy(m.Wdr.StrucId, "WDR ", 4);
  m.Wdr.StrucLength = sizeof(KJWDR);
  m.Wdr.QMgrFlags = flags;
  Blank(m.Wdr.QMgrName, 48, name);
  Blank(m.Wdr.QMgrIdentifier, 48, name);
  Blank(reinterpret_cast<char *>(m.ChannelDef), 20, channel);
  return m;
}

inline ClusterRecord Record(const std::string &cluster, uint32_t sequence = 1) {
  ClusterRecord r;
  std::memset(&r, 0, sizeof r);
  Blank(r.ClusterName, 48, cluster);
  r.Sequence = sequence;
  return r;
}

inline std::string Name(const std::string &text) {
  std::string n(48, ' ');
  n.replace(0, text.size(), text);
  return n;
}

inline KJWXP WorkloadParms() {
  KJWXP p;
  std::memset(&p, 0, sizeof p);
  std::memcpy(p.StrucId, rfxWXP_STRUC_ID, 4);
  p.Version = 1;
  return p;
}

}  // namespace cachetest

#endif
