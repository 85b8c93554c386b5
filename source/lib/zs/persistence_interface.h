/*
 * What the server side uses of the object catalogue and the persistence
 * interface: the object type codes, the attribute records (defined with the
 * kernel's object administration), and the XA open and close of the queue manager as
 * a resource manager.
 */
#ifndef PERSISTENCE_INTERFACE_H
#define PERSISTENCE_INTERFACE_H

#include "../lqm/admin/attribute_records.h"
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

/* Opens and closes the queue manager as an XA resource manager for the calling
   thread, through the store's transaction manager; the results are its
   internal codes unchanged (the XA verbs turn them into XA codes). */
KJM_EXPORT ReturnCode apiOpenRMI(DapContext *context, char *openString, int32_t rmid,
                                 int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode apiCloseRMI(DapContext *context, char *closeString, int32_t rmid,
                                  int32_t flags) KJM_NOEXCEPT;

KJM_END_C

#endif
