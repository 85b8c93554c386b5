// A bag's contents in the trace: every item with its position, selector and
// value, the bytes of strings, and never the value of a channel password,
// whether the bag is traced on its own or after a message was read into it.
#include <unistd.h>

#include <cstring>
#include <string>

#include "bag_fixture.h"
#include "common_services.h"
#include "control_blocks.h"
#include "trace.h"

namespace {

using namespace kjaitest;

constexpr char kSecret[] = "S3CRET.PASSWORD";

using BagTrace = BagTraceTest;

TEST_F(BagTrace, TheContentsShowEveryItemButNeverAChannelPassword) {
  // The contents are traced at the detailed level only.
  TraceOn(xtrOPT_ALL | xtrOPT_DETAIL);

  DataBag *bag = CreateInternal(KJCBO_NONE);
  Result r;
  zaiAddInteger(bag, KJIA_Q_TYPE, KJQT_LOCAL, &r.cc, &r.rc);
  zaiAddString(bag, KJCA_Q_DESC, 13, "VISIBLE.DESCR", 819, &r.cc, &r.rc);
  zaiAddString(bag, KJCACF_CHANNEL_PASSWORD, sizeof kSecret - 1, kSecret, 819, &r.cc, &r.rc);
  ASSERT_EQ(r, kOk);
  zaiTraceBagContents(zaiCOMPONENT, xtrFID_INDEX(KJFN_zaiDisplayBag), bag);

  // The same items read from a message are traced once the message is read.
  const std::string secret(kSecret);
  std::string message(36 + 16 + 36, '\0');
  const int32_t header[] = {KJCFT_RESPONSE, 36, 1, KJCMD_INQUIRE_Q, 1, 1, 0, 0, 2};
  const int32_t integer[] = {KJCFT_INTEGER, 16, KJIA_Q_TYPE, KJQT_LOCAL};
  const int32_t string[] = {KJCFT_STRING, 36, KJCACF_CHANNEL_PASSWORD, 819, static_cast<int32_t>(secret.size())};
  std::memcpy(message.data(), header, sizeof header);
  std::memcpy(message.data() + 36, integer, sizeof integer);
  std::memcpy(message.data() + 52, string, sizeof string);
  std::memcpy(message.data() + 72, secret.data(), secret.size());
  DataBag *read = CreateInternal(KJCBO_NONE);
  zaiPCFMsgToBag(static_cast<int32_t>(message.size()), message.data(), read, &r.cc, &r.rc);
  ASSERT_EQ(r, kOk);

  const std::string trace = TraceOff();
  ASSERT_FALSE(trace.empty());
  for (const char *text : {"Bag Details", "Size:11", "Index: Selector: Value:", "  8      20       (1)",
                           "  9      2013      ccsid: 819   String->", "VISIBLE.DESCR",
                           "  10     3518      ccsid: 819   String->", "********", "Size:10"})
    EXPECT_NE(trace.find(text), std::string::npos) << text;
  EXPECT_EQ(trace.find(kSecret), std::string::npos) << "the password is in the trace";
}

}  // namespace
