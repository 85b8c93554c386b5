// Deferred chain links: the file and memory views of a chain, writing one
// owed link at commit, flushing them all, and logging them at checkpoint.
#include <cstring>
#include <string>
#include <vector>

#include "lqm/store/deferred_links.h"
#include "lqm/store/store_log_records.h"
#include "store_fixture.h"

namespace {

using kjmtest::Log;
using kjmtest::StoreTest;
using kjmtest::WordAt;

// Flag sets for the two kinds of owed link. An owed addition is a put whose unit of work is open,
// an owed removal a get whose unit of work is open; in both the link in the file is still to be
// written, so file and memory disagree about the chain until a flush.
constexpr uint32_t kMember = aqsSPC_PERSISTENT | aqsSPC_LINKED;
constexpr uint32_t kOwedAddition = aqsSPC_LINK_OWED | aqsSPC_PUT_UNCOMMITTED;
constexpr uint32_t kOwedRemoval = aqsSPC_LINK_OWED | aqsSPC_GOT_UNCOMMITTED;

// Units are numbered from 1 and are 512 bytes long behind the first 2048 bytes: unit 4 starts at
// 2048 + 3 * 512 = 3584. A message's next link lies 8 bytes into its first unit, hence the
// Offset(n) + 8 throughout.
uint32_t Offset(uint32_t index) { return 2048 + (index - 1) * 512; }

// One loaded queue whose chains each test builds by hand in memory, so that what the file and the
// log hold afterwards can be put down to the call under test.
class DeferredLinks : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    qh_ = NewLoadedQueue("Q.DEFERRED", true);
    ASSERT_NE(qh_, nullptr);
    op_ = Op(qh_);
    // The log fake is emptied once the queue is loaded, because the tests count records and forces
    // exactly.
    Log() = kjmtest::LogFake{};
  }
  // Messages of one priority in memory, oldest first: {unit index, flags}.
  std::vector<Spc *> Chain(uint32_t priority, const std::vector<std::pair<uint32_t, uint32_t>> &messages) {
    std::vector<Spc *> out;
    PriorityChain &chain = op_.Control->Chains[priority];
    uint32_t previous = 0;
    for (const auto &[index, flags] : messages) {
      // Each message is a single unit, and its priority goes into the low bits of the flags. Older
      // is set here, while Newer can be set on the predecessor only now that its successor is
      // known.
      Spc *s = NewExtent(op_, index, 1, 0, aqsSPC_PRESENT | flags | priority);
      s->Older = previous;
      if (previous != 0) out.back()->Newer = index;
      previous = index;
      out.push_back(s);
    }
    // An empty list leaves both ends 0, the value for no unit.
    chain.Oldest = messages.empty() ? 0 : messages.front().first;
    chain.Newest = previous;
    return out;
  }
  // One mebibyte reaches past the highest unit used here: unit 1000 ends at 514048.
  std::string File() { return FileBytes(qh_, 0, 1u << 20); }
  FileLink LinkAt(uint32_t at) {
    FileLink l{};
    aqpReadData(&op_, qh_, aqpFILE, &l, at, 8);
    return l;
  }

  QHandle *qh_ = nullptr;
  StoreOpContext op_{};
};

// A start of 0 means nothing is older, so the link to write is the chain head itself. Heads take 8
// bytes each from byte 36, which puts priority 3 at 36 + 3 * 8 = 60. The start unit is itself a
// candidate: unit 4 is linked, so the walk ends there at once.
TEST_F(DeferredLinks, TheFirstMessageOfAPriorityLinksFromItsChainHead) {
  Chain(3, {{4, kMember}});
  uint32_t position = 0;
  ASSERT_EQ(aqqGetPreviousLink(&op_, 0, 3, 1, &position), 0u);
  EXPECT_EQ(position, 60u);
  ASSERT_EQ(aqqGetPreviousLink(&op_, 4, 3, 1, &position), 0u);
  EXPECT_EQ(position, Offset(4) + 8) << "a member's own next link";
}

TEST_F(DeferredLinks, TheFileAndMemoryViewsCountOwedChangesDifferently) {
  // a in both views; b got in an open unit of work (the file still links it);
  // c put in an open unit of work (memory links it, the file not yet); d in both.
  std::vector<Spc *> m = Chain(2, {{1, kMember}, {2, aqsSPC_LINKED | kOwedRemoval}, {3, kMember | kOwedAddition}, {4, kMember}});
  struct Walk {
    const char *name;
    bool forward;
    uint32_t start;
    uint32_t fileView;
    int64_t expected;
  };
  // A backward walk yields the position of a link, a forward walk the value to store in one, with
  // -1 for the end of the chain. From b, the file view stops at b (2560 + 8) and memory passes it
  // to reach a (2048 + 8). Going forward, the file view ends at c although d follows, since the
  // link to d lies in c's own unit and is out of reach until c is linked.
  const Walk walks[] = {
      {"previous of c in the file", false, 2, 1, Offset(2) + 8},
      {"previous of c in memory", false, 2, 0, Offset(1) + 8},
      {"previous of d", false, 3, 1, Offset(3) + 8},
      {"after a in the file", true, 2, 1, Offset(2)},
      {"after a in memory", true, 2, 0, Offset(3)},
      {"after b in the file: c is not there yet", true, 3, 1, -1},
      {"after b in memory", true, 3, 0, Offset(3)},
      {"after d", true, 0, 1, -1},
  };
  for (const Walk &w : walks) {
    SCOPED_TRACE(w.name);
    if (w.forward) {
      int32_t value = 0;
      ASSERT_EQ(aqqGetForwardLink(&op_, w.start, w.fileView, &value), 0u);
      EXPECT_EQ(value, w.expected);
    } else {
      uint32_t position = 0;
      ASSERT_EQ(aqqGetPreviousLink(&op_, w.start, 2, w.fileView, &position), 0u);
      EXPECT_EQ(position, w.expected);
    }
  }
  uint32_t position = 0;
  int32_t value = 0;
  // A removal and an addition take their position and value from different views. Here a's link at
  // 2056 would receive -1, and b's at 2568 would receive 3072, the start of c.
  ASSERT_EQ(aqqGetDeferredLink(&op_, qh_, m[1], 2, aqqDL_REMOVAL, &position, &value), 0u);
  EXPECT_EQ(position, Offset(1) + 8) << "b's removal: a's link ...";
  EXPECT_EQ(value, -1) << "... to what follows b in the file: nothing linked yet";
  ASSERT_EQ(aqqGetDeferredLink(&op_, qh_, m[2], 2, aqqDL_ADDITION, &position, &value), 0u);
  EXPECT_EQ(position, Offset(2) + 8) << "c's addition goes behind b, which the file still holds";
  EXPECT_EQ(value, static_cast<int32_t>(Offset(3)));
}

// Message b was put and got in the same unit of work, so the file never held it and needs no link
// for it. The flush must pass over b when it looks for c's predecessor: 3072 goes to a's link at
// 2056, not to b's at 2568.
TEST_F(DeferredLinks, AFlushWritesEveryOwedLinkButNoneForAMessagePutAndGotInOneUnitOfWork) {
  std::vector<Spc *> m = Chain(0, {{1, kMember}, {2, kOwedAddition | aqsSPC_GOT_UNCOMMITTED}, {3, kMember | kOwedAddition}});
  // Both marks are set by hand, as Chain touches only the messages and the chain ends.
  qh_->Store.Flags |= aqsF_DEFERRED_LINKS;
  qh_->Store.RecoveryBits |= aqsR_DEFERRED;
  ASSERT_EQ(aqqFlushDeferred(&op_, qh_), 0u);
  const std::string after = File();
  EXPECT_EQ(WordAt(after, Offset(1) + 8), static_cast<int32_t>(Offset(3))) << "c linked behind a";
  EXPECT_EQ(after.substr(Offset(2), 16), std::string(16, '\0')) << "nothing written for b";
  EXPECT_EQ(m[2]->Flags & aqsSPC_LINK_OWED, 0u);
  EXPECT_NE(m[1]->Flags & aqsSPC_LINK_OWED, 0u) << "b's fate is its unit of work's";
  EXPECT_EQ(qh_->Store.Flags & aqsF_DEFERRED_LINKS, 0u);
  EXPECT_EQ(qh_->Store.RecoveryBits & aqsR_DEFERRED, 0u);
  EXPECT_TRUE(Log().records.empty()) << "a flush logs nothing";
  // The links may belong to units of work whose records are still buffered: the log goes to disk first.
  EXPECT_EQ(Log().forces, std::vector<uint64_t>{0}) << "one force of everything placed, for the whole flush";
}

// Logging the depth while links are owed raises the recovery bit; that bit is how a later recovery
// knows it has links to flush.
TEST_F(DeferredLinks, AForcedWriteWithLinksOwedHasThemFlushedWhenTheOperationIsCutShort) {
  Chain(6, {{1, kMember | kOwedAddition}});
  qh_->Store.Flags |= aqsF_DEFERRED_LINKS;
  LSN lsn;
  ASSERT_EQ(aqlLogQDepth(&op_, qh_, 3, &lsn), 0u);
  EXPECT_NE(qh_->Store.RecoveryBits & aqsR_DEFERRED, 0u);
  // A nonzero operation word stands for an operation that stopped midway, the state aqsRecoverQOp
  // is called to clear up.
  qh_->Store.OpWord = aqsOP_CHANGING;
  ASSERT_EQ(aqsRecoverQOp(&op_, qh_), 0u);
  // The message is alone at priority 6, so its link is the chain head at 36 + 6 * 8 = 84.
  EXPECT_EQ(LinkAt(36 + 48).Low, static_cast<int32_t>(Offset(1)));
  EXPECT_EQ(qh_->Store.Flags & aqsF_DEFERRED_LINKS, 0u);
}

// One record takes at most 987 links here, so 1000 owed links need a second record for the last
// 13. Entries run from the oldest message to the newest.
TEST_F(DeferredLinks, ACheckpointLogsAThousandOwedLinksAs987And13) {
  std::vector<std::pair<uint32_t, uint32_t>> messages;
  for (uint32_t i = 1; i <= 1000; ++i) messages.push_back({i, kMember | kOwedAddition});
  std::vector<Spc *> m = Chain(9, messages);
  qh_->Store.Flags |= aqsF_DEFERRED_LINKS;
  const std::string before = File();
  ASSERT_EQ(aqqCopyDeferred(&op_, qh_), 0u);
  const auto records = Log().OfType(aqlT_DEFERRED);
  ASSERT_EQ(records.size(), 2u);
  // The trailing 192 bytes are cut off to leave the 8-byte head, whose second word is the count,
  // and the 16-byte entries: position, length, then the link's value from the entry's byte 8.
  const std::string first(reinterpret_cast<const char *>(records[0]->data()), records[0]->length() - 192);
  const std::string second(reinterpret_cast<const char *>(records[1]->data()), records[1]->length() - 192);
  EXPECT_EQ(WordAt(first, 4), 987);
  EXPECT_EQ(WordAt(second, 4), 13);
  EXPECT_EQ(first.size(), 8u + 987 * 16);
  EXPECT_EQ(WordAt(first, 8), 36 + 72) << "the first: the chain head ...";
  EXPECT_EQ(WordAt(first, 12), 8);
  EXPECT_EQ(WordAt(first, 16), static_cast<int32_t>(Offset(1))) << "... to the first message";
  // Entry 12 of the second record is link 987 + 13 = 1000, at position 513032 with the value
  // 513536.
  EXPECT_EQ(WordAt(second, 8 + 12 * 16), static_cast<int32_t>(Offset(999) + 8)) << "the last: behind the one before";
  EXPECT_EQ(WordAt(second, 8 + 12 * 16 + 8), static_cast<int32_t>(Offset(1000)));
  EXPECT_EQ(File(), before) << "a checkpoint writes nothing to the file";
  EXPECT_NE(m[500]->Flags & aqsSPC_LINK_OWED, 0u) << "and changes no message";
  EXPECT_NE(qh_->Store.Flags & aqsF_DEFERRED_LINKS, 0u);
}

// The queue's mark says only that links may be owed. The checkpoint looks at the messages
// themselves and drops the mark when none of them owes one.
TEST_F(DeferredLinks, ACheckpointWithNothingOwedLogsNothingAndClearsTheQueuesMark) {
  Chain(1, {{1, kMember}, {2, kMember}});
  qh_->Store.Flags |= aqsF_DEFERRED_LINKS;
  ASSERT_EQ(aqqCopyDeferred(&op_, qh_), 0u);
  EXPECT_TRUE(Log().records.empty());
  EXPECT_EQ(qh_->Store.Flags & aqsF_DEFERRED_LINKS, 0u);
}

// Each removal gets its own entry, and both say the same: the link at 2056 now leads to 3584. Were
// c's predecessor taken from the file view, its entry would name b's link at 2568, inside a
// message that is leaving too.
TEST_F(DeferredLinks, NeighboursThatOnlyLeaveTheChainShareTheirLinkAtCheckpoint) {
  Chain(4, {{1, kMember}, {2, aqsSPC_LINKED | kOwedRemoval}, {3, aqsSPC_LINKED | kOwedRemoval}, {4, kMember}});
  ASSERT_EQ(aqqCopyDeferred(&op_, qh_), 0u);
  ASSERT_EQ(Log().records.size(), 1u);
  const std::string body(reinterpret_cast<const char *>(Log().records[0].data()), Log().records[0].length() - 192);
  ASSERT_EQ(WordAt(body, 4), 2);
  for (uint32_t e = 0; e < 2; ++e) {
    EXPECT_EQ(WordAt(body, 8 + 16 * e), static_cast<int32_t>(Offset(1) + 8)) << e;
    EXPECT_EQ(WordAt(body, 8 + 16 * e + 8), static_cast<int32_t>(Offset(4))) << e << ": memory already skips both";
  }
}

// A scratch pad owes selectors instead of chain links. Its records are 2052 bytes apart from byte
// 664, so pads 0, 1 and 2 lie at 664, 2716 and 4768, and an entry's length is 4 rather than 8.
TEST_F(DeferredLinks, OwedPadSelectorsAreLoggedFlushedAndEnsuredFourBytesEach) {
  QHandle *pads = NewQueue("PAD.SELECTORS", true, aqsF_LOGGED);
  pads->ObjectType = apiOT_SCRATCH_PAD;
  pads->Attributes.ScratchPad.NumRecords = 3;
  pads->Attributes.ScratchPad.DataLength = 64;
  const uint32_t size = 664 + 3 * 2052;
  kjmtest::WriteFile(location_ + "/" + pads->FileName, std::string(size, '\0'));
  StoreOpContext op = Op(pads);
  ASSERT_EQ(aqsInitQHeap(&op, pads), 0u);
  auto element = [&](uint32_t pad) { return static_cast<uint8_t *>(op.QueueBuffer) + pad * aqsPAD_ELEMENT_SIZE; };
  // Changes the pad in memory only: the flag word is overwritten whole and the selector placed in
  // the element's data.
  auto owe = [&](uint32_t pad, int32_t selector) {
    uint32_t flags = aqsPAD_SELECTOR_OWED;
    std::memcpy(element(pad), &flags, 4);
    std::memcpy(element(pad) + aqsPAD_DATA_IN_ELEMENT, &selector, 4);
  };
  owe(0, 1);
  owe(2, 1);
  pads->Store.Flags |= aqsF_DEFERRED_LINKS;
  ASSERT_EQ(aqqCopyDeferred(&op, pads), 0u);
  ASSERT_EQ(Log().records.size(), 1u);
  const std::string body(reinterpret_cast<const char *>(Log().records[0].data()), Log().records[0].length() - 192);
  EXPECT_EQ(WordAt(body, 4), 2);
  EXPECT_EQ(WordAt(body, 8), 664);
  EXPECT_EQ(WordAt(body, 12), 4);
  EXPECT_EQ(WordAt(body, 16), 1);
  EXPECT_EQ(WordAt(body, 24), 664 + 2 * 2052);
  // This works only because the checkpoint before it left the owed flags standing. Pad 1 owes
  // nothing and keeps its zero.
  ASSERT_EQ(aqqFlushDeferred(&op, pads), 0u);
  std::string file = kjmtest::ReadFile(location_ + "/" + pads->FileName);
  EXPECT_EQ(WordAt(file, 664), 1);
  EXPECT_EQ(WordAt(file, 664 + 2 * 2052), 1);
  EXPECT_EQ(WordAt(file, 664 + 2052), 0);
  EXPECT_EQ(element(0)[0] & aqsPAD_SELECTOR_OWED, 0);
  // Ensuring writes the one pad named by its index, with no message given, and clears its flag
  // without a flush of the whole queue.
  owe(1, 1);
  ASSERT_EQ(aqqEnsureDeferred(&op, pads, nullptr, aqqDL_PAD, 1), 0u);
  file = kjmtest::ReadFile(location_ + "/" + pads->FileName);
  EXPECT_EQ(WordAt(file, 664 + 2052), 1);
  EXPECT_EQ(element(1)[0] & aqsPAD_SELECTOR_OWED, 0);
  aqpClose(&op, pads);
  aqsReleaseQHeap(&op, pads);
}

// Neither message is linked, so the walk finds no place to stop and goes from 2 to 1 and back to
// 2. A bound on the number of steps turns this into a damaged object and a failure report.
TEST_F(DeferredLinks, AChainLongerThanTheQueueIsDamageNotAnEndlessWalk) {
  std::vector<Spc *> m = Chain(0, {{1, 0}, {2, 0}});
  m[0]->Older = 2; /* a cycle the queue's own memory cannot hold */
  ExpectFfst("AQ133009");
  uint32_t position = 0;
  EXPECT_EQ(aqqGetPreviousLink(&op_, 2, 0, 1, &position), static_cast<ReturnCode>(lrcE_OBJECT_DAMAGED));
}

}  // namespace
