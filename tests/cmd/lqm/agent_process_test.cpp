// The agent pool and the agent process as real processes: a connect makes
// the controller start akjzlaa0 with its parameter file and a thread of it
// serves the connection; the identity is the kernel's; the repository gate;
// an idle agent ends and is removed; a killed agent is reported once and its
// connections released; a fault ends one connection only; the agent's
// command line and parameter file refuse what they must.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "agent_fixture.h"
#include "agent_parameter_file.h"

namespace kjmtest {
namespace {

using std::chrono::seconds;

constexpr uint32_t kServing = zxaSTATE_READY | zxaSTATE_SERVING;

std::string CommandLine(pid_t pid) { return ReadFile("/proc/" + std::to_string(pid) + "/cmdline"); }

TEST_F(AgentTest, ALibraryConnectStartsAnAgentWithItsParameterFileAndAThreadOfItServesTheConnection) {
  Start({"-c", "-m", kProgramQM});
  ASSERT_TRUE(Started()) << ErrorLog();
  const auto [cc, rs] = LibraryConnect("app");
  EXPECT_EQ(cc, 0);
  EXPECT_EQ(rs, 0);
  const auto seen = Inspect();
  EXPECT_EQ(Number(seen, "agents"), 1);
  EXPECT_EQ(Number(seen, "started"), 1);
  EXPECT_EQ(Number(seen, "agent.threaded"), 1);
  EXPECT_EQ(Number(seen, "agent.threads"), 1) << "one connection thread served it";
  EXPECT_EQ(static_cast<uint32_t>(Number(seen, "agent.state")) & kServing, kServing);
  const pid_t agent = Number(seen, "agent.pid");
  ASSERT_GT(agent, 0);
  EXPECT_EQ(CommandLine(agent), std::string("akjzlaa0\0-mQM\0-fip0\0", 20));
  EXPECT_FALSE(Exists("qmgrs/QM/startprm/ip0")) << "the agent removes its parameter file";
  Release("app");
  EndNow();
}

TEST_F(AgentTest, TheStartAgentReplyNamesAgentAndLinksAndTheConnectionIsTheKernelsUserNotTheClaim) {
  Start({"-c", "-m", kProgramQM});
  ASSERT_TRUE(Started()) << ErrorLog();
  const auto reply = Raw("forger", {"stranger", "forged"});
  EXPECT_EQ(Number(reply, "cc"), 0);
  EXPECT_EQ(Number(reply, "reason"), 0);
  EXPECT_NE(Number(reply, "token"), 0);
  EXPECT_EQ(Number(reply, "ecpid"), pid_);
  EXPECT_GT(Number(reply, "agentpid"), 0);
  EXPECT_EQ(reply.at("qmname"), "padded");
  EXPECT_GT(Number(reply, "tag"), 0);
  EXPECT_EQ(Number(reply, "threaded"), 1);
  EXPECT_EQ(reply.at("ownlink"), "set");
  EXPECT_EQ(reply.at("agentlink"), "set");
  EXPECT_EQ(reply.at("sets"), "valid");
  EXPECT_EQ(reply.at("zrst"), "ZRST/0");
  const auto seen = Inspect();
  EXPECT_EQ(Number(seen, "agent.pid"), Number(reply, "agentpid"));
  EXPECT_EQ(Number(seen, "acd0.uid"), static_cast<int>(kStranger)) << "claimed 0";
  EXPECT_EQ(Number(seen, "acd0.gid"), static_cast<int>(kStranger));
  EXPECT_EQ(Number(seen, "acd0.pid"), Number(reply, "pid")) << "claimed 1";
  EXPECT_NE(seen.at("acd0.user"), "root");
  EXPECT_NE(seen.at("acd0.user"), "someone");

  // Without a proof nothing is connected, whatever the request says.
  const auto unproved = Raw("unproved", {"noproof"});
  EXPECT_EQ(Number(unproved, "cc"), 2);
  EXPECT_EQ(Number(unproved, "reason"), KJRC_NOT_AUTHORIZED);
  EXPECT_EQ(Number(unproved, "token"), 0);
  EXPECT_EQ(Number(Inspect(), "agents"), 1) << "no agent for it";
  Release("forger");
  Release("unproved");
  EndNow();
}

TEST_F(AgentTest, AnEndAgentRequestEndsOnlyAConnectionOfTheProvedProcessThatSendsIt) {
  Start({"-c", "-m", kProgramQM});
  ASSERT_TRUE(Started()) << ErrorLog();
  const auto holder = Raw("holder", {});
  ASSERT_EQ(Number(holder, "cc"), 0);
  const std::string token = holder.at("token"), pid = holder.at("pid");
  // Another process names the holder's connection: without a proof it is
  // refused, with its own proof it finds nothing of its own to end.
  struct Case {
    const char *tag, *how;
    int compCode, reason;
  } const cases[] = {{"unproved", "noproof", 2, KJRC_NOT_AUTHORIZED}, {"other", "proof", 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tag);
    Child sender = Child::Start("end_agent", {root(), c.tag, token, pid, "1", c.how});
    ASSERT_EQ(sender.Wait(), 0);
    int32_t cc = -1, rs = -1;
    std::istringstream(ReadFile(path(std::string("answers/") + c.tag))) >> cc >> rs;
    EXPECT_EQ(cc, c.compCode);
    EXPECT_EQ(rs, c.reason);
    EXPECT_EQ(Number(Inspect(), "connections"), 1) << "the holder's connection stays";
  }
  EXPECT_TRUE(LogHas("AKJ5012")) << "the unproved end is logged";
  // The holder's own end, proved, ends it.
  Release("holder");
  const auto seen = InspectUntil([](const auto &m) { return Number(m, "connections") == 0; });
  EXPECT_EQ(Number(seen, "connections"), 0);
  EndNow();
}

TEST_F(AgentTest, OutsideCreateModeConnectsAreBouncedUntilTheRepositoryManagerHasConnected) {
  Start({"-m", kProgramQM});
  ASSERT_TRUE(Started()) << ErrorLog();
  const pid_t repository = StandIn("akjrrmfa");
  ASSERT_GT(repository, 0);
  EXPECT_EQ(LibraryConnect("app").second, KJRC_Q_MGR_NOT_AVAILABLE);
  // The repository manager's option counts only from the repository manager's own process.
  const auto claimed = Raw("claims-repository", {"repository"});
  EXPECT_EQ(Number(claimed, "cc"), 2);
  EXPECT_EQ(Number(claimed, "reason"), KJRC_Q_MGR_NOT_AVAILABLE);
  const auto seen = Inspect();
  EXPECT_EQ(Number(seen, "started"), 0) << "no agent was started";
  EXPECT_EQ(Number(seen, "status"), static_cast<int>(zapSTATUS_STARTING)) << "not set running";
  EXPECT_EQ(Status(), "");
  Release("claims-repository");
  for (Child &c : children_) c.Wait();
  const ShutdownAnswer a = End(1);
  EXPECT_EQ(a.CompCode, 0);
  ASSERT_EQ(kill(repository, SIGKILL), 0);
  const int status = Exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(AgentTest, AnIdleAgentEndsAfterOneHeartbeatAndTheNextPassRemovesItsAnchorAndItsUsersSet) {
  if (geteuid() != 0) GTEST_SKIP() << "the second user needs root to become one";
  Start({"-c", "-m", kProgramQM});
  ASSERT_TRUE(Started()) << ErrorLog();
  // Another user's agent: its sets lie in that user's own set.
  const std::string userSet = "qmgrs/QM/@ipcc/shmem/IU0000fffe.000";
  const auto reply = Raw("app", {"stranger"});
  ASSERT_EQ(Number(reply, "cc"), 0);
  EXPECT_TRUE(Exists(userSet));
  const pid_t agent = Number(reply, "agentpid");
  Release("app");
  ASSERT_TRUE(children_.back().Wait() == 0);
  // One heartbeat (10 seconds) without a connection ends it; the controller,
  // which has no report for an agent that ended of itself, may remove it at once.
  const auto ended = InspectUntil([](const auto &m) {
    return m.at("chain") == "empty" || (Number(m, "agent.state") & zxaSTATE_DEAD) != 0;
  });
  if (ended.at("chain") == "set") {
    const int state = Number(ended, "agent.state");
    EXPECT_NE(state & zxaSTATE_ENDING, 0) << state;
    EXPECT_EQ(state & zxaSTATE_STOP, 0) << "it ended of itself";
  }
  EXPECT_TRUE(Eventually([&] { return Gone(agent); }, seconds(30)));
  const auto removed = InspectUntil([](const auto &m) { return m.at("chain") == "empty"; }, seconds(60), true);
  EXPECT_EQ(removed.at("chain"), "empty");
  EXPECT_EQ(Number(removed, "agents"), 0);
  EXPECT_EQ(Number(removed, "connections"), 0);
  EXPECT_FALSE(Exists(userSet)) << "the user's set goes with its last agent";
  EndNow();
}

TEST_F(AgentTest, AKilledAgentIsReportedOnceAndItsConnectionsAreReleased) {
  ExpectFfst("ZX005015");
  // Killed at any point, the agent may leave a mutex held (the start of its
  // second connection's kernel, say) that another process then takes over.
  for (const char *takeover : {"XC027042", "XC027048", "XC027049"}) AllowFfst(takeover);
  Start({"-c", "-m", kProgramQM});
  ASSERT_TRUE(Started()) << ErrorLog();
  const auto first = Raw("one"), second = Raw("two");
  ASSERT_EQ(Number(first, "cc"), 0);
  ASSERT_EQ(Number(second, "agentpid"), Number(first, "agentpid")) << "one threaded agent takes both";
  const pid_t agent = Number(first, "agentpid");
  ASSERT_EQ(kill(agent, SIGKILL), 0);
  Poke();
  Release("one");
  Release("two");
  for (Child &c : children_) c.Wait();
  const auto seen = InspectUntil([](const auto &m) { return m.at("chain") == "empty"; }, seconds(60), true);
  EXPECT_EQ(seen.at("chain"), "empty");
  EXPECT_EQ(Number(seen, "agents"), 0);
  EXPECT_EQ(Number(seen, "connections"), 0) << "both connections released";
  Poke();
  size_t reports = 0;
  for (const std::string &p : FfstProbes()) reports += p == "ZX005015" || p == "ZX005018";
  EXPECT_EQ(reports, 1u);
  // A later connect gets a new agent.
  EXPECT_EQ(Number(Raw("three"), "cc"), 0);
  EXPECT_EQ(Number(Inspect(), "started"), 2);
  Release("three");
  EndNow();
}

TEST_F(AgentTest, AFaultInOneConnectionThreadEndsOnlyThatConnection) {
  ExpectFfst("ZL043025");
  ExpectFfst("XC130004");  // the fault handler's own
  // The agent's second connection faults while its thread starts the kernel.
  Start({"-c", "-m", kProgramQM}, {"KJM_TEST_AGENT_FAULT=2"});
  ASSERT_TRUE(Started()) << ErrorLog();
  const auto good = Raw("good", {"late"});
  ASSERT_EQ(Number(good, "cc"), 0);
  const auto bad = Raw("bad", {"request"});
  EXPECT_EQ(bad.count("replied") != 0 ? bad.at("replied") : "no", "no") << "the faulted connection answers nothing";
  const auto seen = InspectUntil([](const auto &m) { return (Number(m, "acd0.state") & zxaACD_THREAD_FINISHED) != 0; });
  EXPECT_EQ(static_cast<uint32_t>(Number(seen, "acd0.result")), xecSTOP) << Words(seen);
  EXPECT_NE(Number(seen, "agent.state") & zxaSTATE_DRAINING, 0);
  EXPECT_EQ(Number(seen, "agent.state") & (zxaSTATE_ENDING | zxaSTATE_STOP), 0);
  // The other connection is still served.
  Release("good");
  children_.front().Wait();
  EXPECT_NE(ReadWords(path("answers/good")).at("late"), "no");
  EXPECT_FALSE(Gone(Number(good, "agentpid")));
  Release("bad");
  EndNow();
}

TEST_F(AgentTest, AOneConnectionAgentServesOnItsMainThreadAndTakesALaterConnectionOfTheSameKind) {
  WriteQmIni("   AgentClassLimit1=(1,1,500)\n");
  Start({"-c", "-m", kProgramQM});
  ASSERT_TRUE(Started()) << ErrorLog();
  const auto first = Raw("first", {"request"});
  ASSERT_EQ(Number(first, "cc"), 0);
  EXPECT_EQ(Number(first, "threaded"), 0);
  EXPECT_EQ(first.at("agentlink"), "null");
  EXPECT_NE(first.at("replied"), "no") << "served on the agent's own link";
  EXPECT_EQ(Number(Inspect(), "agent.threaded"), 0);
  Release("first");
  children_.back().Wait();
  // Once the controller has seen the connection end, the agent is free again.
  EXPECT_EQ(Number(InspectUntil([](const auto &m) { return Number(m, "connections") == 0; }, seconds(30), true),
                   "connections"),
            0);
  const auto second = Raw("second", {"request"});
  EXPECT_EQ(Number(second, "cc"), 0);
  EXPECT_EQ(Number(second, "agentpid"), Number(first, "agentpid")) << "the free agent is taken again";
  EXPECT_NE(second.at("replied"), "no");
  EXPECT_EQ(Number(Inspect(), "started"), 1);
  Release("second");
  EndNow();
}

TEST_F(AgentTest, APacketOfNoRequestFamilyEndsItsConnectionWithAReportAndNoReply) {
  ExpectFfst("ZL006026");
  ExpectFfst("ZL043025");
  Start({"-c", "-m", kProgramQM});
  ASSERT_TRUE(Started()) << ErrorLog();
  const auto bad = Raw("bad", {"badpacket"});
  EXPECT_EQ(bad.at("bad"), "no");
  const auto seen = InspectUntil([](const auto &m) { return (Number(m, "acd0.state") & zxaACD_THREAD_FINISHED) != 0; });
  EXPECT_EQ(static_cast<uint32_t>(Number(seen, "acd0.result")), xecSTOP);
  Release("bad");
  EndNow();
}

// The end wakes the agent, whose connection thread ends its idle connection at once (2162) and
// shuts its set down, instead of at its next heartbeat: the request the application sends
// afterwards finds the connection gone.
TEST_F(AgentTest, AnImmediateEndEndsAnIdleConnectionAtOnceAndItsNextRequestFindsItGone) {
  Start({"-c", "-m", kProgramQM});
  ASSERT_TRUE(Started()) << ErrorLog();
  ASSERT_EQ(Number(Raw("app", {"late"}), "cc"), 0);
  const ShutdownAnswer a = End(1);
  EXPECT_EQ(a.CompCode, 0);
  Release("app");
  children_.back().Wait();
  EXPECT_EQ(ReadWords(path("answers/app")).at("late"), "no");
  // The agent, idle then, ends, and with it the queue manager.
  const int status = Exit(seconds(120));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Status(), "EndedImmediately");
}

// The agent started by hand, as the controller would but with what it must refuse.
class AgentCommandLine : public AgentTest {
 protected:
  int Run(const std::vector<std::string> &args) {
    std::vector<std::string> words = {std::string(KJM_TEST_CONTROLLER_ROOT) + "/bin/akjzlaa0"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, path("agent.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(AgentTest, AnAgentStartsBehindTheDebuggerOfItsHookOrByHandAndServesTheConnect) {
#ifdef NDEBUG
  GTEST_SKIP() << "a build without debugging hooks";
#endif
  const std::string agent = std::string(KJM_TEST_CONTROLLER_ROOT) + "/bin/akjzlaa0 -m" + kProgramQM + " -fip";
  auto out = [&] { return ReadFile(path("controller.out")); };
  // "StartAgent(<command>)": the command runs in front of the agent's command line.
  Start({"-c", "-m", kProgramQM}, {"AKJ_DEBUG=StartAgent(/usr/bin/env) ignored", "AKJ_DEBUG_WAIT=30"});
  ASSERT_TRUE(Started()) << ErrorLog();
  const auto [cc, rs] = LibraryConnect("wrapped");
  EXPECT_EQ(cc, 0);
  EXPECT_EQ(rs, 0);
  EXPECT_NE(out().find("/usr/bin/env " + agent + "0\nRunning\n"), std::string::npos) << out();
  Release("wrapped");
  EndNow();
  children_.clear();
  // The marker file: the controller asks for the agent and waits until it runs.
  WriteFile(path("debug.zla"), "");
  unlink(path("controller.out").c_str());
  unlink(QMPath("errors/AKJERR01.LOG").c_str());  // the next start's own message is waited for
  Start({"-c", "-m", kProgramQM}, {"AKJ_DEBUG_WAIT=30"});
  ASSERT_TRUE(Started()) << ErrorLog();
  children_.push_back(Child::Start("application", {root(), "byhand"}));
  const std::string asked = "Start Agent under debugger ( " + agent + "0 )\nWaiting\n";
  ASSERT_TRUE(Eventually([&] { return out().find(asked) != std::string::npos; })) << out();
  std::vector<std::string> words = {agent.substr(0, agent.find(' ')), std::string("-m") + kProgramQM, "-fip0"};
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t byHand = -1;
  ASSERT_EQ(posix_spawn(&byHand, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  ASSERT_TRUE(Eventually([&] { return !ReadFile(path("answers/byhand")).empty(); }, seconds(60)));
  EXPECT_EQ(ReadFile(path("answers/byhand")), "0 0");
  EXPECT_NE(out().find(asked + "Running\n"), std::string::npos) << out();
  EXPECT_EQ(Number(Inspect(), "agent.pid"), byHand);
  Release("byhand");
  EndNow();
  waitpid(byHand, nullptr, 0);
}

TEST_F(AgentCommandLine, OptionsAndParameterFilesThatAreRefused) {
  AllowFfst("ZL001001");
  ExpectFfst("ZL002005");
  ExpectFfst("ZL002007");
  ExpectFfst("ZL002008");
  const std::string startprm = QMPath("startprm/");
  AgentParameters good{};
  std::memcpy(good.StrucId, zxaPARAMETERS_EYE, 4);
  const std::string bytes(reinterpret_cast<const char *>(&good), sizeof good);
  WriteFile(startprm + "short", bytes.substr(0, 95));
  WriteFile(startprm + "eye", "ZXAQ" + bytes.substr(4));
  WriteFile(startprm + "target", bytes);
  symlink((startprm + "target").c_str(), (startprm + "link").c_str());
  struct Case {
    const char *what;
    std::vector<std::string> args;
    int exit;
    const char *message;   // on standard error, or null
    const char *leftFile;  // a parameter file that must stay, or null
  } const cases[] = {
      {"no options", {}, 0x24, "AKJ7965", nullptr},
      {"one option", {"-mQM"}, 0x24, "AKJ7965", nullptr},
      {"one option twice", {"-mQM", "-mQM"}, 0x24, "AKJ7965", nullptr},
      {"a name of 49", {"-m" + std::string(49, 'Q'), "-fip0"}, 0x48, nullptr, nullptr},
      {"a file of 255", {"-mQM", "-f" + std::string(255, 'f')}, 0x24, "AKJ7027", nullptr},
      {"an unknown option", {"-mQM", "-x", "-fip0"}, 0x24, "AKJ7027", nullptr},
      {"a short file", {"-mQM", "-fshort"}, 0x09, nullptr, "short"},
      {"a wrong eye-catcher", {"-mQM", "-feye"}, 0x09, nullptr, "eye"},
      {"a link", {"-mQM", "-flink"}, 0x09, nullptr, "target"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Run(c.args), c.exit) << ReadFile(path("agent.err"));
    if (c.message != nullptr) {
      EXPECT_NE(ReadFile(path("agent.err")).find(c.message), std::string::npos);
    }
    if (c.leftFile != nullptr) {
      EXPECT_TRUE(Exists("qmgrs/QM/startprm/" + std::string(c.leftFile)));
    }
  }
}

}  // namespace
}  // namespace kjmtest
