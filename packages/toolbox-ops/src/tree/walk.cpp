#include "tree/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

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

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

class Walker {
 public:
  Walker(const std::vector<GlobPattern>& excludes, std::vector<WalkEntry>& out) : excludes_(excludes), out_(out) {}

  // Lists the directory open at `fd` (taken over). `prefix_clean` says that
  // no component of `prefix` is excluded, which holds below the root: the
  // directory would not have been entered otherwise.
  Result<Unit, WalkFailed> walk(int fd, const std::string& dir, const std::string& prefix, bool prefix_clean) {
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
    if (!d) {
      const int e = errno;
      ::close(fd);
      return Err(WalkFailed{dir, e});
    }
    const int dfd = ::dirfd(d.get());
    for (;;) {
      errno = 0;
      const dirent* ent = ::readdir(d.get());
      if (!ent) {
        if (errno != 0) return Err(WalkFailed{dir, errno});
        return Unit{};
      }
      const char* name = ent->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;

      unsigned char type = ent->d_type;
      struct stat st {};
      bool have_stat = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Err(WalkFailed{join_name(dir, name), errno});
        have_stat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      // Links of every kind and special files are neither listed nor followed.
      if (type != DT_DIR && type != DT_REG) continue;

      const std::string_view raw(name);
      std::string rel = prefix;
      if (!rel.empty()) rel += '/';
      rel += text::is_valid_utf8(raw) ? std::string(raw) : text::lossy_utf8(raw);
      if (!excludes_.empty() && excluded(rel, prefix_clean)) continue;

      if (type == DT_DIR) {
        std::string sub = join_name(dir, raw);
        const int sub_fd = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub_fd < 0) return Err(WalkFailed{std::move(sub), errno});
        auto r = walk(sub_fd, sub, rel, true);
        if (!r) return r;
        continue;
      }
      if (!have_stat && ::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Err(WalkFailed{join_name(dir, raw), errno});
      }
      out_.push_back(WalkEntry{std::move(rel), join_name(dir, raw), static_cast<uint64_t>(st.st_size),
                               st.st_mtim.tv_sec < 0 ? 0 : static_cast<uint64_t>(st.st_mtim.tv_sec)});
    }
  }

 private:
  bool excluded(const std::string& rel, bool prefix_clean) {
    scalars_ = to_scalars(rel);
    const std::u32string_view all(scalars_);
    if (!prefix_clean) return excluded_scalars(excludes_, all);
    if (any_matches(excludes_, all)) return true;
    const size_t slash = all.rfind(U'/');
    return slash != std::u32string_view::npos && any_matches(excludes_, all.substr(slash + 1));
  }

  const std::vector<GlobPattern>& excludes_;
  std::vector<WalkEntry>& out_;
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

std::string WalkFailed::text() const {
  return "Failed to walk '" + text::lossy_utf8(path) + "': " + text::os_error(error);
}

Result<Unit, WalkFailed> walk_tree(const std::string& dir, std::string_view prefix,
                                   const std::vector<GlobPattern>& excludes, std::vector<WalkEntry>& out) {
  // The root is opened like any path, following a link to a directory.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(WalkFailed{dir, errno});
  Walker walker(excludes, out);
  return walker.walk(fd, dir, std::string(prefix), prefix.empty());
}

}  // namespace zorv::tree
