// The IPC client against a scripted execution controller and agent that
// serve real IPC links from processes of their own: the start-agent request
// as it crosses, the connect-thread request only for a threaded agent, puts in
// acknowledged segments, a get reply joined from segments, a killed agent, and
// a full set that makes the client ask the agent for its packet; and every
// internal-service request as it crosses, with the outputs its reply gives.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "scripted_queue_manager.h"
#include "zst/connection_blocks.h"
#include "zst/internal_services.h"

namespace {

using kjmtest::Child;
using kjmtest::KjmTest;

class IpcClient : public kjmtest::ScriptedQueueManagerTest {};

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
  // The end-thread notice is sent without an answer: the agent may write it after the controller's ZMEN.
  EXPECT_TRUE(kjmtest::Eventually([&] { return Seen("ZMET"); }))
      << "the agent's thread is told even without a link of its own";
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

// ---- the internal-service slots over IPC ---------------------------------------------

std::string Bytes(const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); }
template <typename T>
std::string Bytes(const T &v) {
  return Bytes(&v, sizeof v);
}
template <typename... T>
std::string Words(T... w) {
  const int32_t words[] = {static_cast<int32_t>(w)...};
  return Bytes(words, sizeof words);
}
std::string Padded(const std::string &s, size_t n) { return s + std::string(n - s.size(), ' '); }

// One service call as a caller makes it: the reply the agent is to give (CompCode, Reason and the
// bytes behind the reply header), the request body that must cross (its length and the fields at
// their offsets behind the 16-byte connection header), and what the caller's storage holds after.
struct ServiceCase {
  const char *name;
  const char *id;
  int32_t compCode, reason;
  std::string reply;
  std::function<void(KJHCONN, int32_t *, int32_t *)> call;
  size_t requestLength;
  std::vector<std::pair<size_t, std::string>> fields;
  std::function<void()> check;
};

class ServiceRequests : public IpcClient {
 protected:
  ObjectSelector Selector() {
    ObjectSelector s{};
    std::memcpy(s.StrucId, "LOS ", 4);
    s.Version = 1;
    s.ObjectType = 1;
    std::memcpy(s.ObjectName, Padded("APP.QUEUE", 48).data(), 48);
    std::memcpy(s.AlternateUser.UserIdentifier, "alice       ", 12);
    for (size_t i = 0; i < sizeof s.AlternateUser.Further; ++i) s.AlternateUser.Further[i] = static_cast<uint8_t>(i);
    return s;
  }

  void Run(KJHCONN h, const ServiceCase &c) {
    SCOPED_TRACE(c.name);
    kjmtest::WriteFile(path(std::string("reply-") + c.id), Bytes(&c.compCode, 4) + Bytes(&c.reason, 4) + c.reply);
    std::remove(path(std::string(c.id) + ".bin").c_str());
    int32_t cc = -1, rs = -1;
    c.call(h, &cc, &rs);
    EXPECT_EQ(cc, c.compCode);
    EXPECT_EQ(rs, c.reason);
    const std::string req = kjmtest::ReadFile(path(std::string(c.id) + ".bin"));
    ASSERT_EQ(req.size(), c.requestLength);
    const IpcCodeEntry *e = zcpFindRequestCode(At<uint32_t>(req, 4));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(req.substr(0, 4), c.id);
    EXPECT_EQ(std::string(e->Request), c.id);
    EXPECT_EQ(At<uint32_t>(req, 8), 0u);
    EXPECT_EQ(At<uint32_t>(req, 12), kjmtest::kScriptServerHconn) << "the agent's handle of the connection";
    for (const auto &[offset, bytes] : c.fields) EXPECT_EQ(req.substr(offset, bytes.size()), bytes) << "at " << offset;
    c.check();
  }
};

TEST_F(ServiceRequests, EachServiceCrossesInItsLayoutAndItsOutputsComeFromTheReplyOnlyWhenItsOutcomeGivesThem) {
  ASSERT_NO_FATAL_FAILURE(Start());
  KJHCONN h = Connect();
  ObjectSelector sel = Selector();
  const std::string s = Bytes(sel);
  constexpr int32_t kFailed = KJRC_UNKNOWN_OBJECT_NAME, kWarning = KJRC_TRUNCATED_MSG_ACCEPTED;

  // Outputs, filled before each call with what shows that nothing was written.
  int32_t errors[2], ints[2], len1, len2, kindLength, dataLength, second, authority, objectType, bufferLength;
  char chars[8], name1[10], name2[6], kind[7], objectName[48];
  uint8_t buffer[16];
  PerfRecord perf;
  KJHOBJ hobj;
  auto clear = [&] {
    std::fill(std::begin(errors), std::end(errors), -1);
    std::fill(std::begin(ints), std::end(ints), -1);
    len1 = len2 = kindLength = dataLength = second = authority = objectType = bufferLength = -1;
    std::memset(chars, '*', sizeof chars);
    std::memset(name1, '*', sizeof name1);
    std::memset(name2, '*', sizeof name2);
    std::memset(kind, '*', sizeof kind);
    std::memset(objectName, '*', sizeof objectName);
    std::memset(buffer, '*', sizeof buffer);
    perf = PerfRecord{};
    std::memcpy(perf.StrucId, "LPIP", 4);
    perf.Version = 1;
    perf.Values[0] = 1;
    perf.Values[1] = 2;
    hobj = 0x51;
  };
  const std::string stars16(16, '*');
  PerfRecord perfReply{{'L', 'P', 'I', 'P'}, 1, {9, 8, 7, 6}};
  int32_t selectors[3] = {1, 2001, 2};
  int32_t intIn[1] = {7};
  char charIn[] = "ABCDE";
  char like[48];
  std::memcpy(like, Padded("LIKE.Q", 48).data(), 48);
  char qm[48], obj[48], pad[48];
  std::memcpy(qm, Padded("QM1", 48).data(), 48);
  std::memcpy(obj, Padded("APP.QUEUE", 48).data(), 48);
  std::memcpy(pad, Padded("PAD.ONE", 48).data(), 48);
  uint8_t tran[20];
  for (int i = 0; i < 20; ++i) tran[i] = static_cast<uint8_t>(0xA0 + i);
  UserContext user{};
  std::memcpy(user.UserIdentifier, "bob         ", 12);
  char appl[28];
  std::memcpy(appl, Padded("APPL", 28).data(), 28);
  uint8_t token[32];
  for (int i = 0; i < 32; ++i) token[i] = static_cast<uint8_t>(i + 1);
  EntityDescriptor one{{'Z', 'E', 'D', ' '}, 1, "alice", nullptr, {}};
  EntityDescriptor two{{'Z', 'E', 'D', ' '}, 1, "alice", "grp", {}};
  const std::string nameReply = std::string("ABCDEFGHIJ") + "efghij" + "KINDKND" + std::string(4, '\0');
  const std::string pad16 = "0123456789abcdef";

  const ServiceCase cases[] = {
      {"delete", "ZVDE", 0, 0, "",
       [&](KJHCONN c, int32_t *cc, int32_t *rs) { lpiSPIDelete(c, &sel, lpiOPTION_PURGE, cc, rs); }, 132,
       {{16, Words(1)}, {20, s}}, [] {}},
      {"define", "ZVDI", 0, 0, Words(11, 12, 13),
       [&](KJHCONN c, int32_t *cc, int32_t *rs) {
         lpiSPIDefine(c, lpiOPTION_REPLACE, &sel, like, 2, selectors, 1, intIn, 5, charIn, errors, cc, rs);
       },
       213, {{16, Words(1)}, {20, s}, {132, Bytes(like)}, {180, Words(2, 1, 5, 1, 2001, 7)}, {204, "ABCDE"}},
       [&] {
         EXPECT_EQ(errors[0], 11);
         EXPECT_EQ(errors[1], 12);
       }},
      {"define without a like object, failed: the errors still come back", "ZVDI", 2, kFailed, Words(21),
       [&](KJHCONN c, int32_t *cc, int32_t *rs) {
         lpiSPIDefine(c, 0, &sel, nullptr, 1, selectors, 0, nullptr, 0, nullptr, errors, cc, rs);
       },
       200, {{132, std::string(48, ' ')}, {180, Words(1, 0, 0, 1)}},
       [&] {
         EXPECT_EQ(errors[0], 21);
         EXPECT_EQ(errors[1], -1);
       }},
      {"perf", "ZVPE", 0, 0, Bytes(perfReply),
       [&](KJHCONN c, int32_t *cc, int32_t *rs) { lpiSPIPerf1(c, &sel, &perf, cc, rs); }, 152,
       {{16, s}, {128, std::string("LPIP") + Words(1, 1, 2, 0, 0)}},
       [&] { EXPECT_EQ(Bytes(perf), Bytes(perfReply)); }},
      {"perf with a warning", "ZVPE", 1, kWarning, Bytes(perfReply),
       [&](KJHCONN c, int32_t *cc, int32_t *rs) { lpiSPIPerf1(c, &sel, &perf, cc, rs); }, 152, {},
       [&] { EXPECT_EQ(perf.Values[0], 1) << "only a full success gives the statistics"; }},
      {"purge", "ZVPU", 0, 0, "", [&](KJHCONN c, int32_t *cc, int32_t *rs) { lpiSPIPurge(c, &sel, cc, rs); }, 128,
       {{16, s}}, [] {}},
      {"rebuild", "ZVRO", 0, 0, "",
       [&](KJHCONN c, int32_t *cc, int32_t *rs) { lpiSPIRebuildObject(c, &sel, cc, rs); }, 128, {{16, s}}, [] {}},
      {"record image", "ZVRI", 0, 0, "",
       [&](KJHCONN c, int32_t *cc, int32_t *rs) { lpiSPIRecordImage(c, &sel, cc, rs); }, 128, {{16, s}}, [] {}},
      {"inquire", "ZVI1", 1, kWarning, Words(5, 6) + std::string("HELLO\0\0\0", 8) + Words(0),
       [&](KJHCONN c, int32_t *cc, int32_t *rs) { lpiSPIInq1(c, &sel, 3, selectors, 2, ints, 8, chars, cc, rs); },
       156, {{16, s}, {128, Words(3, 2, 8, 1, 2001, 2, 0)}},
       [&] {
         EXPECT_EQ(ints[0], 5);
         EXPECT_EQ(ints[1], 6);
         EXPECT_EQ(Bytes(chars, 8), "HELLO***") << "the characters end at the reply's first zero byte";
       }},
      {"inquire, failed", "ZVI1", 2, kFailed, Words(5, 6) + "HELLOHEL" + Words(0),
       [&](KJHCONN c, int32_t *cc, int32_t *rs) { lpiSPIInq1(c, &sel, 3, selectors, 2, ints, 8, chars, cc, rs); },
       156, {},
       [&] {
         EXPECT_EQ(ints[0], -1);
         EXPECT_EQ(Bytes(chars, 8), "********");
       }},
      {"set", "ZVS1", 0, 0, Words(31),
       [&](KJHCONN c, int32_t *cc, int32_t *rs) {
         lpiSPISet1(c, &sel, 1, 1, selectors, 1, intIn, 2, charIn, errors, cc, rs);
       },
       158, {{16, s}, {128, Words(1, 1, 1, 2, 1, 7)}, {152, "AB"}},
       [&] {
         EXPECT_EQ(errors[0], 31);
         EXPECT_EQ(errors[1], -1);
       }},
      {"set, failed: the errors still come back", "ZVS1", 2, kFailed, Words(32),
       [&](KJHCONN c, int32_t *cc, int32_t *rs) {
         lpiSPISet1(c, &sel, 0, 1, selectors, 0, nullptr, 0, nullptr, errors, cc, rs);
       },
       152, {{128, Words(0, 1, 0, 0, 1)}}, [&] { EXPECT_EQ(errors[0], 32); }},
      {"real name", "ZVIR", 0, 0, Words(4, 6, 7) + nameReply,
       [&](KJHCONN c, int32_t *cc, int32_t *rs) {
         len1 = 10;
         len2 = 6;
         kindLength = 7;
         lpiSPIInqRealName(c, &sel, name1, &len1, name2, &len2, kind, &kindLength, cc, rs);
       },
       140, {{16, s}, {128, Words(10, 6, 7)}},
       [&] {
         EXPECT_EQ(len1, 4);
         EXPECT_EQ(len2, 6);
         EXPECT_EQ(Bytes(name1, 10), "ABCD******");
         EXPECT_EQ(Bytes(name2, 6), "efghij");
         EXPECT_EQ(Bytes(kind, 7), "KINDKND") << "the kind tells the catalogue from other objects";
         EXPECT_EQ(kindLength, 7);
       }},
      {"real name of a damaged object: the names still come back", "ZVIR", 2, KJRC_OBJECT_DAMAGED,
       Words(4, 6, 7) + nameReply,
       [&](KJHCONN c, int32_t *cc, int32_t *rs) {
         len1 = 10;
         len2 = 6;
         lpiSPIInqRealName(c, &sel, name1, &len1, name2, &len2, kind, &kindLength, cc, rs);
       },
       140, {},
       [&] {
         EXPECT_EQ(len1, 4);
         EXPECT_EQ(Bytes(name1, 10), "ABCD******");
       }},
      {"real name, failed", "ZVIR", 2, kFailed, Words(4, 6, 7) + nameReply,
       [&](KJHCONN c, int32_t *cc, int32_t *rs) {
         len1 = 10;
         len2 = 6;
         lpiSPIInqRealName(c, &sel, name1, &len1, name2, &len2, kind, &kindLength, cc, rs);
       },
       140, {},
       [&] {
         EXPECT_EQ(len1, 10);
         EXPECT_EQ(Bytes(name1, 10), "**********");
       }},
      {"file name", "ZVIM", 0, 0, Padded("OWNER.Q", 48) + Words(3),
       [&](KJHCONN c, int32_t *cc, int32_t *rs) {
         lpiSPIInqKJName(c, "file1", 5, "f2", 2, objectName, &objectType, cc, rs);
       },
       35, {{16, Words(5, 2)}, {24, "file1f2"}},
       [&] {
         EXPECT_EQ(Bytes(objectName, 48), Padded("OWNER.Q", 48));
         EXPECT_EQ(objectType, 3);
       }},
      {"enquire transactions with a warning", "ZVET", 1, kWarning, Words(10) + pad16 + std::string(3, '\0'),
       [&](KJHCONN c, int32_t *cc, int32_t *rs) { lpiSPIEnquireTransactions(c, 16, 3, buffer, &dataLength, cc, rs); },
       24, {{16, Words(16, 3)}},
       [&] {
         EXPECT_EQ(dataLength, 10);
         EXPECT_EQ(Bytes(buffer, 16), pad16);
       }},
      {"enquire transactions, failed", "ZVET", 2, kFailed, Words(10) + pad16 + std::string(3, '\0'),
       [&](KJHCONN c, int32_t *cc, int32_t *rs) { lpiSPIEnquireTransactions(c, 16, 3, buffer, &dataLength, cc, rs); },
       24, {},
       [&] {
         EXPECT_EQ(dataLength, -1);
         EXPECT_EQ(Bytes(buffer, 16), stars16);
       }},
      {"resolve transaction", "ZVRT", 0, 0, "",
       [&](KJHCONN c, int32_t *cc, int32_t *rs) { lpiSPIResolveTransaction(c, tran, 2, cc, rs); }, 43,
       {{16, Words(2)}, {20, Bytes(tran)}, {40, std::string(3, '\0')}}, [] {}},
      {"resource managers", "ZVRM", 0, 0, Words(8, 99) + pad16.substr(0, 8) + std::string(3, '\0'),
       [&](KJHCONN c, int32_t *cc, int32_t *rs) {
         lpiSPIInquireResourceMgrs(c, 8, buffer, &dataLength, &second, cc, rs);
       },
       20, {{16, Words(8)}},
       [&] {
         EXPECT_EQ(dataLength, 8);
         EXPECT_EQ(second, -1);
         EXPECT_EQ(Bytes(buffer, 16), pad16.substr(0, 8) + stars16.substr(8));
       }},
      {"resource managers, buffer too small: only the length needed", "ZVRM", 2,
       static_cast<int32_t>(lpiRC_BUFFER_TOO_SMALL), Words(0, 120),
       [&](KJHCONN c, int32_t *cc, int32_t *rs) {
         lpiSPIInquireResourceMgrs(c, 8, buffer, &dataLength, &second, cc, rs);
       },
       20, {},
       [&] {
         EXPECT_EQ(second, 120);
         EXPECT_EQ(dataLength, -1);
         EXPECT_EQ(Bytes(buffer, 16), stars16);
       }},
      {"resource managers, failed", "ZVRM", 2, kFailed, Words(8, 99) + pad16.substr(0, 8) + std::string(3, '\0'),
       [&](KJHCONN c, int32_t *cc, int32_t *rs) {
         lpiSPIInquireResourceMgrs(c, 8, buffer, &dataLength, &second, cc, rs);
       },
       20, {},
       [&] {
         EXPECT_EQ(dataLength, -1);
         EXPECT_EQ(second, -1);
       }},
      {"XA transactions", "ZVIX", 1, kWarning, Words(3, 4) + pad16.substr(0, 8) + std::string(3, '\0'),
       [&](KJHCONN c, int32_t *cc, int32_t *rs) {
         lpiSPIInquireXATransactions(c, 8, buffer, 5, &dataLength, &second, cc, rs);
       },
       24, {{16, Words(8, 5)}},
       [&] {
         EXPECT_EQ(dataLength, 3);
         EXPECT_EQ(second, 4);
         EXPECT_EQ(Bytes(buffer, 8), pad16.substr(0, 8));
       }},
      {"XA transactions, failed", "ZVIX", 2, kFailed, Words(3, 4) + pad16.substr(0, 8) + std::string(3, '\0'),
       [&](KJHCONN c, int32_t *cc, int32_t *rs) {
         lpiSPIInquireXATransactions(c, 8, buffer, 5, &dataLength, &second, cc, rs);
       },
       24, {}, [&] { EXPECT_EQ(dataLength, -1); }},
      {"deliver outcome", "ZVDO", 0, 0, "",
       [&](KJHCONN c, int32_t *cc, int32_t *rs) { lpiSPIDeliverOutcome(c, 0x11, 0x22, 1, cc, rs); }, 28,
       {{16, Words(1, 0x11, 0x22)}}, [] {}},
      {"resolve XA transactions", "ZVRX", 0, 0, "",
       [&](KJHCONN c, int32_t *cc, int32_t *rs) { lpiSPIResolveXATransactions(c, cc, rs); }, 16, {}, [] {}},
      {"prepare", "ZVPR", 0, 0, "", [&](KJHCONN c, int32_t *cc, int32_t *rs) { lpiSPIPrepare(c, cc, rs); }, 16, {},
       [] {}},
      {"adopt user: only what the flags name", "ZVAU", 0, 0, "",
       [&](KJHCONN c, int32_t *cc, int32_t *rs) { lpiSPIAdoptUser(c, 0x5, &user, appl, 6, token, 77, cc, rs); },
       140,
       {{16, Words(5)}, {20, std::string(28, '\0')}, {48, Words(0)}, {52, Bytes(token)}, {84, Bytes(user)},
        {136, Words(77)}},
       [] {}},
      {"adopt user: all four", "ZVAU", 0, 0, "",
       [&](KJHCONN c, int32_t *cc, int32_t *rs) { lpiSPIAdoptUser(c, 0xF, &user, appl, 6, token, 78, cc, rs); },
       140, {{16, Words(15)}, {20, Bytes(appl)}, {48, Words(6)}, {136, Words(78)}}, [] {}},
      {"set authority", "ZVSA", 0, 0, "",
       [&](KJHCONN c, int32_t *cc, int32_t *rs) {
         lpiSPISetObjectAuthority(c, qm, &one, 1, obj, 1, 0x10, cc, rs);
       },
       142,
       {{16, Bytes(qm)}, {64, Words(6, 0, 1)}, {76, Bytes(obj)}, {124, Words(1, 0x10)}, {132, std::string("alice\0", 6)}},
       [] {}},
      {"get authority", "ZVGA", 0, 0, Words(0x33),
       [&](KJHCONN c, int32_t *cc, int32_t *rs) {
         lpiSPIGetObjectAuthority(c, qm, &two, 2, obj, 1, 1, &authority, cc, rs);
       },
       146, {{64, Words(6, 4, 2)}, {124, Words(1, 1)}, {132, std::string("alice\0grp\0", 10)}},
       [&] { EXPECT_EQ(authority, 0x33); }},
      {"get authority, failed", "ZVGA", 2, kFailed, Words(0x33),
       [&](KJHCONN c, int32_t *cc, int32_t *rs) {
         lpiSPIGetObjectAuthority(c, qm, &two, 2, obj, 1, 1, &authority, cc, rs);
       },
       146, {}, [&] { EXPECT_EQ(authority, -1); }},
      {"create pad", "ZVTD", 0, 0, "",
       [&](KJHCONN c, int32_t *cc, int32_t *rs) { lpiSPICreateScratchPad(c, pad, 100, 5, cc, rs); }, 72,
       {{16, Bytes(pad)}, {64, Words(100, 5)}}, [] {}},
      {"delete pad", "ZVTC", 0, 0, "",
       [&](KJHCONN c, int32_t *cc, int32_t *rs) { lpiSPIDeleteScratchPad(c, pad, cc, rs); }, 64,
       {{16, Bytes(pad)}}, [] {}},
      {"open pad", "ZVTO", 0, 0, Words(0x1234),
       [&](KJHCONN c, int32_t *cc, int32_t *rs) { lpiSPIOpenScratchPad(c, pad, &hobj, cc, rs); }, 64,
       {{16, Bytes(pad)}}, [&] { EXPECT_EQ(hobj, 0x1234); }},
      {"open pad, failed", "ZVTO", 2, kFailed, Words(0x1234),
       [&](KJHCONN c, int32_t *cc, int32_t *rs) { lpiSPIOpenScratchPad(c, pad, &hobj, cc, rs); }, 64, {},
       [&] { EXPECT_EQ(hobj, 0x51); }},
      {"close pad", "ZVTL", 0, 0, Words(0),
       [&](KJHCONN c, int32_t *cc, int32_t *rs) { lpiSPICloseScratchPad(c, &hobj, cc, rs); }, 20,
       {{16, Words(0x51)}}, [&] { EXPECT_EQ(hobj, 0); }},
      {"query pad", "ZVTQ", 0, 0, Words(5) + "hello" + std::string(6, '\0'),
       [&](KJHCONN c, int32_t *cc, int32_t *rs) {
         bufferLength = 8;
         lpiSPIQueryScratchPad(c, 0x1234, 1, &bufferLength, buffer, cc, rs);
       },
       39, {{16, Words(0x1234, 1, 8)}, {28, "********"}},
       [&] {
         EXPECT_EQ(bufferLength, 5);
         EXPECT_EQ(Bytes(buffer, 8), "hello***");
       }},
      {"query pad, failed", "ZVTQ", 2, kFailed, Words(5) + "hello" + std::string(6, '\0'),
       [&](KJHCONN c, int32_t *cc, int32_t *rs) {
         bufferLength = 8;
         lpiSPIQueryScratchPad(c, 0x1234, 1, &bufferLength, buffer, cc, rs);
       },
       39, {},
       [&] {
         EXPECT_EQ(bufferLength, 8);
         EXPECT_EQ(Bytes(buffer, 8), "********");
       }},
      {"update pad", "ZVTU", 0, 0, "",
       [&](KJHCONN c, int32_t *cc, int32_t *rs) {
         lpiSPIUpdateScratchPad(c, 0x1234, 0, 4, const_cast<char *>("data"), cc, rs);
       },
       35, {{16, Words(0x1234, 0, 4)}, {28, std::string("data\0\0\0", 7)}}, [] {}},
  };
  for (const ServiceCase &c : cases) {
    clear();
    Run(h, c);
  }
  Disconnect(&h);
}

TEST_F(ServiceRequests, AReplyTooShortForItsOutputsIs2195LeavesThemAsTheyWereAndBreaksTheConnection) {
  ASSERT_NO_FATAL_FAILURE(Start());
  KJHCONN h = Connect();
  ObjectSelector sel = Selector();
  PerfRecord perf{{'L', 'P', 'I', 'P'}, 1, {1, 2, 3, 4}};
  const PerfRecord before = perf;
  // Success, but the statistics record is cut short.
  kjmtest::WriteFile(path("reply-ZVPE"), Words(0, 0, 0x5050, 0x5050));
  int32_t cc = -1, rs = -1;
  lpiSPIPerf1(h, &sel, &perf, &cc, &rs);
  EXPECT_EQ(cc, KJCC_FAILED);
  EXPECT_EQ(rs, KJRC_UNEXPECTED_ERROR);
  EXPECT_EQ(Bytes(perf), Bytes(before));
  ExpectFfst("ZI018004");
  // An agent that answers out of shape is not talked to again.
  lpiSPIPrepare(h, &cc, &rs);
  EXPECT_EQ(cc, KJCC_FAILED) << "reason " << rs;
  EXPECT_EQ(Lines("ZVPR").size(), 0u);
  Disconnect(&h);
}

}  // namespace
