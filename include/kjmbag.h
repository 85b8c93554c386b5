/*
 * Administration bags: the handle, options, item types, selectors and indexes
 * that programs use to build structured command messages item by item and
 * to read the replies back (the structures themselves are kjmcf.h).
 *
 * A bag is an ordered list of typed items, each under a selector (the
 * parameter identifier of the command format), and eight system items that
 * hold the message header. A new or cleared bag holds its system items first,
 * in the order -8, -2, -1, -3, -4, -5, -6, -7; later additions go to the end.
 *
 * Selectors:
 *   1 to 2000     user integer items  } enforced only by a bag that checks
 *   2001 to 4000  user string items   } selectors (KJCBO_CHECK_SELECTORS, or
 *   4001 to 6000  user bag items      } an administration bag)
 *   0 and above   any user item in a bag that does not check selectors
 *   -1 to -8      the system items (KJIASY_*)
 *   -30001, -30002, -30003  in searches and counts only: any item, any user
 *                 item, any system item
 *
 * Item index: within the items of a selector, 0 is the first in bag order;
 * KJIND_NONE asks for the only item of the selector, KJIND_ALL (set and
 * delete only) means every item of it.
 *
 * The entry points at the end are exported by libkjm. Each sets *CompCode
 * (KJCC_*) and *Reason (KJRC_*), 0 and 0 on success.
 *
 * Plain C.
 */
#ifndef KJMBAG_H
#define KJMBAG_H

#include <stdint.h>

#include "kjmc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A bag handle: a 32-bit value that names a bag of this process. */
typedef int32_t KJHBAG;

/* No bag (accepted where a bag is optional), and what a deleted bag's handle is set to. */
#define KJHB_NONE ((KJHBAG)-2)
#define KJHB_UNUSABLE_HBAG ((KJHBAG)-1)

/* Bag options, given at creation and kept in the system item KJIASY_BAG_OPTIONS. */
#define KJCBO_NONE 0x00
#define KJCBO_ADMIN_BAG 0x01          /* implies list form, reorder and check selectors */
#define KJCBO_LIST_FORM_ALLOWED 0x02  /* items of one selector may become one list */
#define KJCBO_REORDER_AS_REQUIRED 0x04 /* items may be reordered when written */
#define KJCBO_CHECK_SELECTORS 0x08    /* selectors must lie in the ranges above */
#define KJCBO_COMMAND_BAG 0x10        /* not together with KJCBO_ADMIN_BAG */
#define KJCBO_SYSTEM_BAG 0x20         /* set by the bag code itself only, for bags of replies */

/* Item types. */
#define KJIT_INTEGER 1
#define KJIT_STRING 2
#define KJIT_BAG 3

/* System items: all integers, present in every bag. */
#define KJIASY_CODED_CHAR_SET_ID (-1) /* given to string items added to the bag */
#define KJIASY_TYPE (-2)              /* the header's Type */
#define KJIASY_COMMAND (-3)
#define KJIASY_MSG_SEQ_NUMBER (-4)
#define KJIASY_CONTROL (-5)
#define KJIASY_COMP_CODE (-6)
#define KJIASY_REASON (-7)
#define KJIASY_BAG_OPTIONS (-8)       /* read only */
#define KJIASY_FIRST (-1)
#define KJIASY_LAST (-8)

/* Search selectors: in searches and counts only. */
#define KJSEL_ANY_SELECTOR (-30001)
#define KJSEL_ANY_USER_SELECTOR (-30002)
#define KJSEL_ANY_SYSTEM_SELECTOR (-30003)

/* Ranges of user selectors in a bag that checks them. */
#define KJSEL_INTEGER_FIRST 1
#define KJSEL_INTEGER_LAST 2000
#define KJSEL_STRING_FIRST 2001
#define KJSEL_STRING_LAST 4000
#define KJSEL_BAG_FIRST 4001
#define KJSEL_BAG_LAST 6000

/* Selectors with a meaning of their own. */
#define KJIACF_INQUIRY 1074        /* an attribute selector to inquire, added as its value */
#define KJIACF_WAIT_INTERVAL 1075  /* in an options bag of execute */
#define KJHA_BAG_HANDLE 4001       /* the selector under which reply bags are nested */

/* Item index values. */
#define KJIND_NONE (-1)
#define KJIND_ALL (-2)

/* The BufferLength of a string handed in that ends at its NUL. */
#define KJBL_NULL_TERMINATED (-1)

/* The wait for each reply of kjExecute without a wait interval in its options bag, in milliseconds. */
#define KJAI_DEFAULT_WAIT_INTERVAL 30000

/* Bags and items. */
KJMC_ENTRY void kjCreateBag(int32_t Options, KJHBAG *Bag, int32_t *CompCode, int32_t *Reason);
KJMC_ENTRY void kjDeleteBag(KJHBAG *Bag, int32_t *CompCode, int32_t *Reason);
KJMC_ENTRY void kjAddString(KJHBAG Bag, int32_t Selector, int32_t BufferLength, const char *Buffer,
                            int32_t *CompCode, int32_t *Reason);
KJMC_ENTRY void kjSetString(KJHBAG Bag, int32_t Selector, int32_t ItemIndex, int32_t BufferLength,
                            const char *Buffer, int32_t *CompCode, int32_t *Reason);
/* CodedCharSetId may be NULL. */
KJMC_ENTRY void kjInquireString(KJHBAG Bag, int32_t Selector, int32_t ItemIndex, int32_t BufferLength, char *Buffer,
                                int32_t *StringLength, int32_t *CodedCharSetId, int32_t *CompCode, int32_t *Reason);
KJMC_ENTRY void kjAddInteger(KJHBAG Bag, int32_t Selector, int32_t ItemValue, int32_t *CompCode, int32_t *Reason);
KJMC_ENTRY void kjSetInteger(KJHBAG Bag, int32_t Selector, int32_t ItemIndex, int32_t ItemValue, int32_t *CompCode,
                             int32_t *Reason);
KJMC_ENTRY void kjInquireInteger(KJHBAG Bag, int32_t Selector, int32_t ItemIndex, int32_t *ItemValue,
                                 int32_t *CompCode, int32_t *Reason);
KJMC_ENTRY void kjInquireBag(KJHBAG Bag, int32_t Selector, int32_t ItemIndex, KJHBAG *ItemValue, int32_t *CompCode,
                             int32_t *Reason);
KJMC_ENTRY void kjInquireItemInfo(KJHBAG Bag, int32_t Selector, int32_t ItemIndex, int32_t *OutSelector,
                                  int32_t *ItemType, int32_t *CompCode, int32_t *Reason);
KJMC_ENTRY void kjAddInquiry(KJHBAG Bag, int32_t Selector, int32_t *CompCode, int32_t *Reason);
KJMC_ENTRY void kjDeleteItem(KJHBAG Bag, int32_t Selector, int32_t ItemIndex, int32_t *CompCode, int32_t *Reason);
KJMC_ENTRY void kjClearBag(KJHBAG Bag, int32_t *CompCode, int32_t *Reason);
KJMC_ENTRY void kjTruncateBag(KJHBAG Bag, int32_t ItemCount, int32_t *CompCode, int32_t *Reason);
KJMC_ENTRY void kjCountItems(KJHBAG Bag, int32_t Selector, int32_t *ItemCount, int32_t *CompCode, int32_t *Reason);

/*
 * Sends an administration bag to the command server of the connection's queue
 * manager and waits for every reply, each nested in ReplyBag under
 * KJHA_BAG_HANDLE. OptionsBag (or KJHB_NONE) may hold KJIACF_WAIT_INTERVAL.
 * Requestq and Replyq are 0, or handles the caller opened (output to a command
 * queue; input from a reply queue), which are then neither opened nor closed.
 */
KJMC_ENTRY void kjExecute(KJHCONN Hconn, int32_t Command, KJHBAG OptionsBag, KJHBAG RequestBag, KJHBAG ReplyBag,
                          KJHOBJ Requestq, KJHOBJ Replyq, int32_t *CompCode, int32_t *Reason);

/* Bags as messages: a put, a get (Bag KJHB_NONE removes the message), and a buffer. */
KJMC_ENTRY void kjPutBag(KJHCONN Hconn, KJHOBJ Hobj, KJMD *MsgDesc, KJPMO *PutMsgOpts, KJHBAG Bag,
                         int32_t *CompCode, int32_t *Reason);
KJMC_ENTRY void kjGetBag(KJHCONN Hconn, KJHOBJ Hobj, KJMD *MsgDesc, KJGMO *GetMsgOpts, KJHBAG Bag,
                         int32_t *CompCode, int32_t *Reason);
KJMC_ENTRY void kjBufferToBag(KJHBAG OptionsBag, int32_t BufferLength, const void *Buffer, KJHBAG Bag,
                              int32_t *CompCode, int32_t *Reason);
KJMC_ENTRY void kjBagToBuffer(KJHBAG OptionsBag, KJHBAG Bag, int32_t BufferLength, void *Buffer,
                              int32_t *DataLength, int32_t *CompCode, int32_t *Reason);

/* Fixed-length blank-padded fields: String (NUL-terminated, may be NULL) padded
   into BufferLength bytes, and BufferLength bytes trimmed of trailing blanks
   into String, which needs BufferLength + 1 bytes. */
KJMC_ENTRY void kjPad(const char *String, int32_t BufferLength, char *Buffer, int32_t *CompCode, int32_t *Reason);
KJMC_ENTRY void kjTrim(int32_t BufferLength, const char *Buffer, char *String, int32_t *CompCode, int32_t *Reason);

#ifdef __cplusplus
}
#endif

#endif
