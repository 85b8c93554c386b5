/*
 * The start of an agent process (zxcStartAgent, agent_pool.h): its
 * parameter file, its command line and its process record in the anchor.
 *
 * The agent is started by argument vector (child_processes.h), never through
 * a shell, in a session of its own; the anchor keeps its id and start time,
 * by which the supervision tells it from a later process given the same id.
 * The anchor's mutex is held by the caller throughout, so the new agent
 * cannot touch its connection list before the first connection is linked.
 */
#include <cstdio>

#include "agent_parameter_file.h"
#include "agent_pool.h"
#include "auxiliary_processes.h"
#include "child_processes.h"
#include "ec_resources.h"
#include "ffst.h"
#include "paths.h"
#include "trace.h"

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
    rc = zxcSpawnProgram(path, argv, &child);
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
