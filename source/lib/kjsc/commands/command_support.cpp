/*
 * The command-support inquiry pcmInquireCommandSupport: the structured
 * command interface described from four constant sections, each of integer
 * lists (KJCFIL, Type 5, 16 + 4 x Count bytes), sent in one response:
 *
 *   section  lists  bytes  what
 *      2        1    164   1024: the 37 command codes described
 *      3       48  3 232   1025 ... 1080: per command (or per command and
 *                          queue type) the parameters it accepts; 1055 names
 *                          the ten lists of the queue commands by type
 *      4       63  2 776   per parameter (-1: any integer not listed) the
 *                          values it accepts: the command the rule is for (-1
 *                          every one), the kind (1 ranges of lowest and
 *                          highest value, 2 the values), the values
 *      5        1    464   1064: pairs of string parameter and its maximum
 *                          length
 *
 * A whole reply is 36 + 6 636 = 6 672 bytes. The sections are always sent in
 * the order 2, 3, 4, 5; the optional integer list 1023 chooses among them
 * ([1] all). The inquiry stands in no dispatch table: callers reach it by
 * its exported name.
 *
 * Constant data; no state, no locks.
 */
#include <array>
#include <climits>
#include <cstring>

#include "command_frame.h"
#include "processor_steps.h"
#include "trace.h"

namespace {

constexpr int32_t kEnd = INT32_MIN;  // ends a list in the compact form below
constexpr int32_t kAll = -1;         // the rule holds for every command
constexpr int32_t kRanges = 1, kValues = 2;
constexpr int32_t kSectionsParameter = 1023;
constexpr int32_t kSectionSelectors[] = {2, 3, 4, 5};

// The compact form of a section: each list is its parameter, its values and kEnd.
template <size_t N>
constexpr size_t list_count(const int32_t (&compact)[N]) {
  size_t lists = 0;
  for (int32_t w : compact) lists += w == kEnd ? 1 : 0;
  return lists;
}

// A section as it goes into the reply: the compact form with every list's Type, StrucLength and Count.
template <size_t Words>
struct Section {
  int32_t words[Words];
  int32_t lists;
  static constexpr int32_t bytes = static_cast<int32_t>(4 * Words);
};

template <size_t Lists, size_t N>
constexpr Section<N - Lists + 3 * Lists> expand(const int32_t (&compact)[N]) {
  Section<N - Lists + 3 * Lists> s{};
  size_t o = 0;
  for (size_t i = 0; i < N;) {
    const int32_t parameter = compact[i++];
    size_t n = 0;
    while (compact[i + n] != kEnd) ++n;
    s.words[o++] = KJCFT_INTEGER_LIST;
    s.words[o++] = KJCFIL_LENGTH(n);
    s.words[o++] = parameter;
    s.words[o++] = static_cast<int32_t>(n);
    for (size_t k = 0; k < n; ++k) s.words[o++] = compact[i + k];
    i += n + 1;
    ++s.lists;
  }
  return s;
}

#define PCM_SECTION(name, compact) constexpr auto name = expand<list_count(compact)>(compact)

/* ---- section 2: the commands ------------------------------------------------------ */

constexpr int32_t kCommands[] = {
    1024, 21, 3, 8, 1, 9, 22, 4, 10, 23, 5, 11, 24, 12, 6, 38, 25, 20, 47, 7,
    19,   13, 2, 18, 27, 17, 39, 26, 40, 28, 30, 29, 42, 32, 33, 34, 35, 36, kEnd};

/* ---- section 3: the parameters of each command ------------------------------------ */

// The attributes of channels, as a change takes them (CHANNEL and CHLTYPE lead them).
#define PCM_CHANNEL_ATTRIBUTES                                                                                 \
  1501, 3502, 3503, 3504, 3505, 3506, 3507, 1517, 1502, 1503, 1504, 1505, 1506, 1507, 3508, 3509, 3510, 3511, \
      3513, 3514, 3515, 3516, 1508, 1509, 1510, 1515, 3517, 3518, 3527, 1544, 1545, 3534, 3535, 1563, 1564,    \
      1562, 2029, 2030, 1565
// What a define or change of a queue takes, by type (the definition tables of the queue commands).
#define PCM_LOCAL_ATTRIBUTES                                                                                  \
  2013, 2012, 2019, 2008, 2023, 2029, 2030, 9, 10, 6, 5, 15, 13, 22, 23, 4, 8, 16, 21, 12, 24, 28, 29, 26, 40, \
      41, 42, 43, 44, 54, 46, 34, 45, 61
#define PCM_MODEL_ATTRIBUTES                                                                                   \
  2013, 2012, 2019, 2008, 2023, 9, 10, 6, 5, 15, 13, 22, 23, 4, 8, 16, 21, 12, 24, 28, 29, 26, 40, 41, 42, 43, \
      44, 54, 46, 34, 7
#define PCM_ALIAS_ATTRIBUTES 2013, 2029, 2030, 2002, 9, 10, 6, 5, 45, 61
#define PCM_REMOTE_ATTRIBUTES 2013, 2029, 2030, 2018, 2017, 2024, 10, 6, 5, 45, 61
// What a queue inquiry asks for, by type, and the queue manager's attributes.
#define PCM_LOCAL_SELECTORS                                                                                   \
  2013, 2012, 2019, 2008, 2023, 2029, 2030, 2016, 2004, 2005, 2027, 2028, 9, 10, 6, 5, 15, 13, 22, 23, 4, 8, \
      16, 21, 12, 24, 28, 29, 26, 40, 41, 42, 43, 44, 54, 46, 34, 7, 20, 45, 61, 17, 18, 3
#define PCM_QUEUE_SELECTORS                                                                                    \
  PCM_LOCAL_SELECTORS, 2013, 2012, 2019, 2008, 2023, 2016, 2004, 2005, 2027, 2028, 9, 10, 6, 5, 15, 13, 22,    \
      23, 4, 8, 16, 21, 12, 24, 28, 29, 26, 40, 41, 42, 43, 44, 54, 46, 34, 7, 20, 2013, 2018, 2017, 2024, 2029, \
      2030, 2016, 2027, 2028, 10, 6, 5, 45, 61, 20, 2013, 2002, 2029, 2030, 2016, 2027, 2028, 9, 10, 6, 5, 45,   \
      61, 20, 2031, 2032, 2037, 2038, 59
#define PCM_Q_MGR_SELECTORS                                                                                   \
  2014, 2006, 2025, 2026, 2033, 2034, 2035, 2036, 2003, 2015, 2004, 2005, 2027, 2028, 2032, 25, 11, 33, 47, \
      48, 49, 50, 53, 52, 55, 56, 58, 13, 2, 14, 31, 32, 30, 34

constexpr int32_t kParameters[] = {
    1025, 3501, 1511, PCM_CHANNEL_ATTRIBUTES, kEnd,                                 // change channel
    1026, 2012, 2011, 2001, 2021, 2007, 1, kEnd,                                    // change process
    1027, 2016, 20, 1005, kEnd,                                                     // change queue (1060-1063)
    1028, 1005, 2014, 2006, 2025, 2026, 2033, 2034, 2035, 2036, 25, 11, 33, 47, 48, 49, 50, 53, 52, 55, 56,
    58, 13, 2, kEnd,                                                                // change queue manager
    1029, 2016, kEnd,                                                               // clear queue
    1030, 3007, 3008, 1511, PCM_CHANNEL_ATTRIBUTES, kEnd,                           // copy channel
    1031, 3003, 3004, 1006, 2011, 2001, 2021, 2007, 1, kEnd,                        // copy process
    1032, 3001, 3002, 20, 1006, kEnd,                                               // copy queue (1056-1059)
    1033, 3501, 1511, 1006, PCM_CHANNEL_ATTRIBUTES, kEnd,                           // create channel
    1034, 2012, 1006, 2011, 2001, 2021, 2007, 1, kEnd,                              // create process
    1035, 2016, 20, 1006, kEnd,                                                     // create queue (1056-1059)
    1036, 3501, kEnd,                                                               // delete channel
    1037, 2012, kEnd,                                                               // delete process
    1038, 2016, 20, 1007, kEnd,                                                     // delete queue
    1039, 1017, 3014, kEnd,                                                         // escape
    1040, 3501, 1511, 1015, kEnd,                                                   // inquire channel
    1068, 3501, 1511, kEnd,                                                         // inquire channel names
    1041, 3501, kEnd,                                                               // command 47
    1065, 2012, 1003, kEnd,                                                         // inquire process
    1042, 2012, kEnd,                                                               // inquire process names
    1043, 2016, 20, 1002, 1083, 2029, 2030, kEnd,                                   // inquire queue
    1044, 1001, kEnd,                                                               // inquire queue manager
    1045, 2016, 20, kEnd,                                                           // inquire queue names
    1046, 3501, 1529, kEnd,                                                         // reset channel
    1047, 2016, kEnd,                                                               // reset queue statistics
    1048, kEnd,                                                                     // ping queue manager
    1049, 3501, 1528, kEnd,                                                         // resolve channel
    1050, 3501, kEnd,                                                               // ping channel
    1051, 3501, kEnd,                                                               // start channel
    1052, 2008, kEnd,                                                               // start channel initiator
    1053, 3501, kEnd,                                                               // stop channel
    1054, 3501, 1523, 1524, kEnd,                                                   // inquire channel status
    1055, 1060, 1061, 1062, 1063, 1067, 1066, 1056, 1057, 1059, 1058, kEnd,         // the lists by queue type
    1056, 2016, 3001, 3002, 20, 1006, 1005, PCM_MODEL_ATTRIBUTES, kEnd,             // define a model queue
    1057, 2016, 3001, 3002, 20, 1006, 1005, PCM_LOCAL_ATTRIBUTES, kEnd,             // define a local queue
    1058, 2016, 3001, 3002, 20, 1006, 1005, PCM_ALIAS_ATTRIBUTES, kEnd,             // define an alias queue
    1059, 2016, 3001, 3002, 20, 1006, 1005, PCM_REMOTE_ATTRIBUTES, kEnd,            // define a remote queue
    1060, 2016, 20, 1005, PCM_LOCAL_ATTRIBUTES, kEnd,                               // change a local queue
    1061, 2016, 20, 1005, PCM_MODEL_ATTRIBUTES, kEnd,                               // change a model queue
    1062, 2016, 20, 1005, PCM_ALIAS_ATTRIBUTES, kEnd,                               // change an alias queue
    1063, 2016, 20, 1005, PCM_REMOTE_ATTRIBUTES, kEnd,                              // change a remote queue
    1067, PCM_QUEUE_SELECTORS, kEnd,                                                // inquire queues of every type
    1066, 2016, 20, 1002, 1083, 2029, 2030, 1009, PCM_LOCAL_SELECTORS, kEnd,        // inquire local queues
    1076, 2010, 2009, 2020, kEnd,                                                   // change namelist
    1077, 3005, 3006, 1006, 2009, 2020, kEnd,                                       // copy namelist
    1078, 2010, 1006, 2009, 2020, kEnd,                                             // create namelist
    1079, 2010, kEnd,                                                               // delete namelist
    1080, 2010, 1004, kEnd,                                                         // inquire namelist
};

/* ---- section 4: the values of each parameter -------------------------------------- */

#define PCM_NO_YES(parameter) parameter, kAll, kValues, 0, 1, kEnd
#define PCM_RANGE(parameter, low, high) parameter, kAll, kRanges, low, high, kEnd
#define PCM_CHANNEL_TYPES 1, 2, 3, 4, 6, 7, 8, 9

constexpr int32_t kValueRules[] = {
    PCM_RANGE(-1, 0, 999999999),
    1, kAll, kRanges, 1, 1, 4, 4, 5, 5, 6, 6, 9, 9, 65536, 999999999, kEnd,
    4, kAll, kValues, 2, 4, kEnd,
    PCM_NO_YES(5),
    PCM_RANGE(6, 0, 9),
    PCM_NO_YES(8),
    PCM_NO_YES(9),
    PCM_NO_YES(10),
    PCM_RANGE(13, 0, 4194304),
    PCM_RANGE(15, 0, 640000),
    PCM_RANGE(33, 1, 10000),
    PCM_NO_YES(16),
    20, kAll, kValues, 1, 3, 6, 2, kEnd,
    20, 13, kValues, 1001, 1, 3, 6, 2, kEnd,
    20, 18, kValues, 1001, 1, 3, 6, 2, kEnd,
    PCM_NO_YES(23),
    PCM_NO_YES(24),
    PCM_RANGE(26, 0, 9),
    28, kAll, kValues, 0, 1, 2, 3, kEnd,
    PCM_NO_YES(12),
    1017, kAll, kValues, 1, kEnd,
    PCM_NO_YES(1005),
    PCM_NO_YES(1007),
    PCM_NO_YES(1008),
    PCM_NO_YES(1006),
    PCM_RANGE(1502, 1, 9999),
    1511, kAll, kValues, PCM_CHANNEL_TYPES, kEnd,
    1511, 25, kValues, PCM_CHANNEL_TYPES, 5, kEnd,
    1511, 20, kValues, PCM_CHANNEL_TYPES, 5, kEnd,
    PCM_NO_YES(1515),
    PCM_RANGE(1512, 16, 32768),
    PCM_RANGE(1503, 0, 999999),
    PCM_RANGE(1516, 0, 999999),
    PCM_RANGE(1510, 0, 4194304),
    PCM_RANGE(1514, 0, 999999999),
    1508, kAll, kValues, 1, 2, kEnd,
    PCM_RANGE(1509, 100, 999999999),
    1501, kAll, kValues, 1, 2, kEnd,
    1015, kAll, kValues, 1009, 3501, 1511, PCM_CHANNEL_ATTRIBUTES, 2027, 2028, kEnd,
    1003, kAll, kValues, 1009, 2012, 2011, 2001, 2021, 2007, 1, 2027, 2028, kEnd,
    1002, kAll, kValues, 1009, PCM_LOCAL_SELECTORS, 2002, 2018, 2017, 2024, 2031, 2032, 2037, 2038, 59, 35, kEnd,
    1001, kAll, kValues, 1009, PCM_Q_MGR_SELECTORS, kEnd,
    1023, kAll, kValues, 1, 2, 3, 4, 5, kEnd,
    1526, kAll, kValues, 1, 2, kEnd,
    1523, kAll, kValues, 1011, 1012, kEnd,
    1524, kAll, kValues, 3501, 1511, 1527, 3506, 3505, 1528, 1529, 3531, 3532, kEnd,
    7, kAll, kValues, 2, 3, kEnd,
    45, kAll, kValues, 1, 2, kEnd,
    1517, kAll, kValues, 1, 2, kEnd,
    PCM_NO_YES(47),
    PCM_NO_YES(48),
    PCM_NO_YES(49),
    PCM_NO_YES(50),
    PCM_NO_YES(53),
    PCM_NO_YES(52),
    PCM_RANGE(40, 0, 100),
    PCM_RANGE(41, 0, 100),
    PCM_NO_YES(42),
    PCM_NO_YES(43),
    PCM_NO_YES(44),
    46, kAll, kValues, 0, 1, 2, kEnd,
    PCM_NO_YES(34),
    1004, kAll, kValues, 1009, 2010, 2009, 2020, 19, 2027, 2028, kEnd,
};

/* ---- section 5: the longest value of each string parameter ---------------------------- */

constexpr int32_t kStringLengths[] = {
    1064, 2001, 256, 2019, 48,  2002, 48,    2006, 48,  2007, 128, 2008, 48,  2011, 64,  2012, 48,  2013, 64,
    2014, 64,   2015, 48,  2016, 48,   2017, 48,    2018, 48,  2023, 64,  2021, 128, 2025, 48,  3014, 16384,
    3007, 20,   3003, 48,  3001, 48,   3008, 20,    3004, 48,  3002, 48,  3501, 20,  3506, 264, 3502, 64,
    3507, 20,   3503, 8,   3509, 128,  3514, 32,    3511, 128, 3516, 32,  3508, 128, 3513, 32,  3510, 128,
    3515, 32,   3504, 64,  2024, 48,   3505, 48,    2003, 48,  2004, 12,  2005, 8,   3517, 12,  3518, 12,
    3527, 12,   3524, 8,   3525, 12,   3528, 8,     3529, 12,  3530, 28,  3531, 16,  3532, 16,  2009, 64,
    3006, 48,   3005, 48,  kEnd};

PCM_SECTION(kCommandSection, kCommands);
PCM_SECTION(kParameterSection, kParameters);
PCM_SECTION(kValueSection, kValueRules);
PCM_SECTION(kLengthSection, kStringLengths);

static_assert(kCommandSection.lists == 1 && kCommandSection.bytes == 164, "section 2: 37 commands in 164 bytes");
static_assert(kParameterSection.lists == 48 && kParameterSection.bytes == 3232, "section 3: 48 lists, 3 232 bytes");
static_assert(kValueSection.lists == 63 && kValueSection.bytes == 2776, "section 4: 63 lists, 2 776 bytes");
static_assert(kLengthSection.lists == 1 && kLengthSection.bytes == 464, "section 5: 56 pairs in 464 bytes");
static_assert(KJCFH_STRUC_LENGTH + kCommandSection.bytes + kParameterSection.bytes + kValueSection.bytes +
                      kLengthSection.bytes ==
                  6672 &&
                  6672 <= pcmREPLY_BUFFER_SIZE,
              "a whole reply is 6 672 bytes and fits the reply buffer");

struct SectionView {
  const int32_t *words;
  int32_t bytes, lists;
};
constexpr SectionView kSections[] = {
    {kCommandSection.words, kCommandSection.bytes, kCommandSection.lists},
    {kParameterSection.words, kParameterSection.bytes, kParameterSection.lists},
    {kValueSection.words, kValueSection.bytes, kValueSection.lists},
    {kLengthSection.words, kLengthSection.bytes, kLengthSection.lists},
};

}  // namespace

extern "C" int32_t pcmInquireCommandSupport(PcfCommandContext *context, int32_t length, KJCFH *request,
                                            int32_t *compCode, int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_pcmInquireCommandSupport;
  xtrFNC_ENTRY(fid);
  pcm::Request r(context, fid, length, request);
  r.CheckCount(0, 1);
  bool wanted[4] = {true, true, true, true};
  if (r.ok() && r.parameterCount() == 1) {
    int32_t listCount = 0, cc = 0, rc = 0;
    const int32_t *list = nullptr;
    pcmUnpackIntList(context, &r.remaining, &r.cursor, 1, kSectionsParameter,
                     static_cast<int32_t>(std::size(kSectionSelectors)), kSectionSelectors, &listCount, &list, &cc,
                     &rc);
    if (cc != KJCC_OK) {
      r.Failed();
    } else {
      std::memset(wanted, 0, sizeof wanted);
      for (int32_t i = 0; i < listCount; ++i) {
        int32_t v;
        std::memcpy(&v, list + i, sizeof v);
        wanted[v >= 2 && v <= 4 ? v - 2 : 3] = true;
      }
    }
  }
  r.CheckNothingLeft();
  if (r.ok()) {
    char *reply = context->pReplyBuffer;
    KJCFH h{KJCFT_RESPONSE, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1, context->Command, context->MsgSeqNumber++,
            KJCFC_LAST, KJCC_OK, 0, 0};
    int32_t at = KJCFH_STRUC_LENGTH;
    for (size_t s = 0; s < std::size(kSections); ++s) {
      if (!wanted[s]) continue;
      std::memcpy(reply + at, kSections[s].words, static_cast<size_t>(kSections[s].bytes));
      at += kSections[s].bytes;
      h.ParameterCount += kSections[s].lists;
    }
    std::memcpy(reply, &h, sizeof h);
    int32_t cc = 0, rc = 0;
    pcmSendReplyMsg(context, at, reply, &cc, &rc);
    if (cc != KJCC_OK) r.Error(rc);
  }
  const int32_t rv = r.Finish(compCode, reason, 1);
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
  return rv;
}
