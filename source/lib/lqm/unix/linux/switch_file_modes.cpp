/*
 * The file check of XA switch loading (switch_loading.h): the mode of the
 * file a switch name resolves to, following links as the loader does.
 */
#include <sys/stat.h>

#include "lqm/coordinator/switch_loading.h"

extern "C" int tmsFileWritableByOthers(const char *path) noexcept {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ? 1 : 0;
}
