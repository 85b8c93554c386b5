// The create and delete commands, crtkjm and dltkjm, as a user runs them: their
// command lines, exit statuses and messages, what they leave in kjs.ini and the
// trees, the command lock between them, and the messages module every control
// command shares. The programs run from the test's own install tree, without
// the message catalogue where a test reads messages, so that each message shows
// as its number and inserts (the catalogue's own text for a missing catalogue,
// or the line "AKJnnnn"): the tests compare those, never the wording.
#include <grp.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_messages.h"
#include "common_services.h"
#include "ffst.h"
#include "command_output.h"
#include "queue_manager_fixture.h"
#include "system_lock.h"

namespace {

using kjmtest::Child;
using kjmtest::Describe;
using kjmtest::Message;
using kjmtest::Messages;
using kjmtest::QueueManagerFixture;

// The groups the restricted-mode cases name: one with kjm among its members, one without. The
// tests run as root, and so does the queue manager that the start in create mode runs for
// them: root is a member of the application group as any user of that queue manager must be.
// A group too large for the size the system suggests for a group's look-up: its members are read whole.
std::vector<std::string> ManyMembers() {
  std::vector<std::string> members;
  for (int i = 0; i < 3000; ++i) members.push_back("kjmtestmember" + std::to_string(i));
  return members;
}
kjmtest::ProductUserNeed groups({{"kjmtestapps", {"kjm", "root"}},
                                 {"kjmtestother", {"daemon"}},
                                 {"kjmtestbig", ManyMembers()}});

constexpr uint32_t kStop = 0x40406109;

// Every file below dir (but the harness's own and the machine's reports) with its bytes; directories by name.
std::map<std::string, std::string> Tree(const std::string &dir, const std::string &below = "") {
  std::map<std::string, std::string> out;
  DIR *d = opendir((dir + below).c_str());
  while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
    const std::string name = e->d_name, rel = below + "/" + name;
    // The harness's own, the machine's reports, and the output of the commands the test runs.
    if (name == "." || name == ".." || rel == "/.kjmtest" || rel == "/errors" || rel == "/program.out") continue;
    struct stat st;
    if (lstat((dir + rel).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out[rel + "/"] = "";
      for (auto &[k, v] : Tree(dir, rel)) out[k] = v;
    } else {
      out[rel] = kjmtest::ReadFile(dir + rel);
    }
  }
  if (d != nullptr) closedir(d);
  return out;
}

std::string Difference(const std::map<std::string, std::string> &a, const std::map<std::string, std::string> &b) {
  std::string out;
  for (const auto &[k, v] : a)
    if (b.count(k) == 0 || b.at(k) != v) out += " " + k;
  for (const auto &[k, v] : b)
    if (a.count(k) == 0) out += " " + k + "(new)";
  return out;
}

// The command lock's semaphore set keyed from a file, or -1 when it has none yet.
int LockSet(const std::string &file) {
  const int32_t key = xcsFtok(file.c_str(), 'M');
  return key == -1 ? -1 : semget(key, 0, 0);
}
int LockValue(const std::string &file) {
  const int id = LockSet(file);
  return id < 0 ? 0 : semctl(id, 0, GETVAL);
}
int LockWaiters(const std::string &file) {
  const int id = LockSet(file);
  return id < 0 ? 0 : semctl(id, 0, GETZCNT);
}

// The common services of a command, for the children that call its modules.
SubpoolHandle StartServices() {
  SubpoolHandle mini = xcsIC_NULL_SUBPOOL;
  xcsInitialize(xcsINIT_CONNECT_OR_CREATE, 0, nullptr, nullptr, &mini);
  return mini;
}

// Holds a level of the command lock until the file argv[2] exists ("-" for the machine-wide lock alone).
KJM_CHILD(lock_holder) {
  StartServices();
  const char *qm = std::string(argv[1]) == "-" ? nullptr : argv[1];
  if (zslEnqueue(nullptr) != 0 || (qm != nullptr && zslEnqueue(qm) != 0)) return 1;
  kjmtest::ChildSignal("held");
  while (access(argv[2], F_OK) != 0) usleep(1000);
  if (qm != nullptr && zslDequeue(qm) != 0) return 2;
  return zslDequeue(nullptr) == 0 ? 0 : 3;
}

// Holds a queue manager's lock by its key file alone, as another command would, for the product user's commands.
KJM_CHILD(raw_queue_manager_lock) {
  const int id = semget(xcsFtok(argv[1], 'M'), 2, IPC_CREAT | 0660);
  uid_t uid;
  gid_t gid;
  struct semid_ds ds;
  if (id < 0 || !kjmtest::ProductUser(&uid, &gid) || semctl(id, 0, IPC_STAT, &ds) != 0) return 1;
  ds.sem_perm.uid = uid;
  ds.sem_perm.gid = gid;
  struct sembuf take[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
  if (semctl(id, 0, IPC_SET, &ds) != 0 || semop(id, take, 2) != 0) return 2;
  kjmtest::ChildSignal("held");
  while (access(argv[2], F_OK) != 0) usleep(1000);
  return 0;
}

void Interrupted(int) {}

// Waits for the machine-wide lock with a handler for SIGUSR1 that interrupts the wait.
KJM_CHILD(lock_waiter) {
  StartServices();
  struct sigaction action = {};
  action.sa_handler = Interrupted;  // no SA_RESTART: the wait returns EINTR
  sigaction(SIGUSR1, &action, nullptr);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
  kjmtest::ChildSignal("waiting");
  const ReturnCode rc = zslEnqueue(nullptr);
  kjmtest::ChildSignal(rc == 0 ? "held" : "failed");
  return rc == 0 && zslDequeue(nullptr) == 0 ? 0 : 1;
}

// The rules of the lock in one process: each step's code, and how often each level is held.
KJM_CHILD(lock_rules) {
  StartServices();
  const std::string machine = argv[1], queueManager = argv[2];
  auto state = [&] { return std::to_string(LockValue(machine)) + "/" + std::to_string(LockValue(queueManager)); };
  auto step = [&](const char *what, ReturnCode rc) {
    char line[128];
    std::snprintf(line, sizeof line, "%s %08X %s", what, rc, state().c_str());
    kjmtest::ChildSignal(line);
  };
  step("qm-first", zslEnqueue("QM1"));
  step("release-free", zslDequeue(nullptr));
  step("machine", zslEnqueue(nullptr));
  step("machine-again", zslEnqueue(nullptr));
  step("qm", zslEnqueue("QM1"));
  step("release-machine", zslDequeue(nullptr));
  step("machine-under-qm", zslEnqueue(nullptr));
  step("release-qm", zslDequeue("QM1"));
  kjmtest::ChildSignal("done");
  return 0;
}

// oooDisplayMessage (argv[2] a code) or oooDisplayObjMessage (argv[2] a code, argv[3] a type, argv[4] a
// name) with standard error in the file argv[1]; signals the result.
KJM_CHILD(show_message) {
  StartServices();
  FILE *err = std::freopen(argv[1], "w", stderr);
  if (err == nullptr) return 1;
  const ReturnCode code = static_cast<ReturnCode>(std::stoul(argv[2], nullptr, 0));
  ReturnCode rc = 0;
  if (argc == 3) {
    rc = oooDisplayMessage(code, xcsInserts(7, 0, "first", "second"));
  } else {
    ObjectSelector object{};
    object.ObjectType = static_cast<uint32_t>(std::stoul(argv[3], nullptr, 0));
    std::memset(object.ObjectName, ' ', sizeof object.ObjectName);
    std::memcpy(object.ObjectName, argv[4], std::strlen(argv[4]));
    rc = oooDisplayObjMessage(code, &object);
  }
  std::fflush(stderr);
  char line[32];
  std::snprintf(line, sizeof line, "rc=%08X", rc);
  kjmtest::ChildSignal(line);
  return 0;
}

class QueueManagerCommands : public QueueManagerFixture {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    RemoveCatalogue();
    if (HasFatalFailure()) return;
    // The machine-wide lock's directory as the first creation makes it: the product user's.
    // (The lock's own holders in the test, as root, would make it root's otherwise.)
    ASSERT_EQ(mkdir(Qm("@SYSTEM").c_str(), 0775), 0);
    ASSERT_TRUE(kjmtest::GiveToProductUser(Qm("@SYSTEM")));
    // These tests are of what crtkjm starts, not of the start: the stand-in records each run.
    ReplaceStartCommand(kjmtest::kStartCommandStandIn);
  }

  struct Outcome {
    int status;
    std::vector<Message> messages;
    std::string said;
  };
  Outcome Command(const std::vector<std::string> &words) {
    Outcome o;
    o.status = RunWithOutput(words, &o.said);
    o.messages = Messages(o.said);
    return o;
  }
  std::string Program(const std::string &name) const { return install_ + "/bin/" + name; }
  std::string Qm(const std::string &dir, const std::string &below = "") const {
    return path("qmgrs/" + dir + below);
  }
  std::string Stanzas() const { return kjmtest::ReadFile(path("kjs.ini")); }
  void ReplaceStartCommand(const std::string &script) {
    const std::string file = install_ + "/bin/strkjm";
    unlink(file.c_str());
    kjmtest::WriteFile(file, script);
    ASSERT_EQ(chmod(file.c_str(), 0755), 0);
  }
  static mode_t ModeOf(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

// A message of a command with its code as first number insert.
Message Coded(uint32_t id, uint32_t code) {
  Message m;
  m.id = id;
  m.arith1 = static_cast<long>(code);
  return m;
}

bool Same(const std::vector<Message> &got, const std::vector<Message> &wanted) {
  if (got.size() != wanted.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    const Message &g = got[i], &w = wanted[i];
    if (g.id != w.id || g.numberOnly != w.numberOnly) return false;
    if (!w.numberOnly && (g.arith1 != w.arith1 || (!w.text1.empty() && g.text1 != w.text1) ||
                          (!w.text2.empty() && g.text2 != w.text2)))
      return false;
  }
  return true;
}

Message Number(uint32_t id) {
  Message m;
  m.id = id;
  m.numberOnly = true;
  return m;
}

TEST_F(QueueManagerCommands, ACreatedQueueManagerHasItsStanzaTreesAndQmIniAndItsStartInCreateMode) {
  // With the authorization service: the start command is left out here.
  unsetenv("KJSNOAUT");
  ASSERT_EQ(unlink((install_ + "/bin/strkjm").c_str()), 0);
  const Outcome created = Command({"crtkjm", "QM1"});
  ASSERT_EQ(created.status, 0) << created.said;
  // The creation, and the start command missing; the service's module loaded without a word.
  ASSERT_EQ(created.messages.size(), 2u) << created.said;
  EXPECT_EQ(created.messages[0].id, 0x8001u) << created.said;
  EXPECT_EQ(created.messages[1].id, 0x5616u);
  EXPECT_EQ(created.messages[1].text1, Program("strkjm"));
  EXPECT_NE(Stanzas().find("QueueManager:\n   Name=QM1\n   Prefix=" + root() + "\n   Directory=QM1\n"),
            std::string::npos)
      << Stanzas();
  const std::string comment = "#*                                                                 *#\n";
  const std::string heading =
      "#*******************************************************************#\n"
      "#* Module Name: qm.ini                                             *#\n"
      "#* Type       : Veltrane queue manager configuration file          *#\n"
      "#  Function   : Define the configuration of a single queue manager *#\n" +
      comment +
      "#*******************************************************************#\n"
      "#* Notes      :                                                    *#\n"
      "#* 1) This file defines the configuration of the queue manager     *#\n" +
      comment + "#*******************************************************************#\n";
  const std::string log = "Log:\n   LogPrimaryFiles=3\n   LogSecondaryFiles=2\n   LogFilePages=1024\n"
                          "   LogType=CIRCULAR\n   LogBufferPages=17\n   LogPath=" + path("log/QM1/") + "\n";
  const std::string exits = "ExitPath:\n   ExitsDefaultPath=" + path("exits") + "\n";
  const std::string services = "Service:\n   Name=AuthorizationService\n   EntryPoints=9\n"
                               "ServiceComponent:\n   Service=AuthorizationService\n"
                               "   Name=Veltrane.UNIX.auth.service\n   Module=" + install_ + "/lib/akjzfu\n"
                               "   ComponentDataSize=0\n";
  EXPECT_EQ(kjmtest::ReadFile(Qm("QM1", "/qm.ini")), heading + exits + services + comment + comment + log);
  // The trees, with the sticky bit on every directory others write.
  for (const char *d : {"dce", "plugcomp", "isem", "esem", "msem", "shmem/PerQUEUE", "startprm",
                        "auth/queues/@MANGLED", "auth/procdef/@MANGLED", "auth/namelist/@MANGLED",
                        "auth/qmanager/@MANGLED", "@ipcc/isem", "@ipcc/esem", "@ipcc/msem", "@ipcc/shmem/PerQUEUE"})
    EXPECT_EQ(ModeOf(Qm("QM1", std::string("/") + d)), 0775u) << d;
  for (const std::string &d : {Qm("QM1", "/ssem"), Qm("QM1", "/errors"), Qm("QM1", "/@ipcc/ssem"),
                              Qm("@SYSTEM", "/ssem"), Qm("@SYSTEM", "/errors")})
    EXPECT_EQ(ModeOf(d), 01777u) << d;
  EXPECT_EQ(access(path("log/QM1").c_str(), F_OK), 0) << "no log";

  // Without the service (KJSNOAUT): no Service stanzas, and the start command runs in create mode.
  setenv("KJSNOAUT", "1", 1);
  ReplaceStartCommand(kjmtest::kStartCommandStandIn);
  const Outcome second = Command({"crtkjm", "A.B/C"});
  ASSERT_EQ(second.status, 0) << second.said;
  // Said on standard error too: every authority check passes.
  ASSERT_EQ(second.messages.size(), 2u) << second.said;
  EXPECT_EQ(second.messages[0].id, 0x10007120u);
  EXPECT_EQ(second.messages[0].text1, "A.B/C");
  EXPECT_EQ(second.messages[1].id, 0x8001u);
  EXPECT_EQ(kjmtest::ReadFile(Qm("A!B&C", "/qm.ini")), heading + "ExitPath:\n   ExitsDefaultPath=" + path("exits") +
                                                           "\n" + comment + comment +
                                                           std::regex_replace(log, std::regex("QM1"), "A!B&C"));
  EXPECT_NE(kjmtest::ReadFile(Qm("A!B&C", "/errors/AKJERR01.LOG")).find("AKJ7120"), std::string::npos);
  EXPECT_EQ(StartCommandRuns(), std::vector<std::string>{"-c A.B/C"});
  // The start ended the queue manager again.
  EXPECT_NE(kjmtest::ReadFile(Qm("A!B&C", "/qmstatus.ini")).find("CurrentStatus=EndedImmediately"), std::string::npos);
  EXPECT_TRUE(Processes().empty());
}

TEST_F(QueueManagerCommands, RefusedCommandLinesExitWithTheirCodeAndChangeNothing) {
  Create("QM1");
  const std::string crtkjm = Program("crtkjm");
  const auto usage = std::vector<Message>{Number(0x5600), Number(0x5601), Number(0x5602)};
  auto bad = [&](const char *word) {
    Message m = Coded(0x20007027, 0x7027);
    m.text1 = word;
    m.text2 = crtkjm;
    std::vector<Message> out{m};
    out.insert(out.end(), usage.begin(), usage.end());
    return out;
  };
  const std::string tooLong(49, 'Q');
  struct Case {
    std::vector<std::string> words;
    int status;
    std::vector<Message> messages;
  };
  const Case cases[] = {
      {{"crtkjm", "?"}, 0, usage},
      {{"crtkjm"}, 72, {Coded(0x20007048, 0x7048)}},
      {{"crtkjm", tooLong}, 72, {Coded(0x20007048, 0x7048)}},
      {{"crtkjm", "bad*name"}, 72, {Coded(0x20007048, 0x7048)}},
      {{"crtkjm", "-h", "500"}, 72, {Coded(0x20007048, 0x7048)}},  // the name became the value
      {{"crtkjm", "-h", "12x", "QM2"}, 21, {Coded(0x20007015, 0x7015)}},
      {{"crtkjm", "-h", "-5", "QM2"}, 21, {Coded(0x20007015, 0x7015)}},
      {{"crtkjm", "-t", "99999999999", "QM2"}, 18, {Coded(0x20007012, 0x7012)}},
      {{"crtkjm", "-x4294967297", "QM2"}, 22, {Coded(0x20007016, 0x7016)}},  // would wrap to 1
      {{"crtkjm", "-lp", "1", "QM2"}, 115, {Coded(0x20007073, 0x7073)}},
      {{"crtkjm", "-lf", "63", "QM2"}, 115, {Coded(0x20007073, 0x7073)}},
      {{"crtkjm", "-lf16385", "QM2"}, 115, {Coded(0x20007073, 0x7073)}},
      {{"crtkjm", "-ld", std::string(974, 'd'), "QM2"}, 100, {Coded(0x20007064, 0x7064)}},
      {{"crtkjm", "-c", "-q", "QM2"}, 37, {Coded(0x20007025, 0x7025)}},
      {{"crtkjm", "-u"}, 19, {Coded(0x20007013, 0x7013)}},
      {{"crtkjm", "-lq", "QM2"}, 39, bad("-lq")},
      {{"crtkjm", "-zy", "QM2"}, 39, {}},  // quiet: the bad argument says nothing
      {{"crtkjm", "-", "QM2"}, 39, bad("-")},
      {{"crtkjm", "QM2", "more"}, 39, bad("more")},
      {{"crtkjm", "-g", "kjmtestappsgroup", "QM2"}, 39, bad("kjmtestappsgroup")},  // 13 characters
      {{"crtkjm", "-g", "kjmtestother", "QM2"}, 157, {Coded(0x20008069, 0x709D)}},
      {{"crtkjm", "-g", "kjmtestbig", "QM2"}, 157, {Coded(0x20008069, 0x709D)}},
      {{"crtkjm", "-g", "nosuchgroup", "QM2"}, 155, {Coded(0x20008070, 0x709B)}},
      {{"crtkjm", "QM1"}, 8, {Coded(0x20008110, 0x7008)}},
      {{"crtkjm", "-qz", "QM1"}, 8, {}},
  };
  const auto before = Tree(root());
  const std::string stanzas = Stanzas();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.words.size() > 1 ? c.words[1].substr(0, 20) + " " + c.words.back().substr(0, 20) : "no words");
    const Outcome o = Command(c.words);
    EXPECT_EQ(o.status, c.status) << o.said;
    EXPECT_TRUE(Same(o.messages, c.messages)) << Describe(o.messages) << "\n" << o.said;
    if (c.messages.empty()) {
      EXPECT_EQ(o.said, "");
    }
    EXPECT_EQ(Difference(before, Tree(root())), "");
    EXPECT_EQ(Stanzas(), stanzas);
  }
  EXPECT_EQ(StartCommandRuns().size(), 1u) << "a refused command line started the queue manager";
}

// A directory where the creation must make its entries but the product user cannot write is named
// with what stands in the way, before anything is made and without a first-failure report: the data
// root (kjs.ini is rewritten beside itself) and the prefix's qmgrs, each root's with mode 0755.
TEST_F(QueueManagerCommands, ADirectoryTheProductUserCannotWriteIsNamedAndNothingIsMade) {
  for (const std::string &dir : {root(), path("qmgrs")}) {
    SCOPED_TRACE(dir);
    struct stat was;
    ASSERT_EQ(stat(dir.c_str(), &was), 0);
    ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const auto before = Tree(root());
    const std::string stanzas = Stanzas();
    const Outcome o = Command({"crtkjm", "QM2"});
    const auto after = Tree(root());
    ASSERT_EQ(chown(dir.c_str(), was.st_uid, was.st_gid), 0);
    ASSERT_EQ(chmod(dir.c_str(), was.st_mode & 07777), 0);
    EXPECT_EQ(o.status, 25) << o.said;
    Message named;
    named.id = 0x20008104;
    named.text1 = dir;
    named.text2 = "kjm";
    ASSERT_TRUE(Same(o.messages, {named, Coded(0x20007019, 0x7019)})) << Describe(o.messages) << "\n" << o.said;
    EXPECT_EQ(o.messages[0].text3, "it is owned by user root and group root with mode 0755");
    EXPECT_EQ(Difference(before, after), "");
    EXPECT_EQ(Stanzas(), stanzas);
  }
  EXPECT_TRUE(StartCommandRuns().empty());
}

TEST_F(QueueManagerCommands, AFailureAfterTheStanzaUndoesTheCreationAndADefaultThatCannotBeSetKeepsIt) {
  // The dead-letter queue's name is checked by the kernel's creation, after the stanza and the log's directory.
  auto before = Tree(root());
  const std::string stanzas = Stanzas();
  const Outcome badName = Command({"crtkjm", "-u", "bad*queue", "QM2"});
  EXPECT_EQ(badName.status, 19) << badName.said;
  // qm.ini, without the authorization service, was written before the store's creation failed.
  ASSERT_EQ(badName.messages.size(), 2u) << badName.said;
  EXPECT_EQ(badName.messages[0].id, 0x10007120u);
  EXPECT_TRUE(Same({badName.messages[1]}, {Coded(0x20007013, 0x7013)})) << Describe(badName.messages);
  EXPECT_EQ(Stanzas(), stanzas);
  // The machine-wide tree is the first creation's, whatever becomes of it.
  auto after = Tree(root());
  auto machineWide = [](const auto &entry) { return entry.first.starts_with("/qmgrs/@SYSTEM/"); };
  std::erase_if(before, machineWide);
  std::erase_if(after, machineWide);
  EXPECT_EQ(Difference(before, after), "");
  EXPECT_EQ(access(path("log/QM2").c_str(), F_OK), -1);

  // -q with a kjs.ini the product user cannot write once the stanza is there: the creation stands
  // (105) and the start in create mode still runs. The queue manager's lock, held here, stops the
  // command after its stanza while kjs.ini is taken from it.
  const std::string release = path("release"), dir = Qm("QM4");
  Child machine = Child::Start("lock_holder", {"-", release});
  ASSERT_TRUE(machine.WaitFor("held"));
  const pid_t create = Spawn({"crtkjm", "-q", "QM4"}, "", path("create.out"));
  ASSERT_TRUE(kjmtest::Eventually([&] { return LockWaiters(Qm("@SYSTEM")) == 1; }));
  // Its directories are made before it waits for the machine-wide lock.
  Child queueManager = Child::Start("raw_queue_manager_lock", {dir, release + "-qm"});
  ASSERT_TRUE(queueManager.WaitFor("held"));
  kjmtest::WriteFile(release, "");
  ASSERT_EQ(machine.Wait(), 0);
  ASSERT_TRUE(kjmtest::Eventually([&] { return LockWaiters(dir) == 1; }));
  ASSERT_NE(Stanzas().find("Name=QM4"), std::string::npos);
  ASSERT_EQ(chown(path("kjs.ini").c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(path("kjs.ini").c_str(), 0644), 0);
  kjmtest::WriteFile(release + "-qm", "");
  EXPECT_EQ(queueManager.Wait(), 0);
  EXPECT_EQ(Wait(create), 105);
  const std::vector<Message> said = Messages(kjmtest::ReadFile(path("create.out")));
  EXPECT_TRUE(Same(said, {Coded(0x20007069, 0x7069)}) || (said.size() == 2 && said[1].id == 0x20007069))
      << Describe(said);
  EXPECT_EQ(Stanzas().find("DefaultQueueManager"), std::string::npos);
  EXPECT_EQ(StartCommandRuns(), std::vector<std::string>{"-c QM4"});
  EXPECT_EQ(access(Qm("QM4", "/qm.ini").c_str(), F_OK), 0);
  // The report of the denied edit is the stanza file's.
  AllowFfst("XY019009");
}

TEST_F(QueueManagerCommands, TwoCreationsTogetherMakeOneQueueManagerAndTheLoserLeavesNothing) {
  const std::string release = path("release");
  Child holder = Child::Start("lock_holder", {"-", release});
  ASSERT_TRUE(holder.WaitFor("held"));
  const pid_t first = Spawn({"crtkjm", "QM2"}, "", path("first.out"));
  const pid_t second = Spawn({"crtkjm", "QM2"}, "", path("second.out"));
  // Both made their directories and wait for the machine-wide lock.
  ASSERT_TRUE(kjmtest::Eventually([&] { return LockWaiters(Qm("@SYSTEM")) == 2; }));
  kjmtest::WriteFile(release, "");
  EXPECT_EQ(holder.Wait(), 0);
  const int a = Wait(first), b = Wait(second);
  EXPECT_EQ(std::min(a, b), 0);
  EXPECT_EQ(std::max(a, b), 8);
  const std::vector<Message> loser = Messages(kjmtest::ReadFile(path(a == 8 ? "first.out" : "second.out")));
  EXPECT_TRUE(Same(loser, {Coded(0x20008110, 0x7008)})) << Describe(loser);
  // One directory is left, the one the stanza names.
  std::vector<std::string> dirs;
  for (const auto &[name, content] : Tree(path("qmgrs")))
    if (std::count(name.begin(), name.end(), '/') == 2 && name.back() == '/' && name != "/@SYSTEM/")
      dirs.push_back(name);
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_NE(Stanzas().find("Directory=" + dirs[0].substr(1, dirs[0].size() - 2) + "\n"), std::string::npos)
      << Stanzas();

  // A holder of the machine-wide lock that is killed leaves it free for the next command.
  Child killed = Child::Start("lock_holder", {"-", path("never")});
  ASSERT_TRUE(killed.WaitFor("held"));
  EXPECT_EQ(LockValue(Qm("@SYSTEM")), 1);
  killed.Kill(SIGKILL);
  killed.Wait();
  EXPECT_EQ(LockValue(Qm("@SYSTEM")), 0);
  EXPECT_EQ(Run({"crtkjm", "QM3"}), 0);
}

TEST_F(QueueManagerCommands, TheLockRefusesEveryWrongOrderAndASignalDoesNotEndItsWait) {
  Create("QM1");
  const std::string machine = Qm("@SYSTEM"), queueManager = Qm("QM1");
  for (const char *probe : {"ZS141000", "ZS142000", "ZS141003", "ZS141002"}) ExpectFfst(probe);
  Child rules = Child::Start("lock_rules", {machine, queueManager});
  // Each step: its code, then how many hold the machine-wide and the queue manager's lock.
  const char *expected[] = {"qm-first 40406109 0/0",        "release-free 40406109 0/0", "machine 00000000 1/0",
                            "machine-again 40406109 1/0",   "qm 00000000 1/1",           "release-machine 00000000 0/1",
                            "machine-under-qm 40406109 0/1", "release-qm 00000000 0/0"};
  for (const char *step : expected) EXPECT_TRUE(rules.WaitFor(step)) << step;
  EXPECT_TRUE(rules.WaitFor("done"));
  EXPECT_EQ(rules.Wait(), 0);

  // A waiter whose wait a handled signal interrupts waits on.
  const std::string release = path("release");
  Child holder = Child::Start("lock_holder", {"-", release});
  ASSERT_TRUE(holder.WaitFor("held"));
  Child waiter = Child::Start("lock_waiter");
  ASSERT_TRUE(waiter.WaitFor("waiting"));
  ASSERT_TRUE(kjmtest::Eventually([&] { return LockWaiters(machine) == 1; }));
  for (int i = 0; i < 5; ++i) {
    kill(waiter.pid(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(LockWaiters(machine), 1) << "the signal ended the wait";
  EXPECT_EQ(LockValue(machine), 1);
  kjmtest::WriteFile(release, "");
  EXPECT_TRUE(waiter.WaitFor("held"));
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(waiter.Wait(), 0);
  EXPECT_EQ(LockValue(machine), 0);
}

TEST_F(QueueManagerCommands, TheStartCommandsOutcomeIsTheCreationsExitStatus) {
  struct Case {
    int exit;     // the start command's
    int status;   // crtkjm's
    bool quiet;
  };
  const Case cases[] = {{0, 0, false}, {4, 4, false}, {5, 5, true}, {158, 0, false}, {3, 71, false}};
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.exit);
    ReplaceStartCommand("#!/bin/sh\necho \"$*\" >> \"$AKJ_DATA_ROOT/.kjmtest/strkjm-runs\"\nexit " +
                        std::to_string(c.exit) + "\n");
    const std::string qm = "QM" + std::to_string(++n);
    std::vector<std::string> words{"crtkjm", qm};
    if (c.quiet) words.insert(words.begin() + 1, "-z");
    const Outcome o = Command(words);
    EXPECT_EQ(o.status, c.status) << o.said;
    std::vector<uint32_t> ids;
    for (const Message &m : o.messages) ids.push_back(m.id);
    std::vector<uint32_t> wanted;
    if (!c.quiet) wanted = {0x10007120, 0x8001};
    // The default objects were not made: said also with -z.
    if (c.exit == 4 || c.exit == 5) wanted.push_back(0x20005617);
    EXPECT_EQ(ids, wanted) << o.said;
    EXPECT_EQ(StartCommandRuns().back(), std::string(c.quiet ? "-c -z " : "-c ") + qm);
    // The queue manager stays created whatever the start did.
    EXPECT_NE(Stanzas().find("Name=" + qm + "\n"), std::string::npos);
  }
  ExpectFfst("ZS085005");
}

TEST_F(QueueManagerCommands, RestrictedModeGivesTheSemaphoreDirectoriesToTheGroupAndTheLogTakesTheGivenSizes) {
  const Outcome o = Command({"crtkjm", "-q", "-g", "kjmtestapps", "-lp", "62", "-ls", "61", "-lf", "64", "QM1"});
  ASSERT_EQ(o.status, 0) << o.said;
  // The default was set after the change of group, as the product user again.
  EXPECT_NE(Stanzas().find("DefaultQueueManager:\n   Name=QM1\n"), std::string::npos) << Stanzas();
  const std::string ini = kjmtest::ReadFile(Qm("QM1", "/qm.ini"));
  EXPECT_NE(ini.find("RestrictedMode:\n   ApplicationGroup=kjmtestapps\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("   LogPrimaryFiles=62\n   LogSecondaryFiles=61\n   LogFilePages=64\n"), std::string::npos) << ini;
  struct stat st;
  ASSERT_EQ(stat(Qm("QM1", "/@ipcc/ssem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 03770u);
  uid_t kjm;
  gid_t kjmGroup;
  ASSERT_TRUE(kjmtest::ProductUser(&kjm, &kjmGroup));
  EXPECT_EQ(st.st_uid, kjm);
  EXPECT_EQ(st.st_gid, getgrnam("kjmtestapps")->gr_gid);
  EXPECT_EQ(ModeOf(Qm("QM1", "/ssem")), 01770u);
  struct stat machine;
  ASSERT_EQ(stat(path("kjs.ini").c_str(), &machine), 0);
  EXPECT_EQ(machine.st_uid, kjm);
}

TEST_F(QueueManagerCommands, ADeletionRemovesEverythingOfTheQueueManagerAndTheDefaultThatNamedIt) {
  ASSERT_EQ(Run({"crtkjm", "-q", "QM1"}), 0);
  Create("QM2");
  ASSERT_NE(Stanzas().find("DefaultQueueManager:\n   Name=QM1\n"), std::string::npos) << Stanzas();
  const auto withQM1 = Tree(root());
  // Another queue manager's deletion leaves the default alone.
  const Outcome other = Command({"dltkjm", "QM2"});
  EXPECT_EQ(other.status, 0) << other.said;
  EXPECT_TRUE(Same(other.messages, {Number(0x8002)}) || (other.messages.size() == 1 && other.messages[0].id == 0x8002))
      << Describe(other.messages);
  EXPECT_NE(Stanzas().find("DefaultQueueManager:"), std::string::npos);
  EXPECT_EQ(access(Qm("QM2").c_str(), F_OK), -1);
  // Part of QM1's tree removed by hand: completed, then removed with the rest.
  ASSERT_EQ(system(("rm -rf '" + Qm("QM1", "/@ipcc") + "' '" + Qm("QM1", "/errors") + "'").c_str()), 0);
  const Outcome deleted = Command({"dltkjm", "QM1"});
  EXPECT_EQ(deleted.status, 0) << deleted.said;
  EXPECT_EQ(deleted.messages.size(), 1u) << deleted.said;
  EXPECT_EQ(access(Qm("QM1").c_str(), F_OK), -1);
  EXPECT_EQ(access(path("log/QM1").c_str(), F_OK), -1);
  EXPECT_EQ(Stanzas().find("QueueManager:"), std::string::npos) << Stanzas();
  EXPECT_EQ(Stanzas().find("DefaultQueueManager"), std::string::npos) << Stanzas();
  (void)withQM1;
}

TEST_F(QueueManagerCommands, RefusedDeletionsExitWithTheirCodeAndRemoveNothing) {
  Create("QM1");
  const std::string dltkjm = Program("dltkjm");
  auto bad = [&](const char *word) {
    Message m = Coded(0x20007027, 0x7027);
    m.text1 = word;
    m.text2 = dltkjm;
    return std::vector<Message>{m, Number(0x5603)};
  };
  struct Case {
    std::vector<std::string> words;
    int status;
    std::vector<Message> messages;
    bool running = false;
  };
  const Case cases[] = {
      {{"dltkjm", "?"}, 0, {Number(0x5603)}},
      {{"dltkjm", "NOPE"}, 16, {Coded(0x20008118, 0x7010)}},
      {{"dltkjm", "-z", "NOPE"}, 16, {}},
      {{"dltkjm"}, 72, {Coded(0x20007048, 0x7048)}},
      {{"dltkjm", std::string(49, 'Q')}, 72, {Coded(0x20007048, 0x7048)}},
      // The options end at the name: a later "-z" is a word too many.
      {{"dltkjm", "QM1", "-z"}, 39, bad("-z")},
      {{"dltkjm", "-y", "QM1"}, 39, bad("-y")},
      {{"dltkjm", "/QM1"}, 39, bad("/QM1")},
      {{"dltkjm", "QM1"}, 5, {Coded(0x10008107, 0x7005)}, true},
  };
  const std::string stanzas = Stanzas();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.words.size() > 1 ? c.words[1].substr(0, 20) : "no words");
    if (c.running) Start("QM1");
    // The running queue manager writes its own files: only the deletion's are looked at then.
    const auto before = Tree(c.running ? path("qmgrs/QM1/auth") : root());
    const Outcome o = Command(c.words);
    EXPECT_EQ(o.status, c.status) << o.said;
    EXPECT_TRUE(Same(o.messages, c.messages)) << Describe(o.messages) << "\n" << o.said;
    if (c.messages.empty()) {
      EXPECT_EQ(o.said, "");
    }
    EXPECT_EQ(Difference(before, Tree(c.running ? path("qmgrs/QM1/auth") : root())), "");
    EXPECT_EQ(Stanzas(), stanzas);
    EXPECT_EQ(access(Qm("QM1", "/qm.ini").c_str(), F_OK), 0);
    if (c.running) End("QM1");
  }
}

TEST_F(QueueManagerCommands, TheMessagesModuleShowsTheTranslatedMessageAndTheObjectsNameAndType) {
  struct Case {
    const char *what;
    std::vector<std::string> args;  // code [type name]
    bool catalogue;
    std::string shown;  // "" for nothing
    const char *rc;
  };
  const std::string name48(48, 'N');
  const Case cases[] = {
      {"queue manager not available", {"0x2080080b"}, false, "AKJ7028\n", "rc=00000000"},
      {"the same, with the catalogue", {"0x2080080b"}, true, "AKJ7028: ", "rc=00000000"},
      {"security error", {"2063"}, false, "AKJ7047\n", "rc=00000000"},
      {"unexpected error", {"0x20800893"}, false, "AKJ7047\n", "rc=00000000"},
      {"a code of its own", {"0x20008110"}, false, "AKJ8110\n", "rc=00000000"},
      {"a local queue", {"0x20007027", "0x10001", "SYSTEM.DEFAULT.LOCAL.QUEUE"}, true,
       "AKJ7027: SYSTEM.DEFAULT.LOCAL.QUEUE qlocal", "rc=00000000"},
      {"a name of 48 characters", {"0x20007027", "1024", name48}, true, "AKJ7027: " + name48 + " namelist",
       "rc=00000000"},
      {"no such type", {"0x20007027", "3", "Q"}, true, "", "rc=20800893"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    setenv("AKJ_INSTALL_ROOT", c.catalogue ? KJM_STAGE_DIR : install_.c_str(), 1);
    const std::string out = path("message.out");
    std::vector<std::string> args{out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child child = Child::Start("show_message", args);
    EXPECT_TRUE(child.WaitFor(c.rc));
    EXPECT_EQ(child.Wait(), 0);
    std::string said = kjmtest::ReadFile(out);
    if (c.args.size() == 3) {
      // The catalogue wraps its lines where it likes.
      std::replace(said.begin(), said.end(), '\n', ' ');
      // The inserts of "Argument %3 of %4": compared as the two inserts alone, whatever the words around them.
      const size_t of = said.find(" of ");
      std::string only = said.substr(0, said.find(':') + 2);
      if (of != std::string::npos) {
        const size_t first = said.find(c.args[2]);
        only += said.substr(first, c.args[2].size()) + " " + said.substr(of + 4, said.find(' ', of + 4) - of - 4);
      }
      said = only;
    } else if (c.catalogue) {
      said = said.substr(0, 9);
    }
    EXPECT_EQ(said, c.shown);
  }
  setenv("AKJ_INSTALL_ROOT", install_.c_str(), 1);
}

}  // namespace
