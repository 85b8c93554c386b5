/*
 * First-failure reports of the utilities about a failed system call.
 */
#ifndef OS_ERROR_REPORTS_H
#define OS_ERROR_REPORTS_H

#include "xcs_types.h"

KJM_BEGIN_C

/*
 * A report with reason xecF_E_UNEXPECTED_SYSTEM_RC for the function (component
 * and index) and probe: the error number as first number insert, the text
 * "<error text>: <call>: <path>:" as first text insert, the path dumped.
 */
KJM_EXPORT void zutFFSTOnOSError(int error, uint16_t component, uint16_t function, uint32_t probe,
                                 const char *call, const char *path) KJM_NOEXCEPT;

KJM_END_C

#endif
