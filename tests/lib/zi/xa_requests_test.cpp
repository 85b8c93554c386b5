// The library as an XA resource manager of an outside transaction manager, against the
// scripted controller and agent (scripted_queue_manager.h): each XA request as it crosses the
// link, the replies the library refuses to believe, a lost agent, and the cases of the xa_*
// entry points that the library decides itself (flags, models, connections by rmid and thread).
//
// The calls run in a child process, the application: a process that has used xa_open is in
// the XA model for good. It writes each call's result into the file "results" ("name value"
// lines) and keeps the body of each request it wants looked at under a name of its own.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kernel_interface.h"
#include "lqm/coordinator/xa_interface.h"
#include "scripted_queue_manager.h"
#include "zi/xa_bodies.h"
#include "zst/connection_blocks.h"
#include "zst/syncpoint_models.h"
#include "zst/xa_entry_points.h"

namespace {

using kjmtest::Child;

constexpr int kRmid = 7;

std::string Root() { return std::getenv("AKJ_DATA_ROOT"); }

void Record(const std::string &name, long value) { kjmtest::RecordResult(name, value); }

// The last request of that code, kept under a name of the test's choosing.
void Keep(uint32_t code, const std::string &name) {
  const std::string from = Root() + "/XA" + std::to_string(code) + ".bin";
  std::rename(from.c_str(), (Root() + "/" + name + ".bin").c_str());
}

// The agent's next answer to the request code: CompCode and Reason of the reply header, then the
// bytes after it (the XA result and the outputs).
void Answer(uint32_t code, int32_t compCode, int32_t reason, const std::string &after = "") {
  std::string bytes(8, '\0');
  std::memcpy(bytes.data(), &compCode, 4);
  std::memcpy(bytes.data() + 4, &reason, 4);
  kjmtest::WriteFile(Root() + "/reply-XA" + std::to_string(code), bytes + after);
}
void AnswerDefault(uint32_t code) { std::remove((Root() + "/reply-XA" + std::to_string(code)).c_str()); }

template <typename T>
std::string Bytes(const T &v) {
  return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

struct xid_t Xid(const std::string &gtrid, const std::string &bqual, long format = 0x1234) {
  struct xid_t x{};
  x.formatID = format;
  x.gtrid_length = static_cast<long>(gtrid.size());
  x.bqual_length = static_cast<long>(bqual.size());
  std::memcpy(x.data, (gtrid + bqual).data(), gtrid.size() + bqual.size());
  return x;
}

// A recover reply's outputs: the XA result, the ArrayCount and the XTranids of the identifiers.
std::string RecoverOutputs(int32_t arrayCount, const std::vector<XID> &xids) {
  std::string out = Bytes(int32_t{0}) + Bytes(arrayCount);
  for (const XID &x : xids) {
    XTranid t{};
    t.Version = 2;
    t.TranType = 2;
    std::memcpy(t.Data, &x, sizeof x);
    out += Bytes(t);
  }
  return out;
}

XID WireXid(int32_t format, int32_t gtrid, int32_t bqual, const std::string &data) {
  XID x{};
  x.FormatId = format;
  x.GtridLength = gtrid;
  x.BqualLength = bqual;
  std::memcpy(x.Data, data.data(), std::min(data.size(), sizeof x.Data));
  return x;
}

PCD *OwnConnection() {
  PCD *p = nullptr;
  zstGetPcdByTid(CLIASAnchorBlock.First, &p, &CLIASAnchorBlock);
  return p;
}

std::string Padded(const std::string &s, size_t n, char fill = ' ') { return s + std::string(n - s.size(), fill); }

// ---- the application ----

// Every XA request once, in its layout; an open string of 256 characters and one of 300.
void Layouts() {
  std::string open256 = Padded("QM1", 256);
  Record("open-256", zstXAOpen(open256.data(), kRmid, TMNOFLAGS, 5, nullptr, 0));
  Keep(ipcZXOP, "open-256");
  Record("open-again", zstXAOpen(open256.data(), kRmid, TMNOFLAGS, 5, nullptr, 0));
  struct xid_t x = Xid("abc", "de");
  Record("start", zstXAStart(&x, kRmid, TMNOFLAGS, 0));
  Keep(ipcZXST, "start");
  Record("end", zstXAEnd(&x, kRmid, TMSUCCESS));
  Keep(ipcZXEN, "end");
  Record("prepare", zstXAPrepare(&x, kRmid, TMNOFLAGS));
  Keep(ipcZXPR, "prepare");
  Record("commit", zstXACommit(&x, kRmid, TMONEPHASE));
  Keep(ipcZXCO, "commit");
  Record("rollback", zstXARollback(&x, kRmid, TMNOFLAGS));
  Keep(ipcZXRO, "rollback");
  struct xid_t xids[5];
  Record("recover-scan", zstXARecover(xids, 5, kRmid, TMSTARTRSCAN | TMENDRSCAN));
  Keep(ipcZXRE, "recover-scan");
  Record("recover", zstXARecover(xids, 5, kRmid, TMNOFLAGS));
  Keep(ipcZXRE, "recover");
  Record("start-null", zstXAStart(nullptr, kRmid, TMNOFLAGS, 0));
  Keep(ipcZXST, "start-null");
  char closing[] = "closing";
  Record("close", zstXAClose(closing, kRmid, TMNOFLAGS));
  Keep(ipcZXCL, "close");
  std::string open300 = Padded("QM1", 48) + std::string(252, 'x');
  Record("open-300", zstXAOpen(open300.data(), kRmid, TMNOFLAGS, 5, nullptr, 0));
  Keep(ipcZXOP, "open-300");
  Record("close-300", zstXAClose(closing, kRmid, TMNOFLAGS));
}

// Recover replies that do not hold what they claim, each on a connection of its own (the first
// breaks the one before); and one that does.
void Replies() {
  std::string open = "QM1";
  struct recover_case {
    const char *name;
    std::string outputs;
  } cases[] = {
      {"more-than-asked", RecoverOutputs(3, std::vector<XID>(3, WireXid(1, 1, 0, "a")))},
      {"count-beyond-the-packet", RecoverOutputs(2, {WireXid(1, 1, 0, "a")})},
      {"negative-count", RecoverOutputs(-1, {})},
      {"gtrid-of-200", RecoverOutputs(1, {WireXid(1, 200, 0, "a")})},
      {"two", RecoverOutputs(2, {WireXid(9, 3, 1, "xyzq"), WireXid(8, 1, 2, "uvw")})},
  };
  for (const recover_case &c : cases) {
    // A connection the bad reply broke is removed by the next open, which says so.
    int opened = zstXAOpen(open.data(), kRmid, TMNOFLAGS, 0, nullptr, 0);
    if (opened == XAER_RMFAIL) opened = zstXAOpen(open.data(), kRmid, TMNOFLAGS, 0, nullptr, 0);
    Record(std::string(c.name) + "-open", opened);
    Answer(ipcZXRE, 0, 0, c.outputs);
    struct xid_t xids[3];
    std::memset(xids, 0x5A, sizeof xids);
    Record(c.name, zstXARecover(xids, 2, kRmid, TMSTARTRSCAN));
    Record(std::string(c.name) + "-third-untouched", xids[2].formatID == 0x5A5A5A5A5A5A5A5AL ? 1 : 0);
    if (std::string(c.name) == "two") {
      Record("two-first", xids[0].formatID == 9 && xids[0].gtrid_length == 3 && xids[0].bqual_length == 1 &&
                              std::memcmp(xids[0].data, "xyzq", 4) == 0);
      Record("two-second", xids[1].formatID == 8 && xids[1].gtrid_length == 1 && xids[1].bqual_length == 2 &&
                               std::memcmp(xids[1].data, "uvw", 3) == 0);
    }
  }
  AnswerDefault(ipcZXRE);
}

// Every slot answers the Reason of an exchange that failed in place of an XA code; the entry
// point turns it into XAER_RMFAIL and breaks the connection, and the next call is refused here.
void Transport() {
  std::string open = "QM1";
  Record("open", zstXAOpen(open.data(), kRmid, TMNOFLAGS, 0, nullptr, 0));
  PCD *pcd = OwnConnection();
  XID x = WireXid(1, 1, 0, "a");
  XTranid t{};
  t.Version = 2;
  t.TranType = 2;
  std::memcpy(t.Data, &x, sizeof x);
  FunctionArray &f = *pcd->Functions;
  for (uint32_t code : {ipcZXOP, ipcZXCL, ipcZXST, ipcZXEN, ipcZXPR, ipcZXCO, ipcZXRO, ipcZXRE,
                        ipcZXST_REGISTER, ipcZXST_UNREGISTER})
    Answer(code, KJCC_FAILED, KJRC_CONNECTION_BROKEN);
  char qm[48];
  std::memcpy(qm, pcd->QMName, 48);
  uint32_t saved = 0;
  char info[] = "QM1";
  Record("slot-open", static_cast<long>(f.XAOpen(info, kRmid, 0, 0, nullptr, 0, qm, "", "", &CLIASAnchorBlock, pcd,
                                                 &saved)));
  Record("slot-close", static_cast<long>(f.XAClose(pcd, info, kRmid, 0, &CLIASAnchorBlock)));
  Record("slot-start", static_cast<long>(f.XAStart(pcd, &x, kRmid, 0, 0)));
  Record("slot-end", static_cast<long>(f.XAEnd(pcd, &x, kRmid, 0)));
  Record("slot-prepare", static_cast<long>(f.XAPrepare(pcd, &x, kRmid, 0)));
  Record("slot-commit", static_cast<long>(f.XACommit(pcd, &t, kRmid, 0)));
  Record("slot-rollback", static_cast<long>(f.XARollback(pcd, &t, kRmid, 0)));
  struct xid_t xids[2];
  int32_t returned = -1;
  Record("slot-recover", static_cast<long>(f.XARecover(pcd, xids, 2, kRmid, 0, &returned)));
  XID joined{};
  Record("slot-register", static_cast<long>(f.AXReg(pcd, kRmid, 0, &joined)));
  Record("slot-unregister", static_cast<long>(f.AXUnreg(pcd, kRmid, 0)));
  struct xid_t px = Xid("a", "");
  Record("prepare", zstXAPrepare(&px, kRmid, TMNOFLAGS));
  Record("broken", (pcd->State & zstSTATE_BROKEN) != 0);
  Record("end-after", zstXAEnd(&px, kRmid, TMSUCCESS));
}

// The agent dies while xa_prepare waits for its answer.
void LostAgent() {
  std::string open = "QM1";
  Record("open", zstXAOpen(open.data(), kRmid, TMNOFLAGS, 0, nullptr, 0));
  PCD *pcd = OwnConnection();
  XID x = WireXid(1, 1, 0, "a");
  Record("slot-prepare", static_cast<long>(pcd->Functions->XAPrepare(pcd, &x, kRmid, 0)));
}

// The cases the entry points decide without asking the queue manager, or with its answer.
void Switch() {
  std::string open = "QM1", blank = "", qm2 = "QM2", sixty = Padded(Padded("QM1", 48), 60, 'y');
  Record("open-async", zstXAOpen(open.data(), 3, TMASYNC, 0, nullptr, 0));
  Record("open-flag", zstXAOpen(open.data(), 3, 1, 0, nullptr, 0));
  Record("open-null", zstXAOpen(nullptr, 3, TMNOFLAGS, 0, nullptr, 0));
  Record("open-sixty", zstXAOpen(sixty.data(), 3, TMNOFLAGS, 0, nullptr, 0));
  Record("open-blank-again", zstXAOpen(blank.data(), 3, TMNOFLAGS, 0, nullptr, 0));
  Record("open-other-rmid", zstXAOpen(open.data(), 4, TMNOFLAGS, 0, nullptr, 0));
  Record("open-other-qm", zstXAOpen(qm2.data(), 3, TMNOFLAGS, 0, nullptr, 0));
  char none[] = "";
  Record("close-not-open", zstXAClose(none, 9, TMNOFLAGS));
  struct xid_t x = Xid("global", "b"), big = Xid("g", ""), nowhere = Xid("n", "");
  big.gtrid_length = 65;
  Record("start-async", zstXAStart(&x, 3, TMASYNC, 0));
  Record("start-flag", zstXAStart(&x, 3, TMSUCCESS, 0));
  Record("start-gtrid-65", zstXAStart(&big, 3, TMNOFLAGS, 0));
  Record("start", zstXAStart(&x, 3, TMNOFLAGS, 0));
  PCD *own = OwnConnection();
  Record("work-after-start", (own->State & zstSTATE_IN_TRANSACTION) != 0);
  Answer(ipcZXEN, 0, 0, Bytes(int32_t{XA_RBROLLBACK}));
  Record("end-fail", zstXAEnd(&x, 3, TMFAIL));
  AnswerDefault(ipcZXEN);
  Record("work-after-rolled-back-end", (own->State & zstSTATE_IN_TRANSACTION) != 0);
  Record("forget", zstXAForget(&x, 3, TMNOFLAGS));
  int handle = 0, value = 0;
  Record("complete", zstXAComplete(&handle, &value, 3, TMNOFLAGS));
  struct xid_t xids[4];
  Record("recover-async", zstXARecover(xids, 4, 3, TMASYNC));
  Record("recover-scan", zstXARecover(xids, 4, 3, TMSTARTRSCAN | TMENDRSCAN));
  Record("prepare-rmid-not-open", zstXAPrepare(&nowhere, 99, TMNOFLAGS));
  Record("ax-reg-flag-1", zstAXReg(3, &x, 1));
  Record("model-xa", bXAModel);
  // Another thread: it has not opened rmid 3, this one has; then a connection of KJCONN alone.
  std::thread other([] {
    struct xid_t y = Xid("other", "");
    Record("implicit-start", zstXAStart(&y, 3, TMNOFLAGS, 0));
    Record("implicit-end", zstXAEnd(&y, 3, TMSUCCESS));
    char nothing[] = "";
    Record("implicit-close", zstXAClose(nothing, 3, TMNOFLAGS));
    struct xid_t z = Xid("z", "");
    Record("ax-reg-no-connection", zstAXReg(3, &z, TMNOFLAGS));
    KJHCONN h = KJHC_UNUSABLE_HCONN;
    int32_t cc = -1, rs = -1;
    KJCONN(Padded("QM1", 48).c_str(), &h, &cc, &rs);
    Record("kjconn", rs);
    KJMD md = kjmtest::Structure<KJMD>(KJMD_STRUC_ID, KJMD_VERSION_2);
    KJPMO pmo = kjmtest::Structure<KJPMO>(KJPMO_STRUC_ID, KJPMO_VERSION_2);
    pmo.Options = KJPMO_SYNCPOINT;
    char data[] = "d";
    KJPUT(h, 1, &md, &pmo, 1, data, &cc, &rs);
    Record("put-syncpoint-kjconn-only", rs);
    KJBEGIN(h, nullptr, &cc, &rs);
    Record("begin-xa-model", rs);
    KJDISC(&h, &cc, &rs);
  });
  other.join();
  // The xa_open connection that KJCONN took over is still one of the outside transaction manager's.
  KJHCONN h = KJHC_UNUSABLE_HCONN;
  int32_t cc = -1, rs = -1;
  KJCONN(Padded("QM1", 48).c_str(), &h, &cc, &rs);
  Record("kjconn-takes-over", rs);
  KJCMIT(h, &cc, &rs);
  Record("commit-xa-open", rs);
  Record("close", zstXAClose(none, 3, TMNOFLAGS));
  KJDISC(&h, &cc, &rs);
  Record("disc", rs);
}

// A process of the queue manager's own units of work refuses xa_open.
void OwnModel() {
  KJHCONN h = KJHC_UNUSABLE_HCONN;
  int32_t cc = -1, rs = -1;
  KJCONN(Padded("QM1", 48).c_str(), &h, &cc, &rs);
  KJMD md = kjmtest::Structure<KJMD>(KJMD_STRUC_ID, KJMD_VERSION_2);
  KJPMO pmo = kjmtest::Structure<KJPMO>(KJPMO_STRUC_ID, KJPMO_VERSION_2);
  pmo.Options = KJPMO_SYNCPOINT;
  char data[] = "d";
  KJPUT(h, 1, &md, &pmo, 1, data, &cc, &rs);
  Record("put-syncpoint", rs);
  Record("model-kj", bKJModel);
  std::string open = "QM1";
  Record("open-after-syncpoint", zstXAOpen(open.data(), kRmid, TMNOFLAGS, 0, nullptr, 0));
  KJDISC(&h, &cc, &rs);
}

KJM_CHILD(xa_application) {
  const std::string scenario = argv[1];
  if (scenario == "layouts") Layouts();
  else if (scenario == "replies")
    Replies();
  else if (scenario == "transport")
    Transport();
  else if (scenario == "lost-agent")
    LostAgent();
  else if (scenario == "switch")
    Switch();
  else if (scenario == "own-model")
    OwnModel();
  else
    return 9;
  return 0;
}

// ---- the test's side ----

class XaRequests : public kjmtest::ScriptedQueueManagerTest {
 protected:
  // Runs the scenario in the application and gives its results.
  std::map<std::string, long> Run(const std::string &scenario) {
    Child app = Child::Start("xa_application", {scenario});
    const int status = app.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << scenario << " ended with " << status;
    return kjmtest::RecordedResults(root());
  }
  std::string Body(const std::string &name) { return kjmtest::ReadFile(path(name + ".bin")); }
  void ExpectResults(const std::map<std::string, long> &got, const std::vector<std::pair<std::string, long>> &want) {
    kjmtest::ExpectRecorded(got, want);
  }
};

template <typename T>
T At(const std::string &bytes, size_t offset) {
  T v{};
  if (offset + sizeof v <= bytes.size()) std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

TEST_F(XaRequests, EachVerbCrossesInItsLayoutAndTheOpenStringIsCutAt256) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto r = Run("layouts");
  ExpectResults(r, {{"open-256", 0}, {"open-again", 0}, {"start", 0}, {"end", 0}, {"prepare", 0}, {"commit", 0},
                    {"rollback", 0}, {"recover-scan", 0}, {"recover", 0}, {"start-null", 0}, {"close", 0},
                    {"open-300", 0}, {"close-300", 0}});
  EXPECT_EQ(Lines("XA3004").size(), 2u) << "the second open of the rmid in the thread sends nothing";

  const std::string open256 = Body("open-256");
  ASSERT_EQ(open256.size(), 280u);
  EXPECT_EQ(open256.substr(0, 4), "ZXOP");
  EXPECT_EQ(At<uint32_t>(open256, 4), ipcZXOP);
  EXPECT_EQ(open256.substr(12, 256), Padded("QM1", 256)) << "all 256 characters, no terminating zero";
  EXPECT_EQ(At<int32_t>(open256, 268), kRmid);
  EXPECT_EQ(At<int32_t>(open256, 272), 0);
  EXPECT_EQ(At<uint32_t>(open256, 276), 5u) << "the agent model";
  EXPECT_EQ(Body("open-300").substr(12, 256), Padded("QM1", 48) + std::string(208, 'x')) << "cut at 256";

  XID x = WireXid(0x1234, 3, 2, "abcde");
  for (const auto &[name, code, flags] : std::vector<std::tuple<std::string, uint32_t, int32_t>>{
           {"start", ipcZXST, 0},
           {"end", ipcZXEN, static_cast<int32_t>(TMSUCCESS)},
           {"prepare", ipcZXPR, 0},
           {"commit", ipcZXCO, static_cast<int32_t>(TMONEPHASE)},
           {"rollback", ipcZXRO, 0}}) {
    const std::string b = Body(name);
    ASSERT_EQ(b.size(), 168u) << name;
    EXPECT_EQ(At<uint32_t>(b, 4), code) << name;
    EXPECT_EQ(At<uint32_t>(b, 12), 2u) << name << ": XTranid version";
    EXPECT_EQ(At<uint32_t>(b, 16), 2u) << name << ": an XA identifier";
    EXPECT_EQ(b.substr(20, 140), Bytes(x)) << name;
    EXPECT_EQ(At<int32_t>(b, 160), kRmid) << name;
    EXPECT_EQ(At<int32_t>(b, 164), flags) << name;
  }
  const std::string startNull = Body("start-null");
  EXPECT_EQ(At<uint32_t>(startNull, 16), 0u) << "no XID: TranType 0";
  EXPECT_EQ(startNull.substr(20, 140), std::string(140, '\0'));

  const std::string scan = Body("recover-scan"), plain = Body("recover");
  ASSERT_EQ(scan.size(), 24u);
  EXPECT_EQ(At<int32_t>(scan, 12), 5) << "the room the caller gave";
  EXPECT_EQ(At<int32_t>(scan, 16), kRmid);
  EXPECT_EQ(At<uint32_t>(scan, 20), 0x5008Au + 0x20000u) << "TMSTARTRSCAN and TMENDRSCAN";
  EXPECT_EQ(At<uint32_t>(plain, 20), 0x4008Au) << "neither";

  const std::string close = Body("close");
  ASSERT_EQ(close.size(), 276u);
  EXPECT_EQ(close.substr(0, 4), "ZXCL");
  EXPECT_EQ(close.substr(12, 8), std::string("closing\0", 8));
  EXPECT_EQ(At<int32_t>(close, 268), kRmid);
}

TEST_F(XaRequests, RecoverRepliesAreBelievedOnlyAsFarAsTheirPacketAndTheCallersRoomGo) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Each refused reply is reported once, as the client's damaged-reply report.
  for (const char *probe : {"ZI066002", "ZI066003"}) ExpectFfst(probe);
  const auto r = Run("replies");
  for (const char *bad : {"more-than-asked", "count-beyond-the-packet", "negative-count", "gtrid-of-200"}) {
    ExpectResults(r, {{std::string(bad) + "-open", 0}, {bad, XAER_RMFAIL}, {std::string(bad) + "-third-untouched", 1}});
  }
  ExpectResults(r, {{"two-open", 0}, {"two", 2}, {"two-first", 1}, {"two-second", 1}, {"two-third-untouched", 1}});
}

TEST_F(XaRequests, AFailedExchangeGivesItsReasonInPlaceOfAnXACodeAndBreaksTheConnection) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto r = Run("transport");
  ExpectResults(r, {{"open", 0}});
  for (const char *slot : {"slot-open", "slot-close", "slot-start", "slot-end", "slot-prepare", "slot-commit",
                           "slot-rollback", "slot-recover", "slot-register", "slot-unregister"})
    ExpectResults(r, {{slot, KJRC_CONNECTION_BROKEN}});
  ExpectResults(r, {{"prepare", XAER_RMFAIL}, {"broken", 1}, {"end-after", XAER_RMFAIL}});
  EXPECT_EQ(Lines("XA3003").size(), 1u) << "the end after the break is refused in the library";
}

TEST_F(XaRequests, AnAgentThatDiesDuringAnXAVerbGives2009) {
  ASSERT_NO_FATAL_FAILURE(Start({"hangxa"}));
  // The application waits for the answer; the agent is killed once it holds the request.
  std::thread killer([&] {
    EXPECT_TRUE(kjmtest::Eventually([&] { return Seen("ZXPR held"); }));
    agent_.back().Kill(SIGKILL);
    agent_.back().Wait();
  });
  const auto r = Run("lost-agent");
  killer.join();
  ExpectResults(r, {{"open", 0}, {"slot-prepare", KJRC_CONNECTION_BROKEN}});
}

TEST_F(XaRequests, TheEntryPointsRefuseWhatTheLibraryCanTellAndOpenForAnotherThreadImplicitly) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto r = Run("switch");
  ExpectResults(r, {{"open-async", XAER_ASYNC},
                    {"open-flag", XAER_INVAL},
                    {"open-null", XAER_INVAL},
                    {"open-sixty", XA_OK},
                    {"open-blank-again", XA_OK},
                    {"open-other-rmid", XAER_INVAL},
                    {"open-other-qm", XAER_INVAL},
                    {"close-not-open", XA_OK},
                    {"start-async", XAER_ASYNC},
                    {"start-flag", XAER_INVAL},
                    {"start-gtrid-65", XAER_INVAL},
                    {"start", XA_OK},
                    {"work-after-start", 1},
                    {"end-fail", XA_RBROLLBACK},
                    {"work-after-rolled-back-end", 0},
                    {"forget", XAER_NOTA},
                    {"complete", XAER_INVAL},
                    {"recover-async", XAER_INVAL},
                    {"recover-scan", 0},
                    {"prepare-rmid-not-open", XAER_PROTO},
                    {"ax-reg-flag-1", TMER_INVAL},
                    {"model-xa", 1},
                    {"implicit-start", XA_OK},
                    {"implicit-end", XA_OK},
                    {"implicit-close", XA_OK},
                    {"ax-reg-no-connection", TMER_PROTO},
                    {"kjconn", 0},
                    {"put-syncpoint-kjconn-only", KJRC_SYNCPOINT_NOT_AVAILABLE},
                    {"begin-xa-model", KJRC_ENVIRONMENT_ERROR},
                    {"kjconn-takes-over", 0},
                    {"commit-xa-open", KJRC_ENVIRONMENT_ERROR},
                    {"close", XA_OK},
                    {"disc", 0}});
  // The sixty characters' first 48 name QM1; the blank name is the default, QM1, with the same rmid:
  // one open for this thread and one, implicit, for the other; what was refused sent nothing.
  EXPECT_EQ(Lines("XA3004").size(), 2u);
  EXPECT_EQ(Lines("XA3008").size(), 2u) << "the refused starts sent nothing";
  EXPECT_EQ(Lines("XA3001").size(), 2u) << "the close of an rmid not open in the thread sent nothing";
  EXPECT_TRUE(Lines("XA3006").size() == 1u && Lines("XA3005").empty() && Lines("XA3009").empty());
  EXPECT_TRUE(Lines("ZMPU").empty() && Lines("ZMBG").empty()) << "refused in the library";
}

TEST_F(XaRequests, AProcessOfTheQueueManagersOwnUnitsOfWorkCannotOpenForATransactionManager) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto r = Run("own-model");
  ExpectResults(r, {{"put-syncpoint", 0}, {"model-kj", 1}, {"open-after-syncpoint", XAER_PROTO}});
  EXPECT_TRUE(Lines("XA3004").empty());
}

}  // namespace
