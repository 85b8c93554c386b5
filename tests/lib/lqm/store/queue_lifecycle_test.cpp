// A queue's life in the store: loading and unloading its messages (the
// buffer written out and read back within the run, persistent messages
// across a restart), measuring and compacting its file, taking the buffer's
// indexes over for an old file, and the refusals of destroy, release, purge,
// unload and the browse entries.
#include <cstring>
#include <string>
#include <vector>

#include "../live_queue_fixture.h"

namespace {

using kjmtest::Got;
using kjmtest::Id;
using kjmtest::LiveQueueTest;
using kjmtest::Log;
using kjmtest::PutSpec;

ReturnCode unload_step(StoreOpContext *op, QHandle *qh, void *) { return aqhUnloadQueue(op, qh); }
ReturnCode compact_step(StoreOpContext *op, QHandle *qh, void *) { return aqhCompactQueue(op, qh, 0); }

class QueueLifecycle : public LiveQueueTest {
 protected:
  // What the queue's checkpoint does with a queue let go: the unload step, in a guarded operation.
  ReturnCode CheckpointUnload(QHandle *qh) {
    StoreOpContext op;
    aqsBuildOpContext(&op, &context_, qh);
    kjmtest::ObjectLock lock(qh);
    return aqsRunGuarded(&op, qh, 17, unload_step, nullptr);
  }
  ReturnCode Locked(ReturnCode (*entry)(DapContext *, QHandle *), QHandle *qh) {
    kjmtest::ObjectLock lock(qh);
    return entry(&context_, qh);
  }
};

TEST_F(QueueLifecycle, PersistentMessagesOutliveARestartAndNonPersistentOnesOnlyAReloadInTheRun) {
  aocSessionData()->State |= aocSTATE_LOG_UP;
  QHandle *qh = NewLiveQueue("Q.RELOAD");
  ASSERT_NE(qh, nullptr);
  ASSERT_NE(qh->Store.Flags & aqsF_LOGGED, 0u);
  ASSERT_EQ(Put(qh, "P1", 5, 1), 0u);
  ASSERT_EQ(Put(qh, "N1", 5, 0), 0u);
  ASSERT_EQ(Put(qh, "P2", 5, 1), 0u);
  ASSERT_EQ(Put(qh, "N2", 5, 0), 0u);
  ASSERT_EQ(Put(qh, "N3", 7, 0), 0u);
  Log().checkpointWeight = 0;
  // The kernel lets the queue go: with messages in it they stay until the next checkpoint, brought closer.
  ASSERT_EQ(Locked(aqmUnloadQueue, qh), 0u);
  EXPECT_EQ(qh->Store.Flags & (aqsF_KERNEL_LOADED | aqsF_UNLOAD_PENDING | aqsF_UNFORCED),
            aqsF_UNLOAD_PENDING | aqsF_UNFORCED);
  EXPECT_NE(qh->Store.Flags & aqsF_LOADED, 0u);
  EXPECT_EQ(Log().checkpointWeight, 5) << "LogRecsPerUnloadPhase1";
  // The checkpoint writes the buffer out, then at the next one relinks it and lets the memory go.
  ASSERT_EQ(CheckpointUnload(qh), 0u);
  EXPECT_NE(qh->Store.Flags & aqsF_BUFFER_APPENDED, 0u);
  EXPECT_EQ(Log().checkpointWeight, 25) << "and LogRecsPerUnloadPhase2";
  ASSERT_EQ(CheckpointUnload(qh), 0u);
  EXPECT_EQ(qh->Store.Flags & (aqsF_LOADED | aqsF_HEAP_BUILT | aqsF_BUFFER_APPENDED), 0u);
  ASSERT_EQ(aqmLoadQueue(&context_, qh), 0u);
  EXPECT_EQ(qh->Attributes.Local.CurrentDepth, 5);
  EXPECT_EQ(Browsed(qh), (std::vector<std::string>{"N3", "P1", "N1", "P2", "N2"})) << "in their former order";
  // A put after the load is newer than every loaded message.
  ASSERT_EQ(Put(qh, "P3", 5, 1), 0u);
  EXPECT_EQ(Browsed(qh).back(), "P3");
  Restart(qh);
  EXPECT_EQ(qh->Attributes.Local.CurrentDepth, 3);
  EXPECT_EQ(Drain(qh), (std::vector<std::string>{"P1", "P2", "P3"}));
}

TEST_F(QueueLifecycle, AnEmptyQueueIsUnloadedAtOnceAndItsFileAndBufferMeasureEmpty) {
  QHandle *qh = NewLiveQueue("Q.EMPTY");
  ASSERT_NE(qh, nullptr);
  StoreOpContext op = Op(qh);
  uint32_t file = 0, buffer = 0;
  ASSERT_EQ(aqhImageSize(&op, qh, aqhIMAGE_FILE, &file), 0u);
  ASSERT_EQ(aqhImageSize(&op, qh, 0, &buffer), 0u);
  EXPECT_EQ(file, 956u);
  EXPECT_EQ(buffer, 1024u);
  ASSERT_EQ(Put(qh, std::string(600, 'p'), 5, 1), 0u);
  ASSERT_EQ(aqhImageSize(&op, qh, aqhIMAGE_FILE, &file), 0u);
  EXPECT_EQ(file, 2048u + 3 * 512) << "the first three units are in use";
  EXPECT_EQ(Drain(qh).size(), 1u);
  ASSERT_EQ(Locked(aqmUnloadQueue, qh), 0u);
  EXPECT_EQ(qh->Store.Flags & (aqsF_LOADED | aqsF_HEAP_BUILT | aqsF_KERNEL_LOADED | aqsF_UNLOAD_PENDING), 0u);
  ASSERT_EQ(aqmLoadQueue(&context_, qh), 0u);
  EXPECT_NE(qh->Store.Flags & aqsF_LOADED, 0u);
  EXPECT_EQ(qh->Attributes.Local.CurrentDepth, 0);
}

TEST_F(QueueLifecycle, CompactionMovesTheFurthestMessageIntoTheFirstFreeSpaceAndStopsWhenNoneIsBefore) {
  QHandle *qh = NewLiveQueue("Q.COMPACT");
  ASSERT_NE(qh, nullptr);
  ASSERT_EQ(Put(qh, std::string(1000, 'a')), 0u);  // units 1-3
  ASSERT_EQ(Put(qh, std::string(1000, 'b')), 0u);  // 4-6
  ASSERT_EQ(Put(qh, std::string(1000, 'c')), 0u);  // 7-9
  EXPECT_EQ(Get(qh).data, std::string(1000, 'a'));
  qh->Store.Flags &= ~aqsF_KERNEL_LOADED;  // compaction is for a queue the kernel has let go
  StoreOpContext op;
  aqsBuildOpContext(&op, &context_, qh);
  ASSERT_EQ(aqsRunGuarded(&op, qh, 16, compact_step, nullptr), 0u);
  EXPECT_EQ(Chain(qh, 5), (std::vector<uint32_t>{4, 1})) << "c moved into a's units, keeping its place";
  EXPECT_EQ(Chain(qh, 5).size(), 2u);
  ASSERT_EQ(aqsRunGuarded(&op, qh, 16, compact_step, nullptr), 0u);
  EXPECT_EQ(Chain(qh, 5), (std::vector<uint32_t>{4, 1})) << "nothing lies before the furthest message now";
  qh->Store.Flags |= aqsF_KERNEL_LOADED;
  Restart(qh);
  EXPECT_EQ(Drain(qh), (std::vector<std::string>{std::string(1000, 'b'), std::string(1000, 'c')}))
      << "the file's chain follows the move";
}

TEST_F(QueueLifecycle, AFileWithRecordsBeyondTheFileRegionLoadsOnceTheBufferIndexesAreTakenOver) {
  // 48 units: the file region 1 to 40 with an 8-unit buffer.
  QHandle *qh = NewLiveQueue("Q.TAKEOVER", 2048 + 48 * 512, 1024 + 8 * 512);
  ASSERT_NE(qh, nullptr);
  for (int i = 0; i < 13; ++i) ASSERT_EQ(Put(qh, std::string(1000, static_cast<char>('a' + i))), 0u);
  // The queue's buffer grows to 16 units: the file region would end at 33, below the last records.
  StoreOpContext op = Op(qh);
  StorageBlock storage{};
  ASSERT_EQ(aqpReadData(&op, qh, aqpFILE, &storage, aqqSTORAGE_OFFSET, sizeof storage), 0u);
  storage.BufferSize = 1024 + 16 * 512;
  ASSERT_EQ(aqpWriteData(&op, qh, aqpFILE, &storage, aqqSTORAGE_OFFSET, sizeof storage), 0u);
  Restart(qh);
  op = Op(qh);
  EXPECT_EQ(qh->Attributes.Local.CurrentDepth, 13);
  EXPECT_EQ(op.Control->FileRegion.EndUnit, 33u + 16) << "the file region took the buffer's indexes";
  EXPECT_EQ(op.Control->BufferRegion.End, 0u) << "and the buffer has no room left";
  EXPECT_NE(SpcAt(qh, 38)->Flags & aqsSPC_IN_FILE, 0u);
  ASSERT_EQ(Put(qh, "non-persistent", 5, 0), 0u);
  const uint32_t placed = Op(qh).Control->Chains[5].Newest;
  EXPECT_LT(placed, op.Control->FileRegion.EndUnit) << "non-persistent messages go to the file";
  EXPECT_NE(SpcAt(qh, placed)->Flags & aqsSPC_IN_FILE, 0u);
  const std::vector<std::string> all = Drain(qh);
  ASSERT_EQ(all.size(), 14u);
  EXPECT_EQ(all[12], std::string(1000, 'm'));
  EXPECT_EQ(all[13], "non-persistent");
}

TEST_F(QueueLifecycle, DestroyAndReleaseRefuseALoadedQueueOrUncommittedWorkUnlessDamageOrATemporaryQueue) {
  QHandle *qh = NewLiveQueue("Q.DESTROY");
  ASSERT_NE(qh, nullptr);
  EXPECT_EQ(aqmDestroyQueue(&context_, qh, 1), static_cast<ReturnCode>(arcE_Q_LOADED));
  EXPECT_EQ(aqmReleaseQueue(&context_, qh), static_cast<ReturnCode>(arcE_Q_LOADED));
  EXPECT_EQ(aqmPurgeQueue(&context_, qh), static_cast<ReturnCode>(arcE_Q_LOADED));
  qh->Store.Flags &= ~aqsF_KERNEL_LOADED;
  qh->Attributes.Local.StoreWord1 = 1;  // a unit of work holds a message of it
  EXPECT_EQ(aqmDestroyQueue(&context_, qh, 1), static_cast<ReturnCode>(arcE_Q_NOT_EMPTY));
  EXPECT_EQ(aqmReleaseQueue(&context_, qh), static_cast<ReturnCode>(arcE_Q_NOT_EMPTY));
  EXPECT_EQ(aqmPurgeQueue(&context_, qh), static_cast<ReturnCode>(arcE_Q_NOT_EMPTY));
  // A temporary dynamic queue goes all the same.
  QHandle *temporary = NewLiveQueue("Q.TEMPORARY", 20971520, 65536, kqaDK_TEMPORARY_DYNAMIC);
  ASSERT_NE(temporary, nullptr);
  temporary->Store.Flags &= ~aqsF_KERNEL_LOADED;
  temporary->Attributes.Local.StoreWord1 = 1;
  EXPECT_EQ(aqmDestroyQueue(&context_, temporary, 1), 0u);
  EXPECT_EQ(kjmtest::ReadFile(location_ + "/" + temporary->FileName).substr(0, 1), "?");
  // A damaged queue is no longer the kernel's: its destroy goes on.
  qh->Attributes.Local.StoreWord1 = 0;
  qh->Store.Flags |= aqsF_KERNEL_LOADED;
  qh->Flags |= aocF_DAMAGED;
  EXPECT_EQ(aqmDestroyQueue(&context_, qh, 1), 0u);
  EXPECT_NE(qh->Store.Flags & aqsF_DESTROYING, 0u);
  EXPECT_EQ(qh->Store.Flags & aqsF_QCTL_BUILT, 0u) << "its control released first";
}

TEST_F(QueueLifecycle, AQueueNeverAccessedIsDestroyedWithoutAControlAndAnAccessIsDoneOnce) {
  QHandle *qh = NewQueue("Q.FILE.ONLY", false, 0);
  qh->Store.Flags = 0;
  qh->Attributes.Local.Q.QueueType = kqaQT_LOCAL;
  qh->Attributes.Local.DefinitionKind = kqaDK_PREDEFINED;
  ASSERT_EQ(aqmCreateQueue(&context_, qh, qh->Attributes.Bytes, nullptr, 1), 0u);
  EXPECT_EQ(aqmDestroyQueue(&context_, qh, 1), 0u);
  EXPECT_EQ(qh->Store.Flags & aqsF_QCTL_BUILT, 0u);
  EXPECT_EQ(kjmtest::ReadFile(location_ + "/" + qh->FileName), std::string("?") +
            kjmtest::ReadFile(location_ + "/" + qh->FileName).substr(1, 955));
  QHandle *other = NewQueue("Q.ACCESSED", false, 0);
  other->Store.Flags = 0;
  other->Attributes.Local.Q.QueueType = kqaQT_LOCAL;
  other->Attributes.Local.DefinitionKind = kqaDK_PREDEFINED;
  ASSERT_EQ(aqmCreateQueue(&context_, other, other->Attributes.Bytes, nullptr, 1), 0u);
  ASSERT_EQ(aqmDoAccessQueue(&context_, other), 0u);
  const HSHMEMB control = other->Store.QControlBlock;
  EXPECT_EQ(other->Store.Flags & (aqsF_LOCAL_QUEUE | aqsF_NOT_TEMPORARY | aqsF_ACCESSED | aqsF_KEEP_OPEN),
            aqsF_LOCAL_QUEUE | aqsF_NOT_TEMPORARY | aqsF_ACCESSED | aqsF_KEEP_OPEN);
  ASSERT_EQ(aqmDoAccessQueue(&context_, other), 0u);
  EXPECT_TRUE(xstEqualHSHMEMB(control, other->Store.QControlBlock)) << "the second access does nothing";
}

TEST_F(QueueLifecycle, UnloadLoadAndTheBrowseEntriesKeepToTheirPreconditions) {
  QHandle *qh = NewLiveQueue("Q.ENTRIES");
  ASSERT_NE(qh, nullptr);
  ASSERT_EQ(Put(qh, "kept"), 0u);
  // A loaded queue loads again at once, without even the started check.
  Anchor()->Store.State = 0;
  EXPECT_EQ(aqmLoadQueue(&context_, qh), 0u);
  Anchor()->Store.State = 1;
  // An object being created or deleted is not unloaded.
  qh->Flags |= aocF_NOT_LIVE;
  EXPECT_EQ(Locked(aqmUnloadQueue, qh), 0u);
  EXPECT_NE(qh->Store.Flags & aqsF_KERNEL_LOADED, 0u);
  qh->Flags &= ~aocF_NOT_LIVE;
  // Cursors: unlock without a lock, a cursor of another queue, removal during deletion.
  QHandle *other = NewLiveQueue("Q.OTHER");
  ASSERT_NE(other, nullptr);
  HQC cursor = NULL_HQC, foreign = NULL_HQC;
  ASSERT_EQ(aqmBrowseCreate(&context_, qh, &cursor), 0u);
  ASSERT_EQ(aqmBrowseCreate(&context_, other, &foreign), 0u);
  EXPECT_EQ(aqmBrowseUnlock(&context_, qh, cursor), static_cast<ReturnCode>(lrcW_NO_MSG_LOCKED));
  EXPECT_EQ(aqmBrowseUnlock(&context_, qh, foreign), static_cast<ReturnCode>(arcE_BAD_PARAMETER));
  EXPECT_EQ(aqmBrowseDestroy(&context_, qh, foreign), static_cast<ReturnCode>(arcE_BAD_PARAMETER));
  EXPECT_EQ(Get(qh, KJGMO_BROWSE_FIRST, 0, nullptr, 65536, foreign).rc, static_cast<ReturnCode>(arcE_BAD_PARAMETER));
  qh->Flags |= aocF_NOT_LIVE;
  EXPECT_EQ(aqmBrowseDestroy(&context_, qh, cursor), 0u);
  qh->Flags &= ~aocF_NOT_LIVE;
  EXPECT_EQ(Get(qh, KJGMO_BROWSE_FIRST, 0, nullptr, 65536, cursor).data, "kept") << "the cursor stayed";
  EXPECT_EQ(aqmBrowseDestroy(&context_, qh, cursor), 0u);
  EXPECT_EQ(aqmBrowseDestroy(&context_, other, foreign), 0u);
  // A queue that is no local queue has none of these.
  qh->Store.Flags &= ~aqsF_LOCAL_QUEUE;
  EXPECT_EQ(aqmLoadQueue(&context_, qh), static_cast<ReturnCode>(arcE_BAD_PARAMETER));
  EXPECT_EQ(aqmUnloadQueue(&context_, qh), static_cast<ReturnCode>(arcE_BAD_PARAMETER));
  EXPECT_EQ(aqmPurgeQueue(&context_, qh), static_cast<ReturnCode>(arcE_BAD_PARAMETER));
  EXPECT_EQ(aqmBrowseCreate(&context_, qh, &cursor), static_cast<ReturnCode>(arcE_BAD_PARAMETER));
  qh->Store.Flags |= aqsF_LOCAL_QUEUE;
}

TEST_F(QueueLifecycle, APurgeOfAQueueTheKernelLetGoEmptiesItInMemoryAndInTheFile) {
  QHandle *qh = NewLiveQueue("Q.PURGE");
  ASSERT_NE(qh, nullptr);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Put(qh, "m" + std::to_string(i), 5, i % 2), 0u);
  qh->Store.Flags &= ~aqsF_KERNEL_LOADED;
  ASSERT_EQ(Locked(aqmPurgeQueue, qh), 0u);
  EXPECT_EQ(qh->Attributes.Local.CurrentDepth, 0);
  EXPECT_TRUE(Chain(qh, 5).empty());
  EXPECT_EQ(Map(qh), std::string(Map(qh).size(), '\0'));
  qh->Store.Flags |= aqsF_KERNEL_LOADED;
  Restart(qh);
  EXPECT_EQ(qh->Attributes.Local.CurrentDepth, 0);
}

}  // namespace
