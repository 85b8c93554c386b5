// Structured command messages got with conversion: every integer of header
// and parameters in the requested encoding, strings in the requested CCSID
// with their lengths rewritten and what follows moved, string lists at one
// common length again.
#include "conversion_fixture.h"

namespace {

using kjmtest::Blank;
using kjmtest::ConversionTest;
using kjmtest::Int;
using kjmtest::IntAt;
using kjmtest::staged;

constexpr int32_t R = 2, N = 1;  // reversed and normal integer encodings

std::string Header(int32_t count, int32_t e, int32_t strucLength = 36, int32_t version = 1) {
  return Int(1, e) + Int(strucLength, e) + Int(version, e) + Int(2, e) + Int(1, e) + Int(1, e) + Int(0, e) +
         Int(0, e) + Int(count, e);
}
std::string Integer(int32_t parameter, int32_t value, int32_t e) {
  return Int(3, e) + Int(16, e) + Int(parameter, e) + Int(value, e);
}
std::string String(int32_t parameter, int32_t ccsid, const std::string &text, int32_t e) {
  const auto padded = (text.size() + 3) & ~size_t{3};
  return Int(4, e) + Int(static_cast<int32_t>(20 + padded), e) + Int(parameter, e) + Int(ccsid, e) +
         Int(static_cast<int32_t>(text.size()), e) + Blank(text, padded, '\0');
}
// An integer list whose StrucLength may hold more words than its Count says.
std::string IntegerList(int32_t parameter, int32_t count, const std::vector<int32_t> &words, int32_t e) {
  std::string s = Int(5, e) + Int(static_cast<int32_t>(16 + 4 * words.size()), e) + Int(parameter, e) + Int(count, e);
  for (int32_t w : words) s += Int(w, e);
  return s;
}
std::string StringList(int32_t parameter, int32_t ccsid, const std::vector<std::string> &strings, int32_t e) {
  const auto length = strings.empty() ? 0 : strings[0].size();
  std::string body;
  for (const std::string &s : strings) body += s;
  const auto padded = (body.size() + 3) & ~size_t{3};
  return Int(6, e) + Int(static_cast<int32_t>(24 + padded), e) + Int(parameter, e) + Int(ccsid, e) +
         Int(static_cast<int32_t>(strings.size()), e) + Int(static_cast<int32_t>(length), e) +
         Blank(body, padded, '\0');
}

TEST_F(ConversionTest, CommandMessageReversedToNormalHasEveryIntegerReversedAndItsStringsRewritten) {
  const std::string message = Header(4, R) + Integer(1001, 42, R) + String(2001, 0, "\xE9\xE9\xE9\xE9", R) +
                              IntegerList(3001, 1, {7, 8}, R) + StringList(4001, 819, {"ab\xE9 ", "cdef"}, R);
  Got g = Get(KJFMT_ADMIN, R, 819, message, N, 1208);
  ASSERT_EQ(g.rs, 0);
  ASSERT_EQ(g.cc, KJCC_OK);
  const std::string expected =
      Header(4, N) + Integer(1001, 42, N) + String(2001, 0, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", N) +
      IntegerList(3001, 1, {7, 8}, N) + StringList(4001, 1208, {"ab\xC3\xA9 ", "cdef "}, N);
  EXPECT_EQ(g.data, expected);
  EXPECT_EQ(g.length, static_cast<int32_t>(expected.size()));
  EXPECT_EQ(IntAt(g.data, 36 + 16 + 4, N), 28) << "the grown string's StrucLength, a multiple of 4";
  EXPECT_EQ(IntAt(g.data, 36 + 16 + 12, N), 0) << "CodedCharSetId 0 stays 0";
  EXPECT_EQ(g.md.Encoding, N);
  EXPECT_EQ(g.md.CodedCharSetId, 1208);
}

TEST_F(ConversionTest, CommandMessageInTheSameCcsidHasOnlyItsIntegersReversed) {
  const std::string message = Header(2, R) + Integer(1, -2, R) + String(2, 819, "QUEUE.A", R);
  Got g = Get(KJFMT_PCF, R, 819, message, N, 819);
  EXPECT_EQ(g.rs, 0);
  EXPECT_EQ(g.data, Header(2, N) + Integer(1, -2, N) + String(2, 819, "QUEUE.A", N));
}

TEST_F(ConversionTest, BadCommandHeaderIsRefusedAndTheMessageDeliveredAsPut) {
  ExpectFfst("VP009005");
  ExpectFfst("VP009006");
  const struct {
    const char *name;
    std::string header;
    int32_t reason;
  } cases[] = {{"StrucLength 40", Header(0, R, 40), 3002}, {"Version 2", Header(0, R, 36, 2), 3003}};
  for (const auto &c : cases) {
    Got g = Get(KJFMT_ADMIN, R, 819, c.header, N, 1208);
    EXPECT_EQ(g.cc, KJCC_WARNING) << c.name;
    EXPECT_EQ(g.rs, c.reason) << c.name;
    EXPECT_EQ(g.data, c.header) << c.name;
  }
}

TEST_F(ConversionTest, SegmentNotAtOffsetZeroIsWalkedAsParametersWithoutAHeader) {
  const std::string parameters = Integer(1001, 5, R) + IntegerList(3001, 2, {1, 2}, R);
  staged.msgFlags = KJMF_SEGMENT;
  staged.offset = 4096;
  Got g = Get(KJFMT_ADMIN, R, 819, parameters, N, 1208);
  EXPECT_EQ(g.rs, 0);
  EXPECT_EQ(g.data, Integer(1001, 5, N) + IntegerList(3001, 2, {1, 2}, N));
}

}  // namespace
