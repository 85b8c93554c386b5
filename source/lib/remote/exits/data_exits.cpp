// The exits of a running channel's data: the send and receive chains on every
// segment, the message chain on every message and the message-retry exit on a
// failed put. See channel_exits.h.
#include <cstring>

#include "conversations/conversations.h"
#include "exits/channel_exits.h"
#include "exits/exit_internal.h"
#include "kjm_rc.h"
#include "session/channel_session.h"
#include "status/channel_status_table.h"

namespace {

constexpr size_t kName = rrxEXIT_NAME_LENGTH;
constexpr size_t kData = rrxEXIT_DATA_LENGTH;
// Conversation buffers are never smaller than this, so an exit may fill it.
constexpr int32_t kMinSegmentBuffer = static_cast<int32_t>(ccxMIN_BUFFER);
// Replaces a zero feedback from an exit that suppressed a message, because a feedback of 0 tells
// the caller that nothing was suppressed.
constexpr int32_t kSuppressedFeedback = 268;
// The count is tested before it is raised: the first three calls find 0, 1 and 2, and the fourth
// finds 3 and is refused while the channel is stopped.
constexpr int32_t kMaxRetriesWhileStopped = 3;

constexpr int32_t kXmitHeaderLength = 428;
// Where the 428-byte header names the format of what follows it.
constexpr size_t kFormatOffset = 136;
constexpr char kDistFormat[8] = {'K', 'J', 'H', 'D', 'I', 'S', 'T', ' '};
constexpr char kExtensionFormat[8] = {'K', 'J', 'H', 'M', 'D', 'E', ' ', ' '};
static_assert(kXmitHeaderLength + 20 == 448, "a distribution header's format follows its five words");

// A view of one exit list that owns nothing. Entry i is slot First + i, the name at Names + 128 *
// i and the data at Data + 32 * i. NameField and DataField are the definition's single fields,
// which are overwritten for each exit in turn.
struct Chain {
  int32_t Kind;
  int32_t Count;
  ExitSlot *First;
  const char *Names;
  const char *Data;
  char *NameField;
  char *DataField;
};

// Any kind other than message or send yields the receive chain.
Chain chain_of(ChannelExitState *s, ChannelDefinitionRecord *d, int32_t kind) {
  switch (kind) {
    case rrxEXIT_MESSAGE:
      return {kind, s->MsgExitsDefined, s->FirstMsgSlot, s->MsgExitNames, s->MsgUserData, d->MsgExit,
              d->MsgUserData};
    case rrxEXIT_SEND:
      return {kind, s->SendExitsDefined, s->FirstSendSlot, s->SendExitNames, s->SendUserData, d->SendExit,
              d->SendUserData};
    default:
      return {kind, s->ReceiveExitsDefined, s->FirstReceiveSlot, s->ReceiveExitNames, s->ReceiveUserData,
              d->ReceiveExit, d->ReceiveUserData};
  }
}

// The session's value wins once it is positive; the exit state's value serves when there is no
// session or its value is still zero.
int32_t max_segment(const ChannelWorkArea *wa, const ChannelExitState *s) {
  return wa->Session != nullptr && wa->Session->MaxTransmissionSize > 0 ? wa->Session->MaxTransmissionSize
                                                                        : s->MaxTransmissionSize;
}

void record_close(ChannelWorkArea *wa, const ChannelDefinitionRecord *d, const char *name) {
  rrxError(&wa->Error, rrcE_TERMINATED_BY_EXIT, 0, 0, static_cast<int32_t>(sizeof d->ChannelName), d->ChannelName,
           static_cast<int32_t>(kName), name, 0, nullptr);
}

// The outcome of one chain: where the data lies and what the exits decided.
struct ChainResult {
  // A failure ends the walk at once, while a request to close may let later exits run; that is why
  // the two are kept apart.
  ReturnCode Failure = 0;
  bool CloseAsked = false;
  uint8_t *Buffer = nullptr;
  int32_t BufferLength = 0;
  int32_t DataLength = 0;
  int32_t Feedback = 0;
  int32_t PutAuthority = 0;
};

// Walks one chain, handing each exit the data as the exit before it left it. The result starts as
// the caller's own buffer and length, so a chain without a definition or a callable exit changes
// nothing. After a failure the data fields may reflect part of the chain, and the callers return
// before using them.
ChainResult run_chain(ChannelWorkArea *wa, ChannelExitState *s, int32_t kind, int32_t reason, int32_t headerLength,
                      int32_t bufferLength, int32_t dataLength, uint8_t *buffer) {
  ChainResult r;
  r.Buffer = buffer;
  // A segment buffer is taken to hold at least the conversation minimum, whatever length was
  // passed; a message buffer has no such minimum and keeps its given length.
  r.BufferLength = kind == rrxEXIT_MESSAGE || bufferLength > kMinSegmentBuffer ? bufferLength : kMinSegmentBuffer;
  r.DataLength = dataLength;
  ChannelDefinitionRecord *d = s->Definition;
  if (d == nullptr) return r;
  const Chain c = chain_of(s, d, kind);

  KJCXP parms;
  // One parameter block serves the whole chain. Data, user area, responses and number are set
  // again for each exit; a change an exit makes to another field is seen by the next one.
  rrxexit::FreshParms(&parms, s, reason);
  parms.ExitKind = kind;
  parms.MaxSegmentLength = max_segment(wa, s);
  parms.HeaderLength = headerLength;

  // The trust stays lowered for the whole walk. Every early end of the loop is a break, not a
  // return, so that TrustOn below is reached.
  TrustOff(wa);
  for (int32_t i = 0; i < c.Count; ++i) {
    ExitSlot *slot = c.First + i;
    if (!slot->Enabled || slot->Entry == nullptr) continue;
    const char *name = c.Names + kName * static_cast<size_t>(i);
    std::memcpy(parms.ExitData, slot->ExitData, kData);
    std::memcpy(parms.UserArea, slot->UserArea, sizeof parms.UserArea);
    // The exits share one definition, so each finds its own name in it. The data field is
    // rewritten just for lists of more than one exit.
    std::memcpy(c.NameField, name, kName);
    if (c.Count > 1) std::memcpy(c.DataField, c.Data + kData * static_cast<size_t>(i), kData);
    parms.Response = 0;
    parms.SecondaryResponse = 0;
    // The number is the position in the list, not a count of calls: if the first exit is disabled,
    // the second still sees 2.
    parms.ExitNumber = i + 1;
    int32_t length = r.DataLength;
    int32_t agentLength = r.BufferLength;
    // Lengths go in as copies, so the results change only after the checks. The exit buffer's
    // address and length live in the slot, so an exit finds its own buffer again at its next call.
    slot->Entry(&parms, d, &length, &agentLength, r.Buffer, &slot->ExitBufferLength, &slot->ExitBufferAddress);
    std::memcpy(slot->UserArea, parms.UserArea, sizeof slot->UserArea);

    r.Failure = CheckExitResponse2(wa, name, &parms, d);
    if (r.Failure != 0) break;
    const int32_t flags = parms.SecondaryResponse;
    if (kind == rrxEXIT_MESSAGE) {
      // With both flags set the default user wins, since it is tested last. An exit that sets
      // neither flag leaves the choice of an earlier exit standing.
      if (flags & rrxXR2_MESSAGE_USER) r.PutAuthority = 2;
      if (flags & rrxXR2_DEFAULT_USER) r.PutAuthority = 1;
    }

    bool accept = true;
    bool endChain = (flags & rrxXR2_END_CHAIN) != 0;
    switch (parms.Response) {
      case rrxXCC_OK:
        break;
      case rrxXCC_SUPPRESS_EXIT:
        // The exit is skipped from the next segment or message on, but the data it returned with
        // this answer is still accepted below.
        slot->Enabled = 0;
        rrxexit::LowerEnabledCount(s, kind);
        break;
      case rrxXCC_CLOSE_CHANNEL:
        record_close(wa, d, name);
        r.CloseAsked = true;
        accept = false;
        // A close ends the chain unless the exit asked for it to continue. Either way the data of
        // the closing exit is dropped, and a later exit cannot withdraw the request.
        if ((flags & rrxXR2_CONTINUE_CHAIN) == 0) endChain = true;
        break;
      default:
        if (kind == rrxEXIT_MESSAGE && parms.Response == rrxXCC_SUPPRESS_FUNCTION) {
          r.Feedback = parms.Feedback != 0 ? parms.Feedback : kSuppressedFeedback;
          break;
        }
        r.Failure = rrxexit::InvalidResponse(wa, name, &parms, d);
        break;
    }
    if (r.Failure != 0) break;
    if (accept) {
      const bool own = (flags & rrxXR2_EXIT_BUFFER) != 0;
      if (kind == rrxEXIT_MESSAGE && own) r.Failure = CheckExitBuffer(wa, name, &parms, d, slot->ExitBufferAddress);
      // The data length is checked against the buffer length the chain holds, not against
      // agentLength, which the exit could have changed.
      if (r.Failure == 0)
        r.Failure = CheckExitLengths(wa, name, &parms, d, length, r.BufferLength, slot->ExitBufferLength);
      if (r.Failure == 0 && kind != rrxEXIT_MESSAGE && own)
        r.Failure = CheckExitBuffer(wa, name, &parms, d, slot->ExitBufferAddress);
      if (r.Failure != 0) break;
      // From here on the next exit works in this exit's buffer, with that buffer's length as its
      // limit.
      if (own) {
        r.Buffer = static_cast<uint8_t *>(slot->ExitBufferAddress);
        r.BufferLength = slot->ExitBufferLength;
      }
      r.DataLength = length;
    }
    if (endChain) break;
  }
  TrustOn(wa);
  return r;
}

// A failure outranks a request to close, so a chain in which one exit asked to close and a later
// one failed returns the failure.
ReturnCode outcome(const ChainResult &r) {
  if (r.Failure != 0) return r.Failure;
  return r.CloseAsked ? rrcE_TERMINATED_BY_EXIT : 0;
}

int32_t word_at(const uint8_t *message, size_t offset) {
  int32_t v;
  std::memcpy(&v, message + offset, sizeof v);
  return v;
}

}  // namespace

extern "C" {

int32_t rrxMessageHeaderLength(const uint8_t *message, int32_t length) noexcept {
  if (message == nullptr || length < kXmitHeaderLength) return kXmitHeaderLength;
  // The words come from the partner: nothing is read past the message.
  const size_t size = static_cast<size_t>(length);
  size_t header = kXmitHeaderLength;
  const uint8_t *format = message + kFormatOffset;
  if (size >= 452 && std::memcmp(format, kDistFormat, 8) == 0) {
    // The third word of the distribution header is its whole length. In a message of 600 bytes a
    // value of 100 fits the 172 left and moves the end of the headers from 428 to 528.
    const int32_t dist = word_at(message, 436);
    if (dist <= 0 || static_cast<size_t>(dist) > size - header) return static_cast<int32_t>(header);
    header += static_cast<size_t>(dist);
    format = message + 448;
  }
  if (header + 12 <= size && std::memcmp(format, kExtensionFormat, 8) == 0) {
    // The extension's length counts from its own start: 40 at offset 528 gives 568. A length that
    // is not positive or runs past the message leaves the extension uncounted.
    const int32_t ext = word_at(message, header + 8);
    if (ext > 0 && static_cast<size_t>(ext) <= size - header) header += static_cast<size_t>(ext);
  }
  return static_cast<int32_t>(header);
}

ReturnCode rriCallSndExit(ChannelWorkArea *wa, int32_t bufferLength, int32_t *dataLength, uint8_t **buffer) noexcept {
  ChannelExitState *s = rrxexit::StateOf(wa);
  if (s == nullptr || s->SendExitsEnabled == 0) return 0;
  ChainResult r = run_chain(wa, s, rrxEXIT_SEND, rrxXR_XMIT, 0, bufferLength, *dataLength, *buffer);
  if (r.Failure != 0) return r.Failure;
  // A different address means that the data lies in an exit's buffer. The caller expects a
  // conversation buffer, so the data is copied back even when an exit asked to close.
  if (r.Buffer != *buffer) {
    if (r.DataLength > bufferLength) {
      Conversation *conv = wa->Session != nullptr ? wa->Session->Conv : nullptr;
      uint8_t *larger = nullptr;
      // The old contents are not needed, as the data is in the exit's buffer. The caller's pointer
      // is cleared before the allocation, so a failure there leaves null and not a freed address.
      ccxFreeMem(conv, *buffer);
      *buffer = nullptr;
      ReturnCode rc = ccxAllocMem(conv, 0, static_cast<uint32_t>(r.DataLength), &larger);
      if (rc != 0) {
        rriCommsError(wa, rc);
        return rc;
      }
      *buffer = larger;
    }
    std::memcpy(*buffer, r.Buffer, static_cast<size_t>(r.DataLength));
  }
  *dataLength = r.DataLength;
  return outcome(r);
}

ReturnCode rriCallRcvExit(ChannelWorkArea *wa, int32_t bufferLength, int32_t *dataLength, uint8_t *buffer,
                          uint8_t **result) noexcept {
  *result = buffer;
  ChannelExitState *s = rrxexit::StateOf(wa);
  if (s == nullptr || s->ReceiveExitsEnabled == 0) return 0;
  ChainResult r = run_chain(wa, s, rrxEXIT_RECEIVE, rrxXR_XMIT, 0, bufferLength, *dataLength, buffer);
  // On a failure the caller keeps its own buffer and length; on a request to close it gets the
  // chain's data along with the error.
  if (r.Failure != 0) return r.Failure;
  *result = r.Buffer;
  *dataLength = r.DataLength;
  return outcome(r);
}

ReturnCode rriCallMsgExit(ChannelWorkArea *wa, int32_t bufferLength, int32_t *messageLength, uint8_t *buffer,
                          uint8_t **result, int32_t *feedback, int32_t *putAuthority) noexcept {
  *result = buffer;
  *feedback = 0;
  *putAuthority = 0;
  ChannelExitState *s = rrxexit::StateOf(wa);
  if (s == nullptr || s->MsgExitsEnabled == 0) return 0;
  ChainResult r = run_chain(wa, s, rrxEXIT_MESSAGE, rrxXR_MSG, rrxMessageHeaderLength(buffer, *messageLength),
                            bufferLength, *messageLength, buffer);
  if (r.Failure != 0) return r.Failure;
  *result = r.Buffer;
  *messageLength = r.DataLength;
  *feedback = r.Feedback;
  *putAuthority = r.PutAuthority;
  return outcome(r);
}

ReturnCode rriCallMsgRetryExit(ChannelWorkArea *wa, int32_t bufferLength, int32_t *messageLength, uint8_t *buffer,
                               uint8_t **result, int32_t reason, int32_t *response, int32_t *interval) noexcept {
  *result = buffer;
  *response = 0;
  ChannelExitState *s = rrxexit::StateOf(wa);
  if (s == nullptr) return 0;
  ChannelDefinitionRecord *d = s->Definition;
  const ChannelStatusEntry *entry = wa->Session != nullptr ? wa->Session->StatusEntry : nullptr;
  if (s->RetryCalls >= kMaxRetriesWhileStopped && entry != nullptr && entry->Status.State == rrxCS_STOPPED) {
    rrxError(&wa->Error, rrcE_CHANNEL_DISABLED, 0, 0, rrxCHANNEL_NAME_LENGTH, wa->Session->ChannelName, 0, nullptr,
             0, nullptr);
    return rrcE_CHANNEL_DISABLED;
  }
  // Counted before the check for an exit, so the limit for a stopped channel also works without
  // one. A refused call is not counted.
  ++s->RetryCalls;
  ExitSlot *slot = &s->RetrySlot;
  if (!slot->Enabled || slot->Entry == nullptr || d == nullptr) return 0;

  KJCXP parms;
  rrxexit::FreshParms(&parms, s, rrxXR_RETRY);
  parms.ExitKind = rrxEXIT_MSG_RETRY;
  parms.MaxSegmentLength = max_segment(wa, s);
  parms.HeaderLength = rrxMessageHeaderLength(buffer, *messageLength);
  // The count includes this call, so the exit sees 1 on the first retry question.
  parms.MsgRetryCount = s->RetryCalls;
  parms.MsgRetryInterval = *interval;
  parms.MsgRetryReason = reason;
  std::memcpy(parms.ExitData, slot->ExitData, kData);
  std::memcpy(parms.UserArea, slot->UserArea, sizeof parms.UserArea);
  int32_t length = *messageLength;
  int32_t agentLength = bufferLength;

  TrustOff(wa);
  slot->Entry(&parms, d, &length, &agentLength, buffer, &slot->ExitBufferLength, &slot->ExitBufferAddress);
  TrustOn(wa);
  std::memcpy(slot->UserArea, parms.UserArea, sizeof slot->UserArea);
  ReturnCode rc = CheckExitResponse2(wa, d->MsgRetryExit, &parms, d);
  if (rc != 0) return rc;
  switch (parms.Response) {
    case rrxXCC_CLOSE_CHANNEL:
      record_close(wa, d, d->MsgRetryExit);
      return rrcE_TERMINATED_BY_EXIT;
    // The exit's interval and data are ignored here, because the put is not tried again.
    case rrxXCC_SUPPRESS_FUNCTION:
      *response = rrxXCC_SUPPRESS_FUNCTION;
      return 0;
    case rrxXCC_SUPPRESS_EXIT:
      // The retry exit is a single slot without an enabled count, so clearing the flag is enough.
      // This answer's interval and data still apply.
      slot->Enabled = 0;
      [[fallthrough]];
    case rrxXCC_OK:
      break;
    default:
      return rrxexit::InvalidResponse(wa, d->MsgRetryExit, &parms, d);
  }
  *response = parms.Response;
  *interval = parms.MsgRetryInterval;
  uint8_t *data = buffer;
  int32_t dataBufferLength = bufferLength;
  if (parms.SecondaryResponse & rrxXR2_EXIT_BUFFER) {
    rc = CheckExitBuffer(wa, d->MsgRetryExit, &parms, d, slot->ExitBufferAddress);
    if (rc != 0) return rc;
    data = static_cast<uint8_t *>(slot->ExitBufferAddress);
    dataBufferLength = slot->ExitBufferLength;
  }
  rc = CheckExitLengths(wa, d->MsgRetryExit, &parms, d, length, dataBufferLength, slot->ExitBufferLength);
  if (rc != 0) return rc;
  *result = data;
  *messageLength = length;
  return 0;
}

}  // extern "C"
