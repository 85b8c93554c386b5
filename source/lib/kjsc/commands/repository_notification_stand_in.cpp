/*
 * STAND-IN for the two repository notification functions that put requests
 * on SYSTEM.CLUSTER.COMMAND.QUEUE (pcmNotifyRepository and
 * pcmSendDataToRepository), which come with the repository commands: until
 * then each call is recorded in this process, with the command code in
 * pReplyBuffer, the request code it stands for and the object it names (and
 * the latest message handed to the sender is kept whole), and nothing is
 * sent. The command's own result is never touched, as the real
 * notification never touches it. The whole file goes when the sender is
 * built.
 *
 * The record is process-private and kept by the thread that runs commands
 * (the processors run one command at a time per process).
 */
#include <cstddef>
#include <cstring>

#include "repository_notification.h"
#include "trace.h"

namespace {

pcmRepositoryCall calls[pcmREPOSITORY_RECORDS];
uint32_t recorded = 0;
char lastMessage[pcmREPLY_BUFFER_SIZE];
int32_t lastLength = 0;

int32_t buffer_command(const PcfCommandContext *context) {
  int32_t command = 0;
  std::memcpy(&command, context->pReplyBuffer + offsetof(KJCFH, Command), 4);
  return command;
}

// The record of the next call, with what every call records: the buffer's command and its request code.
pcmRepositoryCall &next_record(int32_t kind, const PcfCommandContext *context, const KJCFSL *list) {
  if (recorded == pcmREPOSITORY_RECORDS) {
    std::memmove(calls, calls + 1, sizeof calls - sizeof calls[0]);
    --recorded;
  }
  pcmRepositoryCall &r = calls[recorded++];
  r.Kind = kind;
  r.BufferCommand = buffer_command(context);
  r.RequestCode = pcmRepositoryRequestCode(r.BufferCommand);
  r.ListCount = list != nullptr ? list->Count : -1;
  std::memset(r.ObjectName, ' ', sizeof r.ObjectName);
  return r;
}

}  // namespace

extern "C" void pcmNotifyRepository(PcfCommandContext *context, const char objectName[48]) noexcept {
  constexpr FunctionId fid = KJFN_pcmNotifyRepository;
  xtrFNC_ENTRY(fid);
  pcmRepositoryCall &r = next_record(pcmREPOSITORY_NOTIFY, context, nullptr);
  std::memcpy(r.ObjectName, objectName, 48);
  xtrFNC_EXIT(fid, 0);
}

extern "C" void pcmSendDataToRepository(PcfCommandContext *context, const KJCFSL *list) noexcept {
  constexpr FunctionId fid = KJFN_pcmSendDataToRrepository;
  xtrFNC_ENTRY(fid);
  pcmRepositoryCall &r = next_record(pcmREPOSITORY_SEND, context, list);
  KJCFH h;
  std::memcpy(&h, context->pReplyBuffer, sizeof h);
  int32_t at = h.StrucLength;
  for (int32_t i = 0; i < h.ParameterCount && at >= KJCFH_STRUC_LENGTH &&
                      at + KJCFST_STRUC_LENGTH_FIXED <= context->ReplyBufferSize;
       ++i) {
    KJCFST st;
    std::memcpy(&st, context->pReplyBuffer + at, sizeof st);
    if (st.Type == KJCFT_STRING && (st.Parameter == KJCA_Q_NAME || st.Parameter == KJCA_NAMELIST_NAME) &&
        st.StringLength > 0 &&
        st.StringLength <= st.StrucLength - KJCFST_STRUC_LENGTH_FIXED) {
      std::memcpy(r.ObjectName, context->pReplyBuffer + at + KJCFST_STRUC_LENGTH_FIXED,
                  static_cast<size_t>(st.StringLength < 48 ? st.StringLength : 48));
      break;
    }
    if (st.StrucLength < KJCFIN_STRUC_LENGTH) break;
    at += st.StrucLength;
  }
  // The message as far as its parameters reach: what the real sender would complete and put.
  at = h.StrucLength;
  for (int32_t i = 0; i < h.ParameterCount && at >= KJCFH_STRUC_LENGTH && at + 8 <= context->ReplyBufferSize; ++i) {
    int32_t step = 0;
    std::memcpy(&step, context->pReplyBuffer + at + 4, 4);
    if (step < KJCFIN_STRUC_LENGTH || at + step > context->ReplyBufferSize) break;
    at += step;
  }
  lastLength = at < KJCFH_STRUC_LENGTH ? KJCFH_STRUC_LENGTH : at > pcmREPLY_BUFFER_SIZE ? pcmREPLY_BUFFER_SIZE : at;
  std::memcpy(lastMessage, context->pReplyBuffer, static_cast<size_t>(lastLength));
  xtrFNC_EXIT(fid, 0);
}

extern "C" const pcmRepositoryCall *pcmRepositoryCalls(uint32_t *count) noexcept {
  *count = recorded;
  return calls;
}

extern "C" const char *pcmLastRepositoryMessage(int32_t *length) noexcept {
  *length = lastLength;
  return lastMessage;
}

extern "C" void pcmForgetRepositoryCalls(void) noexcept {
  recorded = 0;
  lastLength = 0;
}
