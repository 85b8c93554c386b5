/*
 * The syncpoint models of the process (syncpoint_models.h).
 */
#include <cstring>

#include "kjmc.h"
#include "syncpoint_models.h"
#include "trace.h"

// Two entry points share these words: zstSetKJModel claims the process for its own units of work,
// and zstSyncPointCheck enlists a connection according to whichever model is set.
int32_t bKJModel = 0;
int32_t bXAModel = 0;
int32_t b1PHASEModel = 0;
int32_t bTRAXModel = 0;
int32_t zstAgentModel = 7;
int32_t (*zstCallBackFn)(int32_t, void *, int32_t) = nullptr;
void (*zstTRAXCallBackFn)(int32_t) = nullptr;

namespace {
constexpr int32_t kSyncpoint = 0x2;
constexpr int32_t kGetSyncpointIfPersistent = 0x1000;
constexpr int32_t kXidLength = 140;
constexpr int32_t kTMNOFLAGS = 0;
}  // namespace

extern "C" int32_t zstSetKJModel(void) noexcept {
  xtrFNC_ENTRY(KJFN_zstSetKJModel);
  int32_t reason = 0;
  // A repeated call succeeds, since bKJModel itself is not tested.
  if (bXAModel != 0 || b1PHASEModel != 0) reason = KJRC_ENVIRONMENT_ERROR;
  else
    bKJModel = 1;
  xtrFNC_EXIT(KJFN_zstSetKJModel, reason);
  return reason;
}

extern "C" int32_t zstSyncPointCheck(PCD *pcd, int32_t options, int32_t putFlag) noexcept {
  xtrFNC_ENTRY(KJFN_zstSyncPointCheck);
  int32_t reason = 0;
  // On a get, options 0x1000 become 0x1002; on a put they stay 0x1000 and need no enlistment.
  if (putFlag == 0 && (options & kGetSyncpointIfPersistent) != 0) options |= kSyncpoint;
  // Neither syncpoint nor no-syncpoint counts as no-syncpoint.
  const bool syncpoint = (options & kSyncpoint) != 0;
  // Once marked, a connection is not registered again until commit or back-out clears the mark.
  if (syncpoint && (pcd->State & zstSTATE_IN_TRANSACTION) == 0) {
    bool enlisted = true;
    uint8_t xid[kXidLength];
    std::memset(xid, 0, sizeof xid);
    if (bXAModel != 0) {
      // The XA model is tested first; a connection not opened through XA is refused without
      // calling the callback.
      enlisted = (pcd->State & zstSTATE_XA_OPEN) != 0 && pcd->OnePhaseCallback != nullptr &&
                 pcd->OnePhaseCallback(static_cast<int32_t>(pcd->RMId), xid, kTMNOFLAGS) == 0;
    } else if (b1PHASEModel != 0) {
      enlisted = (pcd->State & zstSTATE_ONE_PHASE) != 0 && pcd->OnePhaseCallback != nullptr &&
                 pcd->OnePhaseCallback(static_cast<int32_t>(pcd->RMId), xid, kTMNOFLAGS) == 0;
    } else {
      bKJModel = 1;
    }
    // A refusal leaves State unchanged, so the next syncpoint call tries again.
    if (enlisted) pcd->State |= zstSTATE_IN_TRANSACTION;
    else
      reason = KJRC_SYNCPOINT_NOT_AVAILABLE;
  }
  xtrFNC_EXIT(KJFN_zstSyncPointCheck, reason);
  return reason;
}
