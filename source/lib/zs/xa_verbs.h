/*
 * The XA verbs by which an external transaction manager drives the queue
 * manager as a resource manager, and the dynamic registration of external
 * resource managers with the connection's unit of work.
 *
 * Unlike the other server-side verbs these return an XA return code and have
 * no CompCode and Reason. A stop code in the result still takes the stop-code
 * exit (0x40406110 ends the queue manager preemptively), but the result is
 * returned as the kernel gave it, or for open and close as its XA code.
 */
#ifndef XA_VERBS_H
#define XA_VERBS_H

#include "kernel_interface.h"
#include "xcs_types.h"

KJM_BEGIN_C

/* Open and close the queue manager as an XA resource manager for the thread:
   the persistence interface's code turned into an XA code. */
KJM_EXPORT int32_t zsqXAOpen(DapContext *context, char *openString, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT int32_t zsqXAClose(DapContext *context, char *closeString, int32_t rmid, int32_t flags) KJM_NOEXCEPT;

/* The branch verbs act on the unit of work of the context's connection (none
   when the context has no connection). */
KJM_EXPORT int32_t zsqXAStart(DapContext *context, XID *xid, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT int32_t zsqXAEnd(DapContext *context, XID *xid, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT int32_t zsqXAPrepare(DapContext *context, XID *xid, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT int32_t zsqXACommit(DapContext *context, XID *xid, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT int32_t zsqXARollback(DapContext *context, XID *xid, int32_t rmid, int32_t flags) KJM_NOEXCEPT;

/* Lists the store's prepared transactions into tranids (an array of 148-byte
   XTranids, length bytes) with the store's listing options the request
   carries; *count is the number listed. The end of the list is not an
   error: it answers 0. */
KJM_EXPORT int32_t zsqXARecover(DapContext *context, void *tranids, int32_t length, int32_t rmid, int32_t options,
                                int32_t *count) KJM_NOEXCEPT;

/*
 * Registers resource manager rmid with the unit of work of connection hconn
 * and returns its XID. A handle that names no connection gives 0x20807620
 * (trcE_TMER_TMERR) and the coordinator is not called.
 */
KJM_EXPORT int32_t zsqAXReg(DapContext *context, uint32_t hconn, int32_t rmid, int32_t flags, XID *xid) KJM_NOEXCEPT;
KJM_EXPORT int32_t zsqAXUnreg(DapContext *context, int32_t rmid, int32_t flags) KJM_NOEXCEPT;

KJM_END_C

#endif
