/*
 * ConnData ("ZXCD", version 1): the controller's own record of one connect,
 * in its process memory (component 34), on the ECAnchor's ConnDataList
 * (newest first) from the connect until the end-agent request or the
 * supervision removes it. The reply carries a 32-bit token for it (from a
 * counter that starts at a random value, so that a token is not guessed)
 * which the end-agent request gives back. Guarded by ConnMutex.
 */
#ifndef CONN_DATA_H
#define CONN_DATA_H

#include "ipc_sets.h"
#include "shared_memory_handles.h"
#include "xcs_types.h"

#define zxcCONN_DATA_EYE "ZXCD"
#define zxcCONN_DATA_VERSION 1u

/* Flags */
#define zxcCD_ENDED 0x10u    /* ended, or never got an agent */
#define zxcCD_ANSWERED 0x200u

struct ConnData {
  char StrucId[4];
  uint32_t Version;
  ConnData *Next;
  uint32_t Flags;
  HSHMEMS AnchorSet;
  HSHMEMB AnchorBlock;
  int32_t AgentPid;
  int32_t ApplPid;
  uint32_t ApplTid;
  IpcHandle AgentIpc;
  IpcHandle ConnectIpc;
  uint32_t ConnNumber;
  HSHMEMB ConnBlock;
  uint32_t Class;
  uint32_t Token;  // what the connect reply hands out for this entry; never 0
};

#endif
