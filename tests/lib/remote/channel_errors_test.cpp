// The channel error record: which failure stays, how its texts are kept, where
// rrxReportError writes it, and how a conversation's failure reaches the work area.
#include "work_area/channel_work_area.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "channel_fixture.h"
#include "conversations/conversations.h"
#include "kjm_rc.h"
#include "session/channel_session.h"

namespace {

using channeltest::ChannelTest;

// Checks the error record that channel code fills in, from the first failure recorded to the text
// an operator reads. A failure enters through rrxError, may move from a conversation to the work
// area through rriCommsError, and leaves through rrxReportError, which clears the code so that the
// record can take another. The fixture catches what the report writes by pointing standard error
// at a file for the length of the call and reading the error logs afterwards. The standard error
// text is that of one call, while the logs build up within a test until it deletes them.
class ChannelErrors : public ChannelTest {
 protected:
  // Everything rrxReportError wrote: (standard error, error logs).
  std::pair<std::string, std::string> Report(ChannelErrorRecord *record, uint32_t destination) {
    std::string errFile = path("stderr.txt");
    // Text still in the buffer belongs to the real standard error and must leave before descriptor
    // 2 is redirected. The second flush matters in the same way: without it, the report's own text
    // could come out after the descriptor is restored and be missing from the file.
    fflush(stderr);
    int saved = dup(2);
    int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Descriptor 2 itself is replaced, not just the stream, so output written straight to the
    // descriptor is caught as well. The saved copy puts it back afterwards.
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
    // Whichever of the two logs a message goes to, it is found in the joined text. A count of 1
    // therefore also proves that it was not written to both.
    for (const char *f : {"errors/AKJERR01.LOG", "qmgrs/@SYSTEM/errors/AKJERR01.LOG"}) all += kjmtest::ReadFile(path(f));
    return all;
  }
  static size_t Count(const std::string &text, const std::string &word) {
    size_t n = 0;
    // The search moves on by one character after each hit.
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
    // A length of -1 means that the text ends at its NUL. The two calls use different numbers and
    // texts, so the checks can tell which call each part of the record came from.
    rrxError(&r, c.first, 1, 2, -1, "first", 0, nullptr, 0, nullptr);
    rrxError(&r, c.second, 3, 4, -1, "second", -1, "more", 0, nullptr);
    EXPECT_EQ(r.Code, c.kept) << std::hex << c.first << " then " << c.second;
    // Numbers and texts must belong to the code that stayed. When a warning is followed by a
    // failed send, the record holds 3, second and more; when the failure came first, it keeps 1,
    // first and an empty second text.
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
    // Only the third text is used here, with each row's length. Trailing NULs inside the given
    // length go the same way as blanks: 5 bytes of abc and two NULs leave abc. A length of 0 or a
    // null pointer gives an empty text, and 300 letters are cut to 255 whether the length is given
    // or found.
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
  // A code of 0 marks the record as free. The reported code has moved to Number1 in place of the 7
  // recorded there, because message 9546 shows it as its first insert.
  EXPECT_EQ(r.Code, 0u);
  EXPECT_EQ(r.Number1, 0x20806034);
  EXPECT_EQ(std::string(r.Text1), "text") << "the texts stay";

  // A code of the standard-error list goes there once and nowhere else.
  rrxError(&r, rrcE_QM_RUNNING, 0, 0, -1, "QM1", 0, nullptr, 0, nullptr);
  std::tie(err, log) = Report(&r, 0xF0000002);
  // Standard error is caught afresh for each report, so this count covers the last call alone. The
  // log holds everything since the start of the test, so later counts there work only because each
  // step uses a new message number.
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

// Every code the channel code records or returns reaches the error log as a text of its own,
// never as the catalogue's stand-in 6090. Where a row gives the inserts its code records, the
// text must show each of them: an operator who reads the log learns the channel, queue or
// reason that failed, not only a number.
TEST_F(ChannelErrors, EveryCodeTheChannelsRecordIsLoggedWithATextOfItsOwn) {
  // A number of 0 or a null text means that the row makes no claim about that insert. Many rows
  // give only a code, and for these just the message number is checked.
  struct Row {
    uint32_t code;
    int32_t number1 = 0, number2 = 0;
    const char *text1 = nullptr, *text2 = nullptr;
  };
  const char *channel = "TO.PARTNER";
  const char *pad = "%CHLBATCH.4";
  const Row rows[] = {
      {rrcI_NORMAL_CHANNEL_END}, {rrcI_CHANNEL_START}, {rrcI_CHAD_OK},
      {rrcI_DISCINTERVAL_EXPIRED, 0, 0, channel},
      {rrcW_BAD_LISTENER_PARM_FORMAT}, {rrcW_NO_REPOSITORY_STORAGE},
      {rrcW_CHANNEL_CHANGED},
      {rrcI_CHANNEL_CLOSED, 0, 0, channel},
      {rrcW_CHANNEL_NOT_ACTIVE},
      {rrcW_BAD_INIT_PARM_FORMAT, 0, 0, "runkjchl"},
      {rrcI_QM_TERMINATING}, {rrcI_MSGS_PUT_TO_DLQ}, {rrcI_MSG_PUT_TO_DLQ},
      {rrcE_INVALID_EXIT_RESPONSE}, {rrcE_INVALID_EXIT_RESPONSE2}, {rrcE_INVALID_EXIT_BUF_ADDR},
      {rrcE_INVALID_EXIT_DATALEN}, {rrcE_EXIT_ERROR}, {rrcE_EXIT_DATALEN_GT_AGENTBL}, {rrcE_EXIT_DATALEN_GT_EXITBL},
      {rrcE_ALLOCATE_FAILED}, {rrcE_HOST_NOT_AVAILABLE}, {rrcE_INVALID_CONFIGURATION}, {rrcE_INVALID_ENTRY},
      {rrcE_SEND_FAILED}, {rrcE_BAD_DATA_RECEIVED}, {rrcE_RECEIVE_FAILED}, {rrcE_CONNECTION_CLOSED},
      {rrcE_NO_STORAGE, 4096},
      {rrcE_SOCKET_ERROR}, {rrcE_COMMUNICATIONS_ERROR}, {rrcE_BAD_PROTOCOL_TYPE}, {rrcE_NO_COMMS_MANAGER},
      {rrcE_LISTENER_NOT_STARTED}, {rrcE_LISTENER_BIND_FAILURE}, {rrcE_LISTENER_ACCEPT_FAILED},
      {rrcE_NO_COMMS_LIBRARY}, {rrcE_UNRECOGNISED_PROTOCOL}, {rrcE_NO_PROTOCOL_SPECIFIED}, {rrcE_UNEXPECTED_TOKEN},
      {rrcE_RESPONDER_NOT_STARTED},
      {rrcE_COMMS_ERROR_ERRNO, 0, 0, channel},
      {rrcE_Q_MGR_DOES_NOT_EXIST}, {rrcE_DEF_Q_MGR_DOES_NOT_EXIST}, {rrcE_CHAD_EXIT_NOT_LOADED},
      {rrcE_CHAD_SUPPRESSED_BY_EXIT, 277, 0, channel, "chadexit"},
      {rrcE_INVALID_ACTION_CODE, 90, 200, "Invalid action code"},
      {rrcE_REPOSITORY_ERROR}, {rrcE_INVALID_KJCD}, {rrcE_BAD_CHANNEL_TYPE}, {rrcE_BIND_FAILED},
      {rrcE_PROTOCOL_ERROR},
      {rrcE_MSGWRAP_DIFFERENT, 999999999, 88888},
      {rrcE_NOT_CONFIRMED, 0, 0, channel},
      {rrcE_CHANNEL_INDOUBT}, {rrcE_KJCONN_FAILED}, {rrcE_KJOPEN_FAILED}, {rrcE_KJGET_FAILED},
      {rrcE_KJPUT_FAILED},
      {rrcE_PING_INVALID, 3, 0, channel},
      {rrcE_STATUS_TABLE_FULL, 100, 0, "192.0.2.7(1414)"},
      {rrcE_CHANNEL_IN_USE}, {rrcE_FILE_ERROR}, {rrcE_FILE_NOT_FOUND}, {rrcE_CHANNEL_NOT_FOUND},
      {rrcE_REMOTE_CHANNEL_NOT_FOUND},
      {rrcE_STATUS_TABLE_ERROR, 0x20806034},
      {rrcE_REMOTE_PROTOCOL_ERROR}, {rrcE_REMOTE_QM_UNAVAILABLE}, {rrcE_REMOTE_QM_TERMINATING},
      {rrcE_MSG_SEQUENCE_ERROR}, {rrcE_MSG_NOT_RECEIVED}, {rrcE_KJINC_FAILED}, {rrcE_NOT_TRANSMISSION_Q},
      {rrcE_KJSET_FAILED}, {rrcE_CHANNEL_DISABLED}, {rrcE_USER_EXIT_INVALID}, {rrcE_TERMINATED_BY_EXIT},
      {rrcE_CHANNEL_NOT_AVAILABLE, 0, 0, "QM2.XMIT"},
      {rrcE_COMMIT_FAILED, 2009, 0, "runkjchl TO.PARTNER 192.0.2.7 00000000000000a1"},
      {rrcE_INVALID_CCSID}, {rrcE_STATUS_TABLE_CORRUPT}, {rrcE_UNEXPECTED_RETURN_CODE},
      {rrcE_BAD_REMOTE_CHANNEL_TYPE, 0, 0, channel},
      {rrcE_TRANS_Q_INHIBITED, 0, 0, "QM2.XMIT"},
      {rrcE_STOP_NOT_AVAILABLE, 0, 0, channel},
      {rrcE_PROTOCOL_NOT_SUPPORTED, 0, 0, "server.example(1414)"},
      {rrcE_SECURITY_NOT_RECEIVED, 0, 0, channel},
      {rrcE_NOT_AUTHORISED, 2, 2035},
      {rrcE_FILE_FORMAT_ERROR},
      {rrcE_SYNC_FILE_ERROR, 520, 0, "/var/kjm/qmgrs/QM1/AKJRSYNA.DAT"},
      {rrcE_QM_USER_INIT_ERROR},
      {rrcE_REMOTE_CHANNEL_UNAVAILABLE, 0, 0, channel},
      {rrcE_NO_DLQ}, {rrcE_INVALID_KJSERVER},
      {rrcE_INVALID_MESSAGE, 0, 0, "QM2.XMIT"},
      {rrcE_INVALID_MESSAGE, 2135, 0, "TARGET.Q", "KJSTR"},
      {rrcE_MAX_ACTIVE_CHANNELS, 7},
      {rrcE_INIT_TABLE_FULL, 3, 0, "SYSTEM.CHANNEL.INITQ"},
      {rrcE_CREATE_SCRATCHPAD_FAILED, 2071, 0, pad},
      {rrcE_OPEN_SCRATCHPAD_FAILED, 2085, 0, pad},
      {rrcE_UPDATE_SCRATCHPAD_FAILED, 2042, 0, pad},
      {rrcE_QUERY_SCRATCHPAD_FAILED, 2019, 0, pad},
      {rrcE_CLOSE_SCRATCHPAD_FAILED, 2018, 0, pad},
      {rrcE_PREPARE_SCRATCHPAD_FAILED, 2072, 0, pad},
      {rrcE_RESOLVE_SCRATCHPAD_FAILED, 2195, 0, pad},
      {rrcE_DELETE_SCRATCHPAD_FAILED, 2055, 0, pad},
      {rrcE_QM_RUNNING}, {rrcE_KJOPEN_FAILED_AUTH}, {rrcE_ABNORMAL_CHANNEL_END},
  };
  // Blank runs made one, so that a text broken over two lines of the log still matches.
  auto squeezed = [](const std::string &text) {
    std::string out;
    for (char c : text) {
      const bool blank = c == ' ' || c == '\n';
      // A blank or newline is copied as one blank, and only if the output is neither empty nor
      // already ends in one. So a blank, a newline and two more blanks between two words become a
      // single blank, and leading ones vanish.
      if (!blank || (!out.empty() && out.back() != ' ')) out += blank ? ' ' : c;
    }
    return out;
  };
  for (const Row &row : rows) {
    char id[16], hex[16];
    // The colon is part of the search text, so the number has to stand at the head of a message;
    // the same number quoted inside another text does not count.
    std::snprintf(id, sizeof id, "AKJ%04X:", row.code & 0xFFFFu);
    SCOPED_TRACE(id);
    // The logs are deleted before each row, so an insert found below cannot come from the message
    // of an earlier row.
    for (const char *f : {"errors/AKJERR01.LOG", "qmgrs/@SYSTEM/errors/AKJERR01.LOG"}) unlink(path(f).c_str());
    ChannelErrorRecord r;
    rrxInitErrorRecord(&r);
    rrxError(&r, row.code, row.number1, row.number2, -1, row.text1, -1, row.text2, 0, nullptr);
    const std::string log = squeezed(Report(&r, 0).second);
    EXPECT_NE(log.find(id), std::string::npos) << log;
    EXPECT_EQ(log.find("AKJ6090"), std::string::npos) << log;
    for (const char *text : {row.text1, row.text2}) {
      if (text != nullptr) {
        EXPECT_NE(log.find(text), std::string::npos) << text << " in " << log;
      }
    }
    for (int32_t number : {row.number1, row.number2}) {
      if (number == 0) continue;
      // Some messages show a number in decimal and others in hexadecimal, and either will do. For
      // 20806034 the log may contain that text or its decimal form 545284148.
      std::snprintf(hex, sizeof hex, "%X", static_cast<uint32_t>(number));
      EXPECT_TRUE(log.find(std::to_string(number)) != std::string::npos || log.find(hex) != std::string::npos)
          << number << " in " << log;
    }
  }
}

TEST_F(ChannelErrors, AConversationFailureMovesIntoAWorkAreaThatHoldsNone) {
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, "QM1");
  // The queue manager name is padded with blanks to its fixed 48 bytes, 3 letters and 45 blanks
  // here. The next checks pin down the starting values: -1 for no connection and for a channel
  // limit not yet known, 0 for a configuration not yet loaded.
  EXPECT_EQ(std::string(wa.QMgrName, 48), "QM1" + std::string(45, ' '));
  EXPECT_EQ(wa.Hconn, -1);
  EXPECT_EQ(wa.Config.Loaded, 0);
  EXPECT_EQ(wa.Config.MaxChannels, -1);
  ChannelErrorRecord convError;
  rrxInitErrorRecord(&convError);
  Conversation conv{};
  conv.Error = &convError;
  ChannelSession session{};
  // The failure is reached by going from the work area to its session, on to the conversation and
  // from there to the error record, so all of these links must be in place before rriCommsError is
  // called.
  session.Conv = &conv;
  wa.Session = &session;

  rrxError(&convError, rrcE_CONNECTION_CLOSED, 0, 0, -1, "peer", -1, "TCP/IP", 0, nullptr);
  rriCommsError(&wa, rrcE_CONNECTION_CLOSED);
  EXPECT_EQ(wa.Error.Code, rrcE_CONNECTION_CLOSED);
  EXPECT_EQ(std::string(wa.Error.Text1), "peer");
  // The failure is moved, not copied: the conversation's record is emptied, so the same failure
  // cannot be reported from both places.
  EXPECT_EQ(convError.Code, 0u);
  EXPECT_EQ(convError.Forwarded, 1);
  // Once forwarded, the transport's later reports do not overwrite it there.
  cciReportError(&conv, rrcE_SEND_FAILED, 0, 0, "peer", "TCP/IP", "(write)");
  EXPECT_EQ(convError.Code, 0u);

  // A work area with a failure of its own keeps it.
  ChannelErrorRecord other;
  rrxInitErrorRecord(&other);
  rrxError(&other, rrcE_SEND_FAILED, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  // A second record that has not been forwarded is put in place, so the only thing that can stop
  // the move is the failure already in the work area. Both records must then keep what they had.
  conv.Error = &other;
  rriCommsError(&wa, 0);
  EXPECT_EQ(wa.Error.Code, rrcE_CONNECTION_CLOSED);
  EXPECT_EQ(other.Code, rrcE_SEND_FAILED);
}

TEST_F(ChannelErrors, CaseChangesOnlyTheBytesAsked) {
  // The text is a local array because the calls change it in place. With a length of 5, User1
  // becomes USER1 and the x after it stays small; the digit is left alone.
  char text[] = "User1x";
  cccUpper(text, 5);
  EXPECT_STREQ(text, "USER1x");
  cccLower(text, 6);
  EXPECT_STREQ(text, "user1x");
}

}  // namespace
