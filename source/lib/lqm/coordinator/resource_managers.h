/*
 * The resource managers the coordinator drives: the XAResourceManager
 * stanzas of qm.ini, read at start into a private list, moved by the start's
 * first phase into the coordinator's set as the RMConfigList, whose entry i
 * is rmid i. Entry 0 is the queue manager's own store.
 *
 * RMConfigEntry ("TRME", 824 bytes; also the RMConfigRecord handed to the
 * application library, entries 1..configured count):
 *   offset size
 *        0    4  "TRME"
 *        4   32  Name, NUL-terminated
 *       36    4  Rmid: the entry's index
 *       40  256  SwitchFile, NUL-terminated, passed unchanged to the module loader
 *      296  256  OpenString for xa_open
 *      552  256  CloseString for xa_close
 *      808    4  LoggedRmid: its rmid in the log's participant list; 0x7FFFFFFF
 *                until replay matches it, 0 for entry 0
 *      812    4  Flags (tmiRM_*)
 *      816    8  UnavailableSince: milliseconds since 1970, high word first; 0
 *
 * RMInfo (36 bytes, the inquiry's record): Name (32, NUL-terminated, bytes
 * behind the terminator not set), Rmid.
 *
 * The open and close strings often carry a password: no trace, report or
 * message of the coordinator shows them (tmiMaskedEntry).
 *
 * Locks: the list is built on the starting thread alone and then read
 * without a lock; the few fields that change during a run (flags,
 * unavailable-since, logged rmid) are changed under the TM mutex.
 */
#ifndef LQM_COORDINATOR_RESOURCE_MANAGERS_H
#define LQM_COORDINATOR_RESOURCE_MANAGERS_H

#include "session_anchor.h"
#include "stanza_files.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define tmiRM_EYE "TRME"
#define tmiRM_NAME_LENGTH 32
#define tmiRM_STRING_LENGTH 256
#define tmiRM_RECORD_LENGTH 824u
#define tmiRM_INFO_LENGTH 36u
#define tmiRM_LOGGED_UNMATCHED 0x7FFFFFFF
#define tmiOWN_RM_NAME "Veltrane"
#define tmiOWN_SWITCH_NAME "Veltrane_XA_RMI"
#define tmiRM_STANZA "XAResourceManager"

/* RMConfigEntry.Flags */
#define tmiRM_CONFIGURED 0x1u
#define tmiRM_AVAILABLE 0x2u
#define tmiRM_INACTIVE_CLEAN 0x4u
#define tmiRM_RETRY 0x8u
#define tmiRM_THREAD 0x10u
#define tmiRM_DYNAMIC 0x20u
#define tmiRM_LOAD_FAILED 0x40u

typedef struct RMConfigEntry {
  char StrucId[4];
  char Name[tmiRM_NAME_LENGTH];
  int32_t Rmid;
  char SwitchFile[tmiRM_STRING_LENGTH];
  char OpenString[tmiRM_STRING_LENGTH];
  char CloseString[tmiRM_STRING_LENGTH];
  int32_t LoggedRmid;
  uint32_t Flags;
  uint32_t UnavailableSince[2];
} RMConfigEntry;
typedef RMConfigEntry RMConfigRecord;

typedef struct RMInfo {
  char Name[tmiRM_NAME_LENGTH];
  int32_t Rmid;
} RMInfo;

/* The stanza callback of qm.ini for each XAResourceManager stanza: 8 keep, 9 abandon. */
KJM_EXPORT int32_t tmxXAResourceManagerCB(void *context, StanzaLine *first, StanzaLine *header,
                                          StanzaLine *last) KJM_NOEXCEPT;
/* Moves the private list into the coordinator's set and checks every switch. */
KJM_EXPORT ReturnCode tmiProcessRMConfigList(DapContext *context) KJM_NOEXCEPT;
/* Maps an rmid of the log's participant list to the current one: 0 or 0x10807602. */
KJM_EXPORT ReturnCode tmiInquireNewRMId(int32_t loggedRmid, int32_t *rmid) KJM_NOEXCEPT;

/* Frees the private list of a qm.ini reading that no start took over. */
KJM_EXPORT void tmiDiscardRMConfig(void) KJM_NOEXCEPT;

/* Entry 0, the queue manager's own store, as every list starts with it. */
KJM_EXPORT void tmiInitOwnEntry(RMConfigEntry *entry) KJM_NOEXCEPT;
/* A copy of the entry fit for a trace or a report: open and close strings masked. */
KJM_EXPORT void tmiMaskedEntry(const RMConfigEntry *entry, RMConfigEntry *copy) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(RMConfigEntry) == tmiRM_RECORD_LENGTH && offsetof(RMConfigEntry, Name) == 4 &&
                  offsetof(RMConfigEntry, Rmid) == 36 && offsetof(RMConfigEntry, SwitchFile) == 40 &&
                  offsetof(RMConfigEntry, OpenString) == 296 && offsetof(RMConfigEntry, CloseString) == 552 &&
                  offsetof(RMConfigEntry, LoggedRmid) == 808 && offsetof(RMConfigEntry, Flags) == 812 &&
                  offsetof(RMConfigEntry, UnavailableSince) == 816,
              "RMConfigRecord layout");
static_assert(sizeof(RMInfo) == tmiRM_INFO_LENGTH && offsetof(RMInfo, Rmid) == 32, "RMInfo layout");
static_assert(std::is_standard_layout_v<RMConfigEntry> && alignof(RMConfigEntry) == 4, "a plain record");
#endif

#endif
