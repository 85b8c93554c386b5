/*
 * The name of the queue manager a control command is connected to, as the
 * queue manager itself answers it (the default queue manager has no name on
 * the command line). Through the application library: linked only into the
 * commands that are applications of a queue manager. No state, no locks.
 */
#include <cstring>

#include "command_messages.h"
#include "kjmc.h"
#include "kjm_rc.h"

namespace {

// A reason that tells the queue manager is gone or going.
bool gone(int32_t reason) {
  return reason == KJRC_CONNECTION_BROKEN || reason == KJRC_Q_MGR_NOT_AVAILABLE || reason == 2162;
}

}  // namespace

extern "C" ReturnCode oooInquireQMName(KJHCONN hconn, char qmName[48]) noexcept {
  KJOD od = KJOD_DEFAULT;
  od.ObjectType = KJOT_Q_MGR;
  std::memset(od.ObjectName, ' ', sizeof od.ObjectName);
  KJHOBJ hobj = KJHO_UNUSABLE_HOBJ;
  int32_t compCode = 0, reason = 0;
  KJOPEN(hconn, &od, KJOO_INQUIRE, &hobj, &compCode, &reason);
  if (compCode == KJCC_FAILED) {
    if (reason == KJRC_NOT_AUTHORIZED || reason == KJRC_SECURITY_ERROR) return lrcE_USER_NOT_AUTHORISED;
    if (reason == KJRC_STORAGE_NOT_AVAILABLE || reason == 2017) return lrcE_STORAGE_NOT_AVAILABLE;
    if (gone(reason) || reason == KJRC_Q_MGR_NOT_AVAILABLE) return lrcE_Q_MGR_NOT_AVAILABLE;
    return lrcE_UNEXPECTED_ERROR;
  }
  ReturnCode rc = 0;
  int32_t selector = KJCA_Q_MGR_NAME;
  char name[48];
  KJINQ(hconn, hobj, 1, &selector, 0, nullptr, static_cast<int32_t>(sizeof name), name, &compCode, &reason);
  if (compCode == KJCC_FAILED)
    rc = gone(reason) ? lrcE_Q_MGR_NOT_AVAILABLE
         : reason == KJRC_STORAGE_NOT_AVAILABLE ? lrcE_STORAGE_NOT_AVAILABLE
                                                : lrcE_UNEXPECTED_ERROR;
  else
    std::memcpy(qmName, name, sizeof name);
  KJCLOSE(hconn, &hobj, 0, &compCode, &reason);
  // A close that fails says more than what came before it.
  if (compCode == KJCC_FAILED) rc = gone(reason) ? lrcE_Q_MGR_NOT_AVAILABLE : lrcE_UNEXPECTED_ERROR;
  return rc;
}
