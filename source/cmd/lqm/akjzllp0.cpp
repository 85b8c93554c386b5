/*
 * akjzllp0, the checkpoint process of one queue manager: started by the
 * queue manager's start as "akjzllp0 -m<name> ?"; joins the queue manager,
 * attaches a connection to the persistence layer (files, log, transactions,
 * store) and runs the checkpoint loop
 * until the queue manager's stop ends it.
 * Exit codes: 0 stopped; 1 bad arguments; 2 the queue manager is not
 * running; 3 the attach failed; 4 the loop ended with a failure (reported).
 */
#include <cstdio>
#include <cstring>

#include "common_services.h"
#include "configuration_files.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/log/checkpoints.h"
#include "lqm/log/log_manager.h"
#include "paths.h"
#include "running_checks.h"
#include "session_anchor.h"
#include "shared_memory_sets.h"

int main(int argc, char **argv) {
  const char *name = nullptr;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "-m", 2) == 0 && argv[i][2] != '\0') name = argv[i] + 2;
  if (name == nullptr || std::strlen(name) > zutQM_NAME_LENGTH) return 1;
  // The queue manager's subpool is named by its directory, which differs from its name when the
  // name holds characters a file name cannot (kjs.ini records which). A queue manager kjs.ini
  // does not list runs under its own name in the data root.
  char prefix[zutPREFIX_LENGTH + 1] = {}, directory[zutQM_NAME_LENGTH + 1] = {};
  if (zutPreReadMachineIniFile(0, name, prefix, directory, nullptr, nullptr) != 0 || directory[0] == '\0') {
    std::snprintf(prefix, sizeof prefix, "%s", xcsDataRoot());
    std::snprintf(directory, sizeof directory, "%s", name);
  }
  SubpoolHandle subpool{};
  if (xcsInitialize(xcsINIT_CONNECT, zslMAIN_SUBPOOL_ATTRIBUTES, directory, prefix, &subpool) != 0) return 2;
  HSHMEMS set = NULL_HSHMEMS;
  HSHMEMB control = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  void *anchor = nullptr;
  if (xcsConnectSharedMem(subpool, zslSESSION_SET_NAME, zslSESSION_SET_CLASS, &set, &control, &mutex) != 0 ||
      xcsHSHMEMBtoPTRFn(&control, &anchor) != 0 || anchor == nullptr) {
    xcsTerminate(subpool, xcsTERM_DISCONNECT);
    return 2;
  }
  labpSessionAnchor = static_cast<SessionAnchor *>(anchor);
  DapContext context{};
  context.Subpool = subpool;
  context.ThreadAnchorBlock = NULL_HSHMEMB;
  context.Options = zslDAP_CONTEXT_OPTIONS;
  int status = 3;
  // The persistence layer keeps this process's addresses in its process anchor.
  HSHMEMS processSet = NULL_HSHMEMS;
  if (zutCreateProcessAnchor(subpool, &processSet) == 0) {
    // A checkpoint forces queue files through the store and walks the catalogue: the whole connection, not the log alone.
    if (apiInitialise(&context) == 0) {
      status = alsCheckPointLoop(&context) == 0 ? 0 : 4;
      apiTerminate(&context);
    }
    zutDestroyProcessAnchor(processSet);
  }
  xcsTerminate(subpool, xcsTERM_DISCONNECT);
  return status;
}
