// Command-format structures into bag items and bag items into structures:
// the readers' checks and reasons, the walk over a whole message that never
// reads past the length it is given (also under a deterministic random run
// of damaged messages, each in a heap block of exactly its length), and the
// writers' lengths, fill and the final offset of a buffer too small.
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bag_fixture.h"

namespace {

using namespace kjaitest;

std::string Word(int32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }
std::string Nuls(size_t n) { return std::string(n, '\0'); }

// A message built structure by structure; ParameterCount counts what was added
// unless the test sets it.
class Message {
 public:
  explicit Message(int32_t type = KJCFT_RESPONSE, int32_t command = KJCMD_INQUIRE_Q) {
    header_ = {type, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1, command, 1, KJCFC_LAST, 0, 0, 0};
  }
  KJCFH &header() { return header_; }
  Message &Integer(int32_t parameter, int32_t value, int32_t strucLength = KJCFIN_STRUC_LENGTH) {
    std::string s = Word(KJCFT_INTEGER) + Word(strucLength) + Word(parameter) + Word(value);
    s.resize(static_cast<size_t>(std::max(strucLength, 16)), '\0');
    return Add(s);
  }
  Message &String(int32_t parameter, const std::string &value, int32_t strucLength = -1, int32_t ccsid = 819) {
    const int32_t length = strucLength < 0 ? KJCFST_LENGTH(value.size()) : strucLength;
    std::string s = Word(KJCFT_STRING) + Word(length) + Word(parameter) + Word(ccsid) +
                    Word(static_cast<int32_t>(value.size())) + value;
    s.resize(static_cast<size_t>(std::max<int32_t>(length, static_cast<int32_t>(s.size()))), '\0');
    return Add(s);
  }
  Message &IntegerList(int32_t parameter, const std::vector<int32_t> &values) {
    std::string s = Word(KJCFT_INTEGER_LIST) + Word(KJCFIL_LENGTH(values.size())) + Word(parameter) +
                    Word(static_cast<int32_t>(values.size()));
    for (int32_t v : values) s += Word(v);
    return Add(s);
  }
  Message &StringList(int32_t parameter, int32_t each, const std::vector<std::string> &values, int32_t ccsid = 819) {
    std::string s = Word(KJCFT_STRING_LIST) + Word(KJCFSL_LENGTH(values.size(), each)) + Word(parameter) +
                    Word(ccsid) + Word(static_cast<int32_t>(values.size())) + Word(each);
    for (const std::string &v : values) s += v + Nuls(static_cast<size_t>(each) - v.size());
    s.resize(static_cast<size_t>(KJCFSL_LENGTH(values.size(), each)), '\0');
    return Add(s);
  }
  Message &Raw(const std::string &bytes, bool counted = true) {
    body_ += bytes;
    if (counted) ++count_;
    return *this;
  }
  Message &Count(int32_t n) {
    forcedCount_ = n;
    return *this;
  }
  // The whole message; cut shortens it by that many bytes.
  std::string Bytes(size_t cut = 0) const {
    KJCFH h = header_;
    h.ParameterCount = forcedCount_ != kCounted ? forcedCount_ : count_;
    std::string all = std::string(reinterpret_cast<const char *>(&h), sizeof h) + body_;
    all.resize(all.size() - cut);
    return all;
  }

 private:
  Message &Add(const std::string &s) { return Raw(s); }
  KJCFH header_;
  std::string body_;
  int32_t count_ = 0;
  static constexpr int32_t kCounted = INT32_MIN;
  int32_t forcedCount_ = kCounted;
};

Result Read(DataBag *bag, const std::string &message) {
  // A block of exactly the message's length: a read past it is a heap overflow the sanitizer build reports.
  std::vector<char> exact(message.begin(), message.end());
  Result r;
  zaiPCFMsgToBag(static_cast<int32_t>(exact.size()), exact.empty() ? nullptr : exact.data(), bag, &r.cc, &r.rc);
  return r;
}

class BagStructures : public BagTest {};

TEST_F(BagStructures, ReadingAMessageChecksEveryStructureAndKeepsWhatWasReadBeforeAFailure) {
  struct Row {
    const char *what;
    int32_t options;
    std::string message;
    Result expected;
    std::string items;  // beyond the system items of a new bag
  } rows[] = {
      {"a header alone", KJCBO_NONE, Message().Bytes(), kOk, "-2=2 -3=13"},
      {"a header with its fields", KJCBO_NONE,
       [] {
         Message m(KJCFT_RESPONSE, KJCMD_DELETE_Q);
         m.header().MsgSeqNumber = 3;
         m.header().Control = KJCFC_NOT_LAST;
         m.header().CompCode = 2;
         m.header().Reason = 3008;
         return m.Bytes();
       }(),
       kOk, "-2=2 -3=12 -4=3 -5=0 -6=2 -7=3008"},
      {"a message shorter than a header", KJCBO_NONE, Message().Bytes(1), Failed(KJRC_BAG_CONVERSION_ERROR), ""},
      {"no message at all", KJCBO_NONE, "", Failed(KJRC_BAG_CONVERSION_ERROR), ""},
      {"a header of the wrong length", KJCBO_NONE,
       [] {
         Message m;
         m.header().StrucLength = 40;
         return m.Bytes() + Nuls(4);
       }(),
       Failed(KJRC_BAG_CONVERSION_ERROR), ""},
      {"a header of another version", KJCBO_NONE,
       [] {
         Message m;
         m.header().Version = 2;
         return m.Bytes();
       }(),
       Failed(KJRC_BAG_CONVERSION_ERROR), ""},
      {"a negative parameter count", KJCBO_NONE, Message().Count(-1).Bytes(), Failed(KJRC_BAG_CONVERSION_ERROR),
       ""},
      {"an integer of StrucLength 20", KJCBO_NONE, Message().Integer(13, 5, 20).Bytes(),
       Failed(KJRC_BAG_CONVERSION_ERROR), "-2=2 -3=13"},
      {"each kind of structure", KJCBO_NONE,
       Message().Integer(13, 5).String(2016, "Q1").IntegerList(1002, {20, 13}).StringList(3011, 3, {"A", "BCD"}).Bytes(),
       kOk, "-2=2 -3=13 13=5 2016='Q1' 1002=20 1002=13 3011='A\\0\\0' 3011='BCD'"},
      {"a 5-byte string in 28 bytes", KJCBO_NONE, Message().String(2016, "ABCDE", 28).Bytes(), kOk,
       "-2=2 -3=13 2016='ABCDE'"},
      {"a 5-byte string in 26 bytes", KJCBO_NONE, Message().String(2016, "ABCDE", 26).Bytes(),
       Failed(KJRC_BAG_CONVERSION_ERROR), "-2=2 -3=13"},
      {"a 5-byte string in 24 bytes", KJCBO_NONE, Message().String(2016, "ABCDE", 24).Bytes(),
       Failed(KJRC_BAG_CONVERSION_ERROR), "-2=2 -3=13"},
      {"an integer list of none", KJCBO_NONE, Message().IntegerList(1002, {}).Bytes(), kOk, "-2=2 -3=13"},
      {"a string list of short strings", KJCBO_NONE, Message().StringList(3011, 4, {"AB", "C", ""}).Bytes(), kOk,
       "-2=2 -3=13 3011='AB\\0\\0' 3011='C\\0\\0\\0' 3011='\\0\\0\\0\\0'"},
      {"a last structure one byte past the message", KJCBO_NONE, Message().Integer(13, 5).String(2016, "ABCD").Bytes(1),
       Failed(KJRC_BAG_CONVERSION_ERROR), "-2=2 -3=13 13=5"},
      {"more structures counted than there are", KJCBO_NONE, Message().Integer(13, 5).Count(2).Bytes(),
       Failed(KJRC_BAG_CONVERSION_ERROR), "-2=2 -3=13 13=5"},
      {"bytes after the last counted structure", KJCBO_NONE, Message().Integer(13, 5).Count(1).Bytes() + "trailing",
       kOk, "-2=2 -3=13 13=5"},
      {"an unknown structure type", KJCBO_NONE, Message().Raw(Word(9) + Word(16) + Word(1) + Word(1)).Bytes(),
       Failed(KJRC_BAG_CONVERSION_ERROR), "-2=2 -3=13"},
      {"a structure too short to hold its Type and StrucLength", KJCBO_NONE,
       Message().Raw(Word(KJCFT_INTEGER)).Bytes(), Failed(KJRC_BAG_CONVERSION_ERROR), "-2=2 -3=13"},
      {"a StrucLength of 8 for a string at the end", KJCBO_NONE,
       Message().Raw(Word(KJCFT_STRING) + Word(8)).Bytes(), Failed(KJRC_BAG_CONVERSION_ERROR), "-2=2 -3=13"},
      {"a negative StrucLength", KJCBO_NONE, Message().Raw(Word(KJCFT_INTEGER) + Word(-16) + Word(1) + Word(1)).Bytes(),
       Failed(KJRC_BAG_CONVERSION_ERROR), "-2=2 -3=13"},
      {"a list whose count outgrows it", KJCBO_NONE,
       Message().Raw(Word(KJCFT_INTEGER_LIST) + Word(20) + Word(1002) + Word(0x40000001) + Word(1)).Bytes(),
       Failed(KJRC_BAG_CONVERSION_ERROR), "-2=2 -3=13"},
      {"a string list whose strings outgrow it", KJCBO_NONE,
       Message()
           .Raw(Word(KJCFT_STRING_LIST) + Word(28) + Word(3011) + Word(0) + Word(0x10000) + Word(0x10000) + Word(0))
           .Bytes(),
       Failed(KJRC_BAG_CONVERSION_ERROR), "-2=2 -3=13"},
      {"a list of empty strings, one per byte of it", KJCBO_NONE,
       Message().Raw(Word(KJCFT_STRING_LIST) + Word(24) + Word(3011) + Word(0) + Word(24) + Word(0)).Bytes(), kOk,
       "-2=2 -3=13 3011='' 3011='' 3011='' 3011='' 3011='' 3011='' 3011='' 3011='' 3011='' 3011='' 3011='' 3011='' "
       "3011='' 3011='' 3011='' 3011='' 3011='' 3011='' 3011='' 3011='' 3011='' 3011='' 3011='' 3011=''"},
      {"a list of more empty strings than bytes", KJCBO_NONE,
       Message().Raw(Word(KJCFT_STRING_LIST) + Word(24) + Word(3011) + Word(0) + Word(0x40000000) + Word(0)).Bytes(),
       Failed(KJRC_BAG_CONVERSION_ERROR), "-2=2 -3=13"},
      {"a negative parameter", KJCBO_NONE, Message().Integer(-3, 5).Bytes(), Failed(KJRC_SELECTOR_OUT_OF_RANGE),
       "-2=2 -3=13"},
      {"a string under an integer selector of a checking bag", KJCBO_ADMIN_BAG, Message().String(13, "X").Bytes(),
       Failed(KJRC_SELECTOR_OUT_OF_RANGE), "-2=2 -3=13"},
      {"an integer and a string under one selector", KJCBO_NONE, Message().Integer(13, 5).String(13, "X").Bytes(),
       Failed(KJRC_INCONSISTENT_ITEM_TYPE), "-2=2 -3=13 13=5"},
  };
  for (const Row &row : rows) {
    DataBag *bag = CreateInternal(row.options);
    // What the bag held before goes.
    Result r;
    zaiAddInteger(bag, 1999, 1, &r.cc, &r.rc);
    EXPECT_EQ(Read(bag, row.message), row.expected) << row.what;
    const std::string fresh = row.options == KJCBO_ADMIN_BAG ? kAdminSystemItems : kUserSystemItems;
    EXPECT_EQ(ChangedItems(Items(bag->Handle), fresh), row.items) << row.what;
  }
  // The bag keeps its options and a CCSID of its own; the rest returns to its creation values.
  DataBag *bag = CreateInternal(KJCBO_LIST_FORM_ALLOWED);
  Result r;
  zaiSetInteger(bag, KJIASY_CODED_CHAR_SET_ID, 0, 1208, &r.cc, &r.rc);
  zaiSetInteger(bag, KJIASY_REASON, 0, 99, &r.cc, &r.rc);
  EXPECT_EQ(Read(bag, Message(KJCFT_USER, 0).Bytes()), kOk);
  EXPECT_EQ(Items(bag->Handle), "-8=2 -2=8 -1=1208 -3=0 -4=1 -5=1 -6=0 -7=0");
}

// A control block of the size a caller's frame holds, over a buffer of the test's.
struct Writer {
  explicit Writer(size_t bufferLength, int32_t command = KJCMD_INQUIRE_Q) : buffer(bufferLength, '\xEE') {
    zaiInitBufferControl(control(), zaiCONTROL_FRAME_FLAGS, command, buffer.data(), static_cast<int32_t>(buffer.size()));
  }
  PCFBufferControl *control() { return reinterpret_cast<PCFBufferControl *>(area); }
  std::string Written() const { return std::string(buffer.data(), std::min<size_t>(buffer.size(), Offset())); }
  size_t Offset() const { return static_cast<size_t>(reinterpret_cast<const PCFBufferControl *>(area)->Offset); }
  alignas(8) unsigned char area[zaiCONTROL_LENGTH(zaiCONTROL_FRAME_FLAGS)];
  std::string buffer;
};

zaiPROPERTY *ItemAt(DataBag *bag, int32_t userIndex) {
  int32_t position;
  Result r;
  return zaiFindSelector(bag, 0, KJSEL_ANY_USER_SELECTOR, userIndex, &position, &r.cc, &r.rc);
}

TEST_F(BagStructures, WritingGivesEachStructureItsLengthAndFillAndCountsPastAFullBuffer) {
  DataBag *bag = CreateInternal(KJCBO_ADMIN_BAG);
  Result r;
  zaiSetInteger(bag, KJIASY_MSG_SEQ_NUMBER, 0, 7, &r.cc, &r.rc);
  zaiSetInteger(bag, KJIASY_CONTROL, 0, 0, &r.cc, &r.rc);
  zaiAddString(bag, 3011, 2, "AB", 819, &r.cc, &r.rc);
  zaiAddString(bag, 3011, 5, "ABCDE", 819, &r.cc, &r.rc);
  zaiAddInteger(bag, 1002, 20, &r.cc, &r.rc);
  zaiAddInteger(bag, 1002, 13, &r.cc, &r.rc);
  zaiAddInteger(bag, 1002, 2016, &r.cc, &r.rc);
  zaiAddInteger(bag, 13, 5, &r.cc, &r.rc);
  ASSERT_EQ(r, kOk);
  zaiPROPERTY *ab = ItemAt(bag, 0), *abcde = ItemAt(bag, 1), *i20 = ItemAt(bag, 2), *i13 = ItemAt(bag, 3),
              *i2016 = ItemAt(bag, 4), *single = ItemAt(bag, 5);

  {  // AB and ABCDE as one list: StringLength 5, AB and three NULs, 24 + 10 rounded up to 36.
    Writer w(256);
    w.control()->ListStringLength = 5;
    zaiWritePCFListHeader(ab, w.control(), bag, 0, 3011, &r.cc, &r.rc);
    zaiWritePCFListValue(ab, w.control(), &r.cc, &r.rc);
    zaiWritePCFListValue(abcde, w.control(), &r.cc, &r.rc);
    zaiEndPCFStringList(w.control(), &r.cc, &r.rc);
    EXPECT_EQ(r, kOk);
    EXPECT_EQ(w.Written(), Word(6) + Word(36) + Word(3011) + Word(819) + Word(2) + Word(5) + "AB" + Nuls(3) +
                               "ABCDE" + Nuls(2));
  }
  {  // A 5-byte string alone: 28 bytes, three NULs of fill.
    Writer w(256);
    zaiWriteSinglePCFParm(abcde, w.control(), &r.cc, &r.rc);
    EXPECT_EQ(r, kOk);
    EXPECT_EQ(w.Written(), Word(4) + Word(28) + Word(3011) + Word(819) + Word(5) + "ABCDE" + Nuls(3));
  }
  {  // A header and three structures; the header's fields from the bag, the count from what was written.
    Writer w(256, KJCMD_DELETE_Q);
    zaiWritePCFHeader(bag, w.control(), &r.cc, &r.rc);
    zaiWritePCFListHeader(i20, w.control(), bag, 2, 1002, &r.cc, &r.rc);
    for (zaiPROPERTY *item : {i20, i13, i2016}) zaiWritePCFListValue(item, w.control(), &r.cc, &r.rc);
    zaiWriteSinglePCFParm(single, w.control(), &r.cc, &r.rc);
    zaiWriteSinglePCFParm(ab, w.control(), &r.cc, &r.rc);
    EXPECT_EQ(r, kOk);
    EXPECT_EQ(w.control()->MessageType, KJCFT_COMMAND);
    const std::string expected = Word(1) + Word(36) + Word(1) + Word(KJCMD_DELETE_Q) + Word(7) + Word(0) + Word(0) +
                                 Word(0) + Word(3) + Word(5) + Word(28) + Word(1002) + Word(3) + Word(20) + Word(13) +
                                 Word(2016) + Word(3) + Word(16) + Word(13) + Word(5) + Word(4) + Word(24) +
                                 Word(3011) + Word(819) + Word(2) + "AB" + Nuls(2);
    EXPECT_EQ(w.Written(), expected);
    // Read back, the message gives the items it was written from.
    DataBag *back = CreateInternal(KJCBO_NONE);
    EXPECT_EQ(Read(back, w.Written()), kOk);
    EXPECT_EQ(ChangedItems(Items(back->Handle), kUserSystemItems),
              "-2=1 -3=12 -4=7 -5=0 1002=20 1002=13 1002=2016 13=5 3011='AB'");
  }
  {  // 40 bytes for a header and two integers: the header alone, and the length the message needs.
    Writer w(40);
    zaiWritePCFHeader(bag, w.control(), &r.cc, &r.rc);
    zaiWriteSinglePCFParm(single, w.control(), &r.cc, &r.rc);
    zaiWriteSinglePCFParm(single, w.control(), &r.cc, &r.rc);
    EXPECT_EQ(r, kOk);
    EXPECT_EQ(w.Offset(), 68u);
    EXPECT_EQ(w.buffer.substr(0, 36), Word(1) + Word(36) + Word(1) + Word(KJCMD_INQUIRE_Q) + Word(7) + Word(0) +
                                          Word(0) + Word(0) + Word(0));
    EXPECT_EQ(w.buffer.substr(36), std::string(4, '\xEE'));
  }
  {  // A list whose values do not fit keeps the buffer's list consistent with what is in it.
    Writer w(KJCFIL_LENGTH(1));
    zaiWritePCFListHeader(i20, w.control(), bag, 2, 1002, &r.cc, &r.rc);
    for (zaiPROPERTY *item : {i20, i13, i2016}) zaiWritePCFListValue(item, w.control(), &r.cc, &r.rc);
    EXPECT_EQ(w.Offset(), static_cast<size_t>(KJCFIL_LENGTH(3)));
    EXPECT_EQ(w.buffer, Word(5) + Word(20) + Word(1002) + Word(1) + Word(20));
  }
  // A string under the inquiry selector never joins a list.
  zaiPROPERTY inquiry = *ab;
  inquiry.Selector = KJIACF_INQUIRY;
  Writer w(256);
  w.control()->ListStringLength = 2;
  zaiWritePCFListHeader(ab, w.control(), bag, 0, 1002, &r.cc, &r.rc);
  zaiWritePCFListValue(&inquiry, w.control(), &r.cc, &r.rc);
  EXPECT_EQ(r, Failed(KJRC_SELECTOR_WRONG_TYPE));
  EXPECT_EQ(w.Offset(), static_cast<size_t>(KJCFSL_STRUC_LENGTH_FIXED));
}

TEST_F(BagStructures, ANestedBagNeverBecomesAStructure) {
  ExpectFfst("ZA134001");
  ExpectFfst("ZA137001");
  ExpectFfst("ZA138001");
  DataBag *outer = CreateInternal(KJCBO_NONE);
  DataBag *inner = nullptr;
  Result r;
  zaiCreateBag(KJCBO_SYSTEM_BAG, &inner, &r.cc, &r.rc);
  zaiAddBag(outer, KJHA_BAG_HANDLE, inner, &r.cc, &r.rc);
  ASSERT_EQ(r, kOk);
  zaiPROPERTY *item = ItemAt(outer, 0);
  Writer w(256);
  zaiWriteSinglePCFParm(item, w.control(), &r.cc, &r.rc);
  EXPECT_EQ(r, Failed(KJRC_SELECTOR_WRONG_TYPE));
  zaiWritePCFListHeader(item, w.control(), outer, 8, KJHA_BAG_HANDLE, &r.cc, &r.rc);
  EXPECT_EQ(r, Failed(KJRC_SELECTOR_WRONG_TYPE));
  zaiWritePCFListValue(item, w.control(), &r.cc, &r.rc);
  EXPECT_EQ(r, Failed(KJRC_SELECTOR_WRONG_TYPE));
  EXPECT_EQ(w.Offset(), 0u);
  EXPECT_EQ(w.buffer, std::string(256, '\xEE'));
}

// A well-formed message and where each of its structures starts.
struct Sample {
  std::string bytes;
  std::vector<size_t> starts;
};

Sample RandomMessage(std::mt19937 &random) {
  auto pick = [&](uint32_t n) { return static_cast<int32_t>(random() % n); };
  Message m(1 + pick(8), pick(80));
  Sample sample;
  const int32_t structures = pick(6);
  for (int32_t i = 0; i < structures; ++i) {
    sample.starts.push_back(m.Bytes().size());
    switch (pick(4)) {
      case 0: m.Integer(pick(3000), pick(1000)); break;
      case 1: m.String(2000 + pick(20), std::string(static_cast<size_t>(pick(60)), 'S')); break;
      case 2: m.IntegerList(1000 + pick(20), std::vector<int32_t>(static_cast<size_t>(pick(6)), 7)); break;
      default: {
        const int32_t each = pick(10);
        m.StringList(3000 + pick(20), each,
                     std::vector<std::string>(static_cast<size_t>(pick(5)), std::string(static_cast<size_t>(each / 2), 'L')));
        break;
      }
    }
  }
  sample.bytes = m.Bytes();
  return sample;
}

// Damage to a well-formed message: its header's or a structure's fields
// overwritten with values near the limits, bytes flipped, the message cut
// (often just after a structure's fixed fields) or lengthened.
std::string Damage(std::mt19937 &random, Sample sample) {
  std::string &message = sample.bytes;
  sample.starts.push_back(0);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  static const int32_t interesting[] = {0,  -1, 1,  2,  3,  4,  5,  7,  8,  11, 12, 13, 15, 16, 17, 19, 20, 21,
                                        23, 24, 25, 27, 28, 32, 36, 0x7FFFFFFF, INT32_MIN, 0x40000000, 0x10000, -16, -8};
  const uint32_t edits = 1 + pick(4);
  for (uint32_t e = 0; e < edits && !message.empty(); ++e) {
    const size_t structure = sample.starts[pick(static_cast<uint32_t>(sample.starts.size()))];
    switch (pick(5)) {
      case 0:
      case 1: {  // a field of a structure (or of the header), or any word
        size_t at = pick(2) ? structure + 4 * pick(9) : (pick(static_cast<uint32_t>(message.size())) / 4) * 4;
        if (at >= message.size()) at = (message.size() - 1) & ~size_t{3};
        const int32_t v = interesting[pick(sizeof interesting / sizeof interesting[0])];
        std::memcpy(message.data() + at, &v, std::min<size_t>(4, message.size() - at));
        break;
      }
      case 2: message[pick(static_cast<uint32_t>(message.size()))] ^= static_cast<char>(1u << pick(8)); break;
      case 3: {  // cut where the structure says it ends, or a little after its start
        int32_t claimed = 0;
        if (structure + 8 <= message.size()) std::memcpy(&claimed, message.data() + structure + 4, 4);
        const size_t end = pick(2) && claimed >= 0 ? structure + static_cast<size_t>(claimed) : structure + pick(30);
        message.resize(std::min(message.size(), end));
        break;
      }
      default: message += std::string(pick(12), static_cast<char>(pick(256))); break;
    }
  }
  return message;
}

TEST_F(BagStructures, NoDamagedMessageIsReadPastItsLength) {
  // CI runs a size that takes a few seconds; KJM_LONG_TESTS=1 runs a hundred times as many.
  const int runs = std::getenv("KJM_LONG_TESTS") != nullptr ? 20000000 : 200000;
  std::mt19937 random(78);
  DataBag *checking = CreateInternal(KJCBO_ADMIN_BAG), *open = CreateInternal(KJCBO_NONE);
  int read = 0, refused = 0;
  for (int run = 0; run < runs; ++run) {
    const std::string message = Damage(random, RandomMessage(random));
    DataBag *bag = (run & 1) ? checking : open;
    // Every other message starts at an odd address, exactly at the end of its block.
    const size_t shift = (run & 2) ? 1 : 0;
    std::vector<char> block(message.size() + shift);
    if (!message.empty()) std::memcpy(block.data() + shift, message.data(), message.size());
    Result r;
    zaiPCFMsgToBag(static_cast<int32_t>(message.size()), block.empty() ? nullptr : block.data() + shift, bag, &r.cc,
                   &r.rc);
    ASSERT_TRUE(r == kOk || (r.cc == 2 && (r.rc == KJRC_BAG_CONVERSION_ERROR || r.rc == KJRC_SELECTOR_OUT_OF_RANGE ||
                                          r.rc == KJRC_INCONSISTENT_ITEM_TYPE)))
        << "run " << run << ": " << r;
    (r.cc == 0 ? read : refused) += 1;
    // Whatever was read, the bag holds its eight system items once each.
    ASSERT_EQ(zaiCountItems(bag, 0, KJSEL_ANY_SYSTEM_SELECTOR), 8) << "run " << run;
  }
  // The run reaches both ends: messages that read whole and ones refused.
  EXPECT_GT(read, runs / 20);
  EXPECT_GT(refused, runs / 20);
}

}  // namespace
