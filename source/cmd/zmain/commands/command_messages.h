/*
 * The messages of the control commands: a code a command received shown as
 * the message its user should see, on standard error or in a queue manager's
 * error log, and the message of an object with its name and type as inserts.
 * Linked into every control command that reports to its user.
 *
 * A short list of kernel, persistence and call-interface failures is shown as
 * the control commands' own messages (2063 and 0x20800893 both as AKJ7047, say),
 * so a command passes on the code it was given without knowing its message;
 * every other code is its own message (0x20008110 is AKJ8110).
 *
 * No state and no locks; the commands are single-threaded.
 */
#ifndef COMMAND_MESSAGES_H
#define COMMAND_MESSAGES_H

#include "kernel_interface.h"
#include "kjmc.h"
#include "xcs_types.h"

KJM_BEGIN_C

/* The message shown for a code: the translation, with the error class, or the code itself. */
KJM_EXPORT ReturnCode oooTranslateMessage(ReturnCode code) KJM_NOEXCEPT;
/*
 * Shows the message of the code with the inserts on standard error. When the
 * catalogue cannot give it, the line "AKJnnnn" alone (the four hexadecimal
 * digits of the message shown). Returns 0.
 */
KJM_EXPORT ReturnCode oooDisplayMessage(ReturnCode code, MessageInserts inserts) KJM_NOEXCEPT;
/*
 * The message of the code with the object's name (cut at its first blank) as
 * text insert 1 and its type word ("queue", "qlocal", "namelist", ...) as text
 * insert 2. An object type without a word shows nothing: 0x20800893.
 */
KJM_EXPORT ReturnCode oooDisplayObjMessage(ReturnCode code, const ObjectSelector *object) KJM_NOEXCEPT;
/* Writes the message of the code with the inserts, dated, into the subpool's
   error log. Returns 0: a log that refuses the entry is not the command's failure. */
KJM_EXPORT ReturnCode oooStoreMsgInErrLog(SubpoolHandle subpool, ReturnCode code,
                                          MessageInserts inserts) KJM_NOEXCEPT;

/*
 * The name of the queue manager the connection is to, as it answers it (48
 * characters, blank-padded): 0; 0x20007077 not authorised; 0x20800817 no
 * storage; 0x2080080b the queue manager is gone or stopping; 0x20800893.
 * In the commands that are applications of a queue manager only (kjmcmdmsg).
 */
KJM_EXPORT ReturnCode oooInquireQMName(KJHCONN hconn, char qmName[48]) KJM_NOEXCEPT;

/* The codes a control command passes on without a first-failure report of its own:
   the stop codes and the kernel's storage, resource and unexpected-error codes. */
KJM_EXPORT int oooIsPassThrough(ReturnCode code) KJM_NOEXCEPT;
/* A control command's first xcsInitialize result as its code: 0 and 0x20008066 (not in
   the group kjm) stay, 0x20006037 (no storage) becomes 2071, anything else 2195. */
KJM_EXPORT ReturnCode oooMapInitialize(ReturnCode code) KJM_NOEXCEPT;

/*
 * The end of a control command's run: its result as the user sees it.
 *   Code      the final code (0 when the command did what it was asked)
 *   Success   the code whose message tells of success (0x7049 created, ...)
 *   KeptWord  for a bad argument (exit status 39), the word at fault
 *   Program   the command's name as it was invoked
 *   Usage     the usage messages, shown after a bad argument
 *   Quiet     -z: nothing is shown
 *   UsageOnly a lone "?": the usage alone, and success
 *   Name      the queue manager's name, text insert 3 of the message shown (may be null)
 */
typedef struct oooCommandResult {
  ReturnCode Code;
  ReturnCode Success;
  const char *KeptWord;
  const char *Program;
  const ReturnCode *Usage;
  uint32_t UsageCount;
  uint32_t Quiet;
  uint32_t UsageOnly;
  const char *Name;
} oooCommandResult;
/* Shows the result's message (zutDisplayCSPError, with the unmapped code as
   number insert 1) and the usage where it belongs; returns the exit status:
   the code reduced by zutMapRCTo8bit, 0 for the usage alone. */
KJM_EXPORT uint32_t oooReportResult(const oooCommandResult *result) KJM_NOEXCEPT;

/* Runs body(argc, argv) with the trap's resume point set in this frame: a
   fault trapped inside (the point already popped by the handler) resumes
   here, clears *pushed, ends the trapping of signals and leaves xecSTOP in
   *code. The trap is the command's own, outside main's frame. */
KJM_EXPORT void oooRunTrapped(struct xehRecoveryFrame *trap, bool *pushed, ReturnCode *code,
                              void (*body)(int, char **), int argc, char **argv) KJM_NOEXCEPT;

KJM_END_C

#endif
