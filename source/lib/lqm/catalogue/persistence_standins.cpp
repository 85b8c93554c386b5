/*
 * Stand-ins for the entry points that the persistence layer's start, stop,
 * creation and deletion call in components that are not built yet: the
 * store's transaction manager, the catalogue's checkpoint and object
 * shutdown and redo, the dynamic queues and the media images.
 *
 * Each is a weak definition: the component's own definition, once linked
 * into the library, takes its place without an edit here. What each one
 * does is the least that keeps a queue manager correct without the
 * component: no transaction manager is started (DapState never gets 0x4,
 * so its restart passes are not run), a checkpoint is the log manager's own
 * Start and End Checkpoint records (so that the next restart finds a
 * completed checkpoint), and there is never a media image.
 */
#include "lqm/catalogue/catalogue_neighbours.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/catalogue/persistence_startup.h"
#include "lqm/log/checkpoints.h"
#include "lqm/log/log_neighbours.h"

#define AOC_STAND_IN extern "C" __attribute__((weak))

AOC_STAND_IN ReturnCode atmStartup(DapContext *) noexcept { return 0; }
AOC_STAND_IN ReturnCode atmShutdown(DapContext *, uint32_t) noexcept { return 0; }
AOC_STAND_IN ReturnCode atmInitialise(DapContext *) noexcept { return 0; }
AOC_STAND_IN ReturnCode atmTerminate(DapContext *) noexcept { return 0; }
AOC_STAND_IN ReturnCode atmQueryActive(DapContext *) noexcept { return 0; }
AOC_STAND_IN ReturnCode atmRecoveryIndoubtPass(DapContext *) noexcept { return 0; }
AOC_STAND_IN ReturnCode atmRecoveryUndoPass(DapContext *) noexcept { return 0; }
// Without a transaction manager no unit of work holds the log.
AOC_STAND_IN ReturnCode atmQueryOldestTranLSN(DapContext *, LSN *lsn) noexcept {
  *lsn = LSN{};
  return 0;
}
AOC_STAND_IN ReturnCode atmReduceLogHead(DapContext *, LSN) noexcept { return 0; }

AOC_STAND_IN ReturnCode aocPerformCheckpoint(DapContext *context) noexcept {
  LSN start{}, oldest{};
  ReturnCode rc = almBeginCheckPoint(context, &start, &oldest);
  if (rc == 0) rc = almEndCheckPoint(context, start, oldest);
  return rc;
}
// The catalogue's files are written and forced before each change completes (catalogue_file.h), so a
// restart without the catalogue's redo finds them as the last completed change left them.
AOC_STAND_IN ReturnCode aocReplayLogRecord(DapContext *, const ALRH *) noexcept { return 0; }
AOC_STAND_IN ReturnCode aocPerformShutdown(DapContext *, uint32_t) noexcept { return 0; }
AOC_STAND_IN ReturnCode aocSetTriggerers(DapContext *) noexcept { return 0; }
AOC_STAND_IN ReturnCode aocDeleteTemporaryQueues(DapContext *) noexcept { return 0; }

AOC_STAND_IN ReturnCode aomRebuildObject(DapContext *, QHandle *, uint32_t) noexcept {
  return lrcE_S_IMAGE_NOT_AVAILABLE;
}
