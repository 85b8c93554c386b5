/*
 * The child-process slots of the session anchor (async_process_slots.h).
 *
 * Records: the three AsyncProcessSlot entries of labpSessionAnchor and the
 * start times beside them.
 *
 * Locks: none. The slots are written by the one process that starts or waits
 * for the child process; the others only look them up.
 *
 * A process that dies between starting the checkpoint program and recording
 * it leaves the slot as it was; the program itself ends with the queue
 * manager it serves.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "async_process_slots.h"
#include "ffst.h"
#include "paths.h"
#include "processes.h"
#include "trace.h"

namespace {

constexpr uint32_t kPollMilliseconds = 10;
constexpr uint32_t kSlowPollMilliseconds = 5000;

void report_slot(FunctionId fid, uint32_t probe, uint32_t slot) {
  xcsFFST(29, xtrFID_INDEX(fid), probe, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(slot), nullptr, 0, 0);
}

// The anchor whose slots are meant, with a report when there is none.
SessionAnchor *anchor_for(FunctionId fid, uint32_t probe) {
  SessionAnchor *anchor = labpSessionAnchor;
  if (anchor == nullptr)
    xcsFFST(29, xtrFID_INDEX(fid), probe, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(), nullptr, 0, 0);
  return anchor;
}

uint64_t start_of(const AsyncProcessStart &s) { return (static_cast<uint64_t>(s.High) << 32) | s.Low; }

bool has_ended(pid_t pid, uint64_t start) {
  // Without a start time the id alone has to serve.
  return start != 0 ? xcsCheckProcessIdentity(pid, start) != 0 : xcsCheckProcess(pid) != 0;
}

}  // namespace

extern "C" ReturnCode zllRegisterAsyncProcess(uint32_t slot, pid_t pid) noexcept {
  xtrFNC_ENTRY(KJFN_zllRegisterAsyncProcess);
  ReturnCode rc = 0;
  SessionAnchor *anchor = nullptr;
  if (slot >= zllASYNC_SLOTS) {
    report_slot(KJFN_zllRegisterAsyncProcess, 1, slot);
    rc = zapE_UNEXPECTED_ERROR;
  } else if ((anchor = anchor_for(KJFN_zllRegisterAsyncProcess, 2)) == nullptr) {
    rc = zapE_UNEXPECTED_ERROR;
  } else {
    uint64_t start = 0;
    if (xcsQueryProcessStartTime(pid, &start) != 0) start = 0;
    anchor->SlotStarts[slot] = AsyncProcessStart{static_cast<uint32_t>(start), static_cast<uint32_t>(start >> 32)};
    anchor->Slots[slot].Pid = static_cast<int32_t>(pid);
    anchor->Slots[slot].Active = 1;
  }
  xtrFNC_EXIT(KJFN_zllRegisterAsyncProcess, rc);
  return rc;
}

extern "C" ReturnCode zllLookupAsyncProcess(uint32_t slot, pid_t *pid, uint32_t *active) noexcept {
  xtrFNC_ENTRY(KJFN_zllLookupAsyncProcess);
  ReturnCode rc = 0;
  SessionAnchor *anchor = nullptr;
  if (slot >= zllASYNC_SLOTS) {
    report_slot(KJFN_zllLookupAsyncProcess, 1, slot);
    rc = zapE_UNEXPECTED_ERROR;
  } else if ((anchor = anchor_for(KJFN_zllLookupAsyncProcess, 2)) == nullptr) {
    rc = zapE_UNEXPECTED_ERROR;
  } else {
    if (pid != nullptr) *pid = anchor->Slots[slot].Pid;
    if (active != nullptr) *active = anchor->Slots[slot].Active;
  }
  xtrFNC_EXIT(KJFN_zllLookupAsyncProcess, rc);
  return rc;
}

extern "C" ReturnCode zllStartAsyncProcess(const DapContext *context, uint32_t slot, pid_t *pid) noexcept {
  xtrFNC_ENTRY(KJFN_zllStartAsyncProcess);
  ReturnCode rc = 0;
  SessionAnchor *anchor = nullptr;
  if (pid != nullptr) *pid = 0;
  if (slot != zllCHECKPOINT_SLOT) {
    report_slot(KJFN_zllStartAsyncProcess, 1, slot);
    rc = zapE_UNEXPECTED_ERROR;
  } else if ((anchor = anchor_for(KJFN_zllStartAsyncProcess, 2)) == nullptr) {
    rc = zapE_UNEXPECTED_ERROR;
  } else if (context == nullptr) {
    xcsFFST(29, xtrFID_INDEX(KJFN_zllStartAsyncProcess), 4, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(), nullptr,
            0, 0);
    rc = zapE_UNEXPECTED_ERROR;
  } else {
    // The directory, with room left behind it for "/" and the program's name.
    char program[XCS_MAX_PATH + 1] = "";
    constexpr size_t kName = sizeof zllCHECKPOINT_PROGRAM; // the name and "/"
    uint16_t length = static_cast<uint16_t>(XCS_MAX_PATH - kName);
    ReturnCode qrc = xcsQueryValueForSubpool(context->Subpool, xcsQV_BIN_DIRECTORY, program, &length);
    if (qrc != 0) {
      xcsFFSTUnexpectedRC(KJFN_zllStartAsyncProcess, 3, qrc);
      rc = zapE_UNEXPECTED_ERROR;
    } else {
      program[length] = '\0';
      if (program[0] != '\0') std::strcat(program, "/");
      std::strcat(program, zllCHECKPOINT_PROGRAM);
      // "akjzllp0", "-m<name>" as one argument, "?"; each ended by a NUL, the list by another.
      char arguments[sizeof zllCHECKPOINT_PROGRAM + 2 + sizeof anchor->QMNameString + 3];
      char name[sizeof anchor->QMNameString];
      std::memcpy(name, anchor->QMNameString, sizeof name);
      name[sizeof name - 1] = '\0';
      const int used = std::snprintf(arguments, sizeof arguments, "%s%c-m%s%c?%c", zllCHECKPOINT_PROGRAM, '\0',
                                     name, '\0', '\0');
      arguments[used < static_cast<int>(sizeof arguments) ? used : sizeof arguments - 1] = '\0';
      if (std::getenv("KJSCHKPTDEBUG") != nullptr) {
        // Whoever debugs the checkpoint process starts it by hand.
        std::printf("User program invocation requested. Command line:\n");
        std::printf("%s -m%s ?\n", zllCHECKPOINT_PROGRAM, name);
        std::fflush(stdout);
      } else {
        pid_t child = 0;
        rc = xcsExecProgram(program, xcsEXEC_NORMAL, arguments, nullptr, xcsEXEC_ATTACHED, 0, &child);
        if (rc == 0) {
          rc = zllRegisterAsyncProcess(slot, child);
          if (pid != nullptr) *pid = child;
        }
      }
    }
  }
  xtrFNC_EXIT(KJFN_zllStartAsyncProcess, rc);
  return rc;
}

extern "C" ReturnCode zllWaitForAsyncProcess(uint32_t slot, uint32_t seconds) noexcept {
  xtrFNC_ENTRY(KJFN_zllWaitForAsyncProcess);
  SessionAnchor *anchor = nullptr;
  if (slot >= zllASYNC_SLOTS) {
    report_slot(KJFN_zllWaitForAsyncProcess, 1, slot);
  } else if ((anchor = anchor_for(KJFN_zllWaitForAsyncProcess, 2)) != nullptr && anchor->Slots[slot].Active != 0) {
    const pid_t pid = anchor->Slots[slot].Pid;
    const uint64_t start = start_of(anchor->SlotStarts[slot]);
    uint64_t left = static_cast<uint64_t>(seconds) * 1000u;
    for (;;) {
      if (zlliReapChild(pid) != 0 || has_ended(pid, start)) break;
      if (left > 0) {
        zlliSleepMilliseconds(kPollMilliseconds);
        left = left > kPollMilliseconds ? left - kPollMilliseconds : 0;
        if (left == 0)
          xcsFFST(29, xtrFID_INDEX(KJFN_zllWaitForAsyncProcess), 3, zapE_UNEXPECTED_ERROR,
                  xcsInserts(static_cast<uint32_t>(pid), slot), nullptr, 0, 0);
      } else {
        zlliSleepMilliseconds(kSlowPollMilliseconds);
      }
    }
    // An ended child of this process is still to be collected.
    zlliReapChild(pid);
    anchor->Slots[slot].Active = 0;
  }
  xtrFNC_EXIT(KJFN_zllWaitForAsyncProcess, 0);
  return 0;
}
