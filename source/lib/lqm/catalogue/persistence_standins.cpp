/*
 * A stand-in for the media images' rebuild of an object, which the
 * persistence layer's catalogue load calls and which is not built yet.
 *
 * A weak definition: the media code's own definition, once linked into the
 * library, takes its place without an edit here. Until then there is never
 * a media image, so a lost catalogue or queue-manager object is reported as
 * such instead of being rebuilt.
 */
#include "lqm/catalogue/catalogue_neighbours.h"

extern "C" __attribute__((weak)) ReturnCode aomRebuildObject(DapContext *, QHandle *, uint32_t) noexcept {
  return lrcE_S_IMAGE_NOT_AVAILABLE;
}
