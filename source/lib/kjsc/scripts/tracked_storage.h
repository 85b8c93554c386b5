/*
 * Tracked storage of one parse: every value, required parameter and work
 * area that a parse allocates hangs in one chain and is released as a whole
 * when the parse ends, good or bad, so that no failure path can leak.
 *
 * A tracked block (process-private, from the private storage service):
 *   offset size  field
 *        0    8  eye-catcher "upyStor" with its terminating zero
 *        8    8  the block allocated before it in the chain, or null
 *       16    8  length of the caller's bytes
 *       24    n  the caller's bytes
 *     24+n    8  eye-catcher "upyStor" again (it need not be aligned)
 * A write past the caller's bytes lands in the trailing eye-catcher, a write
 * before them in the leading one; upyFree finds either.
 *
 * A chain belongs to the parse that made it; nothing is shared between
 * parses or threads. No locks.
 */
#ifndef KJSC_SCRIPTS_TRACKED_STORAGE_H
#define KJSC_SCRIPTS_TRACKED_STORAGE_H

#include <cstddef>
#include <cstdint>

#include "xcs_types.h"

namespace usc {

struct TrackedBlock;

struct TrackedChain {
  TrackedBlock *last = nullptr;
};

/*
 * length bytes of tracked storage in the chain, or null after setting
 * *syntaxReason to AKJ8103(E) when the storage is not available.
 */
KJM_EXPORT void *upyMalloc(TrackedChain &chain, size_t length, ReturnCode *syntaxReason) noexcept;

/*
 * Releases every block of the chain, newest first, and empties it. Returns 0,
 * or 1 when a block's eye-catchers were damaged; then *syntaxReason is
 * AKJ8101(E) and a first-failure report shows the block. A block whose
 * trailing eye-catcher alone is damaged still has a sound link and length, so
 * it and the older blocks are released; a block whose leading eye-catcher is
 * damaged has no link to trust, so it and the blocks older than it are left
 * as they are.
 */
KJM_EXPORT int32_t upyFree(TrackedChain &chain, ReturnCode *syntaxReason) noexcept;

/* Tracked blocks allocated in this process and not yet released (for the tests' leak checks). */
KJM_EXPORT int64_t upyOutstandingBlocks() noexcept;

}  // namespace usc

#endif
