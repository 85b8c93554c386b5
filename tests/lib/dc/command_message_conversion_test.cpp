// Structured command messages got with conversion: every integer of header
// and parameters in the requested encoding, strings in the requested CCSID
// with their lengths rewritten and what follows moved, string lists at one
// common length again.
#include <tuple>

#include "conversion_fixture.h"
#include "kjmdx.h"

namespace {

using kjmtest::Blank;
using kjmtest::ConversionTest;
using kjmtest::Int;
using kjmtest::IntAt;
using kjmtest::staged;

constexpr int32_t R = 2, N = 1;  // reversed and normal integer encodings

// Nine integers make the 36 bytes that StrucLength normally states. Length and version are
// arguments so that a test can state wrong ones while the bytes stay the same.
std::string Header(int32_t count, int32_t e, int32_t strucLength = 36, int32_t version = 1) {
  return Int(1, e) + Int(strucLength, e) + Int(version, e) + Int(2, e) + Int(1, e) + Int(1, e) + Int(0, e) +
         Int(0, e) + Int(count, e);
}
std::string Integer(int32_t parameter, int32_t value, int32_t e) {
  return Int(3, e) + Int(16, e) + Int(parameter, e) + Int(value, e);
}
// StringLength counts the text alone, StrucLength also the zero filler up to a multiple of 4.
// QUEUE.A has 7 bytes, is padded to 8 and gives a StrucLength of 28.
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
// The strings must all have the same size, since the common length is taken from the first. They
// are packed without gaps and only the whole body is padded: two strings of 5 make 10 bytes,
// padded to 12, and a StrucLength of 36.
std::string StringList(int32_t parameter, int32_t ccsid, const std::vector<std::string> &strings, int32_t e) {
  const auto length = strings.empty() ? 0 : strings[0].size();
  std::string body;
  for (const std::string &s : strings) body += s;
  const auto padded = (body.size() + 3) & ~size_t{3};
  return Int(6, e) + Int(static_cast<int32_t>(24 + padded), e) + Int(parameter, e) + Int(ccsid, e) +
         Int(static_cast<int32_t>(strings.size()), e) + Int(static_cast<int32_t>(length), e) +
         Blank(body, padded, '\0');
}

// Each E9 grows to C3 A9, so the string goes from 4 to 8 bytes and everything behind it moves by
// 4. In the list the first string grows to 5 bytes, which makes 5 the common length, and cdef gets
// a blank to match. The integer list counts 1 but holds two words, and both must be reversed.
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
  // The header takes 36 bytes and the integer 16, so the string starts at 52; its StrucLength is
  // the second word and its CCSID the fourth.
  EXPECT_EQ(IntAt(g.data, 36 + 16 + 4, N), 28) << "the grown string's StrucLength, a multiple of 4";
  EXPECT_EQ(IntAt(g.data, 36 + 16 + 12, N), 0) << "CodedCharSetId 0 stays 0";
  EXPECT_EQ(g.md.Encoding, N);
  EXPECT_EQ(g.md.CodedCharSetId, 1208);
}

// The value -2 has bytes that differ in order only at one end, so a missed or doubled reversal
// shows. The text of 7 bytes with its one byte of filler must come through as it is.
TEST_F(ConversionTest, CommandMessageInTheSameCcsidHasOnlyItsIntegersReversed) {
  const std::string message = Header(2, R) + Integer(1, -2, R) + String(2, 819, "QUEUE.A", R);
  Got g = Get(KJFMT_PCF, R, 819, message, N, 819);
  EXPECT_EQ(g.rs, 0);
  EXPECT_EQ(g.data, Header(2, N) + Integer(1, -2, N) + String(2, 819, "QUEUE.A", N));
}

// A string parameter laid out by hand: its StrucLength, StringLength and filler as given.
std::string RawString(int32_t ccsid, int32_t strucLength, int32_t stringLength, const std::string &bytes, int32_t e,
                      int32_t parameter = 7) {
  // Nothing is computed or padded here, unlike in String, so the lengths may contradict the bytes.
  // The fixed part is 20 bytes, and StrucLength less 20 is the room the structure claims for text
  // and filler.
  return Int(4, e) + Int(strucLength, e) + Int(parameter, e) + Int(ccsid, e) + Int(stringLength, e) + bytes;
}

// The output StrucLength is worked out again from the text, not copied. In the first case 32 - 20
// = 12 bytes hold 5 of text, which need 8, so 28 is written and the old filler becomes zeros. In
// the last, StringLength 9 exceeds the 24 - 20 = 4 bytes there are, and 4 is written.
TEST_F(ConversionTest, ParametersInTheRequestedCcsidAreRewrittenAlikeInEitherDirection) {
  const struct {
    const char *name;
    // Functions rather than ready strings, because each case is built once in either encoding. The
    // lambdas capture nothing and so convert to plain pointers.
    std::string (*in)(int32_t e);
    std::string (*out)(int32_t e);
  } cases[] = {
      {"text of 5 in a structure of 32: cut to 28, zero-filled",
       [](int32_t e) { return RawString(819, 32, 5, "ABCDE\x01\x02\x03\x04\x05\x06\x07", e); },
       [](int32_t e) { return RawString(819, 28, 5, std::string("ABCDE\0\0\0", 8), e); }},
      {"CodedCharSetId 0 and an empty text",
       [](int32_t e) { return RawString(0, 24, 0, "\x01\x02\x03\x04", e); },
       [](int32_t e) { return RawString(0, 20, 0, "", e); }},
      {"StringLength beyond the structure: cut to its bytes",
       [](int32_t e) { return RawString(819, 24, 9, "WXYZ", e); },
       [](int32_t e) { return RawString(819, 24, 4, "WXYZ", e); }},
  };
  for (const auto &c : cases) {
    for (const auto &[from, to] : {std::pair{R, N}, std::pair{N, R}}) {
      // The integer behind the string shows that the walk steps on by the old StrucLength when
      // reading and by the new one when writing. Its four different bytes make a wrong order
      // visible.
      const std::string tail = Integer(8, 0x01020304, from);
      Got g = Get(KJFMT_ADMIN, from, 819, Header(2, from) + c.in(from) + tail, to, 819);
      EXPECT_EQ(g.rs, 0) << c.name << " from " << from;
      EXPECT_EQ(g.data, Header(2, to) + c.out(to) + Integer(8, 0x01020304, to)) << c.name << " from " << from;
    }
  }
}

// Through KJXDX, as a header converter or an exit hands on the data behind a header, into 80 bytes.
TEST(CommandMessageConversion, StringCutByTheOutputIsTruncatedWhetherOrNotTruncationIsAccepted) {
  // The message is 36 + 16 + 32 = 84 bytes, four more than the output. After header and integer 80
  // - 52 = 28 bytes are left: 20 for the fixed part of the string and 8 for text, hence QUEUE.NA
  // with its lengths rewritten to 28 and 8.
  const std::string message = Header(2, R) + Integer(1, 2, R) + String(2, 819, "QUEUE.NAME.X", R);
  for (const int32_t options : {KJGMO_ACCEPT_TRUNCATED_MSG, 0}) {
    KJMD md = KJMD_DEFAULT;
    std::memcpy(md.Format, KJFMT_ADMIN, 8);
    // The descriptor states the form the data is in, the exit parameters below the form wanted.
    // Both name CCSID 819, so only the integers change.
    md.Encoding = R;
    md.CodedCharSetId = 819;
    KJDXP dxp{};
    std::memcpy(dxp.StrucId, KJDXP_STRUC_ID, 4);
    dxp.Version = 1;
    dxp.AppOptions = options;
    dxp.Encoding = N;
    dxp.CodedCharSetId = 819;
    dxp.DataLength = static_cast<int32_t>(message.size());
    // Both buffers are made anew for each option, so the second run cannot see what the first one
    // wrote.
    std::string in = message, out(80, '\x7f');
    KJXDX(&dxp, &md, static_cast<int32_t>(in.size()), in.data(), static_cast<int32_t>(out.size()), out.data());
    if (options != 0) {
      EXPECT_EQ(dxp.Reason, 2079);
      EXPECT_EQ(dxp.DataLength, 80);
      // Comparing all 80 bytes shows that the output is filled to its end, with no trace of the
      // 0x7f fill. Without acceptance only the reason and the response are checked, not the
      // output.
      EXPECT_EQ(out, Header(2, N) + Integer(1, 2, N) + RawString(819, 28, 8, "QUEUE.NA", N, 2));
    } else {
      EXPECT_EQ(dxp.Reason, 2120);
      EXPECT_EQ(dxp.ExitResponse, KJXDR_CONVERSION_FAILED);
    }
  }
}

// Each bad header is also reported, which is why two reports are expected for two cases. The count
// is 0, so nothing but the header can cause the refusal.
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
    // The data must still be in the reversed encoding, so no field may have been converted in
    // place before the check failed.
    EXPECT_EQ(g.data, c.header) << c.name;
  }
}

// An integer is 16 bytes; one that claims more is refused whole, in either direction and when only
// the CCSID changes, so that no parameter after it is converted from, or written to, the wrong offset.
TEST_F(ConversionTest, IntegerLongerThanSixteenBytesIsRefusedAndTheMessageDeliveredAsPut) {
  // The third combination keeps the encoding and changes only the CCSID, so the length check must
  // not depend on integers being reversed.
  for (const auto &[from, to, ccsid] : {std::tuple{R, N, 819}, std::tuple{N, R, 819}, std::tuple{N, N, 1208}}) {
    for (const int32_t strucLength : {20, 32}) {
      std::string longInteger = Int(3, from) + Int(strucLength, from) + Int(1001, from) + Int(42, from);
      // The structure is stretched to the size it claims, 20 or 32 bytes, so the parameters behind
      // it do start where its StrucLength says. It is refused for its length alone, not because
      // the message is out of step.
      longInteger.resize(static_cast<size_t>(strucLength), '\x5a');
      const std::string message =
          Header(3, from) + longInteger + String(2001, 819, "AFTER", from) + Integer(1002, 7, from);
      Got g = Get(KJFMT_ADMIN, from, 819, message, to, ccsid);
      EXPECT_EQ(g.cc, KJCC_WARNING) << strucLength << " from " << from << " to " << to << "/" << ccsid;
      EXPECT_EQ(g.rs, 2119) << strucLength << " from " << from << " to " << to << "/" << ccsid;
      EXPECT_EQ(g.data, message) << strucLength << " from " << from << " to " << to << "/" << ccsid;
      // The descriptor must go on describing the data as put; naming the requested form here would
      // make the receiver misread it.
      EXPECT_EQ(g.md.Encoding, from);
      EXPECT_EQ(g.md.CodedCharSetId, 819);
    }
  }
  // The integer of 16 bytes beside it still converts, with what follows in place.
  const std::string good = Header(2, R) + Integer(1001, 42, R) + String(2001, 819, "AFTER", R);
  // This get follows six refused ones in the same test, so it also shows that a refusal leaves
  // nothing behind that stops the next conversion.
  Got g = Get(KJFMT_ADMIN, R, 819, good, N, 819);
  EXPECT_EQ(g.rs, 0);
  EXPECT_EQ(g.data, Header(2, N) + Integer(1001, 42, N) + String(2001, 819, "AFTER", N));
}

TEST_F(ConversionTest, SegmentNotAtOffsetZeroIsWalkedAsParametersWithoutAHeader) {
  const std::string parameters = Integer(1001, 5, R) + IntegerList(3001, 2, {1, 2}, R);
  // Flag and offset are staged before the get that uses them. At an offset other than 0 the data
  // begins with a parameter, here an integer of type 3, and taking its first 36 bytes for a
  // command header would fail the header checks.
  staged.msgFlags = KJMF_SEGMENT;
  staged.offset = 4096;
  Got g = Get(KJFMT_ADMIN, R, 819, parameters, N, 1208);
  EXPECT_EQ(g.rs, 0);
  EXPECT_EQ(g.data, Integer(1001, 5, N) + IntegerList(3001, 2, {1, 2}, N));
}

}  // namespace
