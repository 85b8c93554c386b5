/*
 * Key files of a subpool's System V semaphore sets: a set is keyed by xcsFtok
 * of a file of its own in a family directory ("isem", "msem", "esem", "ssem"),
 * and the file records which set it was made for, so that the purge at the
 * subpool's next start removes that set and no other. Internal to libkjmcs.
 *
 * SemaphoreKeyRecord: the whole content of a key file, written by the set's
 * creator once the set exists (16 bytes, the writer's byte order):
 *   offset size
 *        0    4  "XLSK"
 *        4    4  key of the set (i32): xcsFtok of the file with 'S'
 *        8    4  set identifier (i32)
 *       12    4  number of semaphores of the set (u32)
 */
#ifndef SEMAPHORE_KEY_FILES_H
#define SEMAPHORE_KEY_FILES_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#define xllKEY_FILE_EYE "XLSK"

struct SemaphoreKeyRecord {
  char StrucId[4];
  int32_t Key;
  int32_t SemId;
  uint32_t Sems;
};
static_assert(sizeof(SemaphoreKeyRecord) == 16, "the key file's record is 16 bytes");
static_assert(offsetof(SemaphoreKeyRecord, Key) == 4 && offsetof(SemaphoreKeyRecord, SemId) == 8 &&
                  offsetof(SemaphoreKeyRecord, Sems) == 12,
              "offsets of the key file's record");

/*
 * Opens the key file of a new set for writing, created with mode and never
 * through a link. A regular file of this user with one link under the name is
 * used again (emptied); anything else there (a link, a FIFO, another user's
 * file) is removed first. -1 with *error when neither works.
 */
int xllCreateKeyFile(const char *file, mode_t mode, int *error) noexcept;

/* Writes the record of the set made for the open key file: 0 or an error number. */
int xllRecordKeyFile(int fd, int32_t key, int32_t semid, uint32_t sems) noexcept;

/* What a key file leads to. */
enum class xllKeySet {
  NoFile,  /* nothing of the name */
  NotOurs, /* not a key file of this subpool, or a set it did not make: leave the set */
  NoSet,   /* a key file whose set no longer exists */
  Ours,    /* *semid is the set the file was made for */
  Failed,  /* a system call failed: *error */
};

/*
 * The set a key file was made for. The file must be a regular file with one
 * link, its record must name the key its inode gives and the set that key
 * names now, and the set's creator must be the file's owner: a stale file
 * whose key another subpool's set has taken since, and a file or link another
 * user planted, lead to no set.
 */
xllKeySet xllSetOfKeyFile(const char *file, int32_t *key, int *semid, int *error) noexcept;

#endif
