/*
 * crtkjcvx: writes the source of a data-conversion exit's functions from
 * structure declarations, one "Convert<tag>" function per structure that
 * converts it field by field with the exit skeleton's macros (ConvertChar,
 * ConvertShort, ConvertLong, ConvertByte and the Align steps).
 *
 *   crtkjcvx SourceFile TargetFile
 *   crtkjcvx | crtkjcvx ?      the usage alone
 *
 * The source language is a subset of C: structures of fields of the ten type
 * words, with arrays, pointers and bit fields. A field that cannot be
 * converted (float, double, a pointer, a bit field) is reported on standard
 * error and as two "#error - " lines in its place, so that compiling the
 * result stops there; the other fields are still written.
 *
 * Exit status: 20 when a step failed (arguments, files, the parse) or a field
 * could not be converted, 10 when a variable-length field is not the last
 * one, else 0. A failed parse leaves what was written so far in the target.
 * Single-threaded; no shared state.
 */
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common_services.h"
#include "ffst.h"
#include "messages.h"

namespace {

// Translation is a single pass in which parsing and writing are interleaved: the scanner hands
// over one token at a time, and the generator writes C text as soon as it has recognised a
// structure head or a field. The entry point sets up the message services, turns the command line
// into a run or help request, and maps the outcome to an exit status. The source is read into
// memory before the target is opened, and the scanner refers to that text throughout the parse.
// Problems take two routes: a refused field raises a warning level and parsing goes on, while a
// grammar error throws and ends the parse.
enum class Mode { Run = 1, Help = 2 };

struct Arguments {
  Mode RunMode = Mode::Run;
  // The default 9 includes bit 8, so the summary is shown, but neither bit 2 nor bit 4.
  uint32_t Debug = 9;  // 2 trace parser steps, 4 structure names, 8 the summary
  const char *Source = nullptr;
  const char *Target = nullptr;
  bool Failed = false;
};

void display(ReturnCode code, MessageInserts inserts) {
  (void)xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, code, inserts, xcsDEST_STDERR);
}

/*
 * A message shown on standard error and written into the generated text: a
 * warning or error as two "#error - " lines (the message, then its
 * explanation), each kept on one line so that the directive stays whole.
 */
void output_message(std::FILE *out, ReturnCode code, MessageInserts inserts) {
  // The message goes to standard error whatever its severity; the top byte of the code decides
  // below only how it is written into the target.
  display(code, inserts);
  static char buffer[6000];
  char *explanation = nullptr;
  const uint32_t control = (code >> 24) >= 0x10 ? 18u : 19u;
  (void)xcsGetMessage(code, control, inserts, buffer, sizeof buffer, &explanation, nullptr);
  // Works on a copy: line ends become blanks and trailing blanks are dropped, so "bad field\n"
  // gives "bad field". A null explanation gives an empty string, and the directive is still
  // written.
  auto one_line = [](const char *text) {
    std::string s = text != nullptr ? text : "";
    for (char &c : s)
      if (c == '\n' || c == '\r') c = ' ';
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  if ((code >> 24) >= 0x10) {
    std::fprintf(out, "#error - %s\n", one_line(buffer).c_str());
    std::fprintf(out, "#error - %s\n", one_line(explanation).c_str());
  } else {
    std::fprintf(out, "%s\n", buffer);
  }
}

Arguments parse_arguments(int argc, char **argv) {
  Arguments a;
  if (argc < 2) a.RunMode = Mode::Help;
  // Positional: the first word is the source, the second the target, and a third stops the scan as
  // an error. A "?" in any position before that selects help without taking a place.
  for (int i = 1; i < argc && !a.Failed; ++i) {
    if (std::strcmp(argv[i], "?") == 0) {
      a.RunMode = Mode::Help;
    } else if (a.Source == nullptr) {
      a.Source = argv[i];
    } else if (a.Target == nullptr) {
      a.Target = argv[i];
    } else {
      display(vrcE_WRONG_NUM_ARGS, xcsInserts(0, 0, argv[i]));
      a.Failed = true;
    }
  }
  if (!a.Failed && a.RunMode == Mode::Run) {
    if (a.Source == nullptr) display(vrcE_INFILE_MISSING, xcsInserts());
    if (a.Target == nullptr) display(vrcE_OUTFILE_MISSING, xcsInserts());
    a.Failed = a.Source == nullptr || a.Target == nullptr;
  }
  // Shown only after a failure; for a help request main() shows the usage, so it does not appear
  // twice.
  if (a.Failed) display(vrcI_CRTKJCVX_USAGE, xcsInserts());
  return a;
}

// ---- the scanner -------------------------------------------------------------

enum Token : int {
  // Punctuation uses its own character value as its kind, for example '{' is 123. The named kinds
  // start at 257, above every such value, so both can share one int.
  tEnd = 0,
  tTypedef = 257,
  tStruct,
  tType,
  tQualifier,
  tIdentifier,
  tNumber,
  tError,
};

// The order must match TypeCode: the scanner stores index + 1, so "short" at index 1 becomes
// kShort, 2. A new word needs an entry in both, and the loop bound 10 in Next() must grow with
// them.
constexpr const char *kTypeWords[] = {"char", "short", "long", "int", "float", "double",
                                      "KJBYTE", "KJCHAR", "KJSHORT", "KJLONG"};
enum TypeCode { kChar = 1, kShort, kLong, kInt, kFloat, kDouble, kByte, kKjChar, kKjShort, kKjLong };

struct Lexer {
  // A reference, not a copy: the text must outlive the lexer and stay unchanged while it scans.
  const std::string &S;
  size_t Pos = 0;
  long Line = 1;
  int Kind = tEnd;
  std::string Text;
  int TypeCode = 0;
  long long Number = 0;
  bool NumberTooBig = false;

  // Replaces the current token with the next one. TypeCode and Number are set only by type words
  // and numbers and otherwise keep older values, so check Kind before using them.
  void Next() {
    for (;;) {
      while (Pos < S.size() && (S[Pos] == ' ' || S[Pos] == '\t' || S[Pos] == '\r' || S[Pos] == '\n')) {
        if (S[Pos] == '\n') ++Line;
        ++Pos;
      }
      // Pos never passes S.size(), which compare() needs in order not to throw. With fewer than
      // two characters left the comparison simply fails.
      if (S.compare(Pos, 2, "/*") == 0) {
        const size_t end = S.find("*/", Pos + 2);
        // A comment that is not closed swallows the rest of the text.
        const size_t stop = end == std::string::npos ? S.size() : end + 2;
        // The comment is skipped in one jump, so its line ends are counted here to keep reported
        // line numbers right.
        for (size_t i = Pos; i < stop; ++i)
          if (S[i] == '\n') ++Line;
        Pos = stop;
        continue;
      }
      // Stops in front of the line end, which the blank-skipping loop then counts.
      if (S.compare(Pos, 2, "//") == 0) {
        while (Pos < S.size() && S[Pos] != '\n') ++Pos;
        continue;
      }
      break;
    }
    Text.clear();
    if (Pos >= S.size()) {
      Kind = tEnd;
      return;
    }
    const char c = S[Pos];
    if (std::strchr("[]{};:*", c) != nullptr) {
      Kind = c;
      Text = std::string(1, c);
      ++Pos;
      return;
    }
    // The cast matters: a negative char passed to the character classification functions is
    // undefined behaviour.
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t e = Pos + 1;
      while (e < S.size() && (std::isalnum(static_cast<unsigned char>(S[e])) || S[e] == '_')) ++e;
      Text = S.substr(Pos, e - Pos);
      Pos = e;
      Kind = tIdentifier;
      if (Text == "typedef") Kind = tTypedef;
      if (Text == "struct") Kind = tStruct;
      for (int i = 0; i < 10; ++i)
        if (Text == kTypeWords[i]) {
          Kind = tType;
          TypeCode = i + 1;
        }
      // Signedness is recognised but never selects a type: "unsigned" alone is no type word, so
      // "unsigned x;" is a syntax error while "unsigned int x;" is accepted.
      if (Text == "signed" || Text == "unsigned" || Text == "const" || Text == "volatile") Kind = tQualifier;
      return;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t e = Pos;
      if (c == '0' && Pos + 1 < S.size() && (S[Pos + 1] == 'x' || S[Pos + 1] == 'X')) {
        e = Pos + 2;
        while (e < S.size() && std::isxdigit(static_cast<unsigned char>(S[e]))) ++e;
      } else if (c == '0') {
        // Stops at the first digit that is not octal: "012" is one token with the value 10,
        // whereas "08" becomes "0" followed by "8" and fails in the parser.
        e = Pos + 1;
        while (e < S.size() && S[e] >= '0' && S[e] <= '7') ++e;
      } else {
        while (e < S.size() && std::isdigit(static_cast<unsigned char>(S[e]))) ++e;
      }
      Text = S.substr(Pos, e - Pos);
      Pos = e;
      // strtoll() sets errno only on failure, so an ERANGE left from earlier would otherwise mark
      // a good number as too big.
      errno = 0;
      Number = std::strtoll(Text.c_str(), nullptr, 0);
      NumberTooBig = errno == ERANGE;
      Kind = tNumber;
      return;
    }
    // No grammar rule accepts this kind, so a '#' or ',' outside a comment ends the parse as a
    // syntax error.
    Text = std::string(1, c);
    ++Pos;
    Kind = tError;
  }
};

// ---- the parser and emitter ------------------------------------------------

struct ParseStop {};

class Generator {
 public:
  // Keeps a reference to the source and borrows the stream; the caller closes the stream after
  // Run().
  Generator(const std::string &source, std::FILE *out, uint32_t debug) : lex_{source}, out_(out), debug_(debug) {}

  uint32_t WarningLevel = 0;
  uint32_t Structures = 0;

  // True when the whole file was parsed.
  bool Run() {
    // Loads the first token. From here on each parsing method starts with its first token already
    // in lex_ and leaves the token after its construct there.
    lex_.Next();
    try {
      while (lex_.Kind != tEnd) structure();
    } catch (const ParseStop &) {
      return false;
    }
    return true;
  }

 private:
  void say(const char *step) {
    if (debug_ & 2) std::printf("crtkjcvx: %s\n", step);
  }

  // Describes the token the parser is looking at, so it must be called before that token is
  // consumed.
  void location() {
    display(vrcE_YACC_LOCATION,
            xcsInserts(static_cast<uint32_t>(lex_.Line), static_cast<uint32_t>(lex_.Kind), lex_.Text.c_str()));
  }
  [[noreturn]] void syntax_error() {
    display(vrcE_YACC_ERROR, xcsInserts(0, 0, "syntax error"));
    location();
    throw ParseStop{};
  }
  void expect(int kind) {
    if (lex_.Kind != kind) syntax_error();
    lex_.Next();
  }
  std::string identifier() {
    if (lex_.Kind != tIdentifier) syntax_error();
    std::string s = lex_.Text;
    lex_.Next();
    return s;
  }

  void structure() {
    say("structure");
    if (lex_.Kind == tTypedef) lex_.Next();
    expect(tStruct);
    const std::string tag = identifier();
    if (debug_ & 4) std::printf("%s\n", tag.c_str());
    // Written before the '{' has been checked, so a declaration that breaks off here leaves a
    // function head in the target.
    head(tag);
    expect('{');
    // Both belong to one structure; left over from the previous one they would add an alignment
    // step to the first field or report it as following an open array.
    fieldCount_ = 0;
    openSeen_ = false;
    // At least one field is required: "struct A {};" is a syntax error.
    do field(); while (lex_.Kind != '}');
    expect('}');
    if (lex_.Kind == tIdentifier) lex_.Next();  // a name after the braces is not used
    expect(';');
    std::fputs("Fail:\n    return(ReturnCode);\n}\n\n", out_);
    ++Structures;
  }

  void head(const std::string &tag) {
    std::fprintf(out_, "KJLONG Convert%s(\n", tag.c_str());
    static constexpr const char *kParameters[] = {
        "PKJBYTE *in_cursor,", "PKJBYTE *out_cursor,", "PKJBYTE in_lastbyte,", "PKJBYTE out_lastbyte,",
        "KJHCONN hConn,",      "KJLONG  opts,",        "KJLONG  MsgEncoding,", "KJLONG  ReqEncoding,",
        "KJLONG  MsgCCSID,",   "KJLONG  ReqCCSID,",    "KJLONG  CompCode,",    "KJLONG  Reason)"};
    for (const char *p : kParameters) std::fprintf(out_, "             %s\n", p);
    std::fputs("{\n    KJLONG ReturnCode = KJRC_NONE;\n\n", out_);
  }

  void field() {
    say("field");
    while (lex_.Kind == tQualifier) lex_.Next();
    if (lex_.Kind != tType) syntax_error();
    const int type = lex_.TypeCode;
    lex_.Next();
    bool pointer = false;
    if (lex_.Kind == '*') {
      pointer = true;
      lex_.Next();
    }
    const std::string name = identifier();
    const long line = lex_.Line;
    // Taken before this field can set openSeen_, so an open array is not reported against itself,
    // but every later field of the structure is.
    const bool afterOpen = openSeen_;
    if (!pointer && lex_.Kind == ':') {
      lex_.Next();
      expect(tNumber);
      expect(';');
      refuse(vrcE_BIT_FIELD, line, name);
      not_last(afterOpen, line);
      return;
    }
    long long count = 1;
    bool open = false;
    if (lex_.Kind == '[') {
      lex_.Next();
      if (lex_.Kind == ']') {
        open = true;
      } else {
        if (lex_.Kind != tNumber) syntax_error();
        // Zero and values beyond long long end the whole parse, unlike a refused field, after
        // which parsing continues.
        if (lex_.NumberTooBig || lex_.Number <= 0) {
          display(vrcE_BAD_ARRAY, xcsInserts());
          location();
          throw ParseStop{};
        }
        count = lex_.Number;
        lex_.Next();
      }
      expect(']');
    }
    expect(';');
    // The pointer test comes first, so "float *p;" gets a single report, as a pointer.
    if (pointer) {
      refuse(vrcE_POINTER_FIELD, line, name);
    } else if (type == kFloat) {
      refuse(vrcE_FLOAT_FIELD, line, name);
    } else if (type == kDouble) {
      refuse(vrcE_DOUBLE_FIELD, line, name);
    } else {
      convert(type, name, count, open);
      std::fputs("\n", out_);
    }
    not_last(afterOpen, line);
    // Set for refused fields too: after "float f[];" the next field is still reported as following
    // a variable-length one.
    if (open) openSeen_ = true;
  }

  // A field after a variable-length one: that one would convert the rest of the message.
  void not_last(bool afterOpen, long line) {
    if (!afterOpen) return;
    output_message(out_, vrcE_VFIELD_NOT_LAST, xcsInserts(static_cast<uint32_t>(line)));
    raise(10);
  }

  void refuse(ReturnCode code, long line, const std::string &name) {
    output_message(out_, code, xcsInserts(static_cast<uint32_t>(line), 0, name.c_str()));
    raise(20);
    // A refused field still counts, so that a short or long after it gets its alignment step.
    ++fieldCount_;
  }

  void convert(int type, const std::string &name, long long count, bool open) {
    const char *n = name.c_str();
    switch (type) {
      case kChar:
      case kKjChar:
        if (open)
          std::fprintf(out_, "    ConvertVarChar(); /* %s */\n", n);
        else
          std::fprintf(out_, "    ConvertChar(%lld); /* %s */\n", count, n);
        break;
      case kShort:
      case kKjShort:
        // The first field starts where the structure starts and needs no alignment step.
        if (fieldCount_ != 0) std::fputs("    AlignShort();\n", out_);
        // The element count is left to run time as an expression. in_lastbyte is inclusive, hence
        // the + 1: with the cursor at 100 and the last byte at 109, 10 bytes remain and make 5
        // shorts. The division drops an odd byte.
        if (open)
          std::fprintf(out_, "    ConvertShort(((char*)in_lastbyte + 1 - (char*)*in_cursor) / 2); /* %s */\n", n);
        else
          std::fprintf(out_, "    ConvertShort(%lld); /* %s */\n", count, n);
        break;
      case kLong:
      case kInt:
      case kKjLong:
        if (fieldCount_ != 0) std::fputs("    AlignLong();\n", out_);
        if (open)
          std::fprintf(out_, "    ConvertLong(((char*)in_lastbyte + 1 - (char*)*in_cursor) / 4); /* %s */\n", n);
        else
          std::fprintf(out_, "    ConvertLong(%lld); /* %s */\n", count, n);
        break;
      default:  // KJBYTE
        if (open)
          std::fprintf(out_, "    ConvertByte((char*)in_lastbyte + 1 - (char*)*in_cursor); /* %s */\n", n);
        else
          std::fprintf(out_, "    ConvertByte(%lld); /* %s */\n", count, n);
        break;
    }
    ++fieldCount_;
  }

  void raise(uint32_t level) {
    // Keeps the highest level, so a 10 after a 20 changes nothing.
    if (level > WarningLevel) WarningLevel = level;
  }

  Lexer lex_;
  std::FILE *out_;
  uint32_t debug_;
  uint32_t fieldCount_ = 0;
  bool openSeen_ = false;
};

// Reads the source, writes the target: the warning level, or a failure code.
ReturnCode run_program(const Arguments &a, uint32_t *warningLevel) {
  std::FILE *in = std::fopen(a.Source, "re");
  if (in == nullptr) {
    display(vrcE_BAD_FILE, xcsInserts(0, 0, a.Source));
    return vrcE_BAD_FILE;
  }
  std::string source;
  char chunk[8192];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) source.append(chunk, n);
  const bool readFailed = std::ferror(in) != 0;
  std::fclose(in);
  if (readFailed) {
    display(vrcE_BAD_FILE, xcsInserts(0, 0, a.Source));
    return vrcE_BAD_FILE;
  }
  // Opening truncates the target, so this waits until the source has been read completely; an
  // unreadable source leaves an existing target untouched.
  std::FILE *out = std::fopen(a.Target, "we");
  if (out == nullptr) {
    display(vrcE_BAD_FILE, xcsInserts(0, 0, a.Target));
    return vrcE_BAD_FILE;
  }
  Generator g(source, out, a.Debug);
  const bool parsed = g.Run();
  ReturnCode rc = 0;
  // Closing flushes buffered text, so a write failure may first appear here. It takes precedence
  // over a failed parse in the result.
  if (std::fclose(out) != 0) {
    display(vrcE_BAD_FILE, xcsInserts(0, 0, a.Target));
    rc = vrcE_BAD_FILE;
  } else if (!parsed) {
    rc = vrcE_YACC_ERROR;
  }
  // Also shown when fields were refused, since that does not make the parse fail.
  if (parsed && g.Structures > 0 && (a.Debug & 8)) {
    if (g.Structures == 1)
      display(vrcI_SUMMARY_SINGULAR, xcsInserts());
    else
      display(vrcI_SUMMARY_PLURAL, xcsInserts(g.Structures));
  }
  *warningLevel = g.WarningLevel;
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  SubpoolHandle mini = xcsIC_NULL_SUBPOOL;
  if (xcsInitialize(xcsINIT_CONNECT_OR_CREATE, 0, nullptr, nullptr, &mini) != 0) {
    // Without the message services the text cannot be looked up, so only the low 16 bits of the
    // code are printed, as four hex digits.
    std::fprintf(stderr, "AKJ%04X\n", vrcE_UNEXPECTED & 0xFFFFu);
    return 20;
  }
  int status = 0;
  const Arguments a = parse_arguments(argc, argv);
  if (a.Failed) {
    status = 20;
  } else if (a.RunMode == Mode::Help) {
    display(vrcI_CRTKJCVX_USAGE, xcsInserts());
  } else {
    uint32_t level = 0;
    // A failure code becomes 20 and hides the warning level; otherwise the level, 0, 10 or 20, is
    // the status itself.
    status = run_program(a, &level) != 0 ? 20 : static_cast<int>(level);
  }
  (void)xcsTerminate(xcsIC_MINI_SUBPOOL, xcsTERM_NO_SUBPOOL);
  return status;
}
