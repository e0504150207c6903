#pragma once
// The directory walk under every search: one root, ignore rules
// (search/ignore.hpp), links below the root neither followed nor descended,
// unreadable directories and entries reported as error items, and
// cancellation checked before each directory is read.
//
// Two shapes: a sequential depth-first walk (a directory's contents come
// right after it, before its next sibling), in the order the file system
// lists names or sorted by name; and a level-by-level walk whose levels are
// read by several threads at once.
//
// Neither calls itself per level, and neither needs a path to be short
// enough to be opened by name: a directory is opened through a descriptor
// of its parent, so a tree deeper than the system's path limit is walked
// whole, with a bounded number of descriptors open.
#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fs/fsutil.hpp"
#include "process/environment.hpp"
#include "search/ignore.hpp"

namespace zorv::rt {
class CancellationToken;
}

namespace zorv::search {

enum class EntryKind : uint8_t { File, Dir, Symlink, Other };

struct WalkEntry {
  std::string_view path;  // the root joined with the names below it
  std::string_view name;  // the last component (the root: its whole path)
  uint32_t depth = 0;     // the root 0, its children 1, ...
  EntryKind kind = EntryKind::Other;  // the entry's own type; the root's after following links
  // The directory that holds the entry, open while the visitor runs (-1
  // for the root): what must reach the entry itself opens or examines it
  // relative to this, since `path` may be too long to be used by name.
  int dir_fd = -1;
};

// The path length from which a path cannot be handed to the system by name.
inline constexpr size_t kLongPath = PATH_MAX;
inline bool long_path(std::string_view path) { return path.size() >= kLongPath; }

struct WalkError {
  std::string path;  // the directory or entry that could not be read
  uint32_t depth = 0;
  fs::IoError error = fs::IoError::from_errno(0);
};

enum class Flow { Continue, Quit };
enum class WalkEnd { Done, Quit, Cancelled };

struct WalkOptions {
  IgnoreSwitches switches = IgnoreSwitches::all(true);
  std::optional<uint32_t> max_depth;    // entries deeper are not reported, directories at it not read
  bool sorted = false;                  // names byte-wise, the shorter of a common prefix first
  const Overrides* overrides = nullptr;
  // Asked about every entry below the root that the rules keep; false
  // drops it and, for a directory, all below it. Called from the walk's
  // threads in the level-by-level walk.
  std::function<bool(const WalkEntry&)> filter;
  const rt::CancellationToken* cancel = nullptr;
  // Where the user's global excludes file is looked for; without any
  // variables, nowhere.
  process::Environment env;
};

struct WalkVisitor {
  std::function<Flow(const WalkEntry&)> entry;
  std::function<Flow(const WalkError&)> error;
};

// The sequential walk. The root is reported first (a root that cannot be
// examined is one error item), then, for a directory root, everything the
// rules keep below it.
WalkEnd walk(const std::string& root, const WalkOptions& options, const WalkVisitor& visitor);

struct LevelVisitor {
  // Called from several threads at once.
  std::function<Flow(const WalkEntry&)> entry;
  std::function<void(const WalkError&)> error;
  // After every entry of `depth` has been reported; Quit ends the walk.
  std::function<Flow(uint32_t depth)> level_done;
};

// The level-by-level walk below a directory root: level 1 (the root's
// children), then level 2, ..., each read by up to `threads` threads. The
// root is not reported. A level with no directory to read ends the walk.
WalkEnd walk_levels(const std::string& root, const WalkOptions& options, unsigned threads, const LevelVisitor& visitor);

// The walk's thread count: the processors online, at most 8; 2 when the
// count is unknown.
unsigned walk_threads();

}  // namespace zorv::search
