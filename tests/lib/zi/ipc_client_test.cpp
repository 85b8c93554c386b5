// The IPC client against a scripted execution controller and agent that
// serve real IPC links from processes of their own: the start-agent request
// as it crosses, the connect-thread request only for a threaded agent, puts in
// acknowledged segments, a get reply joined from segments, a killed agent, and
// a full set that makes the client ask the agent for its packet.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "scripted_queue_manager.h"
#include "zst/connection_blocks.h"

namespace {

using kjmtest::Child;
using kjmtest::KjmTest;

class IpcClient : public KjmTest {
 protected:
  void Start(const std::vector<std::string> &words = {}) {
    mkdir(path("qmgrs/QM1").c_str(), 0777);
    kjmtest::WriteFile(path("kjs.ini"), kjmtest::MachineFile(root()));
    std::vector<std::string> args = {root()};
    args.insert(args.end(), words.begin(), words.end());
    controller_.push_back(Child::Start("scripted_controller", args));
    ASSERT_TRUE(controller_.back().WaitFor("ready"));
    agent_.push_back(Child::Start("scripted_agent", args));
    ASSERT_TRUE(agent_.back().WaitFor("ready"));
  }
  void TearDown() override {
    // The agents first: the controller's sets go only once nobody uses them.
    kjmtest::WriteFile(path("stop-agent"), "");
    for (Child &c : agent_) c.Wait();
    kjmtest::WriteFile(path("stop"), "");
    for (Child &c : controller_) EXPECT_EQ(c.Wait(), 0) << "the controller could not take its sets down";
    KjmTest::TearDown();
  }

  KJHCONN Connect() {
    std::string name = "QM1";
    name.resize(48, ' ');
    KJHCONN h = KJHC_UNUSABLE_HCONN;
    int32_t cc = -1, rs = -1;
    KJCONN(name.c_str(), &h, &cc, &rs);
    EXPECT_EQ(cc, KJCC_OK);
    EXPECT_EQ(rs, KJRC_NONE);
    return h;
  }
  void Disconnect(KJHCONN *h, int32_t expectCompCode = KJCC_OK) {
    int32_t cc = -1, rs = -1;
    KJDISC(h, &cc, &rs);
    EXPECT_EQ(cc, expectCompCode) << "reason " << rs;
  }
  std::vector<std::string> Events() {
    std::vector<std::string> lines;
    std::istringstream in(kjmtest::ReadFile(path("events")));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  bool Seen(const std::string &prefix) {
    for (const std::string &l : Events())
      if (l.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }
  // The lines that begin with the prefix.
  std::vector<std::string> Lines(const std::string &prefix) {
    std::vector<std::string> out;
    for (const std::string &l : Events())
      if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
  }

  // The last line that begins with the prefix, or "" (a missing line fails the test, not the process).
  std::string Last(const std::string &prefix) {
    const std::vector<std::string> lines = Lines(prefix);
    return lines.empty() ? std::string() : lines.back();
  }

  int32_t Put(KJHCONN h, int32_t length) { return kjmtest::PutPattern(h, length, kjmtest::ScriptByte); }

  std::vector<Child> controller_, agent_;
};

template <typename T>
T At(const std::string &bytes, size_t offset) {
  T v{};
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

TEST_F(IpcClient, StartAgentRequestCarriesItsLayoutAndAOneConnectionAgentGetsNoConnectThreadRequest) {
  ASSERT_NO_FATAL_FAILURE(Start());
  KJHCONN h = Connect();
  const std::string zmsa = kjmtest::ReadFile(path("zmsa.bin"));
  ASSERT_EQ(zmsa.size(), 88u);
  const PCD *pcd = CLIASAnchorBlock.First;
  ASSERT_NE(pcd, nullptr);
  EXPECT_EQ(zmsa.substr(0, 4), "ZMSA");
  EXPECT_EQ(At<uint32_t>(zmsa, 4), 1018u);
  EXPECT_EQ(At<uint32_t>(zmsa, 8), 0u);
  EXPECT_EQ(At<uint32_t>(zmsa, 12), getuid());
  EXPECT_EQ(At<uint32_t>(zmsa, 16), getegid());
  EXPECT_EQ(At<uint32_t>(zmsa, 20), 1u);
  EXPECT_EQ(At<int32_t>(zmsa, 24), getpid());
  EXPECT_EQ(At<uint32_t>(zmsa, 28), pcd->ThreadId);
  EXPECT_EQ(zmsa.substr(32, 12), std::string(pcd->UserName, 12));
  EXPECT_EQ(zmsa.substr(44, 28), std::string(pcd->ProgramName, 28));
  EXPECT_EQ(At<uint32_t>(zmsa, 72), 1u) << "the test runs the common services with threads";
  EXPECT_EQ(At<uint32_t>(zmsa, 76), 0u);
  EXPECT_EQ(At<uint32_t>(zmsa, 80), 0u) << "a public connect is not the product's own";
  EXPECT_EQ(At<int32_t>(zmsa, 84), 0);

  EXPECT_FALSE(Seen("ZMST")) << "AgentConnect 0: no connect-thread request";
  EXPECT_TRUE(Seen("ZMCO"));
  EXPECT_EQ(pcd->ServerHconn, kjmtest::kScriptServerHconn);
  EXPECT_EQ(pcd->MaxPacketData, kjmtest::kScriptPacketData);
  EXPECT_EQ(Put(h, 100), 0);
  EXPECT_EQ(Last("ZMPU"), "ZMPU hconn=42 length=100 data=ok") << "requests go to the agent's own set";

  Disconnect(&h);
  EXPECT_TRUE(kjmtest::Eventually([&] { return Seen("ZMEN"); }));
  EXPECT_TRUE(Seen("ZMDI"));
  EXPECT_TRUE(Seen("ZMET")) << "the agent's thread is told even without a link of its own";
  EXPECT_EQ(Last("ZMEN"), "ZMEN token=" + std::to_string(0x70C0) + " tag=17 pid=" + std::to_string(getpid()));
}

TEST_F(IpcClient, ThreadedAgentGetsTheConnectThreadRequestAndServesTheConnectionsOwnSet) {
  ASSERT_NO_FATAL_FAILURE(Start({"threaded", "config"}));
  KJHCONN h = Connect();
  const PCD *pcd = CLIASAnchorBlock.First;
  ASSERT_NE(pcd, nullptr);
  const std::vector<std::string> zmst = Lines("ZMST");
  ASSERT_EQ(zmst.size(), 1u);
  EXPECT_EQ(zmst[0], "ZMST set=" + kjmtest::Words(pcd->ConnectSet) + " block=" + kjmtest::Words(pcd->AgentBlock));
  EXPECT_EQ(pcd->State & zstSTATE_AGENT_LINK, zstSTATE_AGENT_LINK);
  EXPECT_EQ(Put(h, 10), 0);
  EXPECT_EQ(Lines("ZMPU").size(), 1u);

  // The configuration record reached the connection's list, its strings ended.
  const ThreadAssocList *list = pcd->ThreadAssociations;
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Count, 1);
  EXPECT_STREQ(list->Entries[0].Name, "LEDGER");
  EXPECT_EQ(std::strlen(list->Entries[0].OpenString), sizeof list->Entries[0].OpenString - 1);
  EXPECT_EQ(list->Entries[0].Flags, ztmENTRY_DYNAMIC);
  Disconnect(&h);
}

TEST_F(IpcClient, PutsLargerThanOnePacketGoAsAcknowledgedSegmentsOfEqualRoom) {
  ASSERT_NO_FATAL_FAILURE(Start());
  KJHCONN h = Connect();
  constexpr int32_t kHead = sizeof(ziPutRequest), kMax = kjmtest::kScriptPacketData;
  struct Case {
    int32_t body;
    std::vector<std::string> segments;
  } cases[] = {
      {kMax, {}},  // exactly one packet: no segment header
      {kMax + 1, {"ZMSX flags=1 length=32769 total=65537", "ZMSX flags=2 length=32768 total=65537"}},
      {3 * kMax,
       {"ZMSX flags=1 length=65536 total=196608", "ZMSX flags=0 length=65536 total=196608",
        "ZMSX flags=2 length=65536 total=196608"}},
  };
  size_t seen = 0;
  for (const Case &c : cases) {
    const int32_t length = c.body - kHead;
    EXPECT_EQ(Put(h, length), 0) << c.body;
    std::vector<std::string> segments = Lines("ZMSX");
    EXPECT_EQ(std::vector<std::string>(segments.begin() + static_cast<long>(seen), segments.end()), c.segments)
        << c.body;
    seen = segments.size();
    EXPECT_EQ(Last("ZMPU"), "ZMPU hconn=42 length=" + std::to_string(length) + " data=ok") << c.body;
  }
  Disconnect(&h);
}

TEST_F(IpcClient, SegmentedGetReplyIsJoinedIntoTheBufferUpToItsLength) {
  ASSERT_NO_FATAL_FAILURE(Start());
  KJHCONN h = Connect();
  size_t gets = 0;
  for (int32_t buffer : {200000, 100000}) {
    KJMD md = kjmtest::Structure<KJMD>(KJMD_STRUC_ID, KJMD_VERSION_2);
    KJGMO gmo = kjmtest::Structure<KJGMO>(KJGMO_STRUC_ID, KJGMO_VERSION_3);
    gmo.Options = KJGMO_ACCEPT_TRUNCATED_MSG;
    std::vector<uint8_t> data(static_cast<size_t>(buffer) + 16, 0xEE);
    int32_t dataLength = -1, cc = -1, rs = -1;
    KJGET(h, 1, &md, &gmo, buffer, data.data(), &dataLength, &cc, &rs);
    EXPECT_EQ(cc, KJCC_OK) << buffer;
    EXPECT_EQ(rs, KJRC_NONE) << buffer;
    EXPECT_EQ(dataLength, 180000);
    const size_t copied = std::min<size_t>(180000, static_cast<size_t>(buffer));
    size_t wrong = 0;
    for (size_t i = 0; i < copied; ++i) wrong += data[i] != kjmtest::ScriptByte(i);
    EXPECT_EQ(wrong, 0u) << buffer;
    for (size_t i = copied; i < data.size(); ++i) ASSERT_EQ(data[i], 0xEE) << "written past the data at " << i;
    // The agent notes the get once its last segment is sent, so perhaps only after the call returned.
    ++gets;
    EXPECT_TRUE(kjmtest::Eventually([&] { return Lines("ZRGE").size() >= gets; }));
    EXPECT_EQ(Lines("ZRGE"), std::vector<std::string>(gets, "ZRGE segments=3"));
  }
  Disconnect(&h);
}

TEST_F(IpcClient, KilledAgentEndsTheWaitingCallWith2009AndTheControllerHearsTheEnd) {
  ASSERT_NO_FATAL_FAILURE(Start({"hang"}));
  KJHCONN h = Connect();
  // The connection is this thread's: another one kills the agent once the commit waits.
  // The agent is killed even when the commit was not seen to wait: the call
  // would otherwise wait for a living agent that never answers.
  bool held = false;
  std::thread killer([&] {
    held = kjmtest::Eventually([&] { return Seen("ZMCM held"); });
    agent_.back().Kill(SIGKILL);
    agent_.back().Wait(); // as its controller would: a dead process, not a zombie
  });
  int32_t cc = -1, rs = -1;
  KJCMIT(h, &cc, &rs); // ends at the next health check, a link timeout (10 s) after the kill
  killer.join();
  EXPECT_TRUE(held) << "the agent never got the commit";
  EXPECT_EQ(cc, KJCC_FAILED);
  EXPECT_EQ(rs, KJRC_CONNECTION_BROKEN);
  EXPECT_EQ(Lines("ZMEN").size(), 1u) << "the controller is told the agent is done with";
  Disconnect(&h);
  EXPECT_EQ(h, KJHC_UNUSABLE_HCONN);
  EXPECT_EQ(Lines("ZMEN").size(), 1u) << "a broken connection tells nobody again";
}

// The application as another user than the queue manager's: it may not add an
// extent to the agent's set itself.
KJM_CHILD(stranger_application) {
  if (setgid(65534) != 0 || setuid(65534) != 0) return 9;
  std::string name = "QM1";
  name.resize(48, ' ');
  KJHCONN h = KJHC_UNUSABLE_HCONN;
  int32_t cc = -1, rs = -1;
  KJCONN(name.c_str(), &h, &cc, &rs);
  if (rs != 0) return 10;
  if (kjmtest::PutPattern(h, std::atoi(argv[1]), kjmtest::ScriptByte) != 0) return 11;
  KJDISC(&h, &cc, &rs);
  return rs == 0 ? 0 : 12;
}

// A set that only its owner may extend makes the application wait about a
// minute for an extent nobody adds before it asks the agent: KJM_LONG_TESTS=1.
TEST_F(IpcClient, FullSetMakesTheClientAskTheAgentForThePacket) {
  if (std::getenv("KJM_LONG_TESTS") == nullptr) GTEST_SKIP() << "set KJM_LONG_TESTS=1 (a minute)";
  if (geteuid() != 0) GTEST_SKIP() << "needs to start a process under another user id";
  ASSERT_NO_FATAL_FAILURE(Start({"small"}));
  const int32_t length = 2 * kjmtest::kScriptPacketData - static_cast<int32_t>(sizeof(ziPutRequest));
  Child app = Child::Start("stranger_application", {std::to_string(length)});
  const int status = app.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Lines("ZMCP"), std::vector<std::string>{"ZMCP size=65568"});
  EXPECT_EQ(Lines("ZMSX").size(), 2u);
  EXPECT_EQ(Last("ZMPU"), "ZMPU hconn=42 length=" + std::to_string(length) + " data=ok");
}

TEST_F(KjmTest, ConnectWithoutARunningControllerGives2059AndLeavesNothingBehind) {
  // The queue manager's subpool exists, its controller's IPC set does not.
  mkdir(path("qmgrs/QM1").c_str(), 0777);
  kjmtest::WriteFile(path("kjs.ini"), kjmtest::MachineFile(root()));
  Child qm = Child::Start("queue_manager", {root(), "QM1"});
  ASSERT_TRUE(qm.WaitFor("ready"));
  std::string name = "QM1";
  name.resize(48, ' ');
  KJHCONN h = 0;
  int32_t cc = -1, rs = -1;
  KJCONN(name.c_str(), &h, &cc, &rs);
  EXPECT_EQ(cc, KJCC_FAILED);
  EXPECT_EQ(rs, KJRC_Q_MGR_NOT_AVAILABLE);
  EXPECT_EQ(h, KJHC_UNUSABLE_HCONN);
  EXPECT_EQ(CLIASAnchorBlock.First, nullptr);
  kjmtest::WriteFile(path("stop"), "");
  EXPECT_EQ(qm.Wait(), 0) << "the subpool is free to go: the failed connect left it";
}

}  // namespace
