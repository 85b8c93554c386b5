/*
 * LogConfig ("HCFG"), the log parameter block: the shape of a queue
 * manager's recovery log as it travels between the create command, the
 * configuration code, the log manager and the logger. It is also kept inside
 * a shared block of the log configuration, so its layout is fixed:
 *   offset size
 *        0    4  "HCFG"
 *        4    4  version 1
 *        8    4  reserved 0
 *       12    2  primary log files (LogPrimaryFiles), default 3
 *       14    2  secondary log files (LogSecondaryFiles), default 2
 *       16    2  reserved 2
 *       18    2  pages per log file, 4096 bytes each (LogFilePages), default 1024
 *       20    2  log buffer pages (LogBufferPages), default 17
 *       22    2  soft-maximum percentage, default 100
 *       24    4  log type in the low 16 bits (LogType): 0 circular, 2 linear,
 *                6 linear with an archive user exit; default 0
 * Native byte order. Every user starts from a copy of almLogConfigDefaults
 * and overwrites only the values it was given.
 */
#ifndef LQM_LOG_CONFIG_H
#define LQM_LOG_CONFIG_H

#include "xcs_types.h"

KJM_BEGIN_C

#define almLOG_CONFIG_EYE "HCFG"
#define almLOG_CONFIG_VERSION 1u
#define almLOG_TYPE_CIRCULAR 0u
#define almLOG_TYPE_LINEAR 2u
#define almLOG_TYPE_USER_EXIT 6u
/* Primary and secondary log files together never exceed this. */
#define almMAX_LOG_FILES 63u

typedef struct LogConfig {
  char StrucId[4];
  uint32_t Version;
  uint32_t Reserved1;
  uint16_t PrimaryFiles;
  uint16_t SecondaryFiles;
  uint16_t Reserved2;
  uint16_t FilePages;
  uint16_t BufferPages;
  uint16_t SoftMaxPercent;
  uint32_t LogType;
} LogConfig;

/* The defaults: a circular log of 3 primary and 2 secondary files of 1024 pages, 17 buffer pages. */
KJM_EXPORT extern const LogConfig almLogConfigDefaults;

/* Keeps primary + secondary within 63: a larger sum makes secondary 63 - primary. */
KJM_EXPORT void almLimitLogFiles(LogConfig *config) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(LogConfig) == 28 && offsetof(LogConfig, Version) == 4 &&
                  offsetof(LogConfig, PrimaryFiles) == 12 && offsetof(LogConfig, SecondaryFiles) == 14 &&
                  offsetof(LogConfig, Reserved2) == 16 && offsetof(LogConfig, FilePages) == 18 &&
                  offsetof(LogConfig, BufferPages) == 20 && offsetof(LogConfig, SoftMaxPercent) == 22 &&
                  offsetof(LogConfig, LogType) == 24,
              "LogConfig layout");
#endif

#endif
