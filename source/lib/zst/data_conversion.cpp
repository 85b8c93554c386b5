/*
 * The data-conversion entry of the get front end (verb_front_ends.h), in its
 * first form: it decides, as the conversion driver will, whether the data
 * needs converting at all, looking past the descriptor extensions that carry
 * a message's group and segment fields in front of its data, and answers "not
 * converted" (CompCode 1, Reason 2119) for data that would need it. The
 * message itself is never changed, so an application that asked for
 * conversion always gets the bytes that were put.
 *
 * No records, no locks.
 */
#include <cstring>

#include "trace.h"
#include "verb_front_ends.h"

namespace {

constexpr int32_t kExtensionHead = 28; // up to and with the extension's Format

int32_t word_at(const uint8_t *p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void not_converted(int32_t *compCode, int32_t *reason, int32_t why) {
  if (*compCode != KJCC_OK) return; // a warning or failure of the get stands
  *compCode = KJCC_WARNING;
  *reason = why;
}

}  // namespace

extern "C" int32_t vpiConvertData(KJHCONN, int32_t encoding, int32_t ccsid, int32_t, KJMD *msgDesc, void *buffer,
                                  int32_t *, int32_t, int32_t *compCode, int32_t *reason,
                                  int32_t *returnedLength) noexcept {
  xtrFNC_ENTRY(KJFN_vpiConvertData);
  if (ccsid == -1) {
    not_converted(compCode, reason, KJRC_TARGET_CCSID_ERROR);
  } else {
    int32_t currentEncoding = msgDesc->Encoding, currentCcsid = msgDesc->CodedCharSetId;
    char format[KJ_FORMAT_LENGTH];
    std::memcpy(format, msgDesc->Format, sizeof format);
    const auto *data = static_cast<const uint8_t *>(buffer);
    int32_t left = returnedLength != nullptr ? *returnedLength : 0;
    // The extensions in front of the data describe what follows them.
    while (data != nullptr && left > kExtensionHead && std::memcmp(format, KJFMT_MD_EXTENSION, 8) == 0) {
      const int32_t length = word_at(data + 8);
      if (length < kExtensionHead || length > left) break;
      currentEncoding = word_at(data + 12);
      currentCcsid = word_at(data + 16);
      std::memcpy(format, data + 20, sizeof format);
      data += length;
      left -= length;
    }
    if (currentEncoding != encoding || currentCcsid != ccsid) not_converted(compCode, reason, KJRC_NOT_CONVERTED);
  }
  xtrFNC_EXIT(KJFN_vpiConvertData, static_cast<uint32_t>(*reason));
  return 0;
}
