/*
 * The catalogue's log records (catalogue_log_records.h). No locks of their
 * own: the callers hold the catalogue lock (creation, deletion) or the
 * object's lock (attribute updates). A record that was not written changes
 * nothing; the caller decides what its failure means.
 */
#include <cstring>

#include "ffst.h"
#include "shared_memory_sets.h"
#include "lqm/catalogue/catalogue_log_records.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/log/log_manager.h"
#include "trace.h"

namespace {

// The catalogue's reserve, when it has one: without a handle nothing is reserved.
SpaceHdl catalogue_space() {
  DapSessionData *s = aocSessionData();
  return s != nullptr ? s->CatalogueSpaceHdl : NULL_HQC;
}

ReturnCode write(FunctionId fid, DapContext *context, const QHandle *qh, uint32_t type, uint32_t flags,
                 uint32_t pieces, const void *const *addresses, const uint32_t *lengths, uint32_t extra, LSN *lsn) {
  if (!aocLogUp()) return 0;
  ALRH h = aocRecordHeader(almOWNER_CATALOGUE, type, qh->Qid);
  SpaceHdl space = catalogue_space();
  if (xstIsNullHQC(space)) {
    extra = 0;
    flags &= ~(almLOG_USE_RESERVED | almLOG_RELEASE_AFTER);
  }
  LSN local{};
  ReturnCode rc = almLogIt(context, &h, flags, pieces, addresses, lengths, extra, space, lsn != nullptr ? lsn : &local);
  if (rc != 0 && rc != lrcE_STORAGE_NOT_AVAILABLE && rc != lrcE_RESOURCE_PROBLEM && !xcsIsStopCode(rc)) {
    xcsFFST(3, xtrFID_INDEX(fid), 20, arcE_LOGGING_ERROR, xcsInserts(rc, type), nullptr, 0, 0);
    rc = arcE_LOGGING_ERROR;
  }
  return rc;
}

ObjectRecordBody short_body(const QHandle *qh) {
  ObjectRecordBody b{};
  b.Version = 1;
  std::memcpy(b.Name, qh->Name, kqaNAME_LENGTH);
  b.NameLength = qh->NameLength;
  b.ObjectType = qh->ObjectType;
  return b;
}

}  // namespace

extern "C" int aocLogUp(void) noexcept {
  DapSessionData *s = aocSessionData();
  return s != nullptr && (s->State & aocSTATE_LOG_UP) != 0;
}

extern "C" ReturnCode aocLogCreateObject(DapContext *context, QHandle *qh, const UserContext *creator,
                                         LSN *lsn) noexcept {
  CreateObjectBody b{};
  b.Version = 2;
  std::memcpy(b.Name, qh->Name, kqaNAME_LENGTH);
  b.NameLength = qh->NameLength;
  b.ObjectType = qh->ObjectType;
  b.AttributesLength = qh->AttributesLength;
  b.Temporary = (qh->Flags & aocF_TEMPORARY) != 0 ? 2 : 0;
  if (creator != nullptr) {
    std::memcpy(b.UserIdentifier, creator->UserIdentifier, sizeof b.UserIdentifier);
    std::memcpy(b.SecurityId, creator->Further, sizeof b.SecurityId);
  }
  std::memcpy(b.RealName, qh->FileName, sizeof b.RealName);
  b.RealName[sizeof b.RealName - 1] = '\0';
  std::snprintf(b.Directory, sizeof b.Directory, "%s", qh->Directory);
  b.EntryIndex = qh->EntryIndex;
  const void *a[] = {&b};
  const uint32_t l[] = {sizeof b};
  return write(KJFN_aocPerformCreation, context, qh, aocREC_CREATE_OBJECT, almLOG_FORCE, 1, a, l, aocCREATE_RESERVE,
               lsn);
}

extern "C" ReturnCode aocLogCreateComplete(DapContext *context, const QHandle *qh) noexcept {
  ObjectRecordBody b = short_body(qh);
  const void *a[] = {&b};
  const uint32_t l[] = {sizeof b};
  return write(KJFN_aocCompleteCreation, context, qh, aocREC_CREATE_COMPLETE, almLOG_FORCE | almLOG_RELEASE_AFTER, 1,
               a, l, 0, nullptr);
}

extern "C" ReturnCode aocLogDeleteObject(DapContext *context, const QHandle *qh) noexcept {
  ObjectRecordBody b = short_body(qh);
  const void *a[] = {&b};
  const uint32_t l[] = {sizeof b};
  return write(KJFN_aocDeleteObject, context, qh, aocREC_DELETE_OBJECT,
               almLOG_FORCE | almLOG_USE_RESERVED | almLOG_RELEASE_AFTER, 1, a, l, 0, nullptr);
}

extern "C" ReturnCode aocLogUpdateAttributes(DapContext *context, const QHandle *qh) noexcept {
  UpdateAttributesHead head{};
  head.Version = 1;
  std::memcpy(head.Name, qh->Name, kqaNAME_LENGTH);
  head.NameLength = qh->NameLength;
  head.ObjectType = qh->ObjectType;
  head.AttributesLength = qh->AttributesLength;
  const void *a[3] = {&head, qh->Attributes.Bytes, nullptr};
  uint32_t l[3] = {sizeof head, qh->AttributesLength, 0};
  uint32_t pieces = 2;
  if ((qh->ObjectType & 0xFFFFu) == apiOT_NAMELIST && qh->Attributes.Namelist.NamesBlock.Set.Valid != 0) {
    void *names = nullptr;
    const uint32_t length = static_cast<uint32_t>(qh->Attributes.Namelist.Head.NamesLength);
    if (length > 0 && xcsHSHMEMBtoPTRFn(&qh->Attributes.Namelist.NamesBlock, &names) == 0) {
      a[2] = names;
      l[2] = length < aotNAMES_BLOCK_LENGTH ? length : aotNAMES_BLOCK_LENGTH;
      pieces = 3;
    }
  }
  // An object still being created is not yet reachable: its creation's own forced records cover it.
  const uint32_t flags = (qh->Flags & aocF_CREATING) != 0 ? 0u : almLOG_FORCE;
  return write(KJFN_aocObjectDoctor, context, qh, aocREC_UPDATE_ATTRIBUTES, flags, pieces, a, l, 0, nullptr);
}

ALRH aocRecordHeader(uint32_t owner, uint32_t type, QID qid, const LSN &prev) noexcept {
  ALRH h{};
  std::memcpy(h.Eyecatcher, almALRH_EYE, 4);
  h.Version = almALRH_VERSION;
  h.LogRecdOwnr = owner;
  h.LogRecdType = type;
  if (DapSessionData *s = aocSessionData()) std::memcpy(&h.Tranid, s->NullXTranid, sizeof h.Tranid);
  h.Qid = qid;
  h.PrevLSN = prev;
  return h;
}
