/*
 * The bodies that travel in IPC packets between the application interface
 * library, the execution controller, the agents and the end command: the
 * request, reply and segment headers in front of every body, and the
 * identifiers and codes of every request and reply.
 *
 * Every body begins with a 4-character identifier and a 32-bit code. Numbers
 * are in the machine's native byte order: packets never leave the machine.
 * Body offsets count from the start of the packet body.
 *
 * IpcRequestHeader (12 bytes, in front of every request body):
 *   offset size
 *        0    4  identifier: "ZM"+2 calls and control requests, "ZV"+2
 *                internal-service requests, "ZX"+2 XA requests
 *        4    4  request code (IpcRequestCode)
 *        8    4  reserved, 0
 * Requests on an established connection carry the agent's connection handle
 * (i32) at offset 12 and the verb's data after it (IpcConnRequestHeader, 16
 * bytes). The connect and XA requests carry their own data from offset 12; the
 * shut-down request its mode (u32: 0 controlled, 1 immediate, 2 preemptive);
 * the connect-application request the IpcHandle of the agent's set.
 *
 * IpcReplyHeader (20 bytes, in front of every reply body; a reply made only to
 * report a failure is exactly this long):
 *        0    4  identifier: "ZR"+2, "ZW"+2, "ZY"+2; "ZZZZ" or "ZZ01" for errors
 *        4    4  reply code
 *        8    4  reserved, 0
 *       12    4  completion code (i32): 0 ok, 1 warning, 2 failed
 *       16    4  reason code (i32), in the reason codes of the call interface
 *
 * IpcSegmentHeader (32 bytes, in front of each piece of a body too large for
 * one packet):
 *        0    4  "ZMSX" on a piece of data, "ZRSX" on a request for the next one
 *        4    4  1025 with "ZMSX", 2025 with "ZRSX"
 *        8    4  reserved
 *       12    4  reserved, 0
 *       16    4  reserved
 *       20    4  piece flags (u32): 1 first piece, 2 last piece, 0 a middle one
 *       24    4  length of this piece's data (u32)
 *       28    4  total length of the whole body (u32)
 * The pieces, joined in order, form one ordinary request or reply body that
 * begins with its own header.
 *
 * Receivers act on a reply's completion and reason codes and test only the
 * segment codes 1025 and 2025 and the error codes 9001 and 9999.
 */
#ifndef IPC_CODES_H
#define IPC_CODES_H

#include "xcs_types.h"

KJM_BEGIN_C

typedef struct IpcRequestHeader {
  char Identifier[4];
  uint32_t Code;
  uint32_t Reserved;
} IpcRequestHeader;

typedef struct IpcConnRequestHeader {
  IpcRequestHeader Request;
  int32_t Connection; /* the handle the agent returned at connect */
} IpcConnRequestHeader;

typedef struct IpcReplyHeader {
  char Identifier[4];
  uint32_t Code;
  uint32_t Reserved;
  int32_t CompCode;
  int32_t Reason;
} IpcReplyHeader;

typedef struct IpcSegmentHeader {
  char Identifier[4];
  uint32_t Code;
  uint32_t Reserved1;
  uint32_t Reserved2;
  uint32_t Reserved3;
  uint32_t Flags;
  uint32_t Length;
  uint32_t Total;
} IpcSegmentHeader;

#define zcpSEGMENT_MIDDLE 0u
#define zcpSEGMENT_FIRST 1u
#define zcpSEGMENT_LAST 2u

/* Modes of the shut-down request. */
#define zcpSHUTDOWN_CONTROLLED 0u
#define zcpSHUTDOWN_IMMEDIATE 1u
#define zcpSHUTDOWN_PREEMPTIVE 2u

/*
 * IpcRequestCode: each enumerator is named after the identifier that carries
 * it. A call reply's code is the request's plus 1000, except close, commit and
 * connect (2004, 2005, 2006). 1006, 1007, 1009 and 1010 are no verb's.
 */
typedef enum IpcRequestCode {
  /* calls and control requests, and their replies */
  ipcZMBA = 1001, ipcZRBA = 2001, /* back out */
  ipcZMBU = 1002, ipcZRBU = 2002, /* unlock a message locked by browse */
  ipcZMCL = 1003, ipcZRCL = 2004, /* close */
  ipcZMCM = 1004, ipcZRCM = 2005, /* commit */
  ipcZMCO = 1005, ipcZRCO = 2006, /* connect */
  ipcZMDI = 1008, ipcZRDI = 2008, /* disconnect */
  ipcZMEN = 1011, ipcZREN = 2011, /* end an agent (execution controller) */
  ipcZMET = 1012, ipcZRET = 2012, /* the connection thread ended; never answered */
  ipcZMGE = 1013, ipcZRGE = 2013, /* get */
  ipcZMIN = 1014, ipcZRIN = 2014, /* inquire */
  ipcZMOP = 1015, ipcZROP = 2015, /* open */
  ipcZMPU = 1016, ipcZRPU = 2016, /* put */
  ipcZMP1 = 1017, ipcZRP1 = 2017, /* put one */
  ipcZMSA = 1018, ipcZRSA = 2018, /* find or start an agent (execution controller) */
  ipcZMSE = 1019, ipcZRSE = 2019, /* set */
  ipcZMSH = 1020, ipcZRSH = 2020, /* shut the queue manager down (execution controller) */
  ipcZMST = 1021, ipcZRST = 2021, /* connect an application to the agent (its main thread) */
  ipcZMCP = 1022, ipcZRCP = 2022, /* make room for a packet: the extension set */
  ipcZMBG = 1023, ipcZRBG = 2023, /* begin a global unit of work */
  ipcZMXF = 1024, ipcZRXF = 2024, /* report a failed XA participant */
  ipcZMSX = 1025, ipcZRSX = 2025, /* a segment of data / request for the next segment */

  /* internal-service requests; replies "ZW" plus 1000, with 5004 and 5005 crossed */
  ipcZVDE = 5001, ipcZVDI = 5002, ipcZVI1 = 5003, ipcZVIM = 5004, ipcZVIR = 5005,
  ipcZVPE = 5006, ipcZVPU = 5007, ipcZVRI = 5008, ipcZVRO = 5009, ipcZVS1 = 5010,
  ipcZVET = 5011, ipcZVRT = 5012, ipcZVAU = 5013, ipcZVGA = 5014, ipcZVSA = 5015,
  ipcZVTD = 5016, ipcZVTC = 5017, ipcZVTO = 5018, ipcZVTL = 5019, ipcZVTQ = 5020,
  ipcZVTU = 5021, ipcZVPR = 5022, ipcZVRM = 5023, ipcZVIX = 5024, ipcZVDO = 5025,
  ipcZVRX = 5026,
  ipcZWIM = 6005, ipcZWIR = 6004,

  /* XA requests and their replies */
  ipcZXCL = 3001, ipcZXCO = 3002, ipcZXEN = 3003, ipcZXOP = 3004, ipcZXPR = 3005,
  ipcZXRE = 3006, ipcZXRO = 3007, ipcZXST = 3008,
  ipcZXST_REGISTER = 3009,   /* dynamic registration, identifier "ZXST" */
  ipcZXST_UNREGISTER = 3010, /* dynamic unregistration, identifier "ZXST" */
  ipcZYRC = 4001, ipcZYRE = 4002,
  ipcZYRC_REGISTER = 4003, /* the answer to dynamic registration, identifier "ZYRC" */

  /* error replies */
  ipcZZ01 = 9001, /* no reply packet for lack of space: completion 2, reason 2071 */
  ipcZZZZ = 9999  /* unknown request or no reply: completion 2, reason 2195 */
} IpcRequestCode;

/* The reasons of the error replies. */
#define zcpZZZZ_REASON 2195
#define zcpZZ01_REASON 2071

/* One row of the code table: a request and the reply that answers it. */
typedef struct IpcCodeEntry {
  char Request[5];
  uint32_t RequestCode;
  char Reply[5];
  uint32_t ReplyCode;
} IpcCodeEntry;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>

static_assert(sizeof(IpcRequestHeader) == 12 && offsetof(IpcRequestHeader, Code) == 4,
              "a request header is 12 bytes");
static_assert(sizeof(IpcConnRequestHeader) == 16 && offsetof(IpcConnRequestHeader, Connection) == 12,
              "a connection's request carries its handle at offset 12");
static_assert(sizeof(IpcReplyHeader) == 20 && offsetof(IpcReplyHeader, CompCode) == 12 &&
                  offsetof(IpcReplyHeader, Reason) == 16,
              "a reply header is 20 bytes");
static_assert(sizeof(IpcSegmentHeader) == 32 && offsetof(IpcSegmentHeader, Flags) == 20 &&
                  offsetof(IpcSegmentHeader, Length) == 24 && offsetof(IpcSegmentHeader, Total) == 28,
              "a segment header is 32 bytes");
static_assert(std::is_standard_layout_v<IpcRequestHeader> && std::is_standard_layout_v<IpcReplyHeader> &&
                  std::is_standard_layout_v<IpcSegmentHeader>,
              "packet bodies are plain words");

/* Every request the agents, the controller and the application library know. */
inline constexpr IpcCodeEntry zcpCodeTable[] = {
    {"ZMBA", 1001, "ZRBA", 2001}, {"ZMBU", 1002, "ZRBU", 2002}, {"ZMCL", 1003, "ZRCL", 2004},
    {"ZMCM", 1004, "ZRCM", 2005}, {"ZMCO", 1005, "ZRCO", 2006}, {"ZMDI", 1008, "ZRDI", 2008},
    {"ZMEN", 1011, "ZREN", 2011}, {"ZMET", 1012, "ZRET", 2012}, {"ZMGE", 1013, "ZRGE", 2013},
    {"ZMIN", 1014, "ZRIN", 2014}, {"ZMOP", 1015, "ZROP", 2015}, {"ZMPU", 1016, "ZRPU", 2016},
    {"ZMP1", 1017, "ZRP1", 2017}, {"ZMSA", 1018, "ZRSA", 2018}, {"ZMSE", 1019, "ZRSE", 2019},
    {"ZMSH", 1020, "ZRSH", 2020}, {"ZMST", 1021, "ZRST", 2021}, {"ZMCP", 1022, "ZRCP", 2022},
    {"ZMBG", 1023, "ZRBG", 2023}, {"ZMXF", 1024, "ZRXF", 2024}, {"ZMSX", 1025, "ZRSX", 2025},
    {"ZVDE", 5001, "ZWDE", 6001}, {"ZVDI", 5002, "ZWDI", 6002}, {"ZVI1", 5003, "ZWI1", 6003},
    {"ZVIM", 5004, "ZWIM", 6005}, {"ZVIR", 5005, "ZWIR", 6004}, {"ZVPE", 5006, "ZWPE", 6006},
    {"ZVPU", 5007, "ZWPU", 6007}, {"ZVRI", 5008, "ZWRI", 6008}, {"ZVRO", 5009, "ZWRO", 6009},
    {"ZVS1", 5010, "ZWS1", 6010}, {"ZVET", 5011, "ZWET", 6011}, {"ZVRT", 5012, "ZWRT", 6012},
    {"ZVAU", 5013, "ZWAU", 6013}, {"ZVGA", 5014, "ZWGA", 6014}, {"ZVSA", 5015, "ZWSA", 6015},
    {"ZVTD", 5016, "ZWTD", 6016}, {"ZVTC", 5017, "ZWTC", 6017}, {"ZVTO", 5018, "ZWTO", 6018},
    {"ZVTL", 5019, "ZWTL", 6019}, {"ZVTQ", 5020, "ZWTQ", 6020}, {"ZVTU", 5021, "ZWTU", 6021},
    {"ZVPR", 5022, "ZWPR", 6022}, {"ZVRM", 5023, "ZWRM", 6023}, {"ZVIX", 5024, "ZWIX", 6024},
    {"ZVDO", 5025, "ZWDO", 6025}, {"ZVRX", 5026, "ZWRX", 6026},
    {"ZXCL", 3001, "ZYRC", 4001}, {"ZXCO", 3002, "ZYRC", 4001}, {"ZXEN", 3003, "ZYRC", 4001},
    {"ZXOP", 3004, "ZYRC", 4001}, {"ZXPR", 3005, "ZYRC", 4001}, {"ZXRE", 3006, "ZYRE", 4002},
    {"ZXRO", 3007, "ZYRC", 4001}, {"ZXST", 3008, "ZYRC", 4001}, {"ZXST", 3009, "ZYRC", 4003},
    {"ZXST", 3010, "ZYRC", 4001},
};

/* The row of a request code, or null for a code no verb has. */
constexpr const IpcCodeEntry *zcpFindRequestCode(uint32_t code) noexcept {
  for (const IpcCodeEntry &e : zcpCodeTable)
    if (e.RequestCode == code) return &e;
  return nullptr;
}

constexpr bool zcpSameId(const char *a, const char *b) noexcept {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}

static_assert(zcpFindRequestCode(ipcZMCL)->ReplyCode == ipcZRCL && ipcZRCL == 2004 &&
                  zcpFindRequestCode(ipcZMCM)->ReplyCode == 2005 &&
                  zcpFindRequestCode(ipcZMCO)->ReplyCode == 2006 &&
                  zcpFindRequestCode(ipcZMDI)->ReplyCode == 2008,
              "close, commit and connect are answered one higher");
static_assert(zcpFindRequestCode(1006) == nullptr && zcpFindRequestCode(1007) == nullptr &&
                  zcpFindRequestCode(1009) == nullptr && zcpFindRequestCode(1010) == nullptr,
              "holes in the call table");
static_assert(zcpFindRequestCode(ipcZVIM)->ReplyCode == ipcZWIM &&
                  zcpFindRequestCode(ipcZVIR)->ReplyCode == ipcZWIR,
              "the two name-inquiry replies carry crossed codes");
static_assert(zcpSameId(zcpFindRequestCode(ipcZXST_REGISTER)->Request, "ZXST") &&
                  zcpFindRequestCode(ipcZXST_REGISTER)->ReplyCode == ipcZYRC_REGISTER,
              "dynamic registration is a ZXST answered by ZYRC 4003");
static_assert(sizeof zcpCodeTable / sizeof zcpCodeTable[0] == 21 + 26 + 10, "every verb is listed");
#endif

#endif
