/*
 * STAND-IN for the channel library's stop by name, ping, start and the
 * channel initiator's services (channel_services.h), until starting and
 * stopping channels and the caller agent are built; those replace this file
 * and keep the calls.
 *
 * What needs no channel is done for real: rriAddDLQMessage's put to the
 * dead-letter queue. The stop by name and the operations answer as a queue
 * manager without running channels (no channel, no comms manager); a trigger
 * message and a channel command find no channel (recorded in the work area's
 * error record, which the initiator logs before its next get and goes on);
 * the housekeeping has no channel to look after. Nothing writes a report.
 *
 * No state, no locks, nothing on disk.
 */
#include "standins/channel_services.h"


#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "configuration_files.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "lqm/kernel/report_messages.h"
#include "trace.h"

namespace {

constexpr size_t kDeadLetterHeaderLength = kqiDLH_LENGTH;
// The housekeeping's interval when no channel needs it: a minute.
constexpr int32_t kjmNoChannelCheckMs = 60000;

}  // namespace

extern "C" ReturnCode rriStopChannelByName(const char *, int32_t, int32_t, ChannelWorkArea *) noexcept {
  return rrcE_CHANNEL_NOT_FOUND;
}

// No channel is defined to the stand-in, so every operation on a named one finds none; there is no
// initiator program to start.
extern "C" ReturnCode rrxPingChannel(const char *, void *, void *, ChannelWorkArea *) noexcept {
  return rrcE_CHANNEL_NOT_FOUND;
}

extern "C" ReturnCode rrxStartChannel(const char *, int32_t, ChannelWorkArea *) noexcept {
  return rrcE_CHANNEL_NOT_FOUND;
}

extern "C" ReturnCode rrxStartChannelInitiator(const char *, ChannelWorkArea *) noexcept {
  return rrcE_NO_COMMS_MANAGER;
}

extern "C" ReturnCode rriAddDLQMessage(ChannelWorkArea *wa, const char qmName[48], const char queueName[48],
                                       const KJMD *descriptor, const void *data, int32_t length, int32_t reason,
                                       int32_t) noexcept {
  xtrFNC_ENTRY(KJFN_rriAddDLQMessage);
  int32_t cc = 0, rs = 0;
  // The dead-letter queue's name is the queue manager's attribute.
  KJOD qm = {};
  std::memcpy(qm.StrucId, KJOD_STRUC_ID, 4);
  qm.Version = KJOD_VERSION_1;
  qm.ObjectType = KJOT_Q_MGR;
  std::memset(qm.ObjectName, ' ', sizeof qm.ObjectName);
  std::memset(qm.ObjectQMgrName, ' ', sizeof qm.ObjectQMgrName);
  KJHOBJ object = 0;
  char dlq[48];
  std::memset(dlq, ' ', sizeof dlq);
  KJOPEN(wa->Hconn, &qm, KJOO_INQUIRE, &object, &cc, &rs);
  if (cc != KJCC_FAILED) {
    int32_t selector = KJCA_DEAD_LETTER_Q_NAME;
    KJINQ(wa->Hconn, object, 1, &selector, 0, nullptr, sizeof dlq, dlq, &cc, &rs);
    int32_t ccClose = 0, rsClose = 0;
    KJCLOSE(wa->Hconn, &object, KJCO_NONE, &ccClose, &rsClose);
  }
  if (cc != KJCC_FAILED && dlq[0] == ' ') {
    cc = KJCC_FAILED;
    rs = KJRC_UNKNOWN_OBJECT_NAME;
  }
  if (cc != KJCC_FAILED) {
    const int32_t body = length > 0 ? length : 0;
    std::vector<uint8_t> message(kDeadLetterHeaderLength + static_cast<size_t>(body));
    KJDLH header = {};
    std::memcpy(header.StrucId, "DLH ", 4);
    header.Version = 1;
    header.Reason = reason;
    std::memcpy(header.DestQName, queueName, 48);
    std::memcpy(header.DestQMgrName, qmName, 48);
    KJMD md = KJMD_DEFAULT;
    if (descriptor != nullptr) md = *descriptor;
    header.Encoding = md.Encoding;
    header.CodedCharSetId = md.CodedCharSetId;
    std::memcpy(header.Format, md.Format, 8);
    header.PutApplType = 6;
    std::memset(header.PutApplName, ' ', sizeof header.PutApplName);
    std::memcpy(header.PutApplName, "akjrrmfa", 8);
    std::memcpy(header.PutDate, md.PutDate, 8);
    std::memcpy(header.PutTime, md.PutTime, 8);
    std::memcpy(message.data(), &header, kDeadLetterHeaderLength);
    if (body > 0) std::memcpy(message.data() + kDeadLetterHeaderLength, data, static_cast<size_t>(body));
    md.Encoding = KJENC_NATIVE;
    std::memcpy(md.Format, KJFMT_DEAD_LETTER_HEADER, 8);
    KJOD od = {};
    std::memcpy(od.StrucId, KJOD_STRUC_ID, 4);
    od.Version = KJOD_VERSION_1;
    od.ObjectType = KJOT_Q;
    std::memcpy(od.ObjectName, dlq, 48);
    std::memset(od.ObjectQMgrName, ' ', sizeof od.ObjectQMgrName);
    KJPMO pmo = {};
    std::memcpy(pmo.StrucId, KJPMO_STRUC_ID, 4);
    pmo.Version = KJPMO_VERSION_1;
    pmo.Options = KJPMO_NO_SYNCPOINT;
    KJPUT1(wa->Hconn, &od, &md, &pmo, static_cast<int32_t>(message.size()), message.data(), &cc, &rs);
  }
  const ReturnCode rc = cc == KJCC_FAILED ? static_cast<ReturnCode>(rs) : 0;
  xtrFNC_EXIT(KJFN_rriAddDLQMessage, rc);
  return rc;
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
