/*
 * The receiving agent's loop (receiving_agent.h). Records owned: the
 * reassembly buffer and the queue cache (private storage, freed at the end of
 * the loop and at every heartbeat), the answers built in place or on the
 * stack. The synchronisation record is the session's: the loop advances its
 * current sequence number and unit-of-work id, rriConfirmAccept makes them
 * committed. No locks. A crash leaves the batch's puts in a unit of work the
 * queue manager backs out and the record as last committed, so the sender's
 * resynchronisation sends the batch again.
 */
#include "receiver/receiving_agent.h"

#include <cstring>
#include <ctime>
#include <vector>

#include "conversations/conversations.h"
#include "conversion/segment_conversion.h"
#include "definitions/channel_definitions.h"
#include "exits/security_exchange.h"
#include "internal_services.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "receiver/list_delivery.h"
#include "receiver/message_delivery.h"
#include "receiver/message_segments.h"
#include "segments/transmission_segments.h"
#include "sender/distribution_lists.h"
#include "session/batch_confirmation.h"
#include "session/channel_session.h"
#include "status/channel_status_table.h"
#include "sync/channel_sync_store.h"
#include "trace.h"

namespace {

constexpr uint64_t kDefaultMaxMsgLength = 4194304;
constexpr uint32_t kDefaultWrap = 999999999;
constexpr size_t kUserLength = 12;

struct Receiver {
  ChannelWorkArea *wa;
  ChannelSession *s;
  const ChannelDefinitionRecord *d;
  MessageReassembly ra;
  ChannelConversionState *conv = nullptr;  // the session's, shared with what is sent
  ChannelErrorRecord batchError; // the first failure of the batch, answered at its confirmation
  uint32_t pendingReset = 0;
  bool first = true;
  bool confirm = false;
  bool end = false;
  bool underSyncpoint = true;
  bool unreadable = false;  // the last segment received could not be converted
  uint64_t maxTotal = kDefaultMaxMsgLength + rrmXQH_LENGTH;
  uint32_t wrap = kDefaultWrap;
  int32_t channelType = 0;
  int32_t fast = 0;
};

uint32_t le32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// One segment from the partner in this machine's byte order and CCSID; false ends the loop.
bool receive(Receiver &r, uint8_t **segment, uint32_t *length) {
  int32_t failedWord = 0;
  if (ccxReceive(r.s->Conv, length, segment, &failedWord) != 0) {
    *segment = nullptr;
    r.s->ConversationFailed = failedWord;
    rriCommsError(r.wa, 0);
    r.end = true;
    return false;
  }
  // The receive exits see the segment as it came, before any conversion.
  if (rriReceiveThroughExits(r.wa, length, segment) != 0) {
    ccxFreeMem(r.s->Conv, *segment);
    *segment = nullptr;
    r.end = true;
    return false;
  }
  uint16_t ccsid = 0;
  if (*length >= rrtTSH_LENGTH) std::memcpy(&ccsid, *segment + 24, 2);
  if (*length >= rrtTSH_LENGTH && ((*segment)[8] != rrtBYTE_ORDER_REVERSED || ccsid != r.s->OwnCcsid)) {
    uint8_t priorOrder = 0;
    uint32_t priorCcsid = 0;
    const ReturnCode rc = rriConvert(r.wa, r.conv, *segment, *length, rrtBYTE_ORDER_REVERSED, r.s->OwnCcsid,
                                     &priorOrder, &priorCcsid);
    // A segment that cannot be converted cannot be read: it fails the batch as a protocol error would.
    if (rc != 0) {
      if (r.wa->Error.Code == 0) rrxError(&r.wa->Error, rc, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
      r.unreadable = true;
    }
  }
  return true;
}

ReturnCode send(Receiver &r, uint8_t *segment, uint32_t length) {
  uint8_t *exited = nullptr;
  if (rriConvertOutgoing(r.wa, segment, length) != 0 || rriSendThroughExits(r.wa, segment, &length, &exited) != 0) {
    r.end = true;
    return r.wa->Error.Code;
  }
  int32_t failedWord = 0;
  const int sent = ccxSend(r.s->Conv, length, exited != nullptr ? exited : segment, &failedWord);
  if (exited != nullptr) ccxFreeMem(r.s->Conv, exited);
  if (sent != 0) {
    r.s->ConversationFailed = failedWord;
    rriCommsError(r.wa, 0);
    r.end = true;
    return r.wa->Error.Code;
  }
  return 0;
}

// The MCA user of the definition, up to its first "@", adopted for the puts of the session.
ReturnCode adopt_user(Receiver &r) {
  const ChannelDefinitionRecord *d = r.d;
  if (d == nullptr || d->LongMCAUserIdLength <= 0 || r.wa->Hconn == -1) return 0;
  UserContext user;
  std::memset(&user, 0, sizeof user);
  std::memset(user.UserIdentifier, ' ', kUserLength);
  const size_t given = static_cast<size_t>(d->LongMCAUserIdLength) < sizeof d->LongMCAUserIdentifier
                           ? static_cast<size_t>(d->LongMCAUserIdLength)
                           : sizeof d->LongMCAUserIdentifier;
  for (size_t i = 0; i < given && i < kUserLength; ++i) {
    const char c = d->LongMCAUserIdentifier[i];
    if (c == '@' || c == ' ' || c == '\0') break;
    user.UserIdentifier[i] = c;
  }
  static_assert(sizeof user.Further == sizeof d->MCASecurityId, "the security identifier travels whole");
  std::memcpy(user.Further, d->MCASecurityId, sizeof user.Further);
  int32_t flags = 1;
  if (d->MCASecurityId[1] == 1) flags |= 4;
  uint8_t token[32];
  (void)rriTokenFromSecurityId(d->MCASecurityId, token);
  char appl[28];
  std::memset(appl, ' ', sizeof appl);
  int32_t cc = 0, rs = 0;
  lpiSPIAdoptUser(r.wa->Hconn, flags, &user, appl, KJAT_UNIX, token, 0, &cc, &rs);
  if (cc == KJCC_FAILED) {
    rrxError(&r.wa->Error, rrcE_QM_USER_INIT_ERROR, rs, 0, static_cast<int32_t>(kUserLength), user.UserIdentifier, 0,
             nullptr, 0, nullptr);
    return rrcE_QM_USER_INIT_ERROR;
  }
  r.wa->Flags |= rrxWA_ADOPTED_USER;
  return 0;
}

// A message: its segments, the sequence check and the delivery. Returns the turn's code.
// The message exits on a received message before its delivery: *msg and *msgLength become what the
// exits made of it, *feedback the reason to dead-letter it (0 none) and *authority whose user puts it.
ReturnCode message_exits(Receiver &r, const uint8_t **msg, uint32_t *msgLength, int32_t *feedback,
                         int32_t *authority) {
  uint8_t *held = const_cast<uint8_t *>(*msg);
  uint8_t *result = held;
  int32_t length = static_cast<int32_t>(*msgLength), put = 0;
  const ReturnCode rc = rriCallMsgExit(r.wa, length, &length, held, &result, feedback, &put);
  if (rc != 0) return r.wa->Error.Code != 0 ? r.wa->Error.Code : rc;
  if (length < static_cast<int32_t>(rrmXQH_LENGTH)) {
    // What is left is no transmission message: nothing can be delivered from it.
    rrxError(&r.wa->Error, rrcE_EXIT_ERROR, rrxEXIT_MESSAGE, rrxXR_MSG, 20, r.s->ChannelName, 0, nullptr, 0, nullptr);
    return r.wa->Error.Code;
  }
  *msg = result;
  *msgLength = static_cast<uint32_t>(length);
  // The exits' answer 1 (the default user) or 2 (the message's user) is the delivery's authority of that number.
  static_assert(rrqAUTH_DEFAULT == 1 && rrqAUTH_CONTEXT == 2, "put authorities");
  *authority = put == rrqAUTH_DEFAULT || put == rrqAUTH_CONTEXT ? put : rrqAUTH_CHANNEL;
  return 0;
}

ReturnCode message(Receiver &r, uint8_t *segment, uint32_t length) {
  ChannelWorkArea *wa = r.wa;
  ChannelSession *s = r.s;
  rrxInitErrorRecord(&wa->Error);
  r.underSyncpoint = true;  // a message that cannot be read fails its batch
  const uint8_t *msg = nullptr;
  uint32_t msgLength = 0;
  uint8_t *next = nullptr;
  uint32_t nextLength = 0;
  const uint8_t *current = segment;
  uint32_t currentLength = length;
  for (;;) {
    if (currentLength > 10 && (current[10] & rrtCF_ANSWER) != 0) r.confirm = true;
    int32_t detail = 0, number = 0;
    const ReturnCode rc = rriTakeSegment(&r.ra, current, currentLength, r.maxTotal, &msg, &msgLength, &detail,
                                         &number);
    if (next != nullptr) {
      ccxFreeMem(s->Conv, next);
      next = nullptr;
    }
    if (rc == rrmMESSAGE_COMPLETE) break;
    if (rc != rrmMORE_SEGMENTS) {
      rrxError(&wa->Error, rc, detail, number, 0, nullptr, 0, nullptr, 0, nullptr);
      return rc;
    }
    if (!receive(r, &next, &nextLength)) return wa->Error.Code;
    if (r.unreadable) {
      r.unreadable = false;
      ccxFreeMem(s->Conv, next);
      rriFreeReassembly(&r.ra);
      return wa->Error.Code;
    }
    current = next;
    currentLength = nextLength;
  }
  if (std::memcmp(msg + 104 + 32, "KJ", 2) == 0) {
    // The headers at the front of the data into this machine's encoding and CCSID, in place (the
    // message is the received segment or the reassembly buffer); a header that cannot be
    // converted goes on as it came. A nested transmission header and its descriptor stay as the
    // partner wrote them, described by the header before them, for the agent that sends them on.
    uint8_t *held = const_cast<uint8_t *>(msg);
    ConversionContext ctx;
    if (rriXmitContext(r.conv, held, static_cast<int32_t>(msgLength), 0, 0, &ctx) == 0) {
      int32_t remaining = static_cast<int32_t>(msgLength - rrmXQH_LENGTH);
      uint8_t *headers = held + rrmXQH_LENGTH;
      uint8_t *after = nullptr;
      (void)rriConvertMsgHdrs(wa, rrvHDRS_KEEP_XMIT, &ctx, &remaining, &headers, &after);
      rrxInitErrorRecord(&wa->Error);
    }
  }
  KJMD md = KJMD_DEFAULT;
  static_assert(sizeof(KJMD) >= 324, "the transmission header holds the descriptor's first version");
  std::memcpy(&md, msg + 104, 324);
  const bool fast = r.fast == 2 && md.Persistence == KJPER_NOT_PERSISTENT;
  r.underSyncpoint = !fast;
  if (r.first) {
    r.first = false;
    if (adopt_user(r) != 0) return wa->Error.Code;
  }
  ChannelSyncRecord *rec = s->SyncRecord;
  const uint32_t received = le32(segment + 32);
  const uint32_t currentSeq = rec != nullptr ? rec->CurrentSequence : s->SequenceNumber;
  const uint32_t expected = rriExpectedSequence(currentSeq, r.wrap, r.pendingReset);
  if (r.pendingReset != 0 && rec != nullptr) rec->CommittedSequence = 0;
  r.pendingReset = 0;
  if (!rriSequenceAccepted(received, expected, r.channelType == rrxCT_CLUSRCVR)) {
    rrxError(&wa->Error, rrcE_MSG_SEQUENCE_ERROR, static_cast<int32_t>(received), static_cast<int32_t>(expected), 0,
             nullptr, 0, nullptr, 0, nullptr);
    if (r.underSyncpoint) return rrcE_MSG_SEQUENCE_ERROR;
  }
  if (rec != nullptr) {
    rec->CurrentSequence = received;
    std::memcpy(rec->CurrentLuwid, segment + 12, sizeof rec->CurrentLuwid);
  }
  s->SequenceNumber = received;
  ++s->BatchMessages;
  if (r.underSyncpoint) ++s->BatchUnderSyncpoint;
  const uint32_t reassembled = msgLength;
  // The retry exit counts its calls per message.
  if (wa->Exits != nullptr) wa->Exits->RetryCalls = 0;
  int32_t exitFeedback = 0, authority = rrqAUTH_CHANNEL;
  if (wa->Exits != nullptr && wa->Exits->MsgExitsEnabled > 0) {
    if (message_exits(r, &msg, &msgLength, &exitFeedback, &authority) != 0) return wa->Error.Code;
    std::memcpy(&md, msg + 104, 324);
  } else {
    // Without a message exit the user identifier arrives in the partner's case and is kept in lower case here.
    (void)cccLower(md.UserIdentifier, static_cast<int32_t>(kUserLength));
  }
  if (!r.underSyncpoint || !rrxFailed(r.batchError.Code)) {
    char qName[48], qmName[48];
    std::memcpy(qName, msg + 8, 48);
    std::memcpy(qmName, msg + 56, 48);
    const uint8_t *data = msg + rrmXQH_LENGTH;
    const int32_t dataLength = static_cast<int32_t>(msgLength - rrmXQH_LENGTH);
    const ReturnCode kept = wa->Error.Code;
    ReturnCode rc = 0;
    int32_t refused = exitFeedback;
    if (refused == 0 && rriIsClusterCommandQueue(qName)) {
      // Asked for each request: the identifier is what a request must not claim, and asking costs
      // little beside the work the repository manager does with the request.
      char self[48];
      int32_t ccsid = 0;
      rc = rriQueryClusterSelf(wa, self, &ccsid);
      if (rc == 0) refused = rriCheckClusterCommand(r.channelType, qName, &md, data, dataLength, self, ccsid);
    }
    if (rc != 0) {
      // Without this queue manager's identity nothing can be judged: the batch backs out and comes again.
    } else if (refused != 0)
      rc = rriAddDLQMessage(wa, qmName, qName, &md, data, dataLength, refused, r.underSyncpoint ? 1 : 0);
    else if (rriIsDistListMessage(msg, msgLength))
      rc = rriAddMessageList(wa, msg, msgLength, rrqAUTH_CHANNEL, r.underSyncpoint ? 1 : 0);
    else
      rc = rriAddMessage(wa, rrqTARGET_QUEUE, 1, qmName, qName, &md, data, dataLength, authority,
                         r.underSyncpoint ? 1 : 0, msg, 0, 0);
    if (rc != 0 && wa->Error.Code == 0) rrxError(&wa->Error, rc, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    if (rc == 0 && kept == 0) rrxInitErrorRecord(&wa->Error);
  }
  if (s->StatusEntry != nullptr) s->StatusEntry->Status.LastActivityTime = static_cast<int32_t>(time(nullptr));
  rriReassemblyHousekeeping(&r.ra, reassembled);
  return wa->Error.Code;
}

// The heartbeat's answer: its own header without flags, or the ending flag and why while the channel stops.
ReturnCode heartbeat(Receiver &r, const uint8_t *segment, uint32_t length) {
  rriFreeReassembly(&r.ra);
  rriFreeQueueArray(r.wa);
  ChannelSession *s = r.s;
  std::vector<uint8_t> answer(length > sizeof(StatusSegment) ? length : sizeof(StatusSegment), 0);
  std::memcpy(answer.data(), segment, length);
  uint8_t flags = 0;
  if (s->StatusEntry != nullptr) {
    if (s->StatusEntry->Status.StopRequested != 0) rriSetStopping(s->StatusEntry);
    const uint8_t state = s->StatusEntry->Status.State;
    if (state == rrxCS_STOPPING || state == rrxCS_STOPPED) flags |= rrtCF_END_CHANNEL;
  }
  uint32_t out = length;
  if (flags != 0 && length == rrtTSH_LENGTH) {
    ChannelErrorRecord keep = r.wa->Error;
    r.wa->Error = r.batchError;
    if (rriMakeErrorSegment(r.wa, &out, answer.data())) flags |= rrtCF_ERROR_DATA;
    r.wa->Error = keep;
  }
  answer[10] = flags;
  return send(r, answer.data(), out);
}

}  // namespace

extern "C" ReturnCode rriReceiveData(ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rriReceiveData);
  Receiver r;
  r.wa = wa;
  r.s = wa->Session;
  r.d = rriSessionDefinition(wa);
  rriInitReassembly(&r.ra);
  r.conv = rriSessionConversion(r.wa);
  rrxInitErrorRecord(&r.batchError);
  if (r.d != nullptr) {
    if (r.d->ResetSequenceNumber > 0) r.pendingReset = static_cast<uint32_t>(r.d->ResetSequenceNumber);
    r.channelType = r.d->ChannelType;
    r.fast = r.d->NonPersistentMsgSpeed;
    if (r.d->SeqNumberWrap > 0) r.wrap = static_cast<uint32_t>(r.d->SeqNumberWrap);
    if (r.d->MaxMsgLength > 0) r.maxTotal = static_cast<uint64_t>(r.d->MaxMsgLength) + rrmXQH_LENGTH;
  }
  if (r.s->NonPersistentSpeed != 0) r.fast = r.s->NonPersistentSpeed;
  if (r.s->SequenceWrap != 0) r.wrap = r.s->SequenceWrap;
  if (r.s->MaxMessageLength > 0) r.maxTotal = static_cast<uint64_t>(r.s->MaxMessageLength) + rrmXQH_LENGTH;
  ReturnCode rc = 0;
  if (wa->Hconn != -1 && rriInitDistList(wa, nullptr, rrqLIST_RECEIVER) != 0) {
    rc = wa->Error.Code;
    r.end = true;
  }
  while (!r.end) {
    uint8_t *segment = nullptr;
    uint32_t length = 0;
    if (!receive(r, &segment, &length)) {
      rc = wa->Error.Code;
      break;
    }
    r.confirm = false;
    r.underSyncpoint = true;
    const uint8_t type = length >= rrtTSH_LENGTH ? segment[9] : 0;
    const uint8_t flags = length >= rrtTSH_LENGTH ? segment[10] : 0;
    ReturnCode turn = 0;
    bool pinged = false;
    if (r.unreadable) {
      // Only its confirmation flag is taken from an unreadable segment, so that the failure is answered.
      r.unreadable = false;
      turn = wa->Error.Code;
      if ((flags & rrtCF_ANSWER) != 0) r.confirm = true;
    } else switch (type) {
      case rrtSEG_RESYNC:
        r.underSyncpoint = false;
        if (rriAnswerResync(wa, segment, length) != 0) r.end = true;
        break;
      case rrtSEG_RESET:
        if (length >= 36) r.pendingReset = le32(segment + 32);
        break;
      case rrtSEG_MESSAGE:
        turn = message(r, segment, length);
        break;
      case rrtSEG_STATUS:
        if ((flags & rrtCF_ANSWER) != 0) r.confirm = true;
        break;
      case rrtSEG_PING:
        segment[10] = 0;
        (void)send(r, segment, length);
        pinged = true;
        break;
      case rrtSEG_HEARTBEAT:
        (void)heartbeat(r, segment, length);
        break;
      case rrtSEG_SECURITY:
        // A session with exits answers its partner's security data; one without never offered the exchange.
        if (wa->Exits != nullptr) {
          const ReturnCode answered = rriAcceptSecurity(wa, static_cast<int32_t>(length), &segment);
          turn = answered == rrcW_BIND_COMPLETE ? 0 : answered;
          break;
        }
        [[fallthrough]];
      default:
        // Without exits the security exchange is not offered by this side, so its segments are unexpected.
        rrxError(&wa->Error, rrcE_PROTOCOL_ERROR, rrmERR_SEGMENT_TYPE, type, 0, nullptr, 0, nullptr, 0, nullptr);
        turn = rrcE_PROTOCOL_ERROR;
        break;
    }
    if (turn != 0 || rrxFailed(wa->Error.Code)) {
      const uint32_t code = wa->Error.Code != 0 ? wa->Error.Code : static_cast<uint32_t>(turn);
      if (r.underSyncpoint || code == rrcE_MSG_SEQUENCE_ERROR) {
        if (!rrxFailed(r.batchError.Code)) {
          r.batchError = wa->Error;
          if (r.batchError.Code == 0) r.batchError.Code = code;
        }
        rriSetStopping(r.s->StatusEntry);
      } else {
        (void)rrxReportError(wa->Subpool, &wa->Error, 0);
      }
      rrxInitErrorRecord(&wa->Error);
    }
    if (!r.end && (pinged || (flags & rrtCF_CLOSE) != 0)) {
      (void)rriAnalyseErrorSegment(wa, length, segment);
      r.end = true;
      rc = rrxFailed(wa->Error.Code) ? wa->Error.Code : 0;
    } else if (!r.end && r.confirm) {
      const bool backOut = rrxFailed(r.batchError.Code);
      if (backOut) wa->Error = r.batchError;
      const ReturnCode answered = rriConfirmAccept(wa, segment, length);
      if (backOut) {
        // The sender heard of the failure in the answer and backs its batch out; so does this side.
        (void)rriRollback(wa);
        r.s->BatchUnderSyncpoint = 0;
        r.s->BatchMessages = 0;
        rc = r.batchError.Code;
        r.end = true;
      } else if (answered != 0) {
        rc = answered;
        r.end = true;
      }
    }
    if (segment != nullptr) ccxFreeMem(r.s->Conv, segment);
  }
  if (r.s->BatchUnderSyncpoint > 0 || r.s->BatchMessages > 0) {
    // A batch that was never confirmed: its puts are backed out for the sender to send again.
    (void)rriRollback(wa);
    r.s->BatchUnderSyncpoint = 0;
    r.s->BatchMessages = 0;
  }
  rriFreeReassembly(&r.ra);
  rriFreeQueueArray(wa);
  xtrFNC_EXIT(KJFN_rriReceiveData, rc);
  return rc;
}
