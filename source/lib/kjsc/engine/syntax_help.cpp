/*
 * The syntax help (uscReturnSyntaxText): the usage template of a command as
 * far as the parse recognised it, appended to the context's text buffer. No
 * verb: the verbs; a verb without its object type: the objects of the verb; a
 * whole command: its syntax, channel definitions per channel type.
 *
 * Every placeholder of a template is filled with a value description from
 * the catalogue (AKJ5618 to AKJ5636, the message numbers 22040 to 22070), so
 * the help reads in the catalogue's language:
 *   Bare        into 20 bytes, the template holds the parenthesis
 *   Required    into 24 bytes, ")" after it, padded to 23 characters
 *   Optional    the same with ") ]"
 *   Display     into 50 bytes as it stands
 *
 * Layouts:
 *   lists and short templates  fixed texts
 *   line layout                DEFINE and ALTER of processes and namelists:
 *                              one optional keyword a line
 *   column layout              DEFINE and ALTER of queues and channels, ALTER
 *                              QMGR: cells of 40 characters, two a line,
 *                              built from the vocabulary's attribute groups in
 *                              the order of their keywords and broken at every
 *                              80th character (FormatString); a cell too wide
 *                              for the second column starts a line
 *   display layout             the DISPLAY commands: the name and filters,
 *                              then the keywords five to a line
 *
 * The conversion control of the descriptions is module-wide, as the engine
 * runs one command at a time per process. No locks.
 */
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "ffst.h"
#include "messages.h"
#include "script_engine.h"
#include "script_vocabulary.h"
#include "trace.h"

namespace {

using namespace std::string_view_literals;

/* ---- value descriptions ------------------------------------------------------------ */

// The messages of the value descriptions (22040 is AKJ5618, 22070 AKJ5636).
enum Description : int32_t {
  // Read in hexadecimal, each value shows the digits of its message: 22040 is 0x5618 for AKJ5618,
  // and 22048 is 0x5620 for AKJ5620. That is why the numbers jump from 22041 to 22048 and from
  // 22057 to 22064; a new entry has to be counted the same way.
  kNumber = 22040,
  kText = 22041,
  kChannelName = 22048,
  kProcessName = 22049,
  kQueueName = 22050,
  kConnectionName = 22051,
  kGenericChannel = 22052,
  kGenericProcess = 22053,
  kGenericQueue = 22054,
  kAliasLike = 22055,
  kModelLike = 22056,
  kLocalLike = 22057,
  kRemoteLike = 22064,
  kNamelistName = 22065,
  kGenericNamelist = 22066,
  kGenericQMgr = 22067,
  kGenericCluster = 22068,
  kClusterName = 22070,
};

// The choice must match the template text around the "%s": Bare and Display leave the closing
// parenthesis to the template, while Required and Optional bring their own, so a template that
// uses them ends at the placeholder.
enum class Fill : uint8_t { Bare, Required, Optional, Display };

// One "%s" of a template: which description goes there and how it is cut, closed and padded. Slots
// are used strictly in the order of the placeholders.
struct Slot {
  int32_t message;
  Fill fill;
};

// Written by uscReturnSyntaxText at the start of a call and read by GetTranslatedText for each
// description, so it has to be set before the first placeholder is filled.
uint32_t conversionControl = xcsMSG_NO_PREFIX | xcsMSG_NO_NEWLINE;

// The layout widths depend on each other. Index 0 of the text is the newline that opens the
// header, index 80 becomes a newline, 81 to 84 are the indent, and cells start at 85, 125, 165 and
// so on. Changing one width means working out the others again.
constexpr size_t kCellWidth = 40;
constexpr size_t kLineBreak = 80;
constexpr size_t kHeaderWidth = 85;  // the command line and the indent of the first cell
// A second-column cell starting at 125 has 35 characters before the newline at 160. The remaining
// 5 of its 40 positions turn into that newline and the four blanks that indent the next line.
constexpr size_t kSecondColumnWidth = 35;
constexpr size_t kPlaceholderWidth = 23;

}  // namespace

// The catalogue text of a description without inserts, at most length - 1 characters.
extern "C" void GetTranslatedText(int32_t message, char *buffer, uint32_t length) noexcept {
  // The length counts the terminator, so callers pass the size of the field they want plus one.
  // The result code goes to the trace alone; a caller sees a failed lookup just as whatever text
  // the buffer then holds.
  xtrFNC_ENTRY(KJFN_GetTranslatedText);
  // Makes the buffer a valid empty string before the lookup, because the callers run strlen on it
  // or turn it into a std::string without testing for failure.
  buffer[0] = '\0';
  const ReturnCode rc =
      xcsGetMessage(static_cast<ReturnCode>(message), conversionControl, xcsInserts(), buffer, length, nullptr, nullptr);
  xtrFNC_EXIT(KJFN_GetTranslatedText, rc);
}

namespace {

// The closing text after the description, blanks to the width, and the text ends one before it.
void addCharsandPad(char *buffer, const char *closing, size_t width) noexcept {
  // The buffer must have room for width bytes. With width 24 and a description of 8 characters, ")
  // ]" goes to indexes 8 to 10, blanks follow up to 23, and the terminator then replaces the last
  // blank, leaving 23 characters.
  size_t n = std::strlen(buffer);
  // The closing is kept whole while the description leaves room for it before the terminator: up
  // to 22 characters with ")" and up to 20 with ") ]" at width 24.
  for (const char *c = closing; *c != '\0' && n < width; ++c) buffer[n++] = *c;
  while (n < width) buffer[n++] = ' ';
  // Gives the same visible length whatever the language of the description, which is what keeps
  // the cells of the column layout aligned.
  buffer[width - 1] = '\0';
}

// A newline at every 80th character of the text.
void FormatString(std::string &text) noexcept {
  // The character at the position is replaced, not pushed along, so the caller must have put a
  // blank there. A text of exactly 80 characters gets no break, since index 80 is already past its
  // end.
  for (size_t at = kLineBreak; at < text.size(); at += kLineBreak) text[at] = '\n';
}

// Returns a copy as a string, so the local buffer may go out of scope. Its 64 bytes cover the
// largest length passed below, 50; a longer fill would need a larger buffer.
std::string filled(const Slot &slot) noexcept {
  char buffer[64];
  switch (slot.fill) {
    case Fill::Bare:
      GetTranslatedText(slot.message, buffer, 20);
      break;
    case Fill::Required:
      GetTranslatedText(slot.message, buffer, 24);
      // The width equals the length given to GetTranslatedText, so the description with its
      // terminator already fits and the padding has a fixed end.
      addCharsandPad(buffer, ")", 24);
      break;
    case Fill::Optional:
      GetTranslatedText(slot.message, buffer, 24);
      addCharsandPad(buffer, ") ]", 24);
      break;
    case Fill::Display:
      GetTranslatedText(slot.message, buffer, 50);
      break;
  }
  return buffer;
}

// The template text with each "%s" replaced by the next slot's description.
std::string fill_in(std::string_view text, const Slot *slots, size_t count) noexcept {
  // Slots are taken from left to right. If the text holds more "%s" than count allows, the surplus
  // ones are copied as they stand; surplus slots are ignored. Neither case is reported, so text,
  // slots and count must be kept in step by hand.
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // The length test comes before the look at the next character, so a "%" at the very end of the
    // text is copied as an ordinary character.
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's' && next < count) {
      out += filled(slots[next++]);
      // Steps over the "s"; the loop's own increment steps over the "%".
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

/* ---- fixed templates: lists, short commands, the line layout -------------------------- */

struct FixedTemplate {
  const char *text;
  // Eight is the upper limit for placeholders in one fixed template. DEFINE PROCESS comes closest
  // with seven.
  Slot slots[8];
  // Has to be stated because the unused elements of the array are zero-initialised and look like
  // slots with message 0; fill_in stops at this count and never reaches them.
  size_t count;
};

// Shown for verb index 0, which is also what uscReturnSyntaxText makes of an index outside its
// range. Like the other lists, it starts with a newline because it is appended to text that may
// already be in the buffer.
constexpr FixedTemplate kCommandWrong{
    "\n    ALTER\n    CLEAR\n    DEFINE\n    DELETE\n    DISPLAY\n    END\n    PING\n    REFRESH\n    RESET"
    "\n    RESOLVE\n    RESUME\n    START\n    STOP\n    SUSPEND",
    {}, 0};
constexpr FixedTemplate kTypeDeleteWrong{
    "\n    DELETE CHANNEL\n    DELETE PROCESS\n    DELETE NAMELIST\n    DELETE QALIAS\n    DELETE QLOCAL"
    "\n    DELETE QMODEL\n    DELETE QREMOTE",
    {}, 0};
constexpr FixedTemplate kTypeDefineWrong{
    "\n    DEFINE CHANNEL\n    DEFINE PROCESS\n    DEFINE NAMELIST\n    DEFINE QALIAS\n    DEFINE QLOCAL"
    "\n    DEFINE QMODEL\n    DEFINE QREMOTE",
    {}, 0};
constexpr FixedTemplate kTypeAlterWrong{
    "\n    ALTER CHANNEL\n    ALTER PROCESS\n    ALTER NAMELIST\n    ALTER QALIAS\n    ALTER QLOCAL\n    ALTER QMGR"
    "\n    ALTER QMODEL\n    ALTER QREMOTE",
    {}, 0};
constexpr FixedTemplate kTypeClearWrong{"\n    CLEAR QLOCAL", {}, 0};
constexpr FixedTemplate kTypePingWrong{"\n    PING CHANNEL\n    PING QMGR", {}, 0};
constexpr FixedTemplate kTypeStartWrong{"\n    START CHANNEL\n    START CHINIT\n    START LISTENER", {}, 0};
constexpr FixedTemplate kTypeResetWrong{"\n    RESET CHANNEL\n    RESET CLUSTER", {}, 0};
constexpr FixedTemplate kTypeStopWrong{"\n    STOP CHANNEL", {}, 0};
constexpr FixedTemplate kTypeDisplayWrong{
    "\n    DISPLAY CHANNEL\n    DISPLAY CHSTATUS\n    DISPLAY CLUSQMGR\n    DISPLAY PROCESS\n    DISPLAY NAMELIST"
    "\n    DISPLAY QALIAS\n    DISPLAY QCLUSTER\n    DISPLAY QLOCAL\n    DISPLAY QMGR\n    DISPLAY QMODEL"
    "\n    DISPLAY QREMOTE\n    DISPLAY QUEUE",
    {}, 0};
constexpr FixedTemplate kTypeResolveWrong{"\n    RESOLVE CHANNEL", {}, 0};
constexpr FixedTemplate kTypeEndWrong{"\n    END", {}, 0};

// The parenthesis after "%s" is absent on purpose: a Required slot adds ")" and pads with blanks.
// Writing it in the template as well would show it twice.
constexpr FixedTemplate kTypeJoinWrong{"\n    RESUME QMGR CLUSTER (%s\n    RESUME QMGR CLUSNL (%s",
                                       {{kClusterName, Fill::Required}, {kNamelistName, Fill::Required}}, 2};
constexpr FixedTemplate kTypeLeaveWrong{
    "\n    SUSPEND QMGR CLUSTER (%s [ MODE( QUIESCE | FORCE ) ]\n    SUSPEND QMGR CLUSNL (%s  [ MODE( QUIESCE | FORCE ) ]",
    {{kClusterName, Fill::Required}, {kNamelistName, Fill::Required}}, 2};
constexpr FixedTemplate kTypeRefreshWrong{"\n    REFRESH CLUSTER(%s", {{kClusterName, Fill::Required}}, 1};
constexpr FixedTemplate kTypeResetClusterWrong{"\n    RESET CLUSTER(%s      QMNAME(%s \n    ACTION( FORCEREMOVE )",
                                               {{kClusterName, Fill::Required}, {kText, Fill::Required}}, 2};
// With a Bare slot the template closes the parenthesis itself, directly after the name, and no
// padding is added.
constexpr FixedTemplate kTypeStartChannelWrong{"\n  START CHANNEL(%s)", {{kChannelName, Fill::Bare}}, 1};
constexpr FixedTemplate kTypeStartChinitWrong{"\n  START CHINIT  [ INITQ(%s) ]", {{kText, Fill::Bare}}, 1};
constexpr FixedTemplate kTypeStartListenerWrong{"\n  START LISTENER       [ TRPTYPE( LU62 | TCP ) ]", {}, 0};
constexpr FixedTemplate kTypeStopChannelWrong{"\n  STOP CHANNEL(%s)  [ MODE( QUIESCE | FORCE ) ]",
                                              {{kChannelName, Fill::Bare}}, 1};
constexpr FixedTemplate kTypeResolveChannelWrong{"\n  RESOLVE CHANNEL(%s)  ACTION( COMMIT | BACKOUT )",
                                                 {{kChannelName, Fill::Bare}}, 1};
// Both styles meet here: the channel name is Bare and closed by the template, while the number is
// Optional and brings the ") ]" that ends the SEQNUM part.
constexpr FixedTemplate kTypeResetChannelWrong{"\n  RESET CHANNEL(%s)  [ SEQNUM( 1 | %s",
                                               {{kChannelName, Fill::Bare}, {kNumber, Fill::Optional}}, 2};
constexpr FixedTemplate kTypePingChannelWrong{"\n  PING CHANNEL(%s)  [ DATALEN( 16 | %s",
                                              {{kChannelName, Fill::Bare}, {kNumber, Fill::Optional}}, 2};
constexpr FixedTemplate kTypePingQmgrWrong{"\n  PING QMGR", {}, 0};
constexpr FixedTemplate kTypeClearQlocalWrong{"\n  CLEAR QLOCAL(%s)", {{kQueueName, Fill::Bare}}, 1};
constexpr FixedTemplate kTypeDeleteChannelWrong{"\n  DELETE CHANNEL(%s)  [ CHLTABLE( QMGRTBL | CLNTTBL ) ]",
                                                {{kChannelName, Fill::Bare}}, 1};
constexpr FixedTemplate kTypeDeleteProcessWrong{"\n  DELETE PROCESS(%s)", {{kProcessName, Fill::Bare}}, 1};
constexpr FixedTemplate kTypeDeleteNamelistWrong{"\n  DELETE NAMELIST(%s)", {{kNamelistName, Fill::Bare}}, 1};
constexpr FixedTemplate kTypeDeleteQlocalWrong{"\n  DELETE QLOCAL(%s) [ NOPURGE | PURGE ]", {{kQueueName, Fill::Bare}}, 1};
constexpr FixedTemplate kTypeDeleteQaliasWrong{"\n  DELETE QALIAS(%s)", {{kQueueName, Fill::Bare}}, 1};
constexpr FixedTemplate kTypeDeleteQremoteWrong{"\n  DELETE QREMOTE(%s)", {{kQueueName, Fill::Bare}}, 1};
constexpr FixedTemplate kTypeAlterChannelWrong{
    "\n  ALTER CHANNEL(%s)\n  CHLTYPE( SDR | SVR | RCVR | RQSTR | CLNTCONN | SVRCONN | CLUSSDR | CLUSRCVR )",
    {{kChannelName, Fill::Bare}}, 1};
constexpr FixedTemplate kTypeDefineChannelWrong{
    "\n  DEFINE CHANNEL(%s)\n  CHLTYPE( SDR | SVR | RCVR | RQSTR | CLNTCONN | SVRCONN | CLUSSDR | CLUSRCVR )",
    {{kChannelName, Fill::Bare}}, 1};

// The line layout: the command and its name, then one optional keyword a line.
constexpr FixedTemplate kTypeDefineProcessWrong{
    "\n  DEFINE PROCESS(%s\n     [ APPLICID(%s\n     [ APPLTYPE( TRAX | DEF | DOS | YLX | UNIX | WINDOWS | WINDOWSNT |"
    "\n     FOLIOAGENT | %s\n     [ DESCR(%s   \n     [ ENVRDATA(%s\n     [ LIKE(%s    \n     [ NOREPLACE | REPLACE ]"
    "\n     [ USERDATA(%s",
    {{kProcessName, Fill::Required},
     {kText, Fill::Optional},
     {kNumber, Fill::Optional},
     {kText, Fill::Optional},
     {kText, Fill::Optional},
     {kProcessName, Fill::Optional},
     {kText, Fill::Optional}},
    7};
// Unlike the DEFINE form, this has no LIKE and no NOREPLACE | REPLACE, hence six slots instead of
// seven. A keyword that applies to both commands has to be added to both templates, with its slot
// at the matching place.
constexpr FixedTemplate kTypeAlterProcessWrong{
    "\n  ALTER PROCESS(%s\n     [ APPLICID(%s\n     [ APPLTYPE( TRAX | DEF | DOS | YLX | UNIX | WINDOWS | WINDOWSNT |"
    "\n     FOLIOAGENT | %s\n     [ DESCR(%s\n     [ ENVRDATA(%s\n     [ USERDATA(%s",
    {{kProcessName, Fill::Required},
     {kText, Fill::Optional},
     {kNumber, Fill::Optional},
     {kText, Fill::Optional},
     {kText, Fill::Optional},
     {kText, Fill::Optional}},
    6};
constexpr FixedTemplate kTypeDefineNamelistWrong{
    "\n  DEFINE NAMELIST(%s\n     [ DESCR(%s\n     [ LIKE(%s\n     [ NAMES(%s\n     [ NOREPLACE | REPLACE ]",
    {{kNamelistName, Fill::Required}, {kText, Fill::Optional}, {kNamelistName, Fill::Optional}, {kText, Fill::Optional}},
    4};
constexpr FixedTemplate kTypeAlterNamelistWrong{"\n  ALTER NAMELIST(%s\n     [ DESCR(%s\n     [ NAMES(%s",
                                                {{kNamelistName, Fill::Required}, {kText, Fill::Optional},
                                                 {kText, Fill::Optional}},
                                                3};

/* ---- the display layout -------------------------------------------------------------- */

struct DisplayTemplate {
  const char *head;  // the command, its name and the filters
  // Zero to three are used by the templates below; count says how many, as for the fixed
  // templates.
  Slot slots[4];
  size_t count;
  // Serves the compile-time check alone, which uses it to find the keywords the command accepts.
  // display_layout doesn't read it, so a wrong value shows up as a failed build and not as
  // different help text.
  usc::Object object;
  // Printed in exactly this order without sorting, so a new keyword must be put at its
  // alphabetical place in the array.
  usc::Span<std::string_view> keywords;
};

// The keywords each DISPLAY template lists, in order: those that apply to its object.
constexpr std::string_view kQMgrKeywords[] = {
    "ALL",      "ALTDATE",  "ALTTIME",  "AUTHOREV", "CCSID",    "CHAD",    "CHADEV",   "CHADEXIT", "CLWLDATA",
    "CLWLEXIT", "CLWLLEN",  "CMDLEVEL", "COMMANDQ", "CRDATE",   "CRTIME",  "DEADQ",    "DEFXMITQ", "DESCR",
    "DISTL",    "INHIBTEV", "LOCALEV",  "MAXHANDS", "MAXMSGL",  "MAXPRTY", "MAXUMSGS", "PERFMEV",  "PLATFORM",
    "QMID",     "QMNAME",   "REMOTEEV", "REPOS",    "REPOSNL",  "STRSTPEV", "SYNCPT",  "TRIGINT"};
// Eight keywords make two lines of help, five on the first and three on the second.
constexpr std::string_view kProcessKeywords[] = {"ALL",   "ALTDATE",  "ALTTIME", "APPLICID", "APPLTYPE",
                                                 "DESCR", "ENVRDATA", "USERDATA"};
constexpr std::string_view kNamelistKeywords[] = {"ALL", "ALTDATE", "ALTTIME", "DESCR", "NAMCOUNT", "NAMES"};
constexpr std::string_view kLocalKeywords[] = {
    "ALL",      "ALTDATE",  "ALTTIME",  "BOQNAME",  "BOTHRESH", "CLUSNL",   "CLUSTER",  "CRDATE",   "CRTIME",
    "CURDEPTH", "DEFBIND",  "DEFPRTY",  "DEFPSIST", "DEFSOPT",  "DEFTYPE",  "DESCR",    "DISTL",    "GET",
    "HARDENBO", "INITQ",    "IPPROCS",  "MAXDEPTH", "MAXMSGL",  "MSGDLVSQ", "OPPROCS",  "PROCESS",  "PUT",
    "QDEPTHHI", "QDEPTHLO", "QDPHIEV",  "QDPLOEV",  "QDPMAXEV", "QSVCIEV",  "QSVCINT",  "QTYPE",    "RETINTVL",
    "SCOPE",    "SHARE",    "TRIGDATA", "TRIGDPTH", "TRIGGER",  "TRIGMPRI", "TRIGTYPE", "TYPE",     "USAGE"};
// Compared with the local queue list, this leaves out CLUSNL, CLUSTER, CURDEPTH, DEFBIND, IPPROCS,
// OPPROCS and SCOPE.
constexpr std::string_view kModelKeywords[] = {
    "ALL",      "ALTDATE",  "ALTTIME",  "BOQNAME",  "BOTHRESH", "CRDATE",   "CRTIME",   "DEFPRTY",  "DEFPSIST",
    "DEFSOPT",  "DEFTYPE",  "DESCR",    "DISTL",    "GET",      "HARDENBO", "INITQ",    "MAXDEPTH", "MAXMSGL",
    "MSGDLVSQ", "PROCESS",  "PUT",      "QDEPTHHI", "QDEPTHLO", "QDPHIEV",  "QDPLOEV",  "QDPMAXEV", "QSVCIEV",
    "QSVCINT",  "QTYPE",    "RETINTVL", "SHARE",    "TRIGDATA", "TRIGDPTH", "TRIGGER",  "TRIGMPRI", "TRIGTYPE",
    "TYPE",     "USAGE"};
constexpr std::string_view kAliasKeywords[] = {"ALL",      "ALTDATE",  "ALTTIME", "CLUSNL", "CLUSTER",
                                               "DEFBIND",  "DEFPRTY",  "DEFPSIST", "DESCR", "GET",
                                               "PUT",      "QTYPE",    "SCOPE",   "TARGQ",  "TYPE"};
constexpr std::string_view kRemoteKeywords[] = {"ALL",     "ALTDATE", "ALTTIME", "CLUSNL",  "CLUSTER", "DEFBIND",
                                                "DEFPRTY", "DEFPSIST", "DESCR",  "PUT",     "QTYPE",   "RNAME",
                                                "RQMNAME", "SCOPE",   "TYPE",    "XMITQ"};
constexpr std::string_view kClusterKeywords[] = {"ALL",      "ALTDATE", "ALTTIME",  "CLUSDATE", "CLUSQMGR",
                                                 "CLUSQT",   "CLUSTIME", "DEFBIND", "DEFPRTY",  "DEFPSIST",
                                                 "DESCR",    "PUT",     "QTYPE",    "TYPE"};
// Contains the keywords of the local, model, alias, remote and cluster queue lists, and QMID
// besides. A keyword added to one of those five belongs here too if that is to stay true.
constexpr std::string_view kQueueKeywords[] = {
    "ALL",      "ALTDATE",  "ALTTIME",  "BOQNAME",  "BOTHRESH", "CLUSDATE", "CLUSNL",   "CLUSQMGR", "CLUSQT",
    "CLUSTER",  "CLUSTIME", "CRDATE",   "CRTIME",   "CURDEPTH", "DEFBIND",  "DEFPRTY",  "DEFPSIST", "DEFSOPT",
    "DEFTYPE",  "DESCR",    "DISTL",    "GET",      "HARDENBO", "INITQ",    "IPPROCS",  "MAXDEPTH", "MAXMSGL",
    "MSGDLVSQ", "OPPROCS",  "PROCESS",  "PUT",      "QDEPTHHI", "QDEPTHLO", "QDPHIEV",  "QDPLOEV",  "QDPMAXEV",
    "QMID",     "QSVCIEV",  "QSVCINT",  "QTYPE",    "RETINTVL", "RNAME",    "RQMNAME",  "SCOPE",    "SHARE",
    "TARGQ",    "TRIGDATA", "TRIGDPTH", "TRIGGER",  "TRIGMPRI", "TRIGTYPE", "TYPE",     "USAGE",    "XMITQ"};
constexpr std::string_view kChannelKeywords[] = {
    "ALL",      "ALTDATE",  "ALTTIME",  "BATCHINT", "BATCHSZ",  "CLUSNL",   "CLUSTER",  "CONNAME",  "CONVERT",
    "DESCR",    "DISCINT",  "HBINT",    "LONGRTY",  "LONGTMR",  "MAXMSGL",  "MCANAME",  "MCATYPE",  "MCAUSER",
    "MODENAME", "MRDATA",   "MREXIT",   "MRRTY",    "MRTMR",    "MSGDATA",  "MSGEXIT",  "NETPRTY",  "NPMSPEED",
    "PASSWORD", "PUTAUT",   "QMNAME",   "RCVDATA",  "RCVEXIT",  "SCYDATA",  "SCYEXIT",  "SENDDATA", "SENDEXIT",
    "SEQWRAP",  "SHORTRTY", "SHORTTMR", "TPNAME",   "TRPTYPE",  "TYPE",     "USERID",   "XMITQ"};
constexpr std::string_view kChStatusKeywords[] = {
    "ALL",      "BATCHES",  "BATCHSZ",  "BUFSRCVD", "BUFSSENT", "BYTSRCVD", "BYTSSENT", "CHSTADA",  "CHSTATI",
    "CURLUWID", "CURMSGS",  "CURSEQNO", "HBINT",    "INDOUBT",  "JOBNAME",  "LONGRTS",  "LSTLUWID", "LSTMSGDA",
    "LSTMSGTI", "LSTSEQNO", "MCASTAT",  "MSGS",     "NPMSPEED", "SHORTRTS", "STATUS",   "STOPREQ"};
constexpr std::string_view kClusQMgrKeywords[] = {
    "ALL",      "ALTDATE",  "ALTTIME",  "BATCHINT", "BATCHSZ",  "CHANNEL",  "CLUSDATE", "CLUSTER",  "CLUSTIME",
    "CONNAME",  "CONVERT",  "DEFTYPE",  "DESCR",    "DISCINT",  "HBINT",    "LONGRTY",  "LONGTMR",  "MAXMSGL",
    "MCANAME",  "MCATYPE",  "MCAUSER",  "MODENAME", "MRDATA",   "MREXIT",   "MRRTY",    "MRTMR",    "MSGDATA",
    "MSGEXIT",  "NETPRTY",  "NPMSPEED", "PASSWORD", "PUTAUT",   "QMID",     "QMTYPE",   "RCVDATA",  "RCVEXIT",
    "SCYDATA",  "SCYEXIT",  "SENDDATA", "SENDEXIT", "SEQWRAP",  "SHORTRTY", "SHORTTMR", "STATUS",   "SUSPEND",
    "TPNAME",   "TRPTYPE",  "USERID",   "XMITQ"};

// Without a name or a filter there is nothing to fill in, so the slot list is empty and the
// keywords follow the head directly.
constexpr DisplayTemplate kTypeDisplayQMgrWrong{"\n  DISPLAY QMGR", {}, 0, usc::Object::QMgr, kQMgrKeywords};
// Display slots insert the description as it stands, up to 49 characters, so the closing
// parenthesis is part of the head here and in the templates that follow.
constexpr DisplayTemplate kTypeDisplayProcessWrong{"\n  DISPLAY PROCESS(%s)", {{kGenericProcess, Fill::Display}}, 1,
                                                   usc::Object::Process, kProcessKeywords};
constexpr DisplayTemplate kTypeDisplayNamelistWrong{"\n  DISPLAY NAMELIST(%s)", {{kGenericNamelist, Fill::Display}},
                                                    1, usc::Object::Namelist, kNamelistKeywords};
constexpr DisplayTemplate kTypeDisplayQlocalWrong{
    "\n  DISPLAY QLOCAL(%s)    [ CLUSINFO ]\n     [ CLUSTER(%s) ]      [ CLUSNL(%s) ]",
    {{kGenericQueue, Fill::Display}, {kGenericCluster, Fill::Display}, {kNamelistName, Fill::Display}},
    3,
    usc::Object::QLocal,
    kLocalKeywords};
constexpr DisplayTemplate kTypeDisplayQModelWrong{"\n  DISPLAY QMODEL(%s)", {{kGenericQueue, Fill::Display}}, 1,
                                                  usc::Object::QModel, kModelKeywords};
constexpr DisplayTemplate kTypeDisplayQAliasWrong{
    "\n  DISPLAY QALIAS(%s)    [ CLUSINFO ]\n     [ CLUSTER(%s) ]      [ CLUSNL(%s) ]",
    {{kGenericQueue, Fill::Display}, {kGenericCluster, Fill::Display}, {kNamelistName, Fill::Display}},
    3,
    usc::Object::QAlias,
    kAliasKeywords};
constexpr DisplayTemplate kTypeDisplayQRemoteWrong{
    "\n  DISPLAY QREMOTE(%s)    [ CLUSINFO ]\n     [ CLUSTER(%s) ]      [ CLUSNL(%s) ]",
    {{kGenericQueue, Fill::Display}, {kGenericCluster, Fill::Display}, {kNamelistName, Fill::Display}},
    3,
    usc::Object::QRemote,
    kRemoteKeywords};
constexpr DisplayTemplate kTypeDisplayQClusterWrong{"\n  DISPLAY QCLUSTER(%s)    [ CLUSTER(%s) ]",
                                                    {{kGenericQueue, Fill::Display}, {kGenericCluster, Fill::Display}},
                                                    2,
                                                    usc::Object::QCluster,
                                                    kClusterKeywords};
// The TYPE line holds fixed words and no placeholder, so the count stays at three although the
// head has one line more than those of the single queue types.
constexpr DisplayTemplate kTypeDisplayQueueWrong{
    "\n  DISPLAY QUEUE(%s)    [ CLUSINFO ]\n     [ CLUSTER(%s) ]      [ CLUSNL(%s) ]"
    "\n     [ TYPE( QALIAS | QCLUSTER | QLOCAL | QMODEL | QREMOTE ) ]",
    {{kGenericQueue, Fill::Display}, {kGenericCluster, Fill::Display}, {kNamelistName, Fill::Display}},
    3,
    usc::Object::Queue,
    kQueueKeywords};
constexpr DisplayTemplate kTypeDisplayChannelWrong{
    "\n  DISPLAY CHANNEL(%s)"
    "\n     [ TYPE( ALL | SDR | SVR | RCVR | RQSTR | CLNTCONN | SVRCONN | CLUSSDR | CLUSRCVR ) ]",
    {{kGenericChannel, Fill::Display}},
    1,
    usc::Object::Channel,
    kChannelKeywords};
// The three slots are a generic channel name, a queue name for XMITQ and a connection name for
// CONNAME, in the order in which their placeholders stand in the head.
constexpr DisplayTemplate kTypeDisplayChstatusWrong{
    "\n  DISPLAY CHSTATUS(%s)\n     [ XMITQ(%s) ]      [ CONNAME(%s) ]      [ CURRENT | SAVED ]",
    {{kGenericChannel, Fill::Display}, {kQueueName, Fill::Display}, {kConnectionName, Fill::Display}},
    3,
    usc::Object::ChStatus,
    kChStatusKeywords};
constexpr DisplayTemplate kTypeDisplayClusQMgrWrong{
    "\n  DISPLAY CLUSQMGR(%s)    [ CLUSTER(%s) ]      [ CHANNEL(%s) ]",
    {{kGenericQMgr, Fill::Display}, {kGenericCluster, Fill::Display}, {kGenericChannel, Fill::Display}},
    3,
    usc::Object::ClusQMgr,
    kClusQMgrKeywords};

// Feeds the compile-time check below. choose refers to the templates directly, so a new DISPLAY
// template works without an entry here but its keywords then go unchecked.
constexpr const DisplayTemplate *kDisplayTemplates[] = {
    &kTypeDisplayQMgrWrong,     &kTypeDisplayProcessWrong, &kTypeDisplayNamelistWrong, &kTypeDisplayQlocalWrong,
    &kTypeDisplayQModelWrong,   &kTypeDisplayQAliasWrong,  &kTypeDisplayQRemoteWrong,  &kTypeDisplayQClusterWrong,
    &kTypeDisplayQueueWrong,    &kTypeDisplayChannelWrong, &kTypeDisplayChstatusWrong, &kTypeDisplayClusQMgrWrong};

// Every keyword a display template lists is one its command accepts, and no wider than its cell. (The
// object is found by index: the sanitizer build cannot compare an address with null at compile time.)
constexpr bool display_keywords_listed_are_accepted() {
  for (const DisplayTemplate *t : kDisplayTemplates) {
    // The array size stands for "not found", as no valid index can reach it.
    size_t found = std::size(usc::kDisplayObjects);
    for (size_t i = 0; i < std::size(usc::kDisplayObjects); ++i)
      if (usc::kDisplayObjects[i].object == t->object) found = i;
    // A template whose object has no entry in kDisplayObjects fails the check, and so the build.
    if (found == std::size(usc::kDisplayObjects)) return false;
    const usc::DisplayObject *object = &usc::kDisplayObjects[found];
    for (std::string_view word : t->keywords) {
      // display_layout pads with 8 minus the word length in unsigned arithmetic. A word of nine
      // characters would wrap to a huge count, so the limit is enforced here, before the code can
      // run.
      if (word.size() > 8) return false;
      bool accepted = false;
      for (const usc::DisplayKeyword &k : object->keywords)
        if (k.spellings.spells(word)) accepted = true;
      if (!accepted) return false;
    }
  }
  return true;
}
// Ties the hand-written lists to the vocabulary: dropping a keyword there while it is still listed
// here stops the build instead of leaving help for something the command refuses.
static_assert(display_keywords_listed_are_accepted(), "the display help lists only keywords the commands take");

// Each keyword takes 12 characters, "[ " and " ]" around 8. A full line is therefore 5 blanks,
// five cells and 4 separating blanks, 69 characters in all. The head is not wrapped; it carries
// its own newlines.
std::string display_layout(const DisplayTemplate &t) noexcept {
  std::string out = fill_in(t.head, t.slots, t.count);
  size_t inLine = 0;
  for (std::string_view word : t.keywords) {
    out += inLine == 0 ? "\n     " : " ";
    out += "[ ";
    out += word;
    // Relies on the limit of 8 characters checked at compile time by
    // display_keywords_listed_are_accepted.
    out.append(8 - word.size(), ' ');
    out += " ]";
    // Runs from 0 to 4 and back to 0, and 0 makes the next word open a new line. After the eighth
    // process keyword it is 3, and the text ends without a trailing newline.
    inLine = (inLine + 1) % 5;
  }
  return out;
}

/* ---- the column layout, from the vocabulary ---------------------------------------------- */

struct Cell {
  std::string key;   // the keyword the cells are ordered by
  std::string text;  // with its placeholders filled
};

// The description of a name value by its keyword, of the object being defined or altered.
int32_t name_description(std::string_view keyword, int32_t likeDescription) noexcept {
  // LIKE names another object of the same kind, so its description depends on the command and is
  // handed in by the caller; the other keywords mean the same for each object.
  if (keyword == "LIKE") return likeDescription;
  if (keyword == "CLUSNL") return kNamelistName;
  if (keyword == "CLUSTER") return kClusterName;
  return kText;
}

std::string words_of(const usc::ValueWords &words) {
  std::string out;
  // Holds the values already written. The words are taken in vocabulary order, so the position in
  // that table decides which of several synonyms the help shows.
  std::vector<int32_t> shown;
  for (const usc::ValueWord &w : words) {
    // A value with several words shows its first.
    if (std::find(shown.begin(), shown.end(), w.value) != shown.end()) continue;
    shown.push_back(w.value);
    if (!out.empty()) out += " | ";
    out.append(w.word);
  }
  return out;
}

// Appends one cell for each attribute that is shown, in vocabulary order; column_layout sorts them
// later. The switches are gathered first and added at the end, because the two words of a pair are
// separate attributes that may lie apart.
void add_cells(const usc::AttributeSet &set, int32_t likeDescription, std::vector<Cell> &cells) {
  // Switches of one parameter show as one cell, "[ NOREPLACE | REPLACE ]", ordered by the "on" word.
  struct Switches {
    int32_t parameter;
    // The words for a non-zero and a zero value of the parameter. One may stay empty when the set
    // has just a single word for it.
    std::string on, off;
  };
  // Declared outside the group loop so that two words of one parameter still meet when they come
  // from different groups.
  std::vector<Switches> switches;
  for (const usc::AttributeGroup &group : set.groups)
    for (const usc::Attribute &a : group) {
      // The first spelling is the one shown and sorted by; other spellings of the attribute do not
      // appear in the help.
      const std::string keyword(a.spellings[0]);
      switch (a.form) {
        // Both forms are shown by their keyword alone. Any words a SwitchOrWord attribute takes
        // are left out of its cell.
        case usc::ValueForm::Switch:
        case usc::ValueForm::SwitchOrWord: {
          auto s = std::find_if(switches.begin(), switches.end(),
                                [&](const Switches &x) { return x.parameter == a.parameter; });
          // The iterator is taken anew from insert, since adding to the vector may move its
          // elements and the old end position is no longer usable.
          if (s == switches.end()) s = switches.insert(switches.end(), Switches{a.parameter, {}, {}});
          (a.value != 0 ? s->on : s->off) = keyword;
          break;
        }
        case usc::ValueForm::Word:
          // When a number is accepted besides the words, the cell ends in an Optional placeholder
          // that supplies the closing ") ]". Otherwise the cell writes the closing itself.
          if (a.numberToo)
            cells.push_back({keyword, "[ " + keyword + "( " + words_of(a.words) + " | " +
                                          filled({kNumber, Fill::Optional})});
          else
            cells.push_back({keyword, "[ " + keyword + "( " + words_of(a.words) + " ) ]"});
          break;
        // With a keyword of 8 characters the cell is 2 + 8 + 1 + 23 = 34 characters long, which
        // just fits the 35 of the second column. Longer keywords would force such cells into the
        // first column.
        case usc::ValueForm::Number:
          cells.push_back({keyword, "[ " + keyword + "(" + filled({kNumber, Fill::Optional})});
          break;
        case usc::ValueForm::Name:
          cells.push_back(
              {keyword, "[ " + keyword + "(" + filled({name_description(keyword, likeDescription), Fill::Optional})});
          break;
        case usc::ValueForm::NameList:
          cells.push_back({keyword, "[ " + keyword + "(" + filled({kText, Fill::Optional})});
          break;
        // Attributes of this form get no cell, so the user is not told about them.
        case usc::ValueForm::Ignored:
          break;
      }
    }
  for (const Switches &s : switches) {
    // A full pair is filed under its "on" word but written with the "off" word first. NOREPLACE |
    // REPLACE therefore sorts under R and not under N.
    if (!s.on.empty() && !s.off.empty())
      cells.push_back({s.on, "[ " + s.off + " | " + s.on + " ]"});
    else
      cells.push_back({s.on.empty() ? s.off : s.on, "[ " + (s.on.empty() ? s.off : s.on) + " ]"});
  }
}

// The header and the cells laid out: 40-character cells, two a line, each line indented by four.
std::string column_layout(const std::string &header, const std::vector<Cell> &required, std::vector<Cell> optional) {
  // Taken by value so that it can be sorted here. The required cells keep the order the caller
  // gave them and come first. Cells with equal keys would have no fixed order, as std::sort is not
  // stable.
  std::sort(optional.begin(), optional.end(), [](const Cell &a, const Cell &b) { return a.key < b.key; });
  std::string out = header;
  // The header must stay below 80 characters, since index 80 becomes the first newline. A header
  // above 85 would not be cut, and the cells after it would be shifted against the line breaks.
  if (out.size() < kHeaderWidth) out.append(kHeaderWidth - out.size(), ' ');
  // Pointers into the two vectors, which must not change from here on; copying the cells is
  // avoided.
  std::vector<const Cell *> cells;
  for (const Cell &c : required) cells.push_back(&c);
  for (const Cell &c : optional) cells.push_back(&c);
  bool secondColumn = false;
  for (size_t i = 0; i < cells.size(); ++i) {
    const std::string &text = cells[i]->text;
    // A cell too wide for the second column starts a line; one wider than a column takes both.
    if (secondColumn && text.size() > kSecondColumnWidth) {
      // Fills the unused second column with blanks. If the next cell would have started at 125, it
      // starts at 165 instead, the first column of the following line.
      out.append(kCellWidth, ' ');
      secondColumn = false;
    }
    out += text;
    const bool last = i + 1 == cells.size();
    // A cell of up to 40 characters takes one column, a longer one two. One of 38 characters may
    // stand in the first column with a neighbour beside it, but in the second column it is moved
    // to the next line.
    const size_t width = text.size() > kCellWidth ? 2 * kCellWidth : kCellWidth;
    // The last cell is not padded, so no blank columns are added behind it.
    if (!last && text.size() < width) out.append(width - text.size(), ' ');
    // A two-column cell always leaves the next one in the first column. It also begins there,
    // because the test above has already moved it out of the second.
    secondColumn = width == kCellWidth ? !secondColumn : false;
  }
  // Must come last: the breaks are counted from the start of the finished text and fall on the
  // blanks left by the padding. Setting them earlier would disturb nothing visible but would miss
  // the text added afterwards.
  FormatString(out);
  return out;
}

// Gives null for an object that has no entry among the queue types.
const usc::QueueType *queue_type(usc::Object object) noexcept {
  for (const usc::QueueType &q : usc::kQueueTypes)
    if (q.object == object) return &q;
  return nullptr;
}

// Local queues are the default here and in queue_word, so a further queue type has to be added to
// both functions or it will be shown as QLOCAL.
int32_t like_of(usc::Object object) noexcept {
  switch (object) {
    case usc::Object::QAlias: return kAliasLike;
    case usc::Object::QModel: return kModelLike;
    case usc::Object::QRemote: return kRemoteLike;
    default: return kLocalLike;
  }
}

const char *queue_word(usc::Object object) noexcept {
  switch (object) {
    case usc::Object::QAlias: return "QALIAS";
    case usc::Object::QModel: return "QMODEL";
    case usc::Object::QRemote: return "QREMOTE";
    default: return "QLOCAL";
  }
}

std::string queue_template(bool define, usc::Object object) {
  // Used without a null test. choose passes QAlias, QModel, QRemote or QLocal, and each of them
  // must have an entry in kQueueTypes.
  const usc::QueueType *q = queue_type(object);
  std::vector<Cell> cells;
  add_cells(define ? q->define : q->alter, like_of(object), cells);
  const std::string header = std::string("\n  ") + (define ? "DEFINE " : "ALTER ") + queue_word(object) + "(" +
                             filled({kQueueName, Fill::Required});
  return column_layout(header, {}, std::move(cells));
}

std::string qmgr_template() {
  std::vector<Cell> cells;
  // The LIKE description is plain text because a queue manager has no model object to name; the
  // argument matters only if the set holds a LIKE keyword.
  add_cells(usc::kQMgrSet, kText, cells);
  return column_layout("\n  ALTER QMGR", {}, std::move(cells));
}

// The senders and the requester, client connections and cluster channels need a connection name.
bool needs_connection_name(std::string_view type) noexcept {
  // The words are compared exactly as the vocabulary writes them. For SVR, RCVR and SVRCONN a
  // CONNAME cell stays among the optional ones, if the set has it.
  return type == "SDR" || type == "RQSTR" || type == "CLNTCONN" || type == "CLUSSDR" || type == "CLUSRCVR";
}

std::string channel_template(bool define, const usc::ChannelType &type) {
  std::vector<Cell> cells;
  // LIKE on a channel names another channel, so it gets the channel name description.
  add_cells(define ? type.define : type.alter, kChannelName, cells);
  const std::string typeWord(type.word);
  std::string header = std::string("\n  ") + (define ? "DEFINE" : "ALTER") + " CHANNEL(" +
                       filled({kChannelName, Fill::Required});
  std::vector<Cell> required;
  if (define) {
    // Goes in as the first required cell, so on DEFINE the type opens the cell area, followed by
    // CONNAME and XMITQ where they apply.
    required.push_back({"CHLTYPE", "CHLTYPE( " + typeWord + " )"});
    // What a definition of the type cannot do without is written without brackets, first.
    auto take = [&](const char *keyword) {
      // Moves a keyword from the optional to the required cells. Its text is built anew, with ")"
      // in place of ") ]" and without the opening bracket. A keyword that is not in the type's set
      // is passed over, so nothing is shown that the vocabulary lacks.
      auto c = std::find_if(cells.begin(), cells.end(), [&](const Cell &x) { return x.key == keyword; });
      if (c == cells.end()) return;
      required.push_back({keyword, std::string(keyword) + "(" + filled({kText, Fill::Required})});
      // Without the removal the keyword would appear twice, once as required and once in brackets.
      // The iterator is invalid afterwards and is not used again.
      cells.erase(c);
    };
    if (needs_connection_name(type.word)) take("CONNAME");
    if (type.needsXmitQ) take("XMITQ");
  } else {
    // On ALTER the type stands in the header line. For CLUSRCVR that makes 40 characters up to the
    // padded name plus 20 for the type, 60 in all, well before the break at 80.
    header += " CHLTYPE( " + typeWord + " )";
  }
  return column_layout(header, required, std::move(cells));
}

/* ---- the choice ----------------------------------------------------------------------- */

enum class Kind : uint8_t { Fixed, Display, Queue, QMgr };

// Kind decides which other member counts: fixed for Fixed, display for Display, object for Queue.
// QMgr needs none of them, and the members that don't apply keep their null or None defaults.
struct Choice {
  Kind kind = Kind::Fixed;
  const FixedTemplate *fixed = nullptr;
  const DisplayTemplate *display = nullptr;
  usc::Object object = usc::Object::None;
};

// Keeps the address of its argument, as display does, so both may be given only templates with
// static storage, such as the constants above.
Choice fixed(const FixedTemplate &t) { return {Kind::Fixed, &t}; }
Choice display(const DisplayTemplate &t) { return {Kind::Display, nullptr, &t}; }
Choice queue(usc::Object o) { return {Kind::Queue, nullptr, nullptr, o}; }

// The template of a verb and an object index (1 QMGR ... 14 NAMELIST).
Choice choose(int32_t verb, int32_t object) noexcept {
  // The verbs count 1 DELETE, 2 DEFINE, 3 ALTER, 4 CLEAR, 5 PING, 6 START, 7 RESET, 8 STOP, 9
  // DISPLAY, 10 RESOLVE, 11 RESUME, 12 SUSPEND, 13 REFRESH, 14 END. An object index may depend on
  // the verb: 9 is CHINIT for START but QCLUSTER for DISPLAY.
  switch (verb) {
    case 1:
      switch (object) {
        case 2: return fixed(kTypeDeleteProcessWrong);
        case 3: return fixed(kTypeDeleteQaliasWrong);
        case 5: return fixed(kTypeDeleteQremoteWrong);
        case 6: return fixed(kTypeDeleteQlocalWrong);
        case 8: return fixed(kTypeDeleteChannelWrong);
        case 14: return fixed(kTypeDeleteNamelistWrong);
        // An object of 0, or one without a template under this verb, falls back to the list of
        // objects. The other verbs with a choice of objects work the same way.
        default: return fixed(kTypeDeleteWrong);
      }
    case 2:
      switch (object) {
        case 2: return fixed(kTypeDefineProcessWrong);
        case 3: return queue(usc::Object::QAlias);
        case 4: return queue(usc::Object::QModel);
        case 5: return queue(usc::Object::QRemote);
        case 6: return queue(usc::Object::QLocal);
        case 14: return fixed(kTypeDefineNamelistWrong);
        // Channels, object 8, don't arrive here or under ALTER: uscReturnSyntaxText sends them to
        // channel_help first, because they also need the channel type.
        default: return fixed(kTypeDefineWrong);
      }
    case 3:
      switch (object) {
        case 1: return {Kind::QMgr};
        case 2: return fixed(kTypeAlterProcessWrong);
        case 3: return queue(usc::Object::QAlias);
        case 4: return queue(usc::Object::QModel);
        case 5: return queue(usc::Object::QRemote);
        case 6: return queue(usc::Object::QLocal);
        case 14: return fixed(kTypeAlterNamelistWrong);
        default: return fixed(kTypeAlterWrong);
      }
    case 4: return fixed(object == 6 ? kTypeClearQlocalWrong : kTypeClearWrong);
    case 5:
      return fixed(object == 1 ? kTypePingQmgrWrong : object == 8 ? kTypePingChannelWrong : kTypePingWrong);
    case 6:
      switch (object) {
        case 8: return fixed(kTypeStartChannelWrong);
        case 9: return fixed(kTypeStartChinitWrong);
        case 10: return fixed(kTypeStartListenerWrong);
        default: return fixed(kTypeStartWrong);
      }
    case 7:
      if (object == 8) return fixed(kTypeResetChannelWrong);
      // Two object indexes lead to the cluster template here, and the same two lead to CLUSQMGR
      // under DISPLAY.
      if (object == 12 || object == 13) return fixed(kTypeResetClusterWrong);
      return fixed(kTypeResetWrong);
    case 8: return fixed(object == 8 ? kTypeStopChannelWrong : kTypeStopWrong);
    case 9:
      switch (object) {
        case 1: return display(kTypeDisplayQMgrWrong);
        case 2: return display(kTypeDisplayProcessWrong);
        case 3: return display(kTypeDisplayQAliasWrong);
        case 4: return display(kTypeDisplayQModelWrong);
        case 5: return display(kTypeDisplayQRemoteWrong);
        case 6: return display(kTypeDisplayQlocalWrong);
        case 7: return display(kTypeDisplayQueueWrong);
        case 8: return display(kTypeDisplayChannelWrong);
        case 9: return display(kTypeDisplayQClusterWrong);
        case 11: return display(kTypeDisplayChstatusWrong);
        case 12:
        case 13: return display(kTypeDisplayClusQMgrWrong);
        case 14: return display(kTypeDisplayNamelistWrong);
        default: return fixed(kTypeDisplayWrong);
      }
    case 10: return fixed(object == 8 ? kTypeResolveChannelWrong : kTypeResolveWrong);
    // From here to verb 14 the object index is not looked at, as one template covers the whole
    // verb. RESUME and SUSPEND show their CLUSTER and CLUSNL forms together.
    case 11: return fixed(kTypeJoinWrong);
    case 12: return fixed(kTypeLeaveWrong);
    case 13: return fixed(kTypeRefreshWrong);
    case 14: return fixed(kTypeEndWrong);
    default: return fixed(kCommandWrong);
  }
}

std::string channel_help(bool define, int32_t channelType) {
  // Without a usable type index the help shows the command with the list of channel types instead.
  // The same happens if the index is in range but no entry of kChannelTypes carries it.
  if (channelType >= 1 && channelType <= 8)
    for (const usc::ChannelType &t : usc::kChannelTypes)
      if (t.helpIndex == channelType) return channel_template(define, t);
  const FixedTemplate &list = define ? kTypeDefineChannelWrong : kTypeAlterChannelWrong;
  return fill_in(list.text, list.slots, list.count);
}

}  // namespace

// Both pointers are used without a null test. The text is built completely before it is appended,
// so the context's buffer gets the whole template in one step.
extern "C" void uscReturnSyntaxText(PcfCommandContext *context, const uscSyntaxError *error) noexcept {
  xtrFNC_ENTRY(KJFN_uscReturnSyntaxText);
  // Assigned anew on each call, so the conversion asked for by one command does not carry over to
  // the next.
  conversionControl = (context->Flags & pcmFLAG_FORMATTER_16) != 0
                          ? xcsMSG_NO_PREFIX | xcsMSG_NO_NEWLINE | xcsMSG_CONVERT
                          : xcsMSG_NO_PREFIX | xcsMSG_NO_NEWLINE;
  // An index outside 0 to 14 is treated as not recognised. A verb of 20 becomes 0 and yields the
  // list of verbs; a bad object index yields the list of objects of its verb.
  const int32_t verb = error->VerbIndex < 0 || error->VerbIndex > 14 ? 0 : error->VerbIndex;
  const int32_t object = error->ObjectIndex < 0 || error->ObjectIndex > 14 ? 0 : error->ObjectIndex;
  // The function is noexcept and called through a C interface, so an exception that got out would
  // end the process.
  try {
    std::string text;
    // Decided before choose, whose two indexes cannot express the channel type. The same flag,
    // verb 2 or not, then picks DEFINE or ALTER.
    if (object == 8 && (verb == 2 || verb == 3)) {
      text = channel_help(verb == 2, error->ChannelTypeIndex);
    } else {
      const Choice c = choose(verb, object);
      switch (c.kind) {
        case Kind::Fixed: text = fill_in(c.fixed->text, c.fixed->slots, c.fixed->count); break;
        case Kind::Display: text = display_layout(*c.display); break;
        // Kind::Queue comes from verbs 2 and 3 alone, so anything other than 2 means ALTER here.
        case Kind::Queue: text = queue_template(verb == 2, c.object); break;
        case Kind::QMgr: text = qmgr_template(); break;
      }
    }
    usc::AppendText(context, text);
  } catch (...) {
    // Out of storage for the template: the message before it stands alone.
  }
  // The trace records 0 even after the catch; the function has no way to tell its caller that the
  // help is missing.
  xtrFNC_EXIT(KJFN_uscReturnSyntaxText, 0);
}
