#include "tree/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "fs/dir_handle.hpp"
#include "fs/foundations.hpp"
#include "log/log.hpp"
#include "text/text.hpp"

namespace zorv::tree {
namespace {

constexpr std::string_view kLogTarget = "zorv_toolbox_ops::transfer";

std::string join_name(const std::string& dir, std::string_view name) {
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p += dir;
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

bool any_matches(const std::vector<GlobPattern>& excludes, std::u32string_view s) {
  for (const auto& p : excludes) {
    if (p.matches(s)) return true;
  }
  return false;
}

// The whole path, then each component; the last component is the name.
bool excluded_scalars(const std::vector<GlobPattern>& excludes, std::u32string_view rel) {
  if (any_matches(excludes, rel)) return true;
  if (rel.find(U'/') == std::u32string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find(U'/', start);
    const size_t stop = slash == std::u32string_view::npos ? rel.size() : slash;
    if (any_matches(excludes, rel.substr(start, stop - start))) return true;
    if (slash == std::u32string_view::npos) return false;
    start = slash + 1;
  }
}

// The walk keeps a stack of the directories it is inside instead of calling
// itself, so its depth is the tree's and not the thread stack's. Each level
// lists its directory as it goes; a level that the chain of open
// directories has to close (the walk is deeper than fs::DirChain keeps
// open) reads the rest of its listing first, so the order of the entries,
// and so of the output, is the same at any depth.
class Walker {
 public:
  Walker(const std::vector<GlobPattern>& excludes, std::vector<WalkEntry>& out) : excludes_(excludes), out_(out) {}
  // As walk_destination walks.
  Walker(const std::vector<GlobPattern>& excludes, std::vector<WalkEntry>& out, std::vector<std::string>* temporaries)
      : excludes_(excludes), out_(out), destination_(true), temporaries_(temporaries) {}

  // Walks the directory open at `fd` (taken over), shown as `dir`, whose
  // relative path is `prefix`. `prefix_clean` says that no component of
  // `prefix` is excluded, which holds below the root: a directory would not
  // have been entered otherwise.
  Result<Unit, WalkFailed> run(int fd, const std::string& dir, const std::string& prefix, bool prefix_clean) {
    path_ = dir;
    rel_ = prefix;
    auto chain = fs::DirChain::start(Fd(fd));
    if (!chain) return Err(failed(dir, chain.error()));
    chain_.emplace(std::move(chain).value());
    levels_.push_back(Level{{}, {}, 0, 0, false, 0, 0, prefix_clean});

    while (!levels_.empty()) {
      auto next = next_entry();
      if (!next) return Err(std::move(next).error());
      if (!*next) {
        if (auto left = leave(); !left) return left;
        continue;
      }
      if (auto r = visit(**next); !r) return r;
    }
    return Unit{};
  }

 private:
  struct Level {
    fs::DirReader reader;              // the listing, while the level is open
    std::vector<fs::Dir::Entry> rest;  // what was left of it when it was closed
    size_t next = 0;                   // in `rest`
    int rest_error = 0;                // the listing failed after `rest`
    bool buffered = false;             // the listing is in `rest`
    size_t path_len = 0;               // path_ and rel_ of the level above
    size_t rel_len = 0;
    bool prefix_clean = true;
  };

  static WalkFailed failed(const std::string& path, const fs::IoError& e) { return WalkFailed::from(path, e); }

  // The next entry of the deepest level; none at its end.
  Result<std::optional<fs::Dir::Entry>, WalkFailed> next_entry() {
    Level& l = levels_.back();
    if (l.buffered) {
      if (l.next < l.rest.size()) return std::optional<fs::Dir::Entry>(std::move(l.rest[l.next++]));
      if (l.rest_error != 0) return Err(WalkFailed{path_, l.rest_error});
      return std::optional<fs::Dir::Entry>();
    }
    auto e = l.reader.next(chain_->top());
    if (!e) {
      const int err = e.error().raw_os_error().value_or(EIO);
      if (listing_gone(err)) return std::optional<fs::Dir::Entry>();
      return Err(WalkFailed{path_, err});
    }
    return std::move(e).value();
  }

  // The chain closes level `i`: what its listing still holds is read now.
  void drain(size_t i, int fd) {
    Level& l = levels_[i];
    for (;;) {
      auto e = l.reader.next(fd);
      if (!e) {
        const int err = e.error().raw_os_error().value_or(EIO);
        if (!listing_gone(err)) l.rest_error = err;
        break;
      }
      if (!*e) break;
      l.rest.push_back(std::move(**e));
    }
    l.reader = fs::DirReader();
    l.buffered = true;
  }

  // Leaves the deepest level, and with it every level above that has
  // nothing left to list: only a level with work left is reopened.
  Result<Unit, WalkFailed> leave() {
    size_t keep = levels_.size() - 1;
    while (keep > 1) {
      const Level& l = levels_[keep - 1];
      const bool done = l.buffered && l.next >= l.rest.size() && l.rest_error == 0;
      if (!done) break;
      --keep;
    }
    if (keep == 0) {
      levels_.clear();
      return Unit{};
    }
    path_.resize(levels_[keep].path_len);
    rel_.resize(levels_[keep].rel_len);
    levels_.resize(keep);
    if (auto popped = chain_->pop_to(keep); !popped) return Err(failed(path_, popped.error()));
    return Unit{};
  }

  Result<Unit, WalkFailed> visit(const fs::Dir::Entry& p) {
    const int dfd = chain_->top();
    const char* name = p.name.c_str();
    unsigned char type = p.type;
    struct stat st {};
    bool have_stat = false;
    const bool temporary = destination_ && fs::is_temporary_name(p.name);
    if (temporary && type == DT_REG) return pass_over(p.name);
    if (type == DT_UNKNOWN) {
      if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        return gone_or_failed(err, join_name(path_, name));
      }
      have_stat = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    // Links of every kind and special files are neither listed nor followed.
    if (type != DT_DIR && type != DT_REG) return Unit{};
    if (temporary && type == DT_REG) return pass_over(p.name);

    const std::string_view raw(p.name);
    const size_t rel_len = rel_.size();
    if (!rel_.empty()) rel_ += '/';
    if (text::is_valid_utf8(raw)) {
      rel_ += raw;
    } else {
      rel_ += text::lossy_utf8(raw);
    }
    if (!excludes_.empty() && excluded(levels_.back().prefix_clean)) {
      rel_.resize(rel_len);
      return Unit{};
    }

    if (type == DT_DIR) {
      const size_t path_len = path_.size();
      // Extended in place: a copy per level would make a deep walk quadratic.
      if (!path_.empty() && path_.back() != '/') path_ += '/';
      path_ += raw;
      const int sub = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        const int err = errno;
        const Result<Unit, WalkFailed> r = gone_or_failed(err, path_);
        path_.resize(path_len);
        rel_.resize(rel_len);
        return r;
      }
      auto pushed = chain_->push(Fd(sub), [this](size_t i) { drain(i, chain_->fd(i)); });
      if (!pushed) return Err(failed(path_, pushed.error()));
      levels_.push_back(Level{{}, {}, 0, 0, false, path_len, rel_len, true});
      return Unit{};
    }
    if (!have_stat && ::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      const Result<Unit, WalkFailed> r = gone_or_failed(err, join_name(path_, raw));
      rel_.resize(rel_len);
      return r;
    }
    out_.push_back(WalkEntry{rel_, join_name(path_, raw), static_cast<uint64_t>(st.st_size),
                             st.st_mtim.tv_sec < 0 ? 0 : static_cast<uint64_t>(st.st_mtim.tv_sec)});
    rel_.resize(rel_len);
    return Unit{};
  }

  // A directory removed while it was listed has nothing more to list, in
  // a walk of a destination.
  bool listing_gone(int err) const { return destination_ && err == ENOENT; }

  // The look at the entry at `path` failed with `err`: a walk of a
  // destination passes over one that is gone.
  Result<Unit, WalkFailed> gone_or_failed(int err, std::string path) const {
    if (destination_ && err == ENOENT) return Unit{};
    return Err(WalkFailed{std::move(path), err});
  }

  Result<Unit, WalkFailed> pass_over(std::string_view name) {
    if (temporaries_ != nullptr) temporaries_->push_back(join_name(path_, name));
    return Unit{};
  }

  bool excluded(bool prefix_clean) {
    scalars_ = to_scalars(rel_);
    const std::u32string_view all(scalars_);
    if (!prefix_clean) return excluded_scalars(excludes_, all);
    if (any_matches(excludes_, all)) return true;
    const size_t slash = all.rfind(U'/');
    return slash != std::u32string_view::npos && any_matches(excludes_, all.substr(slash + 1));
  }

  const std::vector<GlobPattern>& excludes_;
  std::vector<WalkEntry>& out_;
  const bool destination_ = false;
  std::vector<std::string>* const temporaries_ = nullptr;
  std::optional<fs::DirChain> chain_;
  std::vector<Level> levels_;  // level i lists the chain's level i
  std::string path_;           // the deepest level's directory, as the caller named the root
  std::string rel_;            // its relative path
  std::u32string scalars_;
};

}  // namespace

std::vector<GlobPattern> compile_excludes(const std::vector<std::string>& patterns) {
  std::vector<GlobPattern> out;
  out.reserve(patterns.size());
  for (const auto& text : patterns) {
    auto compiled = GlobPattern::compile(text);
    if (compiled) {
      out.push_back(std::move(compiled).value());
    } else {
      ZORV_LOG(log::Level::Warn, kLogTarget,
               "Ignoring invalid exclude pattern " + text::debug_quote(text) + ": " + compiled.error().text());
    }
  }
  return out;
}

bool is_excluded(const std::vector<GlobPattern>& excludes, std::string_view rel) {
  if (excludes.empty()) return false;
  return excluded_scalars(excludes, to_scalars(rel));
}

WalkFailed WalkFailed::from(std::string path, const fs::IoError& e) {
  const auto err = e.raw_os_error();
  return err ? WalkFailed{std::move(path), *err, {}} : WalkFailed{std::move(path), 0, e.to_string()};
}

std::string WalkFailed::reason() const { return error != 0 ? text::os_error(error) : text::lossy_utf8(cause); }

std::string WalkFailed::text() const { return "Failed to walk '" + text::lossy_utf8(path) + "': " + reason(); }

Result<Unit, WalkFailed> walk_tree(const std::string& dir, std::string_view prefix,
                                   const std::vector<GlobPattern>& excludes, std::vector<WalkEntry>& out) {
  if (dir.find('\0') != std::string::npos) return Err(WalkFailed{dir, EINVAL});
  // The root is opened like any path, following a link to a directory.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(WalkFailed{dir, errno});
  Walker walker(excludes, out);
  return walker.run(fd, dir, std::string(prefix), prefix.empty());
}

Result<Unit, WalkFailed> walk_tree(const fs::DirHandle& root, const std::vector<GlobPattern>& excludes,
                                   std::vector<WalkEntry>& out) {
  const int fd = ::openat(root.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(WalkFailed{root.path(), errno});
  Walker walker(excludes, out);
  return walker.run(fd, root.path(), std::string(), true);
}

Result<Unit, WalkFailed> walk_destination(const fs::DirHandle& root, const std::vector<GlobPattern>& excludes,
                                          std::vector<WalkEntry>& out, std::vector<std::string>* temporaries) {
  const int fd = ::openat(root.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(WalkFailed{root.path(), errno});
  Walker walker(excludes, out, temporaries);
  return walker.run(fd, root.path(), std::string(), true);
}

std::string_view raw_rel(std::string_view path, std::string_view root) {
  const size_t skip = root.size() + (root.empty() || root.back() == '/' ? 0 : 1);
  return path.substr(std::min(skip, path.size()));
}

}  // namespace zorv::tree
