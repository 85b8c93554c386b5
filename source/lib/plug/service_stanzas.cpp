/*
 * The readers of qm.ini's "Service" and "ServiceComponent" stanzas: each
 * complete stanza becomes a ServiceRecord or ServiceComponentRecord block of
 * the session anchor's set, appended to the anchor's list so that the lists
 * keep stanza order (plug_services.h).
 *
 * The lists are written only while the queue manager's configuration is
 * read, by the one process reading it and before the execution controller
 * copies them into PLUGSET; no lock is taken. A record is filled before it is
 * linked, so a reader that dies half-way leaves a list of complete records.
 */
#include <climits>
#include <cstring>

#include "configuration_files.h"
#include "ffst.h"
#include "plug_services.h"
#include "session_anchor.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

bool is_key(const StanzaLine *l, const char *key) { return l->key != nullptr && std::strcmp(l->key, key) == 0; }

// A signed decimal number from the value's leading digits (blanks and a sign
// before them allowed), 0 without digits; beyond 32 bits it saturates.
uint32_t leading_number(const char *text) {
  const char *p = text;
  while (*p == ' ' || *p == '\t') ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  int64_t n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + (*p - '0');
    if (n > static_cast<int64_t>(INT32_MAX) + 1) n = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) n = -n;
  if (n > INT32_MAX) n = INT32_MAX;
  return static_cast<uint32_t>(static_cast<int32_t>(n));
}

// Copies at most size characters of text into a NUL-padded field.
void copy_field(char *field, size_t size, const char *text) {
  std::memset(field, 0, size);
  std::memcpy(field, text, strnlen(text, size));
}

// A zero-filled block of the session anchor's set for a record; null when
// there is no anchor or no room.
void *new_record(uint32_t size, HSHMEMB *handle) {
  void *address = nullptr;
  SessionAnchor *a = labpSessionAnchor;
  if (a == nullptr || a->Set.Valid == 0) return nullptr;
  if (xcsAllocateMemBlock(a->Set, size, xcsMEM_ZERO_FILL, handle, nullptr) != 0) return nullptr;
  if (xcsHSHMEMBtoPTRFn(handle, &address) != 0 || address == nullptr) {
    (void)xcsFreeMemBlock(a->Set, *handle);
    return nullptr;
  }
  return address;
}

// Links the filled record at the end of the list whose head is *head.
template <typename Record>
void append(HSHMEMB *head, const HSHMEMB &record) {
  HSHMEMB *link = head;
  while (link->Set.Valid != 0) {
    void *address = nullptr;
    if (xcsHSHMEMBtoPTRFn(link, &address) != 0 || address == nullptr) return;
    link = &static_cast<Record *>(address)->Next;
  }
  *link = record;
}

enum Field { kService, kName, kModule, kEntryPoints, kDataSize, kSecurityPolicy, kFields };

struct Key {
  const char *name;
  Field field;
};
constexpr Key kServiceKeys[] = {{"Name", kName}, {"EntryPoints", kEntryPoints}, {"SecurityPolicy", kSecurityPolicy}};
constexpr Key kComponentKeys[] = {
    {"Service", kService}, {"Name", kName}, {"Module", kModule}, {"ComponentDataSize", kDataSize}};

// Walks the attribute lines of a stanza: the last value of each key wins.
template <size_t N>
void read_values(zutStanzaContext *ctx, const StanzaLine *header, const Key (&keys)[N], const char **values,
                 FunctionId fid, uint32_t probe) {
  for (const StanzaLine *l = header->next; l != nullptr; l = l->next) {
    if (l->type == xcsLINE_COMMENT) continue;
    if (l->type != xcsLINE_ATTRIBUTE) {
      xcsFFST(28, xtrFID_INDEX(fid), probe, xecF_E_UNEXPECTED_RC, xcsInserts(l->type, l->lineNumber), nullptr,
              0, 0);
      ctx->Status = krcE_UNEXPECTED_ERROR;
      continue;
    }
    if (l->value == nullptr) {
      zutReportStanzaLine(ctx, lrcW_INI_INVALID_VALUE, l);
      continue;
    }
    const Key *key = nullptr;
    for (const Key &k : keys)
      if (is_key(l, k.name)) key = &k;
    if (key == nullptr) {
      zutReportStanzaLine(ctx, lrcW_INI_UNKNOWN_ATTRIBUTE, l);
    } else if (key->field == kModule && std::strlen(l->value) > zfpMODULE_LENGTH) {
      // Refused rather than cut: a cut path names another module.
      zutReportStanzaLine(ctx, lrcW_INI_INVALID_VALUE, l);
    } else {
      values[key->field] = l->value;
    }
  }
}

}  // namespace

extern "C" int32_t zfcServiceReadCB(void *context, StanzaLine *, StanzaLine *header, StanzaLine *) noexcept {
  xtrFNC_ENTRY(KJFN_zfpServiceReadCB);
  auto *ctx = static_cast<zutStanzaContext *>(context);
  int32_t result = xcsSTANZA_KEEP_CONTINUE;
  ctx->Status = 0;
  if (ctx->SkipServices != 0) {
    result = xcsSTANZA_KEEP;
  } else {
    const char *values[kFields] = {};
    read_values(ctx, header, kServiceKeys, values, KJFN_zfpServiceReadCB, 2);
    if (values[kName] == nullptr || values[kEntryPoints] == nullptr) {
      ctx->Status = lpiRC_KEY_NOT_FOUND;
    } else {
      HSHMEMB handle = NULL_HSHMEMB;
      auto *record = static_cast<ServiceRecord *>(new_record(sizeof(ServiceRecord), &handle));
      if (record != nullptr) {
        copy_field(record->Name, sizeof record->Name, values[kName]);
        record->EntryPoints = leading_number(values[kEntryPoints]);
        record->Next = NULL_HSHMEMB;
        append<ServiceRecord>(&labpSessionAnchor->ServiceListHead, handle);
      }
    }
  }
  xtrFNC_EXIT(KJFN_zfpServiceReadCB, result);
  return result;
}

extern "C" int32_t zfcComponentReadCB(void *context, StanzaLine *, StanzaLine *header, StanzaLine *) noexcept {
  xtrFNC_ENTRY(KJFN_zfpComponentReadCB);
  auto *ctx = static_cast<zutStanzaContext *>(context);
  int32_t result = xcsSTANZA_KEEP_CONTINUE;
  ctx->Status = 0;
  if (ctx->SkipServices != 0) {
    result = xcsSTANZA_KEEP;
  } else {
    const char *values[kFields] = {};
    read_values(ctx, header, kComponentKeys, values, KJFN_zfpComponentReadCB, 4);
    if (values[kService] == nullptr || values[kName] == nullptr || values[kModule] == nullptr ||
        values[kDataSize] == nullptr) {
      ctx->Status = lpiRC_KEY_NOT_FOUND;
    } else {
      HSHMEMB handle = NULL_HSHMEMB;
      auto *record = static_cast<ServiceComponentRecord *>(new_record(sizeof(ServiceComponentRecord), &handle));
      if (record != nullptr) {
        copy_field(record->Service, sizeof record->Service, values[kService]);
        copy_field(record->Name, sizeof record->Name, values[kName]);
        copy_field(record->Module, sizeof record->Module, values[kModule]);
        record->DataSize = leading_number(values[kDataSize]);
        record->Next = NULL_HSHMEMB;
        append<ServiceComponentRecord>(&labpSessionAnchor->ComponentListHead, handle);
      }
    }
  }
  xtrFNC_EXIT(KJFN_zfpComponentReadCB, result);
  return result;
}

namespace {

int32_t dispatch(void *context, StanzaLine *first, StanzaLine *header, StanzaLine *last, const char *stanza,
                 FunctionId fid, uint32_t probe, StanzaCallback reader) {
  if (header != nullptr && xcsCompareKeyStrings(header->key, stanza) == 0) return reader(context, first, header, last);
  const char *name = header != nullptr && header->key != nullptr ? header->key : "";
  xcsFFST(28, xtrFID_INDEX(fid), probe, xecF_E_UNEXPECTED_RC, xcsInserts(0, 0, name), nullptr, 0, 0);
  static_cast<zutStanzaContext *>(context)->Status = krcE_UNEXPECTED_ERROR;
  return xcsSTANZA_KEEP;
}

}  // namespace

extern "C" int32_t zfpServiceCB(void *context, StanzaLine *first, StanzaLine *header, StanzaLine *last) noexcept {
  xtrFNC_ENTRY(KJFN_zfpServiceCB);
  const int32_t result =
      dispatch(context, first, header, last, "Service", KJFN_zfpServiceCB, 1, zfcServiceReadCB);
  xtrFNC_EXIT(KJFN_zfpServiceCB, result);
  return result;
}

extern "C" int32_t zfpComponentCB(void *context, StanzaLine *first, StanzaLine *header, StanzaLine *last) noexcept {
  xtrFNC_ENTRY(KJFN_zfpComponentCB);
  const int32_t result =
      dispatch(context, first, header, last, "ServiceComponent", KJFN_zfpComponentCB, 3, zfcComponentReadCB);
  xtrFNC_EXIT(KJFN_zfpComponentCB, result);
  return result;
}
