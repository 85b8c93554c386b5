/*
 * The channel definition update (pcmChlDefUpd): the one writer of channel
 * definitions for create, copy and change, and the built-in template a
 * default definition is made from when it does not exist yet.
 *
 * Order: the cluster state before, the open, the base definition, the
 * target name, the exit lists of the request, the attributes in request
 * order (every bad value reported, none applied), the required names, the
 * cluster field, the write, the close, the cluster state after and what the
 * repository is told. An error before the attributes skips them; any error
 * means nothing is written.
 *
 * Records: the definition is built in storage of this call (1788 bytes for
 * the base, the fixed part and the new exit lists for the result), freed on
 * every path. The channel library takes its definition lock around each read
 * and write; this file takes none. A crash before the write leaves the old
 * definition; the library's write is whole or not at all.
 */
#include <cstring>
#include <memory>
#include <new>

#include "channel_attributes.h"
#include "channel_conventions.h"
#include "ffst.h"
#include "repository_notification.h"
#include "trace.h"

namespace {

constexpr FunctionId kFid = KJFN_pcmChlDefUpd;
constexpr int32_t kExitIds[6] = {3509, 3514, 3510, 3515, 3511, 3516};  // in the lists' order
constexpr int32_t kMaxExitText = 999;
constexpr int32_t kToChannel = 3008;  // the copy's to-name (its 1012 when the name is bad)
constexpr int32_t kClusterRequest = 1001, kRemovedChannelRequest = 1005;
constexpr size_t kNameField = 48;

bool Blank(const char *field, size_t n) {
  for (size_t i = 0; i < n && field[i] != '\0'; ++i)
    if (field[i] != ' ') return false;
  return true;
}

size_t Trimmed(const char *text, size_t n) {
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\0')) --n;
  return n;
}

int32_t Word(const char *at) {
  int32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

bool IsDefaultOf(const char name[20], int32_t type) {
  const char *d = pcm::ChannelDefaultName(type);
  if (d == nullptr) return false;
  char padded[20];
  pcm::PadChannelName(padded, d);
  return std::memcmp(padded, name, 20) == 0;
}

bool IsDefaultName(const char name[20]) {
  for (int32_t type : {rrxCT_SENDER, rrxCT_SERVER, rrxCT_RECEIVER, rrxCT_REQUESTER, rrxCT_CLNTCONN, rrxCT_SVRCONN,
                       rrxCT_CLUSRCVR, rrxCT_CLUSSDR})
    if (IsDefaultOf(name, type)) return true;
  return false;
}

int32_t ExitSegment(int32_t id) {
  for (int32_t s = 0; s < 6; ++s)
    if (kExitIds[s] == id) return s;
  return -1;
}

// A buffer for a definition: 1788 bytes, or more for a longer record.
struct DefinitionBuffer {
  alignas(8) char fixed[rrxDEFINITION_LENGTH];
  std::unique_ptr<char[]> large;
  uint16_t size = rrxDEFINITION_LENGTH;
  uint16_t length = rrxDEFINITION_LENGTH;  // of the definition in it
  char *bytes() { return large != nullptr ? large.get() : fixed; }
  ChannelDefinitionRecord *get() { return reinterpret_cast<ChannelDefinitionRecord *>(bytes()); }
  bool Grow(uint16_t to) {
    large.reset(new (std::nothrow) char[to]);
    size = to;
    return large != nullptr;
  }
};

// The six exit lists of a definition: where each segment's items begin and end (its byte 1 excluded).
struct ExitLists {
  int32_t begin[6] = {}, end[6] = {};
};

// 0, or the probe of lists that cannot be read: 5 shorter than six segments, 4 a segment not ended.
uint32_t SplitExitLists(const ChannelDefinitionRecord *d, int32_t room, ExitLists *out) {
  const int32_t total = d->ExitListsLength;
  if (total < 6 || total > room) return 5;
  const auto *lists = reinterpret_cast<const unsigned char *>(d->ExitLists);
  int32_t at = 0;
  for (int32_t s = 0; s < 6; ++s) {
    out->begin[s] = at;
    while (at < total && lists[at] != 1) ++at;
    if (at >= total) return 4;
    out->end[s] = at++;
  }
  return 0;
}

// What the request gives of one exit list.
struct NewExitList {
  const char *parameter = nullptr;  // the request's structure, null when not given
  int32_t length = 0;               // the segment's bytes, its byte 1 excluded
};

// The attribute walk and its checks, over the definition being built.
class AttributeWalk {
 public:
  AttributeWalk(pcm::Request &r, ChannelDefinitionRecord *d, int32_t type, const char target[20])
      : r_(r), d_(d), type_(type), target_(target) {}

  void Run(int32_t count, const int32_t *ids, int32_t integerCount, const int32_t *integers, int32_t stringLength,
           const char *strings) {
    int32_t nextInteger = 0, nextString = 0;
    for (int32_t i = 0; i < count; ++i) {
      const int32_t id = ids[i];
      const pcm::ChannelAttribute *a = pcm::FindChannelAttribute(id);
      if (a == nullptr) {
        r_.Internal(3, static_cast<uint32_t>(id));
        continue;
      }
      if (a->Value == pcm::ChannelValue::Exit) continue;
      if (a->Length == 0) {
        if (nextInteger >= integerCount) {
          r_.Internal(1, static_cast<uint32_t>(id));
          return;
        }
        Integer(*a, integers[nextInteger++]);
      } else {
        if (nextString + a->Length > stringLength) {
          r_.Internal(2, static_cast<uint32_t>(id));
          return;
        }
        String(*a, strings + nextString);
        nextString += a->Length;
      }
    }
  }

  // The names a type cannot do without, unless the channel is its type's default.
  void RequiredNames() {
    const bool isDefault = IsDefaultOf(target_, type_);
    const bool needsConnection = type_ == rrxCT_SENDER || type_ == rrxCT_REQUESTER || type_ == rrxCT_CLUSSDR ||
                                 type_ == rrxCT_CLUSRCVR || type_ == rrxCT_CLNTCONN;
    if (needsConnection && !isDefault && !connNameReported_ && Blank(d_->ConnectionName, sizeof d_->ConnectionName))
      r_.Error(KJRCCF_MISSING_CONN_NAME);
    const bool needsQueue = type_ == rrxCT_SENDER || type_ == rrxCT_SERVER;
    if (needsQueue && !isDefault && !xmitQReported_ && Blank(d_->XmitQName, sizeof d_->XmitQName))
      r_.Error(KJRCCF_XMIT_Q_NAME_ERROR);
  }

  char cluster[kNameField];
  char namelist[kNameField];

 private:
  char *Field(const pcm::ChannelAttribute &a) { return reinterpret_cast<char *>(d_) + a.Offset; }
  void Refuse(const pcm::ChannelAttribute &a) { r_.Error(a.Reason, KJIACF_PARAMETER_ID, a.Id); }

  void Integer(const pcm::ChannelAttribute &a, int32_t value) {
    if (value < a.Minimum || value > a.Maximum)
      Refuse(a);
    else
      std::memcpy(Field(a), &value, sizeof value);
  }

  void String(const pcm::ChannelAttribute &a, const char *value) {
    const size_t n = static_cast<size_t>(a.Length);
    int32_t position = 0;
    switch (a.Value) {
      case pcm::ChannelValue::XmitQ:
        // Only the default sender and server may leave it blank: every other one needs a queue to serve.
        if (pcmCheckValidNameKJM(value, a.Length, IsDefaultOf(target_, type_) ? 1 : 0, 0, &position) == 0) {
          Refuse(a);
          xmitQReported_ = true;
          return;
        }
        break;
      case pcm::ChannelValue::ConnName:
        if (value[0] == ' ' && type_ != rrxCT_SERVER && !IsDefaultOf(target_, type_)) {
          Refuse(a);
          connNameReported_ = true;
          return;
        }
        break;
      case pcm::ChannelValue::McaName:
        if (!Blank(value, n) || std::memchr(value, '\0', n) != nullptr) {
          Refuse(a);
          return;
        }
        break;
      case pcm::ChannelValue::McaUser: {
        // The long identifier keeps it whole; the short one is the part before an "@".
        std::memset(d_->LongMCAUserIdentifier, ' ', sizeof d_->LongMCAUserIdentifier);
        std::memcpy(d_->LongMCAUserIdentifier, value, n);
        d_->LongMCAUserIdLength = static_cast<int32_t>(Trimmed(value, n));
        const void *at = std::memchr(value, '@', n);
        const size_t shortLength = at != nullptr ? static_cast<size_t>(static_cast<const char *>(at) - value) : n;
        std::memset(d_->MCAUserIdentifier, ' ', sizeof d_->MCAUserIdentifier);
        std::memcpy(d_->MCAUserIdentifier, value, shortLength);
        return;
      }
      case pcm::ChannelValue::Cluster: std::memcpy(cluster, value, kNameField); return;
      case pcm::ChannelValue::Namelist: std::memcpy(namelist, value, kNameField); return;
      default: break;
    }
    std::memcpy(Field(a), value, n);
  }

  pcm::Request &r_;
  ChannelDefinitionRecord *d_;
  int32_t type_;
  const char *target_;
  bool connNameReported_ = false, xmitQReported_ = false;
};

// The local error record of a refusal that names the target: the name cut at its first blank, in the
// first text (4042) or the third (3034).
void NameRefusal(pcm::Request &r, PcfCommandContext *context, int32_t reason, const char target[20]) {
  ChannelErrorRecord record;
  std::memset(&record, 0, sizeof record);
  std::memcpy(record.StrucId, "RERR", 4);
  uint8_t n = 0;
  while (n < 20 && target[n] != ' ' && target[n] != '\0') ++n;
  if (reason == KJRCCF_CHANNEL_ALREADY_EXISTS) {
    record.Text1Length = n;
    std::memcpy(record.Text1, target, n);
  } else {
    record.Text3Length = n;
    std::memcpy(record.Text3, target, n);
  }
  ErrorInsertRecord detail;
  std::memcpy(&detail, &record, sizeof detail);
  context->pErrorDetail = &detail;
  r.Error(reason);
  context->pErrorDetail = nullptr;
}

}  // namespace

namespace pcm {

bool ChannelInCluster(PcfCommandContext *context, const char name[20], int32_t *type) noexcept {
  // A channel the inquiry does not find leaves this header: no parameters, no cluster.
  const KJCFH h{KJCFT_RESPONSE, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1, context->Command, 1, KJCFC_LAST, 0, 0, 0};
  std::memcpy(context->pReplyBuffer, &h, sizeof h);
  char object[kNameField];
  std::memset(object, ' ', sizeof object);
  std::memcpy(object, name, 20);
  int32_t found = 0;
  if (pcmGetObjectData(context, object) == 0) {
    pcmFindChlType(context, 0, type);
    char cluster[kNameField], namelist[kNameField];
    pcmFindClusterNames(context, &found, cluster, namelist, nullptr);
  }
  return found != 0;
}

}  // namespace pcm

namespace {

// The base a default definition is made from when it does not exist yet, of the type asked for.
void ChannelDefaultTemplate(ChannelDefinitionRecord *d, int32_t type) {
  // The library's version-6 defaults: its texts zero bytes, no exits.
  rriDefaultDefinition(d);
  d->ChannelType = type;
  d->NetworkPriority = 0;
  std::memset(d->LongMCAUserIdentifier, ' ', sizeof d->LongMCAUserIdentifier);
  d->ExitListsLength = 6;
  std::memset(d->ExitLists, 1, 6);
}

}  // namespace

extern "C" void pcmBuildDeleteReposChannel(PcfCommandContext *context, const char channelName[20],
                                           int32_t channelType) noexcept {
  char *at = context->pReplyBuffer + KJCFH_STRUC_LENGTH;
  const int32_t string[5] = {KJCFT_STRING, KJCFST_STRUC_LENGTH_FIXED + 20, KJCACH_CHANNEL_NAME, 0, 20};
  std::memcpy(at, string, sizeof string);
  std::memcpy(at + KJCFST_STRUC_LENGTH_FIXED, channelName, 20);
  at += KJCFST_STRUC_LENGTH_FIXED + 20;
  const int32_t integer[4] = {KJCFT_INTEGER, KJCFIN_STRUC_LENGTH, KJIACH_CHANNEL_TYPE, channelType};
  std::memcpy(at, integer, sizeof integer);
  const int32_t two = 2;
  std::memcpy(context->pReplyBuffer + offsetof(KJCFH, ParameterCount), &two, 4);
}

extern "C" void pcmChlDefUpd(PcfCommandContext *context, int32_t command, int32_t replace, const char baseName[20],
                             const char targetName[20], int32_t type, int32_t parameterCount, const int32_t *ids,
                             int32_t integerCount, const int32_t *integers, int32_t stringLength,
                             const char *strings, int32_t *compCode, int32_t *reason, const char *firstParameter,
                             int32_t requestParameterCount) noexcept {
  xtrFNC_ENTRY(kFid);
  KJCFH none{};
  pcm::Request r(context, kFid, KJCFH_STRUC_LENGTH, &none);
  const bool cluster = type == rrxCT_CLUSSDR || type == rrxCT_CLUSRCVR;
  int32_t foundType = type;
  bool wasInCluster = false;
  std::unique_ptr<char[]> built;
  {
    pcm::ChannelCall call(context);
    rrxAccessStatusTable(1, call.wa());
    if (cluster) wasInCluster = pcm::ChannelInCluster(context, targetName, &foundType);

    ChannelDefFile *file = nullptr;
    const ReturnCode opened =
        rrxOpenChannelDef(rrxOPEN_UPDATE, 0, type == rrxCT_CLNTCONN ? rrxCLIENT_TABLE : nullptr, &file, call.wa());
    if (opened != 0) call.Failure(r, opened);

    // The base: read over the template, so that a default definition made from nothing has its type.
    DefinitionBuffer base;
    if (r.ok()) {
      ChannelDefaultTemplate(base.get(), type);
      uint16_t got = base.size;
      ReturnCode rc = rrxReadChannelDef(file, baseName, 1, &got, base.bytes(), call.wa());
      if (rc == rrcW_TRUNCATED && got > base.size) {
        if (!base.Grow(got)) {
          r.Error(KJRC_STORAGE_NOT_AVAILABLE);
        } else {
          got = base.size;
          rc = rrxReadChannelDef(file, baseName, 1, &got, base.bytes(), call.wa());
        }
      }
      base.length = got < base.size ? got : base.size;
      if (!r.ok()) {
      } else if (rc == rrcE_CHANNEL_NOT_FOUND && command == KJCMD_CREATE_CHANNEL && IsDefaultName(targetName)) {
        base.large.reset();
        base.size = base.length = rrxDEFINITION_LENGTH;
        ChannelDefaultTemplate(base.get(), type);
      } else if (rc != 0) {
        call.Failure(r, rc);
      } else if (base.get()->ChannelType != type) {
        call.Failure(r, rrcE_BAD_CHANNEL_TYPE);
      }
    }

    // The target of a create or copy: a name, and one that is free or replaced by the same type.
    if (r.ok() && command != KJCMD_CHANGE_CHANNEL) {
      int32_t position = 0;
      if (pcmCheckValidNameKJM(targetName, pcm::kChannelNameLength, 0, 0, &position) == 0)
        r.Error(KJRCCF_CHANNEL_NAME_ERROR, KJIACF_PARAMETER_ID,
                command == KJCMD_CREATE_CHANNEL ? KJCACH_CHANNEL_NAME : kToChannel);
    }
    if (r.ok() && command != KJCMD_CHANGE_CHANNEL) {
      alignas(8) char existing[rrxDEFINITION_LENGTH];
      uint16_t got = sizeof existing;
      const ReturnCode rc = rrxReadChannelDef(file, targetName, 1, &got, existing, call.wa());
      if (rc == 0 || rc == rrcW_TRUNCATED) {
        if (replace == 0)
          NameRefusal(r, context, KJRCCF_CHANNEL_ALREADY_EXISTS, targetName);
        else if (reinterpret_cast<ChannelDefinitionRecord *>(existing)->ChannelType != type)
          NameRefusal(r, context, KJRCCF_CHANNEL_TYPE_ERROR, targetName);
      } else if (rc != rrcE_CHANNEL_NOT_FOUND) {
        call.Failure(r, rc);
      }
    }

    // The exit lists: the base's, each replaced by the one the request gives.
    ExitLists lists;
    if (r.ok()) {
      if (const uint32_t probe = SplitExitLists(base.get(), base.length - rrxDEFINITION_FIXED_LENGTH, &lists);
          probe != 0) {
        const int32_t total = base.get()->ExitListsLength;
        const int32_t shown = total > 0 && total <= base.length - rrxDEFINITION_FIXED_LENGTH ? total : 0;
        pcm::ReportDefinition(xtrFID_INDEX(kFid), probe, static_cast<uint32_t>(total), base.get(),
                              "Invalid Exit List", base.get()->ExitLists, static_cast<uint16_t>(shown));
        r.Reported(probe);
      }
    }
    NewExitList given[6];
    if (r.ok()) {
      const char *p = firstParameter;
      for (int32_t i = 0; i < requestParameterCount && r.ok(); ++i, p += Word(p + 4)) {
        const int32_t s = ExitSegment(Word(p + 8));
        if (s < 0) continue;
        given[s].parameter = p;
        if (Word(p) == KJCFT_STRING_LIST) {
          const int32_t count = Word(p + 16), width = Word(p + 20);
          int32_t text = 0;
          for (int32_t k = 0; k < count; ++k)
            text += static_cast<int32_t>(Trimmed(p + KJCFSL_STRUC_LENGTH_FIXED + k * width, static_cast<size_t>(width)));
          if (text > kMaxExitText)
            r.Error(KJRCCF_CFSL_TOTAL_LENGTH_ERROR, KJIACF_PARAMETER_ID, Word(p + 8));
          given[s].length = text + count;
        } else {
          given[s].length = static_cast<int32_t>(Trimmed(p + KJCFST_STRUC_LENGTH_FIXED, static_cast<size_t>(Word(p + 16)))) + 1;
        }
      }
    }
    int32_t total = 6;
    for (int32_t s = 0; s < 6; ++s)
      total += given[s].parameter != nullptr ? given[s].length : lists.end[s] - lists.begin[s];
    // Many blank items can add up beyond what a stored definition holds, however short their text.
    if (r.ok() && total > rrxMAX_EXIT_LISTS_LENGTH) {
      for (int32_t s = 5; s >= 0; --s)
        if (given[s].parameter != nullptr) {
          r.Error(KJRCCF_CFSL_TOTAL_LENGTH_ERROR, KJIACF_PARAMETER_ID, kExitIds[s]);
          break;
        }
    }

    ChannelDefinitionRecord *d = nullptr;
    if (r.ok()) {
      const size_t size = rrxDEFINITION_FIXED_LENGTH + static_cast<size_t>(total) + 8;
      built.reset(new (std::nothrow) char[size]);
      if (built == nullptr) r.Error(KJRC_STORAGE_NOT_AVAILABLE);
      if (built != nullptr) {
        std::memset(built.get(), 0, size);
        std::memcpy(built.get(), base.bytes(), rrxDEFINITION_FIXED_LENGTH);
        d = reinterpret_cast<ChannelDefinitionRecord *>(built.get());
        d->ExitListsLength = total;
        const unsigned char *old = reinterpret_cast<const unsigned char *>(base.get()->ExitLists);
        auto *out = reinterpret_cast<unsigned char *>(d->ExitLists);
        for (int32_t s = 0; s < 6; ++s) {
          const char *p = given[s].parameter;
          if (p == nullptr) {
            const int32_t n = lists.end[s] - lists.begin[s];
            std::memcpy(out, old + lists.begin[s], static_cast<size_t>(n));
            out += n;
          } else if (Word(p) == KJCFT_STRING_LIST) {
            const int32_t count = Word(p + 16), width = Word(p + 20);
            for (int32_t k = 0; k < count; ++k) {
              const char *item = p + KJCFSL_STRUC_LENGTH_FIXED + k * width;
              const size_t n = Trimmed(item, static_cast<size_t>(width));
              std::memcpy(out, item, n);
              out += n;
              *out++ = 2;
            }
          } else {
            const size_t n = Trimmed(p + KJCFST_STRUC_LENGTH_FIXED, static_cast<size_t>(Word(p + 16)));
            std::memcpy(out, p + KJCFST_STRUC_LENGTH_FIXED, n);
            out += n;
            *out++ = 2;
          }
          *out++ = 1;
        }
      }
    }

    if (r.ok()) {
      AttributeWalk walk(r, d, type, targetName);
      std::memset(walk.cluster, ' ', kNameField);
      std::memset(walk.namelist, ' ', kNameField);
      std::memcpy((d->ClusterNameKind & 1) != 0 ? walk.cluster : walk.namelist, d->ClusterName, kNameField);
      std::memcpy(d->ChannelName, targetName, pcm::kChannelNameLength);
      walk.Run(parameterCount, ids, integerCount, integers, stringLength, strings);
      walk.RequiredNames();
      if (r.ok()) {
        if (!Blank(walk.cluster, kNameField) && !Blank(walk.namelist, kNameField)) {
          r.Error(KJRCCF_REPOS_NAME_CONFLICT, KJIACF_ERROR_ID, 0);
        } else if (!Blank(walk.cluster, kNameField)) {
          std::memcpy(d->ClusterName, walk.cluster, kNameField);
          d->ClusterNameKind |= 1;
        } else {
          std::memcpy(d->ClusterName, walk.namelist, kNameField);
          d->ClusterNameKind &= ~1;
        }
      }
    }
    if (r.ok())
      if (const ReturnCode rc = rrxWriteChannelDef(file, d, call.wa()); rc != 0) call.Failure(r, rc);
    if (file != nullptr)
      if (const ReturnCode rc = rrxCloseChannelDef(file, call.wa()); rc != 0)
        r.Error(KJRC_UNEXPECTED_ERROR, KJIACF_ERROR_ID, static_cast<int32_t>(rc));
    if (built != nullptr) std::memset(built.get(), 0, rrxDEFINITION_FIXED_LENGTH);  // the password in the clear
  }

  if (r.ok() && cluster) {
    if (pcm::ChannelInCluster(context, targetName, &foundType)) {
      const int32_t request = kClusterRequest;
      std::memcpy(context->pReplyBuffer + offsetof(KJCFH, Command), &request, 4);
      char object[kNameField];
      std::memset(object, ' ', sizeof object);
      std::memcpy(object, targetName, 20);
      pcmNotifyRepository(context, object);
    } else if (wasInCluster) {
      const int32_t request = kRemovedChannelRequest;
      std::memcpy(context->pReplyBuffer + offsetof(KJCFH, Command), &request, 4);
      pcmBuildDeleteReposChannel(context, targetName, foundType);
      pcmSendDataToRepository(context, nullptr);
    }
  }
  r.Finish(compCode, reason, 0);
  xtrFNC_EXIT(kFid, static_cast<uint32_t>(*reason));
}
