/*
 * The begin of a unit of work begun by KJBEGIN, on the application's side:
 * the resource managers of the connection's list loaded and opened in this
 * process before the begin request, their branches started with the XID the
 * queue manager returns, the tidy-up of a begin that went wrong, and the
 * association of a resource manager that registers dynamically.
 *
 * All of it works on one connection's list, used only by its own thread; the
 * process's switch-load list and the dynamic-registration module are guarded
 * by ztmAnchor's mutex.
 */
#ifndef ZTM_UNIT_OF_WORK_BEGIN_H
#define ZTM_UNIT_OF_WORK_BEGIN_H

#include "kernel_interface.h"
#include "thread_associations.h"
#include "zst/connection_blocks.h"

KJM_BEGIN_C

/* One or more resource managers unavailable; warning. */
#define ztmW_RM_NOT_AVAILABLE 0x10805354u
/* A resource manager answered xa_start with XAER_OUTSIDE. */
#define ztmE_RM_UOW_IN_PROGRESS 0x20805356u
/* The dynamic-registration module did not load (AKJ5358). */
#define ztmE_AX_LOAD_ERROR 0x20005358u
/* The module that offers ax_reg and ax_unreg to resource managers. */
#define ztmAX_SUPPORT_MODULE "akjzaax"

/*
 * Loads every switch and opens every resource manager of the list not yet
 * open; *openCount is the number open afterwards. 0; 0x10805353 (no list);
 * 0x10805354 (one unavailable); 0x20805355 (an unexpected xa_open result,
 * AKJ7605); 0x20005358 (the dynamic-registration module).
 */
KJM_EXPORT ReturnCode ztmBeginInitialise(PCD *pcd, int32_t *openCount) KJM_NOEXCEPT;
/* Loads akjzaax once per process, global symbols visible. 0 or 0x20005358 (AKJ5358). */
KJM_EXPORT ReturnCode ztmLoadAXSupport(PCD *pcd) KJM_NOEXCEPT;
/*
 * Starts the branches of the participants the begin returned, with its XID;
 * *compCode and *reason become 1/2122, 2/2128 or 2/2195 as they must.
 */
KJM_EXPORT ReturnCode ztmAssociateParticipants(PCD *pcd, const XID *xid, int32_t count, const int32_t *rmids,
                                               int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
/* Tells the queue manager of the failed starts, or abandons the unit; rolls back locally as needed. */
KJM_EXPORT ReturnCode ztmBeginTidyUp(PCD *pcd, int32_t abandon) KJM_NOEXCEPT;

/* 0 when rmid is in the list and open, else 0x20807619 (TMER_PROTO). */
KJM_EXPORT ReturnCode ztmCheckRMidIsOpen(PCD *pcd, int32_t rmid) KJM_NOEXCEPT;
/* Records the registration of rmid with the unit of work of XID: 0 or 0x20805352 (after a report). */
KJM_EXPORT ReturnCode ztmSetAssociated(PCD *pcd, int32_t rmid, const XID *xid) KJM_NOEXCEPT;
/* Withdraws rmid from the unit of work: the RemoveParticipant slot's result. */
KJM_EXPORT ReturnCode ztmRemoveParticipant(PCD *pcd, int32_t rmid) KJM_NOEXCEPT;

KJM_END_C

#endif
