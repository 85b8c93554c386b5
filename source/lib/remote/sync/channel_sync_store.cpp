/*
 * The channel synchronisation store (channel_sync_store.h): opening and
 * closing the synchronisation file, giving keys their pads, reading a record
 * with the in-doubt state the queue manager knows, writing it by mode, and
 * deleting it.
 *
 * Locks: the definition mutex around every use of the keyed file (taken over
 * from a dead holder with a warning: the keyed file mends itself at its next
 * update open); nothing else of this process's.
 *
 * Crash: a key is written (and forced, with its directory on creation) before
 * its pad is created, so a pad number is never given twice; the record itself
 * is written only to the pad, inside the caller's unit of work, so what the
 * store reports after a crash is what the queue manager committed or holds
 * prepared.
 */
#include "sync/channel_sync_store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ffst.h"
#include "internal_services.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "kjmc.h"
#include "mutex_semaphores.h"
#include "definitions/channel_definitions.h"
#include "private_storage.h"
#include "processes.h"
#include "status/channel_status_table.h"
#include "trace.h"

namespace {

constexpr uint16_t kComponent = 20;
constexpr ReturnCode kMutexTakenOver = 0x10806079;
constexpr int32_t kPadHeader = 32;
constexpr int32_t kResultArea = 12;   // the "LIBR" record naming the unit of work that holds the pad
constexpr int32_t kHeldWord = 28;     // non-zero while an update of the pad is uncommitted
constexpr int32_t kPadCount = 2;
// The query gives the committed record and, while a unit of work holds the pad, its update behind it.
constexpr int32_t kPadBufferLength = kPadHeader + 2 * rrxSYNC_STORED_LENGTH + 4;
constexpr int32_t kResolveCommit = 4;
constexpr int32_t kResolveBackOut = 5;
constexpr uint32_t kQueryCurrent = 0x1;
constexpr uint32_t kQueryUncommitted = 0x2;
constexpr int32_t kUpdateInUnit = 4;

bool is_error(ReturnCode rc) { return rc != 0 && rrxCLASS(rc) != 0x10; }

ReturnCode fail(ChannelWorkArea *wa, ReturnCode rc, int32_t n1 = 0, const char *text = nullptr, int32_t length = -1,
                int32_t n2 = 0) {
  rrxError(&wa->Error, rc, n1, n2, text != nullptr ? length : 0, text, 0, nullptr, 0, nullptr);
  return rc;
}

SyncFile *checked(HCHLFILE handle) {
  auto *f = static_cast<SyncFile *>(handle);
  return f != nullptr && std::memcmp(f->StrucId, "RSYN", 4) == 0 ? f : nullptr;
}

ReturnCode bad_handle(ChannelWorkArea *wa, FunctionId fid, uint32_t probe, const void *h) {
  xcsFFST(kComponent, xtrFID_INDEX(fid), probe, rrcE_BAD_PARAMETER,
          xcsInserts(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)), 0, "Invalid Handle"), nullptr, 0, 0);
  return fail(wa, rrcE_BAD_PARAMETER, 0, "Invalid Handle");
}

// The work area's definition mutex for one use of the keyed file.
class DefinitionLock {
 public:
  explicit DefinitionLock(ChannelWorkArea *wa) : wa_(wa) {
    const ReturnCode rc = xcsRequestMutexSem(wa->DefinitionMutex, -1);
    held_ = rc == 0 || rc == kMutexTakenOver;
    rc_ = held_ ? 0 : fail(wa, rrcE_STATUS_TABLE_ERROR, static_cast<int32_t>(rc));
  }
  ~DefinitionLock() {
    if (held_) (void)xcsReleaseMutexSem(wa_->DefinitionMutex);
  }
  DefinitionLock(const DefinitionLock &) = delete;
  DefinitionLock &operator=(const DefinitionLock &) = delete;
  ReturnCode rc() const { return rc_; }

 private:
  ChannelWorkArea *wa_;
  bool held_ = false;
  ReturnCode rc_ = 0;
};

ReturnCode file_error(ChannelWorkArea *wa, SyncFile *f, ReturnCode keyed) {
  return fail(wa, rrcE_FILE_ERROR, static_cast<int32_t>(keyed), f->Path);
}

// Opens the keyed file for the handle (the definition mutex held).
ReturnCode open_file(ChannelWorkArea *wa, SyncFile *f, bool update) {
  if (f->File != nullptr) return 0;
  const ReturnCode rc = rflOpen(f->Path, rrxSYNC_KEY_LENGTH, update ? rflMODE_UPDATE : rflMODE_READ, &f->File);
  if (rc == 0) return 0;
  f->File = nullptr;
  const ReturnCode mapped = rc == rflRC_NOT_KEYED_FILE ? rrcE_FILE_FORMAT_ERROR
                            : rc == rflRC_NO_FILE      ? rrcE_FILE_NOT_FOUND
                                                       : rrcE_FILE_ERROR;
  return fail(wa, mapped, static_cast<int32_t>(rc), f->Path);
}

void close_file(SyncFile *f) {
  if (f->File != nullptr) (void)rflClose(f->File);
  f->File = nullptr;
}

std::string pad_name(int32_t number) {
  char name[48];
  rriSyncPadName(number, name);
  return std::string(name, sizeof name);
}

ReturnCode close_pad(ChannelWorkArea *wa, SyncFile *f) {
  if (f->Pad == -1) return 0;
  int32_t cc = 0, rs = 0;
  KJHOBJ pad = f->Pad;
  lpiSPICloseScratchPad(wa->Hconn, &pad, &cc, &rs);
  f->Pad = -1;
  std::memset(f->PadName, ' ', sizeof f->PadName);
  return cc == KJCC_FAILED ? fail(wa, rrcE_CLOSE_SCRATCHPAD_FAILED, rs, f->PadName, 48) : 0;
}

// Opens the pad of the number, keeping it open in the handle. *missing: the object does not exist.
ReturnCode open_pad(ChannelWorkArea *wa, SyncFile *f, int32_t number, bool create, bool *missing) {
  std::string name = pad_name(number);
  if (missing != nullptr) *missing = false;
  if (f->Pad != -1 && std::memcmp(f->PadName, name.data(), 48) == 0) return 0;
  ReturnCode rc = close_pad(wa, f);
  if (rc != 0) return rc;
  int32_t cc = 0, rs = 0;
  KJHOBJ pad = -1;
  lpiSPIOpenScratchPad(wa->Hconn, name.data(), &pad, &cc, &rs);
  if (cc == KJCC_FAILED && rs == KJRC_UNKNOWN_OBJECT_NAME && create) {
    lpiSPICreateScratchPad(wa->Hconn, name.data(), rrxSYNC_STORED_LENGTH, kPadCount, &cc, &rs);
    if (cc == KJCC_FAILED) return fail(wa, rrcE_CREATE_SCRATCHPAD_FAILED, rs, name.data(), 48);
    lpiSPIOpenScratchPad(wa->Hconn, name.data(), &pad, &cc, &rs);
  }
  if (cc == KJCC_FAILED) {
    if (rs == KJRC_UNKNOWN_OBJECT_NAME && missing != nullptr) {
      *missing = true;
      return rrcE_NOT_FOUND;
    }
    return fail(wa, rrcE_OPEN_SCRATCHPAD_FAILED, rs, name.data(), 48);
  }
  f->Pad = pad;
  std::memcpy(f->PadName, name.data(), 48);
  return 0;
}

void pad_header(uint8_t *block) {
  std::memset(block, 0, kPadHeader);
  const int32_t length = rrxSYNC_STORED_LENGTH;
  std::memcpy(block + 8, &length, 4);
}

// What the queue manager holds of the open pad: the latest record, and whether a unit of work holds it.
struct PadState {
  ChannelSyncRecord committed{};
  ChannelSyncRecord latest{};
  bool held = false;
};

ReturnCode query_pad(ChannelWorkArea *wa, SyncFile *f, PadState *s) {
  uint8_t *block = f->PadBuffer;
  std::memset(block, 0, kPadBufferLength);
  pad_header(block);
  int32_t length = kPadBufferLength;
  int32_t cc = 0, rs = 0;
  lpiSPIQueryScratchPad(wa->Hconn, f->Pad, static_cast<int32_t>(kQueryCurrent | kQueryUncommitted), &length, block,
                        &cc, &rs);
  if (cc == KJCC_FAILED) return fail(wa, rrcE_QUERY_SCRATCHPAD_FAILED, rs, f->PadName, 48);
  int32_t heldWord = 0;
  std::memcpy(&heldWord, block + kHeldWord, 4);
  s->held = heldWord != 0 || length > kPadHeader + rrxSYNC_STORED_LENGTH;
  std::memset(&s->committed, 0, sizeof s->committed);
  std::memcpy(&s->committed, block + kPadHeader, rrxSYNC_STORED_LENGTH);
  s->latest = s->committed;
  if (s->held) std::memcpy(&s->latest, block + kPadHeader + rrxSYNC_STORED_LENGTH, rrxSYNC_STORED_LENGTH);
  return 0;
}

// Writes the record into the open pad: inside the unit of work (option 4) or outside it (0).
ReturnCode update_pad(ChannelWorkArea *wa, SyncFile *f, const ChannelSyncRecord *r, int32_t option) {
  uint8_t *block = f->PadBuffer;
  std::memset(block, 0, rrxSYNC_PAD_BLOCK_LENGTH);
  pad_header(block);
  std::memcpy(block + kPadHeader, r, rrxSYNC_STORED_LENGTH);
  int32_t cc = 0, rs = 0;
  lpiSPIUpdateScratchPad(wa->Hconn, f->Pad, option, rrxSYNC_PAD_BLOCK_LENGTH, block, &cc, &rs);
  if (cc != KJCC_FAILED) return 0;
  return rs;
}

// Commits or backs out the prepared unit of work that holds the open pad, as the last query named it.
ReturnCode resolve_pad(ChannelWorkArea *wa, SyncFile *f, int32_t action) {
  int32_t cc = 0, rs = 0;
  lpiSPIResolveTransaction(wa->Hconn, f->PadBuffer + kResultArea, action, &cc, &rs);
  return cc == KJCC_FAILED ? fail(wa, rrcE_RESOLVE_SCRATCHPAD_FAILED, rs, f->PadName, 48) : 0;
}

/*
 * Finds (or with create gives) the key's pad number, under the definition
 * mutex. keyArea: a SyncKeyRecord; in next mode the key behind it.
 */
ReturnCode get_key(ChannelWorkArea *wa, SyncFile *f, bool create, bool next, bool keepOpen, SyncKeyRecord *key) {
  DefinitionLock guard(wa);
  ReturnCode rc = guard.rc();
  if (rc == 0) rc = open_file(wa, f, create || f->Update != 0);
  bool found = false;
  if (rc == 0) {
    SyncKeyRecord stored;
    int32_t length = sizeof stored;
    const ReturnCode read = rflReadK(f->File, key->Key, &stored, &length, next ? rflREAD_NEXT : rflREAD_EQUAL);
    if (read == 0 || read == rflRC_TRUNCATED) {
      found = true;
      *key = stored;
    } else if (read != rflRC_NOT_FOUND) {
      rc = file_error(wa, f, read);
    }
  }
  if (rc == 0 && !found && !create) rc = rrcE_NOT_FOUND;
  if (rc == 0 && !found) {
    // A new key: the control record's number, which then moves on by 2.
    SyncKeyRecord control;
    std::memset(control.Key, ' ', sizeof control.Key);
    control.PadNumber = 0;
    int32_t length = sizeof control;
    ReturnCode read = rflReadK(f->File, control.Key, &control, &length, rflREAD_EQUAL);
    const bool haveControl = read == 0 || read == rflRC_TRUNCATED;
    if (!haveControl && read != rflRC_NOT_FOUND) rc = file_error(wa, f, read);
    if (rc == 0 && !haveControl) {
      // No control record while the first pad exists: the file is not the one the pads were made with.
      bool missing = false;
      const ReturnCode opened = open_pad(wa, f, rrxSYNC_FIRST_PAD, false, &missing);
      if (opened == 0) {
        (void)close_pad(wa, f);
        rc = fail(wa, rrcE_SYNC_FILE_ERROR, 0, f->Path);
      } else if (!missing) {
        rc = opened;
      } else {
        control.PadNumber = rrxSYNC_FIRST_PAD;
      }
    }
    if (rc == 0) {
      key->PadNumber = control.PadNumber;
      control.PadNumber += 2;
      const ReturnCode written = haveControl ? rflUpdate(f->File, &control, sizeof control)
                                             : rflWrite(f->File, &control, sizeof control);
      if (written != 0) rc = file_error(wa, f, written);
    }
    if (rc == 0) {
      const ReturnCode written = rflWrite(f->File, key, sizeof *key);
      if (written != 0 && written != rflRC_DUPLICATE_KEY) rc = file_error(wa, f, written);
    }
  }
  if (!keepOpen && f->File != nullptr && (!next || !found)) close_file(f);
  return rc;
}

bool key_matches(const ChannelSyncRecord *r, const SyncKeyRecord *key) {
  return std::memcmp(r, key, rrxSYNC_KEY_RECORD_LENGTH) == 0;
}

// ---- records of older layouts ----

// Where an older layout keeps its in-doubt flag, Length and Msgids, and its size with one message id.
struct Layout {
  uint32_t indoubt, length, msgids, size;
};
constexpr Layout kCurrentLayout = {340, 342, 428, 456};
constexpr Layout kOlderLayouts[] = {{336, 338, 368, 396}, {336, 338, 420, 448}, {336, 338, 424, 452},
                                    {340, 342, 424, 452}};
constexpr uint32_t kMessageIdLength = 24;
constexpr uint32_t kMovedBlock = 32;   // layouts 1 to 3 keep 32 bytes at 336 that now start at 340
constexpr uint32_t kClearedFrom = 372;
constexpr uint32_t kClearedTo = 428;

uint16_t u16_at(const uint8_t *r, uint32_t offset) {
  uint16_t v = 0;
  std::memcpy(&v, r + offset, sizeof v);
  return v;
}

bool fits(const uint8_t *r, uint32_t storedLength, const Layout &l) {
  if (storedLength < l.msgids + 2) return false;
  const char flag = static_cast<char>(r[l.indoubt]);
  return (flag == 'Y' || flag == 'N') && uint32_t{u16_at(r, l.length)} + kMessageIdLength == u16_at(r, l.msgids) + l.size;
}

// The report of a record whose layout is none of the known ones, with what each layout would read.
void report_unknown_layout(const uint8_t *r, uint32_t storedLength, uint32_t bufferLength) {
  std::string text;
  char line[96];
  std::snprintf(line, sizeof line, "Length=%u. MaxSize=%u. sizeof(rrxSYNC)=%u. ", storedLength, bufferLength,
                kCurrentLayout.size);
  text += line;
  auto labels = [&](const char *prefix, const Layout &l) {
    std::snprintf(line, sizeof line, "%sIndoubt=%c. %sLength=%d. %sMsgids=%d. ", prefix,
                  storedLength > l.indoubt ? static_cast<char>(r[l.indoubt]) : ' ', prefix,
                  storedLength > l.length + 1 ? u16_at(r, l.length) : 0, prefix,
                  storedLength > l.msgids + 1 ? u16_at(r, l.msgids) : 0);
    text += line;
  };
  labels("Sync.", kCurrentLayout);
  const char *prefixes[] = {"v1.", "v2.", "v3.", "v4."};
  for (size_t i = 0; i < sizeof kOlderLayouts / sizeof kOlderLayouts[0]; ++i) labels(prefixes[i], kOlderLayouts[i]);
  xcsFFST(kComponent, xtrFID_INDEX(KJFN_ConvertSyncRecord), 365, rrcE_SYNC_FILE_ERROR,
          xcsInserts(storedLength, bufferLength, text.c_str()),
          xcsDumpList({{"Sync record", r, storedLength}, {"Lengths", text.c_str(), static_cast<uint32_t>(text.size())}}),
          0, 0);
}

// The type of a channel from its definition; 0x20009519 when it is no longer defined.
ReturnCode channel_type_of(ChannelWorkArea *wa, const char name[20], int32_t *type) {
  ChannelDefFile *defs = nullptr;
  ReturnCode rc = rrxOpenChannelDef(rrxOPEN_READ, 0, nullptr, &defs, wa);
  if (rc == 0) {
    std::vector<uint8_t> buffer(rrxDEFINITION_LENGTH + rrxMAX_EXIT_LISTS_LENGTH);
    uint16_t length = static_cast<uint16_t>(buffer.size());
    rc = rrxReadChannelDef(defs, name, 0, &length, buffer.data(), wa);
    if (rc == 0 || rc == rrcW_TRUNCATED) {
      rc = 0;
      *type = reinterpret_cast<ChannelDefinitionRecord *>(buffer.data())->ChannelType;
    }
    (void)rrxCloseChannelDef(defs, wa);
  }
  return rc;
}

/*
 * Brings a record of an older layout (storedLength bytes in record, a buffer
 * of *bufferLength) to layout 3; *bufferLength receives the length it needs.
 */
ReturnCode convert_record(ChannelWorkArea *wa, uint32_t storedLength, uint16_t *bufferLength, uint8_t *r) {
  const uint32_t room = *bufferLength;
  const Layout *layout = nullptr;
  if (fits(r, storedLength, kCurrentLayout)) layout = &kCurrentLayout;
  for (const Layout &l : kOlderLayouts)
    if (layout == nullptr && fits(r, storedLength, l)) layout = &l;
  Layout guessed{};
  if (layout == nullptr) {
    if (std::getenv("KJSYNCFFST") != nullptr) {
      report_unknown_layout(r, storedLength, room);
      return fail(wa, rrcE_SYNC_FILE_ERROR, static_cast<int32_t>(storedLength));
    }
    int32_t word = 0;
    if (storedLength >= 340) std::memcpy(&word, r + 336, sizeof word);
    guessed = word < 501 ? kOlderLayouts[3] : kOlderLayouts[0];
    layout = &guessed;
    if (storedLength >= layout->msgids + 2) std::memset(r + layout->msgids, 0, 2);
  }
  const uint32_t newLength = storedLength + kCurrentLayout.size - layout->size;
  *bufferLength = static_cast<uint16_t>(newLength);
  if (room < rrxSYNC_STORED_LENGTH) return 0;
  if (layout != &kCurrentLayout) {
    const uint16_t msgids = storedLength >= layout->msgids + 2 ? u16_at(r, layout->msgids) : 0;
    const uint32_t idsAt = layout->msgids + 2;
    const uint32_t present = storedLength > idsAt ? storedLength - idsAt : 0;
    std::vector<uint8_t> ids(r + idsAt, r + idsAt + (msgids < present ? msgids : present));
    if (layout->indoubt == 336) std::memmove(r + 340, r + 336, kMovedBlock);
    std::memset(r + kClearedFrom, 0, kClearedTo - kClearedFrom);
    int32_t type = 0;
    const ReturnCode rc = channel_type_of(wa, reinterpret_cast<const char *>(r) + 48, &type);
    if (rc != 0) return rc;
    std::memcpy(r + kClearedFrom, &type, sizeof type);
    std::memcpy(r + kCurrentLayout.msgids, &msgids, sizeof msgids);
    const uint32_t fit = room > kCurrentLayout.msgids + 2 ? room - kCurrentLayout.msgids - 2 : 0;
    if (!ids.empty()) std::memcpy(r + kCurrentLayout.msgids + 2, ids.data(), ids.size() < fit ? ids.size() : fit);
  }
  auto *record = reinterpret_cast<ChannelSyncRecord *>(r);
  record->Version = rrxSYNC_VERSION;
  record->Length = static_cast<uint16_t>(newLength);
  record->Migrated = 0;
  return room < newLength ? rrcW_TRUNCATED : 0;
}

/*
 * Moves the record of pad number n from the older store, two messages on
 * SYSTEM.CHANNEL.SYNCQ whose message ids start with n + 1 and n, into a new
 * pad n; the message used is removed once the pad holds it.
 */
ReturnCode migrate_record(ChannelWorkArea *wa, SyncFile *f, int32_t number) {
  KJOD od = KJOD_DEFAULT;
  std::memset(od.ObjectName, ' ', sizeof od.ObjectName);
  std::memcpy(od.ObjectName, "SYSTEM.CHANNEL.SYNCQ", 20);
  KJHOBJ queue = 0;
  int32_t cc = 0, rs = 0;
  KJOPEN(wa->Hconn, &od, KJOO_INPUT_SHARED | KJOO_BROWSE | KJOO_OUTPUT | KJOO_INQUIRE, &queue, &cc, &rs);
  if (cc == KJCC_FAILED) return rs == KJRC_UNKNOWN_OBJECT_NAME ? rrcE_NOT_FOUND : fail(wa, rrcE_KJOPEN_FAILED, rs);
  std::vector<uint8_t> data(1024);
  int32_t dataLength = 0;
  ReturnCode rc = rrcE_NOT_FOUND;
  for (int32_t id : {number + 1, number}) {
    KJMD md = KJMD_DEFAULT;
    std::memset(md.MsgId, 0, sizeof md.MsgId);
    std::memcpy(md.MsgId, &id, sizeof id);
    KJGMO gmo = KJGMO_DEFAULT;
    gmo.Options = KJGMO_BROWSE_FIRST | KJGMO_ACCEPT_TRUNCATED_MSG;
    KJGET(wa->Hconn, queue, &md, &gmo, static_cast<int32_t>(data.size()), data.data(), &dataLength, &cc, &rs);
    if (cc != KJCC_FAILED && (rs == 0 || rs == KJRC_TRUNCATED_MSG_ACCEPTED)) {
      rc = 0;
      break;
    }
    if (rs != KJRC_NO_MSG_AVAILABLE) {
      rc = fail(wa, rrcE_KJGET_FAILED, rs);
      break;
    }
  }
  bool remove = false;
  if (rc == 0) {
    const uint32_t stored = static_cast<uint32_t>(dataLength < static_cast<int32_t>(data.size()) ? dataLength : data.size());
    uint16_t length = static_cast<uint16_t>(data.size());
    rc = convert_record(wa, stored, &length, data.data());
    if (rc == rrcE_CHANNEL_NOT_FOUND) {
      // The channel has gone: its record goes with it.
      if (wa->Error.Code == rrcE_CHANNEL_NOT_FOUND) rrxInitErrorRecord(&wa->Error);
      remove = true;
      rc = rrcE_NOT_FOUND;
    } else if (rc == 0 || rc == rrcW_TRUNCATED) {
      rc = 0;
      auto *record = reinterpret_cast<ChannelSyncRecord *>(data.data());
      record->Migrated = 1;
      record->PadNumber = number;
      rc = open_pad(wa, f, number, true, nullptr);
      if (rc == 0) {
        const ReturnCode reason = update_pad(wa, f, record, 0);
        if (reason != 0) rc = fail(wa, rrcE_UPDATE_SCRATCHPAD_FAILED, reason, f->PadName, 48);
      }
      remove = rc == 0;
    }
  }
  if (remove) {
    KJMD md = KJMD_DEFAULT;
    KJGMO gmo = KJGMO_DEFAULT;
    gmo.Options = KJGMO_MSG_UNDER_CURSOR | KJGMO_ACCEPT_TRUNCATED_MSG | KJGMO_NO_SYNCPOINT;
    KJGET(wa->Hconn, queue, &md, &gmo, static_cast<int32_t>(data.size()), data.data(), &dataLength, &cc, &rs);
    if (cc == KJCC_FAILED && rs != KJRC_TRUNCATED_MSG_ACCEPTED && rc == 0) rc = fail(wa, rrcE_KJGET_FAILED, rs);
  }
  int32_t ccClose = 0, rsClose = 0;
  KJCLOSE(wa->Hconn, &queue, KJCO_NONE, &ccClose, &rsClose);
  return rc;
}

ReturnCode delete_sync(SyncFile *f, ChannelSyncRecord *r, ChannelWorkArea *wa);

// One record of a key whose pad number is known; 0x20809901 when its pad does not hold it.
ReturnCode read_record(ChannelWorkArea *wa, SyncFile *f, const SyncKeyRecord *key, ChannelSyncRecord *out) {
  bool missing = false;
  ReturnCode rc = open_pad(wa, f, key->PadNumber, false, &missing);
  if (missing) {
    // A record still in the older store becomes this pad's.
    rc = migrate_record(wa, f, key->PadNumber);
    if (rc == 0) rc = open_pad(wa, f, key->PadNumber, false, nullptr);
  }
  PadState s;
  if (rc == 0) rc = query_pad(wa, f, &s);
  if (rc != 0) return rc;
  ChannelSyncRecord r = s.latest;
  if (!key_matches(&r, key)) return rrcE_NOT_FOUND;
  if (r.Version != rrxSYNC_VERSION) {
    uint16_t length = sizeof r;
    rc = convert_record(wa, rrxSYNC_STORED_LENGTH, &length, reinterpret_cast<uint8_t *>(&r));
    if (rc == rrcE_CHANNEL_NOT_FOUND) {
      if (wa->Error.Code == rrcE_CHANNEL_NOT_FOUND) rrxInitErrorRecord(&wa->Error);
      ChannelSyncRecord stale = r;
      (void)delete_sync(f, &stale, wa);
      return rrcE_NOT_FOUND;
    }
    if (rc != 0 && rc != rrcW_TRUNCATED) return rc;
  }
  if (r.Indoubt != 'Y' && r.Indoubt != 'N') return rrcE_NOT_FOUND;
  if (r.Migrated == 0) {
    r.Length = rrxSYNC_STORED_LENGTH;
    // The queue manager says whether the batch is still in doubt: only a prepared unit of work holds the pad.
    if (!s.held) {
      if (r.Indoubt == 'Y') {
        r.Indoubt = 'N';
        r.CommittedSequence = r.CurrentSequence;
        std::memcpy(r.CommittedLuwid, r.CurrentLuwid, sizeof r.CommittedLuwid);
      }
      r.MessageCount = 0;
      r.Msgids = 0;
    } else {
      r.Indoubt = 'Y';
    }
  }
  *out = r;
  return 0;
}

ReturnCode read_sync(SyncFile *f, int32_t next, SyncKeyRecord *key, const char *filter, int32_t keepOpen,
                     uint16_t *length, void *out, ChannelWorkArea *wa) {
  ChannelSyncRecord r;
  for (;;) {
    ReturnCode rc = 0;
    if (key->PadNumber == 0 || next != 0) {
      rc = get_key(wa, f, false, next != 0, keepOpen != 0 || next != 0, key);
      if (rc != 0) return rc;
      // The control record, and records of other channels, are passed over.
      if (next != 0 && (key->Key[48] == ' ' ||
                        (filter != nullptr && std::memcmp(key->Key + 48, filter, rrxCHANNEL_NAME_LENGTH) != 0)))
        continue;
    }
    rc = read_record(wa, f, key, &r);
    if (rc == rrcE_NOT_FOUND && next != 0) continue;
    if (rc != 0) return rc;
    break;
  }
  if (next != 0 && keepOpen == 0) close_file(f);
  // A pad holds the first 432 bytes: a migrated record's message ids beyond them did not come along.
  const uint16_t needed = static_cast<uint16_t>(r.Migrated != 0 && r.Length < rrxSYNC_STORED_LENGTH ? r.Length
                                                                                                 : rrxSYNC_STORED_LENGTH);
  const uint16_t room = *length;
  std::memcpy(out, &r, room < rrxSYNC_STORED_LENGTH ? room : rrxSYNC_STORED_LENGTH);
  *length = needed;
  return room < needed ? rrcW_TRUNCATED : 0;
}

ReturnCode write_sync(SyncFile *f, ChannelSyncRecord *r, int32_t mode, ChannelWorkArea *wa) {
  r->Version = rrxSYNC_VERSION;
  r->Migrated = 0;
  ReturnCode rc = 0;
  if (r->PadNumber == 0) {
    SyncKeyRecord key;
    std::memcpy(key.Key, r, sizeof key.Key);
    key.PadNumber = 0;
    rc = get_key(wa, f, true, false, false, &key);
    if (rc != 0) return rc;
    r->PadNumber = key.PadNumber;
  }
  switch (mode) {
    case rrxSYNC_RECEIVER:
    case rrxSYNC_INDOUBT:
    case rrxSYNC_CREATE_PAD:
    case rrxSYNC_KEY_CHANGE:
    case rrxSYNC_KEY_MOVE: {
      rc = open_pad(wa, f, r->PadNumber, true, nullptr);
      if (rc != 0 || mode == rrxSYNC_CREATE_PAD) break;
      const ReturnCode reason = update_pad(wa, f, r, kUpdateInUnit);
      if (reason == KJRC_OBJECT_IN_USE && mode == rrxSYNC_KEY_CHANGE) {
        rc = rrcE_CHANNEL_IN_USE;
      } else if (reason != 0) {
        rc = fail(wa, rrcE_UPDATE_SCRATCHPAD_FAILED, reason, f->PadName, 48);
      } else if (mode == rrxSYNC_INDOUBT) {
        int32_t cc = 0, rs = 0;
        lpiSPIPrepare(wa->Hconn, &cc, &rs);
        if (cc == KJCC_FAILED) rc = fail(wa, rrcE_PREPARE_SCRATCHPAD_FAILED, rs, f->PadName, 48);
      }
      break;
    }
    case rrxSYNC_RESOLVE:
    case rrxSYNC_BACK_OUT: {
      PadState s;
      rc = open_pad(wa, f, r->PadNumber, false, nullptr);
      if (rc == 0) rc = query_pad(wa, f, &s);
      if (rc != 0) break;
      if (s.latest.Migrated != 0) {
        // A record brought over from the older store has no unit of work to resolve.
        const ReturnCode reason = update_pad(wa, f, r, 0);
        if (reason != 0) rc = fail(wa, rrcE_UPDATE_SCRATCHPAD_FAILED, reason, f->PadName, 48);
      } else if (!s.held) {
        rc = fail(wa, rrcE_RESOLVE_SCRATCHPAD_FAILED, KJRC_UNEXPECTED_ERROR, f->PadName, 48);
      } else if (mode == rrxSYNC_BACK_OUT) {
        rc = resolve_pad(wa, f, kResolveBackOut);
      } else if (s.latest.CurrentSequence == r->CommittedSequence) {
        // The partner committed the batch the prepared record describes.
        rc = resolve_pad(wa, f, kResolveCommit);
      } else if (s.latest.CommittedSequence == r->CommittedSequence) {
        rc = resolve_pad(wa, f, kResolveBackOut);
      } else {
        rc = fail(wa, rrcE_RESOLVE_SCRATCHPAD_FAILED, KJRC_UNEXPECTED_ERROR, f->PadName, 48);
      }
      break;
    }
    default:
      break;
  }
  return rc;
}

ReturnCode delete_key(ChannelWorkArea *wa, SyncFile *f, const SyncKeyRecord *key) {
  DefinitionLock guard(wa);
  ReturnCode rc = guard.rc();
  if (rc == 0) rc = open_file(wa, f, true);
  if (rc == 0) {
    SyncKeyRecord stored;
    int32_t length = sizeof stored;
    const ReturnCode read = rflReadK(f->File, key->Key, &stored, &length, rflREAD_EQUAL);
    if (read == 0 || read == rflRC_TRUNCATED) {
      const ReturnCode deleted = rflDelete(f->File, &stored, sizeof stored);
      if (deleted != 0) rc = file_error(wa, f, deleted);
    } else if (read != rflRC_NOT_FOUND) {
      rc = file_error(wa, f, read);
    }
  }
  return rc;
}

ReturnCode delete_sync(SyncFile *f, ChannelSyncRecord *r, ChannelWorkArea *wa) {
  SyncKeyRecord key;
  std::memcpy(key.Key, r, sizeof key.Key);
  key.PadNumber = r->PadNumber;
  ReturnCode rc = 0;
  if (key.PadNumber == 0) {
    rc = get_key(wa, f, false, false, true, &key);
    if (rc == rrcE_NOT_FOUND) return 0;
    if (rc != 0) return rc;
  }
  bool missing = false;
  rc = open_pad(wa, f, key.PadNumber, false, &missing);
  if (rc == 0) {
    PadState s;
    rc = query_pad(wa, f, &s);
    if (rc == 0 && s.held) rc = resolve_pad(wa, f, kResolveBackOut);
    const std::string name(f->PadName, sizeof f->PadName);
    if (rc == 0) rc = close_pad(wa, f);
    if (rc == 0) {
      int32_t cc = 0, rs = 0;
      std::string deleted = name;
      lpiSPIDeleteScratchPad(wa->Hconn, deleted.data(), &cc, &rs);
      if (cc == KJCC_FAILED && rs != KJRC_UNKNOWN_OBJECT_NAME)
        rc = fail(wa, rrcE_DELETE_SCRATCHPAD_FAILED, rs, name.data(), 48);
    }
  } else if (missing) {
    rc = 0;
  }
  if (rc != 0) return rc;
  f->Deleted = 0;
  if (f->Update != 0) return delete_key(wa, f, &key);
  // A handle opened for reading deletes through a second one opened for update.
  HCHLFILE second = nullptr;
  rc = rrxOpenSync(rrxSYNC_OPEN_UPDATE, 0, &second, wa);
  if (rc == 0) {
    rc = delete_key(wa, static_cast<SyncFile *>(second), &key);
    (void)rrxCloseSync(second, wa);
  }
  return rc;
}

ReturnCode data_directory(ChannelWorkArea *wa, std::string *dir) {
  SubpoolHandle subpool{};
  int32_t cc = 0, rs = 0;
  lpiQueryHpool(wa->Hconn, &subpool, &cc, &rs);
  if (cc == KJCC_FAILED) return fail(wa, rrcE_KJCONN_FAILED, rs, wa->QMgrName, 48);
  char buffer[1024];
  uint16_t length = sizeof buffer - 1;
  const ReturnCode rc = xcsQueryValueForSubpool(subpool, xcsQV_DATA_DIRECTORY, buffer, &length);
  if (is_error(rc)) return fail(wa, rc);
  dir->assign(buffer, strnlen(buffer, length));
  // Connected through the queue manager's IPC subpool, whose directory lies inside the queue manager's.
  static constexpr char kIpcSubpool[] = "/@ipcc";
  const size_t tail = sizeof kIpcSubpool - 1;
  if (dir->size() > tail && dir->compare(dir->size() - tail, tail, kIpcSubpool) == 0) dir->resize(dir->size() - tail);
  return 0;
}

ReturnCode open_sync(int32_t mode, HCHLFILE *handle, ChannelWorkArea *wa) {
  *handle = nullptr;
  if (wa->Hconn == -1) return KJRC_HCONN_ERROR;
  // The definition mutex lives in the status table.
  ReturnCode rc = rrxAccessStatusTable(1, wa);
  std::string dir;
  if (rc == 0) rc = data_directory(wa, &dir);
  if (rc == 0 && dir.size() + 1 + sizeof rrxSYNC_FILE > sizeof(SyncFile::Path))
    rc = fail(wa, rrcE_FILE_ERROR, 0, dir.c_str());
  void *memory = nullptr, *buffer = nullptr;
  if (rc == 0 && (xcsGetMem(kComponent, KJFN_rrxOpenSync, kPadBufferLength, 0, &buffer) != 0 || buffer == nullptr))
    rc = fail(wa, rrcE_FAILED_TO_ACQUIRE_STORAGE, kPadBufferLength);
  if (rc == 0 && (xcsGetMem(kComponent, KJFN_rrxOpenSync, sizeof(SyncFile), 0, &memory) != 0 || memory == nullptr))
    rc = fail(wa, rrcE_FAILED_TO_ACQUIRE_STORAGE, static_cast<int32_t>(sizeof(SyncFile)));
  SyncFile *f = static_cast<SyncFile *>(memory);
  if (rc == 0) {
    std::memset(f, 0, sizeof *f);
    std::memcpy(f->StrucId, "RSYN", 4);
    std::snprintf(f->Path, sizeof f->Path, "%s/%s", dir.c_str(), rrxSYNC_FILE);
    f->Create = mode == rrxSYNC_OPEN_UPDATE;
    f->Update = mode == rrxSYNC_OPEN_UPDATE;
    f->Pad = -1;
    std::memset(f->PadName, ' ', sizeof f->PadName);
    f->Deleted = 1;
    f->PadBuffer = static_cast<uint8_t *>(buffer);
    DefinitionLock guard(wa);
    rc = guard.rc();
    if (rc == 0) rc = open_file(wa, f, f->Update != 0);
  }
  if (rc != 0) {
    if (f != nullptr) close_file(f);
    if (memory != nullptr) (void)xcsFreeMem(kComponent, memory);
    if (buffer != nullptr) (void)xcsFreeMem(kComponent, buffer);
    return rc;
  }
  *handle = f;
  return 0;
}

}  // namespace

extern "C" void rriSyncPadName(int32_t padNumber, char name[48]) noexcept {
  char text[49];
  const int n = std::snprintf(text, sizeof text, "%s%d", rrxSYNC_PAD_PREFIX, static_cast<int>(padNumber));
  std::memset(name, ' ', 48);
  std::memcpy(name, text, static_cast<size_t>(n > 0 && n < 48 ? n : 0));
}

extern "C" ReturnCode rrxOpenSync(int32_t mode, int32_t, HCHLFILE *handle, ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rrxOpenSync);
  const ReturnCode rc = open_sync(mode, handle, wa);
  xtrFNC_EXIT(KJFN_rrxOpenSync, rc);
  return rc;
}

extern "C" ReturnCode rrxCloseSync(HCHLFILE handle, ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rrxCloseSync);
  ReturnCode rc = 0;
  SyncFile *f = checked(handle);
  if (f == nullptr) {
    rc = bad_handle(wa, KJFN_rrxCloseSync, 21, handle);
  } else {
    rc = close_pad(wa, f);
    (void)xcsFreeMem(kComponent, f->PadBuffer);
    f->PadBuffer = nullptr;
    close_file(f);
    f->StrucId[0] = '?';
    (void)xcsFreeMem(kComponent, f);
  }
  xtrFNC_EXIT(KJFN_rrxCloseSync, rc);
  return rc;
}

extern "C" ReturnCode rrxReadSync(HCHLFILE handle, int32_t next, int32_t keyLength, void *keyArea,
                                  const char *filter, int32_t keepOpen, uint16_t *length, void *record,
                                  ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rrxReadSync);
  ReturnCode rc = 0;
  SyncFile *f = checked(handle);
  if (f == nullptr || keyArea == nullptr || keyLength < rrxSYNC_KEY_RECORD_LENGTH)
    rc = bad_handle(wa, KJFN_rrxReadSync, 23, handle);
  if (rc == 0) rc = read_sync(f, next, static_cast<SyncKeyRecord *>(keyArea), filter, keepOpen, length, record, wa);
  xtrFNC_EXIT(KJFN_rrxReadSync, rc);
  return rc;
}

extern "C" ReturnCode rrxWriteSync(HCHLFILE handle, ChannelSyncRecord *record, int32_t mode,
                                   ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rrxWriteSync);
  ReturnCode rc = 0;
  SyncFile *f = checked(handle);
  if (f == nullptr) rc = bad_handle(wa, KJFN_rrxWriteSync, 22, handle);
  if (rc == 0) rc = write_sync(f, record, mode, wa);
  xtrFNC_EXIT(KJFN_rrxWriteSync, rc);
  return rc;
}

extern "C" ReturnCode rriDeleteSync(HCHLFILE handle, ChannelSyncRecord *record, ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rriDeleteSync);
  ReturnCode rc = 0;
  SyncFile *f = checked(handle);
  if (f == nullptr) rc = bad_handle(wa, KJFN_rriDeleteSync, 41, handle);
  if (rc == 0) rc = delete_sync(f, record, wa);
  xtrFNC_EXIT(KJFN_rriDeleteSync, rc);
  return rc;
}
