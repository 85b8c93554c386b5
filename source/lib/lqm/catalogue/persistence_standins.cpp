/*
 * Stand-ins for the entry points that the persistence layer's start and
 * the log manager's restart and checkpoints call in parts of the store's
 * transaction manager and of the media images that are not built yet.
 *
 * Each is a weak definition: the component's own definition, once linked
 * into the library, takes its place without an edit here. What each one
 * does is the least that keeps a queue manager correct without the
 * component: no unit of work is left in doubt or to undo by the restart
 * passes, none holds the log, and there is never a media image.
 */
#include "lqm/catalogue/catalogue_neighbours.h"
#include "lqm/catalogue/persistence_startup.h"
#include "lqm/log/log_neighbours.h"

#define AOC_STAND_IN extern "C" __attribute__((weak))

AOC_STAND_IN ReturnCode atmRecoveryIndoubtPass(DapContext *) noexcept { return 0; }
AOC_STAND_IN ReturnCode atmRecoveryUndoPass(DapContext *) noexcept { return 0; }
AOC_STAND_IN ReturnCode atmQueryOldestTranLSN(DapContext *, LSN *lsn) noexcept {
  *lsn = LSN{};
  return 0;
}
AOC_STAND_IN ReturnCode atmReduceLogHead(DapContext *, const LSN *, uint32_t) noexcept { return 0; }

AOC_STAND_IN ReturnCode aomRebuildObject(DapContext *, QHandle *, uint32_t) noexcept {
  return lrcE_S_IMAGE_NOT_AVAILABLE;
}
