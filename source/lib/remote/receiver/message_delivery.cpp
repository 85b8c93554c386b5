/*
 * Delivery of received messages, dead-letter messages and exception reports
 * (message_delivery.h). Everything runs on the channel's thread over the work
 * area's own connection; the queue cache is its private storage. A put under
 * syncpoint is part of the batch's unit of work, which the confirmation
 * commits or the end of the session backs out; a crash between them leaves a
 * unit of work the queue manager backs out, so nothing is delivered twice.
 */
#include "receiver/message_delivery.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "code_page_conversion.h"
#include "dates.h"
#include "definitions/channel_definitions.h"
#include "definitions/definition_fields.h"
#include "exits/channel_exits.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "kjmcf.h"
#include "lqm/kernel/report_messages.h"
#include "private_storage.h"
#include "receiver/message_segments.h"
#include "processes.h"
#include "session/channel_session.h"
#include "status/channel_status_table.h"
#include "timing/channel_clock.h"
#include "trace.h"

namespace {

constexpr uint16_t kComponent = 20;
constexpr char kClusterCommandQueue[] = "SYSTEM.CLUSTER.COMMAND.QUEUE";
constexpr char kAdminFormat[] = "KJADMIN ";
// What one queue manager's repository sends another over a cluster channel.
constexpr int32_t kClusterCommands[] = {1000, 1001, 1002, 1003, 1004, 1005, 1016, 1017, 1021, 1023, 1026};
// The parameter naming the queue manager a cluster request comes from.
constexpr int32_t kOriginQMgrId = 5514;
constexpr int32_t kCommandHeader = 36;
// Reasons worth waiting for without a message-retry exit: the queue may take the message later.
constexpr int32_t kRetryReasons[] = {KJRC_PUT_INHIBITED, KJRC_RESOURCE_PROBLEM, KJRC_STORAGE_NOT_AVAILABLE,
                                     KJRC_Q_SPACE_NOT_AVAILABLE, KJRC_Q_FULL};
// A queue changed under an open handle is opened again, but not without end.
constexpr int kMaxReopens = 3;
constexpr int32_t kQueueDeleted = 2052;
constexpr int32_t kDlhAt = 256;
constexpr int32_t kDlhLength = kqiDLH_LENGTH;
constexpr int32_t kReportRetryNone = 0;
// The longest retry interval an exit may ask for, in milliseconds.
constexpr int32_t kMaxRetryInterval = 999999999;

static_assert(sizeof(KJDLH) == kqiDLH_LENGTH, "the kernel's dead-letter header");
static_assert(kDlhAt + kDlhLength == 428, "the dead-lettered data follows where a transmission header would end");

// The minimum length of the headers a report walk knows; any other "KJH" header needs its chain fields.
struct HeaderMinimum {
  // Eight characters plus the literal's NUL. header_minimum compares only the first eight,
  // trailing blanks included.
  char Format[9];
  int32_t Length;
};
constexpr HeaderMinimum kHeaderMinimums[] = {{"KJHMDE  ", 72}, {"KJHDIST ", 48}, {"KJHRF2  ", 36},
                                             {"KJHWIH  ", 120}};
constexpr int32_t kChainFields = 28;  // length at 8, encoding 12, CCSID 16, format 20-27

bool blank(const char *s) { return s[0] == ' ' || s[0] == '\0'; }

// Fills n bytes with blanks, then copies up to the first NUL or n characters, so the result has no
// terminator: "AB" into 4 bytes gives "AB" and two blanks. A null source leaves the field blank,
// which callers use to preset a name.
void padded(char *to, const char *from, size_t n) {
  std::memset(to, ' ', n);
  if (from == nullptr) return;
  size_t k = 0;
  while (k < n && from[k] != '\0') ++k;
  std::memcpy(to, from, k);
}

int32_t now_seconds() { return static_cast<int32_t>(rrxClockNowMs() / 1000); }

ChannelStatusEntry *status_entry(const ChannelWorkArea *wa) {
  return wa->Session != nullptr ? wa->Session->StatusEntry : nullptr;
}

QueueCache *cache_of(ChannelWorkArea *wa) { return static_cast<QueueCache *>(wa->OpenQueueCache); }

// Zeroing the slot is what frees it, and it also drops the retry interval remembered there. Once
// Hconn is -1 there is no handle to close. The outcome of the close is ignored because the slot is
// given up either way.
void close_entry(ChannelWorkArea *wa, QueueCacheEntry *e) {
  if (e->InUse && wa->Hconn != -1) {
    int32_t cc = 0, rs = 0;
    KJHOBJ h = e->Hobj;
    KJCLOSE(wa->Hconn, &h, KJCO_NONE, &cc, &rs);
  }
  std::memset(e, 0, sizeof *e);
}

// The user and security id belong to the key only for a context put, whose open is made with that
// user's authority. Two users putting to one queue under context therefore get separate entries.
// If they shared one, the second user's message would go through a handle opened for the first.
QueueCacheEntry *find_entry(QueueCache *c, const char *qn, const char *qm, bool context, const KJMD *md,
                            const uint8_t *sid) {
  for (QueueCacheEntry &e : c->Entries) {
    if (!e.InUse || std::memcmp(e.QName, qn, 48) != 0 || std::memcmp(e.QMgrName, qm, 48) != 0) continue;
    if (context && (std::memcmp(e.UserIdentifier, md->UserIdentifier, 12) != 0 ||
                    std::memcmp(e.SecurityId, sid, 40) != 0))
      continue;
    return &e;
  }
  return nullptr;
}

// Prefers a free slot and otherwise closes the entry with the lowest UseStamp. The stamp is a
// counter rather than a time, so uses within the same second still have an order. The slot comes
// back with InUse clear and counts as free until the caller sets it after a successful open.
QueueCacheEntry *victim(ChannelWorkArea *wa, QueueCache *c) {
  QueueCacheEntry *oldest = nullptr;
  for (QueueCacheEntry &e : c->Entries) {
    if (!e.InUse) return &e;
    if (oldest == nullptr || e.UseStamp < oldest->UseStamp) oldest = &e;
  }
  close_entry(wa, oldest);
  return oldest;
}

// rriAddMessage runs this after a put that worked. No timer does it, so on a quiet channel an idle
// handle can stay open until the next successful put or until rriFreeQueueArray.
void age_entries(ChannelWorkArea *wa, QueueCache *c) {
  const int32_t now = now_seconds();
  for (QueueCacheEntry &e : c->Entries)
    if (e.InUse && now - e.LastUsed > rrqIDLE_SECONDS) close_entry(wa, &e);
}

bool retry_reason(int32_t reason) {
  for (int32_t r : kRetryReasons)
    if (r == reason) return true;
  return false;
}

// Sleeps the interval with the channel shown paused.
void paused_sleep(ChannelWorkArea *wa, int32_t interval) {
  ChannelStatusEntry *s = status_entry(wa);
  uint8_t state = 0;
  if (s != nullptr) {
    state = s->Status.State;
    s->Status.State = rrxCS_PAUSED;
  }
  milliSleep(interval);
  // The old state comes back only if the entry still says paused, so a state written during the
  // sleep is not overwritten.
  if (s != nullptr && s->Status.State == rrxCS_PAUSED) s->Status.State = state;
}

// The message a retry exit sees: the transmission header and the data behind it, in one buffer.
struct WholeMessage {
  const void *header;
  const void *data;
  int32_t length;
};

// Repeats op as the message-retry exit decides: its failure is left in *exitFailure and ends the retries.
template <typename Op>
int32_t exit_retry(ChannelWorkArea *wa, QueueCacheEntry *entry, int32_t reason, Op op, const WholeMessage &m,
                   ReturnCode *exitFailure) {
  const ChannelDefinitionRecord *d = rriSessionDefinition(wa);
  // The exit works on its own copy of header and data, built once and handed over again before
  // each try. op keeps putting the caller's data, not this buffer. A negative data length counts
  // as none.
  const int32_t total = static_cast<int32_t>(rrmXQH_LENGTH) + std::max(m.length, 0);
  std::vector<uint8_t> whole(static_cast<size_t>(total));
  std::memcpy(whole.data(), m.header, rrmXQH_LENGTH);
  if (m.length > 0) std::memcpy(whole.data() + rrmXQH_LENGTH, m.data, static_cast<size_t>(m.length));
  while (reason != 0) {
    int32_t length = total, response = 0;
    // The interval offered to the exit is the one it last chose for this open queue, else the
    // channel definition's, else 0. While an open is being retried there is no entry yet, so each
    // round starts from the definition's value.
    int32_t interval = entry != nullptr && entry->RetryIntervalMs > 0 ? entry->RetryIntervalMs
                       : d != nullptr                                 ? d->MsgRetryInterval
                                                                      : 0;
    uint8_t *result = whole.data();
    // The exit is asked before every new try, with the reason of the latest failure. No count
    // limits the loop: it ends when op succeeds, the exit suppresses the function or the exit call
    // fails.
    const ReturnCode rc = rriCallMsgRetryExit(wa, total, &length, whole.data(), &result, reason, &response, &interval);
    if (rc != 0) {
      *exitFailure = wa->Error.Code != 0 ? wa->Error.Code : rc;
      return reason;
    }
    // Giving up returns the last reason and leaves *exitFailure alone, so rriAddMessage goes on to
    // the dead-letter queue where that is allowed. A failed exit call instead sets *exitFailure,
    // and rriAddMessage returns that code without dead-lettering.
    if (response == rrxXCC_SUPPRESS_FUNCTION) return reason;
    if (interval < 0 || interval > kMaxRetryInterval) {
      std::printf("Interval = %d\n", static_cast<int>(interval));
      interval = d != nullptr ? d->MsgRetryInterval : 0;
    }
    // Kept in the cache entry, so later retries on the same handle start from the exit's choice
    // until the entry is closed.
    if (entry != nullptr) entry->RetryIntervalMs = interval;
    paused_sleep(wa, interval);
    reason = op();
  }
  return reason;
}

// Repeats op while it fails with a reason worth waiting for, the channel shown paused during each sleep;
// with a message-retry exit, as the exit decides.
template <typename Op>
int32_t retry(ChannelWorkArea *wa, QueueCacheEntry *entry, int32_t reason, Op op, const WholeMessage &m,
              ReturnCode *exitFailure) {
  // The exit is offered any failing reason, whereas the loop below waits only for those in
  // kRetryReasons. Dead letters and exception reports are put without a transmission header, so
  // they do not reach the exit.
  const ChannelExitState *x = wa->Exits;
  if (x != nullptr && x->RetrySlot.Enabled && m.header != nullptr)
    return exit_retry(wa, entry, reason, op, m, exitFailure);
  const ChannelDefinitionRecord *d = rriSessionDefinition(wa);
  if (d == nullptr || d->MsgRetryCount <= 0) return reason;
  int32_t interval = d->MsgRetryInterval;
  if (entry != nullptr && entry->RetryIntervalMs > 0) interval = entry->RetryIntervalMs;
  // The count covers the tries after the first one. With MsgRetryCount 3 and an interval of 1000,
  // a full queue is tried at most four times over about three seconds. A reason outside the list
  // ends the loop early and is returned to the caller.
  for (int32_t i = 0; i < d->MsgRetryCount && retry_reason(reason); ++i) {
    paused_sleep(wa, interval);
    reason = op();
  }
  return reason;
}

// Besides recording the error, this sets QuiescingNoticed, after which opens and puts leave out
// their fail-if-quiescing options. The notice is therefore raised once, and later work on the
// channel, such as a dead letter, is not refused for the same cause.
ReturnCode quiescing(ChannelWorkArea *wa) {
  rriSetStopping(status_entry(wa));
  wa->QuiescingNoticed = 1;
  rrxError(&wa->Error, rrcI_QM_TERMINATING, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  return rrcI_QM_TERMINATING;
}

// One character attribute of the queue manager and, when asked, one integer attribute ahead of it.
ReturnCode inquire_qmgr(ChannelWorkArea *wa, int32_t selector, char out[48], int32_t intSelector = 0,
                        int32_t *intValue = nullptr) {
  KJOD od = KJOD_DEFAULT;
  od.ObjectType = KJOT_Q_MGR;
  std::memset(od.ObjectName, ' ', sizeof od.ObjectName);
  KJHOBJ h = 0;
  int32_t cc = 0, rs = 0;
  KJOPEN(wa->Hconn, &od, KJOO_INQUIRE, &h, &cc, &rs);
  if (cc == KJCC_FAILED) {
    rrxError(&wa->Error, rrcE_KJOPEN_FAILED, rs, 0, 48, wa->QMgrName, 0, nullptr, 0, nullptr);
    return rrcE_KJOPEN_FAILED;
  }
  int32_t selectors[2] = {intSelector, selector};
  // When an integer attribute is wanted its selector goes first in the array, and its value comes
  // back through intValue while the 48 characters go to out.
  if (intValue != nullptr)
    KJINQ(wa->Hconn, h, 2, selectors, 1, intValue, 48, out, &cc, &rs);
  else
    KJINQ(wa->Hconn, h, 1, &selector, 0, nullptr, 48, out, &cc, &rs);
  // The close has its own completion and reason, because the test below must still see the outcome
  // of the inquiry.
  int32_t ccClose = 0, rsClose = 0;
  KJCLOSE(wa->Hconn, &h, KJCO_NONE, &ccClose, &rsClose);
  if (cc == KJCC_FAILED) {
    rrxError(&wa->Error, rrcE_KJINC_FAILED, rs, 0, 48, wa->QMgrName, 0, nullptr, 0, nullptr);
    return rrcE_KJINC_FAILED;
  }
  return 0;
}

// Reads through memcpy because headers may lie at any alignment. Only the low four bits of the
// encoding matter: 0 and 2 take the bytes as they lie, while any other value, such as 1, reverses
// them, so 00 00 00 24 is read as 36 on a little-endian machine.
uint32_t read32(const uint8_t *p, int32_t encoding) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  const int32_t integers = encoding & 0xF;
  if (integers != 0 && integers != 2) v = __builtin_bswap32(v);
  return v;
}

// A connection made here is the one rriReleaseQMResources ends.
ReturnCode connect_once(ChannelWorkArea *wa, const char qm[48]) {
  if (wa->Hconn != -1) return 0;
  KJHCONN h = KJHC_UNUSABLE_HCONN;
  int32_t cc = 0, rs = 0;
  KJCONN(qm, &h, &cc, &rs);
  if (cc == KJCC_FAILED) {
    rrxError(&wa->Error, rrcE_KJCONN_FAILED, rs, 0, 48, qm, 0, nullptr, 0, nullptr);
    return rrcE_KJCONN_FAILED;
  }
  wa->Hconn = static_cast<int32_t>(h);
  // If the thread was already connected, the connection belongs to someone else. ConnectedHere
  // then stays 0 and rriReleaseQMResources leaves the connection open.
  wa->ConnectedHere = rs != KJRC_ALREADY_CONNECTED;
  return 0;
}

// Text as long as it is without its trailing blanks and NULs.
int32_t unpadded(const char *text, int32_t n) {
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\0')) --n;
  return n;
}

// Both sides are cut to their unpadded length first, so the comparison needs equal lengths as well
// as equal bytes: "QM1" does not match "QM10".
bool same_name(const char *text, int32_t n, const char self[48]) {
  n = unpadded(text, n);
  return n == unpadded(self, 48) && std::memcmp(text, self, static_cast<size_t>(n)) == 0;
}

// Whether a received origin names this queue manager, in its bytes as they came or as the
// repository manager gets them, converted to the queue manager's CCSID. Padding is not
// identity: the name with blanks or NULs behind it is the same name. A value that cannot be
// converted is taken for this queue manager's, since nothing tells it is not.
bool names_self(const uint8_t *value, int32_t n, int32_t ccsid, const char self[48], int32_t selfCcsid) {
  const auto *text = reinterpret_cast<const char *>(value);
  // Only the first 48 bytes are compared, the size of the identifier field on this side.
  n = std::min(n, 48);
  if (same_name(text, n, self)) return true;
  // Conversion is pointless when both CCSIDs are equal, since the raw bytes have just been
  // compared, and impossible when either one is unknown.
  if (ccsid <= 0 || selfCcsid <= 0 || ccsid == selfCcsid || n == 0) return false;
  char converted[4 * 48];
  uint32_t produced = sizeof converted;
  if (rrxFailed(xcsConvertString(static_cast<uint32_t>(ccsid), static_cast<uint32_t>(selfCcsid), text,
                              static_cast<uint32_t>(n), converted, &produced, xcsCONV_USE_DEFAULTS)))
    return true;
  // One character may take several bytes after conversion, hence the buffer of four times 48. The
  // comparison is again held to 48 bytes.
  return same_name(converted, static_cast<int32_t>(std::min<uint32_t>(produced, 48)), self);
}

// A format missing from the table still needs the 28 bytes that hold its length, encoding, CCSID
// and next format. Without them the walk could not step over the header.
int32_t header_minimum(const char *format) {
  for (const HeaderMinimum &m : kHeaderMinimums)
    if (std::memcmp(m.Format, format, 8) == 0) return m.Length;
  return kChainFields;
}

}  // namespace

// The session's own definition goes before the copy in its status entry. On null the callers here
// fall back: retry makes no further tries, and rriAddMessage finds no context authority in the
// definition.
extern "C" const ChannelDefinitionRecord *rriSessionDefinition(const ChannelWorkArea *wa) noexcept {
  const ChannelSession *s = wa->Session;
  if (s == nullptr) return nullptr;
  if (s->Definition != nullptr) return s->Definition;
  return s->StatusEntry != nullptr ? &s->StatusEntry->Status.Definition : nullptr;
}

extern "C" void milliSleep(int32_t milliseconds) noexcept {
  if (milliseconds > 0) rrxClockSleepMs(static_cast<uint64_t>(milliseconds));
}

// A return of 0 does not mean that a dead-letter queue exists. When none is defined the name is
// blank, so callers test it with blank().
extern "C" ReturnCode GetDLQName(ChannelWorkArea *wa, char name[48]) noexcept {
  std::memset(name, ' ', 48);
  return inquire_qmgr(wa, KJCA_DEAD_LETTER_Q_NAME, name);
}

// The name is read into a local field first, so a failed inquiry leaves wa->QMgrName as it was.
// inquire_qmgr also needs the old name for its error record.
extern "C" ReturnCode rrxQueryQMName(ChannelWorkArea *wa) noexcept {
  char name[48];
  const ReturnCode rc = inquire_qmgr(wa, KJCA_Q_MGR_NAME, name);
  if (rc == 0) std::memcpy(wa->QMgrName, name, 48);
  return rc;
}

extern "C" int32_t rriIsQtheDlq(ChannelWorkArea *wa, const char name[48]) noexcept {
  xtrFNC_ENTRY(KJFN_rriIsQtheDlq);
  char dlq[48];
  ChannelErrorRecord keep = wa->Error;
  const bool is = GetDLQName(wa, dlq) == 0 && !blank(dlq) && std::memcmp(dlq, name, 48) == 0;
  wa->Error = keep;  // a question, not a failure of the caller's operation
  xtrFNC_EXIT(KJFN_rriIsQtheDlq, is ? 1 : 0);
  return is ? 1 : 0;
}

extern "C" void rriFreeQueueArray(ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rriFreeQueueArray);
  if (QueueCache *c = cache_of(wa)) {
    for (QueueCacheEntry &e : c->Entries) close_entry(wa, &e);
    xcsFreeMem(kComponent, c);
    wa->OpenQueueCache = nullptr;
  }
  xtrFNC_EXIT(KJFN_rriFreeQueueArray, 0);
}

extern "C" void rriReleaseQMResources(ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rriReleaseQMResources);
  // The handles must be closed before the disconnect, because close_entry needs Hconn and skips
  // the close once it is -1.
  rriFreeQueueArray(wa);
  if (wa->ConnectedHere && wa->Hconn != -1) {
    int32_t cc = 0, rs = 0;
    KJHCONN h = wa->Hconn;
    KJDISC(&h, &cc, &rs);
    wa->Hconn = -1;
    wa->ConnectedHere = 0;
  }
  if (wa->StatusTable != nullptr) (void)rrxReleaseStatusTable(wa);
  xtrFNC_EXIT(KJFN_rriReleaseQMResources, 0);
}

extern "C" int32_t GetKJHdrsLen(const KJMD *msgDesc, int32_t dataLength, const void *data, int32_t extra) noexcept {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  char format[8];
  std::memcpy(format, msgDesc->Format, 8);
  int32_t encoding = msgDesc->Encoding;
  int64_t at = 0;
  if (dataLength < 0) dataLength = 0;
  // Follows the chain of headers. Each one gives its own length and the format and encoding of
  // what comes next, so the encoding must be replaced only after the current header's fields have
  // been read with the old one. The walk stops at the first format that does not begin with "KJH".
  while (std::memcmp(format, "KJH", 3) == 0) {
    const int64_t left = dataLength - at;
    if (left < kChainFields) break;
    const uint32_t length = read32(p + at + 8, encoding);
    // A header shorter than its minimum (a zero length above all) or longer than what is left ends the walk.
    if (length < static_cast<uint32_t>(header_minimum(format)) || length > static_cast<uint64_t>(left)) break;
    encoding = static_cast<int32_t>(read32(p + at + 12, encoding));
    std::memcpy(format, p + at + 20, 8);
    at += length;
  }
  // The result is the headers plus up to extra bytes of data, never more than the message holds.
  // One 200-byte header and an extra of 100 give 300 for a 1000-byte message, but 250 for a
  // 250-byte one.
  const int64_t total = at + (extra > 0 ? extra : 0);
  return total > dataLength ? dataLength : static_cast<int32_t>(total);
}

extern "C" int32_t rriIsClusterCommandQueue(const char qName[48]) noexcept {
  char name[48];
  padded(name, kClusterCommandQueue, 48);
  return std::memcmp(qName, name, 48) == 0 ? 1 : 0;
}

extern "C" ReturnCode rriQueryClusterSelf(ChannelWorkArea *wa, char qmgrId[48], int32_t *ccsid) noexcept {
  std::memset(qmgrId, ' ', 48);
  *ccsid = 0;
  if (ReturnCode rc = connect_once(wa, wa->QMgrName); rc != 0) return rc;
  return inquire_qmgr(wa, KJCA_Q_MGR_IDENTIFIER, qmgrId, KJIA_CODED_CHAR_SET_ID, ccsid);
}

extern "C" int32_t rriCheckClusterCommand(int32_t channelType, const char qName[48], const KJMD *msgDesc,
                                          const void *data, int32_t length, const char selfId[48],
                                          int32_t selfCcsid) noexcept {
  // Messages for other queues pass with 0 and are not looked at. For this queue the result is 0 or
  // a reason code, and the whole message is refused as soon as one part fails a test.
  if (!rriIsClusterCommandQueue(qName)) return 0;
  // Only another queue manager's repository, over a cluster channel, may talk to this one's.
  if (channelType != rrxCT_CLUSRCVR || std::memcmp(msgDesc->Format, kAdminFormat, 8) != 0 || data == nullptr ||
      length < kCommandHeader)
    return KJRC_NOT_AUTHORIZED;
  const auto *m = static_cast<const uint8_t *>(data);
  const int32_t encoding = msgDesc->Encoding;
  // Integers in the message are in the sender's byte order, which the descriptor's encoding names.
  // Offsets are 64-bit so that the additions below cannot wrap.
  auto at32 = [&](int64_t offset) { return static_cast<int32_t>(read32(m + offset, encoding)); };
  const int32_t command = at32(12);
  if (std::find(std::begin(kClusterCommands), std::end(kClusterCommands), command) == std::end(kClusterCommands))
    return KJRC_NOT_AUTHORIZED;
  // The walk starts right behind a header of exactly this length, so another stated length would
  // put the parameters elsewhere.
  if (at32(4) != kCommandHeader) return KJRC_NOT_AUTHORIZED;
  // The origin is what the repository manager believes a request's sender to be: one naming this
  // queue manager would pass for its own operator's. Every parameter is walked as the repository
  // manager walks it, so a request it could read differently, or not at all, is refused here.
  const int32_t count = at32(32);
  if (count < 0) return KJRC_NOT_AUTHORIZED;
  int64_t at = kCommandHeader;
  for (int32_t i = 0; i < count; ++i) {
    const int64_t left = length - at;
    // Twelve bytes hold the type, length and id that the next line reads.
    if (left < 12) return KJRC_NOT_AUTHORIZED;
    const int32_t type = at32(at), strucLength = at32(at + 4), id = at32(at + 8);
    // The fixed part of each parameter type, including its own count and length fields. Types not
    // named here are checked for the common 12 bytes only and then stepped over.
    const int32_t minimum = type == KJCFT_INTEGER || type == KJCFT_INTEGER_LIST ? 16
                            : type == KJCFT_STRING                              ? 20
                            : type == KJCFT_STRING_LIST                         ? 24
                                                                                : 12;
    // The minimum also keeps the walk moving, since a length of zero or below would leave it on
    // the same parameter or send it backwards.
    if (strucLength < minimum || strucLength % 4 != 0 || strucLength > left) return KJRC_NOT_AUTHORIZED;
    // What is left for the value after the fixed part. A string parameter of 68 bytes has room for
    // 48, so a stated string length of 49 is refused.
    const int64_t room = strucLength - minimum;
    if (type == KJCFT_STRING) {
      const int32_t n = at32(at + 16);
      if (n < 0 || n > room) return KJRC_NOT_AUTHORIZED;
      if (id == kOriginQMgrId) {
        const int32_t fieldCcsid = at32(at + 12);
        // A string with CCSID 0 takes that of the message descriptor.
        const int32_t ccsid = fieldCcsid != 0 ? fieldCcsid : msgDesc->CodedCharSetId;
        if (names_self(m + at + 20, n, ccsid, selfId, selfCcsid)) return KJRC_NOT_AUTHORIZED;
      }
    } else if (type == KJCFT_STRING_LIST) {
      // The product is formed in 64 bits. In 32 bits, 65536 strings of 65536 bytes would wrap to 0
      // and appear to fit.
      const int64_t n = at32(at + 16), each = at32(at + 20);
      if (n < 0 || each < 0 || n * each > room) return KJRC_NOT_AUTHORIZED;
    } else if (type == KJCFT_INTEGER_LIST) {
      const int64_t n = at32(at + 12);
      if (n < 0 || n * 4 > room) return KJRC_NOT_AUTHORIZED;
    }
    at += strucLength;
  }
  return 0;
}

// Finds or opens the queue in the cache, puts the message, and on failure reopens, retries or
// dead-letters it. A 0 therefore means that the message is dealt with, not that it reached its
// queue: it may lie on the dead-letter queue or have been discarded at its sender's request. A
// given completion code other than 0 stands in for the result of the first open. rriAddDLQMessage
// calls back into this method with the dead-letter queue as target, and in that role no failure is
// dead-lettered again.
extern "C" ReturnCode rriAddMessage(ChannelWorkArea *wa, int32_t target, int32_t dlqAllowed, const char qmName[48],
                                    const char qName[48], KJMD *md, const void *data, int32_t length,
                                    int32_t putAuthority, int32_t underSyncpoint, const void *xmitMessage,
                                    int32_t givenCompCode, int32_t givenReason) noexcept {
  xtrFNC_ENTRY(KJFN_rriAddMessage);
  ReturnCode rc = 0;
  ReturnCode exitFailure = 0;
  const WholeMessage whole{xmitMessage, data, length};
  char qn[48], qm[48];
  uint8_t sid[40] = {};
  const ChannelDefinitionRecord *d = rriSessionDefinition(wa);
  // Context authority means opening with the user named in the message's descriptor. It applies
  // when the caller asks for it or when the caller defers to the channel and the definition says
  // so, and only with a session.
  const bool context = wa->Session != nullptr &&
                       (putAuthority == rrqAUTH_CONTEXT ||
                        (putAuthority == rrqAUTH_CHANNEL && d != nullptr && d->PutAuthority == rrqAUTH_CONTEXT));
  const bool toQueue = target == rrqTARGET_QUEUE;
  QueueCache *c = cache_of(wa);
  padded(qm, nullptr, 48);
  if (qmName != nullptr) std::memcpy(qm, qmName, 48);
  padded(qn, nullptr, 48);
  if (qName != nullptr) std::memcpy(qn, qName, 48);
  if (c == nullptr) {
    if (xcsGetMemT(kComponent, xtrFID_INDEX(KJFN_rriAddMessage), sizeof(QueueCache), &c) != 0 || c == nullptr) {
      rrxError(&wa->Error, rrcE_ALLOCATE_FAILED, static_cast<int32_t>(sizeof(QueueCache)), 0, 0, nullptr, 0,
               nullptr, 0, nullptr);
      rc = rrcE_ALLOCATE_FAILED;
      goto done;
    }
    std::memset(c, 0, sizeof *c);
    std::memcpy(c->StrucId, "RQCA", 4);
    wa->OpenQueueCache = c;
  }
  if ((rc = connect_once(wa, qm)) != 0) goto done;
  // For this target the caller's queue name is ignored and the connected queue manager is asked
  // each time. The queue manager name is then blanked, so the queue resolves locally.
  if (target == rrqTARGET_DLQ) {
    if ((rc = GetDLQName(wa, qn)) != 0) goto done;
    if (blank(qn)) {
      rrxError(&wa->Error, rrcE_NO_DLQ, 0, 0, 48, wa->QMgrName, 0, nullptr, 0, nullptr);
      rc = rrcE_NO_DLQ;
      goto done;
    }
    padded(qm, nullptr, 48);
  }
  if (context) rriSecurityIdFromToken(md->AccountingToken, sid);
  for (int reopens = 0;; ++reopens) {
    QueueCacheEntry *e = find_entry(c, qn, qm, context, md, sid);
    if (e == nullptr) {
      e = victim(wa, c);
      KJOD od = KJOD_DEFAULT;
      od.Version = context ? KJOD_VERSION_3 : KJOD_VERSION_1;
      std::memcpy(od.ObjectName, qn, 48);
      std::memcpy(od.ObjectQMgrName, qm, 48);
      int32_t options = KJOO_OUTPUT | KJOO_BIND_NOT_FIXED | KJOO_SET_ALL_CONTEXT;
      if (context) {
        options |= KJOO_ALTERNATE_USER_AUTHORITY;
        std::memcpy(od.AlternateUserId, md->UserIdentifier, 12);
        std::memcpy(od.AlternateSecurityId, sid, 40);
      }
      if (!wa->QuiescingNoticed) options |= KJOO_FAIL_IF_QUIESCING;
      auto open = [&]() -> int32_t {
        // The given outcome stands for the first open only: a retry opens for real.
        if (givenCompCode != 0) {
          givenCompCode = 0;
          return givenReason;
        }
        KJHOBJ h = 0;
        int32_t cc = 0, rs = 0;
        KJOPEN(wa->Hconn, &od, options, &h, &cc, &rs);
        // A missing base queue behind an alias is reported as an unknown object, and that is the
        // reason the dead-letter header and the exception report will carry.
        if (cc == KJCC_FAILED) return rs == KJRC_UNKNOWN_ALIAS_BASE_Q ? KJRC_UNKNOWN_OBJECT_NAME : rs;
        e->Hobj = h;
        return 0;
      };
      int32_t reason = open();
      if (reason == KJRC_Q_MGR_QUIESCING) {
        rc = quiescing(wa);
        goto done;
      }
      // The entry is passed as null because the slot is not open yet and must not remember an
      // interval.
      if (reason != 0 && toQueue && dlqAllowed) reason = retry(wa, nullptr, reason, open, whole, &exitFailure);
      if (exitFailure != 0) {
        std::memset(e, 0, sizeof *e);
        rc = exitFailure;
        goto done;
      }
      if (reason != 0) {
        std::memset(e, 0, sizeof *e);
        if (toQueue && dlqAllowed) {
          ChannelErrorRecord keep = wa->Error;
          const ReturnCode dead = rriAddDLQMessage(wa, qm, qn, md, data, length, reason, underSyncpoint);
          // A dead letter that worked counts as success, so the error record from before is put
          // back and rc stays 0.
          if (dead == 0) {
            wa->Error = keep;
            goto done;
          }
          // Without a dead-letter queue that is the failure the batch stops with, as for a failed put.
          if (dead == rrcE_NO_DLQ) {
            rc = dead;
            goto done;
          }
          (void)rrxReportError(wa->Subpool, &wa->Error, 0);
        }
        char user[13] = {};
        std::memcpy(user, md->UserIdentifier, 12);
        // The dead-letter queue is named without a queue manager: the message names this one.
        const char *where = rriBlank(qm, 48) ? wa->QMgrName : qm;
        rrxError(&wa->Error, rrcE_KJOPEN_FAILED_AUTH, reason, 0, -1, user, 48, qn, 48, where);
        rc = rrcE_KJOPEN_FAILED_AUTH;
        goto done;
      }
      e->InUse = 1;
      std::memcpy(e->QName, qn, 48);
      std::memcpy(e->QMgrName, qm, 48);
      std::memcpy(e->UserIdentifier, md->UserIdentifier, 12);
      std::memcpy(e->SecurityId, sid, 40);
      givenCompCode = 0;  // the given outcome stood for this open only
    }
    // LastUsed serves age_entries and the stamp serves victim. Both are set before the put, so a
    // failed put counts as a use too.
    e->LastUsed = now_seconds();
    e->UseStamp = ++c->Stamp;
    KJPMO pmo = KJPMO_DEFAULT;
    pmo.Version = KJPMO_VERSION_2;
    pmo.Options = (underSyncpoint ? KJPMO_SYNCPOINT : KJPMO_NO_SYNCPOINT) | KJPMO_SET_ALL_CONTEXT;
    if (!wa->QuiescingNoticed) pmo.Options |= KJPMO_FAIL_IF_QUIESCING;
    auto put = [&]() -> int32_t {
      int32_t cc = 0, rs = 0;
      KJPUT(wa->Hconn, e->Hobj, md, &pmo, length, const_cast<void *>(data), &cc, &rs);
      return cc == KJCC_FAILED ? rs : 0;
    };
    int32_t reason = put();
    if (reason == 0) {
      age_entries(wa, c);
      goto done;
    }
    // The handle no longer matches the queue, so the entry is closed and the loop opens the queue
    // again. With kMaxReopens at 3 a queue that keeps changing gets four puts, after which the
    // reason is treated like any other failure.
    if ((reason == KJRC_OBJECT_CHANGED || reason == KJRC_HANDLE_NOT_AVAILABLE || reason == kQueueDeleted) &&
        reopens < kMaxReopens) {
      close_entry(wa, e);
      continue;
    }
    if (reason == KJRC_Q_MGR_QUIESCING) {
      rc = quiescing(wa);
      goto done;
    }
    if (toQueue) reason = retry(wa, e, reason, put, whole, &exitFailure);
    if (exitFailure != 0) {
      close_entry(wa, e);
      rc = exitFailure;
      goto done;
    }
    if (reason == 0) {
      age_entries(wa, c);
      goto done;
    }
    // Must come before the dead-letter put, which works on the same cache and may take over this
    // very slot. It also makes the next message for this queue open it afresh. e is not used after
    // this.
    close_entry(wa, e);
    if (toQueue && dlqAllowed) {
      ChannelErrorRecord keep = wa->Error;
      if (rriAddDLQMessage(wa, qm, qn, md, data, length, reason, underSyncpoint) == 0) {
        wa->Error = keep;
        goto done;
      }
    }
    // A dead-letter put that failed keeps its own code in the record (no dead-letter queue, above all).
    rrxError(&wa->Error, rrcE_KJPUT_FAILED, reason, 0, 48, qn, 48, qm, 0, nullptr);
    rc = wa->Error.Code != 0 ? wa->Error.Code : rrcE_KJPUT_FAILED;
    goto done;
  }
done:
  xtrFNC_EXIT(KJFN_rriAddMessage, rc);
  return rc;
}

extern "C" void rriProgramName(char program[28]) noexcept {
  char name[64] = {};
  if (xihQueryProgramName(name, sizeof name, 0) != 0) std::memcpy(name, "akjrrmfa", 8);
  padded(program, name, 28);
}

// Encoding, CCSID and format are taken from the original descriptor because they describe the data
// behind this header. The caller then makes the outer descriptor describe the header itself.
extern "C" void rriFillDeadLetterHeader(KJDLH *h, const char qmName[48], const char queueName[48], const KJMD *md,
                                        int32_t reason) noexcept {
  std::memcpy(h->StrucId, "DLH ", 4);
  h->Version = 1;
  h->Reason = reason;
  padded(h->DestQName, nullptr, 48);
  if (queueName != nullptr) std::memcpy(h->DestQName, queueName, 48);
  padded(h->DestQMgrName, nullptr, 48);
  if (qmName != nullptr) std::memcpy(h->DestQMgrName, qmName, 48);
  h->Encoding = md->Encoding;
  h->CodedCharSetId = md->CodedCharSetId;
  std::memcpy(h->Format, md->Format, 8);
  h->PutApplType = KJAT_UNIX;
  rriProgramName(h->PutApplName);
  (void)xcsQueryPutDateTime(h->PutDate, h->PutTime);
}

// Puts the message on the dead-letter queue first and only then sends the exception report, so no
// report goes out for a message that could not be stored. Both puts use the same syncpoint setting
// and belong to one unit of work when it is on.
extern "C" ReturnCode rriAddDLQMessage(ChannelWorkArea *wa, const char qmName[48], const char queueName[48],
                                       const KJMD *descriptor, const void *data, int32_t length, int32_t reason,
                                       int32_t underSyncpoint) noexcept {
  xtrFNC_ENTRY(KJFN_rriAddDLQMessage);
  ReturnCode rc = 0;
  uint8_t *buffer = nullptr;
  if (length < 0) length = 0;
  KJMD md = KJMD_DEFAULT;
  if (descriptor != nullptr) md = *descriptor;
  // A version 1 descriptor has no group id, so whatever lies in those bytes is cleared.
  if (md.Version < KJMD_VERSION_2) std::memset(md.GroupId, 0, sizeof md.GroupId);
  char program[28];
  rriProgramName(program);
  // A sender that asked for discard gets no dead letter, but the report below is still sent if
  // requested.
  if ((md.Report & KJRO_DISCARD_MSG) == 0) {
    if (xcsGetMemT(kComponent, xtrFID_INDEX(KJFN_rriAddDLQMessage), static_cast<uint32_t>(428 + length), &buffer) !=
            0 ||
        buffer == nullptr) {
      rrxError(&wa->Error, rrcE_ALLOCATE_FAILED, 428 + length, 0, 0, nullptr, 0, nullptr, 0, nullptr);
      rc = rrcE_ALLOCATE_FAILED;
      goto done;
    }
    KJDLH h;
    rriFillDeadLetterHeader(&h, qmName, queueName, &md, reason);
    // The header goes at 256 and the data behind it at 428, and the put starts at the header. A
    // 1000-byte message takes a buffer of 1428 bytes and is put as 172 + 1000 = 1172.
    std::memcpy(buffer + kDlhAt, &h, sizeof h);
    if (length > 0) std::memcpy(buffer + 428, data, static_cast<size_t>(length));
    KJMD dl = md;
    // The outer descriptor now describes the dead-letter header, written in this machine's native
    // encoding. The original format survives inside that header.
    std::memcpy(dl.Format, KJFMT_DEAD_LETTER_HEADER, 8);
    dl.Encoding = KJENC_NATIVE;
    dl.CodedCharSetId = 0;
    rc = rriAddMessage(wa, rrqTARGET_DLQ, 0, qmName, nullptr, &dl, buffer + kDlhAt, kDlhLength + length,
                       rrqAUTH_DEFAULT, underSyncpoint, nullptr, 0, 0);
    if (rc != 0) goto done;
    // Set only after the put has worked, so the session does not count a failed or discarded
    // message as dead-lettered.
    if (wa->Session != nullptr) wa->Session->DeadLettered = 1;
  }
  if ((md.Report & KJRO_EXCEPTION) != 0) {
    // Each request is compared with its whole mask, the widest first, because the options share
    // bits. A plain exception request carries no data; the middle one carries the headers plus 100
    // bytes.
    int32_t carried = 0;
    if ((md.Report & KJRO_EXCEPTION_WITH_FULL_DATA) == KJRO_EXCEPTION_WITH_FULL_DATA)
      carried = length;
    else if ((md.Report & KJRO_EXCEPTION_WITH_DATA) == KJRO_EXCEPTION_WITH_DATA)
      carried = GetKJHdrsLen(&md, length, data, 100);
    KJMD r = KJMD_DEFAULT;
    std::memcpy(r.Format, md.Format, 8);
    r.MsgType = KJMT_REPORT;
    // The report asks for no reports itself. If its own put fails it is dead-lettered through this
    // same method, and the chain ends there.
    r.Report = KJRO_NONE;
    r.Expiry = KJEI_UNLIMITED;
    r.Feedback = reason;
    r.PutApplType = KJAT_UNIX;
    r.Encoding = md.Encoding;
    r.CodedCharSetId = md.CodedCharSetId;
    r.Priority = md.Priority;
    r.Persistence = md.Persistence;
    padded(r.ReplyToQ, nullptr, 48);
    padded(r.ReplyToQMgr, nullptr, 48);
    if ((md.Report & KJRO_PASS_MSG_ID) != 0) std::memcpy(r.MsgId, md.MsgId, 24);
    else std::memset(r.MsgId, 0, 24);
    // Unless the sender wants its correlation id passed on, the report carries the original
    // message id here, which is how the sender matches the report to its message.
    std::memcpy(r.CorrelId, (md.Report & KJRO_PASS_CORREL_ID) != 0 ? md.CorrelId : md.MsgId, 24);
    std::memcpy(r.UserIdentifier, md.UserIdentifier, 12);
    std::memcpy(r.AccountingToken, md.AccountingToken, 32);
    std::memcpy(r.ApplIdentityData, md.ApplIdentityData, 32);
    std::memcpy(r.PutApplName, program, 28);
    (void)xcsQueryPutDateTime(r.PutDate, r.PutTime);
    rc = rriAddMessage(wa, rrqTARGET_QUEUE, 1, md.ReplyToQMgr, md.ReplyToQ, &r, data, carried, rrqAUTH_DEFAULT,
                       underSyncpoint, nullptr, kReportRetryNone, 0);
  }
done:
  if (buffer != nullptr) xcsFreeMem(kComponent, buffer);
  xtrFNC_EXIT(KJFN_rriAddDLQMessage, rc);
  return rc;
}

// Rebuilds a security identifier from an accounting token, leaving 40 zero bytes when the token
// does not hold one. A token length of 22 gives an identifier length of 29, with 20 bytes copied
// from token offset 3 to offset 10.
extern "C" void rriSecurityIdFromToken(const uint8_t token[32], uint8_t sid[40]) noexcept {
  std::memset(sid, 0, 40);
  const uint8_t length = token[0];
  // The last token byte must be 11, the mark rriTokenFromSecurityId writes. At most 30 keeps the
  // copied tail within token bytes 3 to 30, just short of that mark.
  if (token[31] != 11 || length < 3 || length > 30) return;
  // Counts what follows this byte: the type, two bytes from the token, the six authority bytes and
  // a tail of length - 2.
  sid[0] = static_cast<uint8_t>(length + 7);
  sid[1] = 1;
  sid[2] = token[1];
  sid[3] = token[2];
  static constexpr uint8_t kAuthority[6] = {0, 0, 0, 0, 0, 5};
  std::memcpy(sid + 4, kAuthority, 6);
  std::memcpy(sid + 10, token + 3, length - 2u);
}

// The reverse of rriSecurityIdFromToken: a length of 29 becomes 22 with a 20-byte tail. Byte 1 and
// the authority in bytes 4 to 9 are not carried, since the other direction writes them as
// constants. Returns 0 with a zeroed token when the length is out of range.
extern "C" int32_t rriTokenFromSecurityId(const uint8_t securityId[40], uint8_t token[32]) noexcept {
  std::memset(token, 0, 32);
  const uint8_t length = securityId[0];
  // From 11 on there are at least two tail bytes, and 39 is all the 40-byte field can hold after
  // its length byte.
  if (length < 11 || length > 39) return 0;
  token[0] = static_cast<uint8_t>(length - 7);
  token[1] = securityId[2];
  token[2] = securityId[3];
  // The token's last byte says what it holds; the identifier's tail fills what is before it.
  const size_t tail = length - 9u < 28u ? length - 9u : 28u;
  std::memcpy(token + 3, securityId + 10, tail);
  token[31] = 11;
  return 1;
}
