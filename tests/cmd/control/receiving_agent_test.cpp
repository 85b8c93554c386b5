// The receiving agent in a process of its own on a running queue manager, fed
// over loopback TCP by a scripted sender that plays the segments a real sender
// cannot be made to send: each case of a table runs in its own child, which
// runs the receiver on its connection, the scripted partner on a thread, and
// then looks at the queues, the answers and the synchronisation record.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "application.h"
#include "channel_checks.h"
#include "channel_end.h"
#include "conversations/conversations.h"
#include "definitions/channel_definitions.h"
#include "exits/channel_exits.h"
#include "kjm_rc.h"
#include "receiver/list_delivery.h"
#include "receiver/message_delivery.h"
#include "receiver/message_segments.h"
#include "receiver/receiving_agent.h"
#include "scripted_peer.h"
#include "segments/transmission_segments.h"
#include "sender/distribution_lists.h"
#include "session/channel_session.h"
#include "status/channel_status_table.h"
#include "sync/channel_sync_store.h"
#include "timing/channel_clock.h"

namespace {

using channeltest::Le32;
using channeltest::PutLe32;
using channeltest::ScriptedPeer;
using channeltest::SegmentCheck;
using channeltest::TypeAndFlags;
using channeltest::WithLength;
using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Padded;
using kjmtest::QueueManagerFixture;
using Checks = kjmtest::ChannelChecks;

constexpr char kTarget[] = "TARGET";
constexpr char kFull[] = "FULL";
constexpr char kReplies[] = "REPLIES";
constexpr char kDlq[] = "SYSTEM.DEAD.LETTER.QUEUE";
constexpr char kClusterCommands[] = "SYSTEM.CLUSTER.COMMAND.QUEUE";
constexpr char kChannel[] = "R1";
constexpr char kPartner[] = "SENDING.QM";
constexpr int kSpread = 31;  // destinations of the cache case: one more than the cache holds

// Gives the name of a numbered queue, so that Name("SPREAD", 2) is "SPREAD.2". The prepare child
// defines the queues with this function and the cases address them with it, which keeps both sides
// on the same names.
std::string Name(const std::string &base, int i) { return base + "." + std::to_string(i); }

// The retry sleeps seen on the channel clock: their nominal lengths and the channel's state during each.
struct SleepLog {
  std::mutex mutex;
  // Holds the nominal milliseconds the receiver asked for, not the time that really passed. A
  // check compares the whole vector, so both the number of retries and their interval are tested
  // at once.
  std::vector<uint64_t> sleeps;
  // Runs parallel to sleeps: element i is the channel's state at the moment sleep i began, or -1
  // when no entry was set.
  std::vector<int> states;
  // Borrowed from the Rig of the case, which RetryOnAFullQueue sets before the receiver runs. It
  // must stay valid as long as a sleep can be logged.
  const ChannelStatusEntry *entry = nullptr;
};
// Global because the clock's functions are plain function pointers and the clocks here pass a null
// context. The cases don't see each other's sleeps, since each runs in a process of its own.
SleepLog gSleeps;
// The queue names the cache held when the partner looked, and what it saw after the heartbeat.
std::vector<std::string> gCached;

// Milliseconds of the monotonic clock, so a change of the wall clock can't disturb the receiver's
// timing. With 12 s and 345678901 ns it gives 12000 + 345 = 12345; the rest of the division is
// dropped.
uint64_t RealNow(void *) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}
// Stands in for the sleep function of the channel clock. It reads the channel's state on entry,
// which is how a check can tell that the channel was paused during the wait and not only before or
// after it.
void LoggedSleep(void *, uint64_t ms) {
  std::lock_guard<std::mutex> g(gSleeps.mutex);
  gSleeps.sleeps.push_back(ms);
  gSleeps.states.push_back(gSleeps.entry != nullptr ? gSleeps.entry->Status.State : -1);
  usleep(1000);  // nominal seconds pass in a millisecond
}
// A retry sleep that also empties FULL, so that the retried put finds room.
KJHCONN gDrainConn = KJHC_UNUSABLE_HCONN;
// Logs through LoggedSleep first, so the sleep is counted like any other, then takes one message
// off FULL. One is enough because RetryOnAFullQueue puts a single message there. The get is
// outside syncpoint, so the room appears at once and doesn't depend on the batch's commit.
// gDrainConn must be set before the first sleep.
void DrainingSleep(void *, uint64_t ms) {
  LoggedSleep(nullptr, ms);
  Application a;
  a.hconn = gDrainConn;
  a.queue = kFull;
  if (a.Open(KJOO_INPUT_AS_Q_DEF).compCode == 0) {
    (void)a.Get(KJGMO_NO_SYNCPOINT);
    a.Close();
  }
}

// The receiving end: the connection, the work area with its session, record, definition and status.
struct Rig : kjmtest::SessionEnd {
  Application app;
  // The session points at this record and at the status entry below, so a Rig must stay where it
  // is while the receiver runs.
  ChannelDefinitionRecord def;
  ChannelStatusEntry entry;
  // The unit of work id written into the segment headers and appended to a resynchronisation
  // request. Because it is a fixed initial value, a Rig in a later process names the same unit as
  // one in a killed process, which the resynchronisation test relies on.
  uint8_t luw[8] = {1, 2, 3, 4, 5, 6, 7, 8};

  // Each case is a channel of its own, so that no case finds another's record.
  bool Open(const std::string &channel) {
    // The connection comes first because Start is given its handle. The key is made from the
    // partner and the channel name, so opening the same channel name in another process leads to
    // the same synchronisation record. On false the child gives up with exit code 100.
    if (app.Connect().compCode != 0 || !Start(app.hconn, kjmtest::SyncKey("", kPartner, channel))) return false;
    wa.Session->Caller = 0;
    // The defaults fill the whole record, so the name and the type have to be set after them. A
    // case's setup runs later still and can override both these and the defaults.
    rriDefaultDefinition(&def);
    std::memcpy(def.ChannelName, Padded(channel, 20).data(), 20);
    def.ChannelType = rrxCT_RECEIVER;
    wa.Session->Definition = &def;
    std::memset(&entry, 0, sizeof entry);
    // Running is the state the checks start from: PAUSED during a retry and STOPPING after a
    // failure are seen as changes from it, and a check for RUNNING shows that the receiver put it
    // back.
    entry.Status.State = rrxCS_RUNNING;
    wa.Session->StatusEntry = &entry;
    return true;
  }
  // Finish runs while the connection given to Start is still open, and before def and entry, to
  // which the session points, are destroyed with the other members. The handle is tested because
  // Open may have failed before there was a connection.
  ~Rig() {
    Finish();
    int32_t cc = 0, rs = 0;
    if (app.hconn != KJHC_UNUSABLE_HCONN) KJDISC(&app.hconn, &cc, &rs);
  }

  // ---- what the partner sends ----
  std::string Header(uint8_t type, uint8_t flags) {
    // The builder writes into the string's own bytes, so the string has to have the header's full
    // size first. The segment's total length isn't known yet at this point: callers append their
    // part and then pass the result to WithLength.
    std::string s(rrtTSH_LENGTH, '\0');
    rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(&s[0]), type, flags, luw, wa.Session->OwnCcsid);
    return s;
  }
  // A whole message as it travels: the transmission header for queue, then the data.
  static std::string Message(const std::string &queue, const std::string &data, KJMD md) {
    // The layout is the tag at 0, version 1 at 4, the queue at 8, the queue manager at 56 and the
    // descriptor at 104. With the descriptor's 324 bytes that makes 428, the number that the
    // lengths and offsets elsewhere in this program are reckoned from.
    std::string m(rrmXQH_LENGTH, '\0');
    std::memcpy(&m[0], "XQH ", 4);
    PutLe32(m, 4, 1);
    std::memcpy(&m[8], Padded(queue, 48).data(), 48);
    std::memcpy(&m[56], Padded(kjmtest::kQM, 48).data(), 48);
    // Only the 324 bytes of a version-1 descriptor travel, so the version must say 1 whatever the
    // caller passed. The descriptor was taken by value, so the caller's copy keeps its version.
    md.Version = 1;
    std::memcpy(&m[104], &md, 324);
    return m + data;
  }
  // One segment carrying bytes of a message (the application length given, or that of the bytes).
  std::string Segment(uint32_t seq, uint8_t flags, uint32_t index, const std::string &bytes, int64_t appLength = -1) {
    // The application length is the size of the data of the whole message, without the 428 bytes
    // of header and descriptor. Its default is right only when this segment holds the whole
    // message; a caller that splits a message must pass the total with each segment. The parameter
    // is 64 bits wide so that -1 can mean "not given" while a value such as 0xFFFFFFF0 still goes
    // out as it is.
    std::string s = Header(rrtSEG_MESSAGE, flags);
    s.resize(rrmDATA_OFFSET, '\0');
    std::memcpy(&s[28], "MSH ", 4);
    PutLe32(s, 32, seq);
    PutLe32(s, 36, static_cast<uint32_t>(appLength >= 0 ? appLength : static_cast<int64_t>(bytes.size()) - 428));
    PutLe32(s, 40, index);
    // The bytes in this segment alone, counting the header and descriptor when they are in it. For
    // a message of no data this is 428, and the application length is 0.
    PutLe32(s, 44, static_cast<uint32_t>(bytes.size()));
    return WithLength(s + bytes);
  }
  // A message that fits one segment, so it is both first and last, with index 0. In extra a caller
  // normally adds the request for an answer, which ends the batch.
  std::string Single(uint32_t seq, const std::string &queue, const std::string &data, uint8_t extra = 0,
                     int32_t persistence = KJPER_PERSISTENT, KJMD md = kjmtest::DatagramDescriptor()) {
    // The persistence argument replaces what the descriptor holds, so a caller with its own
    // descriptor must choose the persistence here and not in the descriptor.
    md.Persistence = persistence;
    return Segment(seq, rrtCF_FIRST | rrtCF_LAST | extra, 0, Message(queue, data, md));
  }
  // A segment without message data. With a word it carries a small block after the header: its
  // length at 28, which counts itself (4 + 4 = 8), and the word at 32. The refusals are read by
  // the same layout, with their code at 32.
  std::string Bare(uint8_t type, uint8_t flags, uint32_t word = 0, bool withWord = false) {
    std::string s = Header(type, flags);
    if (withWord) {
      PutLe32(s, 28, 8);
      PutLe32(s, 32, word);
    }
    return WithLength(s);
  }
  std::string Confirm() { return Bare(rrtSEG_STATUS, rrtCF_ANSWER); }

  // ---- what the queues hold ----
  struct Got {
    KJMD md;
    std::string data;
  };
  // Takes messages off for good, outside syncpoint, until a get doesn't succeed, and returns them
  // in queue order. A second call therefore finds nothing, so checks that look at a queue more
  // than once keep the vector. It also doubles as the way to empty the queues before a case. A
  // queue that can't be opened gives an empty vector.
  std::vector<Got> Drain(const std::string &queue) {
    Application a;
    a.hconn = app.hconn;
    a.queue = queue;
    std::vector<Got> got;
    if (a.Open(KJOO_INPUT_AS_Q_DEF).compCode != 0) return got;
    for (;;) {
      Got g;
      if (a.Get(KJGMO_NO_SYNCPOINT, &g.data, 0, &g.md).compCode != 0) break;
      got.push_back(g);
    }
    a.Close();
    return got;
  }
};

// The answer to a confirmation request: a status without error (it may say messages were dead-lettered),
// or one with error data carrying the code the partner is told (a protocol error's detail, 4 for a
// sequence number, 6 without a dead-letter queue).
SegmentCheck Answered() {
  return [](const std::string &s, std::string *why) {
    // Byte 9 is the segment type and byte 10 its flags. Masking the dead-lettered flag means this
    // accepts both forms of a good answer, so a case that cares about the difference compares the
    // flags exactly instead.
    if (channeltest::Byte(s, 9) == rrtSEG_STATUS && (channeltest::Byte(s, 10) & ~rrtCF_DEAD_LETTERED) == 0) return true;
    *why = "type " + std::to_string(channeltest::Byte(s, 9)) + " flags " + std::to_string(channeltest::Byte(s, 10));
    return false;
  };
}
constexpr uint32_t kToldSequence = 4;
constexpr uint32_t kToldNoDlq = 6;
SegmentCheck Refused(uint32_t code) {
  return [code](const std::string &s, std::string *why) {
    // The size is tested first: the code is the word at 32, so 36 bytes are the least that can be
    // read. Both flags have to be set together, while any further flags are ignored.
    if (s.size() < 36 || channeltest::Byte(s, 9) != rrtSEG_STATUS ||
        (channeltest::Byte(s, 10) & (rrtCF_ERROR_DATA | rrtCF_END_CHANNEL)) != (rrtCF_ERROR_DATA | rrtCF_END_CHANNEL)) {
      *why = "no status with error data and the ending flag";
      return false;
    }
    if (Le32(s, 32) != code) {
      *why = "code " + std::to_string(Le32(s, 32));
      return false;
    }
    return true;
  };
}

struct Case {
  const char *name;
  // May be null, and the child tests for that. It runs after the queues have been emptied and
  // before the script is built, so it can change the definition, the session and the queues that
  // the receiver will find.
  std::function<void(Rig &)> setup;
  // Only lays down the partner's steps; nothing is sent until the child starts the peer. Functions
  // passed to Reply run later, on the partner's thread, so what they capture must outlive the
  // script call.
  std::function<void(Rig &, ScriptedPeer &)> script;
  // Runs after both the receiver's loop and the partner's thread have ended, with the code the
  // loop returned. It may undo what setup changed outside this process.
  std::function<void(Rig &, ReturnCode, Checks &)> check;
};

void ExpectError(Checks &c, Rig &r, ReturnCode rc, ReturnCode code, int32_t n1, int32_t n2) {
  // Tests the return code together with the two numbers left in the work area's error. For a
  // sequence error these are the number received and the number expected, so 3 arriving where 2
  // was due gives 3 and 2.
  c.Code(rc, code, "the loop's end");
  c.Expect(r.wa.Error.Number1 == n1 && r.wa.Error.Number2 == n2,
           "inserts " + std::to_string(r.wa.Error.Number1) + " " + std::to_string(r.wa.Error.Number2));
}

KJMD Reported(int32_t report, const std::string &replyTo) {
  KJMD md = kjmtest::DatagramDescriptor();
  md.Report = report;
  std::memcpy(md.ReplyToQ, Padded(replyTo, 48).data(), 48);
  std::memcpy(md.ReplyToQMgr, Padded(kjmtest::kQM, 48).data(), 48);
  // The text is exactly 24 characters, the size of the id, so no padding is needed and a check can
  // compare the correlation id of a report with the same literal.
  std::memcpy(md.MsgId, "MESSAGE-ID-OF-THE-REPORT", 24);
  return md;
}

// The session as negotiated with a big-endian EBCDIC partner (CCSID 500) that cannot convert.
void FromABigEndianEbcdicPartner(Rig &r) {
  // Overwrites the partner's side of the session that Open made, so it has to run after Open and
  // before the receiver reads a segment. The partner is then expected to get its answers in its
  // own byte order and character set.
  ChannelSession *s = r.wa.Session;
  s->Converts = 1;
  s->PartnerByteOrder = ebcdictest::kByteOrder;
  s->PartnerCcsid = 500;
  s->PartnerEncoding = static_cast<int32_t>(ebcdictest::kEncoding);
}

// A transmission header with its descriptor and data, nested in a big-endian EBCDIC partner's message.
std::string NestedFrom(const channeltest::BigEndianEbcdic &host) {
  // Depends on nothing but its argument, so the check can call it again and get, byte for byte,
  // what the script sent.
  return host.Message("FAR.Q", "FAR.QM", host.Descriptor(KJFMT_STRING, KJPER_PERSISTENT, 273, 500, "NESTED"),
                      host.Text("INNER", 5));
}

// A work information header of a big-endian EBCDIC partner's, naming a transmission header next.
std::string NestedWorkHeader(const channeltest::BigEndianEbcdic &host) {
  // The pieces are added in the order of their offsets, and each must end where the next begins:
  // the numbers at 4 to 19, the format at 20, a zero word at 28, the service at 32 and the step at
  // 64. The check reads the converted header back at these offsets.
  std::string h = host.Text("WIH ", 4);
  ebcdictest::PutBe32(h, 4, 1);
  ebcdictest::PutBe32(h, 8, 120);
  ebcdictest::PutBe32(h, 12, ebcdictest::kEncoding);
  ebcdictest::PutBe32(h, 16, host.ccsid);
  h += host.Text("KJXMIT  ", 8);
  ebcdictest::PutBe32(h, 28, 0);
  h += host.Text("SERVICE", 32) + host.Text("STEP", 8);
  // Fills up to the 120 bytes that the length word at 8 announces, so the nested transmission
  // header begins exactly where the length says.
  h.resize(120, '\0');
  return h;
}

// A KJH header of the length given at the front of the data, naming the format that follows.
std::string KjhHeader(uint32_t length, const std::string &next) {
  // The length must be at least 28, since the format of what follows is written at 20 to 27. The
  // bytes after that stay zero and only make the header as long as the length word says.
  std::string h(length, '\0');
  std::memcpy(&h[0], "RFH ", 4);
  PutLe32(h, 4, 2);
  PutLe32(h, 8, length);
  PutLe32(h, 12, 546);
  PutLe32(h, 16, 1208);
  std::memcpy(&h[20], Padded(next, 8).data(), 8);
  return h;
}

// An administration command of the code given, as a repository manager's message carries it.
std::string AdminCommand(int32_t command) {
  // Nine words, of which the command is the fourth, at offset 12. The last word, at 32, stays 0:
  // that is where the number of parameters stands, so the command has none. The check finds the
  // delivered command by reading offset 12 again.
  std::string m(36, '\0');
  PutLe32(m, 0, 1);
  PutLe32(m, 4, 36);
  PutLe32(m, 8, 1);
  PutLe32(m, 12, static_cast<uint32_t>(command));
  return m;
}
KJMD Admin() {
  KJMD md = kjmtest::DatagramDescriptor(KJPER_PERSISTENT);
  std::memcpy(md.Format, "KJADMIN ", 8);
  return md;
}

// Message retry as given, its sleeps on the clock given and logged, and FULL filled to its maximum depth.
void RetryOnAFullQueue(Rig &r, int32_t count, int32_t interval, const ChannelClock *clock) {
  // Setup for the retry cases. The clock is passed by pointer and is still in use after this
  // returns, so callers give it static storage. The check takes it out again with a null clock
  // before it looks at the queues.
  r.def.MsgRetryCount = count;
  r.def.MsgRetryInterval = interval;
  gSleeps.entry = &r.entry;
  rrxSetChannelClock(clock);
  Application a;
  a.hconn = r.app.hconn;
  a.queue = kFull;
  (void)a.PutOne("fills it");
}

// The reason is the word at offset 8 of the dead-letter header, so 12 bytes are needed to read it.
// Shorter data gives 0, which matches none of the reasons the checks look for. The checks also
// rely on the queue name at 12 and on the message's data from 172 on.
uint32_t DlqReason(const Rig::Got &g) { return g.data.size() >= 12 ? Le32(g.data, 8) : 0; }

// Without message retry the failed destinations of a list are dead-lettered together, with their reports in one put.
void NoRetry(Rig &r) { r.def.MsgRetryCount = 0; }

// A distribution-list message as a partner with lists sends it: the transmission header, a KJDH naming
// each queue of this queue manager with a put-message record of the fields given (correlation id
// "CORREL-<queue>", group id "GROUP-<queue>"), then the data.
constexpr uint32_t kCorrelAndGroup = KJPMRF_CORREL_ID | KJPMRF_GROUP_ID;
// Shared by the builder of a list and the checks, so a message found on a queue can be matched
// with the record of exactly that destination.
std::string Correl(const std::string &q) { return Padded("CORREL-" + q, 24); }
std::string ListMessage(const std::vector<std::string> &queues, uint32_t fields, const std::string &data,
                        KJMD md = kjmtest::DatagramDescriptor(KJPER_PERSISTENT), uint32_t flags = 0,
                        const char *format = KJFMT_STRING) {
  const uint32_t n = static_cast<uint32_t>(queues.size());
  const uint32_t size = rriDistRecordSize(fields);
  // After 48 bytes of header come all n destinations of 96 bytes (queue and queue manager, 48
  // each), then all n records of the chosen fields. With three queues and a record of 24 bytes
  // that is 48 + 3 * 120 = 408.
  std::string dh(48 + n * (96 + size), '\0');
  std::memcpy(&dh[0], "DH  ", 4);
  PutLe32(dh, 4, 1);
  PutLe32(dh, 8, static_cast<uint32_t>(dh.size()));
  PutLe32(dh, 12, 546);
  PutLe32(dh, 16, 1208);
  // This names the format of the data behind the list header, and it is what a delivered message
  // should end up with. The message's own descriptor is given the list format further down.
  std::memcpy(&dh[20], format, 8);
  PutLe32(dh, 28, flags);
  PutLe32(dh, 32, fields);
  PutLe32(dh, 36, n);
  PutLe32(dh, 40, 48);
  // The offset of the first record, behind the destinations: 48 + 3 * 96 = 336 for three queues.
  // Without any field there are no records, and the offset is 0 instead of pointing at the data.
  PutLe32(dh, 44, fields != 0 ? 48 + n * 96 : 0);
  for (uint32_t i = 0; i < n; ++i) {
    std::memcpy(&dh[48 + i * 96], Padded(queues[i], 48).data(), 48);
    std::memcpy(&dh[48 + i * 96 + 48], Padded(kjmtest::kQM, 48).data(), 48);
    // Record i begins after the destinations and the i records before it: for n = 3, size = 24 and
    // i = 1 that is 48 + 288 + 24 = 360. The null tests below skip a field that the mask doesn't
    // select, so one builder serves lists with no field, one field or both.
    uint8_t *r = reinterpret_cast<uint8_t *>(&dh[48 + n * 96 + i * size]);
    if (const uint8_t *p = rriDistField(r, fields, KJPMRF_CORREL_ID)) std::memcpy(const_cast<uint8_t *>(p), Correl(queues[i]).data(), 24);
    if (const uint8_t *p = rriDistField(r, fields, KJPMRF_GROUP_ID))
      std::memcpy(const_cast<uint8_t *>(p), Padded("GROUP-" + queues[i], 24).data(), 24);
  }
  std::memcpy(md.Format, KJFMT_DIST_HEADER, 8);
  // The queue name in the transmission header is not one of the destinations, which are taken from
  // the list behind the descriptor.
  return Rig::Message("SOME.LIST", dh + data, md);
}
const std::vector<std::string> kThree = {Name("SPREAD", 1), Name("SPREAD", 2), Name("SPREAD", 3)};
// The unknown queue stands between two good ones, so the checks see that a failure neither stops
// the destinations after it nor takes back the one before it.
const std::vector<std::string> kOneUnknown = {Name("SPREAD", 1), "NO.SUCH.QUEUE", Name("SPREAD", 2)};
// The full queue whose put fails with 2053, with message retry as the definition has it and its sleeps logged.
void FillWithSleepsLogged(Rig &r) {
  // Static because the receiver uses the clock after this function has returned.
  static const ChannelClock clock = {RealNow, LoggedSleep, nullptr};
  RetryOnAFullQueue(r, r.def.MsgRetryCount, r.def.MsgRetryInterval, &clock);
}
void ExpectDeadLetteredAsFull(Rig &r, Checks &c) {
  // The put that failed leaves its mark in two places: the dead-letter queue holds the sent data
  // behind a header of 172 bytes, and FULL still holds only the message put there by the setup.
  const auto dl = r.Drain(kDlq);
  c.Expect(dl.size() == 1 && DlqReason(dl[0]) == KJRC_Q_FULL && dl[0].data.substr(172) == "no room",
           "dead-lettered with 2053");
  c.Expect(r.Drain(kFull).size() == 1, "the queue keeps its own message");
}

const std::vector<Case> &Cases() {
  // A case is known by its index. The parent passes the index to a child, which builds the same
  // table and looks the case up, so the order has to be the same in both and depends on nothing at
  // run time.
  static const std::vector<Case> cases = {
      {"persistent messages are put and committed at the confirmation", nullptr,
       [](Rig &r, ScriptedPeer &p) {
         for (uint32_t i = 1; i <= 3; ++i)
           p.Send(r.Single(i, kTarget, "message " + std::to_string(i), i == 3 ? rrtCF_ANSWER : 0));
         // Only the third message asked for an answer, so one answer stands for the whole batch of
         // three, and the sequence number committed with it is 3.
         p.Expect("the answer", Answered()).Close();
       },
       [](Rig &r, ReturnCode, Checks &c) {
         const auto got = r.Drain(kTarget);
         c.Expect(got.size() == 3 && got[0].data == "message 1" && got[2].data == "message 3",
                  "three messages in order: " + std::to_string(got.size()));
         c.Expect(!got.empty() && got[0].md.Persistence == KJPER_PERSISTENT, "persistent as sent");
         c.Expect(r.rec()->CommittedSequence == 3, "committed " + std::to_string(r.rec()->CommittedSequence));
       }},
      {"a segment of 475 bytes is a protocol error of length", nullptr,
       [](Rig &r, ScriptedPeer &p) {
         std::string s = r.Single(1, kTarget, "", rrtCF_ANSWER);
         // Starts from a good message without data, which is 48 bytes of segment headers and 428
         // of message, or 476, and takes one byte off. WithLength then states 475, so the segment
         // is consistent in itself and only too short.
         s.resize(475);
         p.Send(WithLength(s)).Expect("the refusal", Refused(rrmERR_LENGTH)).Close();
       },
       [](Rig &r, ReturnCode rc, Checks &c) {
         ExpectError(c, r, rc, rrcE_PROTOCOL_ERROR, rrmERR_LENGTH, 0);
         c.Expect(r.Drain(kTarget).empty(), "nothing delivered");
       }},
      {"a segment of 476 bytes is a message of no data", nullptr,
       [](Rig &r, ScriptedPeer &p) {
         p.Send(r.Single(1, kTarget, "", rrtCF_ANSWER)).Expect("the answer", Answered()).Close();
       },
       [](Rig &r, ReturnCode, Checks &c) {
         const auto got = r.Drain(kTarget);
         c.Expect(got.size() == 1 && got[0].data.empty(), "one empty message");
       }},
      {"a message in three segments is put whole", nullptr,
       [](Rig &r, ScriptedPeer &p) {
         // The whole is 428 + 6003 = 6431 bytes and is cut into 3000, 3000 and 431. The header and
         // the descriptor lie in the first piece; "end" lies in the last, so finding it at offset
         // 6000 of the data shows that the pieces were joined in order.
         const std::string m = Rig::Message(kTarget, std::string(6000, 'x') + "end", kjmtest::DatagramDescriptor(1));
         const std::string a = m.substr(0, 3000), b = m.substr(3000, 3000), d = m.substr(6000);
         // 6431 - 428 = 6003. It is the same in the three segments, since it describes the message
         // and not the piece.
         const int64_t app = static_cast<int64_t>(m.size()) - 428;
         p.Send(r.Segment(1, rrtCF_FIRST, 0, a, app))
             .Send(r.Segment(1, 0, 1, b, app))
             .Send(r.Segment(1, rrtCF_LAST | rrtCF_ANSWER, 2, d, app))
             .Expect("the answer", Answered())
             .Close();
       },
       [](Rig &r, ReturnCode, Checks &c) {
         const auto got = r.Drain(kTarget);
         c.Expect(got.size() == 1 && got[0].data.size() == 6003 && got[0].data.substr(6000) == "end",
                  "the message whole");
       }},
      {"a segment out of order is a protocol error of order and the batch is backed out", nullptr,
       [](Rig &r, ScriptedPeer &p) {
         // The two segments together carry all 2428 bytes, 1000 and 1428, so nothing is missing.
         // Only the index jumps from 0 to 2, and that alone has to be the reason for the refusal.
         const std::string m = Rig::Message(kTarget, std::string(2000, 'y'), kjmtest::DatagramDescriptor(1));
         const int64_t app = static_cast<int64_t>(m.size()) - 428;
         p.Send(r.Single(1, kTarget, "before"))
             .Send(r.Segment(2, rrtCF_FIRST, 0, m.substr(0, 1000), app))
             .Send(r.Segment(2, rrtCF_LAST | rrtCF_ANSWER, 2, m.substr(1000), app))
             .Expect("the refusal", Refused(rrmERR_ORDER))
             .Close();
       },
       [](Rig &r, ReturnCode rc, Checks &c) {
         ExpectError(c, r, rc, rrcE_PROTOCOL_ERROR, rrmERR_ORDER, 0);
         // The first message was good, but it belongs to the same batch, so its put has to be
         // undone with the failure of the second.
         c.Expect(r.Drain(kTarget).empty(), "the message before was backed out");
         c.Expect(r.rec()->CommittedSequence == 0, "nothing committed");
       }},
      {"a first segment announcing more than the maximum length is refused before anything is allocated",
       [](Rig &r) { r.def.MaxMsgLength = 10000; },
       [](Rig &r, ScriptedPeer &p) {
         // Only 1428 bytes are really sent, while the announcement is 4294967280 against a maximum
         // of 10000. Read as a signed 32-bit number it would be -16 and pass a test for "too
         // large", so the case also covers the signedness of the comparison.
         const std::string m = Rig::Message(kTarget, std::string(1000, 'z'), kjmtest::DatagramDescriptor(1));
         p.Send(r.Segment(1, rrtCF_FIRST | rrtCF_ANSWER, 0, m, 0xFFFFFFF0u))
             .Expect("the refusal", Refused(rrmERR_LENGTH))
             .Close();
       },
       [](Rig &r, ReturnCode rc, Checks &c) { ExpectError(c, r, rc, rrcE_PROTOCOL_ERROR, rrmERR_LENGTH, 0); }},
      {"a segment that cannot be converted fails its batch", nullptr,
       [](Rig &r, ScriptedPeer &p) {
         std::string s = r.Single(2, kTarget, "unreadable", rrtCF_ANSWER);
         channeltest::PutLe16(s, 24, 9999);  // no code page of that number
         p.Send(r.Single(1, kTarget, "before")).Send(s);
         p.Expect("the ending answer", [](const std::string &a, std::string *why) {
            // Accepts any status with the ending flag. This case leaves open which code the
            // partner is told, just as its check tests only the class of the loop's return code.
            if (channeltest::Byte(a, 9) == rrtSEG_STATUS && (channeltest::Byte(a, 10) & rrtCF_END_CHANNEL) != 0)
              return true;
            *why = "flags " + std::to_string(channeltest::Byte(a, 10));
            return false;
          });
         p.Close();
       },
       [](Rig &r, ReturnCode rc, Checks &c) {
         c.Expect(rrxCLASS(rc) == 0x20, "a failure ends the loop");
         c.Expect(r.Drain(kTarget).empty(), "the batch was backed out");
       }},
      {"a big-endian EBCDIC partner's messages arrive with their headers converted and their data untouched, "
       "and its confirmation and heartbeat are answered in its own form",
       FromABigEndianEbcdicPartner,
       [](Rig &r, ScriptedPeer &p) {
         // The partner's number 500 has to agree with the one set in the session by the setup. The
         // data is written in this form as well, so the check can tell that it was left alone
         // while the headers were converted.
         const channeltest::BigEndianEbcdic host{500};
         for (uint32_t i = 1; i <= 2; ++i) {
           const std::string md = host.Descriptor(KJFMT_STRING, KJPER_PERSISTENT, 273, 500, "HOST-MESSAGE-" + std::to_string(i));
           const std::string m = host.Message(kTarget, kjmtest::kQM, md, host.Text("FROM THE HOST", 13));
           p.Send(host.Single(i, static_cast<uint8_t>(rrtCF_FIRST | rrtCF_LAST | (i == 2 ? rrtCF_ANSWER : 0)), m, r.luw));
         }
         p.Expect("the confirmation in the partner's form", host.Is(rrtSEG_STATUS, 0))
             .Send(host.Bare(rrtSEG_HEARTBEAT, rrtCF_ANSWER))
             .Expect("the heartbeat's answer in the partner's form", host.Is(rrtSEG_HEARTBEAT, 0))
             .Close();
       },
       [](Rig &r, ReturnCode, Checks &c) {
         const auto got = r.Drain(kTarget);
         c.Expect(got.size() == 2, std::to_string(got.size()) + " messages");
         for (size_t i = 0; i < got.size(); ++i) {
           const KJMD &md = got[i].md;
           const std::string what = "message " + std::to_string(i + 1) + ": ";
           c.Expect(got[i].data == ebcdictest::Text("FROM THE HOST"), what + "the data as the partner sent it");
           // The data isn't converted, so its description must not change either: encoding 273 and
           // character set 500, as the partner stated them. Local values here would describe bytes
           // that aren't in that form.
           c.Expect(std::memcmp(md.Format, KJFMT_STRING, 8) == 0 && md.Encoding == 273 && md.CodedCharSetId == 500,
                    what + "the descriptor names the data's own form: " + std::to_string(md.Encoding) + " " +
                        std::to_string(md.CodedCharSetId));
           c.Expect(md.Persistence == KJPER_PERSISTENT && md.MsgType == KJMT_DATAGRAM, what + "persistent datagram");
           c.Expect(std::memcmp(md.MsgId, Padded("HOST-MESSAGE-" + std::to_string(i + 1), 24).data(), 13) == 0,
                    what + "the message id's bytes kept");
           // The putter's name is character data and must be readable on this side, unlike the
           // message id above, which is a string of bytes and has to stay the same.
           c.Expect(std::memcmp(md.PutApplName, Padded("HOSTAPPL", 28).data(), 28) == 0, what + "the putter's name converted");
         }
         c.Expect(r.rec()->CommittedSequence == 2, "committed " + std::to_string(r.rec()->CommittedSequence));
       }},
      {"a big-endian EBCDIC partner's headers are converted up to a nested transmission header, which stays "
       "with its descriptor as the partner wrote it and is described so",
       FromABigEndianEbcdicPartner,
       [](Rig &r, ScriptedPeer &p) {
         const channeltest::BigEndianEbcdic host{500};
         const std::string nested = NestedFrom(host);
         // The descriptor names the work header, which in turn names the transmission header. This
         // chain is how the receiver finds the next header to convert, and it is expected to stop
         // at the transmission header.
         const std::string md = host.Descriptor("KJHWIH  ", KJPER_PERSISTENT, 273, 500, "OUTER");
         const std::string m = host.Message(kTarget, kjmtest::kQM, md, NestedWorkHeader(host) + nested);
         p.Send(host.Single(1, rrtCF_FIRST | rrtCF_LAST | rrtCF_ANSWER, m, r.luw))
             .Expect("the confirmation in the partner's form", host.Is(rrtSEG_STATUS, 0))
             .Close();
       },
       [](Rig &r, ReturnCode, Checks &c) {
         const channeltest::BigEndianEbcdic host{500};
         const auto got = r.Drain(kTarget);
         c.Expect(got.size() == 1, std::to_string(got.size()) + " messages");
         if (got.size() != 1) return;
         const std::string &d = got[0].data;
         const KJMD &md = got[0].md;
         // The local character set is read from the session; 0 is used if there is no session any
         // more, so a missing one shows as a failed comparison instead of a crash.
         const int32_t local = r.wa.Session != nullptr ? r.wa.Session->OwnCcsid : 0;
         c.Expect(md.Encoding == 546 && md.CodedCharSetId == local,
                  "the descriptor names the converted header before it: " + std::to_string(md.Encoding) + " " +
                      std::to_string(md.CodedCharSetId));
         // The work header, the nested header with its descriptor, and INNER: 120 + 428 + 5 = 553
         // bytes. The conversion must not change the length of any of them.
         c.Expect(d.size() == 120 + 428 + 5, std::to_string(d.size()) + " bytes");
         c.Expect(d.compare(0, 4, "WIH ") == 0 && Le32(d, 4) == 1 && Le32(d, 8) == 120 && d.compare(20, 8, "KJXMIT  ") == 0,
                  "the work header in this side's form");
         // Two descriptions have to differ here. The message descriptor describes the converted
         // work header in local terms, while the work header goes on describing what follows it as
         // 273 and 500, because that part wasn't converted.
         c.Expect(Le32(d, 12) == 273 && Le32(d, 16) == 500, "it describes the nested header as the partner's: " +
                                                                 std::to_string(Le32(d, 12)) + " " +
                                                                 std::to_string(Le32(d, 16)));
         c.Expect(d.compare(32, 8, "SERVICE ") == 0, "its service name converted");
         const std::string nested = NestedFrom(host);
         c.Expect(d.size() >= 120 && d.substr(120) == nested, "the nested header, its descriptor and data as sent");
       }},
      {"after a reset segment carrying 5 the next message must carry 5", nullptr,
       [](Rig &r, ScriptedPeer &p) {
         // The first reset moves the expected number from 1 to 5, so 5 and 6 are accepted. The
         // second one moves it back from 7 to 5, so 7, which would have been right without it, is
         // refused. The two numbers checked below are therefore 7 received and 5 expected.
         p.Send(r.Bare(rrtSEG_RESET, 0, 5, true))
             .Send(r.Single(5, kTarget, "five"))
             .Send(r.Single(6, kTarget, "six", rrtCF_ANSWER))
             .Expect("the answer", Answered())
             .Send(r.Bare(rrtSEG_RESET, 0, 5, true))
             .Send(r.Single(7, kTarget, "seven", rrtCF_ANSWER))
             .Expect("the refusal", Refused(kToldSequence))
             .Close();
       },
       [](Rig &r, ReturnCode rc, Checks &c) {
         ExpectError(c, r, rc, rrcE_MSG_SEQUENCE_ERROR, 7, 5);
         const auto got = r.Drain(kTarget);
         c.Expect(got.size() == 2 && got[0].data == "five", "the first batch only");
       }},
      {"a wrong sequence number names both numbers and backs the batch out", nullptr,
       [](Rig &r, ScriptedPeer &p) {
         // Only the second message asks for an answer, so both are in one batch when 3 arrives in
         // place of 2. The good first message has to disappear with it.
         p.Send(r.Single(1, kTarget, "one"))
             .Send(r.Single(3, kTarget, "three", rrtCF_ANSWER))
             .Expect("the refusal", Refused(kToldSequence))
             .Close();
       },
       [](Rig &r, ReturnCode rc, Checks &c) {
         ExpectError(c, r, rc, rrcE_MSG_SEQUENCE_ERROR, 3, 2);
         c.Expect(r.Drain(kTarget).empty(), "the first message was backed out");
         c.Expect(r.entry.Status.State == rrxCS_STOPPING, "the channel is stopping");
       }},
      {"after the wrap value the next message carries 1",
       [](Rig &r) {
         r.def.SeqNumberWrap = 999999;
         // The last number received, so the next one due is 999999, the wrap value itself. After
         // it the count begins again at 1 and not at 0, and the committed number ends up lower
         // than the one before it.
         r.rec()->CurrentSequence = 999998;
       },
       [](Rig &r, ScriptedPeer &p) {
         p.Send(r.Single(999999, kTarget, "last")).Send(r.Single(1, kTarget, "first", rrtCF_ANSWER));
         p.Expect("the answer", Answered()).Close();
       },
       [](Rig &r, ReturnCode, Checks &c) {
         c.Expect(r.Drain(kTarget).size() == 2, "both delivered");
         c.Expect(r.rec()->CommittedSequence == 1, "committed " + std::to_string(r.rec()->CommittedSequence));
       }},
      {"a cluster receiver accepts any sequence number", [](Rig &r) { r.def.ChannelType = rrxCT_CLUSRCVR; },
       [](Rig &r, ScriptedPeer &p) {
         // The numbers neither start at 1 nor rise, so an order check of either kind would refuse
         // them.
         p.Send(r.Single(7, kTarget, "seven")).Send(r.Single(3, kTarget, "three", rrtCF_ANSWER));
         p.Expect("the answer", Answered()).Close();
       },
       [](Rig &r, ReturnCode, Checks &c) { c.Expect(r.Drain(kTarget).size() == 2, "both delivered"); }},
      {"a heartbeat is echoed, and answered with the ending flag while the channel stops", nullptr,
       [](Rig &r, ScriptedPeer &p) {
         // Taken as a pointer for the function below, which runs on the partner's thread. It asks
         // for the stop only after the first echo has arrived, so the first heartbeat is answered
         // by a running channel and the second by one that is to stop.
         ChannelStatusEntry *e = &r.entry;
         p.Send(r.Bare(rrtSEG_HEARTBEAT, rrtCF_ANSWER))
             .Expect("the echo", TypeAndFlags(rrtSEG_HEARTBEAT, 0))
             .Reply([e](const std::vector<std::string> &) {
               e->Status.StopRequested = 1;
               return std::string();
             })
             .Send(r.Bare(rrtSEG_HEARTBEAT, rrtCF_ANSWER))
             .Expect("the ending answer",
                     [](const std::string &s, std::string *why) {
                       if (channeltest::Byte(s, 9) == rrtSEG_HEARTBEAT && (channeltest::Byte(s, 10) & rrtCF_END_CHANNEL))
                         return true;
                       *why = "flags " + std::to_string(channeltest::Byte(s, 10));
                       return false;
                     })
             .Close();
       },
       [](Rig &r, ReturnCode, Checks &c) { c.Expect(r.entry.Status.State == rrxCS_STOPPING, "stopping"); }},
      {"a ping is echoed and ends the loop", nullptr,
       [](Rig &r, ScriptedPeer &p) {
         // The eight bytes are appended before WithLength, so the stated length covers them. The
         // script doesn't close the connection itself, because the receiver's loop is expected to
         // end after the echo.
         std::string ping = r.Header(rrtSEG_PING, rrtCF_ANSWER) + "pingdata";
         p.Send(WithLength(ping)).Expect("the echo", TypeAndFlags(rrtSEG_PING, 0));
       },
       [](Rig &, ReturnCode rc, Checks &c) { c.Code(rc, 0, "the loop ends cleanly"); }},
      {"the MCA user abc@dom is adopted as abc",
       [](Rig &r) {
         std::memcpy(r.def.LongMCAUserIdentifier, Padded("abc@dom", 64).data(), 64);
         // The length of "abc@dom" without the blanks. The field itself is padded to 64, so the
         // length is needed to tell where the user ends.
         r.def.LongMCAUserIdLength = 7;
       },
       [](Rig &r, ScriptedPeer &p) {
         p.Send(r.Single(1, kTarget, "as abc", rrtCF_ANSWER)).Expect("the answer", Answered()).Close();
       },
       [](Rig &r, ReturnCode, Checks &c) {
         c.Expect((r.wa.Flags & rrxWA_ADOPTED_USER) != 0, "a user was adopted");
         // A put of the connection's own context now carries the adopted user.
         Application a;
         // The put uses the receiver's own connection, since that is where the user was adopted.
         // It goes to REPLIES so that TARGET isn't disturbed, and the descriptor is read
         // afterwards because the put fills in the user.
         a.hconn = r.app.hconn;
         a.queue = kReplies;
         KJMD md = kjmtest::DatagramDescriptor();
         c.Expect(a.PutOne("mine", "", &md).compCode == 0, "a put on the adopted connection");
         c.Expect(std::string(md.UserIdentifier, 12) == Padded("abc", 12),
                  "the user is '" + std::string(md.UserIdentifier, 12) + "'");
         (void)r.Drain(kReplies);
       }},
      // ---- delivery ----
      {"with put authority context the message goes under its own user, in lower case",
       [](Rig &r) { r.def.PutAuthority = rrqAUTH_CONTEXT; },
       [](Rig &r, ScriptedPeer &p) {
         KJMD md = kjmtest::DatagramDescriptor();
         // Given in upper case so that the folding can be seen: SOMEONE goes out and someone has
         // to arrive. The identity data beside it must come through unchanged, which shows that
         // the sender's context was used and not the receiver's.
         std::memcpy(md.UserIdentifier, Padded("SOMEONE", 12).data(), 12);
         std::memcpy(md.ApplIdentityData, Padded("from afar", 32).data(), 32);
         p.Send(r.Single(1, kTarget, "as someone", rrtCF_ANSWER, KJPER_PERSISTENT, md));
         p.Expect("the answer", Answered()).Close();
       },
       [](Rig &r, ReturnCode, Checks &c) {
         const auto got = r.Drain(kTarget);
         c.Expect(got.size() == 1, "delivered");
         if (got.size() == 1) {
           c.Expect(std::string(got[0].md.UserIdentifier, 12) == Padded("someone", 12),
                    "the user is '" + std::string(got[0].md.UserIdentifier, 12) + "'");
           c.Expect(std::string(got[0].md.ApplIdentityData, 32) == Padded("from afar", 32), "the sender's context");
         }
       }},
      {"a full queue is retried MsgRetryCount times, the channel paused, then dead-lettered with 2053",
       [](Rig &r) {
         static const ChannelClock clock = {RealNow, LoggedSleep, nullptr};
         // Ten retries of 1000 ms would take 10 s. LoggedSleep notes the nominal length and waits
         // about 1 ms for each, so the same path runs in about 10 ms.
         RetryOnAFullQueue(r, 10, 1000, &clock);
       },
       [](Rig &r, ScriptedPeer &p) {
         p.Send(r.Single(1, kFull, "no room", rrtCF_ANSWER)).Expect("the answer", Answered()).Close();
       },
       [](Rig &r, ReturnCode, Checks &c) {
         rrxSetChannelClock(nullptr);
         std::lock_guard<std::mutex> g(gSleeps.mutex);
         // Ten elements of 1000: the comparison fails on a missing or an extra retry as well as on
         // a wrong interval. The states are compared in the same way below.
         c.Expect(gSleeps.sleeps == std::vector<uint64_t>(10, 1000), std::to_string(gSleeps.sleeps.size()) + " sleeps");
         c.Expect(gSleeps.states == std::vector<int>(10, rrxCS_PAUSED), "paused while sleeping");
         c.Expect(r.entry.Status.State == rrxCS_RUNNING, "running again");
         ExpectDeadLetteredAsFull(r, c);
       }},
      {"a message-retry exit decides: two retries at its interval, then none, and the message is dead-lettered",
       [](Rig &r) {
         // The module's name is followed by the entry point in parentheses. The name, the user
         // data and the count have to be in the definition before the exits are made from it, and
         // the exits have to be started before the receiver runs.
         std::memcpy(r.def.MsgRetryExit, Padded(std::string(KJM_TEST_EXIT_MODULE) + "(RetryUpTo)", 128).data(), 128);
         std::memcpy(r.def.MsgRetryUserData, Padded("n=2 v=250", 32).data(), 32);
         // Ten differs from the exit's two on purpose: ten sleeps in the log would show that the
         // definition was followed instead of the exit, whose user data asks for n = 2 at v = 250.
         r.def.MsgRetryCount = 10;  // the exit decides, not the definition
         (void)rriMakeExits(&r.wa, &r.def, r.def.ExitLists, r.def.ExitListsLength);
         (void)rriStartExits(&r.wa);
         FillWithSleepsLogged(r);
       },
       [](Rig &r, ScriptedPeer &p) {
         p.Send(r.Single(1, kFull, "no room", rrtCF_ANSWER)).Expect("the answer", Answered()).Close();
       },
       [](Rig &r, ReturnCode, Checks &c) {
         rrxSetChannelClock(nullptr);
         // The slot has to be looked at before rriEndExits is called. Without this test a missing
         // exit would show only as a wrong number of sleeps.
         c.Expect(r.wa.Exits != nullptr && r.wa.Exits->RetrySlot.Loaded == 1, "the retry exit was loaded");
         rriEndExits(&r.wa);
         std::lock_guard<std::mutex> g(gSleeps.mutex);
         c.Expect(gSleeps.sleeps == std::vector<uint64_t>(2, 250), std::to_string(gSleeps.sleeps.size()) + " sleeps");
         c.Expect(gSleeps.states == std::vector<int>(2, rrxCS_PAUSED), "paused while sleeping");
         ExpectDeadLetteredAsFull(r, c);
       }},
      {"a message for an unknown queue is dead-lettered at once and the batch goes on", nullptr,
       [](Rig &r, ScriptedPeer &p) {
         p.Send(r.Single(1, "NO.SUCH.QUEUE", "lost")).Send(r.Single(2, kTarget, "found", rrtCF_ANSWER));
         // The flags are compared for equality here, because the partner must be told that a
         // message of the batch was dead-lettered. Answered() would also accept a status that
         // doesn't say so.
         p.Expect("the answer", [](const std::string &s, std::string *why) {
           if (channeltest::Byte(s, 9) == rrtSEG_STATUS && channeltest::Byte(s, 10) == rrtCF_DEAD_LETTERED) return true;
           *why = "flags " + std::to_string(channeltest::Byte(s, 10));
           return false;
         });
         p.Close();
       },
       [](Rig &r, ReturnCode, Checks &c) {
         const auto dl = r.Drain(kDlq);
         c.Expect(dl.size() == 1 && DlqReason(dl[0]) == KJRC_UNKNOWN_OBJECT_NAME, "dead-lettered with 2085");
         // The dead letter's format says that a dead-letter header comes first, and the name at
         // offset 12 is that of the queue that failed, not of the dead-letter queue.
         c.Expect(dl.size() == 1 && std::memcmp(dl[0].md.Format, "KJDEAD  ", 8) == 0 &&
                      dl[0].data.substr(12, 48) == Padded("NO.SUCH.QUEUE", 48),
                  "behind a dead-letter header naming the queue");
         c.Expect(r.Drain(kTarget).size() == 1, "the other message delivered");
       }},
      {"discard sends only the exception report; with data it carries the headers and 100 bytes", nullptr,
       [](Rig &r, ScriptedPeer &p) {
         KJMD md = Reported(KJRO_DISCARD_MSG | KJRO_EXCEPTION_WITH_DATA, kReplies);
         std::memcpy(md.Format, "KJHRF2  ", 8);
         // Two headers of 40 and 36 bytes in a chain, then 300 bytes of data. The report has to
         // carry the headers whole and cut only the data, which gives 40 + 36 + 100 = 176 bytes
         // instead of 100.
         const std::string data = KjhHeader(40, "KJHRF2  ") + KjhHeader(36, "KJSTR   ") + std::string(300, 'd');
         p.Send(r.Single(1, "NO.SUCH.QUEUE", data, 0, KJPER_PERSISTENT, md));
         KJMD full = Reported(KJRO_EXCEPTION_WITH_FULL_DATA, kReplies);
         p.Send(r.Single(2, "NO.SUCH.QUEUE", "short", rrtCF_ANSWER, KJPER_PERSISTENT, full));
         p.Expect("the answer").Close();
       },
       [](Rig &r, ReturnCode, Checks &c) {
         const auto reports = r.Drain(kReplies);
         c.Expect(reports.size() == 2, std::to_string(reports.size()) + " reports");
         if (reports.size() == 2) {
           c.Expect(reports[0].md.MsgType == KJMT_REPORT && reports[0].md.Feedback == KJRC_UNKNOWN_OBJECT_NAME,
                    "an exception report of 2085");
           c.Expect(reports[0].data.size() == 176, "headers and 100 bytes: " + std::to_string(reports[0].data.size()));
           c.Expect(std::memcmp(reports[0].md.CorrelId, "MESSAGE-ID-OF-THE-REPORT", 24) == 0,
                    "correlated by the message id");
           // This message is only 5 bytes and asked for full data, so nothing is cut. It didn't
           // ask to be discarded, so it is also the single dead letter expected below.
           c.Expect(reports[1].data == "short", "the whole short message");
         }
         c.Expect(r.Drain(kDlq).size() == 1, "only the message without discard was dead-lettered");
       }},
      {"the cluster command queue takes only a repository's commands from a cluster receiver", nullptr,
       [](Rig &r, ScriptedPeer &p) {
         // The command is one that a cluster receiver lets through, as the next case shows. Here
         // the channel has the type given by Open, an ordinary receiver, so the channel type alone
         // decides the refusal.
         p.Send(r.Single(1, kClusterCommands, AdminCommand(1002), rrtCF_ANSWER, KJPER_PERSISTENT, Admin()));
         p.Expect("the answer").Close();
       },
       [](Rig &r, ReturnCode, Checks &c) {
         const auto dl = r.Drain(kDlq);
         c.Expect(dl.size() == 1 && DlqReason(dl[0]) == KJRC_NOT_AUTHORIZED, "refused on a receiver with 2035");
         c.Expect(r.Drain(kClusterCommands).empty(), "nothing reached the repository");
       }},
      {"on a cluster receiver a repository command is delivered and an end command dead-lettered",
       [](Rig &r) { r.def.ChannelType = rrxCT_CLUSRCVR; },
       [](Rig &r, ScriptedPeer &p) {
         p.Send(r.Single(1, kClusterCommands, AdminCommand(1002), 0, KJPER_PERSISTENT, Admin()));
         p.Send(r.Single(2, kClusterCommands, AdminCommand(1022), 0, KJPER_PERSISTENT, Admin()));
         // Sent with an ordinary descriptor, whose format isn't that of an administration command,
         // so it is refused for what it is and not for its code. It also asks for the answer that
         // ends the batch.
         p.Send(r.Single(3, kClusterCommands, "not a command", rrtCF_ANSWER));
         p.Expect("the answer").Close();
       },
       [](Rig &r, ReturnCode, Checks &c) {
         const auto got = r.Drain(kClusterCommands);
         c.Expect(got.size() == 1 && Le32(got[0].data, 12) == 1002, "the subscription delivered");
         const auto dl = r.Drain(kDlq);
         c.Expect(dl.size() == 2 && DlqReason(dl[0]) == KJRC_NOT_AUTHORIZED && DlqReason(dl[1]) == KJRC_NOT_AUTHORIZED,
                  "the end command and the stranger dead-lettered with 2035");
       }},
      {"without a dead-letter queue an undeliverable message gives 0x20009565 and backs the batch out",
       [](Rig &r) { (void)r.app.SetQMgr(KJCA_DEAD_LETTER_Q_NAME, ""); },
       [](Rig &r, ScriptedPeer &p) {
         // The first message could be delivered, but the second can be neither put nor
         // dead-lettered, so the receiver has no place for it and must leave the whole batch to
         // the partner.
         p.Send(r.Single(1, kTarget, "kept back")).Send(r.Single(2, "NO.SUCH.QUEUE", "lost", rrtCF_ANSWER));
         p.Expect("the refusal", Refused(kToldNoDlq)).Close();
       },
       [](Rig &r, ReturnCode rc, Checks &c) {
         c.Code(rc, rrcE_NO_DLQ, "the batch's failure");
         c.Expect(r.Drain(kTarget).empty(), "the batch was backed out");
         // The setup cleared the name on the queue manager, which the later children share. It has
         // to be set again here, or the cases after this one would find no dead-letter queue.
         c.Expect(r.app.SetQMgr(KJCA_DEAD_LETTER_Q_NAME, kDlq).compCode == 0, "the dead-letter queue named again");
       }},
      {"fast non-persistent messages stay delivered when their batch is backed out",
       [](Rig &r) { r.wa.Session->NonPersistentSpeed = 2; },
       [](Rig &r, ScriptedPeer &p) {
         // The fast message is put outside the unit of work and so survives the failure, while the
         // persistent one of the same batch is backed out. The failure is brought about by
         // sequence number 4 where 3 is due.
         p.Send(r.Single(1, kTarget, "fast", 0, KJPER_NOT_PERSISTENT))
             .Send(r.Single(2, kTarget, "safe", 0, KJPER_PERSISTENT))
             .Send(r.Single(4, kTarget, "wrong", rrtCF_ANSWER, KJPER_PERSISTENT))
             .Expect("the refusal", Refused(kToldSequence))
             .Close();
       },
       [](Rig &r, ReturnCode rc, Checks &c) {
         c.Code(rc, rrcE_MSG_SEQUENCE_ERROR, "the batch's failure");
         const auto got = r.Drain(kTarget);
         c.Expect(got.size() == 1 && got[0].data == "fast", "only the fast message is left");
       }},
      {"the 31st destination replaces the least recently used handle and a heartbeat closes them", nullptr,
       [](Rig &r, ScriptedPeer &p) {
         // Thirty messages to thirty queues fill the cache. The next one goes to SPREAD.1 again,
         // which leaves SPREAD.2 as the one unused for longest, so SPREAD.31 has to take its
         // place.
         for (int i = 1; i <= kSpread - 1; ++i) p.Send(r.Single(i, Name("SPREAD", i), "m"));
         p.Send(r.Single(kSpread, Name("SPREAD", 1), "again"));  // the first becomes the most recent
         p.Send(r.Single(kSpread + 1, Name("SPREAD", kSpread), "last", rrtCF_ANSWER));
         p.Expect("the answer", Answered());
         // The functions below run on the partner's thread and look at the work area directly.
         // They do so only after an answer has arrived and before anything more is sent.
         ChannelWorkArea *wa = &r.wa;
         p.Reply([wa](const std::vector<std::string> &) {
           // The receiver waits for the next segment: its cache holds still.
           if (const QueueCache *q = static_cast<const QueueCache *>(wa->OpenQueueCache))
             for (const QueueCacheEntry &e : q->Entries)
               if (e.InUse) gCached.push_back(std::string(e.QName, 48));
           return std::string();
         });
         p.Send(r.Bare(rrtSEG_HEARTBEAT, rrtCF_ANSWER)).Expect("the echo", TypeAndFlags(rrtSEG_HEARTBEAT, 0));
         // Any cache left after the heartbeat is noted as an extra string among the names. It
         // makes the count 31 instead of 30 and is also looked for by its text.
         p.Reply([wa](const std::vector<std::string> &) {
           if (wa->OpenQueueCache != nullptr) gCached.push_back("still cached after the heartbeat");
           return std::string();
         });
         p.Close();
       },
       [](Rig &r, ReturnCode, Checks &c) {
         const std::vector<std::string> &names = gCached;
         auto has = [&](const std::string &q) {
           for (const std::string &n : names)
             if (n == Padded(q, 48)) return true;
           return false;
         };
         c.Expect(names.size() == 30, std::to_string(names.size()) + " cached");
         c.Expect(has(Name("SPREAD", 1)) && has(Name("SPREAD", kSpread)), "the recent ones cached");
         c.Expect(!has(Name("SPREAD", 2)), "the least recently used one replaced");
         for (const std::string &n : names) c.Expect(n != "still cached after the heartbeat", n);
         int delivered = 0;
         // SPREAD.1 received two messages and the other thirty queues one each, 32 in all, so
         // closing and replacing handles lost nothing.
         for (int i = 1; i <= kSpread; ++i) delivered += static_cast<int>(r.Drain(Name("SPREAD", i)).size());
         c.Expect(delivered == kSpread + 1, "every message delivered: " + std::to_string(delivered));
       }},
      {"a list is put once to each of its destinations with its own record and the header's format", nullptr,
       [](Rig &r, ScriptedPeer &p) {
         // The list is already a complete message with its transmission header, so it goes into
         // Segment directly and not through Single, which would put another header before it.
         p.Send(r.Segment(1, rrtCF_FIRST | rrtCF_LAST | rrtCF_ANSWER, 0, ListMessage(kThree, KJPMRF_CORREL_ID, "to all")))
             .Expect("the answer", Answered())
             .Close();
       },
       [](Rig &r, ReturnCode, Checks &c) {
         for (const std::string &q : kThree) {
           const auto got = r.Drain(q);
           c.Expect(got.size() == 1 && got[0].data == "to all", q + ": " + std::to_string(got.size()) + " messages");
           if (got.empty()) continue;
           c.Expect(std::string(reinterpret_cast<const char *>(got[0].md.CorrelId), 24) == Correl(q), q + "'s own correlation id");
           c.Expect(std::memcmp(got[0].md.Format, KJFMT_STRING, 8) == 0, q + ": the data's format");
         }
         c.Expect(r.Drain(kDlq).empty(), "nothing dead-lettered");
       }},
      {"a list with one unknown destination dead-letters only it and reports it with 100 bytes to the reply-to queue",
       NoRetry,
       [](Rig &r, ScriptedPeer &p) {
         // The report options and the reply-to queue are in the message's descriptor, so they hold
         // for every destination of the list. Only the one that fails is to use them.
         KJMD md = Reported(KJRO_EXCEPTION_WITH_DATA, kReplies);
         p.Send(r.Segment(1, rrtCF_FIRST | rrtCF_LAST | rrtCF_ANSWER, 0,
                          ListMessage(kOneUnknown, KJPMRF_CORREL_ID, std::string(300, 'd'), md)))
             .Expect("the answer", TypeAndFlags(rrtSEG_STATUS, rrtCF_DEAD_LETTERED))
             .Close();
       },
       [](Rig &r, ReturnCode, Checks &c) {
         c.Expect(r.Drain(Name("SPREAD", 1)).size() == 1 && r.Drain(Name("SPREAD", 2)).size() == 1,
                  "the known destinations have their message");
         const auto dl = r.Drain(kDlq);
         c.Expect(dl.size() == 1, std::to_string(dl.size()) + " dead letters");
         if (dl.size() != 1) return;
         c.Expect(DlqReason(dl[0]) == KJRC_UNKNOWN_OBJECT_NAME && dl[0].data.compare(12, 48, Padded("NO.SUCH.QUEUE", 48)) == 0,
                  "the dead letter names the unknown queue with 2085");
         c.Expect(dl[0].data.substr(172) == std::string(300, 'd'), "the data behind the dead-letter header, without the list");
         c.Expect(std::string(reinterpret_cast<const char *>(dl[0].md.CorrelId), 24) == Correl("NO.SUCH.QUEUE"),
                  "its own correlation id");
         const auto reports = r.Drain(kReplies);
         c.Expect(reports.size() == 1, std::to_string(reports.size()) + " reports");
         if (reports.size() != 1) return;
         c.Expect(reports[0].md.MsgType == KJMT_REPORT && reports[0].md.Feedback == KJRC_UNKNOWN_OBJECT_NAME,
                  "an exception report with the destination's reason");
         // The data is 300 bytes with no headers in front, so the report holds exactly the first
         // 100. The list header isn't part of what the destination would have received and must
         // not appear in it.
         c.Expect(reports[0].data == std::string(100, 'd'), std::to_string(reports[0].data.size()) + " bytes of data");
         // The report carries the id that the destination's own message has, so whoever reads the
         // report can find the dead letter by it.
         c.Expect(std::memcmp(reports[0].md.CorrelId, dl[0].md.MsgId, 24) == 0,
                  "the report is correlated with the dead letter");
       }},
      {"a discarded list destination without a message id is reported under an id made of AKJ and the queue manager",
       NoRetry,
       [](Rig &r, ScriptedPeer &p) {
         KJMD md = Reported(KJRO_EXCEPTION | KJRO_DISCARD_MSG, kReplies);
         // No record fields are sent, and the flag asks for new message ids, so the discarded
         // destination has no id from the sender. The receiver has to make one for the report.
         p.Send(r.Segment(1, rrtCF_FIRST | rrtCF_LAST | rrtCF_ANSWER, 0,
                          ListMessage(kOneUnknown, 0, "gone", md, rrsDH_NEW_MSG_IDS)))
             .Expect("the answer", Answered())
             .Close();
       },
       [](Rig &r, ReturnCode, Checks &c) {
         c.Expect(r.Drain(kDlq).empty(), "nothing dead-lettered");
         const auto reports = r.Drain(kReplies);
         c.Expect(reports.size() == 1, std::to_string(reports.size()) + " reports");
         if (reports.size() != 1) return;
         const std::string correl(reinterpret_cast<const char *>(reports[0].md.CorrelId), 24);
         // Compares the first 16 of 24 bytes: "AKJ " and the queue manager's name in 12. The last
         // 8 are left out of the comparison.
         c.Expect(correl.compare(0, 16, "AKJ " + Padded(kjmtest::kQM, 12)) == 0, "correlation id '" + correl.substr(0, 16) + "'");
         c.Expect(reports[0].data.empty(), "no data asked for");
       }},
      {"a report of a list destination that cannot reach its reply-to queue is dead-lettered too", NoRetry,
       [](Rig &r, ScriptedPeer &p) {
         KJMD md = Reported(KJRO_EXCEPTION, "NO.REPLY.QUEUE");
         p.Send(r.Segment(1, rrtCF_FIRST | rrtCF_LAST | rrtCF_ANSWER, 0,
                          ListMessage(kOneUnknown, KJPMRF_CORREL_ID, "unanswered", md)))
             .Expect("the answer", TypeAndFlags(rrtSEG_STATUS, rrtCF_DEAD_LETTERED))
             .Close();
       },
       [](Rig &r, ReturnCode, Checks &c) {
         const auto dl = r.Drain(kDlq);
         // Two are expected because the report is itself a message that can't be delivered. They
         // come in that order: the message first, then the report about it, each behind a header
         // that names its own queue.
         c.Expect(dl.size() == 2, std::to_string(dl.size()) + " dead letters");
         if (dl.size() != 2) return;
         c.Expect(dl[0].data.compare(12, 48, Padded("NO.SUCH.QUEUE", 48)) == 0 && dl[0].md.MsgType != KJMT_REPORT,
                  "first the destination's message");
         c.Expect(dl[1].md.MsgType == KJMT_REPORT && DlqReason(dl[1]) == KJRC_UNKNOWN_OBJECT_NAME &&
                      dl[1].data.compare(12, 48, Padded("NO.REPLY.QUEUE", 48)) == 0 && dl[1].md.Feedback == KJRC_UNKNOWN_OBJECT_NAME,
                  "then its report, naming the reply-to queue");
         c.Expect(r.Drain(Name("SPREAD", 1)).size() == 1 && r.Drain(Name("SPREAD", 2)).size() == 1,
                  "the known destinations have their message");
       }},
      {"a list destination that is full is retried alone when the channel retries messages",
       [](Rig &r) {
         // Has to be set before the receiver starts, since DrainingSleep opens FULL with this
         // handle.
         gDrainConn = r.app.hconn;
         static const ChannelClock clock = {RealNow, DrainingSleep, nullptr};
         RetryOnAFullQueue(r, 3, 500, &clock);
       },
       [](Rig &r, ScriptedPeer &p) {
         p.Send(r.Segment(1, rrtCF_FIRST | rrtCF_LAST | rrtCF_ANSWER, 0,
                          ListMessage({Name("SPREAD", 1), kFull}, KJPMRF_CORREL_ID, "retried")))
             .Expect("the answer", Answered())
             .Close();
       },
       [](Rig &r, ReturnCode, Checks &c) {
         rrxSetChannelClock(nullptr);
         {
           std::lock_guard<std::mutex> g(gSleeps.mutex);
           // Three retries were allowed, but the first sleep empties FULL and the second put
           // succeeds, so just one sleep is logged. More would mean that the retry didn't go to
           // the queue that now has room.
           c.Expect(gSleeps.sleeps == std::vector<uint64_t>(1, 500), std::to_string(gSleeps.sleeps.size()) + " sleeps");
         }
         // One message, not two: the retry must not repeat the put to the destination that already
         // succeeded.
         c.Expect(r.Drain(Name("SPREAD", 1)).size() == 1, "the destination with room was put once");
         const auto full = r.Drain(kFull);
         c.Expect(full.size() == 1 && full[0].data == "retried" &&
                      std::string(reinterpret_cast<const char *>(full[0].md.CorrelId), 24) == Correl(kFull),
                  "the retry put its own message");
         c.Expect(r.Drain(kDlq).empty(), "nothing dead-lettered");
       }},
      {"a group id with no place in a version-1 message fails the batch with 0x20009572", NoRetry,
       [](Rig &r, ScriptedPeer &p) {
         // The failing destination has to be dead-lettered with its own group id, but Message()
         // sends a version-1 descriptor, which has no field for it, and the data doesn't begin
         // with an extension that could hold it. Compare the next case, where it does.
         p.Send(r.Segment(1, rrtCF_FIRST | rrtCF_LAST | rrtCF_ANSWER, 0, ListMessage(kOneUnknown, kCorrelAndGroup, "grouped")));
         p.Expect("the ending answer", [](const std::string &a, std::string *why) {
            if (channeltest::Byte(a, 9) == rrtSEG_STATUS && (channeltest::Byte(a, 10) & rrtCF_END_CHANNEL) != 0)
              return true;
            *why = "flags " + std::to_string(channeltest::Byte(a, 10));
            return false;
          }).Close();
       },
       [](Rig &r, ReturnCode rc, Checks &c) {
         c.Code(rc, rrcE_INVALID_MESSAGE, "the loop's end");
         c.Expect(r.Drain(Name("SPREAD", 1)).empty() && r.Drain(Name("SPREAD", 2)).empty() && r.Drain(kDlq).empty(),
                  "the batch backed out");
       }},
      {"a dead-lettered list destination's group id goes into the KJMDE that begins a version-1 message", NoRetry,
       [](Rig &r, ScriptedPeer &p) {
         // An extension of 72 bytes whose group id, at 32 to 55, is left zero. The receiver has to
         // fill in the id of the failed destination, so finding it there later can't come from the
         // sender's bytes.
         std::string mde(72, '\0');
         std::memcpy(&mde[0], "MDE ", 4);
         PutLe32(mde, 4, 2);
         PutLe32(mde, 8, 72);
         PutLe32(mde, 12, 546);
         PutLe32(mde, 16, 1208);
         std::memcpy(&mde[20], KJFMT_STRING, 8);
         PutLe32(mde, 56, 1);            // first in its group
         PutLe32(mde, 68, 0xFFFFFFFFu);  // no original length
         p.Send(r.Segment(1, rrtCF_FIRST | rrtCF_LAST | rrtCF_ANSWER, 0,
                          ListMessage(kOneUnknown, kCorrelAndGroup, mde + "grouped", kjmtest::DatagramDescriptor(1), 0,
                                      KJFMT_MD_EXTENSION)))
             .Expect("the answer", TypeAndFlags(rrtSEG_STATUS, rrtCF_DEAD_LETTERED))
             .Close();
       },
       [](Rig &r, ReturnCode, Checks &c) {
         const auto dl = r.Drain(kDlq);
         c.Expect(dl.size() == 1, std::to_string(dl.size()) + " dead letters, reason " + (dl.empty() ? "" : std::to_string(DlqReason(dl[0]))));
         if (dl.size() != 1) return;
         // 172 bytes of dead-letter header, 72 of extension and 7 of "grouped" make 251, so the
         // extension was changed in place and no second one was added. The group id is at 172 + 32
         // = 204.
         c.Expect(dl[0].data.size() == 172 + 72 + 7 && dl[0].data.compare(172 + 32, 24, Padded("GROUP-NO.SUCH.QUEUE", 24)) == 0,
                  "the destination's group id in the extension");
         c.Expect(dl[0].data.compare(172 + 72, 7, "grouped") == 0, "the data behind it");
       }},
      {"a list whose header claims more destinations than it holds is dead-lettered whole with 2135", nullptr,
       [](Rig &r, ScriptedPeer &p) {
         std::string m = ListMessage(kThree, KJPMRF_CORREL_ID, "whole");
         // The list header begins after the 428 bytes of transmission header and descriptor, and
         // its count of destinations is at 36. It goes from 3 to 4 while the lengths and the
         // records stay as they were, so the header contradicts itself.
         PutLe32(m, 428 + 36, 4);
         p.Send(r.Segment(1, rrtCF_FIRST | rrtCF_LAST | rrtCF_ANSWER, 0, m))
             .Expect("the answer", TypeAndFlags(rrtSEG_STATUS, rrtCF_DEAD_LETTERED))
             .Close();
       },
       [](Rig &r, ReturnCode, Checks &c) {
         for (const std::string &q : kThree) c.Expect(r.Drain(q).empty(), q + " got nothing");
         const auto dl = r.Drain(kDlq);
         // The data behind the dead-letter header begins with the list header, so the message was
         // kept as one and not split. None of the three good destinations may have received it
         // either.
         c.Expect(dl.size() == 1 && DlqReason(dl[0]) == rrsRC_DH_ERROR && dl[0].data.compare(172, 4, "DH  ") == 0,
                  "the list dead-lettered as it came");
       }},
  };
  return cases;
}

}  // namespace

// argv: the case's index. The receiver on this process's connection, the partner on a thread.
KJM_CHILD(receive) {
  // The argument must be an index into the table. It is used again below as part of the channel's
  // name, so case 7 runs on channel R1.7.
  const Case &k = Cases()[static_cast<size_t>(std::atoi(argv[1]))];
  Checks c;
  Rig r;
  // Exit codes 100 and 101 tell the parent that the case never got as far as its receiver.
  // Otherwise the exit code is the number of failed checks, so 0 means that the case passed.
  if (!r.Open(std::string(kChannel) + "." + argv[1])) return 100;
  // Each case starts from empty queues, whatever the one before left.
  for (const char *q : {kTarget, kFull, kReplies, kDlq, kClusterCommands}) (void)r.Drain(q);
  // These are the SPREAD queues that the list cases send to and count on. The higher numbers are
  // used by the cache case, which drains them itself.
  for (const std::string &q : kThree) (void)r.Drain(q);
  if (k.setup) k.setup(r);
  // Has to exist before the peer is started, because the peer connects to its port.
  channeltest::Listener listener;
  ScriptedPeer peer;
  peer.SetTimeout(20000);
  // Must come after Open and setup, since the segments are built now from the session's character
  // set and the Rig's unit of work id.
  k.script(r, peer);
  peer.Call(listener.port());
  if (!r.Accept(listener.Accept())) return 101;
  // Runs on this thread until the receiver's loop ends, while the partner's steps go on in the
  // other thread.
  const ReturnCode rc = rriReceiveData(&r.wa);
  // The join comes before the checks, so whatever the partner's functions wrote, such as the names
  // in gCached, is complete when it is read.
  const bool scripted = peer.Join();
  c.Expect(scripted, std::string(k.name) + ": the partner's script: " + peer.Failures());
  k.check(r, rc, c);
  if (c.failures != 0) std::fprintf(stderr, "in: %s\n", k.name);
  return c.failures;
}

// Used by two children. The second one opens the same channel name and so finds the
// synchronisation record that the killed one left.
constexpr char kKilledChannel[] = "RK";

// One batch committed, then the puts of a second one made and the process held until the parent kills it.
KJM_CHILD(killed_receiver) {
  Rig r;
  if (!r.Open(kKilledChannel)) return 100;
  channeltest::Listener listener;
  ScriptedPeer peer;
  // The answer to the second message shows that the batch of 1 and 2 is committed. Messages 3 and
  // 4 then go out without a request for an answer, so their puts stay open.
  peer.Send(r.Single(1, kTarget, "one")).Send(r.Single(2, kTarget, "two", rrtCF_ANSWER)).Expect("the answer", Answered());
  peer.Send(r.Single(3, kTarget, "three")).Send(r.Single(4, kTarget, "four"));
  // The echo of a heartbeat comes after the receiver has put what came before it.
  peer.Send(r.Bare(rrtSEG_HEARTBEAT, rrtCF_ANSWER)).Expect("the echo", TypeAndFlags(rrtSEG_HEARTBEAT, 0));
  // Signals the parent only once the echo has arrived. A signal any earlier could have the process
  // killed before messages 3 and 4 were put, and the test would show nothing.
  peer.Reply([](const std::vector<std::string> &) {
    kjmtest::ChildSignal("uncommitted");
    return std::string();
  });
  // Keeps the connection open. If the partner closed it, the receiver's loop could end by itself
  // before the kill, and the batch would be ended in the ordinary way.
  peer.Pause(60000);
  peer.Call(listener.port());
  if (!r.Accept(listener.Accept())) return 101;
  (void)rriReceiveData(&r.wa);
  return 102;  // the parent was to kill this process first
}

// After the kill: the partner asks about the committed batch (answer 0) and the lost one (0x02).
KJM_CHILD(resync_receiver) {
  Checks c;
  Rig r;
  if (!r.Open(kKilledChannel)) return 100;
  // Builds the question about a batch: the block's length at 28, counting itself, so 4 + 4 + 8 =
  // 16, then the sequence number at 32 and the unit of work id. The id equals that of the killed
  // process because every Rig starts with the same bytes.
  auto resync = [&r](uint32_t sequence) {
    std::string s = r.Header(rrtSEG_RESYNC, rrtCF_ANSWER);
    PutLe32(s, 28, 16);
    PutLe32(s, 32, sequence);
    s.append(reinterpret_cast<const char *>(r.luw), 8);
    return WithLength(s);
  };
  channeltest::Listener listener;
  ScriptedPeer peer;
  peer.Send(resync(2)).Expect("the committed batch", TypeAndFlags(rrtSEG_STATUS, 0));
  peer.Send(resync(4)).Expect("the lost batch", TypeAndFlags(rrtSEG_STATUS, rrtCF_ERROR_DATA)).Close();
  peer.Call(listener.port());
  if (!r.Accept(listener.Accept())) return 101;
  (void)rriReceiveData(&r.wa);
  const bool scripted = peer.Join();
  c.Expect(scripted, "the partner's script: " + peer.Failures());
  // Messages 3 and 4 had been put but not committed, so they have to be gone, while 1 and 2 are
  // still there in order. The record agrees with the queue in saying 2.
  const auto got = r.Drain(kTarget);
  c.Expect(got.size() == 2 && got[0].data == "one" && got[1].data == "two",
           std::to_string(got.size()) + " messages: only the committed batch");
  c.Expect(r.rec()->CommittedSequence == 2, "committed " + std::to_string(r.rec()->CommittedSequence));
  return c.failures;
}

// argv: "dlq" or "nodlq". The queues of the cases and the queue manager's dead-letter queue.
KJM_CHILD(prepare) {
  Application a;
  // The codes 10, 11 and 12 tell which step failed: connecting, naming the dead-letter queue or
  // disconnecting. The results of the definitions aren't tested here.
  if (a.Connect().compCode != 0) return 10;
  for (const char *q : {kTarget, kReplies}) (void)a.Define(q);
  (void)a.Define(kFull, {{15, 1}});
  for (int i = 1; i <= kSpread; ++i) (void)a.Define(Name("SPREAD", i));
  const bool dlq = std::string(argv[1]) == "dlq";
  // An empty name takes the dead-letter queue away, as one of the cases also does. The setting
  // belongs to the queue manager and so outlives this child.
  if (a.SetQMgr(KJCA_DEAD_LETTER_Q_NAME, dlq ? kDlq : "").compCode != 0) return 11;
  return a.Disconnect().compCode == 0 ? 0 : 12;
}

namespace {

class ReceivingAgent : public QueueManagerFixture {
 protected:
  // Waits for the child to end before it returns, so the children started through here run one
  // after the other and can share the queues.
  int RunChild(const std::string &name, const std::vector<std::string> &args) {
    Child child = Child::Start(name, args);
    return kjmtest::ExitCode(child.Wait());
  }
};

TEST_F(ReceivingAgent, EachCaseOfTheTableGivesItsAnswersQueuesAndRecord) {
  ExpectFfst("RM118001");  // the list whose group id has no place in its message
  Create();
  Start();
  // A failure here ends the test, because no case can work without the queues. The cases
  // themselves use EXPECT, so one that fails doesn't keep the rest from running.
  ASSERT_EQ(RunChild("prepare", {"dlq"}), 0);
  for (size_t i = 0; i < Cases().size(); ++i)
    EXPECT_EQ(RunChild("receive", {std::to_string(i)}), 0) << Cases()[i].name;
  End();
}

TEST_F(ReceivingAgent, AReceiverKilledInTheMiddleOfABatchKeepsOnlyTheCommittedBatchAndSaysSoAtTheResynchronisation) {
  Create();
  Start();
  AllowKilledQueueManagerReports();
  ASSERT_EQ(RunChild("prepare", {"dlq"}), 0);
  Child killed = Child::Start("killed_receiver", {});
  // Waits for the child's signal that the second batch has been put. Only then is the kill certain
  // to fall in the middle of a batch.
  ASSERT_TRUE(killed.WaitFor("uncommitted"));
  killed.Kill();
  // The killed process has to be gone before the next child opens the same channel and its record.
  killed.Wait();
  EXPECT_EQ(RunChild("resync_receiver", {}), 0);
  End();
}

}  // namespace

// ---- what a cluster receiver lets through to the repository manager ----

namespace cluster_check {

constexpr char kSelf[] = "QMA_2026-12-29_10.00.00";
constexpr int32_t kSelfCcsid = 819;

// A repository request built word by word, in little-endian or big-endian integers.
struct Request {
  // Has to be set before the first word is added, since words are swapped as they are written. The
  // test also takes the encoding of the descriptor from it.
  bool big = false;
  std::vector<uint8_t> bytes;
  // On the little-endian machine this assumes, 1 is stored as 01 00 00 00, and as 00 00 00 01 when
  // big is set. Only integers go through here; the text of strings isn't swapped.
  void Word(int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    if (big) u = __builtin_bswap32(u);
    const auto *p = reinterpret_cast<const uint8_t *>(&u);
    bytes.insert(bytes.end(), p, p + 4);
  }
  // Nine words, 36 bytes: the stated length is at 4, the code at 12 and the number of parameters
  // at 32. The stated values are written as given and not checked, so a case can make them
  // disagree with what follows.
  Request &Header(int32_t count, int32_t strucLength = 36, int32_t code = 1001) {
    for (int32_t v : {1, strucLength, 1, code, 1, 1, 0, 0, count}) Word(v);
    return *this;
  }
  // An integer parameter of four words, so its length is 16. It serves as something to step over
  // on the way to a string.
  Request &Int(int32_t id, int32_t value) {
    for (int32_t v : {3, 16, id, value}) Word(v);
    return *this;
  }
  // A string parameter with the bytes given, its lengths as given (stated, when not -1) or as they are.
  Request &Str(int32_t id, const std::string &text, int32_t ccsid = 0, int32_t stated = -1, int32_t strucLength = -1) {
    // Rounds up to a multiple of 4: 23 characters take 24 bytes and 48 take 48. The parameter is
    // 20 bytes longer than that, so a full name of 48 gives a length of 68.
    const int32_t padded = (static_cast<int32_t>(text.size()) + 3) / 4 * 4;
    for (int32_t v : {4, strucLength >= 0 ? strucLength : 20 + padded, id, ccsid,
                      stated != -1 ? stated : static_cast<int32_t>(text.size())})
      Word(v);
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.resize(bytes.size() + static_cast<size_t>(padded) - text.size(), 0);
    return *this;
  }
  Request &List(int32_t id, int32_t count, int32_t each, int32_t strucLength) {
    // Six words make 24 bytes, and blanks fill the rest up to strucLength, which must therefore be
    // at least 24. The size of the body follows from strucLength and not from count and each, so a
    // case can announce more strings than there is room for.
    for (int32_t v : {6, strucLength, id, 0, count, each}) Word(v);
    bytes.resize(bytes.size() + static_cast<size_t>(strucLength - 24), ' ');
    return *this;
  }
  // Called last, to drop bytes from the end while the counts and lengths already written keep
  // their values.
  Request &Cut(size_t length) {
    bytes.resize(length);
    return *this;
  }
};

std::string Ebcdic(const std::string &text) {
  std::string out;
  for (char c : text) {
    // The letters are in three separate runs, so one offset won't do: K becomes D2 and S becomes
    // E2, which isn't the value right after R's D9. Characters without a branch, blanks among
    // them, become 40, the EBCDIC blank.
    if (c >= 'A' && c <= 'I') out += static_cast<char>(0xC1 + (c - 'A'));
    else if (c >= 'J' && c <= 'R') out += static_cast<char>(0xD1 + (c - 'J'));
    else if (c >= 'S' && c <= 'Z') out += static_cast<char>(0xE2 + (c - 'S'));
    else if (c >= '0' && c <= '9') out += static_cast<char>(0xF0 + (c - '0'));
    else if (c == '_') out += static_cast<char>(0x6D);
    else if (c == '-') out += static_cast<char>(0x60);
    else if (c == '.') out += static_cast<char>(0x4B);
    else out += static_cast<char>(0x40);
  }
  return out;
}

struct Case {
  const char *name;
  Request request;
  // The expected result: 0 when the request may go to the repository manager, 2035 when it is
  // refused.
  int32_t reason;
  // Goes into the message's descriptor. It matters for a string parameter whose own character set
  // is 0, which is then read in the message's; the case with 500 here and 0 in the parameter
  // depends on that.
  int32_t msgCcsid = kSelfCcsid;
};

std::vector<Case> Cases() {
  const std::string self = kSelf, other = "QMC_2026-12-29_10.00.01";
  // The same name in two paddings to 48 bytes. Both, and the bare name, have to be recognised as
  // this queue manager's, so the comparison can't be one of raw bytes.
  const std::string blanks = Padded(self, 48), nuls = self + std::string(48 - self.size(), '\0');
  Request big;
  big.big = true;
  // A copy made before anything is added. The building functions change the object they are called
  // on, so using one object for both big-endian cases would put the second request behind the
  // first.
  Request bigSelf = big;
  // The malformed requests are a byte or a word off: a list of 2 strings of 48 needs 96 bytes
  // where 72 - 24 = 48 are present, a string of 52 doesn't fit a parameter of 68 that holds 48,
  // and a request of 36 + 68 = 104 bytes is cut to 96. With a parameter length of 0 a walk over
  // the parameters would never move on. Damage of this kind is refused, not passed over.
  return {
      {"another queue manager's origin", Request{}.Header(3).Str(5514, Padded(other, 48)).Int(5001, 7).List(5500, 1, 48, 72), 0},
      {"no origin at all", Request{}.Header(1).Int(5001, 7), 0},
      {"this queue manager's origin", Request{}.Header(2).Int(5001, 7).Str(5514, blanks), 2035},
      {"this queue manager's origin, NUL padded", Request{}.Header(1).Str(5514, nuls), 2035},
      {"this queue manager's origin, unpadded", Request{}.Header(1).Str(5514, self), 2035},
      {"this queue manager's origin after another's", Request{}.Header(2).Str(5514, Padded(other, 48)).Str(5514, blanks), 2035},
      {"a longer origin whose first 48 are this queue manager's", Request{}.Header(1).Str(5514, blanks + "XXXX"), 2035},
      {"an origin that only begins as this queue manager's", Request{}.Header(1).Str(5514, self + "9"), 0},
      {"this queue manager's origin in big-endian integers", bigSelf.Header(1).Str(5514, blanks), 2035},
      {"another's origin in big-endian integers", big.Header(1).Str(5514, Padded(other, 48)), 0},
      {"this queue manager's origin in EBCDIC", Request{}.Header(1).Str(5514, Ebcdic(blanks), 500), 2035},
      {"this queue manager's origin in the message's EBCDIC", Request{}.Header(1).Str(5514, Ebcdic(blanks)), 2035, 500},
      {"a local-only code", Request{}.Header(1, 36, 1022).Str(5514, Padded(other, 48)), 2035},
      {"a header of another length", Request{}.Header(1, 40).Str(5514, Padded(other, 48)), 2035},
      {"shorter than its header", Request{}.Header(0).Cut(20), 2035},
      {"a negative parameter count", Request{}.Header(-1), 2035},
      {"more parameters counted than sent", Request{}.Header(3).Str(5514, Padded(other, 48)), 2035},
      {"a parameter cut off before its length", Request{}.Header(2).Int(5001, 7).Str(5514, blanks).Cut(36 + 16 + 8), 2035},
      {"a parameter running past the end", Request{}.Header(1).Str(5514, blanks).Cut(36 + 60), 2035},
      {"a parameter length of 0", Request{}.Header(2).Str(5514, Padded(other, 48), 0, -1, 0).Str(5514, blanks), 2035},
      {"a parameter length not a multiple of 4", Request{}.Header(1).Str(5514, Padded(other, 48), 0, -1, 67), 2035},
      {"a string longer than its parameter", Request{}.Header(1).Str(5514, Padded(other, 48), 0, 52), 2035},
      {"a negative string length", Request{}.Header(1).Str(5514, Padded(other, 48), 0, -4), 2035},
      {"a string list longer than its parameter", Request{}.Header(1).List(5500, 2, 48, 72), 2035},
      {"a string list of a negative count", Request{}.Header(1).List(5500, -1, 48, 72), 2035},
  };
}

}  // namespace cluster_check

// Each request of the table, alone in storage of exactly its size, for the repository manager
// over a cluster receiver: delivered or refused with the reason the table gives. A read beyond a
// request's end shows under the address sanitizer.
TEST(ClusterCommandCheck, EachRequestOfTheTableIsDeliveredOrRefusedAsItSays) {
  using cluster_check::Request;
  using cluster_check::kSelfCcsid;
  const std::string selfId = Padded(cluster_check::kSelf, 48);
  const std::string queue = Padded(kClusterCommands, 48);
  for (cluster_check::Case &c : cluster_check::Cases()) {
    KJMD md = KJMD_DEFAULT;
    std::memcpy(md.Format, "KJADMIN ", 8);
    // Tells the check the byte order of the request's integers, so it has to follow the flag with
    // which the request was built.
    md.Encoding = c.request.big ? 0x111 : 0x222;
    md.CodedCharSetId = c.msgCcsid;
    // The request's own vector grew by appending and may have room to spare behind its end, where
    // a read too far could go unnoticed. The copy is made to leave none.
    std::vector<uint8_t> exact(c.request.bytes);
    exact.shrink_to_fit();
    const void *data = exact.empty() ? nullptr : exact.data();
    EXPECT_EQ(rriCheckClusterCommand(rrxCT_CLUSRCVR, queue.c_str(), &md, data, static_cast<int32_t>(exact.size()),
                                     selfId.c_str(), kSelfCcsid),
              c.reason)
        << c.name;
  }
  // Only a cluster receiver carries requests for the repository manager; other queues are not judged.
  Request sound;
  // The same request is delivered in the table, under "no origin at all". The 2035 expected below
  // can therefore come only from the channel's type.
  sound.Header(1).Int(5001, 7);
  KJMD md = KJMD_DEFAULT;
  std::memcpy(md.Format, "KJADMIN ", 8);
  EXPECT_EQ(rriCheckClusterCommand(rrxCT_RECEIVER, queue.c_str(), &md, sound.bytes.data(),
                                   static_cast<int32_t>(sound.bytes.size()), selfId.c_str(), kSelfCcsid),
            2035);
  Request claiming;
  // Names this queue manager as its origin, which the table shows to be refused on the command
  // queue. Here the queue is another one, so the content must not be looked at and the result is
  // 0.
  claiming.Header(1).Str(5514, selfId);
  EXPECT_EQ(rriCheckClusterCommand(rrxCT_CLUSRCVR, Padded("ARRIVALS", 48).c_str(), &md, claiming.bytes.data(),
                                   static_cast<int32_t>(claiming.bytes.size()), selfId.c_str(), kSelfCcsid),
            0);
}
