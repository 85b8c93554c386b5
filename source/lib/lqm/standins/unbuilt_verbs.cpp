/*
 * Stand-ins for the queue manager's entry points whose own code is not built
 * yet, all in this one file, so that libkjml resolves every symbol it calls
 * (it links with --no-undefined) and each goes as a whole when its code
 * arrives:
 *
 *   - the kernel's administration verbs of scratch pads, media images
 *     (record, rebuild) and real file names: each answers CompCode 2,
 *     Reason 2285 (KJRC_SERVICE_NOT_AVAILABLE), a refusal that leaves the
 *     caller's connection as it was and writes no first-failure report,
 *     since any application of the internal service interface can ask for
 *     them;
 *   - the request to the repository manager for a refresh of a cluster
 *     object: there is no repository manager and no cluster object to
 *     refresh, so there is nothing to ask (0).
 *
 * Nothing here keeps state or takes a lock.
 */
#include "lqm/admin/admin_neighbours.h"
#include "trace.h"
#include "zs/kernel_interface.h"

namespace {

// The refusal of a kernel verb that is not built: the caller's connection goes on.
ReturnCode not_available(FunctionId fid, int32_t *pCompCode, int32_t *pReason) {
  xtrFNC_ENTRY(fid);
  if (pCompCode != nullptr) *pCompCode = KJCC_FAILED;
  if (pReason != nullptr) *pReason = KJRC_SERVICE_NOT_AVAILABLE;
  xtrFNC_EXIT(fid, KJRC_SERVICE_NOT_AVAILABLE);
  return 0;
}

}  // namespace

/* ---- media images, real names ------------------------------------------------------ */

extern "C" ReturnCode kpiSPIRebuildObject(DapContext *, zsqKernelHandle, ObjectSelector *, int32_t *pCompCode,
                                          int32_t *pReason) noexcept {
  return not_available(KJFN_kpiSPIRebuildObject, pCompCode, pReason);
}

extern "C" ReturnCode kpiSPIRecordImage(DapContext *, zsqKernelHandle, ObjectSelector *, int32_t *pCompCode,
                                        int32_t *pReason) noexcept {
  return not_available(KJFN_kpiSPIRecordImage, pCompCode, pReason);
}

extern "C" ReturnCode kpiSPIInqRealName(DapContext *, zsqKernelHandle, ObjectSelector *, char *, int32_t *, char *,
                                        int32_t *, char *, int32_t *, int32_t *pCompCode, int32_t *pReason) noexcept {
  return not_available(KJFN_kpiSPIInqRealName, pCompCode, pReason);
}

/* ---- scratch pads ------------------------------------------------------------------------ */

extern "C" ReturnCode kpiSPICreateScratchPad(DapContext *, zsqKernelHandle, char[48], int32_t, int32_t,
                                             int32_t *pCompCode, int32_t *pReason) noexcept {
  return not_available(KJFN_kpiSPICreateScratchPad, pCompCode, pReason);
}

extern "C" ReturnCode kpiSPIDeleteScratchPad(DapContext *, zsqKernelHandle, char[48], int32_t *pCompCode,
                                             int32_t *pReason) noexcept {
  return not_available(KJFN_kpiSPIDeleteScratchPad, pCompCode, pReason);
}

extern "C" ReturnCode kpiSPIOpenScratchPad(DapContext *, zsqKernelHandle, KJOD *, zsqKernelHandle *pHobj,
                                           int32_t *pCompCode, int32_t *pReason) noexcept {
  if (pHobj != nullptr) *pHobj = zsqNULL_KERNEL_HANDLE;
  return not_available(KJFN_kpiSPIOpenScratchPad, pCompCode, pReason);
}

extern "C" ReturnCode kpiSPICloseScratchPad(DapContext *, zsqKernelHandle, zsqKernelHandle *, int32_t *pCompCode,
                                            int32_t *pReason) noexcept {
  return not_available(KJFN_kpiSPICloseScratchPad, pCompCode, pReason);
}

extern "C" ReturnCode kpiSPIQueryScratchPad(DapContext *, zsqKernelHandle, zsqKernelHandle, int32_t, int32_t *, void *,
                                            int32_t *pCompCode, int32_t *pReason) noexcept {
  return not_available(KJFN_kpiSPIQueryScratchPad, pCompCode, pReason);
}

extern "C" ReturnCode kpiSPIUpdateScratchPad(DapContext *, zsqKernelHandle, zsqKernelHandle, int32_t, int32_t, void *,
                                             int32_t *pCompCode, int32_t *pReason) noexcept {
  return not_available(KJFN_kpiSPIUpdateScratchPad, pCompCode, pReason);
}

/* ---- the repository manager's refresh requests ------------------------------------------------ */

extern "C" ReturnCode kqiSetRefreshBit(DapContext *, KernelConnection *, const char[48], uint32_t) noexcept {
  xtrFNC_ENTRY(KJFN_kqiSetRefreshBit);
  xtrFNC_EXIT(KJFN_kqiSetRefreshBit, 0);
  return 0;
}
