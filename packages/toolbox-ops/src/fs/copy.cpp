#include "fs/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <unordered_set>

#include "platform/file_copy.hpp"
#include "tree/walk.hpp"

namespace zorv::fs {

namespace w = wire;

const w::Record<FsCopyInputV1>& describe(w::tag_t<FsCopyInputV1>) {
  static const auto& d = *new auto(
      w::Record<FsCopyInputV1>("FsCopyInputV1")
          .doc({"Input for the `fs.copy` operation."})
          .field(&FsCopyInputV1::source, "source", w::required,
                 {"Source file or directory, relative to the operation workdir."})
          .field(&FsCopyInputV1::destination, "destination", w::required,
                 {"Destination path. A single file nests under its basename when",
                  "this is an existing directory; a directory syncs with target-root", "semantics."})
          .field(&FsCopyInputV1::exclude, "exclude", w::defaulted(std::vector<std::string>{}),
                 {"Glob patterns (relative paths) neither copied nor deleted."})
          .field(&FsCopyInputV1::delete_extraneous, "delete_extraneous", w::defaulted(false),
                 {"Mirror semantics: remove files at the destination absent from", "the source."}));
  return d;
}

const w::Record<FsCopyCopiedFileV1>& describe(w::tag_t<FsCopyCopiedFileV1>) {
  static const auto& d = *new auto(w::Record<FsCopyCopiedFileV1>("FsCopyCopiedFileV1")
                            .field(&FsCopyCopiedFileV1::source, "source", w::required)
                            .field(&FsCopyCopiedFileV1::destination, "destination", w::required));
  return d;
}

const w::Record<FsCopySyncedTreeV1>& describe(w::tag_t<FsCopySyncedTreeV1>) {
  static const auto& d = *new auto(w::Record<FsCopySyncedTreeV1>("FsCopySyncedTreeV1")
                            .field(&FsCopySyncedTreeV1::changed, "changed", w::required)
                            .field(&FsCopySyncedTreeV1::deleted, "deleted", w::required));
  return d;
}

const w::Record<FsCopySourceNotFoundV2>& describe(w::tag_t<FsCopySourceNotFoundV2>) {
  static const auto& d = *new auto(w::Record<FsCopySourceNotFoundV2>("FsCopySourceNotFoundV2")
                            .field(&FsCopySourceNotFoundV2::source, "source", w::required));
  return d;
}

namespace {

const w::Lines kCopiedFileDoc = {"A single file was copied. Paths are resolved — `destination` is",
                                 "the actual target (including a basename nested under a directory",
                                 "destination)."};
const w::Lines kSyncedTreeDoc = {"A directory was synced into the destination (target-root)."};

}  // namespace

const w::Union<FsCopyResultV1>& describe(w::tag_t<FsCopyResultV1>) {
  static const auto& d = *new auto(w::Union<FsCopyResultV1>("FsCopyResultV1", "variant")
                            .doc({"Result of `fs.copy` — a union tagged by `variant`."})
                            .alt<FsCopyCopiedFileV1>("copied_file", "CopiedFile", "", kCopiedFileDoc)
                            .alt<FsCopySyncedTreeV1>("synced_tree", "SyncedTree", "", kSyncedTreeDoc)
                            .unit<FsCopySourceNotFoundV1>("source_not_found", "SourceNotFound", "",
                                                          {"`source` does not exist."}));
  return d;
}

const w::Union<FsCopyResultV2>& describe(w::tag_t<FsCopyResultV2>) {
  static const auto& d = *new auto(
      w::Union<FsCopyResultV2>("FsCopyResultV2", "variant")
          .doc({"Result of `fs.copy` v2 — v1 with the resolved source on the", "missing-source failure."})
          .alt<FsCopyCopiedFileV1>("copied_file", "CopiedFile", "FsCopyCopiedFileV1", kCopiedFileDoc)
          .alt<FsCopySyncedTreeV1>("synced_tree", "SyncedTree", "FsCopySyncedTreeV1", kSyncedTreeDoc)
          .alt<FsCopySourceNotFoundV2>("source_not_found", "SourceNotFound", "FsCopySourceNotFoundV2",
                                       {"Nothing exists at `source` (resolved)."}));
  return d;
}

namespace {

// Every failure names the source the operation was given, also when the
// file that failed lies deeper in the tree.
ops::OperationError copy_failure(const std::string& source, std::string_view error) {
  return ops::OperationError{ops::ErrorCode::IoError, "Failed to copy " + path_text(source) + ": " + std::string(error)};
}

ops::OperationError copy_cancelled() {
  return ops::OperationError{ops::ErrorCode::Cancelled,
                             "fs.copy was cancelled while it was running; the destination tree may be partially "
                             "updated"};
}

constexpr int kCopyTempNameAttempts = 64;

// The file open at `src`, if it is a regular file, copied to `to_name` in
// `to_dir`: written to a new file made in `temp_dir` and renamed over the
// name, so whatever stood there (a device, a FIFO, a hard link, an older
// file) is replaced as a name and never opened, and a failure leaves it as
// it was. The source is judged on the descriptor, as a name looked at before
// may have been swapped since: a FIFO or a device read to its end would copy
// nothing, or never end ("not a regular file"). A target that is the source
// itself (a copy onto itself, through a link, or a hard link) is left alone:
// it already holds the data. ECANCELED when `cancel` fired.
Result<Unit, IoError> copy_into(const Fd& src, int temp_dir, const std::string& temp_text, int to_dir,
                                const std::string& to_name, bool keep_times, const rt::CancellationToken& cancel) {
  const auto failed = [](int e) { return Err(IoError::from_errno(e)); };
  struct stat src_st {};
  if (::fstat(src.get(), &src_st) != 0) return failed(errno);
  if (!S_ISREG(src_st.st_mode)) return Err(not_regular());
  struct stat there {};
  if (::fstatat(to_dir, to_name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == src_st.st_dev &&
      there.st_ino == src_st.st_ino) {
    return Unit{};
  }
  auto temp = TempFile::create_unnamed(temp_dir, temp_text, temp_name, kCopyTempNameAttempts, 0600);
  if (!temp) return Err(std::move(temp).error());
  if (int e = platform::copy_data(src.get(), src_st, temp->fd(), [&] { return cancel.is_cancelled(); }); e != 0) {
    return failed(e);
  }
  // After the data, as a write clears set-id bits.
  struct stat made {};
  if (::fstat(temp->fd(), &made) != 0) return failed(errno);
  if (::fchmod(temp->fd(), platform::carried_mode(src_st, made)) != 0) return failed(errno);
  if (keep_times) {
    const struct timespec times[2] = {src_st.st_atim, src_st.st_mtim};
    if (::futimens(temp->fd(), times) != 0) return failed(errno);
  }
  if (int e = temp->close(); e != 0) return failed(e);
  return temp->rename_to(to_dir, to_name);
}

// Where a single file goes: the directory that will hold it, held, and its
// name there.
struct FileTarget {
  std::string path;
  Place place;
};

Result<FileTarget, ops::OperationError> file_target(const std::string& source, const std::string& dest) {
  // The destination is judged once, here, and what was judged is what is
  // used: the directory it leads to, held.
  auto into = open_dir_following(dest);
  if (into) {
    std::string name = file_name(source).value_or("");
    return FileTarget{join(dest, name), Place{std::move(into).value(), name}};
  }
  // A link at the destination that is not to be followed is not replaced
  // either: the copy was asked for where it leads.
  if (into.error().kind() == IoErrorKind::PermissionDenied) return Err(copy_failure(source, into.error().to_string()));
  std::optional<DirHandle> made;
  if (auto dir = parent(dest)) {
    auto held = create_dir_all_at(*dir);
    if (!held) return Err(copy_failure(source, held.error().to_string()));
    made.emplace(std::move(held).value());
  }
  // A destination that ends in no name ("gone/") is the directory judged
  // above, which could not be opened: the temporary name appended to it
  // would lie inside it. It is not looked up by its path again, where a
  // link of another user's may stand by now.
  if (!made || !Place::ends_in_name(dest)) return Err(copy_failure(source, into.error().to_string()));
  const std::string name = dest.substr(dest.rfind('/') + 1);
  return FileTarget{dest, Place{std::move(*made), name}};
}

Result<FsCopyResultV2, ops::OperationError> copy_file(const std::string& source, const std::string& dest,
                                                      const ops::OperationContext& ctx) {
  auto target = file_target(source, dest);
  if (!target) return Err(std::move(target).error());

  auto in = open_for_reading(source);
  if (!in) return Err(copy_failure(source, in.error().to_string()));
  const DirHandle& dir = target->place.dir;
  // A link at the target is replaced, not followed.
  if (auto copied = copy_into(*in, dir.fd(), dir.path(), dir.fd(), target->place.name, false, ctx.cancel);
      !copied) {
    if (copied.error().raw_os_error() == ECANCELED && ctx.cancel.is_cancelled()) {
      return Err(ops::OperationError{ops::ErrorCode::Cancelled, "fs.copy was cancelled while it was running"});
    }
    return Err(copy_failure(source, copied.error().to_string()));
  }
  return FsCopyResultV2(FsCopyCopiedFileV1{path_text(source), path_text(target->path)});
}

Result<FsCopyResultV2, ops::OperationError> sync_tree(const FsCopyInputV1& in, const std::string& source,
                                                      const std::string& dest, const ops::OperationContext& ctx) {
  const auto excludes = tree::compile_excludes(in.exclude);
  // Both trees are resolved once, here; everything below their roots is
  // reached through them and never through a link.
  auto src_root = DirHandle::open(source);
  if (!src_root) {
    return Err(copy_failure(source, tree::WalkFailed::from(source, src_root.error()).text()));
  }
  std::vector<tree::WalkEntry> files;
  if (auto walked = tree::walk_tree(*src_root, excludes, files); !walked) {
    return Err(copy_failure(source, walked.error().text()));
  }
  auto dest_root = create_dir_all_following(dest);
  if (!dest_root) return Err(copy_failure(source, dest_root.error().to_string()));
  auto from = DirCursor::start(*src_root);
  if (!from) return Err(copy_failure(source, from.error().to_string()));
  auto to = DirCursor::start(*dest_root);
  if (!to) return Err(copy_failure(source, to.error().to_string()));

  for (const auto& f : files) {
    if (ctx.cancel.is_cancelled()) return Err(copy_cancelled());
    std::string_view from_name;
    auto from_dir = from->parent_of(tree::raw_rel(f.path, source), DirCursor::Missing::kFail, from_name);
    if (!from_dir) return Err(copy_failure(source, from_dir.error().to_string()));
    const std::string src_name(from_name);
    // Links in the destination where the source has a directory or a file
    // are replaced, never written through.
    std::string_view to_name;
    auto to_dir = to->parent_of(f.rel, DirCursor::Missing::kCreateOverLinks, to_name);
    if (!to_dir) return Err(copy_failure(source, to_dir.error().to_string()));
    // A link at the source is not followed (ELOOP); a target that is the
    // source itself still counts: it already holds the data.
    Fd file(retry_eintr([&] {
      return ::openat(*from_dir, src_name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    }));
    if (!file.valid()) return Err(copy_failure(source, IoError::from_errno(errno).to_string()));
    const std::string target(to_name);
    if (auto copied = copy_into(file, *to_dir, dest_root->path(), *to_dir, target, true, ctx.cancel); !copied) {
      if (copied.error().raw_os_error() == ECANCELED && ctx.cancel.is_cancelled()) return Err(copy_cancelled());
      return Err(copy_failure(source, copied.error().to_string()));
    }
  }

  uint64_t deleted = 0;
  if (in.delete_extraneous) {
    std::unordered_set<std::string_view> wanted;
    wanted.reserve(files.size());
    for (const auto& f : files) wanted.insert(f.rel);
    // Another copy or write into the same destination may be under way:
    // its temporary files are not the destination's to delete.
    std::vector<tree::WalkEntry> present;
    if (auto walked = tree::walk_destination(*dest_root, excludes, present); !walked) {
      return Err(copy_failure(source, walked.error().text()));
    }
    for (const auto& f : present) {
      if (ctx.cancel.is_cancelled()) return Err(copy_cancelled());
      if (wanted.count(f.rel)) continue;
      std::string_view name;
      auto dir = to->parent_of(tree::raw_rel(f.path, dest_root->path()), DirCursor::Missing::kFail, name);
      if (!dir) return Err(copy_failure(source, dir.error().to_string()));
      if (::unlinkat(*dir, std::string(name).c_str(), 0) != 0) {
        // Deleted meanwhile (by another mirror of the same tree): gone, as
        // it was to be, but not by this copy.
        if (errno == ENOENT) continue;
        return Err(copy_failure(source, IoError::from_errno(errno).to_string()));
      }
      ++deleted;
    }
  }
  return FsCopyResultV2(FsCopySyncedTreeV1{files.size(), deleted});
}

}  // namespace

Result<FsCopyResultV2, ops::OperationError> copy_tree(const FsCopyInputV1& in, const ops::OperationContext& ctx) {
  const std::string source = resolve_path(in.source, ctx.workdir, ctx.home);
  const std::string dest = resolve_path(in.destination, ctx.workdir, ctx.home);
  if (auto st = stat_path(source); st && S_ISREG(st->st_mode)) {
    return copy_file(source, dest, ctx);
  } else if (st && S_ISDIR(st->st_mode)) {
    return sync_tree(in, source, dest, ctx);
  }
  return FsCopyResultV2(FsCopySourceNotFoundV2{path_text(source)});
}

Result<FsCopyResultV1, ops::OperationError> FsCopyOperationV1::run(FsCopyInputV1 in, ops::OperationContext& ctx) {
  auto out = copy_tree(in, ctx);
  if (!out) return Err(std::move(out).error());
  return std::visit(
      [](auto&& v) -> FsCopyResultV1 {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, FsCopySourceNotFoundV2>) {
          return FsCopySourceNotFoundV1{};
        } else {
          return std::move(v);
        }
      },
      static_cast<FsCopyResultV2::Base&&>(std::move(out).value()));
}

Result<FsCopyResultV2, ops::OperationError> FsCopyOperationV2::run(FsCopyInputV1 in, ops::OperationContext& ctx) {
  return copy_tree(in, ctx);
}

std::unique_ptr<ops::Operation> make_fs_copy_v1_operation() {
  return std::make_unique<ops::BlockingOperation<FsCopyOperationV1>>();
}

std::unique_ptr<ops::Operation> make_fs_copy_v2_operation() {
  return std::make_unique<ops::BlockingOperation<FsCopyOperationV2>>();
}

}  // namespace zorv::fs
