/*
 * zxcStartAllPlugServices and zxcStopAllPlugServices (installable_services.h).
 *
 * Records: the set "PLUGSET" of the IPC subpool, whose handles the session
 * anchor keeps (PlugSet, PlugSetHeader), with its PlugSetHeader ("ZFPS") and
 * the copies of the session anchor's ServiceRecord and ServiceComponentRecord
 * lists (plug_services.h); the process's anchors of the started services in
 * zfpPlugProcess.
 *
 * Locks: none. PLUGSET is written only before the first agent starts and
 * removed only after the last has gone; the agents and fast-path processes
 * only read it.
 *
 * A process that dies part-way leaves PLUGSET in the IPC subpool, which goes
 * with the subpool. A start that fails ends what it started and removes the
 * set itself, so that neither the controller's clean-up (which stops the
 * services only once they are all up) nor the create command leaves it.
 */
#include <cstdint>
#include <cstring>

#include "ffst.h"
#include "installable_services.h"
#include "plug_services.h"
#include "session_anchor.h"
#include "shared_memory_sets.h"
#include "trace.h"
#include "tuning_limits.h"

namespace {

constexpr const char *kPlugSetName = "PLUGSET";
constexpr uint32_t kPlugSetClass = 3;
constexpr MemBlockOptions kPlugSetOptions = 9;  // zero-filled, may grow, no mutex
constexpr MemBlockOptions kCopyOptions = 1;
// Room of each component beyond its data: its copy and its share of the
// service's blocks.
constexpr uint64_t kComponentRoom = 108;

// The services in the order they start and end.
struct Service {
  const char *name;
  uint32_t version;
  ServiceAnchor *PlugProcess::*anchor;
  HSHMEMB PlugSetHeader::*data;
};
constexpr Service kServices[] = {
    {zfpNAME_SERVICE, zfpNAME_SERVICE_VERSION, &PlugProcess::NameService, &PlugSetHeader::NameServiceData},
    {zfpAUTHORIZATION_SERVICE, zfpAUTHORIZATION_SERVICE_VERSION, &PlugProcess::AuthorizationService,
     &PlugSetHeader::AuthorizationServiceData},
    {zfpUSERID_SERVICE, zfpUSERID_SERVICE_VERSION, &PlugProcess::UserIdentifierService,
     &PlugSetHeader::UserIdentifierServiceData},
};

template <typename Record>
Record *address_of(const HSHMEMB &h) {
  void *p = nullptr;
  return h.Set.Valid != 0 && xcsHSHMEMBtoPTRFn(&h, &p) == 0 ? static_cast<Record *>(p) : nullptr;
}

// Copies a list of records into blocks of PLUGSET, chained in the same order from *head.
template <typename Record>
ReturnCode copy_list(HSHMEMS plugSet, HSHMEMB from, HSHMEMB *head) {
  ReturnCode rc = 0;
  HSHMEMB *link = head;
  for (const Record *r = address_of<Record>(from); rc == 0 && r != nullptr; r = address_of<Record>(r->Next)) {
    HSHMEMB block = NULL_HSHMEMB;
    rc = xcsAllocateMemBlock(plugSet, sizeof(Record), kCopyOptions, &block, nullptr);
    Record *copy = rc == 0 ? address_of<Record>(block) : nullptr;
    if (rc == 0 && copy == nullptr) {
      xcsFFSTUnexpectedRC(KJFN_zxcStartAllPlugServices, 1, rc);
      rc = zapE_UNEXPECTED_ERROR;
    }
    if (rc == 0) {
      std::memcpy(copy, r, sizeof(Record));
      copy->Next = NULL_HSHMEMB;
      *link = block;
      link = &copy->Next;
    }
  }
  return rc;
}

// Ends the services whose anchors this process holds, stopping at the first failure.
ReturnCode stop_services(SessionAnchor *a) {
  ReturnCode rc = 0;
  char qm[zfpNAME_LENGTH + 1];
  zfpCopyName48(qm, a->QMName);
  auto *header = address_of<PlugSetHeader>(a->PlugSetHeader);
  for (const Service &s : kServices) {
    ServiceAnchor *&anchor = zfpPlugProcess.*s.anchor;
    if (rc != 0 || anchor == nullptr) continue;
    HSHMEMB none = NULL_HSHMEMB;
    rc = zfp_ss_delete_service_global(qm, a->PlugSet, &anchor, header != nullptr ? &(header->*s.data) : &none);
  }
  return rc;
}

// Leaves PLUGSET and, as the last process in it, destroys it.
ReturnCode remove_plug_set(SessionAnchor *a) {
  ReturnCode rc = 0;
  if (a->PlugSet.Valid != 0) {
    const HSHMEMS set = a->PlugSet;
    rc = xcsDisconnectSharedMem(set);
    if (rc == 0 || rc == xecS_I_NO_OTHER_CONNS) {
      a->PlugSet = NULL_HSHMEMS;
      a->PlugSetHeader = NULL_HSHMEMB;
      rc = xcsDestroySharedMemSet(set, xcsDESTROY_ALWAYS);
    }
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode zxcStartAllPlugServices(SubpoolHandle ipcSubpool, const char *prefix,
                                              const char *qmName) noexcept {
  xtrFNC_ENTRY(KJFN_zxcStartAllPlugServices);
  ReturnCode rc = 0;
  SessionAnchor *a = labpSessionAnchor;
  if (a == nullptr || prefix == nullptr || qmName == nullptr || strnlen(prefix, zfpPREFIX_LENGTH) >= zfpPREFIX_LENGTH) {
    xcsFFST(34, xtrFID_INDEX(KJFN_zxcStartAllPlugServices), 2, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(),
            nullptr, 0, 0);
    rc = zapE_UNEXPECTED_ERROR;
  } else {
    a->Tuning.Word[zutTUNING_EC_PLUG_MEM_SET_SIZE] =
        static_cast<uint32_t>(zxcTuningValue(&a->Tuning, zutTUNING_EC_PLUG_MEM_SET_SIZE));
    uint64_t size = a->Tuning.Word[zutTUNING_EC_PLUG_MEM_SET_SIZE];
    for (const auto *c = address_of<ServiceComponentRecord>(a->ComponentListHead); c != nullptr;
         c = address_of<ServiceComponentRecord>(c->Next))
      size += c->DataSize + kComponentRoom;
    // Too big for one set: the creation refuses it rather than a wrapped size.
    if (size > UINT32_MAX) size = UINT32_MAX;
    xtrPARMS(KJFN_zxcStartAllPlugServices, 0, "PLUGSET size %lu", static_cast<unsigned long>(size));

    HSHMEMS set = NULL_HSHMEMS;
    HSHMEMB control = NULL_HSHMEMB;
    rc = xcsCreateSharedMemSet(ipcSubpool, kPlugSetName, kPlugSetClass, static_cast<uint32_t>(size),
                               sizeof(PlugSetHeader), kPlugSetOptions, &set, &control, nullptr);
    PlugSetHeader *header = nullptr;
    if (rc == 0) {
      a->PlugSet = set;
      a->PlugSetHeader = control;
      header = address_of<PlugSetHeader>(control);
      if (header == nullptr) {
        xcsFFSTUnexpectedRC(KJFN_zxcStartAllPlugServices, 3, rc);
        rc = zapE_UNEXPECTED_ERROR;
      }
    }
    if (rc == 0) {
      std::memcpy(header->StrucId, zfpPLUG_SET_HEADER_EYE, 4);
      std::memset(header->Prefix, 0, sizeof header->Prefix);
      std::memcpy(header->Prefix, prefix, std::strlen(prefix));
      header->ServiceListHead = header->ComponentListHead = NULL_HSHMEMB;
      header->NameServiceData = header->AuthorizationServiceData = header->UserIdentifierServiceData = NULL_HSHMEMB;
      rc = copy_list<ServiceRecord>(set, a->ServiceListHead, &header->ServiceListHead);
      if (rc == 0) rc = copy_list<ServiceComponentRecord>(set, a->ComponentListHead, &header->ComponentListHead);
    }
    char qm[zfpNAME_LENGTH + 1];
    zfpCopyName48(qm, qmName);
    for (const Service &s : kServices) {
      if (rc != 0) break;
      // A service without its Service stanza is found in no copy: nothing starts.
      rc = zfp_ss_start_service_global(ipcSubpool, qm, set, control, prefix, s.name, s.version,
                                       &(zfpPlugProcess.*s.anchor), &(header->*s.data));
    }
    if (rc != 0) {
      // A failed global start may hand back the anchor of what it did start.
      (void)stop_services(a);
      (void)remove_plug_set(a);
    }
  }
  xtrFNC_EXIT(KJFN_zxcStartAllPlugServices, rc);
  return rc;
}

extern "C" ReturnCode zxcStopAllPlugServices(SubpoolHandle) noexcept {
  xtrFNC_ENTRY(KJFN_zxcStopAllPlugServices);
  ReturnCode rc = 0;
  if (SessionAnchor *a = labpSessionAnchor; a != nullptr) {
    // Only a process with a process anchor ends the services; without one they are left.
    const ReturnCode services = labpProcessAnchor != nullptr ? stop_services(a) : 0;
    rc = zfpCombineCodes(services, remove_plug_set(a));
  }
  xtrFNC_EXIT(KJFN_zxcStopAllPlugServices, rc);
  return rc;
}
