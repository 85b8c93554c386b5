// The catalogue file: its layout on disk, segments and slots, the load into the
// table with the bucket counters, a damaged header, and object identifiers.
#include <cstring>
#include <string>

#include "object_fixture.h"

namespace {

using kjmtest::ObjectsTest;
using kjmtest::ReadFile;

class CatalogueFile : public ObjectsTest {
 protected:
  std::string Bytes() { return ReadFile(location_ + "/qmanager/QKJMOBJCAT"); }
  uint32_t WordOf(const std::string &b, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
    return v;
  }
  ObjCatEntry EntryOf(uint32_t index, char type, const std::string &name, QID qid) {
    ObjCatEntry e{};
    e.Type = type;
    std::memcpy(e.Name, kjmtest::Padded(name).data(), 48);
    e.Index = index;
    e.Qid = qid;
    std::snprintf(e.FileName, sizeof e.FileName, "procdef/%s", name.c_str());
    return e;
  }
  // Every slot of segment 0 marked used, as 508 objects would leave it.
  void FillSegmentZero() {
    ObjCatSegmentMap map{};
    map.Segment = 0;
    std::memset(map.Status, aoiSLOT_USED, sizeof map.Status);
    ASSERT_EQ(aoiWriteSegment(&context_, &map), 0u);
  }
};

TEST_F(CatalogueFile, ANewCatalogueIsItsHeaderAndOneEmptySegmentMap) {
  ASSERT_EQ(adhClose(&context_, aoiCatalogueHandle()), 0u);
  const std::string b = Bytes();
  ASSERT_EQ(b.size(), 1024u);
  EXPECT_EQ(b.substr(0, 4), "AOIX");
  EXPECT_EQ(WordOf(b, 4), 1u);
  EXPECT_EQ(WordOf(b, 8), 1u) << "segment count";
  EXPECT_EQ(WordOf(b, 512), 0u) << "segment 0's map";
  EXPECT_EQ(b.find_first_not_of('\0', 516), std::string::npos) << "every slot free";
}

TEST_F(CatalogueFile, The509thObjectOpensSegmentOneAndLiesAtItsFirstSlot) {
  FillSegmentZero();
  uint32_t index = 0;
  ASSERT_EQ(aoiAllocEntry(&context_, &index), 0u);
  EXPECT_EQ(index, 508u);
  ObjCatHeader header;
  ASSERT_EQ(aoiLoadHeader(&context_, &header), 0u);
  EXPECT_EQ(header.SegmentCount, 2u);
  const ObjCatEntry last = EntryOf(507, 'P', "P507", QID{0x12340000, 7});
  const ObjCatEntry first = EntryOf(508, 'P', "P508", QID{0x12340000, 8});
  ASSERT_EQ(aoiEnsureEntry(&context_, &last), 0u);
  ASSERT_EQ(aoiEnsureEntry(&context_, &first), 0u);
  ASSERT_EQ(adhClose(&context_, aoiCatalogueHandle()), 0u);
  const std::string b = Bytes();
  EXPECT_EQ(aoiEntryOffset(507) + 128, 0x10000u + 512u) << "slot 507 ends 512 bytes into the next area";
  EXPECT_EQ(b.substr(0x10000 + 1024 + 1, 4), "P508");
  EXPECT_EQ(WordOf(b, 0x10000 + 1024 + 52), 508u);
  EXPECT_EQ(b.substr(1024 + 507 * 128 + 1, 4), "P507");
  EXPECT_EQ(WordOf(b, 0x10000 + 512), 1u) << "segment 1's map carries its number";
  EXPECT_EQ(b[0x10000 + 512 + 4], 'I');
  EXPECT_EQ(WordOf(b, 12 + 4 * aotBucketOf(0x12340000)), 9u) << "the bucket's counter is above the largest written";
}

TEST_F(CatalogueFile, RemovingAnEntryLetsTheNextObjectReuseTheLowestIndex) {
  QHandle *a = Create(apiOT_PROCESS, "PA");
  QHandle *b = Create(apiOT_PROCESS, "PB");
  Create(apiOT_PROCESS, "PC");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->EntryIndex, 0u);
  EXPECT_EQ(b->EntryIndex, 1u);
  ASSERT_EQ(aoiRemoveEntry(&context_, b), 0u);
  uint32_t index = 99;
  ASSERT_EQ(aoiAllocEntry(&context_, &index), 0u);
  EXPECT_EQ(index, 1u);
  adhClose(&context_, aoiCatalogueHandle());
}

TEST_F(CatalogueFile, ALoadRebuildsTheTableAndEachBucketContinuesAboveItsLargestEntry) {
  QHandle *p1 = Create(apiOT_PROCESS, "SAME");
  QHandle *q = Create(apiOT_LOCAL_QUEUE, "SAME");
  QHandle *t = Create(apiOT_LOCAL_QUEUE, "TEMP.Q");
  ASSERT_NE(p1, nullptr);
  ASSERT_NE(q, nullptr);
  ASSERT_NE(t, nullptr);
  const uint32_t bucket = aotBucketOf(q->Qid.Hash);
  const uint32_t qCounter = q->Qid.Counter;
  ASSERT_GT(qCounter, p1->Qid.Counter);
  // The temporary dynamic kind is what the catalogue records for it.
  t->Attributes.Local.DefinitionKind = kqaDK_TEMPORARY_DYNAMIC;
  ASSERT_EQ(aoiAddEntry(&context_, t), 0u);
  // The queue with the bucket's largest counter goes; the load must make its counter free again.
  ASSERT_EQ(apiLockQHandle(&context_, q->Self, apiLOCK_BOTH), 0u);
  ASSERT_EQ(apiDeleteObject(&context_, q->Self), 0u);

  aotDeleteHashTable(&context_);
  ASSERT_EQ(aotCreateHashTable(&context_), 0u);
  ASSERT_EQ(aouLockObjectCatalogue(&context_), 0u);
  ASSERT_EQ(aoiLoadIndex(&context_), 0u);
  QHandle *found = nullptr;
  const std::string same = kjmtest::Padded("SAME");
  EXPECT_EQ(aotLocateEntryByName(&context_, same.data(), 48, apiOT_PROCESS, &found), 0u);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Flags, aocF_STAGE_INCOMPLETE) << "the record is read from the file before first use";
  EXPECT_EQ(found->AttributesLength, kqaPROCESS_LENGTH);
  EXPECT_EQ(aotBuckets()[bucket].NextCounter, qCounter) << "one above the largest counter still catalogued";
  const std::string temp = kjmtest::Padded("TEMP.Q");
  ASSERT_EQ(aotLocateEntryByName(&context_, temp.data(), 48, apiOT_LOCAL_QUEUE, &found), 0u);
  EXPECT_EQ(found->Flags, aocF_STAGE_INCOMPLETE | aocF_TEMPORARY);
  EXPECT_EQ(aouUnlockObjectCatalogue(&context_), 0u);
}

TEST_F(CatalogueFile, AHeaderOfAnotherVersionFailsTheLoadAsDamagedWithAMessage) {
  ObjCatHeader header;
  ASSERT_EQ(aoiLoadHeader(&context_, &header), 0u);
  header.Version = 2;
  ASSERT_EQ(aoiWriteHeader(&context_, &header), 0u);
  adhClose(&context_, aoiCatalogueHandle());
  EXPECT_EQ(aoiLoadIndex(&context_), static_cast<ReturnCode>(arcE_OBJECT_DAMAGED));
  EXPECT_EQ(Occurrences(ErrorLog(), "AKJ7472"), 1u) << ErrorLog();
  EXPECT_NE(ErrorLog().find("of type catalogue is damaged"), std::string::npos) << "it names the catalogue: "
                                                                                  << ErrorLog();
}

TEST_F(CatalogueFile, AMissingCatalogueIsReportedAsNotFound) {
  ASSERT_EQ(aoiDeleteIndex(&context_), 0u);
  AllowFfst("AD004001");
  EXPECT_EQ(aoiLoadIndex(&context_), static_cast<ReturnCode>(arcE_CATALOGUE_NOT_FOUND));
}

TEST_F(CatalogueFile, AnExhaustedBucketRefusesIdentifiersWhileOthersGoOn) {
  const uint32_t full = 0x00090000u, other = 0x000A0000u;
  aotBuckets()[aotBucketOf(full)].NextCounter = aotCOUNTER_EXHAUSTED;
  QID qid{};
  EXPECT_EQ(aouAssignQid(&context_, full, &qid), static_cast<ReturnCode>(arcE_OUT_OF_QIDS));
  ASSERT_EQ(aouAssignQid(&context_, other, &qid), 0u);
  EXPECT_EQ(qid.Hash, other);
  uint32_t h = 0;
  aouHash(&context_, "abc", 3, &h);
  EXPECT_EQ(h, 0x68518EE3u);
}

TEST_F(CatalogueFile, EntriesGiveTheirTypeAndKindLettersAndTheQueueManagerNoName) {
  struct Case {
    uint32_t type;
    uint32_t definitionKind;
    char letter;
    char kind;
  };
  const Case cases[] = {{apiOT_LOCAL_QUEUE, kqaDK_PREDEFINED, 'Q', 'L'},
                        {apiOT_LOCAL_QUEUE, kqaDK_TEMPORARY_DYNAMIC, 'Q', 'T'},
                        {apiOT_ALIAS_QUEUE, 0, 'Q', 'A'},
                        {apiOT_REMOTE_QUEUE, 0, 'Q', 'R'},
                        {apiOT_MODEL_QUEUE, 0, 'Q', 'M'},
                        {apiOT_PROCESS, 0, 'P', 0},
                        {apiOT_NAMELIST, 0, 'N', 0},
                        {apiOT_SCRATCH_PAD, 0, 'S', 0},
                        {apiOT_Q_MGR, 0, 'M', 0}};
  for (const Case &c : cases) {
    QHandle *qh = NewObject(c.type == apiOT_Q_MGR ? "" : "OBJ", c.type, kAssign, false);
    ASSERT_NE(qh, nullptr);
    qh->Attributes.Local.DefinitionKind = static_cast<int32_t>(c.definitionKind);
    ObjCatEntry e;
    ASSERT_EQ(aoiQHandleToEntry(&context_, qh, &e), 0u);
    EXPECT_EQ(e.Type, c.letter);
    EXPECT_EQ(e.Kind, c.kind) << c.type;
    if (c.type == apiOT_Q_MGR) {
      EXPECT_EQ(std::string(e.Name, 48), std::string(48, '\0'));
      EXPECT_EQ(e.Qid.Hash, 0u);
    }
    aotDeallocateEntry(&context_, qh);
  }
}

}  // namespace
