/*
 * The conversation layer: the only way channel code reaches a network. A
 * Conversation ("CONV") hides the transport behind the entry points of a
 * transport module loaded by name (akjcctca for TCP); above it channel code
 * sends and receives whole transmission segments, asks for segment buffers and
 * sets receive time-outs. CommsParms ("CCXP") is the parameter block handed to
 * the layer and to the modules.
 *
 * Records owned: each Conversation (private storage of component 8), its cached
 * segment buffer, and the process-wide conversation count, thread mutex and the
 * SIGPIPE action in force before the first conversation.
 * Lock: the process-wide thread mutex serialises the conversation count and the
 * transports' calls into the name resolver; everything else of a conversation
 * belongs to the one thread that owns its session.
 * A crash leaves nothing to repair: all of it is private to the process.
 */
#ifndef REMOTE_CONVERSATIONS_H
#define REMOTE_CONVERSATIONS_H

#include <stddef.h>
#include <stdint.h>

#include "thread_mutexes.h"
#include "work_area/channel_work_area.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define ccxTRANSPORT_LU62 1
#define ccxTRANSPORT_TCP 2
#define ccxCONNECTION_NAME_LENGTH 264
#define ccxTCP_MAX_SEND 32766u
/* Segments up to this length are received into the conversation's cached buffer. */
#define ccxFIRST_BUFFER 4094u
#define ccxMIN_BUFFER 4000u

/*
 * CommsParms, 500 bytes; callers preset it to 0xFF bytes (every number -1, "not
 * given") and blank the queue manager name.
 *   offset size field
 *        0    4 StrucId "CCXP"
 *        4    2 TransportType (1 LU 6.2, 2 TCP, -1 not known), 2 bytes after it
 *        8    4 reserved
 *       12   48 QMgrName: blank-padded; "*" first marks a client
 *       60    4 ConfigFlag (read by the TCP configuration check)
 *       64  264 ConnectionName: host or address, optionally "(port)"; blank-padded
 *      328   16 TCP: Port, Backlog, AcceptedSocket, KeepAlive
 *      328   96 LU 6.2 (overlaying): mode 8, transaction program 64, user 12, password 12
 *      424    4 ListeningSocket (TCP listener module)
 *      428   72 reserved
 */
typedef struct CommsParms {
  char StrucId[4];
  int16_t TransportType;
  int16_t TransportSpare;
  int32_t Reserved1;
  char QMgrName[48];
  int32_t ConfigFlag;
  char ConnectionName[ccxCONNECTION_NAME_LENGTH];
  union {
    struct {
      int32_t Port;
      int32_t Backlog;
      int32_t AcceptedSocket;
      int32_t KeepAlive;
    } Tcp;
    struct {
      char ModeName[8];
      char TpName[64];
      char UserId[12];
      char Password[12];
    } Lu62;
  } u;
  int32_t ListeningSocket;
  char Reserved2[72];
} CommsParms;

struct Conversation;
typedef ReturnCode (*cciAllocConvFn)(CommsParms *, struct Conversation *, int32_t *failed);
typedef ReturnCode (*cciAcceptConvFn)(CommsParms *, struct Conversation *);
typedef ReturnCode (*cciSendFn)(struct Conversation *, uint32_t length, uint8_t *segment,
                                int32_t *failed);
typedef ReturnCode (*cciReceiveFn)(struct Conversation *, uint32_t *length, uint8_t **segment,
                                   int32_t *failed);
typedef ReturnCode (*cciFreeConvFn)(struct Conversation *, int32_t argument);
typedef ReturnCode (*cciSetBuffersFn)(struct Conversation *, int32_t sending);
typedef ReturnCode (*cciTextFn)(struct Conversation *, char *text);
typedef ReturnCode (*cciAllocMemFn)(struct Conversation *, int32_t ignored, uint32_t length,
                                    uint8_t **buffer);
typedef ReturnCode (*cciFreeMemFn)(struct Conversation *, uint8_t *buffer);
typedef ReturnCode (*cciListenerFn)(struct Conversation *, CommsParms *);
typedef ReturnCode (*cciCheckCommsFn)(struct Conversation *);
typedef ReturnCode (*cciCheckConfigFn)(CommsParms *);

/* The transport's slots, in slot order; each is the module's prefix + slot name. */
typedef struct TransportEntryPoints {
  cciAllocConvFn AllocConv;            /* 1 */
  cciAcceptConvFn AcceptConv;          /* 2 */
  cciSendFn Send;                      /* 3 */
  cciReceiveFn Receive;                /* 4 */
  cciFreeConvFn FreeConv;              /* 5 */
  cciSetBuffersFn SetBuffers;          /* 6 */
  cciTextFn GetNameandAddress;         /* 7 */
  cciAllocMemFn AllocMem;              /* 8 */
  cciFreeMemFn FreeMem;                /* 9 */
  cciTextFn GetUniversalAddress;       /* 10 */
  cciListenerFn ListenConv;            /* 11 */
  cciListenerFn StartListener;         /* 12 */
  cciListenerFn GiveConv;              /* 13 */
  void *Unused14;                      /* 14 */
  cciCheckCommsFn CheckComms;          /* 15 */
  cciCheckConfigFn CheckConfig;        /* 16 */
} TransportEntryPoints;

/* Bit of Conversation.Flags: the owning thread was killed; close without lingering. */
#define ccxCONV_NO_LINGER 0x80000000u
/* Bit of Conversation.Flags while ccxSendFollowed runs: the transport may hold the segment back. */
#define ccxCONV_MORE_FOLLOWS 0x40000000u

typedef struct Conversation {
  char StrucId[4]; /* "CONV"; "?" first once closed */
  int32_t TransportType;
  ChannelErrorRecord *Error;
  uint32_t MaxSendLength;
  char PartnerAddress[ccxCONNECTION_NAME_LENGTH + 1];
  int32_t CachedBufferFree;
  uint8_t *CachedBuffer;
  int32_t Freed;
  uint32_t Flags;
  TransportEntryPoints Entry;
  int32_t Socket; /* -1 none */
  uint8_t TransportData[16];
  void *Module;
  int32_t ReceiveTimeout; /* seconds; 0 waits without limit */
  char TraceId[20];
  ThreadMutex *ThreadMutexAddress;
} Conversation;

/* Opens a conversation handle: reads the transport's stanza, loads its module(s). */
KJM_EXPORT ReturnCode ccxNetworkInit(CommsParms *parms, Conversation **conv,
                                     ChannelErrorRecord *error, int32_t listener) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode cciLoadLibrary(CommsParms *parms, Conversation **conv, int32_t transport,
                                     ChannelErrorRecord *error, int32_t listener) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode cciFreeLibrary(Conversation *conv) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ccxAllocConv(CommsParms *parms, Conversation *conv, int32_t *failed) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ccxAcceptConv(CommsParms *parms, Conversation *conv) KJM_NOEXCEPT;
/* Writes the length big-endian into bytes 4 to 7 and sends the whole segment. */
KJM_EXPORT ReturnCode ccxSend(Conversation *conv, uint32_t length, uint8_t *segment,
                              int32_t *failed) KJM_NOEXCEPT;
/* As ccxSend, for a segment that another follows at once (within the same batch, with no wait
   between): the transport may hold it back to go out in one write with the next one sent by
   ccxSend, which must follow. A failure to send it may be reported by that later call. */
KJM_EXPORT ReturnCode ccxSendFollowed(Conversation *conv, uint32_t length, uint8_t *segment,
                                      int32_t *failed) KJM_NOEXCEPT;
/* One whole segment in a buffer of ccxAllocMem that the caller gives back with ccxFreeMem. */
KJM_EXPORT ReturnCode ccxReceive(Conversation *conv, uint32_t *length, uint8_t **segment,
                                 int32_t *failed) KJM_NOEXCEPT;
/* Closes the connection once; with freeHandle also gives back the handle and module. */
KJM_EXPORT ReturnCode ccxFreeConv(Conversation *conv, int32_t argument, int32_t freeHandle) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ccxAllocMem(Conversation *conv, int32_t ignored, uint32_t length,
                                  uint8_t **buffer) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ccxFreeMem(Conversation *conv, uint8_t *buffer) KJM_NOEXCEPT;
/* The receive time-out from the heartbeat interval (seconds), KJRCVBLKTO and KJRCVBLKMIN. */
KJM_EXPORT ReturnCode ccxSetTimeOut(Conversation **conv, int32_t interval) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ccxSetTraceIdentifier(Conversation *conv, const char *identifier) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ccxHandleSIGPIPE(void (*handler)(int)) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ccxCheckComms(CommsParms *parms) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ccxCheckConfig(CommsParms *parms) KJM_NOEXCEPT;
/* Records a transport failure unless the record was already forwarded to a work area. */
KJM_EXPORT ReturnCode cciReportError(Conversation *conv, uint32_t code, int32_t value1,
                                     int32_t value2, const char *text1, const char *text2,
                                     const char *text3) KJM_NOEXCEPT;
/*
 * The listener's side (the listener slots, filled when the handle was opened
 * as a listener): ccxListenConv listens on the first call and returns with one
 * accepted connection in parms; ccxGiveConv hands it to a new responder thread
 * with its own copy of parms.
 */
KJM_EXPORT ReturnCode ccxListenConv(CommsParms *parms, Conversation *conv) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ccxGiveConv(CommsParms *parms, Conversation *conv) KJM_NOEXCEPT;
/*
 * Serves the connection accepted into parms: a conversation of its own is
 * opened on it and handed to the channel responder for parms's queue manager;
 * a failure before that is written to the error log and the connection closed.
 */
KJM_EXPORT ReturnCode ccxResponder(CommsParms *parms, int32_t asThread) KJM_NOEXCEPT;
/* The body of a responder thread: ccxResponder with the copy of the parameters, which it then frees. */
KJM_EXPORT void cciResponderThread(void *parmsCopy) KJM_NOEXCEPT;
/*
 * A copy of parameters for a responder thread (component 8 storage), or null.
 * Each copy counts as a responder until the thread ends, or until
 * cciDropCommsParms frees a copy no thread took.
 */
KJM_EXPORT CommsParms *cciCopyCommsParms(const CommsParms *parms) KJM_NOEXCEPT;
KJM_EXPORT void cciDropCommsParms(CommsParms *copy) KJM_NOEXCEPT;
/* The responders handed a connection and not yet ended, so that a listener ends only after them. */
KJM_EXPORT int32_t ccxRespondersRunning(void) KJM_NOEXCEPT;

/* Presets a parameter block: all 0xFF, "CCXP", blank queue manager name. */
KJM_EXPORT void ccxInitCommsParms(CommsParms *parms, const char *qmName) KJM_NOEXCEPT;
/* The process's open conversations (for tests and dumps). */
KJM_EXPORT int32_t ccxConversationCount(void) KJM_NOEXCEPT;
/* The receive time-out rule alone (seconds), as ccxSetTimeOut applies it. */
KJM_EXPORT int32_t ccxTimeOutFor(int32_t interval) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
static_assert(sizeof(CommsParms) == 500, "CommsParms is 500 bytes");
static_assert(offsetof(CommsParms, QMgrName) == 12 && offsetof(CommsParms, ConfigFlag) == 60 &&
                  offsetof(CommsParms, ConnectionName) == 64 && offsetof(CommsParms, u) == 328 &&
                  offsetof(CommsParms, ListeningSocket) == 424,
              "CommsParms layout");
#endif

#endif
