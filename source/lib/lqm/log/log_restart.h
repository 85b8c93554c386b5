/*
 * Restart: the redo pass of every queue-manager start and the scan of
 * media recovery.
 *
 * almPerformReDoPass (the starting process, attached to the log) replays
 * the log from the older of the log's checkpoint restart point and the
 * checkpoint file's checkpoint, every record to its owner, then moves the
 * log's restart points to the oldest unit of work and to the last completed
 * checkpoint and sets RedoDone. 0x20007017 when the log cannot be read on;
 * 0x20800893 when no completed checkpoint was seen; 0x40406110 for a record
 * of an unknown owner.
 *
 * Media recovery, once per object: almVerifyLog opens the scan (a linear
 * log only: 0x20807431 otherwise; 0x20007089 while another runs),
 * almRebuildObject replays the object's records (0x20007042 when they are
 * gone), almReleaseLog ends the scan.
 */
#ifndef LQM_LOG_LOG_RESTART_H
#define LQM_LOG_LOG_RESTART_H

#include "lqm/log/alm_records.h"
#include "session_anchor.h"

KJM_BEGIN_C

/*
 * almStartup builds the global block, settles the checkpoint tuning values
 * (CheckPointLogRecdMax 1000..10000 by 100, CheckPointLogRecdMin 0..2000 by
 * 10 and never above the maximum, CheckPointWaitLen 5..60 by 5) and, unless
 * the queue manager is being created, starts the log in the directory of the
 * kept configuration values (log_stanzas.h; by default the data root's
 * "log/<directory name>/"). 0x20807403 when started; 0x20007064 a log
 * location that cannot be used; 0x20007017 a damaged log or one another
 * process runs. almShutdown writes Stop Queue Manager when the redo pass of
 * this start completed, stops the log and frees the block; 0x20807404 when
 * not started.
 */
KJM_EXPORT ReturnCode almStartup(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode almShutdown(DapContext *context, uint32_t stopMode) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode almPerformReDoPass(DapContext *context, LSN lsn) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode almVerifyLog(DapContext *context, LSN lsn) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode almRebuildObject(DapContext *context, QID qid, uint32_t type, LSN lsn,
                                       uint32_t reserved) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode almReleaseLog(DapContext *context) KJM_NOEXCEPT;
/*
 * Reads the log from lsn to its end, replaying nothing, in a scan of its own
 * (so never while a media recovery scan is open): 0 when every record from
 * lsn on can be read; 0x20007042 when lsn is not in the log or a record
 * after it cannot be read (a linear log whose extent files were removed),
 * *stopped then the position the reading could not get past; 0x20007089
 * while another scan runs; 0x20807404 without the log manager.
 */
KJM_EXPORT ReturnCode almCheckLogToEnd(DapContext *context, LSN lsn, LSN *stopped) KJM_NOEXCEPT;

/*
 * While the queue manager is created (after almStartup and almInitialise):
 * makes its log from the kept configuration values (63 files at most), in a
 * log directory whose parents exist and that is new or empty, starts it and
 * opens the connection's logger handle. 0; 0x20807404 without the log
 * manager; 0x20007064 a log location that cannot be used; 0x20007065 a full
 * disk; 0x20807414 another failure of the logger. A failure removes what it
 * made.
 */
KJM_EXPORT ReturnCode almCreateLog(DapContext *context) KJM_NOEXCEPT;
/*
 * While the queue manager is deleted: stops its log when it runs, removes
 * the checkpoint file, the log's files and its directory. 0; 0x20007017 a
 * damaged log; 0x20800893.
 */
KJM_EXPORT ReturnCode almDeleteLog(DapContext *context) KJM_NOEXCEPT;

/* The directory of the system's programs, ending with '/' (empty: none), for the log writer's start. */
#define almPROGRAM_DIRECTORY_BYTES 1024u
ReturnCode almQueryProgramDirectory(const DapContext *context, FunctionId fid, uint32_t probe,
                                    char programs[almPROGRAM_DIRECTORY_BYTES]) KJM_NOEXCEPT;

KJM_END_C

#endif
