/*
 * The file of each object of the catalogue, below the data directory and
 * named by the object's file name:
 *   queues/name/q      queue file (the store's: header with the record, messages)
 *   scratch/name       scratch-pad file (the store's)
 *   procdef/name       the 656-byte process record ("LPRA"; 636 bytes accepted)
 *   namelist/name      the 152-byte namelist head ("LNRA"), then the names,
 *                      48 bytes each, as many bytes as the head's word at 148
 *   qmanager/QMANAGER  the 816-byte queue-manager record ("LQMA"; 300, 328 and
 *                      468 bytes accepted and completed on reading)
 *   auth/QAADMIN       8 bytes: "LADM", u32 version 1
 * A record is stored byte for byte as it stands in the QHandle.
 *
 * Locks: the caller holds the object's lock (and for a create or delete the
 * catalogue lock).
 *
 * Durability: a write is forced before it is acknowledged, whether the log
 * runs or not: an object's definition must survive a power cut even when the
 * log record that would redo it has been reclaimed by a checkpoint. A create
 * or delete syncs the directory (the file layer).
 */
#ifndef LQM_CATALOGUE_OBJECT_DATA_FILES_H
#define LQM_CATALOGUE_OBJECT_DATA_FILES_H

#include "lqm/catalogue/qhandles.h"

KJM_BEGIN_C

/* Flags of aodCreate and aodDelete. */
#define aodCREATE_STORE_LOG 0x1u /* passed on to the store's creation */
#define aodCREATE_REPLACE 0x2u
#define aodDELETE_STORE 0x10u /* passed on to the store's destruction */

#define aodQMGR_SHORT_V1 300u
#define aodQMGR_SHORT_V2 328u
#define aodQMGR_SHORT_V3 468u
#define aodPROCESS_SHORT 636u
#define aodQMGR_COMPLETED_WORD 328u

/* The handle of the object's file, built from its QHandle. */
KJM_EXPORT void aodBuildHandle(const QHandle *qh, ObjectFileHandle *handle) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aodCreate(DapContext *context, QHandle *qh, uint32_t flags) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aodDelete(DapContext *context, QHandle *qh, uint32_t flags) KJM_NOEXCEPT;
/* 0x20807412 when the file is missing; 0x20007002 when it is unreadable. */
KJM_EXPORT ReturnCode aodRead(DapContext *context, QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aodWrite(DapContext *context, QHandle *qh) KJM_NOEXCEPT;
/* 0 the file exists, 0x20807412 it does not. */
KJM_EXPORT ReturnCode aodCheckFile(DapContext *context, const QHandle *qh) KJM_NOEXCEPT;

KJM_END_C

#endif
