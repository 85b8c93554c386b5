// Batch confirmation between two channel ends in processes of their own over
// loopback, each connected to a running queue manager: minimal batch loops of
// the test's own get from a transmission queue and put to a target queue, and
// the confirmation records, prepares, commits and answers. A scripted partner
// plays the answers a real receiver cannot be made to give.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "application.h"
#include "channel_checks.h"
#include "channel_end.h"
#include "conversations/conversations.h"
#include "definitions/channel_definitions.h"
#include "exit_status.h"
#include "internal_services.h"
#include "kjm_rc.h"
#include "scripted_peer.h"
#include "segments/transmission_segments.h"
#include "session/batch_confirmation.h"
#include "session/channel_session.h"
#include "sync/channel_sync_store.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Padded;
using kjmtest::QueueManagerFixture;
using Checks = kjmtest::ChannelChecks;

constexpr char kXmitQ[] = "XQ";
constexpr char kTarget[] = "TARGET";
constexpr char kChannel[] = "C1";
constexpr char kSenderPartner[] = "RECEIVING.QM";
constexpr char kReceiverPartner[] = "SENDING.QM";

ChannelSyncRecord Key(const std::string &xmitq, const std::string &remote, const std::string &channel = kChannel) {
  return kjmtest::SyncKey(xmitq, remote, channel);
}

// One end of the channel: a connection, its work area, a session over a conversation and a sync record.
struct ChannelEnd : kjmtest::SessionEnd {
  Application app;

  bool Open(const std::string &queue, int32_t options, const ChannelSyncRecord &key) {
    app.queue = queue;
    const kjmtest::Outcome connect = app.Connect();
    kjmtest::Outcome open = connect.compCode == 0 ? app.Open(options) : connect;
    for (int i = 0; i < 150 && open.reason == KJRC_OBJECT_IN_USE; ++i) {
      usleep(100000);
      open = app.Open(options);
    }
    if (open.compCode != 0) {
      std::fprintf(stderr, "connect or open of %s: %d\n", queue.c_str(), open.reason);
      return false;
    }
    return Start(app.hconn, key);
  }
  ~ChannelEnd() {
    Finish();
    int32_t cc = 0, rs = 0;
    if (app.hconn != KJHC_UNUSABLE_HCONN) KJDISC(&app.hconn, &cc, &rs);
  }
};

// A message segment of the test's own loop: the header, then the message's persistence and data.
uint8_t *MessageSegment(ChannelEnd &e, const std::string &data, int32_t persistence, uint32_t *length) {
  *length = rrtTSH_LENGTH + 4 + static_cast<uint32_t>(data.size());
  uint8_t *p = nullptr;
  if (ccxAllocMem(e.wa.Session->Conv, 0, *length, &p) != 0) return nullptr;
  rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(p), rrtSEG_MESSAGE, 0,
                 e.rec()->CurrentLuwid, e.wa.Session->OwnCcsid);
  std::memcpy(p + rrtTSH_LENGTH, &persistence, 4);
  std::memcpy(p + rrtTSH_LENGTH + 4, data.data(), data.size());
  return p;
}

// The sending loop: gets up to count messages under syncpoint, records the persistent ones' ids,
// sends all but the last and hands the last to the confirmation. sendNone: the batch went elsewhere.
ReturnCode SendBatch(ChannelEnd &e, int count, bool sendNone) {
  ChannelSession *s = e.wa.Session;
  ChannelSyncRecord *r = e.rec();
  uint8_t *pending = nullptr;
  uint32_t pendingLength = 0;
  for (int i = 0; i < count; ++i) {
    KJMD md;
    std::string data;
    if (e.app.Get(KJGMO_SYNCPOINT, &data, 0, &md).compCode != 0) break;
    ++s->BatchMessages;
    ++s->BatchUnderSyncpoint;
    ++r->CurrentSequence;
    if (md.Persistence == KJPER_PERSISTENT) {
      std::memcpy(r->MsgIdList + 24 * r->MessageCount, md.MsgId, 24);
      ++r->MessageCount;
    }
    if (sendNone) continue;
    if (pending != nullptr) {
      int32_t failed = 0;
      if (ccxSend(s->Conv, pendingLength, pending, &failed) != 0) return 1;
      ccxFreeMem(s->Conv, pending);
    }
    pending = MessageSegment(e, data, md.Persistence, &pendingLength);
    ++s->BatchSent;
  }
  return rriConfirm(&e.wa, pending, pendingLength, pending == nullptr, 0);
}

// argv: port file, and "tolerant" when the sender dies at the confirmation and the answer cannot go.
// The receiving loop of the test: puts under syncpoint, confirms, answers resynchronisations, and
// backs out what is left when the sender goes away.
KJM_CHILD(receiver) {
  const bool tolerant = argc > 2 && std::string(argv[2]) == "tolerant";
  Checks c;
  ChannelEnd e;
  if (!e.Open(kTarget, KJOO_OUTPUT, Key("", kReceiverPartner))) return 100;
  e.wa.Session->Caller = 0;
  channeltest::Listener listener;
  kjmtest::WriteFile(argv[1], std::to_string(listener.port()));
  kjmtest::ChildSignal("listening");
  pollfd p{listener.fd(), POLLIN, 0};
  if (poll(&p, 1, 60000) <= 0) return 102;  // no sender came
  if (!e.Accept(listener.Accept())) return 101;
  ChannelSession *s = e.wa.Session;
  for (;;) {
    uint32_t length = 0;
    uint8_t *segment = nullptr;
    int32_t failed = 0;
    if (ccxReceive(s->Conv, &length, &segment, &failed) != 0) break;  // the sender closed
    if (segment[9] == rrtSEG_MESSAGE) {
      int32_t persistence = 0;
      std::memcpy(&persistence, segment + rrtTSH_LENGTH, 4);
      KJMD md = kjmtest::DatagramDescriptor(persistence);
      KJPMO pmo = Application::PutOptions(KJPMO_SYNCPOINT);
      int32_t cc = 0, rs = 0;
      KJPUT(e.app.hconn, e.app.hobj, &md, &pmo, static_cast<int32_t>(length - rrtTSH_LENGTH - 4),
            segment + rrtTSH_LENGTH + 4, &cc, &rs);
      c.Expect(cc == 0, "the put of a received message: " + std::to_string(rs));
      ++s->BatchUnderSyncpoint;
      ++e.rec()->CurrentSequence;
    }
    if (segment[9] == rrtSEG_RESYNC) {
      c.Code(rriAnswerResync(&e.wa, segment, length), 0, "the resynchronisation's answer");
    } else if (segment[10] & rrtCF_ANSWER) {
      const ReturnCode rc = rriConfirmAccept(&e.wa, segment, length);
      if (!tolerant) c.Code(rc, 0, "the confirmation's answer");
    }
    ccxFreeMem(s->Conv, segment);
  }
  c.Code(rriRollback(&e.wa), 0, "the back-out at the end");
  return c.failures;
}

// argv: port, count, "send" or "none". The sender's end of one batch; its return code on standard error.
KJM_CHILD(sender) {
  Checks c;
  ChannelEnd e;
  if (!e.Open(kXmitQ, KJOO_INPUT_EXCLUSIVE, Key(kXmitQ, kSenderPartner))) return 100;
  if (!e.Call(static_cast<uint16_t>(std::atoi(argv[1])))) return 101;
  const ReturnCode wanted = static_cast<ReturnCode>(std::strtoul(argv[4], nullptr, 16));
  c.Code(SendBatch(e, std::atoi(argv[2]), std::string(argv[3]) == "none"), wanted, "the batch's end");
  c.Expect(e.wa.Session->BatchIndoubt == (argv[5][0] == 'Y'), "the session's in-doubt flag");
  if (argv[5][0] == 'Y') {
    // The prepared batch stays in doubt; the parent looks at it and ends this process.
    kjmtest::ChildSignal("indoubt");
    pause();
  }
  return c.failures;
}

// argv: port (0: none), count, channel, the start's return code (hex)[, "receiver"]. A sender's
// session start resolves what its last session left in doubt, then sends a batch; with "receiver"
// the channel is a cluster receiver whose definition names the same queue, and only starts.
KJM_CHILD(restarted_sender) {
  Checks c;
  ChannelEnd e;
  if (!e.Open(kXmitQ, KJOO_INPUT_EXCLUSIVE, Key(kXmitQ, kSenderPartner, argv[3]))) return 100;
  const uint16_t port = static_cast<uint16_t>(std::atoi(argv[1]));
  if (port != 0 && !e.Call(port)) return 101;
  ChannelDefinitionRecord d;
  rriDefaultDefinition(&d);
  std::memcpy(d.ChannelName, Padded(argv[3], 20).data(), 20);
  std::memcpy(d.XmitQName, Padded(kXmitQ, 48).data(), 48);
  std::memcpy(d.ConnectionName, Padded(kSenderPartner, 264).data(), 264);
  const bool receiver = argc > 5 && std::string(argv[5]) == "receiver";
  d.ChannelType = receiver ? rrxCT_CLUSRCVR : rrxCT_SENDER;
  const ReturnCode wanted = static_cast<ReturnCode>(std::strtoul(argv[4], nullptr, 16));
  const ReturnCode rc = rriCheckSync(&e.wa, &d);
  if (receiver) {
    c.Code(rc, wanted, "the receiver's session start");
    return c.failures;
  }
  c.Code(rc, wanted, "the session start");
  if (rc == rrcE_CHANNEL_INDOUBT)
    c.Expect(std::string(e.wa.Error.Text1) == kChannel && std::string(e.wa.Error.Text2) == kSenderPartner,
             std::string("the other channel named: ") + e.wa.Error.Text1 + " " + e.wa.Error.Text2);
  if (rc != 0 || wanted != 0) return c.failures;
  c.Expect(e.rec()->Indoubt == 'N' && e.wa.Session->BatchIndoubt == 0, "nothing is left in doubt");
  c.Code(SendBatch(e, std::atoi(argv[2]), false), 0, "the batch after the start");
  return c.failures;
}

// argv: queue, persistence, count.
KJM_CHILD(put_messages) {
  Application a;
  if (a.Connect().compCode != 0) return 10;
  (void)a.Define(kXmitQ);  // the first call defines both; later ones find them
  (void)a.Define(kTarget);
  a.queue = argv[1];
  if (a.Open(KJOO_OUTPUT).compCode != 0) return 11;
  for (int i = 0; i < std::atoi(argv[3]); ++i)
    if (a.Put("message " + std::to_string(i), KJPMO_NO_SYNCPOINT, std::atoi(argv[2])).compCode != 0) return 12;
  return a.Disconnect().compCode == 0 ? 0 : 13;
}

// argv: queue, the number of messages it must hold now (got and committed away).
KJM_CHILD(count_messages) { return kjmtest::TakeCounted(argv[1], std::atoi(argv[2])); }

// argv: what the records must show: "settled" with the sender's and the receiver's committed numbers
// (argv[2], argv[3]), or "Y" (the sender's record in doubt).
KJM_CHILD(check_records) {
  Checks c;
  ChannelEnd e;
  if (!e.Open(kXmitQ, KJOO_OUTPUT, Key(kXmitQ, kSenderPartner))) return 100;
  ChannelSyncRecord *s = e.rec();
  const std::string want = argv[1];
  if (want == "Y") {
    c.Expect(s->Indoubt == 'Y', std::string("the sender's record reads ") + s->Indoubt);
    return c.failures;
  }
  ChannelSyncRecord r;
  c.Code(e.Read(Key("", kReceiverPartner), &r), 0, "the receiver's record");
  const uint32_t sent = static_cast<uint32_t>(std::atoi(argv[2]));
  const uint32_t received = static_cast<uint32_t>(std::atoi(argv[3]));
  c.Expect(s->Indoubt == 'N' && r.Indoubt == 'N', "both records are settled");
  c.Expect(s->CommittedSequence == sent && r.CommittedSequence == received,
           "committed " + std::to_string(s->CommittedSequence) + " and " + std::to_string(r.CommittedSequence));
  if (sent == received)
    c.Expect(std::memcmp(s->CommittedLuwid, r.CommittedLuwid, 8) == 0, "the same committed unit of work id");
  return c.failures;
}

// argv: the number of prepared units of work the queue manager lists, local ones among them.
KJM_CHILD(prepared_units) {
  Application a;
  if (a.Connect().compCode != 0) return 10;
  // Records of "LIBR", the options and the unit's number, from the start, in one call.
  constexpr int32_t kOptions = 0x1 | 0x4 | 0x10000 | 0x20000;
  std::vector<uint8_t> buffer(16 + 20 * 24);
  int32_t count = 0, cc = 0, rs = 0;
  lpiSPIEnquireTransactions(a.hconn, static_cast<int32_t>(buffer.size()), kOptions, buffer.data(), &count, &cc, &rs);
  a.Disconnect();
  if (cc != KJCC_OK && rs != lpiRC_END_OF_LIST) {
    std::fprintf(stderr, "the listing: %d %d\n", cc, rs);
    return 11;
  }
  if (count != std::atoi(argv[1])) {
    std::fprintf(stderr, "%d prepared units listed, expected %s\n", count, argv[1]);
    return 12;
  }
  return 0;
}

// A scripted receiver inside the sender's process: argv as the sender's after the port.
KJM_CHILD(scripted) {
  channeltest::ScriptedPeer peer;
  const std::string how = argv[1];
  std::string answer(28, '\0');
  if (how == "error") {
    rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(&answer[0]), rrtSEG_STATUS, rrtCF_ERROR_DATA, nullptr, 819);
    channeltest::PutLe32(answer, 28, 8);
    channeltest::PutLe32(answer, 32, 6);
    peer.Expect("the batch's last message", channeltest::TypeAndFlags(rrtSEG_MESSAGE, rrtCF_ANSWER))
        .Send(channeltest::WithLength(answer));
  } else if (how == "ending") {
    rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(&answer[0]), rrtSEG_HEARTBEAT, rrtCF_END_CHANNEL, nullptr, 819);
    peer.Expect("a heartbeat", channeltest::TypeAndFlags(rrtSEG_HEARTBEAT, rrtCF_ANSWER)).Send(channeltest::WithLength(answer));
  }
  peer.ExpectClosed(60000);
  peer.Listen();
  Checks c;
  {
    ChannelEnd e;
    if (!e.Open(kXmitQ, KJOO_INPUT_EXCLUSIVE, Key(kXmitQ, kSenderPartner))) return 100;
    if (!e.Call(peer.port())) return 101;
    ReturnCode rc = 0;
    if (how == "ending") {
      rc = rriConfirm(&e.wa, nullptr, 0, 1, 1);
      c.Code(rc, rrcE_REMOTE_CHANNEL_UNAVAILABLE, "a heartbeat answered with the ending flag");
    } else if (how == "error") {
      rc = SendBatch(e, 1, false);
      c.Code(rc, rrcE_NOT_CONFIRMED, "an answer with error data");
      c.Expect(e.wa.Session->BatchIndoubt == 1, "the batch stays in doubt");
      ccxFreeConv(e.wa.Session->Conv, 0, 0);
      c.Expect(peer.Join(), "the partner's script: " + peer.Failures());
      kjmtest::ChildSignal("indoubt");
      pause();
    } else {
      c.Code(SendBatch(e, 5, true), 0, "a batch sent nowhere commits at once");
    }
    ccxFreeConv(e.wa.Session->Conv, 0, 0);
  }
  c.Expect(peer.Join(), "the partner's script: " + peer.Failures());
  return c.failures;
}

class BatchConfirmation : public QueueManagerFixture {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    AllowKilledQueueManagerReports();
  }
  int RunChild(const std::string &name, const std::vector<std::string> &args) {
    Child child = Child::Start(name, args);
    return kjmtest::ExitCode(child.Wait());
  }
  // One batch from a sender process to a receiver process.
  void Batch(int count, const std::string &rc = "0", const std::string &indoubt = "N") {
    const std::string portFile = path("receiver.port");
    unlink(portFile.c_str());
    Child receiver = Child::Start("receiver", {portFile});
    ASSERT_TRUE(receiver.WaitFor("listening"));
    EXPECT_EQ(RunChild("sender", {kjmtest::ReadFile(portFile), std::to_string(count), "send", rc, indoubt}), 0);
    EXPECT_EQ(kjmtest::ExitCode(receiver.Wait()), 0) << "the receiver's differences are on standard error";
  }
  // A sender of two messages killed at the named point; the receiver ends its session with what it has.
  void KilledSender(const char *point, bool tolerant) {
    const std::string portFile = path("receiver.port");
    unlink(portFile.c_str());
    Child receiver = Child::Start("receiver", tolerant ? std::vector<std::string>{portFile, "tolerant"}
                                                       : std::vector<std::string>{portFile});
    ASSERT_TRUE(receiver.WaitFor("listening"));
    setenv("KJM_CRASH_POINT", point, 1);
    Child sender = Child::Start("sender", {kjmtest::ReadFile(portFile), "2", "send", "0", "N"});
    unsetenv("KJM_CRASH_POINT");
    const int status = sender.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << point << ": status " << status;
    EXPECT_EQ(kjmtest::ExitCode(receiver.Wait()), 0) << "the receiver's differences are on standard error";
  }
  // The channel's next session: it resolves what the last one left in doubt, then sends count messages.
  void NextSession(const std::string &count) {
    const std::string portFile = path("receiver.port");
    unlink(portFile.c_str());
    Child receiver = Child::Start("receiver", {portFile});
    ASSERT_TRUE(receiver.WaitFor("listening"));
    EXPECT_EQ(RunChild("restarted_sender", {kjmtest::ReadFile(portFile), count, kChannel, "0"}), 0);
    EXPECT_EQ(kjmtest::ExitCode(receiver.Wait()), 0) << "the receiver's differences are on standard error";
  }
  // Two batches of two, each with its sender killed (crashed kills it at the point and checks what
  // is left). Killed before the request went: the receiver did not commit and answers 0x02, the
  // gets are backed out and the batch goes again. Killed after it: the receiver committed and
  // answers 0, the gets are committed and nothing goes twice.
  void BothOutcomes(const std::function<void(const char *, bool)> &crashed) {
    ASSERT_EQ(RunChild("put_messages", {kXmitQ, "1", "2"}), 0);
    crashed("channel-sender-prepared", false);
    NextSession("2");
    EXPECT_EQ(RunChild("count_messages", {kXmitQ, "0"}), 0);
    EXPECT_EQ(RunChild("count_messages", {kTarget, "2"}), 0) << "the batch arrived once";
    EXPECT_EQ(RunChild("check_records", {"settled", "2", "2"}), 0);

    ASSERT_EQ(RunChild("put_messages", {kXmitQ, "1", "2"}), 0);
    crashed("channel-sender-confirm-requested", true);
    NextSession("2");
    EXPECT_EQ(RunChild("count_messages", {kXmitQ, "0"}), 0) << "the messages left the transmission queue";
    EXPECT_EQ(RunChild("count_messages", {kTarget, "2"}), 0) << "and arrived once";
    EXPECT_EQ(RunChild("check_records", {"settled", "4", "4"}), 0);
  }
};

TEST_F(BatchConfirmation, ABatchIsCommittedAtBothEndsWithEqualNumbersAndOnlyRecordedMessagesAreInDoubt) {
  Create();
  Start();
  // Persistent messages: recorded in doubt and prepared, then committed after the receiver's answer.
  ASSERT_EQ(RunChild("put_messages", {kXmitQ, "1", "3"}), 0);
  Batch(3);
  EXPECT_EQ(RunChild("count_messages", {kTarget, "3"}), 0);
  EXPECT_EQ(RunChild("check_records", {"settled", "3", "3"}), 0);

  // Fast non-persistent messages: no in-doubt record, so the sender's stored numbers stay at the last
  // recorded batch; the gets are committed after the answer all the same.
  ASSERT_EQ(RunChild("put_messages", {kXmitQ, "0", "2"}), 0);
  Batch(2);
  EXPECT_EQ(RunChild("count_messages", {kTarget, "2"}), 0);
  EXPECT_EQ(RunChild("count_messages", {kXmitQ, "0"}), 0) << "the gets were committed";
  EXPECT_EQ(RunChild("check_records", {"settled", "3", "5"}), 0);

  // A batch that went nowhere (all dead-lettered by the sender) commits without an exchange.
  ASSERT_EQ(RunChild("put_messages", {kXmitQ, "0", "2"}), 0);
  EXPECT_EQ(RunChild("scripted", {"none"}), 0);
  EXPECT_EQ(RunChild("count_messages", {kXmitQ, "0"}), 0);

  // A heartbeat answered with the ending flag stops the sender.
  EXPECT_EQ(RunChild("scripted", {"ending"}), 0);

  // An answer with error data: 0x20009506, and the prepared batch stays in doubt.
  ASSERT_EQ(RunChild("put_messages", {kXmitQ, "1", "1"}), 0);
  Child sender = Child::Start("scripted", {"error"});
  ASSERT_TRUE(sender.WaitFor("indoubt"));
  EXPECT_EQ(RunChild("check_records", {"Y"}), 0);
  sender.Kill();
  sender.Wait();
  EXPECT_EQ(RunChild("check_records", {"Y"}), 0) << "in doubt after its sender ended";
  End();
}

TEST_F(BatchConfirmation, ASenderKilledAfterPreparingResolvesItsBatchWithTheReceiverAtTheNextStart) {
  Create();
  Start();
  // The machine goes down with the sender: the queue manager keeps the prepared batch in doubt,
  // and another channel finds the transmission queue held in doubt by this one.
  BothOutcomes([&](const char *point, bool tolerant) {
    KilledSender(point, tolerant);
    KillAll();
    Start();
    EXPECT_EQ(RunChild("check_records", {"Y"}), 0) << "in doubt after " << point << " and a restart";
    EXPECT_EQ(RunChild("restarted_sender", {"0", "2", "C2", "20009507"}), 0) << point;
  });
  End();
}

TEST_F(BatchConfirmation, ASenderKilledAfterPreparingLeavesItsBatchInDoubtWhileTheQueueManagerRuns) {
  Create();
  Start();
  // The sender dies at the named point; the queue manager goes on and ends its connection.
  auto crashed = [&](const char *point, bool tolerant) {
    KilledSender(point, tolerant);
    // Its exclusive open waits until the dead connection's handle is closed, which comes after the
    // end of its unit of work; then the other channel still finds the queue held in doubt.
    EXPECT_EQ(RunChild("restarted_sender", {"0", "2", "C2", "20009507"}), 0) << point;
    // A receiving channel holds no transmission queue: another's batch in doubt does not stop it.
    EXPECT_EQ(RunChild("restarted_sender", {"0", "2", "C2", "0", "receiver"}), 0) << point;
    EXPECT_EQ(RunChild("check_records", {"Y"}), 0) << "in doubt after " << point;
    EXPECT_EQ(RunChild("count_messages", {kXmitQ, "0"}), 0) << "the prepared gets still hold the batch";
    EXPECT_EQ(RunChild("prepared_units", {"1"}), 0) << "listed in doubt after " << point;
  };
  BothOutcomes(crashed);

  // What the end of the dead connection left in doubt stays so over a stop and a start.
  ASSERT_EQ(RunChild("put_messages", {kXmitQ, "1", "2"}), 0);
  crashed("channel-sender-confirm-requested", true);
  End();
  Start();
  EXPECT_EQ(RunChild("check_records", {"Y"}), 0) << "in doubt after the restart";
  NextSession("0");
  EXPECT_EQ(RunChild("count_messages", {kXmitQ, "0"}), 0);
  EXPECT_EQ(RunChild("count_messages", {kTarget, "2"}), 0) << "arrived once";
  EXPECT_EQ(RunChild("check_records", {"settled", "6", "6"}), 0);

  // The sender's agent killed while the sender waits with its batch prepared: the controller's
  // clean-up of the agent's connection keeps the batch in doubt as well.
  ASSERT_EQ(RunChild("put_messages", {kXmitQ, "1", "1"}), 0);
  Child sender = Child::Start("scripted", {"error"});
  ASSERT_TRUE(sender.WaitFor("indoubt"));
  int agents = 0;
  for (pid_t p : Processes(true)) {
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(p) + "/comm"), name);
    if (name == "akjzlaa0" && kill(p, SIGKILL) == 0) ++agents;
  }
  ASSERT_GT(agents, 0) << "the sender's connection is served by an agent";
  EXPECT_EQ(RunChild("restarted_sender", {"0", "1", "C2", "20009507"}), 0) << "after the agent's kill";
  EXPECT_EQ(RunChild("check_records", {"Y"}), 0) << "in doubt after the agent's kill";
  EXPECT_EQ(RunChild("count_messages", {kXmitQ, "0"}), 0) << "the prepared get still holds the message";
  EXPECT_EQ(RunChild("prepared_units", {"1"}), 0) << "listed in doubt after the agent's kill";
  sender.Kill();
  sender.Wait();
  NextSession("1");
  EXPECT_EQ(RunChild("count_messages", {kXmitQ, "0"}), 0);
  EXPECT_EQ(RunChild("count_messages", {kTarget, "1"}), 0) << "the message the partner refused went again";
  End();
}

}  // namespace
