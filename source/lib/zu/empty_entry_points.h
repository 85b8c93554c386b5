/*
 * Entry points other programs call by name that have nothing to do on this
 * platform: the start-up hooks of a process and of a thread, the thread
 * monitor, and the dump of the handle array. Each returns 0, or nothing.
 */
#ifndef EMPTY_ENTRY_POINTS_H
#define EMPTY_ENTRY_POINTS_H

#include "xcs_types.h"

KJM_BEGIN_C

KJM_EXPORT ReturnCode zutOSInit(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zutUserInit(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zutMarkAsRunning(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zutCheckThread(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zutStartMonitorThread(void) KJM_NOEXCEPT;
KJM_EXPORT void zutMonitorThread(void *argument) KJM_NOEXCEPT;
KJM_EXPORT void zutDumpHandleArray(void) KJM_NOEXCEPT;

KJM_END_C

#endif
