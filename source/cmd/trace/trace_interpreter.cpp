/*
 * The template interpreter: runs the statements of a record's template,
 * walking a data pointer (with a bit position for bit fields) through the
 * record's buffer. Every read goes through readable(), which ends the record
 * when the bytes lie outside the buffer; the pointer itself may wander (moves
 * and $DATAPOINTER are not reads).
 */
#include <cctype>
#include <cstring>
#include <ctime>

#include "trace_format.h"

namespace suptr {
namespace {

using Vars = std::vector<Variable>;

struct Ctx {
  Interpreter *In;
  Record &R() { return In->R; }
  std::FILE *Out() { return In->Out; }
};

// A count of zero or below prints nothing, so callers may pass a level taken straight from a
// template without checking it.
void put_blanks(std::FILE *out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) std::fputc(' ', out);
}

// Whether n bytes at the data pointer lie within the record; otherwise the record ends.
bool readable(Interpreter *in, int64_t n, int32_t *rc, const char *what) {
  // Moves leave the pointer unchecked, so it may be negative or far past the end here; the sum is
  // made in 64 bits and a negative n is refused. On success *rc is left alone, and on failure it
  // is ready for the caller to return. Zero bytes exactly at the end of the buffer are readable.
  const Record &r = in->R;
  if (n >= 0 && r.DataPointer >= 0 && r.DataPointer + n <= static_cast<int64_t>(r.Buffer.size())) return true;
  *rc = kEndRecord;
  in->EndedBecause = std::string(what) + " read outside the record";
  return false;
}

// The first byte is the lowest: 34 12 gives 0x1234. Callers pass an n of at most 4, as higher
// bytes would be shifted out.
uint32_t little(const uint8_t *p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The address is valid only after readable() has accepted the bytes about to be used, and must be
// taken again once the pointer has moved.
const uint8_t *here(Interpreter *in) { return in->R.Buffer.data() + in->R.DataPointer; }

void print_composite(Interpreter *in, const std::string &text) {
  std::FILE *out = in->Out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      std::fputc(text[i], out);
      continue;
    }
    // Without this test the ++i below would index past the text.
    if (i + 1 >= text.size()) break;  // a backslash at the very end is dropped
    const char c = text[++i];
    if (c == 'n') {
      std::fputc('\n', out);
      // Blanks follow an escaped newline, so continuation lines stand under the level last set by
      // set_level. A newline byte already in the text goes out without them.
      put_blanks(out, in->NewLineIndentLevel);
    } else if (c == 't') {
      std::fputc('\t', out);
    } else {
      std::fputc(c, out);
    }
  }
}

void print_string(Interpreter *in, const std::string &text) {
  // A text that is just one newline byte is indented as the escape is; a text that begins with '@'
  // prints nothing.
  if (text == "\n") {
    std::fputc('\n', in->Out);
    put_blanks(in->Out, in->NewLineIndentLevel);
  } else if (!text.empty() && text[0] == '@') {
  } else {
    print_composite(in, text);
  }
}

// Text of n bytes at the pointer: up to the first NUL or unprintable byte, then a blank for each byte not shown.
void print_text_bytes(Interpreter *in, const uint8_t *p, uint32_t n) {
  // The output takes n characters whatever the bytes hold, which keeps later columns in place: 8
  // bytes "ab", NUL and five more print as "ab" and 6 blanks.
  uint32_t shown = 0;
  while (shown < n && p[shown] != 0 && (std::isprint(p[shown]) || p[shown] == '\n')) ++shown;
  std::fwrite(p, 1, shown, in->Out);
  put_blanks(in->Out, n - shown);
}

// The bits of a field that starts at the bit position: printed as 0 and 1 when out is given; the value's low 32 bits.
int32_t bit_field(Interpreter *in, uint64_t bits, bool print, uint32_t *value) {
  Record &r = in->R;
  // The span counts the bits of the current byte already used, so the check covers every byte
  // touched. At bit position 6, a field of 4 bits spans 10 bits and needs 2 readable bytes.
  const uint64_t spanBits = r.BitPosition + bits;
  int32_t rc = 0;
  if (!readable(in, static_cast<int64_t>((spanBits + 7) / 8), &rc, "a bit field")) return rc;
  const uint8_t *p = here(in);
  uint32_t v = 0;
  for (uint64_t k = 0; k < bits; ++k) {
    const uint64_t at = r.BitPosition + k;
    // Bits are numbered from the high end of each byte: position 0 is the 0x80 bit.
    const int bit = (p[at / 8] >> (7 - at % 8)) & 1;
    v = (v << 1) | static_cast<uint32_t>(bit);
    if (print) std::fputc(bit ? '1' : '0', in->Out);
  }
  // The pointer stays on a byte that is only partly used: a span of 10 bits moves it by 1 and
  // leaves bit position 2 for the next bit field. This happens whether the field is printed or
  // evaluated.
  r.DataPointer += static_cast<int64_t>(spanBits / 8);
  r.BitPosition = static_cast<uint32_t>(spanBits % 8);
  *value = v;
  return 0;
}

// The time is shown in the local time zone. A time that cannot be converted gives question marks
// in the usual width of the text, so the columns hold.
std::string time_text(uint32_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  char buf[64];
  if (localtime_r(&t, &tm) == nullptr || std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm) == 0)
    return std::string(24, '?');
  return buf;
}

// Microseconds from (s0, u0) to (s1, u1), borrowing a second, as an unsigned 32-bit count.
uint32_t time_diff(uint32_t s1, uint32_t u1, uint32_t s0, uint32_t u0) {
  // From (10, 900000) to (12, 100000) the seconds go from 2 to 1 and the microseconds become
  // 200000, in all 1200000. The result wraps modulo 2^32, that is after about 4294 seconds.
  uint32_t secs = s1 - s0;
  uint32_t usecs;
  if (u1 < u0) {
    secs -= 1;
    usecs = u1 + 1000000u - u0;
  } else {
    usecs = u1 - u0;
  }
  return secs * 1000000u + usecs;
}

/*
 * A format code at the pointer: printed (print) or evaluated into *value. The
 * pointer advances as the code says; F, T and H do not move it when evaluated.
 */
int32_t format_code(Interpreter *in, const FormatCode &c, bool print, int32_t *value) {
  Record &r = in->R;
  std::FILE *out = in->Out;
  int32_t rc = 0;
  *value = 0;
  // The value is zeroed before the cases, so codes that set none (A, F, S and T) evaluate to 0,
  // and so does a read that fails.
  switch (c.Letter) {
    case 'A': {
      if (!readable(in, c.N, &rc, "A")) return rc;
      if (print) {
        const auto *p = reinterpret_cast<const char *>(here(in));
        // The field need not end in a NUL, so both the search and the print are bounded by N. M is
        // a least width, not a limit: "QM1" in a field of N = 8 with M = 12 prints 3 characters
        // and 9 blanks.
        const size_t len = strnlen(p, c.N);
        std::fprintf(out, "%-*.*s", static_cast<int>(c.M), static_cast<int>(len), p);
      }
      // The whole field is passed over, however short its text was.
      r.DataPointer += c.N;
      return 0;
    }
    case 'B': {
      uint32_t v = 0;
      // N counts bytes and M further bits: N = 1 with M = 3 takes 11 bits.
      rc = bit_field(in, uint64_t{c.N} * 8 + c.M, print, &v);
      *value = static_cast<int32_t>(v);
      return rc;
    }
    case 'D': {
      // An N other than 1 or 2 means four bytes; S and U choose their size the same way.
      const int n = c.N == 1 ? 1 : c.N == 2 ? 2 : 4;
      if (!readable(in, n, &rc, "D")) return rc;
      const uint32_t raw = little(here(in), n);
      if (n == 1) {
        *value = static_cast<int8_t>(raw);
        if (print) std::fprintf(out, "%d", static_cast<int>(raw));
      } else if (n == 2) {
        *value = static_cast<int16_t>(raw);
        if (print) std::fprintf(out, "%hd", static_cast<short>(raw));
      } else {
        *value = static_cast<int32_t>(raw);
        if (print) std::fprintf(out, "%d", static_cast<int>(raw));
      }
      r.DataPointer += n;
      return 0;
    }
    case 'F': {
      if (!print) return 0;
      const int n = c.N == 8 ? 8 : 4;
      if (!readable(in, n, &rc, "F")) return rc;
      if (n == 4) {
        float f;
        // The bytes may lie at any alignment, so they are copied into the variable instead of
        // being read through a cast pointer.
        std::memcpy(&f, here(in), 4);
        std::fprintf(out, "%0.4f", static_cast<double>(f));
      } else {
        double d;
        std::memcpy(&d, here(in), 8);
        std::fprintf(out, "%0.4e", d);
      }
      r.DataPointer += n;
      return 0;
    }
    case 'H':
      if (c.Second == 'B') {
        *value = static_cast<int32_t>(r.DataLen - 4);
        if (print) std::fprintf(out, "%lu", static_cast<unsigned long>(r.DataLen));
      } else {
        *value = static_cast<int32_t>(r.HookType);
        if (print) std::fprintf(out, "%X", r.HookType);
      }
      return 0;
    case 'S': {
      const int n = c.N == 1 ? 1 : c.N == 2 ? 2 : 4;
      if (!readable(in, n, &rc, "S")) return rc;
      // The text is preceded by its own length in n bytes. Two checks are needed, since the length
      // comes from the record: a prefix 03 00 and "abc" move the pointer by 2 and then by 3.
      const uint32_t len = little(here(in), n);
      r.DataPointer += n;
      if (!readable(in, len, &rc, "S")) return rc;
      if (print) print_text_bytes(in, here(in), len);
      r.DataPointer += len;
      return 0;
    }
    case 'T': {
      if (!print) return 0;
      if (c.N == 4) {
        if (!readable(in, 4, &rc, "T4")) return rc;
        std::fputs(time_text(little(here(in), 4)).c_str(), out);
        r.DataPointer += 4;
        return 0;
      }
      if (!readable(in, 8, &rc, "T8")) return rc;
      const uint32_t s = little(here(in), 4), u = little(here(in) + 4, 4);
      // Raw times neither use nor update the start and previous times.
      if (in->RawTimes) {
        std::fprintf(out, "%-10lu    %10lu", static_cast<unsigned long>(s), static_cast<unsigned long>(u));
      } else {
        // The first T8 printed in a run becomes both reference times, so it shows 0 and 0.
        if (!in->HaveStart) {
          in->HaveStart = true;
          in->StartSec = in->PrevSec = s;
          in->StartUsec = in->PrevUsec = u;
        }
        // The first column counts from the run's start, the second from the T8 printed last, which
        // may be in an earlier record or earlier in this one.
        const uint32_t elapsed = time_diff(s, u, in->StartSec, in->StartUsec);
        const uint32_t delta = time_diff(s, u, in->PrevSec, in->PrevUsec);
        in->PrevSec = s;
        in->PrevUsec = u;
        std::fprintf(out, "%-10lu       %-10lu", static_cast<unsigned long>(elapsed),
                     static_cast<unsigned long>(delta));
      }
      r.DataPointer += 8;
      return 0;
    }
    case 'U': {
      const int n = c.N == 1 ? 1 : c.N == 2 ? 2 : 4;
      if (!readable(in, n, &rc, "U")) return rc;
      const uint32_t raw = little(here(in), n);
      *value = static_cast<int32_t>(raw);
      if (print) {
        if (n == 2)
          std::fprintf(out, "%hu", static_cast<unsigned short>(raw));
        else
          std::fprintf(out, "%u", raw);
      }
      r.DataPointer += n;
      return 0;
    }
    case 'X': {
      // N = 0 is a single byte printed without the trailing blank that any other N gets.
      const uint32_t n = c.N == 0 ? 1 : c.N;
      if (!readable(in, n, &rc, "X")) return rc;
      const uint8_t *p = here(in);
      if (print) {
        for (uint32_t i = 0; i < n; ++i) std::fprintf(out, "%02X", p[i]);
        if (c.N > 0) std::fputc(' ', out);
      }
      // Printing keeps the order of the bytes, while the value of 1, 2 or 4 bytes is
      // little-endian: 0A FF prints as 0AFF and evaluates to 0xFF0A. Three bytes are joined with
      // the first one highest, so 01 02 03 gives 66051. Longer fields tell only whether any byte
      // is non-zero.
      if (n <= 2 || n == 4) {
        *value = static_cast<int32_t>(little(p, static_cast<int>(n)));
      } else if (n == 3) {
        *value = static_cast<int32_t>(p[0] * 65536u + p[1] * 256u + p[2]);
      } else {
        bool any = false;
        for (uint32_t i = 0; i < n; ++i) any = any || p[i] != 0;
        *value = any ? 1 : 0;
      }
      r.DataPointer += n;
      return 0;
    }
    default:
      return 0;
  }
}

// A name not seen before is added with the value 0, even when it is only being read. The push may
// move the vector's elements, so the returned pointer must be used at once and not kept over
// another call.
Variable *listed(Interpreter *in, const std::string &name) {
  for (Variable &v : *in->Vars)
    if (v.Name == name) return &v;
  in->Vars->push_back(Variable{name, 0});
  return &in->Vars->back();
}

// The built-ins come from the record and not from the variable list, so a macro body sees them
// too, although it has a list of its own.
int32_t evaluate_variable(Interpreter *in, const std::string &name) {
  Record &r = in->R;
  if (name == "$D1") return r.D1;
  if (name == "$HD") return r.HD;
  if (name == "$BASEPOINTER") return r.BasePointer;
  if (name == "$DATAPOINTER") return static_cast<int32_t>(r.DataPointer);
  if (name == "$LOGIDX0") return r.LogIdx0;
  return listed(in, name)->Value;
}

// A new $DATAPOINTER is stored unchecked and leaves the bit position as it was; the next read, or
// the end marker test in run_list, deals with a value outside the record.
void update_variable(Interpreter *in, const std::string &name, int32_t value) {
  Record &r = in->R;
  if (name == "$D1")
    r.D1 = value;
  else if (name == "$HD")
    r.HD = value;
  else if (name == "$BASEPOINTER")
    r.BasePointer = value;
  else if (name == "$DATAPOINTER")
    r.DataPointer = value;
  else if (name == "$LOGIDX0")
    r.LogIdx0 = value;
  else
    listed(in, name)->Value = value;
}

// A variable's format plays no part in its value. A bare format code reads at the pointer and may
// move it, so evaluating the same item twice can give two results.
int32_t evaluate_item(Interpreter *in, const Item &it, int32_t *value) {
  if (it.IsVariable) {
    *value = evaluate_variable(in, it.Variable);
    return 0;
  }
  return format_code(in, it.Format, false, value);
}

int32_t print_item(Interpreter *in, const Item &it) {
  std::FILE *out = in->Out;
  if (!it.IsVariable) {
    int32_t ignored = 0;
    return format_code(in, it.Format, true, &ignored);
  }
  const int32_t v = evaluate_variable(in, it.Variable);
  // From here on the variable's value is printed, not the bytes at the pointer; S alone goes back
  // to the record.
  if (!it.HasFormat) {
    std::fprintf(out, "%08X", static_cast<uint32_t>(v));
    return 0;
  }
  const FormatCode &c = it.Format;
  switch (c.Letter) {
    case 'B': {
      // At most the low 8 bits are shown, highest first: a value of 5 with N = 0 and M = 3 prints
      // 101.
      const uint32_t bits = std::min<uint32_t>(c.N * 8 + c.M, 8);
      for (uint32_t k = bits; k > 0; --k) std::fputc(((static_cast<uint32_t>(v) >> (k - 1)) & 1) ? '1' : '0', out);
      return 0;
    }
    case 'D':
      std::fprintf(out, "%d", v);
      return 0;
    case 'U':
      std::fprintf(out, "%u", static_cast<uint32_t>(v));
      return 0;
    case 'X':
      // N sets the least number of digits, two for each byte: 0x1F with N = 2 prints 001F, and a
      // larger value is not cut.
      std::fprintf(out, "%0*X", static_cast<int>(std::min<uint32_t>(c.N, 8) * 2), static_cast<uint32_t>(v));
      return 0;
    case 'S': {
      int32_t rc = 0;
      // The variable supplies the length of the text at the pointer; a negative length is refused
      // by readable() and ends the record.
      if (!readable(in, v, &rc, "S")) return rc;
      print_text_bytes(in, here(in), static_cast<uint32_t>(v));
      in->R.DataPointer += v;
      return 0;
    }
    default:
      std::fprintf(out, "%2X", static_cast<uint32_t>(v));
      return 0;
  }
}

int32_t evaluate(Interpreter *in, const Node *n, int32_t *value);

int32_t combine(Interpreter *in, Op op, int32_t a, int32_t b, int32_t *value) {
  // The sums are done unsigned because signed overflow is undefined: 2147483647 + 1 wraps to
  // -2147483648.
  const auto ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
  switch (op) {
    case Op::Add:
      *value = static_cast<int32_t>(ua + ub);
      return 0;
    case Op::Subtract:
      *value = static_cast<int32_t>(ua - ub);
      return 0;
    case Op::Multiply:
      *value = static_cast<int32_t>(ua * ub);
      return 0;
    default:
      // A division by zero gives 0 and ends the record; the one overflowing quotient wraps.
      if (b == 0) {
        *value = 0;
        in->EndedBecause = "division by zero";
        return kEndRecord;
      }
      *value = a == INT32_MIN && b == -1 ? INT32_MIN : a / b;
      return 0;
  }
}

int32_t evaluate(Interpreter *in, const Node *n, int32_t *value) {
  *value = 0;
  if (n->Operation == Op::EvalNumber) {
    *value = n->Value;
    return 0;
  }
  if (n->Operation == Op::EvalItem) return evaluate_item(in, n->It, value);
  // The left operand goes first because operands that read the record move the pointer, so the
  // order decides which bytes each one gets.
  int32_t a = 0, b = 0, rc = evaluate(in, n->Left, &a);
  if (rc != 0) return rc;
  const Node *right = n->Right;
  const bool regroup = (n->Operation == Op::Multiply || n->Operation == Op::Divide) &&
                       (right->Operation == Op::Add || right->Operation == Op::Subtract);
  // The tree hangs to the right: 6 * 2 + 1 arrives as 6 * (2 + 1). Taking the 2 first gives 12,
  // then 13, where the plain order below would give 18. The operands are still read from left to
  // right.
  if (regroup) {
    // a * b + c is (a * b) + c: the left operand meets the sum's left operand first.
    int32_t inner = 0;
    if ((rc = evaluate(in, right->Left, &b)) != 0 || (rc = combine(in, n->Operation, a, b, &inner)) != 0) return rc;
    int32_t c = 0;
    if ((rc = evaluate(in, right->Right, &c)) != 0) return rc;
    return combine(in, right->Operation, inner, c, value);
  }
  if ((rc = evaluate(in, right, &b)) != 0) return rc;
  return combine(in, n->Operation, a, b, value);
}

int32_t run_list(Interpreter *in, const Node *list);

// Each run_list holds one of these, so loop and case bodies count towards the depth as well as
// templates and macros. The destructor lowers the count on every way out, early returns included.
struct Nest {
  explicit Nest(Interpreter *in) : In(in) { ++In->Depth; }
  ~Nest() { --In->Depth; }
  bool TooDeep() {
    if (In->Depth <= kMaxDepth) return false;
    In->EndedBecause = "templates or macros nested too deep";
    return true;
  }
  Interpreter *In;
};

// The flag tells a missing template from one that ran and returned 0.
int32_t run_template(Interpreter *in, const std::string &id, bool *found) {
  const auto t = in->F->Templates.find(id);
  *found = t != in->F->Templates.end();
  return *found ? run_list(in, t->second) : 0;
}

int32_t set_level(Interpreter *in, int32_t level) {
  std::FILE *out = in->Out;
  // Level 0 prints nothing and cancels the indent. Level 1 prints the three digits and 5 blanks, 8
  // columns in all, and later lines are indented by 8. A level outside 0 to 4 is itself the number
  // of blanks and the indent.
  if (level != 0) {
    std::fputs(in->R.HIdStr.c_str(), out);
    put_blanks(out, 5);
  }
  static constexpr int kNow[] = {0, 7, 15, 23}, kIndent[] = {8, 16, 24, 32};
  if (level >= 1 && level <= 4) {
    put_blanks(out, kNow[level - 1]);
    in->NewLineIndentLevel = kIndent[level - 1];
  } else {
    put_blanks(out, level);
    in->NewLineIndentLevel = level;
  }
  return 0;
}

int32_t set_pointer(Interpreter *in, const Move &m) {
  Record &r = in->R;
  // G is absolute from the start of the buffer, where offset 4 is the first body byte. An M of 11
  // becomes one byte and bit 3.
  if (m.Letter == 'G') {
    r.DataPointer = m.N;
    r.BitPosition = m.M % 8;
    r.DataPointer += m.M / 8;
  } else if (m.Letter == 'O') {
    r.DataPointer += m.N;
    // O carries on from the current bit: position 6 and M = 5 make 11, so one more byte and bit 3.
    const uint64_t bits = uint64_t{r.BitPosition} + m.M;
    r.DataPointer += static_cast<int64_t>(bits / 8);
    r.BitPosition = static_cast<uint32_t>(bits % 8);
  } else {
    r.DataPointer -= m.N;
    // Moving back keeps the bit position, except that a move of 0 bytes returns to the start of
    // the current byte.
    if (m.N == 0) r.BitPosition = 0;
  }
  return 0;
}

int32_t call_macro(Interpreter *in, const Node *n) {
  Macro *m = nullptr;
  for (Macro &candidate : in->Macros)
    if (candidate.Name == n->Text) {
      m = &candidate;
      break;
    }
  if (m == nullptr) return kNoMacro;
  // Arguments are evaluated while the caller's variables are still in force. Surplus ones are
  // evaluated too, and may move the pointer, but are dropped; a parameter without an argument
  // keeps its value from the last call.
  for (size_t i = 0; i < n->Arguments.size(); ++i) {
    int32_t v = 0;
    const int32_t rc = evaluate(in, n->Arguments[i], &v);
    if (rc != 0) return rc;
    if (i < m->Parameters.size()) m->Parameters[i].Value = v;
  }
  // The parameters are the body's only variables; what the body adds goes at the end of the call.
  Vars own = m->Parameters;
  // The body works on a copy, so a macro that calls itself does not disturb the outer call's
  // parameters. The caller's list must be put back before the copy goes out of scope.
  Vars *outer = in->Vars;
  in->Vars = &own;
  const int32_t rc = run_list(in, m->Body);
  in->Vars = outer;
  // Parameters stand first in the copy and additions go behind them, so the indexes still match.
  // This runs even when the body failed, so the values outlive a record that ended early.
  for (size_t i = 0; i < m->Parameters.size(); ++i) m->Parameters[i].Value = own[i].Value;
  return rc;
}

int32_t run_statement(Interpreter *in, const Node *n) {
  switch (n->Operation) {
    case Op::SetLevel:
      return set_level(in, n->Value);
    case Op::PrintText:
      print_string(in, n->Text);
      return 0;
    case Op::PrintNumber:
      std::fprintf(in->Out, n->Radix == 16 ? "%x" : n->Radix == 8 ? "%o" : "%d", n->Value);
      return 0;
    case Op::SetPointer:
      return set_pointer(in, n->Mv);
    case Op::PrintItem:
      return print_item(in, n->It);
    case Op::Default: {
      // The identifier is changed for the length of the run so that set_level prints 008, then
      // restored for the statements that follow.
      const std::string saved = in->R.HIdStr;
      in->R.HIdStr = "008";
      bool found = false;
      int32_t rc = run_template(in, "008", &found);
      in->R.HIdStr = saved;
      return found ? rc : kNoTemplate;
    }
    case Op::Switch: {
      int32_t v = 0;
      // The item is evaluated once, so the pointer moves once however many cases are compared. The
      // first match wins, which makes cases placed after an Any unreachable; with no match nothing
      // runs.
      const int32_t rc = evaluate_item(in, n->It, &v);
      if (rc != 0) return rc;
      for (const Case &c : n->Cases)
        if (c.Any || c.Value == v) return run_list(in, c.Body);
      return 0;
    }
    case Op::Loop: {
      int32_t count = 0;
      // The count is fixed before the first pass, so a body that changes the variable does not
      // change the number of passes. Zero or a negative count runs none.
      int32_t rc = evaluate_item(in, n->It, &count);
      for (int32_t i = 0; rc == 0 && i < count; ++i) rc = run_list(in, n->Body);
      return rc;
    }
    case Op::Assign: {
      int32_t v = 0;
      const int32_t rc = evaluate(in, n->Left, &v);
      // The store follows the evaluation, so assigning $DATAPOINTER overrides any move the
      // expression made. A failed evaluation stores 0 before its code ends the record.
      update_variable(in, n->Text, v);
      return rc;
    }
    case Op::Call:
      return call_macro(in, n);
    case Op::Bitflags: {
      int32_t v = 0;
      const int32_t rc = evaluate_item(in, n->It, &v);
      if (rc != 0) return rc;
      const auto u = static_cast<uint32_t>(v);
      // Every entry is tested, so several texts may print. With And, the masked bits must equal
      // Compare; without it, all bits of Mask must be set: 0x06 matches a Mask of 0x02 but not one
      // of 0x09.
      for (const BitEntry &e : n->Bits)
        if (e.And ? (u & e.Mask) == e.Compare : (u & e.Mask) == e.Mask) print_composite(in, e.Text);
      return 0;
    }
    default:
      return 0;
  }
}

// Runs a list; the data pointer past the end marker ends it quietly.
int32_t run_list(Interpreter *in, const Node *list) {
  Nest nest(in);
  if (nest.TooDeep()) return kEndRecord;
  for (const Node *n = list;; n = n->Next) {
    // Standing exactly on the marker is not past it, so texts there still print. The return of 0
    // ends only this list, but the enclosing lists meet the same test before their next statement
    // and stop as well.
    if (in->R.DataPointer > in->R.EndMarker) return 0;
    if (n == nullptr) return 0;
    const int32_t rc = run_statement(in, n);
    if (rc != 0) return rc;
  }
}

}  // namespace

void SupTR_SetRecord(uint32_t hookWord, const uint8_t *body, size_t length, int32_t logIdx0, Record *r) {
  // The word holds 12 bits of identifier, 4 of type and 16 of length: 0x30D20010 is identifier
  // 0x30D, type 2 and length 16, and the view becomes the bytes 0D 23 10 00.
  const uint32_t id = hookWord >> 20, type = (hookWord >> 16) & 0xF, len = hookWord & 0xFFFF;
  // The view: type and identifier in the first 16-bit word, the length in the second, little-endian.
  const uint32_t first = (type << 12) | id;
  r->Buffer = {static_cast<uint8_t>(first), static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(len),
               static_cast<uint8_t>(len >> 8)};
  r->Buffer.insert(r->Buffer.end(), body, body + length);
  char hid[8];
  // The padding matters because the string is the key into Templates: identifier 7 must become
  // "007".
  std::snprintf(hid, sizeof hid, "%0*x", 3, id);
  r->HIdStr = hid;
  r->HookType = type;
  r->HD = static_cast<int32_t>(len);
  r->DataLen = len + 4;
  // D1 is a copy of the first word, so assigning $D1 leaves the buffer unchanged; a body too short
  // to hold the word gives 0.
  r->D1 = length >= 4 ? static_cast<int32_t>(little(body, 4)) : 0;
  r->BasePointer = 0;
  r->LogIdx0 = logIdx0;
  r->DataPointer = 4;
  r->BitPosition = 0;
  // The marker follows the bytes really supplied, not the length field. With a body of 16 bytes it
  // is 20, and a pointer at 20 lets the list go on; for 0x30E it is 19, so the list stops once all
  // bytes are used.
  r->EndMarker = static_cast<int64_t>(4 + length) - (id == 0x30E ? 1 : 0);
}

// Must come before the first SupTR_Rfmt. The formats are kept by pointer and have to outlive the
// run.
void SupTR_Start(const Formats *formats, std::FILE *out, bool rawTimes, Interpreter *in) {
  in->F = formats;
  in->Out = out;
  in->RawTimes = rawTimes;
  in->HaveStart = false;
  // Calls write parameter values into this copy, so the parsed formats stay unchanged.
  in->Macros = formats->Macros;
}

int32_t SupTR_Rfmt(Interpreter *in) {
  in->RecordVars.clear();
  in->Vars = &in->RecordVars;
  in->Depth = 0;
  // Cleared for each record, as it is the caller's only sign of an early end: the return code does
  // not show it.
  in->EndedBecause.clear();
  bool found = false;
  const Node *t = nullptr;
  auto it = in->F->Templates.find(in->R.HIdStr);
  // The identifier itself becomes 007, so that is what set_level prints. A record whose own
  // identifier is 008 gets no such substitute.
  if (it == in->F->Templates.end() && in->R.HIdStr != "008") {
    in->R.HIdStr = "007";
    it = in->F->Templates.find("007");
  }
  found = it != in->F->Templates.end();
  if (!found) return kNoTemplate;
  t = it->second;
  std::fputc('\n', in->Out);
  int32_t rc = run_list(in, t);
  in->RecordVars.clear();
  // Only kNoTemplate and kNoMacro reach the caller as non-zero; a record that ended early counts
  // as done.
  if (rc == kEndRecord) rc = 0;
  return rc;
}

}  // namespace suptr
