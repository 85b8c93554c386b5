/*
 * The log's configuration: the "LogDefaults" stanza of kjs.ini, the "Log"
 * stanza of a queue manager's qm.ini and the log values of the create
 * command, kept for the queue manager in one shared block, and the lines of
 * the "Log" stanza of a new qm.ini.
 *
 * LogStanzaValues (one per queue manager, 3244 bytes, a block of the session
 * anchor's set; its handle in the session anchor's persistence section,
 * aocSessionData()->LogStanzaValues). Native byte order:
 *   offset size
 *        0   28  7 given flags of the LogDefaults values (1 given), in the
 *                order of alnFLAG_*: primary, secondary, reserved, pages per
 *                file, log type, buffer pages, LogDefaultPath
 *       28   28  LogConfig with the LogDefaults values (given fields only)
 *       56   28  7 given flags of the Log values, same order (last: LogPath)
 *       84   28  LogConfig with the Log values
 *      112   56  reserved
 *      168 1025  LogDefaultPath, as given (at most 974 characters)
 *     1193 2051  the log path of the Log values: a LogPath as given with a
 *                '/' added, or a command-line path with the queue manager's
 *                directory name and '/' added
 *
 * Each read of a stanza clears that stanza's flags first, so a second read
 * of a file replaces what the first kept. The block is written by the one
 * process that creates or starts the queue manager, before anything else of
 * the queue manager runs: it takes no lock. It lives as long as the session
 * anchor's set; a crash leaves nothing to repair (the files are read again).
 */
#ifndef LQM_LOG_LOG_STANZAS_H
#define LQM_LOG_LOG_STANZAS_H

#include "configuration_files.h"
#include "lqm/log/log_config.h"

KJM_BEGIN_C

#define alnGIVEN_FLAGS 7
#define alnFLAG_PRIMARY 0
#define alnFLAG_SECONDARY 1
#define alnFLAG_RESERVED 2
#define alnFLAG_PAGES 3
#define alnFLAG_TYPE 4
#define alnFLAG_BUFFERS 5
#define alnFLAG_PATH 6

#define alnDEFAULT_PATH_LIMIT 974u
#define alnLOG_PATH_LIMIT 1023u
#define alnLOG_PATH_BYTES 2051u

typedef struct LogStanzaValues {
  uint32_t DefaultsGiven[alnGIVEN_FLAGS];
  LogConfig Defaults;
  uint32_t LogGiven[alnGIVEN_FLAGS];
  LogConfig Log;
  uint8_t Reserved[56];
  char DefaultPath[alnDEFAULT_PATH_LIMIT + 51];
  char LogPath[alnLOG_PATH_BYTES];
} LogStanzaValues;

/* What the kept values are applied for: each use takes its own fields. */
typedef enum alnPurpose {
  alnFOR_CREATION, /* primary, secondary, pages, log type, buffer pages, path */
  alnFOR_NEW_FILE, /* the same, for the lines of a new qm.ini */
  alnFOR_STARTUP,  /* primary, secondary, buffer pages, path: an existing log keeps its pages and type */
  alnFOR_DELETION  /* the path only */
} alnPurpose;

/*
 * Keeps the create command's values as the Log values (nothing when no flag
 * is set); with the path flag the kept path is path, a '/' when missing, the
 * queue manager's directory name and '/'. 0; 0x20800817, 0x20800836,
 * 0x20800893 (reported); 0x20007064 for a path that does not fit or could
 * not be written into qm.ini as it is.
 */
KJM_EXPORT ReturnCode alnVoilaCommandLine(const LogConfig *config, const char *path,
                                          const uint32_t given[alnGIVEN_FLAGS]) KJM_NOEXCEPT;
/* The "LogDefaults" lines of a kjs.ini ("Log" of a qm.ini): 8, or 9 with the context's Status 0x7047 for
   a call on the wrong file, mode or stanza, 0x7045 when the block cannot be made. */
KJM_EXPORT int32_t alnLogDefaultsStanzaReadCB(void *context, StanzaLine *first, StanzaLine *header,
                                              StanzaLine *last) KJM_NOEXCEPT;
KJM_EXPORT int32_t alnLogStanzaReadCB(void *context, StanzaLine *first, StanzaLine *header,
                                      StanzaLine *last) KJM_NOEXCEPT;
/* The "Log" stanza of a new qm.ini (Action zutACTION_BUILD, FileKind zutFILE_QM): six lines after the header. */
KJM_EXPORT ReturnCode alnLogBuildLineList(zutStanzaContext *context, StanzaLine **first) KJM_NOEXCEPT;
/* A "LogDefaults" stanza of the kept LogDefaults values (FileKind zutFILE_MACHINE); empty when none. */
KJM_EXPORT ReturnCode alnLogDefaultsBuildLineList(zutStanzaContext *context, StanzaLine **first) KJM_NOEXCEPT;
KJM_EXPORT void alnwFreeStanzaLines(StanzaLine *first) KJM_NOEXCEPT;

/*
 * Overwrites *config and path (at least alnLOG_PATH_BYTES, holding the
 * default log path "<data root>/log/<directory>/" on return when nothing
 * replaces it) with the kept LogDefaults values and then the kept Log values
 * that the purpose takes. directory is the queue manager's directory name.
 * Returns 0, or 0x20007064 when the default path does not fit.
 */
KJM_EXPORT ReturnCode alnApplyKeptValues(alnPurpose purpose, const char *directory, LogConfig *config,
                                         char *path) KJM_NOEXCEPT;
/* The queue manager's kept block in this process, or null while there is none. */
KJM_EXPORT LogStanzaValues *alnKeptValues(void) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(LogStanzaValues) == 3244 && offsetof(LogStanzaValues, Defaults) == 28 &&
                  offsetof(LogStanzaValues, LogGiven) == 56 && offsetof(LogStanzaValues, Log) == 84 &&
                  offsetof(LogStanzaValues, Reserved) == 112 && offsetof(LogStanzaValues, DefaultPath) == 168 &&
                  offsetof(LogStanzaValues, LogPath) == 1193,
              "LogStanzaValues layout");
static_assert(std::is_standard_layout_v<LogStanzaValues>, "LogStanzaValues is a plain record");
#endif

#endif
