// Connect, disconnect and the per-connection blocks, through the exported
// verbs, with a function table whose connect and verb slots are fakes that
// record their calls (the agent comes later) and whose clear-up and break are
// the real IPC ones: one connection per thread, the connect options, the
// queue manager lookup in kjs.ini, a forked child, a thread that ends
// connected, and handles that must never resolve.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "application_fixture.h"
#include "kjmc.h"
#include "zi/ipc_client.h"
#include "zst/connection_blocks.h"

namespace {

using kjmtest::ApplicationTest;

// What the fakes saw and what they are to answer, shared by the fakes and the tests. The counters
// are atomic because connects, verbs and clear-ups also run on threads the tests start. SetUp does
// not reset them, and the tests compare them with absolute numbers, so a test relies on starting
// with a fresh record.
struct Record {
  std::atomic<int> connects{0}, disconnects{0}, clearUps{0}, verbs{0};
  std::string lastName, lastDirectory, lastPrefix;
  // The codes fake_connect hands back; zero for both means success. A test that sets them must put
  // them back before it expects a connect to work.
  int32_t connectCompCode = 0, connectReason = 0;
  int32_t verbCompCode = 0, verbReason = 0;
} calls;

ReturnCode fake_connect_to_agent(const char *, const char *, const char *, CLIASAnchor *, PCD *, int32_t, int32_t *cc,
                                 int32_t *rs) {
  *cc = *rs = 0;
  return 0;
}
// Reads exactly 48 characters of the name, so it needs the full padded form and no terminator. The
// result is 0 even when a failure is set up: failure travels only through cc and rs, and the
// outputs are filled either way.
ReturnCode fake_connect(const char *name, uint32_t *, uint32_t *, CLIASAnchor *, PCD *, const char *dir,
                        const char *prefix, int32_t *ccsid, uint32_t *agentHconn, int32_t *maxMsgLength, uint32_t,
                        int32_t, int32_t *, int32_t *cc, int32_t *rs) {
  ++calls.connects;
  calls.lastName.assign(name, 48);
  calls.lastDirectory = dir;
  calls.lastPrefix = prefix;
  *ccsid = 819;
  *agentHconn = 7;
  *maxMsgLength = 4 << 20;
  *cc = calls.connectCompCode;
  *rs = calls.connectReason;
  return 0;
}
// No agent does it here, so the fake itself takes the connected bit out of the block's state; the
// other state bits stay as they were.
ReturnCode fake_disconnect(PCD *pcd, uint32_t, int32_t *cc, int32_t *rs) {
  ++calls.disconnects;
  pcd->State &= ~zstSTATE_CONNECTED;
  *cc = *rs = 0;
  return 0;
}
// Counts, then hands on to the real clear-up, so that blocks really go and the checks for an empty
// list mean something.
ReturnCode counting_clear_up(PCD **pcd, CLIASAnchor *anchor) {
  ++calls.clearUps;
  return ziiClearUpAgent(pcd, anchor);
}
// The leading parameter types cannot be deduced, so each slot spells them out: fake_verb<PCD *> is
// a function of (PCD *, int32_t *, int32_t *). Only the two codes are written; an object handle or
// data length passed in keeps its value.
template <typename... A>
ReturnCode fake_verb(A..., int32_t *cc, int32_t *rs) {
  ++calls.verbs;
  *cc = calls.verbCompCode;
  *rs = calls.verbReason;
  return 0;
}

// The table is one per process and has to be filled before the first connect. A child made by fork
// inherits it; a child function started by name has to fill it itself.
void FillFakeTable() {
  FunctionArray &t = IPCCFunctionArray;
  t.ThreadCleanup = ziiThreadCleanup;
  t.BreakConnection = ziiBreakConnection;
  t.ClearUpAgent = counting_clear_up;
  t.KJCONN = fake_connect;
  t.KJDISC = fake_disconnect;
  t.KJOPEN = fake_verb<PCD *, void *, void *, void *, int32_t, int32_t *>;
  t.KJCLOSE = fake_verb<PCD *, int32_t *, int32_t>;
  t.KJPUT = fake_verb<PCD *, int32_t, void *, void *, void *, void *, int32_t, const void *>;
  t.KJPUT1 = fake_verb<PCD *, void *, void *, void *, void *, void *, void *, int32_t, const void *>;
  t.KJGET = fake_verb<PCD *, int32_t, void *, void *, int32_t, void *, int32_t *>;
  // One fake can serve two slots because their parameters are the same; it cannot tell which verb
  // was called, so only the total is counted.
  t.KJSET = t.KJINQ = fake_verb<PCD *, int32_t, int32_t, int32_t *, int32_t, int32_t *, int32_t, char *>;
  t.KJCMIT = t.KJBACK = fake_verb<PCD *>;
  t.KJBEGIN = fake_verb<PCD *, void *>;
  t.BrowseUnlock = fake_verb<PCD *, int32_t, void *>;
  t.ConnectToAgent = fake_connect_to_agent;
}

class Connect : public ApplicationTest {
 protected:
  void SetUp() override {
    ApplicationTest::SetUp();
    FillFakeTable();
  }
  // The codes start at -1, so an output the library leaves unset fails the comparison. The handle
  // is returned after a warning or failure too, for the caller to check.
  KJHCONN Conn(const char *name, int32_t expectCompCode = KJCC_OK, int32_t expectReason = KJRC_NONE) {
    KJHCONN h = 0;
    int32_t cc = -1, rs = -1;
    KJCONN(Name(name).c_str(), &h, &cc, &rs);
    EXPECT_EQ(cc, expectCompCode) << name;
    EXPECT_EQ(rs, expectReason) << name;
    return h;
  }
  // Takes a pointer because a successful disconnect overwrites the caller's handle; a test that
  // needs the old value keeps a copy. Any reason but zero is expected with KJCC_FAILED, so this
  // does not suit a warning.
  void Disc(KJHCONN *h, int32_t expectReason = KJRC_NONE) {
    int32_t cc = -1, rs = -1;
    KJDISC(h, &cc, &rs);
    EXPECT_EQ(rs, expectReason);
    EXPECT_EQ(cc, expectReason == 0 ? KJCC_OK : KJCC_FAILED);
  }
};

// The tests' probe for whether a handle resolves. It has no gtest checks, so a forked child can
// use it too. With a handle that works, each call adds one to calls.verbs.
int32_t Commit(KJHCONN h) {
  int32_t cc = -1, rs = -1;
  KJCMIT(h, &cc, &rs);
  return rs;
}

// The first connects of many threads of a fresh process at once: args none.
// 0 when every one connected and disconnected, else the number that failed.
KJM_CHILD(first_connects_at_once) {
  // The fixture's SetUp does not run in this process, and the table must be complete before any
  // thread connects.
  FillFakeTable();
  constexpr int kThreads = 32;
  std::atomic<bool> go{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      // Spins without sleeping, so that threads started early are still waiting when the last one
      // exists and all 32 enter KJCONN as close together as possible.
      while (!go.load()) {
      }
      KJHCONN h = 0;
      int32_t cc = -1, rs = -1;
      std::string name = "QM1";
      name.resize(48, ' ');
      KJCONN(name.c_str(), &h, &cc, &rs);
      if (cc != KJCC_OK) ++failed;
      if (cc == KJCC_OK) KJDISC(&h, &cc, &rs);
    });
  go = true;
  for (std::thread &t : threads) t.join();
  // At most 32, which fits the eight bits an exit status keeps, so a failure count cannot wrap
  // round to 0.
  return failed.load();
}

// A thread's first call must not take the process block another thread is
// still building for one its process inherited from a parent.
TEST_F(Connect, TheFirstConnectsOfManyThreadsAtOnceAllConnect) {
  // The first connect happens once in a process, so each try needs a new one: 30 runs of 32
  // threads give 960 first connects.
  for (int run = 0; run < 30; ++run) {
    SCOPED_TRACE(run);
    // This is a wait status, not the bare exit code: on Linux three failed threads show as 768 (3
    // << 8). A child killed by a signal fails the WIFEXITED half.
    const int status = kjmtest::Child::Start("first_connects_at_once").Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST_F(Connect, SecondConnectOnTheSameThreadWarnsWithTheSameHandleAndOneDisconnectEndsIt) {
  KJHCONN first = Conn("QM1");
  ASSERT_NE(first, KJHC_UNUSABLE_HCONN);
  EXPECT_EQ(calls.lastDirectory, "QM1");
  EXPECT_EQ(calls.lastPrefix, root());
  KJHCONN second = Conn("QM1", KJCC_WARNING, KJRC_ALREADY_CONNECTED);
  EXPECT_EQ(second, first);
  EXPECT_EQ(calls.connects, 1) << "the second connect reaches no agent";

  // Disc resets the variable it is given, so a copy goes in and first keeps the old value for the
  // stale checks below.
  KJHCONN h = first;
  Disc(&h);
  EXPECT_EQ(h, KJHC_UNUSABLE_HCONN);
  EXPECT_EQ(calls.disconnects, 1);
  EXPECT_EQ(calls.clearUps, 1);
  EXPECT_EQ(CLIASAnchorBlock.First, nullptr) << "the block is gone";
  KJHCONN stale = first;
  Disc(&stale, KJRC_HCONN_ERROR);
  EXPECT_EQ(Commit(first), KJRC_HCONN_ERROR) << "a handle kept after disconnect names nothing";
}

TEST_F(Connect, AnotherQueueManagerWhileConnectedGives2103AndWorksAfterDisconnect) {
  KJHCONN h = Conn("QM1");
  KJHCONN other = Conn("QM2", KJCC_FAILED, KJRC_ANOTHER_Q_MGR_CONNECTED);
  EXPECT_EQ(other, KJHC_UNUSABLE_HCONN);
  // A connect that fails in its slot does run the clear-up, as
  // FailedConnectSlotLeavesNoBlockBehind shows. Here it would tear down the block the thread still
  // uses for QM1.
  EXPECT_EQ(calls.clearUps, 0) << "the thread's connection to QM1 is left alone";
  EXPECT_EQ(Commit(h), KJRC_NONE) << "and still works";
  Disc(&h);
  KJHCONN h2 = Conn("QM2");
  EXPECT_EQ(calls.lastDirectory, "QM2");
  Disc(&h2);
}

TEST_F(Connect, ConnectOptionsAreCheckedBeforeAnythingElse) {
  // The rows with a structure each have one thing wrong, so the reason can be pinned to it. The
  // last row gets as far as the options, which shows that version 2 itself is accepted.
  struct Case {
    const char *what;
    bool null;
    const char *id;
    int32_t version, options;
    int32_t reason;
  } cases[] = {
      {"null options", true, "CNO ", 1, 0, KJRC_CNO_ERROR},
      {"version 3", false, "CNO ", 3, 0, KJRC_CNO_ERROR},
      {"version 0", false, "CNO ", 0, 0, KJRC_CNO_ERROR},
      {"wrong identifier", false, "CN  ", 1, 0, KJRC_CNO_ERROR},
      {"options 2", false, "CNO ", 2, 2, KJRC_OPTIONS_ERROR},
  };
  for (const Case &c : cases) {
    KJCNO cno{};
    std::memcpy(cno.StrucId, c.id, 4);
    cno.Version = c.version;
    cno.Options = c.options;
    KJHCONN h = 0;
    int32_t cc = -1, rs = -1;
    KJCONNX(Name("QM1").c_str(), c.null ? nullptr : &cno, &h, &cc, &rs);
    EXPECT_EQ(cc, KJCC_FAILED) << c.what;
    EXPECT_EQ(rs, c.reason) << c.what;
  }
  // Five refusals, no slot reached and no block left. The connect below starts from this zero, so
  // its count of 1 is its own.
  EXPECT_EQ(calls.connects, 0);
  EXPECT_EQ(CLIASAnchorBlock.First, nullptr);

  // The standard binding connects over IPC whatever KJ_CONNECT_TYPE says.
  KJCNO cno = kjmtest::Structure<KJCNO>(KJCNO_STRUC_ID, KJCNO_VERSION_1);
  cno.Options = KJCNO_STANDARD_BINDING;
  KJHCONN h = 0;
  int32_t cc = -1, rs = -1;
  KJCONNX(Name("QM1").c_str(), &cno, &h, &cc, &rs);
  EXPECT_EQ(rs, KJRC_NONE);
  EXPECT_EQ(calls.connects, 1);
  Disc(&h);
}

TEST_F(Connect, NamesAreResolvedInKjsIni) {
  struct Case {
    const char *name;
    int32_t reason;
    const char *directory;
  } cases[] = {
      {"QM3", KJRC_Q_MGR_NAME_ERROR, nullptr},  // not listed
      {"QM!", KJRC_Q_MGR_NAME_ERROR, nullptr},  // not a name
      {"", KJRC_NONE, "QM1"},                   // the default
      {"QM2", KJRC_NONE, "QM2"},
  };
  for (const Case &c : cases) {
    // Cleared so that a directory left by an earlier row cannot satisfy the check for this one.
    calls.lastDirectory.clear();
    KJHCONN h = Conn(c.name, c.reason == 0 ? KJCC_OK : KJCC_FAILED, c.reason);
    if (c.directory != nullptr) {
      EXPECT_EQ(calls.lastDirectory, c.directory) << c.name;
      // Works because MachineFile gives each queue manager a directory equal to its name. For the
      // blank name the slot must see "QM1" and 45 blanks, not 48 blanks.
      EXPECT_EQ(calls.lastName, Name(c.directory)) << "the slot gets the resolved name";
      Disc(&h);
    } else {
      EXPECT_EQ(h, KJHC_UNUSABLE_HCONN) << c.name;
    }
  }
  EXPECT_EQ(CLIASAnchorBlock.First, nullptr);
}

class ConnectWithoutDefault : public Connect {
 protected:
  // The base SetUp asks this while writing kjs.ini, so the default is already absent at the first
  // connect.
  bool WithDefaultQueueManager() const override { return false; }
};

TEST_F(ConnectWithoutDefault, BlankNameWithoutADefaultQueueManagerGives2059) {
  Conn("", KJCC_FAILED, KJRC_Q_MGR_NOT_AVAILABLE);
  EXPECT_EQ(calls.connects, 0);
}

TEST_F(Connect, FailedConnectSlotLeavesNoBlockBehind) {
  calls.connectCompCode = KJCC_FAILED;
  calls.connectReason = KJRC_Q_MGR_NOT_AVAILABLE;
  KJHCONN h = Conn("QM1", KJCC_FAILED, KJRC_Q_MGR_NOT_AVAILABLE);
  EXPECT_EQ(h, KJHC_UNUSABLE_HCONN);
  EXPECT_EQ(calls.clearUps, 1);
  EXPECT_EQ(CLIASAnchorBlock.First, nullptr);
  // Without this the fake would fail the next connect too. That connect must give KJCC_OK, not the
  // already-connected warning, which shows the thread kept nothing of the failed one.
  calls.connectCompCode = calls.connectReason = 0;
  KJHCONN again = Conn("QM1");
  Disc(&again);
}

TEST_F(Connect, EveryVerbReachesItsSlotAndALostConnectionBreaksOnTheApplicationSide) {
  KJHCONN h = Conn("QM1");
  using kjmtest::Structure;
  KJOD od = Structure<KJOD>(KJOD_STRUC_ID, KJOD_VERSION_1);
  KJMD md = Structure<KJMD>(KJMD_STRUC_ID, KJMD_VERSION_1);
  KJPMO pmo = Structure<KJPMO>(KJPMO_STRUC_ID, KJPMO_VERSION_1);
  KJGMO gmo = Structure<KJGMO>(KJGMO_STRUC_ID, KJGMO_VERSION_1);
  KJHOBJ hobj = 0;
  int32_t selectors[1] = {1}, ints[1] = {0}, length = 0, cc = -1, rs = -1;
  char chars[8] = {};
  char data[16] = "message";
  KJOPEN(h, &od, KJOO_OUTPUT, &hobj, &cc, &rs);
  EXPECT_EQ(rs, 0);
  KJPUT(h, hobj, &md, &pmo, sizeof data, data, &cc, &rs);
  EXPECT_EQ(rs, 0);
  KJPUT1(h, &od, &md, &pmo, sizeof data, data, &cc, &rs);
  EXPECT_EQ(rs, 0);
  KJGET(h, hobj, &md, &gmo, sizeof data, data, &length, &cc, &rs);
  EXPECT_EQ(rs, 0);
  EXPECT_EQ(md.Version, KJMD_VERSION_1) << "a version-1 descriptor stays version 1";
  KJINQ(h, hobj, 1, selectors, 1, ints, 0, chars, &cc, &rs);
  EXPECT_EQ(rs, 0);
  KJSET(h, hobj, 1, selectors, 1, ints, 0, chars, &cc, &rs);
  EXPECT_EQ(rs, 0);
  KJBO bo = Structure<KJBO>(KJBO_STRUC_ID, KJBO_VERSION_1);
  KJBEGIN(h, &bo, &cc, &rs);
  EXPECT_EQ(rs, 0);
  // The reasons of these two calls are overwritten unread; the count of ten below is what shows
  // that both reached their slots.
  KJCMIT(h, &cc, &rs);
  KJBACK(h, &cc, &rs);
  KJCLOSE(h, &hobj, KJCO_NONE, &cc, &rs);
  EXPECT_EQ(rs, 0);
  // Open, put, put1, get, inquire, set, begin, commit, back and close: one each.
  EXPECT_EQ(calls.verbs, 10);

  // Checks the library makes itself, before any slot.
  KJPUT(h, hobj, nullptr, &pmo, sizeof data, data, &cc, &rs);
  EXPECT_EQ(rs, KJRC_MD_ERROR);
  // The arrays hold a single entry, so the count has to be refused before any selector is read.
  KJINQ(h, hobj, 257, selectors, 1, ints, 0, chars, &cc, &rs);
  EXPECT_EQ(rs, KJRC_SELECTOR_LIMIT_EXCEEDED);
  KJGET(h, hobj, &md, &gmo, -1, data, &length, &cc, &rs);
  EXPECT_EQ(rs, KJRC_BUFFER_LENGTH_ERROR);
  EXPECT_EQ(calls.verbs, 10);

  calls.verbCompCode = KJCC_FAILED;
  calls.verbReason = KJRC_CONNECTION_BROKEN;
  EXPECT_EQ(Commit(h), KJRC_CONNECTION_BROKEN);
  // The fake's reason is now zero, so the broken reason that follows can only come from what the
  // library remembers. The count confirms it: 11 after the first commit and still 11 after the
  // second.
  calls.verbReason = 0;
  EXPECT_EQ(Commit(h), KJRC_CONNECTION_BROKEN) << "a broken connection stays broken";
  EXPECT_EQ(calls.verbs, 11);
  Disc(&h);
  EXPECT_EQ(h, KJHC_UNUSABLE_HCONN) << "a broken connection disconnects cleanly";
  EXPECT_EQ(calls.disconnects, 0) << "without a word to the agent";
}

TEST_F(Connect, AnotherThreadsHandleIsRefused) {
  KJHCONN h = Conn("QM1");
  int32_t reason = -1;
  // Joined at once, so reason is written before it is read. This thread has no connection of its
  // own; the next test covers one that has.
  std::thread([&] { reason = Commit(h); }).join();
  EXPECT_EQ(reason, KJRC_HCONN_ERROR);
  EXPECT_EQ(Commit(h), KJRC_NONE);
  Disc(&h);
}

// Each refusal comes after the owning thread has just verified the block, so
// the thread's remembered block is warm when the other caller tries it.
TEST_F(Connect, AHandleItsOwnerJustUsedIsStillRefusedToEveryoneElse) {
  KJHCONN h = Conn("QM1");
  ASSERT_EQ(Commit(h), KJRC_NONE);

  // Another thread, whose own block is the one it verified last.
  int32_t own = -1, other = -1;
  std::thread([&] {
    // The thread gets a connection of its own to the same queue manager, and the commit makes that
    // block the last one it verified before it tries h.
    KJHCONN mine = Conn("QM1");
    own = Commit(mine);
    other = Commit(h);
    Disc(&mine);
  }).join();
  EXPECT_EQ(own, KJRC_NONE);
  EXPECT_EQ(other, KJRC_HCONN_ERROR);

  // A made-up handle beside the real one.
  ASSERT_EQ(Commit(h), KJRC_NONE);
  // The other thread has disconnected, so h is the only connection left and its neighbour names
  // nothing. The commit after it shows that a failed lookup does not spoil the real handle.
  EXPECT_EQ(Commit(h + 1), KJRC_HCONN_ERROR);
  EXPECT_EQ(Commit(h), KJRC_NONE);

  // A forked child, which inherits the remembered block with the list.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // Asked twice, so that whatever the first refusal changes in the child cannot let the second
  // through. _exit keeps the child out of the fixture's TearDown, which would write the stop file
  // while the parent is still testing.
  if (child == 0) _exit(Commit(h) == KJRC_HCONN_ERROR && Commit(h) == KJRC_HCONN_ERROR ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The handle once its connection has gone.
  ASSERT_EQ(Commit(h), KJRC_NONE);
  const KJHCONN closed = h;
  Disc(&h);
  EXPECT_EQ(Commit(closed), KJRC_HCONN_ERROR);
}

TEST_F(Connect, HandleOfAllOnesNeverResolves) {
  EXPECT_EQ(zstHandleToPCD(0xFFFFFFFFu), nullptr);
  KJHCONN h = Conn("QM1");
  // Asked again with a block in the list, because an empty list would give null for any handle.
  EXPECT_EQ(zstHandleToPCD(0xFFFFFFFFu), nullptr);
  EXPECT_EQ(zstHandleToPCD(0), nullptr);
  EXPECT_EQ(Commit(KJHC_UNUSABLE_HCONN), KJRC_HCONN_ERROR);
  KJHCONN none = KJHC_UNUSABLE_HCONN;
  Disc(&none, KJRC_HCONN_ERROR);
  Disc(&h);
}

TEST_F(Connect, ThreadThatEndsConnectedIsClearedUpByItsEndRoutine) {
  KJHCONN h = KJHC_UNUSABLE_HCONN;
  // Connects and returns without a disconnect; h outlives the thread, so the old handle can be
  // tried after its owner has gone.
  std::thread([&] {
    int32_t cc = -1, rs = -1;
    KJCONN(Name("QM1").c_str(), &h, &cc, &rs);
    EXPECT_EQ(rs, 0);
  }).join();
  ASSERT_NE(h, KJHC_UNUSABLE_HCONN);
  EXPECT_EQ(calls.clearUps, 1) << "the thread's end ran the clear-up slot";
  EXPECT_EQ(CLIASAnchorBlock.First, nullptr);
  EXPECT_EQ(zstHandleToPCD(static_cast<uint32_t>(h)), nullptr);
  // The main thread connects as before.
  KJHCONN mine = Conn("QM1");
  Disc(&mine);
}

TEST_F(Connect, ForkedChildIsRefusedItsParentsHandleAndConnectsAfresh) {
  KJHCONN h = Conn("QM1");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No gtest here: the exit status tells the parent what happened.
    int code = 0;
    if (Commit(h) != KJRC_HCONN_ERROR) code = 1;
    KJHCONN mine = 0;
    int32_t cc = -1, rs = -1;
    KJCONN(Name("QM1").c_str(), &mine, &cc, &rs);
    if (code == 0 && (cc != 0 || rs != 0)) code = 2;
    if (code == 0 && Commit(mine) != 0) code = 3;
    KJDISC(&mine, &cc, &rs);
    if (code == 0 && rs != 0) code = 4;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Checked after waitpid, so the child's own connect and disconnect are over and any harm they
  // did to the parent's connection would show.
  EXPECT_EQ(Commit(h), KJRC_NONE) << "the parent's connection is unaffected";
  Disc(&h);
}

}  // namespace
