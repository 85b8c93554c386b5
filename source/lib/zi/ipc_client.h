/*
 * The IPC client of the application library: the IPC instance of the
 * function table, the connection to the execution controller and the agent,
 * the exchange of requests and replies (in segments when larger than a
 * packet), the watch over the controller and the agent while a call waits,
 * and the taking down of a connection.
 *
 * Everything here works on one connection's block, used only by its owning
 * thread; the process-wide local-threads lock is the caller's (connect and
 * clear-up), released by the connect verb while it waits for the agent.
 *
 * Results: internal 32-bit codes; the completion and reason codes go to the
 * caller's CompCode and Reason.
 */
#ifndef ZI_IPC_CLIENT_H
#define ZI_IPC_CLIENT_H

#include "zst/connection_blocks.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define ziCOMPONENT 35
/* The receive timeout of every link this client attaches, in seconds: a waiting
   thread checks the controller and the agent this often. */
#define ziLINK_TIMEOUT 10
/* The controller's IPC set, attached by name. */
#define ziCONTROLLER_SET "IPCCPSet"

/* Fills the table with the IPC implementations. Always 0. */
KJM_EXPORT ReturnCode ziiInitialise(FunctionArray *table) KJM_NOEXCEPT;
/* Makes no check; always 0. */
KJM_EXPORT ReturnCode ziiCheckECRunning(const char *qmName) KJM_NOEXCEPT;

/* Slots 0 to 4 (the connect verb's 15 arguments are those of zstKJCONNFn). */
KJM_EXPORT ReturnCode ziiConnectToAgent(const char *qmName, const char *qmDirectory, const char *prefix,
                                        CLIASAnchor *anchor, PCD *pcd, int32_t connectionClass,
                                        int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ziiThreadCleanup(PCD *pcd, CLIASAnchor *anchor) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ziiBreakConnection(PCD *pcd) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ziiClearUpAgent(PCD **pcd, CLIASAnchor *anchor) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ziiKJCONN(const char *qmName, uint32_t *lockHeld, uint32_t *signalsSaved,
                                CLIASAnchor *anchor, PCD *pcd, const char *qmDirectory, const char *prefix,
                                int32_t *qmCCSID, uint32_t *agentHconn, int32_t *maxMsgLength,
                                uint32_t agentModel, int32_t connectionClass, int32_t *connectionTag,
                                int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;

/* The transport. */
KJM_EXPORT ReturnCode ziiStartAgent(CLIASAnchor *anchor, PCD *pcd, int32_t connectionClass, int32_t *compCode,
                                    int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ziiSendReceiveAgent(PCD *pcd, HSHMEMB *packet, int32_t *compCode,
                                          int32_t *reason) KJM_NOEXCEPT;
/* A request sent in pieces, each copied into the packet after the caller's pieces were proven
   readable: a piece whose reason is ziPIECE_OURS is the library's own storage (its locals, the
   connection block) and is copied without the probe; a failed probe ends with the piece's reason. */
#define ziPIECE_OURS 0
KJM_EXPORT ReturnCode ziiVSendReceiveAgent(PCD *pcd, uint32_t pieces, const void *const *addresses,
                                           const uint32_t *lengths, const int32_t *pieceReasons, HSHMEMB *reply,
                                           int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ziiSendReceiveEC(PCD *pcd, HSHMEMB *packet, int32_t *compCode,
                                       int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ziiHealthCheck(PCD *pcd, uint32_t flag) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ziiFinishedWithAgent(PCD *pcd, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ziiCreateIPCCPacket(PCD *pcd, HSHMEMB link, int32_t bodySize, HSHMEMB *packet,
                                          int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ziiAgentCreatePacket(PCD *pcd, HSHMEMB link, int32_t bodySize, HSHMEMB *packet,
                                           int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;

/* The installable services in an application's own process. */
KJM_EXPORT ReturnCode ziiStartAllPlugServices(SubpoolHandle subpool, uint32_t word1, uint32_t word2,
                                              HSHMEMS *servicesSet, HSHMEMB *servicesBlock) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ziiStopAllPlugServices(const char *qmName, SubpoolHandle subpool, HSHMEMS servicesSet,
                                             HSHMEMB servicesBlock) KJM_NOEXCEPT;

KJM_END_C

#endif
