// Dynamic queues through the persistence interface, as the kernel's open and
// close of a model queue call it: names stamped with the date, the time and
// a retry character, the refusals of bad patterns and models, the creation
// from the model's record, the deletion that leaves a zombie, the zombie
// given up or reclaimed by a table walk once nobody uses it, and the removal
// of temporary dynamic queues when the catalogue is loaded again.
#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include "lqm/catalogue/catalogue_redo.h"
#include "lqm/catalogue/dynamic_queues.h"
#include "lqm/log/checkpoints.h"
#include "object_fixture.h"
#include "private_storage.h"

namespace {

using kjmtest::FileExists;
using kjmtest::Log;
using kjmtest::ObjectsTest;
using kjmtest::Padded;

// The clock of the name stamps: the real one unless a test sets the moment.
std::string g_date, g_time;

}  // namespace

extern "C" ReturnCode xcsQueryPutDateTime(char date[8], char time[8]) noexcept {
  if (g_date.empty()) {
    using Fn = ReturnCode (*)(char *, char *);
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "xcsQueryPutDateTime"))(date, time);
  }
  std::memcpy(date, g_date.data(), 8);
  std::memcpy(time, g_time.data(), 8);
  return 0;
}

// The log manager's two checkpoint records, played by the test.
extern "C" ReturnCode almBeginCheckPoint(const DapContext *, LSN *checkPoint, LSN *oldestTran) noexcept {
  *checkPoint = hlgMakeLSN(0x5000);
  *oldestTran = hlgMakeLSN(0x4000);
  return 0;
}
extern "C" ReturnCode almEndCheckPoint(const DapContext *, LSN, LSN) noexcept { return 0; }

namespace {

class DynamicQueues : public ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    if (HasFatalFailure()) return;
    g_date = "20240229";
    g_time = "10111234";
    model_ = Model("MODEL", kqaDK_PERMANENT_DYNAMIC);
  }
  void TearDown() override {
    g_date.clear();
    ObjectsTest::TearDown();
  }
  QHandle *Model(const std::string &name, int32_t definitionKind) {
    std::vector<uint8_t> r = Record(apiOT_MODEL_QUEUE, name);
    auto *a = reinterpret_cast<LocalQAttrs *>(r.data());
    a->DefinitionKind = definitionKind;
    a->MaxDepth = 1234;
    HSHMEMB h = NULL_HSHMEMB;
    EXPECT_EQ(apiCreateObject(&context_, r.data(), apiOT_MODEL_QUEUE, &creator_, &h), 0u);
    EXPECT_EQ(apiUnlockQHandle(&context_, h, apiLOCK_OBJECT), 0u);
    return aocQHandleOf(KJFN_apiCreateObject, h);
  }
  // The kernel's raise: the model locked first. The raised queue, or null.
  QHandle *Raise(const std::string &pattern, ReturnCode expected = 0, QHandle *model = nullptr) {
    model = model != nullptr ? model : model_;
    const ReturnCode locked = apiLockQHandle(&context_, model->Self, apiLOCK_OBJECT);
    EXPECT_TRUE(locked == 0 || locked == arcW_OBJECT_WOUNDED) << locked;
    HSHMEMB h = NULL_HSHMEMB;
    char name[48];
    const ReturnCode rc = apiRaiseZombieQueue(&context_, model->Self, Padded(pattern).data(), &h, name);
    EXPECT_EQ(rc, expected) << pattern;
    if (rc != 0) return nullptr;
    QHandle *qh = aocQHandleOf(KJFN_apiRaiseZombieQueue, h);
    EXPECT_EQ(std::string(name, 48), std::string(qh->Name, 48));
    return qh;
  }
  // Raise and create; the new queue's lock given back. The name, or "" on failure.
  std::string Make(const std::string &pattern, ReturnCode expected = 0, QHandle *model = nullptr) {
    QHandle *qh = Raise(pattern, expected, model);
    if (qh == nullptr) return "";
    EXPECT_EQ(apiCreateDynamicQueue(&context_, (model != nullptr ? model : model_)->Self, qh->Self, &creator_), 0u);
    EXPECT_EQ(apiUnlockQHandle(&context_, qh->Self, apiLOCK_OBJECT), 0u);
    return Trimmed(qh->Name);
  }
  static std::string Trimmed(const char *name) {
    std::string n(name, 48);
    return n.substr(0, n.find_last_not_of(' ') + 1);
  }
  QHandle *Find(const std::string &name) {
    QHandle *qh = nullptr;
    return aotLocateEntryByName(&context_, Padded(name).data(), 48, apiOT_QUEUE, &qh) == 0 ? qh : nullptr;
  }
  // Whether the table still holds the object of that QID, live or not.
  bool InTable(QID qid) {
    QHandle *qh = nullptr;
    return aotLocateEntryByQid(&context_, qid.Hash, qid.Counter, &qh, 0) == 0;
  }
  void ExpectNoLocks() {
    EXPECT_EQ(Anchor()->LockFlags, 0u);
    EXPECT_EQ(Anchor()->ObjectLockCount, 0u);
  }
  // A walk of the table, as an inquiry's.
  void Walk() {
    char *names = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(aouLockObjectCatalogue(&context_), 0u);
    EXPECT_EQ(aouLocateMultipleEntryNames(&context_, Padded("*").data(), 1, apiOT_QUEUE, &names, &count), 0u);
    if (names != nullptr) xcsFreeMem(3, names);
    EXPECT_EQ(aouUnlockObjectCatalogue(&context_), 0u);
  }

  QHandle *model_ = nullptr;
};

TEST_F(DynamicQueues, NamesCarryDateTimeAndRetryCharacterUntilAttemptsRunOut) {
  const std::string stamp = "2024022910111234";
  for (const char *suffix : {"", "0", "1", "2", "3"}) EXPECT_EQ(Make("DYNQ.*"), "DYNQ." + stamp + suffix);
  const size_t records = Log().records.size();
  Raise("DYNQ.*", lrcE_OBJECT_ALREADY_EXISTS);
  ExpectNoLocks();
  EXPECT_EQ(Log().records.size(), records) << "nothing left behind";
  // Another moment, another name.
  g_time = "10111235";
  EXPECT_EQ(Make("DYNQ.*"), "DYNQ.2024022910111235");
  ExpectNoLocks();
}

TEST_F(DynamicQueues, PatternsAreCheckedAndPlacedAsTheGenericCharacterAllows) {
  const std::string p32(32, 'P'), p31(31, 'P');
  Make("TAKEN");
  struct Case {
    std::string pattern;
    ReturnCode rc;
    std::string name;
  };
  const Case cases[] = {
      {p32 + "*", 0, p32 + "2024022910111234"},  // ends at the 48th character
      {p32 + "*", lrcE_OBJECT_ALREADY_EXISTS, ""},  // no room for a retry: one attempt only
      {p31 + "*", 0, p31 + "2024022910111234"},
      {p31 + "*", 0, p31 + "20240229101112340"},
      {std::string(33, 'P') + "*", lrcE_DYNAMIC_Q_NAME_ERROR, ""},
      {"EXACT", 0, "EXACT"},
      {"TAKEN", lrcE_OBJECT_ALREADY_EXISTS, ""},
      {"BAD NAME*", lrcE_DYNAMIC_Q_NAME_ERROR, ""},
      {"TWO**", lrcE_DYNAMIC_Q_NAME_ERROR, ""},
      {"", lrcE_DYNAMIC_Q_NAME_ERROR, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Make(c.pattern, c.rc), c.name);
    ExpectNoLocks();
  }
}

TEST_F(DynamicQueues, CreatedQueueIsTheModelsRecordAsALocalQueue) {
  QHandle *temporary = Model("TMODEL", kqaDK_TEMPORARY_DYNAMIC);
  struct Case {
    QHandle *model;
    int32_t kind;
    uint32_t flags;
  };
  for (const Case c : {Case{model_, kqaDK_PERMANENT_DYNAMIC, 0u}, Case{temporary, kqaDK_TEMPORARY_DYNAMIC, aocF_TEMPORARY}}) {
    SCOPED_TRACE(c.kind);
    const size_t before = Log().records.size();
    QHandle *qh = Raise("AMQ.*", 0, c.model);
    ASSERT_NE(qh, nullptr);
    EXPECT_EQ(qh->Flags, aocF_CREATING | aocF_NOT_LIVE | aocF_ZOMBIE | c.flags);
    EXPECT_EQ(Log().records.size(), before) << "a raise logs nothing";
    EXPECT_FALSE(FileExists(FileOf(qh)));
    EXPECT_EQ(Anchor()->LockFlags, static_cast<uint32_t>(aocLOCK_CATALOGUE)) << "held from the raise to the creation";
    EXPECT_EQ(Anchor()->ObjectLockCount, 0u) << "the model's lock is given up";

    ASSERT_EQ(apiCreateDynamicQueue(&context_, c.model->Self, qh->Self, &creator_), 0u);
    EXPECT_EQ(qh->Flags, c.flags);
    EXPECT_EQ(Anchor()->LockFlags, static_cast<uint32_t>(aocLOCK_OBJECT)) << "returned locked, the catalogue free";
    EXPECT_EQ(Types(before), (std::vector<uint32_t>{aocREC_CREATE_OBJECT, aocREC_CREATE_COMPLETE}));
    EXPECT_TRUE(FileExists(FileOf(qh)));
    const LocalQAttrs &a = qh->Attributes.Local;
    EXPECT_EQ(std::string(a.Q.EyeCatcher, 4), "LLQA");
    EXPECT_EQ(a.Q.Version, 4u);
    EXPECT_EQ(a.Q.QueueType, kqaQT_LOCAL);
    EXPECT_EQ(a.DefinitionKind, c.kind);
    EXPECT_EQ(a.MaxDepth, 1234);
    EXPECT_EQ(qh->ObjectType, apiOT_LOCAL_QUEUE);
    EXPECT_EQ(apiUnlockQHandle(&context_, qh->Self, apiLOCK_OBJECT), 0u);
    EXPECT_EQ(Find(Trimmed(qh->Name)), qh);
  }
}

TEST_F(DynamicQueues, WrongHandlesAndDamagedModelsAreRefusedWithTheLocksSorted) {
  QHandle *local = Create(apiOT_LOCAL_QUEUE, "LOCAL");
  // A first handle that is no model: refused, and its lock stays with the caller.
  Raise("X*", arcE_BAD_PARAMETER, local);
  EXPECT_EQ(Anchor()->ObjectLockCount, 1u);
  EXPECT_EQ(apiUnlockQHandle(&context_, local->Self, apiLOCK_OBJECT), 0u);
  // A damaged model: refused, its lock released all the same.
  model_->Flags |= aocF_DAMAGED;
  Raise("X*", arcE_OBJECT_DAMAGED);
  ExpectNoLocks();
  model_->Flags &= ~aocF_DAMAGED;
  // A second handle that is a committed queue: refused, and the raise's catalogue lock released.
  ASSERT_EQ(aouLockObjectCatalogue(&context_), 0u);
  EXPECT_EQ(apiCreateDynamicQueue(&context_, model_->Self, local->Self, &creator_), arcE_BAD_PARAMETER);
  ExpectNoLocks();
  // A first handle that is no model.
  QHandle *qh = Raise("Y*");
  ASSERT_NE(qh, nullptr);
  EXPECT_EQ(apiCreateDynamicQueue(&context_, local->Self, qh->Self, &creator_), arcE_BAD_PARAMETER);
  ExpectNoLocks();
  EXPECT_EQ(qh->Flags & aocF_NOT_LIVE, aocF_NOT_LIVE) << "still the raiser's to give up";
  ASSERT_EQ(apiLockQHandle(&context_, qh->Self, apiLOCK_CATALOGUE), 0u);
  EXPECT_EQ(apiDeleteZombieQueue(&context_, qh->Self), 0u);
  ExpectNoLocks();
}

TEST_F(DynamicQueues, RaisedQueueGivenUpIsReclaimedAtOnce) {
  QHandle *qh = Raise("GONE.*");
  ASSERT_NE(qh, nullptr);
  const QID qid = qh->Qid;
  const uint32_t calls = kjmtest::Fakes().deleteZombieCalls;
  EXPECT_EQ(apiDeleteZombieQueue(&context_, qh->Self), 0u);
  ExpectNoLocks();
  EXPECT_EQ(kjmtest::Fakes().deleteZombieCalls, calls + 1);
  EXPECT_FALSE(InTable(qid));
  // A committed queue is not a zombie to give up.
  QHandle *live = Create(apiOT_LOCAL_QUEUE, "LIVE");
  ASSERT_EQ(aouLockObjectCatalogue(&context_), 0u);
  EXPECT_EQ(apiDeleteZombieQueue(&context_, live->Self), arcE_BAD_PARAMETER);
  EXPECT_EQ(aouUnlockObjectCatalogue(&context_), 0u);
}

TEST_F(DynamicQueues, DeletedQueueInUseStaysAZombieUntilACheckpointFindsNobodyUsesIt) {
  const std::string name = Make("USED.*");
  QHandle *qh = Find(name);
  ASSERT_NE(qh, nullptr);
  const QID qid = qh->Qid;
  const std::string file = FileOf(qh);
  const size_t before = Log().records.size();
  // The kernel deletes it under both locks while another connection still has it open.
  ASSERT_EQ(apiLockQHandle(&context_, qh->Self, apiLOCK_BOTH), 0u);
  ASSERT_EQ(apiDeleteDynamicQueue(&context_, qh->Self), 0u);
  EXPECT_EQ(qh->Flags & (aocF_NOT_LIVE | aocF_ZOMBIE), aocF_NOT_LIVE | aocF_ZOMBIE);
  EXPECT_EQ(Types(before), std::vector<uint32_t>{aocREC_DELETE_OBJECT});
  EXPECT_FALSE(FileExists(file));
  EXPECT_EQ(apiDeleteDynamicQueue(&context_, qh->Self), 0u) << "a second deletion leaves it alone";
  EXPECT_EQ(Types(before).size(), 1u);
  ASSERT_EQ(apiUnlockQHandle(&context_, qh->Self, apiLOCK_BOTH), 0u);
  EXPECT_EQ(Find(name), nullptr) << "no longer found by name";

  Walk();
  EXPECT_TRUE(InTable(qid)) << "a walk leaves a zombie alone";
  // Its last user gives it up while a unit of work still holds a message on it.
  qh->Attributes.Local.StoreWord1 = 1;
  ASSERT_EQ(aouLockObjectCatalogue(&context_), 0u);
  EXPECT_EQ(apiDeleteZombieQueue(&context_, qh->Self), 0u);
  ExpectNoLocks();
  EXPECT_EQ(qh->Flags & (aocF_NOT_LIVE | aocF_ZOMBIE), aocF_NOT_LIVE);
  ASSERT_EQ(aocPerformCheckpoint(&context_), 0u);
  EXPECT_TRUE(InTable(qid)) << "uncommitted messages keep it through a checkpoint";
  Walk();
  EXPECT_TRUE(InTable(qid)) << "and a walk";
  qh->Attributes.Local.StoreWord1 = 0;
  const size_t released = kjmtest::CatalogueNeighbours().Count("aqmReleaseQueue");
  ASSERT_EQ(aocPerformCheckpoint(&context_), 0u);
  EXPECT_FALSE(InTable(qid)) << "reclaimed at the next checkpoint";
  EXPECT_EQ(kjmtest::CatalogueNeighbours().Count("aqmReleaseQueue"), released + 1) << "the store lets go of it";
}

TEST_F(DynamicQueues, TemporaryQueuesAreGoneWhenTheCatalogueIsLoadedAgain) {
  QHandle *temporary = Model("TMODEL", kqaDK_TEMPORARY_DYNAMIC);
  const std::string t1 = Make("T1.*", 0, temporary), t2 = Make("T2.*", 0, temporary), p = Make("P.*");
  std::vector<std::string> files;
  for (const std::string &n : {t1, t2, p}) files.push_back(FileOf(Find(n)));
  // The next run of the queue manager: a new table from the catalogue file.
  ASSERT_EQ(aotDeleteHashTable(&context_), 0u);
  ASSERT_EQ(aotCreateHashTable(&context_), 0u);
  ASSERT_EQ(aoiLoadIndex(&context_), 0u);
  ASSERT_NE(Find(t1), nullptr);
  EXPECT_EQ(Find(t1)->Flags & aocF_TEMPORARY, aocF_TEMPORARY);
  EXPECT_EQ(aocDeleteTemporaryQueues(&context_), 0u);
  ExpectNoLocks();
  EXPECT_EQ(Find(t1), nullptr);
  EXPECT_EQ(Find(t2), nullptr);
  EXPECT_FALSE(FileExists(files[0]));
  EXPECT_FALSE(FileExists(files[1]));
  EXPECT_NE(Find(p), nullptr) << "a permanent dynamic queue stays";
  EXPECT_TRUE(FileExists(files[2]));
  EXPECT_NE(Find("TMODEL"), nullptr);
  // And again: nothing left to remove.
  EXPECT_EQ(aocDeleteTemporaryQueues(&context_), 0u);
  EXPECT_NE(Find(p), nullptr);
}

}  // namespace
