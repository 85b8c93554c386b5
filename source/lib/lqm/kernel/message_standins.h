/*
 * Stand-ins for the parts of cluster resolution that put calls before
 * those parts are built, each in the form its
 * part gives it, so that each goes as a whole when its part arrives. None
 * answers a request an application can make with a code that breaks its
 * connection or with a first-failure report:
 *
 *   - cluster choice at put: no handle chooses its destination at each put
 *     (the stand-in resolution binds every cluster destination at open), so
 *     the per-put choice has nothing to do; the channel of a chosen queue
 *     manager is neither listed for the syncpoint nor started (there are no
 *     channels yet);
 *   - the correlation identifier of a message through the cluster
 *     transmission queue is the real one: the chosen channel's name.
 *
 * Repository refresh requests (kqiSetRefreshBit) are the link-time
 * stand-ins' (lqm/standins).
 *
 * Nothing here keeps state or takes a lock.
 */
#ifndef LQM_KERNEL_MESSAGE_STANDINS_H
#define LQM_KERNEL_MESSAGE_STANDINS_H

#include "kernel_interface.h"
#include "shared_memory_handles.h"

KJM_BEGIN_C

struct KernelConnection;
struct ObjectHandle;
struct QHandle;

/* ---- cluster choice at put ------------------------------------------------------------ */

KJM_EXPORT ReturnCode kqiFastnetSetResolvedQ(DapContext *context, struct KernelConnection *connection,
                                             struct ObjectHandle *handle, int32_t underSyncpoint, KJMD *msgDesc,
                                             int32_t length, void *data) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kqiFastnetSetCorrelId(struct ObjectHandle *handle, KJMD *msgDesc) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kqiFastnetAddQmgr(struct KernelConnection *connection, void *qmgrRecord) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kqiFastnetStartChannel(DapContext *context, struct KernelConnection *connection,
                                             void *qmgrRecord) KJM_NOEXCEPT;
/* A repository refresh request of the kind for the name (lqm/standins: nothing is sent yet).
   Object administration declares it too. */
KJM_EXPORT ReturnCode kqiSetRefreshBit(DapContext *context, struct KernelConnection *connection, const char name[48],
                                       uint32_t kind) KJM_NOEXCEPT;

KJM_END_C

#endif
