/*
 * Reading command-format messages into bags: the header into the system
 * items, each parameter structure into items, and the walk over a whole
 * message.
 *
 * The message is outside input (a reply off a queue, a program's buffer): no
 * field is trusted. The walk reads a structure's Type and StrucLength only
 * when both lie inside the message and hands it to a reader only when its
 * whole extent does; each reader checks StrucLength against its fixed part
 * before it reads any field beyond the first eight bytes, and against its
 * counts and lengths (in 64 bits) before it reads the variable part. Fields
 * are read by copy, so a message at any address can be read. No structure
 * yields more items than it has bytes, so what a message adds to a bag stays
 * in proportion to its length.
 *
 * Items added before a failure stay in the bag; the caller decides whether
 * the bag is still of use.
 */
#include <cstring>

#include "bags.h"
#include "trace.h"

namespace {

void set_result(int32_t *compCode, int32_t *reason, int32_t cc, int32_t rc) {
  *compCode = cc;
  *reason = rc;
}

int32_t word(const void *structure, size_t offset) {
  int32_t v;
  std::memcpy(&v, static_cast<const char *>(structure) + offset, sizeof v);
  return v;
}

// The first bytes of a refused structure, never more than the walk found inside the message.
void trace_refused(FunctionId fid, const void *structure, int32_t fixed) {
  if (!xtrParmsWanted(fid, 1)) return;
  int32_t shown = word(structure, 4);
  if (shown < 8) shown = 8;
  if (shown > fixed) shown = fixed;
  xtr_data_detail(zaiCOMPONENT, xtrFID_INDEX(fid), 1, structure, static_cast<uint32_t>(shown));
}

// The shape check common to every parameter structure: Type, a StrucLength
// that holds the fixed part and is a multiple of 4 (exactly the fixed part
// for a single integer).
bool shape_ok(const void *structure, int32_t type, int32_t fixed, bool exact) {
  const int32_t length = word(structure, 4);
  if (word(structure, 0) != type) return false;
  if (exact) return length == fixed;
  return length >= fixed && length % 4 == 0;
}

// Parameter and selector checks of a structure that passed its shape (2304).
bool parameter_ok(DataBag *bag, int32_t parameter, int32_t itemType, int32_t *compCode, int32_t *reason) {
  if (parameter < 0) {
    set_result(compCode, reason, 2, KJRC_SELECTOR_OUT_OF_RANGE);
    return false;
  }
  zaiCheckSelector(bag, parameter, itemType, compCode, reason);
  return *compCode == 0;
}

}  // namespace

extern "C" void zaiReadPCFHeader(const void *header, DataBag *bag, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiReadPCFHeader);
  set_result(compCode, reason, 0, 0);
  KJCFH h;
  std::memcpy(&h, header, sizeof h);
  if (xtrParmsWanted(KJFN_zaiReadPCFHeader, 2)) {
    xtr_parms("PCF Header");
    xtr_data_detail(zaiCOMPONENT, xtrFID_INDEX(KJFN_zaiReadPCFHeader), 2, header, sizeof h);
  }
  if (h.StrucLength != KJCFH_STRUC_LENGTH || h.Version != KJCFH_VERSION_1 || h.ParameterCount < 0) {
    set_result(compCode, reason, 2, KJRC_BAG_CONVERSION_ERROR);
  } else {
    const int32_t items[][2] = {{KJIASY_TYPE, h.Type},       {KJIASY_COMMAND, h.Command},
                                {KJIASY_MSG_SEQ_NUMBER, h.MsgSeqNumber}, {KJIASY_CONTROL, h.Control},
                                {KJIASY_COMP_CODE, h.CompCode}, {KJIASY_REASON, h.Reason}};
    for (const auto &item : items) {
      zaiSetInteger(bag, item[0], KJIND_NONE, item[1], compCode, reason);
      if (*compCode != 0) break;
    }
  }
  xtrFNC_EXIT(KJFN_zaiReadPCFHeader, *reason);
}

extern "C" void zaiReadPCFIntParm(const void *structure, DataBag *bag, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiReadPCFIntParm);
  set_result(compCode, reason, 0, 0);
  if (!shape_ok(structure, KJCFT_INTEGER, KJCFIN_STRUC_LENGTH, true)) {
    set_result(compCode, reason, 2, KJRC_BAG_CONVERSION_ERROR);
  } else {
    const int32_t parameter = word(structure, offsetof(KJCFIN, Parameter));
    if (parameter_ok(bag, parameter, KJIT_INTEGER, compCode, reason))
      zaiAddInteger(bag, parameter, word(structure, offsetof(KJCFIN, Value)), compCode, reason);
  }
  if (*compCode != 0) trace_refused(KJFN_zaiReadPCFIntParm, structure, KJCFIN_STRUC_LENGTH);
  xtrFNC_EXIT(KJFN_zaiReadPCFIntParm, *reason);
}

extern "C" void zaiReadPCFIntListParm(const void *structure, DataBag *bag, int32_t *compCode,
                                      int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiReadPCFIntListParm);
  set_result(compCode, reason, 0, 0);
  const int32_t count = shape_ok(structure, KJCFT_INTEGER_LIST, KJCFIL_STRUC_LENGTH_FIXED, false)
                            ? word(structure, offsetof(KJCFIL, Count))
                            : -1;
  if (count < 0 || word(structure, 4) < KJCFIL_STRUC_LENGTH_FIXED + 4 * static_cast<int64_t>(count)) {
    set_result(compCode, reason, 2, KJRC_BAG_CONVERSION_ERROR);
  } else {
    const int32_t parameter = word(structure, offsetof(KJCFIL, Parameter));
    if (parameter_ok(bag, parameter, KJIT_INTEGER, compCode, reason)) {
      for (int32_t i = 0; i < count && *compCode == 0; ++i)
        zaiAddInteger(bag, parameter, word(structure, offsetof(KJCFIL, Values) + 4 * static_cast<size_t>(i)),
                      compCode, reason);
    }
  }
  if (*compCode != 0) trace_refused(KJFN_zaiReadPCFIntListParm, structure, KJCFIL_STRUC_LENGTH_FIXED);
  xtrFNC_EXIT(KJFN_zaiReadPCFIntListParm, *reason);
}

extern "C" void zaiReadPCFStringParm(const void *structure, DataBag *bag, int32_t *compCode,
                                     int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiReadPCFStringParm);
  set_result(compCode, reason, 0, 0);
  const int32_t length = shape_ok(structure, KJCFT_STRING, KJCFST_STRUC_LENGTH_FIXED, false)
                             ? word(structure, offsetof(KJCFST, StringLength))
                             : -1;
  if (length < 0 || word(structure, 4) < KJCFST_STRUC_LENGTH_FIXED + static_cast<int64_t>(length)) {
    set_result(compCode, reason, 2, KJRC_BAG_CONVERSION_ERROR);
  } else {
    const int32_t parameter = word(structure, offsetof(KJCFST, Parameter));
    if (parameter_ok(bag, parameter, KJIT_STRING, compCode, reason))
      zaiAddString(bag, parameter, length, static_cast<const char *>(structure) + offsetof(KJCFST, String),
                   word(structure, offsetof(KJCFST, CodedCharSetId)), compCode, reason);
  }
  if (*compCode != 0) trace_refused(KJFN_zaiReadPCFStringParm, structure, KJCFST_STRUC_LENGTH_FIXED);
  xtrFNC_EXIT(KJFN_zaiReadPCFStringParm, *reason);
}

extern "C" void zaiReadPCFStringListParm(const void *structure, DataBag *bag, int32_t *compCode,
                                         int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiReadPCFStringListParm);
  set_result(compCode, reason, 0, 0);
  const bool shaped = shape_ok(structure, KJCFT_STRING_LIST, KJCFSL_STRUC_LENGTH_FIXED, false);
  const int32_t count = shaped ? word(structure, offsetof(KJCFSL, Count)) : -1;
  const int32_t each = shaped ? word(structure, offsetof(KJCFSL, StringLength)) : -1;
  // Empty strings take no bytes: a list of them holds at most one per byte of its
  // structure, so that a short message cannot make the reader fill the heap.
  const int64_t strings = static_cast<int64_t>(count) * each;
  if (count < 0 || each < 0 || word(structure, 4) < KJCFSL_STRUC_LENGTH_FIXED + strings ||
      (each == 0 && count > word(structure, 4))) {
    set_result(compCode, reason, 2, KJRC_BAG_CONVERSION_ERROR);
  } else {
    const int32_t parameter = word(structure, offsetof(KJCFSL, Parameter));
    const int32_t ccsid = word(structure, offsetof(KJCFSL, CodedCharSetId));
    const char *strings = static_cast<const char *>(structure) + offsetof(KJCFSL, Strings);
    if (parameter_ok(bag, parameter, KJIT_STRING, compCode, reason)) {
      for (int32_t i = 0; i < count && *compCode == 0; ++i)
        zaiAddString(bag, parameter, each, strings + static_cast<size_t>(i) * each, ccsid, compCode, reason);
    }
  }
  if (*compCode != 0) trace_refused(KJFN_zaiReadPCFStringListParm, structure, KJCFSL_STRUC_LENGTH_FIXED);
  xtrFNC_EXIT(KJFN_zaiReadPCFStringListParm, *reason);
}

extern "C" void zaiPCFMsgToBag(int32_t dataLength, const void *message, DataBag *bag, int32_t *compCode,
                               int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiPCFMsgToBag);
  set_result(compCode, reason, 0, 0);
  int32_t ccsid = 0, cc, rc;
  zaiInquireInteger(bag, KJIASY_CODED_CHAR_SET_ID, 0, &ccsid, &cc, &rc);
  zaiClearBag(bag, compCode, reason);
  if (*compCode == 0 && ccsid != 0) zaiSetInteger(bag, KJIASY_CODED_CHAR_SET_ID, 0, ccsid, compCode, reason);
  if (*compCode != 0) {
    // the reason is set
  } else if (message == nullptr || dataLength < KJCFH_STRUC_LENGTH) {
    set_result(compCode, reason, 2, KJRC_BAG_CONVERSION_ERROR);
  } else {
    zaiReadPCFHeader(message, bag, compCode, reason);
    const int32_t parameters = *compCode == 0 ? word(message, offsetof(KJCFH, ParameterCount)) : 0;
    const char *base = static_cast<const char *>(message);
    int64_t at = KJCFH_STRUC_LENGTH;
    for (int32_t i = 0; i < parameters && *compCode == 0; ++i) {
      // Type and StrucLength must lie inside the message, and so must the whole structure.
      if (at + 8 > dataLength) {
        set_result(compCode, reason, 2, KJRC_BAG_CONVERSION_ERROR);
        break;
      }
      const char *structure = base + at;
      const int32_t length = word(structure, 4);
      if (at + length > dataLength) {
        set_result(compCode, reason, 2, KJRC_BAG_CONVERSION_ERROR);
        break;
      }
      // Every reader refuses a StrucLength below its fixed part, so the walk only moves forward.
      switch (word(structure, 0)) {
        case KJCFT_INTEGER: zaiReadPCFIntParm(structure, bag, compCode, reason); break;
        case KJCFT_STRING: zaiReadPCFStringParm(structure, bag, compCode, reason); break;
        case KJCFT_INTEGER_LIST: zaiReadPCFIntListParm(structure, bag, compCode, reason); break;
        case KJCFT_STRING_LIST: zaiReadPCFStringListParm(structure, bag, compCode, reason); break;
        default: set_result(compCode, reason, 2, KJRC_BAG_CONVERSION_ERROR); break;
      }
      at += length;
    }
    if (*compCode == 0) zaiTraceBagContents(zaiCOMPONENT, xtrFID_INDEX(KJFN_zaiPCFMsgToBag), bag);
  }
  xtrFNC_EXIT(KJFN_zaiPCFMsgToBag, *reason);
}
