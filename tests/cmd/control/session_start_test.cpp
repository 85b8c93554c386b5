// The start of a channel session against a running queue manager: the
// responder's whole life (rrxResponder over a connection a scripted caller
// made: acceptance, the agent, the end, its messages in the error log), a
// sender called by a requester calling it back, a requester told to wait for
// that call, and a caller's start that claims its status entry and holds its
// transmission queue. Each end runs in a child process of its own, connected
// to the queue manager; the partners are scripted byte by byte.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "application.h"
#include "common_services.h"
#include "control_blocks.h"
#include "channel_checks.h"
#include "channel_connection.h"
#include "conversations/conversations.h"
#include "definitions/channel_definitions.h"
#include "exit_status.h"
#include "initial_data.h"
#include "kjm_rc.h"
#include "scripted_peer.h"
#include "segments/transmission_segments.h"
#include "session/batch_confirmation.h"
#include "session/caller_agent.h"
#include "session/channel_responder.h"
#include "session/channel_session.h"
#include "status/channel_status_table.h"
#include "sync/channel_sync_store.h"

namespace {

using channeltest::Byte;
using channeltest::Id;
using channeltest::Le32;
using channeltest::ScriptedPeer;
using channeltest::Status;
using kjmtest::Child;
using kjmtest::Padded;
using Checks = kjmtest::ChannelChecks;

constexpr char kXmitQ[] = "XQ";

// The responder's answer that agrees, in its queue manager's code page.
channeltest::SegmentCheck Agreed(uint8_t control) { return channeltest::AnsweredWith(control, 0, 5, 0); }

// The receiving agent of these tests: answers confirmations and resynchronisations until the
// partner goes, which ends the channel normally.
ReturnCode ReceiveUntilClosed(ChannelWorkArea *wa) {
  ChannelSession *s = wa->Session;
  for (;;) {
    uint32_t length = 0;
    uint8_t *segment = nullptr;
    int32_t failed = 0;
    if (ccxReceive(s->Conv, &length, &segment, &failed) != 0) break;
    if (length >= 28 && segment[9] == rrtSEG_RESYNC)
      (void)rriAnswerResync(wa, segment, length);
    else if (length >= 28 && (segment[10] & rrtCF_ANSWER))
      (void)rriConfirmAccept(wa, segment, length);
    ccxFreeMem(s->Conv, segment);
  }
  rrxInitErrorRecord(&wa->Error);
  return 0;
}
// A sending agent with nothing to send.
ReturnCode SendNothing(ChannelWorkArea *) { return 0; }

void UseTestAgents() {
  const ResponderAgents agents{SendNothing, ReceiveUntilClosed, nullptr};
  rrxSetResponderAgents(&agents);
}

ChannelDefinitionRecord Definition(const std::string &name, int32_t type, const std::string &connection) {
  ChannelDefinitionRecord d;
  rriDefaultDefinition(&d);
  std::memcpy(d.ChannelName, Padded(name, 20).data(), 20);
  d.ChannelType = type;
  d.TransportType = ccxTRANSPORT_TCP;
  std::memcpy(d.ConnectionName, Padded(connection, 264).data(), 264);
  std::memcpy(d.ShortConnectionName, Padded(connection, 20).data(), 20);
  if (type == rrxCT_SENDER || type == rrxCT_SERVER) std::memcpy(d.XmitQName, Padded(kXmitQ, 48).data(), 48);
  d.BatchSize = 50;
  d.SeqNumberWrap = 999999999;
  d.HeartbeatInterval = 300;
  return d;
}

bool Store(ChannelWorkArea *wa, ChannelDefinitionRecord d) {
  ChannelDefFile *file = nullptr;
  if (rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &file, wa) != 0) return false;
  const bool ok = rrxWriteChannelDef(file, &d, wa) == 0;
  (void)rrxCloseChannelDef(file, wa);
  return ok;
}

// The transmission queue and the channels every case finds in the definition file.
KJM_CHILD(define_channels) {
  kjmtest::ChannelConnection c;
  if (!c.Connect() || c.app.Define(kXmitQ, {{12, 1}}).compCode != 0) return 100;
  ChannelDefinitionRecord secured = Definition("RCVSEC", rrxCT_RECEIVER, "");
  std::memcpy(secured.SecurityExit, Padded(std::string(KJM_TEST_EXIT_MODULE) + "(SecurityPair)", 128).data(), 128);
  std::memcpy(secured.SecurityUserData, Padded("RSEC", 32).data(), 32);
  for (const auto &d : {Definition("RCV1", rrxCT_RECEIVER, ""), Definition("TO.RUN.QM", rrxCT_RECEIVER, ""),
                        Definition("SVC1", rrxCT_SVRCONN, ""), secured})
    if (!Store(&c.wa, d)) return 101;
  return 0;
}

// Runs rrxResponder over a connection the peer makes, in a process whose common services run as a
// listener's do; the responder's code.
ReturnCode Respond(ScriptedPeer &peer) {
  if (CSCtrl == nullptr || !CSCtrl->Initialised) {
    SubpoolHandle mini{};
    if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini) != 0) return 0xFFFFFFFD;
  }
  channeltest::Listener listener;
  peer.Call(listener.port());
  pollfd p{listener.fd(), POLLIN, 0};
  if (poll(&p, 1, 30000) <= 0) return 0xFFFFFFFF;
  CommsParms parms;
  ccxInitCommsParms(&parms, kjmtest::kQM);
  parms.TransportType = ccxTRANSPORT_TCP;
  parms.u.Tcp.AcceptedSocket = listener.Accept();
  ChannelErrorRecord error;
  rrxInitErrorRecord(&error);
  Conversation *conv = nullptr;
  if (ccxNetworkInit(&parms, &conv, &error, 0) != 0 || ccxAcceptConv(&parms, conv) != 0) return 0xFFFFFFFE;
  return rrxResponder(Padded(kjmtest::kQM, 48).c_str(), conv, 1);
}

Id Offer(const std::string &channel) {
  Id o;
  o.control = rrtCF_ANSWER;
  o.channel = channel;
  return o;
}
// A responder's answer that takes the caller's offer as it is.
std::string Agreement(const std::string &channel) {
  Id a = Offer(channel);
  a.control = 0;
  return a.Bytes();
}

// argv: the case. The responder's whole run against a scripted caller.
KJM_CHILD(responder) {
  Checks c;
  const std::string how = argv[1];
  if (how != "receiving agent") UseTestAgents();
  if (how == "pid") setenv("KJ_REPORT_CHANNEL_PID", "1", 1);
  ScriptedPeer peer;
  ReturnCode wanted = 0;
  if (how == "receiver" || how == "pid" || how == "receiving agent") {
    peer.Send(Offer("RCV1").Bytes()).Expect("acceptance", Agreed(0)).Close();
    // The receiving agent itself sees the connection go without the sender's close.
    if (how == "receiving agent") wanted = rrcE_ABNORMAL_CHANNEL_END;
  } else if (how == "queue manager name") {
    peer.Send(Offer("TO.+QMNAME+").Bytes()).Expect("acceptance", Agreed(0)).Close();
  } else if (how == "client to a receiver") {
    Id o = Offer("RCV1");
    o.flags |= rrtID_CLIENT;
    peer.Send(o.Bytes()).ExpectClosed();
    wanted = rrcE_ABNORMAL_CHANNEL_END;
  } else if (how == "sender to a server connection") {
    peer.Send(Offer("SVC1").Bytes()).ExpectClosed();
    wanted = rrcE_ABNORMAL_CHANNEL_END;
  } else if (how == "caller asks for the security exchange") {
    // A receiver without a security exit answers the exchange the caller asked for with an empty
    // security segment; the caller's status ends it and takes the place of the answer.
    Id o = Offer("RCV1");
    o.flags |= rrtID_REQUESTER_SECURITY;
    peer.Send(o.Bytes())
        .Expect("an empty security segment", [](const std::string &s, std::string *why) {
          *why = "type " + std::to_string(Byte(s, 9)) + " length " + std::to_string(s.size());
          return Byte(s, 9) == rrtSEG_SECURITY && s.size() == rrtTSH_LENGTH + 4;
        })
        .Send(Status())
        .Close();
  } else if (how == "security exit, version-5 caller") {
    // The first acceptable offer is answered as changed, once; the second is accepted, and the
    // exit's exchange (its message, the caller's reply) runs before the answer, which is a status.
    std::string reply(32, '\0');
    rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(&reply[0]), rrtSEG_SECURITY, 0, nullptr,
                   channeltest::kOwnCcsid);
    channeltest::PutLe32(reply, 28, 4);
    reply += "PEER";
    peer.Send(Offer("RCVSEC").Bytes())
        .Expect("changed once", channeltest::AnsweredWith(rrtCF_ERROR_DATA, 0, 5, 0))
        .Send(Offer("RCVSEC").Bytes())
        .Expect("the exit's message", [](const std::string &s, std::string *why) {
          *why = "type " + std::to_string(Byte(s, 9)) + " data " + (s.size() > 32 ? s.substr(32) : "");
          return Byte(s, 9) == rrtSEG_SECURITY && s.size() == 36 && s.substr(32) == "RSEC";
        })
        .Send(channeltest::WithLength(reply))
        .Expect("the answer after the exchange", channeltest::TypeAndFlags(rrtSEG_STATUS, 0))
        .Close();
  } else if (how == "no channel name") {
    peer.Send(Status(rrtCF_CLOSE)).ExpectClosed();
    wanted = rrcE_RESPONDER_NOT_STARTED;
  }
  c.Code(Respond(peer), wanted, how);
  c.Expect(peer.Join(), "the caller's script: " + peer.Failures());
  return c.failures;
}

// A requester calls a sender, which answers with the close flag and calls the requester back on
// a new session. argv: the port file the call-back's listener writes.
KJM_CHILD(called_back_sender) {
  Checks c;
  UseTestAgents();
  ScriptedPeer requester, callBack;
  callBack.Expect("the call-back's offer", [](const std::string &s, std::string *why) {
    *why = "type " + std::to_string(Byte(s, 9)) + " flags " + std::to_string(Byte(s, 33));
    return Byte(s, 9) == rrtSEG_INITIAL_DATA && (Byte(s, 33) & rrtID_REQUESTER) == 0 &&
           s.size() > 56 && std::string(s.data() + 52, 4) == "SDR1";
  });
  callBack.Send(Agreement("SDR1"))
      .Expect("the final status", channeltest::TypeAndFlags(rrtSEG_STATUS, rrtCF_CLOSE))
      .ExpectClosed();
  callBack.Listen();
  {
    kjmtest::ChannelConnection conn;
    if (!conn.Connect() || !Store(&conn.wa, Definition("SDR1", rrxCT_SENDER, callBack.Name()))) return 100;
  }
  Id asking = Offer("SDR1");
  asking.flags |= rrtID_REQUESTER;
  requester.Send(asking.Bytes()).Expect("the close flag after agreement", Agreed(rrtCF_CLOSE)).ExpectClosed();
  c.Code(Respond(requester), 0, "the sender's run");
  c.Expect(requester.Join(), "the requester's script: " + requester.Failures());
  c.Expect(callBack.Join(), "the call-back's script: " + callBack.Failures());
  return c.failures;
}

// The requester's side: its offer is answered with the close flag; it ends stopping, and the sender's
// call on a new session is answered by its responder.
KJM_CHILD(requester_told_to_wait) {
  Checks c;
  UseTestAgents();
  ScriptedPeer sender;
  Id close = Offer("RQ1");
  close.control = rrtCF_CLOSE;
  sender.Expect("a requester's offer", [](const std::string &s, std::string *why) {
          *why = "flags " + std::to_string(Byte(s, 33));
          return (Byte(s, 33) & rrtID_REQUESTER) != 0;
        })
      .Send(close.Bytes())
      .ExpectClosed();
  sender.Listen();
  {
    kjmtest::ChannelConnection conn;
    if (!conn.Connect()) return 100;
    if (!Store(&conn.wa, Definition("RQ1", rrxCT_REQUESTER, sender.Name()))) return 101;
    ChannelDefinitionRecord d = Definition("RQ1", rrxCT_REQUESTER, sender.Name());
    c.Code(rriInitSess(&conn.wa, &d, rrsMODE_CALLER), 0, "the requester's start");
    ChannelSession *s = conn.wa.Session;
    c.Expect(s != nullptr && s->Role == rrsROLE_NONE, "role 0: the partner will call back");
    c.Expect(s != nullptr && s->StatusEntry != nullptr && s->StatusEntry->Status.State == rrxCS_STOPPING,
             "the requester's state is stopping");
    (void)rriFreeSess(0, nullptr, &conn.wa, nullptr);
  }
  c.Expect(sender.Join(), "the sender's first script: " + sender.Failures());
  // The sender's call-back, as a caller of no requester kind.
  ScriptedPeer callBack;
  callBack.Send(Offer("RQ1").Bytes()).Expect("acceptance", Agreed(0)).Close();
  c.Code(Respond(callBack), 0, "the call-back's acceptance");
  c.Expect(callBack.Join(), "the call-back's script: " + callBack.Failures());
  return c.failures;
}

// A sender's start: its status entry claimed and counted, its transmission queue held; one whose
// definition names an exit is refused.
KJM_CHILD(sender_start) {
  Checks c;
  ScriptedPeer receiver;
  receiver.Expect("an offer", channeltest::TypeAndFlags(rrtSEG_INITIAL_DATA, rrtCF_ANSWER))
      .Send(Agreement("SDR2"))
      .Expect("the final status", channeltest::TypeAndFlags(rrtSEG_STATUS, rrtCF_CLOSE))
      .ExpectClosed();
  receiver.Listen();
  kjmtest::ChannelConnection conn;
  if (!conn.Connect()) return 100;
  ChannelDefinitionRecord d = Definition("SDR2", rrxCT_SENDER, receiver.Name());
  c.Code(rriInitSess(&conn.wa, &d, rrsMODE_CALLER), 0, "the sender's start");
  ChannelSession *s = conn.wa.Session;
  if (s == nullptr || s->StatusEntry == nullptr) return c.failures + 1;
  const ChannelStatus &st = s->StatusEntry->Status;
  c.Expect(s->Role == rrsROLE_SENDER && st.State == rrxCS_RUNNING, "a running sender");
  uint32_t counts[6];
  std::memcpy(counts, st.Statistics1, 16);
  std::memcpy(counts + 4, st.Statistics2, 8);
  c.Expect(counts[1] == 132 && counts[2] == 132 && counts[4] == 1 && counts[5] == 1,
           "one offer out and one answer in: bytes " + std::to_string(counts[1]) + "/" + std::to_string(counts[2]) +
               " buffers " + std::to_string(counts[4]) + "/" + std::to_string(counts[5]));
  c.Expect(std::string(st.Definition.ConnectionName, 9) == "127.0.0.1", "the status names the partner's address");
  // Another connection (of another thread) wants the queue for itself.
  auto exclusiveOpen = [] {
    int32_t reason = -1;
    std::thread t([&] {
      kjmtest::Application other;
      other.queue = kXmitQ;
      if (other.Connect().compCode == 0) reason = other.Open(KJOO_INPUT_EXCLUSIVE).reason;
      other.Disconnect();
    });
    t.join();
    return reason;
  };
  c.Expect(exclusiveOpen() == KJRC_OBJECT_IN_USE, "the sender holds its transmission queue");
  int32_t selector = KJIA_TRIGGER_CONTROL, trigger = -1, cc = 0, rs = 0;
  KJINQ(conn.wa.Hconn, static_cast<KJHOBJ>(s->XmitQueue), 1, &selector, 1, &trigger, 0, nullptr, &cc, &rs);
  c.Expect(cc == 0 && trigger == KJTC_ON, "triggering is on");
  (void)rriFreeSess(0, nullptr, &conn.wa, nullptr);
  c.Expect(exclusiveOpen() == 0, "the end gave the queue back");
  c.Expect(receiver.Join(), "the receiver's script: " + receiver.Failures());

  // A sender whose security exit cannot be loaded stops before it opens its conversation, naming
  // the channel and the exit; its end gives back what it claimed.
  ChannelDefinitionRecord withExit = Definition("SDR4", rrxCT_SENDER, receiver.Name());
  std::memcpy(withExit.SecurityExit, Padded("nosuchexitmodule(SecExit)", 128).data(), 128);
  c.Code(rriInitSess(&conn.wa, &withExit, rrsMODE_CALLER), rrcE_USER_EXIT_INVALID, "a sender with a missing exit");
  c.Expect(conn.wa.Session != nullptr && conn.wa.Session->StatusEntry != nullptr && conn.wa.Session->Conv == nullptr,
           "the status entry claimed, no conversation opened");
  c.Expect(std::string(conn.wa.Error.Text1) == "SDR4" &&
               std::string(conn.wa.Error.Text2).rfind("nosuchexitmodule(SecExit)", 0) == 0,
           std::string("the failure names ") + conn.wa.Error.Text1 + " " + conn.wa.Error.Text2);
  (void)rriFreeSess(0, nullptr, &conn.wa, nullptr);
  c.Expect(conn.wa.Exits == nullptr, "the end freed the exits");
  c.Expect(exclusiveOpen() == 0, "the end gave the queue back again");
  return c.failures;
}

// A sender's first batch after its start: the reset the operator asked for goes to the partner
// first, every segment and the batch are counted, the reset is forgotten once the partner took
// the batch, and messages dead-lettered at either end are reported.
KJM_CHILD(sender_batch) {
  Checks c;
  ScriptedPeer receiver;
  receiver.Expect("an offer", channeltest::TypeAndFlags(rrtSEG_INITIAL_DATA, rrtCF_ANSWER))
      .Send(Agreement("SDR3"))
      .Expect("the reset to 5",
              [](const std::string &s, std::string *why) {
                *why = "type " + std::to_string(Byte(s, 9)) + " length " + std::to_string(s.size()) + " number " +
                       std::to_string(Le32(s, 32));
                return s.size() == 36 && Byte(s, 9) == rrtSEG_RESET && Le32(s, 28) == 8 && Le32(s, 32) == 5;
              })
      .Expect("the confirmation request", channeltest::TypeAndFlags(rrtSEG_STATUS, rrtCF_ANSWER))
      .Send(Status(rrtCF_DEAD_LETTERED))
      .Expect("the final status", channeltest::TypeAndFlags(rrtSEG_STATUS, rrtCF_CLOSE))
      .ExpectClosed();
  receiver.Listen();
  kjmtest::ChannelConnection conn;
  if (!conn.Connect()) return 100;
  conn.app.queue = kXmitQ;
  if (conn.app.Open(KJOO_OUTPUT).compCode != 0 ||
      conn.app.Put("persistent", KJPMO_NO_SYNCPOINT, KJPER_PERSISTENT).compCode != 0)
    return 101;
  ChannelDefinitionRecord d = Definition("SDR3", rrxCT_SENDER, receiver.Name());
  d.ResetSequenceNumber = 5;
  c.Code(rriInitSess(&conn.wa, &d, rrsMODE_CALLER), 0, "the sender's start");
  ChannelSession *s = conn.wa.Session;
  if (s == nullptr || s->StatusEntry == nullptr) return c.failures + 1;
  c.Code(rriCheckSync(&conn.wa, &d), 0, "the synchronisation at the start");
  // The sending loop's part: one persistent message got and recorded, one dead-lettered here.
  KJMD md = kjmtest::DatagramDescriptor();
  KJGMO gmo = KJGMO_DEFAULT;
  gmo.Options = KJGMO_SYNCPOINT | KJGMO_NO_WAIT;
  char data[64];
  int32_t got = 0, cc = 0, rs = 0;
  KJGET(conn.wa.Hconn, static_cast<KJHOBJ>(s->XmitQueue), &md, &gmo, sizeof data, data, &got, &cc, &rs);
  c.Expect(cc == 0, "the get of the message: " + std::to_string(rs));
  ChannelSyncRecord *r = s->SyncRecord;
  std::memcpy(r->MsgIdList, md.MsgId, 24);
  r->MessageCount = 1;
  ++r->CurrentSequence;
  s->BatchMessages = s->BatchSent = s->BatchUnderSyncpoint = 1;
  s->DeadLettered = 1;
  c.Code(rriConfirm(&conn.wa, nullptr, 0, 1, 0), 0, "the batch's confirmation");
  const ChannelStatus &st = s->StatusEntry->Status;
  uint32_t counts[6];
  std::memcpy(counts, st.Statistics1, 16);
  std::memcpy(counts + 4, st.Statistics2, 8);
  c.Expect(counts[3] == 1 && counts[4] == 3 && counts[5] == 2,
           "batches " + std::to_string(counts[3]) + ", buffers " + std::to_string(counts[4]) + " out and " +
               std::to_string(counts[5]) + " in");
  c.Expect(st.Definition.ResetSequenceNumber == 0, "the reset is done");
  c.Expect(r->Indoubt == 'N' && r->CommittedSequence == r->CurrentSequence, "the batch is committed");
  (void)rriFreeSess(0, nullptr, &conn.wa, nullptr);
  c.Expect(receiver.Join(), "the receiver's script: " + receiver.Failures());
  return c.failures;
}

class SessionStart : public kjmtest::QueueManagerFixture {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    Create();
    Start();
    ASSERT_EQ(Run("define_channels", {}), 0);
  }
  void TearDown() override {
    if (!IsSkipped() && !HasFatalFailure()) End();
    QueueManagerFixture::TearDown();
  }
  int Run(const std::string &name, const std::vector<std::string> &args) {
    Child child = Child::Start(name, args);
    return kjmtest::ExitCode(child.Wait());
  }
  // What the error log gained since the last call.
  std::string NewLog() {
    const std::string log = ErrorLog();
    const std::string added = log.size() > seen_ ? log.substr(seen_) : std::string();
    seen_ = log.size();
    return added;
  }
  size_t seen_ = 0;
};

TEST_F(SessionStart, TheResponderAcceptsRunsItsAgentAndLogsTheChannelsStartAndEnd) {
  const struct {
    const char *how;
    std::vector<std::string> logged;
  } cases[] = {
      {"receiver", {"AKJ9002", "RCV1", "AKJ9001"}},
      {"pid", {"AKJ9002", "RCV1 PID=", "AKJ9001"}},
      {"queue manager name", {"AKJ9002", "TO.RUN.QM", "AKJ9001"}},
      {"client to a receiver", {"AKJ9502", "AKJ9999", "RCV1"}},
      {"sender to a server connection", {"AKJ9502", "AKJ9999", "SVC1"}},
      {"receiving agent", {"AKJ9002", "AKJ9209", "AKJ9999"}},
      {"caller asks for the security exchange", {"AKJ9002", "RCV1", "AKJ9001"}},
      {"security exit, version-5 caller", {"AKJ9002", "RCVSEC", "AKJ9001"}},
      {"no channel name", {"AKJ9228", "TCP/IP"}},
  };
  NewLog();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.how);
    EXPECT_EQ(Run("responder", {c.how}), 0) << "the differences are on standard error";
    const std::string log = NewLog();
    for (const std::string &text : c.logged) EXPECT_NE(log.find(text), std::string::npos) << text << " in\n" << log;
    if (std::string(c.how) == "receiver") {
      EXPECT_EQ(log.find("PID="), std::string::npos) << log;
    }
  }
}

TEST_F(SessionStart, ARequesterCallingASenderIsCalledBackOnANewSession) {
  NewLog();
  EXPECT_EQ(Run("called_back_sender", {}), 0);
  const std::string log = NewLog();
  EXPECT_NE(log.find("AKJ9001"), std::string::npos) << log;
  EXPECT_EQ(Run("requester_told_to_wait", {}), 0);
}

TEST_F(SessionStart, ASendersStartClaimsItsStatusEntryHoldsItsTransmissionQueueAndStopsAtAnExitItCannotLoad) {
  EXPECT_EQ(Run("sender_start", {}), 0);
}

}  // namespace

namespace {

TEST_F(SessionStart, ASendersBatchIsCountedGoesAfterAPendingResetAndReportsDeadLetteredMessages) {
  NewLog();
  EXPECT_EQ(Run("sender_batch", {}), 0);
  const std::string log = NewLog();
  for (const char *text : {"AKJ9544", "SDR3", "(1, process", "(2, process"})
    EXPECT_NE(log.find(text), std::string::npos) << text << " in\n" << log;
}

}  // namespace
