// Every walk the put makes over the headers at the front of an application's message, over
// chains of headers built at random, many of them lying about their lengths, counts and offsets
// or cut short: the message checks, the measure of segments, the largest header a list's split
// counts and the report length each stay within the bytes given (the sanitizer build reads the
// data from a block of exactly its length), and a message the put cuts into segments comes back
// byte for byte. KJM_LONG_TESTS=1 runs ten times as many.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../message_fixture.h"
#include "lqm/kernel/distribution_list_put.h"
#include "lqm/kernel/put_message_checks.h"
#include "lqm/kernel/put_segments.h"
#include "lqm/kernel/report_messages.h"

namespace {

using kjmtest::Got;
using kjmtest::MessageTest;
using Bytes = std::vector<uint8_t>;

constexpr int32_t kOutput = 0x10, kInput = 0x2;

struct Generator {
  std::mt19937 random;
  bool inherit = true;  // headers may name character set -2, which a get replaces
  explicit Generator(uint32_t seed) : random(seed) {}
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint32_t>(0, n - 1)(random); }
  bool OneIn(uint32_t n) { return Below(n) == 0; }

  // A length field: mostly right, sometimes a lie of every kind.
  int32_t Length(int32_t right) {
    switch (Below(12)) {
      case 0: return 0;
      case 1: return -1;
      case 2: return right - 1;
      case 3: return right + 1;
      case 4: return 0x7FFFFFFF;
      case 5: return static_cast<int32_t>(Below(4096));
      case 6: return INT32_MIN;
      default: return right;
    }
  }
  void Int(Bytes &b, size_t at, int32_t v, bool swapped) {
    uint32_t u = static_cast<uint32_t>(v);
    if (swapped) u = __builtin_bswap32(u);
    if (at + 4 <= b.size()) std::memcpy(&b[at], &u, 4);
  }
  void Text(Bytes &b, size_t at, const char *text) {
    const size_t n = std::strlen(text);
    if (at + n <= b.size()) std::memcpy(&b[at], text, n);
  }

  static constexpr const char *kFormats[] = {"KJHMDE  ", "KJHDIST ", "KJHABCD ", "KJHLX   ", "KJHREF  ", "KJXMIT  ",
                                             "KJDEAD  ", "KJTRIG  ", "KJPCF   ", "KJADMIN ", "KJSTR   "};
  const char *Format() { return kFormats[Below(sizeof kFormats / sizeof kFormats[0])]; }

  // One header of the format, announcing the next; what follows it is the caller's.
  Bytes Header(const std::string &format, const char *next, bool swapped, uint32_t *ccsid) {
    Bytes b;
    auto chained = [&](const char *id, int32_t version, int32_t length, size_t size) {
      b.assign(size, 0);
      Text(b, 0, id);
      Int(b, 4, version, swapped);
      Int(b, 8, Length(length), swapped);
      Int(b, 12, swapped ? 273 : 546, swapped);
      // Mostly the process's character set; sometimes none, an inherited one, or one that converts.
      const int32_t sets[] = {0, 0, 850, -2, 819, 1208, 37};
      do {
        *ccsid = static_cast<uint32_t>(sets[Below(7)]);
      } while (!inherit && static_cast<int32_t>(*ccsid) == -2);
      Int(b, 16, static_cast<int32_t>(*ccsid), swapped);
      Text(b, 20, next);
    };
    if (format == "KJHMDE  ") {
      chained("MDE ", 2, 72, 72);
    } else if (format == "KJHDIST ") {
      const int32_t n = static_cast<int32_t>(Below(4));
      const int32_t fields = static_cast<int32_t>(OneIn(3) ? Below(64) : Below(32));
      const int32_t record = ((fields & 1) ? 24 : 0) + ((fields & 2) ? 24 : 0) + ((fields & 4) ? 24 : 0) +
                             ((fields & 8) ? 4 : 0) + ((fields & 16) ? 32 : 0);
      const int32_t length = 48 + n * (96 + record);
      chained("DH  ", 1, length, static_cast<size_t>(std::max(length, 48)));
      Int(b, 28, OneIn(5) ? static_cast<int32_t>(Below(4)) : 0, swapped);
      Int(b, 32, fields, swapped);
      Int(b, 36, OneIn(6) ? Length(n) : n, swapped);
      Int(b, 40, OneIn(6) ? Length(48) : 48, swapped);
      Int(b, 44, OneIn(6) ? Length(48 + n * 96) : 48 + n * 96, swapped);
    } else if (format == "KJHLX   ") {
      chained("LX  ", 1, 84, 84);
    } else if (format == "KJHREF  ") {
      chained("RMH ", 1, 108, 108 + Below(40));
    } else if (std::memcmp(format.data(), "KJH", 3) == 0) {
      const int32_t length = 32 + static_cast<int32_t>(Below(200));
      chained("ABCD", static_cast<int32_t>(Below(3)), length, static_cast<size_t>(length));
    } else if (format == "KJXMIT  ") {
      b.assign(428, 0);
      Text(b, 0, "XQH ");
      Int(b, 4, OneIn(6) ? 2 : 1, swapped);
      Int(b, 104 + 16, -1, false);  // the expiry a get gives back there: never
      Int(b, 104 + 24, swapped ? 273 : 546, swapped);
      Text(b, 104 + 32, next);
      *ccsid = 0;
    } else if (format == "KJDEAD  ") {
      b.assign(172, 0);
      Text(b, 0, "DLH ");
      Int(b, 4, OneIn(4) ? 2 : 1, swapped);
      Int(b, 108, swapped ? 273 : 546, swapped);
      Text(b, 116, next);
      *ccsid = 0;
    } else if (format == "KJTRIG  ") {
      const bool v1 = !OneIn(3);
      b.assign(v1 ? 684 : 732, 0);
      Text(b, 0, v1 ? "TM  " : "TMC ");
      Int(b, 4, v1 ? 1 : 2, swapped);
    } else {
      // Command format: a header of 36 bytes counting its structures, then the structures.
      const int32_t count = static_cast<int32_t>(Below(6));
      b.assign(36, 0);
      Int(b, 0, 1, swapped);
      Int(b, 4, Length(36), swapped);
      Int(b, 8, static_cast<int32_t>(Below(4)), swapped);
      Int(b, 32, OneIn(4) ? Length(count) : count, swapped);
      for (int32_t i = 0; i < count; ++i) {
        const int32_t length = 16 + 4 * static_cast<int32_t>(Below(64));
        const size_t at = b.size();
        b.resize(at + static_cast<size_t>(length), 'p');
        Int(b, at, OneIn(8) ? 0 : 3 + static_cast<int32_t>(Below(4)), swapped);
        Int(b, at + 4, Length(length), swapped);
      }
    }
    return b;
  }

  // A chain of headers from the descriptor's format, then data; cut short now and then.
  Bytes Message(KJMD *md) {
    *md = kjmtest::DefaultDescriptor();
    const bool swapped = OneIn(5);
    std::string format = Format();
    std::memcpy(md->Format, format.data(), 8);
    md->Encoding = swapped ? 273 : 546;
    md->CodedCharSetId = 0;
    Bytes all;
    for (uint32_t depth = Below(5); depth > 0; --depth) {
      const char *next = Format();
      uint32_t ccsid = 0;
      Bytes h = Header(format, next, swapped, &ccsid);
      all.insert(all.end(), h.begin(), h.end());
      if (format == "KJTRIG  " || format == "KJPCF   " || format == "KJADMIN " || format == "KJSTR   ") break;
      format = next;
    }
    all.resize(all.size() + Below(3000), 'd');
    if (OneIn(3)) all.resize(Below(static_cast<uint32_t>(all.size()) + 1));
    return all;
  }
};

// The message in a block of exactly its length, for the sanitizer to see a read past it.
struct Exact {
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t length;
  explicit Exact(const Bytes &b) : bytes(new uint8_t[std::max<size_t>(b.size(), 1)]), length(static_cast<uint32_t>(b.size())) {
    if (!b.empty()) std::memcpy(bytes.get(), b.data(), b.size());
  }
};

uint32_t Rounds() { return std::getenv("KJM_LONG_TESTS") != nullptr ? 10u : 1u; }

class PutHeaderWalks : public MessageTest {};

TEST_F(PutHeaderWalks, EveryWalkStaysWithinTheMessageWhateverItsHeadersClaim) {
  Generator g(20240611u);
  const uint32_t rounds = 3000 * Rounds();
  uint32_t refused = 0;
  for (uint32_t i = 0; i < rounds; ++i) {
    KJMD md{};
    const Bytes message = g.Message(&md);
    if (g.OneIn(4)) md.MsgFlags = kqiMF_SEGMENT | (g.OneIn(2) ? kqiMF_LAST_SEGMENT : 0);
    if (g.OneIn(4)) md.MsgType = 4;
    if (g.OneIn(8)) md.Offset = static_cast<int32_t>(g.Below(100));
    SCOPED_TRACE("round " + std::to_string(i) + ", " + std::to_string(message.size()) + " bytes, format " +
                 std::string(md.Format, 8));
    {
      Exact e(message);
      int32_t largest = -1;
      const ReturnCode rc = kqiVerMsgForPutPutList(nullptr, static_cast<int32_t>(e.length), e.bytes.get(), &md, &largest);
      if (rc != 0) ++refused;
      ASSERT_TRUE(rc == 0 || (rc & 0xFFFF0000u) == 0x20800000u) << std::hex << rc;
      ASSERT_GE(largest, 0);
      ASSERT_LE(static_cast<uint32_t>(largest), std::max<uint32_t>(e.length, 0));
    }
    {
      Exact e(message);
      kqiSegmentWalk walk{};
      std::memcpy(walk.Format, md.Format, 8);
      walk.Encoding = md.Encoding;
      walk.CodedCharSetId = md.CodedCharSetId;
      const uint32_t size = 16 + 16 * g.Below(64);
      uint32_t at = 0;
      while (at < e.length) {
        const uint32_t n = kqiNextSegmentLength(&walk, e.bytes.get() + at, e.length - at, size);
        ASSERT_LE(n, size);
        if (n == 0) break;  // a header larger than a segment: the put refuses the message
        at += n;
      }
      ASSERT_LE(at, e.length);
    }
    {
      Exact e(message);
      const uint32_t largest = kqiLargestFrontHeader(&md, e.bytes.get(), static_cast<int32_t>(e.length));
      ASSERT_GE(largest, 16u);
      int32_t count = 1 + static_cast<int32_t>(g.Below(200)), segment = -1;
      const int32_t destinations = count;
      md.MsgFlags |= g.OneIn(2) ? kqiMF_SEGMENTATION_ALLOWED : 0;
      kqiCalcMsgSplitForList(500 + static_cast<int32_t>(g.Below(100000)), &md, g.Below(32), &count, &segment,
                             e.bytes.get(), static_cast<int32_t>(e.length));
      ASSERT_GE(count, 1);
      ASSERT_LE(count, destinations);
    }
    {
      Exact e(message);
      md.Report = g.OneIn(2) ? 0x200000 | 0x400000 : 0x800 | 0x1000;
      int32_t reportLength = -1;
      kqiQueryReportLen(&context_, c_, &md, static_cast<int32_t>(e.length), 0xE03800u, e.bytes.get(), &reportLength);
      ASSERT_GE(reportLength, 0);
      ASSERT_LE(static_cast<uint32_t>(reportLength), e.length);
    }
  }
  EXPECT_GT(refused, rounds / 10) << "the lies are refused often enough to have been met";
  EXPECT_LT(refused, rounds) << "and the honest chains pass";
}

TEST_F(PutHeaderWalks, AMessageThePutCutsComesBackByteForByteWhateverItsHeaders) {
  QHandle *q = LocalQueue("WALK.Q");
  ASSERT_NE(q, nullptr);
  const HQC h = Open(q, kOutput | kInput);
  Generator g(77u);
  // A get gives a header's inherited character set as the queue manager's: none here, to compare.
  g.inherit = false;
  uint32_t cut = 0;
  for (uint32_t i = 0; i < 300 * Rounds(); ++i) {
    KJMD md{};
    Bytes message = g.Message(&md);
    md.MsgFlags = kqiMF_SEGMENTATION_ALLOWED;
    q->Attributes.Local.MaxMessageLength = 200 + static_cast<int32_t>(g.Below(1500));
    c_->MaxMsgLength = q->Attributes.Local.MaxMessageLength + static_cast<int32_t>(g.Below(400));
    SCOPED_TRACE("round " + std::to_string(i) + ", " + std::to_string(message.size()) + " bytes, format " +
                 std::string(md.Format, 8));
    Exact e(message);
    MessageHeader header{};
    header.MsgDesc = md;
    KernelPutOptions opts{};
    std::memcpy(opts.StrucId, "PMO ", 4);
    opts.Version = 2;
    opts.Options = kqiPMO_NO_SYNCPOINT;
    kjmtest::Outcome out;
    zsqKernelHandle c, o;
    std::memcpy(&c, &hconn_, sizeof c);
    std::memcpy(&o, &h, sizeof o);
    kpiKJPUT(&context_, c, c_->Options, o, &header, &opts, static_cast<int32_t>(e.length), e.bytes.get(),
             &out.compCode, &out.reason, nullptr, nullptr);
    std::string back;
    uint32_t pieces = 0;
    for (Got got = Get(h, kqiGMO_NO_SYNCPOINT, 0, 65536); got.compCode != 2; got = Get(h, kqiGMO_NO_SYNCPOINT, 0, 65536)) {
      back += got.data;
      ++pieces;
    }
    if (out.compCode == 2) {
      ASSERT_EQ(pieces, 0u) << "a refused put leaves nothing";
      continue;
    }
    if (pieces > 1) ++cut;
    // What the put stored is the message as the checks left it (they fill in missing character sets).
    const std::string sent(reinterpret_cast<const char *>(e.bytes.get()), e.length);
    size_t differ = 0;
    while (differ < back.size() && differ < sent.size() && back[differ] == sent[differ]) ++differ;
    ASSERT_EQ(back.size(), sent.size());
    ASSERT_EQ(differ, sent.size()) << "the first byte that differs";
  }
  EXPECT_GT(cut, 20u) << "enough of the messages were cut";
}

}  // namespace
