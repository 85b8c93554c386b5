// Starting, testing and killing processes; what a process may ask about itself.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common_services.h"
#include "control_blocks.h"
#include "kjm_test.h"
#include "started_test.h"
#include "processes.h"

namespace {

using namespace std::chrono_literals;

std::string self_exe() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The argument block of xcsExecProgram: NUL-ended strings and an empty one.
std::string argument_block(const std::vector<std::string> &args) {
  std::string block;
  for (const auto &a : args) block += a + '\0';
  return block + '\0';
}

// The helper the tests start: writes what it finds about itself to argv[1],
// then exits with argv[2].
KJM_CHILD(describe_self) {
  struct stat null, fd;
  int onNull = 0;
  stat("/dev/null", &null);
  for (int i = 0; i < 3; ++i)
    if (fstat(i, &fd) == 0 && S_ISCHR(fd.st_mode) && fd.st_rdev == null.st_rdev) ++onNull;
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  std::string out = std::string("leader=") + (getsid(0) == getpid() ? "1" : "0") +
                    " null=" + std::to_string(onNull) +
                    " termblocked=" + (sigismember(&mask, SIGTERM) ? "1" : "0") +
                    " args=" + std::to_string(argc) + "\n";
  std::string tmp = std::string(argv[1]) + ".tmp";
  FILE *f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return 99;
  std::fputs(out.c_str(), f);
  std::fclose(f);
  std::rename(tmp.c_str(), argv[1]);
  return std::atoi(argv[2]);
}

KJM_CHILD(sleeper) {
  kjmtest::ChildSignal("ready");
  for (;;) pause();
}

class Processes : public kjmtest::StartedTest {
 protected:
  std::vector<std::string> helper(const std::string &out, int exitCode) {
    return {self_exe(), "--kjm-child", "describe_self", out, std::to_string(exitCode)};
  }
};

// ---- starting programs ----------------------------------------------------------

KJM_CHILD(start_detached) {
  // argv[1]: the helper's output file; argv[2]: "monitor" or "sigaction".
  if (std::strcmp(argv[2], "sigaction") == 0) setenv("AKJ_SIGCHLD_SIGACTION", "1", 1);
  SubpoolHandle h;
  if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h) != 0) return 100;
  // The application's own child: its exit status must stay the application's.
  pid_t own = fork();
  if (own == 0) _exit(42);
  std::string exe = self_exe();
  std::string args = argument_block({exe, "--kjm-child", "describe_self", argv[1], "0"});
  pid_t pid = 0;
  if (xcsExecProgram(exe.c_str(), xcsEXEC_NORMAL, args.data(), nullptr, xcsEXEC_DETACHED, 0, &pid) != 0)
    return 101;
  if (!kjmtest::Eventually([&] { return access(argv[1], F_OK) == 0; })) return 102;
  if (!kjmtest::Eventually([&] { return xcsCheckProcess(pid) == xecP_E_INVALID_PID; })) return 103;
  int status = 0;
  if (waitpid(own, &status, 0) != own || !WIFEXITED(status) || WEXITSTATUS(status) != 42) return 104;
  xcsTerminate(h, xcsTERM_NO_SUBPOOL);
  return 0;
}

class DetachedStart : public Processes, public ::testing::WithParamInterface<const char *> {};

TEST_P(DetachedStart, LeadsASessionOnDevNullAndIsReapedAloneOfAllChildren) {
  std::string out = path("detached.out");
  auto child = kjmtest::Child::Start("start_detached", {out, GetParam()});
  int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "101 refused, 102 never ran, 103 not reaped, 104 status stolen";
  EXPECT_EQ(kjmtest::ReadFile(out), "leader=1 null=3 termblocked=0 args=3\n");
}

INSTANTIATE_TEST_SUITE_P(Sigchld, DetachedStart, ::testing::Values("monitor", "sigaction"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param);
                         });

KJM_CHILD(start_attached_from_server) {
  // A server process keeps SIGTERM blocked for its monitor; the program it
  // starts must not inherit that.
  if (InitPrivateServices(0x2203) != 0) return 100;
  std::string exe = self_exe();
  std::string args = argument_block({exe, "--kjm-child", "describe_self", argv[1], "7"});
  pid_t pid = 0;
  if (xcsExecProgram(exe.c_str(), xcsEXEC_LOWER_PRIORITY, args.data(), nullptr, xcsEXEC_ATTACHED, 0,
                     &pid) != 0)
    return 101;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 102;
  TermPrivateServices();
  return WEXITSTATUS(status);
}

TEST_F(Processes, AttachedStartIsLeftToTheCallerAndSeesTerminateUnblocked) {
  std::string out = path("attached.out");
  auto child = kjmtest::Child::Start("start_attached_from_server", {out});
  int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  EXPECT_EQ(kjmtest::ReadFile(out), "leader=0 null=3 termblocked=0 args=3\n");
}

TEST_F(Processes, ArgumentListsUpTo127StringsStart) {
  std::string out = path("many.out");
  std::vector<std::string> args = helper(out, 5);
  while (args.size() < 127) args.push_back("x");
  std::string block = argument_block(args);
  pid_t pid = 0;
  ASSERT_EQ(xcsExecProgram(args[0].c_str(), xcsEXEC_NORMAL, block.data(), nullptr, xcsEXEC_ATTACHED, 0,
                           &pid),
            0u);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
  EXPECT_EQ(kjmtest::ReadFile(out), "leader=0 null=3 termblocked=0 args=125\n");

  args.push_back("x");
  block = argument_block(args);
  EXPECT_EQ(xcsExecProgram(args[0].c_str(), xcsEXEC_NORMAL, block.data(), nullptr, xcsEXEC_ATTACHED, 0,
                           &pid),
            static_cast<ReturnCode>(xecS_E_NONE));
}

TEST_F(Processes, RefusedStartsGiveTheirCodesAndStartNothing) {
  std::string exe = self_exe();
  std::string args = argument_block(helper(path("never.out"), 0));
  kjmtest::WriteFile(path("plain.txt"), "not a program");
  chmod(path("plain.txt").c_str(), 0644);
  const struct {
    const char *what;
    std::string program;
    uint16_t attribute, kind;
    ReturnCode expected;
  } cases[] = {
      {"a directory", root(), 1, xcsEXEC_ATTACHED, xecP_E_ACCESS_DENIED},
      {"no such file", path("missing"), 1, xcsEXEC_ATTACHED, xecP_E_PGM_NOT_FOUND},
      {"below a file", path("plain.txt") + "/x", 1, xcsEXEC_ATTACHED, xecP_E_PGM_NOT_FOUND},
      {"attribute 4", exe, 4, xcsEXEC_ATTACHED, xecP_E_INVALID_ATTR},
      {"attribute 0", exe, 0, xcsEXEC_DETACHED, xecP_E_INVALID_ATTR},
      {"kind 3", exe, 1, 3, xecP_E_INVALID_EXECFLAG},
  };
  for (const auto &c : cases) {
    pid_t pid = -7;
    EXPECT_EQ(xcsExecProgram(c.program.c_str(), c.attribute, args.data(), nullptr, c.kind, 0, &pid),
              c.expected)
        << c.what;
    EXPECT_EQ(pid, -7) << c.what;
  }
  EXPECT_NE(access(path("never.out").c_str(), F_OK), 0);
}

TEST_F(Processes, AnImageThatCannotBeRunIsReportedByTheStarter) {
  ExpectFfst("XC037005");
  std::string program = path("garbage");
  kjmtest::WriteFile(program, "\x7f" "ELF garbage");
  chmod(program.c_str(), 0755);
  pid_t pid = 0;
  ASSERT_EQ(xcsExecProgram(program.c_str(), xcsEXEC_NORMAL, nullptr, nullptr, xcsEXEC_ATTACHED, 0, &pid),
            0u);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == ENOEXEC) << status;
}

// ---- testing and killing --------------------------------------------------------

TEST_F(Processes, CheckProcessTellsALiveProcessFromAnEndedOne) {
  auto child = kjmtest::Child::Start("sleeper");
  ASSERT_TRUE(child.WaitFor("ready"));
  EXPECT_EQ(xcsCheckProcess(child.pid()), 0u);
  EXPECT_TRUE(xcsIsProcessAlive(child.pid()));
  child.Kill(SIGKILL);
  child.Wait();
  EXPECT_EQ(xcsCheckProcess(child.pid()), static_cast<ReturnCode>(xecP_E_INVALID_PID));
  EXPECT_FALSE(xcsIsProcessAlive(child.pid()));
  for (pid_t bad : {0, -1})
    EXPECT_EQ(xcsCheckProcess(bad), static_cast<ReturnCode>(xecP_E_INVALID_PID)) << bad;
  EXPECT_FALSE(xcsIsProcessAlive(-1)) << "-1 would ask about every process";
}

TEST_F(Processes, KillProgramEndsAProcessButNeverItselfInitOrAGroup) {
  for (pid_t bad : {pid_t{0}, pid_t{1}, pid_t{-1}, getpid()}) {
    pid_t p = bad;
    EXPECT_EQ(xcsKillProgram(&p), static_cast<ReturnCode>(xecP_E_INVALID_PID)) << bad;
  }
  auto child = kjmtest::Child::Start("sleeper");
  ASSERT_TRUE(child.WaitFor("ready"));
  pid_t p = child.pid();
  EXPECT_EQ(xcsKillProgram(&p), 0u);
  int status = child.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(xcsKillProgram(&p), static_cast<ReturnCode>(xecP_E_INVALID_PID));
}

KJM_CHILD(exits_at_once) { return 0; }

TEST_F(Processes, ACheckedKillActsOnlyOnTheProcessThatWasRecorded) {
  auto child = kjmtest::Child::Start("sleeper");
  ASSERT_TRUE(child.WaitFor("ready"));
  uint64_t start = 0;
  ASSERT_EQ(xcsQueryProcessStartTime(child.pid(), &start), 0u);
  EXPECT_NE(start, 0u);
  EXPECT_EQ(xcsCheckProcessIdentity(child.pid(), start), 0u);

  // Another start time stands for a process that took over a reused id.
  EXPECT_EQ(xcsCheckProcessIdentity(child.pid(), start + 1), static_cast<ReturnCode>(xecP_E_INVALID_PID));
  EXPECT_EQ(xcsKillProcessChecked(child.pid(), start + 1, SIGKILL),
            static_cast<ReturnCode>(xecP_E_INVALID_PID));
  EXPECT_EQ(xcsCheckProcess(child.pid()), 0u) << "the newcomer was not touched";

  EXPECT_EQ(xcsKillProcessChecked(child.pid(), start, SIGKILL), 0u);
  int status = child.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(xcsCheckProcessIdentity(child.pid(), start), static_cast<ReturnCode>(xecP_E_INVALID_PID));
  EXPECT_EQ(xcsKillProcessChecked(child.pid(), start, SIGKILL),
            static_cast<ReturnCode>(xecP_E_INVALID_PID));
  EXPECT_EQ(xcsKillProcessChecked(getpid(), 0, SIGKILL), static_cast<ReturnCode>(xecP_E_INVALID_PID));
}

TEST_F(Processes, AnEndedButUnreapedProcessHasEndedAndHasNoIdentity) {
  auto child = kjmtest::Child::Start("exits_at_once");
  uint64_t start = 0;
  xcsQueryProcessStartTime(child.pid(), &start);
  ASSERT_TRUE(kjmtest::Eventually([&] {
    char state = 0, buffer[512];
    FILE *f = std::fopen(("/proc/" + std::to_string(child.pid()) + "/stat").c_str(), "r");
    if (f == nullptr) return false;
    bool zombie = std::fgets(buffer, sizeof buffer, f) != nullptr &&
                  std::sscanf(std::strrchr(buffer, ')') + 1, " %c", &state) == 1 && state == 'Z';
    std::fclose(f);
    return zombie;
  }));
  // Signal 0 still reaches a zombie, but it holds nothing any more: clean-up
  // after it must not wait for its parent to reap it.
  EXPECT_EQ(xcsCheckProcess(child.pid()), static_cast<ReturnCode>(xecP_E_INVALID_PID));
  EXPECT_FALSE(xcsIsProcessAlive(child.pid()));
  EXPECT_EQ(xcsCheckProcessIdentity(child.pid(), start), static_cast<ReturnCode>(xecP_E_INVALID_PID));
  child.Wait();
}

// ---- what a process may ask -----------------------------------------------------

TEST_F(Processes, ProgramNameIsTheShortCommandName) {
  std::string comm = kjmtest::ReadFile("/proc/self/comm");
  comm.erase(comm.find('\n'));
  char buffer[64];
  for (int round = 0; round < 2; ++round) {  // the second comes from the cache
    ASSERT_EQ(xihQueryProgramName(buffer, sizeof buffer, 0), 0);
    EXPECT_EQ(std::string(buffer), comm);
  }
  ASSERT_EQ(xihQueryProgramName(buffer, 4, 0), 0);
  EXPECT_EQ(std::string(buffer), comm.substr(0, 3));
}

TEST_F(Processes, QueryValuesOfTheMiniSubpool) {
  ExpectFfst("XC019001");
  const std::string user(CSCtrl->UserName, strnlen(CSCtrl->UserName, 8));
  const std::string pidText = std::to_string(getpid());
  std::string comm = kjmtest::ReadFile("/proc/self/comm");
  comm.erase(comm.find('\n'));
  const std::string install = KJM_STAGE_DIR;
  const struct {
    uint16_t id;
    std::string value;
    uint16_t length;
  } texts[] = {
      {xcsQV_USER_NAME, user, static_cast<uint16_t>(user.size())},
      {xcsQV_BIN_DIRECTORY, install + "/bin", static_cast<uint16_t>(install.size() + 4)},
      {xcsQV_REAL_UID, std::to_string(getuid()), 0},
      {xcsQV_DATA_DIRECTORY, root(), 0},
      {xcsQV_DATA_ROOT, root(), 0},
      {xcsQV_PROCESS_ID_TEXT, pidText, 0},
      {xcsQV_PROGRAM_NAME, comm, 0},
      {xcsQV_LIB_DIRECTORY, install + "/lib", 0},
      {xcsQV_INSTALL_ROOT, install, 0},
  };
  for (const auto &t : texts) {
    char buffer[2048];
    std::memset(buffer, 'x', sizeof buffer);
    uint16_t length = sizeof buffer;
    ASSERT_EQ(xcsQueryValueForSubpool(xcsIC_MINI_SUBPOOL, t.id, buffer, &length), 0u) << t.id;
    EXPECT_EQ(std::string(buffer, length), t.value) << t.id;
    EXPECT_EQ(buffer[length], '\0') << "the rest is zeroed, selector " << t.id;
    EXPECT_EQ(buffer[sizeof buffer - 1], '\0') << t.id;
  }

  // Cut texts: the full length for the process's own values, the copied one for directories.
  // (One byte is short for any process id, whatever number the test runs under.)
  char tiny[1];
  uint16_t length = sizeof tiny;
  EXPECT_EQ(xcsQueryValueForSubpool(xcsIC_MINI_SUBPOOL, xcsQV_PROCESS_ID_TEXT, tiny, &length),
            static_cast<ReturnCode>(xecU_W_TRUNCATED));
  EXPECT_EQ(length, pidText.size());
  EXPECT_EQ(std::string(tiny, 1), pidText.substr(0, 1));
  char small[3];
  length = sizeof small;
  EXPECT_EQ(xcsQueryValueForSubpool(xcsIC_MINI_SUBPOOL, xcsQV_INSTALL_ROOT, small, &length),
            static_cast<ReturnCode>(xecU_W_TRUNCATED));
  EXPECT_EQ(length, 3u);

  uint32_t pid = 0;
  length = sizeof pid;
  EXPECT_EQ(xcsQueryValueForSubpool(xcsIC_MINI_SUBPOOL, xcsQV_PROCESS_ID, &pid, &length), 0u);
  EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(length, 4u);
  length = 2;
  EXPECT_EQ(xcsQueryValueForSubpool(xcsIC_MINI_SUBPOOL, xcsQV_PROCESS_ID, small, &length),
            static_cast<ReturnCode>(xecU_W_TRUNCATED));
  EXPECT_EQ(length, 4u);

  char zeros[64];
  std::memset(zeros, 'x', sizeof zeros);
  length = sizeof zeros;
  EXPECT_EQ(xcsQueryValueForSubpool(xcsIC_MINI_SUBPOOL, xcsQV_ZEROS, zeros, &length), 0u);
  EXPECT_EQ(length, 40u);
  EXPECT_EQ(std::string(zeros, sizeof zeros), std::string(sizeof zeros, '\0'));
  std::memset(zeros, 'x', sizeof zeros);
  length = 10;
  EXPECT_EQ(xcsQueryValueForSubpool(xcsIC_MINI_SUBPOOL, xcsQV_NOTHING, zeros, &length), 0u);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(std::string(zeros, 10), std::string(10, '\0'));

  for (uint16_t id : {7, 8, 9, 17, 0}) {
    length = sizeof zeros;
    EXPECT_EQ(xcsQueryValueForSubpool(xcsIC_MINI_SUBPOOL, id, zeros, &length),
              static_cast<ReturnCode>(xecU_E_ATTR_NOT_FOUND))
        << id;
  }
  length = 0;
  EXPECT_EQ(xcsQueryValueForSubpool(xcsIC_MINI_SUBPOOL, xcsQV_USER_NAME, zeros, &length),
            static_cast<ReturnCode>(xecU_E_INVALID_LENGTH));
  length = sizeof zeros;
  EXPECT_EQ(xcsQueryValueForSubpool(xcsIC_MINI_SUBPOOL, xcsQV_CREATOR_PID, zeros, &length),
            static_cast<ReturnCode>(xecL_E_INVALID_TYPE));
}

TEST_F(Processes, QueryValuesOfTheSystemAndSharedHandles) {
  char buffer[2048];
  uint16_t length = sizeof buffer;
  ASSERT_EQ(xcsQueryValueForSubpool(xcsIC_SYSTEM_SUBPOOL, xcsQV_DATA_DIRECTORY, buffer, &length), 0u);
  EXPECT_EQ(std::string(buffer, length), root() + "/qmgrs/@SYSTEM");
  length = sizeof buffer;
  ASSERT_EQ(xcsQueryValueForSubpool(xcsIC_SYSTEM_SUBPOOL, xcsQV_DATA_ROOT, buffer, &length), 0u);
  EXPECT_EQ(std::string(buffer, length), root());
  // A shared subpool this process is not connected to has no values to give.
  const SubpoolHandle shared = {xcsSUBPOOL_KIND_SHARED, 64, 0x2203, 12345};
  for (uint16_t id : {xcsQV_DATA_DIRECTORY, xcsQV_DATA_ROOT, xcsQV_CREATOR_PID}) {
    length = sizeof buffer;
    EXPECT_EQ(xcsQueryValueForSubpool(shared, id, buffer, &length),
              static_cast<ReturnCode>(xecU_E_ATTR_NOT_FOUND))
        << id;
  }
  length = sizeof buffer;
  EXPECT_EQ(xcsQueryValueForSubpool(shared, xcsQV_PROCESS_ID_TEXT, buffer, &length), 0u)
      << "values of the process need no subpool";
}

TEST(ProcessesBare, QueryValueBeforeInitialisationIsRefused) {
  char buffer[16];
  uint16_t length = sizeof buffer;
  EXPECT_EQ(xcsQueryValueForSubpool(xcsIC_MINI_SUBPOOL, xcsQV_USER_NAME, buffer, &length),
            static_cast<ReturnCode>(xecC_E_NOT_INIT));
}

}  // namespace
