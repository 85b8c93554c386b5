/*
 * The request a parse builds, and the builders the grammar's actions call.
 *
 * A request under construction has five required-parameter slots (0 to 4,
 * each empty or one KJCFIN or KJCFST), a 13312-byte optional area filled in
 * the order the attributes are parsed, the identifiers used so far (to refuse
 * a second use), the display selectors, the string list being read, the
 * definition kind and three flags. The finished request is the KJCFH header,
 * the filled slots in slot order, then the optional area.
 *
 * Every builder returns 0, or 1 after setting syntaxReason; the grammar stops
 * at the first 1. The checks of each run in the order given here, so that a
 * value that breaks two rules gets the first one's code.
 *
 * All storage of a request is tracked (tracked_storage.h) and released by
 * uscEndRequest. A request belongs to one parse; no locks.
 */
#ifndef KJSC_SCRIPTS_REQUEST_BUILDERS_H
#define KJSC_SCRIPTS_REQUEST_BUILDERS_H

#include <cstdint>

#include "kjmcf.h"
#include "tracked_storage.h"
#include "xcs_types.h"

namespace usc {

inline constexpr int32_t kOptionalAreaSize = 13312;
inline constexpr int32_t kSlotCount = 5;
inline constexpr int32_t kMaxIntegers = 100;
inline constexpr int32_t kMaxStrings = 100;
inline constexpr int32_t kMaxSelectors = 200;

enum DefinitionKind : int32_t { kCreate = 0, kCopy = 1, kChange = 2 };

// A value as the scanner copied it into tracked storage.
struct Text {
  const char *bytes = nullptr;
  int32_t length = 0;
};

struct StringList {
  Text *entries = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;
  int32_t stringLength = 0;  // of its longest entry
};

struct ParseRequest {
  TrackedChain chain;
  ReturnCode syntaxReason = 0;
  int32_t command = 0;
  struct Slot {
    char *structure = nullptr;
    int32_t length = 0;
  } slots[kSlotCount];
  char *optional = nullptr;
  int32_t optionalUsed = 0;
  int32_t integerIds[kMaxIntegers] = {};
  int32_t integerCount = 0;
  int32_t stringIds[kMaxStrings] = {};
  int32_t stringCount = 0;
  int32_t selectors[kMaxSelectors] = {};
  int32_t selectorCount = 0;
  int32_t integerLists = 0;
  StringList list;
  int32_t kind = kCreate;
  bool generic = false;        // the last object name held a "*"
  bool allAttributes = false;  // the display list asked for everything
  bool xmitqGiven = false;     // a channel definition named its transmission queue
};

// The longest request: the header, five slots of the longest slot string (a
// connection-name filter of 264) and a full optional area. It fits the
// context's 16384-byte request buffer that every caller of uscParse hands in.
inline constexpr int32_t kLongestRequest = KJCFH_STRUC_LENGTH + kSlotCount * KJCFST_LENGTH(264) + kOptionalAreaSize;
static_assert(kLongestRequest <= 16384, "every request fits the context's request buffer");

/* Resets the request and allocates its optional area; 1 (AKJ8103(E)) when that fails. */
KJM_EXPORT int32_t uscBeginRequest(ParseRequest &r) noexcept;
/* Releases all its storage; 1 (AKJ8101(E)) when a tracked block was damaged. */
KJM_EXPORT int32_t uscEndRequest(ParseRequest &r) noexcept;
/* Lays the request out in buffer (kLongestRequest bytes at least) and returns its length. */
KJM_EXPORT int32_t uscLayOutRequest(const ParseRequest &r, char *buffer) noexcept;

/* ---- parameter builders ---------------------------------------------------------- */

// 8411 identifier used, 8412 out of range, 8410 more than 100 integers or no room.
KJM_EXPORT int32_t AddIntParm(ParseRequest &r, int32_t id, int64_t value, int32_t minimum, int32_t maximum) noexcept;
// The same into a slot; a second queue type (20) is 8428.
KJM_EXPORT int32_t AddReqIntParm(ParseRequest &r, int32_t id, int64_t value, int32_t slot, int32_t minimum,
                                 int32_t maximum) noexcept;
// 8411 identifier used, 8413 empty or longer than maximum, 8410 more than 100 strings or no room.
KJM_EXPORT int32_t AddStrParm(ParseRequest &r, int32_t id, Text text, int32_t maximum) noexcept;
KJM_EXPORT int32_t AddReqStrParm(ParseRequest &r, int32_t id, Text text, int32_t maximum, int32_t slot) noexcept;
// An entry of the current list; 8413 when empty.
KJM_EXPORT int32_t AddStrList(ParseRequest &r, Text text) noexcept;
// Starts the current list empty.
KJM_EXPORT int32_t AddStrZList(ParseRequest &r) noexcept;
// The current list as a parameter: 8411 identifier used, 8555 an entry longer than maximum,
// 8410 more than 100 strings or no room. The list is emptied either way.
KJM_EXPORT int32_t AddStrListParm(ParseRequest &r, int32_t id, int32_t maximum) noexcept;
// 8554 more than maxCount entries, else as AddStrListParm.
KJM_EXPORT int32_t AddStrListMaxParm(ParseRequest &r, int32_t id, int32_t maximum, int32_t maxCount) noexcept;
// A display selector: 8411 already asked for, 8410 more than 200.
KJM_EXPORT int32_t AddListIntParm(ParseRequest &r, int32_t selector) noexcept;
// The display list as one KJCFIL (1009 alone when everything was asked for), and the command.
KJM_EXPORT int32_t AddDspAttrs(ParseRequest &r, int32_t command, int32_t listId) noexcept;

/* ---- command finishers: run when the whole command is read, so LIKE is known ----- */

KJM_EXPORT int32_t AddDefQAttrs(ParseRequest &r, int32_t queueType, Text name) noexcept;
KJM_EXPORT int32_t AddAltQAttrs(ParseRequest &r, int32_t queueType, Text name) noexcept;
KJM_EXPORT int32_t AddDefProAttrs(ParseRequest &r, Text name) noexcept;
KJM_EXPORT int32_t AddAltProAttrs(ParseRequest &r, Text name) noexcept;
KJM_EXPORT int32_t AddNlAttrs(ParseRequest &r, Text name) noexcept;
// The channel type is in slot 2; SDR and SVR without XMITQ fail with 8421 once the name is added.
KJM_EXPORT int32_t AddDefChlAttrs(ParseRequest &r, Text name) noexcept;
KJM_EXPORT int32_t AddAltChlAttrs(ParseRequest &r, Text name) noexcept;

}  // namespace usc

#endif
