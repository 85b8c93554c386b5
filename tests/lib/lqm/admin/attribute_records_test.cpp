// The attribute records' skeletons and the table of attribute selectors.
#include <cstring>
#include <string>

#include "kjm_test.h"
#include "lqm/admin/attribute_records.h"
#include "persistence_interface.h"

namespace {

// Pins down the layout of the attribute records and of the selector table that reads and sets
// them. The record tests let kqaInitRecord or kqaSetCharField fill memory and then compare bytes,
// lengths and default values. The selector tests look numbers up with kqaFindSelector and check
// the offset, width and permission bits it holds for each kind of record. The expected numbers are
// written out as literals, so a moved field or a resized record fails here.
struct Kind {
  uint32_t type;
  uint32_t length;
  const char *eye;
  uint32_t version;
};

TEST(AttributeRecords, EachTypeGetsItsStoredLengthEyeCatcherAndVersion) {
  const Kind kinds[] = {
      {apiOT_Q_MGR, 816, "LQMA", 4},        {apiOT_LOCAL_QUEUE, 576, "LLQA", 4}, {apiOT_MODEL_QUEUE, 576, "LKJA", 4},
      {apiOT_ALIAS_QUEUE, 268, "LAQA", 3},  {apiOT_REMOTE_QUEUE, 364, "LRQA", 3}, {apiOT_PROCESS, 656, "LPRA", 2},
      {apiOT_NAMELIST, 152, "LNRA", 1},     {apiOT_SCRATCH_PAD, 64, "LSPA", 1},
  };
  for (const Kind &k : kinds) {
    SCOPED_TRACE(k.eye);
    EXPECT_EQ(kqaRecordLength(k.type), k.length);
    // The 16 bytes beyond the largest record give the guard check below a byte to read even for
    // the longest type.
    uint8_t record[kqaMAX_RECORD_LENGTH + 16];
    std::memset(record, 0xAB, sizeof record);
    ASSERT_EQ(kqaInitRecord(k.type, record, "OBJ.ONE"), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(record), 4), k.eye);
    const auto *head = reinterpret_cast<const AttrsHead *>(record);
    EXPECT_EQ(head->Version, k.version);
    EXPECT_EQ(std::string(head->ObjectName, 48), std::string("OBJ.ONE") + std::string(41, ' '));
    EXPECT_EQ(record[k.length], 0xAB) << "nothing beyond the stored length is written";
  }
  uint8_t record[16];
  // The general queue type has no record of its own, unlike the local, model, alias and remote
  // types, and is refused.
  EXPECT_EQ(kqaInitRecord(apiOT_QUEUE, record, "Q"), static_cast<ReturnCode>(arcE_BAD_PARAMETER));
  // Length 0 is the answer for a type without an attribute record.
  EXPECT_EQ(kqaRecordLength(apiOT_CATALOGUE), 0u);
}

TEST(AttributeRecords, ALocalQueueSkeletonIsBlankPaddedAndNotLoaded) {
  LocalQAttrs q;
  ASSERT_EQ(kqaInitRecord(apiOT_LOCAL_QUEUE, &q, "SYSTEM.DEFAULT.LOCAL.QUEUE"), 0u);
  EXPECT_EQ(q.Q.QueueType, kqaQT_LOCAL);
  EXPECT_EQ(std::string(q.Q.Description, 64), std::string(64, ' '));
  EXPECT_EQ(std::string(q.InitiationQueueName, 48), std::string(48, ' '));
  EXPECT_EQ(std::string(q.CreationDate, 12), std::string(12, ' '));
  EXPECT_EQ(q.MaxDepth, 0);
  // The depth inquiry relies on this value to decide that a load is needed; a skeleton with 0
  // would pass for a loaded, empty queue.
  EXPECT_EQ(q.CurrentDepth, -1) << "the store has not loaded it";
  EXPECT_EQ(q.StatsResetTime[0], -1) << "never reset";
}

TEST(AttributeRecords, CharacterFieldsAreBlankedFromTheFirstNul) {
  char field[8];
  // The bytes after the NUL must not get through: "AB" is kept and the other 6 bytes become
  // blanks.
  kqaSetCharField(field, sizeof field, "AB\0CD");
  EXPECT_EQ(std::string(field, 8), "AB      ");
  // Ten characters are cut to 8. The field then has no terminating NUL, so readers must go by its
  // length.
  kqaSetCharField(field, sizeof field, "ABCDEFGHIJ");
  EXPECT_EQ(std::string(field, 8), "ABCDEFGH");
  // A null pointer counts as empty text and blanks the whole field.
  kqaSetCharField(field, sizeof field, nullptr);
  EXPECT_EQ(std::string(field, 8), std::string(8, ' '));
}

struct SelectorCase {
  int32_t selector;
  uint32_t kind;
  uint16_t offset;
  uint16_t width;
  bool adminSet;
};

// One selector can sit at a different place in each kind: 13 is at 244 in the queue manager's
// record and at 272 in a local queue's. kqaNO_FIELD with width 0 marks a selector that is known
// but has no field there, such as 2020, whose names are kept in a separate block.
TEST(AttributeSelectors, SelectorsReachTheirFieldsInEachKind) {
  const SelectorCase cases[] = {
      {2, kqaREC_QMGR, 232, 4, true},       {13, kqaREC_QMGR, 244, 4, true},    {13, kqaREC_LOCAL, 272, 4, true},
      {9, kqaREC_ALIAS, 124, 4, true},      {3, kqaREC_LOCAL, 364, 4, false},   {31, kqaREC_QMGR, kqaNO_FIELD, 0, false},
      {2012, kqaREC_PROCESS, 8, 48, false}, {2012, kqaREC_LOCAL, 220, 48, true}, {2027, kqaREC_NAMELIST, 120, 12, false},
      {2028, kqaREC_REMOTE, 212, 8, false}, {2024, kqaREC_REMOTE, 316, 48, true}, {2034, kqaREC_QMGR, 596, 32, true},
      {2001, kqaREC_PROCESS, 124, 256, true}, {2020, kqaREC_NAMELIST, kqaNO_FIELD, 0, true},
  };
  for (const SelectorCase &c : cases) {
    SCOPED_TRACE(c.selector);
    const kqaSelector *s = kqaFindSelector(c.selector);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Offset[c.kind], c.offset);
    EXPECT_EQ(s->Width[c.kind], c.width);
    // Offset and Width are indexed by the kqaREC_ number, but AdminSet is a mask of kqaK_ bits, so
    // the kind must be translated. A kind not named here ends up as kqaK_QMGR.
    const uint8_t kindBit = c.kind == kqaREC_LOCAL ? kqaK_LOCAL : c.kind == kqaREC_ALIAS ? kqaK_ALIAS
                            : c.kind == kqaREC_REMOTE ? kqaK_REMOTE : c.kind == kqaREC_PROCESS ? kqaK_PROCESS
                            : c.kind == kqaREC_NAMELIST ? kqaK_NAMELIST : kqaK_QMGR;
    EXPECT_EQ((s->AdminSet & kindBit) != 0, c.adminSet);
  }
}

TEST(AttributeSelectors, NumbersOutsideTheTableAreNoSelectors) {
  for (int32_t n : {0, -1, 27, 35, 36, 37, 38, 39, 51, 57, 59, 60, 62, 2000, 2022, 2031, 2037, 4000})
    EXPECT_EQ(kqaFindSelector(n), nullptr) << n;
  uint32_t count = 0;
  const kqaSelector *table = kqaSelectorTable(&count);
  EXPECT_EQ(count, 85u);
  // Compares addresses, not just numbers: if a number were listed twice, one of the two entries
  // would not be found as itself.
  for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(kqaFindSelector(table[i].Selector), &table[i]);
  // A model queue's scope is fixed: it is inquired but never set there.
  EXPECT_EQ(kqaFindSelector(45)->AdminSet & kqaK_MODEL, 0);
  EXPECT_NE(kqaFindSelector(45)->Inquire & kqaK_MODEL, 0);
}

}  // namespace
