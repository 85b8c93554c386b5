/*
 * Entry into and exit from the common services: xcsInitialize attaches the caller
 * to a subpool (building the process's private services on the first call),
 * xcsTerminate ends one such connection.
 */
#ifndef COMMON_SERVICES_H
#define COMMON_SERVICES_H

#include "xcs_types.h"

KJM_BEGIN_C

/* InitMode */
#define xcsINIT_CREATE 16
#define xcsINIT_CONNECT 32
#define xcsINIT_CONNECT_OR_CREATE 48
#define xcsINIT_JOIN 64

/* SubpoolAttributes */
#define xcsATTR_KIND_MASK 0xF800u
#define xcsATTR_CLIENT 0x0800u
#define xcsATTR_PERSISTENT_SHARED 0x1000u
#define xcsATTR_PERSISTENT_SHARED_ALT 0x4000u
#define xcsATTR_NON_PERSISTENT_SHARED 0x2000u
#define xcsATTR_MODE_0666 0x0100u
#define xcsATTR_NUMBER_MASK 0x000Fu

/* TerminateType */
#define xcsTERM_DISCONNECT 4
#define xcsTERM_DISCONNECT_ALT 5
#define xcsTERM_DESTROY 6
#define xcsTERM_NO_SUBPOOL 7
#define xcsTERM_QUIESCE 8

/* Reason bits passed to the service module's ServiceInitTerm. */
#define xcsSVC_FIRST_PROCESS_CALL 0x01u
#define xcsSVC_EVERY_INIT 0x02u
#define xcsSVC_FIRST_THREAD_CALL 0x04u
#define xcsSVC_PRIVATE_END 0x08u
#define xcsSVC_TERMINATE 0x10u
#define xcsSVC_THREAD_ANNOUNCED 0x20u

KJM_EXPORT ReturnCode xcsInitialize(uint16_t mode, uint16_t attributes, const char *name,
                                    const char *prefix, SubpoolHandle *handle) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsTerminate(SubpoolHandle handle, uint16_t type) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsClearCS(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsSetWorkingDirectory(const char *path, char *saved) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode DefineDefaultMiniPrefix(const char *prefix) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode InitPrivateServices(uint16_t attributes) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode TermPrivateServices(void) KJM_NOEXCEPT;

/* The machine-wide subpools lock (a System V semaphore keyed from kjs.ini). */
KJM_EXPORT ReturnCode AccessSubpoolsLock(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode GetSubpoolsLock(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ReleaseSubpoolsLock(void) KJM_NOEXCEPT;

/* xcsFtok: a System V key from a file's device and inode and a letter; -1 on failure. */
KJM_EXPORT int32_t xcsFtok(const char *path, int letter) KJM_NOEXCEPT;
/* The same key for a file already open (nothing to follow or swap on the way). */
KJM_EXPORT int32_t xcsFtokOfFd(int fd, int letter) KJM_NOEXCEPT;

KJM_END_C

#endif
