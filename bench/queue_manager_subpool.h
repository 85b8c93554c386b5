// The main subpool of a benchmark's queue manager with its session anchor and,
// when asked, this process's anchor: what every benchmark of a queue manager
// layer starts from, taken down in the reverse order.
#ifndef BENCH_QUEUE_MANAGER_SUBPOOL_H
#define BENCH_QUEUE_MANAGER_SUBPOOL_H

#include <string>

#include "common_services.h"
#include "running_checks.h"
#include "session_anchor.h"
#include "session_anchors.h"

namespace kjmbench {

struct QueueManagerSubpool {
  SubpoolHandle subpool{};
  SessionAnchor *anchor = nullptr;
  HSHMEMS processSet = NULL_HSHMEMS;
  bool withProcessAnchor = false;

  bool start(const char *qm, const std::string &root, bool processAnchor) {
    withProcessAnchor = processAnchor;
    return xcsInitialize(xcsINIT_CREATE, zslMAIN_SUBPOOL_ATTRIBUTES, qm, root.c_str(), &subpool) == 0 &&
           zslCreateSessionAnchor(subpool, root.c_str(), qm, qm, zapSTATUS_STARTING, &anchor) == 0 &&
           (!processAnchor || zutCreateProcessAnchor(subpool, &processSet) == 0);
  }
  // Nothing when the session anchor was never made.
  void end() {
    if (anchor == nullptr) return;
    if (withProcessAnchor) zutDestroyProcessAnchor(anchor->Set);
    zslDestroySessionAnchor(&anchor);
    xcsTerminate(subpool, xcsTERM_DESTROY);
  }
};

}  // namespace kjmbench

#endif
