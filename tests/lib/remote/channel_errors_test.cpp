// The channel error record: which failure stays, how its texts are kept, where
// rrxReportError writes it, and how a conversation's failure reaches the work area.
#include "work_area/channel_work_area.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "channel_fixture.h"
#include "conversations/conversations.h"
#include "kjm_rc.h"
#include "session/channel_session.h"

namespace {

using channeltest::ChannelTest;

class ChannelErrors : public ChannelTest {
 protected:
  // Everything rrxReportError wrote: (standard error, error logs).
  std::pair<std::string, std::string> Report(ChannelErrorRecord *record, uint32_t destination) {
    std::string errFile = path("stderr.txt");
    fflush(stderr);
    int saved = dup(2);
    int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
    rrxReportError(xcsIC_SYSTEM_SUBPOOL, record, destination);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return {kjmtest::ReadFile(errFile), ErrorLogs()};
  }
  std::string ErrorLogs() {
    std::string all;
    for (const char *f : {"errors/AKJERR01.LOG", "qmgrs/@SYSTEM/errors/AKJERR01.LOG"}) all += kjmtest::ReadFile(path(f));
    return all;
  }
  static size_t Count(const std::string &text, const std::string &word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
  }
};

TEST_F(ChannelErrors, TheFirstFailureStaysAndAWarningGivesWay) {
  struct {
    uint32_t first;
    uint32_t second;
    uint32_t kept;
  } cases[] = {
      {rrcE_CONNECTION_CLOSED, rrcE_SEND_FAILED, rrcE_CONNECTION_CLOSED},
      {rrcW_BAD_LISTENER_PARM_FORMAT, rrcE_SEND_FAILED, rrcE_SEND_FAILED},
      {rrcW_BAD_LISTENER_PARM_FORMAT, 0x10009501, 0x10009501},
      {rrcE_SEND_FAILED, rrcW_BAD_LISTENER_PARM_FORMAT, rrcE_SEND_FAILED},
      {0x40406109, rrcE_SEND_FAILED, 0x40406109},
      {rrcI_DISCINTERVAL_EXPIRED, rrcE_SEND_FAILED, rrcI_DISCINTERVAL_EXPIRED},
  };
  for (const auto &c : cases) {
    ChannelErrorRecord r;
    rrxInitErrorRecord(&r);
    rrxError(&r, c.first, 1, 2, -1, "first", 0, nullptr, 0, nullptr);
    rrxError(&r, c.second, 3, 4, -1, "second", -1, "more", 0, nullptr);
    EXPECT_EQ(r.Code, c.kept) << std::hex << c.first << " then " << c.second;
    bool firstKept = c.kept == c.first;
    EXPECT_EQ(r.Number1, firstKept ? 1 : 3);
    EXPECT_EQ(std::string(r.Text1), firstKept ? "first" : "second");
    EXPECT_EQ(std::string(r.Text2), firstKept ? "" : "more");
  }
}

TEST_F(ChannelErrors, TextsAreCutTo255AndLoseTrailingBlanks) {
  std::string longText(300, 'a');
  struct {
    const char *text;
    int32_t length;
    std::string kept;
  } cases[] = {
      {longText.c_str(), -1, std::string(255, 'a')},
      {longText.c_str(), 300, std::string(255, 'a')},
      {"abc   ", 6, "abc"},
      {"abc\0\0x", 5, "abc"},
      {"      ", 6, ""},
      {"abcdef", 3, "abc"},
      {"abc", 0, ""},
      {nullptr, 5, ""},
  };
  for (const auto &c : cases) {
    ChannelErrorRecord r;
    rrxInitErrorRecord(&r);
    rrxError(&r, rrcE_SEND_FAILED, 0, 0, 0, nullptr, 0, nullptr, c.length, c.text);
    EXPECT_EQ(std::string(r.Text3), c.kept) << c.length;
    EXPECT_EQ(r.Text3Length, c.kept.size());
  }
}

TEST_F(ChannelErrors, ReportsGoWhereTheCodeBelongsAndClearOnlyTheCode) {
  // An internal code without a message of its own is reported as 9546, the code its first insert.
  ChannelErrorRecord r;
  rrxInitErrorRecord(&r);
  rrxError(&r, 0x20806034, 7, 0, -1, "text", 0, nullptr, 0, nullptr);
  auto [err, log] = Report(&r, 0xF0000002);
  EXPECT_EQ(Count(log, "AKJ9546"), 1u) << log;
  EXPECT_NE(log.find("20806034"), std::string::npos) << log;
  EXPECT_EQ(Count(err, "AKJ9546"), 1u) << err;
  EXPECT_EQ(r.Code, 0u);
  EXPECT_EQ(r.Number1, 0x20806034);
  EXPECT_EQ(std::string(r.Text1), "text") << "the texts stay";

  // A code of the standard-error list goes there once and nowhere else.
  rrxError(&r, rrcE_QM_RUNNING, 0, 0, -1, "QM1", 0, nullptr, 0, nullptr);
  std::tie(err, log) = Report(&r, 0xF0000002);
  EXPECT_EQ(Count(err, "AKJ9596"), 1u) << err;
  EXPECT_EQ(Count(log, "AKJ9596"), 0u) << log;

  // Destination 0: the error log once, and nothing on standard error.
  rrxError(&r, rrcE_CONNECTION_CLOSED, 0, 0, -1, "partner.example", 0, nullptr, 0, nullptr);
  std::tie(err, log) = Report(&r, 0);
  EXPECT_EQ(Count(log, "AKJ9209"), 1u) << log;
  EXPECT_NE(log.find("partner.example"), std::string::npos);
  EXPECT_EQ(err, "");

  // Nothing recorded: nothing written. The record takes the next failure.
  std::string before = log;
  std::tie(err, log) = Report(&r, 0xF0000002);
  EXPECT_EQ(log, before);
  EXPECT_EQ(err, "");
  rrxError(&r, rrcE_SEND_FAILED, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  EXPECT_EQ(r.Code, rrcE_SEND_FAILED);
}

TEST_F(ChannelErrors, AConversationFailureMovesIntoAWorkAreaThatHoldsNone) {
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, "QM1");
  EXPECT_EQ(std::string(wa.QMgrName, 48), "QM1" + std::string(45, ' '));
  EXPECT_EQ(wa.Hconn, -1);
  EXPECT_EQ(wa.Config.Loaded, 0);
  EXPECT_EQ(wa.Config.MaxChannels, -1);
  ChannelErrorRecord convError;
  rrxInitErrorRecord(&convError);
  Conversation conv{};
  conv.Error = &convError;
  ChannelSession session{};
  session.Conv = &conv;
  wa.Session = &session;

  rrxError(&convError, rrcE_CONNECTION_CLOSED, 0, 0, -1, "peer", -1, "TCP/IP", 0, nullptr);
  rriCommsError(&wa, rrcE_CONNECTION_CLOSED);
  EXPECT_EQ(wa.Error.Code, rrcE_CONNECTION_CLOSED);
  EXPECT_EQ(std::string(wa.Error.Text1), "peer");
  EXPECT_EQ(convError.Code, 0u);
  EXPECT_EQ(convError.Forwarded, 1);
  // Once forwarded, the transport's later reports do not overwrite it there.
  cciReportError(&conv, rrcE_SEND_FAILED, 0, 0, "peer", "TCP/IP", "(write)");
  EXPECT_EQ(convError.Code, 0u);

  // A work area with a failure of its own keeps it.
  ChannelErrorRecord other;
  rrxInitErrorRecord(&other);
  rrxError(&other, rrcE_SEND_FAILED, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  conv.Error = &other;
  rriCommsError(&wa, 0);
  EXPECT_EQ(wa.Error.Code, rrcE_CONNECTION_CLOSED);
  EXPECT_EQ(other.Code, rrcE_SEND_FAILED);
}

TEST_F(ChannelErrors, CaseChangesOnlyTheBytesAsked) {
  char text[] = "User1x";
  cccUpper(text, 5);
  EXPECT_STREQ(text, "USER1x");
  cccLower(text, 6);
  EXPECT_STREQ(text, "user1x");
}

}  // namespace
