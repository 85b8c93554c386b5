/*
 * Creation and deletion of a queue manager's store (persistence_startup.h):
 * apiConfigure makes the log, the catalogue file, the authority admin object
 * and the queue-manager object over a start of every component but the
 * queue store; apiDeconfigure deletes every object, the catalogue and the
 * log over a full start.
 *
 * Both run in the create or delete command on one thread, with their own
 * persistence sets for the time of the call; both leave DapState 0 and no
 * set behind.
 *
 * Crash: a creation that dies leaves files the create command's clean-up
 * removes through apiDeconfigure; a deletion that dies is run again, and
 * goes on past what is already gone.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/admin/attribute_records.h"
#include "lqm/catalogue/catalogue_file.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/object_definitions.h"
#include "lqm/catalogue/object_locks.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/catalogue/persistence_startup.h"
#include "lqm/log/log_neighbours.h"
#include "lqm/log/log_restart.h"
#include "messages.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

constexpr uint32_t kThreadDataDump = 84;
constexpr uint32_t kLocationDump = 129;

// The creator's identity as a message insert: its 12 characters without the trailing blanks.
void user_text(const UserContext *creator, char out[13]) {
  std::memset(out, 0, 13);
  if (creator != nullptr) std::memcpy(out, creator->UserIdentifier, 12);
  for (int i = 11; i >= 0 && (out[i] == ' ' || out[i] == '\0'); --i) out[i] = '\0';
}

}  // namespace

extern "C" ReturnCode aocConfigure(DapContext *context, const void *qmgrAttrs, const char *queueLocation,
                                   const UserContext *creator) noexcept {
  xtrFNC_ENTRY(KJFN_aocConfigure);
  const auto *attrs = static_cast<const QMgrAttrs *>(qmgrAttrs);
  char name[kqaNAME_LENGTH + 1] = {};
  std::memcpy(name, attrs->ObjectName, kqaNAME_LENGTH);
  // An unexpected code of any step is reported with what the creation was given.
  auto check = [&](uint32_t probe, ReturnCode rc, std::initializer_list<ReturnCode> passed) {
    return aocExpectWith(KJFN_aocConfigure, probe, rc, passed, [&] {
      return xcsDumpList({{"Thread Data", context, kThreadDataDump},
                          {"New QM Attributes", qmgrAttrs, kqaQMGR_LENGTH},
                          {"New QM Location", queueLocation,
                           static_cast<uint32_t>(strnlen(queueLocation, kLocationDump))},
                          {"Creator User Context", creator, creator != nullptr ? 52u : 0u}});
    });
  };
  ReturnCode rc = check(1, almCreateLog(context), {lrcE_S_LOG_LOCATION_INVALID, lrcE_S_DISK_FULL});
  if (rc == 0) rc = check(2, aoiCreateIndex(context, creator), {arcE_FILE_ERROR, lrcE_Q_SPACE_NOT_AVAILABLE});
  if (rc == 0) {
    rc = aocCreateSpecialObject(context, apiOT_AUTH_ADMIN, creator);
    if (rc == arcE_FILE_ERROR || rc == lrcE_Q_SPACE_NOT_AVAILABLE || rc == lrcE_STORAGE_NOT_AVAILABLE ||
        rc == lrcE_RESOURCE_PROBLEM || rc == arcE_NAME_CLASH) {
      char user[13];
      user_text(creator, user);
      // Four of the five codes are of the kind that carries no text: the message of their number has it.
      (void)xcsDisplayMessageForSubpool(context->Subpool, rc & ~xecRC_NO_MESSAGE_BIT,
                                        xcsInserts(0, 0, user, queueLocation, name), xcsDEST_ERRLOG_2);
    } else {
      rc = check(3, rc, {});
    }
  }
  if (rc == 0) {
    rc = aouLockObjectCatalogue(context);
    if (rc == 0) {
      QHandle *qh = nullptr;
      rc = aocCreateObject(context, qmgrAttrs, apiOT_Q_MGR, creator, &qh);
      if (rc == 0) {
        // Created locked: the session keeps the object, the creator lets it go.
        aocSessionData()->QMgrObject = qh->Self;
        rc = aocReleaseObjectMutex(context, qh);
      } else {
        rc = aocCombineCodes(rc, aocReaper(context));
      }
      rc = aocCombineCodes(rc, aouUnlockObjectCatalogue(context));
    }
    rc = check(4, rc, {arcE_FILE_ERROR, lrcE_Q_SPACE_NOT_AVAILABLE, arcE_NAME_CLASH});
  }
  xtrFNC_EXIT(KJFN_aocConfigure, rc);
  return rc;
}

extern "C" ReturnCode apiConfigure(DapContext *context, const void *qmgrAttrs, const char *queueLocation,
                                   const char *processLocation, const UserContext *creator) noexcept {
  xtrCEI_ENTRY(KJFN_apiConfigure);
  DapSessionData *s = aocSessionData();
  ReturnCode rc = 0;
  if (s == nullptr || qmgrAttrs == nullptr || queueLocation == nullptr) {
    xcsFFST(3, xtrFID_INDEX(KJFN_apiConfigure), 0, arcE_BAD_PARAMETER, xcsInserts(), nullptr, 0, 0);
    rc = lrcE_UNEXPECTED_ERROR;
  } else {
    s->State = aocSTATE_CREATING;
    rc = aocStartDAP(context, aocSTART_CREATION, queueLocation, processLocation, nullptr);
    if (rc == 0) {
      rc = aocConfigure(context, qmgrAttrs, queueLocation, creator);
      if (rc == 0) (void)aocPerformCheckpoint(context);
      aocStopDAP(context, aocSTART_CREATION, apiSTOP_IMMEDIATE);
    }
    s->State = 0;
  }
  rc = aocExpect(KJFN_apiConfigure, 1, rc,
              {arcE_LOCATION_INVALID, arcE_FILE_ERROR, arcE_LOG_NOT_AVAILABLE, lrcE_S_LOG_LOCATION_INVALID,
               lrcE_S_DISK_FULL, lrcE_Q_SPACE_NOT_AVAILABLE, arcE_OBJECT_EXISTS});
  xtrCEI_EXIT(KJFN_apiConfigure, rc);
  return rc;
}

extern "C" ReturnCode aocDeconfigure(DapContext *context, const char qmName[48], const char *) noexcept {
  xtrFNC_ENTRY(KJFN_aocDeconfigure);
  DapSessionData *s = aocSessionData();
  bool partial = false;
  ReturnCode rc = aocLoadCatalogue(context);
  QHandle *qm = nullptr;
  if (rc == 0) {
    void *address = nullptr;
    rc = aocExpect(KJFN_aocDeconfigure, 1, xcsHSHMEMBtoPTRFn(&s->QMgrObject, &address), {});
    qm = static_cast<QHandle *>(address);
  }
  if (rc == 0 && std::memcmp(qm->Name, qmName, kqaNAME_LENGTH) != 0) {
    // Another queue manager's store: nothing of it is touched.
    xcsFFST(3, xtrFID_INDEX(KJFN_aocDeconfigure), 2, arcE_INCORRECT_Q_MGR_NAME, xcsInserts(),
            xcsDumpList({{"QMgr QHandle", qm, static_cast<uint32_t>(sizeof *qm)}, {"Caller QM Name", qmName, 48}}),
            0, 0);
    rc = arcE_INCORRECT_Q_MGR_NAME;
  }
  if (rc == 0) {
    rc = aocDeleteSpecialObject(context, apiOT_AUTH_ADMIN);
    if (rc == arcE_FILE_ERROR) {
      partial = true;
      rc = 0;
    }
    rc = aocExpect(KJFN_aocDeconfigure, 3, rc, {});
  }
  if (rc == 0) rc = aouLockObjectCatalogue(context);
  if (rc == 0) {
    s->QMgrObject = NULL_HSHMEMB;
    for (uint32_t b = 0; rc == 0 && b < aotBUCKETS; ++b) {
      QHandle *qh = nullptr;
      while (rc == 0 && (rc = aotFirstEntryOfBucket(context, b, &qh)) == 0) {
        rc = aocDeleteObject(context, qh, aocDELETE_QUEUE_MANAGER);
        if (rc == arcE_FILE_ERROR) {
          // Its file stays; the walk goes on without it.
          partial = true;
          rc = aotRemoveEntry(context, qh);
          aotCompleteChange(context);
          if (rc == 0) aotDeallocateEntry(context, qh);
        }
      }
      if (rc == arcE_OBJECT_NOT_FOUND) rc = 0;
    }
    rc = aocCombineCodes(rc, aouUnlockObjectCatalogue(context));
    rc = aocExpect(KJFN_aocDeconfigure, 4, rc, {arcE_OBJECT_IN_USE});
  }
  if (rc == 0) {
    rc = aoiDeleteIndex(context);
    if (rc == arcE_FILE_ERROR) {
      partial = true;
      rc = 0;
    }
    rc = aocExpect(KJFN_aocDeconfigure, 5, rc, {});
  }
  if (rc == 0) rc = aocExpect(KJFN_aocDeconfigure, 6, almDeleteLog(context), {arcE_LOG_NOT_AVAILABLE});
  if (rc == 0 && partial) rc = arcW_PARTIAL_DELETION;
  xtrFNC_EXIT(KJFN_aocDeconfigure, rc);
  return rc;
}

extern "C" ReturnCode apiDeconfigure(DapContext *context, const char *qmName, const char *queueLocation,
                                     const char *processLocation) noexcept {
  xtrCEI_ENTRY(KJFN_apiDeconfigure);
  DapSessionData *s = aocSessionData();
  ReturnCode rc = 0;
  if (s == nullptr || qmName == nullptr || queueLocation == nullptr) {
    xcsFFST(3, xtrFID_INDEX(KJFN_apiDeconfigure), 0, arcE_BAD_PARAMETER, xcsInserts(), nullptr, 0, 0);
    rc = lrcE_UNEXPECTED_ERROR;
  } else {
    s->State = aocSTATE_DELETING;
    uint32_t started = 0;
    rc = aocStartDAP(context, aocSTART_ALL, queueLocation, processLocation, &started);
    // Whatever started is stopped at the end, however the start failed: a log left started would keep
    // its writer running for a queue manager that is being deleted.
    rc = aocExpect(KJFN_apiDeconfigure, 1, rc,
                {arcE_LOCATION_INVALID, arcE_LOG_NOT_AVAILABLE, lrcE_S_LOG_LOCATION_INVALID});
    if (rc == 0) rc = aocDeconfigure(context, qmName, queueLocation);
    // Without a readable catalogue or log the log is deleted all the same: nothing else would remove it.
    if (rc == arcE_FILE_ERROR || rc == arcE_LOG_NOT_AVAILABLE || rc == arcE_CATALOGUE_NOT_FOUND)
      rc = almDeleteLog(context);
    aocStopDAP(context, started, apiSTOP_IMMEDIATE);
    s->State = 0;
  }
  xtrCEI_EXIT(KJFN_apiDeconfigure, rc);
  return rc;
}
