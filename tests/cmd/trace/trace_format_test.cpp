// The trace formatter's format language and template interpreter, on records
// the tests build: what each construct prints, the parser's refusals, and a
// fuzz run of hostile templates over random records (every read bounded).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "trace_format.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Rec {
  uint32_t Id = 0x30D;
  uint32_t Type = 0xE;
  Bytes Body;  // the L + 4 body bytes
};

struct Outcome {
  int Parsed = 0;
  std::vector<suptr::SyntaxError> Errors;
  std::string Out;
  std::vector<int32_t> Results;
};

// Parses the format text and runs each record's template, as the formatter does.
Outcome Format(const std::string &fmt, const std::vector<Rec> &records, bool raw = false) {
  Outcome run;
  suptr::Formats f;
  run.Parsed = suptr::SupTR_Parse(fmt, &f);
  run.Errors = f.Errors;
  if (run.Parsed != 0 || !f.Errors.empty()) return run;
  char *buf = nullptr;
  size_t len = 0;
  std::FILE *out = open_memstream(&buf, &len);
  suptr::Interpreter in;
  suptr::SupTR_Start(&f, out, raw, &in);
  int32_t offset = 0;
  for (const Rec &r : records) {
    const uint32_t hook = r.Id << 20 | r.Type << 16 | static_cast<uint32_t>(r.Body.size() - 4);
    offset += static_cast<int32_t>(4 + r.Body.size());
    suptr::SupTR_SetRecord(hook, r.Body.data(), r.Body.size(), offset, &in.R);
    run.Results.push_back(suptr::SupTR_Rfmt(&in));
  }
  std::fclose(out);
  run.Out.assign(buf, len);
  std::free(buf);
  return run;
}

// A 0x30D record whose body is the bytes given, padded with zeros to at least 4.
Rec Fixed(Bytes body) {
  while (body.size() < 4) body.push_back(0);
  return Rec{0x30D, 0xE, body};
}

TEST(TraceFormatLanguage, LevelsPrintTheHeadOfTheLineAndSetTheIndentation) {
  struct {
    const char *level;
    std::string out;
  } cases[] = {
      {"L=APPL", "\n30d     x\n        y"},
      {"L=SVC", "\n30d            x\n                y"},
      {"L=KERN", "\n30d                    x\n                        y"},
      {"L=INT", "\n30d                            x\n                                y"},
      {"L=7", "\n30d            x\n       y"},
      {"L=FOO", "\n30d                    x\n                        y"},
      {"", "\n30d                    x\n                        y"},
      {"L=0", "\nx\ny"},
  };
  for (const auto &c : cases) {
    const Outcome r = Format(std::string("30d 1.0 ") + c.level + " 'x' \\n 'y'", {Fixed({})});
    EXPECT_EQ(r.Errors.size(), 0u) << c.level;
    EXPECT_EQ(r.Out, c.out) << c.level;
  }
}

TEST(TraceFormatLanguage, ConstantsPrintInTheRadixTheyWereWrittenIn) {
  struct {
    const char *statement, *out;
  } cases[] = {
      {"AB", "ab"}, {"010", "10"}, {"0x1F", "1f"}, {"-5", "-5"}, {"12", "12"}, {"-0x10", "fffffff0"},
      {"Dead", "dead"}, {"Date", "Date"}, {"D12", "d12"}, {"'a\\tb\\\\c\\'d'", "a\tb\\c'd"}, {"\"q\\\"x\"", "q\"x"},
      {"'@hidden'", ""}, {"\\`", "`"},
  };
  for (const auto &c : cases) {
    const Outcome r = Format(std::string("30d 1.0 L=0 ") + c.statement, {Fixed({})});
    EXPECT_EQ(r.Errors.size(), 0u) << c.statement;
    EXPECT_EQ(r.Out, std::string("\n") + c.out) << c.statement;
  }
}

TEST(TraceFormatLanguage, SyntaxErrorsAreCountedWithTheirLineAndText) {
  struct {
    const char *fmt;
    size_t errors;
    uint32_t line;
    const char *near;
  } cases[] = {
      {"30d 1.0\n  BITFLAGS X4, 0x1 'one', 16 'sixteen'", 1, 2, "16"},
      {"30d 1.0\n  BITFLAGS X4, 0x1 'one', 0x10 'sixteen'", 0, 0, ""},
      {"30d 1.0\n  BITFLAGS X4, & 0x3 0x1 'low', 020 'octal'", 0, 0, ""},
      {"30d 1.0\n  {{ M() 'x' }}", 1, 2, ")"},
      {"30d 1.0\n  {{ M(x, y) 'x' }} M(1, 2) M()", 0, 0, ""},
      {"30d 1.0\n  'a' ` 'b'\n30e 1.0\n  ; 'c'", 2, 4, ";"},
      {"30d 1.0\n  'a'\n30e\n  'b'", 1, 4, "'b'"},
      {"30d 1.0", 1, 1, ""},
      {"30d 1.0 L=\"x\" 'a'", 1, 1, "\"x\""},
      {"30d 1.0\n  'this is a long string of forty characters'", 0, 0, ""},
      {"30d 1.0\n  , 'a string much longer than twenty'", 1, 2, ","},
      {"30d 1.0\n  X4 , ,", 1, 2, ","},
  };
  for (const auto &c : cases) {
    const Outcome r = Format(c.fmt, {});
    ASSERT_EQ(r.Errors.size(), c.errors) << c.fmt;
    if (c.errors == 0) continue;
    EXPECT_EQ(r.Errors.back().Message, "syntax error");
    EXPECT_EQ(r.Errors.back().Line, c.line) << c.fmt;
    EXPECT_EQ(r.Errors.back().Near, c.near) << c.fmt;
  }
  // The offending text is cut at 20 characters.
  const Outcome r = Format("30d 1.0\n  X4, 'abcdefghijklmnopqrstuvwxyz'", {});
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0].Near, "'abcdefghijklmnopqrs");
  // A file nested deeper than the parser's stack gives up.
  std::string deep = "30d 1.0\n  ";
  for (int i = 0; i < 2000; ++i) deep += "LOOP X1 { ";
  const Outcome overflow = Format(deep, {});
  EXPECT_NE(overflow.Parsed, 0);
  ASSERT_FALSE(overflow.Errors.empty());
  EXPECT_EQ(overflow.Errors.back().Message, "yacc stack overflow");
}

TEST(TraceFormatLanguage, ASecondTemplateOfOneIdentifierIsIgnored) {
  const Outcome r = Format("30d 1.0 L=0 'first'\n30d 1.0 L=0 'second'\n30D 1.0 L=0 'upper'", {Fixed({})});
  EXPECT_EQ(r.Errors.size(), 0u);
  EXPECT_EQ(r.Out, "\nfirst");
}

TEST(TraceTemplateInterpreter, FormatCodesPrintAndEvaluateTheirFields) {
  struct {
    const char *statements;
    Bytes body;
    const char *out;
  } cases[] = {
      {"X4", {1, 2, 3, 4}, "01020304 "},
      {"X4, 0x04030201 'le', \\* 'other'", {1, 2, 3, 4}, "le"},
      {"X0 X1 X2", {0xAB, 0xCD, 1, 2}, "ABCD 0102 "},
      {"S1 X1", {5, 'a', 'b', 0, 'x', 'y', 0x77, 0}, "ab   77 "},
      {"S2 'end'", {2, 0, 'h', 'i'}, "hiend"},
      {"B0.3 ' ' B0.7 ' ' B0.6", {0xE5, 0x80, 0, 0}, "111 0010110 000000"},
      {"B1, 0xE5 'byte'", {0xE5, 0, 0, 0}, "byte"},
      {"O0.3 B0.5 ' ' R0 B0.2", {0xE5, 0, 0, 0}, "00101 00"},
      {"D1 ' ' D2 ' ' D4", {0xFF, 0xFE, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF}, "255 -2 -2"},
      {"U1 ' ' U2 ' ' U4", {0xFF, 0xFE, 0xFF, 1, 0, 0, 0}, "255 65534 1"},
      {"A3.5 '|' A2 '|'", {'a', 'b', 'c', 'd', 0, 0}, "abc  |d|"},
      {"HB ' ' HT", {0, 0, 0, 0, 0, 0}, "6 E"},
      {"G5 X1 R2 X1 O1 X1", {1, 2, 3, 4}, "02 01 03 "},
      {"BITFLAGS X1, 0x1 'A', 0x4 'C', 0x2 'B', & 0x6 0x4 'four'", {0x5, 0, 0, 0}, "ACfour"},
      {"X1, 1 'one', 3 'three', \\* 'any'", {3, 0, 0, 0}, "three"},
      {"X1, 1 'one', 2 {}, \\* 'any'", {2, 0, 0, 0}, ""},
      {"X1, 1 'one'", {7, 0, 0, 0}, ""},
      {"LOOP X1 { 'x' }", {0, 0, 0, 0}, ""},
      {"LOOP X1 { X1 }", {3, 1, 2, 3}, "01 02 03 "},
      {"{{$N = 2 * 3 + 4}} $N%D4 ' ' {{$N = 10 - 2 - 3}} $N%D4 ' ' {{$N = 8 / 2 - 1}} $N%D4", {0, 0, 0, 0}, "10 11 3"},
      {"{{$N = X1}} $N ' ' $N%X1 ' ' $N%B0.4 ' ' $N%U4 ' ' $N", {0xF3, 0, 0, 0}, "000000F3 F3 0011 243 000000F3"},
      {"{{$N = 2}} $N%S1 'x'", {'h', 'i', 'j', 0}, "hix"},
      {"$D1 ' ' $HD%D4 ' ' $DATAPOINTER%D4 ' ' X1 $DATAPOINTER%D4", {0x11, 0x22, 0x33, 0x44}, "44332211 0 4 11 5"},
      {"{{$DATAPOINTER = 6}} X1", {1, 2, 3, 4}, "03 "},
      {"{{$D1 = 5}} $D1%D4", {1, 2, 3, 4}, "5"},
      {"T4 '|'", {0, 0, 0, 0}, "Thu Jan  1 00:00:00 1970|"},
      {"F4 ' ' F8", {0, 0, 0xC0, 0x3F, 0, 0, 0, 0, 0, 0, 0x59, 0x40}, "1.5000 1.0000e+02"},
  };
  setenv("TZ", "UTC", 1);
  tzset();
  for (const auto &c : cases) {
    const Outcome r = Format(std::string("30d 1.0 L=0 ") + c.statements, {Fixed(c.body)});
    EXPECT_EQ(r.Errors.size(), 0u) << c.statements;
    EXPECT_EQ(r.Out, std::string("\n") + c.out) << c.statements;
    EXPECT_EQ(r.Results, std::vector<int32_t>{0}) << c.statements;
  }
}

TEST(TraceTemplateInterpreter, ReadsOutsideTheRecordAndDivisionByZeroEndOnlyThatRecord) {
  const char *statements[] = {
      "'a' X8 'b'", "'a' R100 X1 'b'", "'a' G4000000000 X1 'b'", "'a' {{$DATAPOINTER = -8}} X1 'b'",
      "'a' {{$DATAPOINTER = 6}} X4 'b'", "'a' {{$DATAPOINTER = 7}} S4 'b'", "'a' {{$N = 4000}} $N%S1 'b'", "'a' A100 'b'",
      "'a' B4.1 'b'", "'a' {{$N = 1 / 0}} 'b'", "'a' {{$N = 5 / X1}} 'b'", "'a' X1, 0 { X8 'c' } 'b'",
      "'a' {{ R(n) 'r' R($n) }} R(1) 'b'",
  };
  for (const char *s : statements) {
    const Outcome r = Format(std::string("30d 1.0 L=0 ") + s + "\n30e 1.0 L=0 'next'",
                         {Fixed({0, 0, 0, 0}), Rec{0x30E, 7, {1, 2, 3, 4}}});
    EXPECT_EQ(r.Errors.size(), 0u) << s;
    EXPECT_EQ(r.Out.substr(0, 2), "\na") << s;
    EXPECT_EQ(r.Out.find('b'), std::string::npos) << s;
    EXPECT_NE(r.Out.find("\nnext"), std::string::npos) << s << ": the next record is formatted";
    EXPECT_EQ(r.Results, (std::vector<int32_t>{0, 0})) << s;
  }
}

TEST(TraceTemplateInterpreter, TheEndMarkerEndsATemplateQuietly) {
  // A data record ends one byte early: its last byte read, the template stops.
  Outcome r = Format("30e 1.0 L=0 X4 'x' X1 'y'", {Rec{0x30E, 7, {1, 2, 3, 4, 5}}});
  EXPECT_EQ(r.Out, "\n01020304 x05 ");
  r = Format("30d 1.0 L=0 X4 'x' 'y'", {Fixed({1, 2, 3, 4})});
  EXPECT_EQ(r.Out, "\n01020304 xy");
}

TEST(TraceTemplateInterpreter, TemplatesMacrosAndVariablesLiveAsLongAsTheyShould) {
  // 007 stands in for a record without a template; without either, the run ends with 10.
  Outcome r = Format("007 1.0 L=APPL 'unknown'", {Fixed({})});
  EXPECT_EQ(r.Out, "\n007     unknown");
  r = Format("30e 1.0 'x'", {Fixed({})});
  EXPECT_EQ(r.Results, std::vector<int32_t>{suptr::kNoTemplate});
  // $DEFAULT runs 008 under its own identifier, then the record's is back.
  r = Format("008 1.0 L=1 'dflt'\n30d 1.0 L=1 'own ' $DEFAULT \\n 'back'", {Fixed({})});
  EXPECT_EQ(r.Out, "\n30d     own 008     dflt\n        back");
  r = Format("30d 1.0 $DEFAULT", {Fixed({})});
  EXPECT_EQ(r.Results, std::vector<int32_t>{suptr::kNoTemplate});
  r = Format("30d 1.0 NOPE(1)", {Fixed({})});
  EXPECT_EQ(r.Results, std::vector<int32_t>{suptr::kNoMacro});
  // A variable starts at 0 in each record; a macro's parameters keep their values between calls.
  r = Format("30d 1.0 L=0 $X%D4 {{$X = $X + 1}} $X%D4 ' ' P() P(5) P(7, 8) P()\n"
             "  {{ P(v) $v%D4 {{$w = $w + 1}} $w%D4 $X%D4 ';' }}",
             {Fixed({}), Fixed({})});
  EXPECT_EQ(r.Errors.size(), 0u);
  EXPECT_EQ(r.Out, "\n01 010;510;710;710;\n01 710;510;710;710;");
  // A macro that calls itself ends the record, not the process.
  r = Format("30d 1.0 L=0 'a' {{ Q(n) Q($n) }} Q(1) 'b'", {Fixed({})});
  EXPECT_EQ(r.Out, "\na");
  EXPECT_EQ(r.Results, std::vector<int32_t>{0});
}

TEST(TraceTemplateInterpreter, T8FieldsGiveElapsedAndDeltaOrRawTimes) {
  auto timed = [](uint32_t s, uint32_t u) {
    Bytes b(12, 0);
    for (int i = 0; i < 4; ++i) {
      b[4 + i] = static_cast<uint8_t>(s >> (8 * i));
      b[8 + i] = static_cast<uint8_t>(u >> (8 * i));
    }
    return Fixed(b);
  };
  const std::vector<Rec> records = {timed(100, 900000), timed(101, 100000), timed(101, 150000)};
  Outcome r = Format("30d 1.0 L=0 G8 T8 '|'", records);
  EXPECT_EQ(r.Out,
            "\n0         " "       " "0         |"
            "\n200000    " "       " "200000    |"
            "\n250000    " "       " "50000     |");
  r = Format("30d 1.0 L=0 G8 T8 '|'", {records[0]}, true);
  EXPECT_EQ(r.Out, "\n100       " "    " "    900000|");
}

// Hostile templates over random records: every read is bounded (the sanitizer build proves it).
TEST(TraceTemplateInterpreter, RandomRecordsUnderHostileTemplatesNeverReadOutsideTheirBuffer) {
  const std::string fmt =
      "30d 1.0 L=1 G4 {{$P = U2}} {{$DATAPOINTER = $P}} X4 S1 S2 S4 A7.3 R3 B2.5 O1.9 G0.7 B3.3\n"
      "  {{$N = X1}} $N%S1 LOOP X1 { X3 R1 D2 } BITFLAGS X4, 0x1 'a', & 0x3 0x2 'b'\n"
      "  {{$Q = $D1 / X1 - 3 * U1 + $HD}} {{$DATAPOINTER = $Q}} X2 T4 F4 F8 T8 G1 X100\n"
      "30e 1.0 L=2 {{$L = $HD - 8}} G16 LOOP $L { X1 R2 X1 O1 } G8 {{$DATAPOINTER = U4}} S4 A1000\n"
      "  {{ M(x, y) {{$DATAPOINTER = $x}} X1 M($y, $x) }} M(U1, U2) X1, 3 {R9 X9}, \\* {G5 U4}\n";
  std::mt19937 rng(86);
  std::uniform_int_distribution<int> byte(0, 255), size(0, 64), coin(0, 3);
  std::vector<Rec> records;
  for (int i = 0; i < 3000; ++i) {
    Rec r;
    r.Id = coin(rng) < 2 ? 0x30D : 0x30E;
    r.Type = static_cast<uint32_t>(byte(rng) & 0xF);
    r.Body.resize(static_cast<size_t>(size(rng)) + 4);
    for (uint8_t &b : r.Body) b = static_cast<uint8_t>(coin(rng) == 0 ? 0 : byte(rng));
    records.push_back(r);
  }
  const Outcome r = Format(fmt, records);
  ASSERT_EQ(r.Errors.size(), 0u) << r.Errors[0].Line << " " << r.Errors[0].Near;
  for (int32_t rc : r.Results) EXPECT_EQ(rc, 0);
}

}  // namespace
