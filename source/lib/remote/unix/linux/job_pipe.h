/*
 * The job pipe as this machine carries it: a Unix-domain stream socket in the
 * abstract namespace, named from the serving process's id, so that there is
 * no file for anyone to plant, link or remove. Anybody may connect to an
 * abstract name, so both ends ask the kernel who is at the other end
 * (SO_PEERCRED): the server serves only root, its own user and the product
 * user "kjm"; the client talks only to the process it meant to reach, so a
 * stranger who bound the name first answers nothing.
 *
 * No state beyond the product user's id, looked up once; no locks; nothing
 * outlives the process (the kernel frees an abstract name with its socket).
 */
#ifndef REMOTE_UNIX_LINUX_JOB_PIPE_H
#define REMOTE_UNIX_LINUX_JOB_PIPE_H

#include <stdint.h>

#include "xcs_types.h"

KJM_BEGIN_C

/* The longest job-pipe name, as the process-wide field keeps it. */
#define rrlJOB_PIPE_NAME_LENGTH 50

/* The job pipe's name for a process id (without the abstract namespace's leading zero byte). */
KJM_EXPORT void rrlJobPipeName(int32_t pid, char name[rrlJOB_PIPE_NAME_LENGTH]) KJM_NOEXCEPT;
/* A listening socket on this process's job pipe (backlog 5) in *fd: 0 or the errno; *step names the failing call. */
KJM_EXPORT int rrlJobPipeListen(int *fd, const char **step) KJM_NOEXCEPT;
/* One connection, repeated while interrupted: 0 or the errno. */
KJM_EXPORT int rrlJobPipeAccept(int listenFd, int *fd) KJM_NOEXCEPT;
/*
 * Connects to the job pipe of that process and checks that the process itself
 * answers: 0, or the errno (EPERM when another process holds the name).
 */
KJM_EXPORT int rrlJobPipeConnect(int32_t pid, int *fd, const char **step) KJM_NOEXCEPT;
/* 1 when the peer of a connected socket is root, this process's user or the product user. */
KJM_EXPORT int rrlJobPeerAllowed(int fd, uint32_t *uid) KJM_NOEXCEPT;
/* Exactly count bytes, repeating interrupted calls: count, or -1 at end of file or error (errno kept). */
KJM_EXPORT int32_t rrlReadn(int fd, void *buffer, uint32_t count) KJM_NOEXCEPT;
KJM_EXPORT int32_t rrlWriten(int fd, const void *buffer, uint32_t count) KJM_NOEXCEPT;
KJM_EXPORT void rrlJobPipeClose(int fd) KJM_NOEXCEPT;
/*
 * Ends both directions of a connected socket without lingering, so that its
 * reader and its partner see the end at once; whoever closes it last resets it.
 */
KJM_EXPORT void rrlShutdownSocket(int fd) KJM_NOEXCEPT;
/* A second descriptor of the same socket (close-on-exec), or -1. */
KJM_EXPORT int rrlDuplicateSocket(int fd) KJM_NOEXCEPT;

KJM_END_C

#endif
