/*
 * The channel operation commands: ping, reset, start and stop a channel,
 * start a channel initiator or a listener, resolve a channel's in-doubt batch.
 * Each validates its parameters and makes one channel call; the channel
 * library does the work and changes whatever state there is, so a failure
 * here leaves nothing to undo.
 *
 * Order in every processor: the count (before anything else, the authority
 * check included), the authority check, the channel name, the other
 * parameters, their values, no bytes left over, the call.
 *
 * Process-private, no locks. A ping larger than half the reply buffer gets
 * storage of its own, freed before the processor returns.
 */
#include <cstring>
#include <memory>
#include <new>

#include "channel_conventions.h"
#include "ffst.h"
#include "trace.h"

namespace {

// With 32768 as the largest count, the send and receive areas together never need more than 65536
// bytes, so the int32_t arithmetic on sizes in the ping cannot overflow.
constexpr int32_t kPingDefault = 64, kPingMinimum = 16, kPingMaximum = 32768;
constexpr int32_t kSequenceMaximum = 999999999;
constexpr int32_t kStopQuiesce = 1, kStopForce = 0;
constexpr int32_t kResolveCommit = 1, kResolveBackout = 2;
constexpr int32_t kTransportTcp = 2, kTransportLast = 6;
constexpr const char kDefaultInitiationQueue[] = "SYSTEM.CHANNEL.INITQ";

// Tests a single bit of the code. A nonzero code without that bit counts as success here, so a
// processor that must refuse such a code has to name it beside this test, as ping and stop do.
bool Failed(ReturnCode rc) { return (static_cast<uint32_t>(rc) & 0x20000000u) != 0; }

// The common way out of the processors. Finish runs first because the exit trace reads *reason
// after it.
int32_t Leave(pcm::Request &r, FunctionId fid, int32_t *compCode, int32_t *reason) {
  const int32_t rv = r.Finish(compCode, reason, 0);
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
  return rv;
}

}  // namespace

extern "C" int32_t pcmPingChannel(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                  int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_pcmPingChannel;
  xtrFNC_ENTRY(fid);
  pcm::ChannelCall call(context);
  pcm::Request r(context, fid, length, request);
  char name[pcm::kChannelNameLength];
  // name has no initial value at this point. It is handed to the channel library only while r.ok()
  // holds, so that test must stay in front of the call.
  pcm::ChannelPrologue(r, 1, 2, name);
  int32_t count = kPingDefault;
  // With the name alone, count keeps its default of 64 and passes the range check below unchanged.
  if (r.ok() && r.parameterCount() == 2) pcm::UnpackInteger(r, KJIACH_DATA_COUNT, &count, 5);
  if (r.ok() && (count < kPingMinimum || count > kPingMaximum))
    r.Error(KJRCCF_PING_DATA_COUNT_ERROR, KJIACF_PARAMETER_ID, KJIACH_DATA_COUNT);
  r.CheckNothingLeft();
  if (r.ok()) {
    // Rounds up to whole 32-bit words, because the areas are filled and divided by words: 64 stays
    // 64, 17 becomes 20.
    const int32_t n = (count + 3) & ~3;
    // Stays empty when the context's reply buffer serves as the work area, so that buffer is never
    // freed from here. Declared outside the branch so that storage of its own lives until the
    // comparison is done.
    std::unique_ptr<uint32_t[]> own;
    uint32_t *area = reinterpret_cast<uint32_t *>(context->pReplyBuffer);
    // The send and receive areas lie side by side, hence twice n. An exact fit still uses the
    // reply buffer.
    if (2 * n > context->ReplyBufferSize) {
      // The nothrow form matters: the processor is noexcept, so an exception from new would end
      // the process, whereas a null pointer becomes an ordinary error below.
      own.reset(new (std::nothrow) uint32_t[static_cast<size_t>(2 * n / 4)]);
      area = own.get();
    }
    if (area == nullptr) {
      r.Error(KJRC_STORAGE_NOT_AVAILABLE);
    } else {
      // For n = 64 the send area is words 0 to 15 and the receive area words 16 to 31.
      uint32_t *send = area, *receive = area + n / 4;
      // The length word sent does not count itself: for n = 64 it is 60.
      send[0] = static_cast<uint32_t>(n - 4);
      // The test data is a run of counting words; for n = 64, words 1 to 15 hold 0 to 14.
      for (int32_t i = 1; i < n / 4; ++i) send[i] = static_cast<uint32_t>(i - 1);
      // The area may be the reply buffer with old contents; clearing it keeps those from being
      // taken for echoed data.
      std::memset(receive, 0, static_cast<size_t>(n));
      receive[0] = static_cast<uint32_t>(n - 4);
      const ReturnCode rc = rrxPingChannel(name, send, receive, call.wa());
      // The warning is named because Failed alone is not relied on to catch it. In either case the
      // receive area is not compared.
      if (Failed(rc) || rc == rrcW_DATA_TOO_LARGE) {
        call.Failure(r, rc);
      } else {
        // The library tells in the length word how much came back, the word included; never compare
        // beyond what was sent.
        int32_t echoed = static_cast<int32_t>(receive[0]) - 4;
        if (echoed > n - 4) echoed = n - 4;
        const auto *sent = reinterpret_cast<const unsigned char *>(send + 1);
        const auto *back = reinterpret_cast<const unsigned char *>(receive + 1);
        // Compares just the bytes that came back. A shorter echo is therefore no error in itself,
        // and with echoed at 0 or below the loop does not run.
        for (int32_t i = 0; i < echoed; ++i)
          if (sent[i] != back[i]) {
            // The offset counts from the first data byte behind the length word, and the first
            // difference ends the comparison.
            r.Error(KJRCCF_PING_DATA_COMPARE_ERROR, KJIACF_ERROR_OFFSET, i);
            break;
          }
      }
    }
  }
  return Leave(r, fid, compCode, reason);
}

extern "C" int32_t pcmResetChannel(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                   int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_pcmResetChannel;
  xtrFNC_ENTRY(fid);
  pcm::ChannelCall call(context);
  pcm::Request r(context, fid, length, request);
  char name[pcm::kChannelNameLength];
  pcm::ChannelPrologue(r, 1, 2, name);
  // The number the channel is reset to when the request names none.
  int32_t sequence = 1;
  // The range is tested only after a successful unpack, so a failed unpack is not followed by a
  // second error about the value. Both 1 and 999999999 are accepted.
  if (r.ok() && r.parameterCount() == 2 && pcm::UnpackInteger(r, KJIACH_MSG_SEQUENCE_NUMBER, &sequence, 5) &&
      (sequence < 1 || sequence > kSequenceMaximum))
    r.Error(KJRCCF_MSG_SEQ_NUMBER_ERROR, KJIACF_PARAMETER_ID, KJIACH_MSG_SEQUENCE_NUMBER);
  r.CheckNothingLeft();
  if (r.ok())
    if (const ReturnCode rc = rrxResetChannel(name, sequence, call.wa()); Failed(rc)) call.Failure(r, rc);
  return Leave(r, fid, compCode, reason);
}

extern "C" int32_t pcmStartChannel(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                   int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_pcmStartChannel;
  xtrFNC_ENTRY(fid);
  pcm::ChannelCall call(context);
  pcm::Request r(context, fid, length, request);
  char name[pcm::kChannelNameLength];
  // The name is the one parameter allowed, so both bounds of the count are 1.
  pcm::ChannelPrologue(r, 1, 1, name);
  r.CheckNothingLeft();
  if (r.ok())
    if (const ReturnCode rc = rrxStartChannel(name, 1, call.wa()); Failed(rc)) call.Failure(r, rc);
  return Leave(r, fid, compCode, reason);
}

extern "C" int32_t pcmStopChannel(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                  int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_pcmStopChannel;
  xtrFNC_ENTRY(fid);
  pcm::ChannelCall call(context);
  pcm::Request r(context, fid, length, request);
  char name[pcm::kChannelNameLength];
  pcm::ChannelPrologue(r, 1, 2, name);
  // A request without the parameter stops the channel in the quiescing way; force has to be asked
  // for.
  int32_t quiesce = kStopQuiesce;
  if (r.ok() && r.parameterCount() == 2 && pcm::UnpackInteger(r, KJIACF_QUIESCE, &quiesce, 5) &&
      quiesce != kStopQuiesce && quiesce != kStopForce)
    r.Error(KJRCCF_QUIESCE_VALUE_ERROR, KJIACF_PARAMETER_ID, KJIACF_QUIESCE);
  r.CheckNothingLeft();
  if (r.ok()) {
    // Translates the request's value into the library's own constant. The check above has left
    // only the two known values, so the else branch can mean nothing but force.
    const int32_t mode = quiesce == kStopQuiesce ? rrxSTOP_QUIESCE : rrxSTOP_FORCE;
    const ReturnCode rc = rrxStopChannel(name, rrxSTOP_FULL, mode, nullptr, 0, call.wa(), nullptr);
    // Stopping a channel that is not active is answered as a failure, although the code is a
    // warning and is tested by name.
    if (Failed(rc) || rc == rrcW_CHANNEL_NOT_ACTIVE) call.Failure(r, rc);
  }
  return Leave(r, fid, compCode, reason);
}

extern "C" int32_t pcmStartChannelInit(PcfCommandContext *context, int32_t length, KJCFH *request,
                                       int32_t *compCode, int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_pcmStartChannelInit;
  xtrFNC_ENTRY(fid);
  pcm::ChannelCall call(context);
  pcm::Request r(context, fid, length, request);
  // There is no channel name to unpack here, so the count and authority checks are called directly
  // instead of through ChannelPrologue.
  r.CheckCount(0, 1);
  pcm::ChannelAuthority(r);
  char queue[pcmOBJECT_NAME_LENGTH];
  // The whole field is blanked first, then the default name goes over its start. The copy leaves
  // out the terminating null, so the 20 characters are followed by blanks only.
  std::memset(queue, ' ', sizeof queue);
  std::memcpy(queue, kDefaultInitiationQueue, sizeof kDefaultInitiationQueue - 1);
  if (r.ok() && r.parameterCount() == 1) {
    const int32_t ids[] = {KJCA_INITIATION_Q_NAME};
    const int32_t lengths[] = {pcmOBJECT_NAME_LENGTH};
    int32_t seen[1] = {0}, ints[1], seenCount = 0, intCount = 0, bytes = pcmOBJECT_NAME_LENGTH;
    // bytes goes in as the size of queue and has to come back the same, which the first check
    // below verifies. A name given in the request replaces the default.
    r.Unpack(1, 1, ids, lengths, nullptr, nullptr, &seenCount, seen, &intCount, ints, &bytes, queue);
    // Each of these four consistency checks passes its own number, 1 to 4, with the unexpected
    // value, so a report tells which one it came from.
    if (r.ok() && bytes != pcmOBJECT_NAME_LENGTH) r.Internal(1, static_cast<uint32_t>(bytes));
    if (r.ok() && seenCount != 1) r.Internal(2, static_cast<uint32_t>(seenCount));
    if (r.ok() && intCount != 0) r.Internal(3, static_cast<uint32_t>(intCount));
    if (r.ok() && seen[0] != KJCA_INITIATION_Q_NAME) r.Internal(4, static_cast<uint32_t>(seen[0]));
    int32_t generic = 0;
    // A result of 0 means the name is not valid. Only a name from the request is checked, not the
    // built-in default.
    if (r.ok() && pcmCheckValidNameKJM(queue, pcmOBJECT_NAME_LENGTH, 0, 0, &generic) == 0)
      r.Error(KJRCCF_OBJECT_NAME_ERROR, KJIACF_PARAMETER_ID, KJCA_INITIATION_Q_NAME);
  }
  r.CheckNothingLeft();
  if (r.ok())
    if (const ReturnCode rc = rrxStartChannelInitiator(queue, call.wa()); Failed(rc)) call.Failure(r, rc);
  return Leave(r, fid, compCode, reason);
}

extern "C" int32_t pcmStartListener(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                    int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_pcmStartListener;
  xtrFNC_ENTRY(fid);
  pcm::ChannelCall call(context);
  pcm::Request r(context, fid, length, request);
  // Only the command server and the script formatter's caller may start a listener.
  if ((context->Flags & (pcmFLAG_TO_FORMATTER | pcmFLAG_SERVER_4)) == 0)
    r.Error(KJRCCF_CFH_COMMAND_ERROR, KJIACF_COMMAND, KJCMD_START_CHANNEL_LISTENER);
  r.CheckCount(0, 1);
  pcm::ChannelAuthority(r);
  int32_t transport = kTransportTcp;
  if (r.ok() && r.parameterCount() == 1) {
    const int32_t ids[] = {KJIACH_XMIT_PROTOCOL_TYPE};
    const int32_t lengths[] = {0};
    int32_t seen[1] = {0}, ints[1] = {0}, seenCount = 0, intCount = 0, bytes = 0;
    r.Unpack(1, 1, ids, lengths, nullptr, nullptr, &seenCount, seen, &intCount, ints, &bytes, nullptr);
    // An inconsistent unpack is reported, but this processor never answered it with a reply of its own.
    if (r.ok() && (seenCount != 1 || intCount != 1 || seen[0] != KJIACH_XMIT_PROTOCOL_TYPE)) {
      // The number tells which test was the first to fail: one parameter seen but no integer
      // returned gives 2. The insert is seenCount whichever test it was.
      xcsFFST(pcmCOMPONENT, xtrFID_INDEX(fid), seenCount != 1 ? 1 : intCount != 1 ? 2 : 3,
              xecF_E_INVALID_PARAMETER_COUNT, xcsInserts(static_cast<uint32_t>(seenCount)), nullptr, 0, 0);
      r.Failed();
    }
    // Taken over only after the unpack has proved consistent; otherwise the default would be
    // replaced by the 0 that ints starts with.
    if (r.ok()) transport = ints[0];
    if (r.ok() && (transport < 0 || transport > kTransportLast))
      r.Error(KJRCCF_ATTR_VALUE_ERROR, KJIACF_PARAMETER_ID, KJIACH_XMIT_PROTOCOL_TYPE);
  }
  r.CheckNothingLeft();
  if (r.ok()) {
    ListenerStartBlock block;
    // Fields not set below go to the library with every byte 0xFF, so this fill has to come before
    // the assignments.
    std::memset(&block, 0xFF, sizeof block);
    std::memcpy(block.StrucId, "CCXP", 4);
    // The narrowing loses nothing, since the value is known to be 0 to 6 by now.
    block.TransportType = static_cast<uint16_t>(transport);
    std::memset(block.QMgrName, ' ', sizeof block.QMgrName);
    if (const ReturnCode rc = ccxStartListener(&block, call.wa()); Failed(rc)) call.Failure(r, rc);
  }
  return Leave(r, fid, compCode, reason);
}

extern "C" int32_t pcmResolveChannel(PcfCommandContext *context, int32_t length, KJCFH *request,
                                     int32_t *compCode, int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_pcmResolveChannel;
  xtrFNC_ENTRY(fid);
  pcm::ChannelCall call(context);
  pcm::Request r(context, fid, length, request);
  r.CheckCount(1, 2);
  pcm::ChannelAuthority(r);
  char name[pcm::kChannelNameLength];
  std::memset(name, ' ', sizeof name);
  // 0 is neither commit nor backout, so a request that gives only the channel name ends in the
  // in-doubt value error below.
  int32_t action = 0;
  if (r.ok()) {
    // Both at once, so that an action given first is told apart from an unknown parameter.
    const int32_t ids[] = {KJCACH_CHANNEL_NAME, KJIACH_IN_DOUBT};
    const int32_t lengths[] = {pcm::kChannelNameLength, 0};
    const int32_t count = r.parameterCount();
    int32_t seen[2] = {0, 0}, ints[2] = {0, 0}, seenCount = 0, intCount = 0, bytes = pcm::kChannelNameLength;
    r.Unpack(count, 2, ids, lengths, nullptr, nullptr, &seenCount, seen, &intCount, ints, &bytes, name);
    if (r.ok() && seenCount != count) r.Internal(1, static_cast<uint32_t>(seenCount));
    // Parameters have to arrive in the order of ids. The error names the identifier expected at
    // that position, not the one found: an action given first is reported with the channel name's
    // identifier.
    for (int32_t i = 0; r.ok() && i < seenCount; ++i)
      if (seen[i] != ids[i]) r.Error(KJRCCF_PARM_SEQUENCE_ERROR, KJIACF_PARAMETER_ID, ids[i]);
    if (r.ok() && bytes != pcm::kChannelNameLength) r.Internal(2, static_cast<uint32_t>(bytes));
    // The name is a string, so one parameter yields no integer and two yield exactly one.
    if (r.ok() && intCount != count - 1) r.Internal(3, static_cast<uint32_t>(intCount));
    if (r.ok() && count == 2) action = ints[0];
    // No default: resolving either way without being told could lose or duplicate a batch.
    if (r.ok() && action != kResolveCommit && action != kResolveBackout)
      r.Error(KJRCCF_INDOUBT_VALUE_ERROR, KJIACF_PARAMETER_ID, KJIACH_IN_DOUBT);
  }
  r.CheckNothingLeft();
  // The library takes 1 for commit and 0 for backout, while the request's value for backout is 2,
  // hence the mapping.
  if (r.ok())
    if (const ReturnCode rc = rrxResolveChannel(name, action == kResolveCommit ? 1 : 0, call.wa()); Failed(rc))
      call.Failure(r, rc);
  return Leave(r, fid, compCode, reason);
}
