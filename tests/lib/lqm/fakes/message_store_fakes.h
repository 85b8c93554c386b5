/*
 * A small in-memory message store behind the persistence interface's
 * message calls (apiPutMessage, apiGetMessage, apiBrowseUnlock) and the unit
 * of work checks the put and get make (apiSyncPointCheck, apiQuerySyncFree,
 * apiMarkForRollback), so the kernel's put and get run for real above it.
 *
 * It keeps what a store keeps for the kernel: messages per queue (by the
 * queue's QID) in priority order, first in first out within a priority;
 * matching by message, correlation and group identifier, sequence number and
 * offset; browse first, next and under the cursor (a cursor's place is kept
 * per cursor handle in the calling process); truncation; puts and gets under
 * a unit of work that commit or back out (Commit, Backout: the store's side
 * of a syncpoint, which the test calls; a put with flag 0x8 is kept when
 * its unit backs out); the queue's current depth and eligible count
 * (messages at or above its trigger message priority) in its attribute
 * record; expired messages (Expiry in tenths of a second after the
 * put time), given back once with 0x00807479 when they ask for a report; and
 * the tickle of waiting getters whenever a message becomes available
 * (kpiTickle, reasons 1 put, 4 commit, 7 back out).
 *
 * The callers hold the queue's object lock, as the real store requires. The
 * messages live in a mapping of their own: private to the process until
 * Attach names a file, which every process of a test that attaches it
 * shares (slots are claimed with a compare-and-swap, so queues of different
 * locks may be used at once).
 */
#ifndef KJM_MESSAGE_STORE_FAKES_H
#define KJM_MESSAGE_STORE_FAKES_H

#include <cstdint>
#include <cstring>
#include <string>

#include "kjmc.h"
#include "session_anchor.h"

struct QHandle;
struct MessageHeader;

namespace kjmtest {

struct MessageStoreFake {
  // Results the next calls give instead of doing their work (0: do the work).
  ReturnCode putResult = 0;
  // The put that brings the count of puts to failPutAt answers failPutWith instead (0: none).
  uint32_t failPutAt = 0;
  ReturnCode failPutWith = 0;
  // Puts to the queue of this name (blank-padded, 48) answer refusal instead.
  std::string refusingQueue;
  ReturnCode refusal = 0;
  ReturnCode getResult = 0;
  ReturnCode syncPointCheck = 0;
  ReturnCode querySyncFree = 0;
  // Every message can be got only inside a unit of work (0x208008CF outside one).
  bool unitNeeded = false;
  // Calls made by this process.
  uint32_t puts = 0, gets = 0, syncPointChecks = 0, markedForRollback = 0, browseUnlocks = 0;
  uint32_t temporaryUnitGets = 0;

  // Shares the store through the file (create: a new, empty store).
  static bool Attach(const std::string &file, bool create);
  // Back to a store private to this process, empty.
  static void Detach();

  // Messages of the queue that a get could see now (committed, not got), and all it holds.
  uint32_t Visible(const QHandle *qh) const;
  uint32_t Held(const QHandle *qh) const;
  // The store's side of the context's syncpoint: each queue touched is locked, updated,
  // its getters tickled, and unlocked.
  void Commit(DapContext *context);
  void Backout(DapContext *context);
  // Puts a message straight into the store (the queue locked by the caller), as another
  // process's store put would.
  ReturnCode PutDirect(DapContext *context, QHandle *qh, const MessageHeader &header, const void *data,
                       uint32_t length, uint32_t putFlags = 0x4);
};

MessageStoreFake &Store();

// A version-2 descriptor as an application leaves it by default: a datagram in the
// queue's default priority and persistence, no identifiers, blank names.
inline KJMD DefaultDescriptor() {
  KJMD md{};
  std::memcpy(md.StrucId, "MD  ", 4);
  md.Version = 2;
  md.MsgType = 8;
  md.Expiry = -1;
  md.Encoding = 546;
  std::memcpy(md.Format, "KJSTR   ", 8);
  md.Priority = -1;
  md.Persistence = 2;
  for (char *field : {md.ReplyToQ, md.ReplyToQMgr}) std::memset(field, ' ', 48);
  std::memset(md.UserIdentifier, ' ', sizeof md.UserIdentifier);
  std::memset(md.ApplIdentityData, ' ', sizeof md.ApplIdentityData);
  std::memset(md.PutApplName, ' ', sizeof md.PutApplName);
  std::memset(md.PutDate, ' ', sizeof md.PutDate);
  std::memset(md.PutTime, ' ', sizeof md.PutTime);
  std::memset(md.ApplOriginData, ' ', sizeof md.ApplOriginData);
  md.MsgSeqNumber = 1;
  md.OriginalLength = -1;
  return md;
}

}  // namespace kjmtest

#endif
