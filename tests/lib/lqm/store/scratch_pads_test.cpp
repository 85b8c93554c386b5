// Scratch pads through the store's entries: the file a creation writes and an
// access reads back, requests clamped into the pad, updates that write the
// other half, log it and flip the selector, the sizes a query needs, the
// refusals of units of work, rollback, load and unload, destruction, and a
// process killed in the middle of an update whose pad the next caller repairs.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../logged_transactions.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/store/scratch_pads.h"
#include "lqm/store/store_log_records.h"
#include "lqm/transactions/transaction_table.h"
#include "store_fixture.h"

namespace {

using kjmtest::Child;
using kjmtest::ChildSignal;
using kjmtest::Log;
using kjmtest::StoreTest;
using kjmtest::WordAt;

// A pad takes 2052 bytes in the file: a 4-byte selector and two halves of 1024 bytes, whatever the
// pad's DataLength. Pad n has its selector at 664 + 2052 * n, half 0 four bytes later (668 for pad
// 0) and half 1 at 1692. Two pads give 664 + 4104 = 4768 bytes. The bare offsets in the tests
// below come from this layout.
constexpr uint32_t kPadFile(uint32_t pads) { return 664 + 2052 * pads; }

// What a query gave back: request is the head as the store corrected it, and size is the length
// the store reported, which can exceed the buffer when the query is refused for room.
struct Reply {
  ReturnCode rc = 0;
  ScratchPadRequest request{};
  std::string data;
  uint32_t size = 0;
};

// A request block of length bytes of data after its 32-byte head.
std::vector<uint8_t> RequestFor(int32_t pad, int32_t offset, int32_t length, const std::string &data, size_t room) {
  // The block starts zeroed, so a query's data area holds nothing that could pass for an answer.
  std::vector<uint8_t> r(aqqPAD_REQUEST_LENGTH + room, 0);
  auto *h = reinterpret_cast<ScratchPadRequest *>(r.data());
  h->Pad = pad;
  h->Offset = offset;
  // The length asked for is independent of data and room, so a test can ask for 100 bytes with
  // room for 99, or pass a negative length.
  h->Length = length;
  std::memcpy(r.data() + aqqPAD_REQUEST_LENGTH, data.data(), std::min(data.size(), room));
  return r;
}

// Gives null when the lookup fails. The name goes through a fixed-length field because the lookup
// takes kqaNAME_LENGTH characters, not a terminated string.
QHandle *LocatePad(DapContext *context, const char *text) {
  char name[kqaNAME_LENGTH];
  kqaSetCharField(name, kqaNAME_LENGTH, text);
  QHandle *qh = nullptr;
  return aotLocateEntryByName(context, name, kqaNAME_LENGTH, apiOT_SCRATCH_PAD, &qh) == 0 ? qh : nullptr;
}

// argv: root, pad name, crash point. Arms the point, then writes "NEW!" at offset 4 of pad 1.
KJM_CHILD(pad_update_until_killed) {
  setenv("KJM_CRASH_POINT", argv[3], 1);
  DapContext context{};
  // Each step that fails exits with its own code. The parent asserts an end by SIGKILL, so an
  // exit, even with 0, fails its test.
  if (!kjmtest::JoinPersistence(argv, &context)) return 10;
  // The store's entries check that the store is started, and this process has a thread anchor of
  // its own to mark.
  aocThreadAnchor(&context)->Store.State = 1;
  QHandle *qh = LocatePad(&context, argv[2]);
  if (qh == nullptr) return 11;
  std::vector<uint8_t> r = RequestFor(1, 4, 4, "NEW!", 4);
  ChildSignal("updating");
  return aqmSetScratchPad(&context, qh, 0, static_cast<uint32_t>(r.size()), r.data()) == 0 ? 0 : 12;
}

/*
 * argv: root, pad name, expected code. Another connection of another process
 * with a unit of work of its own updates pad 1; exit 0 when the update gives
 * the expected code, and its query of the pad's committed contents then reads
 * "committed".
 */
KJM_CHILD(second_unit_of_work) {
  DapContext context{};
  if (!kjmtest::JoinPersistence(argv, &context)) return 10;
  Log().forward = true;
  aocThreadAnchor(&context)->Store.State = 1;
  if (!kjmtest::StartLoggedTransactions(&context, argv[1], false)) return 11;
  QHandle *qh = LocatePad(&context, argv[2]);
  if (qh == nullptr) return 12;
  if (apiSyncPointCheck(&context) != 0) return 13;
  std::vector<uint8_t> r = RequestFor(1, 0, 6, "second", 6);
  const ReturnCode rc = aqmSetScratchPad(&context, qh, aqqPAD_IN_UNIT, static_cast<uint32_t>(r.size()), r.data());
  // The parent prints the expected code with %x, hence base 16.
  if (rc != static_cast<ReturnCode>(std::strtoul(argv[3], nullptr, 16))) return 14;
  // Nine bytes, the length of "committed". The query asks for the current contents alone, so it
  // must read the committed half even while the parent's unit of work holds the pad with "inside"
  // in the other one.
  std::vector<uint8_t> q = RequestFor(1, 0, 9, "", 9);
  uint32_t size = static_cast<uint32_t>(q.size());
  if (aqmQueryScratchPad(&context, qh, aqqPAD_CURRENT, &size, q.data()) != 0) return 15;
  if (std::memcmp(q.data() + aqqPAD_REQUEST_LENGTH, "committed", 9) != 0) return 16;
  // Action 5 backs the unit out, so this process has no unit of work open when it reports that it
  // is done.
  if (apiSyncPoint(&context, nullptr, 0x7FFFFFFF, 0, 5) != 0) return 17;
  // Done: the test ends this process as the queue manager ends a dead connection's.
  ChildSignal("done");
  // pause returns after a handled signal, so the loop is what keeps the process alive until the
  // parent kills it.
  for (;;) pause();
}

class ScratchPads : public StoreTest {
 protected:
  // A scratch-pad object of pads pads of length bytes, created (and accessed) through the store.
  QHandle *NewPad(const std::string &name, int32_t pads, int32_t length, bool logged) {
    // Must be set before the creation below, which logs the file's image. Passing false does not
    // clear the bit: after a logged pad in the same test, the caller has to clear it.
    if (logged) aocSessionData()->State |= aocSTATE_LOG_UP;
    QHandle *qh = NewObject(name, apiOT_SCRATCH_PAD);
    if (qh == nullptr) return nullptr;
    qh->Attributes.ScratchPad.NumRecords = pads;
    qh->Attributes.ScratchPad.DataLength = length;
    std::snprintf(qh->FileName, sizeof qh->FileName, "scratch/%s", name.c_str());
    qh->Store.Flags = 0;
    queues_.push_back(qh);
    ObjectFileHandle h;
    adhBuildHandle(&h, qh->FileName, nullptr, qh->Qid);
    // The file is only made and closed here; aqmCreateScratchPad writes its contents. The checks
    // are EXPECT because a gtest ASSERT cannot be used in a function that returns a value, so
    // after a failure the handle is still returned.
    EXPECT_EQ(adhCreate(&context_, &h, 0), 0u);
    EXPECT_EQ(adhClose(&context_, &h), 0u);
    EXPECT_EQ(aqmCreateScratchPad(&context_, qh, qh->Attributes.Bytes, nullptr, 1), 0u);
    EXPECT_EQ(aqmDoAccessScratchPad(&context_, qh), 0u);
    return qh;
  }
  std::string File(const QHandle *qh) { return kjmtest::ReadFile(location_ + "/" + qh->FileName); }
  // The size goes in as the length of the whole block, head included, and comes back as the length
  // the answer needs.
  Reply Query(QHandle *qh, uint32_t options, int32_t pad, int32_t offset, int32_t length, size_t room = 4096) {
    std::vector<uint8_t> r = RequestFor(pad, offset, length, "", room);
    Reply out;
    out.size = static_cast<uint32_t>(r.size());
    out.rc = aqmQueryScratchPad(&context_, qh, options, &out.size, r.data());
    std::memcpy(&out.request, r.data(), sizeof out.request);
    // Capped at the buffer, since a refused query reports more than it was given: with room 99 the
    // block is 131 bytes and the size comes back as 132. The data is kept only when the query
    // succeeded.
    const size_t n = out.size > aqqPAD_REQUEST_LENGTH ? std::min<size_t>(out.size, r.size()) - aqqPAD_REQUEST_LENGTH : 0;
    out.data.assign(reinterpret_cast<const char *>(r.data()) + aqqPAD_REQUEST_LENGTH, out.rc == 0 ? n : 0);
    return out;
  }
  ReturnCode Update(QHandle *qh, uint32_t options, int32_t pad, int32_t offset, const std::string &data,
                    ScratchPadRequest *back = nullptr) {
    // The block has exactly the room of its data, and Length is the data's size. A test that needs
    // a length out of range builds its own request.
    std::vector<uint8_t> r = RequestFor(pad, offset, static_cast<int32_t>(data.size()), data, data.size());
    const ReturnCode rc = aqmSetScratchPad(&context_, qh, options, static_cast<uint32_t>(r.size()), r.data());
    if (back != nullptr) std::memcpy(back, r.data(), sizeof *back);
    return rc;
  }
  // A failed query gives an empty string, so a comparison with expected contents fails as well.
  std::string Current(QHandle *qh, int32_t pad, int32_t offset, int32_t length) {
    return Query(qh, aqqPAD_CURRENT, pad, offset, length).data;
  }
  // Points straight into the pad array in memory, so a write through it changes what the store
  // sees without touching the file. The array must be loaded: after an unload has released it,
  // QueueBuffer is null.
  ScratchPadElement *Element(QHandle *qh, uint32_t pad) {
    StoreOpContext op = Op(qh);
    return reinterpret_cast<ScratchPadElement *>(static_cast<uint8_t *>(op.QueueBuffer) + pad * aqsPAD_ELEMENT_SIZE);
  }
  // A test notes the number of records before a step and passes it as from, to see just the types
  // that step logged.
  std::vector<uint32_t> Types(size_t from = 0) {
    std::vector<uint32_t> t;
    for (size_t i = from; i < Log().records.size(); ++i) t.push_back(Log().records[i].type());
    return t;
  }
};

TEST_F(ScratchPads, CreationWritesTheWholeFileAndAnAccessReadsItsRecordBack) {
  QHandle *qh = NewPad("PAD.FILE", 2, 512, true);
  ASSERT_NE(qh, nullptr);
  const std::string f = File(qh);
  ASSERT_EQ(f.size(), kPadFile(2));
  EXPECT_EQ(f.substr(0, 4), "AQQP");
  // The six words fill bytes 4 to 27, after the four characters at the start. The last two agree
  // with places used elsewhere in these tests: 664, where the first pad begins, and 28, where the
  // object's record begins.
  const int32_t words[] = {1, 2716, static_cast<int32_t>(aqqQMgrCodedCharSetId()), 546, 664, 28};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(WordAt(f, 4 + 4 * i), words[i]) << "word " << i;
  EXPECT_EQ(f.substr(28, 64), std::string(reinterpret_cast<const char *>(qh->Attributes.Bytes), 64));
  EXPECT_EQ(WordAt(f, 28 + 60), 2) << "pads";
  ASSERT_EQ(Types(), std::vector<uint32_t>{aqlT_QCREATE}) << "the image is logged before it is written";
  EXPECT_EQ(Log().records[0].bytes.find(f.substr(4, 60)) != std::string::npos, true);
  EXPECT_EQ(qh->Store.Flags & (aqsF_SCRATCH_PAD | aqsF_KEEP_OPEN | aqsF_ACCESSED | aqsF_LOGGED),
            aqsF_SCRATCH_PAD | aqsF_KEEP_OPEN | aqsF_ACCESSED | aqsF_LOGGED);
  // An access of the next run takes the record from the file.
  StoreOpContext op = Op(qh);
  aqpClose(&op, qh);
  ASSERT_EQ(aqsReleaseQCtl(&op, qh), 0u);
  // With the accessed flag still set a further access could return at once, and with the count
  // zeroed the 2 expected below can come only from the file.
  qh->Store.Flags = 0;
  qh->Attributes.ScratchPad.NumRecords = 0;
  ASSERT_EQ(aqmDoAccessScratchPad(&context_, qh), 0u);
  EXPECT_EQ(qh->Attributes.ScratchPad.NumRecords, 2);
  EXPECT_EQ(Op(qh).Control->KnownFileLength, kPadFile(2));
}

TEST_F(ScratchPads, RequestsAreClampedIntoThePadAndTheCorrectionsWrittenBack) {
  QHandle *qh = NewPad("PAD.CLAMP", 2, 512, false);
  struct Case {
    int32_t pad, offset, length;
    int32_t padAfter, offsetAfter, lengthAfter;
  };
  // The pads are 512 bytes long. Pad 7 or -1 becomes pad 0, not the nearest one. A negative length
  // means the whole pad. A length that runs past the end is cut, 512 - 100 = 412 and 512 - 500 =
  // 12. An offset of 513 goes back to 0, while 512, just at the end, is kept and leaves a length
  // of 0.
  const Case cases[] = {
      {7, 0, 10, 0, 0, 10},       {1, 100, 2000, 1, 100, 412}, {-1, -5, -1, 0, 0, 512},
      {1, 513, 10, 1, 0, 10},     {1, 512, 10, 1, 512, 0},     {1, 500, 20, 1, 500, 12},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.pad) + "/" + std::to_string(c.offset) + "/" + std::to_string(c.length));
    Reply q = Query(qh, aqqPAD_CURRENT, c.pad, c.offset, c.length);
    ASSERT_EQ(q.rc, 0u);
    EXPECT_EQ(q.request.Pad, c.padAfter);
    EXPECT_EQ(q.request.Offset, c.offsetAfter);
    EXPECT_EQ(q.request.Length, c.lengthAfter);
    // 512 bytes of data cover the longest length a case is clamped to, and the head carries the
    // case's raw length, which Update would replace with the data's size.
    std::vector<uint8_t> r = RequestFor(c.pad, c.offset, c.length, std::string(512, 'x'), 512);
    EXPECT_EQ(aqmSetScratchPad(&context_, qh, 0, static_cast<uint32_t>(r.size()), r.data()), 0u);
    const auto *back = reinterpret_cast<const ScratchPadRequest *>(r.data());
    EXPECT_EQ(back->Pad, c.padAfter);
    EXPECT_EQ(back->Length, c.lengthAfter);
  }
}

TEST_F(ScratchPads, AnUpdateWritesTheOtherHalfLogsItAndFlipsTheSelector) {
  QHandle *qh = NewPad("PAD.UPDATE", 2, 64, true);
  // Taken after NewPad, whose creation has already logged a record.
  const size_t before = Log().records.size();
  ASSERT_EQ(Update(qh, aqqPAD_MARK, 1, 0, "AAAAAAAA"), 0u);
  std::string f = File(qh);
  // 664 + 2052 is the selector of pad 1. A new pad starts on half 0, so its first update goes to
  // half 1.
  EXPECT_EQ(WordAt(f, 664 + 2052), 1) << "half 1 is current";
  EXPECT_EQ(f.substr(1692 + 2052, 8), "AAAAAAAA");
  EXPECT_EQ(WordAt(f, 664), 0) << "pad 0 untouched";
  ASSERT_EQ(Types(before), std::vector<uint32_t>{aqlT_SCRATCH_PAD});
  const kjmtest::LoggedRecord &r = Log().records[before];
  EXPECT_EQ(r.flags & almLOG_FORCE, almLOG_FORCE) << "outside a unit of work";
  // The checks below address the record's body, which begins 192 bytes into the logged bytes.
  const std::string body = r.bytes.substr(192);
  EXPECT_EQ(WordAt(body, 4), 24) << "the update's operation, as a restart rebuilds its entry: a pad update that stays";
  EXPECT_EQ(WordAt(body, 8), 1) << "pad 1";
  EXPECT_EQ(WordAt(body, 20), 1) << "the new selector";
  // The whole 64 bytes of the pad are logged, not just the eight that were changed.
  EXPECT_EQ(body.substr(32, 64), f.substr(1692 + 2052, 64)) << "the half as the file holds it";
  // A second update of part of the pad keeps the rest of it.
  const size_t second = Log().records.size();
  ASSERT_EQ(Update(qh, 0, 1, 2, "bb"), 0u);
  ASSERT_EQ(Types(second), std::vector<uint32_t>{aqlT_SCRATCH_PAD});
  EXPECT_EQ(WordAt(Log().records[second].bytes.substr(192), 4), 8) << "a pad update without the mark";
  f = File(qh);
  EXPECT_EQ(WordAt(f, 664 + 2052), 0);
  // The update went back to half 0 and flipped the selector to 0. Half 0 did not hold the first
  // update, so the kept characters around "bb" were carried over from half 1.
  EXPECT_EQ(f.substr(668 + 2052, 8), "AAbbAAAA");
  EXPECT_EQ(Current(qh, 1, 0, 8), "AAbbAAAA");
  // OpWord is nonzero while an update is in progress, so both words must be zero once it has
  // ended.
  EXPECT_EQ(qh->Store.OpWord, 0u);
  EXPECT_EQ(qh->Store.RecoveryBits, 0u);
  // Without the log the selector write itself is forced; nothing is logged.
  QHandle *plain = NewPad("PAD.PLAIN", 1, 16, false);
  // The log bit is still set from the first pad, and the new pad may carry the logged flag because
  // of it. Both are cleared before the update.
  aocSessionData()->State &= ~aocSTATE_LOG_UP;
  plain->Store.Flags &= ~aqsF_LOGGED;
  const size_t now = Log().records.size();
  ASSERT_EQ(Update(plain, 0, 0, 0, "plain"), 0u);
  EXPECT_EQ(Log().records.size(), now);
  EXPECT_EQ(WordAt(File(plain), 664), 1);
  EXPECT_EQ(Current(plain, 0, 0, 5), "plain");
}

TEST_F(ScratchPads, AQueryNeedsRoomForWhatItReturns) {
  QHandle *qh = NewPad("PAD.SIZE", 1, 100, false);
  ASSERT_EQ(Update(qh, 0, 0, 0, std::string(100, 'c')), 0u);
  struct Case {
    uint32_t options;
    size_t room;
    ReturnCode rc;
    uint32_t needed;
  };
  // The head takes 32 bytes and the contents 100. Options 0 return the head alone, so no room for
  // data is needed. 99 bytes of room are one short of 132, and the refusal still reports 132.
  const Case cases[] = {
      {0, 0, 0, 32},
      {aqqPAD_CURRENT, 99, lrcE_BUFFER_LENGTH_ERROR, 132},
      {aqqPAD_CURRENT, 100, 0, 132},
      {aqqPAD_CURRENT | aqqPAD_UNCOMMITTED, 100, 0, 132},  // no uncommitted update: once only
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options * 1000 + c.room);
    Reply q = Query(qh, c.options, 0, 0, 100, c.room);
    EXPECT_EQ(q.rc, c.rc);
    EXPECT_EQ(q.size, c.needed);
    if (c.rc == 0) {
      EXPECT_EQ(std::string(q.request.ResultEye, 4), "LIBR");
      EXPECT_EQ(q.request.ResultValue, 38u);
      EXPECT_EQ(q.request.HolderWords[2], 0u);
    }
  }
}

TEST_F(ScratchPads, UpdatesAreRefusedWithoutUnitsOfWorkOrWhileAnotherHoldsThePad) {
  QHandle *qh = NewPad("PAD.UOW", 2, 32, true);
  ASSERT_EQ(Update(qh, 0, 0, 0, "committed"), 0u);
  const std::string file = File(qh);
  // Without the transaction manager.
  EXPECT_EQ(Update(qh, aqqPAD_IN_UNIT, 0, 0, "x"), static_cast<ReturnCode>(arcE_SYNCPOINT_NOT_AVAILABLE));
  // Only the state bit is raised and no transaction manager runs, so the unit of work that holds
  // the pad is made up by writing its marks into the element.
  aocSessionData()->State |= aocSTATE_TRANSACTIONS_UP;
  // Another unit of work holds pad 0 with its update in the other half.
  ScratchPadElement *e = Element(qh, 0);
  const int32_t committedHalf = e->Selector;
  std::memcpy(e->Half[1 - committedHalf], "uncommitted", 11);
  // While a pad is held its selector already names the uncommitted half, and the committed
  // contents are in the other one. Readers must therefore look at the held flag before they trust
  // the selector.
  e->Selector = 1 - committedHalf;  // as the update's completion leaves it
  e->Flags = aqqPAD_HELD;
  e->Holder = qh->Self;
  EXPECT_EQ(Update(qh, aqqPAD_IN_UNIT, 0, 0, "second"), static_cast<ReturnCode>(lrcE_OBJECT_IN_USE));
  Reply q = Query(qh, aqqPAD_CURRENT | aqqPAD_UNCOMMITTED, 0, 0, 11);
  ASSERT_EQ(q.rc, 0u);
  // Two pieces of 11 bytes follow the head, first the committed contents and then the uncommitted.
  // "committed" has nine characters, so its piece ends in two zero bytes, which is why the
  // expected string is given its length.
  EXPECT_EQ(q.size, 32u + 22u) << "the uncommitted contents as well";
  EXPECT_EQ(q.data.substr(0, 11), std::string("committed\0\0", 11));
  EXPECT_EQ(q.data.substr(11), "uncommitted");
  EXPECT_EQ(q.request.HolderWords[0] | q.request.HolderWords[1] | q.request.HolderWords[2], 0u)
      << "a holder that is no unit of work's block names none";
  EXPECT_EQ(Update(qh, 0, 0, 0, "outside"), static_cast<ReturnCode>(lrcE_OBJECT_IN_USE)) << "nor outside one";
  // The made-up holder was written to memory alone, so a difference here could come only from a
  // refused update.
  EXPECT_EQ(File(qh), file) << "nothing changed";
  // Takes the made-up holder away again: the selector goes back to the committed half and the pad
  // is free.
  e->Selector = committedHalf;
  e->Flags = 0;
  aocSessionData()->State &= ~aocSTATE_TRANSACTIONS_UP;
}

TEST_F(ScratchPads, RollbackMakesTheOtherHalfCurrentAndLogsTheCompensation) {
  QHandle *qh = NewPad("PAD.BACK", 3, 16, true);
  ASSERT_EQ(Update(qh, 0, 2, 0, "new"), 0u);
  ASSERT_EQ(Element(qh, 2)->Selector, 1);
  const size_t before = Log().records.size();
  StoreOpContext op = Op(qh);
  // Called directly, without a unit of work. The update of pad 2 left its old contents in half 0,
  // so going back needs no data, only the selector turned from 1 to 0.
  ASSERT_EQ(aqqRollbackScratchPad(&op, qh, 2 * 16 + 1), 0u);
  EXPECT_EQ(Element(qh, 2)->Selector, 0);
  ASSERT_EQ(Types(before), std::vector<uint32_t>{aqlT_CLR});
  const std::string body = Log().records[before].bytes.substr(192);
  // For pad 2 that is 664 + 4104 = 4768. The record covers the four bytes of the selector and
  // carries the value 0 for them.
  EXPECT_EQ(WordAt(body, 16), static_cast<int32_t>(664 + 2 * 2052)) << "the selector's place";
  EXPECT_EQ(WordAt(body, 20), 4);
  EXPECT_EQ(WordAt(body, 24), 0) << "the restored selector";
}

TEST_F(ScratchPads, LoadAndUnloadKeepThePadArrayWhileItIsHeldAndDestructionMarksTheFile) {
  QHandle *qh = NewPad("PAD.LOAD", 2, 16, false);
  ASSERT_EQ(aqmLoadScratchPad(&context_, qh), 0u);
  EXPECT_NE(qh->Store.Flags & aqsF_KERNEL_LOADED, 0u);
  EXPECT_NE(Op(qh).QueueBuffer, nullptr);
  // Stands in for a unit of work's hold. The unload then drops the kernel's flag but must keep the
  // array, which is where the uncommitted update is known.
  qh->Store.Flags |= aqsF_PAD_UNCOMMITTED;
  ASSERT_EQ(aqmUnloadScratchPad(&context_, qh), 0u);
  EXPECT_EQ(qh->Store.Flags & aqsF_KERNEL_LOADED, 0u);
  EXPECT_NE(Op(qh).QueueBuffer, nullptr) << "held by a unit of work";
  qh->Store.Flags &= ~aqsF_PAD_UNCOMMITTED;
  // The kernel's flag is already off, yet this second unload still has work to do: with the hold
  // gone it releases the array.
  ASSERT_EQ(aqmUnloadScratchPad(&context_, qh), 0u);
  EXPECT_EQ(Op(qh).QueueBuffer, nullptr) << "released";
  // No load comes first; the update brings the array back by itself.
  ASSERT_EQ(Update(qh, 0, 1, 0, "after"), 0u);
  EXPECT_EQ(Current(qh, 1, 0, 5), "after") << "read from the file again";
  ASSERT_EQ(aqmDestroyScratchPad(&context_, qh), 0u);
  // Destruction overwrites the first character of "AQQP", so the file is no longer taken for a
  // live pad's by its start.
  EXPECT_EQ(File(qh).substr(0, 4), "?QQP");
  EXPECT_EQ(qh->Store.Flags & aqsF_QCTL_BUILT, 0u);
}

TEST_F(ScratchPads, AnUpdateKilledHalfWayIsUndoneOrFinishedByTheNextCaller) {
#if !KJM_CRASH_POINTS
  // GTEST_SKIP returns from the test. Without crash points the child would finish its update and
  // the check for SIGKILL below would fail.
  GTEST_SKIP() << "built without crash points";
#endif
  struct Point {
    const char *name;
    bool finished; /* the new half is current afterwards */
  };
  // A process killed at either of the first two points has its update undone, and one killed at
  // the third has it finished. Where the selector had already been written, undoing must also put
  // the file's selector back.
  const Point points[] = {{"pad-update-half-written", false},
                          {"pad-update-selector-written", false},
                          {"pad-update-completing", true}};
  int n = 0;
  for (const Point &p : points) {
    for (const bool logged : {false, true}) {
      SCOPED_TRACE(std::string(p.name) + (logged ? " logged" : ""));
      const std::string name = "PAD.CUT." + std::to_string(++n);
      // The previous round's logged pad left the log bit set.
      if (!logged) aocSessionData()->State &= ~aocSTATE_LOG_UP;
      QHandle *qh = NewPad(name, 2, 16, logged);
      // This fills all 16 bytes, so that the outcome shows both the four new characters and those
      // around them. It also flips pad 1 to half 1, so the update that is killed works on half 0.
      ASSERT_EQ(Update(qh, 0, 1, 0, "oldoldoldoldold!"), 0u);
      const int32_t before = WordAt(File(qh), 664 + 2052);
      Child c = Child::Start("pad_update_until_killed", {root(), name, p.name});
      const int status = c.Wait();
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
      ASSERT_NE(qh->Store.OpWord, 0u) << "the dead process left its update in progress";
      // Must be counted before the query on the next line, because that query is the next caller
      // and does the repair, including any record it logs.
      const size_t records = Log().records.size();
      const std::string now = Current(qh, 1, 0, 16);
      // "NEW!" at offset 4 replaces characters 4 to 7: "oldo", then "NEW!", then the remaining
      // "doldold!".
      EXPECT_EQ(now, p.finished ? "oldoNEW!doldold!" : "oldoldoldoldold!");
      EXPECT_EQ(WordAt(File(qh), 664 + 2052), p.finished ? 1 - before : before) << "file and memory agree";
      EXPECT_EQ(qh->Store.OpWord, 0u);
      EXPECT_EQ(qh->Store.RecoveryBits, 0u);
      // An undone update of a logged pad tells redo with a compensation record.
      EXPECT_EQ(Types(records), (logged && !p.finished ? std::vector<uint32_t>{aqlT_CLR} : std::vector<uint32_t>{}));
      // The pad goes on working.
      ASSERT_EQ(Update(qh, 0, 1, 0, "fresh"), 0u);
      EXPECT_EQ(Current(qh, 1, 0, 5), "fresh");
    }
  }
}

// Over a running log and transaction manager: pad updates inside the connection's unit of work.
class PadUnitsOfWork : public kjmtest::WithLoggedTransactions<ScratchPads> {
 protected:
  ReturnCode UpdateInUnit(QHandle *qh, int32_t pad, const std::string &data) {
    // Makes sure the connection has a unit of work before the update asks to join it. It also
    // succeeds when the unit is already open, as with the second update in one round.
    EXPECT_EQ(apiSyncPointCheck(&context_), 0u);
    return Update(qh, aqqPAD_IN_UNIT, pad, 0, data);
  }
  // Action 4 commits the unit of work and 5 backs it out.
  ReturnCode SyncPoint(int32_t action) { return apiSyncPoint(&context_, nullptr, 0x7FFFFFFF, 0, action); }
};

TEST_F(PadUnitsOfWork, AnUpdateHeldByAUnitOfWorkIsSeenAsUncommittedAndEndsWithIt) {
  QHandle *qh = NewPad("PAD.UNIT", 2, 16, true);
  ASSERT_EQ(Update(qh, 0, 1, 0, "committed"), 0u);
  struct Case {
    int32_t action;
    const char *after;
  };
  // The rounds share one pad, and each begins with what the update at the end of the round before
  // it left there.
  for (const Case c : {Case{4, "inside"}, Case{5, "inside"}, Case{5, "committed"}}) {
    SCOPED_TRACE(c.action);
    const std::string before = Current(qh, 1, 0, 9);
    ASSERT_EQ(UpdateInUnit(qh, 1, "inside"), 0u);
    EXPECT_EQ(Current(qh, 1, 0, 9), before) << "others read the committed half";
    Reply q = Query(qh, aqqPAD_CURRENT | aqqPAD_UNCOMMITTED, 1, 0, 6);
    ASSERT_EQ(q.rc, 0u);
    EXPECT_EQ(q.data.substr(6), "inside") << "and may ask for the uncommitted one";
    // Read while the unit still holds the pad. Unlike a made-up holder, this one leads to a
    // transaction's block, from which the three holder words must come.
    const TCB *tcb = attTCBAddress(Element(qh, 1)->Holder);
    ASSERT_NE(tcb, nullptr);
    EXPECT_EQ(q.request.HolderWords[0], tcb->FirstNumber.High) << "the unit's number, as its resolution takes it";
    EXPECT_EQ(q.request.HolderWords[1], tcb->FirstNumber.Low);
    EXPECT_EQ(q.request.HolderWords[2], tcb->TranState);
    EXPECT_NE(qh->Store.Flags & aqsF_PAD_UNCOMMITTED, 0u);
    // A second update, in a unit of work or not, waits until the first ends.
    EXPECT_EQ(UpdateInUnit(qh, 1, "second"), static_cast<ReturnCode>(lrcE_OBJECT_IN_USE));
    // The child expects to read "committed", which holds only in this first round; from then on
    // the pad begins with "inside".
    if (c.action == 4) {
      // Another process's unit of work too.
      char code[16];
      std::snprintf(code, sizeof code, "%x", static_cast<unsigned>(lrcE_OBJECT_IN_USE));
      Child other = Child::Start("second_unit_of_work", {root(), "PAD.UNIT", code});
      // The child exits early if one of its checks fails and then never signals. It is killed only
      // after the wait, or its checks could be cut short.
      EXPECT_TRUE(other.WaitFor("done")) << "refused while this unit of work holds the pad";
      other.Kill();
      other.Wait();
    }
    EXPECT_EQ(Update(qh, 0, 1, 0, "second"), static_cast<ReturnCode>(lrcE_OBJECT_IN_USE));
    // The refused updates must not have spoiled the unit of work, which still ends normally.
    ASSERT_EQ(SyncPoint(c.action), 0u);
    EXPECT_EQ(Current(qh, 1, 0, 6), c.action == 4 ? std::string("inside") : before.substr(0, 6));
    EXPECT_EQ(qh->Store.Flags & aqsF_PAD_UNCOMMITTED, 0u);
    // The file agrees with memory: the next load reads the same pad.
    const int32_t selector = Element(qh, 1)->Selector;
    EXPECT_EQ(WordAt(File(qh), 664 + 2052), selector);
    // Succeeds only if the hold is gone, and leaves the contents the next round starts from.
    EXPECT_EQ(Update(qh, 0, 1, 0, c.after), 0u) << "free again";
  }
}

}  // namespace
