/*
 * The format dispatch of the built-in converters (vwaConvert), the loading and
 * calling of data-conversion exits, and KJXDX, the nested conversion that the
 * header converters and exits call for the data behind a header.
 *
 * An exit is named by the message's Format, which the putter chose: only a
 * plain name of name characters is accepted, and it is looked for along the
 * exit path of the queue manager alone, never by the loader's own search, so
 * that a putter cannot make a getter run code of the putter's choosing.
 *
 * No records, no locks; a loaded exit module stays loaded (the loader counts
 * its references).
 */
#include <cctype>
#include <csetjmp>
#include <cstring>
#include <iterator>

#include "common_services.h"
#include "connection_lists.h"
#include "control_blocks.h"
#include "data_conversion.h"
#include "ffst.h"
#include "module_loading.h"
#include "recovery.h"
#include "subpool_control_block.h"
#include "trace.h"

namespace {

bool format_is(const char format[8], const char *name) { return std::memcmp(format, name, 8) == 0; }

constexpr const char *kBuiltIn[] = {"KJSTR   ", "KJADMIN ", "KJEVENT ", "KJPCF   ", "KJDEAD  ",
                                    "KJTRIG  ", "KJHREF  ", "KJHLX   ", "KJHLXVS ", "KJCMD1  ",
                                    "KJCMD2  ", "KJHSAP  ", "KJHRF   ", "KJHRF2  "};

// Formats whose data KJXDX copies when CCSID and integer encoding are the requested ones.
constexpr const char *kCopiedWhenSame[] = {"KJADMIN ", "KJEVENT ", "KJPCF   ", "KJDEAD  ",
                                           "KJHREF  ", "KJHLXVS ", "KJHLX   ", "KJTRIG  "};

bool in_list(const char format[8], const char *const *list, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (format_is(format, list[i])) return true;
  return false;
}

bool is_character_format(const char format[8]) {
  return format_is(format, "KJSTR   ") || format_is(format, "KJCMD1  ") || format_is(format, "KJCMD2  ");
}

// A module name a message may carry: letters, digits and the name characters
// "_", "%" and ".", not beginning with "."; no path, no blank inside.
bool plain_module_name(const char *name) {
  if (name[0] == '\0' || name[0] == '.') return false;
  for (const char *p = name; *p != '\0'; ++p)
    if (std::isalnum(static_cast<unsigned char>(*p)) == 0 && *p != '_' && *p != '%' && *p != '.') return false;
  return true;
}

// Whether the process knows an exit path to search: the queue manager's,
// kept by its subpool, or the client's from kjs.ini.
bool exit_path_known(SubpoolHandle subpool) {
  if ((subpool.Attributes & xcsATTR_KIND_MASK) != 0) {
    SubpoolControlBlock *block = nullptr;
    return xihHANDLEtoSUBPOOLFn(subpool, &block) == 0 && block != nullptr &&
           __atomic_load_n(&block->ExitPathRead, __ATOMIC_ACQUIRE) != 0 && block->ExitPathState != 0;
  }
  return CSCtrl != nullptr && CSCtrl->ClientExitPathRead != 0;
}

}  // namespace

bool dcIsBuiltIn(const char format[8]) noexcept { return in_list(format, kBuiltIn, std::size(kBuiltIn)); }

int32_t vwaConvert(KJDXP *dxp, KJMD *md, int32_t inLength, const void *in, int32_t outLength, void *out) noexcept {
  xtrFNC_ENTRY(KJFN_vwaConvert);
  int32_t result = 0;
  if (std::memcmp(dxp->StrucId, KJDXP_STRUC_ID, 4) != 0) {
    xcsFFST(kDcComponent, xtrFID_INDEX(KJFN_vwaConvert), 1, 0x20007921, xcsInserts(),
            xcsDumpList({{"Data conversion exit parameter block", dxp, sizeof *dxp}}), 0, 0);
    result = 2119;
  } else {
    DcWork w{static_cast<const uint8_t *>(in), static_cast<const uint8_t *>(in) + inLength,
             static_cast<uint8_t *>(out), static_cast<uint8_t *>(out) + outLength,
             dxp->Hconn, dxp->AppOptions, md->Encoding, md->CodedCharSetId, dxp->Encoding,
             dxp->CodedCharSetId, dxp->CompCode, dxp->Reason, md, dxp};
    const char *f = md->Format;
    bool fillsBlock = true;
    if (format_is(f, "KJADMIN ") || format_is(f, "KJEVENT ") || format_is(f, "KJPCF   ")) {
      result = vwb_admin(w), fillsBlock = false;
    } else if (is_character_format(f)) {
      result = vwb_string(w), fillsBlock = false;
    } else if (format_is(f, "KJTRIG  ")) {
      result = vwb_trigger(w), fillsBlock = false;
    } else if (format_is(f, "KJHLXVS ")) {
      result = vwb_ims_var_string(w), fillsBlock = false;
    } else if (format_is(f, "KJHREF  ")) {
      vwb_reference(w);
    } else if (format_is(f, "KJDEAD  ")) {
      vwb_dead_letter(w);
    } else if (format_is(f, "KJHLX   ")) {
      vwb_ims_header(w);
    } else if (format_is(f, "KJHSAP  ")) {
      vwb_sap_header(w);
    } else if (format_is(f, "KJHRF   ")) {
      vwb_rf_header(w);
    } else if (format_is(f, "KJHRF2  ")) {
      vwb_rf_header_2(w);
    } else {
      result = 2110, fillsBlock = false;
    }
    if (fillsBlock) {
      result = dxp->Reason;
      if (dxp->ExitResponse != KJXDR_OK && result == 0) result = 2119;
    } else if (result != 0 && result != 2079) {
      dxp->ExitResponse = KJXDR_CONVERSION_FAILED;
      dxp->CompCode = 1;
      dxp->Reason = result;
    } else {
      dxp->ExitResponse = KJXDR_OK;
      dxp->CompCode = result == 2079 ? 1 : 0;
      dxp->DataLength = static_cast<int32_t>(w.out - static_cast<uint8_t *>(out));
      dxp->Reason = result;
    }
  }
  xtrFNC_EXIT(KJFN_vwaConvert, static_cast<uint32_t>(result));
  return result;
}

ReturnCode vqiLoadFunction(const char format[8], KJMD *, SubpoolHandle subpool, KJDataConvExit *entry) noexcept {
  xtrFNC_ENTRY(KJFN_vqiLoadFunction);
  *entry = nullptr;
  char name[9] = {};
  for (int i = 0; i < 8 && format[i] != ' ' && format[i] != '\0'; ++i) name[i] = format[i];
  ReturnCode rc = kDcModuleNotFound;
  if (plain_module_name(name) && exit_path_known(subpool)) {
    ModuleEntryPoint found = nullptr;
    void *module = nullptr;
    rc = xcsLoadFunction(name, subpool, &found, &module, xcsLOAD_TYPE_0);
    if (rc == 0) {
      *entry = reinterpret_cast<KJDataConvExit>(reinterpret_cast<void *>(found));
    } else if (rc == 0x00006174) {
      rc = kDcModuleNotFound;
    }
  }
  xtrFNC_EXIT(KJFN_vqiLoadFunction, rc);
  return rc;
}

ReturnCode vqiInvokeExit(KJDataConvExit entry, KJDXP *dxp, KJMD *md, int32_t inLength, void *in, int32_t outLength,
                         void *out) noexcept {
  xtrFNC_ENTRY(KJFN_vqiInvokeExit);
  volatile ReturnCode rc = 0;
  xehRecoveryFrame frame;
  if (sigsetjmp(frame.Env, 1) != 0) {
    char format[9] = {};
    std::memcpy(format, md->Format, 8);
    xcsFFST(kDcComponent, xtrFID_INDEX(KJFN_vqiInvokeExit), 1, kDcExitFaulted, xcsInserts(0, 0, format), nullptr, 0,
            0);
    rc = kDcExitFaulted;
  } else if (ReturnCode prc = xehPushRecovery(&frame); prc != 0) {
    xcsFFSTUnexpectedRC(KJFN_vqiInvokeExit, 2, prc);
    rc = kDcExitFaulted;
  } else {
    entry(dxp, md, inLength, in, outLength, out);
    (void)xehPopRecovery(&frame);
  }
  xtrFNC_EXIT(KJFN_vqiInvokeExit, rc);
  return rc;
}

extern "C" void KJXDX(KJDXP *dxp, KJMD *md, int32_t inLength, void *in, int32_t outLength, void *out) {
  xtrFNC_ENTRY(KJFN_KJXDX);
  const bool accepted = (dxp->AppOptions & kDcAcceptTruncated) != 0;
  const bool sameCcsid = md->CodedCharSetId == dxp->CodedCharSetId;
  const bool sameInteger = (md->Encoding & 0xF) == (dxp->Encoding & 0xF);
  if (dxp->DataLength == 0 || inLength == 0) {
    dxp->ExitResponse = KJXDR_OK;
  } else if (outLength == 0) {
    dxp->CompCode = 1;
    dxp->Reason = accepted ? 2079 : 2120;
    dxp->ExitResponse = accepted ? KJXDR_OK : KJXDR_CONVERSION_FAILED;
  } else if ((is_character_format(md->Format) && sameCcsid) || format_is(md->Format, "        ") ||
             (in_list(md->Format, kCopiedWhenSame, std::size(kCopiedWhenSame)) && sameCcsid && sameInteger)) {
    const int32_t n = inLength < outLength ? inLength : outLength;
    std::memmove(out, in, static_cast<size_t>(n));
    dxp->DataLength = n;
    if (n == inLength) {
      dxp->CompCode = 0, dxp->Reason = 0, dxp->ExitResponse = KJXDR_OK;
    } else {
      dxp->CompCode = 1;
      dxp->Reason = accepted ? 2079 : 2120;
      dxp->ExitResponse = accepted ? KJXDR_OK : KJXDR_CONVERSION_FAILED;
    }
  } else {
    const bool builtIn = dcIsBuiltIn(md->Format);
    int32_t result = builtIn ? vwaConvert(dxp, md, inLength, in, outLength, out) : 0;
    if (!builtIn || result != 0) {
      KJDataConvExit exit = nullptr;
      ReturnCode rc = vqiLoadFunction(md->Format, md, dcConnectionSubpool(dxp->Hconn), &exit);
      if (rc == 0) {
        if (vqiInvokeExit(exit, dxp, md, inLength, in, outLength, out) != 0) {
          dxp->ExitResponse = KJXDR_CONVERSION_FAILED;
          dxp->Reason = 2119;
        }
      } else {
        dxp->ExitResponse = KJXDR_CONVERSION_FAILED;
        if ((rc == kDcModuleNotFound || rc == kDcModuleMissing) && !builtIn)
          dxp->Reason = 2110;
        else
          dxp->Reason = builtIn ? result : 2119;
      }
    }
  }
  xtrFNC_EXIT(KJFN_KJXDX, static_cast<uint32_t>(dxp->Reason));
}
