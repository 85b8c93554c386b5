/*
 * The failure message of a reply (uscConvertBadReturn): the reply's reason
 * chooses a catalogue message, whose inserts are those the processor left in
 * pErrorDetail (the name of an object it did not find, say), else the reason.
 *
 * A lost connection (2009, 2059, 2161, 2162) in the script program ends the
 * run after this command. An unexpected error or a damaged object lists the
 * reply's parameters under its text; a parameter 1013 names the message that
 * explains the failure better and replaces it. The channel commands also put
 * their message into the queue manager's error log.
 *
 * No state, no locks.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "ffst.h"
#include "messages.h"
#include "script_engine.h"
#include "trace.h"

namespace {

using usc::InScriptProgram;
using usc::RunOf;

struct ReasonMessage {
  int32_t first, last;  // the reasons from first to last
  ReturnCode message;
};
constexpr ReasonMessage kReasons[] = {
    {2009, 2009, 0x20008145}, {2035, 2035, 0x20008135}, {2055, 2055, 0x20008143}, {2056, 2056, 0x20008153},
    {2059, 2059, 0x20008146}, {2071, 2071, 0x20008103}, {2085, 2085, 0x20008147}, {2101, 2101, 0x20008149},
    {2161, 2162, 0x20008156}, {2285, 2285, 0x8445},     {3021, 3021, 0x8419},     {3032, 3032, 0x20009546},
    {3034, 3034, 0x20008151}, {3049, 3049, 0x20009541}, {3065, 3065, 0x8420},     {3067, 3067, 0x8549},
    {3069, 3069, 0x8555},     {3086, 3086, 0x20007090}, {3088, 3088, 0x8433},     {3089, 3089, 0x8432},
    {3090, 3090, 0x8442},     {3092, 3092, 0x20009220}, {3093, 3093, 0x20009227}, {4001, 4001, 0x20008150},
    {4002, 4002, 0x20008151}, {4003, 4003, 0x20008138}, {4007, 4007, 0x20008138}, {4004, 4004, 0x20008148},
    {4005, 4005, 0x8425},     {4008, 4008, 0x8424},     {4009, 4009, 0x20009503}, {4012, 4013, 0x20009503},
    {4010, 4010, 0x20009202}, {4011, 4011, 0x20009203}, {4014, 4014, 0x20009206}, {4015, 4015, 0x20009523},
    {4016, 4016, 0x20009208}, {4017, 4017, 0x20009209}, {4019, 4019, 0x20009215}, {4020, 4020, 0x20009217},
    {4024, 4024, 0x20009503}, {4025, 4025, 0x20009507}, {4026, 4026, 0x20009508}, {4027, 4027, 0x20009509},
    {4030, 4030, 0x20009502}, {4031, 4031, 0x20009514}, {4032, 4032, 0x20008227}, {4033, 4033, 0x20009520},
    {4034, 4034, 0x20009524}, {4035, 4035, 0x20009525}, {4036, 4036, 0x20009530}, {4037, 4037, 0x20009531},
    {4038, 4038, 0x20009534}, {4039, 4039, 0x20009535}, {4042, 4042, 0x20008226}, {4044, 4045, 0x8424},
    {4047, 4047, 0x8424},     {4062, 4062, 0x8424},     {4048, 4051, 0x8429},     {4052, 4052, 0x20008202},
    {4053, 4053, 0x20008204}, {4054, 4054, 0x20008205}, {4055, 4055, 0x20008206}, {4056, 4056, 0x20008207},
    {4057, 4057, 0x20008208}, {4058, 4058, 0x20008209}, {4059, 4059, 0x20008210}, {4061, 4061, 0x20008214},
    {4063, 4063, 0x20009532}, {4064, 4064, 0x10009533}, {4065, 4065, 0x20009536}, {4068, 4068, 0x8423},
    {4087, 4087, 0x20008211},
};
// Reasons that are message codes themselves.
constexpr ReturnCode kPassedOn[] = {0x8434, 0x20006026};

constexpr ReturnCode kDamaged = 0x20008149;     // AKJ8149(E)
constexpr int32_t kErrorIdentifier = 1013;      // names the message of the failure
constexpr int32_t kStatusNotFound = 3065;

// Messages of the channel commands that go to the error log too, but these.
constexpr ReturnCode kNotLogged[] = {0x8420, 0x20008227, 0x20008151};
constexpr ReturnCode kNotFound = 0x20008147;
constexpr int32_t kInquireChannel = 25;

ReturnCode message_of(int32_t reason) noexcept {
  for (const ReasonMessage &r : kReasons)
    if (reason >= r.first && reason <= r.last) return r.message;
  for (ReturnCode m : kPassedOn)
    if (static_cast<ReturnCode>(reason) == m) return m;
  return usc::kUnexpected;
}

bool is_connection_lost(int32_t reason) noexcept {
  return reason == KJRC_CONNECTION_BROKEN || reason == KJRC_Q_MGR_NOT_AVAILABLE || reason == KJRC_Q_MGR_QUIESCING ||
         reason == KJRC_Q_MGR_STOPPING;
}

bool is_channel_command(int32_t command) noexcept {
  return (command >= 21 && command <= 31) || command == 39;
}

// The parameters of the reply under its text; a 1013 names the message instead.
void add_parameters(const KJCFH *reply, std::string &text, ReturnCode *message, const MessageInserts &inserts,
                    int32_t style) noexcept {
  usc::ForEachParameter(reply, [&](const usc::ReplyParameter &r) {
    const char *p = r.at;
    char line[320];
    if (r.type == KJCFT_INTEGER) {
      const int32_t value = usc::WordAt(p + 12);
      if (r.parameter == kErrorIdentifier) {
        *message = static_cast<ReturnCode>(value);
        char replaced[uscMESSAGE_SIZE];
        replaced[0] = '\0';
        uscGetMessage(*message, &inserts, style, replaced);
        text = replaced;
        return;
      }
      std::snprintf(line, sizeof line, "%s[%ld, %ld]", "\n   ", static_cast<long>(r.parameter), static_cast<long>(value));
      text += line;
    } else if (r.type == KJCFT_STRING && r.strucLength >= KJCFST_STRUC_LENGTH_FIXED) {
      int32_t length = usc::WordAt(p + 16);
      if (length < 0 || length > r.strucLength - KJCFST_STRUC_LENGTH_FIXED)
        length = r.strucLength - KJCFST_STRUC_LENGTH_FIXED;
      while (length > 0 && p[KJCFST_STRUC_LENGTH_FIXED + length - 1] == ' ') --length;
      if (length > 256) length = 256;
      const std::string value(p + KJCFST_STRUC_LENGTH_FIXED, static_cast<size_t>(length));
      std::snprintf(line, sizeof line, "%s[%ld, %s]", "\n   ", static_cast<long>(r.parameter), value.c_str());
      text += line;
    }
  });
}

}  // namespace

extern "C" void uscConvertBadReturn(PcfCommandContext *context, char *text) noexcept {
  xtrFNC_ENTRY(KJFN_uscConvertBadReturn);
  const KJCFH *reply = reinterpret_cast<const KJCFH *>(context->pReplyBuffer);
  const int32_t reason = reply->Reason;
  ReturnCode message = message_of(reason);
  const int32_t style = usc::IdentifiedStyle(context);

  // The detail's texts are counted: they get their terminators here.
  std::string texts[3];
  MessageInserts inserts = xcsInserts(static_cast<uint32_t>(reason));
  if (const ErrorInsertRecord *d = context->pErrorDetail; d != nullptr) {
    texts[0].assign(d->Text1, d->Length1);
    texts[1].assign(d->Text2, d->Length2);
    texts[2].assign(d->Text3, d->Length3);
    inserts = xcsInserts(static_cast<uint32_t>(d->Number1), static_cast<uint32_t>(d->Number2), texts[0].c_str(),
                         texts[1].c_str(), texts[2].c_str());
    if (reason == kStatusNotFound) inserts.Arith1 = static_cast<uint32_t>(reason);
  }

  if (InScriptProgram(context) && is_connection_lost(reason)) RunOf(context)->ContinueFlag = 0;

  char first[uscMESSAGE_SIZE];
  first[0] = '\0';
  uscGetMessage(message, &inserts, style, first);
  std::string shown = first;
  if (message == usc::kUnexpected || message == kDamaged) {
    if (!shown.empty() && shown.back() == '\n') shown.pop_back();
    add_parameters(reply, shown, &message, inserts, style);
    if (shown.empty() || shown.back() != '\n') shown += '\n';
  }

  const bool excepted = message == kNotLogged[0] || message == kNotLogged[1] || message == kNotLogged[2] ||
                        (reply->Command == kInquireChannel && message == kNotFound);
  if (is_channel_command(reply->Command) && !excepted) {
    SubpoolHandle subpool{};
    int32_t compCode = 0, queryReason = 0;
    lpiQueryHpool(context->hConn, &subpool, &compCode, &queryReason);
    if (compCode == KJCC_OK) xcsDisplayMessageForSubpool(subpool, message, inserts, xcsDEST_ERRLOG_10);
  }

  const size_t n = shown.size() < uscBUFFER_SIZE - 1 ? shown.size() : uscBUFFER_SIZE - 1;
  std::memcpy(text, shown.data(), n);
  text[n] = '\0';
  xtrFNC_EXIT(KJFN_uscConvertBadReturn, message);
}
