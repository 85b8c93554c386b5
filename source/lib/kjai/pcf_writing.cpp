/*
 * Writing bag items as command-format structures through a PCFBufferControl
 * cursor: the header from the bag's system items, one item as a single
 * structure, the head of a list and the values appended to it.
 *
 * Every write works out its structure's length L first; the structure is
 * written at buffer + offset only when it fits, and the offset grows by L in
 * every case. A full buffer is therefore no error here: the final offset is
 * the length the message needs, and the caller compares it with the buffer.
 * Nothing is ever written past the buffer length. Fields are written by copy,
 * so the buffer may sit at any address.
 *
 * A nested bag has no structure: an item of that type reaching these
 * primitives is a fault of the bag code and gets a first-failure report.
 */
#include <cstring>

#include "bags.h"
#include "ffst.h"
#include "trace.h"

namespace {

constexpr char kControlEye[4] = {'Z', 'P', 'B', 'C'};

void set_result(int32_t *compCode, int32_t *reason, int32_t cc, int32_t rc) {
  *compCode = cc;
  *reason = rc;
}

void put_word(char *at, size_t offset, int32_t value) { std::memcpy(at + offset, &value, sizeof value); }
int32_t get_word(const char *at, size_t offset) {
  int32_t v;
  std::memcpy(&v, at + offset, sizeof v);
  return v;
}
void add_to_word(char *at, size_t offset, int32_t amount) { put_word(at, offset, get_word(at, offset) + amount); }

// Reserves L bytes: where they go when they fit, else null. False (2005) when
// the offset itself would pass what a 32-bit length can hold.
bool place(PCFBufferControl *control, int64_t length, char **where, int32_t *compCode, int32_t *reason) {
  *where = nullptr;
  const int64_t end = static_cast<int64_t>(control->Offset) + length;
  if (end > INT32_MAX) {
    set_result(compCode, reason, 2, KJRC_BUFFER_LENGTH_ERROR);
    return false;
  }
  if (control->Buffer != nullptr && end <= control->BufferLength) *where = control->Buffer + control->Offset;
  control->Offset = static_cast<int32_t>(end);
  return true;
}

// A written single parameter or list structure counts in the header.
void count_parameter(PCFBufferControl *control, const char *where) {
  if (where != nullptr && control->Header != nullptr) add_to_word(control->Header, offsetof(KJCFH, ParameterCount), 1);
}

void trace_control(FunctionId fid, const PCFBufferControl *control) {
  if (!xtrParmsWanted(fid, 2)) return;
  xtr_parms("PCF Buffer Control Area");
  xtr_data_detail(zaiCOMPONENT, xtrFID_INDEX(fid), 2, control, static_cast<uint32_t>(control->Length));
}

// An item that is neither integer nor string never becomes a structure.
void refuse_item(FunctionId fid, const zaiPROPERTY *item, int32_t *compCode, int32_t *reason) {
  xcsFFST(zaiCOMPONENT, xtrFID_INDEX(fid), 1, xecF_E_INVALID_PARAMETER_VALUE,
          xcsInserts(static_cast<uint32_t>(item->ItemType), static_cast<uint32_t>(item->Selector)),
          xcsDumpList({{"Invalid zaiPROPERTY", item, sizeof *item}}), 0, 0);
  set_result(compCode, reason, 2, KJRC_SELECTOR_WRONG_TYPE);
}

}  // namespace

extern "C" void zaiInitBufferControl(PCFBufferControl *control, int32_t flags, int32_t command, char *buffer,
                                     int32_t bufferLength) noexcept {
  std::memset(control, 0, static_cast<size_t>(zaiCONTROL_LENGTH(flags)));
  std::memcpy(control->StrucId, kControlEye, 4);
  control->Length = zaiCONTROL_LENGTH(flags);
  control->Command = command;
  control->Buffer = buffer;
  control->BufferLength = bufferLength;
}

extern "C" void zaiWritePCFHeader(DataBag *bag, PCFBufferControl *control, int32_t *compCode,
                                  int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiWritePCFHeader);
  set_result(compCode, reason, 0, 0);
  KJCFH h{0, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1, control->Command, 0, 0, 0, 0, 0};
  const struct {
    int32_t selector;
    int32_t *field;
  } fields[] = {{KJIASY_TYPE, &h.Type},       {KJIASY_MSG_SEQ_NUMBER, &h.MsgSeqNumber}, {KJIASY_CONTROL, &h.Control},
                {KJIASY_COMP_CODE, &h.CompCode}, {KJIASY_REASON, &h.Reason}};
  for (const auto &f : fields) {
    // Only the bag code makes system items, one of each: the first is the only one,
    // and is found without a look at every item of a large bag.
    zaiInquireInteger(bag, f.selector, 0, f.field, compCode, reason);
    if (*compCode != 0) break;
    if (f.selector == KJIASY_TYPE) control->MessageType = h.Type;
  }
  char *where = nullptr;
  if (*compCode == 0 && place(control, KJCFH_STRUC_LENGTH, &where, compCode, reason) && where != nullptr) {
    std::memcpy(where, &h, sizeof h);
    control->Header = where;
  }
  trace_control(KJFN_zaiWritePCFHeader, control);
  xtrFNC_EXIT(KJFN_zaiWritePCFHeader, *reason);
}

extern "C" void zaiWriteSinglePCFParm(const zaiPROPERTY *item, PCFBufferControl *control, int32_t *compCode,
                                      int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiWriteSinglePCFParm);
  set_result(compCode, reason, 0, 0);
  char *where = nullptr;
  if (item->ItemType == KJIT_INTEGER) {
    if (place(control, KJCFIN_STRUC_LENGTH, &where, compCode, reason) && where != nullptr) {
      const KJCFIN in{KJCFT_INTEGER, KJCFIN_STRUC_LENGTH, item->Selector, item->Value.Integer};
      std::memcpy(where, &in, sizeof in);
      count_parameter(control, where);
    }
  } else if (item->ItemType == KJIT_STRING) {
    const int64_t length = KJCFST_STRUC_LENGTH_FIXED + ((static_cast<int64_t>(item->Length) + 3) & ~int64_t{3});
    if (place(control, length, &where, compCode, reason) && where != nullptr) {
      std::memset(where, 0, static_cast<size_t>(length));
      put_word(where, offsetof(KJCFST, Type), KJCFT_STRING);
      put_word(where, offsetof(KJCFST, StrucLength), static_cast<int32_t>(length));
      put_word(where, offsetof(KJCFST, Parameter), item->Selector);
      put_word(where, offsetof(KJCFST, CodedCharSetId), item->CodedCharSetId);
      put_word(where, offsetof(KJCFST, StringLength), item->Length);
      if (item->Length > 0) std::memcpy(where + offsetof(KJCFST, String), item->Value.String, static_cast<size_t>(item->Length));
      count_parameter(control, where);
    }
  } else {
    refuse_item(KJFN_zaiWriteSinglePCFParm, item, compCode, reason);
  }
  trace_control(KJFN_zaiWriteSinglePCFParm, control);
  xtrFNC_EXIT(KJFN_zaiWriteSinglePCFParm, *reason);
}

extern "C" void zaiWritePCFListHeader(const zaiPROPERTY *item, PCFBufferControl *control, DataBag *bag,
                                      int32_t position, int32_t parameter, int32_t *compCode,
                                      int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiWritePCFListHeader);
  set_result(compCode, reason, 0, 0);
  (void)bag;
  (void)position;
  char *where = nullptr;
  if (item->ItemType == KJIT_INTEGER) {
    if (place(control, KJCFIL_STRUC_LENGTH_FIXED, &where, compCode, reason)) {
      if (where != nullptr) {
        const KJCFIL il{KJCFT_INTEGER_LIST, KJCFIL_STRUC_LENGTH_FIXED, parameter, 0};
        std::memcpy(where, &il, KJCFIL_STRUC_LENGTH_FIXED);
        count_parameter(control, where);
      }
      control->IntegerList = where;
      control->ListLength = KJCFIL_STRUC_LENGTH_FIXED;
    }
  } else if (item->ItemType == KJIT_STRING) {
    if (place(control, KJCFSL_STRUC_LENGTH_FIXED, &where, compCode, reason)) {
      if (where != nullptr) {
        const KJCFSL sl{KJCFT_STRING_LIST, KJCFSL_STRUC_LENGTH_FIXED, parameter, item->CodedCharSetId, 0,
                        control->ListStringLength};
        std::memcpy(where, &sl, KJCFSL_STRUC_LENGTH_FIXED);
        count_parameter(control, where);
      }
      control->StringList = where;
      control->ListLength = KJCFSL_STRUC_LENGTH_FIXED;
    }
  } else {
    refuse_item(KJFN_zaiWritePCFListHeader, item, compCode, reason);
  }
  trace_control(KJFN_zaiWritePCFListHeader, control);
  xtrFNC_EXIT(KJFN_zaiWritePCFListHeader, *reason);
}

extern "C" void zaiWritePCFListValue(const zaiPROPERTY *item, PCFBufferControl *control, int32_t *compCode,
                                     int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiWritePCFListValue);
  set_result(compCode, reason, 0, 0);
  char *where = nullptr;
  if (item->ItemType == KJIT_INTEGER) {
    if (place(control, 4, &where, compCode, reason)) {
      // A value joins the list only when the list itself went into the buffer.
      if (where != nullptr && control->IntegerList != nullptr) {
        put_word(where, 0, item->Value.Integer);
        add_to_word(control->IntegerList, offsetof(KJCFIL, StrucLength), 4);
        add_to_word(control->IntegerList, offsetof(KJCFIL, Count), 1);
      }
      control->ListLength += 4;
    }
  } else if (item->ItemType == KJIT_STRING) {
    const int32_t each = control->ListStringLength > 0 ? control->ListStringLength : 0;
    if (item->Selector == KJIACF_INQUIRY) {
      set_result(compCode, reason, 2, KJRC_SELECTOR_WRONG_TYPE);
    } else if (place(control, each, &where, compCode, reason)) {
      if (where != nullptr && control->StringList != nullptr) {
        // Every value takes exactly the list's string length: a longer one is cut there.
        const int32_t copied = item->Length < each ? item->Length : each;
        if (copied > 0) std::memcpy(where, item->Value.String, static_cast<size_t>(copied));
        std::memset(where + copied, 0, static_cast<size_t>(each - copied));
        add_to_word(control->StringList, offsetof(KJCFSL, StrucLength), each);
        add_to_word(control->StringList, offsetof(KJCFSL, Count), 1);
      }
      control->ListLength += each;
    }
  } else {
    refuse_item(KJFN_zaiWritePCFListValue, item, compCode, reason);
  }
  trace_control(KJFN_zaiWritePCFListValue, control);
  xtrFNC_EXIT(KJFN_zaiWritePCFListValue, *reason);
}

extern "C" void zaiEndPCFStringList(PCFBufferControl *control, int32_t *compCode, int32_t *reason) noexcept {
  set_result(compCode, reason, 0, 0);
  const int32_t fill = (4 - control->ListLength % 4) % 4;
  char *where = nullptr;
  if (place(control, fill, &where, compCode, reason)) {
    if (where != nullptr && control->StringList != nullptr) {
      std::memset(where, 0, static_cast<size_t>(fill));
      add_to_word(control->StringList, offsetof(KJCFSL, StrucLength), fill);
    }
    control->ListLength += fill;
  }
}
