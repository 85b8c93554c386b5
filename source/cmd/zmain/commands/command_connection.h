/*
 * How the control commands that are applications of a queue manager start
 * and connect: the common services and the user check, the connect with its
 * refusals mapped to the commands' codes, and the disconnect that is skipped
 * when the queue manager is gone. Single-threaded, as the commands are.
 */
#ifndef COMMAND_CONNECTION_H
#define COMMAND_CONNECTION_H

#include <cstdint>
#include <cstring>

#include "common_services.h"
#include "exit_codes.h"
#include "internal_services.h"
#include "kjmc.h"
#include "queue_manager_names.h"
#include "queue_manager_services.h"

extern "C" {
void zrtKJCONN(const char *QMgrName, KJHCONN *Hconn, int32_t *CompCode, int32_t *Reason) noexcept;
}

namespace zsl {

// The common services and the user check: 0 or the run's failure; *started when they must be ended.
inline ReturnCode start_services(bool *started) {
  SubpoolHandle mini = xcsIC_NULL_SUBPOOL;
  ReturnCode rc = xcsInitialize(xcsINIT_CONNECT_OR_CREATE, 0, nullptr, nullptr, &mini);
  *started = rc == 0 || rc == zrc_CSPRC_AUTH_NO_LOCAL_KJM_GROUP;
  if (rc == 0x20006037)
    rc = KJRC_STORAGE_NOT_AVAILABLE;
  else if (rc != 0 && rc != zrc_CSPRC_AUTH_NO_LOCAL_KJM_GROUP)
    rc = KJRC_UNEXPECTED_ERROR;
  if (rc == 0) {
    int32_t compCode = 0, reason = 0;
    lpiQMUserInit(&compCode, &reason);
    if (compCode != 0) rc = reason;
  }
  return rc;
}

// Ends what start_services started; the command's exit status for its final code.
inline int end_services(bool started, ReturnCode rc) {
  if (started) (void)xcsTerminate(xcsIC_MINI_SUBPOOL, xcsTERM_NO_SUBPOOL);
  uint32_t status = rc;
  if (status != 0) zutMapRCTo8bit(&status);
  return static_cast<int>(status & 0xFFu);
}

// The command's code for a connect's reason.
inline ReturnCode connect_failure(int32_t reason) {
  switch (reason) {
    case KJRC_NOT_AUTHORIZED:
      return 0x208007f3;
    case KJRC_Q_MGR_NAME_ERROR:
      return 0x2080080a;
    case KJRC_Q_MGR_NOT_AVAILABLE:
      return 0x2080080b;
    case 2161:
    case 2162:
      return 0x20800872;
    default:
      return lpiRC_CSPRC_UNEXPECTED_ERROR;
  }
}

// A command's connection to the queue manager (the default one without a name) and its object's name.
struct Connection {
  char QMgr[zutQM_NAME_LENGTH];
  char Object[zutQM_NAME_LENGTH];
  KJHCONN Hconn = KJHC_UNUSABLE_HCONN;
  int32_t CompCode = 0, Reason = 0;  // the connect's own, for a report of a refusal not mapped
};

inline ReturnCode connect(const char *qmName, const char *objectName, Connection *c) {
  zutCvtKJNameFromStr(qmName != nullptr ? qmName : "", c->QMgr, sizeof c->QMgr);
  if (qmName != nullptr && zutCheckValidName(c->QMgr, 0, 0, nullptr) != 0) return 0x2080080a;
  zutCvtKJNameFromStr(objectName != nullptr ? objectName : "", c->Object, sizeof c->Object);
  zrtKJCONN(c->QMgr, &c->Hconn, &c->CompCode, &c->Reason);
  return c->CompCode == KJCC_FAILED ? connect_failure(c->Reason) : 0;
}

// Ends the connection unless the run's result says the queue manager is gone.
inline void disconnect(Connection *c, ReturnCode rc) {
  int32_t compCode = 0, reason = 0;
  if (rc != 0x20800872 && rc != 0x2080080b) KJDISC(&c->Hconn, &compCode, &reason);
}

}  // namespace zsl

#endif
