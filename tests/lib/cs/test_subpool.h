/*
 * A minimal shared subpool for tests of the memory-set layer: its "SUBPOOL"
 * set with the SubpoolControlBlock in its first extent, entered in the calling
 * process's lists, built from the set primitives alone. Another process joins
 * it with ConnectToSubpoolSharedMem.
 */
#ifndef KJM_TEST_SUBPOOL_H
#define KJM_TEST_SUBPOOL_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "block_allocation.h"
#include "connection_lists.h"
#include "control_blocks.h"
#include "shared_memory_sets.h"
#include "subpool_control_block.h"
#include "thread_mutexes.h"

namespace kjmtest {

inline void MakeDirs(const std::string &path) {
  std::string sofar;
  for (size_t at = 0; at != std::string::npos;) {
    size_t next = path.find('/', at + 1);
    sofar = path.substr(0, next);
    if (!sofar.empty()) mkdir(sofar.c_str(), 0777);
    at = next;
  }
}

inline std::string ShmemDir(const std::string &prefix, const std::string &subpool) {
  return prefix + "/qmgrs/" + subpool + "/shmem";
}

// Creates the subpool in state ready-for-sets (1) and returns its control block;
// options are those of its "SUBPOOL" set.
inline ReturnCode CreateTestSubpool(const std::string &prefix, const std::string &name,
                                    uint16_t attributes, SubpoolControlBlock **out,
                                    MemBlockOptions options = 0) {
  MakeDirs(ShmemDir(prefix, name));
  ConnExtentList *cel = nullptr;
  ReturnCode rc = xstCreateConnExtentList(&cel);
  if (rc != 0) return rc;
  HSHMEMS hsms{};
  SetControlBlock *set = nullptr;
  rc = xstCreateSet(prefix.c_str(), name.c_str(), xstSUBPOOL_SET_NAME, 163352, options, attributes, cel,
                    &hsms, &set);
  HSHMEMB own = NULL_HSHMEMB;
  if (rc == 0)
    rc = xstAllocBlockInExtent(hsms.Shmid, sizeof(SubpoolControlBlock), xcsMEM_ZERO_FILL, cel, hsms,
                               &own, nullptr);
  void *p = nullptr;
  if (rc == 0) rc = xstCvtBHToAddrInExtent(&own, cel, &p);
  if (rc != 0) return rc;

  auto *sp = static_cast<SubpoolControlBlock *>(p);
  std::memcpy(sp->StrucId, xihSUBPOOL_EYE, 4);
  sp->Length = sizeof *sp;
  std::snprintf(sp->Name, sizeof sp->Name, "%s", name.c_str());
  sp->Number = attributes & 0xFu;
  sp->Handle = SubpoolHandle{(attributes & 7u) == 7u ? 1u : 3u, own.Offset, attributes, hsms.Shmid};
  hsms.Subpool = sp->Handle;
  sp->Self = HSHMEMB{own.Offset, own.Shmid, hsms};
  sp->State = xihSUBPOOL_STATE_BUILDING;
  sp->Mutex = NULL_HMTX;
  sp->ProcessListBlock = NULL_HQCB;
  sp->SemaphoreAnchor = NULL_HSHMEMB;
  sp->Attributes = attributes;
  sp->CreatorPid = getpid();
  sp->CreatorEuid = geteuid();
  sp->ProcessListHead = NULL_HQC;
  std::snprintf(sp->Prefix, sizeof sp->Prefix, "%s", prefix.c_str());
  xllSpinLockInit(&sp->TagLock);
  xstInitSPList(&sp->Sets);

  set->Subpool = sp->Handle;
  set->SubpoolBlock = sp->Self;
  set->ChainHead.Set = hsms;
  {
    xcsThreadMutexGuard guard(CSCtrl->SetListMutex);
    rc = xihAddSetConnToList(sp->Handle, set, hsms, hsms.Shmid, cel);
  }
  if (rc == 0) rc = xihAddSPConnToList(sp, sp->Handle);
  if (rc == 0) rc = xstAddSetToSPList(&sp->Sets, hsms.Shmid, xstSUBPOOL_SET_NAME);
  if (rc == 0)
    rc = xstAddConnProcessToList(&set->Processes, set, cel, hsms, getpid(), prefix.c_str(),
                                 name.c_str());
  if (rc == 0) *out = sp;
  return rc;
}

// Destroys every set of the subpool and then the subpool's own set. The caller
// is the last process that uses it.
inline ReturnCode DestroyTestSubpool(SubpoolControlBlock *sp) {
  const SubpoolHandle handle = sp->Handle;
  const int32_t own = sp->Self.Set.Shmid;
  std::vector<int32_t> others;
  for (uint32_t i = 0; i < sp->Sets.Count; ++i)
    if (sp->Sets.Entries[i].SetId != own) others.push_back(sp->Sets.Entries[i].SetId);
  ReturnCode rc = 0;
  for (int32_t id : others) {
    ReturnCode r = xcsDestroySharedMemSet(HSHMEMS{1, 0, id, handle}, xcsDESTROY_ALWAYS);
    if (rc == 0) rc = r;
  }
  ReturnCode r = DisconnectFromSubpoolSharedMem(sp);
  if (r != 0 && r != xecS_I_NO_OTHER_CONNS && rc == 0) rc = r;
  ConnExtentList *cel = nullptr;
  if ((r = xstCreateConnExtentList(&cel)) != 0) return r;
  HSHMEMS hsms{};
  SetControlBlock *set = nullptr;
  r = xstConnSharedMemSet(own, cel, nullptr, nullptr, &hsms, &set);
  if (r == 0) r = xstDestroySet(set, cel);
  xstDestroyConnExtentList(cel);
  return rc != 0 ? rc : r;
}

}  // namespace kjmtest

#endif
