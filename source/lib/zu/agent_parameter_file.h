/*
 * The agent parameter file: how the execution controller tells a new agent
 * process which AgentAnchor is its own. The controller writes one file for
 * each agent it starts, "<prefix>/qmgrs/<directory>/startprm/ip<n>" (n
 * counts the agents of the controller's run from 0), and names it on the
 * agent's command line; the agent reads it once and removes it.
 *
 * AgentParameters ("ZXAP", 96 bytes), native byte order (only processes of
 * the same queue manager on the same machine read it):
 *   offset size
 *        0    4  "ZXAP"
 *        4   28  HSHMEMS of the set that holds the agent's AgentAnchor
 *       32   36  HSHMEMB of the agent's AgentAnchor
 *       68   28  HSHMEMS of the session anchor set
 *
 * The file is made with O_EXCL|O_NOFOLLOW and mode 0600 (a file or link
 * planted under the name is removed first, never written through), and the
 * agent trusts it only when it is a regular file with one link owned by its
 * own user. A crash between the write and the agent's read leaves the file;
 * the next agent given the same number replaces it.
 */
#ifndef AGENT_PARAMETER_FILE_H
#define AGENT_PARAMETER_FILE_H

#include "shared_memory_handles.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define zxaPARAMETERS_EYE "ZXAP"
#define zxaPARAMETERS_SIZE 96u
#define zxaPARAMETERS_DIRECTORY "startprm"
#define zxaPARAMETERS_PREFIX "ip"
#define zxaAGENT_PROGRAM "akjzlaa0"

typedef struct AgentParameters {
  char StrucId[4];
  HSHMEMS AnchorSet;
  HSHMEMB AnchorBlock;
  HSHMEMS SessionSet;
} AgentParameters;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(AgentParameters) == zxaPARAMETERS_SIZE && offsetof(AgentParameters, AnchorSet) == 4 &&
                  offsetof(AgentParameters, AnchorBlock) == 32 && offsetof(AgentParameters, SessionSet) == 68 &&
                  std::is_trivially_copyable_v<AgentParameters>,
              "the agent parameter file is 96 bytes");
#endif

#endif
