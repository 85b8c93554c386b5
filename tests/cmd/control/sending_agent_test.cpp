// The sending agent of a channel in a process of its own, connected to a
// running queue manager, against a scripted receiver on a thread of the same
// process over loopback TCP. Messages reach the transmission queue through a
// remote queue definition (so the queue manager writes their transmission
// headers) or, for the cases of a message without one, straight.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "application.h"
#include "channel_checks.h"
#include "conversations/conversations.h"
#include "definitions/channel_definitions.h"
#include "kjm_rc.h"
#include "receiver/list_delivery.h"
#include "scripted_peer.h"
#include "segments/transmission_segments.h"
#include "sender/sending_agent.h"
#include "session/batch_confirmation.h"
#include "session/channel_session.h"
#include "status/channel_status_table.h"
#include "sync/channel_sync_store.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Padded;
using kjmtest::QueueManagerFixture;
using Checks = kjmtest::ChannelChecks;
using channeltest::Byte;
using channeltest::Le32;
using channeltest::PutLe32;

constexpr char kXmitQ[] = "XQ";
constexpr char kRemoteQ[] = "RQ";
constexpr char kTarget[] = "TARGET";
constexpr char kDlq[] = "DLQ";
constexpr char kPartner[] = "RECEIVING.QM";
constexpr char kChannel[] = "C1";
// 300 nominal seconds pass in 150 ms.
constexpr char kTimeScale[] = "0.0005";

// The message data of a given length, the same for the putter and the checks.
std::string Payload(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('A' + i % 23);
  return s;
}

// The headers in front of the data of a "headers" put: a work information header (this machine's
// form, as put) naming a nested transmission header, whose descriptor names a plain string.
std::string WorkHeader() {
  std::string h(120, '\0');
  std::memcpy(&h[0], "WIH ", 4);
  PutLe32(h, 4, 1);
  PutLe32(h, 8, 120);
  PutLe32(h, 12, 546);
  PutLe32(h, 16, 819);
  std::memcpy(&h[20], KJFMT_XMIT_Q_HEADER, 8);
  h.replace(32, 40, Padded("SERVICE", 32) + Padded("STEP", 8));
  return h;
}
std::string NestedXmitHeader() {
  std::string x(428, '\0');
  std::memcpy(&x[0], "XQH ", 4);
  PutLe32(x, 4, 1);
  x.replace(8, 96, Padded("FAR.Q", 48) + Padded("FAR.QM", 48));
  KJMD md = kjmtest::DatagramDescriptor(KJPER_PERSISTENT);
  md.Version = 1;
  std::memcpy(md.Format, KJFMT_STRING, 8);
  std::memcpy(&x[104], &md, 324);
  return x;
}

// What the sender's session is given, as a session set-up would have agreed it.
struct Settings {
  int32_t batchSize = 50;
  int32_t mts = 32766;
  int32_t maxMessageLength = 4194304;
  uint32_t wrap = 999999999;
  int32_t heartbeat = 0;
  int32_t disc = 600;
  int32_t speed = 1;
  int64_t startSequence = -1;  // the record's current number before the loop, when given
  int32_t resetNumber = 0;     // what a reset command left in the definition
  int32_t idRoom = -1;         // message ids the session's record has room for, when fewer than a batch
  int32_t batchInterval = 0;
  int32_t partnerCcsid = 0;  // the partner's, with DataConversion 1, when given
  bool staleHandle = false;    // the session's queue handle is one the queue manager does not know
  uint32_t ebcdicPartner = 0;  // a big-endian partner of this EBCDIC CCSID that cannot convert, when given
};

// The sender's end: connection, work area, status entry, session over a conversation, sync record.
struct SenderEnd {
  Application app;
  ChannelWorkArea wa;
  ChannelDefinitionRecord def;
  ChannelStatusEntry *entry = nullptr;
  std::vector<uint8_t> record;
  ChannelSyncRecord *rec() { return reinterpret_cast<ChannelSyncRecord *>(record.data()); }

  bool Start(const Settings &set, uint16_t port, Checks &c) {
    if (app.Connect().compCode != 0) return false;
    rrxInitWorkArea(&wa, kjmtest::kQM);
    wa.Hconn = static_cast<int32_t>(app.hconn);
    rriDefaultDefinition(&def);
    std::memcpy(def.ChannelName, Padded(kChannel, 20).data(), 20);
    std::memcpy(def.XmitQName, Padded(kXmitQ, 48).data(), 48);
    std::memcpy(def.ConnectionName, Padded(kPartner, 264).data(), 264);
    def.ChannelType = rrxCT_SENDER;
    def.BatchSize = set.batchSize;
    def.DiscInterval = set.disc;
    def.HeartbeatInterval = set.heartbeat;
    def.NonPersistentMsgSpeed = set.speed;
    def.SeqNumberWrap = static_cast<int32_t>(set.wrap);
    def.MaxMsgLength = set.maxMessageLength;
    def.ResetSequenceNumber = set.resetNumber;
    def.BatchInterval = set.batchInterval;
    def.DataConversion = set.partnerCcsid != 0 ? 1 : 0;
    c.Code(rrxAccessStatusTable(1, &wa), 0, "the status table");
    c.Code(rriAddStatusEntry(&def, rrxADD_CALLER, &entry, &wa), 0, "the channel's status entry");
    if (entry == nullptr || rriNewSession(&wa, 1) != 0) return false;
    entry->Status.State = rrxCS_RUNNING;
    ChannelSession *s = wa.Session;
    s->StatusEntry = entry;
    std::memcpy(s->ChannelName, def.ChannelName, 20);
    s->BatchSize = set.batchSize;
    s->MaxMessageLength = set.maxMessageLength;
    s->HeartbeatInterval = set.heartbeat;
    s->NonPersistentSpeed = set.speed;
    s->SequenceWrap = set.wrap;
    if (set.partnerCcsid != 0) s->PartnerCcsid = static_cast<uint16_t>(set.partnerCcsid);
    if (set.ebcdicPartner != 0) {
      // As the initial data left it with such a partner: this side converts what it sends.
      s->Converts = 1;
      s->PartnerByteOrder = ebcdictest::kByteOrder;
      s->PartnerCcsid = static_cast<uint16_t>(set.ebcdicPartner);
      s->PartnerEncoding = static_cast<int32_t>(ebcdictest::kEncoding);
    }
    record.assign(sizeof(ChannelSyncRecord) + 24 * static_cast<size_t>(set.batchSize), 0);
    ChannelSyncRecord *r = rec();
    std::memcpy(r->XmitQName, def.XmitQName, 48);
    std::memcpy(r->ChannelName, def.ChannelName, 20);
    std::memcpy(r->RemoteName, def.ConnectionName, 264);
    s->SyncRecord = r;
    s->SyncRecordLength = static_cast<uint32_t>(record.size());
    if (set.idRoom >= 0)
      s->SyncRecordLength = static_cast<uint32_t>(offsetof(ChannelSyncRecord, MsgIdList) + 24 * set.idRoom);

    CommsParms parms;
    ccxInitCommsParms(&parms, kjmtest::kQM);
    parms.TransportType = ccxTRANSPORT_TCP;
    const std::string name = "127.0.0.1(" + std::to_string(port) + ")";
    std::memcpy(parms.ConnectionName, name.data(), name.size());
    int32_t failed = 0;
    if (ccxNetworkInit(&parms, &s->Conv, &wa.Error, 0) != 0 || ccxAllocConv(&parms, s->Conv, &failed) != 0)
      return false;
    s->MaxTransmissionSize = set.mts;
    if (set.staleHandle) s->XmitQueue = 0x7fff;
    c.Code(rriCheckSync(&wa, &def), 0, "the session start's synchronisation");
    if (set.startSequence >= 0) r->CurrentSequence = static_cast<uint32_t>(set.startSequence);
    return true;
  }
  // What the session's end does after the loop: back out what is not committed, close the conversation.
  void EndSession() {
    (void)rriRollback(&wa);
    if (wa.Session != nullptr && wa.Session->Conv != nullptr) ccxFreeConv(wa.Session->Conv, 0, 0);
  }
  // Listens with the peer's script, starts the session, runs the loop (its code checked), ends the
  // session and waits for the script to end; beforeLoop runs just before the loop. False when the
  // session could not start.
  bool Run(const Settings &set, channeltest::ScriptedPeer &peer, Checks &c, ReturnCode wanted, const std::string &what,
           const std::function<void()> &beforeLoop = nullptr) {
    peer.Listen();
    if (!Start(set, peer.port(), c)) return false;
    if (beforeLoop) beforeLoop();
    c.Code(rriSendData(&wa), wanted, what);
    EndSession();
    c.Expect(peer.Join(), "the receiver's script: " + peer.Failures());
    return true;
  }
  uint32_t Counter(size_t offset) const {
    uint32_t v = 0;
    std::memcpy(&v, reinterpret_cast<const uint8_t *>(&entry->Status) + offset, 4);
    return v;
  }
  ~SenderEnd() {
    if (wa.Session != nullptr) {
      if (wa.Session->XmitQueue != -1) {
        KJHOBJ h = wa.Session->XmitQueue;
        int32_t cc = 0, rs = 0;
        KJCLOSE(wa.Hconn, &h, KJCO_NONE, &cc, &rs);
      }
      if (wa.Session->SyncFile != nullptr) (void)rrxCloseSync(wa.Session->SyncFile, &wa);
      wa.Session->SyncFile = nullptr;
      wa.Session->SyncRecord = nullptr;
      wa.Session->StatusEntry = nullptr;
      rriDropSession(&wa);
    }
    if (entry != nullptr) (void)rriDeleteStatusEntry(entry, &wa);
    (void)rrxReleaseStatusTable(&wa);
    int32_t cc = 0, rs = 0;
    if (app.hconn != KJHC_UNUSABLE_HCONN) KJDISC(&app.hconn, &cc, &rs);
  }
};

// ---- the receiver's script ----

std::string StatusAnswer(uint8_t flags) {
  std::string s(28, '\0');
  rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(&s[0]), rrtSEG_STATUS, flags, nullptr, 819);
  if (flags & rrtCF_ERROR_DATA) {
    channeltest::PutLe32(s, 28, 8);
    channeltest::PutLe32(s, 32, 6);
  }
  return channeltest::WithLength(s);
}

// A batch of count message segments, the last with the confirmation flag, answered as confirmed.
void ExpectBatch(channeltest::ScriptedPeer &peer, int count) {
  for (int i = 0; i < count; ++i)
    peer.Expect("a message segment",
                channeltest::TypeAndFlags(rrtSEG_MESSAGE, static_cast<uint8_t>(rrtCF_FIRST | rrtCF_LAST |
                                                                             (i == count - 1 ? rrtCF_ANSWER : 0))));
  peer.Send(StatusAnswer(0));
}

bool IsMessage(const std::string &s) { return s.size() >= 48 && Byte(s, 9) == rrtSEG_MESSAGE; }

// The messages of the received segments, each reassembled from its segments in order.
struct Received {
  uint32_t sequence;
  std::string bytes;
  std::vector<std::string> segments;
};
std::vector<Received> Messages(const std::vector<std::string> &segments, Checks &c) {
  std::vector<Received> out;
  for (const std::string &s : segments) {
    if (!IsMessage(s)) continue;
    c.Expect(std::memcmp(s.data() + 28, "MSH ", 4) == 0, "the message segment header's eye-catcher");
    const uint32_t index = Le32(s, 40), bytes = Le32(s, 44);
    c.Expect(bytes + 48 == s.size(), "a segment's data length and its size agree");
    if (index == 0) out.push_back({Le32(s, 32), "", {}});
    if (out.empty()) {
      c.Expect(false, "a segment of index " + std::to_string(index) + " without its first");
      continue;
    }
    Received &m = out.back();
    c.Expect(index == m.segments.size() && Le32(s, 32) == m.sequence, "segments of one message in order");
    m.bytes += s.substr(48);
    m.segments.push_back(s);
    c.Expect(Le32(s, 36) + 428 >= m.bytes.size(), "the message length covers what came");
  }
  return out;
}

// A message as the queue manager wrote it: the transmission header for the target, then the payload.
void CheckMessage(const Received &m, size_t size, Checks &c, const std::string &what) {
  c.Expect(m.bytes.size() == 428 + size, what + ": " + std::to_string(m.bytes.size()) + " bytes");
  if (m.bytes.size() < 428) return;
  c.Expect(std::memcmp(m.bytes.data(), "XQH ", 4) == 0 && std::memcmp(m.bytes.data() + 104, "MD  ", 4) == 0,
           what + ": the transmission header");
  c.Expect(m.bytes.compare(8, 48, Padded(kTarget, 48)) == 0 && m.bytes.compare(56, 48, Padded(kPartner, 48)) == 0,
           what + ": the target's names");
  c.Expect(Le32(m.segments.front(), 36) == size, what + ": the length field less the header");
  c.Expect(m.bytes.substr(428) == Payload(size), what + ": the data unchanged");
  const std::string user = m.bytes.substr(300, 12);
  bool upper = user[0] != ' ';
  for (char ch : user) upper = upper && (ch == ' ' || std::toupper(static_cast<unsigned char>(ch)) == ch);
  c.Expect(upper, what + ": the user identifier in upper case, not '" + user + "'");
}

// ---- children ----

// argv: "dlq" or "none". The transmission queue, the remote queue that leads to it, the dead-letter queue.
KJM_CHILD(setup) {
  Application a;
  if (a.Connect().compCode != 0) return 10;
  if (a.Define(kXmitQ, {{KJIA_USAGE, KJUS_TRANSMISSION}}).compCode != 0) return 11;
  if (a.DefineRemote(kRemoteQ, kTarget, kPartner, kXmitQ).compCode != 0) return 12;
  if (std::string(argv[1]) == "dlq") {
    if (a.Define(kDlq).compCode != 0) return 13;
    if (a.SetQMgr(KJCA_DEAD_LETTER_Q_NAME, kDlq).compCode != 0) return 14;
  }
  return a.Disconnect().compCode == 0 ? 0 : 15;
}

// argv: the dead-letter queue's name for the queue manager.
KJM_CHILD(set_dlq) {
  Application a;
  if (a.Connect().compCode != 0) return 10;
  if (a.SetQMgr(KJCA_DEAD_LETTER_Q_NAME, argv[1]).compCode != 0) return 11;
  return a.Disconnect().compCode == 0 ? 0 : 12;
}

// argv: 1 inhibits gets from the transmission queue, 0 allows them again.
KJM_CHILD(inhibit_get) {
  Application a;
  a.queue = kXmitQ;
  if (a.Connect().compCode != 0 || a.Open(KJOO_SET).compCode != 0) return 10;
  if (a.Set(KJIA_INHIBIT_GET, std::atoi(argv[1])).compCode != 0) return 11;
  return a.Disconnect().compCode == 0 ? 0 : 12;
}

// A text of that many e-acute characters in CCSID 819: twice as long in UTF-8.
std::string Accented(size_t size) { return std::string(size, '\xE9'); }

// argv: "remote" (through the remote queue), "raw" (straight to the transmission queue), "text"
// (through the remote queue, a string in CCSID 819 of accented letters) or "headers" (through the
// remote queue, the data behind a chain of headers), persistence, count, data size.
KJM_CHILD(put) {
  Application a;
  if (a.Connect().compCode != 0) return 10;
  const std::string how = argv[1];
  a.queue = how == "raw" ? kXmitQ : kRemoteQ;
  if (a.Open(KJOO_OUTPUT).compCode != 0) return 11;
  const size_t size = static_cast<size_t>(std::atoi(argv[4]));
  const std::string data = how == "text"      ? Accented(size)
                           : how == "headers" ? WorkHeader() + NestedXmitHeader() + Payload(size)
                                              : Payload(size);
  for (int i = 0; i < std::atoi(argv[3]); ++i) {
    KJMD md = kjmtest::DatagramDescriptor(std::atoi(argv[2]));
    if (how == "text") {
      std::memcpy(md.Format, KJFMT_STRING, 8);
      md.CodedCharSetId = 819;
    }
    if (how == "headers") std::memcpy(md.Format, KJFMT_WORK_INFO_HEADER, 8);
    const kjmtest::Outcome o = a.Put(data, KJPMO_NO_SYNCPOINT, std::atoi(argv[2]), &md);
    if (o.compCode != 0) {
      std::fprintf(stderr, "put to %s: %d\n", a.queue.c_str(), o.reason);
      return 12;
    }
  }
  return a.Disconnect().compCode == 0 ? 0 : 13;
}

// argv: queue, the number of messages it must hold (got and committed away).
KJM_CHILD(count) { return kjmtest::TakeCounted(argv[1], std::atoi(argv[2])); }

// argv: for each dead-letter message in order, "reason:size:named" (named 1: the header names the target).
KJM_CHILD(dead_letters) {
  Checks c;
  Application a;
  a.queue = kDlq;
  if (a.Connect().compCode != 0 || a.Open(KJOO_INPUT_AS_Q_DEF).compCode != 0) return 100;
  for (int i = 1; i < argc; ++i) {
    int reason = 0, named = 0;
    size_t size = 0;
    std::sscanf(argv[i], "%d:%zu:%d", &reason, &size, &named);
    std::string data;
    KJMD md;
    const kjmtest::Outcome o = a.Get(KJGMO_NO_SYNCPOINT, &data, 0, &md);
    c.Expect(o.compCode == 0, "dead-letter message " + std::to_string(i) + ": " + std::to_string(o.reason));
    if (o.compCode != 0) continue;
    c.Expect(std::memcmp(md.Format, KJFMT_DEAD_LETTER_HEADER, 8) == 0 && data.compare(0, 4, "DLH ") == 0,
             "a dead-letter header");
    c.Code(static_cast<ReturnCode>(Le32(data, 8)), static_cast<ReturnCode>(reason), "the reason");
    c.Expect(data.compare(12, 48, Padded(named ? kTarget : "", 48)) == 0 &&
                 data.compare(60, 48, Padded(named ? kPartner : "", 48)) == 0,
             "the names of where it was going");
    c.Expect(data.size() >= 172 && data.substr(172) == Payload(size), "the message data behind the header");
  }
  c.Expect(a.Get(KJGMO_NO_SYNCPOINT).compCode != 0, "nothing more on the dead-letter queue");
  a.Disconnect();
  return c.failures;
}

// The cases, each a script for the receiver and what the sender must have done.

// 20 persistent messages in batches of 5: one unit of work id per batch, numbers 1 to 20, the
// counters of the status entry, and the committed number of the record.
int Batches(Checks &c) {
  channeltest::ScriptedPeer peer;
  for (int b = 0; b < 4; ++b) ExpectBatch(peer, 5);
  peer.ExpectClosed(30000);
  SenderEnd e;
  Settings set;
  set.batchSize = 5;
  if (!e.Run(set, peer, c, rrcI_DISCINTERVAL_EXPIRED, "the end at the disconnect interval")) return 100;
  c.Expect(std::string(e.wa.Error.Text1) == kChannel, "the ending names the channel");
  const std::vector<std::string> got = peer.Received();
  const std::vector<Received> messages = Messages(got, c);
  c.Expect(messages.size() == 20, std::to_string(messages.size()) + " messages");
  uint32_t bytes = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    c.Expect(messages[i].sequence == i + 1, "message " + std::to_string(i) + " carries " +
                                                std::to_string(messages[i].sequence));
    CheckMessage(messages[i], 100, c, "message " + std::to_string(i));
    bytes += static_cast<uint32_t>(messages[i].segments.front().size());
    // Every segment of a batch carries the batch's unit of work id, the next batch another.
    const std::string &seg = messages[i].segments.front();
    const std::string &first = messages[i - i % 5].segments.front();
    c.Expect(seg.compare(12, 8, first, 12, 8) == 0, "one unit of work id in a batch");
    if (i >= 5 && i % 5 == 0)
      c.Expect(seg.compare(12, 8, messages[i - 5].segments.front(), 12, 8) != 0, "a new id for the next batch");
  }
  c.Expect(e.rec()->Indoubt == 'N' && e.rec()->CommittedSequence == 20, "the record committed at 20");
  // The counters behind the synchronisation part, in the record's order (the status inquiry reads them so).
  const size_t at = offsetof(ChannelStatus, Sync) + rrxSYNC_STATUS_LENGTH;
  c.Expect(e.Counter(at) != 0, "the time of the last message");
  c.Expect(e.Counter(at + 4) == 20, "messages: " + std::to_string(e.Counter(at + 4)));
  c.Expect(e.Counter(at + 8) == bytes, "bytes sent: " + std::to_string(e.Counter(at + 8)));
  c.Expect(e.Counter(at + 16) == 4, "batches: " + std::to_string(e.Counter(at + 16)));
  c.Expect(e.Counter(at + 24) == 20, "buffers sent: " + std::to_string(e.Counter(at + 24)));
  return c.failures;
}

// Messages of P bytes (the segment's capacity) and more in one batch each, numbers wrapping after 999999.
int Segments(Checks &c) {
  constexpr uint32_t kMts = 2048, kP = kMts - 48;
  struct Case {
    size_t size;                   // data bytes behind the 428-byte header
    std::vector<uint32_t> pieces;  // bytes of each segment
  };
  const uint32_t l3 = 3 * kP + 5, n3 = (l3 - 1) / kP + 1, piece3 = std::min(l3 / n3 + 1, kP);
  const std::vector<Case> cases = {
      {kP - 428, {kP}},
      {kP + 1 - 428, {std::min((kP + 1) / 2 + 1, kP), kP + 1 - std::min((kP + 1) / 2 + 1, kP)}},
      {l3 - 428, {piece3, piece3, piece3, l3 - 3 * piece3}},
      {100, {528}},  // after a message of the large buffer, one of one segment again
  };
  channeltest::ScriptedPeer peer;
  for (const Case &k : cases) {
    for (size_t i = 0; i < k.pieces.size(); ++i) {
      const bool last = i + 1 == k.pieces.size();
      const uint8_t flags = static_cast<uint8_t>((i == 0 ? rrtCF_FIRST : 0) | (last ? rrtCF_LAST | rrtCF_ANSWER : 0));
      peer.Expect("segment " + std::to_string(i) + " of " + std::to_string(k.size) + " bytes",
                  channeltest::TypeAndFlags(rrtSEG_MESSAGE, flags));
    }
    peer.Send(StatusAnswer(0));
  }
  peer.ExpectClosed(30000);
  SenderEnd e;
  Settings set;
  set.batchSize = 1;
  set.mts = kMts;
  set.wrap = 999999;
  set.startSequence = 999998;
  if (!e.Run(set, peer, c, rrcI_DISCINTERVAL_EXPIRED, "the end at the disconnect interval")) return 100;
  const std::vector<Received> messages = Messages(peer.Received(), c);
  c.Expect(messages.size() == cases.size(), std::to_string(messages.size()) + " messages");
  const uint32_t numbers[] = {999999, 1, 2, 3};
  for (size_t i = 0; i < messages.size() && i < cases.size(); ++i) {
    const std::string what = std::to_string(cases[i].size) + " bytes";
    CheckMessage(messages[i], cases[i].size, c, what);
    c.Expect(messages[i].sequence == numbers[i], what + ": number " + std::to_string(messages[i].sequence));
    std::vector<uint32_t> pieces;
    for (const std::string &s : messages[i].segments) pieces.push_back(Le32(s, 44));
    c.Expect(pieces == cases[i].pieces, what + ": the pieces");
  }
  c.Expect(e.rec()->CommittedSequence == 3, "the record committed at the wrapped number");
  return c.failures;
}

// An empty queue: heartbeats at the heartbeat interval until the waits add up to the disconnect interval.
int Idle(Checks &c) {
  channeltest::ScriptedPeer peer;
  std::string beat(28, '\0');
  rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(&beat[0]), rrtSEG_HEARTBEAT, 0, nullptr, 819);
  for (int i = 0; i < 19; ++i)
    peer.Expect("heartbeat " + std::to_string(i + 1), channeltest::TypeAndFlags(rrtSEG_HEARTBEAT, rrtCF_ANSWER))
        .Send(channeltest::WithLength(beat));
  peer.ExpectClosed(30000);
  SenderEnd e;
  Settings set;
  set.heartbeat = 300;
  set.disc = 6000;
  if (!e.Run(set, peer, c, rrcI_DISCINTERVAL_EXPIRED, "the end after 6000 s of heartbeats")) return 100;
  return c.failures;
}

// Neither interval: the get waits for as long as it takes; the test puts a message after a while,
// and the receiver ends the channel in its answer.
int Unlimited(Checks &c) {
  channeltest::ScriptedPeer peer;
  peer.SetTimeout(120000);
  peer.Expect("the message put later", channeltest::TypeAndFlags(rrtSEG_MESSAGE, rrtCF_FIRST | rrtCF_LAST))
      .Expect("the batch's confirmation request", channeltest::TypeAndFlags(rrtSEG_STATUS, rrtCF_ANSWER))
      .Send(StatusAnswer(rrtCF_END_CHANNEL));
  peer.ExpectClosed(30000);
  SenderEnd e;
  Settings set;
  set.disc = 0;
  if (!e.Run(set, peer, c, rrcE_REMOTE_CHANNEL_UNAVAILABLE, "the end the receiver asked for",
             [] { kjmtest::ChildSignal("waiting"); }))
    return 100;
  c.Expect(e.entry->Status.State == rrxCS_STOPPING, "the channel is stopping");
  c.Expect(e.rec()->CommittedSequence == 1, "the batch was committed before the end");
  return c.failures;
}

// A batch of a message, one too long for the partner, one without transmission header and another
// message: the two go to the dead-letter queue, the others to the partner, and the channel goes on.
int DeadLetters(Checks &c) {
  channeltest::ScriptedPeer peer;
  peer.Expect("the first message", channeltest::TypeAndFlags(rrtSEG_MESSAGE, rrtCF_FIRST | rrtCF_LAST))
      .Expect("the last message", channeltest::TypeAndFlags(rrtSEG_MESSAGE, rrtCF_FIRST | rrtCF_LAST))
      .Expect("the batch's confirmation request", channeltest::TypeAndFlags(rrtSEG_STATUS, rrtCF_ANSWER))
      .Send(StatusAnswer(0));
  peer.ExpectClosed(30000);
  SenderEnd e;
  Settings set;
  set.batchSize = 10;
  set.maxMessageLength = 1000;
  if (!e.Run(set, peer, c, rrcI_DISCINTERVAL_EXPIRED, "the channel went on to its disconnect interval")) return 100;
  const std::vector<Received> messages = Messages(peer.Received(), c);
  c.Expect(messages.size() == 2, std::to_string(messages.size()) + " messages sent");
  for (size_t i = 0; i < messages.size(); ++i) {
    CheckMessage(messages[i], 100, c, "message " + std::to_string(i));
    c.Expect(messages[i].sequence == i + 1, "the dead-lettered ones take no number");
  }
  c.Expect(e.rec()->CommittedSequence == 2, "the record committed at 2");
  return c.failures;
}

// The same without a dead-letter queue: 0x20009565, and the batch is backed out.
int NoDeadLetterQueue(Checks &c) {
  channeltest::ScriptedPeer peer;
  peer.Expect("the first message", channeltest::TypeAndFlags(rrtSEG_MESSAGE, rrtCF_FIRST | rrtCF_LAST));
  peer.ExpectClosed(30000);
  SenderEnd e;
  Settings set;
  set.batchSize = 10;
  set.maxMessageLength = 1000;
  if (!e.Run(set, peer, c, rrcE_NO_DLQ, "no dead-letter queue")) return 100;
  c.Expect(e.rec()->CommittedSequence == 0, "nothing committed");
  return c.failures;
}

// A fast channel: non-persistent messages are got outside the unit of work and stay out of the
// batch's id list. argv: "mixed" (three messages, the second persistent, confirmed) or "refused"
// (two non-persistent ones the receiver does not confirm: they are gone all the same).
int Fast(Checks &c, const std::string &how) {
  channeltest::ScriptedPeer peer;
  SenderEnd e;
  const int count = how == "mixed" ? 3 : 2;
  for (int i = 0; i < count; ++i)
    peer.Expect("a message", channeltest::TypeAndFlags(rrtSEG_MESSAGE, static_cast<uint8_t>(
                                                                           rrtCF_FIRST | rrtCF_LAST |
                                                                           (i == count - 1 ? rrtCF_ANSWER : 0))));
  uint32_t recorded = 99;
  peer.Reply([&](const std::vector<std::string> &) {
    // The sender waits for this answer with its batch recorded: only the persistent message is listed.
    std::memcpy(&recorded, e.entry->Status.Sync + offsetof(ChannelSyncRecord, MessageCount), 4);
    return StatusAnswer(how == "mixed" ? 0 : rrtCF_ERROR_DATA);
  });
  peer.ExpectClosed(30000);
  Settings set;
  set.batchSize = count;
  set.speed = 2;
  const bool mixed = how == "mixed";
  if (!e.Run(set, peer, c, mixed ? rrcI_DISCINTERVAL_EXPIRED : rrcE_NOT_CONFIRMED,
             mixed ? "the end at the disconnect interval" : "the receiver did not confirm"))
    return 100;
  if (mixed) {
    c.Expect(recorded == 1, "ids recorded for the batch: " + std::to_string(recorded));
    c.Expect(e.rec()->CommittedSequence == 3, "the record committed at 3");
  } else {
    c.Expect(recorded == 0 && e.wa.Session->BatchIndoubt == 0, "nothing recorded, nothing in doubt");
  }
  return c.failures;
}

// A reset number and a record with room for two ids: the first message carries the reset number,
// and batches end at two messages although the batch size is 50.
int Numbers(Checks &c) {
  channeltest::ScriptedPeer peer;
  // The session start tells the partner of the pending reset before the first batch.
  peer.Expect("the reset", channeltest::TypeAndFlags(rrtSEG_RESET, 0));
  ExpectBatch(peer, 2);
  ExpectBatch(peer, 2);
  peer.Expect("the last message", channeltest::TypeAndFlags(rrtSEG_MESSAGE, rrtCF_FIRST | rrtCF_LAST))
      .Expect("the batch's confirmation request", channeltest::TypeAndFlags(rrtSEG_STATUS, rrtCF_ANSWER))
      .Send(StatusAnswer(0));
  peer.ExpectClosed(30000);
  SenderEnd e;
  Settings set;
  set.resetNumber = 5;
  set.idRoom = 2;
  set.staleHandle = true;  // the first get fails with 2019 and the queue is opened again
  if (!e.Run(set, peer, c, rrcI_DISCINTERVAL_EXPIRED, "the end at the disconnect interval")) return 100;
  const std::vector<Received> messages = Messages(peer.Received(), c);
  c.Expect(messages.size() == 5, std::to_string(messages.size()) + " messages");
  for (size_t i = 0; i < messages.size(); ++i)
    c.Expect(messages[i].sequence == 5 + i, "message " + std::to_string(i) + " carries " +
                                                std::to_string(messages[i].sequence));
  c.Expect(e.rec()->CommittedSequence == 9, "the record committed at 9");
  return c.failures;
}

// The loop ends at once with a code (hex in argv) and sends nothing: gets inhibited (the channel
// then stops), or a message without transmission header on a transmission queue that is the
// dead-letter queue.
int Ends(Checks &c, const std::string &code) {
  channeltest::ScriptedPeer peer;
  peer.ExpectClosed(30000);
  Settings set;
  SenderEnd e;
  const ReturnCode wanted = static_cast<ReturnCode>(std::strtoul(code.c_str(), nullptr, 16));
  if (!e.Run(set, peer, c, wanted, "the loop's end")) return 100;
  c.Expect(std::string(e.wa.Error.Text1) == kXmitQ, std::string("the transmission queue named: ") + e.wa.Error.Text1);
  if (wanted == rrcE_TRANS_Q_INHIBITED) c.Expect(e.entry->Status.State == rrxCS_STOPPING, "the channel is stopping");
  return c.failures;
}

// A batch interval keeps the batch open: the two messages the test puts while the sender waits go
// in the first message's batch.
int Interval(Checks &c) {
  channeltest::ScriptedPeer peer;
  peer.SetTimeout(120000);
  for (int i = 0; i < 3; ++i)
    peer.Expect("message " + std::to_string(i + 1),
                channeltest::TypeAndFlags(rrtSEG_MESSAGE, rrtCF_FIRST | rrtCF_LAST));
  peer.Expect("the batch's confirmation request", channeltest::TypeAndFlags(rrtSEG_STATUS, rrtCF_ANSWER))
      .Send(StatusAnswer(0));
  peer.ExpectClosed(30000);
  Settings set;
  set.batchInterval = 20000000;  // 10 s under the time scale
  SenderEnd e;
  uint32_t before = 0;
  if (!e.Run(set, peer, c, rrcI_DISCINTERVAL_EXPIRED, "the end at the disconnect interval", [&] {
        before = e.rec()->CommittedSequence;
        kjmtest::ChildSignal("waiting");
      }))
    return 100;
  c.Expect(e.rec()->CommittedSequence == before + 3 && e.Counter(offsetof(ChannelStatus, Statistics1) + 12) == 1,
           "one batch of three: committed " + std::to_string(e.rec()->CommittedSequence));
  return c.failures;
}

// Another thread stops the channel while the sender waits for a batch's answer: the loop ends
// after that batch, and the next batch stays on the transmission queue.
int Stopped(Checks &c) {
  channeltest::ScriptedPeer peer;
  SenderEnd e;
  for (int i = 0; i < 5; ++i)
    peer.Expect("a message", channeltest::TypeAndFlags(rrtSEG_MESSAGE, static_cast<uint8_t>(
                                                                           rrtCF_FIRST | rrtCF_LAST |
                                                                           (i == 4 ? rrtCF_ANSWER : 0))));
  peer.Reply([&](const std::vector<std::string> &) {
    e.entry->Status.State = rrxCS_STOPPING;
    return StatusAnswer(0);
  });
  peer.ExpectClosed(30000);
  Settings set;
  set.batchSize = 5;
  if (!e.Run(set, peer, c, 0, "the end of a stopped channel")) return 100;
  return c.failures;
}

// The queue manager ends while the sender waits for a message: 0x10009542, nothing sent.
int Quiescing(Checks &c) {
  channeltest::ScriptedPeer peer;
  peer.ExpectClosed(120000);
  SenderEnd e;
  Settings set;
  set.disc = 0;
  if (!e.Run(set, peer, c, rrcI_QM_TERMINATING, "the queue manager's end",
             [] { kjmtest::ChildSignal("waiting"); }))
    return 100;
  return c.failures;
}

// A sender the test kills at a crash point in the middle of a batch; it never returns.
int Killed(Checks &c) {
  channeltest::ScriptedPeer peer;
  peer.ExpectClosed(60000);
  Settings set;
  set.maxMessageLength = 1000;
  SenderEnd e;
  (void)e.Run(set, peer, c, 0, "a loop that should have been killed");
  return 50;
}

// A partner in UTF-8 with DataConversion 1: a text that fits one segment as it was put but not once
// converted comes back from the get unconverted; the sender converts it again where it has room
// and sends it in two segments.
int Converted(Checks &c) {
  constexpr size_t kSize = 20000;
  channeltest::ScriptedPeer peer;
  peer.Expect("the first segment", channeltest::TypeAndFlags(rrtSEG_MESSAGE, rrtCF_FIRST))
      .Expect("the last segment", channeltest::TypeAndFlags(rrtSEG_MESSAGE, rrtCF_LAST))
      .Expect("the batch's confirmation request", channeltest::TypeAndFlags(rrtSEG_STATUS, rrtCF_ANSWER))
      .Send(StatusAnswer(0));
  peer.ExpectClosed(30000);
  Settings set;
  set.partnerCcsid = 1208;
  SenderEnd e;
  if (!e.Run(set, peer, c, rrcI_DISCINTERVAL_EXPIRED, "the end at the disconnect interval")) return 100;
  const std::vector<Received> messages = Messages(peer.Received(), c);
  c.Expect(messages.size() == 1, std::to_string(messages.size()) + " messages");
  if (messages.empty()) return c.failures;
  const std::string &m = messages[0].bytes;
  std::string utf8;
  for (size_t i = 0; i < kSize; ++i) utf8 += "\xC3\xA9";
  c.Expect(m.size() == 428 + utf8.size() && m.compare(428, std::string::npos, utf8) == 0,
           "the text in UTF-8: " + std::to_string(m.size()) + " bytes");
  c.Expect(Le32(m, 104 + 28) == 1208, "the descriptor names the partner's CCSID: " + std::to_string(Le32(m, 132)));
  return c.failures;
}

// A big-endian EBCDIC partner that cannot convert (CCSID as given): the message crosses with its
// segment header, message header, transmission header and descriptor in the partner's form and its
// data as it was put; the partner's EBCDIC confirmation commits the batch, and the heartbeat of the
// idle channel goes and is answered in the partner's form too. With headers in front of the data,
// the work header goes in the partner's form and the nested transmission header as it was put.
int Ebcdic(Checks &c, uint32_t ccsid, bool headers) {
  constexpr size_t kSize = 100;
  const std::string front = headers ? WorkHeader() + NestedXmitHeader() : std::string();
  const size_t kData = front.size() + kSize;
  const channeltest::BigEndianEbcdic partner{ccsid};
  channeltest::ScriptedPeer peer;
  peer.Expect("the message in the partner's form", partner.Is(rrtSEG_MESSAGE, rrtCF_FIRST | rrtCF_LAST))
      .Expect("the batch's confirmation request in the partner's form", partner.Is(rrtSEG_STATUS, rrtCF_ANSWER))
      .Send(partner.Bare(rrtSEG_STATUS, 0))
      .Expect("a heartbeat in the partner's form", partner.Is(rrtSEG_HEARTBEAT, rrtCF_ANSWER))
      .Send(partner.Bare(rrtSEG_HEARTBEAT, 0));
  peer.ExpectClosed(30000);
  SenderEnd e;
  Settings set;
  set.ebcdicPartner = ccsid;
  set.heartbeat = 300;
  set.disc = 600;
  if (!e.Run(set, peer, c, rrcI_DISCINTERVAL_EXPIRED, "the end at the disconnect interval")) return 100;
  const std::vector<std::string> got = peer.Received();
  c.Expect(got.size() == 3, std::to_string(got.size()) + " segments");
  if (got.empty()) return c.failures;
  using ebcdictest::Be32;
  const std::string &s = got[0];
  c.Expect(s.size() == 48 + 428 + kData, "the segment's size: " + std::to_string(s.size()));
  if (s.size() < 48 + 428) return c.failures;
  c.Expect(s.compare(28, 4, partner.Text("MSH ", 4)) == 0, "the message header's eye-catcher in EBCDIC");
  c.Expect(Be32(s, 32) == e.rec()->CommittedSequence && Be32(s, 36) == kData && Be32(s, 40) == 0 && Be32(s, 44) == 428 + kData,
           "the message header's numbers big-endian: " + std::to_string(Be32(s, 32)) + " " +
               std::to_string(Be32(s, 36)) + " " + std::to_string(Be32(s, 44)));
  const std::string m = s.substr(48);
  c.Expect(m.compare(0, 4, partner.Text("XQH ", 4)) == 0 && Be32(m, 4) == 1, "the transmission header");
  c.Expect(m.compare(8, 48, partner.Text(kTarget, 48)) == 0 && m.compare(56, 48, partner.Text(kPartner, 48)) == 0,
           "the target's names in EBCDIC");
  c.Expect(m.compare(104, 4, partner.Text("MD  ", 4)) == 0 && Be32(m, 108) == 1, "the descriptor, version 1");
  c.Expect(Be32(m, 104 + 44) == KJPER_PERSISTENT && Be32(m, 104 + 12) == KJMT_DATAGRAM,
           "persistence and message type big-endian");
  c.Expect(static_cast<uint8_t>(m[104 + 196]) >= ebcdictest::Ebcdic('A'), "the user identifier in EBCDIC upper case");
  if (!headers) {
    c.Expect(Be32(m, 104 + 24) == 546, "the data's own encoding, as it was put: " + std::to_string(Be32(m, 104 + 24)));
    c.Expect(m.substr(428) == Payload(kSize), "the data untouched");
  } else if (m.size() == 428 + kData) {
    c.Expect(Be32(m, 104 + 24) == ebcdictest::kEncoding && Be32(m, 104 + 28) == ccsid &&
                 m.compare(104 + 32, 8, partner.Text(KJFMT_WORK_INFO_HEADER, 8)) == 0,
             "the descriptor names the work header in the partner's form: " + std::to_string(Be32(m, 104 + 24)) + " " +
                 std::to_string(Be32(m, 104 + 28)));
    const std::string w = m.substr(428, 120);
    c.Expect(w.compare(0, 4, partner.Text("WIH ", 4)) == 0 && Be32(w, 4) == 1 && Be32(w, 8) == 120 &&
                 w.compare(20, 8, partner.Text(KJFMT_XMIT_Q_HEADER, 8)) == 0 &&
                 w.compare(32, 40, partner.Text("SERVICE", 32) + partner.Text("STEP", 8)) == 0,
             "the work header in the partner's form");
    c.Expect(Be32(w, 12) == 546 && Be32(w, 16) == 819, "it still names the nested header's own form: " +
                                                           std::to_string(Be32(w, 12)) + " " + std::to_string(Be32(w, 16)));
    c.Expect(m.compare(428 + 120, 428, NestedXmitHeader()) == 0, "the nested transmission header as it was put");
    c.Expect(m.substr(428 + front.size()) == Payload(kSize), "the data untouched");
  }
  c.Expect(e.rec()->Indoubt == 'N' && e.rec()->CommittedSequence == e.rec()->CurrentSequence &&
               e.rec()->CommittedSequence > 0,
           "the partner's answer committed the batch");
  return c.failures;
}

// ---- distribution lists ----

constexpr int kListSize = 3;
std::string ListQueue(int i) { return "RQ" + std::to_string(i + 1); }
std::string ListTarget(int i) { return "T" + std::to_string(i + 1); }
std::string ListCorrel(int i) { return Padded("CORREL-" + std::to_string(i + 1), 24); }

// A transmission queue that carries lists, three remote queues through it, the dead-letter queue.
KJM_CHILD(setup_lists) {
  Application a;
  if (a.Connect().compCode != 0) return 10;
  if (a.Define(kXmitQ, {{KJIA_USAGE, KJUS_TRANSMISSION}, {KJIA_DIST_LISTS, 1}}).compCode != 0) return 11;
  for (int i = 0; i < kListSize; ++i)
    if (a.DefineRemote(ListQueue(i), ListTarget(i), kPartner, kXmitQ).compCode != 0) return 12;
  if (a.Define(kDlq).compCode != 0) return 13;
  if (a.SetQMgr(KJCA_DEAD_LETTER_Q_NAME, kDlq).compCode != 0) return 14;
  return a.Disconnect().compCode == 0 ? 0 : 15;
}

// One persistent put of 100 bytes to the three remote queues as a list, each with its own correlation id.
KJM_CHILD(put_list) {
  Application a;
  if (a.Connect().compCode != 0) return 10;
  // A channel start makes the attribute follow its partner; the list is put while it says lists travel whole.
  a.queue = kXmitQ;
  if (a.Open(KJOO_SET).compCode != 0 || a.Set(KJIA_DIST_LISTS, 1).compCode != 0) return 14;
  a.Close();
  std::vector<std::string> queues, correls;
  for (int i = 0; i < kListSize; ++i) {
    queues.push_back(ListQueue(i));
    correls.push_back(ListCorrel(i));
  }
  const kjmtest::Outcome put = a.PutList(queues, correls, Payload(100));
  if (put.compCode != KJCC_OK) {
    std::fprintf(stderr, "list put: %d %d\n", put.compCode, put.reason);
    return 12;
  }
  return a.Disconnect().compCode == 0 ? 0 : 13;
}

// argv: "set" or "inquire", the options the transmission queue is open with. The channel start's list
// set-up for a partner without lists on a queue that takes them: the attribute changed (0) or, on a
// handle that may not set it, 0x20009532 with the queue manager's reason and the attribute as it was.
KJM_CHILD(init_lists) {
  Application a;
  if (a.Connect().compCode != 0) return 10;
  const bool set = std::string(argv[1]) == "set";
  a.queue = kXmitQ;
  if (a.Open(KJOO_SET).compCode != 0 || a.Set(KJIA_DIST_LISTS, 1).compCode != 0) return 11;
  a.Close();
  if (a.Open(KJOO_INQUIRE | (set ? KJOO_SET : 0)).compCode != 0) return 12;
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, kjmtest::kQM);
  wa.Hconn = static_cast<int32_t>(a.hconn);
  if (rriNewSession(&wa, 1) != 0) return 13;
  wa.Session->XmitQueue = a.hobj;
  wa.Session->Flags2 = 0;
  Checks c;
  const ReturnCode rc = rriInitDistList(&wa, Padded(kXmitQ, 48).data(), rrqLIST_SENDER);
  c.Code(rc, set ? 0 : rrcE_KJSET_FAILED, "the set-up");
  if (!set) c.Expect(wa.Error.Number1 == KJRC_NOT_OPEN_FOR_SET, "reason " + std::to_string(wa.Error.Number1));
  std::vector<int32_t> ints(1, -1);
  c.Expect(a.Inquire({KJIA_DIST_LISTS}, &ints, nullptr).compCode == 0 && ints[0] == (set ? 0 : 1),
           "the attribute is " + std::to_string(ints[0]));
  wa.Session->XmitQueue = -1;
  rriDropSession(&wa);
  a.Close();
  return c.failures;
}

// Whether the transmission queue holds the list once, as a "KJHDIST " message.
KJM_CHILD(holds_list) {
  Application a;
  a.queue = kXmitQ;
  if (a.Connect().compCode != 0 || a.Open(KJOO_BROWSE).compCode != 0) return 10;
  std::string data;
  if (a.Get(KJGMO_BROWSE_FIRST, &data).compCode != 0) return 11;
  if (data.size() < 428 + 48 || data.compare(104 + 32, 8, KJFMT_DIST_HEADER) != 0) return 12;
  if (a.Get(KJGMO_BROWSE_NEXT).compCode == 0) return 13;
  return a.Disconnect().compCode == 0 ? 0 : 14;
}

// A partner without list support: the batch that got the list sends nothing and ends (committed here,
// nothing to confirm), and the next one carries a message per destination, each naming its target and carrying its correlation id.
// With "supported" the list crosses once as it is.
int Lists(Checks &c, const std::string &how) {
  const bool supported = how == "supported";
  channeltest::ScriptedPeer peer;
  if (supported) {
    peer.Expect("the list", channeltest::TypeAndFlags(rrtSEG_MESSAGE, rrtCF_FIRST | rrtCF_LAST))
        .Expect("the batch's confirmation request", channeltest::TypeAndFlags(rrtSEG_STATUS, rrtCF_ANSWER))
        .Send(StatusAnswer(0));
  } else {
    for (int i = 0; i < kListSize; ++i)
      peer.Expect("a single message", channeltest::TypeAndFlags(rrtSEG_MESSAGE, rrtCF_FIRST | rrtCF_LAST));
    peer.Expect("the batch's confirmation request", channeltest::TypeAndFlags(rrtSEG_STATUS, rrtCF_ANSWER))
        .Send(StatusAnswer(0));
  }
  peer.ExpectClosed(30000);
  SenderEnd e;
  Settings set;
  if (!e.Run(set, peer, c, rrcI_DISCINTERVAL_EXPIRED, "the end at the disconnect interval",
             [&] { e.wa.Session->Flags2 = supported ? rrtID2_DISTRIBUTION_LISTS : 0; }))
    return 100;
  {
    Application a;
    a.hconn = e.wa.Hconn;
    a.queue = kXmitQ;
    std::vector<int32_t> ints(1, -1);
    c.Expect(a.Open(KJOO_INQUIRE).compCode == 0 && a.Inquire({KJIA_DIST_LISTS}, &ints, nullptr).compCode == 0 &&
                 ints[0] == (supported ? 1 : 0),
             "the transmission queue's list attribute follows the partner: " + std::to_string(ints[0]));
    a.Close();
  }
  const std::vector<Received> messages = Messages(peer.Received(), c);
  if (supported) {
    c.Expect(messages.size() == 1, std::to_string(messages.size()) + " messages");
    if (!messages.empty())
      c.Expect(messages[0].bytes.compare(104 + 32, 8, KJFMT_DIST_HEADER) == 0 &&
                   messages[0].bytes.compare(428, 4, "DH  ") == 0,
               "the list as it was put");
    return c.failures;
  }
  c.Expect(messages.size() == kListSize, std::to_string(messages.size()) + " messages");
  std::vector<bool> seen(kListSize, false);
  for (const Received &m : messages) {
    if (m.bytes.size() < 428) continue;
    c.Expect(m.bytes.size() == 428 + 100 && m.bytes.substr(428) == Payload(100), "the data alone behind the header");
    c.Expect(m.bytes.compare(104 + 32, 8, KJFMT_NONE) == 0, "the data's own format");
    for (int i = 0; i < kListSize; ++i) {
      if (m.bytes.compare(8, 48, Padded(ListTarget(i), 48)) != 0) continue;
      seen[static_cast<size_t>(i)] = true;
      c.Expect(m.bytes.compare(56, 48, Padded(kPartner, 48)) == 0, ListTarget(i) + " on the partner");
      c.Expect(m.bytes.compare(104 + 72, 24, ListCorrel(i)) == 0, ListTarget(i) + " carries its correlation id");
    }
  }
  for (int i = 0; i < kListSize; ++i) c.Expect(seen[static_cast<size_t>(i)], ListTarget(i) + " got its message");
  c.Expect(e.rec()->CommittedSequence == kListSize, "the singles were numbered from 1");
  return c.failures;
}

// argv: the case.
KJM_CHILD(sender) {
  Checks c;
  const std::string which = argv[1];
  if (which == "batches") return Batches(c);
  if (which == "segments") return Segments(c);
  if (which == "idle") return Idle(c);
  if (which == "unlimited") return Unlimited(c);
  if (which == "dead_letters") return DeadLetters(c);
  if (which == "no_dlq") return NoDeadLetterQueue(c);
  if (which == "fast") return Fast(c, argv[2]);
  if (which == "numbers") return Numbers(c);
  if (which == "interval") return Interval(c);
  if (which == "stopped") return Stopped(c);
  if (which == "quiescing") return Quiescing(c);
  if (which == "killed") return Killed(c);
  if (which == "converted") return Converted(c);
  if (which == "ebcdic") return Ebcdic(c, static_cast<uint32_t>(std::atoi(argv[2])), false);
  if (which == "ebcdic_headers") return Ebcdic(c, static_cast<uint32_t>(std::atoi(argv[2])), true);
  if (which == "ends") return Ends(c, argv[2]);
  if (which == "lists") return Lists(c, argv[2]);
  return 99;
}

class SendingAgent : public QueueManagerFixture {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    setenv("KJM_CHANNEL_TIME_SCALE", kTimeScale, 1);
  }
  void TearDown() override {
    unsetenv("KJM_CHANNEL_TIME_SCALE");
    QueueManagerFixture::TearDown();
  }
  int RunChild(const std::string &name, const std::vector<std::string> &args) {
    Child child = Child::Start(name, args);
    return kjmtest::ExitCode(child.Wait());
  }
  void Put(const std::string &how, int persistence, int count, size_t size) {
    ASSERT_EQ(RunChild("put", {how, std::to_string(persistence), std::to_string(count), std::to_string(size)}), 0);
  }
  void Holds(const std::string &queue, int count) {
    EXPECT_EQ(RunChild("count", {queue, std::to_string(count)}), 0) << queue;
  }
};

TEST_F(SendingAgent, BatchesCarryNumbersInOrderAndSegmentsFollowTheCapacityRules) {
  Create();
  Start();
  ASSERT_EQ(RunChild("setup", {"dlq"}), 0);
  Put("remote", KJPER_PERSISTENT, 20, 100);
  EXPECT_EQ(RunChild("sender", {"batches"}), 0) << "the sender's differences are on standard error";
  Holds(kXmitQ, 0);

  constexpr size_t kP = 2048 - 48;
  Put("remote", KJPER_PERSISTENT, 1, kP - 428);
  Put("remote", KJPER_PERSISTENT, 1, kP + 1 - 428);
  Put("remote", KJPER_PERSISTENT, 1, 3 * kP + 5 - 428);
  Put("remote", KJPER_PERSISTENT, 1, 100);
  EXPECT_EQ(RunChild("sender", {"segments"}), 0) << "the sender's differences are on standard error";
  Holds(kXmitQ, 0);
  End();
}

TEST_F(SendingAgent, ResetNumbersBatchIntervalsAndTheRecordsRoomShapeTheBatches) {
  Create();
  Start();
  ASSERT_EQ(RunChild("setup", {"dlq"}), 0);
  Put("remote", KJPER_PERSISTENT, 5, 100);
  EXPECT_EQ(RunChild("sender", {"numbers"}), 0) << "the sender's differences are on standard error";
  Holds(kXmitQ, 0);

  Put("remote", KJPER_PERSISTENT, 1, 100);
  Child sender = Child::Start("sender", {"interval"});
  ASSERT_TRUE(sender.WaitFor("waiting"));
  sleep(1);
  Put("remote", KJPER_PERSISTENT, 2, 100);
  EXPECT_EQ(kjmtest::ExitCode(sender.Wait()), 0) << "the sender's differences are on standard error";
  Holds(kXmitQ, 0);
  End();
}

TEST_F(SendingAgent, AGetInhibitedQueueOrAnUnsendableMessageOnTheDeadLetterQueueEndsTheLoop) {
  Create();
  Start();
  ASSERT_EQ(RunChild("setup", {"dlq"}), 0);
  Put("remote", KJPER_PERSISTENT, 1, 100);
  ASSERT_EQ(RunChild("inhibit_get", {"1"}), 0);
  EXPECT_EQ(RunChild("sender", {"ends", "20009549"}), 0) << "the sender's differences are on standard error";
  ASSERT_EQ(RunChild("inhibit_get", {"0"}), 0);
  Holds(kXmitQ, 1);

  // Where the transmission queue is the dead-letter queue a message without header cannot go round again.
  ASSERT_EQ(RunChild("set_dlq", {kXmitQ}), 0);
  Put("raw", KJPER_PERSISTENT, 1, 50);
  EXPECT_EQ(RunChild("sender", {"ends", "20009572"}), 0) << "the sender's differences are on standard error";
  Holds(kXmitQ, 1);
  End();
}

TEST_F(SendingAgent, TheLoopEndsWhenTheChannelIsStoppedOrTheQueueManagerEnds) {
  Create();
  Start();
  ASSERT_EQ(RunChild("setup", {"dlq"}), 0);
  Put("remote", KJPER_PERSISTENT, 10, 100);
  EXPECT_EQ(RunChild("sender", {"stopped"}), 0) << "the sender's differences are on standard error";
  Holds(kXmitQ, 5);

  Child sender = Child::Start("sender", {"quiescing"});
  ASSERT_TRUE(sender.WaitFor("waiting"));
  sleep(1);
  End();
  EXPECT_EQ(kjmtest::ExitCode(sender.Wait()), 0) << "the sender's differences are on standard error";
}

TEST_F(SendingAgent, ASenderKilledInTheMiddleOfABatchLeavesItsMessagesOnTheTransmissionQueue) {
  Create();
  Start();
  ASSERT_EQ(RunChild("setup", {"dlq"}), 0);
  // Killed at the point, the sender's unit of work is backed out by the queue manager once it
  // finds the connection dead: every message of the batch is back, none twice.
  auto killed = [&](const char *point, int left) {
    setenv("KJM_CRASH_POINT", point, 1);
    Child sender = Child::Start("sender", {"killed"});
    unsetenv("KJM_CRASH_POINT");
    const int status = sender.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << point << ": status " << status;
    EXPECT_TRUE(kjmtest::Eventually([&] { return RunChild("count", {kXmitQ, std::to_string(left)}) == 0; },
                           std::chrono::seconds(60)))
        << point << ": the transmission queue does not hold " << left;
  };
  // After the first segment went out.
  Put("remote", KJPER_PERSISTENT, 3, 100);
  killed("channel-sender-segment-sent", 3);
  // After a message too long for the partner went to the dead-letter queue: that copy goes with the
  // batch's unit of work, so it is not left there while the message is back on the queue.
  Put("remote", KJPER_PERSISTENT, 1, 100);
  Put("remote", KJPER_PERSISTENT, 1, 2000);
  killed("channel-sender-dead-lettered", 2);
  EXPECT_EQ(RunChild("dead_letters", {}), 0) << "the dead-letter queue is empty";
  End();
}

TEST_F(SendingAgent, AnIdleChannelSendsHeartbeatsUntilItsDisconnectIntervalOrWaitsWithoutLimit) {
  Create();
  Start();
  ASSERT_EQ(RunChild("setup", {"dlq"}), 0);
  EXPECT_EQ(RunChild("sender", {"idle"}), 0) << "the sender's differences are on standard error";

  Child sender = Child::Start("sender", {"unlimited"});
  ASSERT_TRUE(sender.WaitFor("waiting"));
  // Far longer than any scaled interval: a limited wait would have ended or sent a heartbeat by now.
  sleep(2);
  Put("remote", KJPER_PERSISTENT, 1, 100);
  EXPECT_EQ(kjmtest::ExitCode(sender.Wait()), 0) << "the sender's differences are on standard error";
  Holds(kXmitQ, 0);
  End();
}

TEST_F(SendingAgent, MessagesThePartnerCannotTakeAreDeadLetteredInTheBatch) {
  Create();
  Start();
  ASSERT_EQ(RunChild("setup", {"dlq"}), 0);
  Put("remote", KJPER_PERSISTENT, 1, 100);
  Put("remote", KJPER_PERSISTENT, 1, 2000);  // longer than 1000 + 428
  Put("raw", KJPER_PERSISTENT, 1, 50);       // no transmission header
  Put("remote", KJPER_PERSISTENT, 1, 100);
  EXPECT_EQ(RunChild("sender", {"dead_letters"}), 0) << "the sender's differences are on standard error";
  Holds(kXmitQ, 0);
  EXPECT_EQ(RunChild("dead_letters", {"2218:2000:1", "271:50:0"}), 0) << "differences on standard error";
  End();
}

TEST_F(SendingAgent, AMessageThatGrowsInConversionIsConvertedAgainWhereItHasRoom) {
  Create();
  Start();
  ASSERT_EQ(RunChild("setup", {"dlq"}), 0);
  Put("text", KJPER_PERSISTENT, 1, 20000);
  EXPECT_EQ(RunChild("sender", {"converted"}), 0) << "the sender's differences are on standard error";
  Holds(kXmitQ, 0);
  End();
}

TEST_F(SendingAgent, APartnerThatCannotConvertGetsEverySegmentInItsBigEndianEbcdicForm) {
  Create();
  Start();
  ASSERT_EQ(RunChild("setup", {"dlq"}), 0);
  for (const char *ccsid : {"500", "37"}) {
    Put("remote", KJPER_PERSISTENT, 1, 100);
    EXPECT_EQ(RunChild("sender", {"ebcdic", ccsid}), 0) << ccsid << ": the sender's differences are on standard error";
    Holds(kXmitQ, 0);
  }
  End();
}

// The headers in front of a message's data go through the real agent in the partner's form up to a
// nested transmission header, which stays as it was put.
TEST_F(SendingAgent, AMessagesHeaderChainReachesAPartnerThatCannotConvertInItsFormButANestedTransmissionHeader) {
  Create();
  Start();
  ASSERT_EQ(RunChild("setup", {"dlq"}), 0);
  Put("headers", KJPER_PERSISTENT, 1, 100);
  EXPECT_EQ(RunChild("sender", {"ebcdic_headers", "500"}), 0) << "the sender's differences are on standard error";
  Holds(kXmitQ, 0);
  End();
}

TEST_F(SendingAgent, WithoutADeadLetterQueueTheBatchIsBackedOut) {
  Create();
  Start();
  ASSERT_EQ(RunChild("setup", {"none"}), 0);
  Put("remote", KJPER_PERSISTENT, 1, 100);
  Put("remote", KJPER_PERSISTENT, 1, 2000);
  EXPECT_EQ(RunChild("sender", {"no_dlq"}), 0) << "the sender's differences are on standard error";
  Holds(kXmitQ, 2);
  End();
}

TEST_F(SendingAgent, AFastChannelGetsNonPersistentMessagesOutsideTheBatch) {
  Create();
  Start();
  ASSERT_EQ(RunChild("setup", {"dlq"}), 0);
  Put("remote", KJPER_NOT_PERSISTENT, 1, 100);
  Put("remote", KJPER_PERSISTENT, 1, 100);
  Put("remote", KJPER_NOT_PERSISTENT, 1, 100);
  EXPECT_EQ(RunChild("sender", {"fast", "mixed"}), 0) << "the sender's differences are on standard error";
  Holds(kXmitQ, 0);

  Put("remote", KJPER_NOT_PERSISTENT, 2, 100);
  EXPECT_EQ(RunChild("sender", {"fast", "refused"}), 0) << "the sender's differences are on standard error";
  Holds(kXmitQ, 0);
  End();
}

TEST_F(SendingAgent, TheTransmissionQueuesListAttributeFollowsThePartnerOrTheStartFailsWith0x20009532) {
  Create();
  Start();
  ASSERT_EQ(RunChild("setup_lists", {}), 0);
  for (const char *how : {"set", "inquire"}) EXPECT_EQ(RunChild("init_lists", {how}), 0) << how;
  End();
}

TEST_F(SendingAgent, AListTravelsOnceToAPartnerWithListsAndAsOneMessagePerDestinationToOneWithout) {
  Create();
  Start();
  ASSERT_EQ(RunChild("setup_lists", {}), 0);
  for (const char *how : {"expanded", "supported"}) {
    ASSERT_EQ(RunChild("put_list", {}), 0);
    ASSERT_EQ(RunChild("holds_list", {}), 0) << "the queue manager put the list once";
    EXPECT_EQ(RunChild("sender", {"lists", how}), 0) << how << ": the sender's differences are on standard error";
    Holds(kXmitQ, 0);
  }
  Holds(kDlq, 0);
  End();
}

}  // namespace
