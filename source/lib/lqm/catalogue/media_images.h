/*
 * Media images: a copy of an object's file written into a linear log, from
 * which the object is rebuilt when its file is lost or damaged; the media
 * LSN of each object (the position of its latest image) recorded at every
 * checkpoint; and the replay of the media records during a rebuild.
 *
 * Records (an ALRH with version 1 and the null transaction identifier, then
 * the body; integers u32 in the machine's order, LSNs big-endian):
 *
 * Media Image (0x501, owner 0x500; Qid the object's, {1, 0xFFFFFFFF} the
 * authority admin object; PrevLSN the record written before it for the same
 * image: the Media Create record or the previous Media Image record):
 *   offset size
 *      192    4  version, 1
 *      196    4  offset in the object's file of the bytes that follow
 *      200    4  length of those bytes, at most 15796
 *      204    .  the bytes
 *
 * Catalogue Image (0x504, owner 0x500; Qid {0, 0xFFFFFFFF}; PrevLSN the
 * previous Catalogue Image record of the same image, null for the first):
 *      192    4  version, 1
 *      196    4  number of entries n, 1 to 123
 *      200  n*128  catalogue entries as the catalogue file holds them
 *
 * Media Create (0x505, owner 0x500; Qid the object's; a 580-byte body):
 *      192    4  version, 1
 *      196  576  a whole Create Object record (its own ALRH, type 0x201, and
 *                its 384-byte body) describing the object as it is now
 *
 * Media LSNs (0x206, owner 0x200; Qid the null QID):
 *      192    4  version, 2 (version 1, read only, has 16-byte entries)
 *      196    4  number of entries n, at most 790
 *      200  n*20  QID (8), media LSN (8), flags (4; bit 0: image missing)
 *
 * Media Status (0x207, owner 0x200; Qid the object's; 8-byte body):
 *      192    4  version, 1
 *      196    4  status: bit 0 set, the image is missing
 *
 * Media LSNs in shared memory: QHandle offset 2552 for each object; the
 * session area's CatalogueMediaLSN (anchor offset 1836) and
 * AuthorityMediaLSN (1844). A null LSN: no image yet.
 *
 * Locks, in order: the catalogue lock, the object's mutex, the media lock
 * (the process area's media mutex, taken only inside a recovery point and
 * only for short updates of media LSNs and the writing of a Media LSNs
 * record). The collection buffer of Media LSNs records is this process's
 * and used only under the media lock.
 *
 * Crash: an object's media LSN moves only once its whole image is in the
 * log, so an image that dies half written leaves the previous one in force;
 * a rebuild that dies leaves the object damaged with its image marked
 * missing, and the next rebuild starts again from the same media LSN.
 */
#ifndef LQM_CATALOGUE_MEDIA_IMAGES_H
#define LQM_CATALOGUE_MEDIA_IMAGES_H

#include "lqm/catalogue/catalogue_file.h"
#include "lqm/catalogue/catalogue_log_records.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/log/alm_records.h"

KJM_BEGIN_C

#define aomREC_MEDIA_IMAGE 0x501u
#define aomREC_CATALOGUE_IMAGE 0x504u
#define aomREC_MEDIA_CREATE 0x505u
#define aomREC_MEDIA_LSNS 0x206u
#define aomREC_MEDIA_STATUS 0x207u

/* The bytes of a file one Media Image record carries, and what each record costs beyond them. */
#define aomIMAGE_PIECE 15796u
#define aomPIECE_OVERHEAD 224u
#define aomCATALOGUE_ENTRIES 123u
#define aomMEDIA_LSN_ENTRIES 790u
#define aomMEDIA_LSN_ENTRY_V1 16u

/* Modes of aomAddMediaLSN. */
#define aomADD_OBJECT 0x1u
#define aomADD_CATALOGUE 0x2u
#define aomADD_AUTHORITY 0x4u
#define aomADD_START 0x8u
#define aomADD_END 0x10u

/* Status of aomRecordMediaStatus. */
#define aomSTATUS_MISSING 0x1u

/* The creator identity of what a media record re-creates. */
#define aomCREATOR_USER "QKJM        "

typedef struct MediaImageHead {
  uint32_t Version;
  uint32_t Offset;
  uint32_t Length;
} MediaImageHead;

typedef struct CatalogueImageHead {
  uint32_t Version;
  uint32_t Count;
} CatalogueImageHead;

typedef struct MediaCreateBody {
  uint32_t Version;
  ALRH Create;
  CreateObjectBody Body;
} MediaCreateBody;

typedef struct MediaLSNsHead {
  uint32_t Version;
  uint32_t Count;
} MediaLSNsHead;

typedef struct MediaLSNEntry {
  QID Qid;
  LSN MediaLSN;
  uint32_t Flags;
} MediaLSNEntry;

typedef struct MediaStatusBody {
  uint32_t Version;
  uint32_t Status;
} MediaStatusBody;

/* ---- writing images (media_images.cpp) ---- */

/*
 * Writes the object's image of size bytes of its file (the catalogue's own
 * for type 32, qh ignored), under the object's mutex that the caller holds;
 * 0 without a running log. 0; 0x20800804 the queue was deleted while the
 * image waited for log space; 0x20800835 the queue was found damaged then;
 * 0x20800836 no log space (the media LSN stays); 0x20800817, 0x20800893 and
 * the stop codes.
 */
KJM_EXPORT ReturnCode aomRecordMediaImage(DapContext *context, QHandle *qh, uint32_t objectType,
                                          uint32_t size) KJM_NOEXCEPT;
/* The catalogue file's entries as Catalogue Image records; the first one's LSN becomes its media LSN. */
KJM_EXPORT ReturnCode aomRecordCatalogue(DapContext *context) KJM_NOEXCEPT;
/* At a checkpoint: every object's media LSN logged; *oldest the oldest of them (null: no image). */
KJM_EXPORT ReturnCode aomRecordMediaLSNs(DapContext *context, LSN *oldest) KJM_NOEXCEPT;
/* Collects media LSNs into Media LSNs records (modes aomADD_*), under the media lock. */
KJM_EXPORT ReturnCode aomAddMediaLSN(DapContext *context, const QHandle *qh, uint32_t mode) KJM_NOEXCEPT;
/* A forced Media Status record; on success flag 0x20 set (status bit 0) or cleared. */
KJM_EXPORT ReturnCode aomRecordMediaStatus(DapContext *context, QHandle *qh, uint32_t status) KJM_NOEXCEPT;
/* The log space an image of size bytes needs: each piece of at most 15796 bytes costs 224 more. */
KJM_EXPORT uint32_t aomCalculateReserveSpace(uint32_t size) KJM_NOEXCEPT;
/*
 * Runs work(arg) under the media lock inside a recovery point of the thread:
 * a fault inside it lets the lock go and gives 0x40406110; a point that
 * cannot be pushed (0x20806095, 0x20806058) is reported and gives 0x20800893.
 */
KJM_EXPORT ReturnCode aomDoLockMedia(DapContext *context, ReturnCode (*work)(DapContext *context, void *arg),
                                     void *arg) KJM_NOEXCEPT;

/* ---- rebuilding and replay (media_recovery.cpp) ---- */

/*
 * Rebuilds the object from its media image and the log after it (the
 * catalogue for type 32 and the authority admin object need no QHandle);
 * message AKJ7081 on success. The caller holds the object's mutex. 0;
 * 0x20007042 the image is no longer in the log; 0x20800825 the object was
 * deleted while the rebuild waited for the catalogue lock; 0x20800817,
 * 0x20800836, 0x20800893 and the stop codes.
 */
KJM_EXPORT ReturnCode aomRebuildObject(DapContext *context, QHandle *qh, uint32_t objectType) KJM_NOEXCEPT;
/* Empties the catalogue table, makes the catalogue file again and refills it from the log. */
KJM_EXPORT ReturnCode aomRebuildCatalogue(DapContext *context) KJM_NOEXCEPT;
/* Replay of an owner-0x500 record (0x501, 0x504, 0x505) during a rebuild; any other type 0x20800893. */
KJM_EXPORT ReturnCode aomReplayLogRecord(DapContext *context, const ALRH *record) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aomReplayMediaImage(DapContext *context, QHandle *qh, const ALRH *record) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aomReplayCatalogue(DapContext *context, const ALRH *record) KJM_NOEXCEPT;
/* Replay of Media LSNs and Media Status (catalogue redo, owner 0x200). Unknown objects are skipped. */
KJM_EXPORT ReturnCode aomReplayMediaLSNs(DapContext *context, const ALRH *record) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aomReplayMediaStatus(DapContext *context, const ALRH *record) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(MediaImageHead) == 12 && sizeof(ALRH) + sizeof(MediaImageHead) + aomIMAGE_PIECE == almMAX_RECORD,
              "a Media Image record of a whole piece fills a log record");
static_assert(aomPIECE_OVERHEAD == sizeof(ALRH) + sizeof(MediaImageHead) + 20u, "a piece's cost beyond its bytes");
static_assert(sizeof(CatalogueImageHead) == 8 &&
                  sizeof(ALRH) + sizeof(CatalogueImageHead) + aomCATALOGUE_ENTRIES * sizeof(ObjCatEntry) <= almMAX_RECORD,
              "Catalogue Image layout");
static_assert(sizeof(MediaCreateBody) == 580 && offsetof(MediaCreateBody, Create) == 4 &&
                  offsetof(MediaCreateBody, Body) == 196,
              "Media Create body layout");
static_assert(sizeof(MediaLSNsHead) == 8 && sizeof(MediaLSNEntry) == 20 && offsetof(MediaLSNEntry, MediaLSN) == 8 &&
                  offsetof(MediaLSNEntry, Flags) == 16 &&
                  sizeof(ALRH) + sizeof(MediaLSNsHead) + aomMEDIA_LSN_ENTRIES * sizeof(MediaLSNEntry) <= almMAX_RECORD,
              "Media LSNs layout");
static_assert(sizeof(MediaStatusBody) == 8, "Media Status body layout");
static_assert(std::is_standard_layout_v<MediaCreateBody> && std::is_standard_layout_v<MediaLSNEntry>,
              "media records are plain");
#endif

#endif
