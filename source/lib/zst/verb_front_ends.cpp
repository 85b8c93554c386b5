/*
 * The front ends of the verbs after connect: each turns the connection handle
 * into its block, refuses a block that is not the calling thread's, broken or
 * busy, checks that the caller's structures and buffers can be read (and
 * written where the verb writes them), lifts older structure versions into
 * full-size work copies so that no slot ever reads past what the caller gave,
 * and calls the connection's function-table slot. A reason that means the
 * queue manager or the agent is lost (2195, 2009, 2162) breaks the connection
 * on the application side at once.
 *
 * Put and put-one fold a descriptor extension at the start of the data into
 * the descriptor; get puts one in front of the data for a version-1
 * descriptor of a message whose version-2 fields matter, and runs the data
 * conversion in this process. Commit and back-out end the branches of a unit
 * of work that KJBEGIN began before the queue manager's part.
 *
 * The work copies live on the calling thread's stack; nothing here locks.
 * The data buffer is never copied: the fold only moves the data's start, the
 * insertion moves the data within the caller's buffer.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "connection_blocks.h"
#include "control_blocks.h"
#include "platform_wrappers.h"
#include "syncpoint_models.h"
#include "trace.h"
#include "verb_front_ends.h"
#include "zst_internal.h"
#include "ztm/unit_of_work_ends.h"

namespace {

constexpr int32_t kGetUnlock = 0x400;
constexpr int32_t kGetCompleteMessage = 0x10000;
constexpr int32_t kGetConvert = 0x4000;
constexpr int32_t kMsgSegmentationAllowed = 0x1;
constexpr int32_t kMsgSegment = 0x2;
constexpr int32_t kMsgLastSegment = 0x4;
constexpr int32_t kMaxSelectors = 256;
constexpr int32_t kMaxIntAttrCount = 0x1FFFFFFF;
constexpr int32_t kExtension = KJMDE_LENGTH_2;
constexpr int32_t kDefaultProcessCcsid = 850;
// A message in transmission-queue format whose first segment fields lie in the
// extension behind its header: the embedded descriptor's Format, and the
// extension's Offset and MsgFlags.
constexpr int32_t kXmitWithExtension = 500;
constexpr size_t kXmitEmbeddedFormat = 136;
constexpr size_t kXmitExtensionOffset = 488;
constexpr size_t kXmitExtensionMsgFlags = 492;

/*
 * What one fault probe at the start of a verb found the caller may read (and
 * write): the verb's checks look here first and probe for themselves only what
 * it does not cover, so a bad pointer still gets the reason of the first check
 * that meets it. A range is recorded only once it was touched; a probe cut
 * short by a fault leaves what it recorded before.
 */
class Probed {
 public:
  void Add(const void *p, size_t n, bool write) noexcept {
    if (count_ < kRanges && xcsTouchRange(p, n, write ? xcsCHECK_WRITE : 1) != 0)
      ranges_[count_++] = {reinterpret_cast<uintptr_t>(p), n, write};
  }
  bool Covers(const void *p, size_t n, bool write) const noexcept {
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    for (uint32_t i = 0; i < count_; ++i) {
      const Range &r = ranges_[i];
      if (n != 0 && at >= r.first && n <= r.length && at - r.first <= r.length - n && (r.write || !write))
        return true;
    }
    return false;
  }

 private:
  struct Range {
    uintptr_t first;
    size_t length;
    bool write;
  };
  static constexpr uint32_t kRanges = 4;
  Range ranges_[kRanges];
  uint32_t count_ = 0;
};

bool readable(const void *p, size_t n, const Probed *probed = nullptr) {
  return p != nullptr && ((probed != nullptr && probed->Covers(p, n, false)) || xcsCheckPointer(p, n, 1) == 0);
}
bool writable(const void *p, size_t n, const Probed *probed = nullptr) {
  return p != nullptr &&
         ((probed != nullptr && probed->Covers(p, n, true)) || xcsCheckPointer(p, n, xcsCHECK_WRITE) == 0);
}

bool is_format(const char format[KJ_FORMAT_LENGTH], const char *name) {
  return std::memcmp(format, name, KJ_FORMAT_LENGTH) == 0;
}

int32_t process_ccsid() {
  return CSCtrl != nullptr && CSCtrl->ProcessCcsid != 0 ? static_cast<int32_t>(CSCtrl->ProcessCcsid)
                                                        : kDefaultProcessCcsid;
}

// The part of a verb that every front end shares: handle to block, the checks
// of the block, InCall, and on the way out the break of a lost connection.
// modelCheck (commit, back-out, begin) runs between the broken and the busy
// checks and answers a reason or 0.
class VerbCall {
 public:
  VerbCall(FunctionId fid, KJHCONN hconn, int32_t (*modelCheck)(PCD *) = nullptr) noexcept
      : frame_(fid, &cc, &rs) {
    if (frame_.failed()) return;
    PCD *p = zstHandleToPCD(static_cast<uint32_t>(hconn));
    ReturnCode v = zstVerifyPCD2(p, &CLIASAnchorBlock);
    if (v != 0) {
      frame_.Fail(v == 2 ? KJRC_HCONN_ERROR : static_cast<int32_t>(v));
      return;
    }
    pcd = p;
    int32_t model = 0;
    if ((pcd->State & zstSTATE_BROKEN) != 0) frame_.Fail(KJRC_CONNECTION_BROKEN);
    else if (modelCheck != nullptr && (model = modelCheck(pcd)) != 0)
      frame_.Fail(model);
    else if (pcd->InConversion == 1 || pcd->InCall == 1)
      frame_.Fail(KJRC_CALL_IN_PROGRESS);
    else
      pcd->InCall = setInCall_ = 1;
  }
  bool ok() const noexcept { return !frame_.failed(); }
  void Fail(int32_t reason) noexcept { frame_.Fail(reason); }
  void FailIf(int32_t reason) noexcept {
    if (reason != 0) frame_.Fail(reason);
  }
  // Whether the verb's addressability checks run on this connection.
  bool checks() const noexcept { return (pcd->InternalOptions & zstOPT_SKIP_ADDRESS_CHECKS) == 0; }
  FunctionArray &table() const noexcept { return *pcd->Functions; }

  // One probe for the ranges fn names (fn adds them to probed); nothing when the
  // connection skips the checks.
  template <typename Args>
  void Probe(void (*fn)(void *), Args *args) noexcept {
    args->probed = &probed;
    if (checks()) (void)xcsProbeRanges(fn, args);
  }
  Probed probed;

  void Finish(int32_t *compCode, int32_t *reason) noexcept {
    zstMapStopCode(&rs);
    zstBreakIfLost(pcd, rs);
    if (setInCall_ != 0) pcd->InCall = 0;
    frame_.Finish();
    *compCode = cc;
    *reason = rs;
  }

  // Step 7 of every verb: a connection the queue manager or the agent has lost
  // is closed on this side at once; later calls get 2009.
  static void zstBreakIfLost(PCD *p, int32_t reason) noexcept {
    if (p != nullptr && (p->State & zstSTATE_BROKEN) == 0 &&
        (reason == KJRC_UNEXPECTED_ERROR || reason == KJRC_CONNECTION_BROKEN || reason == KJRC_Q_MGR_STOPPING) &&
        p->Functions != nullptr && p->Functions->BreakConnection != nullptr)
      p->Functions->BreakConnection(p);
  }

  int32_t cc = 0;
  int32_t rs = 0;
  PCD *pcd = nullptr;

 private:
  zstCallFrame frame_;
  uint32_t setInCall_ = 0;
};

// Records located by an offset from the structure's start, else by its pointer.
template <typename S>
void *records_at(const S *s, int32_t offset, const void *pointer) {
  return offset != 0 ? const_cast<char *>(reinterpret_cast<const char *>(s)) + offset : const_cast<void *>(pointer);
}

void trace_invalid_records(const char *what, const void *records, const void *structure, uint32_t length) {
  if (!zstApiTraceOn()) return;
  char line[64];
  std::snprintf(line, sizeof line, "Invalid %s pointer (%p)", what, records);
  xtr_text_api(line);
  xtr_data_api(zstCOMPONENT, 0, structure, length);
}

// The object descriptor's checks: 2044, 2154, 2155, 2156; the records found.
int32_t check_od(const KJOD *od, bool checks, void **objectRecords, void **responseRecords) {
  *objectRecords = *responseRecords = nullptr;
  if (od == nullptr || (checks && !readable(od, KJOD_LENGTH_1))) return KJRC_OD_ERROR;
  if (od->Version != KJOD_VERSION_1) {
    if (checks && !readable(od, KJOD_LENGTH_2)) return KJRC_OD_ERROR;
    if (od->RecsPresent < 0) return KJRC_RECS_PRESENT_ERROR;
    if (od->RecsPresent > 0) {
      const size_t n = static_cast<size_t>(od->RecsPresent);
      *objectRecords = records_at(od, od->ObjectRecOffset, od->ObjectRecPtr);
      *responseRecords = records_at(od, od->ResponseRecOffset, od->ResponseRecPtr);
      if (checks && !readable(*objectRecords, n * sizeof(KJOR))) {
        trace_invalid_records("KJOR", *objectRecords, od, KJOD_LENGTH_2);
        return KJRC_OBJECT_RECORDS_ERROR;
      }
      if (checks && *responseRecords != nullptr && !writable(*responseRecords, n * sizeof(KJRR))) {
        trace_invalid_records("KJRR", *responseRecords, od, KJOD_LENGTH_2);
        return KJRC_RESPONSE_RECORDS_ERROR;
      }
    }
    if (od->Version >= KJOD_VERSION_3 && checks && !readable(od, KJOD_LENGTH_3)) return KJRC_OD_ERROR;
  }
  return 0;
}

// The put options' checks: 2173, 2154, 2159, 2156; the records found.
int32_t check_pmo(const KJPMO *pmo, bool putOne, bool checks, void **putMsgRecords, void **responseRecords,
                  const Probed *probed = nullptr) {
  *putMsgRecords = *responseRecords = nullptr;
  if (pmo == nullptr || (checks && !readable(pmo, KJPMO_LENGTH_1, probed))) return KJRC_PMO_ERROR;
  if (pmo->Version != KJPMO_VERSION_2) return 0;
  if (checks && !readable(pmo, KJPMO_LENGTH_2, probed)) return KJRC_PMO_ERROR;
  if (pmo->RecsPresent < 0) return KJRC_RECS_PRESENT_ERROR;
  if (pmo->RecsPresent > 0) {
    const size_t n = static_cast<size_t>(pmo->RecsPresent);
    const size_t size = zstPutMsgRecordSize(pmo->PutMsgRecFields);
    *putMsgRecords = records_at(pmo, pmo->PutMsgRecOffset, pmo->PutMsgRecPtr);
    *responseRecords = records_at(pmo, pmo->ResponseRecOffset, pmo->ResponseRecPtr);
    if (checks && *putMsgRecords != nullptr && size != 0 && !readable(*putMsgRecords, n * size)) {
      trace_invalid_records("KJPMR", *putMsgRecords, pmo, KJPMO_LENGTH_2);
      return KJRC_PUT_MSG_RECORDS_ERROR;
    }
    if (*responseRecords != nullptr &&
        (putOne || (checks && !writable(*responseRecords, n * sizeof(KJRR))))) {
      // A put-one's response records come with its object descriptor.
      trace_invalid_records("KJRR", *responseRecords, pmo, KJPMO_LENGTH_2);
      return KJRC_RESPONSE_RECORDS_ERROR;
    }
  }
  return 0;
}

void fail_codes(int32_t r, int32_t *compCode, int32_t *reason) {
  *compCode = r != 0 ? KJCC_FAILED : KJCC_OK;
  *reason = r;
}

// An object descriptor as the slots take it: the caller's version 3 in place,
// older versions in a work copy.
struct ObjDesc {
  KJOD *use = nullptr;
  KJOD work;  // written whole before use: a verb's frame clears no room it may not need
  size_t callerLength = 0;
  void *objectRecords = nullptr;
  void *responseRecords = nullptr;
};

int32_t take_od(VerbCall &call, KJOD *od, ObjDesc *d) {
  if (int32_t r = check_od(od, call.checks(), &d->objectRecords, &d->responseRecords); r != 0) return r;
  if (od->Version >= KJOD_VERSION_3) {
    d->use = od;
  } else {
    // The defaults of the later fields (AlternateSecurityId all zero) and, for
    // version 1, no records.
    d->callerLength = od->Version == KJOD_VERSION_1 ? KJOD_LENGTH_1 : KJOD_LENGTH_2;
    std::memset(&d->work, 0, sizeof d->work);
    std::memcpy(&d->work, od, d->callerLength);
    d->use = &d->work;
  }
  if (d->use->RecsPresent < 0) return KJRC_OD_ERROR;
  if (d->use->RecsPresent == 0) d->objectRecords = d->responseRecords = nullptr;
  return 0;
}

void copy_back_od(KJOD *od, const ObjDesc &d) {
  if (d.use == &d.work) std::memcpy(od, &d.work, d.callerLength);
}

// A message descriptor: version 2 in place, version 1 in an extended work copy.
struct MsgDesc {
  KJMD *use = nullptr;
  KJMD work;  // written whole before use
  bool callerVersion1 = false;
};

int32_t take_md(VerbCall &call, KJMD *md, MsgDesc *d) {
  const bool checks = call.checks();
  if (md == nullptr || (checks && !readable(md, KJMD_LENGTH_1, &call.probed))) return KJRC_MD_ERROR;
  if (md->Version == KJMD_VERSION_1) {
    // The version-2 fields of the default descriptor extend it.
    d->work = KJMD_DEFAULT;
    std::memcpy(&d->work, md, KJMD_LENGTH_1);
    d->use = &d->work;
    d->callerVersion1 = true;
  } else {
    if (checks && !readable(md, KJMD_LENGTH_2, &call.probed)) return KJRC_MD_ERROR;
    d->use = md;
  }
  return 0;
}

// Put options: version 2 in place, any other in a work copy without records.
struct PutOpts {
  KJPMO *use = nullptr;
  KJPMO work;  // written whole before use
  void *putMsgRecords = nullptr;
  void *responseRecords = nullptr;
};

int32_t take_pmo(VerbCall &call, KJPMO *pmo, bool putOne, PutOpts *d) {
  if (int32_t r = check_pmo(pmo, putOne, call.checks(), &d->putMsgRecords, &d->responseRecords, &call.probed);
      r != 0)
    return r;
  if (pmo->Version == KJPMO_VERSION_2) {
    d->use = pmo;
  } else {
    std::memset(&d->work, 0, sizeof d->work);
    std::memcpy(&d->work, pmo, KJPMO_LENGTH_1);
    d->use = &d->work;
  }
  if (d->use->RecsPresent < 0) return KJRC_PMO_ERROR;
  if (d->use->RecsPresent == 0) d->putMsgRecords = d->responseRecords = nullptr;
  return 0;
}

// What a put sends: the work structures, and the data after a folded extension.
struct PutWork {
  PutOpts p;
  MsgDesc m;
  const uint8_t *data = nullptr;
  int32_t length = 0;
  bool folded = false;
};

bool default_group_fields(const KJMD &md) {
  static constexpr uint8_t kNoGroup[KJ_GROUP_ID_LENGTH] = {};
  return std::memcmp(md.GroupId, kNoGroup, sizeof kNoGroup) == 0 && md.MsgFlags == 0 && md.MsgSeqNumber == 1 &&
         md.Offset == 0;
}

// A leading extension, named by the descriptor's Format, becomes the
// descriptor's version-2 fields: 2004, 2248, or 0 (folded or left as data).
int32_t fold_extension(VerbCall &call, KJMD *callerMd, bool putOne, PutWork *w) {
  KJMD *md = w->m.use;
  if (!is_format(md->Format, KJFMT_MD_EXTENSION)) return 0;
  if (w->length < kExtension || w->data == nullptr || (call.checks() && !readable(w->data, kExtension, &call.probed)))
    return KJRC_BUFFER_ERROR;
  const int32_t ccsid = md->CodedCharSetId;
  const bool ccsidFolds = ccsid == KJCCSI_Q_MGR || ccsid == process_ccsid() || (!putOne && ccsid == KJCCSI_INHERIT);
  if (md->Encoding != KJENC_NATIVE || !ccsidFolds) return 0;
  KJMDE e;
  std::memcpy(&e, w->data, sizeof e); // the data need not be aligned
  if (e.Version < KJMDE_VERSION_2 || std::memcmp(e.StrucId, KJMDE_STRUC_ID, 4) != 0 ||
      (e.Version == KJMDE_VERSION_2 && e.StrucLength != kExtension))
    return KJRC_MDE_ERROR;
  if (e.Version > KJMDE_VERSION_2) return 0; // a later extension is the application's data
  if (!default_group_fields(*md)) return 0;  // the descriptor's own fields win
  if (md == callerMd) {
    std::memcpy(&w->m.work, callerMd, sizeof(KJMD));
    md = w->m.use = &w->m.work;
  }
  std::memcpy(md->Format, e.Format, sizeof md->Format);
  md->Encoding = e.Encoding;
  md->CodedCharSetId = e.CodedCharSetId;
  std::memcpy(md->GroupId, e.GroupId, sizeof md->GroupId);
  md->MsgSeqNumber = e.MsgSeqNumber;
  md->Offset = e.Offset;
  md->MsgFlags = e.MsgFlags;
  md->OriginalLength = e.OriginalLength;
  w->data += e.StrucLength;
  w->length -= e.StrucLength;
  w->folded = true;
  return 0;
}

// What a put's or a get's one probe looks at: the options, the descriptor, the
// data and (get) the data length.
struct VerbProbe {
  Probed *probed;
  const KJMD *md;
  const void *options;
  const void *buffer;
  int32_t length;
  const int32_t *dataLength;
};

// The ranges a put's checks will ask for in the common case: the options and
// the descriptor at their versions' lengths, and the data.
// A field of a structure the caller may have placed anywhere: read without
// assuming its alignment (the checks refuse no alignment), inside the probe.
int32_t field_at(const void *structure, size_t offset) {
  int32_t v = 0;
  std::memcpy(&v, static_cast<const char *>(structure) + offset, sizeof v);
  return v;
}

void probe_put(void *arg) {
  const VerbProbe &a = *static_cast<VerbProbe *>(arg);
  if (a.options != nullptr)
    a.probed->Add(a.options,
                  field_at(a.options, offsetof(KJPMO, Version)) == KJPMO_VERSION_2 ? KJPMO_LENGTH_2
                                                                                           : KJPMO_LENGTH_1,
                  false);
  if (a.md != nullptr)
    a.probed->Add(a.md, field_at(a.md, offsetof(KJMD, Version)) == KJMD_VERSION_1 ? KJMD_LENGTH_1 : KJMD_LENGTH_2,
                  false);
  if (a.buffer != nullptr && a.length > 0) a.probed->Add(a.buffer, static_cast<size_t>(a.length), false);
}

// Put steps 1 to 6, shared by put and put-one.
int32_t check_put(VerbCall &call, KJMD *md, KJPMO *pmo, bool putOne, int32_t bufferLength, void *buffer,
                  PutWork *w) {
  VerbProbe probe{nullptr, md, pmo, buffer, bufferLength, nullptr};
  call.Probe(probe_put, &probe);
  if (int32_t r = take_pmo(call, pmo, putOne, &w->p); r != 0) return r;
  if (int32_t r = take_md(call, md, &w->m); r != 0) return r;
  if (bufferLength < 0) return KJRC_BUFFER_LENGTH_ERROR;
  w->data = static_cast<const uint8_t *>(buffer);
  w->length = bufferLength;
  if (int32_t r = fold_extension(call, md, putOne, w); r != 0) return r;
  if (w->length > 0) {
    if (w->length > call.pcd->MaxMsgLength && (w->m.use->MsgFlags & kMsgSegmentationAllowed) == 0)
      return KJRC_MSG_TOO_BIG_FOR_Q_MGR;
    if (call.checks() && !readable(w->data, static_cast<size_t>(w->length), &call.probed)) return KJRC_BUFFER_ERROR;
  }
  return 0;
}

void copy_back_put(KJMD *md, KJPMO *pmo, PutWork *w, int32_t compCode) {
  if (w->folded) std::memcpy(w->m.use->Format, KJFMT_MD_EXTENSION, KJ_FORMAT_LENGTH);
  if (compCode == KJCC_FAILED) return;
  if (w->m.use == &w->m.work) std::memcpy(md, &w->m.work, KJMD_LENGTH_1);
  if (w->p.use == &w->p.work) std::memcpy(pmo, &w->p.work, KJPMO_LENGTH_1);
}

void trace_put_records(const zstParmTrace &t, const PutOpts &p) {
  if (!t || p.use == nullptr || p.use->RecsPresent <= 0) return;
  const uint32_t size = zstPutMsgRecordSize(p.use->PutMsgRecFields);
  for (int32_t i = 0; i < (p.use->RecsPresent & 0x3FFF); ++i)
    t.Area("Putmsgrecd:", p.putMsgRecords != nullptr ? static_cast<uint8_t *>(p.putMsgRecords) + i * size : nullptr,
           size);
}

// The input trace put and put-one end alike: the descriptor, the options and their records, the data
// (only once it was checked), and the codes still to come.
void trace_put_input(const zstParmTrace &t, const PutWork &w, int32_t bufferLength, bool traced) {
  t.Area("Msgdesc:", w.m.use, sizeof(KJMD));
  t.Area("Putmsgopts:", w.p.use, sizeof(KJPMO));
  trace_put_records(t, w.p);
  t.Area("Bufferlength:", &bufferLength, 4);
  t.Data("Buffer:", traced ? w.data : nullptr, w.length);
  t.OutputCodes();
}

void trace_records(const zstParmTrace &t, const char *label, void *records, int32_t count, uint32_t size) {
  if (!t) return;
  for (int32_t i = 0; i < (count & 0x3FFF); ++i)
    t.Area(label, records != nullptr ? static_cast<uint8_t *>(records) + i * size : nullptr, size);
}

int32_t gmo_length(int32_t version) {
  return version == KJGMO_VERSION_2 ? KJGMO_LENGTH_2 : version == KJGMO_VERSION_3 ? KJGMO_LENGTH_3 : KJGMO_LENGTH_1;
}

}  // namespace

extern "C" int32_t zstCheckODAddressability(const KJOD *objDesc, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zstCheckODAddressability);
  void *objects, *responses;
  const int32_t r = check_od(objDesc, true, &objects, &responses);
  fail_codes(r, compCode, reason);
  xtrFNC_EXIT(KJFN_zstCheckODAddressability, static_cast<uint32_t>(r));
  return r;
}

extern "C" int32_t zstCheckPMOAddressability(const KJPMO *putOpts, int32_t isPutOne, int32_t *compCode,
                                             int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zstCheckPMOAddressability);
  void *records, *responses;
  const int32_t r = check_pmo(putOpts, isPutOne != 0, true, &records, &responses);
  fail_codes(r, compCode, reason);
  xtrFNC_EXIT(KJFN_zstCheckPMOAddressability, static_cast<uint32_t>(r));
  return r;
}

extern "C" void zstBrowseUnlock(PCD *pcd, KJHOBJ hobj, KJGMO *getOpts, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zstBrowseUnlock);
  pcd->Functions->BrowseUnlock(pcd, hobj, getOpts, compCode, reason);
  zstMapStopCode(reason);
  VerbCall::zstBreakIfLost(pcd, *reason);
  xtrFNC_EXIT(KJFN_zstBrowseUnlock, static_cast<uint32_t>(*reason));
}

void zstKJOPEN(KJHCONN hconn, KJOD *od, int32_t options, KJHOBJ *hobj, int32_t *compCode,
               int32_t *reason) noexcept {
  VerbCall call(KJFN_zstKJOPEN, hconn);
  ObjDesc d;
  if (call.ok()) {
    call.FailIf(take_od(call, od, &d));
    if (call.ok() && !writable(hobj, sizeof *hobj)) call.Fail(KJRC_HOBJ_ERROR);
  }
  const KJHOBJ *tracedHobj = call.ok() ? hobj : nullptr;
  if (const zstParmTrace t{"KJOPEN", false}) {
    t.Area("Hconn:", &hconn, 4);
    t.Area("Objdesc:", d.use, sizeof(KJOD));
    if (d.use != nullptr && d.use->RecsPresent > 0)
      trace_records(t, "ObjectRecd:", d.objectRecords, d.use->RecsPresent, sizeof(KJOR));
    t.Area("Options:", &options, 4);
    t.Output("Hobj");
    t.OutputCodes();
  }
  if (call.ok()) {
    call.table().KJOPEN(call.pcd, d.use, d.objectRecords, d.responseRecords, options, hobj, &call.cc, &call.rs);
    if (call.cc != KJCC_FAILED) copy_back_od(od, d);
  }
  if (const zstParmTrace t{"KJOPEN", true}) {
    t.Input("Hconn");
    t.Area("Objdesc:", d.use, sizeof(KJOD));
    if (call.rs == KJRC_MULTIPLE_REASONS && d.use != nullptr && d.use->RecsPresent > 0)
      trace_records(t, "ResponseRecd:", d.responseRecords, d.use->RecsPresent, sizeof(KJRR));
    t.Input("Options");
    t.Area("Hobj:", tracedHobj, 4);
    t.Codes(&call.cc, &call.rs);
  }
  call.Finish(compCode, reason);
}

void zstKJCLOSE(KJHCONN hconn, KJHOBJ *hobj, int32_t options, int32_t *compCode, int32_t *reason) noexcept {
  VerbCall call(KJFN_zstKJCLOSE, hconn);
  if (call.ok() && !writable(hobj, sizeof *hobj)) call.Fail(KJRC_HOBJ_ERROR);
  const KJHOBJ *tracedHobj = call.ok() ? hobj : nullptr;
  if (const zstParmTrace t{"KJCLOSE", false}) {
    t.Area("Hconn:", &hconn, 4);
    t.Area("Hobj:", tracedHobj, 4);
    t.Area("Options:", &options, 4);
    t.OutputCodes();
  }
  if (call.ok()) call.table().KJCLOSE(call.pcd, hobj, options, &call.cc, &call.rs);
  if (const zstParmTrace t{"KJCLOSE", true}) {
    t.Input("Hconn");
    t.Area("Hobj:", tracedHobj, 4);
    t.Input("Options");
    t.Codes(&call.cc, &call.rs);
  }
  call.Finish(compCode, reason);
}

namespace {

// The get options as the slot takes them: version 3 in place, any other laid
// over the defaults in a work copy.
struct GetOpts {
  KJGMO *use = nullptr;
  KJGMO work;  // written whole before use
  int32_t callerLength = KJGMO_LENGTH_1;
};

int32_t take_gmo(VerbCall &call, KJGMO *gmo, GetOpts *g) {
  if (gmo == nullptr || (call.checks() && !readable(gmo, KJGMO_LENGTH_1, &call.probed))) return KJRC_GMO_ERROR;
  g->callerLength = gmo_length(gmo->Version);
  // The whole structure is written back after the get.
  if (gmo->Version >= KJGMO_VERSION_2 && call.checks() &&
      !writable(gmo, static_cast<size_t>(g->callerLength), &call.probed))
    return KJRC_GMO_ERROR;
  if (gmo->Version == KJGMO_VERSION_3) {
    g->use = gmo;
    return 0;
  }
  KJGMO &w = g->work;
  w = KJGMO_DEFAULT;
  std::memcpy(&w, gmo, static_cast<size_t>(g->callerLength));
  g->use = &w;
  return 0;
}

// A version-1 descriptor cannot show a message's group and segment fields:
// they come in an extension in front of the data instead. The data moves up
// by the extension's length within the caller's buffer; what no longer fits
// is reported as a truncation, never dropped silently.
void insert_extension(PCD *p, KJMD *md, void *buffer, int32_t passed, int32_t *dataLength, int32_t *compCode,
                      int32_t *reason) {
  if (md->MsgFlags == 0) return;
  KJMDE e = KJMDE_DEFAULT;
  std::memcpy(e.Format, md->Format, sizeof e.Format);
  e.CodedCharSetId = md->CodedCharSetId;
  e.Encoding = md->Encoding;
  std::memcpy(e.GroupId, md->GroupId, sizeof e.GroupId);
  e.MsgSeqNumber = md->MsgSeqNumber;
  e.Offset = md->Offset;
  e.MsgFlags = md->MsgFlags;
  e.OriginalLength = md->OriginalLength;
  std::memcpy(md->Format, KJFMT_MD_EXTENSION, KJ_FORMAT_LENGTH);
  md->CodedCharSetId = static_cast<int32_t>(p->QMCCSID);
  md->Encoding = KJENC_NATIVE;
  auto *data = static_cast<uint8_t *>(buffer);
  const int32_t moved = std::max(0, std::min(*dataLength, passed - kExtension));
  if (data != nullptr && moved > 0) std::memmove(data + kExtension, data, static_cast<size_t>(moved));
  if (data != nullptr && passed > 0) std::memcpy(data, &e, static_cast<size_t>(std::min(kExtension, passed)));
  *dataLength += kExtension;
  if (*dataLength > passed && *reason != KJRC_TRUNCATED_MSG_ACCEPTED) {
    *compCode = KJCC_WARNING;
    *reason = KJRC_TRUNCATED_MSG_ACCEPTED;
  }
}

// Whether a segment of a message that is not a whole one is left unconverted:
// the connection asked for that, and the segment's fields say so (for a
// message in transmission-queue format, the fields of the extension behind its
// header).
bool segment_not_converted(const PCD *p, const KJMD *md, const void *buffer, int32_t returned, int32_t passed) {
  if ((p->InternalOptions & zstOPT_NO_SEGMENT_CONVERSION) == 0) return false;
  int32_t flags = md->MsgFlags, offset = md->Offset;
  const auto *data = static_cast<const uint8_t *>(buffer);
  if (is_format(md->Format, "KJXMIT  ") && returned >= kXmitWithExtension && passed >= kXmitWithExtension &&
      is_format(reinterpret_cast<const char *>(data + kXmitEmbeddedFormat), KJFMT_MD_EXTENSION)) {
    std::memcpy(&flags, data + kXmitExtensionMsgFlags, sizeof flags);
    std::memcpy(&offset, data + kXmitExtensionOffset, sizeof offset);
  }
  return (flags & kMsgSegment) != 0 && !(offset == 0 && (flags & kMsgLastSegment) != 0);
}

}  // namespace

// The ranges a get's checks will ask for in the common case: the options (all
// of them written back from version 2 on), the descriptor, the buffer and the
// data length.
void probe_get(void *arg) {
  const VerbProbe &a = *static_cast<VerbProbe *>(arg);
  if (a.options == nullptr) return;
  const int32_t version = field_at(a.options, offsetof(KJGMO, Version));
  if (version >= KJGMO_VERSION_2)
    a.probed->Add(a.options, static_cast<size_t>(gmo_length(version)), true);
  else
    a.probed->Add(a.options, KJGMO_LENGTH_1, false);
  if ((field_at(a.options, offsetof(KJGMO, Options)) & kGetUnlock) != 0) return;
  if (a.md != nullptr)
    a.probed->Add(a.md, field_at(a.md, offsetof(KJMD, Version)) == KJMD_VERSION_1 ? KJMD_LENGTH_1 : KJMD_LENGTH_2,
                  false);
  if (a.buffer != nullptr && a.length > 0) a.probed->Add(a.buffer, static_cast<size_t>(a.length), true);
  if (a.dataLength != nullptr) a.probed->Add(a.dataLength, sizeof *a.dataLength, true);
}

void zstKJGET(KJHCONN hconn, KJHOBJ hobj, KJMD *md, KJGMO *gmo, int32_t bufferLength, void *buffer,
              int32_t *dataLength, int32_t *compCode, int32_t *reason) noexcept {
  VerbCall call(KJFN_zstKJGET, hconn);
  VerbProbe probe{nullptr, md, gmo, buffer, bufferLength, dataLength};
  if (call.ok()) call.Probe(probe_get, &probe);
  GetOpts g;
  MsgDesc m;
  int32_t passed = bufferLength;
  bool unlock = false;
  if (call.ok()) call.FailIf(take_gmo(call, gmo, &g));
  if (call.ok() && (g.use->Options & kGetUnlock) != 0) {
    unlock = true;
  } else if (call.ok()) {
    call.FailIf(take_md(call, md, &m));
    if (!call.ok()) {
    } else if (bufferLength < 0) {
      call.Fail(KJRC_BUFFER_LENGTH_ERROR);
    } else if (bufferLength > 0 && call.checks() && !writable(buffer, static_cast<size_t>(bufferLength), &call.probed)) {
      call.Fail(KJRC_BUFFER_ERROR);
    } else if (!writable(dataLength, sizeof *dataLength, &call.probed)) {
      call.Fail(KJRC_DATA_LENGTH_ERROR);
    } else if (call.pcd->MaxMsgLength < bufferLength && (g.use->Options & kGetCompleteMessage) == 0) {
      passed = call.pcd->MaxMsgLength;
    }
  }
  const bool dataChecked = call.ok() && !unlock;
  if (const zstParmTrace t{"KJGET", false}) {
    t.Area("Hconn:", &hconn, 4);
    t.Area("Hobj:", &hobj, 4);
    t.Area("Msgdesc:", m.use, sizeof(KJMD));
    t.Area("Getmsgopts:", g.use, sizeof(KJGMO));
    t.Area("Bufferlength:", &bufferLength, 4);
    t.Output("Buffer");
    t.Output("Datalength");
    t.OutputCodes();
  }
  if (call.ok() && unlock) {
    zstBrowseUnlock(call.pcd, hobj, g.use, &call.cc, &call.rs);
  } else if (call.ok()) {
    PCD *p = call.pcd;
    if (int32_t r = zstSyncPointCheck(p, g.use->Options, 0); r != 0) {
      call.Fail(r);
    } else {
      p->ConvertRequested = (g.use->Options & kGetConvert) != 0 ? 1 : 0;
      if (p->ConvertRequested != 0) {
        p->ConvertEncoding = static_cast<uint32_t>(m.use->Encoding);
        p->ConvertCCSID = m.use->CodedCharSetId != 0 ? static_cast<uint32_t>(m.use->CodedCharSetId) : p->QMCCSID;
      }
      call.table().KJGET(p, hobj, m.use, g.use, passed, buffer, dataLength, &call.cc, &call.rs);
      const bool got = call.cc == KJCC_OK || call.cc == KJCC_WARNING;
      if (got) {
        m.use->Version = KJMD_VERSION_2;
        if (g.use == &g.work) std::memcpy(gmo, &g.work, static_cast<size_t>(g.callerLength));
        if (m.callerVersion1) insert_extension(p, m.use, buffer, passed, dataLength, &call.cc, &call.rs);
      }
      int32_t returned = got ? std::max(0, std::min(*dataLength, passed)) : 0;
      if ((call.cc == KJCC_OK || (call.cc == KJCC_WARNING && call.rs == KJRC_TRUNCATED_MSG_ACCEPTED)) &&
          p->ConvertRequested != 0 && passed > 0 && !segment_not_converted(p, m.use, buffer, returned, passed)) {
        p->InConversion = 1;
        vpiConvertData(hconn, static_cast<int32_t>(p->ConvertEncoding), static_cast<int32_t>(p->ConvertCCSID),
                       gmo->Options, m.use, buffer, dataLength, passed, &call.cc, &call.rs, &returned);
        p->InConversion = 0;
      }
      if (g.use == gmo && (call.cc == KJCC_OK || call.cc == KJCC_WARNING)) gmo->ReturnedLength = returned;
    }
    if (m.callerVersion1) {
      std::memcpy(md, &m.work, KJMD_LENGTH_1);
      md->Version = KJMD_VERSION_1;
    }
  }
  if (const zstParmTrace t{"KJGET", true}) {
    t.Input("Hconn");
    t.Input("Hobj");
    t.Area("Msgdesc:", m.use, sizeof(KJMD));
    t.Area("Getmsgopts:", g.use, sizeof(KJGMO));
    t.Area("Bufferlength:", &bufferLength, 4);
    if (call.cc != KJCC_FAILED && bufferLength != 0 && dataChecked)
      t.Data("Buffer:", buffer, std::min(*dataLength, passed));
    t.Area("Datalength:", dataChecked ? dataLength : nullptr, 4);
    t.Codes(&call.cc, &call.rs);
  }
  call.Finish(compCode, reason);
}

void zstKJPUT(KJHCONN hconn, KJHOBJ hobj, KJMD *md, KJPMO *pmo, int32_t bufferLength, void *buffer,
              int32_t *compCode, int32_t *reason) noexcept {
  VerbCall call(KJFN_zstKJPUT, hconn);
  PutWork w;
  if (call.ok()) call.FailIf(check_put(call, md, pmo, false, bufferLength, buffer, &w));
  const bool traced = call.ok();
  if (const zstParmTrace t{"KJPUT", false}) {
    t.Area("Hconn:", &hconn, 4);
    t.Area("Hobj:", &hobj, 4);
    trace_put_input(t, w, bufferLength, traced);
  }
  if (call.ok()) call.FailIf(zstSyncPointCheck(call.pcd, w.p.use->Options, 1));
  if (call.ok()) {
    call.table().KJPUT(call.pcd, hobj, w.m.use, w.p.use, w.p.putMsgRecords, w.p.responseRecords, w.length, w.data,
                       &call.cc, &call.rs);
    copy_back_put(md, pmo, &w, call.cc);
  }
  if (const zstParmTrace t{"KJPUT", true}) {
    t.Input("Hconn");
    t.Input("Hobj");
    t.Area("Msgdesc:", w.m.use, sizeof(KJMD));
    t.Area("Putmsgopts:", w.p.use, sizeof(KJPMO));
    trace_put_records(t, w.p);
    if (w.p.use != nullptr && w.p.use->RecsPresent > 0)
      trace_records(t, "ResponseRecd:", w.p.responseRecords, w.p.use->RecsPresent, sizeof(KJRR));
    t.Input("Bufferlength");
    t.Input("Buffer");
    t.Codes(&call.cc, &call.rs);
  }
  call.Finish(compCode, reason);
}

void zstKJPUT1(KJHCONN hconn, KJOD *od, KJMD *md, KJPMO *pmo, int32_t bufferLength, void *buffer,
               int32_t *compCode, int32_t *reason) noexcept {
  VerbCall call(KJFN_zstKJPUT1, hconn);
  ObjDesc d;
  PutWork w;
  if (call.ok()) call.FailIf(take_od(call, od, &d));
  if (call.ok()) call.FailIf(check_put(call, md, pmo, true, bufferLength, buffer, &w));
  const bool traced = call.ok();
  if (const zstParmTrace t{"KJPUT1", false}) {
    t.Area("Hconn:", &hconn, 4);
    t.Area("Objdesc:", d.use, sizeof(KJOD));
    if (d.use != nullptr && d.use->RecsPresent > 0)
      trace_records(t, "ObjectRecd:", d.objectRecords, d.use->RecsPresent, sizeof(KJOR));
    trace_put_input(t, w, bufferLength, traced);
  }
  if (call.ok()) call.FailIf(zstSyncPointCheck(call.pcd, w.p.use->Options, 1));
  if (call.ok()) {
    call.table().KJPUT1(call.pcd, d.use, w.m.use, w.p.use, d.objectRecords, w.p.putMsgRecords, d.responseRecords,
                        w.length, w.data, &call.cc, &call.rs);
    if (call.cc != KJCC_FAILED) copy_back_od(od, d);
    copy_back_put(md, pmo, &w, call.cc);
  }
  if (const zstParmTrace t{"KJPUT1", true}) {
    t.Area("Objdesc:", d.use, sizeof(KJOD));
    if (d.use != nullptr && d.use->RecsPresent > 0)
      trace_records(t, "ResponseRecd:", d.responseRecords, d.use->RecsPresent, sizeof(KJRR));
    t.Area("Msgdesc:", w.m.use, sizeof(KJMD));
    t.Area("Putmsgopts:", w.p.use, sizeof(KJPMO));
    trace_put_records(t, w.p);
    t.Codes(&call.cc, &call.rs);
  }
  call.Finish(compCode, reason);
}

namespace {

// The counts and arrays of inquire (set false) and set, checked always, even
// on a connection that skips the other addressability checks; the lengths
// passed on are bounded by the selectors and by the connection's limit.
int32_t check_selectors(VerbCall &call, bool set, int32_t selectorCount, const int32_t *selectors,
                        int32_t intAttrCount, const int32_t *intAttrs, int32_t charAttrLength, const char *charAttrs,
                        int32_t *intPassed, int32_t *charPassed) {
  const auto bytes = [](int32_t n, size_t each) { return each * static_cast<size_t>(n); };
  if (selectorCount < 0) return KJRC_SELECTOR_COUNT_ERROR;
  if (selectorCount > kMaxSelectors) return KJRC_SELECTOR_LIMIT_EXCEEDED;
  const bool intCountBad = intAttrCount < 0 || intAttrCount > kMaxIntAttrCount;
  if (!set) {
    if (intCountBad) return KJRC_INT_ATTR_COUNT_ERROR;
    if (charAttrLength < 0) return KJRC_CHAR_ATTR_LENGTH_ERROR;
  }
  if (selectorCount > 0 && !readable(selectors, bytes(selectorCount, 4))) return KJRC_SELECTOR_ERROR;
  if (set && intCountBad) return KJRC_INT_ATTR_COUNT_ERROR;
  if (intAttrCount > 0 && !(set ? readable(intAttrs, bytes(intAttrCount, 4)) : writable(intAttrs, bytes(intAttrCount, 4))))
    return KJRC_INT_ATTRS_ARRAY_ERROR;
  *intPassed = std::min(intAttrCount, selectorCount);
  if (set && charAttrLength < 0) return KJRC_CHAR_ATTR_LENGTH_ERROR;
  if (charAttrLength > 0 &&
      !(set ? readable(charAttrs, bytes(charAttrLength, 1)) : writable(charAttrs, bytes(charAttrLength, 1))))
    return KJRC_CHAR_ATTRS_ERROR;
  *charPassed = std::min(charAttrLength, std::max(call.pcd->MaxMsgLength, 0));
  return 0;
}

void inquire_or_set(FunctionId fid, bool set, KJHCONN hconn, KJHOBJ hobj, int32_t selectorCount,
                    int32_t *selectors, int32_t intAttrCount, int32_t *intAttrs, int32_t charAttrLength,
                    char *charAttrs, int32_t *compCode, int32_t *reason) {
  const char *verb = set ? "KJSET" : "KJINQ";
  VerbCall call(fid, hconn);
  int32_t ints = 0, chars = 0;
  if (call.ok())
    call.FailIf(check_selectors(call, set, selectorCount, selectors, intAttrCount, intAttrs, charAttrLength,
                                charAttrs, &ints, &chars));
  const bool checked = call.ok();
  if (const zstParmTrace t{verb, false}) {
    t.Area("Hconn:", &hconn, 4);
    t.Area("Hobj:", &hobj, 4);
    t.Area("Selectorcount:", &selectorCount, 4);
    t.Ints("Selectors:", checked ? selectors : nullptr, selectorCount);
    t.Area("Intattrcount:", &intAttrCount, 4);
    if (set) t.Ints("Intattrs:", checked ? intAttrs : nullptr, intAttrCount);
    else
      t.Output("Intattrs");
    t.Area("Charattrlength:", &charAttrLength, 4);
    if (set) t.Chars("Charattrs:", checked ? charAttrs : nullptr, charAttrLength);
    else
      t.Output("Charattrs");
    t.OutputCodes();
  }
  if (call.ok())
    (set ? call.table().KJSET : call.table().KJINQ)(call.pcd, hobj, selectorCount, selectors, ints, intAttrs, chars,
                                                    charAttrs, &call.cc, &call.rs);
  if (const zstParmTrace t{verb, true}) {
    if (!set) {
      t.Input("Hconn");
      t.Input("Hobj");
      t.Input("Selectorcount");
      t.Input("Selectors");
      t.Input("Intattrcount");
      t.Ints("Intattrs:", checked ? intAttrs : nullptr, ints);
      t.Input("Charattrlength");
      t.Chars("Charattrs:", checked ? charAttrs : nullptr, chars);
    }
    t.Codes(&call.cc, &call.rs);
  }
  call.Finish(compCode, reason);
}

}  // namespace

void zstKJINQ(KJHCONN hconn, KJHOBJ hobj, int32_t selectorCount, int32_t *selectors, int32_t intAttrCount,
              int32_t *intAttrs, int32_t charAttrLength, char *charAttrs, int32_t *compCode,
              int32_t *reason) noexcept {
  inquire_or_set(KJFN_zstKJINQ, false, hconn, hobj, selectorCount, selectors, intAttrCount, intAttrs,
                 charAttrLength, charAttrs, compCode, reason);
}

void zstKJSET(KJHCONN hconn, KJHOBJ hobj, int32_t selectorCount, int32_t *selectors, int32_t intAttrCount,
              int32_t *intAttrs, int32_t charAttrLength, char *charAttrs, int32_t *compCode,
              int32_t *reason) noexcept {
  inquire_or_set(KJFN_zstKJSET, true, hconn, hobj, selectorCount, selectors, intAttrCount, intAttrs,
                 charAttrLength, charAttrs, compCode, reason);
}

namespace {

// The queue manager's own units of work only: not a connection that an outside
// transaction manager opened, nor a one-phase task's.
int32_t own_units_of_work(PCD *p) {
  return (p->State & (zstSTATE_XA_OPEN | zstSTATE_ONE_PHASE)) != 0 ? KJRC_ENVIRONMENT_ERROR : 0;
}

int32_t begin_model(PCD *p) {
  if (int32_t r = own_units_of_work(p); r != 0) return r;
  return zstSetKJModel() != 0 ? KJRC_ENVIRONMENT_ERROR : 0;
}

bool dissociated(ReturnCode rc, bool backout) {
  return rc == 0 || rc == ztmW_NO_LIST || (backout && rc == ztmW_BRANCH_FAILED);
}

// Commit (commit true) or back out. A unit of work that KJBEGIN began has its
// external branches ended first; a commit that may not go ahead becomes a
// back-out. The unit of work's marks go whatever the outcome.
void sync_verb(FunctionId fid, KJHCONN hconn, bool commit, int32_t *compCode, int32_t *reason) {
  const char *verb = commit ? "KJCMIT" : "KJBACK";
  if (const zstParmTrace t{verb, false}) {
    t.Area("Hconn:", &hconn, 4);
    t.OutputCodes();
  }
  VerbCall call(fid, hconn, own_units_of_work);
  if (call.ok()) {
    PCD *p = call.pcd;
    bool branchesEnded = false;
    if ((p->State & zstSTATE_BEGUN) != 0) {
      const ThreadAssocList *list = p->ThreadAssociations;
      const bool mayCommit = commit && !(list != nullptr && (list->Flags & ztmLIST_ROLLBACK_ONLY) != 0);
      const ReturnCode ended = ztmDissociateParticipants(p, mayCommit ? 0 : 1);
      branchesEnded = ended != ztmW_NO_LIST;
      if (commit && (!mayCommit || !dissociated(ended, false))) {
        ztmRollbackInstead(p, &call.cc, &call.rs);
      } else if (commit) {
        call.table().KJCMIT(p, &call.cc, &call.rs);
      } else {
        // The queue manager's part is backed out even when a branch could not
        // be ended; the caller then hears that the outcome is not yet known.
        call.table().KJBACK(p, &call.cc, &call.rs);
        if (!dissociated(ended, true) && call.cc == KJCC_OK) {
          call.cc = KJCC_WARNING;
          call.rs = KJRC_OUTCOME_PENDING;
        }
      }
    } else {
      (commit ? call.table().KJCMIT : call.table().KJBACK)(p, &call.cc, &call.rs);
    }
    p->State &= ~(zstSTATE_BEGUN | zstSTATE_IN_TRANSACTION);
    if (call.rs == KJRC_Q_MGR_STOPPING && branchesEnded) ztmMarkTranForLocalRollback(p);
  }
  if (const zstParmTrace t{verb, true}) {
    t.Input("Hconn");
    t.Codes(&call.cc, &call.rs);
  }
  call.Finish(compCode, reason);
}

}  // namespace

void zstKJCMIT(KJHCONN hconn, int32_t *compCode, int32_t *reason) noexcept {
  sync_verb(KJFN_zstKJCMIT, hconn, true, compCode, reason);
}

void zstKJBACK(KJHCONN hconn, int32_t *compCode, int32_t *reason) noexcept {
  sync_verb(KJFN_zstKJBACK, hconn, false, compCode, reason);
}

void zstKJBEGIN(KJHCONN hconn, KJBO *options, int32_t *compCode, int32_t *reason) noexcept {
  const bool optionsReadable = options == nullptr || writable(options, sizeof *options);
  if (const zstParmTrace t{"KJBEGIN", false}) {
    t.Area("Hconn:", &hconn, 4);
    t.Area("BeginOpts:", optionsReadable ? options : nullptr, sizeof *options);
    t.OutputCodes();
  }
  VerbCall call(KJFN_zstKJBEGIN, hconn, begin_model);
  if (call.ok() && options != nullptr) {
    if (!optionsReadable || std::memcmp(options->StrucId, KJBO_STRUC_ID, 4) != 0 ||
        options->Version != KJBO_VERSION_1)
      call.Fail(KJRC_BO_ERROR);
    else if (options->Options != KJBO_NONE)
      call.Fail(KJRC_OPTIONS_ERROR);
  }
  if (call.ok()) call.table().KJBEGIN(call.pcd, options, &call.cc, &call.rs);
  if (const zstParmTrace t{"KJBEGIN", true}) {
    t.Input("Hconn");
    t.Area("BeginOpts:", optionsReadable ? options : nullptr, sizeof *options);
    t.Codes(&call.cc, &call.rs);
  }
  call.Finish(compCode, reason);
}
