/*
 * The durable image of a run, for crash tests: what a power cut would have
 * left of a tree whose files the queue manager's primitives wrote while the
 * journal of durable_files.h was armed.
 *
 * A run: Prepare the journal, take a Snapshot of the tree, start the helper
 * processes with Environment() (their writes are journaled), stop them with
 * SIGKILL (or let the journal's cut stop them), then ApplyPowerCut rewrites
 * the tree to one outcome of a cut at that moment:
 *   - a write through an O_DSYNC descriptor that returned, and a write or
 *     truncation of a file synced after it ended, are there;
 *   - a directory entry made or removed (create, mkdir, unlink, rmdir,
 *     rename) is as the call left it when its directory (both, for a
 *     rename) was synced after it;
 *   - everything else is there or not, chosen at random one call at a time,
 *     and a write not yet covered may be torn: each of its pieces between
 *     512-byte boundaries of the file kept or not;
 *   - calls are applied in their order, so an old write never lands on a
 *     newer durable one.
 * Files and directories the journal never mentions are left as they are.
 */
#ifndef KJM_CRASH_DURABLE_IMAGE_H
#define KJM_CRASH_DURABLE_IMAGE_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kjmtest {

// A tree as it lies on disk: relative paths ("" the root) with their inode, mode and content.
struct TreeSnapshot {
  struct Node {
    bool directory = false;
    uint64_t inode = 0;
    mode_t mode = 0;
    std::string content;
  };
  std::string root;
  std::map<std::string, Node> nodes;
};

TreeSnapshot SnapshotTree(const std::string &root);
// Removes a file, or a directory and everything in it; whether it is gone.
bool RemoveTree(const std::string &path);

// What a cut did, for messages: calls recorded, and of those not durable how many were kept, lost or torn.
struct CutSummary {
  size_t records = 0;
  size_t durable = 0;
  size_t kept = 0;
  size_t lost = 0;
  size_t torn = 0;
  std::string Text() const;
};

// One recorded call (durable_files.h): its number, kind (xcsDR_*), inode, value, data length and flags (xcsDRF_*).
struct JournalEntry {
  uint64_t sequence;
  uint16_t kind;
  uint64_t inode;
  uint64_t value;
  size_t length;
  uint16_t flags = 0;
};

class DurableJournal {
 public:
  DurableJournal() = default;
  // The journal lives in directory; root is the tree it records.
  DurableJournal(std::string directory, std::string root) : directory_(std::move(directory)), root_(std::move(root)) {}
  // Empties the directory (made when missing) for a new run.
  void Prepare() const;
  // The variables that arm the journal in a helper; cut 0 never cuts, skip "" skips no sync.
  std::vector<std::pair<std::string, std::string>> Environment(uint64_t cut = 0, const std::string &skip = "") const;
  // The number of calls recorded so far.
  uint64_t Recorded() const;
  // The records of every process, in the order of the calls.
  std::vector<JournalEntry> Records() const;
  /*
   * Rewrites the tree to what a power cut after the journal's last record
   * leaves, starting from the tree as it was in before (taken when the run
   * began); random decides what of the rest survives.
   */
  CutSummary ApplyPowerCut(const TreeSnapshot &before, std::mt19937_64 &random) const;

 private:
  std::string directory_;
  std::string root_;
};

}  // namespace kjmtest

#endif
