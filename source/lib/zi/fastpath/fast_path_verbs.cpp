/*
 * The fast path's verbs (fast_path.h): each slot of the call interface, of
 * XA and of the internal services runs the same server-side function an
 * agent's handler runs, with the caller's own structures and buffers, on the
 * caller's thread, between two checks of the queue manager's status (and,
 * before, of the process's identity). The records a distribution list needs
 * are given room here when the caller gave none.
 *
 * No locks of its own; the server side takes the queue manager's mutexes.
 * No trap point: a fault in a verb is the application's, under the signal
 * handling the library's front end sets up, which ends the process rather
 * than pass a fault on while the thread holds a mutex; what a killed or
 * faulted process leaves is the controller's to end (fast_path_connect.cpp).
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "fast_path.h"
#include "ffst.h"
#include "kjm_rc.h"
#include "queue_manager_status.h"
#include "session_anchor.h"
#include "trace.h"
#include "zi/call_bodies.h"
#include "zi/xa_bodies.h"
#include "zs/call_checks.h"
#include "zs/internal_service_verbs.h"
#include "zs/xa_verbs.h"
#include "zst/internal_services.h"
#include "ztm/thread_associations.h"
#include "ztm/unit_of_work_begin.h"
#include "lqm/coordinator/xa_xids.h"

namespace {

// The trace identity of a routine of the plug-in whose name the tables share
// with the library's own routine of the same index.
constexpr FunctionId plugin_fid(uint32_t index) { return static_cast<FunctionId>(zifCOMPONENT * 1024u + index); }

// The word is read afresh each time a verb passes it on, so the server-side call sees the queue
// manager's status as it stands at that moment. It goes to the open, put, put1, get and begin
// calls.
uint32_t status_word() {
  // With no session anchor there is no status to read and the answer is zapSTATUS_RUNNING, so a
  // caller needs no null test of its own.
  const SessionAnchor *s = labpSessionAnchor;
  // The acquire load makes whatever another thread wrote before a matching release store of the
  // status visible here once the new value is seen.
  return s != nullptr ? __atomic_load_n(&s->Status.Status, __ATOMIC_ACQUIRE) : zapSTATUS_RUNNING;
}

/*
 * The verb pattern: the check before, the server-side call, the check after
 * (its result ignored: a queue manager ending at once breaks the connection
 * now, and the next verb gets 2009). A refused check is the verb's Reason.
 */
template <typename Call>
ReturnCode run_verb(FunctionId fid, PCD *pcd, int32_t *compCode, int32_t *reason, Call call) {
  // compCode and reason are written before anything is checked, so both must point at real
  // storage. The callable writes its own results through the same two pointers, which its lambda
  // has captured. Starting both at zero means that a call which sets neither reads as success.
  xtrFNC_ENTRY(fid);
  *compCode = *reason = 0;
  // This check has to come first: once the callable runs, the server side is already working on
  // the caller's structures.
  ReturnCode rc = zifVerbStart(pcd);
  // On a refusal the callable is not run at all, so a verb's other outputs (a handle, a data
  // length, attribute arrays) keep what the caller had in them. The same code then appears twice,
  // as the Reason and as the return value.
  if (rc != 0) {
    *compCode = KJCC_FAILED;
    *reason = static_cast<int32_t>(rc);
  } else {
    // The callable's own return value is what the verb returns. Because the check that follows has
    // its result dropped, work that was done is still reported as done even if the queue manager
    // began to end meanwhile.
    rc = static_cast<ReturnCode>(call());
    (void)zifShutdownOnForce(pcd);
  }
  // Both branches meet here, so the entry trace is paired with an exit trace for a refused verb as
  // well as for one that ran.
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// The same for the XA slots, which answer an XA code and no CompCode.
template <typename Call>
ReturnCode run_xa(FunctionId fid, PCD *pcd, Call call) {
  // There is no CompCode or Reason to fill, so the return code is the whole answer. A slot that
  // has outputs must set them inside its callable, as xa_recover does.
  xtrFNC_ENTRY(fid);
  ReturnCode rc = zifVerbStart(pcd);
  // When the first check refuses, its code is returned as it came, and both the call and the check
  // after it are skipped.
  if (rc == 0) {
    rc = static_cast<ReturnCode>(call());
    (void)zifShutdownOnForce(pcd);
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// This is the address of the context held inside the PCD, not a copy, so what a call changes in it
// is still there for the next verb on the same connection.
DapContext *ctx(PCD *pcd) { return &pcd->KernelContext; }

/*
 * The response records of a distribution list: the kernel writes them into
 * room of the plug-in's, and the caller's are given them only when the
 * reasons differ (2136), as an agent's reply gives them; a caller that gave
 * none gets nothing.
 */
class Responses {
 public:
  // The room is sized once, from the count read before the server-side call, and every record
  // starts zeroed. With a count of 3 there are three records of room; with 0 or less there is
  // none.
  Responses(int32_t count, void *given) : given_(static_cast<KJRR *>(given)) {
    if (count > 0) room_.assign(static_cast<size_t>(count), KJRR{});
  }
  // With no room made, the caller's own pointer goes through, which may be null. With room made,
  // the kernel writes there and the caller's array stays untouched until hand_back.
  KJRR *room() { return room_.empty() ? given_ : room_.data(); }
  // Call this after the server-side call, since the final reason decides whether anything is
  // copied. The copy has the length of the room, so an array the caller gave must hold at least as
  // many records as the count passed to the constructor. With a count of 3 and
  // KJRC_MULTIPLE_REASONS three records are copied; with another reason none are.
  void hand_back(int32_t reason) {
    if (given_ != nullptr && !room_.empty() && reason == KJRC_MULTIPLE_REASONS)
      std::memcpy(given_, room_.data(), room_.size() * sizeof(KJRR));
  }

 private:
  // Borrowed from the caller and not freed here; it only has to last for the one verb.
  KJRR *given_;
  std::vector<KJRR> room_;
};

// The object handle is written for a success and for a warning, and left alone for a failure, so a
// caller must test compCode before using it.
ReturnCode open_verb(PCD *pcd, void *objDesc, void *objectRecords, void *responseRecords, int32_t options,
                     int32_t *hobj, int32_t *compCode, int32_t *reason) noexcept {
  return run_verb(KJFN_zifKJOPEN, pcd, compCode, reason, [&] {
    auto *od = static_cast<KJOD *>(objDesc);
    // RecsPresent counts only when object records came as a separate argument. Without them the
    // count is 0, no room is made, and the caller's response pointer is passed straight on.
    Responses responses(objectRecords != nullptr ? od->RecsPresent : 0, responseRecords);
    uint32_t h = 0;
    const int32_t r = zsqKJOPEN(ctx(pcd), pcd->ServerHconn, pcd->InternalOptions, od, static_cast<KJOR *>(objectRecords),
                                responses.room(), options, &h, status_word(), compCode, reason);
    // This must follow the call, because it tests the reason the call has just set.
    responses.hand_back(*reason);
    // The local handle starts at 0 and would overwrite the caller's value on a failure if this
    // test were dropped.
    if (*compCode != KJCC_FAILED) *hobj = static_cast<int32_t>(h);
    return r;
  });
}

// The handle is both input and output. It passes through an unsigned local because the server side
// takes uint32_t, and whatever the call leaves in that local goes back to the caller whether or
// not the close succeeded.
ReturnCode close_verb(PCD *pcd, int32_t *hobj, int32_t options, int32_t *compCode, int32_t *reason) noexcept {
  return run_verb(KJFN_zifKJCLOSE, pcd, compCode, reason, [&] {
    // The local is filled inside the callable, so a verb refused by the first check leaves the
    // caller's handle as it was.
    uint32_t h = static_cast<uint32_t>(*hobj);
    const int32_t r = zsqKJCLOSE(ctx(pcd), pcd->ServerHconn, &h, options, compCode, reason);
    *hobj = static_cast<int32_t>(h);
    return r;
  });
}

// The message is read from the caller's buffer directly. The const is cast away only because the
// server-side function takes a plain pointer.
ReturnCode put_verb(PCD *pcd, int32_t hobj, void *msgDesc, void *putOpts, void *putMsgRecords, void *responseRecords,
                    int32_t bufferLength, const void *buffer, int32_t *compCode, int32_t *reason) noexcept {
  return run_verb(KJFN_zifKJPUT, pcd, compCode, reason, [&] {
    auto *pmo = static_cast<KJPMO *>(putOpts);
    // The count comes from the put options here, not from an object descriptor as in open_verb and
    // put_one_verb, because the object is already open and only its handle is passed. putOpts is
    // dereferenced at this point, so it must not be null.
    Responses responses(pmo->RecsPresent, responseRecords);
    const int32_t r = zsqKJPUT(ctx(pcd), pcd->ServerHconn, pcd->InternalOptions, static_cast<uint32_t>(hobj),
                               static_cast<KJMD *>(msgDesc), pmo, putMsgRecords, responses.room(), bufferLength,
                               const_cast<void *>(buffer), status_word(), compCode, reason);
    responses.hand_back(*reason);
    return r;
  });
}

// Beyond what a plain put passes, this needs the connection's Uuid and OriginName, and it carries
// a running Offset from one call to the next in the PCD.
ReturnCode put_one_verb(PCD *pcd, void *objDesc, void *msgDesc, void *putOpts, void *objectRecords,
                        void *putMsgRecords, void *responseRecords, int32_t bufferLength, const void *buffer,
                        int32_t *compCode, int32_t *reason) noexcept {
  return run_verb(KJFN_zifKJPUT1, pcd, compCode, reason, [&] {
    auto *od = static_cast<KJOD *>(objDesc);
    // The room follows the object descriptor's count, and only when object records were given; the
    // RecsPresent of the put options plays no part in sizing it.
    Responses responses(objectRecords != nullptr ? od->RecsPresent : 0, responseRecords);
    // The PCD holds the offset unsigned while the call updates it through a signed pointer, so a
    // local copy stands between the two.
    int32_t offset = static_cast<int32_t>(pcd->Offset);
    const int32_t r = zsqKJPUT1(ctx(pcd), pcd->ServerHconn, pcd->InternalOptions, pcd->Uuid, pcd->OriginName, &offset,
                                od, static_cast<KJMD *>(msgDesc), static_cast<KJPMO *>(putOpts),
                                static_cast<KJOR *>(objectRecords), putMsgRecords, responses.room(), bufferLength,
                                const_cast<void *>(buffer), status_word(), compCode, reason);
    responses.hand_back(*reason);
    // The offset is stored back whatever compCode says, so the next put1 on this connection goes
    // on from where this call left it.
    pcd->Offset = static_cast<uint32_t>(offset);
    return r;
  });
}

// The message goes straight into the caller's buffer with no staging copy. Note the order: this
// slot takes the length before the buffer, the server-side function the buffer before the length.
ReturnCode get_verb(PCD *pcd, int32_t hobj, void *msgDesc, void *getOpts, int32_t bufferLength, void *buffer,
                    int32_t *dataLength, int32_t *compCode, int32_t *reason) noexcept {
  return run_verb(KJFN_zifKJGET, pcd, compCode, reason, [&] {
    return zsqKJGET(ctx(pcd), pcd->ServerHconn, pcd->InternalOptions, static_cast<uint32_t>(hobj),
                    static_cast<KJMD *>(msgDesc), static_cast<KJGMO *>(getOpts), buffer, bufferLength, dataLength,
                    status_word(), compCode, reason);
  });
}

// The selectors and both attribute areas are the caller's own arrays, passed with their counts
// unchanged; no limits are checked at this level.
ReturnCode inquire_verb(PCD *pcd, int32_t hobj, int32_t selectorCount, int32_t *selectors, int32_t intAttrCount,
                        int32_t *intAttrs, int32_t charAttrLength, char *charAttrs, int32_t *compCode,
                        int32_t *reason) noexcept {
  return run_verb(KJFN_zifKJINQ, pcd, compCode, reason, [&] {
    return zsqKJINQ(ctx(pcd), pcd->ServerHconn, static_cast<uint32_t>(hobj), selectorCount, selectors, intAttrCount,
                    intAttrs, charAttrLength, charAttrs, compCode, reason);
  });
}

ReturnCode set_verb(PCD *pcd, int32_t hobj, int32_t selectorCount, int32_t *selectors, int32_t intAttrCount,
                    int32_t *intAttrs, int32_t charAttrLength, char *charAttrs, int32_t *compCode,
                    int32_t *reason) noexcept {
  return run_verb(KJFN_zifKJSET, pcd, compCode, reason, [&] {
    return zsqKJSET(ctx(pcd), pcd->ServerHconn, static_cast<uint32_t>(hobj), selectorCount, selectors, intAttrCount,
                    intAttrs, charAttrLength, charAttrs, compCode, reason);
  });
}

// This wrapper does not change pcd->State itself, so the bits begin_verb sets there are not
// cleared by it.
ReturnCode commit_verb(PCD *pcd, int32_t *compCode, int32_t *reason) noexcept {
  return run_verb(KJFN_zifKJCMIT, pcd, compCode, reason,
                  [&] { return zsqKJCMIT(ctx(pcd), pcd->ServerHconn, compCode, reason); });
}

ReturnCode backout_verb(PCD *pcd, int32_t *compCode, int32_t *reason) noexcept {
  return run_verb(KJFN_zifKJBACK, pcd, compCode, reason,
                  [&] { return zsqKJBACK(ctx(pcd), pcd->ServerHconn, compCode, reason); });
}

// A unit of work begun by the application: the resource managers this process
// opened first become participants as the queue manager begins the unit, and
// their branches are started here with its XID, as over IPC.
ReturnCode begin_verb(PCD *pcd, void *, int32_t *compCode, int32_t *reason) noexcept {
  return run_verb(KJFN_zifKJBEGIN, pcd, compCode, reason, [&] {
    int32_t open = 0;
    // This has to come before the thread's association list is read below, since it prepares the
    // list for the new unit of work.
    const ReturnCode ready = ztmBeginInitialise(pcd, &open);
    // A return code whose class is 0x10 or lower lets the begin go on. A higher class ends the
    // verb here, before zsqKJBEGIN, so no unit has been started that would need undoing.
    if (xecRC_CLASS(ready) > 0x10u) {
      *compCode = KJCC_FAILED;
      *reason = KJRC_UNEXPECTED_ERROR;
      return static_cast<int32_t>(*reason);
    }
    // Only entries flagged open are offered as participants, in list order. A connection without a
    // list gives an empty vector, and the unit is begun with no participants.
    std::vector<int32_t> rmids;
    if (const ThreadAssocList *list = pcd->ThreadAssociations)
      for (int32_t i = 0; i < list->Count; ++i)
        if ((list->Entries[i].Flags & ztmENTRY_OPEN) != 0) rmids.push_back(list->Entries[i].RMId);
    // The extra element keeps data() a usable pointer when no resource manager is open. With two
    // open there are three elements, but the count passed to the call is still 2.
    std::vector<int32_t> started(rmids.size() + 1, 0);
    XID xid{};
    int32_t participants = 0;
    // One call both begins the unit and answers with the XID, the number of participants and their
    // identifiers. All three are needed by the association step that follows.
    const int32_t r = zsqKJBEGIN(ctx(pcd), pcd->ServerHconn, static_cast<int32_t>(rmids.size()), rmids.data(), &xid,
                                 &participants, started.data(), status_word(), compCode, reason);
    if (*compCode != KJCC_FAILED) {
      // The count is held to the number of identifiers offered, so the next step cannot read past
      // the array. With two offered, an answer of 5 becomes 2 and an answer of -1 becomes 0.
      participants = std::clamp(participants, 0, static_cast<int32_t>(rmids.size()));
      (void)ztmAssociateParticipants(pcd, &xid, participants, started.data(), compCode, reason);
      // compCode is tested again because the association step can change it. The state bits are
      // set only when both steps did not fail.
      if (*compCode != KJCC_FAILED) pcd->State |= zstSTATE_BEGUN | zstSTATE_IN_TRANSACTION;
    }
    // The return value remains that of zsqKJBEGIN; trouble in associating the participants shows
    // in compCode and reason.
    return r;
  });
}

ReturnCode browse_unlock_verb(PCD *pcd, int32_t hobj, void *getOpts, int32_t *compCode, int32_t *reason) noexcept {
  return run_verb(KJFN_zifBrowseUnlock, pcd, compCode, reason, [&] {
    return zsqBrowseUnlock(ctx(pcd), pcd->ServerHconn, static_cast<uint32_t>(hobj), static_cast<const KJGMO *>(getOpts),
                           compCode, reason);
  });
}

// The work is an ordinary backout, but a clean one is answered as a warning with KJRC_BACKED_OUT,
// so the caller can tell that its changes are gone and does not take the answer for a plain
// success.
ReturnCode rollback_instead_verb(PCD *pcd, int32_t *compCode, int32_t *reason) noexcept {
  return run_verb(KJFN_zifRollbackInstead, pcd, compCode, reason, [&] {
    const int32_t r = zsqKJBACK(ctx(pcd), pcd->ServerHconn, compCode, reason);
    // Only a full success is turned into the warning. A backout that already ended in a warning or
    // a failure keeps its own codes, and the state bits stay set.
    if (*compCode == KJCC_OK) {
      // These are the two bits begin_verb sets; clearing them records that the application's unit
      // of work is over.
      pcd->State &= ~(zstSTATE_BEGUN | zstSTATE_IN_TRANSACTION);
      *compCode = KJCC_WARNING;
      *reason = KJRC_BACKED_OUT;
    }
    return r;
  });
}

// The slots built on this have no CompCode or Reason, so locals stand in for the two that run_verb
// and the server side require. The caller learns the outcome from the return code alone.
ReturnCode participants(FunctionId fid, PCD *pcd, int32_t abandon, const int32_t *rmids, int32_t count) {
  int32_t cc = 0, rs = 0;
  return run_verb(fid, pcd, &cc, &rs, [&] {
    return zsqXAParticipantFailure(ctx(pcd), pcd->ServerHconn, abandon, count, rmids, &cc, &rs);
  });
}

ReturnCode remove_participant(PCD *pcd, int32_t rmid) noexcept {
  // Taking the address of the parameter is sound because the call finishes before this function
  // returns. One participant is named and abandon is 0.
  return participants(KJFN_zifRemoveParticipant, pcd, 0, &rmid, 1);
}

// There are two modes. With abandon at 0 the entries whose start failed are gathered and named to
// the server side; with any other value the list is not looked at and no identifiers are sent.
ReturnCode begin_tidy_up(PCD *pcd, int32_t abandon) noexcept {
  std::vector<int32_t> failed;
  if (ThreadAssocList *list = pcd->ThreadAssociations; list != nullptr && abandon == 0) {
    for (int32_t i = 0; i < list->Count; ++i) {
      ThreadAssocEntry &e = list->Entries[i];
      if ((e.Flags & ztmENTRY_START_FAILED) == 0) continue;
      // For example, if the entries for resource managers 1 and 3 out of three carry the flag, the
      // vector ends up as 1, 3.
      failed.push_back(e.RMId);
      // Clearing the flag as each entry is gathered keeps a later tidy-up from naming the same
      // failure again.
      e.Flags &= ~ztmENTRY_START_FAILED;
    }
  }
  // The call is made even when nothing was gathered, with a count of 0. Any non-zero abandon is
  // reduced to 1.
  return participants(KJFN_zifBeginTidyUp, pcd, abandon != 0 ? 1 : 0, failed.data(),
                      static_cast<int32_t>(failed.size()));
}

// ---- XA ---------------------------------------------------------------------------------------

XID *xid_of(void *xid) { return static_cast<XID *>(xid); }

ReturnCode xa_open(const char *openString, int32_t rmid, int32_t flags, uint32_t agentModel, void *, int32_t,
                   const char *qmName, const char *prefix, const char *qmDirectory, CLIASAnchor *anchor, PCD *pcd,
                   uint32_t *) noexcept {
  // This slot cannot use run_xa, whose first step checks a connection that does not exist until
  // zifConnectToAgent has run. The steps are chained by rc: admit the user, connect, then open,
  // and the first one to fail supplies the return code.
  xtrFNC_ENTRY(KJFN_zifXAOpen);
  int32_t cc = 0, rs = 0;
  ReturnCode rc = 0;
  // The identity rule of the connect holds for a connection made by xa_open too.
  if (!zifAdmit()) rc = lpiRC_USER_NOT_AUTHORISED;
  // The CompCode and Reason of the connect stay in locals, because an XA caller is given only the
  // return code.
  if (rc == 0) rc = zifConnectToAgent(qmName, qmDirectory, prefix, anchor, pcd, 0, &cc, &rs);
  if (rc == 0) {
    // The agent model is put into the context after the connect has succeeded and before the call
    // that is handed that context.
    pcd->KernelContext.Options = agentModel;
    rc = static_cast<ReturnCode>(zsqXAOpen(ctx(pcd), const_cast<char *>(openString), rmid, flags));
  }
  xtrFNC_EXIT(KJFN_zifXAOpen, rc);
  return rc;
}

// The anchor parameter is there for the slot's signature and is not used; the close string loses
// its const only to suit the server-side function's type.
ReturnCode xa_close(PCD *pcd, const char *closeString, int32_t rmid, int32_t flags, CLIASAnchor *) noexcept {
  return run_xa(KJFN_zifXAClose, pcd,
                [&] { return zsqXAClose(ctx(pcd), const_cast<char *>(closeString), rmid, flags); });
}

// The last parameter is accepted to match the slot and ignored.
ReturnCode xa_start(PCD *pcd, void *xid, int32_t rmid, int32_t flags, int32_t) noexcept {
  return run_xa(KJFN_zifXAStart, pcd, [&] { return zsqXAStart(ctx(pcd), xid_of(xid), rmid, flags); });
}

ReturnCode xa_end(PCD *pcd, void *xid, int32_t rmid, int32_t flags) noexcept {
  return run_xa(KJFN_zifXAEnd, pcd, [&] { return zsqXAEnd(ctx(pcd), xid_of(xid), rmid, flags); });
}

ReturnCode xa_prepare(PCD *pcd, void *xid, int32_t rmid, int32_t flags) noexcept {
  return run_xa(KJFN_zifXAPrepare, pcd, [&] { return zsqXAPrepare(ctx(pcd), xid_of(xid), rmid, flags); });
}

ReturnCode xa_commit(PCD *pcd, void *xid, int32_t rmid, int32_t flags) noexcept {
  return run_xa(KJFN_zifXACommit, pcd, [&] { return zsqXACommit(ctx(pcd), xid_of(xid), rmid, flags); });
}

ReturnCode xa_rollback(PCD *pcd, void *xid, int32_t rmid, int32_t flags) noexcept {
  return run_xa(KJFN_zifXARollback, pcd, [&] { return zsqXARollback(ctx(pcd), xid_of(xid), rmid, flags); });
}

// The store lists XTranids with the listing options made from the XA flags in
// one request, which starts and ends the scan as the flags ask; each one's XID
// goes into the caller's array.

ReturnCode xa_recover(PCD *pcd, void *xids, int32_t count, int32_t rmid, int32_t flags, int32_t *returned) noexcept {
  return run_xa(KJFN_zifXARecover, pcd, [&] {
    // The count is cleared before the listing starts, so a caller that passed a pointer does not
    // read an old value if nothing is listed. The pointer may be null.
    if (returned != nullptr) *returned = 0;
    const uint32_t options = ziRecoverListing(flags, 1, 1);
    // A negative count is treated as 0. The one element beyond the count keeps data() usable when
    // the count is 0: a count of 10 makes 11 elements, a count of 0 makes 1.
    std::vector<XTranid> room(static_cast<size_t>(count > 0 ? count : 0) + 1);
    int32_t listed = 0;
    // The length is in bytes and is worked out from the count rather than from the vector, so the
    // spare element is not offered to the store.
    int32_t r = zsqXARecover(ctx(pcd), room.data(),
                             static_cast<int32_t>(static_cast<size_t>(count > 0 ? count : 0) * sizeof(XTranid)), rmid,
                             static_cast<int32_t>(options), &listed);
    // This bounds the loop below by the caller's array, whatever number the store reported.
    listed = std::clamp(listed, 0, count > 0 ? count : 0);
    xtrPARMS(KJFN_zifXARecover, 0, "pXid(%p)", xids);
    xtrPARMS(KJFN_zifXARecover, 0, "*ArrayCount(%ld)", static_cast<long>(listed));
    auto *out = static_cast<struct xid_t *>(xids);
    int32_t given = 0;
    for (; given < listed; ++given) {
      XID x;
      // The bytes are copied into a real XID rather than read in place, so alignment and type of
      // the Data area do not matter.
      std::memcpy(&x, room[static_cast<size_t>(given)].Data, sizeof x);
      // A non-zero answer means this XID could not be put into the platform's form. The loop stops
      // there, and that slot of the caller's array is not counted.
      if (tmiXIDToPlatform(&x, &out[given]) != 0) {
        // The diagnostic record carries the two lengths of the XID and a dump of the whole stored
        // XTranid, enough to see which entry would not convert.
        xcsFFST(zifCOMPONENT, xtrFID_INDEX(KJFN_zifXARecover), 1, xecF_E_UNEXPECTED_RC,
                xcsInserts(static_cast<uint32_t>(x.GtridLength), static_cast<uint32_t>(x.BqualLength)),
                xcsDumpList({{"pXTranid", &room[static_cast<size_t>(given)], sizeof(XTranid)}}), 0, 0);
        r = static_cast<int32_t>(KJRC_UNEXPECTED_ERROR);
        break;
      }
    }
    // Only the entries converted are reported. If five were listed and the third would not
    // convert, the answer is 2.
    if (returned != nullptr) *returned = given;
    return r;
  });
}

// Unlike the other XA slots here, this one also passes the server's connection handle.
ReturnCode ax_reg(PCD *pcd, int32_t rmid, int32_t flags, void *xid) noexcept {
  return run_xa(KJFN_zifAXReg, pcd, [&] { return zsqAXReg(ctx(pcd), pcd->ServerHconn, rmid, flags, xid_of(xid)); });
}

ReturnCode ax_unreg(PCD *pcd, int32_t rmid, int32_t flags) noexcept {
  return run_xa(KJFN_zifAXUnreg, pcd, [&] { return zsqAXUnreg(ctx(pcd), rmid, flags); });
}

// ---- internal services ---------------------------------------------------------------------

ReturnCode spi_define(PCD *pcd, int32_t options, ObjectSelector *selector, char likeName[48], int32_t selectorCount,
                      int32_t *selectors, int32_t intAttrCount, int32_t *intAttrs, int32_t charAttrLength,
                      char *charAttrs, int32_t *attrErrors, int32_t *compCode, int32_t *reason) noexcept {
  return run_verb(KJFN_zifSPIDefine, pcd, compCode, reason, [&] {
    return zsqSPIDefine(ctx(pcd), pcd->ServerHconn, options, selector, likeName, selectorCount, selectors, intAttrCount,
                        intAttrs, charAttrLength, charAttrs, attrErrors, compCode, reason);
  });
}

ReturnCode spi_delete(PCD *pcd, ObjectSelector *selector, int32_t options, int32_t *compCode, int32_t *reason) noexcept {
  return run_verb(KJFN_zifSPIDelete, pcd, compCode, reason,
                  [&] { return zsqSPIDelete(ctx(pcd), pcd->ServerHconn, selector, options, compCode, reason); });
}

ReturnCode spi_perf1(PCD *pcd, ObjectSelector *selector, PerfRecord *perf, int32_t *compCode, int32_t *reason) noexcept {
  return run_verb(KJFN_zifSPIPerf1, pcd, compCode, reason,
                  [&] { return zsqSPIPerf1(ctx(pcd), pcd->ServerHconn, selector, perf, compCode, reason); });
}

// Services that take just a selector share this body. The server-side function is a template
// argument, so each instantiation is an ordinary function of its own whose address can go into a
// slot, with its trace identity fixed alongside.
template <int32_t (*Verb)(DapContext *, uint32_t, const ObjectSelector *, int32_t *, int32_t *), FunctionId Fid>
ReturnCode spi_selector(PCD *pcd, ObjectSelector *selector, int32_t *compCode, int32_t *reason) noexcept {
  return run_verb(Fid, pcd, compCode, reason,
                  [&] { return Verb(ctx(pcd), pcd->ServerHconn, selector, compCode, reason); });
}

ReturnCode spi_inq1(PCD *pcd, ObjectSelector *selector, int32_t selectorCount, int32_t *selectors, int32_t intAttrCount,
                    int32_t *intAttrs, int32_t charAttrLength, char *charAttrs, int32_t *compCode,
                    int32_t *reason) noexcept {
  return run_verb(KJFN_zifSPIInq1, pcd, compCode, reason, [&] {
    return zsqSPIInq1(ctx(pcd), pcd->ServerHconn, selector, selectorCount, selectors, intAttrCount, intAttrs,
                      charAttrLength, charAttrs, compCode, reason);
  });
}

ReturnCode spi_set1(PCD *pcd, ObjectSelector *selector, int32_t options, int32_t selectorCount, int32_t *selectors,
                    int32_t intAttrCount, int32_t *intAttrs, int32_t charAttrLength, char *charAttrs,
                    int32_t *attrErrors, int32_t *compCode, int32_t *reason) noexcept {
  return run_verb(KJFN_zifSPISet1, pcd, compCode, reason, [&] {
    return zsqSPISet1(ctx(pcd), pcd->ServerHconn, selector, options, selectorCount, selectors, intAttrCount, intAttrs,
                      charAttrLength, charAttrs, attrErrors, compCode, reason);
  });
}

// The three lengths are pointers and are handed on as such, so the server side works on the
// caller's own length fields.
ReturnCode spi_inq_real_name(PCD *pcd, ObjectSelector *selector, char *name1, int32_t *length1, char *name2,
                             int32_t *length2, char *kind, int32_t *kindLength, int32_t *compCode,
                             int32_t *reason) noexcept {
  return run_verb(KJFN_zifSPIInqRealName, pcd, compCode, reason, [&] {
    return zsqSPIInqRealName(ctx(pcd), pcd->ServerHconn, selector, name1, length1, name2, length2, kind, kindLength,
                             compCode, reason);
  });
}

ReturnCode spi_inq_kj_name(PCD *pcd, const char *, int32_t, const char *, int32_t, char *, int32_t *, int32_t *compCode,
                           int32_t *reason) noexcept {
  // The name parameters are unnamed here and not passed on, so only compCode, reason and the
  // return code carry an answer.
  return run_verb(KJFN_zifSPIInqKJName, pcd, compCode, reason, [&] {
    return zsqSPIInqKJName(ctx(pcd), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, compCode,
                           reason);
  });
}

// The request is made through the kernel context alone, without a connection handle.
ReturnCode spi_enquire_transactions(PCD *pcd, int32_t bufferLength, int32_t options, void *buffer, int32_t *dataLength,
                                    int32_t *compCode, int32_t *reason) noexcept {
  return run_verb(KJFN_zifSPIEnquireTransactions, pcd, compCode, reason, [&] {
    return zsqSPIEnquireTransactions(ctx(pcd), bufferLength, options, buffer, dataLength, compCode, reason);
  });
}

ReturnCode spi_resolve_transaction(PCD *pcd, void *transaction, int32_t action, int32_t *compCode,
                                   int32_t *reason) noexcept {
  return run_verb(KJFN_zifSPIResolveTransaction, pcd, compCode, reason, [&] {
    return zsqSPIResolveTransaction(ctx(pcd), pcd->ServerHconn, transaction, action, compCode, reason);
  });
}

ReturnCode spi_inquire_resource_mgrs(PCD *pcd, int32_t bufferLength, void *buffer, int32_t *dataLength,
                                     int32_t *requiredLength, int32_t *compCode, int32_t *reason) noexcept {
  // The trace identity is made from the index: 110 gives zifCOMPONENT * 1024 + 110. The index
  // affects only what the trace shows, not which service runs.
  return run_verb(plugin_fid(110), pcd, compCode, reason, [&] {
    return zsqSPIInquireResourceMgrs(ctx(pcd), bufferLength, buffer, dataLength, requiredLength, compCode, reason);
  });
}

ReturnCode spi_inquire_xa_transactions(PCD *pcd, int32_t bufferLength, void *buffer, int32_t options,
                                       int32_t *dataLength, int32_t *second, int32_t *compCode,
                                       int32_t *reason) noexcept {
  return run_verb(plugin_fid(111), pcd, compCode, reason, [&] {
    return zsqSPIInquireXATransactions(ctx(pcd), bufferLength, buffer, options, dataLength, second, compCode, reason);
  });
}

ReturnCode spi_deliver_outcome(PCD *pcd, uint32_t tranHigh, uint32_t tranLow, int32_t outcome, int32_t *compCode,
                               int32_t *reason) noexcept {
  return run_verb(plugin_fid(112), pcd, compCode, reason, [&] {
    return zsqSPIDeliverOutcome(ctx(pcd), tranHigh, tranLow, outcome, compCode, reason);
  });
}

ReturnCode spi_resolve_xa_transactions(PCD *pcd, int32_t *compCode, int32_t *reason) noexcept {
  return run_verb(plugin_fid(113), pcd, compCode, reason,
                  [&] { return zsqSPIResolveXATransactions(ctx(pcd), compCode, reason); });
}

ReturnCode spi_prepare(PCD *pcd, int32_t *compCode, int32_t *reason) noexcept {
  return run_verb(plugin_fid(123), pcd, compCode, reason,
                  [&] { return zsqSPIPrepare(ctx(pcd), pcd->ServerHconn, compCode, reason); });
}

ReturnCode spi_adopt_user(PCD *pcd, int32_t flags, UserContext *user, char applName[28], int32_t applType,
                          uint8_t *accountingToken, int32_t checkWord, int32_t *compCode, int32_t *reason) noexcept {
  return run_verb(KJFN_zifSPIAdoptUser, pcd, compCode, reason, [&] {
    return zsqSPIAdoptUser(ctx(pcd), pcd->ServerHconn, flags, user, applName, applType, accountingToken, checkWord,
                           compCode, reason);
  });
}

ReturnCode spi_set_object_authority(PCD *pcd, char qmName[48], EntityDescriptor *entity, int32_t entityType,
                                    char objectName[48], int32_t objectType, int32_t authority, int32_t *compCode,
                                    int32_t *reason) noexcept {
  return run_verb(KJFN_zifSPISetObjectAuthority, pcd, compCode, reason, [&] {
    // The object type is narrowed to 16 bits for the server side, so it must lie between -32768
    // and 32767. A value such as 65537 would arrive as 1.
    return zsqSPISetObjectAuthority(ctx(pcd), pcd->ServerHconn, qmName, entity, entityType, objectName,
                                    static_cast<int16_t>(objectType), authority, compCode, reason);
  });
}

ReturnCode spi_get_object_authority(PCD *pcd, char qmName[48], EntityDescriptor *entity, int32_t entityType,
                                    char objectName[48], int32_t objectType, int32_t explicitOnly, int32_t *authority,
                                    int32_t *compCode, int32_t *reason) noexcept {
  return run_verb(KJFN_zifSPIGetObjectAuthority, pcd, compCode, reason, [&] {
    return zsqSPIGetObjectAuthority(ctx(pcd), pcd->ServerHconn, qmName, entity, entityType, objectName,
                                    static_cast<int16_t>(objectType), explicitOnly, authority, compCode, reason);
  });
}

ReturnCode spi_create_pad(PCD *pcd, char name[48], int32_t dataLength, int32_t records, int32_t *compCode,
                          int32_t *reason) noexcept {
  return run_verb(plugin_fid(117), pcd, compCode, reason, [&] {
    return zsqSPICreateScratchPad(ctx(pcd), pcd->ServerHconn, name, dataLength, records, compCode, reason);
  });
}

ReturnCode spi_delete_pad(PCD *pcd, char name[48], int32_t *compCode, int32_t *reason) noexcept {
  return run_verb(plugin_fid(118), pcd, compCode, reason,
                  [&] { return zsqSPIDeleteScratchPad(ctx(pcd), pcd->ServerHconn, name, compCode, reason); });
}

// The handle is written only for a full success. This is stricter than open_verb, which hands one
// back with a warning too.
ReturnCode spi_open_pad(PCD *pcd, char name[48], KJHOBJ *hobj, int32_t *compCode, int32_t *reason) noexcept {
  return run_verb(plugin_fid(119), pcd, compCode, reason, [&] {
    uint32_t h = 0;
    const int32_t r = zsqSPIOpenScratchPad(ctx(pcd), pcd->ServerHconn, name, &h, compCode, reason);
    if (*compCode == KJCC_OK) *hobj = static_cast<KJHOBJ>(h);
    return r;
  });
}

// This follows the pattern of close_verb: the handle goes through an unsigned local and is written
// back whatever the outcome.
ReturnCode spi_close_pad(PCD *pcd, KJHOBJ *hobj, int32_t *compCode, int32_t *reason) noexcept {
  return run_verb(plugin_fid(120), pcd, compCode, reason, [&] {
    uint32_t h = static_cast<uint32_t>(*hobj);
    const int32_t r = zsqSPICloseScratchPad(ctx(pcd), pcd->ServerHconn, &h, compCode, reason);
    *hobj = static_cast<KJHOBJ>(h);
    return r;
  });
}

// The buffer length is a pointer here, so the server side can read it and change it, while
// spi_update_pad passes its length by value.
ReturnCode spi_query_pad(PCD *pcd, KJHOBJ hobj, int32_t flags, int32_t *bufferLength, void *buffer, int32_t *compCode,
                         int32_t *reason) noexcept {
  return run_verb(plugin_fid(121), pcd, compCode, reason, [&] {
    return zsqSPIQueryScratchPad(ctx(pcd), pcd->ServerHconn, static_cast<uint32_t>(hobj), flags, bufferLength, buffer,
                                 compCode, reason);
  });
}

ReturnCode spi_update_pad(PCD *pcd, KJHOBJ hobj, int32_t flags, int32_t bufferLength, void *buffer, int32_t *compCode,
                          int32_t *reason) noexcept {
  return run_verb(plugin_fid(122), pcd, compCode, reason, [&] {
    return zsqSPIUpdateScratchPad(ctx(pcd), pcd->ServerHconn, static_cast<uint32_t>(hobj), flags, bufferLength, buffer,
                                  compCode, reason);
  });
}

}  // namespace

// This only stores function addresses and calls none of them, so it needs no connection. It writes
// just the slots named below and leaves the rest of the table as it finds it; t must not be null.
void zifFillVerbSlots(FunctionArray *t) noexcept {
  // The named slots have types of their own, so the compiler rejects a function whose parameters
  // do not match. To add a verb, the slot's type and its function must change together.
  t->KJOPEN = open_verb;
  t->KJCLOSE = close_verb;
  t->KJPUT = put_verb;
  t->KJPUT1 = put_one_verb;
  t->KJGET = get_verb;
  t->KJSET = set_verb;
  t->KJINQ = inquire_verb;
  t->KJCMIT = commit_verb;
  t->KJBACK = backout_verb;
  t->KJBEGIN = begin_verb;
  t->BrowseUnlock = browse_unlock_verb;
  t->XAOpen = xa_open;
  t->XAClose = xa_close;
  t->XAStart = xa_start;
  t->XAEnd = xa_end;
  t->XACommit = xa_commit;
  t->XAPrepare = xa_prepare;
  t->XARollback = xa_rollback;
  t->XARecover = xa_recover;
  t->AXReg = ax_reg;
  t->AXUnreg = ax_unreg;
  t->RemoveParticipant = remove_participant;
  t->BeginTidyUp = begin_tidy_up;
  t->RollbackInstead = rollback_instead_verb;
  // The services share one array of a single function type although their signatures differ, so
  // each goes through zstServiceFnOf. A caller has to convert the entry back to the exact
  // signature of the service before calling it, and a change to one of these functions must be
  // made at its callers too.
  zstServiceFn *s = t->Service;
  // Each entry is placed by its service constant, so the order of these lines carries no meaning,
  // but the array must reach the highest constant used.
  s[zstSPI_DEFINE] = zstServiceFnOf(spi_define);
  s[zstSPI_DELETE] = zstServiceFnOf(spi_delete);
  s[zstSPI_PERF1] = zstServiceFnOf(spi_perf1);
  // The function and the trace identity are given as a pair; if they did not belong together the
  // call would still work but be traced under another name.
  s[zstSPI_PURGE] = zstServiceFnOf(spi_selector<zsqSPIPurge, KJFN_zifSPIPurge>);
  s[zstSPI_INQ1] = zstServiceFnOf(spi_inq1);
  s[zstSPI_SET1] = zstServiceFnOf(spi_set1);
  s[zstSPI_INQ_REAL_NAME] = zstServiceFnOf(spi_inq_real_name);
  s[zstSPI_INQ_KJ_NAME] = zstServiceFnOf(spi_inq_kj_name);
  s[zstSPI_REBUILD_OBJECT] = zstServiceFnOf(spi_selector<zsqSPIRebuildObject, KJFN_zifSPIRebuildObject>);
  s[zstSPI_RECORD_IMAGE] = zstServiceFnOf(spi_selector<zsqSPIRecordImage, KJFN_zifSPIRecordImage>);
  s[zstSPI_ENQUIRE_TRANSACTIONS] = zstServiceFnOf(spi_enquire_transactions);
  s[zstSPI_RESOLVE_TRANSACTION] = zstServiceFnOf(spi_resolve_transaction);
  s[zstSPI_INQUIRE_RESOURCE_MGRS] = zstServiceFnOf(spi_inquire_resource_mgrs);
  s[zstSPI_INQUIRE_XA_TRANSACTIONS] = zstServiceFnOf(spi_inquire_xa_transactions);
  s[zstSPI_DELIVER_OUTCOME] = zstServiceFnOf(spi_deliver_outcome);
  s[zstSPI_RESOLVE_XA_TRANSACTIONS] = zstServiceFnOf(spi_resolve_xa_transactions);
  s[zstSPI_ADOPT_USER] = zstServiceFnOf(spi_adopt_user);
  s[zstSPI_SET_OBJECT_AUTHORITY] = zstServiceFnOf(spi_set_object_authority);
  s[zstSPI_GET_OBJECT_AUTHORITY] = zstServiceFnOf(spi_get_object_authority);
  s[zstSPI_CREATE_SCRATCH_PAD] = zstServiceFnOf(spi_create_pad);
  s[zstSPI_DELETE_SCRATCH_PAD] = zstServiceFnOf(spi_delete_pad);
  s[zstSPI_OPEN_SCRATCH_PAD] = zstServiceFnOf(spi_open_pad);
  s[zstSPI_CLOSE_SCRATCH_PAD] = zstServiceFnOf(spi_close_pad);
  s[zstSPI_QUERY_SCRATCH_PAD] = zstServiceFnOf(spi_query_pad);
  s[zstSPI_UPDATE_SCRATCH_PAD] = zstServiceFnOf(spi_update_pad);
  s[zstSPI_PREPARE] = zstServiceFnOf(spi_prepare);
}
