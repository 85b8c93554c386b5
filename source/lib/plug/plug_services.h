/*
 * The installable-services framework: the services a queue manager takes from
 * loadable components (authorization, name, user identifier), their
 * definitions from qm.ini, and the tables through which a process calls the
 * components it started.
 *
 * Shared records (blocks of the session anchor's set, and their copies in the
 * set "PLUGSET" that the execution controller makes):
 *
 * ServiceRecord, one per "Service" stanza (88 bytes):
 *   offset size
 *        0   48  service name, NUL-padded (at most 48 characters kept)
 *       48    4  number of entry-point slots of the service's interface
 *       52   36  next record (HSHMEMB), null at the end
 *
 * ServiceComponentRecord, one per "ServiceComponent" stanza (1160 bytes):
 *        0   48  name of the service it belongs to, NUL-padded
 *       48   48  component name, NUL-padded
 *       96 1024  module, NUL-padded (1024 characters leave no terminator)
 *     1120    4  bytes of shared data the component wants, 0 for none
 *     1124   36  next record (HSHMEMB)
 *
 * PlugSetHeader ("ZFPS"), the control block of "PLUGSET" (1212 bytes):
 *        0    4  "ZFPS"
 *        4 1028  data path prefix, NUL-terminated
 *     1032   36  head of the copied service list
 *     1068   36  head of the copied component list
 *     1104   36  component-data block of the name service
 *     1140   36  ... of the authorization service
 *     1176   36  ... of the user-identifier service
 *
 * Private records of each process (component 28): a ServiceAnchor ("ZFSA")
 * per started service, an EntryPointVector ("ZFEP") per started component,
 * and the process's table zfpPlugProcess ("ZFPP"). A process starts and ends
 * its services on one thread, before and after the threads that call them;
 * between those the chains do not change and any number of threads may walk
 * them, each walk with a cursor of its own.
 */
#ifndef PLUG_SERVICES_H
#define PLUG_SERVICES_H

#include "shared_memory_handles.h"
#include "stanza_files.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define zfpNAME_LENGTH 48
#define zfpMODULE_LENGTH 1024
#define zfpPREFIX_LENGTH 1028

#define zfpSERVICE_ANCHOR_EYE "ZFSA"
#define zfpENTRY_POINT_VECTOR_EYE "ZFEP"
#define zfpPLUG_PROCESS_EYE "ZFPP"
#define zfpPLUG_SET_HEADER_EYE "ZFPS"

/* The services the queue manager's processes start, and the interface
   versions they ask for. */
#define zfpNAME_SERVICE "NameService"
#define zfpAUTHORIZATION_SERVICE "AuthorizationService"
#define zfpUSERID_SERVICE "UserIdentifierService"
#define zfpNAME_SERVICE_VERSION 1u
#define zfpAUTHORIZATION_SERVICE_VERSION 2u
#define zfpUSERID_SERVICE_VERSION 1u

/* Options of a component's initialisation and termination. */
#define zfpOPTIONS_GLOBAL 0
#define zfpOPTIONS_PROCESS 1

/* Function identifiers every service has. */
#define zfpFUNCTION_INIT 0u
#define zfpFUNCTION_TERM 1u

/* The load type of component modules (module_loading.h). */
#define zfpMODULE_LOAD_TYPE 3u

typedef struct ServiceRecord {
  char Name[zfpNAME_LENGTH];
  uint32_t EntryPoints;
  HSHMEMB Next;
} ServiceRecord;

typedef struct ServiceComponentRecord {
  char Service[zfpNAME_LENGTH];
  char Name[zfpNAME_LENGTH];
  char Module[zfpMODULE_LENGTH];
  uint32_t DataSize;
  HSHMEMB Next;
} ServiceComponentRecord;

typedef struct PlugSetHeader {
  char StrucId[4];
  char Prefix[zfpPREFIX_LENGTH];
  HSHMEMB ServiceListHead;
  HSHMEMB ComponentListHead;
  HSHMEMB NameServiceData;
  HSHMEMB AuthorizationServiceData;
  HSHMEMB UserIdentifierServiceData;
} PlugSetHeader;

/* An entry point of a component, as a slot keeps it; callers cast it to the
   form of its function identifier. */
typedef void (*zfpEntryPoint)(void);

struct EntryPointVector;

/* A service started in this process. The cursor field is kept for the
   layout and never used: each walk of the chain keeps its own cursor. */
typedef struct ServiceAnchor {
  char StrucId[4];
  char Name[zfpNAME_LENGTH];
  struct EntryPointVector *First; /* the components in the order they were added */
  struct EntryPointVector *Cursor;
  uint32_t EntryPoints; /* from the Service stanza */
} ServiceAnchor;

/*
 * A component started in this process, zero-filled when made; the
 * configuration handle its initialisation and termination receive. The
 * EntryPoints slots of the owning service follow it in the same block; a slot
 * the component did not fill stays null.
 */
typedef struct EntryPointVector {
  char StrucId[4];
  ServiceAnchor *Owner;
  char Name[zfpNAME_LENGTH];
  struct EntryPointVector *Next;
  void *Module;        /* from xcsLoadFunction */
  void *ComponentData; /* in this process's mapping of PLUGSET; null for none */
  uint32_t Version;    /* what the component's initialisation answered */
  zfpEntryPoint Slots[];
} EntryPointVector;

/* The services started in this process, null when not started. */
typedef struct PlugProcess {
  char StrucId[4];
  ServiceAnchor *NameService;
  ServiceAnchor *AuthorizationService;
  ServiceAnchor *UserIdentifierService;
} PlugProcess;

KJM_EXPORT extern PlugProcess zfpPlugProcess;

/* The slot of a function identifier; null when not filled or beyond the service's slots. */
static inline zfpEntryPoint zfpComponentSlot(const EntryPointVector *epv, uint32_t function) {
  return epv->Owner != NULL && function < epv->Owner->EntryPoints ? epv->Slots[function] : NULL;
}

/*
 * Component entry conventions. CompCode and Reason are outputs; the
 * queue-manager name is a 48-character copy (NUL-terminated after it).
 *   initialisation (the module's entry point): options 0 global, 1 process;
 *     version: the requested interface version in, the component's out.
 *   termination (slot 1).
 */
typedef void (*zfpInitFunction)(EntryPointVector *hconfig, int32_t options, char *qmName, int32_t dataSize,
                                void *data, int32_t *version, int32_t *compCode, int32_t *reason);
typedef void (*zfpTermFunction)(EntryPointVector *hconfig, int32_t options, char *qmName, void *data,
                                int32_t *compCode, int32_t *reason);

/* ---- qm.ini: the Service and ServiceComponent stanzas --------------------
 *
 * StanzaCallback form (context: the zutStanzaContext of the qm.ini reader).
 * Each appends the record of a complete stanza to the session anchor's list
 * (labpSessionAnchor; without one, or without room, the stanza is left out
 * silently), reports bad lines with AKJ7075 and AKJ7076, and sets the
 * context's Status: 0, 28769 when a needed key is missing, 0x20800893 after a
 * line of a kind a stanza cannot hold. They return 8 (continue), or 0 when the
 * context asks for the service stanzas to be skipped. zfpServiceCB and
 * zfpComponentCB (configuration_files.h) check the stanza name first.
 */
KJM_EXPORT int32_t zfcServiceReadCB(void *, StanzaLine *, StanzaLine *,
                                    StanzaLine *) KJM_NOEXCEPT;
KJM_EXPORT int32_t zfcComponentReadCB(void *, StanzaLine *, StanzaLine *,
                                      StanzaLine *) KJM_NOEXCEPT;

/* ---- starting and ending services ----------------------------------------
 *
 * Results of these: 0; 0x10805514 (zrcF_BAD_PARAMETER), 0x10805515
 * (zrcF_BAD_SERVICE_HANDLE), 0x10805517 (zrcF_NOT_FOUND), 0x20005501
 * (zrcF_NO_STORAGE), 0x20005511 (zrcF_COMPONENT_SETUP_ERROR), 0x20005513
 * (zrcF_UNEXPECTED), 0x20005522 (a global start that failed), 0x20800893, and
 * the stop codes.
 */

/*
 * For the whole queue manager: finds the service's copied definition in
 * PLUGSET (none: 0 and no anchor, the service is not configured), allocates
 * one block in PLUGSET for all its components' data (*dataBlock, null when
 * they want none), and loads and initialises each component (options 0). A
 * component that cannot be loaded is left out with AKJ5520; one whose
 * initialisation fails fails the start. qmName: 48 characters (a shorter
 * string is blank-padded); prefix is not used.
 */
KJM_EXPORT ReturnCode zfp_ss_start_service_global(SubpoolHandle subpool, const char *qmName, HSHMEMS plugSet,
                                                  HSHMEMB header, const char *prefix, const char *serviceName,
                                                  uint32_t version, ServiceAnchor **anchor,
                                                  HSHMEMB *dataBlock) KJM_NOEXCEPT;
/* For this process (options 1), with the data block the global start made. A
   component whose initialisation fails is left out. */
KJM_EXPORT ReturnCode zfp_ss_start_service_process(SubpoolHandle subpool, const char *qmName, HSHMEMB header,
                                                   const char *prefix, const char *serviceName, uint32_t version,
                                                   ServiceAnchor **anchor, HSHMEMB dataBlock) KJM_NOEXCEPT;
/*
 * A process of the queue manager (an agent, a fast-path application): attaches
 * the services set that labpSessionAnchor names (PLUGSET) in the subpool, and
 * starts the name and then the authorization service for this process, each
 * unless it runs in it already. 0 (also when the queue manager has no services
 * set), or the first failure; *set receives the attached set's handle.
 */
KJM_EXPORT ReturnCode zfpStartProcessServices(SubpoolHandle subpool, HSHMEMS *set) KJM_NOEXCEPT;
/* An anchor without components; an entry-point count of 1 or less gives 0x10805514. */
KJM_EXPORT ReturnCode zfp_ss_create_service(const char *serviceName, uint32_t entryPoints,
                                            ServiceAnchor **anchor) KJM_NOEXCEPT;
/* Loads the module, calls its initialisation and appends the component. */
KJM_EXPORT ReturnCode zfp_ss_add_component(SubpoolHandle subpool, ServiceAnchor *anchor, const char *qmName,
                                           uint32_t version, const char *module, const char *componentName,
                                           uint32_t dataSize, void *data, uint32_t options) KJM_NOEXCEPT;
/* Terminates (options 0) and unloads every component, frees the anchor and
   the data block; *anchor and *dataBlock become null. */
KJM_EXPORT ReturnCode zfp_ss_delete_service_global(const char *qmName, HSHMEMS plugSet, ServiceAnchor **anchor,
                                                   HSHMEMB *dataBlock) KJM_NOEXCEPT;
/* The same with options 1, leaving the data block to the controller. */
KJM_EXPORT ReturnCode zfp_ss_delete_service_process(const char *qmName, ServiceAnchor **anchor) KJM_NOEXCEPT;
/* No effect (the chains do not change while they are walked); return 0. */
KJM_EXPORT ReturnCode zfp_ss_lock_service(ServiceAnchor *anchor) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zfp_ss_unlock_service(ServiceAnchor *anchor) KJM_NOEXCEPT;
/*
 * A walk of the service's components. First: *epv becomes the first
 * component. Next: *epv holds the component this walk returned last and
 * becomes the one after it. At the end (or with no component) *epv is null
 * and the result 0x10805517; a bad anchor gives 0x20800893 with a report, a
 * *epv that is not a component of the anchor 0x10805514.
 */
KJM_EXPORT ReturnCode zfp_ss_getfirst_component(ServiceAnchor *anchor, EntryPointVector **epv) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zfp_ss_getnext_component(ServiceAnchor *anchor, EntryPointVector **epv) KJM_NOEXCEPT;

/* A first-failure report (component 28) about an unexpected result. */
KJM_EXPORT void zfc_unexpected(uint32_t function, uint32_t probe, ReturnCode code, uint32_t number) KJM_NOEXCEPT;

/* ---- helpers of the framework's callers ---------------------------------- */

/* out: the 48 characters of name (up to its first NUL) blank-padded, and a NUL. */
KJM_EXPORT void zfpCopyName48(char out[zfpNAME_LENGTH + 1], const char *name) KJM_NOEXCEPT;
/* Whether two names are the same in their first 48 characters, a NUL ending a
   name early and trailing blanks not counting. */
KJM_EXPORT int zfpSameName48(const char *a, const char *b) KJM_NOEXCEPT;
/* The more severe of two codes: 0x40406110 always wins, else the higher top byte (a when equal). */
KJM_EXPORT ReturnCode zfpCombineCodes(ReturnCode a, ReturnCode b) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(ServiceRecord) == 88 && offsetof(ServiceRecord, EntryPoints) == 48 &&
                  offsetof(ServiceRecord, Next) == 52,
              "ServiceRecord layout");
static_assert(sizeof(ServiceComponentRecord) == 1160 && offsetof(ServiceComponentRecord, Name) == 48 &&
                  offsetof(ServiceComponentRecord, Module) == 96 &&
                  offsetof(ServiceComponentRecord, DataSize) == 1120 &&
                  offsetof(ServiceComponentRecord, Next) == 1124,
              "ServiceComponentRecord layout");
static_assert(sizeof(PlugSetHeader) == 1212 && offsetof(PlugSetHeader, Prefix) == 4 &&
                  offsetof(PlugSetHeader, ServiceListHead) == 1032 &&
                  offsetof(PlugSetHeader, ComponentListHead) == 1068 &&
                  offsetof(PlugSetHeader, NameServiceData) == 1104 &&
                  offsetof(PlugSetHeader, AuthorizationServiceData) == 1140 &&
                  offsetof(PlugSetHeader, UserIdentifierServiceData) == 1176,
              "PlugSetHeader layout");
static_assert(alignof(ServiceRecord) == 4 && alignof(ServiceComponentRecord) == 4 && alignof(PlugSetHeader) == 4,
              "records of a set are word-aligned");
static_assert(std::is_standard_layout_v<ServiceRecord> && std::is_trivially_copyable_v<ServiceRecord> &&
                  std::is_standard_layout_v<ServiceComponentRecord> &&
                  std::is_trivially_copyable_v<ServiceComponentRecord> &&
                  std::is_standard_layout_v<PlugSetHeader> && std::is_trivially_copyable_v<PlugSetHeader>,
              "shared records are plain");
static_assert(std::is_standard_layout_v<ServiceAnchor> && std::is_standard_layout_v<EntryPointVector> &&
                  std::is_standard_layout_v<PlugProcess>,
              "private records are plain");
#endif

#endif
