/*
 * The public forms of the bag and item operations: each checks the caller's
 * arguments in a fixed order, the first failure ending it with completion
 * code 2 and the bag unchanged, and then runs the internal form
 * (item_operations.cpp, bag_model.cpp).
 *
 * The bag check is a lookup of the handle in the process's handle table:
 * KJHB_NONE, a deleted, stale or made-up handle gives 2320 without touching
 * memory. The caller's buffers and outputs are probed before they are used,
 * so a bad address is a reason code, never a fault.
 */
#include <cstring>

#include "bag_checks.h"
#include "trace.h"

namespace {

using zai::changeable_bag;
using zai::checked_bag;
using zai::fail;
using zai::readable;
using zai::set_result;
using zai::writable;

using zai::readable_c_string;

// The bytes of a string argument: length -1 means NUL-terminated; 2005 for a
// length below -1, 2004 for bytes that cannot be read.
bool string_argument(int32_t bufferLength, const char *buffer, int32_t *length, int32_t *compCode,
                     int32_t *reason) {
  // The length is judged before the buffer is touched, so a length of -2 gives the length error
  // even with a bad address.
  if (bufferLength < -1) return fail(compCode, reason, KJRC_BUFFER_LENGTH_ERROR);
  if (bufferLength == -1) {
    if (!readable(buffer, 1) || !readable_c_string(buffer, length)) return fail(compCode, reason, KJRC_BUFFER_ERROR);
  } else {
    // A length of 0 skips the probe, so an empty string may come with any buffer address, null
    // included. On success *length holds the real length and never the -1 the caller passed.
    if (bufferLength > 0 && !readable(buffer, static_cast<size_t>(bufferLength)))
      return fail(compCode, reason, KJRC_BUFFER_ERROR);
    *length = bufferLength;
  }
  return true;
}

// Selectors that counts and item-information inquiries accept (2318, 2304).
bool countable_selector(const DataBag *bag, int32_t selector, bool rangeFirst, int32_t *compCode, int32_t *reason) {
  // A negative selector can fail only as unsupported, a non-negative one only as out of range.
  // Search selectors are named separately because the KJIASY_LAST limit alone does not cover them.
  const bool supported = selector >= 0 || zaiIsSearchSelector(selector) || selector >= KJIASY_LAST;
  // The item type is not known to these callers, so the range runs from the first integer selector
  // to the last bag selector, instead of the range of one type that zaiCheckSelector applies.
  const bool inRange = selector < 0 || !bag->CheckSelectors || (selector >= KJSEL_INTEGER_FIRST && selector <= KJSEL_BAG_LAST);
  if (rangeFirst) {
    if (!inRange) return fail(compCode, reason, KJRC_SELECTOR_OUT_OF_RANGE);
    if (!supported) return fail(compCode, reason, KJRC_SELECTOR_NOT_SUPPORTED);
  } else {
    if (!supported) return fail(compCode, reason, KJRC_SELECTOR_NOT_SUPPORTED);
    if (!inRange) return fail(compCode, reason, KJRC_SELECTOR_OUT_OF_RANGE);
  }
  return true;
}

// Turns the completion code into a truth value, so the check can stand in a condition. On false
// the reason is already set and the caller has only to fall through to its exit.
bool selector_checked(DataBag *bag, int32_t selector, int32_t type, int32_t *compCode, int32_t *reason) {
  zaiCheckSelector(bag, selector, type, compCode, reason);
  return *compCode == 0;
}

}  // namespace

extern "C" void zaiKJCreateBag(int32_t options, KJHBAG *bag, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiKJCreateBag);
  set_result(compCode, reason, 0, 0);
  constexpr int32_t kPublicOptions = KJCBO_ADMIN_BAG | KJCBO_LIST_FORM_ALLOWED | KJCBO_REORDER_AS_REQUIRED |
                                     KJCBO_CHECK_SELECTORS | KJCBO_COMMAND_BAG;
  DataBag *made = nullptr;
  // Any bit outside the public set is refused, KJCBO_SYSTEM_BAG among them, so a program cannot
  // make itself a bag that zaiKJDeleteBag would refuse to delete. Administration and command bag
  // are each valid alone, but both bits together give the options error.
  if ((options & ~kPublicOptions) != 0 ||
      (options & (KJCBO_ADMIN_BAG | KJCBO_COMMAND_BAG)) == (KJCBO_ADMIN_BAG | KJCBO_COMMAND_BAG)) {
    fail(compCode, reason, KJRC_OPTIONS_ERROR);
  } else if (!writable(bag, sizeof *bag)) {
    fail(compCode, reason, KJRC_HBAG_ERROR);
  } else {
    zaiCreateBag(options, &made, compCode, reason);
    // The program gets the handle, never the address. On failure its variable keeps the old value.
    if (*compCode == 0) *bag = made->Handle;
  }
  xtrFNC_EXIT(KJFN_zaiKJCreateBag, *reason);
}

extern "C" void zaiKJDeleteBag(KJHBAG *bag, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiKJDeleteBag);
  set_result(compCode, reason, 0, 0);
  // The handle is passed by address because it is read here and overwritten after the deletion, so
  // the probe has to come before *bag is used at all.
  if (!writable(bag, sizeof *bag)) {
    fail(compCode, reason, KJRC_HBAG_ERROR);
  } else if (DataBag *b = checked_bag(*bag, compCode, reason)) {
    if (b->SystemBag) {
      fail(compCode, reason, KJRC_SYSTEM_BAG_NOT_DELETABLE);
    } else {
      // Nested bags go with it. The caller's variable is then set to the unusable handle; other
      // copies of the old handle are caught by the table lookup, since zaiDeleteBag has withdrawn
      // the entry.
      zaiDeleteBag(&b);
      *bag = KJHB_UNUSABLE_HBAG;
    }
  }
  xtrFNC_EXIT(KJFN_zaiKJDeleteBag, *reason);
}

extern "C" void zaiKJAddInteger(KJHBAG bag, int32_t selector, int32_t value, int32_t *compCode,
                                int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiKJAddInteger);
  set_result(compCode, reason, 0, 0);
  if (DataBag *b = changeable_bag(bag, compCode, reason)) {
    // zaiCheckSelector would let system selectors through, so they are refused here first. System
    // items are put in when the bag is made, and afterwards the set calls change them; this call
    // adds user items only.
    if (selector < 0)
      fail(compCode, reason, KJRC_SELECTOR_OUT_OF_RANGE);
    else if (selector_checked(b, selector, KJIT_INTEGER, compCode, reason))
      zaiAddInteger(b, selector, value, compCode, reason);
  }
  xtrFNC_EXIT(KJFN_zaiKJAddInteger, *reason);
}

// The checks run bag, selector, buffer, character set. With both a wrong selector and an
// unreadable buffer, the caller gets the selector's reason.
extern "C" void zaiKJAddString(KJHBAG bag, int32_t selector, int32_t bufferLength, const char *buffer,
                               int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiKJAddString);
  set_result(compCode, reason, 0, 0);
  int32_t length = 0, ccsid = 0;
  if (DataBag *b = changeable_bag(bag, compCode, reason)) {
    if (selector < 0) {
      fail(compCode, reason, KJRC_SELECTOR_OUT_OF_RANGE);
    } else if (selector_checked(b, selector, KJIT_STRING, compCode, reason) &&
               string_argument(bufferLength, buffer, &length, compCode, reason)) {
      // The string takes the character set the bag's system item holds at this moment: 0 in a new
      // bag, or whatever was set since. Changing that item before an add therefore decides how the
      // next string is marked. The value -1 is refused and nothing is added.
      zaiInquireInteger(b, KJIASY_CODED_CHAR_SET_ID, 0, &ccsid, compCode, reason);
      if (*compCode != 0) {
        // the reason is set
      } else if (ccsid == -1) {
        fail(compCode, reason, KJRC_CODED_CHAR_SET_ID_ERROR);
      } else {
        zaiAddString(b, selector, length, buffer, ccsid, compCode, reason);
      }
    }
  }
  xtrFNC_EXIT(KJFN_zaiKJAddString, *reason);
}

extern "C" void zaiKJSetInteger(KJHBAG bag, int32_t selector, int32_t index, int32_t value, int32_t *compCode,
                                int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiKJSetInteger);
  set_result(compCode, reason, 0, 0);
  if (DataBag *b = changeable_bag(bag, compCode, reason)) {
    // This item mirrors the flags fixed at creation, and the code acts on the flags; a changed
    // item would no longer tell how the bag behaves. Other system selectors down to KJIASY_LAST
    // pass the selector check, so system items can be set here although they cannot be added.
    if (selector == KJIASY_BAG_OPTIONS)
      fail(compCode, reason, KJRC_SYSTEM_ITEM_NOT_ALTERABLE);
    else if (selector_checked(b, selector, KJIT_INTEGER, compCode, reason))
      zaiSetInteger(b, selector, index, value, compCode, reason);
  }
  xtrFNC_EXIT(KJFN_zaiKJSetInteger, *reason);
}

extern "C" void zaiKJSetString(KJHBAG bag, int32_t selector, int32_t index, int32_t bufferLength,
                               const char *buffer, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiKJSetString);
  set_result(compCode, reason, 0, 0);
  int32_t length = 0;
  if (DataBag *b = changeable_bag(bag, compCode, reason)) {
    // The options item is refused before type or buffer is looked at, so this reason comes back
    // even when the buffer is bad too. Unlike zaiKJAddString, this call neither reads the bag's
    // character set nor passes one on.
    if (selector == KJIASY_BAG_OPTIONS)
      fail(compCode, reason, KJRC_SYSTEM_ITEM_NOT_ALTERABLE);
    else if (selector_checked(b, selector, KJIT_STRING, compCode, reason) &&
             string_argument(bufferLength, buffer, &length, compCode, reason))
      zaiSetString(b, selector, index, length, buffer, compCode, reason);
  }
  xtrFNC_EXIT(KJFN_zaiKJSetString, *reason);
}

extern "C" void zaiKJInquireInteger(KJHBAG bag, int32_t selector, int32_t index, int32_t *value,
                                    int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiKJInquireInteger);
  set_result(compCode, reason, 0, 0);
  if (DataBag *b = checked_bag(bag, compCode, reason)) {
    // Search selectors skip the check because they name no item type, and zaiCheckSelector refuses
    // negative values below KJIASY_LAST. The selector is judged before the output address here,
    // whereas zaiKJInquireString judges its addresses first; with two wrong arguments that order
    // decides the reason.
    if (!zaiIsSearchSelector(selector) && !selector_checked(b, selector, KJIT_INTEGER, compCode, reason)) {
      // the reason is set
    } else if (!writable(value, sizeof *value)) {
      fail(compCode, reason, KJRC_ITEM_VALUE_ERROR);
    } else {
      zaiInquireInteger(b, selector, index, value, compCode, reason);
    }
  }
  xtrFNC_EXIT(KJFN_zaiKJInquireInteger, *reason);
}

extern "C" void zaiKJInquireString(KJHBAG bag, int32_t selector, int32_t index, int32_t bufferLength,
                                   char *buffer, int32_t *stringLength, int32_t *ccsid, int32_t *compCode,
                                   int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiKJInquireString);
  set_result(compCode, reason, 0, 0);
  if (DataBag *b = checked_bag(bag, compCode, reason)) {
    // A null buffer is accepted only with length 0. A negative length is told apart by the buffer:
    // null with -5 ends here with the buffer error, while a non-null buffer with -5 passes, as
    // there is nothing to probe, and ends below with the length error.
    if (buffer == nullptr ? bufferLength != 0
                          : bufferLength > 0 && !writable(buffer, static_cast<size_t>(bufferLength))) {
      fail(compCode, reason, KJRC_BUFFER_ERROR);
    } else if (!writable(stringLength, sizeof *stringLength)) {
      fail(compCode, reason, KJRC_STRING_LENGTH_ERROR);
    } else if (ccsid != nullptr && !writable(ccsid, sizeof *ccsid)) {
      fail(compCode, reason, KJRC_CODED_CHAR_SET_ID_ERROR);
    } else if (bufferLength < 0) {
      fail(compCode, reason, KJRC_BUFFER_LENGTH_ERROR);
    } else if (zaiIsSearchSelector(selector) || selector_checked(b, selector, KJIT_STRING, compCode, reason)) {
      zaiInquireString(b, selector, index, bufferLength, buffer, stringLength, ccsid, compCode, reason);
    }
  }
  xtrFNC_EXIT(KJFN_zaiKJInquireString, *reason);
}

// A nested bag belongs to the item that holds it: when the item or the outer bag is deleted,
// zaiReleaseItemValue deletes the nested bag and its handle stops being valid.
extern "C" void zaiKJInquireBag(KJHBAG bag, int32_t selector, int32_t index, KJHBAG *nested, int32_t *compCode,
                                int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiKJInquireBag);
  set_result(compCode, reason, 0, 0);
  if (DataBag *b = checked_bag(bag, compCode, reason)) {
    if (!writable(nested, sizeof *nested))
      fail(compCode, reason, KJRC_ITEM_VALUE_ERROR);
    else if (zaiIsSearchSelector(selector) || selector_checked(b, selector, KJIT_BAG, compCode, reason))
      zaiInquireBag(b, selector, index, nested, compCode, reason);
  }
  xtrFNC_EXIT(KJFN_zaiKJInquireBag, *reason);
}

extern "C" void zaiKJInquireItemInfo(KJHBAG bag, int32_t selector, int32_t index, int32_t *outSelector,
                                     int32_t *itemType, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiKJInquireItemInfo);
  set_result(compCode, reason, 0, 0);
  if (DataBag *b = checked_bag(bag, compCode, reason)) {
    // The item type is what the caller wants to learn, so no check by type is possible; the wider
    // check for counts is used, which also accepts the search selectors.
    if (!countable_selector(b, selector, false, compCode, reason)) {
      // the reason is set
    } else if (!writable(outSelector, sizeof *outSelector)) {
      fail(compCode, reason, KJRC_OUT_SELECTOR_ERROR);
    } else if (!writable(itemType, sizeof *itemType)) {
      fail(compCode, reason, KJRC_ITEM_TYPE_ERROR);
    } else {
      zaiInquireItemInfo(b, selector, index, outSelector, itemType, compCode, reason);
    }
  }
  xtrFNC_EXIT(KJFN_zaiKJInquireItemInfo, *reason);
}

extern "C" void zaiKJCountItems(KJHBAG bag, int32_t selector, int32_t *itemCount, int32_t *compCode,
                                int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiKJCountItems);
  set_result(compCode, reason, 0, 0);
  if (DataBag *b = checked_bag(bag, compCode, reason)) {
    // The output is probed first, so a bad address wins over a bad selector. The count covers the
    // whole bag and is stored only if the selector passes, so after a failure *itemCount is
    // unchanged.
    if (!writable(itemCount, sizeof *itemCount))
      fail(compCode, reason, KJRC_ITEM_COUNT_ERROR);
    else if (countable_selector(b, selector, true, compCode, reason))
      *itemCount = zaiCountItems(b, 0, selector);
  }
  xtrFNC_EXIT(KJFN_zaiKJCountItems, *reason);
}

extern "C" void zaiKJDeleteItem(KJHBAG bag, int32_t selector, int32_t index, int32_t *compCode,
                                int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiKJDeleteItem);
  set_result(compCode, reason, 0, 0);
  if (DataBag *b = changeable_bag(bag, compCode, reason)) {
    // A search selector must come with one definite index, so no single call removes every item of
    // the bag. KJSEL_ANY_USER_SELECTOR with index 2 goes on, with KJIND_ALL it gives the index
    // error. All other negative selectors are refused next, KJSEL_ANY_SYSTEM_SELECTOR included, so
    // a system item cannot be named for deletion. A plain selector may use KJIND_ALL; if the bag
    // checks selectors it must lie within the full range of all types.
    if ((selector == KJSEL_ANY_SELECTOR || selector == KJSEL_ANY_USER_SELECTOR) &&
        (index == KJIND_NONE || index == KJIND_ALL))
      fail(compCode, reason, KJRC_INDEX_ERROR);
    else if (selector < 0 && selector != KJSEL_ANY_SELECTOR && selector != KJSEL_ANY_USER_SELECTOR)
      fail(compCode, reason, KJRC_SELECTOR_OUT_OF_RANGE);
    else if (selector >= 0 && b->CheckSelectors && (selector < KJSEL_INTEGER_FIRST || selector > KJSEL_BAG_LAST))
      fail(compCode, reason, KJRC_SELECTOR_OUT_OF_RANGE);
    else
      zaiDeleteItem(b, selector, index, 0, compCode, reason);
  }
  xtrFNC_EXIT(KJFN_zaiKJDeleteItem, *reason);
}

extern "C" void zaiKJClearBag(KJHBAG bag, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiKJClearBag);
  set_result(compCode, reason, 0, 0);
  if (DataBag *b = changeable_bag(bag, compCode, reason)) zaiClearBag(b, compCode, reason);
  xtrFNC_EXIT(KJFN_zaiKJClearBag, *reason);
}

extern "C" void zaiKJTruncateBag(KJHBAG bag, int32_t itemCount, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiKJTruncateBag);
  set_result(compCode, reason, 0, 0);
  if (DataBag *b = changeable_bag(bag, compCode, reason)) {
    // Only the sign is judged here; the count is not compared with the bag's size before it is
    // passed on.
    if (itemCount < 0)
      fail(compCode, reason, KJRC_ITEM_COUNT_ERROR);
    else
      zaiTruncateBag(b, itemCount, compCode, reason);
  }
  xtrFNC_EXIT(KJFN_zaiKJTruncateBag, *reason);
}

// An inquiry is stored as an ordinary integer item: its selector is KJIACF_INQUIRY and its value
// is the selector being asked about.
extern "C" void zaiKJAddInquiry(KJHBAG bag, int32_t selector, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiKJAddInquiry);
  set_result(compCode, reason, 0, 0);
  if (DataBag *b = changeable_bag(bag, compCode, reason)) {
    // Only administration bags take inquiries. zaiCreateBag turns CheckSelectors on for them, so
    // the range applies; it ends at the last string selector, which keeps bag selectors out. The
    // caller's selector becomes a value here, so it is checked in this place and not by
    // zaiCheckSelector.
    if (!b->AdminBag)
      fail(compCode, reason, KJRC_BAG_WRONG_TYPE);
    else if (selector < 0 || (b->CheckSelectors && (selector < KJSEL_INTEGER_FIRST || selector > KJSEL_STRING_LAST)))
      fail(compCode, reason, KJRC_SELECTOR_OUT_OF_RANGE);
    else
      zaiAddInteger(b, KJIACF_INQUIRY, selector, compCode, reason);
  }
  xtrFNC_EXIT(KJFN_zaiKJAddInquiry, *reason);
}
