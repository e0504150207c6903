#include "fs/delete.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "fs/dir_handle.hpp"
#include "fs/path_lock.hpp"

namespace zorv::fs {

namespace w = wire;

const w::Record<FsDeleteInputV1>& describe(w::tag_t<FsDeleteInputV1>) {
  static const auto& d = *new auto(w::Record<FsDeleteInputV1>("FsDeleteInputV1")
                            .doc({"Input for the `fs.delete` operation."})
                            .field(&FsDeleteInputV1::path, "path", w::required,
                                   {"File or directory to delete, relative to the operation workdir."})
                            .field(&FsDeleteInputV1::recursive, "recursive", w::defaulted(false),
                                   {"Recursively delete a non-empty directory."})
                            .field(&FsDeleteInputV1::expected_read_token, "expected_read_token", w::optional,
                                   {"The token a prior `fs.read` returned for this file. When present,",
                                    "the file's current token must still match — a file that changed",
                                    "since that read is not deleted. Absent = unguarded delete",
                                    "(deleting doesn't require having read)."}));
  return d;
}

const w::Record<FsDeleteDeleted>& describe(w::tag_t<FsDeleteDeleted>) {
  static const auto& d = *new auto(w::Record<FsDeleteDeleted>("FsDeleteDeleted")
                            .field(&FsDeleteDeleted::path, "path", w::required, {"Resolved absolute path."})
                            .field(&FsDeleteDeleted::was_dir, "was_dir", w::required));
  return d;
}

const w::Record<FsDeleteStaleRead>& describe(w::tag_t<FsDeleteStaleRead>) {
  static const auto& d = *new auto(w::Record<FsDeleteStaleRead>("FsDeleteStaleRead")
                            .field(&FsDeleteStaleRead::current_token, "current_token", w::optional));
  return d;
}

const w::Record<FsDeleteNotEmpty>& describe(w::tag_t<FsDeleteNotEmpty>) {
  static const auto& d = *new auto(w::Record<FsDeleteNotEmpty>("FsDeleteNotEmpty").flatten(&FsDeleteNotEmpty::resolved));
  return d;
}

const w::Record<FsDeleteNotFound>& describe(w::tag_t<FsDeleteNotFound>) {
  static const auto& d = *new auto(w::Record<FsDeleteNotFound>("FsDeleteNotFound").flatten(&FsDeleteNotFound::resolved));
  return d;
}

const w::Union<FsDeleteResultV2>& describe(w::tag_t<FsDeleteResultV2>) {
  static const auto& d = *new auto(
      w::Union<FsDeleteResultV2>("FsDeleteResultV2", "variant")
          .doc({"Result of `fs.delete` v2 — v1 with the resolved absolute path on", "every path-naming failure."})
          .alt<FsDeleteDeleted>("deleted", "Deleted", "FsDeleteDeletedV1", {"The delete landed."})
          .alt<FsDeleteStaleRead>("stale_read", "StaleRead", "FsDeleteStaleReadV1",
                                  {"`expected_read_token` no longer matches — the file changed since", "that read."})
          .alt<FsDeleteNotEmpty>("not_empty", "NotEmpty", "FsDeleteNotEmptyV2",
                                 {"`path` (resolved) is a non-empty directory and `recursive` is", "false."})
          .alt<FsDeleteNotFound>("not_found", "NotFound", "FsPathNotFoundV1", {"Nothing exists at `path` (resolved)."}));
  return d;
}

const w::Union<FsDeleteResultV1>& describe(w::tag_t<FsDeleteResultV1>) {
  static const auto& d = *new auto(
      w::Union<FsDeleteResultV1>("FsDeleteResultV1", "variant")
          .doc({"Result of `fs.delete` — a union tagged by `variant`."})
          .alt<FsDeleteDeleted>("deleted", "Deleted", "", {"The delete landed."})
          .alt<FsDeleteStaleRead>("stale_read", "StaleRead", "",
                                  {"`expected_read_token` no longer matches — the file changed since", "that read."})
          .unit<FsDeleteNotEmptyV1>("not_empty", "NotEmpty", "",
                                    {"`path` is a non-empty directory and `recursive` is false."})
          .unit<FsDeleteNotFoundV1>("not_found", "NotFound", "", {"`path` does not exist."}));
  return d;
}

Result<Unit, IoError> remove_tree(const std::string& path) {
  auto place = Place::of(path);
  if (!place) return Err(std::move(place).error());
  return place->dir.remove_tree(place->name);
}

// ---------------------------------------------------------------- the operations

Result<FsDeleteResultV2, ops::OperationError> delete_path(FsDeleteInputV1 in, const ops::OperationContext& ctx) {
  const std::string path = resolve_path(in.path, ctx.workdir, ctx.home);
  std::string shown = path_text(path);

  // The entry is looked at, guarded and removed in the one directory held
  // for it. Whatever keeps its own status from being read (its directory
  // included) counts as missing, also when a guard is given.
  //
  // A path that does not end in a name ("dir/", "link/", "d/.", "..", "/")
  // would reach its entry through what it names, link included, at every
  // step of a removal: acted on by that path, "link/" emptied the directory
  // the link points to before the last step failed, and a link swapped in
  // between a check and the removal would be gone through. It is acted on
  // as the name it ends in, in the directory held for it, as the system
  // would answer the whole path: "dir/" is the directory, "link/" to a
  // directory is "Not a directory", "file/" and a link to anything else are
  // missing, and a path ending in "." or ".." (or "/") is refused.
  const bool trailing = !Place::ends_in_name(path);
  std::string_view named = path;
  while (trailing && named.size() > 1 && named.back() == '/') named.remove_suffix(1);
  if (trailing && !Place::ends_in_name(named)) return Err(io_error("Failed to delete", IoError::from_errno(EINVAL)));
  auto place = Place::of(std::string(named));
  if (!place) return FsDeleteResultV2(FsDeleteNotFound{{std::move(shown)}});
  const DirHandle& dir = place->dir;
  // The check and the removal as one step within this process.
  const PathLock lock(*place);
  auto st = dir.stat(place->name);
  if (!st) return FsDeleteResultV2(FsDeleteNotFound{{std::move(shown)}});
  if (trailing && !S_ISDIR(st->st_mode)) {
    auto target = S_ISLNK(st->st_mode) ? dir.stat(place->name, Follow::kYes) : st;
    if (target && S_ISDIR(target->st_mode)) return Err(io_error("Failed to delete", IoError::from_errno(ENOTDIR)));
    return FsDeleteResultV2(FsDeleteNotFound{{std::move(shown)}});
  }

  if (in.expected_read_token) {
    auto target = dir.stat(place->name, Follow::kYes);
    auto current = target ? token_from_stat(*target) : std::nullopt;
    if (!current || *current != *in.expected_read_token) {
      return FsDeleteResultV2(FsDeleteStaleRead{std::move(current)});
    }
  }

  // A link to a directory is not a directory here: it is unlinked and its
  // target left alone.
  const bool is_dir = S_ISDIR(st->st_mode);
  auto removed = !is_dir         ? dir.unlink(place->name)
                 : in.recursive ? dir.remove_tree(place->name)
                                : dir.remove_dir(place->name);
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
