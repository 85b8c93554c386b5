/*
 * The persistence adapter of object administration (persistence_adapter.h):
 * real names over apiEnquireRealName (the catalogue's lookup of a queue,
 * process or namelist, its fixed names of the queue manager, the catalogue
 * and the authority admin object) and over the scratch pad's own catalogue
 * block, and the log check of a rebuild over the log manager's scan.
 *
 * Locks: the catalogue's, inside apiEnquireRealName; none for a scratch pad
 * (its file name does not change while it exists); the log's one scan.
 */
#include "lqm/admin/persistence_adapter.h"

#include <cstring>

#include "lqm/admin/attribute_services.h"
#include "ffst.h"
#include "lqm/catalogue/object_definitions.h"
#include "lqm/catalogue/object_files.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/catalogue/persistence_entry_points.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/log/log_manager.h"
#include "lqm/log/log_restart.h"
#include "logger/log_formats.h"
#include "logger/log_sequence_numbers.h"
#include "logger/logger_interface.h"
#include "messages.h"
#include "session_anchor.h"
#include "trace.h"

namespace {

constexpr uint32_t kScratchPad = 512;
constexpr uint32_t kCatalogueObject = 32;
constexpr uint32_t kAuthorityObject = 16;
constexpr uint32_t kKindLength = 7;

// Copies the NUL-ended value into room bytes (with its NUL), cut when it does not fit; whether it fitted.
bool cut_into(char *buffer, uint32_t *room, const char *value) {
  const size_t length = std::strlen(value);
  const size_t space = *room > 0 ? *room - 1 : 0;
  const size_t n = length < space ? length : space;
  if (*room > 0) {
    std::memcpy(buffer, value, n);
    buffer[n] = '\0';
  }
  *room = static_cast<uint32_t>(n + 1);
  return n == length;
}

// A scratch pad's names come from its catalogue block, where the catalogue put them when it made the pad.
ReturnCode pad_names(DapContext *context, const char name[48], char *directory, size_t directoryRoom, char *file,
                     size_t fileRoom) {
  char lookup[kqaNAME_LENGTH];
  std::memcpy(lookup, name, sizeof lookup);
  HSHMEMB block = NULL_HSHMEMB;
  ReturnCode rc = apiEnquireObject(context, lookup, kScratchPad, nullptr, &block, kqaLOCK_NONE);
  if (rc == 0 || rc == arcW_OBJECT_WOUNDED) {
    const QHandle *qh = kqaQHandleAt(block);
    if (qh == nullptr) {
      rc = kqiUnexpected(KJFN_kqaEnquireRealName, 1, xecS_E_INVALID_HSMS);
    } else {
      std::memcpy(directory, qh->Directory, strnlen(qh->Directory, sizeof qh->Directory) < directoryRoom
                                                 ? strnlen(qh->Directory, sizeof qh->Directory)
                                                 : directoryRoom - 1);
      std::memcpy(file, qh->FileName, strnlen(qh->FileName, sizeof qh->FileName) < fileRoom
                                          ? strnlen(qh->FileName, sizeof qh->FileName)
                                          : fileRoom - 1);
    }
  }
  return rc;
}

const char *type_word(uint32_t type) {
  switch (type & 0xFFFFu) {
    case apiOT_QUEUE: return "queue";
    case apiOT_PROCESS: return "process";
    case apiOT_NAMELIST: return "namelist";
    case apiOT_Q_MGR: return "qmgr";
    case kCatalogueObject: return "catalogue";
    case kAuthorityObject: return "authority";
    case kScratchPad: return "scratchpad";
    default: return "";
  }
}

}  // namespace

extern "C" ReturnCode kqaEnquireRealName(DapContext *context, const char name[48], uint32_t objectType, char *first,
                                         uint32_t *room1, char *second, uint32_t *room2, char kind[8],
                                         uint32_t *kindRoom) noexcept {
  constexpr FunctionId fid = KJFN_kqaEnquireRealName;
  xtrFNC_ENTRY(fid);
  // Whole answers first, in rooms that hold the longest names the catalogue makes; cut to the caller's after.
  char directory[adhPATH_LENGTH + 2] = {};
  char file[adhNAME_BUFFER_LENGTH + 1] = {};
  char kindText[kKindLength + 1] = {};
  ReturnCode rc = 0;
  if (objectType == kScratchPad) {
    rc = pad_names(context, name, directory, sizeof directory, file, sizeof file);
    std::memcpy(kindText, aocKIND_OBJECT, kKindLength);
  } else {
    uint32_t l1 = sizeof directory, l2 = sizeof file, l3 = kKindLength;
    rc = apiEnquireRealName(context, name, objectType, directory, &l1, file, &l2, kindText, &l3);
  }
  if (rc == 0 || rc == arcW_OBJECT_WOUNDED) {
    bool whole = cut_into(first, room1, directory);
    whole = cut_into(second, room2, file) && whole;
    whole = cut_into(kind, kindRoom, kindText) && whole;
    if (!whole && rc == 0) rc = arcW_OUT_OF_SPACE;
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kqaCheckLogFromImage(DapContext *context, QHandle *qh, uint32_t objectType) noexcept {
  constexpr FunctionId fid = KJFN_kqaCheckLogFromImage;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  const DapSessionData *s = aocSessionData();
  if (s != nullptr && (s->State & aocSTATE_LINEAR_LOG) != 0) {
    const LSN image = qh != nullptr                       ? qh->MediaLSN
                      : objectType == kCatalogueObject ? s->CatalogueMediaLSN
                                                        : s->AuthorityMediaLSN;
    LSN stopped = image;
    // An object without an image has nothing to be rebuilt from.
    rc = hlgIsNullLSN(image) ? static_cast<ReturnCode>(lrcE_S_IMAGE_NOT_AVAILABLE)
                             : almCheckLogToEnd(context, image, &stopped);
    rc = kqiExpect(fid, 1, rc, {lrcE_S_IMAGE_NOT_AVAILABLE, lrcE_S_MEDIA_REC_IN_PROGRESS});
    if (rc == lrcE_S_IMAGE_NOT_AVAILABLE) {
      char object[kqaNAME_LENGTH + 1] = {};
      const char *from = qh != nullptr && (objectType & 0xFFFFu) != apiOT_Q_MGR
                             ? qh->Name
                             : (labpSessionAnchor != nullptr ? labpSessionAnchor->QMName : "");
      for (size_t n = 0; n < kqaNAME_LENGTH && from[n] != ' ' && from[n] != '\0'; ++n) object[n] = from[n];
      char extent[hlgEXTENT_NAME_LENGTH] = "";
      if (hlgIsNullLSN(stopped) || hlgLSNToExtentName(almLoggerHandle(context), &stopped, extent) != 0)
        std::memcpy(extent, "-", 2);
      xcsDisplayMessageForSubpool(context->Subpool, lrcE_S_IMAGE_NOT_AVAILABLE,
                                  xcsInserts(0, 0, object, type_word(objectType), extent), xcsDEST_ERRLOG_2);
    }
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}
