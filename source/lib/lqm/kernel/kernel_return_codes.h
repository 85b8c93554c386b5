/*
 * The kernel's internal return codes: the completion every kernel verb ends
 * with, the rule for keeping the worse of two codes, and the handling of a
 * code a routine does not expect.
 *
 * An InternalReturnCode is 32 bits: the class in bits 24-31 (0x00
 * information, 0x10 warning, 0x20 error, 0x40 severe), bits 16-23 the
 * producing layer's own, and in bits 0-15 the reason part: a public reason
 * (below 0x1000), a message number (0x7000 to 0x7FFF) or a private code of
 * the producing layer. Only a verb's completion turns a code into CompCode
 * and Reason; inside the kernel codes travel unchanged.
 *
 * Every kernel routine passes 0, 0x20800817, 0x20800836, 0x20800893 and the
 * two stop codes, plus the codes it names at the call; any other code from
 * below is reported (component 13, the routine's function index, a probe of
 * its own, 0x20006118 with the code as first insert) and becomes 0x20800893.
 */
#ifndef LQM_KERNEL_KERNEL_RETURN_CODES_H
#define LQM_KERNEL_KERNEL_RETURN_CODES_H

#include "xcs_types.h"

KJM_BEGIN_C

#define kqiCOMPONENT 13u

/*
 * Ends a verb: CompCode and Reason from its final code rc. A public reason or
 * message number passes as the reason (CompCode 0 for rc 0, 1 for the
 * information and warning classes, else 2); a stop code is given whole as
 * the reason with CompCode 2; any other code is reported under the verb's
 * function and probe and gives CompCode 2, Reason 2195. A non-zero code is
 * traced with its symbolic reason.
 */
KJM_EXPORT void kqiCompleteVerb(FunctionId fid, uint32_t probe, ReturnCode rc, int32_t *pCompCode,
                                int32_t *pReason) KJM_NOEXCEPT;

/* The worse of the held code and the next: 0x40406110 once held stays, else the
   next replaces the held one only when it is 0x40406110 or of a higher class. */
KJM_EXPORT ReturnCode kqiCombineCodes(ReturnCode held, ReturnCode next) KJM_NOEXCEPT;

/* Whether rc passes every kernel routine: 0, 0x20800817, 0x20800836, 0x20800893, the stop codes. */
KJM_EXPORT int kqiIsCommonCode(ReturnCode rc) KJM_NOEXCEPT;

/* Reports rc as unexpected (function fid, the probe) and gives 0x20800893. */
KJM_EXPORT ReturnCode kqiUnexpected(FunctionId fid, uint32_t probe, ReturnCode rc) KJM_NOEXCEPT;

/*
 * A storage code of the common services as the kernel passes it: 0x20006035,
 * 0x20006037 and 0x20806036 become 0x20800817, 0x20806073 becomes 0x20800836,
 * the stop codes pass, anything else becomes 0x20800893; each non-stop failure
 * is reported (function fid, the probe).
 */
KJM_EXPORT ReturnCode kqiStorageResult(FunctionId fid, uint32_t probe, ReturnCode rc) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <initializer_list>

/* rc when it is a common code or one of the extra codes the caller expects; else reported, 0x20800893. */
inline ReturnCode kqiExpect(FunctionId fid, uint32_t probe, ReturnCode rc,
                            std::initializer_list<ReturnCode> extra = {}) noexcept {
  if (kqiIsCommonCode(rc)) return rc;
  for (ReturnCode e : extra)
    if (rc == e) return rc;
  return kqiUnexpected(fid, probe, rc);
}
#endif

#endif
