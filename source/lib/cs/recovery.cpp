/*
 * The recovery-point stack of each thread (in its ThreadControlBlock). Only the
 * owning thread touches it; the exception handler pops it on a fault.
 */
#include <cstring>

#include "control_blocks.h"
#include "recovery.h"
#include "thread_blocks.h"
#include "threads.h"

extern "C" ReturnCode xehPushRecovery(xehRecoveryFrame *frame) noexcept {
  ThreadControlBlock *t = xihQueryThreadBlock();
  if (t == nullptr) return xecC_E_NOT_INIT;
  RecoveryStack &rs = t->Recovery;
  frame->SavedState = rs.State;
  rs.State = xehSTATE_ACTIVE;
  if (rs.Top >= XIH_RECOVERY_POINTS - 1) return xecE_E_RECOVERY_STACK_FULL;
  ++rs.Top;
  std::memcpy(&rs.Points[rs.Top], &frame->Env, sizeof(sigjmp_buf));
  rs.Depths[rs.Top] = t->Trace.StackDepth;
  return 0;
}

extern "C" ReturnCode xehPopRecovery(xehRecoveryFrame *frame) noexcept {
  ThreadControlBlock *t = xihQueryThreadBlock();
  if (t == nullptr) return xecC_E_NOT_INIT;
  RecoveryStack &rs = t->Recovery;
  if (rs.Top < 0) return xecE_E_RECOVERY_STACK_EMPTY;
  --rs.Top;
  if (rs.Top < 0) rs.State = frame->SavedState;
  return 0;
}
