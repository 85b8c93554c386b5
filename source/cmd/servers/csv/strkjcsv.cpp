/*
 * strkjcsv: starts the command server of a queue manager and waits for its
 * start-up report (pcmSPIStrCmdSvr).
 *
 *   strkjcsv QMgrName
 *
 * Shows the result's message; exits 0 when the server started, 10 after a
 * warning, 20 when it did not start (as endkjcsv does). No state of its own.
 */
#include <cstring>

#include "command_server_start.h"
#include "common_services.h"
#include "ffst.h"
#include "messages.h"

int main(int argc, char **argv) {
  SubpoolHandle services{};
  xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &services);
  int status = 20;
  if (argc != 2 || std::strcmp(argv[1], "?") == 0 || std::strlen(argv[1]) > 48) {
    xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, ocmRC_INV_STRKJCSV_PARM_SET, xcsInserts(), xcsDEST_STDERR);
  } else {
    MessageInserts inserts{};
    const ReturnCode rc = pcmSPIStrCmdSvr(argv[1], &inserts);
    xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, rc == 0 ? ocmRC_CSV_STARTED : rc, inserts, xcsDEST_STDERR);
    status = rc == 0 ? 0 : (rc & 0xF0000000u) == 0x10000000u ? 10 : 20;
  }
  xcsTerminate(services, xcsTERM_DISCONNECT);
  return status;
}
