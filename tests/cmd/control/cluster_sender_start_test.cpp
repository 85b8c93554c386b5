// Cluster senders known only to the cluster cache of a running queue manager: the start by name,
// the start for the cluster, the stop, the caller agent and ping take the cache's definition where
// the definition file has none, and a cluster sender that ends retrying tells the repository manager
// (request 1006 on SYSTEM.CLUSTER.COMMAND.QUEUE). A recording program stands in for runkjchl, and
// the controller's stand-in for the repository manager, so that what was started shows and the
// request stays on its queue.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "application.h"
#include "channel_connection.h"
#include "cluster_cache_records.h"
#include "configuration/comms_configuration.h"
#include "control/channel_services.h"
#include "recorded_starts.h"
#include "kjm_rc.h"
#include "kjmcf.h"
#include "session/caller_agent.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::HexCode;
using kjmtest::Padded;

constexpr char kInitQ[] = "SYSTEM.CHANNEL.INITQ", kCommandQ[] = "SYSTEM.CLUSTER.COMMAND.QUEUE",
               kXmitQ[] = "XQ.TO.PEER";

ChannelDefinitionRecord Definition(const std::string &name, int32_t type, const std::string &xmitQ,
                                   int32_t mcaType = 1) {
  ChannelDefinitionRecord d;
  rriDefaultDefinition(&d);
  std::memcpy(d.ChannelName, Padded(name, 20).data(), 20);
  d.ChannelType = type;
  d.MCAType = mcaType;
  std::memcpy(d.XmitQName, Padded(xmitQ, 48).data(), 48);
  // Nobody listens on port 1: every session to it fails at its connect.
  std::memcpy(d.ConnectionName, Padded("127.0.0.1(1)", 264).data(), 264);
  return d;
}

// The cache's record of a queue manager reached by the cluster sender `channel`, its definition whole.
rfxCLUSTER_Q_MGR CachedQMgr(const std::string &qm, const std::string &channel, int32_t mcaType) {
  rfxCLUSTER_Q_MGR m = kjmtest::CacheQMgr(qm, channel);
  const ChannelDefinitionRecord d = Definition(channel, rrxCT_CLUSSDR, "", mcaType);
  std::memcpy(m.ChannelDef, &d, sizeof m.ChannelDef);
  return m;
}

// The file holds a sender and a cluster sender of its own; the cache two cluster senders the file
// lacks (one run as a process, one as a thread of its initiator), marked ready as the repository
// manager marks it once restored.
KJM_CHILD(define_cluster_channels) {
  kjmtest::ChannelConnection c;
  if (!c.Connect()) return 10;
  if (c.app.Define(kXmitQ, {{KJIA_USAGE, KJUS_TRANSMISSION}}).compCode != 0) return 11;
  ChannelDefFile *file = nullptr;
  if (rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &file, &c.wa) != 0) return 12;
  for (ChannelDefinitionRecord d :
       {Definition("TO.PEER", rrxCT_SENDER, kXmitQ), Definition("FILE.CLUSSDR", rrxCT_CLUSSDR, "")})
    if (rrxWriteChannelDef(file, &d, &c.wa) != 0) return 13;
  if (rrxCloseChannelDef(file, &c.wa) != 0) return 14;
  CacheHandle *h = nullptr;
  if (rfxConnectCache(&c.wa, &h, 1) != 0) return 15;
  rfxCLUSTER_Q_MGR process = CachedQMgr("QM.PEER", "TO.QM.PEER", 1), thread = CachedQMgr("QM.OTHER", "TO.QM.OTHER", 2);
  rfxCLUSTER_Q_MGR *cached = nullptr;
  // A cluster sender defined here to a full repository not yet heard from (its record local, under
  // the temporary identity), and this queue manager's own record, whose channel is its receiver.
  rfxCLUSTER_Q_MGR defined = CachedQMgr("SYSTEM.TEMPQMGR.127.0.0.1(1)", "TO.QM.FULL", 1),
                   own = CachedQMgr("QM.SELF", "TO.QM.SELF", 1);
  defined.Wdr.QMgrFlags = rfxQMF_LOCAL | rfxQMF_REPOS | rfxQMF_CLUSSDR_DEF;
  own.Wdr.QMgrFlags = rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF;
  if (rfxAddCLQMGR(&c.wa, h, 0, &process, nullptr, &cached) != 0 ||
      rfxAddCLQMGR(&c.wa, h, 0, &thread, nullptr, &cached) != 0 ||
      rfxAddCLQMGR(&c.wa, h, 0, &defined, nullptr, &cached) != 0 || rfxAddCLQMGR(&c.wa, h, 0, &own, nullptr, &cached) != 0)
    return 16;
  kjmtest::MarkCacheReady(h);
  return rfxDisconnectCache(&c.wa, h) == 0 ? 0 : 17;
}

// argv: channel, by command, cluster flag, out. "<code> | <start requests on SYSTEM.CHANNEL.INITQ>".
KJM_CHILD(start_channel) {
  kjmtest::ChannelConnection c;
  if (!c.Connect()) return 10;
  if (std::atoi(argv[3]) != 0) c.wa.Flags |= rrxWA_CLUSTER_DEF;
  const uint16_t flags = c.wa.Flags;
  const ReturnCode rc = rrxStartChannel(Padded(argv[1], 20).c_str(), std::atoi(argv[2]), &c.wa);
  // The flag is the caller's again: set by it or not at all.
  if (c.wa.Flags != flags) return 11;
  rrxInitErrorRecord(&c.wa.Error);
  kjmtest::WriteFile(argv[4], HexCode(rc) + " | " + kjmtest::CommandMessages(c.app.hconn, kInitQ));
  return 0;
}

// "<state>[ cluster]" of the channel's entry, "cluster" when it is marked as the cache's, or "-".
std::string EntryOf(const char *name, ChannelWorkArea *wa) {
  HCHLSTATUS h = nullptr;
  ChannelStatus st;
  std::string result = "-";
  if (rrxAccessStatusEntry(Padded(name, 20).c_str(), &h, wa) == 0) {
    if (rrxQueryStatusEntry(h, &st, wa) == 0)
      result = std::to_string(st.State) + ((st.Flags & rrxSF_CLUSTER) != 0 ? " cluster" : "");
    (void)rrxReleaseStatusEntry(h, wa);
  }
  rrxInitErrorRecord(&wa->Error);
  return result;
}

// argv: channel, out. The operator's stop: "<code> | <entry>".
KJM_CHILD(stop_channel) {
  kjmtest::ChannelConnection c;
  if (!c.Connect()) return 10;
  const ReturnCode rc = rrxStopChannel(Padded(argv[1], 20).c_str(), 0, rrxSTOP_QUIESCE, nullptr, 0, &c.wa, nullptr);
  if ((c.wa.Flags & rrxWA_CLUSTER_DEF) != 0) return 11;
  rrxInitErrorRecord(&c.wa.Error);
  kjmtest::WriteFile(argv[2], HexCode(rc) + " | " + EntryOf(argv[1], &c.wa));
  return 0;
}

// argv: channel, out. The caller agent runs the channel here, the initiator of SYSTEM.CHANNEL.INITQ
// due: "<state of its entry>[ cluster] | <completion feedbacks> | <repository requests>", "cluster"
// when the entry is marked as run from the cache's definition.
KJM_CHILD(run_caller) {
  {
    kjmtest::ChannelConnection c;
    InitiatorEntry *slot = nullptr;
    if (!c.Connect() || rriAccessInitEntry(Padded(kInitQ, 48).c_str(), 1, &slot, &c.wa) != 0) return 10;
    slot->NextScanTime = 1;
    (void)rrxReleaseStatusTable(&c.wa);
  }
  {
    ChannelWorkArea wa;
    rrxInitWorkArea(&wa, kjmtest::kQM);
    (void)rriCallerEntry(Padded(argv[1], 20).c_str(), &wa);
  }
  kjmtest::ChannelConnection c;
  if (!c.Connect()) return 11;
  std::string result = EntryOf(argv[1], &c.wa) + " |";
  Application q;
  q.hconn = c.app.hconn;
  q.queue = kInitQ;
  if (q.Open(KJOO_INPUT_AS_Q_DEF).compCode != 0) return 12;
  KJMD md{};
  for (std::string data; q.Get(KJGMO_NO_SYNCPOINT, &data, 0, &md).compCode == 0;)
    if (std::memcmp(md.Format, "KJCHCOM ", 8) == 0) result += " " + std::to_string(md.Feedback);
  q.Close();
  kjmtest::WriteFile(argv[2], result + " | " + kjmtest::CommandMessages(c.app.hconn, kCommandQ));
  return 0;
}

// argv: channel, out. The ping's code.
KJM_CHILD(ping) {
  kjmtest::ChannelConnection c;
  if (!c.Connect()) return 10;
  uint8_t out[64] = {}, back[64] = {};
  const uint32_t length = sizeof out;
  std::memcpy(out, &length, sizeof length);
  kjmtest::WriteFile(argv[2], HexCode(rrxPingChannel(Padded(argv[1], 20).c_str(), out, back, &c.wa)));
  return 0;
}

class ClusterSenderStart : public kjmtest::RecordedStartsFixture {
 protected:
  void SetUp() override {
    RecordedStartsFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // The repository manager's stand-in leaves its command queue to the test.
    const std::string repository = path("install/bin/akjrrmfa");
    ASSERT_EQ(unlink(repository.c_str()), 0);
    ASSERT_EQ(symlink(KJM_TEST_STAND_IN, repository.c_str()), 0);
    Create();
    Start();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Do("define_cluster_channels", {}), 0);
  }
};

TEST_F(ClusterSenderStart, AStartTakesTheCachesDefinitionWhereTheFileLacksIt) {
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string notFound = HexCode(rrcE_CHANNEL_NOT_FOUND) + " | ";
  struct Row {
    const char *what, *channel, *byCommand, *cluster;
    std::string result, started;
  } rows[] = {
      {"known to the cache only: started as the program, told to take the cache's definition", "TO.QM.PEER", "1",
       "0", "0 | ", Agent("TO.QM.PEER", true)},
      {"a thread channel of the cache asked by a command: a cluster start request of one name", "TO.QM.OTHER", "1",
       "0", "0 | 80:200:" + Padded("TO.QM.OTHER", 20), ""},
      {"the initiator's start for the cluster", "TO.QM.PEER", "0", "1", "0 | ", Agent("TO.QM.PEER", true)},
      {"a start for the cluster reads no definition file", "FILE.CLUSSDR", "0", "1", notFound, ""},
      {"a cluster sender defined here, its repository known by the temporary identity", "TO.QM.FULL", "0", "1",
       "0 | ", Agent("TO.QM.FULL", true)},
      {"this queue manager's own record names its receiver: no sender of that name", "TO.QM.SELF", "0", "1", notFound,
       ""},
      {"a sender of the file still starts from the file", "TO.PEER", "1", "0", "0 | ", Agent("TO.PEER", false)},
      {"neither the file nor the cache knows it", "NO.SUCH", "1", "0", notFound, ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(Ask("start_channel", {r.channel, r.byCommand, r.cluster}), r.result);
    EXPECT_EQ(Started(r.started.empty() ? 0 : 1), r.started);
  }
  End();
}

// The caller agent of a cluster sender known only to the cache reaches for its partner (and fails at
// the connect, so it ends retrying), and then tells the repository manager; a sender of the file
// ends retrying alike without a repository request.
TEST_F(ClusterSenderStart, ACallerAgentRunsTheCachesDefinitionAndItsRetryIsToldToTheRepository) {
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string retrying = std::to_string(rrxCS_RETRYING);
  struct Row {
    const char *what, *channel;
    std::string result;
  } rows[] = {
      {"a cluster sender of the cache", "TO.QM.PEER", retrying + " cluster | 263 | 76:1006:" + Padded("TO.QM.PEER", 20)},
      {"a sender of the file", "TO.PEER", retrying + " | 263 | "},
  };
  for (const Row &r : rows) EXPECT_EQ(Ask("run_caller", {r.channel}), r.result) << r.what;
  End();
}

// A stop of a cluster sender known only to the cache is kept as a stopped entry marked as the
// cache's; a second stop finds it not active; a start lifts it and runs the channel from the cache.
TEST_F(ClusterSenderStart, AStopOfAChannelOnlyTheCacheKnowsIsKeptUntilAStartLiftsIt) {
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string stopped = std::to_string(rrxCS_STOPPED) + " cluster";
  struct Row {
    const char *what, *child, *channel;
    std::string result, started;
  } rows[] = {
      {"the stop", "stop_channel", "TO.QM.PEER", "0 | " + stopped, ""},
      {"a second stop", "stop_channel", "TO.QM.PEER", HexCode(rrcW_CHANNEL_NOT_ACTIVE) + " | " + stopped, ""},
      {"a start lifts it", "start_channel", "TO.QM.PEER", "0 | ", Agent("TO.QM.PEER", true)},
      {"a stop of a channel known nowhere", "stop_channel", "NO.SUCH", HexCode(rrcE_CHANNEL_NOT_FOUND) + " | -", ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::string> args{r.channel};
    if (std::string(r.child) == "start_channel") args.insert(args.end(), {"1", "0"});
    EXPECT_EQ(Ask(r.child, args), r.result);
    EXPECT_EQ(Started(r.started.empty() ? 0 : 1), r.started);
  }
  End();
}

TEST_F(ClusterSenderStart, APingTakesTheCachesDefinitionWhereTheFileLacksIt) {
  if (HasFatalFailure() || IsSkipped()) return;
  // Found, the ping reaches for the partner and fails where nobody listens.
  const std::string cached = Ask("ping", {"TO.QM.PEER"});
  EXPECT_NE(cached, HexCode(rrcE_CHANNEL_NOT_FOUND));
  EXPECT_EQ(cached, Ask("ping", {"TO.PEER"})) << "a cache-only channel fails as a file's does";
  EXPECT_EQ(Ask("ping", {"NO.SUCH"}), HexCode(rrcE_CHANNEL_NOT_FOUND));
  End();
}

}  // namespace
