/*
 * The kernel's return-code rules (kernel_return_codes.h). Nothing here keeps
 * state or takes a lock.
 */
#include "lqm/kernel/kernel_return_codes.h"

#include <cstdio>

#include "ffst.h"
#include "lqm/catalogue/persistence_areas.h"
#include "name_tables.h"
#include "trace.h"

namespace {

constexpr int32_t kCompOk = 0;
constexpr int32_t kCompWarning = 1;
constexpr int32_t kCompFailed = 2;

// The reason part is public (bits 12-15 zero) or a message number (0x7).
bool public_reason(ReturnCode rc) {
  // Shifting by 12 isolates bits 12-15. 0x20800893 gives 0 and 0x20007001 gives 7, so both pass as
  // a reason; 0x40406110 gives 6 and is private.
  const uint32_t nibble = (rc >> 12) & 0xFu;
  return nibble == 0 || nibble == 0x7u;
}

void trace_completion(int32_t compCode, int32_t reason) {
  // The trace is tested first, so no name or text is formatted while this component is not traced.
  if (!xtrTestAKJTrace(xtrREC_TEXT, kqiCOMPONENT)) return;
  char name[XTR_NAME_BUFFER];
  xtrFormatRC(name, static_cast<uint32_t>(reason));
  char text[160];
  std::snprintf(text, sizeof text, "Returning an error to the AI Layer: CompCode %lx Reason %lx %s",
                static_cast<unsigned long>(compCode), static_cast<unsigned long>(static_cast<uint32_t>(reason)),
                name);
  xtr_text(text);
}

}  // namespace

extern "C" void kqiCompleteVerb(FunctionId fid, uint32_t probe, ReturnCode rc, int32_t *pCompCode,
                                int32_t *pReason) noexcept {
  int32_t compCode = kCompOk;
  int32_t reason = 0;
  // A code with a public reason loses its upper half here: 0x20800893 has class 0x20 and ends as
  // CompCode 2, Reason 0x0893, which is 2195.
  if (public_reason(rc)) {
    reason = static_cast<int32_t>(rc & 0xFFFFu);
    const uint32_t cls = xecRC_CLASS(rc);
    compCode = rc == 0 ? kCompOk : (cls == xecCLASS_INFO || cls == xecCLASS_WARNING) ? kCompWarning : kCompFailed;
  } else {
    compCode = kCompFailed;
    // Stop codes have to be picked out before the report below, or they would be flattened to the
    // general reason and the caller could not tell them from other failures.
    if (xcsIsStopCode(rc)) {
      reason = static_cast<int32_t>(rc);
    } else {
      // A private code never reaches the application: the report names the verb and its probe.
      xcsFFSTUnexpectedRC(fid, probe, rc);
      reason = KJRC_UNEXPECTED_ERROR;
    }
  }
  // The test is on rc, not on compCode, so warnings are traced as well as failures.
  if (rc != 0) trace_completion(compCode, reason);
  *pCompCode = compCode;
  *pReason = reason;
}

extern "C" ReturnCode kqiCombineCodes(ReturnCode held, ReturnCode next) noexcept {
  return aocCombineCodes(held, next);
}

extern "C" int kqiIsCommonCode(ReturnCode rc) noexcept {
  return rc == 0 || rc == krcE_STORAGE_NOT_AVAILABLE || rc == krcE_RESOURCE_PROBLEM ||
                 rc == krcE_UNEXPECTED_ERROR || xcsIsStopCode(rc)
             ? 1
             : 0;
}

extern "C" ReturnCode kqiUnexpected(FunctionId fid, uint32_t probe, ReturnCode rc) noexcept {
  // The report is the last place the original code appears, since callers get the general one;
  // each call site therefore needs a probe of its own.
  xcsFFSTUnexpectedRC(fid, probe, rc);
  return krcE_UNEXPECTED_ERROR;
}

extern "C" ReturnCode kqiStorageResult(FunctionId fid, uint32_t probe, ReturnCode rc) noexcept {
  return aocStorageResult(fid, probe, rc);
}
