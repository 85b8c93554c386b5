/*
 * Channel processes and job control. Programs that run channels (runkjchi,
 * runkjlsr, runkjchl) begin with cccJobStart and end with cccJobEnd; a
 * process that runs channels as threads also runs a job monitor thread on
 * its job pipe (unix/linux/job_pipe.h), through which other processes end one
 * of its channel threads, ask a listener for its record, or end the process.
 *
 * JobRequest (12 bytes, native byte order); a reply is its first 8 bytes, a
 * query answer those 8 and a 224-byte listener record (232 in all):
 *   offset size
 *        0    2  length of the message in bytes, written by the sender
 *        2    2  type
 *        4    4  value: 0 in a request; the result in a reply
 *        8    4  argument: the thread number for type 1
 *
 *   request                 reply
 *   1 end a channel thread  2, 0 when the thread was told to end, else 0x20009550
 *   3 query                 the query function answers itself; else 4 with 0x20809701
 *   5 end the process       6 with 0, then the process ends with exit code 4
 *   any other               the same type with 0x20809700
 *
 * Every request is served only for root, the process's own user or the
 * product user, as the kernel names the sender; anyone else's connection is
 * closed unanswered.
 *
 * A channel thread is ended cooperatively: it registers its conversation's
 * socket (cccAddChannelThread), and request 1 sets its stop flag and shuts the
 * socket down, so that the thread's next receive or send fails and it leaves
 * through its own end steps with its locks and its status entry in order.
 *
 * Records owned: the registry of channel threads and the monitor's query
 * function (process-wide, under one mutex). Nothing is shared with other
 * processes but the status table, which rrxReleaseRQMResource changes under
 * its own lock (status/channel_status_table.h).
 */
#ifndef REMOTE_PROCESS_JOB_CONTROL_H
#define REMOTE_PROCESS_JOB_CONTROL_H

#include <stdint.h>

#include "work_area/channel_work_area.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define cccJOB_END_THREAD 1
#define cccJOB_END_THREAD_REPLY 2
#define cccJOB_QUERY 3
#define cccJOB_QUERY_REPLY 4
#define cccJOB_END_PROCESS 5
#define cccJOB_END_PROCESS_REPLY 6
#define cccJOB_REPLY_LENGTH 8
#define cccJOB_PROCESS_EXIT 4
/* A query answer: the reply and the listener record. */
#define cccJOB_QUERY_ANSWER_LENGTH 232

typedef struct JobRequest {
  uint16_t Length;
  uint16_t Type;
  int32_t Value;
  int32_t Argument;
} JobRequest;

/* cccJobStart's monitor flag: start the job-control monitor thread. */
#define cccJOB_MONITOR 1

/*
 * The monitor's answer to a query (type 3), on the connection itself: 0 when
 * it answered, else the monitor answers 4 with 0x20809701.
 */
typedef ReturnCode (*cccJobQueryFn)(int socket, const JobRequest *request);

/*
 * Prepares a channel process: clears the error record, checks the user,
 * reads the machine's queue manager details, joins the common services; then
 * the banner (banner non-zero), the exit handler and, with monitor
 * cccJOB_MONITOR, the job monitor with the query function (or none). The
 * initialisation's result; a failure is recorded.
 */
KJM_EXPORT ReturnCode cccJobStartWith(const char *program, int32_t monitor, ChannelErrorRecord *error,
                                      int32_t banner, cccJobQueryFn query) KJM_NOEXCEPT;
/* cccJobStartWith with the banner and no query function. */
KJM_EXPORT ReturnCode cccJobStart(const char *program, int32_t monitor, ChannelErrorRecord *error) KJM_NOEXCEPT;
/*
 * Releases what the process held in the status table and returns the exit
 * code: 0 below 0x1000000, 10 for a warning, 20 otherwise.
 */
KJM_EXPORT int32_t cccJobEnd(const char *program, ReturnCode code) KJM_NOEXCEPT;
/* At process exit: the status table's release of mode 1 and the end of the common services. */
KJM_EXPORT void cccExitHandler(void) KJM_NOEXCEPT;
/*
 * Ends a channel's agent: owner is the process of the entry (with its start
 * time, so that a reused id is never hit) and its thread. An agent that is a
 * thread of a process is ended through that process's job pipe (the reply's
 * value), an agent that is a process is killed (0). 0x20009550 when the agent
 * cannot be reached.
 */
KJM_EXPORT ReturnCode cccJobKill(int32_t pid, uint64_t startTime, int32_t thread, int32_t throughPipe,
                                 ChannelWorkArea *wa) KJM_NOEXCEPT;

/* The requester's side of the job pipe: 0 or the errno; a receive 0, 1 (too short or too long) or -1. */
KJM_EXPORT int32_t cccProcessConnect(int32_t pid, int *socket) KJM_NOEXCEPT;
KJM_EXPORT void cccProcessDisconnect(int socket) KJM_NOEXCEPT;
KJM_EXPORT int32_t cccProcessSend(int socket, void *message, uint16_t length, int32_t *count) KJM_NOEXCEPT;
KJM_EXPORT int32_t cccProcessReceive(int socket, void *buffer, uint32_t capacity, int32_t *count) KJM_NOEXCEPT;

/*
 * The registry of channel threads: a thread that runs a channel registers the
 * socket of its conversation; a request to end it shuts that socket down and
 * sets the flag cccChannelThreadEnding reads. The registry keeps a duplicate
 * of the descriptor, so the thread may close its own at any time; it lets
 * go of it when the thread removes itself.
 */
KJM_EXPORT ReturnCode cccAddChannelThread(int socket) KJM_NOEXCEPT;
KJM_EXPORT void cccRemoveChannelThread(void) KJM_NOEXCEPT;
/* 1 once the calling thread was asked to end. */
KJM_EXPORT int32_t cccChannelThreadEnding(void) KJM_NOEXCEPT;
/* Ends the channel thread of that number in this process: 0, or 0x20009550 when none is registered. */
KJM_EXPORT ReturnCode cccEndChannelThread(int32_t thread) KJM_NOEXCEPT;
/* Asks every channel thread registered in this process to end, as cccEndChannelThread; how many. */
KJM_EXPORT int32_t cccEndChannelThreads(void) KJM_NOEXCEPT;

/*
 * What the process holds in the status table: mode 0 at job end, 1 at process
 * exit (its initiator slots cleared, its entries freed or, when retrying,
 * stopped, starting, initializing or waiting to restart, only made inactive),
 * 2 after one thread was ended (that thread's entry asked to stop; the lock is
 * not taken).
 */
KJM_EXPORT ReturnCode rrxReleaseRQMResource(int32_t mode, int32_t thread) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(JobRequest) == 12 && offsetof(JobRequest, Type) == 2 && offsetof(JobRequest, Value) == 4 &&
                  offsetof(JobRequest, Argument) == 8,
              "the job request");
#endif

#endif
