// The transaction manager's log records: the checkpoint's transaction-table records,
// their replay and that of every other record through the redo dispatcher, and the
// last-LSN bookkeeping with its two-copy update.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../transaction_fixture.h"
#include "fakes/neighbour_fakes.h"
#include "lqm/catalogue/persistence_entry_points.h"
#include "lqm/transactions/transaction_log.h"

namespace {

using kjmtest::LocalId;
using kjmtest::Log;
using kjmtest::TransactionTest;
using kjmtest::XaId;

// A whole record of the transaction manager as the log reads it back: ThisLSN set.
std::string RecordOf(uint32_t type, const XTranid &id, uint64_t thisLsn, const std::string &body) {
  // The header is built with a null previous LSN, so these records are not chained to each other.
  // Each test chooses thisLsn itself and later looks for the same value in the transaction's LSN
  // fields.
  ALRH h;
  atmBuildLogHeader(type, &id, LSN{}, &h);
  h.ThisLSN = hlgMakeLSN(thisLsn);
  // The length counts header and body together, so it has to be set after the body is known.
  h.LogRecdLen = static_cast<uint32_t>(sizeof h + body.size());
  return std::string(reinterpret_cast<const char *>(&h), sizeof h) + body;
}

// Copies the object's memory as it stands, so T must be trivially copyable: a string or vector
// would give its pointers, not its contents.
template <typename T>
std::string Bytes(const T &v) {
  return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

// The limit is what the replayed start leaves in the entry's SoftLogLimit; the state test sends 33
// and expects it back.
std::string StartBody(uint32_t limit) { return Bytes(atmStartBody{atmLOG_VERSION, limit}); }
std::string StateBody() { return Bytes(atmStateBody{atmLOG_VERSION}); }
// A first of 0 makes the null LSN, which stands for a transaction re-imaged without image records.
std::string ImageBody(uint64_t first) { return Bytes(atmImageBody{atmLOG_VERSION, hlgMakeLSN(first)}); }
std::string TableBody(const std::vector<atmTranTableEntry> &entries) {
  // Version, count and entries follow each other without gaps. The cast keeps the count at four
  // bytes; a size_t of eight would shift every entry behind it.
  std::string b = Bytes(atmLOG_VERSION) + Bytes(static_cast<uint32_t>(entries.size()));
  for (const atmTranTableEntry &e : entries) b += Bytes(e);
  return b;
}
// The 7 is the soft log limit, which no test reads back. An entry takes 148 + 4 + 4 + 8 + 8 = 172
// bytes, the size the checkpoint test multiplies by its count.
atmTranTableEntry Entry(const XTranid &id, uint32_t state, uint64_t first, uint64_t last) {
  return atmTranTableEntry{id, state, 7, hlgMakeLSN(first), hlgMakeLSN(last)};
}

// Fixture for both directions of the log: checkpoints are read back from the fake log through
// TableRecords, and records made by RecordOf go in through Replay. Begin, ops_ and context_ come
// from the base fixture.
class TransactionLog : public TransactionTest {
 protected:
  // Hands the record to the redo dispatcher, as the redo pass does.
  ReturnCode Replay(const std::string &record) {
    // The dispatcher reads straight from the string's memory. A temporary passed by the caller
    // lives until the end of its full expression, which covers the call.
    return apiReplayLogRecord(&context_, reinterpret_cast<const ALRH *>(record.data()));
  }
  // A logged entry as a start record leaves it.
  TCB *Logged(const XTranid &id, uint64_t first, HSHMEMB *h = nullptr) {
    TCB *tcb = Begin(id, 10, h);
    if (tcb != nullptr) {
      // This flag is what makes the checkpoint and the oldest-LSN query take notice of the entry;
      // one from Begin alone is passed over by both.
      tcb->TranState |= attF_LOGGED;
      // With only a start record written, the first and the last record are the same one. Tests
      // that need them apart set LastLSN afterwards.
      tcb->FirstLSN = tcb->LastLSN = hlgMakeLSN(first);
    }
    return tcb;
  }
  // The table's entries in list order: {first LSN, state word}.
  std::vector<std::pair<uint64_t, uint32_t>> Entries() {
    std::vector<TCB *> tcbs;
    // A broken list is reported here without stopping the test, so callers that index the result
    // check its size first.
    EXPECT_TRUE(kjmtest::TableIsWhole(&tcbs));
    std::vector<std::pair<uint64_t, uint32_t>> out;
    for (const TCB *t : tcbs) out.emplace_back(hlgLSNValue(t->FirstLSN), t->TranState);
    return out;
  }
  HSHMEMB Find(const XTranid &id) {
    HSHMEMB h = NULL_HSHMEMB;
    // The return code is dropped on purpose of the handle: it starts null, and a caller sees an
    // absent transaction by Set.Valid being 0.
    ops_.Find(id, &h);
    return h;
  }
  std::vector<const kjmtest::LoggedRecord *> TableRecords() { return Log().OfType(atmLOG_TRAN_TABLE); }
};

TEST_F(TransactionLog, ACheckpointWithNothingLoggedWritesOneEmptyTableRecord) {
  ASSERT_NE(Begin(LocalId(0, 1)), nullptr);  // active, but it never logged
  // Starts as a non-null value, so the null LSN expected below can only have been written by the
  // checkpoint.
  LSN oldest = hlgMakeLSN(99);
  ASSERT_EQ(atmCheckpoint(&context_, &oldest), 0u);
  EXPECT_TRUE(hlgIsNullLSN(oldest));
  const auto records = TableRecords();
  ASSERT_EQ(records.size(), 1u);
  // 200 bytes is the header with version and count and no entry; each entry adds 172.
  EXPECT_EQ(records[0]->length(), 200u);
  atmTranTableRecord r{};
  std::memcpy(&r, records[0]->bytes.data(), records[0]->length());
  EXPECT_EQ(r.Body.TranCount, 0u);
  EXPECT_EQ(r.Body.Version, 1u);
  // A table record belongs to no single transaction, hence the null identifier and no previous LSN
  // to chain to.
  EXPECT_EQ(r.Header.Tranid.TranType, atmTRAN_NULL);
  EXPECT_TRUE(hlgIsNullLSN(r.Header.PrevLSN));
  EXPECT_EQ(records[0]->flags, 0u) << "a checkpoint record is neither forced nor reserved";
  EXPECT_EQ(records[0]->space, 0u);
}

TEST_F(TransactionLog, NinetyTwoLoggedTransactionsGiveRecordsOfNinetyOneAndOneEntries) {
  std::vector<HSHMEMB> logged;
  for (uint32_t n = 1; n <= 94; ++n) {
    HSHMEMB h = NULL_HSHMEMB;
    // Entries that never logged are listed but written nowhere.
    if (n > 92) {
      ASSERT_NE(Begin(LocalId(0, n)), nullptr);
      continue;
    }
    // First LSNs run from 1001 to 1092 in table order, so a misplaced or missing entry shows up in
    // the comparison below.
    TCB *tcb = Logged(LocalId(0, n), 1000 + n, &h);
    ASSERT_NE(tcb, nullptr);
    // Gives the first entry a flag besides its state, to show that the checkpoint masks flags out
    // of what it writes.
    if (n == 1) tcb->TranState = (tcb->TranState & ~attSTATE_MASK) | attSTATE_PREPARED | attF_ASSOCIATED;
    logged.push_back(h);
  }
  ASSERT_EQ(logged.size(), 92u);
  // A last-LSN update a dead process left between its copies is finished by the checkpoint.
  TCB *pending = attTCBAddress(logged[5]);
  // While attF_LASTLSN_UPDATE is set, ReplayLSN holds the new value and LastLSN still the old one,
  // here 1006. Finishing the update means copying 77777 across and clearing the flag.
  pending->ReplayLSN = hlgMakeLSN(77777);
  pending->TranState |= attF_LASTLSN_UPDATE;

  LSN oldest{};
  ASSERT_EQ(atmCheckpoint(&context_, &oldest), 0u);
  EXPECT_EQ(hlgLSNValue(oldest), 1001u) << "the first logged entry in the table's order";
  const auto records = TableRecords();
  ASSERT_EQ(records.size(), 2u);
  std::vector<uint32_t> counts;
  std::vector<atmTranTableEntry> entries;
  for (const auto *rec : records) {
    atmTranTableRecord r{};
    // Must come before the copy: it keeps a record longer than the structure from overrunning r.
    ASSERT_LE(rec->length(), sizeof r);
    std::memcpy(&r, rec->bytes.data(), rec->length());
    counts.push_back(r.Body.TranCount);
    // With 91 entries this is 200 + 172 x 91 = 15852 bytes, and with one entry 372.
    EXPECT_EQ(rec->length(), 200u + 172u * r.Body.TranCount);
    entries.insert(entries.end(), r.Body.Entries, r.Body.Entries + r.Body.TranCount);
  }
  EXPECT_EQ(counts, (std::vector<uint32_t>{91, 1}));
  ASSERT_EQ(entries.size(), 92u);
  // The entries of both records are joined in the order written, so index k has to match the k-th
  // logged transaction across the record boundary.
  for (size_t k = 0; k < entries.size(); ++k) {
    const TCB *tcb = attTCBAddress(logged[k]);
    EXPECT_TRUE(atmSameTransaction(&entries[k].Tranid, &tcb->Tranid)) << k;
    EXPECT_EQ(hlgLSNValue(entries[k].FirstLSN), hlgLSNValue(tcb->FirstLSN)) << k;
    EXPECT_EQ(entries[k].SoftLogLimit, 10u);
  }
  EXPECT_EQ(entries[0].TranState, attSTATE_PREPARED) << "the state value alone, without its flags";
  EXPECT_EQ(hlgLSNValue(entries[5].LastLSN), 77777u);
  EXPECT_EQ(pending->TranState & attF_LASTLSN_UPDATE, 0u);
  EXPECT_EQ(hlgLSNValue(pending->LastLSN), 77777u);
}

TEST_F(TransactionLog, ATableWrittenByACheckpointIsRebuiltByItsReplay) {
  const XTranid a = LocalId(0, 1), b = XaId(7, "global", "branch"), c = LocalId(0, 3);
  Logged(a, 0x2000);
  TCB *tb = Logged(b, 0x2100);
  ASSERT_NE(tb, nullptr);
  tb->TranState = (tb->TranState & ~attSTATE_MASK) | attSTATE_PREPARED;
  // Sets the two LSNs of c apart, so that a replay which mixed up first and last would be noticed.
  Logged(c, 0x2200)->LastLSN = hlgMakeLSN(0x2300);
  LSN oldest{};
  ASSERT_EQ(atmCheckpoint(&context_, &oldest), 0u);
  // The expected values are copied out now because deleting the table below ends the life of the
  // TCBs, tb included.
  const auto before = Entries();
  const auto records = TableRecords();
  ASSERT_EQ(records.size(), 1u);
  const std::string record = records[0]->bytes;

  // A start of the queue manager: a new table, then redo from the checkpoint.
  attTableContext t = ops_.Table();
  ASSERT_EQ(attDeleteTranTable(&t), 0u);
  kjmtest::StartTransactionTable(&context_);
  ASSERT_EQ(Replay(record), 0u);
  std::vector<TCB *> tcbs;
  ASSERT_TRUE(kjmtest::TableIsWhole(&tcbs));
  ASSERT_EQ(tcbs.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(hlgLSNValue(tcbs[k]->FirstLSN), before[k].first);
    // Only the state value comes from the record; attF_LOGGED is set by the replay, since a
    // transaction found in a table record has logged.
    EXPECT_EQ(tcbs[k]->TranState, (before[k].second & attSTATE_MASK) | attF_LOGGED);
    EXPECT_EQ(tcbs[k]->Rebuilt, 1u);
    EXPECT_EQ(tcbs[k]->SoftLogLimit, 10u);
  }
  EXPECT_EQ(hlgLSNValue(tcbs[2]->LastLSN), 0x2300u);
  EXPECT_EQ(hlgLSNValue(tcbs[2]->ReplayLSN), 0x2300u) << "the in-doubt pass starts its walk there";
  EXPECT_TRUE(atmSameTransaction(&tcbs[1]->Tranid, &b));
  // The local numbering goes on past the rebuilt local transactions.
  EXPECT_GT(atmCompareTranNums(Session()->NextTranNum, TranNum{0, 3}), 0);
}

TEST_F(TransactionLog, ReplayOfEachRecordMovesItsTransactionThroughItsStates) {
  const XTranid id = LocalId(0, 5);
  struct Step {
    const char *what;
    uint32_t type;
    std::string body;
    bool present;    // the entry exists afterwards
    uint32_t state;  // its state value then
  };
  // The steps share one table and one identifier, so their order matters: each starts from the
  // state the one before left. Repeated records and records of a vanished transaction must return
  // 0 and change no state, while a start after the end makes a new entry.
  const Step steps[] = {
      {"start", atmLOG_START, StartBody(33), true, attSTATE_ACTIVE},
      {"the same start again", atmLOG_START, StartBody(33), true, attSTATE_ACTIVE},
      {"prepare", atmLOG_PREPARE, StateBody(), true, attSTATE_PREPARED},
      {"prepare again", atmLOG_PREPARE, StateBody(), true, attSTATE_PREPARED},
      {"rollback begun", atmLOG_ROLLBACK, StateBody(), true, attSTATE_ROLLING_BACK},
      {"end", atmLOG_END, StateBody(), false, 0},
      {"end of a transaction that is gone", atmLOG_END, StateBody(), false, 0},
      {"commit of a transaction that is gone", atmLOG_COMMIT, StateBody(), false, 0},
      {"prepare of a transaction that is gone", atmLOG_PREPARE, StateBody(), false, 0},
      {"a new start", atmLOG_START, StartBody(33), true, attSTATE_ACTIVE},
      {"commit", atmLOG_COMMIT, StateBody(), false, 0},
  };
  uint64_t lsn = 0x5000;
  for (const Step &s : steps) {
    // The first step is logged at 0x5100 and each later one 0x100 higher, so the LSN checks can
    // tell a step's record from the one before.
    lsn += 0x100;
    ASSERT_EQ(Replay(RecordOf(s.type, id, lsn, s.body)), 0u) << s.what;
    std::vector<TCB *> tcbs;
    ASSERT_TRUE(kjmtest::TableIsWhole(&tcbs)) << s.what;
    ASSERT_EQ(tcbs.size(), s.present ? 1u : 0u) << s.what;
    // With no entry left there is no tcbs[0] to look at.
    if (!s.present) continue;
    EXPECT_EQ(tcbs[0]->TranState & attSTATE_MASK, s.state) << s.what;
    EXPECT_NE(tcbs[0]->TranState & attF_LOGGED, 0u) << s.what;
    // Only the start record carries the limit, so prepare and rollback must leave it alone.
    EXPECT_EQ(tcbs[0]->SoftLogLimit, 33u) << s.what;
    // The dispatcher moves the transaction's replay and last LSNs to every record of it.
    EXPECT_EQ(hlgLSNValue(tcbs[0]->LastLSN), lsn) << s.what;
    EXPECT_EQ(hlgLSNValue(tcbs[0]->ReplayLSN), lsn) << s.what;
  }
}

TEST_F(TransactionLog, AnImageRecordMovesItsPreparedTransactionToTheTailWithItsFirstImage) {
  const XTranid old = LocalId(0, 1), young = LocalId(0, 2);
  ASSERT_EQ(Replay(RecordOf(atmLOG_START, old, 0x100, StartBody(10))), 0u);
  ASSERT_EQ(Replay(RecordOf(atmLOG_PREPARE, old, 0x200, StateBody())), 0u);
  ASSERT_EQ(Replay(RecordOf(atmLOG_START, young, 0x300, StartBody(10))), 0u);
  // The record stands at 0x500 and names 0x400 as the first image: FirstLSN becomes 0x400, LastLSN
  // 0x500.
  ASSERT_EQ(Replay(RecordOf(atmLOG_IMAGE, old, 0x500, ImageBody(0x400))), 0u);
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  // The move keeps the list usable for finding the oldest LSN, which is read from its first logged
  // entry: 0x300 now stands ahead of 0x400.
  EXPECT_EQ(entries[0].first, 0x300u);
  EXPECT_EQ(entries[1].first, 0x400u) << "the re-imaged transaction now starts at its first image record";
  EXPECT_EQ(entries[1].second & attSTATE_MASK, attSTATE_PREPARED);
  const TCB *tcb = attTCBAddress(Find(old));
  ASSERT_NE(tcb, nullptr);
  EXPECT_EQ(hlgLSNValue(tcb->LastLSN), 0x500u);
  EXPECT_GT(atmCompareTranNums(tcb->Number, attTCBAddress(Find(young))->Number), 0) << "renumbered";
  // One re-imaged without image records starts at its image record, never at the null LSN.
  ASSERT_EQ(Replay(RecordOf(atmLOG_IMAGE, young, 0x600, ImageBody(0))), 0u);
  EXPECT_EQ(hlgLSNValue(attTCBAddress(Find(young))->FirstLSN), 0x600u);
}

TEST_F(TransactionLog, ATableRecordSkipsNullEntriesRenumbersKnownOnesAndRefusesAStateMismatch) {
  const XTranid known = LocalId(0, 1), fresh = LocalId(0, 2), skipped = LocalId(0, 3);
  ASSERT_EQ(Replay(RecordOf(atmLOG_START, known, 0x100, StartBody(10))), 0u);
  // Taken by value, because the replay changes the number in the table entry itself.
  const TranNum before = attTCBAddress(Find(known))->Number;
  // One record with three outcomes: the null first LSN is skipped, the known active transaction is
  // renumbered to the tail, and the unknown one is added after it.
  ASSERT_EQ(Replay(RecordOf(atmLOG_TRAN_TABLE, XTranid{}, 0x900,
                            TableBody({Entry(skipped, attSTATE_ACTIVE, 0, 0), Entry(known, attSTATE_ACTIVE, 0x100, 0x150),
                                       Entry(fresh, attSTATE_PREPARED, 0x200, 0x250)}))),
            0u);
  EXPECT_EQ(Find(skipped).Set.Valid, 0u) << "an entry without a first LSN is ignored";
  const TCB *k = attTCBAddress(Find(known));
  ASSERT_NE(k, nullptr);
  EXPECT_GT(atmCompareTranNums(k->Number, before), 0) << "an entry in the same state is renumbered";
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, 0x100u);
  EXPECT_EQ(entries[1], (std::pair<uint64_t, uint32_t>{0x200u, attSTATE_PREPARED | attF_LOGGED}))
      << "re-created with the record's state behind the renumbered one";

  ExpectFfst("AT058004");
  ExpectFfst("AO028001");  // the dispatcher dumps the record that broke redo
  // The table holds this transaction as active while the record says committing. Unlike a matching
  // entry, this stops the redo.
  EXPECT_EQ(Replay(RecordOf(atmLOG_TRAN_TABLE, XTranid{}, 0xA00,
                            TableBody({Entry(known, attSTATE_COMMITTING, 0x100, 0x150)}))),
            static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR));
}

TEST_F(TransactionLog, ImpossibleRecordsStopTheRedoPass) {
  const XTranid id = LocalId(0, 9);
  struct Case {
    const char *what;
    std::vector<std::pair<uint32_t, std::string>> before;  // records replayed first
    uint32_t type;
    std::string body;
    const char *probe;
  };
  const Case cases[] = {
      {"a start of a prepared transaction",
       {{atmLOG_START, StartBody(1)}, {atmLOG_PREPARE, StateBody()}}, atmLOG_START, StartBody(1), "AT011001"},
      {"a prepare of one rolling back",
       {{atmLOG_START, StartBody(1)}, {atmLOG_ROLLBACK, StateBody()}}, atmLOG_PREPARE, StateBody(), "AT011002"},
      {"a commit of one rolling back",
       {{atmLOG_START, StartBody(1)}, {atmLOG_ROLLBACK, StateBody()}}, atmLOG_COMMIT, StateBody(), "AT011003"},
      {"a resolution record", {}, atmLOG_IPL_RESOLUTION, StateBody(), "AT011004"},
      {"an unknown type", {}, 0x309, StateBody(), "AT011004"},
  };
  // Registered once for the dispatcher's dump in all the cases; each case adds its own probe just
  // before its impossible record.
  ExpectFfst("AO028001");
  for (const Case &c : cases) {
    // Each case on a table of its own.
    attTableContext t = ops_.Table();
    // All cases use the same identifier. Without a fresh table the prepared entry left by the
    // first case would make the second case's opening start fail.
    ASSERT_EQ(attDeleteTranTable(&t), 0u);
    kjmtest::StartTransactionTable(&context_);
    uint64_t lsn = 0x100;
    // The preparatory records go in at 0x200 and 0x300, so the impossible one follows at 0x400, or
    // at 0x200 when there are none before it.
    for (const auto &[type, body] : c.before) ASSERT_EQ(Replay(RecordOf(type, id, lsn += 0x100, body)), 0u) << c.what;
    ExpectFfst(c.probe);
    EXPECT_EQ(Replay(RecordOf(c.type, id, lsn + 0x100, c.body)), static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR))
        << c.what;
    // A refused record must still leave the table's list consistent.
    EXPECT_TRUE(kjmtest::TableIsWhole()) << c.what;
  }
}

TEST_F(TransactionLog, LastLsnUpdatesFinishWhatADeadWriterLeftAndEndTheQueueOperation) {
  HSHMEMB h = NULL_HSHMEMB;
  TCB *tcb = Logged(LocalId(0, 1), 0x100, &h);
  ASSERT_NE(tcb, nullptr);
  // Before redo has ended only LastLSN moves.
  LSN l = hlgMakeLSN(0x200);
  ASSERT_EQ(atmUpdateTranLastLSN(&context_, h, &l), 0u);
  EXPECT_EQ(hlgLSNValue(tcb->LastLSN), 0x200u);
  EXPECT_EQ(hlgLSNValue(tcb->ReplayLSN), 0u);

  // From here on an update moves ReplayLSN together with LastLSN; the flag stays set for the rest
  // of the test.
  aocSessionData()->State |= aocSTATE_REDO_DONE;
  QHandle *queue = NewQueue("LASTLSN.Q");
  ASSERT_NE(queue, nullptr);
  // Makes the transaction look as if it were in the middle of a queue operation. The queue has two
  // recovery bits set so that the check below can show that just one of them is cleared.
  tcb->QueueInOperation = queue->Self;
  tcb->QueueOperationMark = 1;
  queue->Store.RecoveryBits |= aqsR_PENDING_LSN | aqsR_PLACING;
  l = hlgMakeLSN(0x300);
  ASSERT_EQ(atmUpdateTranLastLSN(&context_, h, &l), 0u);
  EXPECT_EQ(hlgLSNValue(tcb->LastLSN), 0x300u);
  EXPECT_EQ(hlgLSNValue(tcb->ReplayLSN), 0x300u);
  EXPECT_EQ(tcb->TranState & attF_LASTLSN_UPDATE, 0u);
  EXPECT_EQ(tcb->QueueOperationMark, 0u);
  EXPECT_EQ(queue->Store.RecoveryBits, static_cast<uint32_t>(aqsR_PLACING)) << "only the pending-LSN bit is the LSN's";

  // A writer that died between the two copies: the reader finishes the copy, and keeps the mutex when asked.
  tcb->ReplayLSN = hlgMakeLSN(0x400);
  tcb->TranState |= attF_LASTLSN_UPDATE;
  LSN out{};
  ASSERT_EQ(atmEnquireTranLastLSN(&context_, h, atmLASTLSN_KEEP_MUTEX, &out), 0u);
  EXPECT_EQ(hlgLSNValue(out), 0x400u);
  EXPECT_EQ(tcb->TranState & attF_LASTLSN_UPDATE, 0u);
  uint32_t owned = 0;
  // A non-zero owner shows that the mutex is still held after the enquiry returned.
  ASSERT_EQ(xcsQueryMutexSem(tcb->DataMutex, &owned), 0u);
  EXPECT_NE(owned, 0u);
  // The update releases the data mutex also when the caller held it.
  l = hlgMakeLSN(0x500);
  ASSERT_EQ(atmUpdateTranLastLSN(&context_, h, &l), 0u);
  ASSERT_EQ(xcsQueryMutexSem(tcb->DataMutex, &owned), 0u);
  EXPECT_EQ(owned, 0u);
  ASSERT_EQ(atmEnquireTranLastLSN(&context_, h, 0, &out), 0u);
  EXPECT_EQ(hlgLSNValue(out), 0x500u);
}

TEST_F(TransactionLog, TheOldestTransactionLsnIsTheFirstLoggedEntrysOfTheTable) {
  // A non-null start value, so that the null result for an empty table is seen to be written.
  LSN lsn = hlgMakeLSN(1);
  ASSERT_EQ(atmQueryOldestTranLSN(&context_, &lsn), 0u);
  EXPECT_TRUE(hlgIsNullLSN(lsn));
  ASSERT_NE(Begin(LocalId(0, 1)), nullptr);
  Logged(LocalId(0, 2), 0x700);
  Logged(LocalId(0, 3), 0x600);
  ASSERT_EQ(atmQueryOldestTranLSN(&context_, &lsn), 0u);
  // The order of the list decides, not the smallest value: 0x700 is returned although a later
  // entry has 0x600, and the first entry is passed over because it never logged.
  EXPECT_EQ(hlgLSNValue(lsn), 0x700u);
}

}  // namespace
