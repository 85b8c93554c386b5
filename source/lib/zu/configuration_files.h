/*
 * The configuration files of the queue manager infrastructure: the stanzas of
 * the machine file kjs.ini and of a queue manager's qm.ini that this layer
 * reads and writes, the text of a new qm.ini, the tuning parameters and the
 * restricted-mode block of the session anchor, and the per-stanza callbacks.
 *
 * Each stanza is read by the subsystem it configures: "Log" and "LogDefaults"
 * by the log manager, "XAResourceManager" by the XA coordinator, "Service" and
 * "ServiceComponent" by the installable services; the readers here hand those
 * stanzas on and read the rest. Bad lines are reported with AKJ7075 (unknown
 * key) or AKJ7076 (missing or bad value), inserts: the line number, the file,
 * the key and the value, and never crash a reader.
 */
#ifndef CONFIGURATION_FILES_H
#define CONFIGURATION_FILES_H

#include "stanza_files.h"
#include "xcs_types.h"

KJM_BEGIN_C

/* Field limits of the files: paths and names that do not fit are refused, not cut. */
#define zutPREFIX_LENGTH 974
#define zutQM_NAME_LENGTH 48

/* Kinds of file (zutStanzaContext.FileKind). */
#define zutFILE_MACHINE 0u
#define zutFILE_QM 1u

/* What a callback is to do (zutStanzaContext.Action). The readers read (0);
   the writer of a new qm.ini builds lines (2). The default queue manager and
   status callbacks have codes of their own, below. */
#define zutACTION_READ 0u
#define zutACTION_BUILD 2u
/* zutQMStanzaCallback */
#define zutQMSTANZA_READ 0u
#define zutQMSTANZA_DELETE 1u
/* zutDefQMCallback */
#define zutDEFQM_READ 1u
#define zutDEFQM_REPLACE 2u
#define zutDEFQM_DELETE 3u
/* zutQMStatusCallback */
#define zutSTATUS_READ 0u
#define zutSTATUS_DELETE 1u
#define zutSTATUS_WRITE 2u

/* The queue manager status of the "QueueManagerStatus" stanza, "CurrentStatus". */
#define zutQMSTATUS_RUNNING 0u            /* "Running" */
#define zutQMSTATUS_ENDED 1u              /* "Ended" */
#define zutQMSTATUS_ENDED_IMMEDIATELY 2u  /* "EndedImmediately" */
#define zutQMSTATUS_ENDED_PREEMPTIVE 3u   /* "EndedPreemptive" */
#define zutQMSTATUS_ENDED_UNEXPECTEDLY 4u /* "EndedUnexpectedly" */

/*
 * zutStanzaContext: the browse context handed to every callback of these files
 * (a private record of the browsing call, never stored).
 *   StrucId     "ZUSC"
 *   Subpool     where messages about bad lines go
 *   Path        the file browsed
 *   QMName      the queue manager concerned (or null)
 *   DirName     its directory name (for the lines of a new qm.ini)
 *   CallerMode  the mode the caller gave (1 the execution controller, 0 the
 *               create command)
 *   Kind        xcsINI_READ or xcsINI_EDIT
 *   Action      what the callback is to do
 *   FileKind    zutFILE_MACHINE or zutFILE_QM
 *   Status      set by the callbacks: the reader's result
 * and the values the callbacks of one reader find or need.
 */
typedef struct zutStanzaContext {
  char StrucId[4];
  SubpoolHandle Subpool;
  const char *Path;
  const char *QMName;
  const char *DirName;
  uint32_t CallerMode;
  uint32_t Kind;
  uint32_t Action;
  uint32_t FileKind;
  ReturnCode Status;
  /* qm.ini */
  uint32_t Chinit;
  uint32_t ChinitLines;
  uint32_t AuthServiceSeen;   /* a "Service" stanza named "AuthorizationService" */
  uint32_t AuthComponentSeen; /* a "ServiceComponent" of that service */
  uint32_t SkipServices;      /* 1: the Service and ServiceComponent readers keep nothing */
  /* kjs.ini */
  ReturnCode AllQMStatus;
  ReturnCode DefaultQMStatus;
  uint32_t DefaultPrefixCount;
  uint32_t NameCount;
  uint32_t WLMMode;
  uint32_t QMStatus;
  const char *NewName;
  char Prefix[zutPREFIX_LENGTH + 1];
  char Directory[zutQM_NAME_LENGTH + 1];
  char DefaultPrefix[zutPREFIX_LENGTH + 1];
  char DefaultQMName[zutQM_NAME_LENGTH + 1];
} zutStanzaContext;

/* ---- what the readers keep in the session anchor ------------------------- */

#define zutTUNING_WORDS 53
#define zutTUNING_NOT_GIVEN 0xFFFFFFFFu
/* Words of TuningParameters that are not of one key each. */
#define zutTUNING_AGENT_CLASS_MAP 35   /* 35, 36, 37: AgentClassMap items 1 to 3, each minus 1 */
#define zutTUNING_AGENT_CLASS_LIMIT 38 /* 38-46: AgentClassLimitN (x,y,z) in 37+N, 40+N, 43+N */
/* Words of one key each that the execution controller limits (the key's name
   without the prefix). */
#define zutTUNING_IPCC_SEND_SIZE 8
#define zutTUNING_IPCC_RECEIVE_SIZE 9
#define zutTUNING_IPCC_EC_SET_SIZE 10
#define zutTUNING_IPCC_EC_PRIM_SET_SIZE 11
#define zutTUNING_IPCC_INIT_SET_SIZE 12
#define zutTUNING_IPCC_EXTENSION_SIZE 13
#define zutTUNING_AGENT_HEARTBEAT_LEN 14
#define zutTUNING_APPL_HEARTBEAT_LEN 15
#define zutTUNING_EC_HEARTBEAT_LEN 17
#define zutTUNING_EC_END_PAUSE_LEN 18
#define zutTUNING_EC_END_AGENT_WAIT_LEN 19
#define zutTUNING_EC_END_IPCC_WAIT_LEN 20
#define zutTUNING_EC_PLUG_MEM_SET_SIZE 21
#define zutTUNING_REFRESH_TIME 47
#define zutTUNING_SUB_LIFETIME 48
#define zutTUNING_PUB_LIFETIME 49
#define zutTUNING_GRACE_TIME 50
#define zutTUNING_MAINTAIN_TIME 51
#define zutTUNING_CLWL_MAX_CALLS 52

/* TuningParameters: the 53 words of the session anchor, -1 when not given;
   each consumer applies its own default and limits. */
typedef struct TuningParameters {
  uint32_t Word[zutTUNING_WORDS];
} TuningParameters;

/*
 * zutRestrictedModeBlock: a zero-filled block of the session anchor's set,
 * present only for a queue manager in restricted mode.
 *   offset size
 *        0    1  1 when the group is a single blank, else 0
 *        1   33  the application group name, NUL-terminated (at most 32
 *                characters, the system's longest group name)
 *       34    6  zero
 */
#define zutRM_GROUP_LENGTH 33
typedef struct zutRestrictedModeBlock {
  uint8_t SingleBlank;
  char Group[zutRM_GROUP_LENGTH];
  uint8_t Reserved[6];
} zutRestrictedModeBlock;

/* The tuning words in the session anchor of the calling process's queue
   manager (labpSessionAnchor); null when the process has none. */
KJM_EXPORT TuningParameters *zutSessionTuningParameters(void) KJM_NOEXCEPT;
/* Its restricted-mode block in *block, null when there is none; with create, one
   is allocated (zero-filled) in the anchor's set when missing. 0, 0x20800817,
   0x20800836 or 0x20800893 (also: create without a session anchor). */
KJM_EXPORT ReturnCode zutSessionRestrictedModeBlock(uint32_t create,
                                                    zutRestrictedModeBlock **block) KJM_NOEXCEPT;

/* ---- kjs.ini ------------------------------------------------------------- */

/* Reads AllQueueManagers, DefaultQueueManager and the QueueManager stanza of
   qmName in one pass; each output (974 + 1, 48 + 1, 974 + 1, 48 + 1 bytes) may be
   null. The result: 0x7078 or 0x7067 for a bad first two stanzas, else 0 for the
   queue manager's stanza, 0x7072 when it is bad, 0x7061 when there is none;
   2195 after an unexpected failure. */
KJM_EXPORT ReturnCode zutPreReadMachineIniFile(uint32_t mode, const char *qmName, char *prefix,
                                               char *directory, char *defaultPrefix,
                                               char *defaultQMName) KJM_NOEXCEPT;
/* Passes "LogDefaults" to the log manager; 0x20006166 when there is no file. */
KJM_EXPORT ReturnCode zutReadMachineIniFile(uint32_t mode, SubpoolHandle subpool,
                                            const char *qmName) KJM_NOEXCEPT;
/* The default queue manager's name, blank-padded to 48. */
KJM_EXPORT ReturnCode zutObtainDefaultQMName(char name[zutQM_NAME_LENGTH]) KJM_NOEXCEPT;
/* ExitProperties CLWLMode: *wlmMode 1 "FAST", 0 "SAFE" or no stanza. */
KJM_EXPORT ReturnCode zutObtainWLMExitMode(uint32_t mode, SubpoolHandle subpool,
                                           uint32_t *wlmMode) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zutDefineDefaultQM(const char *name) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zutUnDefineDefaultQM(void) KJM_NOEXCEPT;
/* Replaces the queue manager's stanza by Name, Prefix and Directory. */
KJM_EXPORT ReturnCode zutCreateQMStanza(SubpoolHandle subpool, const char *name, const char *prefix,
                                        const char *directory) KJM_NOEXCEPT;
/* Drops the queue manager's stanza; 0x7061 after a normal pass. */
KJM_EXPORT ReturnCode zutDeleteQMStanza(SubpoolHandle subpool, const char *name) KJM_NOEXCEPT;

/* ---- qm.ini -------------------------------------------------------------- */

/* Reads every stanza; *chinit is 1 unless QueueManagerStartup sets Chinit=No. */
KJM_EXPORT ReturnCode zutReadQMIniFile(uint32_t mode, SubpoolHandle subpool, const char *qmName,
                                       uint32_t *chinit) KJM_NOEXCEPT;
/* Writes the stanzas of a new queue manager; without the Service stanzas when
   KJSNOAUT is set, and then with a warning in the error log. */
KJM_EXPORT ReturnCode zutCreateQMIniFile(SubpoolHandle subpool, const char *qmName) KJM_NOEXCEPT;
/*
 * For the start of a queue manager, after its qm.ini was read, and for its
 * creation: when qm.ini configures no authorization service (so every authority
 * check passes), writes AKJ7120 to the queue manager's error log. *configured
 * (when given) is 1 when the service is configured. 0, or the reading's failure.
 */
KJM_EXPORT ReturnCode zutWarnIfNoAuthorizationService(SubpoolHandle subpool, const char *qmName,
                                                      uint32_t *configured) KJM_NOEXCEPT;

/* Callbacks (StanzaCallback form; results as in stanza_files.h). */
KJM_EXPORT int32_t zutMachIniCallback(void *, StanzaLine *, StanzaLine *, StanzaLine *) KJM_NOEXCEPT;
KJM_EXPORT int32_t zutPreMachIniCallback(void *, StanzaLine *, StanzaLine *, StanzaLine *) KJM_NOEXCEPT;
KJM_EXPORT int32_t zutAllQMStanzaReadCB(void *, StanzaLine *, StanzaLine *, StanzaLine *) KJM_NOEXCEPT;
KJM_EXPORT int32_t zutDefaultQMStanzaReadCB(void *, StanzaLine *, StanzaLine *, StanzaLine *) KJM_NOEXCEPT;
KJM_EXPORT int32_t zutQMStanzaCallback(void *, StanzaLine *, StanzaLine *, StanzaLine *) KJM_NOEXCEPT;
KJM_EXPORT int32_t zutQMStanzaReadCB(void *, StanzaLine *, StanzaLine *, StanzaLine *) KJM_NOEXCEPT;
KJM_EXPORT int32_t zutQMStanzaDeleteCB(void *, StanzaLine *, StanzaLine *, StanzaLine *) KJM_NOEXCEPT;
KJM_EXPORT int32_t zutDefQMCallback(void *, StanzaLine *, StanzaLine *, StanzaLine *) KJM_NOEXCEPT;
KJM_EXPORT int32_t zutExitPropertiesCB(void *, StanzaLine *, StanzaLine *, StanzaLine *) KJM_NOEXCEPT;
KJM_EXPORT int32_t zutQMIniCallback(void *, StanzaLine *, StanzaLine *, StanzaLine *) KJM_NOEXCEPT;
KJM_EXPORT int32_t zutTuningCB(void *, StanzaLine *, StanzaLine *, StanzaLine *) KJM_NOEXCEPT;
KJM_EXPORT int32_t zutQmgrStartupCB(void *, StanzaLine *, StanzaLine *, StanzaLine *) KJM_NOEXCEPT;
KJM_EXPORT int32_t zutRestrictedModeStanzaReadCB(void *, StanzaLine *, StanzaLine *,
                                                 StanzaLine *) KJM_NOEXCEPT;
/* The "QueueManagerStatus" stanza of the controller's status file (Action:
   zutSTATUS_READ, _DELETE, _WRITE; the status in QMStatus). Writing sets
   Status: 0 once CurrentStatus is replaced; 0x10006164 for a stanza without
   lines, which is dropped; 0x7074 for one that holds another key, and the
   file is then left as it was. */
KJM_EXPORT int32_t zutQMStatusCallback(void *, StanzaLine *, StanzaLine *, StanzaLine *) KJM_NOEXCEPT;

/* ---- line lists ---------------------------------------------------------- */

/* A line of the type with copies of key and value (for a comment line, key is
   its text) in private storage of component 33; freed by zutwFreeStanzaLines. */
KJM_EXPORT ReturnCode zutAllocateStanzaLine(StanzaLine **line, uint32_t type, const char *key,
                                            const char *value) KJM_NOEXCEPT;
KJM_EXPORT void zutwFreeStanzaLines(StanzaLine *first) KJM_NOEXCEPT;
/* "RestrictedMode" and "ApplicationGroup" lines followed by follow; 0x7096
   (building nothing) when the queue manager has no restricted mode. */
KJM_EXPORT ReturnCode zutRestrictedModeBuildLineList(zutStanzaContext *context, StanzaLine **first,
                                                     StanzaLine *follow) KJM_NOEXCEPT;

/* A browse context for the callbacks here, everything else zero. */
KJM_EXPORT void zutInitStanzaContext(zutStanzaContext *context, SubpoolHandle subpool, const char *path,
                                     const char *qmName, uint32_t kind, uint32_t action,
                                     uint32_t fileKind) KJM_NOEXCEPT;
/* Internal to the readers: the report of a line with AKJ7075 or AKJ7076
   (inserts: the line's number, the file, its key and its value) to the
   context's subpool. */
void zutReportStanzaLine(const zutStanzaContext *context, ReturnCode message,
                         const StanzaLine *line) KJM_NOEXCEPT;
/* Whether a value may be written into a stanza file as it is: not empty, at
   most limit characters, and nothing that would end the value or the line. */
int zutiWritableValue(const char *value, size_t limit) KJM_NOEXCEPT;

/* ---- the readers of the other subsystems' stanzas ------------------------ */

/* Log manager: "LogDefaults" of kjs.ini, "Log" of qm.ini, the "Log" lines of a
   new qm.ini (context Action zutACTION_BUILD, FileKind zutFILE_QM). */
KJM_EXPORT int32_t alnLogDefaultsStanzaReadCB(void *, StanzaLine *, StanzaLine *, StanzaLine *) KJM_NOEXCEPT;
KJM_EXPORT int32_t alnLogStanzaReadCB(void *, StanzaLine *, StanzaLine *, StanzaLine *) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode alnLogBuildLineList(zutStanzaContext *context, StanzaLine **first) KJM_NOEXCEPT;
/* XA coordinator: each "XAResourceManager" stanza of qm.ini. */
KJM_EXPORT int32_t tmxXAResourceManagerCB(void *, StanzaLine *, StanzaLine *, StanzaLine *) KJM_NOEXCEPT;
/* Installable services: "Service" and "ServiceComponent" of qm.ini. */
KJM_EXPORT int32_t zfpServiceCB(void *, StanzaLine *, StanzaLine *, StanzaLine *) KJM_NOEXCEPT;
KJM_EXPORT int32_t zfpComponentCB(void *, StanzaLine *, StanzaLine *, StanzaLine *) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
static_assert(sizeof(TuningParameters) == 212, "53 tuning words");
static_assert(sizeof(zutRestrictedModeBlock) == 40 && offsetof(zutRestrictedModeBlock, Group) == 1,
              "restricted-mode block layout");
#endif

#endif
