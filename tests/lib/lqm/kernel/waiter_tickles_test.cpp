// Waking waiting getters: which waiters a message that becomes available wakes, early delivery
// of small non-persistent messages outside syncpoint straight into a waiting getter, waits woken
// from another process, a wait that ends because the getter's application died, and what becomes
// of a message handed over to a getter that cannot take it (it goes on the queue).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../message_fixture.h"
#include "lqm/admin/attribute_services.h"
#include "lqm/kernel/waiter_tickles.h"

namespace {

using kjmtest::Child;
using kjmtest::Eventually;
using kjmtest::Got;
using kjmtest::MessageTest;
using kjmtest::Padded;
using kjmtest::Session;
using kjmtest::Store;
using kjmtest::TestClock;

constexpr int32_t kInput = 0x2, kBrowse = 0x8, kOutput = 0x10;
// In milliseconds. Finish joins without a time limit, so a getter that is never woken holds its
// test up for these 20 seconds and then fails its checks.
constexpr int32_t kLongWait = 20000;

// Puts run on the test's own connection through out_; getters run on threads with sessions of
// their own, and Waiters(q_) tells when one has really begun to wait. A Getter must go through
// Finish before it leaves scope, since destroying a joinable std::thread terminates the process.
class WaiterTickles : public MessageTest {
 protected:
  void SetUp() override {
    MessageTest::SetUp();
    // An ASSERT that fails in the base SetUp returns only from that function, so this check is
    // what keeps the queue from being opened on a kernel that did not start.
    if (HasFatalFailure()) return;
    q_ = LocalQueue("WAIT.Q");
    ASSERT_NE(q_, nullptr);
    out_ = Open(q_, kOutput);
  }
  // A getter on a thread of its own, with its own connection, that waits for a message.
  struct Getter {
    Session session;
    HQC handle = NULL_HQC;
    Got got;
    // Set after got is filled in. The test thread may therefore read got once it sees true here,
    // or after the join in Finish, but not earlier.
    std::atomic<bool> done{false};
    std::thread thread;
  };
  // pid is the application process the connection is made for. The get itself always runs on a
  // thread of the test process, so a test can kill the application while its getter sleeps on.
  void StartGetter(Getter &g, uint32_t options = KJGMO_WAIT, const KJMD *want = nullptr, uint32_t match = 0,
                   int32_t bufferLength = 8192, int32_t pid = getpid()) {
    // Counted before the thread starts: with one getter waiting already, before is 1 and the
    // function returns at 2. No other waiter may join or leave meanwhile, or the count proves
    // nothing.
    const size_t before = Waiters(q_);
    g.session = NewSession(pid);
    // Opened for both input and browse so that the same helper serves destructive and browsing
    // gets.
    g.handle = Open(g.session.connection, q_, kInput | kBrowse);
    // Copied here and again into the lambda, so the caller's descriptor may change or go away
    // while the getter waits. Only g is held by reference and has to stay in place.
    KJMD wanted = want != nullptr ? *want : kjmtest::DefaultDescriptor();
    g.thread = std::thread([&g, options, wanted, match, bufferLength] {
      g.got = kjmtest::Get(&g.session.context, g.session.hconn, g.handle, options, kLongWait, bufferLength, &wanted,
                           match);
      g.done = true;
    });
    // In the order of their waits: each joins the getter list before the next starts.
    EXPECT_TRUE(Eventually([&] { return Waiters(q_) == before + 1; }));
  }
  // The join comes first because the thread uses the session's context and connection handle until
  // its get returns.
  void Finish(Getter &g) {
    if (g.thread.joinable()) g.thread.join();
    EndSession(g.session);
  }
  // A connection for the application child once it is up, with an input handle on the queue.
  Session ApplicationSession(Child &application, HQC *in) {
    EXPECT_TRUE(application.WaitFor("up"));
    // The connection belongs to the child by process id only; the gets on it are issued by the
    // test process.
    Session s = NewSession(application.pid());
    *in = Open(s.connection, q_, kInput);
    return s;
  }
  // An input handle of the test's own connection, opened at first use.
  HQC in_of_main() {
    if (xstIsNullHQC(in_)) in_ = Open(q_, kInput);
    return in_;
  }
  QHandle *q_ = nullptr;
  HQC out_ = NULL_HQC;
  HQC in_ = NULL_HQC;
};

TEST_F(WaiterTickles, TwoWaitingGettersAreFedInTheOrderTheyWaitedWithoutTheStore) {
  Getter first, second;
  StartGetter(first);
  StartGetter(second);
  ASSERT_EQ(Put(out_, "one").compCode, 0);
  // Once the first getter has returned, "two" can only go to the second, which pins down the
  // order.
  EXPECT_TRUE(Eventually([&] { return first.done.load(); }));
  ASSERT_EQ(Put(out_, "two").compCode, 0);
  Finish(first);
  Finish(second);
  EXPECT_EQ(first.got.data, "one");
  EXPECT_EQ(second.got.data, "two");
  EXPECT_EQ(first.got.compCode, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(second.got.md.MsgId), 4), "AKJ ") << "the whole header was handed over";
  EXPECT_EQ(Store().puts, 0u) << "neither message reached the store";
  // A handed-over message counts as one put and one get although the store never sees it: two
  // messages make 2 and 2.
  EXPECT_EQ(q_->Attributes.Local.EnqueueCount, 2u);
  EXPECT_EQ(q_->Attributes.Local.DequeueCount, 2u);
  // Each message counts as a depth of 1 for a moment before it is taken, and the two never
  // overlap, so the high mark stays at 1.
  EXPECT_EQ(q_->Attributes.Local.HighDepth, 1);
  EXPECT_EQ(Waiters(q_), 0u);
}

// The limit is inclusive: 4096 bytes are handed over, 4097 are not. The getters' buffers hold 8192
// bytes, so the transfer size alone decides.
TEST_F(WaiterTickles, AMessageOfFastTransferBufferBytesIsHandedOverOneByteMoreGoesThroughTheStore) {
  Getter exact;
  StartGetter(exact);
  ASSERT_EQ(Put(out_, std::string(kqiFastTransferBuffer(), 'x')).compCode, 0);
  Finish(exact);
  EXPECT_EQ(exact.got.length, 4096);
  EXPECT_EQ(Store().puts, 0u);

  Getter over;
  StartGetter(over);
  ASSERT_EQ(Put(out_, std::string(kqiFastTransferBuffer() + 1, 'y')).compCode, 0);
  Finish(over);
  EXPECT_EQ(over.got.compCode, 0) << over.got.reason;
  EXPECT_EQ(over.got.length, 4097) << "woken by the store, it gets the message from there";
  EXPECT_EQ(Store().puts, 1u);
  EXPECT_EQ(Store().Held(q_), 0u);
}

TEST_F(WaiterTickles, APutUnderSyncpointNeverDeliversEarlyTheGetterWakesAtCommit) {
  Getter g;
  StartGetter(g);
  ASSERT_EQ(Put(out_, "in a unit", nullptr, kqiPMO_SYNCPOINT).compCode, 0);
  EXPECT_EQ(Store().puts, 1u);
  // Time for a getter woken too soon to finish and show up in done. The pause cannot prove that
  // none would wake later; it only makes a wrong wake-up likely to be seen.
  usleep(50000);
  EXPECT_FALSE(g.done.load()) << "not visible before the commit";
  Store().Commit(&context_);
  Finish(g);
  EXPECT_EQ(g.got.data, "in a unit");
}

TEST_F(WaiterTickles, APersistentMessageIsNeverHandedOverTheStoreKeepsItForTheGetter) {
  Getter g;
  StartGetter(g);
  KJMD md = kjmtest::DefaultDescriptor();
  // The text is short and a getter with ample room is waiting, so persistence is what keeps this
  // message from being handed over.
  md.Persistence = 1;
  ASSERT_EQ(Put(out_, "kept", &md).compCode, 0);
  Finish(g);
  EXPECT_EQ(g.got.data, "kept");
  EXPECT_EQ(Store().puts, 1u) << "on the queue before the put returned, never only in the getter's memory";
  EXPECT_EQ(Store().Held(q_), 0u);
}

TEST_F(WaiterTickles, AGetterWaitingForAnotherCorrelationIdNeitherTakesNorBlocksTheMessage) {
  KJMD mine = kjmtest::DefaultDescriptor();
  std::memcpy(mine.CorrelId, Padded("mine", 24).data(), 24);
  Getter particular, any;
  // Started first, so it stands ahead of the other getter on the list and the put has to pass over
  // it.
  StartGetter(particular, KJGMO_WAIT, &mine, kqiMO_CORREL_ID);
  StartGetter(any);
  KJMD theirs = kjmtest::DefaultDescriptor();
  std::memcpy(theirs.CorrelId, Padded("theirs", 24).data(), 24);
  ASSERT_EQ(Put(out_, "for anyone", &theirs).compCode, 0);
  Finish(any);
  EXPECT_EQ(any.got.data, "for anyone");
  EXPECT_FALSE(particular.done.load());
  KJMD md = mine;
  ASSERT_EQ(Put(out_, "for me", &md).compCode, 0);
  Finish(particular);
  EXPECT_EQ(particular.got.data, "for me");
  EXPECT_EQ(Store().puts, 0u);
}

// A browse leaves its message on the queue for others, which a hand-over past the store could not
// do. That is why one waiting browser sends the put through the store.
TEST_F(WaiterTickles, AWaitingBrowserStopsEarlyDeliveryAndTheStoreWakesIt) {
  Getter browser;
  StartGetter(browser, KJGMO_WAIT | KJGMO_BROWSE_FIRST);
  ASSERT_EQ(Put(out_, "seen, not taken").compCode, 0);
  Finish(browser);
  EXPECT_EQ(Store().puts, 1u);
  EXPECT_EQ(browser.got.data, "seen, not taken");
  EXPECT_EQ(Store().Visible(q_), 1u);
}

// A waiter cell as a get in another process leaves it linked on the queue.
struct FakeWaiter {
  HQC cell = NULL_HQC;
  GetWaiter *w = nullptr;
};

TEST_F(WaiterTickles, AnAvailableMessageWakesEveryMatchingBrowserAndOneGetterThatMatchesInFull) {
  // Held from here to the end of the test, because linking, tickling and unlinking all work on the
  // queue's waiter list.
  ASSERT_EQ(apiLockQHandle(&context_, q_->Self, apiLOCK_OBJECT), 0u);
  ASSERT_EQ(kqiInitWaiters(q_), 0u);
  uint8_t group[24], other[24], none[24] = {};
  std::memset(group, 'g', 24);
  std::memset(other, 'o', 24);
  uint8_t correl[24];
  std::memset(correl, 'c', 24);
  struct Row {
    const char *name;
    uint32_t browse, options, match;
    const uint8_t *group, *correl;
  };
  // The waiters are linked in this order, and states() gives one character per row in the same
  // order.
  const Row rows[] = {
      {"getter of the group wanting another correlation id", 0, 0, kqiMO_GROUP_ID | kqiMO_CORREL_ID, group, correl},
      {"getter of another group", 0, 0, kqiMO_GROUP_ID, other, none},
      {"browser", kqiGMO_BROWSE_FIRST, 0, 0, none, none},
      {"full getter", 0, 0, kqiMO_GROUP_ID, group, none},
      {"second full getter", 0, 0, 0, none, none},
      {"getter wanting the whole group", 0, kqiGMO_ALL_MSGS_AVAILABLE, 0, none, none},
  };
  std::vector<FakeWaiter> waiters;
  HEV event = NULL_HEV;
  // One event serves all the cells: nothing sleeps on it, and the test reads each waiter's State
  // instead.
  ASSERT_EQ(xcsCreateTypedEventSem(context_.Subpool, xcsEVENT_DEFAULT_3, 0, &event), 0u);
  for (const Row &row : rows) {
    FakeWaiter f;
    ASSERT_EQ(xcsAllocateQuickCell(KAnchor()->WaiterPool, &f.cell), 0u);
    void *address = nullptr;
    xcsHQCtoPTRFn(f.cell, &address);
    f.w = static_cast<GetWaiter *>(address);
    std::memset(f.w, 0, sizeof *f.w);
    std::memcpy(f.w->StrucId, kqiWAITER_EYE, 4);
    f.w->Self = f.cell;
    f.w->Event = event;
    // The state of a getter still waiting; a tickle replaces it with krcI_TICKLED, which is what
    // states() looks for.
    f.w->State = lrcE_NO_MSG_AVAILABLE;
    f.w->WaiterProcess = getpid();
    f.w->BrowseKind = row.browse;
    f.w->GetOptions = row.options | row.browse;
    f.w->MatchOptions = row.match;
    std::memcpy(f.w->Wanted.MsgDesc.GroupId, row.group, 24);
    std::memcpy(f.w->Wanted.MsgDesc.CorrelId, row.correl, 24);
    ASSERT_EQ(kqiLinkWaiter(q_, f.cell), 0u);
    waiters.push_back(f);
  }
  auto states = [&] {
    std::string s;
    for (const FakeWaiter &f : waiters) s += f.w->State == krcI_TICKLED ? 'T' : '.';
    return s;
  };
  const uint8_t id[24] = {};
  // A message of the group, number 2, not all of its group there, put outside a unit of work.
  ASSERT_EQ(kpiTickle(&context_, q_->Self, id, id, group, 0, 2, 0, 1, 0, 1), 0u);
  // Row by row: the first fails on the correlation id, the second on the group. The browser wakes
  // without using up the message, the full getter wakes to take it, and the fifth row sleeps on
  // because one getter is enough. The last wants a complete group, which this is not.
  EXPECT_EQ(states(), "..TT..") << "the browser, and the first getter that matches in full";
  // Back to waiting, or the marks of the first tickle would show up in the next result.
  for (FakeWaiter &f : waiters) f.w->State = lrcE_NO_MSG_AVAILABLE;
  ASSERT_EQ(kpiTickle(&context_, q_->Self, id, id, group, 0, 2, 0, kqiTICKLE_PUT_IN_UNIT, 1, 1), 0u);
  EXPECT_EQ(states(), "......") << "a put in a unit of work is not visible yet";
  // The lock of the whole group released: getters of the group wake whatever identifier they want.
  ASSERT_EQ(kpiTickle(&context_, q_->Self, id, id, group, 0, 2, 0, kqiTICKLE_GROUP_UNLOCKED, 1, 1), 0u);
  // The first row now wakes too: its group matches and its correlation id no longer counts. The
  // second still wants another group. No reset was needed before this tickle, as the previous one
  // woke nobody.
  EXPECT_EQ(states(), "T.TT..");
  // Each cell is unlinked before it goes back to the pool, so the list never points at a freed
  // cell. The shared event is closed once no linked waiter refers to it.
  for (FakeWaiter &f : waiters) {
    EXPECT_EQ(kqiUnlinkWaiter(q_, f.cell), 0u);
    xcsFreeQuickCell(KAnchor()->WaiterPool, f.cell);
  }
  xcsCloseEventSem(event);
  ASSERT_EQ(apiUnlockQHandle(&context_, q_->Self, apiLOCK_OBJECT), 0u);
}

// argv: root, store file. Puts "from afar" on WAIT.Q once a getter waits on it.
KJM_CHILD(remote_putter) {
  DapContext context{};
  HQC hconn = NULL_HQC;
  KernelConnection *c = kjmtest::JoinAndConnect(argv, &context, &hconn);
  // Attaches to the same store file as the test process, so that a message the child stores can be
  // found by the getter there. The exit codes tell the failures apart: 10 for joining, 11 for the
  // queue, 12 for the put.
  if (c == nullptr || !kjmtest::MessageStoreFake::Attach(argv[2], false)) return 10;
  HSHMEMB queue = NULL_HSHMEMB;
  if (apiEnquireObject(&context, Padded("WAIT.Q").data(), apiOT_LOCAL_QUEUE, nullptr, &queue, 0) != 0) return 11;
  void *address = nullptr;
  // The queue is found as a shared-memory handle, which has to be turned into an address valid in
  // this process.
  xcsHSHMEMBtoPTRFn(&queue, &address);
  QHandle *qh = static_cast<QHandle *>(address);
  const HQC out = kjmtest::OpenByHand(&context, c, qh, kOutput);
  const kjmtest::Outcome put = kjmtest::Put(&context, hconn, out, "from afar");
  return put.compCode == 0 ? 0 : 12;
}

TEST_F(WaiterTickles, APutFromAnotherProcessWakesAWaitingGetter) {
  ASSERT_TRUE(kjmtest::MessageStoreFake::Attach(path("store"), true));
  // size is a switch, not a length: 0 gives the getter a buffer of 8192 bytes, 1 a buffer of 4,
  // too small for the 9 bytes of "from afar".
  for (uint32_t size : {0u, 1u}) {
    SCOPED_TRACE(size == 0 ? "handed over" : "through the store");
    Getter g;
    StartGetter(g, KJGMO_WAIT, nullptr, 0, size == 0 ? 8192 : 4);
    const auto start = std::chrono::steady_clock::now();
    // Started only after StartGetter has seen the waiter on the list; the child does not check for
    // one itself.
    Child child = Child::Start("remote_putter", {root(), path("store")});
    Finish(g);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(child.Wait(), 0);
    if (size == 0) {
      EXPECT_EQ(g.got.compCode, 0) << g.got.reason;
      EXPECT_EQ(g.got.data, "from afar");
    } else {
      EXPECT_EQ(g.got.reason, 2080) << "too long for the buffer: woken, it finds the message in the store";
      EXPECT_EQ(g.got.length, 9);
    }
    // Printed, not checked: the time includes starting the child and joining it to the kernel,
    // which varies with the machine.
    std::printf("woken %lld ms after the putter started (the wait allowed %d)\n",
                static_cast<long long>(waited.count()), kLongWait);
  }
}

// Stands for an application whose connection an agent serves.
KJM_CHILD(application) {
  // The child never touches the kernel. It only lends its process id to a connection and stays
  // alive until it is killed.
  kjmtest::ChildSignal("up");
  pause();
  return 0;
}

TEST_F(WaiterTickles, AWaiterWhoseApplicationDiedIsPassedOverAndTheMessageGoesToTheNextOrTheQueue) {
  Child application = Child::Start("application");
  ASSERT_TRUE(application.WaitFor("up"));
  Getter dead, live;
  StartGetter(dead, KJGMO_WAIT, nullptr, 0, 8192, application.pid());
  StartGetter(live);
  application.Kill(SIGKILL);
  // Reaps the child. Until then it is a zombie whose process id still exists.
  application.Wait();
  // The dead application's waiter is first on the list, and would have taken the message.
  ASSERT_EQ(Put(out_, "one").compCode, 0);
  Finish(live);
  EXPECT_EQ(live.got.data, "one");
  EXPECT_EQ(Store().puts, 0u) << "handed to the live getter";
  ASSERT_EQ(Put(out_, "two").compCode, 0);
  EXPECT_EQ(Store().puts, 1u) << "nobody alive waits: the store has it";
  // This join returns only because storing "two" woke the dead application's getter, whose own
  // thread is still alive in the test process.
  Finish(dead);
  EXPECT_EQ(static_cast<uint32_t>(dead.got.reason), xecSTOP) << "woken by the store, it ends for its dead application";
  EXPECT_EQ(Store().Visible(q_), 1u);
  EXPECT_EQ(Get(in_of_main(), kqiGMO_NO_SYNCPOINT).data, "two");
}

TEST_F(WaiterTickles, AMessageHandedToAGetterThatDoesNotTakeItGoesOnTheQueue) {
  struct Row {
    const char *name;
    bool applicationDies;
    ReturnCode endedBy;  // what else ends the wait meanwhile (0: nothing)
    uint32_t reason;
  };
  const Row rows[] = {
      {"its application dies before it runs", true, 0, xecSTOP},
      {"the queue is get-inhibited before it runs", false, lrcE_GET_INHIBITED, KJRC_GET_INHIBITED},
      {"the queue manager stops before it runs", false, lrcE_Q_MGR_STOPPING, KJRC_Q_MGR_STOPPING},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // The count runs on through the whole test, so each row starts it afresh.
    Store().puts = 0;
    Child application = Child::Start("application");
    HQC in = NULL_HQC;
    Session s = ApplicationSession(application, &in);
    TestClock::Install();
    // Runs on this thread in place of the getter's sleep, with the number of the sleep counted
    // from 1. True means the getter was woken, false that the time slice ran out. The put and the
    // ending thus fall between hand-over and wake-up every time, without a race.
    TestClock::OnWait() = [&](size_t wait) {
      if (wait != 1) return false;
      // Handed over while the getter sleeps with the queue released.
      EXPECT_EQ(Put(out_, "handed").compCode, 0);
      EXPECT_EQ(Store().puts, 0u) << "the getter holds it";
      if (row.applicationDies) {
        application.Kill(SIGKILL);
        application.Wait();
      } else {
        // The sleeping getter has released the queue, so the lock is free to take. It must be
        // given back before returning, since the getter goes on to work with the queue.
        EXPECT_EQ(apiLockQHandle(&context_, q_->Self, apiLOCK_OBJECT), 0u);
        // Ends the wait for a reason of its own after the message was handed over, so the getter
        // wakes with both a message and an error to report.
        kqiTickleOnSet(q_, kqaTICKLE_QUEUE, nullptr, row.endedBy);
        EXPECT_EQ(apiUnlockQHandle(&context_, q_->Self, apiLOCK_OBJECT), 0u);
      }
      return true;
    };
    // An unlimited wait, so nothing but what the callback does can end it.
    const Got got = kjmtest::Get(&s.context, s.hconn, in, KJGMO_WAIT, -1);
    // The callback refers to this row's local variables, so the test clock is taken out before
    // they go and before the next get.
    kqiSetWaitClock(nullptr);
    EXPECT_EQ(got.compCode, 2);
    EXPECT_EQ(static_cast<uint32_t>(got.reason), row.reason);
    EXPECT_EQ(Store().puts, 1u) << "the getter put it on the queue as the putter would have";
    EXPECT_EQ(Store().Visible(q_), 1u);
    EXPECT_EQ(q_->Attributes.Local.DequeueCount, 0u) << "the hand-over's count is taken back; the store counts it in";
    EXPECT_EQ(Waiters(q_), 0u);
    const Got taken = Get(in_of_main(), kqiGMO_NO_SYNCPOINT);
    EXPECT_EQ(taken.data, "handed");
    EXPECT_EQ(taken.md.Persistence, 0);
    EndSession(s);
    // In these rows the child is still in pause() and would outlive the test.
    if (!row.applicationDies) {
      application.Kill(SIGKILL);
      application.Wait();
    }
  }
}

TEST_F(WaiterTickles, AConnectionEndedForAGetterThatDiedHoldingAMessageLeavesTheMessageOnTheQueue) {
  Session s = NewSession();
  const HQC in = Open(s.connection, q_, kInput);
  ASSERT_NE(kqiHandleAddress(in), nullptr);
  // The connection's waiter as a get leaves it when its process dies in the wait: linked, waiting.
  ASSERT_EQ(apiLockQHandle(&context_, q_->Self, apiLOCK_OBJECT), 0u);
  HQC cell = NULL_HQC;
  ASSERT_EQ(xcsAllocateQuickCell(KAnchor()->WaiterPool, &cell), 0u);
  void *address = nullptr;
  xcsHQCtoPTRFn(cell, &address);
  auto *w = static_cast<GetWaiter *>(address);
  std::memset(w, 0, sizeof *w);
  std::memcpy(w->StrucId, kqiWAITER_EYE, 4);
  w->Self = cell;
  // Ties the waiter to the open handle, whose closing has to deal with the held message.
  w->Handle = kqiHandleAddress(in)->Self;
  ASSERT_EQ(xcsCreateTypedEventSem(context_.Subpool, xcsEVENT_DEFAULT_3, 0, &w->Event), 0u);
  w->State = lrcE_NO_MSG_AVAILABLE;
  w->WaiterProcess = getpid();
  // The room offered for a hand-over; the 4 bytes of "held" fit easily.
  w->TransferLength = kqiFastTransferBuffer();
  w->Wanted.MsgDesc = kjmtest::DefaultDescriptor();
  // From here the cell and its event belong to the connection. The test neither unlinks nor frees
  // them; ending the session does the clearing up.
  s.connection->Waiter = cell;
  s.connection->Event = w->Event;
  ASSERT_EQ(kqiLinkWaiter(q_, cell), 0u);
  ASSERT_EQ(apiUnlockQHandle(&context_, q_->Self, apiLOCK_OBJECT), 0u);
  ASSERT_EQ(Put(out_, "held").compCode, 0);
  EXPECT_EQ(Store().puts, 0u);
  // A header length other than 0 marks a cell that holds a message. It is read before EndSession,
  // after which w must not be used.
  EXPECT_NE(w->HeldHeaderLength, 0u) << "handed over";
  // Ending the connection closes its handles: the held message goes on the queue first.
  EndSession(s);
  EXPECT_EQ(Store().puts, 1u);
  EXPECT_EQ(Store().Visible(q_), 1u);
  EXPECT_EQ(Waiters(q_), 0u);
  EXPECT_EQ(Get(in_of_main(), kqiGMO_NO_SYNCPOINT).data, "held");
}

TEST_F(WaiterTickles, AGetterWhoseApplicationDiesWhileItWaitsEndsWithTheStopCode) {
  Child application = Child::Start("application");
  HQC in = NULL_HQC;
  Session s = ApplicationSession(application, &in);
  TestClock::Install();
  TestClock::OnWait() = [&](size_t wait) {
    // The application dies while its getter sleeps in its second heartbeat; the wait runs out.
    if (wait == 2) {
      application.Kill(SIGKILL);
      application.Wait();
    }
    return false;
  };
  // With no time limit and no message put, the check on the application is the only thing that can
  // end this get.
  const Got got = kjmtest::Get(&s.context, s.hconn, in, KJGMO_WAIT, -1);
  EXPECT_EQ(got.compCode, 2);
  EXPECT_EQ(static_cast<uint32_t>(got.reason), xecSTOP);
  EXPECT_EQ(TestClock::Slices().size(), 2u) << "it looked after each heartbeat and ended after the one it died in";
  EXPECT_EQ(Waiters(q_), 0u);
  EndSession(s);
}

}  // namespace
