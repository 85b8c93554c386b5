// A queue manager run as a user runs one, for the tests of whole queue managers:
// crtkjm creates it, akjzxma0 runs it (with its agent, log writer and
// checkpoint process) and dltkjm deletes it, from an install tree of the
// test's own: the staged programs (crtkjm runs strkjm in create mode, which
// defines the default objects and ends the queue manager with endkjm), with a
// stand-in for those not built yet (the workload-manager server, the channel
// initiator, and the repository manager where it is not staged).
#ifndef KJM_TESTS_QUEUE_MANAGER_FIXTURE_H
#define KJM_TESTS_QUEUE_MANAGER_FIXTURE_H

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exit_status.h"
#include "crash_points.h"
#include "kjm_test.h"

extern char **environ;

namespace kjmtest {

// The control commands work as the product user.
inline ProductUserNeed kQueueManagerFixtureNeedsProductUser;

// A stand-in of the start command in create mode, for the tests of what crtkjm
// starts (as crtkjm runs it: "-c", "-z" when given, the name): the controller
// started in create mode, waited for until an application can connect, and
// ended again. Each run appends its arguments to .kjmtest/strkjm-runs under the
// data root.
constexpr const char *kStartCommandStandIn = R"sh(#!/bin/sh
bin=$(dirname "$0")
eval qm=\${$#}
echo "$*" >> "$AKJ_DATA_ROOT/.kjmtest/strkjm-runs"
"$bin/akjzxma0" -m "$qm" -c > /dev/null 2>&1 &
controller=$!
until "$bin/kjmdemo" -s "" "$qm" > /dev/null 2>&1; do
  kill -0 $controller 2> /dev/null || { wait $controller; exit 5; }
  sleep 0.02
done
"$bin/kjmdemo" -e 1 -w "$qm" > /dev/null || exit 4
wait $controller
)sh";


constexpr const char *kQM = "RUN.QM";
constexpr const char *kDir = "RUN!QM";

// Every file of a directory tree, for finding what a run left.
inline void Files(const std::string &dir, std::vector<std::string> *out) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string p = dir + "/" + name;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) Files(p, out);
    else out->push_back(p);
  }
  closedir(d);
}

class QueueManagerFixture : public KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    if (HasFatalFailure()) return;
    MakeInstallTree();
  }
  // Links the staged program into the install tree's bin (as linkName when one is given); fails the
  // test when the program is not built.
  void LinkStaged(const std::string &program, const std::string &linkName = "") {
    const std::string staged = std::string(KJM_STAGE_DIR) + "/bin/" + program;
    ASSERT_EQ(access(staged.c_str(), X_OK), 0) << program << " is not built";
    const std::string link = install_ + "/bin/" + (linkName.empty() ? program : linkName);
    ASSERT_EQ(symlink(staged.c_str(), link.c_str()), 0) << link;
  }
  // The install tree: the staged programs and libraries, stand-ins for the programs not built yet.
  void MakeInstallTree() {
    install_ = path("install");
    const std::string bin = install_ + "/bin";
    ASSERT_EQ(mkdir(install_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(symlink((std::string(KJM_STAGE_DIR) + "/lib").c_str(), (install_ + "/lib").c_str()), 0);
    if (access((std::string(KJM_STAGE_DIR) + "/bin/akjzlaa0").c_str(), X_OK) != 0)
      GTEST_SKIP() << "the agent program akjzlaa0 is not built yet";
    for (const char *p :
         {"akjzxma0", "akjzlaa0", "akjhasmx", "akjzllp0", "crtkjm", "dltkjm", "strkjm", "endkjm", "kjmdemo"})
      ASSERT_NO_FATAL_FAILURE(LinkStaged(p));
    // The commands built so far that not every test needs.
    for (const char *p : {"setkjaut", "dspkjaut", "dspkjtrn", "rsvkjtrn", "dspkjfls", "rcdkjimg", "rcrkjobj",
                          "runkjtrm", "runkjtmc"}) {
      const std::string staged = std::string(KJM_STAGE_DIR) + "/bin/" + p;
      if (access(staged.c_str(), X_OK) == 0) {
        ASSERT_EQ(symlink(staged.c_str(), (bin + "/" + p).c_str()), 0);
      }
    }
    for (const char *p : {"akjzlwa0", "akjrrmfa"}) {
      const std::string staged = std::string(KJM_STAGE_DIR) + "/bin/" + p;
      const std::string target = access(staged.c_str(), X_OK) == 0 ? staged : std::string(KJM_TEST_STAND_IN);
      ASSERT_EQ(symlink(target.c_str(), (bin + "/" + p).c_str()), 0);
    }
    // The channel initiator the controller starts stays the stand-in, which ends at its stop file;
    // the initiator's own tests run the real one beside it.
    ASSERT_EQ(symlink(KJM_TEST_STAND_IN, (bin + "/runkjchi").c_str()), 0);
    setenv("AKJ_INSTALL_ROOT", install_.c_str(), 1);
    // No authorization service is built yet: the queue manager is made without one.
    setenv("KJSNOAUT", "1", 1);
    // The create and delete commands work as kjm, as an installed product's data root lets them.
    uid_t kjm;
    gid_t group;
    ASSERT_TRUE(ProductUser(&kjm, &group)) << "the product user kjm is not known to this test";
    ASSERT_TRUE(GiveToProductUser(root()) && GiveToProductUser(path("kjs.ini")));
  }
  // The install tree's lib without the catalogue: every message shows as its number (and inserts).
  void RemoveCatalogue() {
    const std::string lib = install_ + "/lib";
    ASSERT_EQ(unlink(lib.c_str()), 0);
    ASSERT_EQ(mkdir(lib.c_str(), 0755), 0);
    DIR *d = opendir((std::string(KJM_STAGE_DIR) + "/lib").c_str());
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || name == "locale") continue;
      ASSERT_EQ(symlink((std::string(KJM_STAGE_DIR) + "/lib/" + name).c_str(), (lib + "/" + name).c_str()), 0);
    }
    closedir(d);
  }
  // The arguments of each run of the start command, one line each.
  std::vector<std::string> StartCommandRuns() const {
    std::vector<std::string> runs;
    std::istringstream in(ReadFile(path(".kjmtest/strkjm-runs")));
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
  }
  void TearDown() override {
    KillAll();
    // The stand-ins end at their stop files.
    for (const char *p : {"akjzlwa0", "akjrrmfa", "runkjchi"}) kjmtest::WriteFile(path(std::string(p) + ".stop"), "");
    KjmTest::TearDown();
  }

  /*
   * Starts a program of the install tree with the test's environment and,
   * beyond it, the crash point armed; a process that meets it leaves its
   * name in the file PointMetFile names.
   */
  pid_t Spawn(const std::vector<std::string> &words, const std::string &point = "", const std::string &output = "") {
    std::vector<std::string> copy = words;
    copy[0] = install_ + "/bin/" + copy[0];
    std::vector<char *> argv;
    for (std::string &w : copy) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char **e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
    if (!point.empty()) {
      envStore.push_back(std::string(xcsCRASH_POINT_VARIABLE) + "=" + point);
      envStore.push_back(std::string(xcsCRASH_MARK_VARIABLE) + "=" + PointMetFile());
    }
    std::vector<char *> envp;
    for (std::string &e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    // With an output file, standard output and standard error go there, one after the other.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty()) {
      posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = -1;
    if (!runAsProduct_) {
      EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0) << words[0];
    } else {
      // The product's installation: every program of the queue manager as user and group "kjm".
      const uid_t uid = productUid_;
      const gid_t gid = productGid_;
      pid = fork();
      if (pid == 0) {
        if (!output.empty()) {
          const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
          }
        }
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
      }
      EXPECT_GT(pid, 0) << words[0];
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  /*
   * Runs the queue manager's programs from here on as the product's user and
   * group "kjm", as an installation does, so that an application of that
   * identity may share its files; skips without that user or group, or when
   * this process cannot change identity.
   */
  void RunQueueManagerAsProduct() {
    const passwd *pw = getpwnam("kjm");
    const group *gr = getgrnam("kjm");
    if (pw == nullptr || gr == nullptr) GTEST_SKIP() << "the machine has no user and group \"kjm\"";
    if (geteuid() != 0) GTEST_SKIP() << "only root can run the queue manager as \"kjm\"";
    productUid_ = pw->pw_uid;
    productGid_ = gr->gr_gid;
    runAsProduct_ = true;
    // The data root is the installation's: its files are the product user's.
    std::vector<std::string> files;
    Files(root(), &files);
    for (const std::string &f : files) ASSERT_EQ(lchown(f.c_str(), productUid_, productGid_), 0) << f;
    for (const char *d : {"", "/errors", "/trace", "/qmgrs", "/log", "/exits", "/conv", "/conv/table"})
      ASSERT_EQ(chown((root() + d).c_str(), productUid_, productGid_), 0) << d;
  }
  std::string PointMetFile() const { return path("crash-point-met"); }
  bool PointMet() const { return access(PointMetFile().c_str(), F_OK) == 0; }
  static int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return kjmtest::ExitCode(status);
  }
  int Run(const std::vector<std::string> &words) { return Wait(Spawn(words)); }
  // The exit status; what the program wrote on both its streams in *output.
  int RunWithOutput(const std::vector<std::string> &words, std::string *output) {
    const std::string file = path("program.out");
    const int status = Wait(Spawn(words, "", file));
    *output = ReadFile(file);
    return status;
  }

  void Create(const std::string &qm = kQM) { ASSERT_EQ(Run({"crtkjm", qm}), 0); }
  // Starts the controller and waits until an application can connect.
  void Start(const std::string &qm = kQM) {
    controller_ = Spawn({"akjzxma0", "-m", qm, "-c"});
    ASSERT_GT(controller_, 0);
    ASSERT_TRUE(Eventually([&] { return Run({"kjmdemo", "-s", "", qm}) == 0; }, std::chrono::seconds(120)))
        << "the queue manager did not start";
  }
  int Steps(const std::string &steps, const std::string &qm = kQM) { return Run({"kjmdemo", "-s", steps, qm}); }
  // A controlled end: the end request answered and the controller's exit.
  void End(const std::string &qm = kQM) {
    EXPECT_EQ(Run({"kjmdemo", "-e", "0", qm}), 0);
    EXPECT_EQ(Wait(controller_), 0);
    controller_ = -1;
  }
  // The directory of a queue manager's name: "." becomes "!" and "/" becomes "&".
  static std::string DirectoryOf(std::string qm) {
    for (char &c : qm) c = c == '.' ? '!' : c == '/' ? '&' : c;
    return qm;
  }

  /*
   * Every process of this test's queue manager: those whose environment
   * names its data root; with queueManagerOnly, only the controller and what
   * it started, directly or through others of them: not the applications
   * this process started, nor what those start and end again (a leak
   * checker's helper process, say).
   */
  std::vector<pid_t> Processes(bool queueManagerOnly = false) const {
    std::vector<pid_t> marked;
    std::map<pid_t, pid_t> parents;
    const std::string mark = "AKJ_DATA_ROOT=" + root();
    DIR *d = opendir("/proc");
    while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0 || pid == getpid()) continue;
      std::ifstream env("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
      bool ours = false;
      for (std::string entry; !ours && std::getline(env, entry, '\0');) ours = entry == mark;
      if (!ours) continue;
      marked.push_back(pid);
      // pid (name) state ppid ...: the name may hold blanks, the last ')' ends it.
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      const size_t close = line.rfind(')');
      if (close != std::string::npos) {
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent) parents[pid] = parent;
      }
    }
    if (d != nullptr) closedir(d);
    if (!queueManagerOnly) return marked;
    std::vector<pid_t> out;
    for (const pid_t pid : marked) {
      pid_t p = pid;
      for (size_t depth = 0; depth <= marked.size() && p != controller_;) {
        const auto up = parents.find(p);
        p = up != parents.end() ? up->second : 0;
        if (p <= 0) break;
        ++depth;
      }
      if (controller_ > 0 && p == controller_) out.push_back(pid);
    }
    return out;
  }
  /*
   * SIGKILL to every process of the queue manager, as a power cut ends them
   * all, in rounds until none is left (a process forked while the list was
   * read is not on it); the controller and any other child of this process
   * that ended are reaped (the crash helpers make this process the
   * subreaper of what the controller started).
   */
  // The reports a queue manager killed as a whole hands on at its next start.
  void AllowKilledQueueManagerReports() {
    for (const char *p : {"XC027042", "XC027048", "XC027049", "HL006005", "HL004001", "HL011001", "AT010003",
                          "AT057002", "ZX005015", "ZX005018"})
      AllowFfst(p);
  }
  void KillAll() {
    const bool gone = Eventually([&] {
      const std::vector<pid_t> left = Processes();
      for (pid_t p : left) kill(p, SIGKILL);
      return left.empty();
    });
    EXPECT_TRUE(gone) << "a process of the queue manager outlived every kill";
    if (controller_ > 0) Wait(controller_);
    controller_ = -1;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  std::string ErrorLog() const { return ReadFile(path(std::string("qmgrs/") + kDir + "/errors/AKJERR01.LOG")); }
  std::string Status() const { return ReadFile(path(std::string("qmgrs/") + kDir + "/qmstatus.ini")); }

  std::string install_;
  pid_t controller_ = -1;
  bool runAsProduct_ = false;
  uid_t productUid_ = 0;
  gid_t productGid_ = 0;
};

/*
 * The same for the tests that kill processes of the queue manager at named
 * crash points: skipped in a build without them; the reports that killed
 * processes earn are expected (a dead holder's mutexes and the log writer's
 * requests handed on to the next taker, a dead agent, the repair of the
 * commit a killed agent left recorded, and of the transaction-table change
 * it left half done).
 */
class KilledQueueManagerFixture : public QueueManagerFixture {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
#if !(defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS)
    GTEST_SKIP() << "the crash points are built only with KJM_CRASH_POINTS";
#endif
    for (const char *p : {"XC027042", "XC027048", "XC027049", "HL006005", "HL004001", "HL011001", "AT010003",
                          "AT057002", "ZX005015", "ZX005018"})
      AllowFfst(p);
  }
};

}  // namespace kjmtest

#endif
