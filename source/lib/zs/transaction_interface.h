/*
 * What the server side uses of the XA coordinator: the dynamic registration of
 * an external resource manager with the connection's unit of work, and the
 * XA code of a store code.
 *
 * The coordinator lives in this library too but is built on its own; until it
 * is, these entry points stay undefined in libkjml and resolve in the program
 * that loads it.
 */
#ifndef TRANSACTION_INTERFACE_H
#define TRANSACTION_INTERFACE_H

#include "kernel_interface.h"
#include "xcs_types.h"

KJM_BEGIN_C

/*
 * Makes a dynamically registering resource manager a participant of the
 * thread's unit of work and returns its XID (the null XID without one).
 * appOpens: bit 0 of the connection's connect value. 0; 0x20807618 (unknown
 * identifier); 0x20807619 (protocol error); 0x20807620 (trcE_TMER_TMERR).
 */
KJM_EXPORT ReturnCode tmxRegisterRM(DapContext *context, int32_t rmid, int32_t flags, XID *xid,
                                    uint32_t appOpens) KJM_NOEXCEPT;
/* Removes the registration. 0; 0x20807618, 0x20807619 or 0x20807620. */
KJM_EXPORT ReturnCode tmxUnregisterRM(DapContext *context, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
/* The XA return code of a store code: 0x75xx codes unwrapped by class, any other XAER_RMERR. */
KJM_EXPORT int32_t tmiXACodeOf(ReturnCode rc) KJM_NOEXCEPT;

KJM_END_C

#endif
