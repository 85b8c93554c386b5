/*
 * The front ends of the verbs after connect: each turns the connection handle
 * into its block, refuses a block that is not the calling thread's, broken or
 * busy, checks that the caller's structures and buffers can be read (and
 * written where the verb writes them), lifts older structure versions into
 * full-size work copies so that no slot ever reads past what the caller gave,
 * and calls the connection's function-table slot. A reason that means the
 * queue manager or the agent is lost (2195, 2009, 2162) breaks the connection
 * on the application side at once.
 *
 * The work copies live on the calling thread's stack; nothing here locks.
 */
#include <algorithm>
#include <cstring>

#include "connection_blocks.h"
#include "platform_wrappers.h"
#include "syncpoint_models.h"
#include "ztm/thread_associations.h"
#include "trace.h"
#include "zst_internal.h"

namespace {

constexpr int32_t kGetUnlock = 0x400;
constexpr int32_t kGetCompleteMessage = 0x10000;
constexpr int32_t kGetConvert = 0x4000;
constexpr int32_t kMsgSegmentationAllowed = 0x1;
constexpr int32_t kMaxSelectors = 256;
constexpr int32_t kMaxIntAttrCount = 0x1FFFFFFF;

bool readable(const void *p, size_t n) { return p != nullptr && xcsCheckPointer(p, n, 1) == 0; }
bool writable(const void *p, size_t n) { return p != nullptr && xcsCheckPointer(p, n, xcsCHECK_WRITE) == 0; }

// The part of a verb that every front end shares: handle to block, the checks
// of the block, InCall, and on the way out the break of a lost connection.
class VerbCall {
 public:
  VerbCall(FunctionId fid, KJHCONN hconn) noexcept : frame_(fid, &cc, &rs) {
    if (frame_.failed()) return;
    PCD *p = zstHandleToPCD(static_cast<uint32_t>(hconn));
    ReturnCode v = zstVerifyPCD2(p, &CLIASAnchorBlock);
    if (v != 0) {
      frame_.Fail(v == 2 ? KJRC_HCONN_ERROR : static_cast<int32_t>(v));
      return;
    }
    pcd = p;
    if ((pcd->State & zstSTATE_BROKEN) != 0) frame_.Fail(KJRC_CONNECTION_BROKEN);
    else if (pcd->InConversion == 1 || pcd->InCall == 1)
      frame_.Fail(KJRC_CALL_IN_PROGRESS);
    else
      pcd->InCall = setInCall_ = 1;
  }
  bool ok() const noexcept { return !frame_.failed(); }
  void Fail(int32_t reason) noexcept { frame_.Fail(reason); }
  // Whether the verb's addressability checks run on this connection.
  bool checks() const noexcept { return (pcd->InternalOptions & zstOPT_SKIP_ADDRESS_CHECKS) == 0; }
  FunctionArray &table() const noexcept { return *pcd->Functions; }

  void Finish(int32_t *compCode, int32_t *reason) noexcept {
    zstMapStopCode(&rs);
    if (pcd != nullptr && (pcd->State & zstSTATE_BROKEN) == 0 &&
        (rs == KJRC_UNEXPECTED_ERROR || rs == KJRC_CONNECTION_BROKEN || rs == KJRC_Q_MGR_STOPPING) &&
        pcd->Functions != nullptr && pcd->Functions->BreakConnection != nullptr)
      pcd->Functions->BreakConnection(pcd);
    if (setInCall_ != 0) pcd->InCall = 0;
    frame_.Finish();
    *compCode = cc;
    *reason = rs;
  }

  int32_t cc = 0;
  int32_t rs = 0;
  PCD *pcd = nullptr;

 private:
  zstCallFrame frame_;
  uint32_t setInCall_ = 0;
};

// Records located by an offset from the structure's start, else by its pointer.
template <typename S>
void *records_at(S *s, int32_t offset, void *pointer) {
  return offset != 0 ? reinterpret_cast<char *>(s) + offset : pointer;
}

// An object descriptor as the slots take it: the caller's version 3 in place,
// older versions in a work copy.
struct ObjDesc {
  KJOD *use = nullptr;
  KJOD work{};
  size_t callerLength = 0;
  void *objectRecords = nullptr;
  void *responseRecords = nullptr;
};

int32_t check_od(VerbCall &call, KJOD *od, ObjDesc *d) {
  const bool checks = call.checks();
  if (od == nullptr || (checks && !readable(od, KJOD_LENGTH_1))) return KJRC_OD_ERROR;
  if (od->Version != KJOD_VERSION_1) {
    if (checks && !readable(od, KJOD_LENGTH_2)) return KJRC_OD_ERROR;
    if (od->RecsPresent < 0) return KJRC_RECS_PRESENT_ERROR;
    if (od->RecsPresent > 0) {
      d->objectRecords = records_at(od, od->ObjectRecOffset, od->ObjectRecPtr);
      d->responseRecords = records_at(od, od->ResponseRecOffset, od->ResponseRecPtr);
      const size_t n = static_cast<size_t>(od->RecsPresent);
      if (checks && !readable(d->objectRecords, n * sizeof(KJOR))) return KJRC_OBJECT_RECORDS_ERROR;
      if (checks && d->responseRecords != nullptr && !writable(d->responseRecords, n * sizeof(KJRR)))
        return KJRC_RESPONSE_RECORDS_ERROR;
    }
    if (od->Version >= KJOD_VERSION_3 && checks && !readable(od, KJOD_LENGTH_3)) return KJRC_OD_ERROR;
  }
  if (od->Version >= KJOD_VERSION_3) {
    d->use = od;
  } else {
    d->callerLength = od->Version == KJOD_VERSION_1 ? KJOD_LENGTH_1 : KJOD_LENGTH_2;
    std::memset(&d->work, 0, sizeof d->work);
    std::memcpy(&d->work, od, d->callerLength);
    d->use = &d->work;
  }
  if (d->use->RecsPresent < 0) return KJRC_OD_ERROR;
  if (d->use->RecsPresent == 0) d->objectRecords = d->responseRecords = nullptr;
  return 0;
}

void copy_back_od(KJOD *od, const ObjDesc &d) {
  if (d.use == &d.work) std::memcpy(od, &d.work, d.callerLength);
}

// A message descriptor: version 2 in place, version 1 in an extended work copy.
struct MsgDesc {
  KJMD *use = nullptr;
  KJMD work{};
};

int32_t check_md(VerbCall &call, KJMD *md, MsgDesc *d) {
  const bool checks = call.checks();
  if (md == nullptr || (checks && !readable(md, KJMD_LENGTH_1))) return KJRC_MD_ERROR;
  if (md->Version == KJMD_VERSION_1) {
    std::memcpy(&d->work, md, KJMD_LENGTH_1);
    std::memset(d->work.GroupId, 0, sizeof d->work.GroupId);
    d->work.MsgSeqNumber = 1;
    d->work.Offset = 0;
    d->work.MsgFlags = 0;
    d->work.OriginalLength = KJOL_UNDEFINED;
    d->use = &d->work;
  } else {
    if (checks && !readable(md, KJMD_LENGTH_2)) return KJRC_MD_ERROR;
    d->use = md;
  }
  return 0;
}

// Put options: version 2 in place, any other in a work copy without records.
struct PutOpts {
  KJPMO *use = nullptr;
  KJPMO work{};
  void *putMsgRecords = nullptr;
  void *responseRecords = nullptr;
};

int32_t check_pmo(VerbCall &call, KJPMO *pmo, bool putOne, PutOpts *d) {
  const bool checks = call.checks();
  if (pmo == nullptr || (checks && !readable(pmo, KJPMO_LENGTH_1))) return KJRC_PMO_ERROR;
  if (pmo->Version == KJPMO_VERSION_2) {
    if (checks && !readable(pmo, KJPMO_LENGTH_2)) return KJRC_PMO_ERROR;
    if (pmo->RecsPresent < 0) return KJRC_RECS_PRESENT_ERROR;
    if (pmo->RecsPresent > 0) {
      const size_t n = static_cast<size_t>(pmo->RecsPresent);
      const size_t size = zstPutMsgRecordSize(pmo->PutMsgRecFields);
      d->putMsgRecords = records_at(pmo, pmo->PutMsgRecOffset, pmo->PutMsgRecPtr);
      d->responseRecords = records_at(pmo, pmo->ResponseRecOffset, pmo->ResponseRecPtr);
      if (checks && d->putMsgRecords != nullptr && size != 0 && !readable(d->putMsgRecords, n * size))
        return KJRC_PUT_MSG_RECORDS_ERROR;
      if (d->responseRecords != nullptr) {
        if (putOne) return KJRC_RESPONSE_RECORDS_ERROR; // a put-one's come with its object descriptor
        if (checks && !writable(d->responseRecords, n * sizeof(KJRR))) return KJRC_RESPONSE_RECORDS_ERROR;
      }
    }
    d->use = pmo;
  } else {
    std::memset(&d->work, 0, sizeof d->work);
    std::memcpy(&d->work, pmo, KJPMO_LENGTH_1);
    d->use = &d->work;
  }
  if (d->use->RecsPresent == 0) d->putMsgRecords = d->responseRecords = nullptr;
  return 0;
}

// The put checks shared by put and put-one, after the descriptors.
int32_t check_put_data(VerbCall &call, const KJMD *md, int32_t bufferLength, const void *buffer) {
  if (bufferLength < 0) return KJRC_BUFFER_LENGTH_ERROR;
  if (bufferLength > 0) {
    if (bufferLength > call.pcd->MaxMsgLength && (md->MsgFlags & kMsgSegmentationAllowed) == 0)
      return KJRC_MSG_TOO_BIG_FOR_Q_MGR;
    if (call.checks() && !readable(buffer, static_cast<size_t>(bufferLength))) return KJRC_BUFFER_ERROR;
  }
  return 0;
}

void copy_back_put(KJMD *md, const MsgDesc &m, KJPMO *pmo, const PutOpts &p) {
  if (m.use == &m.work) std::memcpy(md, &m.work, KJMD_LENGTH_1);
  if (p.use == &p.work) std::memcpy(pmo, &p.work, KJPMO_LENGTH_1);
}

int32_t gmo_length(int32_t version) {
  return version == KJGMO_VERSION_2 ? KJGMO_LENGTH_2 : version == KJGMO_VERSION_3 ? KJGMO_LENGTH_3 : KJGMO_LENGTH_1;
}

// The counts of inquire and set; the lengths passed on are bounded by what the
// caller gave and by the connection's limits.
int32_t check_selectors(VerbCall &call, int32_t selectorCount, const int32_t *selectors, int32_t intAttrCount,
                        const int32_t *intAttrs, int32_t charAttrLength, const char *charAttrs, bool set,
                        int32_t *intPassed, int32_t *charPassed) {
  if (selectorCount < 0) return KJRC_SELECTOR_COUNT_ERROR;
  if (selectorCount > kMaxSelectors) return KJRC_SELECTOR_LIMIT_EXCEEDED;
  if (intAttrCount < 0 || intAttrCount > kMaxIntAttrCount) return KJRC_INT_ATTR_COUNT_ERROR;
  if (charAttrLength < 0) return KJRC_CHAR_ATTR_LENGTH_ERROR;
  if (selectorCount > 0 && !readable(selectors, 4u * static_cast<size_t>(selectorCount))) return KJRC_SELECTOR_ERROR;
  *intPassed = std::min(intAttrCount, selectorCount);
  if (intAttrCount > 0 && !(set ? readable(intAttrs, 4u * static_cast<size_t>(*intPassed))
                                : writable(intAttrs, 4u * static_cast<size_t>(intAttrCount))))
    return KJRC_INT_ATTRS_ARRAY_ERROR;
  *charPassed = std::min(charAttrLength, std::max(call.pcd->MaxMsgLength, 0));
  if (charAttrLength > 0 && !(set ? readable(charAttrs, static_cast<size_t>(*charPassed))
                                  : writable(charAttrs, static_cast<size_t>(*charPassed))))
    return KJRC_CHAR_ATTRS_ERROR;
  return 0;
}

}  // namespace

void zstKJOPEN(KJHCONN hconn, KJOD *od, int32_t options, KJHOBJ *hobj, int32_t *compCode,
               int32_t *reason) noexcept {
  VerbCall call(KJFN_zstKJOPEN, hconn);
  ObjDesc d;
  if (call.ok()) {
    if (int32_t r = check_od(call, od, &d); r != 0) call.Fail(r);
    else if (!writable(hobj, sizeof *hobj))
      call.Fail(KJRC_HOBJ_ERROR);
  }
  if (call.ok()) {
    call.table().KJOPEN(call.pcd, d.use, d.objectRecords, d.responseRecords, options, hobj, &call.cc, &call.rs);
    if (call.cc != KJCC_FAILED) copy_back_od(od, d);
  }
  call.Finish(compCode, reason);
}

void zstKJCLOSE(KJHCONN hconn, KJHOBJ *hobj, int32_t options, int32_t *compCode, int32_t *reason) noexcept {
  VerbCall call(KJFN_zstKJCLOSE, hconn);
  if (call.ok() && !writable(hobj, sizeof *hobj)) call.Fail(KJRC_HOBJ_ERROR);
  if (call.ok()) call.table().KJCLOSE(call.pcd, hobj, options, &call.cc, &call.rs);
  call.Finish(compCode, reason);
}

void zstKJGET(KJHCONN hconn, KJHOBJ hobj, KJMD *md, KJGMO *gmo, int32_t bufferLength, void *buffer,
              int32_t *dataLength, int32_t *compCode, int32_t *reason) noexcept {
  VerbCall call(KJFN_zstKJGET, hconn);
  KJGMO work{};
  KJGMO *useGmo = nullptr;
  int32_t gmoLength = KJGMO_LENGTH_1;
  MsgDesc m;
  int32_t passed = bufferLength;
  bool unlock = false;
  if (call.ok()) {
    if (gmo == nullptr || (call.checks() && !readable(gmo, KJGMO_LENGTH_1))) {
      call.Fail(KJRC_GMO_ERROR);
    } else {
      gmoLength = gmo_length(gmo->Version);
      if (gmo->Version >= KJGMO_VERSION_2 && call.checks() && !writable(gmo, static_cast<size_t>(gmoLength))) {
        call.Fail(KJRC_GMO_ERROR);
      } else if (gmo->Version == KJGMO_VERSION_3) {
        useGmo = gmo;
      } else {
        std::memcpy(work.StrucId, KJGMO_STRUC_ID, 4);
        work.Version = KJGMO_VERSION_1;
        work.MatchOptions = KJMO_MATCH_MSG_ID | KJMO_MATCH_CORREL_ID;
        work.GroupStatus = work.SegmentStatus = work.Segmentation = ' ';
        work.ReturnedLength = -1;
        std::memcpy(&work, gmo, static_cast<size_t>(gmoLength));
        useGmo = &work;
      }
    }
  }
  if (call.ok() && (useGmo->Options & kGetUnlock) != 0) {
    unlock = true;
  } else if (call.ok()) {
    if (int32_t r = check_md(call, md, &m); r != 0) call.Fail(r);
    else if (bufferLength < 0)
      call.Fail(KJRC_BUFFER_LENGTH_ERROR);
    else if (bufferLength > 0 && call.checks() && !writable(buffer, static_cast<size_t>(bufferLength)))
      call.Fail(KJRC_BUFFER_ERROR);
    else if (!writable(dataLength, sizeof *dataLength))
      call.Fail(KJRC_DATA_LENGTH_ERROR);
    if (call.ok() && call.pcd->MaxMsgLength < bufferLength && (useGmo->Options & kGetCompleteMessage) == 0)
      passed = call.pcd->MaxMsgLength;
  }
  if (call.ok() && unlock) {
    call.table().BrowseUnlock(call.pcd, hobj, useGmo, &call.cc, &call.rs);
  } else if (call.ok()) {
    if (int32_t r = zstSyncPointCheck(call.pcd, useGmo->Options, 0); r != 0) {
      call.Fail(r);
    } else {
      PCD *p = call.pcd;
      p->ConvertRequested = (useGmo->Options & kGetConvert) != 0 ? 1 : 0;
      if (p->ConvertRequested != 0) {
        p->ConvertEncoding = static_cast<uint32_t>(m.use->Encoding);
        p->ConvertCCSID = m.use->CodedCharSetId != 0 ? static_cast<uint32_t>(m.use->CodedCharSetId) : p->QMCCSID;
      }
      call.table().KJGET(p, hobj, m.use, useGmo, passed, buffer, dataLength, &call.cc, &call.rs);
      if (call.cc != KJCC_FAILED) {
        m.use->Version = KJMD_VERSION_2;
        if (useGmo == &work) std::memcpy(gmo, &work, static_cast<size_t>(gmoLength));
      }
    }
    if (m.use == &m.work) {
      std::memcpy(md, &m.work, KJMD_LENGTH_1);
      md->Version = KJMD_VERSION_1;
    }
  }
  call.Finish(compCode, reason);
}

void zstKJPUT(KJHCONN hconn, KJHOBJ hobj, KJMD *md, KJPMO *pmo, int32_t bufferLength, void *buffer,
              int32_t *compCode, int32_t *reason) noexcept {
  VerbCall call(KJFN_zstKJPUT, hconn);
  PutOpts p;
  MsgDesc m;
  if (call.ok()) {
    if (int32_t r = check_pmo(call, pmo, false, &p); r != 0) call.Fail(r);
    else if ((r = check_md(call, md, &m)) != 0)
      call.Fail(r);
    else if ((r = check_put_data(call, m.use, bufferLength, buffer)) != 0)
      call.Fail(r);
    else if ((r = zstSyncPointCheck(call.pcd, p.use->Options, 1)) != 0)
      call.Fail(r);
  }
  if (call.ok()) {
    call.table().KJPUT(call.pcd, hobj, m.use, p.use, p.putMsgRecords, p.responseRecords, bufferLength, buffer,
                       &call.cc, &call.rs);
    if (call.cc != KJCC_FAILED) copy_back_put(md, m, pmo, p);
  }
  call.Finish(compCode, reason);
}

void zstKJPUT1(KJHCONN hconn, KJOD *od, KJMD *md, KJPMO *pmo, int32_t bufferLength, void *buffer,
               int32_t *compCode, int32_t *reason) noexcept {
  VerbCall call(KJFN_zstKJPUT1, hconn);
  ObjDesc d;
  PutOpts p;
  MsgDesc m;
  if (call.ok()) {
    if (int32_t r = check_od(call, od, &d); r != 0) call.Fail(r);
    else if ((r = check_pmo(call, pmo, true, &p)) != 0)
      call.Fail(r);
    else if ((r = check_md(call, md, &m)) != 0)
      call.Fail(r);
    else if ((r = check_put_data(call, m.use, bufferLength, buffer)) != 0)
      call.Fail(r);
    else if ((r = zstSyncPointCheck(call.pcd, p.use->Options, 1)) != 0)
      call.Fail(r);
  }
  if (call.ok()) {
    call.table().KJPUT1(call.pcd, d.use, m.use, p.use, d.objectRecords, p.putMsgRecords, d.responseRecords,
                        bufferLength, buffer, &call.cc, &call.rs);
    if (call.cc != KJCC_FAILED) {
      copy_back_od(od, d);
      copy_back_put(md, m, pmo, p);
    }
  }
  call.Finish(compCode, reason);
}

namespace {

// Inquire (set false) and set: the counts and arrays are checked always, even
// on a connection that skips the other addressability checks.
void inquire_or_set(FunctionId fid, bool set, KJHCONN hconn, KJHOBJ hobj, int32_t selectorCount,
                    int32_t *selectors, int32_t intAttrCount, int32_t *intAttrs, int32_t charAttrLength,
                    char *charAttrs, int32_t *compCode, int32_t *reason) {
  VerbCall call(fid, hconn);
  int32_t ints = 0, chars = 0;
  if (call.ok()) {
    if (int32_t r = check_selectors(call, selectorCount, selectors, intAttrCount, intAttrs, charAttrLength,
                                    charAttrs, set, &ints, &chars);
        r != 0)
      call.Fail(r);
  }
  if (call.ok())
    (set ? call.table().KJSET : call.table().KJINQ)(call.pcd, hobj, selectorCount, selectors, ints, intAttrs, chars,
                                                    charAttrs, &call.cc, &call.rs);
  call.Finish(compCode, reason);
}

}  // namespace

void zstKJINQ(KJHCONN hconn, KJHOBJ hobj, int32_t selectorCount, int32_t *selectors, int32_t intAttrCount,
              int32_t *intAttrs, int32_t charAttrLength, char *charAttrs, int32_t *compCode,
              int32_t *reason) noexcept {
  inquire_or_set(KJFN_zstKJINQ, false, hconn, hobj, selectorCount, selectors, intAttrCount, intAttrs,
                 charAttrLength, charAttrs, compCode, reason);
}

void zstKJSET(KJHCONN hconn, KJHOBJ hobj, int32_t selectorCount, int32_t *selectors, int32_t intAttrCount,
              int32_t *intAttrs, int32_t charAttrLength, char *charAttrs, int32_t *compCode,
              int32_t *reason) noexcept {
  inquire_or_set(KJFN_zstKJSET, true, hconn, hobj, selectorCount, selectors, intAttrCount, intAttrs,
                 charAttrLength, charAttrs, compCode, reason);
}

namespace {

// Commit (commit true) or back out, with the unit of work's marks cleared
// whatever the outcome.
void sync_verb(FunctionId fid, KJHCONN hconn, bool commit, int32_t *compCode, int32_t *reason) {
  VerbCall call(fid, hconn);
  if (call.ok() && (call.pcd->State & (zstSTATE_XA_OPEN | zstSTATE_ONE_PHASE)) != 0)
    call.Fail(KJRC_ENVIRONMENT_ERROR);
  if (call.ok()) {
    PCD *p = call.pcd;
    const ThreadAssocList *list = p->ThreadAssociations;
    const bool rollbackOnly =
        (p->State & zstSTATE_BEGUN) != 0 && list != nullptr && (list->Flags & ztmLIST_ROLLBACK_ONLY) != 0;
    if (commit && rollbackOnly && call.table().RollbackInstead != nullptr)
      call.table().RollbackInstead(p, &call.cc, &call.rs);
    else if (commit)
      call.table().KJCMIT(p, &call.cc, &call.rs);
    else
      call.table().KJBACK(p, &call.cc, &call.rs);
    p->State &= ~(zstSTATE_BEGUN | zstSTATE_IN_TRANSACTION);
  }
  call.Finish(compCode, reason);
}

}  // namespace

void zstKJCMIT(KJHCONN hconn, int32_t *compCode, int32_t *reason) noexcept {
  sync_verb(KJFN_zstKJCMIT, hconn, true, compCode, reason);
}

void zstKJBACK(KJHCONN hconn, int32_t *compCode, int32_t *reason) noexcept {
  sync_verb(KJFN_zstKJBACK, hconn, false, compCode, reason);
}

void zstKJBEGIN(KJHCONN hconn, KJBO *options, int32_t *compCode, int32_t *reason) noexcept {
  VerbCall call(KJFN_zstKJBEGIN, hconn);
  if (call.ok() || call.rs == KJRC_CALL_IN_PROGRESS) {
    // Begin decides the model before the busy check.
    if (call.pcd != nullptr && (call.pcd->State & (zstSTATE_XA_OPEN | zstSTATE_ONE_PHASE)) != 0) {
      call.cc = KJCC_FAILED;
      call.rs = KJRC_ENVIRONMENT_ERROR;
    } else if (call.pcd != nullptr && zstSetKJModel() != 0) {
      call.cc = KJCC_FAILED;
      call.rs = KJRC_ENVIRONMENT_ERROR;
    }
  }
  if (call.ok() && options != nullptr) {
    if (!writable(options, sizeof *options) || std::memcmp(options->StrucId, KJBO_STRUC_ID, 4) != 0 ||
        options->Version != KJBO_VERSION_1)
      call.Fail(KJRC_BO_ERROR);
    else if (options->Options != KJBO_NONE)
      call.Fail(KJRC_OPTIONS_ERROR);
  }
  if (call.ok()) call.table().KJBEGIN(call.pcd, options, &call.cc, &call.rs);
  call.Finish(compCode, reason);
}
