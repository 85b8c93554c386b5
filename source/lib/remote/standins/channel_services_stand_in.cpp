/*
 * STAND-IN for the channel library's stop by name, the end of an agent that
 * is a thread, the operations of the channel commands and the channel
 * initiator's services (channel_services.h), until starting and stopping
 * channels and job control are built; those replace this file and keep the
 * calls.
 *
 * What needs no channel is done for real: cccJobEnd's exit status,
 * cccJobKill's end of an
 * agent that is a process, and the delete of a definition (no status or
 * synchronisation records to care for while no channel runs). The stop by
 * name and the operations
 * answer as a queue manager without running channels (no channel, no comms
 * manager, no listener); a trigger message and a channel command find no
 * channel (recorded in the work area's error record, which the initiator logs
 * before its next get and goes on); the job start has no job-control monitor
 * to start and the housekeeping no channel to look after. Nothing writes a
 * report.
 *
 * No state, no locks, nothing on disk.
 */
#include "standins/channel_services.h"

#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "configuration_files.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "processes.h"
#include "trace.h"

namespace {

// The housekeeping's interval when no channel needs it: a minute.
constexpr int32_t kjmNoChannelCheckMs = 60000;

}  // namespace

extern "C" ReturnCode rriStopChannelByName(const char *, int32_t, int32_t, ChannelWorkArea *) noexcept {
  return rrcE_CHANNEL_NOT_FOUND;
}

// An agent that is a process is killed, but only while it is the very process the entry names; one
// that has gone already has ended. An agent that is a thread has only its process's job pipe to be
// ended through, and no process serves one yet; nor may a process kill itself for one of its threads.
extern "C" ReturnCode cccJobKill(int32_t pid, uint64_t startTime, int32_t, int32_t throughPipe,
                                 ChannelWorkArea *) noexcept {
  xtrFNC_ENTRY(KJFN_cccJobKill);
  ReturnCode rc = rrcE_STOP_NOT_AVAILABLE;
  if (throughPipe == 0 && pid > 0 && pid != static_cast<int32_t>(getpid())) {
    const ReturnCode killed = xcsKillProcessChecked(pid, startTime, SIGKILL);
    if (killed == 0 || killed == xecP_E_INVALID_PID) rc = 0;
  }
  xtrFNC_EXIT(KJFN_cccJobKill, rc);
  return rc;
}

// No channel is defined to the stand-in, so every operation on a named one finds none; there is no
// transport to listen on and no initiator program to start.
extern "C" ReturnCode rrxPingChannel(const char *, void *, void *, ChannelWorkArea *) noexcept {
  return rrcE_CHANNEL_NOT_FOUND;
}

extern "C" ReturnCode rrxResetChannel(const char *, int32_t, ChannelWorkArea *) noexcept {
  return rrcE_CHANNEL_NOT_FOUND;
}

extern "C" ReturnCode rrxStartChannel(const char *, int32_t, ChannelWorkArea *) noexcept {
  return rrcE_CHANNEL_NOT_FOUND;
}

extern "C" ReturnCode rrxResolveChannel(const char *, int32_t, ChannelWorkArea *) noexcept {
  return rrcE_CHANNEL_NOT_FOUND;
}

// With no channel ever running there is no status entry to free and no batch in doubt: the definition
// is all there is to remove.
extern "C" ReturnCode rrxDeleteChannel(const char *table, const char name[20], int32_t, ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rrxDeleteChannel);
  ChannelDefFile *file = nullptr;
  ReturnCode rc = rrxOpenChannelDef(rrxOPEN_UPDATE, 0, table, &file, wa);
  if (rc == 0) {
    rc = rriDeleteChannelDef(file, name, wa);
    const ReturnCode closed = rrxCloseChannelDef(file, wa);
    if (rc == 0) rc = closed;
  }
  xtrFNC_EXIT(KJFN_rrxDeleteChannel, rc);
  return rc;
}

extern "C" ReturnCode rrxStartChannelInitiator(const char *, ChannelWorkArea *) noexcept {
  return rrcE_NO_COMMS_MANAGER;
}

extern "C" ReturnCode ccxStartListener(ListenerStartBlock *, ChannelWorkArea *) noexcept {
  return rrcE_LISTENER_NOT_STARTED;
}

extern "C" int32_t cccJobEnd(const char *, ReturnCode code) noexcept {
  xtrFNC_ENTRY(KJFN_cccJobEnd);
  const uint32_t c = static_cast<uint32_t>(code);
  const int32_t status = c < 0x1000000u ? 0 : rrxCLASS(c) == 0x10 ? 10 : 20;
  xtrFNC_EXIT(KJFN_cccJobEnd, static_cast<ReturnCode>(status));
  return status;
}

extern "C" ReturnCode cccJobStart(const char *, int32_t, ChannelErrorRecord *) noexcept {
  xtrFNC_ENTRY(KJFN_cccJobStart);
  xtrFNC_EXIT(KJFN_cccJobStart, 0);
  return 0;
}

extern "C" ReturnCode riiCheckChannels(ChannelWorkArea *, InitiatorEntry *entry, int32_t *waitMs, int32_t) noexcept {
  xtrFNC_ENTRY(KJFN_riiCheckChannels);
  if (entry != nullptr) entry->WakeCount = 0;
  // No retry timer can be due: the initiator waits for its next message.
  if (waitMs != nullptr) *waitMs = kjmNoChannelCheckMs;
  xtrFNC_EXIT(KJFN_riiCheckChannels, 0);
  return 0;
}

namespace {

ReturnCode no_channel(ChannelWorkArea *wa) {
  (void)rrxError(&wa->Error, rrcE_CHANNEL_NOT_FOUND, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  return rrcE_CHANNEL_NOT_FOUND;
}

}  // namespace

extern "C" ReturnCode riiTriggerMessage(ChannelWorkArea *wa, const KJMD *, const void *, int32_t, int32_t) noexcept {
  xtrFNC_ENTRY(KJFN_riiTriggerMessage);
  const ReturnCode rc = no_channel(wa);
  xtrFNC_EXIT(KJFN_riiTriggerMessage, rc);
  return rc;
}

extern "C" ReturnCode rriReadChannelCommand(ChannelWorkArea *wa, const KJMD *, const void *, int32_t, int32_t) noexcept {
  xtrFNC_ENTRY(KJFN_rriReadChannelCommand);
  const ReturnCode rc = no_channel(wa);
  xtrFNC_EXIT(KJFN_rriReadChannelCommand, rc);
  return rc;
}
