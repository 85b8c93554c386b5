// Message records: writing and linking, reading back with expiry, the put's
// log records and their split, loading and converting old layouts (fixtures
// built from the layout structs), re-chaining, unlinking and re-linking.
#include <cstring>
#include <string>
#include <vector>

#include "dates.h"
#include "lqm/store/deferred_links.h"
#include "lqm/store/store_log_records.h"
#include "private_storage.h"
#include "store_fixture.h"

namespace {

using kjmtest::Log;
using kjmtest::StoreTest;
using kjmtest::WordAt;

// The letters repeat only every 26 bytes, because 7 and 26 share no factor, so data landing a few
// bytes or one 512-byte unit off (512 % 26 = 18) compares unequal. With seed 1 the text starts b,
// i, p; a different seed gives a second message other bytes.
std::string Pattern(uint32_t length, uint32_t seed = 1) {
  std::string s(length, '\0');
  for (uint32_t i = 0; i < length; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

// A run of consecutive 512-byte units. Index counts from 1 and its file offset is 2048 + (index -
// 1) * 512, so unit 5 lies at 4096; index 0 stands for no extent.
struct Extent {
  uint32_t index;
  uint16_t units;
};

class MessageRecords : public StoreTest {
 protected:
  // The queue is created here from logged_, so a derived fixture has to set that flag before
  // calling this. The log fake is reset last, which makes each test count only the records it
  // causes itself.
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    qh_ = NewLoadedQueue("Q.RECORDS", logged_);
    ASSERT_NE(qh_, nullptr);
    op_ = Op(qh_);
    Log() = kjmtest::LogFake{};
  }

  // A message header as the kernel's put builds it.
  MessageHeader Header(int32_t priority, int32_t expiry = -1, int64_t putAgo = 0) {
    // The structure starts zeroed, so options a test does not name, such as Report, are zero in
    // the stored record. Expiry is in tenths of a second while putAgo is in milliseconds.
    MessageHeader mh{};
    KJMD &md = mh.MsgDesc;
    std::memcpy(md.StrucId, "MD  ", 4);
    md.Version = 2;
    md.Expiry = expiry;
    md.Priority = priority;
    md.Persistence = 1;
    std::memcpy(md.Format, "MQSTR   ", 8);
    std::memcpy(md.MsgId, "message-identifier-12345", 24);
    std::memcpy(md.CorrelId, "correlation-identifier-6", 24);
    std::memcpy(md.ReplyToQ, "REPLY.Q", 7);
    md.BackoutCount = 0;
    md.MsgSeqNumber = 1;
    md.OriginalLength = -1;
    auto *p = reinterpret_cast<MessageHeaderPrefix *>(&mh);
    std::memcpy(p->StrucId, "KQMH", 4);
    p->Version = 1;
    uint32_t now[2];
    xcsQueryTime(now);
    // The clock comes as two words, high one first. They are joined before the subtraction so that
    // a borrow from the low word reaches the high one, then split again.
    const uint64_t t = ((uint64_t{now[0]} << 32) | now[1]) - static_cast<uint64_t>(putAgo);
    p->PutTime[0] = static_cast<uint32_t>(t >> 32);
    p->PutTime[1] = static_cast<uint32_t>(t);
    return mh;
  }

  // What one put leaves behind for later checks. The request points into header and data of the
  // same object, so a Message must stay at one address while its request is in use.
  struct Message {
    adtQMSGD detail{};
    MessageHeader header{};
    std::string data;
    Spc *first = nullptr;
    PutRequest request{};
  };

  /*
   * Puts a message as the in-memory put does: extents taken, the record
   * written and linked, then the message added to its priority chain.
   */
  Message &Put(const std::vector<Extent> &extents, const std::string &data, int32_t priority = 3,
               bool persistent = true, int32_t expiry = -1, int64_t putAgo = 0,
               const std::vector<uint32_t> &pieces = {}) {
    // Each message has its own heap allocation owned by messages_, so the reference returned to a
    // test stays valid when later puts make the vector grow.
    messages_.emplace_back(new Message);
    Message &m = *messages_.back();
    m.data = data;
    for (size_t i = 0; i < extents.size(); ++i) {
      // Each extent names the index of the one after it and the last gets 0. For {1,1},{5,1} the
      // first points at 5 and the second ends the list.
      Spc *s = NewExtent(op_, extents[i].index, extents[i].units, i + 1 < extents.size() ? extents[i + 1].index : 0);
      if (i == 0) m.first = s;
    }
    m.header = Header(priority, expiry, putAgo);
    m.header.MsgDesc.Persistence = persistent ? 1 : 0;
    m.detail.SpaceIndex = extents[0].index;
    MessageDetails &d = m.detail.Details;
    d.Priority = static_cast<int16_t>(priority);
    d.Persistence = persistent ? 1 : 0;
    d.DataLength = static_cast<uint32_t>(data.size());
    // The sequence number is the count of messages put so far in this test, so later messages get
    // higher numbers.
    d.Seqn[1] = static_cast<uint32_t>(messages_.size());
    std::memcpy(d.MsgId, m.header.MsgDesc.MsgId, 24);
    std::memcpy(d.CorrelId, m.header.MsgDesc.CorrelId, 24);
    d.MsgSeqNumber = 1;
    d.OriginalLength = -1;
    PutRequest &r = m.request;
    r.Priority = static_cast<int16_t>(priority);
    r.Header = &m.header;
    r.DataLength = d.DataLength;
    r.ReportLength = d.DataLength;
    uint32_t at = 0;
    // The pieces list gives the lengths of the leading pieces only; whatever is left becomes the
    // final one. 20000 bytes with {7000, 9000} make 7000, 9000 and 4000, and an empty list makes a
    // single piece. The lengths must not add up to more than the data, or the unsigned remainder
    // wraps.
    for (uint32_t length : pieces) {
      r.PieceAddress[r.PieceCount] = m.data.data() + at;
      r.PieceLength[r.PieceCount++] = length;
      at += length;
    }
    r.PieceAddress[r.PieceCount] = m.data.data() + at;
    r.PieceLength[r.PieceCount++] = d.DataLength - at;
    // Cleared before the write so that bits found here afterwards, such as an owed link, come from
    // this put and not from an earlier one.
    op_.Control->SpcFlags = 0;
    PriorityChain &chain = op_.Control->Chains[priority];
    // The write is given the chain before the new message joins it, so the chain's newest entry is
    // still the predecessor. Linking first would make the message its own neighbour.
    EXPECT_EQ(aqqWriteMsg(&op_, qh_, &chain, &m.detail, &r), 0u);
    Link(m.first, priority, persistent);
    return m;
  }
  // Adds the message to the newest end of its in-memory chain.
  void Link(Spc *s, int32_t priority, bool persistent) {
    // Older and Newer hold first-unit numbers, with 0 for no neighbour. On an empty chain the new
    // message becomes Oldest as well as Newest; otherwise the former newest has its Newer set
    // before Newest moves on.
    PriorityChain &chain = op_.Control->Chains[priority];
    s->Flags |= aqsSPC_PRESENT | static_cast<uint32_t>(priority) |
                (persistent ? aqsSPC_PERSISTENT | aqsSPC_LINKED : 0);
    s->Older = chain.Newest;
    s->Newer = 0;
    if (chain.Newest != 0) Spc_(chain.Newest)->Newer = s->FirstUnit;
    else chain.Oldest = s->FirstUnit;
    chain.Newest = s->FirstUnit;
    // Clearing both words ends the put's step. Tests that check recovery bits therefore look after
    // a direct call to the store, since nothing a put announced is still set once Put returns.
    qh_->Store.RecoveryBits = 0;
    qh_->Store.OpWord = 0;
  }
  Spc *Spc_(uint32_t index) {
    Spc *s = nullptr;
    aqtIdxToSpcFn(&op_, index, &s);
    return s;
  }
  // The buffer is exactly as long as the data put, no bytes are held in front and no replacement
  // buffer is offered. The result is cut to the length the store reports, so a short read shows up
  // as a shorter string.
  std::string Read(Message &m, uint32_t mode = aqqREAD_BROWSE, MessageHeader *out = nullptr) {
    MessageHeader mh{};
    std::string buffer(m.data.size(), '\0');
    ReadRequest r{&mh, buffer.data(), static_cast<uint32_t>(buffer.size()), 0, nullptr, nullptr, 0};
    EXPECT_EQ(aqqReadMsg(&op_, qh_, &m.detail, &r, mode), 0u);
    if (out != nullptr) *out = mh;
    return buffer.substr(0, r.ReadLength);
  }
  // Reads an 8-byte link from the file. Chain heads lie at 36 + 8 * priority, and a record's link
  // to its successor lies 8 bytes into the record; a low word of -1 means there is no record to
  // point to.
  FileLink LinkAt(uint32_t offset) {
    FileLink l{};
    EXPECT_EQ(aqpReadData(&op_, qh_, aqpFILE, &l, offset, 8), 0u);
    return l;
  }

  bool logged_ = false;
  QHandle *qh_ = nullptr;
  StoreOpContext op_{};
  // Owns the messages until the fixture is destroyed, which keeps the addresses inside each
  // PutRequest usable for the whole test.
  std::vector<std::unique_ptr<Message>> messages_;
};

// The split follows from the headers: 512 - 448 leaves 64 bytes in the first unit, and 512 - 16
// leaves 496 in the second, together exactly 560. One more byte would not fit these two extents.
TEST_F(MessageRecords, A560ByteMessageInTwoUnitsHolds64BytesThen496AfterThePartHeader) {
  const std::string data = Pattern(560);
  Message &m = Put({{1, 1}, {5, 1}}, data, 3);
  RecHdr r;
  ASSERT_EQ(aqpReadData(&op_, qh_, aqpFILE, &r, 2048, sizeof r), 0u);
  EXPECT_EQ(std::string(r.StrucId, 4), "AQRH");
  EXPECT_EQ(r.Version, 4u);
  EXPECT_TRUE(r.Next.Low == -1 && r.Next.High == -1);
  EXPECT_EQ(r.SecondExtent, 5u);
  EXPECT_EQ(r.FirstUnit, 1u);
  EXPECT_EQ(r.Units, 1u);
  EXPECT_EQ(r.HeaderLength, 448u);
  EXPECT_EQ(r.Details.DataLength, 560u);
  EXPECT_EQ(std::memcmp(r.Descriptor0, "MD  ", 4), 0);
  EXPECT_EQ(FileBytes(qh_, 2048 + 448, 64), data.substr(0, 64));
  PartHdr part;
  // Unit 5 starts at 2048 + 4 * 512 = 4096. Its part header names the record's first unit, 1,
  // which ties the extent to its owner, and a next extent of 0 ends the message.
  ASSERT_EQ(aqpReadData(&op_, qh_, aqpFILE, &part, 2048 + 4 * 512, sizeof part), 0u);
  EXPECT_EQ(std::string(part.StrucId, 4), "AQPX");
  EXPECT_EQ(part.Version, 1u);
  EXPECT_EQ(part.Units, 1u);
  EXPECT_EQ(part.NextExtent, 0u);
  EXPECT_EQ(part.FirstUnit, 1u);
  EXPECT_EQ(FileBytes(qh_, 2048 + 4 * 512 + 16, 496), data.substr(64));
  const FileLink head = LinkAt(36 + 8 * 3);
  EXPECT_TRUE(head.Low == 2048 && head.High == 0) << "the chain head of priority 3 points at the record";
  EXPECT_EQ(m.request.RecordOffset, 2048u);
  MessageHeader back{};
  EXPECT_EQ(Read(m, aqqREAD_BROWSE, &back), data);
  EXPECT_EQ(std::memcmp(back.MsgDesc.MsgId, m.header.MsgDesc.MsgId, 24), 0);
  EXPECT_EQ(std::memcmp(back.MsgDesc.ReplyToQ, "REPLY.Q", 7), 0);
  EXPECT_EQ(std::memcmp(back.MsgDesc.Format, "MQSTR   ", 8), 0);
  EXPECT_EQ(back.MsgDesc.Priority, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&back) + 160, 4), "KQMH");
  // A second message links behind the first: its link goes into the first record.
  Put({{9, 2}}, Pattern(100, 2), 3);
  // The successor's link is 8 bytes into the first record, at 2056, and now holds 6144, the offset
  // of unit 9. The chain head is not what a second put on the same priority changes.
  const FileLink next = LinkAt(2048 + 8);
  EXPECT_TRUE(next.Low == 2048 + 8 * 512 && next.High == 0);
}

// The boundary case: two units less the 448-byte header hold 576 bytes, which is all the data. The
// second extent is allocated but has nothing to carry, so unit 7 at offset 5120 must still read as
// zeros.
TEST_F(MessageRecords, AMessageFillingItsFirstExtentWritesNoPartHeader) {
  Message &m = Put({{1, 2}, {7, 1}}, Pattern(2 * 512 - 448), 0);
  EXPECT_EQ(FileBytes(qh_, 2048 + 6 * 512, 16), std::string(16, '\0')) << "the unused extent is not touched";
  EXPECT_EQ(Read(m), m.data);
  // With everything in the first extent there is one log record to reserve for: 576 of data, 448
  // of header and 244 of overhead, 1268 in all.
  EXPECT_EQ(aqlPutSpaceNeeded(&op_, 576, m.first), 576u + 448 + 244) << "no part record is reserved";
}

TEST_F(MessageRecords, ANonPersistentMessageGoesToTheQueueBufferUnlinked) {
  // Non-persistent messages take units of the buffer region, whose first unit lies 1024 bytes into
  // the queue buffer. Two units further on is 1024 + 2 * 512 = 2048, the offset expected in the
  // request.
  const uint32_t index = op_.Control->BufferRegion.FirstUnit + 2;
  Message &m = Put({{index, 1}}, Pattern(40), 4, false);
  EXPECT_EQ(m.request.RecordOffset, 1024u + 2 * 512);
  const char *buffer = static_cast<const char *>(op_.QueueBuffer);
  EXPECT_EQ(std::string(buffer + 1024 + 1024, 4), "AQRH");
  const FileLink head = LinkAt(36 + 8 * 4);
  EXPECT_EQ(head.Low, -1) << "only persistent messages are chained in the file";
  EXPECT_EQ(Read(m), m.data);
}

// Expiry is in tenths of a second and the put times are set back in milliseconds. An expiry of 15
// is over after 1500 ms, so a message put 2000 ms ago is expired, while one of 100 has about 80
// left.
TEST_F(MessageRecords, ExpiryCountsFromThePutTime) {
  Message &never = Put({{1, 1}}, Pattern(10), 1, true, -1, 100000000);
  Message &gone = Put({{2, 1}}, Pattern(10), 1, true, 15, 2000);
  Message &left = Put({{3, 1}}, Pattern(10), 1, true, 100, 2000);
  Read(never);
  EXPECT_EQ(never.first->Flags & aqsSPC_EXPIRED, 0u) << "an unlimited expiry never expires";
  Read(gone);
  EXPECT_NE(gone.first->Flags & aqsSPC_EXPIRED, 0u) << "1.5 s of life, put 2 s ago";
  MessageHeader back{};
  Read(left, aqqREAD_BROWSE, &back);
  EXPECT_EQ(left.first->Flags & aqsSPC_EXPIRED, 0u);
  // Two seconds have already gone, so 80 is the most that can remain. The lower bound leaves room
  // for two seconds of slow running before the check fails.
  EXPECT_LE(back.MsgDesc.Expiry, 80);
  EXPECT_GT(back.MsgDesc.Expiry, 60);
}

TEST_F(MessageRecords, AnExpiredMessageAskingForAReportIsReadWholeIntoAStoreBuffer) {
  Message &m = Put({{1, 3}}, Pattern(700), 2, true, 1, 5000);
  // The record was written with a zero Report, so setting the field in memory alone would not
  // reach the read. The same four bytes are patched in the file too, at 2048 + 160 + 8.
  m.header.MsgDesc.Report = 0x600000;
  // Rewrite the descriptor's report options as the put would have stored them.
  ASSERT_EQ(aqpWriteData(&op_, qh_, aqpFILE, &m.header.MsgDesc.Report, 2048 + 160 + 8, 4), 0u);
  MessageHeader mh{};
  // The buffer holds 14 bytes, 6 of them already taken by the text the caller wants kept, which
  // leaves room for only 8 of the 700 bytes of data.
  char small[14] = "HEADER";
  void *replacement = nullptr;
  uint32_t replacementLength = 0;
  ReadRequest r{&mh, small, sizeof small, 6, &replacement, &replacementLength, 0};
  ASSERT_EQ(aqqReadMsg(&op_, qh_, &m.detail, &r, aqqREAD_BROWSE), 0u);
  ASSERT_NE(replacement, nullptr);
  EXPECT_EQ(replacementLength, 706u) << "the bytes held and the report's 700";
  EXPECT_EQ(std::string(static_cast<char *>(replacement), 6), "HEADER");
  EXPECT_EQ(std::string(static_cast<char *>(replacement) + 6, 700), m.data);
  EXPECT_EQ(std::string(small + 6, 8), m.data.substr(0, 8)) << "the caller's buffer gets what fits";
  // The replacement buffer belongs to the caller once the read returns, so the test has to release
  // it.
  xcsFreeMem(4, replacement);
}

// ---- the put's log records ----

class LoggedRecords : public MessageRecords {
 protected:
  // The flag comes first because the base SetUp creates the queue from it; set afterwards, the
  // queue would already exist as an unlogged one.
  void SetUp() override {
    logged_ = true;
    MessageRecords::SetUp();
  }
};

// The split comes from a 16000-byte limit per log record: 192 bytes besides the data, 32 of fixed
// fields and the 448-byte header leave 15328 for message data. The remaining 4672 go into a run of
// their own.
TEST_F(LoggedRecords, A20000BytePutLogsA257Of15328BytesAndOne258Of4672) {
  // Three request pieces whose boundaries fall on both sides of the split.
  Message &m = Put({{1, 40}}, Pattern(20000), 6, true, -1, 0, {7000, 9000});
  ASSERT_EQ(Log().records.size(), 2u);
  const kjmtest::LoggedRecord &run = Log().records[0];
  const kjmtest::LoggedRecord &put = Log().records[1];
  ASSERT_EQ(run.type(), aqlT_PUT_PART) << "the run first: the 257 releases the reservation";
  ASSERT_EQ(put.type(), aqlT_PUT);
  EXPECT_EQ(WordAt(run.data(), 0), 1);
  // The run's file offset carries on exactly where the put record's data ends: 2048 + 448 + 15328
  // = 17824.
  EXPECT_EQ(WordAt(run.data(), 4), 2048 + 448 + 15328);
  EXPECT_EQ(WordAt(run.data(), 8), 4672);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(run.data()) + 12, 4672), m.data.substr(15328));
  EXPECT_EQ(run.flags, almLOG_USE_RESERVED);
  const uint8_t *b = put.data();
  EXPECT_EQ(WordAt(b, 0), 3);
  EXPECT_EQ(WordAt(b, 4), 1) << "SpcIndex";
  EXPECT_EQ(WordAt(b, 8), 36 + 8 * 6) << "PrevLink: the chain head";
  EXPECT_EQ(WordAt(b, 12), 8);
  EXPECT_TRUE(WordAt(b, 16) == 2048 && WordAt(b, 20) == 0);
  EXPECT_EQ(WordAt(b, 24), 2048);
  EXPECT_EQ(WordAt(b, 28), 448 + 15328);
  EXPECT_EQ(std::memcmp(b + 32, m.request.RecordImage, 448), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(b) + 32 + 448, 15328), m.data.substr(0, 15328));
  EXPECT_EQ(put.flags, almLOG_FORCE | almLOG_COUNT | almLOG_USE_RESERVED | almLOG_RELEASE_AFTER) << "outside a unit of work";
  EXPECT_EQ(put.length(), 16000u - 0) << "the 257 fills one log record";
  EXPECT_EQ(Log().reserveCalls, 1u) << "one reservation before any data is written";
  // Each record counts 20 bytes beyond its own length: 16020 for the put and 4896 for the run. Too
  // small a reservation could leave a record without space after data has been written, so the
  // estimate has to match exactly.
  EXPECT_EQ(aqlPutSpaceNeeded(&op_, 20000, m.first), run.length() + 20 + put.length() + 20)
      << "the reservation is what the records take";
  EXPECT_EQ(aqlPutSpaceNeeded(&op_, 20000, m.first), 15776u + 244 + 4672 + 224);
  EXPECT_EQ(qh_->Store.RecoveryBits & (aqsR_LINK | aqsR_LINK_LOGGED), 0u) << "cleared by the test's in-memory put";
  EXPECT_TRUE(hlgLSNValue(op_.Control->OpLSN) == put.lsn);
  EXPECT_EQ(hlgLSNValue(Anchor()->Store.LastLSN), put.lsn);
  EXPECT_EQ(Anchor()->Store.Logged, 1u);
  // Every record carries the queue's QID and chains to the connection's previous record.
  ALRH h;
  std::memcpy(&h, put.bytes.data(), sizeof h);
  EXPECT_EQ(h.LogRecdOwnr, 0x100u);
  EXPECT_TRUE(aocEqualQID(h.Qid, qh_->Qid));
  // The run was logged first, so the put's record points back at it.
  EXPECT_EQ(hlgLSNValue(h.PrevLSN), run.lsn);
}

TEST_F(LoggedRecords, ContinuationExtentsAreLoggedAsTheyAreWritten) {
  // 17000 bytes in a 2-unit first extent and one of 40 units: 576 with the 257,
  // 15780 with the part header's 258 and a run of 644.
  Message &m = Put({{1, 2}, {3, 40}}, Pattern(17000), 0);
  ASSERT_EQ(Log().records.size(), 3u);
  const uint8_t *part = Log().records[0].data();
  // Unit 3 starts at 3072. Its 16-byte part header and 15780 bytes of data fill a record of 16000
  // bytes, with 12 of fixed fields and 192 besides; the last 644 bytes need the following run.
  EXPECT_EQ(WordAt(part, 4), 2048 + 2 * 512);
  EXPECT_EQ(WordAt(part, 8), 16 + 15780);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(part) + 12, 4), "AQPX");
  const uint8_t *run = Log().records[1].data();
  EXPECT_EQ(WordAt(run, 4), 2048 + 2 * 512 + 16 + 15780);
  EXPECT_EQ(WordAt(run, 8), 17000 - 576 - 15780);
  EXPECT_EQ(Log().records[2].type(), aqlT_PUT);
  EXPECT_EQ(WordAt(Log().records[2].data(), 28), 448 + 576);
  uint32_t taken = 0;
  // Adds up what each of the three records really took, with the same 20 bytes extra apiece, to
  // compare with the estimate for a message that has a continuation extent.
  for (const kjmtest::LoggedRecord &r : Log().records) taken += r.length() + 20;
  EXPECT_EQ(aqlPutSpaceNeeded(&op_, 17000, m.first), taken);
  EXPECT_EQ(Read(m), m.data);
}

TEST_F(LoggedRecords, APutInsideAUnitOfWorkLeavesItsLinkOwed) {
  // Being inside a unit of work changes two things: the file link is put off until commit, and the
  // put's log record is not forced.
  Anchor()->Store.InUnitOfWork = 1;
  Message &m = Put({{1, 1}}, Pattern(30), 2);
  EXPECT_EQ(LinkAt(36 + 16).Low, -1) << "the link is not written before commit";
  EXPECT_NE(op_.Control->SpcFlags & aqsOWED_PUT_LINK, 0u);
  EXPECT_NE(qh_->Store.Flags & aqsF_DEFERRED_LINKS, 0u);
  EXPECT_EQ(Log().OfType(aqlT_PUT)[0]->flags, almLOG_COUNT | almLOG_USE_RESERVED | almLOG_RELEASE_AFTER) << "not forced";
  // Commit writes the owed link.
  m.first->Flags |= aqsSPC_LINK_OWED | aqsSPC_PUT_UNCOMMITTED;
  ASSERT_EQ(aqqEnsureDeferred(&op_, qh_, m.first, aqqDL_ADDITION, 0), 0u);
  EXPECT_EQ(LinkAt(36 + 16).Low, 2048);
  EXPECT_EQ(m.first->Flags & aqsSPC_LINK_OWED, 0u);
}

// ---- loading ----

TEST_F(MessageRecords, OldLayoutsAreConvertedToLayout3WhereTheyLieAndReadBack) {
  logged_ = true;
  // SetUp has already created the queue with logged_ false, so logging is switched on directly in
  // the queue's flags.
  qh_->Store.Flags |= aqsF_LOGGED;
  const std::string data = Pattern(50, 3);
  // Layout 1 at unit 1 (linking to unit 3), layout 2 at unit 3.
  RecHdrV1 v1{};
  std::memcpy(v1.StrucId, "AQRH", 4);
  v1.Version = 1;
  // In this layout the link is a single 32-bit offset, 3072 for unit 3. The conversion has to
  // widen it to two words, and to turn a lone -1 into -1 in both.
  v1.Next = 2048 + 2 * 512;
  v1.FirstUnit = 1;
  v1.Units = 1;
  int16_t priority = 5;
  std::memcpy(v1.DetailBlock, &priority, 2);
  const uint32_t length = static_cast<uint32_t>(data.size());
  std::memcpy(v1.DetailBlock + 4, &length, 4);
  const uint32_t seqn[2] = {7, 9}; /* stored low word first in the old layouts */
  std::memcpy(v1.DetailBlock + 8, seqn, 8);
  std::memcpy(v1.DetailBlock + 16, "old-message-identifier!!", 24);
  std::memcpy(v1.Descriptor, "MD  ", 4);
  const int32_t backout = 4;
  std::memcpy(v1.Descriptor + 96, &backout, 4);
  std::memcpy(v1.Descriptor + 100, "OLD.REPLY", 9);
  RecHdrV2 v2{};
  std::memcpy(v2.StrucId, "AQRH", 4);
  v2.Version = 2;
  v2.Next = -1;
  v2.FirstUnit = 3;
  // The layout 2 record needs two units because its data starts at 468: 468 + 50 = 518 bytes. The
  // layout 1 record ends at 448 + 50 = 498 and fits in one.
  v2.Units = 2;
  std::memcpy(v2.DetailBlock, v1.DetailBlock, sizeof v2.DetailBlock);
  std::memcpy(v2.HeaderId, "KQMH", 4);
  v2.PutTime[0] = 1;
  v2.PutTime[1] = 2;
  std::memcpy(v2.Descriptor, v1.Descriptor, sizeof v2.Descriptor);
  ASSERT_EQ(aqpWriteData(&op_, qh_, aqpFILE, &v1, 2048, sizeof v1), 0u);
  ASSERT_EQ(aqpWriteData(&op_, qh_, aqpFILE, data.data(), 2048 + 448, length), 0u);
  ASSERT_EQ(aqpWriteData(&op_, qh_, aqpFILE, &v2, 2048 + 1024, sizeof v2), 0u);
  ASSERT_EQ(aqpWriteData(&op_, qh_, aqpFILE, data.data(), 2048 + 1024 + 468, length), 0u);
  int32_t next = 0;
  // The outputs start with values the call has to overwrite; second begins at 9 so that the 0
  // checked below can only come from the load.
  uint32_t second = 9, units = 0, layout = 0;
  // The fourth argument is the place of the link that led here: 36 + 40 is the head of priority 5,
  // and 2048 + 8 in the second call is the link inside the first record. The load reports the next
  // offset, which is how a chain is walked.
  ASSERT_EQ(aqqLoadMsgHdr(&op_, qh_, 2048, 36 + 40, 5, &next, &second, &units, &layout), 0u);
  EXPECT_EQ(next, 2048 + 1024);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(units, 1u);
  EXPECT_EQ(layout, aqqLAYOUT_3);
  ASSERT_EQ(aqqLoadMsgHdr(&op_, qh_, 2048 + 1024, 2048 + 8, 5, &next, &second, &units, &layout), 0u);
  EXPECT_EQ(next, -1);
  RecHdrV3 n1, n2;
  ASSERT_EQ(aqpReadData(&op_, qh_, aqpFILE, &n1, 2048, sizeof n1), 0u);
  ASSERT_EQ(aqpReadData(&op_, qh_, aqpFILE, &n2, 2048 + 1024, sizeof n2), 0u);
  EXPECT_EQ(n1.Version, 3u);
  EXPECT_TRUE(n1.Next.Low == 2048 + 1024 && n1.Next.High == 0) << "the link widened";
  EXPECT_TRUE(n2.Next.Low == -1 && n2.Next.High == -1);
  EXPECT_EQ(n1.HeaderLength, 448u) << "the data stays where it was";
  EXPECT_EQ(n2.HeaderLength, 468u);
  EXPECT_EQ(WordAt(n1.DetailBlock, 8), 9) << "the QSEQN's words exchanged";
  EXPECT_EQ(WordAt(n1.DetailBlock, 12), 7);
  EXPECT_EQ(n1.BackoutCount, 4);
  EXPECT_EQ(n1.ReportLength, 0u);
  EXPECT_EQ(n2.ReportLength, 50u);
  EXPECT_TRUE(n2.PutTime[0] == 1 && n2.PutTime[1] == 2);
  EXPECT_NE(n1.PutTime[0], 0u) << "a layout 1 record is stamped with the conversion's time";
  EXPECT_EQ(std::memcmp(n1.Descriptor100, "OLD.REPLY", 9), 0);
  const auto migrations = Log().OfType(aqlT_MIGRATE);
  ASSERT_EQ(migrations.size(), 2u);
  EXPECT_EQ(WordAt(migrations[0]->data(), 4), 448);
  EXPECT_EQ(WordAt(migrations[0]->data(), 8), 2048);
  EXPECT_EQ(WordAt(migrations[0]->data(), 12), 404);
  // The log record keeps the whole old record as well, at 16 + 404 = 420, behind the 404 bytes
  // whose length is given at offset 12.
  EXPECT_EQ(std::memcmp(migrations[0]->data() + 16 + 404, &v1, sizeof v1), 0);
  EXPECT_EQ(WordAt(migrations[1]->data(), 4), 468);
  // Read back as layout 3: the details have their defaults and the data is found.
  Spc *s = NewExtent(op_, 3, 2, 0, aqsSPC_OLD_LAYOUT);
  adtQMSGD detail{};
  detail.SpaceIndex = 3;
  uint32_t extra[4] = {};
  ASSERT_EQ(aqqLoadMsgDtl(&op_, qh_, s, &detail, extra), 0u);
  EXPECT_EQ(detail.Details.DataLength, 50u);
  EXPECT_EQ(detail.Details.State, 3u);
  EXPECT_EQ(detail.Details.MsgSeqNumber, 1);
  EXPECT_EQ(detail.Details.OriginalLength, -1);
  EXPECT_EQ(extra[0], 50u);
  EXPECT_TRUE(extra[1] == 1 && extra[2] == 2 && extra[3] == 0xFFFFFFFFu);
  MessageHeader mh{};
  std::string buffer(50, '\0');
  ReadRequest r{&mh, buffer.data(), 50, 0, nullptr, nullptr, 0};
  ASSERT_EQ(aqqReadMsg(&op_, qh_, &detail, &r, aqqREAD_BROWSE), 0u);
  EXPECT_EQ(buffer, data);
  EXPECT_EQ(mh.MsgDesc.Version, 2);
  EXPECT_EQ(mh.MsgDesc.BackoutCount, 4);
  EXPECT_EQ(std::memcmp(mh.MsgDesc.MsgId, "old-message-identifier!!", 24), 0);
  EXPECT_EQ(std::memcmp(mh.MsgDesc.ReplyToQ, "OLD.REPLY", 9), 0);
}

// One damaged header each. The code gives the last three digits of the expected probe, and high is
// the upper word of the next link, 0 unless a case sets it.
struct LoadFault {
  const char *name;
  uint32_t code;
  int32_t link;
  uint32_t second;
  const char *eye;
  uint32_t layout;
  int32_t high = 0;
};

TEST_F(MessageRecords, ALoadedRecordHeaderThatDoesNotFitItsChainIsDamage) {
  // The end unit lies outside the region, so a second extent equal to it is already damage. The
  // same holds for a link equal to the maximum file size.
  const uint32_t end = op_.Control->FileRegion.EndUnit;
  const std::vector<LoadFault> faults = {
      {"not a record", 2, -1, 0, "AQRX", 4},
      {"layout 5", 3, -1, 0, "AQRH", 5},
      {"another priority", 1, -1, 0, "AQRH", 4},
      {"second extent beyond the file region", 7, -1, end, "AQRH", 4},
      {"next link off a unit boundary", 4, 2049, 0, "AQRH", 4},
      {"next link at the maximum file size", 4, static_cast<int32_t>(op_.Control->Storage.MaxFileSize), 0, "AQRH", 4},
      {"next link with high word -1", 5, 4096, 0, "AQRH", 4, -1},
  };
  for (const LoadFault &f : faults) {
    SCOPED_TRACE(f.name);
    RecHdr r{};
    std::memcpy(r.StrucId, f.eye, 4);
    r.Version = f.layout;
    // A low word of -1 means the end of the chain and needs -1 in the high word too. Only the last
    // case pairs a plausible low word, 4096, with a high word of -1.
    r.Next = {f.link, f.link == -1 ? -1 : f.high};
    r.SecondExtent = f.second;
    // The load below expects priority 2, so 8 is wrong in the one case about priority; the others
    // carry the right value and can fail only on their own fault.
    r.Details.Priority = f.code == 1 ? 8 : 2;
    ASSERT_EQ(aqpWriteData(&op_, qh_, aqpFILE, &r, 4096, sizeof r), 0u);
    char probe[16];
    std::snprintf(probe, sizeof probe, "AQ115%03u", f.code);
    ExpectFfst(probe);
    int32_t next;
    uint32_t second, units, layout;
    EXPECT_EQ(aqqLoadMsgHdr(&op_, qh_, 4096, 36, 2, &next, &second, &units, &layout),
              static_cast<ReturnCode>(lrcE_OBJECT_DAMAGED));
    EXPECT_EQ(FfstProbes().back(), probe);
  }
}

// Each header is loaded for a record whose first unit is 7, so 8 marks an extent of some other
// record. Following such an extent would mix two messages' data.
TEST_F(MessageRecords, APartHeaderMustBelongToItsRecord) {
  struct Case {
    const char *name;
    uint32_t code; /* 0: accepted */
    bool old;
    uint32_t first;
    uint32_t next;
  };
  const uint32_t end = op_.Control->FileRegion.EndUnit;
  const Case cases[] = {
      {"current", 0, false, 7, 12},
      {"old form", 0, true, 7, 12},
      {"another record's", 2, false, 8, 0},
      {"another record's, old form", 3, true, 8, 0},
      {"next extent beyond the region", 4, false, 7, end},
      {"no part header", 1, false, 7, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Both forms of the header take 16 bytes, so either can be copied here and written the same
    // way. The old form has 16-bit unit numbers and its own eye-catcher, which is how the load
    // tells them apart.
    uint8_t raw[16] = {};
    if (c.code == 1) {
      std::memcpy(raw, "ZZZZ", 4);
    } else if (c.old) {
      OldPartHdr p{};
      std::memcpy(p.StrucId, "AQPH", 4);
      p.NextExtent = static_cast<uint16_t>(c.next);
      p.FirstUnit = static_cast<uint16_t>(c.first);
      p.Units = 3;
      std::memcpy(raw, &p, 16);
    } else {
      PartHdr p{};
      std::memcpy(p.StrucId, "AQPX", 4);
      p.Version = 1;
      p.Units = 3;
      p.NextExtent = c.next;
      p.FirstUnit = c.first;
      std::memcpy(raw, &p, 16);
    }
    ASSERT_EQ(aqpWriteData(&op_, qh_, aqpFILE, raw, 8192, 16), 0u);
    char probe[16];
    std::snprintf(probe, sizeof probe, "AQ116%03u", c.code);
    if (c.code != 0) ExpectFfst(probe);
    uint32_t next = 0, units = 0;
    const ReturnCode rc = aqqLoadPartMsg(&op_, qh_, 8192, 7, &next, &units);
    if (c.code == 0) {
      EXPECT_EQ(rc, 0u);
      EXPECT_EQ(next, 12u);
      EXPECT_EQ(units, 3u);
    } else {
      EXPECT_EQ(rc, static_cast<ReturnCode>(lrcE_OBJECT_DAMAGED));
    }
  }
}

// ---- chains ----

TEST_F(MessageRecords, RechainingAnAppendedBufferKeepsEveryBackoutCount) {
  QControl *c = op_.Control;
  const uint32_t b = c->BufferRegion.FirstUnit;
  Put({{1, 1}}, Pattern(20), 4); /* a persistent member in the file */
  // 700 bytes need the part extent: two units less the header hold 576, and the other 124 go to
  // unit b + 5 behind a part header.
  Message &x = Put({{b, 2}, {b + 5, 1}}, Pattern(700), 4, false);
  Message &y = Put({{b + 2, 1}}, Pattern(20), 4, false);
  // The buffer's units are appended to the file at 65536: copy them there, with backout counts.
  const uint32_t length = 65536;
  c->BufferAppendLength = length;
  qh_->Store.Flags |= aqsF_BUFFER_APPENDED;
  const char *buffer = static_cast<const char *>(op_.QueueBuffer);
  std::string image(buffer + 1024, 8 * 512);
  // The buffer's own records have a backout count of 0. The counts 11 and 12 exist only in the
  // file's copy, so they survive only if re-chaining leaves that field alone instead of rewriting
  // the record from the buffer.
  const int32_t backouts[2] = {11, 12};
  std::memcpy(&image[32], &backouts[0], 4);
  std::memcpy(&image[2 * 512 + 32], &backouts[1], 4);
  ASSERT_EQ(aqpWriteData(&op_, qh_, aqpFILE, image.data(), length, static_cast<uint32_t>(image.size())), 0u);
  ASSERT_EQ(aqqRechainMsgs(&op_, qh_), 0u);
  // The distance between a unit's number in the buffer and in the file. Offset 65536 is unit
  // (65536 - 2048) / 512 + 1 = 125, so b becomes 125 and b + 5 becomes 130; every unit number
  // stored in the records must move by this amount.
  const uint32_t d = (length - 2048) / 512 + 1 - b;
  EXPECT_EQ(c->Chains[4].FirstPersistent, 2048);
  EXPECT_EQ(c->Chains[4].FirstBufferWritten, static_cast<int32_t>(length));
  RecHdr rx, ry;
  ASSERT_EQ(aqpReadData(&op_, qh_, aqpFILE, &rx, length, sizeof rx), 0u);
  ASSERT_EQ(aqpReadData(&op_, qh_, aqpFILE, &ry, length + 1024, sizeof ry), 0u);
  EXPECT_EQ(rx.FirstUnit, b + d);
  EXPECT_EQ(rx.SecondExtent, b + 5 + d);
  EXPECT_TRUE(rx.Next.Low == static_cast<int32_t>(length + 1024) && rx.Next.High == 0) << "to the next buffer message";
  EXPECT_TRUE(ry.Next.Low == -1 && ry.Next.High == -1);
  EXPECT_EQ(rx.BackoutCount, 11);
  EXPECT_EQ(ry.BackoutCount, 12);
  EXPECT_EQ(std::memcmp(&rx.Details, &x.detail.Details, sizeof rx.Details), 0) << "later bytes untouched";
  EXPECT_EQ(ry.Details.DataLength, y.detail.Details.DataLength);
  PartHdr part;
  ASSERT_EQ(aqpReadData(&op_, qh_, aqpFILE, &part, length + 5 * 512, sizeof part), 0u);
  EXPECT_EQ(part.FirstUnit, b + d);
  EXPECT_EQ(part.NextExtent, 0u);
  EXPECT_EQ(qh_->Store.Flags & aqsF_BUFFER_APPENDED, 0u);
}

TEST_F(LoggedRecords, AGetUnlinksItsRecordAndAnUndonePutIsCompensated) {
  Message &a = Put({{1, 1}}, Pattern(20), 1);
  Message &b = Put({{2, 1}}, Pattern(20), 1);
  Log() = kjmtest::LogFake{};
  // The get of a: the chain head comes to point at b, announced and logged first.
  a.first->Flags &= ~aqsSPC_PERSISTENT; /* the in-memory get has taken it off its chain */
  // The head of priority 1, at 44, goes from 2048 to 2560, the offset of b. The old value stays in
  // PendingValue with the recovery bits set, so an interrupted change to the link can be
  // recognised and put back.
  ASSERT_EQ(aqqDeQueueMsg(&op_, qh_, 5, a.first), 0u);
  EXPECT_EQ(LinkAt(36 + 8).Low, 2048 + 512);
  ASSERT_EQ(Log().OfType(aqlT_GET).size(), 1u);
  const uint8_t *get = Log().OfType(aqlT_GET)[0]->data();
  EXPECT_EQ(WordAt(get, 0), 2);
  EXPECT_EQ(WordAt(get, 4), 1);
  EXPECT_EQ(static_cast<int16_t>(WordAt(get, 8)), 1);
  EXPECT_EQ(WordAt(get, 12), 36 + 8);
  EXPECT_EQ(WordAt(get, 20), 2048 + 512);
  EXPECT_EQ(Log().OfType(aqlT_GET)[0]->flags, almLOG_FORCE | almLOG_COUNT);
  EXPECT_EQ(op_.Control->PendingOffset, 36u + 8);
  EXPECT_EQ(op_.Control->PendingValue, 2048);
  EXPECT_EQ(qh_->Store.RecoveryBits & (aqsR_LINK | aqsR_LINK_LOGGED), aqsR_LINK | aqsR_LINK_LOGGED);
  // Rolling back the put of b unlinks it with a compensation record.
  qh_->Store.RecoveryBits = 0;
  b.first->Flags &= ~aqsSPC_PERSISTENT;
  ASSERT_EQ(aqqDeQueueMsg(&op_, qh_, aqqACTION_UNDO_PUT, b.first), 0u);
  // With a already gone and b taken out, no persistent message is left at this priority and the
  // head returns to -1.
  EXPECT_EQ(LinkAt(36 + 8).Low, -1);
  const auto clr = Log().OfType(aqlT_CLR);
  ASSERT_EQ(clr.size(), 1u);
  EXPECT_EQ(WordAt(clr[0]->data(), 12), 1);
  EXPECT_EQ(WordAt(clr[0]->data(), 16), 36 + 8);
  EXPECT_EQ(WordAt(clr[0]->data(), 20), 8);
  EXPECT_EQ(WordAt(clr[0]->data(), 24), -1);
  EXPECT_EQ(clr[0]->flags, almLOG_FORCE | almLOG_COUNT | almLOG_PRIVILEGED);
  EXPECT_EQ(qh_->Store.RecoveryBits & aqsR_LINK, 0u) << "an undo announces nothing";
}

TEST_F(LoggedRecords, ARolledBackGetRelinksItsRecordAndRaisesTheBackoutCountUpToItsLimit) {
  Message &a = Put({{1, 1}}, Pattern(20), 1);
  Message &b = Put({{2, 1}}, Pattern(20), 1);
  a.first->Flags &= ~aqsSPC_PERSISTENT;
  ASSERT_EQ(aqqDeQueueMsg(&op_, qh_, 5, a.first), 0u);
  Log() = kjmtest::LogFake{};
  // The in-memory side of the rollback: the message counts as persistent on its chain again before
  // the file links are restored around it.
  a.first->Flags |= aqsSPC_PERSISTENT;
  ASSERT_EQ(aqqReQueueMsg(&op_, qh_, 7, a.first), 0u);
  EXPECT_EQ(LinkAt(36 + 8).Low, 2048) << "the head points at a again";
  EXPECT_EQ(LinkAt(2048 + 8).Low, 2048 + 512) << "and a at b";
  EXPECT_EQ(WordAt(FileBytes(qh_, 2048 + 32, 4).data(), 0), 1);
  const auto clr = Log().OfType(aqlT_CLR);
  ASSERT_EQ(clr.size(), 1u);
  EXPECT_EQ(WordAt(clr[0]->data(), 12), 3) << "three pieces: next link, previous link, backout count";
  // Pieces start at offset 16, and each of the two links takes 16 bytes: offset, length and an
  // 8-byte value. The third piece, the backout count, therefore starts at 48 and is 4 bytes long.
  EXPECT_EQ(WordAt(clr[0]->data(), 16 + 32), 2048 + 32);
  EXPECT_EQ(WordAt(clr[0]->data(), 16 + 36), 4);
  // The largest signed 32-bit value. Adding one more would overflow and could make the count
  // negative, so it has to stop here.
  const int32_t limit = 2147483647;
  ASSERT_EQ(aqpWriteData(&op_, qh_, aqpFILE, &limit, 2048 + 512 + 32, 4), 0u);
  b.first->Flags &= ~aqsSPC_LINKED; /* without a file link only the count is written */
  ASSERT_EQ(aqqReQueueMsg(&op_, qh_, 7, b.first), 0u);
  EXPECT_EQ(WordAt(FileBytes(qh_, 2048 + 512 + 32, 4).data(), 0), limit) << "the count stays at its limit";
  EXPECT_EQ(Log().OfType(aqlT_CLR).size(), 1u) << "a count alone is not logged";
}

TEST_F(LoggedRecords, ACopiedRecordTakesTheOriginalsPlaceInItsChainWithItsExpiry) {
  Message &a = Put({{1, 1}}, Pattern(20), 2, true, 600, 1000);
  Message &b = Put({{2, 1}}, Pattern(20), 2);
  NewExtent(op_, 10, 1);
  // The copy differs from the original only in where it lies: unit 10, at 2048 + 9 * 512 = 6656.
  adtQMSGD target = a.detail;
  target.SpaceIndex = 10;
  Log() = kjmtest::LogFake{};
  std::string buffer(20, '\0');
  ASSERT_EQ(aqqCopyMsg(&op_, qh_, &a.detail, &target, buffer.data()), 0u);
  EXPECT_EQ(LinkAt(36 + 16).Low, 2048 + 9 * 512) << "the head points at the copy";
  RecHdr copy;
  ASSERT_EQ(aqpReadData(&op_, qh_, aqpFILE, &copy, 2048 + 9 * 512, sizeof copy), 0u);
  EXPECT_EQ(copy.Next.Low, 2048 + 512) << "the copy points where the original did";
  // The put time is copied unchanged, so the full 600 must go with it. Storing the roughly 590
  // left after one second would count that second twice and expire the copy early.
  EXPECT_EQ(copy.Expiry, 600) << "the expiry as put, not what remained at the copy";
  EXPECT_EQ(copy.PutTime[1], reinterpret_cast<MessageHeaderPrefix *>(&a.header)->PutTime[1]);
  EXPECT_EQ(FileBytes(qh_, 2048 + 9 * 512 + 448, 20), a.data);
  EXPECT_EQ(op_.Control->PendingValue, 2048) << "the link's old value, for the guard";
  ASSERT_EQ(Log().OfType(aqlT_PUT).size(), 1u);
  EXPECT_EQ(WordAt(Log().OfType(aqlT_PUT)[0]->data(), 8), 36 + 16);
  (void)b;
}

}  // namespace
