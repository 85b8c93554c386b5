/*
 * The reply formatter uscReply: a reply of a processor becomes readable text.
 * A failed reply becomes its failure message (failure_messages.cpp); a good
 * one the heading message of its command and then one item per parameter,
 * each "KEYWORD(value)", laid out in two columns:
 *
 *   every item begins "\n   "; one that starts a line is padded with blanks
 *   to 41 characters (the newline included), and when it is no longer than
 *   that the next item goes beside it without its newline; a longer item
 *   takes its line alone; a second-column item of 41 characters or more goes
 *   on a line of its own. Exits, exit data and string-list entries always
 *   start a line.
 *
 * Items are added while the text buffer has room; the room shrinks by every
 * item, added or not, so nothing is added after the first that does not fit.
 *
 * Records owned: two 13312-byte work buffers (an item and a value) per good
 * reply, got and released around it. No state, no locks.
 */
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "ffst.h"
#include "messages.h"
#include "private_storage.h"
#include "script_engine.h"
#include "trace.h"

namespace {

using usc::RaiseSeverity;
using usc::RunOf;

// Holds both work buffers in one piece, 2 * 13312 bytes: uscReply hands out the first half as the
// item and the second, from kValueSize on, as the value. The two constants have to change
// together.
constexpr uint32_t kWorkAreaSize = 26624;  // an item and a value, 13312 bytes each
constexpr size_t kValueSize = 13312;
// Counts the newline that begins a line, so a full first column is 40 visible characters.
constexpr size_t kColumn = 41;
constexpr const char kItemStart[] = "\n   ";

/* ---- the keywords of reply parameters ------------------------------------------------ */

struct Word {
  int32_t value;
  const char *word;
};
// The words for the values of one integer parameter. It only points at a static table, whose
// length the template constructor deduces. The default one is empty, which makes format_parameters
// print the plain number.
struct WordList {
  const Word *items = nullptr;
  size_t count = 0;
  constexpr WordList() = default;
  template <size_t N>
  constexpr WordList(const Word (&a)[N]) : items(a), count(N) {}
};

constexpr Word kApplTypes[] = {{1, "TRAX"}, {4, "YLX"},       {5, "DOS"},        {6, "UNIX"},
                               {8, "KARVO"}, {9, "WINDOWS"}, {11, "WINDOWSNT"}, {22, "FOLIOAGENT"}};
constexpr Word kShare[] = {{2, "SHARED"}, {4, "EXCL"}};
constexpr Word kNoYes[] = {{0, "NO"}, {1, "YES"}};
constexpr Word kDefType[] = {{1, "PREDEFINED"}, {2, "PERMDYN"}, {3, "TEMPDYN"}};
// Runs the other way round from kEvent: here 0 is ENABLED and 1 is DISABLED. Swapping the two
// tables on a row of kIntegers would still compile and show the opposite state.
constexpr Word kInhibit[] = {{0, "ENABLED"}, {1, "DISABLED"}};
constexpr Word kUsage[] = {{0, "NORMAL"}, {1, "XMITQ"}};
constexpr Word kDelivery[] = {{0, "PRIORITY"}, {1, "FIFO"}};
constexpr Word kQueueType[] = {{1, "QLOCAL"}, {2, "QMODEL"}, {3, "QALIAS"}, {6, "QREMOTE"}, {7, "QCLUSTER"}};
constexpr Word kTrigType[] = {{0, "NONE"}, {1, "FIRST"}, {2, "EVERY"}, {3, "DEPTH"}};
constexpr Word kPlatform[] = {{3, "UNIX"}};
constexpr Word kEvent[] = {{0, "DISABLED"}, {1, "ENABLED"}};
constexpr Word kScope[] = {{1, "QMGR"}, {2, "CELL"}};
constexpr Word kServiceEvent[] = {{0, "NONE"}, {1, "HIGH"}, {2, "OK"}};
// Not interchangeable with kQueueType: 2 is QALIAS here but QMODEL there, and QREMOTE is 3 here
// but 6 there.
constexpr Word kClusterQueueType[] = {{1, "QLOCAL"}, {2, "QALIAS"}, {3, "QREMOTE"}, {4, "QMGR"}};
constexpr Word kDefBind[] = {{0, "OPEN"}, {1, "NOTFIXED"}};
constexpr Word kClusterChannelType[] = {{1, "CLUSSDR"}, {2, "CLUSSDRA"}, {3, "CLUSRCVR"}, {4, "CLUSSDRB"}};
constexpr Word kQMgrType[] = {{0, "NORMAL"}, {1, "REPOS"}};
constexpr Word kTransport[] = {{1, "LU62"}, {2, "TCP"}};
constexpr Word kPutAut[] = {{1, "DEF"}, {2, "CTX"}};
constexpr Word kChannelType[] = {{1, "SDR"},      {2, "SVR"},     {3, "RCVR"},     {4, "RQSTR"},
                                 {6, "CLNTCONN"}, {7, "SVRCONN"}, {8, "CLUSRCVR"}, {9, "CLUSSDR"}};
constexpr Word kMcaType[] = {{1, "PROCESS"}, {2, "THREAD"}};
constexpr Word kChannelTable[] = {{1, "QMGRTBL"}, {2, "CLNTTBL"}};
constexpr Word kChannelStatus[] = {{0, "INACTIVE"}, {1, "BINDING"},  {2, "STARTING"},   {3, "RUNNING"},
                                   {4, "STOPPING"}, {5, "RETRYING"}, {6, "STOPPED"},    {7, "REQUESTING"},
                                   {8, "PAUSED"},   {13, "INITIALIZING"}};
constexpr Word kMcaStatus[] = {{0, "NOT RUNNING"}, {3, "RUNNING"}};
constexpr Word kSpeed[] = {{1, "NORMAL"}, {2, "FAST"}};

struct IntegerKeyword {
  int32_t parameter;
  const char *keyword;
  WordList words{};
};
// The parameter number is the key, so a keyword may occur twice with different words: DEFTYPE
// takes kDefType for 7 and kClusterChannelType for 1084. Numbers in kSwitches and kStatusKind are
// looked up before this table, so a row added here for one of them would have no effect.
constexpr IntegerKeyword kIntegers[] = {
    {1, "APPLTYPE", kApplTypes},  {2, "CCSID"},           {3, "CURDEPTH"},           {4, "DEFSOPT", kShare},
    {5, "DEFPSIST", kNoYes},      {6, "DEFPRTY"},         {7, "DEFTYPE", kDefType},  {9, "GET", kInhibit},
    {10, "PUT", kInhibit},        {11, "MAXHANDS"},       {12, "USAGE", kUsage},     {13, "MAXMSGL"},
    {14, "MAXPRTY"},              {15, "MAXDEPTH"},       {16, "MSGDLVSQ", kDelivery}, {17, "IPPROCS"},
    {18, "OPPROCS"},              {19, "NAMCOUNT"},       {20, "TYPE", kQueueType},  {21, "RETINTVL"},
    {22, "BOTHRESH"},             {25, "TRIGINT"},        {26, "TRIGMPRI"},          {28, "TRIGTYPE", kTrigType},
    {29, "TRIGDPTH"},             {31, "CMDLEVEL"},       {32, "PLATFORM", kPlatform}, {33, "MAXUMSGS"},
    {34, "DISTL", kNoYes},        {40, "QDEPTHHI"},       {41, "QDEPTHLO"},          {42, "QDPMAXEV", kEvent},
    {43, "QDPHIEV", kEvent},      {44, "QDPLOEV", kEvent}, {45, "SCOPE", kScope},    {46, "QSVCIEV", kServiceEvent},
    {47, "AUTHOREV", kEvent},     {48, "INHIBTEV", kEvent}, {49, "LOCALEV", kEvent}, {50, "REMOTEEV", kEvent},
    {52, "STRSTPEV", kEvent},     {53, "PERFMEV", kEvent}, {54, "QSVCINT"},          {55, "CHAD", kEvent},
    {56, "CHADEV", kEvent},       {58, "CLWLLEN"},        {59, "CLUSQT", kClusterQueueType},
    {61, "DEFBIND", kDefBind},    {1084, "DEFTYPE", kClusterChannelType}, {1085, "QMTYPE", kQMgrType},
    {1087, "SUSPEND", kNoYes},    {1501, "TRPTYPE", kTransport}, {1502, "BATCHSZ"}, {1503, "DISCINT"},
    {1504, "SHORTTMR"},           {1505, "SHORTRTY"},     {1506, "LONGTMR"},         {1507, "LONGRTY"},
    {1508, "PUTAUT", kPutAut},    {1509, "SEQWRAP"},      {1510, "MAXMSGL"},         {1511, "CHLTYPE", kChannelType},
    {1515, "CONVERT", kNoYes},    {1517, "MCATYPE", kMcaType}, {1526, "CHLTABLE", kChannelTable},
    {1527, "STATUS", kChannelStatus}, {1528, "INDOUBT", kNoYes}, {1529, "LSTSEQNO"},  {1531, "CURMSGS"},
    {1532, "CURSEQNO"},           {1534, "MSGS"},         {1535, "BYTSSENT"},        {1536, "BYTSRCVD"},
    {1537, "BATCHES"},            {1538, "BUFSSENT"},     {1539, "BUFSRCVD"},        {1540, "LONGRTS"},
    {1541, "SHORTRTS"},           {1542, "MCASTAT", kMcaStatus}, {1543, "STOPREQ", kNoYes}, {1544, "MRRTY"},
    {1545, "MRTMR"},              {1562, "NPMSPEED", kSpeed}, {1563, "HBINT"},       {1564, "BATCHINT"},
    {1565, "NETPRTY"},
};

// Switches shown as a bare word: the word for 0, the word for 1; any other value shows nothing.
struct SwitchWords {
  int32_t parameter;
  const char *off, *on;
};
// These parameters print without parentheses: 23 with value 1 gives SHARE, with 0 NOSHARE.
constexpr SwitchWords kSwitches[] = {
    {8, "NOHARDENBO", "HARDENBO"}, {23, "NOSHARE", "SHARE"}, {24, "NOTRIGGER", "TRIGGER"}, {30, "NOSYNCPT", "SYNCPT"}};
constexpr int32_t kStatusKind = 1523;  // the channel status asked for: CURRENT (1011) or SAVED (1012)

struct StringKeyword {
  int32_t parameter;
  const char *keyword;
};
// Used for single strings and for string lists alike. Keywords repeat on purpose of the lookup by
// number: five parameters print DESCR and two print XMITQ.
constexpr StringKeyword kStrings[] = {
    {2001, "APPLICID"}, {2002, "TARGQ"},    {2003, "COMMANDQ"}, {2004, "CRDATE"},   {2005, "CRTIME"},
    {2006, "DEADQ"},    {2007, "ENVRDATA"}, {2008, "INITQ"},    {2009, "DESCR"},    {2010, "NAMELIST"},
    {2011, "DESCR"},    {2012, "PROCESS"},  {2013, "DESCR"},    {2014, "DESCR"},    {2015, "QMNAME"},
    {2016, "QUEUE"},    {2017, "RQMNAME"},  {2018, "RNAME"},    {2019, "BOQNAME"},  {2020, "NAMES"},
    {2021, "USERDATA"}, {2023, "TRIGDATA"}, {2024, "XMITQ"},    {2025, "DEFXMITQ"}, {2026, "CHADEXIT"},
    {2027, "ALTDATE"},  {2028, "ALTTIME"},  {2029, "CLUSTER"},  {2030, "CLUSNL"},   {2031, "CLUSQMGR"},
    {2032, "QMID"},     {2033, "CLWLEXIT"}, {2034, "CLWLDATA"}, {2035, "REPOS"},    {2036, "REPOSNL"},
    {2037, "CLUSDATE"}, {2038, "CLUSTIME"}, {3501, "CHANNEL"},  {3502, "DESCR"},    {3503, "MODENAME"},
    {3504, "TPNAME"},   {3505, "XMITQ"},    {3506, "CONNAME"},  {3507, "MCANAME"},  {3508, "SCYEXIT"},
    {3509, "MSGEXIT"},  {3510, "SENDEXIT"}, {3511, "RCVEXIT"},  {3513, "SCYDATA"},  {3514, "MSGDATA"},
    {3515, "SENDDATA"}, {3516, "RCVDATA"},  {3517, "USERID"},   {3518, "PASSWORD"}, {3524, "LSTMSGTI"},
    {3525, "LSTMSGDA"}, {3527, "MCAUSER"},  {3528, "CHSTATI"},  {3529, "CHSTADA"},  {3530, "JOBNAME"},
    {3531, "LSTLUWID"}, {3532, "CURLUWID"}, {3534, "MREXIT"},   {3535, "MRDATA"},
};
constexpr int32_t kNames = 2020;
// The exits and their data: each starts a line, and list entries keep their full length.
constexpr int32_t kExits[] = {3509, 3510, 3511, 3514, 3515, 3516};

struct Heading {
  int32_t command;
  ReturnCode message;
};
// Commands may share a message, as 4 and 5 do with 0x8010. A command without a row gets no
// heading, and its items then start at the beginning of the text.
constexpr Heading kHeadings[] = {
    {1, 0x8005},  {2, 0x8408},  {3, 0x8012},  {4, 0x8010},  {5, 0x8010},  {6, 0x8011},  {7, 0x8407},
    {8, 0x8008},  {9, 0x8022},  {10, 0x8006}, {11, 0x8006}, {12, 0x8007}, {13, 0x8409}, {21, 0x8016},
    {22, 0x8014}, {23, 0x8014}, {24, 0x8015}, {25, 0x8414}, {26, 0x8020}, {27, 0x8023}, {28, 0x8018},
    {29, 0x8019}, {30, 0x8024}, {31, 0x8021}, {32, 0x8551}, {33, 0x8552}, {34, 0x8552}, {35, 0x8553},
    {36, 0x8550}, {39, 0x8025}, {40, 0x8415}, {42, 0x8417}, {70, 0x8441}, {71, 0x8556}, {72, 0x8557},
    {73, 0x8558}, {74, 0x8559},
};
// Guards against a row lost or added by accident; whoever changes one of these three tables has to
// adjust its count here.
static_assert(std::size(kIntegers) == 86 && std::size(kStrings) == 64 && std::size(kHeadings) == 37,
              "every integer, string and heading the replies name");

// Linear search by parameter number, first match wins; nullptr means that the table does not know
// the number, and the caller then tries the next table or prints the number itself. Heading rows
// have no parameter field, hence the separate heading_of.
template <typename T, size_t N>
const T *find(const T (&table)[N], int32_t key) noexcept {
  for (const T &row : table)
    if (row.parameter == key) return &row;
  return nullptr;
}
bool is_exit(int32_t parameter) noexcept {
  for (int32_t e : kExits)
    if (e == parameter) return true;
  return false;
}
ReturnCode heading_of(int32_t command) noexcept {
  for (const Heading &h : kHeadings)
    if (h.command == command) return h.message;
  return 0;
}

/* ---- the layout ------------------------------------------------------------------------ */

class Items {
 public:
  // The room leaves out what the heading already used and one byte for the terminator. It is
  // signed because Add goes on subtracting after the text is full.
  Items(char *text, size_t used, size_t size, char *item) noexcept
      : text_(text), used_(used), room_(static_cast<long>(size) - static_cast<long>(used) - 1), item_(item) {}

  // One item: its text after "\n   ".
  void Add(const char *body, size_t length, bool ownLine) noexcept {
    size_t n = std::strlen(kItemStart);
    std::memcpy(item_, kItemStart, n);
    // Cuts an over-long body to 13307 characters, so that the item start and the body stay inside
    // the 13312-byte item buffer.
    if (length > kValueSize - n - 1) length = kValueSize - n - 1;
    std::memcpy(item_ + n, body, length);
    n += length;
    const char *piece = item_;
    // True only when the previous item filled exactly the first column. An item that wants its own
    // line skips this branch, keeps its newline and leaves the second column of the previous line
    // empty.
    if (beside_ && !ownLine) {
      beside_ = false;
      // Beside a short item it goes without its newline, unless it is as wide as a column.
      if (n < kColumn) {
        // Skips the newline of the item start; the three blanks stay and separate the columns.
        // PUT(ENABLED) is 16 characters with its start, so 15 are appended to a first column that
        // ended at 41.
        ++piece;
        --n;
      }
    } else {
      while (n < kColumn) item_[n++] = ' ';
      // An item of up to 41 characters has now been padded to, or already was, exactly 41, and the
      // next one may go beside it. GET(ENABLED) is 16 characters and gets 25 blanks; an item of 42
      // leaves the second column unused.
      beside_ = n == kColumn;
    }
    // Subtracted before the test and never given back: once the room is used up, a later short
    // item cannot slip in behind a longer one that was left out.
    room_ -= static_cast<long>(n);
    if (room_ > 0) {
      std::memcpy(text_ + used_, piece, n);
      used_ += n;
      text_[used_] = '\0';
    }
  }

 private:
  char *text_;
  size_t used_;
  long room_;
  char *item_;
  // Whether the next item may take the second column of the current line.
  bool beside_ = false;
};

// The text of a string value without its trailing blanks; one character stays of a blank one.
size_t trimmed(const char *value, size_t length) noexcept {
  // Stops at one character, so a value of blanks shows as DESCR( ) and stays distinct from an
  // empty one, DESCR(). A length of 0 is returned as 0 without reading the value.
  size_t n = length;
  while (n > 1 && value[n - 1] == ' ') --n;
  return n;
}

// Turns each parameter the walk delivers into items, in the order of the reply. The value buffer
// serves only the integers; strings are built in std::string because Add copies the body before it
// returns.
void format_parameters(const KJCFH *reply, Items &items, char *value) noexcept {
  usc::ForEachParameter(reply, [&](const usc::ReplyParameter &r) {
    const char *p = r.at;
    const int32_t type = r.type, strucLength = r.strucLength, parameter = r.parameter;
    int n = 0;
    if (type == KJCFT_INTEGER) {
      const int32_t v = usc::WordAt(p + 12);
      if (const SwitchWords *s = find(kSwitches, parameter)) {
        // A value other than 0 or 1 gives no word, and the parameter is then left out altogether
        // instead of being printed as a number.
        const char *w = v == 0 ? s->off : v == 1 ? s->on : nullptr;
        if (w != nullptr) items.Add(w, std::strlen(w), false);
      } else if (parameter == kStatusKind) {
        const char *w = v == 1011 ? "CURRENT" : v == 1012 ? "SAVED" : nullptr;
        if (w != nullptr) items.Add(w, std::strlen(w), false);
      } else if (const IntegerKeyword *k = find(kIntegers, parameter)) {
        // Stays null when the parameter has no words or the value is not among them, and the
        // number is printed: APPLTYPE with 6 gives APPLTYPE(UNIX), with 3 APPLTYPE(3).
        const char *w = nullptr;
        for (size_t j = 0; j < k->words.count; ++j)
          if (k->words.items[j].value == v) w = k->words.items[j].word;
        n = w != nullptr ? std::snprintf(value, kValueSize, "%s(%s)", k->keyword, w)
                         : std::snprintf(value, kValueSize, "%s(%ld)", k->keyword, static_cast<long>(v));
        items.Add(value, static_cast<size_t>(n), false);
      } else {
        // A parameter in none of the tables still shows, under its number: 99 with value 7 gives
        // 99(7) and a blank.
        n = std::snprintf(value, kValueSize, "%ld(%ld) ", static_cast<long>(parameter), static_cast<long>(v));
        items.Add(value, static_cast<size_t>(n), false);
      }
    } else if (type == KJCFT_STRING && strucLength >= KJCFST_STRUC_LENGTH_FIXED) {
      int32_t length = usc::WordAt(p + 16);
      // The length comes from the reply itself. A negative one, or one that reaches past the
      // structure, is replaced by the space the structure has, so the copy below does not read
      // into the next parameter.
      if (length < 0 || length > strucLength - KJCFST_STRUC_LENGTH_FIXED) length = strucLength - KJCFST_STRUC_LENGTH_FIXED;
      const StringKeyword *k = find(kStrings, parameter);
      std::string shown = k != nullptr ? k->keyword : std::to_string(parameter);
      shown += '(';
      shown.append(p + KJCFST_STRUC_LENGTH_FIXED, trimmed(p + KJCFST_STRUC_LENGTH_FIXED, static_cast<size_t>(length)));
      shown += ')';
      items.Add(shown.data(), shown.size(), is_exit(parameter));
    } else if (type == KJCFT_STRING_LIST && strucLength >= KJCFSL_STRUC_LENGTH_FIXED) {
      const int32_t count = usc::WordAt(p + 16), stringLength = usc::WordAt(p + 20);
      // The product is formed in 64 bits, since two large 32-bit values could overflow and pass
      // the test. A list that claims more than its structure holds is left out as a whole; the
      // return leaves only the lambda, for this parameter.
      if (count < 0 || stringLength < 0 ||
          static_cast<int64_t>(count) * stringLength > strucLength - KJCFSL_STRUC_LENGTH_FIXED)
        return;
      const StringKeyword *k = find(kStrings, parameter);
      const std::string keyword = k != nullptr ? k->keyword : std::to_string(parameter);
      const bool keepsBlanks = is_exit(parameter);
      // The loop below does not run for an empty list, so its keyword is shown here with empty
      // parentheses.
      if (count == 0) {
        const std::string empty = keyword + "()";
        items.Add(empty.data(), empty.size(), true);
      }
      for (int32_t e = 0; e < count; ++e) {
        const char *entry = p + KJCFSL_STRUC_LENGTH_FIXED + static_cast<size_t>(e) * static_cast<size_t>(stringLength);
        // Other entries lose their trailing blanks one by one, each by the same rule as a single
        // string.
        const size_t length = keepsBlanks ? static_cast<size_t>(stringLength) : trimmed(entry, static_cast<size_t>(stringLength));
        std::string shown;
        // With a keyword the list is one value spread over lines, the commas standing under the
        // opening parenthesis: entries A, B and C of 2020 give "NAMES(A", "     ,B" and "
        // ,C)".
        if (k == nullptr)
          shown = keyword + "(";  // a list without a keyword repeats its number
        else if (e == 0)
          shown = keyword + "(";
        else
          shown = std::string(keyword.size(), ' ') + ",";
        shown.append(entry, length);
        // A list with a keyword closes after its last entry only; one shown by number closes on
        // every line, as in 9999(A) and 9999(B).
        if (k == nullptr || e + 1 == count) shown += ')';
        items.Add(shown.data(), shown.size(), true);
      }
    }
    // Integer lists are not shown.
  });
}

}  // namespace

// Builds the text in pTextBuffer and posts it in every case. The codes returned tell whether the
// reply could be formatted and posted, not whether the command worked: a failed command whose
// failure text was posted returns KJCC_OK.
extern "C" void uscReply(PcfCommandContext *context, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_uscReply);
  KJCFH *reply = reinterpret_cast<KJCFH *>(context->pReplyBuffer);
  ScriptRunBlock *run = RunOf(context);
  char *text = context->pTextBuffer;
  // Turns false when the work buffers cannot be had; the caller then gets KJCC_FAILED even if the
  // text that explains it was posted.
  bool workAreas = true;
  // Needed for commands without a heading: the length of the text is taken below and has to be 0
  // for them.
  text[0] = '\0';
  if (reply->CompCode != KJCC_OK) {
    RaiseSeverity(run, uscSEVERITY_WARNING);
    uscConvertBadReturn(context, text);
  } else {
    void *area = nullptr;
    if (xcsGetMem(pcmCOMPONENT, xtrFID_INDEX(KJFN_uscReply), kWorkAreaSize, 0, &area) != 0) {
      // Nothing of the reply can be shown; what is shown says why.
      workAreas = false;
      // The reply's own codes are overwritten before the call because uscConvertBadReturn chooses
      // its message by the reason in the reply buffer.
      reply->CompCode = KJCC_FAILED;
      reply->Reason = KJRC_STORAGE_NOT_AVAILABLE;
      RaiseSeverity(run, uscSEVERITY_WARNING);
      uscConvertBadReturn(context, text);
    } else {
      char *item = static_cast<char *>(area);
      char *value = item + kValueSize;
      const ReturnCode heading = heading_of(reply->Command);
      if (heading != 0) {
        const MessageInserts none = xcsInserts();
        uscGetMessage(heading, &none, usc::IdentifiedStyle(context), text);
        size_t n = std::strlen(text);
        // Each line of items brings its own newline in front, so one left at the end of the
        // heading would make an empty line. The newline goes first and then a carriage return
        // before it, which also covers a "\r\n" ending.
        if (n > 0 && text[n - 1] == '\n') text[--n] = '\0';
        if (n > 0 && text[n - 1] == '\r') text[--n] = '\0';
      }
      // Starts behind the heading, so it must be made after the line end was cut off; the length
      // is taken once and Items keeps count from there.
      Items items(text, std::strlen(text), static_cast<size_t>(context->TextBufferSize), item);
      format_parameters(reply, items, value);
      // The items are in the text buffer by now; item and value point into this area and must not
      // be used after it.
      xcsFreeMem(pcmCOMPONENT, area);
    }
  }
  // Comes last, when the text is complete, whichever branch produced it.
  const int32_t posted = uscPostReply(context);
  *reason = posted;
  *compCode = posted == 0 && workAreas ? KJCC_OK : KJCC_FAILED;
  xtrFNC_EXIT(KJFN_uscReply, static_cast<uint32_t>(*reason));
}
