/*
 * The file calls of the queue manager's durable files (log control file and
 * extents, checkpoint, catalogue, object and queue files): the logger's file
 * primitives (sqlo*) and the object file layer's (adi*) make every open,
 * write, truncate, sync, close, create, rename and removal through these,
 * and through nothing else.
 *
 * In a production build each is the system call itself, inline. In a test
 * build (the CMake option KJM_CRASH_POINTS, as for the crash points) they
 * can keep a "durable image": with KJM_DURABLE_JOURNAL naming a directory,
 * every call on a path under KJM_DURABLE_ROOT (or on a descriptor opened
 * there) is appended to a journal in that directory, one file per process
 * ("<pid>.jnl"), records numbered across processes by the counter in its
 * file "counter". A test that stops the processes with SIGKILL replays the
 * journals (tests/crash) to learn what a power cut at that moment would
 * have left: only data written with O_DSYNC, data a file sync covered, and
 * directory entries a sync of their directory covered; of the rest any
 * subset, and any 512-byte sector of a write not yet covered.
 *
 * The journal only has to outlive the process, not the machine: a simulated
 * cut never loses the page cache, so records are written plainly, each in
 * one write to the process's own file (a record cut short by the kill can
 * only be a file's last).
 *
 * Variables (read once per process, at its first call):
 *   KJM_DURABLE_JOURNAL  the journal directory; unset: nothing is recorded
 *   KJM_DURABLE_ROOT     the absolute directory whose tree is recorded
 *   KJM_DURABLE_CUT      n: the call whose record is the n-th of the run or
 *                        a later one ends the process group with SIGKILL:
 *                        a write before its system call or just after it,
 *                        any other call once its system call has returned
 *   KJM_DURABLE_SKIP     a name pattern ('*' any run): syncs of files and
 *                        directories of that name, O_DSYNC included, are
 *                        made but not recorded, as if the code skipped them
 *                        (a broken variant the harness must catch)
 * Paths are recorded only when absolute; inodes identify files, so the root
 * lies on one file system.
 */
#ifndef DURABLE_FILES_H
#define DURABLE_FILES_H

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include "xcs_types.h"

KJM_BEGIN_C

#define xcsDURABLE_JOURNAL_VARIABLE "KJM_DURABLE_JOURNAL"
#define xcsDURABLE_ROOT_VARIABLE "KJM_DURABLE_ROOT"
#define xcsDURABLE_CUT_VARIABLE "KJM_DURABLE_CUT"
#define xcsDURABLE_SKIP_VARIABLE "KJM_DURABLE_SKIP"
#define xcsDURABLE_COUNTER_FILE "counter"
#define xcsDURABLE_JOURNAL_SUFFIX ".jnl"

/*
 * DurableRecord, one journal record (48 bytes, then Length - 48 bytes of
 * data), integers in the machine's order:
 *   offset size
 *        0    4  Length: the record with its data
 *        4    2  Kind (xcsDR_*)
 *        6    2  Flags: xcsDRF_DSYNC on a write through an O_DSYNC descriptor
 *        8    8  Sequence: the record's number across every process of the run
 *       16    4  Pid of the recording process
 *       20    4  Serial: pairs a write with its end (per process)
 *       24    8  Inode: the file or directory written, synced, created or removed
 *       32    8  Parent: the directory holding the entry (entry records)
 *       40    8  Value: a write's offset; a truncation's size; a write end's
 *                count (xcsDR_FAILED when it failed); a rename's target directory
 * Data: a write's bytes; an entry record's name; a rename's source name, a
 * NUL and its target name.
 */
typedef struct DurableRecord {
  uint32_t Length;
  uint16_t Kind;
  uint16_t Flags;
  uint64_t Sequence;
  int32_t Pid;
  uint32_t Serial;
  uint64_t Inode;
  uint64_t Parent;
  uint64_t Value;
} DurableRecord;

#define xcsDR_CREATE 1u   /* a file made by an open */
#define xcsDR_TRUNCATE 2u /* O_TRUNC at an open, or ftruncate */
#define xcsDR_WRITE 3u    /* before the write: its offset and bytes */
#define xcsDR_WRITTEN 4u  /* after it: the count written */
#define xcsDR_SYNC 5u     /* fsync or fdatasync of a file or a directory */
#define xcsDR_MKDIR 6u
#define xcsDR_UNLINK 7u
#define xcsDR_RMDIR 8u
#define xcsDR_RENAME 9u
#define xcsDRF_DSYNC 0x1u
#define xcsDR_FAILED 0xFFFFFFFFFFFFFFFFull

#if defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS
/* As the system calls of the same names; errno as they leave it. */
KJM_EXPORT int xcsIoOpen(const char *path, int flags, mode_t mode) KJM_NOEXCEPT;
KJM_EXPORT int xcsIoClose(int fd) KJM_NOEXCEPT;
KJM_EXPORT ssize_t xcsIoWrite(int fd, const void *buffer, size_t length) KJM_NOEXCEPT;
KJM_EXPORT ssize_t xcsIoPwritev(int fd, const struct iovec *iov, int count, off_t offset) KJM_NOEXCEPT;
KJM_EXPORT int xcsIoFtruncate(int fd, off_t size) KJM_NOEXCEPT;
KJM_EXPORT int xcsIoFsync(int fd) KJM_NOEXCEPT;
KJM_EXPORT int xcsIoFdatasync(int fd) KJM_NOEXCEPT;
KJM_EXPORT int xcsIoUnlink(const char *path) KJM_NOEXCEPT;
KJM_EXPORT int xcsIoRename(const char *from, const char *to) KJM_NOEXCEPT;
KJM_EXPORT int xcsIoMkdir(const char *path, mode_t mode) KJM_NOEXCEPT;
KJM_EXPORT int xcsIoRmdir(const char *path) KJM_NOEXCEPT;
#else
static inline int xcsIoOpen(const char *path, int flags, mode_t mode) { return open(path, flags, mode); }
static inline int xcsIoClose(int fd) { return close(fd); }
static inline ssize_t xcsIoWrite(int fd, const void *buffer, size_t length) { return write(fd, buffer, length); }
static inline ssize_t xcsIoPwritev(int fd, const struct iovec *iov, int count, off_t offset) {
  return pwritev(fd, iov, count, offset);
}
static inline int xcsIoFtruncate(int fd, off_t size) { return ftruncate(fd, size); }
static inline int xcsIoFsync(int fd) { return fsync(fd); }
static inline int xcsIoFdatasync(int fd) { return fdatasync(fd); }
static inline int xcsIoUnlink(const char *path) { return unlink(path); }
static inline int xcsIoRename(const char *from, const char *to) { return rename(from, to); }
static inline int xcsIoMkdir(const char *path, mode_t mode) { return mkdir(path, mode); }
static inline int xcsIoRmdir(const char *path) { return rmdir(path); }
#endif

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(DurableRecord) == 48 && offsetof(DurableRecord, Kind) == 4 &&
                  offsetof(DurableRecord, Sequence) == 8 && offsetof(DurableRecord, Pid) == 16 &&
                  offsetof(DurableRecord, Serial) == 20 && offsetof(DurableRecord, Inode) == 24 &&
                  offsetof(DurableRecord, Parent) == 32 && offsetof(DurableRecord, Value) == 40,
              "DurableRecord layout");
#endif

#endif
