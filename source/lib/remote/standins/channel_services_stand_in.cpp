/*
 * STAND-IN for the channel library's channel stop (channel_services.h), until
 * starting and stopping channels is built; that replaces this file and keeps
 * the call.
 *
 * What needs no channel is done for real: cccJobEnd's exit status and
 * rriAddDLQMessage's put to the dead-letter queue. The stop answers as a
 * queue manager without running channels (no channel) and writes no report.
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

}  // namespace

extern "C" ReturnCode rrxStopChannel(const char *, int32_t, int32_t, const ChannelDefinitionRecord *, int32_t,
                                     ChannelWorkArea *, void *) noexcept {
  xtrFNC_ENTRY(KJFN_rrxStopChannel);
  xtrFNC_EXIT(KJFN_rrxStopChannel, rrcE_CHANNEL_NOT_FOUND);
  return rrcE_CHANNEL_NOT_FOUND;
}

extern "C" int32_t cccJobEnd(const char *, ReturnCode code) noexcept {
  xtrFNC_ENTRY(KJFN_cccJobEnd);
  const uint32_t c = static_cast<uint32_t>(code);
  const int32_t status = c < 0x1000000u ? 0 : rrxCLASS(c) == 0x10 ? 10 : 20;
  xtrFNC_EXIT(KJFN_cccJobEnd, static_cast<ReturnCode>(status));
  return status;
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
