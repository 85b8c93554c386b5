/*
 * Stand-in for the media images' rebuild of an object, which the
 * persistence layer's start calls and which is not built yet.
 *
 * A weak definition: the component's own, once linked into the library,
 * takes its place without an edit here. Without media images there is
 * never an image to rebuild from.
 */
#include "lqm/catalogue/catalogue_neighbours.h"
#include "lqm/catalogue/persistence_startup.h"
#include "lqm/log/log_neighbours.h"

#define AOC_STAND_IN extern "C" __attribute__((weak))

AOC_STAND_IN ReturnCode aomRebuildObject(DapContext *, QHandle *, uint32_t) noexcept {
  return lrcE_S_IMAGE_NOT_AVAILABLE;
}
