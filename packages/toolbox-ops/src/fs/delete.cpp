#include "fs/delete.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zorv::fs {

namespace w = wire;

const w::Record<FsDeleteInputV1>& describe(w::tag_t<FsDeleteInputV1>) {
  static const auto d = w::Record<FsDeleteInputV1>("FsDeleteInputV1")
                            .doc({"Input for the `fs.delete` operation."})
                            .field(&FsDeleteInputV1::path, "path", w::required,
                                   {"File or directory to delete, relative to the operation workdir."})
                            .field(&FsDeleteInputV1::recursive, "recursive", w::defaulted(false),
                                   {"Recursively delete a non-empty directory."})
                            .field(&FsDeleteInputV1::expected_read_token, "expected_read_token", w::optional,
                                   {"The token a prior `fs.read` returned for this file. When present,",
                                    "the file's current token must still match — a file that changed",
                                    "since that read is not deleted. Absent = unguarded delete",
                                    "(deleting doesn't require having read)."});
  return d;
}

const w::Record<FsDeleteDeleted>& describe(w::tag_t<FsDeleteDeleted>) {
  static const auto d = w::Record<FsDeleteDeleted>("FsDeleteDeleted")
                            .field(&FsDeleteDeleted::path, "path", w::required, {"Resolved absolute path."})
                            .field(&FsDeleteDeleted::was_dir, "was_dir", w::required);
  return d;
}

const w::Record<FsDeleteStaleRead>& describe(w::tag_t<FsDeleteStaleRead>) {
  static const auto d = w::Record<FsDeleteStaleRead>("FsDeleteStaleRead")
                            .field(&FsDeleteStaleRead::current_token, "current_token", w::optional);
  return d;
}

const w::Record<FsDeleteNotEmpty>& describe(w::tag_t<FsDeleteNotEmpty>) {
  static const auto d = w::Record<FsDeleteNotEmpty>("FsDeleteNotEmpty").flatten(&FsDeleteNotEmpty::resolved);
  return d;
}

const w::Record<FsDeleteNotFound>& describe(w::tag_t<FsDeleteNotFound>) {
  static const auto d = w::Record<FsDeleteNotFound>("FsDeleteNotFound").flatten(&FsDeleteNotFound::resolved);
  return d;
}

const w::Union<FsDeleteResultV2>& describe(w::tag_t<FsDeleteResultV2>) {
  static const auto d =
      w::Union<FsDeleteResultV2>("FsDeleteResultV2", "variant")
          .doc({"Result of `fs.delete` v2 — v1 with the resolved absolute path on", "every path-naming failure."})
          .alt<FsDeleteDeleted>("deleted", "Deleted", "FsDeleteDeletedV1", {"The delete landed."})
          .alt<FsDeleteStaleRead>("stale_read", "StaleRead", "FsDeleteStaleReadV1",
                                  {"`expected_read_token` no longer matches — the file changed since", "that read."})
          .alt<FsDeleteNotEmpty>("not_empty", "NotEmpty", "FsDeleteNotEmptyV2",
                                 {"`path` (resolved) is a non-empty directory and `recursive` is", "false."})
          .alt<FsDeleteNotFound>("not_found", "NotFound", "FsPathNotFoundV1", {"Nothing exists at `path` (resolved)."});
  return d;
}

const w::Union<FsDeleteResultV1>& describe(w::tag_t<FsDeleteResultV1>) {
  static const auto d =
      w::Union<FsDeleteResultV1>("FsDeleteResultV1", "variant")
          .doc({"Result of `fs.delete` — a union tagged by `variant`."})
          .alt<FsDeleteDeleted>("deleted", "Deleted", "", {"The delete landed."})
          .alt<FsDeleteStaleRead>("stale_read", "StaleRead", "",
                                  {"`expected_read_token` no longer matches — the file changed since", "that read."})
          .unit<FsDeleteNotEmptyV1>("not_empty", "NotEmpty", "",
                                    {"`path` is a non-empty directory and `recursive` is false."})
          .unit<FsDeleteNotFoundV1>("not_found", "NotFound", "", {"`path` does not exist."});
  return d;
}

// ---------------------------------------------------------------- tree removal

namespace {

// Levels kept open at once: a deeper tree closes its upper levels and
// reopens each through ".." of the level below when it gets back to it.
constexpr size_t kMaxOpenLevels = 64;


int open_dir_at(int at, const char* name) {
  return retry_eintr([&] { return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
}

IoError last_error() { return IoError::from_errno(errno); }

// Every operation on an entry goes through the descriptor of the directory
// that holds it, and every directory is opened with O_NOFOLLOW: a
// directory that is swapped for a symbolic link while the removal runs is
// removed as a link, and nothing outside the tree is ever reached.
class TreeRemover {
 public:
  ~TreeRemover() {
    for (auto& l : levels_) {
      if (l.dir) ::closedir(l.dir);
    }
  }

  Result<Unit, IoError> run(const std::string& path) {
    auto root = open_file(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!root) return Err(std::move(root).error());
    if (auto pushed = push(root->release(), {}); !pushed) return pushed;

    while (!levels_.empty()) {
      DIR* dir = levels_.back().dir;
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (e == nullptr) {
        if (errno != 0) return Err(last_error());
        if (auto done = finish_level(path); !done) return done;
        continue;
      }
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      if (auto r = remove_entry(::dirfd(dir), name, e->d_type); !r) return r;
    }
    return Unit{};
  }

 private:
  struct Level {
    DIR* dir = nullptr;  // null while closed
    std::string name;    // within the level above
    dev_t dev = 0;
    ino_t ino = 0;
  };

  Result<Unit, IoError> remove_entry(int at, const char* name, unsigned char type) {
    if (type != DT_DIR && type != DT_UNKNOWN) {
      if (::unlinkat(at, name, 0) == 0 || errno == ENOENT) return Unit{};
      // Turned into a directory since it was listed: descend after all.
      if (errno != EISDIR) return Err(last_error());
    }
    const int fd = open_dir_at(at, name);
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT) return Unit{};
      // Not a directory (the listing did not say), or a symbolic link,
      // possibly one swapped in since the listing: removed as it is.
      if (err == ENOTDIR || err == ELOOP) {
        if (::unlinkat(at, name, 0) == 0 || errno == ENOENT) return Unit{};
        return Err(last_error());
      }
      return Err(IoError::from_errno(err));
    }
    return push(fd, name);
  }

  Result<Unit, IoError> push(int fd, std::string name) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return Err(IoError::from_errno(err));
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int err = errno;
      ::close(fd);
      return Err(IoError::from_errno(err));
    }
    if (levels_.size() - first_open_ == kMaxOpenLevels) {
      ::closedir(levels_[first_open_].dir);
      levels_[first_open_].dir = nullptr;
      ++first_open_;
    }
    levels_.push_back(Level{dir, std::move(name), st.st_dev, st.st_ino});
    return Unit{};
  }

  // The level on top is empty: remove it from the level above (the root
  // by its path).
  Result<Unit, IoError> finish_level(const std::string& root) {
    if (levels_.size() == 1) {
      ::closedir(levels_.back().dir);
      levels_.clear();
      return rmdir_path(root);
    }
    const size_t above = levels_.size() - 2;
    if (levels_[above].dir == nullptr) {
      if (auto reopened = reopen_above(); !reopened) return reopened;
    }
    Level done = std::move(levels_.back());
    levels_.pop_back();
    ::closedir(done.dir);
    if (::unlinkat(::dirfd(levels_[above].dir), done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return Err(last_error());
    }
    return Unit{};
  }

  // Reopens the closed level above the top one through "..", and makes
  // sure it is still the same directory: a level moved elsewhere meanwhile
  // must not lead the removal out of the tree.
  Result<Unit, IoError> reopen_above() {
    const size_t above = levels_.size() - 2;
    const int fd = open_dir_at(::dirfd(levels_.back().dir), "..");
    if (fd < 0) return Err(last_error());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != levels_[above].dev || st.st_ino != levels_[above].ino) {
      ::close(fd);
      return Err(IoError::custom(IoErrorKind::Other, "directory moved while its tree was being removed"));
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int err = errno;
      ::close(fd);
      return Err(IoError::from_errno(err));
    }
    levels_[above].dir = dir;
    first_open_ = above;
    return Unit{};
  }

  std::vector<Level> levels_;
  size_t first_open_ = 0;  // levels below this index are closed
};

}  // namespace

Result<Unit, IoError> remove_tree(const std::string& path) { return TreeRemover().run(path); }

// ---------------------------------------------------------------- the operations

Result<FsDeleteResultV2, ops::OperationError> delete_path(FsDeleteInputV1 in, const ops::OperationContext& ctx) {
  const std::string path = resolve_path(in.path, ctx.workdir, ctx.home);
  std::string shown = path_text(path);

  // Whatever keeps the entry's own status from being read counts as missing,
  // also when a guard is given.
  auto st = lstat_path(path);
  if (!st) return FsDeleteResultV2(FsDeleteNotFound{{std::move(shown)}});

  if (in.expected_read_token) {
    auto current = mint_read_token(path);
    if (!current || *current != *in.expected_read_token) {
      return FsDeleteResultV2(FsDeleteStaleRead{std::move(current)});
    }
  }

  // A link to a directory is not a directory here: it is unlinked and its
  // target left alone.
  const bool is_dir = S_ISDIR(st->st_mode);
  auto removed = !is_dir ? unlink_path(path) : in.recursive ? remove_tree(path) : rmdir_path(path);
  if (removed) return FsDeleteResultV2(FsDeleteDeleted{std::move(shown), is_dir});
  if (removed.error().kind() == IoErrorKind::DirectoryNotEmpty) {
    return FsDeleteResultV2(FsDeleteNotEmpty{{std::move(shown)}});
  }
  return Err(io_error("Failed to delete", removed.error()));
}

Result<FsDeleteResultV1, ops::OperationError> FsDeleteOperationV1::run(FsDeleteInputV1 in, ops::OperationContext& ctx) {
  auto out = delete_path(std::move(in), ctx);
  if (!out) return Err(std::move(out).error());
  return std::visit(
      [](auto&& v) -> FsDeleteResultV1 {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, FsDeleteNotEmpty>) {
          return FsDeleteNotEmptyV1{};
        } else if constexpr (std::is_same_v<V, FsDeleteNotFound>) {
          return FsDeleteNotFoundV1{};
        } else {
          return std::move(v);
        }
      },
      static_cast<FsDeleteResultV2::Base&&>(std::move(*out)));
}

Result<FsDeleteResultV2, ops::OperationError> FsDeleteOperationV2::run(FsDeleteInputV1 in, ops::OperationContext& ctx) {
  return delete_path(std::move(in), ctx);
}

std::unique_ptr<ops::Operation> make_fs_delete_v1_operation() {
  return std::make_unique<ops::BlockingOperation<FsDeleteOperationV1>>();
}

std::unique_ptr<ops::Operation> make_fs_delete_v2_operation() {
  return std::make_unique<ops::BlockingOperation<FsDeleteOperationV2>>();
}

}  // namespace zorv::fs
