/*
 * Object locks and the repair of interrupted updates: the lock order, the
 * object mutexes with and without repair, the object doctor that keeps an
 * object's record in memory and in its file in step, and the reaper that
 * finishes or undoes a catalogue change a dead process left.
 *
 * Where an interrupted change is recorded, and who completes it, in the order
 * apiLockQHandle looks:
 *   QHandle 2548 transaction lock word, bits 0x7   atmTherapy (the transaction manager)
 *   QHandle 1424 the kernel's intent record        kpiRecoverByMagic (the kernel)
 *   QHandle 1836 the store's operation word        aqmDoRecoverQueue (the store)
 *   QHandle 1520 the attribute stage (0x700)       aocObjectDoctor (here)
 * and for the catalogue (session area 500, CatalogueUpdateInProgress):
 *   0x1 creation performed -> undone; 0x2 completing -> completed; 0x4
 *   deletion started -> run again; 0x8 deletion unlinked -> finished; 0x100
 *   the reaper itself is at work (a second reaper stops the queue manager).
 *
 * Lock order: the catalogue lock or the commit lock, then any number of
 * object locks, then the transaction-table lock. A violation is reported, not
 * refused. The connection's thread anchor counts what it holds.
 */
#ifndef LQM_CATALOGUE_OBJECT_LOCKS_H
#define LQM_CATALOGUE_OBJECT_LOCKS_H

#include "lqm/catalogue/qhandles.h"

KJM_BEGIN_C

/* Offset of the kernel's intent-record operation word inside the kernel section. */
#define aocMAGIC_OPERATION_OFFSET 464u
#define aocTRAN_LOCK_BITS 0x7u

/* The catalogue change stages of the session area. */
#define aocUPDATE_CREATED 0x1u
#define aocUPDATE_COMPLETING 0x2u
#define aocUPDATE_DELETING 0x4u
#define aocUPDATE_UNLINKED 0x8u
#define aocUPDATE_REAPING 0x100u

/* Reports a lock taken out of order (function fid); the lock is taken all the same. */
KJM_EXPORT void aocCheckLockOrder(DapContext *context, FunctionId fid) KJM_NOEXCEPT;
/*
 * Order check, the object mutex without time-out, counted: 0 (also when taken
 * over from a holder that died: *inherited is set then, when given), or the
 * mutex's code with nothing held.
 */
KJM_EXPORT ReturnCode aocTakeObjectMutex(DapContext *context, QHandle *qh, FunctionId fid,
                                         int *inherited) KJM_NOEXCEPT;
/* Releases the object mutex and counts the release whatever the result; the mutex's code. */
KJM_EXPORT ReturnCode aocReleaseObjectMutex(DapContext *context, QHandle *qh) KJM_NOEXCEPT;

/* Brings a queue-manager record below version 4 to version 4: the new fields, the creation and alteration
   stamps of now, the unique identifier from the name, date and time. */
KJM_EXPORT void aocUpgradeQMgrRecord(QHandle *qh) KJM_NOEXCEPT;
/* The plain object lock of the transaction manager and the store: no repair. */
KJM_EXPORT ReturnCode aocLockQHandle(DapContext *context, QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aocUnlockQHandle(DapContext *context, QHandle *qh) KJM_NOEXCEPT;

/*
 * Brings the record in memory and the file in step by the object's stage.
 * logIt 1: an Update Attributes record precedes a file rewrite. 0, 0x20800835
 * (marked damaged), 0x40406110, storage, resource, unexpected.
 */
KJM_EXPORT ReturnCode aocObjectDoctor(DapContext *context, QHandle *qh, uint32_t logIt) KJM_NOEXCEPT;

/* The hash of the transaction table: as aouHash. Always 0. */
KJM_EXPORT ReturnCode aocHash(DapContext *context, const void *bytes, uint32_t length, uint32_t *hash) KJM_NOEXCEPT;

/* The QHandle at a block handle, null (with a report, function fid) when it is not one. */
KJM_EXPORT QHandle *aocQHandleOf(FunctionId fid, HSHMEMB qhandle) KJM_NOEXCEPT;

KJM_END_C

#endif
