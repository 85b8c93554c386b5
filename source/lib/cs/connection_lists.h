/* The per-process lists of connected subpools, sets and extents. */
#ifndef CONNECTION_LISTS_H
#define CONNECTION_LISTS_H

#include "shared_subpools.h"

KJM_BEGIN_C

/* The header of the process's list of connected memory sets. */
typedef struct ConnSetList {
  uint32_t Capacity;
  uint32_t Count;
  struct ConnSet **Entries;
} ConnSetList;

/* The control block of a connected subpool, or null; always 0. */
KJM_EXPORT ReturnCode xihHANDLEtoSUBPOOLFn(SubpoolHandle handle,
                                           SubpoolControlBlock **block) KJM_NOEXCEPT;
/* 0 when a connected subpool has this name, else xecI_E_NO_SUCH_SUBPOOL. */
KJM_EXPORT ReturnCode xihIsSubpoolConn(const char *name) KJM_NOEXCEPT;
/* Releases the calling thread's cached extent attachments (of one subpool, or all). */
KJM_EXPORT void xstThreadDestructor(uint16_t unused, void *subpool) KJM_NOEXCEPT;
KJM_END_C

#endif
