// The store's log records and their redo: every record type replayed onto a
// copy of the file as it was before the change gives the file the change
// made; records that do not hold together are refused as damage.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dates.h"
#include "lqm/store/deferred_links.h"
#include "lqm/store/store_log_records.h"
#include "store_fixture.h"

namespace {

using kjmtest::Fakes;
using kjmtest::Log;
using kjmtest::LoggedRecord;
using kjmtest::StoreTest;
using kjmtest::WordAt;

// Holds a pair of queues. A change runs on a_, and its records are then replayed into the file of
// b_, which was a byte copy of a_'s file before the change. The usual order is Before, the change,
// ReplayAll, ExpectSameFiles. A step that skips Before replays onto whatever b_'s file held last,
// together with all records still in the log.
class Redo : public StoreTest {
 public:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    aocSessionData()->State |= aocSTATE_RECOVERY_PASSES_DONE;
    a_ = NewLoadedQueue("Q.LIVE", true);
    b_ = NewQueue("Q.REPLAYED");
    ASSERT_NE(a_, nullptr);
    ASSERT_NE(b_, nullptr);
    op_ = Op(a_);
    // Cleared last, so that whatever loading the queues logged is not counted among a test's
    // records.
    Log() = kjmtest::LogFake{};
  }
  std::string Path(const QHandle *qh) { return location_ + "/" + qh->FileName; }
  std::string Bytes(const QHandle *qh) { return kjmtest::ReadFile(Path(qh)); }
  // Starts the replayed file as the live one is now, and the log afresh.
  void Before() {
    // Kept as well as copied, so that a test can show that a replay left b_'s file exactly as it
    // started.
    before_ = Bytes(a_);
    kjmtest::WriteFile(Path(b_), before_);
    Log() = kjmtest::LogFake{};
  }
  void ReplayAll() {
    // The bytes are copied out first, so the replay works on its own list and not on the log
    // fake's records.
    std::vector<std::string> records;
    for (const LoggedRecord &r : Log().records) records.push_back(r.bytes);
    Replay(b_, records);
  }
  // The two files hold the same bytes up to length (a missing tail reads as zeros).
  void ExpectSameFiles(size_t length = std::string::npos) {
    std::string live = Bytes(a_), replayed = Bytes(b_);
    // With the default length, n is the size of the longer file. If the live file has 4096 bytes
    // and the replayed one 2048, n is 4096 and the replayed side is padded with 2048 zeros. The
    // resizes below use max, so neither string is ever shortened.
    const size_t n = std::min(length, std::max(live.size(), replayed.size()));
    live.resize(std::max(live.size(), n), '\0');
    replayed.resize(std::max(replayed.size(), n), '\0');
    // The value n stands for "no difference". The loop ends at the first mismatch because first
    // then no longer equals n, so a failure names the earliest differing byte.
    size_t first = n;
    for (size_t i = 0; i < n && first == n; ++i)
      if (live[i] != replayed[i]) first = i;
    EXPECT_EQ(first, n) << "the files differ from byte " << first;
  }
  std::vector<uint32_t> Types() const {
    std::vector<uint32_t> t;
    for (const LoggedRecord &r : Log().records) t.push_back(r.type());
    return t;
  }
  // A persistent message put as the in-memory put does, through the record writer.
  Spc *Put(uint32_t index, uint16_t units, uint32_t length, int32_t priority = 0, uint32_t second = 0,
           uint16_t secondUnits = 0) {
    Spc *s = NewExtent(op_, index, units, second);
    if (second != 0) NewExtent(op_, second, secondUnits);
    // The size is taken before the string is added, so the first message is all 'A', the second
    // all 'B'. Bytes of one message that turn up in another's place therefore show as a
    // difference.
    data_.emplace_back(length, static_cast<char>('A' + data_.size()));
    headers_.emplace_back();
    MessageHeader &mh = headers_.back();
    mh.MsgDesc.Expiry = -1;
    mh.MsgDesc.Priority = priority;
    adtQMSGD detail{};
    detail.SpaceIndex = index;
    detail.Details.Priority = static_cast<int16_t>(priority);
    detail.Details.Persistence = 1;
    detail.Details.DataLength = length;
    PutRequest r{};
    r.Header = &mh;
    r.DataLength = length;
    r.PieceCount = 1;
    // The request points into data_ and headers_. A later Put can make either vector grow and move
    // its elements, so these addresses hold no longer than until the next Put.
    r.PieceAddress[0] = data_.back().data();
    r.PieceLength[0] = length;
    op_.Control->SpcFlags = 0;
    PriorityChain &chain = op_.Control->Chains[priority];
    EXPECT_EQ(aqqWriteMsg(&op_, a_, &chain, &detail, &r), 0u);
    // The priority is or-ed into the low bits of the flags, beside the state bits.
    s->Flags |= aqsSPC_PRESENT | aqsSPC_PERSISTENT | aqsSPC_LINKED | static_cast<uint32_t>(priority);
    s->Older = chain.Newest;
    // Index 0 means "none". On an empty chain the new message becomes both the oldest and the
    // newest; otherwise the previous newest gets its forward link first, while chain.Newest still
    // names it.
    if (chain.Newest != 0) {
      Spc *newest = nullptr;
      aqtIdxToSpcFn(&op_, chain.Newest, &newest);
      newest->Newer = index;
    } else {
      chain.Oldest = index;
    }
    chain.Newest = index;
    // Put calls the write directly and not through a guarded operation, so the bits are cleared by
    // hand; left set, they would look like an interrupted operation to the next recovery.
    a_->Store.RecoveryBits = 0;
    return s;
  }

  QHandle *a_ = nullptr;
  QHandle *b_ = nullptr;
  StoreOpContext op_{};
  std::string before_;
  std::vector<std::string> data_;
  std::vector<MessageHeader> headers_;
};

struct Change {
  const char *name;
  std::vector<uint32_t> types; /* the records the change logs, in order */
  std::function<void(Redo &)> make;
  size_t compared = std::string::npos; /* bytes of the files to compare */
  std::function<void(Redo &)> prepare = nullptr; /* unlogged, before the copy is taken */
};

TEST_F(Redo, RedoOfEveryRecordTypeRewritesTheBytesTheChangeWrote) {
  // The rows run in order on the same two queues and build on each other: the get takes the
  // message that the first row put at index 1, and the rolled-back get puts that same message
  // back. Moving or removing a row changes what the later ones find.
  const std::vector<Change> changes = {
      {"a put of 20000 bytes", {aqlT_PUT_PART, aqlT_PUT}, [](Redo &t) {
         // 40 units of 512 bytes are 20480, which leaves 480 bytes beside the 20000 of data for
         // what is stored with the message.
         t.Put(1, 40, 20000);
       }},
      {"a put in two extents", {aqlT_PUT_PART, aqlT_PUT}, [](Redo &t) {
         // The first extent starts at unit 41, right behind the 40 units of the row above. Its 2
         // units hold 1024 bytes, too few for 3000, so the message has to go on in the 6 units at
         // 50, another 3072 bytes.
         t.Put(41, 2, 3000, 0, 50, 6);
       }},
      {"a get", {aqlT_GET}, [](Redo &t) {
         Redo &r = t;
         Spc *s = nullptr;
         aqtIdxToSpcFn(&r.op_, 1, &s);
         // The bit is taken off before the dequeue; the next row sets it again before it puts the
         // message back.
         s->Flags &= ~aqsSPC_PERSISTENT;
         ASSERT_EQ(aqqDeQueueMsg(&r.op_, r.a_, 5, s), 0u);
       }},
      {"a rolled-back get: two links and a backout count", {aqlT_CLR}, [](Redo &t) {
         Redo &r = t;
         Spc *s = nullptr;
         aqtIdxToSpcFn(&r.op_, 1, &s);
         s->Flags |= aqsSPC_PERSISTENT;
         ASSERT_EQ(aqqReQueueMsg(&r.op_, r.a_, 7, s), 0u);
       }},
      {"a depth", {aqlT_QDEPTH}, [](Redo &t) {
         Redo &r = t;
         ASSERT_EQ(aqqResetQDepth(&r.op_, r.a_, 2), 0u);
       }},
      {"an attribute update", {aqlT_QATTRS}, [](Redo &t) {
         Redo &r = t;
         LocalQAttrs changed = r.a_->Attributes.Local;
         changed.MaxDepth = 4321;
         // 19 is the length of the text without its terminator, so the remaining bytes of the
         // description stay as they were.
         std::memcpy(changed.Q.Description, "changed by the test", 19);
         ASSERT_EQ(aqqUpdateQAttrs(&r.op_, r.a_, &changed), 0u);
       }},
      {"a migration of an old header", {aqlT_MIGRATE},
       [](Redo &t) { ASSERT_EQ(aqqAccessQueue(&t.op_, t.a_), 0u); }, std::string::npos,
       [](Redo &t) {
         // The header goes back to version 2, then access migrates it.
         const int32_t v2[2] = {2, -1};
         // Writes 8 bytes at file offset 4. As prepare runs before the copy is taken, both files
         // start with the old header, and the replayed one can reach the new version only through
         // the migration record.
         ASSERT_EQ(aqpWriteData(&t.op_, t.a_, aqpFILE, v2, 4, 8), 0u);
       }},
      {"a purge", {aqlT_PURGE, aqlT_QDEPTH}, [](Redo &t) {
         Redo &r = t;
         // The comparison of this row ends at the header's length; what the two files hold behind
         // it after a purge is not compared.
         ASSERT_EQ(aqqPurgeQueue(&r.op_, r.a_), 0u);
       }, aqqHEADER_LENGTH},
  };
  for (const Change &c : changes) {
    SCOPED_TRACE(c.name);
    if (c.prepare) c.prepare(*this);
    Before();
    c.make(*this);
    // Checked before the replay, so the list holds just what the change itself logged.
    EXPECT_EQ(Types(), c.types);
    ReplayAll();
    ExpectSameFiles(c.compared);
    // The replay closed the queue: the live one goes on as it was.
    op_ = Op(a_);
  }
}

TEST_F(Redo, RedoOfACreationWritesTheWholeHeader) {
  QHandle *fresh = NewQueue("Q.NEW", true, aqsF_LOGGED);
  fresh->Attributes.Local.Q.QueueType = kqaQT_LOCAL;
  fresh->Attributes.Local.DefinitionKind = kqaDK_PREDEFINED;
  Log() = kjmtest::LogFake{};
  StoreOpContext op = Op(fresh);
  ASSERT_EQ(aqqCreateQueue(&op, fresh, fresh->Attributes.Bytes, 1), 0u);
  ASSERT_EQ(Types(), std::vector<uint32_t>{aqlT_QCREATE});
  // The target starts empty, so every byte compared below must have come out of the single
  // creation record.
  kjmtest::WriteFile(Path(b_), "");
  ReplayAll();
  EXPECT_EQ(Bytes(b_), Bytes(fresh));
}

TEST_F(Redo, OwedLinksLoggedAtACheckpointAreReplayedAsMemoryKnewThem) {
  Before();
  Anchor()->Store.InUnitOfWork = 1;
  Spc *first = Put(1, 1, 100, 7);
  Spc *second = Put(2, 1, 100, 7);
  for (Spc *s : {first, second}) s->Flags |= aqsSPC_LINK_OWED | aqsSPC_PUT_UNCOMMITTED;
  // The chain heads lie 8 bytes apart from offset 36, so priority 7 has its head at 36 + 7 * 8 =
  // 36 + 56. The value -1 marks an empty chain.
  EXPECT_EQ(WordAt(Bytes(a_).data(), 36 + 56), -1) << "nothing linked in the file yet";
  // Logs the owed links without writing them to the live file. Two links are owed, the head of
  // chain 7 and the link from the first message to the second, hence the count of 2 checked below.
  ASSERT_EQ(aqqCopyDeferred(&op_, a_), 0u);
  ASSERT_EQ(Types(), (std::vector<uint32_t>{aqlT_PUT, aqlT_PUT, aqlT_DEFERRED}));
  const LoggedRecord &deferred = Log().records.back();
  EXPECT_EQ(WordAt(deferred.data(), 4), 2);
  EXPECT_EQ(deferred.flags, 0u);
  ALRH h;
  std::memcpy(&h, deferred.bytes.data(), sizeof h);
  EXPECT_TRUE(hlgIsNullLSN(h.PrevLSN)) << "a 265 belongs to no chain";
  // The live file gets the same links when they are flushed.
  ASSERT_EQ(aqqFlushDeferred(&op_, a_), 0u);
  ReplayAll();
  ExpectSameFiles();
  // Unit 1 starts at 2048 and each unit has 512 bytes. The head names the first message at 2048,
  // and that message's link word, 8 bytes in, names the second at 2560.
  EXPECT_EQ(WordAt(Bytes(b_).data(), 36 + 56), 2048);
  EXPECT_EQ(WordAt(Bytes(b_).data(), 2048 + 8), 2048 + 512);
}

// The pads start at 664 and take 2052 bytes each: a 4-byte selector and two halves of 1024. Pad 2
// thus starts at 664 + 4104 = 4768, and its second half at 4768 + 4 + 1024 = 5796.
TEST_F(Redo, ScratchPadRecordsWriteTheirSelectorAndHalfAndDeferredSelectorsEachTheirOwn) {
  QHandle *pads = NewQueue("PAD.OBJECT");
  pads->ObjectType = apiOT_SCRATCH_PAD;
  pads->Attributes.ScratchPad.NumRecords = 3;
  pads->Attributes.ScratchPad.DataLength = 100;
  pads->Store.Flags |= aqsF_LOGGED;
  StoreOpContext op = Op(pads);
  const std::string half(100, 'h');
  LSN lsn;
  ASSERT_EQ(aqlLogScratchPad(&op, pads, 8, 2, 1, half.data(), 100, &lsn), 0u);
  const aqlEntry selectors[] = {aqlWordEntry(664, 1), aqlWordEntry(664 + 2052, 0), aqlWordEntry(664 + 2 * 2052, 1)};
  ASSERT_EQ(aqlLogQDeferred(&op, pads, 3, selectors, &lsn), 0u);
  // The file is filled with a byte that neither record writes, so anything written beside its
  // target shows up.
  kjmtest::WriteFile(Path(b_), std::string(664 + 3 * 2052, '\x55'));
  b_->ObjectType = apiOT_SCRATCH_PAD;
  b_->Attributes.ScratchPad.NumRecords = 3;
  ReplayAll();
  const std::string bytes = Bytes(b_);
  const uint32_t pad2 = 664 + 2 * 2052;
  EXPECT_EQ(WordAt(bytes.data(), pad2), 1);
  EXPECT_EQ(bytes.substr(pad2 + 4 + 1024, 100), half) << "the half the selector names";
  EXPECT_EQ(bytes.substr(pad2 + 4, 4), std::string(4, '\x55')) << "the other half untouched";
  EXPECT_EQ(WordAt(bytes.data(), 664), 1);
  EXPECT_EQ(WordAt(bytes.data(), 664 + 2052), 0);
  EXPECT_EQ(bytes.substr(664 + 4, 4), std::string(4, '\x55')) << "4-byte entries write 4 bytes";
  EXPECT_EQ(bytes.size(), 664u + 3 * 2052);
}

TEST_F(Redo, SoftLogImagesAreNeverReplayedIntoQueueFiles) {
  const aqlSoftLogEntry entries[2] = {{a_->Qid, 5, 1}, {a_->Qid, 9, 2}};
  LSN lsn;
  ASSERT_EQ(aqlLogSLImage(&op_, 2, entries, &lsn), 0u);
  ALRH h;
  std::memcpy(&h, Log().records[0].bytes.data(), sizeof h);
  EXPECT_TRUE(aocEqualQID(h.Qid, aocSessionData()->NullQid));
  // Empties the log, so the image logged next is the one record replayed. The image above was
  // needed only to show that its header carries the null queue identifier.
  Before();
  ASSERT_EQ(aqlLogSLImage(&op_, 2, entries, &lsn), 0u);
  ReplayAll();
  EXPECT_EQ(Bytes(b_), before_);
}

// ---- records that do not fit ----

struct BadRecord {
  const char *name;
  std::function<void(std::string &)> change; /* of a valid 263 */
};

// The cases patch raw offsets of one valid record. Its header is 192 bytes, with the record length
// at 8 and the type at 16. In the body of an attribute record the file offset is at 4 and the
// piece length at 8. A compensation record has its count at 12 and its first entry from 16 on; a
// deferred record has its count at 4.
TEST_F(Redo, APieceOutsideItsRecordOrBeyondTheLargestFileMarksTheQueueDamagedAndWritesNothing) {
  LocalQAttrs changed = a_->Attributes.Local;
  ASSERT_EQ(aqqUpdateQAttrs(&op_, a_, &changed), 0u);
  const std::string valid = Log().OfType(aqlT_QATTRS)[0]->bytes;
  // The piece of this record is 576 bytes long, so 577 is the smallest length that runs past it.
  // The case of -8 covers a length that would pass a signed comparison or wrap when added to an
  // offset.
  const std::vector<BadRecord> bad = {
      {"a length past the record", [](std::string &r) { const int32_t n = 577; std::memcpy(&r[192 + 8], &n, 4); }},
      {"a length that wraps", [](std::string &r) { const int32_t n = -8; std::memcpy(&r[192 + 8], &n, 4); }},
      {"an offset past the largest file", [](std::string &r) {
         // The piece would end at 2147483547 + 576, which is past 2147483647 and does not fit a
         // signed 32-bit sum either.
         const int32_t at = 2147483647 - 100;
         std::memcpy(&r[192 + 4], &at, 4);
       }},
      {"a record length shorter than its body", [](std::string &r) { const uint32_t n = 200; std::memcpy(&r[8], &n, 4); }},
      {"a compensation entry of 5 bytes", [](std::string &r) {
         const uint32_t type = aqlT_CLR, count = 1, locn = 36, length = 5;
         std::memcpy(&r[16], &type, 4);
         std::memcpy(&r[192 + 12], &count, 4);
         std::memcpy(&r[192 + 16], &locn, 4);
         std::memcpy(&r[192 + 20], &length, 4);
       }},
      {"more deferred entries than the record holds", [](std::string &r) {
         // Even at 4 bytes an entry, 900 entries need 3600 bytes, far more than a record built
         // around a 576-byte piece has.
         const uint32_t type = aqlT_DEFERRED, count = 900;
         std::memcpy(&r[16], &type, 4);
         std::memcpy(&r[192 + 4], &count, 4);
       }},
  };
  for (const BadRecord &c : bad) {
    SCOPED_TRACE(c.name);
    std::string record = valid;
    c.change(record);
    kjmtest::WriteFile(Path(b_), std::string(4096, 'z'));
    // Cleared for every case, so each bad record has to set the flag itself and cannot pass on the
    // one before it.
    b_->Flags &= ~aocF_DAMAGED;
    ExpectFfst("AQ155001");
    EXPECT_EQ(aqmReplayLog(&context_, b_, reinterpret_cast<const ALRH *>(record.data())),
              static_cast<ReturnCode>(lrcE_OBJECT_DAMAGED));
    EXPECT_NE(b_->Flags & aocF_DAMAGED, 0u);
    EXPECT_EQ(Bytes(b_), std::string(4096, 'z'));
  }
  // The largest file of an accessed queue is its own maximum file size.
  op_.Control->Storage.MaxFileSize = 1048576;
  std::string record = valid;
  // 1048476 + 576 = 1049052, which is past the queue's limit of 1048576 though far below the
  // largest file of all.
  const int32_t at = 1048576 - 100;
  std::memcpy(&record[192 + 4], &at, 4);
  a_->Flags &= ~aocF_DAMAGED;
  EXPECT_EQ(aqmReplayLog(&context_, a_, reinterpret_cast<const ALRH *>(record.data())),
            static_cast<ReturnCode>(lrcE_OBJECT_DAMAGED));
  EXPECT_GE(Fakes().tickleOnDamageCalls, 1u);
  // So is that of a queue not accessed yet, as at the restart's redo: its header on disk says it.
  std::string file = Bytes(a_);
  const uint32_t small = 1048576;
  std::memcpy(&file[offsetof(QHeader, Storage) + offsetof(StorageBlock, MaxFileSize)], &small, 4);
  ASSERT_EQ(b_->Store.Flags & aqsF_ACCESSED, 0u);
  // The first offset ends past the limit and must leave the file's size alone. The second ends at
  // 1047576 + 576 = 1048152, within the limit, so the replay succeeds and the file grows to
  // exactly that size.
  for (const int32_t offset : {int32_t{1048576 - 100}, int32_t{1048576 - 1000}}) {
    SCOPED_TRACE(offset);
    const bool past = offset + 576 > 1048576;
    kjmtest::WriteFile(Path(b_), file);
    b_->Flags &= ~aocF_DAMAGED;
    record = valid;
    std::memcpy(&record[192 + 4], &offset, 4);
    EXPECT_EQ(aqmReplayLog(&context_, b_, reinterpret_cast<const ALRH *>(record.data())),
              past ? static_cast<ReturnCode>(lrcE_OBJECT_DAMAGED) : 0u);
    EXPECT_EQ(b_->Flags & aocF_DAMAGED, past ? aocF_DAMAGED : 0u);
    EXPECT_EQ(Bytes(b_).size(), past ? file.size() : static_cast<size_t>(offset) + 576);
  }
}

TEST_F(Redo, AnUnknownTypeIsReportedAndPassedOver) {
  // A bare header of 192 bytes and a 12-byte body, with a length that agrees, so that the type is
  // what the replay stumbles over. The result is 0: an unknown type does not stop the redo or
  // touch the file.
  std::string record(192 + 12, '\0');
  const uint32_t length = static_cast<uint32_t>(record.size()), type = 0x10D, piece[3] = {1, 0, 8};
  std::memcpy(&record[8], &length, 4);
  std::memcpy(&record[16], &type, 4);
  std::memcpy(&record[192], piece, sizeof piece);
  kjmtest::WriteFile(Path(b_), "unchanged");
  ExpectFfst("AQ155000");
  EXPECT_EQ(aqmReplayLog(&context_, b_, reinterpret_cast<const ALRH *>(record.data())), 0u);
  EXPECT_EQ(Bytes(b_), "unchanged");
}

TEST_F(Redo, RedoNeedsAStartedStore) {
  LocalQAttrs changed = a_->Attributes.Local;
  ASSERT_EQ(aqqUpdateQAttrs(&op_, a_, &changed), 0u);
  Anchor()->Store.State = 0;
  ExpectFfst("AQ018000");
  EXPECT_EQ(aqmReplayLog(&context_, b_, reinterpret_cast<const ALRH *>(Log().records[0].bytes.data())),
            static_cast<ReturnCode>(arcE_NOT_STARTED));
  Anchor()->Store.State = 1;
}

TEST_F(Redo, RecordsInsideAUnitOfWorkCarryItsIdentifierAndReserveTheirCompensation) {
  // A transaction block as the transaction manager keeps it: its identifier at 8, its log-space handle at 500.
  HSHMEMB block = NULL_HSHMEMB;
  void *address = nullptr;
  ASSERT_EQ(aocAllocBlock(KJFN_aqlLogPut, 0, aocSessionData()->TransactionSet, 600, xcsMEM_ZERO_FILL, &block, nullptr,
                          &address),
            0u);
  auto *tcb = static_cast<uint8_t *>(address);
  // 23 bytes are two words of 4 and the 15 characters of the name. The block was allocated
  // zero-filled, so the rest of the 148 bytes compared below is zero.
  std::memcpy(tcb + 8, "\x02\0\0\0\x01\0\0\0transaction-one", 23);
  HQC space = NULL_HQC;
  // A number of its own, so that the record's space below can be traced to this handle.
  space.QCNumber = 77;
  space.Block.Set.Valid = 1;
  std::memcpy(tcb + aqlTCB_SPACE_HDL_OFFSET, &space, sizeof space);
  Anchor()->Store.TranBlock = block;
  Anchor()->Store.InUnitOfWork = 1;
  Before();
  Spc *s = Put(1, 1, 10);
  s->Flags &= ~aqsSPC_PERSISTENT;
  ASSERT_EQ(aqqDeQueueMsg(&op_, a_, 5, s), 0u);
  EXPECT_EQ(Log().reserveCalls, 3u) << "the put's own space, and the compensation of the put and of the get";
  for (const LoggedRecord &r : Log().records) {
    ALRH h;
    std::memcpy(&h, r.bytes.data(), sizeof h);
    EXPECT_EQ(std::memcmp(&h.Tranid, tcb + 8, 148), 0) << r.type();
  }
  EXPECT_EQ(Log().OfType(aqlT_GET)[0]->flags, almLOG_COUNT) << "unforced";
  EXPECT_NE(op_.Control->SecondFlags & aqsOWED_GET_LINK, 0u) << "the get's link is owed";
  // A compensation inside the unit of work draws on the transaction's handle.
  Log() = kjmtest::LogFake{};
  // Offset 36 is the head of chain 0, and -1 empties it, as undoing the put would.
  const aqlEntry e = aqlLinkEntry(36, -1);
  const LSN undo = hlgMakeLSN(0x4242);
  LSN lsn;
  ASSERT_EQ(aqlLogCLR(&op_, a_, &undo, 1, &e, &lsn), 0u);
  EXPECT_EQ(Log().records[0].flags, almLOG_FORCE | almLOG_COUNT | almLOG_USE_RESERVED | almLOG_PRIVILEGED);
  EXPECT_EQ(Log().records[0].space, 77u);
  EXPECT_EQ(hlgLSNValue(*reinterpret_cast<const LSN *>(Log().records[0].data() + 4)), 0x4242u);
  // The anchor lets go of the block before it is freed, so nothing still names freed memory when
  // the fixture is taken down.
  Anchor()->Store.TranBlock = NULL_HSHMEMB;
  Anchor()->Store.InUnitOfWork = 0;
  xcsFreeMemBlock(aocSessionData()->TransactionSet, block);
}

TEST_F(Redo, AGuardedLinkRewriteCutShortIsCompensatedInItsOwnTransaction) {
  Spc *s = Put(1, 1, 10, 4);
  (void)s;
  // The put had logged its record and pointed the head at it, then its process died.
  op_.Control->OpLSN = hlgMakeLSN(0x9000);
  op_.Control->OpPrevLSN = hlgMakeLSN(0x8000);
  op_.Control->PendingOffset = 36 + 32;
  op_.Control->PendingValue = -1;
  a_->Store.OpWord = aqsOP_CHANGING;
  a_->Store.RecoveryBits = aqsR_LINK | aqsR_LINK_LOGGED;
  Log() = kjmtest::LogFake{};
  // Recovery writes the old value back and logs it as a compensation. The record is chained to the
  // interrupted one, 0x9000, while its undo pointer names 0x8000, so a later rollback does not
  // undo the same change twice.
  ASSERT_EQ(aqsRecoverQOp(&op_, a_), 0u);
  EXPECT_EQ(WordAt(Bytes(a_).data(), 36 + 32), -1);
  const auto clr = Log().OfType(aqlT_CLR);
  ASSERT_EQ(clr.size(), 1u);
  ALRH h;
  std::memcpy(&h, clr[0]->bytes.data(), sizeof h);
  EXPECT_EQ(hlgLSNValue(h.PrevLSN), 0x9000u) << "chained to the interrupted operation's record";
  EXPECT_EQ(hlgLSNValue(*reinterpret_cast<const LSN *>(clr[0]->data() + 4)), 0x8000u) << "undo goes on before it";
  EXPECT_EQ(WordAt(clr[0]->data(), 16), 36 + 32);
  EXPECT_EQ(WordAt(clr[0]->data(), 24), -1);
  EXPECT_EQ(a_->Store.RecoveryBits & (aqsR_LINK | aqsR_LINK_LOGGED), 0u);
}

}  // namespace
