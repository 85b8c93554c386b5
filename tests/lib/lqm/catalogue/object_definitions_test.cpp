// Object definitions through the persistence interface: every kind created,
// found, changed and deleted with its log records, catalogue entry and file;
// name clashes, left-over files, objects in use, missing files, lock modes,
// the undo of a creation that failed half way, and name translation.
#include <cstring>
#include <string>
#include <vector>

#include "lqm/catalogue/persistence_interface.h"
#include "shared_memory_sets.h"
#include "object_fixture.h"

namespace {

using kjmtest::CatalogueNeighbours;
using kjmtest::FileExists;
using kjmtest::Log;
using kjmtest::ObjectsTest;
using kjmtest::Padded;

class ObjectDefinitions : public ObjectsTest {
 protected:
  // Reads the catalogue itself and not the QHandle's flags. The quotient of the entry index gives
  // the segment and the remainder the slot: if a segment had 10 slots, entry 23 would be slot 3 of
  // segment 2. When the segment cannot be loaded the map is not looked at and the answer is false.
  bool Catalogued(const QHandle *qh) {
    ObjCatSegmentMap map;
    const bool used = aoiLoadSegment(&context_, qh->EntryIndex / aoiSLOTS, &map) == 0 &&
                      map.Status[qh->EntryIndex % aoiSLOTS] == aoiSLOT_USED;
    // Closes the catalogue's handle after the look, whether or not the load succeeded, so that the
    // helper leaves nothing open for the next call.
    adhClose(&context_, aoiCatalogueHandle());
    return used;
  }
  // Deletion is called with both the object and the catalogue locked. A successful deletion
  // releases both locks itself, so the helper unlocks only after a failure; unlocking after a
  // success would also read a QHandle that is gone.
  ReturnCode Delete(QHandle *qh) {
    EXPECT_EQ(apiLockQHandle(&context_, qh->Self, apiLOCK_BOTH), 0u);
    const ReturnCode rc = apiDeleteObject(&context_, qh->Self);
    if (rc != 0) apiUnlockQHandle(&context_, qh->Self, apiLOCK_BOTH);
    return rc;
  }
  // Blocks now allocated in the CatalogueSet.
  uint32_t CatalogueBlocks() {
    // Only differences matter: a test takes the count before and after an operation, and a block
    // that was not given back shows as a higher number.
    std::vector<xcsSetBlock> list(4096);
    uint32_t count = 0;
    EXPECT_EQ(xcsListMemBlocks(aocSessionData()->CatalogueSet, list.data(), static_cast<uint32_t>(list.size()), &count),
              0u);
    return count;
  }
  // Gives the mutex's own count, which the tests compare with the anchor's LockFlags, so that the
  // bookkeeping and the real locks are checked separately.
  uint32_t Owned(HMTX m) {
    uint32_t owned = 0;
    xcsQueryMutexSem(m, &owned);
    return owned;
  }
};

// Takes each kind through its whole life in one pass, so an object that is not fully removed would
// disturb the next kind. The storeFile column decides which log records and stage flags are
// expected.
TEST_F(ObjectDefinitions, EveryKindIsCreatedFoundChangedAndDeletedWithItsLogRecords) {
  struct Case {
    uint32_t type;
    const char *name;
    bool storeFile; /* the store keeps the file's contents */
  };
  const Case cases[] = {{apiOT_LOCAL_QUEUE, "LQ", true},    {apiOT_ALIAS_QUEUE, "AQ", true},
                        {apiOT_REMOTE_QUEUE, "RQ", true},   {apiOT_MODEL_QUEUE, "MQ", true},
                        {apiOT_SCRATCH_PAD, "PAD", true},   {apiOT_PROCESS, "PROC", false},
                        {apiOT_NAMELIST, "NL", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Log().records.size();
    QHandle *qh = Create(c.type, c.name);
    ASSERT_NE(qh, nullptr);
    // When the store keeps the contents, the catalogue logs only the start and the completion. For
    // a process or a namelist it writes the file itself, so an attributes record has to come
    // between the two.
    const std::vector<uint32_t> created =
        c.storeFile ? std::vector<uint32_t>{aocREC_CREATE_OBJECT, aocREC_CREATE_COMPLETE}
                    : std::vector<uint32_t>{aocREC_CREATE_OBJECT, aocREC_UPDATE_ATTRIBUTES, aocREC_CREATE_COMPLETE};
    EXPECT_EQ(Types(before), created);
    // Compared with the whole mask, so the test also holds if the force option has more than one
    // bit.
    EXPECT_EQ(Log().records[before].flags & almLOG_FORCE, almLOG_FORCE) << "Create Object is forced";
    EXPECT_EQ(qh->Flags & (aocF_CREATING | aocF_NOT_LIVE), 0u);
    EXPECT_EQ(qh->Flags & aocF_STAGE_MASK, c.storeFile ? 0u : aocF_STAGE_SYNCED);
    EXPECT_TRUE(Catalogued(qh));
    EXPECT_TRUE(FileExists(FileOf(qh)));
    if (c.type == apiOT_NAMELIST) {
      // 144 is three names of 48 bytes each, so the file must be exactly 296 bytes long.
      EXPECT_EQ(kjmtest::ReadFile(FileOf(qh)).size(), 152u + 144u) << "the head, then three names";
    }
    if (c.type == apiOT_PROCESS) {
      EXPECT_EQ(kjmtest::ReadFile(FileOf(qh)).substr(0, 4), "LPRA");
    }

    std::vector<uint8_t> found(kqaMAX_RECORD_LENGTH + 64, 0);
    std::string names(3 * 48, '\0');
    // A namelist's names lie outside the fixed record. The enquiry needs to be given a place for
    // them beforehand, here 3 times 48 bytes.
    if (c.type == apiOT_NAMELIST) kqaSetNamesOf(found.data(), names.data());
    HSHMEMB h = NULL_HSHMEMB;
    // The last argument, 0, asks for no locks to be kept, which is why the update further down
    // takes the object lock for itself.
    ASSERT_EQ(apiEnquireObject(&context_, Padded(c.name).data(), c.type, found.data(), &h, 0), 0u);
    EXPECT_TRUE(xstEqualHSHMEMB(h, qh->Self));
    EXPECT_EQ(std::memcmp(found.data(), qh->Attributes.Bytes, qh->AttributesLength), 0);
    if (c.type == apiOT_NAMELIST) {
      EXPECT_EQ(names, names_);
    }

    // A change of the description: logged and written for the catalogue's own files, handed to the store for
    // queues. A scratch pad's record is the store's alone.
    std::vector<uint8_t> changed = Record(c.type, c.name);
    // The description starts at offset 56 of the record and is 64 bytes wide, for each kind
    // changed here.
    kqaSetCharField(reinterpret_cast<char *>(changed.data()) + 56, 64, "changed");
    if (c.type != apiOT_SCRATCH_PAD) {
    ASSERT_EQ(apiLockQHandle(&context_, qh->Self, apiLOCK_OBJECT), 0u);
    const size_t beforeUpdate = Log().records.size();
    EXPECT_EQ(apiUpdateObject(&context_, qh->Self, changed.data()), 0u);
    EXPECT_EQ(apiUnlockQHandle(&context_, qh->Self, apiLOCK_OBJECT), 0u);
    if (c.storeFile) {
      EXPECT_EQ(Types(beforeUpdate), std::vector<uint32_t>{});
    } else {
      EXPECT_EQ(Types(beforeUpdate), std::vector<uint32_t>{aocREC_UPDATE_ATTRIBUTES});
      EXPECT_NE(kjmtest::ReadFile(FileOf(qh)).find("changed"), std::string::npos);
    }
    // Eight bytes from offset 56 cover the seven letters of "changed" and the byte after them,
    // which is enough to show that the copy in shared memory was replaced too.
    EXPECT_EQ(std::memcmp(qh->Attributes.Bytes + 56, changed.data() + 56, 8), 0);
    }

    const std::string file = FileOf(qh);
    // The deletion frees the QHandle, so the file name and a copy of the structure are taken
    // first. Catalogued needs only the entry index from the copy.
    QHandle copy = *qh;
    const size_t beforeDelete = Log().records.size();
    ASSERT_EQ(Delete(qh), 0u);
    EXPECT_EQ(Types(beforeDelete), std::vector<uint32_t>{aocREC_DELETE_OBJECT});
    EXPECT_FALSE(FileExists(file));
    EXPECT_FALSE(Catalogued(&copy));
    EXPECT_EQ(apiEnquireObject(&context_, Padded(c.name).data(), c.type, nullptr, &h, 0),
              static_cast<ReturnCode>(arcE_OBJECT_NOT_FOUND));
    EXPECT_EQ(Anchor()->LockFlags, 0u) << "the deletion released both locks";
  }
  EXPECT_EQ(aocSessionData()->CatalogueUpdateInProgress, 0u);
}

// An alias and a local queue may not share a name, because applications open both simply as
// queues. The authority object is passed no name, so a second one clashes by its type alone.
TEST_F(ObjectDefinitions, ANameTakenByAnyKindOfQueueClashesAndSoDoesASecondAuthorityObject) {
  ASSERT_NE(Create(apiOT_ALIAS_QUEUE, "TAKEN"), nullptr);
  Create(apiOT_LOCAL_QUEUE, "TAKEN", arcE_NAME_CLASH);
  ASSERT_NE(Create(apiOT_PROCESS, "TAKEN"), nullptr) << "processes have a name space of their own";
  std::vector<uint8_t> none(8, 0);
  EXPECT_EQ(apiCreateObject(&context_, none.data(), apiOT_AUTH_ADMIN, &creator_, nullptr), 0u);
  // The length 8 is given explicitly because the expected text contains zero bytes; without it the
  // string would end after the fifth byte.
  EXPECT_EQ(kjmtest::ReadFile(location_ + "/auth/QAADMIN"), std::string("LADM\x01\0\0\0", 8));
  EXPECT_EQ(apiCreateObject(&context_, none.data(), apiOT_AUTH_ADMIN, &creator_, nullptr),
            static_cast<ReturnCode>(arcE_NAME_CLASH));
  EXPECT_EQ(Anchor()->LockFlags, 0u);
}

// The file is found before anything is logged, so the refusal needs no undo: the error goes to the
// caller, a message names the file, and the control block is given back.
TEST_F(ObjectDefinitions, AFileLeftOnDiskRefusesTheObjectWithAMessageAndFreesItsBlock) {
  ::mkdir((location_ + "/procdef").c_str(), 0770);
  kjmtest::WriteFile(location_ + "/procdef/LEFT", "old");
  const size_t before = Log().records.size();
  const uint32_t blocks = CatalogueBlocks();
  // Repeated three times so that a block lost on each refusal would show clearly in the count, and
  // so that one refusal is seen not to change the outcome of the next.
  for (int i = 0; i < 3; ++i) Create(apiOT_PROCESS, "LEFT", lrcE_S_OS_OBJECT_EXISTS);
  EXPECT_EQ(CatalogueBlocks(), blocks) << "each refused control block went back to the set";
  EXPECT_EQ(Types(before), std::vector<uint32_t>{}) << "nothing was logged";
  const std::string log = ErrorLog();
  EXPECT_EQ(Occurrences(log, "AKJ7041"), 3u) << log;
  EXPECT_NE(log.find("procdef/LEFT"), std::string::npos);
  // The refused control blocks are gone, not merely unlinked: a walk of the whole table meets none.
  uint32_t count = 0xFFFFFFFFu;
  QHandle *qh = nullptr;
  const std::string left = Padded("LEFT");
  EXPECT_EQ(aotLocateEntryByName(&context_, left.data(), 48, apiOT_PROCESS, &qh),
            static_cast<ReturnCode>(arcE_OBJECT_NOT_FOUND));
  // The lookup by name could miss a block that was only taken off its chain, so the triggerer scan
  // is run as well to pass over the whole table.
  EXPECT_EQ(aotScanForTriggerers(&context_, left.data(), nullptr, &count), 0u);
  EXPECT_EQ(kjmtest::Fakes().deleteZombieCalls, 0u) << "no left-over block needed reclaiming";
}

// The use check comes before the Delete Object record, so a refused deletion leaves the log, the
// file and the catalogue entry as they were. Once the uncommitted work is gone the same call
// succeeds.
TEST_F(ObjectDefinitions, AQueueWithUncommittedMessagesIsInUseAndIsNotDeleted) {
  QHandle *q = Create(apiOT_LOCAL_QUEUE, "BUSY.Q");
  ASSERT_NE(q, nullptr);
  // Starts at 9, a value the call does not return, so that the 0 expected below must have been
  // written by it.
  uint32_t inUse = 9;
  ASSERT_EQ(apiCheckObjectInUse(&context_, q->Self, &inUse), 0u);
  EXPECT_EQ(inUse, 0u);
  q->Attributes.Local.StoreWord1 = 2;
  ASSERT_EQ(apiCheckObjectInUse(&context_, q->Self, &inUse), 0u);
  // The answer is a yes or no and not a count: a store word of 2 gives 1.
  EXPECT_EQ(inUse, 1u);
  const size_t before = Log().records.size();
  EXPECT_EQ(Delete(q), static_cast<ReturnCode>(arcE_OBJECT_IN_USE));
  EXPECT_EQ(Types(before), std::vector<uint32_t>{});
  EXPECT_TRUE(FileExists(FileOf(q)));
  EXPECT_TRUE(Catalogued(q));
  q->Attributes.Local.StoreWord1 = 0;
  // This second attempt can take both locks again because the helper released them after the
  // refusal.
  EXPECT_EQ(Delete(q), 0u);
}

// The file is removed behind the catalogue's back. The deletion is already at its goal as far as
// the file goes, so it returns 0, but the loss is still reported through a failure record.
TEST_F(ObjectDefinitions, DeletingAnObjectWhoseFileIsMissingSucceedsAndReportsTheFile) {
  QHandle *p = Create(apiOT_PROCESS, "GONE");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(::unlink(FileOf(p).c_str()), 0);
  ExpectFfst("AO067002");
  EXPECT_EQ(Delete(p), 0u);
}

// Mode 0 leaves nothing locked and mode 3 leaves both the object and the catalogue locked for the
// caller. The queue is asked for by the general queue type, which also finds a local queue.
TEST_F(ObjectDefinitions, TheLockModeOfAnEnquiryDecidesWhatStaysLocked) {
  QHandle *q = Create(apiOT_LOCAL_QUEUE, "MODES");
  ASSERT_NE(q, nullptr);
  HSHMEMB h = NULL_HSHMEMB;
  const std::string name = Padded("MODES");
  ASSERT_EQ(apiEnquireObject(&context_, name.data(), apiOT_QUEUE, nullptr, &h, 0), 0u);
  EXPECT_EQ(Owned(q->Mutex), 0u);
  EXPECT_EQ(Owned(aocProcessData()->CatalogueMutex), 0u);
  ASSERT_EQ(apiEnquireObject(&context_, name.data(), apiOT_QUEUE, nullptr, &h, 3), 0u);
  EXPECT_EQ(Owned(q->Mutex), 1u);
  EXPECT_EQ(Owned(aocProcessData()->CatalogueMutex), 1u);
  EXPECT_EQ(Anchor()->LockFlags, aocLOCK_OBJECT | aocLOCK_CATALOGUE);
  // The caller of a mode 3 enquiry has to release both locks. If they stayed held here, the zero
  // counts expected after the next enquiry could not be reached.
  ASSERT_EQ(apiUnlockQHandle(&context_, h, apiLOCK_BOTH), 0u);
  // A damaged object is answered with the warning and, in mode 0, nothing held.
  q->Flags |= aocF_DAMAGED;
  // The warning is a non-zero code, so this path returns differently from a plain success; it must
  // still let go of the locks taken during the search.
  EXPECT_EQ(apiEnquireObject(&context_, name.data(), apiOT_QUEUE, nullptr, &h, 0),
            static_cast<ReturnCode>(arcW_OBJECT_WOUNDED));
  EXPECT_EQ(Owned(q->Mutex), 0u);
  EXPECT_EQ(Owned(aocProcessData()->CatalogueMutex), 0u);
  EXPECT_EQ(Anchor()->LockFlags, 0u);
}

// The store is made to fail once the Create Object record has been written. From then on a plain
// return is not enough: the half-made object must be deleted with a record of its own, so the log
// shows a creation followed by a deletion and no completion.
TEST_F(ObjectDefinitions, ACreationThatFailsAfterItsRecordIsUndoneByTheReaper) {
  CatalogueNeighbours().updateQAttrs = arcE_FILE_ERROR;
  ExpectFfst("AO073002");  // the reaper announces the incomplete operation
  const size_t before = Log().records.size();
  Create(apiOT_LOCAL_QUEUE, "HALF.Q", arcE_FILE_ERROR);
  EXPECT_EQ(Types(before), (std::vector<uint32_t>{aocREC_CREATE_OBJECT, aocREC_DELETE_OBJECT}));
  EXPECT_EQ(aocSessionData()->CatalogueUpdateInProgress, 0u);
  // The dot of the queue name becomes an exclamation mark in its directory name, so HALF.Q is
  // looked for under HALF!Q.
  EXPECT_FALSE(FileExists(location_ + "/queues/HALF!Q/q"));
  ObjCatSegmentMap map;
  // The failed creation leaves no QHandle to take an entry index from, so the slot is addressed
  // directly as slot 0 of segment 0.
  ASSERT_EQ(aoiLoadSegment(&context_, 0, &map), 0u);
  EXPECT_EQ(map.Status[0], 0) << "its catalogue entry is free again";
  adhClose(&context_, aoiCatalogueHandle());
  EXPECT_EQ(Anchor()->LockFlags, 0u);
  // The fake keeps its result until it is changed, so it must be reset or the new attempt would
  // fail in the same way.
  CatalogueNeighbours().updateQAttrs = 0;
  EXPECT_NE(Create(apiOT_LOCAL_QUEUE, "HALF.Q"), nullptr) << "the name is free for a new attempt";
}

// Each length is a buffer size on the way in and the length needed on the way out. The second half
// checks the opposite translation, from a stored name to an object name.
TEST_F(ObjectDefinitions, RealNamesNameAQueuesDirectoryAndShortBuffersAreToldTheSizesNeeded) {
  QHandle *q = Create(apiOT_LOCAL_QUEUE, "SYSTEM.DEFAULT.LOCAL.QUEUE");
  ASSERT_NE(q, nullptr);
  char location[200], real[200], kind[8];
  uint32_t locationLength = sizeof location, realLength = sizeof real, kindLength = sizeof kind;
  const std::string name = Padded("SYSTEM.DEFAULT.LOCAL.QUEUE");
  ASSERT_EQ(apiEnquireRealName(&context_, name.data(), apiOT_QUEUE, location, &locationLength, real, &realLength,
                               kind, &kindLength),
            0u);
  EXPECT_STREQ(real, "queues/SYSTEM!DEFAULT!LOCAL!QUEUE");
  EXPECT_EQ(std::string(location), location_);
  // Only seven characters are compared, because the kind is reported with length 7, without a
  // terminating zero.
  EXPECT_EQ(std::string(kind, 7), "*USRSPC");
  // The real name's length includes its terminating zero: 33 characters here, so 34.
  EXPECT_EQ(realLength, std::strlen(real) + 1);
  char small[5] = "xxxx";
  // All three lengths were overwritten by the first call and must be set back to the buffer sizes.
  // Five bytes are too few for the seven of the kind, so the call warns, reports 7 and leaves the
  // buffer untouched.
  kindLength = sizeof small;
  locationLength = sizeof location;
  realLength = sizeof real;
  EXPECT_EQ(apiEnquireRealName(&context_, name.data(), apiOT_QUEUE, location, &locationLength, real, &realLength,
                               small, &kindLength),
            static_cast<ReturnCode>(arcW_OUT_OF_SPACE));
  EXPECT_EQ(kindLength, 7u);
  EXPECT_STREQ(small, "xxxx");

  char object[48];
  uint32_t type = 0;
  EXPECT_EQ(apiEnquireKJName(&context_, location_.c_str(), "QMANAGER", object, &type), 0u);
  EXPECT_EQ(type, apiOT_Q_MGR);
  // The same stored name under another location is not this queue manager's, so it is not found.
  EXPECT_EQ(apiEnquireKJName(&context_, "/elsewhere", "QMANAGER", object, &type),
            static_cast<ReturnCode>(arcE_OBJECT_NOT_FOUND));
  // The exclamation marks are not turned back into dots, so the name does not match the queue
  // created above although its directory is called exactly that.
  EXPECT_EQ(apiEnquireKJName(&context_, location_.c_str(), "SYSTEM!DEFAULT!LOCAL!QUEUE", object, &type),
            static_cast<ReturnCode>(arcE_OBJECT_NOT_FOUND))
      << "a stored name is looked up as written, blank-padded";
}

}  // namespace
