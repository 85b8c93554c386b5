/*
 * The administration bag library (prefix zai, trace component 25): the bag,
 * its items and their vector, the bag handles, the item operations in their
 * internal and public forms, and the reading and writing of single
 * command-format structures. The public constants are kjmbag.h; the
 * structures of the format are kjmcf.h.
 *
 * Bags live in the process's private storage and are never shared between
 * processes, so the records below hold native pointers. A program holds a
 * KJHBAG, which the handle table of the process (unix/linux/bag_handles.cpp)
 * turns into a bag; a deleted, stale or made-up handle is found out there and
 * never touches memory.
 *
 * Every operation returns its completion code and reason through its last two
 * arguments (0 and 0 on success). Nothing here locks: a bag belongs to the
 * one thread that uses it. Only the handle table is shared by the threads of
 * the process and takes its own short lock.
 */
#ifndef KJAI_BAGS_H
#define KJAI_BAGS_H

#include <stddef.h>
#include <stdint.h>

#include "kjmbag.h"
#include "kjmcf.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define zaiCOMPONENT 25

/*
 * zaiVECTOR: a list of fixed-size elements in one storage block that holds
 * Capacity element addresses followed by Capacity slots of ElementStride
 * bytes; address i always points at slot i, so element i is found at once and
 * the elements stay in order.
 *   offset size
 *        0    4  "ZVEC"
 *        4    4  length of this block
 *        8    4  capacity
 *       12    4  count
 *       16    4  element size
 *       20    4  element stride (the element size rounded up to a multiple of 8,
 *                so that elements that hold pointers stay aligned)
 *       24    8  storage block
 */
typedef struct zaiVECTOR {
  char StrucId[4];
  int32_t Length;
  int32_t Capacity;
  int32_t Count;
  int32_t ElementSize;
  int32_t ElementStride;
  void *Storage;
} zaiVECTOR;

struct DataBag;

/*
 * zaiPROPERTY: one item.
 *   offset size
 *        0    4  "ZAPR"
 *        4    4  selector
 *        8    4  item type (KJIT_INTEGER, KJIT_STRING, KJIT_BAG)
 *       12    4  zero
 *       16    8  value: the integer, the address of the string's own copy
 *                (null for an empty string), or the nested bag
 *       24    4  string length in bytes (0 otherwise)
 *       28    4  the string's CCSID
 */
typedef struct zaiPROPERTY {
  char StrucId[4];
  int32_t Selector;
  int32_t ItemType;
  int32_t Reserved;
  union {
    int32_t Integer;
    char *String;
    struct DataBag *Bag;
  } Value;
  int32_t Length;
  int32_t CodedCharSetId;
} zaiPROPERTY;

/*
 * DataBag: one bag.
 *   offset size
 *        0    4  "ZABG"; its first character becomes "?" when the bag is deleted
 *        4    4  1 for a system bag (made by the bag code for its own results:
 *                programs may read it, not change or delete it)
 *        8    4  1 for an administration bag
 *       12    4  1 for a command bag
 *       16    4  1 if items may be reordered when the message is written
 *       20    4  1 if items of one selector may be written as one list
 *       24    4  1 if selectors must lie in the user ranges
 *       32    8  the items (zaiVECTOR of zaiPROPERTY)
 *       40    4  the bag's handle
 */
typedef struct DataBag {
  char StrucId[4];
  int32_t SystemBag;
  int32_t AdminBag;
  int32_t CommandBag;
  int32_t Reorder;
  int32_t ListForm;
  int32_t CheckSelectors;
  zaiVECTOR *Items;
  KJHBAG Handle;
} DataBag;

/*
 * PCFBufferControl: the cursor with which a message is written; zeroed before
 * use. Offset keeps growing when the buffer is full, so that at the end it is
 * the length the message needs. The written flags follow the fixed part, one
 * byte per bag item, 1 once the item has gone into the message.
 *   offset size
 *        0    4  "ZPBC"
 *        4    4  length of this block: the fixed part plus one byte per flag
 *        8    4  command code for the header
 *       12    4  the header's Type, filled in when the header is written
 *       16    8  the output buffer
 *       24    4  its length
 *       28    4  bytes used so far
 *       32    8  where the header was written (null until then, or when it did not fit)
 *       40    8  where the current integer list was written (null: not written)
 *       48    8  where the current string list was written (null: not written)
 *       56    4  StringLength of the next string list
 *       60    4  running length of the current list structure
 *       64       written flags
 */
typedef struct PCFBufferControl {
  char StrucId[4];
  int32_t Length;
  int32_t Command;
  int32_t MessageType;
  char *Buffer;
  int32_t BufferLength;
  int32_t Offset;
  char *Header;
  char *IntegerList;
  char *StringList;
  int32_t ListStringLength;
  int32_t ListLength;
  uint8_t WrittenFlags[];
} PCFBufferControl;

#define zaiVECTOR_INITIAL_CAPACITY 40
#define zaiCONTROL_FIXED_LENGTH ((int32_t)offsetof(PCFBufferControl, WrittenFlags))
#define zaiCONTROL_LENGTH(flags) (zaiCONTROL_FIXED_LENGTH + (int32_t)(flags))
/* The number of flags a control block in the caller's frame has room for. */
#define zaiCONTROL_FRAME_FLAGS 40

/* Internal codes of the vector operations. */
#define zaiVECTOR_OK 0

/* ---- handles (unix/linux/bag_handles.cpp) -------------------------------------- */

/* Gives the bag a handle of the process's table; 2071 when the table cannot grow. */
KJM_EXPORT int32_t zaiRegisterBag(DataBag *bag, KJHBAG *handle) KJM_NOEXCEPT;
/* The live bag a handle names, or null for KJHB_NONE, a deleted, stale or made-up handle. */
KJM_EXPORT DataBag *zaiBagFromHandle(KJHBAG handle) KJM_NOEXCEPT;
/* Ends a handle: from now on it names no bag, and its slot is reused with a new generation. */
KJM_EXPORT void zaiForgetBag(KJHBAG handle) KJM_NOEXCEPT;

/* ---- vectors (bag_vectors.cpp) ------------------------------------------------- */

KJM_EXPORT ReturnCode zaiVectorCreate(int32_t capacity, int32_t elementSize, zaiVECTOR **vector) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zaiVectorAdd(zaiVECTOR *vector, const void *element) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zaiVectorRemoveAt(zaiVECTOR *vector, int32_t index) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zaiVectorSetAt(zaiVECTOR *vector, const void *element, int32_t index) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zaiVectorDestroy(zaiVECTOR *vector) KJM_NOEXCEPT;
/* Empties the vector at once, keeping its storage; what the elements own is the caller's to release first. */
KJM_EXPORT ReturnCode zaiVectorClear(zaiVECTOR *vector) KJM_NOEXCEPT;

/* ---- the bag model (bag_model.cpp) --------------------------------------------- */

KJM_EXPORT void zaiCreateBag(int32_t options, DataBag **bag, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiAddDefaultSystemItems(DataBag *bag, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiDeleteBag(DataBag **bag) KJM_NOEXCEPT;
KJM_EXPORT void zaiFreeItem(DataBag *bag, int32_t position, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
/* Releases what an item owns (a string's copy, a nested bag), leaving the item in the bag. */
KJM_EXPORT void zaiReleaseItemValue(const zaiPROPERTY *item) KJM_NOEXCEPT;
KJM_EXPORT zaiPROPERTY *zaiFindSelector(DataBag *bag, int32_t start, int32_t selector, int32_t index,
                                        int32_t *position, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t zaiCountItems(DataBag *bag, int32_t start, int32_t selector) KJM_NOEXCEPT;
KJM_EXPORT void zaiCheckUniqueSelector(DataBag *bag, int32_t selector, int32_t *compCode,
                                       int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiCheckSelector(DataBag *bag, int32_t selector, int32_t itemType, int32_t *compCode,
                                 int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiTraceBagContents(uint32_t component, uint32_t function, DataBag *bag) KJM_NOEXCEPT;

/* The item at a vector position (no check: the position is below the count). */
static inline zaiPROPERTY *zaiItemAt(const DataBag *bag, int32_t position) {
  return ((zaiPROPERTY **)bag->Items->Storage)[position];
}
static inline int32_t zaiItemCount(const DataBag *bag) { return bag->Items->Count; }
static inline int zaiIsSearchSelector(int32_t selector) {
  return selector == KJSEL_ANY_SELECTOR || selector == KJSEL_ANY_USER_SELECTOR ||
         selector == KJSEL_ANY_SYSTEM_SELECTOR;
}

/* ---- internal item operations (item_operations.cpp): they trust the bag ------- */

KJM_EXPORT void zaiAddInteger(DataBag *bag, int32_t selector, int32_t value, int32_t *compCode,
                              int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiAddString(DataBag *bag, int32_t selector, int32_t length, const char *bytes, int32_t ccsid,
                             int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiAddBag(DataBag *bag, int32_t selector, DataBag *nested, int32_t *compCode,
                          int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiInquireInteger(DataBag *bag, int32_t selector, int32_t index, int32_t *value,
                                  int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiInquireBag(DataBag *bag, int32_t selector, int32_t index, KJHBAG *nested, int32_t *compCode,
                              int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiInquireString(DataBag *bag, int32_t selector, int32_t index, int32_t bufferLength,
                                 char *buffer, int32_t *stringLength, int32_t *ccsid, int32_t *compCode,
                                 int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiInquireItemInfo(DataBag *bag, int32_t selector, int32_t index, int32_t *outSelector,
                                   int32_t *itemType, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiSetInteger(DataBag *bag, int32_t selector, int32_t index, int32_t value, int32_t *compCode,
                              int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiSetString(DataBag *bag, int32_t selector, int32_t index, int32_t length, const char *bytes,
                             int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiDeleteItem(DataBag *bag, int32_t selector, int32_t index, int32_t internal,
                              int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiClearBag(DataBag *bag, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiTruncateBag(DataBag *bag, int32_t itemCount, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;

/* ---- public forms (bag_operations.cpp): they check the caller's arguments ------ */

KJM_EXPORT void zaiKJCreateBag(int32_t options, KJHBAG *bag, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiKJDeleteBag(KJHBAG *bag, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiKJAddInteger(KJHBAG bag, int32_t selector, int32_t value, int32_t *compCode,
                                int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiKJAddString(KJHBAG bag, int32_t selector, int32_t bufferLength, const char *buffer,
                               int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiKJSetInteger(KJHBAG bag, int32_t selector, int32_t index, int32_t value, int32_t *compCode,
                                int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiKJSetString(KJHBAG bag, int32_t selector, int32_t index, int32_t bufferLength,
                               const char *buffer, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiKJInquireInteger(KJHBAG bag, int32_t selector, int32_t index, int32_t *value,
                                    int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiKJInquireString(KJHBAG bag, int32_t selector, int32_t index, int32_t bufferLength,
                                   char *buffer, int32_t *stringLength, int32_t *ccsid, int32_t *compCode,
                                   int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiKJInquireBag(KJHBAG bag, int32_t selector, int32_t index, KJHBAG *nested, int32_t *compCode,
                                int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiKJInquireItemInfo(KJHBAG bag, int32_t selector, int32_t index, int32_t *outSelector,
                                     int32_t *itemType, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiKJCountItems(KJHBAG bag, int32_t selector, int32_t *itemCount, int32_t *compCode,
                                int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiKJDeleteItem(KJHBAG bag, int32_t selector, int32_t index, int32_t *compCode,
                                int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiKJClearBag(KJHBAG bag, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiKJTruncateBag(KJHBAG bag, int32_t itemCount, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiKJAddInquiry(KJHBAG bag, int32_t selector, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;

/* ---- reading single structures (pcf_reading.cpp) ------------------------------- */

/* Each reads one structure whose extent (StrucLength bytes, at least 8) the caller
   has already found inside the message. */
KJM_EXPORT void zaiReadPCFHeader(const void *header, DataBag *bag, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiReadPCFIntParm(const void *structure, DataBag *bag, int32_t *compCode,
                                  int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiReadPCFIntListParm(const void *structure, DataBag *bag, int32_t *compCode,
                                      int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiReadPCFStringParm(const void *structure, DataBag *bag, int32_t *compCode,
                                     int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiReadPCFStringListParm(const void *structure, DataBag *bag, int32_t *compCode,
                                         int32_t *reason) KJM_NOEXCEPT;
/* Reads a whole message into the bag, replacing its items (its options and a
   non-zero CCSID stay). The items read before a failure stay in the bag. */
KJM_EXPORT void zaiPCFMsgToBag(int32_t dataLength, const void *message, DataBag *bag, int32_t *compCode,
                               int32_t *reason) KJM_NOEXCEPT;

/* ---- writing single structures (pcf_writing.cpp) ------------------------------- */

/* Zeroes a control block of zaiCONTROL_LENGTH(flags) bytes and fills in what writing starts from. */
KJM_EXPORT void zaiInitBufferControl(PCFBufferControl *control, int32_t flags, int32_t command, char *buffer,
                                     int32_t bufferLength) KJM_NOEXCEPT;
KJM_EXPORT void zaiWritePCFHeader(DataBag *bag, PCFBufferControl *control, int32_t *compCode,
                                  int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiWriteSinglePCFParm(const zaiPROPERTY *item, PCFBufferControl *control, int32_t *compCode,
                                      int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiWritePCFListHeader(const zaiPROPERTY *item, PCFBufferControl *control, DataBag *bag,
                                      int32_t position, int32_t parameter, int32_t *compCode,
                                      int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiWritePCFListValue(const zaiPROPERTY *item, PCFBufferControl *control, int32_t *compCode,
                                     int32_t *reason) KJM_NOEXCEPT;
/* Closes the current string list with NUL fill to a multiple of 4. */
KJM_EXPORT void zaiEndPCFStringList(PCFBufferControl *control, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;

/* ---- whole bags as messages (bag_messages.cpp) ---------------------------------- */

/* Writes the bag as one message into the caller's buffer. *dataLength is the
   length the message needs (2005 when the buffer is shorter: it holds what fitted);
   the message type (KJMT_*) and the 8-character format follow from the bag's Type. */
KJM_EXPORT void zaiBagToPCFMsg(DataBag *bag, int32_t command, int32_t bufferLength, char *buffer,
                               int32_t *dataLength, int32_t *msgType, char *format, int32_t *compCode,
                               int32_t *reason) KJM_NOEXCEPT;
/* The same into a buffer of its own (4096 bytes, or once more of exactly the needed
   length); handed back only on success, to be freed with zaiFreeKJAIBuffer. */
KJM_EXPORT void zaiBagToPCFMsgInKJAIBuffer(DataBag *bag, int32_t command, char **buffer, int32_t *dataLength,
                                           int32_t *msgType, char *format, int32_t *compCode,
                                           int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiFreeKJAIBuffer(char **buffer) KJM_NOEXCEPT;
/* The selector of the attribute list an inquire command's inquiry items go into; 2324 for another command. */
KJM_EXPORT void zaiMapInquiryFromCommand(int32_t command, int32_t *selector, int32_t *compCode,
                                         int32_t *reason) KJM_NOEXCEPT;

KJM_EXPORT void zaiKJPutBag(KJHCONN hconn, KJHOBJ hobj, KJMD *md, KJPMO *pmo, KJHBAG bag, int32_t *compCode,
                            int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiKJGetBag(KJHCONN hconn, KJHOBJ hobj, KJMD *md, KJGMO *gmo, KJHBAG bag, int32_t *compCode,
                            int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiKJBagToBuffer(KJHBAG optionsBag, KJHBAG bag, int32_t bufferLength, void *buffer,
                                 int32_t *dataLength, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiKJBufferToBag(KJHBAG optionsBag, int32_t bufferLength, const void *buffer, KJHBAG bag,
                                 int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;

/* ---- execute (execute.cpp) ------------------------------------------------------ */

/* The expiry of a request for a wait of this many milliseconds: -1 (unlimited) for -1, else tenths, at least 1. */
KJM_EXPORT int32_t zaiRequestExpiry(int32_t waitInterval) KJM_NOEXCEPT;
KJM_EXPORT void zaiKJExecute(KJHCONN hconn, int32_t command, KJHBAG optionsBag, KJHBAG adminBag,
                             KJHBAG responseBag, KJHOBJ requestQueue, KJHOBJ replyQueue, int32_t *compCode,
                             int32_t *reason) KJM_NOEXCEPT;

/* ---- pad and trim (pad_and_trim.cpp) -------------------------------------------- */

KJM_EXPORT void zaiKJPad(const char *string, int32_t bufferLength, char *buffer, int32_t *compCode,
                         int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zaiKJTrim(int32_t bufferLength, const char *buffer, char *string, int32_t *compCode,
                          int32_t *reason) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
static_assert(sizeof(zaiVECTOR) == 32 && offsetof(zaiVECTOR, Capacity) == 8 && offsetof(zaiVECTOR, Count) == 12 &&
                  offsetof(zaiVECTOR, ElementStride) == 20 && offsetof(zaiVECTOR, Storage) == 24,
              "zaiVECTOR layout");
static_assert(sizeof(zaiPROPERTY) == 32 && offsetof(zaiPROPERTY, Selector) == 4 &&
                  offsetof(zaiPROPERTY, ItemType) == 8 && offsetof(zaiPROPERTY, Value) == 16 &&
                  offsetof(zaiPROPERTY, Length) == 24 && offsetof(zaiPROPERTY, CodedCharSetId) == 28,
              "zaiPROPERTY layout");
static_assert(sizeof(DataBag) == 48 && offsetof(DataBag, CheckSelectors) == 24 && offsetof(DataBag, Items) == 32 &&
                  offsetof(DataBag, Handle) == 40,
              "DataBag layout");
static_assert(offsetof(PCFBufferControl, Buffer) == 16 && offsetof(PCFBufferControl, Offset) == 28 &&
                  offsetof(PCFBufferControl, Header) == 32 && offsetof(PCFBufferControl, StringList) == 48 &&
                  offsetof(PCFBufferControl, ListLength) == 60 && zaiCONTROL_FIXED_LENGTH == 64,
              "PCFBufferControl layout");
#endif

#endif
