/*
 * What the configuration readers keep in the session anchor of the calling
 * process's queue manager (labpSessionAnchor): the tuning words and the
 * restricted-mode block.
 *
 * Locks: none. Both are written by the one process that reads the queue
 * manager's qm.ini (the controller at its start, the create command) before
 * any other process of the queue manager runs; the others only read them.
 *
 * A process that dies after allocating the restricted-mode block and before
 * recording its handle leaves an unnamed block that goes with the set.
 */
#include "configuration_files.h"
#include "ffst.h"
#include "session_anchor.h"
#include "shared_memory_sets.h"
#include "trace.h"

extern "C" TuningParameters *zutSessionTuningParameters(void) noexcept {
  xtrFNC_ENTRY(KJFN_zutSessionTuningParameters);
  SessionAnchor *anchor = labpSessionAnchor;
  TuningParameters *tuning = anchor != nullptr ? &anchor->Tuning : nullptr;
  xtrFNC_EXIT(KJFN_zutSessionTuningParameters, tuning != nullptr ? 0 : 1);
  return tuning;
}

extern "C" ReturnCode zutSessionRestrictedModeBlock(uint32_t create, zutRestrictedModeBlock **block) noexcept {
  xtrFNC_ENTRY(KJFN_zutSessionRestrictedModeBlock);
  ReturnCode rc = 0;
  SessionAnchor *anchor = labpSessionAnchor;
  *block = nullptr;
  if (anchor == nullptr) {
    // Without a session anchor a queue manager is known to have no restricted
    // mode; one cannot be given to it.
    if (create != 0) {
      xcsFFST(33, xtrFID_INDEX(KJFN_zutSessionRestrictedModeBlock), 1, xecF_E_INVALID_PARAMETER_VALUE,
              xcsInserts(), nullptr, 0, 0);
      rc = zapE_UNEXPECTED_ERROR;
    }
  } else {
    HSHMEMB handle = anchor->RestrictedModeBlock;
    if (handle.Set.Valid == 0 && create != 0) {
      rc = xcsAllocateMemBlock(anchor->Set, sizeof(zutRestrictedModeBlock), xcsMEM_ZERO_FILL, &handle, nullptr);
      if (rc == xecS_E_NO_MEM || rc == xecS_E_NONE || rc == xecS_E_NO_SEG) {
        xcsFFSTUnexpectedRC(KJFN_zutSessionRestrictedModeBlock, 2, rc);
        rc = lrcE_STORAGE_NOT_AVAILABLE;
      } else if (rc == xecS_E_UNABLE_TO_EXTEND) {
        xcsFFSTUnexpectedRC(KJFN_zutSessionRestrictedModeBlock, 2, rc);
        rc = lrcE_RESOURCE_PROBLEM;
      } else if (rc != 0 && !xcsIsStopCode(rc)) {
        xcsFFSTUnexpectedRC(KJFN_zutSessionRestrictedModeBlock, 2, rc);
        rc = zapE_UNEXPECTED_ERROR;
      } else if (rc == 0) {
        anchor->RestrictedModeBlock = handle;
      }
    }
    void *address = nullptr;
    if (rc == 0 && handle.Set.Valid != 0) {
      if (ReturnCode trc = xcsHSHMEMBtoPTRFn(&handle, &address); trc != 0) {
        xcsFFSTUnexpectedRC(KJFN_zutSessionRestrictedModeBlock, 3, trc);
        rc = zapE_UNEXPECTED_ERROR;
      } else {
        *block = static_cast<zutRestrictedModeBlock *>(address);
      }
    }
  }
  xtrFNC_EXIT(KJFN_zutSessionRestrictedModeBlock, rc);
  return rc;
}
