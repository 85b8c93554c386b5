/*
 * runkjchl, the channel program: runs one caller channel (-c name) of a
 * queue manager (-m name) in a process of its own, the definition taken from
 * the cluster cache with -f. It prepares the process as a channel job, builds
 * a work area as a channel thread's (with the cluster-definition flag for
 * -f), runs the channel through the caller agent entry and ends as a channel
 * job.
 *
 * Exit status: as a channel process's (cccJobEnd): 0 after a normal end, 20
 * after an error end, 10 for a refused command line.
 */
#include <cstdio>
#include <cstring>

#include "kjm_rc.h"
#include "kjmc.h"
#include "process/agent_seams.h"
#include "process/job_control.h"
#include "stanza_files.h"
#include "work_area/channel_work_area.h"

namespace {

constexpr const char *kProgram = "runkjchl";
constexpr uint32_t kErrorLogAndStderr = 0xF0000002u;

void pad(char *out, size_t size, const char *text) {
  std::memset(out, ' ', size);
  if (text != nullptr) std::memcpy(out, text, strnlen(text, size));
}

}  // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  static ChannelWorkArea wa;
  // As a channel thread's: its settings not given and not loaded yet.
  rrxInitWorkArea(&wa, nullptr);
  char channel[20];
  pad(channel, sizeof channel, nullptr);
  ReturnCode rc = cccJobStart(kProgram, cccJOB_MONITOR, &wa.Error);
  if (rc == 0) {
    bool named = false, ok = true;
    xugoptind = 0;
    for (int c; ok && (c = xugGetOpt(argc, argv, "c:fm:")) != -1;) {
      if (c == 'c' && std::strlen(xugoptarg) <= sizeof channel) {
        pad(channel, sizeof channel, xugoptarg);
        named = true;
      } else if (c == 'm' && std::strlen(xugoptarg) <= sizeof wa.QMgrName) {
        pad(wa.QMgrName, sizeof wa.QMgrName, xugoptarg);
      } else if (c == 'f') {
        wa.Flags |= rrxWA_CLUSTER_DEF;
      } else {
        ok = false;
      }
    }
    if (!ok || !named || xugoptind < argc) {
      rc = rrcW_BAD_INIT_PARM_FORMAT;
      (void)rrxError(&wa.Error, rc, 0, 0, -1, kProgram, 0, nullptr, 0, nullptr);
    } else {
      rc = rriCallCaller(channel, &wa);
    }
  }
  const ReturnCode final = wa.Error.Code != 0 ? static_cast<ReturnCode>(wa.Error.Code) : rc;
  if (wa.Error.Code != 0) (void)rrxReportError(wa.Subpool, &wa.Error, kErrorLogAndStderr);
  return cccJobEnd(kProgram, final);
}
