/*
 * The calling thread's ThreadControlBlock on the hot paths of the common
 * services (trace entry and exit, handle translation, semaphores), read in one
 * load of a thread-local pointer that the thread registry keeps beside its
 * thread-specific key (threads.cpp). Only code built into libkjmcs may use it;
 * everyone else calls xihPeekThreadEntry and xihQueryThreadEntry.
 */
#ifndef THREAD_BLOCKS_H
#define THREAD_BLOCKS_H

#ifndef KJM_BUILDING_CS
#error "thread_blocks.h is internal to the common services"
#endif

#include "control_blocks.h"
#include "threads.h"

extern __thread ThreadControlBlock *xihCurrentThreadBlock
    __attribute__((tls_model("initial-exec"), visibility("hidden")));

/* As xihPeekThreadEntry. */
inline ThreadControlBlock *xihPeekThreadBlock() noexcept {
  if (CSCtrl == nullptr || CSCtrl->FirstThread == nullptr) return nullptr;
  ThreadControlBlock *t = xihCurrentThreadBlock;
  return (t != nullptr && t->StrucId[0] == 'X') ? t : nullptr;
}

/* As xihQueryThreadEntry: the block, adopting the thread when it has none. */
inline ThreadControlBlock *xihQueryThreadBlock() noexcept {
  ThreadControlBlock *t = xihPeekThreadBlock();
  return t != nullptr ? t : xihQueryThreadEntry();
}

#endif
