/*
 * Resource-manager configuration (resource_managers.h): the reader of the
 * XAResourceManager stanzas of qm.ini, the move of the list into the
 * coordinator's set with the check of every switch, the inquiry, the
 * configuration handed to applications and the map of logged rmids.
 *
 * The private list (an address of the starting process, kept in the session
 * anchor while qm.ini is read) is built and moved on the starting thread
 * alone. A failed start frees it (tmiDiscardRMConfig); a process that dies
 * while reading takes it with it.
 */
#include <cstring>

#include "configuration_files.h"
#include "ffst.h"
#include "lqm/coordinator/coordinator_anchors.h"
#include "lqm/coordinator/coordinator_interface.h"
#include "lqm/coordinator/switch_loading.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "messages.h"
#include "private_storage.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

// Turns the XAResourceManager stanzas of qm.ini into the coordinator's list of resource managers
// and answers inquiries about it. Each stanza adds an entry to a private list hung on the session
// anchor; tmiProcessRMConfigList copies that list into the coordinator's memory set, publishes it
// with its counts, checks the switches and drops the private one. Entry 0 is the store's own, so a
// configured entry's index is also its rmid. The inquiries read the published list and fail or
// find nothing before that move. Messages and trace written here carry a mask in place of open and
// close strings.
constexpr const char *kMasked = "********";

// Null means that no stanza has been read yet, or that the list was discarded. The address holds
// only in the process that stored it.
RMConfigEntry *pending(const SessionAnchor *session) {
  return static_cast<RMConfigEntry *>(zutFromLocalAddress(session->RMConfigPending));
}

// Address and count must change together: grow() sizes its copy by the count, and
// tmiProcessRMConfigList takes the number of records from it.
void set_pending(SessionAnchor *session, RMConfigEntry *list, uint32_t count) {
  session->RMConfigPending = zutToLocalAddress(list);
  session->RMConfigPendingCount = count;
}

// Clearing the whole record gives a stanza without open or close strings empty ones. No thread
// flag means PROCESS until a ThreadOfControl line says otherwise, and starting out available means
// the first good open runs no recovery.
void init_stanza_entry(RMConfigEntry *entry, int32_t rmid) {
  std::memset(entry, 0, sizeof *entry);
  std::memcpy(entry->StrucId, tmiRM_EYE, 4);
  entry->Rmid = rmid;
  entry->LoggedRmid = tmiRM_LOGGED_UNMATCHED;
  entry->Flags = tmiRM_CONFIGURED | tmiRM_AVAILABLE;
}

// Adds an entry with the stanza defaults to the private list: its address, or null after a
// failure whose code is in *rc.
RMConfigEntry *grow(SessionAnchor *session, ReturnCode *rc) {
  const uint32_t count = session->RMConfigPendingCount;
  // The first stanza makes two entries, the store's own at 0 and the stanza's at 1; the next one
  // goes from 2 to 3. Each call moves the list to new storage, so entry pointers from an earlier
  // call are no longer valid.
  const uint32_t next = count == 0 ? 2u : count + 1;
  void *p = nullptr;
  *rc = xcsGetMem(tmiCOMPONENT, KJFN_tmxXAResourceManagerCB, next * tmiRM_RECORD_LENGTH, 0, &p);
  // The old list is still in place and owned by the session when this fails, so tmiDiscardRMConfig
  // can free it.
  if (*rc != 0) {
    if (!xcsIsStopCode(*rc)) xcsFFSTUnexpectedRC(KJFN_tmxXAResourceManagerCB, 2, *rc);
    *rc = krcE_STORAGE_NOT_AVAILABLE;
    return nullptr;
  }
  auto *list = static_cast<RMConfigEntry *>(p);
  RMConfigEntry *old = pending(session);
  if (count == 0) {
    tmiInitOwnEntry(&list[0]);
  } else {
    // The records are copied out before the old block is freed, and the session gets the new
    // address after that.
    std::memcpy(list, old, count * tmiRM_RECORD_LENGTH);
    (void)xcsFreeMem(tmiCOMPONENT, old);
  }
  init_stanza_entry(&list[next - 1], static_cast<int32_t>(next - 1));
  set_pending(session, list, next);
  return &list[next - 1];
}

// One attribute line: 0, or the message it gives (the walk stops there).
ReturnCode attribute(const RMConfigEntry *list, RMConfigEntry *entry, const StanzaLine *line, bool *named,
                     bool *switched) {
  const char *key = line->key;
  const char *value = line->value;
  const size_t length = value != nullptr ? std::strlen(value) : 0;
  if (std::strcmp(key, "Name") == 0) {
    // The length must stay below the field size because the copy takes length + 1 bytes, the
    // terminator included.
    if (value == nullptr || length < 1 || length >= tmiRM_NAME_LENGTH) return lrcW_INI_INVALID_VALUE;
    // The walk ends before the entry being filled, so a repeated Name line is not compared with
    // itself. It starts at entry 0, so a stanza cannot take the store's own name. The comparison
    // is case-sensitive.
    for (const RMConfigEntry *e = list; e != entry; ++e)
      if (std::strcmp(e->Name, value) == 0) return trcE_INI_DUPLICATE_RM;
    std::memcpy(entry->Name, value, length + 1);
    *named = true;
  } else if (std::strcmp(key, "SwitchFile") == 0) {
    if (value == nullptr || length < 1 || length >= tmiRM_STRING_LENGTH) return lrcW_INI_INVALID_VALUE;
    std::memcpy(entry->SwitchFile, value, length + 1);
    *switched = true;
  } else if (std::strcmp(key, "XAOpenString") == 0 || std::strcmp(key, "XACloseString") == 0) {
    // An empty value is accepted here, unlike for Name and SwitchFile; a line without any value is
    // not.
    if (value == nullptr || length >= tmiRM_STRING_LENGTH) return lrcW_INI_INVALID_VALUE;
    // The third character tells the two keys apart: O in XAOpenString, C in XACloseString.
    std::memcpy(key[2] == 'O' ? entry->OpenString : entry->CloseString, value, length + 1);
  } else if (std::strcmp(key, "ThreadOfControl") == 0) {
    // Only the exact upper-case words count. Each sets or clears the same flag, so the last of
    // several such lines decides.
    if (value != nullptr && std::strcmp(value, "THREAD") == 0)
      entry->Flags |= tmiRM_THREAD;
    else if (value != nullptr && std::strcmp(value, "PROCESS") == 0)
      entry->Flags &= ~tmiRM_THREAD;
    else
      return lrcW_INI_INVALID_VALUE;
  } else {
    return lrcW_INI_UNKNOWN_ATTRIBUTE;
  }
  return 0;
}

// The message of a refused line: the open and close strings often hold a password, so their
// values never reach the error log.
void report_line(const zutStanzaContext *ctx, ReturnCode message, const StanzaLine *line) {
  const bool secret = std::strcmp(line->key, "XAOpenString") == 0 || std::strcmp(line->key, "XACloseString") == 0;
  // An unknown attribute is reported by its key alone. A misspelt XAOpenString lands in this case,
  // so its value stays out of the log as well.
  const char *value = message == lrcW_INI_UNKNOWN_ATTRIBUTE ? nullptr
                      : secret                              ? kMasked
                      : line->value != nullptr              ? line->value
                                                            : "";
  (void)xcsDisplayMessageForSubpool(ctx->Subpool, message,
                                    xcsInserts(line->lineNumber, 0, ctx->Path != nullptr ? ctx->Path : "",
                                               line->key, value),
                                    xcsDEST_ERRLOG_2);
}

// A missing attribute has no line of its own, so the message points to the stanza header.
void report_missing(const zutStanzaContext *ctx, const StanzaLine *header, const char *key) {
  (void)xcsDisplayMessageForSubpool(
      ctx->Subpool, lrcE_INI_MISSING_ATTRIBUTE,
      xcsInserts(header->lineNumber, 0, ctx->Path != nullptr ? ctx->Path : "", tmiRM_STANZA, key), xcsDEST_ERRLOG_2);
}

void report_switch(SubpoolHandle subpool, ReturnCode message, const RMConfigEntry &e) {
  (void)xcsDisplayMessageForSubpool(subpool, message, xcsInserts(0, 0, e.Name, e.SwitchFile), xcsDEST_ERRLOG_2);
}

}  // namespace

// Differs from a stanza entry in two ways that matter later: its logged rmid is 0 from the start,
// so tmiInquireNewRMId finds it for 0, and it is opened by every connection, not once per process.
extern "C" void tmiInitOwnEntry(RMConfigEntry *entry) noexcept {
  init_stanza_entry(entry, 0);
  std::memcpy(entry->Name, tmiOWN_RM_NAME, sizeof tmiOWN_RM_NAME);
  entry->LoggedRmid = 0;
  entry->Flags = tmiRM_CONFIGURED | tmiRM_AVAILABLE | tmiRM_THREAD;
}

// Both fields are cleared to their full length before the mask goes in, so no tail of a longer
// string is left behind it. An empty string stays empty, which still shows whether one was given,
// and the fixed eight characters do not show its length. The copy must be separate storage, since
// the entry itself would lose its strings.
extern "C" void tmiMaskedEntry(const RMConfigEntry *entry, RMConfigEntry *copy) noexcept {
  std::memcpy(copy, entry, sizeof *copy);
  for (char *s : {copy->OpenString, copy->CloseString}) {
    const bool given = s[0] != '\0';
    std::memset(s, 0, tmiRM_STRING_LENGTH);
    if (given) std::memcpy(s, kMasked, std::strlen(kMasked));
  }
}

// Can be called again at no cost: the first call leaves a null address and a count of 0, and later
// ones find nothing to free.
extern "C" void tmiDiscardRMConfig(void) noexcept {
  if (SessionAnchor *session = labpSessionAnchor; session != nullptr) {
    if (RMConfigEntry *list = pending(session); list != nullptr) (void)xcsFreeMem(tmiCOMPONENT, list);
    set_pending(session, nullptr, 0);
  }
}

// Handles one stanza and answers twice: the result tells the reader whether to go on, ctx->Status
// holds the reason if not. The result starts as abandon and changes only for a complete stanza, so
// every failure path stops the reading.
extern "C" int32_t tmxXAResourceManagerCB(void *context, StanzaLine *, StanzaLine *header, StanzaLine *last) noexcept {
  xtrFNC_ENTRY(KJFN_tmxXAResourceManagerCB);
  auto *ctx = static_cast<zutStanzaContext *>(context);
  SessionAnchor *session = labpSessionAnchor;
  int32_t result = xcsSTANZA_ABANDON;
  // The order of the tests matters, as each pointer is checked before it is used. A call refused
  // here is a misuse by the caller, so it gets a failure report and not a configuration message.
  if (ctx == nullptr || ctx->Action != zutACTION_READ || ctx->FileKind != zutFILE_QM || header == nullptr ||
      header->key == nullptr || std::strcmp(header->key, tmiRM_STANZA) != 0 || session == nullptr) {
    const char *stanza = header != nullptr && header->key != nullptr ? header->key : "";
    xcsFFST(tmiCOMPONENT, xtrFID_INDEX(KJFN_tmxXAResourceManagerCB), 1, xecF_E_INVALID_PARAMETER_VALUE,
            xcsInserts(),
            xcsDumpList({{"Callback Context", ctx, ctx != nullptr ? static_cast<uint32_t>(sizeof *ctx) : 0u},
                         {"Stanza Name", stanza, static_cast<uint32_t>(std::strlen(stanza) + 1)}}),
            0, 0);
    if (ctx != nullptr) ctx->Status = krcE_UNEXPECTED_ERROR;
  } else {
    ReturnCode rc = 0;
    RMConfigEntry *entry = grow(session, &rc);
    if (entry == nullptr) {
      ctx->Status = rc;
    } else {
      bool named = false, switched = false, failed = false;
      // Runs up to and including last; without that stop it would follow next into whatever comes
      // after this stanza. The first refused line ends it.
      for (const StanzaLine *l = header->next; l != nullptr && !failed; l = l == last ? nullptr : l->next) {
        if (l->type != xcsLINE_ATTRIBUTE || l->key == nullptr) continue;
        // grow() has already moved the list, so entry lies inside the block pending() returns. The
        // duplicate search needs this, as it walks from one to the other.
        const ReturnCode message = attribute(pending(session), entry, l, &named, &switched);
        if (message != 0) {
          report_line(ctx, message, l);
          failed = true;
        }
      }
      // Asked only when every line was read: after a refused line the attribute might still stand
      // further down. A stanza lacking both gets both messages.
      if (!failed && !named) report_missing(ctx, header, "Name");
      if (!failed && !switched) report_missing(ctx, header, "SwitchFile");
      if (failed || !named || !switched) {
        // The incomplete entry stays in the private list and is freed with it.
        ctx->Status = lrcE_INVALID_QM_STANZA;
      } else {
        ctx->Status = 0;
        result = xcsSTANZA_KEEP_CONTINUE;
      }
    }
  }
  xtrFNC_EXIT(KJFN_tmxXAResourceManagerCB, result);
  return result;
}

// The list is published before the switches are checked, so a return for a bad switch leaves the
// anchors pointing to it. The private list is discarded on every path, failures included.
extern "C" ReturnCode tmiProcessRMConfigList(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_tmiProcessRMConfigList);
  ReturnCode held = 0;
  SessionAnchor *session = labpSessionAnchor;
  TMAnchorBlock *anchor = tmiAnchor();
  if (session == nullptr || anchor == nullptr) {
    held = kqiUnexpected(KJFN_tmiProcessRMConfigList, 1, xecC_E_NOT_INIT);
  } else {
    RMConfigEntry *read = pending(session);
    // With no stanza read n is 1, for the store's own entry alone. A private list starts at two
    // entries, so any count above 1 comes from real stanzas.
    const uint32_t n = read != nullptr && session->RMConfigPendingCount > 1 ? session->RMConfigPendingCount : 1u;
    HSHMEMB block = NULL_HSHMEMB;
    void *address = nullptr;
    held = xcsAllocateMemBlock(session->CoordinatorSet, n * tmiRM_RECORD_LENGTH, xcsMEM_ZERO_FILL, &block, nullptr);
    // A null address with a good return code is turned into an error, because the copy below
    // writes through it.
    if (held == 0 && (held = xcsHSHMEMBtoPTRFn(&block, &address)) == 0 && address == nullptr)
      held = xecS_E_INVALID_HSMB;
    if (held != 0) {
      held = kqiStorageResult(KJFN_tmiProcessRMConfigList, 2, held);
    } else {
      auto *list = static_cast<RMConfigEntry *>(address);
      if (n == 1)
        tmiInitOwnEntry(list);
      else
        std::memcpy(list, read, n * tmiRM_RECORD_LENGTH);
      // The address is good for this process only and goes into the process anchor; the
      // coordinator's anchor keeps the block handle, from which an address can be had.
      labpProcessAnchor->RMConfigList = zutToLocalAddress(list);
      anchor->RMConfigList = block;
      anchor->EntryCount = static_cast<int32_t>(n);
      // Two stanzas give n = 3: EntryCount 3, ConfiguredCount 2 and HighestRmid 2.
      anchor->ConfiguredCount = static_cast<int32_t>(n - 1);
      anchor->HighestRmid = list[n - 1].Rmid;
      anchor->StaticCount = 0;
      // Starts at 1 because the store's own entry names no switch file. The first failure ends the
      // loop, so switches after it are not tried and StaticCount covers only those before it.
      for (uint32_t i = 1; i < n && held == 0; ++i) {
        RMConfigEntry &e = list[i];
        xa_switch_t *sw = tmiLoadSwitch(context->Subpool, e.SwitchFile);
        if (sw == nullptr) {
          report_switch(context->Subpool, trcE_SWITCH_LOAD_ERROR, e);
          held = trcE_XA_RM_INIT_FAILURE;
          continue;
        }
        // A configured switch must not be the store's own, which already has rmid 0. The length
        // limit allows for a name that fills its field without a terminator.
        if (strncmp(sw->name, tmiOWN_SWITCH_NAME, RMNAMESZ) == 0) {
          report_switch(context->Subpool, trcE_INVALID_RESOURCE_MGR, e);
          held = trcE_XA_RM_INIT_FAILURE;
        } else if ((sw->flags & TMREGISTER) != 0) {
          // With TMREGISTER a resource manager registers itself with ax_reg when it takes part in
          // work; one without it is counted as static.
          e.Flags |= tmiRM_DYNAMIC;
        } else {
          ++anchor->StaticCount;
        }
        // This load was only a trial, and each open loads the switch again. It comes after the
        // last use of sw, whose memory may go with the library, and a refused switch is unloaded
        // here as well.
        held = kqiCombineCodes(held, tmiUnloadSwitch(context->Subpool, e.SwitchFile));
      }
    }
  }
  tmiDiscardRMConfig();
  xtrFNC_EXIT(KJFN_tmiProcessRMConfigList, held);
  return held;
}

// A caller can ask twice. With 3 entries and a shorter buffer the first call sets *required to 3 *
// tmiRM_INFO_LENGTH and leaves buffer and *count untouched. Both count and required may be null.
// The store's own entry is part of the answer.
extern "C" ReturnCode tmxInquireResourceMgrs(void *, uint32_t bufferLength, void *buffer, uint32_t *count,
                                             uint32_t *required) noexcept {
  xtrFNC_ENTRY(KJFN_tmxInquireResourceMgrs);
  ReturnCode rc = 0;
  const TMAnchorBlock *anchor = tmiAnchor();
  const RMConfigEntry *list = tmiRMConfigList();
  if (anchor == nullptr || list == nullptr) {
    rc = kqiUnexpected(KJFN_tmxInquireResourceMgrs, 1, xecC_E_NOT_INIT);
  } else {
    const uint32_t n = static_cast<uint32_t>(anchor->EntryCount);
    if (bufferLength < n * tmiRM_INFO_LENGTH) {
      if (required != nullptr) *required = n * tmiRM_INFO_LENGTH;
      rc = lpiRC_BUFFER_TOO_SMALL;
    } else {
      auto *out = static_cast<RMInfo *>(buffer);
      for (uint32_t i = 0; i < n; ++i) {
        // Only the name and its terminator: the bytes behind it are the caller's.
        std::memcpy(out[i].Name, list[i].Name, strnlen(list[i].Name, tmiRM_NAME_LENGTH - 1));
        // The limit of one less than the field length keeps the terminator inside the field even
        // for a name that fills it.
        out[i].Name[strnlen(list[i].Name, tmiRM_NAME_LENGTH - 1)] = '\0';
        out[i].Rmid = list[i].Rmid;
      }
      if (count != nullptr) *count = n;
    }
  }
  xtrFNC_EXIT(KJFN_tmxInquireResourceMgrs, rc);
  return rc;
}

// Hands out an address inside the published list, one entry past the store's own, not a copy: the
// caller must not free it. With two configured resource managers the length is two records; with
// none the call succeeds with null and 0.
extern "C" ReturnCode tmxSetRMConfiguration(void **address, uint32_t *length) noexcept {
  xtrFNC_ENTRY(KJFN_tmxSetRMConfiguration);
  ReturnCode rc = 0;
  *address = nullptr;
  *length = 0;
  const TMAnchorBlock *anchor = tmiAnchor();
  RMConfigEntry *list = tmiRMConfigList();
  // In these two states the configuration is not handed out, even if a list is already there.
  if (anchor == nullptr || list == nullptr || anchor->State == tmiSTATE_CREATED ||
      anchor->State == tmiSTATE_PARTICIPANTS_PARTIAL) {
    xcsFFST(tmiCOMPONENT, xtrFID_INDEX(KJFN_tmxSetRMConfiguration), 1, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(),
            anchor != nullptr ? xcsDumpList({{"TM Anchor Block", anchor, sizeof *anchor}}) : nullptr, 0, 0);
    rc = krcE_UNEXPECTED_ERROR;
  } else if (anchor->ConfiguredCount > 0) {
    *address = &list[1];
    *length = static_cast<uint32_t>(anchor->ConfiguredCount) * tmiRM_RECORD_LENGTH;
  }
  xtrFNC_EXIT(KJFN_tmxSetRMConfiguration, rc);
  return rc;
}

// Maps an rmid found in the log to the present one: an entry with LoggedRmid 5 and Rmid 2 turns 5
// into 2. The first match wins, and without one *rmid is left as it was.
extern "C" ReturnCode tmiInquireNewRMId(int32_t loggedRmid, int32_t *rmid) noexcept {
  xtrFNC_ENTRY(KJFN_tmiInquireNewRMId);
  ReturnCode rc = trcW_OLD_RMID_NOT_FOUND;
  const TMAnchorBlock *anchor = tmiAnchor();
  const RMConfigEntry *list = tmiRMConfigList();
  for (int32_t i = 0; anchor != nullptr && list != nullptr && i < anchor->EntryCount; ++i) {
    if (list[i].LoggedRmid != loggedRmid) continue;
    *rmid = list[i].Rmid;
    // The trace gets a masked copy, because the entry itself holds the open and close strings.
    RMConfigEntry masked;
    tmiMaskedEntry(&list[i], &masked);
    xtr_data(tmiCOMPONENT, xtrFID_INDEX(KJFN_tmiInquireNewRMId), &masked, sizeof masked);
    rc = 0;
    break;
  }
  xtrFNC_EXIT(KJFN_tmiInquireNewRMId, rc);
  return rc;
}
