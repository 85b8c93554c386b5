/*
 * Session set-up of both ends of a channel: the session block, the caller's
 * negotiation of initial data offer by offer, the responder's settling of each
 * offer with the pairing of its definition and the caller's kind, and the
 * limit on responders still waiting for their first initial data.
 *
 * Records owned: the ChannelSession (private storage of component 20) hung
 * from the work area. Locks: none; the waiting-responder count is one atomic
 * word of the process. A crash leaves nothing to repair: all of it is private
 * to the process, and the partner sees its conversation end.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "control_blocks.h"
#include "conversations/conversations.h"
#include "definitions/channel_definitions.h"
#include "exits/security_exchange.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "private_storage.h"
#include "segments/transmission_segments.h"
#include "session/channel_responder.h"
#include "session/channel_session.h"
#include "definitions/definition_fields.h"
#include "status/channel_status_table.h"
#include "trace.h"

namespace {

constexpr uint16_t kComponent = 20;
// 104 is what remains of the 132-byte buffer once the segment header is taken off. A repeated
// offer is recognised by comparing this part alone.
constexpr size_t kOfferCompared = 104;  // the initial data after the header
// The caller's offers carry the eight bytes at this offset of the status entry's Sync area. The
// responder's answers carry those at kCommittedLuwOffset instead.
constexpr uint32_t kCurrentLuwOffset = 364;
constexpr uint32_t kCommittedLuwOffset = 348;

// Raised by rriAdmitResponder and lowered by rriResponderHeard. Every admission needs exactly one
// matching call, or the limit drifts for the life of the process.
std::atomic<int32_t> g_waitingResponders{0};

// The statistics words of a status entry, in the order of the saved record's counters:
// messages, bytes sent, bytes received, batches; then buffers sent, buffers received.
constexpr size_t kMessages = 0, kBytesSent = 1, kBytesReceived = 2, kBatches = 3;
constexpr size_t kBuffersSent = 0, kBuffersReceived = 1;
// add_counter does no range check, so these sizes are what keep indexes 0 to 3 and 0 to 1 inside
// their arrays.
static_assert(sizeof(ChannelStatus::Statistics1) == 16 && sizeof(ChannelStatus::Statistics2) == 8,
              "four words of counts, then two");

// Entries are only 4-aligned in the table, so a word is read and written by copy.
void add_counter(uint8_t *words, size_t index, uint32_t n) {
  uint32_t v = 0;
  std::memcpy(&v, words + 4 * index, 4);
  // The sum is unsigned, so a counter that passes the largest 32-bit value starts again from 0
  // without disturbing the word beside it.
  v += n;
  std::memcpy(words + 4 * index, &v, 4);
}

// Falls back to the default when there is no control block or when it holds 0, so the session
// never starts from CCSID 0.
uint16_t process_ccsid() {
  const uint32_t c = CSCtrl != nullptr ? CSCtrl->ProcessCcsid : 0;
  return static_cast<uint16_t>(c != 0 ? c : rrsDEFAULT_CCSID);
}

// Without a status entry the result points at eight zero bytes. They are static, so the pointer
// stays valid after the return.
const uint8_t *sync_luw(const ChannelSession *s, uint32_t offset) {
  static const uint8_t zeros[8] = {};
  return s->StatusEntry != nullptr ? s->StatusEntry->Status.Sync + offset : zeros;
}

// Records the message in the work area and returns the code found there, or rc if none was stored.
// A caller passing a nonzero rc therefore gets a nonzero result and can return it directly.
ReturnCode fail(ChannelWorkArea *wa, ReturnCode rc, int32_t n1 = 0, int32_t n2 = 0, const char *t1 = nullptr,
                int32_t l1 = 0) {
  rrxError(&wa->Error, rc, n1, n2, l1, t1, 0, nullptr, 0, nullptr);
  return wa->Error.Code != 0 ? wa->Error.Code : rc;
}

// The connection-closed code is a fallback for when no code was recorded, so a transport failure
// cannot reach the negotiation loops as 0.
ReturnCode comms_failed(ChannelWorkArea *wa) {
  rriCommsError(wa, 0);
  if (wa->Session != nullptr && wa->Session->Conv != nullptr) wa->Session->ConversationFailed = 1;
  return wa->Error.Code != 0 ? wa->Error.Code : static_cast<ReturnCode>(rrcE_CONNECTION_CLOSED);
}

// Serialises initial data of a version in this system's form into a buffer of 132 bytes; returns the length.
uint32_t build_offer(const InitialDataSegment &id, uint8_t type, uint8_t control, const uint8_t *luw, uint16_t ccsid,
                     uint8_t *out) {
  // Works on a copy, so the caller's structure keeps its values when fields are cleared for an
  // older version.
  InitialDataSegment s = id;
  rriBuildHeader(&s.Header, type, control, luw, ccsid);
  std::memcpy(s.StrucId, "ID  ", 4);
  const uint32_t length = rriInitialDataLength(s.Version);
  // Fields that came with a later version go out as zeros. A version 2 offer passes both this test
  // and the next, losing the queue manager name, heartbeat, second flags and CCSID; a version 3
  // offer loses only the first group.
  if (s.Version < 4) {
    std::memset(s.QMgrName, 0, sizeof s.QMgrName);
    s.HeartbeatInterval = 0;
    s.Reserved2 = s.Pad = 0;
  }
  if (s.Version < 3) s.Flags2 = s.ErrorFlags2 = 0, s.Ccsid = 0;
  // The whole structure is copied whatever the version, so out must hold all of it. Only the
  // returned length is meant to be sent.
  std::memcpy(out, &s, sizeof s);
  return length;
}

void set_state(ChannelSession *s, int32_t role) {
  if (s->StatusEntry == nullptr) return;
  uint8_t &state = s->StatusEntry->Status.State;
  // An entry already marked stopped or retrying keeps that state; a session coming up must not
  // hide it. Otherwise role 0 gives stopping and any other role running.
  if (state != rrxCS_STOPPED && state != rrxCS_RETRYING) state = role == 0 ? rrxCS_STOPPING : rrxCS_RUNNING;
}

// Receives one segment; a transport failure is recorded. The caller gives the buffer back.
ReturnCode receive(ChannelWorkArea *wa, uint32_t *length, uint8_t **segment) {
  ChannelSession *s = wa->Session;
  *segment = nullptr;
  int32_t failed = 0;
  // On failure the pointer is cleared again, so the Buffer that holds it has nothing to give back.
  if (ccxReceive(s->Conv, length, segment, &failed) != 0) {
    s->ConversationFailed = failed;
    *segment = nullptr;
    return comms_failed(wa);
  }
  rriCountReceived(s->StatusEntry, *length);
  return 0;
}

ReturnCode send(ChannelWorkArea *wa, uint32_t length, uint8_t *segment) {
  ChannelSession *s = wa->Session;
  int32_t failed = 0;
  if (ccxSend(s->Conv, length, segment, &failed) != 0) {
    s->ConversationFailed = failed;
    return comms_failed(wa);
  }
  // Negotiation segments count as buffers and bytes but complete no batch, hence the 0.
  rriCountSent(s->StatusEntry, length, 0);
  return 0;
}

// The end of a partner that closes or reports an error: its status data, else a failed negotiation.
ReturnCode partner_ended(ChannelWorkArea *wa, uint32_t length, const uint8_t *segment) {
  // The result is never 0. If the segment has no error data, or its analysis yields no code, the
  // end is reported as a failed bind. Byte 10 holds the control flags.
  ReturnCode rc = 0;
  if (segment[10] & rrtCF_ERROR_DATA) rc = rriAnalyseErrorSegment(wa, length, segment);
  if (rc == 0) rc = fail(wa, rrcE_BIND_FAILED);
  return rc;
}

// Whether a partner's segment is in another byte order or code page than this side's.
bool foreign(const ChannelSession *s, const uint8_t *segment) {
  uint16_t ccsid = 0;
  std::memcpy(&ccsid, segment + 24, 2);
  // Byte order is settled first because the CCSID was copied as it lies in the segment and
  // compares meaningfully only when the orders match.
  if (segment[8] != rrtBYTE_ORDER_REVERSED) return true;
  return ccsid != s->OwnCcsid;
}

// Notes the partner's representation from its segment's header, each field read in the partner's order.
void note_partner(ChannelSession *s, const uint8_t *segment) {
  const bool big = segment[8] != rrtBYTE_ORDER_REVERSED;
  uint16_t ccsid = 0;
  uint32_t encoding = 0;
  std::memcpy(&ccsid, segment + 24, 2);
  std::memcpy(&encoding, segment + 20, 4);
  // A CCSID of 819 sent as the bytes 03 33 is read here as 13059 (0x3303); the swap restores 819
  // (0x0333). The encoding is treated alike over four bytes.
  if (big) ccsid = __builtin_bswap16(ccsid), encoding = __builtin_bswap32(encoding);
  s->PartnerCcsid = ccsid;
  s->PartnerByteOrder = segment[8];
  s->PartnerEncoding = static_cast<int32_t>(encoding);
}

// A partner's segment into this side's form, in place, before anything in it is read.
ReturnCode to_local(ChannelWorkArea *wa, uint8_t *segment, uint32_t length) {
  // Any conversion failure becomes a nonzero code: the one already recorded, or else a protocol
  // error carrying the segment's length. The byte order and encoding handed back are not used.
  uint8_t order = 0;
  uint32_t prior = 0;
  if (rriConvert(wa, rriSessionConversion(wa), segment, length, rrtBYTE_ORDER_REVERSED, wa->Session->OwnCcsid, &order,
                 &prior) == 0)
    return 0;
  return wa->Error.Code != 0 ? wa->Error.Code
                             : fail(wa, rrcE_PROTOCOL_ERROR, rrtDETAIL_WRONG_LENGTH, static_cast<int32_t>(length));
}

// Owns one received segment and gives it back to its conversation on leaving scope, which is what
// lets the negotiation return from the middle of a loop. The conversation must outlive it.
struct Buffer {
  Conversation *conv;
  uint8_t *p = nullptr;
  explicit Buffer(Conversation *c) : conv(c) {}
  ~Buffer() { reset(); }
  // Leaves p null, so a further reset, or the destructor after one, does nothing.
  void reset() {
    if (p != nullptr) ccxFreeMem(conv, p);
    p = nullptr;
  }
};

}  // namespace

extern "C" ReturnCode rriNewSession(ChannelWorkArea *wa, int32_t caller) noexcept {
  if (wa->Session != nullptr) {
    // A session that already exists is kept with its conversation, CCSIDs and version; only the
    // turn and the side are set afresh.
    wa->Session->SendingTurn = 0;
    wa->Session->Caller = caller;
    return 0;
  }
  ChannelSession *s = nullptr;
  ReturnCode rc = xcsGetMemT(kComponent, xtrFID_INDEX(caller ? KJFN_rriInitSess : KJFN_rriAcceptSess),
                             sizeof(ChannelSession), &s);
  if (rc != 0) return fail(wa, rc);
  std::memset(s, 0, sizeof *s);
  std::memcpy(s->StrucId, "RSES", 4);
  // Until a segment shows otherwise, the partner is taken to use this side's CCSID, byte order and
  // encoding.
  s->OwnCcsid = s->PartnerCcsid = process_ccsid();
  s->PartnerByteOrder = rrtBYTE_ORDER_REVERSED;
  s->PartnerEncoding = rrsDEFAULT_ENCODING;
  s->XmitQueue = -1;
  s->Caller = caller;
  // Negotiation starts from the highest version this side offers and comes down only if the
  // partner objects.
  s->Version = rrtID_VERSION_OFFERED;
  s->NonPersistentSpeed = 1;
  std::memset(s->PartnerQMgrName, ' ', sizeof s->PartnerQMgrName);
  std::memset(s->ChannelName, ' ', sizeof s->ChannelName);
  // Attached only when completely filled in; an earlier failure leaves the work area without a
  // session.
  wa->Session = s;
  return 0;
}

// Can be called with no session, and twice in a row, since the pointer is cleared at the end. The
// conversation goes first because the session block holds the only pointer used here to reach it.
extern "C" void rriDropSession(ChannelWorkArea *wa) noexcept {
  ChannelSession *s = wa->Session;
  if (s == nullptr) return;
  if (s->Conv != nullptr) ccxFreeConv(s->Conv, 0, 1);
  // Spoils the identifier before the storage is released, so a stale block no longer reads as
  // RSES.
  s->StrucId[0] = '?';
  xcsFreeMem(kComponent, s);
  wa->Session = nullptr;
}

// Gives the role of the calling end. A type that cannot call, such as a receiver, gives 0, which
// rriNegotiateCaller turns into a bad channel type error.
extern "C" int32_t rriCallerRole(int32_t type) noexcept {
  switch (type) {
    case rrxCT_SENDER: return rrsROLE_SENDER;
    case rrxCT_SERVER:
    case rrxCT_CLUSSDR: return rrsROLE_SERVER;
    case rrxCT_REQUESTER: return rrsROLE_REQUESTER;
    case rrxCT_CLNTCONN: return rrsROLE_CLIENT;
    default: return 0;
  }
}

// The process a message names: the responder's end and the confirmation's reports.
extern "C" void rriProcessIdText(char text[31]) noexcept {
  std::snprintf(text, 31, "process %ld", static_cast<long>(getpid()));
}

// The counters and the activity time change inside one begin and end pair, so any new field
// belongs between the two calls. Without an entry nothing is counted, and callers need not test
// for one.
extern "C" void rriCountSent(ChannelStatusEntry *entry, uint32_t bytes, int32_t batches) noexcept {
  if (entry == nullptr) return;
  rriBeginStatusUpdate(entry);
  add_counter(entry->Status.Statistics2, kBuffersSent, 1);
  add_counter(entry->Status.Statistics1, kBytesSent, bytes);
  add_counter(entry->Status.Statistics1, kBatches, static_cast<uint32_t>(batches));
  entry->Status.LastActivityTime = static_cast<int32_t>(std::time(nullptr));
  rriEndStatusUpdate(entry);
}

// Messages are counted apart from buffers because one message may travel in several segments.
extern "C" void rriCountMessage(ChannelStatusEntry *entry) noexcept {
  if (entry == nullptr) return;
  rriBeginStatusUpdate(entry);
  add_counter(entry->Status.Statistics1, kMessages, 1);
  entry->Status.LastActivityTime = static_cast<int32_t>(std::time(nullptr));
  rriEndStatusUpdate(entry);
}

extern "C" void rriCountReceived(ChannelStatusEntry *entry, uint32_t bytes) noexcept {
  if (entry == nullptr) return;
  rriBeginStatusUpdate(entry);
  add_counter(entry->Status.Statistics2, kBuffersReceived, 1);
  add_counter(entry->Status.Statistics1, kBytesReceived, bytes);
  entry->Status.LastActivityTime = static_cast<int32_t>(std::time(nullptr));
  rriEndStatusUpdate(entry);
}

// A limit of 0 or less means no limit. With a limit of 40, a batch size of 50 becomes 37 and one
// of 30 stays; with a limit of 3 the subtraction gives 0, which is raised to 1. The result is
// always at least 1.
extern "C" int32_t rriLimitBatchSize(int32_t batchSize, int32_t maxUncommitted) noexcept {
  if (maxUncommitted > 0 && batchSize > maxUncommitted - 3) batchSize = maxUncommitted - 3;
  return batchSize < 1 ? 1 : batchSize;
}

// Finds this end's role from its own definition and the kind of caller, or 0 if the two cannot be
// paired. A requester needs an end that sends, so it fits a sender or server definition; a caller
// that is neither client nor requester will send, so it fits a receiver or requester.
extern "C" int32_t rriPairRole(int32_t channelType, uint8_t callerFlags) noexcept {
  const bool requester = (callerFlags & rrtID_REQUESTER) != 0;
  const bool client = (callerFlags & rrtID_CLIENT) != 0;
  // Tested before the type, so a client reaches nothing but a server connection even if the
  // requester flag is set too.
  if (client) return channelType == rrxCT_SVRCONN ? rrsROLE_SVRCONN : 0;
  switch (channelType) {
    case rrxCT_SENDER:
    case rrxCT_CLUSSDR: return requester ? rrsROLE_SENDER : 0;
    case rrxCT_SERVER: return requester ? rrsROLE_SERVER : 0;
    case rrxCT_RECEIVER:
    case rrxCT_CLUSRCVR: return requester ? 0 : rrsROLE_RECEIVER;
    case rrxCT_REQUESTER: return requester ? 0 : rrsROLE_REQUESTER;
    default: return 0;  // a server connection answers clients only
  }
}

// Replaces the first marker in a channel name by the queue manager's name. With QM1, the name
// TO.+QMNAME+.X becomes TO.QM1.X, blank padded to 20. A name without the marker is left as it is.
extern "C" void rriExpandQMgrName(char name[20], const char qmName[48]) noexcept {
  static constexpr char kMark[] = "+QMNAME+";
  constexpr size_t kMarkLength = sizeof kMark - 1;
  const std::string_view n(name, 20);
  const size_t at = n.find(kMark);
  if (at == std::string_view::npos) return;
  char out[20];
  std::memset(out, ' ', sizeof out);
  size_t used = at;
  std::memcpy(out, name, at);
  // The queue manager name ends at its first blank or NUL, whichever comes first, or at 48
  // characters if it has neither.
  const size_t qmLength = std::min(static_cast<size_t>(std::find(qmName, qmName + 48, ' ') - qmName),
                                   strnlen(qmName, 48));
  // Whatever passes 20 characters is cut. With the marker at position 3, a 30-character queue
  // manager name gives its first 17 characters and leaves no room for the text behind the marker.
  const size_t take = std::min(qmLength, sizeof out - used);
  std::memcpy(out + used, qmName, take);
  used += take;
  const size_t after = at + kMarkLength;
  // In TO.+QMNAME+.X the marker ends at 12, so the eight characters from there follow the inserted
  // name. A marker that ends at 20 has nothing behind it, and the length test keeps the read
  // inside the name.
  if (after < 20 && name[after] != ' ' && name[after] != '\0') {
    const size_t rest = std::min(20 - after, sizeof out - used);
    std::memcpy(out + used, name + after, rest);
  }
  std::memcpy(name, out, 20);
}

// Returns 1 if the responder may wait and 0 if the limit is reached. A limit of 0 or less admits
// everyone but still counts them. Only an admitted responder may call rriResponderHeard later.
extern "C" int32_t rriAdmitResponder(int32_t maxChannels) noexcept {
  int32_t now = g_waitingResponders.load();
  do {
    // Tested again on every try: a failed exchange loads the current count into now, so two
    // responders arriving together cannot both take the last place.
    if (maxChannels > 0 && now >= maxChannels) return 0;
  } while (!g_waitingResponders.compare_exchange_weak(now, now + 1));
  return 1;
}

extern "C" void rriResponderHeard(void) noexcept { g_waitingResponders.fetch_sub(1); }

extern "C" int32_t rriRespondersWaiting(void) noexcept { return g_waitingResponders.load(); }

// Needs a session with a conversation. Each round sends an offer, reads the answer and adjusts the
// working values to its objections. A result of 0 means either agreement or a partner that closed
// without error data; in the latter case Role is rrsROLE_NONE, so the role must be looked at too.
// The definition is changed as well, since it receives the agreed values.
extern "C" ReturnCode rriNegotiateCaller(ChannelWorkArea *wa, ChannelDefinitionRecord *def,
                                         const SessionQMgrValues *qmgr, int32_t mode) noexcept {
  ChannelSession *s = wa->Session;
  const bool ping = mode == rrsMODE_PING;
  const int32_t type = def->ChannelType;
  std::memcpy(s->ChannelName, def->ChannelName, sizeof s->ChannelName);
  s->SequenceWrap = static_cast<uint32_t>(def->SeqNumberWrap);
  if (ping) s->Options |= rrsOPT_PING;

  int32_t qmMaxMsgLength = 0;
  // A client connection keeps its own batch size and CCSID and takes no message limit from the
  // queue manager.
  if (qmgr != nullptr && type != rrxCT_CLNTCONN) {
    def->BatchSize = rriLimitBatchSize(def->BatchSize, qmgr->MaxUncommitted);
    if (qmgr->Ccsid > 0) s->OwnCcsid = s->PartnerCcsid = static_cast<uint16_t>(qmgr->Ccsid);
    std::memcpy(def->QMgrName, qmgr->QMgrName, sizeof def->QMgrName);
    qmMaxMsgLength = qmgr->MaxMsgLength;
  }
  // Type 0 roles cannot call at all, and a requester cannot be pinged because it receives.
  s->Role = static_cast<uint8_t>(rriCallerRole(type));
  if (s->Role == 0 || (ping && s->Role == rrsROLE_REQUESTER))
    return fail(wa, rrcE_BAD_CHANNEL_TYPE, type, 0, def->ChannelName, 20);

  // What this side offers.
  s->SendingTurn = 1;
  s->MaxTransmissionSize = static_cast<int32_t>(s->Conv->MaxSendLength);
  // A definition without a message length takes the queue manager's, if one was given.
  if (def->MaxMsgLength == 0) def->MaxMsgLength = qmMaxMsgLength;
  uint8_t flags = rrtID_REQUIRED;
  if (ping) {
    // A ping does not offer multiple segments, so its message has to fit one transmission with the
    // overhead taken off.
    def->MaxMsgLength = std::min(def->MaxMsgLength, s->MaxTransmissionSize - rrsSEGMENT_OVERHEAD);
  } else {
    flags |= rrtID_MULTI_SEGMENT;
  }
  if (type == rrxCT_CLNTCONN) {
    flags |= rrtID_CLIENT;
  } else if (wa->Config.Convert != 0) {
    // Tells the responder that the caller does the conversion; settle and the first-offer handling
    // then leave Converts unset on their side.
    flags |= rrtID_CALLER_CONVERTS;
  }
  if (type == rrxCT_REQUESTER && !rriBlank(def->SecurityExit, sizeof def->SecurityExit)) flags |= rrtID_REQUESTER_SECURITY;
  uint8_t flags2 = rrtID2_CONVERSION;
  if (def->NonPersistentMsgSpeed == 2) flags2 |= rrtID2_FAST_MESSAGES;
  if (qmgr != nullptr && qmgr->DistLists != 0) flags2 |= rrtID2_DISTRIBUTION_LISTS;
  // The values being negotiated. The definition and session take them only after agreement, so
  // each round starts from what the last answer left here.
  int32_t batch = def->BatchSize, mml = def->MaxMsgLength, heartbeat = def->HeartbeatInterval;

  uint8_t out[sizeof(InitialDataSegment)];
  int32_t exchanges = 0;
  bool agreed = false;
  while (!agreed) {
    // A partner that keeps objecting ends in a failed bind instead of another offer.
    if (exchanges++ >= rrsMAX_EXCHANGES) return fail(wa, rrcE_BIND_FAILED);
    InitialDataSegment offer;
    // Each offer is built anew from the working values, which also leaves its error fields at
    // zero.
    std::memset(&offer, 0, sizeof offer);
    offer.Version = s->Version;
    offer.Flags = static_cast<uint8_t>(flags | (type == rrxCT_CLNTCONN && wa->ClientOption ? rrtID_CLIENT_OPTION : 0) |
                                       (type == rrxCT_REQUESTER ? rrtID_REQUESTER : 0));
    offer.BatchSize = static_cast<uint16_t>(batch);
    offer.MaxTransmissionSize = static_cast<uint32_t>(s->MaxTransmissionSize);
    offer.MaxMessageLength = static_cast<uint32_t>(mml);
    offer.SequenceWrap = static_cast<uint32_t>(def->SeqNumberWrap);
    std::memcpy(offer.ChannelName, def->ChannelName, 20);
    offer.Flags2 = flags2;
    offer.Ccsid = s->OwnCcsid;
    rriPad(offer.QMgrName, 48, def->QMgrName, 48);
    offer.HeartbeatInterval = heartbeat;
    const uint32_t length =
        build_offer(offer, rrtSEG_INITIAL_DATA, rrtCF_ANSWER, sync_luw(s, kCurrentLuwOffset), s->OwnCcsid, out);
    // Once the responder asked for it, the offer goes in the responder's form.
    if (ReturnCode rc = rriConvertOutgoing(wa, out, length); rc != 0) return rc;
    if (ReturnCode rc = send(wa, length, out); rc != 0) return rc;

    // Lives for one round. The header pointer h refers into this segment and must be set again
    // after every receive.
    Buffer got(s->Conv);
    uint32_t gotLength = 0;
    const TransmissionSegmentHeader *h = nullptr;
    bool securityFinished = false;
    // The responder may run its security exchange before it answers: its segments are answered
    // here, each without a new offer, until the answer comes or a status ends the exchange.
    for (;;) {
      got.reset();
      if (ReturnCode rc = receive(wa, &gotLength, &got.p); rc != 0) return rc;
      // Comes before any read at a fixed offset, since foreign and note_partner look at bytes 8 to
      // 25 without a length of their own.
      if (gotLength < rrtTSH_LENGTH || !rriIsSegmentHeader(got.p, gotLength))
        return fail(wa, rrcE_PROTOCOL_ERROR, rrtDETAIL_WRONG_LENGTH, static_cast<int32_t>(gotLength));
      h = reinterpret_cast<const TransmissionSegmentHeader *>(got.p);
      // Every answer is read in this side's form, whether or not this side converts what it sends.
      if (foreign(s, got.p)) {
        // The partner's form is noted before the conversion, which rewrites the segment in place.
        note_partner(s, got.p);
        if (ReturnCode rc = to_local(wa, got.p, gotLength); rc != 0) return rc;
      } else {
        std::memcpy(&s->PartnerEncoding, &h->Encoding, 4);
      }
      // Only an open exchange with exits present is handled here. Anything else leaves the inner
      // loop: a closing segment goes to the close handling, and security data without exits
      // reaches the default case as a protocol error.
      if (h->SegmentType != rrtSEG_SECURITY || (h->ControlFlags & rrtCF_CLOSE) || wa->Exits == nullptr) break;
      const ReturnCode rc = rriAcceptSecurity(wa, static_cast<int32_t>(gotLength), &got.p);
      // The exchange itself ended in agreement, so no further answer is awaited.
      if (rc == rrcW_BIND_COMPLETE) {
        securityFinished = true;
        break;
      }
      if (rc != 0) return wa->Error.Code != 0 ? wa->Error.Code : rc;
      --exchanges;
    }
    // Skips the reading of h, because the exchange was given the address of the segment and h may
    // no longer match it.
    if (securityFinished) {
      agreed = true;
      continue;
    }
    if (h->ControlFlags & rrtCF_CLOSE) {
      // The role is cleared before either return, so nobody goes on to send on a conversation the
      // partner has closed.
      s->Role = rrsROLE_NONE;
      if (h->ControlFlags & rrtCF_ERROR_DATA) return partner_ended(wa, gotLength, got.p);
      set_state(s, s->Role);
      return 0;  // a sender that will call this requester back
    }
    switch (h->SegmentType) {
      case rrtSEG_INITIAL_DATA: {
        InitialDataSegment a;
        if (ReturnCode rc = rriReadInitialData(&wa->Error, got.p, gotLength, &a); rc != 0) return wa->Error.Code;
        if (a.Version >= 3) s->PartnerCcsid = a.Ccsid;
        if (a.Version >= 4) std::memcpy(s->PartnerQMgrName, a.QMgrName, 48);
        // Without the error flag the answer is an acceptance. With it, the error fields say which
        // values the partner refuses and the matching fields say what it would take; the cases
        // below apply them before the next offer.
        if (!(h->ControlFlags & rrtCF_ERROR_DATA)) {
          agreed = true;
          break;
        }
        // Handled alone: the next offer repeats the same values in the partner's form. If this
        // side is not configured to convert, there is no common form and the bind fails.
        if (a.ErrorIndicators & (rrtIDE_CONVERT | rrtIDE_CONVERT_PARTNER)) {
          if (wa->Config.Convert == 0) return fail(wa, rrcE_BIND_FAILED);
          s->Converts = 1;
          flags2 &= static_cast<uint8_t>(~rrtID2_CONVERSION);
          break;
        }
        // Only a smaller size is taken, so an answer cannot raise it above what this side can
        // send. This must come before the multiple-segment case, which computes from the new size.
        if ((a.ErrorIndicators & rrtIDE_TRANSMISSION_SIZE) &&
            a.MaxTransmissionSize < static_cast<uint32_t>(s->MaxTransmissionSize))
          s->MaxTransmissionSize = static_cast<int32_t>(a.MaxTransmissionSize);
        // Without multiple segments a message must fit one transmission. If the size has come down
        // to 4096, the message length becomes at most 4096 less rrsSEGMENT_OVERHEAD.
        if (a.ErrorFlags & rrtID_MULTI_SEGMENT) {
          flags &= static_cast<uint8_t>(~rrtID_MULTI_SEGMENT);
          mml = std::min(mml, s->MaxTransmissionSize - rrsSEGMENT_OVERHEAD);
        }
        if (a.ErrorFlags & rrtID_SERVER_SECURITY) s->ServerSecurity = 1;
        if (a.ErrorIndicators & rrtIDE_VERSION) {
          if (type == rrxCT_CLNTCONN && a.Version < 2)
            return fail(wa, rrcE_PROTOCOL_NOT_SUPPORTED, 0, 0, def->ConnectionName, 264);
          s->Version = a.Version;
          // Heartbeats and all second flags except fast messages need version 4, and the second
          // flags as a whole need version 3, so falling back withdraws them from the next offer.
          if (s->Version < 4) {
            flags2 &= rrtID2_FAST_MESSAGES;
            heartbeat = 0;
          }
          if (s->Version < 3) flags2 = 0;
        }
        if ((a.ErrorIndicators & rrtIDE_MESSAGE_LENGTH) && a.MaxMessageLength < static_cast<uint32_t>(mml))
          mml = static_cast<int32_t>(a.MaxMessageLength);
        if ((a.ErrorIndicators & rrtIDE_BATCH_SIZE) && a.BatchSize < batch) batch = a.BatchSize;
        // The wrap value is not negotiable: both definitions must name the same one, or the two
        // ends would count sequence numbers differently.
        if (a.ErrorIndicators & rrtIDE_WRAP)
          return fail(wa, rrcE_MSGWRAP_DIFFERENT, def->SeqNumberWrap, static_cast<int32_t>(a.SequenceWrap));
        if (a.ErrorFlags2 & rrtID2_FAST_MESSAGES) flags2 &= static_cast<uint8_t>(~rrtID2_FAST_MESSAGES);
        // The larger interval wins and 0 turns heartbeats off. After an offer of 300, an answer of
        // 600 gives 600, 0 gives 0, and 100 leaves 300.
        if ((a.ErrorIndicators & rrtIDE_HEARTBEAT) && (a.HeartbeatInterval > heartbeat || a.HeartbeatInterval == 0))
          heartbeat = a.HeartbeatInterval;
        flags2 &= static_cast<uint8_t>(~(a.ErrorFlags2 & (rrtID2_DISTRIBUTION_LISTS | rrtID2_CONVERSION)));
        break;
      }
      // A status without error data accepts the offer but brings no values. The responder sends it
      // below version 4, and after its security exchange.
      case rrtSEG_STATUS:
        if (h->ControlFlags & rrtCF_ERROR_DATA) return partner_ended(wa, gotLength, got.p);
        agreed = true;
        break;
      default:
        // Security data outside an exchange, or before this side has its exits, is as unexpected as any other.
        return fail(wa, rrcE_PROTOCOL_ERROR, rrtDETAIL_UNEXPECTED_TYPE, h->SegmentType);
    }
  }

  // Agreed: the session takes the values.
  s->Flags = flags;
  // The second flags do not exist before version 3, so none may stay in force there.
  s->Flags2 = s->Version >= 3 ? flags2 : 0;
  // Session and definition are set together from here on, so code reading either sees the agreed
  // value.
  s->BatchSize = def->BatchSize = batch;
  s->MaxMessageLength = def->MaxMsgLength = mml;
  if (s->Version < 4) heartbeat = 0;
  s->HeartbeatInterval = def->HeartbeatInterval = heartbeat;
  s->NonPersistentSpeed = (s->Flags2 & rrtID2_FAST_MESSAGES) ? 2 : 1;
  const int32_t role = s->Role;
  if (s->Conv->TransportType == ccxTRANSPORT_TCP && s->Conv->Entry.SetBuffers != nullptr)
    s->Conv->Entry.SetBuffers(s->Conv, role == rrsROLE_SENDER || role == rrsROLE_SERVER ? 1 : 0);
  // Relies on the role constants running in one unbroken range from sender to client.
  if (role >= rrsROLE_SENDER && role <= rrsROLE_CLIENT) {
    ccxSetTimeOut(&s->Conv, heartbeat);
  } else {
    s->Conv->ReceiveTimeout = 0;
  }
  // Decides who speaks next: a sender, server or client goes on sending, while a requester waits
  // for its partner.
  s->SendingTurn = role == rrsROLE_SENDER || role == rrsROLE_SERVER || role == rrsROLE_CLIENT ? 1 : 0;
  set_state(s, role);
  return 0;
}

namespace {

// This side's values for the responder's settling.
struct Own {
  // Filled once, at the first readable offer and after the Paired hook, so later offers are judged
  // against the same values.
  int32_t mts, mml, batch, wrap, heartbeat, speed, type;
  bool distLists, securityExit;
};

// Settles one usable offer into the answer a (a copy of the offer); whether anything changed.
bool settle(ChannelWorkArea *wa, ChannelSession *s, const Own &own, const InitialDataSegment &o, uint8_t offered,
            InitialDataSegment *a, ReturnCode *rc) {
  // The answer begins as the offer itself, so every value not objected to below goes back
  // unchanged.
  a->ErrorFlags = a->ErrorIndicators = a->ErrorFlags2 = 0;
  if (o.Flags & rrtID_REQUESTER_SECURITY) s->SecurityWanted = 1;
  // Transmission size, then whether a message must fit one segment.
  s->MaxTransmissionSize = own.mts;
  // With 32766 here, an offer of 65535 is answered with 32766 and the size indicator; the caller
  // then offers 32766, which passes. An offer of 0 is answered the same way.
  if (static_cast<int32_t>(o.MaxTransmissionSize) > own.mts || o.MaxTransmissionSize == 0) {
    a->MaxTransmissionSize = static_cast<uint32_t>(own.mts);
    a->ErrorIndicators |= rrtIDE_TRANSMISSION_SIZE;
  } else {
    s->MaxTransmissionSize = static_cast<int32_t>(o.MaxTransmissionSize);
  }
  int32_t mml = own.mml;
  // Uses the size just settled, not this side's own, because the message has to fit what will
  // really be sent.
  if (!(o.Flags & rrtID_MULTI_SEGMENT)) mml = std::min(mml, s->MaxTransmissionSize - rrsSEGMENT_OVERHEAD);
  if (offered > rrtID_VERSION_OFFERED) {
    a->Version = rrtID_VERSION_OFFERED;
    a->ErrorIndicators |= rrtIDE_VERSION;
  }
  s->Version = a->Version;
  if (static_cast<int32_t>(o.MaxMessageLength) > mml) {
    a->MaxMessageLength = static_cast<uint32_t>(mml);
    a->ErrorIndicators |= rrtIDE_MESSAGE_LENGTH;
  }
  s->MaxMessageLength = static_cast<int32_t>(a->MaxMessageLength);
  // Batch size and sequence wrap are not negotiated with a client; its batch size is taken as
  // offered.
  if (own.type == rrxCT_SVRCONN) {
    if (own.securityExit && !(o.Flags & rrtID_SERVER_SECURITY)) {
      a->Flags |= rrtID_SERVER_SECURITY;
      a->ErrorFlags |= rrtID_SERVER_SECURITY;
    }
    s->BatchSize = o.BatchSize;
  } else {
    if (!(o.Flags & rrtID_REQUIRED)) {
      a->Flags |= rrtID_REQUIRED;
      a->ErrorFlags |= rrtID_REQUIRED;
    }
    if (o.BatchSize > own.batch || o.BatchSize == 0) {
      a->BatchSize = static_cast<uint16_t>(own.batch);
      a->ErrorIndicators |= rrtIDE_BATCH_SIZE;
    }
    s->BatchSize = a->BatchSize;
    // The one disagreement that cannot be settled by another offer. The false returned here does
    // not mean agreement, so the caller has to test rc before the result.
    if (static_cast<int32_t>(o.SequenceWrap) != own.wrap) {
      *rc = fail(wa, rrcE_MSGWRAP_DIFFERENT, own.wrap, static_cast<int32_t>(o.SequenceWrap));
      return false;
    }
  }
  if (o.Version < 3) {
    a->Flags2 = 0;
    s->NonPersistentSpeed = 1;
  } else {
    s->PartnerCcsid = o.Ccsid;
    a->Ccsid = s->OwnCcsid;
    // Fast messages need both ends: they stay only if the offer has them and this definition's
    // speed is 2.
    if ((o.Flags2 & rrtID2_FAST_MESSAGES) && own.speed != 2) {
      a->Flags2 &= static_cast<uint8_t>(~rrtID2_FAST_MESSAGES);
      a->ErrorFlags2 |= rrtID2_FAST_MESSAGES;
    }
    // Bits this side does not know are removed and named in the error flags, so the caller learns
    // they are not in force.
    if (o.Flags2 & ~rrtID2_DEFINED) {
      a->ErrorFlags2 |= static_cast<uint8_t>(o.Flags2 & ~rrtID2_DEFINED);
      a->Flags2 &= rrtID2_DEFINED;
    }
  }
  if (o.Version < 4) {
    a->Flags2 &= rrtID2_FAST_MESSAGES;
    a->HeartbeatInterval = 0;
  } else {
    std::memcpy(s->PartnerQMgrName, o.QMgrName, 48);
    // Off if either side has 0, else the larger. Offer 300 against 60 stays 300 without objection;
    // offer 60 against 300 is answered with 300 and the heartbeat indicator.
    const int32_t hb = (o.HeartbeatInterval == 0 || own.heartbeat == 0) ? 0 : std::max(o.HeartbeatInterval, own.heartbeat);
    if (hb != o.HeartbeatInterval) {
      a->HeartbeatInterval = hb;
      a->ErrorIndicators |= rrtIDE_HEARTBEAT;
    }
    if ((o.Flags2 & rrtID2_DISTRIBUTION_LISTS) && !own.distLists) {
      a->Flags2 &= static_cast<uint8_t>(~rrtID2_DISTRIBUTION_LISTS);
      a->ErrorFlags2 |= rrtID2_DISTRIBUTION_LISTS;
    }
    if ((o.Flags2 & rrtID2_CONVERSION) && s->PartnerCcsid != s->OwnCcsid && !(o.Flags & rrtID_CALLER_CONVERTS))
      s->Converts = 1;
  }
  // The session takes the answer's values on every pass, even one with objections. The last pass
  // overwrites them, so they are final only when nothing has changed.
  s->HeartbeatInterval = a->HeartbeatInterval;
  s->Flags2 = a->Flags2;
  s->NonPersistentSpeed = (a->Flags2 & rrtID2_FAST_MESSAGES) ? 2 : 1;
  // True makes the caller of settle send the answer with the error flag and wait for another
  // offer.
  return a->ErrorIndicators != 0 || a->ErrorFlags != 0 || a->ErrorFlags2 != 0;
}

}  // namespace

extern "C" ReturnCode rriNegotiateResponder(ChannelWorkArea *wa, char channelName[20], const SessionQMgrValues *qmgr,
                                            rriDefinitionLookupFn lookup, void *context,
                                            ChannelDefinitionRecord *def) noexcept {
  // The hooked form may change the queue manager values, so it is given a copy and the const
  // original stays untouched. A null pointer is passed on as null.
  SessionQMgrValues values{};
  if (qmgr != nullptr) values = *qmgr;
  ResponderHooks hooks{};
  hooks.Lookup = lookup;
  hooks.Context = context;
  return rriNegotiateResponderHooked(wa, channelName, qmgr != nullptr ? &values : nullptr, &hooks, def);
}

// Takes a place among the waiting responders, receives the first offer, looks up and pairs the
// definition, then answers offers until one needs no change. channelName stays blank until a
// readable offer has named the channel, so it may still be blank on an error return.
extern "C" ReturnCode rriNegotiateResponderHooked(ChannelWorkArea *wa, char channelName[20], SessionQMgrValues *qmgr,
                                                  const ResponderHooks *hooks, ChannelDefinitionRecord *def) noexcept {
  ChannelSession *s = wa->Session;
  std::memset(channelName, ' ', 20);
  uint8_t saved[kOfferCompared] = {};
  bool haveSaved = false;
  s->Caller = 0;
  s->SendingTurn = 0;
  // Provisional; the real role is known only when the definition has been paired with the caller.
  s->Role = rrsROLE_RECEIVER;
  s->Version = rrtID_VERSION_OFFERED;

  // A caller that says nothing holds a responder; only so many may wait at once.
  const int32_t limit = wa->Config.MaxChannels;
  // A refused responder was never counted, so this return must not call rriResponderHeard.
  if (!rriAdmitResponder(limit)) {
    rrxError(&wa->Error, rrcE_STATUS_TABLE_FULL, limit, 0, -1, s->Conv->PartnerAddress, 0, nullptr, 0, nullptr);
    return wa->Error.Code;
  }
  ccxSetTimeOut(&s->Conv, rrsFIRST_DATA_TIMEOUT);
  Buffer got(s->Conv);
  uint32_t gotLength = 0;
  ReturnCode rc = receive(wa, &gotLength, &got.p);
  // Called before the receive is checked, so a caller that fails or times out frees its place too.
  rriResponderHeard();
  if (rc != 0) return rc;
  // What kind of connection to the queue manager the responder makes depends on the caller's first offer.
  if (hooks->FirstData != nullptr && (rc = hooks->FirstData(hooks->Context, wa, got.p, gotLength, qmgr)) != 0)
    return wa->Error.Code != 0 ? wa->Error.Code : rc;
  // Read after the FirstData hook, which may have changed the values.
  if (qmgr != nullptr && qmgr->Ccsid > 0) s->OwnCcsid = s->PartnerCcsid = static_cast<uint16_t>(qmgr->Ccsid);

  Own own{};
  bool first = true, securityOnce = false;
  uint8_t out[sizeof(InitialDataSegment)];
  // The first pass works on the segment already received above; later passes fetch their own.
  for (bool pass = true;; pass = false) {
    if (!pass) {
      got.reset();
      if ((rc = receive(wa, &gotLength, &got.p)) != 0) return rc;
    }
    s->SendingTurn = 1;
    if (gotLength < rrtTSH_LENGTH || !rriIsSegmentHeader(got.p, gotLength))
      return fail(wa, rrcE_PROTOCOL_ERROR, rrtDETAIL_WRONG_LENGTH, static_cast<int32_t>(gotLength));
    const TransmissionSegmentHeader *h = reinterpret_cast<const TransmissionSegmentHeader *>(got.p);
    if ((h->ControlFlags & rrtCF_CLOSE) || h->SegmentType != rrtSEG_INITIAL_DATA) {
      s->Role = rrsROLE_NONE;
      return partner_ended(wa, gotLength, got.p);
    }
    bool usable = true;
    if (foreign(s, got.p)) {
      // With Convert off the partner is asked for this side's representation; with it on the offer
      // is turned into this side's form before anything in it is read, its names included.
      if (wa->Config.Convert == 0) {
        usable = false;
      } else {
        note_partner(s, got.p);
        if ((rc = to_local(wa, got.p, gotLength)) != 0) return rc;
      }
    }
    InitialDataSegment o;
    if (rriReadInitialData(&wa->Error, got.p, gotLength, &o) != 0) return wa->Error.Code;

    // Runs once, on the first offer that can be read. If the caller was first asked to convert,
    // the lookup waits for its next offer, as the channel name could not be relied on before.
    if (usable && first) {
      first = false;
      int32_t encoding = 0;
      std::memcpy(&encoding, &h->Encoding, 4);
      s->PartnerEncoding = encoding;
      if (s->PartnerCcsid != s->OwnCcsid && !(o.Flags & rrtID_CALLER_CONVERTS)) s->Converts = 1;
      char qm[48];
      rriPad(qm, 48, qmgr != nullptr ? qmgr->QMgrName : wa->QMgrName, 48);
      rriExpandQMgrName(o.ChannelName, qm);
      std::memcpy(channelName, o.ChannelName, 20);
      std::memcpy(s->ChannelName, o.ChannelName, 20);
      ccxSetTraceIdentifier(s->Conv, std::string(o.ChannelName, 20).c_str());
      if ((rc = hooks->Lookup(hooks->Context, o.ChannelName, def, wa)) != 0)
        return wa->Error.Code != 0 ? wa->Error.Code : rc;
      // Must be tested before the next statement puts the partner's address into ConnectionName;
      // afterwards it would no longer be blank.
      if (def->ChannelType == rrxCT_SERVER && rriBlank(def->ConnectionName, sizeof def->ConnectionName))
        s->Options |= rrsOPT_NEVER_RETRY;
      rriPad(def->ConnectionName, sizeof def->ConnectionName, s->Conv->PartnerAddress,
               sizeof s->Conv->PartnerAddress);
      // Taken from the connection name just replaced, so the short form shows the partner's
      // address too.
      std::memcpy(def->ShortConnectionName, def->ConnectionName, sizeof def->ShortConnectionName);
      std::memcpy(def->QMgrName, qm, 48);
      switch (def->ChannelType) {
        case rrxCT_SENDER: case rrxCT_SERVER: case rrxCT_RECEIVER: case rrxCT_REQUESTER:
        case rrxCT_CLNTCONN: case rrxCT_CLUSRCVR: case rrxCT_CLUSSDR:
          ccxSetTimeOut(&s->Conv, def->HeartbeatInterval);
          break;
        default:
          s->Conv->ReceiveTimeout = 0;
      }
      const int32_t role = rriPairRole(def->ChannelType, o.Flags);
      if (role == 0) return fail(wa, rrcE_BAD_CHANNEL_TYPE, def->ChannelType, 0, def->ChannelName, 20);
      s->Role = static_cast<uint8_t>(role);
      if (o.Version >= 4) std::memcpy(s->PartnerQMgrName, o.QMgrName, 48);
      s->Flags = rrtID_REQUIRED | rrtID_MULTI_SEGMENT;
      s->SequenceWrap = static_cast<uint32_t>(def->SeqNumberWrap);
      // Runs after the role is known but before own is filled, so changes the hook makes to the
      // definition take part in the negotiation.
      if (hooks->Paired != nullptr && (rc = hooks->Paired(hooks->Context, wa, def, &o)) != 0)
        return wa->Error.Code != 0 ? wa->Error.Code : rc;
      if (def->MaxMsgLength == 0 && qmgr != nullptr) def->MaxMsgLength = qmgr->MaxMsgLength;
      own.mts = static_cast<int32_t>(s->Conv->MaxSendLength);
      own.mml = def->MaxMsgLength;
      own.batch = def->BatchSize;
      own.wrap = def->SeqNumberWrap;
      own.heartbeat = def->HeartbeatInterval;
      own.speed = def->NonPersistentMsgSpeed;
      own.type = def->ChannelType;
      own.distLists = qmgr != nullptr && qmgr->DistLists != 0;
      own.securityExit = !rriBlank(def->SecurityExit, sizeof def->SecurityExit);
    }

    InitialDataSegment a = o;
    uint32_t length = 0;
    bool changed = true;
    if (!usable) {
      // Asks for this side's representation.
      a.ErrorFlags = a.ErrorFlags2 = 0;
      a.ErrorIndicators = rrtIDE_CONVERT;
      length = build_offer(a, rrtSEG_INITIAL_DATA, rrtCF_ERROR_DATA, sync_luw(s, kCommittedLuwOffset), s->OwnCcsid, out);
    } else {
      // The caller repeated an offer this side had already objected to, so it will not give way
      // and the bind fails instead of going round again. The smaller length keeps the comparison
      // inside a short segment.
      if (haveSaved && std::memcmp(saved, got.p + rrtTSH_LENGTH, std::min<size_t>(kOfferCompared, gotLength - rrtTSH_LENGTH)) == 0)
        return fail(wa, rrcE_BIND_FAILED);
      std::memset(saved, 0, sizeof saved);
      std::memcpy(saved, got.p + rrtTSH_LENGTH, std::min<size_t>(kOfferCompared, gotLength - rrtTSH_LENGTH));
      haveSaved = true;
      rc = 0;
      changed = settle(wa, s, own, o, got.p[32], &a, &rc);
      if (rc != 0) return rc;
      // Nothing is wrong with the offer, yet it is sent back once with the error flag so that the
      // caller offers again. That next offer may be identical, so the saved one is forgotten;
      // otherwise the comparison above would end the bind.
      if (!changed && s->Version >= 4 && own.securityExit && !securityOnce) {
        changed = securityOnce = true;  // the exit's exchange is offered once, with the second offer
        haveSaved = false;
      }
      if (changed) {
        length = build_offer(a, rrtSEG_INITIAL_DATA, rrtCF_ERROR_DATA, sync_luw(s, kCommittedLuwOffset), s->OwnCcsid, out);
      } else {
        uint8_t control = 0;
        // A sender definition called by a requester closes this conversation, which the requester
        // takes as a normal end with no session.
        if (own.type == rrxCT_SENDER || own.type == rrxCT_CLUSSDR) control = rrtCF_CLOSE;
        if (own.type == rrxCT_SERVER) control = rrtCF_SERVER;
        // Below version 4 a bare status header accepts. From version 4 the answer is full initial
        // data, which gives the caller this side's queue manager name.
        if (s->Version < 4) {
          rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(out), rrtSEG_STATUS, control,
                         sync_luw(s, kCommittedLuwOffset), s->OwnCcsid);
          length = rrtTSH_LENGTH;
        } else {
          InitialDataSegment mine = a;
          mine.ErrorFlags = mine.ErrorIndicators = mine.ErrorFlags2 = 0;
          rriPad(mine.QMgrName, 48, def->QMgrName, 48);
          length = build_offer(mine, rrtSEG_INITIAL_DATA, control, sync_luw(s, kCommittedLuwOffset), s->OwnCcsid, out);
        }
      }
    }
    // Only once the offer is settled, and not for sender definitions, which close here, nor for
    // server connections. Either this side's exit or the caller's request is enough to start it.
    if (!changed && s->SecurityDone == 0 && own.type != rrxCT_SENDER && own.type != rrxCT_CLUSSDR &&
        own.type != rrxCT_SVRCONN && (own.securityExit || s->SecurityWanted)) {
      // The exchange runs before the answer; the answer then says no more than that it is over.
      rriExitsAgreed(wa);
      rc = rriRunSecurity(wa, s->SecurityWanted, 0);
      if (rc == rrcW_BIND_COMPLETE) break;  // the caller's status ended it: nothing more to answer
      if (rc != 0) return rc;
      // Replaces the answer already built in out, as the caller is now waiting for the end of the
      // exchange.
      rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(out), rrtSEG_STATUS,
                     own.type == rrxCT_SERVER ? rrtCF_SERVER : 0, sync_luw(s, kCommittedLuwOffset), s->OwnCcsid);
      length = rrtTSH_LENGTH;
    }
    // A partner whose offer this side converted cannot read an answer in this side's form.
    if ((rc = rriConvertOutgoing(wa, out, length)) != 0 || (rc = send(wa, length, out)) != 0) return rc;
    if (!changed) break;
  }

  // Agreed.
  const int32_t role = s->Role;
  // The agreed heartbeat now replaces the definition's own, which set the timeout during
  // negotiation.
  if (role >= rrsROLE_SENDER && role <= rrsROLE_CLIENT) {
    ccxSetTimeOut(&s->Conv, s->HeartbeatInterval);
  } else {
    s->Conv->ReceiveTimeout = 0;
  }
  const bool receiving = role == rrsROLE_RECEIVER || role == rrsROLE_REQUESTER;
  if ((receiving || role == rrsROLE_SERVER) && s->Conv->TransportType == ccxTRANSPORT_TCP &&
      s->Conv->Entry.SetBuffers != nullptr)
    s->Conv->Entry.SetBuffers(s->Conv, receiving ? 0 : 1);
  // Receiving roles now wait for the caller's data; the others keep the turn they were given in
  // the loop.
  if (receiving) s->SendingTurn = 0;
  rriExitsAgreed(wa);
  if (role == rrsROLE_SERVER && s->SecurityDone == 0 && own.securityExit) {
    rc = rriRunSecurity(wa, 0, 0);
    // A completed bind is reported as a warning code here and counts as success.
    if (rc != 0 && rc != rrcW_BIND_COMPLETE) return rc;
  }
  if (s->StatusEntry != nullptr) {
    uint8_t &state = s->StatusEntry->Status.State;
    // Only a stopped entry keeps its state. Unlike set_state, this turns a retrying entry to
    // running, since the partner has now called in.
    if (state != rrxCS_STOPPED) state = role == 0 ? rrxCS_STOPPING : rrxCS_RUNNING;
  }
  return 0;
}
