/*
 * Start and stop of a queue manager's persistence layer and the creation and
 * deletion of its store: the component mask, the shared start (aocStartDAP)
 * and stop (aocStopDAP) under the four entry points apiStartup, apiShutdown,
 * apiConfigure and apiDeconfigure (persistence_interface.h), and the
 * catalogue's part of them.
 *
 * These run in the one process that starts, stops, creates or deletes the
 * queue manager, on one thread, while no connection works on it: the
 * session area and DapState are written without a lock.
 */
#ifndef LQM_CATALOGUE_PERSISTENCE_STARTUP_H
#define LQM_CATALOGUE_PERSISTENCE_STARTUP_H

#include "kernel_interface.h"
#include "lqm/catalogue/persistence_interface.h"
#include "session_anchor.h"

KJM_BEGIN_C

/* The components aocStartDAP starts in bit order and aocStopDAP stops in reverse. */
#define aocSTART_FILES 0x1u        /* file layer, with the QueueLocation */
#define aocSTART_LOG 0x2u          /* log manager */
#define aocSTART_TRANSACTIONS 0x4u /* store transaction manager */
#define aocSTART_CATALOGUE 0x8u    /* catalogue table */
#define aocSTART_STORE 0x10u       /* queue store */
#define aocSTART_ALL 31u           /* start-up and deletion */
#define aocSTART_CREATION 15u      /* creation: no queue store */

/*
 * Creates the three persistence sets, the anchors and the context's thread
 * anchor, then starts the components of mask in order (each attached for
 * the context; one whose attach fails is stopped again). With started the
 * mask of what was started is stored there, on failure too, and stopping is
 * left to the caller; without it a failure stops what was started. 0;
 * 0x20007001 a location that does not fit or does not exist; 0x20007017,
 * 0x20007064 from the log; 0x20800817, 0x20800836, 0x20800893 and the stop
 * codes.
 */
KJM_EXPORT ReturnCode aocStartDAP(DapContext *context, uint32_t mask, const char *queueLocation,
                                  const char *processLocation, uint32_t *started) KJM_NOEXCEPT;
/* Stops the components of mask in reverse order with the stop mode and destroys the sets. Always 0. */
KJM_EXPORT ReturnCode aocStopDAP(DapContext *context, uint32_t mask, uint32_t mode) KJM_NOEXCEPT;
/*
 * Loads the catalogue into the table and finds the queue-manager object,
 * rebuilding either once from its media image when the log is linear. 0;
 * 0x20007002, 0x208007F3, 0x20807426; 0x40406110 when the rebuilt object
 * cannot be released.
 */
KJM_EXPORT ReturnCode aocLoadCatalogue(DapContext *context) KJM_NOEXCEPT;
/* The catalogue's part of a creation: the log, the catalogue file, the authority admin object and the
   queue-manager object from its 816-byte record. */
KJM_EXPORT ReturnCode aocConfigure(DapContext *context, const void *qmgrAttrs, const char *queueLocation,
                                   const UserContext *creator) KJM_NOEXCEPT;
/* The catalogue's part of a deletion: every object, the catalogue file and the log; 0x10807470 when some
   files could not be read and stay. */
KJM_EXPORT ReturnCode aocDeconfigure(DapContext *context, const char qmName[48], const char *queueLocation) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <initializer_list>

#include "ffst.h"
#include "lqm/catalogue/persistence_areas.h"
/* A step's code as the start, stop, creation and deletion pass it: the always-passed codes and the
   step's expected ones unchanged, anything else reported as 0x20800893, with the dump list that
   dumps() builds (only then). */
template <typename Dumps>
inline ReturnCode aocExpectWith(FunctionId fid, uint32_t probe, ReturnCode rc,
                                std::initializer_list<ReturnCode> passed, Dumps dumps) noexcept {
  if (aocAlwaysPassed(rc)) return rc;
  for (ReturnCode p : passed)
    if (rc == p) return rc;
  xcsFFSTUnexpectedRC(fid, probe, rc, dumps());
  return lrcE_UNEXPECTED_ERROR;
}
inline ReturnCode aocExpect(FunctionId fid, uint32_t probe, ReturnCode rc,
                            std::initializer_list<ReturnCode> passed) noexcept {
  return aocExpectWith(fid, probe, rc, passed, [] { return static_cast<DumpTripletList *>(nullptr); });
}
#endif

#endif
