/*
 * akjcctca: the loadable module that carries channel conversations over TCP/IP
 * (IPv4). The conversation layer loads it by name and fills a Conversation's
 * transport slots from these exports ("cciTcp" and the slot name).
 */
#ifndef COMMS_TCP_CONVERSATIONS_H
#define COMMS_TCP_CONVERSATIONS_H

#include "conversations/conversations.h"

KJM_BEGIN_C

KJM_EXPORT void *KJStart(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode cciTcpAllocConv(CommsParms *parms, Conversation *conv, int32_t *failed) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode cciTcpAcceptConv(CommsParms *parms, Conversation *conv) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode cciTcpFreeConv(Conversation *conv, int32_t argument) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode cciTcpSend(Conversation *conv, uint32_t length, uint8_t *segment, int32_t *failed) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode cciTcpReceive(Conversation *conv, uint32_t *length, uint8_t **segment,
                                    int32_t *failed) KJM_NOEXCEPT;
/* Exactly count bytes (at most 65535), waiting at most the receive time-out for each read. */
KJM_EXPORT ReturnCode cciTcpReadn(Conversation *conv, uint8_t *buffer, uint32_t count, uint32_t *got) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode cciTcpGetUniversalAddress(Conversation *conv, char *name) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode cciTcpSetBuffers(Conversation *conv, int32_t sending) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode cciTcpGetNameandAddress(Conversation *conv, char *text) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode cciTcpCheckComms(Conversation *conv) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode cciTcpCheckConfig(CommsParms *parms) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode cciTcpAllocMem(Conversation *conv, int32_t ignored, uint32_t length,
                                     uint8_t **buffer) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode cciTcpFreeMem(Conversation *conv, uint8_t *buffer) KJM_NOEXCEPT;
/* The return code of a failed connect for its errno. */
KJM_EXPORT ReturnCode TcpError(int error) KJM_NOEXCEPT;

KJM_END_C

#endif
