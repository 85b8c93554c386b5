/*
 * zapUpdateApplMsgDesc (put_results.h). No locks, no storage.
 */
#include <cstddef>
#include <cstring>

#include "put_results.h"
#include "trace.h"

namespace {

// Copies three fixed areas of a put's result record into the caller's descriptor and options by
// byte offset, with the offsets and lengths it relies on checked at compile time.
constexpr size_t kResolvedLength = 2 * 48;
constexpr size_t kMsgIdLength = sizeof(KJMD::MsgId);
constexpr size_t kContextLength = sizeof(KJMD) - offsetof(KJMD, UserIdentifier);

// The two 48-byte names lie side by side (32 + 48 = 80), so one copy of 96 bytes fills both.
static_assert(offsetof(KJPMO, ResolvedQName) == 32 && offsetof(KJPMO, ResolvedQMgrName) == 80, "resolved names");
static_assert(offsetof(KJMD, MsgId) == 48 && kMsgIdLength == 24, "message identifier");
static_assert(offsetof(KJMD, UserIdentifier) == 196 && kContextLength == 168, "context fields");
// The areas end at 224 + 24 = 248, 372 + 168 = 540 and 1040 + 96 = 1136, the record's length.
static_assert(zapRESULTS_MSG_ID + kMsgIdLength <= zapRESULTS_LENGTH &&
                  zapRESULTS_CONTEXT + kContextLength <= zapRESULTS_LENGTH &&
                  zapRESULTS_RESOLVED + kResolvedLength == zapRESULTS_LENGTH,
              "the areas read lie inside the record");

}  // namespace

extern "C" ReturnCode zapUpdateApplMsgDesc(KJMD *md, KJPMO *pmo, zapPutResults results) noexcept {
  xtrFNC_ENTRY(KJFN_zapUpdateApplMsgDesc);
  auto *options = reinterpret_cast<unsigned char *>(pmo);
  auto *descriptor = reinterpret_cast<unsigned char *>(md);
  std::memcpy(options + offsetof(KJPMO, ResolvedQName), results.Bytes + zapRESULTS_RESOLVED, kResolvedLength);
  std::memcpy(md->MsgId, results.Bytes + zapRESULTS_MSG_ID, kMsgIdLength);
  // A version-1 descriptor ends before the group fields: the caller's storage
  // may end there too.
  size_t context = md->Version >= 2 ? kContextLength : static_cast<size_t>(KJMD_LENGTH_1) - offsetof(KJMD, UserIdentifier);
  // KJMD_LENGTH_1 counts from the descriptor's start, so a version-1 copy is shorter by the 196
  // bytes before UserIdentifier.
  std::memcpy(descriptor + offsetof(KJMD, UserIdentifier), results.Bytes + zapRESULTS_CONTEXT, context);
  xtrFNC_EXIT(KJFN_zapUpdateApplMsgDesc, 0);
  return 0;
}
