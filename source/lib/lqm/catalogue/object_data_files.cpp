/*
 * Object data files (object_data_files.h): create, delete, read, write and
 * check the file of one object given by its QHandle. Queues and scratch pads
 * hand their files' contents to the store.
 *
 * Locks: none of its own; the caller holds the object lock.
 *
 * Crash: a record is written whole into a new file that then takes the
 * object's file's name (adhReplace), so a crash or a power cut leaves the old
 * record or the new one, never part of each (which would load as valid, and
 * which redo would not repair once a checkpoint had passed its log record). A
 * write that dies before the rename leaves the old record: the object's stage
 * (0x400, object_locks.h) says the file is still to be written and the next
 * lock rewrites it from memory, or, when the process memory died with it, redo
 * rewrites it from the logged record.
 */
#include <cstring>

#include "ffst.h"
#include "shared_memory_sets.h"
#include "lqm/catalogue/catalogue_neighbours.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/object_data_files.h"
#include "trace.h"

namespace {

constexpr uint32_t kLowMask = 0xFFFFu;

// Storage, resource, unexpected and stop codes pass every layer of the catalogue unchanged.
constexpr auto always_passed = aocAlwaysPassed;

ReturnCode report(FunctionId fid, uint32_t probe, ReturnCode rc, ReturnCode result) {
  xcsFFST(3, xtrFID_INDEX(fid), probe, rc, xcsInserts(rc), nullptr, 0, 0);
  return result;
}

// An unusable data directory stops the queue manager: no object file can be trusted.
ReturnCode open_result(FunctionId fid, ReturnCode rc) {
  if (rc == arcE_LOCATION_INVALID) return report(fid, 3, rc, xecSTOP_ALL);
  if (always_passed(rc) || rc == arcE_FILE_ERROR || rc == arcE_OBJECT_MISSING) return rc;
  return report(fid, 1, rc, lrcE_UNEXPECTED_ERROR);
}

bool is_queue(const QHandle *qh) { return (qh->ObjectType & kLowMask) == apiOT_QUEUE; }
bool is_pad(const QHandle *qh) { return (qh->ObjectType & kLowMask) == apiOT_SCRATCH_PAD; }
bool is_namelist(const QHandle *qh) { return (qh->ObjectType & kLowMask) == apiOT_NAMELIST; }

// The names block of a namelist and the length of its names, bounded by the block.
uint8_t *names_of(const QHandle *qh, uint32_t *length) {
  const NamelistInQHandle &n = qh->Attributes.Namelist;
  void *address = nullptr;
  *length = 0;
  if (n.NamesBlock.Set.Valid == 0 || xcsHSHMEMBtoPTRFn(&n.NamesBlock, &address) != 0) return nullptr;
  const uint32_t l = static_cast<uint32_t>(n.Head.NamesLength);
  *length = l < aotNAMES_BLOCK_LENGTH ? l : aotNAMES_BLOCK_LENGTH;
  return static_cast<uint8_t *>(address);
}

}  // namespace

extern "C" void aodBuildHandle(const QHandle *qh, ObjectFileHandle *handle) noexcept {
  adhBuildHandle(handle, qh->FileName, qh->Directory[0] != '\0' ? qh->Directory : nullptr, qh->Qid);
}

extern "C" ReturnCode aodCreate(DapContext *context, QHandle *qh, uint32_t flags) noexcept {
  xtrFNC_ENTRY(KJFN_aodCreate);
  ReturnCode rc = 0;
  const uint32_t type = qh->ObjectType & kLowMask;
  ObjectFileHandle h;
  aodBuildHandle(qh, &h);
  if (type != apiOT_QUEUE && type != apiOT_PROCESS && type != apiOT_Q_MGR && type != apiOT_SCRATCH_PAD &&
      type != apiOT_NAMELIST) {
    xtrPARMS(KJFN_aodCreate, 0, "Unknown object type %lx", static_cast<unsigned long>(qh->ObjectType));
    rc = report(KJFN_aodCreate, 0, arcE_BAD_PARAMETER, arcE_BAD_PARAMETER);
  } else {
    rc = adhCreate(context, &h, (flags & aodCREATE_REPLACE) != 0 ? 1 : 0);
    if (rc == arcE_OBJECT_EXISTS) {
      // Left by an earlier failure: the creation takes the file over.
      report(KJFN_aodCreate, 1, rc, rc);
      rc = 0;
    } else if (rc == arcE_LOCATION_INVALID) {
      rc = report(KJFN_aodCreate, 5, rc, xecSTOP_ALL);
    } else if (!always_passed(rc) && rc != arcE_FILE_ERROR && rc != lrcE_Q_SPACE_NOT_AVAILABLE) {
      rc = report(KJFN_aodCreate, 2, rc, lrcE_UNEXPECTED_ERROR);
    }
    if (rc == 0 && (is_queue(qh) || is_pad(qh))) {
      const uint32_t log = flags & aodCREATE_STORE_LOG;
      rc = is_queue(qh) ? aqmCreateQueue(context, qh, qh->Attributes.Bytes, &h, log)
                        : aqmCreateScratchPad(context, qh, qh->Attributes.Bytes, &h, log);
      if (!always_passed(rc) && rc != lrcE_Q_SPACE_NOT_AVAILABLE && rc != arcE_OBJECT_DAMAGED)
        rc = report(KJFN_aodCreate, 3, rc, lrcE_UNEXPECTED_ERROR);
    }
    adhClose(context, &h);
  }
  xtrFNC_EXIT(KJFN_aodCreate, rc);
  return rc;
}

extern "C" ReturnCode aodDelete(DapContext *context, QHandle *qh, uint32_t flags) noexcept {
  xtrFNC_ENTRY(KJFN_aodDelete);
  ReturnCode rc = 0;
  if (is_queue(qh) || is_pad(qh)) {
    rc = is_queue(qh) ? aqmDestroyQueue(context, qh, (flags & aodDELETE_STORE) != 0 ? 1 : 0)
                      : aqmDestroyScratchPad(context, qh);
    // A damaged queue's file goes all the same.
    if (rc == arcE_OBJECT_DAMAGED) rc = 0;
    if (rc != 0) rc = report(KJFN_aodDelete, 0, rc, lrcE_UNEXPECTED_ERROR);
  }
  if (rc == 0) {
    ObjectFileHandle h;
    aodBuildHandle(qh, &h);
    rc = adhDelete(context, &h);
    if (rc == arcE_OBJECT_MISSING) {
      rc = 0;
    } else if (rc == arcE_LOCATION_INVALID) {
      rc = report(KJFN_aodDelete, 3, rc, xecSTOP_ALL);
    } else if (!always_passed(rc) && rc != arcE_FILE_ERROR) {
      rc = report(KJFN_aodDelete, 2, rc, lrcE_UNEXPECTED_ERROR);
    }
  }
  xtrFNC_EXIT(KJFN_aodDelete, rc);
  return rc;
}

extern "C" ReturnCode aodRead(DapContext *context, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aodRead);
  ObjectFileHandle h;
  aodBuildHandle(qh, &h);
  ReturnCode rc = open_result(KJFN_aodRead, adhOpen(context, &h));
  if (rc == 0) {
    uint32_t got = 0;
    const uint32_t length = qh->AttributesLength;
    rc = adhRead(context, &h, adhSHORT_READ, qh->Attributes.Bytes, 0, length, &got);
    if (rc == arcW_EOF_REACHED) {
      const uint32_t type = qh->ObjectType & kLowMask;
      if (got == length) {
        rc = 0;
      } else if (type == apiOT_Q_MGR && (got == aodQMGR_SHORT_V1 || got == aodQMGR_SHORT_V2 || got == aodQMGR_SHORT_V3)) {
        // Records of earlier versions: what they lack reads as zero, and the word that arrived with 328 bytes is 1.
        std::memset(qh->Attributes.Bytes + got, 0, length - got);
        const int32_t one = 1;
        std::memcpy(qh->Attributes.Bytes + aodQMGR_COMPLETED_WORD, &one, 4);
        rc = 0;
      } else if (type == apiOT_PROCESS && got == aodPROCESS_SHORT) {
        std::memset(qh->Attributes.Bytes + got, 0, length - got);
        rc = 0;
      } else {
        rc = report(KJFN_aodRead, 2, arcE_PAST_EOF, lrcE_UNEXPECTED_ERROR);
      }
    }
    if (rc == 0 && is_namelist(qh)) {
      uint32_t namesLength = 0;
      uint8_t *names = names_of(qh, &namesLength);
      if (names == nullptr) {
        rc = report(KJFN_aodRead, 4, arcE_BAD_PARAMETER, lrcE_UNEXPECTED_ERROR);
      } else if (namesLength > 0) {
        rc = adhRead(context, &h, adhSHORT_READ, names, length, namesLength, &got);
        if (rc == arcW_EOF_REACHED)
          rc = got == namesLength ? 0 : report(KJFN_aodRead, 2, arcE_PAST_EOF, lrcE_UNEXPECTED_ERROR);
      }
    }
    if (rc == arcE_PAST_EOF) rc = arcE_FILE_ERROR;
    if (!always_passed(rc) && rc != arcE_FILE_ERROR) rc = report(KJFN_aodRead, 2, rc, lrcE_UNEXPECTED_ERROR);
    adhClose(context, &h);
  }
  xtrFNC_EXIT(KJFN_aodRead, rc);
  return rc;
}

extern "C" ReturnCode aodWrite(DapContext *context, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aodWrite);
  ObjectFileHandle h;
  aodBuildHandle(qh, &h);
  const void *pieces[2] = {qh->Attributes.Bytes, nullptr};
  uint32_t lengths[2] = {qh->AttributesLength, 0};
  uint32_t count = 1;
  if (is_namelist(qh)) {
    uint8_t *names = names_of(qh, &lengths[1]);
    pieces[1] = names;
    if (names != nullptr && lengths[1] > 0) count = 2;
  }
  // The record is rewritten whole into a new file that takes the old one's name: a cut in
  // the middle leaves the old record or the new, never one of their sectors each, which
  // nothing would repair (a checkpoint taken since the record's log record ends its redo).
  ReturnCode rc = adhReplace(context, &h, count, pieces, lengths);
  if (rc == arcE_OBJECT_MISSING || rc == arcE_LOCATION_INVALID) {
    rc = open_result(KJFN_aodWrite, rc);
  } else if (rc == lrcE_RESOURCE_PROBLEM || (!always_passed(rc) && rc != arcE_FILE_ERROR)) {
    rc = report(KJFN_aodWrite, 2, rc, lrcE_UNEXPECTED_ERROR);
  }
  xtrFNC_EXIT(KJFN_aodWrite, rc);
  return rc;
}

extern "C" ReturnCode aodCheckFile(DapContext *context, const QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aodCheckFile);
  ObjectFileHandle h;
  aodBuildHandle(qh, &h);
  ReturnCode rc = adhCheckFile(context, &h);
  if (!always_passed(rc) && rc != arcE_OBJECT_MISSING) rc = report(KJFN_aodCheckFile, 0, rc, lrcE_UNEXPECTED_ERROR);
  xtrFNC_EXIT(KJFN_aodCheckFile, rc);
  return rc;
}
