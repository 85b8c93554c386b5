// Reports and dead letters the kernel puts of its own: how much data a report carries, the
// report's expiry from the environment, a confirm-on-delivery report through put and get,
// dead-letter puts behind their 172-byte header, refused when no dead-letter queue is defined or
// it is no local queue reached directly, and the expiry reports of a message that carries a
// distribution header, one per destination, identified as its records and report options say.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "../objects_fixture.h"
#include "fakes/message_store_fakes.h"
#include "lqm/kernel/get_message.h"
#include "lqm/kernel/message_context.h"
#include "lqm/kernel/put_message.h"
#include "lqm/kernel/put_message_records.h"
#include "lqm/kernel/report_messages.h"
#include <unistd.h>

namespace {

using kjmtest::Descriptor;
using kjmtest::kInputShared;
using kjmtest::kOutput;
using kjmtest::Outcome;

// Each value is the bit for the kind of report plus bits for how much data it carries: 0x800 alone
// asks for none, 0x1800 adds 0x1000 for the first 100 bytes, and 0x3800 adds 0x2000 as well for
// all of it. For arrival reports 0x100 is the kind, and 0x300 adds 0x200 for the data.
constexpr int32_t kCodWithData = 0x1800, kCodFull = 0x3800, kCod = 0x800, kCoaWithData = 0x300;
// A mask keeps the bits of one kind only. For example, 0x300 & 0x3800 is 0, so an arrival option
// asks nothing of a delivery report.
constexpr uint32_t kCodMask = 0x3800, kCoaMask = 0x700;

// A "KJH" header of the given length at the front, naming the format of what follows.
std::vector<uint8_t> WithHeader(int32_t headerLength, int32_t total, const char *next = "KJSTR   ",
                                bool bigEndian = false) {
  // The fields end at byte 28, so `total` must be at least that. The first eight bytes keep the
  // filler, as no case depends on them.
  std::vector<uint8_t> data(static_cast<size_t>(total), 'd');
  uint32_t length = static_cast<uint32_t>(headerLength), encoding = 546;
  // Swapping the bytes on a little-endian host gives a header as a big-endian sender would write
  // it. The encoding inside still says 546, because it describes the data behind the header, while
  // the descriptor's 0x111 describes the header itself.
  if (bigEndian) {
    length = __builtin_bswap32(length);
    encoding = __builtin_bswap32(encoding);
  }
  std::memcpy(data.data() + 8, &length, 4);
  std::memcpy(data.data() + 12, &encoding, 4);
  const uint32_t carryOn = bigEndian ? __builtin_bswap32(0xFFFFFFFEu) : 0xFFFFFFFEu;  // -2: the set carries on
  std::memcpy(data.data() + 16, &carryOn, 4);
  std::memcpy(data.data() + 20, next, 8);
  return data;
}

// The expected length is that of all headers at the front plus at most 100 bytes of what follows,
// and never more than the message.
TEST(ReportLength, AReportCarriesNoneAllOrTheFirst100BytesBehindTheHeaders) {
  struct Case {
    const char *what;
    int32_t report;
    uint32_t mask;
    const char *format;
    int32_t encoding;
    std::vector<uint8_t> data;
    int32_t expected;
  };
  const std::vector<uint8_t> plain(500, 'p');
  // Traced: one 72-byte header gives 72 + 100 = 172, two give 72 + 72 + 100 = 244, and 250 + 100 =
  // 350 is cut to the 300 bytes there are. A length of 0, -72 or 27 cannot hold the 28 bytes of
  // fields, so nothing is skipped and 100 remains. Without that stop, a length of 0 would keep the
  // walk on the same spot.
  const Case cases[] = {
      {"with data", kCodWithData, kCodMask, "KJSTR   ", 546, plain, 100},
      {"full data", kCodFull, kCodMask, "KJSTR   ", 546, plain, 500},
      {"without data", kCod, kCodMask, "KJSTR   ", 546, plain, 0},
      {"another kind's option is masked off", kCoaWithData, kCodMask, "KJSTR   ", 546, plain, 0},
      {"a short message whole", kCodWithData, kCodMask, "KJSTR   ", 546, std::vector<uint8_t>(90, 's'), 90},
      {"behind a 72-byte header", kCoaWithData, kCoaMask, "KJHRF   ", 546, WithHeader(72, 300), 172},
      {"headers reaching the end", kCoaWithData, kCoaMask, "KJHRF   ", 546, WithHeader(250, 300), 300},
      {"a chain of two headers", kCoaWithData, kCoaMask, "KJHRF   ", 546, WithHeader(72, 400, "KJHRF   "), 244},
      {"a big-endian header", kCoaWithData, kCoaMask, "KJHRF   ", 0x111, WithHeader(72, 300, "KJSTR   ", true),
       172},
      {"a header of length 0 ends the walk", kCoaWithData, kCoaMask, "KJHRF   ", 546, WithHeader(0, 300), 100},
      {"a negative header length ends the walk", kCoaWithData, kCoaMask, "KJHRF   ", 546, WithHeader(-72, 300),
       100},
      {"a header shorter than its fields ends the walk", kCoaWithData, kCoaMask, "KJHRF   ", 546,
       WithHeader(27, 300), 100},
  };
  for (const Case &c : cases) {
    KJMD md = kjmtest::DefaultDescriptor();
    md.Report = c.report;
    md.Encoding = c.encoding;
    std::memcpy(md.Format, c.format, 8);
    std::vector<uint8_t> data = c.data;
    // The row is found by its text, so rewording it in the table means changing it here too.
    // Otherwise the second header stays filler, and its length field reads as garbage.
    if (std::string(c.what) == "a chain of two headers") {
      // The second header, 72 bytes on, names plain data.
      const uint32_t second = 72, encoding = 546;
      std::memcpy(data.data() + 72 + 8, &second, 4);
      std::memcpy(data.data() + 72 + 12, &encoding, 4);
      std::memset(data.data() + 72 + 16, 0, 4);
      std::memcpy(data.data() + 72 + 20, "KJSTR   ", 8);
    }
    // Starts at -1, a length that no case expects, so a call that leaves it alone fails the
    // comparison.
    int32_t length = -1;
    EXPECT_EQ(kqiQueryReportLen(nullptr, nullptr, &md, static_cast<int32_t>(data.size()), c.mask, data.data(),
                                &length),
              0u);
    EXPECT_EQ(length, c.expected) << c.what;
  }
}

// 4321 plays the expiry of the reported message, so a result of 4321 means it was handed on and
// not taken from the variable.
TEST(ReportExpiry, TheEnvironmentGivesConfirmReportsTheirExpiry) {
  struct Case {
    const char *variable;
    const char *value;  // null: unset
    int32_t kind;
    int32_t expected;
  };
  // R in either case hands on the message's expiry, and a number from 1 to 2147483647 is used as
  // it is. Everything else gives -1, unlimited: 0, a negative number, a word, and 2147483648,
  // which is one too many for 32 bits and must not wrap to a negative value. The last row shows
  // that an expiry report ignores the variable for arrivals.
  const Case cases[] = {
      {"KJCOAEXPIRY", nullptr, kqiREPORT_ARRIVAL, -1},
      {"KJCOAEXPIRY", "R", kqiREPORT_ARRIVAL, 4321},
      {"KJCOAEXPIRY", "r", kqiREPORT_ARRIVAL, 4321},
      {"KJCOAEXPIRY", "600", kqiREPORT_ARRIVAL, 600},
      {"KJCOAEXPIRY", "0", kqiREPORT_ARRIVAL, -1},
      {"KJCOAEXPIRY", "none", kqiREPORT_ARRIVAL, -1},
      {"KJCOAEXPIRY", "2147483647", kqiREPORT_ARRIVAL, 2147483647},
      {"KJCOAEXPIRY", "2147483648", kqiREPORT_ARRIVAL, -1},
      {"KJCOAEXPIRY", "99999999999999999999999", kqiREPORT_ARRIVAL, -1},
      {"KJCOAEXPIRY", "-600", kqiREPORT_ARRIVAL, -1},
      {"KJCODEXPIRY", "R", kqiREPORT_DELIVERY, 4321},
      {"KJCODEXPIRY", "45", kqiREPORT_DELIVERY, 45},
      {"KJCOAEXPIRY", "45", kqiREPORT_EXPIRY, -1},
  };
  for (const Case &c : cases) {
    // Both variables are dropped before each row, so no row sees a value left by the one before,
    // and the row with a null value runs with neither set.
    unsetenv("KJCOAEXPIRY");
    unsetenv("KJCODEXPIRY");
    if (c.value != nullptr) setenv(c.variable, c.value, 1);
    EXPECT_EQ(kqiReportExpiry(c.kind, 4321), c.expected) << c.variable << "=" << (c.value ? c.value : "(unset)");
  }
  // The environment belongs to the whole process. A value left here would change the arrival
  // report test further down, which expects -1 with the variable unset.
  unsetenv("KJCOAEXPIRY");
  unsetenv("KJCODEXPIRY");
}

// Puts and gets real messages on three local queues: APP.Q for the application, REPLY.Q for
// reports and DEAD.Q for dead letters. No dead-letter queue is named at the start, so a test that
// needs one calls `NameDeadLetterQueue` first.
class Reports : public kjmtest::MessageObjectsTest {
 protected:
  void SetUp() override {
    MessageObjectsTest::SetUp();
    // A fatal failure in the base's set-up only returns from that function, so it has to be tested
    // here before queues are defined on a kernel that may not be up.
    if (HasFatalFailure()) return;
    for (const char *name : {"APP.Q", "REPLY.Q", "DEAD.Q"}) {
      QHandle *qh = DefineLocal(name);
      ASSERT_NE(qh, nullptr);
      qh->Attributes.Local.MaxDepth = 100;
      qh->Attributes.Local.MaxMessageLength = 4 * 1024 * 1024;
    }
  }
  void TearDown() override {
    ObjectsTest::TearDown();
    kjmtest::MessageStoreFake::Detach();
  }
  void NameDeadLetterQueue(const char *name) {
    kqaSetCharField(qmgr_->Attributes.QMgr.DeadLetterQueueName, 48, name);
  }
  // The descriptor is the caller's own, and the put fills it in. Tests read `md.MsgId` afterwards
  // to match a report to its message.
  Outcome PutTo(const char *queue, const std::string &data, KJMD *md) {
    HQC h = NULL_HQC;
    EXPECT_EQ(Open(queue, kOutput, &h), (Outcome{0, 0}));
    const Outcome out = PutOn(h, data, md);
    Close(&h);
    return out;
  }
  // The next message of the queue, its descriptor in *md; "" with *reason when there is none.
  std::string GetFrom(const char *queue, KJMD *md, int32_t *reason = nullptr) {
    // An empty string alone does not mean an empty queue, because a report without data gives the
    // same. Callers tell the two apart by the reason, 0 or 2033, or by a field of the descriptor
    // such as `Feedback`.
    HQC h = NULL_HQC;
    EXPECT_EQ(Open(queue, kInputShared, &h), (Outcome{0, 0}));
    std::string data;
    const Outcome out = GetOn(h, &data, md);
    Close(&h);
    if (reason != nullptr) *reason = out.reason;
    return data;
  }
  std::string ErrorLogs() {
    // Gathers each AKJERR01.LOG below the test's root, with all that was written since the test
    // began. A check that something was not logged must therefore come before any step that logs
    // it.
    std::string all;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root()))
      if (e.path().filename() == "AKJERR01.LOG") all += kjmtest::ReadFile(e.path().string());
    return all;
  }
  // Calls the dead-letter put directly, as for a message that could not reach GONE.Q on QM.FAR.
  // The descriptor is copied back after success and failure alike, so the caller can see what the
  // put changed in it.
  ReturnCode DeadLetter(const std::string &data, int32_t reason, KJMD *md) {
    MessageHeader header{};
    header.MsgDesc = *md;
    char dest[48], destQMgr[48];
    kqaSetCharField(dest, 48, "GONE.Q");
    kqaSetCharField(destQMgr, 48, "QM.FAR");
    const ReturnCode rc = kqiPut1DeadLetter(&context_, connection_, dest, destQMgr, &header, nullptr,
                                            static_cast<int32_t>(data.size()), data.data(), reason);
    *md = header.MsgDesc;
    return rc;
  }
};

TEST_F(Reports, ConfirmOnDeliveryWithDataCarriesTheFirst100BytesToTheReplyQueue) {
  KJMD md = kjmtest::DefaultDescriptor();
  md.Report = kCodWithData;
  md.Expiry = 9000;
  kqaSetCharField(md.ReplyToQ, 48, "REPLY.Q");
  std::string data(500, 'x');
  // The letters repeat every 26 bytes, so a report cut from the wrong place does not match, unless
  // it is off by a multiple of 26. Byte 100, for example, is 'w' and not 'a'.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  // Must stay set until the message has been got, because the delivery report is made by the get
  // and not by the put.
  setenv("KJCODEXPIRY", "R", 1);
  ASSERT_EQ(PutTo("APP.Q", data, &md), (Outcome{0, 0}));
  KJMD got{};
  ASSERT_EQ(GetFrom("APP.Q", &got), data);
  unsetenv("KJCODEXPIRY");
  KJMD report{};
  EXPECT_EQ(GetFrom("REPLY.Q", &report), data.substr(0, 100));
  EXPECT_EQ(report.MsgType, 4);
  // The feedback tells the kinds of report apart: 260 for delivery here, 259 for arrival and 258
  // for expiry in the tests below.
  EXPECT_EQ(report.Feedback, 260);
  // The report asks for no report itself and, as checked below, names no reply queue, so one
  // report cannot set off another.
  EXPECT_EQ(report.Report, 0);
  EXPECT_GT(report.Expiry, 0) << "the reported message's expiry";
  // The message has used up part of its time before the get, so what is handed on may be less than
  // 9000 but never more.
  EXPECT_LE(report.Expiry, 9000);
  EXPECT_EQ(std::memcmp(report.CorrelId, md.MsgId, 24), 0) << "no 0x40: the message identifier correlates";
  EXPECT_NE(std::memcmp(report.MsgId, md.MsgId, 24), 0) << "no 0x80: a new identifier";
  EXPECT_EQ(report.PutApplType, kqiAPPL_TYPE_QMGR);
  EXPECT_EQ(kjmtest::Trimmed(report.ReplyToQ), "");
}

// The report goes to the same queue the get is working on, so the kernel puts to a queue in the
// middle of getting from it.
TEST_F(Reports, ADeliveryReportToTheQueueItWasGotFromArrivesThere) {
  KJMD md = kjmtest::DefaultDescriptor();
  md.Report = kCod;
  kqaSetCharField(md.ReplyToQ, 48, "APP.Q");
  ASSERT_EQ(PutTo("APP.Q", "round trip", &md), (Outcome{0, 0}));
  KJMD got{};
  ASSERT_EQ(GetFrom("APP.Q", &got), "round trip");
  KJMD report{};
  // The report carries no data, so its text is empty. The feedback on the next line proves that a
  // message was there.
  EXPECT_EQ(GetFrom("APP.Q", &report), "");
  EXPECT_EQ(report.Feedback, 260);
  EXPECT_EQ(std::memcmp(report.CorrelId, md.MsgId, 24), 0);
}

TEST_F(Reports, PassedIdentifiersAndArrivalReportsWithoutData) {
  KJMD md = kjmtest::DefaultDescriptor();
  // 0x100 asks for an arrival report without data, 0x40 passes the message's correlation
  // identifier to it and 0x80 its message identifier.
  md.Report = 0x100 | 0x40 | 0x80;
  std::memcpy(md.CorrelId, "correlation-identifier!!", 24);
  kqaSetCharField(md.ReplyToQ, 48, "REPLY.Q");
  ASSERT_EQ(PutTo("APP.Q", "arrived", &md), (Outcome{0, 0}));
  KJMD report{};
  int32_t reason = 0;
  // Nothing has been got from APP.Q yet: the put alone made this report.
  EXPECT_EQ(GetFrom("REPLY.Q", &report, &reason), "") << reason;
  EXPECT_EQ(reason, 0);
  EXPECT_EQ(report.Feedback, 259);
  EXPECT_EQ(report.Expiry, -1) << "KJCOAEXPIRY unset";
  EXPECT_EQ(std::memcmp(report.CorrelId, "correlation-identifier!!", 24), 0);
  EXPECT_EQ(std::memcmp(report.MsgId, md.MsgId, 24), 0);
}

TEST_F(Reports, AReportTheReplyQueueCannotTakeGoesToTheDeadLetterQueue) {
  NameDeadLetterQueue("DEAD.Q");
  KJMD md = kjmtest::DefaultDescriptor();
  md.Report = kCoaWithData;
  kqaSetCharField(md.ReplyToQ, 48, "NO.SUCH.Q");
  // The put succeeds although its report cannot be delivered. The failure of the report is not
  // passed to the application.
  ASSERT_EQ(PutTo("APP.Q", "short message", &md), (Outcome{0, 0}));
  KJMD dead{};
  const std::string got = GetFrom("DEAD.Q", &dead);
  // The message has 13 bytes, fewer than the 100 a report may carry, so all of it follows the
  // 172-byte header. The assertion also guards the copy below, which reads a whole header from the
  // string.
  ASSERT_EQ(got.size(), 172u + 13u);
  KJDLH dlh;
  std::memcpy(&dlh, got.data(), sizeof dlh);
  EXPECT_EQ(std::string(dlh.StrucId, 4), "DLH ");
  EXPECT_EQ(dlh.Reason, 2085) << "unknown object name";
  EXPECT_EQ(kjmtest::Trimmed(dlh.DestQName), "NO.SUCH.Q");
  // The descriptor now has to name the dead-letter header as its format, so the format of the data
  // behind it is kept in the header.
  EXPECT_EQ(std::string(dlh.Format, 8), "KJSTR   ");
  EXPECT_EQ(got.substr(172), "short message");
  EXPECT_EQ(std::string(dead.Format, 8), "KJDEAD  ");
  EXPECT_EQ(dead.Feedback, 259) << "the report itself behind the header";
}

TEST_F(Reports, ADeadLetterPutWritesTheHeaderInFrontOfTheData) {
  NameDeadLetterQueue("DEAD.Q");
  struct Case {
    int32_t reason;
    int32_t recorded;
  };
  // Application reasons such as 2085 and 4095 are recorded as they are, while both kernel codes
  // become 2195. This is a mapping and not a cut to the low bits: the low twelve bits of
  // 0x10007306 are 0x306, which would give 774.
  for (const Case c : {Case{2085, 2085}, Case{4095, 4095}, Case{0x10007306, 2195}, Case{0x20800893, 2195}}) {
    KJMD md = kjmtest::DefaultDescriptor();
    // Values that differ from what the put writes into the descriptor, so the checks can see them
    // move: 1208 and APPFMT go to the header, and the descriptor comes back with 0 and KJDEAD.
    md.CodedCharSetId = 1208;
    std::memcpy(md.Format, "APPFMT  ", 8);
    ASSERT_EQ(DeadLetter("payload", c.reason, &md), 0u);
    EXPECT_EQ(md.Encoding, 546);
    EXPECT_EQ(md.CodedCharSetId, 0);
    EXPECT_EQ(std::string(md.Format, 8), "KJDEAD  ");
    KJMD dead{};
    const std::string got = GetFrom("DEAD.Q", &dead);
    ASSERT_EQ(got.size(), 172u + 7u);
    KJDLH dlh;
    std::memcpy(&dlh, got.data(), sizeof dlh);
    EXPECT_EQ(std::string(dlh.StrucId, 4), "DLH ");
    EXPECT_EQ(dlh.Version, 1);
    EXPECT_EQ(dlh.Reason, c.recorded) << std::hex << c.reason;
    EXPECT_EQ(kjmtest::Trimmed(dlh.DestQName), "GONE.Q");
    EXPECT_EQ(kjmtest::Trimmed(dlh.DestQMgrName), "QM.FAR");
    EXPECT_EQ(dlh.Encoding, 546);
    EXPECT_EQ(dlh.CodedCharSetId, 1208);
    EXPECT_EQ(std::string(dlh.Format, 8), "APPFMT  ");
    EXPECT_EQ(dlh.PutApplType, 7);
    // The header's name field has 28 characters and the queue manager's name can have 48, so only
    // the first 28 are compared.
    EXPECT_EQ(kjmtest::Trimmed(dlh.PutApplName, 28), kjmtest::Trimmed(qmgr_->Attributes.QMgr.ObjectName, 28));
    for (char ch : std::string(dlh.PutDate, 8) + std::string(dlh.PutTime, 8)) EXPECT_TRUE(ch >= '0' && ch <= '9');
    EXPECT_EQ(got.substr(172), "payload");
    EXPECT_EQ(std::string(dead.Format, 8), "KJDEAD  ");
  }
}

TEST_F(Reports, ADeadLetterPutNeedsALocalDeadLetterQueueReachedDirectly) {
  ASSERT_NE(DefineAlias("DEAD.ALIAS", "DEAD.Q"), nullptr);
  struct Step {
    const char *dlq;
    ReturnCode expected;
    bool logged;
  };
  // The order matters, because the log is searched from the start of the test: the step that must
  // not log comes first. DEAD.ALIAS leads to a local queue that could take the message and is
  // refused all the same.
  for (const Step c : {Step{"", 0x00807311u, false}, Step{"DEAD.ALIAS", 0x10007306u, true}}) {
    NameDeadLetterQueue(c.dlq);
    KJMD md = kjmtest::DefaultDescriptor();
    EXPECT_EQ(DeadLetter("lost", 2053, &md), c.expected) << c.dlq;
    EXPECT_EQ(ErrorLogs().find("AKJ7306") != std::string::npos, c.logged) << c.dlq;
  }
  EXPECT_NE(ErrorLogs().find("DEAD.ALIAS"), std::string::npos) << "the queue named in the message";
  KJMD none{};
  int32_t reason = 0;
  EXPECT_EQ(GetFrom("DEAD.Q", &none, &reason), "");
  EXPECT_EQ(reason, 2033) << "nothing reached the queue behind the alias";
}

// A message that starts with a distribution header of n destinations (all REPLY.Q's peers) and
// their records of the given fields: record i's message identifier is "dest-<i>" padded, its
// correlation identifier "corr-<i>".
std::string WithDistributionHeader(int32_t n, uint32_t fields, int32_t flags, const std::string &payload) {
  const uint32_t recordLength = kqiPutMsgRecLength(fields);
  KJDH dh{};
  std::memcpy(dh.StrucId, "DH  ", 4);
  dh.Version = 1;
  // The structure length counts the header, n object records and n message records, but not the
  // payload, which starts right behind it.
  dh.StrucLength = static_cast<int32_t>(sizeof dh + n * (sizeof(KJOR) + recordLength));
  dh.Encoding = 546;
  dh.CodedCharSetId = 850;
  std::memcpy(dh.Format, "KJSTR   ", 8);
  dh.Flags = flags;
  dh.PutMsgRecFields = static_cast<int32_t>(fields);
  dh.RecsPresent = n;
  dh.ObjectRecOffset = sizeof dh;
  // The message records follow the last object record, so their offset grows with n. The loops
  // below must append in the same order as the offsets say.
  dh.PutMsgRecOffset = static_cast<int32_t>(sizeof dh + n * sizeof(KJOR));
  std::string out(reinterpret_cast<const char *>(&dh), sizeof dh);
  // The two padded names together have to fill one `KJOR` exactly, because the offsets above are
  // counted in whole records.
  for (int32_t i = 0; i < n; ++i) out += kjmtest::Padded("DEST.Q" + std::to_string(i)) + kjmtest::Padded("QM.FAR");
  for (int32_t i = 0; i < n; ++i) {
    // Starts as zero bytes, so a field in the mask that is not filled below reads as zeros.
    std::string record(recordLength, '\0');
    // The place of a field within a record depends on which fields are present, so it is asked for
    // with the same mask that gave the record length.
    if (fields & kqiPMR_MSG_ID) record.replace(kqiPutMsgRecOffset(fields, kqiPMR_MSG_ID), 24, kjmtest::Padded("dest-" + std::to_string(i), 24));
    if (fields & kqiPMR_CORREL_ID)
      record.replace(kqiPutMsgRecOffset(fields, kqiPMR_CORREL_ID), 24, kjmtest::Padded("corr-" + std::to_string(i), 24));
    out += record;
  }
  return out + payload;
}

TEST_F(Reports, AnExpiredMessageWithADistributionHeaderGetsAnExpiryReportPerDestination) {
  struct Row {
    const char *name;
    uint32_t fields;
    int32_t flags, report;
    const char *msgId;   // what each report's message identifier is: "dest" (record i's), "new"
    const char *correl;  // its correlation identifier: "dest", "message" (the expired one's), "new"
  };
  // Without 0x80 a report gets a new identifier; with it, the one from the destination's record.
  // Without 0x40 it is correlated by the destination's message identifier; with it, by the expired
  // message's correlation identifier. In the third row there are no records to take an identifier
  // from, so both are new.
  const Row rows[] = {
      {"identifiers not passed: each destination's own correlates", kqiPMR_MSG_ID, 0, 0, "new", "dest"},
      {"both passed", kqiPMR_MSG_ID, 0, 0x80 | 0x40, "dest", "message"},
      {"no records, identifiers made at the receiver", 0, kqiDH_NEW_MSG_IDS, 0, "new", "new"},
      {"only the correlation identifier passed", kqiPMR_MSG_ID, 0, 0x40, "new", "message"},
  };
  constexpr int32_t kDestinations = 3, kExpiryReport = 0x200000;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    KJMD md = kjmtest::DefaultDescriptor();
    std::memcpy(md.Format, "KJHDIST ", 8);
    md.Report = kExpiryReport | row.report;
    md.Expiry = 1;  // a tenth of a second
    std::memcpy(md.CorrelId, "the-message's-correl-id!", 24);
    kqaSetCharField(md.ReplyToQ, 48, "REPLY.Q");
    ASSERT_EQ(PutTo("APP.Q", WithDistributionHeader(kDestinations, row.fields, row.flags, "body"), &md),
              (Outcome{0, 0}));
    // 150 ms outlasts the tenth of a second the message lives. The get from APP.Q has to come
    // before the reports are read, since it is the step that meets the expired message.
    usleep(150000);
    KJMD got{};
    int32_t reason = 0;
    EXPECT_EQ(GetFrom("APP.Q", &got, &reason), "");
    EXPECT_EQ(reason, 2033) << "expired, and gone";
    std::vector<std::string> ids, correls;
    // The reports are expected in the order of the records: the first got must belong to record 0,
    // the next to record 1.
    for (int32_t i = 0; i < kDestinations; ++i) {
      KJMD report{};
      reason = 0;
      GetFrom("REPLY.Q", &report, &reason);
      ASSERT_EQ(reason, 0) << "report " << i;
      EXPECT_EQ(report.MsgType, 4);
      EXPECT_EQ(report.Feedback, 258);
      const std::string id(reinterpret_cast<char *>(report.MsgId), 24), correl(reinterpret_cast<char *>(report.CorrelId), 24);
      const std::string dest = kjmtest::Padded("dest-" + std::to_string(i), 24);
      if (std::string(row.msgId) == "dest")
        EXPECT_EQ(id, dest);
      else
        EXPECT_EQ(id.substr(0, 4), "AKJ ") << "a new identifier";
      if (std::string(row.correl) == "dest")
        EXPECT_EQ(correl, dest);
      else if (std::string(row.correl) == "message")
        EXPECT_EQ(correl, "the-message's-correl-id!");
      else
        EXPECT_EQ(correl.substr(0, 4), "AKJ ") << "a new identifier";
      ids.push_back(id);
      correls.push_back(correl);
    }
    // Holds for passed identifiers, which differ by their number, and for new ones, so one new
    // identifier must not serve several reports.
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    reason = 0;
    KJMD none{};
    // One more get than there were destinations. It proves there is no extra report and that the
    // next row starts with an empty reply queue.
    EXPECT_EQ(GetFrom("REPLY.Q", &none, &reason), "");
    EXPECT_EQ(reason, 2033) << "one report per destination";
  }
  // Reports the reply queue cannot take go to the dead-letter queue, each behind its header.
  NameDeadLetterQueue("DEAD.Q");
  KJMD md = kjmtest::DefaultDescriptor();
  std::memcpy(md.Format, "KJHDIST ", 8);
  md.Report = kExpiryReport;
  md.Expiry = 1;
  kqaSetCharField(md.ReplyToQ, 48, "NO.SUCH.Q");
  // Two destinations whose reports find no reply queue must give two dead letters, not one for the
  // whole message.
  ASSERT_EQ(PutTo("APP.Q", WithDistributionHeader(2, kqiPMR_MSG_ID, 0, "body"), &md), (Outcome{0, 0}));
  usleep(150000);
  KJMD got{};
  EXPECT_EQ(GetFrom("APP.Q", &got), "");
  for (int32_t i = 0; i < 2; ++i) {
    KJMD dead{};
    const std::string letter = GetFrom("DEAD.Q", &dead);
    ASSERT_GE(letter.size(), 172u) << "dead letter " << i;
    KJDLH dlh;
    std::memcpy(&dlh, letter.data(), sizeof dlh);
    EXPECT_EQ(dlh.Reason, 2085);
    // The destination in the header is the reply queue the report could not reach, and not the
    // DEST.Q0 or DEST.Q1 the report is about.
    EXPECT_EQ(kjmtest::Trimmed(dlh.DestQName), "NO.SUCH.Q");
    EXPECT_EQ(dead.Feedback, 258);
  }
}

}  // namespace
