/*
 * XA switch loading: each process loads a switch load file at most once and
 * counts its users in a list of SwitchLoadEntry (private storage, component
 * 21), whose head the caller keeps (the process anchor's, for the queue
 * manager). The file's entry function (KJStart, or what KJPlugInit returns)
 * is called without arguments under a trap point and returns the switch.
 *
 * SwitchLoadEntry ("TSLE"): next entry; the name the file was loaded by (the
 * list's key); vendor (tmsVENDOR_*, from the switch's name); use count; the
 * switch; the module loader's handle.
 *
 * Locks: the caller's thread mutex (or none) around the search, the load,
 * the entry function and the list update, so two threads never load one
 * file twice. Nothing here survives the process.
 *
 * A switch file that others than its owner may write is refused: whoever
 * can write it runs code in every process of the queue manager.
 */
#ifndef LQM_COORDINATOR_SWITCH_LOADING_H
#define LQM_COORDINATOR_SWITCH_LOADING_H

#include "lqm/coordinator/xa_interface.h"
#include "thread_mutexes.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define tmsENTRY_EYE "TSLE"
#define tmsSWITCH_FILE_LENGTH 256
#define tmsVENDOR_NONE 0u
#define tmsVENDOR_SYBASE 1u
#define tmsVENDOR_TQL 2u
#define tmsVENDOR_ORACLE 4u
/* Set to any value: no switch file is unloaded. */
#define tmsDONT_UNLOAD_VARIABLE "AKJ_DONT_UNLOAD_XA_SWITCH"

typedef struct SwitchLoadEntry {
  char StrucId[4];
  struct SwitchLoadEntry *Next;
  char SwitchFile[tmsSWITCH_FILE_LENGTH];
  uint32_t Vendor;
  int32_t UseCount;
  struct xa_switch_t *Switch;
  void *LoadHandle;
} SwitchLoadEntry;

/* The switch of the file, loading it on first use; null when it is not available. */
KJM_EXPORT struct xa_switch_t *tmsLoadXASwitch(SubpoolHandle subpool, const char *switchFile,
                                               SwitchLoadEntry **list, ThreadMutex mutex) KJM_NOEXCEPT;
/* Gives back one load: 0, the loader's code, 0x20807613 (not loaded) or a mutex code. */
KJM_EXPORT ReturnCode tmsUnloadXASwitch(SubpoolHandle subpool, const char *switchFile, SwitchLoadEntry **list,
                                        ThreadMutex mutex) KJM_NOEXCEPT;
/* The vendor a switch's name tells (its first 31 characters, in any case). */
KJM_EXPORT uint32_t tmsVendorOf(const char *switchName) KJM_NOEXCEPT;

/* The Linux layer: 1 when the file is writable by its group or by others, 0 when not,
   -1 when it cannot be looked at (the load then fails on its own). */
KJM_EXPORT int tmsFileWritableByOthers(const char *path) KJM_NOEXCEPT;

KJM_END_C

#endif
