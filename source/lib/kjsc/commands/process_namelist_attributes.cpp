/*
 * The attribute tables of the process and namelist commands
 * (process_namelist_attributes.h).
 */
#include "process_namelist_attributes.h"

#include <iterator>

#include "trace.h"

namespace {

constexpr int32_t kProcessDefineIds[] = {KJCA_PROCESS_DESC, KJCA_APPL_ID, KJCA_USER_DATA, KJCA_ENV_DATA,
                                         KJIA_APPL_TYPE};
constexpr int32_t kProcessDefineMax[] = {KJ_PROCESS_DESC_LENGTH, KJ_APPL_ID_LENGTH, KJ_USER_DATA_LENGTH,
                                         KJ_ENV_DATA_LENGTH, 0};
constexpr int32_t kProcessReplyIds[] = {KJCA_PROCESS_DESC,   KJCA_APPL_ID,         KJCA_USER_DATA,
                                        KJCA_ENV_DATA,       KJCA_PROCESS_NAME,    KJCA_ALTERATION_DATE,
                                        KJCA_ALTERATION_TIME, KJIA_APPL_TYPE};
constexpr int32_t kProcessReplyLengths[] = {64, 256, 128, 128, 48, 12, 8, 4};

// NAMES takes 48 bytes per name of the namelist: its length is set per reply.
constexpr int32_t kNamesMax = 12288;
constexpr int32_t kNamelistDefineIds[] = {KJCA_NAMELIST_DESC, KJCA_NAMES};
constexpr int32_t kNamelistDefineMax[] = {KJ_NAMELIST_DESC_LENGTH, kNamesMax};
constexpr int32_t kNamelistReplyIds[] = {KJCA_NAMELIST_DESC,   KJCA_NAMES,         KJCA_ALTERATION_DATE,
                                         KJCA_ALTERATION_TIME, KJCA_NAMELIST_NAME, KJIA_NAME_COUNT};
constexpr int32_t kNamelistReplyLengths[] = {64, 0, 12, 8, 48, 4};

static_assert(std::size(kProcessDefineIds) == std::size(kProcessDefineMax) &&
                  std::size(kProcessReplyIds) == std::size(kProcessReplyLengths) && std::size(kProcessReplyIds) == 8,
              "a process has five attributes to define and eight to show");
static_assert(std::size(kNamelistDefineIds) == std::size(kNamelistDefineMax) &&
                  std::size(kNamelistReplyIds) == std::size(kNamelistReplyLengths) && std::size(kNamelistReplyIds) == 6,
              "a namelist has two attributes to define and six to show");

constexpr int32_t strings_of(const int32_t *ids, const int32_t *lengths, size_t n) {
  int32_t bytes = 0;
  for (size_t i = 0; i < n; ++i)
    if (ids[i] > 2000) bytes += lengths[i];
  return bytes;
}
constexpr bool strings_first(const int32_t *ids, size_t n) {
  bool integers = false;
  for (size_t i = 0; i < n; ++i) {
    if (ids[i] <= 2000) integers = true;
    else if (integers) return false;
  }
  return true;
}
static_assert(strings_first(kProcessReplyIds, std::size(kProcessReplyIds)) &&
                  strings_first(kNamelistReplyIds, std::size(kNamelistReplyIds)),
              "one inquiry fills the strings, then the integers");
static_assert(strings_of(kProcessReplyIds, kProcessReplyLengths, std::size(kProcessReplyIds)) == 644,
              "the strings of a process");

constexpr pcm::NonQueueKind kProcess{
    2u, KJCA_PROCESS_NAME, KJCACF_FROM_PROCESS_NAME, KJCACF_TO_PROCESS_NAME, "SYSTEM.DEFAULT.PROCESS", false, 648,
    7, 6, 8, kProcessDefineIds, kProcessDefineMax, static_cast<int32_t>(std::size(kProcessDefineIds)),
    KJCMD_INQUIRE_PROCESS, KJIACF_PROCESS_ATTRS, kProcessReplyIds, kProcessReplyLengths,
    static_cast<int32_t>(std::size(kProcessReplyIds)),
    strings_of(kProcessReplyIds, kProcessReplyLengths, std::size(kProcessReplyIds)), KJCACF_PROCESS_NAMES,
    "pcmInquireProcessNames", KJFN_pcmCreateProcess, KJFN_pcmChangeProcess, KJFN_pcmCopyProcess,
    KJFN_pcmDeleteProcess, KJFN_pcmInquireProcess, KJFN_pcmInquireProcessNames};

constexpr pcm::NonQueueKind kNamelist{
    1024u, KJCA_NAMELIST_NAME, KJCACF_FROM_NAMELIST_NAME, KJCACF_TO_NAMELIST_NAME, "SYSTEM.DEFAULT.NAMELIST", true,
    12432, 4, 3, 5, kNamelistDefineIds, kNamelistDefineMax, static_cast<int32_t>(std::size(kNamelistDefineIds)),
    KJCMD_INQUIRE_NAMELIST, KJIACF_NAMELIST_ATTRS, kNamelistReplyIds, kNamelistReplyLengths,
    static_cast<int32_t>(std::size(kNamelistReplyIds)),
    strings_of(kNamelistReplyIds, kNamelistReplyLengths, std::size(kNamelistReplyIds)), KJCACF_NAMELIST_NAMES,
    "pcmInquireNamelistNames", KJFN_pcmCreateNamelist, KJFN_pcmChangeNamelist, KJFN_pcmCopyNamelist,
    KJFN_pcmtDeleteNamelist, KJFN_pcmInquireNamelist, KJFN_pcmtInquireNamelistNames};

static_assert(kNamelist.stringBuffer >= KJ_NAMELIST_DESC_LENGTH + 8 + kNamesMax,
              "a namelist's strings hold a DESCR and 256 names of 48 characters with their count and length");

}  // namespace

namespace pcm {

const NonQueueKind &ProcessKind() noexcept { return kProcess; }
const NonQueueKind &NamelistKind() noexcept { return kNamelist; }

}  // namespace pcm
