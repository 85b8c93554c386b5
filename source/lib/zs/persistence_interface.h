/*
 * What the server side uses of the object catalogue and the persistence
 * interface: the object type codes, the queue manager's attribute record as far
 * as the call checks read it, and the XA open and close of the queue manager as
 * a resource manager.
 *
 * The persistence layer lives in this library too but is built on its own;
 * until it is, apiOpenRMI and apiCloseRMI stay undefined in libkjml and resolve
 * in the program that loads it.
 */
#ifndef PERSISTENCE_INTERFACE_H
#define PERSISTENCE_INTERFACE_H

#include "session_anchor.h"
#include "xcs_types.h"

KJM_BEGIN_C

/* ObjectType: the persistence object type codes. */
#define apiOT_QUEUE 0x00000001u
#define apiOT_LOCAL_QUEUE 0x00010001u
#define apiOT_REMOTE_QUEUE 0x00020001u
#define apiOT_ALIAS_QUEUE 0x00040001u
#define apiOT_MODEL_QUEUE 0x00080001u
#define apiOT_PROCESS 0x00000002u
#define apiOT_Q_MGR 0x00000004u
#define apiOT_AUTH_ADMIN 0x00000010u
#define apiOT_CATALOGUE 0x00000020u
#define apiOT_OBJECT_LIST 0x00000040u
#define apiOT_SCRATCH_PAD 0x00000200u
#define apiOT_NAMELIST 0x00000400u

/* Where a QHandle block keeps the object's attribute record. */
#define apiQHANDLE_ATTRIBUTES_OFFSET 140u

/*
 * QMgrAttrs ("LQMA"): the queue manager's attribute record (816 bytes), as far
 * as the server side reads it.
 *   offset size
 *        0    4  StrucId "LQMA"
 *        4    4  Version
 *        8   48  ObjectName: the queue manager's name
 *       56  180  further attributes
 *      236    4  MaxHandles: the handles one connection may hold (inquiry selector 11)
 *      240  576  further attributes
 */
typedef struct QMgrAttrs {
  char StrucId[4];
  uint32_t Version;
  char ObjectName[48];
  uint8_t Attributes1[180];
  int32_t MaxHandles;
  uint8_t Attributes2[576];
} QMgrAttrs;

/* Opens and closes the queue manager as an XA resource manager for the calling
   thread; the results are XA return codes. */
KJM_EXPORT int32_t apiOpenRMI(DapContext *context, char *openString, int32_t rmid,
                              int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT int32_t apiCloseRMI(DapContext *context, char *closeString, int32_t rmid,
                               int32_t flags) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(QMgrAttrs) == 816 && offsetof(QMgrAttrs, ObjectName) == 8 &&
                  offsetof(QMgrAttrs, MaxHandles) == 236,
              "QMgrAttrs layout");
#endif

#endif
