/*
 * The control bodies the IPC client exchanges with the execution controller
 * and the agent: start an agent ("ZMSA"/"ZRSA"), connect the application to a
 * threaded agent ("ZMST"/"ZRST"), finished with the agent ("ZMEN"/"ZREN"),
 * a packet made by the agent ("ZMCP"/"ZRCP") and the end of the connection's
 * thread ("ZMET", never answered). Offsets count from the start of the body;
 * integers are in the machine's byte order.
 *
 * The identity fields of "ZMSA" are the application's own claim: the
 * controller and the agent learn who the peer is from the kernel, never from
 * these fields.
 *
 * Every record here is 4-byte aligned (a packet body starts 116 bytes into
 * its block), so none holds a pointer.
 */
#ifndef ZI_CONTROL_BODIES_H
#define ZI_CONTROL_BODIES_H

#include "ipc_codes.h"
#include "ipc_sets.h"
#include "shared_memory_handles.h"

KJM_BEGIN_C

/*
 * "ZMSA" 1018, to the controller (88 bytes):
 *    0  12  request header
 *   12   4  UserId          16 4 GroupId       20 4 IdentitySet (1)
 *   24   4  ProcessId       28 4 ThreadId
 *   32  12  UserName        44 28 ProgramName
 *   72   4  1 when the application runs the common services with their thread registry
 *   76   4  0               80 4 InternalOptions   84 4 ConnectionClass (0..2)
 */
typedef struct ziStartAgentRequest {
  IpcRequestHeader Header;
  uint32_t UserId;
  uint32_t GroupId;
  uint32_t IdentitySet;
  int32_t ProcessId;
  uint32_t ThreadId;
  char UserName[12];
  char ProgramName[28];
  uint32_t Threaded;
  uint32_t Reserved;
  uint32_t InternalOptions;
  int32_t ConnectionClass;
} ziStartAgentRequest;

/*
 * "ZRSA" 2018, from the controller (388 bytes and the configuration):
 *    0  20  reply header (CompCode 12, Reason 16)
 *   20   4  ConnToken        24 68 AgentSet       92 68 ConnectSet
 *  160   4  ECPid           164  4 AgentPid      168 48 QMName, 216 48 again
 *  264  36  AgentBlock      300  4 AgentTag      304 36 OwnLink
 *  340  36  AgentLink (null for a one-connection agent)
 *  376   4  AgentConnect: the agent takes a separate "ZMST"
 *  380   4  ConfigLength    384  4 reserved, 0
 *  388   n  resource-manager configuration records (where the controller writes them)
 */
typedef struct ziStartAgentReply {
  IpcReplyHeader Header;
  uint32_t ConnToken;
  IpcHandle AgentSet;
  IpcHandle ConnectSet;
  int32_t ECPid;
  int32_t AgentPid;
  char QMName[48];
  char QMName2[48];
  HSHMEMB AgentBlock;
  uint32_t AgentTag;
  HSHMEMB OwnLink;
  HSHMEMB AgentLink;
  uint32_t AgentConnect;
  uint32_t ConfigLength;
} ziStartAgentReply;
#define ziSTART_AGENT_REPLY_LENGTH 388u /* and ConfigLength */

/* "ZMST" 1021, to the agent (116 bytes): 12 ConnectSet (68), 80 AgentBlock (36). */
typedef struct ziConnectThreadRequest {
  IpcRequestHeader Header;
  IpcHandle ConnectSet;
  HSHMEMB AgentBlock;
} ziConnectThreadRequest;

/* "ZMEN" 1011, to the controller (28 bytes). */
typedef struct ziEndAgentRequest {
  IpcRequestHeader Header;
  uint32_t ConnToken;
  uint32_t AgentTag;
  int32_t ProcessId;
  uint32_t ThreadId;
} ziEndAgentRequest;

/* "ZMCP" 1022 (16 bytes) and "ZRCP" 2022 (56 bytes: the packet at 20). */
typedef struct ziCreatePacketRequest {
  IpcRequestHeader Header;
  int32_t Size;
} ziCreatePacketRequest;
typedef struct ziCreatePacketReply {
  IpcReplyHeader Header;
  HSHMEMB Packet;
} ziCreatePacketReply;

/* "ZMET" 1012 (12 bytes): the header alone. */
typedef IpcRequestHeader ziEndThreadRequest;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(ziStartAgentRequest) == 88 && offsetof(ziStartAgentRequest, UserId) == 12 &&
                  offsetof(ziStartAgentRequest, ProcessId) == 24 && offsetof(ziStartAgentRequest, UserName) == 32 &&
                  offsetof(ziStartAgentRequest, ProgramName) == 44 && offsetof(ziStartAgentRequest, Threaded) == 72 &&
                  offsetof(ziStartAgentRequest, InternalOptions) == 80 &&
                  offsetof(ziStartAgentRequest, ConnectionClass) == 84,
              "the start-agent request is 88 bytes");
static_assert(sizeof(ziStartAgentReply) == 384 && offsetof(ziStartAgentReply, ConnToken) == 20 &&
                  offsetof(ziStartAgentReply, AgentSet) == 24 && offsetof(ziStartAgentReply, ConnectSet) == 92 &&
                  offsetof(ziStartAgentReply, ECPid) == 160 && offsetof(ziStartAgentReply, AgentPid) == 164 &&
                  offsetof(ziStartAgentReply, QMName) == 168 && offsetof(ziStartAgentReply, AgentBlock) == 264 &&
                  offsetof(ziStartAgentReply, AgentTag) == 300 && offsetof(ziStartAgentReply, OwnLink) == 304 &&
                  offsetof(ziStartAgentReply, AgentLink) == 340 &&
                  offsetof(ziStartAgentReply, AgentConnect) == 376 &&
                  offsetof(ziStartAgentReply, ConfigLength) == 380,
              "the start-agent reply's configuration starts at 384");
static_assert(sizeof(ziConnectThreadRequest) == 116 && offsetof(ziConnectThreadRequest, AgentBlock) == 80,
              "the connect-application request is 116 bytes");
static_assert(sizeof(ziEndAgentRequest) == 28 && sizeof(ziCreatePacketRequest) == 16 &&
                  sizeof(ziCreatePacketReply) == 56 && offsetof(ziCreatePacketReply, Packet) == 20 &&
                  sizeof(ziEndThreadRequest) == 12,
              "control bodies");
#endif

#endif
