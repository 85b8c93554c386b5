// The catalogue table: QHandles found by name and by QID, ordered buckets, the
// catalogue lock's repair of a dead holder's relink, walks and triggerer counts.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/object_locks.h"
#include "persistence_fixture.h"
#include "private_storage.h"
#include "quick_cells.h"

namespace {

using kjmtest::Child;
using kjmtest::ChildSignal;
using kjmtest::Fakes;
using kjmtest::PersistenceTest;

// Builds the name as the table holds it: 48 characters with no terminator. The explicit length in
// the return matters, because the array need not hold a zero byte.
std::string Padded(const std::string &name) {
  char p[48];
  kqaSetCharField(p, 48, name.c_str());
  return std::string(p, 48);
}

// Turns a cell handle into this process's address, or null when the handle cannot be converted.
// CheckTable tests for the null and reports -1; Counters does not, so it needs a sound list.
TableCell *CellOf(HQC h) {
  void *p = nullptr;
  return xcsHQCtoPTRFn(h, &p) == 0 ? static_cast<TableCell *>(p) : nullptr;
}

/*
 * Walks every bucket and checks the lists: each a circle from its head whose
 * links agree both ways, members linked (kind 2) in ascending counter order
 * with their hash's bucket. The number of members, or -1 after a failure.
 */
int CheckTable() {
  CatalogueBucket *buckets = aotBuckets();
  if (buckets == nullptr) return -1;
  int members = 0;
  for (uint32_t b = 0; b < aotBUCKETS; ++b) {
    TableCell *head = CellOf(buckets[b].Head);
    if (head == nullptr || head->Links.Kind != lcsKIND_HEAD) return -1;
    TableCell *prev = head;
    // Kept in 64 bits and started at -1 so that a first counter of 0 passes the ascending test and
    // counters up to 0xFFFFFFFF compare without wrapping.
    int64_t last = -1;
    // The step limit ends the walk of a damaged ring that never comes back to its head; such a
    // list gives -1 instead of hanging the test.
    for (int steps = 0;; ++steps) {
      TableCell *cell = CellOf(prev->Links.Next);
      if (cell == nullptr || steps > 10000) return -1;
      // Tested before the end of the ring is recognised, so the link that closes the circle is
      // checked as well: the head must point back to the last member, or to itself when the bucket
      // is empty.
      if (!xstEqualHQC(cell->Links.Prev, prev->Self)) {
        ADD_FAILURE() << "bucket " << b << ": a next link whose cell does not point back";
        return -1;
      }
      if (cell == head) break;
      // The comparison with the last counter is strict: two members of one bucket with equal
      // counters fail just as a descending pair does.
      if (cell->Links.Kind != lcsKIND_MEMBER || aotBucketOf(cell->Qid.Hash) != b ||
          static_cast<int64_t>(cell->Qid.Counter) <= last) {
        ADD_FAILURE() << "bucket " << b << ": member out of order or unlinked";
        return -1;
      }
      last = cell->Qid.Counter;
      ++members;
      prev = cell;
    }
  }
  return members;
}

class CatalogueTable : public PersistenceTest {
 protected:
  // An empty name is passed as 48 blanks. The result goes to the caller unchanged, because several
  // tests expect a warning code together with a found object.
  ReturnCode ByName(const std::string &name, uint32_t type, QHandle **qh) {
    const std::string p = name == "" ? std::string(48, ' ') : Padded(name);
    return aotLocateEntryByName(&context_, p.data(), 48, type, qh);
  }
  // Follows the next links only and checks nothing on the way; CheckTable is what proves the back
  // links and the order.
  std::vector<uint32_t> Counters(uint32_t bucket) {
    std::vector<uint32_t> out;
    TableCell *head = CellOf(aotBuckets()[bucket].Head);
    for (TableCell *c = CellOf(head->Links.Next); c != head; c = CellOf(c->Links.Next)) out.push_back(c->Qid.Counter);
    return out;
  }
};

// Both hashes take the connection's context first, as every catalogue routine does.
TEST(ObjectIdentifiers, TheNameHashGivesThePublishedValues) {
  // The expected numbers are fixed on purpose. A QID carries the hash and the bucket is derived
  // from it, so a function that was merely consistent with itself would not be enough.
  DapContext context{};
  uint32_t h = 0, t = 0;
  EXPECT_EQ(aouHash(&context, "abc", 3, &h), 0u);
  EXPECT_EQ(h, 0x68518EE3u);
  EXPECT_EQ(aotBucketOf(h), 9u);
  const std::string q = Padded("SYSTEM.DEFAULT.LOCAL.QUEUE");
  EXPECT_EQ(aouHash(&context, q.data(), 48, &h), 0u);
  EXPECT_EQ(h, 0x7E771061u);
  EXPECT_EQ(aotBucketOf(h), 39u);
  EXPECT_EQ(aocHash(&context, q.data(), 48, &t), 0u);
  EXPECT_EQ(t, h) << "the transaction table's hash is the same function";
}

// All four objects share one name, hence one hash and one bucket, and differ only in type and
// counter. Added as 5, 3, 7 they must read 3, 5, 7, with NextCounter one past the highest, 8.
// Adding 4 then lands inside the list and leaves 8 alone.
TEST_F(CatalogueTable, EntriesOfABucketStayInCounterOrder) {
  QHandle *five = NewObject("SAME", apiOT_LOCAL_QUEUE, 5);
  NewObject("SAME", apiOT_PROCESS, 3);
  NewObject("SAME", apiOT_NAMELIST, 7);
  ASSERT_NE(five, nullptr);
  const uint32_t b = aotBucketOf(five->Qid.Hash);
  EXPECT_EQ(Counters(b), (std::vector<uint32_t>{3, 5, 7}));
  EXPECT_EQ(aotBuckets()[b].NextCounter, 8u);
  NewObject("SAME", apiOT_SCRATCH_PAD, 4);
  EXPECT_EQ(Counters(b), (std::vector<uint32_t>{3, 4, 5, 7}));
  EXPECT_EQ(aotBuckets()[b].NextCounter, 8u) << "an insertion inside the list leaves the counter";
  EXPECT_EQ(CheckTable(), 4);
}

TEST_F(CatalogueTable, ADuplicateOrExhaustedCounterStopsTheQueueManager) {
  NewObject("Q1", apiOT_LOCAL_QUEUE, 2);
  QHandle *dup = NewObject("Q1", apiOT_ALIAS_QUEUE, 2, false);
  // The highest 32-bit value leaves no room for a next counter: one past 0xFFFFFFFF would wrap to
  // 0. It is refused like the duplicate, though with a report of its own.
  QHandle *last = NewObject("Q2", apiOT_ALIAS_QUEUE, 0xFFFFFFFFu, false);
  ExpectFfst("AO111001");
  ExpectFfst("AO111000");
  ASSERT_EQ(aouLockObjectCatalogue(&context_), 0u);
  EXPECT_EQ(aotAddEntry(&context_, dup), static_cast<ReturnCode>(xecSTOP_ALL));
  EXPECT_EQ(aotAddEntry(&context_, last), static_cast<ReturnCode>(xecSTOP_ALL));
  EXPECT_EQ(aouUnlockObjectCatalogue(&context_), 0u);
  EXPECT_EQ(CheckTable(), 1);
  // The refused entries were never linked into a bucket, as the count of 1 above shows, so they
  // are given back directly without a removal first.
  aotDeallocateEntry(&context_, dup);
  aotDeallocateEntry(&context_, last);
}

TEST_F(CatalogueTable, LookupsFindObjectsByNameTypeAndQid) {
  QHandle *alias = NewObject("Q.A", apiOT_ALIAS_QUEUE);
  QHandle *local = NewObject("Q.L", apiOT_LOCAL_QUEUE);
  // The same name as the alias means the same bucket, so the process needs a counter of its own; a
  // repeated one would be refused as a duplicate.
  QHandle *process = NewObject("Q.A", apiOT_PROCESS, 2);
  QHandle *qmgr = NewObject("", apiOT_Q_MGR);
  QHandle *found = nullptr;
  EXPECT_EQ(ByName("Q.A", apiOT_QUEUE, &found), 0u);
  EXPECT_EQ(found, alias) << "type 1 finds every kind of queue";
  EXPECT_EQ(ByName("Q.A", apiOT_LOCAL_QUEUE, &found), static_cast<ReturnCode>(arcE_OBJECT_NOT_FOUND));
  EXPECT_EQ(ByName("Q.L", apiOT_LOCAL_QUEUE, &found), 0u);
  EXPECT_EQ(found, local);
  EXPECT_EQ(ByName("Q.A", apiOT_PROCESS, &found), 0u);
  EXPECT_EQ(found, process);
  EXPECT_EQ(ByName("ANY", apiOT_Q_MGR, &found), 0u);
  EXPECT_EQ(found, qmgr) << "the queue manager is found without its name";
  ExpectFfst("AO118000");
  EXPECT_EQ(ByName("Q.A", 8, &found), static_cast<ReturnCode>(arcE_BAD_PARAMETER));

  EXPECT_EQ(aotLocateEntryByQid(&context_, local->Qid.Hash, local->Qid.Counter, &found, 0), 0u);
  EXPECT_EQ(found, local);
  // With aotBY_BUCKET the second argument is the bucket number itself and not a hash.
  EXPECT_EQ(aotLocateEntryByQid(&context_, aotBucketOf(local->Qid.Hash), local->Qid.Counter, &found, aotBY_BUCKET), 0u);
  EXPECT_EQ(found, local);
  EXPECT_EQ(aotLocateEntryByQid(&context_, local->Qid.Hash, local->Qid.Counter + 100, &found, 0), static_cast<ReturnCode>(arcE_OBJECT_NOT_FOUND));
  // A hash of the same bucket whose counter names another object is shared state gone wrong.
  uint32_t other = local->Qid.Hash ^ 0x1;
  // A counter is unique within its bucket, so a matching counter under a different hash cannot be
  // an ordinary miss. The unknown counter above gives only "not found"; this one stops the queue
  // manager.
  ExpectFfst("AO114000");
  EXPECT_EQ(aotLocateEntryByQid(&context_, other, local->Qid.Counter, &found, 0), static_cast<ReturnCode>(xecSTOP_ALL));

  // Damage does not hide an object. The lookup gives a warning code and still sets the pointer, so
  // a caller must not take every non-zero result to mean that nothing was found.
  local->Flags |= aocF_DAMAGED;
  EXPECT_EQ(ByName("Q.L", apiOT_QUEUE, &found), static_cast<ReturnCode>(arcW_OBJECT_WOUNDED));
  EXPECT_EQ(found, local);
  EXPECT_EQ(aouLocateEntry(&context_, Padded("Q.L").data(), 48, apiOT_QUEUE, &found),
            static_cast<ReturnCode>(arcW_OBJECT_WOUNDED));
}

TEST_F(CatalogueTable, ALeftOverDeletedObjectIsReclaimedButAZombieIsNot) {
  QHandle *deleted = NewObject("GONE", apiOT_LOCAL_QUEUE);
  QHandle *zombie = NewObject("ZOMBIE", apiOT_LOCAL_QUEUE);
  QHandle *busy = NewObject("BUSY", apiOT_LOCAL_QUEUE);
  deleted->Flags |= aocF_NOT_LIVE;
  zombie->Flags |= aocF_NOT_LIVE | aocF_ZOMBIE;
  busy->Flags |= aocF_NOT_LIVE;
  busy->Attributes.Local.StoreWord1 = 2; /* uncommitted messages hold it */
  // Held across the lookups because finding GONE changes the table: the lookup reclaims the entry
  // on its way to answering "not found".
  ASSERT_EQ(aouLockObjectCatalogue(&context_), 0u);
  QHandle *found = nullptr;
  EXPECT_EQ(ByName("GONE", apiOT_QUEUE, &found), static_cast<ReturnCode>(arcE_OBJECT_NOT_FOUND));
  EXPECT_EQ(Fakes().deleteZombieCalls, 1u);
  EXPECT_EQ(ByName("ZOMBIE", apiOT_QUEUE, &found), static_cast<ReturnCode>(arcE_OBJECT_NOT_FOUND));
  EXPECT_EQ(ByName("BUSY", apiOT_QUEUE, &found), static_cast<ReturnCode>(arcE_OBJECT_NOT_FOUND));
  EXPECT_EQ(Fakes().deleteZombieCalls, 1u);
  // Three were added and only GONE was reclaimed. ZOMBIE and BUSY are reported as not found but
  // stay linked in their buckets.
  EXPECT_EQ(CheckTable(), 2);
  EXPECT_EQ(aouUnlockObjectCatalogue(&context_), 0u);
}

TEST_F(CatalogueTable, WalksVisitBucketsInOrderAndGenericNamesGrowTheirArray) {
  // B1 fails the prefix and A99, a process, fails the type, so both the walk and the generic
  // search must arrive at exactly 21.
  for (int i = 0; i < 21; ++i) NewObject("A" + std::to_string(i), apiOT_LOCAL_QUEUE);
  NewObject("B1", apiOT_LOCAL_QUEUE);
  NewObject("A99", apiOT_PROCESS);
  QHandle *qh = nullptr;
  uint32_t lastBucket = 0, visited = 0;
  // The handle is also the cursor: null starts at the beginning, and each call goes on from the
  // entry returned before. A non-zero result ends the walk.
  while (aotLocateNextEntry(&context_, "A", 1, apiOT_QUEUE, &qh) == 0) {
    // Equal is allowed since several names can fall into one bucket; only a step back to a lower
    // bucket is wrong.
    EXPECT_GE(aotBucketOf(qh->Qid.Hash), lastBucket);
    lastBucket = aotBucketOf(qh->Qid.Hash);
    ++visited;
  }
  EXPECT_EQ(visited, 21u);
  char *names = nullptr;
  uint32_t count = 0;
  // The length of 2 covers just "A*", so the trailing blanks of the padded pattern take no part in
  // the match.
  ASSERT_EQ(aouLocateMultipleEntryNames(&context_, Padded("A*").data(), 2, apiOT_LOCAL_QUEUE, &names, &count), 0u);
  EXPECT_EQ(count, 21u);
  ASSERT_NE(names, nullptr);
  for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(names[i * 48], 'A');
  // The array belongs to the caller once returned. A search without matches returns a null pointer
  // and a count of 0, which leaves nothing to free.
  xcsFreeMem(3, names);
  EXPECT_EQ(aouLocateMultipleEntryNames(&context_, Padded("Z*").data(), 2, apiOT_LOCAL_QUEUE, &names, &count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(names, nullptr);
}

TEST_F(CatalogueTable, TriggererCountsFollowInitiationQueues) {
  QHandle *initq = NewObject("INITQ", apiOT_LOCAL_QUEUE);
  QHandle *a = NewObject("QA", apiOT_LOCAL_QUEUE);
  QHandle *b = NewObject("QB", apiOT_LOCAL_QUEUE);
  QHandle *alias = NewObject("QC", apiOT_ALIAS_QUEUE);
  kqaSetCharField(a->Attributes.Local.InitiationQueueName, 48, "INITQ");
  kqaSetCharField(b->Attributes.Local.InitiationQueueName, 48, "INITQ");
  // INITQ names an initiation queue that does not exist. Counting must pass over it without an
  // error, so INITQ ends at 2, one each for QA and QB.
  kqaSetCharField(initq->Attributes.Local.InitiationQueueName, 48, "MISSING");
  // A stale count that the zeroing pass has to clear; were it left, the counting pass would add to
  // it and give 9.
  initq->TriggererCount = 7;
  ASSERT_EQ(aotZeroTriggerers(&context_), 0u);
  EXPECT_EQ(initq->TriggererCount, 0u);
  EXPECT_EQ(Fakes().accessQueueCalls, 3u) << "every local queue not yet accessed is accessed";
  EXPECT_NE(initq->Store.Flags & aqsF_ACCESSED, 0u);
  ASSERT_EQ(aotCountTriggerers(&context_), 0u);
  EXPECT_EQ(initq->TriggererCount, 2u);
  char names[3 * 48];
  // On input the count is the capacity of the array, on output the number of names found within
  // it. With two triggerers, a capacity of 3 gives 2, 1 gives 1 and 0 gives 0. The array itself
  // may be null when only the number is wanted.
  uint32_t count = 3;
  ASSERT_EQ(aotScanForTriggerers(&context_, Padded("INITQ").data(), names, &count), 0u);
  EXPECT_EQ(count, 2u);
  count = 1;
  ASSERT_EQ(aotScanForTriggerers(&context_, Padded("INITQ").data(), nullptr, &count), 0u);
  EXPECT_EQ(count, 1u) << "no more than the capacity";
  count = 0;
  ASSERT_EQ(aotScanForTriggerers(&context_, Padded("INITQ").data(), nullptr, &count), 0u);
  EXPECT_EQ(count, 0u);
  (void)alias;
  // A queue whose first access finds it damaged is marked and the visit goes on.
  a->Store.Flags &= ~aqsF_ACCESSED;
  // Only QA and QB lose their accessed flag. INITQ keeps its own and is not accessed again, which
  // is why two wake-ups are expected below and not three.
  b->Store.Flags &= ~aqsF_ACCESSED;
  Fakes().accessQueueResult = arcE_OBJECT_DAMAGED;
  EXPECT_EQ(aotZeroTriggerers(&context_), 0u);
  EXPECT_NE(a->Flags & aocF_DAMAGED, 0u);
  EXPECT_NE(b->Flags & aocF_DAMAGED, 0u);
  EXPECT_EQ(Fakes().tickleOnDamageCalls, 2u) << "the getters of a damaged local queue are woken";
}

TEST_F(CatalogueTable, ADamageMarkIsWrittenOnce) {
  QHandle *q = NewObject("DAMAGED.Q", apiOT_LOCAL_QUEUE);
  QHandle *p = NewObject("PROC", apiOT_PROCESS);
  EXPECT_EQ(aocMarkDamagedObject(&context_, q), 0u);
  EXPECT_EQ(aocMarkDamagedObject(&context_, q), 0u);
  EXPECT_EQ(aocMarkDamagedObject(&context_, p), 0u);
  // Three calls give one wake-up: the second mark of the queue is a repeat, and a process has no
  // getters to wake.
  EXPECT_EQ(Fakes().tickleOnDamageCalls, 1u);
  EXPECT_NE(p->Flags & aocF_DAMAGED, 0u);
  const std::string log = kjmtest::ReadFile(path("qmgrs/QM1/errors/AKJERR01.LOG"));
  size_t first = log.find("AKJ7472"), second = first == std::string::npos ? first : log.find("AKJ7472", first + 1);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("DAMAGED.Q"), std::string::npos);
  EXPECT_NE(second, std::string::npos) << "one message for each of the two objects";
  EXPECT_EQ(log.find("AKJ7472", second + 1), std::string::npos) << "and none for the second mark";
}

TEST_F(CatalogueTable, ANamelistKeepsItsNamesInABlockOfItsOwn) {
  QHandle *nl = NewObject("NL1", apiOT_NAMELIST);
  NamelistInQHandle &record = nl->Attributes.Namelist;
  ASSERT_EQ(aotAllocateNames(&context_, &record), 0u);
  void *names = nullptr;
  ASSERT_EQ(xcsHSHMEMBtoPTRFn(&record.NamesBlock, &names), 0u);
  std::memset(names, ' ', kqaNAMES_BUFFER_LENGTH); /* room for 256 names of 48 characters */
  EXPECT_EQ(aotDeallocateNames(&context_, &record), 0u);
  // Freeing also clears the handle's valid mark, and that is what makes the second call harmless.
  EXPECT_EQ(record.NamesBlock.Set.Valid, 0u);
  EXPECT_EQ(aotDeallocateNames(&context_, &record), 0u) << "freeing twice frees nothing";
  // The table's removal frees a namelist's names with its QHandle.
  ASSERT_EQ(aotAllocateNames(&context_, &record), 0u);
}

// ---- across processes ----------------------------------------------------

// argv: root, name, type, the expected QHandle's block offset and Shmid.
KJM_CHILD(find_objects) {
  // Each step that can fail has its own exit code, so the status printed by the parent tells how
  // far the child came.
  DapContext context{};
  if (!kjmtest::JoinPersistence(argv, &context)) return 10;
  const std::string name = Padded(argv[2]);
  const uint32_t type = static_cast<uint32_t>(std::stoul(argv[3]));
  if (aouLockObjectCatalogue(&context) != 0) return 11;
  QHandle *byName = nullptr, *byQid = nullptr;
  ReturnCode rc = aotLocateEntryByName(&context, name.data(), 48, type, &byName);
  if (rc == 0) rc = aotLocateEntryByQid(&context, byName->Qid.Hash, byName->Qid.Counter, &byQid, 0);
  aouUnlockObjectCatalogue(&context);
  if (rc != 0) return 12;
  // The entry is compared by block offset and segment number, not by address, since each process
  // may map the shared memory elsewhere.
  const bool same = byQid == byName && byName->Self.Offset == std::stoul(argv[4]) &&
                    byName->Self.Shmid == std::stoi(argv[5]) && std::memcmp(byName->Name, name.data(), 48) == 0;
  ChildSignal(same ? "same" : "different");
  adhTerminate(&context);
  aocDetachContext(&context);
  return 0;
}

TEST_F(CatalogueTable, ControlBlocksAreFoundByNameAndIdentifierFromSeveralProcesses) {
  std::vector<QHandle *> objects;
  for (int i = 0; i < 5; ++i) objects.push_back(NewObject("SHARED.Q" + std::to_string(i), apiOT_LOCAL_QUEUE));
  std::vector<Child> children;
  // All children are started before the first is waited for, so their lookups can overlap and
  // compete for the catalogue lock.
  for (int i = 0; i < 5; ++i)
    children.push_back(Child::Start("find_objects", {root(), "SHARED.Q" + std::to_string(i), "1",
                                                     std::to_string(objects[i]->Self.Offset),
                                                     std::to_string(objects[i]->Self.Shmid)}));
  for (Child &c : children) {
    EXPECT_TRUE(c.WaitFor("same"));
    int status = c.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// argv: root, "insert" or "remove", the name. Relinks under the catalogue lock and
// dies before the change is complete.
KJM_CHILD(relink_and_hang) {
  DapContext context{};
  if (!kjmtest::JoinPersistence(argv, &context)) return 10;
  const std::string name = Padded(argv[3]);
  if (aouLockObjectCatalogue(&context) != 0) return 11;
  QHandle *qh = nullptr;
  if (std::strcmp(argv[2], "insert") == 0) {
    if (aotAllocateEntry(&context, &qh) != 0) return 12;
    std::memcpy(qh->Name, name.data(), 48);
    qh->NameLength = 48;
    qh->ObjectType = apiOT_LOCAL_QUEUE;
    aouHash(nullptr, qh->Name, 48, &qh->Qid.Hash);
    qh->Qid.Counter = 500;
    if (aotAddEntry(&context, qh) != 0) return 13;
  } else {
    if (aotLocateEntryByName(&context, name.data(), 48, apiOT_QUEUE, &qh) != 0) return 12;
    if (aotRemoveEntry(&context, qh) != 0) return 13;
  }
  // Signalled with the lock still held and aotCompleteChange not called, so the record of the
  // relink is still open when the parent kills the process.
  ChildSignal("relinked");
  for (;;) pause();
}

TEST_F(CatalogueTable, AProcessKilledBetweenARelinkAndClearingItsRecordHasTheRelinkRolledBack) {
  // The mutex layer reports each takeover from the dead holder.
  AllowFfst("XC027042");
  AllowFfst("XC027048");
  AllowFfst("XC027049");
  NewObject("STAYS", apiOT_LOCAL_QUEUE);
  // Both rounds share the same expectations: NEW must be absent after the undone insertion, and
  // STAYS present after the undone removal.
  for (const char *what : {"insert", "remove"}) {
    SCOPED_TRACE(what);
    Child child = Child::Start("relink_and_hang", {root(), what, std::strcmp(what, "insert") == 0 ? "NEW" : "STAYS"});
    ASSERT_TRUE(child.WaitFor("relinked"));
    child.Kill(SIGKILL);
    // Reaps the child, so the holder is certainly dead before the parent asks for its lock.
    child.Wait();
    // Taking the lock is what triggers the rollback, so it has to come before any look at the
    // table.
    ASSERT_EQ(aouLockObjectCatalogue(&context_), 0u) << "the dead holder's mutex is handed on";
    EXPECT_EQ(aocSessionData()->ChainUpdate.Stage, lcsSTAGE_NONE);
    QHandle *found = nullptr;
    EXPECT_EQ(ByName("NEW", apiOT_QUEUE, &found), static_cast<ReturnCode>(arcE_OBJECT_NOT_FOUND));
    EXPECT_EQ(ByName("STAYS", apiOT_QUEUE, &found), 0u);
    EXPECT_EQ(CheckTable(), 1);
    EXPECT_EQ(aouUnlockObjectCatalogue(&context_), 0u);
  }
}

// argv: root, round. Adds and removes its own objects under the catalogue lock until killed.
KJM_CHILD(churn) {
  DapContext context{};
  if (!kjmtest::JoinPersistence(argv, &context)) return 10;
  const int round = std::stoi(argv[2]);
  constexpr int kObjects = 6;
  QHandle *qh[kObjects];
  bool linked[kObjects] = {};
  for (int i = 0; i < kObjects; ++i) {
    if (aotAllocateEntry(&context, &qh[i]) != 0) return 11;
    kqaSetCharField(qh[i]->Name, 48, ("CHURN" + std::to_string(round) + "." + std::to_string(i)).c_str());
    qh[i]->NameLength = 48;
    qh[i]->ObjectType = apiOT_LOCAL_QUEUE;
    aouHash(nullptr, qh[i]->Name, 48, &qh[i]->Qid.Hash);
    // Gives every round its own range: round 0 uses 1000 to 1005, round 1 uses 1006 to 1011.
    // Objects of killed children may stay linked, so a reused counter could collide with one of
    // them.
    qh[i]->Qid.Counter = 1000 + static_cast<uint32_t>(round * kObjects + i);
  }
  // Sent only after every entry is allocated, so the kill falls in the relinking loop and not in
  // the set-up.
  ChildSignal("running");
  std::minstd_rand random(static_cast<unsigned>(getpid()));
  for (;;) {
    const int i = static_cast<int>(random() % kObjects);
    if (aouLockObjectCatalogue(&context) != 0) return 12;
    if ((linked[i] ? aotRemoveEntry(&context, qh[i]) : aotAddEntry(&context, qh[i])) != 0) return 13;
    // Closes the record of the relink while the lock is still held. Killed before this, the change
    // is rolled back by the next holder; killed after it, the change stands.
    aotCompleteChange(&context);
    linked[i] = !linked[i];
    if (aouUnlockObjectCatalogue(&context) != 0) return 14;
  }
}

TEST_F(CatalogueTable, KillsAtRandomPointsOfRelinkingNeverLeaveTheTableInconsistent) {
  AllowFfst("XC027042");
  AllowFfst("XC027048");
  AllowFfst("XC027049");
  NewObject("STAYS", apiOT_LOCAL_QUEUE);
  std::minstd_rand random(12345);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    Child child = Child::Start("churn", {root(), std::to_string(round)});
    ASSERT_TRUE(child.WaitFor("running"));
    // Waits between 200 and 5199 microseconds. The seed fixes the sequence of delays, but the
    // point the child has reached still varies with scheduling.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 5000));
    child.Kill(SIGKILL);
    child.Wait();
    ASSERT_EQ(aouLockObjectCatalogue(&context_), 0u);
    const int members = CheckTable();
    // The exact number is unknown, because each killed child may leave up to six objects linked.
    // STAYS guarantees at least one, and a broken list would show as -1.
    EXPECT_GE(members, 1);
    QHandle *found = nullptr;
    EXPECT_EQ(ByName("STAYS", apiOT_QUEUE, &found), 0u);
    EXPECT_EQ(aouUnlockObjectCatalogue(&context_), 0u);
  }
}

}  // namespace
