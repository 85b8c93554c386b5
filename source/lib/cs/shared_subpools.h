/*
 * Shared subpools: the scope in which the processes of one queue manager share
 * memory sets and semaphores.
 */
#ifndef SHARED_SUBPOOLS_H
#define SHARED_SUBPOOLS_H

#include <sys/types.h>

#include "paths.h"
#include "xcs_types.h"

#ifdef __cplusplus
struct SubpoolControlBlock;
#else
typedef struct SubpoolControlBlock SubpoolControlBlock;
#endif

KJM_BEGIN_C

/* What a process may ask about a shared subpool it is connected to. */
typedef struct SubpoolIdentity {
  char Prefix[XCS_MAX_PATH]; /* the data root the subpool lives under */
  char Name[XCS_MAX_PATH];   /* the subpool name, "/@ipcc" included */
  pid_t Creator;             /* the process that created it */
} SubpoolIdentity;

/* Fills the identity of a connected shared subpool; xecU_E_ATTR_NOT_FOUND when it cannot. */
KJM_EXPORT ReturnCode xcsQuerySubpoolIdentity(const SubpoolControlBlock *block,
                                              SubpoolIdentity *identity) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode InitPersistentSharedSubpool(uint16_t mode, uint16_t attributes,
                                                  const char *name, const char *prefix,
                                                  SubpoolControlBlock **block) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode InitNonPersistentSharedSubpool(uint16_t mode, uint16_t attributes,
                                                     const char *name, const char *prefix,
                                                     SubpoolControlBlock **block) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode RegisterProcWithSubpool(SubpoolControlBlock *block) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode UnRegisterProcFromSubpool(SubpoolControlBlock *block,
                                                uint32_t *stillRegistered) KJM_NOEXCEPT;
/* Both take the address of the caller's pointer and set it to null. */
KJM_EXPORT ReturnCode DisconnectFromSharedSubpool(SubpoolControlBlock **block) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode DestroySharedSubpool(SubpoolControlBlock **block) KJM_NOEXCEPT;
/* The subpool's own handle words and its number, as its control block records them. */
KJM_EXPORT SubpoolHandle xcsSubpoolHandleOf(const SubpoolControlBlock *block) KJM_NOEXCEPT;
KJM_EXPORT uint32_t xcsSubpoolNumberOf(const SubpoolControlBlock *block) KJM_NOEXCEPT;
KJM_END_C

#endif
