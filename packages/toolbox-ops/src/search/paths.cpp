/*
 * DisplayPaths compares the root's components with the workdir's once, in its constructor, and
 * records how they relate. raw_of then cuts each walked path by that relation alone, and of()
 * turns the cut into lossy UTF-8 text. has_dot_piece separately tests a relative path's pieces for
 * "." or "..".
 */
#include "search/paths.hpp"

#include <algorithm>

#include "fs/fsutil.hpp"
#include "text/text.hpp"

namespace zorv::search {

DisplayPaths::DisplayPaths(std::string_view root, std::string_view workdir)
    : names_at_(root.size() + (root.empty() || root.back() != '/' ? 1 : 0)) {
  const auto r = fs::components(root);
  const auto w = fs::components(workdir);
  auto same = [](const fs::Component& a, const fs::Component& b) { return a.kind == b.kind && a.text == b.text; };
  const size_t common = std::min(r.size(), w.size());
  for (size_t i = 0; i < common; ++i) {
    // A differing component leaves the relation Apart, so raw_of returns every path whole.
    if (!same(r[i], w[i])) return;
  }
  if (w.size() <= r.size()) {
    relation_ = Relation::WorkdirAtOrAbove;
    // For workdir "a" and root "a/b", the display starts at "b". With equal paths, only the names
    // below the root are shown.
    cut_ = w.size() < r.size() ? r[w.size()].begin : names_at_;
    return;
  }
  for (size_t i = r.size(); i < w.size(); ++i) {
    // A name below the root is never "." or "..".
    if (w[i].kind != fs::ComponentKind::Normal) return;
    between_.emplace_back(w[i].text);
  }
  relation_ = Relation::RootAbove;
}

std::string DisplayPaths::of(std::string_view path) const { return text::lossy_utf8(raw_of(path)); }

std::string_view DisplayPaths::raw_of(std::string_view path) const {
  switch (relation_) {
    case Relation::WorkdirAtOrAbove: return path.substr(cut_);
    case Relation::RootAbove: {
      // Below the workdir when the first names are the workdir's own.
      size_t at = names_at_;
      for (const std::string& name : between_) {
        const size_t slash = path.find('/', at);
        // A path outside the workdir is shown whole.
        if (slash == std::string_view::npos || path.substr(at, slash - at) != name) return path;
        at = slash + 1;
      }
      return path.substr(at);
    }
    case Relation::Apart: break;
  }
  return path;
}

bool has_dot_piece(std::string_view rel) {
  size_t at = 0;
  for (;;) {
    const size_t slash = rel.find('/', at);
    // Empty pieces, from "//" or a trailing "/", are not dot pieces.
    const std::string_view piece = rel.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (piece == "." || piece == "..") return true;
    if (slash == std::string_view::npos) return false;
    at = slash + 1;
  }
}

}  // namespace zorv::search
