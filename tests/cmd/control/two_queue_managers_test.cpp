// Two queue managers joined by a channel, every part a real process: persistent messages put on
// the first travel through the channel program runkjchl and the second's listener runkjlsr, and
// arrive once with their identity, context and persistence; both ends log the channel's start and
// end, the channel program ends at its disconnect interval, and both synchronisation records agree.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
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

bool StoreChannel(const std::string &qm, const kjmtest::Application &app, int32_t type, const std::string &conname) {
  ChannelWorkArea wa = WorkArea(qm, app);
  ChannelDefinitionRecord d;
  rriDefaultDefinition(&d);
  std::memcpy(d.ChannelName, Padded(kChannel, 20).data(), 20);
  d.ChannelType = type;
  d.TransportType = 2;
  std::memcpy(d.ConnectionName, Padded(conname, 264).data(), 264);
  std::memcpy(d.ShortConnectionName, Padded(conname, 20).data(), 20);
  if (type == rrxCT_SENDER) std::memcpy(d.XmitQName, Padded(kQM2, 48).data(), 48);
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

// A list of three destinations on the receiving side, the last of which it does not have.
constexpr char kDlq[] = "DEAD.LETTERS", kMissing[] = "NOT.THERE";
const char *const kListTargets[] = {"LIST.A", "LIST.B", kMissing};
constexpr int kListSize = 3;
std::string ListCorrel(int i) { return Padded("LIST-CORREL-" + std::to_string(i), 24); }

// The receiving side's list queues and dead-letter queue (NOT.THERE stays undefined).
KJM_CHILD(define_list_targets) {
  kjmtest::Application app;
  if (!Connect(kQM2, &app)) return 10;
  for (const char *q : {"LIST.A", "LIST.B", kDlq})
    if (app.Define(q).compCode != 0) return 11;
  return app.SetQMgr(KJCA_DEAD_LETTER_Q_NAME, kDlq).compCode == 0 ? 0 : 12;
}

// The sending side: its transmission queue takes lists whole; a remote queue per destination.
KJM_CHILD(define_list_remotes) {
  kjmtest::Application app;
  if (!Connect(kQM1, &app)) return 10;
  app.queue = kQM2;
  if (app.Open(KJOO_SET).compCode != 0 || app.Set(KJIA_DIST_LISTS, 1).compCode != 0) return 11;
  app.Close();
  for (int i = 0; i < kListSize; ++i)
    if (app.DefineRemote("TO." + std::string(kListTargets[i]), kListTargets[i], kQM2, kQM2).compCode != 0) return 12;
  return 0;
}

// One persistent put of "to three" to the three remote queues as a list, each with its own correlation id.
KJM_CHILD(put_list) {
  kjmtest::Application app;
  if (!Connect(kQM1, &app)) return 10;
  std::vector<std::string> queues, correls;
  for (int i = 0; i < kListSize; ++i) {
    queues.push_back("TO." + std::string(kListTargets[i]));
    correls.push_back(ListCorrel(i));
  }
  const kjmtest::Outcome put = app.PutList(queues, correls, "to three");
  if (put.compCode != KJCC_OK) {
    std::fprintf(stderr, "list put: %d %d\n", put.compCode, put.reason);
    return 11;
  }
  return 0;
}

// argv: queue manager, queue, file. Each message's correlation id, the data and, on a dead-letter queue,
// the reason and destination of its header, a line each.
KJM_CHILD(drain_list) {
  kjmtest::Application app;
  if (!Connect(argv[1], &app)) return 10;
  app.queue = argv[2];
  if (app.Open(KJOO_INPUT_AS_Q_DEF).compCode != 0) return 11;
  std::string lines, data;
  for (KJMD md; app.Get(KJGMO_NO_SYNCPOINT, &data, 0, &md).compCode == 0;) {
    std::string line = std::string(reinterpret_cast<const char *>(md.CorrelId), 24) + "|";
    if (std::memcmp(md.Format, KJFMT_DEAD_LETTER_HEADER, 8) == 0 && data.size() >= 172) {
      int32_t reason = 0;
      std::memcpy(&reason, data.data() + 8, 4);
      line += std::to_string(reason) + "|" + data.substr(12, 48) + "|";
      data = data.substr(172);
    }
    lines += line + data + "\n";
  }
  kjmtest::WriteFile(argv[3], lines);
  return 0;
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
    // Every nominal wait of the channels a tenth as long.
    setenv("KJM_CHANNEL_TIME_SCALE", "0.1", 1);
    for (const char *qm : {kQM1, kQM2}) {
      ASSERT_NO_FATAL_FAILURE(Create(qm));
      ASSERT_NO_FATAL_FAILURE(Start(qm));
      controllers_.push_back(controller_);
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

  // Both sides' objects, the listener of the receiving side and the messages put on the sending side.
  void Prepare() {
    ASSERT_EQ(RunChild("define_receiving_side", {}), 0);
    listener_ = Spawn({"runkjlsr", "-m", kQM2, "-t", "TCP", "-p", "0"}, "", path("listener.out"));
    const std::string portFile = path("qmgrs/" + DirectoryOf(kQM2) + "/listener." + std::to_string(listener_) + ".port");
    ASSERT_TRUE(kjmtest::Eventually([&] { return !kjmtest::ReadFile(portFile).empty(); }))
        << kjmtest::ReadFile(path("listener.out"));
    const std::string port = std::to_string(std::atoi(kjmtest::ReadFile(portFile).c_str()));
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

// A list put on the first queue manager crosses the channel once and is delivered with one put on the
// second: each destination it has gets the message with its own correlation id, and only the one it
// lacks goes to its dead-letter queue, naming it with 2085.
TEST_F(TwoQueueManagers, AListCrossesOnceAndOnlyItsFailedDestinationIsDeadLettered) {
  ASSERT_EQ(RunChild("define_list_targets", {}), 0);
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_EQ(RunChild("define_list_remotes", {}), 0);
  ASSERT_EQ(RunChild("put_list", {}), 0);
  RunChannel();
  ExpectEveryMessageOnceOnTheTarget();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(RunChild("drain_list", {kQM2, kListTargets[i], path("list")}), 0);
    EXPECT_EQ(Lines(kjmtest::ReadFile(path("list"))), std::vector<std::string>{ListCorrel(i) + "|to three"})
        << kListTargets[i];
  }
  ASSERT_EQ(RunChild("drain_list", {kQM2, kDlq, path("dead")}), 0);
  EXPECT_EQ(Lines(kjmtest::ReadFile(path("dead"))),
            std::vector<std::string>{ListCorrel(2) + "|2085|" + Padded(kMissing, 48) + "|to three"});
  // The thousand messages and the list: one message more, not three.
  ASSERT_EQ(RunChild("sync_record", {kQM1, path("sync1")}), 0);
  EXPECT_EQ(kjmtest::ReadFile(path("sync1")).substr(0, 5), std::to_string(kMessages + 1) + " ");
}

}  // namespace
