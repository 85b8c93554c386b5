/*
 * The names the log dump prints for the record types (alm_records.h).
 */
#include "lqm/log/alm_records.h"

namespace {

// Turns a log record's type number into printable text by scanning a constant table for an exact
// match, so there is no state to set up or lock.
struct TypeName {
  uint32_t type;
  const char *name;
};

// Rows may stand in any order, but the first one wins if a type is repeated.
constexpr TypeName kNames[] = {
    {0x101, "AQM Put Message"}, {0x102, "AQM Put Part"}, {0x103, "AQM Get Message"}, {0x104, "AQM CLR"},
    {0x105, "AQM Queue Depth"}, {0x106, "AQM Purge Queue"}, {0x107, "AQM Queue Attributes"},
    {0x108, "AQM Create Queue"}, {0x109, "AQM Deferred Links"}, {0x10A, "AQM Soft Log Image"},
    {0x10B, "AQM Migrate"}, {0x10C, "AQM Scratchpad"}, {0x201, "AOC Create Object"},
    {0x202, "AOC Create Complete"}, {0x203, "AOC Delete Object"}, {0x204, "AOC Update Attributes"},
    {0x206, "AOC Media LSNs"}, {0x207, "AOC Media Status"}, {0x301, "ATM Start Transaction"},
    {0x302, "ATM Prepare Transaction"}, {0x303, "ATM Rollback Transaction"}, {0x304, "ATM End Transaction"},
    {0x305, "ATM Transaction Table"}, {0x306, "ATM Commit Transaction"},
    {0x307, "ATM IPL Transaction Resolution (!!!)"}, {0x308, "ATM Transaction Image"},
    {0x401, "ALM Start Checkpoint"}, {0x402, "ALM End Checkpoint"}, {0x403, "ALM Start Queue Manager"},
    {0x404, "ALM Stop Queue Manager"}, {0x501, "AOC Media Image"}, {0x502, "AOC OAM Command"},
    {0x503, "AOC OAM Authorities"}, {0x504, "AOC Catalogue Image"}, {0x505, "AOC Media Create"},
    {0x601, "Transaction Participants"}, {0x602, "Transaction Prepared"}, {0x603, "Transaction Forget"},
};

}  // namespace

// The result is a string literal, never null: callers can print it unchecked and must not free it.
extern "C" const char *almRecordTypeName(uint32_t type) noexcept {
  // The whole number is compared, not just its owner bits: 0x205 has no row and falls through,
  // although 0x204 and 0x206 are found.
  for (const TypeName &t : kNames)
    if (t.type == type) return t.name;
  return "Unknown type";
}
