/* The command server's process as endkjcsv ends it (unix/linux/server_process.cpp). */
#ifndef CMD_SERVERS_CSV_SERVER_PROCESS_H
#define CMD_SERVERS_CSV_SERVER_PROCESS_H

#include <stdint.h>

#include "xcs_types.h"

KJM_BEGIN_C
/* SIGKILL to the akjpcsea of that id and start time: 0, or xecP_E_INVALID_PID when it is not that process. */
ReturnCode pcmKillServerProcess(int32_t pid, uint64_t startTime) KJM_NOEXCEPT;
KJM_END_C

#endif
