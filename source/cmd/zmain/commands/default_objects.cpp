/*
 * The default system objects (default_objects.h): the table of the nineteen
 * objects with their attributes, the template of the default channel
 * definitions, and the define of each through the connection's internal
 * service call or the channel definition file.
 *
 * Records owned: none; the objects are the kernel's, the channel definitions
 * the channel library's. No lock is taken here. A run killed half-way leaves
 * the objects defined so far; the next run with replace on defines them all
 * again, so the create command's run is complete or repeatable.
 */
#include "default_objects.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "command_messages.h"
#include "ffst.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "messages.h"
#include "control/channel_services.h"
#include "trace.h"
#include "zst/internal_services.h"

namespace {

// Turns a constant table into define calls for queues, a process and a namelist, then writes
// channel definitions from one reused record. Two entry points drive it, one for the full set and
// one for the cluster-related subset. Each sets the replace switch first, walks its objects
// through attributes_of and zslDefine, then opens a channel file and passes a working copy to
// zslDefineChl. Failures go to zslCrDefObjsErrHandler and into a Counts that summary prints at the
// end. The order of the channel defines matters, because changes to the working copy carry over
// from one to the next.
constexpr uint16_t kComponent = 19;
constexpr uint32_t kDefineIndex = xtrFID_INDEX(KJFN_zslCreateDefaultObjects);
constexpr uint32_t kReposIndex = xtrFID_INDEX(KJFN_zslCreateReposObjects);
constexpr int32_t kObjectExists = 4001;

// The replace switch: set by each run, read by every define of that run.
bool replaceSwitch = false;

// One run's tally. An object that exists while replace is off enters none of the three, so the sum
// can be smaller than the number of objects tried.
struct Counts {
  uint32_t created = 0, replaced = 0, failed = 0;
};

enum class Kind { Local, Model, Alias, Remote, Process, Namelist };

// The four queue kinds share the low half 1 and differ in one higher bit; a process and a namelist
// have plain numbers.
constexpr uint32_t type_of(Kind k) {
  switch (k) {
    case Kind::Local: return 0x10001;
    case Kind::Remote: return 0x20001;
    case Kind::Alias: return 0x40001;
    case Kind::Model: return 0x80001;
    case Kind::Process: return 2;
    case Kind::Namelist: return 1024;
  }
  // Reached only for a value outside the enumerators; a new Kind needs its own case above, or its
  // objects would be defined with type 0.
  return 0;
}

// Serves both as a common value in kQueueInts and as a row's override of one.
struct Int {
  int32_t selector, value;
};

// The common values of a local queue, in the order the define receives them.
constexpr Int kQueueInts[] = {
    {KJIA_INHIBIT_GET, 0},           {KJIA_INHIBIT_PUT, 0},
    {KJIA_DEF_PRIORITY, 0},          {KJIA_DEF_PERSISTENCE, 0},
    {KJIA_MAX_Q_DEPTH, 5000},        {KJIA_MAX_MSG_LENGTH, 4194304},
    {KJIA_BACKOUT_THRESHOLD, 0},     {KJIA_SHAREABILITY, 1},
    {KJIA_DEF_INPUT_OPEN_OPTION, 2}, {KJIA_HARDEN_GET_BACKOUT, 1},
    {KJIA_MSG_DELIVERY_SEQUENCE, 0}, {KJIA_RETENTION_INTERVAL, 999999999},
    {KJIA_USAGE, 0},                 {KJIA_TRIGGER_CONTROL, 0},
    {KJIA_TRIGGER_TYPE, 0},          {KJIA_TRIGGER_DEPTH, 1},
    {KJIA_TRIGGER_MSG_PRIORITY, 0},  {KJIA_Q_DEPTH_HIGH_LIMIT, 80},
    {KJIA_Q_DEPTH_LOW_LIMIT, 20},    {KJIA_Q_DEPTH_MAX_EVENT, 1},
    {KJIA_Q_DEPTH_HIGH_EVENT, 0},    {KJIA_Q_DEPTH_LOW_EVENT, 0},
    {KJIA_Q_SERVICE_INTERVAL, 999999999}, {KJIA_Q_SERVICE_INTERVAL_EVENT, 0},
    {KJIA_DIST_LISTS, 0},            {KJIA_SCOPE, 1},
    {KJIA_DEF_BIND, 0},
};
// Adding or dropping an entry breaks the build until the count is changed too. A model queue sends
// 26 integers: these 27 less scope and default bind, plus the definition type.
static_assert(sizeof kQueueInts / sizeof kQueueInts[0] == 27, "27 integer attributes of a local queue");

struct Chars {
  int32_t selector;
  uint32_t length;
};
// Lengths are the fixed slot widths in the character buffer. For a local queue they add up to
// 64+48+48+48+64+48+48 = 368 bytes; a model queue leaves out the last two and sends 272.
constexpr Chars kQueueChars[] = {{KJCA_Q_DESC, 64},       {KJCA_PROCESS_NAME, 48},   {KJCA_BACKOUT_REQ_Q_NAME, 48},
                                 {KJCA_INITIATION_Q_NAME, 48}, {KJCA_TRIGGER_DATA, 64}, {KJCA_CLUSTER_NAME, 48},
                                 {KJCA_CLUSTER_NAMELIST, 48}};

// The differences are looked up through value_of for local and model queues alone, so a selector
// that attributes_of does not ask for has no effect. An initializer_list does not own its
// elements: they stay alive here because the table is at namespace scope, and a row built inside a
// function must not outlive it.
struct ObjectRow {
  const char *name;
  Kind kind;
  std::initializer_list<Int> differences;
  const char *description;
};

// The nineteen objects, in the order they are defined.
const ObjectRow kObjects[] = {
    {"SYSTEM.DEFAULT.LOCAL.QUEUE", Kind::Local, {{KJIA_TRIGGER_TYPE, 1}}, ""},
    {"SYSTEM.DEFAULT.MODEL.QUEUE", Kind::Model,
     {{KJIA_SHAREABILITY, 0}, {KJIA_DEF_INPUT_OPEN_OPTION, 4}, {KJIA_TRIGGER_TYPE, 1}, {KJIA_DEFINITION_TYPE, 3}},
     ""},
    {"SYSTEM.DEFAULT.ALIAS.QUEUE", Kind::Alias, {}, ""},
    {"SYSTEM.DEFAULT.REMOTE.QUEUE", Kind::Remote, {}, ""},
    {"SYSTEM.DEFAULT.INITIATION.QUEUE", Kind::Local, {{KJIA_MAX_Q_DEPTH, 1000}, {KJIA_MAX_MSG_LENGTH, 1000}},
     "Veltrane Default initiation queue"},
    {"SYSTEM.ADMIN.COMMAND.QUEUE", Kind::Local,
     {{KJIA_MAX_Q_DEPTH, 3000}, {KJIA_MAX_MSG_LENGTH, 9000}, {KJIA_SHAREABILITY, 0}, {KJIA_DEF_INPUT_OPEN_OPTION, 4}},
     "Veltrane administration command queue"},
    {"SYSTEM.TRAX.INITIATION.QUEUE", Kind::Local, {{KJIA_MAX_Q_DEPTH, 1000}, {KJIA_MAX_MSG_LENGTH, 1000}},
     "Veltrane Default TRAX initiation queue"},
    {"SYSTEM.KJSC.REPLY.QUEUE", Kind::Model,
     {{KJIA_MAX_Q_DEPTH, 3000},
      {KJIA_MAX_MSG_LENGTH, 9000},
      {KJIA_SHAREABILITY, 0},
      {KJIA_DEF_INPUT_OPEN_OPTION, 4},
      {KJIA_DEFINITION_TYPE, 3}},
     "KJSC reply queue"},
    {"SYSTEM.DEAD.LETTER.QUEUE", Kind::Local, {{KJIA_MAX_Q_DEPTH, 640000}}, "Veltrane default dead queue"},
    {"SYSTEM.DEFAULT.PROCESS", Kind::Process, {}, ""},
    {"SYSTEM.CHANNEL.INITQ", Kind::Local,
     {{KJIA_MAX_Q_DEPTH, 1000}, {KJIA_MAX_MSG_LENGTH, 2000}, {KJIA_SHAREABILITY, 0}, {KJIA_DEF_INPUT_OPEN_OPTION, 4}},
     "Veltrane Channel initiation queue"},
    {"SYSTEM.CHANNEL.SYNCQ", Kind::Local,
     {{KJIA_DEF_PERSISTENCE, 1}, {KJIA_MAX_Q_DEPTH, 20000}, {KJIA_MAX_MSG_LENGTH, 20000}, {KJIA_Q_DEPTH_LOW_LIMIT, 40}},
     "Veltrane Channel sync Queue"},
    {"SYSTEM.ADMIN.QMGR.EVENT", Kind::Local,
     {{KJIA_MAX_Q_DEPTH, 3000}, {KJIA_MAX_MSG_LENGTH, 9000}, {KJIA_SHAREABILITY, 0}, {KJIA_DEF_INPUT_OPEN_OPTION, 4}},
     "Veltrane Queue Manager related Event Queue"},
    {"SYSTEM.ADMIN.PERFM.EVENT", Kind::Local,
     {{KJIA_MAX_Q_DEPTH, 3000}, {KJIA_MAX_MSG_LENGTH, 9000}, {KJIA_SHAREABILITY, 0}, {KJIA_DEF_INPUT_OPEN_OPTION, 4}},
     "Veltrane performance related event Queue"},
    {"SYSTEM.ADMIN.CHANNEL.EVENT", Kind::Local,
     {{KJIA_MAX_Q_DEPTH, 3000}, {KJIA_MAX_MSG_LENGTH, 9000}, {KJIA_SHAREABILITY, 0}, {KJIA_DEF_INPUT_OPEN_OPTION, 4}},
     "Veltrane Channel related Event Queue"},
    {"SYSTEM.CLUSTER.TRANSMIT.QUEUE", Kind::Local, {{KJIA_USAGE, 1}, {KJIA_TRIGGER_TYPE, 1}}, ""},
    {"SYSTEM.CLUSTER.COMMAND.QUEUE", Kind::Local, {{KJIA_TRIGGER_TYPE, 1}}, ""},
    // The repository manager checkpoints the cluster cache only once more than 5000 object records
    // stand on this queue, beside its checkpoint messages and named records: a depth of 5000 would
    // fill the queue first and fail every cluster change from then on.
    {"SYSTEM.CLUSTER.REPOSITORY.QUEUE", Kind::Local, {{KJIA_TRIGGER_TYPE, 1}, {KJIA_MAX_Q_DEPTH, 640000}}, ""},
    {"SYSTEM.DEFAULT.NAMELIST", Kind::Namelist, {}, ""},
};
// The full run walks the whole table, so a new row is defined there at once; the subset run picks
// it up only when its name is also put in kReposObjects.
static_assert(sizeof kObjects / sizeof kObjects[0] == 19, "nineteen default objects");

// The objects the repository manager makes, by name, in its order.
constexpr const char *kReposObjects[] = {"SYSTEM.CHANNEL.SYNCQ",         "SYSTEM.CHANNEL.INITQ",
                                         "SYSTEM.CLUSTER.TRANSMIT.QUEUE", "SYSTEM.CLUSTER.COMMAND.QUEUE",
                                         "SYSTEM.CLUSTER.REPOSITORY.QUEUE", "SYSTEM.DEFAULT.NAMELIST"};

// The attribute arrays of one define.
struct Attributes {
  // Selectors of both sorts share one list, while values go to separate arrays. A value is matched
  // to its selector by position alone, so attributes_of adds all integers before the first text
  // and every push of a selector must come with its value.
  std::vector<int32_t> selectors, ints;
  std::string chars;

  void integer(int32_t selector, int32_t value) {
    selectors.push_back(selector);
    ints.push_back(value);
  }
  // Appends one fixed-width slot without a terminator. "KJSC reply queue" has 16 characters, so in
  // a 64-character slot it is followed by 48 blanks; an empty value gives a slot of blanks.
  void text(int32_t selector, uint32_t length, const char *value) {
    std::string slot(length, ' ');
    // Both counts are the same minimum, so the slot keeps its width and a longer value is cut. A
    // slot of another width would shift every text behind it.
    slot.replace(0, std::min<size_t>(std::strlen(value), length), value, std::min<size_t>(std::strlen(value), length));
    selectors.push_back(selector);
    chars += slot;
  }
};

int32_t value_of(const ObjectRow &row, int32_t selector, int32_t common) {
  for (const Int &d : row.differences)
    if (d.selector == selector) return d.value;
  return common;
}

// Builds the arrays in the order the kind's case lists them. A plain local queue ends with 34
// selectors, 27 integers and 368 characters.
Attributes attributes_of(const ObjectRow &row) {
  Attributes a;
  const auto description = [&](int32_t selector) { a.text(selector, 64, row.description); };
  switch (row.kind) {
    case Kind::Local:
    case Kind::Model:
      for (const Int &i : kQueueInts) {
        // The two attributes are dropped with their selectors, so the positions of the remaining
        // pairs still agree.
        if (row.kind == Kind::Model && (i.selector == KJIA_SCOPE || i.selector == KJIA_DEF_BIND)) continue;
        a.integer(i.selector, value_of(row, i.selector, i.value));
      }
      // Not among the common integers, since local queues do not send it. The 1 applies to a model
      // row without an override; both model rows in the table override it with 3.
      if (row.kind == Kind::Model) a.integer(KJIA_DEFINITION_TYPE, value_of(row, KJIA_DEFINITION_TYPE, 1));
      for (const Chars &c : kQueueChars) {
        if (row.kind == Kind::Model && (c.selector == KJCA_CLUSTER_NAME || c.selector == KJCA_CLUSTER_NAMELIST))
          continue;
        // The description is the one text taken from the row; the other slots are blank.
        if (c.selector == KJCA_Q_DESC) description(c.selector);
        else a.text(c.selector, c.length, "");
      }
      break;
    case Kind::Alias:
      // Alias, remote and process kinds use fixed values here and never consult the row's
      // differences.
      for (int32_t s : {KJIA_INHIBIT_GET, KJIA_INHIBIT_PUT, KJIA_DEF_PRIORITY, KJIA_DEF_PERSISTENCE})
        a.integer(s, 0);
      a.integer(KJIA_SCOPE, 1);
      a.integer(KJIA_DEF_BIND, 0);
      description(KJCA_Q_DESC);
      for (int32_t s : {KJCA_BASE_Q_NAME, KJCA_CLUSTER_NAME, KJCA_CLUSTER_NAMELIST}) a.text(s, 48, "");
      break;
    case Kind::Remote:
      for (int32_t s : {KJIA_INHIBIT_PUT, KJIA_DEF_PRIORITY, KJIA_DEF_PERSISTENCE}) a.integer(s, 0);
      a.integer(KJIA_SCOPE, 1);
      a.integer(KJIA_DEF_BIND, 0);
      description(KJCA_Q_DESC);
      for (int32_t s : {KJCA_REMOTE_Q_NAME, KJCA_REMOTE_Q_MGR_NAME, KJCA_XMIT_Q_NAME, KJCA_CLUSTER_NAME,
                        KJCA_CLUSTER_NAMELIST})
        a.text(s, 48, "");
      break;
    case Kind::Process:
      a.integer(KJIA_APPL_TYPE, 6);
      description(KJCA_PROCESS_DESC);
      a.text(KJCA_APPL_ID, 256, "");
      a.text(KJCA_USER_DATA, 128, "");
      a.text(KJCA_ENV_DATA, 128, "");
      break;
    case Kind::Namelist: {
      description(KJCA_NAMELIST_DESC);
      // An empty list: no names, each of 48 characters.
      const int32_t list[2] = {0, 48};
      // Added by hand because text() would stop at the first zero byte and pad with blanks. The
      // list is its raw header, a count of 0 and a name length of 48, in the machine's byte order.
      a.selectors.push_back(KJCA_NAMES);
      // The explicit size keeps the zero bytes. A namelist thus sends 2 selectors, no integers and
      // 64+8 = 72 character bytes.
      a.chars.append(reinterpret_cast<const char *>(list), sizeof list);
      break;
    }
  }
  return a;
}

// The result is dropped on purpose of flow: a message that cannot be shown does not change the
// outcome of a run.
void show(ReturnCode code, MessageInserts inserts) { (void)oooDisplayMessage(code, inserts); }

// Defines one object; a failure is counted and written to the error log.
void zslDefine(KJHCONN hconn, SubpoolHandle subpool, const char *qmName, Counts *counts, const ObjectRow &row) {
  // Built once and kept for the whole method, because the define call gets pointers into these
  // arrays and may be made twice.
  Attributes a = attributes_of(row);
  ObjectSelector s{};
  std::memcpy(s.StrucId, zsqOBJECT_SELECTOR_EYE, 4);
  s.Version = zsqOBJECT_SELECTOR_VERSION;
  s.ObjectType = type_of(row.kind);
  std::memset(s.ObjectName, ' ', sizeof s.ObjectName);
  // Names are blank-padded and carry no terminator, so the field is filled with blanks first. The
  // length is not checked: a name in the table must fit the field.
  std::memcpy(s.ObjectName, row.name, std::strlen(row.name));
  std::memset(s.AlternateUser.UserIdentifier, ' ', sizeof s.AlternateUser.UserIdentifier);
  char like[48];
  std::memset(like, ' ', sizeof like);
  std::vector<int32_t> errors(a.selectors.size(), 0);
  // One attempt with the given options; everything but the options is the same for the first try
  // and the replacing one.
  const auto define = [&](int32_t options) {
    int32_t cc = 0, rs = 0;
    lpiSPIDefine(hconn, options, &s, like, static_cast<int32_t>(a.selectors.size()), a.selectors.data(),
                 static_cast<int32_t>(a.ints.size()), a.ints.data(), static_cast<int32_t>(a.chars.size()),
                 a.chars.data(), errors.data(), &cc, &rs);
    // Any completion code other than OK counts as a failure, a warning included. A missing reason
    // becomes the unexpected error, so that a failed call can never be taken for the 0 that means
    // success.
    return cc == KJCC_OK ? 0 : rs != 0 ? rs : KJRC_UNEXPECTED_ERROR;
  };
  // The first try never replaces. That is how a new object is told from an existing one and
  // counted as created rather than replaced.
  int32_t reason = define(lpiOPTION_NONE);
  if (reason == 0) {
    ++counts->created;
    return;
  }
  if (reason == kObjectExists) {
    // An existing object is left as it is, without a count or a message.
    if (!replaceSwitch) return;
    // The second result overwrites the "exists" reason, so a failed replacement is logged below
    // under its own code.
    if ((reason = define(lpiOPTION_REPLACE)) == 0) {
      ++counts->replaced;
      return;
    }
  }
  ++counts->failed;
  (void)zslCrDefObjsErrHandler(subpool, qmName, static_cast<ReturnCode>(reason), row.name);
}

// The default channel definition every default channel starts from: the
// channels' own template (TCP, blank texts, six empty exit lists).
ChannelDefinitionRecord channel_template() {
  ChannelDefinitionRecord d;
  rriTemplateDefinition(&d);
  return d;
}

// Defines one channel from the working copy: read first, write unless it exists and replace is off.
void zslDefineChl(SubpoolHandle subpool, const char *qmName, Counts *counts, ChannelWorkArea *wa, ChannelDefFile *file,
                  const char *name, int32_t type, ChannelDefinitionRecord *copy) {
  // Room for exactly 20 characters and no terminator. SYSTEM.DEF.REQUESTER and
  // SYSTEM.AUTO.RECEIVER fill it completely; a longer name would overrun it.
  char padded[20];
  std::memset(padded, ' ', sizeof padded);
  std::memcpy(padded, name, std::strlen(name));
  // Receives the stored definition with room behind the record. Only the return code of the read
  // is used, to learn whether the channel exists; the contents are discarded.
  struct {
    ChannelDefinitionRecord record;
    uint8_t exits[4096];
  } read{};
  // The length is passed as 16 bits, so the buffer must stay below 65536 bytes.
  uint16_t length = sizeof read;
  const ReturnCode found = rrxReadChannelDef(file, padded, 0, &length, &read, wa);
  bool exists = false;
  // A truncated read still proves that the channel is there, so a definition too long for the
  // buffer is no failure.
  if (found == 0 || found == rrcW_TRUNCATED) {
    exists = true;
  } else if (found != rrcE_CHANNEL_NOT_FOUND) {
    ++counts->failed;
    (void)zslCrDefObjsErrHandler(subpool, qmName, found, name);
    // With any other read error it is unknown whether the channel exists, so nothing is written
    // over it.
    return;
  }
  if (exists && !replaceSwitch) return;
  // The copy belongs to the caller and is shared by its defines. Type and name are set afresh
  // here, while every other field keeps what the caller or an earlier step left in it.
  copy->ChannelType = type;
  if (type == rrxCT_CLUSRCVR || type == rrxCT_CLUSSDR) copy->MCAType = 2;
  std::memcpy(copy->ChannelName, padded, sizeof padded);
  const ReturnCode written = rrxWriteChannelDef(file, copy, wa);
  // Put back before the result is examined, so that the next channel does not inherit the cluster
  // channels' 2, whether or not the write worked.
  copy->MCAType = 1;
  if (written != 0) {
    ++counts->failed;
    (void)zslCrDefObjsErrHandler(subpool, qmName, written, name);
  } else if (exists) {
    ++counts->replaced;
  } else {
    ++counts->created;
  }
}

// Blanks the whole field first, so no tail of an earlier, longer text remains; an empty text
// clears it. The text must fit the field.
void set_description(ChannelDefinitionRecord *d, const char *text) {
  std::memset(d->Description, ' ', sizeof d->Description);
  std::memcpy(d->Description, text, std::strlen(text));
}

// The work area must be prepared before the channel file is opened, and it is then handed to every
// channel call of the run.
void prepare_work_area(ChannelWorkArea *wa, KJHCONN hconn, const char *qmName) {
  rrxInitWorkArea(wa, qmName);
  wa->Hconn = static_cast<int32_t>(hconn);
  int32_t cc = 0, rs = 0;
  SubpoolHandle pool = xcsIC_NULL_SUBPOOL;
  lpiQueryHpool(hconn, &pool, &cc, &rs);
  // When the query fails, the subpool set by the initialisation stays and the run goes on.
  if (cc == KJCC_OK) wa->Subpool = pool;
}

// An open that failed: its own message, then the failure against the first channel of the file.
void open_failed(SubpoolHandle subpool, const char *qmName, ChannelWorkArea *wa, ReturnCode rc, const char *first) {
  (void)rrxReportError(subpool, &wa->Error, 0);
  (void)zslCrDefObjsErrHandler(subpool, qmName, rc, first);
}

void summary(SubpoolHandle subpool, const Counts &counts, int32_t quiet) {
  char failed[16];
  // The failed count travels as text because the inserts are built here from two numbers followed
  // by strings. Ten digits, the longest 32-bit value, and the terminator fit in 16 bytes.
  std::snprintf(failed, sizeof failed, "%u", counts.failed);
  const MessageInserts inserts = xcsInserts(counts.created, counts.replaced, failed);
  if (quiet == 0) show(zrc_CSPRC_DEF_OBJS_CREATED, inserts);
  (void)oooStoreMsgInErrLog(subpool, zrc_CSPRC_DEF_OBJS_CREATED, inserts);
  // Shown only when something failed, after the counts; the log entry above is written even when
  // quiet.
  if (quiet == 0 && counts.failed != 0) show(zrc_CSPRC_DEF_OBJS_WAIT_MSG2, xcsInserts());
}

const ObjectRow &row_named(const char *name) {
  for (const ObjectRow &row : kObjects)
    if (std::strcmp(row.name, name) == 0) return row;
  // An unknown name yields the first row, the default local queue, not an error. Names in
  // kReposObjects must therefore match the table exactly.
  return kObjects[0];
}

// Tests a single severity bit: a nonzero code without it is not treated as an error by the
// callers, which use this for the result of closing a file.
bool error_class(ReturnCode rc) { return (static_cast<uint32_t>(rc) & 0x20000000u) != 0; }

}  // namespace

// Picks the message by reason and hands the reason back unchanged. Reasons come from both the
// define calls and the channel file calls; one without a case gets the general message, which
// still carries the number.
extern "C" ReturnCode zslCrDefObjsErrHandler(SubpoolHandle subpool, const char *qmName, ReturnCode reason,
                                             const char *objectName) noexcept {
  xtrFNC_ENTRY(KJFN_zslCrDefObjsErrHandler);
  ReturnCode message = zrc_CSPRC_DEF_OBJS_ENEXP_ERROR;
  switch (reason) {
    case KJRC_CONNECTION_BROKEN: message = zrc_CSPRC_DEF_OBJS_CON_BROKE_ERR; break;
    case KJRC_NOT_AUTHORIZED: message = zrc_CSPRC_DEF_OBJS_AUT_ERROR; break;
    case KJRC_STORAGE_NOT_AVAILABLE: message = zrc_CSPRC_DEF_OBJS_NO_STOR_ERROR; break;
    case KJRC_OBJECT_DAMAGED: message = zrc_CSPRC_DEF_OBJS_DAMAGE_ERROR; break;
    case rrcE_FILE_ERROR: message = zrc_CSPRC_DEF_OBJS_CHAN_DEF_F_ERR; break;
    case rrcE_FILE_CORRUPT: message = zrc_CSPRC_DEF_OBJS_CHAN_DEF_R_ERR; break;
    case rrcE_FILE_NOT_FOUND: message = zrc_CSPRC_DEF_OBJS_NO_CHAN_D_ERR; break;
    default: break;
  }
  (void)xcsDisplayMessageForSubpool(
      subpool, message,
      xcsInserts(static_cast<uint32_t>(reason), static_cast<uint32_t>(reason), "", objectName, qmName),
      xcsDEST_ERRLOG_10);
  xtrFNC_EXIT(KJFN_zslCrDefObjsErrHandler, reason);
  return reason;
}

// The return value reflects the client channel table alone. Failures of single objects and of the
// other channel file show up in the counts and the log while the result stays 0. On an empty queue
// manager with no failure the summary gives 29 created: 19 objects, 9 channels and the client
// channel.
extern "C" ReturnCode zslCreateDefaultObjects(KJHCONN hconn, SubpoolHandle subpool, const char *qmName,
                                              int32_t quiet, int32_t replace) noexcept {
  xtrFNC_ENTRY(KJFN_zslCreateDefaultObjects);
  ReturnCode rc = 0;
  Counts counts;
  // Must come before the first define, as the static still holds the value of an earlier run in
  // the same process.
  replaceSwitch = replace != 0;
  if (quiet == 0) show(zrc_CSPRC_DEF_OBJS_WAIT_MSG1, xcsInserts(0, 0, qmName));
  for (const ObjectRow &row : kObjects) zslDefine(hconn, subpool, qmName, &counts, row);

  ChannelWorkArea wa;
  prepare_work_area(&wa, hconn, qmName);
  ChannelDefFile *file = nullptr;
  const ReturnCode opened = rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &file, &wa);
  if (opened != 0) {
    open_failed(subpool, qmName, &wa, opened, "SYSTEM.DEF.SENDER");
    // Stands for the nine channels defined in the other branch, none of which is tried: four in
    // the loop and five after it. Adding a channel there means changing this number.
    counts.failed += 9;
  } else {
    ChannelDefinitionRecord copy = channel_template();
    const struct {
      const char *name;
      int32_t type;
    } first[] = {{"SYSTEM.DEF.SENDER", rrxCT_SENDER},
                 {"SYSTEM.DEF.SERVER", rrxCT_SERVER},
                 {"SYSTEM.DEF.RECEIVER", rrxCT_RECEIVER},
                 {"SYSTEM.DEF.REQUESTER", rrxCT_REQUESTER}};
    for (const auto &c : first) zslDefineChl(subpool, qmName, &counts, &wa, file, c.name, c.type, &copy);
    // The blanked user identifier stays in the copy for all the channels that follow.
    std::memset(copy.MCAUserIdentifier, ' ', sizeof copy.MCAUserIdentifier);
    zslDefineChl(subpool, qmName, &counts, &wa, file, "SYSTEM.DEF.SVRCONN", rrxCT_SVRCONN, &copy);
    set_description(&copy, "Auto-defined by");
    zslDefineChl(subpool, qmName, &counts, &wa, file, "SYSTEM.AUTO.RECEIVER", rrxCT_RECEIVER, &copy);
    // The description belongs to the automatic channels alone, so it is cleared after use;
    // otherwise the next channels written from this copy would carry it.
    set_description(&copy, "");
    std::memset(copy.MCAUserIdentifier, ' ', sizeof copy.MCAUserIdentifier);
    set_description(&copy, "Auto-defined by");
    zslDefineChl(subpool, qmName, &counts, &wa, file, "SYSTEM.AUTO.SVRCONN", rrxCT_SVRCONN, &copy);
    set_description(&copy, "");
    zslDefineChl(subpool, qmName, &counts, &wa, file, "SYSTEM.DEF.CLUSSDR", rrxCT_CLUSSDR, &copy);
    zslDefineChl(subpool, qmName, &counts, &wa, file, "SYSTEM.DEF.CLUSRCVR", rrxCT_CLUSRCVR, &copy);
    const ReturnCode closed = rrxCloseChannelDef(file, &wa);
    if (error_class(closed))
      xcsFFST(kComponent, kDefineIndex, 23, closed, xcsInserts(static_cast<uint32_t>(closed)), nullptr, 0, 0);
  }

  // Cleared so that the second open does not start with the handle of the file just closed.
  file = nullptr;
  const ReturnCode table = rrxOpenChannelDef(rrxOPEN_UPDATE, 0, rrxCLIENT_TABLE, &file, &wa);
  if (table != 0) {
    open_failed(subpool, qmName, &wa, table, "SYSTEM.DEF.CLNTCONN");
    ++counts.failed;
    rc = table;
  } else {
    // A fresh template, so nothing changed for the earlier channels reaches the client channel.
    ChannelDefinitionRecord copy = channel_template();
    zslDefineChl(subpool, qmName, &counts, &wa, file, "SYSTEM.DEF.CLNTCONN", rrxCT_CLNTCONN, &copy);
    const ReturnCode closed = rrxCloseChannelDef(file, &wa);
    if (error_class(closed)) {
      xcsFFST(kComponent, kDefineIndex, 25, closed, xcsInserts(static_cast<uint32_t>(closed)), nullptr, 0, 0);
      rc = KJRC_UNEXPECTED_ERROR;
    }
  }

  summary(subpool, counts, quiet);
  if (quiet == 0) show(zrc_CSPRC_DEF_OBJS_COMPLETING, xcsInserts());
  if (rc == KJRC_UNEXPECTED_ERROR)
    xcsFFST(kComponent, kDefineIndex, 25, static_cast<uint32_t>(rc), xcsInserts(static_cast<uint32_t>(rc)), nullptr,
            0, 0);
  (void)rrxReleaseStatusTable(&wa);
  xtrFNC_EXIT(KJFN_zslCreateDefaultObjects, rc);
  return rc;
}

// Uses the same rows and the same define steps as the full run, so both give an object the same
// attributes. Unlike there, a failed open of the channel definition file becomes the return value.
extern "C" ReturnCode zslCreateReposObjects(KJHCONN hconn, SubpoolHandle subpool, const char *qmName, int32_t quiet,
                                            int32_t replace) noexcept {
  xtrFNC_ENTRY(KJFN_zslCreateReposObjects);
  ReturnCode rc = 0;
  Counts counts;
  replaceSwitch = replace != 0;
  if (quiet == 0) show(zrc_CSPRC_DEF_OBJS_WAIT_MSG1, xcsInserts(0, 0, qmName));
  for (const char *name : kReposObjects) zslDefine(hconn, subpool, qmName, &counts, row_named(name));
  ChannelWorkArea wa;
  prepare_work_area(&wa, hconn, qmName);
  ChannelDefFile *file = nullptr;
  const ReturnCode opened = rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &file, &wa);
  if (opened != 0) {
    // The two cluster channels are then neither defined nor counted.
    open_failed(subpool, qmName, &wa, opened, "SYSTEM.DEF.SENDER");
    // The summary still follows: with all six objects created and the open failed, it reports 6
    // created and 0 failed, and the return code alone tells the caller.
    rc = opened;
  } else {
    ChannelDefinitionRecord copy = channel_template();
    zslDefineChl(subpool, qmName, &counts, &wa, file, "SYSTEM.DEF.CLUSSDR", rrxCT_CLUSSDR, &copy);
    zslDefineChl(subpool, qmName, &counts, &wa, file, "SYSTEM.DEF.CLUSRCVR", rrxCT_CLUSRCVR, &copy);
    const ReturnCode closed = rrxCloseChannelDef(file, &wa);
    if (error_class(closed)) {
      xcsFFST(kComponent, kReposIndex, 23, closed, xcsInserts(static_cast<uint32_t>(closed)), nullptr, 0, 0);
      // A failed close replaces the 0 although both defines may have been counted as successful.
      rc = KJRC_UNEXPECTED_ERROR;
    }
  }
  summary(subpool, counts, quiet);
  if (rc == KJRC_UNEXPECTED_ERROR)
    xcsFFST(kComponent, kReposIndex, 23, static_cast<uint32_t>(rc), xcsInserts(static_cast<uint32_t>(rc)), nullptr, 0,
            0);
  (void)rrxReleaseStatusTable(&wa);
  xtrFNC_EXIT(KJFN_zslCreateReposObjects, rc);
  return rc;
}
