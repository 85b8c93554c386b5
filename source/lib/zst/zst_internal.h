/*
 * What the front ends of the application library share among themselves: the
 * frame every call-interface front end runs in (entry trace, signal actions,
 * environment check, stop codes, exit trace), the interface parameter trace,
 * and the front ends the exported entry points call.
 */
#ifndef ZST_INTERNAL_H
#define ZST_INTERNAL_H

#include "connection_blocks.h"
#include "control_blocks.h"
#include "kjmc.h"
#include "trace.h"
#include "xcs_types.h"

#define zstCOMPONENT 32

/* A failed list or lock mutex: a report unless the code is one of the resource
   codes, and xecSTOP. */
ReturnCode zstMutexFailure(ReturnCode rc, FunctionId fid, uint32_t probe) noexcept;

/*
 * The frame of a call-interface front end. The constructor traces the entry,
 * clears the codes, saves the application's signal actions and runs the
 * environment check (reason 2012); Finish maps the stop codes to 2195,
 * restores the signal actions when they were saved (or when the call set
 * SignalsSaved because the common services came up during it) and traces the
 * exit with the reason.
 */
class zstCallFrame {
 public:
  zstCallFrame(FunctionId fid, int32_t *compCode, int32_t *reason) noexcept;
  void Finish() noexcept;
  bool failed() const noexcept { return *compCode_ != 0 || *reason_ != 0; }
  void Fail(int32_t reason) noexcept {
    *compCode_ = KJCC_FAILED;
    *reason_ = reason;
  }
  void FailIf(int32_t reason) noexcept {
    if (reason != 0) Fail(reason);
  }

  uint32_t SignalsSaved = 0;

 private:
  FunctionId fid_;
  int32_t *compCode_;
  int32_t *reason_;
};

/*
 * The application's signal actions around one interface call: saved when the
 * common services are up, the process does not trap signals for good and its
 * signal handling is set up (true), else a trace line says which of the three
 * stood in the way (" Signals not saved (1)" to "(3)"). The restore takes the
 * same three conditions, its trace lines saying "not restored".
 */
bool zstSaveSignalsForCall() noexcept;
void zstRestoreSignalsAfterCall() noexcept;

/* 1 when interface parameters are traced (trace with the API option, or service trace): read
   inline, as every verb asks it twice. */
inline bool zstApiTraceOn() noexcept {
  return CSCtrl != nullptr && ((CSCtrl->Trace.Fd >= 0 && (CSCtrl->Trace.Options & xtrOPT_API) != 0) ||
                               CSCtrl->Trace.ServiceActive != 0);
}
/* A line of the interface parameter trace. */
void zstTraceText(const char *text) noexcept;
/* A labelled area: the label then the bytes, or "<label> NULL" for a null address. */
void zstTraceArea(const char *label, const void *address, uint32_t length) noexcept;
/* "Compcode:" and "Reason:" with their values. */
void zstTraceCodes(const int32_t *compCode, const int32_t *reason) noexcept;

/*
 * One block of a verb's interface parameter trace: a line of underscores and
 * "<verb> >>" (before the call) or "<verb> <<" (after it), then the verb's
 * lines. Nothing is formatted when interface trace is off. Areas are traced
 * only from addresses the front end has checked (or its work copies): a null
 * address is traced as "<label> NULL".
 */
class zstParmTrace {
 public:
  zstParmTrace(const char *verb, bool after) noexcept : on_(zstApiTraceOn()) {
    if (on_) [[unlikely]] Begin(verb, after);
  }
  explicit operator bool() const noexcept { return on_; }
  void Area(const char *label, const void *address, uint32_t length) const noexcept;
  /* "<name>  : Input  Parm" and "<name>  : Output Parm", the name padded to 14. */
  void Input(const char *name) const noexcept;
  void Output(const char *name) const noexcept;
  /* Message data: all of it below 128 bytes, else its first and last 64. */
  void Data(const char *label, const void *address, int32_t length) const noexcept;
  /* Integer arrays bounded by the count's low 14 bits, text by the length's low 16. */
  void Ints(const char *label, const int32_t *address, int32_t count) const noexcept;
  void Chars(const char *label, const char *address, int32_t length) const noexcept;
  void Codes(const int32_t *compCode, const int32_t *reason) const noexcept;
  void OutputCodes() const noexcept;

 private:
  void Begin(const char *verb, bool after) const noexcept;
  bool on_;
};

/* The stop codes as the call interface reports them. */
inline void zstMapStopCode(int32_t *reason) noexcept {
  if (xcsIsStopCode(static_cast<ReturnCode>(*reason))) *reason = KJRC_UNEXPECTED_ERROR;
}

/* Room for the installation prefix and the queue manager's directory name kjs.ini gives. */
#define zstPREFIX_ROOM 1025
#define zstDIRECTORY_ROOM (zstQM_NAME_LENGTH + 1)

/*
 * The queue manager a blank-padded name stands for, as connect and xa_open
 * resolve it (connect.cpp, under the local-threads lock): a blank name
 * becomes the default queue manager's; the name is checked and its prefix and
 * directory come from kjs.ini, through the caches of the last name used.
 * usedCache and nameFromCache are set when a cache gave the answer. 0, or the
 * reason: 2059 (no default queue manager), 2058 (a bad or unknown name).
 */
int32_t zstResolveQMName(char qmName[zstQM_NAME_LENGTH], char prefix[zstPREFIX_ROOM],
                         char directory[zstDIRECTORY_ROOM], bool *usedCache, bool *nameFromCache) noexcept;

/* Front ends of the verbs (connect.cpp, verb_front_ends.cpp). internal: 1 for the
   product's own connects (zrtKJCONN, zrtKJCONNX). */
void zstKJCONN(const char *name, KJHCONN *hconn, int32_t *compCode, int32_t *reason, uint32_t internal) noexcept;
void zstKJCONNX(const char *name, KJCNO *options, KJHCONN *hconn, int32_t *compCode, int32_t *reason,
                uint32_t internal) noexcept;
extern "C" KJM_EXPORT void zstKJConnect(const char *name, InternalConnectOptions *internalOptions,
                                        KJCNO *options, KJHCONN *hconn, int32_t *compCode,
                                        int32_t *reason) noexcept;
void zstKJDISC(KJHCONN *hconn, int32_t *compCode, int32_t *reason) noexcept;
void zstKJOPEN(KJHCONN hconn, KJOD *od, int32_t options, KJHOBJ *hobj, int32_t *compCode,
               int32_t *reason) noexcept;
void zstKJCLOSE(KJHCONN hconn, KJHOBJ *hobj, int32_t options, int32_t *compCode, int32_t *reason) noexcept;
void zstKJGET(KJHCONN hconn, KJHOBJ hobj, KJMD *md, KJGMO *gmo, int32_t bufferLength, void *buffer,
              int32_t *dataLength, int32_t *compCode, int32_t *reason) noexcept;
void zstKJPUT(KJHCONN hconn, KJHOBJ hobj, KJMD *md, KJPMO *pmo, int32_t bufferLength, void *buffer,
              int32_t *compCode, int32_t *reason) noexcept;
void zstKJPUT1(KJHCONN hconn, KJOD *od, KJMD *md, KJPMO *pmo, int32_t bufferLength, void *buffer,
               int32_t *compCode, int32_t *reason) noexcept;
void zstKJINQ(KJHCONN hconn, KJHOBJ hobj, int32_t selectorCount, int32_t *selectors, int32_t intAttrCount,
              int32_t *intAttrs, int32_t charAttrLength, char *charAttrs, int32_t *compCode,
              int32_t *reason) noexcept;
void zstKJSET(KJHCONN hconn, KJHOBJ hobj, int32_t selectorCount, int32_t *selectors, int32_t intAttrCount,
              int32_t *intAttrs, int32_t charAttrLength, char *charAttrs, int32_t *compCode,
              int32_t *reason) noexcept;
void zstKJCMIT(KJHCONN hconn, int32_t *compCode, int32_t *reason) noexcept;
void zstKJBACK(KJHCONN hconn, int32_t *compCode, int32_t *reason) noexcept;
void zstKJBEGIN(KJHCONN hconn, KJBO *options, int32_t *compCode, int32_t *reason) noexcept;

/* The last steps of a clear-up: unregisters the block's thread-end routine,
   forgets the thread's queue manager and ends the subpool when this block's
   connect initialised it. The caller is the block's thread (its subpool
   connection is counted per thread) and holds the local-threads lock. */
extern "C" KJM_EXPORT void zstReleaseSubpool(PCD *pcd) noexcept;
/* Discards a broken connection's block: zstReleaseSubpool (the break left the
   subpool in place; a fast-path block's own clear-up first, for the queue
   manager's subpool it left too) and zstDeletePCD, whose result it is;
   neither the agent nor the controller is told. Same caller as
   zstReleaseSubpool. */
extern "C" ReturnCode zstDiscardBrokenPCD(PCD *pcd, CLIASAnchor *anchor) noexcept;
/* Registers the thread-end routine for the block once: 0, or 2195 when the common services refuse. */
extern "C" int32_t zstRegisterThreadRoutine(PCD *pcd) noexcept;
/* The routine the common services run when a connected thread ends. */
extern "C" KJM_EXPORT void zstKJThreadDestructor(uint16_t routineId, void *pcd) noexcept;
/* The common services of the queue manager's IPC subpool ("<directory>/@ipcc"). */
extern "C" KJM_EXPORT ReturnCode zstInitCS(const char *qmDirectory, const char *prefix,
                                           SubpoolHandle *subpool, CLIASAnchor *anchor) noexcept;

#endif
