// Two queue managers joined by a channel, every part a real process: persistent messages put on
// the first travel through the channel program runkjchl and the second's listener runkjlsr, and
// arrive once with their identity, context and persistence; both ends log the channel's start and
// end, the channel program ends at its disconnect interval, and both synchronisation records agree.
// With exits in the definitions of both ends, the exits of both processes write one trace: the
// security exits exchange their messages before any message flows, the message exits mark every
// message, and an exit that closes the channel ends it with its code and its batch backed out.
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application.h"
#include "definitions/channel_definitions.h"
#include "definitions/definition_fields.h"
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

// The exits of one end: the exit data of its security, message and send-and-receive exits, none
// where empty.
struct EndExits {
  std::string security, message, segments;
};

std::string ExitName(const char *function) { return Padded(std::string(KJM_TEST_EXIT_MODULE) + "(" + function + ")", 128); }

bool StoreChannel(const std::string &qm, const kjmtest::Application &app, int32_t type, const std::string &conname,
                  const EndExits &exits = {}) {
  ChannelWorkArea wa = WorkArea(qm, app);
  // Room behind the record for the exit lists its single message exit becomes.
  std::vector<uint64_t> room((rrxDEFINITION_FIXED_LENGTH + rrxMAX_EXIT_LISTS_LENGTH) / 8 + 1, 0);
  ChannelDefinitionRecord &d = *reinterpret_cast<ChannelDefinitionRecord *>(room.data());
  rriDefaultDefinition(&d);
  if (!exits.security.empty()) {
    std::memcpy(d.SecurityExit, ExitName("SecurityPair").data(), 128);
    std::memcpy(d.SecurityUserData, Padded(exits.security, 32).data(), 32);
  }
  if (!exits.message.empty()) {
    std::memcpy(d.MsgExit, ExitName("MarkMessage").data(), 128);
    std::memcpy(d.MsgUserData, Padded(exits.message, 32).data(), 32);
  }
  if (!exits.segments.empty()) {
    for (char *name : {d.SendExit, d.ReceiveExit}) std::memcpy(name, ExitName("TurnSegment").data(), 128);
    for (char *data : {d.SendUserData, d.ReceiveUserData}) std::memcpy(data, Padded(exits.segments, 32).data(), 32);
  }
  if (!exits.message.empty() || !exits.segments.empty()) d.ExitListsLength = rriSingleExitsToLists(&d);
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

// argv: the security, message and segment exit data ("" none). The receiving side: the target queue
// and the receiver.
KJM_CHILD(define_receiving_side) {
  kjmtest::Application app;
  if (!Connect(kQM2, &app) || app.Define(kTarget).compCode != 0) return 10;
  return StoreChannel(kQM2, app, rrxCT_RECEIVER, "", {argv[1], argv[2], argv[3]}) ? 0 : 11;
}

// argv: port, the security, message and segment exit data. The sending side: the transmission queue,
// the remote queue and the sender.
KJM_CHILD(define_sending_side) {
  kjmtest::Application app;
  if (!Connect(kQM1, &app) || app.Define(kQM2, {{12, 1}}).compCode != 0) return 10;
  if (app.DefineRemote(kTarget, kTarget, kQM2, kQM2).compCode != 0) return 11;
  return StoreChannel(kQM1, app, rrxCT_SENDER, std::string("127.0.0.1(") + argv[1] + ")", {argv[2], argv[3], argv[4]}) ? 0
                                                                                                            : 12;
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

std::string Lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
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
  void Prepare(const EndExits &receiving = {}, const EndExits &sending = {}) {
    ASSERT_EQ(RunChild("define_receiving_side", {receiving.security, receiving.message, receiving.segments}), 0);
    listener_ = Spawn({"runkjlsr", "-m", kQM2, "-t", "TCP", "-p", "0"}, "", path("listener.out"));
    const std::string portFile = path("qmgrs/" + DirectoryOf(kQM2) + "/listener." + std::to_string(listener_) + ".port");
    ASSERT_TRUE(kjmtest::Eventually([&] { return !kjmtest::ReadFile(portFile).empty(); }))
        << kjmtest::ReadFile(path("listener.out"));
    const std::string port = std::to_string(std::atoi(kjmtest::ReadFile(portFile).c_str()));
    ASSERT_EQ(RunChild("define_sending_side", {port, sending.security, sending.message, sending.segments}), 0);
    ASSERT_EQ(RunChild("put_messages", {path("put")}), 0);
  }
  // The channel program's run until its disconnect interval: exit 0.
  void RunChannel() {
    std::string said;
    EXPECT_EQ(RunWithOutput({"runkjchl", "-c", kChannel, "-m", kQM1}, &said), 0)
        << said << ErrorLog(kQM1) << kjmtest::ReadFile(path("errors/AKJERR01.LOG"));
  }
  // Every message put is on the target queue exactly once, as it was put (its data with the marks of
  // the message exits behind it), and none stayed behind.
  void ExpectEveryMessageOnceOnTheTarget(const std::string &marks = "") {
    ASSERT_EQ(RunChild("drain", {kQM2, kTarget, path("got")}), 0);
    ASSERT_EQ(RunChild("drain", {kQM1, kQM2, path("left")}), 0);
    std::vector<std::string> put = Lines(kjmtest::ReadFile(path("put")));
    const std::vector<std::string> got = Lines(kjmtest::ReadFile(path("got")));
    for (std::string &line : put) line += marks;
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

// The receiver's security exit starts the exchange before it answers the sender's offer, the
// sender's answers it: one message each way, then the message exits of both ends see every message.
TEST_F(TwoQueueManagers, SecurityExitsExchangeOneMessageEachWayFirstAndMessageExitsMarkEveryMessageOnBothEnds) {
  setenv("KJM_TEST_EXIT_TRACE", path("exits.trace").c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(Prepare({"RCVSEC", "+R"}, {"SDRSEC", "+S"}));
  RunChannel();
  unsetenv("KJM_TEST_EXIT_TRACE");
  EXPECT_EQ(kjmtest::ReadFile(path("exits.trace")),
            "RCVSEC sent\nSDRSEC got RCVSEC\nSDRSEC sent\nRCVSEC got SDRSEC\n+S first message\n+R first message\n");
  ExpectEveryMessageOnceOnTheTarget("+S+R");
  for (const char *qm : {kQM1, kQM2}) EXPECT_EQ(ErrorLog(qm).find("AKJ9999"), std::string::npos) << ErrorLog(qm);
  ExpectSyncRecordsAgree();
}

// Both ends turn every segment over in their send exits and back in their receive exits: a segment
// of either direction that missed an exit would be unreadable, yet every message arrives as put.
TEST_F(TwoQueueManagers, SendAndReceiveExitsOfBothEndsSeeEverySegment) {
  setenv("KJM_TEST_EXIT_TRACE", path("exits.trace").c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(Prepare({"", "", "RCV"}, {"", "", "SDR"}));
  RunChannel();
  unsetenv("KJM_TEST_EXIT_TRACE");
  EXPECT_EQ(kjmtest::ReadFile(path("exits.trace")),
            "SDR first segment sent\nRCV first segment received\nRCV first segment sent\nSDR first segment received\n");
  ExpectEveryMessageOnceOnTheTarget();
  for (const char *qm : {kQM1, kQM2}) EXPECT_EQ(ErrorLog(qm).find("AKJ9999"), std::string::npos) << ErrorLog(qm);
  ExpectSyncRecordsAgree();
}

// The receiver's message exit closes the channel in the second batch: the channel ends with the
// exit's code, the first batch stays delivered and the receiver backs out the second, which the
// sender holds in doubt. The next start (the exit closes one session only) resolves it and sends
// the rest: nothing is lost or doubled.
TEST_F(TwoQueueManagers, AnExitThatClosesTheChannelEndsItWithItsCodeAndItsBatchBackedOut) {
  setenv("KJM_TEST_EXIT_TRACE", path("exits.trace").c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(Prepare({"", "+R x=75"}, {}));
  std::string said;
  EXPECT_NE(RunWithOutput({"runkjchl", "-c", kChannel, "-m", kQM1}, &said), 0) << said;
  EXPECT_TRUE(kjmtest::Eventually([&] { return ErrorLog(kQM2).find("AKJ9536") != std::string::npos; }))
      << ErrorLog(kQM2);
  EXPECT_NE(ErrorLog(kQM1).find("AKJ9999"), std::string::npos) << ErrorLog(kQM1);
  ASSERT_EQ(RunChild("drain", {kQM2, kTarget, path("first")}), 0);
  const std::vector<std::string> put = Lines(kjmtest::ReadFile(path("put"))),
                                 first = Lines(kjmtest::ReadFile(path("first")));
  ASSERT_EQ(first.size(), static_cast<size_t>(kBatch)) << "only the first batch is delivered";
  // With a message exit the receiver leaves the user in the case it came in: the sender's upper case.
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(Lower(first[i]), Lower(put[i] + "+R")) << i;

  RunChannel();
  unsetenv("KJM_TEST_EXIT_TRACE");
  EXPECT_EQ(kjmtest::ReadFile(path("exits.trace")),
            "+R x=75 first message\n+R x=75 closes at message 75\n+R x=75 first message\n");
  ASSERT_EQ(RunChild("drain", {kQM2, kTarget, path("rest")}), 0);
  ASSERT_EQ(RunChild("drain", {kQM1, kQM2, path("left")}), 0);
  const std::vector<std::string> rest = Lines(kjmtest::ReadFile(path("rest")));
  ASSERT_EQ(rest.size(), put.size() - first.size());
  for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(Lower(rest[i]), Lower(put[kBatch + i] + "+R")) << i;
  EXPECT_TRUE(kjmtest::ReadFile(path("left")).empty());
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

}  // namespace
