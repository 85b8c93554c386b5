/*
 * Files in directories that every user may write (the errors and trace
 * directories, a subpool's ssem): a name there may already be taken by a file,
 * a symbolic link or a FIFO that another user planted. Internal to libkjmcs.
 */
#ifndef SHARED_DIRECTORY_FILES_H
#define SHARED_DIRECTORY_FILES_H

#include <sys/types.h>

/* Who may own an existing file for it to be used. */
enum class xcsFileOwner {
  Anyone,   /* a file every user's processes write (an error log) */
  UsOrRoot, /* a file of this process's effective user, or of root */
  Us,       /* a file of this process's effective user alone */
};

/*
 * Opens path for writing (flags: O_WRONLY, perhaps O_APPEND), creating it with
 * O_EXCL when the name is free. A name that is taken is used only when it is a
 * regular file with one link (and an owner the rule accepts); it is opened
 * without following a link and without blocking, so a planted link or FIFO
 * neither redirects nor holds the caller. The descriptor is close-on-exec and
 * blocking again. -1 with *error set (EEXIST for a name taken by something
 * refused) when nothing was opened; *created tells whether the file is new.
 */
int xcsOpenInSharedDirectory(const char *path, int flags, mode_t mode, xcsFileOwner owner,
                             bool *created, int *error) noexcept;

#endif
