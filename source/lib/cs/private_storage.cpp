/*
 * xcsGetMem, xcsFreeMem and xcsReallocMem: tagged blocks on the operating
 * system's heap. No lists, no locks; each call works on one block.
 *
 * A damaged block is never handed back to the heap: a report names the
 * allocator, and the caller gets the stop code. A head whose length does not
 * fit the heap's block is damaged too: the tail is never looked for outside it.
 */
#include <cstdlib>
#include <cstring>

#include "ffst.h"
#include "platform_wrappers.h"
#include "private_storage.h"
#include "trace.h"

namespace {

constexpr uint32_t kTagSize = sizeof(StorageTag);
constexpr char kEye[4] = {'X', 'S', 'P', 'G'};

// Length plus both tags must fit the 32-bit length the tags record.
bool size_fits(uint32_t length) { return length <= UINT32_MAX - 2 * kTagSize; }

void write_tags(unsigned char *head, uint16_t component, uint32_t function, uint32_t length) {
  StorageTag tag;
  std::memcpy(tag.StrucId, kEye, 4);
  tag.State = xcsTAG_IN_USE;
  tag.Component = component;
  tag.Function = function;
  tag.Length = length;
  std::memcpy(head, &tag, kTagSize);
  std::memcpy(head + kTagSize + length, &tag, kTagSize);
}

void mark_tags(unsigned char *head, char first, uint16_t state) {
  StorageTag tag;
  std::memcpy(&tag, head, kTagSize);
  unsigned char *tail = head + kTagSize + tag.Length;
  for (unsigned char *t : {head, tail}) {
    t[0] = static_cast<unsigned char>(first);
    std::memcpy(t + offsetof(StorageTag, State), &state, sizeof state);
  }
}

// Checks both tags of the block at head; on damage writes the report and marks
// the head damaged when only the tail was bad. Returns true when intact.
bool check_tags(unsigned char *head, FunctionId fid, const void *reported) {
  bool headOk = std::memcmp(head, kEye, 4) == 0;
  unsigned char *tail = nullptr;
  bool tailOk = false;
  if (headOk) {
    StorageTag tag;
    std::memcpy(&tag, head, kTagSize);
    // The tail is looked for only inside the heap's block: a length overwritten
    // with a large value would send the check far past it. Such a head is
    // damaged as a whole and is left as it is.
    if (!size_fits(tag.Length) || uint64_t{tag.Length} + 2 * kTagSize > xcsHeapBlockRoom(head)) {
      headOk = false;
    } else {
      tail = head + kTagSize + tag.Length;
      tailOk = std::memcmp(tail, head, kTagSize) == 0;
    }
  }
  if (headOk && tailOk) return true;

  DumpTripletList *dumps = nullptr;
  xcsBuildDumpPtr(&dumps, xcsDUMP_NEW, "Head", head, kTagSize);
  if (tail != nullptr) xcsBuildDumpPtr(&dumps, xcsDUMP_ADD, "Tail", tail, kTagSize);
  xcsFFST(xtrFID_COMPONENT(fid), xtrFID_INDEX(fid), 1, xecS_I_PRIVATE_MEMORY_ERROR,
          xcsInserts(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reported)), 0,
                     "invalid head or tail tag"),
          dumps, 0, 0);
  if (headOk) {
    // Only the head is ours to mark: the tail position came from a length we
    // trust, but the bytes there are already wrong.
    head[0] = '?';
    uint16_t damaged = xcsTAG_DAMAGED;
    std::memcpy(head + offsetof(StorageTag, State), &damaged, sizeof damaged);
  }
  return false;
}

}  // namespace

extern "C" ReturnCode xcsGetMem(uint16_t component, uint32_t function, uint32_t length,
                                uint16_t options, void **pointer) noexcept {
  xtrCEI_ENTRY(KJFN_xcsGetMem);
  ReturnCode rc = 0;
  unsigned char *head = nullptr;
  if (size_fits(length))
    head = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(length) + 2 * kTagSize));
  if (head == nullptr) {
    *pointer = nullptr;
    rc = xecS_E_NONE;
  } else {
    write_tags(head, component, function, length);
    *pointer = head + kTagSize;
  }
  xtrPARMS(KJFN_xcsGetMem, 0, "component:%u function:%lu length:%lu options:%u *pointer:%p",
           component, static_cast<unsigned long>(function), static_cast<unsigned long>(length),
           options, *pointer);
  xtrCEI_EXIT(KJFN_xcsGetMem, rc);
  return rc;
}

extern "C" ReturnCode xcsFreeMem(uint16_t component, void *pointer) noexcept {
  xtrCEI_ENTRY(KJFN_xcsFreeMem);
  xtrPARMS(KJFN_xcsFreeMem, 0, "component:%u pointer:%p", component, pointer);
  ReturnCode rc = 0;
  if (pointer != nullptr) {
    unsigned char *head = static_cast<unsigned char *>(pointer) - kTagSize;
    if (!check_tags(head, KJFN_xcsFreeMem, pointer)) {
      rc = xecSTOP;
    } else {
      mark_tags(head, '?', xcsTAG_FREED);
      std::free(head);
    }
  }
  xtrCEI_EXIT(KJFN_xcsFreeMem, rc);
  return rc;
}

extern "C" ReturnCode xcsReallocMem(uint16_t component, uint32_t function, uint32_t length,
                                    uint16_t options, void **pointer) noexcept {
  (void)options;
  xtrCEI_ENTRY(KJFN_xcsReallocMem);
  ReturnCode rc = 0;
  unsigned char *oldHead = nullptr;
  uint16_t oldState = xcsTAG_IN_USE;
  if (*pointer != nullptr) {
    oldHead = static_cast<unsigned char *>(*pointer) - kTagSize;
    if (!check_tags(oldHead, KJFN_xcsReallocMem, *pointer)) rc = xecSTOP;
  }
  if (rc == 0) {
    if (oldHead != nullptr) {
      StorageTag tag;
      std::memcpy(&tag, oldHead, kTagSize);
      oldState = tag.State;
      mark_tags(oldHead, '?', xcsTAG_FREED);
    }
    unsigned char *head = nullptr;
    if (size_fits(length))
      head = static_cast<unsigned char *>(
          std::realloc(oldHead, static_cast<size_t>(length) + 2 * kTagSize));
    if (head != nullptr) {
      write_tags(head, component, function, length);
      *pointer = head + kTagSize;
    } else {
      // The old block is untouched in the heap: give it back its tags.
      if (oldHead != nullptr) mark_tags(oldHead, 'X', oldState);
      rc = xecS_E_NONE;
    }
  }
  xtrCEI_EXIT(KJFN_xcsReallocMem, rc);
  return rc;
}
