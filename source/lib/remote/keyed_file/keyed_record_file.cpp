/*
 * The keyed record file (format and crash rules in keyed_record_file.h).
 *
 * Records owned: the file and the handle (malloc storage of the opening thread).
 * Lock: the file's change lock (rfxLock) around every change and around the
 * mending at open; nothing else.
 *
 * Order of a change, so that a crash at any write or sync leaves the committed
 * records whole:
 *   insert  1. the record and its header (all but the word that makes it live) go
 *              into a free slot or behind the end marker, with the new end marker;
 *              forced.
 *           2. the live word (data length of a reused slot, slot length of an
 *              appended one) and the neighbours' links; forced.
 *   update  always to another slot: as an insert with the old links, then
 *           3. the old slot freed; forced. A torn rewrite in place would leave a
 *              mix of the old record and the new.
 *   delete  the neighbours linked past it, the slot freed; forced.
 * A free slot whose live word would straddle a 512-byte sector is not reused, so
 * that making it live is one atomic store; an appended slot's length can tear, and
 * the mending recognises that from the forced data behind it.
 */
#include "keyed_record_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "unix/linux/keyed_file_io.h"

namespace {

constexpr int32_t kFirstSlot = 4;
constexpr int64_t kSector = 512;
constexpr int32_t kEndMarker = 0;

// A 4-byte store at this offset can be torn by a power cut.
bool straddles(int64_t offset) { return offset % kSector > kSector - 4; }

struct Slot {
  int32_t offset = 0;
  KeyedSlotHeader header{};
};

ReturnCode read_header(const KeyedRecordFileHandle *h, int64_t offset, KeyedSlotHeader *header) {
  return rfxReadAt(h->Fd, offset, header, sizeof *header);
}

// An in-use slot as a record must be; anything else is a damaged file.
bool sound_record(const KeyedRecordFileHandle *h, int64_t offset, const KeyedSlotHeader &hd, int64_t size) {
  return hd.SlotLength >= rflSLOT_HEADER_LENGTH && offset + hd.SlotLength <= size &&
         hd.DataLength >= h->KeyLength && hd.DataLength <= hd.SlotLength - rflSLOT_HEADER_LENGTH;
}

ReturnCode file_size(const KeyedRecordFileHandle *h, int64_t *size) { return rfxFileSize(h->Fd, size); }

// Reads the in-use slot a link names; a link to anything else is damage.
ReturnCode read_linked(const KeyedRecordFileHandle *h, int32_t offset, int64_t size, KeyedSlotHeader *hd) {
  if (offset < kFirstSlot || offset + static_cast<int64_t>(rflSLOT_HEADER_LENGTH) > size) return rflRC_SHORT_READ;
  ReturnCode rc = read_header(h, offset, hd);
  if (rc != 0) return rc;
  return hd->DataLength != 0 && sound_record(h, offset, *hd, size) ? 0 : rflRC_SHORT_READ;
}

/*
 * The search: from the remembered position (or the first slot) to the first record,
 * then along the links toward the key without ever turning back. 0 found; 1005 the
 * slot is the least record greater; 1006 the greatest smaller; 1000 no record.
 */
ReturnCode search(KeyedRecordFileHandle *h, const uint8_t *key, Slot *slot) {
  int64_t size = 0;
  ReturnCode rc = file_size(h, &size);
  if (rc != 0) return rc;
  int32_t start = h->SearchPosition != 0 ? h->SearchPosition : kFirstSlot;
  int32_t pos = start;
  KeyedSlotHeader hd;
  for (;;) {
    if (pos + static_cast<int64_t>(sizeof(int32_t)) > size) return rflRC_SHORT_READ;
    rc = rfxReadAt(h->Fd, pos, &hd.SlotLength, sizeof hd.SlotLength);
    if (rc != 0) return rc;
    if (hd.SlotLength == kEndMarker) {
      // A remembered slot that another handle freed may lie behind every record.
      if (start == kFirstSlot) return rflRC_NOT_FOUND;
      start = pos = kFirstSlot;
      continue;
    }
    if (hd.SlotLength < rflSLOT_HEADER_LENGTH || pos + static_cast<int64_t>(hd.SlotLength) > size)
      return rflRC_SHORT_READ;
    rc = read_header(h, pos, &hd);
    if (rc != 0) return rc;
    if (hd.DataLength != 0) break;
    pos += hd.SlotLength;
  }
  if (!sound_record(h, pos, hd, size)) return rflRC_SHORT_READ;
  bool forward = false, backward = false;
  // A sound chain is walked in fewer steps than the file has slots; more means a loop.
  int64_t steps = size / rflSLOT_HEADER_LENGTH + 1;
  uint8_t stored[rflMAX_KEY_LENGTH];
  for (;;) {
    h->SearchPosition = pos;
    rc = rfxReadAt(h->Fd, static_cast<int64_t>(pos) + rflSLOT_HEADER_LENGTH, stored, static_cast<size_t>(h->KeyLength));
    if (rc != 0) return rc;
    int cmp = std::memcmp(stored, key, static_cast<size_t>(h->KeyLength));
    slot->offset = pos;
    slot->header = hd;
    if (cmp == 0) return 0;
    int32_t link;
    if (cmp > 0) {
      if (forward || hd.Previous == 0) return rflRC_BEFORE;
      backward = true;
      link = hd.Previous;
    } else {
      if (backward || hd.Next == 0) return rflRC_AFTER;
      forward = true;
      link = hd.Next;
    }
    if (--steps < 0) return rflRC_SHORT_READ;
    rc = read_linked(h, link, size, &hd);
    if (rc != 0) return rc;
    pos = link;
  }
}

// The first free slot that takes n bytes (0), or the end marker's offset (1003).
ReturnCode find_space(KeyedRecordFileHandle *h, int32_t n, int32_t *offset) {
  int64_t size = 0;
  ReturnCode rc = file_size(h, &size);
  if (rc != 0) return rc;
  int64_t pos = kFirstSlot;
  KeyedSlotHeader hd;
  for (;;) {
    if (pos + static_cast<int64_t>(sizeof(int32_t)) > size) return rflRC_SHORT_READ;
    rc = rfxReadAt(h->Fd, pos, &hd.SlotLength, sizeof hd.SlotLength);
    if (rc != 0) return rc;
    if (hd.SlotLength == kEndMarker) break;
    if (hd.SlotLength < rflSLOT_HEADER_LENGTH || pos + hd.SlotLength > size) return rflRC_SHORT_READ;
    rc = read_header(h, pos, &hd);
    if (rc != 0) return rc;
    if (hd.DataLength == 0 && hd.SlotLength - rflSLOT_HEADER_LENGTH >= n && !straddles(pos + 4)) {
      *offset = static_cast<int32_t>(pos);
      return 0;
    }
    pos += hd.SlotLength;
  }
  if (pos + rflSLOT_HEADER_LENGTH + static_cast<int64_t>(n) + 4 > INT32_MAX) return static_cast<ReturnCode>(EFBIG);
  *offset = static_cast<int32_t>(pos);
  return rflRC_APPEND;
}

// Where step 1 put a record, and the store that makes it live.
struct Placement {
  int32_t offset = 0;
  int32_t liveOffset = 0;
  int32_t liveValue = 0;
};

// Step 1: the record written where no reader looks, and forced.
ReturnCode place(KeyedRecordFileHandle *h, const void *data, int32_t n, int32_t previous, int32_t next,
                 Placement *p) {
  int32_t offset = 0;
  ReturnCode rc = find_space(h, n, &offset);
  if (rc != 0 && rc != rflRC_APPEND) return rc;
  p->offset = offset;
  if (rc == 0) {
    int32_t tail[3] = {0, previous, next};
    rc = rfxWrite2At(h->Fd, offset + 8, tail, sizeof tail, data, static_cast<size_t>(n));
    p->liveOffset = offset + 4;
    p->liveValue = n;
  } else {
    int32_t tail[4] = {n, 0, previous, next};
    rc = rfxWrite2At(h->Fd, offset + 4, tail, sizeof tail, data, static_cast<size_t>(n));
    if (rc == 0) rc = rfxWriteAt(h->Fd, static_cast<int64_t>(offset) + rflSLOT_HEADER_LENGTH + n, &kEndMarker, 4);
    p->liveOffset = offset;
    p->liveValue = n + rflSLOT_HEADER_LENGTH;
  }
  if (rc == 0) rc = rfxSync(h->Fd);
  return rc;
}

ReturnCode write_word(KeyedRecordFileHandle *h, int64_t offset, int32_t value) {
  return rfxWriteAt(h->Fd, offset, &value, sizeof value);
}

// The neighbours pointed at slot (previous's next link, next's previous link).
ReturnCode link_neighbours(KeyedRecordFileHandle *h, int32_t previous, int32_t next, int32_t toPrevious,
                           int32_t toNext) {
  ReturnCode rc = 0;
  if (previous != 0) rc = write_word(h, previous + 16, toNext);
  if (rc == 0 && next != 0) rc = write_word(h, next + 12, toPrevious);
  return rc;
}

// Whether a torn store of full over a 0 could have left value.
bool torn_from(int32_t value, int32_t full) {
  auto v = static_cast<uint32_t>(value), f = static_cast<uint32_t>(full);
  for (int i = 0; i < 4; ++i) {
    uint32_t vb = (v >> (8 * i)) & 0xFFu, fb = (f >> (8 * i)) & 0xFFu;
    if (vb != 0 && vb != fb) return false;
  }
  return true;
}

struct Found {
  int32_t offset;
  KeyedSlotHeader header;
  std::string key;
  int references = 0;
};

/*
 * Mends what a change cut short: an appended slot whose length was torn gets the
 * length its forced data shows; of two records of one key the one linked to (else
 * the one whose free could not have torn) stays and the other is freed; a record the
 * chain passes by, among several, is freed (its insert or delete was not finished);
 * then every link is set to the key order of the records left. A file damaged in
 * another way is left alone: 1001.
 */
ReturnCode mend(KeyedRecordFileHandle *h) {
  int64_t size = 0;
  ReturnCode rc = file_size(h, &size);
  if (rc != 0) return rc;
  std::vector<Found> records;
  bool changed = false;
  int64_t pos = kFirstSlot;
  try {
    for (;;) {
      KeyedSlotHeader hd;
      if (pos + static_cast<int64_t>(sizeof(int32_t)) > size) return rflRC_SHORT_READ;
      rc = rfxReadAt(h->Fd, pos, &hd.SlotLength, sizeof hd.SlotLength);
      if (rc != 0) return rc;
      if (hd.SlotLength == kEndMarker) break;
      if (pos + static_cast<int64_t>(sizeof hd) > size) return rflRC_SHORT_READ;
      rc = read_header(h, pos, &hd);
      if (rc != 0) return rc;
      bool sound = hd.SlotLength >= rflSLOT_HEADER_LENGTH && pos + hd.SlotLength + 4 <= size &&
                   (hd.DataLength == 0 || sound_record(h, pos, hd, size));
      if (!sound) {
        int64_t marker = pos + rflSLOT_HEADER_LENGTH + static_cast<int64_t>(hd.DataLength);
        int32_t word = -1;
        if (hd.DataLength < h->KeyLength || marker + 4 > size || !torn_from(hd.SlotLength, hd.DataLength + 20))
          return rflRC_SHORT_READ;
        rc = rfxReadAt(h->Fd, marker, &word, sizeof word);
        if (rc != 0) return rc;
        if (word != kEndMarker) return rflRC_SHORT_READ;
        hd.SlotLength = hd.DataLength + rflSLOT_HEADER_LENGTH;
        rc = write_word(h, pos, hd.SlotLength);
        if (rc != 0) return rc;
        changed = true;
      }
      if (hd.DataLength != 0) {
        Found f{static_cast<int32_t>(pos), hd, std::string(static_cast<size_t>(h->KeyLength), '\0')};
        rc = rfxReadAt(h->Fd, pos + rflSLOT_HEADER_LENGTH, &f.key[0], f.key.size());
        if (rc != 0) return rc;
        records.push_back(std::move(f));
      }
      pos += hd.SlotLength;
    }
    auto count_references = [](std::vector<Found> &set) {
      std::unordered_map<int32_t, size_t> at;
      for (size_t i = 0; i < set.size(); ++i) {
        set[i].references = 0;
        at[set[i].offset] = i;
      }
      for (const Found &f : set) {
        for (int32_t link : {f.header.Previous, f.header.Next}) {
          auto it = at.find(link);
          if (it != at.end() && set[it->second].offset != f.offset) ++set[it->second].references;
        }
      }
    };
    auto free_slot = [&](const Found &f) {
      changed = true;
      return write_word(h, f.offset + 4, 0);
    };
    count_references(records);
    std::stable_sort(records.begin(), records.end(), [](const Found &a, const Found &b) { return a.key < b.key; });
    std::vector<Found> kept;
    for (size_t i = 0; i < records.size();) {
      size_t j = i + 1;
      while (j < records.size() && records[j].key == records[i].key) ++j;
      size_t best = i;
      for (size_t k = i + 1; k < j; ++k) {
        const Found &a = records[k], &b = records[best];
        if (a.references > b.references ||
            (a.references == b.references && straddles(b.offset + 4) && !straddles(a.offset + 4)))
          best = k;
      }
      for (size_t k = i; k < j; ++k) {
        if (k == best) continue;
        rc = free_slot(records[k]);
        if (rc != 0) return rc;
      }
      kept.push_back(records[best]);
      i = j;
    }
    if (kept.size() > 1) {
      count_references(kept);
      std::unordered_map<int32_t, const KeyedSlotHeader *> header;
      for (const Found &f : kept) header[f.offset] = &f.header;
      // Out of the chain: no record links to it, and its neighbours link past it to
      // each other (an insert not yet linked, or a delete that unlinked it). Links to
      // a record that never became live leave it in: a move that did not finish.
      auto links_past = [&](const Found &f) {
        auto p = header.find(f.header.Previous), n = header.find(f.header.Next);
        bool previous = f.header.Previous == 0 || (p != header.end() && p->second->Next == f.header.Next);
        bool next = f.header.Next == 0 || (n != header.end() && n->second->Previous == f.header.Previous);
        return previous && next;
      };
      std::vector<Found> linked;
      for (const Found &f : kept) {
        if (f.references == 0 && links_past(f)) {
          rc = free_slot(f);
          if (rc != 0) return rc;
        } else {
          linked.push_back(f);
        }
      }
      kept.swap(linked);
    }
    for (size_t i = 0; i < kept.size(); ++i) {
      int32_t links[2] = {i > 0 ? kept[i - 1].offset : 0, i + 1 < kept.size() ? kept[i + 1].offset : 0};
      if (kept[i].header.Previous == links[0] && kept[i].header.Next == links[1]) continue;
      rc = rfxWriteAt(h->Fd, kept[i].offset + 12, links, sizeof links);
      if (rc != 0) return rc;
      changed = true;
    }
  } catch (...) {
    return 0x20006035;  // out of storage
  }
  return changed ? rfxSync(h->Fd) : 0;
}

// The change lock held for a scope; a change first mends what an earlier failed one left.
class ChangeLock {
 public:
  explicit ChangeLock(KeyedRecordFileHandle *h) : h_(h) {
    rc_ = rfxLock(h->Fd);
    locked_ = rc_ == 0;
    if (rc_ == 0 && h->NeedsMending) {
      rc_ = mend(h);
      if (rc_ == 0) h->NeedsMending = 0;
      h->SearchPosition = 0;
    }
  }
  ~ChangeLock() {
    if (locked_) rfxUnlock(h_->Fd);
  }
  ChangeLock(const ChangeLock &) = delete;
  ChangeLock &operator=(const ChangeLock &) = delete;
  ReturnCode rc() const { return rc_; }

 private:
  KeyedRecordFileHandle *h_;
  ReturnCode rc_ = 0;
  bool locked_ = false;
};

// Copies the record at the slot into the caller's buffer and makes it current.
ReturnCode read_record(KeyedRecordFileHandle *h, const Slot &slot, void *buffer, int32_t *length) {
  int32_t want = std::min(*length < 0 ? 0 : *length, slot.header.DataLength);
  ReturnCode rc = rfxReadAt(h->Fd, static_cast<int64_t>(slot.offset) + rflSLOT_HEADER_LENGTH, buffer,
                            static_cast<size_t>(want));
  if (rc == 0 && want < h->KeyLength)
    rc = rfxReadAt(h->Fd, static_cast<int64_t>(slot.offset) + rflSLOT_HEADER_LENGTH, h->CurrentKey,
                   static_cast<size_t>(h->KeyLength));
  else if (rc == 0)
    std::memcpy(h->CurrentKey, buffer, static_cast<size_t>(h->KeyLength));
  if (rc != 0) return rc;
  h->CurrentOffset = slot.offset;
  bool shorter = *length < slot.header.DataLength;
  *length = slot.header.DataLength;
  return shorter ? rflRC_TRUNCATED : 0;
}

// The record that follows slot in key order (1000 when it is the last). A link to a
// key that does not sort after the slot's is damage: following it could loop.
ReturnCode next_of(KeyedRecordFileHandle *h, Slot *slot) {
  int32_t next = slot->header.Next;
  if (next == 0) return rflRC_NOT_FOUND;
  int64_t size = 0;
  ReturnCode rc = file_size(h, &size);
  uint8_t here[rflMAX_KEY_LENGTH], there[rflMAX_KEY_LENGTH];
  const auto keyLength = static_cast<size_t>(h->KeyLength);
  if (rc == 0) rc = rfxReadAt(h->Fd, static_cast<int64_t>(slot->offset) + rflSLOT_HEADER_LENGTH, here, keyLength);
  if (rc == 0) rc = read_linked(h, next, size, &slot->header);
  if (rc == 0) rc = rfxReadAt(h->Fd, static_cast<int64_t>(next) + rflSLOT_HEADER_LENGTH, there, keyLength);
  if (rc == 0 && std::memcmp(there, here, keyLength) <= 0) rc = rflRC_SHORT_READ;
  if (rc == 0) slot->offset = next;
  return rc;
}

// The current record's slot, found again by its key when another handle moved it.
ReturnCode current_slot(KeyedRecordFileHandle *h, Slot *slot) {
  int64_t size = 0;
  ReturnCode rc = file_size(h, &size);
  if (rc != 0) return rc;
  uint8_t stored[rflMAX_KEY_LENGTH];
  if (read_linked(h, h->CurrentOffset, size, &slot->header) == 0 &&
      rfxReadAt(h->Fd, static_cast<int64_t>(h->CurrentOffset) + rflSLOT_HEADER_LENGTH, stored,
                static_cast<size_t>(h->KeyLength)) == 0 &&
      std::memcmp(stored, h->CurrentKey, static_cast<size_t>(h->KeyLength)) == 0) {
    slot->offset = h->CurrentOffset;
    return 0;
  }
  rc = search(h, h->CurrentKey, slot);
  if (rc == rflRC_BEFORE || rc == rflRC_AFTER || rc == rflRC_NOT_FOUND) return rflRC_NO_CURRENT;
  return rc;
}

// The checks common to an update and a delete.
ReturnCode check_change(const KeyedRecordFileHandle *h, const void *data, int32_t n) {
  if (h == nullptr) return rflRC_NO_HANDLE;
  if (h->CurrentOffset == 0) return rflRC_NO_CURRENT;
  if (h->Mode != rflMODE_UPDATE) return rflRC_NOT_UPDATE;
  if (n < h->KeyLength) return rflRC_DATA_TOO_SHORT;
  if (std::memcmp(data, h->CurrentKey, static_cast<size_t>(h->KeyLength)) != 0) return rflRC_KEY_CHANGED;
  return 0;
}

void forget_current(KeyedRecordFileHandle *h, bool blankKey) {
  h->CurrentOffset = 0;
  h->SearchPosition = 0;
  if (blankKey) std::memset(h->CurrentKey, ' ', sizeof h->CurrentKey);
}

// An update (the record moved to a slot of its own) or a delete of the current record.
ReturnCode change_current(KeyedRecordFileHandle *h, const void *data, int32_t n, bool remove) {
  ReturnCode rc = check_change(h, data, n);
  if (rc != 0) return rc;
  ChangeLock lock(h);
  if (lock.rc() != 0) return lock.rc();
  Slot old;
  rc = current_slot(h, &old);
  if (rc != 0) return rc;
  const int32_t previous = old.header.Previous, next = old.header.Next;
  if (remove) {
    rc = link_neighbours(h, previous, next, previous, next);
  } else {
    Placement p;
    rc = place(h, data, n, previous, next, &p);
    if (rc == 0) rc = write_word(h, p.liveOffset, p.liveValue);
    if (rc == 0) rc = link_neighbours(h, previous, next, p.offset, p.offset);
    // Only once the new copy is linked and forced may the old one go.
    if (rc == 0) rc = rfxSync(h->Fd);
  }
  if (rc == 0) rc = write_word(h, old.offset + 4, 0);
  if (rc == 0) rc = rfxSync(h->Fd);
  if (rc != 0) h->NeedsMending = 1;
  forget_current(h, remove);
  return rc;
}

}  // namespace

extern "C" ReturnCode rflOpen(const char *path, int32_t keyLength, int32_t mode,
                              KeyedRecordFileHandle **handle) noexcept {
  if (handle != nullptr) *handle = nullptr;
  if (keyLength > rflMAX_KEY_LENGTH) return rflRC_KEY_TOO_LONG;
  if (keyLength < 1 || path == nullptr || handle == nullptr) return static_cast<ReturnCode>(EINVAL);
  bool update = mode == rflMODE_UPDATE;
  int fd = rfxOpen(path, update);
  if (fd < 0 && errno == ENOENT && update) {
    static const char fresh[8] = {'A', 'K', 'J', 'R', 0, 0, 0, 0};
    ReturnCode rc = rfxCreate(path, fresh, sizeof fresh);
    if (rc != 0) return rc;
    fd = rfxOpen(path, update);
  }
  if (fd < 0) return errno == ENOENT ? rflRC_NO_FILE : static_cast<ReturnCode>(errno);
  char magic[4];
  ReturnCode rc = rfxReadAt(fd, 0, magic, sizeof magic);
  if (rc == 0 && std::memcmp(magic, rflMAGIC, 4) != 0) rc = rflRC_NOT_KEYED_FILE;
  auto *h = rc == 0 ? static_cast<KeyedRecordFileHandle *>(std::calloc(1, sizeof(KeyedRecordFileHandle))) : nullptr;
  if (rc == 0 && h == nullptr) rc = 0x20006035;
  if (rc == 0) {
    h->Fd = fd;
    h->Mode = update ? rflMODE_UPDATE : mode;
    h->KeyLength = keyLength;
    if (update) {
      rc = rfxLock(fd);
      if (rc == 0) {
        rc = mend(h);
        rfxUnlock(fd);
      }
    }
  }
  if (rc != 0) {
    std::free(h);
    rfxClose(fd);
    return rc;
  }
  *handle = h;
  return 0;
}

extern "C" ReturnCode rflClose(KeyedRecordFileHandle *h) noexcept {
  if (h == nullptr) return rflRC_NO_HANDLE;
  ReturnCode rc = rfxClose(h->Fd);
  std::free(h);
  return rc;
}

extern "C" ReturnCode rflReadK(KeyedRecordFileHandle *h, const void *key, void *buffer, int32_t *length,
                               int32_t type) noexcept {
  if (h == nullptr) return rflRC_NO_HANDLE;
  Slot slot;
  ReturnCode rc = search(h, static_cast<const uint8_t *>(key), &slot);
  switch (rc) {
    case 0:
      if (type == rflREAD_NEXT) rc = next_of(h, &slot);
      break;
    case rflRC_BEFORE:
      rc = type == rflREAD_EQUAL ? rflRC_NOT_FOUND : 0;
      break;
    case rflRC_AFTER:
      rc = type == rflREAD_EQUAL ? rflRC_NOT_FOUND : next_of(h, &slot);
      break;
    default:
      break;
  }
  if (rc != 0) return rc;
  return read_record(h, slot, buffer, length);
}

extern "C" ReturnCode rflWrite(KeyedRecordFileHandle *h, const void *data, int32_t n) noexcept {
  if (h == nullptr) return rflRC_NO_HANDLE;
  if (h->Mode != rflMODE_UPDATE) return rflRC_NOT_UPDATE;
  if (n < h->KeyLength) return rflRC_DATA_TOO_SHORT;
  ChangeLock lock(h);
  if (lock.rc() != 0) return lock.rc();
  Slot found;
  int32_t previous = 0, next = 0;
  ReturnCode rc = search(h, static_cast<const uint8_t *>(data), &found);
  switch (rc) {
    case 0:
      return rflRC_DUPLICATE_KEY;
    case rflRC_NOT_FOUND:
      break;
    case rflRC_BEFORE:
      previous = found.header.Previous;
      next = found.offset;
      break;
    case rflRC_AFTER:
      previous = found.offset;
      next = found.header.Next;
      break;
    default:
      return rc;
  }
  Placement p;
  rc = place(h, data, n, previous, next, &p);
  if (rc == 0) rc = write_word(h, p.liveOffset, p.liveValue);
  if (rc == 0) rc = link_neighbours(h, previous, next, p.offset, p.offset);
  if (rc == 0) rc = rfxSync(h->Fd);
  if (rc != 0) h->NeedsMending = 1;
  return rc;
}

extern "C" ReturnCode rflUpdate(KeyedRecordFileHandle *h, const void *data, int32_t n) noexcept {
  return change_current(h, data, n, false);
}

extern "C" ReturnCode rflDelete(KeyedRecordFileHandle *h, const void *data, int32_t n) noexcept {
  return change_current(h, data, n, true);
}

extern "C" ReturnCode rflDebug(KeyedRecordFileHandle *h, int32_t value) noexcept {
  if (h != nullptr) h->Debug = value;
  return 0;
}
