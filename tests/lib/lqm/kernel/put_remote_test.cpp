// Put through a handle the kernel's open resolved to another queue manager: the length checked
// against the transmission queue's and the queue manager's maxima counts the transmission header.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "../objects_fixture.h"
#include "fakes/message_store_fakes.h"
#include "lqm/kernel/message_context.h"
#include "lqm/kernel/put_message.h"
#include "cluster_cache_records.h"
#include "lqm/kernel/cluster_resolution.h"

namespace {

using kjmtest::Descriptor;
using kjmtest::kOutput;
using kjmtest::Outcome;

class PutRemote : public kjmtest::MessageObjectsTest {
 protected:
  void SetUp() override {
    MessageObjectsTest::SetUp();
    if (HasFatalFailure()) return;
    xmitq_ = DefineLocal("TO.QM2", 1);
    ASSERT_NE(xmitq_, nullptr);
    xmitq_->Attributes.Local.MaxMessageLength = 1000;
    xmitq_->Attributes.Local.MaxDepth = 100;
    ASSERT_NE(DefineRemote("REMOTE.Q", "TARGET.Q", "QM2", "TO.QM2"), nullptr);
    KJOD od = Descriptor("REMOTE.Q");
    ASSERT_EQ(Open(&od, kOutput, &remote_), (Outcome{0, 0}));
  }
  Outcome PutBytes(size_t length, int32_t msgFlags = 0) {
    MessageHeader bare{};
    MessageHeader *header = &bare;
    KJMD &md = header->MsgDesc;
    std::memcpy(md.StrucId, "MD  ", 4);
    md.Version = KJMD_VERSION_2;
    md.MsgType = 8;
    md.Priority = -1;
    md.Persistence = 0;
    md.MsgFlags = msgFlags;
    md.Encoding = 546;
    std::memcpy(md.Format, "KJSTR   ", 8);
    std::memset(md.ReplyToQ, ' ', 48);
    std::memset(md.ReplyToQMgr, ' ', 48);
    KernelPutOptions opts{};
    std::memcpy(opts.StrucId, "PMO ", 4);
    opts.Version = 2;
    opts.Options = kqiPMO_NO_SYNCPOINT;
    std::string data(length, 'r');
    zsqKernelHandle c, h;
    std::memcpy(&c, &hconn_, sizeof c);
    std::memcpy(&h, &remote_, sizeof h);
    Outcome out;
    kpiKJPUT(&context_, c, connection_->Options, h, header, &opts, static_cast<int32_t>(data.size()), data.data(),
             &out.compCode, &out.reason, nullptr, nullptr);
    unknown_ = opts.UnknownDestCount;
    return out;
  }
  QHandle *xmitq_ = nullptr;
  HQC remote_ = NULL_HQC;
  int32_t unknown_ = 0;
};

TEST_F(PutRemote, TheLengthCheckedForARemoteQueueAddsTheTransmissionHeader) {
  ASSERT_EQ(kqiHandleAddress(remote_)->Transmission, 1) << "the open resolved to a transmission queue";
  EXPECT_EQ(PutBytes(573).reason, 2030) << "573 + 428 > 1000";
  EXPECT_EQ(PutBytes(572), (Outcome{0, 0}));
  EXPECT_EQ(unknown_, 1) << "a destination beyond this queue manager";
  EXPECT_EQ(PutBytes(501, kqiMF_IN_GROUP).reason, 2030) << "with message flags, 428 + 72";
  EXPECT_EQ(PutBytes(500, kqiMF_IN_GROUP), (Outcome{0, 0}));
  connection_->MaxMsgLength = 999;
  EXPECT_EQ(PutBytes(572).reason, 2031) << "and against the queue manager's maximum";
  EXPECT_EQ(kjmtest::Store().Visible(xmitq_), 2u) << "both on the transmission queue";
  // Each behind its transmission header, which names the destination; the caller's header had no
  // room behind it (a bare MessageHeader: the sanitizer build shows any write past it).
  HQC in = NULL_HQC;
  ASSERT_EQ(Open("TO.QM2", kjmtest::kInputShared, &in), (Outcome{0, 0}));
  std::string data;
  ASSERT_EQ(GetOn(in, &data), (Outcome{0, 0}));
  ASSERT_EQ(data.size(), 428u + 572u);
  EXPECT_EQ(data.substr(0, 4), "XQH ");
  EXPECT_EQ(kjmtest::Trimmed(data.substr(8, 48).c_str()), "TARGET.Q");
  EXPECT_EQ(kjmtest::Trimmed(data.substr(56, 48).c_str()), "QM2");
  EXPECT_EQ(data.substr(428), std::string(572, 'r'));
  EXPECT_EQ(Close(&in), (Outcome{0, 0}));
}

}  // namespace

namespace {

// A segment of a dead-letter message keeps its group fields behind its dead-letter header.
TEST_F(PutRemote, ADeadLetterSegmentTravelsAsAPlainMessageWithItsGroupFieldsBehindTheHeader) {
  QHandle *local = DefineLocal("DEAD.Q");
  local->Attributes.Local.MaxDepth = 10;
  local->Attributes.Local.MaxMessageLength = 4096;
  HQC h = NULL_HQC;
  ASSERT_EQ(Open("DEAD.Q", kOutput | kjmtest::kInputShared, &h), (Outcome{0, 0}));
  KJMD md = kjmtest::DefaultDescriptor();
  std::memcpy(md.Format, "KJDEAD  ", 8);
  md.MsgFlags = kqiMF_SEGMENT | kqiMF_LAST_SEGMENT;
  md.Offset = 100;
  std::memcpy(md.GroupId, "THE SEGMENT'S GROUP     ", 24);
  // A dead-letter header of version 2 passes the checks from 124 bytes, but holds no whole header.
  EXPECT_EQ(PutOn(h, std::string(171, 'd'), &md).reason, 2141);
  std::string dlh(172, '\0');
  std::memcpy(dlh.data(), "DLH ", 4);
  const int32_t version = 1, encoding = 546;
  std::memcpy(dlh.data() + 4, &version, 4);
  std::memcpy(dlh.data() + 108, &encoding, 4);
  std::memcpy(dlh.data() + 116, "KJSTR   ", 8);
  ASSERT_EQ(PutOn(h, dlh + "undelivered", &md), (Outcome{0, 0}));
  EXPECT_EQ(md.MsgFlags, kqiMF_SEGMENT | kqiMF_LAST_SEGMENT) << "the caller's descriptor as it gave it";
  EXPECT_EQ(md.Offset, 100);
  std::string data;
  KJMD got{};
  ASSERT_EQ(GetOn(h, &data, &got), (Outcome{0, 0}));
  EXPECT_EQ(got.MsgFlags, 0);
  ASSERT_EQ(data.size(), 172u + 72u + 11u);
  EXPECT_EQ(data.substr(116, 8), "KJHMDE  ");
  EXPECT_EQ(data.substr(172, 4), "MDE ");
  EXPECT_EQ(data.substr(172 + 20, 8), "KJSTR   ");
  EXPECT_EQ(data.substr(172 + 32, 24), "THE SEGMENT'S GROUP     ");
  int32_t offset = 0, flags = 0;
  std::memcpy(&offset, data.data() + 172 + 60, 4);
  std::memcpy(&flags, data.data() + 172 + 64, 4);
  EXPECT_EQ(offset, 100);
  EXPECT_EQ(flags, kqiMF_SEGMENT | kqiMF_LAST_SEGMENT);
  EXPECT_EQ(data.substr(244), "undelivered");
  EXPECT_EQ(Close(&h), (Outcome{0, 0}));
}

// Cluster queue managers in a cache set the test makes in the queue manager's subpool: each put
// on the connection goes through the one handle it keeps on SYSTEM.CLUSTER.TRANSMIT.QUEUE.
class PutCluster : public PutRemote {
 protected:
  void SetUp() override {
    PutRemote::SetUp();
    if (HasFatalFailure()) return;
    kjmtest::WriteFile(root() + "/kjs.ini", kjmtest::ReadFile(root() + "/kjs.ini") + "QueueManager:\n   Name=" +
                                                std::string(kjmtest::kQueueManager) + "\n   Prefix=" + root() +
                                                "\n   Directory=QM1\n");
    mkdir((root() + "/qmgrs/QM1").c_str(), 0755);
    kqiBuildChannelWorkArea(&context_, &wa_);
    ASSERT_EQ(rfiCreateCacheSet(&wa_, 1024 * 1024, &cache_), 0u);
    for (const char *name : {"QMC1", "QMC2"}) {
      rfxCLUSTER_Q_MGR m = kjmtest::CacheQMgr(name, std::string("TO.") + name);
      ASSERT_EQ(rfxAddCLQMGR(&wa_, cache_, 0, &m, nullptr, nullptr), 0u);
    }
    // A queue manager that is only being deleted is not chosen.
    rfxCLUSTER_Q_MGR gone = kjmtest::CacheQMgr("QMC3", "TO.QMC3");
    ASSERT_EQ(rfxAddCLQMGR(&wa_, cache_, rfxADD_DELETED, &gone, nullptr, nullptr), 0u);
    kjmtest::MarkCacheReady(cache_);
  }
  void TearDown() override {
    DestroyCache();
    PutRemote::TearDown();
  }
  void DestroyCache() {
    if (cache_ != nullptr) {
      EXPECT_EQ(rfxDestroyCache(&wa_, cache_), 0u);
    }
    cache_ = nullptr;
  }
  // The chosen queue manager's record, as the cache holds it.
  rfxCLUSTER_Q_MGR *Cached(const std::string &name) {
    rfxCLUSTER_Q_MGR *found[1] = {};
    int32_t count = 1;
    EXPECT_EQ(rfxQueryCLQMGR(&wa_, cache_, 0, 0, 1, kjmtest::Padded(name, 48).c_str(), &count, found, 0, nullptr), 0u);
    return found[0];
  }
  ChannelWorkArea wa_{};
  CacheHandle *cache_ = nullptr;
  Outcome PutTo(const std::string &qmgr, const std::string &data) {
    HQC h = NULL_HQC;
    Outcome o = Open("C.Q", kOutput, &h, qmgr);
    if (o.compCode == 0) {
      o = PutOn(h, data);
      Close(&h);
    }
    return o;
  }
};

TEST_F(PutCluster, TwoPutsToClusterQueueManagersOpenTheClusterTransmissionQueueOnce) {
  // Where the kernel asks the repository manager for refreshes and the initiator for channel starts.
  DefineLocal("SYSTEM.CLUSTER.COMMAND.QUEUE");
  DefineLocal("SYSTEM.CHANNEL.INITQ");
  // Without the cluster transmission queue no cluster queue manager can be reached.
  EXPECT_EQ(PutTo("QMC1", "too soon").reason, 2087);
  QHandle *cluster = DefineLocal("SYSTEM.CLUSTER.TRANSMIT.QUEUE", 1);
  cluster->Attributes.Local.MaxDepth = 10;
  cluster->Attributes.Local.MaxMessageLength = 4096;
  // A queue that cannot serve when the put opens it fails that put, leaves nothing open and is
  // named in the error log; the next put tries again.
  HQC early = NULL_HQC;
  ASSERT_EQ(Open("C.Q", kOutput, &early, "QMC1"), (Outcome{0, 0}));
  cluster->Attributes.Local.QueueUsage = 0;
  EXPECT_EQ(PutOn(early, "not yet").reason, 2092);
  EXPECT_EQ(zutFromLocalAddress(connection_->ClusterXmitHandle), nullptr);
  EXPECT_NE(kjmtest::ReadFile(root() + "/qmgrs/QM1/errors/AKJERR01.LOG").find("AKJ5521"), std::string::npos);
  cluster->Attributes.Local.QueueUsage = 1;
  EXPECT_EQ(Close(&early), (Outcome{0, 0}));
  ASSERT_EQ(PutTo("QMC1", "to one"), (Outcome{0, 0}));
  void *kept = zutFromLocalAddress(connection_->ClusterXmitHandle);
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(PutTo("QMC2", "to two"), (Outcome{0, 0}));
  EXPECT_EQ(zutFromLocalAddress(connection_->ClusterXmitHandle), kept) << "the same handle for the second put";
  EXPECT_EQ(kqiLiveQueue(cluster)->PathRefCount, 1) << "opened once, by the connection";
  EXPECT_EQ(kjmtest::Store().Visible(cluster), 2u);
  EXPECT_EQ(PutTo("QMC3", "deleted").reason, 2087) << "a deleted queue manager is not chosen";
  EXPECT_EQ(PutTo("QMC4", "unknown").reason, 2087) << "a queue manager the cluster does not know either";
  // The first use of a queue manager's record asked for its refresh, once.
  ASSERT_NE(Cached("QMC1"), nullptr);
  EXPECT_NE(Cached("QMC1")->Wdr.QMgrFlags & kqiQMGR_REFRESH_REQUESTED, 0u);
  // The messages name their queue manager and carry the channel to it as correlation identifier.
  HQC in = NULL_HQC;
  ASSERT_EQ(Open("SYSTEM.CLUSTER.TRANSMIT.QUEUE", kjmtest::kInputShared, &in), (Outcome{0, 0}));
  for (const char *qmgr : {"QMC1", "QMC2"}) {
    std::string data;
    KJMD got{};
    ASSERT_EQ(GetOn(in, &data, &got), (Outcome{0, 0}));
    EXPECT_EQ(kjmtest::Trimmed(data.c_str() + 56), qmgr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(got.CorrelId), 24), kjmtest::Padded(std::string("TO.") + qmgr, 24));
  }
  EXPECT_EQ(Close(&in), (Outcome{0, 0}));
  // The open handles kept their records registered; closed, nothing of this process's is left.
  ClusterCacheHeader *c = cache_->Header;
  uint32_t areas = 0;
  for (auto *r = rfi::at<RegistrationArea>(c, c->Registrations); r != nullptr;
       r = rfi::at<RegistrationArea>(c, r->Next), ++areas)
    if (r != cache_->Regs) {
      EXPECT_EQ(r->NoRegs, 0u) << "the connection's registrations were given back";
    }
  EXPECT_EQ(areas, 2u) << "the test's own area and the connection's";
  // The connection's end gives the queue back, and its cache.
  EXPECT_EQ(kjmtest::Disconnect(&context_, &hconn_), 0u);
  EXPECT_EQ(kqiLiveQueue(cluster)->PathRefCount, 0);
  EXPECT_EQ(c->Registrations, rfi::offset_of(c, cache_->Regs)) << "its registration area went with it";
  DestroyCache();
}

}  // namespace
