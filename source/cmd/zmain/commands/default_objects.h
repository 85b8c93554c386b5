/*
 * The system objects every queue manager needs, defined over an open
 * connection: the default objects new objects take their attributes from,
 * the command, event, dead-letter and channel queues, the cluster queues, a
 * default process and namelist, and the default channel definitions. Linked
 * into the start command (create mode) and the repository manager.
 *
 * A definition that fails never stops a run: it is counted and written to
 * the queue manager's error log, and the next object is defined. The counts
 * (created, replaced, failed) are shown in message AKJ8048 at the end, on
 * standard error unless quiet and always in the error log.
 *
 * Single-threaded: the replace switch is process-wide and set by each run.
 */
#ifndef DEFAULT_OBJECTS_H
#define DEFAULT_OBJECTS_H

#include "kjmc.h"
#include "xcs_types.h"

KJM_BEGIN_C

/*
 * Every default object and channel. Replace 1 replaces what exists, 0 leaves
 * it. Returns 0, the failure of opening the client channel table, or 2195
 * when closing that table failed.
 */
KJM_EXPORT ReturnCode zslCreateDefaultObjects(KJHCONN hconn, SubpoolHandle subpool, const char *qmName,
                                              int32_t quiet, int32_t replace) KJM_NOEXCEPT;
/*
 * Only the channel and cluster queues, the default namelist and the two
 * cluster channels, for a queue manager made before they existed. Returns 0,
 * the failure of opening the channel definition file, or 2195 when closing
 * it failed.
 */
KJM_EXPORT ReturnCode zslCreateReposObjects(KJHCONN hconn, SubpoolHandle subpool, const char *qmName,
                                            int32_t quiet, int32_t replace) KJM_NOEXCEPT;
/* Writes the failure of one definition to the error log; returns the reason. */
KJM_EXPORT ReturnCode zslCrDefObjsErrHandler(SubpoolHandle subpool, const char *qmName, ReturnCode reason,
                                             const char *objectName) KJM_NOEXCEPT;

KJM_END_C

#endif
