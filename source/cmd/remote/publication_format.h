/*
 * The publication format of cluster objects: description tables that map
 * structured-command parameters to the fields of cache objects, the encoder
 * (rrmMakePCF, rrmGenPCF) that builds a repository request from objects into
 * the context's publication buffer, and the decoder (rrmExtrObj) that fills
 * objects from a received request. The same tables serve both directions.
 *
 * A received request comes from another queue manager, so the decoder trusts
 * none of its lengths: a parameter is stepped over only when its StrucLength
 * is at least its type's minimum, a multiple of 4 and within the message, and
 * its string lengths fit that StrucLength; otherwise rrmExtrObj answers
 * rrmRC_MALFORMED_REQUEST and the caller dead-letters the request (280).
 *
 * Channel credentials (3517, 3518, 5509, 5510) never leave this queue
 * manager: they are sent as blanks of the same length, so the layout stays
 * byte-exact, and values received for them are not stored.
 */
#ifndef CMD_REMOTE_PUBLICATION_FORMAT_H
#define CMD_REMOTE_PUBLICATION_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#include "repository_requests.h"

/* One parameter description: seven 32-bit words. */
typedef struct rrmPARM {
  int32_t Id;
  int32_t Type;   /* 3 integer, 4 string, 6 string list */
  int32_t Offset; /* of the field within the object the table describes */
  int32_t Length; /* of the field in bytes, 4 for integers */
  uint32_t Sel[3];
} rrmPARM;
static_assert(sizeof(rrmPARM) == 28, "parameter description");

/* The common block, zero-filled by every caller of rrmMakePCF. */
typedef struct rrmCOMMON {
  char OriginQMgrId[48];
  char DestQMgrId[48];
  char SenderQMgrId[48];
  char ClusterName[48];
  char ChannelName[20];
} rrmCOMMON;
static_assert(sizeof(rrmCOMMON) == 212 && offsetof(rrmCOMMON, ChannelName) == 192, "common block");

/* The 20-character channel name that request 1021 carries. */
typedef struct rrmQRY_ALLDB {
  char ChannelName[20];
} rrmQRY_ALLDB;

/* Codes of this format. */
#define rrmRC_EXIT_LISTS_SELECTED 0x00809423u /* rrmCalcPCFSize: the exit lists give the rest */
#define rrmRC_BUFFER_TOO_SMALL 0x20809414u    /* rrmGenPCF: the length needed is returned */
#define rrmRC_BAD_EXIT_LIST 0x20009439u       /* AKJ9439: a damaged exit-list tail */
#define rrmRC_MALFORMED_REQUEST 0x20009434u   /* a parameter that does not fit: dead-letter it */
#define rrmRC_NO_STORAGE 0x20800817u

/* The publication buffer grows in steps of this. */
#define rrmPUB_GRANULE 16384

#define rrmEXIT_LISTS 6

#ifdef __cplusplus
extern "C" {
#endif

extern const rrmPARM rrmTable_COMMON[];
extern const rrmPARM rrmTable_CLQ[];
extern const rrmPARM rrmTable_CLQ_CLUS[];
extern const rrmPARM rrmTable_CLQMGR[];
extern const rrmPARM rrmTable_CLQMGR_CLUS[];
extern const rrmPARM rrmTable_QRY_OBJ[];
extern const rrmPARM rrmTable_QRY_ALLDB[];
extern const rrmPARM rrmTable_SUSRES[];
extern const rrmPARM rrmTable_NAMELIST[];
extern const rrmPARM rrmTable_SET_REFRESH[];
extern const rrmPARM rrmTable_FORCEREMOVE[];
extern const rrmPARM rrmTable_NULL[];
/* Entry counts of the tables above, in the same order. */
extern const int32_t rrmTable_COMMON_Size, rrmTable_CLQ_Size, rrmTable_CLQ_CLUS_Size, rrmTable_CLQMGR_Size,
    rrmTable_CLQMGR_CLUS_Size, rrmTable_QRY_OBJ_Size, rrmTable_QRY_ALLDB_Size, rrmTable_SUSRES_Size,
    rrmTable_NAMELIST_Size, rrmTable_SET_REFRESH_Size, rrmTable_FORCEREMOVE_Size, rrmTable_NULL_Size;

/*
 * Builds the message for the code into the context's publication buffer and
 * records its length, code and expiry there. The objects are the common block,
 * the object (rfxCLUSTER_Q, rfxCLUSTER_Q_MGR with its exit lists behind it,
 * CLSUB or rrmQRY_ALLDB) and its ClusterRecord; clusterName is the one string
 * of 5500. A code without tables forwards the request in hand (ctx->Buffer,
 * ctx->DataLength) with this queue manager's identifier in 5515. 0, an
 * allocation code or rrmRC_BAD_EXIT_LIST.
 */
ReturnCode rrmMakePCF(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code, rrmCOMMON *common, void *object,
                      void *clusterRecord, const char *clusterName, int64_t expiry) noexcept;

/* The table-driven encoder; rrmRC_BUFFER_TOO_SMALL with *length the length needed. */
ReturnCode rrmGenPCF(ChannelWorkArea *wa, RepositoryContext *ctx, uint8_t *buffer, int32_t capacity,
                     int32_t *length, int32_t code, int32_t tableCount, void *const objects[],
                     const rrmPARM *const tables[], const int32_t sizes[], const uint32_t selection[3],
                     const char *clusterName) noexcept;

/* Length and number of the selected parameters of one table; rrmRC_EXIT_LISTS_SELECTED
   when an exit-list parameter is selected (those are then not counted). */
ReturnCode rrmCalcPCFSize(const rrmPARM *table, int32_t size, const uint32_t selection[3], int32_t *length,
                          int32_t *count) noexcept;

/*
 * The decoder: fills the two objects from the message's parameters. The
 * presence mask gets the selection mask of every parameter found in a table;
 * 5500 is returned as the address of its first 48-character name and its
 * count (null and 0 when absent). 0 or rrmRC_MALFORMED_REQUEST.
 */
ReturnCode rrmExtrObj(ChannelWorkArea *wa, RepositoryContext *ctx, const void *message, int32_t length,
                      void *object1, const rrmPARM *table1, int32_t size1, void *object2, const rrmPARM *table2,
                      int32_t size2, const char **clusterNames, int32_t *clusterCount, uint32_t mask[3]) noexcept;

/* Overwrite the first parameter with that id: 0, or the id when the message has none. */
ReturnCode rrmSETPCFIN(void *message, int32_t length, int32_t id, int32_t value) noexcept;
ReturnCode rrmSETPCFST(void *message, int32_t length, int32_t id, const char *text, int32_t textLength) noexcept;
/* The value of integer parameter id: 0, or id when the message has none. */
ReturnCode rrmLOCPCFIN(const void *message, int32_t length, int32_t id, int32_t *value) noexcept;
/* The address of that string parameter's text, or null. */
char *rrmLOCPCFST(void *message, int32_t length, int32_t id) noexcept;

/*
 * Exit lists, kept after a queue manager's channel definition (at
 * sizeof(rfxCLUSTER_Q_MGR), TailLength bytes) in the order message exits,
 * their data, send exits, their data, receive exits, their data; each item
 * its text without trailing blanks and 0x02, each list ended by 0x01.
 *
 * rrmExitListsLength finds the six exit parameters in a received message and
 * gives each list's length and their total (plus the six ends);
 * rrmExtrExitLists writes them behind the object, which must have room for
 * that total, and sets TailLength.
 */
ReturnCode rrmExitListsLength(const void *message, int32_t length, int32_t *total,
                              const uint8_t *parameters[rrmEXIT_LISTS], int32_t lengths[rrmEXIT_LISTS]) noexcept;
ReturnCode rrmExtrExitLists(ChannelWorkArea *wa, const uint8_t *const parameters[rrmEXIT_LISTS],
                            const int32_t lengths[rrmEXIT_LISTS], void *qmgr) noexcept;
/* The six parameters the object's lists give: their length and count; rrmRC_BAD_EXIT_LIST
   (AKJ9439 and a report) when the tail holds fewer than six lists. */
ReturnCode rrmLengthPCFFromExitLists(ChannelWorkArea *wa, const void *qmgr, int32_t *length, int32_t *count,
                                     const uint8_t *lists[rrmEXIT_LISTS], int32_t listLengths[rrmEXIT_LISTS]) noexcept;
/* Writes those six parameters at out; *written their length. */
ReturnCode rrmPCFFromExitLists(ChannelWorkArea *wa, const uint8_t *const lists[rrmEXIT_LISTS],
                               const int32_t listLengths[rrmEXIT_LISTS], uint8_t *out, int32_t *written) noexcept;

/* Frees the buffer and allocates one of the size; on failure both become 0. */
ReturnCode rrmResizeBuf(ChannelWorkArea *wa, uint8_t **buffer, uint32_t *size, uint32_t newSize) noexcept;

#ifdef __cplusplus
}
#endif

#endif
