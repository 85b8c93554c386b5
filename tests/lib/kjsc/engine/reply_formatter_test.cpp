// The reply formatter on replies no processor of today sends (string lists,
// parameters without a keyword, exits, failures with parameters): each reply
// is built byte by byte, formatted by uscReply in the test's own process as
// the script program formats it, and what it writes compared with golden text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_frame.h"
#include "kjm_test.h"
#include "kjmcf.h"
#include "script_run.h"

namespace {

// A reply: the header, then the parameters in the order they are added.
class Reply {
 public:
  Reply(int32_t command, int32_t compCode = 0, int32_t reason = 0) {
    Words({KJCFT_RESPONSE, 36, 1, command, 1, 1, compCode, reason, 0});
  }
  Reply &Int(int32_t parameter, int32_t value) {
    Words({KJCFT_INTEGER, 16, parameter, value});
    return Counted();
  }
  Reply &IntList(int32_t parameter, const std::vector<int32_t> &values) {
    Words({KJCFT_INTEGER_LIST, static_cast<int32_t>(16 + 4 * values.size()), parameter,
           static_cast<int32_t>(values.size())});
    Words(values);
    return Counted();
  }
  Reply &Str(int32_t parameter, const std::string &value, size_t width) {
    const size_t padded = (width + 3) / 4 * 4;
    Words({KJCFT_STRING, static_cast<int32_t>(20 + padded), parameter, 0, static_cast<int32_t>(width)});
    std::string text = value;
    text.resize(width, ' ');
    text.resize(padded, '\0');
    bytes_ += text;
    return Counted();
  }
  Reply &List(int32_t parameter, const std::vector<std::string> &entries, size_t width) {
    std::string text;
    for (std::string e : entries) {
      e.resize(width, ' ');
      text += e;
    }
    text.resize((text.size() + 3) / 4 * 4, '\0');
    Words({KJCFT_STRING_LIST, static_cast<int32_t>(24 + text.size()), parameter, 0,
           static_cast<int32_t>(entries.size()), static_cast<int32_t>(width)});
    bytes_ += text;
    return Counted();
  }
  std::string bytes_;

 private:
  void Words(const std::vector<int32_t> &words) {
    for (int32_t w : words) bytes_.append(reinterpret_cast<const char *>(&w), 4);
  }
  Reply &Counted() {
    int32_t count;
    std::memcpy(&count, bytes_.data() + 32, 4);
    ++count;
    std::memcpy(bytes_.data() + 32, &count, 4);
    return *this;
  }
};

// What uscReply writes for the reply in the script program, and the run's severity after it.
std::string Formatted(const Reply &reply, int32_t *severity = nullptr) {
  std::vector<char> replyBuffer(pcmREPLY_BUFFER_SIZE), text(16384);
  std::memcpy(replyBuffer.data(), reply.bytes_.data(), reply.bytes_.size());
  FILE *out = std::tmpfile();
  ScriptRunBlock run{};
  run.OutputFile = out;
  PcfCommandContext context{};
  context.Flags = pcmFLAG_SCRIPT | pcmFLAG_TO_FORMATTER;
  context.pReplyBuffer = replyBuffer.data();
  context.ReplyBufferSize = pcmREPLY_BUFFER_SIZE;
  context.pTextBuffer = text.data();
  context.TextBufferSize = 16384;
  context.pScriptRun = &run;
  int32_t compCode = -1, reason = -1;
  uscReply(&context, &compCode, &reason);
  EXPECT_EQ(compCode, 0);
  EXPECT_EQ(reason, 0);
  if (severity != nullptr) *severity = run.Severity;
  std::string written;
  std::rewind(out);
  for (int c; (c = std::fgetc(out)) != EOF;) written += static_cast<char>(c);
  std::fclose(out);
  return written;
}

class ReplyFormatter : public kjmtest::KjmTest {};

TEST_F(ReplyFormatter, ItemsFillTwoColumnsAndWhatIsLongerOrAListStartsItsOwnLine) {
  // With "\n   DESCR(" and ")": an item of 40 characters and one of 41.
  const std::string c29(29, 'c'), c30(30, 'c');
  auto padded = [](const std::string &item) { return item + std::string(40 - item.size(), ' '); };
  struct Case {
    const char *name;
    Reply reply;
    std::string expected;
  };
  const Case cases[] = {
      // A list's entries start lines of their own, and the next item goes beside its last one.
      {"a NAMES list of three, the commas under the parenthesis",
       Reply(13).Str(2010, "NL", 48).List(2020, {"ONE", "TWO", "THREE"}, 48).Int(19, 3),
       "AKJ8409: Display queue details.\n" + padded("   NAMELIST(NL)") + "\n" + padded("   NAMES(ONE") + "\n" +
           padded("        ,TWO") + "\n" + padded("        ,THREE)") + "   NAMCOUNT(3)\n"},
      {"an empty NAMES list", Reply(13).Int(15, 5).List(2020, {}, 48).Int(19, 0),
       "AKJ8409: Display queue details.\n" + padded("   MAXDEPTH(5)") + "\n" + padded("   NAMES()") +
           "   NAMCOUNT(0)\n"},
      {"a parameter without a keyword, an integer list, a switch and a value word",
       Reply(13).Int(9999, 5).IntList(1009, {1, 2}).Int(23, 1).Int(20, 1).Int(24, 7).Str(2999, "X", 4),
       "AKJ8409: Display queue details.\n" + padded("   9999(5) ") + "   SHARE\n" + padded("   TYPE(QLOCAL)") +
           "   2999(X)\n"},
      {"beside a short item one of 40 goes, one of 41 takes a line, and one of 41 that starts a line has a neighbour",
       Reply(13).Str(2016, "Q", 48).Str(2013, c29, 64).Str(2013, c30, 64).Int(15, 5),
       "AKJ8409: Display queue details.\n" + padded("   QUEUE(Q)") + "   DESCR(" + c29 + ")\n   DESCR(" + c30 +
           ")   MAXDEPTH(5)\n"},
      {"a second-column item of 41 goes on its own line",
       Reply(13).Str(2016, "Q", 48).Str(2013, c30, 64),
       "AKJ8409: Display queue details.\n" + padded("   QUEUE(Q)") + "\n   DESCR(" + c30 + ")\n"},
      {"an exit list keeps its blanks and starts its own line", Reply(13).Int(15, 5).List(3509, {"EXIT1", "EXIT2"}, 8),
       "AKJ8409: Display queue details.\n" + padded("   MAXDEPTH(5)") + "\n" + padded("   MSGEXIT(EXIT1   ") + "\n" +
           padded("          ,EXIT2   )") + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int32_t severity = -1;
    EXPECT_EQ(Formatted(c.reply, &severity), c.expected);
    EXPECT_EQ(severity, 0);
  }
}

TEST_F(ReplyFormatter, AFailedReplyBecomesItsMessageAndRaisesTheSeverity) {
  struct Case {
    Reply reply;
    std::string expected;
  };
  const Case cases[] = {
      {Reply(8, 2, 2085), "AKJ8147: The object was not found.\n"},
      {Reply(9, 2, 4001), "AKJ8150: The object already exists.\n"},
      // The unexpected: the parameters of the reply under the message; a 1013 names the message instead.
      {Reply(9, 2, 2195).Int(1012, 15).Str(3001, "A", 48),
       "AKJ8101: An unexpected error occurred (2195).\n   [1012, 15]\n   [3001, A]\n"},
  };
  for (const Case &c : cases) {
    int32_t severity = -1;
    EXPECT_EQ(Formatted(c.reply, &severity), c.expected);
    EXPECT_EQ(severity, 10);
  }
}

}  // namespace
