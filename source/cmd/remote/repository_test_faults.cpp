/*
 * Faults the tests make a running repository manager meet, so that its
 * restart, its end and its recovery can be seen against the real program.
 * Compiled into the test builds only (with the crash points), and armed only
 * when the process was started with KJM_REPOSITORY_FAULTS set: a product
 * build has no such request, and a test build without the variable treats
 * the code as any other code without a handler.
 *
 * The request is rrmTEST_FAULT_REQUEST with one integer parameter naming the
 * fault:
 *   rrmFAULT_ALWAYS      fails every time with a code that restarts;
 *   rrmFAULT_FIRST_TIME  fails only while its backout count is 0;
 *   rrmFAULT_WORK        does a request's work: adds the cluster queue
 *                        FAULT.WORK.Q to the cache (hardened in the unit of
 *                        work) and puts one message on the cluster
 *                        transmission queue under syncpoint;
 *   rrmFAULT_MANY        adds the cluster queues FAULT.MANY.<first> to
 *                        FAULT.MANY.<first + count - 1>, the count and the
 *                        first number being the second and third integer
 *                        parameters: object records in bulk;
 *   rrmFAULT_WORK_THEN_FAIL the first time (backout count 0) adds the cluster
 *                        queue FAULT.LOST.Q to the cache and then fails with
 *                        a code that restarts; later, does nothing;
 *   rrmFAULT_WORK_AND_FAIL adds FAULT.LOST.Q to the cache and then fails with
 *                        a code that restarts, every time.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "repository_requests.h"

#if defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS

namespace {

void blank(char *field, size_t length, const char *text) {
  std::memset(field, ' ', length);
  std::memcpy(field, text, std::min(std::strlen(text), length));
}

ReturnCode add_queue(ChannelWorkArea *wa, RepositoryContext *ctx, const char *name) {
  rfxCLUSTER_Q q;
  std::memset(&q, 0, sizeof q);
  std::memcpy(q.Wqr.StrucId, "WQR ", 4);
  q.Wqr.StrucLength = sizeof(KJWQR);
  q.Wqr.QType = 1;
  blank(q.Wqr.QName, sizeof q.Wqr.QName, name);
  std::memcpy(q.Wqr.QMgrIdentifier, ctx->QMgrId, sizeof q.Wqr.QMgrIdentifier);
  blank(q.Wqr.QDesc, sizeof q.Wqr.QDesc, "");
  std::memcpy(q.QMgrName, wa->QMgrName, sizeof q.QMgrName);
  blank(q.AlterationDate, sizeof q.AlterationDate, "");
  blank(q.AlterationTime, sizeof q.AlterationTime, "");
  ClusterRecord r;
  std::memset(&r, 0, sizeof r);
  blank(r.ClusterName, sizeof r.ClusterName, "FAULT");
  r.Flags = 0x1;
  r.State = rfxSTATE_LIVE;
  // Expiring in a day, so that no maintenance pass takes it away.
  r.ExpiryTime = static_cast<uint32_t>(std::time(nullptr)) + 86400;
  return rfxAddCLQ(wa, ctx->Cache, 0, &q, &r, nullptr);
}

ReturnCode do_work(ChannelWorkArea *wa, RepositoryContext *ctx) {
  if (ReturnCode rc = add_queue(wa, ctx, "FAULT.WORK.Q"); rc != 0) return rc;
  KJMD md = KJMD_DEFAULT;
  md.Persistence = KJPER_PERSISTENT;
  KJPMO pmo = KJPMO_DEFAULT;
  pmo.Options = KJPMO_SYNCPOINT;
  char data[] = "FAULT.WORK";
  int32_t cc = 0, reason = 0;
  KJPUT(wa->Hconn, ctx->TransmitQueue, &md, &pmo, static_cast<int32_t>(sizeof data - 1), data, &cc, &reason);
  return cc == KJCC_FAILED ? rrmTEST_FAULT_CODE : 0;
}

}  // namespace

extern "C" ReturnCode rrmTestFault(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t *handled) noexcept {
  *handled = 0;
  if (std::getenv("KJM_REPOSITORY_FAULTS") == nullptr) return 0;
  RequestHeader h;
  std::memcpy(&h, ctx->Buffer, sizeof h);
  KJCFIN fault[3] = {};
  if (h.Command != rrmTEST_FAULT_REQUEST || h.ParameterCount < 1 || h.ParameterCount > 3 ||
      ctx->DataLength < static_cast<int32_t>(sizeof h + h.ParameterCount * sizeof(KJCFIN)))
    return 0;
  std::memcpy(fault, ctx->Buffer + sizeof h, h.ParameterCount * sizeof(KJCFIN));
  *handled = 1;
  switch (fault[0].Value) {
    case rrmFAULT_ALWAYS: return rrmTEST_FAULT_CODE;
    case rrmFAULT_FIRST_TIME: return ctx->Descriptor.BackoutCount == 0 ? rrmTEST_FAULT_CODE : 0;
    case rrmFAULT_WORK: return do_work(wa, ctx);
    case rrmFAULT_MANY:
      for (int32_t i = 0; i < fault[1].Value; ++i) {
        const std::string name = "FAULT.MANY." + std::to_string(fault[2].Value + i);
        if (ReturnCode rc = add_queue(wa, ctx, name.c_str()); rc != 0) return rc;
      }
      return 0;
    case rrmFAULT_WORK_THEN_FAIL:
      if (ctx->Descriptor.BackoutCount != 0) return 0;
      if (ReturnCode rc = add_queue(wa, ctx, "FAULT.LOST.Q"); rc != 0) return rc;
      return rrmTEST_FAULT_CODE;
    case rrmFAULT_WORK_AND_FAIL:
      if (ReturnCode rc = add_queue(wa, ctx, "FAULT.LOST.Q"); rc != 0) return rc;
      return rrmTEST_FAULT_CODE;
    default: return 0;
  }
}

#endif
