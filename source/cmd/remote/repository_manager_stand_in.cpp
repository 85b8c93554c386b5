/*
 * STAND-IN for the cluster repository manager akjrrmfa, until the cluster
 * repository is built; the real program replaces this file.
 *
 * What a queue manager needs of it: a normal start is complete (status
 * Running) only once the repository manager has connected. So the stand-in
 * connects as the repository manager (internal option 0x8000, which the
 * controller honours only for the process it started), defines the channel
 * and cluster queues, the default namelist and the cluster channels when
 * SYSTEM.DEFAULT.NAMELIST is missing (a queue manager made before they
 * existed), and then browses SYSTEM.CLUSTER.COMMAND.QUEUE, taking no message,
 * until the controller's end command comes there, the queue manager ends (the
 * wait ends with the end's reason) or the controller that started it has gone.
 *
 *   akjrrmfa [-t n] [-s n] [-p n] [-g n] [-c n] -m QueueManagerName
 *
 * Exit status: as a channel process's (cccJobEnd): 0 after a normal end, 20
 * when it could not connect.
 *
 * Nothing is shared or locked; a kill leaves only its connection, which the
 * agent ends.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "default_objects.h"
#include "standins/channel_services.h"
#include "timing/channel_clock.h"
#include "zst/connection_blocks.h"
#include "zst/internal_services.h"
#include "zst/queue_manager_services.h"

namespace {

constexpr uint32_t kRepositoryOptions = zstOPT_INTERNAL | 0x8000u;
constexpr int kConnectTries = 30;
constexpr int32_t kWaitSliceMs = 5000;
constexpr const char *kProgram = "akjrrmfa";

void padded(const char *text, char *field, size_t length) {
  std::memset(field, ' ', length);
  std::memcpy(field, text, std::min(std::strlen(text), length));
}

bool namelist_exists(KJHCONN hconn) {
  ObjectSelector s{};
  std::memcpy(s.StrucId, zsqOBJECT_SELECTOR_EYE, 4);
  s.Version = zsqOBJECT_SELECTOR_VERSION;
  s.ObjectType = 1024;
  padded("SYSTEM.DEFAULT.NAMELIST", s.ObjectName, sizeof s.ObjectName);
  std::memset(s.AlternateUser.UserIdentifier, ' ', sizeof s.AlternateUser.UserIdentifier);
  int32_t selector = KJIA_NAME_COUNT, count = 0, cc = 0, rs = 0;
  lpiSPIInq1(hconn, &s, 1, &selector, 1, &count, 0, nullptr, &cc, &rs);
  return !(cc == KJCC_FAILED && rs == KJRC_UNKNOWN_OBJECT_NAME);
}

// The structured command header of the controller's end command (1022).
struct CommandHeader {
  int32_t Type, StrucLength, Version, Command, MsgSeqNumber, Control, CompCode, Reason, ParameterCount;
};
constexpr int32_t kEndCommand = 1022;

// Browses the cluster command queue, waiting, until the controller's end command comes or the wait
// ends for another reason (the queue manager ends, the connection breaks). Nothing is taken off
// the queue: the end command is non-persistent and goes with the queue manager's end.
void wait_for_end(KJHCONN hconn, pid_t controller) {
  KJOD od = KJOD_DEFAULT;
  padded("SYSTEM.CLUSTER.COMMAND.QUEUE", od.ObjectName, sizeof od.ObjectName);
  KJHOBJ queue = 0;
  int32_t cc = 0, rs = 0;
  KJOPEN(hconn, &od, KJOO_BROWSE | KJOO_FAIL_IF_QUIESCING, &queue, &cc, &rs);
  const bool opened = cc != KJCC_FAILED;
  bool positioned = false;
  while (getppid() == controller) {
    if (!opened) {
      rrxClockSleepMs(1000);
      continue;
    }
    KJMD md = KJMD_DEFAULT;
    KJGMO gmo = KJGMO_DEFAULT;
    gmo.Version = KJGMO_VERSION_2;
    gmo.Options = KJGMO_WAIT | (positioned ? KJGMO_BROWSE_NEXT : KJGMO_BROWSE_FIRST) | KJGMO_FAIL_IF_QUIESCING |
                  KJGMO_ACCEPT_TRUNCATED_MSG;
    gmo.WaitInterval = static_cast<int32_t>(rrxScaledMs(kWaitSliceMs));
    gmo.MatchOptions = 0;
    CommandHeader header{};
    int32_t length = 0;
    KJGET(hconn, queue, &md, &gmo, sizeof header, &header, &length, &cc, &rs);
    if (cc == KJCC_FAILED && rs == KJRC_NO_MSG_AVAILABLE) continue;
    if (cc == KJCC_FAILED) break;
    positioned = true;
    if (std::memcmp(md.Format, "KJADMIN ", 8) == 0 && length >= static_cast<int32_t>(sizeof header) &&
        header.Command == kEndCommand)
      break;
  }
  if (opened) KJCLOSE(hconn, &queue, KJCO_NONE, &cc, &rs);
}

}  // namespace

int main(int argc, char **argv) {
  const char *qm = "";
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "-m") == 0) qm = argv[i + 1];
  char name[48];
  padded(qm, name, sizeof name);
  const pid_t controller = getppid();
  KJHCONN hconn = 0;
  int32_t cc = KJCC_FAILED, rs = 0;
  for (int tries = 0; tries < kConnectTries && getppid() == controller; ++tries) {
    InternalConnectOptions options = {{'L', 'C', 'N', 'O'}, zstLCNO_VERSION_1, kRepositoryOptions, 0, -1,
                                      {}, {}, 0, 0, 0};
    lpiSPIKJConnect(name, &options, nullptr, &hconn, &cc, &rs);
    if (cc != KJCC_FAILED) break;
    rrxClockSleepMs(1000);
  }
  if (cc == KJCC_FAILED) return cccJobEnd(kProgram, static_cast<ReturnCode>(0x20000000u | static_cast<uint32_t>(rs)));
  if (!namelist_exists(hconn)) {
    SubpoolHandle pool = xcsIC_NULL_SUBPOOL;
    int32_t qcc = 0, qrs = 0;
    lpiQueryHpool(hconn, &pool, &qcc, &qrs);
    (void)zslCreateReposObjects(hconn, pool, qm, 0, 0);
  }
  wait_for_end(hconn, controller);
  KJDISC(&hconn, &cc, &rs);
  return cccJobEnd(kProgram, 0);
}
