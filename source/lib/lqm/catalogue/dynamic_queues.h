/*
 * Dynamic, temporary and zombie queues: a local queue raised from a model
 * under a unique name, made permanent, deleted, and a zombie's QHandle (a
 * raised queue not yet created, or a queue deleted while still in use)
 * reclaimed once nobody uses it; and the removal, at start-up, of the
 * temporary dynamic queues an earlier run left in the catalogue.
 *
 * The interface's entry points (apiRaiseZombieQueue, apiCreateDynamicQueue,
 * apiDeleteDynamicQueue, apiDeleteZombieQueue) are declared in
 * persistence_interface.h, aocDeleteZombie with the catalogue table.
 *
 * Flags of a queue here (QHandle 1520): raised 0x1C (0x1E temporary);
 * created: none of 0x4, 0x8, 0x10; deleted and still in the table 0x18;
 * reclaimable: 0x8 without 0x10, 0x40 or uncommitted messages.
 *
 * Locks: the catalogue lock is held from a raise to the end of
 * apiCreateDynamicQueue; the raise gives up the model's object lock before it
 * takes the catalogue lock (catalogue lock before object locks).
 */
#ifndef LQM_CATALOGUE_DYNAMIC_QUEUES_H
#define LQM_CATALOGUE_DYNAMIC_QUEUES_H

#include "lqm/catalogue/qhandles.h"

KJM_BEGIN_C

struct UserContext;

#define aocDYNAMIC_RECORD_EYE "LLQA"
#define aocDYNAMIC_RECORD_VERSION 4u
/* The 16 characters of the date and time that replace the generic character. */
#define aocDYNAMIC_STAMP_LENGTH 16u
#define aocDYNAMIC_ATTEMPTS 5u
/* Options of aocDeleteObject for a dynamic queue: entry, log and authorities; the QHandle stays. */
#define aocDELETE_DYNAMIC 13u

KJM_EXPORT ReturnCode aocCreateZombieQueue(DapContext *context, QHandle *model, const char pattern[48],
                                           QHandle **qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aocCreateDynamicQueue(DapContext *context, QHandle *model, QHandle *qh,
                                            const struct UserContext *creator) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aocDeleteDynamicQueue(DapContext *context, QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aocDeleteZombieQueue(DapContext *context, QHandle *qh) KJM_NOEXCEPT;
/*
 * Start-up: deletes every temporary dynamic queue (flag 0x2) in the table,
 * bucket by bucket; the first failure ends the walk. Called by apiStartup
 * after the undo pass, while no other connection runs; it takes the catalogue
 * lock itself.
 */
KJM_EXPORT ReturnCode aocDeleteTemporaryQueues(DapContext *context) KJM_NOEXCEPT;

KJM_END_C

#endif
