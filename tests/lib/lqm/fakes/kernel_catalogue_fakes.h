/*
 * A small catalogue for the kernel's open and close: the persistence
 * interface's entry points for objects, locks, dynamic queues, queue loading,
 * browse cursors and the update of an object's record (written to its
 * QHandle only), over the real catalogue table of the test's queue
 * manager (objects found by name and type, attributes from their records).
 * The locks are the real ones (the catalogue lock, then the object's
 * mutex, counted in the thread anchor, a left-over kernel intent record
 * rolled forward on lock); a raised dynamic queue is a zombie of the table
 * until it is made permanent; a deleted one stays until it is discarded.
 * The queue's messages are not modelled: a load only gives an uncounted
 * queue the depth the test sets.
 *
 * The fakes' record lives in the process that calls them.
 */
#ifndef KJM_KERNEL_CATALOGUE_FAKES_H
#define KJM_KERNEL_CATALOGUE_FAKES_H

#include <cstdint>
#include <string>
#include <vector>

#include "xcs_types.h"

namespace kjmtest {

struct KernelCatalogueFakes {
  std::vector<std::string> calls;  // "apiLoadQueue Q1" (entry point and object name, blanks cut)
  int32_t depthOnLoad = 0;         // the depth a load gives a queue whose depth is uncounted (-1)
  ReturnCode createDynamic = 0;    // apiCreateDynamicQueue's answer (it fails before it changes anything)
  uint32_t stamp = 0;              // the raise's time stamp: a counter, 16 digits
  int32_t cursors = 0;             // browse cursors made and not yet deleted
  char lastCreator[12] = {};       // the user identifier apiCreateDynamicQueue was given

  size_t Count(const std::string &call) const;
};

KernelCatalogueFakes &Catalogue();

}  // namespace kjmtest

#endif
