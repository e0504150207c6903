#pragma once
// The expansion of a path pattern below a directory into the paths that
// exist: depth first, each directory's entries in ascending byte order of
// their names, links to directories followed.
//
// A component without wildcards is looked up directly rather than matched
// against a listing, so it keeps the pattern's spelling and "." and ".."
// work as in any path. A wildcard component reads the whole directory;
// names that are not UTF-8 never match it. "**" matches zero or more
// directory levels; it never enters a directory that is already on the
// path being expanded (same device and inode), so a link to an ancestor
// cannot make it loop.
//
// The expansion keeps its own stack instead of calling itself per level or
// per component, and reaches a path too long to be handed to the system by
// name through a descriptor of a directory above it.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "search/classic_glob.hpp"

namespace zorv::search {

struct GlobCandidate {
  enum class Kind {
    Path,        // a path the pattern matches (of any type)
    Unreadable,  // a directory that could not be read; `path` names it
    Cancelled,   // `cancelled` answered true when a directory was to be read
  };
  // What a path is, links followed: Unknown when it could not be examined
  // (a dangling link, or an entry of a directory that may be listed but not
  // searched).
  enum class Type { File, Dir, Other, Unknown };
  Kind kind = Kind::Path;
  std::string path;
  Type type = Type::Unknown;
};

class GlobExpansion {
 public:
  // `scope` is the directory the pattern's components start below, written
  // as the paths yielded should begin. `cancelled` is asked before each
  // directory is read.
  GlobExpansion(std::string scope, const PathPattern& pattern, std::function<bool()> cancelled);
  ~GlobExpansion();
  GlobExpansion(const GlobExpansion&) = delete;
  GlobExpansion& operator=(const GlobExpansion&) = delete;

  // The next candidate; none when the expansion is over. Once it has
  // answered Cancelled it answers nothing else.
  std::optional<GlobCandidate> next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::search
