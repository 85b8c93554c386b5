/*
 * Channel events (channel_events.h): the event message built in the command
 * format and put on SYSTEM.ADMIN.CHANNEL.EVENT, the trimmed length of a
 * padded field, and the public reason of an internal channel code.
 *
 * Records: none owned; the message is built in a local buffer. Locks: none.
 * Crash: an event is put outside syncpoint in one call, so it is either on
 * the queue whole or not at all.
 */
#include "events/channel_events.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "conversations/conversations.h"
#include "ffst.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "kjmc.h"
#include "kjmcf.h"
#include "session/channel_session.h"
#include "trace.h"

namespace {

constexpr uint16_t kComponent = 20;
constexpr int32_t kQMgrName = 2015;
constexpr int32_t kChannelName = 3501;
constexpr int32_t kXmitQName = 3505;
constexpr int32_t kConnectionName = 3506;
constexpr int32_t kReasonQualifier = 1020;
constexpr int32_t kErrorIdentifier = 1013;
constexpr int32_t kAuxErrorData1 = 1070;
constexpr int32_t kAuxErrorData2 = 1071;
constexpr int32_t kConversionReason = 1072;
constexpr int32_t kChannelType = 1511;
constexpr int32_t kErrorText1 = 3026;
constexpr int32_t kErrorText2 = 3027;
constexpr int32_t kErrorText3 = 3028;
constexpr int32_t kFormatName = 3533;

// The largest message: the header, the four names and the stop event's six error parameters.
constexpr size_t kBodyMax = KJCFH_STRUC_LENGTH + 4 * KJCFST_STRUC_LENGTH_FIXED + 48 + 20 + 48 + 264 +
                            4 * KJCFIN_STRUC_LENGTH + 3 * (KJCFST_STRUC_LENGTH_FIXED + rrxERROR_TEXT_MAX + 1) + 64;

struct ReasonRow {
  uint32_t First;
  uint32_t Last;
  int32_t Reason;  // of First; the rows of a range count up from it
};

constexpr ReasonRow kReasons[] = {
    {0x10009533, 0x10009533, 4064}, {0x10809904, 0x10809904, 4043},
    {0x20009201, 0x20009209, 4009}, {0x20009211, 0x20009211, 4018}, {0x20009215, 0x20009215, 4019},
    {0x20009217, 0x20009217, 4020}, {0x20009403, 0x20009403, 4085}, {0x20009502, 0x20009502, 3034},
    {0x20009503, 0x20009503, 4024}, {0x20009507, 0x20009507, 4025}, {0x20009508, 0x20009508, 4026},
    {0x20009509, 0x20009509, 4027}, {0x20009510, 0x20009510, 4028}, {0x20009511, 0x20009511, 4029},
    {0x20009512, 0x20009512, 4030}, {0x20009514, 0x20009514, 4031}, {0x20009519, 0x20009519, 4032},
    {0x20009520, 0x20009520, 4033}, {0x20009524, 0x20009524, 4034},
    {0x20009525, 0x20009525, 4035}, {0x20009530, 0x20009530, 4036}, {0x20009531, 0x20009531, 4037},
    {0x20009532, 0x20009532, 4063}, {0x20009534, 0x20009534, 4038}, {0x20009535, 0x20009535, 4039},
    {0x20009536, 0x20009536, 4065}, {0x20009540, 0x20009540, 4040}, {0x20009541, 0x20009541, 3049},
    {0x20809901, 0x20809901, 4032}, {0x20809903, 0x20809903, 4042},
};
// The code the queue manager's own layer returns is already public.
constexpr uint32_t kPassedThrough = 0x20006026;

constexpr bool ordered_and_apart() {
  for (size_t i = 0; i < std::size(kReasons); ++i) {
    if (kReasons[i].First > kReasons[i].Last) return false;
    if (i > 0 && kReasons[i - 1].Last >= kReasons[i].First) return false;
  }
  return true;
}
static_assert(ordered_and_apart(), "one row per internal code, in code order");

bool known_event(int32_t event) {
  switch (event) {
    case rrxEV_AUTO_DEFINED:
    case rrxEV_AUTO_DEFINE_FAILED:
    case rrxEV_STOPPED_BY_USER:
    case rrxEV_STARTED:
    case rrxEV_STOPPED:
    case rrxEV_CONVERSION_ERROR:
    case rrxEV_ACTIVATED:
    case rrxEV_NOT_ACTIVATED:
      return true;
    default:
      return false;
  }
}

// The event message under construction: the header, then parameters appended in order.
class EventBody {
 public:
  explicit EventBody(int32_t event, int32_t compCode) {
    std::memset(bytes_, 0, sizeof bytes_);
    header_ = KJCFH{KJCFT_EVENT, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1, rrxCMD_CHANNEL_EVENT, 1, KJCFC_LAST,
                    compCode, event, 0};
    used_ = KJCFH_STRUC_LENGTH;
  }
  void String(int32_t parameter, const char *text, int32_t length) {
    const int32_t structLength = KJCFST_LENGTH(length);
    if (used_ + static_cast<size_t>(structLength) > sizeof bytes_) return;
    const int32_t fixed[5] = {KJCFT_STRING, structLength, parameter, 0, length};
    static_assert(sizeof fixed == KJCFST_STRUC_LENGTH_FIXED, "the fixed part of a string parameter");
    std::memcpy(bytes_ + used_, fixed, sizeof fixed);
    if (length > 0) std::memcpy(bytes_ + used_ + KJCFST_STRUC_LENGTH_FIXED, text, static_cast<size_t>(length));
    used_ += static_cast<size_t>(structLength);
    ++header_.ParameterCount;
  }
  // A blank-padded field, carried without its trailing blanks.
  void Padded(int32_t parameter, const char *field, int32_t width) { String(parameter, field, GetLen(width, field)); }
  void Integer(int32_t parameter, int32_t value) {
    if (used_ + KJCFIN_STRUC_LENGTH > sizeof bytes_) return;
    const KJCFIN in{KJCFT_INTEGER, KJCFIN_STRUC_LENGTH, parameter, value};
    std::memcpy(bytes_ + used_, &in, sizeof in);
    used_ += sizeof in;
    ++header_.ParameterCount;
  }
  void *Data() {
    std::memcpy(bytes_, &header_, sizeof header_);
    return bytes_;
  }
  int32_t Length() const { return static_cast<int32_t>(used_); }

 private:
  alignas(4) unsigned char bytes_[kBodyMax];
  KJCFH header_{};
  size_t used_ = 0;
};

ReturnCode fail(ChannelWorkArea *wa, ReturnCode rc, int32_t reason) {
  rrxError(&wa->Error, rc, reason, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  return rc;
}

// The queue manager's own name into the work area, when it is still blank.
ReturnCode inquire_qmgr_name(ChannelWorkArea *wa) {
  KJOD od = KJOD_DEFAULT;
  od.ObjectType = KJOT_Q_MGR;
  KJHOBJ qmgr = 0;
  int32_t cc = 0, rs = 0;
  KJOPEN(wa->Hconn, &od, KJOO_INQUIRE, &qmgr, &cc, &rs);
  if (cc == KJCC_FAILED) return fail(wa, rrcE_KJOPEN_FAILED, rs);
  int32_t selector = KJCA_Q_MGR_NAME;
  char name[48];
  KJINQ(wa->Hconn, qmgr, 1, &selector, 0, nullptr, sizeof name, name, &cc, &rs);
  ReturnCode rc = 0;
  if (cc == KJCC_FAILED)
    rc = fail(wa, rrcE_KJINC_FAILED, rs);
  else
    std::memcpy(wa->QMgrName, name, sizeof name);
  int32_t ccClose = 0, rsClose = 0;
  KJCLOSE(wa->Hconn, &qmgr, KJCO_NONE, &ccClose, &rsClose);
  return rc;
}

int32_t qualifier_of(int32_t given, const ChannelStatusEntry *entry, const ChannelWorkArea *wa) {
  if (given != 0) return given;
  const uint8_t state = entry != nullptr ? entry->Status.State : rrxCS_INACTIVE;
  if (state == rrxCS_RETRYING) return rrxRQ_STOPPED_RETRY;
  if (state == rrxCS_STOPPED) return rrxRQ_STOPPED_DISABLED;
  const uint32_t klass = rrxCLASS(wa->Error.Code);
  return klass == 0x20 || klass == 0x40 ? rrxRQ_STOPPED_ERROR : rrxRQ_STOPPED_OK;
}

}  // namespace

extern "C" int32_t GetLen(int32_t length, const char *field) noexcept {
  while (length > 0 && field[length - 1] == ' ') --length;
  return length < 0 ? 0 : length;
}

extern "C" int32_t MapChannelReason(uint32_t code) noexcept {
  if (code == kPassedThrough) return static_cast<int32_t>(code);
  for (const ReasonRow &r : kReasons)
    if (code >= r.First && code <= r.Last) return r.Reason + static_cast<int32_t>(code - r.First);
  return KJRC_UNEXPECTED_ERROR;
}

extern "C" ReturnCode rriEvent(int32_t event, int32_t value, const char channelName[20], const char *format,
                               ChannelWorkArea *wa, const ChannelStatusEntry *entry) noexcept {
  xtrFNC_ENTRY(KJFN_rriEvent);
  ReturnCode rc = 0;
  if (event == rrxEV_STOPPED_BY_USER && std::getenv("KJCHLEV50") != nullptr) event = rrxEV_STOPPED;
  if (!known_event(event)) {
    xcsFFST(kComponent, xtrFID_INDEX(KJFN_rriEvent), 1, rrcE_BAD_PARAMETER,
            xcsInserts(static_cast<uint32_t>(event), 0, "Unknown channel event"), nullptr, 0, 0);
    rc = rrcE_BAD_PARAMETER;
  } else if (wa->Hconn != -1) {
    if (wa->QMgrName[0] == ' ') rc = inquire_qmgr_name(wa);
    if (rc == 0) {
      const uint32_t recorded = wa->Error.Code;
      const uint32_t klass = rrxCLASS(recorded);
      const int32_t compCode = klass == 0x10 ? KJCC_WARNING : (klass == 0x20 || klass == 0x40) ? KJCC_FAILED : KJCC_OK;
      EventBody body(event, compCode);
      body.Padded(kQMgrName, wa->QMgrName, 48);
      body.Padded(kChannelName, channelName, 20);
      if (entry != nullptr) {
        const ChannelDefinitionRecord &d = entry->Status.Definition;
        if (d.XmitQName[0] != ' ') body.Padded(kXmitQName, d.XmitQName, sizeof d.XmitQName);
        if (d.ConnectionName[0] != ' ') body.Padded(kConnectionName, d.ConnectionName, sizeof d.ConnectionName);
      }
      const ChannelErrorRecord &e = wa->Error;
      switch (event) {
        case rrxEV_STOPPED_BY_USER:
          body.Integer(kReasonQualifier, qualifier_of(value, entry, wa));
          break;
        case rrxEV_STOPPED:
          body.Integer(kReasonQualifier, qualifier_of(value, entry, wa));
          body.Integer(kErrorIdentifier, static_cast<int32_t>(recorded));
          body.Integer(kAuxErrorData1, e.Number1);
          body.Integer(kAuxErrorData2, e.Number2);
          body.String(kErrorText1, e.Text1, e.Text1Length);
          body.String(kErrorText2, e.Text2, e.Text2Length);
          body.String(kErrorText3, e.Text3, e.Text3Length);
          break;
        case rrxEV_CONVERSION_ERROR:
          body.Integer(kConversionReason, value);
          body.Padded(kFormatName, format != nullptr ? format : "        ", 8);
          break;
        case rrxEV_AUTO_DEFINED:
        case rrxEV_AUTO_DEFINE_FAILED: {
          if (event == rrxEV_AUTO_DEFINE_FAILED) {
            body.Integer(kErrorIdentifier, MapChannelReason(recorded));
            if (recorded == rrcE_CHAD_SUPPRESSED_BY_EXIT) body.Integer(kAuxErrorData1, e.Number1);
          }
          body.Integer(kChannelType, value);
          const Conversation *conv = wa->Session != nullptr ? wa->Session->Conv : nullptr;
          if (conv != nullptr)
            body.Padded(kConnectionName, conv->PartnerAddress,
                        static_cast<int32_t>(strnlen(conv->PartnerAddress, ccxCONNECTION_NAME_LENGTH)));
          break;
        }
        default:
          break;
      }
      KJOD od = KJOD_DEFAULT;
      std::memset(od.ObjectName, ' ', sizeof od.ObjectName);
      std::memcpy(od.ObjectName, rrxEVENT_QUEUE, sizeof rrxEVENT_QUEUE - 1);
      std::memset(od.ObjectQMgrName, ' ', sizeof od.ObjectQMgrName);
      KJMD md = KJMD_DEFAULT;
      md.Encoding = KJCF_ENCODING_NATIVE;
      md.CodedCharSetId = 0;
      std::memcpy(md.Format, KJFMT_EVENT, sizeof md.Format);
      KJPMO pmo = KJPMO_DEFAULT;
      pmo.Options = KJPMO_NO_SYNCPOINT;
      int32_t cc = 0, rs = 0;
      KJPUT1(wa->Hconn, &od, &md, &pmo, body.Length(), body.Data(), &cc, &rs);
      if (cc == KJCC_FAILED) rc = static_cast<ReturnCode>(rs);
    }
  }
  xtrFNC_EXIT(KJFN_rriEvent, rc);
  return rc;
}
