// The cluster cache on a set the test makes in a test subpool: the allocator,
// registrations, the objects, and readers in other processes against an owner
// that adds, deletes and collects, with readers and a collector killed.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cache/cache_internal.h"
#include "exit_status.h"
#include <dirent.h>

#include "common_services.h"
#include "kjm_test.h"

#include "cluster_cache_fixture.h"
#include "kjmc.h"

#include "fake_repository_queue.h"

namespace {

using namespace cachetest;

// ---- the allocator ----

TEST_F(ClusterCache, TwoAdjacentAreasFreedInEitherOrderLeaveOneAreaWithOneSizeWord) {
  // Both orders must merge alike: freeing the lower area first joins the second to its
  // predecessor, the other order joins it to its successor.
  for (bool lowerFirst : {true, false}) {
    // The unnamed allocation that follows stays in use, so the merged area has an allocated
    // neighbour above it and cannot grow past b.
    void *a = Alloc(200), *b = Alloc(200);
    (void)Alloc(200);
    // Each area is preceded by a 4-byte size word, so b's usable part starts 200 + 4 bytes after
    // a's.
    ASSERT_EQ(static_cast<uint8_t *>(a) + 204, static_cast<uint8_t *>(b));
    EXPECT_EQ(rfiFreeCacheArea(&wa_, h_, 0, lowerFirst ? a : b), 0u);
    EXPECT_EQ(rfiFreeCacheArea(&wa_, h_, 0, lowerFirst ? b : a), 0u);
    EXPECT_EQ(c_->FreeByAddress, Offset(a)) << lowerFirst;
    EXPECT_EQ(c_->FreeBySize, Offset(a));
    // The merge swallows b's size word: 200 + 4 + 200 = 404 usable bytes.
    EXPECT_EQ(SizeWord(a), 404u);
    // A free area keeps its links in its own first two words, the address chain in word 0 and the
    // size chain in word 1; zero ends a chain.
    EXPECT_EQ(static_cast<uint32_t *>(a)[0], 0u) << "one area on the address chain";
    EXPECT_EQ(static_cast<uint32_t *>(a)[1], 0u) << "one area on the size chain";
    // Taken again whole, so the next round starts from empty chains.
    EXPECT_EQ(Alloc(404), a);
  }
}

// The cases sit on both sides of the limit. With 104 spare, 896 bytes are handed out, 4 go to a
// new size word and 100 remain free; with 100 spare the caller gets all 1000.
TEST_F(ClusterCache, AFitWithOneHundredSpareBytesIsTakenWholeAndWithMoreIsCut) {
  struct Case {
    uint32_t spare;
    bool cut;
  } cases[] = {{0, false}, {100, false}, {104, true}, {400, true}};
  for (const Case &k : cases) {
    void *area = Alloc(1000);
    (void)Alloc(8);  // keeps it from merging with what follows
    ASSERT_EQ(rfiFreeCacheArea(&wa_, h_, 0, area), 0u);
    // The area just freed is the one entry on the chains, so the request has to be met from it and
    // come back at the same address.
    void *got = Alloc(1000 - k.spare);
    EXPECT_EQ(got, area) << k.spare;
    if (k.cut) {
      EXPECT_EQ(SizeWord(got), 1000 - k.spare);
      // The remainder's usable part starts behind the bytes handed out and behind its own new size
      // word, hence the extra 4.
      auto *rest = static_cast<uint8_t *>(got) + 1000 - k.spare + 4;
      EXPECT_EQ(c_->FreeByAddress, Offset(rest)) << k.spare;
      EXPECT_EQ(SizeWord(rest), k.spare - 4);
      // Taking the remainder empties the chains again; otherwise the next case would find it there
      // beside its own area.
      EXPECT_EQ(Alloc(k.spare - 4), rest);
    } else {
      // The size word keeps the full 1000, so a later free returns the spare bytes too.
      EXPECT_EQ(SizeWord(got), 1000u) << k.spare;
      EXPECT_EQ(c_->FreeByAddress, 0u);
    }
  }
}

TEST_F(ClusterCache, WithNoRoomAReaderFailsAtOnceAndTheOwnerCollectsOnceAndRetries) {
  // A removed queue is what a collection can give back.
  rfxCLUSTER_Q q = Queue("Q1", "QM1");
  rfxCLUSTER_Q *gone = AddQueue(q);
  ASSERT_NE(gone, nullptr);
  // Noted before the delete, because the object is gone from queries after the collection and the
  // final address check needs the record's place.
  void *record = rfi::first_record(&gone->Wqr, gone->Wqr.ClusterRecOffset);
  // The delete only marks the queue as removed; its storage stays allocated until a collection
  // runs, so the fill loops below cannot reuse it.
  ASSERT_EQ(rfxDeleteCLQ(&wa_, h_, rfxDEL_REMOVE | rfxDEL_BY_CONTENT, &q, nullptr, nullptr), 0u);
  // Fill the rest of the set.
  while (c_->HighWater + 4 + 1024 <= c_->Size) (void)Alloc(1024);
  while (c_->HighWater + 4 + 8 <= c_->Size) (void)Alloc(8);
  // The size of one cached queue without its cluster record, so it fits in the space that record
  // and object free together.
  const uint32_t objectSize = sizeof(CacheQueueHeader) + sizeof(rfxCLUSTER_Q);
  void *a = nullptr;
  EXPECT_EQ(rfiAllocCacheArea(&wa_, h_, 0, objectSize, &a), rrcE_NO_STORAGE) << "a reader does not collect";
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(wa_.Error.Code, rrcE_NO_STORAGE);
  EXPECT_EQ(Count("Q1", rfxSTATE_REMOVED), 1);
  // Clears the storage error left by the refused reader request before the same handle tries again
  // as owner.
  rrxInitErrorRecord(&wa_.Error);
  // From here the same request on the same handle may collect, which is the one difference from
  // the call that failed above.
  BecomeOwner(h_);
  EXPECT_EQ(rfiAllocCacheArea(&wa_, h_, 0, objectSize, &a), 0u);
  EXPECT_EQ(a, record) << "the removed queue's record and object, freed by the collection and merged";
  EXPECT_EQ(Count("Q1", rfxSTATE_REMOVED), 0);
  // Nothing left to collect: the owner's one collection frees nothing and the request fails.
  EXPECT_EQ(rfiAllocCacheArea(&wa_, h_, 0, objectSize, &a), rrcE_NO_STORAGE);
  // A request that fails after its collection must still drop the flag, since queries wait for as
  // long as it is set.
  EXPECT_EQ(rfi::flags(c_) & rfxHF_COLLECTING, 0u);
}

TEST_F(ClusterCache, TwoFailuresInARowGiveTheMessageOnceAndASuccessBetweenLetsItAgain) {
  // Counts the message in the general log and in the queue manager's log together, so the test
  // does not depend on which of them receives it.
  auto messages = [&]() {
    const std::string log = kjmtest::ReadFile(path("errors/AKJERR01.LOG")) +
                            kjmtest::ReadFile(path("qmgrs/QM1/errors/AKJERR01.LOG"));
    size_t n = 0;
    // Searching on from at + 1 steps past the hit just counted; restarting at the same position
    // would never end.
    for (size_t at = log.find("AKJ9500"); at != std::string::npos; at = log.find("AKJ9500", at + 1)) ++n;
    return n;
  };
  void *a = nullptr;
  // As large as the whole set, which also has to hold its header, so the request fails however
  // empty the set is.
  const uint32_t tooBig = kSetSize;
  EXPECT_EQ(rfiAllocCacheArea(&wa_, h_, 0, tooBig, &a), rrcE_NO_STORAGE);
  EXPECT_EQ(rfiAllocCacheArea(&wa_, h_, 0, tooBig, &a), rrcE_NO_STORAGE);
  EXPECT_EQ(messages(), 1u);
  (void)Alloc(8);
  EXPECT_EQ(rfiAllocCacheArea(&wa_, h_, 0, tooBig, &a), rrcE_NO_STORAGE);
  // The small allocation in between succeeded, so the next failure counts as a new one: one
  // message before it, two after.
  EXPECT_EQ(messages(), 2u);
}

// The length is given in 4-byte words: 12 words cover a 48-byte name and 5 words a 20-byte channel
// name. The key of 0xFE bytes has the top bit set in every byte.
TEST_F(ClusterCache, AKeyAtAnOddAddressHashesAsTheSameKeyAligned) {
  struct Case {
    std::string key;
    uint32_t words;
  } cases[] = {{Name("SYSTEM.CLUSTER.QUEUE"), 12}, {Name(std::string(48, '\xfe')), 12}, {"TO.QM2              ", 5}};
  for (const Case &k : cases) {
    alignas(4) char aligned[52];
    char odd[53];
    std::memcpy(aligned, k.key.data(), 4 * k.words);
    std::memcpy(odd + 1, k.key.data(), 4 * k.words);
    EXPECT_EQ(GetHashKey(odd + 1, k.words, rfxBUCKETS), GetHashKey(aligned, k.words, rfxBUCKETS)) << k.key;
    // The result is used as a bucket number, so it must stay below the bucket count for any key.
    EXPECT_LT(GetHashKey(aligned, k.words, rfxBUCKETS), rfxBUCKETS);
  }
}

// Areas a and b are neighbours, so freeing b calls for a merge with a, and for that a has to be
// found on both chains.
TEST_F(ClusterCache, AnAreaMissingFromAFreeChainIsReportedAndTheFreedOneLeftAllocated) {
  ExpectFfst("RM296001");
  void *a = Alloc(64), *b = Alloc(64);
  (void)Alloc(64);
  ASSERT_EQ(rfiFreeCacheArea(&wa_, h_, 0, a), 0u);
  c_->FreeBySize = 0;  // the damage: a is on the address chain only
  EXPECT_EQ(rfiFreeCacheArea(&wa_, h_, 0, b), rrcE_REPOSITORY_ERROR);
  EXPECT_EQ(wa_.Error.Code, rrcE_REPOSITORY_ERROR);
  EXPECT_EQ(SizeWord(b), 64u) << "b stays allocated, not merged";
  // The address chain must look as it did before the call: a alone at its head with a zero link,
  // and no trace of b.
  EXPECT_EQ(c_->FreeByAddress, Offset(a));
  EXPECT_EQ(static_cast<uint32_t *>(a)[0], 0u);
  EXPECT_NE(FfstText().find("Cache area"), std::string::npos);
}

// ---- registrations ----

std::vector<void *> Objects(ClusterCacheHeader *c, uint32_t n, uint32_t from = 0) {
  // Makes up addresses inside the set, 4 bytes apart, with no objects behind them. The from
  // argument keeps sets disjoint: 10 pointers from 30 start at 40000 + 120, just behind the first
  // 30.
  std::vector<void *> v;
  for (uint32_t i = 0; i < n; ++i) v.push_back(rfi::base(c) + 40000 + 4 * (from + i));
  return v;
}

// Each case connects its own reader, so the second starts with a fresh area and not with one the
// first has used. The chosen counts are the last that fits in the initial 64 slots and the first
// that does not.
TEST_F(ClusterCache, AFirstSetOf48FitsAndOneOf49EnlargesTheAreaTo129Slots) {
  struct Case {
    uint32_t n;
    uint32_t size;
  } cases[] = {{48, 64}, {49, 129}};
  for (const Case &k : cases) {
    CacheHandle *reader = nullptr;
    // The last argument, 1, lets the connect succeed whether or not the set is marked ready.
    ASSERT_EQ(rfxConnectCache(&wa_, &reader, 1), 0u);
    std::vector<void *> objects = Objects(c_, k.n);
    int32_t set = 0;
    EXPECT_EQ(rfxRegister(&wa_, reader, static_cast<int32_t>(k.n), objects.data(), &set), 0u);
    // Handles are negative numbers, and the first one given is the same for both area sizes, so
    // enlarging does not change what the caller holds.
    EXPECT_EQ(set, -4);
    EXPECT_EQ(reader->Regs->Size, k.size) << k.n;
    EXPECT_EQ(reader->Regs->NoRegs, k.n);
    EXPECT_EQ(c_->Registrations, Offset(reader->Regs)) << "the area at the head of the chain";
    // CheckFree gives 0 for an offset that some area has registered and 1 for one that none has.
    // The address 4 bytes past the last object shows that the match is exact.
    EXPECT_EQ(CheckFree(c_, Offset(objects.front())), 0);
    EXPECT_EQ(CheckFree(c_, Offset(objects.back())), 0);
    EXPECT_EQ(CheckFree(c_, Offset(objects.back()) + 4), 1);
    // An except index of -1 keeps nothing: the whole set is released and the caller's handle is
    // set to zero.
    EXPECT_EQ(rfxDeregister(&wa_, reader, -1, &set), 0u);
    EXPECT_EQ(set, 0);
    EXPECT_EQ(CheckFree(c_, Offset(objects.front())), 1);
    EXPECT_EQ(rfxDisconnectCache(&wa_, reader), 0u);
  }
}

// Three disjoint sets in one area. After the first shrinks from 30 pointers to one, 1 + 10 + 8 =
// 19 registrations remain, and the handles of all three must still lead to their own pointers.
TEST_F(ClusterCache, AMostlyEmptyAreaIsCompressedInsteadOfEnlarged) {
  std::vector<void *> a = Objects(c_, 30), b = Objects(c_, 10, 30), more = Objects(c_, 8, 40);
  int32_t setA = 0, setB = 0, setC = 0;
  ASSERT_EQ(rfxRegister(&wa_, h_, 30, a.data(), &setA), 0u);
  ASSERT_EQ(rfxRegister(&wa_, h_, 10, b.data(), &setB), 0u);
  // A survives as one pointer; the slots it had are a hole below b.
  ASSERT_EQ(rfxDeregister(&wa_, h_, 0, &setA), 0u);
  ASSERT_EQ(rfxRegister(&wa_, h_, 8, more.data(), &setC), 0u);
  EXPECT_EQ(h_->Regs->Size, 64u) << "compressed, not enlarged";
  EXPECT_EQ(h_->Regs->NoRegs, 19u);
  // The one pointer kept from the first set must still be protected after the third set has gone
  // in, while its former neighbour is free to collect.
  EXPECT_EQ(CheckFree(c_, Offset(a[0])), 0);
  EXPECT_EQ(CheckFree(c_, Offset(a[1])), 1);
  for (void *p : b) EXPECT_EQ(CheckFree(c_, Offset(p)), 0);
  for (void *p : more) EXPECT_EQ(CheckFree(c_, Offset(p)), 0);
  // Releasing through the three old handles must bring the count to exactly zero, which it would
  // not if a handle had lost track of its pointers.
  for (int32_t *s : {&setA, &setB, &setC}) EXPECT_EQ(rfxDeregister(&wa_, h_, -1, s), 0u);
  EXPECT_EQ(h_->Regs->NoRegs, 0u);
}

// The third argument is an index into the registered array, not a count: 1 keeps objects[1] and
// gives up the two around it.
TEST_F(ClusterCache, ADeregisterWithExceptKeepsOnePointerUnderTheSameHandleUntilReleasedAgain) {
  std::vector<void *> objects = Objects(c_, 3);
  int32_t set = 0;
  ASSERT_EQ(rfxRegister(&wa_, h_, 3, objects.data(), &set), 0u);
  const int32_t handle = set;
  EXPECT_EQ(rfxDeregister(&wa_, h_, 1, &set), 0u);
  // A partial release leaves the handle as it was, and the caller still owes a full release; only
  // that one zeroes it and puts the descriptor on the free list.
  EXPECT_EQ(set, handle);
  EXPECT_EQ(h_->Regs->NoRegs, 1u);
  EXPECT_EQ(CheckFree(c_, Offset(objects[0])), 1);
  EXPECT_EQ(CheckFree(c_, Offset(objects[1])), 0);
  EXPECT_EQ(CheckFree(c_, Offset(objects[2])), 1);
  EXPECT_EQ(rfxDeregister(&wa_, h_, -1, &set), 0u);
  EXPECT_EQ(set, 0);
  EXPECT_EQ(h_->Regs->NoRegs, 0u);
  EXPECT_EQ(h_->Regs->FreeHandles, 1u);
  EXPECT_EQ(CheckFree(c_, Offset(objects[1])), 1);
  // The freed descriptor serves the next set.
  ASSERT_EQ(rfxRegister(&wa_, h_, 1, objects.data(), &set), 0u);
  EXPECT_EQ(set, handle);
}

// A bad handle does not fail the call. It returns 0, leaves the caller's variable and the
// registrations alone, and each one adds exactly one report.
TEST_F(ClusterCache, HandleZeroIsIgnoredAndAHandleNotGivenIsReportedAndIgnored) {
  AllowFfst("RM269001");
  std::vector<void *> objects = Objects(c_, 2);
  int32_t kept = 0;
  ASSERT_EQ(rfxRegister(&wa_, h_, 2, objects.data(), &kept), 0u);
  // The slots beyond MaxRegs hold the set descriptors, four slots each, so this is the most
  // negative handle the area can have and lowest - 1 lies just outside it.
  const int32_t lowest = -static_cast<int32_t>((h_->Regs->Size - h_->Regs->MaxRegs) / 4);
  struct Case {
    int32_t handle;
    bool reported;
  } cases[] = {{0, false}, {5, true}, {lowest - 1, true}, {-2, true}};
  size_t reports = 0;
  for (const Case &k : cases) {
    int32_t set = k.handle;
    EXPECT_EQ(rfxDeregister(&wa_, h_, -1, &set), 0u);
    EXPECT_EQ(set, k.handle);
    if (k.reported) ++reports;
    EXPECT_EQ(FfstProbes().size(), reports) << k.handle;
    EXPECT_EQ(h_->Regs->NoRegs, 2u);
  }
  EXPECT_EQ(CheckFree(c_, Offset(objects[1])), 0);
}

// A buffer of 20000 counts a request as small below 10000. Ten small calls change nothing, 15000
// restarts the count, and only the eleventh small call in an unbroken run shrinks it.
TEST_F(ClusterCache, TheMessageBufferShrinksOnlyAfterElevenCallsUnderHalfItsSize) {
  ASSERT_EQ(rfiCheckMsgBuffer(&wa_, h_, 20000), 0u);
  EXPECT_EQ(h_->MsgBufferSize, 20000u);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(rfiCheckMsgBuffer(&wa_, h_, 100), 0u);
  EXPECT_EQ(h_->MsgBufferSize, 20000u);
  ASSERT_EQ(rfiCheckMsgBuffer(&wa_, h_, 15000), 0u);  // not under half: the run starts again
  for (int i = 0; i < 10; ++i) ASSERT_EQ(rfiCheckMsgBuffer(&wa_, h_, 100), 0u);
  EXPECT_EQ(h_->MsgBufferSize, 20000u);
  ASSERT_EQ(rfiCheckMsgBuffer(&wa_, h_, 100), 0u);
  // The buffer shrinks to 5000 and not to the 100 bytes asked for, while a larger request is met
  // at once with the size it names.
  EXPECT_EQ(h_->MsgBufferSize, 5000u);
  ASSERT_EQ(rfiCheckMsgBuffer(&wa_, h_, 9000), 0u);
  EXPECT_EQ(h_->MsgBufferSize, 9000u);
}

// ---- objects ----

TEST_F(ClusterCache, AQueueAddedTwiceMakesTwoObjectsAndAQueryReturnsTheSecond) {
  // The two bodies are equal copies from outside the cache, so the second add makes a new version
  // and turns the first from live to changed.
  rfxCLUSTER_Q *first = AddQueue(Queue("Q1", "QM1"));
  rfxCLUSTER_Q *second = AddQueue(Queue("Q1", "QM1"));
  ASSERT_NE(first, second);
  EXPECT_EQ(first->State, rfxSTATE_CHANGED);
  EXPECT_EQ(second->State, rfxSTATE_LIVE);
  EXPECT_EQ(rfi::object(second)->Previous, Offset(rfi::object(first)));
  EXPECT_EQ(rfi::object(first)->NextHash, Offset(rfi::object(second))) << "directly behind the version it replaces";
  rfxCLUSTER_Q *found[4] = {};
  // The count goes in as the capacity of the array and comes out as the number of matches, so it
  // must be set again before each query.
  int32_t n = 4, set = 0;
  // A state mask of 0 asks for live versions, which leaves the changed one out.
  ASSERT_EQ(rfxQueryCLQ(&wa_, h_, 0, 0, Name("Q1").c_str(), nullptr, &n, found, &set), 0u);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(found[0], second);
  EXPECT_NE(set, 0) << "a reader's answer is registered";
  EXPECT_EQ(CheckFree(c_, Offset(second)), 0);
  EXPECT_EQ(rfxDeregister(&wa_, h_, -1, &set), 0u);
  // With both states asked for, the newer version takes its predecessor's place in the answer.
  n = 4;
  ASSERT_EQ(rfxQueryCLQ(&wa_, h_, rfxSTATE_LIVE | rfxSTATE_CHANGED, 0, Name("Q1").c_str(), nullptr, &n, found, &set), 0u);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(found[0], second);
  EXPECT_EQ(rfxDeregister(&wa_, h_, -1, &set), 0u);
}

// The returned count can exceed the capacity passed in. A caller must bound its loop by the array
// as well, and can use the count to ask again with more room.
TEST_F(ClusterCache, ATooSmallArrayGetsTheFullCountAndIsFilled) {
  for (const char *host : {"QM1", "QM2", "QM3"}) AddQueue(Queue("Q1", host));
  rfxCLUSTER_Q *found[2] = {};
  int32_t n = 2, set = 0;
  ASSERT_EQ(rfxQueryCLQ(&wa_, h_, 0, 0, Name("Q1").c_str(), nullptr, &n, found, &set), 0u);
  EXPECT_EQ(n, 3);
  EXPECT_NE(found[0], nullptr);
  EXPECT_NE(found[1], nullptr);
  // Only the two bodies handed back are registered, not the third that was merely counted.
  EXPECT_EQ(h_->Regs->NoRegs, 2u);
  EXPECT_EQ(rfxDeregister(&wa_, h_, -1, &set), 0u);
  n = 8;
  // Without an array or a set handle the query only counts, and there is nothing to release
  // afterwards.
  ASSERT_EQ(rfxQueryCLQ(&wa_, h_, 0, 0, Name("Q1").c_str(), Name("QM2").c_str(), &n, nullptr, nullptr), 0u);
  EXPECT_EQ(n, 1) << "by hosting identifier";
}

// The queue's final state is removed only if both records went with the remove flag; one plain
// delete among them leaves it deleted.
TEST_F(ClusterCache, DeletingTheClusterRecordsOfAQueueKeepsItLiveUntilTheLastGoes) {
  struct Case {
    int32_t firstFlags, secondFlags;
    uint32_t after;
  } cases[] = {{0, 0, rfxSTATE_DELETED}, {0, rfxDEL_REMOVE, rfxSTATE_DELETED},
               {rfxDEL_REMOVE, rfxDEL_REMOVE, rfxSTATE_REMOVED}};
  int i = 0;
  for (const Case &k : cases) {
    const std::string name = "Q" + std::to_string(++i);
    rfxCLUSTER_Q *q = AddQueue(Queue(name, "QM1"), "C1");
    ClusterRecord second = Record("C2");
    // Passing the cached body itself, not a copy, attaches the second cluster's record to the same
    // object. A copy would make a new version and q would no longer be the live one.
    ASSERT_EQ(rfxAddCLQ(&wa_, h_, 0, q, &second, nullptr), 0u);
    ClusterRecord one = Record("C1"), two = Record("C2");
    EXPECT_EQ(rfxDeleteCLQ(&wa_, h_, k.firstFlags, q, &one, nullptr), 0u);
    EXPECT_EQ(q->State, rfxSTATE_LIVE) << name;
    EXPECT_EQ(rfxDeleteCLQ(&wa_, h_, k.secondFlags, q, &two, nullptr), 0u);
    EXPECT_EQ(q->State, k.after) << name;
  }
  // Refused: no body, a cached body without a record, an outside body with a record but no flag 0x4.
  rfxCLUSTER_Q outside = Queue("Q9", "QM1");
  // The refused calls show how a queue must be named: a cached body needs the record to delete,
  // and a body from outside the cache needs the by-content flag, with which an unknown queue is
  // merely not found.
  ClusterRecord r = Record("C1");
  rfxCLUSTER_Q *q = AddQueue(Queue("Q8", "QM1"));
  EXPECT_EQ(rfxDeleteCLQ(&wa_, h_, 0, nullptr, &r, nullptr), rrcE_REPOSITORY_ERROR);
  EXPECT_EQ(rfxDeleteCLQ(&wa_, h_, 0, q, nullptr, nullptr), rrcE_REPOSITORY_ERROR);
  EXPECT_EQ(rfxDeleteCLQ(&wa_, h_, 0, &outside, &r, nullptr), rrcE_REPOSITORY_ERROR);
  EXPECT_EQ(rfxDeleteCLQ(&wa_, h_, rfxDEL_BY_CONTENT, &outside, nullptr, nullptr), rrcE_NOT_FOUND);
}

TEST_F(ClusterCache, AnUnknownQueueDeletedWithFlagFourIsAddedAsDeleted) {
  rfxCLUSTER_Q outside = Queue("Q1", "QM1");
  ClusterRecord r = Record("C1");
  rfxCLUSTER_Q *cached = nullptr;
  // By content the queue is not found, so the second flag has the call create the object and its
  // record, both already in the deleted state.
  ASSERT_EQ(rfxDeleteCLQ(&wa_, h_, rfxDEL_BY_CONTENT | rfxDEL_ADD_UNKNOWN, &outside, &r, &cached), 0u);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->State, rfxSTATE_DELETED);
  EXPECT_EQ(rfi::first_record(&cached->Wqr, cached->Wqr.ClusterRecOffset)->State, rfxSTATE_DELETED);
  // The default mask does not match the deleted entry, so ordinary queries still see no such
  // queue.
  EXPECT_EQ(Count("Q1"), 0);
  EXPECT_EQ(Count("Q1", rfxSTATE_DELETED), 1);
}

TEST_F(ClusterCache, ADeletedQueueManagerIsStillVisitedByTheEnumeration) {
  // Added out of order, so that the sorted result cannot come from the order of insertion.
  for (const char *name : {"QM3", "QM1", "QM2"}) AddQMgr(QMgr(name, std::string("TO.") + name, rfxQMF_INUSE));
  rfxCLUSTER_Q_MGR probe = QMgr("QM2", "TO.QM2", 0);
  ASSERT_EQ(rfxDeleteCLQMGR(&wa_, h_, rfxDEL_BY_CONTENT | rfxDEL_NO_CHANNEL, &probe, nullptr, nullptr), 0u);
  probe = QMgr("QM3", "TO.QM3", 0);
  ASSERT_EQ(rfxDeleteCLQMGR(&wa_, h_, rfxDEL_BY_CONTENT | rfxDEL_NO_CHANNEL | rfxDEL_REMOVE, &probe, nullptr, nullptr), 0u);
  std::vector<std::string> seen;
  // The names are blank-padded and not terminated, so the first 3 characters are copied
  // explicitly. Returning 0 lets the enumeration go on.
  auto visit = [](ChannelWorkArea *, void *body, void *user) -> int32_t {
    auto *m = static_cast<rfxCLUSTER_Q_MGR *>(body);
    static_cast<std::vector<std::string> *>(user)->push_back(std::string(m->Wdr.QMgrName, 3) + ":" +
                                                             std::to_string(m->State));
    return 0;
  };
  ASSERT_EQ(rfxEnumCLQMGR(&wa_, h_, 0, visit, &seen, 0), 0u);
  // The number after the colon is the state: 1 for the live queue manager, 8 for the deleted one.
  EXPECT_EQ(seen, (std::vector<std::string>{"QM1:1", "QM2:8"})) << "in name order; Removed skipped";
  EXPECT_EQ(h_->Regs->NoRegs, 0u) << "each visit's registration released";
  EXPECT_EQ(h_->Regs->Queries, 0u);
}

// One queue on one queue manager, asked for three times: unusable with the option, unusable
// without it, then usable. The count is reset each time because the previous call overwrote it.
TEST_F(ClusterCache, QueryingDestinationsGives2296WhenTheOnlyQueueManagersLackInUse) {
  rfxCLUSTER_Q_MGR *m = AddQMgr(QMgr("QM1", "TO.QM1", 0));
  AddQueue(Queue("Q1", "QM1"));
  rfxCLUSTER_Q_MGR *qmgrs[2] = {};
  rfxCLUSTER_Q *queues[2] = {};
  int32_t n = 2, noRefresh = 0, qmgrSet = 0, queueSet = 0;
  EXPECT_EQ(rfxQueryQCLQMGR(&wa_, h_, 0, Name("Q1").c_str(), &n, qmgrs, queues, rfxQO_UNUSABLE, &noRefresh,
                            &qmgrSet, &queueSet),
            static_cast<ReturnCode>(rfxRC_NO_USABLE_DESTINATION));
  EXPECT_EQ(n, 0);
  n = 2;
  EXPECT_EQ(rfxQueryQCLQMGR(&wa_, h_, 0, Name("Q1").c_str(), &n, qmgrs, queues, 0, &noRefresh, &qmgrSet, &queueSet),
            0u)
      << "without option 0x10 an empty answer";
  // Changes the cached body in place, so no new version is made and m is still the pointer the
  // query must return.
  m->Wdr.QMgrFlags |= rfxQMF_INUSE;
  n = 2;
  ASSERT_EQ(rfxQueryQCLQMGR(&wa_, h_, 0, Name("Q1").c_str(), &n, qmgrs, queues, rfxQO_UNUSABLE, &noRefresh,
                            &qmgrSet, &queueSet),
            0u);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(qmgrs[0], m);
  EXPECT_EQ(noRefresh, 1);
  // Queue managers and queues come back under separate registration sets, and both have to be
  // released.
  EXPECT_NE(qmgrSet, 0);
  EXPECT_NE(queueSet, 0);
  EXPECT_EQ(rfxDeregister(&wa_, h_, -1, &qmgrSet), 0u);
  EXPECT_EQ(rfxDeregister(&wa_, h_, -1, &queueSet), 0u);
}

// The right length of the queue record is 200, so 199 misses it by one byte. The high water mark
// is read first to show that the check comes before any storage is taken.
TEST_F(ClusterCache, AWrongRecordLengthIsRefusedWithTheBodyDumped) {
  ExpectFfst("RM256001");
  ExpectFfst("RM257001");
  rfxCLUSTER_Q q = Queue("Q1", "QM1");
  q.Wqr.StrucLength = 199;
  ClusterRecord r = Record("C1");
  const uint32_t highWater = c_->HighWater;
  EXPECT_EQ(rfxAddCLQ(&wa_, h_, 0, &q, &r, nullptr), rrcE_REPOSITORY_ERROR);
  EXPECT_EQ(wa_.Error.Code, rrcE_REPOSITORY_ERROR);
  rfxCLUSTER_Q_MGR m = QMgr("QM1", "TO.QM1", 0);
  m.Wdr.StrucLength = 128;
  EXPECT_EQ(rfxAddCLQMGR(&wa_, h_, 0, &m, &r, nullptr), rrcE_REPOSITORY_ERROR);
  EXPECT_EQ(c_->HighWater, highWater) << "nothing allocated";
  EXPECT_EQ(c_->FreeByAddress, 0u);
  const std::string reports = FfstText();
  EXPECT_NE(reports.find("rfxCLUSTER_Q"), std::string::npos);
  EXPECT_NE(reports.find("rfxCLUSTER_Q_MGR"), std::string::npos);
}

// The reader has its own handle and therefore its own registration area, so what it holds counts
// as another user's when the owner collects through h_.
TEST_F(ClusterCache, TheCollectionFreesGoneVersionsOnlyOnceNoProcessHasThemRegistered) {
  BecomeOwner(h_);
  CacheHandle *reader = nullptr;
  ASSERT_EQ(rfxConnectCache(&wa_, &reader, 1), 0u);
  rfxCLUSTER_Q *first = AddQueue(Queue("Q1", "QM1"));
  rfxCLUSTER_Q *found[1] = {};
  int32_t n = 1, set = 0;
  // This registration of the first version, made while it is still live, is what has to protect it
  // once it is replaced.
  ASSERT_EQ(rfxQueryCLQ(&wa_, reader, 0, 0, Name("Q1").c_str(), nullptr, &n, found, &set), 0u);
  ASSERT_EQ(found[0], first);
  rfxCLUSTER_Q *second = AddQueue(Queue("Q1", "QM1"));
  rfxCLUSTER_Q_MGR *m = AddQMgr(QMgr("QM1", "TO.QM1", rfxQMF_INUSE));
  EXPECT_EQ(rfi::object(second)->Owner, Offset(rfi::object(m)));
  rfxCLUSTER_Q_MGR *m2 = AddQMgr(QMgr("QM1", "TO.QM1", rfxQMF_INUSE));
  EXPECT_EQ(rfxCheckRegister(&wa_, h_), 0u);
  EXPECT_EQ(Count("Q1", rfxSTATE_CHANGED), 1) << "registered by the reader: kept";
  // Freed storage is overwritten with a poison pattern, so an intact name shows that the first
  // version was really kept.
  EXPECT_EQ(first->Wqr.QName[0], 'Q');
  EXPECT_EQ(rfi::object(second)->Owner, Offset(rfi::object(m2))) << "the queue follows its queue manager's new version";
  ASSERT_EQ(rfxDeregister(&wa_, reader, -1, &set), 0u);
  EXPECT_EQ(rfxCheckRegister(&wa_, h_), 0u);
  EXPECT_EQ(Count("Q1", rfxSTATE_CHANGED), 0);
  EXPECT_EQ(Count("Q1"), 1);
  // Freeing the old version must not take along the cluster record, which the surviving version
  // still uses.
  EXPECT_EQ(rfi::first_record(&second->Wqr, second->Wqr.ClusterRecOffset)->State, rfxSTATE_LIVE);
  EXPECT_EQ(rfxDisconnectCache(&wa_, reader), 0u);
}

TEST_F(ClusterCache, TheLastVersionOfAQueueStaysWithItsRecordsWhileAnEarlierVersionIsRegistered) {
  BecomeOwner(h_);
  CacheHandle *reader = nullptr;
  ASSERT_EQ(rfxConnectCache(&wa_, &reader, 1), 0u);
  // The same body serves for both adds and for the delete by content, so all three concern one
  // queue.
  rfxCLUSTER_Q copy = Queue("Q1", "QM1");
  rfxCLUSTER_Q *first = AddQueue(copy, "C1");
  rfxCLUSTER_Q *found[1] = {};
  int32_t n = 1, set = 0;
  ASSERT_EQ(rfxQueryCLQ(&wa_, reader, 0, 0, Name("Q1").c_str(), nullptr, &n, found, &set), 0u);
  // The second version's record of C2 is on its chain only, in front of the record both share.
  rfxCLUSTER_Q *second = AddQueue(copy, "C2");
  ClusterRecord *own = rfi::first_record(&second->Wqr, second->Wqr.ClusterRecOffset);
  ASSERT_NE(own, rfi::first_record(&first->Wqr, first->Wqr.ClusterRecOffset));
  // Without a record the delete covers the whole queue, so its current version becomes removed
  // while the first stays changed and registered.
  ASSERT_EQ(rfxDeleteCLQ(&wa_, h_, rfxDEL_REMOVE | rfxDEL_BY_CONTENT, &copy, nullptr, nullptr), 0u);
  EXPECT_EQ(rfxCheckRegister(&wa_, h_), 0u);
  EXPECT_EQ(Count("Q1", rfxSTATE_REMOVED), 1) << "kept: freeing it alone would lose its record";
  EXPECT_EQ(Count("Q1", rfxSTATE_CHANGED), 1);
  ASSERT_EQ(rfxDeregister(&wa_, reader, -1, &set), 0u);
  EXPECT_EQ(rfxCheckRegister(&wa_, h_), 0u);
  EXPECT_EQ(Count("Q1", rfxSTATE_REMOVED | rfxSTATE_CHANGED), 0);
  // The pointer may still be read after the free because the set stays mapped; the state word then
  // shows the fill value.
  EXPECT_EQ(own->State, 0xDBDBDBDBu) << "the record was freed (poisoned) with its group";
  EXPECT_EQ(rfxDisconnectCache(&wa_, reader), 0u);
}

// ---- the controller's set ----

TEST(ClusterCacheSize, TheControllersSetIsTheRepositorysRecordsInWholeMegabytesAndOneMore) {
  // The size is the number of whole megabytes in the records plus two: one byte short of 1 MiB
  // gives 0 + 2, and 1.5 MiB gives 1 + 2.
  constexpr uint64_t kMiB = 1024 * 1024;
  struct Case {
    uint64_t records, size;
  } cases[] = {{0, 2 * kMiB}, {kMiB - 1, 2 * kMiB}, {kMiB, 3 * kMiB}, {kMiB + kMiB / 2, 3 * kMiB}};
  for (const Case &k : cases) EXPECT_EQ(rfiCacheSetSize(k.records), k.size) << k.records;
}

// Uses only the subpool and not the ready-made cache, because this test creates its set through
// the controller's own call.
class ControllerCache : public CacheSubpool {};

TEST_F(ControllerCache, WithoutARepositoryQueueTheSetHasTwoMegabytesAndFiveTablesOf1021Buckets) {
  ChannelWorkArea wa{};
  rrxInitWorkArea(&wa, "QM1");
  wa.Subpool = hsp_;
  CacheHandle *h = nullptr;
  ASSERT_EQ(zxcCreateCacheShell(&wa, &h), 0u);
  ClusterCacheHeader *c = h->Header;
  EXPECT_EQ(c->Size, 2u * 1024 * 1024);
  for (int t = 0; t < rfxTABLES; ++t) {
    EXPECT_EQ(c->BucketCount[t], 1021u);
    // The five tables share one bucket array, one behind the other: table 2 starts at bucket 2042
    // and the array has 5 × 1021 = 5105 entries.
    EXPECT_EQ(c->FirstBucket[t], 1021u * t);
  }
  EXPECT_EQ(c->Flags, 0u);
  EXPECT_EQ(c->Registrations, rfi::offset_of(c, h->Regs)) << "the creator's own area";
  // The creator's area is the first allocation: it follows the header, 5105 buckets of 4 bytes and
  // its own 4-byte size word.
  EXPECT_EQ(rfi::offset_of(c, h->Regs), sizeof(ClusterCacheHeader) + 4 * 5105 + 4);
  EXPECT_EQ(h->Regs->Pid, static_cast<uint32_t>(getpid()));
  // Not ready: a reader's connect is refused without a record; the repository manager's is not.
  CacheHandle *reader = nullptr;
  EXPECT_EQ(rfxConnectCache(&wa, &reader, 0), rrcE_REPOSITORY_ERROR);
  EXPECT_EQ(wa.Error.Code, 0u);
  EXPECT_EQ(rfxConnectCache(&wa, &reader, 1), 0u);
  EXPECT_EQ(rfxDisconnectCache(&wa, reader), 0u);
  EXPECT_EQ(rfxDestroyCache(&wa, h), 0u);
}

// ---- across processes ----

constexpr int kReaders = 8;
// Used by the owner and the readers alike, so they work on the same four queues at the same time.
const char *kNames[] = {"CQ.A", "CQ.B", "CQ.C", "CQ.D"};

// What a child process holds after joining; it lives on the child's stack until the child
// disconnects or is killed.
struct Joined {
  SubpoolHandle sp{};
  ChannelWorkArea wa{};
  CacheHandle *h = nullptr;
};

// Returns 0 or the exit code the child should end with, so a failed join can be told from later
// failures. The subpool handle has to be in the work area before the connect uses it.
int join(char **argv, Joined *j, int32_t force = 0) {
  if (xcsInitialize(xcsINIT_CONNECT, kMainSubpool, "QM1", argv[1], &j->sp) != 0) return 10;
  rrxInitWorkArea(&j->wa, "QM1");
  j->wa.Subpool = j->sp;
  return rfxConnectCache(&j->wa, &j->h, force) == 0 ? 0 : 11;
}

// Queries in a loop; every body found must be whole for as long as it is registered.
KJM_CHILD(cache_reader) {
  Joined j;
  if (int rc = join(argv, &j)) return rc;
  const int rounds = std::atoi(argv[2]);
  kjmtest::ChildSignal("connected");
  int found = 0;
  for (int i = 0; i < rounds; ++i) {
    const std::string name = Name(kNames[i % 4]);
    rfxCLUSTER_Q *array[16] = {};
    int32_t n = 16, set = 0;
    // Removed versions are not asked for, but the owner may remove one while the reader holds it,
    // so the check below accepts that state as well.
    if (rfxQueryCLQ(&j.wa, j.h, rfxSTATE_LIVE | rfxSTATE_CHANGED | rfxSTATE_DELETED, 0, name.c_str(), nullptr, &n,
                    array, &set) != 0)
      return 12;
    // Each object the owner makes has a serial of its own: storage freed or reused under a
    // registration shows as a serial that changes while the reader holds it.
    uint32_t serial[16] = {};
    // Both limits are needed: n is the full number of matches and may be larger than the array.
    for (int k = 0; k < n && k < 16; ++k) serial[k] = array[k]->Sequence;
    // Looks three times with a short sleep between, to give the owner time to change, delete and
    // collect while the registration is held.
    for (int look = 0; look < 3; ++look) {
      if (look > 0) usleep(200);
      for (int k = 0; k < n && k < 16; ++k) {
        // The owner changes the state from another process, so it is read atomically and once, and
        // both the checks below judge the same value.
        const uint32_t state = std::atomic_ref<uint32_t>(array[k]->State).load();
        if (std::memcmp(array[k]->Wqr.QName, name.data(), 48) != 0 || array[k]->Wqr.StrucLength != 200) return 13;
        if (state != rfxSTATE_LIVE && state != rfxSTATE_CHANGED && state != rfxSTATE_DELETED &&
            state != rfxSTATE_REMOVED)
          return 14;
        if (array[k]->Sequence != serial[k]) return 15;
      }
    }
    found += n < 16 ? n : 16;
    // Released in every round; otherwise the registrations would pile up and the owner could never
    // free what this reader has once seen.
    if (rfxDeregister(&j.wa, j.h, -1, &set) != 0) return 16;
  }
  kjmtest::RecordResult("found", found);
  if (rfxDisconnectCache(&j.wa, j.h) != 0) return 17;
  return xcsTerminate(j.sp, xcsTERM_DISCONNECT) == 0 ? 0 : 90;
}

// Starts a query and stays in it (or, with "register", holds a registration of argv[3]'s queue too).
KJM_CHILD(cache_stuck_reader) {
  Joined j;
  if (int rc = join(argv, &j)) return rc;
  // The set handle is dropped on purpose: the registration is meant to be still in place when the
  // process is killed.
  if (std::string(argv[2]) == "register") {
    rfxCLUSTER_Q *array[1] = {};
    int32_t n = 1, set = 0;
    if (rfxQueryCLQ(&j.wa, j.h, 0, 0, Name(argv[3]).c_str(), nullptr, &n, array, &set) != 0 || n != 1) return 12;
  }
  // Enters a query without leaving it, so a collector has to wait for this process until it dies.
  if (rfxWaitCollection(&j.wa, j.h) != 0) return 13;
  kjmtest::ChildSignal("in query");
  pause();
  return 0;
}

// Waits for any collection, queries once and reports it.
KJM_CHILD(cache_waiter) {
  Joined j;
  if (int rc = join(argv, &j)) return rc;
  // Signalled before the query, so the parent can tell a waiter held up in its query from one that
  // has not started.
  kjmtest::ChildSignal("connected");
  int32_t n = 0;
  if (rfxQueryCLQ(&j.wa, j.h, 0, 0, Name("CQ.A").c_str(), nullptr, &n, nullptr, nullptr) != 0) return 12;
  kjmtest::ChildSignal("queried");
  if (rfxDisconnectCache(&j.wa, j.h) != 0) return 13;
  return xcsTerminate(j.sp, xcsTERM_DISCONNECT) == 0 ? 0 : 90;
}

// Owns the cache and collects; killed while it waits for a reader's query.
KJM_CHILD(cache_collector) {
  Joined j;
  if (int rc = join(argv, &j, 1)) return rc;
  // Marks this handle as the owner's, the role in which collections run.
  j.h->RepositoryQueue = 1;
  // Sent just before the call, so it does not prove that the collection has begun; the tests also
  // poll the collecting flag.
  kjmtest::ChildSignal("collecting");
  (void)rfxCheckRegister(&j.wa, j.h);
  kjmtest::ChildSignal("collected");
  pause();
  return 0;
}

// The set is marked ready because the readers join without force, and h_ is the owner in the
// parent process.
class ClusterCacheProcesses : public ClusterCache {
 protected:
  // Set in the constructor because SetUp creates the set from this value; assigned any later it
  // would have no effect.
  ClusterCacheProcesses() { setSize_ = 1024 * 1024; }
  void SetUp() override {
    // Done before any child is started, so that the children inherit the scale.
    setenv("KJM_CHANNEL_TIME_SCALE", kTimeScale, 1);
    ClusterCache::SetUp();
    rfi::set_flag(c_, rfxHF_READY);
    BecomeOwner(h_);
  }
  void TearDown() override {
    // The cache is destroyed first, still under the shortened waits, and then the variable is
    // removed so that later tests do not see it.
    ClusterCache::TearDown();
    unsetenv("KJM_CHANNEL_TIME_SCALE");
  }
  // Walks the chain of registration areas from the header, following offsets until one converts to
  // null.
  bool Registered(pid_t pid) {
    for (auto *r = rfi::at<RegistrationArea>(c_, c_->Registrations); r != nullptr;
         r = rfi::at<RegistrationArea>(c_, r->Next))
      if (r->Pid == static_cast<uint32_t>(pid)) return true;
    return false;
  }
};

TEST_F(ClusterCacheProcesses, EightReadersNeverSeeFreedStorageWhileTheOwnerAddsDeletesAndCollects) {
  std::vector<kjmtest::Child> readers;
  for (int i = 0; i < kReaders; ++i) readers.push_back(kjmtest::Child::Start("cache_reader", {root(), "400"}));
  // All readers must be attached before the owner starts, so that its work overlaps with theirs.
  for (auto &r : readers) ASSERT_TRUE(r.WaitFor("connected"));
  std::vector<bool> ended(kReaders, false);
  uint32_t serial = 0;
  int left = kReaders;
  // Runs as long as any reader does, so the owner keeps changing the cache until the last of them
  // has finished.
  for (int round = 0; left > 0; ++round) {
    for (int k = 0; k < 4; ++k) {
      // Hosts rotate by three and removals by two, so each host is kept and removed in turn: QM0
      // is added in round 0, replaced and removed in round 3, and added again in round 6.
      rfxCLUSTER_Q q = Queue(kNames[k], "QM" + std::to_string(round % 3));
      q.Sequence = ++serial;
      ASSERT_NE(AddQueue(q, "CL"), nullptr);
      if (round % 2 == 1) {
        ASSERT_EQ(rfxDeleteCLQ(&wa_, h_, rfxDEL_REMOVE | rfxDEL_BY_CONTENT, &q, nullptr, nullptr), 0u);
      }
    }
    if (round % 4 == 3) {
      const ReturnCode rc = rfxCheckRegister(&wa_, h_);
      // A collection may give up because a reader is in a query; that is a normal outcome here,
      // and a later round tries again.
      ASSERT_TRUE(rc == 0 || rc == rrcE_ACTIVE_CACHE_QUERY) << std::hex << rc;
    }
    for (int i = 0; i < kReaders; ++i) {
      int status = 0;
      // Polls without blocking. A reader already reaped is skipped, since its process can be
      // waited for only once.
      if (ended[i] || waitpid(readers[i].pid(), &status, WNOHANG) != readers[i].pid()) continue;
      ended[i] = true;
      --left;
      EXPECT_EQ(kjmtest::ExitCode(status), 0) << "reader " << i;
    }
  }
  for (auto &r : readers) r.Kill(SIGKILL);
  // Guards against an empty success: the readers' checks mean nothing if no query ever returned a
  // queue.
  EXPECT_GT(kjmtest::RecordedResults(root())["found"], 0);
  // Everything that was gone is given back once the readers have left.
  EXPECT_EQ(rfxCheckRegister(&wa_, h_), 0u);
  for (const char *name : kNames) {
    EXPECT_EQ(Count(name, rfxSTATE_CHANGED | rfxSTATE_REMOVED), 0) << name;
  }
}

TEST_F(ClusterCacheProcesses, AQueryStartedDuringACollectionWaitsUntilTheCollectionEnds) {
  // Waits at their nominal length: the collector's ten seconds of patience outlast the look below.
  setenv("KJM_CHANNEL_TIME_SCALE", "1", 1);
  auto stuck = kjmtest::Child::Start("cache_stuck_reader", {root(), "query"});
  // The reader must be in its query before the collector starts, or the collection would end at
  // once and the waiter would have nothing to wait for.
  ASSERT_TRUE(stuck.WaitFor("in query"));
  // A collector in another process waits for the stuck reader, with flag 0x8 set.
  auto collector = kjmtest::Child::Start("cache_collector", {root()});
  ASSERT_TRUE(collector.WaitFor("collecting"));
  ASSERT_TRUE(kjmtest::Eventually([&] { return (rfi::flags(c_) & rfxHF_COLLECTING) != 0; }));
  auto waiter = kjmtest::Child::Start("cache_waiter", {root()});
  ASSERT_TRUE(waiter.WaitFor("connected"));
  // The waiter has connected, so silence here means that its query is held up and not that the
  // process is slow to join.
  EXPECT_FALSE(waiter.WaitFor("queried", std::chrono::milliseconds(300))) << "queried during the collection";
  // The reader goes; the collector ends its collection and the waiter's query runs.
  stuck.Kill(SIGKILL);
  (void)stuck.Wait();
  EXPECT_TRUE(collector.WaitFor("collected"));
  EXPECT_TRUE(waiter.WaitFor("queried"));
  EXPECT_EQ(kjmtest::ExitCode(waiter.Wait()), 0);
  // The collector pauses after its work and would not exit by itself.
  collector.Kill(SIGKILL);
}

TEST_F(ClusterCacheProcesses, ACollectorKilledInItsCollectionDoesNotKeepQueriesWaiting) {
  // Killed in its collection, the collector may hold the cache's mutex: the next taker takes it
  // over from the dead holder and reports that.
  for (const char *takeover : {"XC027042", "XC027048", "XC027049"}) AllowFfst(takeover);
  auto stuck = kjmtest::Child::Start("cache_stuck_reader", {root(), "query"});
  ASSERT_TRUE(stuck.WaitFor("in query"));
  auto collector = kjmtest::Child::Start("cache_collector", {root()});
  ASSERT_TRUE(collector.WaitFor("collecting"));
  ASSERT_TRUE(kjmtest::Eventually([&] { return (rfi::flags(c_) & rfxHF_COLLECTING) != 0; }));
  // The collector has to die before the stuck reader does; in the other order its collection could
  // finish and clear the flag itself.
  collector.Kill(SIGKILL);
  (void)collector.Wait();
  stuck.Kill(SIGKILL);
  (void)stuck.Wait();
  auto waiter = kjmtest::Child::Start("cache_waiter", {root()});
  EXPECT_TRUE(waiter.WaitFor("queried")) << "the dead collector's flag was cleared";
  EXPECT_EQ(kjmtest::ExitCode(waiter.Wait()), 0);
  EXPECT_EQ(rfi::flags(c_) & rfxHF_COLLECTING, 0u);
  // A new collection must also get through, which shows that neither dead process still blocks the
  // cache.
  EXPECT_EQ(rfxCheckRegister(&wa_, h_), 0u);
}

TEST_F(ClusterCacheProcesses, AReaderKilledInAQueryLeavesAnAreaTheNextCollectionFreesWithItsRegistrations) {
  rfxCLUSTER_Q copy = Queue("CQ.A", "QM1");
  rfxCLUSTER_Q *q = AddQueue(copy, "CL");
  auto stuck = kjmtest::Child::Start("cache_stuck_reader", {root(), "register", "CQ.A"});
  ASSERT_TRUE(stuck.WaitFor("in query"));
  const pid_t pid = stuck.pid();
  // Removed while the reader holds it, so the registration is the one thing that keeps the storage
  // from being collected.
  ASSERT_EQ(rfxDeleteCLQ(&wa_, h_, rfxDEL_REMOVE | rfxDEL_BY_CONTENT, &copy, nullptr, nullptr), 0u);
  EXPECT_EQ(CheckFree(c_, Offset(q)), 0) << "the reader's registration";
  stuck.Kill(SIGKILL);
  (void)stuck.Wait();
  // Killing a process cleans up nothing in the shared set: its area is still on the chain until a
  // collection finds the owner dead.
  ASSERT_TRUE(Registered(pid));
  EXPECT_EQ(rfxCheckRegister(&wa_, h_), 0u) << "a dead reader's query does not stop the collection";
  EXPECT_FALSE(Registered(pid));
  EXPECT_EQ(Count("CQ.A", rfxSTATE_REMOVED), 0) << "freed once the dead reader's registration went";
  // A second run must work on the shortened chain as well, with the dead reader's area gone.
  EXPECT_EQ(rfxCheckRegister(&wa_, h_), 0u);
}

}  // namespace
