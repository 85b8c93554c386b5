/*
 * ztmInitialise, ztmProcessRMConfig and the freeing of a connection's list
 * (thread_associations.h).
 *
 * Records: ztmAnchor, one per process; each connection's ThreadAssocList in
 * private storage of component 30. The records a list is built from come from
 * the execution controller: every string is copied only up to its field and
 * always ends within the entry, whatever the sender wrote.
 *
 * Locks: the anchor's mutex is created once, under a process-private latch so
 * that two first connects of two threads create one.
 */
#include <cstring>
#include <mutex>

#include "ffst.h"
#include "private_storage.h"
#include "thread_associations.h"
#include "trace.h"

ztmAnchorBlock ztmAnchor = {{'Z', 'T', 'M', 'A'}, nullptr, nullptr, 0};

namespace {

std::mutex AnchorLatch;

bool expected_storage_code(ReturnCode rc) {
  return rc == xecSTOP || rc == xecSTOP_ALL || rc == lrcE_STORAGE_NOT_AVAILABLE || rc == 0x20800836u ||
         rc == zapE_UNEXPECTED_ERROR;
}

void copy_string(char *to, const char *from, size_t size) {
  size_t n = 0;
  while (n + 1 < size && from[n] != '\0') ++n;
  std::memcpy(to, from, n);
  std::memset(to + n, 0, size - n);
}

}  // namespace

extern "C" ReturnCode ztmInitialise(void) noexcept {
  xtrFNC_ENTRY(KJFN_ztmInitialise);
  ReturnCode rc = 0;
  {
    std::lock_guard<std::mutex> latch(AnchorLatch);
    if (ztmAnchor.Mutex == nullptr) {
      ThreadMutex m = nullptr;
      rc = xcsCreateThreadMutexSem(&m, 0);
      if (rc == 0) ztmAnchor.Mutex = m;
    }
  }
  if (rc != 0)
    xcsFFST(ztmCOMPONENT, xtrFID_INDEX(KJFN_ztmInitialise), 0, xecF_E_UNEXPECTED_RC, xcsInserts(rc), nullptr, 0,
            0);
  xtrFNC_EXIT(KJFN_ztmInitialise, rc);
  return rc;
}

extern "C" ReturnCode ztmProcessRMConfig(const void *records, uint32_t length, ThreadAssocList **list) noexcept {
  xtrFNC_ENTRY(KJFN_ztmProcessRMConfig);
  ReturnCode rc = 0;
  *list = nullptr;
  if (length % ztmRM_CONFIG_RECORD_LENGTH != 0) {
    const uint16_t shown = length < 0xFFFFu ? static_cast<uint16_t>(length) : 0xFFFFu;
    xcsFFST(ztmCOMPONENT, xtrFID_INDEX(KJFN_ztmProcessRMConfig), 1, xecF_E_INVALID_PARAMETER_VALUE,
            xcsInserts(1, length), xcsDumpList({{"Config Data", records, shown}}), 0, 0);
    rc = ztmE_INCONSISTENT;
  }
  const uint32_t count = length / ztmRM_CONFIG_RECORD_LENGTH;
  // The header's one entry is counted in its size; a list of none keeps it.
  const size_t size = sizeof(ThreadAssocList) + (count > 1 ? count - 1 : 0) * sizeof(ThreadAssocEntry);
  ThreadAssocList *l = nullptr;
  if (rc == 0) {
    ReturnCode g = size <= UINT32_MAX ? xcsGetMemT(ztmCOMPONENT, xtrFID_INDEX(KJFN_ztmProcessRMConfig),
                                                   static_cast<uint32_t>(size), &l)
                                      : static_cast<ReturnCode>(xecS_E_NONE);
    if (g != 0) {
      if (!expected_storage_code(g)) xcsFFSTUnexpectedRC(KJFN_ztmProcessRMConfig, 2, g);
      rc = ztmE_NO_STORAGE;
    }
  }
  if (rc == 0) {
    std::memset(l, 0, size);
    std::memcpy(l->StrucId, "ZTAL", 4);
    l->Length = static_cast<uint32_t>(size);
    l->Count = static_cast<int32_t>(count);
    const auto *r = static_cast<const RMConfigRecord *>(records);
    for (uint32_t i = 0; i < count; ++i) {
      RMConfigRecord in;
      std::memcpy(&in, r + i, sizeof in); // the records need not be aligned
      ThreadAssocEntry &e = l->Entries[i];
      copy_string(e.Name, in.Name, sizeof e.Name);
      e.RMId = in.RMId;
      copy_string(e.SwitchFile, in.SwitchFile, sizeof e.SwitchFile);
      copy_string(e.OpenString, in.OpenString, sizeof e.OpenString);
      copy_string(e.CloseString, in.CloseString, sizeof e.CloseString);
      e.Flags = (in.Flags & ztmRM_DYNAMIC_REGISTRATION) != 0 ? ztmENTRY_DYNAMIC : 0;
      e.Switch = nullptr;
    }
    *list = l;
  }
  xtrFNC_EXIT(KJFN_ztmProcessRMConfig, rc);
  return rc;
}

extern "C" void ztmFreeThreadAssocList(ThreadAssocList *list) noexcept {
  if (list != nullptr) xcsFreeMem(ztmCOMPONENT, list);
}
