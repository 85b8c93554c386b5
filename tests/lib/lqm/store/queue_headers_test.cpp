// The queue file header: creation, access and validation, migration of the
// older layouts (fixtures built from the layout structs), attribute rewrite,
// depth word, purge and destruction.
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lqm/store/store_log_records.h"
#include "store_fixture.h"

namespace {

using kjmtest::Fakes;
using kjmtest::Log;
using kjmtest::StoreTest;
using kjmtest::WordAt;

// Sets one 32-bit word of a record held as plain bytes, counting the offset from p; the copy needs
// no alignment.
void SetWord(void *p, uint32_t at, int32_t v) { std::memcpy(static_cast<uint8_t *>(p) + at, &v, 4); }

class QueueHeaders : public StoreTest {
 protected:
  // A valid version 3 header of a local queue, as creation writes it.
  QHeader ValidHeader(QHandle *qh) {
    // Creation really writes the queue's file, and on a logged queue also a log record, which is
    // why some tests empty the log after calling this. The checks are EXPECTs because a fatal
    // assertion cannot be used in a function that returns a value.
    StoreOpContext op = Op(qh);
    EXPECT_EQ(aqqCreateQueue(&op, qh, qh->Attributes.Bytes, 0), 0u);
    QHeader h;
    EXPECT_EQ(aqpReadData(&op, qh, aqpFILE, &h, 0, sizeof h), 0u);
    return h;
  }
  // Fills in the fields that header validation looks at. The limits 100 and 1000 end up in the
  // record's words 268 and 272, where later tests look for them or spoil them.
  QHandle *Local(const std::string &name, uint32_t flags = 0) {
    QHandle *qh = NewQueue(name, true, flags);
    LocalQAttrs &a = qh->Attributes.Local;
    a.Q.QueueType = kqaQT_LOCAL;
    a.DefinitionKind = kqaDK_PREDEFINED;
    a.MaxDepth = 100;
    a.MaxMessageLength = 1000;
    return qh;
  }
  // Puts an arbitrary image in place of the file's contents. The length is set first, so that
  // nothing of a longer earlier image is left behind it. A fatal failure here ends only this
  // helper, and the calling test goes on.
  void WriteRaw(QHandle *qh, const void *bytes, uint32_t length) {
    StoreOpContext op = Op(qh);
    ASSERT_EQ(aqpCheckPointQ(&op, qh, length), 0u);
    ASSERT_EQ(aqpWriteData(&op, qh, aqpFILE, bytes, 0, length), 0u);
  }
  off_t FileSize(const QHandle *qh) {
    struct stat st;
    return stat((location_ + "/" + qh->FileName).c_str(), &st) == 0 ? st.st_size : -1;
  }
};

TEST_F(QueueHeaders, ACreatedHeaderIsReadBackIntoTheQHandleAndTheControl) {
  QHandle *qh = Local("Q.CREATE");
  // A depth other than 0, so that the 0 found in the file below must come from creation and not
  // from the record passed in.
  qh->Attributes.Local.CurrentDepth = 42;
  StoreOpContext op = Op(qh);
  // The record passed is the QHandle's own, so the stamps creation puts into it can be checked in
  // the QHandle as well as in the file.
  ASSERT_EQ(aqqCreateQueue(&op, qh, qh->Attributes.Bytes, 1), 0u);
  // The ten chain heads of 8 bytes run from 36 to 116, where the attribute record begins, and the
  // 24-byte storage block runs from 932 to 956. The file ends there, although records may only
  // start at 2048.
  EXPECT_EQ(FileSize(qh), 956);
  QHeader h;
  ASSERT_EQ(aqpReadData(&op, qh, aqpFILE, &h, 0, sizeof h), 0u);
  EXPECT_EQ(std::string(h.StrucId, 4), "AQQF");
  EXPECT_EQ(h.Version, 3u);
  EXPECT_EQ(h.Length, 956);
  EXPECT_EQ(h.Encoding, 546u);
  EXPECT_EQ(h.FirstRecordOffset, 2048u);
  // An empty chain has -1 in both words of its head; the validator refuses a head with -1 in the
  // low word only.
  for (const FileLink &head : h.ChainHeads) EXPECT_TRUE(head.Low == -1 && head.High == -1);
  EXPECT_EQ(h.Storage.Version, 1u);
  EXPECT_EQ(h.Storage.Granularity, 512u) << "the settled DefaultQGranularity";
  EXPECT_EQ(h.Storage.MsgCacheSize, 512u);
  EXPECT_EQ(h.Storage.MaxFileSize, 2147483647u);
  EXPECT_EQ(h.Storage.BufferSize, 65536u);
  EXPECT_EQ(WordAt(h.Attributes, 364), 0) << "a new queue's file holds depth 0";
  EXPECT_EQ(WordAt(h.Attributes, 140), 1) << "the word at 140 is never 0 in a header";
  EXPECT_EQ(WordAt(qh->Attributes.Bytes, 140), 1) << "the caller's record too";
  EXPECT_EQ(std::string(qh->Attributes.Local.CreationDate, 4), std::string(reinterpret_cast<char *>(h.Attributes) + 368, 4));
  // Only the separators are compared, as the date and time themselves change with each run.
  EXPECT_EQ(qh->Attributes.Local.CreationDate[4], '-');
  EXPECT_EQ(qh->Attributes.Local.CreationTime[2], '.');
  EXPECT_TRUE(Log().records.empty()) << "a queue that is not logged";
  // Access: the record into the QHandle with its counters reset, the storage and heads into the control.
  qh->Attributes.Local.InputOpenCount = 3;
  qh->Attributes.Local.HighDepth = 9;
  // Cleared so that the 956 found afterwards must have been set by the access and cannot be left
  // over from the creation.
  op.Control->KnownFileLength = 0;
  ASSERT_EQ(aqqAccessQueue(&op, qh), 0u);
  EXPECT_EQ(qh->Attributes.Local.InputOpenCount, 0);
  EXPECT_EQ(qh->Attributes.Local.HighDepth, 0);
  EXPECT_EQ(qh->Attributes.Local.TriggerEligibleCount, -1);
  EXPECT_EQ(qh->Attributes.Local.StatsResetTime[1], -1);
  EXPECT_EQ(op.Control->Storage.Granularity, 512u);
  // Chain 9 is the last of the ten, so this also shows that the loop over the heads reaches the
  // end.
  EXPECT_EQ(op.Control->Chains[9].FirstPersistent, -1);
  EXPECT_EQ(op.Control->Chains[9].FirstBufferWritten, -1);
  EXPECT_EQ(op.Control->KnownFileLength, 956u);
}

TEST_F(QueueHeaders, ALoggedCreationLogsTheCompleteHeaderSoThatRedoBringsBackAValidQueue) {
  QHandle *qh = Local("Q.REDO", aqsF_LOGGED);
  StoreOpContext op = Op(qh);
  ASSERT_EQ(aqqCreateQueue(&op, qh, qh->Attributes.Bytes, 1), 0u);
  const auto created = Log().OfType(aqlT_QCREATE);
  ASSERT_EQ(created.size(), 1u);
  // The body holds the file offset in word 4, the length in word 8 and the image from byte 12. The
  // attribute record, at 116 in the header, is therefore at 128 in the body.
  const uint8_t *body = created[0]->data();
  EXPECT_EQ(WordAt(body, 4), 0) << "at offset 0";
  EXPECT_EQ(WordAt(body, 8), 956);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(body) + 12, 4), "AQQF");
  EXPECT_EQ(std::memcmp(body + 12 + 116, "LLQA", 4), 0) << "the image holds the attribute record";
  EXPECT_EQ(created[0]->flags, 0u);
  // A creation cut short before its eye-catcher was written reads as damaged ...
  ASSERT_EQ(aqpWriteData(&op, qh, aqpFILE, "?", 0, 1), 0u);
  ExpectFfst("AQ135000");
  EXPECT_EQ(aqqAccessQueue(&op, qh), static_cast<ReturnCode>(lrcE_OBJECT_DAMAGED));
  // ... and its redo writes the whole header back.
  EXPECT_EQ(aqmReplayLog(&context_, qh, reinterpret_cast<const ALRH *>(created[0]->bytes.data())), 0u);
  // No further report is expected here, so the header written by the redo has to pass both the
  // reading steps and the validation.
  EXPECT_EQ(aqqAccessQueue(&op, qh), 0u);
  EXPECT_EQ(std::string(qh->Attributes.Local.Q.EyeCatcher, 4), "LLQA");
}

TEST_F(QueueHeaders, AnAliasRecordIsStampedOnlyInsideItsOwnLength) {
  QHandle *qh = NewQueue("Q.ALIAS");
  qh->ObjectType = apiOT_ALIAS_QUEUE;
  // A local record has its depth at 364 and its creation date at 368, both beyond the 268 bytes of
  // an alias record. Creation must therefore go by the object's type before it stamps these
  // fields.
  qh->AttributesLength = kqaALIASQ_LENGTH;
  kqaInitRecord(apiOT_ALIAS_QUEUE, qh->Attributes.Bytes, "Q.ALIAS");
  qh->Attributes.Queue.QueueType = kqaQT_ALIAS;
  // The caller's record is exactly the alias record's 268 bytes: nothing may be written past it.
  std::vector<uint8_t> record(qh->Attributes.Bytes, qh->Attributes.Bytes + kqaALIASQ_LENGTH);
  StoreOpContext op = Op(qh);
  ASSERT_EQ(aqqCreateQueue(&op, qh, record.data(), 0), 0u);
  // The alteration date starts at 200, inside the alias record, and its first separator is the
  // fifth character.
  EXPECT_EQ(record[200 + 4], '-') << "the alteration date is stamped";
  ASSERT_EQ(aqqAccessQueue(&op, qh), 0u);
  // Creation was given the separate vector, so the date now in the QHandle can only have been read
  // from the file.
  EXPECT_EQ(qh->Attributes.Alias.Q.AlterationDate[4], '-');
}

// One way to spoil a valid header, with the validator's sub-code for it: the last three digits of
// the AQ122 report, so that 7 stands for AQ122007.
struct Fault {
  const char *name;
  uint32_t code; /* 0: valid */
  std::function<void(QHeader &)> change;
};

TEST_F(QueueHeaders, EveryHeaderFaultIsDamageWithItsOwnSubCode) {
  // A head must lie from 2048 up to below the maximum file size, with 0 in its high word, or be -1
  // in both words; 4096 with 0 passes. For the maximum length the file size is halved too, because
  // a 32-bit length cannot exceed the default of 2147483647: the length becomes 1073741824 against
  // a file of 1073741823, one too many.
  const std::vector<Fault> faults = {
      {"valid", 0, [](QHeader &) {}},
      {"head of 4096 with high word 0", 0, [](QHeader &h) { h.ChainHeads[2] = {4096, 0}; }},
      {"head below the record area", 1, [](QHeader &h) { h.ChainHeads[0] = {1024, 0}; }},
      {"head at the maximum file size", 1, [](QHeader &h) { h.ChainHeads[1] = {static_cast<int32_t>(h.Storage.MaxFileSize), 0}; }},
      {"local record with another eye-catcher", 2, [](QHeader &h) { std::memcpy(h.Attributes, "LAQA", 4); }},
      {"local record of version 5", 2, [](QHeader &h) { SetWord(h.Attributes, 4, 5); }},
      {"queue type 4", 3, [](QHeader &h) { SetWord(h.Attributes, 56, 4); }},
      {"yes/no word 2", 4, [](QHeader &h) { SetWord(h.Attributes, 336, 2); }},
      {"delivery sequence 2", 5, [](QHeader &h) { SetWord(h.Attributes, 340, 2); }},
      {"definition type 4", 6, [](QHeader &h) { SetWord(h.Attributes, 348, 4); }},
      {"predefined model queue", 6,
       [](QHeader &h) {
         // The type and the eye-catcher change together, so that the predefined kind is the only
         // thing wrong with the model queue's record.
         SetWord(h.Attributes, 56, kqaQT_MODEL);
         std::memcpy(h.Attributes, "LKJA", 4);
         SetWord(h.Attributes, 348, kqaDK_PREDEFINED);
       }},
      {"negative maximum depth", 7, [](QHeader &h) { SetWord(h.Attributes, 268, -1); }},
      {"maximum length beyond the file", 8,
       [](QHeader &h) { SetWord(h.Attributes, 272, static_cast<int32_t>(h.Storage.MaxFileSize / 2 + 1)); h.Storage.MaxFileSize /= 2; }},
      {"negative maximum length", 8, [](QHeader &h) { SetWord(h.Attributes, 272, -5); }},
      {"storage version 2", 12, [](QHeader &h) { h.Storage.Version = 2; }},
      {"message cache 0", 13, [](QHeader &h) { h.Storage.MsgCacheSize = 0; }},
      {"message cache 65536", 13, [](QHeader &h) { h.Storage.MsgCacheSize = 65536; }},
      {"shared-set flag 2", 14, [](QHeader &h) { h.Storage.SharedSet = 2; }},
      {"granularity 0", 15, [](QHeader &h) { h.Storage.Granularity = 0; }},
      {"granularity 1000", 15, [](QHeader &h) { h.Storage.Granularity = 1000; }},
      {"head 4096 with high word -1", 16, [](QHeader &h) { h.ChainHeads[3] = {4096, -1}; }},
      {"empty head with high word 0", 16, [](QHeader &h) { h.ChainHeads[9] = {-1, 0}; }},
  };
  QHandle *qh = Local("Q.FAULTS");
  const QHeader valid = ValidHeader(qh);
  for (const Fault &f : faults) {
    SCOPED_TRACE(f.name);
    // Each case starts from a fresh copy of the valid header, so one fault does not carry over
    // into the next.
    QHeader h = valid;
    f.change(h);
    WriteRaw(qh, &h, sizeof h);
    char probe[16];
    std::snprintf(probe, sizeof probe, "AQ122%03u", f.code);
    if (f.code != 0) ExpectFfst(probe);
    // Reports add up over the loop, so the case is judged by the growth of the list: one more for
    // a fault, none for a valid header.
    const size_t before = FfstProbes().size();
    StoreOpContext op = Op(qh);
    EXPECT_EQ(aqqAccessQueue(&op, qh), f.code == 0 ? 0u : static_cast<ReturnCode>(lrcE_OBJECT_DAMAGED));
    const std::vector<std::string> probes = FfstProbes();
    ASSERT_EQ(probes.size(), before + (f.code == 0 ? 0 : 1)) << "an unmigrated header: only the validator reports";
    if (f.code != 0) {
      EXPECT_EQ(probes.back(), probe);
    }
  }
}

// One way to make a header unreadable, with the last three digits of the AQ135 report that names
// the step. The length is how much of the image reaches the file; only the case of 500 bytes
// departs from the complete header.
struct Probe {
  const char *name;
  uint32_t probe;
  std::function<void(QHeader &)> change;
  uint32_t length = aqqHEADER_LENGTH; /* bytes of the file */
};

TEST_F(QueueHeaders, AHeaderThatCannotBeReadIsDamageNamedByItsStep) {
  // The length is judged together with the version. Version 1 is read with -1 or 1024, as the
  // migration tests show, so 5 is refused at probe 1; version 3 must say 956, so even 955 is
  // refused, at probe 7.
  const std::vector<Probe> probes = {
      {"first byte ?", 0, [](QHeader &h) { h.StrucId[0] = '?'; }},
      {"version 4", 0, [](QHeader &h) { h.Version = 4; }},
      {"version 0", 0, [](QHeader &h) { h.Version = 0; }},
      {"version 1 of length 5", 1, [](QHeader &h) { h.Version = 1; h.Length = 5; }},
      {"version 3 of length 955", 7, [](QHeader &h) { h.Length = 955; }},
      // A version 2 length word other than -1 or 956 would be read "with its own
      // length" into a 956-byte header: it is refused as damage.
      {"version 2 of length 2000", 7, [](QHeader &h) { h.Version = 2; h.Length = 2000; }},
      {"version 2 of length 100", 7, [](QHeader &h) { h.Version = 2; h.Length = 100; }},
      {"a file shorter than the header", 2, [](QHeader &) {}, 500},
  };
  QHandle *qh = Local("Q.PROBES");
  const QHeader valid = ValidHeader(qh);
  AllowFfst("AQ158001"); /* the read past the end reports itself, */
  AllowFfst("AD030001"); /* as does the file layer below it */
  for (const Probe &p : probes) {
    SCOPED_TRACE(p.name);
    QHeader h = valid;
    p.change(h);
    WriteRaw(qh, &h, p.length);
    char probe[16];
    std::snprintf(probe, sizeof probe, "AQ135%03u", p.probe);
    ExpectFfst(probe);
    StoreOpContext op = Op(qh);
    EXPECT_EQ(aqqAccessQueue(&op, qh), static_cast<ReturnCode>(lrcE_OBJECT_DAMAGED));
    // The layers below may report first on the short file, so the store's own report is looked for
    // at the end of the list.
    EXPECT_EQ(FfstProbes().back(), probe);
  }
}

// ---- older layouts -------------------------------------------------------

class Migration : public QueueHeaders {
 protected:
  // A local queue's version 4 record as the QHandle holds it, with marks in the bytes that move.
  std::vector<uint8_t> CurrentRecord(QHandle *qh) {
    std::vector<uint8_t> r(qh->Attributes.Bytes, qh->Attributes.Bytes + aqqATTRIBUTES_LENGTH);
    // The mark 2 differs from the 1 that creation and migration put in this word, so a record that
    // was carried over can be told from one that was filled in.
    SetWord(r.data(), 140, 2);
    return r;
  }
  // The version 3 record of the same queue: bytes 220 to 575 of the current one at 144.
  std::vector<uint8_t> Version3Record(const std::vector<uint8_t> &current) {
    // The current layout has 76 more bytes at 144 to 219. Without them each later field lies 76
    // lower: the maximum depth at 268 is found at 192 here. The 356 bytes moved end at 500, and
    // the 76 left over are cleared.
    std::vector<uint8_t> r(current);
    std::memmove(r.data() + 144, current.data() + 220, 356);
    std::memset(r.data() + 500, 0, 76);
    SetWord(r.data(), 4, 3);
    return r;
  }
  void ExpectVersion3Header(QHandle *qh) {
    // The header is read back from the file and not taken from the control, since a migration must
    // also have rewritten what is on disk.
    QHeader h;
    StoreOpContext op = Op(qh);
    ASSERT_EQ(aqpReadData(&op, qh, aqpFILE, &h, 0, sizeof h), 0u);
    EXPECT_EQ(h.Version, 3u);
    EXPECT_EQ(h.Length, 956);
    EXPECT_EQ(h.ChainHeadsOffset, 36u);
    EXPECT_EQ(h.StorageOffset, 932u);
  }
};

TEST_F(Migration, AVersion1HeaderWithLengthMinus1BecomesVersion3AndTheMigrationIsLogged) {
  QHandle *qh = Local("Q.V1", aqsF_LOGGED);
  const std::vector<uint8_t> current = CurrentRecord(qh);
  QHeaderV1 v1{};
  std::memcpy(v1.StrucId, "AQQF", 4);
  v1.Version = 1;
  v1.Length = -1;
  for (int32_t &head : v1.ChainHeads) head = -1;
  // In this layout a head is a single word. 2048 + 512 * 7 is 5632, inside the record area, so it
  // passes validation once it has been widened.
  v1.ChainHeads[4] = 2048 + 512 * 7;
  std::memcpy(v1.Attributes, current.data(), sizeof v1.Attributes);
  // The values differ from those a new queue gets, such as a granularity of 512 and a cache of
  // 512, so finding them again proves that they were carried over.
  v1.Storage = StorageBlock{1, 1024, 0, 300, 50000000, 131072};
  WriteRaw(qh, &v1, sizeof v1);
  StoreOpContext op = Op(qh);
  ASSERT_EQ(aqqAccessQueue(&op, qh), 0u);
  ExpectVersion3Header(qh);
  EXPECT_EQ(op.Control->Chains[4].FirstPersistent, 2048 + 512 * 7);
  EXPECT_EQ(op.Control->Storage.MsgCacheSize, 300u);
  EXPECT_EQ(op.Control->Storage.Granularity, 1024u);
  QHeader h;
  ASSERT_EQ(aqpReadData(&op, qh, aqpFILE, &h, 0, sizeof h), 0u);
  // Widening must give each head the high word validation asks for: 0 beside the offset 5632, and
  // -1 beside an empty head's -1.
  EXPECT_TRUE(h.ChainHeads[4].Low == 2048 + 512 * 7 && h.ChainHeads[4].High == 0);
  EXPECT_TRUE(h.ChainHeads[5].Low == -1 && h.ChainHeads[5].High == -1);
  EXPECT_EQ(std::memcmp(h.Attributes, current.data(), aqqATTRIBUTES_LENGTH), 0);
  const auto migrated = Log().OfType(aqlT_MIGRATE);
  ASSERT_EQ(migrated.size(), 1u);
  // Four words come first: the version, the old length, 0 and the new length. The new image
  // follows from byte 16 to 972 and the old one after it, so the old image's place depends on the
  // new one's length.
  const uint8_t *body = migrated[0]->data();
  EXPECT_EQ(WordAt(body, 0), 2) << "version";
  EXPECT_EQ(WordAt(body, 4), 932) << "the old length";
  EXPECT_EQ(WordAt(body, 8), 0);
  EXPECT_EQ(WordAt(body, 12), 956);
  EXPECT_EQ(std::memcmp(body + 16, &h, sizeof h), 0) << "the new image";
  EXPECT_EQ(std::memcmp(body + 16 + 956, &v1, sizeof v1), 0) << "then the old one as it was on disk";
  EXPECT_EQ(migrated[0]->flags, almLOG_FORCE);
  // Accessed again, the header is current: nothing more is migrated.
  ASSERT_EQ(aqqAccessQueue(&op, qh), 0u);
  EXPECT_EQ(Log().OfType(aqlT_MIGRATE).size(), 1u);
}

TEST_F(Migration, AShortVersion1HeaderGetsTheAddedWordsAndAStorageBlock) {
  QHandle *qh = Local("Q.V1S");
  const std::vector<uint8_t> current = CurrentRecord(qh);
  QHeaderV1Short v1{};
  std::memcpy(v1.StrucId, "AQQF", 4);
  v1.Version = 1;
  // A length of 1024 is what tells this layout from the other version 1 header, which has -1
  // there.
  v1.Length = 1024;
  for (int32_t &head : v1.ChainHeads) head = -1;
  std::memcpy(v1.FirstAttributes, current.data(), sizeof v1.FirstAttributes);
  SetWord(v1.FirstAttributes, 4, 4);
  // The second part continues at 220 of the current record, so the bytes from 144 to 219 have no
  // source in this layout and the migration must supply them.
  std::memcpy(v1.MoreAttributes, current.data() + 220, sizeof v1.MoreAttributes);
  WriteRaw(qh, &v1, sizeof v1);
  StoreOpContext op = Op(qh);
  ASSERT_EQ(aqqAccessQueue(&op, qh), 0u);
  ExpectVersion3Header(qh);
  const uint8_t *r = qh->Attributes.Bytes;
  // The mark 2 from CurrentRecord does not come through: the migrated record has 1 here.
  EXPECT_EQ(WordAt(r, 140), 1);
  EXPECT_EQ(WordAt(r, 4), 4);
  // These eight words, at 516 to 544, get fixed starting values and do not come from the old
  // header.
  const int32_t added[] = {80, 20, 0, 0, 0, 999999999, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(WordAt(r, 516 + 4 * i), added[i]) << i;
  EXPECT_EQ(WordAt(r, 268), 100) << "the maximum depth came from the second part";
  // The short layout brings no storage block of its own. The one supplied has a granularity of
  // 1024, where a queue created in these tests has 512.
  const StorageBlock expected{1, 1024, 0, 512, 2147483647u, 65536};
  EXPECT_EQ(std::memcmp(&op.Control->Storage, &expected, sizeof expected), 0);
}

TEST_F(Migration, AVersion2HeaderWithLengthMinus1IsReadAs956) {
  QHandle *qh = Local("Q.V2");
  QHeader h = ValidHeader(qh);
  // Only the version and length words are changed, because a version 2 header is read with the
  // same 956-byte layout.
  h.Version = 2;
  h.Length = -1;
  WriteRaw(qh, &h, sizeof h);
  StoreOpContext op = Op(qh);
  ASSERT_EQ(aqqAccessQueue(&op, qh), 0u);
  ExpectVersion3Header(qh);
}

TEST_F(Migration, AnOlderAttributeRecordIsMovedUpAndStamped) {
  QHandle *qh = Local("Q.ATTRS", aqsF_LOGGED);
  const std::vector<uint8_t> current = CurrentRecord(qh);
  QHeader h = ValidHeader(qh);
  const std::vector<uint8_t> old = Version3Record(current);
  std::memcpy(h.Attributes, old.data(), old.size());
  SetWord(h.Attributes, 4, 2);
  // Without a value here the check at the end would prove nothing. The 7 at 468 moves up by 76 to
  // 544 and must then be cleared, because the record's version 2 is older than 3.
  SetWord(h.Attributes, 544 - 76, 7); /* the word that becomes 544 */
  WriteRaw(qh, &h, sizeof h);
  Log() = kjmtest::LogFake{};
  StoreOpContext op = Op(qh);
  ASSERT_EQ(aqqAccessQueue(&op, qh), 0u);
  const uint8_t *r = qh->Attributes.Bytes;
  EXPECT_EQ(WordAt(r, 4), 4);
  EXPECT_EQ(std::memcmp(r + 220, current.data() + 220, 268 - 220), 0) << "the process name moved to 220";
  EXPECT_EQ(WordAt(r, 268), 100) << "the maximum depth is where it belongs";
  // The 76 bytes opened up at 144 are filled and not left with old contents: 48 blanks, a zero
  // word at 192 and the alteration date at 200.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r) + 144, 48), std::string(48, ' '));
  EXPECT_EQ(WordAt(r, 192), 0);
  EXPECT_EQ(r[200 + 4], '-') << "stamped with the migration's date";
  EXPECT_EQ(WordAt(r, 544), 0) << "a record older than version 3 has the word at 544 cleared";
  ASSERT_EQ(Log().OfType(aqlT_MIGRATE).size(), 1u);
  // The old length is already 956: the header itself was current, and an old attribute record is
  // enough to cause a migration.
  EXPECT_EQ(WordAt(Log().OfType(aqlT_MIGRATE)[0]->data(), 4), 956);
  // An alias record of version 1 is raised to version 3 in the same way.
  QHandle *alias = NewQueue("Q.ALIAS1");
  alias->ObjectType = apiOT_ALIAS_QUEUE;
  alias->AttributesLength = kqaALIASQ_LENGTH;
  QHeader a = h;
  std::memset(a.Attributes, 0, sizeof a.Attributes);
  kqaInitRecord(apiOT_ALIAS_QUEUE, a.Attributes, "Q.ALIAS1");
  SetWord(a.Attributes, 56, kqaQT_ALIAS);
  // Set after kqaInitRecord, which fills in the record and would otherwise overwrite the old
  // version number.
  SetWord(a.Attributes, 4, 1);
  WriteRaw(alias, &a, sizeof a);
  StoreOpContext aop = Op(alias);
  ASSERT_EQ(aqqAccessQueue(&aop, alias), 0u);
  EXPECT_EQ(alias->Attributes.Alias.Q.Version, 3u);
}

TEST_F(Migration, AMigratedHeaderStoresTheSetMessageCacheSize) {
  // Set before the queue is created, and still the file holds 512 below: creation does not store
  // the set size, and a plain access puts it only into the control.
  labpSessionAnchor->Tuning.Word[aqsTUNE_SET_MSG_CACHE_SIZE] = 200;
  QHandle *qh = Local("Q.CACHE");
  QHeader h = ValidHeader(qh);
  StoreOpContext op = Op(qh);
  ASSERT_EQ(aqqAccessQueue(&op, qh), 0u);
  EXPECT_EQ(op.Control->Storage.MsgCacheSize, 200u) << "every accessed queue uses the set size";
  QHeader onDisk;
  ASSERT_EQ(aqpReadData(&op, qh, aqpFILE, &onDisk, 0, sizeof onDisk), 0u);
  EXPECT_EQ(onDisk.Storage.MsgCacheSize, 512u) << "a current header is not rewritten";
  // Turning the same header into an old one makes the next access migrate it, and so write it back
  // with the set size.
  h.Version = 2;
  h.Length = -1;
  WriteRaw(qh, &h, sizeof h);
  ASSERT_EQ(aqqAccessQueue(&op, qh), 0u);
  ASSERT_EQ(aqpReadData(&op, qh, aqpFILE, &onDisk, 0, sizeof onDisk), 0u);
  EXPECT_EQ(onDisk.Storage.MsgCacheSize, 200u) << "a migrated one is written with it";
}

TEST_F(Migration, ARemoteRecordOfVersion1PassesValidationRaisedToVersion3) {
  QHandle *qh = Local("Q.REMOTE");
  QHeader h = ValidHeader(qh);
  std::memset(h.Attributes, 0, sizeof h.Attributes);
  kqaInitRecord(apiOT_REMOTE_QUEUE, h.Attributes, "Q.REMOTE");
  SetWord(h.Attributes, 56, kqaQT_REMOTE);
  SetWord(h.Attributes, 4, 1);
  StoreOpContext op = Op(qh);
  // The validator is handed the header in memory and raises the record's version there, so a
  // caller has to go on with the changed header.
  EXPECT_EQ(aqqValidateQHeader(&op, qh, &h), 0u);
  EXPECT_EQ(WordAt(h.Attributes, 4), 3);
}

// ---- rewrites ------------------------------------------------------------

TEST_F(QueueHeaders, AnAttributeUpdateIsLoggedThenWrittenAndAskedRecountsHappenOnLoadedQueues) {
  QHandle *qh = Local("Q.UPDATE", aqsF_LOGGED);
  ValidHeader(qh);
  StoreOpContext op = Op(qh);
  ASSERT_EQ(aqqAccessQueue(&op, qh), 0u);
  Log() = kjmtest::LogFake{};
  // Set after the access, which takes the depth from the file, where it is 0. The 17 then makes
  // the recount visible.
  qh->Attributes.Local.CurrentDepth = 17;
  LocalQAttrs changed = qh->Attributes.Local;
  changed.MaxDepth = 777;
  changed.TriggerMessagePriority = 5;
  // Only the flag is set. The access left the control's chains empty, so a recount must bring both
  // the depth of 17 and the eligible count of 9 down to 0.
  qh->Store.Flags |= aqsF_LOADED;
  qh->Attributes.Local.TriggerEligibleCount = 9;
  ASSERT_EQ(aqqUpdateQAttrs(&op, qh, &changed), 0u);
  EXPECT_EQ(qh->Attributes.Local.MaxDepth, 777);
  // The trigger priority changed: the loaded queue's counts come again from its chains, which hold nothing.
  EXPECT_EQ(qh->Attributes.Local.CurrentDepth, 0);
  EXPECT_EQ(qh->Attributes.Local.TriggerEligibleCount, 0);
  EXPECT_EQ(qh->Store.OpWord, 0u);
  EXPECT_EQ(qh->Store.RecoveryBits, 0u);
  const auto logged = Log().OfType(aqlT_QATTRS);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]->flags, almLOG_FORCE | almLOG_COUNT);
  // The record covers the 576 bytes of attributes at file offset 116, with the image from byte 12
  // of the body.
  EXPECT_EQ(WordAt(logged[0]->data(), 4), 116);
  EXPECT_EQ(WordAt(logged[0]->data(), 8), 576);
  EXPECT_EQ(WordAt(logged[0]->data() + 12, 364), -1) << "a loaded queue's file depth is left to be recounted";
  QHeader h;
  ASSERT_EQ(aqpReadData(&op, qh, aqpFILE, &h, 0, sizeof h), 0u);
  EXPECT_EQ(WordAt(h.Attributes, 268), 777);
  // An unloaded queue's file gets the QHandle's depth and no recount.
  qh->Store.Flags &= ~aqsF_LOADED;
  qh->Attributes.Local.CurrentDepth = 17;
  // The priority changes once more, so the missing recount must be due to the queue being unloaded
  // and not to an unchanged priority.
  changed.TriggerMessagePriority = 6;
  ASSERT_EQ(aqqUpdateQAttrs(&op, qh, &changed), 0u);
  EXPECT_EQ(qh->Attributes.Local.CurrentDepth, 17) << "no recount";
  ASSERT_EQ(aqpReadData(&op, qh, aqpFILE, &h, 0, sizeof h), 0u);
  EXPECT_EQ(WordAt(h.Attributes, 364), 17);
}

TEST_F(QueueHeaders, TheDepthWordIsLoggedOnlyAfterRestartAndForcedUnlessItIsUnknown) {
  QHandle *qh = Local("Q.DEPTH", aqsF_LOGGED);
  ValidHeader(qh);
  StoreOpContext op = Op(qh);
  // The call succeeds during restart as well; only its log record is left out.
  ASSERT_EQ(aqqResetQDepth(&op, qh, 12), 0u);
  EXPECT_TRUE(Log().OfType(aqlT_QDEPTH).empty()) << "during restart nothing is logged";
  aocSessionData()->State |= aocSTATE_RECOVERY_PASSES_DONE;
  ASSERT_EQ(aqqResetQDepth(&op, qh, 13), 0u);
  // Writing -1 marks the depth as unknown. It is logged like a real depth, but the log is not
  // forced for it.
  ASSERT_EQ(aqqResetQDepth(&op, qh, -1), 0u);
  const auto depths = Log().OfType(aqlT_QDEPTH);
  ASSERT_EQ(depths.size(), 2u);
  EXPECT_EQ(depths[0]->flags, almLOG_FORCE);
  EXPECT_EQ(depths[1]->flags, 0u);
  // The file offset 480 is the record's start at 116 plus the depth's place at 364; 4 is the
  // length and 13 the new depth.
  const int32_t body[] = {1, 480, 4, 13};
  EXPECT_EQ(std::memcmp(depths[0]->data(), body, sizeof body), 0);
  EXPECT_EQ(WordAt(FileBytes(qh, 480, 4).data(), 0), -1);
}

TEST_F(QueueHeaders, PurgingAnEmptyQueueStillTruncatesTheFileAndVoidsItsDepth) {
  QHandle *qh = Local("Q.PURGE", aqsF_LOGGED);
  ValidHeader(qh);
  // With the recovery passes done the purge's depth change is logged, and with a linear log the
  // header's image is recorded too. Both are counted at the end.
  aocSessionData()->State |= aocSTATE_RECOVERY_PASSES_DONE | aocSTATE_LINEAR_LOG;
  StoreOpContext op = Op(qh);
  ASSERT_EQ(aqpCheckPointQ(&op, qh, 65536), 0u);
  const FileLink head{2048, 0};
  // Offset 84 is the head of chain 6. It is written straight to the file, so the control's chains
  // remain empty and only a purge that rewrites the heads on disk can remove it.
  ASSERT_EQ(aqpWriteData(&op, qh, aqpFILE, &head, 36 + 8 * 6, 8), 0u);
  qh->Attributes.Local.CurrentDepth = 4;
  ASSERT_EQ(aqsPurgeQueue(&op, qh), 0u);
  EXPECT_EQ(FileSize(qh), 956);
  EXPECT_EQ(WordAt(FileBytes(qh, 480, 4).data(), 0), -1);
  // All 80 bytes of the ten heads are 0xff, which is -1 in both words of each: the stale head of
  // chain 6 is gone.
  EXPECT_EQ(FileBytes(qh, 36, 80), std::string(80, '\xff'));
  EXPECT_EQ(qh->Attributes.Local.CurrentDepth, 0);
  EXPECT_EQ(qh->Store.RecoveryBits & aqsR_PURGE, 0u);
  EXPECT_EQ(Fakes().mediaImageCalls, 1u) << "a linear log records the header's image";
  ASSERT_EQ(Log().OfType(aqlT_PURGE).size(), 1u);
  EXPECT_EQ(Log().OfType(aqlT_PURGE)[0]->flags, almLOG_FORCE | almLOG_COUNT);
  ASSERT_EQ(Log().OfType(aqlT_QDEPTH).size(), 1u);
}

TEST_F(QueueHeaders, DestroyingVoidsTheEyeCatcherUnlessTheQueueIsDamaged) {
  QHandle *qh = Local("Q.GONE");
  ValidHeader(qh);
  StoreOpContext op = Op(qh);
  ASSERT_EQ(aqpCheckPointQ(&op, qh, 8192), 0u);
  // The damaged case comes first, as the other one spoils the header. Here the call still returns
  // 0 but leaves both the contents and the length of the file alone.
  qh->Flags |= aocF_DAMAGED;
  ASSERT_EQ(aqqDestroyQueue(&op, qh), 0u);
  EXPECT_EQ(FileBytes(qh, 0, 4), "AQQF");
  EXPECT_EQ(FileSize(qh), 8192);
  qh->Flags &= ~aocF_DAMAGED;
  ASSERT_EQ(aqqDestroyQueue(&op, qh), 0u);
  // One byte is enough: a first byte of ? is what access refuses as damage. The file is cut back
  // to its header and not to nothing, so the voided eye-catcher stays there to be found.
  EXPECT_EQ(FileBytes(qh, 0, 4), "?QQF");
  EXPECT_EQ(FileSize(qh), 956);
}

}  // namespace
