/*
 * The guards of the media-image entry points (persistence_entry_points.h):
 * an image needs a linear log and a permanent object; the image's size comes
 * from the object's kind, and only a damaged object (or the catalogue and the
 * authority object, which have no QHandle) is rebuilt.
 *
 * Locks: none of their own; the caller holds the object's lock.
 */
#include "ffst.h"
#include "lqm/catalogue/catalogue_neighbours.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/object_locks.h"
#include "lqm/catalogue/persistence_entry_points.h"
#include "trace.h"

namespace {

constexpr uint32_t kLowMask = 0xFFFFu;
constexpr uint32_t kProcessImage = 656;
constexpr uint32_t kQueueManagerImage = 816;
constexpr uint32_t kAuthorityImage = 8;
constexpr uint32_t kNamelistHead = 152;

bool linear_log() {
  const DapSessionData *s = aocSessionData();
  return s != nullptr && (s->State & aocSTATE_LINEAR_LOG) != 0;
}

// The catalogue and the authority object are whole-queue-manager objects without a QHandle.
bool without_qhandle(uint32_t type) { return type == apiOT_AUTH_ADMIN || type == apiOT_CATALOGUE; }

// The object of the handle, or the code that refuses it: a temporary dynamic queue has no image.
ReturnCode object_of(FunctionId fid, HSHMEMB qhandle, uint32_t type, QHandle **qh) {
  *qh = nullptr;
  if (!linear_log()) return lrcE_S_MEDIA_REC_DISALLOWED;
  if (without_qhandle(type)) return 0;
  *qh = aocQHandleOf(fid, qhandle);
  if (*qh == nullptr) return lrcE_UNEXPECTED_ERROR;
  return ((*qh)->Flags & aocF_TEMPORARY) != 0 ? lrcE_S_TEMPORARY_OBJECT : 0u;
}

ReturnCode bad_type(FunctionId fid, uint32_t type) {
  xcsFFST(3, xtrFID_INDEX(fid), 0, arcE_BAD_PARAMETER, xcsInserts(type), nullptr, 0, 0);
  return arcE_BAD_PARAMETER;
}

ReturnCode image_size(DapContext *context, QHandle *qh, uint32_t type, uint32_t *size) {
  switch (type & kLowMask) {
    case apiOT_QUEUE:
    case apiOT_SCRATCH_PAD:
      return aqmImageSize(context, qh, size);
    case apiOT_PROCESS:
      *size = kProcessImage;
      return 0;
    case apiOT_Q_MGR:
      *size = kQueueManagerImage;
      return 0;
    case apiOT_AUTH_ADMIN:
      *size = kAuthorityImage;
      return 0;
    case apiOT_CATALOGUE:
      *size = 0;
      return 0;
    case apiOT_NAMELIST: {
      // The names the image copies lie in the names block: never more than it holds.
      const int32_t names = qh->Attributes.Namelist.Head.NamesLength;
      const uint32_t n = names < 0 ? 0u : static_cast<uint32_t>(names);
      *size = kNamelistHead + (n < aotNAMES_BLOCK_LENGTH ? n : aotNAMES_BLOCK_LENGTH);
      return 0;
    }
    default:
      return bad_type(KJFN_apiRecordMediaImage, type);
  }
}

bool rebuildable(uint32_t type) {
  switch (type) {
    case apiOT_QUEUE:
    case apiOT_LOCAL_QUEUE:
    case apiOT_REMOTE_QUEUE:
    case apiOT_ALIAS_QUEUE:
    case apiOT_MODEL_QUEUE:
    case apiOT_PROCESS:
    case apiOT_Q_MGR:
    case apiOT_SCRATCH_PAD:
    case apiOT_NAMELIST:
    case apiOT_AUTH_ADMIN:
    case apiOT_CATALOGUE:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" ReturnCode apiRecordMediaImage(DapContext *context, HSHMEMB qhandle, uint32_t objectType) noexcept {
  xtrCEI_ENTRY(KJFN_apiRecordMediaImage);
  QHandle *qh = nullptr;
  uint32_t size = 0;
  ReturnCode rc = object_of(KJFN_apiRecordMediaImage, qhandle, objectType, &qh);
  if (rc == 0) rc = image_size(context, qh, objectType, &size);
  if (rc == 0) rc = aomRecordMediaImage(context, qh, objectType, size);
  xtrCEI_EXIT(KJFN_apiRecordMediaImage, rc);
  return rc;
}

extern "C" ReturnCode apiRebuildObject(DapContext *context, HSHMEMB qhandle, uint32_t objectType) noexcept {
  xtrCEI_ENTRY(KJFN_apiRebuildObject);
  QHandle *qh = nullptr;
  // The type first: a handle is read only for a type that has one.
  ReturnCode rc = rebuildable(objectType) ? object_of(KJFN_apiRebuildObject, qhandle, objectType, &qh)
                                          : bad_type(KJFN_apiRebuildObject, objectType);
  if (rc == 0 && qh != nullptr && (qh->Flags & aocF_DAMAGED) == 0) rc = lrcW_S_NEVER_BEEN_BETTER;
  if (rc == 0) rc = aomRebuildObject(context, qh, objectType);
  xtrCEI_EXIT(KJFN_apiRebuildObject, rc);
  return rc;
}
