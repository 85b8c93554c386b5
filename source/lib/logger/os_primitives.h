/*
 * The logger's operating-system layer (the sqlo operations): files and
 * directories, processes and signals, System V message queues and the
 * clock. The logger reaches the system only through these; the Linux
 * implementation is in unix/linux. Every file the log writes goes through
 * sqloopenp, sqlowrite, sqloseek, sqlobufreset and sqloclose, so a test
 * build can put a layer of its own (a "durable image" that keeps only what
 * was synced) beneath these few calls.
 *
 * Each operation turns errno into the logger's codes through one of two
 * fixed tables (sqlocvterr: table A, sqloderr: table B); an errno a table
 * does not list gives a first-failure report (sqlouerr) and 0x20806716.
 * No operation retries a failed call except interrupted waits and receives,
 * and none keeps state across a failure.
 *
 * Paths are at most 1023 characters; a longer one is refused with
 * 0x20806819 (hrcE_SQLO_PATH), never cut.
 */
#ifndef LOGGER_OS_PRIMITIVES_H
#define LOGGER_OS_PRIMITIVES_H

#include <sys/types.h>

#include "xcs_types.h"

KJM_BEGIN_C

#define sqloMAX_PATH 1024u      /* with the terminator */
#define sqloMAX_NAME 256u       /* a directory entry's name, with the terminator */

/* Open flags of sqloopenp: disposition (bits 0-1), access (bits 2-3), sync. */
#define sqloOPEN_EXISTING 0x0u
#define sqloCREATE_NEW 0x1u      /* O_CREAT | O_EXCL */
#define sqloCREATE_REPLACE 0x2u  /* O_CREAT | O_TRUNC; result 1 when it existed */
#define sqloOPEN_OR_CREATE 0x3u  /* O_CREAT; result 1 when it existed */
#define sqloREAD_ONLY 0x4u
#define sqloWRITE_ONLY 0x8u
#define sqloREAD_WRITE 0xCu
#define sqloSYNC 0x40u           /* O_DSYNC: a write returns once its data is on disk */
#define sqloFILE_EXISTED 1u

/* Seek origins. */
#define sqloSEEK_SET 0u
#define sqloSEEK_CUR 1u
#define sqloSEEK_END 2u

/* SqloQueueHandle: u32 key (0: private or opened by identifier), i32 queue identifier. */
typedef struct SqloQueueHandle {
  uint32_t Key;
  int32_t Id;
} SqloQueueHandle;

#define sqloQUEUE_NAME_LENGTH 17u /* 16 characters and the terminator */

/* sqlorque2 options */
#define sqloQUE_NO_WAIT 0x02u
#define sqloQUE_TRUNCATE 0x04u
#define sqloQUE_FIFO 0x10u
#define sqloQUE_PRIORITY 0x20u
#define sqloQUE_SIGNALED 0x40u
/* In sqlowque's priority word: fail with 0x20806833 instead of waiting on a full queue. */
#define sqloQUE_SEND_NO_WAIT 0x100u

/* One found directory entry; the search fills Size, Allocated, NameLength and Name. */
typedef struct SqloFindEntry {
  uint8_t DateTime[16];
  uint32_t Size;
  uint32_t Allocated;
  uint32_t Attributes;
  uint8_t NameLength;
  char Name[sqloMAX_NAME];
} SqloFindEntry;

/* The state of one directory search (private storage of the searching process). */
typedef struct SqloFindHandle SqloFindHandle;

/* sqlowchd's result: termination code and exit code. */
typedef struct SqloChildResult {
  int32_t Termination; /* 0 normal end; 0x100 SIGBUS/SIGPWR; 0x101 other signal or stopped; 0x102 SIGKILL/SIGSTOP/SIGCONT */
  int32_t ExitCode;
} SqloChildResult;

/* sqlogpid's record. */
typedef struct SqloPidRecord {
  int32_t Pid;
  int32_t ParentPid; /* -1 when the parent is init */
  int32_t Zero;
} SqloPidRecord;

typedef void (*sqloSignalHandler)(int signal);

/* ---- error conversion (untraced) ---- */
KJM_EXPORT ReturnCode sqloerr(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlocvterr(int error) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqloderr(uint16_t functionIndex, int error) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlouerr(uint16_t functionIndex, uint32_t probe, uint32_t data) KJM_NOEXCEPT;

/* ---- files ---- */
/* 0, or 1 when dispositions 2 and 3 found the file there; *fd -1 on failure.
   A created file gets exactly mode when it is nonzero (0666 less the umask when 0). */
KJM_EXPORT ReturnCode sqloopenp(const char *path, uint32_t flags, uint32_t mode, int32_t *fd) KJM_NOEXCEPT;
/* fsync then close; a failed flush with EIO still closes and gives 0x20806826. */
KJM_EXPORT ReturnCode sqloclose(int32_t fd) KJM_NOEXCEPT;
/* fsync. */
KJM_EXPORT ReturnCode sqlobufreset(int32_t fd) KJM_NOEXCEPT;
/* fdatasync: the data written through any descriptor of the file reaches the disk. */
KJM_EXPORT ReturnCode sqlodatasync(int32_t fd) KJM_NOEXCEPT;
/* Opens path read-write without O_DSYNC, only when it is the file that like is
   open on (same device and inode); 0x20806823 when it is not or is missing. */
KJM_EXPORT ReturnCode sqloopensame(const char *path, int32_t like, int32_t *fd) KJM_NOEXCEPT;
/* 0 when exactly length bytes came, 0x20806821 when fewer; count optional. */
KJM_EXPORT ReturnCode sqloread(int32_t fd, void *buffer, uint32_t length, int32_t *count) KJM_NOEXCEPT;
/* A short write gives 0x20806824; count optional. */
KJM_EXPORT ReturnCode sqlowrite(int32_t fd, const void *buffer, uint32_t length, int32_t *count) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqloseek(int32_t fd, int32_t offset, uint32_t origin, int32_t *position) KJM_NOEXCEPT;
/* As sqloseek; a target beyond the end grows the file with zero bytes. */
KJM_EXPORT ReturnCode sqlochgfileptr(int32_t fd, int32_t offset, uint32_t origin, int32_t *position) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlonewsize(int32_t fd, uint32_t size) KJM_NOEXCEPT;
/* kind 1 exclusive, 2 shared, 3 unlock; mode must be 1; never waits. */
KJM_EXPORT ReturnCode sqloflock(int32_t fd, uint8_t kind, uint8_t mode) KJM_NOEXCEPT;
/* "/dev/null" is never deleted; a directory gives 0x20806820, a file with
   other hard links 0x20806807; a symbolic link is removed itself, never followed. */
KJM_EXPORT ReturnCode sqlodelete(const char *path) KJM_NOEXCEPT;
/* 1 when the target existed (nothing moved). */
KJM_EXPORT ReturnCode sqlomove(const char *source, const char *target) KJM_NOEXCEPT;
/* Syncs a directory, so that files created, renamed or removed in it stay so
   after a crash. */
KJM_EXPORT ReturnCode sqlosyncdir(const char *path) KJM_NOEXCEPT;
/* Sets the process umask to 077: for single-threaded programs at their start only. */
KJM_EXPORT ReturnCode sqloumask(void) KJM_NOEXCEPT;

/* ---- directories and names ---- */
/* A nonzero mode applies exactly (the directory is changed to it after mkdir). */
KJM_EXPORT ReturnCode sqlomkdirp(const char *path, uint32_t mode) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlormdir(const char *path) KJM_NOEXCEPT;
/* Removes the directory and everything in it, deepest first; links are removed, not followed. */
KJM_EXPORT ReturnCode sqlodeletedir(const char *path) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlofindf(const char *pattern, SqloFindHandle **handle, SqloFindEntry *entries,
                                uint32_t *count) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlofindn(SqloFindHandle *handle, SqloFindEntry *entries, uint32_t *count) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlofindclose(SqloFindHandle *handle) KJM_NOEXCEPT;
/* 1 when the name matches the pattern ('*' only; exact case when the flag is nonzero). */
KJM_EXPORT int sqlopmatch(const char *pattern, const char *name, uint32_t exactCase) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlosearchpath(uint32_t mode, const char *pathList, const char *file, char *out,
                                     uint32_t outSize) KJM_NOEXCEPT;
/* Changes the process's directory: for single-threaded programs only; the logger never calls it. */
KJM_EXPORT ReturnCode sqlochdir(uint32_t unused, const char *path) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqloqcurdrvdir(uint32_t unused, char *buffer, uint32_t *length) KJM_NOEXCEPT;
/* The absolute form of a directory path (resolved without changing directory). */
KJM_EXPORT ReturnCode sqloqualifydir(const char *path, char *buffer, uint32_t *length) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqloqcurdrvname(char *drive, int32_t *number) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlogdev(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlopathsyntax(const char *path) KJM_NOEXCEPT;

/* ---- processes and signals ---- */
/* Mode 6 runs the program and waits for it (result in *child); others start it. */
KJM_EXPORT ReturnCode sqloexec2(const char *program, const char *arguments, const char *environment,
                                uint32_t mode, uint32_t unused1, uint32_t unused2, pid_t *pid,
                                SqloChildResult *child) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqloexecs(const char *program, const char *arguments, const char *environment,
                                int32_t queueId, pid_t *pid) KJM_NOEXCEPT;
/* Mode 4 starts the program detached (pid 0); other modes give its process id. */
KJM_EXPORT ReturnCode sqloexec(const char *program, const char *arguments, const char *environment,
                               uint32_t mode, uint32_t unused1, uint32_t unused2, pid_t *pid) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlowchd(pid_t pid, SqloChildResult *child) KJM_NOEXCEPT;
KJM_EXPORT void sqloexit(int32_t kind, int32_t status) KJM_NOEXCEPT __attribute__((noreturn));
KJM_EXPORT ReturnCode sqlogpid(SqloPidRecord *record) KJM_NOEXCEPT;
KJM_EXPORT pid_t sqlogetmypid(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlohsig(int signal, sqloSignalHandler handler, sqloSignalHandler *previous) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqloGroupSignals(uint32_t group, sqloSignalHandler handler) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlorest(uint32_t seconds) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlossig(int signal, pid_t pid) KJM_NOEXCEPT;

/* ---- System V message queues ---- */
/* An empty name creates a private queue and receives its decimal identifier. */
KJM_EXPORT ReturnCode sqloique(SqloQueueHandle *handle, char name[sqloQUEUE_NAME_LENGTH]) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlooque(SqloQueueHandle *handle, const char *name, uint32_t access) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlocque(SqloQueueHandle *handle) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlodque(SqloQueueHandle *handle) KJM_NOEXCEPT;
/* The buffer is a u32 length word and the text; the word is restored after the send. */
KJM_EXPORT ReturnCode sqlowque(SqloQueueHandle *handle, void *buffer, uint32_t priority) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlorque2(SqloQueueHandle *handle, void *buffer, uint32_t options, int32_t timeout) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqloqque(SqloQueueHandle *handle, uint32_t *count) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqloaque(SqloQueueHandle *handle, uint32_t uid, uint32_t mode) KJM_NOEXCEPT;
KJM_EXPORT uint32_t sqlogkey(const char *name) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlogname(const char *prefix, uint32_t length, char *out) KJM_NOEXCEPT;

/* ---- time ---- */
KJM_EXPORT ReturnCode sqlogmt(uint32_t *seconds) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
static_assert(sizeof(SqloQueueHandle) == 8, "SqloQueueHandle is 8 bytes");
#endif

#endif
