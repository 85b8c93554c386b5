/*
 * A queue manager's session anchor: the set "zutSESSANC" and its "LSAB"
 * control block (session_anchors.h, session_anchor.h); the commands' thread
 * block.
 *
 * Locks: the anchor is filled while its creator holds the status mutex, which
 * the set's creation gives it, so that a process that connects meanwhile and
 * takes the mutex finds a complete anchor; the eye-catcher is written last.
 *
 * A creator that dies before filling the anchor leaves a set without
 * "LSAB", which readers refuse (zslCheckIfRunning) and the next create or
 * delete command's subpool re-creation removes.
 */
#include <unistd.h>

#include <cstring>

#include "configuration_files.h"
#include "ffst.h"
#include "mutex_semaphores.h"
#include "session_anchors.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

bool fits(const char *text, size_t limit, bool mayBeEmpty) {
  if (text == nullptr) return false;
  const size_t n = strnlen(text, limit + 1);
  return n <= limit && (mayBeEmpty || n > 0);
}

void copy_string(char *field, size_t size, const char *text) {
  std::memset(field, 0, size);
  std::memcpy(field, text, strnlen(text, size - 1));
}

DapContext controller_context(SubpoolHandle subpool) {
  DapContext c;
  std::memset(&c, 0, sizeof c);
  c.Subpool = subpool;
  c.ThreadAnchor = nullptr;
  c.ThreadAnchorBlock = NULL_HSHMEMB;
  c.Options = zslDAP_CONTEXT_OPTIONS;
  c.Subpool2 = xcsIC_NULL_SUBPOOL;
  c.PerConnData = nullptr;
  return c;
}

void fill(SessionAnchor *a, SubpoolHandle subpool, const HSHMEMS &set, const HMTX &mutex, const char *prefix,
          const char *qmName, const char *dirName, uint32_t initialStatus) {
  a->Set = set;
  copy_string(a->QMNameString, sizeof a->QMNameString, qmName);
  // The padded form: the string's terminator and everything after it become blanks.
  std::memset(a->QMName, ' ', sizeof a->QMName);
  std::memcpy(a->QMName, qmName, strnlen(qmName, sizeof a->QMName));
  copy_string(a->DirName, sizeof a->DirName, dirName);
  copy_string(a->Prefix, sizeof a->Prefix, prefix);
  a->ServiceListHead = NULL_HSHMEMB;
  a->ComponentListHead = NULL_HSHMEMB;
  a->PlugSet = NULL_HSHMEMS;
  a->PlugSetHeader = NULL_HSHMEMB;
  a->RestrictedModeBlock = NULL_HSHMEMB;
  a->PrincipalHead = NULL_HSHMEMB;
  a->PrincipalMutex = NULL_HMTX;
  for (uint32_t &w : a->Tuning.Word) w = zutTUNING_NOT_GIVEN;
  a->RepositoryEvent = NULL_HEV;
  a->Status.Status = initialStatus;
  a->Status.SavedUpdater = NULL_HSHMEMB;
  a->StatusMutex = mutex;
  a->Set2 = set;

  ECAnchor &ec = a->EC;
  std::memset(&ec, 0, sizeof ec);
  std::memcpy(ec.StrucId, zslEC_ANCHOR_EYE, 4);
  const DapContext context = controller_context(subpool);
  std::memcpy(ec.ECContext, &context, sizeof context);
  ec.SessionSet = set;
  ec.ECPid = static_cast<int32_t>(getpid());
  copy_string(ec.Prefix, sizeof ec.Prefix, prefix);

  std::memcpy(a->StrucId, zslSESSION_ANCHOR_EYE, 4);
}

// The set with the anchor filled and its mutex still held, which *mutex
// receives; the caller releases it.
ReturnCode build(FunctionId fid, SubpoolHandle subpool, const char *prefix, const char *qmName, const char *dirName,
                 uint32_t initialStatus, uint32_t controlBlockSize, MemBlockOptions options, SessionAnchor **anchor,
                 HMTX *mutex) {
  ReturnCode rc = 0;
  if (anchor != nullptr) *anchor = nullptr;
  if (anchor == nullptr || mutex == nullptr || !fits(qmName, zutQM_NAME_LENGTH, false) ||
      !fits(dirName, zutQM_NAME_LENGTH, false) || !fits(prefix, zutPREFIX_LENGTH, true) ||
      controlBlockSize < sizeof(SessionAnchor) || (options & xcsMEM_MUTEX_OWNED) == 0) {
    // Refused rather than cut: a cut name or path names another queue manager.
    xcsFFST(32, xtrFID_INDEX(fid), 1, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(), nullptr, 0, 0);
    rc = zapE_UNEXPECTED_ERROR;
  } else {
    xtrPARMS(fid, 0, "QMName:%s DirName:%s Status:%u", qmName, dirName, initialStatus);
    HSHMEMS set = NULL_HSHMEMS;
    HSHMEMB control = NULL_HSHMEMB;
    *mutex = NULL_HMTX;
    rc = xcsCreateSharedMemSet(subpool, zslSESSION_SET_NAME, zslSESSION_SET_CLASS, zslSESSION_SET_SIZE,
                               controlBlockSize, options, &set, &control, mutex);
    void *address = nullptr;
    if (rc != 0) {
      // returned as the set layer gave it
    } else if (ReturnCode trc = xcsHSHMEMBtoPTRFn(&control, &address); trc != 0 || address == nullptr) {
      xcsFFSTUnexpectedRC(fid, 2, trc);
      xcsDisconnectSharedMem(set);
      xcsDestroySharedMemSet(set, xcsDESTROY_ALWAYS);
      rc = zapE_UNEXPECTED_ERROR;
    } else {
      auto *a = static_cast<SessionAnchor *>(address);
      fill(a, subpool, set, *mutex, prefix, qmName, dirName, initialStatus);
      *anchor = a;
      if (labpSessionAnchor == nullptr) labpSessionAnchor = a;
    }
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode zslCreateSessionAnchor(SubpoolHandle subpool, const char *prefix, const char *qmName,
                                             const char *dirName, uint32_t initialStatus,
                                             SessionAnchor **anchor) noexcept {
  xtrFNC_ENTRY(KJFN_zslCreateSessionAnchor);
  HMTX mutex = NULL_HMTX;
  ReturnCode rc = build(KJFN_zslCreateSessionAnchor, subpool, prefix, qmName, dirName, initialStatus,
                        sizeof(SessionAnchor), zslSESSION_ANCHOR_OPTIONS, anchor, &mutex);
  if (rc == 0) {
    if (ReturnCode mrc = xcsReleaseMutexSem(mutex); mrc != 0) {
      xcsFFSTUnexpectedRC(KJFN_zslCreateSessionAnchor, 3, mrc);
      rc = zapE_UNEXPECTED_ERROR;
    }
  }
  xtrFNC_EXIT(KJFN_zslCreateSessionAnchor, rc);
  return rc;
}

extern "C" ReturnCode zslBuildSessionAnchor(SubpoolHandle subpool, const char *prefix, const char *qmName,
                                            const char *dirName, uint32_t initialStatus,
                                            uint32_t controlBlockSize, MemBlockOptions options,
                                            SessionAnchor **anchor, HMTX *mutex) noexcept {
  xtrFNC_ENTRY(KJFN_zslBuildSessionAnchor);
  ReturnCode rc = build(KJFN_zslBuildSessionAnchor, subpool, prefix, qmName, dirName, initialStatus,
                        controlBlockSize, options, anchor, mutex);
  xtrFNC_EXIT(KJFN_zslBuildSessionAnchor, rc);
  return rc;
}

extern "C" ReturnCode zslDestroySessionAnchor(SessionAnchor **anchor) noexcept {
  xtrFNC_ENTRY(KJFN_zslDestroySessionAnchor);
  ReturnCode rc = 0;
  SessionAnchor *a = anchor != nullptr ? *anchor : nullptr;
  if (a != nullptr && a->Set.Valid != 0) {
    const HSHMEMS set = a->Set;
    // The process's pointers into the set must not outlive it.
    if (labpSessionAnchor == a) labpSessionAnchor = nullptr;
    if (labpProcessAnchor != nullptr && labpProcessAnchor->Self.Set.Shmid == set.Shmid) labpProcessAnchor = nullptr;
    rc = xcsDisconnectSharedMem(set);
    if (rc == 0 || rc == xecS_I_NO_OTHER_CONNS) {
      *anchor = nullptr;
      rc = xcsDestroySharedMemSet(set, xcsDESTROY_ALWAYS);
    }
    if (rc != xecSTOP_ALL && xecRC_CLASS(rc) < xecCLASS_WARNING) rc = 0;
  }
  xtrFNC_EXIT(KJFN_zslDestroySessionAnchor, rc);
  return rc;
}

extern "C" ReturnCode zslGroupIdCommandLine(const char *group) noexcept {
  xtrFNC_ENTRY(KJFN_zslGroupIdCommandLine);
  zutRestrictedModeBlock *block = nullptr;
  // The block's own failures are reported where they happen.
  ReturnCode rc = zutSessionRestrictedModeBlock(1, &block);
  if (rc == lrcE_STORAGE_NOT_AVAILABLE)
    rc = KJRC_STORAGE_NOT_AVAILABLE;
  else if (rc == lrcE_RESOURCE_PROBLEM)
    rc = KJRC_RESOURCE_PROBLEM;
  else if (rc != 0 && !xcsIsStopCode(rc))
    rc = KJRC_UNEXPECTED_ERROR;
  if (rc == 0 && (block == nullptr || group == nullptr || std::strlen(group) >= sizeof block->Group)) {
    xcsFFST(32, xtrFID_INDEX(KJFN_zslGroupIdCommandLine), 1, xecF_E_INVALID_PARAMETER_VALUE,
            xcsInserts(0, 0, group), nullptr, 0, 0);
    rc = KJRC_UNEXPECTED_ERROR;
  }
  if (rc == 0) {
    block->SingleBlank = std::strcmp(group, " ") == 0 ? 1 : 0;
    std::memset(block->Group, 0, sizeof block->Group);
    std::memcpy(block->Group, group, std::strlen(group));
  }
  xtrFNC_EXIT(KJFN_zslGroupIdCommandLine, rc);
  return rc;
}

extern "C" ReturnCode zslInitThreadData(ThreadData *thread, SubpoolHandle subpool) noexcept {
  xtrFNC_ENTRY(KJFN_zslInitThreadData);
  std::memset(thread, 0, sizeof *thread);
  thread->Kind = 3;
  thread->Word = -1;
  thread->Context = controller_context(subpool);
  thread->Context.ThreadId = zutQueryThreadId();
  xtrFNC_EXIT(KJFN_zslInitThreadData, 0);
  return 0;
}
