// The two primitives of every converter: runs of integers and runs of
// characters (with UCS-2 byte order), blank padding, and KJXCNVC.
#include "conversion_fixture.h"
#include "dc/data_conversion.h"

namespace {

using kjmtest::ConversionTest;


// The room is set through the output end pointer, while the array behind it is always 12 bytes. A
// room of 9 holds 9 / 4 = 2 whole integers, so 8 bytes are done and the ninth stays unused. The
// option 0x40 changes only the reason, from 2120 to 2079, not how much is converted. In the case
// from 3 to 7 both encodings are bad, and 2116 shows that the target is checked before the source.
TEST(IntegerRun, CopiedReversedOrRefusedAndCutToTheOutput) {
  const uint8_t in[12] = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  struct Case {
    const char *name;
    int32_t from, to, outRoom, options;
    int32_t result, done;
    uint8_t first[4];
  } cases[] = {
      {"equal encodings copy", 1, 0x101, 12, 0, 0, 12, {0, 0, 0, 1}},
      {"normal to reversed", 1, 2, 12, 0, 0, 12, {1, 0, 0, 0}},
      {"bad target checked first", 3, 7, 12, 0, 2116, 0, {0xEE, 0xEE, 0xEE, 0xEE}},
      {"bad source", 3, 2, 12, 0, 2112, 0, {0xEE, 0xEE, 0xEE, 0xEE}},
      {"short output, not accepted", 1, 2, 9, 0, 2120, 8, {1, 0, 0, 0}},
      {"short output, accepted", 1, 2, 9, 0x40, 2079, 8, {1, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    // The fill of 0xEE lets a refused run prove that it wrote nothing: its expected first bytes
    // are the fill itself.
    uint8_t out[12];
    std::memset(out, 0xEE, sizeof out);
    DcWork w{in, in + 12, out, out + c.outRoom, 0, c.options, c.from, 0, c.to, 0, 0, 0, nullptr, nullptr};
    EXPECT_EQ(dcIntegerRun(w, 3), c.result) << c.name;
    // The run advances both pointers of the work area, so their distance from the start is the
    // number of bytes read and written. The two must agree, and both stay at 0 after a refusal.
    EXPECT_EQ(w.in - in, c.done) << c.name;
    EXPECT_EQ(w.out - out, c.done) << c.name;
    EXPECT_EQ(std::memcmp(out, c.first, 4), 0) << c.name;
  }
  // 16-bit runs follow the same rule.
  const uint8_t shorts[4] = {0x12, 0x34, 0x56, 0x78};
  uint8_t out[4] = {};
  DcWork w{shorts, shorts + 4, out, out + 4, 0, 0, 1, 0, 2, 0, 0, 0, nullptr, nullptr};
  // The third argument is the width of one integer, so the four bytes are two integers: 12 34
  // becomes 34 12 and 56 78 becomes 78 56.
  EXPECT_EQ(dcIntegerRun(w, 2, 2), 0);
  EXPECT_EQ(out[0], 0x34);
  EXPECT_EQ(out[3], 0x56);
}

TEST(ConverterCodes, MapToCompletionCodeAndReason) {
  const struct {
    uint32_t code;
    int32_t cc, rs;
  } cases[] = {{0, 0, 0},
               {0x10806055, 1, 2120},
               {0x10806199, 1, 2190},
               {0x20006048, 1, 2150},
               {0x20806197, 1, 2143},
               {0x20806198, 1, 2144},
               {0x20006037, 2, 2071},
               {0x20006050, 2, 2111},
               {0x20006053, 2, 2115},
               {0x20006047, 2, 2119},
               {0x20006180, 2, 2119},
               {0x20006111, 2, 2119}};
  for (const auto &c : cases) {
    // Both start at -1, a value no case expects, so code 0 passes only if the mapping really
    // stores its zeros.
    int32_t cc = -1, rs = -1;
    dcMapConverterCode(c.code, &cc, &rs);
    EXPECT_EQ(cc, c.cc) << std::hex << c.code;
    EXPECT_EQ(rs, c.rs) << std::hex << c.code;
  }
}

// The type picks the blank and, for UCS-2 alone, the integer encoding picks its byte order: six
// bytes take three blanks of 00 20 when normal, four take two of 20 00 when reversed. Five bytes
// hold no whole number of UCS-2 characters and are refused.
TEST(BlankPadding, ByTheTargetsEncodingType) {
  const struct {
    const char *name;
    uint32_t type;
    int32_t encoding, length, result;
    std::string filled;
  } cases[] = {
      {"EBCDIC", 1, 1, 3, 0, "\x40\x40\x40"},
      {"ASCII", 2, 1, 3, 0, "   "},
      {"UTF-8", 5, 2, 2, 0, "  "},
      {"UCS-2 normal", 4, 1, 6, 0, std::string("\0 \0 \0 ", 6)},
      {"UCS-2 reversed", 4, 2, 4, 0, std::string(" \0 \0", 4)},
      {"UCS-2 odd", 4, 1, 5, 2144, "xxxxx"},
      {"UCS-2 bad encoding", 4, 3, 4, 2116, "xxxx"},
  };
  for (const auto &c : cases) {
    std::string area(static_cast<size_t>(c.length), 'x');
    auto *p = reinterpret_cast<uint8_t *>(area.data());
    uint8_t *position = p;
    EXPECT_EQ(vwb_space_pad(&position, p + c.length, c.type, c.encoding), c.result) << c.name;
    EXPECT_EQ(area, c.filled) << c.name;
    // The position moves to the end of the area on success and stays put on a refusal, where the
    // area also keeps its x's.
    EXPECT_EQ(position - p, c.result == 0 ? c.length : 0) << c.name;
  }
}

class Characters : public ConversionTest {
 protected:
  struct Out {
    int32_t cc = -1, rs = -1, length = -1;
    std::string data;
  };
  // The target is filled with 0x7f and returned at its full room, not cut to the returned length,
  // so a case can also check the bytes behind the converted text.
  Out Convert(int32_t from, int32_t fromEncoding, const std::string &in, int32_t to, int32_t toEncoding,
              int32_t room, uint32_t options = 1) {
    Out o;
    std::string target(static_cast<size_t>(room), '\x7f');
    vxtConvertCharsFn(hconn_, options, from, fromEncoding, static_cast<int32_t>(in.size()),
                      reinterpret_cast<const uint8_t *>(in.data()), to, toEncoding, room,
                      reinterpret_cast<uint8_t *>(target.data()), &o.length, &o.cc, &o.rs);
    o.data = target;
    return o;
  }
};

TEST_F(Characters, Ucs2ByteOrderMarksEncodingsAndOddLengths) {
  // The first literal is split because a hex escape takes every hex digit after it: FE followed
  // directly by the letter a would be read as one escape. The explicit length 6 keeps the embedded
  // zero bytes.
  const std::string le("\xFF\xFE" "a\0b\0", 6), be("\xFE\xFF\0a\0b", 6);
  const struct {
    const char *name;
    int32_t from, fromEncoding;
    std::string in;
    int32_t to, toEncoding, room, rs, length;
    std::string out;  // the first length bytes of the target, then what follows where it matters
  } cases[] = {
      {"little-endian mark over normal encoding is read little-endian", 1200, 1, le, 819, 1, 8, 0, 2, "ab"},
      {"mark dropped towards a single-byte page", 1200, 2, be, 819, 2, 8, 0, 2, "ab"},
      {"mark kept towards another UCS-2 page", 1200, 1, be, 13488, 1, 8, 0, 6, be},
      {"same page, other encoding: only swapped", 13488, 1, std::string("\0a\0b", 4), 13488, 2, 4, 0, 4,
       std::string("a\0b\0", 4)},
      {"same page swapped and truncated", 13488, 1, std::string("\0a\0b", 4), 13488, 2, 2, 2120, 2,
       std::string("a\0", 2)},
      {"odd length copy loses the last byte, a zero follows", 13488, 1, std::string("\0a\0bX", 5), 13488, 1, 6, 0, 4,
       std::string("\0a\0b\0\x7f", 6)},
  };
  for (const auto &c : cases) {
    Out o = Convert(c.from, c.fromEncoding, c.in, c.to, c.toEncoding, c.room);
    EXPECT_EQ(o.rs, c.rs) << c.name;
    EXPECT_EQ(o.length, c.length) << c.name;
    // Only as many bytes as the case lists are compared. The odd-length case lists 6 although the
    // length is 4: a zero replaces the lost fifth byte, and the sixth still holds the fill.
    EXPECT_EQ(o.data.substr(0, c.out.size()), c.out) << c.name;
  }
}

// In the first call both encodings are invalid and the source's 2112 is what remains, the reverse
// of the order in an integer run. In the second the source is a single-byte page, whose encoding 3
// raises nothing, so the target's 2116 is reported.
TEST_F(Characters, InvalidIntegerEncodingOfAUcs2SideFailsTheLaterCheckWinning) {
  EXPECT_EQ(Convert(1200, 3, std::string("\0a", 2), 13488, 4, 4).rs, 2112);
  EXPECT_EQ(Convert(819, 3, "a", 13488, 4, 4).rs, 2116);
  EXPECT_EQ(Convert(819, 1, "a", 9999, 1, 4).rs, 2115);
}

TEST_F(Characters, ExitConvertsBigEndianToLittleEndianUcs2ThroughKJXCNVC) {
  char out[4] = {};
  int32_t length = -1, cc = -1, rs = -1;
  // The temporary string lives until the end of this full expression, so its data pointer is valid
  // for the whole call.
  KJXCNVC(hconn_, 0x210, 13488, 4, std::string("\0a\0b", 4).data(), 1200, 4, out, &length, &cc, &rs);
  EXPECT_EQ(rs, 0);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(std::string(out, 4), std::string("a\0b\0", 4));

  // A handle that is not the connection's fails with 2018. The variables still hold the success of
  // the call before, so both checks need fresh values.
  KJXCNVC(hconn_ + 1000, 0x210, 13488, 4, "\0a\0b", 1200, 4, out, &length, &cc, &rs);
  EXPECT_EQ(cc, KJCC_FAILED);
  EXPECT_EQ(rs, 2018);
}

}  // namespace
