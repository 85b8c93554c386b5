/*
 * The trace formatter's format description language and its interpreter.
 *
 * The formatter knows only the framing of trace records; what their bytes
 * mean is in a format description file: one template per hook identifier (as
 * three lower-case hexadecimal digits, "30d"), each a list of statements that
 * print text and fields, move a data pointer through the record, test values,
 * loop, and call macros. SupTR_Parse builds the templates and macros;
 * SupTR_Rfmt runs the template of the current record.
 *
 * Safety: every read of record bytes is checked against the record's start
 * and end. A read outside it, a division by zero, or nesting deeper than
 * SupTR_MAX_DEPTH (macros calling themselves, a default template that runs
 * itself) ends the record quietly: the run goes on with the next record.
 *
 * State: one parse per run (templates and macros live for the run), the
 * current record (SupTR_Record) and its variables for one record, and the
 * start and previous times of T8 fields for the run. Single-threaded.
 */
#ifndef TRACE_FORMAT_H
#define TRACE_FORMAT_H

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace suptr {

// Results of a template run that end the formatter's run.
constexpr int32_t kNoTemplate = 10;
constexpr int32_t kNoMacro = 11;
// Internal: the record ends here, the run goes on.
constexpr int32_t kEndRecord = -1;
constexpr int kMaxDepth = 200;

struct FormatCode {
  char Letter = 0;  // A B D F H S T U X
  char Second = 0;  // of H: 'B' or 'T'
  uint32_t N = 0, M = 0;
};

struct Item {
  bool IsVariable = false;
  std::string Variable;  // built-ins keep their "$"; others are the bare name
  bool HasFormat = false;
  FormatCode Format;
};

struct Move {
  char Letter = 0;  // G O R
  uint32_t N = 0, M = 0;
};

enum class Op {
  SetLevel,
  PrintText,
  PrintNumber,
  SetPointer,
  PrintItem,
  Default,
  Switch,
  Loop,
  Assign,
  Call,
  Bitflags,
  // expression nodes
  Add,
  Subtract,
  Multiply,
  Divide,
  EvalItem,
  EvalNumber,
};

struct Node;

struct Case {
  int32_t Value = 0;
  bool Any = false;
  Node *Body = nullptr;
};

struct BitEntry {
  bool And = false;
  uint32_t Mask = 0, Compare = 0;
  std::string Text;
};

// One statement or expression node; statements chain through Next.
struct Node {
  Op Operation = Op::PrintText;
  int32_t Value = 0;  // level, number, kind of an assignment's last operand
  int Radix = 10;     // of a printed number
  std::string Text;   // text, macro name, assigned variable
  Item It;
  Move Mv;
  std::vector<Case> Cases;
  std::vector<BitEntry> Bits;
  std::vector<Node *> Arguments;
  Node *Body = nullptr;  // loop body
  Node *Left = nullptr, *Right = nullptr;
  Node *Next = nullptr;
};

struct Variable {
  std::string Name;
  int32_t Value = 0;
};

struct Macro {
  std::string Name;
  std::vector<Variable> Parameters;  // their values last from call to call
  Node *Body = nullptr;
};

struct SyntaxError {
  std::string Message;  // "syntax error" or "yacc stack overflow"
  uint32_t Line = 0;
  std::string Near;  // up to 20 characters of the offending text, to the end of its line
};

struct Formats {
  std::map<std::string, Node *> Templates;  // by the identifier as written; the first stays
  std::vector<Macro> Macros;                // in declaration order
  std::vector<SyntaxError> Errors;
  bool GaveUp = false;
  std::deque<Node> Nodes;  // owns every node
};

/*
 * Parses a format description. Returns 0 when the whole text was read; non-zero
 * when the parser gave up. Every syntax error is in formats->Errors; the
 * formatter formats nothing when either is set.
 */
int SupTR_Parse(const std::string &text, Formats *formats);

// The record being formatted; the formatter fills it for each record.
struct Record {
  std::vector<uint8_t> Buffer;  // the 4-byte hook view, then the body
  std::string HIdStr;           // three lower-case hexadecimal digits
  uint32_t HookType = 0;
  int32_t HD = 0;       // the length field
  uint32_t DataLen = 0; // HD + 4: the body's bytes
  int32_t D1 = 0;
  int32_t BasePointer = 0;
  int32_t LogIdx0 = 0;
  int64_t DataPointer = 4;  // offset in Buffer
  uint32_t BitPosition = 0;
  int64_t EndMarker = 0;    // offset; the data pointer past it ends the template
};

// Builds the record state from a hook word and the body bytes (the first word is D1).
void SupTR_SetRecord(uint32_t hookWord, const uint8_t *body, size_t length, int32_t logIdx0, Record *record);

struct Interpreter {
  const Formats *F = nullptr;
  std::FILE *Out = stdout;
  bool RawTimes = false;  // -z
  // The run's T8 times.
  bool HaveStart = false;
  uint32_t StartSec = 0, StartUsec = 0, PrevSec = 0, PrevUsec = 0;
  // Macro parameter values live from call to call for the run.
  std::vector<Macro> Macros;
  // Per record.
  Record R;
  std::vector<Variable> *Vars = nullptr;
  std::vector<Variable> RecordVars;
  int NewLineIndentLevel = 0;
  int Depth = 0;
  // Why the last record ended early, for the formatter's note (empty: it did not).
  std::string EndedBecause;
};

void SupTR_Start(const Formats *formats, std::FILE *out, bool rawTimes, Interpreter *in);
/*
 * Runs the template of in->R.HIdStr (or "007") for the current record: 0, or
 * kNoTemplate / kNoMacro, which end the formatter's run. The record's variables
 * are emptied afterwards.
 */
int32_t SupTR_Rfmt(Interpreter *in);

}  // namespace suptr

#endif
