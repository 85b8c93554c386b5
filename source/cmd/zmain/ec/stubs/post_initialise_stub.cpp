// The controller's step after the kernel's start: connect to its own queue
// manager, put the start event, make the cluster cache, restore the saved
// channel status, disconnect. It runs before the channel initiator starts.
#include <cstring>

#include "ec_resources.h"
#include "execution_controller.h"
#include "ffst.h"
#include "lqm/admin/attribute_records.h"
#include "lqm/kernel/events.h"
#include "trace.h"

extern "C" ReturnCode zxcPostInitialiseSetup(ECAnchor *ec) noexcept {
  xtrFNC_ENTRY(KJFN_zxcPostInitialiseSetup);
  ReturnCode rc = 0;
  DapContext context = zxcECContext(ec);
  const QMgrAttrs *qm = kqiQMgrAttributes();
  char name[48];
  std::memset(name, ' ', sizeof name);
  if (qm != nullptr) std::memcpy(name, qm->ObjectName, sizeof name);
  const char user[12] = {};
  const char appl[28] = {};
  const uint8_t token[32] = {};
  zsqKernelHandle hconn = zsqNULL_KERNEL_HANDLE;
  int32_t compCode = 2, reason = 0;
  kpiKJCONN(&context, user, kpiUSER_ID_UNKNOWN, appl, token, 0, 0, name, 0, 0, &hconn, nullptr, &compCode, &reason);
  if (compCode != 0 && compCode != 1) {
    rc = 0x20800893u;
  } else {
    if (qm != nullptr && qm->StartStopEvents == 1) (void)kpiStartStopEvent_internal(&context, hconn, kqiEVENT_START);
    zxcSetECContext(ec, context);
    (void)zxcCreateRepositoryCache(ec, hconn);
    (void)zxcRestoreChannelStatus(ec, hconn, zxcControllerCache());
    context = zxcECContext(ec);
    kpiKJDISC(&context, &hconn, 1, &compCode, &reason);
    if (compCode != 0) {
      xcsFFST(34, xtrFID_INDEX(KJFN_zxcPostInitialiseSetup), 10, xecSTOP, xcsInserts(static_cast<uint32_t>(reason)),
              nullptr, 0, 0);
      rc = xecSTOP;
    }
  }
  zxcSetECContext(ec, context);
  xtrFNC_EXIT(KJFN_zxcPostInitialiseSetup, rc);
  return rc;
}
