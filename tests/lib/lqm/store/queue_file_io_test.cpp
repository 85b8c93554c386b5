// Queue file input and output: file or buffer, growth in steps, forcing, and
// the mapping of file-layer failures onto the store's codes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "store_fixture.h"

namespace {

using kjmtest::StoreTest;

// Both helpers look past the store's own bookkeeping: the length comes from the file system and
// the open state from the file layer.
class QueueFileIO : public StoreTest {
 protected:
  // Gives -1 when the file cannot be found, so a missing file is not mistaken for an empty one.
  off_t FileSize(const QHandle *qh) {
    struct stat st;
    return stat((location_ + "/" + qh->FileName).c_str(), &st) == 0 ? st.st_size : -1;
  }
  uint32_t IsOpen(QHandle *qh) {
    // Starts at 9, so a query that stores nothing gives neither the 0 nor the 1 that the tests
    // compare with.
    uint32_t open = 9;
    adhQueryOpen(&context_, &qh->Store.FileHandle, &open);
    return open;
  }
};

TEST_F(QueueFileIO, WritesBeyondTheKnownEndGrowTheFileInSteps) {
  QHandle *qh = NewQueue("Q1", true, aqsF_ACCESSED);
  StoreOpContext op = Op(qh);
  ASSERT_EQ(aqpCheckPointQ(&op, qh, 20480), 0u);
  EXPECT_EQ(op.Control->KnownFileLength, 20480u);
  const std::string data(100, 'x');
  ASSERT_EQ(aqpWriteData(&op, qh, aqpFILE, data.data(), 20000, 100), 0u);
  EXPECT_EQ(FileSize(qh), 20480) << "inside the known length: no resize";
  // Bytes 20400 to 20499 cross the known end of 20480, so the file grows to the next multiple of
  // 16384, which is 32768, and not just to the end of the data.
  ASSERT_EQ(aqpWriteData(&op, qh, aqpFILE, data.data(), 20400, 100), 0u);
  EXPECT_EQ(FileSize(qh), 32768);
  EXPECT_EQ(op.Control->KnownFileLength, 32768u);
  const std::string tail(16, 'y');
  const void *pieces[] = {tail.data(), tail.data()};
  const uint32_t lengths[] = {16, 16};
  // The two pieces total 32 bytes from 32752, ending at 32784. The first alone would just fit in
  // 32768, so the growth must be worked out from the sum of the lengths.
  ASSERT_EQ(aqpWriteDataBuffers(&op, qh, aqpFILE, 32768 - 16, 2, pieces, lengths), 0u);
  EXPECT_EQ(FileSize(qh), 49152) << "a gathered write past a step boundary";
  char back[100];
  // This range straddles the old end at 20480, so it also shows that growing the file kept what
  // was there.
  ASSERT_EQ(aqpReadData(&op, qh, aqpFILE, back, 20400, 100), 0u);
  EXPECT_EQ(std::string(back, 100), data);
}

TEST_F(QueueFileIO, AForceClearsTheUnforcedMarkUnlessLinksAreDeferred) {
  QHandle *qh = NewQueue("Q1");
  StoreOpContext op = Op(qh);
  ASSERT_EQ(aqpWriteData(&op, qh, aqpFILE, "abc", 0, 3), 0u);
  EXPECT_NE(qh->Store.Flags & aqsF_UNFORCED, 0u);
  ASSERT_EQ(aqpWriteData(&op, qh, aqpFILE | aqpFORCE, "abc", 0, 3), 0u);
  EXPECT_EQ(qh->Store.Flags & aqsF_UNFORCED, 0u);
  // With links still deferred, even a forced write leaves the file marked, so a later checkpoint
  // still finds the queue.
  qh->Store.Flags |= aqsF_DEFERRED_LINKS;
  ASSERT_EQ(aqpWriteData(&op, qh, aqpFILE | aqpFORCE, "abc", 0, 3), 0u);
  EXPECT_NE(qh->Store.Flags & aqsF_UNFORCED, 0u);
  // A built handle and an open file are separate states: the handle outlives the close after each
  // transfer.
  EXPECT_EQ(qh->Store.FileHandle.Version, aqsFILE_HANDLE_BUILT);
  EXPECT_EQ(IsOpen(qh), 0u) << "a queue not kept open closes its file after each transfer";
  qh->Store.Flags |= aqsF_KEEP_OPEN;
  // A read of no bytes into no buffer still opens the file, which then stays open until aqpClose.
  ASSERT_EQ(aqpReadData(&op, qh, aqpFILE, nullptr, 0, 0), 0u);
  EXPECT_EQ(IsOpen(qh), 1u);
  ASSERT_EQ(aqpClose(&op, qh), 0u);
  EXPECT_EQ(IsOpen(qh), 0u);
}

TEST_F(QueueFileIO, ATransferWithNeitherTheFileNorTheBufferIsUnexpected) {
  QHandle *qh = NewQueue("Q1");
  StoreOpContext op = Op(qh);
  char b[4];
  ExpectFfst("AQ158000");
  ExpectFfst("AQ159000");
  EXPECT_EQ(aqpReadData(&op, qh, 0, b, 0, 4), static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR));
  // aqpFORCE alone names no target, so it is refused like the read's flags of 0.
  EXPECT_EQ(aqpWriteData(&op, qh, aqpFORCE, b, 0, 4), static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR));
}

TEST_F(QueueFileIO, BufferTransfersStayInsideTheQueueBuffer) {
  QHandle *qh = NewQueue("Q1", true, aqsF_QUEUE_SET_HEAP);
  StoreOpContext op = Op(qh);
  ASSERT_EQ(aqsInitQHeap(&op, qh), 0u);
  ASSERT_EQ(aqpWriteData(&op, qh, aqpBUFFER, "hello", 1024, 5), 0u);
  char b[8] = {};
  ASSERT_EQ(aqpReadData(&op, qh, aqpBUFFER, b, 1024, 5), 0u);
  EXPECT_EQ(std::string(b), "hello");
  ExpectFfst("AQ159000");
  // Five bytes from 65534 would end at 65539, three past the 65536 bytes of the buffer.
  EXPECT_EQ(aqpWriteData(&op, qh, aqpBUFFER, "hello", 65536 - 2, 5), static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR))
      << "a write past the buffer's end is refused, not made";
}

TEST_F(QueueFileIO, AMissingQueueFileIsDamageReportedOnlyOutsideRestart) {
  QHandle *qh = NewQueue("Q1");
  StoreOpContext op = Op(qh);
  ASSERT_EQ(unlink((location_ + "/" + qh->FileName).c_str()), 0);
  AllowFfst("AD004001"); /* the file layer's own report of the failed open */
  char b[4];
  // The restart case has to come first: its check compares the complete list of reports so far,
  // which the later cases add to.
  Anchor()->Store.RestartMode = 1;
  EXPECT_EQ(aqpReadData(&op, qh, aqpFILE, b, 0, 4), static_cast<ReturnCode>(lrcE_OBJECT_DAMAGED));
  EXPECT_EQ(FfstProbes(), std::vector<std::string>{"AD004001"}) << "no report of the store's own";
  Anchor()->Store.RestartMode = 0;
  ExpectFfst("AQ158001");
  EXPECT_EQ(aqpReadData(&op, qh, aqpFILE, b, 0, 4), static_cast<ReturnCode>(lrcE_OBJECT_DAMAGED));
  ExpectFfst("AQ160001");
  EXPECT_EQ(aqpCheckPointQ(&op, qh, 0), static_cast<ReturnCode>(lrcE_OBJECT_DAMAGED));
}

TEST_F(QueueFileIO, AFileNameThatFillsItsFieldUnterminatedIsRefusedNotCutShort) {
  QHandle *qh = NewQueue("Q1");
  StoreOpContext op = Op(qh);
  // A name kept in the catalogue without its terminator: cut to its field, it
  // could name another object's file.
  std::memset(qh->FileName, 'x', sizeof qh->FileName);
  ExpectFfst("AQ159001");
  EXPECT_EQ(aqpWriteData(&op, qh, aqpFILE, "data", 0, 4), static_cast<ReturnCode>(lrcE_OBJECT_DAMAGED));
  EXPECT_NE(qh->Store.FileHandle.Version, aqsFILE_HANDLE_BUILT) << "no handle is built from it";
  // A name of the longest length that still has its terminator is taken whole,
  // for the file layer to judge (too long for the location here).
  std::memset(qh->FileName, 'y', sizeof qh->FileName - 1);
  qh->FileName[sizeof qh->FileName - 1] = '\0';
  AllowFfst("AD004001"); /* the file layer's report of the refused name */
  // The code differs from the one above: this name passes the store's own check, and the failure
  // is the file layer's.
  EXPECT_EQ(aqpDoOpen(&op, qh), static_cast<ReturnCode>(arcE_LOCATION_INVALID));
  EXPECT_EQ(std::strlen(qh->Store.FileHandle.File), sizeof qh->FileName - 1);
}

}  // namespace
