// The store's housekeeping entries over live queues: a checkpoint forces a
// written queue's file and carries a pending unload through its two phases,
// a shutdown leaves the file compacted, cut and its persistent messages
// whole for the next start, and an image is sized alike whether the queue
// was loaded or the call had to load it.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "../live_queue_fixture.h"
#include "lqm/store/queue_checkpoint.h"

namespace {
uint32_t padLoads = 0;
}  // namespace

// The scratch pads' access and load, as far as the image size looks at them.
extern "C" ReturnCode aqmDoAccessScratchPad(DapContext *, QHandle *qh) noexcept {
  qh->Store.Flags |= aqsF_ACCESSED | aqsF_SCRATCH_PAD;
  return 0;
}
extern "C" ReturnCode aqmLoadScratchPad(DapContext *, QHandle *qh) noexcept {
  ++padLoads;
  qh->Store.Flags |= aqsF_LOADED;
  return 0;
}

namespace {

using kjmtest::LiveQueueTest;
using kjmtest::Log;
using kjmtest::ObjectLock;

class QueueCheckpoint : public LiveQueueTest {
 protected:
  void SetUp() override {
    LiveQueueTest::SetUp();
    if (HasFatalFailure()) return;
    aocSessionData()->State |= aocSTATE_LOG_UP;
    padLoads = 0;
  }
  template <typename Entry, typename... Args>
  ReturnCode Locked(Entry entry, QHandle *qh, Args... args) {
    ObjectLock lock(qh);
    return entry(&context_, qh, args...);
  }
  uint64_t FileLength(const QHandle *qh) {
    struct stat st {};
    return ::stat((location_ + "/" + qh->FileName).c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
};

TEST_F(QueueCheckpoint, AWrittenQueueIsForcedAndAPendingUnloadIsCarriedThroughItsCheckpoints) {
  QHandle *qh = NewLiveQueue("Q.CKPT");
  ASSERT_NE(qh, nullptr);
  ASSERT_EQ(Put(qh, "P1", 5, 1), 0u);
  ASSERT_EQ(Put(qh, "N1", 5, 0), 0u);
  ASSERT_NE(qh->Store.Flags & aqsF_UNFORCED, 0u) << "a logged change marks the file written";
  const size_t logged = Log().records.size();
  ASSERT_EQ(Locked(aqmCheckPointQueue, qh), 0u);
  EXPECT_EQ(qh->Store.Flags & aqsF_UNFORCED, 0u);
  EXPECT_EQ(Log().records.size(), logged) << "no deferred links: the file is only forced";
  EXPECT_NE(qh->Store.Flags & aqsF_LOADED, 0u);

  // The kernel lets the queue go with messages in it: the next checkpoints write the buffer out, then let go.
  ASSERT_EQ(Locked(aqmUnloadQueue, qh), 0u);
  ASSERT_NE(qh->Store.Flags & aqsF_UNLOAD_PENDING, 0u);
  ASSERT_EQ(Locked(aqmCheckPointQueue, qh), 0u);
  EXPECT_NE(qh->Store.Flags & aqsF_BUFFER_APPENDED, 0u);
  EXPECT_NE(qh->Store.Flags & aqsF_UNFORCED, 0u) << "still pending: the next checkpoint comes back";
  ASSERT_EQ(Locked(aqmCheckPointQueue, qh), 0u);
  EXPECT_EQ(qh->Store.Flags & (aqsF_LOADED | aqsF_UNLOAD_PENDING | aqsF_BUFFER_APPENDED), 0u);
  // The rechaining wrote the file after its force: the next checkpoint forces it again, and that is all.
  EXPECT_NE(qh->Store.Flags & aqsF_UNFORCED, 0u);
  ASSERT_EQ(Locked(aqmCheckPointQueue, qh), 0u);
  EXPECT_EQ(qh->Store.Flags & (aqsF_UNFORCED | aqsF_LOADED), 0u);
  ASSERT_EQ(aqmLoadQueue(&context_, qh), 0u);
  EXPECT_EQ(Drain(qh), (std::vector<std::string>{"P1", "N1"})) << "both kept within the run";

  // Not started: refused with a report, and the queue is not closed.
  ExpectFfst("AQ017000");
  Anchor()->Store.State = 0;
  EXPECT_EQ(Locked(aqmCheckPointQueue, qh), static_cast<ReturnCode>(arcE_NOT_STARTED));
  Anchor()->Store.State = 1;
}

TEST_F(QueueCheckpoint, AShutdownLeavesTheFileCompactedCutAndItsPersistentMessagesForTheNextStart) {
  QHandle *qh = NewLiveQueue("Q.DOWN");
  ASSERT_NE(qh, nullptr);
  const std::string big(3000, 'b');
  ASSERT_EQ(Put(qh, big, 5, 1), 0u);
  ASSERT_EQ(Put(qh, "N1", 5, 0), 0u);
  ASSERT_EQ(Put(qh, "P2", 5, 1), 0u);
  ASSERT_EQ(Put(qh, "P3", 3, 1), 0u);
  ASSERT_EQ(Get(qh).data, big);  // frees the file's first units
  const uint64_t before = FileLength(qh);
  ASSERT_EQ(Locked(aqmUnloadQueue, qh), 0u);  // the kernel closed it before the stop
  ASSERT_EQ(Locked(aqmShutdownQueue, qh, 0u), 0u);
  EXPECT_EQ(qh->Store.Flags & (aqsF_QCTL_BUILT | aqsF_ACCESSED | aqsF_LOADED), 0u) << "the control let go";
  EXPECT_LT(FileLength(qh), before) << "compacted and cut";
  qh->Store.Flags = 0;
  ASSERT_EQ(aqmDoAccessQueue(&context_, qh), 0u);
  EXPECT_EQ(qh->Attributes.Local.CurrentDepth, 2) << "the persistent depth went into the file";
  ASSERT_EQ(aqmLoadQueue(&context_, qh), 0u);
  EXPECT_EQ(Drain(qh), (std::vector<std::string>{"P2", "P3"})) << "non-persistent messages end with the stop";
}

TEST_F(QueueCheckpoint, AnImageIsSizedAlikeLoadedOrNotAndAQueueLoadedForItIsLetGoAgain) {
  QHandle *qh = NewLiveQueue("Q.IMAGE");
  ASSERT_NE(qh, nullptr);
  ASSERT_EQ(Put(qh, std::string(2000, 'x'), 5, 1), 0u);
  ASSERT_EQ(Put(qh, "P2", 4, 1), 0u);
  ASSERT_EQ(Put(qh, "N1", 5, 0), 0u);
  ASSERT_EQ(Locked(aqmUnloadQueue, qh), 0u);
  uint32_t loaded = 0;
  ASSERT_EQ(Locked(aqmImageSize, qh, &loaded), 0u);
  const uint32_t granularity = Op(qh).Control->Storage.Granularity;
  EXPECT_GT(loaded, aqsFILE_BASE);
  EXPECT_EQ((loaded - aqsFILE_BASE) % granularity, 0u) << "whole units of the file";
  // The next start finds it unaccessed: the call accesses, loads, sizes and lets go.
  Restart(qh);
  ASSERT_EQ(Locked(aqmUnloadQueue, qh), 0u);
  ASSERT_EQ(Locked(aqmCheckPointQueue, qh), 0u);
  ASSERT_EQ(Locked(aqmCheckPointQueue, qh), 0u);
  ASSERT_EQ(qh->Store.Flags & aqsF_LOADED, 0u);
  uint32_t unloaded = 0;
  ASSERT_EQ(Locked(aqmImageSize, qh, &unloaded), 0u);
  EXPECT_EQ(unloaded, loaded);
  EXPECT_EQ(qh->Store.Flags & (aqsF_LOADED | aqsF_KERNEL_LOADED), 0u) << "no lasting memory";
  // Never accessed since the start, the section does not say it is a queue: it is accessed, not sized as a header.
  {
    StoreOpContext op = Op(qh);
    aqpClose(&op, qh);
    ASSERT_EQ(aqsReleaseQCtl(&op, qh), 0u);
    qh->Store.Flags = 0;
  }
  uint32_t fresh = 0;
  ASSERT_EQ(Locked(aqmImageSize, qh, &fresh), 0u);
  EXPECT_EQ(fresh, loaded);
  ASSERT_EQ(aqmLoadQueue(&context_, qh), 0u) << "the kernel's own load still loads it";
  EXPECT_EQ(Drain(qh).size(), 2u);

  // Other objects: a scratch pad by its pads, anything else by the queue file header.
  QHandle *pad = NewObject("PAD.IMAGE", apiOT_SCRATCH_PAD);
  QHandle *alias = NewObject("Q.ALIAS", apiOT_ALIAS_QUEUE);
  ASSERT_NE(pad, nullptr);
  ASSERT_NE(alias, nullptr);
  pad->Attributes.ScratchPad.NumRecords = 3;
  alias->Store.Flags = aqsF_ACCESSED;
  struct Case {
    QHandle *qh;
    uint32_t size;
  };
  for (const Case &c : {Case{pad, 6820}, Case{alias, 956}}) {
    uint32_t size = 0;
    EXPECT_EQ(Locked(aqmImageSize, c.qh, &size), 0u);
    EXPECT_EQ(size, c.size);
  }
  EXPECT_EQ(padLoads, 1u);
  EXPECT_EQ(pad->Store.Flags & aqsF_LOADED, 0u) << "the pads it loaded let go";
}

}  // namespace
