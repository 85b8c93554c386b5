/*
 * The rate-limited error-log entries of refused requests (refusal_reports.h).
 *
 * Records: the time of the last entry and the count of refusals since that
 * were not logged, in the controller's memory. Nothing is left behind: a
 * count not yet logged when the controller ends is lost with it.
 */
#include <time.h>

#include "ec_resources.h"
#include "ffst.h"
#include "ipc_codes.h"
#include "messages.h"
#include "refusal_reports.h"
#include "trace.h"

namespace {

constexpr time_t kInterval = 60;

struct Refusals {
  bool Any = false;
  time_t Last = 0;
  uint32_t NotLogged = 0;
};
Refusals refusals;

time_t now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec;
}

void log(ECAnchor *ec, ReturnCode message, const MessageInserts &inserts) {
  xcsDisplayMessageForSubpool(zxcECContext(ec).Subpool, message, inserts, xcsDEST_ERRLOG_10);
}

// The reports of one probe of one function.
struct ProbeReports {
  FunctionId Fid = 0;
  uint32_t Probe = 0;
  time_t Last = 0;
  uint32_t NotWritten = 0;
};
constexpr size_t kProbes = 32;
ProbeReports probes[kProbes];

}  // namespace

void zxcReportRequest(FunctionId fid, uint32_t probe, ReturnCode reason, uint32_t arith1, const void *dump,
                      uint32_t length) noexcept {
  ProbeReports *r = nullptr;
  for (ProbeReports &p : probes) {
    if (p.Fid == fid && p.Probe == probe) {
      r = &p;
      break;
    }
    if (r == nullptr && p.Fid == 0) r = &p;
  }
  if (r != nullptr && r->Fid != 0 && now() - r->Last < kInterval) {
    ++r->NotWritten;
    return;
  }
  const uint32_t notWritten = r != nullptr ? r->NotWritten : 0;
  xcsFFST(34, xtrFID_INDEX(fid), probe, reason, xcsInserts(arith1, notWritten),
          dump != nullptr && length != 0 ? xcsDumpList({{"pMsg", dump, length}}) : nullptr, 0, 0);
  if (r != nullptr) *r = ProbeReports{fid, probe, now(), 0};
}

void zxcFlushRefusals(ECAnchor *ec) noexcept {
  if (refusals.NotLogged == 0 || now() - refusals.Last < kInterval) return;
  log(ec, zrcX_REFUSALS_NOT_LOGGED, xcsInserts(refusals.NotLogged));
  refusals.NotLogged = 0;
  refusals.Last = now();
}

namespace {

// One refusal's entry, unless one was logged less than a minute ago: then it is counted.
void log_refusal(ECAnchor *ec, ReturnCode message, const MessageInserts &inserts) {
  zxcFlushRefusals(ec);
  if (refusals.Any && now() - refusals.Last < kInterval) {
    ++refusals.NotLogged;
    return;
  }
  log(ec, message, inserts);
  refusals.Any = true;
  refusals.Last = now();
}

}  // namespace

void zxcReportRefusal(ECAnchor *ec, uint32_t code, const zxcPeerIdentity *peer) noexcept {
  const uint32_t pid = peer != nullptr ? static_cast<uint32_t>(peer->Pid) : 0;
  xtrPARMS(KJFN_zxcKJIRequest, 0, "request %u from pid %u refused", code, pid);
  if (code == ipcZMSH)
    log_refusal(ec, zrcX_END_REFUSED, xcsInserts(pid, peer != nullptr ? peer->Uid : 0));
  else
    log_refusal(ec, zrcX_REQUEST_REFUSED, xcsInserts(code, pid));
}

void zxcReportLongUserName(ECAnchor *ec, const zxcPeerIdentity *peer, const char *name) noexcept {
  xtrPARMS(KJFN_zxcKJIRequest, 0, "connect from pid %u refused: user name too long", static_cast<uint32_t>(peer->Pid));
  log_refusal(ec, zrcX_LONG_USER_NAME_REFUSED,
              xcsInserts(static_cast<uint32_t>(peer->Pid), static_cast<uint32_t>(peer->Uid), name));
}
