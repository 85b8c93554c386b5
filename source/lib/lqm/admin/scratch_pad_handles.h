/*
 * The close of an open scratch pad's kernel handle, for the kernel's close of
 * every handle a connection still holds at disconnect (close_objects.cpp):
 * the pad is unloaded when this was its last handle, and the handle's path
 * and cell go whatever the pad answers, so that a damaged pad never keeps a
 * connection's handle list from emptying. The verbs of scratch pads are
 * declared with the kernel's other entry points (zs/kernel_interface.h).
 */
#ifndef LQM_ADMIN_SCRATCH_PAD_HANDLES_H
#define LQM_ADMIN_SCRATCH_PAD_HANDLES_H

#include "kernel_interface.h"

KJM_BEGIN_C

struct KernelConnection;
struct ObjectHandle;

#define kqaOT_SCRATCH_PAD 512

/* 0 or the worst code met; the handle is freed in every case. */
KJM_EXPORT ReturnCode kqaCloseScratchPad(DapContext *context, struct KernelConnection *connection,
                                         struct ObjectHandle *handle) KJM_NOEXCEPT;

KJM_END_C

#endif
