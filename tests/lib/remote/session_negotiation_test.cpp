// Session set-up of both ends against a scripted partner over loopback: the
// caller's negotiation of initial data offer by offer, the responder's settling
// of offers, the pairing of channel types, the queue-manager name in a channel
// name, the silent caller and the limit on responders waiting for their first
// initial data.
#include "session/channel_session.h"

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>

#include "channel_fixture.h"
#include "definitions/channel_definitions.h"
#include "kjm_rc.h"
#include "initial_data.h"
#include "scripted_peer.h"
#include "segments/transmission_segments.h"

namespace {

using channeltest::Byte;
using channeltest::ChannelTest;
using channeltest::Le16;
using channeltest::Le32;
using channeltest::ScriptedPeer;
using channeltest::SegmentCheck;

using channeltest::Id;
using channeltest::kOwnCcsid;
using channeltest::Status;
using channeltest::AnsweredWith;

// An offer of initial data of the given length and version.
SegmentCheck Offer(uint32_t length, uint8_t version) {
  return [length, version](const std::string &s, std::string *why) {
    if (s.size() != length || Byte(s, 9) != 1 || Byte(s, 32) != version || Byte(s, 10) != rrtCF_ANSWER) {
      *why = "length " + std::to_string(s.size()) + " type " + std::to_string(Byte(s, 9)) + " version " +
             std::to_string(Byte(s, 32));
      return false;
    }
    return true;
  };
}

ChannelDefinitionRecord Definition(int32_t type, const std::string &name) {
  ChannelDefinitionRecord d;
  rriDefaultDefinition(&d);
  std::memset(d.ChannelName, ' ', 20);
  std::memcpy(d.ChannelName, name.data(), name.size());
  d.ChannelType = type;
  d.TransportType = ccxTRANSPORT_TCP;
  d.BatchSize = 50;
  d.MaxMsgLength = 4194304;
  d.SeqNumberWrap = 999999999;
  d.HeartbeatInterval = 300;
  d.NonPersistentMsgSpeed = 2;
  std::memset(d.SecurityExit, ' ', sizeof d.SecurityExit);
  return d;
}

SessionQMgrValues QMgr(const std::string &name = "QM1", int32_t maxUncommitted = 10000) {
  SessionQMgrValues v;
  std::memset(v.QMgrName, ' ', 48);
  std::memcpy(v.QMgrName, name.data(), name.size());
  v.Ccsid = kOwnCcsid;
  v.DistLists = 1;
  v.MaxUncommitted = maxUncommitted;
  v.MaxMsgLength = 4194304;
  return v;
}

// A work area with a session over a conversation: called to the peer, or accepted from it.
struct End {
  ChannelWorkArea wa;
  ReturnCode rc = 0;
  End() {
    rrxInitWorkArea(&wa, "QM1");
    wa.Config.Convert = 1;
  }
  ~End() { rriDropSession(&wa); }
  bool Call(const std::string &connection, int32_t caller = 1) {
    CommsParms parms = ChannelTest::Parms("QM1", connection);
    if (rriNewSession(&wa, caller) != 0) return false;
    int32_t failed = 0;
    return ccxNetworkInit(&parms, &wa.Session->Conv, &wa.Error, 0) == 0 &&
           ccxAllocConv(&parms, wa.Session->Conv, &failed) == 0;
  }
  bool Accept(int fd) {
    CommsParms parms = ChannelTest::Parms("QM1", "");
    parms.u.Tcp.AcceptedSocket = fd;
    if (rriNewSession(&wa, 0) != 0) return false;
    return ccxNetworkInit(&parms, &wa.Session->Conv, &wa.Error, 0) == 0 && ccxAcceptConv(&parms, wa.Session->Conv) == 0;
  }
};

class SessionNegotiation : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    DefineQueueManager("QM1", "TCP:\n   KeepAlive=yes\n");
  }
};

// ---- the caller ----

struct CallerCase {
  const char *what;
  std::function<void(ScriptedPeer &)> script;
  ReturnCode rc;
  std::function<void(const End &, const ChannelDefinitionRecord &, std::vector<std::string> &)> check;
};

// A sender's negotiation against the case's scripted responder, with Convert as given.
void RunCaller(const CallerCase &c, int convert, int32_t maxUncommitted) {
  SCOPED_TRACE(c.what);
  ScriptedPeer peer;
  c.script(peer);
  peer.Listen();
  End caller;
  caller.wa.Config.Convert = convert;
  ASSERT_TRUE(caller.Call(peer.Name()));
  ChannelDefinitionRecord d = Definition(rrxCT_SENDER, "TO.QM1");
  SessionQMgrValues qm = QMgr("QM1", maxUncommitted);
  ReturnCode rc = rriNegotiateCaller(&caller.wa, &d, &qm, rrsMODE_CALLER);
  EXPECT_EQ(rc, c.rc) << std::hex << rc << " " << caller.wa.Error.Code;
  if (c.rc != 0) {
    EXPECT_EQ(caller.wa.Error.Code, c.rc);
  }
  ccxFreeConv(caller.wa.Session->Conv, 0, 0);
  EXPECT_TRUE(peer.Join()) << peer.Failures();
  std::vector<std::string> got = peer.Received();
  if (c.check) c.check(caller, d, got);
}

TEST_F(SessionNegotiation, TheCallerTakesEachChangedValueAsTheResponderAnswers) {
  const CallerCase cases[] = {
      {"a version-3 responder",
       [](ScriptedPeer &p) {
         Id a;
         a.control = rrtCF_ERROR_DATA, a.version = 3, a.indicators = rrtIDE_VERSION;
         p.Expect("a version-5 offer", Offer(132, 5)).Send(a.Bytes()).Expect("a version-3 offer", Offer(76, 3)).Send(Status());
       },
       0,
       [](const End &e, const ChannelDefinitionRecord &d, std::vector<std::string> &got) {
         EXPECT_EQ(e.wa.Session->Version, 3);
         EXPECT_EQ(e.wa.Session->HeartbeatInterval, 0);
         EXPECT_EQ(d.HeartbeatInterval, 0);
         ASSERT_EQ(got.size(), 2u);
         EXPECT_EQ(Le16(got[0], 38), 17) << "50 under 20 uncommitted messages";
         EXPECT_EQ(Byte(got[1], 72) & ~rrtID2_FAST_MESSAGES, 0) << "flags 2 below version 4";
       }},
      {"a smaller transmission size and no splitting",
       [](ScriptedPeer &p) {
         Id a;
         a.control = rrtCF_ERROR_DATA, a.mts = 4000, a.indicators = rrtIDE_TRANSMISSION_SIZE;
         a.errorFlags = rrtID_MULTI_SEGMENT;
         Id ok;
         ok.mts = 4000;
         p.Expect("an offer", Offer(132, 5)).Send(a.Bytes()).Expect("an offer", Offer(132, 5)).Send(ok.Bytes());
       },
       0,
       [](const End &e, const ChannelDefinitionRecord &d, std::vector<std::string> &got) {
         EXPECT_EQ(e.wa.Session->MaxTransmissionSize, 4000);
         EXPECT_EQ(d.MaxMsgLength, 4000 - 476);
         ASSERT_EQ(got.size(), 2u);
         EXPECT_EQ(Le32(got[1], 40), 4000u);
         EXPECT_EQ(Le32(got[1], 44), 3524u);
       }},
      {"a responder that changes every offer",
       [](ScriptedPeer &p) {
         Id a;
         a.control = rrtCF_ERROR_DATA, a.indicators = rrtIDE_HEARTBEAT, a.heartbeat = 300;
         for (int i = 0; i < 10; ++i) p.Expect("an offer", Offer(132, 5)).Send(a.Bytes());
         p.ExpectClosed();
       },
       rrcE_BIND_FAILED, nullptr},
      {"different sequence wraps",
       [](ScriptedPeer &p) {
         Id a;
         a.control = rrtCF_ERROR_DATA, a.indicators = rrtIDE_WRAP, a.wrap = 5000;
         p.Expect("an offer", Offer(132, 5)).Send(a.Bytes());
       },
       rrcE_MSGWRAP_DIFFERENT,
       [](const End &e, const ChannelDefinitionRecord &, std::vector<std::string> &) {
         EXPECT_EQ(e.wa.Error.Number1, 999999999);
         EXPECT_EQ(e.wa.Error.Number2, 5000);
       }},
      {"a responder in its own representation with Convert off",
       [](ScriptedPeer &p) {
         Id a;
         a.control = rrtCF_ERROR_DATA, a.indicators = rrtIDE_CONVERT;
         p.Expect("an offer", Offer(132, 5)).Send(a.Bytes());
       },
       rrcE_BIND_FAILED, nullptr},
      {"a responder whose code page has no table",
       [](ScriptedPeer &p) {
         Id a;
         a.control = rrtCF_ERROR_DATA, a.indicators = rrtIDE_CONVERT, a.headerCcsid = 9999;
         p.Expect("an offer", Offer(132, 5)).Send(a.Bytes());
       },
       rrcE_INVALID_CCSID,
       [](const End &e, const ChannelDefinitionRecord &, std::vector<std::string> &) {
         EXPECT_EQ(e.wa.Error.Number1, 9999);
         EXPECT_EQ(e.wa.Error.Number2, channeltest::kOwnCcsid);
       }},
      {"a responder that refuses with status data",
       [](ScriptedPeer &p) {
         p.Expect("an offer", Offer(132, 5)).Send(Status(rrtCF_ERROR_DATA | rrtCF_CLOSE, 1));
       },
       0x20009520u, nullptr},
      {"an unexpected segment type",
       [](ScriptedPeer &p) {
         Id a;
         a.type = rrtSEG_MESSAGE;
         p.Expect("an offer", Offer(132, 5)).Send(a.Bytes());
       },
       rrcE_PROTOCOL_ERROR,
       [](const End &e, const ChannelDefinitionRecord &, std::vector<std::string> &) {
         EXPECT_EQ(e.wa.Error.Number1, 10);
         EXPECT_EQ(e.wa.Error.Number2, rrtSEG_MESSAGE);
       }},
  };
  for (const auto &c : cases) {
    const std::string what = c.what;
    RunCaller(c, what.find("Convert off") != std::string::npos ? 0 : 1,
              what.find("version-3") != std::string::npos ? 20 : 10000);
  }
}

// A big-endian EBCDIC responder that cannot convert: its answers are read in this side's form, and
// once it asks for its own representation the offers go in its form.
TEST_F(SessionNegotiation, ABigEndianEbcdicResponderIsReadInOurFormAndOfferedItsOwnOnceItAsks) {
  using ebcdictest::Be16;
  using ebcdictest::Be32;
  for (uint32_t ccsid : {500u, 37u}) {
    const channeltest::BigEndianEbcdic host{ccsid};
    // The partner's answer asking for its representation, and its plain acceptance.
    std::string ask = host.InitialData(rrtCF_ERROR_DATA, "TO.QM1", "HOST.QM");
    ask[35] = static_cast<char>(rrtIDE_CONVERT);
    const std::string accept = host.InitialData(0, "TO.QM1", "HOST.QM", 50, 32766, 4194304, 999999999, 300);
    std::string refusal = host.Header(rrtSEG_STATUS, rrtCF_ERROR_DATA | rrtCF_CLOSE);
    ebcdictest::PutBe32(refusal, 28, 8);
    ebcdictest::PutBe32(refusal, 32, 1);
    refusal = channeltest::WithLength(refusal);
    auto partnerNoted = [ccsid](const ChannelSession *s) {
      EXPECT_EQ(s->PartnerCcsid, ccsid);
      EXPECT_EQ(s->PartnerByteOrder, ebcdictest::kByteOrder);
      EXPECT_EQ(s->PartnerEncoding, static_cast<int32_t>(ebcdictest::kEncoding)) << "read in the partner's order";
      EXPECT_EQ(std::string(s->PartnerQMgrName, 8), "HOST.QM ") << "the partner's name in this side's code page";
    };
    const CallerCase cases[] = {
        {"a responder that asks for its own representation",
         [&](ScriptedPeer &p) {
           p.Expect("our first offer", Offer(132, 5))
               .Send(ask)
               .Expect("the offer again in the responder's form", host.Is(rrtSEG_INITIAL_DATA, rrtCF_ANSWER))
               .Send(accept);
         },
         0,
         [&](const End &e, const ChannelDefinitionRecord &, std::vector<std::string> &got) {
           const ChannelSession *s = e.wa.Session;
           EXPECT_EQ(s->Converts, 1);
           partnerNoted(s);
           ASSERT_EQ(got.size(), 2u);
           const std::string &o = got[1];
           ASSERT_EQ(o.size(), 132u);
           EXPECT_EQ(o.substr(28, 4), host.Text("ID  ", 4));
           EXPECT_EQ(Be16(o, 38), 50u);
           EXPECT_EQ(Be32(o, 40), Le32(got[0], 40)) << "the transmission size";
           EXPECT_EQ(Be32(o, 44), 4194304u);
           EXPECT_EQ(Be32(o, 48), 999999999u);
           EXPECT_EQ(o.substr(52, 20), host.Text("TO.QM1", 20)) << "the channel name in the responder's code page";
           EXPECT_EQ(Byte(o, 72) & rrtID2_CONVERSION, 0) << "no longer asks the responder to convert";
           EXPECT_EQ(Be16(o, 74), 819u);
           EXPECT_EQ(o.substr(76, 48), host.Text("QM1", 48));
           EXPECT_EQ(Be32(o, 124), 300u);
         }},
        {"a responder that accepts at once in its own form",
         [&](ScriptedPeer &p) { p.Expect("our offer", Offer(132, 5)).Send(accept); },
         0,
         [&](const End &e, const ChannelDefinitionRecord &d, std::vector<std::string> &got) {
           EXPECT_EQ(e.wa.Session->Converts, 0) << "this side said it converts what it receives";
           partnerNoted(e.wa.Session);
           EXPECT_EQ(d.HeartbeatInterval, 300);
           EXPECT_EQ(got.size(), 1u);
         }},
        {"a responder that refuses with status data in its own form",
         [&](ScriptedPeer &p) { p.Expect("our offer", Offer(132, 5)).Send(refusal); },
         0x20009520u, nullptr},
    };
    SCOPED_TRACE("CCSID " + std::to_string(ccsid));
    for (const auto &c : cases) RunCaller(c, 1, 10000);
  }
}

TEST_F(SessionNegotiation, BatchSizesFollowTheQueueManagersUncommittedLimit) {
  const struct {
    int32_t batch, maxUncommitted, expected;
  } cases[] = {{50, 20, 17}, {50, 3, 1}, {0, 10000, 1}, {50, 10000, 50}};
  for (const auto &c : cases) EXPECT_EQ(rriLimitBatchSize(c.batch, c.maxUncommitted), c.expected) << c.batch << "/" << c.maxUncommitted;
}

TEST_F(SessionNegotiation, ARequesterToldToCloseEndsWithRoleNoneAndAPingOfARequesterIsRefused) {
  ScriptedPeer peer;
  Id close;
  close.control = rrtCF_CLOSE;
  peer.Expect("a requester's offer", [](const std::string &s, std::string *why) {
        *why = "flags " + std::to_string(Byte(s, 33));
        return (Byte(s, 33) & rrtID_REQUESTER) != 0;
      }).Send(close.Bytes());
  peer.Listen();
  End caller;
  ASSERT_TRUE(caller.Call(peer.Name()));
  ChannelDefinitionRecord d = Definition(rrxCT_REQUESTER, "TO.QM1");
  SessionQMgrValues qm = QMgr();
  EXPECT_EQ(rriNegotiateCaller(&caller.wa, &d, &qm, rrsMODE_CALLER), 0u);
  EXPECT_EQ(caller.wa.Session->Role, rrsROLE_NONE);
  EXPECT_TRUE(peer.Join()) << peer.Failures();

  End ping;
  ASSERT_EQ(rriNewSession(&ping.wa, 1), 0u);
  EXPECT_EQ(rriNegotiateCaller(&ping.wa, &d, &qm, rrsMODE_PING), rrcE_BAD_CHANNEL_TYPE);
}

// ---- the responder ----

struct Lookup {
  std::map<std::string, ChannelDefinitionRecord> defs;
  std::string asked;
  static ReturnCode Find(void *context, const char name[20], ChannelDefinitionRecord *d, ChannelWorkArea *wa) {
    auto *self = static_cast<Lookup *>(context);
    std::string n(name, 20);
    n.erase(n.find_last_not_of(' ') + 1);
    self->asked = n;
    auto it = self->defs.find(n);
    if (it == self->defs.end()) {
      rrxError(&wa->Error, 0x20009519, 0, 0, 20, name, 0, nullptr, 0, nullptr);
      return 0x20009519;
    }
    *d = it->second;
    return 0;
  }
};

// Runs the responder over a connection from the peer, with the channels given.
struct Responder {
  End end;
  Lookup lookup;
  ChannelDefinitionRecord def{};
  char name[20];
  ReturnCode Run(ScriptedPeer &peer, const std::string &qm = "QM1") {
    channeltest::Listener listener;
    peer.Call(listener.port());
    int fd = listener.Accept();
    if (!end.Accept(fd)) return 0xFFFFFFFF;
    SessionQMgrValues v = QMgr(qm);
    ReturnCode rc = rriNegotiateResponder(&end.wa, name, &v, &Lookup::Find, &lookup, &def);
    ccxFreeConv(end.wa.Session->Conv, 0, 0);
    return rc;
  }
};

TEST_F(SessionNegotiation, TheResponderSettlesOffersAndPairsItsChannelWithTheCaller) {
  struct Case {
    const char *what;
    int32_t type;
    std::function<void(ScriptedPeer &)> script;
    ReturnCode rc;
    int32_t role;
    int convert = 1;
  };
  Id v7;
  v7.version = 7, v7.control = rrtCF_ANSWER;
  Id v5;
  v5.control = rrtCF_ANSWER;
  Id foreign = v5;
  foreign.headerCcsid = foreign.ccsid = 500;
  Id wrap = v5;
  wrap.wrap = 5000;
  Id client = v5;
  client.flags |= rrtID_CLIENT;
  Id requester = v5;
  requester.flags |= rrtID_REQUESTER;
  Id big = v5;
  big.mts = 60000;
  const Case cases[] = {
      {"version 7 is answered with 5", rrxCT_RECEIVER,
       [&](ScriptedPeer &p) {
         p.Send(v7.Bytes()).Expect("version 5 and indicator 0x08", AnsweredWith(rrtCF_ERROR_DATA, rrtIDE_VERSION));
         p.Send(v5.Bytes()).Expect("acceptance", AnsweredWith(0, 0));
       },
       0, rrsROLE_RECEIVER},
      {"a repeated offer after changes", rrxCT_RECEIVER,
       [&](ScriptedPeer &p) {
         p.Send(big.Bytes()).Expect("a smaller size", AnsweredWith(rrtCF_ERROR_DATA, rrtIDE_TRANSMISSION_SIZE));
         p.Send(big.Bytes()).ExpectClosed();
       },
       rrcE_BIND_FAILED, rrsROLE_RECEIVER},
      {"another CCSID with Convert off", rrxCT_RECEIVER,
       [&](ScriptedPeer &p) {
         p.Send(foreign.Bytes()).Expect("this side's representation", AnsweredWith(rrtCF_ERROR_DATA, rrtIDE_CONVERT));
         p.Send(v5.Bytes()).Expect("acceptance", AnsweredWith(0, 0));
       },
       0, rrsROLE_RECEIVER, 0},
      {"different sequence wraps", rrxCT_RECEIVER, [&](ScriptedPeer &p) { p.Send(wrap.Bytes()).ExpectClosed(); },
       rrcE_MSGWRAP_DIFFERENT, rrsROLE_RECEIVER},
      {"a client calling a receiver", rrxCT_RECEIVER, [&](ScriptedPeer &p) { p.Send(client.Bytes()).ExpectClosed(); },
       rrcE_BAD_CHANNEL_TYPE, rrsROLE_RECEIVER},
      {"a sender calling a server connection", rrxCT_SVRCONN,
       [&](ScriptedPeer &p) { p.Send(v5.Bytes()).ExpectClosed(); }, rrcE_BAD_CHANNEL_TYPE, rrsROLE_RECEIVER},
      {"a requester calling a sender", rrxCT_SENDER,
       [&](ScriptedPeer &p) { p.Send(requester.Bytes()).Expect("close after agreement", AnsweredWith(rrtCF_CLOSE, 0)); }, 0,
       rrsROLE_SENDER},
      {"a requester calling a server", rrxCT_SERVER,
       [&](ScriptedPeer &p) { p.Send(requester.Bytes()).Expect("the server flag", AnsweredWith(rrtCF_SERVER, 0)); }, 0,
       rrsROLE_SERVER},
      {"a caller that closes", rrxCT_RECEIVER, [&](ScriptedPeer &p) { p.Send(Status(rrtCF_ERROR_DATA | rrtCF_CLOSE, 22)); },
       rrcE_REMOTE_CHANNEL_UNAVAILABLE, rrsROLE_NONE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer;
    c.script(peer);
    Responder r;
    r.end.wa.Config.Convert = c.convert;
    r.lookup.defs["TO.QM1"] = Definition(c.type, "TO.QM1");
    ReturnCode rc = r.Run(peer);
    EXPECT_EQ(rc, c.rc) << std::hex << rc;
    EXPECT_TRUE(peer.Join()) << peer.Failures();
    EXPECT_EQ(r.end.wa.Session->Role, c.role);
    if (c.rc == rrcE_MSGWRAP_DIFFERENT) {
      EXPECT_EQ(r.end.wa.Error.Number1, 999999999);
      EXPECT_EQ(r.end.wa.Error.Number2, 5000);
    }
    if (c.rc == 0) {
      EXPECT_EQ(std::string(r.name, 6), "TO.QM1");
    }
  }
}

// A big-endian EBCDIC caller that cannot convert: with Convert on its offer is read in this side's
// form and the answer goes in the caller's; with Convert off it is asked for this side's representation.
TEST_F(SessionNegotiation, ABigEndianEbcdicCallerIsServedInItsFormOrAskedForOursAsConvertSays) {
  using ebcdictest::Be16;
  using ebcdictest::Be32;
  for (uint32_t ccsid : {500u, 37u}) {
    for (int convert : {1, 0}) {
      SCOPED_TRACE("CCSID " + std::to_string(ccsid) + ", Convert " + std::to_string(convert));
      const channeltest::BigEndianEbcdic host{ccsid};
      ScriptedPeer peer;
      peer.Send(host.InitialData(0, "TO.QM1", "HOST.QM", 40, 32766, 4194304, 999999999, 300));
      if (convert == 1) {
        peer.Expect("the acceptance in the caller's form", host.Is(rrtSEG_INITIAL_DATA, 0));
      } else {
        Id ours;
        peer.Expect("this side's representation asked for", AnsweredWith(rrtCF_ERROR_DATA, rrtIDE_CONVERT));
        peer.Send(ours.Bytes()).Expect("acceptance", AnsweredWith(0, 0));
      }
      Responder r;
      r.end.wa.Config.Convert = convert;
      r.lookup.defs["TO.QM1"] = Definition(rrxCT_RECEIVER, "TO.QM1");
      EXPECT_EQ(r.Run(peer), 0u);
      EXPECT_TRUE(peer.Join()) << peer.Failures();
      EXPECT_EQ(std::string(r.name, 6), "TO.QM1") << "the channel name read in this side's code page";
      if (convert == 0) continue;
      const ChannelSession *s = r.end.wa.Session;
      EXPECT_EQ(s->Converts, 1);
      EXPECT_EQ(s->PartnerCcsid, ccsid);
      EXPECT_EQ(s->PartnerEncoding, 273);
      EXPECT_EQ(s->BatchSize, 40) << "the caller's batch size read big-endian";
      EXPECT_EQ(std::string(s->PartnerQMgrName, 7), "HOST.QM");
      const auto got = peer.Received();
      ASSERT_EQ(got.size(), 1u);
      const std::string &a = got[0];
      ASSERT_GE(a.size(), 132u);
      EXPECT_EQ(a.substr(28, 4), host.Text("ID  ", 4));
      EXPECT_EQ(Be16(a, 38), 40u);
      EXPECT_EQ(Be32(a, 48), 999999999u);
      EXPECT_EQ(a.substr(52, 20), host.Text("TO.QM1", 20));
      EXPECT_EQ(Be16(a, 74), 819u) << "this side's own CCSID, as the caller reads it";
      EXPECT_EQ(a.substr(76, 48), host.Text("QM1", 48)) << "this side's queue manager in the caller's code page";
      EXPECT_EQ(Be32(a, 124), 300u);
    }
  }
}

TEST_F(SessionNegotiation, AQueueManagerNameMarkInTheChannelNameBecomesThisQueueManagersName) {
  const struct {
    const char *asked, *qm, *found;
  } cases[] = {{"TO.+QMNAME+", "QM1", "TO.QM1"},
               {"TO.+QMNAME+", "A.VERY.LONG.QUEUE.MANAGER", "TO.A.VERY.LONG.QUEUE"},
               {"+QMNAME+.IN", "QM1", "QM1.IN"},
               {"PLAIN.NAME", "QM1", "PLAIN.NAME"}};
  for (const auto &c : cases) {
    char name[20];
    std::memset(name, ' ', 20);
    std::memcpy(name, c.asked, std::strlen(c.asked));
    char qm[48];
    std::memset(qm, ' ', 48);
    std::memcpy(qm, c.qm, std::strlen(c.qm));
    rriExpandQMgrName(name, qm);
    std::string got(name, 20);
    got.erase(got.find_last_not_of(' ') + 1);
    EXPECT_EQ(got, c.found) << c.asked << " on " << c.qm;
  }
  // Over the wire the responder looks the expanded name up and hands it back.
  ScriptedPeer peer;
  Id offer;
  offer.control = rrtCF_ANSWER, offer.channel = "TO.+QMNAME+";
  peer.Send(offer.Bytes()).Expect("acceptance", AnsweredWith(0, 0));
  Responder r;
  r.lookup.defs["TO.QM1"] = Definition(rrxCT_RECEIVER, "TO.QM1");
  EXPECT_EQ(r.Run(peer), 0u);
  EXPECT_TRUE(peer.Join()) << peer.Failures();
  EXPECT_EQ(r.lookup.asked, "TO.QM1");
  EXPECT_EQ(std::string(r.name, 7), "TO.QM1 ");
}

TEST_F(SessionNegotiation, ThePairingTableDecidesTheRoleOfEachChannelType) {
  const struct {
    int32_t type;
    uint8_t callerFlags;
    int32_t role;
  } cases[] = {
      {rrxCT_SENDER, rrtID_REQUESTER, rrsROLE_SENDER},   {rrxCT_SENDER, 0, 0},
      {rrxCT_CLUSSDR, rrtID_REQUESTER, rrsROLE_SENDER},  {rrxCT_SERVER, rrtID_REQUESTER, rrsROLE_SERVER},
      {rrxCT_SERVER, 0, 0},                               {rrxCT_RECEIVER, 0, rrsROLE_RECEIVER},
      {rrxCT_RECEIVER, rrtID_REQUESTER, 0},               {rrxCT_CLUSRCVR, 0, rrsROLE_RECEIVER},
      {rrxCT_REQUESTER, 0, rrsROLE_REQUESTER},            {rrxCT_REQUESTER, rrtID_REQUESTER, 0},
      {rrxCT_SVRCONN, rrtID_CLIENT, rrsROLE_SVRCONN},     {rrxCT_SVRCONN, 0, 0},
      {rrxCT_RECEIVER, rrtID_CLIENT, 0},                  {rrxCT_CLNTCONN, 0, 0},
  };
  for (const auto &c : cases) EXPECT_EQ(rriPairRole(c.type, c.callerFlags), c.role) << c.type << "/" << int(c.callerFlags);
}

// The first initial data is awaited 150 + 60 nominal seconds, scaled down in this process.
KJM_CHILD(silent_caller) {
  setenv("KJM_CHANNEL_TIME_SCALE", "0.005", 1);
  unsetenv("KJRCVBLKTO");
  unsetenv("KJRCVBLKMIN");
  SubpoolHandle mini{};
  if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini) != 0) return 10;
  ScriptedPeer peer;
  peer.Pause(2500).Close();
  Responder r;
  auto start = std::chrono::steady_clock::now();
  ReturnCode rc = r.Run(peer);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  peer.Join();
  if (rc != rrcE_CONNECTION_CLOSED) return 11;
  if (took < 1000 || took > 2400) return 12;  // 210 s scaled is 1.05 s; the partner stays 2.5 s
  if (rriRespondersWaiting() != 0) return 13;
  return 0;
}

TEST_F(SessionNegotiation, ASilentCallerIsDroppedAfterTheFirstDataWait) {
  kjmtest::Child child = kjmtest::Child::Start("silent_caller");
  int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(SessionNegotiation, RespondersWaitingForFirstDataAreCappedAtTheChannelLimit) {
  ScriptedPeer slow;
  Id v5;
  v5.control = rrtCF_ANSWER;
  std::atomic<bool> release{false};
  slow.Pause(0);
  slow.Reply([&](const std::vector<std::string> &) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return v5.Bytes();
  });
  slow.Expect("acceptance", AnsweredWith(0, 0));
  Responder first;
  first.end.wa.Config.MaxChannels = 1;
  first.lookup.defs["TO.QM1"] = Definition(rrxCT_RECEIVER, "TO.QM1");
  ReturnCode firstRc = 1;
  std::thread t([&] { firstRc = first.Run(slow); });
  for (int i = 0; i < 500 && rriRespondersWaiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(rriRespondersWaiting(), 1);

  ScriptedPeer refused;
  refused.ExpectClosed(5000);
  Responder second;
  second.end.wa.Config.MaxChannels = 1;
  EXPECT_EQ(second.Run(refused), rrcE_STATUS_TABLE_FULL);
  EXPECT_EQ(second.end.wa.Error.Number1, 1);
  EXPECT_TRUE(refused.Join()) << refused.Failures();

  release = true;
  t.join();
  EXPECT_EQ(firstRc, 0u) << "the waiting one is unaffected";
  EXPECT_TRUE(slow.Join()) << slow.Failures();
  EXPECT_EQ(rriRespondersWaiting(), 0);
}

}  // namespace
