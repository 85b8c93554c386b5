// Put message checks: the walk over the headers at the front of a message (each format's
// minimum, its refusal, the leniency for reports, lengths wrong in themselves), command-format
// segments, the final segment and message-flag checks, and what the walk writes and returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../kernel_fixture.h"
#include "lqm/kernel/message_context.h"
#include "lqm/kernel/put_message_checks.h"

namespace {

using kjmtest::KernelTest;
using Bytes = std::vector<uint8_t>;

constexpr int32_t kNative = 546;     // integers little-endian, as this machine
constexpr int32_t kBigEndian = 273;  // integers byte-reversed

// The low four bits of the encoding choose the byte order: 546 is 0x222, whose low 2 stores the
// integer as it is, and 273 is 0x111, whose low 1 swaps it. So a version of 2 goes in as 02 00 00
// 00 under 546 and as 00 00 00 02 under 273. The buffer must already hold four bytes from `at`.
void PutInt(Bytes &b, size_t at, int32_t v, int32_t encoding = kNative) {
  uint32_t u = static_cast<uint32_t>(v);
  if ((encoding & 0xF) == 1) u = __builtin_bswap32(u);
  std::memcpy(&b[at], &u, 4);
}
// Copies the characters without a terminator or padding, so identifiers and formats have to come
// blank-padded to their full four or eight characters, and the buffer must already reach past
// them.
void PutText(Bytes &b, size_t at, const std::string &text) { std::memcpy(&b[at], text.data(), text.size()); }

// A chained header of the given length (its fixed part filled), announcing what follows.
Bytes Chained(const std::string &id, int32_t version, int32_t length, size_t size,
              const std::string &next = "        ", int32_t encoding = kNative) {
  // `length` is what the header claims and `size` is how many bytes really exist; keeping them
  // apart lets a test claim 0 or -32 over 64 real bytes. `size` must be at least 28, where the
  // next format ends.
  Bytes b(size, 0);
  PutText(b, 0, id);
  PutInt(b, 4, version, encoding);
  PutInt(b, 8, length, encoding);
  // One argument serves two purposes: the byte order of this header's own integers and the
  // encoding it announces for what follows. A chain that changes encoding has to overwrite offset
  // 12 afterwards.
  PutInt(b, 12, encoding, encoding);
  PutInt(b, 16, 0, encoding);
  PutText(b, 20, next);
  return b;
}

// A fixed-length header's leading fields, cut to size bytes (shorter than its fields, too).
Bytes Header(const std::string &format, size_t size) {
  // Built at no less than the full transmission header size and cut only at the end, so the writes
  // at fixed offsets fit even when the caller asks for 7 bytes.
  Bytes b(std::max<size_t>(size, kqiXQH_LENGTH), 0);
  if (format == "KJXMIT  ") {
    PutText(b, 0, "XQH ");
    PutInt(b, 4, 1);
    // A transmission header says what follows it through the descriptor it embeds: the encoding at
    // 24 and the format at 32 within that descriptor, not at 12 and 20 as in a chained header.
    PutInt(b, kqiXQH_MSGDESC_OFFSET + 24, kNative);
    PutText(b, kqiXQH_MSGDESC_OFFSET + 32, "        ");
  } else if (format == "KJDEAD  ") {
    PutText(b, 0, "DLH ");
    PutInt(b, 4, 1);
  } else if (format == "KJTRIG  ") {
    PutText(b, 0, "TM  ");
    PutInt(b, 4, 1);
  } else if (format == "KJTRIG2 ") {
    // "KJTRIG2 " is known to this helper alone. Both trigger layouts travel under the descriptor
    // format "KJTRIG  " and are told apart by their identifier and version.
    PutText(b, 0, "TMC ");
    PutInt(b, 4, 2);
  }
  // Also grows the buffer: a size beyond the header, such as 440, leaves zero bytes behind it as
  // message data.
  b.resize(size);
  return b;
}

// A distribution header for one destination without put-message records.
Bytes Distribution(size_t size) {
  // 144 is 48 bytes of fixed part plus one object record of 96. Offset 40 places the object
  // records at 48 and offset 44 points just past them; the record fields at 32 stay zero. A larger
  // `size` adds data behind the header.
  Bytes b = Chained("DH  ", 1, 144, size);
  PutInt(b, 36, 1);
  PutInt(b, 40, 48);
  PutInt(b, 44, 144);
  return b;
}

// Version 2 matters here, since the walk over headers is skipped for version 1. The character set
// stays 0, and the format must be eight characters long.
KJMD Descriptor(const std::string &format, int32_t msgType = 8) {
  KJMD md{};
  std::memcpy(md.StrucId, "MD  ", 4);
  md.Version = 2;
  md.MsgType = msgType;
  md.Encoding = kNative;
  std::memcpy(md.Format, format.data(), 8);
  return md;
}

class PutMessageChecks : public KernelTest {
 protected:
  // Takes the data by value because the check may write into it: the caller's bytes stay as built,
  // and one buffer can be checked several times under different descriptors.
  ReturnCode Check(Bytes data, const KJMD &md, int32_t *largest = nullptr, ObjectHandle *h = nullptr) {
    int32_t l = -1;
    const ReturnCode rc =
        kqiVerMsgForPutPutList(h, static_cast<int32_t>(data.size()), data.empty() ? nullptr : data.data(), &md, &l);
    // Kept after the call, so a test can look at what the walk wrote into the headers.
    last_ = data;
    if (largest != nullptr) *largest = l;
    return rc;
  }
  Bytes last_;
};

struct HeaderRow {
  const char *name;
  std::string format;  // the descriptor's
  size_t minimum;      // the least data the header passes with
  ReturnCode refusal;  // with one byte less
  Bytes (*make)(size_t size);
};

// The same short data is checked twice, as an ordinary message and as a report, so the message
// type alone accounts for the different outcome.
TEST_F(PutMessageChecks, EachHeaderPassesAtItsMinimumAndIsRefusedOneByteShortExceptInAReport) {
  const HeaderRow rows[] = {
      {"transmission", "KJXMIT  ", 428, lrcE_XQH_ERROR, [](size_t n) { return Header("KJXMIT  ", n); }},
      {"dead letter", "KJDEAD  ", 172, lrcE_DLH_ERROR, [](size_t n) { return Header("KJDEAD  ", n); }},
      {"trigger v1", "KJTRIG  ", 684, lrcE_TM_ERROR, [](size_t n) { return Header("KJTRIG  ", n); }},
      {"trigger v2", "KJTRIG  ", 732, lrcE_TMC_ERROR, [](size_t n) { return Header("KJTRIG2 ", n); }},
      {"distribution", "KJHDIST ", 144, lrcE_DIST_HEADER_ERROR, Distribution},
      {"descriptor extension", "KJHMDE  ", 72, lrcE_MDE_ERROR, [](size_t n) { return Chained("MDE ", 2, 72, n); }},
      {"reference", "KJHREF  ", 108, lrcE_RMH_ERROR, [](size_t n) { return Chained("RMH ", 1, 108, n); }},
      {"HLX bridge", "KJHLX   ", 84, lrcE_IIH_ERROR, [](size_t n) { return Chained("IIH ", 1, 84, n); }},
      {"other chained", "KJHWIH  ", 32, lrcE_HEADER_ERROR, [](size_t n) { return Chained("WIH ", 1, 32, n); }},
      {"trigger, no version", "KJTRIG  ", 8, lrcE_TM_ERROR, [](size_t n) { return Header("KJTRIG  ", n); }},
  };
  for (const HeaderRow &row : rows) {
    SCOPED_TRACE(row.name);
    // The row with a minimum of 8 is there for its refusal only: 7 bytes cut the version field
    // short, while 8 would still be no whole trigger header to accept.
    if (row.minimum > 8) {
      EXPECT_EQ(Check(row.make(row.minimum), Descriptor(row.format)), 0u);
    }
    EXPECT_EQ(Check(row.make(row.minimum - 1), Descriptor(row.format)), row.refusal);
    EXPECT_EQ(Check(row.make(row.minimum - 1), Descriptor(row.format, KJMT_REPORT)), 0u)
        << "a report's data may end inside a header";
  }
}

// Each row supplies all the bytes its kind of header needs, so the refusal comes from the length,
// version or identifier and not from data running out. That is why being a report makes no
// difference here.
TEST_F(PutMessageChecks, AChainedHeaderWhoseLengthIsWrongInItselfIsRefusedEvenInAReport) {
  struct Row {
    const char *name;
    std::string format;
    Bytes data;
    ReturnCode refusal;
  } rows[] = {
      {"zero length", "KJHWIH  ", Chained("WIH ", 1, 0, 64), lrcE_HEADER_ERROR},
      {"negative length", "KJHWIH  ", Chained("WIH ", 1, -32, 64), lrcE_HEADER_ERROR},
      {"below the fixed part", "KJHRF   ", Chained("RFH ", 2, 20, 64), lrcE_HEADER_ERROR},
      {"extension of an unsized version, length 0", "KJHMDE  ", Chained("MDE ", 3, 0, 96), lrcE_MDE_ERROR},
      {"reference of an unsized version, length 0", "KJHREF  ", Chained("RMH ", 2, 0, 96), lrcE_RMH_ERROR},
      {"bridge of an unsized version, negative", "KJHLX   ", Chained("IIH ", 2, -1, 96), lrcE_IIH_ERROR},
      {"distribution below 48", "KJHDIST ", Chained("DH  ", 1, 40, 64), lrcE_DIST_HEADER_ERROR},
      {"extension version 1", "KJHMDE  ", Chained("MDE ", 1, 72, 72), lrcE_MDE_ERROR},
      {"extension version 2 of 80", "KJHMDE  ", Chained("MDE ", 2, 80, 80), lrcE_MDE_ERROR},
      {"extension without its identifier", "KJHMDE  ", Chained("XYZ ", 2, 72, 72), lrcE_MDE_ERROR},
      {"reference of 100", "KJHREF  ", Chained("RMH ", 1, 100, 120), lrcE_RMH_ERROR},
      {"bridge of 88", "KJHLX   ", Chained("IIH ", 1, 88, 88), lrcE_IIH_ERROR},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Check(row.data, Descriptor(row.format)), row.refusal);
    EXPECT_EQ(Check(row.data, Descriptor(row.format, KJMT_REPORT)), row.refusal);
  }
}

TEST_F(PutMessageChecks, HeadersChainInTheEncodingEachGivesAndTheLargestIsReturned) {
  // transmission header -> extension (big-endian integers) -> reference -> data
  Bytes xqh = Header("KJXMIT  ", 428);
  PutInt(xqh, kqiXQH_MSGDESC_OFFSET + 24, kBigEndian);
  PutText(xqh, kqiXQH_MSGDESC_OFFSET + 32, "KJHMDE  ");
  Bytes mde = Chained("MDE ", 2, 72, 72, "KJHREF  ", kBigEndian);
  // Written big-endian like the rest of the extension, but naming native for what follows, so the
  // reference header's integers are read unswapped again.
  PutInt(mde, 12, kNative, kBigEndian);
  Bytes ref = Chained("RMH ", 1, 120, 120, "KJSTR   ");
  Bytes data = xqh;
  data.insert(data.end(), mde.begin(), mde.end());
  data.insert(data.end(), ref.begin(), ref.end());
  data.insert(data.end(), 50, 'd');
  int32_t largest = 0;
  EXPECT_EQ(Check(data, Descriptor("KJXMIT  "), &largest), 0u);
  // The headers measure 428, 72 and 120 bytes, so the first one wins although two more follow.
  EXPECT_EQ(largest, 428);

  // A reference header too long for what is left is refused with its own reason.
  Bytes cut(data.begin(), data.begin() + 428 + 72 + 100);
  // 600 bytes leave the reference header 100 of the 120 it claims.
  EXPECT_EQ(Check(cut, Descriptor("KJXMIT  ")), lrcE_RMH_ERROR);

  EXPECT_EQ(Check(Bytes(10, 'x'), Descriptor("        "), &largest), 0u);
  EXPECT_EQ(largest, 10) << "at most the buffer length";
}

TEST_F(PutMessageChecks, ADescriptorOfVersionOneIsNotWalked) {
  // Ten bytes are far short of the 428 this format needs, so passing shows that the format was not
  // acted on.
  KJMD md = Descriptor("KJXMIT  ");
  md.Version = 1;
  EXPECT_EQ(Check(Bytes(10, 'x'), md), 0u);
}

TEST_F(PutMessageChecks, HeadersWithoutACharacterSetGetTheQueueManagersAndABadTransmissionHeaderIsRefused) {
  qmgr_->Attributes.QMgr.QMgrCCSID = 1208;
  Bytes data = Chained("MDE ", 2, 72, 80, "KJSTR   ");
  EXPECT_EQ(Check(data, Descriptor("KJHMDE  ")), 0u);
  // The header was built with 0 at offset 16; the walk replaced it in the data itself, in the
  // header's own byte order.
  EXPECT_EQ(kqiHeaderInteger(&last_[16], kNative), 1208);

  // 440 bytes are more than the header needs, which leaves the identifier, and then the version,
  // as the only cause of refusal.
  Bytes xqh = Header("KJXMIT  ", 440);
  PutText(xqh, 0, "XQX ");
  EXPECT_EQ(Check(xqh, Descriptor("KJXMIT  ")), lrcE_XQH_ERROR);
  xqh = Header("KJXMIT  ", 440);
  PutInt(xqh, 4, 2);
  EXPECT_EQ(Check(xqh, Descriptor("KJXMIT  ")), lrcE_XQH_ERROR);
}

// A transmission header's identifier is read in the character set in force where it starts, as a
// partner's channel passes a nested one on: in EBCDIC (CCSID 500) "XQH " is E7 D8 C8 40.
TEST_F(PutMessageChecks, ATransmissionHeaderIsRecognisedInTheCharacterSetInForce) {
  // The second string is "XQX " in the same character set: a valid EBCDIC text that differs from
  // the right identifier in its third byte only.
  const std::string ebcdicXqh = "\xE7\xD8\xC8\x40", ebcdicXqx = "\xE7\xD8\xE7\x40";
  auto xqh = [](const std::string &id) {
    Bytes b = Header("KJXMIT  ", 440);
    PutText(b, 0, id);
    PutText(b, kqiXQH_MSGDESC_OFFSET + 32, std::string(8, '\x40'));  // the next format: EBCDIC blanks
    return b;
  };
  auto inCcsid = [](int32_t ccsid) {
    KJMD md = Descriptor("KJXMIT  ");
    md.CodedCharSetId = ccsid;
    return md;
  };
  // Behind a work header that names the transmission header and the partner's character set.
  Bytes wih = Chained("WIH ", 1, 120, 120, "KJXMIT  ");
  // The outer descriptor leaves its character set at 0, so this field is the only thing that can
  // make the nested identifier read as EBCDIC.
  PutInt(wih, 16, 500);
  Bytes behind = wih;
  const Bytes nested = xqh(ebcdicXqh);
  behind.insert(behind.end(), nested.begin(), nested.end());
  struct Row {
    const char *name;
    Bytes data;
    KJMD md;
    ReturnCode expected;
  } rows[] = {
      {"EBCDIC identifier in CCSID 500", xqh(ebcdicXqh), inCcsid(500), 0},
      {"EBCDIC identifier behind a header naming CCSID 500", behind, Descriptor("KJHWIH  "), 0},
      {"ASCII identifier in CCSID 500, as this queue manager writes it", xqh("XQH "), inCcsid(500), 0},
      {"EBCDIC identifier in this process's character set", xqh(ebcdicXqh), inCcsid(0), lrcE_XQH_ERROR},
      {"another EBCDIC identifier in CCSID 500", xqh(ebcdicXqx), inCcsid(500), lrcE_XQH_ERROR},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Check(row.data, row.md), row.expected);
  }
  Bytes badVersion = xqh(ebcdicXqh);
  // The version is an integer, so it is read by the encoding, which is still native, and not by
  // the character set.
  PutInt(badVersion, 4, 2);
  EXPECT_EQ(Check(badVersion, inCcsid(500)), lrcE_XQH_ERROR) << "the version is checked all the same";
}

// A command message: a KJCFH counting `count` parameters, then `structures` integer parameters.
Bytes Command(int32_t cfhLength, int32_t count, int structures, int32_t version = 1, int32_t type = 3) {
  // `count` is what the header claims and `structures` what is really there, so the two can
  // disagree. A `cfhLength` of 0 gives structures alone, as a later segment holds them.
  Bytes b(static_cast<size_t>(cfhLength > 0 ? cfhLength : 0) + 16 * structures, 0);
  // The count at offset 32 ends at byte 36, so a shorter header has no room for these fields.
  if (cfhLength >= 36) {
    PutInt(b, 0, 1);
    PutInt(b, 4, cfhLength);
    PutInt(b, 8, version);
    PutInt(b, 32, count);
  }
  for (int i = 0; i < structures; ++i) {
    const size_t at = static_cast<size_t>(cfhLength) + 16 * static_cast<size_t>(i);
    PutInt(b, at, type);
    PutInt(b, at + 4, 16);
  }
  return b;
}

TEST_F(PutMessageChecks, CommandSegmentsAreWalkedStructureByStructure) {
  auto segment = [](const std::string &format, int32_t offset, int32_t flags) {
    KJMD md = Descriptor(format);
    md.Offset = offset;
    md.MsgFlags = flags;
    return md;
  };
  // Both flags together at offset 0 make the whole message a single segment, which is enough to
  // have its structures walked.
  const int32_t only = kqiMF_SEGMENT | kqiMF_LAST_SEGMENT;
  Bytes malformed(40, 0);
  PutInt(malformed, 4, 20);
  EXPECT_EQ(Check(malformed, Descriptor("KJADMIN ")), 0u) << "an unsegmented command message passes";
  EXPECT_EQ(Check(malformed, segment("KJADMIN ", 0, only)), lrcE_CFH_ERROR);        // 2235
  EXPECT_EQ(Check(Command(36, 2, 2), segment("KJADMIN ", 0, only)), 0u);
  // Two counted structures end at 36 + 2 * 16 = 68 of the 84 bytes, and the 16 left over are
  // refused. In the next check the data ends at 52 with the second counted structure still to
  // come, which is refused for another reason.
  EXPECT_EQ(Check(Command(36, 2, 3), segment("KJADMIN ", 0, only)), lrcE_PCF_ERROR);  // 2149
  EXPECT_EQ(Check(Command(36, 2, 1), segment("KJEVENT ", 0, only)), lrcE_CFIN_ERROR); // 2237
  EXPECT_EQ(Check(Command(36, 1, 1, 1, 9), segment("KJPCF   ", 0, only)), lrcE_CFH_ERROR)
      << "a version-1 command takes only types 3 to 6";
  EXPECT_EQ(Check(Command(36, 1, 1, 2, 9), segment("KJPCF   ", 0, only)), 0u);
  Bytes shortStructure = Command(36, 1, 1);
  // The structure now claims 8 bytes, half of the 16 an integer parameter takes.
  PutInt(shortStructure, 36 + 4, 8);
  EXPECT_EQ(Check(shortStructure, segment("KJPCF   ", 0, only)), lrcE_CFIN_ERROR);
  EXPECT_EQ(Check(shortStructure, segment("KJPCF   ", 0, only | 0)), lrcE_CFIN_ERROR);

  // A later segment is parameter structures from its first byte until its data is used up.
  EXPECT_EQ(Check(Command(0, 0, 3), segment("KJPCF   ", 100, kqiMF_SEGMENT)), 0u);
  Bytes tail = Command(0, 0, 2);
  // Two structures use 32 of the 37 bytes; the last 5 cannot hold even a type and a length.
  tail.insert(tail.end(), 5, 0);
  EXPECT_EQ(Check(tail, segment("KJPCF   ", 100, kqiMF_SEGMENT)), lrcE_CFIN_ERROR);
  KJMD report = segment("KJPCF   ", 100, kqiMF_SEGMENT);
  report.MsgType = KJMT_REPORT;
  EXPECT_EQ(Check(tail, report), 0u) << "a report's data is taken as used up";
}

TEST_F(PutMessageChecks, SegmentsNeedDataAndAnOffsetBelowTheLimit) {
  KJMD md = Descriptor("KJSTR   ");
  md.MsgFlags = kqiMF_SEGMENT;
  EXPECT_EQ(Check(Bytes{}, md), lrcE_SEGMENT_LENGTH_ZERO);
  md.MsgFlags = kqiMF_SEGMENT | kqiMF_LAST_SEGMENT;
  EXPECT_EQ(Check(Bytes{}, md), 0u) << "the last segment may be empty";
  KJMD dist = Descriptor("KJHDIST ");
  dist.MsgFlags = kqiMF_SEGMENT;
  // The distribution header does not count as segment data: 144 bytes leave none, 150 leave 6.
  EXPECT_EQ(Check(Distribution(144), dist), lrcE_SEGMENT_LENGTH_ZERO) << "a segment of nothing but its header";
  EXPECT_EQ(Check(Distribution(150), dist), 0u);
  md.MsgFlags = kqiMF_SEGMENT;
  // The end of the segment is what counts: 19 bytes end one below the limit and pass, 20 reach it
  // exactly and are refused.
  md.Offset = kqiMAX_SEGMENT_OFFSET - 20;
  EXPECT_EQ(Check(Bytes(19, 'x'), md), 0u);
  EXPECT_EQ(Check(Bytes(20, 'x'), md), lrcE_OFFSET_ERROR);
}

// The handle's path is filled in by hand, so one handle can stand for a local queue, a
// transmission queue, and a transmission queue in the second place.
TEST_F(PutMessageChecks, TransmissionOnlyMessageFlagsNeedATransmissionQueueFirst) {
  HQC hconn = NULL_HQC;
  KernelConnection *c = ConnectHere(&hconn);
  ASSERT_NE(c, nullptr);
  QHandle *local = NewQueue("LOCAL.Q");
  QHandle *xmit = NewQueue("XMIT.Q");
  // This usage value is the only difference between the two queues, and so what decides whether
  // the flag is accepted.
  xmit->Attributes.Local.QueueUsage = 1;
  ObjectHandle *h = kqiHandleAddress(kjmtest::AllocateHandle(c, "LOCAL.Q"));
  ASSERT_NE(h, nullptr);
  KJMD md = Descriptor("KJSTR   ");
  md.MsgFlags = 0x1000;
  h->Path[0].InUse = 1;
  h->Path[0].Queue = local->Self;
  EXPECT_EQ(Check(Bytes(10, 'x'), md, nullptr, h), lrcE_MSG_FLAGS_ERROR);  // 2249
  h->Path[0].Queue = xmit->Self;
  EXPECT_EQ(Check(Bytes(10, 'x'), md, nullptr, h), 0u);
  // The first entry is now the queue manager's own object, so the check has to look at the second
  // entry to find the transmission queue.
  h->Path[0].Queue = qmgr_->Self;
  h->Path[1].InUse = 1;
  h->Path[1].Queue = xmit->Self;
  EXPECT_EQ(Check(Bytes(10, 'x'), md, nullptr, h), 0u) << "behind the queue-manager object";
  // These entries were marked by the test and not by an open, so they are cleared again before the
  // connection that owns the handle ends.
  h->Path[0].InUse = h->Path[1].InUse = 0;
  kjmtest::Disconnect(&context_, &hconn);
}

}  // namespace
