/*
 * A stand-in, defined weak, for the log manager's read of one record back by
 * its LSN, which the in-doubt pass needs and the log manager does not have
 * yet. The real routine, with the same name and arguments, replaces it at
 * link time, and this file goes once it is in.
 *
 * No state, no locks.
 */
#include "logger/logger_interface.h"
#include "lqm/log/log_manager.h"
#include "lqm/transactions/txlog_neighbours.h"

#define KJM_WEAK __attribute__((weak))

// One record read back by its LSN, with ThisLSN filled in.
extern "C" KJM_WEAK ReturnCode almRetrieveLog(const DapContext *context, LSN lsn, void *buffer,
                                              uint16_t length) noexcept {
  hlgHandle logger = almLoggerHandle(context);
  if (logger == nullptr) return arcE_NOT_STARTED;
  ReturnCode rc = hlgReadLogRecord(logger, buffer, length, 0, lsn);
  if (rc == hrcE_LOG_RECD_NOT_FOUND) return arcE_LOG_RECD_NOT_FOUND;
  if (rc == 0) static_cast<ALRH *>(buffer)->ThisLSN = lsn;
  return rc;
}
