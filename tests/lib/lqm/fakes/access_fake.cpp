/*
 * The store's first access of a queue as the catalogue's tests see it: it
 * marks the queue accessed and answers as the test sets it, so that the
 * catalogue's walks can be tested without queue files.
 */
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/qhandles.h"
#include "neighbour_fakes.h"

extern "C" ReturnCode aqmDoAccessQueue(DapContext *, QHandle *qh) noexcept {
  ++kjmtest::Fakes().accessQueueCalls;
  if (kjmtest::Fakes().accessQueueResult == 0) qh->Store.Flags |= aqsF_ACCESSED;
  return kjmtest::Fakes().accessQueueResult;
}
