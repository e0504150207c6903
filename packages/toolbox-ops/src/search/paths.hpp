#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::search {

// `dir` and one "/" (none when `dir` already ends with one) and `name`;
// an empty `dir` is the root.
inline std::string child_path(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

// fs::display_path of the paths a walk makes below one root, the root
// joined with plain names (never "." or ".."), with the comparison of the
// root and the workdir made once: a path's display then costs its own
// length, not a split of every one of its components.
class DisplayPaths {
 public:
  DisplayPaths(std::string_view root, std::string_view workdir);
  // `path` is the root, one "/" (none when the root ends with one) and one
  // or more names.
  std::string of(std::string_view path) const;
  // The same display with the path's own bytes, before any invalid UTF-8
  // is replaced: a part of `path`.
  std::string_view raw_of(std::string_view path) const;

 private:
  enum class Relation { WorkdirAtOrAbove, RootAbove, Apart };
  Relation relation_ = Relation::Apart;
  size_t names_at_ = 0;  // where the names below the root start
  size_t cut_ = 0;       // WorkdirAtOrAbove: where the shown part starts
  std::vector<std::string> between_;  // RootAbove: the workdir's names below the root
};

// Whether a relative path holds a "." or ".." piece.
bool has_dot_piece(std::string_view rel);

}  // namespace zorv::search
