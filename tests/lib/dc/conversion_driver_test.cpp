// The conversion of a get with the convert option: the headers the driver
// steps over, what needs no conversion, the formats it refuses, and the
// data-conversion exits it loads by format name from the exit path only.
#include <unistd.h>

#include "conversion_fixture.h"

namespace {

using kjmtest::Blank;
using kjmtest::ConversionTest;
using kjmtest::Int;
using kjmtest::IntAt;
using kjmtest::kNative;

// The two accented letters take one byte each here and two in UTF-8, so the text grows from 10 to
// 12 bytes and a length left unchanged would show.
const std::string kLatin = "caf\xE9 cr\xE8me";            // 819
const std::string kUtf8 = "caf\xC3\xA9 cr\xC3\xA8me";     // 1208

// A descriptor extension (72 bytes, native integers) describing the data behind it.
std::string Extension(int32_t encoding, int32_t ccsid, const char *format) {
  // The encoding, CCSID and format given here describe what follows the extension, while its own
  // integers are always written native. The CCSID lies at offset 16, where a test reads it back.
  std::string e = "MDE " + Int(2, kNative) + Int(72, kNative) + Int(encoding, kNative) + Int(ccsid, kNative) +
                  Blank(format, 8) + Int(0, kNative);
  e += std::string(24, '\0') + Int(1, kNative) + Int(0, kNative) + Int(0, kNative) + Int(-1, kNative);
  return e;
}

// A dead-letter header (normal integers here, as the driver reads the header's own fields).
std::string DeadLetter(int32_t encoding, int32_t ccsid, const char *format, int32_t intEncoding) {
  // The first encoding is a field that describes the data behind the header; the last argument is
  // the byte order of the header's own integers. The two are independent.
  return "DLH " + Int(1, intEncoding) + Int(2001, intEncoding) + Blank("Q1", 48) + Blank("QM1", 48) +
         Int(encoding, intEncoding) + Int(ccsid, intEncoding) + Blank(format, 8) + Int(6, intEncoding) +
         Blank("app", 28) + Blank("20261228", 8) + Blank("10000000", 8);
}

TEST_F(ConversionTest, TextIsConvertedAndTheDescriptorNamesTheRequestedCcsid) {
  Got g = Get(KJFMT_STRING, kNative, 819, kLatin, kNative, 1208);
  EXPECT_EQ(g.cc, KJCC_OK);
  EXPECT_EQ(g.rs, 0);
  EXPECT_EQ(g.data, kUtf8);
  EXPECT_EQ(g.length, static_cast<int32_t>(kUtf8.size()));
  EXPECT_EQ(g.md.CodedCharSetId, 1208);
  EXPECT_EQ(g.md.Encoding, kNative);
}

// The first three cases end in a warning, not a failure: the message is still delivered, and its
// descriptor keeps the CCSID of the data as put. The last needs no conversion and so raises no
// warning.
TEST_F(ConversionTest, OutcomesOfTheDriversOwnChecks) {
  struct Case {
    const char *name, *format;
    int32_t encoding, ccsid;
    std::string data;
    int32_t wantCcsid, cc, rs;
  } cases[] = {
      {"blank format", KJFMT_NONE, kNative, 819, kLatin, 1208, KJCC_WARNING, 2110},
      {"unknown format, no exit", "NOSUCHEX", kNative, 819, kLatin, 1208, KJCC_WARNING, 2110},
      {"unknown CCSID of the data", KJFMT_STRING, kNative, 9999, "abc", 1208, KJCC_WARNING, 2111},
      {"already in the requested form", KJFMT_STRING, kNative, 1208, kUtf8, 1208, KJCC_OK, 0},
  };
  for (const Case &c : cases) {
    Got g = Get(c.format, c.encoding, c.ccsid, c.data, kNative, c.wantCcsid);
    EXPECT_EQ(g.cc, c.cc) << c.name;
    EXPECT_EQ(g.rs, c.rs) << c.name;
    EXPECT_EQ(g.data, c.data) << c.name << ": the data is delivered as it was put";
    EXPECT_EQ(g.md.CodedCharSetId, c.ccsid) << c.name;
  }
}

// The two encodings differ only in the part for floating-point numbers, which text does not
// contain. The bytes stay, yet the descriptor must name the requested encoding.
TEST_F(ConversionTest, TextWithAnotherFloatEncodingHasOnlyItsEncodingChanged) {
  Got g = Get(KJFMT_STRING, 0x100 | kNative, 1208, kUtf8, 0x200 | kNative, 1208);
  EXPECT_EQ(g.rs, 0);
  EXPECT_EQ(g.data, kUtf8);
  EXPECT_EQ(g.md.Encoding, 0x200 | kNative);
}

TEST_F(ConversionTest, TransmissionHeaderOfAnotherVersionIsDeliveredUnconverted) {
  ExpectFfst("VP000001");
  // The header is 4 + 4 + 420 = 428 bytes with version 2. Since the driver cannot step over it,
  // the text behind it stays in 819 as well.
  std::string xqh = "XQH " + Int(2, kNative) + std::string(420, ' ');
  Got g = Get(KJFMT_XMIT_Q_HEADER, kNative, 819, xqh + kLatin, kNative, 1208);
  EXPECT_EQ(g.cc, KJCC_WARNING);
  EXPECT_EQ(g.rs, 2119);
  EXPECT_EQ(g.data, xqh + kLatin);
}

TEST_F(ConversionTest, TextBehindADescriptorExtensionIsConvertedAndTheExtensionNamesTheResult) {
  const std::string mde = Extension(kNative, 819, KJFMT_STRING);
  // The descriptor's 1208 describes the extension, and the extension's 819 describes the text.
  // Comparing only the descriptor with the request would leave the text unconverted.
  Got g = Get(KJFMT_MD_EXTENSION, kNative, 1208, mde + kLatin, kNative, 1208);
  ASSERT_EQ(g.rs, 0);
  EXPECT_EQ(g.data.substr(72), kUtf8);
  EXPECT_EQ(IntAt(g.data, 16, kNative), 1208) << "the extension's CCSID";
  EXPECT_EQ(g.md.CodedCharSetId, 1208) << "the descriptor's fields were already the requested ones";
  EXPECT_EQ(std::memcmp(g.md.Format, KJFMT_MD_EXTENSION, 8), 0);
  // The length covers the extension's 72 bytes and the grown text, 72 + 12 = 84.
  EXPECT_EQ(g.length, static_cast<int32_t>(72 + kUtf8.size()));
}

TEST_F(ConversionTest, DeadLetterHeaderAndDataInTheRequestedFormAreLeftAlone) {
  const std::string message = DeadLetter(kNative, 1208, KJFMT_STRING, 2) + kUtf8;
  Got g = Get(KJFMT_DEAD_LETTER_HEADER, kNative, 1208, message, kNative, 1208);
  EXPECT_EQ(g.cc, KJCC_OK);
  EXPECT_EQ(g.rs, 0);
  EXPECT_EQ(g.data, message);
}

class DataConversionExit : public ConversionTest {
 protected:
  // The same module file is copied under each name a test asks for, so the exits differ in
  // behaviour by the name they are called under, not by their contents.
  void Install(const std::string &name) {
    kjmtest::WriteFile(path(name), kjmtest::ReadFile(KJM_TEST_CONVERSION_EXIT));
  }
};

TEST_F(DataConversionExit, ExitNamedByTheFormatConvertsTheData) {
  Install("exits/KJTEXIT");
  // A format is 8 characters, filled up with a blank, while the file installed above has no blank
  // in its name; the lookup has to drop it.
  Got g = Get("KJTEXIT ", kNative, 819, kLatin, kNative, 1208);
  EXPECT_EQ(g.cc, KJCC_OK);
  EXPECT_EQ(g.rs, 0);
  EXPECT_EQ(g.data, kUtf8);
  EXPECT_EQ(g.md.CodedCharSetId, 1208);
}

TEST_F(DataConversionExit, CcsidTheExitSetsBecomesTheMessages) {
  Install("exits/KJTCCSID");
  Got g = Get("KJTCCSID", kNative, 819, kLatin, kNative, 1208);
  EXPECT_EQ(g.rs, 0);
  // The request was for 1208, but the exit's own 1252 wins, because only the exit knows what it
  // produced.
  EXPECT_EQ(g.md.CodedCharSetId, 1252);
}

TEST_F(DataConversionExit, FaultInsideTheExitGivesTheDataUnconvertedWith2119) {
  Install("exits/KJTFAULT");
  ExpectFfst("VP005001");
  AllowFfst("XC130004");  // the fault handler's own report of the trapped signal
  Got g = Get("KJTFAULT", kNative, 819, kLatin, kNative, 1208);
  EXPECT_EQ(g.cc, KJCC_WARNING);
  EXPECT_EQ(g.rs, 2119);
  EXPECT_EQ(g.data, kLatin);
  EXPECT_EQ(g.md.CodedCharSetId, 819);
  // The process goes on converting.
  Install("exits/KJTEXIT");
  // A second exit is loaded and run after the fault, which shows that the trapped signal left the
  // process able to call exits.
  EXPECT_EQ(Get("KJTEXIT ", kNative, 819, kLatin, kNative, 1208).data, kUtf8);
}

TEST_F(DataConversionExit, ExitFoundButNotLoadableIsReportedNotConverted) {
  kjmtest::WriteFile(path("exits/KJTBROKE"), "not a module");
  Got g = Get("KJTBROKE", kNative, 819, kLatin, kNative, 1208);
  EXPECT_EQ(g.cc, KJCC_WARNING);
  // The reason is 2119, not the 2110 of a format for which no exit is found: here a file with that
  // name exists but cannot be loaded.
  EXPECT_EQ(g.rs, 2119);
  EXPECT_EQ(g.data, kLatin);
}

TEST_F(DataConversionExit, FormatNamingAModuleOutsideTheExitPathIsRefused) {
  // A putter chooses the format: neither a path nor a way out of the exit path is followed.
  Install("KJTEX");
  // The file is written only if none of that name is there, and the flag makes sure that the test
  // later deletes only what it created.
  const bool ours = access("/tmp/KJT", F_OK) != 0;
  if (ours) kjmtest::WriteFile("/tmp/KJT", kjmtest::ReadFile(KJM_TEST_CONVERSION_EXIT));
  // Both names fill the 8 characters of a format exactly. Each leads to a file that exists, the
  // second to the module installed one level above the exits directory, so 2110 comes from the
  // refusal of the name and not from a missing file.
  for (const char *format : {"/tmp/KJT", "../KJTEX"}) {
    Got g = Get(format, kNative, 819, kLatin, kNative, 1208);
    EXPECT_EQ(g.cc, KJCC_WARNING) << format;
    EXPECT_EQ(g.rs, 2110) << format;
    EXPECT_EQ(g.data, kLatin) << format;
  }
  if (ours) unlink("/tmp/KJT");
}

}  // namespace
