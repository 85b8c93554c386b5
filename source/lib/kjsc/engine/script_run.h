/*
 * The command-script engine's entry points for a front end (runkjsc): the
 * run block a caller fills, the run itself, the output-file helpers and the
 * flag that makes a failed read end the input.
 *
 * A run reads commands from InputFile, echoes them, runs each against the
 * queue manager on a connection of its own (or only parses them: verify
 * only) and prints replies, failures and a summary on OutputFile. The block
 * is process-private and belongs to one run at a time; a process runs one
 * script at a time (the interrupt handler of a read is process-wide).
 */
#ifndef KJSC_ENGINE_SCRIPT_RUN_H
#define KJSC_ENGINE_SCRIPT_RUN_H

#include <stdio.h>

#include "kjmc.h"
#include "xcs_types.h"

KJM_BEGIN_C

/* Flags of the run block. */
#define uscRUN_NO_ECHO 0x1u           /* input lines are not echoed */
#define uscRUN_VERIFY_ONLY 0x2u       /* parse only: no connection, nothing run */
#define uscRUN_PLAIN_TEXT_TARGET 0x4u /* indirect mode: the target takes plain-text commands */

/* Severity of a run, the front end's exit status. */
#define uscSEVERITY_OK 0
#define uscSEVERITY_WARNING 10
#define uscSEVERITY_FAILURE 20

/*
 * ScriptRunBlock: filled by the caller, updated by the engine. The fields
 * keep their order of old; on this 64-bit system the two streams are 8 bytes
 * each, so the block is 104 bytes (it never leaves the process).
 *   Reserved           two words the engine does not touch
 *   Flags              uscRUN_*
 *   OutputFile         echo, replies, messages and the summary
 *   InputFile          the script
 *   QMgrName           direct mode: the queue manager to connect to (empty
 *                      or blank: the default); indirect mode: the target.
 *                      NUL-terminated when shorter than 48
 *   CommandCount       commands read so far; set to 0 when the run starts
 *   ReplyWaitInterval  0 direct mode; else indirect mode and the wait of every
 *                      reply get, in milliseconds
 *   hRemoteCommandQ    indirect mode: the target's command queue; the caller
 *   hScriptReplyQ      sets both handles to -1
 *   Severity           0, 10 or 20: the worst event of the run
 *   ContinueFlag       1 while commands are read; a lost connection clears it
 */
typedef struct ScriptRunBlock {
  int32_t Reserved[2];
  uint32_t Flags;
  FILE *OutputFile;
  FILE *InputFile;
  char QMgrName[48];
  int32_t CommandCount;
  int32_t ReplyWaitInterval;
  KJHOBJ hRemoteCommandQ;
  KJHOBJ hScriptReplyQ;
  int32_t Severity;
  int32_t ContinueFlag;
} ScriptRunBlock;

/*
 * Runs the script of the block. 0 when every command succeeded; else the
 * first failed command's result (4 failed, 8 syntax error), AKJ9508(E) when
 * the connect failed, the message code of a failed open of the target's
 * queues (indirect mode), or 2071 when the run's buffers are not available.
 */
KJM_EXPORT int32_t uscRunScript(ScriptRunBlock *run) KJM_NOEXCEPT;

/* Opens path for writing ("w+") into *stream: 0; 1 for an empty path; 2 when it cannot be opened. */
KJM_EXPORT int32_t uscCreateStdoutFile(FILE **stream, const char *path) KJM_NOEXCEPT;
/* Flush and close: 0, or 1 for a null stream. */
KJM_EXPORT int32_t uscFlushStdoutFile(FILE *stream) KJM_NOEXCEPT;
KJM_EXPORT int32_t uscCloseStdoutFile(FILE *stream) KJM_NOEXCEPT;

/* Set by the caller: a failed read of the script counts as its end. */
KJM_EXPORT extern int fBroken;

KJM_END_C

#endif
