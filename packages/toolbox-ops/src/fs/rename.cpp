/*
 * Implements fs.rename: both paths are resolved against the context's workdir and home, the source
 * is stat'ed in its held directory, and the destination is checked before the move. A different
 * entry already at the destination yields DestinationExists instead of being replaced, and a
 * missing source yields NotFound. Other I/O failures become operation errors. The describe
 * functions give the wire schema for the input and the tagged result union.
 */
#include "fs/rename.hpp"

#include "fs/dir_handle.hpp"
#include "fs/fsutil.hpp"

namespace zorv::fs {

namespace w = wire;

const w::Record<FsRenameInputV1>& describe(w::tag_t<FsRenameInputV1>) {
  // Built once on the first call and never freed, so the record outlives every static destructor
  // that might still ask for it.
  static const auto& d = *new auto(
      w::Record<FsRenameInputV1>("FsRenameInputV1")
          .doc({"Input for the `fs.rename` operation."})
          .field(&FsRenameInputV1::source, "source", w::required,
                 {"File or directory to rename, relative to the operation workdir."})
          .field(&FsRenameInputV1::destination, "destination", w::required,
                 {"New path. Refused if something already exists here; the parent", "directory must exist."}));
  return d;
}

const w::Record<FsRenameRenamed>& describe(w::tag_t<FsRenameRenamed>) {
  static const auto& d = *new auto(w::Record<FsRenameRenamed>("FsRenameRenamed")
                            .field(&FsRenameRenamed::source, "source", w::required)
                            .field(&FsRenameRenamed::destination, "destination", w::required));
  return d;
}

const w::Union<FsRenameResultV1>& describe(w::tag_t<FsRenameResultV1>) {
  static const auto& d = *new auto(w::Union<FsRenameResultV1>("FsRenameResultV1", "variant")
                            .doc({"Result of `fs.rename` — a union tagged by `variant`."})
                            .alt<FsRenameRenamed>("renamed", "Renamed", "", {"The rename landed. Paths are resolved."})
                            .unit<FsRenameNotFound>("not_found", "NotFound", "", {"`source` does not exist."})
                            .unit<FsRenameDestinationExists>("destination_exists", "DestinationExists", "",
                                                             {"Something already exists at `destination`."}));
  return d;
}

Result<FsRenameResultV1, ops::OperationError> FsRenameOperation::run(FsRenameInputV1 in, ops::OperationContext& ctx) {
  const std::string source = resolve_path(in.source, ctx.workdir, ctx.home);
  const std::string destination = resolve_path(in.destination, ctx.workdir, ctx.home);

  // Both entries are looked at and renamed in the directories held for
  // them.
  auto from = Place::of(source);
  // A failure to hold the source's directory is folded into the stat result, so a missing parent
  // is reported as NotFound just like a missing entry.
  auto src = from ? from->dir.stat(from->name) : Result<struct stat, IoError>(Err(from.error()));
  if (!src) {
    if (src.error().kind() == IoErrorKind::NotFound) return FsRenameResultV1(FsRenameNotFound{});
    return Err(io_error("Failed to stat rename source", src.error()));
  }
  auto to = Place::of(destination);
  // A destination whose directory cannot be held is an operation error, not a result variant, so a
  // missing destination parent fails the whole call.
  if (!to) return Err(io_error("Failed to rename", to.error()));

  Result<Unit, IoError> renamed = Unit{};
  // Any stat failure at the destination, not only NotFound, sends the move down the no-replace
  // branch, which still refuses to overwrite.
  if (auto dst = to->dir.stat(to->name)) {
    if (dst->st_dev != src->st_dev || dst->st_ino != src->st_ino) {
      return FsRenameResultV1(FsRenameDestinationExists{});
    }
    // The same file under both names (the same path twice, another hard
    // link, or a letter-case change on a case-insensitive volume): only the
    // plain rename can do that.
    renamed = from->dir.rename(from->name, to->dir, to->name);
  } else {
    // Something that appears at the destination after the check above is
    // still never replaced.
    renamed = from->dir.rename_noreplace(from->name, to->dir, to->name);
  }

  if (renamed) return FsRenameResultV1(FsRenameRenamed{path_text(source), path_text(destination)});
  const IoErrorKind kind = renamed.error().kind();
  // Both kinds mean an entry now sits at the destination, for example one created after the stat
  // above, and they get the same refusal as that check.
  if (kind == IoErrorKind::AlreadyExists || kind == IoErrorKind::DirectoryNotEmpty) {
    return FsRenameResultV1(FsRenameDestinationExists{});
  }
  return Err(io_error("Failed to rename", renamed.error()));
}

std::unique_ptr<ops::Operation> make_fs_rename_operation() {
  // The catalogue entry for ("fs.rename", 1), which wraps the static run in
  // ops::BlockingOperation.
  return std::make_unique<ops::BlockingOperation<FsRenameOperation>>();
}

}  // namespace zorv::fs
