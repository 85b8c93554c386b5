// The in-doubt pass of restart: each transaction's records are read newest first along
// its backward chain, a compensation record's next LSN skipping what it compensated,
// and handed to the store's soft-log rebuild; a queue deleted since is passed over, a
// damaged one is marked, and a rebuild that fails stops the pass with the record in
// the report.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../transaction_fixture.h"
#include "fakes/neighbour_fakes.h"
#include "lqm/catalogue/persistence_entry_points.h"
#include "lqm/transactions/restart_passes.h"
#include "lqm/transactions/transaction_log.h"
#include "lqm/transactions/txlog_neighbours.h"

namespace {

// What the fakes below were handed: {the record's LSN, its type}.
std::vector<std::pair<uint64_t, uint32_t>> &Rebuilt() {
  static std::vector<std::pair<uint64_t, uint32_t>> calls;
  return calls;
}
// The code the store's rebuild answers for the record of that LSN.
std::map<uint64_t, ReturnCode> &RebuildResult() {
  static std::map<uint64_t, ReturnCode> results;
  return results;
}
uint32_t &Retrieved() {
  static uint32_t n = 0;
  return n;
}

ReturnCode rebuilt(const ALRH *record) {
  const uint64_t lsn = hlgLSNValue(record->ThisLSN);
  Rebuilt().emplace_back(lsn, record->LogRecdType);
  const auto r = RebuildResult().find(lsn);
  return r != RebuildResult().end() ? r->second : 0u;
}

}  // namespace

// The log's records come back from the log fake, by their LSN.
extern "C" ReturnCode almRetrieveLog(const DapContext *, LSN lsn, void *buffer, uint16_t length) noexcept {
  ++Retrieved();
  for (const kjmtest::LoggedRecord &r : kjmtest::Log().records) {
    if (r.lsn != hlgLSNValue(lsn)) continue;
    if (r.length() > length) return lrcE_UNEXPECTED_ERROR;
    std::memcpy(buffer, r.bytes.data(), r.length());
    static_cast<ALRH *>(buffer)->ThisLSN = lsn;
    return 0;
  }
  return arcE_LOG_RECD_NOT_FOUND;
}
extern "C" ReturnCode aqmRebuildSoftLog(DapContext *, QHandle *, HSHMEMB, const ALRH *record) noexcept {
  return rebuilt(record);
}
extern "C" ReturnCode aqmRebuildSLImage(DapContext *, HSHMEMB, const ALRH *record) noexcept { return rebuilt(record); }

namespace {

using kjmtest::LocalId;
using kjmtest::Log;

class IndoubtPass : public kjmtest::LoggedTransactionTest {
 protected:
  void SetUp() override {
    LoggedTransactionTest::SetUp();
    Rebuilt().clear();
    RebuildResult().clear();
    Retrieved() = 0;
  }
  // Writes a record of the transaction through the log; its LSN.
  uint64_t Write(uint32_t owner, uint32_t type, const XTranid &id, uint64_t prev, const QID *qid = nullptr,
                 uint64_t next = 0) {
    ALRH h;
    atmBuildLogHeader(type, &id, hlgMakeLSN(prev), &h);
    h.LogRecdOwnr = owner;
    if (qid != nullptr) h.Qid = *qid;
    uint8_t body[12] = {};
    const LSN n = hlgMakeLSN(next);
    std::memcpy(body + 4, &n, 8);
    const void *address = body;
    const uint32_t length = sizeof body;
    LSN lsn{};
    EXPECT_EQ(almLogIt(&context_, &h, 0, 1, &address, &length, 0, NULL_HQC, &lsn), 0u);
    return hlgLSNValue(lsn);
  }
  // A transaction as redo leaves it: logged, its replay walk to start at last.
  TCB *AsRedoLeftIt(const XTranid &id, uint64_t first, uint64_t last) {
    TCB *tcb = Begin(id);
    if (tcb != nullptr) {
      tcb->TranState |= attF_LOGGED;
      tcb->FirstLSN = hlgMakeLSN(first);
      tcb->ReplayLSN = tcb->LastLSN = hlgMakeLSN(last);
    }
    return tcb;
  }
};

TEST_F(IndoubtPass, WithAnEmptyTableNothingIsRead) {
  EXPECT_EQ(atmRecoveryIndoubtPass(&context_), 0u);
  EXPECT_EQ(atmRecoveryUndoPass(&context_), 0u);
  EXPECT_EQ(Retrieved(), 0u);
}

TEST_F(IndoubtPass, EachTransactionsRecordsAreHandedToTheStoreNewestFirstPastWhatWasCompensated) {
  QHandle *queue = NewQueue("INDOUBT.Q1");
  ASSERT_NE(queue, nullptr);
  const QID *q1 = &queue->Qid;
  const QID goneQid{0x1234567u, 77u};  // a queue deleted since: the catalogue no longer has it
  const QID *gone = &goneQid;
  const XTranid t1 = LocalId(0, 1), t2 = LocalId(0, 2), t3 = LocalId(0, 3);
  const uint64_t a = Write(0x300, atmLOG_START, t1, 0);
  const uint64_t b = Write(0x100, 0x101, t1, a, q1);
  const uint64_t c = Write(0x100, 0x101, t1, b, q1);      // compensated below: never read
  const uint64_t d = Write(0x100, 0x104, t1, c, q1, b);   // compensation, the next is b
  const uint64_t e = Write(0x100, 0x10A, t1, d);          // a soft-log image
  const uint64_t f = Write(0x300, atmLOG_START, t2, 0);
  const uint64_t g = Write(0x100, 0x101, t2, f, gone);    // its queue is deleted below
  const uint64_t h = Write(0x100, 0x103, t2, g, q1);
  const uint64_t k = Write(0x100, 0x104, t3, h, q1, 0);   // a compensation that ends the walk
  ASSERT_NE(AsRedoLeftIt(t1, a, e), nullptr);
  ASSERT_NE(AsRedoLeftIt(t2, f, h), nullptr);
  ASSERT_NE(AsRedoLeftIt(t3, k, k), nullptr);
  (void)c;

  ASSERT_EQ(atmRecoveryIndoubtPass(&context_), 0u);
  EXPECT_EQ(Rebuilt(), (std::vector<std::pair<uint64_t, uint32_t>>{
                           {e, 0x10A}, {d, 0x104}, {b, 0x101}, {h, 0x103}, {k, 0x104}}));
  EXPECT_EQ(Oldest(), a) << "the log's oldest transaction is the first entry's";
  std::vector<TCB *> tcbs;
  ASSERT_TRUE(kjmtest::TableIsWhole(&tcbs));
  for (const TCB *t : tcbs) EXPECT_FALSE(xstIsNullHQC(t->SpaceHandle)) << "space for its completion records";
}

TEST_F(IndoubtPass, ADamagedQueueIsMarkedAndAFailedRebuildStopsThePassWithItsRecord) {
  QHandle *queue = NewQueue("INDOUBT.Q1"), *other = NewQueue("INDOUBT.Q2");
  ASSERT_NE(queue, nullptr);
  ASSERT_NE(other, nullptr);
  const QID *q1 = &queue->Qid;
  const XTranid t1 = LocalId(0, 1), t2 = LocalId(0, 2);
  const uint64_t a = Write(0x300, atmLOG_START, t1, 0);
  const uint64_t b = Write(0x100, 0x101, t1, a, q1);
  const uint64_t b2 = Write(0x100, 0x103, t1, b, q1);  // the queue is known damaged by now: passed over
  const uint64_t c = Write(0x300, atmLOG_START, t2, 0);
  const uint64_t d = Write(0x100, 0x101, t2, c, &other->Qid);
  ASSERT_NE(AsRedoLeftIt(t1, a, b2), nullptr);
  ASSERT_NE(AsRedoLeftIt(t2, c, d), nullptr);
  // A damaged queue under a circular log: marked, its record passed over.
  RebuildResult()[b2] = lrcE_OBJECT_DAMAGED;
  RebuildResult()[d] = lrcE_UNEXPECTED_ERROR;
  ExpectFfst("AT013001");
  AllowFfst("AO001000");
  EXPECT_EQ(atmRecoveryIndoubtPass(&context_), static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR));
  EXPECT_NE(queue->Flags & aocF_DAMAGED, 0u);
  EXPECT_EQ(Rebuilt(), (std::vector<std::pair<uint64_t, uint32_t>>{{b2, 0x103}, {d, 0x101}}));
  EXPECT_EQ(other->Flags & aocF_DAMAGED, 0u) << "a failure that is not damage marks nothing";
}

}  // namespace
