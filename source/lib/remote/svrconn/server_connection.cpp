/*
 * The server-connection agent's loop: receive a call's segments, assemble it
 * in the working buffer, convert it, make it (server_calls.cpp), convert and
 * send the reply cut at the transmission size. Also the client's user-id
 * segment, the connect's identity and the get that waits in heartbeat slices.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "conversations/conversations.h"
#include "conversion/segment_conversion.h"
#include "definitions/channel_definitions.h"
#include "internal_services.h"
#include "kjm_rc.h"
#include "kjmc.h"
#include "receiver/message_delivery.h"
#include "segments/transmission_segments.h"
#include "session/batch_confirmation.h"
#include "session/channel_session.h"
#include "status/channel_status_table.h"
#include "svrconn/server_connection.h"
#include "timing/channel_clock.h"

namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kUser = 12;
// A call whose size field asks for more than the largest message and this much beside is not served.
constexpr uint64_t kCallOverhead = 1u << 20;

// The state of one conversation's agent, built on the stack of rriKJIServer and passed by
// reference to the helpers. d points at that function's own copy of the definition, so a user set
// there stays with this conversation.
struct Agent {
  ChannelWorkArea *wa;
  ChannelSession *s;
  ChannelDefinitionRecord *d;
  ChannelConversionState *conv;  // the session's
  // Holds the assembled call, and the reply is built over it in place. A pointer into it is good
  // only until the next assemble, which may release or replace the storage.
  std::vector<uint8_t> work;
  // Counts calls in a row that needed less than half of work; one that needs more sets it back to
  // 0.
  int smallCalls = 0;
  // The claimed user id as received, padded with blanks and not null-terminated.
  char longUser[64];
};

// Stores the failed word in the session before rriCommsError runs. The result is never 0, even if
// no code was recorded, because callers take 0 as success.
ReturnCode comms_failed(Agent &a, int32_t failedWord) {
  a.s->ConversationFailed = failedWord;
  rriCommsError(a.wa, 0);
  return a.wa->Error.Code != 0 ? a.wa->Error.Code : static_cast<ReturnCode>(rrcE_PROTOCOL_ERROR);
}

// Every segment the agent sends or receives passes the channel's send or receive exits.
ReturnCode send(Agent &a, uint8_t *segment, uint32_t length) {
  // An exit may change the length and hand back a replacement segment. The replacement is sent
  // instead of the caller's and freed here whether or not the send worked; the caller's own
  // segment is left alone.
  uint8_t *exited = nullptr;
  if (rriSendThroughExits(a.wa, segment, &length, &exited) != 0) return a.wa->Error.Code;
  int32_t failedWord = 0;
  const int sent = ccxSend(a.s->Conv, length, exited != nullptr ? exited : segment, &failedWord);
  if (exited != nullptr) ccxFreeMem(a.s->Conv, exited);
  return sent != 0 ? comms_failed(a, failedWord) : 0;
}

// On 0 the caller owns the segment and must free it with ccxFreeMem. When an exit refuses the
// segment it is freed here, so a caller that gets an error has nothing to release.
ReturnCode receive(Agent &a, uint32_t *length, uint8_t **segment) {
  int32_t failedWord = 0;
  if (ccxReceive(a.s->Conv, length, segment, &failedWord) != 0) return comms_failed(a, failedWord);
  if (rriReceiveThroughExits(a.wa, length, segment) != 0) {
    ccxFreeMem(a.s->Conv, *segment);
    *segment = nullptr;
    return a.wa->Error.Code;
  }
  return 0;
}

// The user-id segment: the claim is kept; it becomes the channel's user only when the kernel vouches for it.
void user_id(Agent &a, const uint8_t *seg, uint32_t length) {
  ChannelDefinitionRecord *d = a.d;
  // The short id at 32 and the password at 44 take 12 bytes each, so 56 is the least that holds
  // both. A shorter segment is ignored without an error and leaves the definition as it was.
  if (length < 56) return;
  std::memcpy(d->RemoteUserIdentifier, seg + 32, kUser);
  (void)cccLower(d->RemoteUserIdentifier, kUser);
  std::memcpy(d->RemotePassword, seg + 44, kUser);
  std::memset(a.longUser, ' ', sizeof a.longUser);
  // The longer form adds a 64-byte id at 56 and a 40-byte security id at 120, which ends at 160.
  // Without it the short id serves as the long one and the security id is cleared, so nothing
  // remains from an earlier segment.
  if (a.s->Version >= 5 && length >= 160) {
    std::memcpy(a.longUser, seg + 56, 64);
    std::memcpy(d->RemoteSecurityId, seg + 120, 40);
  } else {
    std::memcpy(a.longUser, seg + 32, kUser);
    std::memset(d->RemoteSecurityId, 0, sizeof d->RemoteSecurityId);
  }
  int32_t n = 64;
  while (n > 0 && (a.longUser[n - 1] == ' ' || a.longUser[n - 1] == '\0')) --n;
  d->LongRemoteUserIdLength = n;
  // A user already named in the definition wins over any claim. A claim accepted below also sets
  // LongMCAUserIdLength, so a second user-id segment cannot replace the first accepted user.
  const bool mcaBlank = d->LongMCAUserIdLength <= 0 && [&] {
    for (char ch : d->MCAUserIdentifier)
      if (ch != ' ' && ch != '\0') return false;
    return true;
  }();
  if (!mcaBlank || n == 0) return;
  char folded[64];
  std::memcpy(folded, a.longUser, sizeof folded);
  (void)cccLower(folded, n);
  // Without a security exit (none runs here yet) only a loopback client's socket owner proves the claim.
  const int32_t sock = a.s->Conv != nullptr ? a.s->Conv->Socket : -1;
  // With no conversation sock is -1, which this check answers with 0, so the claim is then not
  // taken over.
  if (!rriLoopbackPeerIsUser(sock, folded, n)) return;
  std::memcpy(d->MCAUserIdentifier, d->RemoteUserIdentifier, kUser);
  std::memcpy(d->LongMCAUserIdentifier, folded, sizeof d->LongMCAUserIdentifier);
  d->LongMCAUserIdLength = n;
  std::memcpy(d->MCASecurityId, d->RemoteSecurityId, sizeof d->MCASecurityId);
}

// The connect's message in the error log when the channel has no user to run the client as.
void no_user(ChannelWorkArea *wa, const ChannelDefinitionRecord *d) {
  // A separate record is used so that wa->Error stays as it is: the refused connect is logged, but
  // the client still gets its reply and the agent goes on.
  ChannelErrorRecord e;
  rrxInitErrorRecord(&e);
  // RemoteUserIdentifier holds 12 bytes, so a missing or longer length is cut to 12 and the insert
  // never reads past the field.
  const int32_t n = d->LongRemoteUserIdLength > 0 && d->LongRemoteUserIdLength <= 12 ? d->LongRemoteUserIdLength : 12;
  rrxError(&e, rrcE_QM_USER_INIT_ERROR, KJRC_NOT_AUTHORIZED, 0, n, d->RemoteUserIdentifier, 20, d->ChannelName, 0,
           nullptr);
  (void)rrxReportError(wa->Subpool, &e, 0);
}

}  // namespace

namespace rrk {

// Answers in the call's own buffer, with the completion code at 32 and the reason at 36. A refusal
// does not end the agent; rrxWA_ADOPTED_USER stays unset, and rriServeCall then refuses the other
// calls with KJRC_NOT_AUTHORIZED.
void Connect(ChannelWorkArea *wa, ChannelDefinitionRecord *d, uint8_t *b, uint32_t received) {
  ChannelSession *s = wa->Session;
  auto fail = [&](int32_t reason) {
    const int32_t cc = KJCC_FAILED;
    std::memcpy(b + 32, &cc, 4);
    std::memcpy(b + 36, &reason, 4);
  };
  // The fixed part is the queue manager name at 44 (48 bytes), the application name at 92 (28),
  // its type at 120 (4) and the token at 124 (32), which ends at 156. Everything read below
  // without a further length check lies inside it.
  if (received < 156) return fail(KJRC_Q_MGR_NAME_ERROR);
  if (received >= 160) {
    int32_t flags = 0;
    std::memcpy(&flags, b + 156, 4);
    // Makes later refusals of a structure answer with the 44-byte header instead of the fixed
    // error length. It is set before the checks below, so it holds even if this connect is
    // refused.
    if ((flags & 1) && s != nullptr) s->Options |= rrsOPT_LATER_STRUCTURES;
    if (flags & 2) {
      // The second flag announces an options word at 160, so the call must reach 164. Only the
      // lowest bit may be set in it: 0 and 1 pass, 2 is refused.
      int32_t options = 0;
      if (received >= 164) std::memcpy(&options, b + 160, 4);
      if (received < 164 || (options & ~1) != 0) return fail(KJRC_OPTIONS_ERROR);
    }
  }
  const char *name = reinterpret_cast<const char *>(b + 44);
  // A name that starts with an asterisk or a blank matches any queue manager. Otherwise all 48
  // bytes are compared, so the padding must agree too.
  if (name[0] != '*' && name[0] != ' ' && std::memcmp(name, wa->QMgrName, 48) != 0) return fail(KJRC_Q_MGR_NAME_ERROR);
  if (d == nullptr || d->LongMCAUserIdLength <= 0) {
    // Nobody vouched for the client and the channel names no user: it would run as the listener.
    if (d != nullptr) no_user(wa, d);
    return fail(KJRC_NOT_AUTHORIZED);
  }
  UserContext user;
  std::memset(&user, 0, sizeof user);
  std::memset(user.UserIdentifier, ' ', kUser);
  const size_t given = std::min<size_t>(static_cast<size_t>(d->LongMCAUserIdLength), sizeof d->LongMCAUserIdentifier);
  // Copies up to 12 characters and stops at an @ sign, leaving the rest blank: app@host becomes
  // app followed by nine blanks.
  for (size_t i = 0; i < given && i < kUser; ++i) {
    const char c = d->LongMCAUserIdentifier[i];
    if (c == '@') break;
    user.UserIdentifier[i] = c;
  }
  std::memcpy(user.Further, d->MCASecurityId, sizeof user.Further);
  uint8_t token[32] = {};
  if (d->MCASecurityId[1] == 1) {
    (void)rriTokenFromSecurityId(d->MCASecurityId, token);
  } else if (d->MCASecurityId[1] != 0) {
    std::memcpy(token, b + 124, 32);
  }
  char appl[28];
  std::memcpy(appl, b + 92, sizeof appl);
  int32_t type = 0;
  std::memcpy(&type, b + 120, 4);
  int32_t cc = 0, rs = 0;
  lpiSPIAdoptUser(static_cast<KJHCONN>(wa->Hconn), 15, &user, appl, type, token, -1, &cc, &rs);
  std::memcpy(b + 32, &cc, 4);
  std::memcpy(b + 36, &rs, 4);
  // A warning from the adoption counts as success; only a failed completion code keeps the
  // connection closed to other calls.
  if (cc != KJCC_FAILED) wa->Flags |= rrxWA_ADOPTED_USER;
}

// Splits a long wait into gets no longer than the heartbeat interval and calls rriConfirm between
// them. With 12000 ms requested and a heartbeat of 5 seconds the slices are 5000, 5000 and 2000
// ms, with a confirm after the first two. Without a heartbeat or the wait option there is a single
// get with the client's own interval.
ReturnCode Get(ChannelWorkArea *wa, ChannelDefinitionRecord *d, KJHOBJ hobj, KJMD *md, KJGMO *gmo, int32_t length,
               void *buffer, int32_t *dataLength, int32_t *cc, int32_t *rs) {
  const int32_t requested = gmo->WaitInterval;
  const int32_t heartbeat = d != nullptr ? d->HeartbeatInterval : 0;
  const bool waits = (gmo->Options & KJGMO_WAIT) != 0;
  int64_t waited = 0;
  for (;;) {
    int32_t used = requested;
    if (heartbeat > 0 && waits) {
      const int64_t slice = static_cast<int64_t>(heartbeat) * 1000;
      // A negative interval waits without limit, so each slice is a full heartbeat. Otherwise the
      // last slice is cut to what remains.
      const int64_t left = requested < 0 ? slice : requested - waited;
      used = static_cast<int32_t>(std::min(slice, std::max<int64_t>(left, 0)));
      // A slice is channel time, as the heartbeat that bounds it: scaled where the channel clock is.
      gmo->WaitInterval = static_cast<int32_t>(rrxScaledMs(static_cast<uint64_t>(used)));
    }
    KJGET(static_cast<KJHCONN>(wa->Hconn), hobj, md, gmo, length, buffer, dataLength, cc, rs);
    if (*rs != KJRC_NO_MSG_AVAILABLE || heartbeat <= 0 || !waits) break;
    // Adds the unscaled slice, so the total compares with the requested interval in the same unit
    // even when the channel clock is scaled.
    waited += used;
    if (requested >= 0 && waited >= requested) break;
    const ReturnCode rc = rriConfirm(wa, nullptr, 0, 1, 1);
    if (rc != 0) {
      gmo->WaitInterval = requested;
      return rc;
    }
  }
  // get_call copies these options back into the reply, so the client must find the interval it
  // sent and not the last slice.
  gmo->WaitInterval = requested;
  return 0;
}

}  // namespace rrk

// Shared by the commit and disconnect calls and by the close of older sessions. The outcome is
// only in compCode and reason; the result is always 0, so a failed commit does not end the agent.
extern "C" ReturnCode rriKJCMIT(ChannelWorkArea *wa, int32_t *compCode, int32_t *reason) noexcept {
  KJCMIT(static_cast<KJHCONN>(wa->Hconn), compCode, reason);
  return 0;
}

namespace {

// Assembles the call starting with seg into the working buffer; frees every segment. 0 or the ending code.
ReturnCode assemble(Agent &a, uint8_t *seg, uint32_t length, uint32_t *received) {
  // The size field is read high byte first whatever the segment's byte order, because this happens
  // before conversion. It may exceed what is sent, as a get uses it to ask for room for its
  // message.
  const uint32_t sizeField = length >= 32 ? (uint32_t{seg[28]} << 24) | (uint32_t{seg[29]} << 16) |
                                                (uint32_t{seg[30]} << 8) | seg[31]
                                          : 0;
  const int32_t maxMsg = a.d->MaxMsgLength > 0 ? a.d->MaxMsgLength : 4 * 1024 * 1024;
  if (length < 44 || sizeField > static_cast<uint64_t>(maxMsg) + kCallOverhead) {
    ccxFreeMem(a.s->Conv, seg);
    rrxError(&a.wa->Error, rrcE_PROTOCOL_ERROR, rrtDETAIL_WRONG_LENGTH, static_cast<int32_t>(length), 0, nullptr, 0,
             nullptr, 0, nullptr);
    return a.wa->Error.Code;
  }
  const uint32_t need = std::max({sizeField, length, rrkMIN_CALL_BUFFER});
  // A large buffer is released at the tenth small call in a row. With 40960 bytes held, calls
  // needing less than 20480 count; one larger call in between starts the count again.
  if (!a.work.empty() && need < a.work.size() / 2) {
    if (++a.smallCalls >= 10) {
      std::vector<uint8_t>().swap(a.work);
      a.smallCalls = 0;
    }
  } else {
    a.smallCalls = 0;
  }
  if (a.work.size() < need) {
    std::vector<uint8_t>().swap(a.work);
    // Rounds up to whole pages, always beyond the need: 5000 gives 8192, and so does exactly 4096.
    // The old storage is dropped first because its contents need not be kept.
    a.work.resize((need + kPage) / kPage * kPage);
  }
  std::memcpy(a.work.data(), seg, length);
  uint32_t total = length;
  bool last = (seg[10] & rrtCF_LAST) != 0;
  ccxFreeMem(a.s->Conv, seg);
  while (!last) {
    uint8_t *next = nullptr;
    uint32_t n = 0;
    if (const ReturnCode rc = receive(a, &n, &next); rc != 0) return rc;
    // The buffer does not grow here, so the first segment's size field decides how much may
    // follow. The test for a full header comes first: it keeps the subtraction from wrapping and
    // the bytes at 9 and 10 from being read in a shorter segment.
    const bool fits = n >= rrtTSH_LENGTH && static_cast<uint64_t>(total) + (n - rrtTSH_LENGTH) <= a.work.size();
    if (!fits || next[9] != a.work[9] || (next[10] & rrtCF_FIRST)) {
      rrxError(&a.wa->Error, rrcE_PROTOCOL_ERROR, rrtDETAIL_UNEXPECTED_TYPE, n >= 10 ? next[9] : 0, 0, nullptr, 0,
               nullptr, 0, nullptr);
      ccxFreeMem(a.s->Conv, next);
      return a.wa->Error.Code;
    }
    // Only the first segment's header is kept; the others add just the bytes behind theirs.
    std::memcpy(a.work.data() + total, next + rrtTSH_LENGTH, n - rrtTSH_LENGTH);
    total += n - rrtTSH_LENGTH;
    last = (next[10] & rrtCF_LAST) != 0;
    ccxFreeMem(a.s->Conv, next);
  }
  *received = total;
  return 0;
}

// A call or reply that cannot be converted ends the agent with the code recorded.
ReturnCode conversion_failed(ChannelWorkArea *wa, ReturnCode rc) {
  // Keeps a more exact error that the conversion may already have recorded, and records the plain
  // code only if there is none.
  if (wa->Error.Code == 0) rrxError(&wa->Error, rc, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  return wa->Error.Code != 0 ? wa->Error.Code : rc;
}

bool needs_conversion(const Agent &a, const uint8_t *seg) {
  // The character set number is read in local byte order. That is enough, since a segment in the
  // other order is already caught by the byte at 8.
  uint16_t ccsid = 0;
  std::memcpy(&ccsid, seg + 24, 2);
  return seg[8] != rrtBYTE_ORDER_REVERSED || ccsid != a.s->OwnCcsid;
}

// The reply in segments no longer than the transmission size.
ReturnCode answer(Agent &a, uint32_t reply) {
  uint8_t *b = a.work.data();
  const uint32_t max = a.s->MaxTransmissionSize > 1040 ? static_cast<uint32_t>(a.s->MaxTransmissionSize) : 1040;
  if (reply <= max) {
    b[10] = rrtCF_FIRST | rrtCF_LAST;
    return send(a, b, reply);
  }
  std::vector<uint8_t> seg(max);
  uint32_t done = 0;
  bool first = true;
  while (done < reply) {
    uint32_t n;
    if (first) {
      // The reply begins with its own header, so the first segment is a plain cut of max bytes.
      // Each later one repeats that header and carries max less the header length, so done counts
      // reply bytes and not bytes sent.
      n = max;
      std::memcpy(seg.data(), b, n);
      seg[10] = rrtCF_FIRST;
    } else {
      n = std::min(max - rrtTSH_LENGTH, reply - done);
      std::memcpy(seg.data(), b, rrtTSH_LENGTH);
      std::memcpy(seg.data() + rrtTSH_LENGTH, b + done, n);
      seg[10] = 0;
    }
    done += n;
    const uint32_t length = first ? n : n + rrtTSH_LENGTH;
    if (done >= reply) seg[10] |= rrtCF_LAST;
    first = false;
    if (const ReturnCode rc = send(a, seg.data(), length); rc != 0) return rc;
  }
  return 0;
}

}  // namespace

extern "C" ReturnCode rriKJIServer(ChannelWorkArea *wa) noexcept {
  ChannelSession *s = wa->Session;
  if (s == nullptr) return rrcE_PROTOCOL_ERROR;
  ChannelDefinitionRecord local;
  // Works on a copy, preferring the definition in the status entry, then the session's, then the
  // defaults. user_id writes the client's identity into it without touching the source.
  if (s->StatusEntry != nullptr)
    std::memcpy(&local, &s->StatusEntry->Status.Definition, sizeof local);
  else if (s->Definition != nullptr)
    std::memcpy(&local, s->Definition, sizeof local);
  else
    rriDefaultDefinition(&local);
  Agent a{wa, s, &local, {}, {}, 0, {}};
  a.conv = rriSessionConversion(wa);
  bool disconnected = false;
  for (;;) {
    uint8_t *seg = nullptr;
    uint32_t length = 0;
    int32_t failedWord = 0;
    // Received directly and not through receive, because a failure here can be the normal end:
    // after a disconnect the recorded error is cleared and the agent returns 0.
    if (ccxReceive(s->Conv, &length, &seg, &failedWord) != 0) {
      const ReturnCode rc = comms_failed(a, failedWord);
      if (!disconnected) return rc;
      rrxInitErrorRecord(&wa->Error);  // a client that disconnected ends its conversation
      return 0;
    }
    if (rriReceiveThroughExits(wa, &length, &seg) != 0) {
      ccxFreeMem(s->Conv, seg);
      return wa->Error.Code;
    }
    if (length < rrtTSH_LENGTH) {
      ccxFreeMem(s->Conv, seg);
      rrxError(&wa->Error, rrcE_PROTOCOL_ERROR, rrtDETAIL_WRONG_LENGTH, static_cast<int32_t>(length), 0, nullptr, 0,
               nullptr, 0, nullptr);
      return wa->Error.Code;
    }
    // Kept in a local because assemble frees the segment, while the type is still needed after the
    // reply.
    const uint8_t type = seg[9];
    if (s->Role == rrsROLE_NONE || (seg[10] & rrtCF_CLOSE) || type == rrtSEG_STATUS) {
      // A close or status segment ends the loop whatever the analysis returns. The segment is
      // freed only after its flags have been read once more below.
      s->Role = rrsROLE_NONE;
      const ReturnCode rc = rriAnalyseErrorSegment(wa, length, seg);
      // For sessions below version 4 a close without an error commits the open work here; the
      // outcome is not reported to the client.
      if (s->Version < 4 && (seg[10] & rrtCF_CLOSE) && rc == 0) {
        int32_t cc = 0, rs = 0;
        (void)rriKJCMIT(wa, &cc, &rs);
      }
      ccxFreeMem(s->Conv, seg);
      return rc;
    }
    if (type == rrtSEG_USERID || type == rrtSEG_SECURITY) {
      if (needs_conversion(a, seg)) {
        uint8_t priorOrder = 0;
        uint32_t priorCcsid = 0;
        const ReturnCode rc =
            rriConvert(wa, a.conv, seg, length, rrtBYTE_ORDER_REVERSED, s->OwnCcsid, &priorOrder, &priorCcsid);
        if (rc != 0) {
          ccxFreeMem(s->Conv, seg);
          return conversion_failed(wa, rc);
        }
      }
      if (type == rrtSEG_USERID) user_id(a, seg, length);
      ccxFreeMem(s->Conv, seg);
      s->SendingTurn = 1;
      continue;
    }
    if (type < rrtSEG_API_FIRST || type > rrtSEG_API_LAST || !(seg[10] & rrtCF_FIRST)) {
      rrxError(&wa->Error, rrcE_PROTOCOL_ERROR, rrtDETAIL_UNEXPECTED_TYPE, type, 20, s->ChannelName, 0, nullptr, 0,
               nullptr);
      ccxFreeMem(s->Conv, seg);
      return wa->Error.Code;
    }
    uint32_t received = 0;
    // assemble takes over the segment and frees it on failure as well, so it must not be freed
    // here.
    if (const ReturnCode rc = assemble(a, seg, length, &received); rc != 0) {
      return rc;
    }
    uint8_t *b = a.work.data();
    if (needs_conversion(a, b)) {
      uint8_t priorOrder = 0;
      uint32_t priorCcsid = 0;
      const ReturnCode rc =
          rriConvert(wa, a.conv, b, received, rrtBYTE_ORDER_REVERSED, s->OwnCcsid, &priorOrder, &priorCcsid);
      // A get whose options cannot be converted is still answered. The failure is put where
      // get_call looks for it, and rriServeCall leaves these two fields alone for a get only.
      if (rc == static_cast<ReturnCode>(KJRC_GMO_ERROR) && type == 0x85) {
        const int32_t cc = KJCC_FAILED, rs = KJRC_GMO_ERROR;
        std::memcpy(b + 32, &cc, 4);
        std::memcpy(b + 36, &rs, 4);
      } else if (rc != 0) {
        return conversion_failed(wa, rc);
      }
    }
    s->SendingTurn = 1;
    uint32_t reply = 0;
    if (const ReturnCode rc = rriServeCall(wa, &local, b, received, static_cast<uint32_t>(a.work.size()), &reply);
        rc != 0) {
      return rc;
    }
    if (s->Converts && s->PartnerByteOrder != rrtBYTE_ORDER_REVERSED) {
      int32_t rs = 0;
      std::memcpy(&rs, b + 36, 4);
      // After this reason the structures may never have been converted, so only the completion
      // code and reason are turned into the client's byte order.
      if (rs != KJRC_GMO_ERROR) {
        uint8_t priorOrder = 0;
        uint32_t priorCcsid = 0;
        const ReturnCode rc =
            rriConvert(wa, a.conv, b, reply, s->PartnerByteOrder, s->PartnerCcsid, &priorOrder, &priorCcsid);
        if (rc != 0) return conversion_failed(wa, rc);
      } else {
        for (int at : {32, 36}) std::reverse(b + at, b + at + 4);
      }
    }
    if (const ReturnCode rc = answer(a, reply); rc != 0) return rc;
    s->SendingTurn = 0;
    // Only the disconnect call itself sets this; any further call clears it, and a lost connection
    // is then an error again.
    disconnected = type == 0x82;
  }
}
