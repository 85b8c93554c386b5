/*
 * The object file layer: the one place of the persistence layer that touches
 * files. Every object (queue, process definition, namelist, scratch pad, the
 * queue-manager object, the authority admin object, the catalogue) lives in
 * one file below the queue manager's data directory, named by an
 * ObjectFileHandle; each connection keeps up to 100 of them open in its own
 * cache of file controls, reused least recently used first, with the file
 * position remembered so that sequential transfers need no positioning.
 *
 * ObjectFileHandle ("ADHA", 324 bytes; built by the callers, kept in shared
 * memory for the catalogue file and inside each queue's QHandle):
 *   offset size
 *        0    4  "ADHA"
 *        4    4  version: 1 (the store marks its own handle built with 8)
 *        8    4  0
 *       12  129  file: path below the directory, NUL-terminated (128 characters at most)
 *      141  129  directory, NUL-terminated; empty: the location of the global block
 *      270    2  0
 *      272    8  QID of the object: the key of the file-control cache
 *      280   44  HQC, null (set by every builder)
 *
 * FileControl ("ADIF", 160 bytes; 100 of them after a use clock in each
 * connection's DapThreadAnchor):
 *        0    4  "ADIF"
 *        4    4  state: 1 free, 2 open
 *        8    4  position the layer believes the file is at; 0xFFFFFFFF unknown
 *       12    4  last-use stamp (a value of the use clock)
 *       16    4  file descriptor
 *       20    8  QID of the open file
 *       28  132  operating-system path: directory "/" file, NUL-terminated
 *
 * FileLayerGlobal ("ADIG", 212 bytes, one per queue manager in the QueueSet;
 * its handle in the session area):
 *        0    4  "ADIG"; "?DIG" once freed
 *        4    4  0
 *        8   44  HMTX of the block's own mutex
 *       52   28  HSHMEMS of the set it came from
 *       80  128  location: the data directory, NUL-terminated (127 characters
 *                at most); 128 blanks until adhSetLocation
 *      208    4  0
 *
 * Locks: none. A connection's cache is used by the one thread that drives the
 * connection; the global block is written at start and stop only. Two
 * connections may hold one file open at once, each with its own descriptor;
 * serialising changes to one object's file is the callers' business (object
 * and catalogue locks).
 *
 * Durability: a create, a delete and every directory made or pruned is
 * followed by a sync of the directory that holds it, so that an
 * acknowledged create or delete survives a crash of the machine; adhForce
 * syncs a file's data.
 */
#ifndef LQM_CATALOGUE_OBJECT_FILES_H
#define LQM_CATALOGUE_OBJECT_FILES_H

#include "lqm/catalogue/object_identifiers.h"
#include "session_anchor.h"
#include "shared_memory_handles.h"

KJM_BEGIN_C

#define adhHANDLE_EYE "ADHA"
#define adhHANDLE_VERSION 1u
#define adhPATH_LENGTH 129        /* a file or directory field, its NUL included */
#define adhNAME_BUFFER_LENGTH 129 /* the output of adhTranslateName */
#define adiFILE_CONTROL_EYE "ADIF"
#define adiOS_NAME_LENGTH 132     /* directory "/" file and the NUL */
#define adiFILE_CONTROLS 100u
#define adiGLOBAL_EYE "ADIG"
#define adiLOCATION_LENGTH 128    /* 127 characters and the NUL */

#define adiSTATE_FREE 1u
#define adiSTATE_OPEN 2u
#define adiPOSITION_UNKNOWN 0xFFFFFFFFu

/* Flags of the read and write operations. */
#define adhNO_POSITION 0x1u  /* continue at the remembered position */
#define adhSHORT_READ 0x2u   /* a short read is no error (0x10807471 with the count) */

typedef struct ObjectFileHandle {
  char StrucId[4];
  uint32_t Version;
  uint32_t Zero;
  char File[adhPATH_LENGTH];
  char Directory[adhPATH_LENGTH];
  uint8_t Zero2[2];
  QID Qid;
  HQC Cell;
} ObjectFileHandle;

typedef struct FileControl {
  char StrucId[4];
  uint32_t State;
  uint32_t Position;
  uint32_t Stamp;
  int32_t Fd;
  QID Qid;
  char OSName[adiOS_NAME_LENGTH];
} FileControl;

typedef struct FileLayerArea {
  uint32_t Clock;
  FileControl Controls[adiFILE_CONTROLS];
} FileLayerArea;

typedef struct FileLayerGlobal {
  char StrucId[4];
  uint32_t Reserved1;
  HMTX Mutex;
  HSHMEMS Set;
  char Location[adiLOCATION_LENGTH];
  uint32_t Reserved2;
} FileLayerGlobal;

/* ---- handle operations (trace 0xF0000400 + function number) ---- */
KJM_EXPORT ReturnCode adhStartup(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode adhShutdown(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode adhInitialise(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode adhTerminate(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode adhOpen(DapContext *context, const ObjectFileHandle *handle) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode adhClose(DapContext *context, const ObjectFileHandle *handle) KJM_NOEXCEPT;
/* replace 1: an existing file is truncated; otherwise it is an error (0x20807410). */
KJM_EXPORT ReturnCode adhCreate(DapContext *context, const ObjectFileHandle *handle, uint32_t replace) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode adhDelete(DapContext *context, const ObjectFileHandle *handle) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode adhRead(DapContext *context, const ObjectFileHandle *handle, uint32_t flags, void *buffer,
                              uint32_t offset, uint32_t length, uint32_t *readLength) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode adhWrite(DapContext *context, const ObjectFileHandle *handle, uint32_t flags,
                               const void *buffer, uint32_t offset, uint32_t length) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode adhWriteBuffers(DapContext *context, const ObjectFileHandle *handle, uint32_t flags,
                                      uint32_t offset, uint32_t count, const void *const *buffers,
                                      const uint32_t *lengths) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode adhReSize(DapContext *context, const ObjectFileHandle *handle, uint32_t newSize) KJM_NOEXCEPT;
/*
 * Replaces an existing file's whole contents durably and at once: a crash or a
 * power cut leaves the old contents or the new, never a mix of their sectors.
 * 0x20807412 when the file does not exist; otherwise as adiReplaceFile.
 */
KJM_EXPORT ReturnCode adhReplace(DapContext *context, const ObjectFileHandle *handle, uint32_t count,
                                 const void *const *buffers, const uint32_t *lengths) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode adhForce(DapContext *context, const ObjectFileHandle *handle) KJM_NOEXCEPT;
/* 0x20007001 when the directory does not exist or does not fit the location (127 characters). */
KJM_EXPORT ReturnCode adhSetLocation(DapContext *context, const char *directory) KJM_NOEXCEPT;
/* 0 a regular file; 0x20807412 missing or not a regular file; 0x20800FA8 name too long. */
KJM_EXPORT ReturnCode adhCheckFile(DapContext *context, const ObjectFileHandle *handle) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode adhQueryOpen(DapContext *context, const ObjectFileHandle *handle, uint32_t *open) KJM_NOEXCEPT;
/*
 * The file name of an object below the data directory: [typeDir "/"] the name
 * up to its first blank ("." as "!", "/" as "&"), or, when that is too long for
 * the file system, typeDir "/@MANGLED/" and eight base-41 digits made from the
 * QID; then "/" subName when given. path holds 129 bytes. Always 0.
 */
KJM_EXPORT ReturnCode adhTranslateName(DapContext *context, const char *typeDir, const char *name,
                                       uint32_t nameLength, const char *subName, uint32_t qidHash,
                                       uint32_t qidCounter, char path[adhNAME_BUFFER_LENGTH]) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode adhDumpFileCtl(DapContext *context) KJM_NOEXCEPT;

/* A handle for a file below the data directory (or below directory when given), empty otherwise. */
KJM_EXPORT void adhBuildHandle(ObjectFileHandle *handle, const char *file, const char *directory,
                               QID qid) KJM_NOEXCEPT;

/* ---- path prefixes (used by the log manager too) ---- */
/*
 * The prefix of path up to (not including) its m-th "/", m = k + 1 when
 * topDown is set and n - k + 1 otherwise (n the number of "/" in the path);
 * *last is set when n - 1 <= k. prefix holds as much as path.
 */
KJM_EXPORT ReturnCode aduParsePath(const char *path, uint32_t topDown, uint32_t k, uint32_t *last,
                                   char *prefix) KJM_NOEXCEPT;
/* Creates every missing directory leading to the file of path (mode 0770). */
KJM_EXPORT ReturnCode aduEnsurePath(const char *path) KJM_NOEXCEPT;
/* Removes the directories leading to the file of path, bottom up, while they are empty. */
KJM_EXPORT ReturnCode aduDeletePath(const char *path) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(ObjectFileHandle) == 324 && offsetof(ObjectFileHandle, Version) == 4 &&
                  offsetof(ObjectFileHandle, File) == 12 && offsetof(ObjectFileHandle, Directory) == 141 &&
                  offsetof(ObjectFileHandle, Zero2) == 270 && offsetof(ObjectFileHandle, Qid) == 272 &&
                  offsetof(ObjectFileHandle, Cell) == 280,
              "ObjectFileHandle layout");
static_assert(sizeof(FileControl) == 160 && offsetof(FileControl, State) == 4 &&
                  offsetof(FileControl, Position) == 8 && offsetof(FileControl, Stamp) == 12 &&
                  offsetof(FileControl, Fd) == 16 && offsetof(FileControl, Qid) == 20 &&
                  offsetof(FileControl, OSName) == 28,
              "FileControl layout");
static_assert(sizeof(FileLayerArea) == 16004 && offsetof(FileLayerArea, Controls) == 4, "file-layer area layout");
static_assert(sizeof(FileLayerGlobal) == 212 && offsetof(FileLayerGlobal, Mutex) == 8 &&
                  offsetof(FileLayerGlobal, Set) == 52 && offsetof(FileLayerGlobal, Location) == 80,
              "FileLayerGlobal layout");
static_assert(std::is_standard_layout_v<ObjectFileHandle> && std::is_standard_layout_v<FileControl> &&
                  std::is_standard_layout_v<FileLayerGlobal>,
              "file-layer records are plain");
#endif

#endif
