// A queue manager created with its authorization service, the component
// akjzfu, in real processes: the controller's first initialisation grants
// its user create on namelists, the creator of a queue may use it, and a
// second local user (the stranger, 65534, whose primary group is not
// granted anything) is refused until the owner grants that group. Only an
// administrator, or a holder of change on the object, may set authorities.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "application.h"
#include "default_objects.h"
#include "queue_manager_fixture.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Outcome;
using kjmtest::Padded;
using kjmtest::ReadFile;

constexpr const char *kQueue = "AUTH.Q";
constexpr const char *kDefaultProcess = "SYSTEM.DEFAULT.PROCESS";

// Two users of this binary's own: an administrator (another name of root) whose name
// takes the kernel's 12 characters, and a user of no rights whose longer name begins
// with it, so that its name cut to 12 is the administrator's.
constexpr const char *kAdministrator = "kjmadmintest";
constexpr const char *kLongName = "kjmadmintestlong";
constexpr uid_t kLongNameUid = 64991;
kjmtest::ProductUserNeed users({}, {{kAdministrator, 0, kjmtest::kStranger},
                                    {kLongName, kLongNameUid, kjmtest::kStranger}});

std::string GroupOf(uid_t uid) {
  const passwd *pw = getpwuid(uid);
  const group *gr = pw != nullptr ? getgrgid(pw->pw_gid) : nullptr;
  return gr != nullptr ? gr->gr_name : "";
}

// A grant by the connection's user to a group: the authority on the object, replacing what it had.
Outcome Grant(Application &a, const std::string &group, const std::string &object, int32_t type, int32_t authority) {
  std::string name = group;
  EntityDescriptor entity{};
  std::memcpy(entity.StrucId, lpiENTITY_DESCRIPTOR_EYE, 4);
  entity.Version = 1;
  entity.EntityName = name.c_str();
  std::string qm = Padded(kjmtest::kQM, 48), o = Padded(object, 48);
  Outcome out;
  lpiSPISetObjectAuthority(a.hconn, qm.data(), &entity, 2, o.data(), type, authority, &out.compCode, &out.reason);
  return out;
}

// argv: the data root, who ("owner", "stranger" or "long-name"), then the steps; each step's reason is recorded as who:step.
KJM_CHILD(authority_steps) {
  const std::string who = argv[2];
  if (who == "stranger" && !kjmtest::BecomeStranger()) return 9;
  Application app;
  app.queue = kQueue;
  if (who == "long-name") {
    // The library's own start-up refuses a user whose name is longer than 8, but that
    // check is the client's, which a hostile one leaves out: this one passes it as root
    // and then turns into the long-named user, whom the queue manager knows by uid.
    if (Outcome o = app.Connect(); o.compCode != 0) return 8;
    app.Disconnect();
    if (setgroups(0, nullptr) != 0 || setresgid(kjmtest::kStranger, kjmtest::kStranger, kjmtest::kStranger) != 0 ||
        setresuid(kLongNameUid, kLongNameUid, kLongNameUid) != 0)
      return 9;
  }
  for (int i = 3; i < argc; ++i) {
    const std::string step = argv[i];
    Outcome o;
    if (step == "connect") {
      o = app.Connect();
    } else if (step == "define") {
      o = app.Define(kQueue);
    } else if (step.rfind("open", 0) == 0) {
      o = app.Open(KJOO_OUTPUT);
      if (o.compCode == 0) app.Close();
    } else if (step.rfind("grant-connect", 0) == 0) {
      o = Grant(app, "nogroup", kjmtest::kQM, kjmtest::kQMgrType, 0x1);
    } else if (step.rfind("grant-put", 0) == 0) {
      o = Grant(app, "nogroup", kQueue, kjmtest::kLocalQueueType, 0x8);
    } else if (step == "grant-change") {
      o = Grant(app, "nogroup", kQueue, kjmtest::kLocalQueueType, 0x80000);
    } else if (step == "delete-process" || step == "inquire-process") {
      ObjectSelector s = Application::Selector(kDefaultProcess, kjmtest::kProcessType);
      if (step == "delete-process") {
        lpiSPIDelete(app.hconn, &s, 0, &o.compCode, &o.reason);
      } else {
        int32_t selector = 1, value = 0;
        lpiSPIInq1(app.hconn, &s, 1, &selector, 1, &value, 0, nullptr, &o.compCode, &o.reason);
      }
    } else if (step == "default-objects") {
      // As the start command runs it in create mode: replacing what exists. Its answer is the
      // client channel table's, which a stranger cannot write; the error log tells the rest.
      SubpoolHandle pool = xcsIC_NULL_SUBPOOL;
      lpiQueryHpool(app.hconn, &pool, &o.compCode, &o.reason);
      if (o.compCode == 0) (void)zslCreateDefaultObjects(app.hconn, pool, kjmtest::kQM, 1, 1);
    }
    kjmtest::RecordResult(who + ":" + step, o.reason);
  }
  app.Disconnect();
  return 0;
}

class AuthorityService : public kjmtest::QueueManagerFixture {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    unsetenv("KJSNOAUT");
    if (getpwnam("nobody") == nullptr || getgrnam("nogroup") == nullptr)
      GTEST_SKIP() << "the stranger 65534 is not \"nobody\" of the group \"nogroup\" here";
  }
  void Steps(const std::string &who, const std::vector<std::string> &steps) {
    std::vector<std::string> args = {root(), who};
    args.insert(args.end(), steps.begin(), steps.end());
    Child c = Child::Start("authority_steps", args);
    EXPECT_EQ(kjmtest::ExitCode(c.Wait()), 0) << who;
  }
  // A running queue manager with the owner's queue, the path of whose file it returns,
  // and connect granted to the stranger's group.
  std::string StartWithTheOwnersQueue() {
    Create();
    Start();
    kjmtest::WriteFile(path("results"), "");
    EXPECT_EQ(chmod(path("results").c_str(), 0666), 0);
    Steps("owner", {"connect", "define", "grant-connect"});
    return path(std::string("qmgrs/") + kjmtest::kDir + "/auth/queues/AUTH!Q");
  }
  // A grant of put to the user's own group, refused: the file stays as it was.
  void ExpectSelfGrantRefused(const std::string &who, const std::string &queueFile) {
    const std::string before = ReadFile(queueFile);
    Steps(who, {"connect", "grant-put-self", "open-refused"});
    EXPECT_EQ(ReadFile(queueFile), before) << who;
  }
};

TEST_F(AuthorityService, AQueueIsItsCreatorsAndAStrangerMayUseItOnlyOnceItsGroupIsGranted) {
  Create();
  const std::string auth = path(std::string("qmgrs/") + kjmtest::kDir + "/auth/");
  EXPECT_NE(ReadFile(path(std::string("qmgrs/") + kjmtest::kDir + "/qm.ini")).find("Module=" + install_ + "/lib/akjzfu"),
            std::string::npos);
  // The first initialisation's grant: create on namelists for its user's primary group.
  struct stat st;
  ASSERT_EQ(stat((auth + "namelist/@class").c_str(), &st), 0);
  EXPECT_NE(ReadFile(auth + "namelist/@class").find(GroupOf(st.st_uid) + ":\n   Authority=0x00010000\n"),
            std::string::npos)
      << ReadFile(auth + "namelist/@class");

  Start();
  // The stranger's children record their results too.
  kjmtest::WriteFile(path("results"), "");
  ASSERT_EQ(chmod(path("results").c_str(), 0666), 0);
  Steps("owner", {"connect", "define", "open", "grant-connect"});
  Steps("stranger", {"connect", "open-refused"});
  Steps("owner", {"connect", "grant-put"});
  Steps("stranger", {"connect", "open-granted"});
  End();
  const auto got = kjmtest::RecordedResults(root());
  kjmtest::ExpectRecorded(got, {{"owner:connect", 0},
                                {"owner:define", 0},
                                {"owner:open", 0},
                                {"owner:grant-connect", 0},
                                {"owner:grant-put", 0},
                                {"stranger:connect", 0},
                                {"stranger:open-refused", KJRC_NOT_AUTHORIZED},
                                {"stranger:open-granted", 0}});
  EXPECT_NE(ReadFile(auth + "queues/AUTH!Q").find("nogroup:\n   Authority=0x00000008\n"), std::string::npos);
}

TEST_F(AuthorityService, OnlyAnAdministratorOrAHolderOfChangeOnTheObjectMaySetItsAuthorities) {
  const std::string queueFile = StartWithTheOwnersQueue();
  ExpectSelfGrantRefused("stranger", queueFile);
  Steps("owner", {"connect", "grant-change"});
  // Change on the queue lets it set the queue's authorities, and no other object's.
  Steps("stranger", {"connect", "grant-put-holding-change", "open-granted", "grant-connect-on-qmgr"});
  End();
  kjmtest::ExpectRecorded(kjmtest::RecordedResults(root()), {{"owner:connect", 0},
                                                             {"owner:define", 0},
                                                             {"owner:grant-connect", 0},
                                                             {"owner:grant-change", 0},
                                                             {"stranger:connect", 0},
                                                             {"stranger:grant-put-self", KJRC_NOT_AUTHORIZED},
                                                             {"stranger:open-refused", KJRC_NOT_AUTHORIZED},
                                                             {"stranger:grant-put-holding-change", 0},
                                                             {"stranger:open-granted", 0},
                                                             {"stranger:grant-connect-on-qmgr", KJRC_NOT_AUTHORIZED}});
  EXPECT_NE(ReadFile(queueFile).find("nogroup:\n   Authority=0x00000008\n"), std::string::npos) << ReadFile(queueFile);
}

// A connection keeps 12 characters of its user's name and the authority checks go by them, so a
// longer name is refused at connect: cut, the long-named user's name is the administrator's, and a
// grant to a group the cut name's user is in would let it in.
TEST_F(AuthorityService, AUserWhoseNameIsLongerThanTwelveCharactersIsRefusedAtConnect) {
  const passwd *administrator = getpwnam(kAdministrator), *longName = getpwuid(kLongNameUid);
  if (administrator == nullptr || administrator->pw_uid != 0 || longName == nullptr ||
      longName->pw_name != std::string(kLongName))
    GTEST_SKIP() << "the test's own users are not known here (no mount namespace of its own)";
  const std::string queueFile = StartWithTheOwnersQueue();
  Steps("owner", {"connect", "grant-put"});
  const std::string before = ReadFile(queueFile);
  Steps("long-name", {"connect", "grant-put-self", "open-refused"});
  EXPECT_EQ(ReadFile(queueFile), before);
  End();
  kjmtest::ExpectRecorded(kjmtest::RecordedResults(root()), {{"owner:connect", 0},
                                                             {"owner:define", 0},
                                                             {"owner:grant-connect", 0},
                                                             {"owner:grant-put", 0},
                                                             {"long-name:connect", KJRC_NOT_AUTHORIZED},
                                                             {"long-name:grant-put-self", KJRC_HCONN_ERROR},
                                                             {"long-name:open-refused", KJRC_HCONN_ERROR}});
  const std::string log = ErrorLog();
  EXPECT_NE(log.find("AKJ5014"), std::string::npos) << log;
  EXPECT_NE(log.find(kLongName), std::string::npos) << log;
}

// setkjaut against the running queue manager: each accepted line changes only the
// bits it mentions, each refused one leaves the file as it was.
TEST_F(AuthorityService, SetkjautChangesTheMentionedBitsAndARefusedLineChangesNothing) {
  Create();
  Start();
  kjmtest::WriteFile(path("results"), "");
  Steps("owner", {"connect", "define"});
  const std::string queueFile = path(std::string("qmgrs/") + kjmtest::kDir + "/auth/queues/AUTH!Q");
  const std::vector<std::string> onQueue = {"setkjaut", "-m", kjmtest::kQM, "-t", "queue", "-n", kQueue};
  auto setkjaut = [&](std::vector<std::string> words, std::string *out) {
    words.insert(words.begin(), onQueue.begin(), onQueue.end());
    return RunWithOutput(words, out);
  };
  struct Accepted {
    std::vector<std::string> words;
    const char *stanza;
  } accepted[] = {
      {{"-p", "nobody", "+put", "+get", "-browse"}, "nogroup:\n   Authority=0x0000000c\n"},
      {{"-p", "nobody", "-p", "nobody", "+browse", "+get", "-get"}, "nogroup:\n   Authority=0x0000000a\n"},
      {{"-g", "nogroup", "+all"}, "nogroup:\n   Authority=0x001e07ff\n"},
      {{"-g", "nogroup", "-all", "+inq"}, "nogroup:\n   Authority=0x00000010\n"},
  };
  for (const Accepted &a : accepted) {
    std::string out;
    EXPECT_EQ(setkjaut(a.words, &out), 0) << a.words.back() << ": " << out;
    EXPECT_NE(out.find("The authorisations were changed."), std::string::npos) << out;
    EXPECT_NE(ReadFile(queueFile).find(a.stanza), std::string::npos) << a.words.back() << ": " << ReadFile(queueFile);
  }
  const std::string before = ReadFile(queueFile);
  struct Refused {
    std::vector<std::string> words;
    const char *message;
    bool usage;
  } refused[] = {
      {{"setkjaut", "-m", kjmtest::kQM, "-t", "queue", "-n", kQueue, "-p", "nobody", "+connect"}, "AKJ7097", false},
      {{"setkjaut", "-m", kjmtest::kQM, "-t", "qmgr", "-n", "X", "-p", "nobody", "+connect"}, "AKJ7091", true},
      {{"setkjaut", "-m", kjmtest::kQM, "-t", "q", "-p", "nobody", "+put"}, "AKJ7092", true},
      {{"setkjaut", "-m", kjmtest::kQM, "-n", kQueue, "-p", "nobody", "+put"}, "AKJ7093", true},
      {{"setkjaut", "-m", kjmtest::kQM, "-t", "q", "-n", kQueue, "+put"}, "AKJ7095", true},
      {{"setkjaut", "-m", kjmtest::kQM, "-t", "q", "-n", kQueue, "-p", "nobody"}, "AKJ7096", true},
      {{"setkjaut", "-mQM1", "-t", "q", "-n", kQueue, "-p", "nobody", "+put"}, "AKJ7097", false},
      {{"setkjaut", "-m", kjmtest::kQM, "-t", "q", "-t", "q", "-n", kQueue, "-p", "nobody", "+put"}, "AKJ7094", true},
      {{"setkjaut", "-m", kjmtest::kQM, "-t", "q", "-n", kQueue, "-p", "nobody", "+sing"}, "AKJ7097", false},
      // Cut to 12, the name would be another group's.
      {{"setkjaut", "-m", kjmtest::kQM, "-t", "q", "-n", kQueue, "-g", "nogroupnogroupX", "+put"}, "AKJ7027", true},
      {{"setkjaut", "-m", kjmtest::kQM, "-t", "q", "-n", "NO.SUCH.Q", "-g", "nogroup", "+put"}, "AKJ7085", false},
  };
  for (const Refused &r : refused) {
    std::string out;
    EXPECT_NE(RunWithOutput(r.words, &out), 0) << r.message;
    EXPECT_NE(out.find(r.message), std::string::npos) << r.message << ": " << out;
    EXPECT_EQ(out.find("Usage: setkjaut") != std::string::npos, r.usage) << r.message << ": " << out;
  }
  EXPECT_EQ(ReadFile(queueFile), before);
  std::string out;
  EXPECT_EQ(RunWithOutput({"setkjaut", "?"}, &out), 0);
  EXPECT_NE(out.find("Usage: setkjaut"), std::string::npos) << out;
  End();
}

TEST_F(AuthorityService, DspkjautListsTheHeldAuthoritiesInTheKeywordOrder) {
  // The default queue manager, for the run that names none.
  ASSERT_EQ(Run({"crtkjm", "-q", kjmtest::kQM}), 0);
  Start();
  kjmtest::WriteFile(path("results"), "");
  Steps("owner", {"connect", "define"});
  std::string out;
  ASSERT_EQ(RunWithOutput({"setkjaut", "-m", kjmtest::kQM, "-t", "q", "-n", kQueue, "-p", "nobody", "+inq", "+put",
                           "+browse", "+get"},
                          &out),
            0)
      << out;
  EXPECT_EQ(RunWithOutput({"dspkjaut", "-m", kjmtest::kQM, "-t", "q", "-n", kQueue, "-p", "nobody"}, &out), 0);
  EXPECT_EQ(out, "Authorisations of entity nobody on object AUTH.Q:\n        get\n        browse\n        put\n"
                 "        inq\n");
  // The queue manager named only by -m, and a group that holds nothing there.
  EXPECT_EQ(RunWithOutput({"dspkjaut", "-m", kjmtest::kQM, "-t", "qmgr", "-g", "nogroup"}, &out), 0);
  EXPECT_EQ(out, std::string("Authorisations of entity nogroup on object ") + kjmtest::kQM + ":\n");
  // Named by no one, the queue manager is the one connected to, as it names itself.
  EXPECT_EQ(RunWithOutput({"dspkjaut", "-t", "qmgr", "-g", "nogroup"}, &out), 0);
  EXPECT_EQ(out, std::string("Authorisations of entity nogroup on object ") + kjmtest::kQM + ":\n");
  // Granted on the queue manager, named by -m or by no one, the authority is held on its own name.
  for (const std::vector<std::string> &grant :
       {std::vector<std::string>{"setkjaut", "-m", kjmtest::kQM, "-t", "qmgr", "-p", "nobody", "+connect"},
        std::vector<std::string>{"setkjaut", "-t", "qmgr", "-p", "nobody", "+inq"}}) {
    EXPECT_EQ(RunWithOutput(grant, &out), 0) << out;
  }
  EXPECT_EQ(RunWithOutput({"dspkjaut", "-m", kjmtest::kQM, "-t", "qmgr", "-p", "nobody"}, &out), 0);
  EXPECT_EQ(out, std::string("Authorisations of entity nobody on object ") + kjmtest::kQM +
                     ":\n        inq\n        connect\n");
  struct Refused {
    std::vector<std::string> words;
    const char *message;
    bool usage;
  } refused[] = {
      {{"-t", "q", "-n", kQueue, "-p", "nobody", "-g", "nogroup"}, "AKJ7098", false},
      {{"-t", "qmgr", "-n", "X", "-p", "nobody"}, "AKJ7027", true},
      {{"-t", "q", "-n", kQueue}, "AKJ7965", true},
      {{"-t", "q", "-n", kQueue, "-p", "nobody", "extra"}, "AKJ7965", true},
      {{"-n", kQueue, "-p", "nobody"}, "AKJ7093", true},
      {{"-t", "q", "-n", kQueue, "-x", "-p", "nobody"}, "AKJ7027", true},
      {{"-t", "q", "-n", kQueue, "-p", "nobodynobodyX"}, "AKJ7027", true},
      {{"-t", "q", "-n", "NO.SUCH.Q", "-p", "nobody"}, "AKJ7085", false},
  };
  for (Refused &r : refused) {
    r.words.insert(r.words.begin(), {"dspkjaut", "-m", kjmtest::kQM});
    EXPECT_NE(RunWithOutput(r.words, &out), 0) << r.message;
    EXPECT_NE(out.find(r.message), std::string::npos) << r.message << ": " << out;
    EXPECT_EQ(out.find("Usage: dspkjaut") != std::string::npos, r.usage) << r.message << ": " << out;
  }
  EXPECT_EQ(RunWithOutput({"dspkjaut", "?"}, &out), 0);
  EXPECT_NE(out.find("Usage: dspkjaut"), std::string::npos) << out;
  End();
}

// The default objects' run on a connection that may connect and do nothing else, as
// the start command makes it in create mode: each object's define is refused, one
// AKJ8049 for each, and none of them is made or replaced. The stranger may not write
// the queue manager's error log (that is reported once for each message), so its
// messages go to the machine's error log.
TEST_F(AuthorityService, ADefaultObjectsRunOfAStrangerLogsOneAKJ8049PerObjectAndCreatesNothing) {
  Create();
  Start();
  kjmtest::WriteFile(path("results"), "");
  ASSERT_EQ(chmod(path("results").c_str(), 0666), 0);
  const std::string queueManagerLog = path(std::string("qmgrs/") + kjmtest::kDir + "/errors/AKJERR01.LOG");
  const std::string machineLog = path("errors/AKJERR01.LOG");
  // One default object is missing, so that a run allowed to create would make it again.
  Steps("owner", {"connect", "grant-connect", "delete-process"});
  const std::string before = ReadFile(machineLog), queueManagerBefore = ReadFile(queueManagerLog);
  ExpectFfst("XC022001");
  Steps("stranger", {"connect", "default-objects"});
  const std::string queueManagerAfter = ReadFile(queueManagerLog);
  Steps("owner", {"connect", "inquire-process"});
  End();
  kjmtest::ExpectRecorded(kjmtest::RecordedResults(root()), {{"owner:connect", 0},
                                                             {"owner:grant-connect", 0},
                                                             {"owner:delete-process", 0},
                                                             {"stranger:connect", 0},
                                                             {"stranger:default-objects", 0},
                                                             {"owner:inquire-process", KJRC_UNKNOWN_OBJECT_NAME}});
  EXPECT_EQ(queueManagerAfter, queueManagerBefore);
  const std::string run = ReadFile(machineLog).substr(before.size());
  size_t refused = 0;
  for (size_t at = run.find("AKJ8049:"); at != std::string::npos; at = run.find("AKJ8049:", at + 1)) ++refused;
  EXPECT_EQ(refused, 19u) << run;
  // The run's counts: nothing created, nothing replaced.
  EXPECT_NE(run.find("Default objects: 0 created, 0 replaced"), std::string::npos) << run;
}

}  // namespace

namespace {

// An authorized user's connects while the queue manager starts are answered "not available"
// until it can serve them, then 0: never "not authorized", by the start command or by the
// controller started on its own as the create command starts it.
TEST_F(AuthorityService, ConnectsDuringAStartAreNeverRefusedAsNotAuthorized) {
  Create();
  for (const bool byCommand : {true, false}) {
    SCOPED_TRACE(byCommand ? "strkjm" : "the controller in create mode");
    const pid_t started = byCommand ? Spawn({"strkjm", kjmtest::kQM}) : Spawn({"akjzxma0", "-m", kjmtest::kQM, "-c"});
    ASSERT_GT(started, 0);
    std::string said, all;
    const bool connected = kjmtest::Eventually(
        [&] {
          const int status = RunWithOutput({"kjmdemo", "-s", "", kjmtest::kQM}, &said);
          all += said;
          return status == 0;
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(connected) << all;
    EXPECT_EQ(all.find("Reason 2035"), std::string::npos) << all << ErrorLog();
    if (byCommand) {
      EXPECT_EQ(Wait(started), 0);
      EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
    } else {
      controller_ = started;
      End();
    }
  }
}

}  // namespace
