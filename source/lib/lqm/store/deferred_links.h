/*
 * Deferred chain links. A put or get of a persistent message inside a unit
 * of work logs its record unforced and does not write the chain link it
 * changes (a scratch-pad update: the selector it flips): memory marks it
 * owed, and it reaches the file at commit (aqqEnsureDeferred), as a 265 log
 * record at checkpoint (aqqCopyDeferred), or is written at shutdown, unload
 * or recovery (aqqFlushDeferred). The log holds the durable copy meanwhile.
 *
 * State: Spc flags 0x1000 member of the persistent chain as memory sees it,
 * 0x8000 a link change is owed, with 0x800 an addition and 0x400 a removal;
 * pad elements' flag 0x2 the selector is owed; the queue's section flag
 * 0x2000 while anything may be owed.
 *
 * Two views of a chain: the file view (what the file's chain holds: members,
 * and non-members that owe only their removal; walking forward, a member
 * that owes its addition ends the chain) and the memory view (members only).
 *
 * Runs under the queue's object lock, like every store operation.
 */
#ifndef LQM_STORE_DEFERRED_LINKS_H
#define LQM_STORE_DEFERRED_LINKS_H

#include "lqm/store/message_records.h"

KJM_BEGIN_C

struct QHandle;

/* Request flags of aqqGetDeferredLink and aqqEnsureDeferred. */
#define aqqDL_ADDITION 0x1u
#define aqqDL_REMOVAL 0x2u
#define aqqDL_PAD 0x8u
#define aqqDL_MEMORY_VIEW 0x80u

/* Pad element flag: the pad's selector is owed to the file. */
#define aqsPAD_SELECTOR_OWED 0x2u

/* The position of the link that must point at the message after start (start included, towards older). */
KJM_EXPORT ReturnCode aqqGetPreviousLink(StoreOpContext *op, uint32_t start, uint32_t priority, uint32_t fileView,
                                         uint32_t *position) KJM_NOEXCEPT;
/* The offset of the first counted message from start (included, towards newer); -1 none. */
KJM_EXPORT ReturnCode aqqGetForwardLink(StoreOpContext *op, uint32_t start, uint32_t fileView,
                                        int32_t *value) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqqGetDeferredLink(StoreOpContext *op, struct QHandle *qh, const Spc *spc, uint32_t priority,
                                         uint32_t flags, uint32_t *position, int32_t *value) KJM_NOEXCEPT;
/* Writes one owed link (spc) or pad selector (flags 8, pad) unforced, clearing what marked it owed. */
KJM_EXPORT ReturnCode aqqEnsureDeferred(StoreOpContext *op, struct QHandle *qh, Spc *spc, uint32_t flags,
                                        uint32_t pad) KJM_NOEXCEPT;
/* Logs every owed link or selector as 265 records; nothing is written to the file. */
KJM_EXPORT ReturnCode aqqCopyDeferred(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;
/* aqqFlushDeferred (declared with the store's memory) writes every owed link or selector. */

/* The record offset of a message's first unit (its Spc's index). */
KJM_EXPORT uint32_t aqqRecordOffsetOf(const StoreOpContext *op, const Spc *spc) KJM_NOEXCEPT;

KJM_END_C

#endif
