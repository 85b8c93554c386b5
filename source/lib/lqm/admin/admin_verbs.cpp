/*
 * What the verbs of object administration share: the mapping of an internal
 * outcome to CompCode and Reason, the authority event of a refused
 * administrative request, and the QHandle a block handle names.
 *
 * No state, no locks.
 */
#include <cstdio>
#include <cstring>

#include "ffst.h"
#include "lqm/admin/attribute_services.h"
#include "name_tables.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

constexpr int32_t kReasonUnexpected = 2195;

// Warnings are codes below 0x01000000 or with top byte 0x10, so 0x10007472 is a warning and
// 0x20800825 a failure.
bool warning_class(ReturnCode rc) { return rc < 0x01000000u || (rc >= 0x10000000u && rc <= 0x10FFFFFFu); }

}  // namespace

// Zero gives 0 and 0. Otherwise bits 12 to 15 decide whether the low half of the code may go to
// the caller as the reason.
extern "C" void kqaVerbOutcome(FunctionId verb, uint32_t probe, ReturnCode rc, int32_t *pCompCode,
                               int32_t *pReason) noexcept {
  int32_t compCode = 0, reason = 0;
  if (rc != 0) {
    // Only digits 0 and 7 pass: 0x208007F3 has digit 0 and becomes CompCode 2, Reason 0x07F3
    // (2035).
    const uint32_t digit = (rc >> 12) & 0xFu;
    if (digit != 0 && digit != 7) {
      if (xcsIsStopCode(rc)) {
        // A stop code is handed on whole, not cut to 16 bits, and without a report.
        reason = static_cast<int32_t>(rc);
      } else {
        xcsFFSTUnexpectedRC(verb, probe, rc);
        reason = kReasonUnexpected;
      }
      compCode = 2;
    } else {
      reason = static_cast<int32_t>(rc & 0xFFFFu);
      compCode = warning_class(rc) ? 1 : 2;
    }
    if (xtrParmsWanted(verb, 0)) {
      char name[XTR_NAME_BUFFER];
      xtrFormatRC(name, static_cast<uint32_t>(reason));
      char text[160];
      std::snprintf(text, sizeof text, "Returning an error to the AI Layer: CompCode %lx Reason %lx %s",
                    static_cast<unsigned long>(compCode), static_cast<unsigned long>(reason), name);
      xtr_text(text);
    }
  }
  // Either output may be null; the other is still set.
  if (pCompCode != nullptr) *pCompCode = compCode;
  if (pReason != nullptr) *pReason = reason;
}

extern "C" ReturnCode kqaAuthorityEvent(DapContext *context, KernelConnection *connection,
                                        const ObjectSelector *selector, int32_t command) noexcept {
  // These are pointers into the connection's own event record, so the record must be filled before
  // kqiErrorEvent, which reads it from there.
  kqaConnectionFields fields{};
  kqiConnectionFields(connection, &fields);
  *fields.EventReason = static_cast<int32_t>(lrcE_NOT_AUTHORIZED & 0xFFFFu);
  *fields.EventQualifier = 4;
  *fields.EventCommand = command;
  // The user the refusal concerns: the alternate one when the request named one.
  const UserContext *user = kqaNoUser(&selector->AlternateUser) ? fields.User : &selector->AlternateUser;
  std::memcpy(fields.EventUser, user->UserIdentifier, sizeof user->UserIdentifier);
  return kqiErrorEvent(context, connection, nullptr, 1);
}

// The object is looked up within the connection just found, so the order matters. On failure the
// fields are left untouched.
extern "C" ReturnCode kqaVerbHandle(zsqKernelHandle hconn, zsqKernelHandle hobj, KernelConnection **connection,
                                    ObjectHandle **handle, kqaHandleFields *fields) noexcept {
  ReturnCode rc = kqiConnectionFromHandle(hconn, connection);
  if (rc == 0) rc = kqiObjectFromHandle(*connection, hobj, handle);
  if (rc == 0) kqiHandleFields(*handle, fields);
  return rc;
}

// Narrows the persistence layer's answers to a fixed set; any unlisted code is reported under the
// caller's own function and probe.
extern "C" ReturnCode kqaEnquireObject(DapContext *context, const char name[48], uint32_t objectType, void *record,
                                       HSHMEMB *block, uint32_t lockMode, FunctionId fid, uint32_t probe) noexcept {
  ReturnCode rc = apiEnquireObject(context, name, objectType, record, block, lockMode);
  switch (rc) {
    case 0:
    case krcE_UNKNOWN_OBJECT_NAME:
    case krcE_STORAGE_NOT_AVAILABLE:
    case krcE_RESOURCE_PROBLEM:
    case krcE_UNEXPECTED_ERROR:
    case xecSTOP:
    case xecSTOP_ALL: break;
    case arcW_OBJECT_WOUNDED:
      // A wounded object comes back locked as asked. Callers treat a nonzero code as no lock held,
      // so it is released here.
      if (lockMode != kqaLOCK_NONE) apiUnlockQHandle(context, *block, lockMode);
      rc = krcE_OBJECT_DAMAGED;
      break;
    case arcE_FILE_ERROR: rc = krcE_OBJECT_DAMAGED; break;
    default:
      xcsFFSTUnexpectedRC(fid, probe, rc);
      rc = krcE_UNEXPECTED_ERROR;
      break;
  }
  return rc;
}

// Only an identifier made up entirely of spaces means no user.
extern "C" int kqaNoUser(const UserContext *user) noexcept {
  for (char c : user->UserIdentifier)
    if (c != ' ') return 0;
  return 1;
}

// Null when the handle cannot be converted, so callers test the result before use.
extern "C" QHandle *kqaQHandleAt(HSHMEMB block) noexcept {
  void *address = nullptr;
  if (xcsHSHMEMBtoPTRFn(&block, &address) != 0) return nullptr;
  return static_cast<QHandle *>(address);
}

// Both parts must match, since an offset identifies a block only within its own segment.
extern "C" int kqaSameBlock(HSHMEMB first, HSHMEMB second) noexcept {
  return first.Offset == second.Offset && first.Shmid == second.Shmid;
}
