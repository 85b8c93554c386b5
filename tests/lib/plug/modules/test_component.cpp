// An installable-service component for the tests: it serves the service
// whose vector it is given (name, authorization or user identifier),
// registers its entry points through KJZEP, answers as its control block says
// and records what it was given. Built once per module name, so that one
// service can have several distinct components.
#include <sys/mman.h>

#include <cstring>

#include "authority_interface.h"
#include "kjmzf.h"
#include "test_component.h"

// Keeps a symbol visible to dlsym even if the module is built with hidden visibility as the
// default.
#define EXPORT __attribute__((visibility("default")))

namespace {

// One block per loaded module. Each differently named copy of the module has its own, so two
// components of one service can answer differently and count separately.
TestComponentControl control;

// Copies at most n characters and then terminates, so the target needs room for n + 1 bytes. A
// 48-character name without a terminator, as the service calls may pass, fills 48 bytes and puts
// the null in the 49th. A null source gives an empty string.
void copy(char *out, const char *in, size_t n) {
  if (in == nullptr) {
    out[0] = '\0';
    return;
  }
  const size_t length = strnlen(in, n);
  std::memcpy(out, in, length);
  out[length] = '\0';
}

// A store to a page nobody may touch: the fault the framework's trap must catch.
void fault() {
  // PROT_NONE makes a write to the page fault. The store goes through a volatile pointer so that
  // the compiler may not drop it as dead.
  void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile char *>(page) = 1;
}

void answer(int32_t *continuation, int32_t *compCode, int32_t *reason) {
  // Faults before an output is written, so the caller's three variables keep what they held. The
  // entry points run note() first, so the call is already counted.
  if (control.fault == 2) fault();
  *continuation = control.continuation;
  *compCode = control.compCode;
  *reason = control.reason;
}

// The id is the slot number the entry point is registered under in init(), which makes calls[id] a
// count per slot.
void note(int id, const char *qm, void *data) {
  ++control.calls[id];
  copy(control.qmName, qm, 48);
  control.opData = data;
}

void term(EntryPointVector *, int32_t options, char *, void *data, int32_t *compCode, int32_t *reason) {
  // Counted before the possible fault, so a test can tell a termination that faulted from one that
  // was not made.
  ++control.termCalls;
  if (control.fault == 3) fault();
  control.termOptions = options;
  control.termData = data;
  *compCode = control.termCompCode;
  *reason = control.termCompCode != 0 ? KJRC_TERMINATION_FAILED : 0;
}

// Name service.
void lookup(char *qm, char *queue, char *owner, void *data, int32_t *continuation, int32_t *compCode,
            int32_t *reason) {
  note(2, qm, data);
  copy(control.queueName, queue, 48);
  answer(continuation, compCode, reason);
  // Success copies a full 48 bytes, so the caller's owner buffer must be that long. On a failure
  // the buffer is left as it was.
  if (*compCode == 0) std::memcpy(owner, control.owner, 48);
}
void insert(char *qm, char *queue, char *owner, void *data, int32_t *continuation, int32_t *compCode,
            int32_t *reason) {
  note(3, qm, data);
  copy(control.queueName, queue, 48);
  // For an insert the owner is input; it shares toName with the target name of copy_all.
  copy(control.toName, owner, 48);
  answer(continuation, compCode, reason);
}
void delete_name(char *qm, char *queue, void *data, int32_t *continuation, int32_t *compCode, int32_t *reason) {
  note(4, qm, data);
  copy(control.queueName, queue, 48);
  answer(continuation, compCode, reason);
}

// User-identifier service.
void find_user(char *qm, void *value1, void *value2, void *data, int32_t *continuation, int32_t *compCode,
          int32_t *reason) {
  note(2, qm, data);
  // Keeps the addresses themselves, so a test can check that the caller's pointers arrive
  // unchanged.
  control.value1 = value1;
  control.value2 = value2;
  answer(continuation, compCode, reason);
}

// Authorization service: the entity is the name (version 1) or the EntityData.
void note_entity(const void *entity, int32_t entityType) {
  control.entity = entity;
  control.entityType = entityType;
  // Takes up to 12 bytes, ending at a zero byte. If the entity is an EntityData, these are the
  // first bytes of the structure and not the user name; the pointer kept in entity is then the
  // useful record.
  copy(control.entityName, static_cast<const char *>(entity), 12);
}
void check(AuthorityCallContext *call, void *entity, int32_t entityType, char *object, int32_t objectType,
           int32_t authority, void *data, int32_t *continuation, int32_t *compCode, int32_t *reason) {
  note(2, call->QMName, data);
  note_entity(entity, entityType);
  copy(control.objectName, object, 48);
  control.objectType = objectType;
  control.authorityIn = authority;
  call->InternalRC = control.internalRC;
  answer(continuation, compCode, reason);
}
void set_authority(AuthorityCallContext *call, void *entity, int32_t entityType, char *object, int32_t objectType,
         int32_t authority, void *data, int32_t *continuation, int32_t *compCode, int32_t *reason) {
  // Shares the recording and the answer of check(), which counts under slot 2; the two lines below
  // move that count to slot 5. The entity name kept by check() is also what goes into setEntities.
  check(call, entity, entityType, object, objectType, authority, data, continuation, compCode, reason);
  --control.calls[2];
  ++control.calls[5];
  // Keeps the first four sets; later ones are still counted in calls[5] but not stored.
  if (control.sets < 4) {
    control.authoritySets[control.sets] = authority;
    copy(control.setEntities[control.sets], control.entityName, 12);
    ++control.sets;
  }
}
void get_common(int id, AuthorityCallContext *call, void *entity, int32_t entityType, char *object,
                int32_t objectType, int32_t *authority, void *data, int32_t *continuation, int32_t *compCode,
                int32_t *reason) {
  note(id, call->QMName, data);
  note_entity(entity, entityType);
  copy(control.objectName, object, 48);
  control.objectType = objectType;
  // The authority is input as well as output, so it is read before the answer can replace it.
  // getAuthorityIn is a separate copy because check() also writes authorityIn, and a later check
  // would overwrite the value a get was given.
  control.authorityIn = control.getAuthorityIn = *authority;
  answer(continuation, compCode, reason);
  // A failing answer leaves the caller's authority unchanged.
  if (*compCode == 0) *authority = control.authorityOut;
}
void get(AuthorityCallContext *call, void *entity, int32_t entityType, char *object, int32_t objectType,
         int32_t *authority, void *data, int32_t *continuation, int32_t *compCode, int32_t *reason) {
  get_common(6, call, entity, entityType, object, objectType, authority, data, continuation, compCode, reason);
}
void get_explicit(AuthorityCallContext *call, void *entity, int32_t entityType, char *object, int32_t objectType,
                  int32_t *authority, void *data, int32_t *continuation, int32_t *compCode, int32_t *reason) {
  get_common(7, call, entity, entityType, object, objectType, authority, data, continuation, compCode, reason);
}
void delete_all(AuthorityCallContext *call, char *object, int32_t objectType, void *data, int32_t *continuation,
                int32_t *compCode, int32_t *reason) {
  note(4, call->QMName, data);
  copy(control.objectName, object, 48);
  control.objectType = objectType;
  answer(continuation, compCode, reason);
}
void copy_all(AuthorityCallContext *call, char *from, char *to, int32_t objectType, void *data,
              int32_t *continuation, int32_t *compCode, int32_t *reason) {
  note(3, call->QMName, data);
  copy(control.objectName, from, 48);
  copy(control.toName, to, 48);
  control.objectType = objectType;
  answer(continuation, compCode, reason);
}

template <typename F>
zfpEntryPoint entry(F f) {
  // The slots have one common pointer type although the signatures differ. The step through void
  // (*)(void) is the form GCC accepts without a function-type cast warning. The pointer must be
  // converted back to the real signature before it is called.
  return reinterpret_cast<zfpEntryPoint>(reinterpret_cast<void (*)(void)>(f));
}

// Declared ahead because KJPlugInit, outside the namespace, takes its address before the
// definition.
void init(EntryPointVector *hconfig, int32_t options, char *qm, int32_t dataSize, void *data, int32_t *version,
          int32_t *compCode, int32_t *reason);

}  // namespace

extern "C" EXPORT TestComponentControl *TestComponentControlBlock(void) { return &control; }

// Hands back the address of init() and does not run it; C linkage keeps the name findable through
// dlsym.
extern "C" EXPORT void *KJPlugInit(void) { return reinterpret_cast<void *>(init); }

namespace {

void init(EntryPointVector *hconfig, int32_t options, char *qm, int32_t dataSize, void *data, int32_t *version,
          int32_t *compCode, int32_t *reason) {
  ++control.initCalls;
  control.initOptions = options;
  control.requestedVersion = *version;
  control.dataSize = dataSize;
  control.initData = data;
  copy(control.initQM, qm, 48);
  if (data != nullptr) {
    // The old contents are saved before the fill overwrites them, so dataSeen shows what an
    // earlier component left in the block. At most 8 bytes are kept: a slice of 16 gives its first
    // 8.
    std::memcpy(control.dataSeen, data, dataSize < 8 ? dataSize : 8);
    if (control.fill != 0) std::memset(data, control.fill, dataSize);
  }
  // Comes after the data has been handled but before the first registration, so a faulting start
  // leaves no slot filled by this component.
  if (control.fault == 1) fault();

  const char *service = hconfig->Owner->Name;
  // Slots 0 and 1 are the same for the three services. Entries not set below stay null and are
  // passed over by the registration loop.
  zfpEntryPoint slots[8] = {entry(init), entry(term)};
  // Compares a prefix, so a name padded or ended after these characters matches too. A name that
  // fits neither test is served as the authorization service.
  if (std::strncmp(service, "NameService", 11) == 0) {
    slots[2] = entry(lookup);
    slots[3] = entry(insert);
    slots[4] = entry(delete_name);
  } else if (std::strncmp(service, "UserIdentifierService", 21) == 0) {
    slots[2] = entry(find_user);
  } else {
    slots[2] = entry(check);
    slots[3] = entry(copy_all);
    slots[4] = entry(delete_all);
    slots[5] = entry(set_authority);
    slots[6] = entry(get);
    slots[7] = entry(get_explicit);
  }
  int32_t cc = 0, rs = 0;
  // Stops at the first refused registration, whose codes then become the answer of init(). A bit
  // in skipSlots leaves a slot out: 1u << 1 is 2 and drops term().
  for (int32_t id = 0; id < 8 && cc == 0; ++id)
    if (slots[id] != nullptr && (control.skipSlots & (1u << id)) == 0) KJZEP(hconfig, id, slots[id], &cc, &rs);
  // The result goes to the control block and not to cc, so a refused extra registration does not
  // make init() fail.
  if (control.registerExtra != 0) KJZEP(hconfig, control.extraId, entry(init), &control.zepCompCode, &control.zepReason);
  *version = control.answerVersion != 0 ? control.answerVersion : *version;
  *compCode = cc != 0 ? cc : control.initCompCode;
  *reason = cc != 0 ? rs : control.initReason;
}

}  // namespace
