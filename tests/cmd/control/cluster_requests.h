// Cluster queue-manager requests as their senders build them: a definition from the command
// processors of this queue manager (its own cluster-receiver, a cluster-sender to a full
// repository) or another queue manager's publication of its cluster-receiver.
#ifndef KJM_TEST_CLUSTER_REQUESTS_H
#define KJM_TEST_CLUSTER_REQUESTS_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "definitions/channel_definitions.h"
#include "kjmc.h"
#include "publication_format.h"
#include "queue_manager_changes.h"

namespace kjmtest::cluster {

inline std::string Pad(const std::string &text, size_t length) {
  std::string s = text.substr(0, length);
  s.resize(length, ' ');
  return s;
}
inline void Put(char *field, const std::string &text, size_t length) {
  std::memcpy(field, Pad(text, length).data(), length);
}
inline std::string Text(const char *field, size_t length) {
  std::string s(field, length);
  const size_t end = s.find_last_not_of(std::string(" \0", 2));
  return end == std::string::npos ? "" : s.substr(0, end + 1);
}

// The connected queue manager's identifier, 48 characters, or empty when it cannot be read.
inline std::string QMgrIdentifier(KJHCONN hconn) {
  KJOD od = KJOD_DEFAULT;
  od.ObjectType = KJOT_Q_MGR;
  KJHOBJ q = 0;
  int32_t cc = 0, reason = 0;
  KJOPEN(hconn, &od, KJOO_INQUIRE, &q, &cc, &reason);
  if (cc != KJCC_OK) return "";
  int32_t selector = KJCA_Q_MGR_IDENTIFIER;
  char id[48];
  KJINQ(hconn, q, 1, &selector, 0, nullptr, sizeof id, id, &cc, &reason);
  int32_t c2 = 0, r2 = 0;
  KJCLOSE(hconn, &q, KJCO_NONE, &c2, &r2);
  return cc == KJCC_OK ? std::string(id, 48) : "";
}

enum Kind { CRD, CSD, CSA };

// One definition as its sender describes it.
struct Def {
  Kind kind = CRD;
  std::string qmgr = "QM1";  // the publisher of a CSA; this queue manager for CRD and CSD
  std::string channel = "TO.QM1";
  std::string connection = "host1(1414)";
  std::string description = "";
  std::string xmitq = "";
  std::string date = "2026-12-01", time = "10.00.00";
  std::string cluster = "CL1";
  uint32_t sequence = 1;  // of a publication
  bool repos = false;     // the publisher is a full repository of the cluster
  std::string destination = "";  // the destination identifier when not the queue manager fed
};

// The request as its sender builds it: a local definition from the command processors (sender
// this queue manager) or another queue manager's publication of its cluster-receiver.
// Another queue manager's publication of its cluster-receiver.
inline Def Publisher(const std::string &qmgr, const std::string &channel) {
  Def d;
  d.kind = CSA;
  d.qmgr = qmgr;
  d.channel = channel;
  return d;
}

// This queue manager's own cluster-receiver, and a cluster-sender it defines to a repository.
inline Def Own(const std::string &channel, const std::string &cluster = "CL1") {
  Def d;
  d.channel = channel;
  d.cluster = cluster;
  return d;
}
inline Def Sender(const std::string &channel, const std::string &connection, const std::string &cluster = "CL1") {
  Def d;
  d.kind = CSD;
  d.channel = channel;
  d.connection = connection;
  d.cluster = cluster;
  return d;
}

// Two publishers of one channel name, QM2 first with the first stamp, then QM3 with the second:
// the identifier that ends InUse.
struct AlterationCase {
  const char *what;
  std::string date1, time1, date2, time2;
  const char *inUse;
};
inline std::vector<AlterationCase> AlterationCases() {
  return {
      {"a day later wins whatever the times", "2026-12-01", "23.00.00", "2026-12-02", "01.00.00", "QM3_UUID"},
      {"a day earlier loses whatever the times", "2026-12-02", "01.00.00", "2026-12-01", "23.00.00", "QM2_UUID"},
      {"equal dates: the later time", "2026-12-01", "10.00.00", "2026-12-01", "11.00.00", "QM3_UUID"},
      {"equal stamps: the holder keeps it", "2026-12-01", "10.00.00", "2026-12-01", "10.00.00", "QM2_UUID"},
      {"no date is never newer", "2026-12-01", "10.00.00", "", "", "QM2_UUID"},
  };
}
// The two publications of a case, for the channel name.
inline std::pair<Def, Def> AlterationPublishers(const AlterationCase &c, const std::string &channel) {
  Def a = Publisher("QM2", channel);
  a.date = c.date1;
  a.time = c.time1;
  Def b = a;
  b.qmgr = "QM3";
  b.connection = "host3(1414)";
  b.date = c.date2;
  b.time = c.time2;
  return {a, b};
}

inline std::vector<uint8_t> Build(int32_t code, const Def &d, const std::string &here) {
  RepositoryContext sender;
  rrmInitContext(&sender);
  const std::string senderId = d.kind == CSA ? d.qmgr + "_UUID" : here;
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, "QM1");
  Put(sender.QMgrId, senderId, 48);
  std::vector<uint8_t> area(sizeof(rfxCLUSTER_Q_MGR) + 6, 0x01);
  std::memset(area.data(), 0, sizeof(rfxCLUSTER_Q_MGR));
  auto *q = reinterpret_cast<rfxCLUSTER_Q_MGR *>(area.data());
  auto *cd = reinterpret_cast<ChannelDefinitionRecord *>(q->ChannelDef);
  std::memcpy(q->Wdr.StrucId, "WDR ", 4);
  q->Wdr.StrucLength = sizeof(KJWDR);
  q->TailLength = 6;
  if (d.kind != CSD) {
    Put(q->Wdr.QMgrIdentifier, d.kind == CRD ? here : d.qmgr + "_UUID", 48);
    Put(q->Wdr.QMgrName, d.qmgr, 48);
  } else {
    Put(q->Wdr.QMgrIdentifier, "", 48);
    Put(q->Wdr.QMgrName, "", 48);
  }
  q->Wdr.QMgrFlags = d.kind == CSD ? rfxQMF_CLUSSDR_DEF : rfxQMF_CLUSRCVR_DEF;
  q->Sequence = d.sequence;
  Put(q->AlterationDate, d.date, 12);
  Put(q->AlterationTime, d.time, 8);
  Put(cd->ChannelName, d.channel, 20);
  cd->Version = 6;
  cd->ChannelType = d.kind == CSD ? rrxCT_CLUSSDR : rrxCT_CLUSRCVR;
  cd->TransportType = 2;
  Put(cd->Description, d.description, 64);
  Put(cd->XmitQName, d.xmitq, 48);
  Put(cd->ConnectionName, d.connection, 264);
  Put(cd->ClusterName, d.cluster, 48);
  ClusterRecord r{};
  Put(r.ClusterName, d.cluster, 48);
  r.Sequence = d.sequence;
  r.SubId[0] = 7;
  r.SubId[1] = 8;
  r.Flags = (d.repos ? rfxQMF_REPOS : 0u) | rrmQMF_JOINED;
  r.ExpiryTime = static_cast<uint32_t>(std::time(nullptr)) + 86400;
  rrmCOMMON common{};
  Put(common.DestQMgrId, here, 48);
  Put(common.ChannelName, d.channel, 20);
  EXPECT_EQ(rrmMakePCF(&wa, &sender, code, &common, q, &r, Pad(d.cluster, 48).c_str(), r.ExpiryTime), 0u);
  std::vector<uint8_t> message(sender.PubBuffer, sender.PubBuffer + sender.PubLength);
  std::free(sender.PubBuffer);
  // The command processors name this queue manager's own receiver 3; a publication says 2.
  if (d.kind == CRD) {
    EXPECT_EQ(rrmSETPCFIN(message.data(), static_cast<int32_t>(message.size()), 1084, 3), 0u);
  }
  // A local delete names no cluster: the cluster list (last) is taken off.
  if (code == 1005 && d.kind != CSA) {
    RequestHeader h;
    std::memcpy(&h, message.data(), sizeof h);
    int32_t at = sizeof h, last = at;
    for (int32_t i = 0; i < h.ParameterCount; ++i) {
      int32_t strucLength = 0;
      std::memcpy(&strucLength, message.data() + at + 4, 4);
      last = at;
      at += strucLength;
    }
    int32_t id = 0;
    std::memcpy(&id, message.data() + last + 8, 4);
    EXPECT_EQ(id, 5500);
    message.resize(last);
    --h.ParameterCount;
    std::memcpy(message.data(), &h, sizeof h);
  }
  return message;
}


}  // namespace kjmtest::cluster

#endif
