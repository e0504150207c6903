#pragma once
// Which entries a search walk leaves out: ignore files (.ignore,
// .gitignore, the repository's info/exclude and the user's global excludes
// file), the hidden-entry rule and the override globs of a search.
//
// Precedence, for an entry below the walk's root:
//   1. overrides: a matching glob decides at once (a plain glob keeps the
//      entry, a "!glob" drops it); with at least one plain glob a file that
//      matches none is dropped, a directory falls through;
//   2. hidden: a name starting with "." is dropped, and with it everything
//      below, whatever an ignore file's "!" lines say: a "!*/" or "!.*"
//      meant for ordinary names would otherwise open ".git" (remote URLs
//      with their passwords, hooks) to every search;
//   3. ignore files, from the entry's own directory upwards: per kind the
//      nearest directory with a matching line decides, and within one file
//      the last matching line; .ignore beats .gitignore beats info/exclude
//      beats the global file. The git kinds apply only inside a repository
//      (a directory holding ".git" or ".jj", here or above), and stop at the
//      first such directory going up, so an outer repository's rules never
//      reach into a nested one.
// The root itself is never judged.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/environment.hpp"
#include "search/gitglob.hpp"
#include "util/result.hpp"

namespace zorv::search {

// The six filters of a search walk.
struct IgnoreSwitches {
  bool hidden = true;       // drop names starting with "."
  bool dot_ignore = true;   // .ignore files
  bool parents = true;      // the ignore files of the root's ancestors
  bool git_global = true;   // the global excludes file
  bool git_ignore = true;   // .gitignore files
  bool git_exclude = true;  // .git/info/exclude

  static IgnoreSwitches all(bool on) { return {on, on, on, on, on, on}; }
  bool any_file_rules() const { return dot_ignore || git_global || git_ignore || git_exclude; }
};

enum class Verdict : uint8_t { None, Ignore, Whitelist };

// The lines of one ignore file, matched against paths relative to the
// directory that holds it.
class Gitignore {
 public:
  class Builder {
   public:
    explicit Builder(GlobSyntax syntax = {.allow_unclosed_class = true}) : syntax_(syntax) {}
    // One line of gitignore syntax. A line whose glob does not parse is
    // left out; the error text is returned.
    std::optional<std::string> add_line(std::string_view line);
    // A whole file: a leading byte-order mark dropped, lines split at "\n"
    // (a "\r" before it dropped), bad lines left out.
    void add_text(std::string_view text);
    Result<Gitignore, std::string> build() &&;

   private:
    GlobSyntax syntax_;
    std::vector<GitGlob> globs_;
    std::vector<uint8_t> flags_;
  };

  Gitignore() = default;
  bool empty() const { return set_.empty(); }
  // Lines without "!".
  size_t ignore_count() const { return ignores_; }

  Verdict matched(std::string_view rel, bool is_dir) const;

 private:
  GlobSet set_;
  std::vector<uint8_t> flags_;  // per glob: kWhitelist, kOnlyDir
  size_t ignores_ = 0;
};

// The override globs of a search: one line of gitignore syntax relative to
// the walk's root, where an unclosed "[" is an error.
class Overrides {
 public:
  Overrides() = default;
  // The glob engine's error text on failure ("error parsing glob '[a':
  // unclosed character class; missing ']'"), for the caller to put behind
  // its own words. An empty line or a comment gives empty overrides, which
  // filter nothing.
  static Result<Overrides, std::string> compile(std::string_view line);
  bool empty() const { return rules_.empty(); }
  Verdict matched(std::string_view rel, bool is_dir) const;

 private:
  Gitignore rules_;
};

// The global excludes file: the first `excludesfile` named by the user's
// git configuration ($GIT_CONFIG_GLOBAL, ~/.gitconfig, then the XDG one),
// else git/ignore under the XDG configuration directory. None without a
// home directory to look in. The variables are those of `env`.
std::optional<std::string> global_excludes_path(const process::Environment& env);

// The rules in force in one directory of a walk and every directory above
// it, shared between the walk's threads and never changed once made.
struct IgnoreNode;
using IgnoreChain = std::shared_ptr<const IgnoreNode>;

// What a directory's own listing says about it.
struct DirFacts {
  bool has_dot_ignore = false;  // ".ignore"
  bool has_gitignore = false;   // ".gitignore"
  bool has_git = false;         // ".git", a directory or a file
  bool has_jj = false;          // ".jj"
};

// The ignore state of one walk.
class IgnoreRules {
 public:
  // `root` as the walk spells it: entry paths are `root` joined with names.
  // Reads the global excludes file (found through `env`) and, above the
  // canonical root, the ancestors' ignore files.
  IgnoreRules(const std::string& root, IgnoreSwitches switches, const Overrides* overrides = nullptr,
              const process::Environment& env = process::Environment());
  ~IgnoreRules();

  // An ancestor's ignore file existed but could not be read.
  bool parent_error() const { return parent_error_; }
  // Where a path below the root starts its relative part.
  size_t root_prefix() const { return root_prefix_; }
  const IgnoreSwitches& switches() const { return switches_; }

  // The chain in force inside the directory `path` (as walked), whose
  // parent directory has `parent` (the root: null). Its ignore files are
  // read through `dir_fd`, the directory open, when there is one: `path`
  // may be too long to be used by name.
  IgnoreChain enter(const IgnoreChain& parent, const std::string& path, const DirFacts& facts, int dir_fd = -1) const;

  // What the rules say about an entry of a directory with chain `dir`:
  // `path` as walked, `name` its last component, `is_dir` from its own type.
  Verdict decide(const IgnoreChain& dir, std::string_view path, std::string_view name, bool is_dir) const;
  bool skip(const IgnoreChain& dir, std::string_view path, std::string_view name, bool is_dir) const {
    return decide(dir, path, name, is_dir) == Verdict::Ignore;
  }

 private:
  Verdict matched_ignore(const IgnoreChain& dir, std::string_view path, bool is_dir) const;

  IgnoreSwitches switches_;
  const Overrides* overrides_;
  size_t root_prefix_ = 0;
  std::string canonical_root_;  // empty when it could not be found
  IgnoreChain parents_;         // the ancestors of the canonical root; null without
  bool parents_have_rules_ = false;
  std::shared_ptr<const Gitignore> global_;
  std::string cwd_;  // what the global file's anchored lines are relative to
  bool parent_error_ = false;
};

}  // namespace zorv::search
