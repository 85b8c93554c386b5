/*
 * Object definitions: create, delete, find, change and name the objects of a
 * queue manager. An object lives in three places that must agree: its
 * QHandle in the catalogue table, its entry in the catalogue file and its own
 * file. Every change writes its catalogue log record first, and the session
 * area's stage word (CatalogueUpdateInProgress, object_locks.h) says how far
 * it got, so that the reaper can finish or undo it after a death.
 *
 * A creation: QHandle built and linked (flags 0x4|0x8) -> stage 0x1 ->
 * Create Object logged -> catalogue entry -> file -> attributes written ->
 * stage 0x2 -> Create Complete logged -> flags cleared, stage 0.
 * A deletion: stage 0x4 -> Delete Object logged -> file deleted -> entry
 * freed -> unlinked (stage 0x8) -> stage 0 -> QHandle freed.
 *
 * Locks: creation and deletion hold the catalogue lock (apiCreateObject takes
 * it; apiDeleteObject's caller holds it with the object's lock); the new
 * object is locked by its creator before it is logged.
 */
#ifndef LQM_CATALOGUE_OBJECT_DEFINITIONS_H
#define LQM_CATALOGUE_OBJECT_DEFINITIONS_H

#include "authority_interface.h"
#include "kernel_interface.h"
#include "lqm/catalogue/qhandles.h"

KJM_BEGIN_C

/* Options of aocPerformCreation and aocCompleteCreation. */
#define aocCREATE_LOG 0x1u
#define aocCREATE_CLEAR_DAMAGE 0x2u
/* Options of aocDeleteObject. */
#define aocDELETE_ENTRY 0x1u
#define aocDELETE_UNLINK 0x2u
#define aocDELETE_LOG 0x4u
#define aocDELETE_AUTHORITY 0x8u
#define aocDELETE_STORE 0x10u
#define aocDELETE_PUBLIC 0x20u
#define aocDELETE_INTERFACE 31u
#define aocDELETE_QUEUE_MANAGER 63u

/* Lock modes of apiEnquireObject and aocEnquireObject. */
#define aocENQUIRE_KEEP_OBJECT 0x1u
#define aocENQUIRE_KEEP_CATALOGUE 0x2u

/* The kinds of apiEnquireRealName. */
#define aocKIND_CATALOGUE "*USRIDX"
#define aocKIND_OBJECT "*USRSPC"
#define aocKIND_LENGTH 7u

/* The authority service's entity for a creator's identity; user holds its 12 characters. */
KJM_EXPORT void aocCreatorEntity(const UserContext *creator, EntityData *entity, char user[12]) KJM_NOEXCEPT;

/* ---- entry points of the persistence interface ---- */

/* The new object is returned locked (its mutex held); the catalogue lock is released. */
KJM_EXPORT ReturnCode apiCreateObject(DapContext *context, const void *attributes, uint32_t objectType,
                                      const UserContext *creator, HSHMEMB *qhandle) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode apiUpdateObject(DapContext *context, HSHMEMB qhandle, void *attributes) KJM_NOEXCEPT;
/*
 * Where an object is stored: its file (a queue's directory) below the
 * location, and the kind ("*USRIDX" the catalogue, "*USRSPC" any other). The
 * lengths are in/out: the buffer sizes in, the sizes needed out; a buffer too
 * short is left alone and gives 0x10807473.
 */
KJM_EXPORT ReturnCode apiEnquireRealName(DapContext *context, const char *name, uint32_t objectType,
                                         char *location, uint32_t *locationLength, char *realName,
                                         uint32_t *realNameLength, char *kind, uint32_t *kindLength) KJM_NOEXCEPT;
/* Which object a stored file name in a directory belongs to: 0, 0x10007472, 0x20800825. */
KJM_EXPORT ReturnCode apiEnquireKJName(DapContext *context, const char *directory, const char *storedName,
                                       char objectName[48], uint32_t *objectType) KJM_NOEXCEPT;
/* Marks a queue, process, queue manager or namelist damaged by name. */
KJM_EXPORT ReturnCode apiMarkDamagedObject(DapContext *context, const char *name, uint32_t objectType) KJM_NOEXCEPT;

/* ---- the catalogue's routines ---- */

KJM_EXPORT ReturnCode aocCreateObject(DapContext *context, const void *attributes, uint32_t objectType,
                                      const UserContext *creator, QHandle **qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aocCreateZombie(DapContext *context, const void *attributes, uint32_t objectType,
                                      const char *name, uint32_t nameLength, uint32_t recordLength,
                                      QHandle **qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aocUpdateTriggerers(DapContext *context, const void *attributes, uint32_t objectType,
                                          const char *name, QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aocPerformCreation(DapContext *context, QHandle *qh, const UserContext *creator,
                                         uint32_t options) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aocCompleteCreation(DapContext *context, QHandle *qh, uint32_t options) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aocDeleteObject(DapContext *context, QHandle *qh, uint32_t options) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aocCreateSpecialObject(DapContext *context, uint32_t objectType,
                                             const UserContext *creator) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aocDeleteSpecialObject(DapContext *context, uint32_t objectType) KJM_NOEXCEPT;
/* apiEnquireRealName's work, under the catalogue lock the caller took, with the name's length (48, or 0
   for the queue manager, the authority admin object and the catalogue). */
KJM_EXPORT ReturnCode aocEnquireRealName(DapContext *context, const char *name, uint32_t nameLength,
                                         uint32_t objectType, char *location, uint32_t *locationLength,
                                         char *realName, uint32_t *realNameLength, char *kind,
                                         uint32_t *kindLength) KJM_NOEXCEPT;
/* apiEnquireKJName's work: 0, 0x10007472, 0x20800825. */
KJM_EXPORT ReturnCode aocEnquireKJName(DapContext *context, const char *directory, const char *storedName,
                                       char objectName[48], uint32_t *objectType) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aocEnquireObject(DapContext *context, const char *name, uint32_t nameLength,
                                       uint32_t objectType, void *attributes, QHandle **qh,
                                       uint32_t lockMode) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aocUpdateObject(DapContext *context, QHandle *qh, const void *attributes) KJM_NOEXCEPT;

KJM_END_C

#endif
