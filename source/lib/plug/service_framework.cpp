/*
 * Starting, walking and ending the installable services of a process
 * (plug_services.h): the ServiceAnchor of each started service, the
 * EntryPointVector of each of its components, and zfpPlugProcess.
 *
 * A component's initialisation and termination run under a recovery point,
 * so a fault inside a component fails the start or end with 0x20005513
 * instead of ending the process; those stretches hold no objects with
 * destructors. The services' shared data is one block per service in
 * PLUGSET, made by the global start and freed by the global end; a process
 * start only maps it. A process that dies leaves its private records with
 * it; the controller's end of the services frees the shared blocks.
 */
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "ffst.h"
#include "messages.h"
#include "module_loading.h"
#include "plug_services.h"
#include "private_storage.h"
#include "recovery.h"
#include "session_anchor.h"
#include "shared_memory_sets.h"
#include "trace.h"

PlugProcess zfpPlugProcess = {{'Z', 'F', 'P', 'P'}, nullptr, nullptr, nullptr};

extern "C" void zfpCopyName48(char out[zfpNAME_LENGTH + 1], const char *name) noexcept {
  const size_t n = name != nullptr ? strnlen(name, zfpNAME_LENGTH) : 0;
  std::memcpy(out, name != nullptr ? name : "", n);
  std::memset(out + n, ' ', zfpNAME_LENGTH - n);
  out[zfpNAME_LENGTH] = '\0';
}

namespace {

size_t significant_length(const char *name) {
  size_t n = name != nullptr ? strnlen(name, zfpNAME_LENGTH) : 0;
  while (n > 0 && name[n - 1] == ' ') --n;
  return n;
}

bool is_anchor(const ServiceAnchor *anchor) {
  return anchor != nullptr && std::memcmp(anchor->StrucId, zfpSERVICE_ANCHOR_EYE, 4) == 0;
}


// A NUL-terminated copy of a field of at most limit characters.
void copy_text(char *out, const char *text, size_t limit) {
  const size_t n = text != nullptr ? strnlen(text, limit) : 0;
  std::memcpy(out, text != nullptr ? text : "", n);
  out[n] = '\0';
}

void *address_of(const HSHMEMB &block) {
  void *address = nullptr;
  if (block.Set.Valid == 0 || xcsHSHMEMBtoPTRFn(&block, &address) != 0) return nullptr;
  return address;
}

// The message of a component that cannot be set up, to standard error and the error log.
void display_setup_error(SubpoolHandle subpool, const char *component, int32_t compCode, int32_t reason) {
  char name[zfpNAME_LENGTH + 1];
  char text[64];
  copy_text(name, component, zfpNAME_LENGTH);
  std::snprintf(text, sizeof text, "CompCode = %ld, Reason = %ld", static_cast<long>(compCode),
                static_cast<long>(reason));
  const MessageInserts inserts = xcsInserts(0, 0, name, text);
  (void)xcsDisplayMessageForSubpool(subpool, zrcF_COMPONENT_SETUP_ERROR, inserts, xcsDEST_STDERR);
  (void)xcsDisplayMessageForSubpool(subpool, zrcF_COMPONENT_SETUP_ERROR, inserts, xcsDEST_ERRLOG_2);
}

void free_vector(EntryPointVector *epv) {
  std::memset(epv->StrucId, 0, 4);
  (void)xcsFreeMem(28, epv);
}

// Steps 2 to 7 of adding a component, under the caller's recovery point; the
// vector in hand is left in *made for the fault path.
ReturnCode add_component(SubpoolHandle subpool, ServiceAnchor *anchor, const char *qmName, uint32_t version,
                         const char *module, const char *componentName, uint32_t dataSize, void *data,
                         uint32_t options, EntryPointVector *volatile *made) {
  if (!is_anchor(anchor)) return zrcF_BAD_SERVICE_HANDLE;

  char path[zfpMODULE_LENGTH + 1];
  copy_text(path, module, zfpMODULE_LENGTH);
  ModuleEntryPoint entry = nullptr;
  void *handle = nullptr;
  if (ReturnCode lrc = xcsLoadFunction(path, subpool, &entry, &handle, static_cast<ModuleLoadType>(zfpMODULE_LOAD_TYPE));
      lrc != 0) {
    // The service goes on without the component.
    char service[zfpNAME_LENGTH + 1], name[zfpNAME_LENGTH + 1];
    copy_text(service, anchor->Name, zfpNAME_LENGTH);
    copy_text(name, componentName, zfpNAME_LENGTH);
    const MessageInserts inserts = xcsInserts(lrc, 0, service, name, path);
    (void)xcsDisplayMessageForSubpool(subpool, zrcF_BAD_MODULE, inserts, xcsDEST_STDERR);
    (void)xcsDisplayMessageForSubpool(subpool, zrcF_BAD_MODULE, inserts, xcsDEST_ERRLOG_2);
    return 0;
  }

  const uint64_t length = sizeof(EntryPointVector) + uint64_t{anchor->EntryPoints} * sizeof(zfpEntryPoint);
  void *storage = nullptr;
  if (length > UINT32_MAX ||
      xcsGetMem(28, xtrFID_INDEX(KJFN_zfp_ss_add_component), static_cast<uint32_t>(length), 0, &storage) != 0 ||
      storage == nullptr) {
    (void)xcsUnloadFunction(handle);
    return zrcF_NO_STORAGE;
  }
  std::memset(storage, 0, static_cast<size_t>(length));
  auto *epv = static_cast<EntryPointVector *>(storage);
  *made = epv;
  std::memcpy(epv->StrucId, zfpENTRY_POINT_VECTOR_EYE, 4);
  epv->Owner = anchor;
  if (componentName != nullptr) std::memcpy(epv->Name, componentName, strnlen(componentName, zfpNAME_LENGTH));
  epv->Module = handle;
  epv->ComponentData = data;

  char text[96];
  std::snprintf(text, sizeof text, "hconfig = epv = %p = %.4s, options = %ld\n", static_cast<void *>(epv),
                epv->StrucId, static_cast<long>(options));
  xtr_text(text);
  char qm[zfpNAME_LENGTH + 1];
  zfpCopyName48(qm, qmName);
  int32_t answered = static_cast<int32_t>(version), compCode = 0, reason = 0;
  reinterpret_cast<zfpInitFunction>(reinterpret_cast<zfpEntryPoint>(entry))(epv, static_cast<int32_t>(options), qm, static_cast<int32_t>(dataSize),
                                           data, &answered, &compCode, &reason);
  epv->Version = static_cast<uint32_t>(answered);

  ReturnCode rc = 0;
  if (compCode != 0 || answered > static_cast<int32_t>(version)) {
    display_setup_error(subpool, epv->Name, compCode, reason);
    // A process goes on without the component; the queue manager does not start without it.
    if (options == zfpOPTIONS_GLOBAL) rc = zrcF_COMPONENT_SETUP_ERROR;
    // The module stays loaded: the component may have left work of its own behind.
    *made = nullptr;
    free_vector(epv);
  } else {
    rc = zfpCombineCodes(rc, zfp_ss_lock_service(anchor));
    EntryPointVector **link = &anchor->First;
    while (*link != nullptr) link = &(*link)->Next;
    *link = epv;
    *made = nullptr;
    rc = zfpCombineCodes(rc, zfp_ss_unlock_service(anchor));
  }
  return rc;
}

// Starts the service's components from PLUGSET's copied definitions; the
// first failure ends the walk.
ReturnCode start_components(SubpoolHandle subpool, const char *qmName, const PlugSetHeader *header,
                            const ServiceRecord *service, uint32_t version, ServiceAnchor *anchor,
                            const HSHMEMB &dataBlock, uint32_t options) {
  ReturnCode rc = 0;
  auto *base = static_cast<uint8_t *>(address_of(dataBlock));
  uint64_t offset = 0;
  for (HSHMEMB h = header->ComponentListHead; rc == 0 && h.Set.Valid != 0;) {
    const auto *c = static_cast<const ServiceComponentRecord *>(address_of(h));
    if (c == nullptr) {
      xcsFFSTUnexpectedRC(options == zfpOPTIONS_GLOBAL ? KJFN_zfp_ss_start_service_global
                                                       : KJFN_zfp_ss_start_service_process,
                          3, zrcF_NOT_FOUND);
      rc = krcE_UNEXPECTED_ERROR;
      break;
    }
    if (zfpSameName48(c->Service, service->Name)) {
      // Each component's slice follows those of the components before it; a
      // component that wants none, or a service without a block, gets none.
      void *data = c->DataSize != 0 && base != nullptr ? base + offset : nullptr;
      offset += c->DataSize;
      rc = zfp_ss_add_component(subpool, anchor, qmName, version, c->Module, c->Name, c->DataSize, data, options);
    }
    h = c->Next;
  }
  return rc;
}

const ServiceRecord *find_service(const PlugSetHeader *header, const char *serviceName) {
  for (HSHMEMB h = header->ServiceListHead; h.Set.Valid != 0;) {
    const auto *s = static_cast<const ServiceRecord *>(address_of(h));
    if (s == nullptr) return nullptr;
    if (zfpSameName48(s->Name, serviceName)) return s;
    h = s->Next;
  }
  return nullptr;
}

// Terminates, unloads and frees the components. Each is unlinked before its
// termination runs, so that after a fault inside one the chain holds just the
// components still to end; *ending names the one whose termination runs.
void delete_service(const char *qmName, ServiceAnchor *anchor, uint32_t options, FunctionId fid, uint32_t probe,
                    EntryPointVector *volatile *ending) {
  char qm[zfpNAME_LENGTH + 1];
  while (EntryPointVector *epv = anchor->First) {
    anchor->First = epv->Next;
    *ending = epv;
    if (zfpEntryPoint slot = zfpComponentSlot(epv, zfpFUNCTION_TERM); slot != nullptr) {
      zfpCopyName48(qm, qmName);
      int32_t compCode = 0, reason = 0;
      reinterpret_cast<zfpTermFunction>(slot)(epv, static_cast<int32_t>(options), qm, epv->ComponentData,
                                              &compCode, &reason);
      if (compCode != 0) {
        char name[zfpNAME_LENGTH + 1], text[64];
        copy_text(name, epv->Name, zfpNAME_LENGTH);
        std::snprintf(text, sizeof text, "CompCode = %ld, Reason = %ld", static_cast<long>(compCode),
                      static_cast<long>(reason));
        xcsFFST(28, xtrFID_INDEX(fid), probe, zrcF_COMPONENT_SETUP_ERROR,
                xcsInserts(static_cast<uint32_t>(compCode), static_cast<uint32_t>(reason), name, text), nullptr, 0,
                0);
      }
    }
    *ending = nullptr;
    (void)xcsUnloadFunction(epv->Module);
    free_vector(epv);
  }
}

}  // namespace

extern "C" int zfpSameName48(const char *a, const char *b) noexcept {
  const size_t n = significant_length(a);
  return n == significant_length(b) && (n == 0 || std::memcmp(a, b, n) == 0) ? 1 : 0;
}

extern "C" ReturnCode zfpCombineCodes(ReturnCode a, ReturnCode b) noexcept {
  if (a == xecSTOP_ALL || b == xecSTOP_ALL) return xecSTOP_ALL;
  return xecRC_CLASS(b) > xecRC_CLASS(a) ? b : a;
}

extern "C" ReturnCode zfp_ss_create_service(const char *serviceName, uint32_t entryPoints,
                                            ServiceAnchor **anchor) noexcept {
  xtrFNC_ENTRY(KJFN_zfp_ss_create_service);
  ReturnCode rc = 0;
  void *storage = nullptr;
  if (anchor != nullptr) *anchor = nullptr;
  // The count comes from a signed decimal in qm.ini: a negative one is as bad as 1.
  if (anchor == nullptr || static_cast<int32_t>(entryPoints) <= 1) {
    rc = zrcF_BAD_PARAMETER;
  } else if (xcsGetMem(28, xtrFID_INDEX(KJFN_zfp_ss_create_service), sizeof(ServiceAnchor), 0, &storage) != 0 ||
             storage == nullptr) {
    rc = zrcF_NO_STORAGE;
  } else {
    auto *a = static_cast<ServiceAnchor *>(storage);
    std::memset(a, 0, sizeof *a);
    std::memcpy(a->StrucId, zfpSERVICE_ANCHOR_EYE, 4);
    if (serviceName != nullptr) std::memcpy(a->Name, serviceName, strnlen(serviceName, zfpNAME_LENGTH));
    a->EntryPoints = entryPoints;
    *anchor = a;
  }
  xtrFNC_EXIT(KJFN_zfp_ss_create_service, rc);
  return rc;
}

extern "C" ReturnCode zfp_ss_add_component(SubpoolHandle subpool, ServiceAnchor *anchor, const char *qmName,
                                           uint32_t version, const char *module, const char *componentName,
                                           uint32_t dataSize, void *data, uint32_t options) noexcept {
  xtrFNC_ENTRY(KJFN_zfp_ss_add_component);
  volatile ReturnCode rc = 0;
  EntryPointVector *volatile made = nullptr;
  xehRecoveryFrame frame;
  if (sigsetjmp(frame.Env, 1) != 0) {
    // A fault inside the component: it is not added.
    if (made != nullptr) free_vector(made);
    rc = zrcF_UNEXPECTED;
  } else if (ReturnCode prc = xehPushRecovery(&frame); prc != 0) {
    xcsFFSTUnexpectedRC(KJFN_zfp_ss_add_component, 1, prc);
    rc = zrcF_UNEXPECTED;
  } else {
    rc = add_component(subpool, anchor, qmName, version, module, componentName, dataSize, data, options, &made);
    (void)xehPopRecovery(&frame);
  }
  xtrFNC_EXIT(KJFN_zfp_ss_add_component, rc);
  return rc;
}

extern "C" ReturnCode zfp_ss_start_service_global(SubpoolHandle subpool, const char *qmName, HSHMEMS plugSet,
                                                  HSHMEMB header, const char *, const char *serviceName,
                                                  uint32_t version, ServiceAnchor **anchor,
                                                  HSHMEMB *dataBlock) noexcept {
  xtrFNC_ENTRY(KJFN_zfp_ss_start_service_global);
  ReturnCode rc = 0;
  *anchor = nullptr;
  *dataBlock = NULL_HSHMEMB;
  const auto *h = static_cast<const PlugSetHeader *>(address_of(header));
  const ServiceRecord *service = h != nullptr ? find_service(h, serviceName) : nullptr;
  if (h == nullptr) {
    xcsFFSTUnexpectedRC(KJFN_zfp_ss_start_service_global, 1, zrcF_BAD_PARAMETER);
    rc = krcE_UNEXPECTED_ERROR;
  } else if (service != nullptr) {
    // Summed wide: sizes that do not fit one block are refused, never wrapped
    // into a block smaller than the slices handed out.
    uint64_t sum = 0;
    for (HSHMEMB c = h->ComponentListHead; c.Set.Valid != 0;) {
      const auto *record = static_cast<const ServiceComponentRecord *>(address_of(c));
      if (record == nullptr) break;
      if (zfpSameName48(record->Service, service->Name)) sum += record->DataSize;
      c = record->Next;
    }
    if (sum > UINT32_MAX) {
      rc = zrcF_NO_STORAGE;
    } else if (sum > 0) {
      rc = xcsAllocateMemBlock(plugSet, static_cast<uint32_t>(sum), xcsMEM_ZERO_FILL, dataBlock, nullptr);
      if (rc != 0) *dataBlock = NULL_HSHMEMB;
    }
    if (rc == 0) {
      rc = zfp_ss_create_service(service->Name, service->EntryPoints, anchor);
      // Without an anchor the caller has nothing to end the service with: the
      // block would stay in PLUGSET for good.
      if (rc != 0 && dataBlock->Set.Valid != 0) {
        (void)xcsFreeMemBlock(plugSet, *dataBlock);
        *dataBlock = NULL_HSHMEMB;
      }
    }
    if (rc == 0)
      rc = start_components(subpool, qmName, h, service, version, *anchor, *dataBlock, zfpOPTIONS_GLOBAL);
  }
  if (rc != 0 && !xcsIsStopCode(rc)) rc = zrcF_GLOBAL_START_FAILED;
  xtrFNC_EXIT(KJFN_zfp_ss_start_service_global, rc);
  return rc;
}

extern "C" ReturnCode zfp_ss_start_service_process(SubpoolHandle subpool, const char *qmName, HSHMEMB header,
                                                   const char *, const char *serviceName, uint32_t version,
                                                   ServiceAnchor **anchor, HSHMEMB dataBlock) noexcept {
  xtrFNC_ENTRY(KJFN_zfp_ss_start_service_process);
  ReturnCode rc = 0;
  *anchor = nullptr;
  const auto *h = static_cast<const PlugSetHeader *>(address_of(header));
  const ServiceRecord *service = h != nullptr ? find_service(h, serviceName) : nullptr;
  if (h == nullptr) {
    xcsFFSTUnexpectedRC(KJFN_zfp_ss_start_service_process, 1, zrcF_BAD_PARAMETER);
    rc = krcE_UNEXPECTED_ERROR;
  } else if (service != nullptr) {
    rc = zfp_ss_create_service(service->Name, service->EntryPoints, anchor);
    if (rc == 0) rc = start_components(subpool, qmName, h, service, version, *anchor, dataBlock, zfpOPTIONS_PROCESS);
  }
  xtrFNC_EXIT(KJFN_zfp_ss_start_service_process, rc);
  return rc;
}

namespace {

ReturnCode delete_under_trap(const char *qmName, HSHMEMS plugSet, ServiceAnchor **anchor, HSHMEMB *dataBlock,
                             uint32_t options, FunctionId fid, uint32_t trapProbe, uint32_t termProbe) {
  volatile ReturnCode rc = 0;
  ServiceAnchor *volatile taken = nullptr;  // once checked and taken from the caller
  EntryPointVector *volatile ending = nullptr;
  xehRecoveryFrame frame;
  // Once, and again after each fault inside a termination: the end goes on
  // with the other components, so that none is left loaded and neither the
  // anchor nor the data block is lost with the caller's reference cleared.
  for (volatile bool done = false; !done;) {
    done = true;
    if (sigsetjmp(frame.Env, 1) != 0) {
      rc = zfpCombineCodes(rc, zrcF_UNEXPECTED);
      if (ending != nullptr) {
        // The module stays loaded: the component may have left work of its own behind.
        free_vector(ending);
        ending = nullptr;
      }
      done = taken == nullptr;
    } else if (ReturnCode prc = xehPushRecovery(&frame); prc != 0) {
      xcsFFSTUnexpectedRC(fid, trapProbe, prc);
      rc = zfpCombineCodes(rc, zrcF_UNEXPECTED);
    } else {
      ServiceAnchor *a = taken;
      if (a == nullptr) {
        a = anchor != nullptr ? *anchor : nullptr;
        if (is_anchor(a)) {
          rc = zfpCombineCodes(rc, zfp_ss_lock_service(a));
          *anchor = nullptr;
          taken = a;
        } else {
          rc = zrcF_BAD_SERVICE_HANDLE;
          a = nullptr;
        }
      }
      if (a != nullptr) {
        delete_service(qmName, a, options, fid, termProbe, &ending);
        taken = nullptr;  // every component has ended: nothing to go back for
        ReturnCode r = zfp_ss_unlock_service(a);
        std::memset(a->StrucId, 0, 4);
        (void)xcsFreeMem(28, a);
        if (dataBlock != nullptr && dataBlock->Set.Valid != 0) {
          r = zfpCombineCodes(r, xcsFreeMemBlock(plugSet, *dataBlock));
          *dataBlock = NULL_HSHMEMB;
        }
        rc = zfpCombineCodes(rc, r);
      }
      (void)xehPopRecovery(&frame);
    }
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode zfp_ss_delete_service_global(const char *qmName, HSHMEMS plugSet, ServiceAnchor **anchor,
                                                   HSHMEMB *dataBlock) noexcept {
  xtrFNC_ENTRY(KJFN_zfp_ss_delete_service_global);
  const ReturnCode rc = delete_under_trap(qmName, plugSet, anchor, dataBlock, zfpOPTIONS_GLOBAL,
                                          KJFN_zfp_ss_delete_service_global, 5, 6);
  xtrFNC_EXIT(KJFN_zfp_ss_delete_service_global, rc);
  return rc;
}

extern "C" ReturnCode zfp_ss_delete_service_process(const char *qmName, ServiceAnchor **anchor) noexcept {
  xtrFNC_ENTRY(KJFN_zfp_ss_delete_service_process);
  const ReturnCode rc = delete_under_trap(qmName, NULL_HSHMEMS, anchor, nullptr, zfpOPTIONS_PROCESS,
                                          KJFN_zfp_ss_delete_service_process, 8, 9);
  xtrFNC_EXIT(KJFN_zfp_ss_delete_service_process, rc);
  return rc;
}

extern "C" ReturnCode zfp_ss_lock_service(ServiceAnchor *) noexcept {
  xtrFNC_ENTRY(KJFN_zfp_ss_lock_service);
  xtrFNC_EXIT(KJFN_zfp_ss_lock_service, 0);
  return 0;
}

extern "C" ReturnCode zfp_ss_unlock_service(ServiceAnchor *) noexcept {
  xtrFNC_ENTRY(KJFN_zfp_ss_unlock_service);
  xtrFNC_EXIT(KJFN_zfp_ss_unlock_service, 0);
  return 0;
}

extern "C" ReturnCode zfp_ss_getfirst_component(ServiceAnchor *anchor, EntryPointVector **epv) noexcept {
  xtrFNC_ENTRY(KJFN_zfp_ss_getfirst_component);
  ReturnCode rc = 0;
  *epv = nullptr;
  if (!is_anchor(anchor)) {
    xcsFFST(28, xtrFID_INDEX(KJFN_zfp_ss_getfirst_component), 11, xecF_E_UNEXPECTED_RC,
            xcsInserts(zrcF_BAD_SERVICE_HANDLE), nullptr, 0, 0);
    rc = krcE_UNEXPECTED_ERROR;
  } else {
    // The walk's cursor is the caller's: walks of other threads do not move it.
    *epv = anchor->First;
    if (*epv == nullptr) rc = zrcF_NOT_FOUND;
  }
  xtrFNC_EXIT(KJFN_zfp_ss_getfirst_component, rc);
  return rc;
}

extern "C" ReturnCode zfp_ss_getnext_component(ServiceAnchor *anchor, EntryPointVector **epv) noexcept {
  xtrFNC_ENTRY(KJFN_zfp_ss_getnext_component);
  ReturnCode rc = 0;
  EntryPointVector *cursor = *epv;
  *epv = nullptr;
  if (!is_anchor(anchor)) {
    xcsFFST(28, xtrFID_INDEX(KJFN_zfp_ss_getnext_component), 12, xecF_E_UNEXPECTED_RC,
            xcsInserts(zrcF_BAD_SERVICE_HANDLE), nullptr, 0, 0);
    rc = krcE_UNEXPECTED_ERROR;
  } else if (cursor == nullptr || cursor->Owner != anchor) {
    rc = zrcF_BAD_PARAMETER;
  } else {
    *epv = cursor->Next;
    if (*epv == nullptr) rc = zrcF_NOT_FOUND;
  }
  xtrFNC_EXIT(KJFN_zfp_ss_getnext_component, rc);
  return rc;
}

extern "C" void zfc_unexpected(uint32_t function, uint32_t probe, ReturnCode code, uint32_t number) noexcept {
  xtrFNC_ENTRY(KJFN_zfc_unexpected);
  xcsFFST(28, static_cast<uint16_t>(function), probe, xecF_E_UNEXPECTED_RC, xcsInserts(code, number), nullptr, 0,
          0);
  xtrFNC_EXIT(KJFN_zfc_unexpected, 0);
}

extern "C" ReturnCode zfpStartProcessServices(SubpoolHandle subpool, HSHMEMS *servicesSet) noexcept {
  ReturnCode rc = 0;
  const SessionAnchor *s = labpSessionAnchor;
  if (s != nullptr && s->PlugSet.Valid != 0) {
    HSHMEMS set = s->PlugSet;
    HSHMEMB header = s->PlugSetHeader;
    HMTX mutex = NULL_HMTX;
    rc = xcsConnectSharedMem(subpool, nullptr, 3, &set, &header, &mutex);
    if (rc == xecS_W_ALREADY_CONNECTED) rc = 0;
    void *address = nullptr;
    if (rc == 0 && (xcsHSHMEMBtoPTRFn(&s->PlugSetHeader, &address) != 0 || address == nullptr))
      rc = xecS_E_INVALID_HSMB;
    if (rc == 0) {
      const auto *h = static_cast<const PlugSetHeader *>(address);
      *servicesSet = set;
      if (zfpPlugProcess.NameService == nullptr)
        rc = zfp_ss_start_service_process(subpool, s->QMName, s->PlugSetHeader, nullptr, zfpNAME_SERVICE,
                                          zfpNAME_SERVICE_VERSION, &zfpPlugProcess.NameService, h->NameServiceData);
      if (rc == 0 && zfpPlugProcess.AuthorizationService == nullptr)
        rc = zfp_ss_start_service_process(subpool, s->QMName, s->PlugSetHeader, nullptr, zfpAUTHORIZATION_SERVICE,
                                          zfpAUTHORIZATION_SERVICE_VERSION, &zfpPlugProcess.AuthorizationService,
                                          h->AuthorizationServiceData);
    }
  }
  return rc;
}
