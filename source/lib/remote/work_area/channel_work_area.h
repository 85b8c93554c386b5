/*
 * The per-thread context of every channel call: ChannelWorkArea ("RWRK") and the
 * ChannelErrorRecord ("RERR") in which the first failure of an operation is
 * described, with the helpers that fill, forward and report it.
 *
 * Both blocks live in the memory of the thread that made them (usually its stack)
 * and are never shared between threads, so nothing here takes a lock. Channel
 * functions never print a failure: they record it with rrxError and return the
 * code; the outermost caller decides whether rrxReportError writes it.
 */
#ifndef REMOTE_CHANNEL_WORK_AREA_H
#define REMOTE_CHANNEL_WORK_AREA_H

#include <stdint.h>

#include "shared_memory_handles.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define rrxERROR_TEXT_MAX 255

/* The first failure of an operation: code, two numeric and three text inserts. */
typedef struct ChannelErrorRecord {
  char StrucId[4];  /* "RERR" */
  uint32_t Code;    /* 0 = no failure recorded */
  int32_t Number1;
  int32_t Number2;
  uint8_t Text1Length;
  char Text1[rrxERROR_TEXT_MAX + 1];
  uint8_t Text2Length;
  char Text2[rrxERROR_TEXT_MAX + 1];
  uint8_t Text3Length;
  char Text3[rrxERROR_TEXT_MAX + 1];
  int32_t Forwarded; /* 1 once rriCommsError copied it into a work area */
} ChannelErrorRecord;

/* The CHANNELS stanza values; -1 (all 0xFF bytes) in a field means "not given". */
typedef struct ChannelConfig {
  int32_t Loaded;
  int32_t RetryAll;
  int32_t MaxChannels;
  int32_t MaxActiveChannels;
  int32_t MaxTries;
  int32_t MaxTriesIntvl;
  int32_t ActiveGiven;
  int32_t ChinitDiscint;
  int32_t Convert;
  int32_t MaxInitiators;
  int32_t BindType; /* 0 STANDARD, 1 FASTPATH */
  uint16_t AdoptNewMCA;
  uint16_t AdoptNewMCACheck;
  int32_t AdoptNewMCATimeout;
} ChannelConfig;

struct ChannelStatusHeader;
struct ChannelSession;
struct ChannelExitState;

/* Flag bits of ChannelWorkArea.Flags. */
#define rrxWA_THREAD 0x0001u         /* the agent runs as a thread of another process */
#define rrxWA_CLUSTER_DEF 0x0002u    /* the definition comes from the cluster cache */
#define rrxWA_VERBOSE 0x0004u        /* the initiator prints each command it runs */
#define rrxWA_FASTPATH 0x0008u       /* connected with the fast-path binding */
#define rrxWA_ADOPTED_USER 0x2000u   /* an adopted identity to give back at session end */

typedef struct ChannelWorkArea {
  char StrucId[4]; /* "RWRK" */
  ChannelErrorRecord Error;
  struct ChannelStatusHeader *StatusTable; /* null when not attached */
  HMTX StatusMutex;
  int16_t LockNesting;
  HSHMEMS StatusSet;
  struct ChannelSession *Session; /* null outside an agent */
  int32_t Hconn;                  /* -1 not connected */
  SubpoolHandle Subpool;
  char QMgrName[48];              /* blank-padded; blank = the default queue manager */
  int32_t ConnectedHere;
  int32_t QuiescingNoticed;
  void *OpenQueueCache;
  ChannelConfig Config;
  HMTX DefinitionMutex;
  int32_t ClientOption;
  uint16_t Flags;
  int32_t AdoptedUserContext;
  struct ChannelExitState *Exits; /* the session's exits; null until the agent makes them */
} ChannelWorkArea;

/*
 * Makes a work area as every creator must: zeroed, "RWRK", the queue manager's
 * name (null or empty: blanks), not connected, the system subpool, and the
 * channel settings preset to "not given" and not loaded.
 */
KJM_EXPORT void rrxInitWorkArea(ChannelWorkArea *wa, const char *qmName) KJM_NOEXCEPT;
/* An empty error record ("RERR", no failure). */
KJM_EXPORT void rrxInitErrorRecord(ChannelErrorRecord *record) KJM_NOEXCEPT;

/*
 * Records a failure unless one stays already: a record holding a code of a class
 * other than warning keeps it. Length -1 takes a NUL-terminated text's own
 * length, 0 (or a null text) leaves the text empty; every text is cut to 255
 * characters and loses its trailing blanks and NULs. Returns 0.
 */
KJM_EXPORT ReturnCode rrxError(ChannelErrorRecord *record, uint32_t code, int32_t number1,
                               int32_t number2, int32_t length1, const char *text1,
                               int32_t length2, const char *text2, int32_t length3,
                               const char *text3) KJM_NOEXCEPT;
/*
 * Writes the record as its catalogue message and clears its code (numbers and
 * texts stay). Destination 0: the error log once. Any other: standard error
 * (with a date line) and then that destination, except for the codes that only
 * ever go to standard error. An internal code without a message of its own
 * (bit 0x00800000) is reported as 0x20009546 with the code as its first number.
 */
KJM_EXPORT ReturnCode rrxReportError(SubpoolHandle subpool, ChannelErrorRecord *record,
                                     uint32_t destination) KJM_NOEXCEPT;
/* Moves the failure of the session's conversation into the work area's record. */
KJM_EXPORT ReturnCode rriCommsError(ChannelWorkArea *wa, ReturnCode unused) KJM_NOEXCEPT;
/* In-place case change of the first length bytes, by the current locale. */
KJM_EXPORT ReturnCode cccUpper(char *buffer, int32_t length) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode cccLower(char *buffer, int32_t length) KJM_NOEXCEPT;

/* The class byte of a channel return code. */
#define rrxCLASS(rc) (((uint32_t)(rc)) >> 24)
/* Whether a return code is an error or a stop, not success, information or a warning. */
static inline int rrxFailed(ReturnCode rc) { return rrxCLASS(rc) == 0x20 || rrxCLASS(rc) == 0x40; }

KJM_END_C

#endif
