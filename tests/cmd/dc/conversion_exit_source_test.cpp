// crtkjcvx as a user runs it: the conversion code it writes for structure
// declarations, its exit status, and its messages, read as numbers and
// inserts from a run without the message catalogue.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "exit_status.h"
#include "kjm_test.h"

extern char **environ;

namespace {

struct Message {
  std::string id;
  long arith1 = 0, arith2 = 0;
  std::string text1;
  bool operator==(const Message &o) const {
    return id == o.id && arith1 == o.arith1 && arith2 == o.arith2 && text1 == o.text1;
  }
};

std::ostream &operator<<(std::ostream &out, const Message &m) {
  return out << m.id << "(" << m.arith1 << "," << m.arith2 << ",'" << m.text1 << "')";
}

// The messages of a catalogue-less run: the built-in text names each by number with its inserts.
std::vector<Message> Messages(const std::string &said) {
  std::string text;
  std::istringstream in(said);
  for (std::string line; std::getline(in, line);) text += line + " ";
  static const std::regex message("message id hexadecimal ([0-9A-F]+), with inserts (-?[0-9]+), (-?[0-9]+), (.*?), ");
  std::vector<Message> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), message); it != std::sregex_iterator(); ++it) {
    Message m;
    m.id = (*it)[1].str();
    m.arith1 = std::stol((*it)[2].str());
    m.arith2 = std::stol((*it)[3].str());
    m.text1 = (*it)[4].str();
    out.push_back(m);
  }
  return out;
}

class ConversionExitSource : public kjmtest::KjmTest {
 protected:
  struct Outcome {
    int status;
    std::vector<Message> messages;
    std::string target;
    bool targetExists;
  };
  // Runs crtkjcvx on a source of that text (or with the words given) and reads the target.
  Outcome Generate(const std::string &source) { return Generate(source, {path("in.h"), path("out.c")}); }
  Outcome Generate(const std::string &source, std::vector<std::string> words) {
    kjmtest::WriteFile(path("in.h"), source);
    unlink(path("out.c").c_str());
    std::vector<std::string> all = {std::string(KJM_STAGE_DIR) + "/bin/crtkjcvx"};
    all.insert(all.end(), words.begin(), words.end());
    std::vector<char *> argv;
    for (std::string &w : all) argv.push_back(w.data());
    argv.push_back(nullptr);
    // No catalogue in this install root: messages show as their numbers and inserts.
    setenv("AKJ_INSTALL_ROOT", path("no-install").c_str(), 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, path("said").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    Outcome o;
    o.status = kjmtest::ExitCode(status);
    o.messages = Messages(kjmtest::ReadFile(path("said")));
    struct stat st;
    o.targetExists = stat(path("out.c").c_str(), &st) == 0;
    o.target = kjmtest::ReadFile(path("out.c"));
    return o;
  }
};

const std::string kHead =
    "{\n"
    "    KJLONG ReturnCode = KJRC_NONE;\n\n";
const std::string kTail = "Fail:\n    return(ReturnCode);\n}\n\n";
std::string Head(const std::string &tag) {
  return "KJLONG Convert" + tag +
         "(\n"
         "             PKJBYTE *in_cursor,\n"
         "             PKJBYTE *out_cursor,\n"
         "             PKJBYTE in_lastbyte,\n"
         "             PKJBYTE out_lastbyte,\n"
         "             KJHCONN hConn,\n"
         "             KJLONG  opts,\n"
         "             KJLONG  MsgEncoding,\n"
         "             KJLONG  ReqEncoding,\n"
         "             KJLONG  MsgCCSID,\n"
         "             KJLONG  ReqCCSID,\n"
         "             KJLONG  CompCode,\n"
         "             KJLONG  Reason)\n" +
         kHead;
}

TEST_F(ConversionExitSource, EachStructureBecomesOneFunctionOfConversionSteps) {
  Outcome o = Generate("struct A {\n  KJLONG x;\n  KJCHAR y[4];\n};\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.target, Head("A") + "    ConvertLong(1); /* x */\n\n    ConvertChar(4); /* y */\n\n" + kTail);
  EXPECT_EQ(o.messages, (std::vector<Message>{{"7953"}}));

  // Comments, qualifiers, a name after the braces, every type word and open arrays; two structures.
  o = Generate(
      "/* a comment\n over lines */ typedef struct B {\n"
      "  short s; // the first field: no Align\n"
      "  const unsigned long l;\n"
      "  int i[0x2];\n"
      "  volatile signed KJSHORT t[010];\n"
      "  KJBYTE b[3];\n"
      "  char c;\n"
      "} B_t;\n"
      "struct C { KJSHORT v[]; };\n"
      "struct D { KJLONG w[]; };\n"
      "struct E { KJBYTE z[]; };\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.target, Head("B") +
                          "    ConvertShort(1); /* s */\n\n"
                          "    AlignLong();\n    ConvertLong(1); /* l */\n\n"
                          "    AlignLong();\n    ConvertLong(2); /* i */\n\n"
                          "    AlignShort();\n    ConvertShort(8); /* t */\n\n"
                          "    ConvertByte(3); /* b */\n\n"
                          "    ConvertChar(1); /* c */\n\n" +
                          kTail + Head("C") +
                          "    ConvertShort(((char*)in_lastbyte + 1 - (char*)*in_cursor) / 2); /* v */\n\n" + kTail +
                          Head("D") + "    ConvertLong(((char*)in_lastbyte + 1 - (char*)*in_cursor) / 4); /* w */\n\n" +
                          kTail + Head("E") + "    ConvertByte((char*)in_lastbyte + 1 - (char*)*in_cursor); /* z */\n\n" +
                          kTail);
  EXPECT_EQ(o.messages, (std::vector<Message>{{"7954", 4}}));

  // An empty source: an empty target, no summary.
  o = Generate("");
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.targetExists);
  EXPECT_EQ(o.target, "");
  EXPECT_TRUE(o.messages.empty());
}

TEST_F(ConversionExitSource, FieldsThatCannotBeConvertedAreMarkedInPlaceAndTheRestIsWritten) {
  struct {
    const char *field;
    const char *id;
  } cases[] = {
      {"float f;", "20007958"},
      {"double f;", "20007959"},
      {"KJCHAR *f;", "20007960"},
      {"long f : 3;", "20007961"},
  };
  for (const auto &c : cases) {
    const Outcome o = Generate(std::string("struct F {\n  KJCHAR a[2];\n  ") + c.field + "\n  KJLONG n;\n};\n");
    EXPECT_EQ(o.status, 20) << c.field;
    // In the field's place two "#error - " lines; the next field still gets its Align line.
    const std::regex shape("    ConvertChar\\(2\\); /\\* a \\*/\n\n#error - [^\n]*" + std::string(c.id).substr(4) +
                           "[^\n]*\n#error - [^\n]*\n    AlignLong\\(\\);\n    ConvertLong\\(1\\); /\\* n \\*/\n\n");
    EXPECT_TRUE(std::regex_search(o.target, shape)) << c.field << "\n" << o.target;
    EXPECT_EQ(o.messages, (std::vector<Message>{{c.id, 3, 0, "f"}, {"7953"}})) << c.field;
  }

  // A field after a variable-length one is written, then marked: a warning.
  const Outcome o = Generate("typedef struct P3 {\n  char c[];\n  long l;\n} P3_t;\n");
  EXPECT_EQ(o.status, 10);
  EXPECT_TRUE(std::regex_search(o.target, std::regex("    ConvertVarChar\\(\\); /\\* c \\*/\n\n"
                                                     "    AlignLong\\(\\);\n    ConvertLong\\(1\\); /\\* l \\*/\n\n"
                                                     "#error - [^\n]*7957[^\n]*\n#error - [^\n]*\nFail:\n")))
      << o.target;
  EXPECT_EQ(o.target.substr(o.target.size() - kTail.size()), kTail);
  EXPECT_EQ(o.messages, (std::vector<Message>{{"20007957", 3}, {"7953"}}));
}

TEST_F(ConversionExitSource, RefusedSourcesAndCommandLinesExitWith20) {
  struct {
    const char *source;
    std::vector<Message> messages;
  } sources[] = {
      {"struct Z {\n  long a[0];\n};", {{"7956"}, {"20007970", 2, 262, "0"}}},
      {"struct Z {\n  long a[-1];\n};", {{"20007969", 0, 0, "syntax error"}, {"20007970", 2, 263, "-"}}},
      {"struct Z {\n  MYTYPE a;\n};", {{"20007969", 0, 0, "syntax error"}, {"20007970", 2, 261, "MYTYPE"}}},
      {"struct Z {\n};", {{"20007969", 0, 0, "syntax error"}, {"20007970", 2, 125, "}"}}},
      {"struct Z { char a; }", {{"20007969", 0, 0, "syntax error"}, {"20007970", 1, 0, ""}}},
  };
  for (const auto &s : sources) {
    const Outcome o = Generate(s.source);
    EXPECT_EQ(o.status, 20) << s.source;
    EXPECT_EQ(o.messages, s.messages) << s.source;
  }
  struct {
    std::vector<std::string> words;
    int status;
    std::vector<Message> messages;
  } lines[] = {
      {{path("in.h"), path("out.c"), "extra"}, 20, {{"20007965", 0, 0, "extra"}, {"7943"}}},
      {{path("in.h")}, 20, {{"20007963"}, {"7943"}}},
      {{path("none.h"), path("out.c")}, 20, {{"20007968", 0, 0, path("none.h")}}},
      {{path("in.h"), path("no/dir/out.c")}, 20, {{"20007968", 0, 0, path("no/dir/out.c")}}},
      {{"?"}, 0, {{"7943"}}},
      {{}, 0, {{"7943"}}},
      {{path("in.h"), "?"}, 0, {{"7943"}}},
  };
  for (const auto &l : lines) {
    const Outcome o = Generate("struct A { char a; };", l.words);
    EXPECT_EQ(o.status, l.status) << l.words.size();
    EXPECT_EQ(o.messages, l.messages) << l.words.size();
  }
}

}  // namespace
