/*
 * Shared subpools: the scope in which the processes of one queue manager share
 * memory sets and semaphores. A subpool lives in the memory set "SUBPOOL"
 * under "<prefix>/qmgrs/<name>/shmem"; the first block of that set is its
 * SubpoolControlBlock (subpool_control_block.h), which lists the processes
 * registered with it.
 *
 * Every operation here that creates, checks, registers, unregisters or
 * destroys runs under the machine-wide subpools lock, which xcsInitialize and
 * xcsTerminate hold; xcsGetProcessListForSubpool only reads.
 */
#ifndef SHARED_SUBPOOLS_H
#define SHARED_SUBPOOLS_H

#include <sys/types.h>

#include "paths.h"
#include "xcs_types.h"

#ifdef __cplusplus
struct SubpoolControlBlock;
struct SubpoolProcessEntry;
#else
typedef struct SubpoolControlBlock SubpoolControlBlock;
typedef struct SubpoolProcessEntry SubpoolProcessEntry;
#endif

KJM_BEGIN_C

/* What a process may ask about a shared subpool it is connected to. */
typedef struct SubpoolIdentity {
  char Prefix[XCS_MAX_PATH]; /* the data root the subpool lives under */
  char Name[XCS_MAX_PATH];   /* the subpool name, "/@ipcc" included */
  pid_t Creator;             /* the process that created it */
} SubpoolIdentity;

/* One live process of a subpool, as xcsGetProcessListForSubpool returns them
   (private storage of component 24; the caller frees each node with xcsFreeMem). */
typedef struct SubpoolProcessList {
  struct SubpoolProcessList *Next;
  uint32_t Pid;
} SubpoolProcessList;

/* Fills the identity of a connected shared subpool; xecU_E_ATTR_NOT_FOUND when it cannot. */
KJM_EXPORT ReturnCode xcsQuerySubpoolIdentity(const SubpoolControlBlock *block,
                                              SubpoolIdentity *identity) KJM_NOEXCEPT;

/* Connect to or create a shared subpool by InitMode, and register the connection (xcsInitialize). */
KJM_EXPORT ReturnCode InitPersistentSharedSubpool(uint16_t mode, uint16_t attributes,
                                                  const char *name, const char *prefix,
                                                  SubpoolControlBlock **block) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode InitNonPersistentSharedSubpool(uint16_t mode, uint16_t attributes,
                                                     const char *name, const char *prefix,
                                                     SubpoolControlBlock **block) KJM_NOEXCEPT;
/* 0x20806170 with the block when the process is connected already; else attach and check. */
KJM_EXPORT ReturnCode ConnectToSharedSubpool(const char *name, const char *prefix,
                                             uint16_t attributes,
                                             SubpoolControlBlock **block) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode CreateSharedSubpool(const char *name, uint16_t attributes, const char *prefix,
                                          SubpoolControlBlock **block) KJM_NOEXCEPT;

/* A thread's first connection to the subpool enters (or counts) the process in its list. */
KJM_EXPORT ReturnCode RegisterProcWithSubpool(SubpoolControlBlock *block) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode UnRegisterProcFromSubpool(SubpoolControlBlock *block,
                                                uint32_t *stillRegistered) KJM_NOEXCEPT;
/* The thread's count of connections to the subpool; with add, a slot is taken
   for a subpool the thread holds none to. Null when there is none (or no room). */
KJM_EXPORT uint32_t *xihThreadSubpoolCount(struct ThreadControlBlock *thread, const SubpoolControlBlock *block,
                                           int add) KJM_NOEXCEPT;
/* One more connection of the calling thread, with the subpool or none (kept by the start-up). */
KJM_EXPORT ReturnCode RegisterConnection(SubpoolControlBlock *block) KJM_NOEXCEPT;

/* 0 when the subpool is valid; 0x20806169 once it has been destroyed because its
   owner or users are dead; 0x40006004 when it should be but belongs to another user. */
KJM_EXPORT ReturnCode DestroyInvalidSubpool(SubpoolControlBlock *block) KJM_NOEXCEPT;
/* Both take the address of the caller's pointer and set it to null. */
KJM_EXPORT ReturnCode DisconnectFromSharedSubpool(SubpoolControlBlock **block) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode DestroySharedSubpool(SubpoolControlBlock **block) KJM_NOEXCEPT;

/* The live processes registered with a connected subpool, newest first. */
KJM_EXPORT ReturnCode xcsGetProcessListForSubpool(SubpoolHandle handle,
                                                  SubpoolProcessList **list) KJM_NOEXCEPT;
/* 1 while the process an entry names still lives (its start time checked when recorded). */
KJM_EXPORT int xihIsRegisteredProcessAlive(const SubpoolProcessEntry *entry) KJM_NOEXCEPT;

/* ---- the phases of a subpool's creation and destruction ---- */
KJM_EXPORT ReturnCode xstSharedMemInitPhase1(const char *name, uint16_t attributes,
                                             const char *prefix,
                                             SubpoolControlBlock **block) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstSharedMemInitPhase2(SubpoolControlBlock *block) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstSharedMemTermPhase1(SubpoolControlBlock *block) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstSharedMemTermPhase2(SubpoolControlBlock *block) KJM_NOEXCEPT;
/* Detaches every set of the subpool this process is attached to, "SUBPOOL" last. */
KJM_EXPORT ReturnCode xstAgentSharedMemTerm(SubpoolControlBlock *block) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstDestroySemsForBlocksInAllSets(SubpoolControlBlock *block) KJM_NOEXCEPT;

/* ---- the subpool's files (Linux layer) ---- */
/* Creates what is missing of "<prefix>/qmgrs/<name>" with "shmem" and the semaphore
   families; the prefix itself must exist. 0 or 0x40406109. */
KJM_EXPORT ReturnCode xstCreateSubpoolDirectories(const char *prefix, const char *name) KJM_NOEXCEPT;
/* Removes every file of "<prefix>/qmgrs/<name>/shmem" and the extents they key. Always 0. */
KJM_EXPORT ReturnCode xstCleanUpFileTree(const char *prefix, const char *name) KJM_NOEXCEPT;
/* 1 when the segment is what a killed creator of an extent file left: never
   stamped, or stamped with that file's name, and in both cases nobody attached
   and its creator gone. */
int xstIsOrphanOfFile(int shmid, const char *path) KJM_NOEXCEPT;

/*
 * The permission mode of the files and System V objects of a subpool with
 * these attributes, and whether they go to the product group. 0x100 opens
 * them to every user (the IPC subpool, which applications of any user
 * attach), except in restricted mode; otherwise they are 0660. Those of a
 * non-persistent subpool, a queue manager's main subpool, which holds its
 * queues, go to the product group, the group of the queue manager's own
 * processes, so that they need not be opened wider to be shared.
 */
KJM_EXPORT uint32_t xcsSubpoolAccessMode(uint32_t attributes, int *productGroup) KJM_NOEXCEPT;

/* The subpool's own handle words and its number, as its control block records them. */
KJM_EXPORT SubpoolHandle xcsSubpoolHandleOf(const SubpoolControlBlock *block) KJM_NOEXCEPT;
KJM_EXPORT uint32_t xcsSubpoolNumberOf(const SubpoolControlBlock *block) KJM_NOEXCEPT;
KJM_END_C

#endif
