/*
 * The exported verbs of the call interface (kjmc.h) and the product's own
 * connect variants zrtKJCONN and zrtKJCONNX. Each records the call for the
 * interface trace and hands over to its front end; KJCONN first drops the
 * common-services state a child created by fork inherited from its parent, so
 * that the child builds its own.
 *
 * No records, no locks of its own.
 */
#include <unistd.h>

#include <algorithm>

#include "common_services.h"
#include "control_blocks.h"
#include "kjmc.h"
#include "trace.h"
#include "zst/zst_internal.h"

extern "C" {
KJM_EXPORT void zrtKJCONN(const char *QMgrName, KJHCONN *Hconn, int32_t *CompCode, int32_t *Reason) noexcept;
KJM_EXPORT void zrtKJCONNX(const char *QMgrName, KJCNO *ConnectOpts, KJHCONN *Hconn, int32_t *CompCode,
                           int32_t *Reason) noexcept;
}

namespace {

constexpr uint32_t kPutDataTraced = 32;

// Whether the process writes trace at all (its file is open or service trace runs).
bool tracing() {
  return CSCtrl != nullptr && (CSCtrl->Trace.Fd >= 0 || CSCtrl->Trace.ServiceActive != 0);
}

void *as_pointer(const KJHOBJ *hobj) {
  return hobj != nullptr ? reinterpret_cast<void *>(static_cast<uintptr_t>(static_cast<uint32_t>(*hobj))) : nullptr;
}

}  // namespace

extern "C" void KJCONN(const char *QMgrName, KJHCONN *Hconn, int32_t *CompCode, int32_t *Reason) {
  xtrAPI_ENTRY(KJFN_KJCONN_C32_37);
  // A child created by fork still holds its parent's process block. A block
  // bears its process's id before its eye-catcher (another thread of this
  // process may be building it), so the id is read only after the eye-catcher.
  if (const ProcessControlBlock *block = CSCtrl; block != nullptr && std::equal(block->StrucId, block->StrucId + 4, "XIH ")) {
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (block->Pid != getpid()) xcsClearCS();
  }
  zstKJCONN(QMgrName, Hconn, CompCode, Reason, 0);
  xtrAPI_EXIT(KJFN_KJCONN_C32_37, *Reason);
}

extern "C" void KJCONNX(const char *QMgrName, KJCNO *ConnectOpts, KJHCONN *Hconn, int32_t *CompCode,
                                   int32_t *Reason) {
  xtrAPI_ENTRY(KJFN_KJCONNX_C32_50);
  zstKJCONNX(QMgrName, ConnectOpts, Hconn, CompCode, Reason, 0);
  xtrAPI_EXIT(KJFN_KJCONNX_C32_50, *Reason);
}

extern "C" void zrtKJCONN(const char *QMgrName, KJHCONN *Hconn, int32_t *CompCode, int32_t *Reason) noexcept {
  xtrAPI_ENTRY(KJFN_KJCONN_C32_48);
  zstKJCONN(QMgrName, Hconn, CompCode, Reason, 1);
  xtrAPI_EXIT(KJFN_KJCONN_C32_48, *Reason);
}

extern "C" void zrtKJCONNX(const char *QMgrName, KJCNO *ConnectOpts, KJHCONN *Hconn, int32_t *CompCode,
                           int32_t *Reason) noexcept {
  xtrAPI_ENTRY(KJFN_KJCONNX_C32_51);
  zstKJCONNX(QMgrName, ConnectOpts, Hconn, CompCode, Reason, 1);
  xtrAPI_EXIT(KJFN_KJCONNX_C32_51, *Reason);
}

extern "C" void KJDISC(KJHCONN *Hconn, int32_t *CompCode, int32_t *Reason) {
  xtrAPI_ENTRY(KJFN_KJDISC_C32);
  zstKJDISC(Hconn, CompCode, Reason);
  xtrAPI_EXIT(KJFN_KJDISC_C32, *Reason);
}

extern "C" void KJOPEN(KJHCONN Hconn, KJOD *ObjDesc, int32_t Options, KJHOBJ *Hobj, int32_t *CompCode,
                                  int32_t *Reason) {
  xtrAPI_ENTRY(KJFN_KJOPEN_C32);
  zstKJOPEN(Hconn, ObjDesc, Options, Hobj, CompCode, Reason);
  if (tracing() && ObjDesc != nullptr)
    xtr_parms("ObjHandle=%p ObjType=%ld ObjName=%.48s", as_pointer(Hobj), static_cast<long>(ObjDesc->ObjectType),
              ObjDesc->ObjectName);
  xtrAPI_EXIT(KJFN_KJOPEN_C32, *Reason);
}

extern "C" void KJCLOSE(KJHCONN Hconn, KJHOBJ *Hobj, int32_t Options, int32_t *CompCode,
                                   int32_t *Reason) {
  xtrAPI_ENTRY(KJFN_KJCLOSE_C32);
  if (tracing()) xtr_parms("ObjHandle=%p", as_pointer(Hobj));
  zstKJCLOSE(Hconn, Hobj, Options, CompCode, Reason);
  xtrAPI_EXIT(KJFN_KJCLOSE_C32, *Reason);
}

extern "C" void KJGET(KJHCONN Hconn, KJHOBJ Hobj, KJMD *MsgDesc, KJGMO *GetMsgOpts,
                                 int32_t BufferLength, void *Buffer, int32_t *DataLength, int32_t *CompCode,
                                 int32_t *Reason) {
  xtrAPI_ENTRY(KJFN_KJGET_C32);
  zstKJGET(Hconn, Hobj, MsgDesc, GetMsgOpts, BufferLength, Buffer, DataLength, CompCode, Reason);
  xtrAPI_EXIT(KJFN_KJGET_C32, *Reason);
}

extern "C" void KJPUT(KJHCONN Hconn, KJHOBJ Hobj, KJMD *MsgDesc, KJPMO *PutMsgOpts,
                                 int32_t BufferLength, void *Buffer, int32_t *CompCode, int32_t *Reason) {
  xtrAPI_ENTRY(KJFN_KJPUT_C32);
  zstKJPUT(Hconn, Hobj, MsgDesc, PutMsgOpts, BufferLength, Buffer, CompCode, Reason);
  if (tracing()) {
    xtr_parms("ObjHandle=%p BufferLen=%ld", as_pointer(&Hobj), static_cast<long>(BufferLength));
    // The front end has checked the buffer for this many bytes, unless the call failed first.
    if (BufferLength > 0 && Buffer != nullptr && *CompCode != KJCC_FAILED)
      xtr_data(zstCOMPONENT, 42, Buffer, std::min(static_cast<uint32_t>(BufferLength), kPutDataTraced));
  }
  xtrAPI_EXIT(KJFN_KJPUT_C32, *Reason);
}

extern "C" void KJPUT1(KJHCONN Hconn, KJOD *ObjDesc, KJMD *MsgDesc, KJPMO *PutMsgOpts,
                                  int32_t BufferLength, void *Buffer, int32_t *CompCode, int32_t *Reason) {
  xtrAPI_ENTRY(KJFN_KJPUT1_C32);
  zstKJPUT1(Hconn, ObjDesc, MsgDesc, PutMsgOpts, BufferLength, Buffer, CompCode, Reason);
  xtrAPI_EXIT(KJFN_KJPUT1_C32, *Reason);
}

extern "C" void KJINQ(KJHCONN Hconn, KJHOBJ Hobj, int32_t SelectorCount, int32_t *Selectors,
                                 int32_t IntAttrCount, int32_t *IntAttrs, int32_t CharAttrLength, char *CharAttrs,
                                 int32_t *CompCode, int32_t *Reason) {
  xtrAPI_ENTRY(KJFN_KJINQ_C32);
  zstKJINQ(Hconn, Hobj, SelectorCount, Selectors, IntAttrCount, IntAttrs, CharAttrLength, CharAttrs, CompCode,
           Reason);
  xtrAPI_EXIT(KJFN_KJINQ_C32, *Reason);
}

extern "C" void KJSET(KJHCONN Hconn, KJHOBJ Hobj, int32_t SelectorCount, int32_t *Selectors,
                                 int32_t IntAttrCount, int32_t *IntAttrs, int32_t CharAttrLength, char *CharAttrs,
                                 int32_t *CompCode, int32_t *Reason) {
  xtrAPI_ENTRY(KJFN_KJSET_C32);
  zstKJSET(Hconn, Hobj, SelectorCount, Selectors, IntAttrCount, IntAttrs, CharAttrLength, CharAttrs, CompCode,
           Reason);
  xtrAPI_EXIT(KJFN_KJSET_C32, *Reason);
}

extern "C" void KJCMIT(KJHCONN Hconn, int32_t *CompCode, int32_t *Reason) {
  xtrAPI_ENTRY(KJFN_KJCMIT_C32);
  zstKJCMIT(Hconn, CompCode, Reason);
  xtrAPI_EXIT(KJFN_KJCMIT_C32, *Reason);
}

extern "C" void KJBACK(KJHCONN Hconn, int32_t *CompCode, int32_t *Reason) {
  xtrAPI_ENTRY(KJFN_KJBACK_C32);
  zstKJBACK(Hconn, CompCode, Reason);
  xtrAPI_EXIT(KJFN_KJBACK_C32, *Reason);
}

extern "C" void KJBEGIN(KJHCONN Hconn, KJBO *BeginOptions, int32_t *CompCode, int32_t *Reason) {
  xtrAPI_ENTRY(KJFN_KJBEGIN_C32);
  zstKJBEGIN(Hconn, BeginOptions, CompCode, Reason);
  xtrAPI_EXIT(KJFN_KJBEGIN_C32, *Reason);
}
