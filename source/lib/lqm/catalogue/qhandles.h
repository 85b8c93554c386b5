/*
 * QHandle: the shared control block of one object while the queue manager
 * runs, in the CatalogueSet, shared by every process; every layer passes
 * objects to every other as the block handle of their QHandle.
 *
 * QHandle ("LQH ", 2560 bytes, allocated with its own mutex):
 *   offset size
 *        0    4  "LQH "; ">QH " once freed
 *        4   44  the object mutex (HMTX)
 *       48   36  the block's own handle: the value passed between layers
 *       84   48  object name, blank-padded (zero bytes for the queue-manager
 *                object loaded from the catalogue)
 *      132    4  name length, 48
 *      136    4  ObjectType
 *      140  816  attribute record (a namelist's 152-byte head, then at 152 the
 *                HSHMEMB of its names block)
 *      956    4  length of the attribute record
 *      960  548  the kernel's section (KernelLiveQueue), "LOCD" at 1504
 *     1508    8  QID
 *     1516    4  catalogue entry index
 *     1520    4  object flags (aocF_*)
 *     1524    4  triggerer count: local queues whose initiation queue this is
 *     1528   44  HQC of the object's table cell
 *     1572  129  file name below the directory
 *     1701  129  directory of that file
 *     1832  716  the store's section (StoreQueueSection)
 *     2548    4  transaction lock word
 *     2552    8  media-image LSN
 *
 * Locks: the object mutex guards the object's record, flags and the store's
 * section; the catalogue lock guards the table that finds it (lock order:
 * catalogue lock, then object mutexes).
 */
#ifndef LQM_CATALOGUE_QHANDLES_H
#define LQM_CATALOGUE_QHANDLES_H

#include "lqm/admin/attribute_records.h"
#include "lqm/catalogue/object_identifiers.h"
#include "lqm/store/store_memory.h"
#include "persistence_interface.h"
#include "shared_memory_handles.h"

KJM_BEGIN_C

#define aotQHANDLE_EYE "LQH "
#define aotQHANDLE_LENGTH 2560u
#define aotKERNEL_SECTION_LENGTH 548u
#define aotKERNEL_MARKER "LOCD"

/* ObjectFlags */
#define aocF_DAMAGED 0x1u
#define aocF_TEMPORARY 0x2u
#define aocF_CREATING 0x4u
#define aocF_NOT_LIVE 0x8u
#define aocF_ZOMBIE 0x10u
#define aocF_MEDIA_MISSING 0x20u
#define aocF_OPERATION 0x40u
#define aocF_STAGE_MASK 0x700u
#define aocF_STAGE_SYNCED 0x100u
#define aocF_STAGE_INCOMPLETE 0x200u
#define aocF_STAGE_FILE_DUE 0x400u

/* A namelist's record as its QHandle holds it: the head and its names block. */
typedef struct NamelistInQHandle {
  NamelistAttrs Head;
  HSHMEMB NamesBlock;
} NamelistInQHandle;

typedef union QHandleAttributes {
  uint8_t Bytes[kqaMAX_RECORD_LENGTH];
  AttrsHead Head;
  QueueAttrsCommon Queue;
  LocalQAttrs Local;
  AliasQAttrs Alias;
  RemoteQAttrs Remote;
  QMgrAttrs QMgr;
  ProcessAttrs Process;
  NamelistInQHandle Namelist;
  ScratchPadAttrs ScratchPad;
} QHandleAttributes;

typedef struct QHandle {
  char StrucId[4];
  HMTX Mutex;
  HSHMEMB Self;
  char Name[kqaNAME_LENGTH];
  uint32_t NameLength;
  uint32_t ObjectType;
  QHandleAttributes Attributes;
  uint32_t AttributesLength;
  uint8_t Kernel[aotKERNEL_SECTION_LENGTH];
  QID Qid;
  uint32_t EntryIndex;
  uint32_t Flags;
  uint32_t TriggererCount;
  HQC Cell;
  char FileName[adhPATH_LENGTH];
  char Directory[adhPATH_LENGTH];
  uint8_t Reserved[2];
  StoreQueueSection Store;
  uint32_t TranLockWord;
  LSN MediaLSN;
} QHandle;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(NamelistInQHandle) == 188, "a namelist head and its names block");
static_assert(sizeof(QHandle) == aotQHANDLE_LENGTH && offsetof(QHandle, Mutex) == 4 && offsetof(QHandle, Self) == 48 &&
                  offsetof(QHandle, Name) == 84 && offsetof(QHandle, NameLength) == 132 &&
                  offsetof(QHandle, ObjectType) == 136 && offsetof(QHandle, Attributes) == apiQHANDLE_ATTRIBUTES_OFFSET &&
                  offsetof(QHandle, AttributesLength) == 956 && offsetof(QHandle, Kernel) == 960 &&
                  offsetof(QHandle, Qid) == 1508 && offsetof(QHandle, EntryIndex) == 1516 &&
                  offsetof(QHandle, Flags) == 1520 && offsetof(QHandle, TriggererCount) == 1524 &&
                  offsetof(QHandle, Cell) == 1528 && offsetof(QHandle, FileName) == 1572 &&
                  offsetof(QHandle, Directory) == 1701 && offsetof(QHandle, Store) == 1832 &&
                  offsetof(QHandle, Store.FileHandle) == 2180 && offsetof(QHandle, TranLockWord) == 2548 &&
                  offsetof(QHandle, MediaLSN) == 2552,
              "QHandle layout");
static_assert(std::is_standard_layout_v<QHandle> && std::is_trivially_copyable_v<QHandle>, "a QHandle is plain");
#endif

#endif
