/*
 * Entry points of the persistence interface beside those the kernel declares
 * in persistence_interface.h: the log write of the XA coordinator.
 */
#ifndef LQM_CATALOGUE_PERSISTENCE_ENTRY_POINTS_H
#define LQM_CATALOGUE_PERSISTENCE_ENTRY_POINTS_H

#include "kernel_interface.h"
#include "persistence_interface.h"

KJM_BEGIN_C

/*
 * One log record of the coordinator (owner 0x600): the header gets the
 * transaction identifier built from xid (the session's null one without),
 * flags keep only 0x1 (forced) and 0x2 (counted), no space is reserved.
 * The log manager's code unchanged.
 */
KJM_EXPORT ReturnCode apiWriteLogRecord(DapContext *context, uint32_t owner, uint32_t type, const XID *xid,
                                        uint32_t flags, uint32_t pieces, const void *const *addresses,
                                        const uint32_t *lengths) KJM_NOEXCEPT;

KJM_END_C

#endif
