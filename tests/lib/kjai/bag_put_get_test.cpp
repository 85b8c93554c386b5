// How a get into a bag grows its buffer when the message does not fit, and
// what a put of a bag hands the call interface: the program's own KJGET and
// KJPUT (the executable's definitions come before libkjm's for every caller in
// the process) answer from a script, as a queue manager would for a message
// that conversion lengthens, and record what each call was asked, so the
// attempts and what they restored are seen one by one.
#include <cstring>
#include <string>
#include <vector>

#include "bag_fixture.h"
#include "kjmbag.h"

namespace {

struct Answer {
  int32_t cc, rc, length;  // the length: of the message, or of the data returned
};
struct Asked {
  int32_t bufferLength;
  unsigned char msgIdFirst, correlIdFirst;
  int32_t encoding, ccsid, options;
};

std::vector<Answer> script;
std::vector<Asked> asked;
std::string message;  // what a successful get returns
std::string put;      // what the last put was given
int32_t putCount = 0;

}  // namespace

extern "C" void KJPUT(KJHCONN, KJHOBJ, KJMD *, KJPMO *, int32_t bufferLength, void *buffer, int32_t *compCode,
                      int32_t *reason) {
  ++putCount;
  put.assign(static_cast<const char *>(buffer), static_cast<size_t>(bufferLength));
  *compCode = 0;
  *reason = 0;
}

extern "C" void KJGET(KJHCONN, KJHOBJ, KJMD *md, KJGMO *gmo, int32_t bufferLength, void *buffer,
                      int32_t *dataLength, int32_t *compCode, int32_t *reason) {
  asked.push_back({bufferLength, md->MsgId[0], md->CorrelId[0], md->Encoding, md->CodedCharSetId, gmo->Options});
  const Answer a = asked.size() <= script.size() ? script[asked.size() - 1] : Answer{2, KJRC_NO_MSG_AVAILABLE, 0};
  *compCode = a.cc;
  *reason = a.rc;
  *dataLength = a.length;
  // What a get changes: the identifiers of the message it looked at, and its encoding and CCSID.
  std::memset(md->MsgId, 'm', 24);
  std::memset(md->CorrelId, 'c', 24);
  md->Encoding = 273;
  md->CodedCharSetId = 500;
  if (a.cc == 0) {
    md->Encoding = KJENC_NATIVE;
    md->CodedCharSetId = 1208;
    std::memcpy(md->Format, KJFMT_PCF, 8);
    std::memcpy(buffer, message.data(), std::min(message.size(), static_cast<size_t>(bufferLength)));
  }
}

namespace {

using namespace kjaitest;

class BagPutGet : public BagTest {};

TEST_F(BagPutGet, AMessageLongerThanTheBufferIsGotAgainAtItsLengthAndThenAtThreeTimesIt) {
  // A message of one string: header and a KJCFST of 9944 bytes, 10,000 in all.
  message.assign(36 + 20 + 9944, 'x');
  const int32_t header[] = {KJCFT_USER, 36, 1, 0, 1, 1, 0, 0, 1};
  const int32_t string[] = {KJCFT_STRING, 20 + 9944, 2001, 1208, 9944};
  std::memcpy(message.data(), header, sizeof header);
  std::memcpy(message.data() + 36, string, sizeof string);
  constexpr int32_t kFailed = 1;  // the call interface answers 2080 as a warning
  struct Row {
    const char *what;
    int32_t options;
    std::vector<Answer> script;
    Result result;
    std::vector<int32_t> lengths;  // of the buffers the gets were given
  };
  const std::vector<Row> rows = {
      {"got on the second get at its length", KJGMO_NO_SYNCPOINT,
       {{kFailed, KJRC_TRUNCATED_MSG_FAILED, 10000}, {0, 0, 10000}}, kOk, {4096, 10000}},
      {"grown by conversion: at three times its length", KJGMO_NO_SYNCPOINT | KJGMO_CONVERT,
       {{kFailed, KJRC_TRUNCATED_MSG_FAILED, 10000}, {kFailed, KJRC_TRUNCATED_MSG_FAILED, 10000}, {0, 0, 10000}},
       kOk, {4096, 10000, 30000}},
      {"not even three times: 2080 returned", KJGMO_NO_SYNCPOINT | KJGMO_CONVERT,
       {{kFailed, KJRC_TRUNCATED_MSG_FAILED, 10000},
        {kFailed, KJRC_TRUNCATED_MSG_FAILED, 10000},
        {kFailed, KJRC_TRUNCATED_MSG_FAILED, 10000}},
       {kFailed, KJRC_TRUNCATED_MSG_FAILED}, {4096, 10000, 30000}},
      {"a failure other than the length", KJGMO_NO_SYNCPOINT, {{2, KJRC_NO_MSG_AVAILABLE, 0}},
       Failed(KJRC_NO_MSG_AVAILABLE), {4096}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    script = row.script;
    asked.clear();
    const KJHBAG bag = Create(KJCBO_NONE);
    KJMD md = KJMD_DEFAULT;
    std::memset(md.MsgId, 'A', 24);
    std::memset(md.CorrelId, 'B', 24);
    md.CodedCharSetId = 819;
    KJGMO gmo = KJGMO_DEFAULT;
    gmo.Options = row.options;
    Result r;
    kjGetBag(1, 1, &md, &gmo, bag, &r.cc, &r.rc);
    EXPECT_EQ(r, row.result);
    std::vector<int32_t> lengths;
    for (const Asked &a : asked) lengths.push_back(a.bufferLength);
    EXPECT_EQ(lengths, row.lengths);
    // Every get looks for the message the caller asked for, converted as the caller asked.
    for (const Asked &a : asked) {
      EXPECT_EQ(a.msgIdFirst, 'A');
      EXPECT_EQ(a.correlIdFirst, 'B');
      if (row.options & KJGMO_CONVERT) {
        EXPECT_TRUE(a.encoding == KJENC_NATIVE && a.ccsid == 819);
      }
      EXPECT_EQ(a.options, row.options);
    }
    int32_t length = -1;
    kjInquireString(bag, 2001, 0, 0, nullptr, &length, nullptr, &r.cc, &r.rc);
    EXPECT_EQ(length, row.result == kOk ? 9944 : -1);
  }

  // Without a bag the message is taken whatever its length, and its truncation is no warning.
  script = {{1, KJRC_TRUNCATED_MSG_ACCEPTED, 10000}};
  asked.clear();
  KJMD md = KJMD_DEFAULT;
  KJGMO gmo = KJGMO_DEFAULT;
  gmo.Options = KJGMO_NO_SYNCPOINT;
  Result r;
  kjGetBag(1, 1, &md, &gmo, KJHB_NONE, &r.cc, &r.rc);
  EXPECT_EQ(r, kOk);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].bufferLength, 0);
  EXPECT_EQ(asked[0].options, KJGMO_NO_SYNCPOINT | KJGMO_ACCEPT_TRUNCATED_MSG);
  EXPECT_EQ(gmo.Options, KJGMO_NO_SYNCPOINT) << "the caller's options are given back";
}

// A put hands over the whole message the bag becomes, one put whatever its length; bad arguments none.
TEST_F(BagPutGet, APutGivesTheWholeMessageOnceAndNothingForBadArguments) {
  const KJHBAG bag = Create(KJCBO_NONE);
  const std::string text(4944, 'T');  // a message of 5000 bytes: longer than a first buffer of 4096
  Result r;
  kjAddString(bag, 2001, static_cast<int32_t>(text.size()), text.data(), &r.cc, &r.rc);
  std::string expected(5000, '\0');
  int32_t length = 0;
  kjBagToBuffer(KJHB_NONE, bag, 5000, expected.data(), &length, &r.cc, &r.rc);
  ASSERT_EQ(r, kOk);
  KJMD md = KJMD_DEFAULT, other = KJMD_DEFAULT, text_format = KJMD_DEFAULT;
  std::memcpy(md.Format, KJFMT_PCF, 8);
  other = md;
  other.Encoding = 273;
  std::memcpy(text_format.Format, KJFMT_STRING, 8);
  KJPMO pmo = KJPMO_DEFAULT;
  const struct {
    const char *what;
    KJHBAG bag;
    KJMD *md;
    Result result;
  } rows[] = {
      {"no bag", KJHB_NONE, &md, Failed(KJRC_HBAG_ERROR)},
      {"no descriptor", bag, nullptr, Failed(KJRC_MD_ERROR)},
      {"another encoding", bag, &other, Failed(KJRC_ENCODING_NOT_SUPPORTED)},
      {"a text format", bag, &text_format, Failed(KJRC_FORMAT_NOT_SUPPORTED)},
      {"a bag of 5000 bytes", bag, &md, kOk},
  };
  for (const auto &row : rows) {
    putCount = 0;
    put.clear();
    kjPutBag(1, 1, row.md, &pmo, row.bag, &r.cc, &r.rc);
    EXPECT_EQ(r, row.result) << row.what;
    EXPECT_EQ(putCount, row.result == kOk ? 1 : 0) << row.what;
  }
  EXPECT_EQ(put, expected);
  EXPECT_EQ(std::string(md.Format, 8), KJFMT_PCF) << "the caller's format stays";
}

// The checks before any get, in their order.
TEST_F(BagPutGet, ArgumentsAreCheckedBeforeAnyGet) {
  const KJHBAG bag = Create(KJCBO_NONE);
  DataBag *system = CreateInternal(KJCBO_SYSTEM_BAG);
  KJMD md = KJMD_DEFAULT, other = KJMD_DEFAULT;
  other.Encoding = 273;
  KJGMO gmo = KJGMO_DEFAULT, convert = KJGMO_DEFAULT, truncated = KJGMO_DEFAULT;
  convert.Options = KJGMO_CONVERT;
  truncated.Options = KJGMO_ACCEPT_TRUNCATED_MSG;
  const struct {
    const char *what;
    KJHBAG bag;
    KJMD *md;
    KJGMO *gmo;
    Result result;
  } rows[] = {
      {"a made-up bag", 77777, &md, &gmo, Failed(KJRC_HBAG_ERROR)},
      {"a system bag", system->Handle, &md, &gmo, Failed(KJRC_SYSTEM_BAG_NOT_ALTERABLE)},
      {"no descriptor", bag, nullptr, &gmo, Failed(KJRC_MD_ERROR)},
      {"no get options", bag, &md, nullptr, Failed(KJRC_GMO_ERROR)},
      {"conversion from another encoding", bag, &other, &convert, Failed(KJRC_ENCODING_NOT_SUPPORTED)},
      {"truncated messages accepted", bag, &md, &truncated, Failed(KJRC_OPTIONS_ERROR)},
  };
  for (const auto &row : rows) {
    asked.clear();
    Result r;
    kjGetBag(1, 1, row.md, row.gmo, row.bag, &r.cc, &r.rc);
    EXPECT_EQ(r, row.result) << row.what;
    EXPECT_TRUE(asked.empty()) << row.what;
  }
}

}  // namespace
