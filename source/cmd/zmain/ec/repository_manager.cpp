/*
 * The start, stop, kill and end of the cluster repository manager, the start
 * of the channel initiator, and the program paths of the auxiliary processes
 * (auxiliary_processes.h).
 *
 * Records: RepositoryPid in the ECAnchor and the repository manager's process
 * record in the controller's memory (child_processes.h); RepositoryEvent in
 * the session anchor, on which the repository manager waits between its
 * runs. No locks: only the controller's main thread starts, checks and
 * stops these programs. The channel initiator is not watched after its
 * start.
 *
 * Each program can be started through its debugging hook instead
 * (child_processes.h): the repository manager's process is then the one a
 * developer names on the controller's standard input; the channel initiator
 * is started by the wrapper at once, or by hand once the developer presses
 * return.
 *
 * The repository manager's end command is a message on its command queue,
 * which needs the kernel's put of the queue manager's own messages; until
 * the kernel has it (kpiPutQmgrMessage), the stop only posts the event.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "auxiliary_processes.h"
#include "child_processes.h"
#include "ec_resources.h"
#include "event_semaphores.h"
#include "failure_reports.h"
#include "paths.h"
#include "processes.h"
#include "trace.h"
#include "tuning_limits.h"

extern "C" ReturnCode kpiPutQmgrMessage(DapContext *context, const char *queue, const char *format,
                                        const void *message, uint32_t length, uint32_t options1,
                                        uint32_t options2) noexcept __attribute__((weak));

namespace {

zxcChild repository;

constexpr const char *kCommandQueue = "SYSTEM.CLUSTER.COMMAND.QUEUE";

// The structured command header of the repository manager's end command.
struct EndCommand {
  int32_t Type = 1;
  int32_t StrucLength = 36;
  int32_t Version = 1;
  int32_t Command = 1022;
  int32_t MsgSeqNumber = 1;
  int32_t Control = 1;
  int32_t CompCode = 0;
  int32_t Reason = 0;
  int32_t ParameterCount = 0;
};
static_assert(sizeof(EndCommand) == 36, "a bare command header");

void queue_manager_name(ECAnchor *ec, char (&name)[zutQM_NAME_LENGTH + 1]) {
  std::memcpy(name, zxcSessionAnchorOf(ec)->QMNameString, sizeof name);
  name[zutQM_NAME_LENGTH] = '\0';
}

const zxcChild &repository_record(ECAnchor *ec) { return zxcChildRecord(ec->RepositoryPid, &repository); }

}  // namespace

bool zxcProgramPath(SubpoolHandle subpool, const char *program, char *path, size_t length) noexcept {
  char directory[XCS_MAX_PATH] = "";
  uint16_t got = static_cast<uint16_t>(sizeof directory - 1);
  if (xcsQueryValueForSubpool(subpool, xcsQV_BIN_DIRECTORY, directory, &got) != 0) return false;
  directory[got < sizeof directory ? got : sizeof directory - 1] = '\0';
  const int n = std::snprintf(path, length, "%s%s%s", directory, directory[0] != '\0' ? "/" : "", program);
  return n > 0 && static_cast<size_t>(n) < length;
}

bool zxcProgramInstalled(const char *path) noexcept { return access(path, X_OK) == 0 || errno != ENOENT; }

extern "C" ReturnCode zxcSetupRepository(ECAnchor *ec) noexcept {
  xtrFNC_ENTRY(KJFN_zxcSetupRepository);
  const ReturnCode rc =
      xcsCreateTypedEventSem(ec->IPCSubpool, xcsEVENT_DEFAULT_3, 0, &zxcSessionAnchorOf(ec)->RepositoryEvent);
  xtrFNC_EXIT(KJFN_zxcSetupRepository, rc);
  return rc;
}

extern "C" ReturnCode zxcStartRepository(ECAnchor *ec) noexcept {
  xtrFNC_ENTRY(KJFN_zxcStartRepository);
  ReturnCode rc = 0;
  const TuningParameters *t = &zxcSessionAnchorOf(ec)->Tuning;
  char path[XCS_MAX_PATH], name[zutQM_NAME_LENGTH + 1];
  char times[5][16];
  const struct {
    const char *option;
    uint32_t word;
  } kTimes[] = {{"-t", zutTUNING_REFRESH_TIME}, {"-s", zutTUNING_SUB_LIFETIME}, {"-p", zutTUNING_PUB_LIFETIME},
                {"-g", zutTUNING_GRACE_TIME}, {"-c", zutTUNING_MAINTAIN_TIME}};
  for (size_t i = 0; i < 5; ++i)
    std::snprintf(times[i], sizeof times[i], "%s%ld", kTimes[i].option,
                  static_cast<long>(zxcTuningValue(t, kTimes[i].word)));
  queue_manager_name(ec, name);
  const char *argv[] = {path, times[0], times[1], times[2], times[3], times[4], "-m", name, nullptr};
  if (!zxcProgramPath(ec->IPCSubpool, zxcREPOSITORY_PROGRAM, path, sizeof path)) {
    rc = zapE_UNEXPECTED_ERROR;
  } else if (const zxcDebugStartKind hook = zxcDebugHook("AKJ_DEBUG_REPOS", "debug.rep");
             hook != zxcDebugStartKind::None) {
    // The repository manager says nothing of itself until it connects: the
    // developer, who started it, says which process it is.
    const zxcDebugStart start = {hook, std::getenv("AKJ_DEBUG_REPOS"), "Start Repository under debugger ( %s )\n",
                                 false, nullptr, nullptr};
    int32_t pid = 0;
    rc = zxcRunDebugStart(start, path, argv);
    if (rc == 0) rc = zxcDebugRead("Enter PID of the Repository process:", &pid);
    if (rc == 0) {
      std::printf("Repository PID is %d\n", static_cast<int>(pid));
      std::fflush(stdout);
      zxcAdoptProcess(pid, &repository);
    }
    ec->RepositoryPid = rc == 0 ? pid : 0;
  } else {
    rc = zxcSpawnProgram(path, argv, &repository);
    ec->RepositoryPid = rc == 0 ? repository.Pid : 0;
  }
  xtrFNC_EXIT(KJFN_zxcStartRepository, rc);
  return rc;
}

extern "C" ReturnCode zxcStopRepository(ECAnchor *ec) noexcept {
  xtrFNC_ENTRY(KJFN_zxcStopRepository);
  ReturnCode rc = 0;
  if (ec->RepositoryPid != 0 && zxcChildAlive(repository_record(ec))) {
    if (kpiPutQmgrMessage != nullptr) {
      char queue[zutQM_NAME_LENGTH];
      std::memset(queue, ' ', sizeof queue);
      std::memcpy(queue, kCommandQueue, std::strlen(kCommandQueue));
      const EndCommand command;
      DapContext context = zxcECContext(ec);
      (void)kpiPutQmgrMessage(&context, queue, "KJADMIN ", &command, sizeof command, 0, 9);
      zxcSetECContext(ec, context);
    }
    const ReturnCode posted = xcsPostEventSem(zxcSessionAnchorOf(ec)->RepositoryEvent);
    if (posted != 0 && posted != xecL_I_ALREADY_POSTED) {
      if (!zxcIsPassThrough(posted)) zutDoFFSTOnCSError(posted, 34, xtrFID_INDEX(KJFN_zxcStopRepository), 9, nullptr);
      rc = xecSTOP;
    }
  }
  xtrFNC_EXIT(KJFN_zxcStopRepository, rc);
  return rc;
}

extern "C" ReturnCode zxcRepositoryFinished(ECAnchor *ec) noexcept {
  xtrFNC_ENTRY(KJFN_zxcRepositoryFinished);
  const ReturnCode finished =
      (ec->ResourceFlags & zxcRES_REPOSITORY) != 0 && ec->RepositoryPid != 0 && zxcChildAlive(repository_record(ec))
          ? 0
          : 1;
  xtrFNC_EXIT(KJFN_zxcRepositoryFinished, finished);
  return finished;
}

extern "C" ReturnCode zxcKillRepository(ECAnchor *ec) noexcept {
  xtrFNC_ENTRY(KJFN_zxcKillRepository);
  if (ec->RepositoryPid != 0 && zxcChildAlive(repository_record(ec))) zxcKillChild(repository);
  xtrFNC_EXIT(KJFN_zxcKillRepository, 0);
  return 0;
}

extern "C" ReturnCode zxcCleanupRepository(ECAnchor *ec) noexcept {
  xtrFNC_ENTRY(KJFN_zxcCleanupRepository);
  ReturnCode rc = 0;
  SessionAnchor *a = zxcSessionAnchorOf(ec);
  if (a->RepositoryEvent.Block.Set.Valid != 0) {
    rc = xcsCloseEventSem(a->RepositoryEvent);
    a->RepositoryEvent = NULL_HEV;
  }
  zxcForgetChild(&repository);
  xtrFNC_EXIT(KJFN_zxcCleanupRepository, rc);
  return rc;
}

extern "C" ReturnCode zxcStartChannelInitiator(ECAnchor *ec) noexcept {
  xtrFNC_ENTRY(KJFN_zxcStartChannelInitiator);
  ReturnCode rc = 0;
  char path[XCS_MAX_PATH], name[zutQM_NAME_LENGTH + 1];
  queue_manager_name(ec, name);
  const char *argv[] = {path, "-m", name, nullptr};
  zxcChild initiator;
  if (!zxcProgramPath(ec->IPCSubpool, zxcCHANNEL_INITIATOR_PROGRAM, path, sizeof path)) {
    rc = zapE_UNEXPECTED_ERROR;
  } else if (!zxcProgramInstalled(path)) {
    // Nothing to start: the queue manager runs without a channel initiator.
  } else if (const zxcDebugStartKind hook = zxcDebugHook("AKJ_DEBUG_CHI", "debug.chi");
             hook != zxcDebugStartKind::None) {
    // Not watched once started: a wrapper runs it at once, a developer when told.
    const zxcDebugStart start = {hook, std::getenv("AKJ_DEBUG_CHI"),
                                 "Start Channel Initiator manually then press <return>\n%s\n", false, nullptr, nullptr};
    rc = zxcRunDebugStart(start, path, argv);
    int32_t ignored = 0;
    if (rc == 0 && hook == zxcDebugStartKind::ByHand) rc = zxcDebugRead(nullptr, &ignored);
  } else {
    rc = zxcSpawnProgram(path, argv, &initiator);
  }
  zxcForgetChild(&initiator);
  xtrFNC_EXIT(KJFN_zxcStartChannelInitiator, rc);
  return rc;
}
