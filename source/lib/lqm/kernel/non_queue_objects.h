/*
 * Non-queue objects: the queue-manager object, process definitions and
 * namelists opened by applications (a handle whose single path step holds
 * the object's catalogue block), their close, and the deletion of a process
 * definition or namelist by administration, refused while any handle holds
 * the object.
 *
 * Locks: the object's lock while its step is taken (released before the open
 * returns); the catalogue lock and the object's for a deletion, both released
 * when it is refused, the catalogue's by the deletion itself otherwise.
 */
#ifndef LQM_KERNEL_NON_QUEUE_OBJECTS_H
#define LQM_KERNEL_NON_QUEUE_OBJECTS_H

#include "kernel_interface.h"

KJM_BEGIN_C

struct KernelConnection;
struct ObjectHandle;

/* Opens the object of the allocated handle: 0 with *opened 1, 0x208007F3, 0x20800825, 0x20800835, a common code. */
KJM_EXPORT ReturnCode kqiOpenNonQueue(DapContext *context, struct KernelConnection *connection, KJOD *objDesc,
                                      int32_t openOptions, struct ObjectHandle *handle,
                                      int32_t *opened) KJM_NOEXCEPT;
/* 0x208007FD for any close option but 0; else the handle is marked closed (the caller undoes its path). */
KJM_EXPORT ReturnCode kqiCloseNonQueue(struct ObjectHandle *handle, int32_t closeOptions) KJM_NOEXCEPT;
/* Deletes a process definition or namelist: 0, 0x20800FA4 while it is open, 0x20800825, a common code. */
KJM_EXPORT ReturnCode kqiDeleteNonQueue(DapContext *context, struct KernelConnection *connection,
                                        const char objectName[48], uint32_t objectType) KJM_NOEXCEPT;

KJM_END_C

#endif
