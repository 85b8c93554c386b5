/*
 * Start and stop of the persistence layer (persistence_startup.h): the
 * components brought up one by one over the three persistence sets, the
 * catalogue loaded, the restart passes in their fixed order, and the stop
 * in the reverse order.
 *
 * Runs in the starting or stopping process on one thread, while nothing
 * else works on the queue manager; the catalogue lock is held only while the
 * catalogue is loaded and while the triggerers are counted.
 *
 * Crash: a start that dies part way leaves the sets of a queue manager that
 * is not running; the controller's clean-up removes them and the next start
 * replays the log again. A failed start stops what it started and leaves
 * DapState 0.
 */
#include <cstring>

#include "dates.h"
#include "ffst.h"
#include "lqm/catalogue/catalogue_file.h"
#include "lqm/catalogue/catalogue_neighbours.h"
#include "lqm/catalogue/catalogue_redo.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/dynamic_queues.h"
#include "lqm/catalogue/object_definitions.h"
#include "lqm/catalogue/object_files.h"
#include "lqm/catalogue/object_locks.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/catalogue/persistence_startup.h"
#include "lqm/coordinator/coordinator_interface.h"
#include "lqm/log/checkpoints.h"
#include "lqm/log/log_manager.h"
#include "lqm/log/log_neighbours.h"
#include "lqm/log/log_restart.h"
#include "lqm/store/store_interface.h"
#include "lqm/transactions/restart_passes.h"
#include "lqm/transactions/unit_of_work.h"
#include "trace.h"

namespace {

constexpr uint32_t kComponent = 3;
constexpr uint32_t kThreadDataDump = 84;

DumpTripletList *thread_data(const DapContext *context) {
  return xcsDumpList({{"Thread Data", context, context != nullptr ? kThreadDataDump : 0u}});
}

bool log_up() {
  const DapSessionData *s = aocSessionData();
  return s != nullptr && (s->State & aocSTATE_LOG_UP) != 0;
}
bool transactions_up() {
  const DapSessionData *s = aocSessionData();
  return s != nullptr && (s->State & aocSTATE_TRANSACTIONS_UP) != 0;
}
bool linear_log() {
  const DapSessionData *s = aocSessionData();
  return s != nullptr && (s->State & aocSTATE_LINEAR_LOG) != 0;
}

// A location copied into its fixed field of the session area: one that does not fit is refused, not cut.
bool keep_location(char *field, size_t size, const char *location) {
  const size_t n = location != nullptr ? std::strlen(location) : 0;
  if (n >= size) return false;
  std::memset(field, 0, size);
  if (n > 0) std::memcpy(field, location, n);
  return true;
}

// The component's start and its attach for the context; a start whose attach fails is stopped again.
template <typename Start, typename Attach, typename Stop>
ReturnCode start_component(Start start, Attach attach, Stop stop, bool *started) {
  *started = false;
  ReturnCode rc = start();
  if (rc != 0) return rc;
  rc = attach();
  if (rc != 0) {
    stop();
    return rc;
  }
  *started = true;
  return 0;
}

/* ---- the catalogue load ---- */

// The catalogue file into the table; a linear log rebuilds a lost catalogue once from its media image.
ReturnCode load_index(DapContext *context) {
  ReturnCode rc = 0;
  for (bool rebuilt = false;;) {
    rc = aocExpectWith(KJFN_aocLoadCatalogue, 1, aoiLoadIndex(context),
                       {arcE_FILE_ERROR, lrcE_NOT_AUTHORIZED, arcE_OBJECT_DAMAGED, arcE_CATALOGUE_NOT_FOUND},
                       [&] { return thread_data(context); });
    const bool lost = rc == arcE_FILE_ERROR || rc == arcE_OBJECT_DAMAGED || rc == arcE_CATALOGUE_NOT_FOUND;
    if (!lost || rebuilt || !linear_log()) break;
    rebuilt = true;
    const ReturnCode r = aomRebuildObject(context, nullptr, apiOT_CATALOGUE);
    if (r != 0) {
      rc = r == lrcE_S_IMAGE_NOT_AVAILABLE ? static_cast<ReturnCode>(arcE_CATALOGUE_NOT_FOUND)
                                           : aocExpect(KJFN_aocLoadCatalogue, 2, r, {});
      break;
    }
    // What the failed load put into the table goes before the rebuilt file is read.
    aotDeleteHashTable(context);
    rc = aotCreateHashTable(context);
    if (rc != 0) break;
  }
  return rc;
}

// The queue-manager object, found (and, with a linear log, rebuilt once from its media image).
ReturnCode find_queue_manager(DapContext *context, QHandle **out) {
  char blank[kqaNAME_LENGTH];
  std::memset(blank, ' ', sizeof blank);
  ReturnCode rc = 0;
  for (bool rebuilt = false;;) {
    QHandle *qh = nullptr;
    rc = aocEnquireObject(context, blank, kqaNAME_LENGTH, apiOT_Q_MGR, nullptr, &qh, 0);
    *out = qh;
    if (rc != arcW_OBJECT_WOUNDED && rc != arcE_OBJECT_NOT_FOUND) break;
    char text[96] = "Queue Manager object missing or damaged";
    if (qh != nullptr) {
      std::strcat(text, ", ");
      std::strncat(text, qh->Name, kqaNAME_LENGTH);
    }
    xtr_text(text);
    rc = arcE_FILE_ERROR;
    if (rebuilt || !linear_log()) break;
    rebuilt = true;
    QHandle *entry = nullptr;
    if (aouLocateEntry(context, blank, kqaNAME_LENGTH, apiOT_Q_MGR, &entry) == arcE_OBJECT_NOT_FOUND || entry == nullptr)
      break;
    if ((rc = aocLockQHandle(context, entry)) != 0) break;
    rc = aomRebuildObject(context, entry, apiOT_Q_MGR);
    if (rc == lrcE_S_IMAGE_NOT_AVAILABLE) rc = arcE_FILE_ERROR;
    // An object rebuilt but still held would block every later user of it.
    if (aocUnlockQHandle(context, entry) != 0) {
      rc = xecSTOP_ALL;
      break;
    }
    if (rc != 0) break;
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode aocStartDAP(DapContext *context, uint32_t mask, const char *queueLocation,
                                  const char *processLocation, uint32_t *startedOut) noexcept {
  xtrFNC_ENTRY(KJFN_aocStartDAP);
  uint32_t started = 0;
  bool up = false;
  ReturnCode rc = aocCreatePersistenceSets(context);
  DapSessionData *s = aocSessionData();
  if (rc == 0 && (mask & aocSTART_FILES) != 0) {
    rc = start_component([&] { return adhStartup(context); }, [&] { return adhInitialise(context); },
                         [&] { return adhShutdown(context); }, &up);
    if (up) started |= aocSTART_FILES;
    if (rc == 0) rc = adhSetLocation(context, queueLocation);
    if (rc == 0 && (!keep_location(s->QueueLocation, sizeof s->QueueLocation, queueLocation) ||
                    !keep_location(s->ProcessLocation, sizeof s->ProcessLocation, processLocation)))
      rc = arcE_LOCATION_INVALID;
  }
  if (rc == 0 && (mask & aocSTART_LOG) != 0) {
    rc = start_component([&] { return almStartup(context); }, [&] { return almInitialise(context); },
                         [&] { return almShutdown(context, apiSTOP_IMMEDIATE); }, &up);
    if (up) {
      started |= aocSTART_LOG;
      s->CatalogueMediaLSN = s->AuthorityMediaLSN = LSN{};
    }
  }
  if (rc == 0 && (mask & aocSTART_TRANSACTIONS) != 0) {
    rc = start_component([&] { return atmStartup(context); }, [&] { return atmInitialise(context); },
                         [&] { return atmShutdown(context, 1); }, &up);
    if (up) started |= aocSTART_TRANSACTIONS;
  }
  if (rc == 0 && (mask & aocSTART_CATALOGUE) != 0) {
    rc = aotCreateHashTable(context);
    if (rc == 0) started |= aocSTART_CATALOGUE;
  }
  if (rc == 0 && (mask & aocSTART_STORE) != 0) {
    rc = start_component([&] { return aqmStartup(context); }, [&] { return aqmInitialise(context); },
                         [&] { return aqmShutdown(context, apiSTOP_IMMEDIATE); }, &up);
    if (up) started |= aocSTART_STORE;
  }
  if (rc == 0 && log_up()) rc = almAllocateSpaceHdl(context, &s->CatalogueSpaceHdl);
  rc = aocExpect(KJFN_aocStartDAP, 1, rc,
              {arcE_LOCATION_INVALID, arcE_LOG_NOT_AVAILABLE, lrcE_S_LOG_LOCATION_INVALID});
  if (startedOut != nullptr)
    *startedOut = started;
  else if (rc != 0)
    aocStopDAP(context, started, apiSTOP_IMMEDIATE);
  xtrFNC_EXIT(KJFN_aocStartDAP, rc);
  return rc;
}

extern "C" ReturnCode aocStopDAP(DapContext *context, uint32_t mask, uint32_t mode) noexcept {
  xtrFNC_ENTRY(KJFN_aocStopDAP);
  DapSessionData *s = aocSessionData();
  if (s != nullptr && log_up() && !xstIsNullHQC(s->CatalogueSpaceHdl)) {
    const SpaceHdl handle = s->CatalogueSpaceHdl;
    s->CatalogueSpaceHdl = NULL_HQC;
    almReleaseSpaceHdl(context, handle);
  }
  if ((mask & aocSTART_STORE) != 0) {
    aqmTerminate(context);
    aqmShutdown(context, mode);
  }
  if ((mask & aocSTART_CATALOGUE) != 0) aotDeleteHashTable(context);
  if ((mask & aocSTART_TRANSACTIONS) != 0) {
    atmTerminate(context);
    atmShutdown(context, mode != apiSTOP_CONTROLLED ? 1u : 0u);
  }
  if ((mask & aocSTART_LOG) != 0) {
    almTerminate(context);
    almShutdown(context, mode);
  }
  if ((mask & aocSTART_FILES) != 0) {
    adhTerminate(context);
    adhShutdown(context);
  }
  aocDestroyPersistenceSets(context);
  xtrFNC_EXIT(KJFN_aocStopDAP, 0);
  return 0;
}

extern "C" ReturnCode aocLoadCatalogue(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_aocLoadCatalogue);
  DapSessionData *s = aocSessionData();
  // The table's changes are made under the catalogue lock, as everywhere else; nobody else runs yet.
  ReturnCode rc = aouLockObjectCatalogue(context);
  if (rc == 0) {
    rc = load_index(context);
    QHandle *qh = nullptr;
    if (rc == 0) rc = find_queue_manager(context, &qh);
    if (rc == 0) {
      std::memcpy(qh->Name, qh->Attributes.QMgr.ObjectName, kqaNAME_LENGTH);
      s->QMgrObject = qh->Self;
      uint32_t now[2] = {0, 0};
      xcsQueryTime(now);
      s->CatalogueLoadTime = now[0];
    }
    rc = aocCombineCodes(rc, aouUnlockObjectCatalogue(context));
  }
  xtrFNC_EXIT(KJFN_aocLoadCatalogue, rc);
  return rc;
}

extern "C" ReturnCode apiStartup(DapContext *context, const char *qmName, const char *queueLocation,
                                 const char *processLocation) noexcept {
  xtrCEI_ENTRY(KJFN_apiStartup);
  xtrPARMS(KJFN_apiStartup, 0, "QMgrName:%-.48s", qmName != nullptr ? qmName : "");
  xtrPARMS(KJFN_apiStartup, 0, "QLoc:%-.64s ProcLoc:%-64s", queueLocation != nullptr ? queueLocation : "",
           processLocation != nullptr ? processLocation : "");
  DapSessionData *s = aocSessionData();
  ReturnCode rc = s != nullptr ? 0u : aocExpect(KJFN_apiStartup, 1, arcE_NOT_STARTED, {});
  bool checkpointProcess = false;
  if (rc == 0) {
    s->State = aocSTATE_STARTING;
    rc = aocStartDAP(context, aocSTART_ALL, queueLocation, processLocation, nullptr);
    if (rc != 0) {
      // aocStartDAP stopped what it started; the sets are gone with their state.
      if ((s = aocSessionData()) != nullptr) s->State &= ~aocSTATE_STARTING;
    } else {
      s->State |= aocSTATE_CATALOGUE_LOADED;
      rc = aocLoadCatalogue(context);
      if (rc == 0 && log_up()) {
        rc = almPerformReDoPass(context, s->NullLSN);
        if (rc == 0 && s->CatalogueUpdateInProgress != 0) rc = aocReaper(context);
      }
      if (rc == 0 && transactions_up()) rc = atmRecoveryIndoubtPass(context);
      if (rc == 0) {
        s->State |= aocSTATE_RECOVERY_PASSES_DONE;
        if (log_up()) (void)aocPerformCheckpoint(context);
        if (transactions_up()) rc = atmRecoveryUndoPass(context);
      }
      if (rc == 0) (void)aocDeleteTemporaryQueues(context);
      s->State &= ~aocSTATE_STARTING;
      if (rc == 0 && log_up()) {
        rc = tmxStartup2(context);
        if (rc == 0) {
          rc = almCompleteStartup(context);
          checkpointProcess = rc == 0;
        }
      }
      if (rc == 0) {
        rc = aouLockObjectCatalogue(context);
        if (rc == 0) {
          rc = aocSetTriggerers(context);
          rc = aocCombineCodes(rc, aouUnlockObjectCatalogue(context));
        }
      }
      if (rc != 0) {
        if (checkpointProcess) almStopCheckPoint(context);
        aocStopDAP(context, aocSTART_ALL, apiSTOP_IMMEDIATE);
        s->State = 0;
      } else {
        // Persistence stays up for the connections that attach later; the starting one attaches again too.
        apiTerminate(context);
      }
    }
  }
  xtrCEI_EXIT(KJFN_apiStartup, rc);
  return rc;
}

extern "C" ReturnCode apiShutdown(DapContext *context, uint32_t mode) noexcept {
  xtrCEI_ENTRY(KJFN_apiShutdown);
  DapSessionData *s = aocSessionData();
  ReturnCode rc = s != nullptr ? 0u : aocExpect(KJFN_apiShutdown, 1, arcE_NOT_STARTED, {});
  if (rc == 0) {
    s->State |= aocSTATE_STOPPING;
    rc = apiInitialise(context);
  }
  if (rc == 0 && (s->State & aocSTATE_CATALOGUE_LOADED) != 0) {
    if (mode == apiSTOP_CONTROLLED && transactions_up()) rc = atmQueryActive(context);
    if (rc == 0) {
      if (mode != apiSTOP_PREEMPTIVE) (void)aocPerformShutdown(context, mode);
      // Only the attach and the unit of work can keep the stop from going on.
      const ReturnCode stopped = log_up() ? almStopCheckPoint(context) : 0u;
      if (stopped == 0 && mode != apiSTOP_PREEMPTIVE) (void)aocPerformCheckpoint(context);
    }
  }
  if (rc == 0) {
    aocStopDAP(context, aocSTART_ALL, mode == apiSTOP_PREEMPTIVE ? apiSTOP_IMMEDIATE : mode);
    s->State = 0;
  }
  xtrCEI_EXIT(KJFN_apiShutdown, rc);
  return rc;
}
