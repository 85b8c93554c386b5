/*
 * Cell-scope queue names (public_queues.h), through the name service of the
 * installable services. Nothing here keeps state or takes a lock.
 */
#include "lqm/kernel/public_queues.h"

#include <cstring>

#include "name_services.h"
#include "trace.h"

extern "C" ReturnCode kqiLookupPublicQueue(DapContext *, const char queueName[48], char owner[48]) noexcept {
  xtrFNC_ENTRY(KJFN_kqiLookupPublicQueue);
  ReturnCode rc = lrcE_UNKNOWN_OBJECT_NAME;
  ServiceAnchor *service = zfpPlugProcess.NameService;
  const SessionAnchor *anchor = labpSessionAnchor;
  if (service != nullptr && service->First != nullptr && anchor != nullptr) {
    char found[48];
    std::memset(found, ' ', sizeof found);
    // Whatever the service answers but a name, the queue stays unknown: open goes on as it would without one.
    if (zfd_ns_pubq_lookup(service, anchor->QMName, nullptr, queueName, found) == 0) {
      std::memcpy(owner, found, sizeof found);
      rc = 0;
    }
  }
  xtrFNC_EXIT(KJFN_kqiLookupPublicQueue, rc);
  return rc;
}
