/*
 * The error logs: three files AKJERR01.LOG (current), AKJERR02.LOG and
 * AKJERR03.LOG (oldest) in a subpool's errors directory. Internal to the
 * messages module.
 */
#ifndef ERROR_LOGS_H
#define ERROR_LOGS_H

#include <sys/types.h>

#include <cstddef>

#include "paths.h"
#include "xcs_types.h"

namespace xee {

constexpr uint32_t kErrorLogDefaultSize = 256000;
constexpr uint32_t kErrorLogLargestSize = 1000000;

/* The three logs while an entry is written: all open and locked, 03 first. */
struct ErrorLogs {
  int fd[3];        /* index 0 is AKJERR01.LOG */
  off_t locked[3];  /* where each lock starts */
};

/* The size limit of AKJERR01.LOG from KJMAXERRORLOGSIZE. */
uint32_t ErrorLogLimit() noexcept;

/* The errors directory of a subpool and whether its logs are open to everyone. */
void ErrorLogDirectory(SubpoolHandle subpool, char *dir, size_t length, bool *wide) noexcept;

/* The machine's errors directory, the last log of an entry (standard error comes after it). */
void MachineErrorLogDirectory(char *dir, size_t length) noexcept;

/* Opens and locks the three logs, rotating them first when 01 is over the limit.
   A log that is not a regular file with one link is refused. 0 or 0x20006119
   (with a report when report is set); on failure nothing stays open. */
ReturnCode OpenFiles(const char *dir, bool wide, bool report, ErrorLogs *logs) noexcept;
/* Appends text to AKJERR01.LOG; a failure is reported and the entry goes on. */
void xeiWrite(ErrorLogs *logs, const char *text, size_t length) noexcept;
/* Releases the locks and closes the logs; 0 or 0x20006119. */
ReturnCode CloseFiles(ErrorLogs *logs) noexcept;

}  // namespace xee

#endif
