/* Code-page table and conversion set-up. */
#ifndef CODE_PAGES_H
#define CODE_PAGES_H

#include "xcs_types.h"

KJM_BEGIN_C
KJM_EXPORT ReturnCode xxxInitialize(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xxxTerminate(void) KJM_NOEXCEPT;
KJM_END_C

#endif
