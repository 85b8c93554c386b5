/*
 * The sending agent's dead-letter put (sender_dead_letter.h). The message is
 * built in one private buffer: the 172-byte dead-letter header, then the
 * message data; its descriptor is the message's own with format "KJDEAD  ",
 * encoding 546 and the queue manager's character set, put with all its
 * context set from it.
 *
 * No state, no locks. A crash after the put and before the batch's commit
 * backs both out with the unit of work.
 */
#include "sender/sender_dead_letter.h"

#include <cstring>
#include <vector>

#include "kjm_rc.h"
#include "lqm/kernel/report_messages.h"
#include "session/channel_session.h"

namespace {

constexpr char kProgram[] = "runkjchl";

}  // namespace

ReturnCode rriSenderDLQName(ChannelWorkArea *wa, char name[48]) noexcept {
  std::memset(name, ' ', 48);
  KJOD qm = KJOD_DEFAULT;
  qm.ObjectType = KJOT_Q_MGR;
  KJHOBJ object = 0;
  int32_t cc = 0, rs = 0;
  KJOPEN(wa->Hconn, &qm, KJOO_INQUIRE, &object, &cc, &rs);
  if (cc == KJCC_FAILED) {
    rrxError(&wa->Error, rrcE_KJOPEN_FAILED, rs, 0, 48, wa->QMgrName, 0, nullptr, 0, nullptr);
    return wa->Error.Code;
  }
  int32_t selector = KJCA_DEAD_LETTER_Q_NAME;
  KJINQ(wa->Hconn, object, 1, &selector, 0, nullptr, 48, name, &cc, &rs);
  int32_t closeCc = 0, closeRs = 0;
  KJCLOSE(wa->Hconn, &object, KJCO_NONE, &closeCc, &closeRs);
  if (cc == KJCC_FAILED) {
    std::memset(name, ' ', 48);
    rrxError(&wa->Error, rrcE_KJINC_FAILED, rs, 0, 48, wa->QMgrName, 0, nullptr, 0, nullptr);
    return wa->Error.Code;
  }
  return 0;
}

ReturnCode rriSenderDeadLetter(ChannelWorkArea *wa, const char *qmName, const char *queueName, const KJMD *md,
                               const uint8_t *data, int32_t length, int32_t reason, int32_t underSyncpoint) noexcept {
  // The sender of a message that asked to be discarded wants no copy kept anywhere.
  if ((md->Report & KJRO_DISCARD_MSG) != 0) return 0;
  char dlq[48];
  if (rriSenderDLQName(wa, dlq) != 0) return wa->Error.Code;
  if (dlq[0] == ' ' || dlq[0] == '\0') {
    rrxError(&wa->Error, rrcE_NO_DLQ, reason, 0, 20, wa->Session != nullptr ? wa->Session->ChannelName : nullptr, 0,
             nullptr, 0, nullptr);
    return wa->Error.Code;
  }
  const size_t body = length > 0 ? static_cast<size_t>(length) : 0;
  std::vector<uint8_t> message;
  try {
    message.resize(kqiDLH_LENGTH + body);
  } catch (...) {
    rrxError(&wa->Error, rrcE_KJPUT_FAILED, KJRC_STORAGE_NOT_AVAILABLE, 0, 48, dlq, 0, nullptr, 0, nullptr);
    return wa->Error.Code;
  }
  KJDLH header{};
  std::memcpy(header.StrucId, "DLH ", 4);
  header.Version = 1;
  header.Reason = reason;
  std::memset(header.DestQName, ' ', sizeof header.DestQName);
  std::memset(header.DestQMgrName, ' ', sizeof header.DestQMgrName);
  if (queueName != nullptr) std::memcpy(header.DestQName, queueName, sizeof header.DestQName);
  if (qmName != nullptr) std::memcpy(header.DestQMgrName, qmName, sizeof header.DestQMgrName);
  header.Encoding = md->Encoding;
  header.CodedCharSetId = md->CodedCharSetId;
  std::memcpy(header.Format, md->Format, sizeof header.Format);
  header.PutApplType = 6;
  std::memset(header.PutApplName, ' ', sizeof header.PutApplName);
  std::memcpy(header.PutApplName, kProgram, sizeof kProgram - 1);
  std::memcpy(header.PutDate, md->PutDate, sizeof header.PutDate);
  std::memcpy(header.PutTime, md->PutTime, sizeof header.PutTime);
  std::memcpy(message.data(), &header, kqiDLH_LENGTH);
  if (body > 0) std::memcpy(message.data() + kqiDLH_LENGTH, data, body);

  KJMD dead = *md;
  dead.Encoding = kqiDLH_ENCODING;
  dead.CodedCharSetId = KJCCSI_Q_MGR;
  std::memcpy(dead.Format, KJFMT_DEAD_LETTER_HEADER, sizeof dead.Format);
  KJOD od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, dlq, sizeof od.ObjectName);
  KJPMO pmo = KJPMO_DEFAULT;
  pmo.Version = KJPMO_VERSION_2;
  pmo.Options = (underSyncpoint ? KJPMO_SYNCPOINT : KJPMO_NO_SYNCPOINT) | KJPMO_SET_ALL_CONTEXT;
  if (!wa->QuiescingNoticed) pmo.Options |= KJPMO_FAIL_IF_QUIESCING;
  int32_t cc = 0, rs = 0;
  KJPUT1(wa->Hconn, &od, &dead, &pmo, static_cast<int32_t>(message.size()), message.data(), &cc, &rs);
  if (cc == KJCC_FAILED) {
    rrxError(&wa->Error, rrcE_KJPUT_FAILED, rs, 0, 48, dlq, 48, wa->QMgrName, 0, nullptr);
    return wa->Error.Code;
  }
  if (wa->Session != nullptr) wa->Session->DeadLettered = 1;
  return 0;
}
