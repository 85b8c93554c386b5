/*
 * The format description language: a scanner that takes the longest match
 * (the earlier rule on a tie) and a recursive-descent parser that builds the
 * templates and macros of trace_format.h. A syntax error is recorded with its
 * line and text, and the parser skips to the next template; nesting deeper
 * than the parser's stack allows is "yacc stack overflow", and the parse ends.
 */
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "trace_format.h"

namespace suptr {
namespace {

// Several scanner rules fold into one kind: the G, O and R codes are all MoveCode, and the data
// codes, with HB and HT, are all FormatCodeTok. Punctuation such as '{', ',' or '%' has no kind of
// its own; it arrives as Char and the parser tells it apart by its text.
enum class Tok {
  End,
  MoveCode,
  FormatCodeTok,
  Loop,
  Bitflags,
  Level,
  Tab,
  NewLine,
  BuiltIn,
  Default,
  Var,
  HookId,
  Hex,
  Octal,
  Decimal,
  Version,
  Operator,
  BlockOpen,
  BlockClose,
  Name,
  String,
  AnyMarker,
  Char,
};

// Kind starts as End, so the token that Next returns untouched at the end of the text is itself
// the end marker. Text is what the parser uses, with a string's quotes or a variable's '$'
// removed. Letter, N and M are filled for codes only, Number for constants only.
struct Token {
  Tok Kind = Tok::End;
  std::string Text;
  std::string Raw;  // as written, for the error's text
  char Letter = 0, Second = 0;
  uint32_t N = 0, M = 0;
  int64_t Number = 0;
  uint32_t Line = 1;
};

// Digits read as a number, saturated so that a long run cannot overflow.
uint32_t number_of(const std::string &s, size_t from, size_t to, int base) {
  uint64_t v = 0;
  for (size_t i = from; i < to; ++i) {
    const int d = std::isdigit(static_cast<unsigned char>(s[i])) ? s[i] - '0' : std::tolower(s[i]) - 'a' + 10;
    // The cap follows each digit, so v enters a step at 0xFFFFFFFF at most, and 16 times that plus
    // a digit fits easily in 64 bits. For "4294967296" the last step makes 429496729 * 10 + 6, one
    // above the cap, and 0xFFFFFFFF is returned.
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull;
  }
  return static_cast<uint32_t>(v);
}

// Hands out one token per call of Next. The rule numbers are shared with build, which maps them to
// kinds partly by range, so a rule that is added or renumbered here needs a matching change there.
class Scanner {
 public:
  explicit Scanner(const std::string &text) : s_(text) {}
  // The parser sets this to 16 just while the token behind a hex constant is scanned; a plain run
  // of digits then counts as hex too. No other value but 16 changes what is scanned.
  int Radix = 10;

  Token Next() {
    for (;;) {
      while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
        if (s_[pos_] == '\n') ++line_;
        ++pos_;
      }
      Token t;
      // Taken before the token is matched, so a string that spans lines is reported at the line
      // where it opens.
      t.Line = line_;
      if (pos_ >= s_.size()) return t;
      const size_t start = pos_;
      // Template identifiers and comments are recognised in the first column alone. Any run of hex
      // digits there can be an identifier: 10 or add starts a template in the first column, but is
      // a constant when a blank precedes it.
      const bool atLineStart = start == 0 || s_[start - 1] == '\n';
      size_t best = 0;
      int rule = 0;
      auto consider = [&](int r, size_t len) {
        // A strict comparison, so on equal lengths the rule tried first wins and the order of the
        // calls below matters. "S4" matches both rule 8 and the name rule with two characters and
        // becomes a format code; "S45" matches the name rule with three and becomes a name.
        if (len > best) {
          best = len;
          rule = r;
        }
      };
      consider(1, letter_digits_dot_digits(start, 'G'));
      consider(2, letter_digits_dot_digits(start, 'O'));
      consider(3, letter_digits(start, 'G'));
      consider(4, letter_digits(start, 'O'));
      consider(5, letter_digits(start, 'R'));
      consider(6, letter_digits_dot_digits(start, 'A'));
      consider(7, letter_digits_dot_digits(start, 'B'));
      consider(8, one_of(start, {"S1", "S2", "S4"}));
      consider(9, one_of(start, {"D1", "D2", "D4", "D8"}));
      consider(10, one_of(start, {"F4"}));
      consider(11, one_of(start, {"F8"}));
      consider(12, one_of(start, {"U1", "U2", "U4", "U8"}));
      consider(13, one_of(start, {"T4"}));
      consider(14, one_of(start, {"T8"}));
      consider(15, letter_digits(start, 'A'));
      consider(16, letter_digits(start, 'B'));
      consider(17, letter_digits(start, 'X'));
      consider(18, one_of(start, {"LOOP"}));
      consider(19, one_of(start, {"BITFLAGS"}));
      consider(20, one_of(start, {"HB"}));
      consider(21, one_of(start, {"HT"}));
      consider(22, one_of(start, {"L="}));
      consider(23, one_of(start, {"\\t"}));
      consider(24, one_of(start, {"\\n"}));
      consider(25, one_of(start, {"$BASEPOINTER", "$D1", "$DATAPOINTER", "$HD", "$LOGIDX0"}));
      consider(30, one_of(start, {"$DEFAULT"}));
      consider(31, dollar_name(start));
      if (atLineStart) consider(32, run_of(start, is_hex));
      consider(33, hex_constant(start));
      consider(34, octal(start));
      consider(35, run_of(start, is_digit));
      consider(36, hex_with_letter(start));
      consider(37, version(start));
      consider(38, one_of(start, {"+", "-", "/", "*"}));
      consider(42, one_of(start, {"{{"}));
      // Longest match makes two adjacent closing braces one BlockClose, even where two nested
      // bodies end. Such bodies have to be closed with a blank between the braces, or the parser
      // reports a syntax error.
      consider(43, one_of(start, {"}}"}));
      consider(44, name(start));
      consider(45, quoted(start));
      consider(49, continuation(start));
      consider(50, one_of(start, {"\\*"}));
      consider(51, one_of(start, {"\\`"}));
      if (atLineStart) consider(52, comment(start));
      // Matches any one character, so best is at least 1 here and the scanner moves forward on
      // every round.
      consider(53, 1);
      pos_ = start + best;
      const std::string text = s_.substr(start, best);
      // A string or a continuation can contain newlines that the blank-skipping loop above never
      // sees, so they are counted here. A comment stops short of its newline, which that loop then
      // counts.
      for (char c : text)
        if (c == '\n') ++line_;
      if (rule == 49 || rule == 52) continue;
      t.Text = t.Raw = text;
      build(rule, text, &t);
      return t;
    }
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  static bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
  static bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }
  // Reading past the end yields '\0', which lets the matchers below look ahead without checks of
  // their own.
  char at(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

  size_t run_of(size_t i, bool (*pred)(char)) const {
    size_t n = 0;
    while (i + n < s_.size() && pred(s_[i + n])) ++n;
    return n;
  }
  size_t letter_digits(size_t i, char letter) const {
    if (at(i) != letter) return 0;
    const size_t d = run_of(i + 1, is_digit);
    return d == 0 ? 0 : 1 + d;
  }
  size_t letter_digits_dot_digits(size_t i, char letter) const {
    const size_t a = letter_digits(i, letter);
    if (a == 0 || at(i + a) != '.') return 0;
    const size_t b = run_of(i + a + 1, is_digit);
    return b == 0 ? 0 : a + 1 + b;
  }
  size_t one_of(size_t i, std::initializer_list<const char *> words) const {
    size_t best = 0;
    for (const char *w : words) {
      const size_t n = std::strlen(w);
      if (s_.compare(i, n, w) == 0 && n > best) best = n;
    }
    return best;
  }
  // A built-in wins only on an exact tie: "$HD" has the same length under both rules and stays a
  // built-in, while "$HDR" is longer here and becomes the variable HDR.
  size_t dollar_name(size_t i) const { return at(i) == '$' ? 1 + run_of(i + 1, is_word) : 0; }
  size_t hex_constant(size_t i) const {
    if (at(i) != '0' || (at(i + 1) != 'x' && at(i + 1) != 'X')) return 0;
    const size_t n = run_of(i + 2, is_hex);
    return n == 0 ? 0 : 2 + n;
  }
  size_t octal(size_t i) const {
    if (at(i) != '0') return 0;
    const size_t n = run_of(i + 1, is_digit);
    return n == 0 ? 0 : 1 + n;
  }
  // The run counts only if it holds a letter: "1F" is taken whole, "12" is left to the decimal
  // rule. As this rule comes before the name rule, a word made of hex digits alone, such as FF, is
  // a number, while FFG is a name.
  size_t hex_with_letter(size_t i) const {
    const size_t n = run_of(i, is_hex);
    for (size_t k = 0; k < n; ++k)
      if (!is_digit(s_[i + k])) return n;
    return 0;
  }
  // The point is required and at most one digit after it is taken. With "1.0" this gives three
  // characters against one for the decimal rule, so a version is not split.
  size_t version(size_t i) const {
    const size_t n = run_of(i, is_digit);
    if (n == 0 || at(i + n) != '.') return 0;
    return n + 1 + (is_digit(at(i + n + 1)) ? 1 : 0);
  }
  size_t name(size_t i) const {
    const char c = at(i);
    if (!(std::isalpha(static_cast<unsigned char>(c)) || c == '_')) return 0;
    return 1 + run_of(i + 1, is_word);
  }
  // A quoted string: a quote after a single backslash belongs to the text; the end of the file ends it.
  size_t quoted(size_t i) const {
    const char q = at(i);
    if (q != '"' && q != '\'') return 0;
    size_t k = i + 1;
    for (; k < s_.size(); ++k) {
      if (s_[k] != q) continue;
      // Looks back two characters at most, and the comparisons with i keep the opening quote and
      // anything before it out of the test. In "a\"b" the middle quote is text; after two
      // backslashes the quote closes the string. The backslashes themselves stay in the token.
      const bool escaped = k - 1 > i && s_[k - 1] == '\\' && !(k - 2 > i && s_[k - 2] == '\\');
      if (!escaped) return k - i + 1;
    }
    return s_.size() - i;
  }
  size_t continuation(size_t i) const {
    if (at(i) != '\\') return 0;
    size_t k = i + 1;
    while (at(k) == ' ' || at(k) == '\t') ++k;
    return at(k) == '\n' ? k - i + 1 : 0;
  }
  size_t comment(size_t i) const {
    if (at(i) != '#') return 0;
    size_t k = i;
    while (k < s_.size() && s_[k] != '\n') ++k;
    return k - i;
  }

  // Turns the winning rule into a kind and converted values. The first two branches test ranges,
  // so they hold only while the move codes are numbered up to 5 and the format codes 6 to 17.
  void build(int rule, const std::string &text, Token *t) {
    auto code = [&](Tok kind) {
      t->Kind = kind;
      t->Letter = text[0];
      // "G12.3" gives Letter 'G', N 12 and M 3; without a point, as in "G12", M is 0.
      const size_t dot = text.find('.');
      t->N = number_of(text, 1, dot == std::string::npos ? text.size() : dot, 10);
      t->M = dot == std::string::npos ? 0 : number_of(text, dot + 1, text.size(), 10);
    };
    if (rule <= 5) {
      code(Tok::MoveCode);
    } else if (rule <= 17) {
      code(Tok::FormatCodeTok);
    } else if (rule == 18) {
      t->Kind = Tok::Loop;
    } else if (rule == 19) {
      t->Kind = Tok::Bitflags;
    } else if (rule == 20 || rule == 21) {
      t->Kind = Tok::FormatCodeTok;
      t->Letter = 'H';
      t->Second = text[1];
    } else if (rule == 22) {
      t->Kind = Tok::Level;
    } else if (rule == 23) {
      t->Kind = Tok::Tab;
      t->Text = "\t";
    } else if (rule == 24) {
      t->Kind = Tok::NewLine;
      t->Text = "\n";
    } else if (rule == 25) {
      // Text keeps the '$' here, while rule 31 drops it. A built-in and a variable therefore never
      // share a spelling, though the parser stores both in the same field.
      t->Kind = Tok::BuiltIn;
    } else if (rule == 30) {
      t->Kind = Tok::Default;
    } else if (rule == 31) {
      t->Kind = Tok::Var;
      t->Text = text.substr(1);
    } else if (rule == 32) {
      t->Kind = Tok::HookId;
    } else if (rule == 33) {
      t->Kind = Tok::Hex;
      t->Number = number_of(text, 2, text.size(), 16);
    } else if (rule == 34) {
      t->Kind = Tok::Octal;
      t->Number = number_of(text, 1, text.size(), 8);
    } else if (rule == 35) {
      t->Kind = Radix == 16 ? Tok::Hex : Tok::Decimal;
      t->Number = number_of(text, 0, text.size(), Radix == 16 ? 16 : 10);
    } else if (rule == 36) {
      t->Kind = Tok::Hex;
      t->Number = number_of(text, 0, text.size(), 16);
    } else if (rule == 37) {
      t->Kind = Tok::Version;
    } else if (rule == 38) {
      t->Kind = Tok::Operator;
    } else if (rule == 42) {
      t->Kind = Tok::BlockOpen;
    } else if (rule == 43) {
      t->Kind = Tok::BlockClose;
    } else if (rule == 44) {
      t->Kind = Tok::Name;
    } else if (rule == 45) {
      t->Kind = Tok::String;
      // A string ended by the end of the text loses only its opening quote. The size test stops a
      // lone quote from being taken for its own closing one.
      const bool closed = text.size() >= 2 && text.back() == text[0];
      t->Text = text.substr(1, text.size() - (closed ? 2 : 1));
    } else if (rule == 50) {
      t->Kind = Tok::AnyMarker;
    } else if (rule == 51) {
      // Becomes a name whose text is the backquote, so the parser prints it as it prints a bare
      // word.
      t->Kind = Tok::Name;
      t->Text = "`";
    } else {
      t->Kind = Tok::Char;
    }
  }

  // A reference, not a copy: the text has to outlive the scanner and stay unchanged while tokens
  // are taken from it.
  const std::string &s_;
  size_t pos_ = 0;
  uint32_t line_ = 1;
};

struct Failure {
  const char *Message;
};

// Each parsing method is entered with tok_ on its first token and leaves it on the first token it
// does not use. Failures are thrown and caught in Run alone, so no method has to check another's
// result for a syntax error.
class Parser {
 public:
  Parser(const std::string &text, Formats *f) : scanner_(text), text_(text), f_(f) {}

  // The result is 1 only when the nesting limit ended the parse. Syntax errors still give 0, so a
  // caller has to look at the Errors list to learn of them.
  int Run() {
    advance();
    while (tok_.Kind != Tok::End) {
      try {
        parse_template();
      } catch (const Failure &e) {
        record_error(e.Message);
        if (f_->GaveUp) return 1;
        // The template that cannot be completed is skipped: on to the next one.
        while (tok_.Kind != Tok::End && tok_.Kind != Tok::HookId) advance();
      }
    }
    return 0;
  }

 private:
  // How deep constructs may nest before the parser's stacks are full.
  static constexpr int kStackLimit = 500;

  // Counts open calls of statements, statement and expression together. Each nested brace body
  // costs two levels, one for the statement and one for its list, and each further operand of an
  // expression costs one.
  struct Depth {
    explicit Depth(Parser *p) : p_(p) {
      if (++p_->depth_ > kStackLimit) {
        p_->f_->GaveUp = true;
        // A throwing constructor skips the destructor, so depth_ stays one too high. That does no
        // harm because GaveUp, set first, makes Run stop instead of going on to another template.
        throw Failure{"yacc stack overflow"};
      }
    }
    ~Depth() { --p_->depth_; }
    Parser *p_;
  };

  void advance() {
    tok_ = have_peek_ ? peek_ : scanner_.Next();
    have_peek_ = false;
  }
  // Scans ahead with the radix in force at the time, and advance later hands over the stored token
  // without scanning again. It is used after a name only, where the radix is 10.
  const Token &peek() {
    if (!have_peek_) {
      peek_ = scanner_.Next();
      have_peek_ = true;
    }
    return peek_;
  }
  [[noreturn]] void fail() { throw Failure{"syntax error"}; }
  bool is_char(char c) const { return tok_.Kind == Tok::Char && tok_.Text[0] == c; }
  void expect_char(char c) {
    if (!is_char(c)) fail();
    advance();
  }

  void record_error(const char *message) {
    SyntaxError e;
    e.Message = message;
    e.Line = tok_.Line;
    // The error shows the token as written, with its quotes, cut to its first line and to 20
    // characters.
    std::string near = tok_.Kind == Tok::End ? "" : tok_.Raw;
    const size_t nl = near.find('\n');
    if (nl != std::string::npos) near.resize(nl);
    if (near.size() > 20) near.resize(20);
    e.Near = near;
    f_->Errors.push_back(e);
  }

  // The tree holds plain pointers into Nodes, so that container must keep its elements in place as
  // it grows. Nodes built for a template that then fails are not removed.
  Node *node(Op op) {
    f_->Nodes.emplace_back();
    Node *n = &f_->Nodes.back();
    n->Operation = op;
    return n;
  }

  void parse_template() {
    if (tok_.Kind != Tok::HookId) fail();
    const std::string id = tok_.Text;
    // The identifier is consumed before anything else is checked. Otherwise an error on the
    // version would leave Run's skip standing on this same identifier, and the same template would
    // fail forever.
    advance();
    if (tok_.Kind != Tok::Version) fail();
    advance();
    int32_t level = 3;
    if (tok_.Kind == Tok::Level) {
      advance();
      if (tok_.Kind == Tok::Name) {
        const std::string &w = tok_.Text;
        // "L=SVC" gives 2; an unknown word gives 3, the same as no level at all. A number is taken
        // as it is, with no range check.
        level = w == "APPL" ? 1 : w == "SVC" ? 2 : w == "KERN" ? 3 : w == "INT" ? 4 : 3;
      } else if (tok_.Kind == Tok::Decimal) {
        level = static_cast<int32_t>(tok_.Number);
      } else {
        fail();
      }
      advance();
    }
    Node *head = node(Op::SetLevel);
    head->Value = level;
    Node *body = statements(true);
    // Macro declarations alone produce no statement, so a template with nothing else is an error.
    // It is reported at the following identifier or the end, where the skip in Run stops at once,
    // so the next template is not lost.
    if (body == nullptr) fail();
    head->Next = body;
    f_->Templates.emplace(id, head);  // a second template of the identifier is ignored
  }

  // Statements until the end of the template (or of the braces); in a template at least one.
  Node *statements(bool inTemplate) {
    Depth d(this);
    Node *first = nullptr, **tail = &first;
    for (;;) {
      if (tok_.Kind == Tok::End || tok_.Kind == Tok::HookId) {
        // Inside braces, a new identifier or the end of the text means that the closing brace is
        // absent.
        if (!inTemplate) fail();
        break;
      }
      if (!inTemplate && is_char('}')) break;
      Node *s = statement();
      // Only block returns null, for a macro declaration or a variable without an assignment;
      // neither leaves anything to link.
      if (s == nullptr) continue;
      *tail = s;
      tail = &s->Next;
    }
    return first;
  }

  bool starts_item() const {
    return tok_.Kind == Tok::BuiltIn || tok_.Kind == Tok::Var || tok_.Kind == Tok::FormatCodeTok;
  }
  bool starts_constant() const {
    return tok_.Kind == Tok::Decimal || tok_.Kind == Tok::Hex || tok_.Kind == Tok::Octal ||
           (tok_.Kind == Tok::Operator && tok_.Text == "-");
  }

  Node *statement() {
    Depth d(this);
    switch (tok_.Kind) {
      case Tok::BlockOpen:
        return block();
      case Tok::Name: {
        const std::string name = tok_.Text;
        // The one place that needs a second token: a name before "(" is a macro call, any other
        // name is text to print. Blanks between the two make no difference.
        if (peek().Kind == Tok::Char && peek().Text == "(") return call();
        advance();
        Node *n = node(Op::PrintText);
        n->Text = name;
        return n;
      }
      case Tok::Loop: {
        advance();
        Node *n = node(Op::Loop);
        n->It = item();
        expect_char('{');
        n->Body = statements(false);
        expect_char('}');
        return n;
      }
      case Tok::Bitflags: {
        advance();
        Node *n = node(Op::Bitflags);
        n->It = item();
        // At least one entry is required, and each one, the first included, follows a comma.
        do {
          expect_char(',');
          n->Bits.push_back(bit_entry());
        } while (is_char(','));
        return n;
      }
      case Tok::Default:
        advance();
        return node(Op::Default);
      case Tok::String:
      case Tok::Tab:
      case Tok::NewLine: {
        Node *n = node(Op::PrintText);
        n->Text = tok_.Text;
        advance();
        return n;
      }
      case Tok::MoveCode: {
        Node *n = node(Op::SetPointer);
        n->Mv.Letter = tok_.Letter;
        n->Mv.N = tok_.N;
        n->Mv.M = tok_.M;
        advance();
        return n;
      }
      default:
        break;
    }
    if (starts_constant()) {
      int radix = 10;
      const int32_t v = constant(&radix);
      Node *n = node(Op::PrintNumber);
      n->Value = v;
      n->Radix = radix;
      return n;
    }
    if (starts_item()) {
      Item it = item();
      // A comma turns the item from something to print into the selector of a switch: D4, 1 "on",
      // 2 "off" becomes one node with two cases.
      if (!is_char(',')) {
        Node *n = node(Op::PrintItem);
        n->It = it;
        return n;
      }
      Node *n = node(Op::Switch);
      n->It = it;
      while (is_char(',')) {
        advance();
        n->Cases.push_back(a_case());
      }
      return n;
    }
    fail();
  }

  // A constant, its radix as written; reading it sets the scanner's radix, using it sets 10 again.
  int32_t constant(int *radix) {
    bool negative = false;
    if (tok_.Kind == Tok::Operator && tok_.Text == "-") {
      negative = true;
      advance();
    }
    if (tok_.Kind == Tok::Decimal)
      *radix = 10;
    else if (tok_.Kind == Tok::Hex)
      *radix = 16;
    else if (tok_.Kind == Tok::Octal)
      *radix = 8;
    else
      fail();
    const auto v = static_cast<uint32_t>(tok_.Number);
    // Must come before the advance, which scans the token behind the constant: after 0x10 the
    // digits 20 are read as hex, 32, but after 16 as decimal, 20.
    scanner_.Radix = *radix;
    advance();
    scanner_.Radix = 10;
    // Negated as unsigned, where wrapping is defined: 5 becomes 0xFFFFFFFB, which is -5, and
    // 0x80000000 stays the lowest 32-bit value without a signed overflow.
    return negative ? static_cast<int32_t>(0u - v) : static_cast<int32_t>(v);
  }

  // use is 1 for a code that is an item by itself and 2 for one after a variable's '%'. A letter
  // outside the set is still accepted, but its numbers are dropped: A8 alone keeps N as 8, after
  // '%' it does not.
  FormatCode format_code(int use) {
    if (tok_.Kind != Tok::FormatCodeTok) fail();
    FormatCode c;
    c.Letter = tok_.Letter;
    const bool keep = use == 1 ? std::strchr("ABDFSTUX", c.Letter) != nullptr
                               : std::strchr("BDSUX", c.Letter) != nullptr;
    if (keep) {
      c.N = tok_.N;
      c.M = tok_.M;
    }
    if (use == 1 && c.Letter == 'H') c.Second = tok_.Second;
    advance();
    return c;
  }

  Item item() {
    Item it;
    if (tok_.Kind == Tok::BuiltIn || tok_.Kind == Tok::Var) {
      it.IsVariable = true;
      it.Variable = tok_.Text;
      advance();
      if (is_char('%')) {
        advance();
        it.HasFormat = true;
        it.Format = format_code(2);
      }
      return it;
    }
    it.HasFormat = true;
    it.Format = format_code(1);
    return it;
  }

  Case a_case() {
    Case c;
    if (tok_.Kind == Tok::AnyMarker) {
      c.Any = true;
      advance();
    } else {
      int radix = 10;
      c.Value = constant(&radix);
    }
    // A bare word is text here even if "(" follows, so a macro call as the body of a case needs
    // braces.
    if (tok_.Kind == Tok::String || tok_.Kind == Tok::Name) {
      Node *n = node(Op::PrintText);
      n->Text = tok_.Text;
      c.Body = n;
      advance();
    } else {
      expect_char('{');
      // Empty braces give a null Body, here as in a loop, so whoever walks the tree has to allow
      // for it.
      c.Body = statements(false);
      expect_char('}');
    }
    return c;
  }

  // Plain decimal digits are refused: a mask of ten is written 0xA or 012, and zero as 0x0, since
  // a single 0 scans as decimal.
  uint32_t mask() {
    if (tok_.Kind != Tok::Hex && tok_.Kind != Tok::Octal) fail();
    const auto v = static_cast<uint32_t>(tok_.Number);
    advance();
    return v;
  }

  // Two forms: 0x04 "text" has a mask alone, and & 0x30 0x10 "text" has a mask followed by the
  // value to compare with.
  BitEntry bit_entry() {
    BitEntry e;
    if (is_char('&')) {
      advance();
      e.And = true;
      e.Mask = mask();
      e.Compare = mask();
    } else {
      e.Mask = mask();
    }
    if (tok_.Kind != Tok::String) fail();
    e.Text = tok_.Text;
    advance();
    return e;
  }

  // Three forms share the double braces: a macro declaration, a variable alone, which yields no
  // node, and a variable with "=" and an expression, which yields an Assign.
  Node *block() {
    advance();  // "{{"
    if (tok_.Kind == Tok::Name) {
      macro_declaration();
      if (tok_.Kind != Tok::BlockClose) fail();
      advance();
      return nullptr;
    }
    if (tok_.Kind != Tok::BuiltIn && tok_.Kind != Tok::Var) fail();
    const std::string variable = tok_.Text;
    advance();
    if (tok_.Kind == Tok::BlockClose) {
      advance();
      return nullptr;
    }
    expect_char('=');
    int lastKind = 0;
    Node *e = expression(&lastKind);
    if (tok_.Kind != Tok::BlockClose) fail();
    advance();
    Node *n = node(Op::Assign);
    n->Text = variable;
    // 1 for a lone item, 2 for a lone constant, 3 as soon as there is an operator, because
    // expression overwrites the kind after its right side has returned.
    n->Value = lastKind;
    n->Left = e;
    return n;
  }

  void macro_declaration() {
    Macro m;
    m.Name = tok_.Text;
    advance();
    expect_char('(');
    // At least one parameter is needed, so empty parentheses are an error in a declaration
    // although call accepts them.
    do {
      if (tok_.Kind != Tok::Name) fail();
      m.Parameters.push_back(Variable{tok_.Text, 0});
      advance();
      if (!is_char(',')) break;
      advance();
    } while (true);
    expect_char(')');
    // The body runs up to the block's "}}".
    Node *first = nullptr, **tail = &first;
    while (tok_.Kind != Tok::BlockClose) {
      if (tok_.Kind == Tok::End || tok_.Kind == Tok::HookId) fail();
      Node *s = statement();
      if (s == nullptr) continue;
      *tail = s;
      tail = &s->Next;
    }
    if (first == nullptr) fail();
    m.Body = first;
    // Stored at once, so the macro remains even if the template around it fails later.
    f_->Macros.push_back(m);
  }

  // Neither the macro's existence nor the number of arguments is checked here, so a call may stand
  // before the declaration.
  Node *call() {
    Node *n = node(Op::Call);
    n->Text = tok_.Text;
    advance();
    expect_char('(');
    if (!is_char(')')) {
      for (;;) {
        int kind = 0;
        n->Arguments.push_back(expression(&kind));
        if (!is_char(',')) break;
        advance();
      }
    }
    expect_char(')');
    return n;
  }

  // operand [operator expression]: all four operators alike, grouping to the right.
  Node *expression(int *lastKind) {
    Depth d(this);
    Node *left = nullptr;
    if (starts_item()) {
      left = node(Op::EvalItem);
      left->It = item();
      *lastKind = 1;
    } else if (starts_constant()) {
      int radix = 10;
      left = node(Op::EvalNumber);
      left->Value = constant(&radix);
      *lastKind = 2;
    } else {
      fail();
    }
    if (tok_.Kind != Tok::Operator) return left;
    const char op = tok_.Text[0];
    advance();
    Node *n = node(op == '+' ? Op::Add : op == '-' ? Op::Subtract : op == '*' ? Op::Multiply : Op::Divide);
    n->Left = left;
    // The recursion takes the whole rest as the right side: 8 - 2 - 1 is 8 - (2 - 1), which is 7,
    // and 2 * 3 + 4 is 2 * (3 + 4), which is 14.
    n->Right = expression(lastKind);
    *lastKind = 3;
    return n;
  }

  Scanner scanner_;
  const std::string &text_;
  Formats *f_;
  Token tok_, peek_;
  bool have_peek_ = false;
  int depth_ = 0;
};

}  // namespace

// Adds to what *formats already holds, so an identifier stored by an earlier call keeps its first
// template.
int SupTR_Parse(const std::string &text, Formats *formats) {
  Parser p(text, formats);
  return p.Run();
}

}  // namespace suptr
