/*
 * The data-conversion entry of the get front end (verb_front_ends.h): after a
 * get with the convert option it steps over the headers that only carry a
 * message through the system (transmission header, distribution header,
 * descriptor extensions), decides whether the data needs converting, and then
 * runs the built-in converter of the data's format or the data-conversion exit
 * named after it (lib/dc).
 *
 * A conversion that fails leaves the application's data as it was got: the
 * converters work from a private copy of the input and the copy is written
 * back. A warning or failure the get already set is never overwritten by the
 * driver's own checks.
 *
 * No records, no locks.
 */
#include <algorithm>
#include <cstring>

#include "dc/data_conversion.h"
#include "ffst.h"
#include "private_storage.h"
#include "trace.h"
#include "verb_front_ends.h"

namespace {

constexpr int32_t kXmitHeaderLength = 428;
constexpr int32_t kDeadLetterLength = 172;

int32_t native_at(const uint8_t *p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void set_native(uint8_t *p, int32_t v) { std::memcpy(p, &v, sizeof v); }
int32_t reversed(int32_t v) { return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v))); }
bool format_is(const char *format, const char *name) { return std::memcmp(format, name, 8) == 0; }

// Formats that need no work when CCSID and integer encoding are already the requested ones.
constexpr const char *kSameWhenEqual[] = {"KJADMIN ", "KJEVENT ", "KJPCF   ", "KJHREF  ", "KJHLXVS ",
                                          "KJHLX   ", "KJTRIG  ", "KJSTR   ", "KJCMD1  ", "KJCMD2  "};

struct Driver {
  KJHCONN hconn;
  int32_t encoding, ccsid, getOptions;
  KJMD *md;
  KJMD base;  // the working descriptor before format, encoding and CCSID are set
  uint8_t *data;     // the data behind the skipped headers
  int32_t dataLeft;  // remaining data length
  int32_t bufLeft;   // remaining buffer length
  int32_t skipped = 0;
  int32_t cc, rs;
  const char *format;
  uint8_t *encodingField;  // where the current encoding and CCSID are held (native order)
  uint8_t *ccsidField;
  int32_t returned;

  int32_t curEncoding() const { return native_at(encodingField); }
  int32_t curCcsid() const { return native_at(ccsidField); }
  void SetCurrent(int32_t e, int32_t c) {
    set_native(encodingField, e);
    set_native(ccsidField, c);
  }
  void Unless(int32_t reason) {
    if (cc != KJCC_OK) return;  // a warning or failure of the get stands
    cc = KJCC_WARNING;
    rs = reason;
  }
  bool Skip(int32_t length) {
    dataLeft -= length;
    bufLeft -= length;
    data += length;
    skipped += length;
    return dataLeft >= 0 && bufLeft >= 0;
  }
  bool SameAsRequested() const { return curEncoding() == encoding && curCcsid() == ccsid; }
  bool RulesHeaderNeedsNothing(const uint8_t *h, int32_t dataLength, bool version2) const;
  bool NeedsConversion();
  void Convert();
};

// A rules-and-formatting header already in the requested form, or one with nothing behind it.
bool Driver::RulesHeaderNeedsNothing(const uint8_t *h, int32_t dataLength, bool version2) const {
  const int32_t need = version2 ? 36 : 20;
  if (bufLeft - (h - data) < need) return true;
  int32_t length = 0, enc = 0, ccs = 0, nameValue = 0;
  const int32_t e = curEncoding();
  if (vwb_admin_extract(h + 8, &length, e) != 0 || vwb_admin_extract(h + 12, &enc, e) != 0 ||
      vwb_admin_extract(h + 16, &ccs, e) != 0)
    return true;
  const bool nameValueOk = !version2 || (vwb_admin_extract(h + 32, &nameValue, e) == 0 && nameValue == ccsid);
  return ((length == dataLength) || (enc == encoding && ccs == ccsid)) && nameValueOk;
}

bool Driver::NeedsConversion() {
  if (format_is(format, "KJDEAD  ") && SameAsRequested()) {
    if (bufLeft < kDeadLetterLength) return false;
    int32_t enc = native_at(data + 108), ccs = native_at(data + 112);
    if ((curEncoding() & 0xF) != 0 && (curEncoding() & 0xF) != 2) enc = reversed(enc), ccs = reversed(ccs);
    if (enc != encoding || ccs != ccsid) return true;
    char name[8];
    int32_t length = 0, c = 0, r = 0;
    vxtConvertCharsFn(hconn, 1, curCcsid(), curEncoding(), 8, data + 116, dcProcessCcsid(), curEncoding(), 8,
                      reinterpret_cast<uint8_t *>(name), &length, &c, &r);
    if (c != 0 || length != 8) {
      Unless(KJRC_NOT_CONVERTED);
      return false;
    }
    if (!format_is(name, "KJHRF   ") && !format_is(name, "KJHRF2  ")) return false;
    return !RulesHeaderNeedsNothing(data + kDeadLetterLength, dataLeft - kDeadLetterLength, format_is(name, "KJHRF2  "));
  }
  if ((format_is(format, "KJHRF   ") || format_is(format, "KJHRF2  ")) && SameAsRequested())
    return !RulesHeaderNeedsNothing(data, dataLeft, format_is(format, "KJHRF2  "));
  return !SameAsRequested();
}

void Driver::Convert() {
  const int32_t n = std::min(dataLeft, bufLeft);
  void *copy = nullptr;
  if (xcsGetMem(kDcComponent, xtrFID_INDEX(KJFN_vpiConvertData), static_cast<uint32_t>(n), 0, &copy) != 0) {
    Unless(KJRC_NOT_CONVERTED);
    return;
  }
  std::memcpy(copy, data, static_cast<size_t>(n));
  const int32_t incomingReason = rs;

  KJMD work;
  std::memcpy(&work, &base, sizeof work);
  std::memcpy(work.Format, format, 8);
  work.Encoding = curEncoding();
  work.CodedCharSetId = curCcsid();
  auto block = [&] {
    KJDXP b{};
    std::memcpy(b.StrucId, KJDXP_STRUC_ID, 4);
    b.Version = KJDXP_VERSION_1;
    b.AppOptions = getOptions;
    b.Encoding = encoding;
    b.CodedCharSetId = ccsid;
    b.DataLength = dataLeft;
    b.CompCode = KJCC_WARNING;
    b.Reason = rs != 0 ? rs : KJRC_NOT_CONVERTED;
    b.ExitResponse = KJXDR_CONVERSION_FAILED;
    b.Hconn = hconn;
    return b;
  };
  auto write_back = [&] { std::memcpy(data, copy, static_cast<size_t>(n)); };
  const bool notLastSegment = (work.MsgFlags & 6) == 2;
  // The outcome of a conversion that worked, as the block tells it.
  auto take = [&](const KJDXP &b) {
    if (b.DataLength < n) std::memset(data + b.DataLength, 0, static_cast<size_t>(n - b.DataLength));
    if (incomingReason != KJRC_TRUNCATED_MSG_ACCEPTED) {
      rs = b.Reason;
      if (b.CompCode == 0 || b.CompCode == 1) cc = b.CompCode;
      if (b.Reason != KJRC_TRUNCATED_MSG_ACCEPTED) dataLeft = b.DataLength;
    }
    returned = skipped + b.DataLength;
  };

  const bool builtIn = dcIsBuiltIn(format);
  int32_t result = 0;
  bool done = false;
  if (builtIn) {
    KJDXP b = block();
    result = vwaConvert(&b, &work, n, copy, bufLeft, data);
    if (result == 0 || result == KJRC_TRUNCATED_MSG_ACCEPTED) {
      done = true;
      if (notLastSegment && result == 0 && b.DataLength != dataLeft) {
        xcsFFST(kDcComponent, xtrFID_INDEX(KJFN_vpiConvertData), 2, 0x20007924,
                xcsInserts(static_cast<uint32_t>(b.DataLength), static_cast<uint32_t>(dataLeft)), nullptr, 0, 0);
        Unless(KJRC_NOT_CONVERTED);
        write_back();
      } else {
        SetCurrent(encoding, ccsid);
        take(b);
      }
    } else {
      write_back();
      Unless(result);
    }
  }
  if (!done) {
    std::memcpy(&work, &base, sizeof work);
    std::memcpy(work.Format, format, 8);
    work.Encoding = curEncoding();
    work.CodedCharSetId = curCcsid();
    KJDataConvExit exit = nullptr;
    const ReturnCode load = vqiLoadFunction(format, &work, dcConnectionSubpool(hconn), &exit);
    if (load == 0) {
      KJDXP b = block();
      const ReturnCode called = vqiInvokeExit(exit, &b, &work, n, copy, bufLeft, data);
      if (called != 0 || b.ExitResponse != KJXDR_OK || b.DataLength < 0 || b.DataLength > bufLeft ||
          (notLastSegment && b.DataLength != dataLeft)) {
        write_back();
        if (cc == KJCC_OK) {
          if (called != 0) {
            cc = KJCC_WARNING, rs = KJRC_NOT_CONVERTED;
          } else {
            cc = b.CompCode, rs = b.Reason;
          }
        }
      } else if (!((b.CompCode == 0 && b.Reason == 0) || b.CompCode == 1)) {
        write_back();
        cc = b.CompCode, rs = b.Reason;
      } else {
        if (work.Encoding == curEncoding() && work.CodedCharSetId == curCcsid())
          SetCurrent(encoding, ccsid);
        else
          SetCurrent(work.Encoding, work.CodedCharSetId);
        take(b);
      }
    } else if ((load == kDcModuleNotFound || load == kDcModuleMissing) && !builtIn) {
      Unless(KJRC_FORMAT_ERROR);
    } else if (!builtIn) {
      // Found but not loadable: the data is as it was got, and the getter is told so.
      Unless(KJRC_NOT_CONVERTED);
    }
  }
  (void)xcsFreeMem(kDcComponent, copy);
}

}  // namespace

extern "C" int32_t vpiConvertData(KJHCONN hconn, int32_t encoding, int32_t ccsid, int32_t getOptions, KJMD *msgDesc,
                                  void *buffer, int32_t *dataLength, int32_t bufferLength, int32_t *compCode,
                                  int32_t *reason, int32_t *returnedLength) noexcept {
  xtrFNC_ENTRY(KJFN_vpiConvertData);
  Driver d{hconn, encoding, ccsid, getOptions, msgDesc, {}, static_cast<uint8_t *>(buffer), *dataLength,
           bufferLength, 0, *compCode, *reason, msgDesc->Format, reinterpret_cast<uint8_t *>(&msgDesc->Encoding),
           reinterpret_cast<uint8_t *>(&msgDesc->CodedCharSetId), *returnedLength};
  std::memcpy(&d.base, msgDesc, msgDesc->Version >= KJMD_VERSION_2 ? sizeof(KJMD) : size_t{KJMD_LENGTH_1});
  bool go = true;
  if (ccsid == -1) {
    d.Unless(KJRC_TARGET_CCSID_ERROR);
    go = false;
  }
  if (go && format_is(d.format, KJFMT_XMIT_Q_HEADER)) {
    go = false;
    if (d.bufLeft > 7) {
      const int32_t version = native_at(d.data + 4);
      if (version != 1) {
        xcsFFST(kDcComponent, xtrFID_INDEX(KJFN_vpiConvertData), 1, 0x20007925,
                xcsInserts(static_cast<uint32_t>(version)),
                xcsDumpList({{"Message Descriptor", msgDesc, sizeof *msgDesc},
                             {"KJXQH Header", d.data, static_cast<uint32_t>(std::min(d.bufLeft, kXmitHeaderLength))}}),
                0, 0);
      } else if (d.bufLeft >= kXmitHeaderLength) {
        uint8_t *embedded = d.data + 104;
        go = d.Skip(kXmitHeaderLength);
        d.format = reinterpret_cast<const char *>(embedded + 32);
        d.encodingField = embedded + 24;
        d.ccsidField = embedded + 28;
      }
    }
    if (!go) d.Unless(KJRC_NOT_CONVERTED);
  }
  const uint8_t *extension = nullptr;
  while (go && d.bufLeft > 27 && (format_is(d.format, KJFMT_DIST_HEADER) || format_is(d.format, KJFMT_MD_EXTENSION))) {
    const int32_t length = native_at(d.data + 8);
    if (length < 28 || length > d.dataLeft) {
      d.Unless(KJRC_NOT_CONVERTED);
      go = false;
      break;
    }
    uint8_t *h = d.data;
    if (extension == nullptr && format_is(d.format, KJFMT_MD_EXTENSION)) extension = h;
    if (!d.Skip(length)) {
      d.Unless(KJRC_NOT_CONVERTED);
      go = false;
      break;
    }
    d.format = reinterpret_cast<const char *>(h + 20);
    d.encodingField = h + 12;
    d.ccsidField = h + 16;
  }
  if (go && msgDesc->Version < KJMD_VERSION_2) {
    // The working descriptor's version-2 fields come from the first extension.
    if (extension != nullptr && native_at(extension + 8) >= 72) {
      std::memcpy(d.base.GroupId, extension + 32, 24);
      d.base.MsgSeqNumber = native_at(extension + 56);
      d.base.Offset = native_at(extension + 60);
      d.base.MsgFlags = native_at(extension + 64);
      d.base.OriginalLength = native_at(extension + 68);
    } else {
      std::memset(d.base.GroupId, 0, sizeof d.base.GroupId);
      d.base.MsgSeqNumber = 1;
      d.base.Offset = 0;
      d.base.MsgFlags = 0;
      d.base.OriginalLength = -1;
    }
    d.base.Version = KJMD_VERSION_2;
  }
  if (go) go = d.NeedsConversion();
  if (go && (d.dataLeft < 1 || d.bufLeft < 1)) {
    d.SetCurrent(encoding, ccsid);
    go = false;
  }
  if (go && format_is(d.format, KJFMT_NONE)) {
    d.Unless(KJRC_FORMAT_ERROR);
    go = false;
  }
  if (go && d.curCcsid() == ccsid && (d.curEncoding() & 0xF) == (encoding & 0xF)) {
    for (const char *f : kSameWhenEqual)
      if (format_is(d.format, f)) {
        set_native(d.encodingField, encoding);
        go = false;
      }
  }
  if (go) d.Convert();
  *dataLength = d.dataLeft + d.skipped;
  *compCode = d.cc;
  *reason = d.rs;
  *returnedLength = d.returned;
  xtrFNC_EXIT(KJFN_vpiConvertData, static_cast<uint32_t>(*reason));
  return 0;
}
