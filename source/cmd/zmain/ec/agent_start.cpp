/*
 * The start of an agent process (zxcStartAgent, agent_pool.h): its
 * parameter file, its command line and its process record in the anchor.
 *
 * The agent is started by argument vector (child_processes.h), never through
 * a shell, in a session of its own; the anchor keeps its id and start time,
 * by which the supervision tells it from a later process given the same id.
 * The anchor's mutex is held by the caller throughout, so the new agent
 * cannot touch its connection list before the first connection is linked.
 * In a build with debugging hooks an agent can be started through one
 * instead (child_processes.h); the controller then waits, bounded, for the
 * agent to write its process id into the anchor.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent_parameter_file.h"
#include "agent_pool.h"
#include "auxiliary_processes.h"
#include "child_processes.h"
#include "ec_resources.h"
#include "ffst.h"
#include "paths.h"
#include "trace.h"

namespace {

bool agent_known(void *anchor) { return static_cast<const AgentAnchor *>(anchor)->Pid != 0; }

// The agents' debugging hook: AKJ_DEBUG of the form "StartAgent(<command>)"
// starts the command (up to the first blank or ")") in front of the agent;
// any other value, or the marker file "debug.zla", asks for a start by hand.
zxcDebugStartKind agent_hook(char *wrapper, size_t length) {
  zxcDebugStartKind hook = zxcDebugHook("AKJ_DEBUG", "debug.zla");
  const char *value = std::getenv("AKJ_DEBUG");
  constexpr char kForm[] = "StartAgent(";
  if (hook == zxcDebugStartKind::Wrapper && value != nullptr && std::strncmp(value, kForm, sizeof kForm - 1) == 0) {
    const char *command = value + sizeof kForm - 1;
    const size_t n = std::min(std::strcspn(command, " )"), length - 1);
    std::memcpy(wrapper, command, n);
    wrapper[n] = '\0';
  } else if (hook == zxcDebugStartKind::Wrapper) {
    hook = zxcDebugStartKind::ByHand;
  }
  return hook;
}

}  // namespace

extern "C" ReturnCode zxcStartAgent(ECAnchor *ec, ConnData *cd, AgentAnchor *anchor) noexcept {
  xtrFNC_ENTRY(KJFN_zxcStartAgent);
  xtrPARMS(KJFN_zxcStartAgent, 0, "Application(%ld.%ld)", static_cast<long>(cd->ApplPid),
           static_cast<long>(cd->ApplTid));
  ReturnCode rc = 0;
  char file[16], nameOption[zutQM_NAME_LENGTH + 3], fileOption[sizeof file + 2], path[XCS_MAX_PATH];
  std::snprintf(file, sizeof file, zxaPARAMETERS_PREFIX "%lu", static_cast<unsigned long>(ec->AgentsStarted));
  std::snprintf(nameOption, sizeof nameOption, "-m%s", zxcSessionAnchorOf(ec)->QMNameString);
  std::snprintf(fileOption, sizeof fileOption, "-f%s", file);
  if (zxcCreateParmFile(file, ec, anchor) != 0) {
    rc = xecP_E_NO_RESOURCE;
  } else if (!zxcProgramPath(ec->IPCSubpool, zxaAGENT_PROGRAM, path, sizeof path)) {
    rc = zapE_UNEXPECTED_ERROR;
  } else {
    const char *argv[] = {zxaAGENT_PROGRAM, nameOption, fileOption, nullptr};
    zxcChild child;
    char wrapper[256] = "";
    const zxcDebugStartKind hook = agent_hook(wrapper, sizeof wrapper);
    if (hook != zxcDebugStartKind::None) {
      // The agent writes its own process id into the anchor once it runs.
      const zxcDebugStart start = {hook, wrapper, "Start Agent under debugger ( %s )\n",
                                   hook == zxcDebugStartKind::ByHand, agent_known, anchor};
      rc = zxcRunDebugStart(start, path, argv);
      if (rc == 0) zxcAdoptProcess(anchor->Pid, &child);
      else if (rc == zrcC_E_TIMEOUT)
        rc = xecSTOP_ALL;  // no agent made itself known: this connect fails
    } else {
      rc = zxcSpawnProgram(path, argv, &child);
    }
    if (rc == 0) {
      cd->AgentPid = anchor->Pid = child.Pid;
      anchor->PidStartLow = static_cast<uint32_t>(child.StartTime);
      anchor->PidStartHigh = static_cast<uint32_t>(child.StartTime >> 32);
      zxcForgetChild(&child);
      ++ec->AgentCount[anchor->Class < zxcAGENT_CLASSES ? anchor->Class : 0];
      ++ec->AgentsStarted;
    } else if (rc != xecP_E_PROC_LIMIT && rc != xecP_E_NO_RESOURCE && !xcsIsStopCode(rc)) {
      if (!zxcIsPassThrough(rc))
        xcsFFST(34, xtrFID_INDEX(KJFN_zxcStartAgent), 13, xecF_E_UNEXPECTED_RC, xcsInserts(rc, 0, path), nullptr, 0,
                0);
      rc = xecSTOP_ALL;
    }
  }
  xtrPARMS(KJFN_zxcStartAgent, 0, "Agent(%ld)", static_cast<long>(cd->AgentPid));
  xtrFNC_EXIT(KJFN_zxcStartAgent, rc);
  return rc;
}
