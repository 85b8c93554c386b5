/*
 * PcfCommandCodeTable: the command codes of structured command messages, the
 * processor of each and which caller offers it (the command server, the
 * command-script engine). A row without a processor is a command whose
 * processor is not built yet: callers answer it as they answer a code
 * without a row.
 *
 * Constant data; no locks.
 */
#include <iterator>

#include "command_frame.h"

namespace {

constexpr PcfCommandCode kTable[] = {
    {KJCMD_CHANGE_Q_MGR, "pcmChangeQueueManager", pcmChangeQueueManager, 1, 1},
    {KJCMD_INQUIRE_Q_MGR, "pcmInquireQueueManager", pcmInquireQueueManager, 1, 1},
    {KJCMD_CHANGE_PROCESS, "pcmChangeProcess", pcmChangeProcess, 1, 1},
    {KJCMD_COPY_PROCESS, "pcmCopyProcess", pcmCopyProcess, 1, 1},
    {KJCMD_CREATE_PROCESS, "pcmCreateProcess", pcmCreateProcess, 1, 1},
    {KJCMD_DELETE_PROCESS, "pcmDeleteProcess", pcmDeleteProcess, 1, 1},
    {KJCMD_INQUIRE_PROCESS, "pcmInquireProcess", pcmInquireProcess, 1, 1},
    {KJCMD_CHANGE_Q, "pcmChangeQ", pcmChangeQ, 1, 1},
    {KJCMD_CLEAR_Q, "pcmClearQ", pcmClearQ, 1, 1},
    {KJCMD_COPY_Q, "pcmCopyQ", pcmCopyQ, 1, 1},
    {KJCMD_CREATE_Q, "pcmCreateQ", pcmCreateQ, 1, 1},
    {KJCMD_DELETE_Q, "pcmDeleteQ", pcmDeleteQ, 1, 1},
    {KJCMD_INQUIRE_Q, "pcmInquireQ", pcmInquireQ, 1, 1},
    {KJCMD_RESET_Q_STATS, "pcmResetQStats", pcmResetQStats, 1, 0},
    {KJCMD_INQUIRE_Q_NAMES, "pcmInquireQNames", pcmInquireQNames, 1, 0},
    {KJCMD_INQUIRE_PROCESS_NAMES, "pcmInquireProcessNames", pcmInquireProcessNames, 1, 0},
    {KJCMD_INQUIRE_CHANNEL_NAMES, "pcmInquireChannelNames", pcmInquireChannelNames, 1, 0},
    {KJCMD_CHANGE_CHANNEL, "pcmChangeChannel", pcmChangeChannel, 1, 1},
    {KJCMD_COPY_CHANNEL, "pcmCopyChannel", pcmCopyChannel, 1, 1},
    {KJCMD_CREATE_CHANNEL, "pcmCreateChannel", pcmCreateChannel, 1, 1},
    {KJCMD_DELETE_CHANNEL, "pcmDeleteChannel", pcmDeleteChannel, 1, 1},
    {KJCMD_INQUIRE_CHANNEL, "pcmInquireChannel", pcmInquireChannel, 1, 1},
    {KJCMD_PING_CHANNEL, "pcmPingChannel", pcmPingChannel, 1, 1},
    {KJCMD_RESET_CHANNEL, "pcmResetChannel", pcmResetChannel, 1, 1},
    {KJCMD_START_CHANNEL, "pcmStartChannel", pcmStartChannel, 1, 1},
    {KJCMD_STOP_CHANNEL, "pcmStopChannel", pcmStopChannel, 1, 1},
    {KJCMD_START_CHANNEL_INIT, "pcmStartChannelInit", pcmStartChannelInit, 1, 1},
    {KJCMD_START_CHANNEL_LISTENER, "pcmStartListener", pcmStartListener, 1, 1},
    {KJCMD_CHANGE_NAMELIST, "pcmChangeNamelist", pcmChangeNamelist, 1, 1},
    {KJCMD_COPY_NAMELIST, "pcmCopyNamelist", pcmCopyNamelist, 1, 1},
    {KJCMD_CREATE_NAMELIST, "pcmCreateNamelist", pcmCreateNamelist, 1, 1},
    {KJCMD_DELETE_NAMELIST, "pcmDeleteNamelist", pcmDeleteNamelist, 1, 1},
    {KJCMD_INQUIRE_NAMELIST, "pcmInquireNamelist", pcmInquireNamelist, 1, 1},
    {KJCMD_INQUIRE_NAMELIST_NAMES, "pcmInquireNamelistNames", pcmInquireNamelistNames, 1, 0},
    {KJCMD_ESCAPE, "pcmEscape", pcmEscape, 1, 0},
    {KJCMD_RESOLVE_CHANNEL, "pcmResolveChannel", pcmResolveChannel, 1, 1},
    {KJCMD_PING_Q_MGR, "pcmPingQueueManager", pcmPingQueueManager, 1, 1},
    {KJCMD_INQUIRE_CHANNEL_STATUS, "pcmInquireChannelStatus", nullptr, 1, 1},
    {KJCMD_INQUIRE_CLUSTER_Q_MGR, "pcmInquireClusterQueueManager", pcmInquireClusterQueueManager, 1, 1},
    {KJCMD_RESUME_Q_MGR_CLUSTER, "pcmResumeQmgrCluster", pcmResumeQmgrCluster, 1, 1},
    {KJCMD_SUSPEND_Q_MGR_CLUSTER, "pcmSuspendQmgrCluster", pcmSuspendQmgrCluster, 1, 1},
    {KJCMD_REFRESH_CLUSTER, "pcmRefreshCluster", pcmRefreshCluster, 1, 1},
    {KJCMD_RESET_CLUSTER, "pcmResetCluster", pcmResetCluster, 1, 1},
};

constexpr bool ascending() {
  for (size_t i = 1; i < std::size(kTable); ++i)
    if (kTable[i - 1].Command >= kTable[i].Command) return false;
  return true;
}
static_assert(ascending() && std::size(kTable) == 43, "43 command codes, ascending");

}  // namespace

extern "C" const PcfCommandCode *pcmCommandCodeTable(uint32_t *count) noexcept {
  *count = static_cast<uint32_t>(std::size(kTable));
  return kTable;
}

extern "C" const PcfCommandCode *pcmFindCommand(int32_t command) noexcept {
  for (const PcfCommandCode &row : kTable)
    if (row.Command == command) return &row;
  return nullptr;
}
