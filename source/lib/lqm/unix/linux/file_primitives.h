/*
 * The operating-system primitives of the object file layer (and of the log
 * manager's directories): every file and directory call of the persistence
 * layer, each with one fixed mapping of errno onto the system's codes. A
 * mapping marked "report" in the source writes a first-failure report
 * (component 1, the primitive's function number, reason 0x20006119, "Rc=%d
 * from %s" and the system's text) before returning.
 *
 * The primitives take a file control or a path; they keep no state of their
 * own except the test override of the file-system type.
 */
#ifndef LQM_UNIX_LINUX_FILE_PRIMITIVES_H
#define LQM_UNIX_LINUX_FILE_PRIMITIVES_H

#include "lqm/catalogue/object_files.h"

KJM_BEGIN_C

#define adiREPLACEMENT_SUFFIX ".new" /* as long as the ".bak" every name leaves room for */

/* ftruncate to size: 0; 0x20800808 (EFBIG, ENOSPC); 0x20800893. */
KJM_EXPORT ReturnCode adiSetFSize(FileControl *ctl, uint32_t size) KJM_NOEXCEPT;
/* Creates ctl->OSName read-write, mode 0770, truncating (replace 1) or exclusive. */
KJM_EXPORT ReturnCode adiCreateFile(FileControl *ctl, uint32_t replace) KJM_NOEXCEPT;
/* Removes a file; a missing one is no error. */
KJM_EXPORT ReturnCode adiDeleteFile(const char *path) KJM_NOEXCEPT;
/* Whether a path exists: 0, or 0x20007001. */
KJM_EXPORT ReturnCode adiCheckLocation(const char *path) KJM_NOEXCEPT;
/* fsync. */
KJM_EXPORT ReturnCode adiForceFile(FileControl *ctl) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode adiOpenFile(FileControl *ctl) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode adiCloseFile(FileControl *ctl) KJM_NOEXCEPT;
/* Reads length bytes at offset (flags adhNO_POSITION, adhSHORT_READ); *readLength the count. */
KJM_EXPORT ReturnCode adiReadFile(FileControl *ctl, uint32_t flags, void *buffer, uint32_t offset, uint32_t length,
                                  uint32_t *readLength) KJM_NOEXCEPT;
/* Writes count buffers back to back from offset. */
KJM_EXPORT ReturnCode adiWriteFile(FileControl *ctl, uint32_t flags, uint32_t offset, uint32_t count,
                                   const void *const *buffers, const uint32_t *lengths) KJM_NOEXCEPT;
/* 0 a regular file; 0x20807412 missing or not regular; 0x20800FA8 name too long for its directory. */
KJM_EXPORT ReturnCode adiCheckFile(const char *path) KJM_NOEXCEPT;
/* mkdir 0770 (an existing empty directory is accepted), then chmod 0770. */
KJM_EXPORT ReturnCode adiCreateDir(const char *path) KJM_NOEXCEPT;
/* rmdir: 0; 0x20807410 not empty. */
KJM_EXPORT ReturnCode adiDeleteDir(const char *path) KJM_NOEXCEPT;
/* Whether the directory holding path lies on a local file system: 0, or 0x20007001. */
KJM_EXPORT ReturnCode adiCheckPath(const char *path) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode adiCheckPathIsLocal(const char *path) KJM_NOEXCEPT;
/* 0 when the directory holds nothing but ".", ".." and "lost+found"; 0x7041 otherwise. */
KJM_EXPORT ReturnCode adiCheckForEmptyDirectory(const char *path) KJM_NOEXCEPT;
/* Syncs the directory that holds path, so that an entry made or removed in it is durable. */
KJM_EXPORT ReturnCode adiSyncParentDir(const char *path) KJM_NOEXCEPT;
/*
 * Replaces the whole file at path by the buffers, so that a crash or a power
 * cut at any moment leaves the old contents or the new, never a mix: they go
 * to path + adiREPLACEMENT_SUFFIX, which is synced and then renamed over the
 * file, and the directory is synced. A replacement left by a crash before its
 * rename is overwritten by the next one. 0, 0x20800808 (no space) or
 * 0x20800893 with a report.
 */
KJM_EXPORT ReturnCode adiReplaceFile(const char *path, uint32_t count, const void *const *buffers,
                                     const uint32_t *lengths) KJM_NOEXCEPT;
/* Removes the replacement a crash left of the file at path, if there is one. */
KJM_EXPORT ReturnCode adiRemoveReplacement(const char *path) KJM_NOEXCEPT;

/*
 * For tests: the file-system type adiCheckPath sees instead of the real one
 * (statfs f_type), 0 to see the real one again.
 */
KJM_EXPORT void adiOverrideFileSystemType(int64_t type) KJM_NOEXCEPT;
/* For tests: the file-name limit adiCheckFile sees instead of the directory's, 0 for the real one. */
KJM_EXPORT void adiOverrideNameMax(int64_t limit) KJM_NOEXCEPT;

KJM_END_C

#endif
