/*
 * Field helpers of channel definitions (definition_fields.h): the default and
 * template definitions, padding, stripping, the exit lists made from the single
 * exits of old records, masking of credentials, and the KJSERVER definition.
 * No state, no locks; nothing survives a crash.
 */
#include "definition_fields.h"

#include <cstdlib>
#include <cstring>

#include "kjm_rc.h"

namespace {

constexpr uint8_t kEntryEnd = 0x02;
constexpr uint8_t kListEnd = 0x01;

// Every character field of a definition, for the template's blanks.
template <typename F>
void each_text(ChannelDefinitionRecord *d, F f) {
  f(d->ChannelName, sizeof d->ChannelName);
  f(d->Description, sizeof d->Description);
  f(d->QMgrName, sizeof d->QMgrName);
  f(d->XmitQName, sizeof d->XmitQName);
  f(d->ShortConnectionName, sizeof d->ShortConnectionName);
  f(d->MCAName, sizeof d->MCAName);
  f(d->ModeName, sizeof d->ModeName);
  f(d->TpName, sizeof d->TpName);
  f(d->SecurityExit, sizeof d->SecurityExit);
  f(d->MsgExit, 3 * sizeof d->MsgExit);
  f(d->SecurityUserData, sizeof d->SecurityUserData);
  f(d->MsgUserData, 3 * sizeof d->MsgUserData);
  f(d->UserIdentifier, sizeof d->UserIdentifier + sizeof d->Password + sizeof d->MCAUserIdentifier);
  f(d->ConnectionName, sizeof d->ConnectionName);
  f(d->RemoteUserIdentifier, sizeof d->RemoteUserIdentifier + sizeof d->RemotePassword);
  f(d->MsgRetryExit, sizeof d->MsgRetryExit + sizeof d->MsgRetryUserData);
  f(d->ClusterName, sizeof d->ClusterName);
  f(d->LongMCAUserIdentifier, sizeof d->LongMCAUserIdentifier);
}

}  // namespace

extern "C" void rriDefaultDefinition(ChannelDefinitionRecord *d) noexcept {
  std::memset(d, 0, sizeof *d);
  d->Version = 6;
  d->ChannelType = rrxCT_SENDER;
  d->TransportType = 1;
  d->BatchSize = 50;
  d->DiscInterval = 6000;
  d->ShortRetryCount = 10;
  d->ShortRetryInterval = 60;
  d->LongRetryCount = 999999999;
  d->LongRetryInterval = 1200;
  d->SeqNumberWrap = 999999999;
  d->MaxMsgLength = 4194304;
  d->PutAuthority = 1;
  d->DataConversion = 0;
  d->MCAType = 1;
  d->MsgRetryCount = 10;
  d->MsgRetryInterval = 1000;
  d->HeartbeatInterval = 300;
  d->BatchInterval = 0;
  d->NonPersistentMsgSpeed = 2;
  d->StrucLength = rrxKJCD_LENGTH_V6;
  d->ExitNameLength = 128;
  d->ExitDataLength = 32;
}

extern "C" void rriTemplateDefinition(ChannelDefinitionRecord *d) noexcept {
  rriDefaultDefinition(d);
  d->TransportType = 2;
  d->ChannelType = 0;
  each_text(d, [](char *p, size_t n) { std::memset(p, ' ', n); });
  d->ExitListsLength = 6;
  std::memset(d->ExitLists, kListEnd, 6);
}

extern "C" void rriMaskCredentials(ChannelDefinitionRecord *copy) noexcept {
  std::memset(copy->UserIdentifier, '*', sizeof copy->UserIdentifier + sizeof copy->Password);
  std::memset(copy->RemoteUserIdentifier, '*', sizeof copy->RemoteUserIdentifier + sizeof copy->RemotePassword);
}

extern "C" void rriPad(char *field, size_t length, const char *text, size_t max) noexcept {
  size_t n = text == nullptr ? 0 : strnlen(text, max < length ? max : length);
  if (n > 0) std::memcpy(field, text, n);
  std::memset(field + n, ' ', length - n);
}

extern "C" int rriBlank(const char *field, size_t length) noexcept {
  for (size_t i = 0; i < length; ++i)
    if (field[i] != ' ' && field[i] != '\0') return 0;
  return 1;
}

extern "C" int32_t rriStrip(char *field, int32_t length) noexcept {
  while (length > 0 && (field[length - 1] == ' ' || field[length - 1] == '\0')) field[--length] = '\0';
  return length;
}

extern "C" void rriSetLongMCAUserId(ChannelDefinitionRecord *d) noexcept {
  std::memset(d->LongMCAUserIdentifier, ' ', sizeof d->LongMCAUserIdentifier);
  int32_t n = static_cast<int32_t>(sizeof d->MCAUserIdentifier);
  while (n > 0 && (d->MCAUserIdentifier[n - 1] == ' ' || d->MCAUserIdentifier[n - 1] == '\0')) --n;
  std::memcpy(d->LongMCAUserIdentifier, d->MCAUserIdentifier, static_cast<size_t>(n));
  d->LongMCAUserIdLength = n;
}

namespace {

// The six single fields in list order: message exit, its data, send exit, its data, receive exit, its data.
struct Single {
  char *field;
  int32_t length;
};
void singles(ChannelDefinitionRecord *d, Single out[6]) {
  out[0] = {d->MsgExit, 128};
  out[1] = {d->MsgUserData, 32};
  out[2] = {d->SendExit, 128};
  out[3] = {d->SendUserData, 32};
  out[4] = {d->ReceiveExit, 128};
  out[5] = {d->ReceiveUserData, 32};
}

}  // namespace

extern "C" int32_t rriSingleExitsLength(ChannelDefinitionRecord *d) noexcept {
  Single s[6];
  singles(d, s);
  int32_t total = 0;
  for (const Single &f : s) total += rriStrip(f.field, f.length);
  return total;
}

extern "C" int32_t rriSingleExitsToLists(ChannelDefinitionRecord *d) noexcept {
  Single s[6];
  singles(d, s);
  uint8_t *out = d->ExitLists;
  for (const Single &f : s) {
    int32_t n = rriStrip(f.field, f.length);
    if (n > 0) {
      std::memcpy(out, f.field, static_cast<size_t>(n));
      out += n;
      *out++ = kEntryEnd;
    }
    *out++ = kListEnd;
  }
  return static_cast<int32_t>(out - d->ExitLists);
}

extern "C" ReturnCode rriServerDefinition(uint16_t *length, void *buffer, ChannelWorkArea *wa) noexcept {
  ChannelDefinitionRecord d;
  rriDefaultDefinition(&d);
  d.ChannelType = rrxCT_CLNTCONN;
  d.QMgrName[0] = '*';
  d.HeartbeatInterval = 1;
  const char *value = getenv("KJSERVER");
  if (value == nullptr) return rrcE_NOT_FOUND;
  char text[100];
  std::strncpy(text, value, 99);
  text[99] = '\0';
  char *slash = std::strchr(text, '/');
  char *second = slash != nullptr ? std::strchr(slash + 1, '/') : nullptr;
  if (second == nullptr) {
    rrxError(&wa->Error, rrcE_INVALID_KJSERVER, 0, 0, -1, text, 0, nullptr, 0, nullptr);
    return rrcE_INVALID_KJSERVER;
  }
  *slash = *second = '\0';
  const char *transport = slash + 1;
  if (std::strcmp(transport, "TCP") == 0) {
    d.TransportType = 2;
  } else if (std::strcmp(transport, "LU62") == 0) {
    d.TransportType = 1;
  } else {
    rrxError(&wa->Error, rrcE_UNRECOGNISED_PROTOCOL, 0, 0, -1, transport, 0, nullptr, 0, nullptr);
    return rrcE_UNRECOGNISED_PROTOCOL;
  }
  rriPad(d.ChannelName, sizeof d.ChannelName, text, sizeof d.ChannelName);
  rriPad(d.ConnectionName, sizeof d.ConnectionName, second + 1, sizeof d.ConnectionName);
  const uint16_t capacity = *length;
  *length = sizeof d;
  if (capacity < sizeof d) {
    std::memcpy(buffer, &d, capacity);
    return rrcW_TRUNCATED;
  }
  std::memcpy(buffer, &d, sizeof d);
  return 0;
}
