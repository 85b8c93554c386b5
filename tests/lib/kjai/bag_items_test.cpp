// Bags and their items through the public forms of the operations, the way a
// program reaches them: what a new bag holds, the search and count rules, the
// item operations with every check in its order, growth of the item vector,
// deletion of nested bags, the handle table's refusal of deleted, stale and
// made-up handles, and the system bags that programs may read but not change.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bag_fixture.h"

namespace {

using namespace kjaitest;

// Bags made through Create, CreateInternal or CreateSystemBag are noted in bags_ and deleted by
// TearDown. A test that calls the create operation directly must note the bag itself or delete it.
class BagItems : public BagTest {
 protected:
  // A bag the bag code makes for its own results, as the collecting of replies does.
  KJHBAG CreateSystemBag() { return CreateInternal(KJCBO_SYSTEM_BAG | KJCBO_CHECK_SELECTORS)->Handle; }
};

// The wrappers turn the two outputs of an operation into one comparable value. A Result starts as
// -1/-1, so an operation that sets neither output can't pass for kOk.
Result AddInteger(KJHBAG bag, int32_t selector, int32_t value) {
  Result r;
  zaiKJAddInteger(bag, selector, value, &r.cc, &r.rc);
  return r;
}
// The length goes through unchanged, so that tests can pass -1 for a NUL-terminated text, 0 with
// no buffer, or lengths that must be refused.
Result AddString(KJHBAG bag, int32_t selector, int32_t length, const char *text) {
  Result r;
  zaiKJAddString(bag, selector, length, text, &r.cc, &r.rc);
  return r;
}
Result SetInteger(KJHBAG bag, int32_t selector, int32_t index, int32_t value) {
  Result r;
  zaiKJSetInteger(bag, selector, index, value, &r.cc, &r.rc);
  return r;
}
// The length is the text's own size, so this helper doesn't reach the NUL-terminated form that
// AddString can ask for with -1.
Result SetString(KJHBAG bag, int32_t selector, int32_t index, const std::string &text) {
  Result r;
  zaiKJSetString(bag, selector, index, static_cast<int32_t>(text.size()), text.data(), &r.cc, &r.rc);
  return r;
}
// The index may also be KJIND_NONE for the only item of a selector or KJIND_ALL for all its items.
// The two differ on an absent selector: KJIND_ALL succeeds there, a single index fails.
Result DeleteItem(KJHBAG bag, int32_t selector, int32_t index) {
  Result r;
  zaiKJDeleteItem(bag, selector, index, &r.cc, &r.rc);
  return r;
}
Result Truncate(KJHBAG bag, int32_t count) {
  Result r;
  zaiKJTruncateBag(bag, count, &r.cc, &r.rc);
  return r;
}
Result Clear(KJHBAG bag) {
  Result r;
  zaiKJClearBag(bag, &r.cc, &r.rc);
  return r;
}
Result AddInquiry(KJHBAG bag, int32_t selector) {
  Result r;
  zaiKJAddInquiry(bag, selector, &r.cc, &r.rc);
  return r;
}
// The value starts as a number no test stores, so a success that left the output unwritten shows
// up when the pair is compared.
std::pair<Result, int32_t> InquireInteger(KJHBAG bag, int32_t selector, int32_t index) {
  Result r;
  int32_t value = -12345;
  zaiKJInquireInteger(bag, selector, index, &value, &r.cc, &r.rc);
  return {r, value};
}
TEST_F(BagItems, ANewBagHoldsItsSystemItemsInOrderWithValuesFromItsOptions) {
  struct Row {
    int32_t options;
    Result expected;
    const char *items;
  } rows[] = {
      {KJCBO_ADMIN_BAG, kOk, kAdminSystemItems},
      {KJCBO_NONE, kOk, kUserSystemItems},
      {KJCBO_COMMAND_BAG, kOk, "-8=16 -2=1 -1=0 -3=0 -4=1 -5=1 -6=0 -7=0"},
      {KJCBO_LIST_FORM_ALLOWED | KJCBO_CHECK_SELECTORS, kOk, "-8=10 -2=8 -1=0 -3=0 -4=1 -5=1 -6=0 -7=0"},
      // The administration bit makes the other list, reorder and check bits irrelevant.
      {KJCBO_ADMIN_BAG | KJCBO_REORDER_AS_REQUIRED, kOk, kAdminSystemItems},
      {0x40, Failed(KJRC_OPTIONS_ERROR), ""},
      {KJCBO_ADMIN_BAG | KJCBO_COMMAND_BAG, Failed(KJRC_OPTIONS_ERROR), ""},
      // Only the bag code makes system bags.
      {KJCBO_SYSTEM_BAG, Failed(KJRC_OPTIONS_ERROR), ""},
  };
  for (const Row &row : rows) {
    // A refused create must leave the caller's handle alone, which this starting value makes
    // visible.
    KJHBAG h = 777;
    Result r;
    zaiKJCreateBag(row.options, &h, &r.cc, &r.rc);
    EXPECT_EQ(r, row.expected) << "options " << row.options;
    if (r.cc != 0) {
      EXPECT_EQ(h, 777) << "options " << row.options;
      continue;
    }
    // Noted by hand, because Create expects success and this loop also runs options that must be
    // refused.
    bags_.push_back(h);
    EXPECT_EQ(Items(h), row.items) << "options " << row.options;
  }
  // A handle output that cannot be written is a bag error.
  Result r;
  zaiKJCreateBag(KJCBO_NONE, nullptr, &r.cc, &r.rc);
  EXPECT_EQ(r, Failed(KJRC_HBAG_ERROR));
}

TEST_F(BagItems, SearchesAndCountsFollowTheSelectorAndIndexRules) {
  // After the adds below, the plain bag holds its 8 system items at indexes 0 to 7 and then 5=50,
  // 5=51, 7=70 and 9='X' at 8 to 11. The rows count within what their selector matches: index 1 of
  // selector 5 is 51, index 2 of the user items is 70, and index 8 of all items is 50.
  const KJHBAG plain = Create(KJCBO_NONE), admin = Create(KJCBO_ADMIN_BAG);
  ASSERT_EQ(AddInteger(plain, 5, 50), kOk);
  ASSERT_EQ(AddInteger(plain, 5, 51), kOk);
  ASSERT_EQ(AddInteger(plain, 7, 70), kOk);
  ASSERT_EQ(AddString(plain, 9, -1, "X"), kOk);
  struct Row {
    const char *what;
    int32_t selector, index;
    Result expected;
    int32_t value;
  } rows[] = {
      {"a selector held twice, asked as the only one", 5, KJIND_NONE, Failed(KJRC_SELECTOR_NOT_UNIQUE), 0},
      {"an absent selector", 6, KJIND_NONE, Failed(KJRC_SELECTOR_NOT_PRESENT), 0},
      {"an absent selector by index", 6, 0, Failed(KJRC_SELECTOR_NOT_PRESENT), 0},
      {"the second of a selector", 5, 1, kOk, 51},
      {"past the items of a selector", 5, 2, Failed(KJRC_INDEX_NOT_PRESENT), 0},
      {"the only item of a selector", 7, KJIND_NONE, kOk, 70},
      {"the third user item", KJSEL_ANY_USER_SELECTOR, 2, kOk, 70},
      {"past the user items", KJSEL_ANY_USER_SELECTOR, 4, Failed(KJRC_INDEX_NOT_PRESENT), 0},
      {"the second system item", KJSEL_ANY_SYSTEM_SELECTOR, 1, kOk, KJCFT_USER},
      {"any system item as the only one", KJSEL_ANY_SYSTEM_SELECTOR, KJIND_NONE, Failed(KJRC_INDEX_ERROR), 0},
      {"any item as the only one", KJSEL_ANY_SELECTOR, KJIND_NONE, Failed(KJRC_INDEX_ERROR), 0},
      {"the ninth item", KJSEL_ANY_SELECTOR, 8, kOk, 50},
      {"an index below -1", 5, -3, Failed(KJRC_INDEX_ERROR), 0},
      {"a string item asked as an integer", 9, 0, Failed(KJRC_SELECTOR_WRONG_TYPE), 0},
      {"a selector below the system items", -9, 0, Failed(KJRC_SELECTOR_NOT_SUPPORTED), 0},
  };
  for (const Row &row : rows) {
    auto [r, value] = InquireInteger(plain, row.selector, row.index);
    EXPECT_EQ(r, row.expected) << row.what;
    // The value counts only on success, and the 0 in the failing rows is just a filler.
    if (r.cc == 0) {
      EXPECT_EQ(value, row.value) << row.what;
    }
  }
  // With three user items, -30002 index 2 is the third and index 3 is past them.
  const KJHBAG three = Create(KJCBO_NONE);
  for (int32_t s : {10, 11, 12}) ASSERT_EQ(AddInteger(three, s, s * 10), kOk);
  EXPECT_EQ(InquireInteger(three, KJSEL_ANY_USER_SELECTOR, 2), std::make_pair(kOk, 120));
  EXPECT_EQ(InquireInteger(three, KJSEL_ANY_USER_SELECTOR, 3).first, Failed(KJRC_INDEX_NOT_PRESENT));

  EXPECT_EQ(Count(plain, 5), 2);
  // 8 system items and 4 user items. An absent selector counts as 0 and isn't an error, whereas a
  // refused count would leave the -1 that Count starts with.
  EXPECT_EQ(Count(plain, KJSEL_ANY_SELECTOR), 12);
  EXPECT_EQ(Count(plain, KJSEL_ANY_USER_SELECTOR), 4);
  EXPECT_EQ(Count(plain, KJSEL_ANY_SYSTEM_SELECTOR), 8);
  EXPECT_EQ(Count(plain, 6), 0);

  // Selector ranges: a checking bag holds integers in 1 to 2000 only; no bag takes
  // a selector below the system items.
  struct Range {
    int32_t selector;
    Result checking, plain;
  } ranges[] = {
      {0, Failed(KJRC_SELECTOR_OUT_OF_RANGE), kOk},
      {2001, Failed(KJRC_SELECTOR_OUT_OF_RANGE), kOk},
      {2000, kOk, kOk},
      {1, kOk, kOk},
  };
  const KJHBAG open = Create(KJCBO_NONE);
  for (const Range &range : ranges) {
    EXPECT_EQ(AddInteger(admin, range.selector, 1), range.checking) << range.selector;
    EXPECT_EQ(AddInteger(open, range.selector, 1), range.plain) << range.selector;
  }
  // These refusals don't depend on selector checking, so both kinds of bag must give them. The
  // reason depends on the operation: the same selector -9 is "not supported" to set and inquire
  // but "out of range" to add.
  for (KJHBAG h : {admin, open}) {
    EXPECT_EQ(SetInteger(h, -9, 0, 1), Failed(KJRC_SELECTOR_NOT_SUPPORTED));
    EXPECT_EQ(InquireInteger(h, -9, 0).first, Failed(KJRC_SELECTOR_NOT_SUPPORTED));
    // Adding takes no system selector at all.
    EXPECT_EQ(AddInteger(h, -9, 1), Failed(KJRC_SELECTOR_OUT_OF_RANGE));
    EXPECT_EQ(AddInteger(h, KJIASY_COMMAND, 1), Failed(KJRC_SELECTOR_OUT_OF_RANGE));
  }
  // Counts and item information in a checking bag: 1 to 6000, the system items and the search selectors.
  Result r;
  int32_t n = 0, selector = 0, type = 0;
  zaiKJCountItems(admin, 6001, &n, &r.cc, &r.rc);
  EXPECT_EQ(r, Failed(KJRC_SELECTOR_OUT_OF_RANGE));
  zaiKJCountItems(admin, -9, &n, &r.cc, &r.rc);
  EXPECT_EQ(r, Failed(KJRC_SELECTOR_NOT_SUPPORTED));
  // Each output that is null has a reason of its own, here and in the two item information calls
  // below, so a program can tell which argument was wrong.
  zaiKJCountItems(admin, 5, nullptr, &r.cc, &r.rc);
  EXPECT_EQ(r, Failed(KJRC_ITEM_COUNT_ERROR));
  zaiKJInquireItemInfo(admin, -10, 0, &selector, &type, &r.cc, &r.rc);
  EXPECT_EQ(r, Failed(KJRC_SELECTOR_NOT_SUPPORTED));
  zaiKJInquireItemInfo(admin, 0, 0, &selector, &type, &r.cc, &r.rc);
  EXPECT_EQ(r, Failed(KJRC_SELECTOR_OUT_OF_RANGE));
  zaiKJInquireItemInfo(admin, KJIASY_TYPE, 0, nullptr, &type, &r.cc, &r.rc);
  EXPECT_EQ(r, Failed(KJRC_OUT_SELECTOR_ERROR));
  zaiKJInquireItemInfo(admin, KJIASY_TYPE, 0, &selector, nullptr, &r.cc, &r.rc);
  EXPECT_EQ(r, Failed(KJRC_ITEM_TYPE_ERROR));
  // KJIND_NONE is accepted here because a named system selector occurs once in the bag. The search
  // selectors refuse it, even where just one item would match.
  zaiKJInquireItemInfo(admin, KJIASY_TYPE, KJIND_NONE, &selector, &type, &r.cc, &r.rc);
  EXPECT_EQ(r, kOk);
  EXPECT_EQ(selector, KJIASY_TYPE);
  EXPECT_EQ(type, KJIT_INTEGER);
}

// A page that can be neither read nor written, for the arguments a program gets wrong.
struct NoAccessPage {
  // Two adjacent pages are mapped and the second is then closed to all access. Data placed at the
  // end of the first page can be read up to its last byte, and one byte more would fault.
  NoAccessPage() {
    size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    base = static_cast<char *>(mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base + size, size, PROT_NONE);
  }
  // One object owns the mapping, so the rows capture it by reference. A copy would unmap the same
  // pages a second time.
  ~NoAccessPage() { munmap(base, 2 * size); }
  char *denied() const { return base + size; }
  // Bytes that end exactly where the page that cannot be read begins.
  char *before_denied(size_t n) const { return base + size - n; }
  char *base;
  size_t size;
};

TEST_F(BagItems, ItemOperationsCheckTheirArgumentsInOrderAndLeaveTheBagAsItWasOnFailure) {
  // Declared before the rows because their lambdas hold a reference to it and run later, in the
  // loop at the end.
  const NoAccessPage page;
  std::memcpy(page.before_denied(3), "XYZ", 3);  // no NUL before the page that cannot be read
  // An operation prepares the bag and returns the result of its last call only. Where an earlier
  // call goes wrong, it shows in the items left behind.
  struct Row {
    const char *what;
    int32_t options;
    std::function<Result(KJHBAG)> operation;
    Result expected;
    std::string items;  // the user items afterwards (and system items that changed)
  } rows[] = {
      {"an integer, then a string under the same selector", KJCBO_NONE,
       [](KJHBAG h) {
         // Items under one selector must be of one type. The integer came first, so the string is
         // refused and the integer stays.
         AddInteger(h, 10, 5);
         return AddString(h, 10, 3, "ABC");
       },
       Failed(KJRC_INCONSISTENT_ITEM_TYPE), "10=5"},
      {"a NUL-terminated string takes the bag's CCSID", KJCBO_NONE,
       [](KJHBAG h) {
         // The order matters: a string takes the CCSID the bag has when it is added. The item then
         // reports 850 though AddString names no CCSID, and the changed system item appears as
         // -1=850.
         SetInteger(h, KJIASY_CODED_CHAR_SET_ID, KJIND_NONE, 850);
         Result r = AddString(h, 2016, -1, "ABC");
         char buffer[8];
         int32_t length = 0, ccsid = 0;
         Result q;
         zaiKJInquireString(h, 2016, 0, sizeof buffer, buffer, &length, &ccsid, &q.cc, &q.rc);
         EXPECT_EQ(length, 3);
         EXPECT_EQ(ccsid, 850);
         return r;
       },
       kOk, "-1=850 2016='ABC'"},
      {"a buffer length below -1", KJCBO_NONE, [](KJHBAG h) { return AddString(h, 2016, -2, "ABC"); },
       Failed(KJRC_BUFFER_LENGTH_ERROR), ""},
      {"a length of 4 with no buffer", KJCBO_NONE, [](KJHBAG h) { return AddString(h, 2016, 4, nullptr); },
       Failed(KJRC_BUFFER_ERROR), ""},
      {"a buffer that cannot be read", KJCBO_NONE,
       [&page](KJHBAG h) { return AddString(h, 2016, 4, page.denied()); }, Failed(KJRC_BUFFER_ERROR), ""},
      {"a string whose NUL lies past readable memory", KJCBO_NONE,
       [&page](KJHBAG h) { return AddString(h, 2016, -1, page.before_denied(3)); }, Failed(KJRC_BUFFER_ERROR), ""},
      {"a string of length 0 with no buffer", KJCBO_NONE, [](KJHBAG h) { return AddString(h, 2016, 0, nullptr); },
       kOk, "2016=''"},
      {"a string into a bag whose CCSID is -1", KJCBO_NONE,
       [](KJHBAG h) {
         // Setting the CCSID to -1 is accepted. It is the adding of a string that fails, so the
         // changed system item stays and no string item appears.
         SetInteger(h, KJIASY_CODED_CHAR_SET_ID, KJIND_NONE, -1);
         return AddString(h, 2016, 3, "ABC");
       },
       Failed(KJRC_CODED_CHAR_SET_ID_ERROR), "-1=-1"},
      {"a 5-byte string inquired into 3 bytes", KJCBO_NONE,
       [](KJHBAG h) {
         AddString(h, 2016, 5, "ABCDE");
         char buffer[3];
         int32_t length = 0;
         Result r;
         zaiKJInquireString(h, 2016, 0, sizeof buffer, buffer, &length, nullptr, &r.cc, &r.rc);
         // Truncation is a warning: the 3 bytes that fit are delivered, and the length output
         // still tells the full 5, from which a program can size its next buffer.
         EXPECT_EQ(std::string(buffer, 3), "ABC");
         EXPECT_EQ(length, 5);
         return r;
       },
       {1, KJRC_STRING_TRUNCATED}, "2016='ABCDE'"},
      {"a 5-byte string inquired into 8 bytes", KJCBO_NONE,
       [](KJHBAG h) {
         AddString(h, 2016, 5, "ABCDE");
         char buffer[8];
         int32_t length = 0;
         Result r;
         zaiKJInquireString(h, 2016, 0, sizeof buffer, buffer, &length, nullptr, &r.cc, &r.rc);
         // The part of the buffer behind the string is filled with blanks, here 3 of them, and no
         // NUL is added. The length output tells where the string ends.
         EXPECT_EQ(std::string(buffer, 8), "ABCDE   ");
         EXPECT_EQ(length, 5);
         return r;
       },
       kOk, "2016='ABCDE'"},
      {"a string's length alone, into no buffer", KJCBO_NONE,
       [](KJHBAG h) {
         AddString(h, 2016, 5, "ABCDE");
         int32_t length = 0;
         Result r;
         // A buffer length of 0 allows a null buffer, which makes this the way to ask for the
         // length. It answers with the truncation warning, so a caller must not take that warning
         // as a failure.
         zaiKJInquireString(h, 2016, 0, 0, nullptr, &length, nullptr, &r.cc, &r.rc);
         EXPECT_EQ(length, 5);
         return r;
       },
       {1, KJRC_STRING_TRUNCATED}, "2016='ABCDE'"},
      {"inquiring into a buffer that cannot be written", KJCBO_NONE,
       [&page](KJHBAG h) {
         AddString(h, 2016, 5, "ABCDE");
         int32_t length = 0;
         Result r;
         zaiKJInquireString(h, 2016, 0, 8, page.denied(), &length, nullptr, &r.cc, &r.rc);
         return r;
       },
       Failed(KJRC_BUFFER_ERROR), "2016='ABCDE'"},
      {"inquiring a string with no length output", KJCBO_NONE,
       [](KJHBAG h) {
         char buffer[8];
         Result r;
         // The type item is an integer, so this call is wrong in two ways. The missing length
         // output is the one reported, which shows that it is checked before the item's type.
         zaiKJInquireString(h, KJIASY_TYPE, 0, sizeof buffer, buffer, nullptr, nullptr, &r.cc, &r.rc);
         return r;
       },
       Failed(KJRC_STRING_LENGTH_ERROR), ""},
      {"inquiring an integer into an output that cannot be written", KJCBO_NONE,
       [&page](KJHBAG h) {
         Result r;
         zaiKJInquireInteger(h, KJIASY_TYPE, 0, reinterpret_cast<int32_t *>(page.denied()), &r.cc, &r.rc);
         return r;
       },
       Failed(KJRC_ITEM_VALUE_ERROR), ""},
      {"setting the message sequence number", KJCBO_NONE,
       [](KJHBAG h) { return SetInteger(h, KJIASY_MSG_SEQ_NUMBER, KJIND_NONE, 4); }, kOk, "-4=4"},
      {"setting the options item", KJCBO_NONE, [](KJHBAG h) { return SetInteger(h, KJIASY_BAG_OPTIONS, 0, 1); },
       Failed(KJRC_SYSTEM_ITEM_NOT_ALTERABLE), ""},
      {"replacing every CCSID item", KJCBO_NONE,
       [](KJHBAG h) { return SetInteger(h, KJIASY_CODED_CHAR_SET_ID, KJIND_ALL, 1); },
       Failed(KJRC_SYSTEM_ITEM_NOT_DELETABLE), ""},
      {"replacing every item of a selector appends one at the end", KJCBO_NONE,
       [](KJHBAG h) {
         // The bag holds 3=1 4=2 3=3. Replacing with KJIND_ALL removes both items of selector 3
         // and adds a single new one behind 4=2, so the original position is lost.
         AddInteger(h, 3, 1);
         AddInteger(h, 4, 2);
         AddInteger(h, 3, 3);
         return SetInteger(h, 3, KJIND_ALL, 9);
       },
       kOk, "4=2 3=9"},
      {"replacing an integer in place", KJCBO_NONE,
       [](KJHBAG h) {
         // Index 1 means the second item of selector 3, which is the third user item. Only its
         // value changes and it keeps its place, unlike a replacement with KJIND_ALL.
         AddInteger(h, 3, 1);
         AddInteger(h, 4, 2);
         AddInteger(h, 3, 3);
         return SetInteger(h, 3, 1, 9);
       },
       kOk, "3=1 4=2 3=9"},
      {"replacing a string by a longer and a same-length one", KJCBO_NONE,
       [](KJHBAG h) {
         // The first string grows from 2 to 6 bytes and the second keeps its length. Both must
         // keep their places, and the growth of one must not disturb its neighbour.
         AddString(h, 2016, 2, "AB");
         AddString(h, 2017, 2, "CD");
         SetString(h, 2016, 0, "LONGER");
         return SetString(h, 2017, KJIND_NONE, "XY");
       },
       kOk, "2016='LONGER' 2017='XY'"},
      {"replacing a string with an integer", KJCBO_NONE,
       [](KJHBAG h) {
         // Replacing never changes an item's type. The reason differs from the one for adding a
         // second type under a selector, which is an inconsistent type.
         AddString(h, 2016, 2, "AB");
         return SetInteger(h, 2016, 0, 1);
       },
       Failed(KJRC_SELECTOR_WRONG_TYPE), "2016='AB'"},
      {"deleting every item of an absent selector", KJCBO_NONE, [](KJHBAG h) { return DeleteItem(h, 44, KJIND_ALL); },
       kOk, ""},
      {"deleting one item of an absent selector", KJCBO_NONE, [](KJHBAG h) { return DeleteItem(h, 44, 0); },
       Failed(KJRC_SELECTOR_NOT_PRESENT), ""},
      {"deleting the first user item", KJCBO_NONE,
       [](KJHBAG h) {
         AddInteger(h, 3, 1);
         AddInteger(h, 4, 2);
         return DeleteItem(h, KJSEL_ANY_USER_SELECTOR, 0);
       },
       kOk, "4=2"},
      {"deleting the only user item", KJCBO_NONE,
       [](KJHBAG h) {
         // A search selector can't be combined with KJIND_NONE, although there is just one user
         // item to delete. The item stays in the bag.
         AddInteger(h, 3, 1);
         return DeleteItem(h, KJSEL_ANY_USER_SELECTOR, KJIND_NONE);
       },
       Failed(KJRC_INDEX_ERROR), "3=1"},
      {"deleting a system item", KJCBO_NONE, [](KJHBAG h) { return DeleteItem(h, KJIASY_COMMAND, 0); },
       Failed(KJRC_SELECTOR_OUT_OF_RANGE), ""},
      {"deleting the first item of all, a system item", KJCBO_NONE,
       [](KJHBAG h) { return DeleteItem(h, KJSEL_ANY_SELECTOR, 0); }, Failed(KJRC_SYSTEM_ITEM_NOT_DELETABLE), ""},
      {"deleting every item of a selector", KJCBO_NONE,
       [](KJHBAG h) {
         AddInteger(h, 3, 1);
         AddInteger(h, 4, 2);
         AddInteger(h, 3, 3);
         return DeleteItem(h, 3, KJIND_ALL);
       },
       kOk, "4=2"},
      {"truncating three user items to one", KJCBO_NONE,
       [](KJHBAG h) {
         AddInteger(h, 3, 1);
         // The system item is changed between the adds to show that truncation counts and removes
         // user items only: the 13 is still there when 4=2 and 5=3 are gone.
         SetInteger(h, KJIASY_COMMAND, 0, 13);
         AddInteger(h, 4, 2);
         AddInteger(h, 5, 3);
         return Truncate(h, 1);
       },
       kOk, "-3=13 3=1"},
      {"truncating three user items to four", KJCBO_NONE,
       [](KJHBAG h) {
         AddInteger(h, 3, 1);
         AddInteger(h, 4, 2);
         AddInteger(h, 5, 3);
         // Truncation can't extend a bag: 4 is more than the 3 user items held, and the refusal
         // removes nothing.
         return Truncate(h, 4);
       },
       Failed(KJRC_ITEM_COUNT_ERROR), "3=1 4=2 5=3"},
      {"truncating to a negative count", KJCBO_NONE, [](KJHBAG h) { return Truncate(h, -1); },
       Failed(KJRC_ITEM_COUNT_ERROR), ""},
      {"an inquiry in a bag that is not an administration bag", KJCBO_NONE,
       [](KJHBAG h) { return AddInquiry(h, KJIA_Q_TYPE); }, Failed(KJRC_BAG_WRONG_TYPE), ""},
      {"an inquiry in an administration bag", KJCBO_ADMIN_BAG, [](KJHBAG h) { return AddInquiry(h, KJIA_Q_TYPE); },
       kOk, "1074=20"},
      {"an inquiry of a selector beyond the string range", KJCBO_ADMIN_BAG,
       [](KJHBAG h) { return AddInquiry(h, 4001); }, Failed(KJRC_SELECTOR_OUT_OF_RANGE), ""},
      {"clearing brings back the system items of a new bag", KJCBO_NONE,
       [](KJHBAG h) {
         // One user item and two system items are changed first, so that an empty remainder proves
         // that clearing both removes items and resets the values of the system items.
         AddInteger(h, 3, 1);
         SetInteger(h, KJIASY_CODED_CHAR_SET_ID, 0, 850);
         SetInteger(h, KJIASY_CONTROL, 0, 0);
         return Clear(h);
       },
       kOk, ""},
  };
  for (const Row &row : rows) {
    // Every row gets a bag of its own, so no row depends on what an earlier one left behind.
    const KJHBAG h = Create(row.options);
    EXPECT_EQ(row.operation(h), row.expected) << row.what;
    const std::string fresh = row.options == KJCBO_ADMIN_BAG ? kAdminSystemItems : kUserSystemItems;
    // System items that still have their first values drop out of the comparison, so an empty
    // string means the bag looks like new. A system item that had vanished would not show here,
    // which is why the next check counts that there are still 8.
    const std::string remaining = ChangedItems(Items(h), fresh);
    EXPECT_EQ(remaining, row.items) << row.what;
    EXPECT_EQ(Count(h, KJSEL_ANY_SYSTEM_SELECTOR), 8) << row.what;
  }
}

TEST_F(BagItems, TheFortyFirstItemGrowsTheVectorAndKeepsEveryItemInOrder) {
  const KJHBAG h = Create(KJCBO_NONE);
  // This pointer is used through the whole test, so the vector itself must stay at its address
  // while the bag lives. Growth may change only its capacity and the block that holds the items.
  const zaiVECTOR *items = zaiBagFromHandle(h)->Items;
  // 8 system items and these 32 fill the first capacity of 40 exactly, and a full vector has not
  // grown yet.
  for (int32_t i = 0; i < 32; ++i) ASSERT_EQ(AddInteger(h, 100 + i, i), kOk);
  EXPECT_EQ(items->Count, 40);
  EXPECT_EQ(items->Capacity, 40);
  // The 41st item doesn't fit, and the capacity doubles from 40 to 80.
  ASSERT_EQ(AddInteger(h, 200, 41), kOk);
  EXPECT_EQ(items->Capacity, 80);
  EXPECT_EQ(items->Count, 41);
  EXPECT_EQ(InquireInteger(h, KJSEL_ANY_SELECTOR, 0), std::make_pair(kOk, 0));  // -8 of options 0
  for (int32_t i = 0; i < 32; ++i)
    EXPECT_EQ(InquireInteger(h, KJSEL_ANY_SELECTOR, 8 + i), std::make_pair(kOk, i)) << i;
  // The 8 system items and the 32 integers stand before it, so the item that caused the growth is
  // at index 40.
  EXPECT_EQ(InquireInteger(h, KJSEL_ANY_SELECTOR, 40), std::make_pair(kOk, 41));
  // Strings survive the copy into the grown block; removal keeps the capacity.
  for (int32_t i = 0; i < 50; ++i) ASSERT_EQ(SetString(h, 2000 + i, KJIND_ALL, "S" + std::to_string(i)), kOk);
  // None of these selectors was present, so each KJIND_ALL replacement added an item. 41 and 50
  // make 91, which is more than 80, so the capacity doubled once more.
  EXPECT_EQ(items->Capacity, 160);
  EXPECT_EQ(Truncate(h, 0), kOk);
  // Truncating to no user items leaves the 8 system items.
  EXPECT_EQ(items->Count, 8);
  EXPECT_EQ(items->Capacity, 160);
}

TEST_F(BagItems, DeletedStaleAndMadeUpHandlesNameNoBag) {
  KJHBAG h = Create(KJCBO_NONE);
  // Deleting overwrites h, so the old value is kept here for the later checks. It also stays in
  // bags_, where TearDown passes over a handle that names no bag.
  const KJHBAG old = h;
  Result r;
  zaiKJDeleteBag(&h, &r.cc, &r.rc);
  EXPECT_EQ(r, kOk);
  EXPECT_EQ(h, KJHB_UNUSABLE_HBAG);
  // The slot goes to the next bag with a new generation: the old value still names nothing.
  const KJHBAG next = Create(KJCBO_NONE);
  EXPECT_NE(next, old);
  EXPECT_EQ(AddInteger(next, 1, 1), kOk);
  for (KJHBAG bad : {h, old, KJHB_NONE, KJHBAG{0}, KJHBAG{12345}, KJHBAG{0x7FFFFFFF}, KJHBAG{INT32_MIN}}) {
    EXPECT_EQ(AddInteger(bad, 1, 1), Failed(KJRC_HBAG_ERROR)) << bad;
    EXPECT_EQ(InquireInteger(bad, KJIASY_TYPE, 0).first, Failed(KJRC_HBAG_ERROR)) << bad;
    EXPECT_EQ(Clear(bad), Failed(KJRC_HBAG_ERROR)) << bad;
    // The delete operation writes to the handle it is given. A refused delete must leave the value
    // as it was, which is checked on the copy.
    KJHBAG copy = bad;
    zaiKJDeleteBag(&copy, &r.cc, &r.rc);
    EXPECT_EQ(r, Failed(KJRC_HBAG_ERROR)) << bad;
    EXPECT_EQ(copy, bad);
  }
  zaiKJDeleteBag(nullptr, &r.cc, &r.rc);
  EXPECT_EQ(r, Failed(KJRC_HBAG_ERROR));
  // A stale handle stays refused however often its slot is given out again.
  for (int i = 0; i < 3000; ++i) {
    KJHBAG t = 0;
    // Created directly and deleted in the same round, so the loop doesn't fill bags_ with
    // thousands of dead handles.
    zaiKJCreateBag(KJCBO_NONE, &t, &r.cc, &r.rc);
    ASSERT_EQ(r, kOk);
    ASSERT_NE(t, old);
    zaiKJDeleteBag(&t, &r.cc, &r.rc);
  }
  EXPECT_EQ(AddInteger(old, 1, 1), Failed(KJRC_HBAG_ERROR));
}

// Each bag belongs to one thread, but the handle table is the process's: while
// one thread makes and deletes bags by the thousand (the table growing under
// the others' lookups), the others each keep finding their own bag.
TEST_F(BagItems, ThreadsMakingBagsAtOnceEachFindTheirOwn) {
  constexpr int kReaders = 3, kMade = 20000;
  std::atomic<bool> done{false};
  // Each reader writes to its own element only, and the main thread reads them after the joins, so
  // the counters need no lock.
  std::vector<int> wrong(kReaders, 0);
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    // The thread number is captured by value because the loop variable moves on while the thread
    // runs. The flag and the counters are shared and outlive the threads, which are joined before
    // the test ends.
    readers.emplace_back([t, &wrong, &done] {
      KJHBAG own = KJHB_NONE;
      Result r;
      // Create can't be used here: it appends to bags_, which all threads would then change at
      // once. The reader therefore deletes its bag itself.
      zaiKJCreateBag(KJCBO_NONE, &own, &r.cc, &r.rc);
      // Each reader stores a different number, 1000, 1001 or 1002, so a lookup that led to another
      // reader's bag would show as a wrong value.
      AddInteger(own, 1, 1000 + t);
      while (!done.load())
        if (InquireInteger(own, 1, 0) != std::make_pair(kOk, 1000 + t)) ++wrong[static_cast<size_t>(t)];
      zaiKJDeleteBag(&own, &r.cc, &r.rc);
    });
  }
  std::vector<KJHBAG> made(kMade, KJHB_NONE);
  // Failures are counted and checked after the joins. An ASSERT in these loops could leave the
  // test while the readers still run, and destroying a joinable thread ends the process.
  int madeWrong = 0;
  for (KJHBAG &h : made) {
    Result r;
    zaiKJCreateBag(KJCBO_NONE, &h, &r.cc, &r.rc);
    if (r.cc != 0) ++madeWrong;
  }
  // Deleting starts only after all 20000 bags exist, so the table must hold them all at the same
  // time, next to the readers' own.
  for (KJHBAG &h : made) {
    Result r;
    zaiKJDeleteBag(&h, &r.cc, &r.rc);
    if (r.cc != 0) ++madeWrong;
  }
  // Must come before the joins, because the readers loop until they see it.
  done = true;
  for (std::thread &thread : readers) thread.join();
  EXPECT_EQ(madeWrong, 0);
  for (int t = 0; t < kReaders; ++t) EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t;
}

TEST_F(BagItems, DeletingABagDeletesItsNestedBagsDepthFirst) {
  DataBag *outer = nullptr, *middle = nullptr, *inner = nullptr;
  Result r;
  zaiCreateBag(KJCBO_NONE, &outer, &r.cc, &r.rc);
  zaiCreateBag(KJCBO_NONE, &middle, &r.cc, &r.rc);
  zaiCreateBag(KJCBO_NONE, &inner, &r.cc, &r.rc);
  ASSERT_EQ(r, kOk);
  // The internal forms take bag pointers instead of handles. The bags are filled and nested from
  // the inside out: the string into inner, inner into middle, middle into outer.
  zaiAddString(inner, 3000, 4, "LEAF", 0, &r.cc, &r.rc);
  zaiAddBag(middle, KJHA_BAG_HANDLE, inner, &r.cc, &r.rc);
  zaiAddBag(outer, KJHA_BAG_HANDLE, middle, &r.cc, &r.rc);
  ASSERT_EQ(r, kOk);
  // The handles are copied while the bags exist, because the pointers can't be used once the
  // deletion below has freed the storage.
  KJHBAG h = outer->Handle;
  const KJHBAG m = middle->Handle, i = inner->Handle;
  KJHBAG nested = 0;
  zaiKJInquireBag(h, KJHA_BAG_HANDLE, 0, &nested, &r.cc, &r.rc);
  EXPECT_EQ(r, kOk);
  // Inquiring a nested bag gives the handle of that very bag and not of a copy, so it becomes
  // stale when the outer bag is deleted.
  EXPECT_EQ(nested, m);
  EXPECT_EQ(Items(h), std::string(kUserSystemItems) + " 4001=bag");
  // Only the outer handle is passed. Both bags below it must go with it, as no other call in this
  // test deletes them.
  zaiKJDeleteBag(&h, &r.cc, &r.rc);
  EXPECT_EQ(r, kOk);
  // All three are gone (and their storage freed: the sanitizer build finds a leak).
  for (KJHBAG gone : {m, i}) EXPECT_EQ(zaiBagFromHandle(gone), nullptr);
  EXPECT_EQ(InquireInteger(i, KJIASY_TYPE, 0).first, Failed(KJRC_HBAG_ERROR));
}

TEST_F(BagItems, SystemBagsFromAResponseCanBeReadButNotChanged) {
  const KJHBAG response = Create(KJCBO_ADMIN_BAG);
  const KJHBAG reply = CreateSystemBag();
  DataBag *replyBag = zaiBagFromHandle(reply);
  Result r;
  // The internal add works on the bag pointer and isn't subject to the refusal that the public
  // form gives for a system bag, which is how the reply gets its content.
  zaiAddInteger(replyBag, KJIA_Q_TYPE, KJQT_LOCAL, &r.cc, &r.rc);
  zaiAddBag(zaiBagFromHandle(response), KJHA_BAG_HANDLE, replyBag, &r.cc, &r.rc);
  ASSERT_EQ(r, kOk);
  // This removes the right handle because the reply was created last. A bag created in between
  // would be dropped in its place.
  bags_.pop_back();  // the response bag owns it now
  KJHBAG got = 0;
  zaiKJInquireBag(response, KJHA_BAG_HANDLE, KJIND_NONE, &got, &r.cc, &r.rc);
  ASSERT_EQ(r, kOk);
  EXPECT_EQ(got, reply);
  // The first item shows the options the bag was made with, 40, and the last the integer added
  // above. Reading is open to programs on a system bag.
  EXPECT_EQ(Items(got), "-8=40 -2=8 -1=0 -3=0 -4=1 -5=1 -6=0 -7=0 20=1");
  zaiKJDeleteBag(&got, &r.cc, &r.rc);
  EXPECT_EQ(r, Failed(KJRC_SYSTEM_BAG_NOT_DELETABLE));
  EXPECT_EQ(got, reply);
  // The arguments of these four calls would be accepted for a bag made by the program, so the
  // refusals come from the kind of bag alone.
  EXPECT_EQ(Clear(got), Failed(KJRC_SYSTEM_BAG_NOT_ALTERABLE));
  EXPECT_EQ(AddInteger(got, 1, 1), Failed(KJRC_SYSTEM_BAG_NOT_ALTERABLE));
  EXPECT_EQ(SetInteger(got, KJIASY_COMMAND, 0, 1), Failed(KJRC_SYSTEM_BAG_NOT_ALTERABLE));
  EXPECT_EQ(Truncate(got, 0), Failed(KJRC_SYSTEM_BAG_NOT_ALTERABLE));
  // Nor may the program take it out of the response bag; clearing that one deletes it.
  EXPECT_EQ(DeleteItem(response, KJHA_BAG_HANDLE, 0), Failed(KJRC_SYSTEM_ITEM_NOT_DELETABLE));
  // Clearing is allowed because the response bag was made by the program. It deletes the nested
  // system bag on the way, which the program could neither delete nor take out itself, and the
  // handle in got then names nothing.
  EXPECT_EQ(Clear(response), kOk);
  EXPECT_EQ(zaiBagFromHandle(reply), nullptr);
  EXPECT_EQ(Items(response), kAdminSystemItems);
}

}  // namespace
