/*
 * The programs the execution controller starts itself (the workload-manager
 * server, the repository manager, the channel initiator; the agents later):
 * started by argument vector with posix_spawn, never through a shell, each
 * in a session of its own with its standard files on /dev/null, and known
 * afterwards by a pidfd, so that a check or a kill can never reach a later
 * process that was given the same id. The controller's SIGCHLD handler reaps
 * them (ec_signals.h).
 *
 * The debugging hooks (debug builds only): an environment variable naming a
 * wrapper (a debugger, for instance) that the controller starts in front of
 * the program, or a marker file in the data root asking the developer to
 * start the program by hand. Either way the controller waits, a second at a
 * time and at most AKJ_DEBUG_WAIT seconds (default 300), for the started
 * program to make itself known.
 *
 * Process memory of the controller's main thread; no locks.
 */
#ifndef CHILD_PROCESSES_H
#define CHILD_PROCESSES_H

#include <sys/types.h>

#include "xcs_types.h"

/* A started program: its id, start time and pidfd (-1 when none is held). */
struct zxcChild {
  pid_t Pid = 0;
  uint64_t StartTime = 0;
  int PidFd = -1;
};

/*
 * Starts path with argv (null-terminated; argv[0] the program's name) in a
 * new session, standard files on /dev/null, every signal at its default and
 * none blocked. 0; xecP_E_PGM_NOT_FOUND, xecP_E_ACCESS_DENIED (not a regular
 * executable file), xecP_E_PROC_LIMIT, xecP_E_NO_RESOURCE, or 0x40406109
 * after a report.
 */
ReturnCode zxcSpawnProgram(const char *path, const char *const argv[], zxcChild *child) noexcept;
/* Whether the program still runs (a child that has ended but is not reaped yet has not). */
bool zxcChildAlive(const zxcChild &child) noexcept;
/* SIGKILL to the program, only while it is that very process. */
void zxcKillChild(const zxcChild &child) noexcept;
/* Lets go of the pidfd and clears the record. */
void zxcForgetChild(zxcChild *child) noexcept;
/* Records a process the controller did not start (id and start time only). */
void zxcAdoptProcess(pid_t pid, zxcChild *child) noexcept;
/* The record of the process with that id: *record itself, made anew when it
   was of another process (a program that announced its own id). */
const zxcChild &zxcChildRecord(pid_t pid, zxcChild *record) noexcept;

/* Reaps one child that has ended, without waiting (the SIGCHLD handler reaps the rest). */
void zxciReapOneChild() noexcept;
/* Whether a process this one started has not been reaped yet (none is reaped here). */
bool zxcChildrenLeft() noexcept;

/* What a debugging hook asks for. */
enum class zxcDebugStartKind { None, Wrapper, ByHand };

/*
 * The hook of a program, looked up as the debugging hooks say: the variable
 * wins over the marker file. Always None in a build without debugging hooks.
 */
zxcDebugStartKind zxcDebugHook(const char *variable, const char *markerFile) noexcept;

/* How one program is started through its hook (zxcRunDebugStart). */
struct zxcDebugStart {
  zxcDebugStartKind Kind;
  const char *Wrapper;       // Wrapper: the words started in front of the program
  const char *ByHand;        // ByHand: printf format of the request to the developer, %s the command line
  bool SayWaiting;           // "Waiting\n" once the command or the request is out
  bool (*Started)(void *);   // whether the program has made itself known; null: no wait
  void *Context;
};

/*
 * Runs the hook: for a wrapper, prints the command line (the wrapper's words,
 * split at blanks and never given to a shell, then path and argv[1..]) and
 * starts it in the controller's session with its standard files; for a
 * start by hand, prints the request. With Started, waits a second at a
 * time until the program has made itself known ("Running\n"), the wrapper
 * has ended, or AKJ_DEBUG_WAIT seconds (default 300) have passed ("Not
 * started\n"). 0 once started; zrcC_E_TIMEOUT after the bound or when the
 * wrapper ended first; the spawn's code when the wrapper could not be
 * started.
 */
ReturnCode zxcRunDebugStart(const zxcDebugStart &start, const char *path, const char *const argv[]) noexcept;

/*
 * Prints the prompt and reads a decimal number from the controller's
 * standard input, waiting at most AKJ_DEBUG_WAIT seconds for it; with a
 * null prompt, waits so for any one character. 0, or zrcC_E_TIMEOUT when
 * nothing (or no number) came.
 */
ReturnCode zxcDebugRead(const char *prompt, int32_t *number) noexcept;

#endif
