/*
 * The request ("ZM") and reply ("ZR") bodies of the call-interface verbs on
 * an IPC connection. Requests begin with the 16-byte connection header (the
 * agent's handle at 12; the connect request carries its own fields from 12);
 * replies with the 20-byte reply header (CompCode 12, Reason 16) and their
 * outputs from 20.
 *
 * The public structures travel whole at the size kjmc.h gives their current
 * version on this platform, whatever version the caller's has (the front ends
 * hand full-size copies): KJMD 364, KJGMO 100, KJPMO 160, KJOD 344 bytes, the
 * two last larger by their 8-byte pointers than the 4-byte-pointer layout
 * (152 and 336). Both ends are this machine's, so the agent reads them with
 * the same kjmc.h; a pointer field is the application's address, meaningful
 * there only as "given" or "not given". Variable parts follow the fixed heads
 * below: records (object 96, response 8 bytes, put-message by PutMsgRecFields),
 * then the message data.
 *
 * A packet body starts 116 bytes into its block, so every record here is
 * 4-byte aligned and holds the public structures as bytes; they are copied in
 * and out, never used in place.
 */
#ifndef ZI_CALL_BODIES_H
#define ZI_CALL_BODIES_H

#include "ipc_codes.h"
#include "kjmc.h"

KJM_BEGIN_C

#define ziMD_LENGTH 364u
#define ziGMO_LENGTH 100u
#define ziPMO_LENGTH 160u
#define ziOD_LENGTH 344u
#define ziOBJECT_RECORD_LENGTH 96u
#define ziRESPONSE_RECORD_LENGTH 8u
#define ziXID_LENGTH 140u

/* "ZMCO" 1005 (156 bytes) and "ZRCO" 2006 (40 bytes). */
typedef struct ziConnectRequest {
  IpcRequestHeader Header;
  uint32_t UserId;
  uint32_t GroupId;
  uint32_t IdentitySet;
  int32_t ProcessId;
  uint32_t ThreadId;
  char ProgramName[28];
  uint8_t UserToken[32];
  uint32_t AgentModel;
  uint32_t InternalOptions;
  uint32_t ConnectionType;
  char UserName[12];
  uint8_t SecurityId[40];
} ziConnectRequest;
typedef struct ziConnectReply {
  IpcReplyHeader Header;
  uint32_t ServerHconn;
  int32_t QMCCSID;
  int32_t MaxMsgLength;
  int32_t MaxPacketData;
  int32_t ConnectionTag;
} ziConnectReply;

/* "ZMDI" 1008 (20 bytes); the reply has no outputs. */
typedef struct ziDisconnectRequest {
  IpcConnRequestHeader Header;
  uint32_t Options;
} ziDisconnectRequest;

/* "ZMOP" 1015 (368 + 96 x records) and "ZROP" 2015 (368 + 8 x records). */
typedef struct ziOpenRequest {
  IpcConnRequestHeader Header;
  uint32_t InternalOptions;
  int32_t Options;
  uint8_t Od[ziOD_LENGTH];
} ziOpenRequest;
typedef struct ziOpenReply {
  IpcReplyHeader Header;
  int32_t Hobj;
  uint8_t Od[ziOD_LENGTH];
} ziOpenReply;

/* "ZMCL" 1003 (24 bytes) and "ZRCL" 2004 (24 bytes). */
typedef struct ziCloseRequest {
  IpcConnRequestHeader Header;
  int32_t Hobj;
  int32_t Options;
} ziCloseRequest;
typedef struct ziCloseReply {
  IpcReplyHeader Header;
  int32_t Hobj;
} ziCloseReply;

/* "ZMGE" 1013 (492 bytes) and "ZRGE" 2013 (488 + the data). */
typedef struct ziGetRequest {
  IpcConnRequestHeader Header;
  uint32_t InternalOptions;
  int32_t Hobj;
  uint8_t Md[ziMD_LENGTH];
  uint8_t Gmo[ziGMO_LENGTH];
  int32_t BufferLength;
} ziGetRequest;
typedef struct ziGetReply {
  IpcReplyHeader Header;
  uint8_t Md[ziMD_LENGTH];
  uint8_t Gmo[ziGMO_LENGTH];
  int32_t DataLength;
} ziGetReply;

/* "ZMPU" 1016 (552 + put-message records + data) and "ZRPU" 2016 (544 + records). */
typedef struct ziPutRequest {
  IpcConnRequestHeader Header;
  uint32_t InternalOptions;
  int32_t Hobj;
  int32_t BufferLength;
  uint8_t Md[ziMD_LENGTH];
  uint8_t Pmo[ziPMO_LENGTH];
} ziPutRequest;
typedef struct ziPutReply {
  IpcReplyHeader Header;
  uint8_t Md[ziMD_LENGTH];
  uint8_t Pmo[ziPMO_LENGTH];
} ziPutReply;

/* "ZMP1" 1017 (996 + records + data) and "ZRP1" 2017 (940 + records). */
typedef struct ziPutOneRequest {
  IpcConnRequestHeader Header;
  uint32_t InternalOptions;
  char Uuid[48];
  char OriginName[48];
  uint32_t Offset;
  int32_t BufferLength;
  uint8_t Od[ziOD_LENGTH];
  uint8_t Md[ziMD_LENGTH];
  uint32_t Zero;
  uint8_t Pmo[ziPMO_LENGTH];
} ziPutOneRequest;
typedef struct ziPutOneReply {
  IpcReplyHeader Header;
  uint8_t Od[ziOD_LENGTH];
  uint8_t Md[ziMD_LENGTH];
  uint8_t Pmo[ziPMO_LENGTH];
  char Uuid[48];
  uint32_t Offset;
} ziPutOneReply;

/* "ZMIN" 1014 and "ZMSE" 1019 (36 + arrays; the last 4 bytes of an inquire are
   not used); "ZRIN" 2014 (20 + 4 x Intattrcount + Charattrlength). */
typedef struct ziInquireRequest {
  IpcConnRequestHeader Header;
  int32_t Hobj;
  int32_t SelectorCount;
  int32_t IntAttrCount;
  int32_t CharAttrLength;
} ziInquireRequest;
#define ziINQUIRE_REQUEST_LENGTH 36u

/* "ZMBU" 1002 (120 bytes). */
typedef struct ziBrowseUnlockRequest {
  IpcConnRequestHeader Header;
  int32_t Hobj;
  uint8_t Gmo[ziGMO_LENGTH];
} ziBrowseUnlockRequest;

/* "ZMBG" 1023 (20 + 4 x count) and "ZRBG" 2023 (164 + 4 x participants). */
typedef struct ziBeginRequest {
  IpcConnRequestHeader Header;
  int32_t Count;
} ziBeginRequest;
typedef struct ziBeginReply {
  IpcReplyHeader Header;
  uint8_t Xid[ziXID_LENGTH];
  int32_t Participants;
} ziBeginReply;

/* "ZMXF" 1024 (24 + 4 x count). */
typedef struct ziParticipantRequest {
  IpcConnRequestHeader Header;
  uint32_t Abandon;
  int32_t Count;
} ziParticipantRequest;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(ziMD_LENGTH == sizeof(KJMD) && ziGMO_LENGTH == sizeof(KJGMO) && ziPMO_LENGTH == sizeof(KJPMO) &&
                  ziOD_LENGTH == sizeof(KJOD),
              "the public structures travel at their current size");
static_assert(sizeof(ziConnectRequest) == 156 && offsetof(ziConnectRequest, ProgramName) == 32 &&
                  offsetof(ziConnectRequest, UserToken) == 60 && offsetof(ziConnectRequest, AgentModel) == 92 &&
                  offsetof(ziConnectRequest, UserName) == 104 && offsetof(ziConnectRequest, SecurityId) == 116,
              "connect request");
static_assert(sizeof(ziConnectReply) == 40 && offsetof(ziConnectReply, MaxPacketData) == 32, "connect reply");
static_assert(sizeof(ziDisconnectRequest) == 20, "disconnect request");
static_assert(sizeof(ziOpenRequest) == 368 && offsetof(ziOpenRequest, Od) == 24 && sizeof(ziOpenReply) == 368 &&
                  offsetof(ziOpenReply, Od) == 24,
              "open bodies");
static_assert(sizeof(ziCloseRequest) == 24 && sizeof(ziCloseReply) == 24, "close bodies");
static_assert(sizeof(ziGetRequest) == 492 && offsetof(ziGetRequest, Md) == 24 && offsetof(ziGetRequest, Gmo) == 388 &&
                  offsetof(ziGetRequest, BufferLength) == 488 && sizeof(ziGetReply) == 488 &&
                  offsetof(ziGetReply, Gmo) == 384 && offsetof(ziGetReply, DataLength) == 484,
              "get bodies");
static_assert(sizeof(ziPutRequest) == 552 && offsetof(ziPutRequest, Md) == 28 && offsetof(ziPutRequest, Pmo) == 392 &&
                  sizeof(ziPutReply) == 544 && offsetof(ziPutReply, Pmo) == 384,
              "put bodies");
static_assert(sizeof(ziPutOneRequest) == 996 && offsetof(ziPutOneRequest, Uuid) == 20 &&
                  offsetof(ziPutOneRequest, Offset) == 116 && offsetof(ziPutOneRequest, Od) == 124 &&
                  offsetof(ziPutOneRequest, Md) == 468 && offsetof(ziPutOneRequest, Pmo) == 836 &&
                  sizeof(ziPutOneReply) == 940 && offsetof(ziPutOneReply, Md) == 364 &&
                  offsetof(ziPutOneReply, Pmo) == 728 && offsetof(ziPutOneReply, Uuid) == 888 &&
                  offsetof(ziPutOneReply, Offset) == 936,
              "put-one bodies");
static_assert(sizeof(ziInquireRequest) == 32 && sizeof(ziBrowseUnlockRequest) == 120 &&
                  sizeof(ziBeginRequest) == 20 && sizeof(ziBeginReply) == 164 &&
                  offsetof(ziBeginReply, Participants) == 160 && sizeof(ziParticipantRequest) == 24,
              "inquire, browse-unlock, begin and participant bodies");
#endif

#endif
