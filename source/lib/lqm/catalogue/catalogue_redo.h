/*
 * The catalogue's side of restart and of an object's media recovery: redo of
 * its log records (owner 0x200), the object checkpoint taken between Start
 * and End Checkpoint, the shutdown of every object when the queue manager
 * stops, and the recount of triggerer counts at the end of a start.
 *
 * Redo modes, by the thread anchor's ReplayFlags: 0x1 clear, the restart's
 * redo pass; 0x1 set, the media recovery of one object (0x2 once one of its
 * records has been replayed).
 *
 * Locks: redo takes none (it runs before any connection works, or under the
 * object lock of the media recovery); the checkpoint and the shutdown take
 * the catalogue lock for their whole walk and each object's lock only while
 * that object is checkpointed or shut down; aocSetTriggerers' caller holds
 * the catalogue lock.
 */
#ifndef LQM_CATALOGUE_CATALOGUE_REDO_H
#define LQM_CATALOGUE_CATALOGUE_REDO_H

#include "lqm/catalogue/qhandles.h"
#include "lqm/log/alm_records.h"

KJM_BEGIN_C

/* The default record a scratch pad re-created by redo gets. */
#define aocPAD_DEFAULT_EYE "LSPA"
#define aocPAD_DEFAULT_DATA_LENGTH 432
#define aocPAD_DEFAULT_RECORDS 2

/* Sizes of the media images a checkpoint and a shutdown record. */
#define aocIMAGE_QMGR_TYPE 4u
#define aocIMAGE_QMGR_SIZE 816u
#define aocIMAGE_CATALOGUE_TYPE 32u
#define aocIMAGE_PROCESS_TYPE 2u
#define aocIMAGE_PROCESS_SIZE 656u

/*
 * Redo of one catalogue record (its ALRH with ThisLSN, then the body):
 * Create Object, Create Complete, Delete Object, Update Attributes, and the
 * media records 0x206/0x207 passed to the media code. 0; 0x20800835 when the
 * object is damaged (the dispatcher marks it); 0x20800836; 0x20800893 after
 * a report (an unknown type, attributes longer than the object's record, an
 * unexpected code); storage and stop codes.
 */
KJM_EXPORT ReturnCode aocReplayLogRecord(DapContext *context, const ALRH *record) KJM_NOEXCEPT;

/*
 * One whole checkpoint: Start Checkpoint, the coordinator's checkpoint, every
 * queue written since its last force forced, idle deleted objects reclaimed,
 * with a linear log the queue manager's and the catalogue's media images,
 * and End Checkpoint only when every step succeeded (else the previous
 * checkpoint stays in force). 0 or the first failure; 0x40406110 for a
 * damaged queue-manager object under a linear log.
 */
KJM_EXPORT ReturnCode aocPerformCheckpoint(DapContext *context) KJM_NOEXCEPT;

/*
 * Every object at the queue manager's stop: idle deleted objects reclaimed,
 * temporary dynamic queues deleted, every other queue and scratch pad shut
 * down in the store with the stop mode, and with a linear log the media
 * image of each process definition. 0 or the worst failure.
 */
KJM_EXPORT ReturnCode aocPerformShutdown(DapContext *context, uint32_t stopMode) KJM_NOEXCEPT;

/* Every local queue's triggerer count counted again; the caller holds the catalogue lock. */
KJM_EXPORT ReturnCode aocSetTriggerers(DapContext *context) KJM_NOEXCEPT;

/* ---- of the media code, called here and defined with it ---- */
KJM_EXPORT ReturnCode aomReplayMediaLSNs(DapContext *context, const ALRH *record) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aomReplayMediaStatus(DapContext *context, const ALRH *record) KJM_NOEXCEPT;
/* ---- of the XA coordinator: its part of a checkpoint (creating: a queue manager is being created) ---- */
KJM_EXPORT ReturnCode tmxCheckpoint(DapContext *context, uint32_t creating) KJM_NOEXCEPT;

KJM_END_C

#endif
