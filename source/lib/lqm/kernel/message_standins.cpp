/*
 * Stand-ins of the cluster parts put calls before they are built
 * (message_standins.h). Each traces its entry and exit under its own
 * function name, so a trace shows where the real part will act.
 */
#include "lqm/kernel/message_standins.h"

#include <cstring>

#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/object_handles.h"
#include "trace.h"

namespace {

ReturnCode nothing_to_do(FunctionId fid) {
  xtrFNC_ENTRY(fid);
  xtrFNC_EXIT(fid, 0);
  return 0;
}

}  // namespace

extern "C" ReturnCode kqiFastnetSetResolvedQ(DapContext *, KernelConnection *, ObjectHandle *, int32_t, KJMD *,
                                             int32_t, void *) noexcept {
  return nothing_to_do(KJFN_kqiFastnetSetResolvedQ);
}

extern "C" ReturnCode kqiFastnetSetCorrelId(ObjectHandle *h, KJMD *md) noexcept {
  xtrFNC_ENTRY(KJFN_kqiFastnetSetCorrelId);
  xtrPARMS(KJFN_kqiFastnetSetCorrelId, 0, "pHobj->FastnetChannelName(%.20s)", h->Cluster.ChannelName);
  // The channel that carries the message to the chosen queue manager reads its name here.
  std::memset(md->CorrelId, ' ', sizeof md->CorrelId);
  std::memcpy(md->CorrelId, h->Cluster.ChannelName, sizeof h->Cluster.ChannelName);
  std::memset(md->AccountingToken, 0, sizeof md->AccountingToken);
  if (h->Cluster.ChooseAtPut != 0) md->AccountingToken[0] = 1;
  xtrFNC_EXIT(KJFN_kqiFastnetSetCorrelId, 0);
  return 0;
}

extern "C" ReturnCode kqiFastnetAddQmgr(KernelConnection *, void *) noexcept {
  return nothing_to_do(KJFN_kqiFastnetAddQmgr);
}

extern "C" ReturnCode kqiFastnetStartChannel(DapContext *, KernelConnection *, void *) noexcept {
  return nothing_to_do(KJFN_kqiFastnetStartChannel);
}
