/*
 * The directory trees of the machine and of each queue manager under a data
 * root R: R/qmgrs/@SYSTEM for the machine-wide subpool, R/qmgrs/D for a queue
 * manager whose directory name (MangledQMDirName, the "Directory" of its
 * kjs.ini stanza) is D, and R/qmgrs/D/@ipcc for its IPC subpool.
 *
 * Directories that other users write (ssem, errors) are world-writable with
 * the sticky bit, so that nobody removes another user's files there; in
 * restricted mode D/ssem is kept to the application group and D/@ipcc/ssem
 * belongs to the product user and that group.
 *
 * A directory name is one path component of at most 48 characters, neither "."
 * nor ".."; any other (as a hand-edited kjs.ini may hold) is refused before a
 * path is built from it. No function follows a symbolic link found inside a
 * queue manager's tree: deleting a tree removes a link, never what it names.
 */
#ifndef DIRECTORY_TREE_H
#define DIRECTORY_TREE_H

#include "xcs_types.h"

KJM_BEGIN_C

#define zutDIR_NAME_LENGTH 48 /* a MangledQMDirName without its terminator */

/* Modes of the tree. */
#define zutMODE_DIRECTORY 0775u
#define zutMODE_SHARED_WRITE 01777u   /* ssem and errors */
#define zutMODE_GROUP_SSEM 01770u     /* D/ssem in restricted mode */
#define zutMODE_GROUP_IPCC_SSEM 03770u /* D/@ipcc/ssem in restricted mode */

/* Finds a free directory name for the queue manager, creates its trees under it
   and returns it in dirName (zutDIR_NAME_LENGTH + 1 bytes). 0, 0x7019 when all
   64 candidates are taken, or the failure of the creation. */
KJM_EXPORT ReturnCode zutCreateMangledDirs(const char *qmName, const char *dataRoot,
                                           char *dirName) KJM_NOEXCEPT;
/* Both trees of a new queue manager; 0x7041 when D exists and is not empty. */
KJM_EXPORT ReturnCode zutCreateQMDirs(const char *dirName, const char *dataRoot) KJM_NOEXCEPT;
/* Completes an existing queue manager tree and its IPC tree; 0 or 0x7019. */
KJM_EXPORT ReturnCode zutAddMangledQMDirs(const char *dirName, const char *dataRoot) KJM_NOEXCEPT;
/* The machine-level tree, each directory made when missing. */
KJM_EXPORT ReturnCode zutEnsureQMDirTree(const char *dataRoot) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zutCreateQMDirTree(const char *dirName, const char *dataRoot,
                                         uint32_t mustBeNew) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zutCreateIPCCDirTree(const char *dirName, const char *dataRoot) KJM_NOEXCEPT;

/* 0; 0x7010 when R/qmgrs/D is missing; 0x7002 (with a report) for a missing subdirectory. */
KJM_EXPORT ReturnCode zutCheckQMDirs(const char *dirName, const char *dataRoot) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zutCheckIPCCDirs(const char *dirName, const char *dataRoot) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zutCheckIfInstalled(const char *dirName, const char *dataRoot) KJM_NOEXCEPT;

/* Deletes the trees (and first extraDirectory with its contents when it is
   given, a path ending in "/"); goes on after a failure and returns the last one. */
KJM_EXPORT ReturnCode zutDeleteQMDirs(const char *dirName, const char *dataRoot,
                                      const char *extraDirectory) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zutDeleteQMDirTree(const char *dirName, const char *dataRoot) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zutDeleteIPCCDirTree(const char *dirName, const char *dataRoot) KJM_NOEXCEPT;

/* R/qmgrs/D into path (length bytes): 0, or 0x7019 when it does not fit or the
   directory name is not one. */
KJM_EXPORT ReturnCode zutCreateRootDirName(const char *dataRoot, const char *dirName, char *path,
                                           uint32_t length) KJM_NOEXCEPT;
/* Restricted mode: D/ssem and D/@ipcc/ssem for the application group, the
   latter owned by the product user. 0, or 2195 with a report. */
KJM_EXPORT ReturnCode zutSetGroupId(const char *qmDirectoryPath, const char *group) KJM_NOEXCEPT;

/* A directory as the file system knows it: its device and inode numbers. */
typedef struct zutDirectoryIdentity {
  uint64_t Device;
  uint64_t Inode;
} zutDirectoryIdentity;
/* The directories of a queue manager's tree that restricted mode changes:
   D, D/ssem, D/@ipcc and D/@ipcc/ssem. */
typedef struct zutGroupTreeIdentity {
  zutDirectoryIdentity Root;
  zutDirectoryIdentity Ssem;
  zutDirectoryIdentity Ipcc;
  zutDirectoryIdentity IpccSsem;
} zutGroupTreeIdentity;
/* The identities of those directories of the tree at qmDirectoryPath, each
   reached without following a link. 0, or 0x7019. */
KJM_EXPORT ReturnCode zutIdentifyGroupTree(const char *qmDirectoryPath,
                                           zutGroupTreeIdentity *identity) KJM_NOEXCEPT;
/*
 * zutSetGroupId for a privileged caller: each directory is reached without
 * following a link and changed through its own descriptor, and, when made is
 * given, only when it is still the directory of that identity (the one this
 * process made); anything else is reported and nothing more is changed. 0 or
 * 2195.
 */
KJM_EXPORT ReturnCode zutSetGroupIdOfTree(const char *qmDirectoryPath, const char *group,
                                          const zutGroupTreeIdentity *made) KJM_NOEXCEPT;

/* Directory primitives. */
/* 0 when the path exists (any kind), else zrcS_MISSING_DIRECTORY. */
KJM_EXPORT ReturnCode zutCheckDirectory(const char *path) KJM_NOEXCEPT;
/* Makes the directory (mode 0775); an existing one only when it is empty: 0x7041
   otherwise; 0x7019 with a report for other failures. */
KJM_EXPORT ReturnCode zutCreateDirectory(const char *path) KJM_NOEXCEPT;
/* Empties and removes the directory; a symbolic link in its place is removed,
   not followed. 0 or 0x7021. */
KJM_EXPORT ReturnCode zutDeleteDirectory(const char *path) KJM_NOEXCEPT;
/* Removes everything in the directory, following no link; a missing directory
   counts as empty. 0 or 0x7021. */
KJM_EXPORT ReturnCode zutEmptyDirectory(const char *path) KJM_NOEXCEPT;
/* 0 when it holds only ".", ".." and perhaps "lost+found", else 0x7041. */
KJM_EXPORT ReturnCode zutCheckForEmptyDirectory(const char *path) KJM_NOEXCEPT;

/* Internal to the tree code (Linux layer). */
/* Gives the directory the mode; 0, or 0x7019 with a report naming "chmod" under fid. */
ReturnCode zutiSetDirectoryMode(const char *path, uint32_t mode, FunctionId fid,
                                uint32_t probe) KJM_NOEXCEPT;
/*
 * Makes the directory of a new tree (mode 0775). One that exists is taken over
 * only with takeOverEmpty and only when empty (a mount point's); *made says
 * whether this call made it. 0; 0x7041 when it exists otherwise; 0x7019 with a
 * report for other failures. Two creations of one tree at once meet here:
 * exactly one of them makes each directory.
 */
ReturnCode zutiCreateNewDirectory(const char *path, uint32_t takeOverEmpty, uint32_t *made) KJM_NOEXCEPT;
/* Deletes base/relative with its contents, following no link at or below base. */
ReturnCode zutiDeleteBelow(const char *base, const char *relative) KJM_NOEXCEPT;

KJM_END_C

#endif
