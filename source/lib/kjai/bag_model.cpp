/*
 * The bag model: creation and deletion of bags with their system items, the
 * removal of one item with what it owns, the search and count primitives on
 * which every item operation rests, the selector-range check, and the trace
 * of a bag's contents.
 *
 * A bag's storage is private to the process and belongs to the thread that
 * uses it: nothing is locked here but the handle table (bag_handles.cpp),
 * which a bag joins when it is made and leaves when it is deleted.
 */
#include <cstring>

#include "bags.h"
#include "private_storage.h"
#include "trace.h"

namespace {

// Four characters without a terminating NUL, so the mark is copied by length and not as a C
// string. zaiCreateBag sets it only once the item list and the handle exist; zaiDeleteBag spoils
// its first byte before the storage goes back.
constexpr char kBagEye[4] = {'Z', 'A', 'B', 'G'};

// Both pointers are written unconditionally, so neither may be null. Callers read *compCode back
// as the test of success: 0 goes on, 2 has failed.
void set_result(int32_t *compCode, int32_t *reason, int32_t cc, int32_t rc) {
  *compCode = cc;
  *reason = rc;
}

// Rebuilds the option bits from the flags in the bag, not from what the creator passed, so implied
// options show too: a bag made with KJCBO_ADMIN_BAG alone reports that bit plus list form, reorder
// and check selectors.
int32_t options_of(const DataBag *bag) {
  return (bag->AdminBag ? KJCBO_ADMIN_BAG : 0) | (bag->ListForm ? KJCBO_LIST_FORM_ALLOWED : 0) |
         (bag->Reorder ? KJCBO_REORDER_AS_REQUIRED : 0) | (bag->CheckSelectors ? KJCBO_CHECK_SELECTORS : 0) |
         (bag->CommandBag ? KJCBO_COMMAND_BAG : 0) | (bag->SystemBag ? KJCBO_SYSTEM_BAG : 0);
}

// Whether an item counts for a selector as the searches see it.
struct Counts {
  int32_t all = 0, system = 0, user = 0, equal = 0;
  // Feeds one item into every tally, so a search can ask afterwards both which occurrence it has
  // reached and whether the selector occurred at all. The sign decides the kind: negative is a
  // system item, zero and above a user item.
  void count(int32_t itemSelector, int32_t selector) {
    ++all;
    if (itemSelector < 0)
      ++system;
    else
      ++user;
    if (itemSelector == selector) ++equal;
  }
  int32_t applying(int32_t selector) const {
    switch (selector) {
      case KJSEL_ANY_SELECTOR: return all;
      case KJSEL_ANY_SYSTEM_SELECTOR: return system;
      case KJSEL_ANY_USER_SELECTOR: return user;
      default: return equal;
    }
  }
};

// Applies the same sign rule as Counts. The two must stay in step, since zaiFindSelector uses both
// on each item while zaiCountItems uses only this one.
bool matches(int32_t itemSelector, int32_t selector) {
  switch (selector) {
    case KJSEL_ANY_SELECTOR: return true;
    case KJSEL_ANY_USER_SELECTOR: return itemSelector >= 0;
    case KJSEL_ANY_SYSTEM_SELECTOR: return itemSelector < 0;
    default: return itemSelector == selector;
  }
}

}  // namespace

// Builds the bag in stages: block, item list, handle, flags, system items. A failure undoes the
// stages already done, and *bag stays null until the last has succeeded, so the caller never
// receives a half-made bag.
extern "C" void zaiCreateBag(int32_t options, DataBag **bag, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiCreateBag);
  set_result(compCode, reason, 0, 0);
  *bag = nullptr;
  DataBag *b = nullptr;
  if (xcsGetMemT(zaiCOMPONENT, KJFN_zaiCreateBag, sizeof(DataBag), &b) != 0 || b == nullptr) {
    set_result(compCode, reason, 2, KJRC_STORAGE_NOT_AVAILABLE);
  } else {
    // Zeroing clears all the flags, so the branches below need to set only those that apply.
    std::memset(b, 0, sizeof *b);
    if (zaiVectorCreate(zaiVECTOR_INITIAL_CAPACITY, sizeof(zaiPROPERTY), &b->Items) != 0) {
      xcsFreeMem(zaiCOMPONENT, b);
      set_result(compCode, reason, 2, KJRC_STORAGE_NOT_AVAILABLE);
    } else if (zaiRegisterBag(b, &b->Handle) != 0) {
      zaiVectorDestroy(b->Items);
      xcsFreeMem(zaiCOMPONENT, b);
      set_result(compCode, reason, 2, KJRC_STORAGE_NOT_AVAILABLE);
    } else {
      std::memcpy(b->StrucId, kBagEye, 4);
      // An administration bag gets the three other behaviours whether or not they were asked for,
      // and its CommandBag flag stays 0.
      if (options & KJCBO_ADMIN_BAG) {
        b->AdminBag = b->Reorder = b->ListForm = b->CheckSelectors = 1;
      } else {
        b->ListForm = (options & KJCBO_LIST_FORM_ALLOWED) != 0;
        b->Reorder = (options & KJCBO_REORDER_AS_REQUIRED) != 0;
        b->CheckSelectors = (options & KJCBO_CHECK_SELECTORS) != 0;
        b->CommandBag = (options & KJCBO_COMMAND_BAG) != 0;
      }
      b->SystemBag = (options & KJCBO_SYSTEM_BAG) != 0;
      // The flags must be final here, because the options item and the type item are derived from
      // them. On failure zaiDeleteBag gives back items, list, handle and block; it takes no result
      // arguments, so the reason set here still reaches the caller.
      zaiAddDefaultSystemItems(b, compCode, reason);
      if (*compCode != 0)
        zaiDeleteBag(&b);
      else
        *bag = b;
    }
  }
  xtrFNC_EXIT(KJFN_zaiCreateBag, *reason);
}

// Stops at the first item that cannot be added and leaves the earlier ones in the bag;
// zaiCreateBag then deletes the whole bag.
extern "C" void zaiAddDefaultSystemItems(DataBag *bag, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiAddDefaultSystemItems);
  set_result(compCode, reason, 0, 0);
  const int32_t type = (bag->AdminBag || bag->CommandBag) ? KJCFT_COMMAND : KJCFT_USER;
  // The character set item starts at 0; zaiKJAddString reads that item for every string it adds.
  const int32_t items[][2] = {{KJIASY_BAG_OPTIONS, options_of(bag)}, {KJIASY_TYPE, type},
                              {KJIASY_CODED_CHAR_SET_ID, 0},         {KJIASY_COMMAND, 0},
                              {KJIASY_MSG_SEQ_NUMBER, 1},            {KJIASY_CONTROL, KJCFC_LAST},
                              {KJIASY_COMP_CODE, 0},                 {KJIASY_REASON, 0}};
  for (const auto &item : items) {
    zaiAddInteger(bag, item[0], item[1], compCode, reason);
    if (*compCode != 0) break;
  }
  xtrFNC_EXIT(KJFN_zaiAddDefaultSystemItems, *reason);
}

extern "C" void zaiDeleteBag(DataBag **bag) noexcept {
  xtrFNC_ENTRY(KJFN_zaiDeleteBag);
  DataBag *b = *bag;
  if (b != nullptr) {
    int32_t cc, rc;
    // Failures of single items change nothing: the bag goes whatever they say.
    for (int32_t position = zaiItemCount(b) - 1; position >= 0; --position) zaiFreeItem(b, position, &cc, &rc);
    zaiVectorDestroy(b->Items);
    b->Items = nullptr;
    b->StrucId[0] = '?';
    // The handle is read from the block, so it has to be withdrawn before the block is freed.
    zaiForgetBag(b->Handle);
    xcsFreeMem(zaiCOMPONENT, b);
    *bag = nullptr;
  }
  xtrFNC_EXIT(KJFN_zaiDeleteBag, 0);
}

extern "C" void zaiFreeItem(DataBag *bag, int32_t position, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiFreeItem);
  set_result(compCode, reason, 0, 0);
  if (position < 0 || position >= zaiItemCount(bag)) {
    set_result(compCode, reason, 2, KJRC_INDEX_NOT_PRESENT);
  } else {
    // A copy is needed: zaiVectorRemoveAt moves the later slots down over this one, and a pointer
    // would then show the next item, whose value would be released instead. The value is released
    // only after the item has left the list, so the list never holds an item whose value is gone.
    const zaiPROPERTY item = *zaiItemAt(bag, position);
    if (zaiVectorRemoveAt(bag->Items, position) != 0)
      set_result(compCode, reason, 2, KJRC_INDEX_NOT_PRESENT);
    else
      zaiReleaseItemValue(&item);
  }
  xtrFNC_EXIT(KJFN_zaiFreeItem, *reason);
}

// Frees what the item owns, not the item itself. Integers own nothing. A nested bag belongs to its
// item and is deleted with it; zaiDeleteBag nulls only the local pointer.
extern "C" void zaiReleaseItemValue(const zaiPROPERTY *item) noexcept {
  if (item->ItemType == KJIT_STRING) {
    if (item->Value.String != nullptr) xcsFreeMem(zaiCOMPONENT, item->Value.String);
  } else if (item->ItemType == KJIT_BAG) {
    DataBag *nested = item->Value.Bag;
    zaiDeleteBag(&nested);
  }
}

// Returns the item in place, with its position, or null and -1. The pointer leads into the list's
// own storage, so it should not be kept across an add, which may replace the block, or a removal,
// which moves later items down.
extern "C" zaiPROPERTY *zaiFindSelector(DataBag *bag, int32_t start, int32_t selector, int32_t index,
                                        int32_t *position, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiFindSelector);
  set_result(compCode, reason, 0, 0);
  zaiPROPERTY *found = nullptr;
  *position = -1;
  if (index < KJIND_NONE || (index == KJIND_NONE && zaiIsSearchSelector(selector))) {
    set_result(compCode, reason, 2, KJRC_INDEX_ERROR);
  } else {
    // Without an index the selector must occur exactly once in the whole bag, even when the search
    // begins later: a second occurrence before start still makes it not unique.
    if (index == KJIND_NONE) zaiCheckUniqueSelector(bag, selector, compCode, reason);
    if (*compCode == 0) {
      Counts counts;
      // Indexes count from 0 and tallies from 1. With selectors 5, 7, 5 and a search for 5 at
      // index 1, wanted is 2, the tally runs 1, 1, 2, and position 2 is found. Index 2 ends with a
      // tally of 2 and gives KJRC_INDEX_NOT_PRESENT; selector 9 ends with 0 and gives
      // KJRC_SELECTOR_NOT_PRESENT.
      const int32_t wanted = index == KJIND_NONE ? 1 : index + 1;
      const int32_t count = zaiItemCount(bag);
      for (int32_t p = start < 0 ? 0 : start; p < count && found == nullptr; ++p) {
        zaiPROPERTY *item = zaiItemAt(bag, p);
        counts.count(item->Selector, selector);
        if (matches(item->Selector, selector) && counts.applying(selector) == wanted) {
          found = item;
          *position = p;
        }
      }
      if (found == nullptr)
        set_result(compCode, reason, 2,
                   counts.applying(selector) == 0 ? KJRC_SELECTOR_NOT_PRESENT : KJRC_INDEX_NOT_PRESENT);
    }
  }
  xtrFNC_EXIT(KJFN_zaiFindSelector, *reason);
  return found;
}

extern "C" int32_t zaiCountItems(DataBag *bag, int32_t start, int32_t selector) noexcept {
  xtrFNC_ENTRY(KJFN_zaiCountItems);
  int32_t n = 0;
  const int32_t count = zaiItemCount(bag);
  // Every item matches when the whole bag is counted, system items included, so no walk is needed.
  // A negative start means the beginning.
  if (selector == KJSEL_ANY_SELECTOR && start <= 0) {
    n = count;
  } else {
    for (int32_t p = start < 0 ? 0 : start; p < count; ++p)
      if (matches(zaiItemAt(bag, p)->Selector, selector)) ++n;
  }
  xtrFNC_EXIT(KJFN_zaiCountItems, 0);
  return n;
}

extern "C" void zaiCheckUniqueSelector(DataBag *bag, int32_t selector, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiCheckUniqueSelector);
  set_result(compCode, reason, 0, 0);
  const int32_t n = zaiCountItems(bag, 0, selector);
  if (n == 0)
    set_result(compCode, reason, 2, KJRC_SELECTOR_NOT_PRESENT);
  else if (n > 1)
    set_result(compCode, reason, 2, KJRC_SELECTOR_NOT_UNIQUE);
  xtrFNC_EXIT(KJFN_zaiCheckUniqueSelector, *reason);
}

// Negative selectors are judged only against KJIASY_LAST, whatever the item type or the bag's
// options. Others are checked by type, and only if the bag has CheckSelectors set; an unlisted
// type passes.
extern "C" void zaiCheckSelector(DataBag *bag, int32_t selector, int32_t itemType, int32_t *compCode,
                                 int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiCheckSelector);
  set_result(compCode, reason, 0, 0);
  if (selector < 0) {
    if (selector < KJIASY_LAST) set_result(compCode, reason, 2, KJRC_SELECTOR_NOT_SUPPORTED);
  } else if (bag->CheckSelectors) {
    bool inRange = true;
    switch (itemType) {
      case KJIT_INTEGER: inRange = selector >= KJSEL_INTEGER_FIRST && selector <= KJSEL_INTEGER_LAST; break;
      case KJIT_STRING: inRange = selector >= KJSEL_STRING_FIRST && selector <= KJSEL_STRING_LAST; break;
      case KJIT_BAG: inRange = selector >= KJSEL_BAG_FIRST && selector <= KJSEL_BAG_LAST; break;
      default: break;
    }
    if (!inRange) set_result(compCode, reason, 2, KJRC_SELECTOR_OUT_OF_RANGE);
  }
  xtrFNC_EXIT(KJFN_zaiCheckSelector, *reason);
}

extern "C" void zaiTraceBagContents(uint32_t component, uint32_t function, DataBag *bag) noexcept {
  xtrFNC_ENTRY(KJFN_zaiDisplayBag);
  // The identity is the caller's, so whether the bag is traced depends on the function that asked
  // for it.
  const FunctionId fid = xtrFID(component, function);
  if (bag != nullptr && xtrParmsWanted(fid, 2)) {
    xtr_parms("Bag Details %p", static_cast<void *>(bag));
    xtr_parms("Size:%d", zaiItemCount(bag));
    xtr_parms("Index: Selector: Value:");
    for (int32_t p = 0; p < zaiItemCount(bag); ++p) {
      const zaiPROPERTY *item = zaiItemAt(bag, p);
      xtrParmsWanted(fid, 2);
      switch (item->ItemType) {
        case KJIT_INTEGER: xtr_parms("  %-2d     %-4d     (%d)", p, item->Selector, item->Value.Integer); break;
        case KJIT_STRING:
          xtr_parms("  %-2d     %-4d      ccsid: %d   String->", p, item->Selector, item->CodedCharSetId);
          // A channel password never reaches a trace file.
          if (item->Selector == KJCACF_CHANNEL_PASSWORD)
            xtr_parms("********");
          else if (item->Length > 0)
            xtr_data_detail(component, function, 2, item->Value.String, static_cast<uint32_t>(item->Length));
          break;
        // A nested bag appears as its address only; its contents are not followed.
        default:
          xtr_parms("  %-2d     %-4d     (%p)", p, item->Selector, static_cast<void *>(item->Value.Bag));
          break;
      }
    }
  }
  xtrFNC_EXIT(KJFN_zaiDisplayBag, 0);
}
