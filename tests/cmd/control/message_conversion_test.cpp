// Conversion on a get across real processes: one application puts text and
// a command message in its own CCSID and encoding, another gets them with the
// convert option asking for its own, through a running queue manager.
#include <cstdint>
#include <cstdio>
#include <string>

#include "application.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::QueueManagerFixture;

// The putter child stores a text message and a command message in Latin-1 (819) with reversed
// integers, and the getter child reads each back asking for UTF-8 (1208) with normal integers. Int
// and Command build both the command that is put and the one expected after conversion, so the
// comparison covers every header integer, length and padding byte. The test starts the getter only
// after the putter has exited with 0, and the getter expects the messages in the order they were
// put.
constexpr int32_t kInputOutput = KJOO_INPUT_AS_Q_DEF | KJOO_OUTPUT;
constexpr int32_t R = 2, N = 1;  // reversed (this machine's) and normal integer encodings

std::string Int(int32_t v, int32_t e) {
  const auto u = static_cast<uint32_t>(v);
  char b[4];
  // For e = 2 the low byte comes first, so 1 gives 01 00 00 00; for e = 1 the index is mirrored
  // and gives 00 00 00 01.
  for (int i = 0; i < 4; ++i) b[e == 2 ? i : 3 - i] = static_cast<char>(u >> (8 * i));
  return std::string(b, 4);
}
// A command with one string parameter (CCSID 0: the message's) and a string list of two.
std::string Command(int32_t e, const std::string &name, const std::string &first, const std::string &second) {
  // Taken before padding, because the structure carries the true string length while its own
  // length counts the padded bytes: "Q\xC9" gives 2 and 24.
  const auto nameLength = static_cast<int32_t>(name.size());
  std::string s = Int(1, e) + Int(36, e) + Int(1, e) + Int(2, e) + Int(1, e) + Int(1, e) + Int(0, e) + Int(0, e) +
                  Int(2, e);
  std::string padded = name;
  padded.resize((name.size() + 3) & ~size_t{3}, '\0');
  s += Int(4, e) + Int(static_cast<int32_t>(20 + padded.size()), e) + Int(2016, e) + Int(0, e) + Int(nameLength, e) +
       padded;
  std::string list = first + second;
  list.resize((list.size() + 3) & ~size_t{3}, '\0');
  // One length field serves both strings, so first and second must have equal sizes. The list
  // names its own CCSID, chosen here from the encoding.
  s += Int(6, e) + Int(static_cast<int32_t>(24 + list.size()), e) + Int(3011, e) + Int(e == N ? 1208 : 819, e) +
       Int(2, e) + Int(static_cast<int32_t>(first.size()), e) + list;
  return s;
}

const std::string kLatin = "caf\xE9 cr\xE8me";
const std::string kUtf8 = "caf\xC3\xA9 cr\xC3\xA8me";

KJM_CHILD(latin_putter) {
  Application app;
  app.queue = "CONV.Q";
  if (app.Connect().compCode != 0 || app.Define("CONV.Q").compCode != 0 || app.Open(kInputOutput).compCode != 0)
    return 10;
  KJMD md = kjmdemo::DatagramDescriptor();
  std::memcpy(md.Format, KJFMT_STRING, 8);
  md.CodedCharSetId = 819;
  md.Encoding = R;
  if (app.Put(kLatin, KJPMO_NO_SYNCPOINT, KJPER_NOT_PERSISTENT, &md).compCode != 0) return 11;
  md = kjmdemo::DatagramDescriptor();
  std::memcpy(md.Format, KJFMT_ADMIN, 8);
  md.CodedCharSetId = 819;
  md.Encoding = R;
  if (app.Put(Command(R, "Q\xC9", "ab\xE9 ", "cdef"), KJPMO_NO_SYNCPOINT, KJPER_NOT_PERSISTENT, &md).compCode != 0)
    return 12;
  return app.Disconnect().compCode == 0 ? 0 : 13;
}

// Gets both messages asking for normal integers and UTF-8; exits 0 when each came converted.
KJM_CHILD(utf8_getter) {
  Application app;
  app.queue = "CONV.Q";
  if (app.Connect().compCode != 0 || app.Open(kInputOutput).compCode != 0) return 10;
  int failures = 0;
  const struct {
    const char *format;
    // The accent grows the first list string from 4 to 5 bytes, so "cdef" gains a blank to match;
    // 10 bytes pad to 12 and the list structure grows from 32 to 36.
    std::string expected;
  } messages[] = {{KJFMT_STRING, kUtf8}, {KJFMT_ADMIN, Command(N, "Q\xC3\x89", "ab\xC3\xA9 ", "cdef ")}};
  for (const auto &m : messages) {
    KJMD md = kjmdemo::DatagramDescriptor();
    // Encoding and CodedCharSetId carry the request in and the result out, so the descriptor is
    // rebuilt for each message.
    md.Encoding = N;
    md.CodedCharSetId = 1208;
    KJGMO gmo{};
    std::memcpy(gmo.StrucId, KJGMO_STRUC_ID, 4);
    gmo.Version = KJGMO_VERSION_3;
    gmo.Options = KJGMO_NO_SYNCPOINT | KJGMO_CONVERT;
    char buffer[4096] = {};
    int32_t length = 0, cc = -1, rs = -1;
    KJGET(app.hconn, app.hobj, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rs);
    const std::string got(buffer, static_cast<size_t>(std::max(0, length)));
    if (cc != 0 || rs != 0 || got != m.expected || md.CodedCharSetId != 1208 || md.Encoding != N ||
        std::memcmp(md.Format, m.format, 8) != 0) {
      std::fprintf(stderr, "%.8s: CompCode %d Reason %d CCSID %d Encoding %d length %d\n", m.format, cc, rs,
                   md.CodedCharSetId, md.Encoding, length);
      // Counting instead of returning lets the second message be checked and reported too.
      ++failures;
    }
  }
  return failures == 0 && app.Disconnect().compCode == 0 ? 0 : 1;
}

class MessageConversion : public QueueManagerFixture {};

TEST_F(MessageConversion, MessagesPutInOneCcsidAreGotConvertedByAnotherProcess) {
  Create();
  Start();
  Child putter = Child::Start("latin_putter");
  ASSERT_EQ(putter.Wait(), 0);
  Child getter = Child::Start("utf8_getter");
  EXPECT_EQ(getter.Wait(), 0) << "what came otherwise is on standard error";
  End();
}

}  // namespace
