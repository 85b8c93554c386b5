// The command-script parser through uscParse, the way the script engine and
// the escape processor call it: command texts against the request bytes they
// must build, or the code, position and help indices they must fail with;
// the vocabulary walked keyword by keyword; the second form against the main
// form; multibyte text in the C and a UTF-8 locale; tracked storage released
// after every parse, its damage found, its shortage reported; and a fuzz run.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kjm_rc.h"
#include "kjm_test.h"
#include "kjmcf.h"
#include "private_storage.h"
#include "request_builders.h"
#include "script_parser.h"
#include "script_vocabulary.h"
#include "tracked_storage.h"

// ---- storage shortage: the parser's allocations fail on demand ---------------------

namespace {
// The number of the script component's allocations still allowed; -1 without limit.
std::atomic<int> allocations_left{-1};
// Allocations asked for under this component number count against allocations_left. Requests of
// other components go to the real allocator untouched, so the rest of the process keeps its
// storage while the parser runs short.
constexpr uint16_t kScriptComponent = 19;
}  // namespace

// Takes the place of the common services' allocator in the whole process.
extern "C" __attribute__((visibility("default"))) ReturnCode xcsGetMem(uint16_t component, uint32_t function,
                                                                     uint32_t length, uint16_t options,
                                                                     void **pointer) noexcept {
  using Real = ReturnCode (*)(uint16_t, uint32_t, uint32_t, uint16_t, void **);
  // RTLD_NEXT finds the next definition of the name after this one in the library search order,
  // which is the allocator this function stands in front of. A plain call by name would come back
  // here without end. The static keeps the lookup to the first call.
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "xcsGetMem"));
  // The resting value -1 fails the second condition, so without a limit the script component gets
  // its storage from the real allocator like the others.
  if (component == kScriptComponent && allocations_left.load() >= 0) {
    // The count stays at 0 once it is used up, so later allocations of the component fail too
    // until a test sets a new limit. With a limit of 3 the first three requests are served and the
    // fourth gets a null pointer.
    if (allocations_left.load() == 0) {
      *pointer = nullptr;
      return xecS_E_NONE;
    }
    // Counted before the real call, whether or not that call then succeeds.
    allocations_left.fetch_sub(1);
  }
  return real(component, function, length, options, pointer);
}

namespace {

// The locale and allocations_left belong to the whole process and not to one test, so both ends of
// a test put them back. A test may therefore change either and leave early through an ASSERT or a
// skip without affecting the next one.
class ScriptParser : public kjmtest::KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    // The C locale makes each byte one character, which the positions in the tables below count
    // on. Tests of multibyte text change the locale for themselves.
    std::setlocale(LC_CTYPE, "C");
  }
  void TearDown() override {
    std::setlocale(LC_CTYPE, "C");
    // The limit is lifted before the base class tears down, so that its own work does not run
    // under a shortage a test left behind.
    allocations_left = -1;
    KjmTest::TearDown();
  }
};

// ---- requests as bytes, and as text for the messages of a failed comparison --------

std::string word(int32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }

// Builds the expected request independently of the parser. Each chained call appends one parameter
// structure to body and counts it, so the order of the calls is the order of the bytes.
// Expect(11).S(2016, "A").I(20, 1) is a name followed by a type, with a count of 2; swapping the
// calls gives a different request.
struct Expect {
  int32_t command;
  std::string body;
  int32_t count = 0;

  explicit Expect(int32_t c) : command(c) {}
  // An integer parameter has a fixed size: four words of 4 bytes for type, length, identifier and
  // value, which makes the 16 in the second word.
  Expect &I(int32_t id, int32_t value) {
    body += word(KJCFT_INTEGER) + word(16) + word(id) + word(value);
    ++count;
    return *this;
  }
  Expect &S(int32_t id, const std::string &value) {
    // The length covers 20 bytes of fixed words and the text rounded up to a multiple of 4, while
    // the fifth word keeps the true text length. "ABC" gives 24: 20 bytes, 3 of text and 1 zero
    // byte. The zero padding matters because the requests are compared byte for byte.
    const int32_t length = KJCFST_LENGTH(static_cast<int32_t>(value.size()));
    body += word(KJCFT_STRING) + word(length) + word(id) + word(0) + word(static_cast<int32_t>(value.size())) +
            value + std::string(static_cast<size_t>(length - 20) - value.size(), '\0');
    ++count;
    return *this;
  }
  // A list as the script builds it: entries padded with blanks, 4 bytes beyond the rounded strings.
  Expect &L(int32_t id, const std::vector<std::string> &entries) {
    // The width has to be known before the first entry is written, since all entries take the
    // width of the longest. {"A", "BBB", "CC"} has a width of 3 and becomes "A  BBBCC ", 9 bytes
    // without separators.
    size_t longest = 0;
    for (const auto &e : entries) longest = std::max(longest, e.size());
    std::string strings;
    for (const auto &e : entries) strings += e + std::string(longest - e.size(), ' ');
    const int32_t rounded = KJCF_ROUND4(static_cast<int32_t>(strings.size()));
    // For those 9 bytes the rounded size is 12 and the length 24 + 12 + 4 = 40, so 7 zero bytes
    // follow the strings. An empty list has width 0 and length 28: the six fixed words and 4 zero
    // bytes.
    const int32_t length = 24 + rounded + 4;
    body += word(KJCFT_STRING_LIST) + word(length) + word(id) + word(0) + word(static_cast<int32_t>(entries.size())) +
            word(static_cast<int32_t>(longest)) + strings + std::string(static_cast<size_t>(length - 24) - strings.size(), '\0');
    ++count;
    return *this;
  }
  Expect &IL(int32_t id, const std::vector<int32_t> &values) {
    // Four words come before the values, so a list of two selectors takes 16 + 8 = 24 bytes. The
    // display test further down finds the list by counting back this length from the end of the
    // request.
    body += word(KJCFT_INTEGER_LIST) + word(KJCFIL_LENGTH(values.size())) + word(id) +
            word(static_cast<int32_t>(values.size()));
    for (int32_t v : values) body += word(v);
    ++count;
    return *this;
  }
  std::string bytes() const {
    // The header is put in front last, when count has its final value. It is nine words, 36 bytes,
    // with the command at offset 12 and the parameter count at offset 32, where describe and
    // expect_well_formed read them.
    return word(1) + word(36) + word(1) + word(command) + word(1) + word(1) + word(0) + word(0) + word(count) + body;
  }
};

// Reads through memcpy because an offset in a string need not be aligned for an integer. A word
// that does not lie wholly inside the string reads as 0, so walking a damaged request does not run
// past its end.
int32_t at(const std::string &s, size_t offset) {
  int32_t v = 0;
  if (offset + 4 <= s.size()) std::memcpy(&v, s.data() + offset, 4);
  return v;
}

// "cmd 11: 2016='ABC' 20=1 1002=[1009] 2020=['A  ','BBB']", or where the structures go wrong.
std::string describe(const std::string &r) {
  // With fewer than 36 bytes there is no complete header, so neither the command nor the count
  // could be believed.
  if (r.size() < 36) return "short request of " + std::to_string(r.size()) + " bytes";
  std::ostringstream out;
  out << "cmd " << at(r, 12) << " count " << at(r, 32) << ":";
  size_t p = 36;
  // The count in the header and the size of the request both limit the walk, so a count that is
  // too high ends at the last byte instead of printing empty structures.
  for (int32_t i = 0; i < at(r, 32) && p < r.size(); ++i) {
    const int32_t type = at(r, p), length = at(r, p + 4), id = at(r, p + 8);
    out << " " << id << "=";
    if (type == KJCFT_INTEGER) {
      out << at(r, p + 12);
    } else if (type == KJCFT_STRING) {
      // A negative length would turn into a huge size_t and print the rest of the request as the
      // text; the clamp to 0 prints an empty string instead.
      out << "'" << r.substr(p + 20, static_cast<size_t>(std::max(0, at(r, p + 16)))) << "'";
    } else if (type == KJCFT_INTEGER_LIST) {
      out << "[";
      for (int32_t j = 0; j < at(r, p + 12); ++j) out << (j ? "," : "") << at(r, p + 16 + 4 * static_cast<size_t>(j));
      out << "]";
    } else if (type == KJCFT_STRING_LIST) {
      // Entries lie one after another at a fixed width, entry j at 24 + j * sl. The blanks that
      // pad them are printed too, so a difference in padding shows in the message.
      const int32_t n = at(r, p + 16), sl = at(r, p + 20);
      out << "[";
      for (int32_t j = 0; j < n; ++j)
        out << (j ? "," : "") << "'" << r.substr(p + 24 + static_cast<size_t>(j * sl), static_cast<size_t>(sl)) << "'";
      out << "]";
    } else {
      out << "type " << type;
    }
    out << "(" << length << ")";
    // A length of 0 or less would keep the walk at the same structure or send it backwards, so the
    // walk ends here and the size check below tells how much was left.
    if (length <= 0) break;
    p += static_cast<size_t>(length);
  }
  // The difference is signed because the last structure may claim more than there is. A request of
  // 60 bytes whose one structure gives its length as 28 ends the walk at 36 + 28 = 64 and reports
  // -4 bytes over.
  if (p != r.size()) out << " and " << static_cast<long>(r.size()) - static_cast<long>(p) << " bytes over";
  return out.str();
}

// The outcome of one parse. The request is filled when code is 0 and stays empty otherwise; the
// error structure is handed on as the parser left it.
struct Parsed {
  ReturnCode code = 0;
  std::string request;
  uscSyntaxError error{};
};

// The text in a heap block of exactly its size, so that a read past its end is caught.
Parsed parse(const std::string &text) {
  std::vector<char> exact(text.begin(), text.end());
  // The terminating zero is part of the block and its last byte, so reading one byte beyond the
  // terminator already leaves the allocation.
  exact.push_back('\0');
  char *copy = static_cast<char *>(std::malloc(exact.size()));
  std::memcpy(copy, exact.data(), exact.size());
  // The buffer starts with a non-zero pattern, so padding or reserved bytes that the parser does
  // not write itself differ from the zeros Expect puts there. A zeroed buffer would hide that.
  std::vector<char> buffer(uscREQUEST_BUFFER_SIZE, '\x5A');
  Parsed p;
  // Starting at -1 lets the check below tell a parser that sets the length to 0 on failure from
  // one that does not touch it.
  int32_t length = -1;
  p.code = uscParse(copy, buffer.data(), &length, &p.error);
  std::free(copy);
  if (p.code == 0) {
    p.request.assign(buffer.data(), static_cast<size_t>(length));
  } else {
    EXPECT_EQ(length, 0) << text;
  }
  // Checked after successful and failed parses alike, so each test that goes through this helper
  // also tests that the parser gives back its tracked storage.
  EXPECT_EQ(usc::upyOutstandingBlocks(), 0) << "tracked storage left after: " << text;
  return p;
}

void expect_request(const std::string &text, const Expect &expected) {
  const Parsed p = parse(text);
  // A failed ASSERT leaves this helper but not the test that called it, so the remaining rows of a
  // table are still tried.
  ASSERT_EQ(p.code, 0u) << text << " failed at " << p.error.Position;
  // The readable form comes first because its message shows which parameter differs. It leaves out
  // padding and most header words, which the comparison of the raw bytes then covers.
  EXPECT_EQ(describe(p.request), describe(expected.bytes())) << text;
  EXPECT_EQ(p.request, expected.bytes()) << text;
}

// ---- main form: text -> bytes ---------------------------------------------------------

struct Golden {
  const char *text;
  Expect expected;
};

// Each row pairs a text with its full request. Fixed parameters such as the name and the type lead
// in a set order, and the attributes follow in the order of the text. LIKE changes the command
// code as well as the leading parameters: a queue goes from 11 to 10, a process from 5 to 4, a
// namelist from 34 to 33 and a channel from 23 to 22.
TEST_F(ScriptParser, CommandsBuildTheRequestsOfTheirCodesAndSlots) {
  const std::string desc65(65, 'd');
  // One row traced: DEF QA(A) TARGQ(T) LIKE(B) REPLACE becomes command 10 with source 3001=B,
  // target 3002=A and type 20=3, then 2002=T and 1006=1. LIKE adds nothing at its own place in the
  // text. STGCLASS is accepted but leaves no parameter, as the row with STGCLASS(SOME) shows.
  const Golden table[] = {
      // Names are upper-cased unless quoted; a doubled quote is one quote.
      {"define ql(abc)", Expect(11).S(2016, "ABC").I(20, 1)},
      {"DEFINE QLOCAL('abc')", Expect(11).S(2016, "abc").I(20, 1)},
      {"DEFINE QLOCAL(A) DESCR('it''s')", Expect(11).S(2016, "A").I(20, 1).S(2013, "it's")},
      {"DEFINE QLOCAL (A)  DESCR ( 'x y' )", Expect(11).S(2016, "A").I(20, 1).S(2013, "x y")},
      // LIKE makes a copy wherever it stands.
      {"DEFINE QLOCAL(A) LIKE(B)", Expect(10).S(3001, "B").S(3002, "A").I(20, 1)},
      {"DEF QA(A) TARGQ(T) LIKE(B) REPLACE", Expect(10).S(3001, "B").S(3002, "A").I(20, 3).S(2002, "T").I(1006, 1)},
      {"DEFINE QREMOTE(R) RNAME(X) RQMNAME(M) XMITQ(T) NOREPLACE",
       Expect(11).S(2016, "R").I(20, 6).S(2018, "X").S(2017, "M").S(2024, "T").I(1006, 0)},
      {"DEFINE QMODEL(M) DEFTYPE(TEMPDYN) REPLACE(NO)", Expect(11).S(2016, "M").I(20, 2).I(7, 3).I(1006, 0)},
      // Switches, words and numbers set what the vocabulary says.
      {"DEFINE QLOCAL(A) GET(ENABLED) PUT(DISABLED) QDPMAXEV(ENABLED) QDPHIEV(DISABLED)",
       Expect(11).S(2016, "A").I(20, 1).I(9, 0).I(10, 1).I(42, 1).I(43, 0)},
      {"DEFINE QLOCAL(A) DEFSOPT(SHARED) SHARE NOTRIGGER HARDENBO",
       Expect(11).S(2016, "A").I(20, 1).I(4, 2).I(23, 1).I(24, 0).I(8, 1)},
      {"DEFINE QLOCAL(A) DEFSOPT(EXCL) SHARE(NO) MAXDEPTH(640000) MAXMSGL(0) STGCLASS(SOME)",
       Expect(11).S(2016, "A").I(20, 1).I(4, 4).I(23, 0).I(15, 640000).I(13, 0)},
      {"ALTER QLOCAL(A) FORCE TEXT('second spelling') MAXMSGLEN(999999999)",
       Expect(8).S(2016, "A").I(20, 1).I(1005, 1).S(2013, "second spelling").I(13, 999999999)},
      {"ALTER QMGR MAXMSGL(32768) AUTHOREV(DISABLED) CHAD(ENABLED) CCSID(65535)",
       Expect(1).I(13, 32768).I(47, 0).I(55, 1).I(2, 65535)},
      {"DEFINE PROCESS(P) APPLTYPE(DEF) APPLICID('/bin/run')",
       Expect(5).S(2012, "P").I(1, 6).S(2001, "/bin/run")},
      {"DEFINE PRO(P) APPTYPE(12) LIKE(Q)", Expect(4).S(3003, "Q").S(3004, "P").I(1, 12)},
      {"ALTER PROCESS(P) USRDATA(U) ENVDATA(E)", Expect(3).S(2012, "P").S(2021, "U").S(2007, "E")},
      // Lists: empty, or entries padded with blanks to the longest.
      {"DEFINE NAMELIST(N) NAMES()", Expect(34).S(2010, "N").L(2020, {})},
      {"DEFINE NL(N) NAMES(A, BBB CC)", Expect(34).S(2010, "N").L(2020, {"A", "BBB", "CC"})},
      {"ALTER NAMELIST(N) DESCR(D)", Expect(32).S(2010, "N").S(2009, "D")},
      {"DEFINE NAMELIST(N) LIKE(M)", Expect(33).S(3005, "M").S(3006, "N")},
      // Channels: the type leads; a create has it in slot 1, a copy in slot 2.
      {"DEFINE CHANNEL(C) CHLTYPE(SDR) CONNAME(H) XMITQ(T)",
       Expect(23).S(3501, "C").I(1511, 1).S(3506, "H").S(3505, "T")},
      {"DEFINE CHANNEL(C) CHLTYPE(SVR) XMITQ(T) LIKE(D)", Expect(22).S(3007, "D").S(3008, "C").I(1511, 2).S(3505, "T")},
      {"DEFINE CHL(C) CHLTYPE(RCVR) PUTAUT(CTX) MAXMSGL(1) MSGEXIT(E1,'e2') BATCHSZ(9999)",
       Expect(23).S(3501, "C").I(1511, 3).I(1508, 2).I(1510, 1).L(3509, {"E1", "e2"}).I(1502, 9999)},
      {"DEFINE CHANNEL(C) CHLTYPE(CLUSRCVR) NETPRTY(9) CLUSTER(K) CONNAME(H)",
       Expect(23).S(3501, "C").I(1511, 8).I(1565, 9).S(2029, "K").S(3506, "H")},
      {"ALTER CHANNEL(C) CHLTYPE(CLNTCONN) QMNAME(Q) PASSWORD(pw)",
       Expect(21).S(3501, "C").I(1511, 6).S(2015, "Q").S(3518, "PW")},
      // The other verbs.
      {"DELETE QLOCAL(A) PURGE", Expect(12).S(2016, "A").I(20, 1).I(1007, 1)},
      {"DELETE QALIAS(A)", Expect(12).S(2016, "A").I(20, 3)},
      {"DELETE CHANNEL(C) CHLTABLE(CLNTTBL)", Expect(24).S(3501, "C").I(1526, 2)},
      {"DELETE PROCESS(P)", Expect(6).S(2012, "P")},
      {"CLEAR QLOCAL(A)", Expect(9).S(2016, "A")},
      {"PING CHANNEL(C) DATALEN(16)", Expect(26).S(3501, "C").I(1512, 16)},
      {"PING QMGR", Expect(40)},
      {"START CHINIT", Expect(30)},
      {"STA CHI INITQ(I)", Expect(30).S(2008, "I")},
      {"START LISTENER TRPTYPE(TCP)", Expect(31).I(1501, 2)},
      {"STOP CHANNEL(C) MODE(FORCE)", Expect(29).S(3501, "C").I(1008, 0)},
      {"STOP CHANNEL(C) OPTION(CNTRLD)", Expect(29).S(3501, "C").I(1008, 1)},
      {"RESET CHANNEL(C) MSGSEQNUM(7)", Expect(27).S(3501, "C").I(1514, 7)},
      {"RESOLVE CHANNEL(C) ACTION(BCK)", Expect(39).S(3501, "C").I(1516, 2)},
      {"RESET CLUSTER(K) ACTION(FORCEREMOVE) QMNAME(Q)", Expect(74).S(2029, "K").I(1086, 1).S(2015, "Q")},
      {"RESUME QMGR CLUSNL(L)", Expect(71).S(2030, "L")},
      {"SUSPEND QMGR CLUSTER(K) MODE(QUIESCE)", Expect(72).S(2029, "K").I(1008, 1)},
      {"REF CLUSTER(K)", Expect(73).S(2029, "K")},
      {"END", Expect(0)},
      // A separator may end a command or lead it.
      {" ALTER QMGR DESCR(d),", Expect(1).S(2014, "D")},
  };
  for (const Golden &g : table) expect_request(g.text, g.expected);
}

// A display request holds the name and filters first and ends with an integer list of the
// selectors asked for. A channel status request without selectors has no such list.
TEST_F(ScriptParser, DisplayAsksForTheSelectorsOfItsListOrOfItsName) {
  // DISPLAY QLOCAL(A) DESCR CURDEPTH gives the list 2013, 3, 2016: two selectors in text order,
  // then the one for the name. Filters go by slot and not by text: with CLUSNL(N) before
  // CLUSTER(K) the parameters are still 2029 and then 2030, while their selectors keep the text
  // order 2030, 2029. STGCLASS asks for nothing, so by itself it leaves the 1009 of a display
  // without a list.
  const Golden table[] = {
      // Without a list: a specific name asks for everything, a generic one for its defaults.
      {"DISPLAY QUEUE(A*)", Expect(13).S(2016, "A*").IL(1002, {2016, 20})},
      {"DISPLAY QUEUE(A)", Expect(13).S(2016, "A").IL(1002, {1009})},
      {"DISPLAY QUEUE (A)", Expect(13).S(2016, "A").IL(1002, {1009})},
      {"DIS Q('a*')", Expect(13).S(2016, "a*").IL(1002, {2016, 20})},
      {"DISPLAY QLOCAL(A*)", Expect(13).S(2016, "A*").I(20, 1).IL(1002, {2016})},
      {"DISPLAY PROCESS(P*)", Expect(7).S(2012, "P*").IL(1003, {2012})},
      {"DISPLAY NAMELIST(N)", Expect(36).S(2010, "N").IL(1004, {1009})},
      {"DISPLAY CLUSQMGR(*)", Expect(70).S(2031, "*").IL(1093, {2031})},
      {"DISPLAY CHANNEL(A*)", Expect(25).S(3501, "A*").IL(1015, {1511})},
      {"DISPLAY CHL(A)", Expect(25).S(3501, "A").IL(1015, {1009})},
      {"DISPLAY QMGR", Expect(2).IL(1001, {1009})},
      {"DISPLAY CHSTATUS(C)", Expect(42).S(3501, "C")},
      // With a list: the selectors in order, then the name; ALL anywhere is 1009 alone.
      {"DISPLAY QLOCAL(A) DESCR CURDEPTH", Expect(13).S(2016, "A").I(20, 1).IL(1002, {2013, 3, 2016})},
      {"DISPLAY QUEUE(A) ALL DESCR", Expect(13).S(2016, "A").IL(1002, {1009})},
      {"DISPLAY QUEUE(A) DESCR ALL", Expect(13).S(2016, "A").IL(1002, {1009})},
      {"DISPLAY QUEUE(A) STGCLASS", Expect(13).S(2016, "A").IL(1002, {1009})},
      {"DISPLAY QMGR DESCR QMNAME", Expect(2).IL(1001, {2014, 2015})},
      {"DISPLAY CHSTATUS(C) STATUS MSGS", Expect(42).S(3501, "C").IL(1524, {1527, 1534})},
      // Filters fill their slots, and those that say so ask for their selector too.
      {"DISPLAY QUEUE(*) TYPE(QA) CLUSNL(N) CLUSINFO CLUSTER(K)",
       Expect(13).S(2016, "*").I(20, 3).I(1083, 1083).S(2029, "K").S(2030, "N").IL(1002, {2030, 2029, 2016})},
      {"DISPLAY CHANNEL(*) CHLTYPE(ALL)", Expect(25).S(3501, "*").I(1511, 5).IL(1015, {3501})},
      {"DISPLAY CLUSQMGR(Q) CHL(C) CLUSTER(K) STATUS",
       Expect(70).S(2031, "Q").S(2029, "K").S(3501, "C").IL(1093, {3501, 2029, 1527, 2031})},
      {"DISPLAY CHSTATUS(C*) CONNAME('h(1414)') SAVED XMITQ(X)",
       Expect(42).S(3501, "C*").S(3505, "X").S(3506, "h(1414)").I(1523, 1012)},
  };
  for (const Golden &g : table) expect_request(g.text, g.expected);
}

// ---- refusals: text -> code, position, indices -------------------------------------------

struct Refusal {
  // One refused text with the whole error structure it must produce. The three indices tell how
  // far the command was recognised, 0 standing for a part that was not reached or not known. The
  // help flag comes last with a default, so that the rows without a question mark can leave it
  // out.
  std::string text;
  ReturnCode code;
  int32_t position;  // the character the parse stopped at (1-based); 0: the whole text
  int32_t verb, object, channelType;
  bool help = false;
};

void expect_refusal(const Refusal &r) {
  const Parsed p = parse(r.text);
  // Refusals for a range, a duplicate or a length mostly report the end of the text and not the
  // offending word, which is why 0 is the shorthand for that. The byte size serves as the
  // character count because the rows are plain ASCII.
  const int32_t position = r.position != 0 ? r.position : static_cast<int32_t>(r.text.size());
  EXPECT_EQ(p.code, r.code) << r.text;
  EXPECT_EQ(p.error.Position, position) << r.text;
  EXPECT_EQ(p.error.VerbIndex, r.verb) << r.text;
  EXPECT_EQ(p.error.ObjectIndex, r.object) << r.text;
  EXPECT_EQ(p.error.ChannelTypeIndex, r.channelType) << r.text;
  EXPECT_EQ(p.error.HelpRequested, r.help ? 1 : 0) << r.text;
}

std::string names(int count, size_t length) {
  std::string s;
  // names(3, 2) is "AA BB CC". After 26 names the letters start again, so long lists contain
  // repeated entries; the rows that use them depend on count and length and not on distinct names.
  for (int i = 0; i < count; ++i) s += (i ? " " : "") + std::string(length, static_cast<char>('A' + i % 26));
  return s;
}

// Syntax errors stop at a character, while most of the other checks report the whole text. Both
// kinds also have to return the indices found up to then, because the caller picks its help by
// them.
TEST_F(ScriptParser, RefusedCommandsStopAtTheTokenOrTheCheckThatFails) {
  const ReturnCode syntax = urcMS_SYNTAX_ERROR;
  // Exactly 64 characters, so the row that appends an X has a description of 65 and must be
  // refused for its length.
  const std::string desc64(64, 'd');
  // Positions are counted from 1. In DEFINE QLOCAL(A) DESCRIPTION(X) the word starts at 18, DESCR
  // is recognised as far as 22, and the parse stops at the I, 23. In MAXDEPT(5) no keyword
  // matches, so it stops at the word's first character, 18. Where two checks could fail, a row
  // fixes which comes first: 257 names with one of 49 characters among them are refused for the
  // count and not for the length.
  const Refusal table[] = {
      // Ranges and signs.
      {"DEFINE QLOCAL(A) MAXDEPTH(640001)", urcMS_RANGE_ERROR, 0, 2, 6, 0},
      {"DEFINE QLOCAL(A) MAXDEPTH(99999999999999999999999999)", urcMS_RANGE_ERROR, 0, 2, 6, 0},
      {"DEFINE QLOCAL(A) MAXDEPTH(-1)", syntax, 27, 2, 6, 0},
      {"ALTER QMGR MAXMSGL(32767)", urcMS_RANGE_ERROR, 0, 3, 1, 0},
      {"PING CHANNEL(C) DATALEN(15)", urcMS_RANGE_ERROR, 0, 5, 8, 0},
      // Twice, empty, too long.
      {"DEFINE QLOCAL(A) DESCR(X) MAXDEPTH(1) DESCR(Y)", urcMS_DUP_KEYWORD, 0, 2, 6, 0},
      {"DEFINE QLOCAL(A) TRIGGER NOTRIGGER", urcMS_DUP_KEYWORD, 0, 2, 6, 0},
      {"DEFINE QLOCAL(A) LIKE(B) LIKE(C)", urcMS_DUP_KEYWORD, 0, 2, 6, 0},
      {"STOP CHANNEL(C) MODE(FORCE) OPTION(IMMED)", urcMS_DUP_KEYWORD, 0, 8, 8, 0},
      {"DISPLAY QUEUE(A) DESCR TEXT", syntax, 24, 9, 7, 0},
      {"DISPLAY QUEUE(A) DESCR DESCR", urcMS_DUP_KEYWORD, 0, 9, 7, 0},
      {"DISPLAY QUEUE(A) TYPE QTYPE", urcMS_DUP_KEYWORD, 0, 9, 7, 0},
      {"DISPLAY CHSTATUS(C) CURRENT SAVED", urcMS_DUP_KEYWORD, 0, 9, 11, 0},
      {"DEFINE QLOCAL(A) DESCR('')", urcMS_STRING_ERROR, 0, 2, 6, 0},
      {"DEFINE QLOCAL(A) DESCR(" + desc64 + "X)", urcMS_STRING_ERROR, 0, 2, 6, 0},
      {"DEFINE QLOCAL(" + std::string(49, 'Q') + ")", urcMS_STRING_ERROR, 0, 2, 6, 0},
      {"DEFINE CHANNEL(" + std::string(21, 'C') + ") CHLTYPE(RCVR)", urcMS_STRING_ERROR, 0, 2, 8, 3},
      {"DEFINE NAMELIST(N) NAMES(A '' B)", urcMS_STRING_ERROR, 29, 2, 14, 0},
      {"DEFINE NAMELIST(N) NAMES(" + names(257, 1) + ")", urcMS_CFSL_COUNT_ERROR, 0, 2, 14, 0},
      {"DEFINE NAMELIST(N) NAMES(" + names(256, 1) + " " + std::string(49, 'L') + ")", urcMS_CFSL_COUNT_ERROR, 0, 2,
       14, 0},
      {"DEFINE NAMELIST(N) NAMES(A " + std::string(49, 'L') + ")", urcMS_CFSL_STR_LENGTH_ERR, 0, 2, 14, 0},
      // A list too big for the optional area.
      {"DEFINE CHANNEL(C) CHLTYPE(RCVR) MSGEXIT(" + names(104, 128) + ")", urcMS_PARSER_ERROR, 0, 2, 8, 3},
      // The queue type twice in a display.
      {"DISPLAY QLOCAL(A) TYPE(QL)", urcMS_DUP_TYPE_KEYWORD, 0, 9, 6, 0},
      {"DISPLAY QUEUE(A) TYPE(QL) QTYPE(QA)", urcMS_DUP_TYPE_KEYWORD, 0, 9, 7, 0},
      // Sender and server channels need their transmission queue; the name is checked first.
      {"DEFINE CHANNEL(C) CHLTYPE(SDR) CONNAME(H)", urcMS_REQD_KEYWORD_MISSING, 0, 2, 8, 1},
      {"DEFINE CHANNEL(C) CHLTYPE(SDR) CONNAME(H) LIKE(D)", urcMS_REQD_KEYWORD_MISSING, 0, 2, 8, 1},
      {"DEFINE CHANNEL(C) CHLTYPE(SVR)", urcMS_REQD_KEYWORD_MISSING, 0, 2, 8, 2},
      {"DEFINE CHANNEL(" + std::string(21, 'C') + ") CHLTYPE(SDR)", urcMS_STRING_ERROR, 0, 2, 8, 1},
      // Misspelt words split at the longest keyword; no keyword: the first character.
      {"DEFINX QL(A)", syntax, 4, 2, 0, 0},
      {"DEFINE QLOCAL(A) MAXDEPT(5)", syntax, 18, 2, 6, 0},
      {"DEFINE QLOCAL(A) DESCRIPTION(X)", syntax, 23, 2, 6, 0},
      {"XYZZY", syntax, 1, 0, 0, 0},
      {"STOP QLOCAL(A)", syntax, 11, 8, 6, 0},
      {"CLEAR QMODEL(A)", syntax, 12, 4, 4, 0},
      {"DEFINE QUEUE(A)", syntax, 12, 2, 7, 0},
      {"DELETE QMODEL(A) PURGE", syntax, 22, 1, 4, 0},
      {"ALTER QMODEL(A) FORCE", syntax, 21, 3, 4, 0},
      {"DEFINE QLOCAL(A) PUTAUT(DEF)", syntax, 23, 2, 6, 0},
      {"DEFINE QLOCAL(A*)", syntax, 16, 2, 6, 0},
      {"DEFINE QLOCAL(A B)", syntax, 17, 2, 6, 0},
      {"DEFINE QLOCAL()", syntax, 15, 2, 6, 0},
      {"DEFINE QLOCAL(A)MAXDEPTH(5)", syntax, 24, 2, 6, 0},
      {"DEFINE QLOCAL(A) SHARE (YES)", syntax, 24, 2, 6, 0},
      {"DEFINE QLOCAL(A) GET(YES)", syntax, 24, 2, 6, 0},
      {"DEFINE QLOCAL(A) GET(ENABLEDX)", syntax, 29, 2, 6, 0},
      {"DEFINE QLOCAL(A) MAXDEPTH", syntax, 0, 2, 6, 0},
      {"DEFINE QLOCAL(A) DESCR('open", syntax, 24, 2, 6, 0},
      {"DEFINE", syntax, 0, 2, 0, 0},
      {"", syntax, 0, 0, 0, 0},
      {"START LISTENER TRPTYPE(NETBIOS)", syntax, 30, 6, 10, 0},
      {"DEFINE CHANNEL(C) CHLTYPE(SDR) TRPTYPE(SPX) XMITQ(T)", syntax, 42, 2, 8, 1},
      {"DEFINE PROCESS(P) APPLTYPE(KARVO)", syntax, 32, 2, 2, 0},
      {"RESOLVE CHANNEL(C)", syntax, 0, 10, 8, 0},
      {"RESET CLUSTER(K) QMNAME(Q)", syntax, 0, 7, 12, 0},
      {"END X", syntax, 5, 14, 0, 0},
      {"RESUME QMGR QMNAME(Q)", syntax, 18, 11, 1, 0},
      {"DEFINE CHANNEL(C) CONNAME(H)", syntax, 25, 2, 8, 0},
      {"DEFINE CHANNEL(C) CHLTYPE(SDRX)", syntax, 30, 2, 8, 1},
      // Display mode: CHANNEL and the filters take their "(" at once; second spellings are no keywords.
      {"DISPLAY CHANNEL (A)", syntax, 15, 9, 8, 0},
      {"DISPLAY CLUSQMGR(Q) CLUSTER (K)", syntax, 29, 9, 12, 0},
      {"DISPLAY QUEUE(A) TYPE (QL)", syntax, 23, 9, 7, 0},
      {"DISPLAY PROCESS(P) USRDATA", syntax, 20, 9, 2, 0},
      {"DISPLAY QUEUE(A) TEXT", syntax, 18, 9, 7, 0},
      {"DISPLAY CHINIT", syntax, 14, 9, 9, 0},
      {"DISPLAY QMGR(Q)", syntax, 13, 9, 1, 0},
      // A "?" where more is needed asks for the help of what was recognised so far.
      {"?", syntax, 1, 0, 0, 0, true},
      {"DEFINE ?", syntax, 8, 2, 0, 0, true},
      {"DEFINE QLOCAL(A) ?", syntax, 18, 2, 6, 0, true},
      {"DEFINE QLOCAL(?", syntax, 15, 2, 6, 0, true},
      {"DEFINE QLOCAL(A) MAXDEPTH(?", syntax, 27, 2, 6, 0, true},
      {"ALTER CHANNEL(C) ?", syntax, 18, 3, 8, 0, true},
      {"ALTER CHANNEL(C) CHLTYPE(SVR) ?", syntax, 31, 3, 8, 2, true},
      {"DISPLAY QMGR ?", syntax, 14, 9, 1, 0, true},
      {"RESUME ?", syntax, 8, 11, 0, 0, true},
      // The second form sets the indices of the main form it stands for.
      {"CRTKJKJ QNAME(A) QTYPE(ALS) MAXDEPTH(5)", syntax, 36, 2, 3, 0},
      {"CRTKJMCHL CHLNAME(C) CHLTYPE(CLUSSDR) PUTAUT(DEF)", syntax, 44, 2, 8, 7},
      {"CRTKJKJ QTYPE(LCL) QNAME(A)", syntax, 13, 2, 0, 0},
      {"STRKJMCHI", syntax, 0, 6, 9, 0},
  };
  // expect_refusal uses EXPECT throughout, so one run reports all the rows and fields that differ.
  for (const Refusal &r : table) expect_refusal(r);
}

// Limits that no text can reach: the identifiers differ, so duplicates do not stop first.
TEST_F(ScriptParser, BuildersRefuseTheHundredAndFirstParameterAndTheTwoHundredAndFirstSelector) {
  // The builders are called directly here, in the order a request needs: uscBeginRequest, the Add
  // calls, uscEndRequest. An Add call returns 0 when the parameter was taken and 1 when it was
  // refused, with the reason left in syntaxReason.
  usc::ParseRequest r;
  ASSERT_EQ(usc::uscBeginRequest(r), 0);
  for (int32_t id = 1; id <= usc::kMaxIntegers; ++id) ASSERT_EQ(usc::AddIntParm(r, id, 0, 0, 0), 0);
  // The identifier has not been used before, so it is the number of parameters that refuses it and
  // not a duplicate.
  EXPECT_EQ(usc::AddIntParm(r, 1000, 0, 0, 0), 1);
  EXPECT_EQ(r.syntaxReason, static_cast<ReturnCode>(urcMS_PARSER_ERROR));
  const char a = 'A';
  // Texts of one character keep the structures small, so that the limit on the number of strings
  // is met before the optional area is full.
  for (int32_t id = 1; id <= usc::kMaxStrings; ++id) ASSERT_EQ(usc::AddStrParm(r, 2000 + id, {&a, 1}, 1), 0);
  // Cleared so that the check after the next call sees a reason set by that call and not the one
  // left by the integers.
  r.syntaxReason = 0;
  EXPECT_EQ(usc::AddStrParm(r, 4000, {&a, 1}, 1), 1);
  EXPECT_EQ(r.syntaxReason, static_cast<ReturnCode>(urcMS_PARSER_ERROR));
  for (int32_t s = 1; s <= usc::kMaxSelectors; ++s) ASSERT_EQ(usc::AddListIntParm(r, s), 0);
  r.syntaxReason = 0;
  EXPECT_EQ(usc::AddListIntParm(r, 5000), 1);
  EXPECT_EQ(r.syntaxReason, static_cast<ReturnCode>(urcMS_PARSER_ERROR));
  // The optional area full before the hundredth string: strings of 128 take 148 bytes each.
  usc::ParseRequest full;
  // A second request is needed because the first already has its full number of strings and would
  // refuse the next one for that reason.
  ASSERT_EQ(usc::uscBeginRequest(full), 0);
  const std::string big(128, 'x');
  int32_t id = 0;
  while (usc::AddStrParm(full, 2000 + id, {big.data(), 128}, 128) == 0) ++id;
  EXPECT_EQ(full.syntaxReason, static_cast<ReturnCode>(urcMS_PARSER_ERROR));
  // id counts the strings that were accepted, and the one after them was refused. The integer
  // division gives the number of whole 148-byte structures the area can hold, so the builder must
  // use the area to the last one that fits and not stop early.
  EXPECT_EQ(id, usc::kOptionalAreaSize / KJCFST_LENGTH(128));
  EXPECT_EQ(usc::uscEndRequest(full), 0);
  EXPECT_EQ(usc::uscEndRequest(r), 0);
  // The count of blocks covers both requests, so it can be 0 only after each has been ended.
  EXPECT_EQ(usc::upyOutstandingBlocks(), 0);
}

// ---- the vocabulary, keyword by keyword --------------------------------------------------

// A value text that the attribute accepts, and the integer or text it must set.
struct Sample {
  // The text goes directly behind a keyword, so it brings its own parentheses or is empty for a
  // switch. The test compares with string if that is not empty and with integer otherwise.
  std::string text;
  int64_t integer = 0;
  std::string string;
};

// Picks a value at the edge of what the attribute takes, so that one parse shows both that the
// keyword is read and that its limit is allowed. An attribute that can be a switch or take a word
// is tried here as a switch.
Sample sample(const usc::Attribute &a) {
  switch (a.form) {
    case usc::ValueForm::Switch:
    case usc::ValueForm::SwitchOrWord:
      return {"", a.value};
    case usc::ValueForm::Number:
      // The largest allowed number is used because the test then adds 1 to it and expects a
      // refusal.
      return {"(" + std::to_string(a.maximum) + ")", a.maximum};
    case usc::ValueForm::Word: {
      // The last word of the table is tried, which a search that ends one entry too soon would not
      // find.
      const auto &last = *(a.words.end() - 1);
      return {"(" + std::string(last.word) + ")", last.value};
    }
    case usc::ValueForm::Name:
      // Quoted because the parser turns unquoted names to upper case, and the lower-case n would
      // no longer match. The length is the full maximum, so a limit that is one too low fails.
      return {"('" + std::string(static_cast<size_t>(a.maximum), 'n') + "')", 0,
              std::string(static_cast<size_t>(a.maximum), 'n')};
    case usc::ValueForm::NameList:
      // The expected text is written with a comma, the way last_optional joins the entries. Both
      // names have two characters, so no padding blanks come into it.
      return {"(N1 N2)", 0, "N1,N2"};
    case usc::ValueForm::Ignored:
      return {"(IGNORED)"};
  }
  return {};
}

// The structure the parse put last into the optional area, or "-" for none.
std::string last_optional(const std::string &request, size_t optionalStart) {
  // Hops from structure to structure by the length in the second word and remembers the latest
  // start. If the optional area is empty, the loop does not run and last keeps npos, which gives
  // the "-" expected of an ignored attribute.
  size_t p = optionalStart, last = std::string::npos;
  while (p + 8 <= request.size()) {
    last = p;
    p += static_cast<size_t>(at(request, p + 4));
  }
  if (last == std::string::npos) return "-";
  const int32_t type = at(request, last), id = at(request, last + 8);
  if (type == KJCFT_INTEGER) return std::to_string(id) + "=" + std::to_string(at(request, last + 12));
  if (type == KJCFT_STRING)
    return std::to_string(id) + "=" + request.substr(last + 20, static_cast<size_t>(at(request, last + 16)));
  std::string out = std::to_string(id) + "=";
  // Reads the list layout that Expect::L writes: the entry count at 16, the common width at 20 and
  // the strings from 24.
  const int32_t n = at(request, last + 16), sl = at(request, last + 20);
  for (int32_t j = 0; j < n; ++j)
    out += (j ? "," : "") + request.substr(last + 24 + static_cast<size_t>(j * sl), static_cast<size_t>(sl));
  return out;
}

// Every spelling of every attribute of every command, with a value at its
// limit, sets the attribute's parameter; a number one past its range fails.
TEST_F(ScriptParser, EveryAttributeOfTheVocabularyIsReadWhereItsCommandTakesIt) {
  // One command in which a set of attributes is valid. The prefix is a complete command by itself,
  // so whatever follows the fixed parameters in the request comes from the attribute under test.
  struct Context {
    std::string prefix;
    const usc::AttributeSet *set;
    size_t optionalStart;  // where a name-led command's optional area begins
  };
  std::vector<Context> contexts;
  // Matched to usc::kQueueTypes by index, so the two must list the queue types in the same order;
  // otherwise a keyword would be tried on the wrong kind of queue.
  const char *queues[] = {"QLOCAL", "QALIAS", "QMODEL", "QREMOTE"};
  for (size_t i = 0; i < std::size(usc::kQueueTypes); ++i) {
    // A create's slots: the name (20 + 4) and the type (16); a change's the same.
    contexts.push_back({std::string("DEFINE ") + queues[i] + "(Q1)", &usc::kQueueTypes[i].define, 36 + 24 + 16});
    contexts.push_back({std::string("ALTER ") + queues[i] + "(Q1)", &usc::kQueueTypes[i].alter, 36 + 24 + 16});
  }
  for (const usc::ChannelType &c : usc::kChannelTypes) {
    // Each channel type gets the transmission queue here, and the loop below takes it off again
    // for the types that do not need it.
    contexts.push_back({"DEFINE CHANNEL(C1) CHLTYPE(" + std::string(c.word) + ") XMITQ(X)", &c.define, 36 + 24 + 16});
    contexts.push_back({"ALTER CHANNEL(C1) CHLTYPE(" + std::string(c.word) + ")", &c.alter, 36 + 24 + 16});
  }
  // Processes and namelists have a name but no type, so their optional area starts 16 bytes
  // earlier than that of a queue. The queue manager has neither and starts directly after the 36
  // bytes of the header.
  contexts.push_back({"DEFINE PROCESS(P1)", &usc::kProcessDefineSet, 36 + 24});
  contexts.push_back({"ALTER PROCESS(P1)", &usc::kProcessAlterSet, 36 + 24});
  contexts.push_back({"DEFINE NAMELIST(N1)", &usc::kNamelistDefineSet, 36 + 24});
  contexts.push_back({"ALTER NAMELIST(N1)", &usc::kNamelistAlterSet, 36 + 24});
  contexts.push_back({"ALTER QMGR", &usc::kQMgrSet, 36});
  int checked = 0;
  for (const Context &c : contexts) {
    // The search includes the parentheses, so CLUSSDR and SVRCONN are not taken for SDR and SVR.
    // An ALTER prefix has no XMITQ(X) and is never counted here.
    const bool sdrOrSvr = c.prefix.find("XMITQ(X)") != std::string::npos &&
                          (c.prefix.find("(SDR)") != std::string::npos || c.prefix.find("(SVR)") != std::string::npos);
    // Without a transmission queue the prefix takes none; with one, its 3505 comes first.
    const std::string prefix = sdrOrSvr ? c.prefix : c.prefix.substr(0, c.prefix.find(" XMITQ(X)"));
    // The transmission queue X is a string of one character, 20 + 4 bytes, and stands first in the
    // optional area. For a sender the start moves from 76 to 100, so an ignored attribute still
    // shows as "-".
    const size_t start = c.optionalStart + (sdrOrSvr ? 20 + 4 : 0);
    for (const usc::AttributeGroup &g : c.set->groups)
      for (const usc::Attribute &a : g) {
        // LIKE and the transmission queue change the command's shape; the golden tables cover them.
        if ((a.effect & usc::kMakesCopy) != 0 || (sdrOrSvr && a.parameter == 3505)) continue;
        const Sample s = sample(a);
        for (std::string_view spelling : a.spellings) {
          // An empty spelling is an unused place in the table. One that ends in a parenthesis is
          // passed over because the sample text brings a parenthesis of its own.
          if (spelling.empty() || spelling.back() == '(') continue;
          const std::string text = prefix + " " + std::string(spelling) + s.text;
          const Parsed p = parse(text);
          // Stops the whole test at the first keyword that does not parse, since the comparisons
          // after it would read an empty request.
          ASSERT_EQ(p.code, 0u) << text << " at " << p.error.Position;
          const std::string expected =
              a.form == usc::ValueForm::Ignored
                  ? "-"
                  : std::to_string(a.parameter) + "=" + (s.string.empty() ? std::to_string(s.integer) : s.string);
          const std::string got = last_optional(p.request, start);
          EXPECT_EQ(got, expected) << text;
          ++checked;
          // 2147483647 is the largest signed 32-bit number, so an attribute with that maximum has
          // no next number to try.
          if (a.form == usc::ValueForm::Number && a.maximum < 2147483647) {
            const std::string over = prefix + " " + std::string(spelling) + "(" + std::to_string(a.maximum + 1) + ")";
            EXPECT_EQ(parse(over).code, static_cast<ReturnCode>(urcMS_RANGE_ERROR)) << over;
            // Below a minimum of 0 comes -1, and a sign is refused as a syntax error and not as a
            // range error, as the row MAXDEPTH(-1) above shows. The lower edge is therefore tried
            // from a minimum of 1 upwards.
            if (a.minimum > 0) {
              const std::string under =
                  prefix + " " + std::string(spelling) + "(" + std::to_string(a.minimum - 1) + ")";
              EXPECT_EQ(parse(under).code, static_cast<ReturnCode>(urcMS_RANGE_ERROR)) << under;
            }
          }
          if (a.form == usc::ValueForm::Name) {
            // One character more than the maximum. It needs no quotes, because here the code is
            // compared and the text is not.
            const std::string longer =
                prefix + " " + std::string(spelling) + "(" + std::string(static_cast<size_t>(a.maximum) + 1, 'n') + ")";
            EXPECT_EQ(parse(longer).code, static_cast<ReturnCode>(urcMS_STRING_ERROR)) << longer;
          }
        }
      }
  }
  // A lower bound on the work done. If the vocabulary tables were empty or the skips above took
  // too much, the loops would pass without checking anything.
  EXPECT_GT(checked, 300);
}

// Every display keyword of every DISPLAY command asks for its selector, before the name's.
TEST_F(ScriptParser, EveryDisplayKeywordAsksForItsSelector) {
  for (const usc::DisplayObject &d : usc::kDisplayObjects) {
    std::string head = "DISPLAY " + std::string(d.spellings[0]);
    // Some spellings already contain the opening parenthesis, so it is added only where the
    // spelling lacks it. An object without a name parameter, such as the queue manager, is
    // displayed without one.
    if (d.nameParameter != 0) head += head.back() == '(' ? "X)" : "(X)";
    for (const usc::DisplayKeyword &k : d.keywords) {
      // Filters and the other forms need a value or do not add exactly one selector; the display
      // table above covers examples of them.
      if (k.form != usc::DisplayForm::Selector) continue;
      for (std::string_view spelling : k.spellings) {
        if (spelling.empty()) continue;
        const std::string text = head + " " + std::string(spelling);
        const Parsed p = parse(text);
        ASSERT_EQ(p.code, 0u) << text << " at " << p.error.Position;
        // The list is the last structure: its first value the selector, then the name's.
        const size_t list = p.request.size() - KJCFIL_LENGTH(d.nameSelector != 0 ? 2 : 1);
        // Counting back from the end works whatever the name and type take up in front. A list of
        // two values is 24 bytes long, with its identifier at 8, the keyword's selector at 16 and
        // the selector of the name at 20.
        EXPECT_EQ(at(p.request, list + 8), d.listParameter) << text;
        EXPECT_EQ(at(p.request, list + 16), k.selector) << text;
        if (d.nameSelector != 0) {
          EXPECT_EQ(at(p.request, list + 20), d.nameSelector) << text;
        }
      }
    }
  }
}

// ---- the second form --------------------------------------------------------------------

TEST_F(ScriptParser, EverySecondFormCommandBuildsTheBytesOfItsMainForm) {
  // The expected side is a text as well, so these rows rely on the tables above for the bytes of
  // the main form. CPYKJKJ FROMQ(A) TOQ(B) QTYPE(LCL) MAXDEPTH(5) must become the copy command 10
  // with 3001=A, 3002=B, 20=1 and 15=5, the same as DEFINE QLOCAL(B) LIKE(A) MAXDEPTH(5).
  const std::pair<const char *, const char *> table[] = {
      {"CRTKJKJ QNAME(A) QTYPE(LCL)", "DEFINE QLOCAL(A)"},
      {"CRTKJKJ QNAME(A) QTYPE(RMT) RNAME(X) RMTKJNAME(M) XMITQ(T)", "DEFINE QREMOTE(A) RNAME(X) RQMNAME(M) XMITQ(T)"},
      {"CRTKJKJ QNAME(A) QTYPE(MDL) DFNTYPE(PERMDYN) LIKE(B)", "DEFINE QMODEL(A) LIKE(B) DEFTYPE(PERMDYN)"},
      {"CPYKJKJ FROMQ(A) TOQ(B) QTYPE(LCL) MAXDEPTH(5)", "DEFINE QLOCAL(B) LIKE(A) MAXDEPTH(5)"},
      {"CPYKJKJ FROMQ(A) TOQ(B) QTYPE(ALS) TARGQ(X)", "DEFINE QALIAS(B) TARGQ(X) LIKE(A)"},
      {"CHGKJKJ QNAME(A) QTYPE(MDL) DEFTYPE(TEMPDYN)", "ALTER QMODEL(A) DEFTYPE(TEMPDYN)"},
      {"CHGKJKJ QNAME(A) QTYPE(LCL) FORCE GETENBL(DISABLED)", "ALTER QLOCAL(A) FORCE GET(DISABLED)"},
      {"CLRKJKJ QNAME(A)", "CLEAR QLOCAL(A)"},
      {"CRTKJMPRC PRCNAME(P) APPLTYPE(UNIX)", "DEFINE PROCESS(P) APPLTYPE(UNIX)"},
      {"CPYKJMPRC FROMPRC(P) TOPRC(Q) REPLACE", "DEFINE PROCESS(Q) LIKE(P) REPLACE"},
      {"CHGKJMPRC PRCNAME(P) USRDATA(X)", "ALTER PROCESS(P) USERDATA(X)"},
      {"DLTKJMPRC PRCNAME(P)", "DELETE PROCESS(P)"},
      {"DEFINE PRCNAME(P)", "DEFINE PROCESS(P)"},
      {"CRTKJMCHL CHLNAME(C) CHLTYPE(SDR) CONNAME(H) XMITQ(T)", "DEFINE CHANNEL(C) CHLTYPE(SDR) CONNAME(H) XMITQ(T)"},
      {"CPYKJMCHL FROMCHL(C) TOCHL(D) CHLTYPE(RCVR)", "DEFINE CHANNEL(D) CHLTYPE(RCVR) LIKE(C)"},
      {"CHGKJMCHL CHLNAME(C) CHLTYPE(SVRCONN) MCAUSRID(U)", "ALTER CHANNEL(C) CHLTYPE(SVRCONN) MCAUSER(U)"},
      {"DLTKJMCHL CHLNAME(C)", "DELETE CHANNEL(C)"},
      {"ENDKJMCHL CHLNAME(C)", "STOP CHANNEL(C)"},
      {"ENDKJMCHL CHLNAME(C) OPTION(IMMED)", "STOP CHANNEL(C) OPTION(IMMED)"},
      {"ENDKJMCHL CHLNAME(C) MODE(QUIESCE)", "STOP CHANNEL(C) MODE(QUIESCE)"},
      {"PNGKJMCHL CHLNAME(C) DATALEN(64)", "PING CHANNEL(C) DATALEN(64)"},
      {"RSTKJMCHL CHLNAME(C) MSGSEQNUM(7)", "RESET CHANNEL(C) SEQNUM(7)"},
      {"RSTKJMCHL CHLNAME(C) SEQNUM(7)", "RESET CHANNEL(C) MSGSEQNUM(7)"},
      {"RSVKJMCHL CHLNAME(C) OPTION(CMT)", "RESOLVE CHANNEL(C) ACTION(COMMIT)"},
      {"RSVKJMCHL CHLNAME(C) OPTION(BACKOUT)", "RESOLVE CHANNEL(C) ACTION(BCK)"},
      {"STRKJMCHL CHLNAME(C)", "START CHANNEL(C)"},
      {"STRKJMCHI INITQNAME(Q)", "START CHINIT INITQ(Q)"},
      {"STRKJMCHI INITQ(Q)", "START CHINIT INITQNAME(Q)"},
      {"STRKJMCHI QNAME(Q)", "START CHINIT QNAME(Q)"},
      {"STRKJMLSR", "START LISTENER"},
  };
  for (const auto &[second, main] : table) {
    const Parsed a = parse(second), b = parse(main);
    // Both codes are checked before the requests. Two failed parses have two empty requests, which
    // would compare as equal.
    ASSERT_EQ(a.code, 0u) << second << " at " << a.error.Position;
    ASSERT_EQ(b.code, 0u) << main << " at " << b.error.Position;
    EXPECT_EQ(describe(a.request), describe(b.request)) << second;
    EXPECT_EQ(a.request, b.request) << second;
  }
  // The one without a main form: delete a queue of any type.
  expect_request("DLTKJKJ QNAME(A)", Expect(12).S(2016, "A").I(20, 1001));
}

// ---- multibyte text ----------------------------------------------------------------------

// In a UTF-8 locale a character of two bytes is one position and stays whole in a
// quoted string; in the C locale each of its bytes is a character of its own.
TEST_F(ScriptParser, PositionsCountCharactersOfTheLocaleAndQuotedTextKeepsItsBytes) {
  const std::string e = "\xC3\xA9";  // é
  const std::string text = "DEFINE QLOCAL(A) DESCR('" + e + "''" + e + "') X";
  // The C locale comes first, so on a system without C.UTF-8 that half has been checked before the
  // test is skipped.
  for (const char *locale : {"C", "C.UTF-8"}) {
    if (std::setlocale(LC_CTYPE, locale) == nullptr) GTEST_SKIP() << "no locale " << locale;
    const bool utf8 = std::strcmp(locale, "C") != 0;
    const Parsed p = parse(text);
    EXPECT_EQ(p.code, static_cast<ReturnCode>(urcMS_SYNTAX_ERROR)) << locale;
    // The opening quote is character 24. In UTF-8 the two accented letters, the doubled quote and
    // the closing quote take 25 to 29, the parenthesis is 30, the blank 31 and the X 32. In the C
    // locale each letter counts as two, which moves the X to 34.
    EXPECT_EQ(p.error.Position, utf8 ? 32 : 34) << locale;
    expect_request("DEFINE QLOCAL(A) DESCR('" + e + "''" + e + "')",
                   Expect(11).S(2016, "A").I(20, 1).S(2013, e + "'" + e));
    // A character that begins no token is one stray, whatever its length.
    const Parsed stray = parse("DEFINE QLOCAL(A) " + e + "X");
    // The character follows 17 others, so its first byte is at 18 in both locales, and the parse
    // must stop there and not at a later byte.
    EXPECT_EQ(stray.error.Position, 18) << locale;
    // Bytes that are no character of the locale count one each and never end a quoted string early.
    const Parsed bad = parse("DEFINE QLOCAL(A) DESCR('\xFF\xC3') X");
    // The quote is 24, the two bytes are 25 and 26, the closing quote is 27 and the X is 30. The
    // byte C3 begins a two-byte character in UTF-8, so a reader that took the next byte along with
    // it would swallow the closing quote.
    EXPECT_EQ(bad.error.Position, 30) << locale;
    expect_request("ALTER QMGR DESCR('\xC3')", Expect(1).S(2014, "\xC3"));
  }
}

// ---- tracked storage ----------------------------------------------------------------------

// Every allocation a parse makes may fail: each fails with AKJ8103(E) and leaves nothing.
TEST_F(ScriptParser, StorageShortAtAnyAllocationFailsTheParseAndReleasesTheRest) {
  const char *texts[] = {"DEFINE NAMELIST(N) NAMES(" "A B C D E F G H I J K L M N O P Q R S T U V W X Y Z)",
                         "DISPLAY CHSTATUS(C) XMITQ(X) CONNAME(H) CURRENT STATUS",
                         "DEFINE CHANNEL(C) CHLTYPE(SVR) XMITQ(T) LIKE(D) DESCR('x')"};
  for (const char *text : texts) {
    // Parsed once without a limit, so that a failure in the loop can be put down to the shortage
    // and not to the text.
    ASSERT_EQ(parse(text).code, 0u) << text;
    bool reached = false;
    // With 0 the first allocation fails, with 1 the second, and so on until the limit covers all
    // that the parse needs and it succeeds. The bound of 200 ends the loop if the parse never
    // does.
    for (int allowed = 0; allowed < 200 && !reached; ++allowed) {
      allocations_left = allowed;
      const Parsed p = parse(text);
      // Lifted directly after the parse and before the checks, so that the shortage covers nothing
      // but the parse.
      allocations_left = -1;
      if (p.code == 0) {
        reached = true;
        // Success at a limit of 3 or more means that failures at the first, second and third
        // allocation have been tried, so the loop did not pass over a parse that hardly allocates.
        EXPECT_GT(allowed, 2) << text;
      } else {
        // parse has already checked that the length was set to 0 and that no tracked block was
        // left, so what remains here is the code.
        EXPECT_EQ(p.code, static_cast<ReturnCode>(urcMS_STORAGE)) << text << " with " << allowed;
      }
    }
    EXPECT_TRUE(reached) << text;
  }
}

TEST_F(ScriptParser, AnOverrunBlockIsFoundWhenTheChainIsReleasedAndTheRestStillGoes) {
  ExpectFfst("PC098002");
  usc::TrackedChain chain;
  ReturnCode reason = 0;
  char *first = static_cast<char *>(usc::upyMalloc(chain, 10, &reason));
  char *second = static_cast<char *>(usc::upyMalloc(chain, 3, &reason));
  // A request for 0 bytes must still return a block that is counted and released like the others.
  char *third = static_cast<char *>(usc::upyMalloc(chain, 0, &reason));
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(usc::upyOutstandingBlocks(), 3);
  std::memcpy(second, "abcd", 4);  // one byte past its three
  // The return value is the number of damaged blocks. The head of the second block is intact, so
  // the release can follow its link, and all three blocks go although one is reported.
  EXPECT_EQ(usc::upyFree(chain, &reason), 1);
  EXPECT_EQ(reason, static_cast<ReturnCode>(urcMS_ERROR));
  EXPECT_EQ(usc::upyOutstandingBlocks(), 0);
  // The chain is empty and ready for use again, which the next allocation relies on.
  EXPECT_EQ(chain.last, nullptr);
  // A chain without damage leaves the reason alone.
  reason = 7;
  // The 7 is a marker: releasing an undamaged chain must leave it in place, so that a reason set
  // earlier by the parse is not overwritten by the clean-up.
  ASSERT_NE(usc::upyMalloc(chain, 5, &reason), nullptr);
  EXPECT_EQ(usc::upyFree(chain, &reason), 0);
  EXPECT_EQ(reason, 7u);
}

// A block whose head is damaged has no link to follow: it and the older
// blocks stay, the newer ones go. In a child, which leaves without the leak check.
KJM_CHILD(damaged_head) {
  usc::TrackedChain chain;
  ReturnCode reason = 0;
  char *oldest = static_cast<char *>(usc::upyMalloc(chain, 8, &reason));
  char *middle = static_cast<char *>(usc::upyMalloc(chain, 8, &reason));
  char *newest = static_cast<char *>(usc::upyMalloc(chain, 8, &reason));
  if (oldest == nullptr || middle == nullptr || newest == nullptr) _exit(10);
  // The head lies directly in front of the storage handed out, and its eye-catcher begins 24 bytes
  // before the pointer.
  middle[-24] = 'X';  // the leading eye-catcher
  // The release runs from the newest block to the oldest. The newest goes, the damaged middle one
  // ends the walk, and two blocks stay outstanding: the middle and the oldest.
  const int32_t damaged = usc::upyFree(chain, &reason);
  // Each check has its own exit code, so the status seen by the parent tells which one failed: 11
  // the number of damaged blocks, 12 the reason, 13 the blocks left. 10 above stands for an
  // allocation that did not succeed.
  const int code = damaged != 1 ? 11 : reason != urcMS_ERROR ? 12 : usc::upyOutstandingBlocks() != 2 ? 13 : 0;
  _exit(code);
}

TEST_F(ScriptParser, ABlockWithADamagedHeadStopsTheReleaseThere) {
  ExpectFfst("PC098001");
  auto child = kjmtest::Child::Start("damaged_head");
  // A wait status of 0 means that the child ended by itself with exit code 0, so a crash in the
  // release fails here too.
  EXPECT_EQ(child.Wait(), 0);
}

// ---- bad input of any shape ---------------------------------------------------------------

// A request that parsed is well formed: its structures fill it exactly.
void expect_well_formed(const std::string &text, const Parsed &p) {
  const std::string &r = p.request;
  ASSERT_GE(r.size(), 36u) << text;
  size_t offset = 36;
  for (int32_t i = 0; i < at(r, 32); ++i) {
    // Sixteen bytes are the smallest structure, the integer parameter. Checking that they are
    // present first matters because at returns 0 for words beyond the end and would hide a request
    // that was cut off.
    ASSERT_LE(offset + 16, r.size()) << text;
    const int32_t length = at(r, offset + 4);
    // The lower bound also guarantees that the walk moves on, and the multiple of 4 keeps the next
    // structure aligned.
    ASSERT_TRUE(length >= 16 && length % 4 == 0 && offset + static_cast<size_t>(length) <= r.size()) << text;
    offset += static_cast<size_t>(length);
  }
  EXPECT_EQ(offset, r.size()) << text;
}

void expect_sound_outcome(const std::string &text, int32_t characters) {
  const Parsed p = parse(text);
  // The outcomes that a text alone may cause. The codes for a storage shortage and for damaged
  // storage are left out on purpose, so either of them fails the test.
  static const ReturnCode codes[] = {0,
                                     urcMS_SYNTAX_ERROR,
                                     urcMS_PARSER_ERROR,
                                     urcMS_DUP_KEYWORD,
                                     urcMS_RANGE_ERROR,
                                     urcMS_STRING_ERROR,
                                     urcMS_REQD_KEYWORD_MISSING,
                                     urcMS_DUP_TYPE_KEYWORD,
                                     urcMS_CFSL_COUNT_ERROR,
                                     urcMS_CFSL_STR_LENGTH_ERR};
  EXPECT_NE(std::find(std::begin(codes), std::end(codes), p.code), std::end(codes)) << text;
  // The callers pass the size in bytes. A character has at least one byte, so this is an upper
  // limit in any locale, if a loose one for multibyte text.
  EXPECT_TRUE(p.error.Position >= 0 && p.error.Position <= characters) << text;
  if (p.code == 0) expect_well_formed(text, p);
}

TEST_F(ScriptParser, BadInputOfAnyShapeFailsWithACodeAndAPosition) {
  // Deep parentheses, unclosed quotes, a text as long as a command buffer.
  for (const std::string &text :
       {std::string(16384, '('), "DEFINE QLOCAL(" + std::string(16370, '('), "DEFINE QLOCAL(A) DESCR('" + std::string(16000, '\''),
        std::string("DEFINE QLOCAL(A) DESCR('''"), "DISPLAY QUEUE(" + std::string(16000, ')'),
        "DEFINE NAMELIST(N) NAMES(" + names(8000, 1) + ")", "DISPLAY QUEUE(*)" + std::string(8000, ',') + "X",
        "DEFINE CHANNEL(C) CHLTYPE(RCVR) MSGEXIT(" + names(3000, 4) + ")"})
    expect_sound_outcome(text, static_cast<int32_t>(text.size()));
  // Size must not change where the parse stops: at the first character here, and in the next line
  // at 15, the first character after the 14 of DEFINE QLOCAL( that were accepted.
  expect_refusal({std::string(16384, '('), urcMS_SYNTAX_ERROR, 1, 0, 0, 0});
  expect_refusal({"DEFINE QLOCAL(" + std::string(100, '('), urcMS_SYNTAX_ERROR, 15, 2, 6, 0});

  // Random bytes, and commands that parse with random damage done to them.
  const char *seeds[] = {"DEFINE QLOCAL(A) DESCR('it''s') MAXDEPTH(10) LIKE(B) NAMES() SHARE(YES)",
                         "DISPLAY QUEUE(A*) TYPE(QL) CLUSTER(K) DESCR ALL CLUSINFO",
                         "DEFINE CHANNEL(C) CHLTYPE(SDR) CONNAME('h(1)') XMITQ(T) MSGEXIT(A,B) TRPTYPE(TCP)",
                         "DEFINE NAMELIST(N) NAMES(A, BB 'c c')", "CPYKJKJ FROMQ(A) TOQ(B) QTYPE(LCL) MAXDEPTH(5)",
                         "DISPLAY CHSTATUS(C) CONNAME('x') SAVED STATUS", "RESET CLUSTER(K) QMNAME(Q) ACTION(FORCEREMOVE)"};
  // Characters with a meaning to the parser, some letters and digits that occur in keywords and
  // values, and the bytes of a two-byte character next to one that is not valid UTF-8. Damage made
  // from these reaches more of the parser than arbitrary bytes would.
  const char alphabet[] = "()', *?ADEFILMNQRSTXY019\t\xC3\xA9\xFF";
  const bool longRun = std::getenv("KJM_LONG_TESTS") != nullptr;
  const int rounds = longRun ? 400000 : 6000;
  // The seed is fixed, so each run makes the same texts and a failure can be repeated.
  std::mt19937 random(76);
  // Ends at the first failure, whose message contains the text; thousands of further rounds would
  // bury it.
  for (int i = 0; i < rounds && !HasFailure(); ++i) {
    std::string text;
    if (i % 4 == 0) {
      const size_t length = random() % 200;
      // Values from 1 to 255, because a zero byte would end the text early for the parser.
      for (size_t j = 0; j < length; ++j) text += static_cast<char>(1 + random() % 255);
    } else {
      text = seeds[random() % std::size(seeds)];
      // One to four edits. An erase can empty the text, and the check for that keeps the modulo
      // below from dividing by 0.
      for (int edits = 1 + static_cast<int>(random() % 4); edits > 0 && !text.empty(); --edits) {
        const size_t where = random() % text.size();
        switch (random() % 3) {
          case 0: text.erase(where, 1 + random() % 3); break;
          // The size less 1 leaves out the terminating zero of the array, which would cut the text
          // short.
          case 1: text.insert(where, 1, alphabet[random() % (sizeof alphabet - 1)]); break;
          default: text[where] = alphabet[random() % (sizeof alphabet - 1)]; break;
        }
      }
    }
    // The rounds of purely random bytes have even numbers and run in the C locale; the damaged
    // commands run in both. Where C.UTF-8 is not installed, the call changes nothing and the round
    // runs in the C locale.
    if (i % 2 == 1) std::setlocale(LC_CTYPE, "C.UTF-8");
    expect_sound_outcome(text, static_cast<int32_t>(text.size()));
    std::setlocale(LC_CTYPE, "C");
  }
}

}  // namespace
