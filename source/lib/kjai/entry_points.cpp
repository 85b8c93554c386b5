/*
 * The 22 exported entry points of the bag interface. Each starts the common
 * services on first use, traces its entry and exit, keeps the application's
 * signal actions out of the way for the duration of the call, traces its
 * arguments readably when interface trace is on, and hands its arguments
 * unchanged to the public form of the operation.
 *
 * The argument trace never shows a channel password: a string under selector
 * 3518 is shown as asterisks, and so are the string values of 3518 in a
 * message buffer handed in or out. No records, no locks.
 */
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "bag_checks.h"
#include "common_services.h"
#include "control_blocks.h"
#include "private_storage.h"
#include "trace.h"
#include "zst/zst_internal.h"

namespace {

using zai::readable;

// One number serves in two places: String compares it with the selector of a call, and
// mask_passwords with the parameter word at offset 8 of a message structure.
constexpr int32_t kChannelPassword = 3518;
// What String shows in place of a password: eight asterisks, whatever the length of the real
// string.
constexpr char kMasked[] = "********";

// The interface's conventions around one call: the frame of every entry point.
class BagCall {
 public:
  // Declared as the first statement of an entry point, so that the destructor closes the call
  // after the last trace line. Both code pointers are kept as the caller gave them and may be
  // null; the operation receives the same pointers.
  BagCall(FunctionId fid, const char *name, int32_t *compCode, int32_t *reason) noexcept
      : fid_(fid), name_(name), compCode_(compCode), reason_(reason) {
    // Comes before the entry trace, so that the services are there when tracing begins. Once
    // CSCtrl is set, later calls skip the start.
    if (CSCtrl == nullptr) {
      // The result is of no matter here: without the services the call still runs, untraced.
      SubpoolHandle handle{};
      xcsInitialize(xcsINIT_CONNECT_OR_CREATE, 0, nullptr, nullptr, &handle);
    }
    xtrAPI_ENTRY(fid_);
    // The codes are preset only when both addresses are given; with one of them null neither is
    // written, and the operation is left to deal with the arguments.
    if (compCode_ != nullptr && reason_ != nullptr) {
      *compCode_ = 0;
      *reason_ = 0;
    }
    // The result decides whether the destructor restores anything, so a restore happens only after
    // a save that reported true.
    saved_ = zstSaveSignalsForCall();
    // Read once per call: the lines before and after the operation follow the same answer, even if
    // trace is switched on or off in between.
    tracing_ = zstApiTraceOn();
  }
  // Undoes the constructor in reverse: the application's signal actions come back first, then the
  // exit is traced with the reason the operation left. A null reason address is traced as 0.
  ~BagCall() {
    if (saved_) zstRestoreSignalsAfterCall();
    xtrAPI_EXIT(fid_, reason_ != nullptr ? static_cast<uint32_t>(*reason_) : 0u);
  }
  // A copy would run the destructor a second time, restoring the signals and tracing the exit
  // twice for one call.
  BagCall(const BagCall &) = delete;
  BagCall &operator=(const BagCall &) = delete;

  // For entry points that must read *CompCode or a returned length to prepare a trace line:
  // arguments are evaluated before the methods below make their own check.
  bool tracing() const { return tracing_; }
  // The lines that open the trace of the arguments, before (">>") or after ("<<") the operation.
  void Heading(bool after) const {
    if (!tracing_) return;
    xtr_text_api("__________");
    char line[48];
    std::snprintf(line, sizeof line, "%s %s", name_, after ? "<<" : ">>");
    xtr_text_api(line);
  }
  // The name is padded to 14 characters so that the colons line up: "Bag" gets 11 blanks,
  // "CodedCharSetId" none. Longer text is cut by snprintf at the size of the line.
  void Line(const char *name, const char *what) const {
    if (!tracing_) return;
    char line[64];
    std::snprintf(line, sizeof line, "%-14s: %s", name, what);
    xtr_text_api(line);
  }
  // Input and Output only name a parameter's direction. Inputs are named this way after the
  // operation, their values having been traced before it; outputs before the operation, when they
  // hold nothing of interest yet.
  void Input(const char *name) const { Line(name, "Input  Parm"); }
  void Output(const char *name) const { Line(name, "Output Parm"); }
  // A value: its label and its bytes, or "Label: NULL".
  void Value(const char *label, const void *address, int32_t length) const {
    if (!tracing_) return;
    if (address == nullptr) {
      char line[64];
      std::snprintf(line, sizeof line, "%s NULL", label);
      xtr_text_api(line);
      return;
    }
    xtr_text_api(label);
    if (length <= 0) return;
    // The cast to size_t relies on the test above: a negative length would become a huge one.
    if (!readable(address, static_cast<size_t>(length))) {
      xtr_text_api(" (not readable)");
      return;
    }
    const auto *p = static_cast<const char *>(address);
    const auto n = static_cast<uint32_t>(length);
    const uint32_t index = xtrFID_INDEX(fid_);
    // Short values are shown whole, longer ones by their two ends. For 200 bytes these are bytes 0
    // to 63 and 136 to 199. At exactly 128 the two halves meet, so the dotted line then stands for
    // no missing bytes; the limit also keeps the halves from overlapping.
    if (n < 128) {
      xtr_data_api(zaiCOMPONENT, index, p, n);
    } else {
      xtr_data_api(zaiCOMPONENT, index, p, 64);
      xtr_text_api("..............");
      xtr_data_api(zaiCOMPONENT, index, p + n - 64, 64);
    }
  }
  // Takes a reference because Value needs an address; the integer is dumped as its four bytes in
  // memory, not as decimal text.
  void Int(const char *label, const int32_t &value) const { Value(label, &value, sizeof value); }
  // For integers the caller passed by address. The address may be null: sizeof does not read
  // through it, and Value then writes the NULL line.
  void IntOut(const char *label, const int32_t *value) const { Value(label, value, sizeof *value); }
  // A string argument of a selector: its bytes, or asterisks for a password.
  void String(const char *label, int32_t selector, const char *buffer, int32_t length) const {
    if (!tracing_) return;
    // The buffer is tested as well, so that a null address under the password selector is still
    // traced as NULL and not as asterisks.
    if (buffer != nullptr && selector == kChannelPassword) {
      // The terminating NUL of the constant is left out, which gives 8 bytes.
      Value(label, kMasked, sizeof kMasked - 1);
      return;
    }
    // A length of -1 stands for a string that ends with NUL, whose length is found here. If it
    // cannot be read to its end the length becomes 1, a positive number, so that Value goes on to
    // its own check of the address and does not stop at the label.
    if (length == -1 && buffer != nullptr && !zai::readable_c_string(buffer, &length)) length = 1;
    Value(label, buffer, length);
  }
  // A message buffer, its password strings masked in a copy.
  void Message(const char *label, const void *buffer, int32_t length) const;
  void Codes() const {
    IntOut("Compcode:", compCode_);
    IntOut("Reason:", reason_);
  }

 private:
  FunctionId fid_;
  const char *name_;
  // The caller's addresses, not copies of the codes: Codes and the destructor read through them
  // after the operation, and so see its results.
  int32_t *compCode_;
  int32_t *reason_;
  bool saved_ = false;
  bool tracing_ = false;
};

// Copies the bytes because a structure in a message buffer need not lie on a 4-byte boundary. The
// word is taken in the machine's own byte order.
int32_t word_at(const char *at) {
  int32_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// Overwrites the string bytes of every password structure of a message with asterisks.
void mask_passwords(char *message, int32_t length) {
  // Walks the structures that follow the message header. Each turn needs 12 bytes, for the type at
  // 0, the structure length at 4 and the parameter at 8. The position is 64 bits wide so that
  // adding a structure length near the 32-bit limit cannot overflow.
  for (int64_t at = KJCFH_STRUC_LENGTH; at + 12 <= length;) {
    const int32_t type = word_at(message + at), strucLength = word_at(message + at + 4);
    // A length below 12 could keep the walk in place or send it backwards, and one that runs past
    // the end would let memset write outside the copy. With a message of 60 bytes, a structure at
    // 40 that claims 24 would end at 64, so the walk stops there.
    if (strucLength < 12 || at + strucLength > length) break;
    // Only the two string forms have text to hide; 0 marks any other type, which is stepped over
    // unchanged.
    const int32_t fixed = type == KJCFT_STRING ? KJCFST_STRUC_LENGTH_FIXED
                          : type == KJCFT_STRING_LIST ? KJCFSL_STRUC_LENGTH_FIXED : 0;
    // The fixed part is compared with the structure length first: a structure shorter than its
    // fixed part would make the memset length negative and, as size_t, enormous.
    if (fixed != 0 && fixed <= strucLength && word_at(message + at + 8) == kChannelPassword)
      std::memset(message + at + fixed, '*', static_cast<size_t>(strucLength - fixed));
    // The fixed part stays readable in the trace, while everything after it, fill bytes included,
    // is overwritten. For a list that covers all its strings at once.
    at += strucLength;
  }
}

// Works on a copy because the caller's buffer is the operation's input or result and must not
// change through tracing. The copy is as long as the message, and is made only while trace is on.
void BagCall::Message(const char *label, const void *buffer, int32_t length) const {
  if (!tracing_) return;
  // These cases have no bytes to copy. Value reports each in its own way: NULL, the label alone,
  // or not readable.
  if (buffer == nullptr || length <= 0 || !readable(buffer, static_cast<size_t>(length))) {
    Value(label, buffer, length);
    return;
  }
  char *copy = nullptr;
  // If storage cannot be had, the trace shows NULL although the caller did pass a buffer.
  if (xcsGetMemT(zaiCOMPONENT, fid_, static_cast<uint32_t>(length), &copy) != 0 || copy == nullptr) {
    // Without a copy that can be masked nothing of the message is shown.
    Value(label, nullptr, 0);
    return;
  }
  // The order matters: the copy is masked before Value sees it, and freed only after Value has
  // traced it.
  std::memcpy(copy, buffer, static_cast<size_t>(length));
  mask_passwords(copy, length);
  Value(label, copy, length);
  xcsFreeMem(zaiCOMPONENT, copy);
}

}  // namespace

extern "C" {

// Like the other entry points, this one traces the inputs, runs the public form, then traces
// outputs and codes. Bag is an address here, and is traced as NULL if the caller gave none.
KJMC_ENTRY void kjCreateBag(int32_t Options, KJHBAG *Bag, int32_t *CompCode, int32_t *Reason) {
  BagCall call(KJFN_kjCreateBag, "kjCreateBag", CompCode, Reason);
  call.Heading(false);
  call.Int("Options:", Options);
  call.Output("Bag");
  zaiKJCreateBag(Options, Bag, CompCode, Reason);
  call.Heading(true);
  call.Input("Options");
  call.IntOut("Bag:", Bag);
  call.Codes();
}

KJMC_ENTRY void kjDeleteBag(KJHBAG *Bag, int32_t *CompCode, int32_t *Reason) {
  BagCall call(KJFN_kjDeleteBag, "kjDeleteBag", CompCode, Reason);
  call.Heading(false);
  // The handle is traced both before and after, since the operation receives its address and can
  // change it; the first line tells which bag was meant.
  call.IntOut("Bag:", Bag);
  zaiKJDeleteBag(Bag, CompCode, Reason);
  call.Heading(true);
  call.IntOut("Bag:", Bag);
  call.Codes();
}

KJMC_ENTRY void kjAddString(KJHBAG Bag, int32_t Selector, int32_t BufferLength, const char *Buffer,
                            int32_t *CompCode, int32_t *Reason) {
  BagCall call(KJFN_kjAddString, "kjAddString", CompCode, Reason);
  call.Heading(false);
  call.Int("Bag:", Bag);
  call.Int("Selector:", Selector);
  call.Int("Bufferlength:", BufferLength);
  // The buffer goes through String with its selector, so that a password appears as asterisks. A
  // BufferLength of -1 is traced as a NUL-terminated string.
  call.String("Buffer:", Selector, Buffer, BufferLength);
  zaiKJAddString(Bag, Selector, BufferLength, Buffer, CompCode, Reason);
  call.Heading(true);
  for (const char *name : {"Bag", "Selector", "Bufferlength", "Buffer"}) call.Input(name);
  call.Codes();
}

KJMC_ENTRY void kjSetString(KJHBAG Bag, int32_t Selector, int32_t ItemIndex, int32_t BufferLength,
                            const char *Buffer, int32_t *CompCode, int32_t *Reason) {
  BagCall call(KJFN_kjSetString, "kjSetString", CompCode, Reason);
  call.Heading(false);
  call.Int("Bag:", Bag);
  call.Int("Selector:", Selector);
  call.Int("ItemIndex:", ItemIndex);
  call.Int("Bufferlength:", BufferLength);
  call.String("Buffer:", Selector, Buffer, BufferLength);
  zaiKJSetString(Bag, Selector, ItemIndex, BufferLength, Buffer, CompCode, Reason);
  call.Heading(true);
  for (const char *name : {"Bag", "Selector", "ItemIndex", "Bufferlength", "Buffer"}) call.Input(name);
  call.Codes();
}

KJMC_ENTRY void kjInquireString(KJHBAG Bag, int32_t Selector, int32_t ItemIndex, int32_t BufferLength, char *Buffer,
                                int32_t *StringLength, int32_t *CodedCharSetId, int32_t *CompCode, int32_t *Reason) {
  BagCall call(KJFN_kjInquireString, "kjInquireString", CompCode, Reason);
  call.Heading(false);
  call.Int("Bag:", Bag);
  call.Int("Selector:", Selector);
  call.Int("ItemIndex:", ItemIndex);
  call.Int("Bufferlength:", BufferLength);
  for (const char *name : {"Buffer", "StringLength", "CodedCharSetId"}) call.Output(name);
  zaiKJInquireString(Bag, Selector, ItemIndex, BufferLength, Buffer, StringLength, CodedCharSetId, CompCode, Reason);
  call.Heading(true);
  for (const char *name : {"Bag", "Selector", "ItemIndex", "Bufferlength"}) call.Input(name);
  // Guarded as a block because it reads *CompCode and may make a second inquiry, work that is
  // wanted only for the trace.
  if (call.tracing()) {
    // What the buffer holds after the inquiry: no more than the string, and a password never.
    int32_t shown = 0;
    // StringLength can exceed what the buffer holds, so the smaller number counts: a string of 20
    // bytes in a buffer of 8 shows 8. After a failure (2) nothing counts as returned and shown
    // stays 0.
    if (*CompCode != 2 && StringLength != nullptr) shown = *StringLength < BufferLength ? *StringLength : BufferLength;
    // The second inquiry gets codes of its own, so that tracing leaves the caller's CompCode and
    // Reason as the string inquiry set them.
    int32_t selector = Selector, type = 0, cc = 0, rc = 0;
    // A search names no selector: the item found does.
    if (zaiIsSearchSelector(Selector)) zaiKJInquireItemInfo(Bag, Selector, ItemIndex, &selector, &type, &cc, &rc);
    // Given the selector of the item found, not the one asked for: a search that lands on item
    // 3518 is masked as well.
    call.String("Buffer:", selector, Buffer, shown);
  }
  call.IntOut("StringLength:", StringLength);
  call.IntOut("CodedCharSetId:", CodedCharSetId);
  call.Codes();
}

KJMC_ENTRY void kjAddInteger(KJHBAG Bag, int32_t Selector, int32_t ItemValue, int32_t *CompCode, int32_t *Reason) {
  BagCall call(KJFN_kjAddInteger, "kjAddInteger", CompCode, Reason);
  call.Heading(false);
  call.Int("Bag:", Bag);
  call.Int("Selector:", Selector);
  call.Int("ItemValue:", ItemValue);
  zaiKJAddInteger(Bag, Selector, ItemValue, CompCode, Reason);
  call.Heading(true);
  for (const char *name : {"Bag", "Selector", "ItemValue"}) call.Input(name);
  call.Codes();
}

KJMC_ENTRY void kjSetInteger(KJHBAG Bag, int32_t Selector, int32_t ItemIndex, int32_t ItemValue, int32_t *CompCode,
                             int32_t *Reason) {
  BagCall call(KJFN_kjSetInteger, "kjSetInteger", CompCode, Reason);
  call.Heading(false);
  call.Int("Bag:", Bag);
  call.Int("Selector:", Selector);
  call.Int("ItemIndex:", ItemIndex);
  call.Int("ItemValue:", ItemValue);
  zaiKJSetInteger(Bag, Selector, ItemIndex, ItemValue, CompCode, Reason);
  call.Heading(true);
  for (const char *name : {"Bag", "Selector", "ItemIndex", "ItemValue"}) call.Input(name);
  call.Codes();
}

KJMC_ENTRY void kjInquireInteger(KJHBAG Bag, int32_t Selector, int32_t ItemIndex, int32_t *ItemValue,
                                 int32_t *CompCode, int32_t *Reason) {
  BagCall call(KJFN_kjInquireInteger, "kjInquireInteger", CompCode, Reason);
  call.Heading(false);
  call.Int("Bag:", Bag);
  call.Int("Selector:", Selector);
  call.Int("ItemIndex:", ItemIndex);
  call.Output("ItemValue");
  zaiKJInquireInteger(Bag, Selector, ItemIndex, ItemValue, CompCode, Reason);
  call.Heading(true);
  for (const char *name : {"Bag", "Selector", "ItemIndex"}) call.Input(name);
  // Traced whatever the outcome, so the value means something only together with the codes that
  // follow it.
  call.IntOut("ItemValue:", ItemValue);
  call.Codes();
}

KJMC_ENTRY void kjInquireBag(KJHBAG Bag, int32_t Selector, int32_t ItemIndex, KJHBAG *ItemValue, int32_t *CompCode,
                             int32_t *Reason) {
  BagCall call(KJFN_kjInquireBag, "kjInquireBag", CompCode, Reason);
  call.Heading(false);
  call.Int("Bag:", Bag);
  call.Int("Selector:", Selector);
  call.Int("ItemIndex:", ItemIndex);
  call.Output("ItemValue");
  zaiKJInquireBag(Bag, Selector, ItemIndex, ItemValue, CompCode, Reason);
  call.Heading(true);
  for (const char *name : {"Bag", "Selector", "ItemIndex"}) call.Input(name);
  // The result is the nested bag's handle, traced as an integer; nothing of that bag's contents is
  // shown.
  call.IntOut("ItemValue:", ItemValue);
  call.Codes();
}

KJMC_ENTRY void kjInquireItemInfo(KJHBAG Bag, int32_t Selector, int32_t ItemIndex, int32_t *OutSelector,
                                  int32_t *ItemType, int32_t *CompCode, int32_t *Reason) {
  BagCall call(KJFN_kjInquireItemInfo, "kjInquireItemInfo", CompCode, Reason);
  call.Heading(false);
  call.Int("Bag:", Bag);
  call.Int("Selector:", Selector);
  call.Int("ItemIndex:", ItemIndex);
  call.Output("OutSelector");
  call.Output("ItemType");
  zaiKJInquireItemInfo(Bag, Selector, ItemIndex, OutSelector, ItemType, CompCode, Reason);
  call.Heading(true);
  for (const char *name : {"Bag", "Selector", "ItemIndex"}) call.Input(name);
  // For a search selector this line tells which selector the item found really has; the input line
  // above the operation shows only the search.
  call.IntOut("OutSelector:", OutSelector);
  call.IntOut("ItemType:", ItemType);
  call.Codes();
}

KJMC_ENTRY void kjAddInquiry(KJHBAG Bag, int32_t Selector, int32_t *CompCode, int32_t *Reason) {
  BagCall call(KJFN_kjAddInquiry, "kjAddInquiry", CompCode, Reason);
  call.Heading(false);
  call.Int("Bag:", Bag);
  call.Int("Selector:", Selector);
  zaiKJAddInquiry(Bag, Selector, CompCode, Reason);
  call.Heading(true);
  call.Input("Bag");
  call.Input("Selector");
  call.Codes();
}

KJMC_ENTRY void kjDeleteItem(KJHBAG Bag, int32_t Selector, int32_t ItemIndex, int32_t *CompCode, int32_t *Reason) {
  BagCall call(KJFN_kjDeleteItem, "kjDeleteItem", CompCode, Reason);
  call.Heading(false);
  call.Int("Bag:", Bag);
  call.Int("Selector:", Selector);
  call.Int("ItemIndex:", ItemIndex);
  // The trace holds no value of the item to be deleted, only the selector and index that name it.
  zaiKJDeleteItem(Bag, Selector, ItemIndex, CompCode, Reason);
  call.Heading(true);
  for (const char *name : {"Bag", "Selector", "ItemIndex"}) call.Input(name);
  call.Codes();
}

KJMC_ENTRY void kjClearBag(KJHBAG Bag, int32_t *CompCode, int32_t *Reason) {
  BagCall call(KJFN_kjClearBag, "kjClearBag", CompCode, Reason);
  call.Heading(false);
  call.Int("Bag:", Bag);
  zaiKJClearBag(Bag, CompCode, Reason);
  call.Heading(true);
  call.Input("Bag");
  call.Codes();
}

KJMC_ENTRY void kjTruncateBag(KJHBAG Bag, int32_t ItemCount, int32_t *CompCode, int32_t *Reason) {
  BagCall call(KJFN_kjTruncateBag, "kjTruncateBag", CompCode, Reason);
  call.Heading(false);
  call.Int("Bag:", Bag);
  call.Int("ItemCount:", ItemCount);
  zaiKJTruncateBag(Bag, ItemCount, CompCode, Reason);
  call.Heading(true);
  call.Input("Bag");
  call.Input("ItemCount");
  call.Codes();
}

KJMC_ENTRY void kjCountItems(KJHBAG Bag, int32_t Selector, int32_t *ItemCount, int32_t *CompCode, int32_t *Reason) {
  BagCall call(KJFN_kjCountItems, "kjCountItems", CompCode, Reason);
  call.Heading(false);
  call.Int("Bag:", Bag);
  call.Int("Selector:", Selector);
  call.Output("ItemCount");
  zaiKJCountItems(Bag, Selector, ItemCount, CompCode, Reason);
  call.Heading(true);
  call.Input("Bag");
  call.Input("Selector");
  call.IntOut("ItemCount:", ItemCount);
  call.Codes();
}

KJMC_ENTRY void kjExecute(KJHCONN Hconn, int32_t Command, KJHBAG OptionsBag, KJHBAG RequestBag, KJHBAG ReplyBag,
                          KJHOBJ Requestq, KJHOBJ Replyq, int32_t *CompCode, int32_t *Reason) {
  BagCall call(KJFN_kjExecute, "kjExecute", CompCode, Reason);
  call.Heading(false);
  call.Int("Hconn:", Hconn);
  call.Int("Command:", Command);
  call.Int("OptionsBag:", OptionsBag);
  call.Int("RequestBag:", RequestBag);
  call.Int("ReplyBag:", ReplyBag);
  call.Int("Requestq:", Requestq);
  call.Int("Replyq:", Replyq);
  // Bags appear in this trace as handles only. What the request and reply contain has to be traced
  // by the operation itself, if at all.
  zaiKJExecute(Hconn, Command, OptionsBag, RequestBag, ReplyBag, Requestq, Replyq, CompCode, Reason);
  call.Heading(true);
  for (const char *name : {"Hconn", "Command", "OptionsBag", "RequestBag", "ReplyBag", "Requestq", "Replyq"})
    call.Input(name);
  call.Codes();
}

KJMC_ENTRY void kjPutBag(KJHCONN Hconn, KJHOBJ Hobj, KJMD *MsgDesc, KJPMO *PutMsgOpts, KJHBAG Bag,
                         int32_t *CompCode, int32_t *Reason) {
  BagCall call(KJFN_kjPutBag, "kjPutBag", CompCode, Reason);
  call.Heading(false);
  call.Int("Hconn:", Hconn);
  call.Int("Hobj:", Hobj);
  // The descriptor and the options are dumped with fixed lengths, not with a length read from the
  // caller's structure. For the put options 4 * 6 means the first 24 bytes.
  call.Value("Msgdesc:", MsgDesc, KJMD_LENGTH_1);
  call.Value("Putmsgopts:", PutMsgOpts, 4 * 6);
  call.Int("Bag:", Bag);
  zaiKJPutBag(Hconn, Hobj, MsgDesc, PutMsgOpts, Bag, CompCode, Reason);
  call.Heading(true);
  for (const char *name : {"Hconn", "Hobj", "Bag"}) call.Input(name);
  // Shown a second time because the operation gets both structures by writable address and may
  // have filled in fields.
  call.Value("Msgdesc:", MsgDesc, KJMD_LENGTH_1);
  call.Value("Putmsgopts:", PutMsgOpts, 4 * 6);
  call.Codes();
}

KJMC_ENTRY void kjGetBag(KJHCONN Hconn, KJHOBJ Hobj, KJMD *MsgDesc, KJGMO *GetMsgOpts, KJHBAG Bag,
                         int32_t *CompCode, int32_t *Reason) {
  BagCall call(KJFN_kjGetBag, "kjGetBag", CompCode, Reason);
  call.Heading(false);
  call.Int("Hconn:", Hconn);
  call.Int("Hobj:", Hobj);
  call.Value("Msgdesc:", MsgDesc, KJMD_LENGTH_1);
  // Only the first 16 bytes of the get options are shown, here and after the operation.
  call.Value("Getmsgopts:", GetMsgOpts, 4 * 4);
  call.Int("Bag:", Bag);
  zaiKJGetBag(Hconn, Hobj, MsgDesc, GetMsgOpts, Bag, CompCode, Reason);
  call.Heading(true);
  for (const char *name : {"Hconn", "Hobj", "Bag"}) call.Input(name);
  call.Value("Msgdesc:", MsgDesc, KJMD_LENGTH_1);
  call.Value("Getmsgopts:", GetMsgOpts, 4 * 4);
  call.Codes();
}

KJMC_ENTRY void kjBufferToBag(KJHBAG OptionsBag, int32_t BufferLength, const void *Buffer, KJHBAG Bag,
                              int32_t *CompCode, int32_t *Reason) {
  BagCall call(KJFN_kjBufferToBag, "kjBufferToBag", CompCode, Reason);
  call.Heading(false);
  call.Int("OptionsBag:", OptionsBag);
  call.Int("Bufferlength:", BufferLength);
  // Traced as a message, not as plain bytes, so that password strings are masked in a copy; the
  // operation below still gets the caller's own buffer.
  call.Message("Buffer:", Buffer, BufferLength);
  call.Int("DataBag:", Bag);
  zaiKJBufferToBag(OptionsBag, BufferLength, Buffer, Bag, CompCode, Reason);
  call.Heading(true);
  for (const char *name : {"OptionsBag", "Bufferlength", "Buffer", "DataBag"}) call.Input(name);
  call.Codes();
}

KJMC_ENTRY void kjBagToBuffer(KJHBAG OptionsBag, KJHBAG Bag, int32_t BufferLength, void *Buffer,
                              int32_t *DataLength, int32_t *CompCode, int32_t *Reason) {
  BagCall call(KJFN_kjBagToBuffer, "kjBagToBuffer", CompCode, Reason);
  call.Heading(false);
  call.Int("OptionsBag:", OptionsBag);
  call.Int("DataBag:", Bag);
  call.Int("Bufferlength:", BufferLength);
  call.Output("Buffer");
  call.Output("DataLength");
  zaiKJBagToBuffer(OptionsBag, Bag, BufferLength, Buffer, DataLength, CompCode, Reason);
  call.Heading(true);
  for (const char *name : {"OptionsBag", "DataBag", "Bufferlength"}) call.Input(name);
  if (call.tracing()) {
    int32_t shown = 0;
    // Stricter than in kjInquireString: only a code of 0 counts, so a message cut short by a small
    // buffer is not shown. It would end inside a structure, and mask_passwords does not handle one
    // that runs past the end. The smaller length is taken in any case, so that the trace stays
    // within the caller's buffer.
    if (*CompCode == 0 && DataLength != nullptr) shown = *DataLength < BufferLength ? *DataLength : BufferLength;
    call.Message("Buffer:", Buffer, shown);
  }
  call.IntOut("DataLength:", DataLength);
  call.Codes();
}

KJMC_ENTRY void kjPad(const char *String, int32_t BufferLength, char *Buffer, int32_t *CompCode, int32_t *Reason) {
  BagCall call(KJFN_kjPad, "kjPad", CompCode, Reason);
  call.Heading(false);
  // There is no selector here; 0 is passed because it is not the password selector, and -1 because
  // the string ends with NUL.
  call.String("String:", 0, String, -1);
  call.Int("Bufferlength:", BufferLength);
  call.Output("Buffer");
  zaiKJPad(String, BufferLength, Buffer, CompCode, Reason);
  call.Heading(true);
  call.Input("String");
  call.Input("Bufferlength");
  // After a failure a null address is passed, so the trace says NULL even if the caller gave a
  // buffer, and leftover bytes are not mistaken for a padded result.
  if (call.tracing()) call.Value("Buffer:", *CompCode == 2 ? nullptr : Buffer, BufferLength);
  call.Codes();
}

KJMC_ENTRY void kjTrim(int32_t BufferLength, const char *Buffer, char *String, int32_t *CompCode, int32_t *Reason) {
  BagCall call(KJFN_kjTrim, "kjTrim", CompCode, Reason);
  call.Heading(false);
  call.Int("Bufferlength:", BufferLength);
  // The input is traced by its given length and not as a string, since padded data need not end
  // with NUL.
  call.Value("Buffer:", Buffer, BufferLength);
  call.Output("String");
  zaiKJTrim(BufferLength, Buffer, String, CompCode, Reason);
  call.Heading(true);
  call.Input("Bufferlength");
  call.Input("Buffer");
  // The length of the result is found by its NUL. After a failure there may be no NUL to find, so
  // a null address is passed and the string is not searched.
  if (call.tracing()) call.String("String:", 0, *CompCode == 2 ? nullptr : String, -1);
  call.Codes();
}

}  // extern "C"
