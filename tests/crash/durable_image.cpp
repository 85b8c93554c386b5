// The durable image's replay (durable_image.h): the journal's records in
// sequence order, a model of every file and directory they name, and the
// rewrite of the tree to one outcome of a power cut.
#include "durable_image.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <unordered_map>

#include <gtest/gtest.h>

#include "durable_files.h"
#include "kjm_test.h"

namespace kjmtest {

namespace {

// The unit in which a torn write survives: a sector of it is either all there or not there at all.
constexpr uint64_t kSector = 512;
// The end of a write that has no end record. No sync has a greater sequence, so such a write never
// counts as synced.
constexpr uint64_t kNever = UINT64_MAX;

// The root's relative path is empty, so its children are "a" and not "/a"; the snapshot and the
// image must agree on these keys.
std::string join(const std::string &dir, const std::string &name) {
  if (dir.empty()) return name;
  return dir + "/" + name;
}

// The names in a directory but "." and ".."; none when it cannot be read.
std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    // The names are collected before anything is done with them, so callers may remove entries
    // while they go through the list.
    while (dirent *e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// Adds what lies below one directory to the snapshot, depth first, with paths relative to the
// root. Links and other special files are left out, as lstat does not follow them and just
// directories and regular files are stored.
void snapshot_dir(const std::string &root, const std::string &relative, TreeSnapshot &out) {
  for (const std::string &name : names_in(relative.empty() ? root : root + "/" + relative)) {
    const std::string rel = join(relative, name);
    struct stat st;
    if (lstat((root + "/" + rel).c_str(), &st) != 0) continue;
    TreeSnapshot::Node node;
    node.inode = st.st_ino;
    node.mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      node.directory = true;
      out.nodes[rel] = node;
      snapshot_dir(root, rel, out);
    } else if (S_ISREG(st.st_mode)) {
      node.content = ReadFile(root + "/" + rel);
      out.nodes[rel] = node;
    }
  }
}

// One journal record with what the replay works out about it: first the objects it names, then
// whether it is durable, and its fate if it is not.
struct Call {
  DurableRecord record{};
  std::string data;
  // Writes: whether and when the write ended, and the count it wrote.
  bool ended = false;
  uint64_t endSequence = kNever;
  uint64_t count = 0;
  // The model's objects it names (-1: none known).
  int object = -1;
  // The parent directory of the name, for a rename the one it leaves; the rename's target
  // directory is in object.
  int directory = -1;
  // The file or directory that a create, mkdir or rename puts under a name.
  int target = -1;
  std::string name, name2;
  bool durable = false;
  // Drawn just for calls that are not durable; the others keep kKept.
  enum Fate { kKept, kLost, kTorn } fate = kKept;
};

// A file or directory apart from its names, so a rename moves it without touching its content. It
// is known by its index in the vector, which stays valid when the vector grows.
struct Object {
  bool directory = false;
  mode_t mode = 0;
  std::string content;                    // files: the content the run began with
  std::map<std::string, int> entries;     // directories: the entries the run began with
  // Together with entries, these are the names the replay may remove from the tree.
  std::set<std::string> touched;          // directories: names the run made, removed or renamed
  // 0 when it was never synced, which is later than no call.
  uint64_t lastSync = 0;                  // sequence of the last sync of it
  std::string image;                      // files: after the cut
  std::map<std::string, int> imageEntries;
};

// Merges the records of all journal files in the directory into the one order in which the calls
// were made.
std::vector<Call> read_calls(const std::string &directory) {
  std::vector<Call> calls;
  const std::string suffix = xcsDURABLE_JOURNAL_SUFFIX;
  for (const std::string &n : names_in(directory)) {
    if (n.size() <= suffix.size() || n.compare(n.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    const std::string bytes = ReadFile(directory + "/" + n);
    for (size_t at = 0; at + sizeof(DurableRecord) <= bytes.size();) {
      Call c;
      // Copied out, as a record may begin at any byte offset.
      std::memcpy(&c.record, bytes.data() + at, sizeof c.record);
      // A record cut short by the kill is the file's last: the call was never made, as far as anyone knows.
      if (c.record.Length < sizeof(DurableRecord) || at + c.record.Length > bytes.size()) break;
      // Length covers the header and the data, so it also leads to the next record.
      c.data = bytes.substr(at + sizeof(DurableRecord), c.record.Length - sizeof(DurableRecord));
      at += c.record.Length;
      calls.push_back(std::move(c));
    }
  }
  std::sort(calls.begin(), calls.end(),
            [](const Call &a, const Call &b) { return a.record.Sequence < b.record.Sequence; });
  return calls;
}

// Writes the bytes sector by sector; for a torn write a coin decides each sector. 100 bytes at
// offset 500 are two pieces, 500 to 511 and 512 to 599.
void apply_write(std::string &content, uint64_t offset, const std::string &bytes, Call::Fate fate,
                 std::mt19937_64 &random) {
  if (bytes.empty()) return;
  const uint64_t end = offset + bytes.size();
  for (uint64_t at = offset; at < end;) {
    const uint64_t next = std::min(end, (at / kSector + 1) * kSector);
    if (fate != Call::kTorn || random() % 2 == 0) {
      // Grown just as far as a surviving piece needs: a lost sector before it reads as zeros, and
      // a lost tail leaves the file shorter.
      if (content.size() < next) content.resize(next, '\0');
      std::memcpy(content.data() + at, bytes.data() + (at - offset), next - at);
    }
    at = next;
  }
}

}  // namespace

// A path that is not there counts as removed. A link is unlinked itself and its target left alone.
bool RemoveTree(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0;
  // Failures below need no check here: whatever is left makes the rmdir fail.
  for (const std::string &n : names_in(path)) RemoveTree(path + "/" + n);
  return rmdir(path.c_str()) == 0;
}

TreeSnapshot SnapshotTree(const std::string &root) {
  TreeSnapshot s;
  s.root = root;
  struct stat st;
  // Without a root the snapshot stays empty, and a power cut applied to it changes nothing in the
  // tree.
  if (stat(root.c_str(), &st) == 0) {
    TreeSnapshot::Node node;
    node.directory = true;
    node.inode = st.st_ino;
    node.mode = st.st_mode & 07777;
    s.nodes[""] = node;
    snapshot_dir(root, "", s);
  }
  return s;
}

std::string CutSummary::Text() const {
  std::ostringstream o;
  // The records include syncs, ends of writes and failed writes, which are in none of the other
  // counts, so these need not add up to it.
  o << records << " calls recorded, " << durable << " durable; of the rest " << kept << " kept, " << lost
    << " lost, " << torn << " torn";
  return o.str();
}

// Run before the helper starts: records left from an earlier run would be replayed with the new
// ones.
void DurableJournal::Prepare() const {
  mkdir(directory_.c_str(), 0700);
  for (const std::string &n : names_in(directory_)) unlink((directory_ + "/" + n).c_str());
  // The counter starts at 0 for every run.
  const int fd = open((directory_ + "/" + xcsDURABLE_COUNTER_FILE).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  // Extending the emptied file to 8 bytes fills it with zeros, the 64-bit count that Recorded
  // reads.
  if (fd < 0 || ftruncate(fd, 8) != 0) ADD_FAILURE() << "cannot make the journal's counter in " << directory_;
  if (fd >= 0) close(fd);
}

std::vector<std::pair<std::string, std::string>> DurableJournal::Environment(uint64_t cut,
                                                                             const std::string &skip) const {
  std::vector<std::pair<std::string, std::string>> env = {{xcsDURABLE_JOURNAL_VARIABLE, directory_},
                                                          {xcsDURABLE_ROOT_VARIABLE, root_}};
  // A cut of 0 leaves the variable out, so no cut is armed.
  if (cut != 0) env.emplace_back(xcsDURABLE_CUT_VARIABLE, std::to_string(cut));
  if (!skip.empty()) env.emplace_back(xcsDURABLE_SKIP_VARIABLE, skip);
  return env;
}

uint64_t DurableJournal::Recorded() const {
  const std::string word = ReadFile(directory_ + "/" + xcsDURABLE_COUNTER_FILE);
  uint64_t n = 0;
  // A counter file shorter than 8 bytes reads as 0 calls.
  if (word.size() >= sizeof n) std::memcpy(&n, word.data(), sizeof n);
  return n;
}

std::vector<JournalEntry> DurableJournal::Records() const {
  std::vector<JournalEntry> out;
  for (const Call &c : read_calls(directory_))
    out.push_back({c.record.Sequence, c.record.Kind, c.record.Inode, c.record.Value, c.data.size(), c.record.Flags});
  return out;
}

// Works in passes over the calls: link them to objects, decide what is durable and draw the fate
// of the rest, apply them to images, then rewrite the tree. The snapshot must be from before the
// run. The same journal, snapshot and random state give the same outcome.
CutSummary DurableJournal::ApplyPowerCut(const TreeSnapshot &before, std::mt19937_64 &random) const {
  CutSummary summary;
  std::vector<Call> calls = read_calls(directory_);
  summary.records = calls.size();

  // The objects the run began with, by their inodes.
  std::vector<Object> objects;
  std::unordered_map<uint64_t, int> byInode;
  std::map<std::string, int> byPath;
  for (const auto &[path, node] : before.nodes) {
    Object o;
    o.directory = node.directory;
    o.mode = node.mode;
    o.content = node.content;
    byPath[path] = static_cast<int>(objects.size());
    byInode[node.inode] = static_cast<int>(objects.size());
    objects.push_back(std::move(o));
  }
  // A second loop, as all objects need their index first. "a/b" becomes entry "b" of "a", and "a"
  // becomes an entry of the root.
  for (const auto &[path, id] : byPath) {
    if (path.empty()) continue;
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    objects[byPath[parent]].entries[path.substr(slash == std::string::npos ? 0 : slash + 1)] = id;
  }
  const int rootObject = byPath.count("") != 0 ? byPath[""] : -1;

  // Names, objects and the end of every write, in the order the calls were made.
  std::map<std::pair<int32_t, uint32_t>, size_t> openWrites;
  auto known = [&](uint64_t inode) {
    auto it = byInode.find(inode);
    return it == byInode.end() ? -1 : it->second;
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    Call &c = calls[i];
    const DurableRecord &r = c.record;
    switch (r.Kind) {
      case xcsDR_CREATE:
      case xcsDR_MKDIR: {
        c.directory = known(r.Parent);
        Object o;
        o.directory = r.Kind == xcsDR_MKDIR;
        // Modes assumed for what the run made; objects from the snapshot keep their own.
        o.mode = o.directory ? 0770 : 0660;
        // A new file or directory from here on: an inode number freed earlier may come back.
        c.target = static_cast<int>(objects.size());
        byInode[r.Inode] = c.target;
        objects.push_back(std::move(o));
        c.name = c.data.c_str();
        break;
      }
      case xcsDR_UNLINK:
      // The object stays known by its inode, so writes to a file unlinked while open still find
      // it.
      case xcsDR_RMDIR:
        c.directory = known(r.Parent);
        c.name = c.data.c_str();
        break;
      case xcsDR_RENAME: {
        c.directory = known(r.Parent);
        c.object = known(r.Value);  // the target directory
        c.target = known(r.Inode);
        c.name = c.data.c_str();
        // The data holds the old name, a nul and the new name.
        const size_t nul = c.data.find('\0');
        c.name2 = nul == std::string::npos ? "" : c.data.substr(nul + 1);
        break;
      }
      case xcsDR_WRITE:
        c.object = known(r.Inode);
        openWrites[{r.Pid, r.Serial}] = i;
        break;
      case xcsDR_WRITTEN: {
        auto it = openWrites.find({r.Pid, r.Serial});
        if (it != openWrites.end()) {
          Call &w = calls[it->second];
          w.ended = true;
          w.endSequence = r.Sequence;
          w.count = r.Value;
          openWrites.erase(it);
        }
        break;
      }
      case xcsDR_TRUNCATE:
        c.object = known(r.Inode);
        break;
      case xcsDR_SYNC:
        c.object = known(r.Inode);
        // Calls come in sequence order, so the last assignment is the latest sync.
        if (c.object >= 0) objects[c.object].lastSync = r.Sequence;
        break;
      default: break;
    }
    if (c.directory >= 0 && !c.name.empty()) objects[c.directory].touched.insert(c.name);
    if (r.Kind == xcsDR_RENAME && c.object >= 0) objects[c.object].touched.insert(c.name2);
  }

  // What is durable, and the fate of the rest.
  auto synced_after = [&](int object, uint64_t sequence) {
    return object >= 0 && objects[object].lastSync > sequence;
  };
  // Needs the finished first pass, as a sync that makes a call durable comes later in the journal.
  for (Call &c : calls) {
    const DurableRecord &r = c.record;
    bool applies = true;
    switch (r.Kind) {
      case xcsDR_WRITE:
        if (c.ended && c.count == xcsDR_FAILED) applies = false;
        // A write without an end record is not durable even with the dsync flag, since nobody was
        // told it was done.
        c.durable = c.ended && (((r.Flags & xcsDRF_DSYNC) != 0) || synced_after(c.object, c.endSequence));
        // After a short write just the bytes it reported exist: with 300 of 1000 written, the last
        // 700 are dropped.
        if (c.ended && c.count < c.data.size()) c.data.resize(c.count);
        break;
      case xcsDR_TRUNCATE: c.durable = synced_after(c.object, r.Sequence); break;
      case xcsDR_CREATE:
      case xcsDR_MKDIR:
      case xcsDR_UNLINK:
      case xcsDR_RMDIR: c.durable = synced_after(c.directory, r.Sequence); break;
      case xcsDR_RENAME:
        // A rename changes two directories and is durable once both have been synced after it.
        c.durable = synced_after(c.directory, r.Sequence) && synced_after(c.object, r.Sequence);
        break;
      default: applies = false;
    }
    if (!applies) continue;
    if (c.durable) {
      ++summary.durable;
      continue;
    }
    // One in three is lost, one kept and one torn; a call that cannot be torn is kept instead.
    const uint64_t dice = random() % 3;
    // Tearing needs two sectors: 20 bytes at offset 500 end at byte 519 and qualify, 512 bytes at
    // offset 0 end at 511 and do not. The size test keeps the subtraction from wrapping.
    const bool tearable = r.Kind == xcsDR_WRITE && c.data.size() > 0 &&
                          (r.Value / kSector) != ((r.Value + c.data.size() - 1) / kSector);
    c.fate = dice == 0 ? Call::kLost : dice == 1 || !tearable ? Call::kKept : Call::kTorn;
    ++(c.fate == Call::kLost ? summary.lost : c.fate == Call::kTorn ? summary.torn : summary.kept);
  }

  // The images, the calls applied in order.
  for (Object &o : objects) {
    o.image = o.content;
    o.imageEntries = o.entries;
  }
  // A lost call does not hold back later ones, so a later change may survive an earlier one, as
  // when a disk reorders them.
  for (const Call &c : calls) {
    if (!c.durable && c.fate == Call::kLost) continue;
    const DurableRecord &r = c.record;
    switch (r.Kind) {
      case xcsDR_WRITE:
        // Failed writes were passed over when the fates were drawn and still say kKept, so they
        // have to be excluded again here.
        if (c.object >= 0 && !(c.ended && c.count == xcsDR_FAILED))
          apply_write(objects[c.object].image, r.Value, c.data, c.durable ? Call::kKept : c.fate, random);
        break;
      case xcsDR_TRUNCATE:
        if (c.object >= 0) objects[c.object].image.resize(r.Value, '\0');
        break;
      case xcsDR_CREATE:
      case xcsDR_MKDIR:
        // The name and the content survive separately: a file may be there and be empty because
        // its writes were lost.
        if (c.directory >= 0) objects[c.directory].imageEntries[c.name] = c.target;
        break;
      case xcsDR_UNLINK:
      case xcsDR_RMDIR:
        if (c.directory >= 0) objects[c.directory].imageEntries.erase(c.name);
        break;
      case xcsDR_RENAME:
        if (c.directory >= 0 && c.object >= 0 && c.target >= 0) {
          auto &from = objects[c.directory].imageEntries;
          auto it = from.find(c.name);
          // The old name goes only if it still stands for this object; another file may have taken
          // it in the image.
          if (it != from.end() && it->second == c.target) from.erase(it);
          objects[c.object].imageEntries[c.name2] = c.target;
        }
        break;
      default: break;
    }
  }

  // The tree after the cut, by relative path.
  std::map<std::string, int> image;
  // Walks the image from the root, so an object that no surviving name leads to is not written.
  std::function<void(int, const std::string &)> collect = [&](int dir, const std::string &path) {
    for (const auto &[name, id] : objects[dir].imageEntries) {
      const std::string rel = join(path, name);
      image[rel] = id;
      if (objects[id].directory) collect(id, rel);
    }
  };
  if (rootObject >= 0) collect(rootObject, "");

  // What lies there now under a name the run began with or touched, but is
  // not in the image, goes; names the run never knew stay as they are.
  std::function<void(int, const std::string &)> prune = [&](int dir, const std::string &rel) {
    const Object &o = objects[dir];
    for (const std::string &n : names_in(rel.empty() ? root_ : root_ + "/" + rel)) {
      const std::string child = join(rel, n);
      struct stat st;
      if (lstat((root_ + "/" + child).c_str(), &st) != 0) continue;
      auto it = o.imageEntries.find(n);
      // An entry of the right kind stays, and a directory is searched further. A file where the
      // image has a directory, or the reverse, falls to the removal below.
      if (it != o.imageEntries.end() && objects[it->second].directory == S_ISDIR(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) prune(it->second, child);
      } else if (o.entries.count(n) != 0 || o.touched.count(n) != 0) {
        EXPECT_TRUE(RemoveTree(root_ + "/" + child)) << "cannot remove " << child << ": " << std::strerror(errno);
      }
    }
  };
  // Comes before the rewrite, so that mkdir and open do not meet an entry of the other kind.
  if (rootObject >= 0) prune(rootObject, "");
  // The map's order puts "a" before "a/b", so a directory is there before what it contains.
  for (const auto &[rel, id] : image) {
    const Object &o = objects[id];
    const std::string full = root_ + "/" + rel;
    if (o.directory) {
      if (mkdir(full.c_str(), o.mode) != 0 && errno != EEXIST) ADD_FAILURE() << "mkdir " << full << ": " << std::strerror(errno);
      continue;
    }
    // An existing file is emptied and written anew with its mode unchanged; the mode given here
    // counts just for a file made now.
    const int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC, o.mode);
    if (fd < 0 || write(fd, o.image.data(), o.image.size()) != static_cast<ssize_t>(o.image.size()))
      ADD_FAILURE() << "cannot write " << full << ": " << std::strerror(errno);
    if (fd >= 0) close(fd);
  }
  return summary;
}

}  // namespace kjmtest
