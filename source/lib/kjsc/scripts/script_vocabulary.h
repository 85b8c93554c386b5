/*
 * The vocabulary of the command-script language, as data in one place:
 *
 *   verbs and object types    with the indices that choose the syntax help
 *   attribute groups          what DEFINE and ALTER accept per object (and per
 *                             queue and channel type): the parameter each sets,
 *                             the form of its value and its range or length
 *   command options           the keywords of the other commands
 *   display keywords          per DISPLAY command, the selector each asks for,
 *                             and the filters that fill required slots
 *   value words               the words a value may be, with what they set
 *   second form               the single-word commands and their parameters
 *
 * The scanner builds its keyword sets from these tables at compile time
 * (script_scanner.cpp), the grammar looks every keyword up in the groups of
 * the command it parses (script_grammar.cpp), and the syntax help and the
 * reply formatter read the same rows. Parameter identifiers and selectors are
 * those of the command format (kjmcf.h) that the processors read.
 *
 * Constant data only: no state, no locks.
 */
#ifndef KJSC_SCRIPTS_SCRIPT_VOCABULARY_H
#define KJSC_SCRIPTS_SCRIPT_VOCABULARY_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace usc {

/* ---- table types ------------------------------------------------------------------ */

// The tables' spans and spellings are trivially default-constructible: GCC 12
// cannot read at compile time a table element that brace elision left to a
// non-trivial default constructor (std::span, std::string_view).
template <typename T>
struct Span {
  const T *items;
  size_t count;
  constexpr Span() = default;
  template <size_t N>
  constexpr Span(const T (&array)[N]) : items(array), count(N) {}
  template <size_t N>
  constexpr Span(const std::array<T, N> &array) : items(array.data()), count(N) {}
  constexpr const T *begin() const { return items; }
  constexpr const T *end() const { return items + count; }
  constexpr size_t size() const { return count; }
  constexpr bool empty() const { return count == 0; }
};

// Up to three spellings of one keyword, the main one first.
struct Spellings {
  const char *words[3];
  constexpr Spellings() = default;
  constexpr Spellings(const char *first, const char *second = nullptr, const char *third = nullptr)
      : words{first, second, third} {}
  constexpr std::string_view operator[](size_t i) const {
    return words[i] != nullptr ? std::string_view(words[i]) : std::string_view();
  }
  constexpr bool spells(std::string_view word) const {
    for (size_t i = 0; i < 3; ++i)
      if (words[i] != nullptr && (*this)[i] == word) return true;
    return false;
  }
  struct Iterator {
    const Spellings *of;
    size_t at;
    constexpr std::string_view operator*() const { return (*of)[at]; }
    constexpr Iterator &operator++() {
      ++at;
      return *this;
    }
    constexpr bool operator!=(const Iterator &other) const { return at != other.at; }
  };
  // Every slot, empty ones as empty views.
  constexpr Iterator begin() const { return {this, 0}; }
  constexpr Iterator end() const { return {this, 3}; }
};

/* ---- value words ------------------------------------------------------------------ */

struct ValueWord {
  std::string_view word;
  int32_t value;
};
using ValueWords = Span<ValueWord>;

// The syntax help lists the words in this order.
inline constexpr ValueWord kYesNo[] = {{"NO", 0}, {"YES", 1}};
// GET and PUT inhibit: ENABLED is 0.
inline constexpr ValueWord kInhibit[] = {{"ENABLED", 0}, {"DISABLED", 1}};
// Event switches: ENABLED is 1.
inline constexpr ValueWord kEvent[] = {{"ENABLED", 1}, {"DISABLED", 0}};
inline constexpr ValueWord kApplType[] = {{"TRAX", 1}, {"YLX", 4},       {"DOS", 5},         {"UNIX", 6}, {"ORVEX", 6},
                                          {"WINDOWS", 9}, {"WINDOWSNT", 11}, {"FOLIOAGENT", 22}, {"DEF", 6}};
inline constexpr ValueWord kDefSopt[] = {{"SHARED", 2}, {"EXCL", 4}};
inline constexpr ValueWord kMsgDlvSq[] = {{"PRIORITY", 0}, {"FIFO", 1}};
inline constexpr ValueWord kTrigType[] = {{"NONE", 0}, {"FIRST", 1}, {"EVERY", 2}, {"DEPTH", 3}};
inline constexpr ValueWord kUsage[] = {{"NORMAL", 0}, {"XMITQ", 1}};
inline constexpr ValueWord kServiceEvent[] = {{"NONE", 0}, {"HIGH", 1}, {"OK", 2}};
inline constexpr ValueWord kScope[] = {{"QMGR", 1}, {"CELL", 2}};
inline constexpr ValueWord kDefBind[] = {{"NOTFIXED", 1}, {"OPEN", 0}};
inline constexpr ValueWord kDefType[] = {{"PERMDYN", 2}, {"TEMPDYN", 3}};
inline constexpr ValueWord kTransport[] = {{"LU62", 1}, {"TCP", 2}};
inline constexpr ValueWord kMcaType[] = {{"PROCESS", 1}, {"THREAD", 2}};
inline constexpr ValueWord kNpmSpeed[] = {{"NORMAL", 1}, {"FAST", 2}};
inline constexpr ValueWord kPutAut[] = {{"DEF", 1}, {"CTX", 2}};
// The channel types of CHLTYPE; their help indices are in kChannelTypes below.
inline constexpr ValueWord kChannelTypeWords[] = {{"SDR", 1},      {"SVR", 2},     {"RCVR", 3},     {"RQSTR", 4},
                                                  {"CLNTCONN", 6}, {"SVRCONN", 7}, {"CLUSSDR", 9}, {"CLUSRCVR", 8}};
// The channel-type filter of DISPLAY CHANNEL also takes ALL.
inline constexpr ValueWord kDisplayChannelTypes[] = {{"ALL", 5},      {"SDR", 1},     {"SVR", 2},      {"RCVR", 3},
                                                     {"RQSTR", 4},    {"CLNTCONN", 6}, {"SVRCONN", 7}, {"CLUSSDR", 9},
                                                     {"CLUSRCVR", 8}};
// The queue-type filter of the queue DISPLAY commands.
inline constexpr ValueWord kDisplayQueueTypes[] = {{"QLOCAL", 1}, {"QL", 1},  {"QMODEL", 2},   {"QM", 2},
                                                   {"QALIAS", 3}, {"QA", 3},  {"QREMOTE", 6},  {"QR", 6},
                                                   {"QCLUSTER", 7}, {"QC", 7}};
// QTYPE of the second form.
inline constexpr ValueWord kSecondFormQueueTypes[] = {{"LCL", 1}, {"MDL", 2}, {"ALS", 3}, {"RMT", 6}};
inline constexpr ValueWord kChannelTable[] = {{"QMGRTBL", 1}, {"CLNTTBL", 2}};
inline constexpr ValueWord kStopMode[] = {{"QUIESCE", 1}, {"FORCE", 0}};
inline constexpr ValueWord kStopOption[] = {{"CNTRLD", 1}, {"IMMED", 0}};
inline constexpr ValueWord kResolveAction[] = {{"COMMIT", 1}, {"BACKOUT", 2}, {"CMT", 1}, {"BCK", 2}};
inline constexpr ValueWord kForceRemove[] = {{"FORCEREMOVE", 1}};
// Words the scanner knows in value mode only to refuse them: transports and a
// platform this system does not offer. Each is a stray token as a whole.
inline constexpr std::string_view kRefusedValueWords[] = {"NETBIOS", "SPX", "UDP", "KARVO"};

/* ---- attributes ----------------------------------------------------------------- */

// How an attribute's value is written after its keyword.
enum class ValueForm : uint8_t {
  Switch,        // the keyword alone sets the parameter to `value`
  SwitchOrWord,  // the same, or its second spelling "KEYWORD(" with a word and ")"
  Name,          // "(" name or quoted string ")", at most `maximum` bytes
  Number,        // "(" digits ")", from `minimum` to `maximum`
  Word,          // "(" a word of `words` ")"; with `numberToo` also digits in range
  NameList,      // "(" names separated by blanks or commas ")", "()" empty; entries
                 // at most `maximum` bytes, at most `maxCount` of them (0: no limit)
  Ignored,       // "(" name ")", accepted and adds nothing
};

// What a value does besides setting its parameter.
enum AttributeEffect : uint8_t {
  kNoEffect = 0,
  kMakesCopy = 1,     // LIKE and the from-object of a copy: the command becomes a copy
  kNamesXmitQ = 2,    // a channel definition named its transmission queue
  kRequired = 4,      // the command fails without it
};

inline constexpr int8_t kOptionalArea = -1;


struct Attribute {
  Spellings spellings;  // main spelling first; second spellings are accepted wherever it is
  int32_t parameter;
  ValueForm form;
  int32_t value = 0;    // of a switch
  int32_t minimum = 0;  // of a number
  int32_t maximum = 0;  // of a number, or the longest name or list entry
  ValueWords words{};
  bool numberToo = false;
  int32_t maxCount = 0;
  int8_t slot = kOptionalArea;  // or the required slot the value goes into
  uint8_t effect = kNoEffect;
};
using AttributeGroup = Span<Attribute>;

constexpr Attribute Switch(const char *spelling, int32_t parameter, int32_t value) {
  return {{spelling}, parameter, ValueForm::Switch, value};
}
// "REPLACE" alone, or "REPLACE(" with YES or NO.
constexpr Attribute SwitchOrWord(const char *spelling, const char *withParenthesis, int32_t parameter,
                                 int32_t value, ValueWords words) {
  return {{spelling, withParenthesis}, parameter, ValueForm::SwitchOrWord, value, 0, 0, words};
}
constexpr Attribute Name(Spellings spellings, int32_t parameter, int32_t maximum, int8_t slot = kOptionalArea,
                         uint8_t effect = kNoEffect) {
  return {spellings, parameter, ValueForm::Name, 0, 0, maximum, {}, false, 0, slot, effect};
}
constexpr Attribute Number(Spellings spellings, int32_t parameter, int32_t minimum, int32_t maximum) {
  return {spellings, parameter, ValueForm::Number, 0, minimum, maximum};
}
constexpr Attribute Word(Spellings spellings, int32_t parameter, ValueWords words, uint8_t effect = kNoEffect) {
  return {spellings, parameter, ValueForm::Word, 0, 0, 0, words, false, 0, kOptionalArea, effect};
}
constexpr Attribute WordOrNumber(Spellings spellings, int32_t parameter, ValueWords words, int32_t minimum,
                                 int32_t maximum) {
  return {spellings, parameter, ValueForm::Word, 0, minimum, maximum, words, true};
}
constexpr Attribute NameList(Spellings spellings, int32_t parameter, int32_t maximum, int32_t maxCount = 0) {
  return {spellings, parameter, ValueForm::NameList, 0, 0, maximum, {}, false, maxCount};
}
constexpr Attribute Ignored(const char *spelling) { return {{spelling}, 0, ValueForm::Ignored}; }
constexpr Attribute Like(int32_t fromParameter, int32_t maximum) {
  return Name({"LIKE"}, fromParameter, maximum, 0, kMakesCopy);
}

inline constexpr int32_t kMaxNumber = 999999999;

// Process attributes: "LIKE" and the replace switches with DEFINE only.
inline constexpr Attribute kProcessDefine[] = {
    Like(3003, 48),
    SwitchOrWord("REPLACE", "REPLACE(", 1006, 1, kYesNo),
    Switch("NOREPLACE", 1006, 0),
};
inline constexpr Attribute kProcessCommon[] = {
    Name({"DESCR", "TEXT"}, 2011, 64),
    WordOrNumber({"APPLTYPE", "APPTYPE"}, 1, kApplType, 0, kMaxNumber),
    Name({"APPLICID", "APPID"}, 2001, 256),
    Name({"USERDATA", "USRDATA"}, 2021, 128),
    Name({"ENVRDATA", "ENVDATA"}, 2007, 128),
};

// Namelist attributes: "LIKE" and the replace switches with DEFINE only.
inline constexpr Attribute kNamelistDefine[] = {
    Like(3005, 48),
    SwitchOrWord("REPLACE", "REPLACE(", 1006, 1, kYesNo),
    Switch("NOREPLACE", 1006, 0),
};
inline constexpr Attribute kNamelistCommon[] = {
    Name({"DESCR", "TEXT"}, 2009, 64),
    NameList({"NAMES"}, 2020, 48, 256),
};

// Queue attribute groups.
inline constexpr Attribute kQueueDefine[] = {
    Like(3001, 48),
    SwitchOrWord("REPLACE", "REPLACE(", 1006, 1, kYesNo),
    Switch("NOREPLACE", 1006, 0),
};
inline constexpr Attribute kQueueForce[] = {Switch("FORCE", 1005, 1)};
inline constexpr Attribute kQueueCommon[] = {
    Name({"DESCR", "TEXT"}, 2013, 64),
    Word({"PUT", "PUTENBL"}, 10, kInhibit),
    Number({"DEFPRTY", "DFTPTY"}, 6, 0, 9),
    Word({"DEFPSIST", "DFTMSGPST"}, 5, kYesNo),
};
inline constexpr Attribute kQueueLocal[] = {
    Name({"PROCESS", "PRO", "PRCNAME"}, 2012, 48),
    Switch("TRIGGER", 24, 1),
    Switch("NOTRIGGER", 24, 0),
    Word({"GET", "GETENBL"}, 9, kInhibit),
    SwitchOrWord("SHARE", "SHARE(", 23, 1, kYesNo),
    Switch("NOSHARE", 23, 0),
    Word({"DEFSOPT", "DFTSHARE"}, 4, kDefSopt),
    Word({"MSGDLVSQ", "MSGDLYSEQ"}, 16, kMsgDlvSq),
    Switch("HARDENBO", 8, 1),
    Switch("NOHARDENBO", 8, 0),
    Word({"TRIGTYPE", "TRGTYPE"}, 28, kTrigType),
    Number({"TRIGDPTH", "TRGDPTH"}, 29, 1, kMaxNumber),
    Number({"TRIGMPRI", "TRGMSGPTY"}, 26, 0, 9),
    Name({"TRIGDATA", "TRGDATA"}, 2023, 64),
    Name({"INITQ", "INITQNAME"}, 2008, 48),
    Number({"RETINTVL", "RTNITV"}, 21, 0, kMaxNumber),
    Number({"MAXDEPTH"}, 15, 0, 640000),
    Number({"MAXMSGL", "MAXMSGLEN"}, 13, 0, kMaxNumber),
    Number({"BOTHRESH", "BKTTHLD"}, 22, 0, kMaxNumber),
    Name({"BOQNAME", "BKTANAME"}, 2019, 48),
    Word({"USAGE"}, 12, kUsage),
    Ignored("STGCLASS"),
    Number({"QDEPTHHI", "HIGHTHLD"}, 40, 0, 100),
    Number({"QDEPTHLO", "LOWTHLD"}, 41, 0, 100),
    Word({"QDPMAXEV", "FULLEVT"}, 42, kEvent),
    Word({"QDPHIEV", "HIGHEVT"}, 43, kEvent),
    Word({"QDPLOEV", "LOWEVT"}, 44, kEvent),
    Number({"QSVCINT", "SRVITV"}, 54, 0, kMaxNumber),
    Word({"QSVCIEV", "SRVEVT"}, 46, kServiceEvent),
    Word({"DISTL", "DISTLIST"}, 34, kYesNo),
};
inline constexpr Attribute kQueueShared[] = {
    Word({"SCOPE"}, 45, kScope),
    Name({"CLUSTER"}, 2029, 48),
    Name({"CLUSNL"}, 2030, 48),
    Word({"DEFBIND"}, 61, kDefBind),
};
inline constexpr Attribute kQueueAlias[] = {
    Name({"TARGQ", "TGTQNAME"}, 2002, 48),
    Word({"GET", "GETENBL"}, 9, kInhibit),
};
inline constexpr Attribute kQueueModel[] = {Word({"DEFTYPE", "DFNTYPE"}, 7, kDefType)};
inline constexpr Attribute kQueueRemote[] = {
    Name({"RNAME", "RMTQNAME"}, 2018, 48),
    Name({"RQMNAME", "RMTKJNAME"}, 2017, 48),
    Name({"XMITQ", "TKJNAME"}, 2024, 48),
};

// Queue manager attributes (ALTER QMGR).
inline constexpr Attribute kQMgr[] = {
    Switch("FORCE", 1005, 1),
    Name({"DESCR", "TEXT"}, 2014, 64),
    Number({"TRIGINT"}, 25, 0, kMaxNumber),
    Name({"DEADQ"}, 2006, 48),
    Name({"DEFXMITQ"}, 2025, 48),
    Number({"MAXHANDS"}, 11, 0, kMaxNumber),
    Number({"MAXUMSGS"}, 33, 1, kMaxNumber),
    Number({"MAXMSGL", "MAXMSGLEN"}, 13, 32768, kMaxNumber),
    Word({"AUTHOREV"}, 47, kEvent),
    Word({"INHIBTEV"}, 48, kEvent),
    Word({"LOCALEV"}, 49, kEvent),
    Word({"REMOTEEV"}, 50, kEvent),
    Word({"STRSTPEV"}, 52, kEvent),
    Word({"PERFMEV"}, 53, kEvent),
    Word({"CHAD"}, 55, kEvent),
    Word({"CHADEV"}, 56, kEvent),
    Name({"CHADEXIT"}, 2026, 128),
    Name({"CLWLEXIT"}, 2033, 128),
    Name({"CLWLDATA"}, 2034, 32),
    Number({"CLWLLEN"}, 58, 0, kMaxNumber),
    Name({"REPOS"}, 2035, 48),
    Name({"REPOSNL"}, 2036, 48),
    Number({"CCSID"}, 2, 0, 65535),
};

// Channel attribute groups.
inline constexpr Attribute kChannelDefine[] = {
    Like(3007, 20),
    SwitchOrWord("REPLACE", "REPLACE(", 1006, 1, kYesNo),
    Switch("NOREPLACE", 1006, 0),
};
inline constexpr Attribute kChannelCommon[] = {
    Name({"DESCR", "TEXT"}, 3502, 64),
    Word({"TRPTYPE"}, 1501, kTransport),
    Name({"SCYEXIT"}, 3508, 128),
    NameList({"MSGEXIT"}, 3509, 128),
    NameList({"SENDEXIT", "SNDEXIT"}, 3510, 128),
    NameList({"RCVEXIT"}, 3511, 128),
    Number({"MAXMSGL", "MAXMSGLEN"}, 1510, 0, kMaxNumber),
    Number({"HBINT", "HRTBTINTVL"}, 1563, 0, 999999),
    Name({"SCYDATA"}, 3513, 32),
    NameList({"MSGDATA", "MSGUSRDATA"}, 3514, 32),
    NameList({"SENDDATA", "SNDUSRDATA"}, 3515, 32),
    NameList({"RCVDATA", "RCVUSRDATA"}, 3516, 32),
};
inline constexpr Attribute kChannelSending[] = {
    Name({"MCANAME"}, 3507, 20),
    Number({"DISCINT", "DSCITV"}, 1503, 0, 999999),
    Number({"SEQWRAP", "SEQNUMWRAP"}, 1509, 100, kMaxNumber),
    Number({"SHORTRTY"}, 1505, 0, kMaxNumber),
    Number({"SHORTTMR"}, 1504, 0, kMaxNumber),
    Number({"LONGRTY"}, 1507, 0, kMaxNumber),
    Number({"LONGTMR"}, 1506, 0, kMaxNumber),
    Number({"BATCHSZ", "BATCHSIZE"}, 1502, 1, 9999),
    Word({"CONVERT", "CVTMSG"}, 1515, kYesNo),
    Name({"CONNAME"}, 3506, 264),
    Name({"MODENAME"}, 3503, 8),
    Name({"TPNAME"}, 3504, 64),
    Word({"MCATYPE"}, 1517, kMcaType),
    Name({"USERID"}, 3517, 12),
    Name({"PASSWORD"}, 3518, 12),
    Name({"MCAUSER", "MCAUSRID"}, 3527, 12),
    Word({"NPMSPEED"}, 1562, kNpmSpeed),
    Number({"BATCHINT"}, 1564, 0, kMaxNumber),
};
inline constexpr Attribute kChannelXmitQ[] = {Name({"XMITQ", "TKJNAME"}, 3505, 48, kOptionalArea, kNamesXmitQ)};
inline constexpr Attribute kChannelReceiving[] = {
    Word({"PUTAUT"}, 1508, kPutAut),
    Number({"BATCHSZ", "BATCHSIZE"}, 1502, 1, 9999),
    Name({"MCAUSER", "MCAUSRID"}, 3527, 12),
    Name({"MREXIT", "MSGRTYEXIT"}, 3534, 128),
    Number({"MRTMR", "MSGRTYITV"}, 1545, 0, kMaxNumber),
    Number({"MRRTY", "MSGRTYNBR"}, 1544, 0, kMaxNumber),
    Name({"MRDATA", "MSGRTYDATA"}, 3535, 32),
    Word({"NPMSPEED"}, 1562, kNpmSpeed),
    Number({"SEQWRAP", "SEQNUMWRAP"}, 1509, 100, kMaxNumber),
};

// The attributes of `group` with the given main spellings, in that order; a
// spelling the group lacks stops the compilation.
template <size_t N>
constexpr std::array<Attribute, N> Pick(AttributeGroup group, const std::string_view (&names)[N]) {
  std::array<Attribute, N> picked{};
  for (size_t i = 0; i < N; ++i) {
    bool found = false;
    for (const Attribute &a : group)
      if (a.spellings[0] == names[i]) {
        picked[i] = a;
        found = true;
      }
    if (!found) throw "an attribute picked from a group is not in it";
  }
  return picked;
}

inline constexpr std::string_view kRequesterFromSending[] = {"MCANAME",  "CONNAME", "MODENAME", "TPNAME",
                                                             "MCATYPE", "USERID",  "PASSWORD"};
inline constexpr auto kChannelRequester = Pick(kChannelSending, kRequesterFromSending);
inline constexpr std::string_view kClientFromSending[] = {"CONNAME", "MODENAME", "TPNAME", "USERID", "PASSWORD"};
inline constexpr auto kChannelClientSending = Pick(kChannelSending, kClientFromSending);
inline constexpr Attribute kChannelClient[] = {Name({"QMNAME"}, 2015, 48)};
inline constexpr Attribute kChannelSvrConn[] = {Name({"MCAUSER", "MCAUSRID"}, 3527, 12)};
inline constexpr Attribute kChannelCluster[] = {Name({"CLUSTER"}, 2029, 48), Name({"CLUSNL"}, 2030, 48)};
inline constexpr std::string_view kClusterReceiverFromSending[] = {
    "LONGTMR", "CONVERT", "CONNAME", "DISCINT",  "SHORTRTY", "SHORTTMR",
    "LONGRTY", "TPNAME",  "MODENAME", "BATCHINT", "MCANAME",  "MCATYPE"};
inline constexpr auto kChannelClusterReceiverSending = Pick(kChannelSending, kClusterReceiverFromSending);
inline constexpr Attribute kChannelClusterReceiver[] = {Number({"NETPRTY"}, 1565, 0, 9)};

/* ---- options of the other commands ---------------------------------------------- */

inline constexpr Attribute kDeleteQLocalOptions[] = {Switch("PURGE", 1007, 1), Switch("NOPURGE", 1007, 0)};
inline constexpr Attribute kDeleteChannelOptions[] = {Word({"CHLTABLE"}, 1526, kChannelTable)};
inline constexpr Attribute kPingChannelOptions[] = {Number({"DATALEN"}, 1512, 16, 32768)};
inline constexpr Attribute kStartChinitOptions[] = {Name({"INITQ", "INITQNAME", "QNAME"}, 2008, 48, 0)};
inline constexpr Attribute kStartListenerOptions[] = {Word({"TRPTYPE"}, 1501, kTransport)};
inline constexpr Attribute kStopChannelOptions[] = {Word({"MODE"}, 1008, kStopMode),
                                                    Word({"OPTION"}, 1008, kStopOption)};
inline constexpr Attribute kResetChannelOptions[] = {Number({"SEQNUM", "MSGSEQNUM"}, 1514, 1, kMaxNumber)};
inline constexpr Attribute kResolveChannelOptions[] = {Word({"ACTION"}, 1516, kResolveAction, kRequired)};
inline constexpr Attribute kResetClusterOptions[] = {
    Name({"QMNAME"}, 2015, 48, kOptionalArea, kRequired),
    Word({"ACTION"}, 1086, kForceRemove, kRequired),
};
inline constexpr Attribute kSuspendOptions[] = {Word({"MODE"}, 1008, kStopMode)};

/* ---- verbs, object types, channel and queue types ------------------------------- */

// The values are the verb indices of the syntax-error record.
enum class Verb : uint8_t {
  None = 0, Delete = 1, Define = 2, Alter = 3, Clear = 4, Ping = 5, Start = 6, Reset = 7,
  Stop = 8, Display = 9, Resolve = 10, Resume = 11, Suspend = 12, Refresh = 13, End = 14,
};

struct VerbWord {
  Spellings spellings;
  Verb verb;
};
inline constexpr VerbWord kVerbs[] = {
    {{"DEFINE", "DEF"}, Verb::Define}, {{"ALTER", "ALT"}, Verb::Alter}, {{"DELETE"}, Verb::Delete},
    {{"DISPLAY", "DIS"}, Verb::Display}, {{"CLEAR"}, Verb::Clear},     {{"PING"}, Verb::Ping},
    {{"START", "STA"}, Verb::Start},    {{"STOP"}, Verb::Stop},        {{"RESET"}, Verb::Reset},
    {{"RESOLVE"}, Verb::Resolve},       {{"RESUME"}, Verb::Resume},    {{"SUSPEND"}, Verb::Suspend},
    {{"REFRESH", "REF"}, Verb::Refresh}, {{"END"}, Verb::End},
};

enum class Object : uint8_t {
  None, QLocal, QModel, QAlias, QRemote, QCluster, Queue, Process, Namelist, Channel, QMgr,
  Chinit, Listener, ChStatus, Cluster, ClusNl, ClusQMgr,
};

struct ObjectType {
  Spellings spellings;
  Object object;
  int32_t helpIndex;  // the object index of the syntax-error record
  int32_t queueType;  // of the queue types, else 0
};
inline constexpr ObjectType kObjectTypes[] = {
    {{"QLOCAL", "QL"}, Object::QLocal, 6, 1},
    {{"QMODEL", "QM"}, Object::QModel, 4, 2},
    {{"QALIAS", "QA"}, Object::QAlias, 3, 3},
    {{"QREMOTE", "QR"}, Object::QRemote, 5, 6},
    {{"QCLUSTER", "QC"}, Object::QCluster, 9, 7},
    {{"QUEUE", "Q"}, Object::Queue, 7, 0},
    {{"PROCESS", "PRO", "PRCNAME"}, Object::Process, 2, 0},
    {{"NAMELIST", "NL"}, Object::Namelist, 14, 0},
    {{"CHANNEL", "CHL"}, Object::Channel, 8, 0},
    {{"QMGR"}, Object::QMgr, 1, 0},
    {{"CHINIT", "CHI"}, Object::Chinit, 9, 0},
    {{"LISTENER", "LSTR"}, Object::Listener, 10, 0},
    {{"CHSTATUS", "CHS"}, Object::ChStatus, 11, 0},
    {{"CLUSTER"}, Object::Cluster, 12, 0},
    {{"CLUSNL"}, Object::ClusNl, 13, 0},
    {{"CLUSQMGR"}, Object::ClusQMgr, 12, 0},
};

// The attribute groups of one command on one object, in lookup order.
struct AttributeSet {
  std::array<AttributeGroup, 6> groups{};
};

// Queue types with the groups DEFINE and ALTER take.
struct QueueType {
  Object object;
  int32_t type;
  AttributeSet define;
  AttributeSet alter;
};
inline constexpr QueueType kQueueTypes[] = {
    {Object::QLocal, 1, {{kQueueDefine, kQueueCommon, kQueueLocal, kQueueShared}},
     {{kQueueForce, kQueueCommon, kQueueLocal, kQueueShared}}},
    {Object::QAlias, 3, {{kQueueDefine, kQueueCommon, kQueueAlias, kQueueShared}},
     {{kQueueForce, kQueueCommon, kQueueAlias, kQueueShared}}},
    {Object::QModel, 2, {{kQueueDefine, kQueueCommon, kQueueLocal, kQueueModel}},
     {{kQueueCommon, kQueueLocal, kQueueModel}}},
    {Object::QRemote, 6, {{kQueueDefine, kQueueCommon, kQueueRemote, kQueueShared}},
     {{kQueueForce, kQueueCommon, kQueueRemote, kQueueShared}}},
};

inline constexpr AttributeSet kProcessDefineSet{{kProcessDefine, kProcessCommon}};
inline constexpr AttributeSet kProcessAlterSet{{kProcessCommon}};
inline constexpr AttributeSet kNamelistDefineSet{{kNamelistDefine, kNamelistCommon}};
inline constexpr AttributeSet kNamelistAlterSet{{kNamelistCommon}};
inline constexpr AttributeSet kQMgrSet{{kQMgr}};

// Channel types: the value of CHLTYPE, the channel-type index of the
// syntax-error record, and the groups of each (DEFINE adds kChannelDefine).
struct ChannelType {
  std::string_view word;
  int32_t type;
  int32_t helpIndex;
  bool needsXmitQ;  // a definition without XMITQ is refused
  AttributeSet define;
  AttributeSet alter;
};
inline constexpr ChannelType kChannelTypes[] = {
    {"SDR", 1, 1, true, {{kChannelDefine, kChannelCommon, kChannelSending, kChannelXmitQ}},
     {{kChannelCommon, kChannelSending, kChannelXmitQ}}},
    {"SVR", 2, 2, true, {{kChannelDefine, kChannelCommon, kChannelSending, kChannelXmitQ}},
     {{kChannelCommon, kChannelSending, kChannelXmitQ}}},
    {"RCVR", 3, 3, false, {{kChannelDefine, kChannelCommon, kChannelReceiving}},
     {{kChannelCommon, kChannelReceiving}}},
    {"RQSTR", 4, 4, false, {{kChannelDefine, kChannelCommon, kChannelReceiving, kChannelRequester}},
     {{kChannelCommon, kChannelReceiving, kChannelRequester}}},
    {"CLNTCONN", 6, 5, false, {{kChannelDefine, kChannelCommon, kChannelClientSending, kChannelClient}},
     {{kChannelCommon, kChannelClientSending, kChannelClient}}},
    {"SVRCONN", 7, 6, false, {{kChannelDefine, kChannelCommon, kChannelSvrConn}},
     {{kChannelCommon, kChannelSvrConn}}},
    {"CLUSSDR", 9, 7, false, {{kChannelDefine, kChannelCommon, kChannelSending, kChannelCluster}},
     {{kChannelCommon, kChannelSending, kChannelCluster}}},
    {"CLUSRCVR", 8, 8, false,
     {{kChannelDefine, kChannelCommon, kChannelReceiving, kChannelCluster, kChannelClusterReceiverSending,
       kChannelClusterReceiver}},
     {{kChannelCommon, kChannelReceiving, kChannelCluster, kChannelClusterReceiverSending, kChannelClusterReceiver}}},
};

/* ---- display keywords ------------------------------------------------------------ */

enum class DisplayForm : uint8_t {
  Selector,    // asks for `selector`
  All,         // asks for everything (1009)
  Ignored,     // accepted, adds nothing
  NameFilter,  // a name (at most `maximum`) into `slot` as `parameter`, and asks for `selector` when set
  TypeFilter,  // a word of `words` into `slot` as `parameter`, and asks for `selector` when set
  SlotValue,   // `value` into `slot` as `parameter`
};

struct DisplayKeyword {
  Spellings spellings;  // a spelling ending in "(" is one token with its parenthesis
  DisplayForm form;
  int32_t selector = 0;
  int32_t parameter = 0;
  int32_t value = 0;
  int8_t slot = kOptionalArea;
  int32_t maximum = 0;
  ValueWords words{};
};
using DisplayKeywords = Span<DisplayKeyword>;

constexpr DisplayKeyword Sel(Spellings spellings, int32_t selector) { return {spellings, DisplayForm::Selector, selector}; }
inline constexpr DisplayKeyword kDisplayAll{{"ALL"}, DisplayForm::All, 1009};

inline constexpr DisplayKeyword kDisplayProcess[] = {
    kDisplayAll,          Sel({"DESCR"}, 2011),    Sel({"APPLTYPE"}, 1),    Sel({"APPLICID"}, 2001),
    Sel({"USERDATA"}, 2021), Sel({"ENVRDATA"}, 2007), Sel({"ALTDATE"}, 2027), Sel({"ALTTIME"}, 2028),
};
inline constexpr DisplayKeyword kDisplayNamelist[] = {
    kDisplayAll, Sel({"DESCR"}, 2009), Sel({"NAMCOUNT"}, 19), Sel({"NAMES"}, 2020),
    Sel({"ALTDATE"}, 2027), Sel({"ALTTIME"}, 2028),
};
inline constexpr DisplayKeyword kDisplayQMgr[] = {
    kDisplayAll,
    Sel({"QMNAME"}, 2015),   Sel({"DESCR"}, 2014),    Sel({"TRIGINT"}, 25),    Sel({"DEADQ"}, 2006),
    Sel({"DEFXMITQ"}, 2025), Sel({"MAXHANDS"}, 11),   Sel({"MAXUMSGS"}, 33),   Sel({"PLATFORM"}, 32),
    Sel({"CMDLEVEL"}, 31),   Sel({"CCSID"}, 2),       Sel({"MAXPRTY"}, 14),    Sel({"COMMANDQ"}, 2003),
    Sel({"SYNCPT"}, 30),     Sel({"MAXMSGL"}, 13),    Sel({"AUTHOREV"}, 47),   Sel({"INHIBTEV"}, 48),
    Sel({"LOCALEV"}, 49),    Sel({"REMOTEEV"}, 50),   Sel({"STRSTPEV"}, 52),   Sel({"PERFMEV"}, 53),
    Sel({"DISTL"}, 34),      Sel({"CHAD"}, 55),       Sel({"CHADEV"}, 56),     Sel({"CHADEXIT"}, 2026),
    Sel({"CLWLEXIT"}, 2033), Sel({"CLWLDATA"}, 2034), Sel({"CLWLLEN"}, 58),    Sel({"REPOS"}, 2035),
    Sel({"REPOSNL"}, 2036),  Sel({"CRDATE"}, 2004),   Sel({"CRTIME"}, 2005),   Sel({"ALTDATE"}, 2027),
    Sel({"ALTTIME"}, 2028),  Sel({"QMID"}, 2032),
};
inline constexpr DisplayKeyword kDisplayClusQMgr[] = {
    kDisplayAll,
    {{"CLUSTER("}, DisplayForm::NameFilter, 2029, 2029, 0, 1, 48},
    {{"CHANNEL(", "CHL("}, DisplayForm::NameFilter, 3501, 3501, 0, 2, 20},
    Sel({"CHANNEL"}, 3501),  Sel({"ALTDATE"}, 2027),  Sel({"ALTTIME"}, 2028),  Sel({"BATCHSZ"}, 1502),
    Sel({"BATCHINT"}, 1564), Sel({"CLUSDATE"}, 2037), Sel({"CLUSTIME"}, 2038), Sel({"CONNAME"}, 3506),
    Sel({"CONVERT"}, 1515),  Sel({"CLUSTER"}, 2029),  Sel({"DEFTYPE"}, 1084),  Sel({"DESCR"}, 3502),
    Sel({"DISCINT"}, 1503),  Sel({"HBINT"}, 1563),    Sel({"LONGRTY"}, 1507),  Sel({"LONGTMR"}, 1506),
    Sel({"MAXMSGL"}, 1510),  Sel({"MCANAME"}, 3507),  Sel({"MCATYPE"}, 1517),  Sel({"MCAUSER"}, 3527),
    Sel({"MODENAME"}, 3503), Sel({"MREXIT"}, 3534),   Sel({"MRTMR"}, 1545),    Sel({"MRRTY"}, 1544),
    Sel({"MRDATA"}, 3535),   Sel({"NETPRTY"}, 1565),  Sel({"NPMSPEED"}, 1562), Sel({"PUTAUT"}, 1508),
    Sel({"QMTYPE"}, 1085),   Sel({"QMID"}, 2032),     Sel({"SEQWRAP"}, 1509),  Sel({"SHORTRTY"}, 1505),
    Sel({"SHORTTMR"}, 1504), Sel({"TPNAME"}, 3504),   Sel({"TRPTYPE"}, 1501),  Sel({"XMITQ"}, 3505),
    Sel({"USERID"}, 3517),   Sel({"PASSWORD"}, 3518), Sel({"SCYEXIT"}, 3508),  Sel({"MSGEXIT"}, 3509),
    Sel({"SENDEXIT"}, 3510), Sel({"RCVEXIT"}, 3511),  Sel({"SCYDATA"}, 3513),  Sel({"MSGDATA"}, 3514),
    Sel({"SENDDATA"}, 3515), Sel({"RCVDATA"}, 3516),  Sel({"STATUS"}, 1527),   Sel({"SUSPEND"}, 1087),
};
inline constexpr DisplayKeyword kDisplayQueue[] = {
    kDisplayAll,
    {{"TYPE(", "QTYPE(", "CHLTYPE("}, DisplayForm::TypeFilter, 0, 20, 0, 1, 0, kDisplayQueueTypes},
    {{"CLUSINFO"}, DisplayForm::SlotValue, 0, 1083, 1083, 2},
    {{"CLUSTER("}, DisplayForm::NameFilter, 2029, 2029, 0, 3, 48},
    {{"CLUSNL("}, DisplayForm::NameFilter, 2030, 2030, 0, 4, 48},
    Sel({"CLUSQMGR"}, 2031), Sel({"CLUSQT"}, 59),     Sel({"TYPE", "QTYPE", "CHLTYPE"}, 20),
    Sel({"DESCR"}, 2013),    Sel({"PUT"}, 10),        Sel({"DEFPRTY"}, 6),     Sel({"DEFPSIST"}, 5),
    Sel({"OPPROCS"}, 18),    Sel({"IPPROCS"}, 17),    Sel({"CURDEPTH"}, 3),    Sel({"MAXDEPTH"}, 15),
    Sel({"PROCESS", "PRO"}, 2012), Sel({"TRIGGER"}, 24), Sel({"MAXMSGL"}, 13), Sel({"BOTHRESH"}, 22),
    Sel({"BOQNAME"}, 2019),  Sel({"INITQ"}, 2008),    Sel({"USAGE"}, 12),      Sel({"SHARE"}, 23),
    Sel({"DEFSOPT"}, 4),     Sel({"MSGDLVSQ"}, 16),   Sel({"RETINTVL"}, 21),   Sel({"TRIGTYPE"}, 28),
    Sel({"TRIGDPTH"}, 29),   Sel({"TRIGMPRI"}, 26),   Sel({"TRIGDATA"}, 2023), Sel({"DEFTYPE"}, 7),
    Sel({"HARDENBO"}, 8),    Sel({"DISTL"}, 34),      Sel({"CRDATE"}, 2004),   Sel({"CRTIME"}, 2005),
    Sel({"GET"}, 9),         Sel({"TARGQ"}, 2002),    Sel({"RNAME"}, 2018),    Sel({"RQMNAME"}, 2017),
    Sel({"XMITQ"}, 2024),    {{"STGCLASS"}, DisplayForm::Ignored},             Sel({"QDEPTHHI"}, 40),
    Sel({"QDEPTHLO"}, 41),   Sel({"QDPMAXEV"}, 42),   Sel({"QDPHIEV"}, 43),    Sel({"QDPLOEV"}, 44),
    Sel({"QSVCINT"}, 54),    Sel({"QSVCIEV"}, 46),    Sel({"SCOPE"}, 45),      Sel({"CLUSTER"}, 2029),
    Sel({"CLUSNL"}, 2030),   Sel({"ALTDATE"}, 2027),  Sel({"ALTTIME"}, 2028),  Sel({"CLUSDATE"}, 2037),
    Sel({"CLUSTIME"}, 2038), Sel({"QMID"}, 2032),     Sel({"DEFBIND"}, 61),
};
inline constexpr DisplayKeyword kDisplayChannel[] = {
    kDisplayAll,
    {{"TYPE(", "QTYPE(", "CHLTYPE("}, DisplayForm::TypeFilter, 3501, 1511, 0, 1, 0, kDisplayChannelTypes},
    Sel({"TYPE", "QTYPE", "CHLTYPE"}, 1511),
    Sel({"DESCR"}, 3502),    Sel({"TRPTYPE"}, 1501),  Sel({"CONNAME"}, 3506),  Sel({"BATCHSZ"}, 1502),
    Sel({"SCYEXIT"}, 3508),  Sel({"MSGEXIT"}, 3509),  Sel({"SENDEXIT"}, 3510), Sel({"RCVEXIT"}, 3511),
    Sel({"SEQWRAP"}, 1509),  Sel({"MAXMSGL"}, 1510),  Sel({"SCYDATA"}, 3513),  Sel({"MSGDATA"}, 3514),
    Sel({"SENDDATA"}, 3515), Sel({"RCVDATA"}, 3516),  Sel({"MODENAME"}, 3503), Sel({"TPNAME"}, 3504),
    Sel({"XMITQ"}, 3505),    Sel({"MCANAME"}, 3507),  Sel({"DISCINT"}, 1503),  Sel({"SHORTRTY"}, 1505),
    Sel({"SHORTTMR"}, 1504), Sel({"LONGRTY"}, 1507),  Sel({"LONGTMR"}, 1506),  Sel({"CONVERT"}, 1515),
    Sel({"PUTAUT"}, 1508),   Sel({"QMNAME"}, 2015),   Sel({"MCATYPE"}, 1517),  Sel({"USERID"}, 3517),
    Sel({"PASSWORD"}, 3518), Sel({"MCAUSER"}, 3527),  Sel({"MREXIT"}, 3534),   Sel({"MRTMR"}, 1545),
    Sel({"MRRTY"}, 1544),    Sel({"MRDATA"}, 3535),   Sel({"HBINT"}, 1563),    Sel({"NPMSPEED"}, 1562),
    Sel({"BATCHINT"}, 1564), Sel({"CLUSTER"}, 2029),  Sel({"CLUSNL"}, 2030),   Sel({"NETPRTY"}, 1565),
    Sel({"ALTDATE"}, 2027),  Sel({"ALTTIME"}, 2028),
};
inline constexpr DisplayKeyword kDisplayChStatus[] = {
    kDisplayAll,
    {{"XMITQ"}, DisplayForm::NameFilter, 0, 3505, 0, 1, 48},
    {{"CONNAME"}, DisplayForm::NameFilter, 0, 3506, 0, 2, 264},
    {{"CURRENT"}, DisplayForm::SlotValue, 0, 1523, 1011, 3},
    {{"SAVED"}, DisplayForm::SlotValue, 0, 1523, 1012, 3},
    Sel({"STATUS"}, 1527),   Sel({"INDOUBT"}, 1528),  Sel({"LSTSEQNO"}, 1529), Sel({"LSTLUWID"}, 3531),
    Sel({"CURMSGS"}, 1531),  Sel({"CURSEQNO"}, 1532), Sel({"CURLUWID"}, 3532), Sel({"LSTMSGTI"}, 3524),
    Sel({"LSTMSGDA"}, 3525), Sel({"MSGS"}, 1534),     Sel({"BYTSSENT"}, 1535), Sel({"BYTSRCVD"}, 1536),
    Sel({"BATCHES"}, 1537),  Sel({"BATCHSZ"}, 1502),  Sel({"HBINT"}, 1563),    Sel({"NPMSPEED"}, 1562),
    Sel({"CHSTATI"}, 3528),  Sel({"CHSTADA"}, 3529),  Sel({"BUFSSENT"}, 1538), Sel({"BUFSRCVD"}, 1539),
    Sel({"LONGRTS"}, 1540),  Sel({"SHORTRTS"}, 1541), Sel({"JOBNAME"}, 3530),  Sel({"MCASTAT"}, 1542),
    Sel({"STOPREQ"}, 1543),
};

inline constexpr int32_t kNoSelector = 0;
inline constexpr int32_t kQueueNameAndType[] = {2016, 20};
inline constexpr int32_t kProcessName[] = {2012};
inline constexpr int32_t kNamelistName[] = {2010};
inline constexpr int32_t kQueueName[] = {2016};
inline constexpr int32_t kClusQMgrName[] = {2031};
inline constexpr int32_t kChannelTypeSelector[] = {1511};

// The DISPLAY commands. The spellings are the display-mode tokens that name
// the object; "CHANNEL(" carries its parenthesis, so no separator may come
// between the word and the name.
struct DisplayObject {
  Spellings spellings;
  Object object;
  int32_t command;
  int32_t nameParameter;         // 0: the command takes no name
  int32_t nameMaximum;
  int32_t queueType;             // the queue types: into slot 1
  int32_t listParameter;         // of the KJCFIL of selectors
  int32_t nameSelector;          // appended after a list of attributes; 0 none
  bool specificAll;              // without a list a specific name asks for everything
  Span<int32_t> genericDefault;  // without a list a generic name asks for these
  DisplayKeywords keywords;
};
inline constexpr DisplayObject kDisplayObjects[] = {
    {{"PROCESS", "PRO", "PRCNAME"}, Object::Process, 7, 2012, 48, 0, 1003, 2012, true, kProcessName,
     kDisplayProcess},
    {{"NAMELIST", "NL"}, Object::Namelist, 36, 2010, 48, 0, 1004, 2010, true, kNamelistName, kDisplayNamelist},
    {{"QMGR"}, Object::QMgr, 2, 0, 0, 0, 1001, kNoSelector, true, {}, kDisplayQMgr},
    {{"CLUSQMGR"}, Object::ClusQMgr, 70, 2031, 48, 0, 1093, 2031, true, kClusQMgrName, kDisplayClusQMgr},
    {{"QUEUE", "Q"}, Object::Queue, 13, 2016, 48, 0, 1002, 2016, true, kQueueNameAndType, kDisplayQueue},
    {{"QLOCAL", "QL"}, Object::QLocal, 13, 2016, 48, 1, 1002, 2016, true, kQueueName, kDisplayQueue},
    {{"QMODEL", "QM"}, Object::QModel, 13, 2016, 48, 2, 1002, 2016, true, kQueueName, kDisplayQueue},
    {{"QALIAS", "QA"}, Object::QAlias, 13, 2016, 48, 3, 1002, 2016, true, kQueueName, kDisplayQueue},
    {{"QREMOTE", "QR"}, Object::QRemote, 13, 2016, 48, 6, 1002, 2016, true, kQueueName, kDisplayQueue},
    {{"QCLUSTER", "QC"}, Object::QCluster, 13, 2016, 48, 7, 1002, 2016, true, kQueueName, kDisplayQueue},
    {{"CHANNEL(", "CHL("}, Object::Channel, 25, 3501, 20, 0, 1015, kNoSelector, true, kChannelTypeSelector,
     kDisplayChannel},
    {{"CHSTATUS", "CHS"}, Object::ChStatus, 42, 3501, 20, 0, 1524, kNoSelector, false, {}, kDisplayChStatus},
};

/* ---- the second form --------------------------------------------------------------- */

enum class SecondForm : uint8_t {
  CreateProcess, CopyProcess, ChangeProcess, DeleteProcess,
  CreateQueue, CopyQueue, ChangeQueue, DeleteQueue, ClearQueue,
  CreateChannel, CopyChannel, ChangeChannel, DeleteChannel, StopChannel, PingChannel, ResetChannel,
  ResolveChannel, StartChannel, StartChinit, StartListener,
};

// The command words, the verb and object they stand for (the object of the
// queue commands comes with QTYPE), and their leading parameter keywords, each
// after a separator in this order. Name parameters take "(" name ")".
struct SecondFormCommand {
  std::string_view word;
  SecondForm form;
  Verb verb;
  int32_t objectIndex;
  std::array<Spellings, 3> leading;
};
inline constexpr SecondFormCommand kSecondForms[] = {
    {"CRTKJMPRC", SecondForm::CreateProcess, Verb::Define, 2, {{{"PRCNAME"}}}},
    {"CPYKJMPRC", SecondForm::CopyProcess, Verb::Define, 2, {{{"FROMPRC"}, {"TOPRC"}}}},
    {"CHGKJMPRC", SecondForm::ChangeProcess, Verb::Alter, 2, {{{"PRCNAME"}}}},
    {"DLTKJMPRC", SecondForm::DeleteProcess, Verb::Delete, 2, {{{"PRCNAME"}}}},
    {"CRTKJKJ", SecondForm::CreateQueue, Verb::Define, 0, {{{"QNAME"}, {"QTYPE"}}}},
    {"CPYKJKJ", SecondForm::CopyQueue, Verb::Define, 0, {{{"FROMQ"}, {"TOQ"}, {"QTYPE"}}}},
    {"CHGKJKJ", SecondForm::ChangeQueue, Verb::Alter, 0, {{{"QNAME"}, {"QTYPE"}}}},
    {"DLTKJKJ", SecondForm::DeleteQueue, Verb::Delete, 7, {{{"QNAME"}}}},
    {"CLRKJKJ", SecondForm::ClearQueue, Verb::Clear, 6, {{{"QNAME"}}}},
    {"CRTKJMCHL", SecondForm::CreateChannel, Verb::Define, 8, {{{"CHLNAME"}, {"CHLTYPE"}}}},
    {"CPYKJMCHL", SecondForm::CopyChannel, Verb::Define, 8, {{{"FROMCHL"}, {"TOCHL"}, {"CHLTYPE"}}}},
    {"CHGKJMCHL", SecondForm::ChangeChannel, Verb::Alter, 8, {{{"CHLNAME"}, {"CHLTYPE"}}}},
    {"DLTKJMCHL", SecondForm::DeleteChannel, Verb::Delete, 8, {{{"CHLNAME"}}}},
    {"ENDKJMCHL", SecondForm::StopChannel, Verb::Stop, 8, {{{"CHLNAME"}}}},
    {"PNGKJMCHL", SecondForm::PingChannel, Verb::Ping, 8, {{{"CHLNAME"}}}},
    {"RSTKJMCHL", SecondForm::ResetChannel, Verb::Reset, 8, {{{"CHLNAME"}}}},
    {"RSVKJMCHL", SecondForm::ResolveChannel, Verb::Resolve, 8, {{{"CHLNAME"}}}},
    {"STRKJMCHL", SecondForm::StartChannel, Verb::Start, 8, {{{"CHLNAME"}}}},
    {"STRKJMCHI", SecondForm::StartChinit, Verb::Start, 9, {{{"INITQNAME", "INITQ", "QNAME"}}}},
    {"STRKJMLSR", SecondForm::StartListener, Verb::Start, 10, {}},
};
// RSVKJMCHL's OPTION is RESOLVE's ACTION.
inline constexpr Attribute kSecondFormResolveOptions[] = {Word({"OPTION"}, 1516, kResolveAction, kRequired)};
// The type keywords: CHLTYPE leads the attributes of DEFINE and ALTER CHANNEL
// in both forms; QTYPE names the queue type in the second form.
inline constexpr Attribute kTypeKeywords[] = {Word({"CHLTYPE"}, 1511, kChannelTypeWords),
                                              Word({"QTYPE"}, 20, kSecondFormQueueTypes)};
inline constexpr const Attribute &kChannelTypeKeyword = kTypeKeywords[0];
inline constexpr const Attribute &kQueueTypeKeyword = kTypeKeywords[1];

/* ---- compile-time checks of the tables --------------------------------------------- */

constexpr bool spelling_is_keyword(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool last_paren = c == '(' && i + 1 == s.size() && i > 0;
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || last_paren)) return false;
  }
  return true;
}

// Every spelling is upper case, and no spelling stands twice in the groups
// one command looks its keywords up in: a keyword must mean one thing.
constexpr bool attribute_set_is_sound(const AttributeSet &set) {
  for (const AttributeGroup &g : set.groups)
    for (const Attribute &a : g)
      for (std::string_view s : a.spellings) {
        if (s.empty()) continue;
        if (!spelling_is_keyword(s)) return false;
        if ((a.form == ValueForm::Word || a.form == ValueForm::SwitchOrWord) != !a.words.empty()) return false;
        int seen = 0;
        for (const AttributeGroup &h : set.groups)
          for (const Attribute &b : h)
            for (std::string_view t : b.spellings) seen += t == s ? 1 : 0;
        if (seen != 1) return false;
      }
  return true;
}

constexpr bool display_keywords_are_sound(DisplayKeywords keywords) {
  for (const DisplayKeyword &k : keywords)
    for (std::string_view s : k.spellings) {
      if (s.empty()) continue;
      if (!spelling_is_keyword(s)) return false;
      int seen = 0;
      for (const DisplayKeyword &other : keywords)
        for (std::string_view t : other.spellings) seen += t == s ? 1 : 0;
      if (seen != 1) return false;
    }
  return true;
}

constexpr bool vocabulary_is_sound() {
  for (const QueueType &q : kQueueTypes)
    if (!attribute_set_is_sound(q.define) || !attribute_set_is_sound(q.alter)) return false;
  for (const ChannelType &c : kChannelTypes)
    if (!attribute_set_is_sound(c.define) || !attribute_set_is_sound(c.alter)) return false;
  for (const AttributeSet *s : {&kProcessDefineSet, &kProcessAlterSet, &kNamelistDefineSet, &kNamelistAlterSet,
                                &kQMgrSet})
    if (!attribute_set_is_sound(*s)) return false;
  for (const DisplayObject &d : kDisplayObjects)
    if (!display_keywords_are_sound(d.keywords)) return false;
  return true;
}
static_assert(vocabulary_is_sound(), "every keyword of a command is upper case and means one thing");
static_assert(std::size(kQueueLocal) == 30 && std::size(kChannelSending) == 18 && std::size(kQMgr) == 23 &&
                  std::size(kDisplayQueue) == 58 && std::size(kDisplayChannel) == 45,
              "the groups hold the attributes the language lists");

}  // namespace usc

#endif
