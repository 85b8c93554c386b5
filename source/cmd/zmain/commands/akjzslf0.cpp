/*
 * akjzslf0: stops the channels of a running queue manager. It connects for
 * the whole run and walks the channel status table twice: every channel but
 * senders and servers is asked to stop gently, and five seconds later
 * forcefully. Unlike the end command it makes both passes whatever the first
 * found and uses the full form of the stop.
 *
 *   akjzslf0 -m QueueManagerName [-z]       (-z is accepted and ignored)
 *
 * Exit status: 0, or the result reduced by zutMapRCTo8bit (71 a bad command
 * line, 72 a bad name, 119 not authorized, 40 not running, 49 stopping,
 * 69 no storage, 71 anything else). Messages go to standard error.
 *
 * Locks: none of its own; each status-table call takes and releases the
 * table's mutex. A kill in the middle leaves channels asked to stop and
 * others not, which a second run completes.
 *
 * The five seconds between the passes go through the channel clock, which
 * test builds scale (KJM_CHANNEL_TIME_SCALE).
 */
#include <cstdio>
#include <cstring>

#include "command_messages.h"
#include "common_services.h"
#include "exit_codes.h"
#include "ffst.h"
#include "kjmc.h"
#include "messages.h"
#include "queue_manager_names.h"
#include "stanza_files.h"
#include "control/channel_services.h"
#include "timing/channel_clock.h"
#include "zst/internal_services.h"
#include "zst/queue_manager_services.h"

extern "C" void zrtKJCONN(const char *QMgrName, KJHCONN *Hconn, int32_t *CompCode, int32_t *Reason) noexcept;

namespace {

constexpr const char *kOptions = "m:z";
constexpr ReturnCode kNameError = 0x2080080a;          // lrcE_Q_MGR_NAME_ERROR
constexpr ReturnCode kNotAvailable = 0x2080080b;       // lrcE_Q_MGR_NOT_AVAILABLE
constexpr ReturnCode kNotAuthorized = 0x208007f3;      // lrcE_NOT_AUTHORIZED
constexpr ReturnCode kStopping = 0x20800872;           // lrcE_Q_MGR_STOPPING
constexpr ReturnCode kNoStorage = 0x20800817;          // lrcE_STORAGE_NOT_AVAILABLE
constexpr ReturnCode kUnexpected = 0x20800893;         // lrcE_UNEXPECTED_ERROR
constexpr ReturnCode kInvalidArguments = 0x20007024;   // lrcE_CSPRC_INVALID_ARGUMENTS
constexpr ReturnCode kBadOption = 0x20007027;          // AKJ7027
constexpr ReturnCode kUsage = 0x20007965;              // AKJ7965
constexpr ReturnCode kServicesNoStorage = 0x20006037;
constexpr ReturnCode kConnectReport = 0x20006118;
constexpr uint16_t kComponent = 32;
constexpr uint16_t kFunction = 79;
constexpr uint64_t kBetweenPassesMs = 5000;
constexpr int32_t kSender = 1;
constexpr int32_t kServer = 2;

void show(ReturnCode message, const char *text1 = nullptr, const char *text2 = nullptr) {
  (void)xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, message, xcsInserts(0, 0, text1, text2), xcsDEST_STDERR);
}

}  // namespace

// The command line: the name (up to 48 characters and a NUL) and the quiet flag.
ReturnCode zslGetSACArgs(int argc, char **argv, char name[49], bool *quiet) {
  int names = 0;
  for (int c; (c = xugGetOpt(argc, argv, kOptions)) != -1;) {
    if (c == 'm') {
      ++names;
      if (xugoptarg[0] == '-' || std::strlen(xugoptarg) > 48) return kNameError;
      std::snprintf(name, 49, "%s", xugoptarg);
    } else if (c == 'z') {
      *quiet = true;
    } else {
      const char word[3] = {'-', static_cast<char>(xugoptopt), '\0'};
      show(kBadOption, word, argv[0]);
      return kInvalidArguments;
    }
  }
  if (names != 1 || xugoptind < argc) {
    show(kUsage);
    return kInvalidArguments;
  }
  return 0;
}

// One pass over the status table; the code that ended the walk (rrcE_NOT_FOUND at its end).
ReturnCode zslStopAllChannels(KJHCONN hconn, const char name[48], int32_t stopType) {
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, name);
  wa.Hconn = static_cast<int32_t>(hconn);
  SubpoolHandle own = xcsIC_SYSTEM_SUBPOOL;
  int32_t compCode = 0, reason = 0;
  lpiQueryHpool(hconn, &own, &compCode, &reason);
  if (compCode == KJCC_OK) wa.Subpool = own;
  struct Pass {
    ChannelWorkArea *wa;
    int32_t stopType;
  } pass{&wa, stopType};
  const ReturnCode rc = rrxWalkStatusTable(
      &wa,
      [](const ChannelStatus *entry, void *context) -> ReturnCode {
        const auto *p = static_cast<const Pass *>(context);
        const int32_t type = entry->Definition.ChannelType;
        // Senders and servers drain a transmission queue the queue manager still fills: left alone.
        if (type != kSender && type != kServer)
          (void)rrxStopChannel(entry->Definition.ChannelName, rrxSTOP_FULL, p->stopType, nullptr, 0, p->wa, nullptr);
        return 0;
      },
      &pass);
  (void)rrxReleaseStatusTable(&wa);
  return rc;
}

namespace {

ReturnCode connect(const char name48[48], KJHCONN *hconn) {
  int32_t compCode = 0, reason = 0;
  zrtKJCONN(name48, hconn, &compCode, &reason);
  if (compCode != KJCC_FAILED) return 0;
  *hconn = KJHC_UNUSABLE_HCONN;
  switch (reason) {
    case KJRC_NOT_AUTHORIZED: return kNotAuthorized;
    case KJRC_Q_MGR_NAME_ERROR: return kNameError;
    case KJRC_Q_MGR_NOT_AVAILABLE: return kNotAvailable;
    case KJRC_Q_MGR_QUIESCING:
    case KJRC_Q_MGR_STOPPING: return kStopping;
    default: break;
  }
  (void)xcsFFST(kComponent, kFunction, 0, kConnectReport,
                xcsInserts(static_cast<uint32_t>(reason), static_cast<uint32_t>(compCode)),
                xcsDumpList({{"Error in KJCONN to QMGR", name48, 48}}), 0, 0);
  return kUnexpected;
}

}  // namespace

int main(int argc, char **argv) {
  ReturnCode result = 0;
  int32_t compCode = 0, reason = 0;
  lpiQMUserInit(&compCode, &reason);
  if (compCode != KJCC_OK) result = static_cast<ReturnCode>(reason);
  SubpoolHandle mini = xcsIC_NULL_SUBPOOL;
  bool services = false;
  if (result == 0) {
    const ReturnCode started = xcsInitialize(xcsINIT_CONNECT_OR_CREATE, 0, nullptr, nullptr, &mini);
    services = started == 0;
    if (started == kServicesNoStorage) result = kNoStorage;
    else if (started != 0) result = kUnexpected;
  }
  char name[49] = "";
  bool quiet = false;
  if (result == 0) result = zslGetSACArgs(argc, argv, name, &quiet);
  char name48[48];
  std::memset(name48, ' ', sizeof name48);
  std::memcpy(name48, name, std::strlen(name));
  if (result == 0 && zutCheckValidName(name48, 0, 0, nullptr) != 0) result = kNameError;
  KJHCONN hconn = KJHC_UNUSABLE_HCONN;
  if (result == 0) result = connect(name48, &hconn);
  if (result == 0) {
    // The second pass runs whatever the first found: a channel may have started in between.
    (void)zslStopAllChannels(hconn, name48, rrxSTOP_QUIESCE);
    rrxClockSleepMs(kBetweenPassesMs);
    (void)zslStopAllChannels(hconn, name48, rrxSTOP_FORCE);
  }
  if (hconn != KJHC_UNUSABLE_HCONN) KJDISC(&hconn, &compCode, &reason);
  if (result != 0) (void)oooDisplayMessage(result, xcsInserts());
  if (services) (void)xcsTerminate(xcsIC_MINI_SUBPOOL, xcsTERM_NO_SUBPOOL);
  uint32_t exitCode = result;
  if (exitCode != 0) zutMapRCTo8bit(&exitCode);
  return static_cast<int>(exitCode & 0xFFu);
}
