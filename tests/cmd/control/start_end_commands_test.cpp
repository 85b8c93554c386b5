// The start and end commands, strkjm and endkjm, and the default objects the
// start defines in create mode, as a user runs them: crtkjm's create-mode
// start, a normal start that the repository manager completes, the end in its
// modes with their waits, refused command lines, a controller that dies, and
// the channels: the stand-in of the channel library (no channels) and a fake
// preloaded into the commands that holds definitions and status entries in
// the test's own directory and records every call. The programs run from the
// test's install tree without the catalogue, so that messages are compared by
// number and inserts; the fixed waits run twenty times faster than nominal.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_output.h"
#include "default_objects.h"
#include "kjm_rc.h"
#include "kjmc.h"
#include "queue_manager_fixture.h"
#include "control/channel_services.h"
#include "zst/internal_services.h"

namespace {

using kjmtest::Child;
using kjmtest::Describe;
using kjmtest::Ids;
using kjmtest::Message;
using kjmtest::Messages;
using kjmtest::QueueManagerFixture;

constexpr const char *kTimeScale = "0.05";

// The application group of the restricted-mode case: kjm and root (the test's own identity) in it.
kjmtest::ProductUserNeed groups({{"kjmtestapps", {"kjm", "root"}}});
constexpr uint32_t kObjectsMessage = 0x8048;

std::string Padded(const std::string &s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

// ---- the default objects as a child of the test inquires them ---------------------------------

struct Expected {
  const char *name;
  uint32_t type;
  std::vector<std::pair<int32_t, int32_t>> ints;
  const char *description;  // null: the type has no description to check here
};

// The integer attributes every default local queue has, but those a row changes.
std::vector<std::pair<int32_t, int32_t>> Local(std::map<int32_t, int32_t> changed, bool model = false) {
  std::map<int32_t, int32_t> v = {{9, 0},  {10, 0},   {6, 0},  {5, 0},  {15, 5000}, {13, 4194304}, {22, 0},
                                  {23, 1}, {4, 2},    {8, 1},  {16, 0}, {21, 999999999}, {12, 0},  {24, 0},
                                  {28, 0}, {29, 1},   {26, 0}, {40, 80}, {41, 20}, {42, 1},     {43, 0},
                                  {44, 0}, {54, 999999999}, {46, 0}, {34, 0}};
  if (!model) {
    v[45] = 1;
    v[61] = 0;
  }
  for (const auto &[s, value] : changed) v[s] = value;
  return {v.begin(), v.end()};
}

const std::vector<Expected> &DefaultObjects() {
  static const std::vector<Expected> objects = {
      {"SYSTEM.DEFAULT.LOCAL.QUEUE", 0x10001, Local({{28, 1}}), ""},
      {"SYSTEM.DEFAULT.MODEL.QUEUE", 0x80001, Local({{23, 0}, {4, 4}, {28, 1}, {7, 3}}, true), ""},
      {"SYSTEM.DEFAULT.ALIAS.QUEUE", 0x40001, {{9, 0}, {10, 0}, {6, 0}, {5, 0}, {45, 1}, {61, 0}}, ""},
      {"SYSTEM.DEFAULT.REMOTE.QUEUE", 0x20001, {{10, 0}, {6, 0}, {5, 0}, {45, 1}, {61, 0}}, ""},
      {"SYSTEM.DEFAULT.INITIATION.QUEUE", 0x10001, Local({{15, 1000}, {13, 1000}}),
       "Veltrane Default initiation queue"},
      {"SYSTEM.ADMIN.COMMAND.QUEUE", 0x10001, Local({{15, 3000}, {13, 9000}, {23, 0}, {4, 4}}),
       "Veltrane administration command queue"},
      {"SYSTEM.TRAX.INITIATION.QUEUE", 0x10001, Local({{15, 1000}, {13, 1000}}),
       "Veltrane Default TRAX initiation queue"},
      {"SYSTEM.KJSC.REPLY.QUEUE", 0x80001, Local({{15, 3000}, {13, 9000}, {23, 0}, {4, 4}, {7, 3}}, true),
       "KJSC reply queue"},
      {"SYSTEM.DEAD.LETTER.QUEUE", 0x10001, Local({{15, 640000}}), "Veltrane default dead queue"},
      {"SYSTEM.DEFAULT.PROCESS", 2, {{1, 6}}, nullptr},
      {"SYSTEM.CHANNEL.INITQ", 0x10001, Local({{15, 1000}, {13, 2000}, {23, 0}, {4, 4}}),
       "Veltrane Channel initiation queue"},
      {"SYSTEM.CHANNEL.SYNCQ", 0x10001, Local({{5, 1}, {15, 20000}, {13, 20000}, {41, 40}}),
       "Veltrane Channel sync Queue"},
      {"SYSTEM.ADMIN.QMGR.EVENT", 0x10001, Local({{15, 3000}, {13, 9000}, {23, 0}, {4, 4}}),
       "Veltrane Queue Manager related Event Queue"},
      {"SYSTEM.ADMIN.PERFM.EVENT", 0x10001, Local({{15, 3000}, {13, 9000}, {23, 0}, {4, 4}}),
       "Veltrane performance related event Queue"},
      {"SYSTEM.ADMIN.CHANNEL.EVENT", 0x10001, Local({{15, 3000}, {13, 9000}, {23, 0}, {4, 4}}),
       "Veltrane Channel related Event Queue"},
      {"SYSTEM.CLUSTER.TRANSMIT.QUEUE", 0x10001, Local({{12, 1}, {28, 1}}), ""},
      {"SYSTEM.CLUSTER.COMMAND.QUEUE", 0x10001, Local({{28, 1}}), ""},
      {"SYSTEM.CLUSTER.REPOSITORY.QUEUE", 0x10001, Local({{28, 1}, {15, 640000}}), ""},
      {"SYSTEM.DEFAULT.NAMELIST", 1024, {{19, 0}}, nullptr},
  };
  return objects;
}

// Inquires each default object (argv[1] the queue manager) and says on standard error what differs;
// its exit status is the number of differences.
KJM_CHILD(inquire_default_objects) {
  KJHCONN hconn = KJHC_UNUSABLE_HCONN;
  int32_t cc = -1, rs = -1;
  KJCONN(Padded(argv[1], 48).c_str(), &hconn, &cc, &rs);
  if (cc != KJCC_OK) {
    std::fprintf(stderr, "connect: %d\n", rs);
    return 100;
  }
  int failures = 0;
  for (const Expected &e : DefaultObjects()) {
    ObjectSelector s{};
    std::memcpy(s.StrucId, zsqOBJECT_SELECTOR_EYE, 4);
    s.Version = zsqOBJECT_SELECTOR_VERSION;
    s.ObjectType = e.type;
    std::memcpy(s.ObjectName, Padded(e.name, 48).data(), 48);
    std::memset(s.AlternateUser.UserIdentifier, ' ', sizeof s.AlternateUser.UserIdentifier);
    std::vector<int32_t> selectors;
    for (const auto &[selector, value] : e.ints) selectors.push_back(selector);
    if (e.description != nullptr) selectors.push_back(KJCA_Q_DESC);
    std::vector<int32_t> ints(e.ints.size(), -1);
    char description[64];
    lpiSPIInq1(hconn, &s, static_cast<int32_t>(selectors.size()), selectors.data(), static_cast<int32_t>(ints.size()),
               ints.data(), e.description != nullptr ? 64 : 0, description, &cc, &rs);
    if (cc != KJCC_OK) {
      std::fprintf(stderr, "%s: inquire %d\n", e.name, rs);
      ++failures;
      continue;
    }
    for (size_t i = 0; i < ints.size(); ++i)
      if (ints[i] != e.ints[i].second) {
        std::fprintf(stderr, "%s: selector %d is %d, not %d\n", e.name, e.ints[i].first, ints[i], e.ints[i].second);
        ++failures;
      }
    if (e.description != nullptr && std::string(description, 64) != Padded(e.description, 64)) {
      std::fprintf(stderr, "%s: description \"%.64s\"\n", e.name, description);
      ++failures;
    }
  }
  KJDISC(&hconn, &cc, &rs);
  return failures;
}

// The repository manager's definitions again, as it makes them, with replace off (argv[1] the queue
// manager): every object exists, so none is touched.
KJM_CHILD(define_repository_objects_again) {
  KJHCONN hconn = KJHC_UNUSABLE_HCONN;
  int32_t cc = -1, rs = -1;
  KJCONN(Padded(argv[1], 48).c_str(), &hconn, &cc, &rs);
  if (cc != KJCC_OK) return 100;
  SubpoolHandle pool = xcsIC_NULL_SUBPOOL;
  lpiQueryHpool(hconn, &pool, &cc, &rs);
  (void)zslCreateReposObjects(hconn, pool, argv[1], 1, 0);
  ObjectSelector s{};
  std::memcpy(s.StrucId, zsqOBJECT_SELECTOR_EYE, 4);
  s.Version = zsqOBJECT_SELECTOR_VERSION;
  s.ObjectType = 1024;
  std::memcpy(s.ObjectName, Padded("SYSTEM.DEFAULT.NAMELIST", 48).data(), 48);
  std::memset(s.AlternateUser.UserIdentifier, ' ', sizeof s.AlternateUser.UserIdentifier);
  int32_t selector = KJIA_NAME_COUNT, count = -1;
  lpiSPIInq1(hconn, &s, 1, &selector, 1, &count, 0, nullptr, &cc, &rs);
  KJDISC(&hconn, &cc, &rs);
  return count == 0 ? 0 : 1;
}

// A channel process's dead letter through the channel library (argv[1] the queue manager, argv[2]
// with "nodlq" when it has no dead-letter queue): the message behind its header, on the queue
// manager's dead-letter queue; without one 0x20009565. The exit status counts what differs.
KJM_CHILD(dead_letter) {
  KJHCONN hconn = KJHC_UNUSABLE_HCONN;
  int32_t cc = -1, rs = -1;
  KJCONN(Padded(argv[1], 48).c_str(), &hconn, &cc, &rs);
  if (cc != KJCC_OK) return 100;
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, argv[1]);
  wa.Hconn = static_cast<int32_t>(hconn);
  KJMD md = KJMD_DEFAULT;
  std::memcpy(md.Format, "KJSTR   ", 8);
  const std::string data = "a message no queue would take";
  const ReturnCode rc = rriAddDLQMessage(&wa, Padded(argv[1], 48).c_str(), Padded("NO.SUCH.QUEUE", 48).c_str(), &md,
                                         data.data(), static_cast<int32_t>(data.size()), 2085, 0);
  int failures = 0;
  if (std::strcmp(argv[2], "nodlq") == 0) {
    failures += rc == rrcE_NO_DLQ ? 0 : 1;
  } else {
    failures += rc == 0 ? 0 : 1;
    KJOD od = KJOD_DEFAULT;
    std::memcpy(od.ObjectName, Padded("SYSTEM.DEAD.LETTER.QUEUE", 48).data(), 48);
    KJHOBJ q = 0;
    KJOPEN(hconn, &od, KJOO_INPUT_AS_Q_DEF, &q, &cc, &rs);
    KJMD got = KJMD_DEFAULT;
    KJGMO gmo = KJGMO_DEFAULT;
    gmo.Options = KJGMO_NO_SYNCPOINT;
    char buffer[1024] = {};
    int32_t length = 0;
    KJGET(hconn, q, &got, &gmo, sizeof buffer, buffer, &length, &cc, &rs);
    int32_t reason = 0;
    std::memcpy(&reason, buffer + 8, 4);
    failures += cc == KJCC_OK ? 0 : 1;
    failures += std::memcmp(got.Format, "KJDEAD  ", 8) == 0 ? 0 : 1;
    failures += std::memcmp(buffer, "DLH ", 4) == 0 && reason == 2085 ? 0 : 1;
    failures += std::string(buffer + 12, 48) == Padded("NO.SUCH.QUEUE", 48) ? 0 : 1;
    failures += std::string(buffer + 116, 8) == "KJSTR   " ? 0 : 1;
    failures += length == static_cast<int32_t>(172 + data.size()) && std::string(buffer + 172, data.size()) == data ? 0
                                                                                                                : 1;
    KJCLOSE(hconn, &q, KJCO_NONE, &cc, &rs);
  }
  rriFreeQueueArray(&wa);
  KJDISC(&hconn, &cc, &rs);
  return failures;
}

// ---- the fixture ---------------------------------------------------------------------------------

class StartEndCommands : public QueueManagerFixture {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    RemoveCatalogue();
    if (HasFatalFailure()) return;
    setenv("KJM_CHANNEL_TIME_SCALE", kTimeScale, 1);
    fake_ = path("channels");
    ASSERT_EQ(mkdir(fake_.c_str(), 0777), 0);
    // The commands work as the product user: the fake writes there as that user.
    ASSERT_EQ(chmod(fake_.c_str(), 01777), 0);
  }
  void TearDown() override {
    for (pid_t p : stopped_) kill(p, SIGCONT);
    unsetenv("KJM_CHANNEL_TIME_SCALE");
    QueueManagerFixture::TearDown();
  }

  struct Outcome {
    int status;
    std::vector<Message> messages;
    std::string said;
  };
  // A command with the fake channel library preloaded when asked.
  Outcome Command(const std::vector<std::string> &words, bool fake = false) {
    if (fake) UseFake(true);
    Outcome o;
    o.status = RunWithOutput(words, &o.said);
    if (fake) UseFake(false);
    o.messages = Messages(o.said);
    return o;
  }
  // Commands started from now on load the fake (and so does what they start).
  void UseFake(bool on) {
    if (on) {
      setenv("LD_PRELOAD", KJM_TEST_CHANNEL_FAKE, 1);
      setenv("KJM_FAKE_CHANNELS", fake_.c_str(), 1);
      const char *given = std::getenv("ASAN_OPTIONS");
      savedAsan_ = given != nullptr ? given : "";
      // The fake comes first in every program's libraries, before the sanitizer's runtime.
      setenv("ASAN_OPTIONS", (savedAsan_.empty() ? "" : savedAsan_ + ":").append("verify_asan_link_order=0").c_str(), 1);
    } else {
      unsetenv("LD_PRELOAD");
      if (savedAsan_.empty()) unsetenv("ASAN_OPTIONS");
      else
        setenv("ASAN_OPTIONS", savedAsan_.c_str(), 1);
    }
  }
  std::string Program(const std::string &name) const { return install_ + "/bin/" + name; }
  std::vector<std::string> FakeCalls() const {
    std::vector<std::string> calls;
    std::istringstream in(kjmtest::ReadFile(fake_ + "/calls"));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }
  ChannelDefinitionRecord FakeDefinition(const std::string &table, const std::string &name) const {
    ChannelDefinitionRecord d;
    std::memset(&d, 0, sizeof d);
    const std::string bytes = kjmtest::ReadFile(fake_ + "/" + table + "/" + name);
    std::memcpy(&d, bytes.data(), std::min(bytes.size(), sizeof d));
    return d;
  }
  // The counts of the error log's last AKJ8048: created, replaced and failed.
  std::string LoggedCounts() const { return LoggedCountsOf(kjmtest::kQM); }
  std::string LoggedCountsOf(const std::string &qm) const {
    const std::vector<Message> logged =
        Messages(kjmtest::ReadFile(path("qmgrs/" + DirectoryOf(qm) + "/errors/AKJERR01.LOG")));
    std::string counts = "none";
    for (const Message &m : logged)
      if (m.id == kObjectsMessage)
        counts = std::to_string(m.arith1) + "/" + std::to_string(m.arith2) + "/" + m.text1;
    return counts;
  }
  // A command line refused: its exit status and messages; for a bad argument (39) the first
  // message names the word and the program.
  struct Refused {
    std::vector<std::string> words;
    int status;
    std::vector<uint32_t> messages;
    const char *kept;
  };
  void ExpectRefused(const Refused &c, bool fake) {
    SCOPED_TRACE(c.words.size() > 1 ? c.words[0] + " " + c.words[1].substr(0, 20) : c.words[0]);
    const Outcome o = Command(c.words, fake);
    EXPECT_EQ(o.status, c.status) << o.said;
    EXPECT_EQ(Ids(o.messages), c.messages) << Describe(o.messages);
    if (c.kept != nullptr && !o.messages.empty()) {
      EXPECT_EQ(o.messages[0].text1, c.kept);
      EXPECT_EQ(o.messages[0].text2, Program(c.words[0]));
    }
    if (c.messages.empty()) {
      EXPECT_EQ(o.said, "");
    }
  }
  // The processes of this test's queue managers named so.
  std::vector<pid_t> Named(const std::string &name) const {
    std::vector<pid_t> out;
    for (pid_t p : Processes()) {
      std::string comm = kjmtest::ReadFile("/proc/" + std::to_string(p) + "/comm");
      while (!comm.empty() && comm.back() == '\n') comm.pop_back();
      if (comm == name) out.push_back(p);
    }
    return out;
  }
  bool Stopped() const { return Named("akjzxma0").empty() && Named("akjzlaa0").empty(); }
  std::string CurrentStatus() const {
    const std::string s = Status();
    const size_t at = s.find("CurrentStatus=");
    if (at == std::string::npos) return "";
    const size_t end = s.find_first_of("\r\n", at);
    return s.substr(at + 14, end == std::string::npos ? std::string::npos : end - at - 14);
  }
  // The repository manager stopped where it is: the queue manager's end waits for it.
  pid_t StopRepository() {
    const std::vector<pid_t> r = Named("akjrrmfa");
    if (r.size() != 1) return -1;
    kill(r[0], SIGSTOP);
    stopped_.push_back(r[0]);
    return r[0];
  }
  void CreateWithoutDefaults(const std::string &qm = kjmtest::kQM) {
    const std::string bin = install_ + "/bin/strkjm";
    ASSERT_EQ(unlink(bin.c_str()), 0);
    kjmtest::WriteFile(bin, kjmtest::kStartCommandStandIn);
    ASSERT_EQ(chmod(bin.c_str(), 0755), 0);
    ASSERT_EQ(Run({"crtkjm", qm}), 0);
    ASSERT_EQ(unlink(bin.c_str()), 0);
    ASSERT_EQ(symlink((std::string(KJM_STAGE_DIR) + "/bin/strkjm").c_str(), bin.c_str()), 0);
  }

  std::string fake_;
  std::string savedAsan_;
  std::vector<pid_t> stopped_;
};

// ---- create mode -----------------------------------------------------------------------------------

TEST_F(StartEndCommands, ACreatedQueueManagerHasItsNineteenDefaultObjectsAndIsStoppedAgain) {
  const Outcome created = Command({"crtkjm", kjmtest::kQM});
  ASSERT_EQ(created.status, 0) << created.said;
  EXPECT_EQ(Ids(created.messages), (std::vector<uint32_t>{0x10007120, 0x8001, 0x8050, 0x8048, 0x8052, 0x8068}))
      << created.said;
  EXPECT_TRUE(Stopped());
  EXPECT_NE(CurrentStatus(), "Running");
  // The nineteen objects and the ten channels: nine in the definition file, the tenth in the client table.
  EXPECT_EQ(LoggedCounts(), "29/0/0");
  std::vector<uint32_t> logged = Ids(Messages(ErrorLog()));
  EXPECT_EQ(std::count(logged.begin(), logged.end(), 0x20008058u), 0) << Describe(Messages(ErrorLog()));

  Start();
  Child inquire = Child::Start("inquire_default_objects", {kjmtest::kQM});
  EXPECT_EQ(kjmtest::ExitCode(inquire.Wait()), 0) << "the default objects differ (their child's standard error says how)";
  End();
}

TEST_F(StartEndCommands, TheDefaultChannelsAreCreatedReplacedOrCountedFailedWithTheFakeLibrary) {
  const Outcome created = Command({"crtkjm", kjmtest::kQM}, true);
  ASSERT_EQ(created.status, 0) << created.said;
  EXPECT_EQ(LoggedCounts(), "29/0/0");
  // The nine of the queue manager's file and the client table's one, from the one template.
  for (const char *name : {"SYSTEM.DEF.SENDER", "SYSTEM.DEF.SERVER", "SYSTEM.DEF.RECEIVER", "SYSTEM.DEF.REQUESTER",
                           "SYSTEM.DEF.SVRCONN", "SYSTEM.AUTO.RECEIVER", "SYSTEM.AUTO.SVRCONN", "SYSTEM.DEF.CLUSSDR",
                           "SYSTEM.DEF.CLUSRCVR"})
    EXPECT_EQ(FakeDefinition("defs", name).Version, 6) << name;
  const struct {
    const char *table, *name;
    int32_t type, mcaType;
    const char *description;
  } channels[] = {
      {"defs", "SYSTEM.DEF.SENDER", 1, 1, ""},         {"defs", "SYSTEM.DEF.SVRCONN", 7, 1, ""},
      {"defs", "SYSTEM.AUTO.RECEIVER", 3, 1, "Auto-defined by"}, {"defs", "SYSTEM.AUTO.SVRCONN", 7, 1, "Auto-defined by"},
      {"defs", "SYSTEM.DEF.CLUSSDR", 9, 2, ""},        {"defs", "SYSTEM.DEF.CLUSRCVR", 8, 2, ""},
      {"client", "SYSTEM.DEF.CLNTCONN", 6, 1, ""},
  };
  for (const auto &c : channels) {
    SCOPED_TRACE(c.name);
    const ChannelDefinitionRecord d = FakeDefinition(c.table, c.name);
    EXPECT_EQ(std::string(d.ChannelName, 20), Padded(c.name, 20));
    EXPECT_EQ(d.ChannelType, c.type);
    EXPECT_EQ(d.MCAType, c.mcaType);
    EXPECT_EQ(std::string(d.Description, 64), Padded(c.description, 64));
    EXPECT_EQ(std::string(d.MCAUserIdentifier, 12), std::string(12, ' '));
    EXPECT_EQ(d.TransportType, 2);
    EXPECT_EQ(d.BatchSize, 50);
    EXPECT_EQ(d.DiscInterval, 6000);
    EXPECT_EQ(d.LongRetryCount, 999999999);
    EXPECT_EQ(d.MaxMsgLength, 4194304);
    EXPECT_EQ(d.HeartbeatInterval, 300);
    EXPECT_EQ(d.NonPersistentMsgSpeed, 2);
    EXPECT_EQ(d.StrucLength, 1648);
  }

  // A second create-mode start replaces everything.
  const Outcome again = Command({"strkjm", "-c", kjmtest::kQM}, true);
  EXPECT_EQ(again.status, 0) << again.said;
  EXPECT_EQ(LoggedCounts(), "0/29/0");
  EXPECT_EQ(Ids(again.messages), (std::vector<uint32_t>{0x8050, 0x8048, 0x8052, 0x8068})) << Describe(again.messages);
  EXPECT_TRUE(Stopped());

  // An unusable definition file: its nine failed, the client table still written.
  kjmtest::WriteFile(fake_ + "/fail", "open-defs 20009555\n");
  kjmtest::WriteFile(fake_ + "/calls", "");
  const Outcome unusable = Command({"strkjm", "-c", kjmtest::kQM}, true);
  EXPECT_EQ(unusable.status, 0) << unusable.said;
  EXPECT_EQ(LoggedCounts(), "0/20/9");
  EXPECT_EQ(Ids(unusable.messages), (std::vector<uint32_t>{0x8050, 0x8048, 0x8051, 0x8052, 0x8068}));
  const std::vector<std::string> calls = FakeCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "open client 2"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "write SYSTEM.DEF.CLNTCONN 6"), 1);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string &c) { return c.rfind("write", 0) == 0; }),
            1);

  // Quiet: nothing on standard error, the counts still in the error log.
  kjmtest::WriteFile(fake_ + "/fail", "");
  const Outcome quiet = Command({"strkjm", "-c", "-z", kjmtest::kQM}, true);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.said, "");
  EXPECT_EQ(LoggedCounts(), "0/29/0");
}

TEST_F(StartEndCommands, TheRepositoryManagerDefinesItsObjectsOnlyWhereTheNamelistIsMissing) {
  ASSERT_NO_FATAL_FAILURE(CreateWithoutDefaults());
  const Outcome started = Command({"strkjm", kjmtest::kQM});
  ASSERT_EQ(started.status, 0) << started.said;
  // Its six objects and its two cluster channels created.
  EXPECT_TRUE(kjmtest::Eventually([&] { return LoggedCounts() == "8/0/0"; })) << LoggedCounts();
  // With replace off and everything there, nothing is counted.
  Child again = Child::Start("define_repository_objects_again", {kjmtest::kQM});
  EXPECT_EQ(kjmtest::ExitCode(again.Wait()), 0) << "the default namelist is not an empty list";
  EXPECT_EQ(LoggedCounts(), "0/0/0");
  const Outcome ended = Command({"endkjm", "-w", kjmtest::kQM});
  EXPECT_EQ(ended.status, 0);
  // Without the catalogue the message shows its inserts: the name is the last.
  EXPECT_NE(ended.said.find(std::string("8004, with inserts 0, 0, , , and ") + kjmtest::kQM + "."), std::string::npos)
      << ended.said;
  const std::string log = ErrorLog();
  // A second start finds the namelist: nothing is defined.
  ASSERT_EQ(Command({"strkjm", kjmtest::kQM}).status, 0);
  EXPECT_EQ(Command({"endkjm", "-w", kjmtest::kQM}).status, 0);
  const std::vector<Message> later = Messages(ErrorLog().substr(log.size()));
  const std::vector<uint32_t> laterIds = Ids(later);
  EXPECT_EQ(std::count(laterIds.begin(), laterIds.end(), kObjectsMessage), 0) << Describe(later);
}

// ---- the start ---------------------------------------------------------------------------------------

TEST_F(StartEndCommands, AStartRunsTheQueueManagerUntilTheEndCommandEndsIt) {
  Create();
  const Outcome started = Command({"strkjm", kjmtest::kQM});
  ASSERT_EQ(started.status, 0) << started.said;
  EXPECT_EQ(Ids(started.messages), std::vector<uint32_t>{0x8003}) << started.said;
  EXPECT_EQ(started.messages[0].text3, kjmtest::kQM);
  EXPECT_EQ(CurrentStatus(), "Running");
  const std::vector<pid_t> controller = Named("akjzxma0");
  ASSERT_EQ(controller.size(), 1u);
  EXPECT_EQ(Named("akjrrmfa").size(), 1u);
  EXPECT_EQ(Steps("define,put,commit,get,commit"), 0) << "an application cannot work on the started queue manager";

  const Outcome again = Command({"strkjm", kjmtest::kQM});
  EXPECT_EQ(again.status, 5);
  EXPECT_EQ(Ids(again.messages), std::vector<uint32_t>{0x10008107}) << again.said;
  EXPECT_EQ(Named("akjzxma0"), controller) << "a second controller was started";

  const std::string log = ErrorLog();
  const Outcome ended = Command({"endkjm", kjmtest::kQM});
  EXPECT_EQ(ended.status, 0) << ended.said;
  EXPECT_EQ(Ids(ended.messages), std::vector<uint32_t>{0x7030}) << ended.said;
  EXPECT_TRUE(kjmtest::Eventually([&] { return Stopped(); })) << "the queue manager did not end";
  EXPECT_EQ(CurrentStatus(), "Ended");
  const std::vector<uint32_t> logged = Ids(Messages(ErrorLog().substr(log.size())));
  EXPECT_EQ(std::count(logged.begin(), logged.end(), 0x8004u), 1) << Describe(Messages(ErrorLog()));

  // The default queue manager without a name.
  ASSERT_EQ(Run({"crtkjm", "-q", "DEFAULT.QM"}), 0);
  const Outcome byDefault = Command({"strkjm"});
  EXPECT_EQ(byDefault.status, 0) << byDefault.said;
  EXPECT_EQ(Command({"endkjm", "-i", "DEFAULT.QM"}).status, 0);
}

// The README's first run, step by step, with the authorization service the create command configures.
TEST_F(StartEndCommands, TheFirstRunWorksUnderTheAuthorizationService) {
  unsetenv("KJSNOAUT");
  const Outcome created = Command({"crtkjm", "QM1"});
  ASSERT_EQ(created.status, 0) << created.said;
  // The create command's start may define every default object.
  EXPECT_EQ(LoggedCountsOf("QM1"), "29/0/0");
  for (const std::vector<std::string> &step : std::vector<std::vector<std::string>>{
           {"strkjm", "QM1"},
           {"kjmdemo", "-s", "define,put,commit,get,commit", "QM1"},
           {"endkjm", "-w", "QM1"},
           {"dltkjm", "QM1"}}) {
    const Outcome o = Command(step);
    EXPECT_EQ(o.status, 0) << step[0] << ": " << o.said;
  }
}

TEST_F(StartEndCommands, RefusedStartsExitWithTheirCodeAndStartNoController) {
  ASSERT_EQ(Command({"strkjm"}).status, 16) << "no default queue manager";
  Create();
  const Refused cases[] = {
      {{"strkjm"}, 16, {0x20008118}, nullptr},
      {{"strkjm", "NOT.DEFINED"}, 16, {0x20008118}, nullptr},
      {{"strkjm", std::string(49, 'Q')}, 72, {0x20007048}, nullptr},
      {{"strkjm", "?"}, 0, {0x5607}, nullptr},
      {{"strkjm", "-x", kjmtest::kQM}, 39, {0x20007027, 0x5607}, "-x"},
      {{"strkjm", "-c", "/QM"}, 39, {0x20007027, 0x5607}, "/QM"},
      {{"strkjm", kjmtest::kQM, "extra"}, 39, {0x20007027, 0x5607}, "extra"},
      {{"strkjm", "-z", "NOT.DEFINED"}, 16, {}, nullptr},
  };
  for (const Refused &c : cases) {
    ExpectRefused(c, false);
    EXPECT_TRUE(Named("akjzxma0").empty());
  }
}

TEST_F(StartEndCommands, RestrictedModeLetsOnlyMembersOfTheGroupStart) {
  ASSERT_EQ(Run({"crtkjm", "-g", "kjmtestapps", kjmtest::kQM}), 0);
  // A user of the product who is a stranger to the group: refused before any controller starts.
  Child stranger = Child::Start("start_as_stranger", {install_ + "/bin/strkjm", kjmtest::kQM, path("stranger.out")});
  const int status = kjmtest::ExitCode(stranger.Wait());
  if (status == 125) GTEST_SKIP() << "this process cannot become a stranger";
  EXPECT_EQ(status, 71) << kjmtest::ReadFile(path("stranger.out"));
  EXPECT_EQ(Ids(Messages(kjmtest::ReadFile(path("stranger.out")))), std::vector<uint32_t>{0x20006187})
      << kjmtest::ReadFile(path("stranger.out"));
  EXPECT_TRUE(Named("akjzxma0").empty());
}

// ---- a controller that dies while the start waits ---------------------------------------------------

TEST_F(StartEndCommands, AControllerThatDiesEndsTheStartWithTheCodeItLeftAndNeverAnOldOne) {
  Create();
  const std::string ecrc = path(std::string("qmgrs/") + kjmtest::kDir + "/startprm/ECRC");
  const std::string controller = install_ + "/bin/akjzxma0";
  ASSERT_EQ(unlink(controller.c_str()), 0);
  const struct Case {
    const char *name;
    const char *script;
    bool staleFirst;
    int status;
    uint32_t message;
  } cases[] = {
      // 0x20007018 as the controller writes it, in the machine's byte order.
      {"leaves a code", "printf '\\030\\160\\000\\040' > \"$ECRC\"\nexit 1\n", false, 24, 0x20007018},
      {"leaves none", "exit 1\n", false, 40, 0x20008146},
      {"leaves none after an old one", "exit 1\n", true, 40, 0x20008146},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kjmtest::WriteFile(controller, std::string("#!/bin/sh\nECRC='") + ecrc + "'\nsleep 0.2\n" + c.script);
    ASSERT_EQ(chmod(controller.c_str(), 0755), 0);
    if (c.staleFirst) kjmtest::WriteFile(ecrc, std::string("\x18\x70\x00\x20", 4));
    const Outcome o = Command({"strkjm", kjmtest::kQM});
    EXPECT_EQ(o.status, c.status) << o.said;
    EXPECT_EQ(Ids(o.messages), std::vector<uint32_t>{c.message}) << o.said;
  }
}

// ---- what the channel library's stand-in does for real --------------------------------------------------

TEST_F(StartEndCommands, AChannelProcesssDeadLetterGoesBehindItsHeaderToTheDeadLetterQueue) {
  ASSERT_EQ(Run({"crtkjm", "-u", "SYSTEM.DEAD.LETTER.QUEUE", kjmtest::kQM}), 0);
  ASSERT_EQ(Run({"crtkjm", "OTHER.QM"}), 0);
  Start();
  Child put = Child::Start("dead_letter", {kjmtest::kQM, "dlq"});
  EXPECT_EQ(kjmtest::ExitCode(put.Wait()), 0);
  End();
  // A queue manager without a dead-letter queue: the put's reason.
  Start("OTHER.QM");
  Child refused = Child::Start("dead_letter", {"OTHER.QM", "nodlq"});
  EXPECT_EQ(kjmtest::ExitCode(refused.Wait()), 0);
  End("OTHER.QM");
  // A channel process's exit status for its code.
  EXPECT_EQ(cccJobEnd("runkjchi", 0), 0);
  EXPECT_EQ(cccJobEnd("runkjchi", 0x7030), 0);
  EXPECT_EQ(cccJobEnd("runkjchi", rrcW_CHANNEL_NOT_ACTIVE), 10);
  EXPECT_EQ(cccJobEnd("runkjchi", rrcE_CHANNEL_NOT_FOUND), 20);
}

// ---- the end -------------------------------------------------------------------------------------------

TEST_F(StartEndCommands, RefusedEndsExitWithTheirCodeAndSendNothing) {
  Create();
  const Refused cases[] = {
      {{"endkjm", "-w", "-i", kjmtest::kQM}, 39, {0x20007027, 0x5605}, "-i"},
      {{"endkjm", "-c", "-c", kjmtest::kQM}, 39, {0x20007027, 0x5605}, "-c"},
      {{"endkjm", "?", kjmtest::kQM}, 39, {0x20007027, 0x5605}, kjmtest::kQM},
      {{"endkjm", kjmtest::kQM, "extra"}, 39, {0x20007027, 0x5605}, "extra"},
      {{"endkjm", "-x", kjmtest::kQM}, 39, {0x20007027, 0x5605}, "-x"},
      {{"endkjm", "-", kjmtest::kQM}, 39, {0x20007027, 0x5605}, "-"},
      {{"endkjm", "?"}, 0, {0x5605}, nullptr},
      {{"endkjm", "-z"}, 72, {}, nullptr},
      {{"endkjm"}, 72, {0x20007048}, nullptr},
      {{"endkjm", std::string(49, 'Q')}, 72, {0x20007048}, nullptr},
      {{"endkjm", std::string(48, 'Q')}, 16, {0x20008118}, nullptr},
      {{"endkjm", "NOT.DEFINED"}, 16, {0x20008118}, nullptr},
      {{"endkjm", kjmtest::kQM}, 40, {0x20008146}, nullptr},
      {{"endkjm", "-w", kjmtest::kQM}, 40, {0x20008146}, nullptr},
  };
  for (const Refused &c : cases) ExpectRefused(c, true);
  // None of them came as far as the channels.
  EXPECT_EQ(FakeCalls(), std::vector<std::string>{});
}

TEST_F(StartEndCommands, TheChannelsAreStoppedInTwoPassesOnlyWhenTheStatusTableHasAny) {
  Create();
  ASSERT_EQ(Command({"strkjm", kjmtest::kQM}).status, 0);
  // No channel in the table: one look, no second pass.
  const Outcome none = Command({"endkjm", "-w", kjmtest::kQM}, true);
  EXPECT_EQ(none.status, 0) << none.said;
  EXPECT_EQ(FakeCalls(), (std::vector<std::string>{"status", "release"}));
  EXPECT_EQ(Ids(none.messages).back(), 0x8004u) << none.said;
  ASSERT_TRUE(Stopped());

  ASSERT_EQ(Command({"strkjm", kjmtest::kQM}).status, 0);
  kjmtest::WriteFile(fake_ + "/status", "TO.PARIS 1\nFROM.ROME 3\n");
  kjmtest::WriteFile(fake_ + "/calls", "");
  const Outcome two = Command({"endkjm", "-i", kjmtest::kQM}, true);
  EXPECT_EQ(two.status, 0) << two.said;
  EXPECT_EQ(FakeCalls(), (std::vector<std::string>{"status", "stop TO.PARIS 1 2", "status", "stop FROM.ROME 1 2",
                                                   "status", "status", "stop TO.PARIS 1 3", "status",
                                                   "stop FROM.ROME 1 3", "status", "release"}));
  EXPECT_TRUE(Stopped());

  // A walk that fails: no second pass, its code is the end's, and the queue manager ends anyway.
  ASSERT_EQ(Command({"strkjm", kjmtest::kQM}).status, 0);
  kjmtest::WriteFile(fake_ + "/fail", "status 20009522\n");
  kjmtest::WriteFile(fake_ + "/calls", "");
  const Outcome failed = Command({"endkjm", "-i", kjmtest::kQM}, true);
  EXPECT_EQ(failed.status, 71) << failed.said;
  EXPECT_EQ(FakeCalls(), (std::vector<std::string>{"status", "release"}));
  EXPECT_TRUE(kjmtest::Eventually([&] { return Stopped(); }));
}

// The end's message every twenty seconds while the controller lives: -i and -p after 1, 21, 41 ...
// seconds, -w before the 1st, 21st, 41st ... sleep. The repository manager, stopped, holds the end up
// until three have come.
TEST_F(StartEndCommands, EndsThatWaitShowTheirMessageEveryTwentySeconds) {
  Create();
  const struct Case {
    const char *mode;
    uint32_t waiting;
  } cases[] = {{"-i", 0x10008108}, {"-p", 0x10008108}, {"-w", 0x8078}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(Command({"strkjm", kjmtest::kQM}).status, 0);
    const pid_t repository = StopRepository();
    ASSERT_GT(repository, 0);
    const std::string out = path("end.out");
    const pid_t end = Spawn({"endkjm", c.mode, kjmtest::kQM}, "", out);
    auto shown = [&] {
      const std::vector<uint32_t> ids = Ids(Messages(kjmtest::ReadFile(out)));
      return std::count(ids.begin(), ids.end(), c.waiting);
    };
    EXPECT_TRUE(kjmtest::Eventually([&] { return shown() >= 3; }, std::chrono::seconds(60))) << kjmtest::ReadFile(out);
    // Meanwhile the end is in progress: a controlled end, and another of the same mode, say so and
    // change nothing (a second -w would wait for the end like the first).
    std::vector<std::vector<std::string>> again = {{"endkjm", kjmtest::kQM}};
    if (std::string(c.mode) != "-w") again.push_back({"endkjm", c.mode, kjmtest::kQM});
    for (const std::vector<std::string> &words : again) {
      const Outcome ending = Command(words);
      EXPECT_EQ(ending.status, 49) << words[1] << ": " << ending.said;
    }
    kill(repository, SIGCONT);
    stopped_.clear();
    EXPECT_EQ(Wait(end), 0) << kjmtest::ReadFile(out);
    const std::vector<Message> said = Messages(kjmtest::ReadFile(out));
    ASSERT_GE(said.size(), 4u) << kjmtest::ReadFile(out);
    const std::vector<uint32_t> ids = Ids(said);
    EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.begin() + 3), std::vector<uint32_t>(3, c.waiting));
    EXPECT_EQ(said.back().id, 0x8004u);
    EXPECT_TRUE(Stopped());
  }
}

// Runs the program given (argv[1]) for the queue manager argv[2] as a user of the product's group
// who is no member of the application group (the stranger's ids with the group kjm), its output
// into argv[3].
KJM_CHILD(start_as_stranger) {
  const int fd = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return 126;
  dup2(fd, 1);
  dup2(fd, 2);
  if (!kjmtest::BecomeStrangerOfTheProductGroup()) return 125;
  execl(argv[1], argv[1], argv[2], static_cast<char *>(nullptr));
  return 127;
}

}  // namespace
