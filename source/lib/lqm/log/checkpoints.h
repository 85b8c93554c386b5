/*
 * Checkpoints: the Start and End Checkpoint records (and Start Queue Manager
 * with the first checkpoint of a start), the checkpoint file that names the
 * last completed checkpoint, and the log's checkpoint restart point.
 *
 * Checkpoint file "akjalchk.fil" in the queue manager's data directory
 * (QueueLocation), 56 bytes, integers in the machine's order, LSNs
 * big-endian:
 *   offset size
 *        0    4  selector: the slot of the last completed checkpoint, 1 or 2;
 *                0 while none was ever completed
 *        4    4  version 1
 *        8   24  slot 1: checkpoint LSN, oldest-transaction LSN, media LSN
 *       32   24  slot 2: the same
 * A new checkpoint is written into the slot the selector does not name, and
 * only then the selector, each with a synchronous write: a crash between the
 * two leaves the selector on the previous, intact slot. Mode 0660.
 */
#ifndef LQM_LOG_CHECKPOINTS_H
#define LQM_LOG_CHECKPOINTS_H

#include "lqm/log/alm_records.h"
#include "session_anchor.h"

KJM_BEGIN_C

#define almCHECKPOINT_FILE_NAME "akjalchk.fil"
#define almCHECKPOINT_FILE_BYTES 56u
#define almCHECKPOINT_VERSION 1u

/* The three LSNs of a checkpoint, as End Checkpoint carries them. */
typedef struct CheckPointLSNs {
  LSN CheckPoint;
  LSN OldestTran;
  LSN Media;
} CheckPointLSNs;

typedef struct CheckPointFile {
  uint32_t Selector;
  uint32_t Version;
  CheckPointLSNs Slots[2];
} CheckPointFile;

/* The header of a log-manager record of that type: no unit of work, no object. */
KJM_EXPORT void almLogManagerHeader(uint32_t type, ALRH *header) KJM_NOEXCEPT;
/* Writes the LSNs as the newest checkpoint. 0 or 0x20007002 (reported). */
KJM_EXPORT ReturnCode alsRecordCheckPoint(const DapContext *context, const CheckPointLSNs *lsns) KJM_NOEXCEPT;
/* The last completed checkpoint: 0; 0x20807412 no file; 0x10807476 no data; 0x20007002. */
KJM_EXPORT ReturnCode alsReadCheckPoint(const DapContext *context, CheckPointLSNs *lsns) KJM_NOEXCEPT;
/* Removes the file; a missing one is no error. */
KJM_EXPORT ReturnCode alsDeleteCheckPoint(const DapContext *context) KJM_NOEXCEPT;

/*
 * Begins a checkpoint: Start Queue Manager while the queue manager starts,
 * then Start Checkpoint, whose LSN is *checkPoint, then the transaction
 * manager's table records; *oldestTran the first LSN of the oldest logged
 * unit of work (null: none).
 */
KJM_EXPORT ReturnCode almBeginCheckPoint(const DapContext *context, LSN *checkPoint, LSN *oldestTran) KJM_NOEXCEPT;
/*
 * Ends it: End Checkpoint (forced) with the three LSNs, the checkpoint file,
 * the log's checkpoint restart point; for a linear log the End Checkpoint
 * record carries the oldest media LSN (every object's logged first), and
 * messages AKJ7467 and AKJ7468 name the oldest extents restart and media
 * recovery need.
 */
KJM_EXPORT ReturnCode almEndCheckPoint(const DapContext *context, LSN checkPoint, LSN oldestTran) KJM_NOEXCEPT;

/*
 * The checkpoint process. alsCheckPointLoop runs in it, attached to the log,
 * until almStopCheckPoint asks it to end (0) or a step fails (its code).
 * alsInstallCheckPoint (and almCompleteStartup) start it in
 * asynchronous-process slot 0; almStopCheckPoint returns at once when none
 * runs, else once it has ended.
 */
KJM_EXPORT ReturnCode alsCheckPointLoop(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode alsInstallCheckPoint(const DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode almCompleteStartup(const DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode almStopCheckPoint(const DapContext *context) KJM_NOEXCEPT;
/* For tests: the loop's interval in milliseconds instead of CheckPointWaitLen, 0 for that again. */
KJM_EXPORT void alsOverrideCheckPointWait(int32_t milliseconds) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(CheckPointLSNs) == 24, "a checkpoint is three LSNs");
static_assert(sizeof(CheckPointFile) == almCHECKPOINT_FILE_BYTES && offsetof(CheckPointFile, Slots) == 8,
              "checkpoint file layout");
#endif

#endif
