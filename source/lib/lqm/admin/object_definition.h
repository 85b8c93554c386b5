/*
 * Object definition, deletion and purge: the kernel's services behind the
 * internal define, delete and purge requests (kpiSPIDefine, kpiSPIDelete and
 * kpiSPIPurge, declared with the kernel's other entry points in
 * kernel_interface.h), the template that builds a new object's record from a
 * like object and the caller's selectors, and the creation of the object.
 *
 * Locks: the template reads the like object without a lock; a creation
 * returns the new object locked (its object lock); the replace path and
 * deletion hold the catalogue and object locks, purge the object lock. Every
 * path releases what it took before it returns.
 */
#ifndef LQM_ADMIN_OBJECT_DEFINITION_H
#define LQM_ADMIN_OBJECT_DEFINITION_H

#include "lqm/admin/attribute_services.h"

KJM_BEGIN_C

/* The rows of the required-attribute tables, by object kind. */
#define kqaREQ_PROCESS 0
#define kqaREQ_LOCAL 2
#define kqaREQ_REMOTE 3
#define kqaREQ_ALIAS 4
#define kqaREQ_MODEL 5
#define kqaREQ_NAMELIST 6
#define kqaREQ_ROWS 7
#define kqaREQ_INT_WORDS 61  /* integer selectors 1 to 61 */
#define kqaREQ_CHAR_WORDS 38 /* character selectors 2001 to 2038 */

/* Whether a selector must be given (or copied from a like object) for a new object of the row's kind. */
KJM_EXPORT int kqaRequired(uint32_t row, int32_t selector) KJM_NOEXCEPT;

/*
 * Builds a new object's record (816 bytes; a namelist's head with the names
 * buffer whose address it holds at byte 188) from the caller's selectors and,
 * for each required attribute they leave out, the like object. A generic
 * queue (ObjectType 1) takes the like object's kind, which the record's
 * QueueType then tells. 0 when the record is complete; else
 * krcE_DEFINITION_INCOMPLETE (blank like name), the like object's failure
 * (unknown, damaged, not authorized, krcE_LIKE_OBJECT_WRONG_TYPE) or the
 * converter's code, with AttrErrors filled.
 */
KJM_EXPORT ReturnCode kqiGetAttrsForDefine(DapContext *context, KernelConnection *connection,
                                           const ObjectSelector *selector, const char likeName[48],
                                           int32_t selectorCount, const int32_t *selectors, int32_t intAttrCount,
                                           const int32_t *intAttrs, int32_t charAttrLength, const char *charAttrs,
                                           int32_t *attrErrors, void *record) KJM_NOEXCEPT;

/*
 * Creates the object of the record (a queue of any specific type, a process
 * or a namelist) for the creator (the alternate user when its identifier is
 * not blank, else the connection's) and, for a queue of cell scope, declares
 * its name; the object is returned locked (object lock) in *block. 0 or
 * lrcW_OWNER_NOT_SET with the object locked; krcE_OBJECT_WRONG_TYPE,
 * lrcE_NOT_AUTHORIZED, krcE_OBJECT_ALREADY_EXISTS, krcE_RESOURCE_PROBLEM,
 * the file, host-object and queue-space codes, the cell's codes (no object is
 * left behind then), the common codes.
 */
KJM_EXPORT ReturnCode kqiDefineNewObject(DapContext *context, KernelConnection *connection, void *record,
                                         uint32_t objectType, const UserContext *alternate,
                                         HSHMEMB *block) KJM_NOEXCEPT;

KJM_END_C

#endif
