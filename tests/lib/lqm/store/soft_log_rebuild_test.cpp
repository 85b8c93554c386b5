// The restart rebuild of soft logs: the store's own put and get records
// (written by live queues, given the identifier of a unit of work) are
// handed back newest first, as the in-doubt pass reads them, after a restart
// that reloaded the queue from its file; the rebuilt soft log must be one the
// sync point can finish.
#include <cstring>
#include <string>
#include <vector>

#include "../live_queue_fixture.h"
#include "../transaction_blocks.h"
#include "lqm/store/queue_checkpoint.h"
#include "lqm/store/soft_log_rebuild.h"
#include "lqm/store/sync_point.h"
#include "lqm/transactions/soft_logs.h"
#include "lqm/transactions/transaction_table.h"

namespace {

using kjmtest::LiveQueueTest;
using kjmtest::Log;

// Differs from the number 1 that SetUp and LastRecord use, so a record stamped with it belongs to
// a unit of work other than that of tcb_.
constexpr uint32_t kOtherTransaction = 77;

// tcb_ and the records from LastRecord both carry transaction number 1. That match is what lets a
// record be rebuilt into tcb_, and a test that wants a refusal has to break it on purpose.
class SoftLogRebuild : public LiveQueueTest {
 protected:
  void SetUp() override {
    LiveQueueTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the set-up would go on over a store that did not come up.
    if (HasFatalFailure()) return;
    aocSessionData()->State |= aocSTATE_LOG_UP;
    tcb_ = Transaction(1);
  }
  void TearDown() override {
    // The blocks are freed before the base fixture is torn down, while the session data that names
    // their set is still in use.
    for (HSHMEMB &h : blocks_) xcsFreeMemBlock(aocSessionData()->QueueSet, h);
    LiveQueueTest::TearDown();
  }
  // A transaction re-created at restart with an empty soft log of room for eight entries.
  HSHMEMB Transaction(uint32_t number) {
    // The new block is also entered in blocks_, from which TearDown frees it, so a test may
    // overwrite tcb_ without losing the earlier block.
    const HSHMEMB tcb = kjmtest::NewTransactionBlock({}, 8, &blocks_);
    TCB *t = kjmtest::TCBOf(tcb);
    t->Tranid = Tranid(number);
    t->SoftLogLimit = 100;
    t->Rebuilt = 1;
    t->TranState = attSTATE_ACTIVE;
    return tcb;
  }
  // The number fills the first four bytes of Data and the rest stays zero, so two identifiers are
  // equal exactly when their numbers are.
  static XTranid Tranid(uint32_t number) {
    XTranid id{};
    id.Version = 1;
    id.TranType = 1;
    std::memcpy(id.Data, &number, sizeof number);
    return id;
  }
  // The last record the store logged, as the unit of work's: its transaction, and the LSN the reader fills in.
  std::string LastRecord(uint32_t type, const LSN &prev = LSN{}) {
    std::string r;
    // Later matches overwrite earlier ones, so the newest record of the type wins. Its bytes are
    // copied, which keeps the result usable whatever happens to the log afterwards.
    for (const kjmtest::LoggedRecord &l : Log().records)
      if (l.type() == type) r = l.bytes;
    EXPECT_FALSE(r.empty()) << type;
    auto *h = reinterpret_cast<ALRH *>(r.data());
    // The owner, type and ThisLSN stay as logged; the tests compare ThisLSN with what the rebuilt
    // entries hold.
    h->Tranid = Tranid(1);
    h->PrevLSN = prev;
    return r;
  }
  ReturnCode Rebuild(QHandle *qh, const std::string &record, HSHMEMB tcb = NULL_HSHMEMB) {
    return aqmRebuildSoftLog(&context_, qh, tcb.Set.Valid != 0 ? tcb : tcb_, reinterpret_cast<const ALRH *>(record.data()));
  }
  // Entries are numbered from 0 in the order the rebuild added them. As records are handed back
  // newest first, entry 0 stands for the newest one. The number must be below Entries(), because
  // the result is dereferenced at once.
  const SLE &EntryAt(uint32_t k) { return *atmSoftLogEntry(attTCBAddress(tcb_), k); }
  uint32_t Entries() { return attTCBAddress(tcb_)->SLECount; }

  HSHMEMB tcb_ = NULL_HSHMEMB;
  std::vector<HSHMEMB> blocks_;
};

TEST_F(SoftLogRebuild, APutAndAGetOfOneMessageInOneUnitOfWorkAreRebuiltNewestFirstAndRollBack) {
  struct Case {
    const char *what;
    bool oldGetLayout;
  };
  // Both passes share one fixture and one log, so each takes its own queue and a new transaction,
  // and measures the log reservation from a baseline.
  for (const Case &c : {Case{"get record of the current layout", false}, Case{"get record of the first layout", true}}) {
    SCOPED_TRACE(c.what);
    QHandle *qh = NewLiveQueue(c.oldGetLayout ? "Q.OLD" : "Q.NEW");
    ASSERT_NE(qh, nullptr);
    ASSERT_EQ(Put(qh, "before", 6, 1), 0u);
    ASSERT_EQ(Put(qh, "in doubt", 6, 1), 0u);
    // Read before the gets take the messages off the chain. The newest message of priority 6 is at
    // its end, so this is the index of "in doubt".
    const uint32_t index = Chain(qh, 6).back();
    const std::string put = LastRecord(aqlT_PUT);
    ASSERT_EQ(Get(qh, 0, 0, nullptr).data, "before");
    // This get has to come second: LastRecord picks the newest get record, which must be the one
    // for "in doubt".
    ASSERT_EQ(Get(qh, 0, 0, nullptr).data, "in doubt");
    // The get's PrevLSN is the put's own LSN, which chains the two records as one unit of work:
    // get first, then back to the put.
    std::string get = LastRecord(aqlT_GET, reinterpret_cast<const ALRH *>(put.data())->ThisLSN);
    if (c.oldGetLayout) {
      // Version 1: a 16-bit index and a 16-bit priority in one word.
      const uint32_t version = 1;
      // The index must fit in 16 bits here. On a little-endian machine index 3 with priority 6
      // gives the word 0x00060003.
      const uint16_t halves[2] = {static_cast<uint16_t>(index), 6};
      std::memcpy(&get[192], &version, 4);
      std::memcpy(&get[196], halves, 4);
    }
    Restart(qh);  // the file lost both messages' links to the gets
    ASSERT_TRUE(Drain(qh).empty());
    {
      // The next start: the queue untouched until the in-doubt pass reaches it.
      StoreOpContext op = Op(qh);
      aqpClose(&op, qh);
      ASSERT_EQ(aqsReleaseQCtl(&op, qh), 0u);
      // Zeroing the flags also drops aqsF_LOADED, so when the flag is found set after the rebuild,
      // the rebuild itself must have loaded the queue.
      qh->Store.Flags = 0;
    }
    // The new block starts with no entries, so the entry numbers checked below begin at 0 in both
    // passes.
    tcb_ = Transaction(1);
    const int64_t reserved = Log().reserved;

    ASSERT_EQ(Rebuild(qh, get), 0u) << "the get, met first, reloads its message";
    EXPECT_EQ(SpcAt(qh, index)->Flags & (aqsSPC_GOT_UNCOMMITTED | aqsSPC_PUT_UNCOMMITTED), aqsSPC_GOT_UNCOMMITTED);
    ASSERT_EQ(Rebuild(qh, put), 0u) << "the put finds the message held by a get of its own unit of work";
    // The put must add its own mark without clearing the one left by the get, since both
    // operations are still uncommitted.
    EXPECT_EQ(SpcAt(qh, index)->Flags & (aqsSPC_GOT_UNCOMMITTED | aqsSPC_PUT_UNCOMMITTED | aqsSPC_LINKED),
              aqsSPC_GOT_UNCOMMITTED | aqsSPC_PUT_UNCOMMITTED | aqsSPC_LINKED);
    ASSERT_EQ(Entries(), 2u);
    const ALRH *g = reinterpret_cast<const ALRH *>(get.data());
    const ALRH *p = reinterpret_cast<const ALRH *>(put.data());
    // The priority sits above the low byte of the operation word: priority 6 adds 6 * 256 = 1536
    // to the get's code. The put's entry below carries its bare code.
    EXPECT_EQ(EntryAt(0).Operation, aqsSLE_OP_GET + 6u * 256u);
    EXPECT_EQ(EntryAt(0).SpaceIndex, index);
    EXPECT_EQ(hlgLSNValue(EntryAt(0).RecordLSN), hlgLSNValue(g->ThisLSN));
    EXPECT_EQ(hlgLSNValue(EntryAt(0).PrevLSN), hlgLSNValue(p->ThisLSN));
    EXPECT_EQ(EntryAt(1).Operation, aqsSLE_OP_PUT);
    EXPECT_EQ(EntryAt(1).Index, 1u);
    for (uint32_t k : {0u, 1u}) EXPECT_EQ(EntryAt(k).Flags, aqhREBUILT_STATE);
    EXPECT_TRUE(xstEqualHSHMEMB(EntryAt(1).Queue, qh->Self));
    EXPECT_EQ(Log().reserved - reserved, int64_t{aqhREBUILD_RESERVE_GET + aqhREBUILD_RESERVE_PUT});
    // One message counts twice here, once for its uncommitted put and once for its uncommitted
    // get. The rollback has to bring the count back to 0.
    EXPECT_EQ(qh->Attributes.Local.StoreWord1, 2) << "both uncommitted";
    EXPECT_EQ(qh->Store.Flags & (aqsF_LOADED | aqsF_KERNEL_LOADED), aqsF_LOADED) << "loaded for the rebuild, not the kernel";

    // The undo pass rolls it back: the message is gone, the queue as if the unit of work never was.
    {
      // The lock covers the sync point and is released at the closing brace, before the queue is
      // loaded again.
      kjmtest::ObjectLock lock(qh);
      ASSERT_EQ(aqmSyncPoint(&context_, tcb_, aqsSYNC_ROLLBACK), 0u);
    }
    EXPECT_EQ(qh->Attributes.Local.StoreWord1, 0);
    // The rebuild left aqsF_KERNEL_LOADED clear, so the queue is loaded once more before Drain
    // runs gets on it.
    ASSERT_EQ(aqmLoadQueue(&context_, qh), 0u);
    EXPECT_TRUE(Drain(qh).empty());
  }
}

TEST_F(SoftLogRebuild, RecordsThatDoNotFitTheQueueOrTheTransactionAreRefused) {
  QHandle *qh = NewLiveQueue("Q.REFUSE");
  ASSERT_NE(qh, nullptr);
  ASSERT_EQ(Put(qh, "m", 5, 1), 0u);
  const std::string put = LastRecord(aqlT_PUT);
  // The altered records are copies of one good put with a single header field changed, so a
  // different outcome can come from nothing but that field.
  std::string foreign = put;
  reinterpret_cast<ALRH *>(foreign.data())->Tranid = Tranid(kOtherTransaction);
  std::string catalogue = put;
  reinterpret_cast<ALRH *>(catalogue.data())->LogRecdOwnr = almOWNER_CATALOGUE;
  std::string part = put, clr = put, depth = put;
  reinterpret_cast<ALRH *>(part.data())->LogRecdType = aqlT_PUT_PART;
  reinterpret_cast<ALRH *>(clr.data())->LogRecdType = aqlT_CLR;
  reinterpret_cast<ALRH *>(depth.data())->LogRecdType = aqlT_QDEPTH;
  ExpectFfst("AQ019001");
  ExpectFfst("AQ074000");
  ExpectFfst("AQ075000");
  struct Case {
    const char *what;
    // A reference, so the record strings must outlive the table.
    const std::string &record;
    ReturnCode expected;
    uint32_t entries;
  };
  // The order matters, because the cases share one transaction and the last column is its running
  // total. The good put comes after the records that must add nothing, and its repeat comes last,
  // when the message is already marked and the total must stay at 1.
  const Case cases[] = {
      {"a record of another unit of work", foreign, arcE_BAD_PARAMETER, 0},
      {"a record of another owner", catalogue, arcE_BAD_PARAMETER, 0},
      {"a put's continuation", part, 0, 0},
      {"a compensation", clr, 0, 0},
      {"a record type the rebuild does not know", depth, lrcE_UNEXPECTED_ERROR, 0},
      {"the put", put, 0, 1},
      {"the same put again: the queue does not match its log", put, lrcE_OBJECT_DAMAGED, 1},
  };
  const int64_t reserved = Log().reserved;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Rebuild(qh, c.record), c.expected);
    EXPECT_EQ(Entries(), c.entries);
  }
  EXPECT_EQ(Log().reserved - reserved, int64_t{aqhREBUILD_RESERVE_PUT}) << "only the rebuilt entry reserves";

  ExpectFfst("AQ019000");
  Anchor()->Store.State = 0;
  EXPECT_EQ(Rebuild(qh, put), static_cast<ReturnCode>(arcE_NOT_STARTED));
  // The state is put back so that the fixture's teardown meets a started store.
  Anchor()->Store.State = 1;
}

TEST_F(SoftLogRebuild, AnImageYieldsItsEntriesLastToFirstAndOnlyTheFirstPointsBeforeIt) {
  QHandle *qh = NewLiveQueue("Q.IMAGE");
  QHandle *damaged = NewLiveQueue("Q.DAMAGED");
  ASSERT_NE(qh, nullptr);
  ASSERT_NE(damaged, nullptr);
  std::vector<uint32_t> indexes;
  for (const char *m : {"one", "two", "three"}) {
    ASSERT_EQ(Put(qh, m, 5, 1), 0u);
    // Taken right after the put, when the end of the chain is the message just added; indexes
    // therefore runs from oldest to newest.
    indexes.push_back(Chain(qh, 5).back());
  }
  ASSERT_EQ(Put(damaged, "lost", 5, 1), 0u);
  damaged->Flags |= aocF_DAMAGED;
  // The image record: the three puts, then an entry of a damaged queue (a circular log skips it).
  std::string record(sizeof(ALRH) + sizeof(aqlCountHead) + 4 * sizeof(aqlSoftLogEntry), '\0');
  auto *h = reinterpret_cast<ALRH *>(record.data());
  std::memcpy(h->Eyecatcher, almALRH_EYE, 4);
  h->LogRecdLen = static_cast<uint32_t>(record.size());
  h->LogRecdOwnr = almOWNER_STORE;
  h->LogRecdType = aqlT_SL_IMAGE;
  h->Tranid = Tranid(1);
  h->ThisLSN = hlgMakeLSN(0x9000);
  h->PrevLSN = hlgMakeLSN(0x8000);
  // The second word is the number of entries that follow; the last part of the test lowers it to
  // 1.
  const aqlCountHead head{1, 4};
  std::memcpy(&record[sizeof(ALRH)], &head, sizeof head);
  auto *entries = reinterpret_cast<aqlSoftLogEntry *>(&record[sizeof(ALRH) + sizeof head]);
  for (size_t i = 0; i < 3; ++i) entries[i] = aqlSoftLogEntry{qh->Qid, indexes[i], aqsSLE_OP_PUT};
  entries[3] = aqlSoftLogEntry{damaged->Qid, 1, aqsSLE_OP_PUT};
  // The entry of the damaged queue is passed over without failing the call: four entries go in,
  // three come out and the result is still 0.
  ASSERT_EQ(aqmRebuildSLImage(&context_, tcb_, h), 0u);
  ASSERT_EQ(Entries(), 3u);
  for (uint32_t k = 0; k < 3; ++k) {
    SCOPED_TRACE("entry " + std::to_string(k));
    // The image is walked from its end, so entry 0 matches indexes[2] and entry 2 matches
    // indexes[0].
    EXPECT_EQ(EntryAt(k).SpaceIndex, indexes[2 - k]) << "third, second, first";
    EXPECT_EQ(hlgLSNValue(EntryAt(k).RecordLSN), 0x9000u);
    // Entries 0 and 1 point to the image itself at 0x9000, as more of its entries are still to
    // come. Entry 2, made from the image's first entry, points to 0x8000, the record before the
    // image.
    EXPECT_EQ(hlgLSNValue(EntryAt(k).PrevLSN), k == 2 ? 0x8000u : 0x9000u);
    EXPECT_NE(SpcAt(qh, indexes[k])->Flags & aqsSPC_PUT_UNCOMMITTED, 0u);
  }
  EXPECT_EQ(qh->Attributes.Local.StoreWord1, 3);

  // An operation word the image cannot hold.
  entries[0].Reason = 0x40;
  const aqlCountHead one{1, 1};
  // With the count cut to one, the altered entry is the sole one the rebuild reads, so the error
  // must come from its operation word.
  std::memcpy(&record[sizeof(ALRH)], &one, sizeof one);
  ExpectFfst("AQ090000");
  EXPECT_EQ(aqmRebuildSLImage(&context_, tcb_, h), static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR));
}

TEST_F(SoftLogRebuild, ASoftLogIsWrittenAsImagesOf987EntriesAndEveryEntryCopied) {
  QHandle *qh = NewLiveQueue("Q.HELD");
  ASSERT_NE(qh, nullptr);
  // A prepared transaction of 2000 entries: one in a hundred not logged (a non-persistent message).
  constexpr uint32_t kEntries = 2000;
  std::vector<SLE> entries(kEntries);
  std::vector<uint32_t> batchOf(kEntries, 0);
  uint32_t logged = 0;
  for (uint32_t k = 0; k < kEntries; ++k) {
    entries[k].Queue = qh->Self;
    entries[k].SpaceIndex = k + 1;
    entries[k].Operation = k % 2 == 0 ? aqsSLE_OP_PUT : aqsSLE_OP_GET + 5u * 256u;
    // Positions 99, 199 and so on up to 1999 are not persistent: 20 of 2000, which leaves 1980 to
    // be logged.
    const bool persistent = k % 100 != 99;
    entries[k].Flags = atmSLE_ALLOCATED | atmSLE_FILLED | aqsSLE_COMPLETE | (persistent ? atmSLE_PERSISTENT : 0u);
    // Counts logged entries and not positions: numbers 0 to 986 fall in image 0, 987 to 1973 in
    // image 1, and 1974 to 1979 in image 2.
    if (persistent) batchOf[k] = logged++ / 987;
  }
  const HSHMEMB prepared = kjmtest::NewTransactionBlock(entries, kEntries, &blocks_);
  kjmtest::TCBOf(prepared)->Tranid = Tranid(1);
  // Imaging writes the updated entries into the transaction's other copy, so there must be one
  // with room for all 2000.
  ASSERT_TRUE(kjmtest::AddSecondCopy(prepared, kEntries, &blocks_));
  const size_t before = Log().records.size();
  LSN first{}, last{};
  ASSERT_EQ(aqmSoftLogImage(&context_, prepared, &first, &last), 0u);
  const std::vector<const kjmtest::LoggedRecord *> images = Log().OfType(aqlT_SL_IMAGE);
  ASSERT_EQ(Log().records.size() - before, 3u);
  ASSERT_EQ(images.size(), 3u);
  // The last image takes the remainder: 1980 - 1974 = 6 entries.
  const uint32_t counts[3] = {987, 987, logged - 2 * 987};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(static_cast<uint32_t>(kjmtest::WordAt(images[i]->data(), 4)), counts[i]);
  EXPECT_EQ(hlgLSNValue(first), images[0]->lsn);
  EXPECT_EQ(hlgLSNValue(last), images[2]->lsn);
  // The other copy holds every entry; a logged one names the image record that stands for it.
  TCB other = *kjmtest::TCBOf(prepared);
  // Flipping the bit in a local copy of the block makes atmSoftLogEntry read the other set of
  // entries, while the shared block keeps its current one.
  other.CurrentCopy ^= 1u;
  for (uint32_t k = 0; k < kEntries; ++k) {
    const SLE *e = atmSoftLogEntry(&other, k);
    ASSERT_NE(e, nullptr);
    // Checked for the unlogged entries too: they are missing from the images but must not be
    // missing from the copy.
    ASSERT_EQ(e->SpaceIndex, k + 1);
    if (k % 100 != 99) {
      ASSERT_EQ(hlgLSNValue(e->RecordLSN), images[batchOf[k]]->lsn) << k;
    }
  }
  EXPECT_TRUE(hlgIsNullLSN(atmSoftLogEntry(&other, 0)->PrevLSN)) << "the first entry points before the images";
  EXPECT_EQ(hlgLSNValue(atmSoftLogEntry(&other, 1)->PrevLSN), images[0]->lsn);

  // Not started: refused with a report.
  ExpectFfst("AQ026000");
  Anchor()->Store.State = 0;
  EXPECT_EQ(aqmSoftLogImage(&context_, prepared, &first, &last), static_cast<ReturnCode>(arcE_NOT_STARTED));
  Anchor()->Store.State = 1;
}

TEST_F(SoftLogRebuild, AnImageWrittenOfAnInDoubtTransactionRebuildsItsSoftLogAfterARestart) {
  QHandle *qh = NewLiveQueue("Q.INDOUBT");
  ASSERT_NE(qh, nullptr);
  std::vector<SLE> entries;
  for (const char *m : {"one", "two"}) {
    // This put runs outside any unit of work, so the soft log entry that a transaction would hold
    // is built by hand from the message's index.
    ASSERT_EQ(Put(qh, m, 5, 1), 0u);
    SLE e{};
    e.Queue = qh->Self;
    e.SpaceIndex = Chain(qh, 5).back();
    e.Operation = aqsSLE_OP_PUT;
    e.Flags = atmSLE_ALLOCATED | atmSLE_FILLED | aqsSLE_COMPLETE | atmSLE_PERSISTENT;
    entries.push_back(e);
  }
  const HSHMEMB prepared = kjmtest::NewTransactionBlock(entries, 4, &blocks_);
  kjmtest::TCBOf(prepared)->Tranid = Tranid(1);
  ASSERT_TRUE(kjmtest::AddSecondCopy(prepared, 4, &blocks_));
  LSN first{}, last{};
  ASSERT_EQ(aqmSoftLogImage(&context_, prepared, &first, &last), 0u);
  const std::string image = Log().OfType(aqlT_SL_IMAGE).back()->bytes;
  Restart(qh);
  // The target is the empty tcb_ from SetUp, not the block the image was written from; the two
  // share transaction number 1.
  ASSERT_EQ(aqmRebuildSLImage(&context_, tcb_, reinterpret_cast<const ALRH *>(image.data())), 0u);
  ASSERT_EQ(Entries(), 2u);
  EXPECT_EQ(EntryAt(0).SpaceIndex, entries[1].SpaceIndex) << "newest first";
  EXPECT_EQ(EntryAt(1).SpaceIndex, entries[0].SpaceIndex);
  for (const SLE &e : entries) EXPECT_NE(SpcAt(qh, e.SpaceIndex)->Flags & aqsSPC_PUT_UNCOMMITTED, 0u);
  EXPECT_EQ(qh->Attributes.Local.StoreWord1, 2);
}

}  // namespace
