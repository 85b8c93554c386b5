// Whole bags as messages through the exported entry points of libkjm: the
// exact bytes a bag becomes (order, lists, required parameters, inquiries),
// bags read back from buffers, pad and trim, the argument trace, and the 22
// names libkjm exports.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bag_fixture.h"
#include "common_services.h"
#include "control_blocks.h"
#include "kjmbag.h"
#include "trace.h"

namespace {

using namespace kjaitest;

// The bytes of a message, built word by word.
struct Bytes {
  // Grows with each call. The builders return the object itself, so a whole message can be written
  // as one chained expression ending in .b.
  std::string b;
  // Copies the four bytes as they lie in memory, so the expected words have the byte order of the
  // machine the test runs on.
  Bytes &W(int32_t v) {
    b.append(reinterpret_cast<const char *>(&v), 4);
    return *this;
  }
  Bytes &Ws(std::initializer_list<int32_t> vs) {
    for (int32_t v : vs) W(v);
    return *this;
  }
  // Fills with NULs up to exactly the size given. A string longer than that would be cut, so
  // callers pass a size already rounded up.
  Bytes &S(const std::string &s, size_t to) {
    std::string padded = s;
    padded.resize(to, '\0');
    b += padded;
    return *this;
  }
  // Nine words, 36 bytes. The second word is the header's own length, the fourth the command and
  // the last the number of structures that follow, where a list counts as one structure whatever
  // it holds.
  Bytes &Header(int32_t type, int32_t command, int32_t count) {
    return Ws({type, 36, 1, command, 1, 1, 0, 0, count});
  }
  // The structure length covers the padding but the last word keeps the real string length.
  // "QNAME" has 5 bytes, is padded to 8 and gives a structure of 28 bytes with string length 5. A
  // string whose length is already a multiple of 4 gets no padding at all.
  Bytes &Str(int32_t parameter, const std::string &s) {
    const int32_t padded = static_cast<int32_t>((s.size() + 3) & ~size_t{3});
    Ws({KJCFT_STRING, 20 + padded, parameter, 0, static_cast<int32_t>(s.size())});
    return S(s, static_cast<size_t>(padded));
  }
  Bytes &Int(int32_t parameter, int32_t value) { return Ws({KJCFT_INTEGER, 16, parameter, value}); }
  // Four fixed words, then one word a value: {10, 30} makes a structure of 16 + 8 = 24 bytes with
  // count 2.
  Bytes &IntList(int32_t parameter, std::initializer_list<int32_t> values) {
    Ws({KJCFT_INTEGER_LIST, 16 + 4 * static_cast<int32_t>(values.size()), parameter,
        static_cast<int32_t>(values.size())});
    return Ws(values);
  }
};

// Puts a blank after every fourth byte, so a failed comparison prints words that can be matched
// against the builder calls.
std::string Hex(const std::string &s) {
  std::string out;
  char two[4];
  for (size_t i = 0; i < s.size(); ++i) {
    // The cast matters where char is signed: a byte such as 0xff would otherwise be widened to a
    // negative int and print as more than two digits.
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(s[i]));
    out += two;
    if (i % 4 == 3) out += ' ';
  }
  return out;
}

// Makes its bags through the exported calls, as a program would, and records the handles in bags_.
// A bag that becomes part of another must be taken out of that list again, because the outer bag
// then deletes it.
class BagMessages : public BagTest {
 protected:
  KJHBAG Public(int32_t options) {
    KJHBAG h = KJHB_UNUSABLE_HBAG;
    Result r;
    kjCreateBag(options, &h, &r.cc, &r.rc);
    // EXPECT and not ASSERT, since the fatal form cannot be used in a function that returns a
    // value.
    EXPECT_EQ(r, kOk);
    bags_.push_back(h);
    return h;
  }
  // The message a bag becomes, or the failure.
  Result Write(KJHBAG bag, std::string *out, int32_t room = 1 << 16) {
    // The filler is not zero, so padding or reserved words that the write failed to set would show
    // up as 55 in the comparison instead of passing for NULs.
    std::string buffer(static_cast<size_t>(room), '\x55');
    int32_t length = -1;
    Result r;
    kjBagToBuffer(KJHB_NONE, bag, room, buffer.data(), &length, &r.cc, &r.rc);
    // On failure the caller's string is left untouched. If a successful call did not set the
    // length, the -1 would turn into the largest size_t and the whole buffer would be returned,
    // which no expected message matches.
    if (r == kOk) *out = buffer.substr(0, static_cast<size_t>(length));
    return r;
  }
};

void Add(KJHBAG bag, int32_t selector, int32_t value) {
  Result r;
  kjAddInteger(bag, selector, value, &r.cc, &r.rc);
  EXPECT_EQ(r, kOk) << selector;
}
void Add(KJHBAG bag, int32_t selector, const char *value) {
  Result r;
  // Length -1 stands for a string ended by its NUL, so "QNAME" is stored with length 5.
  kjAddString(bag, selector, -1, value, &r.cc, &r.rc);
  EXPECT_EQ(r, kOk) << selector;
}
void Inquiry(KJHBAG bag, int32_t selector) {
  Result r;
  kjAddInquiry(bag, selector, &r.cc, &r.rc);
  EXPECT_EQ(r, kOk) << selector;
}
void Command(KJHBAG bag, int32_t command) {
  Result r;
  // The command is a system item the bag already has, so it is set at index 0 and not added. It
  // comes out as the fourth word of the header and decides which parameters are required and moved
  // to the front.
  kjSetInteger(bag, KJIASY_COMMAND, 0, command, &r.cc, &r.rc);
  EXPECT_EQ(r, kOk);
}

// Each row fills a fresh bag, writes it and compares the result or the exact bytes. Rows that
// succeed are then written a second time and taken through a buffer into another bag.
TEST_F(BagMessages, ABagBecomesItsStructuresInTheOrderAndFormItsOptionsAndCommandAsk) {
  constexpr int32_t kList = KJCBO_LIST_FORM_ALLOWED, kReorder = KJCBO_LIST_FORM_ALLOWED | KJCBO_REORDER_AS_REQUIRED;
  struct Row {
    const char *what;
    int32_t options;
    std::function<void(KJHBAG)> fill;
    Result result;
    std::string bytes;  // for a bag that is written
  };
  const std::vector<Row> rows = {
      {"one string of a selector: a single structure", kList, [](KJHBAG b) { Add(b, 2016, "QNAME"); }, kOk,
       Bytes().Header(KJCFT_USER, 0, 1).Str(2016, "QNAME").b},
      {"two in a row: one list, each value as long as the longest", kList,
       [](KJHBAG b) {
         // The values lie at a stride of 3, the longest length: "A" takes two NULs, then "BCD"
         // follows. These 6 bytes are padded to 8 as a whole, so the structure is 24 + 8 = 32
         // bytes long.
         Add(b, 2016, "A");
         Add(b, 2016, "BCD");
       },
       kOk, Bytes().Header(KJCFT_USER, 0, 1).Ws({KJCFT_STRING_LIST, 32, 2016, 0, 2, 3}).S(std::string("A\0\0BCD", 6), 8).b},
      {"integers 5, 6, 5 without reordering: three singles", kList,
       [](KJHBAG b) {
         // The 6 between them ends the run of 5, and without reordering only neighbours can share
         // a list, so the header counts 3 structures.
         Add(b, 5, 10);
         Add(b, 6, 20);
         Add(b, 5, 30);
       },
       kOk, Bytes().Header(KJCFT_USER, 0, 3).Int(5, 10).Int(6, 20).Int(5, 30).b},
      {"integers 5, 6, 5 with reordering: the list of 5, then 6", kReorder,
       [](KJHBAG b) {
         // Reordering pulls the later 5 up to the first one. The values keep their bag order, 10
         // before 30, and the count falls from 3 to 2.
         Add(b, 5, 10);
         Add(b, 6, 20);
         Add(b, 5, 30);
       },
       kOk, Bytes().Header(KJCFT_USER, 0, 2).IntList(5, {10, 30}).Int(6, 20).b},
      {"integers 5, 5 in a row without reordering: one list", kList,
       [](KJHBAG b) {
         // Being neighbours is enough for a list; the reordering option is not needed here.
         Add(b, 5, 10);
         Add(b, 5, 30);
         Add(b, 6, 20);
       },
       kOk, Bytes().Header(KJCFT_USER, 0, 2).IntList(5, {10, 30}).Int(6, 20).b},
      {"no list form: every item a single structure, even in a row", KJCBO_NONE,
       [](KJHBAG b) {
         Add(b, 2016, "A");
         Add(b, 2016, "BCD");
       },
       kOk, Bytes().Header(KJCFT_USER, 0, 2).Str(2016, "A").Str(2016, "BCD").b},
      {"inquire queue: the name first, inquiries as the queue attribute list", KJCBO_ADMIN_BAG,
       [](KJHBAG b) {
         // The name is added between the two inquiries on purpose. It must still come out first,
         // and 3 and 7 must meet in one list under selector 1002, though neither was added under
         // that selector.
         Command(b, KJCMD_INQUIRE_Q);
         Inquiry(b, 3);
         Add(b, KJCA_Q_NAME, "Q*");
         Inquiry(b, 7);
       },
       kOk, Bytes().Header(KJCFT_COMMAND, 13, 2).Str(2016, "Q*").IntList(1002, {3, 7}).b},
      {"inquiries and a direct item of the attribute list join one list", KJCBO_ADMIN_BAG,
       [](KJHBAG b) {
         // The item added directly under 1002 follows the inquiry in the bag, so its value 20
         // comes after 3 in the shared list.
         Command(b, KJCMD_INQUIRE_Q);
         Add(b, KJCA_Q_NAME, "Q*");
         Inquiry(b, 3);
         Add(b, 1002, 20);
       },
       kOk, Bytes().Header(KJCFT_COMMAND, 13, 2).Str(2016, "Q*").IntList(1002, {3, 20}).b},
      {"inquiries for a command that inquires nothing", KJCBO_ADMIN_BAG,
       [](KJHBAG b) {
         // The name is supplied so that the inquiry is what makes the write fail: command 9 has no
         // attribute list to put it in.
         Command(b, 9);
         Add(b, KJCA_Q_NAME, "Q");
         Inquiry(b, 3);
       },
       Failed(KJRC_INQUIRY_COMMAND_ERROR), ""},
      {"change channel without its channel type", KJCBO_ADMIN_BAG,
       [](KJHBAG b) {
         Command(b, 21);
         Add(b, 3501, "CHL");
       },
       Failed(KJRC_PARAMETER_MISSING), ""},
      {"create queue with its name twice", KJCBO_ADMIN_BAG,
       [](KJHBAG b) {
         // Name and type are both present, so nothing is missing and the duplicate name alone is
         // the reason for the failure.
         Command(b, KJCMD_CREATE_Q);
         Add(b, KJCA_Q_NAME, "Q");
         Add(b, KJCA_Q_NAME, "R");
         Add(b, KJIA_Q_TYPE, 1);
       },
       Failed(KJRC_SELECTOR_NOT_UNIQUE), ""},
      {"create queue: name and type first, in that order", KJCBO_ADMIN_BAG,
       [](KJHBAG b) {
         // The items go in exactly backwards. The two required ones are moved to the front in the
         // command's order, and the optional 15 follows.
         Command(b, KJCMD_CREATE_Q);
         Add(b, 15, 5000);
         Add(b, KJIA_Q_TYPE, 1);
         Add(b, KJCA_Q_NAME, "Q");
       },
       kOk, Bytes().Header(KJCFT_COMMAND, 11, 3).Str(2016, "Q").Int(20, 1).Int(15, 5000).b},
      {"resume in a cluster without a cluster name: the namelist first", KJCBO_ADMIN_BAG,
       [](KJHBAG b) {
         // Command 71 accepts either 2029 or 2030 as its required parameter. With 2030 alone, that
         // one is moved ahead of the 15 added before it.
         Command(b, 71);
         Add(b, 15, 1);
         Add(b, 2030, "NL");
       },
       kOk, Bytes().Header(KJCFT_COMMAND, 71, 2).Str(2030, "NL").Int(15, 1).b},
      {"resume in a cluster with both: only the cluster name first", KJCBO_ADMIN_BAG,
       [](KJHBAG b) {
         // Once 2029 is there it fills the requirement, so 2030 counts as an ordinary item and
         // keeps its place behind 15.
         Command(b, 71);
         Add(b, 15, 1);
         Add(b, 2030, "NL");
         Add(b, 2029, "CL");
       },
       kOk, Bytes().Header(KJCFT_COMMAND, 71, 3).Str(2029, "CL").Int(15, 1).Str(2030, "NL").b},
      {"resume in a cluster with neither", KJCBO_ADMIN_BAG, [](KJHBAG b) { Command(b, 71); },
       Failed(KJRC_PARAMETER_MISSING), ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const KJHBAG bag = Public(row.options);
    row.fill(bag);
    std::string written;
    EXPECT_EQ(Write(bag, &written), row.result);
    // A failing row has no bytes to compare and nothing to read back.
    if (row.result != kOk) continue;
    EXPECT_EQ(Hex(written), Hex(row.bytes));
    // Writing leaves the bag as it was: a second write gives the same bytes.
    std::string twice;
    EXPECT_EQ(Write(bag, &twice), kOk);
    EXPECT_EQ(twice, written);
    // What was written reads back into a bag of the same options that writes it again unchanged.
    const KJHBAG back = Public(row.options);
    Result r;
    kjBufferToBag(KJHB_NONE, static_cast<int32_t>(written.size()), written.data(), back, &r.cc, &r.rc);
    EXPECT_EQ(r, kOk);
    std::string again;
    EXPECT_EQ(Write(back, &again), kOk);
    EXPECT_EQ(Hex(again), Hex(written));
  }
}

TEST_F(BagMessages, ANestedBagIsNeverWritten) {
  const KJHBAG bag = Public(KJCBO_NONE);
  DataBag *outer = zaiBagFromHandle(bag);
  // CreateInternal puts the new bag at the end of bags_, which is why the next line can remove it
  // with pop_back.
  DataBag *inner = CreateInternal(KJCBO_NONE);
  bags_.pop_back();  // deleted with the outer bag
  Result r;
  // From here on the outer bag owns the inner one. The add itself succeeds; only writing the bag
  // is refused.
  zaiAddBag(outer, 4001, inner, &r.cc, &r.rc);
  ASSERT_EQ(r, kOk);
  std::string written;
  EXPECT_EQ(Write(bag, &written), Failed(KJRC_NESTED_BAG_NOT_SUPPORTED));
}

// A bag of more items than a write keeps in its frame: lists gathered from anywhere, every item once.
TEST_F(BagMessages, ALargeBagIsWrittenWithEveryItemOnceAndReadsBack) {
  const KJHBAG bag = Public(KJCBO_LIST_FORM_ALLOWED | KJCBO_REORDER_AS_REQUIRED);
  for (int i = 0; i < 300; ++i) {
    // Three selectors alternate for 300 rounds, so no two neighbours share a selector and each
    // list has to be gathered across all 900 items.
    Add(bag, 7, i);
    Add(bag, 2001, i % 2 == 0 ? "EVEN" : "ODD");
    Add(bag, 8, -i);
  }
  std::string written;
  ASSERT_EQ(Write(bag, &written), kOk);
  // This bag does not allow lists itself. Reading still accepts them and makes a separate item of
  // each value, which lets the count below come to 900.
  const KJHBAG back = Public(KJCBO_NONE);
  Result r;
  kjBufferToBag(KJHB_NONE, static_cast<int32_t>(written.size()), written.data(), back, &r.cc, &r.rc);
  ASSERT_EQ(r, kOk);
  int32_t n = 0;
  kjCountItems(back, KJSEL_ANY_USER_SELECTOR, &n, &r.cc, &r.rc);
  EXPECT_EQ(n, 900);
  // Three lists, each in bag order: 7 first, then 2001 (of the longest length, 4), then 8.
  int32_t first = -1, last = -1, sel = 0, type = 0;
  kjInquireInteger(back, 7, 0, &first, &r.cc, &r.rc);
  kjInquireInteger(back, 7, 299, &last, &r.cc, &r.rc);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(last, 299);
  // User items are numbered from 0 across all selectors: 0 to 299 are selector 7, 300 to 599 are
  // 2001 and 600 to 899 are 8.
  kjInquireItemInfo(back, KJSEL_ANY_USER_SELECTOR, 300, &sel, &type, &r.cc, &r.rc);
  EXPECT_EQ(sel, 2001);
  kjInquireItemInfo(back, KJSEL_ANY_USER_SELECTOR, 600, &sel, &type, &r.cc, &r.rc);
  EXPECT_EQ(sel, 8);
  char text[8] = {};
  int32_t length = 0;
  // Index 1 is the value from round 1, "ODD". The list has one length for all its values, so it
  // comes back with length 4 and a NUL at its end.
  kjInquireString(back, 2001, 1, sizeof text, text, &length, nullptr, &r.cc, &r.rc);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(std::string(text, 4), std::string("ODD\0", 4));
  // One header and three lists: 36 + 1216 + 1224 + 1216 = 3692 bytes. A string list has 24 fixed
  // bytes against 16 for integers, and 300 strings of 4 bytes need no padding.
  EXPECT_EQ(written.size(), 36u + (16 + 4 * 300) + (24 + 4 * 300) + (16 + 4 * 300));
}

TEST_F(BagMessages, BuffersAreCheckedAndAShortOneIsToldTheLengthNeeded) {
  const KJHBAG bag = Public(KJCBO_NONE);
  Add(bag, 2001, "ABCDEFGH");
  Result r;
  // Too short: nothing past the buffer, and the length the message needs.
  char small[10 + 4];
  // The call is told of 10 bytes; the 4 behind them are a guard that must keep its filler.
  std::memset(small, 'u', sizeof small);
  int32_t length = 0;
  kjBagToBuffer(KJHB_NONE, bag, 10, small, &length, &r.cc, &r.rc);
  EXPECT_EQ(r, Failed(KJRC_BUFFER_LENGTH_ERROR));
  // The header takes 36 bytes and the string structure 20 + 8 = 28, so 64 are needed.
  EXPECT_EQ(length, 36 + 28);
  // Not even the 10 bytes that were offered are touched: the message is written whole or not at
  // all.
  EXPECT_EQ(std::string(small, sizeof small), std::string(sizeof small, 'u'));

  // A buffer of 20 bytes is no message: the bag is left cleared.
  std::string message(20, '\0');
  kjBufferToBag(KJHB_NONE, 20, message.data(), bag, &r.cc, &r.rc);
  EXPECT_EQ(r, Failed(KJRC_BAG_CONVERSION_ERROR));
  // The string added at the start is gone although the read failed, so a caller cannot count on
  // the old content after a conversion error. The eight system items remain.
  EXPECT_EQ(Count(bag, KJSEL_ANY_USER_SELECTOR), 0);
  EXPECT_EQ(Count(bag, KJSEL_ANY_SYSTEM_SELECTOR), 8);

  // The argument checks, in their order.
  void *page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // A page that can be read but not written: the call has to answer with a reason code and not
  // fault on it.
  ASSERT_NE(page, MAP_FAILED);
  // A perfectly valid bag, still refused, because these calls take only KJHB_NONE in the options
  // position.
  const KJHBAG options = Public(KJCBO_NONE);
  char buffer[64];
  struct Row {
    const char *what;
    std::function<void(Result *)> call;
    Result result;
  };
  // The bag is empty by now and needs 36 bytes, so a buffer of 64 is ample and each row fails for
  // its one bad argument alone.
  const std::vector<Row> rows = {
      {"to buffer: an options bag", [&](Result *x) { kjBagToBuffer(options, bag, 64, buffer, &length, &x->cc, &x->rc); },
       Failed(KJRC_OPTIONS_ERROR)},
      {"to buffer: a buffer that cannot be written",
       [&](Result *x) { kjBagToBuffer(KJHB_NONE, bag, 64, page, &length, &x->cc, &x->rc); }, Failed(KJRC_BUFFER_ERROR)},
      {"to buffer: no data length",
       [&](Result *x) { kjBagToBuffer(KJHB_NONE, bag, 64, buffer, nullptr, &x->cc, &x->rc); },
       Failed(KJRC_DATA_LENGTH_ERROR)},
      {"to buffer: no bag",
       [&](Result *x) { kjBagToBuffer(KJHB_NONE, KJHB_NONE, 64, buffer, &length, &x->cc, &x->rc); },
       Failed(KJRC_HBAG_ERROR)},
      {"to buffer: length 0 and no buffer, the length needed",
       [&](Result *x) { kjBagToBuffer(KJHB_NONE, bag, 0, nullptr, &length, &x->cc, &x->rc); },
       Failed(KJRC_BUFFER_LENGTH_ERROR)},
      {"from buffer: an options bag",
       [&](Result *x) { kjBufferToBag(options, 36, buffer, bag, &x->cc, &x->rc); }, Failed(KJRC_OPTIONS_ERROR)},
      {"from buffer: a negative length", [&](Result *x) { kjBufferToBag(KJHB_NONE, -1, buffer, bag, &x->cc, &x->rc); },
       Failed(KJRC_BUFFER_LENGTH_ERROR)},
      {"from buffer: a buffer that cannot be read",
       [&](Result *x) { kjBufferToBag(KJHB_NONE, 36, nullptr, bag, &x->cc, &x->rc); }, Failed(KJRC_BUFFER_ERROR)},
      {"from buffer: no bag", [&](Result *x) { kjBufferToBag(KJHB_NONE, 36, buffer, 12345, &x->cc, &x->rc); },
       Failed(KJRC_HBAG_ERROR)},
  };
  for (const Row &row : rows) {
    Result x;
    row.call(&x);
    EXPECT_EQ(x, row.result) << row.what;
  }
  // The length held 64 from the short write above, so 36 shows that it was set anew while the rows
  // ran, even though every one of them failed.
  EXPECT_EQ(length, 36);  // the empty bag's header alone
  munmap(page, 4096);
}

TEST_F(BagMessages, PadAndTrimMoveBetweenCStringsAndBlankPaddedFields) {
  struct Row {
    const char *string;  // null: no string
    int32_t length;
    bool buffer;
    Result result;
    std::string bytes;
  };
  // Truncation is only a warning, completion code 1, and the part that fits is still delivered. A
  // missing string pads like an empty one, and a missing buffer is accepted as long as the length
  // is 0.
  const Row pads[] = {
      {"ABC", 8, true, kOk, "ABC     "},
      {"ABC", 2, true, {1, KJRC_STRING_TRUNCATED}, "AB"},
      {nullptr, 4, true, kOk, "    "},
      {"", 3, true, kOk, "   "},
      {nullptr, 0, false, kOk, ""},
      {"", 0, false, kOk, ""},
      {"ABC", 0, false, {1, KJRC_STRING_TRUNCATED}, ""},
      {"ABC", -1, true, Failed(KJRC_BUFFER_LENGTH_ERROR), ""},
      {"ABC", 4, false, Failed(KJRC_BUFFER_ERROR), ""},
  };
  for (const Row &row : pads) {
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    Result r;
    kjPad(row.string, row.length, row.buffer ? buffer : nullptr, &r.cc, &r.rc);
    EXPECT_EQ(r, row.result) << (row.string ? row.string : "(null)") << " into " << row.length;
    // Warnings are checked for their bytes too; only completion code 2 leaves nothing to compare.
    if (r.cc != 2 && row.buffer) {
      EXPECT_EQ(std::string(buffer, row.bytes.size()), row.bytes);
      // The longest row fills 8 of the 16 bytes, so the byte behind the field is always inside the
      // buffer and must still hold its filler.
      EXPECT_EQ(buffer[row.bytes.size()], 'x') << "no NUL is written";
    }
  }
  // An unreadable string.
  void *page = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  char *area = static_cast<char *>(page);
  // Closes the second page, so area + 4096 is an exact border: the byte before it is usable, the
  // byte at it is not. The address must lie on a page boundary, so this relies on pages of 4096
  // bytes.
  ASSERT_EQ(mprotect(area + 4096, 4096, PROT_NONE), 0);
  char buffer[8];
  Result r;
  kjPad(area + 4096, 8, buffer, &r.cc, &r.rc);
  EXPECT_EQ(r, Failed(KJRC_STRING_ERROR));

  // Only blanks at the end go. Those inside "AB  CD" and in front of "  X" are part of the value,
  // and a field of nothing but blanks becomes the empty string.
  const struct {
    std::string buffer;
    std::string string;
  } trims[] = {{std::string("AB  CD  ", 8), "AB  CD"}, {"        ", ""}, {"", ""}, {"  X", "  X"}};
  for (const auto &t : trims) {
    char out[16];
    std::memset(out, 'x', sizeof out);
    kjTrim(static_cast<int32_t>(t.buffer.size()), t.buffer.data(), out, &r.cc, &r.rc);
    EXPECT_EQ(r, kOk);
    // Reading out as a C string depends on the NUL that kjTrim writes; without it the filler would
    // follow the text.
    EXPECT_EQ(std::string(out), t.string);
  }
  // The string needs one byte more than the buffer for its NUL: an area that ends at a page that cannot be
  // written is refused.
  kjTrim(8, "ABCDEFGH", area + 4096 - 8, &r.cc, &r.rc);
  // Eight characters fill the page to its last byte, and the NUL would land on the closed page at
  // area + 4096.
  EXPECT_EQ(r, Failed(KJRC_STRING_ERROR));
  // One character less: 7 and the NUL take exactly the 8 bytes left, so this succeeds.
  kjTrim(7, "ABCDEFG", area + 4096 - 8, &r.cc, &r.rc);
  EXPECT_EQ(r, kOk);
  kjTrim(-1, "A", buffer, &r.cc, &r.rc);
  EXPECT_EQ(r, Failed(KJRC_BUFFER_LENGTH_ERROR));
  kjTrim(4, nullptr, buffer, &r.cc, &r.rc);
  EXPECT_EQ(r, Failed(KJRC_BUFFER_ERROR));
  munmap(page, 8192);
}

// Each entry point that succeeds sets 0 and 0, whatever the completion code and reason held.
TEST_F(BagMessages, EveryEntryPointThatSucceedsAnswersZeroAndZero) {
  // The calls below share these variables through their captures: the creating calls set the
  // handles, and kjBagToBuffer leaves the length and bytes that kjBufferToBag reads.
  KJHBAG bag = KJHB_NONE, scratch = KJHB_NONE;
  int32_t value = 0, selector = 0, type = 0, length = 0, ccsid = 0;
  char buffer[256];
  // The order matters, since each call uses what earlier ones left behind. Items are added before
  // they are set or inquired, and the bags are deleted last. Most calls run three times in a row,
  // so each must also succeed on its own result, as when kjDeleteItem finds nothing left to
  // delete.
  const std::vector<std::pair<const char *, std::function<void(Result *)>>> calls = {
      {"kjCreateBag", [&](Result *r) { kjCreateBag(KJCBO_ADMIN_BAG, &bag, &r->cc, &r->rc); }},
      {"kjCreateBag (scratch)", [&](Result *r) { kjCreateBag(KJCBO_NONE, &scratch, &r->cc, &r->rc); }},
      {"kjAddString", [&](Result *r) { kjAddString(bag, 2016, -1, "Q", &r->cc, &r->rc); }},
      {"kjSetString", [&](Result *r) { kjSetString(bag, 2016, 0, 2, "QQ", &r->cc, &r->rc); }},
      {"kjInquireString",
       [&](Result *r) { kjInquireString(bag, 2016, 0, 8, buffer, &length, &ccsid, &r->cc, &r->rc); }},
      {"kjAddInteger", [&](Result *r) { kjAddInteger(bag, 20, 1, &r->cc, &r->rc); }},
      {"kjSetInteger", [&](Result *r) { kjSetInteger(bag, 20, 0, 2, &r->cc, &r->rc); }},
      {"kjInquireInteger", [&](Result *r) { kjInquireInteger(bag, 20, 0, &value, &r->cc, &r->rc); }},
      {"kjInquireItemInfo",
       [&](Result *r) { kjInquireItemInfo(bag, KJSEL_ANY_USER_SELECTOR, 0, &selector, &type, &r->cc, &r->rc); }},
      {"kjAddInquiry", [&](Result *r) { kjAddInquiry(bag, 20, &r->cc, &r->rc); }},
      {"kjCountItems", [&](Result *r) { kjCountItems(bag, 20, &value, &r->cc, &r->rc); }},
      {"kjBagToBuffer", [&](Result *r) { kjBagToBuffer(KJHB_NONE, scratch, 256, buffer, &length, &r->cc, &r->rc); }},
      {"kjBufferToBag", [&](Result *r) { kjBufferToBag(KJHB_NONE, length, buffer, scratch, &r->cc, &r->rc); }},
      {"kjDeleteItem", [&](Result *r) { kjDeleteItem(bag, KJIACF_INQUIRY, KJIND_ALL, &r->cc, &r->rc); }},
      {"kjTruncateBag", [&](Result *r) { kjTruncateBag(bag, 1, &r->cc, &r->rc); }},
      {"kjClearBag", [&](Result *r) { kjClearBag(bag, &r->cc, &r->rc); }},
      {"kjPad", [&](Result *r) { kjPad("AB", 4, buffer, &r->cc, &r->rc); }},
      {"kjTrim", [&](Result *r) { kjTrim(4, "AB  ", buffer, &r->cc, &r->rc); }},
      {"kjDeleteBag", [&](Result *r) { kjDeleteBag(&bag, &r->cc, &r->rc); }},
      {"kjDeleteBag (scratch)", [&](Result *r) { kjDeleteBag(&scratch, &r->cc, &r->rc); }},
  };
  for (const auto &[name, call] : calls) {
    for (int32_t before : {-99, 2, 1}) {
      // Creating again would overwrite the handle and lose the first bag, and deleting again would
      // need a bag that is already gone. Both therefore run only once. The prefix test also
      // catches the names marked as scratch.
      if (std::string(name).rfind("kjCreateBag", 0) == 0 && before != -99) continue;
      if (std::string(name).rfind("kjDeleteBag", 0) == 0 && before != -99) continue;
      // The fields start with a failure, a warning or a value that is neither, so an entry point
      // that leaves them alone on success is found out.
      Result r{before, before};
      call(&r);
      EXPECT_EQ(r, kOk) << name << " after " << before;
    }
  }
  // kjInquireBag has nothing to find in a bag of this program's own: a response's nested bag is found.
  const KJHBAG response = Public(KJCBO_NONE);
  DataBag *nested = CreateInternal(KJCBO_SYSTEM_BAG | KJCBO_CHECK_SELECTORS);
  // The response bag owns the nested one after the next call, so its handle must not stay in the
  // list.
  bags_.pop_back();
  Result r;
  zaiAddBag(zaiBagFromHandle(response), KJHA_BAG_HANDLE, nested, &r.cc, &r.rc);
  ASSERT_EQ(r, kOk);
  KJHBAG found = KJHB_NONE;
  r = {-99, -99};
  kjInquireBag(response, KJHA_BAG_HANDLE, 0, &found, &r.cc, &r.rc);
  EXPECT_EQ(r, kOk);
  EXPECT_EQ(found, nested->Handle);
}

// A request expires when its requester stops waiting for the replies (execute's own test sees it on the queue).
TEST(BagLibrary, ARequestExpiresWithTheWaitForItsReplies) {
  const struct {
    // The expiry is the wait divided by 100 and rounded down, but at least 1: 250 gives 2, 199
    // gives 1 and 50 gives 1 instead of 0. Only -1 passes through as it is; another negative wait
    // such as -5 also gives 1.
    int32_t wait, expiry;
  } rows[] = {{5000, 50}, {50, 1}, {-1, -1}, {0, 1}, {199, 1}, {250, 2}, {30000, 300}, {-5, 1}};
  for (const auto &row : rows) EXPECT_EQ(zaiRequestExpiry(row.wait), row.expiry) << row.wait;
}

TEST(BagLibrary, ExportsTheTwentyTwoEntryPoints) {
  // Asks for the dynamic symbols that the library itself defines, so names it merely imports from
  // elsewhere are not listed.
  const std::string command = std::string("nm -D --defined-only ") + KJM_STAGE_DIR + "/lib/libkjm.so";
  FILE *nm = popen(command.c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, nm) != nullptr) {
    char address[64], kind[8], name[400];
    // Type T marks a global function. Each width is one less than its array to leave room for the
    // NUL, and lines without three fields are passed over.
    if (std::sscanf(line, "%63s %7s %399s", address, kind, name) == 3 && std::string(kind) == "T") names.insert(name);
  }
  // Checked before the names, so that a missing library or tool is reported as such and not as 22
  // missing entry points.
  ASSERT_EQ(pclose(nm), 0) << command;
  for (const char *name :
       {"kjCreateBag", "kjDeleteBag", "kjAddString", "kjSetString", "kjInquireString", "kjAddInteger", "kjSetInteger",
        "kjInquireInteger", "kjInquireBag", "kjInquireItemInfo", "kjAddInquiry", "kjDeleteItem", "kjClearBag",
        "kjTruncateBag", "kjCountItems", "kjExecute", "kjPutBag", "kjGetBag", "kjBufferToBag", "kjBagToBuffer", "kjPad",
        "kjTrim"})
    EXPECT_EQ(names.count(name), 1u) << name;
}

using BagArgumentTrace = BagTraceTest;

TEST_F(BagArgumentTrace, ShowsLongStringsByTheirEndsAndNeverAChannelPassword) {
  // Tracing is switched on before the first call, so that all the calls of this test are recorded.
  TraceOn(xtrOPT_ALL | xtrOPT_API);

  const std::string secret = "S3CRET.PASSWORD";
  // 200 bytes in three parts that can be told apart, so the trace shows which part was printed and
  // which was left out.
  const std::string longText = std::string(64, 'A') + std::string(72, 'M') + std::string(64, 'Z');
  KJHBAG bag = KJHB_NONE;
  Result r;
  kjCreateBag(KJCBO_NONE, &bag, &r.cc, &r.rc);
  bags_.push_back(bag);
  kjAddString(bag, 2001, static_cast<int32_t>(longText.size()), longText.data(), &r.cc, &r.rc);
  kjAddString(bag, KJCACF_CHANNEL_PASSWORD, -1, secret.c_str(), &r.cc, &r.rc);
  char out[64];
  int32_t length = 0;
  // Reads the password back, so it also passes through the trace as an output argument.
  kjInquireString(bag, KJCACF_CHANNEL_PASSWORD, 0, sizeof out, out, &length, nullptr, &r.cc, &r.rc);
  // Index 1 among all user items is the password again, but this time the selector passed in does
  // not say so. Hiding it has to go by the item that was found.
  kjInquireString(bag, KJSEL_ANY_USER_SELECTOR, 1, sizeof out, out, &length, nullptr, &r.cc, &r.rc);
  std::string message(1024, '\0');
  // The message carries the password in its raw bytes, so the traced buffer has to hide it as
  // well. It needs 36 + 220 + 36 = 292 bytes, well within the 1024.
  kjBagToBuffer(KJHB_NONE, bag, 1024, message.data(), &length, &r.cc, &r.rc);
  ASSERT_EQ(r, kOk);
  KJHBAG back = KJHB_NONE;
  kjCreateBag(KJCBO_NONE, &back, &r.cc, &r.rc);
  bags_.push_back(back);
  kjBufferToBag(KJHB_NONE, length, message.data(), back, &r.cc, &r.rc);
  ASSERT_EQ(r, kOk);
  // The missing count is deliberate: it makes the trace show a null argument, which is looked for
  // below. The outcome of the call itself does not matter here.
  kjCountItems(bag, KJSEL_ANY_USER_SELECTOR, nullptr, &r.cc, &r.rc);

  const std::string trace = TraceOff();
  ASSERT_FALSE(trace.empty());
  // Banner, entry and exit lines, argument labels and the null mark must all be there, along with
  // both ends of the long string, the dots between them and the stars that replace the password.
  for (const std::string &text :
       {std::string("__________"), std::string("kjAddString >>"), std::string("kjAddString <<"),
        std::string("Bufferlength:"), std::string("Buffer:"), std::string("Selector      : Input  Parm"),
        std::string("StringLength  : Output Parm"), std::string("ItemCount:"), std::string(" NULL"),
        std::string("Compcode:"), std::string("Reason:"), std::string(64, 'A'), std::string(".............."),
        std::string(64, 'Z'), std::string("********")})
    EXPECT_NE(trace.find(text), std::string::npos) << text;
  // The middle of the long string is not shown, and the password nowhere.
  EXPECT_EQ(trace.find(std::string(8, 'M')), std::string::npos);
  // Searches the whole trace, so it covers the password as input, as output and inside both
  // message buffers.
  EXPECT_EQ(trace.find(secret), std::string::npos) << "the password is in the trace";
}

}  // namespace
