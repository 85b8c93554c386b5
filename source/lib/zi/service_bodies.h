/*
 * The request ("ZV") and reply ("ZW") bodies of the internal-service verbs on
 * an IPC connection: written by the library's slots (service_verbs.cpp) and
 * read by the agent's unpackers, both on this machine and in its byte order.
 *
 * Every request begins with the 16-byte connection header (the agent's
 * handle at 12), every reply with the 20-byte reply header (CompCode 12,
 * Reason 16). The fixed heads below are followed, without padding, by the
 * variable parts their counts and lengths give:
 *
 *   request   size                          after the head
 *   "ZVDE"    132                           -
 *   "ZVDI"    196 + 4(Sel + Int) + Chr      at 192: Sel selectors, Int integers, Chr characters
 *   "ZVI1"    144 + 4 Sel                   at 140: Sel selectors
 *   "ZVIM"    28 + L1 + L2                  at 24: the first file name, then the second
 *   "ZVIR"    140                           -
 *   "ZVPE"    152                           -
 *   "ZVPU", "ZVRI", "ZVRO"  128             -
 *   "ZVS1"    148 + 4(Sel + Int) + Chr      at 144: Sel selectors, Int integers, Chr characters
 *   "ZVET"    24        "ZVRT" 43           "ZVAU" 140
 *   "ZVGA", "ZVSA"  136 + L1 + L2           at 132: the entity name, then the second text
 *   "ZVTD"    72        "ZVTC", "ZVTO" 64   "ZVTL" 20
 *   "ZVTQ", "ZVTU"  31 + Buf                at 28: the caller's buffer
 *   "ZVPR", "ZVRX"  16  "ZVRM" 20           "ZVIX" 24   "ZVDO" 28
 *
 *   reply     size                          from 20
 *   "ZWDI", "ZWS1"  24 + 4 Sel              Sel attribute-error words
 *   "ZWI1"    24 + 4 Int + Chr              Int integers, then at 20 + 4 Int the characters
 *   "ZWIM"    72                            object name (48), object type
 *   "ZWIR"    36 + L1 + L2 + 7              three lengths, then the three areas from 32
 *   "ZWPE"    44                            PerfRecord (24)
 *   "ZWET"    Buf + 27                      data length, data from 24
 *   "ZWGA"    24                            authority
 *   "ZWTO", "ZWTL"  24                      Hobj
 *   "ZWTQ"    27 + Buf                      BufferLen, data from 24
 *   "ZWRM", "ZWIX"  Buf + 31                two words, data from 28
 *   all others 20                           -
 * (a few bytes past the last field of some sizes are spare and carry nothing).
 *
 * A packet body starts 116 bytes into its block, so every record is 4-byte
 * aligned; the agent reads the variable parts through the counts it finds in
 * the body, checked against the body's length.
 */
#ifndef ZI_SERVICE_BODIES_H
#define ZI_SERVICE_BODIES_H

#include "ipc_codes.h"
#include "kernel_interface.h"

KJM_BEGIN_C

/* The sizes of the fixed parts, as the table above gives them. */
#define ziSPI_DELETE_REQUEST 132u
#define ziSPI_DEFINE_REQUEST 196u
#define ziSPI_INQUIRE_REQUEST 144u
#define ziSPI_KJNAME_REQUEST 28u
#define ziSPI_REALNAME_REQUEST 140u
#define ziSPI_PERF_REQUEST 152u
#define ziSPI_SELECTOR_REQUEST 128u
#define ziSPI_SET_REQUEST 148u
#define ziSPI_ENQUIRE_TRANSACTIONS_REQUEST 24u
#define ziSPI_RESOLVE_TRANSACTION_REQUEST 43u
#define ziSPI_ADOPT_USER_REQUEST 140u
#define ziSPI_AUTHORITY_REQUEST 136u
#define ziSPI_CREATE_PAD_REQUEST 72u
#define ziSPI_NAMED_PAD_REQUEST 64u
#define ziSPI_CLOSE_PAD_REQUEST 20u
#define ziSPI_PAD_DATA_REQUEST 31u
#define ziSPI_HEADER_REQUEST 16u
#define ziSPI_RESOURCE_MANAGERS_REQUEST 20u
#define ziSPI_XA_TRANSACTIONS_REQUEST 24u
#define ziSPI_DELIVER_OUTCOME_REQUEST 28u

#define ziSPI_HEADER_REPLY 20u
#define ziSPI_ERRORS_REPLY 24u /* + 4 Sel */
#define ziSPI_INQUIRE_REPLY 24u /* + 4 Int + Chr */
#define ziSPI_KJNAME_REPLY 72u
#define ziSPI_REALNAME_REPLY 36u /* + L1 + L2 + 7 */
#define ziSPI_PERF_REPLY 44u
#define ziSPI_ENQUIRE_TRANSACTIONS_REPLY 27u /* + Buf */
#define ziSPI_WORD_REPLY 24u
#define ziSPI_QUERY_PAD_REPLY 27u /* + Buf */
#define ziSPI_TWO_WORDS_REPLY 31u /* + Buf */

/* The kind area of the file-name service is always this long. */
#define ziSPI_KIND_LENGTH 7

/* "ZVDE" delete. */
typedef struct ziSPIDeleteRequest {
  IpcConnRequestHeader Header;
  int32_t Options;
  ObjectSelector Selector;
} ziSPIDeleteRequest;

/* "ZVDI" define. */
typedef struct ziSPIDefineRequest {
  IpcConnRequestHeader Header;
  int32_t Options;
  ObjectSelector Selector;
  char LikeName[48];
  int32_t SelectorCount;
  int32_t IntAttrCount;
  int32_t CharAttrLength;
  /* selectors, integers, characters */
} ziSPIDefineRequest;

/* "ZVI1" inquire one object. */
typedef struct ziSPIInquireRequest {
  IpcConnRequestHeader Header;
  ObjectSelector Selector;
  int32_t SelectorCount;
  int32_t IntAttrCount;
  int32_t CharAttrLength;
  /* selectors */
} ziSPIInquireRequest;

/* "ZVIM" the object a file name belongs to. */
typedef struct ziSPIKJNameRequest {
  IpcConnRequestHeader Header;
  int32_t Length1;
  int32_t Length2;
  /* the two file names */
} ziSPIKJNameRequest;
typedef struct ziSPIKJNameReply {
  IpcReplyHeader Header;
  char ObjectName[48];
  int32_t ObjectType;
} ziSPIKJNameReply;

/* "ZVIR" the file names of an object. */
typedef struct ziSPIRealNameRequest {
  IpcConnRequestHeader Header;
  ObjectSelector Selector;
  int32_t Length1;
  int32_t Length2;
  int32_t Length3;
} ziSPIRealNameRequest;
typedef struct ziSPIRealNameReply {
  IpcReplyHeader Header;
  int32_t Length1;
  int32_t Length2;
  int32_t Length3;
  /* the three areas, each as long as requested */
} ziSPIRealNameReply;

/* "ZVPE" statistics. */
typedef struct ziSPIPerfRequest {
  IpcConnRequestHeader Header;
  ObjectSelector Selector;
  PerfRecord Perf;
} ziSPIPerfRequest;
typedef struct ziSPIPerfReply {
  IpcReplyHeader Header;
  PerfRecord Perf;
} ziSPIPerfReply;

/* "ZVPU", "ZVRI", "ZVRO": a selector alone. */
typedef struct ziSPISelectorRequest {
  IpcConnRequestHeader Header;
  ObjectSelector Selector;
} ziSPISelectorRequest;

/* "ZVS1" set one object. */
typedef struct ziSPISetRequest {
  IpcConnRequestHeader Header;
  ObjectSelector Selector;
  int32_t Options;
  int32_t SelectorCount;
  int32_t IntAttrCount;
  int32_t CharAttrLength;
  /* selectors, integers, characters */
} ziSPISetRequest;

/* "ZVET" enquire transactions. */
typedef struct ziSPIEnquireTransactionsRequest {
  IpcConnRequestHeader Header;
  int32_t BufferLength;
  int32_t Options;
} ziSPIEnquireTransactionsRequest;
typedef struct ziSPIDataReply {
  IpcReplyHeader Header;
  int32_t DataLength;
  /* data */
} ziSPIDataReply;

/* "ZVRT" resolve a transaction: the 20-byte transaction record. */
typedef struct ziSPIResolveTransactionRequest {
  IpcConnRequestHeader Header;
  int32_t Action;
  uint8_t Transaction[20];
} ziSPIResolveTransactionRequest;

/* "ZVAU" adopt a user. */
typedef struct ziSPIAdoptUserRequest {
  IpcConnRequestHeader Header;
  int32_t Flags;
  char ApplName[28];
  int32_t ApplType;
  uint8_t AccountingToken[32];
  UserContext User;
  int32_t CheckWord;
} ziSPIAdoptUserRequest;

/* "ZVGA", "ZVSA" object authorities. */
typedef struct ziSPIAuthorityRequest {
  IpcConnRequestHeader Header;
  char QMgrName[48];
  int32_t Length1; /* the entity name with its NUL, 0 when none */
  int32_t Length2; /* the second text with its NUL, 0 when none */
  int32_t EntityType;
  char ObjectName[48];
  int32_t ObjectType;
  int32_t Value; /* the authority to set, or the explicit-only flag */
  /* the entity name, then the second text */
} ziSPIAuthorityRequest;

/* "ZVTD" create, "ZVTC" delete, "ZVTO" open a scratch pad. */
typedef struct ziSPIPadRequest {
  IpcConnRequestHeader Header;
  char ObjectName[48];
  int32_t DataLength;
  int32_t NumRecords;
} ziSPIPadRequest;

/* "ZVTL" close; "ZVTQ" query and "ZVTU" update with the buffer behind. */
typedef struct ziSPIPadDataRequest {
  IpcConnRequestHeader Header;
  uint32_t Hobj;
  int32_t Flags;
  int32_t BufferLength;
  /* the caller's buffer */
} ziSPIPadDataRequest;

/* "ZWGA", "ZWTO", "ZWTL": one word. */
typedef struct ziSPIWordReply {
  IpcReplyHeader Header;
  uint32_t Word;
} ziSPIWordReply;

/* "ZVRM", "ZVIX": buffer length and options. */
typedef struct ziSPIBufferRequest {
  IpcConnRequestHeader Header;
  int32_t BufferLength;
  int32_t Options;
} ziSPIBufferRequest;
typedef struct ziSPITwoWordsReply {
  IpcReplyHeader Header;
  int32_t First;
  int32_t Second;
  /* data */
} ziSPITwoWordsReply;

/* "ZVDO" deliver an outcome. */
typedef struct ziSPIDeliverOutcomeRequest {
  IpcConnRequestHeader Header;
  int32_t Outcome;
  uint32_t TranHigh;
  uint32_t TranLow;
} ziSPIDeliverOutcomeRequest;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(ziSPIDeleteRequest) == ziSPI_DELETE_REQUEST && offsetof(ziSPIDeleteRequest, Options) == 16 &&
                  offsetof(ziSPIDeleteRequest, Selector) == 20,
              "ZVDE layout");
static_assert(offsetof(ziSPIDefineRequest, Options) == 16 && offsetof(ziSPIDefineRequest, Selector) == 20 &&
                  offsetof(ziSPIDefineRequest, LikeName) == 132 && offsetof(ziSPIDefineRequest, SelectorCount) == 180 &&
                  offsetof(ziSPIDefineRequest, IntAttrCount) == 184 &&
                  offsetof(ziSPIDefineRequest, CharAttrLength) == 188 && sizeof(ziSPIDefineRequest) == 192,
              "ZVDI layout: the variable part at 192");
static_assert(offsetof(ziSPIInquireRequest, Selector) == 16 && offsetof(ziSPIInquireRequest, SelectorCount) == 128 &&
                  offsetof(ziSPIInquireRequest, IntAttrCount) == 132 &&
                  offsetof(ziSPIInquireRequest, CharAttrLength) == 136 && sizeof(ziSPIInquireRequest) == 140,
              "ZVI1 layout: the selectors at 140");
static_assert(sizeof(ziSPIKJNameRequest) == 24 && offsetof(ziSPIKJNameRequest, Length2) == 20 &&
                  sizeof(ziSPIKJNameReply) == ziSPI_KJNAME_REPLY && offsetof(ziSPIKJNameReply, ObjectType) == 68,
              "ZVIM and ZWIM layouts");
static_assert(sizeof(ziSPIRealNameRequest) == ziSPI_REALNAME_REQUEST &&
                  offsetof(ziSPIRealNameRequest, Length1) == 128 && offsetof(ziSPIRealNameRequest, Length3) == 136 &&
                  sizeof(ziSPIRealNameReply) == 32,
              "ZVIR and ZWIR layouts");
static_assert(sizeof(ziSPIPerfRequest) == ziSPI_PERF_REQUEST && offsetof(ziSPIPerfRequest, Perf) == 128 &&
                  sizeof(ziSPIPerfReply) == ziSPI_PERF_REPLY,
              "ZVPE and ZWPE layouts");
static_assert(sizeof(ziSPISelectorRequest) == ziSPI_SELECTOR_REQUEST, "ZVPU layout");
static_assert(offsetof(ziSPISetRequest, Options) == 128 && offsetof(ziSPISetRequest, SelectorCount) == 132 &&
                  offsetof(ziSPISetRequest, CharAttrLength) == 140 && sizeof(ziSPISetRequest) == 144,
              "ZVS1 layout: the variable part at 144");
static_assert(sizeof(ziSPIEnquireTransactionsRequest) == ziSPI_ENQUIRE_TRANSACTIONS_REQUEST &&
                  sizeof(ziSPIDataReply) == 24,
              "ZVET and ZWET layouts");
static_assert(offsetof(ziSPIResolveTransactionRequest, Action) == 16 &&
                  offsetof(ziSPIResolveTransactionRequest, Transaction) == 20 &&
                  sizeof(ziSPIResolveTransactionRequest) == 40,
              "ZVRT layout (43 bytes asked, 40 used)");
static_assert(offsetof(ziSPIAdoptUserRequest, ApplName) == 20 && offsetof(ziSPIAdoptUserRequest, ApplType) == 48 &&
                  offsetof(ziSPIAdoptUserRequest, AccountingToken) == 52 &&
                  offsetof(ziSPIAdoptUserRequest, User) == 84 && offsetof(ziSPIAdoptUserRequest, CheckWord) == 136 &&
                  sizeof(ziSPIAdoptUserRequest) == ziSPI_ADOPT_USER_REQUEST,
              "ZVAU layout");
static_assert(offsetof(ziSPIAuthorityRequest, Length1) == 64 && offsetof(ziSPIAuthorityRequest, EntityType) == 72 &&
                  offsetof(ziSPIAuthorityRequest, ObjectName) == 76 &&
                  offsetof(ziSPIAuthorityRequest, ObjectType) == 124 && offsetof(ziSPIAuthorityRequest, Value) == 128 &&
                  sizeof(ziSPIAuthorityRequest) == 132,
              "ZVGA and ZVSA layouts: the texts at 132");
static_assert(offsetof(ziSPIPadRequest, DataLength) == 64 && sizeof(ziSPIPadRequest) == ziSPI_CREATE_PAD_REQUEST,
              "ZVTD layout");
static_assert(offsetof(ziSPIPadDataRequest, Flags) == 20 && sizeof(ziSPIPadDataRequest) == 28, "ZVTQ and ZVTU layouts");
static_assert(sizeof(ziSPIWordReply) == ziSPI_WORD_REPLY && sizeof(ziSPIBufferRequest) == 24 &&
                  sizeof(ziSPITwoWordsReply) == 28,
              "one-word replies, buffer requests, two-word replies");
static_assert(offsetof(ziSPIDeliverOutcomeRequest, TranHigh) == 20 &&
                  sizeof(ziSPIDeliverOutcomeRequest) == ziSPI_DELIVER_OUTCOME_REQUEST,
              "ZVDO layout");
#endif

#endif
