/*
 * The attribute selector table and the record helpers of attribute_records.h.
 *
 * The table is built at compile time from the record structures themselves:
 * each field reference takes its offset and width with offsetof and sizeof,
 * so the table cannot drift from the layout, and the static_asserts below
 * check the table's own rules (ascending numbers, integer fields 4 bytes
 * wide, character lengths equal to their fields' widths, the published
 * counts).
 *
 * No state, no locks.
 */
#include <cstring>
#include <initializer_list>

#include "kjmc.h"
#include "lqm/admin/attribute_records.h"
#include "persistence_interface.h"

namespace {

// Says where one selector's value lives in one kind of record. The field macros below build it and
// entry() unpacks it, using kind as an array index, so kind has to be a kqaREC_ index and not a
// kqaK_ mask bit.
struct FieldRef {
  uint8_t kind;
  uint16_t offset;
  uint16_t width;
};

// The casts narrow size_t to 16 bits without complaint, so a record has to stay small enough for
// its offsets to fit, and no real field may sit at the offset value kqaNO_FIELD.
#define KQA_FIELD(kind, Type, member) \
  FieldRef { kind, static_cast<uint16_t>(offsetof(Type, member)), static_cast<uint16_t>(sizeof(Type::member)) }
// Serves model queues as well: they have no record index of their own, and kqaRecordKindOf maps
// kqaK_MODEL to kqaREC_LOCAL.
#define L_(m) KQA_FIELD(kqaREC_LOCAL, LocalQAttrs, m)
#define A_(m) KQA_FIELD(kqaREC_ALIAS, AliasQAttrs, m)
#define R_(m) KQA_FIELD(kqaREC_REMOTE, RemoteQAttrs, m)
#define P_(m) KQA_FIELD(kqaREC_PROCESS, ProcessAttrs, m)
#define N_(m) KQA_FIELD(kqaREC_NAMELIST, NamelistAttrs, m)
#define QM_(m) KQA_FIELD(kqaREC_QMGR, QMgrAttrs, m)
// A field of the queue common part: the same bytes in the local, alias and remote records.
#define Q_(m)                                                                                       \
  KQA_FIELD(kqaREC_LOCAL, QueueAttrsCommon, m), KQA_FIELD(kqaREC_ALIAS, QueueAttrsCommon, m),       \
      KQA_FIELD(kqaREC_REMOTE, QueueAttrsCommon, m)

// These masks hold one bit for each kind of object and are or-ed together in the last three
// columns of the table. They are a different numbering from the kqaREC_ indices, which pick an
// element of Offset and Width.
constexpr uint8_t kL = kqaK_LOCAL | kqaK_MODEL; /* "L" of the inquire column */
constexpr uint8_t kQ = kqaK_QUEUES;
constexpr uint8_t kA = kqaK_ALIAS;
constexpr uint8_t kR = kqaK_REMOTE;
constexpr uint8_t kP = kqaK_PROCESS;
constexpr uint8_t kN = kqaK_NAMELIST;
constexpr uint8_t kQM = kqaK_QMGR;
// Kept apart from kL so that a row can treat models differently when setting. KJIA_SCOPE, for
// example, is inquired with kL | kA | kR but set with kLoc | kA | kR, which leaves model queues
// out.
constexpr uint8_t kLoc = kqaK_LOCAL; /* "L" of the set column: local queues only */
constexpr uint8_t kM = kqaK_MODEL;
// An empty mask: no kind of object allows the operation. KJIA_CURRENT_Q_DEPTH has it in both set
// columns, so it can only be inquired.
constexpr uint8_t kNo = 0;

// Turns one readable row into a kqaSelector during compilation. A row may list no fields at all,
// as KJIA_COMMAND_LEVEL and KJCA_NAMES do; every Offset then stays kqaNO_FIELD, and code using the
// row must get the value some other way than by offset.
constexpr kqaSelector entry(int32_t selector, const char *attribute, const char *keyword, uint16_t length,
                            std::initializer_list<FieldRef> fields, uint8_t inquire, uint8_t appSet,
                            uint8_t adminSet) {
  // The initializer is positional, so its order has to follow the member order of kqaSelector. The
  // two empty braces zero Offset and Width.
  kqaSelector s{selector, attribute, keyword, length, {}, {}, inquire, appSet, adminSet};
  // Zero would read as a genuine field at the start of the record, so absence needs its own mark.
  // It has to be set before the loop below fills in the kinds that do have the field.
  for (uint16_t &o : s.Offset) o = kqaNO_FIELD;
  for (const FieldRef &f : fields) {
    // Each kind has one slot, so a second field of the same kind would replace the first.
    // KJIA_MAX_MSG_LENGTH lists a queue manager and a local field: it ends with 244 under
    // kqaREC_QMGR, 272 under kqaREC_LOCAL and kqaNO_FIELD elsewhere.
    s.Offset[f.kind] = f.offset;
    s.Width[f.kind] = f.width;
  }
  return s;
}

// The selector numbers are the public ones of kjmc.h: an application and the
// queue manager cannot disagree on them.
constexpr kqaSelector kTable[] = {
    // Integer selectors.
    entry(KJIA_APPL_TYPE, "ApplicationType", "APPLTYPE", 0, {P_(ApplicationType)}, kP, kNo, kP),
    entry(KJIA_CODED_CHAR_SET_ID, "QMgrCCSID", "CCSID", 0, {QM_(QMgrCCSID)}, kQM, kNo, kQM),
    entry(KJIA_CURRENT_Q_DEPTH, "CurrentDepth", "CURDEPTH", 0, {L_(CurrentDepth)}, kL, kNo, kNo),
    entry(KJIA_DEF_INPUT_OPEN_OPTION, "DefaultShareOption", "DEFSOPT", 0, {L_(DefaultShareOption)}, kL, kNo, kLoc | kM),
    entry(KJIA_DEF_PERSISTENCE, "DefaultPersistence", "DEFPSIST", 0, {Q_(DefaultPersistence)}, kQ, kNo, kQ),
    entry(KJIA_DEF_PRIORITY, "DefaultPriority", "DEFPRTY", 0, {Q_(DefaultPriority)}, kQ, kNo, kQ),
    entry(KJIA_DEFINITION_TYPE, "DefinitionKind", "DEFTYPE", 0, {L_(DefinitionKind)}, kL, kNo, kLoc | kM),
    entry(KJIA_HARDEN_GET_BACKOUT, "HardenBackout", "HARDENBO", 0, {L_(HardenBackout)}, kL, kNo, kLoc | kM),
    entry(KJIA_INHIBIT_GET, "GetInhibited", "GET", 0,
          {KQA_FIELD(kqaREC_LOCAL, QueueAttrsCommon, GetInhibited),
           KQA_FIELD(kqaREC_ALIAS, QueueAttrsCommon, GetInhibited)},
          kL | kA, kLoc | kM | kA, kLoc | kM | kA),
    entry(KJIA_INHIBIT_PUT, "PutInhibited", "PUT", 0, {Q_(PutInhibited)}, kQ, kQ, kQ),
    entry(KJIA_MAX_HANDLES, "HandleLimit", "MAXHANDS", 0, {QM_(HandleLimit)}, kQM, kNo, kQM),
    entry(KJIA_USAGE, "QueueUsage", "USAGE", 0, {L_(QueueUsage)}, kL, kNo, kLoc | kM),
    entry(KJIA_MAX_MSG_LENGTH, "MaxMessageLength", "MAXMSGL", 0, {QM_(MaxMessageLength), L_(MaxMessageLength)},
          kQM | kL, kNo, kQM | kLoc | kM),
    entry(KJIA_MAX_PRIORITY, "HighestPriority", "MAXPRTY", 0, {QM_(HighestPriority)}, kQM, kNo, kNo),
    entry(KJIA_MAX_Q_DEPTH, "MaxDepth", "MAXDEPTH", 0, {L_(MaxDepth)}, kL, kNo, kLoc | kM),
    entry(KJIA_MSG_DELIVERY_SEQUENCE, "DeliverySequence", "MSGDLVSQ", 0, {L_(DeliverySequence)}, kL, kNo, kLoc | kM),
    entry(KJIA_OPEN_INPUT_COUNT, "InputOpenCount", "IPPROCS", 0, {L_(InputOpenCount)}, kL, kNo, kNo),
    entry(KJIA_OPEN_OUTPUT_COUNT, "OutputOpenCount", "OPPROCS", 0, {L_(OutputOpenCount)}, kL, kNo, kNo),
    entry(KJIA_NAME_COUNT, "NameCount", "NAMCOUNT", 0, {N_(NameCount)}, kN, kNo, kNo),
    entry(KJIA_Q_TYPE, "QueueType", "TYPE", 0, {Q_(QueueType)}, kQ, kNo, kNo),
    entry(KJIA_RETENTION_INTERVAL, "RetentionPeriod", "RETINTVL", 0, {L_(RetentionPeriod)}, kL, kNo, kLoc | kM),
    entry(KJIA_BACKOUT_THRESHOLD, "BackoutLimit", "BOTHRESH", 0, {L_(BackoutLimit)}, kL, kNo, kLoc | kM),
    entry(KJIA_SHAREABILITY, "Shareable", "SHARE", 0, {L_(Shareable)}, kL, kNo, kLoc | kM),
    entry(KJIA_TRIGGER_CONTROL, "TriggerEnabled", "TRIGGER", 0, {L_(TriggerEnabled)}, kL, kLoc | kM, kLoc | kM),
    entry(KJIA_TRIGGER_INTERVAL, "TriggerIntervalSetting", "TRIGINT", 0, {QM_(TriggerIntervalSetting)}, kQM, kNo, kQM),
    entry(KJIA_TRIGGER_MSG_PRIORITY, "TriggerMessagePriority", "TRIGMPRI", 0, {L_(TriggerMessagePriority)}, kL,
          kLoc | kM, kLoc | kM),
    entry(KJIA_TRIGGER_TYPE, "TriggerKind", "TRIGTYPE", 0, {L_(TriggerKind)}, kL, kLoc | kM, kLoc | kM),
    entry(KJIA_TRIGGER_DEPTH, "TriggerThreshold", "TRIGDPTH", 0, {L_(TriggerThreshold)}, kL, kLoc | kM, kLoc | kM),
    entry(KJIA_SYNCPOINT, "SyncPointAvailable", "SYNCPT", 0, {QM_(SyncPointAvailable)}, kQM, kNo, kNo),
    entry(KJIA_COMMAND_LEVEL, "CommandSetLevel", "CMDLEVEL", 0, {}, kQM, kNo, kNo),
    entry(KJIA_PLATFORM, "PlatformCode", "PLATFORM", 0, {QM_(PlatformCode)}, kQM, kNo, kNo),
    entry(KJIA_MAX_UNCOMMITTED_MSGS, "UncommittedLimit", "MAXUMSGS", 0, {QM_(UncommittedLimit)}, kQM, kNo, kQM),
    entry(KJIA_DIST_LISTS, "DistListCapable", "DISTL", 0, {QM_(DistListCapable), L_(DistListCapable)}, kQM | kL,
          kLoc | kM, kLoc | kM),
    entry(KJIA_Q_DEPTH_HIGH_LIMIT, "DepthHighPercent", "QDEPTHHI", 0, {L_(DepthHighPercent)}, kL, kNo, kLoc | kM),
    entry(KJIA_Q_DEPTH_LOW_LIMIT, "DepthLowPercent", "QDEPTHLO", 0, {L_(DepthLowPercent)}, kL, kNo, kLoc | kM),
    entry(KJIA_Q_DEPTH_MAX_EVENT, "DepthMaxEventEnabled", "QDPMAXEV", 0, {L_(DepthMaxEventEnabled)}, kL, kNo,
          kLoc | kM),
    entry(KJIA_Q_DEPTH_HIGH_EVENT, "DepthHighEventEnabled", "QDPHIEV", 0, {L_(DepthHighEventEnabled)}, kL, kNo,
          kLoc | kM),
    entry(KJIA_Q_DEPTH_LOW_EVENT, "DepthLowEventEnabled", "QDPLOEV", 0, {L_(DepthLowEventEnabled)}, kL, kNo, kLoc | kM),
    entry(KJIA_SCOPE, "NameScope", "SCOPE", 0, {Q_(NameScope)}, kL | kA | kR, kNo, kLoc | kA | kR),
    entry(KJIA_Q_SERVICE_INTERVAL_EVENT, "ServiceIntervalEvent", "QSVCIEV", 0, {L_(ServiceIntervalEvent)}, kL, kNo,
          kLoc | kM),
    entry(KJIA_AUTHORITY_EVENT, "AuthorityEvents", "AUTHOREV", 0, {QM_(AuthorityEvents)}, kQM, kNo, kQM),
    entry(KJIA_INHIBIT_EVENT, "InhibitEvents", "INHIBTEV", 0, {QM_(InhibitEvents)}, kQM, kNo, kQM),
    entry(KJIA_LOCAL_EVENT, "LocalEvents", "LOCALEV", 0, {QM_(LocalEvents)}, kQM, kNo, kQM),
    entry(KJIA_REMOTE_EVENT, "RemoteEvents", "REMOTEEV", 0, {QM_(RemoteEvents)}, kQM, kNo, kQM),
    entry(KJIA_START_STOP_EVENT, "StartStopEvents", "STRSTPEV", 0, {QM_(StartStopEvents)}, kQM, kNo, kQM),
    entry(KJIA_PERFORMANCE_EVENT, "PerformanceEvents", "PERFMEV", 0, {QM_(PerformanceEvents)}, kQM, kNo, kQM),
    entry(KJIA_Q_SERVICE_INTERVAL, "ServiceInterval", "QSVCINT", 0, {L_(ServiceInterval)}, kL, kNo, kLoc | kM),
    entry(KJIA_CHANNEL_AUTO_DEF, "ChannelAutoDefine", "CHAD", 0, {QM_(ChannelAutoDefine)}, kQM, kNo, kQM),
    entry(KJIA_CHANNEL_AUTO_DEF_EVENT, "ChannelAutoDefineEvents", "CHADEV", 0, {QM_(ChannelAutoDefineEvents)}, kQM, kNo,
          kQM),
    entry(KJIA_CLUSTER_WORKLOAD_LENGTH, "WorkloadLength", "CLWLLEN", 0, {QM_(WorkloadLength)}, kQM, kNo, kQM),
    entry(KJIA_DEF_BIND, "DefaultBinding", "DEFBIND", 0, {Q_(DefaultBinding)}, kQ, kLoc | kA | kR, kLoc | kA | kR),
    // Character selectors.
    entry(KJCA_APPL_ID, "ApplicationId", "APPLICID", KJ_APPL_ID_LENGTH, {P_(ApplicationId)}, kP, kNo, kP),
    entry(KJCA_BASE_Q_NAME, "TargetQueueName", "TARGQ", KJ_Q_NAME_LENGTH, {A_(TargetQueueName)}, kA, kNo, kA),
    entry(KJCA_COMMAND_INPUT_Q_NAME, "CommandQueueName", "COMMANDQ", KJ_Q_NAME_LENGTH, {QM_(CommandQueueName)}, kQM,
          kNo, kNo),
    entry(KJCA_CREATION_DATE, "CreationDate", "CRDATE", KJ_CREATION_DATE_LENGTH, {QM_(CreationDate), L_(CreationDate)},
          kQM | kL, kNo, kNo),
    entry(KJCA_CREATION_TIME, "CreationTime", "CRTIME", KJ_CREATION_TIME_LENGTH, {QM_(CreationTime), L_(CreationTime)},
          kQM | kL, kNo, kNo),
    entry(KJCA_DEAD_LETTER_Q_NAME, "DeadLetterQueueName", "DEADQ", KJ_Q_NAME_LENGTH, {QM_(DeadLetterQueueName)}, kQM,
          kNo, kQM),
    entry(KJCA_ENV_DATA, "EnvironmentData", "ENVRDATA", KJ_ENV_DATA_LENGTH, {P_(EnvironmentData)}, kP, kNo, kP),
    entry(KJCA_INITIATION_Q_NAME, "InitiationQueueName", "INITQ", KJ_Q_NAME_LENGTH, {L_(InitiationQueueName)}, kL, kNo,
          kLoc | kM),
    entry(KJCA_NAMELIST_DESC, "Description", "DESCR", KJ_NAMELIST_DESC_LENGTH, {N_(Description)}, kN, kNo, kN),
    entry(KJCA_NAMELIST_NAME, "ObjectName", "NAMELIST", KJ_NAMELIST_NAME_LENGTH, {N_(ObjectName)}, kN, kNo, kNo),
    entry(KJCA_PROCESS_DESC, "Description", "DESCR", KJ_PROCESS_DESC_LENGTH, {P_(Description)}, kP, kNo, kP),
    entry(KJCA_PROCESS_NAME, "ProcessName", "PROCESS", KJ_PROCESS_NAME_LENGTH, {P_(ObjectName), L_(ProcessName)},
          kP | kL, kNo, kLoc | kM),
    entry(KJCA_Q_DESC, "Description", "DESCR", KJ_Q_DESC_LENGTH, {Q_(Description)}, kQ, kNo, kQ),
    entry(KJCA_Q_MGR_DESC, "Description", "DESCR", KJ_Q_MGR_DESC_LENGTH, {QM_(Description)}, kQM, kNo, kQM),
    entry(KJCA_Q_MGR_NAME, "ObjectName", "QMNAME", KJ_Q_MGR_NAME_LENGTH, {QM_(ObjectName)}, kQM, kNo, kNo),
    entry(KJCA_Q_NAME, "ObjectName", "QUEUE", KJ_Q_NAME_LENGTH, {Q_(ObjectName)}, kQ, kNo, kNo),
    entry(KJCA_REMOTE_Q_MGR_NAME, "RemoteQMgrName", "RQMNAME", KJ_Q_MGR_NAME_LENGTH, {R_(RemoteQMgrName)}, kR, kNo, kR),
    entry(KJCA_REMOTE_Q_NAME, "RemoteQueueName", "RNAME", KJ_Q_NAME_LENGTH, {R_(RemoteQueueName)}, kR, kNo, kR),
    entry(KJCA_BACKOUT_REQ_Q_NAME, "BackoutQueueName", "BOQNAME", KJ_Q_NAME_LENGTH, {L_(BackoutQueueName)}, kL, kNo,
          kLoc | kM),
    entry(KJCA_NAMES, "NamelistNames", "NAMES", KJ_OBJECT_NAME_LENGTH, {}, kN, kNo, kN),
    entry(KJCA_USER_DATA, "UserData", "USERDATA", KJ_USER_DATA_LENGTH, {P_(UserData)}, kP, kNo, kP),
    entry(KJCA_TRIGGER_DATA, "TriggerUserData", "TRIGDATA", KJ_TRIGGER_DATA_LENGTH, {L_(TriggerUserData)}, kL,
          kLoc | kM, kLoc | kM),
    entry(KJCA_XMIT_Q_NAME, "XmitQueueName", "XMITQ", KJ_Q_NAME_LENGTH, {R_(XmitQueueName)}, kR, kNo, kR),
    entry(KJCA_DEF_XMIT_Q_NAME, "DefaultXmitQueueName", "DEFXMITQ", KJ_Q_NAME_LENGTH, {QM_(DefaultXmitQueueName)}, kQM,
          kNo, kQM),
    entry(KJCA_CHANNEL_AUTO_DEF_EXIT, "ChannelAutoDefineExit", "CHADEXIT", KJ_EXIT_NAME_LENGTH,
          {QM_(ChannelAutoDefineExit)}, kQM, kNo, kQM),
    entry(KJCA_ALTERATION_DATE, "AlterationDate", "ALTDATE", KJ_ALTERATION_DATE_LENGTH,
          {QM_(AlterationDate), N_(AlterationDate), P_(AlterationDate), Q_(AlterationDate)}, kQM | kN | kP | kQ, kNo,
          kNo),
    entry(KJCA_ALTERATION_TIME, "AlterationTime", "ALTTIME", KJ_ALTERATION_TIME_LENGTH,
          {QM_(AlterationTime), N_(AlterationTime), P_(AlterationTime), Q_(AlterationTime)}, kQM | kN | kP | kQ, kNo,
          kNo),
    entry(KJCA_CLUSTER_NAME, "ClusterName", "CLUSTER", KJ_CLUSTER_NAME_LENGTH, {Q_(ClusterOrNamelist)}, kQ, kNo,
          kLoc | kA | kR),
    entry(KJCA_CLUSTER_NAMELIST, "ClusterNamelist", "CLUSNL", KJ_NAMELIST_NAME_LENGTH, {Q_(ClusterOrNamelist)}, kQ, kNo,
          kLoc | kA | kR),
    entry(KJCA_Q_MGR_IDENTIFIER, "QMgrUniqueId", "QMID", KJ_Q_MGR_IDENTIFIER_LENGTH, {QM_(QMgrUniqueId)}, kQM, kNo,
          kNo),
    entry(KJCA_CLUSTER_WORKLOAD_EXIT, "WorkloadExit", "CLWLEXIT", KJ_EXIT_NAME_LENGTH, {QM_(WorkloadExit)}, kQM, kNo,
          kQM),
    entry(KJCA_CLUSTER_WORKLOAD_DATA, "WorkloadExitData", "CLWLDATA", KJ_EXIT_DATA_LENGTH, {QM_(WorkloadExitData)}, kQM,
          kNo, kQM),
    entry(KJCA_REPOSITORY_NAME, "RepositoryName", "REPOS", KJ_CLUSTER_NAME_LENGTH, {QM_(RepositoryName)}, kQM, kNo,
          kQM),
    entry(KJCA_REPOSITORY_NAMELIST, "RepositoryNamelist", "REPOSNL", KJ_NAMELIST_NAME_LENGTH, {QM_(RepositoryNamelist)},
          kQM, kNo, kQM),
};
// Also the exclusive upper bound of the search in kqaFindSelector and the count handed out by
// kqaSelectorTable, so both follow when a row is added.
constexpr uint32_t kTableLength = sizeof kTable / sizeof kTable[0];

// Decides by the selector's number alone. Length tells the same thing in another way, and
// table_is_sound() makes sure that the two agree.
constexpr bool is_integer(const kqaSelector &s) {
  return s.Selector >= kqaFIRST_INTEGER_SELECTOR && s.Selector <= kqaLAST_INTEGER_SELECTOR;
}

// Takes a plain function pointer, so the lambdas passed in the assertions below must not capture
// anything.
constexpr uint32_t count(bool (*pred)(const kqaSelector &)) {
  uint32_t n = 0;
  for (const kqaSelector &s : kTable) n += pred(s) ? 1 : 0;
  return n;
}

// Ascending, unique, and every field as wide as the selector says.
constexpr bool table_is_sound() {
  // Any broken rule ends the check with false, which stops the build at the static_assert below.
  // The offending row is not named, so look first at the rows changed last.
  for (uint32_t i = 0; i < kTableLength; ++i) {
    const kqaSelector &s = kTable[i];
    // Equal numbers fail as well as descending ones. The binary search in kqaFindSelector depends
    // on this order; a row out of place could make it miss selectors that are present.
    if (i > 0 && kTable[i - 1].Selector >= s.Selector) return false;
    if (s.Selector < kqaFIRST_INTEGER_SELECTOR || s.Selector > kqaLAST_CHARACTER_SELECTOR) return false;
    // An integer row must have Length 0 and a character row a length above 0. This catches an
    // integer row given a length and a character row left without one.
    if (is_integer(s) != (s.Length == 0)) return false;
    // A row that no kind can inquire would be unreachable for readers, so every selector needs at
    // least one bit here, even if it can never be set.
    if (s.Inquire == 0) return false;
    for (uint32_t k = 0; k < kqaREC_KINDS; ++k) {
      // Kinds without the field are skipped, so a row with no fields at all passes the width and
      // alignment checks.
      if (s.Offset[k] == kqaNO_FIELD) continue;
      // Ties the public length constant to the record layout: if either the constant or the field
      // changes size alone, the build fails here instead of a copy running past the field or
      // stopping short.
      if (s.Width[k] != (is_integer(s) ? 4 : s.Length)) return false;
      // Integer fields must start on a 4-byte boundary. For character fields the divisor is 1, the
      // remainder is 0, and any offset passes.
      if (s.Offset[k] % (is_integer(s) ? 4 : 1) != 0) return false;
    }
  }
  return true;
}

// From here on the checks run in the compiler and cost nothing at run time. Adding or removing a
// row means updating the counts below as well.
static_assert(table_is_sound(), "the selector table is ascending and its widths match the records");
static_assert(count([](const kqaSelector &s) { return is_integer(s); }) == 51, "51 integer selectors");
static_assert(count([](const kqaSelector &s) { return !is_integer(s); }) == 34, "34 character selectors");
// 51 integer and 34 character selectors make 85, so this says that the whole table can be
// inquired.
static_assert(count([](const kqaSelector &s) { return s.Inquire != 0; }) == 85, "85 selectors can be inquired");
// A row counts once if either set column has a bit. The remaining 85 - 67 = 18 rows are read-only,
// such as the creation and alteration dates and times.
static_assert(count([](const kqaSelector &s) { return (s.AppSet | s.AdminSet) != 0; }) == 67,
              "67 selectors can be set");
// Spot checks against the documented offsets of fields reached by two kinds.
static_assert(kTable[12].Selector == 13 && kTable[12].Offset[kqaREC_QMGR] == 244 &&
                  kTable[12].Offset[kqaREC_LOCAL] == 272,
              "MaxMessageLength: QM 244, L 272");
// Selector 13 sits at index 12 but selector 34 at index 32, so the numbers have a gap between
// them. That is why a selector cannot be used directly as an index. A row inserted before either
// position shifts it and fails these checks.
static_assert(kTable[32].Selector == 34 && kTable[32].Offset[kqaREC_QMGR] == 328 &&
                  kTable[32].Offset[kqaREC_LOCAL] == 544,
              "DistListCapable: QM 328, L 544");

// A character field and its width, for the record skeletons.
struct CharField {
  uint16_t offset;
  uint16_t width;
};
// Needs no record kind, unlike KQA_FIELD, because each list below is applied to records of one
// layout.
#define KQA_CHAR(Type, member) \
  CharField { static_cast<uint16_t>(offsetof(Type, member)), static_cast<uint16_t>(sizeof(Type::member)) }

// Blanked in every queue record before the fields of its own kind. This works because the common
// part lies at the very start of the local, alias and remote records, so its offsets hold in all
// of them.
constexpr CharField kQueueChars[] = {KQA_CHAR(QueueAttrsCommon, ObjectName), KQA_CHAR(QueueAttrsCommon, Description),
                                     KQA_CHAR(QueueAttrsCommon, ClusterOrNamelist),
                                     KQA_CHAR(QueueAttrsCommon, AlterationDate),
                                     KQA_CHAR(QueueAttrsCommon, AlterationTime)};
// Holds only what local and model queues add to the common part; the name, description, cluster
// and alteration fields come from kQueueChars.
constexpr CharField kLocalChars[] = {KQA_CHAR(LocalQAttrs, ProcessName),      KQA_CHAR(LocalQAttrs, BackoutQueueName),
                                     KQA_CHAR(LocalQAttrs, CreationDate),     KQA_CHAR(LocalQAttrs, CreationTime),
                                     KQA_CHAR(LocalQAttrs, InitiationQueueName),
                                     KQA_CHAR(LocalQAttrs, TriggerUserData)};
constexpr CharField kAliasChars[] = {KQA_CHAR(AliasQAttrs, TargetQueueName)};
constexpr CharField kRemoteChars[] = {KQA_CHAR(RemoteQAttrs, RemoteQueueName), KQA_CHAR(RemoteQAttrs, RemoteQMgrName),
                                      KQA_CHAR(RemoteQAttrs, XmitQueueName)};
// No assertion compares these lists with the records or with the selector table. A character field
// added to a record has to be added to its list too, or a fresh record will hold zero bytes there
// instead of blanks.
constexpr CharField kQMgrChars[] = {
    KQA_CHAR(QMgrAttrs, ObjectName),           KQA_CHAR(QMgrAttrs, Description),
    KQA_CHAR(QMgrAttrs, DeadLetterQueueName),  KQA_CHAR(QMgrAttrs, CommandQueueName),
    KQA_CHAR(QMgrAttrs, DefaultXmitQueueName), KQA_CHAR(QMgrAttrs, ChannelAutoDefineExit),
    KQA_CHAR(QMgrAttrs, WorkloadExit),         KQA_CHAR(QMgrAttrs, WorkloadExitData),
    KQA_CHAR(QMgrAttrs, RepositoryName),       KQA_CHAR(QMgrAttrs, RepositoryNamelist),
    KQA_CHAR(QMgrAttrs, CreationDate),         KQA_CHAR(QMgrAttrs, CreationTime),
    KQA_CHAR(QMgrAttrs, AlterationDate),       KQA_CHAR(QMgrAttrs, AlterationTime),
    KQA_CHAR(QMgrAttrs, QMgrUniqueId)};
constexpr CharField kProcessChars[] = {KQA_CHAR(ProcessAttrs, ObjectName),      KQA_CHAR(ProcessAttrs, Description),
                                       KQA_CHAR(ProcessAttrs, ApplicationId),   KQA_CHAR(ProcessAttrs, EnvironmentData),
                                       KQA_CHAR(ProcessAttrs, UserData),        KQA_CHAR(ProcessAttrs, AlterationDate),
                                       KQA_CHAR(ProcessAttrs, AlterationTime)};
constexpr CharField kNamelistChars[] = {KQA_CHAR(NamelistAttrs, ObjectName), KQA_CHAR(NamelistAttrs, Description),
                                        KQA_CHAR(NamelistAttrs, AlterationDate),
                                        KQA_CHAR(NamelistAttrs, AlterationTime)};
// The name is the only character field blanked for this kind, and no selector in the table refers
// to it.
constexpr CharField kScratchPadChars[] = {KQA_CHAR(ScratchPadAttrs, ObjectName)};

// N is deduced from the list, so the loop always covers the whole list. The record must already be
// as long as its kind requires, as nothing here checks the bounds.
template <size_t N>
void blank(uint8_t *record, const CharField (&fields)[N]) {
  for (const CharField &f : fields) std::memset(record + f.offset, ' ', f.width);
}

// Holds what distinguishes one object type's fresh record from another's. kqaInitRecord stamps
// these values and kqaRecordLength reports the length.
struct Kind {
  uint32_t type;
  // Exactly 4 bytes are copied from here, so the text must have at least that many.
  const char *eye;
  uint32_t version;
  uint32_t length;
  int32_t queueType; /* 0 for no queue */
};
// Rows are found by type, so their order does not matter. A new object type needs a row here and
// also a case in kqaInitRecord, whose default branch treats it as a namelist.
constexpr Kind kKinds[] = {
    {apiOT_LOCAL_QUEUE, kqaLOCALQ_EYE, kqaLOCALQ_VERSION, kqaLOCALQ_LENGTH, kqaQT_LOCAL},
    {apiOT_MODEL_QUEUE, kqaMODELQ_EYE, kqaMODELQ_VERSION, kqaMODELQ_LENGTH, kqaQT_MODEL},
    {apiOT_ALIAS_QUEUE, kqaALIASQ_EYE, kqaALIASQ_VERSION, kqaALIASQ_LENGTH, kqaQT_ALIAS},
    {apiOT_REMOTE_QUEUE, kqaREMOTEQ_EYE, kqaREMOTEQ_VERSION, kqaREMOTEQ_LENGTH, kqaQT_REMOTE},
    {apiOT_PROCESS, kqaPROCESS_EYE, kqaPROCESS_VERSION, kqaPROCESS_LENGTH, 0},
    {apiOT_Q_MGR, kqaQMGR_EYE, kqaQMGR_VERSION, kqaQMGR_LENGTH, 0},
    {apiOT_SCRATCH_PAD, kqaSCRATCH_PAD_EYE, kqaSCRATCH_PAD_VERSION, kqaSCRATCH_PAD_LENGTH, 0},
    {apiOT_NAMELIST, kqaNAMELIST_EYE, kqaNAMELIST_VERSION, kqaNAMELIST_LENGTH, 0},
};

// Returns a pointer into the constant table, or null for an unknown type. Both callers test for
// null before using it.
const Kind *kind_of(uint32_t type) {
  for (const Kind &k : kKinds)
    if (k.type == type) return &k;
  return nullptr;
}

}  // namespace

// An unknown type gives 0, so test the result before allocating. Otherwise it is the number of
// bytes that kqaInitRecord clears, and so the least a buffer passed to it must hold.
extern "C" uint32_t kqaRecordLength(uint32_t objectType) noexcept {
  const Kind *k = kind_of(objectType);
  return k != nullptr ? k->length : 0;
}

// Stores text in a fixed-width field, padded with blanks and without a terminating NUL. With
// length 8, "ABC" becomes three letters and five blanks. Longer text is cut at length without any
// sign to the caller, and a null or empty text gives an all-blank field.
extern "C" void kqaSetCharField(char *field, uint32_t length, const char *text) noexcept {
  // The loop below compares n with length before it reads text[n], so the source may itself be an
  // unterminated field of length bytes.
  uint32_t n = 0;
  if (text != nullptr)
    while (n < length && text[n] != '\0') ++n;
  // memmove allows text to overlap the field. Copying has to come before the padding, which could
  // otherwise wipe out text that lies inside the field. The n > 0 test keeps a null text away from
  // memmove.
  if (n > 0) std::memmove(field, text, n);
  // n never exceeds length, so the subtraction cannot wrap; for text that fills the field, no
  // blanks are written.
  std::memset(field + n, ' ', length - n);
}

// Builds an empty record of the given type, ready for its attributes to be filled in. An unknown
// type or a null record is refused before anything is written. The name must not lie inside the
// record, since the record is cleared before the name is read.
extern "C" ReturnCode kqaInitRecord(uint32_t objectType, void *record, const char *name) noexcept {
  const Kind *k = kind_of(objectType);
  if (k == nullptr || record == nullptr) return arcE_BAD_PARAMETER;
  auto *bytes = static_cast<uint8_t *>(record);
  // Clears the whole record first, so integers and bytes not written below are zero rather than
  // leftovers. The blanks, the head and the -1 marks all go on top of this and must follow it.
  std::memset(bytes, 0, k->length);
  switch (objectType) {
    case apiOT_LOCAL_QUEUE:
    // Local and model queues share one layout; only their kKinds rows differ.
    case apiOT_MODEL_QUEUE: blank(bytes, kQueueChars); blank(bytes, kLocalChars); break;
    case apiOT_ALIAS_QUEUE: blank(bytes, kQueueChars); blank(bytes, kAliasChars); break;
    case apiOT_REMOTE_QUEUE: blank(bytes, kQueueChars); blank(bytes, kRemoteChars); break;
    case apiOT_PROCESS: blank(bytes, kProcessChars); break;
    case apiOT_Q_MGR: blank(bytes, kQMgrChars); break;
    case apiOT_SCRATCH_PAD: blank(bytes, kScratchPadChars); break;
    // Reached only by namelists, because kind_of() has already turned away types without a row.
    default: blank(bytes, kNamelistChars); break;
  }
  // Every kind starts with this head, so the eye-catcher, version and name can be written without
  // knowing the kind.
  auto *head = static_cast<AttrsHead *>(record);
  // Copied as 4 raw bytes with no terminating NUL, so the field must not be handled as a C string.
  std::memcpy(head->EyeCatcher, k->eye, 4);
  head->Version = k->version;
  // A null name is accepted and leaves the name blank.
  kqaSetCharField(head->ObjectName, kqaNAME_LENGTH, name);
  // The test matters: in a process, queue manager, scratch pad or namelist record, the same offset
  // is not a queue type and must not be written.
  if (k->queueType != 0) static_cast<QueueAttrsCommon *>(record)->QueueType = k->queueType;
  if (objectType == apiOT_LOCAL_QUEUE || objectType == apiOT_MODEL_QUEUE) {
    auto *local = static_cast<LocalQAttrs *>(record);
    // The clearing above left 0, which would look like a truly empty queue; -1 cannot be mistaken
    // for a depth.
    local->CurrentDepth = -1; /* not loaded by the store */
    // Only the first element is marked; the rest of the array keeps the zeros from the clearing.
    local->StatsResetTime[0] = -1;
  }
  return 0;
}

extern "C" const kqaSelector *kqaFindSelector(int32_t selector) noexcept {
  uint32_t low = 0, high = kTableLength;
  while (low < high) {
    // The sum stays below twice the table length, so it cannot overflow.
    const uint32_t mid = (low + high) / 2;
    if (kTable[mid].Selector < selector)
      low = mid + 1;
    else
      high = mid;
  }
  // low equals kTableLength when the number is above every row, so the bound is tested before the
  // row is read. Numbers in a gap stop at the next higher row and fail the comparison. The result
  // points into the constant table and must not be freed.
  return low < kTableLength && kTable[low].Selector == selector ? &kTable[low] : nullptr;
}

// Gives callers the whole table in ascending selector order. The count is optional; pass null if
// it is not needed.
extern "C" const kqaSelector *kqaSelectorTable(uint32_t *count) noexcept {
  if (count != nullptr) *count = kTableLength;
  return kTable;
}

// Turns a single kind bit into the index for Offset and Width. It is not meant for combined masks:
// a value that matches no case falls through to the queue manager index without an error.
extern "C" uint32_t kqaRecordKindOf(uint32_t kind) noexcept {
  switch (kind) {
    case kqaK_LOCAL:
    case kqaK_MODEL: return kqaREC_LOCAL;
    case kqaK_ALIAS: return kqaREC_ALIAS;
    case kqaK_REMOTE: return kqaREC_REMOTE;
    case kqaK_PROCESS: return kqaREC_PROCESS;
    case kqaK_NAMELIST: return kqaREC_NAMELIST;
    default: return kqaREC_QMGR;
  }
}

// Fetches the address stored in the record, not a copy of the names. The bytes are copied with
// memcpy, so the offset need not be aligned for a pointer. Neither the record pointer nor its kind
// is checked, so pass only a record that keeps an address at this offset.
extern "C" char *kqaNamesOf(const void *record) noexcept {
  char *names = nullptr;
  std::memcpy(&names, static_cast<const uint8_t *>(record) + kqaNAMES_ADDRESS_OFFSET, sizeof names);
  return names;
}

// Stores just the address: the names are not copied, and an address already there is overwritten
// without being freed. The caller must fetch the old one with kqaNamesOf first if it still has to
// be released, and must keep the new names alive while the record refers to them.
extern "C" void kqaSetNamesOf(void *record, char *names) noexcept {
  std::memcpy(static_cast<uint8_t *>(record) + kqaNAMES_ADDRESS_OFFSET, &names, sizeof names);
}
