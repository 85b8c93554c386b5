// Transmission segments: initial data by version, status data made from a
// return code and read back at the partner, and the sizes of call-interface
// structures in client call segments.
#include "segments/transmission_segments.h"

#include <cstring>
#include <vector>

#include "kjm_rc.h"
#include "kjm_test.h"

namespace {

class TransmissionSegments : public kjmtest::KjmTest {};

// Builds an initial data segment that is valid for the given version. The length, not the version,
// decides which later fields are filled, so a caller can pair the two freely, but it must be at
// least 72 because the fields up to offset 71 are written unconditionally.
std::vector<uint8_t> InitialData(uint8_t version, uint32_t length, bool bigEndian = false) {
  std::vector<uint8_t> s(length, 0);
  TransmissionSegmentHeader h;
  rriBuildHeader(&h, rrtSEG_INITIAL_DATA, rrtCF_ANSWER, nullptr, 819);
  std::memcpy(s.data(), &h, sizeof h);
  // The byte order mark is set after the header has been copied in, as the copy would overwrite
  // it.
  if (bigEndian) s[8] = rrtBYTE_ORDER_NORMAL;
  std::memcpy(&s[28], "ID  ", 4);
  s[32] = version;
  s[33] = rrtID_REQUIRED | rrtID_MULTI_SEGMENT;
  // Writes the low bytes of v at an offset in the order the segment announces. The value 50 in two
  // bytes is 32 00 in hex when little-endian and 00 32 when big-endian.
  auto put = [&](size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
      s[at + (bigEndian ? bytes - 1 - i : i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(38, 50, 2);
  put(40, 32766, 4);
  put(44, 4194304, 4);
  put(48, 999999999, 4);
  std::memcpy(&s[52], "TO.QM2              ", 20);
  // A segment of 76 bytes adds a second flag byte and the two-byte CCSID at 74.
  if (length >= 76) {
    s[72] = rrtID2_CONVERSION;
    put(74, 1208, 2);
  }
  // A segment of 132 bytes adds the queue manager name, 3 letters and 45 blanks filling the 48
  // bytes from 76 to 123, and then the four-byte heartbeat interval at 124.
  if (length >= 132) {
    std::memcpy(&s[76], "QM1", 3);
    std::memset(&s[79], ' ', 45);
    put(124, 300, 4);
  }
  return s;
}

// Each version is read from a segment of just its own length. Version 9 is above the highest one
// known here, so it is accepted with the length of version 5 and read as 5; the last case repeats
// version 5 with its numbers in the other byte order.
TEST_F(TransmissionSegments, InitialDataCarriesTheFieldsOfItsVersion) {
  struct {
    uint8_t version;
    bool bigEndian;
    uint8_t read;
    bool hasCcsid;
    bool hasQMgr;
  } cases[] = {
      {1, false, 1, false, false}, {2, false, 2, false, false}, {3, false, 3, true, false},
      {4, false, 4, true, true},   {5, false, 5, true, true},   {9, false, 5, true, true},
      {5, true, 5, true, true},
  };
  for (const auto &c : cases) {
    uint32_t length = rriInitialDataLength(c.version);
    EXPECT_EQ(length, c.version <= 2 ? 72u : c.version == 3 ? 76u : 132u);
    std::vector<uint8_t> s = InitialData(c.version, length, c.bigEndian);
    ChannelErrorRecord e;
    rrxInitErrorRecord(&e);
    InitialDataSegment id;
    ASSERT_EQ(rriReadInitialData(&e, s.data(), length, &id), 0u) << int(c.version);
    EXPECT_EQ(id.Version, c.read);
    EXPECT_EQ(id.BatchSize, 50);
    EXPECT_EQ(id.MaxTransmissionSize, 32766u);
    EXPECT_EQ(id.MaxMessageLength, 4194304u);
    EXPECT_EQ(id.SequenceWrap, 999999999u);
    EXPECT_EQ(std::string(id.ChannelName, 6), "TO.QM2");
    // A field that the version does not carry must come out as a defined value, zero for numbers
    // and blanks for the name, and not as whatever the structure held before.
    EXPECT_EQ(id.Ccsid, c.hasCcsid ? 1208 : 0) << int(c.version);
    EXPECT_EQ(id.HeartbeatInterval, c.hasQMgr ? 300 : 0) << int(c.version);
    EXPECT_EQ(std::string(id.QMgrName, 3), c.hasQMgr ? "QM1" : "   ");
  }
}

// The buffer is built with all 132 bytes, and only the length passed to the reader is short. The
// refusal must therefore come from comparing that length with the version: version 3 needs 76, so
// 72 fails. Version 0 is refused with the same detail, although 72 bytes would be enough for
// version 1.
TEST_F(TransmissionSegments, InitialDataShorterThanItsVersionOrOfAnotherTypeIsAProtocolError) {
  struct {
    uint8_t version;
    uint32_t length;
    uint8_t type;
    int32_t detail;
  } cases[] = {
      {3, 72, rrtSEG_INITIAL_DATA, rrtDETAIL_WRONG_LENGTH},
      {4, 76, rrtSEG_INITIAL_DATA, rrtDETAIL_WRONG_LENGTH},
      {0, 72, rrtSEG_INITIAL_DATA, rrtDETAIL_WRONG_LENGTH},
      {1, 40, rrtSEG_INITIAL_DATA, rrtDETAIL_WRONG_LENGTH},
      {5, 132, rrtSEG_MESSAGE, rrtDETAIL_UNEXPECTED_TYPE},
  };
  for (const auto &c : cases) {
    std::vector<uint8_t> s = InitialData(c.version, 132);
    // Byte 9 is the segment type. Overwriting it turns a segment that is otherwise complete into
    // one of another type, so the last case fails on the type alone.
    s[9] = c.type;
    ChannelErrorRecord e;
    rrxInitErrorRecord(&e);
    InitialDataSegment id;
    EXPECT_EQ(rriReadInitialData(&e, s.data(), c.length, &id), rrcE_PROTOCOL_ERROR);
    EXPECT_EQ(e.Number1, c.detail) << int(c.version) << " " << c.length;
  }
}

// A status segment of type 5 or 9 as a channel end builds it for its failure.
std::vector<uint8_t> StatusFor(ChannelWorkArea *wa, uint8_t type, uint32_t *length) {
  // The 40 bytes are the 28 of the header and the largest status data, 12 bytes. The length goes
  // in as the header alone and grows by the data that rriMakeErrorSegment adds; when the error has
  // no status it stays at 28, which is how the tests recognise that nothing was made.
  std::vector<uint8_t> s(40, 0);
  TransmissionSegmentHeader h;
  rriBuildHeader(&h, type, rrtCF_ERROR_DATA, nullptr, 819);
  std::memcpy(s.data(), &h, sizeof h);
  *length = 28;
  rriMakeErrorSegment(wa, length, s.data());
  return s;
}

// Each row follows one failure through both ends. The first three columns are the error recorded
// at the sender, code and dataLength are what its segment must hold, and the last three are what
// the receiver must record. Several local codes share one status code, so the receiver cannot
// always tell which of them occurred: 0x20009509 and 0x20009511 both travel as 6.
TEST_F(TransmissionSegments, EachStatusCodeIsMadeFromItsReturnCodeAndReadBackAtThePartner) {
  struct {
    uint32_t local;
    int32_t n1, n2;
    uint32_t code;
    uint32_t dataLength;
    uint32_t recorded;
    int32_t r1, r2;
  } cases[] = {
      {rrcE_CHANNEL_NOT_FOUND, 0, 0, 1, 8, rrcE_REMOTE_CHANNEL_NOT_FOUND, 0, 0},
      {rrcE_BAD_CHANNEL_TYPE, 0, 0, 2, 8, rrcE_BAD_REMOTE_CHANNEL_TYPE, 0, 0},
      {0x20009508, 0, 0, 3, 8, rrcE_REMOTE_QM_UNAVAILABLE, 0, 0},
      // (received, expected) locally; the partner learns what was expected and
      // records it beside its own sequence number (41 here).
      {rrcE_MSG_SEQUENCE_ERROR, 17, 42, 4, 12, rrcE_MSG_SEQUENCE_ERROR, 42, 41},
      {0x10009542, 0, 0, 5, 8, rrcE_REMOTE_QM_TERMINATING, 0, 0},
      {0x20009509, 0, 0, 6, 8, rrcE_MSG_NOT_RECEIVED, 0, 0},
      {0x20009511, 0, 0, 6, 8, rrcE_MSG_NOT_RECEIVED, 0, 0},
      {0x20009565, 0, 0, 6, 8, rrcE_MSG_NOT_RECEIVED, 0, 0},
      {rrcI_CHANNEL_CLOSED, 0, 0, 7, 8, rrcI_CHANNEL_CLOSED, 0, 0},
      {rrcI_DISCINTERVAL_EXPIRED, 0, 0, 8, 8, rrcI_DISCINTERVAL_EXPIRED, 0, 0},
      {rrcE_PROTOCOL_ERROR, 10, 0x81, 10, 12, rrcE_REMOTE_PROTOCOL_ERROR, 10, 0x81},
      {rrcE_PROTOCOL_ERROR, 19, 3, 19, 12, rrcE_REMOTE_PROTOCOL_ERROR, 19, 3},
      // the wrap values: the sender's own first; the partner records its own and the received one
      {rrcE_MSGWRAP_DIFFERENT, 999999999, 5000, 21, 12, rrcE_MSGWRAP_DIFFERENT, 777, 999999999},
      {0x20009513, 0, 0, 22, 8, rrcE_REMOTE_CHANNEL_UNAVAILABLE, 0, 0},
      {rrcE_CHANNEL_IN_USE, 0, 0, 22, 8, rrcE_REMOTE_CHANNEL_UNAVAILABLE, 0, 0},
      {rrcE_CHANNEL_DISABLED, 0, 0, 22, 8, rrcE_REMOTE_CHANNEL_UNAVAILABLE, 0, 0},
      {0x20009573, 0, 0, 22, 8, rrcE_REMOTE_CHANNEL_UNAVAILABLE, 0, 0},
      {0x20009190, 0, 0, 23, 8, rrcI_CHANNEL_CLOSED, 0, 0},
      {0x20009536, 0, 0, 23, 8, rrcI_CHANNEL_CLOSED, 0, 0},
  };
  for (const auto &c : cases) {
    // The same data must be made and understood in both segment types that carry a status.
    for (uint8_t type : {uint8_t{rrtSEG_STATUS}, uint8_t{rrtSEG_HEARTBEAT}}) {
      ChannelWorkArea sender;
      rrxInitWorkArea(&sender, "QM1");
      rrxError(&sender.Error, c.local, c.n1, c.n2, 0, nullptr, 0, nullptr, 0, nullptr);
      uint32_t length = 0;
      std::vector<uint8_t> s = StatusFor(&sender, type, &length);
      // Data of 8 bytes gives a segment of 36, and data of 12 bytes, which has room for one more
      // number, gives 40.
      EXPECT_EQ(length, 28 + c.dataLength) << std::hex << c.local;
      uint32_t code = 0;
      // The status code lies at offset 32, four bytes into the data that follows the 28-byte
      // header.
      std::memcpy(&code, &s[32], 4);
      EXPECT_EQ(code, c.code) << std::hex << c.local;

      ChannelWorkArea receiver;
      rrxInitWorkArea(&receiver, "QM2");
      ChannelSession session{};
      std::memcpy(session.ChannelName, "QM1.TO.QM2          ", 20);
      // These values differ from every number in the table's local columns, so finding 41 or 777
      // in the receiver's record proves that it came from the receiver's session and not from the
      // segment.
      session.SequenceNumber = 41;
      session.SequenceWrap = 777;
      // The session must be attached before the analysis, which takes the channel name and the
      // receiver's own numbers from it.
      receiver.Session = &session;
      EXPECT_EQ(rriAnalyseErrorSegment(&receiver, length, s.data()), c.recorded) << std::hex << c.local;
      EXPECT_EQ(receiver.Error.Code, c.recorded);
      EXPECT_EQ(receiver.Error.Number1, c.r1) << std::hex << c.local;
      EXPECT_EQ(receiver.Error.Number2, c.r2) << std::hex << c.local;
      // The name is recorded without the blanks that pad it to 20 characters in the session.
      EXPECT_EQ(std::string(receiver.Error.Text1), "QM1.TO.QM2");
    }
  }
}

// The first half shows when the sender adds nothing to the header. The second takes one good
// segment and spoils it in four ways, each of which must make the receiver return 0 and record
// nothing.
TEST_F(TransmissionSegments, NoStatusIsMadeOrRecordedWithoutItsData) {
  // Codes without a status, a protocol error without a detail of the range,
  // and a segment type that carries none.
  for (uint32_t local : {0u, uint32_t{rrcE_SEND_FAILED}, 0x20009999u}) {
    ChannelWorkArea wa;
    rrxInitWorkArea(&wa, "QM1");
    rrxError(&wa.Error, local, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    uint32_t length = 0;
    StatusFor(&wa, rrtSEG_STATUS, &length);
    EXPECT_EQ(length, 28u) << std::hex << local;
  }
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, "QM1");
  rrxError(&wa.Error, rrcE_CHANNEL_NOT_FOUND, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  uint32_t length = 0;
  // The same error does yield a status in the next call, so here it is the segment type alone that
  // prevents it.
  StatusFor(&wa, rrtSEG_MESSAGE, &length);
  EXPECT_EQ(length, 28u);

  length = 0;
  std::vector<uint8_t> s = StatusFor(&wa, rrtSEG_STATUS, &length);
  ChannelWorkArea receiver;
  rrxInitWorkArea(&receiver, "QM2");
  EXPECT_EQ(rriAnalyseErrorSegment(&receiver, 28, s.data()), 0u) << "only the header arrived";
  // The code occupies bytes 32 to 35, so a length of 35 is one byte short of it, while the
  // complete segment has 36.
  EXPECT_EQ(rriAnalyseErrorSegment(&receiver, 35, s.data()), 0u) << "the code is cut";
  // Byte 10 holds the control flags. It is put back before the next case, so that the unknown code
  // is then the only thing wrong with the segment.
  s[10] = 0;
  EXPECT_EQ(rriAnalyseErrorSegment(&receiver, length, s.data()), 0u) << "no error-data flag";
  s[10] = rrtCF_ERROR_DATA;
  uint32_t unknown = 77;
  std::memcpy(&s[32], &unknown, 4);
  EXPECT_EQ(rriAnalyseErrorSegment(&receiver, length, s.data()), 0u) << "an unknown code";
  // One check at the end covers the four calls, since a record left by any of them would still be
  // there.
  EXPECT_EQ(receiver.Error.Code, 0u);
}

// A size of 0 means that the version is refused, with a reason of its own for each structure.
// Version 2 is refused in a plain session, yet is 364 and 80 bytes in one with the
// later-structures option. The two structures end at different versions: 3 is valid for KJGMO but
// not for KJMD.
TEST_F(TransmissionSegments, StructureSizesFollowTheVersionAndTheSessionsOption) {
  ChannelSession plain{};
  ChannelSession later{};
  later.Options = rrsOPT_LATER_STRUCTURES;
  // Both variables are shared by all the cases on purpose: a success that follows a refusal must
  // set them back to 0.
  int32_t cc = 0;
  int32_t reason = 0;
  struct {
    int32_t version;
    const ChannelSession *session;
    int32_t md, gmo;
    int32_t mdReason, gmoReason;
  } cases[] = {
      {1, &plain, 324, 72, 0, 0},   {2, &plain, 0, 0, 2026, 2186}, {2, &later, 364, 80, 0, 0},
      {3, &later, 0, 100, 2026, 0}, {0, &later, 0, 0, 2026, 2186}, {4, &later, 0, 0, 2026, 2186},
  };
  for (const auto &c : cases) {
    KJMD md{};
    md.Version = c.version;
    EXPECT_EQ(rriSizeofKJMD(c.session, &md, &cc, &reason), c.md) << c.version;
    EXPECT_EQ(reason, c.mdReason);
    EXPECT_EQ(cc, c.mdReason != 0 ? 2 : 0);
    KJGMO gmo{};
    gmo.Version = c.version;
    EXPECT_EQ(rriSizeofKJGMO(c.session, &gmo, &cc, &reason), c.gmo) << c.version;
    EXPECT_EQ(reason, c.gmoReason);
  }
}

// Records may be given by an offset or by a pointer, but not by both. With a count of 2, an object
// offset of 400 together with a pointer gives 2159, and the same clash for the responses gives
// 2156. Object records given neither way, or a negative count, give 2154, while with a count of 0
// neither is needed.
TEST_F(TransmissionSegments, RecordsOfDescriptorsAndPutOptionsComeByOffsetOrByPointer) {
  ChannelSession later{};
  later.Options = rrsOPT_LATER_STRUCTURES;
  static KJOR objects[2];
  static KJRR responses[2];
  struct {
    int32_t count;
    int32_t objectOffset;
    bool objectPointer;
    int32_t responseOffset;
    bool responsePointer;
    int32_t size;
    int32_t reason;
  } cases[] = {
      {0, 0, false, 0, false, 200, 0},  {2, 0, true, 0, true, 200, 0},     {2, 400, false, 0, false, 200, 0},
      {2, 400, true, 0, false, 0, 2159}, {2, 0, true, 400, true, 0, 2156}, {2, 0, false, 0, true, 0, 2154},
      {-1, 0, true, 0, false, 0, 2154},
  };
  for (const auto &c : cases) {
    KJOD od{};
    od.Version = 2;
    od.RecsPresent = c.count;
    od.ObjectRecOffset = c.objectOffset;
    od.ObjectRecPtr = c.objectPointer ? objects : nullptr;
    od.ResponseRecOffset = c.responseOffset;
    od.ResponseRecPtr = c.responsePointer ? responses : nullptr;
    const void *o = nullptr;
    const void *r = nullptr;
    int32_t cc = 0;
    int32_t reason = 0;
    EXPECT_EQ(rriSizeofKJOD(&later, &od, &o, &r, &cc, &reason), c.size) << c.count << " " << c.objectOffset;
    EXPECT_EQ(reason, c.reason) << c.count << " " << c.objectOffset;
    // The address is looked at only where records were asked for and accepted. An offset counts
    // from the start of the descriptor, so 400 stands for the address of od plus 400. That address
    // is only compared and never read through.
    if (c.size != 0 && c.count > 0) {
      EXPECT_EQ(o, c.objectPointer ? static_cast<const void *>(objects)
                                   : static_cast<const void *>(reinterpret_cast<const uint8_t *>(&od) + c.objectOffset));
    }

    // The put options go through the same table because the same rules and reasons hold for them;
    // only the size on success differs, 152 instead of 200. Here objects serves merely as a
    // non-null address.
    KJPMO pmo{};
    pmo.Version = 2;
    pmo.RecsPresent = c.count;
    pmo.PutMsgRecOffset = c.objectOffset;
    pmo.PutMsgRecPtr = c.objectPointer ? objects : nullptr;
    pmo.ResponseRecOffset = c.responseOffset;
    pmo.ResponseRecPtr = c.responsePointer ? responses : nullptr;
    EXPECT_EQ(rriSizeofKJPMO(&later, &pmo, &o, &r, &cc, &reason), c.size == 0 ? 0 : 152);
    EXPECT_EQ(reason, c.reason);
  }
  // A version 1 descriptor is accepted without any record fields being set. The same variable is
  // then raised to version 3, which is larger than version 2, and which a session without the
  // later-structures option refuses with 2044.
  KJOD v1{};
  v1.Version = 1;
  const void *o = nullptr;
  const void *r = nullptr;
  int32_t cc = 0;
  int32_t reason = 0;
  EXPECT_EQ(rriSizeofKJOD(&later, &v1, &o, &r, &cc, &reason), 168);
  v1.Version = 3;
  EXPECT_EQ(rriSizeofKJOD(&later, &v1, &o, &r, &cc, &reason), 240);
  ChannelSession plain{};
  EXPECT_EQ(rriSizeofKJOD(&plain, &v1, &o, &r, &cc, &reason), 0);
  EXPECT_EQ(reason, 2044);
}

}  // namespace
