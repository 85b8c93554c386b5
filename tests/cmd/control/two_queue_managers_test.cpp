// Two queue managers joined by a channel, every part a real process: persistent messages put on
// the first travel through the channel program runkjchl and the second's listener runkjlsr, and
// arrive once with their identity, context and persistence; both ends log the channel's start and
// end, the channel program ends at its disconnect interval, and both synchronisation records agree.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application.h"
#include "definitions/channel_definitions.h"
#include "kjm_rc.h"
#include "processes.h"
#include "standins/channel_services.h"
#include "queue_manager_fixture.h"
#include "sync/channel_sync_store.h"

namespace {

using kjmtest::Child;
using kjmtest::Padded;

constexpr char kQM1[] = "QM1", kQM2[] = "QM2", kChannel[] = "QM1.TO.QM2", kTarget[] = "TARGET";
constexpr int kMessages = 1000, kBatch = 50;

bool Connect(const std::string &qm, kjmtest::Application *app) {
  int32_t cc = 0, rs = 0;
  KJCONN(Padded(qm, 48).c_str(), &app->hconn, &cc, &rs);
  return cc == 0;
}

ChannelWorkArea WorkArea(const std::string &qm, const kjmtest::Application &app) {
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, qm.c_str());
  wa.Hconn = static_cast<int32_t>(app.hconn);
  return wa;
}

bool StoreChannel(const std::string &qm, const kjmtest::Application &app, int32_t type, const std::string &conname,
                  const std::string &name = kChannel, const std::string &xmitQ = kQM2, int32_t mcaType = 1) {
  ChannelWorkArea wa = WorkArea(qm, app);
  ChannelDefinitionRecord d;
  rriDefaultDefinition(&d);
  std::memcpy(d.ChannelName, Padded(name, 20).data(), 20);
  d.ChannelType = type;
  d.TransportType = 2;
  d.MCAType = mcaType;
  std::memcpy(d.ConnectionName, Padded(conname, 264).data(), 264);
  std::memcpy(d.ShortConnectionName, Padded(conname, 20).data(), 20);
  if (type == rrxCT_SENDER) std::memcpy(d.XmitQName, Padded(xmitQ, 48).data(), 48);
  d.BatchSize = kBatch;
  d.DiscInterval = 20;  // nominal seconds: the test's time scale makes it two
  d.SeqNumberWrap = 999999999;
  d.HeartbeatInterval = 300;
  ChannelDefFile *file = nullptr;
  if (rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &file, &wa) != 0) return false;
  const bool ok = rrxWriteChannelDef(file, &d, &wa) == 0;
  (void)rrxCloseChannelDef(file, &wa);
  return ok;
}

// The receiving side: the target queue and the receiver.
KJM_CHILD(define_receiving_side) {
  kjmtest::Application app;
  if (!Connect(kQM2, &app) || app.Define(kTarget).compCode != 0) return 10;
  return StoreChannel(kQM2, app, rrxCT_RECEIVER, "") ? 0 : 11;
}

// argv: port. The sending side: the transmission queue, the remote queue and the sender.
KJM_CHILD(define_sending_side) {
  kjmtest::Application app;
  if (!Connect(kQM1, &app) || app.Define(kQM2, {{12, 1}}).compCode != 0) return 10;
  if (app.DefineRemote(kTarget, kTarget, kQM2, kQM2).compCode != 0) return 11;
  return StoreChannel(kQM1, app, rrxCT_SENDER, std::string("127.0.0.1(") + argv[1] + ")") ? 0 : 12;
}

std::string Hex(const uint8_t *bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
  return s;
}

// One line of what identifies a message and its context: id, persistence, user, application, data.
std::string Line(const KJMD &md, const std::string &data) {
  return Hex(md.MsgId, 24) + " " + std::to_string(md.Persistence) + " " + std::string(md.UserIdentifier, 12) + " " +
         std::string(md.PutApplName, 28) + " " + std::string(md.PutDate, 8) + std::string(md.PutTime, 8) + " " + data;
}

// argv: file. The messages put and committed in batches on the sending side; their lines to the file.
KJM_CHILD(put_messages) {
  kjmtest::Application app;
  if (!Connect(kQM1, &app)) return 10;
  app.queue = kTarget;
  if (app.Open(KJOO_OUTPUT).compCode != 0) return 11;
  std::string lines;
  for (int i = 0; i < kMessages; ++i) {
    KJMD md = kjmtest::DatagramDescriptor(KJPER_PERSISTENT);
    const std::string data = "message " + std::to_string(i);
    if (app.Put(data, KJPMO_SYNCPOINT, KJPER_PERSISTENT, &md).compCode != 0) return 12;
    lines += Line(md, data) + "\n";
    int32_t cc = 0, rs = 0;
    if ((i + 1) % kBatch == 0) KJCMIT(app.hconn, &cc, &rs);
    if (cc != 0) return 13;
  }
  kjmtest::WriteFile(argv[1], lines);
  return 0;
}

// argv: queue manager, queue, file. Every message on the queue got (none waited for); lines to the file.
KJM_CHILD(drain) {
  kjmtest::Application app;
  if (!Connect(argv[1], &app)) return 10;
  app.queue = argv[2];
  if (app.Open(KJOO_INPUT_AS_Q_DEF).compCode != 0) return 11;
  std::string lines, data;
  for (KJMD md; app.Get(KJGMO_NO_SYNCPOINT, &data, 0, &md).compCode == 0;) lines += Line(md, data) + "\n";
  kjmtest::WriteFile(argv[3], lines);
  return 0;
}

// argv: queue manager, file. The channel's synchronisation record: "<committed> <luwid>" to the file.
KJM_CHILD(sync_record) {
  kjmtest::Application app;
  if (!Connect(argv[1], &app)) return 10;
  ChannelWorkArea wa = WorkArea(argv[1], app);
  HCHLFILE file = nullptr;
  if (rrxOpenSync(1, 0, &file, &wa) != 0) return 11;
  SyncKeyRecord key;
  std::memset(&key, 0, sizeof key);
  ChannelSyncRecord r;
  uint16_t length = sizeof r;
  const ReturnCode rc = rrxReadSync(file, 1, sizeof key, &key, Padded(kChannel, 20).data(), 0, &length, &r, &wa);
  (void)rrxCloseSync(file, &wa);
  if (rc != 0) return 12;
  kjmtest::WriteFile(argv[2], std::to_string(r.CommittedSequence) + " " + Hex(r.CommittedLuwid, 8));
  return 0;
}

// argv: queue manager, queue. Exit 1 when the queue holds a message (browsed, none taken), else 0.
KJM_CHILD(drain_count) {
  kjmtest::Application app;
  if (!Connect(argv[1], &app)) return 10;
  app.queue = argv[2];
  if (app.Open(KJOO_BROWSE).compCode != 0) return 11;
  std::string data;
  return app.Get(KJGMO_BROWSE_FIRST | KJGMO_NO_SYNCPOINT, &data).compCode == 0 ? 1 : 0;
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    out.push_back(text.substr(at, end - at));
  return out;
}

class TwoQueueManagers : public kjmtest::QueueManagerFixture {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    for (const char *p : {"runkjlsr", "runkjchl"}) ASSERT_NO_FATAL_FAILURE(LinkStaged(p));
    // The queue manager's start runs the real channel initiator in place of the install tree's stand-in.
    if (byStartCommand_) {
      ASSERT_EQ(unlink(path("install/bin/runkjchi").c_str()), 0);
      ASSERT_NO_FATAL_FAILURE(LinkStaged("runkjchi"));
    }
    // Every nominal wait of the channels a tenth as long.
    setenv("KJM_CHANNEL_TIME_SCALE", "0.1", 1);
    for (const char *qm : {kQM1, kQM2}) {
      ASSERT_NO_FATAL_FAILURE(Create(qm));
      if (byStartCommand_) {
        ASSERT_EQ(Run({"strkjm", qm}), 0);
        ASSERT_TRUE(kjmtest::Eventually([&] { return Run({"kjmdemo", "-s", "", qm}) == 0; }, std::chrono::seconds(120)));
        started_.push_back(qm);
      } else {
        ASSERT_NO_FATAL_FAILURE(Start(qm));
        controllers_.push_back(controller_);
      }
    }
  }
  void TearDown() override {
    if (listener_ > 0) {
      kill(listener_, SIGTERM);
      Wait(listener_);
    }
    for (size_t i = 0; i < controllers_.size(); ++i) {
      controller_ = controllers_[i];
      End(i == 0 ? kQM1 : kQM2);
    }
    for (const std::string &qm : started_) EXPECT_EQ(Run({"endkjm", "-w", qm}), 0);
    controller_ = -1;
    unsetenv("KJM_CHANNEL_TIME_SCALE");
    QueueManagerFixture::TearDown();
  }
  std::string ErrorLog(const std::string &qm) const {
    return kjmtest::ReadFile(path("qmgrs/" + DirectoryOf(qm) + "/errors/AKJERR01.LOG"));
  }
  int RunChild(const char *name, const std::vector<std::string> &args) {
    Child c = Child::Start(name, args);
    return kjmtest::ExitCode(c.Wait());
  }
  std::vector<pid_t> controllers_;
  std::vector<std::string> started_;
  bool byStartCommand_ = false;

  // The receiving side's listener; out: its port.
  void Listen(std::string *port) {
    listener_ = Spawn({"runkjlsr", "-m", kQM2, "-t", "TCP", "-p", "0"}, "", path("listener.out"));
    const std::string portFile = path("qmgrs/" + DirectoryOf(kQM2) + "/listener." + std::to_string(listener_) + ".port");
    ASSERT_TRUE(kjmtest::Eventually([&] { return !kjmtest::ReadFile(portFile).empty(); }))
        << kjmtest::ReadFile(path("listener.out"));
    *port = std::to_string(std::atoi(kjmtest::ReadFile(portFile).c_str()));
  }
  // Both sides' objects, the listener of the receiving side and the messages put on the sending side.
  void Prepare() {
    ASSERT_EQ(RunChild("define_receiving_side", {}), 0);
    std::string port;
    ASSERT_NO_FATAL_FAILURE(Listen(&port));
    ASSERT_EQ(RunChild("define_sending_side", {port}), 0);
    ASSERT_EQ(RunChild("put_messages", {path("put")}), 0);
  }
  // The channel program's run until its disconnect interval: exit 0.
  void RunChannel() {
    std::string said;
    EXPECT_EQ(RunWithOutput({"runkjchl", "-c", kChannel, "-m", kQM1}, &said), 0)
        << said << ErrorLog(kQM1) << kjmtest::ReadFile(path("errors/AKJERR01.LOG"));
  }
  // Every message put is on the target queue exactly once, as it was put, and none stayed behind.
  void ExpectEveryMessageOnceOnTheTarget() {
    ASSERT_EQ(RunChild("drain", {kQM2, kTarget, path("got")}), 0);
    ASSERT_EQ(RunChild("drain", {kQM1, kQM2, path("left")}), 0);
    const std::vector<std::string> put = Lines(kjmtest::ReadFile(path("put"))),
                                   got = Lines(kjmtest::ReadFile(path("got")));
    EXPECT_EQ(put.size(), static_cast<size_t>(kMessages));
    EXPECT_EQ(got.size(), put.size()) << "left on the transmission queue: "
                                      << Lines(kjmtest::ReadFile(path("left"))).size();
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << "a message arrived twice";
    size_t same = 0;
    while (same < got.size() && same < put.size() && got[same] == put[same]) ++same;
    EXPECT_EQ(same, put.size()) << "identity, context, persistence or order changed at message " << same << ":\n"
                                << (same < put.size() ? put[same] : "") << "\n"
                                << (same < got.size() ? got[same] : "");
    EXPECT_TRUE(kjmtest::ReadFile(path("left")).empty());
  }
  // The two synchronisation records name the same last committed message number and unit of work.
  void ExpectSyncRecordsAgree() {
    ASSERT_EQ(RunChild("sync_record", {kQM1, path("sync1")}), 0);
    // The receiver's end follows the sender's close; its record is written before it ends.
    std::string two;
    EXPECT_TRUE(kjmtest::Eventually([&] {
      return RunChild("sync_record", {kQM2, path("sync2")}) == 0 &&
             (two = kjmtest::ReadFile(path("sync2"))) == kjmtest::ReadFile(path("sync1"));
    })) << kjmtest::ReadFile(path("sync1")) << " / " << two;
    EXPECT_EQ(kjmtest::ReadFile(path("sync1")).substr(0, 5), std::to_string(kMessages) + " ");
  }
  pid_t listener_ = -1;
};

TEST_F(TwoQueueManagers, PersistentMessagesArriveOnceWithTheirIdentityAndBothEndsAgree) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  RunChannel();
  ExpectEveryMessageOnceOnTheTarget();
  for (const char *qm : {kQM1, kQM2}) {
    const std::string log = ErrorLog(qm);
    EXPECT_NE(log.find("AKJ9002"), std::string::npos) << qm << ": " << log;
    EXPECT_NE(log.find("AKJ9001"), std::string::npos) << qm << ": " << log;
    EXPECT_EQ(log.find("AKJ9999"), std::string::npos) << qm << ": " << log;
  }
  ExpectSyncRecordsAgree();
}

TEST_F(TwoQueueManagers, AChannelProgramKilledMidTransferIsRestartedAndLosesOrDoublesNothing) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const pid_t channel = Spawn({"runkjchl", "-c", kChannel, "-m", kQM1}, "", path("killed.out"));
  // Killed once the receiving side has taken some batches, while the rest are on their way.
  kjmtest::Eventually([&] {
    return RunChild("drain_count", {kQM2, kTarget}) > 0;
  }, std::chrono::seconds(10));
  kill(channel, SIGKILL);
  Wait(channel);
  // Until the queue manager has seen the killed program's connection go, the transmission queue is
  // still that connection's and a restart ends with 0x20009509 (reason 2042), which the channel's
  // retry covers: the test retries as the initiator would.
  std::string said;
  EXPECT_TRUE(kjmtest::Eventually([&] {
    return RunWithOutput({"runkjchl", "-c", kChannel, "-m", kQM1}, &said) == 0;
  }, std::chrono::seconds(120))) << said << ErrorLog(kQM1);
  ExpectEveryMessageOnceOnTheTarget();
  ExpectSyncRecordsAgree();
}

// ---- channels started by their triggered transmission queues ----

constexpr char kByName[] = "QM1.TO.QM2.T", kDecoy[] = "A.DECOY", kByNameQ[] = "QM2.T";
constexpr char kInitQ[] = "SYSTEM.CHANNEL.INITQ";

// The receivers of both triggered channels and their target queues.
KJM_CHILD(define_triggered_receivers) {
  kjmtest::Application app;
  if (!Connect(kQM2, &app) || app.Define(kTarget).compCode != 0 || app.Define("TARGET.T").compCode != 0) return 10;
  if (!StoreChannel(kQM2, app, rrxCT_RECEIVER, "") || !StoreChannel(kQM2, app, rrxCT_RECEIVER, "", kByName)) return 11;
  return 0;
}

// A transmission queue that starts its channel through the initiator at its first message.
kjmtest::Outcome DefineTriggered(kjmtest::Application &app, const std::string &name, const std::string &data) {
  return app.Define(name, {{KJIA_USAGE, KJUS_TRANSMISSION}, {KJIA_TRIGGER_CONTROL, KJTC_ON},
                           {KJIA_TRIGGER_TYPE, KJTT_FIRST}},
                    {{KJCA_INITIATION_Q_NAME, kInitQ, 48}, {KJCA_TRIGGER_DATA, data, 64}});
}

// argv: port. Two triggered transmission queues: QM2 (no trigger data; its sender a process) and
// QM2.T (trigger data naming its threaded sender; a sender to nowhere on it sorts first).
KJM_CHILD(define_triggered_senders) {
  kjmtest::Application app;
  if (!Connect(kQM1, &app)) return 10;
  if (DefineTriggered(app, kQM2, "").compCode != 0 || DefineTriggered(app, kByNameQ, kByName).compCode != 0) return 11;
  if (app.DefineRemote(kTarget, kTarget, kQM2, kQM2).compCode != 0 ||
      app.DefineRemote("TARGET.T", "TARGET.T", kQM2, kByNameQ).compCode != 0)
    return 12;
  const std::string partner = std::string("127.0.0.1(") + argv[1] + ")";
  if (!StoreChannel(kQM1, app, rrxCT_SENDER, partner, kChannel, kQM2, 1) ||
      !StoreChannel(kQM1, app, rrxCT_SENDER, partner, kByName, kByNameQ, rrxMCA_THREAD) ||
      !StoreChannel(kQM1, app, rrxCT_SENDER, "127.0.0.1(1)", kDecoy, kByNameQ, 1))
    return 13;
  return 0;
}

// argv: queue, data. One persistent message put and committed.
KJM_CHILD(put_and_commit) {
  kjmtest::Application app;
  if (!Connect(kQM1, &app)) return 10;
  app.queue = argv[1];
  if (app.Open(KJOO_OUTPUT).compCode != 0) return 11;
  if (app.Put(argv[2], KJPMO_SYNCPOINT, KJPER_PERSISTENT).compCode != 0) return 12;
  int32_t cc = 0, rs = 0;
  KJCMIT(app.hconn, &cc, &rs);
  return cc == 0 ? 0 : 13;
}

class TriggeredChannels : public TwoQueueManagers {
 protected:
  TriggeredChannels() { byStartCommand_ = true; }
};

// A message put and committed on QM1 arrives on QM2 with no operator action: the queue manager's
// trigger message makes its initiator start the channel, as a process or as one of its threads, the
// one the trigger data names or else the transmission queue's.
TEST_F(TriggeredChannels, ACommittedMessageTravelsWithNoOperatorAction) {
  ASSERT_EQ(RunChild("define_triggered_receivers", {}), 0);
  std::string port;
  ASSERT_NO_FATAL_FAILURE(Listen(&port));
  ASSERT_EQ(RunChild("define_triggered_senders", {port}), 0);
  struct Case {
    const char *what, *remote, *target;
  };
  for (const Case &c : {Case{"a process, chosen by its transmission queue", kTarget, kTarget},
                        Case{"a thread, named by the trigger data", "TARGET.T", "TARGET.T"}}) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(RunChild("put_and_commit", {c.remote, c.what}), 0);
    EXPECT_TRUE(kjmtest::Eventually([&] { return RunChild("drain_count", {kQM2, c.target}) == 1; },
                                    std::chrono::seconds(60)))
        << ErrorLog(kQM1);
  }
  // The sender to nowhere was never started.
  EXPECT_EQ(ErrorLog(kQM1).find(kDecoy), std::string::npos) << ErrorLog(kQM1);
}

}  // namespace
