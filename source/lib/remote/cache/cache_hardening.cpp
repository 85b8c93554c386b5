/*
 * Hardening the cluster cache to SYSTEM.CLUSTER.REPOSITORY.QUEUE and
 * restoring it from there (cache_records.h).
 *
 * Records: persistent messages on the repository queue, told apart by their
 * correlation identifier: checkpoint messages (many cache records packed on
 * 4-byte boundaries), object records (one record each, the latest change of
 * one object, whose message identifier the object's header keeps), and the
 * repository manager's named records. A cache record is a 4-byte header
 * (16-bit length including it, action code, 0), the object's body, and for
 * 'A' and 'C' a count and the object's cluster records.
 *
 * Locks: none here. Only the owner writes and removes these messages, in its
 * one thread, under syncpoint on its connection; the restore runs while
 * header flag 0x1 keeps the adds from writing records.
 *
 * What is read back is checked against the message it came from: a record
 * whose length, tail or count does not fit stops the restore with
 * 0x20009421 and a report, and a zero length ends the walk instead of
 * looping on it.
 */
#include "cache/cache_records.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "cache/cache_internal.h"
#include "ffst.h"
#include "kjmc.h"
#include "kjmcf.h"
#include "trace.h"

namespace {

// Each identifier below is 24 characters plus the terminator, because the code copies exactly 24
// bytes into CorrelId. The named prefix is 16 characters, which leaves 8 for the record name in
// named_id.
constexpr const char *kRepositoryQueue = "SYSTEM.CLUSTER.REPOSITORY.QUEUE";
constexpr const char *kCommandQueue = "SYSTEM.CLUSTER.COMMAND.QUEUE";
constexpr char kCheckpointId[] = "CACHE_CHECKPOINT_RECORD ";
constexpr char kObjectId[] = "CACHE_OBJECT_RECORD     ";
constexpr char kNamedPrefix[] = "CACHE_RECORD    ";
static_assert(sizeof kCheckpointId == 25 && sizeof kObjectId == 25 && sizeof kNamedPrefix == 17);
constexpr uint32_t kCheckpointBuffer = 100000;
// Accepting truncation lets remove_message pass a zero-length buffer: the message leaves the queue
// without its data being copied.
constexpr int32_t kRemoveOptions = KJGMO_SYNCPOINT | KJGMO_ACCEPT_TRUNCATED_MSG;  // 66
static_assert(kRemoveOptions == 66);
// 2010 does not come from a queue call here. harden_object and Checkpoint::add report it
// themselves when a record is too long for its 16-bit length field.
constexpr int32_t kNoMessage = 2033, kTruncated = 2080, kTruncatedAccepted = 2079, kDataLength = 2010;
constexpr uint32_t kRecordHeader = sizeof(CacheRecordHeader);
constexpr uint32_t kClusterRecord = sizeof(ClusterRecord);
constexpr uint32_t kDumpLength = 200;
constexpr ReturnCode kRestoreReport = rrcE_INVALID_ACTION_CODE;

// A handle may have no cache header yet, so the pointer is tested before rfi::debug reads through
// it.
bool debug(CacheHandle *h) { return h->Header != nullptr && rfi::debug(h->Header); }
void say(CacheHandle *h, const char *text) {
  if (debug(h)) {
    std::fputs(text, stdout);
    std::fflush(stdout);
  }
}

bool zeros(const uint8_t *p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// Records the failed call in the work area and hands rc straight back, so a caller can report and
// return in one statement.
ReturnCode queue_failure(ChannelWorkArea *wa, ReturnCode rc, int32_t reason, int32_t compCode) {
  rrxError(&wa->Error, rc, reason, compCode, -1, kRepositoryQueue, 48, wa->QMgrName, 0, nullptr);
  return rc;
}

// The object header in front of a body, by the kind the action names.
uint8_t *identity_of(void *body, char action) {
  switch (action) {
    case 'A':
    case 'B': return rfi::object(static_cast<rfxCLUSTER_Q_MGR *>(body))->Identity;
    case 'C':
    case 'D': return rfi::object(static_cast<rfxCLUSTER_Q *>(body))->Identity;
    default: return rfi::object(static_cast<CLSUB *>(body))->Identity;
  }
}

// Must agree with the body size check_record works out when the record is read back. A queue
// manager body is the fixed structure plus TailLength bytes, a queue body has a fixed size, and a
// subscription's own Length already covers its fixed part.
uint32_t body_length(const void *body, char action) {
  switch (action) {
    case 'A':
    case 'B': return sizeof(rfxCLUSTER_Q_MGR) + static_cast<const rfxCLUSTER_Q_MGR *>(body)->TailLength;
    case 'C':
    case 'D': return sizeof(rfxCLUSTER_Q);
    default: return static_cast<const CLSUB *>(body)->Length;
  }
}

// Action codes come in pairs: 'A', 'C' and 'E' are adds of a queue manager, a queue and a
// subscription, while 'B', 'D' and 'F' are the matching deletes (see restore_record). Only the
// first two adds carry a count and cluster records.
bool with_records(char action) { return action == 'A' || action == 'C'; }
// record_length and build_record both filter with this test. If one of them counted a record the
// other skipped, the length in the header would no longer match the bytes written.
bool stored(const ClusterRecord *r) { return (rfi::load(r->State) & rfxSTATE_GONE) == 0; }

// Call this only when with_records(action) holds: anything other than 'A' is read as a queue body.
ClusterRecord *first_of(void *body, char action) {
  if (action == 'A') {
    auto *b = static_cast<rfxCLUSTER_Q_MGR *>(body);
    return rfi::first_record(&b->Wdr, b->Wdr.ClusterRecOffset);
  }
  auto *b = static_cast<rfxCLUSTER_Q *>(body);
  return rfi::first_record(&b->Wqr, b->Wqr.ClusterRecOffset);
}

// Computed in 64 bits so that callers can compare it with UINT16_MAX before narrowing. An 'A'
// record with two stored cluster records takes 4 + body + 4 + 2 * sizeof(ClusterRecord). The chain
// must not change between this call and build_record, which writes without checking the space
// again.
uint64_t record_length(void *body, char action) {
  uint64_t n = kRecordHeader + body_length(body, action);
  if (!with_records(action)) return n;
  n += 4;
  for (ClusterRecord *r = first_of(body, action); r != nullptr; r = rfi::next_record(r))
    if (stored(r)) n += kClusterRecord;
  return n;
}

// Builds the record at out (length bytes, from record_length); every cluster record it writes
// should have a state of 1 to 15, another is reported and written as it is.
void build_record(void *body, char action, uint8_t *out, uint32_t length) {
  // The narrowing here relies on the caller having refused lengths above 65535.
  CacheRecordHeader header = {static_cast<uint16_t>(length), action, 0};
  std::memcpy(out, &header, sizeof header);
  const uint32_t b = body_length(body, action);
  std::memcpy(out + kRecordHeader, body, b);
  if (action == 'A' || action == 'B') {
    auto *copy = reinterpret_cast<rfxCLUSTER_Q_MGR *>(out + kRecordHeader);
    // The offset only has meaning inside the running cache, so the stored copy gets 0. The edit is
    // made in the output buffer; the cached object keeps its chain, which first_of still has to
    // walk below.
    copy->Wdr.ClusterRecOffset = 0;
    if (action == 'A') {
      copy->Wdr.ChannelState = 0;
      copy->ChlSeq = 0;
    }
  } else if (action == 'C' || action == 'D') {
    reinterpret_cast<rfxCLUSTER_Q *>(out + kRecordHeader)->Wqr.ClusterRecOffset = 0;
  }
  if (!with_records(action)) return;
  // Cluster records start 4 bytes past the body. The gap is for the count, which is known only
  // after the walk and is filled in last.
  uint8_t *at = out + kRecordHeader + b + 4;
  uint32_t n = 0;
  for (ClusterRecord *r = first_of(body, action); r != nullptr; r = rfi::next_record(r)) {
    if (!stored(r)) continue;
    // Works on a local copy so that clearing Next, a link within the cache, does not cut the live
    // chain.
    ClusterRecord copy;
    std::memcpy(&copy, r, sizeof copy);
    copy.Next = 0;
    if (copy.State < 1 || copy.State > 15) {
      DumpTripletList *dumps = nullptr;
      xcsBuildDumpPtr(&dumps, xcsDUMP_NEW, "Invalid ClqMgr Cluster CacheFlags", &copy, sizeof copy);
      xcsFFST(rfi::kComponent, xtrFID_INDEX(KJFN_rfiHardenObject), 1, rrcE_REPOSITORY_ERROR,
              xcsInserts(copy.State, 0), dumps, 0, 0);
    }
    std::memcpy(at, &copy, sizeof copy);
    at += sizeof copy;
    ++n;
  }
  std::memcpy(out + kRecordHeader + b, &n, 4);
}

// The reference to a 25-byte array makes the compiler reject an identifier of any other size. The
// 24 characters are copied and the terminator is left behind.
KJMD record_descriptor(const char (&correl)[25]) {
  KJMD md = KJMD_DEFAULT;
  md.Version = KJMD_VERSION_2;
  md.MsgType = KJMT_DATAGRAM;
  std::memcpy(md.Format, KJFMT_NONE, sizeof md.Format);
  md.Encoding = 546;
  md.Persistence = KJPER_PERSISTENT;
  std::memset(md.MsgId, 0, sizeof md.MsgId);
  std::memcpy(md.CorrelId, correl, sizeof md.CorrelId);
  return md;
}

// Puts one persistent message under syncpoint; its new message identifier in *msgId when asked.
ReturnCode put_message(ChannelWorkArea *wa, CacheHandle *h, const char (&correl)[25], const void *data,
                       uint32_t length, uint8_t *msgId) {
  KJMD md = record_descriptor(correl);
  KJPMO pmo = KJPMO_DEFAULT;
  pmo.Options = KJPMO_SYNCPOINT;
  int32_t cc = 0, reason = 0;
  KJPUT(wa->Hconn, h->RepositoryQueue, &md, &pmo, static_cast<int32_t>(length), const_cast<void *>(data), &cc,
        &reason);
  if (cc == KJCC_FAILED) return queue_failure(wa, rrcE_KJPUT_FAILED, reason, cc);
  // harden_object keeps this identifier in the object's header, as the key for removing the record
  // later. Checkpoints and named records pass null because they are found by correlation
  // identifier.
  if (msgId != nullptr) std::memcpy(msgId, md.MsgId, sizeof md.MsgId);
  return 0;
}

// Takes one message off the queue under syncpoint, by message or correlation identifier; the
// reason of the get in *reason (0, 2033, or another that failed).
ReturnCode remove_message(ChannelWorkArea *wa, CacheHandle *h, const uint8_t *msgId, const char *correl,
                          int32_t *reason) {
  KJMD md = KJMD_DEFAULT;
  md.Version = KJMD_VERSION_2;
  KJGMO gmo = KJGMO_DEFAULT;
  gmo.Version = KJGMO_VERSION_2;
  gmo.Options = kRemoveOptions;
  // Exactly one of the two identifiers should be given: the message identifier wins the match
  // option when both are present.
  gmo.MatchOptions = msgId != nullptr ? KJMO_MATCH_MSG_ID : KJMO_MATCH_CORREL_ID;
  if (msgId != nullptr) std::memcpy(md.MsgId, msgId, sizeof md.MsgId);
  if (correl != nullptr) std::memcpy(md.CorrelId, correl, sizeof md.CorrelId);
  int32_t cc = 0, length = 0;
  uint8_t none = 0;
  KJGET(wa->Hconn, h->RepositoryQueue, &md, &gmo, 0, &none, &length, &cc, reason);
  // With a zero-length buffer, a message that holds data comes back as 2079 although it was
  // removed, so that counts as plain success. 2033 also returns 0 but stays in *reason, and
  // callers look there to learn whether anything was removed.
  if (*reason == kTruncatedAccepted) *reason = 0;
  if (*reason == 0 || *reason == kNoMessage) return 0;
  return queue_failure(wa, rrcE_KJGET_FAILED, *reason, cc);
}

// Removes matching messages one at a time until the get answers 2033. Nothing is committed here,
// so a later KJBACK on the same connection brings them all back.
ReturnCode remove_all(ChannelWorkArea *wa, CacheHandle *h, const char *correl) {
  for (;;) {
    int32_t reason = 0;
    if (ReturnCode rc = remove_message(wa, h, nullptr, correl, &reason); rc != 0) return rc;
    if (reason == kNoMessage) return 0;
    say(h, "KJGET message removed\n");
  }
}

// The owner's browse of the repository queue on its connection.
int32_t browse_own(void *user, const char *correl, int32_t options, uint8_t *buffer, uint32_t size, int32_t *length,
                   uint8_t *msgId, int32_t *compCode) {
  // user points to a two-element array holding the work area and then the handle, the order in
  // which rfiRestoreCache fills it.
  auto *wa = static_cast<ChannelWorkArea *>(static_cast<void **>(user)[0]);
  auto *h = static_cast<CacheHandle *>(static_cast<void **>(user)[1]);
  KJMD md = KJMD_DEFAULT;
  md.Version = KJMD_VERSION_2;
  std::memset(md.MsgId, 0, sizeof md.MsgId);
  std::memcpy(md.CorrelId, correl, sizeof md.CorrelId);
  KJGMO gmo = KJGMO_DEFAULT;
  gmo.Version = KJGMO_VERSION_2;
  gmo.Options = options;
  gmo.MatchOptions = KJMO_MATCH_MSG_ID | KJMO_MATCH_CORREL_ID;
  int32_t reason = 0;
  KJGET(wa->Hconn, h->RepositoryQueue, &md, &gmo, static_cast<int32_t>(size), buffer, length, compCode, &reason);
  std::memcpy(msgId, md.MsgId, sizeof md.MsgId);
  return reason;
}

// Browses the next message of that correlation identifier into the handle's buffer, made as
// large as the message needs. 0 with the data length, *none at the end, or a recorded failure.
ReturnCode browse(ChannelWorkArea *wa, CacheHandle *h, const rfxBrowser &browser, const char *correl, bool first,
                  uint32_t *dataLength, bool *none) {
  // Accepting truncation makes the browse cursor move onto a message that is too big for the
  // buffer. The retry below depends on that, because it reads the message under the cursor.
  int32_t options = (first ? KJGMO_BROWSE_FIRST : KJGMO_BROWSE_NEXT) | KJGMO_ACCEPT_TRUNCATED_MSG;
  for (;;) {
    int32_t cc = 0, length = 0;
    uint8_t msgId[24] = {};
    const int32_t reason =
        browser.Browse(browser.User, correl, options, h->MsgBuffer, h->MsgBufferSize, &length, msgId, &cc);
    *none = reason == kNoMessage;
    if (*none) return 0;
    if (reason == kTruncatedAccepted || reason == kTruncated) {
      // The cursor stands on the message: read it again there, whole.
      if (ReturnCode rc = rfiCheckMsgBuffer(wa, h, static_cast<uint32_t>(length)); rc != 0) return rc;
      // This replaces the options entirely, so truncation is no longer accepted on the second
      // read. Should the message still not fit, 2080 comes back and the buffer is enlarged again.
      options = KJGMO_BROWSE_MSG_UNDER_CURSOR;
      continue;
    }
    if (cc == KJCC_FAILED || reason != 0) return queue_failure(wa, rrcE_KJGET_FAILED, reason, cc);
    // Set before the caller restores anything from this message, so the handle already holds the
    // identifier when the object pass calls its adds with rfxADD_IDENTITY.
    std::memcpy(h->Identity, msgId, sizeof h->Identity);
    *dataLength = static_cast<uint32_t>(length);
    return 0;
  }
}

// Writes the failure report and fills the work area's error, both under the label check_record
// returned. The dump is cut to 200 bytes: a record with 65000 bytes available shows its first 200,
// which also keeps the length within 16 bits.
ReturnCode bad_record(ChannelWorkArea *wa, const uint8_t *record, uint32_t available, const char *label,
                      uint32_t value) {
  DumpTripletList *dumps = nullptr;
  xcsBuildDumpPtr(&dumps, xcsDUMP_NEW, label, record, static_cast<uint16_t>(std::min(available, kDumpLength)));
  xcsFFST(rfi::kComponent, xtrFID_INDEX(KJFN_rfiRestoreObject), 1, kRestoreReport, xcsInserts(value, available, label),
          dumps, 0, 0);
  rrxError(&wa->Error, kRestoreReport, static_cast<int32_t>(value), static_cast<int32_t>(available), -1, label, 0,
           nullptr, 0, nullptr);
  return kRestoreReport;
}

// The 1027 request that has the repository manager try again to delete a channel it could not.
void put_delete_retry(ChannelWorkArea *wa, const uint8_t *channelName) {
  // A command header and one string parameter (KJCFST) of the 20-character channel name.
  struct {
    // The 76 bytes are a 36-byte header (nine 4-byte integers), 20 bytes of string parameter
    // header and the 20-byte name. The name is an array here because the structure is sent as one
    // block.
    KJCFH header;
    int32_t string[5];
    char name[20];
  } message{};
  static_assert(sizeof message == 76 && sizeof(KJCFST) == 20, "a command header and one 20-character string");
  message.header = {1, 36, 1, rfxRETRY_CHANNEL_DELETE, 1, 1, 0, 0, 1};
  // 40 is the length of the whole parameter, 20 bytes of fixed fields plus 20 of name; the last 20
  // is the name alone.
  const int32_t string[5] = {KJCFT_STRING, 40, KJCACH_CHANNEL_NAME, 0, 20};
  std::memcpy(message.string, string, sizeof string);
  std::memcpy(message.name, channelName, sizeof message.name);
  KJOD od = KJOD_DEFAULT;
  std::strncpy(od.ObjectName, kCommandQueue, sizeof od.ObjectName);
  KJMD md = KJMD_DEFAULT;
  std::memcpy(md.Format, "KJADMIN ", 8);
  KJPMO pmo = KJPMO_DEFAULT;
  // Outside syncpoint, so the request does not depend on whether the connection's unit of work is
  // committed or backed out. A failed put is recorded in the work area but does not stop the
  // restore.
  pmo.Options = KJPMO_NO_SYNCPOINT;
  int32_t cc = 0, reason = 0;
  KJPUT1(wa->Hconn, &od, &md, &pmo, sizeof message, &message, &cc, &reason);
  if (cc == KJCC_FAILED)
    rrxError(&wa->Error, rrcE_KJPUT_FAILED, reason, cc, -1, kCommandQueue, 0, nullptr, 0, nullptr);
}

// An add puts its record at the head of the object's chain: the stored records, in chain order,
// are added from the last back to the first so that the chain comes back in the same order.
template <typename Body, typename Add>
ReturnCode add_with_records(Body *body, uint8_t *records, uint32_t n, Body **cached, Add add) {
  auto *r = reinterpret_cast<ClusterRecord *>(records);
  // The first add takes the body from the message, and later ones take the cached object that this
  // call returned. With no records it is still made once, with a null record, so an object without
  // cluster records is restored too.
  ReturnCode rc = add(body, n > 0 ? r + (n - 1) : nullptr, cached);
  // With n = 3 the call above adds record 2, then this loop runs with i = 2 and i = 1 and adds
  // records 1 and 0. Each goes to the head, so the chain reads 0, 1, 2.
  for (uint32_t i = n > 0 ? n - 1 : 0; rc == 0 && i > 0; --i) rc = add(*cached, r + (i - 1), cached);
  return rc;
}

ReturnCode restore_all(ChannelWorkArea *wa, CacheHandle *h, const rfxBrowser &browser) {
  ClusterCacheHeader *c = h->Header;
  // The flag also protects h->MsgBuffer. harden_object builds its record there, so an add that
  // hardened its object during the restore would overwrite the message this loop is still walking.
  rfi::set_flag(c, rfxHF_RESTORE);
  ReturnCode rc = rfiCheckMsgBuffer(wa, h, kCheckpointBuffer);
  // Checkpoints come first and object records second, because an object record holds a change made
  // after the checkpoint. In the opposite order, older checkpoint state would be applied on top of
  // newer changes.
  for (int pass = 0; rc == 0 && pass < 2; ++pass) {
    const bool checkpoints = pass == 0;
    for (bool first = true;; first = false) {
      uint32_t length = 0;
      bool none = false;
      rc = browse(wa, h, browser, checkpoints ? kCheckpointId : kObjectId, first, &length, &none);
      if (rc != 0 || none) break;
      if (checkpoints) {
        say(h, "KJGET Checkpoint\n");
      } else {
        say(h, "KJGET Object\n");
        // Counts object messages on the queue. harden_object keeps the count up to date from here,
        // and a successful harden_cache sets it back to 0.
        ++h->ObjectRecords;
      }
      uint32_t at = 0;
      while (rc == 0 && at < length) {
        // A successful restore_record reports at least a header's length in used, so the walk
        // moves forward on every turn.
        const uint32_t left = length - at;
        uint32_t used = 0;
        rc = rfi::restore_record(wa, h, checkpoints ? rfxADD_RESTORED : rfxADD_IDENTITY, h->MsgBuffer + at, left,
                                 &used);
        // Checkpoint records start on 4-byte boundaries; one object record fills its message.
        if (rc == 0 && !checkpoints) break;
        // A record of 301 bytes moves the walk on by 304, the same rounding Checkpoint::add used.
        // The minimum stops at the end of the message when the last record has no padding behind
        // it.
        at += std::min(left, (used + 3) & ~3u);
      }
      if (rc != 0) break;
    }
  }
  // Cleared after a failure as well as after success; otherwise harden_object would go on
  // returning 0 without writing anything.
  rfi::clear_flag(c, rfxHF_RESTORE);
  rfi::set_flag(c, rfxHF_RESTORED);
  return rc;
}

}  // namespace

namespace rfi {

// Returns null when the record fits, otherwise the text that labels the report. Length and Action
// are filled in before the later tests, so bad_record can show the length that was found. Bytes
// left over behind the last expected field are accepted.
const char *check_record(const uint8_t *record, uint32_t available, RecordShape *shape) {
  *shape = RecordShape{};
  if (available < kRecordHeader) return "Cache record too short";
  CacheRecordHeader header;
  std::memcpy(&header, record, sizeof header);
  shape->Length = header.Length;
  shape->Action = header.Action;
  // Any length below 4 is refused, zero included. This also keeps the subtraction for space from
  // wrapping.
  if (header.Length < kRecordHeader || header.Length > available) return "Invalid record length";
  const uint8_t *body = record + kRecordHeader;
  const uint32_t space = header.Length - kRecordHeader;
  uint32_t need = 0, word = 0;
  switch (header.Action) {
    case 'A':
    case 'B':
      need = sizeof(rfxCLUSTER_Q_MGR);
      if (space >= need) {
        std::memcpy(&word, body + offsetof(rfxCLUSTER_Q_MGR, TailLength), 4);
        // Compares with the room left instead of adding first, so a huge TailLength cannot wrap
        // need round to a small number.
        if (word > space - need) return "Invalid tail length";
        need += word;
      }
      break;
    case 'C':
    case 'D': need = sizeof(rfxCLUSTER_Q); break;
    case 'E':
    case 'F':
      need = sizeof(CLSUB);
      if (space >= need) {
        std::memcpy(&word, body + offsetof(CLSUB, Length), 4);
        // A subscription Length smaller than the fixed structure still requires the whole
        // structure; a larger one has to pass the test against space below.
        need = std::max(need, word);
      }
      break;
    default: return "Invalid action code";
  }
  if (need > space) return "Invalid record length";
  shape->Body = need;
  if (with_records(header.Action)) {
    if (space - need < 4) return "Invalid record count";
    std::memcpy(&shape->Records, body + need, 4);
    // Dividing the room avoids multiplying an unchecked count, which could overflow. With room for
    // two and a half cluster records, a count of 2 passes and 3 is refused.
    if (shape->Records > (space - need - 4) / kClusterRecord) return "Invalid record count";
  }
  return nullptr;
}

ReturnCode restore_record(ChannelWorkArea *wa, CacheHandle *h, int32_t addFlags, uint8_t *record, uint32_t available,
                          uint32_t *used) {
  *used = 0;
  RecordShape shape;
  if (const char *why = check_record(record, available, &shape); why != nullptr)
    return bad_record(wa, record, available, why, shape.Length);
  *used = shape.Length;
  CacheRecordHeader header;
  std::memcpy(&header, record, sizeof header);
  uint8_t *body = record + kRecordHeader;
  const uint32_t n = shape.Records;
  // Meaningful only for 'A' and 'C', where check_record has confirmed that the count and n cluster
  // records fit.
  uint8_t *records = body + shape.Body + 4;
  ReturnCode rc = 0;
  switch (header.Action) {
    case 'A': {
      rfxCLUSTER_Q_MGR *cached = nullptr;
      rc = add_with_records(reinterpret_cast<rfxCLUSTER_Q_MGR *>(body), records, n, &cached,
                            [&](rfxCLUSTER_Q_MGR *b, ClusterRecord *r, rfxCLUSTER_Q_MGR **out) {
                              return rfxAddCLQMGR(wa, h, addFlags, b, r, out);
                            });
      // Looks at the cached object after all its records are in, and asks for another delete
      // attempt only if the object is still live.
      if (rc == 0 && cached != nullptr && (cached->Wdr.QMgrFlags & rfxQMF_TBD) != 0 &&
          (load(cached->State) & rfxSTATE_LIVE) != 0)
        put_delete_retry(wa, cached->ChannelDef);
      break;
    }
    case 'C': {
      rfxCLUSTER_Q *cached = nullptr;
      rc = add_with_records(reinterpret_cast<rfxCLUSTER_Q *>(body), records, n, &cached,
                            [&](rfxCLUSTER_Q *b, ClusterRecord *r, rfxCLUSTER_Q **out) {
                              return rfxAddCLQ(wa, h, addFlags, b, r, out);
                            });
      break;
    }
    case 'E': rc = rfxAddCLSUB(wa, h, addFlags, reinterpret_cast<CLSUB *>(body), nullptr); break;
    case 'B':
      rc = rfxDeleteCLQMGR(wa, h, rfxDEL_REMOVE | rfxDEL_BY_CONTENT | rfxDEL_IN_QUERY,
                           reinterpret_cast<rfxCLUSTER_Q_MGR *>(body), nullptr, nullptr);
      break;
    case 'D':
      rc = rfxDeleteCLQ(wa, h, rfxDEL_REMOVE | rfxDEL_BY_CONTENT, reinterpret_cast<rfxCLUSTER_Q *>(body), nullptr,
                        nullptr);
      break;
    default:
      rc = rfxDeleteCLSUB(wa, h, rfxDEL_REMOVE | rfxDEL_BY_CONTENT, reinterpret_cast<CLSUB *>(body));
      break;
  }
  // A delete may name an object that the checkpoint no longer held. It is gone either way, so the
  // restore carries on.
  return rc == rrcE_NOT_FOUND ? 0 : rc;
}

// Replaces the object's record: removes the one named in its header, then puts the new one. Both
// are under syncpoint and nothing is committed here, so the caller's commit or backout covers the
// pair. Every failure is returned as soon as it occurs.
ReturnCode harden_object(ChannelWorkArea *wa, CacheHandle *h, void *body, char action) {
  // Only the owner holds the queue; a restore writes nothing.
  if (!owner(h) || (flags(h->Header) & rfxHF_RESTORE) != 0) return 0;
  uint8_t *identity = identity_of(body, action);
  // An all-zero identifier means the object has no record of its own, which is the state
  // harden_cache leaves behind.
  if (!zeros(identity, 24)) {
    int32_t reason = 0;
    if (ReturnCode rc = remove_message(wa, h, identity, nullptr, &reason); rc != 0) return rc;
    // If the old record was not found (2033), the count stays as it is and the new record is still
    // written.
    if (reason == 0) {
      if (h->ObjectRecords > 0) --h->ObjectRecords;
      say(h, "KJGET Object\n");
    }
  }
  const uint64_t length = record_length(body, action);
  // The record header stores its length in 16 bits, so 65535 is the largest that can be written.
  // 65536 would be stored as 0.
  if (length > UINT16_MAX) return queue_failure(wa, rrcE_KJPUT_FAILED, kDataLength, KJCC_FAILED);
  if (ReturnCode rc = rfiCheckMsgBuffer(wa, h, static_cast<uint32_t>(length)); rc != 0) return rc;
  build_record(body, action, h->MsgBuffer, static_cast<uint32_t>(length));
  uint8_t msgId[24];
  if (ReturnCode rc = put_message(wa, h, kObjectId, h->MsgBuffer, static_cast<uint32_t>(length), msgId); rc != 0)
    return rc;
  // Updated only after the put succeeds, so that the next change removes the record just written.
  std::memcpy(identity, msgId, sizeof msgId);
  ++h->ObjectRecords;
  say(h, "KJPUT Object\n");
  return 0;
}

}  // namespace rfi

namespace {

// Walks one hash table bucket by bucket, each chain in order.
template <typename Header, typename Visit>
ReturnCode each_in_table(ClusterCacheHeader *c, int table, uint32_t Header::*next, Visit visit) {
  // Buckets and links hold offsets into the cache, which rfi::at turns into pointers. Objects
  // marked gone are skipped but their links are still followed, and the first nonzero result from
  // visit ends the walk and is returned.
  const uint32_t *bucket = rfi::buckets(c) + c->FirstBucket[table];
  for (uint32_t i = 0; i < c->BucketCount[table]; ++i)
    for (auto *o = rfi::at<Header>(c, rfi::load(bucket[i])); o != nullptr; o = rfi::at<Header>(c, rfi::load(o->*next)))
      if ((rfi::load(rfi::body(o)->State) & rfxSTATE_GONE) == 0)
        if (ReturnCode rc = visit(rfi::body(o)); rc != 0) return rc;
  return 0;
}

// Packs records into the handle's message buffer and puts it as one checkpoint message whenever
// the next record does not fit. at is the number of bytes filled. The caller must flush once more
// at the end, and nothing else may use h->MsgBuffer in between.
struct Checkpoint {
  ChannelWorkArea *wa;
  CacheHandle *h;
  uint32_t at = 0;

  ReturnCode flush() {
    if (at == 0) return 0;
    say(h, "KJPUT Checkpoint\n");
    const ReturnCode rc = put_message(wa, h, kCheckpointId, h->MsgBuffer, at, nullptr);
    // Reset whether or not the put worked, so the buffer counts as empty afterwards.
    at = 0;
    return rc;
  }
  ReturnCode add(void *body, char action) {
    const uint64_t length = record_length(body, action);
    if (length > UINT16_MAX) return queue_failure(wa, rrcE_KJPUT_FAILED, kDataLength, KJCC_FAILED);
    // Rounds up to the next multiple of 4: 301 becomes 304 and 304 stays 304. The header keeps the
    // exact length, and restore_all repeats the rounding to find the next record.
    const uint32_t rounded = (static_cast<uint32_t>(length) + 3) & ~3u;
    // With a buffer of 100000 bytes, 99700 filled and a record of 304, the sum is 100004, so the
    // filled part is put first and the record starts a new message. The buffer is enlarged only
    // after the flush, when it holds nothing still to be written.
    if (at + rounded >= h->MsgBufferSize) {
      if (ReturnCode rc = flush(); rc != 0) return rc;
      if (rounded >= h->MsgBufferSize)
        if (ReturnCode rc = rfiCheckMsgBuffer(wa, h, rounded + 1); rc != 0) return rc;
    }
    // Clears the padding too, so the up to 3 bytes behind a record are zeros and not leftovers of
    // an earlier message.
    std::memset(h->MsgBuffer + at, 0, rounded);
    build_record(body, action, h->MsgBuffer + at, static_cast<uint32_t>(length));
    at += rounded;
    return 0;
  }
};

// Replaces everything stored about the cache's objects with a fresh checkpoint in one unit of
// work. The named records are left alone, since they have other correlation identifiers.
ReturnCode harden_cache(ChannelWorkArea *wa, CacheHandle *h) {
  if (!rfi::owner(h)) return rfi::fail(wa, rrcE_REPOSITORY_ERROR);
  ClusterCacheHeader *c = h->Header;
  ReturnCode rc = rfiCheckMsgBuffer(wa, h, kCheckpointBuffer);
  // The old messages must go before any are put: the new checkpoints share this correlation
  // identifier, so a later removal in the same unit of work would take them as well.
  if (rc == 0) rc = remove_all(wa, h, kCheckpointId);
  if (rc == 0) rc = remove_all(wa, h, kObjectId);
  Checkpoint cp{wa, h};
  if (rc == 0)
    rc = each_in_table<CacheQMgrHeader>(c, rfxTABLE_QMGR_NAME, &CacheQMgrHeader::NextName,
                                        [&](rfxCLUSTER_Q_MGR *b) { return cp.add(b, 'A'); });
  if (rc == 0)
    rc = each_in_table<CacheQueueHeader>(c, rfxTABLE_QUEUE, &CacheQueueHeader::NextHash,
                                         [&](rfxCLUSTER_Q *b) { return cp.add(b, 'C'); });
  if (rc == 0)
    rc = each_in_table<CacheSubHeader>(c, rfxTABLE_SUBSCRIPTION, &CacheSubHeader::NextHash,
                                       [&](CLSUB *b) { return cp.add(b, 'E'); });
  // Puts the last, partly filled message. An empty cache leaves at at 0 and puts nothing.
  if (rc == 0) rc = cp.flush();
  int32_t cc = 0, reason = 0;
  if (rc == 0) {
    // Commits the removals and the new checkpoint together, so a restore finds either the old set
    // or the new one.
    KJCMIT(wa->Hconn, &cc, &reason);
    if (cc == KJCC_FAILED) rc = queue_failure(wa, rrcE_KJPUT_FAILED, reason, cc);
  }
  if (rc != 0) {
    // The old checkpoint and object records stay as they were.
    KJBACK(wa->Hconn, &cc, &reason);
    return rc;
  }
  // The objects' records are gone with the checkpoint: their state is the checkpoint's now.
  auto forget = [](auto *b) {
    // Done only after the commit. After a backout the old object records are on the queue again,
    // and the headers must still name them so that harden_object can remove them.
    std::memset(rfi::object(b)->Identity, 0, 24);
    return ReturnCode{0};
  };
  (void)each_in_table<CacheQMgrHeader>(c, rfxTABLE_QMGR_NAME, &CacheQMgrHeader::NextName, forget);
  (void)each_in_table<CacheQueueHeader>(c, rfxTABLE_QUEUE, &CacheQueueHeader::NextHash, forget);
  (void)each_in_table<CacheSubHeader>(c, rfxTABLE_SUBSCRIPTION, &CacheSubHeader::NextHash, forget);
  h->ObjectRecords = 0;
  return 0;
}

// name is read as exactly 8 bytes and needs no terminator; a shorter name has to be padded by the
// caller. With the 16-byte prefix it fills the 24-byte identifier.
void named_id(const char *name, char (&correl)[25]) {
  std::memcpy(correl, kNamedPrefix, 16);
  std::memcpy(correl + 16, name, 8);
  correl[24] = '\0';
}

}  // namespace

extern "C" ReturnCode rfiHardenCache(ChannelWorkArea *wa, CacheHandle *h) noexcept {
  xtrFNC_ENTRY(KJFN_rfiHardenCache);
  const ReturnCode rc = harden_cache(wa, h);
  xtrFNC_EXIT(KJFN_rfiHardenCache, rc);
  return rc;
}

// The action comes before the body here, but after it in rfi::harden_object.
extern "C" ReturnCode rfiHardenObject(ChannelWorkArea *wa, CacheHandle *h, char action, void *body) noexcept {
  xtrFNC_ENTRY(KJFN_rfiHardenObject);
  const ReturnCode rc = rfi::harden_object(wa, h, body, action);
  xtrFNC_EXIT(KJFN_rfiHardenObject, rc);
  return rc;
}

extern "C" ReturnCode rfiRestoreCache(ChannelWorkArea *wa, CacheHandle *h, const rfxBrowser *browser) noexcept {
  xtrFNC_ENTRY(KJFN_rfiRestoreCache);
  // The array lives on this stack frame, which is enough because restore_all has finished with the
  // browser before this function returns.
  void *own[2] = {wa, h};
  const rfxBrowser mine = {browse_own, own};
  const ReturnCode rc = restore_all(wa, h, browser != nullptr ? *browser : mine);
  xtrFNC_EXIT(KJFN_rfiRestoreCache, rc);
  return rc;
}

// Restores a single record that the caller already holds. Unlike restore_all it does not touch
// rfxHF_RESTORE, so harden_object is held back only if the flag is already set.
extern "C" ReturnCode rfiRestoreObject(ChannelWorkArea *wa, CacheHandle *h, int32_t addFlags, uint8_t *record,
                                       uint32_t available) noexcept {
  xtrFNC_ENTRY(KJFN_rfiRestoreObject);
  uint32_t used = 0;
  const ReturnCode rc = rfi::restore_record(wa, h, addFlags, record, available, &used);
  xtrFNC_EXIT(KJFN_rfiRestoreObject, rc);
  return rc;
}

// Replaces a named record by removing the old message and putting the new one, both under
// syncpoint; committing is left to the caller. The data goes out without a cache record header, so
// the 16-bit length limit does not apply.
extern "C" ReturnCode rfxWriteRecord(ChannelWorkArea *wa, CacheHandle *h, const char name[8], uint32_t length,
                                     const void *data) noexcept {
  xtrFNC_ENTRY(KJFN_rfxWriteRecord);
  if (debug(h)) std::printf("Writing record %.8s\n", name);
  char correl[25];
  named_id(name, correl);
  int32_t reason = 0;
  ReturnCode rc = remove_message(wa, h, nullptr, correl, &reason);
  // On a first write the removal finds nothing: rc is 0 and reason is 2033, so only the message
  // text is skipped and the put goes ahead.
  if (rc == 0 && reason == 0) say(h, "KJGET Object\n");
  if (rc == 0) rc = put_message(wa, h, correl, data, length, nullptr);
  if (rc == 0) say(h, "KJPUT Object\n");
  xtrFNC_EXIT(KJFN_rfxWriteRecord, rc);
  return rc;
}

// On entry *length is the size of buffer; on success it becomes the length of the data. The
// message is only browsed, so it stays on the queue.
extern "C" ReturnCode rfxReadRecord(ChannelWorkArea *wa, CacheHandle *h, const char name[8], uint32_t *length,
                                    void *buffer) noexcept {
  xtrFNC_ENTRY(KJFN_rfxReadRecord);
  if (debug(h)) std::printf("Reading record %.8s\n", name);
  char correl[25];
  named_id(name, correl);
  KJMD md = KJMD_DEFAULT;
  md.Version = KJMD_VERSION_2;
  std::memcpy(md.CorrelId, correl, sizeof md.CorrelId);
  KJGMO gmo = KJGMO_DEFAULT;
  gmo.Version = KJGMO_VERSION_2;
  gmo.Options = KJGMO_BROWSE_FIRST;
  gmo.MatchOptions = KJMO_MATCH_CORREL_ID;
  int32_t cc = 0, reason = 0, got = 0;
  KJGET(wa->Hconn, h->RepositoryQueue, &md, &gmo, static_cast<int32_t>(*length), buffer, &got, &cc, &reason);
  ReturnCode rc = 0;
  // Tested before the completion code because a get that finds no message also completes as
  // failed. A missing record is an ordinary answer, and nothing is recorded in the work area for
  // it.
  if (reason == kNoMessage) {
    rc = rrcE_NOT_FOUND;
  } else if (reason == kTruncated) {
    // *length now holds the full size of the message, so the caller can come back with a buffer
    // that is large enough.
    rc = rrcW_TRUNCATED;
    *length = static_cast<uint32_t>(got);
  } else if (cc == KJCC_FAILED) {
    rc = queue_failure(wa, rrcE_KJGET_FAILED, reason, cc);
  } else {
    *length = static_cast<uint32_t>(got);
  }
  xtrFNC_EXIT(KJFN_rfxReadRecord, rc);
  return rc;
}
