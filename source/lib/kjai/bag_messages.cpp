/*
 * Whole bags as whole command-format messages and back: the order in which a
 * bag's items are written (the command's required parameters first in a bag
 * that reorders, then bag order), when the items of one selector become one
 * list structure, how inquiry items become the command's attribute list, the
 * sizing of the message buffer, and the four public operations that move bags
 * in and out of messages (put, get, bag to buffer, buffer to bag).
 *
 * A write looks up, for every item, how often its selector occurs and where
 * the next item of the same list stands, through a table built once per
 * write, so that a bag of many items is written in time proportional to its
 * size. Bags of up to 40 items are written with no storage but the message
 * buffer: the cursor, its written flags and the table live in the frame.
 *
 * No records of its own, no locks: a bag belongs to the thread that uses it.
 * Every buffer allocated here is freed before the operation returns.
 */
#include <cstring>

#include "bag_checks.h"
#include "ffst.h"
#include "private_storage.h"
#include "trace.h"

namespace {

using zai::checked_bag;
using zai::fail;
using zai::readable;
using zai::set_result;
using zai::writable;

constexpr int32_t kFirstBufferLength = 4096;

// The attribute-list selector of each inquire command.
constexpr struct {
  int32_t command;
  int32_t selector;
} kInquiries[] = {{2, 1001}, {7, 1003}, {13, 1002}, {25, 1015}, {36, 1004}, {42, 1524}, {70, 1093}};

// Selectors that are always written as a list of themselves.
bool attribute_list_selector(int32_t selector) {
  for (const auto &i : kInquiries)
    if (i.selector == selector) return true;
  return false;
}

// The parameters a command bag must carry first, in this order.
enum class Need { Mandatory, Optional, ClusterNameOrNamelist };
struct Required {
  int32_t selector;
  int32_t type;
  Need need;
};
struct CommandParameters {
  int32_t commands[8];  // 0 ends the list
  Required parameters[3];
  int32_t count;
};
constexpr int32_t S = KJIT_STRING, I = KJIT_INTEGER;
constexpr Need M = Need::Mandatory, O = Need::Optional;
constexpr CommandParameters kRequired[] = {
    {{3, 5, 6, 7, 19}, {{2012, S, M}}, 1},
    {{4}, {{3003, S, M}, {3004, S, M}}, 2},
    {{8, 11}, {{2016, S, M}, {20, I, M}}, 2},
    {{9, 12, 17, 18}, {{2016, S, M}}, 1},
    {{10}, {{3001, S, M}, {3002, S, M}, {20, I, M}}, 3},
    {{13}, {{2016, S, M}, {20, I, O}}, 2},
    {{20, 24, 26, 27, 28, 29, 42}, {{3501, S, M}}, 1},
    {{21, 23}, {{3501, S, M}, {1511, I, M}}, 2},
    {{22}, {{3007, S, M}, {3008, S, M}, {1511, I, M}}, 3},
    {{25}, {{3501, S, M}, {1511, I, O}}, 2},
    {{30}, {{2008, S, M}}, 1},
    {{32, 34, 35, 36}, {{2010, S, M}}, 1},
    {{33}, {{3005, S, M}, {3006, S, M}}, 2},
    {{38}, {{1017, I, M}, {3014, S, M}}, 2},
    {{39}, {{3501, S, M}, {1516, I, M}}, 2},
    {{70}, {{2031, S, M}}, 1},
    {{71, 72}, {{2029, S, Need::ClusterNameOrNamelist}}, 1},
    {{73}, {{2029, S, M}}, 1},
    {{74}, {{2029, S, M}, {2015, S, M}, {1086, I, M}}, 3},
};
constexpr int32_t kClusterNamelist = 2030;

const CommandParameters *required_of(int32_t command) {
  for (const CommandParameters &c : kRequired)
    for (int32_t code : c.commands) {
      if (code == 0) break;
      if (code == command) return &c;
    }
  return nullptr;
}

/*
 * For one write: per item position the next position whose item belongs to the
 * same list (its selector, with an inquiry item's taken as the command's
 * attribute list), and per selector how often it occurs. Open addressing in a
 * table of at least twice as many slots as items.
 */
struct SelectorIndex {
  struct Slot {
    int32_t key;
    int32_t last;   // the lowest position seen so far (the table is filled from the end)
    int32_t count;  // items under the key
  };
  int32_t *next = nullptr;
  Slot *slots = nullptr;
  uint32_t mask = 0;

  static uint32_t slots_for(int32_t items) {
    uint32_t n = 16;
    while (n < 2u * static_cast<uint32_t>(items)) n <<= 1;
    return n;
  }
  Slot *find(int32_t key) const {
    uint32_t i = (static_cast<uint32_t>(key) * 2654435761u) & mask;
    while (slots[i].count != 0 && slots[i].key != key) i = (i + 1) & mask;
    return &slots[i];
  }
  void build(const DataBag *bag, int32_t inquiryKey) {
    std::memset(slots, 0, sizeof(Slot) * (mask + 1));
    for (int32_t p = zaiItemCount(bag) - 1; p >= 0; --p) {
      Slot *s = find(key_of(zaiItemAt(bag, p)->Selector, inquiryKey));
      if (s->count == 0) {
        s->key = key_of(zaiItemAt(bag, p)->Selector, inquiryKey);
        s->last = -1;
      }
      next[p] = s->last;
      s->last = p;
      ++s->count;
    }
  }
  static int32_t key_of(int32_t selector, int32_t inquiryKey) {
    return selector == KJIACF_INQUIRY ? inquiryKey : selector;
  }
  int32_t occurrences(int32_t selector) const { return find(selector)->count; }
};

struct Writer {
  DataBag *bag;
  PCFBufferControl *control;
  SelectorIndex index;
  bool flags;    // written flags are kept
  bool reorder;  // items of a list may be gathered from anywhere after its head
  int32_t inquiryKey;

  bool written(int32_t p) const { return flags && control->WrittenFlags[p] != 0; }
  void mark(int32_t p) {
    if (flags) control->WrittenFlags[p] = 1;
  }
  int32_t key(const zaiPROPERTY *item) const { return SelectorIndex::key_of(item->Selector, inquiryKey); }
  // The next position to look at after p for a list of the item at p: with
  // reordering only items of the same list are visited, else every item.
  int32_t after(int32_t p) const { return reorder ? index.next[p] : (p + 1 < zaiItemCount(bag) ? p + 1 : -1); }
};

// Whether the item at position p belongs to the list of parameter `parameter` headed by `head`.
bool joins(const Writer &w, const zaiPROPERTY *head, int32_t parameter, const zaiPROPERTY *item) {
  if (w.key(item) != parameter || item->ItemType != head->ItemType) return false;
  return item->ItemType != KJIT_STRING || item->CodedCharSetId == head->CodedCharSetId;
}

// The StringLength of a list headed by the string at p: the longest of the
// matching strings after it not yet written, or -1 when there is none.
int32_t largest_string(Writer &w, const zaiPROPERTY *head, int32_t p) {
  xtrFNC_ENTRY(KJFN_zaiFindLargestString);
  int32_t longest = -1;
  for (int32_t q = w.after(p); q >= 0; q = w.after(q)) {
    const zaiPROPERTY *item = zaiItemAt(w.bag, q);
    if (item->Selector != head->Selector || !joins(w, head, head->Selector, item)) {
      if (!w.reorder) break;
      continue;
    }
    if (w.written(q)) continue;
    if (item->Length > longest) longest = item->Length;
  }
  xtrFNC_EXIT(KJFN_zaiFindLargestString, 0);
  return longest;
}

void write_list(Writer &w, const zaiPROPERTY *head, int32_t p, int32_t parameter, int32_t *compCode,
                int32_t *reason) {
  zaiWritePCFListHeader(head, w.control, w.bag, p, parameter, compCode, reason);
  for (int32_t q = p; *compCode == 0 && q >= 0; q = w.after(q)) {
    const zaiPROPERTY *item = zaiItemAt(w.bag, q);
    if (!joins(w, head, parameter, item)) {
      if (!w.reorder) break;
      continue;
    }
    if (w.written(q)) continue;
    zaiWritePCFListValue(item, w.control, compCode, reason);
    if (*compCode == 0) w.mark(q);
  }
  if (*compCode == 0 && head->ItemType == KJIT_STRING) zaiEndPCFStringList(w.control, compCode, reason);
  w.control->IntegerList = nullptr;
  w.control->StringList = nullptr;
}

void write_single_or_list(Writer &w, int32_t p, int32_t *compCode, int32_t *reason) {
  xtrFNC_ENTRY(KJFN_zaiWriteSingleOrListPCFParm);
  set_result(compCode, reason, 0, 0);
  zaiPROPERTY *item = zaiItemAt(w.bag, p);
  int32_t parameter = item->Selector;
  bool list = false;
  int32_t longest = -1;
  if (attribute_list_selector(item->Selector)) {
    list = true;
  } else if (item->Selector == KJIACF_INQUIRY) {
    zaiMapInquiryFromCommand(w.control->Command, &parameter, compCode, reason);
    list = *compCode == 0;
  } else if (w.index.occurrences(item->Selector) > 1) {
    if (item->ItemType == KJIT_STRING) {
      longest = largest_string(w, item, p);
      list = longest >= 0;
    } else {
      const int32_t q = p + 1;
      list = w.reorder || (q < zaiItemCount(w.bag) && zaiItemAt(w.bag, q)->Selector == item->Selector);
    }
  }
  if (*compCode == 0) {
    if (!list) {
      zaiWriteSinglePCFParm(item, w.control, compCode, reason);
      if (*compCode == 0) w.mark(p);
    } else {
      if (item->ItemType == KJIT_STRING) {
        if (longest < 0) longest = largest_string(w, item, p);
        w.control->ListStringLength = longest > item->Length ? longest : item->Length;
      }
      write_list(w, item, p, parameter, compCode, reason);
    }
  }
  xtrFNC_EXIT(KJFN_zaiWriteSingleOrListPCFParm, *reason);
}

// The only item of a selector, first: 2321 when a mandatory one is absent.
void write_required(Writer &w, int32_t selector, int32_t type, bool mandatory, int32_t *compCode,
                    int32_t *reason) {
  const FunctionId fid = mandatory ? KJFN_zaiWriteMandatoryParm : KJFN_zaiWriteOptionalParm;
  xtrFNC_ENTRY(fid);
  int32_t position = -1;
  const zaiPROPERTY *item = zaiFindSelector(w.bag, 0, selector, KJIND_NONE, &position, compCode, reason);
  if (*compCode != 0) {
    if (*reason == KJRC_SELECTOR_NOT_PRESENT) {
      if (mandatory)
        fail(compCode, reason, KJRC_PARAMETER_MISSING);
      else
        set_result(compCode, reason, 0, 0);
    }
  } else if (item->ItemType != type) {
    fail(compCode, reason, KJRC_SELECTOR_WRONG_TYPE);
  } else {
    zaiWriteSinglePCFParm(item, w.control, compCode, reason);
    if (*compCode == 0) w.mark(position);
  }
  xtrFNC_EXIT(fid, *reason);
}

void write_required_for_command(Writer &w, int32_t *compCode, int32_t *reason) {
  xtrFNC_ENTRY(KJFN_zaiWriteRequiredParmsForCmd);
  set_result(compCode, reason, 0, 0);
  if (const CommandParameters *c = required_of(w.control->Command)) {
    for (int32_t i = 0; i < c->count && *compCode == 0; ++i) {
      const Required &r = c->parameters[i];
      write_required(w, r.selector, r.type, r.need != Need::Optional, compCode, reason);
      // Without a cluster name, the cluster namelist is the one that must be there.
      if (r.need == Need::ClusterNameOrNamelist && *compCode != 0 && *reason == KJRC_PARAMETER_MISSING)
        write_required(w, kClusterNamelist, KJIT_STRING, true, compCode, reason);
    }
  }
  xtrFNC_EXIT(KJFN_zaiWriteRequiredParmsForCmd, *reason);
}

void type_to_message(int32_t type, int32_t *msgType, char *format) {
  const char *name = KJFMT_PCF;
  *msgType = KJMT_DATAGRAM;
  if (type == KJCFT_COMMAND || type == KJCFT_RESPONSE) {
    name = KJFMT_ADMIN;
    *msgType = type == KJCFT_COMMAND ? KJMT_REQUEST : KJMT_REPLY;
  } else if (type == KJCFT_EVENT) {
    name = KJFMT_EVENT;
  }
  std::memcpy(format, name, 8);
}

bool known_format(const char *format) {
  return std::memcmp(format, KJFMT_ADMIN, 8) == 0 || std::memcmp(format, KJFMT_EVENT, 8) == 0 ||
         std::memcmp(format, KJFMT_PCF, 8) == 0;
}

// Storage of one write of a bag of more items than the frame has room for.
constexpr int32_t kFrameItems = zaiCONTROL_FRAME_FLAGS;

}  // namespace

extern "C" void zaiMapInquiryFromCommand(int32_t command, int32_t *selector, int32_t *compCode,
                                         int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiMapInquiryFromCommand);
  fail(compCode, reason, KJRC_INQUIRY_COMMAND_ERROR);
  for (const auto &i : kInquiries)
    if (i.command == command) {
      *selector = i.selector;
      set_result(compCode, reason, 0, 0);
    }
  xtrFNC_EXIT(KJFN_zaiMapInquiryFromCommand, *reason);
}

extern "C" void zaiBagToPCFMsg(DataBag *bag, int32_t command, int32_t bufferLength, char *buffer,
                               int32_t *dataLength, int32_t *msgType, char *format, int32_t *compCode,
                               int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiBagToPCFMsg);
  set_result(compCode, reason, 0, 0);
  zaiTraceBagContents(zaiCOMPONENT, KJFN_zaiBagToPCFMsg, bag);
  const int32_t items = zaiItemCount(bag);
  Writer w{bag, nullptr, {}, bag->ListForm != 0 || bag->Reorder != 0, bag->Reorder != 0, KJIACF_INQUIRY};
  int32_t inquiryKey = 0, mapRc = 0, mapCc = 0;
  zaiMapInquiryFromCommand(command, &inquiryKey, &mapCc, &mapRc);
  if (mapCc == 0) w.inquiryKey = inquiryKey;

  // The cursor, its flags and the selector table: in the frame for a small bag.
  alignas(8) char frameControl[zaiCONTROL_LENGTH(kFrameItems)];
  int32_t frameNext[kFrameItems];
  SelectorIndex::Slot frameSlots[128];
  void *allocated = nullptr;
  const uint32_t slotCount = SelectorIndex::slots_for(items);
  const bool big = w.flags && items > kFrameItems;
  if (!big) {
    w.control = reinterpret_cast<PCFBufferControl *>(frameControl);
    w.index.next = frameNext;
    w.index.slots = frameSlots;
  } else {
    const size_t controlBytes = (static_cast<size_t>(zaiCONTROL_LENGTH(items)) + 7) & ~size_t{7};
    const size_t total = controlBytes + sizeof(int32_t) * static_cast<size_t>(items) + sizeof(SelectorIndex::Slot) * slotCount;
    if (total > UINT32_MAX || xcsGetMem(zaiCOMPONENT, KJFN_zaiBagToPCFMsg, static_cast<uint32_t>(total), 0, &allocated) != 0 ||
        allocated == nullptr) {
      allocated = nullptr;
      fail(compCode, reason, KJRC_STORAGE_NOT_AVAILABLE);
    } else {
      char *base = static_cast<char *>(allocated);
      w.control = reinterpret_cast<PCFBufferControl *>(base);
      w.index.next = reinterpret_cast<int32_t *>(base + controlBytes);
      w.index.slots = reinterpret_cast<SelectorIndex::Slot *>(base + controlBytes + sizeof(int32_t) * static_cast<size_t>(items));
    }
  }
  if (*compCode == 0) {
    w.index.mask = (big ? slotCount : 128u) - 1;
    zaiInitBufferControl(w.control, big ? items : kFrameItems, command, buffer, bufferLength);
    if (w.flags) w.index.build(bag, w.inquiryKey);
    zaiWritePCFHeader(bag, w.control, compCode, reason);
  }
  int32_t type = 0;
  if (*compCode == 0) zaiInquireInteger(bag, KJIASY_TYPE, 0, &type, compCode, reason);  // one of each system item
  if (*compCode == 0 && w.reorder && type == KJCFT_COMMAND) write_required_for_command(w, compCode, reason);
  for (int32_t p = 0; *compCode == 0 && p < items; ++p) {
    const zaiPROPERTY *item = zaiItemAt(bag, p);
    if (item->ItemType == KJIT_BAG) {
      fail(compCode, reason, KJRC_NESTED_BAG_NOT_SUPPORTED);
    } else if (item->Selector < 0 || w.written(p)) {
      continue;
    } else if (bag->ListForm) {
      write_single_or_list(w, p, compCode, reason);
    } else {
      zaiWriteSinglePCFParm(item, w.control, compCode, reason);
    }
  }
  if (w.control != nullptr && *reason != KJRC_STORAGE_NOT_AVAILABLE) {
    *dataLength = w.control->Offset;
    if (*compCode == 0 && w.control->Offset > bufferLength) fail(compCode, reason, KJRC_BUFFER_LENGTH_ERROR);
  }
  if (*compCode == 0) type_to_message(type, msgType, format);
  if (allocated != nullptr) xcsFreeMem(zaiCOMPONENT, allocated);
  xtrFNC_EXIT(KJFN_zaiBagToPCFMsg, *reason);
}

extern "C" void zaiFreeKJAIBuffer(char **buffer) noexcept {
  xtrFNC_ENTRY(KJFN_zaiFreeKJAIBuffer);
  if (*buffer != nullptr) xcsFreeMem(zaiCOMPONENT, *buffer);
  *buffer = nullptr;
  xtrFNC_EXIT(KJFN_zaiFreeKJAIBuffer, 0);
}

extern "C" void zaiBagToPCFMsgInKJAIBuffer(DataBag *bag, int32_t command, char **buffer, int32_t *dataLength,
                                           int32_t *msgType, char *format, int32_t *compCode,
                                           int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiBagToPCFInKJAIBuffer);
  set_result(compCode, reason, 0, 0);
  *buffer = nullptr;
  char *made = nullptr;
  int32_t length = kFirstBufferLength;
  // One attempt at 4096 bytes and, when that was too short, one at exactly the length it needed.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (xcsGetMemT(zaiCOMPONENT, KJFN_zaiBagToPCFInKJAIBuffer, static_cast<uint32_t>(length), &made) != 0 ||
        made == nullptr) {
      made = nullptr;
      fail(compCode, reason, KJRC_STORAGE_NOT_AVAILABLE);
      break;
    }
    zaiBagToPCFMsg(bag, command, length, made, dataLength, msgType, format, compCode, reason);
    if (*compCode == 0 || *reason != KJRC_BUFFER_LENGTH_ERROR || attempt == 1 || *dataLength <= length) break;
    zaiFreeKJAIBuffer(&made);
    length = *dataLength;
  }
  if (*compCode == 0)
    *buffer = made;
  else
    zaiFreeKJAIBuffer(&made);
  xtrFNC_EXIT(KJFN_zaiBagToPCFInKJAIBuffer, *reason);
}

extern "C" void zaiKJPutBag(KJHCONN hconn, KJHOBJ hobj, KJMD *md, KJPMO *pmo, KJHBAG bag, int32_t *compCode,
                            int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiKJPutBag);
  set_result(compCode, reason, 0, 0);
  DataBag *b = checked_bag(bag, compCode, reason);
  if (b == nullptr) {
    // the reason is set
  } else if (!writable(md, KJMD_LENGTH_1)) {
    fail(compCode, reason, KJRC_MD_ERROR);
  } else if (md->Encoding != KJENC_NATIVE) {
    fail(compCode, reason, KJRC_ENCODING_NOT_SUPPORTED);
  } else if (!known_format(md->Format)) {
    fail(compCode, reason, KJRC_FORMAT_NOT_SUPPORTED);
  } else {
    int32_t command = 0, length = 0, msgType = 0;
    char format[8];
    char *buffer = nullptr;
    zaiInquireInteger(b, KJIASY_COMMAND, 0, &command, compCode, reason);
    if (*compCode == 0) zaiBagToPCFMsgInKJAIBuffer(b, command, &buffer, &length, &msgType, format, compCode, reason);
    // The descriptor's format and message type stay the caller's.
    if (*compCode == 0) KJPUT(hconn, hobj, md, pmo, length, buffer, compCode, reason);
    zaiFreeKJAIBuffer(&buffer);
  }
  xtrFNC_EXIT(KJFN_zaiKJPutBag, *reason);
}

extern "C" void zaiKJGetBag(KJHCONN hconn, KJHOBJ hobj, KJMD *md, KJGMO *gmo, KJHBAG bag, int32_t *compCode,
                            int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiKJGetBag);
  set_result(compCode, reason, 0, 0);
  DataBag *b = nullptr;
  unsigned char msgId[24], correlId[24];
  int32_t encoding = 0, ccsid = 0;
  bool checked = false;
  if (bag != KJHB_NONE && (b = checked_bag(bag, compCode, reason)) == nullptr) {
    // the reason is set
  } else if (b != nullptr && b->SystemBag) {
    fail(compCode, reason, KJRC_SYSTEM_BAG_NOT_ALTERABLE);
  } else if (!readable(md, 96)) {
    fail(compCode, reason, KJRC_MD_ERROR);
  } else if (!readable(gmo, 12)) {
    fail(compCode, reason, KJRC_GMO_ERROR);
  } else if ((gmo->Options & KJGMO_CONVERT) != 0 && md->Encoding != KJENC_NATIVE) {
    fail(compCode, reason, KJRC_ENCODING_NOT_SUPPORTED);
  } else if ((gmo->Options & KJGMO_ACCEPT_TRUNCATED_MSG) != 0) {
    fail(compCode, reason, KJRC_OPTIONS_ERROR);
  } else {
    checked = true;
    std::memcpy(msgId, md->MsgId, 24);
    std::memcpy(correlId, md->CorrelId, 24);
    encoding = md->Encoding;
    ccsid = md->CodedCharSetId;
  }
  if (checked) {
    const bool convert = (gmo->Options & KJGMO_CONVERT) != 0;
    const int32_t callerOptions = gmo->Options;
    char *buffer = nullptr;
    int32_t length = 0, dataLength = 0;
    if (b != nullptr) {
      length = kFirstBufferLength;
      if (xcsGetMemT(zaiCOMPONENT, KJFN_zaiKJGetBag, static_cast<uint32_t>(length), &buffer) != 0 || buffer == nullptr) {
        buffer = nullptr;
        fail(compCode, reason, KJRC_STORAGE_NOT_AVAILABLE);
      }
    } else {
      // No bag: the message is taken off the queue and thrown away, whatever its length.
      gmo->Options |= KJGMO_ACCEPT_TRUNCATED_MSG;
    }
    while (*compCode == 0) {
      KJGET(hconn, hobj, md, gmo, length, buffer, &dataLength, compCode, reason);
      // The message stays on the queue (a warning or a failure, as the call interface answers it).
      if (b == nullptr || *compCode == 0 || *reason != KJRC_TRUNCATED_MSG_FAILED) break;
      // The message is longer than the buffer: once at its length and, when it was
      // already that long (conversion made it grow), once more at three times it.
      const int64_t needed = dataLength;
      if (static_cast<int64_t>(length) == 3 * needed) break;
      const int64_t next = static_cast<int64_t>(length) == needed ? 3 * needed : needed;
      if (next <= 0 || next > INT32_MAX) break;
      void *grown = buffer;
      if (xcsReallocMem(zaiCOMPONENT, KJFN_zaiKJGetBag, static_cast<uint32_t>(next), 0, &grown) != 0 || grown == nullptr) {
        fail(compCode, reason, KJRC_STORAGE_NOT_AVAILABLE);
        break;
      }
      buffer = static_cast<char *>(grown);
      length = static_cast<int32_t>(next);
      std::memcpy(md->MsgId, msgId, 24);
      std::memcpy(md->CorrelId, correlId, 24);
      if (convert) {
        md->Encoding = encoding;
        md->CodedCharSetId = ccsid;
      }
      set_result(compCode, reason, 0, 0);
    }
    if (b != nullptr && *compCode == 0) {
      if (!known_format(md->Format))
        fail(compCode, reason, KJRC_FORMAT_NOT_SUPPORTED);
      else if (md->Encoding != KJENC_NATIVE)
        fail(compCode, reason, KJRC_ENCODING_NOT_SUPPORTED);
      else
        zaiPCFMsgToBag(dataLength, buffer, b, compCode, reason);
    }
    zaiFreeKJAIBuffer(&buffer);
    if (b == nullptr) {
      gmo->Options = callerOptions;
      if (*compCode == 1 && *reason == KJRC_TRUNCATED_MSG_ACCEPTED) set_result(compCode, reason, 0, 0);
    }
  }
  xtrFNC_EXIT(KJFN_zaiKJGetBag, *reason);
}

extern "C" void zaiKJBagToBuffer(KJHBAG optionsBag, KJHBAG bag, int32_t bufferLength, void *buffer,
                                 int32_t *dataLength, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiKJBagToBuffer);
  set_result(compCode, reason, 0, 0);
  DataBag *b = nullptr;
  if (optionsBag != KJHB_NONE) {
    fail(compCode, reason, KJRC_OPTIONS_ERROR);
  } else if (bufferLength > 0 && !writable(buffer, static_cast<size_t>(bufferLength))) {
    fail(compCode, reason, KJRC_BUFFER_ERROR);
  } else if (!writable(dataLength, sizeof *dataLength)) {
    fail(compCode, reason, KJRC_DATA_LENGTH_ERROR);
  } else if ((b = checked_bag(bag, compCode, reason)) != nullptr) {
    int32_t command = 0, msgType = 0;
    char format[8];
    zaiInquireInteger(b, KJIASY_COMMAND, 0, &command, compCode, reason);
    if (*compCode == 0)
      zaiBagToPCFMsg(b, command, bufferLength > 0 ? bufferLength : 0, bufferLength > 0 ? static_cast<char *>(buffer) : nullptr,
                     dataLength, &msgType, format, compCode, reason);
  }
  xtrFNC_EXIT(KJFN_zaiKJBagToBuffer, *reason);
}

extern "C" void zaiKJBufferToBag(KJHBAG optionsBag, int32_t bufferLength, const void *buffer, KJHBAG bag,
                                 int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiKJBufferToBag);
  set_result(compCode, reason, 0, 0);
  if (optionsBag != KJHB_NONE) {
    fail(compCode, reason, KJRC_OPTIONS_ERROR);
  } else if (bufferLength < 0) {
    fail(compCode, reason, KJRC_BUFFER_LENGTH_ERROR);
  } else if (bufferLength > 0 && !readable(buffer, static_cast<size_t>(bufferLength))) {
    fail(compCode, reason, KJRC_BUFFER_ERROR);
  } else if (DataBag *b = zai::changeable_bag(bag, compCode, reason)) {
    zaiPCFMsgToBag(bufferLength, buffer, b, compCode, reason);
  }
  xtrFNC_EXIT(KJFN_zaiKJBufferToBag, *reason);
}
