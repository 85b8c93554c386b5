/*
 * First-failure reports that any subsystem raises in one call, for the
 * function (component and index) and probe it names: an unexpected condition
 * of its own, or an unexpected code from the common services. The report about
 * a failed system call is in os_error_reports.h.
 */
#ifndef FAILURE_REPORTS_H
#define FAILURE_REPORTS_H

#include "ffst.h"
#include "xcs_types.h"

KJM_BEGIN_C

/* A report with reason xecF_E_UNEXPECTED_RC and empty inserts; dumps may be null. */
KJM_EXPORT void zutFFSTOnZError(uint16_t component, uint16_t function, uint32_t probe,
                                DumpTripletList *dumps) KJM_NOEXCEPT;
/* A report with reason xecF_E_UNEXPECTED_RC and rc as the first number insert. */
KJM_EXPORT void zutDoFFSTOnCSError(ReturnCode rc, uint16_t component, uint16_t function, uint32_t probe,
                                   DumpTripletList *dumps) KJM_NOEXCEPT;

KJM_END_C

#endif
