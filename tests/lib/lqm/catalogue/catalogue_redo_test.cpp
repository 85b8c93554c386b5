// Redo of the catalogue's records after a crash: objects are made through the
// interface with their records kept by the log fake, the queue manager's
// memory is thrown away, the catalogue is loaded from its file and the kept
// records are replayed through the redo dispatcher, as the restart's redo
// pass hands them over; the start's catalogue lock then runs the reaper.
#include <cstring>
#include <string>
#include <vector>

#include "lqm/catalogue/catalogue_redo.h"
#include "lqm/catalogue/persistence_entry_points.h"
#include "object_fixture.h"

namespace {

using kjmtest::CatalogueNeighbours;
using kjmtest::FileExists;
using kjmtest::Log;
using kjmtest::LoggedRecord;
using kjmtest::ObjectsTest;
using kjmtest::Padded;

class CatalogueRedo : public ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    if (HasFatalFailure()) return;
    CatalogueNeighbours().realCatalogueReplay = true;
  }
  // What survives a crash is the catalogue file, the objects' files and the log: the table is rebuilt from the file.
  void Restart() {
    ASSERT_EQ(aotDeleteHashTable(&context_), 0u);
    ASSERT_EQ(aotCreateHashTable(&context_), 0u);
    DapSessionData *s = aocSessionData();
    s->CatalogueUpdateInProgress = 0;
    s->UpdateObject = NULL_HSHMEMB;
    s->State &= ~aocSTATE_REDO_DONE;
    ASSERT_EQ(aoiLoadIndex(&context_), 0u);
  }
  ReturnCode Replay(const std::vector<LoggedRecord> &records) {
    for (const LoggedRecord &r : records) {
      const ReturnCode rc = apiReplayLogRecord(&context_, reinterpret_cast<const ALRH *>(r.bytes.data()));
      if (rc != 0) return rc;
    }
    return 0;
  }
  // The end of the redo pass: redo done, and the first catalogue lock of the start.
  void EndOfRedo() {
    aocSessionData()->State |= aocSTATE_REDO_DONE;
    ASSERT_EQ(aouLockObjectCatalogue(&context_), 0u);
    ASSERT_EQ(aouUnlockObjectCatalogue(&context_), 0u);
  }
  QHandle *Find(const std::string &name, uint32_t type) {
    QHandle *qh = nullptr;
    const ReturnCode rc = aouLocateEntry(&context_, Padded(name).data(), 48, type, &qh);
    return rc == 0 && (qh->Flags & aocF_NOT_LIVE) == 0 ? qh : nullptr;
  }
  bool Catalogued(uint32_t index) {
    ObjCatSegmentMap map;
    const bool used = aoiLoadSegment(&context_, index / aoiSLOTS, &map) == 0 && map.Status[index % aoiSLOTS] == aoiSLOT_USED;
    adhClose(&context_, aoiCatalogueHandle());
    return used;
  }
  std::vector<LoggedRecord> Records(size_t from, size_t to) {
    return std::vector<LoggedRecord>(Log().records.begin() + static_cast<std::ptrdiff_t>(from),
                                     Log().records.begin() + static_cast<std::ptrdiff_t>(to));
  }
  // A catalogue record of the QID with that body.
  static std::string Record(uint32_t type, const QID &qid, const std::string &body) {
    ALRH h{};
    std::memcpy(h.Eyecatcher, almALRH_EYE, 4);
    h.Version = almALRH_VERSION;
    h.LogRecdOwnr = almOWNER_CATALOGUE;
    h.LogRecdType = type;
    h.Qid = qid;
    h.LogRecdLen = static_cast<uint32_t>(sizeof h + body.size());
    return std::string(reinterpret_cast<const char *>(&h), sizeof h) + body;
  }
};

TEST_F(CatalogueRedo, ACreationWithoutItsCreateCompleteIsUndoneAfterTheRestartAndItsDeletionLogged) {
  const size_t before = Log().records.size();
  QHandle *made = Create(apiOT_PROCESS, "PROC.CUT");
  ASSERT_NE(made, nullptr);
  const std::string file = FileOf(made);
  const std::vector<LoggedRecord> all = Records(before, Log().records.size());
  ASSERT_EQ(Types(before), (std::vector<uint32_t>{aocREC_CREATE_OBJECT, aocREC_UPDATE_ATTRIBUTES, aocREC_CREATE_COMPLETE}));
  // The crash came before Create Complete reached the log.
  Restart();
  ASSERT_EQ(Replay({all[0], all[1]}), 0u);
  QHandle *replayed = nullptr;
  ASSERT_EQ(aouLocateEntry(&context_, Padded("PROC.CUT").data(), 48, apiOT_PROCESS, &replayed), 0u);
  EXPECT_NE(replayed->Flags & aocF_CREATING, 0u) << "being made again";
  EXPECT_EQ(aocSessionData()->CatalogueUpdateInProgress, aocUPDATE_CREATED);
  EXPECT_EQ(hlgLSNValue(replayed->MediaLSN), all[0].lsn);
  const size_t logged = Log().records.size();
  ExpectFfst("AO073002");  // the reaper names the incomplete operation it recovers
  EndOfRedo();
  EXPECT_EQ(Find("PROC.CUT", apiOT_PROCESS), nullptr) << "the reaper deleted it";
  EXPECT_FALSE(FileExists(file));
  EXPECT_EQ(Types(logged), (std::vector<uint32_t>{aocREC_DELETE_OBJECT}));
  EXPECT_EQ(aocSessionData()->CatalogueUpdateInProgress, 0u);
}

TEST_F(CatalogueRedo, AQueueWhoseEntryNeverReachedTheCatalogueFileExistsAfterTheRestartWithEntryAndFile) {
  const size_t before = Log().records.size();
  QHandle *made = Create(apiOT_LOCAL_QUEUE, "Q.LOST");
  ASSERT_NE(made, nullptr);
  const std::string file = FileOf(made);
  const QID qid = made->Qid;
  const std::vector<LoggedRecord> all = Records(before, Log().records.size());
  ASSERT_EQ(all.size(), 2u);
  // The disk kept the log and nothing else of the creation.
  ASSERT_EQ(aoiRemoveEntry(&context_, made), 0u);
  adhClose(&context_, aoiCatalogueHandle());
  ASSERT_EQ(std::remove(file.c_str()), 0);
  Restart();
  ASSERT_EQ(Find("Q.LOST", apiOT_LOCAL_QUEUE), nullptr);
  ASSERT_EQ(Replay(all), 0u);
  EndOfRedo();
  QHandle *qh = Find("Q.LOST", apiOT_LOCAL_QUEUE);
  ASSERT_NE(qh, nullptr);
  EXPECT_EQ(qh->Qid.Hash, qid.Hash);
  EXPECT_EQ(qh->Qid.Counter, qid.Counter);
  EXPECT_EQ(qh->Flags & (aocF_CREATING | aocF_NOT_LIVE | aocF_DAMAGED), 0u);
  EXPECT_TRUE(Catalogued(qh->EntryIndex));
  EXPECT_TRUE(FileExists(file));
  EXPECT_EQ(hlgLSNValue(qh->MediaLSN), all[0].lsn);
  // A second restart over the same log gives the same table, entry and file.
  const uint32_t index = qh->EntryIndex;
  Restart();
  ASSERT_EQ(Replay(all), 0u);
  EndOfRedo();
  qh = Find("Q.LOST", apiOT_LOCAL_QUEUE);
  ASSERT_NE(qh, nullptr);
  EXPECT_EQ(qh->EntryIndex, index);
  EXPECT_TRUE(FileExists(file));
}

TEST_F(CatalogueRedo, AnObjectWhoseRedoDiedBetweenItsCatalogueEntryAndItsFileGetsItsFileBack) {
  const size_t before = Log().records.size();
  QHandle *made = Create(apiOT_PROCESS, "PROC.NOFILE");
  ASSERT_NE(made, nullptr);
  const std::string file = FileOf(made);
  const std::vector<LoggedRecord> all = Records(before, Log().records.size());
  // An earlier restart re-created it as far as its catalogue entry and died.
  ASSERT_EQ(std::remove(file.c_str()), 0);
  Restart();
  ASSERT_EQ(Replay(all), 0u);
  EndOfRedo();
  QHandle *qh = Find("PROC.NOFILE", apiOT_PROCESS);
  ASSERT_NE(qh, nullptr);
  EXPECT_EQ(qh->Flags & (aocF_DAMAGED | aocF_CREATING), 0u) << "not left damaged by its own records";
  EXPECT_TRUE(FileExists(file));
  EXPECT_EQ(kjmtest::ReadFile(file).substr(0, 4), "LPRA") << "the replayed attributes written into it";
}

TEST_F(CatalogueRedo, DeletionsAndAttributeChangesAreReplayedOntoTheirObjects) {
  QHandle *proc = Create(apiOT_PROCESS, "PROC.CHANGED");
  QHandle *gone = Create(apiOT_NAMELIST, "NL.GONE");
  ASSERT_NE(proc, nullptr);
  ASSERT_NE(gone, nullptr);
  const std::string goneFile = FileOf(gone);
  const uint32_t goneIndex = gone->EntryIndex;
  // The change and the deletion reached the log, not the files.
  size_t before = Log().records.size();
  std::memcpy(proc->Attributes.Process.ApplicationId, "/bin/changed", 12);
  ASSERT_EQ(aocLogUpdateAttributes(&context_, proc), 0u);
  ASSERT_EQ(aocLogDeleteObject(&context_, gone), 0u);
  const std::vector<LoggedRecord> records = Records(before, Log().records.size());
  Restart();
  ASSERT_NE(Find("NL.GONE", apiOT_NAMELIST), nullptr);
  ASSERT_EQ(Replay(records), 0u);
  EndOfRedo();
  QHandle *changed = Find("PROC.CHANGED", apiOT_PROCESS);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(std::string(changed->Attributes.Process.ApplicationId, 12), "/bin/changed");
  EXPECT_EQ(changed->Flags & aocF_STAGE_MASK, aocF_STAGE_SYNCED) << "the doctor wrote the file";
  EXPECT_NE(kjmtest::ReadFile(FileOf(changed)).find("/bin/changed"), std::string::npos);
  EXPECT_EQ(Find("NL.GONE", apiOT_NAMELIST), nullptr);
  EXPECT_FALSE(FileExists(goneFile));
  EXPECT_FALSE(Catalogued(goneIndex));
  // Replayed again, the deletion finds nothing and the change nothing new.
  EXPECT_EQ(Replay(records), 0u);
}

TEST_F(CatalogueRedo, RecordsThatCannotBeAppliedAreSkippedOrFailWithAReport) {
  QHandle *proc = Create(apiOT_PROCESS, "PROC.SHORT");
  ASSERT_NE(proc, nullptr);
  const QID missing{proc->Qid.Hash, proc->Qid.Counter + 100};
  const std::string saved(reinterpret_cast<const char *>(proc->Attributes.Bytes), proc->AttributesLength);
  UpdateAttributesHead head{};
  head.Version = 1;
  head.AttributesLength = proc->AttributesLength + 4;
  const std::string tooLong(reinterpret_cast<const char *>(&head), sizeof head);
  CreateObjectBody temporary{};
  temporary.Version = 2;
  std::memcpy(temporary.Name, Padded("AKJ.TEMP.1").data(), 48);
  temporary.NameLength = 48;
  temporary.ObjectType = apiOT_LOCAL_QUEUE;
  temporary.AttributesLength = kqaRecordLength(apiOT_LOCAL_QUEUE);
  temporary.Temporary = 2;
  struct Case {
    const char *what;
    std::string record;
    ReturnCode expected;
    const char *probe;
  };
  const Case cases[] = {
      {"a deletion of an object already gone", Record(aocREC_DELETE_OBJECT, missing, std::string(60, '\0')), 0, nullptr},
      {"a completion of an object already gone", Record(aocREC_CREATE_COMPLETE, missing, std::string(60, '\0')), 0,
       nullptr},
      {"a change of an object already gone", Record(aocREC_UPDATE_ATTRIBUTES, missing, tooLong + std::string(900, 'x')),
       0, nullptr},
      {"attributes longer than the object's record", Record(aocREC_UPDATE_ATTRIBUTES, proc->Qid, tooLong + std::string(900, 'x')),
       lrcE_UNEXPECTED_ERROR, "AO082009"},
      {"a record type the catalogue does not know", Record(0x205, proc->Qid, ""), lrcE_UNEXPECTED_ERROR, "AO082000"},
      {"a temporary dynamic queue", Record(aocREC_CREATE_OBJECT, QID{7, 7},
                                            std::string(reinterpret_cast<const char *>(&temporary), sizeof temporary)),
       0, nullptr},
  };
  ExpectFfst("AO082009");
  ExpectFfst("AO082000");
  AllowFfst("AO003001");  // the dispatcher reports the record whose redo failed
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(aocReplayLogRecord(&context_, reinterpret_cast<const ALRH *>(c.record.data())), c.expected);
  }
  EXPECT_EQ(Find("AKJ.TEMP.1", apiOT_LOCAL_QUEUE), nullptr) << "never re-created";
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(proc->Attributes.Bytes), proc->AttributesLength), saved)
      << "the refused change left the record alone";
}

}  // namespace
