// The connection and object tables: handles resolve only while their entry
// lives, closing ends a handle, trust stays the server's, the handle limit holds.
#include <atomic>
#include <cstring>
#include <string>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "connection_tables.h"
#include "kjm_test.h"
#include "session_anchor_fixture.h"

namespace {

// The fixture reduces a test's setup to a connection or object handle. Its helpers go through the
// same insert calls the tests check, and the tests then verify, close or delete those handles. A
// return of 0 means done and 1 means the handle was refused. A handle carries its slot in the low
// 16 bits and the slot's generation in the high 16, which is why the tests forge handles by
// flipping or replacing bits.
class ConnectionTables : public kjmtest::KjmTest {
 protected:
  // Uses EXPECT because gtest's fatal ASSERT macros only work in functions that return void. After
  // a failed insert the caller gets whatever the call left in the pointer, null at the start.
  PerConnData *Connect(uint32_t *hconn) {
    PerConnData *pcd = nullptr;
    EXPECT_EQ(zsqInsertPCD("QM1", zsqCONN_KIND_AGENT, &pcd, hconn), 0u);
    return pcd;
  }
  // Sets the kind after the insert, since a new entry starts with kind 0. The null check keeps a
  // failed insert a reported failure instead of a crash.
  uint32_t Open(PerConnData *pcd, uint32_t kind = zsqOBJ_KIND_QUEUE) {
    PerConnObject *obj = nullptr;
    uint32_t hobj = 0;
    EXPECT_EQ(zsqInsertObj(pcd, &obj, &hobj), 0u);
    if (obj != nullptr) obj->ObjectKind = kind;
    return hobj;
  }
};

TEST_F(ConnectionTables, NewEntriesAreFilledAndResolve) {
  uint32_t hconn = 0;
  PerConnData *pcd = Connect(&hconn);
  ASSERT_NE(pcd, nullptr);
  EXPECT_EQ(std::string(pcd->StrucId, 4), "ZSQC");
  EXPECT_EQ(std::memcmp(&pcd->KernelConnection, &zsqNULL_KERNEL_HANDLE, sizeof(zsqKernelHandle)), 0);
  EXPECT_EQ(pcd->ConnectionKind, zsqCONN_KIND_AGENT);
  EXPECT_EQ(pcd->OpenHandleCount, 0);
  EXPECT_EQ(pcd->Handle, hconn);

  PerConnData *found = nullptr;
  EXPECT_EQ(zsqVerifyPCD(hconn, &found), 0u);
  EXPECT_EQ(found, pcd);
  EXPECT_EQ(zutIndexToHandle2(hconn), pcd);

  PerConnObject *obj = nullptr;
  uint32_t hobj = 0;
  ASSERT_EQ(zsqInsertObj(pcd, &obj, &hobj), 0u);
  EXPECT_EQ(std::string(obj->StrucId, 4), "ZSQO");
  const zsqKernelHandle zero = {};
  EXPECT_EQ(std::memcmp(&obj->KernelObject, &zero, sizeof zero), 0) << "object entries start zero-filled";
  EXPECT_EQ(obj->ObjectKind, 0u);
  PerConnObject *same = nullptr;
  EXPECT_EQ(zsqVerifyObj(pcd, hobj, &same), 0u);
  EXPECT_EQ(same, obj);
  // The object above is deliberately still open here, so this delete covers a connection that goes
  // while it owns entries.
  EXPECT_EQ(zsqDeletePCD(pcd), 0u) << "frees the entries the connection still has";
}

TEST_F(ConnectionTables, StaleForgedAndClosedHandlesNeverResolve) {
  uint32_t hconnA = 0, hconnB = 0;
  PerConnData *a = Connect(&hconnA);
  PerConnData *b = Connect(&hconnB);
  const uint32_t liveObj = Open(a);
  const uint32_t staleObj = Open(a);
  // The delete comes before the next Open so that a freed slot is available. That gives the later
  // comparison of the reused and stale handles something to tell apart.
  ASSERT_EQ(zsqDeleteObj(a, staleObj), 0u);
  const uint32_t reusedObj = Open(a); // takes a slot again
  const uint32_t otherConnObj = Open(b);
  uint32_t hconnGone = 0;
  PerConnData *gone = Connect(&hconnGone);
  const uint32_t goneObj = Open(gone);
  ASSERT_EQ(zsqDeletePCD(gone), 0u);

  // The last three rows are built from live handles. With hconnA at 0x12340005, the XOR gives
  // 0x12350005, same slot but another generation, and the slot row gives 0x1234FFFE, same
  // generation but a slot this small table does not have.
  const struct {
    const char *what;
    uint32_t handle;
  } deadConnections[] = {
      {"none", zsqHANDLE_NONE},
      {"closed value", zsqHANDLE_CLOSED},
      {"freed connection", hconnGone},
      {"wrong generation", hconnA ^ 0x00010000u},
      {"slot beyond the table", (hconnA & 0xFFFF0000u) | 0xFFFEu},
      {"an object handle", liveObj},
  };
  for (const auto &c : deadConnections) {
    // Starts at a valid entry, so the null check below passes only if the refused verify clears
    // the output itself.
    PerConnData *found = a;
    EXPECT_EQ(zsqVerifyPCD(c.handle, &found), 1u) << c.what;
    EXPECT_EQ(found, nullptr) << c.what;
    EXPECT_EQ(zutIndexToHandle2(c.handle), nullptr) << c.what;
  }

  // Every row is looked up through connection a. A handle that is live in b's object table must
  // therefore still fail here.
  const struct {
    const char *what;
    uint32_t handle;
  } deadObjects[] = {
      {"none", zsqHANDLE_NONE},
      {"closed value", zsqHANDLE_CLOSED},
      {"closed object", staleObj},
      {"another connection's object", otherConnObj},
      {"a freed connection's object", goneObj},
      {"wrong generation", liveObj ^ 0x00010000u},
      {"the connection handle", hconnA},
  };
  for (const auto &c : deadObjects) {
    PerConnObject *found = nullptr;
    EXPECT_EQ(zsqVerifyObj(a, c.handle, &found), 1u) << c.what;
    EXPECT_EQ(found, nullptr) << c.what;
    EXPECT_EQ(zsqDeleteObj(a, c.handle), 1u) << c.what << ": nothing is freed";
  }
  EXPECT_NE(reusedObj, staleObj);
  // Both live objects are checked after the loop of refused deletes, which shows that no dead
  // handle freed a neighbour, including the one sharing a slot with a forged generation.
  EXPECT_EQ(zsqVerifyObj(a, liveObj, nullptr), 0u);
  EXPECT_EQ(zsqVerifyObj(a, reusedObj, nullptr), 0u);
  EXPECT_EQ(zsqDeletePCD(a), 0u);
  EXPECT_EQ(zsqDeletePCD(b), 0u);
}

// An in-process connection its thread verified last is verified again without the
// table's lock: each case comes after that verify, so the remembered entry is warm.
TEST_F(ConnectionTables, AnInProcessConnectionJustVerifiedStillGoesWithItsEntry) {
  uint32_t hconnA = 0, hconnB = 0;
  PerConnData *a = nullptr, *b = nullptr;
  ASSERT_EQ(zsqInsertPCD("QM1", zsqCONN_KIND_IN_PROCESS, &a, &hconnA), 0u);
  ASSERT_EQ(zsqInsertPCD("QM1", zsqCONN_KIND_IN_PROCESS, &b, &hconnB), 0u);
  PerConnData *found = nullptr;
  ASSERT_EQ(zsqVerifyPCD(hconnA, &found), 0u);
  ASSERT_EQ(found, a);
  EXPECT_EQ(zsqVerifyPCD(hconnB, &found), 0u) << "another handle is its own entry";
  EXPECT_EQ(found, b);
  // Verifies A again because B was the last one verified. The forged handle on the next line then
  // meets A's remembered entry, and matching on the slot alone would wrongly accept it.
  ASSERT_EQ(zsqVerifyPCD(hconnA, &found), 0u);
  EXPECT_EQ(zsqVerifyPCD(hconnA ^ 0x00010000u, &found), 1u) << "a forged generation of the same slot";

  // Another thread verified it last; this one removes it.
  std::atomic<int> step{0};
  // Starts at 9, which is neither success nor refusal, so a verify that never ran cannot pass for
  // either result.
  uint32_t before = 9, after = 9;
  PerConnData *afterFound = a;
  // The steps fix the order between the threads: at 1 the other thread has verified A, at 2 this
  // thread has deleted it. The delete takes the entry pointer, so hconnA keeps its old value and
  // both threads can try it again afterwards.
  std::thread other([&] {
    before = zsqVerifyPCD(hconnA, nullptr);
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    after = zsqVerifyPCD(hconnA, &afterFound);
  });
  while (step.load() != 1) std::this_thread::yield();
  ASSERT_EQ(zsqVerifyPCD(hconnA, &found), 0u);
  ASSERT_EQ(zsqDeletePCD(a), 0u);
  EXPECT_EQ(zsqVerifyPCD(hconnA, &found), 1u) << "removed by the thread that verified it last";
  EXPECT_EQ(found, nullptr);
  step = 2;
  // The join comes before the results are read, because before, after and afterFound are plain
  // variables written by the other thread.
  other.join();
  EXPECT_EQ(before, 0u);
  EXPECT_EQ(after, 1u) << "removed by another thread";
  EXPECT_EQ(afterFound, nullptr);

  // A new entry in the freed slot has a handle of its own.
  uint32_t hconnC = 0;
  PerConnData *c = nullptr;
  ASSERT_EQ(zsqInsertPCD("QM1", zsqCONN_KIND_IN_PROCESS, &c, &hconnC), 0u);
  EXPECT_EQ(zsqVerifyPCD(hconnA, &found), 1u);
  EXPECT_EQ(zsqVerifyPCD(hconnC, &found), 0u);
  EXPECT_EQ(found, c);
  EXPECT_EQ(zsqDeletePCD(b), 0u);
  EXPECT_EQ(zsqDeletePCD(c), 0u);
}

TEST_F(ConnectionTables, ClosingSetsTheClosedValueAndASecondCloseIsRefused) {
  uint32_t hconn = 0;
  PerConnData *pcd = Connect(&hconn);
  // Handles are counted apart from table entries: the single object opened next stands for three
  // handles, and closing it with a count of 3 brings 3 back to 0.
  zsqAddOpenHandles(pcd, 3); // a distribution list of three queues
  uint32_t hobj = Open(pcd);
  ASSERT_EQ(zsqCloseObj(pcd, &hobj, 3), 0u);
  EXPECT_EQ(hobj, zsqHANDLE_CLOSED);
  EXPECT_EQ(pcd->OpenHandleCount, 0);
  EXPECT_EQ(zsqCloseObj(pcd, &hobj, 1), 1u);
  EXPECT_EQ(pcd->OpenHandleCount, 0) << "a refused close changes nothing";

  // A successful disconnect overwrites hconn with the closed value, so the old handle has to be
  // copied first to be tried again.
  const uint32_t kept = hconn;
  Open(pcd);
  ASSERT_EQ(zsqDisconnectPCD(&hconn), 0u);
  EXPECT_EQ(hconn, zsqHANDLE_CLOSED);
  EXPECT_EQ(zsqVerifyPCD(kept, nullptr), 1u) << "the freed connection's handle";
  uint32_t again = kept;
  EXPECT_EQ(zsqDisconnectPCD(&again), 1u) << "a second disconnect with the same value";
  EXPECT_EQ(again, kept) << "a refused disconnect leaves the variable";
}

TEST_F(ConnectionTables, QueueEntryVerifyRefusesOnlyObjectsThatAreNotQueues) {
  uint32_t hconn = 0;
  PerConnData *pcd = Connect(&hconn);
  const struct {
    const char *what;
    uint32_t kind;
    ReturnCode rc;
  } cases[] = {
      {"queue", zsqOBJ_KIND_QUEUE, 0},
      {"dynamic queue", zsqOBJ_KIND_QUEUE | zsqOBJ_KIND_DYNAMIC, 0},
      {"queue with further kernel bits", zsqOBJ_KIND_QUEUE | 8, 0},
      {"scratch pad", 0, 0},
      {"namelist, process or queue manager", zsqOBJ_KIND_NOT_A_QUEUE, 1},
  };
  for (const auto &c : cases) {
    uint32_t hobj = Open(pcd, c.kind);
    // The value 7 marks both outputs as unwritten. A successful verify must leave them at 7, and a
    // refusal must replace both.
    int32_t cc = 7, reason = 7;
    EXPECT_EQ(zsqVerifyQueueObj(pcd, hobj, nullptr, &cc, &reason), c.rc) << c.what;
    EXPECT_EQ(cc, c.rc == 0 ? 7 : KJCC_FAILED) << c.what << ": untouched on success";
    EXPECT_EQ(reason, c.rc == 0 ? 7 : KJRC_HOBJ_ERROR) << c.what;
  }
  int32_t cc = 0, reason = 0;
  EXPECT_NE(zsqVerifyQueueObj(pcd, zsqHANDLE_CLOSED, nullptr, &cc, &reason), 0u);
  EXPECT_EQ(reason, KJRC_HOBJ_ERROR);
  EXPECT_EQ(zsqDeletePCD(pcd), 0u);
}

TEST_F(ConnectionTables, TheHandleLimitCountsWhatAnOpenWouldAdd) {
  uint32_t hconn = 0;
  PerConnData *pcd = Connect(&hconn);
  // An open is refused when held plus added exceeds the maximum, and a count of zero or less adds
  // one: 255 + 1 = 256 fits, 256 + 1 does not, 250 + 6 fits and 250 + 7 = 257 does not. In the
  // last row 10 + 0x7FFFFFFF overflows 32 bits; a wrapped negative sum would look far below the
  // limit.
  const struct {
    const char *what;
    int32_t held;
    int32_t recsPresent;
    int32_t maxHandles;
    int32_t reason;
  } cases[] = {
      {"one below the limit", 255, 0, 256, 0},
      {"at the limit", 256, 0, 256, KJRC_HANDLE_NOT_AVAILABLE},
      {"list that fits exactly", 250, 6, 256, 0},
      {"list one too many", 250, 7, 256, KJRC_HANDLE_NOT_AVAILABLE},
      {"negative count counts one", 255, -5, 256, 0},
      {"huge list does not wrap", 10, 0x7FFFFFFF, 0x7FFFFFFF, KJRC_HANDLE_NOT_AVAILABLE},
  };
  for (const auto &c : cases) {
    // The held count is set directly, so a case needs no real objects and the table stays empty
    // for the check after the loop.
    pcd->OpenHandleCount = c.held;
    EXPECT_EQ(zsqCheckHandleLimit(pcd, c.recsPresent, c.maxHandles), c.reason) << c.what;
  }
  EXPECT_EQ(pcd->Objects.InUse, 0u) << "a refused open leaves no entry";
  EXPECT_EQ(zsqDeletePCD(pcd), 0u);
}

TEST_F(ConnectionTables, TrustIsTheServersAndNeverTheCallers) {
  uint32_t hconnApp = 0, hconnOwn = 0;
  PerConnData *app = Connect(&hconnApp);
  PerConnData *own = Connect(&hconnOwn);
  // The mark is made before any options are stored. Bit 0x4 then follows the mark and not the
  // request: the unmarked connection's 0x14 is stored as 0x10, and the marked one's 0x10 as 0x14.
  zsqMarkTrustedPCD(own);
  zsqStoreCallOptions(app, 0x4 | 0x10);
  EXPECT_FALSE(zsqIsTrustedCaller(app)) << "the request's bit grants nothing";
  EXPECT_EQ(app->ConnectOptions, 0x10u);
  zsqStoreCallOptions(own, 0x10);
  EXPECT_TRUE(zsqIsTrustedCaller(own));
  EXPECT_EQ(own->ConnectOptions, 0x14u) << "the kernel sees the connection's own trust";
  EXPECT_EQ(zsqDeletePCD(app), 0u);
  EXPECT_EQ(zsqDeletePCD(own), 0u);
}

TEST_F(ConnectionTables, ThreadEndFreesTheConnectionOnce) {
  EXPECT_EQ(zsqTerminate(nullptr), 0u);
  // Ending a thread that has no connection counts as success, and the variable ends as none even
  // if it held the closed value. A disconnect, by contrast, leaves the closed value behind.
  const struct {
    const char *what;
    uint32_t value;
  } nothing[] = {{"null", zsqHANDLE_NONE}, {"closed", zsqHANDLE_CLOSED}};
  for (const auto &c : nothing) {
    uint32_t h = c.value;
    EXPECT_EQ(zsqTerminate(&h), 0u) << c.what;
    EXPECT_EQ(h, zsqHANDLE_NONE) << c.what;
  }

  uint32_t hconn = 0;
  PerConnData *pcd = Connect(&hconn);
  for (int i = 0; i < 20; ++i) Open(pcd); // grows the object table
  const uint32_t kept = hconn;
  EXPECT_EQ(zsqTerminate(&hconn), 0u);
  EXPECT_EQ(hconn, zsqHANDLE_NONE);
  EXPECT_EQ(zsqVerifyPCD(kept, nullptr), 1u);
  uint32_t stale = kept;
  EXPECT_EQ(zsqTerminate(&stale), 1u) << "a stale handle frees nothing";
}

TEST_F(ConnectionTables, ATableHoldsAtMost65534EntriesAndReusesSlotsWithNewHandles) {
  uint32_t hconn = 0;
  PerConnData *pcd = Connect(&hconn);
  std::vector<uint32_t> handles;
  ReturnCode rc = 0;
  // The bound of 70000 lies above the expected limit, so a table that never reports itself full
  // fails the count check instead of looping on.
  while (rc == 0 && handles.size() < 70000) {
    PerConnObject *obj = nullptr;
    uint32_t hobj = 0;
    rc = zsqInsertObj(pcd, &obj, &hobj);
    if (rc == 0) handles.push_back(hobj);
    else
      EXPECT_EQ(obj, nullptr);
  }
  EXPECT_EQ(rc, 2u);
  ASSERT_EQ(handles.size(), 65534u);
  EXPECT_EQ(std::set<uint32_t>(handles.begin(), handles.end()).size(), handles.size());
  for (uint32_t h : handles) ASSERT_NE(h, zsqHANDLE_CLOSED);

  // The table is full, so this delete leaves exactly one free slot. The next insert must take it,
  // which is why the low 16 bits can be compared for equality while the whole handle must differ.
  ASSERT_EQ(zsqDeleteObj(pcd, handles[100]), 0u);
  PerConnObject *obj = nullptr;
  uint32_t reused = 0;
  ASSERT_EQ(zsqInsertObj(pcd, &obj, &reused), 0u) << "a freed slot serves again";
  EXPECT_EQ(reused & 0xFFFFu, handles[100] & 0xFFFFu);
  EXPECT_NE(reused, handles[100]);
  EXPECT_EQ(zsqVerifyObj(pcd, handles[100], nullptr), 1u);
  EXPECT_EQ(zsqDeletePCD(pcd), 0u);
}

TEST_F(ConnectionTables, ASlotIsRetiredBeforeItsGenerationComesRoundAgain) {
  uint32_t hconn = 0;
  PerConnData *pcd = Connect(&hconn);
  // One entry at a time: the table's first eight slots take turns until each
  // has named 65536 generations, and then the table must grow.
  std::unordered_set<uint32_t> seen;
  // Eight slots of 65536 generations can name at most 524288 different handles. The 16 extra
  // rounds, 524304 in all, can stay unique only if the table grows past eight slots.
  const uint32_t rounds = 8u * 65536u + 16u;
  bool unique = true;
  for (uint32_t i = 0; i < rounds && unique; ++i) {
    PerConnObject *obj = nullptr;
    uint32_t hobj = 0;
    ASSERT_EQ(zsqInsertObj(pcd, &obj, &hobj), 0u) << i;
    // The insert into the set reports false for a handle seen before, which also ends the loop at
    // the first repeat.
    unique = seen.insert(hobj).second;
    ASSERT_EQ(zsqDeleteObj(pcd, hobj), 0u);
  }
  EXPECT_TRUE(unique) << "a handle came round again and would name a live entry";
  EXPECT_GT(pcd->Objects.Capacity, 8u) << "the retired slots are not used again";
  EXPECT_EQ(zsqDeletePCD(pcd), 0u);
}

// Writes the handle of this process's first connection to argv[1].
KJM_CHILD(first_connection) {
  PerConnData *pcd = nullptr;
  uint32_t hconn = 0;
  // The nonzero exit code reaches the parent through Wait, so a failed insert is not mistaken for
  // a handle.
  if (zsqInsertPCD("QM1", zsqCONN_KIND_AGENT, &pcd, &hconn) != 0) return 1;
  kjmtest::WriteFile(argv[1], std::to_string(hconn));
  return 0;
}

TEST_F(ConnectionTables, TheFirstHandleIsNotTheSameInEveryProcess) {
  std::set<std::string> firsts;
  for (int i = 0; i < 4; ++i) {
    const std::string file = path("first." + std::to_string(i));
    kjmtest::Child child = kjmtest::Child::Start("first_connection", {file});
    ASSERT_EQ(child.Wait(), 0);
    firsts.insert(kjmtest::ReadFile(file));
  }
  // Generations start at random: four processes alike would happen once in 2^48.
  EXPECT_GT(firsts.size(), 1u) << *firsts.begin();
}

// The process anchor keeps the mutex of the process's connection table.
class ConnectionTableOfAProcess : public kjmtest::SessionAnchorTest {};

TEST_F(ConnectionTableOfAProcess, ThreadsShareTheConnectionTableUnderTheProcessAnchorsMutex) {
  ThreadMutex mutex = nullptr;
  ASSERT_EQ(xcsCreateThreadMutexSem(&mutex, 0), 0u);
  // The expected report is announced before the call that raises it. This call must run while no
  // process anchor exists, so it comes ahead of the anchor's creation.
  ExpectFfst("ZS032001");
  EXPECT_EQ(zsqInitialise(mutex), zapE_UNEXPECTED_ERROR) << "no process anchor to keep it";
  HSHMEMS set = NULL_HSHMEMS;
  ASSERT_EQ(zutCreateProcessAnchor(subpool_, &set), 0u);
  ASSERT_EQ(zsqInitialise(mutex), 0u);
  EXPECT_EQ(zutProcessMutex(labpProcessAnchor), mutex);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Each thread makes 300 connections and drops its oldest after every third, so 100 go early and
  // 200 remain for the final loop. Across eight threads that is 2400 inserts mixed with removals,
  // with slots being freed and taken again by different threads.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&failures] {
      std::vector<uint32_t> mine;
      for (int i = 0; i < 300; ++i) {
        PerConnData *pcd = nullptr;
        uint32_t h = 0;
        if (zsqInsertPCD("QM1", zsqCONN_KIND_IN_PROCESS, &pcd, &h) != 0) ++failures;
        else
          mine.push_back(h);
        if (i % 3 == 2) {
          uint32_t victim = mine.front();
          mine.erase(mine.begin());
          if (zsqDisconnectPCD(&victim) != 0) ++failures;
        }
      }
      for (uint32_t h : mine) {
        PerConnData *pcd = nullptr;
        // Comparing the entry's own handle catches a lookup that lands on another thread's entry.
        // The verify is tested first, so pcd is read only after it succeeded.
        if (zsqVerifyPCD(h, &pcd) != 0 || pcd->Handle != h) ++failures;
        if (zsqTerminate(&h) != 0) ++failures;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Takes the mutex out of the process anchor before it is destroyed; otherwise the anchor would
  // go on naming a destroyed mutex.
  ASSERT_EQ(zsqInitialise(nullptr), 0u);
  EXPECT_EQ(zutProcessMutex(labpProcessAnchor), nullptr);
  EXPECT_EQ(xcsDestroyThreadMutexSem(&mutex), 0u);
}

}  // namespace
