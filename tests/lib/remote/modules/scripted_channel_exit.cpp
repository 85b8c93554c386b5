// A channel exit that does what its exit data says, for the framework's tests.
// The exit data holds blank-separated settings for the initialisation call:
//   i=<n> Response   s=<n> SecondaryResponse   p=<n> ProtocolLevel
//   u=<text> the 12-character agent user   l=<text> the long agent user
// and t=<n> the Response of the termination call. Data calls (segments,
// messages, retries) take
//   r=<n> Response   q=<n> SecondaryResponse   f=<n> Feedback   v=<n> retry interval
//   b=<n> data of n bytes in the exit's own buffer (the data, then 'X')
//   n=<n> the data length   m=<c> the last byte of the data becomes c
//   w=<text> the data becomes text (security exits)   e=<n> Response to a security message
// The UserArea, which the framework keeps between calls, counts the calls: [0]
// initialisation, [1] termination, [5] data calls; [2] and [3] hold ExitNumber
// and ExitKind of the last call, [4] the first character of the definition's
// single-exit user data field at initialisation, [6] the reason and [7] the
// Feedback it found of the last data call, [8..11] its HeaderLength and
// [12..15] its MsgRetryCount (for a security exit: the data length it got).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "exits/channel_exits.h"

namespace {

void apply_init(KJCXP *p, ChannelDefinitionRecord *d) {
  char data[33];
  std::memcpy(data, p->ExitData, 32);
  data[32] = '\0';
  for (char *token = std::strtok(data, " "); token != nullptr; token = std::strtok(nullptr, " ")) {
    if (std::strlen(token) < 2 || token[1] != '=') continue;
    const char *value = token + 2;
    switch (token[0]) {
      case 'i': p->Response = static_cast<int32_t>(std::strtol(value, nullptr, 0)); break;
      case 's': p->SecondaryResponse = static_cast<int32_t>(std::strtol(value, nullptr, 0)); break;
      case 'p': p->ProtocolLevel = static_cast<int32_t>(std::strtol(value, nullptr, 0)); break;
      case 'u':
        std::memset(d->MCAUserIdentifier, ' ', sizeof d->MCAUserIdentifier);
        std::memcpy(d->MCAUserIdentifier, value, std::strlen(value));
        break;
      case 'l':
        std::memset(d->LongMCAUserIdentifier, ' ', sizeof d->LongMCAUserIdentifier);
        std::memcpy(d->LongMCAUserIdentifier, value, std::strlen(value));
        d->LongMCAUserIdLength = static_cast<int32_t>(std::strlen(value));
        break;
      default: break;
    }
  }
}

long setting(const char data[33], char key, long otherwise) {
  for (const char *at = data; (at = std::strchr(at, key)) != nullptr; ++at)
    if ((at == data || at[-1] == ' ') && at[1] == '=') return std::strtol(at + 2, nullptr, 0);
  return otherwise;
}

void apply_data(KJCXP *p, int32_t *dataLength, void *agentBuffer, int32_t *exitBufferLength,
                void **exitBufferAddress) {
  ++p->UserArea[5];
  p->UserArea[6] = static_cast<uint8_t>(p->ExitReason);
  p->UserArea[7] = static_cast<uint8_t>(p->Feedback);
  std::memcpy(p->UserArea + 8, &p->HeaderLength, 4);
  const bool security = p->ExitKind == rrxEXIT_SECURITY;
  std::memcpy(p->UserArea + 12, security ? dataLength : &p->MsgRetryCount, 4);
  char data[33];
  std::memcpy(data, p->ExitData, 32);
  data[32] = '\0';
  p->Response = static_cast<int32_t>(p->ExitReason == rrxXR_SEC_MSG ? setting(data, 'e', 0) : setting(data, 'r', 0));
  p->SecondaryResponse = static_cast<int32_t>(setting(data, 'q', 0));
  p->Feedback = static_cast<int32_t>(setting(data, 'f', p->Feedback));
  p->MsgRetryInterval = static_cast<int32_t>(setting(data, 'v', p->MsgRetryInterval));
  uint8_t *at = static_cast<uint8_t *>(agentBuffer);
  const long own = setting(data, 'b', 0);
  if (own > 0) {
    if (*exitBufferAddress == nullptr) {
      *exitBufferAddress = std::malloc(static_cast<size_t>(own));
      *exitBufferLength = static_cast<int32_t>(own);
    }
    auto *mine = static_cast<uint8_t *>(*exitBufferAddress);
    const size_t kept = static_cast<size_t>(*dataLength < own ? *dataLength : own);
    if (kept > 0) std::memmove(mine, agentBuffer, kept);
    std::memset(mine + kept, 'X', static_cast<size_t>(own) - kept);
    *dataLength = static_cast<int32_t>(own);
    at = mine;
  }
  *dataLength = static_cast<int32_t>(setting(data, 'n', *dataLength));
  const char *text = std::strstr(data, "w=");
  if (text != nullptr && agentBuffer != nullptr) {
    const size_t n = std::strcspn(text + 2, " ");
    std::memcpy(agentBuffer, text + 2, n);
    *dataLength = static_cast<int32_t>(n);
  }
  const char *mark = std::strstr(data, "m=");
  if (mark != nullptr && at != nullptr && *dataLength > 0) at[*dataLength - 1] = static_cast<uint8_t>(mark[2]);
}

int32_t term_response(const KJCXP *p) {
  char data[33];
  std::memcpy(data, p->ExitData, 32);
  data[32] = '\0';
  const char *t = std::strstr(data, "t=");
  return t != nullptr ? static_cast<int32_t>(std::strtol(t + 2, nullptr, 0)) : 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void *KJStart(void) { return nullptr; }

__attribute__((visibility("default"))) void ScriptedExit(KJCXP *p, ChannelDefinitionRecord *d, int32_t *dataLength,
                                                         int32_t *, void *agentBuffer, int32_t *exitBufferLength,
                                                         void **exitBufferAddress) {
  p->UserArea[2] = static_cast<uint8_t>(p->ExitNumber);
  p->UserArea[3] = static_cast<uint8_t>(p->ExitKind);
  if (p->ExitReason == rrxXR_INIT) {
    ++p->UserArea[0];
    const char *field = p->ExitKind == rrxEXIT_SEND ? d->SendUserData
                        : p->ExitKind == rrxEXIT_MESSAGE ? d->MsgUserData
                                                          : d->ReceiveUserData;
    p->UserArea[4] = static_cast<uint8_t>(field[0]);
    apply_init(p, d);
  } else if (p->ExitReason == rrxXR_TERM) {
    ++p->UserArea[1];
    p->Response = term_response(p);
    std::free(*exitBufferAddress);
    *exitBufferAddress = nullptr;
    *exitBufferLength = 0;
  } else {
    apply_data(p, dataLength, agentBuffer, exitBufferLength, exitBufferAddress);
  }
}

}  // extern "C"

// Auto-definition exits, one behaviour each. Every one counts its calls in the
// UserArea as above ([0] initialisation, [1] termination, [5] definitions) and
// keeps the reason of the last definition call in [6].
namespace {

bool count_chad(KJCXP *p) {
  if (p->ExitReason == rrxXR_INIT) {
    ++p->UserArea[0];
    return false;
  }
  if (p->ExitReason == rrxXR_TERM) {
    ++p->UserArea[1];
    return false;
  }
  ++p->UserArea[5];
  p->UserArea[6] = static_cast<uint8_t>(p->ExitReason);
  return true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void ChadKeep(KJCXP *p, ChannelDefinitionRecord *) { count_chad(p); }

__attribute__((visibility("default"))) void ChadRefuse(KJCXP *p, ChannelDefinitionRecord *d) {
  if (!count_chad(p)) return;
  std::memcpy(d->Description, "refused but scribbled on", 24);
  p->Response = -1;
}

// Changes what identifies the definition, and more.
__attribute__((visibility("default"))) void ChadChange(KJCXP *p, ChannelDefinitionRecord *d) {
  if (!count_chad(p)) return;
  std::memcpy(d->ChannelName, "RENAMED             ", 20);
  d->ChannelType = 1;
  d->Version = 2;
  std::memset(d->Description, ' ', sizeof d->Description);
  std::memcpy(d->Description, "changed by the exit", 19);
  d->BatchSize = 7;
}

// A batch size no receiver may have.
__attribute__((visibility("default"))) void ChadInvalid(KJCXP *p, ChannelDefinitionRecord *d) {
  if (!count_chad(p)) return;
  d->BatchSize = 0;
}

// Two send exits in place of the lists the definition had, names padded with blanks.
__attribute__((visibility("default"))) void ChadAddSend(KJCXP *p, ChannelDefinitionRecord *d) {
  if (!count_chad(p)) return;
  static const char kText[] = "\x01\x01libs(one)   \x02libs(two)\x02\x01one data  \x02\x02\x01\x01\x01";
  std::memcpy(d->ExitLists, kText, sizeof kText - 1);
  d->ExitListsLength = static_cast<int32_t>(sizeof kText - 1);
}

}  // extern "C"

// Exits for channels between real queue managers. Each appends one line per
// event to the file named by KJM_TEST_EXIT_TRACE ("<exit data> <event>"), so
// that the exits of both ends write one trace in the order things happened.
namespace {

void trace(const KJCXP *p, const std::string &event) {
  const char *file = std::getenv("KJM_TEST_EXIT_TRACE");
  if (file == nullptr) return;
  std::string line(p->ExitData, sizeof p->ExitData);
  line.erase(line.find_last_not_of(' ') + 1);
  line += " " + event + "\n";
  const int fd = open(file, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

// The exit data's first word.
std::string word(const KJCXP *p) {
  std::string w(p->ExitData, sizeof p->ExitData);
  return w.substr(0, w.find(' '));
}

}  // namespace

extern "C" {

// A security exit that sends its word once and takes the partner's: the starting side asks for the
// reply (-3), the other answers with its own word (-4), and whoever has sent already ends it (0).
__attribute__((visibility("default"))) void SecurityPair(KJCXP *p, ChannelDefinitionRecord *, int32_t *dataLength,
                                                         int32_t *agentBufferLength, void *agentBuffer, int32_t *,
                                                         void **) {
  if (p->ExitReason == rrxXR_INIT || p->ExitReason == rrxXR_TERM) return;
  if (p->ExitReason == rrxXR_SEC_MSG)
    trace(p, "got " + std::string(static_cast<const char *>(agentBuffer), static_cast<size_t>(std::max(*dataLength, 0))));
  const std::string mine = word(p);
  if (p->UserArea[0] != 0 || static_cast<size_t>(*agentBufferLength) < mine.size()) {
    *dataLength = 0;
    p->Response = 0;
    return;
  }
  std::memcpy(agentBuffer, mine.data(), mine.size());
  *dataLength = static_cast<int32_t>(mine.size());
  p->UserArea[0] = 1;
  p->Response = p->ExitReason == rrxXR_INIT_SEC ? rrxXCC_SEND_AND_REQUEST_SEC_MSG : rrxXCC_SEND_SEC_MSG;
  trace(p, "sent");
}

// A message exit that appends its word to every message, in a buffer of its own. With "x=<n>" in its
// data it asks to close the channel at its n-th message instead, once: the trace file's ".closed"
// twin says it did.
__attribute__((visibility("default"))) void MarkMessage(KJCXP *p, ChannelDefinitionRecord *, int32_t *dataLength,
                                                        int32_t *, void *agentBuffer, int32_t *exitBufferLength,
                                                        void **exitBufferAddress) {
  if (p->ExitReason == rrxXR_INIT) return;
  if (p->ExitReason == rrxXR_TERM) {
    std::free(*exitBufferAddress);
    *exitBufferAddress = nullptr;
    *exitBufferLength = 0;
    return;
  }
  int32_t count = 0;
  std::memcpy(&count, p->UserArea + 4, 4);
  ++count;
  std::memcpy(p->UserArea + 4, &count, 4);
  if (count == 1) trace(p, "first message");
  char data[33];
  std::memcpy(data, p->ExitData, 32);
  data[32] = '\0';
  const char *file = std::getenv("KJM_TEST_EXIT_TRACE");
  const std::string closed = std::string(file != nullptr ? file : "") + ".closed";
  if (setting(data, 'x', 0) == count && file != nullptr && access(closed.c_str(), F_OK) != 0) {
    const int fd = open(closed.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd >= 0) close(fd);
    trace(p, "closes at message " + std::to_string(count));
    p->Response = rrxXCC_CLOSE_CHANNEL;
    return;
  }
  const std::string mine = word(p);
  const int32_t length = *dataLength + static_cast<int32_t>(mine.size());
  if (*exitBufferLength < length) {
    std::free(*exitBufferAddress);
    *exitBufferAddress = std::malloc(static_cast<size_t>(length));
    *exitBufferLength = *exitBufferAddress != nullptr ? length : 0;
    if (*exitBufferAddress == nullptr) {
      p->Response = rrxXCC_CLOSE_CHANNEL;
      return;
    }
  }
  auto *out = static_cast<char *>(*exitBufferAddress);
  std::memcpy(out, agentBuffer, static_cast<size_t>(*dataLength));
  std::memcpy(out + *dataLength, mine.data(), mine.size());
  *dataLength = length;
  p->SecondaryResponse = rrxXR2_EXIT_BUFFER;
  p->Response = 0;
}

}  // extern "C"

extern "C" {

// A send and receive exit in one: every segment it sends has the bytes after its header turned
// over (each XOR 0x5A), every segment it receives turned back, so a segment that passes one end's
// send exit and misses the other's receive exit (or the other way round) cannot be read.
__attribute__((visibility("default"))) void TurnSegment(KJCXP *p, ChannelDefinitionRecord *, int32_t *dataLength,
                                                        int32_t *, void *agentBuffer, int32_t *, void **) {
  if (p->ExitReason != rrxXR_XMIT) return;
  auto *at = static_cast<uint8_t *>(agentBuffer);
  for (int32_t i = 28; i < *dataLength; ++i) at[i] ^= 0x5A;
  int32_t count = 0;
  std::memcpy(&count, p->UserArea + 4, 4);
  if (++count == 1) trace(p, p->ExitKind == rrxEXIT_SEND ? "first segment sent" : "first segment received");
  std::memcpy(p->UserArea + 4, &count, 4);
}

}  // extern "C"

extern "C" {

// A message-retry exit that asks for a retry at its interval ("v=<ms>") while the message has had
// at most "n=<count>" retry calls, and for none after.
__attribute__((visibility("default"))) void RetryUpTo(KJCXP *p, ChannelDefinitionRecord *, int32_t *, int32_t *,
                                                      void *, int32_t *, void **) {
  if (p->ExitReason != rrxXR_RETRY) return;
  char data[33];
  std::memcpy(data, p->ExitData, 32);
  data[32] = '\0';
  if (p->MsgRetryCount <= setting(data, 'n', 0)) {
    p->Response = 0;
    p->MsgRetryInterval = static_cast<int32_t>(setting(data, 'v', p->MsgRetryInterval));
  } else {
    p->Response = rrxXCC_SUPPRESS_FUNCTION;
  }
}

}  // extern "C"
