// Object locks: the repair of what a killed holder left (its record half
// written, its file lost), the damage mark announced once, unexpected repair
// codes, an unrepairable commit, the lock order, and the object doctor's
// reading of older records.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "lqm/catalogue/persistence_interface.h"
#include "object_fixture.h"

namespace {

using kjmtest::CatalogueNeighbours;
using kjmtest::Child;
using kjmtest::ChildSignal;
using kjmtest::Log;
using kjmtest::ObjectsTest;
using kjmtest::Padded;

// Locks objects whose state was left unfinished and checks what the lock call repairs, logs,
// reports and answers. The unfinished state comes from a child process killed while it holds the
// lock, or from flags, words and files the tests set by hand. The fakes stand in for the queue
// store and the transaction manager and supply their repair results. A warning about a damaged
// object still leaves the caller holding the locks, so those tests unlock afterwards, whereas the
// failures that are checked leave nothing held.
class ObjectLocks : public ObjectsTest {
 protected:
  // The mutex service reports the holder it finds dead.
  void AllowKilledHolder() {
    AllowFfst("XC027042");
    AllowFfst("XC027048");
    AllowFfst("XC027049");
  }
  // Starts at 0, so a mutex counts as held only when the query says so.
  uint32_t Owned(HMTX m) {
    uint32_t owned = 0;
    xcsQueryMutexSem(m, &owned);
    return owned;
  }
  // The process definition's file as a record of that many bytes, eye-catcher and version given.
  void WriteRecord(QHandle *qh, uint32_t length, const char *eye, uint32_t version) {
    // The record begins with the eye-catcher at 0, the version at 4 and a 48-byte name at 8, so
    // the length must be at least 56. The rest stays zero.
    std::string r(length, '\0');
    std::memcpy(&r[0], eye, 4);
    std::memcpy(&r[4], &version, 4);
    std::memcpy(&r[8], Padded("QM1").data(), 48);
    kjmtest::WriteFile(FileOf(qh), r);
    // The stage says that memory cannot be relied on, which makes the next lock read the file just
    // written. The other flags are kept.
    qh->Flags = (qh->Flags & ~aocF_STAGE_MASK) | aocF_STAGE_INCOMPLETE;
  }
};

// argv: root, the process definition's name, "keep" or "lose" its file. Locks
// the object, starts changing its record (stage 0x400, memory updated, file
// not) and dies there.
KJM_CHILD(update_and_die) {
  DapContext context{};
  // Each failure has its own exit code, so joining can be told apart from locking.
  if (!kjmtest::JoinPersistence(argv, &context)) return 10;
  HSHMEMB h = NULL_HSHMEMB;
  const std::string name = Padded(argv[2]);
  if (apiEnquireObject(&context, name.data(), apiOT_PROCESS, nullptr, &h, 1) != 0) return 11;
  QHandle *qh = aocQHandleOf(KJFN_apiEnquireObject, h);
  // The stages bracket the change. While the description is being written the record is marked
  // incomplete, and only afterwards is it marked as complete in memory with the file still due. A
  // later locker can thus tell whether to trust memory or the file.
  qh->Flags = (qh->Flags & ~aocF_STAGE_MASK) | aocF_STAGE_INCOMPLETE;
  kqaSetCharField(qh->Attributes.Process.Description, 64, "written by the dead");
  qh->Flags = (qh->Flags & ~aocF_STAGE_MASK) | aocF_STAGE_FILE_DUE;
  if (std::strcmp(argv[3], "lose") == 0) ::unlink((std::string(qh->Directory) + "/" + qh->FileName).c_str());
  // Signalled last, so the parent kills the child only once the stage, the memory and the file are
  // all in the state the test needs. The pause keeps the lock held until then.
  ChildSignal("changing");
  pause();
  return 0;
}

TEST_F(ObjectLocks, AKilledHoldersHalfWrittenRecordIsLoggedAndWrittenByTheNextLocker) {
  QHandle *p = Create(apiOT_PROCESS, "PROC.KEEP");
  ASSERT_NE(p, nullptr);
  AllowKilledHolder();
  Child child = Child::Start("update_and_die", {root(), "PROC.KEEP", "keep"});
  ASSERT_TRUE(child.WaitFor("changing"));
  child.Kill();
  // The child must be gone before the lock is tried, so that the mutex is found with a dead holder
  // and not a live one.
  child.Wait();
  // Creating the object has logged records already. Counting from here leaves only what the repair
  // logs.
  const size_t before = Log().records.size();
  ASSERT_EQ(apiLockQHandle(&context_, p->Self, apiLOCK_OBJECT), 0u);
  EXPECT_EQ(Types(before), std::vector<uint32_t>{aocREC_UPDATE_ATTRIBUTES}) << "logged before the file";
  EXPECT_NE(kjmtest::ReadFile(FileOf(p)).find("written by the dead"), std::string::npos);
  EXPECT_EQ(p->Flags & aocF_STAGE_MASK, aocF_STAGE_SYNCED);
  EXPECT_EQ(apiUnlockQHandle(&context_, p->Self, apiLOCK_OBJECT), 0u);
  ASSERT_EQ(apiLockQHandle(&context_, p->Self, apiLOCK_OBJECT), 0u);
  EXPECT_EQ(Types(before).size(), 1u) << "a second lock finds nothing to repair";
  EXPECT_EQ(apiUnlockQHandle(&context_, p->Self, apiLOCK_OBJECT), 0u);
}

TEST_F(ObjectLocks, AKilledHoldersLostFileDamagesTheObjectAnnouncedOnce) {
  QHandle *p = Create(apiOT_PROCESS, "PROC.LOSE");
  ASSERT_NE(p, nullptr);
  AllowKilledHolder();
  AllowFfst("AD004001");  // the file layer's report of the lost file
  Child child = Child::Start("update_and_die", {root(), "PROC.LOSE", "lose"});
  ASSERT_TRUE(child.WaitFor("changing"));
  child.Kill();
  child.Wait();
  // The stage says that the file is due, but the child removed it, so the record cannot be written
  // back and the object is marked damaged instead.
  ASSERT_EQ(apiLockQHandle(&context_, p->Self, apiLOCK_BOTH), static_cast<ReturnCode>(arcW_OBJECT_WOUNDED));
  EXPECT_EQ(Owned(p->Mutex), 1u) << "both locks stay held with the warning";
  EXPECT_EQ(Owned(aocProcessData()->CatalogueMutex), 1u);
  EXPECT_EQ(apiUnlockQHandle(&context_, p->Self, apiLOCK_BOTH), 0u);
  // The mark stays, so every later lock answers the warning again. The log is read after this
  // second lock, and its single message shows that the announcement is not repeated.
  EXPECT_EQ(apiLockQHandle(&context_, p->Self, apiLOCK_OBJECT), static_cast<ReturnCode>(arcW_OBJECT_WOUNDED));
  EXPECT_EQ(apiUnlockQHandle(&context_, p->Self, apiLOCK_OBJECT), 0u);
  const std::string log = ErrorLog();
  EXPECT_EQ(Occurrences(log, "AKJ7472"), 1u) << log;
  EXPECT_NE(log.find("PROC.LOSE"), std::string::npos);
}

TEST_F(ObjectLocks, AQueueWhoseStoreRepairFindsItDamagedIsMarkedAndAnswersTheWarning) {
  QHandle *q = Create(apiOT_LOCAL_QUEUE, "REPAIR.Q");
  ASSERT_NE(q, nullptr);
  // The word is set by hand so that the store looks caught in an operation. The lock then calls
  // the store's recovery, for which the fake answers that the queue is damaged.
  q->Store.OpWord = 2;
  CatalogueNeighbours().recoverQueue = arcE_OBJECT_DAMAGED;
  EXPECT_EQ(apiLockQHandle(&context_, q->Self, apiLOCK_OBJECT), static_cast<ReturnCode>(arcW_OBJECT_WOUNDED));
  EXPECT_EQ(apiUnlockQHandle(&context_, q->Self, apiLOCK_OBJECT), 0u);
  EXPECT_EQ(kjmtest::Fakes().tickleOnDamageCalls, 1u) << "its waiting getters are woken";
  EXPECT_EQ(CatalogueNeighbours().Count("aqmDoRecoverQueue"), 1u);
  EXPECT_EQ(apiLockQHandle(&context_, q->Self, apiLOCK_OBJECT), static_cast<ReturnCode>(arcW_OBJECT_WOUNDED));
  EXPECT_EQ(apiUnlockQHandle(&context_, q->Self, apiLOCK_OBJECT), 0u);
  EXPECT_EQ(CatalogueNeighbours().Count("aqmDoRecoverQueue"), 1u) << "a damaged queue is not repaired again";
  EXPECT_EQ(Occurrences(ErrorLog(), "AKJ7472"), 1u);
}

TEST_F(ObjectLocks, AnUnexpectedRepairCodeBecomesTheGenericErrorWithOneReport) {
  QHandle *q = Create(apiOT_LOCAL_QUEUE, "ODD.Q");
  ASSERT_NE(q, nullptr);
  q->TranLockWord = 0x1;
  CatalogueNeighbours().therapyQueue = q;
  // This code is not one the lock passes on as it stands. It is replaced by the generic error, and
  // the single report is the only one raised on the way out.
  CatalogueNeighbours().therapy = 0x20807999u;
  ExpectFfst("AO006005");
  EXPECT_EQ(apiLockQHandle(&context_, q->Self, apiLOCK_BOTH), static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR));
  EXPECT_EQ(FfstProbes().size(), 1u);
  // No unlock follows, because a failure, unlike the damage warning, must leave neither mutex nor
  // flag behind.
  EXPECT_EQ(Owned(aocProcessData()->CatalogueMutex), 0u) << "the catalogue lock goes with the failure";
  EXPECT_EQ(Anchor()->LockFlags, 0u);
}

TEST_F(ObjectLocks, ACommitThatTheTransactionManagerCannotRepairStopsTheQueueManager) {
  QHandle *q = Create(apiOT_LOCAL_QUEUE, "COMMIT.Q");
  ASSERT_NE(q, nullptr);
  q->TranLockWord = 0x2;
  CatalogueNeighbours().therapyQueue = q;
  // The fake leaves the lock word set after its repair, as though the commit could not be
  // finished. The lock then gives up the object's mutex and asks for the whole queue manager to
  // stop.
  CatalogueNeighbours().therapyClears = false;
  ExpectFfst("AO006004");
  EXPECT_EQ(apiLockQHandle(&context_, q->Self, apiLOCK_OBJECT), static_cast<ReturnCode>(xecSTOP_ALL));
  EXPECT_EQ(Owned(q->Mutex), 0u);
  // Repaired: the lock goes through with the mutex given up and taken again around the repair.
  CatalogueNeighbours().therapyClears = true;
  EXPECT_EQ(apiLockQHandle(&context_, q->Self, apiLOCK_OBJECT), 0u);
  EXPECT_EQ(q->TranLockWord, 0u);
  // The count must be 1 although the mutex was taken twice. Counting both would leave the
  // connection seeming to hold a lock after the unlock.
  EXPECT_EQ(Anchor()->ObjectLockCount, 1u);
  EXPECT_EQ(apiUnlockQHandle(&context_, q->Self, apiLOCK_OBJECT), 0u);
}

TEST_F(ObjectLocks, TheCatalogueFlagAloneLeavesTheObjectAndASecondObjectOutOfOrderIsReported) {
  QHandle *a = Create(apiOT_LOCAL_QUEUE, "ORDER.A");
  QHandle *b = Create(apiOT_LOCAL_QUEUE, "ORDER.B");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The object's handle is passed, but with this flag alone its mutex is not touched.
  ASSERT_EQ(apiLockQHandle(&context_, a->Self, apiLOCK_CATALOGUE), 0u);
  EXPECT_EQ(Owned(a->Mutex), 0u);
  EXPECT_EQ(apiUnlockQHandle(&context_, a->Self, apiLOCK_CATALOGUE), 0u);
  ASSERT_EQ(apiLockQHandle(&context_, a->Self, apiLOCK_OBJECT), 0u);
  // The first object is still locked when the second is asked for. This is reported but not
  // refused, so both locks count and both have to be given back.
  ExpectFfst("AO006009");
  EXPECT_EQ(apiLockQHandle(&context_, b->Self, apiLOCK_OBJECT), 0u) << "reported, taken all the same";
  EXPECT_EQ(Anchor()->ObjectLockCount, 2u);
  EXPECT_EQ(apiUnlockQHandle(&context_, b->Self, apiLOCK_OBJECT), 0u);
  EXPECT_EQ(apiUnlockQHandle(&context_, a->Self, apiLOCK_OBJECT), 0u);
  EXPECT_EQ(Anchor()->LockFlags, 0u);
}

TEST_F(ObjectLocks, TheDoctorReadsOlderRecordsAndRefusesOthers) {
  QHandle *p = Create(apiOT_PROCESS, "OLD.PROC");
  ASSERT_NE(p, nullptr);
  struct Case {
    uint32_t length;
    const char *eye;
    uint32_t version;
    ReturnCode expected;
  };
  // The first two records differ only in length, and both are read as version 1. The third is
  // refused with the generic error, while the last, with a foreign eye-catcher, gets the object
  // marked as damaged.
  const Case cases[] = {{636, "LPRA", 1, 0}, {656, "LPRA", 1, 0}, {640, "LPRA", 2, lrcE_UNEXPECTED_ERROR},
                        {656, "XXXX", 2, arcW_OBJECT_WOUNDED}};
  AllowFfst("AO147002");
  AllowFfst("AO069004");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    // The mark would outlast its case and make the next lock answer the warning whatever the file
    // held.
    p->Flags &= ~aocF_DAMAGED;
    WriteRecord(p, c.length, c.eye, c.version);
    const size_t before = Log().records.size();
    EXPECT_EQ(apiLockQHandle(&context_, p->Self, apiLOCK_OBJECT), c.expected);
    EXPECT_EQ(apiUnlockQHandle(&context_, p->Self, apiLOCK_OBJECT), 0u);
    if (c.expected == 0) {
      // An older process record shows the time it was read, in memory only.
      EXPECT_NE(std::string(p->Attributes.Process.AlterationDate, 12), std::string(12, '\0'));
      EXPECT_EQ(p->Attributes.Head.Version, 1u);
      EXPECT_EQ(kjmtest::ReadFile(FileOf(p)).size(), c.length) << "the file is not rewritten";
      // Nothing is logged because the upgrade changes neither the stored record nor its file.
      EXPECT_EQ(Types(before), std::vector<uint32_t>{});
    }
  }
}

TEST_F(ObjectLocks, AnOldQueueManagerRecordIsCompletedUpgradedLoggedAndRewritten) {
  QHandle *qm = NewObject("", apiOT_Q_MGR);
  ASSERT_NE(qm, nullptr);
  // This object was not made through the interface, so its file, directory and length are filled
  // in by hand before the file can be written.
  std::snprintf(qm->FileName, sizeof qm->FileName, "qmanager/QMANAGER");
  std::snprintf(qm->Directory, sizeof qm->Directory, "%s", location_.c_str());
  qm->AttributesLength = kqaQMGR_LENGTH;
  // The file has 300 bytes, fewer than the full length set above. The words read below at 328 and
  // 812 lie beyond its end, so their values can only come from the completion.
  WriteRecord(qm, 300, "LQMA", 2);
  const size_t before = Log().records.size();
  ASSERT_EQ(apiLockQHandle(&context_, qm->Self, apiLOCK_OBJECT), 0u);
  EXPECT_EQ(apiUnlockQHandle(&context_, qm->Self, apiLOCK_OBJECT), 0u);
  const uint8_t *r = qm->Attributes.Bytes;
  uint32_t version = 0, word328 = 0, word812 = 0;
  std::memcpy(&version, r + 4, 4);
  std::memcpy(&word328, r + 328, 4);
  std::memcpy(&word812, r + 812, 4);
  EXPECT_EQ(version, 4u);
  EXPECT_EQ(word328, 1u);
  EXPECT_EQ(word812, 100u);
  // The identifier fills the 48 bytes from 764 up to the word at 812. It is made of QM1_, a
  // ten-character date, an underscore and eight more characters, 4 + 10 + 1 + 8 = 23, so from
  // position 23 on there must be blanks.
  const std::string id(reinterpret_cast<const char *>(r) + 764, 48);
  char date[12], time[8];
  xcsQueryDateTime(xcsTIME_LOCAL, date, time);
  EXPECT_EQ(id.substr(0, 4), "QM1_");
  EXPECT_EQ(id.substr(4, 10), std::string(date, 10));
  EXPECT_EQ(id[14], '_');
  EXPECT_EQ(id.find_first_not_of(' ', 23), std::string::npos) << id;
  EXPECT_EQ(Types(before), std::vector<uint32_t>{aocREC_UPDATE_ATTRIBUTES});
  // Unlike the older process record, this one goes back to disk at its full length, after one log
  // record for the change.
  EXPECT_EQ(kjmtest::ReadFile(FileOf(qm)).size(), kqaQMGR_LENGTH);
}

TEST_F(ObjectLocks, TheReaperOfARepairThatDiedAtWorkStopsTheQueueManager) {
  // Sets the state a process leaves when it dies while repairing someone else's creation. A second
  // repair is not attempted: the lock is refused and the mutex given back.
  aocSessionData()->CatalogueUpdateInProgress = aocUPDATE_REAPING | aocUPDATE_CREATED;
  ExpectFfst("AO073002");
  ExpectFfst("AO073005");
  EXPECT_EQ(aouLockObjectCatalogue(&context_), static_cast<ReturnCode>(xecSTOP_ALL));
  EXPECT_EQ(Owned(aocProcessData()->CatalogueMutex), 0u);
  // Cleared by hand, so that teardown does not meet the unfinished repair.
  aocSessionData()->CatalogueUpdateInProgress = 0;
}

}  // namespace
