/*
 * Unpacking the parameters of a request: pcmUnpackMsgParms checks and
 * collects a run of parameter structures against the identifiers a processor
 * accepts, answering each rejected structure with its own error reply, and
 * pcmUnpackIntList reads the integer list of attribute selectors of an
 * inquiry. Both trace every structure they read with pcmTraceParameter,
 * which never shows the value of a channel password (3518).
 *
 * A structure is read only as far as its StrucLength reaches, and a
 * StrucLength only as far as the request does: a string or list whose
 * lengths claim more than its structure holds is a length error, and a
 * structure the reader cannot step over ends the unpacking.
 *
 * No state between calls; no locks.
 */
#include <cstring>

#include "command_frame.h"
#include "command_trace.h"
#include "ffst.h"
#include "trace.h"

namespace {

// The exit names and exit data: accepted but not packed (their owners read them from the request).
constexpr int32_t kExitParameters[] = {3509, 3510, 3511, 3514, 3515, 3516};
constexpr int32_t kNamesParameter = 2020;
constexpr int32_t kForce = KJIACF_FORCE;
constexpr int32_t kReplace = KJIACF_REPLACE;

bool is_exit_parameter(int32_t id) {
  for (int32_t e : kExitParameters)
    if (e == id) return true;
  return false;
}

int32_t read_word(const char *at) {
  int32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

void error_reply(PcfCommandContext *context, int32_t reason, int32_t parameter, bool withParameter) {
  int32_t putReason = 0, second = 0;
  pcmSendNonDataReplyMsg(context, KJCC_FAILED, reason, withParameter ? KJIACF_PARAMETER_ID : 0, parameter,
                         KJCFC_NOT_LAST, &putReason, &second);
}

struct Accepted {
  int32_t idCount;
  const int32_t *ids;
  const int32_t *maxLengths;
  const int32_t *reasons;

  // The place of an accepted identifier, or -1.
  int32_t place(int32_t id) const {
    for (int32_t i = 0; i < idCount; ++i)
      if (ids[i] == id) return i;
    return -1;
  }
  // The reason for an identifier not accepted: the table's, else the default.
  int32_t refusal(int32_t id, int32_t fallback) const {
    if (reasons != nullptr)
      for (const int32_t *r = reasons; r[0] > 0; r += 2)
        if (r[0] == id) return r[1];
    return fallback;
  }
};

}  // namespace

extern "C" void pcmUnpackMsgParms(PcfCommandContext *context, int32_t count, int32_t *remaining, char **cursor,
                                  int32_t idCount, const int32_t *allowedIds, const int32_t *reasons,
                                  const int32_t *maxLengths, int32_t *force, int32_t *replace, int32_t *seenCount,
                                  int32_t *seenIds, int32_t *intCount, int32_t *intValues, int32_t *stringBytes,
                                  char *stringBuffer, int32_t *compCode, int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_pcmUnpackMsgParms;
  xtrFNC_ENTRY(fid);
  const Accepted accepted{idCount, allowedIds, maxLengths, reasons};
  const bool forceAccepted = force != nullptr && *force != 0;
  const bool replaceAccepted = replace != nullptr && *replace != 0;
  if (force != nullptr) *force = 0;
  if (replace != nullptr) *replace = 0;
  bool forceSeen = false, replaceSeen = false;
  const int32_t capacity = stringBytes != nullptr ? *stringBytes : 0;
  int32_t used = 0;
  *seenCount = 0;
  *intCount = 0;
  bool rejected = false;
  uint32_t probe = 0;

  auto seen = [&](int32_t id) {
    for (int32_t i = 0; i < *seenCount; ++i)
      if (seenIds[i] == id) return true;
    return false;
  };
  auto record = [&](int32_t id) {
    if (*seenCount >= idCount) {
      if (probe == 0) probe = 1;
      return false;
    }
    seenIds[(*seenCount)++] = id;
    return true;
  };
  auto reject = [&](int32_t why, int32_t parameter) {
    error_reply(context, why, parameter, true);
    rejected = true;
  };

  for (int32_t i = 0; i < count; ++i) {
    char *p = *cursor;
    if (*remaining < KJCFIN_STRUC_LENGTH || *remaining < read_word(p + 4)) {
      error_reply(context, KJRCCF_MSG_LENGTH_ERROR, 0, false);
      rejected = true;
      break;
    }
    const int32_t type = read_word(p);
    const int32_t length = read_word(p + 4);
    const int32_t parameter = read_word(p + 8);
    pcmTraceParameter(fid, p, length);
    bool stop = false;
    switch (type) {
      case KJCFT_INTEGER: {
        if (length != KJCFIN_STRUC_LENGTH) {
          reject(KJRCCF_CFIN_LENGTH_ERROR, parameter);
          stop = true;
          break;
        }
        const int32_t value = read_word(p + 12);
        if ((parameter == kForce && forceAccepted) || (parameter == kReplace && replaceAccepted)) {
          const bool isForce = parameter == kForce;
          bool &given = isForce ? forceSeen : replaceSeen;
          if (given) {
            reject(KJRCCF_CFIN_DUPLICATE_PARM, parameter);
          } else if (value == 0 || value == 1) {
            given = true;
            *(isForce ? force : replace) = value;
          } else {
            reject(isForce ? KJRCCF_FORCE_VALUE_ERROR : KJRCCF_REPLACE_VALUE_ERROR, parameter);
          }
        } else if (seen(parameter)) {
          reject(KJRCCF_CFIN_DUPLICATE_PARM, parameter);
        } else if (accepted.place(parameter) < 0) {
          reject(accepted.refusal(parameter, KJRCCF_CFIN_PARM_ID_ERROR), parameter);
        } else if (*intCount >= idCount) {
          if (probe == 0) probe = 2;
        } else if (record(parameter)) {
          intValues[(*intCount)++] = value;
        }
        break;
      }
      case KJCFT_STRING: {
        const int32_t stringLength = length >= KJCFST_STRUC_LENGTH_FIXED ? read_word(p + 16) : 0;
        // A string that claims more bytes than its structure holds cannot be read.
        if (length % 4 != 0 || length < KJCFST_STRUC_LENGTH_FIXED ||
            stringLength > length - KJCFST_STRUC_LENGTH_FIXED) {
          reject(KJRCCF_CFST_LENGTH_ERROR, parameter);
          stop = true;
          break;
        }
        const int32_t place = accepted.place(parameter);
        if (seen(parameter)) {
          reject(KJRCCF_CFST_DUPLICATE_PARM, parameter);
        } else if (place < 0) {
          reject(accepted.refusal(parameter, KJRCCF_CFST_PARM_ID_ERROR), parameter);
        } else if (stringLength < 1 || stringLength > maxLengths[place]) {
          reject(KJRCCF_CFST_STRING_LENGTH_ERR, parameter);
        } else if (stringBuffer == nullptr || is_exit_parameter(parameter)) {
          record(parameter);
        } else {
          const int32_t room = parameter == kNamesParameter ? 8 + stringLength : maxLengths[place];
          if (used + room > capacity) {
            if (probe == 0) probe = 3;
          } else if (record(parameter)) {
            char *to = stringBuffer + used;
            if (parameter == kNamesParameter) {
              const int32_t one = 1;
              std::memcpy(to, &one, 4);
              std::memcpy(to + 4, &stringLength, 4);
              std::memcpy(to + 8, p + KJCFST_STRUC_LENGTH_FIXED, static_cast<size_t>(stringLength));
            } else {
              std::memset(to, ' ', static_cast<size_t>(room));
              std::memcpy(to, p + KJCFST_STRUC_LENGTH_FIXED, static_cast<size_t>(stringLength));
            }
            used += room;
          }
        }
        break;
      }
      case KJCFT_STRING_LIST: {
        const bool fixed = length >= KJCFSL_STRUC_LENGTH_FIXED;
        const int32_t listCount = fixed ? read_word(p + 16) : 0;
        const int32_t stringLength = fixed ? read_word(p + 20) : 0;
        const int64_t body = static_cast<int64_t>(listCount) * stringLength;
        if (length % 4 != 0 || !fixed || listCount < 0 || stringLength < 0 ||
            body > length - KJCFSL_STRUC_LENGTH_FIXED) {
          reject(KJRCCF_CFST_LENGTH_ERROR, parameter);
          stop = true;
          break;
        }
        const int32_t place = accepted.place(parameter);
        const bool listable = parameter == kNamesParameter || is_exit_parameter(parameter);
        if (listable && place >= 0 && !seen(parameter)) {
          if (stringLength > maxLengths[place] || (stringLength == 0 && parameter != kNamesParameter)) {
            reject(KJRCCF_CFST_STRING_LENGTH_ERR, parameter);
          } else if (parameter != kNamesParameter || stringBuffer == nullptr) {
            record(parameter);
          } else if (used + 8 + body > capacity) {
            if (probe == 0) probe = 3;
          } else if (record(parameter)) {
            char *to = stringBuffer + used;
            std::memcpy(to, &listCount, 4);
            std::memcpy(to + 4, &stringLength, 4);
            std::memcpy(to + 8, p + KJCFSL_STRUC_LENGTH_FIXED, static_cast<size_t>(body));
            used += 8 + static_cast<int32_t>(body);
          }
        } else if (seen(parameter)) {
          reject(KJRCCF_CFST_DUPLICATE_PARM, parameter);
        } else {
          reject(accepted.refusal(parameter, KJRCCF_CFST_PARM_ID_ERROR), parameter);
        }
        break;
      }
      default:
        reject(KJRCCF_STRUCTURE_TYPE_ERROR, parameter);
        // A structure too short to be one cannot be stepped over.
        stop = length < KJCFIN_STRUC_LENGTH || length % 4 != 0;
        break;
    }
    if (stop) break;
    *cursor += length;
    *remaining -= length;
  }

  if (probe != 0) {
    xcsFFST(pcmCOMPONENT, xtrFID_INDEX(fid), probe, xecF_E_INVALID_PARAMETER_COUNT,
            xcsInserts(static_cast<uint32_t>(idCount), static_cast<uint32_t>(capacity)), nullptr, 0, 0);
    int32_t putReason = 0, second = 0;
    pcmSendNonDataReplyMsg(context, KJCC_FAILED, KJRC_UNEXPECTED_ERROR, KJIACF_ERROR_ID,
                           static_cast<int32_t>(0x50000u + probe), KJCFC_NOT_LAST, &putReason, &second);
    rejected = true;
  }
  if (stringBytes != nullptr) *stringBytes = used;
  *compCode = rejected ? KJCC_FAILED : KJCC_OK;
  *reason = rejected ? KJRCCF_COMMAND_FAILED : 0;
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
}

extern "C" void pcmUnpackIntList(PcfCommandContext *context, int32_t *remaining, char **cursor, int32_t allValue,
                                 int32_t parameterId, int32_t selectorCount, const int32_t *selectors,
                                 int32_t *listCount, const int32_t **list, int32_t *compCode,
                                 int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_pcmUnpackIntList;
  xtrFNC_ENTRY(fid);
  const char *p = *cursor;
  bool failed = false;
  int32_t parameter = 0;
  auto fail = [&](int32_t why, int32_t id, int32_t value, bool withParameter = true) {
    int32_t putReason = 0, second = 0;
    pcmSendNonDataReplyMsg(context, KJCC_FAILED, why, withParameter ? id : 0, value, KJCFC_NOT_LAST, &putReason,
                           &second);
    failed = true;
  };
  if (*remaining < KJCFIL_STRUC_LENGTH_FIXED || *remaining < read_word(p + 4)) {
    fail(KJRCCF_MSG_LENGTH_ERROR, 0, 0, false);
  } else {
    const int32_t type = read_word(p), length = read_word(p + 4), count = read_word(p + 12);
    parameter = read_word(p + 8);
    pcmTraceParameter(fid, p, length);
    if (type != KJCFT_INTEGER_LIST)
      fail(KJRCCF_STRUCTURE_TYPE_ERROR, KJIACF_PARAMETER_ID, parameter);
    else if (parameter != parameterId)
      fail(KJRCCF_CFIL_PARM_ID_ERROR, KJIACF_PARAMETER_ID, parameter);
    else if (count < 0)
      fail(KJRCCF_CFIL_COUNT_ERROR, KJIACF_PARAMETER_ID, parameter);
    else if (static_cast<int64_t>(length) < KJCFIL_STRUC_LENGTH_FIXED + 4 * static_cast<int64_t>(count))
      fail(KJRCCF_CFIL_LENGTH_ERROR, KJIACF_PARAMETER_ID, parameter);
    if (!failed) {
      const char *values = p + KJCFIL_STRUC_LENGTH_FIXED;
      if (count == 1 && read_word(values) == allValue) {
        *listCount = selectorCount;
        *list = selectors;
      } else {
        for (int32_t i = 0; i < count; ++i) {
          const int32_t value = read_word(values + 4 * i);
          bool again = false;
          for (int32_t j = i + 1; j < count && !again; ++j) again = read_word(values + 4 * j) == value;
          bool known = false;
          for (int32_t k = 0; k < selectorCount && !known; ++k) known = selectors[k] == value;
          if (again)
            fail(KJRCCF_CFIL_DUPLICATE_VALUE, KJIACF_SELECTOR, value);
          else if (!failed && (value == 0 || !known))
            fail(KJRC_SELECTOR_ERROR, KJIACF_SELECTOR, value);
        }
        // The request's own values: the integer list is word-aligned in the request.
        *listCount = count;
        *list = reinterpret_cast<const int32_t *>(values);
      }
      if (!failed) {
        *cursor += length;
        *remaining -= length;
      }
    }
  }
  *compCode = failed ? KJCC_FAILED : KJCC_OK;
  *reason = failed ? KJRCCF_COMMAND_FAILED : 0;
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
}
