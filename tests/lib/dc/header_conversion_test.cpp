// Headers got with conversion: converted field by field, the data behind them
// converted by the format, encoding and CCSID they name, and rewritten where
// their variable text changes length.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "conversion_fixture.h"

namespace {

using kjmtest::Blank;
using kjmtest::ConversionTest;
using kjmtest::Int;
using kjmtest::IntAt;
using kjmtest::Short;

// The values count: Int and Short put the least significant byte first only for encoding 2, so R
// gives reversed integers and N normal ones, and the same numbers go into the encoding fields.
constexpr int32_t R = 2, N = 1;

// The encoding and ccsid describe what follows the header, while e is the byte order of the
// header's own integers, so the two may differ. The fields add up to 172 bytes.
std::string DeadLetter(int32_t encoding, int32_t ccsid, const char *format, int32_t e) {
  return "DLH " + Int(1, e) + Int(2001, e) + Blank("Q1", 48) + Blank("QM1", 48) + Int(encoding, e) + Int(ccsid, e) +
         Blank(format, 8) + Int(6, e) + Blank("app", 28) + Blank("20261228", 8) + Blank("10000000", 8);
}

// A reference header with a source name and a destination name, then its data.
std::string Reference(const std::string &source, const std::string &destination, int32_t dataWord, int32_t e,
                      int32_t encoding, int32_t ccsid) {
  // The strings start right behind the 108 fixed bytes and the destination directly behind the
  // source: at 110 for a source of 2 bytes, at 112 for one of 4.
  const auto sourceOffset = 108, destinationOffset = 108 + static_cast<int32_t>(source.size());
  std::string strings = source + destination;
  // Padded with NULs to a multiple of 4: names of 2 and 2 bytes need none (length 112), names of 4
  // and 2 bytes make 6 and take 8 (length 116).
  strings.resize((strings.size() + 3) & ~size_t{3}, '\0');
  const auto length = static_cast<int32_t>(108 + strings.size());
  std::string h = "RMH " + Int(1, e) + Int(length, e) + Int(encoding, e) + Int(ccsid, e) + Blank(KJFMT_STRING, 8) +
                  Int(0, e) + Blank("FILE", 8) + std::string(24, '\x11');
  h += Int(0, e) + Int(0, e) + Int(static_cast<int32_t>(source.size()), e) + Int(sourceOffset, e) + Int(0, e) +
       Int(0, e) + Int(static_cast<int32_t>(destination.size()), e) + Int(destinationOffset, e) + Int(dataWord, e) +
       Int(0, e) + Int(0, e);
  return h + strings;
}

// The length counts 36 fixed bytes, the item's 4-byte length and the item. The encoding field is
// filled from e as well, so it changes with the byte order the caller asks for.
std::string Rules2(int32_t nameValueCcsid, const std::string &item, int32_t e) {
  const auto length = static_cast<int32_t>(36 + 4 + item.size());
  return "RFH " + Int(2, e) + Int(length, e) + Int(e, e) + Int(819, e) + Blank("", 8) + Int(0, e) +
         Int(nameValueCcsid, e) + Int(static_cast<int32_t>(item.size()), e) + item;
}

// The text has no length field of its own: its size is the header's length less 32, so text that
// changes size must either change that length or be padded.
std::string Rules1(const std::string &text, int32_t e, int32_t ccsid) {
  return "RFH " + Int(1, e) + Int(static_cast<int32_t>(32 + text.size()), e) + Int(e, e) + Int(ccsid, e) +
         Blank("", 8) + Int(0, e) + text;
}

// Whether a file under the root holds the text (the error logs the messages go to).
bool Logged(const std::string &root, const std::string &text) {
  // Each file is read whole, so the text is found wherever it stands, and the search ends at the
  // first file that holds it.
  for (const auto &f : std::filesystem::recursive_directory_iterator(root)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path());
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(ConversionTest, DeadLetterHeaderAndTextBehindItAreConvertedAndTheHeaderNamesTheResult) {
  const std::string header = DeadLetter(N, 819, KJFMT_STRING, N);
  Got g = Get(KJFMT_DEAD_LETTER_HEADER, N, 819, header + "caf\xE9", R, 1208);
  ASSERT_EQ(g.rs, 0);
  // The accented letter takes one byte in 819 and two in 1208, so 4 bytes of text become 5.
  EXPECT_EQ(g.data, DeadLetter(R, 1208, KJFMT_STRING, R) + "caf\xC3\xA9");
  EXPECT_EQ(g.length, 172 + 5);

  // With a blank format the header is converted alone and keeps naming the data as it is.
  const std::string alone = DeadLetter(N, 819, "", N);
  g = Get(KJFMT_DEAD_LETTER_HEADER, N, 819, alone + "caf\xE9", R, 1208);
  EXPECT_EQ(g.rs, 0);
  // The header's integers are now reversed, but its fields still say N and 819, which is what the
  // untouched text behind it is.
  EXPECT_EQ(g.data, DeadLetter(N, 819, "", R) + "caf\xE9");
}

TEST_F(ConversionTest, HeaderRefusals) {
  ExpectFfst("VP029005");
  const std::string tmc = "TMC    1" + std::string(724, ' ');
  const struct {
    const char *name, *format;
    int32_t encoding, ccsid;
    std::string data;
    int32_t wantEncoding, wantCcsid, reason;
  } cases[] = {
      {"character trigger message of version 1", "KJTRIG  ", N, 819, tmc, R, 1208, 2119},
      {"double-byte-only target", KJFMT_DEAD_LETTER_HEADER, N, 819, DeadLetter(N, 819, "", N), N, 1200, 2115},
      {"rules header version 2 with single-byte names", "KJHRF2  ", R, 819, Rules2(819, "abcd", R), N, 819, 2111},
      {"bridge segment of LL 3", "KJHLXVS ", R, 819, Short(3, R) + std::string(6, '\0'), N, 1208, 2119},
  };
  for (const auto &c : cases) {
    Got g = Get(c.format, c.encoding, c.ccsid, c.data, c.wantEncoding, c.wantCcsid);
    EXPECT_EQ(g.cc, KJCC_WARNING) << c.name;
    EXPECT_EQ(g.rs, c.reason) << c.name;
    // A refusal is a warning with the message intact: no field may be left half converted in the
    // buffer.
    EXPECT_EQ(g.data, c.data) << c.name << ": delivered as it was put";
  }
  // LL counts its own 2 bytes and the 2 behind them, so 3 is too short even for a segment without
  // text.
  EXPECT_TRUE(Logged(root(), "AKJ7937")) << "the bad segment length is told";
}

TEST_F(ConversionTest, ReferenceHeaderWhoseSourceNameGrowsMovesItsLengthAndOffsets) {
  const std::string message = Reference("\xE9\xE9", "ab", 2, N, N, 819) + "x\xE9";
  Got g = Get(KJFMT_REF_MSG_HEADER, N, 819, message, R, 1208);
  ASSERT_EQ(g.rs, 0);
  // The source name grows from 2 to 4 bytes, and the data word goes from 2 to 3 along with the
  // data behind the header.
  const std::string expected = Reference("\xC3\xA9\xC3\xA9", "ab", 3, R, R, 1208) + "x\xC3\xA9";
  EXPECT_EQ(g.data, expected);
  EXPECT_EQ(IntAt(g.data, 8, R), 116);
  EXPECT_EQ(IntAt(g.data, 92, R), 112) << "the destination name moved behind the grown source name";
  EXPECT_EQ(g.length, static_cast<int32_t>(expected.size()));
}

TEST_F(ConversionTest, Ucs2NamesOfARulesHeaderReversedToNormalHaveCharactersAndLengthsSwapped) {
  // The explicit size of 4 keeps the NULs, at which a plain literal would end.
  const std::string message = Rules2(1200, std::string("a\0b\0", 4), R);
  Got g = Get("KJHRF2  ", R, 819, message, N, 819);
  ASSERT_EQ(g.rs, 0);
  // Rules2 writes N into the encoding field here, but the converted header still holds the value
  // R, hence the replacement at offset 12.
  std::string expected = Rules2(1200, std::string("\0a\0b", 4), N);
  expected.replace(12, 4, Int(R, N));  // the header's own encoding field is converted as an integer
  EXPECT_EQ(g.data, expected);
}

TEST_F(ConversionTest, RulesHeaderVersion1KeepsItsLengthMatchingItsText) {
  // Longer text takes the next multiple of 4; shorter text is padded with blanks to the old length.
  Got g = Get("KJHRF   ", N, 819, Rules1("a=\xE9\xE9\xE9", N, 819), N, 1208);
  ASSERT_EQ(g.rs, 0);
  // 5 bytes of text become 8, so the length goes from 37 to 40.
  EXPECT_EQ(g.data, Rules1("a=\xC3\xA9\xC3\xA9\xC3\xA9", N, 819)) << "nothing behind: the data fields stay";
  EXPECT_EQ(IntAt(g.data, 8, N), 40);
  g = Get("KJHRF   ", N, 1208, Rules1("a=\xC3\xA9\xC3\xA9", N, 1208), N, 819);
  ASSERT_EQ(g.rs, 0);
  // 6 bytes of text shrink to 4 and two blanks fill the gap, so the length stays 38.
  EXPECT_EQ(g.data, Rules1("a=\xE9\xE9  ", N, 1208));
  EXPECT_EQ(IntAt(g.data, 8, N), 38);
}

TEST_F(ConversionTest, BridgeHeaderAndItsVariableStringsAreConvertedAsTwoParts) {
  auto bridge = [](int32_t e) {
    return "IIH " + Int(1, e) + Int(84, e) + Int(R, e) + Int(819, e) + Blank("KJHLXVS", 8) + Int(0, e) +
           Blank("LTERM", 8) + Blank("MAP", 8) + Blank("", 8) + Blank("", 8) + std::string(16, '\x22') + "0 C1";
  };
  // LL 7 is 4 bytes of prefix and 3 of text, and becomes 8 when the accented letter takes two
  // bytes. The literal is split because "a" and "b" would otherwise be read as further hex digits.
  const std::string message = bridge(R) + Short(7, R) + std::string(2, '\0') + "\xE9" "ab";
  Got g = Get(KJFMT_IMS, R, 819, message, N, 1208);
  ASSERT_EQ(g.rs, 0);
  EXPECT_EQ(g.data, bridge(N) + Short(8, N) + std::string(2, '\0') + "\xC3\xA9" "ab");
  EXPECT_EQ(IntAt(g.data, 12, N), R) << "the bridge header's own encoding field keeps its value";
}

}  // namespace
