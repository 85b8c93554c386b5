/*
 * The few file-system calls of the authority files that the stanza-file
 * services do not make (unix/linux/file_system.cpp).
 */
#ifndef OAM_FILE_SYSTEM_H
#define OAM_FILE_SYSTEM_H

#include <cstdio>

/* Removes the file and syncs its directory: 0, or the error number (ENOENT when there was none). */
int zfuRemoveFile(const char *path);
bool zfuFileExists(const char *path);
/* Owner and group read and write, nothing for others: 0 or the error number. */
int zfuRestrictMode(FILE *file);

#endif
