/*
 * A queue manager's persistence sets under the test's data root: the main
 * subpool and session anchor, this process's anchor, the three persistence
 * sets, the file layer with its location and one attached connection, and
 * the catalogue table. A child process joins them with JoinPersistence.
 */
#ifndef KJM_PERSISTENCE_FIXTURE_H
#define KJM_PERSISTENCE_FIXTURE_H

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "../zs/session_anchor_fixture.h"
#include "fakes/neighbour_fakes.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/object_files.h"
#include "lqm/catalogue/persistence_areas.h"

namespace kjmtest {

inline DapContext NewContext(SubpoolHandle subpool) {
  DapContext c{};
  c.Subpool = subpool;
  c.ThreadAnchorBlock = NULL_HSHMEMB;
  c.Options = zslDAP_CONTEXT_OPTIONS;
  return c;
}

// An object added to the catalogue table whole, as a creation leaves it: its record (a namelist's
// names from the address at byte 188), a QID from its bucket, linked under the catalogue lock.
// Null when the name is taken.
inline QHandle *CatalogueObject(DapContext *context, const void *record, uint32_t type) {
  const auto *head = static_cast<const AttrsHead *>(record);
  QHandle *qh = nullptr, *found = nullptr;
  EXPECT_EQ(aouLockObjectCatalogue(context), 0u);
  if (aotLocateEntryByName(context, head->ObjectName, kqaNAME_LENGTH, type & 0x407u, &found) != 0 &&
      aotAllocateEntry(context, &qh) == 0) {
    std::memcpy(qh->Name, head->ObjectName, kqaNAME_LENGTH);
    qh->NameLength = kqaNAME_LENGTH;
    qh->ObjectType = type;
    qh->AttributesLength = kqaRecordLength(type);
    std::memcpy(&qh->Attributes, record, qh->AttributesLength);
    if (type == apiOT_NAMELIST) {
      EXPECT_EQ(aotAllocateNames(context, &qh->Attributes.Namelist), 0u);
      void *names = nullptr;
      const char *given = kqaNamesOf(record);
      if (given != nullptr && xcsHSHMEMBtoPTRFn(&qh->Attributes.Namelist.NamesBlock, &names) == 0)
        std::memcpy(names, given, static_cast<size_t>(qh->Attributes.Namelist.Head.NamesLength));
    }
    uint32_t hash = 0;
    aouHash(nullptr, qh->Name, kqaNAME_LENGTH, &hash);
    qh->Qid = QID{hash, aotBuckets()[aotBucketOf(hash)].NextCounter};
    EXPECT_EQ(aotAddEntry(context, qh), 0u);
    aotCompleteChange(context);
  }
  EXPECT_EQ(aouUnlockObjectCatalogue(context), 0u);
  return qh;
}

class PersistenceTest : public SessionAnchorTest {
 protected:
  void SetUp() override {
    SessionAnchorTest::SetUp();
    if (HasFatalFailure()) return;
    Fakes() = NeighbourFakes{};
    Log() = LogFake{};
    HSHMEMS own = NULL_HSHMEMS;
    ASSERT_EQ(zutCreateProcessAnchor(subpool_, &own), 0u);
    context_ = NewContext(subpool_);
    ASSERT_EQ(aocCreatePersistenceSets(&context_), 0u);
    started_ = true;
    location_ = path("qmgrs/QM1");
    mkdir(path("qmgrs").c_str(), 0770);
    mkdir(location_.c_str(), 0770);
    ASSERT_EQ(adhStartup(&context_), 0u);
    ASSERT_EQ(adhInitialise(&context_), 0u);
    ASSERT_EQ(adhSetLocation(&context_, location_.c_str()), 0u);
    std::snprintf(aocSessionData()->QueueLocation, aocQUEUE_LOCATION_LENGTH, "%s", location_.c_str());
    ASSERT_EQ(aotCreateHashTable(&context_), 0u);
  }
  void TearDown() override {
    if (started_) {
      aotDeleteHashTable(&context_);
      adhTerminate(&context_);
      adhShutdown(&context_);
      aocDestroyPersistenceSets(&context_);
    }
    SessionAnchorTest::TearDown();
  }

  DapThreadAnchor *Anchor() { return aocThreadAnchor(&context_); }

  static constexpr uint32_t kAssign = 0xFFFFFFFEu; /* the bucket's next counter */
  // A new object in the table (not yet linked unless add): its name, type and QID.
  QHandle *NewObject(const std::string &nameText, uint32_t type, uint32_t counter = kAssign, bool add = true) {
    const char *name = nameText.c_str();
    QHandle *qh = nullptr;
    EXPECT_EQ(aotAllocateEntry(&context_, &qh), 0u);
    if (qh == nullptr) return nullptr;
    kqaSetCharField(qh->Name, kqaNAME_LENGTH, name);
    qh->NameLength = kqaNAME_LENGTH;
    qh->ObjectType = type;
    const uint32_t recordType = type == apiOT_QUEUE ? apiOT_LOCAL_QUEUE : type;
    kqaInitRecord(recordType, qh->Attributes.Bytes, name);
    qh->AttributesLength = kqaRecordLength(recordType);
    uint32_t hash = 0;
    if (type != apiOT_Q_MGR) aouHash(nullptr, qh->Name, kqaNAME_LENGTH, &hash);
    if (counter == kAssign) counter = aotBuckets()[aotBucketOf(hash)].NextCounter;
    qh->Qid = QID{hash, counter};
    if (add) {
      EXPECT_EQ(aouLockObjectCatalogue(&context_), 0u);
      EXPECT_EQ(aotAddEntry(&context_, qh), 0u);
      aotCompleteChange(&context_);
      EXPECT_EQ(aouUnlockObjectCatalogue(&context_), 0u);
    }
    return qh;
  }

  DapContext context_{};
  std::string location_;
  bool started_ = false;
};

// In a child: joins the queue manager of the root in argv[1] and attaches a connection.
inline bool JoinPersistence(char **argv, DapContext *context) {
  if (!JoinQueueManager(argv)) return false;
  *context = NewContext(labpSessionAnchor->Set.Subpool);
  return aocAttachContext(context) == 0 && adhInitialise(context) == 0;
}

}  // namespace kjmtest

#endif
