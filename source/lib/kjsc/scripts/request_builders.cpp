/*
 * The parameter builders and command finishers of a parse, and the layout of
 * the finished request (the record is described in request_builders.h).
 *
 * Structures are written with memcpy field by field: the optional area and
 * the slots are byte areas, and a request is read by its StrucLengths alone.
 * Fill bytes are NUL; list entries are padded with blanks to the longest.
 *
 * No state outside the request; no locks.
 */
#include "request_builders.h"

#include <algorithm>
#include <cstring>

#include "kjm_rc.h"

namespace usc {

namespace {

// Compared with the identifier in AddReqIntParm to choose the code for a repeat, and used by the
// queue finishers as the identifier they store.
constexpr int32_t kQueueTypeParameter = 20;
// The two channel types that AddDefChlAttrs refuses without a transmission queue.
constexpr int32_t kSdr = 1, kSvr = 2;

// Copies the four bytes in the machine's own order, whatever the alignment of the address.
void put_word(char *at, int32_t value) { std::memcpy(at, &value, sizeof value); }

int32_t get_word(const char *at) {
  int32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Overwrites any earlier reason and returns 1, so that a builder can end with "return fail(...)".
int32_t fail(ParseRequest &r, ReturnCode code) {
  r.syntaxReason = code;
  return 1;
}

// Only the first count entries are searched; the rest of the array is zero, and an identifier 0
// must not match there.
bool used(const int32_t *ids, int32_t count, int32_t id) { return std::find(ids, ids + count, id) != ids + count; }

// The value lies at offset 12, where AddDefChlAttrs reads the channel type back. A change of this
// layout has to be made there too.
void write_integer(char *at, int32_t id, int32_t value) {
  put_word(at, KJCFT_INTEGER);
  put_word(at + 4, KJCFIN_STRUC_LENGTH);
  put_word(at + 8, id);
  put_word(at + 12, value);
}

// Clearing the whole length first leaves NULs in the fill bytes behind the text. The length at
// offset 4 includes that fill, while the one at offset 16 counts the text alone.
void write_string(char *at, int32_t id, Text text) {
  const int32_t length = KJCFST_LENGTH(text.length);
  std::memset(at, 0, static_cast<size_t>(length));
  put_word(at, KJCFT_STRING);
  put_word(at + 4, length);
  put_word(at + 8, id);
  put_word(at + 12, 0);
  put_word(at + 16, text.length);
  if (text.length > 0) std::memcpy(at + KJCFST_STRUC_LENGTH_FIXED, text.bytes, static_cast<size_t>(text.length));
}

// A list takes 4 bytes beyond its strings' rounded length: the empty list is 28.
int32_t list_length(const StringList &list) {
  // Three entries with a longest of 5 bytes need 15, rounded to 16, so the list takes 24 + 16 + 4
  // = 44 bytes. The product is 32 bits wide here, so AddStrListParm calls this only after its own
  // 64-bit length has passed the size test.
  return KJCFSL_STRUC_LENGTH_FIXED + KJCF_ROUND4(list.count * list.stringLength) + 4;
}

// Room in the optional area, or in a new tracked block of a slot.
char *optional_room(ParseRequest &r, int32_t length) {
  // Comparing with the room left avoids a sum that could overflow. With 13300 bytes used, 12
  // remain, so a 16-byte integer is refused and optionalUsed stays as it was.
  if (r.optional == nullptr || length > kOptionalAreaSize - r.optionalUsed) return nullptr;
  char *at = r.optional + r.optionalUsed;
  r.optionalUsed += length;
  return at;
}

bool slot_number(int32_t slot) { return slot >= 0 && slot < kSlotCount; }

// The slot is set only once the block is there, so a failed allocation leaves it empty. The caller
// then returns 1 without fail, since upyMalloc was handed syntaxReason for its own code.
char *slot_room(ParseRequest &r, int32_t slot, int32_t length) {
  void *block = upyMalloc(r.chain, static_cast<size_t>(length), &r.syntaxReason);
  if (block == nullptr) return nullptr;
  r.slots[slot].structure = static_cast<char *>(block);
  r.slots[slot].length = length;
  return r.slots[slot].structure;
}

// The checks of AddIntParm and AddReqIntParm before the value is placed.
int32_t check_integer(ParseRequest &r, int32_t id, int64_t value, int32_t minimum, int32_t maximum,
                      ReturnCode usedCode) {
  // The value is still 64 bits wide here, so a number too large for int32_t fails the range test
  // instead of being cut to one that fits. Callers narrow it only after a 0 from this function.
  if (used(r.integerIds, r.integerCount, id)) return fail(r, usedCode);
  if (value < minimum || value > maximum) return fail(r, urcMS_RANGE_ERROR);
  if (r.integerCount >= kMaxIntegers) return fail(r, urcMS_PARSER_ERROR);
  return 0;
}

// The list parameters share stringIds, so a string and a list with the same identifier exclude
// each other, and both count towards kMaxStrings.
int32_t check_string(ParseRequest &r, int32_t id, Text text, int32_t maximum) {
  if (used(r.stringIds, r.stringCount, id)) return fail(r, urcMS_DUP_KEYWORD);
  if (text.length <= 0 || text.length > maximum) return fail(r, urcMS_STRING_ERROR);
  if (r.stringCount >= kMaxStrings) return fail(r, urcMS_PARSER_ERROR);
  return 0;
}

// Moves the integer in `from` to the empty slot `to` (the channel type of a created channel).
void move_slot(ParseRequest &r, int32_t from, int32_t to) {
  r.slots[to] = r.slots[from];
  r.slots[from] = {};
}

}  // namespace

int32_t uscBeginRequest(ParseRequest &r) noexcept {
  r = ParseRequest{};
  // This is the default reason. A parse that stops on a token that does not fit sets no code of
  // its own and reports this one.
  r.syntaxReason = urcMS_SYNTAX_ERROR;
  r.optional = static_cast<char *>(upyMalloc(r.chain, kOptionalAreaSize, &r.syntaxReason));
  return r.optional == nullptr ? 1 : 0;
}

int32_t uscEndRequest(ParseRequest &r) noexcept {
  // The pointers lead into blocks of the chain, so they are cleared before upyFree releases them.
  r.optional = nullptr;
  r.list = {};
  for (auto &slot : r.slots) slot = {};
  return upyFree(r.chain, &r.syntaxReason);
}

int32_t uscLayOutRequest(const ParseRequest &r, char *buffer) noexcept {
  int32_t length = KJCFH_STRUC_LENGTH;
  // Empty slots leave no gap: with slots 0 and 2 filled, the structure of slot 2 directly follows
  // that of slot 0.
  for (const auto &slot : r.slots) {
    if (slot.structure == nullptr) continue;
    std::memcpy(buffer + length, slot.structure, static_cast<size_t>(slot.length));
    length += slot.length;
  }
  if (r.optionalUsed > 0) std::memcpy(buffer + length, r.optional, static_cast<size_t>(r.optionalUsed));
  length += r.optionalUsed;
  // The last field is the number of structures that follow, wherever they were stored. A name in
  // slot 0, a type in slot 1 and one optional integer give 2 + 1 + 0 = 3; an integer list adds 1,
  // however many selectors it holds.
  const KJCFH header{KJCFT_COMMAND, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1, r.command, 1, KJCFC_LAST, 0, 0,
                     r.integerCount + r.stringCount + r.integerLists};
  std::memcpy(buffer, &header, sizeof header);
  return length;
}

int32_t AddIntParm(ParseRequest &r, int32_t id, int64_t value, int32_t minimum, int32_t maximum) noexcept {
  if (check_integer(r, id, value, minimum, maximum, urcMS_DUP_KEYWORD) != 0) return 1;
  // The identifier is recorded only after the structure has been written, so the header's count
  // never includes a parameter that found no room.
  char *at = optional_room(r, KJCFIN_STRUC_LENGTH);
  if (at == nullptr) return fail(r, urcMS_PARSER_ERROR);
  write_integer(at, id, static_cast<int32_t>(value));
  r.integerIds[r.integerCount++] = id;
  return 0;
}

int32_t AddReqIntParm(ParseRequest &r, int32_t id, int64_t value, int32_t slot, int32_t minimum,
                      int32_t maximum) noexcept {
  // One code serves both ways a repeat can show: the identifier was used before, or the slot is
  // already filled.
  const ReturnCode usedCode = id == kQueueTypeParameter ? urcMS_DUP_TYPE_KEYWORD : urcMS_DUP_KEYWORD;
  if (check_integer(r, id, value, minimum, maximum, usedCode) != 0) return 1;
  if (!slot_number(slot) || r.slots[slot].structure != nullptr) return fail(r, usedCode);
  char *at = slot_room(r, slot, KJCFIN_STRUC_LENGTH);
  if (at == nullptr) return 1;
  write_integer(at, id, static_cast<int32_t>(value));
  r.integerIds[r.integerCount++] = id;
  return 0;
}

int32_t AddStrParm(ParseRequest &r, int32_t id, Text text, int32_t maximum) noexcept {
  if (check_string(r, id, text, maximum) != 0) return 1;
  char *at = optional_room(r, KJCFST_LENGTH(text.length));
  if (at == nullptr) return fail(r, urcMS_PARSER_ERROR);
  write_string(at, id, text);
  r.stringIds[r.stringCount++] = id;
  return 0;
}

int32_t AddReqStrParm(ParseRequest &r, int32_t id, Text text, int32_t maximum, int32_t slot) noexcept {
  if (check_string(r, id, text, maximum) != 0) return 1;
  // Two different identifiers may be meant for the same slot; the second is refused as a duplicate
  // instead of replacing the first. The test comes before slot_room, so a refusal allocates
  // nothing.
  if (!slot_number(slot) || r.slots[slot].structure != nullptr) return fail(r, urcMS_DUP_KEYWORD);
  char *at = slot_room(r, slot, KJCFST_LENGTH(text.length));
  if (at == nullptr) return 1;
  write_string(at, id, text);
  r.stringIds[r.stringCount++] = id;
  return 0;
}

int32_t AddStrZList(ParseRequest &r) noexcept {
  // Only the index is forgotten; its memory stays in the chain until uscEndRequest.
  r.list = {};
  return 0;
}

int32_t AddStrList(ParseRequest &r, Text text) noexcept {
  if (text.length <= 0) return fail(r, urcMS_STRING_ERROR);
  StringList &list = r.list;
  // True for a new list as well, where both are 0. The index holds 16 entries, then 32, then 64,
  // so the 17th entry is the first to cause a copy.
  if (list.count == list.capacity) {
    // The entries stay where the scanner copied them; only the index grows,
    // and an outgrown index stays in the chain until the parse ends.
    const int32_t capacity = list.capacity == 0 ? 16 : list.capacity * 2;
    auto *entries = static_cast<Text *>(upyMalloc(r.chain, sizeof(Text) * static_cast<size_t>(capacity),
                                                   &r.syntaxReason));
    if (entries == nullptr) return 1;
    if (list.count > 0) std::memcpy(entries, list.entries, sizeof(Text) * static_cast<size_t>(list.count));
    list.entries = entries;
    list.capacity = capacity;
  }
  list.entries[list.count++] = text;
  // The longest entry sets the width of every entry when AddStrListParm writes the list.
  list.stringLength = std::max(list.stringLength, text.length);
  return 0;
}

int32_t AddStrListParm(ParseRequest &r, int32_t id, int32_t maximum) noexcept {
  // The copy keeps the entries reachable after the request's own list is emptied, which happens
  // before the first check so that no return can leave entries for the next list.
  const StringList list = r.list;
  r.list = {};
  if (used(r.stringIds, r.stringCount, id)) return fail(r, urcMS_DUP_KEYWORD);
  // Testing the longest entry tests them all. An empty list has length 0, passes, and is written
  // as a structure with a count of 0.
  if (list.stringLength > maximum) return fail(r, urcMS_CFSL_STR_LENGTH_ERR);
  if (r.stringCount >= kMaxStrings) return fail(r, urcMS_PARSER_ERROR);
  // The entries are bounded by the command's text, so the product stays far below overflow.
  const int64_t length = KJCFSL_STRUC_LENGTH_FIXED + 4 +
                         ((static_cast<int64_t>(list.count) * list.stringLength + 3) & ~int64_t{3});
  // The 64-bit length is compared before it is narrowed for optional_room.
  char *at = length <= kOptionalAreaSize ? optional_room(r, static_cast<int32_t>(length)) : nullptr;
  if (at == nullptr) return fail(r, urcMS_PARSER_ERROR);
  std::memset(at, 0, static_cast<size_t>(length));
  put_word(at, KJCFT_STRING_LIST);
  put_word(at + 4, list_length(list));
  put_word(at + 8, id);
  put_word(at + 12, 0);
  put_word(at + 16, list.count);
  put_word(at + 20, list.stringLength);
  char *entry = at + KJCFSL_STRUC_LENGTH_FIXED;
  for (int32_t i = 0; i < list.count; ++i, entry += list.stringLength) {
    // Entries have no length of their own, so each fills the full width: "AB" and "ABCD" become
    // "AB  ABCD", with a count of 2 and a string length of 4.
    std::memset(entry, ' ', static_cast<size_t>(list.stringLength));
    std::memcpy(entry, list.entries[i].bytes, static_cast<size_t>(list.entries[i].length));
  }
  r.stringIds[r.stringCount++] = id;
  return 0;
}

int32_t AddStrListMaxParm(ParseRequest &r, int32_t id, int32_t maximum, int32_t maxCount) noexcept {
  // Tested before the identifier, so a repeated list that is also too long gets the count error.
  // Exactly maxCount entries are accepted.
  if (r.list.count > maxCount) {
    r.list = {};
    return fail(r, urcMS_CFSL_COUNT_ERROR);
  }
  return AddStrListParm(r, id, maximum);
}

// Selectors are only collected here; AddDspAttrs writes them as one structure when the command is
// complete.
int32_t AddListIntParm(ParseRequest &r, int32_t selector) noexcept {
  if (used(r.selectors, r.selectorCount, selector)) return fail(r, urcMS_DUP_KEYWORD);
  if (r.selectorCount >= kMaxSelectors) return fail(r, urcMS_PARSER_ERROR);
  r.selectors[r.selectorCount++] = selector;
  return 0;
}

int32_t AddDspAttrs(ParseRequest &r, int32_t command, int32_t listId) noexcept {
  // Without selectors no list is written, and the request carries just the command and its other
  // parameters.
  if (r.selectorCount > 0) {
    const int32_t all = KJIACF_ALL;
    // When everything was asked for, the single value replaces the collected selectors, however
    // many there are.
    const int32_t *values = r.allAttributes ? &all : r.selectors;
    const int32_t count = r.allAttributes ? 1 : r.selectorCount;
    char *at = optional_room(r, KJCFIL_LENGTH(count));
    if (at == nullptr) return fail(r, urcMS_PARSER_ERROR);
    put_word(at, KJCFT_INTEGER_LIST);
    put_word(at + 4, KJCFIL_LENGTH(count));
    put_word(at + 8, listId);
    put_word(at + 12, count);
    std::memcpy(at + KJCFIL_STRUC_LENGTH_FIXED, values, sizeof(int32_t) * static_cast<size_t>(count));
    r.integerLists = 1;
  }
  r.command = command;
  return 0;
}

int32_t AddDefQAttrs(ParseRequest &r, int32_t queueType, Text name) noexcept {
  // LIKE or a from-object has set the kind by now. A create puts the name in slot 0 and the type
  // in slot 1; a copy keeps slot 0 for the source and uses slots 1 and 2.
  const bool copy = r.kind == kCopy;
  if (AddReqStrParm(r, copy ? KJCACF_TO_Q_NAME : KJCA_Q_NAME, name, 48, copy ? 1 : 0) != 0) return 1;
  r.command = copy ? KJCMD_COPY_Q : KJCMD_CREATE_Q;
  // With the type as both limits the range check cannot fail; what remains are the repeat, count
  // and storage checks.
  return AddReqIntParm(r, kQueueTypeParameter, queueType, copy ? 2 : 1, queueType, queueType);
}

int32_t AddAltQAttrs(ParseRequest &r, int32_t queueType, Text name) noexcept {
  if (AddReqStrParm(r, KJCA_Q_NAME, name, 48, 0) != 0) return 1;
  r.command = KJCMD_CHANGE_Q;
  return AddReqIntParm(r, kQueueTypeParameter, queueType, 1, queueType, queueType);
}

int32_t AddDefProAttrs(ParseRequest &r, Text name) noexcept {
  const bool copy = r.kind == kCopy;
  r.command = copy ? KJCMD_COPY_PROCESS : KJCMD_CREATE_PROCESS;
  // A copy's target goes to slot 1, behind the source name in slot 0.
  return AddReqStrParm(r, copy ? 3004 : KJCA_PROCESS_NAME, name, 48, copy ? 1 : 0);
}

int32_t AddAltProAttrs(ParseRequest &r, Text name) noexcept {
  r.command = KJCMD_CHANGE_PROCESS;
  return AddReqStrParm(r, KJCA_PROCESS_NAME, name, 48, 0);
}

int32_t AddNlAttrs(ParseRequest &r, Text name) noexcept {
  constexpr int32_t kNamelistName = 2010, kToNamelist = 3006;
  // One finisher serves all three kinds, so the grammar must have set the kind before it calls
  // this.
  switch (r.kind) {
    case kCopy:
      r.command = KJCMD_COPY_NAMELIST;
      return AddReqStrParm(r, kToNamelist, name, 48, 1);
    case kChange:
      r.command = KJCMD_CHANGE_NAMELIST;
      return AddReqStrParm(r, kNamelistName, name, 48, 0);
    default:
      r.command = KJCMD_CREATE_NAMELIST;
      return AddReqStrParm(r, kNamelistName, name, 48, 0);
  }
}

int32_t AddDefChlAttrs(ParseRequest &r, Text name) noexcept {
  constexpr int32_t kChannelName = 3501, kToChannel = 3008;
  const bool copy = r.kind == kCopy;
  const ParseRequest::Slot type = r.slots[2];
  // Offset 12 is where write_integer put the value. An empty slot gives 0, which matches neither
  // type tested below.
  const int32_t channelType = type.structure != nullptr ? get_word(type.structure + 12) : 0;
  if (AddReqStrParm(r, copy ? kToChannel : kChannelName, name, 20, copy ? 1 : 0) != 0) return 1;
  if ((channelType == kSdr || channelType == kSvr) && !r.xmitqGiven) return fail(r, urcMS_REQD_KEYWORD_MISSING);
  r.command = copy ? KJCMD_COPY_CHANNEL : KJCMD_CREATE_CHANNEL;
  // A create has no source name, so its type moves up to slot 1 behind the name. A copy leaves it
  // in slot 2, behind source and target.
  if (!copy) move_slot(r, 2, 1);
  return 0;
}

int32_t AddAltChlAttrs(ParseRequest &r, Text name) noexcept {
  r.command = KJCMD_CHANGE_CHANNEL;
  // The grammar has already put the type of a changed channel in slot 1, so nothing moves, and
  // XMITQ is not demanded.
  return AddReqStrParm(r, 3501, name, 20, 0);
}

}  // namespace usc
