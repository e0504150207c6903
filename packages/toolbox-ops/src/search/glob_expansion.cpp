#include "search/glob_expansion.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "fs/fsutil.hpp"
#include "text/text.hpp"

namespace zorv::search {

struct GlobExpansion::Ancestors {
  dev_t dev;
  ino_t ino;
  std::shared_ptr<const Ancestors> up;
};

namespace {

// `base` joined with one more piece; an empty piece only ensures the
// trailing "/".
std::string join_piece(const std::string& base, const std::string& piece) {
  std::string out = base;
  if (!out.empty() && out.back() != '/') out += '/';
  out += piece;
  return out;
}

bool is_directory(const std::string& path) {
  auto st = fs::stat_path(path);
  return st && S_ISDIR(st->st_mode);
}

bool exists_or_is_link(const std::string& path) {
  return fs::stat_path(path).ok() || fs::lstat_path(path).ok();
}

// Whether the entry is a directory, links followed, asking the file system
// only when the listing's type does not say.
bool entry_is_directory(const std::string& path, unsigned char type) {
  switch (type) {
    case DT_DIR: return true;
    case DT_LNK: return is_directory(path);
    case DT_UNKNOWN: {
      auto own = fs::lstat_path(path);
      if (!own) return false;
      if (S_ISLNK(own->st_mode)) return is_directory(path);
      return S_ISDIR(own->st_mode);
    }
    default: return false;
  }
}

std::string_view last_piece(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

GlobExpansion::GlobExpansion(std::string scope, const PathPattern& pattern, std::function<bool()> cancelled)
    : scope_(std::move(scope)), pattern_(pattern), cancelled_fn_(std::move(cancelled)) {}

GlobExpansion::~GlobExpansion() = default;

// The path has matched every component before `component`: `path` itself
// is the end of the match, or the next component continues from it.
void GlobExpansion::advance(size_t component, std::string path, const std::shared_ptr<const Ancestors>& ancestors) {
  const bool dir = is_directory(path);
  if (component + 1 == pattern_.components.size()) {
    todo_.push_back(Pending{std::move(path), dir, kDone, false, ancestors});
  } else {
    expand(component + 1, path, dir, ancestors);
  }
}

void GlobExpansion::expand(size_t component, const std::string& path, bool is_dir,
                           const std::shared_ptr<const Ancestors>& ancestors) {
  if (cancelled_) return;
  const PathComponent& c = pattern_.components[component];
  if (c.literal) {
    const bool special = *c.literal == "." || *c.literal == "..";
    std::string next = join_piece(path, *c.literal);
    if (special ? is_dir : exists_or_is_link(next)) advance(component, std::move(next), ancestors);
    return;
  }
  if (!is_dir) return;
  if (cancelled_fn_ && cancelled_fn_()) {
    cancelled_ = true;
    return;
  }

  std::shared_ptr<const Ancestors> below = ancestors;
  if (c.recursive) {
    if (auto st = fs::stat_path(path)) {
      for (const Ancestors* a = ancestors.get(); a != nullptr; a = a->up.get()) {
        if (a->dev == st->st_dev && a->ino == st->st_ino) return;
      }
      below = std::make_shared<const Ancestors>(Ancestors{st->st_dev, st->st_ino, ancestors});
    }
  }

  auto dir = fs::Dir::open(path);
  if (!dir) {
    todo_.push_back(Pending{path, false, 0, true, ancestors});
    return;
  }
  std::vector<fs::Dir::Entry> entries;
  for (;;) {
    auto e = dir->next();
    if (!e) {
      todo_.push_back(Pending{path, false, 0, true, ancestors});
      return;
    }
    if (!*e) break;
    entries.push_back(std::move(**e));
  }
  // Pushed in descending order, so that they come off the stack ascending.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name > b.name; });
  todo_.reserve(todo_.size() + entries.size());
  for (auto& e : entries) {
    std::string child = join_piece(path, e.name);
    const bool child_dir = entry_is_directory(child, e.type);
    todo_.push_back(Pending{std::move(child), child_dir, component, false, below, e.type == DT_REG});
  }
  // A listing never holds "." and "..": a component that begins with a
  // literal "." is offered them as well.
  if (c.pattern.starts_with_literal(U'.')) {
    for (const char* special : {".", ".."}) {
      if (c.pattern.matches(std::string_view(special))) advance(component, join_piece(path, special), ancestors);
    }
  }
}

std::optional<GlobCandidate> GlobExpansion::next() {
  const size_t n = pattern_.components.size();
  if (!started_) {
    started_ = true;
    if (n > 0) expand(0, scope_, is_directory(scope_), nullptr);
  }
  while (!cancelled_ && !todo_.empty()) {
    Pending p = std::move(todo_.back());
    todo_.pop_back();
    if (p.unreadable) return GlobCandidate{GlobCandidate::Kind::Unreadable, std::move(p.path)};
    if (p.component == kDone) {
      if (pattern_.require_dir && !p.is_dir) continue;
      return GlobCandidate{GlobCandidate::Kind::Path, std::move(p.path), p.listed_regular};
    }

    size_t component = p.component;
    if (pattern_.components[component].recursive) {
      size_t last_recursive = component;
      while (last_recursive + 1 < n && pattern_.components[last_recursive + 1].recursive) ++last_recursive;
      if (p.is_dir) {
        // Its entries go on under "**"; the directory itself is also tried
        // against what follows, which is "**" matching nothing.
        expand(last_recursive, p.path, true, p.ancestors);
        if (cancelled_) break;
        if (last_recursive + 1 == n) return GlobCandidate{GlobCandidate::Kind::Path, std::move(p.path)};
      } else if (last_recursive + 1 == n) {
        continue;
      }
      component = last_recursive + 1;
    }

    const std::string_view name = last_piece(p.path);
    if (!text::is_valid_utf8(name) || !pattern_.components[component].pattern.matches(name)) continue;
    if (component + 1 == n) {
      if (!pattern_.require_dir || p.is_dir) {
        return GlobCandidate{GlobCandidate::Kind::Path, std::move(p.path), p.listed_regular};
      }
    } else {
      expand(component + 1, p.path, p.is_dir, p.ancestors);
    }
  }
  if (cancelled_) {
    todo_.clear();
    return GlobCandidate{GlobCandidate::Kind::Cancelled, {}};
  }
  return std::nullopt;
}

}  // namespace zorv::search
