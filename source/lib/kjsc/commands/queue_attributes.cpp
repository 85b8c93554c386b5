/*
 * The attribute tables of the queue processors (queue_attributes.h).
 */
#include "queue_attributes.h"

#include <iterator>

namespace pcm {
namespace {

// The order matters: the twelve string attributes, numbered from 2000 up, stand before the 32
// integers, as the StringsFirst check below demands. A new string goes in front of the first
// integer, not at the end.
constexpr int32_t kLocal[] = {2013, 2012, 2019, 2008, 2023, 2029, 2030, 2016, 2004, 2005, 2027,
                              2028, 9,    10,   6,    5,    15,   13,   22,   23,   4,    8,
                              16,   21,   12,   24,   28,   29,   26,   40,   41,   42,   43,
                              44,   54,   46,   34,   7,    20,   45,   61,   17,   18,   3};
// The local list in the same order without 2029, 2030, 45, 61, 17, 18 and 3, hence 44 - 7 = 37.
constexpr int32_t kModel[] = {2013, 2012, 2019, 2008, 2023, 2016, 2004, 2005, 2027, 2028, 9,  10, 6,
                              5,    15,   13,   22,   23,   4,    8,    16,   21,   12,   24, 28, 29,
                              26,   40,   41,   42,   43,   44,   54,   46,   34,   7,    20};
constexpr int32_t kAlias[] = {2013, 2002, 2029, 2030, 2016, 2027, 2028, 9, 10, 6, 5, 45, 61, 20};
constexpr int32_t kRemote[] = {2013, 2018, 2017, 2024, 2029, 2030, 2016, 2027, 2028, 10, 6, 5, 45, 61, 20};
// 2031, 2032, 2037, 2038 and 59 stand in none of the four lists above; the other ten are all in
// the local one.
constexpr int32_t kCluster[] = {2013, 2029, 2016, 2031, 2032, 2037, 2038, 2027, 2028, 59, 20, 10, 6, 5, 61};

constexpr auto kLocalTable = MakeTable(kLocal);
constexpr auto kModelTable = MakeTable(kModel);
constexpr auto kAliasTable = MakeTable(kAlias);
constexpr auto kRemoteTable = MakeTable(kRemote);
constexpr auto kClusterTable = MakeTable(kCluster);
// Adding or removing an identifier stops the build here until the count is changed too, so a slip
// in the lists cannot pass unnoticed.
static_assert(std::size(kLocal) == 44 && std::size(kModel) == 37 && std::size(kAlias) == 14 &&
                  std::size(kRemote) == 15 && std::size(kCluster) == 15,
              "44, 37, 14, 15 and 15 attributes");
static_assert(StringsFirst(kLocalTable) && StringsFirst(kModelTable) && StringsFirst(kAliasTable) &&
                  StringsFirst(kRemoteTable) && StringsFirst(kClusterTable),
              "strings come first in every values area");
// The integers follow the strings, so the total string length is the offset of the first one: a
// total of 50 would put it at an address that is not a multiple of 4.
static_assert(kLocalTable.charLength % 4 == 0 && kModelTable.charLength % 4 == 0 &&
                  kAliasTable.charLength % 4 == 0 && kRemoteTable.charLength % 4 == 0 &&
                  kClusterTable.charLength % 4 == 0,
              "the integers of a values area are word-aligned");

// The size is the sum of the parts joined below: 44 local + 37 model + 15 remote + 14 alias + 5
// cluster = 115.
struct Selectors {
  int32_t ids[115];
};
// Joins the lists without removing duplicates, so 2013 appears four times and 115 counts entries,
// not distinct identifiers. Running past the array would fail to compile, because the result is a
// constant.
constexpr Selectors make_selectors() {
  Selectors s{};
  size_t n = 0;
  for (int32_t id : kLocal) s.ids[n++] = id;
  for (int32_t id : kModel) s.ids[n++] = id;
  for (int32_t id : kRemote) s.ids[n++] = id;
  for (int32_t id : kAlias) s.ids[n++] = id;
  // Only the cluster identifiers that the four lists lack; the rest of kCluster has come in with
  // kLocal.
  for (int32_t id : {2031, 2032, 59, 2037, 2038}) s.ids[n++] = id;
  return s;
}
constexpr Selectors kSelectors = make_selectors();
// Guards against a list that shrinks: the array would still compile, but end in zeros that are no
// selectors.
static_assert(std::size(kLocal) + std::size(kModel) + std::size(kRemote) + std::size(kAlias) + 5 == 115,
              "115 selectors a request may name");

// Attributes a define or change takes, with the string maximum (0 for integers).
struct Definable {
  int32_t id;
  int32_t maxLength;
  bool local, model, alias, remote;
};
// One row serves all four queue types, and the row order becomes the order of each definition
// table. Attributes that are only inquired have no row: the local list loses 2016, 2004, 2005,
// 2027, 2028, 20, 17, 18 and 3 that way, and 7 because only a model queue takes it, so 44 - 10 =
// 34.
constexpr Definable kDefinable[] = {
    {2013, 64, true, true, true, true},   {2012, 48, true, true, false, false},
    {2019, 48, true, true, false, false}, {2008, 48, true, true, false, false},
    {2023, 64, true, true, false, false}, {2029, 48, true, false, true, true},
    {2030, 48, true, false, true, true},  {2002, 48, false, false, true, false},
    {2018, 48, false, false, false, true}, {2017, 48, false, false, false, true},
    {2024, 48, false, false, false, true}, {9, 0, true, true, true, false},
    {10, 0, true, true, true, true},      {6, 0, true, true, true, true},
    {5, 0, true, true, true, true},       {15, 0, true, true, false, false},
    {13, 0, true, true, false, false},    {22, 0, true, true, false, false},
    {23, 0, true, true, false, false},    {4, 0, true, true, false, false},
    {8, 0, true, true, false, false},     {16, 0, true, true, false, false},
    {21, 0, true, true, false, false},    {12, 0, true, true, false, false},
    {24, 0, true, true, false, false},    {28, 0, true, true, false, false},
    {29, 0, true, true, false, false},    {26, 0, true, true, false, false},
    {40, 0, true, true, false, false},    {41, 0, true, true, false, false},
    {42, 0, true, true, false, false},    {43, 0, true, true, false, false},
    {44, 0, true, true, false, false},    {54, 0, true, true, false, false},
    {46, 0, true, true, false, false},    {34, 0, true, true, false, false},
    {7, 0, false, true, false, false},    {45, 0, true, false, true, true},
    {61, 0, true, false, true, true},
};

template <bool Definable::*Kind>
struct DefinitionOf {
  // Both arrays have room for all 39 rows, but only the first count entries are valid. The remote
  // table fills 11 and leaves 28 zeros, so readers must stop at count.
  int32_t ids[std::size(kDefinable)];
  int32_t maxLengths[std::size(kDefinable)];
  int32_t count;
};

// The template argument picks the flag to test, and a row that passes is appended to both arrays
// at the same index, so ids[i] and maxLengths[i] belong together. For an alias this gives 2013,
// 2029, 2030, 2002, 9, 10, 6, 5, 45 and 61.
template <bool Definable::*Kind>
constexpr DefinitionOf<Kind> make_definition() {
  DefinitionOf<Kind> d{};
  for (const Definable &a : kDefinable) {
    if (!(a.*Kind)) continue;
    d.ids[d.count] = a.id;
    d.maxLengths[d.count] = a.maxLength;
    ++d.count;
  }
  return d;
}
constexpr auto kLocalDefinition = make_definition<&Definable::local>();
constexpr auto kModelDefinition = make_definition<&Definable::model>();
constexpr auto kAliasDefinition = make_definition<&Definable::alias>();
constexpr auto kRemoteDefinition = make_definition<&Definable::remote>();
// Changing a flag or a row above changes one of these counts, so they must be updated together.
static_assert(kLocalDefinition.count == 34 && kModelDefinition.count == 31 && kAliasDefinition.count == 10 &&
                  kRemoteDefinition.count == 11,
              "34 attributes of a local queue, 31 of a model, 10 of an alias, 11 of a remote queue");

}  // namespace

AttributeTable LocalQueueAttributes() noexcept { return kLocalTable.view(); }
AttributeTable ModelQueueAttributes() noexcept { return kModelTable.view(); }
AttributeTable AliasQueueAttributes() noexcept { return kAliasTable.view(); }
AttributeTable RemoteQueueAttributes() noexcept { return kRemoteTable.view(); }
AttributeTable ClusterQueueAttributes() noexcept { return kClusterTable.view(); }

// The array is a constant that lasts as long as the program, so the caller must not free it. It
// may hold an identifier more than once, which does no harm to a test for membership.
const int32_t *InquirySelectors(int32_t *count) noexcept {
  *count = static_cast<int32_t>(std::size(kSelectors.ids));
  return kSelectors.ids;
}

// The table only points into the constant arrays and carries the count of valid entries, not the
// array size: 34 here, out of room for 39.
DefinitionTable LocalQueueDefinition() noexcept {
  return {kLocalDefinition.ids, kLocalDefinition.maxLengths, kLocalDefinition.count};
}
DefinitionTable ModelQueueDefinition() noexcept {
  return {kModelDefinition.ids, kModelDefinition.maxLengths, kModelDefinition.count};
}
DefinitionTable AliasQueueDefinition() noexcept {
  return {kAliasDefinition.ids, kAliasDefinition.maxLengths, kAliasDefinition.count};
}
DefinitionTable RemoteQueueDefinition() noexcept {
  return {kRemoteDefinition.ids, kRemoteDefinition.maxLengths, kRemoteDefinition.count};
}

}  // namespace pcm
