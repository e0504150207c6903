#pragma once
// What every file operation shares: the path an input names, the freshness
// stamp of a file, atomic replacement of a file's content, the context of
// I/O failure messages, the check of a tree walk's root, and the wire types
// several results carry.
//
// Everything here is synchronous and keeps no state; it runs inside
// operation bodies on the blocking pool.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fs/dir_handle.hpp"
#include "fs/fsutil.hpp"
#include "operations/error.hpp"
#include "util/result.hpp"
#include "wire/wire.hpp"

namespace zorv::fs {

// ---------------------------------------------------------------- wire types

// A file's freshness stamp: "{mtime_ns}:{size}:{inode}" from one stat.
// Opaque everywhere else: compared for byte equality, never taken apart.
struct ReadToken {
  std::string value;

  bool operator==(const ReadToken&) const = default;
};
const wire::Newtype<ReadToken, std::string>& describe(wire::tag_t<ReadToken>);

// The resolved path a failed operation acted on; flattened into the failure
// variants that carry it, so `path` stands beside "variant".
struct ResolvedPath {
  std::string path;  // path text
};
const wire::Record<ResolvedPath>& describe(wire::tag_t<ResolvedPath>);

// What a path is after following symbolic links.
enum class FileTypeV1 { File, Directory, Other };
const wire::StringEnum<FileTypeV1>& describe(wire::tag_t<FileTypeV1>);

FileTypeV1 file_type_of(mode_t mode);

// ---------------------------------------------------------------- paths

// The path an operation acts on: "~" and "~/..." expanded against `home`, an
// absolute path kept, anything else joined to `workdir`. Nothing is
// normalised, nothing is confined to the workdir, no link is resolved.
std::string resolve_path(std::string_view path, std::string_view workdir, const std::optional<std::string>& home);

// The text under which a path is shown: its bytes as UTF-8, invalid
// sequences replaced by U+FFFD.
std::string path_text(std::string_view path);

// The path relative to the workdir when it lies strictly below it (compared
// component by component), else the whole path; as path text.
std::string display_path(std::string_view path, std::string_view workdir);

// The path a chain of symbolic links starting at `path` leads to, following
// at most 40 links. Stops at the first path that cannot be read as a link,
// or that DirHandle::follow_link() does not follow (another user's link in
// a sticky world-writable directory).
std::string resolve_symlink_chain(const std::string& path);

// Where the chain of symbolic links starting at the entry `start` ends,
// followed as resolve_symlink_chain follows it (at most 40 links, a
// relative target taken from the link's own directory), but each link read
// in the directory held for it: the end is found once, and what is checked
// there and what is replaced there are the same entry. A link that
// DirHandle::follow_link() refuses (another user's, in a sticky
// world-writable directory) ends it without a place.
struct LinkChainEnd {
  std::optional<Place> place;    // the end, its directory held
  std::string dir_text;          // when it could not be held: that directory, as text,
  std::optional<IoError> error;  //   and why
  bool refused = false;          // a link on the way was not followed
};
LinkChainEnd follow_link_chain(Place start);

// The directory `path` names, opened as DirHandle::open opens it, except
// that a link at its last component (also one followed by final slashes)
// is followed as follow_link_chain follows it: where the program is to write into a directory it is given,
// another user's link in a sticky world-writable directory does not take
// it elsewhere. Links in the middle of the path are the kernel's to follow.
Result<DirHandle, IoError> open_dir_following(const std::string& path);
// The same, made (with its missing parents, as create_dir_all_at makes
// them) when nothing stands at the path.
Result<DirHandle, IoError> create_dir_all_following(const std::string& path);

// ---------------------------------------------------------------- tokens and times

// Nanoseconds since the epoch; none before the epoch, for a nanosecond part
// out of range, or beyond 64 bits.
std::optional<uint64_t> unix_nanos(int64_t sec, int64_t nsec);
std::optional<uint64_t> unix_nanos(const struct timespec& ts);
// The modification time of a stat as nanoseconds since the epoch.
std::optional<uint64_t> mtime_nanos(const struct stat& st);

// The token of a stat already taken; none for an invalid or pre-epoch
// modification time.
std::optional<ReadToken> token_from_stat(const struct stat& st);
// The token from one stat of `path` (links followed); none when the stat
// fails.
std::optional<ReadToken> mint_read_token(const std::string& path);
// The same for an entry found in its held directory.
std::optional<ReadToken> mint_read_token(const Place& place);

// ---------------------------------------------------------------- writing

// What a replacement takes from the file it replaces: only what the caller
// looked at before the new content was written, never what stands at the
// name by the time it is renamed there (another user may have renamed a
// file of theirs there meanwhile, and its mode is not this content's).
struct Replacing {
  // The regular file at the name itself (a link found there lends
  // nothing): its permission bits and owner carry over, as
  // keep_owner_and_mode() keeps them. None: a new file's mode, 0666 less
  // the umask.
  std::optional<struct stat> old;
  // When given, the file the name must still lead to (links followed;
  // device and inode) just before it is replaced; otherwise nothing is
  // replaced.
  std::optional<struct stat> vouched;
};

struct Replaced {
  bool changed = false;  // the name no longer led to `vouched`: nothing was replaced
  struct stat file {};   // the file as written, from its descriptor
};

// Replaces the whole content of the entry `target` (found in its held
// directory) through a temporary file beside it and one rename. The
// temporary file has no name while it is written
// (TempFile::create_unnamed) and has its final mode before it gets one.
// Callers pass the end of follow_link_chain so that a link stays a link.
// It is closed, and the close's outcome checked, before the rename: a
// write error the file system deferred to the flush of the close fails the
// replacement. No fsync. The file as written is what the read token of the
// new content is minted from.
Result<Replaced, IoError> write_atomic_at(const Place& target, std::string_view content, const Replacing& replacing);
// The same for a path: the regular file found there, looked at before the
// content is written, lends its mode and owner.
Result<struct stat, IoError> write_atomic(const std::string& target, std::string_view content);
// ".tmp" and 6 random letters or digits: the temporary names of every file
// replaced through a new one, short and of one length so that any name
// that fits the file system has a temporary name beside it that fits too.
std::string temp_name();
// Whether `name` is one of the program's temporary names: temp_name()'s,
// or a sync's (transfer/bundle: ".zorv-sync-" and 16 hexadecimal digits,
// then ".tar.tmp" for a downloaded bundle, or "-" and 6 letters or digits
// for a member being written).
bool is_temporary_name(std::string_view name);

// ---------------------------------------------------------------- errors

// "io_error" with the message "{context}: {error}".
ops::OperationError io_error(std::string_view context, const IoError& error);

// The value, or the error as io_error; `context` (a callable returning the
// context text) is called only on failure.
template <class T, class F>
Result<T, ops::OperationError> with_io_context(Result<T, IoError> outcome, F&& context) {
  if (outcome) return std::move(outcome).value();
  return Err(io_error(std::forward<F>(context)(), outcome.error()));
}

// ---------------------------------------------------------------- walks

enum class WalkRoot { Ready, NotFound, NotADirectory, PermissionDenied, Failed };

struct WalkRootStatus {
  WalkRoot verdict = WalkRoot::Ready;
  std::string message;  // Failed: "failed to open directory {path}: {error}"
};

// Whether a tree walk can start at `path`.
WalkRootStatus probe_walk_root(const std::string& path);

}  // namespace zorv::fs
