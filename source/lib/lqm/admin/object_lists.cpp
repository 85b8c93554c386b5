/*
 * Object lists of object administration: the define, inquire and delete of
 * object type 64, by which a program finds the objects whose names match
 * generic names (the command processors' queue inquiries, for one). A
 * connection has at most one such list; it lives until the connection deletes
 * it or disconnects.
 *
 * The connection keeps, in the first of its two object-list words, the
 * address of a record of this process's private storage: "KOLA", the list's
 * name (48 characters, blank-padded) and the persistence layer's ObjectList,
 * whose own record gives the type listed and the count of names. The address
 * is valid in the process that serves the connection only, as every address
 * in a KernelConnection is.
 *
 * Locks: none of its own; building the list takes the catalogue lock inside
 * the persistence layer. The record belongs to the connection's thread.
 * A crash in the middle leaves a list in the catalogue set that the next
 * start of the queue manager no longer knows; nothing on disk changes.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/admin/attribute_services.h"
#include "lqm/catalogue/object_lists.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "object_names.h"
#include "private_storage.h"
#include "trace.h"

namespace {

constexpr char kRecordEye[4] = {'K', 'O', 'L', 'A'};
constexpr char kFreedEye[4] = {'?', 'O', 'L', 'A'};
constexpr int32_t kTypeSelector = 1;
constexpr int32_t kCountSelector = 2;
constexpr int32_t kNamesSelector = 2001;
constexpr int32_t kTypeRefused = 4005;
constexpr int32_t kNameRefused = 4008;
// aolBuildObjectList's code for a list that would pass its largest count.
constexpr ReturnCode kListWouldOverflow = 0x20807429u;

struct AdminObjectList {
  char StrucId[4];
  char Name[48];
  ObjectList *List;
};

// The list's name as the connection keeps it: the selector's, blank from its first NUL on.
void list_name(const char name[48], char out[48]) {
  std::memcpy(out, name, 48);
  bool ended = false;
  for (int i = 0; i < 48; ++i) {
    if (out[i] == '\0') ended = true;
    if (ended) out[i] = ' ';
  }
}

// The connection's record, or null when it has no list (or the word does not name one of ours).
AdminObjectList *record_of(KernelConnection *connection, zutLocalAddress **slot) {
  kqaConnectionFields fields{};
  kqiConnectionFields(connection, &fields);
  *slot = fields.ObjectList;
  if (*slot == nullptr) return nullptr;
  auto *r = static_cast<AdminObjectList *>(zutFromLocalAddress(**slot));
  return r != nullptr && std::memcmp(r->StrucId, kRecordEye, 4) == 0 ? r : nullptr;
}

// The record of the named list, or null.
AdminObjectList *named_record(KernelConnection *connection, const char name[48], zutLocalAddress **slot) {
  AdminObjectList *r = record_of(connection, slot);
  char wanted[48];
  list_name(name, wanted);
  return r != nullptr && std::memcmp(r->Name, wanted, 48) == 0 ? r : nullptr;
}

// The list of the connection that the selector names: 0, or 0x20800825 when it has none of that name.
ReturnCode named_list(zsqKernelHandle hconn, const ObjectSelector *selector, zutLocalAddress **slot,
                      AdminObjectList **record) {
  KernelConnection *connection = nullptr;
  ReturnCode rc = kqiConnectionFromHandle(hconn, &connection);
  if (rc == 0) *record = named_record(connection, selector->ObjectName, slot);
  if (rc == 0 && *record == nullptr) rc = krcE_UNKNOWN_OBJECT_NAME;
  return rc;
}

// Forgets the record in the connection and deletes the list and the record.
ReturnCode drop(DapContext *context, AdminObjectList *r, zutLocalAddress *slot, FunctionId fid) {
  *slot = zutToLocalAddress(nullptr);
  ReturnCode rc = kqiExpect(fid, 1, apiDeleteObjectList(context, r->List));
  std::memcpy(r->StrucId, kFreedEye, 4);
  xcsFreeMem(kqiCOMPONENT, r);
  return rc;
}

bool listed_type(int32_t type) {
  switch (type) {
    case 1:
    case 2:
    case 512:
    case 1024:
    case 0x10001:
    case 0x20001:
    case 0x40001:
    case 0x80001: return true;
    default: return false;
  }
}

// The generic names of a define, each whole 48 characters checked; a NUL ends a name and blanks follow.
ReturnCode copy_names(const char *chars, int32_t length, char **names, int32_t *count) {
  constexpr FunctionId fid = KJFN_kqiCreateObjectList;
  *count = length / 48;
  void *area = nullptr;
  ReturnCode rc = xcsGetMem(kqiCOMPONENT, xtrFID_INDEX(fid), static_cast<uint32_t>(*count) * 48u, 0, &area);
  if (rc != 0) return kqiStorageResult(fid, 2, rc);
  *names = static_cast<char *>(area);
  for (int32_t i = 0; i < *count && rc == 0; ++i) {
    char *name = *names + 48 * i;
    list_name(chars + 48 * i, name);
    int32_t position = -1;
    if (zapCheckValidName(name, zapNAME_GENERIC_ALLOWED, &position) != 0) rc = lrcE_S_OBJECT_NAME_ERROR;
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode kqiCreateObjectList(DapContext *context, zsqKernelHandle hconn, ObjectSelector *selector,
                                          int32_t selectorCount, const int32_t *selectors, int32_t intAttrCount,
                                          const int32_t *intAttrs, int32_t charAttrLength, const char *charAttrs,
                                          int32_t *attrErrors) noexcept {
  constexpr FunctionId fid = KJFN_kqiCreateObjectList;
  xtrFNC_ENTRY(fid);
  KernelConnection *connection = nullptr;
  ReturnCode rc = kqiConnectionFromHandle(hconn, &connection);
  zutLocalAddress *slot = nullptr;
  if (rc == 0 && record_of(connection, &slot) != nullptr) rc = krcE_OBJECT_ALREADY_EXISTS;
  if (rc == 0 && slot == nullptr) rc = kqiUnexpected(fid, 1, krcE_UNEXPECTED_ERROR);
  if (rc == 0 && selectorCount != 2) rc = lrcE_SELECTOR_COUNT_ERROR;

  int32_t type = 0, nameCount = 0;
  char *names = nullptr;
  bool typeSeen = false, namesSeen = false, typeRefused = false;
  for (int32_t i = 0; rc == 0 && i < selectorCount; ++i) {
    if (selectors[i] == kTypeSelector && !typeSeen) {
      typeSeen = true;
      // The count is not read, but a list without a value has none to take.
      type = intAttrCount > 0 && intAttrs != nullptr ? intAttrs[0] : 0;
      typeRefused = !listed_type(type);
      attrErrors[i] = typeRefused ? kTypeRefused : 0;
    } else if (selectors[i] == kNamesSelector && !namesSeen) {
      namesSeen = true;
      if (charAttrLength < 48 || charAttrs == nullptr) {
        rc = krcE_CHAR_ATTR_LENGTH_ERROR;
      } else {
        rc = copy_names(charAttrs, charAttrLength, &names, &nameCount);
        attrErrors[i] = rc == lrcE_S_OBJECT_NAME_ERROR ? kNameRefused : 0;
      }
    } else {
      rc = krcE_SELECTOR_ERROR;
    }
  }
  if (rc == 0 && typeRefused) rc = krcE_ATTRIBUTE_VALUE_INVALID;

  AdminObjectList *record = nullptr;
  if (rc == 0) {
    void *area = nullptr;
    rc = xcsGetMem(kqiCOMPONENT, xtrFID_INDEX(fid), sizeof(AdminObjectList), 0, &area);
    if (rc != 0) rc = kqiStorageResult(fid, 3, rc);
    record = static_cast<AdminObjectList *>(area);
  }
  if (rc == 0) {
    std::memcpy(record->StrucId, kRecordEye, 4);
    list_name(selector->ObjectName, record->Name);
    record->List = nullptr;
    rc = kqiExpect(fid, 4, apiCreateObjectList(context, static_cast<uint32_t>(type), &record->List));
    if (rc != 0) {
      xcsFreeMem(kqiCOMPONENT, record);
    } else {
      *slot = zutToLocalAddress(record);
      for (int32_t i = 0; rc == 0 && i < nameCount; ++i) {
        uint32_t count = 0;
        rc = apiBuildObjectList(context, record->List, names + 48 * i, &count);
        if (rc == kListWouldOverflow) rc = lrcE_S_LIST_TOO_BIG;
        rc = kqiExpect(fid, 5, rc, {lrcE_S_LIST_TOO_BIG});
      }
      // A list that could not be built whole is no list: the connection keeps none.
      if (rc != 0) drop(context, record, slot, fid);
    }
  }
  if (names != nullptr) xcsFreeMem(kqiCOMPONENT, names);
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kqiDeleteObjectList(DapContext *context, zsqKernelHandle hconn,
                                          ObjectSelector *selector) noexcept {
  constexpr FunctionId fid = KJFN_kqiDeleteObjectList;
  xtrFNC_ENTRY(fid);
  zutLocalAddress *slot = nullptr;
  AdminObjectList *record = nullptr;
  ReturnCode rc = named_list(hconn, selector, &slot, &record);
  if (rc == 0) rc = drop(context, record, slot, fid);
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kqiDropObjectList(DapContext *context, KernelConnection *connection) noexcept {
  constexpr FunctionId fid = KJFN_kqiDropObjectList;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  zutLocalAddress *slot = nullptr;
  if (AdminObjectList *record = record_of(connection, &slot)) rc = drop(context, record, slot, fid);
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kqiInqObjectList(DapContext *context, zsqKernelHandle hconn, ObjectSelector *selector,
                                       int32_t selectorCount, int32_t *selectors, int32_t intAttrCount,
                                       int32_t *intAttrs, int32_t charAttrLength, char *charAttrs) noexcept {
  constexpr FunctionId fid = KJFN_kqiInqObjectList;
  xtrFNC_ENTRY(fid);
  zutLocalAddress *slot = nullptr;
  AdminObjectList *record = nullptr;
  ReturnCode rc = named_list(hconn, selector, &slot, &record);
  for (int32_t i = 0; rc == 0 && i < selectorCount; ++i) {
    const int32_t s = selectors[i];
    if (s != kTypeSelector && s != kCountSelector && s != kNamesSelector) rc = krcE_SELECTOR_ERROR;
  }
  uint32_t type = 0, count = 0;
  char *names = nullptr;
  if (rc == 0) apiEnquireObjectList(context, record->List, nullptr, 0, &type, &count, &names);
  ReturnCode warning = 0;
  int32_t next = 0;
  for (int32_t i = 0; rc == 0 && i < selectorCount; ++i) {
    const int32_t s = selectors[i];
    if (s == kNamesSelector) {
      const uint32_t room = charAttrLength > 0 ? static_cast<uint32_t>(charAttrLength) / 48u : 0u;
      if (room < count) {
        if (warning == 0) warning = lrcW_CHAR_ATTRS_TOO_SHORT;
      } else if (count > 0) {
        apiEnquireObjectList(context, record->List, charAttrs, count, &type, &count, &names);
      }
    } else if (next < intAttrCount) {
      intAttrs[next++] = s == kTypeSelector ? static_cast<int32_t>(type) : static_cast<int32_t>(count);
    } else {
      warning = lrcW_INT_ATTR_COUNT_TOO_SMALL;
    }
  }
  if (rc == 0) rc = warning;
  xtrFNC_EXIT(fid, rc);
  return rc;
}
