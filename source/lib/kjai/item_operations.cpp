/*
 * The internal forms of the item operations: add, inquire, set and delete
 * items, clear and truncate a bag. They trust the bag and their arguments
 * (the public forms in bag_operations.cpp check those) and are what the rest
 * of the bag code calls. A failed operation leaves the bag as it was, but for
 * a replace of every item of a selector whose append fails after the old
 * items went.
 *
 * A string item owns its copy of the bytes (none for an empty string); a bag
 * item owns its nested bag. Nothing is locked: a bag belongs to one thread.
 */
#include <cstring>

#include "bags.h"
#include "private_storage.h"
#include "trace.h"

namespace {

constexpr char kItemEye[4] = {'Z', 'A', 'P', 'R'};

void set_result(int32_t *compCode, int32_t *reason, int32_t cc, int32_t rc) {
  *compCode = cc;
  *reason = rc;
}

zaiPROPERTY new_item(int32_t selector, int32_t type) {
  zaiPROPERTY item;
  std::memset(&item, 0, sizeof item);
  std::memcpy(item.StrucId, kItemEye, 4);
  item.Selector = selector;
  item.ItemType = type;
  return item;
}

// Refuses a new item whose selector already holds items of another type (2313).
// All items of a selector share one type, so the nearest one before the end
// tells: looking back from the end, a message read list by list is checked in
// constant time per item, not in time that grows with the bag.
bool type_consistent(DataBag *bag, int32_t selector, int32_t type, int32_t *compCode, int32_t *reason) {
  const zaiPROPERTY *nearest = nullptr;
  for (int32_t p = zaiItemCount(bag) - 1; p >= 0 && nearest == nullptr; --p)
    if (zaiItemAt(bag, p)->Selector == selector) nearest = zaiItemAt(bag, p);
  if (nearest != nullptr && nearest->ItemType != type) {
    set_result(compCode, reason, 2, KJRC_INCONSISTENT_ITEM_TYPE);
    return false;
  }
  return true;
}

void append(DataBag *bag, const zaiPROPERTY &item, int32_t *compCode, int32_t *reason) {
  if (zaiVectorAdd(bag->Items, &item) != 0) set_result(compCode, reason, 2, KJRC_STORAGE_NOT_AVAILABLE);
}

// A heap copy of length bytes (null for 0); false when there is no storage.
bool copy_bytes(FunctionId fid, int32_t length, const char *bytes, char **copy) {
  *copy = nullptr;
  if (length <= 0) return true;
  if (xcsGetMemT(zaiCOMPONENT, fid, static_cast<uint32_t>(length), copy) != 0 || *copy == nullptr) return false;
  std::memcpy(*copy, bytes, static_cast<size_t>(length));
  return true;
}

// The item found, of the type the operation handles; else null with the reason.
zaiPROPERTY *find_typed(DataBag *bag, int32_t selector, int32_t index, int32_t type, int32_t *compCode,
                        int32_t *reason) {
  int32_t position;
  zaiPROPERTY *item = zaiFindSelector(bag, 0, selector, index, &position, compCode, reason);
  if (item != nullptr && item->ItemType != type) {
    set_result(compCode, reason, 2, KJRC_SELECTOR_WRONG_TYPE);
    item = nullptr;
  }
  return item;
}

bool deletable(const zaiPROPERTY *item, int32_t internal) {
  if (internal) return true;
  if (item->Selector < 0) return false;
  return !(item->ItemType == KJIT_BAG && item->Value.Bag != nullptr && item->Value.Bag->SystemBag);
}

// The bag's CCSID as string items take it (system item -1, first occurrence).
bool bag_ccsid(DataBag *bag, int32_t *ccsid, int32_t *compCode, int32_t *reason) {
  zaiInquireInteger(bag, KJIASY_CODED_CHAR_SET_ID, 0, ccsid, compCode, reason);
  if (*compCode != 0) return false;
  if (*ccsid == -1) {
    set_result(compCode, reason, 2, KJRC_CODED_CHAR_SET_ID_ERROR);
    return false;
  }
  return true;
}

}  // namespace

extern "C" void zaiAddInteger(DataBag *bag, int32_t selector, int32_t value, int32_t *compCode,
                              int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiAddInteger);
  set_result(compCode, reason, 0, 0);
  if (type_consistent(bag, selector, KJIT_INTEGER, compCode, reason)) {
    zaiPROPERTY item = new_item(selector, KJIT_INTEGER);
    item.Value.Integer = value;
    append(bag, item, compCode, reason);
  }
  xtrFNC_EXIT(KJFN_zaiAddInteger, *reason);
}

extern "C" void zaiAddString(DataBag *bag, int32_t selector, int32_t length, const char *bytes, int32_t ccsid,
                             int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiAddString);
  set_result(compCode, reason, 0, 0);
  if (type_consistent(bag, selector, KJIT_STRING, compCode, reason)) {
    zaiPROPERTY item = new_item(selector, KJIT_STRING);
    item.Length = length > 0 ? length : 0;
    item.CodedCharSetId = ccsid;
    if (!copy_bytes(KJFN_zaiAddString, length, bytes, &item.Value.String)) {
      set_result(compCode, reason, 2, KJRC_STORAGE_NOT_AVAILABLE);
    } else {
      append(bag, item, compCode, reason);
      if (*compCode != 0 && item.Value.String != nullptr) xcsFreeMem(zaiCOMPONENT, item.Value.String);
    }
  }
  xtrFNC_EXIT(KJFN_zaiAddString, *reason);
}

extern "C" void zaiAddBag(DataBag *bag, int32_t selector, DataBag *nested, int32_t *compCode,
                          int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiAddBag);
  set_result(compCode, reason, 0, 0);
  if (type_consistent(bag, selector, KJIT_BAG, compCode, reason)) {
    zaiPROPERTY item = new_item(selector, KJIT_BAG);
    item.Value.Bag = nested;
    append(bag, item, compCode, reason);
  }
  xtrFNC_EXIT(KJFN_zaiAddBag, *reason);
}

extern "C" void zaiInquireInteger(DataBag *bag, int32_t selector, int32_t index, int32_t *value,
                                  int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiInquireInteger);
  set_result(compCode, reason, 0, 0);
  if (const zaiPROPERTY *item = find_typed(bag, selector, index, KJIT_INTEGER, compCode, reason))
    *value = item->Value.Integer;
  xtrFNC_EXIT(KJFN_zaiInquireInteger, *reason);
}

extern "C" void zaiInquireBag(DataBag *bag, int32_t selector, int32_t index, KJHBAG *nested, int32_t *compCode,
                              int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiInquireBag);
  set_result(compCode, reason, 0, 0);
  if (const zaiPROPERTY *item = find_typed(bag, selector, index, KJIT_BAG, compCode, reason))
    *nested = item->Value.Bag->Handle;
  xtrFNC_EXIT(KJFN_zaiInquireBag, *reason);
}

extern "C" void zaiInquireString(DataBag *bag, int32_t selector, int32_t index, int32_t bufferLength,
                                 char *buffer, int32_t *stringLength, int32_t *ccsid, int32_t *compCode,
                                 int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiInquireString);
  set_result(compCode, reason, 0, 0);
  if (const zaiPROPERTY *item = find_typed(bag, selector, index, KJIT_STRING, compCode, reason)) {
    const int32_t room = bufferLength > 0 ? bufferLength : 0;
    const int32_t copied = item->Length < room ? item->Length : room;
    if (copied > 0) std::memcpy(buffer, item->Value.String, static_cast<size_t>(copied));
    if (copied < room) std::memset(buffer + copied, ' ', static_cast<size_t>(room - copied));
    if (item->Length > room) set_result(compCode, reason, 1, KJRC_STRING_TRUNCATED);
    *stringLength = item->Length;
    if (ccsid != nullptr) *ccsid = item->CodedCharSetId;
  }
  xtrFNC_EXIT(KJFN_zaiInquireString, *reason);
}

extern "C" void zaiInquireItemInfo(DataBag *bag, int32_t selector, int32_t index, int32_t *outSelector,
                                   int32_t *itemType, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiInquireItemInfo);
  set_result(compCode, reason, 0, 0);
  int32_t position;
  if (const zaiPROPERTY *item = zaiFindSelector(bag, 0, selector, index, &position, compCode, reason)) {
    *outSelector = item->Selector;
    *itemType = item->ItemType;
  }
  xtrFNC_EXIT(KJFN_zaiInquireItemInfo, *reason);
}

extern "C" void zaiSetInteger(DataBag *bag, int32_t selector, int32_t index, int32_t value, int32_t *compCode,
                              int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiSetInteger);
  set_result(compCode, reason, 0, 0);
  if (index == KJIND_ALL) {
    zaiDeleteItem(bag, selector, KJIND_ALL, 0, compCode, reason);
    if (*compCode == 0) zaiAddInteger(bag, selector, value, compCode, reason);
  } else if (zaiPROPERTY *item = find_typed(bag, selector, index, KJIT_INTEGER, compCode, reason)) {
    item->Value.Integer = value;
  }
  xtrFNC_EXIT(KJFN_zaiSetInteger, *reason);
}

extern "C" void zaiSetString(DataBag *bag, int32_t selector, int32_t index, int32_t length, const char *bytes,
                             int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiSetString);
  set_result(compCode, reason, 0, 0);
  int32_t ccsid = 0;
  if (length < 0) length = 0;
  if (!bag_ccsid(bag, &ccsid, compCode, reason)) {
    // the reason is set
  } else if (index == KJIND_ALL) {
    zaiDeleteItem(bag, selector, KJIND_ALL, 0, compCode, reason);
    if (*compCode == 0) zaiAddString(bag, selector, length, bytes, ccsid, compCode, reason);
  } else if (zaiPROPERTY *item = find_typed(bag, selector, index, KJIT_STRING, compCode, reason)) {
    if (length == item->Length) {
      if (length > 0) std::memcpy(item->Value.String, bytes, static_cast<size_t>(length));
      item->CodedCharSetId = ccsid;
    } else {
      char *copy = nullptr;
      if (!copy_bytes(KJFN_zaiSetString, length, bytes, &copy)) {
        set_result(compCode, reason, 2, KJRC_STORAGE_NOT_AVAILABLE);
      } else {
        char *old = item->Value.String;
        item->Value.String = copy;
        item->Length = length;
        item->CodedCharSetId = ccsid;
        if (old != nullptr) xcsFreeMem(zaiCOMPONENT, old);
      }
    }
  }
  xtrFNC_EXIT(KJFN_zaiSetString, *reason);
}

extern "C" void zaiDeleteItem(DataBag *bag, int32_t selector, int32_t index, int32_t internal, int32_t *compCode,
                              int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiDeleteItem);
  set_result(compCode, reason, 0, 0);
  int32_t position;
  if (index == KJIND_ALL) {
    // Every item of the selector is looked at before any goes, so that a refusal
    // leaves the bag as it was.
    for (int32_t p = 0; p < zaiItemCount(bag) && *compCode == 0; ++p) {
      const zaiPROPERTY *item = zaiItemAt(bag, p);
      if (item->Selector == selector && !deletable(item, internal))
        set_result(compCode, reason, 2, KJRC_SYSTEM_ITEM_NOT_DELETABLE);
    }
    int32_t cc = 0, rc = 0;
    while (*compCode == 0) {
      if (zaiFindSelector(bag, 0, selector, 0, &position, &cc, &rc) == nullptr) {
        if (rc != KJRC_SELECTOR_NOT_PRESENT) set_result(compCode, reason, cc, rc);
        break;
      }
      zaiFreeItem(bag, position, compCode, reason);
    }
  } else if (const zaiPROPERTY *item = zaiFindSelector(bag, 0, selector, index, &position, compCode, reason)) {
    if (!deletable(item, internal))
      set_result(compCode, reason, 2, KJRC_SYSTEM_ITEM_NOT_DELETABLE);
    else
      zaiFreeItem(bag, position, compCode, reason);
  }
  xtrFNC_EXIT(KJFN_zaiDeleteItem, *reason);
}

extern "C" void zaiClearBag(DataBag *bag, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiClearBag);
  set_result(compCode, reason, 0, 0);
  // Every item goes: what each owns is released, then the vector is emptied at once
  // (a message read into a bag clears it first, so this runs once per item read).
  for (int32_t position = zaiItemCount(bag) - 1; position >= 0; --position)
    zaiReleaseItemValue(zaiItemAt(bag, position));
  if (zaiVectorClear(bag->Items) != 0)
    set_result(compCode, reason, 2, KJRC_HBAG_ERROR);
  else
    zaiAddDefaultSystemItems(bag, compCode, reason);
  xtrFNC_EXIT(KJFN_zaiClearBag, *reason);
}

extern "C" void zaiTruncateBag(DataBag *bag, int32_t itemCount, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiTruncateBag);
  set_result(compCode, reason, 0, 0);
  int32_t users = zaiCountItems(bag, 0, KJSEL_ANY_USER_SELECTOR);
  if (users < itemCount) {
    set_result(compCode, reason, 2, KJRC_ITEM_COUNT_ERROR);
  } else {
    for (int32_t position = zaiItemCount(bag) - 1; position >= 0 && users > itemCount; --position) {
      if (zaiItemAt(bag, position)->Selector < 0) continue;
      zaiFreeItem(bag, position, compCode, reason);
      if (*compCode != 0) break;
      --users;
    }
  }
  xtrFNC_EXIT(KJFN_zaiTruncateBag, *reason);
}
