/*
 * The translation between object names and the names they are stored under:
 * an object's real name (its file, or a queue's directory), its location and
 * its kind; and a stored file name in a directory back to the object it
 * belongs to, through the ten-character names that encode a QID.
 *
 * Locks: none of their own; the caller holds the catalogue lock where the
 * table is walked (apiEnquireRealName takes it).
 */
#include <cstdio>
#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/catalogue_file.h"
#include "lqm/catalogue/catalogue_neighbours.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/object_definitions.h"
#include "trace.h"

namespace {

// Two lookups run in opposite directions over the object table. One takes an object's name and
// type, finds its QHandle or, for the queue-manager-wide objects, asks for a computed name, and
// hands back file, directory and kind through length-checked buffers. The other takes a directory
// and a stored name and tries the fixed files first, then the QID encoded in the name, then the
// name itself. In both, a damaged object still gets its answer, with the warning kept as the
// return code.
constexpr uint32_t kLowMask = 0xFFFFu;

// The buffer gets the answer only when it holds it and its terminator.
bool answer(char *buffer, uint32_t *length, const char *value, uint32_t valueLength, bool terminated) {
  // The length is in and out: a terminated value of 5 characters needs 6, and 6 is stored whether
  // or not it was copied, so a caller with a null or short buffer learns what size to bring.
  const uint32_t needed = valueLength + (terminated ? 1 : 0);
  const bool fits = buffer != nullptr && *length >= needed && (terminated || *length > valueLength - 1);
  if (fits) {
    std::memcpy(buffer, value, valueLength);
    if (terminated) buffer[valueLength] = '\0';
  }
  *length = needed;
  return fits;
}

// A character's position is its digit value, so reordering this string would change which QID
// every stored name decodes to.
constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ._\x9c#@";
constexpr uint32_t kBase = 41;
static_assert(sizeof kAlphabet - 1 == kBase, "41 digits encode a QID in a stored name");

int digit(char c) {
  // The loop stops at kBase, which keeps the string's own terminator from counting as a digit.
  for (uint32_t i = 0; i < kBase; ++i)
    if (kAlphabet[i] == c) return static_cast<int>(i);
  return -1;
}

// The QID a ten-character stored name encodes: "QQ" or "QP", two digits of bucket, six of counter.
bool decode_qid(const char *stored, const char *prefix, uint32_t *bucket, uint32_t *counter) {
  if (std::strlen(stored) != 10 || std::strncmp(stored, prefix, 2) != 0) return false;
  uint64_t b = 0, c = 0;
  // Digits come most significant first: bucket digits "10" give 1 * 41 + 0 = 41, and counter
  // digits "00000A" give 10.
  for (int i = 2; i < 10; ++i) {
    const int d = digit(stored[i]);
    if (d < 0) return false;
    (i < 4 ? b : c) = (i < 4 ? b : c) * kBase + static_cast<uint32_t>(d);
  }
  // Six digits reach 41^6 - 1 = 4750104240, more than 32 bits hold, hence the 64-bit sums and this
  // check before narrowing. The outputs are written only on success.
  if (b >= aotBUCKETS || c > 0xFFFFFFFFu) return false;
  *bucket = static_cast<uint32_t>(b);
  *counter = static_cast<uint32_t>(c);
  return true;
}

}  // namespace

extern "C" ReturnCode aocEnquireRealName(DapContext *context, const char *name, uint32_t nameLength,
                                         uint32_t objectType, char *location, uint32_t *locationLength,
                                         char *realName, uint32_t *realNameLength, char *kind,
                                         uint32_t *kindLength) noexcept {
  xtrFNC_ENTRY(KJFN_aocEnquireRealName);
  ReturnCode rc = 0;
  // Queues, processes and namelists are recognised by the low 16 bits alone, while the lookup
  // still receives the whole type; the other kinds must match in full.
  const uint32_t low = objectType & kLowMask;
  const bool named = low == apiOT_QUEUE || low == apiOT_PROCESS || low == apiOT_NAMELIST;
  char real[adhNAME_BUFFER_LENGTH + 1] = {};
  char directory[adhPATH_LENGTH + 2] = {};
  if (rc == 0) {
    if (named) {
      QHandle *qh = nullptr;
      rc = aouLocateEntry(context, name, nameLength, objectType, &qh);
      if (rc == 0 || rc == arcW_OBJECT_WOUNDED) {
        std::memcpy(real, qh->FileName, sizeof qh->FileName);
        std::memcpy(directory, qh->Directory, sizeof qh->Directory);
      }
    } else if (objectType == apiOT_Q_MGR || objectType == apiOT_AUTH_ADMIN || objectType == apiOT_CATALOGUE) {
      // These objects are not looked up in the table here, so the null QID is passed and the
      // directory is the session's queue location.
      rc = aouObtainRealName(context, name, nameLength, objectType, NULL_QID.Hash, NULL_QID.Counter, real, sizeof real);
      std::snprintf(directory, sizeof directory, "%s", aocSessionData()->QueueLocation);
    } else {
      xcsFFST(3, xtrFID_INDEX(KJFN_aocEnquireRealName), 0, arcE_BAD_PARAMETER, xcsInserts(objectType), nullptr, 0, 0);
      rc = arcE_BAD_PARAMETER;
    }
  }
  if (rc == 0 || rc == arcW_OBJECT_WOUNDED) {
    uint32_t realLength = static_cast<uint32_t>(std::strlen(real));
    // A queue is its directory: the answer leaves out the "/q" of its file.
    if (low == apiOT_QUEUE && realLength >= 2) real[realLength -= 2] = '\0';
    xtrPARMS(KJFN_aocEnquireRealName, 0, "RealName(%s)", real);
    xtrPARMS(KJFN_aocEnquireRealName, 0, "Location(%s)", directory);
    const char *k = objectType == apiOT_CATALOGUE ? aocKIND_CATALOGUE : aocKIND_OBJECT;
    // Each later call stands before its "&& all", so a short buffer does not stop the remaining
    // lengths from being returned.
    bool all = answer(realName, realNameLength, real, realLength, true);
    all = answer(location, locationLength, directory, static_cast<uint32_t>(std::strlen(directory)), true) && all;
    all = answer(kind, kindLength, k, aocKIND_LENGTH, false) && all;
    // The damage warning outranks the space warning; a caller that gets it must compare the
    // returned lengths to notice a value that was not copied.
    if (!all && rc == 0) rc = arcW_OUT_OF_SPACE;
  }
  xtrFNC_EXIT(KJFN_aocEnquireRealName, rc);
  return rc;
}


extern "C" ReturnCode aocEnquireKJName(DapContext *context, const char *directory, const char *storedName,
                                       char objectName[48], uint32_t *objectType) noexcept {
  xtrFNC_ENTRY(KJFN_aocEnquireKJName);
  // Not found is the starting answer, and each step below runs only while it stands. The caller's
  // outputs stay untouched if none succeeds.
  ReturnCode rc = arcE_OBJECT_NOT_FOUND;
  DapSessionData *s = aocSessionData();
  const uint32_t where = std::strcmp(directory, s->QueueLocation) == 0     ? 1u
                         : std::strcmp(directory, s->ProcessLocation) == 0 ? 2u
                                                                            : 0u;
  struct Fixed {
    const char *file;
    uint32_t type;
  };
  static constexpr Fixed kFixed[] = {{"QMANAGER", apiOT_Q_MGR}, {"QAADMIN", apiOT_AUTH_ADMIN}, {aoiCATALOGUE_FILE, apiOT_CATALOGUE}};
  uint32_t bucket = 0, counter = 0;
  QHandle *qh = nullptr;
  if (where == 1) {
    for (const Fixed &f : kFixed) {
      if (std::strcmp(storedName, f.file) != 0) continue;
      *objectType = f.type;
      // All the fixed files answer with the queue manager's name; only the type tells them apart.
      std::memcpy(objectName, labpSessionAnchor->QMName, kqaNAME_LENGTH);
      rc = 0;
    }
  }
  // The prefix must agree with the directory: "QQ" in the queue location, "QP" in the process
  // location.
  if (rc != 0 && where != 0 && decode_qid(storedName, where == 1 ? "QQ" : "QP", &bucket, &counter)) {
    ReturnCode r = aotLocateEntryByQid(context, bucket, counter, &qh, aotBY_BUCKET);
    const char *leaf = qh != nullptr ? std::strrchr(qh->FileName, '/') : nullptr;
    if ((r == 0 || r == arcW_OBJECT_WOUNDED) && leaf != nullptr && std::strcmp(leaf + 1, storedName) == 0 &&
        std::strcmp(qh->Directory, directory) == 0)
      rc = r;
  }
  // Tried only when the QID step produced no QHandle, and never for a stored name beginning with
  // Q.
  if (rc != 0 && qh == nullptr && where != 0 && storedName[0] != 'Q') {
    char padded[kqaNAME_LENGTH];
    // Table names are 48 characters, blank-padded and unterminated, so "PAY" is looked up as PAY
    // and 45 blanks.
    std::memset(padded, ' ', sizeof padded);
    std::memcpy(padded, storedName, strnlen(storedName, sizeof padded));
    const ReturnCode r =
        aotLocateEntryByName(context, padded, kqaNAME_LENGTH, where == 1 ? apiOT_QUEUE : apiOT_PROCESS, &qh);
    if (r == 0 || r == arcW_OBJECT_WOUNDED) rc = r;
  }
  // A fixed file leaves qh null, having filled the outputs already.
  if ((rc == 0 || rc == arcW_OBJECT_WOUNDED) && qh != nullptr) {
    std::memcpy(objectName, qh->Name, kqaNAME_LENGTH);
    *objectType = qh->ObjectType;
  }
  xtrFNC_EXIT(KJFN_aocEnquireKJName, rc);
  return rc;
}
