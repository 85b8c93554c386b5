/*
 * Tracked storage of a parse (the block layout is in tracked_storage.h).
 *
 * Blocks come from the private storage service, whose own head and tail
 * guard the whole block; the eye-catchers here guard the caller's bytes and
 * the chain's links. The count of outstanding blocks is process-wide and
 * atomic so that the tests can see a leak from any path.
 *
 * No locks. A crash leaves only process-private storage behind.
 */
#include "tracked_storage.h"

#include <atomic>
#include <cstring>

#include "command_frame.h"
#include "ffst.h"
#include "kjm_rc.h"
#include "private_storage.h"
#include "trace.h"

namespace usc {

struct TrackedBlock {
  char eyeCatcher[8];
  TrackedBlock *previous;
  uint64_t length;
  // the caller's bytes, then the trailing eye-catcher
};
static_assert(sizeof(TrackedBlock) == 24 && offsetof(TrackedBlock, previous) == 8 &&
                  offsetof(TrackedBlock, length) == 16,
              "a tracked block's head is 24 bytes");

namespace {

constexpr char kEyeCatcher[8] = {'u', 'p', 'y', 'S', 't', 'o', 'r', '\0'};
constexpr size_t kHead = sizeof(TrackedBlock);
constexpr size_t kTail = sizeof kEyeCatcher;
// No parse needs more than a few times its 13312-byte area; the bound keeps
// the length sums below from wrapping.
constexpr size_t kLargestBlock = 1u << 30;

std::atomic<int64_t> outstanding{0};

char *data_of(TrackedBlock *block) { return reinterpret_cast<char *>(block) + kHead; }
char *tail_of(TrackedBlock *block) { return data_of(block) + block->length; }

}  // namespace

void *upyMalloc(TrackedChain &chain, size_t length, ReturnCode *syntaxReason) noexcept {
  constexpr FunctionId fid = KJFN_upyMalloc;
  xtrFNC_ENTRY(fid);
  void *area = nullptr;
  char *data = nullptr;
  if (length <= kLargestBlock &&
      xcsGetMem(pcmCOMPONENT, xtrFID_INDEX(fid), static_cast<uint32_t>(kHead + length + kTail), 0, &area) == 0 &&
      area != nullptr) {
    auto *block = static_cast<TrackedBlock *>(area);
    std::memcpy(block->eyeCatcher, kEyeCatcher, sizeof kEyeCatcher);
    block->previous = chain.last;
    block->length = length;
    std::memcpy(tail_of(block), kEyeCatcher, kTail);
    chain.last = block;
    outstanding.fetch_add(1, std::memory_order_relaxed);
    data = data_of(block);
  } else {
    *syntaxReason = urcMS_STORAGE;
  }
  xtrFNC_EXIT(fid, data == nullptr ? urcMS_STORAGE : 0u);
  return data;
}

int32_t upyFree(TrackedChain &chain, ReturnCode *syntaxReason) noexcept {
  constexpr FunctionId fid = KJFN_upyFree;
  xtrFNC_ENTRY(fid);
  int32_t damaged = 0;
  TrackedBlock *block = chain.last;
  chain.last = nullptr;
  while (block != nullptr) {
    const bool headOk = std::memcmp(block->eyeCatcher, kEyeCatcher, sizeof kEyeCatcher) == 0 &&
                        block->length <= kLargestBlock;
    const bool tailOk = headOk && std::memcmp(tail_of(block), kEyeCatcher, kTail) == 0;
    if (!tailOk) {
      damaged = 1;
      *syntaxReason = urcMS_ERROR;
      DumpTripletList *dumps = nullptr;
      xcsBuildDumpPtr(&dumps, xcsDUMP_NEW, "Head", block, static_cast<uint16_t>(kHead));
      if (headOk) xcsBuildDumpPtr(&dumps, xcsDUMP_ADD, "Tail", tail_of(block), static_cast<uint16_t>(kTail));
      xcsFFST(pcmCOMPONENT, xtrFID_INDEX(fid), headOk ? 2 : 1, xecS_I_PRIVATE_MEMORY_ERROR,
              xcsInserts(0, 0, headOk ? "tracked block overrun" : "tracked block head damaged"), dumps, 0, 0);
      if (!headOk) break;
    }
    TrackedBlock *previous = block->previous;
    xcsFreeMem(pcmCOMPONENT, block);
    outstanding.fetch_sub(1, std::memory_order_relaxed);
    block = previous;
  }
  xtrFNC_EXIT(fid, static_cast<uint32_t>(damaged));
  return damaged;
}

int64_t upyOutstandingBlocks() noexcept { return outstanding.load(std::memory_order_relaxed); }

}  // namespace usc
