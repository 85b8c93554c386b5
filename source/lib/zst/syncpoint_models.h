/*
 * The syncpoint model of an application process, fixed by first use: the
 * queue manager's own units of work, an outside XA transaction manager, or a
 * transaction server's one-phase task model; and the check that a get or put
 * under syncpoint may run on a connection.
 *
 * The model words are plain process-wide words, each set once and never
 * reset, written without a lock.
 */
#ifndef ZST_SYNCPOINT_MODELS_H
#define ZST_SYNCPOINT_MODELS_H

#include "connection_blocks.h"
#include "xcs_types.h"

KJM_BEGIN_C

KJM_EXPORT extern int32_t bKJModel;     /* the queue manager's own units of work */
KJM_EXPORT extern int32_t bXAModel;     /* an outside transaction manager */
KJM_EXPORT extern int32_t b1PHASEModel; /* a transaction server's one-phase tasks */
KJM_EXPORT extern int32_t bTRAXModel;   /* a transaction server hears of each connect */
/* The agent model of the last xa_open or one-phase attach; every connect passes it. */
KJM_EXPORT extern int32_t zstAgentModel;
/* The one-phase registration function, and the transaction server's connect callback. */
KJM_EXPORT extern int32_t (*zstCallBackFn)(int32_t rmid, void *xid, int32_t flags);
KJM_EXPORT extern void (*zstTRAXCallBackFn)(int32_t hconn);

/* KJBEGIN's model check: 0, or reason 2012 under another model. */
KJM_EXPORT int32_t zstSetKJModel(void) KJM_NOEXCEPT;
/*
 * Before a get (putFlag 0) or a put (1) with these options: 0 when it may run,
 * or reason 2072. A syncpoint call outside any other model fixes the process
 * on the queue manager's own units of work and marks the connection as in a
 * unit of work.
 */
KJM_EXPORT int32_t zstSyncPointCheck(PCD *pcd, int32_t options, int32_t putFlag) KJM_NOEXCEPT;

KJM_END_C

#endif
