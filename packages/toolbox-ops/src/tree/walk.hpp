#pragma once
// Which files of a tree take part in a tree copy or a transfer: the exclude
// patterns of a request and the plain walk that applies them. The walk reads
// no ignore files, has no hidden-file rules, does not sort and never follows
// a symbolic link.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fs/dir_handle.hpp"
#include "tree/glob_pattern.hpp"
#include "util/result.hpp"

namespace zorv::tree {

// The patterns that compile, in input order. Each one that does not is
// left out with a warning naming it and the reason.
std::vector<GlobPattern> compile_excludes(const std::vector<std::string>& patterns);

// Whether any pattern matches the whole relative path or any one of its
// "/"-separated components (the name among them).
bool is_excluded(const std::vector<GlobPattern>& excludes, std::string_view rel);

// One regular file found by the walk.
struct WalkEntry {
  std::string rel;   // lossy UTF-8 names from the root, joined by "/"
  std::string path;  // the walked directory joined with the raw name: what opens the file
  uint64_t size = 0;
  uint64_t mtime = 0;  // whole seconds since the epoch; 0 before it

  bool operator==(const WalkEntry&) const = default;
};

struct WalkFailed {
  std::string path;  // raw bytes: the directory for a listing failure, the entry otherwise
  int error = 0;     // errno, or 0 with `cause`
  std::string cause{};  // the text of an error no errno names (a directory moved while walked)

  static WalkFailed from(std::string path, const fs::IoError& e);

  // "Failed to walk '{path}': {system error text, or the cause}"
  std::string text() const;
  std::string reason() const;
};

// Appends every regular file under `dir` to `out`, depth first, in the
// order the directories list their entries. `prefix` is the relative path
// of `dir` within the walk (empty for the root). An excluded directory is
// never opened. On failure the entries found so far stay in `out`.
// Directories below the root are entered through the one above with
// O_NOFOLLOW, and the walk works at any depth on a bounded number of
// descriptors and without recursion.
Result<Unit, WalkFailed> walk_tree(const std::string& dir, std::string_view prefix,
                                   const std::vector<GlobPattern>& excludes, std::vector<WalkEntry>& out);
// The same from a directory already held; `path`s start with root.path().
Result<Unit, WalkFailed> walk_tree(const fs::DirHandle& root, const std::vector<GlobPattern>& excludes,
                                   std::vector<WalkEntry>& out);

// The same for a destination, a tree that other writers may change while
// it is walked (one about to be mirrored, or told of in a sync's
// manifest). A regular file under one of the program's temporary names
// (fs::is_temporary_name) is passed over without being looked at: it is a
// writer's in the instant before its rename into place, not the tree's, and
// is neither listed nor (so) ever deleted by a mirror, nor looked at as it
// goes. A file of the user's that merely has such a name is passed over
// alike, as nothing tells the two apart. Their `path`s go to `temporaries`
// when given. An entry that is gone by the time it is looked at, as
// another writer's rename or mirror takes it, is passed over too.
Result<Unit, WalkFailed> walk_destination(const fs::DirHandle& root, const std::vector<GlobPattern>& excludes,
                                          std::vector<WalkEntry>& out, std::vector<std::string>* temporaries = nullptr);

// An entry's `path` below the walk's `root` as raw names joined by "/": what
// leads to it from a held root (fs::DirCursor), where `rel` is converted
// text.
std::string_view raw_rel(std::string_view path, std::string_view root);

}  // namespace zorv::tree
