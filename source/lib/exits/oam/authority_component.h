/*
 * The authority component akjzfu: the installable component of the
 * AuthorizationService that keeps authorities per object and principal
 * group in stanza files under the queue manager's "auth" directory.
 *
 * PrincipalRecord: one block of the session anchor's set per cached
 * principal, on a list that starts at the head record the primary
 * initialisation allocates (SessionAnchor.PrincipalHead). Its group slots
 * follow the fixed part; the block holds GroupCapacity of them.
 *   offset size
 *        0   12  principal name, blank-padded (the head's is twelve zero bytes)
 *       12   36  Self: this block's handle
 *       48   36  Next: the next record's handle, null at the end of the list
 *       84    4  GroupCount
 *       88    4  GroupCapacity: 8 at first, 10 more at each growth
 *       92  12n  the group names, blank-padded, in the order found
 *
 * Locks, in order: the process's membership lock (a thread mutex of the
 * component, taken only while the group database is read), and the cache
 * mutex (SessionAnchor.PrincipalMutex, shared by the queue manager's
 * processes), which guards the walk of the list and the link of a new
 * record. The two are never held together. The authority files are locked by
 * the stanza-file services, each file on its own, never two at once.
 *
 * Internal codes: 0; 0x20800825 the object is unknown or has no authority
 * file name; 0x208008F4 the principal or group is unknown to the system;
 * 0x20007068 an authority file holds a line it cannot hold; 0x20800893 any
 * other failure (after a first-failure report where it was unexpected).
 */
#ifndef OAM_AUTHORITY_COMPONENT_H
#define OAM_AUTHORITY_COMPONENT_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "authority_interface.h"
#include "module_loading.h"
#include "plug_services.h"
#include "shared_memory_handles.h"

#define zfuNAME_LENGTH 12u
#define zfuINITIAL_GROUPS 8u
#define zfuGROWTH 10u
#define zfuRECORD_FIXED 92u
#define zfuPATH_LENGTH 1024u

/* Object types as the interface passes them. */
#define zfuTYPE_QUEUE 1
#define zfuTYPE_NAMELIST 2
#define zfuTYPE_PROCESS 3
#define zfuTYPE_QUEUE_MANAGER 5
#define zfuTYPE_ALIAS_QUEUE 1002
#define zfuTYPE_MODEL_QUEUE 1003
#define zfuTYPE_LOCAL_QUEUE 1004
#define zfuTYPE_REMOTE_QUEUE 1005

/* Authority bits: those kept in an object's file, and create, kept in the class file of its kind. */
#define zfuAUTH_OBJECT_BITS 0x001E07FFu
#define zfuAUTH_CREATE 0x00010000u
#define zfuAUTH_GET_TEMPLATE 0x0F9E07FFu

/* Internal codes. */
#define zfuRC_UNKNOWN_OBJECT 0x20800825u
#define zfuRC_UNKNOWN_ENTITY 0x208008F4u
#define zfuRC_BAD_STANZA 0x20007068u
#define zfuRC_FAILED 0x20800893u

struct PrincipalRecord {
  char Name[zfuNAME_LENGTH];
  HSHMEMB Self;
  HSHMEMB Next;
  uint32_t GroupCount;
  uint32_t GroupCapacity;
  char Groups[zfuINITIAL_GROUPS][zfuNAME_LENGTH];
};
static_assert(sizeof(PrincipalRecord) == zfuRECORD_FIXED + zfuINITIAL_GROUPS * zfuNAME_LENGTH &&
                  offsetof(PrincipalRecord, Self) == 12 && offsetof(PrincipalRecord, Next) == 48 &&
                  offsetof(PrincipalRecord, GroupCount) == 84 && offsetof(PrincipalRecord, GroupCapacity) == 88 &&
                  offsetof(PrincipalRecord, Groups) == zfuRECORD_FIXED && alignof(PrincipalRecord) == 4,
              "PrincipalRecord layout");
static_assert(std::is_standard_layout_v<PrincipalRecord> && std::is_trivially_copyable_v<PrincipalRecord>,
              "PrincipalRecord is a plain record");

/* The bytes a record of that capacity occupies. */
constexpr uint32_t zfuRecordLength(uint32_t capacity) { return zfuRECORD_FIXED + zfuNAME_LENGTH * capacity; }
/* Group slot i of a record whose block holds at least i + 1 slots. */
inline char *zfuGroup(PrincipalRecord *record, uint32_t i) {
  return reinterpret_cast<char *>(record) + zfuRECORD_FIXED + zfuNAME_LENGTH * i;
}
inline const char *zfuGroup(const PrincipalRecord *record, uint32_t i) {
  return reinterpret_cast<const char *>(record) + zfuRECORD_FIXED + zfuNAME_LENGTH * i;
}

/* "nobody      ": the component's own group every principal belongs to; never looked up. */
extern const char zfuNOBODY[zfuNAME_LENGTH];

/* ---- the principal cache (principal_cache.cpp) ---- */

/*
 * A private copy of the principal's record (free it with zfuFreeRecord),
 * built and cached at the first search of the name. 0, 0x208008F4 (the
 * password database does not know the principal: nothing is cached),
 * 0x20800893, or the code of a failed private allocation.
 */
uint32_t zfu_as_SearchPrincipalList(const char principal[zfuNAME_LENGTH], PrincipalRecord **copy);
/* A record on the caller's storage for a group entity: the group, and "nobody" unless primaryOnly. */
void zfuGroupRecord(const char group[zfuNAME_LENGTH], bool primaryOnly, PrincipalRecord *record);
/* Whether the group database knows the group (the name up to its first blank): 0, 0x208008F4, 0x20800893. */
uint32_t zfuCheckGroup(const char group[zfuNAME_LENGTH]);
void zfuFreeRecord(PrincipalRecord *copy);
/* The process's membership lock, made by every initialisation and destroyed by every termination. */
uint32_t zfuCreateMembershipLock();
uint32_t zfuDestroyMembershipLock();
/*
 * Adds the group unless the record lists it already, growing the record (a
 * shared block that is not linked yet) when it is full; *record may move.
 * 0 or 0x20800893.
 */
uint32_t zfu_as_AddGroup(PrincipalRecord **record, const char group[zfuNAME_LENGTH]);

/* ---- authority files (authority_files.cpp) ---- */

/* The three paths of an object, each empty when the object or type has none. */
uint32_t zfu_as_CalcAuthFilePaths(AuthorityCallContext *call, const char *objectName, int32_t objectType,
                                  char object[zfuPATH_LENGTH], char cls[zfuPATH_LENGTH], char all[zfuPATH_LENGTH]);
uint32_t zfu_as_CalculateAuthority(AuthorityCallContext *call, const char entity[zfuNAME_LENGTH], int32_t entityType,
                                   const char *objectName, int32_t objectType, uint32_t accessTemplate,
                                   bool primaryOnly, uint32_t *authority);
uint32_t zfuSetAuthority(AuthorityCallContext *call, const char entity[zfuNAME_LENGTH], int32_t entityType,
                         const char *objectName, int32_t objectType, uint32_t authority);
uint32_t zfuCopyAllAuthority(AuthorityCallContext *call, const char *fromName, const char *toName,
                             int32_t objectType);
uint32_t zfuDeleteAuthority(AuthorityCallContext *call, const char *objectName, int32_t objectType);

/*
 * Where the persistence layer stores an object (apiEnquireRealName's second
 * name): a test that has no persistence layer puts a lookup of its own in.
 * The lookup answers as apiEnquireRealName does.
 */
using zfuStoredNameLookup = uint32_t (*)(DapContext *context, const char *objectName, uint32_t objectType,
                                         char *storedName, uint32_t *length);
void zfuSetStoredNameLookup(zfuStoredNameLookup lookup);

/* ---- the component's entry points (authority_component.cpp) ---- */

KJM_BEGIN_C
KJM_EXPORT ModuleEntryPoint KJPlugInit(void) KJM_NOEXCEPT;
KJM_EXPORT void zfu_as_init(EntryPointVector *hconfig, int32_t options, char *qmName, int32_t dataLength,
                            void *data, int32_t *version, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zfu_as_term(EntryPointVector *hconfig, int32_t options, char *qmName, void *data,
                            int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zfu_as_CheckObjectAuthority(AuthorityCallContext *call, char *entity, int32_t entityType,
                                            char *objectName, int32_t objectType, int32_t authority, void *data,
                                            int32_t *continuation, int32_t *compCode,
                                            int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zfu_as_CopyAllObjectAuthority(AuthorityCallContext *call, char *fromName, char *toName,
                                              int32_t objectType, void *data, int32_t *continuation,
                                              int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zfu_as_DeleteObjectAuthority(AuthorityCallContext *call, char *objectName, int32_t objectType,
                                             void *data, int32_t *continuation, int32_t *compCode,
                                             int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zfu_as_SetObjectAuthority(AuthorityCallContext *call, char *entity, int32_t entityType,
                                          char *objectName, int32_t objectType, int32_t authority, void *data,
                                          int32_t *continuation, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zfu_as_GetObjectAuthority(AuthorityCallContext *call, char *entity, int32_t entityType,
                                          char *objectName, int32_t objectType, int32_t *authority, void *data,
                                          int32_t *continuation, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zfu_as_GetXplicitAuthority(AuthorityCallContext *call, char *entity, int32_t entityType,
                                           char *objectName, int32_t objectType, int32_t *authority, void *data,
                                           int32_t *continuation, int32_t *compCode,
                                           int32_t *reason) KJM_NOEXCEPT;
KJM_END_C

#endif
