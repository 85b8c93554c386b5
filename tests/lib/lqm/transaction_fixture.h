/*
 * A transaction table on a started kernel: the kernel fixture's queue
 * manager (persistence sets, catalogue, kernel), the transaction manager's
 * session words reset as a start leaves them, the soft-log tuning settled
 * and the table created; the neighbours the table calls are faked
 * (fakes/transaction_fakes.h). Helpers run the table's operations as the
 * verbs of a unit of work do, and check that the table's lists are whole.
 * LoggedTransactionTest runs the same over a log that runs. A child process
 * joins with JoinTable.
 */
#ifndef KJM_TRANSACTION_FIXTURE_H
#define KJM_TRANSACTION_FIXTURE_H

#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "fakes/transaction_fakes.h"
#include "kernel_fixture.h"
#include "logger/logger_interface.h"
#include "lqm/log/log_config.h"
#include "lqm/log/log_manager.h"
#include "lqm/transactions/soft_logs.h"
#include "lqm/transactions/transaction_mutexes.h"
#include "lqm/transactions/transaction_table.h"
#include "mutex_semaphores.h"

namespace kjmtest {

inline XTranid LocalId(uint32_t high, uint32_t low) {
  XTranid id;
  atmBuildLocalXTranid(TranNum{high, low}, &id);
  return id;
}

// An XA identifier whose 140 bytes are the format identifier, the two lengths and the data.
inline XTranid XaId(int32_t format, const std::string &gtrid, const std::string &bqual) {
  XTranid id{};
  id.Version = atmXTRANID_VERSION;
  id.TranType = atmTRAN_XA;
  const int32_t g = static_cast<int32_t>(gtrid.size()), b = static_cast<int32_t>(bqual.size());
  std::memcpy(id.Data, &format, 4);
  std::memcpy(id.Data + 4, &g, 4);
  std::memcpy(id.Data + 8, &b, 4);
  std::memcpy(id.Data + 12, gtrid.data(), gtrid.size());
  std::memcpy(id.Data + 12 + gtrid.size(), bqual.data(), bqual.size());
  return id;
}

// The table's operations as a unit of work uses them, each under the table mutex it takes.
struct TableOps {
  DapContext *context;

  attTableContext Table() const {
    attTableContext t{};
    attTableContextOf(context, &t);
    return t;
  }
  ReturnCode Lock() const { return atmLockTTMutex(context); }
  ReturnCode Unlock(ReturnCode work = 0) const { return atmUnlockTTMutex(context, work); }

  // Allocates and adds an entry, then declares the change complete: 0 and the entry.
  ReturnCode Start(const XTranid &id, uint32_t limit, HSHMEMB *tcb) const {
    ReturnCode rc = Lock();
    if (rc != 0) return rc;
    attTableContext t = Table();
    rc = attAllocateTransaction(&t, &id, limit, tcb);
    if (rc == 0) rc = attAddTransaction(&t, *tcb);
    if (rc == 0) attSetRecFlags(atmSessionData(), 0);
    Unlock(rc);
    return rc;
  }
  // The change named by operation (0x300 remove, 0x900 move) on the entry.
  ReturnCode Change(uint32_t operation, HSHMEMB tcb) const {
    ReturnCode rc = Lock();
    if (rc != 0) return rc;
    attTableContext t = Table();
    atmpSessionData *s = atmSessionData();
    s->EntryInWork = tcb;
    attSetRecFlags(s, operation);
    if (operation == attREC_REMOVE) {
      rc = attRemoveTransaction(&t, tcb);
      if (rc == 0) rc = attDeallocateTransaction(&t, tcb);
    } else {
      rc = attMoveTransaction(&t, tcb);
    }
    Unlock(rc);
    return rc;
  }
  ReturnCode End(HSHMEMB tcb) const { return Change(attREC_REMOVE, tcb); }
  ReturnCode Move(HSHMEMB tcb) const { return Change(attREC_MOVE, tcb); }
  ReturnCode Find(const XTranid &id, HSHMEMB *tcb) const {
    ReturnCode rc = Lock();
    if (rc != 0) return rc;
    attTableContext t = Table();
    rc = attLookupTransaction(&t, &id, tcb);
    Unlock(rc);
    return rc;
  }
  ReturnCode FindNumber(TranNum n, HSHMEMB *tcb) const {
    ReturnCode rc = Lock();
    if (rc != 0) return rc;
    attTableContext t = Table();
    rc = attLookupTranNum(&t, n, tcb);
    Unlock(rc);
    return rc;
  }
};

inline TranTableCell *CellAt(const HQC &h) {
  void *p = nullptr;
  return xcsHQCtoPTRFn(h, &p) == 0 ? static_cast<TranTableCell *>(p) : nullptr;
}

inline TranTable *TableBlock() {
  void *p = nullptr;
  const atmpSessionData *s = atmSessionData();
  if (s->TableBlock.Set.Valid == 0 || xcsHSHMEMBtoPTRFn(&s->TableBlock, &p) != 0) return nullptr;
  return static_cast<TranTable *>(p);
}

/*
 * The entries of one list of the table, first to last, through its link at
 * the slot's offset; false when the list is not whole: a member that is not
 * a member, a previous link that does not name the cell before, a loop.
 */
inline bool ListOf(uint32_t slot, std::vector<TranTableCell *> *out) {
  out->clear();
  TranTable *t = TableBlock();
  if (t == nullptr) return false;
  const TranTableSlot &s = t->Slots[slot];
  TranTableCell *anchor = CellAt(s.Anchor);
  if (anchor == nullptr || lcsLinksOf(anchor, s.LinkOffset)->Kind != lcsKIND_HEAD) return false;
  HQC previous = s.Anchor;
  HQC at = lcsLinksOf(anchor, s.LinkOffset)->Next;
  for (size_t n = 0; n < 100000; ++n) {
    TranTableCell *c = CellAt(at);
    if (c == nullptr) return false;
    const CellLinks *l = lcsLinksOf(c, s.LinkOffset);
    if (!xstEqualHQC(l->Prev, previous)) return false;
    if (xstEqualHQC(at, s.Anchor)) return true;
    if (l->Kind != lcsKIND_MEMBER || std::memcmp(c->StrucId, attCELL_EYE, 4) != 0) return false;
    out->push_back(c);
    previous = at;
    at = l->Next;
  }
  return false;
}

/*
 * Whether the table is whole: every chain and the ordered list circular and
 * doubly linked, each entry in the chain of its identifier's hash and once in
 * the ordered list, nothing else in either, no change recorded. The entries'
 * TCBs in list order go to out.
 */
inline ::testing::AssertionResult TableIsWhole(std::vector<TCB *> *out = nullptr) {
  std::vector<TranTableCell *> order;
  if (!ListOf(attORDER_SLOT, &order)) return ::testing::AssertionFailure() << "the ordered list is broken";
  std::multiset<TranTableCell *> chained;
  for (uint32_t k = 0; k < atmHASH_CHAINS; ++k) {
    std::vector<TranTableCell *> chain;
    if (!ListOf(k, &chain)) return ::testing::AssertionFailure() << "hash chain " << k << " is broken";
    for (TranTableCell *c : chain) {
      const TCB *tcb = attTCBAddress(c->Transaction);
      if (tcb == nullptr) return ::testing::AssertionFailure() << "a chained cell names no TCB";
      if (c->Hash != atmTranidHash(&tcb->Tranid) || atmTranidBucket(c->Hash) != k)
        return ::testing::AssertionFailure() << "an entry is chained in the wrong bucket " << k;
      chained.insert(c);
    }
  }
  const std::multiset<TranTableCell *> ordered(order.begin(), order.end());
  if (chained != ordered) return ::testing::AssertionFailure() << "the chains and the ordered list differ";
  if (std::set<TranTableCell *>(order.begin(), order.end()).size() != order.size())
    return ::testing::AssertionFailure() << "an entry is in the ordered list twice";
  const atmpSessionData *s = atmSessionData();
  if ((s->RecFlags & attREC_LOW_MASK) != 0 || s->ChainOperation.Stage != 0 || s->OrderOperation.Stage != 0)
    return ::testing::AssertionFailure() << "a change is still recorded: RecFlags 0x" << std::hex << s->RecFlags;
  if (out != nullptr) {
    out->clear();
    for (TranTableCell *c : order) out->push_back(attTCBAddress(c->Transaction));
  }
  return ::testing::AssertionSuccess();
}

// The transaction manager's part of a start, for this test's queue manager.
inline void StartTransactionTable(DapContext *context) {
  atmpSessionData *s = atmSessionData();
  std::memset(s, 0, sizeof *s);
  attResetSessionData(s);
  atmSettleSoftLogTuning(&labpSessionAnchor->Tuning);
  attTableContext t{};
  ASSERT_EQ(attTableContextOf(context, &t), 0u);
  ASSERT_EQ(attCreateTranTable(&t), 0u);
  s->Started = 1;
  // The store (faked here) counts as set up for the connection: a repair may run in it.
  aocThreadAnchor(context)->Store.State = 1;
}

class TransactionTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    if (HasFatalFailure()) return;
    Transactions() = TransactionFakes{};
    BeforeTable();
    StartTransactionTable(&context_);
    if (HasFatalFailure()) return;
    table_ = true;
    ops_.context = &context_;
  }
  void TearDown() override {
    if (table_) {
      attTableContext t = ops_.Table();
      EXPECT_EQ(attDeleteTranTable(&t), 0u);
    }
    KernelTest::TearDown();
  }
  // Runs before the table is made (tuning words).
  virtual void BeforeTable() {}

  atmpSessionData *Session() { return atmSessionData(); }
  atmpThreadData *Thread() { return atmThreadData(&context_); }

  // A started entry, failing the test when it cannot be had.
  TCB *Begin(const XTranid &id, uint32_t limit = 10, HSHMEMB *handle = nullptr) {
    HSHMEMB h = NULL_HSHMEMB;
    EXPECT_EQ(ops_.Start(id, limit, &h), 0u);
    if (handle != nullptr) *handle = h;
    return attTCBAddress(h);
  }

  TableOps ops_{};
  bool table_ = false;
};

/*
 * The same over a log that runs: made and started in the test's root, the
 * log manager's global block built and this connection attached, with a
 * reader of its own for the log's restart points.
 */
class LoggedTransactionTest : public TransactionTest {
 protected:
  void BeforeTable() override {
    const std::string dir = root() + "/log/QM1/";
    mkdir((root() + "/log").c_str(), 0770);
    mkdir(dir.c_str(), 0770);
    LogConfig c = almLogConfigDefaults;
    c.PrimaryFiles = 3;
    c.SecondaryFiles = 0;
    c.FilePages = 4;
    c.BufferPages = 4;
    ASSERT_EQ(hlgCreateLog(kQueueManager, root().c_str(), dir.c_str(), &c), 0u);
    const std::string programs = std::string(KJM_STAGE_DIR) + "/bin/";
    ASSERT_EQ(hlgStartLog(kQueueManager, root().c_str(), dir.c_str(), programs.c_str(), &c), 0u);
    log_ = true;
    ASSERT_EQ(alsInitGlobal(&context_, aocSessionData()->TransactionSet, 1000, 100, 1u << 30, 1), 0u);
    ASSERT_EQ(almInitialise(&context_), 0u);
    ASSERT_EQ(hlgInitialise(kQueueManager, root().c_str(), &reader_), 0u);
  }
  void TearDown() override {
    if (log_) {
      if (reader_ != nullptr) {
        EXPECT_EQ(hlgTerminate(reader_), 0u);
      }
      EXPECT_EQ(almTerminate(&context_), 0u);
      EXPECT_EQ(alsTermGlobal(&context_), 0u);
      EXPECT_EQ(hlgStopLog(kQueueManager, root().c_str()), 0u);
    }
    TransactionTest::TearDown();
  }
  // The log's oldest-transaction restart point.
  uint64_t Oldest() {
    LSN lsn{};
    EXPECT_EQ(hlgQueryLogRestartLSN(reader_, hlgRESTART_OLDEST_TRANSACTION, &lsn), 0u);
    return hlgLSNValue(lsn);
  }

  bool log_ = false;
  hlgHandle reader_ = nullptr;
};

// In a child: joins the queue manager of the root in argv[1] with a connection of its own.
inline bool JoinTable(char **argv, DapContext *context) {
  if (!JoinPersistence(argv, context)) return false;
  aocThreadAnchor(context)->Store.State = 1;
  return true;
}

}  // namespace kjmtest

#endif
