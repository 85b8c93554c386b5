// The command format's layout and the frame's functions that need no queue
// manager: the reply parameters of an attribute set, the object-name check,
// the date and time of replies, the requester's identity and the code table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "command_frame.h"
#include "kjm_test.h"
#include "kjmcf.h"

namespace {

// Gives the object's memory as it lies, in the host's byte order, so a comparison covers field
// order and padding as well as the values.
std::string bytes_of(const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); }
std::string word(int32_t v) { return bytes_of(&v, 4); }
// Built from a count, because a literal of NULs converted to a string would stop at the first one
// and come out empty.
std::string nuls(size_t n) { return std::string(n, '\0'); }

// A string and a string list laid out as the format fixes them, from the header's fields and lengths.
std::string string_structure(int32_t id, const std::string &value) {
  // The macro gives the padded length and the string starts all zero, so the fill after the value
  // and the field not set below need no writing.
  std::string s(static_cast<size_t>(KJCFST_LENGTH(static_cast<int32_t>(value.size()))), '\0');
  // The pointer looks into the string's own buffer, so the assignments below fill the bytes that
  // are returned; the string must not be resized from here on.
  auto *st = reinterpret_cast<KJCFST *>(s.data());
  st->Type = KJCFT_STRING;
  st->StrucLength = static_cast<int32_t>(s.size());
  st->Parameter = id;
  st->StringLength = static_cast<int32_t>(value.size());
  std::memcpy(s.data() + offsetof(KJCFST, String), value.data(), value.size());
  return s;
}

// Builds a list in two passes: the first finds the longest value, which becomes the width of each
// slot, and the second copies the values into their slots. Shorter values keep NULs up to that
// width.
std::string list_structure(int32_t id, const std::vector<std::string> &values) {
  size_t longest = 0;
  for (const auto &v : values) longest = std::max(longest, v.size());
  std::string s(static_cast<size_t>(KJCFSL_LENGTH(values.size(), longest)), '\0');
  auto *sl = reinterpret_cast<KJCFSL *>(s.data());
  sl->Type = KJCFT_STRING_LIST;
  sl->StrucLength = static_cast<int32_t>(s.size());
  sl->Parameter = id;
  sl->Count = static_cast<int32_t>(values.size());
  sl->StringLength = static_cast<int32_t>(longest);
  // Slot i starts i * longest bytes after the fixed part. With AB and ABCDE the width is 5, so AB
  // goes to offset 24 and ABCDE to 29, which need not be a multiple of 4.
  for (size_t i = 0; i < values.size(); ++i)
    std::memcpy(s.data() + offsetof(KJCFSL, Strings) + i * longest, values[i].data(), values[i].size());
  return s;
}

TEST(CommandFormat, StructuresTakeTheLengthsOfTheFormatWithNulFill) {
  // A header alone is a whole message.
  const KJCFH h{KJCFT_COMMAND, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1, KJCMD_INQUIRE_Q, 1, KJCFC_LAST, 0, 0, 0};
  // Nine words of 4 bytes make the 36 that the header gives as its own length.
  EXPECT_EQ(bytes_of(&h, sizeof h), word(1) + word(36) + word(1) + word(13) + word(1) + word(1) + word(0) +
                                         word(0) + word(0));
  // A string of 5 bytes takes 28: 20 and the string rounded up, three NULs of fill.
  EXPECT_EQ(string_structure(2016, "ABCDE"),
            word(4) + word(28) + word(2016) + word(0) + word(5) + "ABCDE" + nuls(3));
  // A list of AB and ABCDE: StringLength 5, AB followed by three NULs, 24 + 10 rounded up to 36.
  EXPECT_EQ(list_structure(3011, {"AB", "ABCDE"}),
            word(6) + word(36) + word(3011) + word(0) + word(2) + word(5) + "AB" + nuls(3) + "ABCDE" + nuls(2));
  // An integer list is 16 bytes and 4 for each value, so an empty one is still a complete
  // structure and three values take 16 + 12.
  EXPECT_EQ(KJCFIL_LENGTH(0), 16);
  EXPECT_EQ(KJCFIL_LENGTH(3), 28);
  // 20 + 48 is already a multiple of 4, so no fill is added; the same holds for 24 + 3 * 48 below.
  EXPECT_EQ(KJCFST_LENGTH(48), 68);
  EXPECT_EQ(KJCFSL_LENGTH(3, 48), 168);
}

// The header serves an application in C as it serves the processors.
TEST(CommandFormat, AnApplicationInCBuildsTheSameBytes) {
  FILE *out = popen(KJM_TEST_COMMAND_MESSAGE, "r");
  ASSERT_NE(out, nullptr);
  std::string bytes;
  char buffer[256];
  // A read may return fewer bytes than the buffer holds, so only a count of 0 ends the loop.
  // Appending by count keeps the NULs, of which the message has many.
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;) bytes.append(buffer, n);
  // Waits for the program as well as closing the pipe; a program that fails after writing the
  // right bytes still fails the test.
  EXPECT_EQ(pclose(out), 0);
  // The header announces two parameters: the string, then an integer list of 16 + 2 * 4 = 24 bytes
  // holding 13 and 3.
  EXPECT_EQ(bytes, word(1) + word(36) + word(1) + word(13) + word(1) + word(1) + word(0) + word(0) + word(2) +
                       string_structure(2016, "ABCDE") + word(5) + word(24) + word(1002) + word(2) + word(13) + word(3));
}

// ---- reply parameters ---------------------------------------------------------------

TEST(ReplyParameters, EachAttributeBecomesTheStructureOfItsKindAndUnwantedOnesAreStillSteppedOver) {
  // Values back to back: an integer, a 48-byte name "AB" with NULs, a 64-byte description, two names, an exit name.
  std::string values = word(77);
  values += std::string("AB") + nuls(46);
  values += std::string(64, 'D');
  values += std::string(48, 'X') + std::string(48, 'Y');
  values += std::string(48, 'E');
  values += word(5);
  // Entry i of both arrays describes the i-th value. A value has no offset of its own: it is found
  // by adding the lengths before it, here 0, 4, 52, 116, 212 and 260. Skipping an unwanted
  // attribute without adding its length would shift those after it.
  const int32_t ids[] = {15, 2016, 2013, 2020, 3509, 6};
  const int32_t lengths[] = {4, 48, 64, 96, 48, 4};

  struct Case {
    const char *what;
    std::vector<int32_t> wanted;  // empty: all
    int32_t command;
    std::string expected;
    int32_t count;
  };
  const std::string integer15 = word(3) + word(16) + word(15) + word(77);
  // The 48-byte value loses its trailing NULs and is then rounded up to 4, and StringLength counts
  // that fill: 4, not 2 or 48. The structure is 20 + 4 = 24 bytes.
  const std::string name = word(4) + word(24) + word(2016) + word(0) + word(4) + "AB" + nuls(2);
  const std::string description = word(4) + word(84) + word(2013) + word(0) + word(64) + std::string(64, 'D');
  // 96 bytes under one identifier come out as a list of two 48-byte names, 24 + 96 = 120 bytes.
  const std::string names = word(6) + word(120) + word(2020) + word(0) + word(2) + word(48) + std::string(48, 'X') +
                            std::string(48, 'Y');
  const std::string integer6 = word(3) + word(16) + word(6) + word(5);
  const std::vector<Case> cases = {
      {"every attribute but the exit name", {}, 13, integer15 + name + description + names + integer6, 5},
      {"only those wanted, in table order", {6, 2016}, 13, name + integer6, 2},
      {"a wanted exit name is still never written", {3509, 6}, 13, integer6, 1},
      {"nothing wanted", {9999}, 13, "", 0},
  };
  for (const Case &c : cases) {
    // The two start values tell the outputs apart: count is overwritten, so -1 must vanish, while
    // length is added to, so the 36 must remain in the result.
    char out[1024] = {};
    int32_t count = -1, length = 36;
    pcmBuildMsgParms(6, ids, lengths, static_cast<int32_t>(c.wanted.size()), c.wanted.empty() ? nullptr : c.wanted.data(),
                     c.command, values.data(), &count, &length, out);
    EXPECT_EQ(count, c.count) << c.what;
    EXPECT_EQ(length, 36 + static_cast<int32_t>(c.expected.size())) << c.what;
    // Compares just the expected bytes; anything written and counted beyond them shows in the
    // length check above.
    EXPECT_EQ(std::string(out, c.expected.size()), c.expected) << c.what;
  }
  // The channel inquiry's replies leave out the alteration date.
  const int32_t channelIds[] = {2027, 6};
  const int32_t channelLengths[] = {12, 4};
  const std::string channelValues = std::string(12, '2') + word(5);
  char out[64] = {};
  int32_t count = 0, length = 0;
  // Command 25 makes the difference here: the first 12 bytes are stepped over and the integer is
  // written at the start of the buffer.
  pcmBuildMsgParms(2, channelIds, channelLengths, 0, nullptr, 25, channelValues.data(), &count, &length, out);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(std::string(out, 16), integer6);
}

// ---- names, dates, identities -------------------------------------------------------

TEST(ObjectNames, TheNameCheckAcceptsNamesBlanksAndGenericNamesAsAllowed) {
  struct Case {
    std::string name;
    int32_t allowBlank, allowGeneric;
    int32_t valid, position;  // position -2: not written
  };
  const std::vector<Case> cases = {
      {"ABC", 0, 0, 1, -2},
      {"ABC" + std::string(45, ' '), 0, 0, 1, -2},
      {"ABC", 0, 1, 1, -1},
      {"AB C", 0, 0, 0, -2},
      {"AB*", 0, 0, 0, -2},
      {"AB*", 0, 1, 1, 2},
      {"AB*" + std::string(45, ' '), 0, 1, 1, 2},
      {"*", 0, 1, 1, 0},
      {"AB**", 0, 1, 0, -2},
      {std::string(48, ' '), 0, 0, 0, -2},
      {std::string(48, ' '), 1, 0, 1, -2},
      {std::string(49, 'A'), 0, 0, 0, -2},
      {std::string(48, 'A'), 0, 0, 1, -2},
      {"A!", 0, 0, 0, -2},
      {"a.b/c_d%9", 0, 0, 1, -2},
      {std::string("ABC\0", 4), 0, 0, 0, -2},
      {std::string("ABC \0", 5), 0, 0, 1, -2},
  };
  for (const Case &c : cases) {
    // Set afresh for each case so that an untouched position shows. It is written only for a valid
    // name where generic names are allowed: -1 without an asterisk, else the asterisk's index, so
    // 2 for AB*.
    int32_t position = -2;
    // The length is passed because some names contain a NUL. One directly after ABC is refused,
    // but one after a blank is accepted, since the blank has already ended the name.
    EXPECT_EQ(pcmCheckValidNameKJM(c.name.data(), static_cast<int32_t>(c.name.size()), c.allowBlank, c.allowGeneric,
                                   &position),
              c.valid)
        << "'" << c.name << "'";
    EXPECT_EQ(position, c.position) << "'" << c.name << "'";
  }
  int32_t position = -2;
  // The qualified check accepts characters that the object-name check refuses, as the A! case
  // shows.
  EXPECT_EQ(pcmCheckQualifiedName("!!", 2, 0, 0, &position), 1);
}

TEST(ReplyDates, DatesAndTimesTakeTheFormatOfReplies) {
  // The expected texts are in UTC; without a fixed zone they would depend on the machine. tzset
  // makes the C library take up the new value.
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    int64_t seconds;
    const char *date, *time;
  };
  const Case cases[] = {
      {962787787, "2000-07-05  ", "09.03.07"},  // 5 July 2000, a one-digit day
      {946684799, "1999-12-31  ", "23.59.59"},  // December is the month no abbreviation maps to
      {1707998400, "2024-02-15  ", "12.00.00"},
      {0, "1970-01-01  ", "00.00.00"},
  };
  for (const Case &c : cases) {
    // Both fields are filled to the last byte and have no terminating NUL: ten characters of date
    // and two blanks, eight of time. Hence the explicit lengths below.
    char date[12], time[8];
    FormatTimeAndDate(&c.seconds, time, date);
    EXPECT_EQ(std::string(date, 12), c.date) << c.seconds;
    EXPECT_EQ(std::string(time, 8), c.time) << c.seconds;
  }
}

// Byte 0 of the token is its length, the bytes from 1 its content and byte 31 its type. Only type
// 11 with a length from 3 to 30 is carried over; otherwise all 40 bytes of the result stay zero,
// while the user identifier is copied in every case.
TEST(RequesterIdentity, TheUserAndAUsersAccountingTokenBecomeTheAlternateIdentity) {
  KJMD md{};
  std::memcpy(md.UserIdentifier, "alice       ", 12);
  struct Case {
    const char *what;
    uint8_t length, type;
    bool built;
  };
  const Case cases[] = {
      {"a user's token of 5 bytes", 5, 11, true},
      {"the shortest", 3, 11, true},
      {"the longest", 30, 11, true},
      {"too short", 2, 11, false},
      {"too long", 31, 11, false},
      {"another type of token", 5, 12, false},
  };
  for (const Case &c : cases) {
    std::memset(md.AccountingToken, 0, sizeof md.AccountingToken);
    md.AccountingToken[0] = c.length;
    // All 30 content bytes are set whatever the length says, so copying too many would show as a
    // nonzero byte where a NUL is expected.
    for (int i = 1; i <= 30; ++i) md.AccountingToken[i] = static_cast<unsigned char>(0x40 + i);
    md.AccountingToken[31] = c.type;
    UserContext user;
    pcmRequesterIdentity(&md, &user);
    EXPECT_EQ(std::string(user.UserIdentifier, 12), "alice       ") << c.what;
    std::string expected(40, '\0');
    if (c.built) {
      // For a length of 5 the result starts with 12, the number of bytes that follow: 1, 0x41 and
      // 0x42, five NULs, 5, then 0x43 to 0x45 at 10 to 12. A length of 30 ends at byte 37, within
      // the 40.
      expected[0] = static_cast<char>(c.length + 7);
      expected[1] = 1;
      expected[2] = 0x41;
      expected[3] = 0x42;
      expected[9] = 5;
      for (int i = 3; i <= c.length; ++i) expected[static_cast<size_t>(10 + i - 3)] = static_cast<char>(0x40 + i);
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(user.Further), 40), expected) << c.what;
  }
  // Without a request's descriptor: the connection's own identity.
  UserContext none;
  pcmRequesterIdentity(nullptr, &none);
  EXPECT_EQ(std::string(none.UserIdentifier, 12), std::string(12, ' '));
  ObjectSelector s;
  pcmObjectSelector(nullptr, 4, nullptr, &s);
  EXPECT_EQ(std::string(s.ObjectName, 2), std::string(" \0", 2)) << "an unnamed object: a blank, then NULs";
}

TEST(CommandCodes, TheTableOffersEachCommandToItsCallers) {
  uint32_t count = 0;
  const PcfCommandCode *table = pcmCommandCodeTable(&count);
  // The exact count makes any row added or removed fail here, so a change to the table has to be
  // made in this test too.
  ASSERT_EQ(count, 43u);
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t c = table[i].Command;
    // These six codes are the rows a script may not use; every row is open to the server.
    const bool serverOnly = c == 17 || c == 18 || c == 19 || c == 20 || c == 37 || c == 38;
    EXPECT_EQ(table[i].Server, 1) << c;
    EXPECT_EQ(table[i].Script, serverOnly ? 0 : 1) << c;
  }
  for (int32_t c : {8, 9, 10, 11, 12, 13, 17, 18}) {
    const PcfCommandCode *row = pcmFindCommand(c);
    // Has to stop the test, because the next line reads through the pointer.
    ASSERT_NE(row, nullptr) << c;
    EXPECT_NE(row->Processor, nullptr) << c;
  }
  // A code without a row gives a null pointer. 41 and 75 are also sent to a running server in
  // command_server_test.cpp, which answers them with reason 3007 and then 3008.
  for (int32_t c : {0, 14, 41, 75, 1000}) EXPECT_EQ(pcmFindCommand(c), nullptr) << c;
  // The lookup of 13 cannot be null at this point, as the loop over the known codes has already
  // asserted it.
  EXPECT_EQ(pcmFindCommand(13)->Processor, &pcmInquireQ);
}

}  // namespace
