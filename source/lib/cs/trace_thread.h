/*
 * A thread's trace words (the trace group of its ThreadControlBlock): its function
 * stack and history ring, kept whether trace is on or not, and its switch. Apart
 * from trace.h so that the control blocks and the inline entry and exit share it.
 */
#ifndef TRACE_THREAD_H
#define TRACE_THREAD_H

#include <stddef.h>
#include <stdint.h>

#define XIH_STACK_SLOTS 50    /* function-stack entries kept (depth counts on) */
#define XIH_HISTORY_SLOTS 200 /* history ring of entry and exit words */
typedef struct XihTraceThread {
  uint32_t TraceOn;      /* 1 while the process writes trace or service trace is active */
  uint32_t HistoryIndex; /* next ring slot, 0..199 */
  uint32_t StackDepth;   /* active traced functions; counts past 50 */
  uint32_t Stack[XIH_STACK_SLOTS];
  uint32_t History[XIH_HISTORY_SLOTS];
  uint16_t ParmComponent; /* identity for the next parameter record */
  uint16_t ParmFunction;
  uint32_t ParmLevel;     /* 0 normal, 1 interface, 2 detail */
  char *ParmBuffer;       /* 4000 bytes, allocated on first use */
} XihTraceThread;

#ifdef __cplusplus
static_assert(offsetof(XihTraceThread, Stack) == 12 && offsetof(XihTraceThread, ParmComponent) == 1012 &&
                  offsetof(XihTraceThread, ParmBuffer) == 1024 && sizeof(XihTraceThread) == 1032,
              "the trace words of a thread");
#endif

#endif
