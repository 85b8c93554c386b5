/*
 * The object-name check: whether a 48-character, blank-padded field holds a
 * valid object name. The call checks, the internal-service verbs, the kernel and
 * the object catalogue all use it.
 */
#ifndef OBJECT_NAMES_H
#define OBJECT_NAMES_H

#include "xcs_types.h"

KJM_BEGIN_C

/* Flags of zapCheckValidName. */
#define zapNAME_ALL_BLANK_ALLOWED 0x1u
#define zapNAME_GENERIC_ALLOWED 0x2u
#define zapNAME_NO_CHECK 0x4u /* a temporary queue manager's names are not checked */

/*
 * Returns 0 for a good name, else zapW_OBJECT_NAME_ERROR. With
 * zapNAME_GENERIC_ALLOWED and a good name, *pGenericPos receives the position
 * (0 to 47) of the name's "*", or -1 when it has none; otherwise it is not
 * written. Sets no CompCode or Reason.
 */
KJM_EXPORT ReturnCode zapCheckValidName(const char name[48], uint32_t flags,
                                        int32_t *pGenericPos) KJM_NOEXCEPT;

KJM_END_C

#endif
