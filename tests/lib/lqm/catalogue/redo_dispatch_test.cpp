/*
 * The redo dispatcher: each owner's records reach their owner, a deleted or
 * damaged queue's store records are passed over, a queue the store finds
 * damaged is marked and redo goes on, and records of a transaction move its
 * LSNs until the redo pass ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lqm/catalogue/persistence_entry_points.h"
#include "object_fixture.h"

using namespace kjmtest;

namespace {

// Hand-built log records go straight to apiReplayLogRecord here, and the outcome is read from
// CatalogueNeighbours(): its calls list shows which owner was reached, and its preset codes decide
// what that owner answers. Anything preset by a test stays in force for its later replays until it
// is set again.
class RedoDispatch : public ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    if (HasFatalFailure()) return;
    queue_ = NewObject("REDO.Q", apiOT_LOCAL_QUEUE);
    ASSERT_NE(queue_, nullptr);
  }
  // A record of the owner and type with 16 data bytes, of the fixture's queue.
  std::vector<uint8_t> Record(uint32_t owner, uint32_t type, uint64_t lsn = 0) {
    // The header is followed by 16 filler bytes of 0x5A, and LogRecdLen below counts both parts,
    // so the length in the header agrees with the buffer.
    std::vector<uint8_t> r(sizeof(ALRH) + 16, 0x5A);
    ALRH h{};
    std::memcpy(h.Eyecatcher, almALRH_EYE, 4);
    h.Version = almALRH_VERSION;
    h.LogRecdLen = static_cast<uint32_t>(r.size());
    h.LogRecdOwnr = owner;
    h.LogRecdType = type;
    // With the null transaction id a record belongs to no transaction, so by default it moves no
    // LSNs. A test that needs a transaction overwrites this field.
    std::memcpy(&h.Tranid, aocSessionData()->NullXTranid, sizeof h.Tranid);
    h.Qid = queue_->Qid;
    // The LSN is stored with its most significant byte first. For 0x1234 the loop puts 0x34 in
    // Bytes[7], 0x12 in Bytes[6] and zeros in the rest.
    for (int i = 7; i >= 0; --i, lsn >>= 8) h.ThisLSN.Bytes[i] = static_cast<uint8_t>(lsn);
    std::memcpy(r.data(), &h, sizeof h);
    return r;
  }
  // The pointer looks into the vector's own storage, so writing through it edits the record in
  // place. It must not be kept past a resize or the end of the vector.
  static ALRH *Header(std::vector<uint8_t> &r) { return reinterpret_cast<ALRH *>(r.data()); }
  ReturnCode Replay(std::vector<uint8_t> &r) { return apiReplayLogRecord(&context_, Header(r)); }
  // The whole flags word is replaced, not one bit of it: it becomes 1 or 0.
  void MediaReplay(bool on) { Anchor()->ReplayFlags = on ? 0x1u : 0u; }

  QHandle *queue_ = nullptr;
};

TEST_F(RedoDispatch, EachOwnersRecordsReachTheirOwnerAndMediaRecordsOnlyAMediaRecovery) {
  struct Case {
    uint32_t owner, type;
    bool media;
    const char *call; /* the owner's replay called, or null */
    ReturnCode result;
  };
  const Case cases[] = {
      {0x100, 0x101, false, "aqmReplayLog", 0},
      {0x200, 0x201, false, "aocReplayLogRecord", 0},
      {0x200, 0x207, false, "aocReplayLogRecord", 0},
      {0x200, 0x207, true, nullptr, 0},  // a rebuild writes its own media status
      {0x300, 0x301, false, "atmReplayLogRecord", 0},
      {0x400, 0x401, false, nullptr, 0},
      // Start and Stop Queue Manager with the 16 bytes of bodies of an older log: redo takes nothing from them.
      {0x400, 0x403, false, nullptr, 0},
      {0x400, 0x404, false, nullptr, 0},
      {0x500, 0x501, false, nullptr, 0},
      {0x500, 0x501, true, "aomReplayLogRecord", 0},
      {0x700, 0x701, false, nullptr, lrcE_UNEXPECTED_ERROR},
  };
  ExpectFfst("AO028001");  // the unknown owner, with its record
  for (const Case &c : cases) {
    // Emptied for each row, because the comparison below is with the whole list of calls.
    CatalogueNeighbours().calls.clear();
    MediaReplay(c.media);
    std::vector<uint8_t> r = Record(c.owner, c.type);
    EXPECT_EQ(Replay(r), c.result) << std::hex << c.type << " media " << c.media;
    // A row with a null call expects an empty list, so it fails if the dispatcher reaches any
    // recorded neighbour, not just the wrong one.
    const std::vector<std::string> expected = c.call != nullptr ? std::vector<std::string>{c.call}
                                                                : std::vector<std::string>{};
    EXPECT_EQ(CatalogueNeighbours().calls, expected) << std::hex << c.type << " media " << c.media;
  }
}

TEST_F(RedoDispatch, AStoreRecordOfADeletedQueueIsPassedOverAndADamagedQueueOnlyRebuilt) {
  std::vector<uint8_t> r = Record(0x100, 0x101);
  // The changed counter gives the record a Qid that differs from that of the fixture's queue,
  // while the queue itself stays as it was.
  Header(r)->Qid.Counter += 1000;  // a queue deleted later in the log
  EXPECT_EQ(Replay(r), 0u);
  // The mark is set by hand. The next record carries the queue's true Qid, so only the mark can be
  // the reason it is passed over.
  queue_->Flags |= aocF_DAMAGED;
  std::vector<uint8_t> d = Record(0x100, 0x101);
  EXPECT_EQ(Replay(d), 0u);
  // This zero covers both replays above, the one for the unknown Qid and the one for the marked
  // queue.
  EXPECT_EQ(CatalogueNeighbours().Count("aqmReplayLog"), 0u);
  MediaReplay(true);
  EXPECT_EQ(Replay(d), 0u);
  EXPECT_EQ(CatalogueNeighbours().Count("aqmReplayLog"), 1u) << "the media recovery rebuilds it";
  EXPECT_EQ(Occurrences(ErrorLog(), "AKJ7472"), 0u) << "nothing new was marked";
}

TEST_F(RedoDispatch, AQueueTheStoreFindsDamagedIsMarkedOnceAndRedoGoesOn) {
  // The store's answer is preset to damage, yet the dispatcher has to return 0 so that redo can go
  // on to the next record.
  CatalogueNeighbours().replayStore = arcE_OBJECT_DAMAGED;
  std::vector<uint8_t> r = Record(0x100, 0x101);
  EXPECT_EQ(Replay(r), 0u);
  EXPECT_NE(queue_->Flags & aocF_DAMAGED, 0u);
  // The store would answer damage again, but the flag set by the first replay keeps this one from
  // reaching it. That is why both the call count and the message count stay at 1.
  EXPECT_EQ(Replay(r), 0u);
  EXPECT_EQ(CatalogueNeighbours().Count("aqmReplayLog"), 1u) << "the queue's later records find the mark";
  EXPECT_EQ(Occurrences(ErrorLog(), "AKJ7472"), 1u) << ErrorLog();
}

TEST_F(RedoDispatch, AnUnexpectedCodeFromAnOwnerStopsRedoWithTheRecordReported) {
  ExpectFfst("AO028000");  // the store's unexpected code
  ExpectFfst("AO028001");  // the failing record
  // This code is not one the dispatcher lets through: it comes back as the generic error, with one
  // report for the code and one for the record.
  CatalogueNeighbours().replayStore = arcE_FILE_ERROR;
  std::vector<uint8_t> r = Record(0x100, 0x101);
  EXPECT_EQ(Replay(r), lrcE_UNEXPECTED_ERROR);
  // The store's preset is still in force but plays no part, since a 0x200 record goes to the
  // catalogue's own replay.
  CatalogueNeighbours().replayCatalogue = xecSTOP_ALL;
  std::vector<uint8_t> c = Record(0x200, 0x201);
  EXPECT_EQ(Replay(c), static_cast<ReturnCode>(xecSTOP_ALL)) << "a stop passes as it is";
}

TEST_F(RedoDispatch, RecordsOfATransactionMoveItsLSNsUntilTheRedoPassEnds) {
  // LSNs are moved only while this flag is off, so it is cleared to put the session inside the
  // redo pass.
  aocSessionData()->State &= ~aocSTATE_REDO_DONE;
  // Builds a record whose transaction id is no longer the null one. Every record made here carries
  // the same id, so they all belong to one transaction.
  auto named = [&](uint32_t owner, uint32_t type, uint64_t lsn) {
    std::vector<uint8_t> r = Record(owner, type, lsn);
    Header(r)->Tranid.Version = 1;
    Header(r)->Tranid.TranType = 1;
    Header(r)->Tranid.Data[3] = 7;
    return r;
  };
  std::vector<uint8_t> put = named(0x100, 0x101, 0x1234), ended = named(0x300, 0x304, 0x1300),
                       gone = named(0x300, 0x307, 0x1400), unnamed = Record(0x100, 0x101, 0x1500);
  // Four records are replayed and one moves the LSNs: the 0x304 and 0x307 records name the
  // transaction but leave its LSNs alone, and the last record names none.
  EXPECT_EQ(Replay(put), 0u);
  EXPECT_EQ(Replay(ended), 0u);
  EXPECT_EQ(Replay(gone), 0u);
  EXPECT_EQ(Replay(unnamed), 0u);
  // The braces make a vector with the single element 0x1234, not one of that many elements.
  EXPECT_EQ(CatalogueNeighbours().replayLSNs, std::vector<uint64_t>{0x1234});
  EXPECT_EQ(CatalogueNeighbours().lastLSNs, std::vector<uint64_t>{0x1234});

  // A transaction that can't be located is no error during redo, whereas the failed update below
  // stops it.
  CatalogueNeighbours().locateTransaction = arcE_XAER_NOTA;
  EXPECT_EQ(Replay(put), 0u) << "a record of a transaction that is over";
  CatalogueNeighbours().locateTransaction = 0;
  CatalogueNeighbours().updateTransaction = arcE_BAD_PARAMETER;
  ExpectFfst("AO028002");
  EXPECT_EQ(Replay(put), lrcE_UNEXPECTED_ERROR);

  CatalogueNeighbours().updateTransaction = 0;
  aocSessionData()->State |= aocSTATE_REDO_DONE;
  // The count runs on through the whole test, so it is saved here and compared after the replay
  // instead of being checked against zero.
  const size_t located = CatalogueNeighbours().Count("atmLocateTransaction");
  EXPECT_EQ(Replay(put), 0u);
  EXPECT_EQ(CatalogueNeighbours().Count("atmLocateTransaction"), located) << "the undo pass keeps its own";
}

}  // namespace
