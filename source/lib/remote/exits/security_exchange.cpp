// The security exchange at the start of a session and whenever the partner
// sends security data: the security exits' messages, or a client's user
// identity when it has no exit. See security_exchange.h.
#include "exits/security_exchange.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "conversations/conversations.h"
#include "conversion/segment_conversion.h"
#include "exits/exit_internal.h"
#include "kjm_rc.h"
#include "platform_wrappers.h"
#include "segments/transmission_segments.h"
#include "session/channel_session.h"

namespace {

// The data-length word sits at offset 28, right after the header, and counts the data alone.
constexpr uint32_t kDataOffset = 32;  // header and the data-length word
constexpr int32_t kMinBuffer = static_cast<int32_t>(ccxMIN_BUFFER);
constexpr uint32_t kUserIdShort = 56;  // to the end of the password, below level 5
constexpr uint32_t kUserIdLong = 160;
constexpr uint8_t kLongUserIdLevel = 5;
static_assert(kUserIdShort == rrtTSH_LENGTH + 4 + 12 + 12 && kUserIdLong == kUserIdShort + 64 + 40,
              "the user-identity segment's layout");

// The state of one exchange. The buffer belongs to the conversation layer and is replaced as
// segments arrive or grow, so pointers into it do not outlive make_room or receive. The parameter
// block lasts for all rounds, so an exit finds its user area as it left it.
struct Exchange {
  ChannelWorkArea *wa;
  ChannelSession *s;
  ChannelExitState *x;
  uint8_t *buffer;
  int32_t bufferLength;
  KJCXP parms;
  int32_t lastResponse = 0;
  int32_t dataLength = 0;   // of the security data in the buffer
  uint32_t prepared = 0;    // length of the segment to send, 0 none
  uint32_t received = 0;    // length of the segment last received
  uint8_t type = 0;
};

bool exit_enabled(const Exchange &e) {
  return e.x != nullptr && e.x->SecuritySlot.Enabled && e.x->SecuritySlot.Entry != nullptr && e.x->Definition;
}

// Without an exit state the session's own version stands in for the level.
uint8_t level(const Exchange &e) { return e.x != nullptr ? e.x->ProtocolLevel : e.s->Version; }

void put_word(uint8_t *at, int32_t v) { std::memcpy(at, &v, sizeof v); }
int32_t get_word(const uint8_t *at) {
  int32_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// The error already recorded in the work area is preferred. The fallback code keeps a failed send
// or receive from being returned as success.
ReturnCode comms_failed(Exchange &e, int32_t failed) {
  e.s->ConversationFailed = failed;
  rriCommsError(e.wa, 0);
  return e.wa->Error.Code != 0 ? e.wa->Error.Code : static_cast<ReturnCode>(rrcE_CONNECTION_CLOSED);
}

void give_back(Exchange &e) {
  if (e.buffer != nullptr) ccxFreeMem(e.s->Conv, e.buffer);
  e.buffer = nullptr;
  e.bufferLength = 0;
}

// A buffer of the conversation layer of at least this length.
ReturnCode make_room(Exchange &e, uint32_t length) {
  if (e.buffer != nullptr && static_cast<uint32_t>(e.bufferLength) >= length) return 0;
  uint8_t *larger = nullptr;
  // The new buffer is obtained before the old one is given back, so a failed allocation leaves the
  // exchange with the buffer it had.
  ReturnCode rc = ccxAllocMem(e.s->Conv, 0, length < ccxMIN_BUFFER ? ccxMIN_BUFFER : length, &larger);
  if (rc != 0) {
    rriCommsError(e.wa, rc);
    return e.wa->Error.Code != 0 ? e.wa->Error.Code : rc;
  }
  // Nothing of the old buffer is kept: the header is rebuilt and the data comes from the exit.
  give_back(e);
  e.buffer = larger;
  e.bufferLength = static_cast<int32_t>(length < ccxMIN_BUFFER ? ccxMIN_BUFFER : length);
  return 0;
}

// Run once per exchange, before the first call. The exit state may be missing, in which case the
// block holds zeros apart from the three fields set below.
void fresh(Exchange &e) {
  std::memset(&e.parms, 0, sizeof e.parms);
  if (e.x != nullptr) {
    rrxexit::FreshParms(&e.parms, e.x, rrxXR_INIT_SEC);
    std::memcpy(e.parms.ExitData, e.x->SecuritySlot.ExitData, sizeof e.parms.ExitData);
    std::memcpy(e.parms.UserArea, e.x->SecuritySlot.UserArea, sizeof e.parms.UserArea);
  }
  e.parms.ExitKind = rrxEXIT_SECURITY;
  e.parms.ExitNumber = 1;
  e.parms.MaxSegmentLength = e.s->MaxTransmissionSize - static_cast<int32_t>(rrtTSH_LENGTH);
}

// One call of the security exit; what it wants sent is left as the prepared segment.
ReturnCode call_exit(Exchange &e, int32_t reason) {
  // The exit reads the partner's data at offset 32 of the buffer and may write its answer over it.
  // On return prepared is 0 when there is nothing to send, else the whole segment length. The exit
  // state must exist, which exit_enabled establishes for the callers.
  ExitSlot *slot = &e.x->SecuritySlot;
  ChannelDefinitionRecord *d = e.x->Definition;
  e.prepared = 0;
  if (e.buffer == nullptr) {
    ReturnCode rc = make_room(e, ccxMIN_BUFFER);
    if (rc != 0) return rc;
  }
  KJCXP &p = e.parms;
  p.ExitReason = reason;
  p.Response = 0;
  p.SecondaryResponse = 0;
  int32_t agentLength = (e.bufferLength > kMinBuffer ? e.bufferLength : kMinBuffer) - static_cast<int32_t>(kDataOffset);
  int32_t length = e.dataLength;
  MCAUserSnapshot snapshot;
  // Must come before the call: TidyMCAUser needs the agent user as it stood before the exit could
  // change it.
  SaveMCAUser(&snapshot, d);
  slot->Entry(&p, d, &length, &agentLength, e.buffer + kDataOffset, &slot->ExitBufferLength,
              &slot->ExitBufferAddress);
  // Marked before the answer is checked, so an exit whose answer is refused still counts as
  // called. accept_security uses this mark to tell the start of a session from a later exchange.
  e.x->SecurityExitCalled = 1;
  e.s->SecurityDone = 1;
  std::memcpy(slot->UserArea, p.UserArea, sizeof slot->UserArea);
  ReturnCode rc = CheckExitResponse2(e.wa, d->SecurityExit, &p, d);
  if (rc != 0) return rc;
  TidyMCAUser(&snapshot, d);
  // Follows TidyMCAUser so that the session's copy takes the tidied identity.
  rriShareMCAUser(e.wa, d);
  // An exit may name the partner; the name is kept in the exit state for later use.
  std::memcpy(e.x->PartnerName, p.PartnerName, sizeof e.x->PartnerName);
  e.lastResponse = p.Response;
  switch (p.Response) {
    // Suppressing the function has the same effect as closing the channel here.
    case rrxXCC_CLOSE_CHANNEL:
    case rrxXCC_SUPPRESS_FUNCTION:
      rrxError(&e.wa->Error, rrcE_TERMINATED_BY_EXIT, 0, 0, static_cast<int32_t>(sizeof d->ChannelName),
               d->ChannelName, rrxEXIT_NAME_LENGTH, d->SecurityExit, 0, nullptr);
      return rrcE_TERMINATED_BY_EXIT;
    case rrxXCC_SEND_SEC_MSG:
    case rrxXCC_SEND_AND_REQUEST_SEC_MSG: {
      const bool own = (p.SecondaryResponse & rrxXR2_EXIT_BUFFER) != 0;
      if (own && (rc = CheckExitBuffer(e.wa, d->SecurityExit, &p, d, slot->ExitBufferAddress)) != 0) return rc;
      rc = CheckExitLengths(e.wa, d->SecurityExit, &p, d, length, agentLength, slot->ExitBufferLength);
      if (rc != 0) return rc;
      if (own) {
        // A larger buffer does not keep the old contents, which does no harm as the answer lies in
        // the exit's own buffer.
        if ((rc = make_room(e, kDataOffset + static_cast<uint32_t>(length))) != 0) return rc;
        std::memcpy(e.buffer + kDataOffset, slot->ExitBufferAddress, static_cast<size_t>(length));
      }
      // The word holds the data length alone, while prepared adds the 32 bytes before it: 100
      // bytes of data make a segment of 132.
      put_word(e.buffer + rrtTSH_LENGTH, length);
      e.prepared = kDataOffset + static_cast<uint32_t>(length);
      e.type = rrtSEG_SECURITY;
      return 0;
    }
    case rrxXCC_OK:
      return 0;
    default:
      return rrxexit::InvalidResponse(e.wa, d->SecurityExit, &p, d);
  }
}

ReturnCode convert(Exchange &e, uint8_t *segment, uint32_t length, uint8_t order, uint32_t ccsid) {
  uint8_t priorOrder = 0;
  uint32_t priorCcsid = 0;
  ReturnCode rc = rriConvert(e.wa, rriSessionConversion(e.wa), segment, length, order, ccsid, &priorOrder, &priorCcsid);
  // Makes sure a failed conversion leaves an error in the work area, without replacing one already
  // recorded there.
  if (rc != 0 && e.wa->Error.Code == 0) rrxError(&e.wa->Error, rc, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  return rc != 0 ? (e.wa->Error.Code != 0 ? e.wa->Error.Code : rc) : 0;
}

ReturnCode send(Exchange &e, uint32_t length, uint8_t type) {
  // The length word is the conversation layer's; the rest of the header is ours.
  rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(e.buffer), type, rrtCF_ANSWER, nullptr, e.s->OwnCcsid);
  ReturnCode rc = 0;
  // Conversion works in place on the whole segment, so it follows the building of the header, and
  // the buffer is in the partner's form afterwards.
  if (e.s->Converts && (rc = convert(e, e.buffer, length, e.s->PartnerByteOrder, e.s->PartnerCcsid)) != 0) return rc;
  int32_t failed = 0;
  if (ccxSend(e.s->Conv, length, e.buffer, &failed) != 0) return comms_failed(e, failed);
  e.s->SendingTurn = 0;
  rriCountSent(e.s->StatusEntry, length, 0);
  return 0;
}

// Receives the partner's next segment; *finished when it was a plain status segment.
ReturnCode receive(Exchange &e, bool *finished) {
  *finished = false;
  // The old buffer goes back first, because the conversation layer supplies the buffer of the new
  // segment. If the receive fails, the exchange holds no buffer.
  give_back(e);
  uint32_t length = 0;
  uint8_t *segment = nullptr;
  int32_t failed = 0;
  if (ccxReceive(e.s->Conv, &length, &segment, &failed) != 0) return comms_failed(e, failed);
  e.buffer = segment;
  e.received = length;
  e.bufferLength = static_cast<int32_t>(length > ccxMIN_BUFFER ? length : ccxMIN_BUFFER);
  e.s->SendingTurn = 1;
  rriCountReceived(e.s->StatusEntry, length);
  if (length < rrtTSH_LENGTH) {
    rrxError(&e.wa->Error, rrcE_PROTOCOL_ERROR, rrtDETAIL_WRONG_LENGTH, static_cast<int32_t>(length), 0, nullptr, 0,
             nullptr, 0, nullptr);
    return rrcE_PROTOCOL_ERROR;
  }
  uint16_t ccsid = 0;
  std::memcpy(&ccsid, segment + 24, sizeof ccsid);
  ReturnCode rc = 0;
  // The character set was read before any conversion, so its value counts only when the byte order
  // already matches; with another order the first test forces the conversion.
  if ((segment[8] != rrtBYTE_ORDER_REVERSED || ccsid != e.s->OwnCcsid) &&
      (rc = convert(e, segment, length, rrtBYTE_ORDER_REVERSED, e.s->OwnCcsid)) != 0)
    return rc;
  const uint8_t type = segment[9];
  const uint8_t flags = segment[10];
  // An ending or error segment must not pass for success: if the analysis yields no code, the bind
  // is reported as failed.
  if ((flags & rrtCF_CLOSE) != 0 || (type == rrtSEG_STATUS && (flags & rrtCF_ERROR_DATA) != 0)) {
    if ((flags & rrtCF_CLOSE) != 0) e.s->Role = rrsROLE_NONE;
    rc = rriAnalyseErrorSegment(e.wa, length, segment);
    if (rc == 0) {
      rrxError(&e.wa->Error, rrcE_BIND_FAILED, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
      rc = rrcE_BIND_FAILED;
    }
    return rc;
  }
  if (type == rrtSEG_STATUS) {
    // A plain status normally ends the exchange, but not when the exit's last answer requested a
    // security message that has not come.
    if (e.lastResponse == rrxXCC_SEND_AND_REQUEST_SEC_MSG) {
      rrxError(&e.wa->Error, rrcE_SECURITY_NOT_RECEIVED, 0, 0, 20, e.s->ChannelName, 0, nullptr, 0, nullptr);
      return rrcE_SECURITY_NOT_RECEIVED;
    }
    *finished = true;
    return 0;
  }
  if (type != rrtSEG_SECURITY) {
    rrxError(&e.wa->Error, rrcE_PROTOCOL_ERROR, rrtDETAIL_UNEXPECTED_TYPE, type, 0, nullptr, 0, nullptr, 0, nullptr);
    return rrcE_PROTOCOL_ERROR;
  }
  // The partner's data length must lie inside what it sent.
  const int32_t data = length >= kDataOffset ? get_word(segment + rrtTSH_LENGTH) : -1;
  // A segment shorter than 32 bytes gives -1 and fails the first test, so the subtraction cannot
  // wrap. A segment of 40 bytes may carry at most 8 bytes of data.
  if (data < 0 || static_cast<uint32_t>(data) > length - kDataOffset) {
    rrxError(&e.wa->Error, rrcE_PROTOCOL_ERROR, rrtDETAIL_WRONG_LENGTH, type, 0, nullptr, 0, nullptr, 0, nullptr);
    return rrcE_PROTOCOL_ERROR;
  }
  e.dataLength = data;
  return 0;
}

// A user-identity segment of this process's user: its name, upper case in the short field.
uint32_t user_identity(Exchange &e) {
  // The long layout is filled in either way; below level 5 the shorter length leaves its last 104
  // bytes unsent.
  const uint32_t length = level(e) >= kLongUserIdLevel ? kUserIdLong : kUserIdShort;
  uint8_t *seg = e.buffer;
  std::memset(seg + rrtTSH_LENGTH, 0, kUserIdLong - rrtTSH_LENGTH);
  std::memcpy(seg + rrtTSH_LENGTH, "UID ", 4);
  // Blanks cover the short name at 32, the password at 44 and the long name at 56; the last 40
  // bytes stay zero. If the user cannot be looked up, the names remain blank.
  std::memset(seg + 32, ' ', 12 + 12 + 64);
  struct passwd pwd;
  struct passwd *found = nullptr;
  char text[1024];
  if (xcsGetpwuid(geteuid(), &pwd, text, sizeof text, &found) == 0 && found != nullptr && found->pw_name != nullptr) {
    const size_t n = std::strlen(found->pw_name);
    // The long field keeps the name's case and takes up to 64 bytes. A name of 14 characters is
    // whole here, while the short field gets its first 12.
    std::memcpy(seg + 56, found->pw_name, n < 64 ? n : 64);
    for (size_t i = 0; i < n && i < 12; ++i)
      seg[32 + i] = static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(found->pw_name[i])));
  }
  return length;
}

// Sends and receives in turn until one side has nothing more to say. If the partner asked, the
// first round skips the exit and sends a user identity or an empty security segment; the exit is
// then called with the partner's reply.
ReturnCode init_security(Exchange &e, bool partnerAsked, bool userIdentity) {
  ReturnCode rc = 0;
  if (e.buffer == nullptr && (rc = make_room(e, ccxMIN_BUFFER)) != 0) return rc;
  fresh(e);
  e.dataLength = 0;
  int32_t reason = rrxXR_INIT_SEC;
  for (bool first = true;; first = false) {
    e.prepared = 0;
    if (exit_enabled(e) && (!partnerAsked || !first) && (rc = call_exit(e, reason)) != 0) return rc;
    uint32_t length = e.prepared;
    uint8_t type = e.type;
    // Ends an exchange this side began, in any round: the exit has nothing to send and the partner
    // expects no answer.
    if (length == 0 && !partnerAsked && !userIdentity) return 0;
    const bool identityOnly = userIdentity && first && !exit_enabled(e);
    if (length == 0 && identityOnly) {
      length = user_identity(e);
      type = rrtSEG_USERID;
    }
    if (length == 0) {
      put_word(e.buffer + rrtTSH_LENGTH, 0);
      length = kDataOffset;
      type = rrtSEG_SECURITY;
    }
    if ((rc = send(e, length, type)) != 0) return rc;
    // An identity sent without an exit needs no reply unless the server has security of its own.
    if (identityOnly && !e.s->ServerSecurity) return 0;
    bool finished = false;
    if ((rc = receive(e, &finished)) != 0) return rc;
    if (finished) {
      // A status is a valid end if the partner asked or an identity was offered; otherwise it is
      // unexpected.
      if (partnerAsked || userIdentity) return rrcW_BIND_COMPLETE;
      rrxError(&e.wa->Error, rrcE_PROTOCOL_ERROR, rrtDETAIL_UNEXPECTED_TYPE, rrtSEG_STATUS, 0, nullptr, 0, nullptr,
               0, nullptr);
      return rrcE_PROTOCOL_ERROR;
    }
    reason = rrxXR_SEC_MSG;
  }
}

ReturnCode accept_security(Exchange &e, uint32_t receivedLength) {
  fresh(e);
  const bool identity = e.buffer[9] == rrtSEG_USERID;
  e.dataLength = identity || receivedLength < kDataOffset ? 0 : get_word(e.buffer + rrtTSH_LENGTH);
  // A length that does not fit the received segment is treated as no data.
  if (e.dataLength < 0 || static_cast<uint32_t>(e.dataLength) > receivedLength - kDataOffset) e.dataLength = 0;
  // A server connection, or a first exchange without data, goes on until a status segment ends it.
  // Otherwise one answer is sent and the function returns.
  const bool untilFinished = e.s->Role == rrsROLE_SVRCONN || (e.dataLength == 0 && !e.x->SecurityExitCalled);
  int32_t reason = e.dataLength == 0 ? rrxXR_INIT_SEC : rrxXR_SEC_MSG;
  uint32_t length = receivedLength;
  ReturnCode rc = 0;
  for (;;) {
    uint8_t type = rrtSEG_SECURITY;
    if (exit_enabled(e)) {
      if ((rc = call_exit(e, reason)) != 0) return rc;
      if (e.prepared != 0) {
        length = e.prepared;
      } else {
        put_word(e.buffer + rrtTSH_LENGTH, 0);
        length = kDataOffset;
        // With nothing from the exit, a status tells the partner that the exchange is over; a
        // single answer goes out as an empty security segment instead.
        type = untilFinished ? rrtSEG_STATUS : rrtSEG_SECURITY;
      }
    } else if (e.dataLength == 0) {
      // The status answer keeps what followed the received header.
      type = rrtSEG_STATUS;
    } else {
      put_word(e.buffer + rrtTSH_LENGTH, 0);
      length = kDataOffset;
    }
    if ((rc = send(e, length, type)) != 0) return rc;
    // Sending a status completes the bind from this side; a single security answer returns 0 and
    // leaves the session as it was.
    if (!untilFinished || type == rrtSEG_STATUS) return type == rrtSEG_STATUS ? rrcW_BIND_COMPLETE : 0;
    bool finished = false;
    if ((rc = receive(e, &finished)) != 0) return rc;
    if (finished) return rrcW_BIND_COMPLETE;
    reason = rrxXR_SEC_MSG;
    length = e.received;
  }
}

}  // namespace

extern "C" {

// The exchange may free or replace the caller's buffer, so the caller must go on with the one
// returned, which can be null after a failure. The trust is lowered for the whole exchange,
// including the waits for the partner.
ReturnCode rriInitSecurity(ChannelWorkArea *wa, int32_t bufferLength, uint8_t **buffer, int32_t partnerAsked,
                           int32_t userIdentity) noexcept {
  Exchange e{wa, wa->Session, rrxexit::StateOf(wa), *buffer, *buffer != nullptr ? bufferLength : 0, {}};
  TrustOff(wa);
  const ReturnCode rc = init_security(e, partnerAsked != 0, userIdentity != 0);
  TrustOn(wa);
  *buffer = e.buffer;
  return rc;
}

ReturnCode rriAcceptSecurity(ChannelWorkArea *wa, int32_t length, uint8_t **buffer) noexcept {
  Exchange e{wa, wa->Session, rrxexit::StateOf(wa), *buffer, length > kMinBuffer ? length : kMinBuffer, {}};
  ReturnCode rc = 0;
  TrustOff(wa);
  // accept_security reads the segment type from the buffer and a flag from the exit state without
  // testing either pointer, so both must exist and a whole header must have arrived.
  if (e.x == nullptr || e.buffer == nullptr || length < static_cast<int32_t>(rrtTSH_LENGTH)) {
    rrxError(&wa->Error, rrcE_PROTOCOL_ERROR, rrtDETAIL_WRONG_LENGTH, length, 0, nullptr, 0, nullptr, 0, nullptr);
    rc = rrcE_PROTOCOL_ERROR;
  } else {
    rc = accept_security(e, static_cast<uint32_t>(length));
  }
  TrustOn(wa);
  *buffer = e.buffer;
  return rc;
}

}  // extern "C"
