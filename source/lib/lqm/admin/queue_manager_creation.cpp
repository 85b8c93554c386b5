/*
 * Creation and removal of a queue manager, on the kernel's side: the first
 * attribute record of the queue-manager object, and the persistence layer's
 * configuration of the new queue manager (apiConfigure) or its removal
 * (apiDeconfigure), with their results as call-interface reasons.
 *
 * Both run in the create or delete command, which calls them through the
 * server-side check, on one thread; nothing else works on the queue manager.
 * A creation that fails is undone at once, so nothing configured stays: a
 * command that dies in the middle leaves what its own clean-up removes.
 */
#include <cstring>

#include "code_pages.h"
#include "ffst.h"
#include "kernel_interface.h"
#include "lqm/admin/attribute_records.h"
#include "lqm/catalogue/persistence_interface.h"
#include "trace.h"

namespace {

constexpr uint16_t kComponent = 13;
constexpr int32_t kPlatform = 3;
constexpr int32_t kHighestPriority = 9;
constexpr int32_t kMaxMessageLength = 0x400000;
constexpr const char *kCommandQueue = "SYSTEM.ADMIN.COMMAND.QUEUE";

struct Mapping {
  ReturnCode result;
  int32_t reason;
};

// The creation's results as the create command reports them.
constexpr Mapping kCreateReasons[] = {
    {arcE_LOCATION_INVALID, lpiRC_Q_MGR_LOCATION_INVALID},
    {arcE_FILE_ERROR, lpiRC_FILE_ERROR},
    {arcE_LOG_NOT_AVAILABLE, lpiRC_LOG_NOT_AVAILABLE},
    {lrcE_S_LOG_LOCATION_INVALID, lpiRC_LOG_LOCATION_INVALID},
    {lrcE_S_DISK_FULL, lpiRC_DISK_FULL},
    {lrcE_Q_SPACE_NOT_AVAILABLE, KJRC_Q_SPACE_NOT_AVAILABLE},
    {lrcE_STORAGE_NOT_AVAILABLE, KJRC_STORAGE_NOT_AVAILABLE},
    {lrcE_UNEXPECTED_ERROR, KJRC_UNEXPECTED_ERROR},
    {arcE_ALREADY_STARTED, KJRC_UNEXPECTED_ERROR},
    {arcE_OBJECT_EXISTS, KJRC_UNEXPECTED_ERROR},
    {arcT_FATAL_ERROR, KJRC_UNEXPECTED_ERROR},
    {xecSTOP, KJRC_UNEXPECTED_ERROR},
    {xecSTOP_ALL, KJRC_UNEXPECTED_ERROR},
};
// The removal's; a partial removal is a failure, so that the command tells the user files remain.
constexpr Mapping kRemoveReasons[] = {
    {arcW_PARTIAL_DELETION, lpiRC_PARTIAL_REMOVAL},
    {arcE_LOCATION_INVALID, lpiRC_Q_MGR_LOCATION_INVALID},
    {arcE_FILE_ERROR, lpiRC_FILE_ERROR},
    {arcE_INCORRECT_Q_MGR_NAME, KJRC_Q_MGR_NAME_ERROR},
    {arcE_LOG_NOT_AVAILABLE, lpiRC_LOG_NOT_AVAILABLE},
    {lrcE_S_LOG_LOCATION_INVALID, lpiRC_LOG_LOCATION_INVALID},
    {lrcE_STORAGE_NOT_AVAILABLE, KJRC_STORAGE_NOT_AVAILABLE},
    {lrcE_UNEXPECTED_ERROR, KJRC_UNEXPECTED_ERROR},
    {arcE_ALREADY_STARTED, KJRC_UNEXPECTED_ERROR},
    {xecSTOP, KJRC_UNEXPECTED_ERROR},
    {xecSTOP_ALL, KJRC_UNEXPECTED_ERROR},
};

// A result as a reason: the table's, else 2195 after a report (its own probe for a bad parameter).
int32_t reason_of(ReturnCode rc, const Mapping *table, size_t n, uint16_t index, uint32_t badParameterProbe) {
  if (rc == 0) return 0;
  for (size_t i = 0; i < n; ++i)
    if (table[i].result == rc) return table[i].reason;
  xcsFFST(kComponent, index, rc == arcE_BAD_PARAMETER ? badParameterProbe : badParameterProbe + 1,
          xecF_E_UNEXPECTED_RC, xcsInserts(rc), nullptr, 0, 0);
  return KJRC_UNEXPECTED_ERROR;
}

void blank_padded(char *field, size_t length, const char *value) {
  std::memset(field, ' ', length);
  if (value != nullptr) std::memcpy(field, value, strnlen(value, length));
}

}  // namespace

extern "C" ReturnCode kpiCreateQM(DapContext *context, UserContext *creator, char qmName[48], char *qmPath,
                                  char *startPath, char description[64], int32_t triggerInterval,
                                  char deadLetterQName[48], char defXmitQName[48], int32_t maxHandles,
                                  int32_t maxUncommittedMsgs, int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_kpiCreateQM);
  int32_t reason = 0;
  uint32_t ccsid = 0;
  const ReturnCode code = xcsGetQMCCSID(&ccsid);
  if (code == xecX_E_INVALID_CCSID) {
    reason = lpiRC_QM_CCSID_ERROR;
  } else if (code != 0) {
    xcsFFST(kComponent, xtrFID_INDEX(KJFN_kpiCreateQM), 1, xecF_E_UNEXPECTED_RC, xcsInserts(code), nullptr, 0, 0);
    reason = KJRC_UNEXPECTED_ERROR;
  } else {
    // The names arrive checked and blank-padded (the server-side check); the record takes them as they are.
    QMgrAttrs a;
    std::memset(&a, 0, sizeof a);
    std::memcpy(a.EyeCatcher, kqaQMGR_EYE, 4);
    a.Version = 1;
    std::memcpy(a.ObjectName, qmName, kqaNAME_LENGTH);
    std::memcpy(a.Description, description, kqaDESCRIPTION_LENGTH);
    a.PlatformCode = kPlatform;
    a.TriggerIntervalSetting = triggerInterval;
    std::memcpy(a.DeadLetterQueueName, deadLetterQName, kqaNAME_LENGTH);
    a.HighestPriority = kHighestPriority;
    blank_padded(a.CommandQueueName, kqaNAME_LENGTH, kCommandQueue);
    a.QMgrCCSID = static_cast<int32_t>(ccsid);
    a.HandleLimit = maxHandles;
    a.UncommittedLimit = maxUncommittedMsgs;
    a.MaxMessageLength = kMaxMessageLength;
    a.SyncPointAvailable = 1;
    std::memcpy(a.DefaultXmitQueueName, defXmitQName, kqaNAME_LENGTH);
    a.StartStopEvents = 1;
    const ReturnCode rc = apiConfigure(context, &a, qmPath, startPath, creator);
    reason = reason_of(rc, kCreateReasons, sizeof kCreateReasons / sizeof kCreateReasons[0],
                       xtrFID_INDEX(KJFN_kpiCreateQM), 2);
    // Nothing of a failed creation stays configured; the reason stays the creation's.
    if (rc != 0) (void)apiDeconfigure(context, qmName, qmPath, startPath);
  }
  *pCompCode = reason == 0 ? 0 : 2;
  *pReason = reason;
  xtrFNC_EXIT(KJFN_kpiCreateQM, reason);
  return 0;
}

extern "C" ReturnCode kpiRemoveQM(DapContext *context, char qmName[48], char *qmPath, char *startPath,
                                  int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_kpiRemoveQM);
  const ReturnCode rc = apiDeconfigure(context, qmName, qmPath, startPath);
  const int32_t reason = reason_of(rc, kRemoveReasons, sizeof kRemoveReasons / sizeof kRemoveReasons[0],
                                   xtrFID_INDEX(KJFN_kpiRemoveQM), 1);
  *pCompCode = reason == 0 ? 0 : 2;
  *pReason = reason;
  xtrFNC_EXIT(KJFN_kpiRemoveQM, reason);
  return 0;
}
