/*
 * The channel definition commands: Change (21), Copy (22) and Create (23)
 * Channel check a request's shape against its channel type's parameter list
 * (channel_attributes.h) and hand the unpacked values to the definition
 * update (channel_definition_update.cpp); Delete Channel (24) has the
 * channel library remove a definition and tells the repository when the
 * channel belonged to a cluster.
 *
 * Order: the lower bound of the count, the authority check, the leading
 * parameters and their order, the type, the upper bound, the attributes,
 * no bytes left over, then the one update or delete.
 *
 * Process-private, no locks of its own.
 */
#include <cstring>

#include "channel_attributes.h"
#include "channel_conventions.h"
#include "repository_notification.h"
#include "trace.h"

namespace {

constexpr int32_t kFromChannel = 3007, kToChannel = 3008;
constexpr int32_t kChannelTable = 1526;
constexpr int32_t kQueueManagerTable = 1, kClientTable = 2;
constexpr int32_t kMaxIntegers = 236, kMaxStrings = 1648;

// The wrong-type reasons of the attribute table, as the unpacker takes them: pairs ended by 0.
struct WrongTypeReasons {
  int32_t pairs[2 * pcm::kChannelAttributeCount + 1] = {};
  WrongTypeReasons() {
    int32_t n = 0;
    for (const pcm::ChannelAttribute &a : pcm::kChannelAttributes)
      if (a.WrongType != 0) {
        pairs[n++] = a.Id;
        pairs[n++] = a.WrongType;
      }
  }
};
const WrongTypeReasons kWrongType;

bool Failed(ReturnCode rc) { return (static_cast<uint32_t>(rc) & 0x20000000u) != 0; }

// Create, copy or change: what differs between the three.
struct Shape {
  int32_t command;
  FunctionId fid;
  int32_t leadingCount;  // the names and the type
  int32_t extra;         // above the list size: the leading ones and replace
  bool replaceAllowed;
};

int32_t DefineChannel(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                      int32_t *reason, const Shape &shape) {
  xtrFNC_ENTRY(shape.fid);
  pcm::ChannelCall call(context);
  pcm::Request r(context, shape.fid, length, request);
  if (r.ok() && r.parameterCount() < shape.leadingCount) r.Error(KJRCCF_PARM_COUNT_TOO_SMALL);
  pcm::ChannelAuthority(r);

  // The names and the type, first and in this order.
  const bool copy = shape.command == KJCMD_COPY_CHANNEL;
  const int32_t leading[3] = {copy ? kFromChannel : KJCACH_CHANNEL_NAME, copy ? kToChannel : KJIACH_CHANNEL_TYPE,
                              KJIACH_CHANNEL_TYPE};
  const int32_t leadingLengths[3] = {pcm::kChannelNameLength, copy ? pcm::kChannelNameLength : 0, 0};
  const int32_t nameBytes = copy ? 2 * pcm::kChannelNameLength : pcm::kChannelNameLength;
  char names[2 * pcm::kChannelNameLength];
  std::memset(names, ' ', sizeof names);
  int32_t type = 0;
  if (r.ok()) {
    int32_t seen[3] = {}, ints[3] = {}, seenCount = 0, intCount = 0, bytes = nameBytes;
    r.Unpack(shape.leadingCount, shape.leadingCount, leading, leadingLengths, nullptr, nullptr, &seenCount, seen,
             &intCount, ints, &bytes, names, kWrongType.pairs);
    r.CheckOrder(seenCount, seen, leading);
    if (r.ok() && bytes != nameBytes) r.Internal(1, static_cast<uint32_t>(bytes));
    if (r.ok() && seenCount != shape.leadingCount) r.Internal(2, static_cast<uint32_t>(seenCount));
    if (r.ok() && intCount != 1) r.Internal(3, static_cast<uint32_t>(intCount));
    type = ints[0];
  }
  if (r.ok() && pcm::ChannelTypeColumn(type) < 0)
    r.Error(KJRCCF_CHANNEL_TYPE_ERROR, KJIACF_PARAMETER_ID, KJIACH_CHANNEL_TYPE);
  if (r.ok() && r.parameterCount() > pcm::ChannelListSize(type) + shape.extra) r.Error(KJRCCF_PARM_COUNT_TOO_BIG);

  // The attributes of the type's list.
  int32_t allowed[pcm::kChannelAttributeCount], lengths[pcm::kChannelAttributeCount], listSize = 0;
  if (r.ok()) {
    const int32_t column = pcm::ChannelTypeColumn(type);
    for (const pcm::ChannelAttribute &a : pcm::kChannelAttributes)
      if (a.Types[column] == 'x') {
        allowed[listSize] = a.Id;
        lengths[listSize++] = a.Length;
      }
  }
  int32_t seen[pcm::kChannelAttributeCount] = {}, seenCount = 0, intCount = 0, replace = shape.replaceAllowed;
  int32_t ints[kMaxIntegers] = {};
  int32_t stringBytes = kMaxStrings;
  char strings[kMaxStrings];
  const int32_t rest = r.parameterCount() - shape.leadingCount;
  if (r.ok()) {
    r.Unpack(rest, listSize, allowed, lengths, nullptr, &replace, &seenCount, seen, &intCount, ints, &stringBytes,
             strings, kWrongType.pairs);
    const int32_t found = seenCount + shape.leadingCount;
    // Replace is not among the parameters found.
    if (r.ok() && r.parameterCount() != found && !(shape.replaceAllowed && r.parameterCount() == found + 1))
      r.Internal(4, static_cast<uint32_t>(seenCount));
  }
  r.CheckNothingLeft();

  if (r.ok()) {
    char base[pcm::kChannelNameLength];
    const char *target = copy ? names + pcm::kChannelNameLength : names;
    if (shape.command == KJCMD_CREATE_CHANNEL)
      pcm::PadChannelName(base, pcm::ChannelDefaultName(type));
    else
      std::memcpy(base, names, sizeof base);
    int32_t cc = 0, rs = 0;
    pcmChlDefUpd(context, shape.command, replace, base, target, type, seenCount, seen, intCount, ints, stringBytes,
                 strings, &cc, &rs, reinterpret_cast<const char *>(request) + KJCFH_STRUC_LENGTH,
                 r.parameterCount());
    if (cc != KJCC_OK) r.Failed();
  }
  const int32_t rv = r.Finish(compCode, reason, 0);
  xtrFNC_EXIT(shape.fid, static_cast<uint32_t>(*reason));
  return rv;
}

}  // namespace

extern "C" int32_t pcmChangeChannel(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                    int32_t *reason) noexcept {
  return DefineChannel(context, length, request, compCode, reason,
                       {KJCMD_CHANGE_CHANNEL, KJFN_pcmChangeChannel, 2, 2, false});
}

extern "C" int32_t pcmCopyChannel(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                  int32_t *reason) noexcept {
  return DefineChannel(context, length, request, compCode, reason,
                       {KJCMD_COPY_CHANNEL, KJFN_pcmCopyChannel, 3, 4, true});
}

extern "C" int32_t pcmCreateChannel(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                    int32_t *reason) noexcept {
  return DefineChannel(context, length, request, compCode, reason,
                       {KJCMD_CREATE_CHANNEL, KJFN_pcmCreateChannel, 2, 3, true});
}

extern "C" int32_t pcmDeleteChannel(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                    int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_pcmDeleteChannel;
  xtrFNC_ENTRY(fid);
  pcm::ChannelCall call(context);
  pcm::Request r(context, fid, length, request);
  char name[pcm::kChannelNameLength];
  pcm::ChannelPrologue(r, 1, 2, name);
  int32_t table = kQueueManagerTable;
  if (r.ok() && r.parameterCount() == 2 && pcm::UnpackInteger(r, kChannelTable, &table, 5) &&
      table != kQueueManagerTable && table != kClientTable)
    r.Error(KJRCCF_CHANNEL_TABLE_ERROR, KJIACF_PARAMETER_ID, kChannelTable);
  r.CheckNothingLeft();
  if (r.ok()) {
    // What the repository must be told of is read before the definition goes.
    int32_t type = 0;
    const bool found = pcm::ChannelInCluster(context, name, &type);
    const ReturnCode rc =
        rrxDeleteChannel(table == kClientTable ? rrxCLIENT_TABLE : nullptr, name, 0, call.wa());
    if (Failed(rc)) {
      call.Failure(r, rc);
    } else if (found) {
      pcmBuildDeleteReposChannel(context, name, type);
      pcmSendDataToRepository(context, nullptr);
    }
  }
  const int32_t rv = r.Finish(compCode, reason, 0);
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
  return rv;
}
