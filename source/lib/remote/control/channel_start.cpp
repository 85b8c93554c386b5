/*
 * Starting a channel: rrxStartChannel checks the definition and the status
 * table and runs a caller agent at once (rriStartChannel: a thread of this
 * process or the program runkjchl), or asks the channel initiator to run it
 * as one of its threads by a start request on the transmission queue's
 * initiation queue (rriWriteChannelCommand); rriReadChannelCommand runs such
 * requests for the initiator.
 *
 * Locks: the status table lock only around the scan of the channel's
 * entries; the definition read and the queue calls run outside it.
 *
 * Crash: a starter that dies after the scan leaves at most a lifted stop
 * whose saved status was not rewritten yet (the channel is then stopped again
 * after a restart, as it was before the start); an agent process started
 * detached runs on by itself.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "control/channel_control.h"
#include "control/cluster_channel.h"
#include "definitions/definition_fields.h"
#include "receiver/message_delivery.h"
#include "unix/linux/owner_identity.h"
#include "events/channel_events.h"
#include "ffst.h"
#include "kjm_fn.h"
#include "kjmcf.h"
#include "processes.h"
#include "saved_status/saved_channel_status.h"
#include "session/caller_agent.h"
#include "session/channel_session.h"
#include "control/channel_services.h"
#include "threads.h"
#include "trace.h"

namespace {

using namespace rriControl;

constexpr char kDefaultInitQ[] = "SYSTEM.CHANNEL.INITQ";
constexpr char kCallerProgram[] = "runkjchl";
constexpr int32_t kCommandHeaderLength = 36;
constexpr int32_t kParameterChannelName = 3501;
constexpr int32_t kStringLength = 20;
constexpr int32_t kStringParameterLength = 40;      // 20 + the 20-character name
constexpr int32_t kStringListParameterLength = 44;  // 24 + one 20-character name
constexpr int32_t kOpenXmitQ = KJOO_INPUT_EXCLUSIVE | KJOO_INQUIRE | KJOO_SET;  // 0x64

static_assert(sizeof(KJCFH) == kCommandHeaderLength && sizeof(KJCFST) == 20 && sizeof(KJCFSL) == 24,
              "command message parts");
static_assert(kOpenXmitQ == 0x64, "the transmission queue's check opens it exclusively with inquire and set");

void pad(char *out, size_t size, const char *text) {
  std::memset(out, ' ', size);
  std::memcpy(out, text, strnlen(text, size));
}

bool blank_or_empty(const char *field, size_t size) {
  return field[0] == '\0' || rriBlank(field, static_cast<int32_t>(size)) != 0;
}

// The string block of xcsExecProgram: each argument NUL-ended, then an empty one.
std::string argument_block(std::initializer_list<std::string> arguments) {
  std::string block;
  for (const std::string &a : arguments) block.append(a).push_back('\0');
  block.push_back('\0');
  return block;
}

void thread_body(void *block) { (void)rriCallerThread(block); }

// The transmission queue must be one, and names the initiation queue; out: that queue, 48 characters.
ReturnCode check_transmission_queue(const ChannelDefinitionRecord *d, char initQ[48], ChannelWorkArea *wa) {
  KJOD od = queue_descriptor(d->XmitQName);
  KJHOBJ queue = 0;
  int32_t cc = 0, rs = 0;
  KJOPEN(wa->Hconn, &od, kOpenXmitQ, &queue, &cc, &rs);
  if (cc == KJCC_FAILED) return record(wa, rrcE_KJOPEN_FAILED, rs, 48, d->XmitQName, 48, wa->QMgrName);
  int32_t selectors[] = {KJIA_USAGE, KJCA_INITIATION_Q_NAME};
  int32_t usage = 0;
  KJINQ(wa->Hconn, queue, 2, selectors, 1, &usage, 48, initQ, &cc, &rs);
  const bool inquired = cc != KJCC_FAILED;
  int32_t ccClose = 0, rsClose = 0;
  KJCLOSE(wa->Hconn, &queue, KJCO_NONE, &ccClose, &rsClose);
  if (!inquired || usage != KJUS_TRANSMISSION)
    return record(wa, rrcE_NOT_TRANSMISSION_Q, rs, rrxCHANNEL_NAME_LENGTH, d->ChannelName, 48, d->XmitQName);
  return 0;
}

ReturnCode start_channel(const char name[20], int32_t byCommand, ChannelWorkArea *wa) {
  ControlConnection connection{wa};
  ReturnCode rc = connection.Open();
  if (rc != 0) return rc;
  if (blank_or_empty(wa->QMgrName, sizeof wa->QMgrName)) (void)rrxQueryQMName(wa);
  ChannelDefinitionRecord d;
  std::memset(&d, 0, sizeof d);
  // A start for the cluster (the flag set by the caller) takes the cache's definition alone; the
  // agent is told to take the cache's too. rrxStartChannel clears a flag set here again.
  if ((rc = find_definition(name, &d, (wa->Flags & rrxWA_CLUSTER_DEF) == 0, false, wa)) != 0) return rc;
  if (d.ChannelType == rrxCT_CLNTCONN)
    return record(wa, rrcE_BAD_CHANNEL_TYPE, d.ChannelType, rrxCHANNEL_NAME_LENGTH, name);

  if ((rc = rrxAccessStatusTable(1, wa)) != 0 || (rc = rriLockStatusTable(wa)) != 0) return rc;
  const int32_t cluster = (wa->Flags & rrxWA_CLUSTER_DEF) != 0 ? 1 : 0;
  int32_t running = 0, wasStopped = 0, deadOwner = 0;
  uint8_t lifted[rrxSAVED_STATUS_LENGTH];
  rc = rriStartChannelEntries(name, byCommand, cluster, &running, &wasStopped, &deadOwner, lifted, wa);
  // The kernel marks a cluster sender starting when it asks for this start and asks no more until
  // the channel's state changes; a start that finds the channel active changes nothing of it, so
  // the cache is told it runs, or the choice among destinations passes it by for good. Told under
  // the status table's lock, so an end of the channel tells its own state after this one.
  if (rc == 0 && running != 0 && d.ChannelType == rrxCT_CLUSSDR) {
    const ErrorSnapshot keep(wa);
    (void)rriUpdateCacheChannel(wa, name, rriCacheStatus(rrxCS_RUNNING));
  }
  rriUnlockStatusTable(wa);
  if (deadOwner != 0) {
    // Told in a record of its own: the start's record stays for the start.
    ChannelErrorRecord ended;
    rrxInitErrorRecord(&ended);
    rrxError(&ended, rrcE_ABNORMAL_CHANNEL_END, 0, 0, rrxCHANNEL_NAME_LENGTH, name, 0, nullptr, 0, nullptr);
    (void)rrxReportError(wa->Subpool, &ended, 0);
  }
  if (rc != 0) return rc;
  if (wasStopped != 0) {
    const ErrorSnapshot keep(wa);
    (void)rriSaveChannelStatus(wa, name, lifted);
  }
  // A cluster start that found the channel active ends here without an error or event.
  if (cluster != 0 && running != 0) return 0;
  if (byCommand != 0) {
    const ErrorSnapshot keep(wa);
    (void)rriEvent(rrxEV_STARTED, 0, name, nullptr, wa, nullptr);
    if (wa->Session != nullptr) wa->Session->StartedEvent = 1;
  }
  if (running != 0) return 0;

  char initQ[48];
  pad(initQ, sizeof initQ, "");
  if (d.ChannelType == rrxCT_SENDER || d.ChannelType == rrxCT_SERVER) {
    if ((rc = check_transmission_queue(&d, initQ, wa)) != 0) return rc;
  }
  if (blank_or_empty(initQ, sizeof initQ)) pad(initQ, sizeof initQ, kDefaultInitQ);
  // A server without a connection name waits for its requester to call.
  if (d.ChannelType == rrxCT_SERVER && blank_or_empty(d.ConnectionName, sizeof d.ConnectionName)) return 0;
  if (d.ChannelType != rrxCT_SENDER && d.ChannelType != rrxCT_SERVER && d.ChannelType != rrxCT_REQUESTER &&
      d.ChannelType != rrxCT_CLUSSDR)
    return 0;
  if (d.MCAType == rrxMCA_THREAD && byCommand != 0) return rriWriteChannelCommand(&d, initQ, KJCMD_START_CHANNEL, wa);
  int32_t owner = 0;
  return rriStartChannel(nullptr, d.MCAType == rrxMCA_THREAD ? 1 : 0, name, &owner, wa);
}

ReturnCode start_agent(const char *program, int32_t asThread, const char name[20], int32_t *owner,
                       ChannelWorkArea *wa) {
  if (program != nullptr && program[0] != '\0') {
    xcsFFST(kComponent, xtrFID_INDEX(KJFN_rriStartChannel), 1, rrcE_BAD_PARAMETER, xcsInserts(0, 0, program), nullptr, 0, 0);
    return record(wa, rrcE_BAD_PARAMETER, 0, -1, program);
  }
  if (asThread != 0) {
    void *memory = nullptr;
    if (xcsGetMem(kComponent, KJFN_rriStartChannel, sizeof(CallerStartBlock), 0, &memory) != 0 || memory == nullptr)
      return record(wa, rrcE_NO_STORAGE, static_cast<int32_t>(sizeof(CallerStartBlock)), 0, nullptr);
    auto *block = static_cast<CallerStartBlock *>(memory);
    std::memset(block, 0, sizeof *block);
    std::memcpy(block->QMgrName, wa->QMgrName, sizeof block->QMgrName);
    std::memcpy(block->ChannelName, name, sizeof block->ChannelName);
    // The thread's own work area takes the cluster flag; the thread flag it sets itself.
    block->Flags = static_cast<uint16_t>(wa->Flags & rrxWA_CLUSTER_DEF);
    uint32_t tid = 0;
    const ReturnCode rc = xcsCreateThread(&tid, xcsTHREAD_ATTR_LOW, thread_body, block);
    if (rc == 0) {
      *owner = rrlProcessId();
      return 0;
    }
    xcsFreeMem(kComponent, block);
    if (rc != xecP_E_NOT_SUPPORTED) return record(wa, rc, 0, rrxCHANNEL_NAME_LENGTH, name);
  }
  const std::string directory = program_directory(wa);
  const std::string path = directory.empty() ? kCallerProgram : directory + "/" + kCallerProgram;
  char channel[21], qm[49];
  std::snprintf(channel, sizeof channel, "%-20.20s", std::string(name, 20).c_str());
  std::snprintf(qm, sizeof qm, "%-48.48s", std::string(wa->QMgrName, 48).c_str());
  const bool cluster = (wa->Flags & rrxWA_CLUSTER_DEF) != 0;
  const bool namedQM = wa->QMgrName[0] != ' ';
  std::string arguments;
  if (cluster && namedQM) arguments = argument_block({path, "-c", channel, "-f", "-m", qm});
  else if (cluster) arguments = argument_block({path, "-c", channel, "-f"});
  else if (namedQM) arguments = argument_block({path, "-c", channel, "-m", qm});
  else arguments = argument_block({path, "-c", channel});
  pid_t pid = 0;
  const ReturnCode rc =
      xcsExecProgram(path.c_str(), xcsEXEC_NORMAL, arguments.data(), nullptr, xcsEXEC_DETACHED, 0, &pid);
  if (rc != 0) return record(wa, rc, 0, static_cast<int32_t>(path.size()), path.c_str());
  *owner = static_cast<int32_t>(pid);
  return 0;
}

// The start request or repository command, 36 bytes of header and one parameter naming the channel.
ReturnCode write_command(const ChannelDefinitionRecord *d, const char queue[48], int32_t command,
                         ChannelWorkArea *wa) {
  const bool list = command == KJCMD_START_CHANNEL && (wa->Flags & rrxWA_CLUSTER_DEF) != 0;
  if (list) command = rrxCMD_START_CLUSTER_CHANNELS;
  if (!list && command != KJCMD_START_CHANNEL && command != rrxCMD_REPOS_CHANNEL_ENDED &&
      command != rrxCMD_REPOS_CHANNEL_RESET && command != rrxCMD_REPOS_CHANNEL_CHANGED) {
    xcsFFST(kComponent, xtrFID_INDEX(KJFN_rriWriteChannelCommand), 1, rrcE_BAD_PARAMETER, xcsInserts(command, 0), nullptr, 0, 0);
    return record(wa, rrcE_BAD_PARAMETER, command, 0, nullptr);
  }
  uint8_t message[kCommandHeaderLength + kStringListParameterLength] = {};
  auto *h = reinterpret_cast<KJCFH *>(message);
  h->Type = KJCFT_COMMAND;
  h->StrucLength = kCommandHeaderLength;
  h->Version = 1;
  h->Command = command;
  h->MsgSeqNumber = 1;
  h->Control = 1;
  h->ParameterCount = 1;
  int32_t length = kCommandHeaderLength;
  if (list) {
    auto *p = reinterpret_cast<KJCFSL *>(message + kCommandHeaderLength);
    p->Type = KJCFT_STRING_LIST;
    p->StrucLength = kStringListParameterLength;
    p->Parameter = kParameterChannelName;
    p->Count = 1;
    p->StringLength = kStringLength;
    std::memcpy(message + kCommandHeaderLength + 24, d->ChannelName, kStringLength);
    length += kStringListParameterLength;
  } else {
    auto *p = reinterpret_cast<KJCFST *>(message + kCommandHeaderLength);
    p->Type = KJCFT_STRING;
    p->StrucLength = kStringParameterLength;
    p->Parameter = kParameterChannelName;
    p->StringLength = kStringLength;
    std::memcpy(message + kCommandHeaderLength + 20, d->ChannelName, kStringLength);
    length += kStringParameterLength;
  }
  KJOD od = KJOD_DEFAULT;
  od.Version = KJOD_VERSION_3;
  std::memcpy(od.ObjectName, queue, sizeof od.ObjectName);
  std::memset(od.ObjectQMgrName, ' ', sizeof od.ObjectQMgrName);
  KJMD md = KJMD_DEFAULT;
  md.Version = KJMD_VERSION_2;
  md.Encoding = KJCF_ENCODING_NATIVE;
  md.CodedCharSetId = 0;
  std::memcpy(md.Format, KJFMT_ADMIN, sizeof md.Format);
  KJPMO pmo = KJPMO_DEFAULT;
  pmo.Version = KJPMO_VERSION_2;
  int32_t cc = 0, rs = 0;
  KJPUT1(wa->Hconn, &od, &md, &pmo, length, message, &cc, &rs);
  if (cc == KJCC_FAILED) return record(wa, rrcE_KJPUT_FAILED, rs, 48, queue);
  return 0;
}

ReturnCode read_command(const void *message, int32_t length, ChannelWorkArea *wa) {
  const auto *bytes = static_cast<const uint8_t *>(message);
  KJCFH h{};
  if (message == nullptr || length < kCommandHeaderLength) return record(wa, rrcE_BAD_PARAMETER, length, 0, nullptr);
  std::memcpy(&h, bytes, sizeof h);
  const bool verbose = (wa->Flags & rrxWA_VERBOSE) != 0;
  const uint8_t *parameter = bytes + kCommandHeaderLength;
  const int32_t room = length - kCommandHeaderLength;
  if (h.Command == KJCMD_START_CHANNEL && room >= kStringParameterLength) {
    char name[20];
    std::memcpy(name, parameter + 20, sizeof name);
    if (verbose) std::printf("  Start Channel '%.20s'\n", name);
    return rrxStartChannel(name, 0, wa);
  }
  if (h.Command == rrxCMD_START_CLUSTER_CHANNELS && room >= 24) {
    int32_t count = 0, stringLength = 0;
    std::memcpy(&count, parameter + 16, sizeof count);
    std::memcpy(&stringLength, parameter + 20, sizeof stringLength);
    ReturnCode rc = 0;
    // Only whole names that lie inside the message are started.
    if (stringLength < 1 || stringLength > room) count = 0;
    if (count > 0 && count > (room - 24) / stringLength) count = (room - 24) / stringLength;
    wa->Flags |= rrxWA_CLUSTER_DEF;
    for (int32_t i = 0; i < count; ++i) {
      char name[20];
      pad(name, sizeof name, "");
      std::memcpy(name, parameter + 24 + i * stringLength, std::min<int32_t>(stringLength, 20));
      if (verbose) std::printf("  Start Channels '%.20s'\n", name);
      rc = rrxStartChannel(name, 0, wa);
    }
    wa->Flags = static_cast<uint16_t>(wa->Flags & ~rrxWA_CLUSTER_DEF);
    return rc;
  }
  if (verbose) std::printf("  Unknown command %d", h.Command);
  xcsFFST(kComponent, xtrFID_INDEX(KJFN_rriReadChannelCommand), 1, rrcE_BAD_PARAMETER, xcsInserts(h.Command, 0), nullptr, 0, 0);
  return record(wa, rrcE_BAD_PARAMETER, h.Command, 0, nullptr);
}

}  // namespace

extern "C" ReturnCode rrxStartChannel(const char name[20], int32_t byCommand, ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rrxStartChannel);
  char padded[20];
  pad(padded, sizeof padded, "");
  std::memcpy(padded, name, strnlen(name, sizeof padded));
  const uint16_t flags = wa->Flags;
  const ReturnCode rc = start_channel(padded, byCommand, wa);
  // A cluster flag set for this start only is cleared again.
  wa->Flags = static_cast<uint16_t>((wa->Flags & ~rrxWA_CLUSTER_DEF) | (flags & rrxWA_CLUSTER_DEF));
  xtrFNC_EXIT(KJFN_rrxStartChannel, rc);
  return rc;
}

extern "C" ReturnCode rriStartChannel(const char *program, int32_t asThread, const char name[20], int32_t *owner,
                                      ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rriStartChannel);
  int32_t ignored = 0;
  const ReturnCode rc = start_agent(program, asThread, name, owner != nullptr ? owner : &ignored, wa);
  xtrFNC_EXIT(KJFN_rriStartChannel, rc);
  return rc;
}

extern "C" ReturnCode rriWriteChannelCommand(const ChannelDefinitionRecord *definition, const char queue[48],
                                             int32_t command, ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rriWriteChannelCommand);
  const ReturnCode rc = write_command(definition, queue, command, wa);
  xtrFNC_EXIT(KJFN_rriWriteChannelCommand, rc);
  return rc;
}

extern "C" ReturnCode rriReadChannelCommand(ChannelWorkArea *wa, const KJMD *, const void *message, int32_t length,
                                            int32_t) noexcept {
  xtrFNC_ENTRY(KJFN_rriReadChannelCommand);
  const ReturnCode rc = read_command(message, length, wa);
  xtrFNC_EXIT(KJFN_rriReadChannelCommand, rc);
  return rc;
}
