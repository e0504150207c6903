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
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "search/classic_glob.hpp"

namespace zorv::search {

struct GlobCandidate {
  enum class Kind {
    Path,        // a path the pattern matches (of any type)
    Unreadable,  // a directory that could not be read; `path` names it
    Cancelled,   // `cancelled` answered true when a directory was to be read
  };
  Kind kind = Kind::Path;
  std::string path;
  // The directory listing said a regular file (not a link): the caller
  // need not ask the file system again. False says nothing.
  bool listed_regular = false;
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
  struct Ancestors;
  struct Pending {
    std::string path;
    bool is_dir = false;
    size_t component = 0;  // kDone: matched in full already
    bool unreadable = false;
    std::shared_ptr<const Ancestors> ancestors;  // directories entered by "**" above it
    bool listed_regular = false;                 // see GlobCandidate
  };
  static constexpr size_t kDone = static_cast<size_t>(-1);

  void expand(size_t component, const std::string& path, bool is_dir,
              const std::shared_ptr<const Ancestors>& ancestors);
  void advance(size_t component, std::string path, const std::shared_ptr<const Ancestors>& ancestors);

  std::string scope_;
  const PathPattern& pattern_;
  std::function<bool()> cancelled_fn_;
  std::vector<Pending> todo_;
  bool started_ = false;
  bool cancelled_ = false;
};

}  // namespace zorv::search
