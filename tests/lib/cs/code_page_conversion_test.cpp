// Code-page conversion with the shipped tables, and with small tables of the
// tests' own where the shipped set has none (double-byte and EUC pages).
#include <sys/stat.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "code_page_conversion.h"
#include "common_services.h"
#include "control_blocks.h"
#include "kjm_test.h"

namespace {

using namespace std::string_literals;

class Conversion : public kjmtest::KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    // These variables take precedence over LANG, so they have to go for LANG=C to have its effect.
    for (const char *v : {"LC_ALL", "LC_CTYPE", "LANGUAGE"}) unsetenv(v);
    setenv("LANG", "C", 1);
    std::setlocale(LC_ALL, "C");
  }
  void TearDown() override {
    // Tests that never call start(), or whose initialization failed, have no handle to terminate.
    if (started_) {
      EXPECT_EQ(xcsTerminate(handle_, xcsTERM_NO_SUBPOOL), 0u);
    }
    KjmTest::TearDown();
  }
  // Extra CCSID lines are written before initialization, in front of the existing ones. A failed
  // ASSERT here leaves only this helper: the test goes on, and started_ stays false.
  void start(const std::string &extraLines = "") {
    if (!extraLines.empty())
      kjmtest::WriteFile(path("conv/table/ccsid.tbl"),
                         extraLines + kjmtest::ReadFile(path("conv/table/ccsid.tbl")));
    ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &handle_), 0u);
    started_ = true;
  }
  // A table's name is the source and target CCSIDs as four hex digits each: 819 is 0333 and 13488
  // is 34B0, giving 033334B0.
  void table(const char *name, const std::string &bytes) {
    kjmtest::WriteFile(path("conv/table/"s + name + ".tbl"), bytes);
  }
  // Writes directly into the common control block, so start() has to come first.
  void newline(const char *setting) {
    std::snprintf(CSCtrl->CodePages.NewlineSetting, sizeof CSCtrl->CodePages.NewlineSetting, "%s",
                  setting);
  }

  // The converted bytes; rc receives the result.
  std::string convert(uint32_t from, uint32_t to, const std::string &in, uint32_t size,
                      ReturnCode &rc, uint32_t options = 0) {
    // The filler makes a byte that was counted but never written stand out, where a zero or a
    // blank might pass as output.
    std::string out(size, '\xEE');
    // Holds the capacity going in and the number of bytes produced coming out.
    uint32_t length = size;
    rc = xcsConvertString(from, to, in.data(), static_cast<uint32_t>(in.size()), out.data(), &length,
                          options);
    EXPECT_LE(length, size);
    return out.substr(0, length);
  }
  std::string convert_ok(uint32_t from, uint32_t to, const std::string &in, uint32_t size = 1024) {
    ReturnCode rc;
    std::string out = convert(from, to, in, size, rc);
    EXPECT_EQ(rc, 0u) << from << " to " << to;
    return out;
  }

  SubpoolHandle handle_{};
  bool started_ = false;
};

std::string all_bytes() {
  std::string s(256, '\0');
  for (int i = 0; i < 256; ++i) s[i] = static_cast<char>(i);
  return s;
}

TEST_F(Conversion, RoundTripThroughEbcdicIsExactButForTheNewLineSetting) {
  start();
  for (const char *setting : {"NL_TO_LF", "TABLE"}) {
    newline(setting);
    const bool toLineFeed = std::strcmp(setting, "TABLE") != 0;
    std::string ebcdic = convert_ok(819, 500, all_bytes());
    ASSERT_EQ(ebcdic.size(), 256u);
    EXPECT_EQ(ebcdic[0x85], '\x15') << "NEL is EBCDIC new line";
    EXPECT_EQ(ebcdic[0x0A], '\x25') << "LF is EBCDIC line feed";
    std::string back = convert_ok(500, 819, ebcdic);
    ASSERT_EQ(back.size(), 256u);
    for (int b = 0; b < 256; ++b) {
      // Byte 0x85 goes out as 0x15. With NL_TO_LF it returns as 0x0A, the same as a real line
      // feed, so the two can no longer be told apart; with TABLE it returns as 0x85.
      char expected = toLineFeed && b == 0x85 ? '\x0A' : static_cast<char>(b);
      EXPECT_EQ(back[b], expected) << setting << " byte " << b;
    }
    // A page without NEL: the new line becomes a line feed, or follows the table.
    EXPECT_EQ(convert_ok(500, 437, "\x15"), toLineFeed ? "\x0A" : "\x1A") << setting;
  }
}

TEST_F(Conversion, UnicodeFormsConvertBothWays) {
  start();
  // The literal is split because a hex escape takes in every hex digit that follows, and "e" is
  // one.
  const std::string latin = "Gr\xFC\xDF" "e";
  const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e";
  // UCS-2 is held low byte first, so 0xFC becomes FC 00. The s suffix keeps the zero bytes, which
  // would otherwise end the string.
  const std::string ucs2 = "G\0r\0\xFC\0\xDF\0e\0"s;
  EXPECT_EQ(convert_ok(819, 1208, latin), utf8);
  EXPECT_EQ(convert_ok(819, 13488, latin), ucs2);
  EXPECT_EQ(convert_ok(1208, 13488, utf8), ucs2);
  EXPECT_EQ(convert_ok(13488, 1208, ucs2), utf8);
  EXPECT_EQ(convert_ok(1208, 819, utf8), latin);
  EXPECT_EQ(convert_ok(13488, 819, ucs2), latin);
  EXPECT_EQ(convert_ok(1200, 13488, ucs2), ucs2) << "both UCS-2: copied";
  EXPECT_EQ(convert_ok(1208, 500, convert_ok(500, 1208, convert_ok(819, 500, latin))),
            convert_ok(819, 500, latin));
  // The euro sign exists in ISO8859-15 only.
  EXPECT_EQ(convert_ok(1208, 923, "\xE2\x82\xAC"), "\xA4");
  // A character the target page lacks becomes the substitute 0x1A, and the conversion still
  // returns 0.
  EXPECT_EQ(convert_ok(1208, 819, "\xE2\x82\xAC"), "\x1A");
  EXPECT_EQ(convert_ok(13488, 1208, "\xAC\x20"s), "\xE2\x82\xAC");
}

TEST_F(Conversion, MalformedUtf8IsRefusedAtTheBadCharacter) {
  start();
  const char *bad[] = {
      "A\xC3\x28",          // second byte does not continue
      "A\xE2\x82\x28",      // third byte does not continue
      "A\xC0\xAF",          // "/" in two bytes
      "A\xE0\x80\xAF",      // "/" in three bytes
      "A\xF0\x9F\x98\x80",  // beyond UCS-2
      "A\xC3",              // cut short
      "A\x80",              // a continuation byte first
  };
  for (const char *in : bad) {
    ReturnCode rc;
    std::string out = convert(1208, 13488, in, 64, rc);
    EXPECT_EQ(rc, static_cast<ReturnCode>(xecX_E_DBCS_ERR)) << in;
    // The length is set on failure too: it covers the one character converted before the error,
    // two bytes in UCS-2.
    EXPECT_EQ(out, "A\0"s) << "what came before the bad character is kept";
    convert(1208, 819, in, 64, rc);
    EXPECT_EQ(rc, static_cast<ReturnCode>(xecX_E_DBCS_ERR)) << in;
  }
  // The well-formed counterpart: C3 A9 gives 3 * 64 + 0x29 = 0xE9.
  EXPECT_EQ(convert_ok(1208, 13488, "A\xC3\xA9"), "A\0\xE9\0"s);
}

// "AB" takes four bytes. A size of 9 leaves five, which two-byte blanks cannot fill exactly, so
// the call is refused; a size of 8 leaves room for two blanks.
TEST_F(Conversion, Ucs2TargetIsFilledWithWholeBlanksOnly) {
  start();
  ReturnCode rc;
  std::string out = convert(819, 13488, "AB", 9, rc, xcsCONV_FILL_TARGET);
  EXPECT_EQ(rc, static_cast<ReturnCode>(xecX_E_TARGET_LEN_ERR)) << "five bytes free";
  out = convert(819, 13488, "AB", 8, rc, xcsCONV_FILL_TARGET);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(out, "A\0B\0 \0 \0"s);
}

// With the fill option, losing only trailing blanks counts as success, while losing "DEF" gives a
// truncation warning. Without the option the same loss has a different code, though the three
// converted bytes are identical.
TEST_F(Conversion, FillOptionAcceptsTruncationAtBlanksOrATerminatorOnly) {
  start();
  ReturnCode rc;
  EXPECT_EQ(convert(819, 500, "ABC   ", 3, rc, xcsCONV_FILL_TARGET), "\xC1\xC2\xC3");
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(convert(819, 500, "ABCDEF", 3, rc, xcsCONV_FILL_TARGET), "\xC1\xC2\xC3");
  EXPECT_EQ(rc, static_cast<ReturnCode>(xecX_W_TRUNCATION_FAILED));
  EXPECT_EQ(convert(819, 500, "ABCDEF", 3, rc), "\xC1\xC2\xC3");
  EXPECT_EQ(rc, static_cast<ReturnCode>(xecX_W_INVALID_LEN));
  // The terminator at index 1 is within the three bytes kept, so dropping "CD" after it does not
  // count as a loss.
  convert(819, 500, "A\0BCD"s, 3, rc, xcsCONV_FILL_TARGET);
  EXPECT_EQ(rc, 0u) << "the kept part ends at a terminator";
  EXPECT_EQ(convert(819, 500, "AB", 5, rc, xcsCONV_FILL_TARGET), "\xC1\xC2\x40\x40\x40");
  EXPECT_EQ(rc, 0u);
}

TEST_F(Conversion, EqualOrUnknownCcsids) {
  start();
  ReturnCode rc;
  // Equal CCSIDs need no conversion, but the target size still applies: three of the five bytes
  // are copied and the warning is returned.
  EXPECT_EQ(convert(819, 819, "hello", 3, rc), "hel");
  EXPECT_EQ(rc, static_cast<ReturnCode>(xecX_W_INVALID_LEN));
  EXPECT_EQ(convert(500, 0, "\xC1\xC2", 8, rc), "\xC1\xC2") << "no target CCSID: the source's";
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(convert(500, 819, "", 8, rc), "");
  EXPECT_EQ(rc, 0u);
  // CCSID 4 is unknown, and the code tells which side was at fault, source or target.
  convert(4, 819, "x", 8, rc);
  EXPECT_EQ(rc, static_cast<ReturnCode>(xecX_E_FROM_CCSID));
  convert(819, 4, "x", 8, rc);
  EXPECT_EQ(rc, static_cast<ReturnCode>(xecX_E_TO_CCSID));
}

TEST_F(Conversion, NothingConvertsBeforeSetUp) {
  char out[8];
  uint32_t length = sizeof out;
  EXPECT_EQ(xcsConvertString(819, 500, "A", 1, out, &length, 0), static_cast<ReturnCode>(xecC_E_NOT_INIT));
}

TEST_F(Conversion, MissingUcs2TableIsFoundUnder17584) {
  std::string shipped = std::string(KJM_STAGE_DIR) + "/lib/iconv/";
  std::string empty = path("no-install");
  mkdir(empty.c_str(), 0755);
  // Points the install root at an empty directory before start(), so that the shipped tables
  // cannot satisfy the first conversion.
  setenv("AKJ_INSTALL_ROOT", empty.c_str(), 1);
  start();
  ReturnCode rc;
  convert(819, 13488, "AB", 8, rc);
  EXPECT_EQ(rc, static_cast<ReturnCode>(xecX_E_CONV_NOT_SUP));

  // 17584 is 0x44B0, so the UCS-2 tables are stored under that number while the calls still ask
  // for 13488. They are added after a failed attempt, which shows that the failure is not
  // remembered.
  table("033344B0", kjmtest::ReadFile(shipped + "033334B0.tbl"));
  table("44B00333", kjmtest::ReadFile(shipped + "34B00333.tbl"));
  EXPECT_EQ(convert_ok(819, 13488, "AB"), "A\0B\0"s);
  EXPECT_EQ(convert_ok(13488, 819, "A\0B\0"s), "AB");
}

TEST_F(Conversion, InPlaceConversionMatchesASeparateBuffer) {
  start();
  for (uint32_t n : {50u, 300u}) {
    std::string text;
    for (uint32_t i = 0; i < n; ++i) text += static_cast<char>('A' + i % 26);
    std::string separate = convert_ok(819, 500, text);
    std::string buffer = text;
    uint32_t length = n;
    ASSERT_EQ(xcsConvertString(819, 500, buffer.data(), n, buffer.data(), &length, 0), 0u);
    EXPECT_EQ(buffer, separate) << n;

    // Growing in place: the UCS-2 form is twice as long.
    std::string wide = convert_ok(819, 13488, text);
    // The buffer needs room for 2 * n bytes before the call, though only n are source. Widening
    // front to back would overwrite unread input, as the first character's second byte lands on
    // the second character.
    std::string grow = text + std::string(n, '\0');
    length = 2 * n;
    ASSERT_EQ(xcsConvertString(819, 13488, grow.data(), n, grow.data(), &length, 0), 0u);
    EXPECT_EQ(grow, wide) << n;
  }
}

TEST_F(Conversion, HostMixedDataBecomesSubstitutesInASingleBytePage) {
  start();
  // 0x0E and 0x0F enclose double-byte data. Each pair between them becomes one 0x7F, and the shift
  // codes themselves disappear.
  EXPECT_EQ(convert_ok(930, 850, "\xC1\x0E\x42\x42\x43\x43\x0F\xC2"), "A\x7F\x7F" "B");
  EXPECT_EQ(convert_ok(930, 850, "\x0E\x0F"), "\x0E\x0F") << "an empty segment is two single bytes";
  // In turn: half a character before the closing code, nothing after the opening code, and a whole
  // character with no closing code.
  for (const char *bad : {"\xC1\x0E\x42\x42\x43\x0F", "\xC1\x0E", "\xC1\x0E\x42\x42"}) {
    ReturnCode rc;
    convert(930, 850, bad, 16, rc);
    EXPECT_EQ(rc, static_cast<ReturnCode>(xecX_E_DBCS_ERR)) << std::strlen(bad);
  }
}

TEST_F(Conversion, DefaultCcsidsStandInWhenNoTableExists) {
  start();
  ReturnCode rc;
  convert(930, 1208, "\xC1\xC2", 8, rc);
  EXPECT_EQ(rc, static_cast<ReturnCode>(xecX_E_CONV_NOT_SUP));
  // Only the option changes the outcome: the same call without it fails just above. Substitution
  // happens on request, never silently.
  EXPECT_EQ(convert(930, 1208, "\xC1\xC2", 8, rc, xcsCONV_USE_DEFAULTS), "AB") << "as 500 to 850";
  EXPECT_EQ(rc, 0u);
  convert(930, 13488, "\xC1\xC2", 8, rc, xcsCONV_USE_DEFAULTS);
  EXPECT_EQ(rc, static_cast<ReturnCode>(xecX_E_DEFAULT_CONV_NOT_SUP)) << "UCS-2 has no default";
}

TEST_F(Conversion, TableTooShortForItsLayoutIsRefusedWithAReport) {
  ExpectFfst("XC023005");
  start();
  // A single-byte table needs 256 bytes, one for each source byte, and this one has 100. The call
  // fails rather than falling back to the shipped table for the same pair.
  table("033301F4", std::string(100, 'x'));  // the data root's table comes first
  ReturnCode rc;
  convert(819, 500, "A", 8, rc);
  EXPECT_EQ(rc, static_cast<ReturnCode>(xecX_E_CONV_NOT_SUP));
}

// A four-to-two table in compact form: 256 row numbers, two inner blocks of 260
// bytes, two leaves of 512. Every character goes through inner block 1 to
// inner block 2; there, third byte 0xA4 leads to leaf 4 and all others to leaf 3.
std::string compact_trie() {
  // Tracing A4 01, taken as 00 00 A4 01: row 0 leads to inner block 1, the next zero to block 2 +
  // 0, A4 to leaf 3 + 1 = 4, and 01 to the entry 4E 01.
  std::string t(256, '\0');
  std::string inner1(260, '\0'), inner2(260, '\0');
  inner1[3] = 2;  // base 2, offsets 0
  inner2[3] = 3;  // base 3
  inner2[4 + 0xA4] = 1;
  std::string leaf3(512, '\0'), leaf4(512, '\0');
  for (int b = 0; b < 0x80; ++b) leaf3[2 * b + 1] = static_cast<char>(b);
  for (int b = 0; b < 256; ++b) {
    leaf4[2 * b] = '\x4E';
    leaf4[2 * b + 1] = static_cast<char>(b);
  }
  return t + inner1 + inner2 + leaf3 + leaf4;
}

TEST_F(Conversion, CharacterTableEucWalksTheExpandedTrie) {
  start();
  table("03C434B0", compact_trie());  // eucTW to UCS-2
  // Leaf entries are stored high byte first and the output is low byte first, so the entry 4E A1
  // comes out as A1 4E.
  EXPECT_EQ(convert_ok(964, 13488, "A\xA4\xA1" "B"), "A\0\xA1\x4E" "B\0"s);
  EXPECT_EQ(convert_ok(964, 1208, "\xA4\x01"), "\xE4\xB8\x81");
  ReturnCode rc;
  // Only two bytes follow 0x8E here, so the character is cut short.
  convert(964, 13488, "A\x8E\xA2\xA1", 16, rc);  // code set 2 takes three bytes after 0x8E
  EXPECT_EQ(rc, static_cast<ReturnCode>(xecX_E_DBCS_ERR));
}

TEST_F(Conversion, CompactTrieWhosePartsDoNotAddUpIsRefused) {
  ExpectFfst("XC023005");
  start();
  std::string t = compact_trie();
  // The full table is 256 + 2 * 260 + 2 * 512 = 1800 bytes. Without the last 100, the final leaf
  // is incomplete.
  table("03C434B0", t.substr(0, t.size() - 100));
  ReturnCode rc;
  convert(964, 13488, "A", 16, rc);
  EXPECT_EQ(rc, static_cast<ReturnCode>(xecX_E_CONV_NOT_SUP));
}

TEST_F(Conversion, MixedDataKeepsShiftCodesBalancedWhenTheTargetIsShort) {
  start("939 939 300 1027 3 1 0 IBM-939\n");
  // 897 to 290: "A" and "B" only; 941 to 300: (first, second) becomes (0x42, second).
  std::string single(256, '\x3F');
  single['A'] = '\xC1';
  single['B'] = '\xC2';
  table("03810122", single);
  // The first 256 bytes give a row number for each first byte, here always 1. Row 1 starts at 512
  // with two bytes per second byte, so 81 41 reads 42 41 at 512 + 130.
  std::string pairs(1024, '\0');
  for (int b0 = 0; b0 < 256; ++b0) pairs[b0] = 1;
  for (int b1 = 0; b1 < 256; ++b1) {
    pairs[512 + 2 * b1] = '\x42';
    pairs[512 + 2 * b1 + 1] = static_cast<char>(b1);
  }
  table("03AD012C", pairs);
  std::string identity = all_bytes();
  table("01220403", identity);  // 290 to 1027

  const std::string pc = "A\x81\x41\x81\x42" "B";
  // Space for the closing 0x0F is kept back before a pair is written. At size 5 the first pair and
  // the 0x0F just fit; at size 3 no pair does, yet both shift codes are still written.
  struct Case {
    uint32_t size;
    ReturnCode rc;
    std::string out;
  } cases[] = {
      {8, 0, "\xC1\x0E\x42\x41\x42\x42\x0F\xC2"},
      {5, xecX_W_INVALID_LEN, "\xC1\x0E\x42\x41\x0F"},
      {3, xecX_W_INVALID_LEN, "\xC1\x0E\x0F"},
  };
  for (const auto &c : cases) {
    ReturnCode rc;
    EXPECT_EQ(convert(943, 930, pc, c.size, rc), c.out) << c.size;
    EXPECT_EQ(rc, c.rc) << c.size;
  }

  // Both pages use 300 for double bytes, so the pair passes through unchanged and only the single
  // bytes need a table, 290 to 1027.
  EXPECT_EQ(convert_ok(930, 939, "\xC1\x0E\x42\x41\x0F\xC2"), "\xC1\x0E\x42\x41\x0F\xC2");
  ReturnCode rc;
  // The pair and the closing code would need five bytes in all, so with four the pair is dropped
  // and three bytes are returned.
  EXPECT_EQ(convert(930, 939, "\xC1\x0E\x42\x41\x0F", 4, rc), "\xC1\x0E\x0F");
  EXPECT_EQ(rc, static_cast<ReturnCode>(xecX_W_INVALID_LEN));
  convert(930, 939, "\x0E\x42\x41\x42\x0F", 16, rc);
  EXPECT_EQ(rc, static_cast<ReturnCode>(xecX_E_DBCS_ERR)) << "half a double-byte character";
}

}  // namespace
