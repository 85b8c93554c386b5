/*
 * The library's services for the system's own programs beside the call
 * interface: a queue manager's prefix and directory and the machine's
 * default prefix from kjs.ini, the default queue manager's name, the start of
 * a queue manager, whether one runs, the caller's user check, the connect
 * with caller-built internal options, and the change and reading of the
 * internal options and identity values a connection keeps. The create,
 * remove and stop entries are refusals only: callers treat them as not
 * supported.
 *
 * lpiObtainQMDetails and lpiGetDefaultQmgrName return internal codes, which
 * their callers map; the others report through CompCode and Reason.
 *
 * Nothing here takes a lock of its own; lpiSPIAlter and the queries act on a
 * connection of the calling thread only.
 */
#ifndef ZST_QUEUE_MANAGER_SERVICES_H
#define ZST_QUEUE_MANAGER_SERVICES_H

#include "connection_blocks.h"
#include "kjmc.h"
#include "queue_manager_details.h"
#include "stanza_files.h"

KJM_BEGIN_C

/* Statuses of lpiSPIQueryQMStatus. */
#define lpiQM_RUNNING 0
#define lpiQM_ENDED_NORMALLY 1
#define lpiQM_ENDED_IMMEDIATELY 2
#define lpiQM_ENDED_PREEMPTIVELY 3
#define lpiQM_ENDED_UNEXPECTEDLY 4

/* The SPIConnectOptions bits lpiSPIAlter may add or remove (0x8 is not one). */
#define lpiSPI_CONNECT_OPTIONS_MASK 0x1FFF7u

/*
 * With a name (48 characters, or the string when given): the queue manager's
 * Directory (49 bytes) and Prefix (975 bytes) from its QueueManager stanza.
 * With neither name: the DefaultPrefix of AllQueueManagers into prefix;
 * directory stays empty. Outputs may be null. 0; 0x2080080B when an output
 * asked for is empty; 0x20006193 and the resource codes as they are;
 * 0x20800893 after a report for anything else.
 */
KJM_EXPORT ReturnCode lpiObtainQMDetails(const char *name, const char *nameString, char *directory,
                                         char *prefix) KJM_NOEXCEPT;
/* The stanza callback of lpiGetDefaultQmgrName: context is a 49-byte name buffer. */
KJM_EXPORT int32_t lpiFindDefaultName(void *context, StanzaLine *first, StanzaLine *header,
                                      StanzaLine *last) KJM_NOEXCEPT;

/* Starts the queue manager (48 characters; blank: the default queue manager) with the start command. */
KJM_EXPORT void lpiStartQM(const char *name, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
/* Runs the start command for the name ("" the default queue manager). */
KJM_EXPORT void zstExecstrkjm(const char *name, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;

/* Refusals: CompCode 2, Reason 2195, nothing else done. */
KJM_EXPORT void lpiCreateQM(void *, void *, void *, void *, void *, void *, int32_t *compCode,
                            int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiRemoveQM(void *, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiStopQM(void *, void *, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;

/* The status (lpiQM_*) of the queue manager of that directory under the prefix. */
KJM_EXPORT void lpiSPIQueryQMStatus(const char *directory, const char *prefix, int32_t *status, int32_t *compCode,
                                    int32_t *reason) KJM_NOEXCEPT;
/* The caller's user check: 0; 2195 for 0x7047; 2035 for anything else. */
KJM_EXPORT void lpiQMUserInit(int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;

/* A connect with the caller's internal options as they are (ConnectionTag comes back in them). */
KJM_EXPORT void lpiSPIKJConnect(const char *name, InternalConnectOptions *internalOptions, KJCNO *options,
                                KJHCONN *hconn, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
/* Adds (set non-zero) or removes the block's Options in the connection, and copies its Uuid, OriginName, Offset. */
KJM_EXPORT void lpiSPIAlter(KJHCONN hconn, int32_t set, const InternalConnectOptions *options, int32_t *compCode,
                            int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiSPIQueryUuid(KJHCONN hconn, char uuid[48], int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiSPIQueryOffset(KJHCONN hconn, uint32_t *offset, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;

KJM_END_C

#endif
