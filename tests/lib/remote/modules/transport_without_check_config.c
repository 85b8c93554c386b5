/* A conversation module that lacks its configuration check, staged under the
   TCP module's name in an install root of its own. */
#define EXPORT __attribute__((visibility("default")))
EXPORT void *KJStart(void) { return 0; }
EXPORT int cciTcpAllocConv(void) { return 0; }
EXPORT int cciTcpSend(void) { return 0; }
EXPORT int cciTcpReceive(void) { return 0; }
EXPORT int cciTcpFreeConv(void) { return 0; }
EXPORT int cciTcpAllocMem(void) { return 0; }
EXPORT int cciTcpFreeMem(void) { return 0; }
EXPORT int cciTcpGetUniversalAddress(void) { return 0; }
EXPORT int cciTcpGetNameandAddress(void) { return 0; }
EXPORT int cciTcpSetBuffers(void) { return 0; }
EXPORT int cciTcpCheckComms(void) { return 0; }
EXPORT int cciTcpAcceptConv(void) { return 0; }
