#include "message_reallocation.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <vector>
#include <cstring>

#include "cache_reconcile.h"
#include "kjmc.h"
#include "queue_manager_changes.h"
#include "receiver/message_delivery.h"
#include "session/batch_confirmation.h"

namespace {

constexpr ReturnCode kGetFailed = 0x20009510u, kPutFailed = 0x20009511u, kQmgrEnding = 0x10009542u,
                     kDeadLettered = 0x00009544u, kAllocFailed = 0x20009410u, kCommitFailed = 0x20009437u;
constexpr int32_t kNoMessage = 2033, kTruncatedAccepted = 2079, kTruncatedFailed = 2080, kQuiescing = 2161,
                  kUnresolvable = 2189;
// Put failures that are the destination's: the message goes to the dead-letter queue instead.
// 2268 is the cluster's put-inhibited: every instance of the queue refuses puts.
constexpr int32_t kDeadLetterReasons[] = {2085, 2051, 2052, 2053, 2188, 2268, 2270};

constexpr int32_t kCountFirst = KJGMO_BROWSE_FIRST | KJGMO_ACCEPT_TRUNCATED_MSG,
                  kCountNext = KJGMO_BROWSE_NEXT | KJGMO_ACCEPT_TRUNCATED_MSG;
constexpr int32_t kRemove = KJGMO_MSG_UNDER_CURSOR | KJGMO_SYNCPOINT;
constexpr int32_t kPutOptions = KJPMO_SYNCPOINT | KJPMO_SET_ALL_CONTEXT;
static_assert(kCountFirst == 0x50 && kCountNext == 0x60 &&
              KJGMO_BROWSE_FIRST == 0x10 && KJGMO_BROWSE_NEXT == 0x20 && kRemove == 0x102 && kPutOptions == 0x802);
static_assert(rrmXQH_LENGTH == 104 + KJMD_LENGTH_1 && KJMD_LENGTH_1 == 324, "transmission header");

// The transmission queue header's fields, by offset.
constexpr size_t kRemoteQName = 8, kRemoteQMgrName = 56, kMsgDesc = 104;

ReturnCode record(ChannelWorkArea *wa, ReturnCode code, int32_t number, const char *text1 = nullptr,
                  const char *text2 = nullptr) {
  char fields[2][48];
  const char *texts[2] = {text1, text2};
  for (int i = 0; i < 2; ++i) {
    std::memset(fields[i], ' ', sizeof fields[i]);
    if (texts[i] != nullptr) std::memcpy(fields[i], texts[i], strnlen(texts[i], sizeof fields[i]));
  }
  return rrxError(&wa->Error, code, number, 0, text1 != nullptr ? 48 : 0, fields[0], text2 != nullptr ? 48 : 0,
                  fields[1], 0, nullptr);
}

struct Realloc {
  ChannelWorkArea *wa;
  KJHOBJ queue;
  char correlId[24];
  uint8_t *buffer = nullptr;
  int32_t size = 0;
  uint32_t errorLog;

  ~Realloc() { std::free(buffer); }
  bool allocate(int32_t bytes) {
    std::free(buffer);
    buffer = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(bytes)));
    size = buffer != nullptr ? bytes : 0;
    return buffer != nullptr;
  }
  // One get of the channel's messages: by correlation identifier, any message identifier.
  void get(int32_t options, KJMD *md, int32_t *length, int32_t *cc, int32_t *rs) {
    *md = KJMD_DEFAULT;
    md->Version = KJMD_VERSION_2;
    std::memcpy(md->CorrelId, correlId, sizeof md->CorrelId);
    KJGMO gmo = KJGMO_DEFAULT;
    gmo.Version = KJGMO_VERSION_2;
    gmo.Options = options;
    gmo.MatchOptions = KJMO_MATCH_MSG_ID | KJMO_MATCH_CORREL_ID;
    KJGET(wa->Hconn, queue, md, &gmo, size, buffer, length, cc, rs);
  }
  // A browse failure: the queue manager ending stops the repository manager.
  ReturnCode failed(int32_t rs) {
    if (rs == kQuiescing) {
      wa->Flags |= rrmSTOP_FLAG;
      return record(wa, kQmgrEnding, 0);
    }
    return record(wa, kGetFailed, rs, rrmTRANSMIT_QUEUE, wa->QMgrName);
  }
  void log() {
    if (wa->Error.Code != 0) (void)rrxReportError(wa->Subpool, &wa->Error, errorLog);
  }
};

bool listed(const uint8_t msgId[24], const uint8_t (*skip)[24], int32_t count) {
  for (int32_t i = 0; i < count; ++i)
    if (std::memcmp(skip[i], msgId, 24) == 0) return true;
  return false;
}

bool dead_letter_reason(int32_t rs) {
  return std::find(std::begin(kDeadLetterReasons), std::end(kDeadLetterReasons), rs) != std::end(kDeadLetterReasons);
}

ReturnCode run(Realloc &r, const uint8_t (*skip)[24], int32_t skipCount) {
  ChannelWorkArea *wa = r.wa;
  if (!r.allocate(rrmREALLOC_BUFFER)) return record(wa, kAllocFailed, 0);
  KJMD md;
  int32_t length = 0, cc = 0, rs = 0;

  // Only as many messages as are there now: a message put again to this channel is not met twice.
  int32_t counted = 0;
  for (int32_t options = kCountFirst;; options = kCountNext) {
    r.get(options, &md, &length, &cc, &rs);
    if (cc == KJCC_OK || (cc == KJCC_WARNING && rs == kTruncatedAccepted)) {
      ++counted;
      continue;
    }
    if (rs == kNoMessage) break;
    return r.failed(rs);
  }
  if (counted == 0) return 0;

  // The request's own removal is in the unit of work: a batch rolled back below would put the
  // request back, to be served again and fail again without end. It is committed first.
  auto commit = [wa]() -> ReturnCode {
    int32_t cc = 0, rs = 0;
    KJCMIT(wa->Hconn, &cc, &rs);
    return cc == KJCC_OK ? 0 : record(wa, kCommitFailed, rs);
  };
  if (ReturnCode failed = commit(); failed != 0) return failed;

  ReturnCode rc = 0;
  int32_t looked = 0, sinceCommit = 0, committed = 0;
  bool oneAtATime = false, logged = false, first = true;
  // A put that failed for a reason of its own: the batch goes back; the first time the operation
  // goes on one message at a time from the first message still there.
  auto undo = [&] {
    (void)rriRollback(wa);
    sinceCommit = 0;
    if (oneAtATime) return;
    oneAtATime = true;
    looked = committed;
    first = true;
  };
  while (looked < counted) {
    r.get(first ? KJGMO_BROWSE_FIRST : KJGMO_BROWSE_NEXT, &md, &length, &cc, &rs);
    if (rs == kTruncatedFailed) {
      // Browsed again whole; the failed browse left the cursor where it was.
      const int64_t bytes = (int64_t{length} + rrmREALLOC_BUFFER + rrmXQH_LENGTH) / rrmREALLOC_BUFFER * rrmREALLOC_BUFFER;
      if (bytes > INT32_MAX || !r.allocate(static_cast<int32_t>(bytes))) {
        (void)rriRollback(wa);
        return record(wa, kAllocFailed, 0);
      }
      r.get(first ? KJGMO_BROWSE_FIRST : KJGMO_BROWSE_NEXT, &md, &length, &cc, &rs);
    }
    first = false;
    if (rs == kNoMessage) break;
    if (cc != KJCC_OK) {
      rc = r.failed(rs);
      (void)rriRollback(wa);
      return rc;
    }
    ++looked;
    if (md.AccountingToken[0] == 0 || listed(md.MsgId, skip, skipCount)) continue;
    if (length < rrmXQH_LENGTH || length > r.size) continue;  // no transmission header: not the kernel's
    KJMD removed;
    int32_t removedLength = 0;
    r.get(kRemove, &removed, &removedLength, &cc, &rs);
    if (cc != KJCC_OK) continue;

    char qName[48], qmName[48];
    std::memcpy(qName, r.buffer + kRemoteQName, 48);
    std::memcpy(qmName, r.buffer + kRemoteQMgrName, 48);
    KJMD original = KJMD_DEFAULT;
    std::memcpy(&original, r.buffer + kMsgDesc, KJMD_LENGTH_1);
    KJOD od = KJOD_DEFAULT;
    std::memcpy(od.ObjectName, qName, 48);
    std::memcpy(od.ObjectQMgrName, qmName, 48);
    KJPMO pmo = KJPMO_DEFAULT;
    pmo.Options = kPutOptions;
    uint8_t *data = r.buffer + rrmXQH_LENGTH;
    const int32_t dataLength = length - rrmXQH_LENGTH;
    KJMD put = original;
    KJPUT1(wa->Hconn, &od, &put, &pmo, dataLength, data, &cc, &rs);
    bool moved = cc != KJCC_FAILED;
    if (!moved && dead_letter_reason(rs)) {
      const ReturnCode dead = rriAddDLQMessage(wa, qmName, qName, &original, data, dataLength, rs, 1);
      if (dead == 0) {
        moved = true;
        if (!logged) {
          logged = true;
          char channel[20];
          std::memcpy(channel, r.correlId, sizeof channel);
          (void)rrxError(&wa->Error, kDeadLettered, 1, 0, 20, channel, 0, nullptr, 0, nullptr);
          r.log();
          rrxInitErrorRecord(&wa->Error);
        }
      } else {
        r.log();
        rc = dead;
        undo();
        continue;
      }
    } else if (!moved && rs == kQuiescing) {
      wa->Flags |= rrmSTOP_FLAG;
      rc = record(wa, kQmgrEnding, 0);
      (void)rriRollback(wa);
      return rc;
    } else if (!moved) {
      if (rs != kUnresolvable) {
        rc = record(wa, kPutFailed, rs, qName, qmName);
        r.log();
      }
      undo();
      continue;
    }
    ++sinceCommit;
    if (oneAtATime || sinceCommit >= rrmREALLOC_BATCH) {
      if (ReturnCode failed = commit(); failed != 0) return failed;
      committed += sinceCommit;
      sinceCommit = 0;
      rc = 0;
    }
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode rrmReallocMsgs(const char channel[20], ChannelWorkArea *wa, int32_t transmitQueue,
                                     const uint8_t (*skip)[24], int32_t skipCount, uint32_t errorLog) noexcept {
  Realloc r{wa, static_cast<KJHOBJ>(transmitQueue), {}, nullptr, 0, errorLog};
  std::memset(r.correlId, ' ', sizeof r.correlId);
  std::memcpy(r.correlId, channel, 20);
  // The connection keeps its options: the kernel takes the internal ones only from its own
  // trusted connections, so a destination the choice cannot resolve comes back as a put failure
  // and is dead-lettered here.
  return run(r, skip, skipCount);
}

namespace {

// The channel a 1006 or 1027 names: the request's first string parameter, blank-padded to 20.
bool channel_of(const void *request, int32_t length, char channel[20]) {
  const auto *bytes = static_cast<const uint8_t *>(request);
  std::memset(channel, ' ', 20);
  for (int32_t at = static_cast<int32_t>(sizeof(RequestHeader)); at + 20 <= length;) {
    KJCFST p;
    std::memcpy(&p, bytes + at, std::min<size_t>(sizeof p, static_cast<size_t>(length - at)));
    if (p.StrucLength < 16 || p.StrucLength > length - at) break;
    if (p.Type == KJCFT_STRING && p.StrucLength >= 20 && p.StringLength >= 0 && p.StringLength <= p.StrucLength - 20) {
      std::memcpy(channel, bytes + at + 20, std::min<int32_t>(p.StringLength, 20));
      return true;
    }
    at += p.StrucLength;
  }
  return false;
}

}  // namespace

extern "C" ReturnCode rrmChannelEnded(ChannelWorkArea *wa, RepositoryContext *ctx, const void *request,
                                      int32_t length) noexcept {
  char channel[20];
  if (!channel_of(request, length, channel)) return 0;
  return rrmReallocMsgs(channel, wa, ctx->TransmitQueue, nullptr, 0, 0);
}

extern "C" ReturnCode rrmChannelDelete(const char channel[20], ChannelWorkArea *wa, RepositoryContext *ctx) noexcept {
  char key[48];
  std::memset(key, ' ', sizeof key);
  std::memcpy(key, channel, 20);
  int32_t count = 0;
  rfxCLUSTER_Q_MGR **found = nullptr;
  ReturnCode rc = rrmMatchCLQMGRs(wa, ctx, rfxSTATE_LIVE, 3, key, &count, &found);
  // Copied first: each deletion stores the object again, and the next one is looked up afresh.
  std::vector<std::vector<uint8_t>> marked;
  for (int32_t i = 0; rc == 0 && i < count; ++i)
    if ((found[i]->Wdr.QMgrFlags & rfxQMF_TBD) != 0) marked.push_back(rrmCopyCLQMGR(found[i]));
  std::free(found);
  // Each goes as this queue manager's own deletion of it, which deletes the channel again; a
  // channel that still cannot be deleted leaves the object marked for the next try.
  for (size_t i = 0; rc == 0 && i < marked.size(); ++i)
    rc = rrmRecoClqMgr(wa, ctx, reinterpret_cast<rfxCLUSTER_Q_MGR *>(marked[i].data()), nullptr, nullptr, 0,
                       rrmKIND_DELETE, rrmORIGIN_LOCAL);
  return rc;
}

extern "C" ReturnCode rrmChannelDeleteRequest(ChannelWorkArea *wa, RepositoryContext *ctx, const void *request,
                                              int32_t length) noexcept {
  char channel[20];
  if (!channel_of(request, length, channel)) return 0;
  return rrmChannelDelete(channel, wa, ctx);
}
