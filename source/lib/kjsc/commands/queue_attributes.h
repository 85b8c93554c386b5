/*
 * The attribute tables of the queue processors: which attributes a queue of
 * each type has, in the order the inquiries read and answer them (strings
 * first, then integers, so that one system-interface call fills one area),
 * with the length each takes there, and the selectors a request may name.
 *
 * Constant data; no locks.
 */
#ifndef KJSC_COMMANDS_QUEUE_ATTRIBUTES_H
#define KJSC_COMMANDS_QUEUE_ATTRIBUTES_H

#include <cstddef>

#include "xcs_types.h"

namespace pcm {

// The length an attribute takes in a values area and in a define's string buffer.
constexpr int32_t AttributeLength(int32_t id) {
  switch (id) {
    case 2013:
    case 2023: return 64;
    case 2004:
    case 2027:
    case 2037: return 12;
    case 2005:
    case 2028:
    case 2038: return 8;
    default: return id > 2000 ? 48 : 4;
  }
}

// A table of attributes and their lengths, in the order of the values area.
struct AttributeTable {
  const int32_t *ids;
  const int32_t *lengths;
  int32_t count;
  int32_t charLength; /* the strings' bytes, which come first */
  int32_t intCount;
};

template <size_t N>
struct FixedTable {
  int32_t ids[N];
  int32_t lengths[N];
  int32_t charLength;
  int32_t intCount;
  constexpr AttributeTable view() const {
    return AttributeTable{ids, lengths, static_cast<int32_t>(N), charLength, intCount};
  }
};

template <size_t N>
constexpr FixedTable<N> MakeTable(const int32_t (&ids)[N]) {
  FixedTable<N> t{};
  for (size_t i = 0; i < N; ++i) {
    t.ids[i] = ids[i];
    t.lengths[i] = AttributeLength(ids[i]);
    if (ids[i] > 2000)
      t.charLength += t.lengths[i];
    else
      ++t.intCount;
  }
  return t;
}

// Whether the strings of a table all come before its integers.
template <size_t N>
constexpr bool StringsFirst(const FixedTable<N> &t) {
  bool integers = false;
  for (size_t i = 0; i < N; ++i) {
    if (t.ids[i] <= 2000) integers = true;
    else if (integers) return false;
  }
  return true;
}

// The attribute tables of the queue inquiry, by queue type.
AttributeTable LocalQueueAttributes() noexcept;
AttributeTable ModelQueueAttributes() noexcept;
AttributeTable AliasQueueAttributes() noexcept;
AttributeTable RemoteQueueAttributes() noexcept;
AttributeTable ClusterQueueAttributes() noexcept;
// The 115 selectors a request may name: the four tables and the five of cluster queues.
const int32_t *InquirySelectors(int32_t *count) noexcept;

// The attributes a define or change accepts after the leading parameters, by queue type.
struct DefinitionTable {
  const int32_t *ids;
  const int32_t *maxLengths; /* the string maximum, parallel to ids (0 for integers) */
  int32_t count;
};
DefinitionTable LocalQueueDefinition() noexcept;
DefinitionTable ModelQueueDefinition() noexcept;
DefinitionTable AliasQueueDefinition() noexcept;
DefinitionTable RemoteQueueDefinition() noexcept;

}  // namespace pcm

#endif
