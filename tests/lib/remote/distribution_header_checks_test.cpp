// The sending agent's check of a list message's distribution header: every
// length, count and offset read from it must lie inside what the message
// holds before the expansion uses it, in the byte order its descriptor names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sender/distribution_lists.h"

namespace {

// Builds list messages from a Header whose stated values can disagree with the bytes really
// present, and runs them through rriCheckDistHeader and rriIsDistListMessage. The buffer has room
// for three object records plus extra and data, whatever length and count claim, so a row spoils
// one field and leaves the rest valid. By default the header takes 48 + 3 * 96 = 336 bytes and 10
// bytes of data follow.
struct Header {
  std::string eye = "DH  ";
  uint32_t version = 1, length = 48 + 3 * 96, count = 3, fields = 0, objects = 48, records = 0;
  int32_t encoding = 546;  // of the inner descriptor; 273 writes the header's integers big-endian
  uint32_t extra = 0;      // bytes of the header beyond the one object record per destination
  uint32_t data = 10;
};

// Swapping gives big-endian bytes on a little-endian host, which is the local order these tests
// take 546 to name.
void put(std::vector<uint8_t> &m, size_t at, uint32_t v, bool big) {
  if (big) v = __builtin_bswap32(v);
  std::memcpy(m.data() + at, &v, 4);
}

std::vector<uint8_t> Message(const Header &h) {
  // The low four bits of the encoding carry the integer order: 273 is 0x111 and gives 1, 546 is
  // 0x222 and gives 2.
  const bool big = (h.encoding & 0xF) == 1;
  std::vector<uint8_t> m(428 + 48 + 3 * 96 + h.extra + h.data, 0);
  std::memcpy(m.data(), "XQH ", 4);
  std::memcpy(m.data() + 104, "MD  ", 4);
  // The encoding itself is stored in local order even for a big-endian header, since it must be
  // readable before the header's order is known.
  std::memcpy(m.data() + 104 + 24, &h.encoding, 4);
  std::memcpy(m.data() + 104 + 32, "KJHDIST ", 8);
  std::memcpy(m.data() + 428, h.eye.data(), 4);
  put(m, 428 + 4, h.version, big);
  put(m, 428 + 8, h.length, big);
  put(m, 428 + 32, h.fields, big);
  put(m, 428 + 36, h.count, big);
  put(m, 428 + 40, h.objects, big);
  put(m, 428 + 44, h.records, big);
  return m;
}

// The refused rows sit close to a limit or wrap. A length of 347 is one more than the 346 bytes
// behind offset 428. A count of 0x02AAAAAB times 96 is 2^32 + 32, which in 32 bits would look like
// 32. An offset of 0xFFFFFFF0 plus 288 would wrap to 272, inside the 336. Object records at 52 end
// at 340, four bytes too far.
TEST(DistributionHeaderChecks, EveryLengthCountAndOffsetMustLieInsideTheMessage) {
  struct Case {
    const char *what;
    Header h;
    int32_t expected;
  };
  Header correls;  // correlation id and feedback: 28-byte records behind the object records
  correls.fields = 0x2 | 0x8;
  correls.records = 48 + 3 * 96;
  correls.extra = 3 * 28;
  correls.length = 48 + 3 * 96 + 3 * 28;
  Header big;
  big.encoding = 273;
  auto with = [](Header h, auto change) {
    change(h);
    return h;
  };
  const Case cases[] = {
      {"three object records", Header{}, 0},
      {"records of two fields", correls, 0},
      {"a big-endian header", big, 0},
      {"a header length of zero", with(Header{}, [](Header &h) { h.length = 0; }), rrsRC_DH_ERROR},
      {"a header length below 48", with(Header{}, [](Header &h) { h.length = 44; }), rrsRC_DH_ERROR},
      {"a header longer than the message", with(Header{}, [](Header &h) { h.length = 48 + 3 * 96 + 11; }),
       rrsRC_DH_ERROR},
      {"no destinations", with(Header{}, [](Header &h) { h.count = 0; }), rrsRC_DH_ERROR},
      {"a count whose records wrap 32 bits", with(Header{}, [](Header &h) { h.count = 0x02AAAAABu; }),
       rrsRC_DH_ERROR},
      {"one record more than the header holds", with(Header{}, [](Header &h) { h.count = 4; }), rrsRC_DH_ERROR},
      {"object records over the header's fields", with(Header{}, [](Header &h) { h.objects = 0; }),
       rrsRC_DH_ERROR},
      {"object records past the header's end", with(Header{}, [](Header &h) { h.objects = 52; }), rrsRC_DH_ERROR},
      {"an offset near 4 GiB", with(Header{}, [](Header &h) { h.objects = 0xFFFFFFF0u; }), rrsRC_DH_ERROR},
      {"an unknown record field", with(Header{}, [](Header &h) { h.fields = 0x20; }), rrsRC_DH_ERROR},
      {"put-message records past the header's end",
       with(correls, [](Header &h) { h.records = 48 + 3 * 96 + 4; }), rrsRC_DH_ERROR},
      {"put-message records over the header's fields", with(correls, [](Header &h) { h.records = 0; }),
       rrsRC_DH_ERROR},
      {"version 2", with(Header{}, [](Header &h) { h.version = 2; }), rrsRC_DH_ERROR},
      {"another eye-catcher", with(Header{}, [](Header &h) { h.eye = "DLH "; }), rrsRC_DH_ERROR},
  };
  for (const Case &c : cases) {
    const std::vector<uint8_t> m = Message(c.h);
    // Recognition goes by the descriptor's format and not by the header's content, so even the
    // refused rows count as list messages.
    EXPECT_EQ(rriIsDistListMessage(m.data(), static_cast<uint32_t>(m.size())), 1) << c.what;
    EXPECT_EQ(rriCheckDistHeader(m.data(), static_cast<uint32_t>(m.size())), c.expected) << c.what;
  }
}

// Read in the wrong order, version 1 becomes 0x01000000 and the length 336 becomes 0x50010000, so
// neither can pass.
TEST(DistributionHeaderChecks, ABigEndianHeaderReadInTheLocalOrderIsRefused) {
  Header h;
  h.encoding = 273;
  std::vector<uint8_t> m = Message(h);
  std::memcpy(m.data() + 104 + 24, "\x22\x02\0\0", 4);  // the descriptor now says 546
  EXPECT_EQ(rriCheckDistHeader(m.data(), static_cast<uint32_t>(m.size())), rrsRC_DH_ERROR);
}

TEST(DistributionHeaderChecks, AMessageTooShortForBothHeadersIsNoList) {
  const std::vector<uint8_t> m = Message(Header{});
  // The buffer is complete each time and just the length passed in is short: 427 and 475 are one
  // byte below the end of the first header and of the fixed part of the second.
  for (uint32_t length : {0u, 427u, 428u + 47u})
    EXPECT_EQ(rriCheckDistHeader(m.data(), length), rrsRC_DH_ERROR) << length;
  EXPECT_EQ(rriIsDistListMessage(m.data(), 427), 0);
  std::vector<uint8_t> other = m;
  std::memcpy(other.data() + 104 + 32, "KJHMDE  ", 8);
  EXPECT_EQ(rriIsDistListMessage(other.data(), static_cast<uint32_t>(other.size())), 0);
}

}  // namespace
