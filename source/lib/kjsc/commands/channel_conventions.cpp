/*
 * The conventions of the channel processors (channel_conventions.h): the
 * work area, the reason map, the authority check.
 *
 * The authority check reads the password and group databases through the
 * traced wrappers, each with a buffer sized by sysconf and grown while the
 * call answers ERANGE: a "kjm" group with many members outgrows any fixed
 * buffer. Names are compared whole: a user named by a prefix of a member's
 * name is not that member.
 *
 * Process-private, no locks.
 */
#include "channel_conventions.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "cluster_cache_services.h"
#include "ffst.h"
#include "internal_services.h"
#include "platform_wrappers.h"
#include "trace.h"
#include "unix/linux/database_lookups.h"

namespace {

// The name serves twice in the authority check: strcmp compares it with the primary group's name,
// and the member list is looked up by it, so the match is exact and case counts.
constexpr const char *kAdministratorGroup = "kjm";
// The longest user name accepted, without its terminator; buffers that hold a name are one byte
// larger so that it always ends in a zero.
constexpr size_t kUserLength = 12;

// One internal code and its reason. Reasons may repeat (rrcE_NO_COMMS_LIBRARY and
// rrcE_NO_PROTOCOL_SPECIFIED share one), but a code may not, because the lookup goes by code
// alone.
struct ReasonRow {
  uint32_t Code;
  int32_t Reason;
};

// A code below is a channel function's; the reasons are what the requester is told.
constexpr ReasonRow kReasons[] = {
    {rrcW_CHANNEL_NOT_ACTIVE, KJRCCF_CHANNEL_NOT_ACTIVE},
    {rrcW_DATA_TOO_LARGE, KJRCCF_DATA_TOO_LARGE},
    // Only the script engine turns this one into a message: the requester gets the code itself.
    {xecP_E_PROC_LIMIT, static_cast<int32_t>(xecP_E_PROC_LIMIT)},
    {rrcE_ALLOCATE_FAILED, KJRCCF_ALLOCATE_FAILED},
    {rrcE_HOST_NOT_AVAILABLE, KJRCCF_HOST_NOT_AVAILABLE},
    {rrcE_INVALID_CONFIGURATION, KJRCCF_CONFIGURATION_ERROR},
    {rrcE_CONNECTION_REFUSED, KJRCCF_CONNECTION_REFUSED},
    {rrcE_INVALID_ENTRY, KJRCCF_ENTRY_ERROR},
    {rrcE_SEND_FAILED, KJRCCF_SEND_FAILED},
    {rrcE_BAD_DATA_RECEIVED, KJRCCF_RECEIVED_DATA_ERROR},
    {rrcE_RECEIVE_FAILED, KJRCCF_RECEIVE_FAILED},
    {rrcE_CONNECTION_CLOSED, KJRCCF_CONNECTION_CLOSED},
    {rrcE_NO_STORAGE, KJRCCF_NO_STORAGE},
    {rrcE_NO_COMMS_MANAGER, KJRCCF_NO_COMMS_MANAGER},
    {rrcE_LISTENER_NOT_STARTED, KJRCCF_LISTENER_NOT_STARTED},
    {rrcE_NO_COMMS_LIBRARY, KJRCCF_COMMS_LIBRARY_ERROR},
    {rrcE_NO_PROTOCOL_SPECIFIED, KJRCCF_COMMS_LIBRARY_ERROR},
    {rrcE_NO_LISTENER_NAME, KJRCCF_NETBIOS_NAME_ERROR},
    {rrcE_BAD_CHANNEL_TYPE, KJRCCF_CHANNEL_TYPE_ERROR},
    {rrcE_BIND_FAILED, KJRCCF_BIND_FAILED},
    {rrcE_CHANNEL_INDOUBT, KJRCCF_CHANNEL_INDOUBT},
    {rrcE_KJCONN_FAILED, KJRCCF_KJCONN_FAILED},
    {rrcE_KJOPEN_FAILED, KJRCCF_KJOPEN_FAILED},
    {rrcE_KJGET_FAILED, KJRCCF_KJGET_FAILED},
    {rrcE_KJPUT_FAILED, KJRCCF_KJPUT_FAILED},
    {rrcE_PING_INVALID, KJRCCF_PING_ERROR},
    {rrcE_CHANNEL_IN_USE, KJRCCF_CHANNEL_IN_USE},
    {rrcE_CHANNEL_NOT_FOUND, KJRCCF_CHANNEL_NOT_FOUND},
    {rrcE_REMOTE_CHANNEL_NOT_FOUND, KJRCCF_UNKNOWN_REMOTE_CHANNEL},
    {rrcE_REMOTE_QM_UNAVAILABLE, KJRCCF_REMOTE_QM_UNAVAILABLE},
    {rrcE_REMOTE_QM_TERMINATING, KJRCCF_REMOTE_QM_TERMINATING},
    {rrcE_KJINC_FAILED, KJRCCF_KJINQ_FAILED},
    {rrcE_NOT_TRANSMISSION_Q, KJRCCF_NOT_XMIT_Q},
    {rrcE_KJSET_FAILED, KJRCCF_KJSET_FAILED},
    {rrcE_CHANNEL_DISABLED, KJRCCF_CHANNEL_DISABLED},
    {rrcE_USER_EXIT_INVALID, KJRCCF_USER_EXIT_NOT_AVAILABLE},
    {rrcE_TERMINATED_BY_EXIT, KJRCCF_TERMINATED_BY_SEC_EXIT},
    {rrcE_COMMIT_FAILED, KJRCCF_COMMIT_FAILED},
    {rrcE_INVALID_CCSID, KJRCCF_CCSID_ERROR},
    {rrcE_NOT_FOUND, KJRCCF_CHANNEL_NOT_FOUND},
    {rrcE_ALREADY_EXISTS, KJRCCF_CHANNEL_ALREADY_EXISTS},
};

// Compares each row with the rows after it, 820 pairs for 41 rows, at compile time. A code listed
// twice would otherwise go unnoticed, with the later row deciding the reason.
constexpr bool distinct() {
  for (size_t i = 0; i < std::size(kReasons); ++i)
    for (size_t j = i + 1; j < std::size(kReasons); ++j)
      if (kReasons[i].Code == kReasons[j].Code) return false;
  return true;
}
// The count is fixed here too, so adding or removing a row does not compile until the 41 is
// changed with it.
static_assert(distinct() && std::size(kReasons) == 41, "one row per internal code");

// A user's name from its password entry: false when there is none or it is longer than a user identifier.
bool RealUserName(char out[kUserLength + 1]) {
  // The strings of pw lie in buffer, so buffer must live until the name has been copied out.
  struct passwd pw;
  std::vector<char> buffer;
  if (xcsdb::LookUp(xcsGetpwuid, getuid(), _SC_GETPW_R_SIZE_MAX, &pw, &buffer) != 0) return false;
  const size_t n = std::strlen(pw.pw_name);
  // A name of 13 or more characters is refused, not cut: its first 12 could be another user's
  // name. At 12 characters the copy of n + 1 bytes just fills out, terminator included.
  if (n == 0 || n > kUserLength) return false;
  std::memcpy(out, pw.pw_name, n + 1);
  return true;
}

}  // namespace

// ChannelCall::Failure copies the front of the work area's error record into an ErrorInsertRecord
// byte by byte. The size check keeps that copy inside its source, and the offset checks make the
// number and the text lengths land in the fields of the same meaning.
static_assert(sizeof(ErrorInsertRecord) <= sizeof(ChannelErrorRecord) &&
                  offsetof(ChannelErrorRecord, Number1) == offsetof(ErrorInsertRecord, Number1) &&
                  offsetof(ChannelErrorRecord, Text1Length) == offsetof(ErrorInsertRecord, Length1) &&
                  offsetof(ChannelErrorRecord, Text2Length) == offsetof(ErrorInsertRecord, Length2) &&
                  offsetof(ChannelErrorRecord, Text3Length) == offsetof(ErrorInsertRecord, Length3),
              "a channel error record begins with the layout of the error inserts");

// A listed code gives its reason with both outputs 0. A code without a row gives
// KJRC_UNEXPECTED_ERROR, and the code itself goes out as the integer KJIACF_ERROR_ID, so the
// requester can still tell which failure it was.
extern "C" int32_t pcmMapChannelReason(uint32_t code, int32_t *parameterId, int32_t *value) noexcept {
  xtrFNC_ENTRY(KJFN_pcmMapChannelReason);
  *parameterId = 0;
  *value = 0;
  int32_t reason = KJRC_UNEXPECTED_ERROR;
  const ReasonRow *row = nullptr;
  for (const ReasonRow &r : kReasons)
    if (r.Code == code) row = &r;
  if (row != nullptr) {
    reason = row->Reason;
  } else {
    *parameterId = KJIACF_ERROR_ID;
    *value = static_cast<int32_t>(code);
  }
  xtrFNC_EXIT(KJFN_pcmMapChannelReason, static_cast<uint32_t>(reason));
  return reason;
}

extern "C" int32_t pcmIsChannelAdministrator(const char *user) noexcept {
  // Looking one character past the limit tells a 12-character name from a longer one:
  // "abcdefghijklm" gives 13 and is refused instead of being checked as "abcdefghijkl". Null and
  // empty names give 0 and are refused as well.
  const size_t n = user != nullptr ? strnlen(user, kUserLength + 1) : 0;
  if (n == 0 || n > kUserLength) return 0;
  int32_t authorized = 0;
  struct passwd pw;
  std::vector<char> pwBuffer;
  // The primary group is checked on its own because a group's member list usually does not name
  // the users who have it as their primary group. A failed lookup here grants nothing and leaves
  // the decision to the member list.
  if (xcsdb::LookUp(xcsGetpwnam, user, _SC_GETPW_R_SIZE_MAX, &pw, &pwBuffer) == 0) {
    struct group primary;
    std::vector<char> grBuffer;
    if (xcsdb::LookUp(xcsGetgrgid, pw.pw_gid, _SC_GETGR_R_SIZE_MAX, &primary, &grBuffer) == 0 &&
        std::strcmp(primary.gr_name, kAdministratorGroup) == 0)
      authorized = 1;
  }
  // A user without a password entry of its own can still be named a member.
  if (authorized == 0) {
    struct group kjm;
    std::vector<char> buffer;
    if (xcsdb::LookUp(xcsGetgrnam, kAdministratorGroup, _SC_GETGR_R_SIZE_MAX, &kjm, &buffer) == 0 &&
        kjm.gr_mem != nullptr)
      for (char **m = kjm.gr_mem; *m != nullptr && authorized == 0; ++m)
        if (std::strcmp(*m, user) == 0) authorized = 1;
  }
  return authorized;
}

// The outputs are written only on a refusal, and the exit trace reads *reason either way, so
// callers set both before the call, as ChannelAuthority does with zeros.
extern "C" void pcmCheckChannelCmdAut(PcfCommandContext *context, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_pcmCheckChannelCmdAut);
  char user[kUserLength + 1] = {};
  bool named = false;
  if ((context->Flags & pcmFLAG_SCRIPT) != 0) {
    // The script program runs as whoever started it: that user must be allowed the command as well.
    named = RealUserName(user);
  } else if (context->pRequestMD != nullptr) {
    // The identifier is a fixed field of 12 characters that need not end in a zero. The scan stops
    // at the first blank or zero, so "bob" padded with blanks gives n = 3, and the zeroed 13-byte
    // user terminates the copy.
    size_t n = 0;
    while (n < kUserLength && context->pRequestMD->UserIdentifier[n] != ' ' &&
           context->pRequestMD->UserIdentifier[n] != '\0')
      ++n;
    std::memcpy(user, context->pRequestMD->UserIdentifier, n);
    named = n > 0;
  }
  // Without a name there is nobody to check, so a request with neither the script flag nor a
  // message descriptor is refused like an unauthorized user.
  if (!named || pcmIsChannelAdministrator(user) == 0) {
    int32_t putReason = 0, second = 0;
    // The authority error goes out as its own reply, marked as not the last, while the caller gets
    // the general KJRCCF_COMMAND_FAILED. The refusal stands whatever the send returns.
    pcmSendNonDataReplyMsg(context, KJCC_FAILED, KJRC_NOT_AUTHORIZED, 0, 0, KJCFC_NOT_LAST, &putReason, &second);
    *compCode = KJCC_FAILED;
    *reason = KJRCCF_COMMAND_FAILED;
  }
  xtrFNC_EXIT(KJFN_pcmCheckChannelCmdAut, static_cast<uint32_t>(*reason));
}

namespace pcm {

// The context is kept by pointer for Failure, so it must outlive this object.
ChannelCall::ChannelCall(PcfCommandContext *context) noexcept : context_(context) {
  pcmPrepareWorkArea(&wa_, context->QMgrName, context->hConn);
}

ChannelCall::~ChannelCall() { rrxReleaseStatusTable(&wa_); }

// Must run before another channel call can overwrite the inserts in the work area. The context
// points at the local detail only while r.Error builds the reply; the pointer is cleared before
// detail goes out of scope.
void ChannelCall::Failure(Request &r, ReturnCode code) noexcept {
  int32_t id = 0, value = 0;
  const int32_t reason = pcmMapChannelReason(code, &id, &value);
  ErrorInsertRecord detail;
  std::memcpy(&detail, &wa_.Error, sizeof detail);
  context_->pErrorDetail = &detail;
  r.Error(reason, id, value);
  context_->pErrorDetail = nullptr;
}

// A request that has already failed is not checked again, so it gets no second error. After a
// refusal the request is only marked failed, because the check has sent the reply itself.
bool ChannelAuthority(Request &r) noexcept {
  if (!r.ok()) return false;
  int32_t cc = 0, rs = 0;
  pcmCheckChannelCmdAut(r.context(), &cc, &rs);
  if (cc != KJCC_OK) r.Failed();
  return r.ok();
}

void ReportDefinition(uint16_t function, uint32_t probe, uint32_t value, const ChannelDefinitionRecord *d,
                      const char *label, const void *extra, uint16_t extraLength) noexcept {
  // Every copy that leaves a processor, in a report or its trace copy, has its credentials masked.
  alignas(8) char copy[rrxDEFINITION_LENGTH];
  // Masking works on this copy, so the caller's definition keeps its credentials. The copy reads
  // rrxDEFINITION_LENGTH bytes from d, which must be that long.
  std::memcpy(copy, d, sizeof copy);
  rriMaskCredentials(reinterpret_cast<ChannelDefinitionRecord *>(copy));
  DumpTripletList *dumps = nullptr;
  xcsBuildDumpPtr(&dumps, xcsDUMP_NEW, "Channel Definition", copy, sizeof copy);
  if (label != nullptr && dumps != nullptr) xcsBuildDumpPtr(&dumps, xcsDUMP_ADD, label, extra, extraLength);
  // The report frees the list.
  xcsFFST(pcmCOMPONENT, function, probe, xecF_E_UNEXPECTED_RC, xcsInserts(value), dumps, 0, 0);
}

// The name is blank-filled first, so it holds defined characters even when the request had failed
// before. Each check runs only while the request is good, so one mismatch is reported, under
// firstProbe to firstProbe + 3.
void UnpackChannelName(Request &r, char name[kChannelNameLength], uint32_t firstProbe) noexcept {
  const int32_t ids[] = {KJCACH_CHANNEL_NAME};
  const int32_t lengths[] = {kChannelNameLength};
  // bytes goes in as the room in name and comes back as the length used, which must again be 20.
  int32_t seen[1] = {0}, ints[1], seenCount = 0, intCount = 0, bytes = kChannelNameLength;
  std::memset(name, ' ', kChannelNameLength);
  r.Unpack(1, 1, ids, lengths, nullptr, nullptr, &seenCount, seen, &intCount, ints, &bytes, name);
  if (r.ok() && bytes != kChannelNameLength) r.Internal(firstProbe, static_cast<uint32_t>(bytes));
  if (r.ok() && seenCount != 1) r.Internal(firstProbe + 1, static_cast<uint32_t>(seenCount));
  if (r.ok() && intCount != 0) r.Internal(firstProbe + 2, static_cast<uint32_t>(intCount));
  if (r.ok() && seen[0] != KJCACH_CHANNEL_NAME) r.Internal(firstProbe + 3, static_cast<uint32_t>(seen[0]));
}

// *value changes only on success, so a caller can preset a default: Delete Channel starts with the
// queue manager table. An absent integer counts as an internal error here, so callers look at the
// parameter count first. Uses three probes, 5 to 7 for Delete Channel.
bool UnpackInteger(Request &r, int32_t id, int32_t *value, uint32_t firstProbe) noexcept {
  if (!r.ok()) return false;
  const int32_t ids[] = {id};
  // Length 0 marks the parameter as an integer, which is why no string area is passed.
  const int32_t lengths[] = {0};
  int32_t seen[1] = {0}, ints[1] = {0}, seenCount = 0, intCount = 0, bytes = 0;
  r.Unpack(1, 1, ids, lengths, nullptr, nullptr, &seenCount, seen, &intCount, ints, &bytes, nullptr);
  if (r.ok() && seenCount != 1) r.Internal(firstProbe, static_cast<uint32_t>(seenCount));
  if (r.ok() && intCount != 1) r.Internal(firstProbe + 1, static_cast<uint32_t>(intCount));
  if (r.ok() && seen[0] != id) r.Internal(firstProbe + 2, static_cast<uint32_t>(seen[0]));
  if (!r.ok()) return false;
  *value = ints[0];
  return true;
}

// The count is checked before the authority, so a request with a wrong count is answered without
// any user lookup. Nothing is returned: callers test r.ok() before they use the name. Probes 1 to
// 4 are taken here, so a caller's own start at 5.
void ChannelPrologue(Request &r, int32_t minimum, int32_t maximum, char name[kChannelNameLength]) noexcept {
  r.CheckCount(minimum, maximum);
  ChannelAuthority(r);
  UnpackChannelName(r, name, 1);
}

}  // namespace pcm
