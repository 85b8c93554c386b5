/*
 * The sending agent's message loop (sending_agent.h).
 *
 * A batch: the first get waits (for the heartbeat, disconnect or batch
 * interval), the rest of the batch is got without waiting unless a batch
 * interval is set; every get is under syncpoint except, on a fast channel,
 * that of a non-persistent message. A message that fits one segment is got
 * straight into the segment buffer behind the two headers; a longer one goes
 * through the large buffer and is cut into pieces of at most the segment's
 * capacity. When the batch is full its last segment is not sent here: the
 * confirmation sends it with the flag that asks the partner to confirm.
 *
 * Records owned: the segment buffer (the conversation's storage, handed to
 * the confirmation, which frees it, and made anew for every batch) and the
 * large buffer (private storage). The session's synchronisation record gets
 * the batch's sequence number and the ids of the messages got under
 * syncpoint. No lock is taken: the status entry's state byte is read as it
 * is and its counters change between the owner's update counts.
 *
 * Crash: see the header. Nothing here is on disk; the unit of work is the
 * queue manager's.
 */
#include "sender/sending_agent.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "code_pages.h"
#include "conversations/conversations.h"
#include "crash_points.h"
#include "definitions/channel_definitions.h"
#include "events/channel_events.h"
#include "exits/channel_exits.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "kjmc.h"
#include "receiver/list_delivery.h"
#include "segments/transmission_segments.h"
#include "sender/distribution_lists.h"
#include "sender/sender_dead_letter.h"
#include "session/batch_confirmation.h"
#include "session/channel_session.h"
#include "status/channel_status_table.h"
#include "sync/channel_sync_store.h"
#include "timing/channel_clock.h"
#include "trace.h"
#include "verb_front_ends.h"

namespace {

constexpr uint32_t kIdLength = 24;
constexpr uint32_t kInnerDescriptor = 104;             // the message's own descriptor in the transmission header
constexpr uint32_t kInnerFormat = kInnerDescriptor + 32;
constexpr uint32_t kInnerUser = kInnerDescriptor + 196;
constexpr int32_t kGetOptions = KJGMO_WAIT | KJGMO_SYNCPOINT | KJGMO_FAIL_IF_QUIESCING;
constexpr int32_t kFastGetOptions = KJGMO_WAIT | KJGMO_SYNCPOINT_IF_PERSISTENT | KJGMO_FAIL_IF_QUIESCING;
constexpr int32_t kOpenOptions = KJOO_INPUT_EXCLUSIVE | KJOO_OUTPUT | KJOO_INQUIRE | KJOO_SET |
                                 KJOO_SET_ALL_CONTEXT | KJOO_FAIL_IF_QUIESCING;
// A cluster sender shares the cluster transmission queue with the others and browses it.
constexpr int32_t kClusterOpenOptions = KJOO_INPUT_SHARED | KJOO_BROWSE | KJOO_OUTPUT | KJOO_INQUIRE | KJOO_SET |
                                        KJOO_SET_ALL_CONTEXT | KJOO_FAIL_IF_QUIESCING;
static_assert(kGetOptions == 0x2003 && kFastGetOptions == 0x3001, "the sender's get options");
static_assert(kOpenOptions == 0x2874 && kClusterOpenOptions == 0x287A, "the transmission queue's open options");
// Ten small messages in a row give the large buffer back.
constexpr int32_t kSmallMessagesBeforeFree = 9;
constexpr uint32_t kLargeGranule = 4096;

// The entry's counters behind the synchronisation part, in the record's order (the session counts them).
static_assert(offsetof(ChannelStatus, LastActivityTime) == 2184 && offsetof(ChannelStatus, Statistics1) == 2188 &&
                  offsetof(ChannelStatus, Statistics2) == 2208,
              "last message time, then messages, bytes sent, bytes received, batches; buffers sent at 2208");

struct Sender {
  ChannelWorkArea *wa;
  ChannelSession *s;
  ChannelStatusEntry *entry;
  const ChannelDefinitionRecord *def;
  ChannelDefinitionRecord fallback;  // the defaults, for a session without a status entry
  ChannelSyncRecord *r;

  uint8_t *segment = nullptr;  // from ccxAllocMem, the maximum transmission size
  uint32_t mts = 0;
  uint32_t capacity = 0;  // message bytes of one segment
  std::unique_ptr<uint8_t[]> large;
  uint32_t largeSize = 0;
  bool inLarge = false;
  int32_t smallMessages = 0;

  KJGMO gmo = KJGMO_DEFAULT;
  KJMD md = KJMD_DEFAULT;
  int64_t idle = 0;  // nominal milliseconds of waits granted since the last message
  uint64_t batchStart = 0;
  bool endBatch = false;
  bool endChannel = false;
  bool heartbeatDue = false;
  bool pending = false;  // the batch's last segment waits in the segment buffer for the confirmation
  uint32_t pendingLength = 0;
  uint32_t resetNumber = 0;
  int32_t batchSize = 1;
  uint32_t idRoom = 0;  // message ids the session's record has room for
  bool fast = false;
  bool cluster = false;
  bool quiescing = false;
};

bool failed(const ChannelWorkArea *wa) {
  const uint32_t c = rrxCLASS(wa->Error.Code);
  return c == 0x20 || c == 0x40;
}

bool stopping(const Sender &x) {
  return x.entry != nullptr &&
         (x.entry->Status.State == rrxCS_STOPPING || x.entry->Status.State == rrxCS_STOPPED);
}

void set_state(Sender &x, uint8_t state) {
  if (x.entry == nullptr) return;
  if (state == rrxCS_STOPPING)
    rriSetStopping(x.entry);
  else
    x.entry->Status.State = state;
}

void comms_failed(Sender &x, int32_t failedWord) {
  x.s->ConversationFailed = failedWord;
  rriCommsError(x.wa, 0);
  x.endChannel = true;
}

bool new_segment(Sender &x) {
  if (ccxAllocMem(x.s->Conv, 1, x.mts, &x.segment) != 0) {
    x.segment = nullptr;
    comms_failed(x, 0);
    return false;
  }
  return true;
}

void free_large(Sender &x) {
  x.large.reset();
  x.largeSize = 0;
  x.inLarge = false;
  x.smallMessages = 0;
}

// Closes the transmission queue (when open) and opens it again by name on the local queue manager.
bool reopen(Sender &x) {
  int32_t cc = 0, rs = 0;
  if (x.s->XmitQueue != -1) {
    KJHOBJ h = x.s->XmitQueue;
    KJCLOSE(x.wa->Hconn, &h, KJCO_NONE, &cc, &rs);
    x.s->XmitQueue = -1;
  }
  KJOD od = KJOD_DEFAULT;
  od.Version = KJOD_VERSION_3;
  std::memcpy(od.ObjectName, x.def->XmitQName, sizeof od.ObjectName);
  KJHOBJ h = 0;
  KJOPEN(x.wa->Hconn, &od, x.cluster ? kClusterOpenOptions : kOpenOptions, &h, &cc, &rs);
  if (cc == KJCC_FAILED) {
    rrxError(&x.wa->Error, rrcE_KJOPEN_FAILED, rs, 0, 48, x.def->XmitQName, 0, nullptr, 0, nullptr);
    x.endChannel = true;
    return false;
  }
  x.s->XmitQueue = h;
  return true;
}

// The nominal wait of the next get: the rest of the batch interval, or the heartbeat and disconnect intervals.
int64_t wait_interval(Sender &x) {
  int64_t interval = -1;
  if (x.def->BatchInterval > 0 && x.s->BatchMessages > 0) {
    const int64_t elapsed = static_cast<int64_t>(rrxClockNowMs() - x.batchStart);
    interval = std::max<int64_t>(0, x.def->BatchInterval - elapsed);
  } else {
    const int64_t h = static_cast<int64_t>(x.s->HeartbeatInterval) * 1000;
    const int64_t d = static_cast<int64_t>(x.def->DiscInterval) * 1000;
    if (h > 0 && d > 0)
      interval = std::min(d - x.idle, h);
    else if (h > 0)
      interval = h;
    else if (d > 0)
      interval = d;
  }
  if (interval != -1 && (interval < 0 || interval > rrsMAX_WAIT)) interval = rrsMAX_WAIT;
  if (interval != -1) x.idle += interval;
  return interval;
}

// The disconnect interval ran out. A cluster sender ends only when no message of its own is waiting.
void disconnect(Sender &x) {
  if (x.cluster) {
    set_state(x, rrxCS_STOPPING);
    KJGMO browse = KJGMO_DEFAULT;
    browse.Version = KJGMO_VERSION_2;
    browse.Options = KJGMO_BROWSE_FIRST | KJGMO_ACCEPT_TRUNCATED_MSG;
    KJMD md = x.md;
    int32_t length = 0, cc = 0, rs = 0;
    uint8_t none = 0;
    KJGET(x.wa->Hconn, x.s->XmitQueue, &md, &browse, 0, &none, &length, &cc, &rs);
    if (cc != KJCC_FAILED || rs == KJRC_TRUNCATED_MSG_FAILED) {
      set_state(x, rrxCS_RUNNING);
      x.idle = 0;
      return;
    }
  }
  rrxError(&x.wa->Error, rrcI_DISCINTERVAL_EXPIRED, 0, 0, 20, x.s->ChannelName, 0, nullptr, 0, nullptr);
  x.endChannel = true;
}

// The batch is full once it holds BatchSize messages or as many ids as the session's record can keep.
bool batch_full(const Sender &x) {
  return x.s->BatchMessages >= x.batchSize || (x.r != nullptr && x.r->MessageCount >= x.idRoom);
}

// Sends a segment that is not the batch's last, or keeps it for the confirmation.
bool send_or_keep(Sender &x, uint32_t length, bool lastOfMessage, bool keep) {
  // The message and its time; the bytes, buffers and batches are counted where the segments go
  // out (rriCountSent), the batch's last by the confirmation.
  if (lastOfMessage) rriCountMessage(x.entry);
  if (keep) {
    x.pending = true;
    x.pendingLength = length;
    x.endBatch = true;
    return true;
  }
  uint8_t *exited = nullptr;
  if (rriConvertOutgoing(x.wa, x.segment, length) != 0 ||
      rriSendThroughExits(x.wa, x.segment, &length, &exited) != 0) {
    x.endChannel = true;
    return false;
  }
  int32_t failedWord = 0;
  // Another segment follows at once unless a batch interval may make the next get wait: the
  // transport may then send this one with it (the batch's last always goes by itself).
  uint8_t *out = exited != nullptr ? exited : x.segment;
  const bool followed = !lastOfMessage || x.def->BatchInterval <= 0;
  const int sent = followed ? ccxSendFollowed(x.s->Conv, length, out, &failedWord)
                            : ccxSend(x.s->Conv, length, out, &failedWord);
  if (exited != nullptr) ccxFreeMem(x.s->Conv, exited);
  if (sent != 0) {
    comms_failed(x, failedWord);
    return false;
  }
  rriCountSent(x.entry, length, 0);
  KJM_CRASH_POINT("channel-sender-segment-sent");
  return true;
}

void build_headers(Sender &x, uint8_t flags, uint32_t sequence, uint32_t messageLength, uint32_t index,
                   uint32_t bytes) {
  rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(x.segment), rrtSEG_MESSAGE, flags,
                 x.r != nullptr ? x.r->CurrentLuwid : nullptr, x.s->OwnCcsid);
  MessageSegmentHeader m;
  std::memcpy(m.StrucId, rrsMSH_EYE, 4);
  m.SequenceNumber = sequence;
  m.MessageLength = messageLength - static_cast<uint32_t>(rrsXQH_LENGTH);
  m.SegmentIndex = index;
  m.DataLength = bytes;
  std::memcpy(x.segment + rrtTSH_LENGTH, &m, sizeof m);
}

// Cuts the message of length bytes into segments; the last one of a full batch stays for the confirmation.
void send_message(Sender &x, const uint8_t *message, uint32_t length, uint32_t sequence) {
  const bool full = batch_full(x);
  ++x.s->BatchSent;
  if (!x.inLarge) {
    build_headers(x, rrtCF_FIRST | rrtCF_LAST, sequence, length, 0, length);
    (void)send_or_keep(x, length + rrsMSH_DATA_OFFSET, true, full);
    return;
  }
  const uint32_t p = x.capacity;
  const uint32_t n = (length - 1) / p + 1;
  const uint32_t piece = std::min(length / n + 1, p);
  uint32_t at = 0;
  for (uint32_t i = 0; i < n && !x.endChannel; ++i) {
    const bool last = i == n - 1;
    const uint32_t bytes = last ? length - (n - 1) * piece : piece;
    const uint8_t flags = static_cast<uint8_t>((i == 0 ? rrtCF_FIRST : 0) | (last ? rrtCF_LAST : 0));
    build_headers(x, flags, sequence, length, i, bytes);
    std::memcpy(x.segment + rrsMSH_DATA_OFFSET, message + at, bytes);
    at += bytes;
    (void)send_or_keep(x, bytes + rrsMSH_DATA_OFFSET, last, last && full);
  }
  // Housekeeping of the large buffer: many small messages in a row give it back.
  if (length < x.largeSize / 2) {
    if (++x.smallMessages > kSmallMessagesBeforeFree) free_large(x);
  } else {
    x.smallMessages = 0;
  }
  if (n == 1) x.inLarge = false;
}

uint32_t next_sequence(Sender &x) {
  uint32_t n = 0;
  if (x.resetNumber != 0) {
    n = x.resetNumber;
    x.resetNumber = 0;
  } else {
    n = (x.r != nullptr ? x.r->CurrentSequence : x.s->SequenceNumber) + 1;
  }
  if (x.s->SequenceWrap > 0 && n > x.s->SequenceWrap) n = 1;
  if (x.r != nullptr) x.r->CurrentSequence = n;
  x.s->SequenceNumber = n;
  return n;
}

bool is_blank(const char *field, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (field[i] != ' ' && field[i] != '\0') return false;
  return true;
}

// Whether the transmission queue is the dead-letter queue, where a message without header can only go round.
bool xmitq_is_dlq(Sender &x) {
  char dlq[48];
  // A failed inquiry is the dead-letter put's to report; here it only means "not known to be".
  const ChannelErrorRecord before = x.wa->Error;
  if (rriSenderDLQName(x.wa, dlq) != 0) {
    x.wa->Error = before;
    return false;
  }
  return !is_blank(dlq, sizeof dlq) && std::memcmp(dlq, x.def->XmitQName, sizeof dlq) == 0;
}

// A message the partner does not get: dead-lettered, its get committed with the batch all the same.
void dead_letter(Sender &x, const uint8_t *message, uint32_t length, bool header, int32_t reason, bool underSyncpoint) {
  ReturnCode rc = 0;
  if (header) {
    KJMD inner = KJMD_DEFAULT;
    std::memcpy(&inner, message + kInnerDescriptor, KJMD_LENGTH_1);
    inner.Version = KJMD_VERSION_1;
    rc = rriSenderDeadLetter(x.wa, reinterpret_cast<const char *>(message + 56),
                             reinterpret_cast<const char *>(message + 8), &inner, message + rrsXQH_LENGTH,
                             static_cast<int32_t>(length) - rrsXQH_LENGTH, reason, underSyncpoint);
  } else {
    rc = rriSenderDeadLetter(x.wa, nullptr, nullptr, &x.md, message, static_cast<int32_t>(length), reason,
                             underSyncpoint);
  }
  if (rc != 0) {
    rrxError(&x.wa->Error, rrcE_KJGET_FAILED, reason, 0, 48, x.def->XmitQName, 0, nullptr, 0, nullptr);
    x.endChannel = true;
    return;
  }
  KJM_CRASH_POINT("channel-sender-dead-lettered");
  if (batch_full(x)) {
    x.endBatch = true;
  }
}

// A list message for a partner without lists: one message per destination back on the transmission
// queue in this batch's unit of work, and the batch ends so that they are got after its commit. A list
// whose header does not fit the message goes to the dead-letter queue whole.
void expand_list(Sender &x, const uint8_t *message, uint32_t length, bool underSyncpoint) {
  const int32_t reason = rriCheckDistHeader(message, length);
  if (reason != 0) return dead_letter(x, message, length, true, reason, underSyncpoint);
  if (rriExpandMsgList(x.wa, &x.md, message, length) != 0) {
    x.endChannel = true;
    return;
  }
  x.endBatch = true;
}

// The message exits on a message about to be sent: false when it is not sent (dead-lettered, or
// the channel ends). Otherwise *message and *length say what goes, from where send_message takes it.
bool message_exits(Sender &x, uint8_t **message, uint32_t *length, bool underSyncpoint) {
  const bool large = x.large != nullptr && *message == x.large.get();
  const uint32_t room = large ? x.largeSize : x.capacity;
  uint8_t *result = *message;
  int32_t resultLength = static_cast<int32_t>(*length);
  int32_t feedback = 0, authority = 0;
  if (rriCallMsgExit(x.wa, static_cast<int32_t>(room), &resultLength, *message, &result, &feedback, &authority) != 0) {
    x.endChannel = true;
    return false;
  }
  const uint32_t got = static_cast<uint32_t>(std::max(resultLength, 0));
  if (feedback != 0) {
    dead_letter(x, result, got, got >= static_cast<uint32_t>(rrsXQH_LENGTH), feedback, underSyncpoint);
    return false;
  }
  if (x.s->MaxMessageLength > 0 && static_cast<int64_t>(got) > static_cast<int64_t>(x.s->MaxMessageLength) + rrsXQH_LENGTH) {
    dead_letter(x, result, got, true, KJRC_MSG_TOO_BIG_FOR_CHANNEL, underSyncpoint);
    return false;
  }
  if (result != *message && !x.inLarge) {
    // A message in the segment goes from there; one that no longer fits is sent in pieces from the exit's buffer.
    if (got <= x.capacity)
      std::memmove(x.segment + rrsMSH_DATA_OFFSET, result, got);
    else
      x.inLarge = true;
  } else if (result == *message && !x.inLarge && got > x.capacity) {
    x.inLarge = true;
  }
  *message = result;
  *length = got;
  return true;
}

// A message was got (reason: a conversion failure that dead-letters it).
void got_message(Sender &x, uint8_t *message, uint32_t length, int32_t reason) {
  x.idle = 0;
  if (x.def->BatchInterval <= 0)
    x.gmo.Options &= ~KJGMO_WAIT;
  else if (x.s->BatchMessages == 0)
    x.batchStart = rrxClockNowMs();
  ++x.s->BatchMessages;
  const bool underSyncpoint = !(x.fast && x.md.Persistence == KJPER_NOT_PERSISTENT);
  if (underSyncpoint) ++x.s->BatchUnderSyncpoint;

  const bool header = length >= static_cast<uint32_t>(rrsXQH_LENGTH) && std::memcmp(message, "XQH ", 4) == 0 &&
                      std::memcmp(message + kInnerDescriptor, "MD  ", 4) == 0;
  if (reason != 0) return dead_letter(x, message, length, header, reason, underSyncpoint);
  if (!header) {
    if (x.cluster && std::memcmp(x.md.Format, KJFMT_ADMIN, 8) == 0) {
      // A command for this cluster sender itself: consumed with the batch, never sent.
      if (batch_full(x)) x.endBatch = true;
      return;
    }
    if (xmitq_is_dlq(x)) {
      rrxError(&x.wa->Error, rrcE_INVALID_MESSAGE, 0, 0, 48, x.def->XmitQName, 0, nullptr, 0, nullptr);
      x.endChannel = true;
      return;
    }
    return dead_letter(x, message, length, false, rrsFB_NOT_A_TRANSMISSION_MESSAGE, underSyncpoint);
  }
  if (x.s->MaxMessageLength > 0 &&
      static_cast<int64_t>(length) > static_cast<int64_t>(x.s->MaxMessageLength) + rrsXQH_LENGTH)
    return dead_letter(x, message, length, true, KJRC_MSG_TOO_BIG_FOR_CHANNEL, underSyncpoint);
  if (rriIsDistListMessage(message, length) && (x.s->Flags2 & rrtID2_DISTRIBUTION_LISTS) == 0)
    return expand_list(x, message, length, underSyncpoint);

  if (x.wa->Exits != nullptr && x.wa->Exits->MsgExitsEnabled > 0) {
    if (!message_exits(x, &message, &length, underSyncpoint)) return;
  } else {
    // The partner checks the user of the message's own descriptor in upper case.
    (void)cccUpper(reinterpret_cast<char *>(message + kInnerUser), KJ_USER_ID_LENGTH);
  }
  // The partner cannot convert the headers in the data itself; one it cannot read still goes.
  (void)rriConvertOutgoingHeaders(x.wa, message, length);
  if (underSyncpoint && x.r != nullptr) {
    std::memcpy(x.r->MsgIdList + kIdLength * x.r->MessageCount, x.md.MsgId, kIdLength);
    ++x.r->MessageCount;
  }
  send_message(x, message, length, next_sequence(x));
}

// The room a message of length bytes may need: whole 4 KiB pieces, times the partner's growth in conversion.
uint64_t large_size(const Sender &x, uint32_t length) {
  const uint64_t pieces = (static_cast<uint64_t>(length) + kLargeGranule) / kLargeGranule * kLargeGranule;
  const bool converting = (x.gmo.Options & KJGMO_CONVERT) != 0;
  return pieces * static_cast<uint64_t>(converting ? GetExpansionFactor(x.s->PartnerCcsid) : 1);
}

// A buffer of size bytes, or null with the failure recorded and the loop ended.
std::unique_ptr<uint8_t[]> allocate(Sender &x, uint64_t size) {
  std::unique_ptr<uint8_t[]> p(size <= INT32_MAX ? new (std::nothrow) uint8_t[size] : nullptr);
  if (p == nullptr) {
    rrxError(&x.wa->Error, rrcE_NO_STORAGE, static_cast<int32_t>(size > INT32_MAX ? INT32_MAX : size), 0, 0,
             nullptr, 0, nullptr, 0, nullptr);
    x.endChannel = true;
  }
  return p;
}

// Makes the large buffer hold at least length bytes.
bool make_large(Sender &x, uint32_t length) {
  if (x.large != nullptr && x.largeSize >= length) return true;
  const uint64_t size = large_size(x, length);
  x.large = allocate(x, size);
  x.largeSize = x.large != nullptr ? static_cast<uint32_t>(size) : 0;
  return x.large != nullptr;
}

// A message the get could not convert where it was got comes back as it was put: it is converted
// again in a buffer with room for its growth, which becomes the large buffer. The codes and the
// length are those of the conversion.
bool convert_again(Sender &x, const uint8_t *message, uint32_t length, int32_t *cc, int32_t *rs, int32_t *converted) {
  const uint64_t size = large_size(x, length);
  std::unique_ptr<uint8_t[]> fresh = allocate(x, size);
  if (fresh == nullptr) return false;
  std::memcpy(fresh.get(), message, length);
  int32_t dataLength = static_cast<int32_t>(length), returned = 0;
  (void)vpiConvertData(x.wa->Hconn, x.s->PartnerEncoding, x.s->PartnerCcsid, x.gmo.Options, &x.md, fresh.get(),
                       &dataLength, static_cast<int32_t>(size), cc, rs, &returned);
  x.large = std::move(fresh);
  x.largeSize = static_cast<uint32_t>(size);
  x.inLarge = true;
  x.smallMessages = 0;
  *converted = dataLength;
  return true;
}

bool conversion_failure(int32_t reason) {
  return (reason >= 2110 && reason <= 2120) || reason == 2150 || reason == 2190;
}

void one_turn(Sender &x) {
  const bool waited = (x.gmo.Options & KJGMO_WAIT) != 0;
  if (waited) {
    const int64_t interval = wait_interval(x);
    // The idle time counts nominal milliseconds; the get waits them as the channel clock scales them.
    const uint64_t real = interval == -1 ? 0 : rrxScaledMs(static_cast<uint64_t>(interval));
    x.gmo.WaitInterval = interval == -1 ? -1 : static_cast<int32_t>(std::min<uint64_t>(real, rrsMAX_WAIT));
  }
  const int32_t convert = x.gmo.Options & KJGMO_CONVERT;
  x.md = KJMD_DEFAULT;
  if (convert) {
    x.md.Encoding = x.s->PartnerEncoding;
    x.md.CodedCharSetId = x.s->PartnerCcsid;
  }
  if (x.cluster) {
    std::memset(x.md.CorrelId, ' ', sizeof x.md.CorrelId);
    std::memcpy(x.md.CorrelId, x.def->ChannelName, sizeof x.def->ChannelName);
  }
  uint8_t *buffer = x.inLarge ? x.large.get() : x.segment + rrsMSH_DATA_OFFSET;
  uint32_t room = x.inLarge ? x.largeSize : x.capacity;
  int32_t length = 0, cc = 0, rs = 0;
  KJGET(x.wa->Hconn, x.s->XmitQueue, &x.md, &x.gmo, static_cast<int32_t>(room), buffer, &length, &cc, &rs);
  if (cc == KJCC_WARNING && convert &&
      (rs == KJRC_NOT_CONVERTED || rs == KJRC_CONVERTED_MSG_TOO_BIG || rs == KJRC_CONVERTED_STRING_TOO_BIG)) {
    const uint32_t got = static_cast<uint32_t>(std::clamp<int32_t>(length, 0, static_cast<int32_t>(room)));
    if (!convert_again(x, buffer, got, &cc, &rs, &length)) return;
    buffer = x.large.get();
    room = x.largeSize;
  }
  if (cc == KJCC_OK) return got_message(x, buffer, static_cast<uint32_t>(std::min<int32_t>(length, room)), 0);
  if (rs == KJRC_TRUNCATED_MSG_FAILED) {
    // Too long for where it was got into: again into a large buffer that holds it.
    x.idle = 0;
    // A buffer that already held that length got a message that grew in conversion: make it larger.
    uint32_t want = static_cast<uint32_t>(std::max(length, 0));
    if (x.inLarge && x.largeSize >= want) want = x.largeSize + 1;
    if (make_large(x, want)) x.inLarge = true;
    return;
  }
  if (cc == KJCC_WARNING) {
    if (conversion_failure(rs)) {
      x.idle = 0;
      const bool header = length >= rrsXQH_LENGTH && std::memcmp(buffer, "XQH ", 4) == 0;
      (void)rriEvent(rrxEV_CONVERSION_ERROR, rs, x.s->ChannelName,
                     header ? reinterpret_cast<const char *>(buffer + kInnerFormat) : x.md.Format, x.wa, x.entry);
      return got_message(x, buffer, static_cast<uint32_t>(std::min<int32_t>(length, static_cast<int32_t>(room))), rs);
    }
    rrxError(&x.wa->Error, rrcE_KJGET_FAILED, rs, 0, 48, x.def->XmitQName, 0, nullptr, 0, nullptr);
    x.endChannel = true;
    return;
  }
  switch (rs) {
    case KJRC_GET_INHIBITED:
      if (x.entry == nullptr || x.entry->Status.StopRequested == 0)
        rrxError(&x.wa->Error, rrcE_TRANS_Q_INHIBITED, 0, 0, 48, x.def->XmitQName, 0, nullptr, 0, nullptr);
      set_state(x, rrxCS_STOPPING);
      x.endChannel = true;
      return;
    case KJRC_HOBJ_ERROR:
    case KJRC_OBJECT_CHANGED:
      (void)reopen(x);
      return;
    case KJRC_NO_MSG_AVAILABLE:
      if (waited) {
        if (x.def->DiscInterval > 0 && x.idle >= static_cast<int64_t>(x.def->DiscInterval) * 1000)
          disconnect(x);
        else if (x.s->BatchMessages > 0)
          x.endBatch = true;
        else if (x.s->HeartbeatInterval > 0)
          x.heartbeatDue = true;
      } else {
        if (x.s->BatchMessages > 0) x.endBatch = true;
        x.gmo.Options |= KJGMO_WAIT;
      }
      return;
    case KJRC_Q_MGR_QUIESCING:
      x.wa->QuiescingNoticed = 1;
      x.quiescing = true;
      if (x.s->BatchMessages > 0) x.endBatch = true;
      x.endChannel = true;
      return;
    default:
      rrxError(&x.wa->Error, rrcE_KJGET_FAILED, rs, 0, 48, x.def->XmitQName, 0, nullptr, 0, nullptr);
      x.endChannel = true;
      return;
  }
}

// The batch's end or a heartbeat: the confirmation sends what waits, asks, and commits.
void confirm(Sender &x, bool heartbeat) {
  if (heartbeat) free_large(x);
  // A code recorded before (an information) is handed back again; only a new one ends the channel.
  const uint32_t before = x.wa->Error.Code;
  const ReturnCode rc = rriConfirm(x.wa, x.segment, x.pendingLength, x.pending ? 0 : 1, heartbeat ? 1 : 0);
  x.segment = nullptr;  // the confirmation gave it back
  x.pending = false;
  x.pendingLength = 0;
  x.endBatch = x.heartbeatDue = false;
  x.gmo.Options |= KJGMO_WAIT;
  if (rc != 0 && (rc != before || failed(x.wa))) {
    x.endChannel = true;
    return;
  }
  (void)new_segment(x);
}

void run(Sender &x) {
  ChannelSession *s = x.s;
  x.entry = s->StatusEntry;
  if (x.entry != nullptr) {
    x.def = &x.entry->Status.Definition;
  } else {
    rriDefaultDefinition(&x.fallback);
    x.def = &x.fallback;
  }
  x.r = s->SyncRecord;
  x.cluster = x.def->ChannelType == rrxCT_CLUSSDR;
  x.fast = s->NonPersistentSpeed == 2;
  x.batchSize = std::max<int32_t>(1, s->BatchSize);
  if (x.r != nullptr) {
    constexpr uint32_t kIds = static_cast<uint32_t>(offsetof(ChannelSyncRecord, MsgIdList));
    const uint32_t room = s->SyncRecordLength > kIds ? (s->SyncRecordLength - kIds) / kIdLength : 1;
    x.idRoom = s->SyncRecordLength != 0 ? room : static_cast<uint32_t>(x.batchSize);
  }
  x.resetNumber = x.def->ResetSequenceNumber > 0 ? static_cast<uint32_t>(x.def->ResetSequenceNumber) : 0;
  if (s->Conv == nullptr) {
    rrxError(&x.wa->Error, rrcE_COMMS_ERROR_ERRNO, 0, 0, 20, s->ChannelName, 0, nullptr, 0, nullptr);
    return;
  }

  x.gmo.Version = KJGMO_VERSION_2;
  x.gmo.Options = x.fast ? kFastGetOptions : kGetOptions;
  if (x.def->DataConversion == 1) x.gmo.Options |= KJGMO_CONVERT;
  x.mts = static_cast<uint32_t>(s->MaxTransmissionSize > 0 ? s->MaxTransmissionSize : 0);
  if (x.mts == 0 || x.mts > s->Conv->MaxSendLength) x.mts = s->Conv->MaxSendLength;
  if (x.mts <= rrsMSH_DATA_OFFSET) {
    rrxError(&x.wa->Error, rrcE_PROTOCOL_ERROR, rrtDETAIL_WRONG_LENGTH, static_cast<int32_t>(x.mts), 0, nullptr, 0,
             nullptr, 0, nullptr);
    return;
  }
  x.capacity = x.mts - rrsMSH_DATA_OFFSET;
  if (!new_segment(x)) return;
  if (s->XmitQueue == -1 && !reopen(x)) return;
  if (rriInitDistList(x.wa, x.def->XmitQName, rrqLIST_SENDER) != 0) {
    // A handle the queue manager no longer knows is opened again, as the first get would.
    if (x.wa->Error.Number1 != KJRC_HOBJ_ERROR || !reopen(x)) return;
    rrxInitErrorRecord(&x.wa->Error);
    if (rriInitDistList(x.wa, x.def->XmitQName, rrqLIST_SENDER) != 0) return;
  }
  s->BatchMessages = s->BatchSent = s->BatchUnderSyncpoint = 0;

  while (!x.endChannel && !stopping(x)) {
    one_turn(x);
    if ((x.endBatch || x.heartbeatDue) && !failed(x.wa)) confirm(x, x.heartbeatDue && !x.endBatch);
  }
  if (s->BatchMessages > 0 && !failed(x.wa)) confirm(x, false);
  if (x.quiescing && !failed(x.wa))
    rrxError(&x.wa->Error, rrcI_QM_TERMINATING, 0, 0, 48, x.wa->QMgrName, 0, nullptr, 0, nullptr);
}

}  // namespace

extern "C" int32_t GetExpansionFactor(uint32_t ccsid) noexcept {
  uint32_t type[2] = {0, 0};
  int32_t factor = 1;
  if (xcsQueryCCSIDType(ccsid, type) == 0) {
    if (type[0] == 5)
      factor = 3;
    else if (type[0] == 4 || type[0] == 6 || type[1] == 2 || type[1] == 3)
      factor = 2;
  }
  xtr_parms("expansion factor %d for CCSID %u", factor, ccsid);
  return factor;
}

extern "C" ReturnCode rriSendData(ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rriSendData);
  ReturnCode rc = 0;
  if (wa == nullptr || wa->Session == nullptr) {
    rc = rrcE_UNEXPECTED_RETURN_CODE;
  } else {
    Sender x{};
    x.wa = wa;
    x.s = wa->Session;
    run(x);
    if (x.segment != nullptr) ccxFreeMem(x.s->Conv, x.segment);
    rc = wa->Error.Code;
  }
  xtrFNC_EXIT(KJFN_rriSendData, rc);
  return rc;
}
