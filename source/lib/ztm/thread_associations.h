/*
 * The application side of global units of work: a connection's list of the
 * external resource managers its queue manager coordinates (ThreadAssocList,
 * built from the configuration records the connect receives), and the
 * process-wide ztmAnchor.
 *
 * RMConfigRecord (824 bytes each, from another process; nothing in it is
 * trusted beyond its length):
 *   offset size
 *        0    4  "TRME"
 *        4   32  name, NUL-terminated
 *       36    4  rmid (i32)
 *       40  256  switch file, NUL-terminated
 *      296  256  xa_open string, NUL-terminated
 *      552  256  xa_close string, NUL-terminated
 *      808    4  logged rmid
 *      812    4  flags: 0x20 the resource manager registers dynamically
 *      816    8  unavailable since
 *
 * The list lives in private storage of component 30, is anchored in the
 * connection block and used only by the connection's thread; the anchor's
 * mutex guards the process's list of loaded switch files.
 */
#ifndef ZTM_THREAD_ASSOCIATIONS_H
#define ZTM_THREAD_ASSOCIATIONS_H

#include "thread_mutexes.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define ztmCOMPONENT 30
#define ztmRM_CONFIG_RECORD_LENGTH 824u
#define ztmRM_NAME_LENGTH 32
#define ztmRM_STRING_LENGTH 256
#define ztmXID_LENGTH 140

/* RMConfigRecord flags the library reads. */
#define ztmRM_DYNAMIC_REGISTRATION 0x20u

/* ThreadAssocList flags. */
#define ztmLIST_BEGUN 0x1u
#define ztmLIST_ROLLBACK_ONLY 0x2u

/* ThreadAssocEntry flags. */
#define ztmENTRY_LOADED 0x01u
#define ztmENTRY_OPEN 0x02u
#define ztmENTRY_ASSOCIATED 0x04u
#define ztmENTRY_START_FAILED 0x08u
#define ztmENTRY_ROLLBACK 0x10u
#define ztmENTRY_DYNAMIC 0x20u
#define ztmENTRY_ENDED 0x40u

/* Internal codes. */
#define ztmW_NO_LIST 0x10805353u
#define ztmE_NO_STORAGE 0x20805351u
#define ztmE_INCONSISTENT 0x20805352u

typedef struct RMConfigRecord {
  char StrucId[4];
  char Name[ztmRM_NAME_LENGTH];
  int32_t RMId;
  char SwitchFile[ztmRM_STRING_LENGTH];
  char OpenString[ztmRM_STRING_LENGTH];
  char CloseString[ztmRM_STRING_LENGTH];
  int32_t LoggedRMId;
  uint32_t Flags;
  uint32_t UnavailableSince[2];
} RMConfigRecord;

typedef struct ThreadAssocEntry {
  char Name[ztmRM_NAME_LENGTH];
  int32_t RMId;
  char SwitchFile[ztmRM_STRING_LENGTH];
  char OpenString[ztmRM_STRING_LENGTH];
  char CloseString[ztmRM_STRING_LENGTH];
  uint32_t Flags;
  void *Switch; /* the resource manager's xa_switch_t while loaded */
} ThreadAssocEntry;

typedef struct ThreadAssocList {
  char StrucId[4]; /* "ZTAL" */
  uint32_t Length; /* header and entries */
  uint32_t Flags;
  uint8_t Xid[ztmXID_LENGTH];
  int32_t Count;
  ThreadAssocEntry Entries[1]; /* Count of them */
} ThreadAssocList;

typedef struct ztmAnchorBlock {
  char StrucId[4];        /* "ZTMA" */
  void *SwitchLoadList;   /* the process's loaded switch files */
  ThreadMutex Mutex;      /* guards the list and the next field */
  uint32_t AXSupportLoaded;
} ztmAnchorBlock;

KJM_EXPORT extern ztmAnchorBlock ztmAnchor;

/* Creates the anchor's mutex once per process. 0 or the common services' code. */
KJM_EXPORT ReturnCode ztmInitialise(void) KJM_NOEXCEPT;
/*
 * Builds a connection's list from length bytes of configuration records; the
 * list is handed back even with no entries. 0; 0x20805352 (a length that is not
 * a multiple of 824, after a report); 0x20805351 (no storage).
 */
KJM_EXPORT ReturnCode ztmProcessRMConfig(const void *records, uint32_t length,
                                         ThreadAssocList **list) KJM_NOEXCEPT;
/* Frees a connection's list (null is nothing). */
KJM_EXPORT void ztmFreeThreadAssocList(ThreadAssocList *list) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(RMConfigRecord) == ztmRM_CONFIG_RECORD_LENGTH && offsetof(RMConfigRecord, Name) == 4 &&
                  offsetof(RMConfigRecord, RMId) == 36 && offsetof(RMConfigRecord, SwitchFile) == 40 &&
                  offsetof(RMConfigRecord, OpenString) == 296 && offsetof(RMConfigRecord, CloseString) == 552 &&
                  offsetof(RMConfigRecord, LoggedRMId) == 808 && offsetof(RMConfigRecord, Flags) == 812 &&
                  offsetof(RMConfigRecord, UnavailableSince) == 816,
              "RMConfigRecord is the coordinator's 824-byte record");
#endif

#endif
