/*
 * The calls the application's process makes into the external resource
 * managers of a connection's list: xa_open, xa_close, xa_start, xa_end and
 * xa_rollback, each under a trap point (a fault inside the resource manager
 * comes back as XAER_RMERR after message AKJ7624), with SIGALRM blocked around
 * the xa_open of a switch whose name says SYBASE; and the report of an answer
 * the caller did not expect (message AKJ7605 with a first-failure report).
 *
 * The entry's switch is the resource manager's own; nothing here locks.
 */
#ifndef ZTM_XA_CALLS_H
#define ZTM_XA_CALLS_H

#include "thread_associations.h"
#include "zst/connection_blocks.h"

KJM_BEGIN_C

/* XAER_RMFAIL without a call when the entry is not open (xa_open: not loaded). */
KJM_EXPORT int32_t ztmXAOpen(PCD *pcd, ThreadAssocEntry *entry, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT int32_t ztmXAClose(PCD *pcd, ThreadAssocEntry *entry, int32_t flags) KJM_NOEXCEPT;
/* With the list's XID. */
KJM_EXPORT int32_t ztmXAStart(PCD *pcd, ThreadAssocEntry *entry, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT int32_t ztmXAEnd(PCD *pcd, ThreadAssocEntry *entry, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT int32_t ztmXARollback(PCD *pcd, ThreadAssocEntry *entry, int32_t flags) KJM_NOEXCEPT;

/* AKJ7605 and its report (function fid, probe): result xa of the call named, the list dumped. */
KJM_EXPORT void ztmReportUnexpected(FunctionId fid, uint32_t probe, const PCD *pcd, const ThreadAssocEntry *entry,
                                    int32_t xa, const char *call) KJM_NOEXCEPT;

KJM_END_C

#endif
