// Stand-in for shared subpools: none can be created or joined yet.
#include "shared_subpools.h"

// Refuses creation and registration with xecI_S_FAIL, while deregistration always succeeds, so a
// caller's cleanup path can run through. No block is read, changed or freed here; functions that
// take the address of a block pointer clear just that pointer. After a failed creation the caller
// therefore holds null.
extern "C" ReturnCode InitPersistentSharedSubpool(uint16_t, uint16_t, const char *, const char *,
                                                  SubpoolControlBlock **block) noexcept {
  *block = nullptr;
  return xecI_S_FAIL;
}
extern "C" ReturnCode InitNonPersistentSharedSubpool(uint16_t, uint16_t, const char *,
                                                     const char *,
                                                     SubpoolControlBlock **block) noexcept {
  *block = nullptr;
  return xecI_S_FAIL;
}
extern "C" ReturnCode RegisterProcWithSubpool(SubpoolControlBlock *) noexcept { return xecI_S_FAIL; }
extern "C" ReturnCode UnRegisterProcFromSubpool(SubpoolControlBlock *, uint32_t *still) noexcept {
  *still = 0;
  return 0;
}
// Clearing the pointer makes a repeat visible: a second call with the same variable returns
// xecI_S_INVALID_SCOPE.
extern "C" ReturnCode DisconnectFromSharedSubpool(SubpoolControlBlock **block) noexcept {
  if (*block == nullptr) return xecI_S_INVALID_SCOPE;
  *block = nullptr;
  return 0;
}
extern "C" ReturnCode DestroySharedSubpool(SubpoolControlBlock **block) noexcept {
  if (*block == nullptr) return xecI_S_INVALID_SCOPE;
  *block = nullptr;
  return 0;
}
// The argument is ignored, so null is accepted too.
extern "C" SubpoolHandle xcsSubpoolHandleOf(const SubpoolControlBlock *) noexcept {
  return xcsIC_NULL_SUBPOOL;
}
extern "C" uint32_t xcsSubpoolNumberOf(const SubpoolControlBlock *) noexcept { return 0; }
extern "C" ReturnCode xcsQuerySubpoolIdentity(const SubpoolControlBlock *, SubpoolIdentity *) noexcept {
  return xecU_E_ATTR_NOT_FOUND;
}
