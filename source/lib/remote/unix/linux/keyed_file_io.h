/*
 * The file calls of the channels' keyed record files: positioned reads and
 * writes, forcing, the change lock and the creation of a new file. Every write,
 * sync, open, close and removal goes through the durable-file calls
 * (durable_files.h), so that the crash tests see each one.
 *
 * Each returns 0, rflRC_SHORT_READ for a read that found fewer bytes than asked,
 * or the operating-system error number. Nothing here keeps state.
 */
#ifndef REMOTE_UNIX_LINUX_KEYED_FILE_IO_H
#define REMOTE_UNIX_LINUX_KEYED_FILE_IO_H

#include <stddef.h>
#include <stdint.h>

#include "xcs_types.h"

KJM_BEGIN_C

/* Opens for reading and writing (update 1) or reading: the descriptor, or -1 with errno. */
KJM_EXPORT int rfxOpen(const char *path, int update) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxClose(int fd) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxReadAt(int fd, int64_t offset, void *buffer, size_t length) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxWriteAt(int fd, int64_t offset, const void *buffer, size_t length) KJM_NOEXCEPT;
/* Two buffers written back to back from offset in one call. */
KJM_EXPORT ReturnCode rfxWrite2At(int fd, int64_t offset, const void *first, size_t firstLength,
                                  const void *second, size_t secondLength) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxSync(int fd) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxFileSize(int fd, int64_t *size) KJM_NOEXCEPT;
/* The exclusive change lock of the open file description (waits), and its release. */
KJM_EXPORT ReturnCode rfxLock(int fd) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxUnlock(int fd) KJM_NOEXCEPT;
/*
 * Makes path, when it does not exist, holding these bytes: mode 0660, the group kjm
 * when it exists (a failure to give it is ignored). The bytes are written and forced
 * under a private name first and linked into place, so the file appears whole or not
 * at all; the directory is forced. A file made meanwhile by another process is kept.
 */
KJM_EXPORT ReturnCode rfxCreate(const char *path, const void *content, size_t length) KJM_NOEXCEPT;

/*
 * Reads a key file: a regular file of exactly length bytes. 0; ENOENT, EACCES and the
 * other errors of open; EINVAL for a file of another size or kind.
 */
KJM_EXPORT ReturnCode rfxReadKeyFile(const char *path, uint8_t *key, size_t length) KJM_NOEXCEPT;

KJM_END_C

#endif
