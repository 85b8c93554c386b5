/*
 * Named crash points: places in code whose durability rests on an order of
 * writes, where a crash test kills the process to see what the disk keeps.
 *
 *   KJM_CRASH_POINT("logger-reused-extent-pages");
 *
 * A point does nothing unless the process was started with the environment
 * variable KJM_CRASH_POINT naming it (several names separated by commas);
 * then reaching it ends the process at once with SIGKILL, as a power cut
 * ends it: no handler, no flush, no clean-up. Child processes inherit the
 * variable, so a test arms a point in the program it starts. With
 * KJM_CRASH_GROUP set as well, the point ends the process's whole process
 * group, as a power cut ends every process of a queue manager at once (the
 * test runs the queue manager in a group of its own). With KJM_CRASH_MARK
 * naming a file, the point's name and a newline are appended to it before
 * the kill: a test whose point ends a process that its parent reaps at once
 * learns so without having seen the process. With KJM_CRASH_PROGRAM naming a
 * program, only processes of that program arm the points (its file name, as
 * the kernel gives it to the process): a test kills the agents of a running
 * queue manager at a point and leaves the controller, which passes the same
 * points when it cleans up after them, running. With KJM_CRASH_ONCE set as
 * well (and a mark file named), only the first process to meet a point is
 * killed: the one that makes the mark file; the others go on past it. With
 * KJM_CRASH_STOP set, the process is stopped at the point (SIGSTOP) instead
 * of killed: nothing it holds is let go and nobody sees it end, until the
 * test kills it with everything else (or continues it, and it goes on).
 * With KJM_CRASH_FAULT set, the point raises SIGSEGV on the calling thread
 * instead, as a fault of the code there would: whatever handles faults in the
 * process decides what follows (a handler that returns lets the point go on).
 *
 * A fail point stands where a call may fail without ending anything, so that
 * a test sees what its failure path does across processes:
 *
 *   if (KJM_FAIL_POINT("atx-carried-store-commit-fails")) rc = ...;
 *
 * It is armed by KJM_FAIL_POINT (names separated by commas) and answers 1
 * there, 0 everywhere else; KJM_CRASH_PROGRAM, KJM_CRASH_ONCE and
 * KJM_CRASH_MARK apply to it as to a crash point (once: only the process
 * that makes the mark file fails, once; every later meeting goes on).
 *
 * Built only with the CMake option KJM_CRASH_POINTS (on for the test builds);
 * without it the macro is empty and the routine does not exist.
 */
#ifndef CRASH_POINTS_H
#define CRASH_POINTS_H

#include "xcs_types.h"

KJM_BEGIN_C

/* The environment variable that arms points, by name. */
#define xcsCRASH_POINT_VARIABLE "KJM_CRASH_POINT"
#define xcsCRASH_GROUP_VARIABLE "KJM_CRASH_GROUP"
#define xcsCRASH_MARK_VARIABLE "KJM_CRASH_MARK"
#define xcsCRASH_PROGRAM_VARIABLE "KJM_CRASH_PROGRAM"
#define xcsCRASH_ONCE_VARIABLE "KJM_CRASH_ONCE"
#define xcsCRASH_STOP_VARIABLE "KJM_CRASH_STOP"
#define xcsCRASH_FAULT_VARIABLE "KJM_CRASH_FAULT"
#define xcsFAIL_POINT_VARIABLE "KJM_FAIL_POINT"

#if defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS
/* Kills the calling process (or its group) with SIGKILL when the point is armed (or stops it); else returns. */
KJM_EXPORT void xcsCrashPoint(const char *name) KJM_NOEXCEPT;
/* 1 when the fail point is armed (and, with KJM_CRASH_ONCE, this is its first meeting); else 0. */
KJM_EXPORT int xcsFailPoint(const char *name) KJM_NOEXCEPT;
#endif

KJM_END_C

#if defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS
#define KJM_CRASH_POINT(name) xcsCrashPoint(name)
#define KJM_FAIL_POINT(name) (xcsFailPoint(name) != 0)
#else
#define KJM_CRASH_POINT(name) ((void)0)
#define KJM_FAIL_POINT(name) 0
#endif

#endif
