// The internal service interface's entry points, through the exported lpiSPI
// functions on a connection whose internal-service slots are fakes that
// record what reaches them: each member's own parameter checks run before any
// slot and in their order, a stop code from the slot becomes 2195 and breaks
// the connection, which stays its thread's until that thread lets go of it,
// and the connection's subpool is handed out only for a handle that names a
// usable connection.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "application_fixture.h"
#include "control_blocks.h"
#include "private_storage.h"
#include "shared_subpools.h"
#include "zi/ipc_client.h"
#include "zst/internal_services.h"
#include "zst/syncpoint_models.h"

namespace {

using kjmtest::ApplicationTest;

// An application thread of the test's own: it runs the steps it is handed one
// at a time, while the test's thread waits for each, so that one thread's
// calls can be ordered against another's without any sleep.
class AppThread {
 public:
  AppThread() : thread_([this] { Loop(); }) {}
  ~AppThread() {
    Run(nullptr);
    thread_.join();
  }
  AppThread(const AppThread &) = delete;
  AppThread &operator=(const AppThread &) = delete;

  // Runs the step on this thread and returns when it is done; null ends the thread.
  void Run(std::function<void()> step) {
    std::unique_lock<std::mutex> lock(m_);
    step_ = std::move(step);
    end_ = !step_;
    pending_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !pending_; });
  }

 private:
  void Loop() {
    for (;;) {
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait(lock, [this] { return pending_; });
      if (end_) {
        pending_ = false;
        cv_.notify_all();
        return;
      }
      std::function<void()> step = std::move(step_);
      lock.unlock();
      step();
      lock.lock();
      pending_ = false;
      cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::function<void()> step_;
  bool pending_ = false;
  bool end_ = false;
  std::thread thread_;
};

struct Slots {
  int calls = 0;
  int32_t compCode = 0;
  int32_t reason = 0;
} slots;

template <typename... A>
ReturnCode fake_slot(PCD *, A..., int32_t *cc, int32_t *rs) {
  ++slots.calls;
  *cc = slots.compCode;
  *rs = slots.reason;
  return static_cast<ReturnCode>(slots.reason);
}

ReturnCode fake_connect(const char *, uint32_t *, uint32_t *, CLIASAnchor *, PCD *, const char *, const char *,
                        int32_t *ccsid, uint32_t *agentHconn, int32_t *maxMsgLength, uint32_t, int32_t, int32_t *,
                        int32_t *cc, int32_t *rs) {
  *ccsid = 819;
  *agentHconn = 7;
  *maxMsgLength = 4 << 20;
  *cc = *rs = 0;
  return 0;
}
ReturnCode fake_connect_to_agent(const char *, const char *, const char *, CLIASAnchor *, PCD *, int32_t,
                                 int32_t *cc, int32_t *rs) {
  *cc = *rs = 0;
  return 0;
}
ReturnCode fake_disconnect(PCD *pcd, uint32_t, int32_t *cc, int32_t *rs) {
  pcd->State &= ~zstSTATE_CONNECTED;
  *cc = *rs = 0;
  return 0;
}

void FillTable() {
  FunctionArray &t = IPCCFunctionArray;
  t.ThreadCleanup = ziiThreadCleanup;
  t.BreakConnection = ziiBreakConnection;
  t.ClearUpAgent = ziiClearUpAgent;
  t.KJCONN = fake_connect;
  t.KJDISC = fake_disconnect;
  t.ConnectToAgent = fake_connect_to_agent;
  t.KJPUT = fake_slot<int32_t, void *, void *, void *, void *, int32_t, const void *>;
  t.KJCMIT = fake_slot<>;
  zstServiceFn *s = t.Service;
  s[zstSPI_DEFINE] = zstServiceFnOf(
      &fake_slot<int32_t, ObjectSelector *, char *, int32_t, int32_t *, int32_t, int32_t *, int32_t, char *, int32_t *>);
  s[zstSPI_INQ1] = zstServiceFnOf(
      &fake_slot<ObjectSelector *, int32_t, int32_t *, int32_t, int32_t *, int32_t, char *>);
  s[zstSPI_SET1] = zstServiceFnOf(
      &fake_slot<ObjectSelector *, int32_t, int32_t, int32_t *, int32_t, int32_t *, int32_t, char *, int32_t *>);
  s[zstSPI_DELETE] = zstServiceFnOf(&fake_slot<ObjectSelector *, int32_t>);
  s[zstSPI_PURGE] = zstServiceFnOf(&fake_slot<ObjectSelector *>);
  s[zstSPI_ENQUIRE_TRANSACTIONS] = zstServiceFnOf(&fake_slot<int32_t, int32_t, void *, int32_t *>);
  s[zstSPI_RESOLVE_TRANSACTION] = zstServiceFnOf(&fake_slot<void *, int32_t>);
  s[zstSPI_INQUIRE_RESOURCE_MGRS] = zstServiceFnOf(&fake_slot<int32_t, void *, int32_t *, int32_t *>);
  s[zstSPI_UPDATE_SCRATCH_PAD] = zstServiceFnOf(&fake_slot<KJHOBJ, int32_t, int32_t, void *>);
  s[zstSPI_PREPARE] = zstServiceFnOf(&fake_slot<>);
}

class InternalServices : public ApplicationTest {
 protected:
  void SetUp() override {
    ApplicationTest::SetUp();
    if (HasFatalFailure()) return;
    FillTable();
    slots = Slots{};
    int32_t cc = -1, rs = -1;
    KJCONN(Name("QM1").c_str(), &hconn_, &cc, &rs);
    ASSERT_EQ(rs, 0);
    // A page the process may not touch: an address that is given but cannot be read or written.
    noAccess_ = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(noAccess_, MAP_FAILED);
    readOnly_ = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(readOnly_, MAP_FAILED);
  }
  void TearDown() override {
    bXAModel = 0;
    if (hconn_ != 0) {
      int32_t cc = -1, rs = -1;
      KJDISC(&hconn_, &cc, &rs);
    }
    munmap(noAccess_, 4096);
    munmap(readOnly_, 4096);
    ApplicationTest::TearDown();
  }

  // The fixture's own connection goes, so that the test's threads hold the process's only ones.
  void DisconnectTheFixturesConnection() {
    int32_t cc = -1, rs = -1;
    KJDISC(&hconn_, &cc, &rs);
    ASSERT_EQ(rs, 0);
    hconn_ = 0;
  }
  // A stop code from the slot: 2195, and the connection is broken.
  static void BreakByAStopCode(KJHCONN h) {
    ObjectSelector sel{};
    int32_t cc = -1, rs = -1;
    slots.compCode = 2;
    slots.reason = static_cast<int32_t>(xecSTOP_ALL);
    lpiSPIPurge(h, &sel, &cc, &rs);
    EXPECT_EQ(rs, KJRC_UNEXPECTED_ERROR);
    slots.compCode = slots.reason = 0;
  }

  KJHCONN hconn_ = 0;
  void *noAccess_ = nullptr;
  void *readOnly_ = nullptr;
};

struct CheckCase {
  const char *name;
  std::function<void(int32_t *, int32_t *)> call;
  int32_t reason; /* 0: the checks pass and the slot is called */
};

TEST_F(InternalServices, EachMembersChecksRunInOrderBeforeAnythingIsSent) {
  ObjectSelector sel{};
  char like[48];
  std::memset(like, ' ', sizeof like);
  int32_t selectors[4] = {1, 2, 3, 4}, errors[4] = {}, ints[4] = {}, length = 0, required = 0;
  char chars[64] = {};
  uint8_t buffer[64] = {}, transaction[20] = {};
  auto *none = static_cast<int32_t *>(noAccess_);
  auto *fixed = static_cast<int32_t *>(readOnly_);
  const KJHCONN h = hconn_;
  const CheckCase cases[] = {
      {"define: no selectors and no error array", [&](int32_t *c, int32_t *r) {
         lpiSPIDefine(h, 0, &sel, like, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, c, r); }, 0},
      {"define: a negative count", [&](int32_t *c, int32_t *r) {
         lpiSPIDefine(h, 0, &sel, like, -1, selectors, 0, ints, 0, chars, errors, c, r); }, 2065},
      {"define: 257 selectors fail before any address is probed", [&](int32_t *c, int32_t *r) {
         lpiSPIDefine(h, 0, &sel, like, 257, none, 0, ints, 0, chars, none, c, r); }, 2066},
      {"define: selectors that cannot be read", [&](int32_t *c, int32_t *r) {
         lpiSPIDefine(h, 0, &sel, like, 4, none, 0, ints, 0, chars, errors, c, r); }, 2067},
      {"define: an error array that cannot be written", [&](int32_t *c, int32_t *r) {
         lpiSPIDefine(h, 0, &sel, like, 4, selectors, 0, ints, 0, chars, fixed, c, r); }, 28714},
      {"define: a negative integer count", [&](int32_t *c, int32_t *r) {
         lpiSPIDefine(h, 0, &sel, like, 4, selectors, -1, ints, 0, chars, errors, c, r); }, 2021},
      {"define: a negative character length", [&](int32_t *c, int32_t *r) {
         lpiSPIDefine(h, 0, &sel, like, 4, selectors, 0, ints, -1, chars, errors, c, r); }, 2006},
      {"define never probes the values", [&](int32_t *c, int32_t *r) {
         lpiSPIDefine(h, 0, &sel, like, 4, selectors, 4, none, 64, reinterpret_cast<char *>(none), errors, c, r); },
       0},
      {"inquire: no values wanted, none probed", [&](int32_t *c, int32_t *r) {
         lpiSPIInq1(h, &sel, 4, selectors, 0, none, 0, reinterpret_cast<char *>(none), c, r); }, 0},
      {"inquire: integers that cannot be written", [&](int32_t *c, int32_t *r) {
         lpiSPIInq1(h, &sel, 4, selectors, 4, fixed, 0, chars, c, r); }, 2023},
      {"inquire: characters that cannot be written", [&](int32_t *c, int32_t *r) {
         lpiSPIInq1(h, &sel, 4, selectors, 4, ints, 8, reinterpret_cast<char *>(fixed), c, r); }, 2007},
      {"set: read-only values are enough", [&](int32_t *c, int32_t *r) {
         lpiSPISet1(h, &sel, 0, 4, selectors, 4, fixed, 8, reinterpret_cast<char *>(fixed), errors, c, r); }, 0},
      {"set: integers that cannot be read", [&](int32_t *c, int32_t *r) {
         lpiSPISet1(h, &sel, 0, 4, selectors, 4, none, 0, chars, errors, c, r); }, 2023},
      {"set: characters that cannot be read", [&](int32_t *c, int32_t *r) {
         lpiSPISet1(h, &sel, 0, 4, selectors, 4, ints, 8, reinterpret_cast<char *>(none), errors, c, r); }, 2007},
      {"transactions: an empty buffer", [&](int32_t *c, int32_t *r) {
         lpiSPIEnquireTransactions(h, 0, 0, buffer, &length, c, r); }, 2004},
      {"transactions: a buffer that cannot be written", [&](int32_t *c, int32_t *r) {
         lpiSPIEnquireTransactions(h, 64, 0, fixed, &length, c, r); }, 2004},
      {"resource managers: a buffer that cannot be written", [&](int32_t *c, int32_t *r) {
         lpiSPIInquireResourceMgrs(h, 64, none, &length, &required, c, r); }, 2004},
      {"resolve: a transaction record that cannot be read", [&](int32_t *c, int32_t *r) {
         lpiSPIResolveTransaction(h, none, 4, c, r); }, 2004},
      {"resolve: a readable record", [&](int32_t *c, int32_t *r) {
         lpiSPIResolveTransaction(h, transaction, 4, c, r); }, 0},
  };
  for (const CheckCase &c : cases) {
    const int before = slots.calls;
    int32_t cc = -1, rs = -1;
    c.call(&cc, &rs);
    EXPECT_EQ(rs, c.reason) << c.name;
    EXPECT_EQ(cc, c.reason == 0 ? 0 : 2) << c.name;
    EXPECT_EQ(slots.calls, before + (c.reason == 0 ? 1 : 0)) << c.name;
  }
}

TEST_F(InternalServices, AStopCodeFromTheSlotIs2195AndBreaksTheConnection) {
  ObjectSelector sel{};
  int32_t cc = -1, rs = -1;
  slots.compCode = 0;
  slots.reason = 4001;
  lpiSPIDelete(hconn_, &sel, 0, &cc, &rs);
  EXPECT_EQ(rs, 4001) << "the slot's own reasons come back unchanged";
  slots.compCode = 2;
  slots.reason = static_cast<int32_t>(xecSTOP_ALL);
  lpiSPIPurge(hconn_, &sel, &cc, &rs);
  EXPECT_EQ(cc, 2);
  EXPECT_EQ(rs, KJRC_UNEXPECTED_ERROR);
  slots.reason = 0;
  lpiSPIPurge(hconn_, &sel, &cc, &rs);
  EXPECT_EQ(rs, KJRC_CONNECTION_BROKEN) << "a broken connection stays broken";
  EXPECT_EQ(slots.calls, 2);
  lpiSPIPrepare(static_cast<KJHCONN>(0x7FFFFFF0), &cc, &rs);
  EXPECT_EQ(rs, KJRC_HCONN_ERROR);
}

// A broken connection is its thread's until that thread lets go of it, on
// every thread: its verbs answer 2009 there and 2018 elsewhere, and its
// disconnect or a new connect frees the block and what it held of the queue
// manager's subpool, so that the process holds nothing once the last of them
// is gone.
TEST_F(InternalServices, ABrokenConnectionIsItsThreadsUntilThatThreadLetsGoOfIt) {
  ObjectSelector sel{};
  int32_t cc = -1, rs = -1;
  DisconnectTheFixturesConnection();

  struct Verb {
    const char *name;
    std::function<int32_t(KJHCONN)> call;
  };
  const Verb verbs[] = {
      {"purge", [&](KJHCONN h) { lpiSPIPurge(h, &sel, &cc, &rs); return rs; }},
      {"put", [](KJHCONN h) { return kjmtest::PutPattern(h, 8, [](size_t) { return uint8_t{1}; }); }},
      {"commit", [&](KJHCONN h) { KJCMIT(h, &cc, &rs); return rs; }},
  };
  // Every verb's reason on the handle, on the calling thread.
  auto reasons = [&](KJHCONN h, int32_t expected, const std::string &what) {
    for (const Verb &v : verbs) EXPECT_EQ(v.call(h), expected) << v.name << ": " << what;
  };
  auto connect = [&](KJHCONN *h) {
    KJCONN(Name("QM1").c_str(), h, &cc, &rs);
    EXPECT_EQ(cc, KJCC_OK) << "a new connection, not a broken one's handle";
    ASSERT_EQ(rs, 0);
  };
  auto disconnect = [&](KJHCONN *h) {
    KJDISC(h, &cc, &rs);
    EXPECT_EQ(cc, KJCC_OK);
    EXPECT_EQ(rs, 0);
    EXPECT_EQ(*h, KJHC_UNUSABLE_HCONN);
  };

  AppThread first, second;
  KJHCONN h1 = 0, h2 = 0;
  first.Run([&] { connect(&h1); });
  second.Run([&] {
    connect(&h2);
    EXPECT_NE(zutQueryThreadId(), 1u) << "the case is a thread other than the process's first";
  });
  first.Run([&] { BreakByAStopCode(h1); });
  second.Run([&] { BreakByAStopCode(h2); }); /* the process's last working connection */
  first.Run([&] { reasons(h1, KJRC_CONNECTION_BROKEN, "the broken connection's own thread"); });
  second.Run([&] { reasons(h2, KJRC_CONNECTION_BROKEN, "the last broken connection's own thread"); });
  reasons(h1, KJRC_HCONN_ERROR, "another thread's broken connection");
  KJHCONN stolen = h1;
  KJDISC(&stolen, &cc, &rs);
  EXPECT_EQ(rs, KJRC_HCONN_ERROR) << "another thread's broken connection is not its to disconnect";

  second.Run([&] {
    disconnect(&h2);
    KJHCONN again = 0;
    connect(&again);
    reasons(again, KJRC_NONE, "a connection after the disconnect");
    disconnect(&again);
  });
  first.Run([&] {
    reasons(h1, KJRC_CONNECTION_BROKEN, "still, after the other thread's attempts");
    KJHCONN again = 0;
    connect(&again); /* without a disconnect first: the connect discards the broken block */
    reasons(again, KJRC_NONE, "a connection that replaced a broken one");
    reasons(h1, KJRC_HCONN_ERROR, "the replaced broken connection");
    disconnect(&again);
  });
  EXPECT_EQ(CLIASAnchorBlock.First, nullptr) << "every broken connection's block is freed";
  EXPECT_TRUE(CSCtrl == nullptr || CSCtrl->Initialised == 0)
      << "nothing of the queue manager's subpool is held once the last broken connection is gone";
}

// Whether the process named by argv[3] is registered in the subpool argv[2]
// under the root argv[1], asked from a process of its own as the queue
// manager would: 0 when it is not, 1 when it is.
KJM_CHILD(registered_in_subpool) {
  const std::string subpool = std::string(argv[2]) + "/@ipcc";
  const auto pid = static_cast<uint32_t>(std::stoul(argv[3]));
  SubpoolHandle hsp{};
  if (xcsInitialize(xcsINIT_CONNECT, kjmtest::kAppIpcAttributes, subpool.c_str(), argv[1], &hsp) != 0) return 10;
  SubpoolProcessList *list = nullptr;
  if (xcsGetProcessListForSubpool(hsp, &list) != 0) return 11;
  int listed = 0;
  while (list != nullptr) {
    SubpoolProcessList *next = list->Next;
    if (list->Pid == pid) listed = 1;
    xcsFreeMem(24, list);
    list = next;
  }
  return xcsTerminate(hsp, xcsTERM_DISCONNECT) == 0 ? listed : 12;
}

// A thread that ends while it holds a connection, working or broken, lets go
// of it: its block and its share of the queue manager's subpool go with the
// thread, so that the process is no longer registered there and its common
// services end with their last user, without a first-failure report.
TEST_F(InternalServices, AThreadThatEndsHoldingAConnectionLetsGoOfTheQueueManagersSubpool) {
  int32_t cc = -1, rs = -1;
  DisconnectTheFixturesConnection();
  auto registered = [&] {
    kjmtest::Child c =
        kjmtest::Child::Start("registered_in_subpool", {root(), "QM1", std::to_string(getpid())});
    const int status = c.Wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const struct {
    const char *name;
    bool broken; /* by a stop code from the slot, and not disconnected */
  } cases[] = {{"a working connection", false}, {"a broken connection", true}};
  for (const auto &c : cases) {
    std::thread app([&] {
      KJHCONN h = 0;
      KJCONN(Name("QM1").c_str(), &h, &cc, &rs);
      ASSERT_EQ(rs, 0) << c.name;
      if (c.broken) BreakByAStopCode(h);
    });
    app.join();
    EXPECT_EQ(CLIASAnchorBlock.First, nullptr) << c.name << ": the block goes with its thread";
    EXPECT_TRUE(CSCtrl == nullptr || CSCtrl->Initialised == 0)
        << c.name << ": the process's common services end with the thread's connection";
    EXPECT_EQ(registered(), 0) << c.name << ": the queue manager's subpool no longer lists the process";
  }
  EXPECT_TRUE(FfstProbes().empty());
  KJCONN(Name("QM1").c_str(), &hconn_, &cc, &rs);
  EXPECT_EQ(rs, 0) << "the process connects again afterwards";
}

TEST_F(InternalServices, AnUpdateUnderSyncpointOutsideTheProcesssModelGives2072WithoutReachingTheQueueManager) {
  uint8_t data[8] = {};
  int32_t cc = -1, rs = -1;
  lpiSPIUpdateScratchPad(hconn_, 1, 0, sizeof data, data, &cc, &rs);
  EXPECT_EQ(rs, 0);
  bXAModel = 1; /* the process's units of work are an outside transaction manager's */
  lpiSPIUpdateScratchPad(hconn_, 1, 0x4, sizeof data, data, &cc, &rs);
  EXPECT_EQ(cc, 2);
  EXPECT_EQ(rs, KJRC_SYNCPOINT_NOT_AVAILABLE);
  lpiSPIUpdateScratchPad(hconn_, 1, 0, sizeof data, data, &cc, &rs);
  EXPECT_EQ(rs, 0) << "outside syncpoint no unit of work is needed";
  EXPECT_EQ(slots.calls, 2);
}

TEST_F(InternalServices, TheSubpoolIsTheConnectionsOnlyForAUsableHandle) {
  SubpoolHandle got{};
  int32_t cc = -1, rs = -1;
  lpiQueryHpool(static_cast<KJHCONN>(0x7FFFFFF0), &got, &cc, &rs);
  EXPECT_EQ(rs, KJRC_HCONN_ERROR);
  EXPECT_EQ(std::memcmp(&got, &xcsIC_MINI_SUBPOOL, sizeof got), 0);
  lpiQueryHpool(hconn_, &got, &cc, &rs);
  EXPECT_EQ(rs, 0);
  EXPECT_EQ(std::memcmp(&got, &zstHandleToPCD(static_cast<uint32_t>(hconn_))->Subpool, sizeof got), 0);
}

}  // namespace
