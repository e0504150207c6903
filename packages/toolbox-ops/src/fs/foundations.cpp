#include "fs/foundations.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/file_copy.hpp"
#include "platform/random.hpp"
#include "text/text.hpp"
#include "workdir/workdir.hpp"

namespace zorv::fs {

namespace w = wire;

// ---------------------------------------------------------------- wire types

const w::Newtype<ReadToken, std::string>& describe(w::tag_t<ReadToken>) {
  static const auto& d = *new auto(
      w::Newtype<ReadToken, std::string>("ReadToken", &ReadToken::value)
          .doc({"A file's freshness stamp, from one `stat` ([`mint_read_token`]).",
                "",
                "Opaque to every consumer: the gateway stores the token a read",
                "returned and hands it back on a later mutation; only this module",
                "mints and compares tokens (the gateway never looks inside), so both",
                "compared stamps come from the same machine's clock — the check is",
                "race-free and skew-free. The newtype is the opacity contract with",
                "teeth: a token can't be fabricated from an arbitrary string outside",
                "the parse boundary, and it can't be transposed with a path in a",
                "signature. Never parse one — the composition is this module's",
                "private business."}));
  return d;
}

const w::Record<ResolvedPath>& describe(w::tag_t<ResolvedPath>) {
  static const auto& d = *new auto(w::Record<ResolvedPath>("ResolvedPath")
                            .doc({"The resolved absolute path a failed operation acted on — the shared",
                                  "failure payload. Flattened into failure variants, so the wire shape",
                                  "keeps the inline `path` field; variants that also share a title",
                                  "(`FsPathNotFoundV1`, for example) come out as one schema class",
                                  "across operations."})
                            .field(&ResolvedPath::path, "path", w::required));
  return d;
}

const w::StringEnum<FileTypeV1>& describe(w::tag_t<FileTypeV1>) {
  static const auto& d = *new auto(w::StringEnum<FileTypeV1>("FileTypeV1")
                            .doc({"What a path is, after following symlinks."})
                            .value(FileTypeV1::File, "file", "File")
                            .value(FileTypeV1::Directory, "directory", "Directory")
                            .value(FileTypeV1::Other, "other", "Other"));
  return d;
}

FileTypeV1 file_type_of(mode_t mode) {
  if (S_ISREG(mode)) return FileTypeV1::File;
  if (S_ISDIR(mode)) return FileTypeV1::Directory;
  return FileTypeV1::Other;
}

// ---------------------------------------------------------------- paths

std::string resolve_path(std::string_view path, std::string_view workdir, const std::optional<std::string>& home) {
  std::string expanded = expand_tilde(path, home);
  if (!expanded.empty() && expanded[0] == '/') return expanded;
  return join(workdir, expanded);
}

std::string path_text(std::string_view path) { return text::lossy_utf8(path); }

std::string display_path(std::string_view path, std::string_view workdir) {
  auto rest = strip_prefix(path, workdir);
  if (rest && !rest->empty()) return path_text(*rest);
  return path_text(path);
}

std::string resolve_symlink_chain(const std::string& path) {
  constexpr int kMaxLinks = 40;
  std::string current = path;
  for (int i = 0; i < kMaxLinks; ++i) {
    // A link the rule for sticky directories keeps from being followed is
    // where the chain ends: what acts on it acts on the link itself.
    auto place = Place::of(current);
    if (!place) return current;
    auto followed = place->dir.follow_link(place->name);
    if (!followed || !*followed) return current;
    const std::string& target = **followed;
    if (target.empty() || target[0] != '/') {
      auto dir = parent(current);
      current = dir ? join(*dir, target) : target;
    } else {
      current = target;
    }
  }
  return current;
}

namespace {

constexpr int kMaxLinks = 40;

// The entry a link's `target` names, a relative one taken from `from`, the
// directory that holds the link.
LinkChainEnd entry_named(const DirHandle& from, std::string target) {
  if (!target.empty() && target[0] == '/') {
    auto place = Place::of(target);
    if (place) return LinkChainEnd{std::move(place).value(), {}, std::nullopt};
    return LinkChainEnd{std::nullopt, parent(target).value_or("/"), std::move(place).error()};
  }
  // No name at its end ("sub/", "x/.", ".."): only a whole path says what
  // it is.
  if (!Place::ends_in_name(target)) return LinkChainEnd{Place{DirHandle::current(), from.path_of(target)}, {}, {}};
  const size_t slash = target.rfind('/');
  if (slash == std::string::npos) {
    auto same = from.duplicate();
    if (!same) return LinkChainEnd{std::nullopt, from.path(), std::move(same).error()};
    return LinkChainEnd{Place{std::move(same).value(), std::move(target)}, {}, std::nullopt};
  }
  // Links on the way to the target are followed: that is the link's job.
  const std::string dir_part = target.substr(0, slash);
  auto dir = from.follow_dir(dir_part);
  if (!dir) return LinkChainEnd{std::nullopt, from.path_of(dir_part), std::move(dir).error()};
  return LinkChainEnd{Place{std::move(dir).value(), target.substr(slash + 1)}, {}, std::nullopt};
}

}  // namespace

LinkChainEnd follow_link_chain(Place start) {
  LinkChainEnd end{std::move(start), {}, std::nullopt};
  for (int i = 0; i < kMaxLinks; ++i) {
    auto target = end.place->dir.follow_link(end.place->name);
    if (!target) return LinkChainEnd{std::nullopt, {}, std::move(target).error(), true};
    if (!*target) return end;
    end = entry_named(end.place->dir, std::move(**target));
    if (!end.place) return end;
  }
  return end;
}

Result<DirHandle, IoError> open_dir_following(const std::string& path) {
  // "link/" leads where "link" leads: the same link is judged.
  std::string_view named = path;
  while (named.size() > 1 && named.back() == '/') named.remove_suffix(1);
  if (!Place::ends_in_name(named)) return DirHandle::open(path);
  auto start = Place::of(std::string(named));
  if (!start) return Err(std::move(start).error());
  auto end = follow_link_chain(std::move(start).value());
  if (!end.place) return Err(std::move(*end.error));
  auto dir = end.place->dir.fd() == AT_FDCWD ? DirHandle::open(end.place->name) : end.place->dir.dir(end.place->name);
  if (!dir) return dir;
  return std::move(dir).value().shown_as(path);
}

Result<DirHandle, IoError> create_dir_all_following(const std::string& path) {
  auto found = open_dir_following(path);
  if (found || found.error().kind() == IoErrorKind::PermissionDenied) return found;
  // Made as mkdir -p makes it (and failing as it fails, on a file in the
  // way for one). A last level it made is entered from the one above and
  // never looked up again; one it found there after all (made, or linked,
  // since the look above) is looked at as the first time: a link is judged,
  // not followed.
  bool made_last = false;
  auto made = create_dir_all_at(path, &made_last);
  if (!made || made_last) return made;
  return open_dir_following(path);
}

// ---------------------------------------------------------------- tokens and times

namespace {

constexpr int64_t kNanosPerSec = 1'000'000'000;

// Seconds and nanoseconds of a valid, post-epoch time, a negative nanosecond
// part normalised into the second before.
std::optional<std::pair<uint64_t, uint64_t>> valid_time(int64_t sec, int64_t nsec) {
  if (nsec < 0 && nsec > -kNanosPerSec && sec > INT64_MIN) {
    sec -= 1;
    nsec += kNanosPerSec;
  }
  if (nsec < 0 || nsec >= kNanosPerSec || sec < 0) return std::nullopt;
  return std::pair{static_cast<uint64_t>(sec), static_cast<uint64_t>(nsec)};
}

}  // namespace

std::optional<uint64_t> unix_nanos(int64_t sec, int64_t nsec) {
  auto t = valid_time(sec, nsec);
  if (!t) return std::nullopt;
  const unsigned __int128 ns = static_cast<unsigned __int128>(t->first) * kNanosPerSec + t->second;
  if (ns > UINT64_MAX) return std::nullopt;
  return static_cast<uint64_t>(ns);
}

std::optional<uint64_t> unix_nanos(const struct timespec& ts) { return unix_nanos(ts.tv_sec, ts.tv_nsec); }

std::optional<uint64_t> mtime_nanos(const struct stat& st) {
  return unix_nanos(st.st_mtim);
}

std::optional<ReadToken> token_from_stat(const struct stat& st) {
  const struct timespec& m = st.st_mtim;
  auto t = valid_time(m.tv_sec, m.tv_nsec);
  if (!t) return std::nullopt;
  // seconds * 10^9 + nanoseconds can pass 64 bits; written as the seconds
  // followed by the nine-digit nanoseconds it needs no wider arithmetic.
  std::string v;
  if (t->first > 0) {
    v = std::to_string(t->first);
    std::string ns = std::to_string(t->second);
    v.append(9 - ns.size(), '0');
    v += ns;
  } else {
    v = std::to_string(t->second);
  }
  v += ':';
  v += std::to_string(static_cast<uint64_t>(st.st_size));
  v += ':';
  v += std::to_string(static_cast<uint64_t>(st.st_ino));
  return ReadToken{std::move(v)};
}

std::optional<ReadToken> mint_read_token(const std::string& path) {
  auto st = stat_path(path);
  if (!st) return std::nullopt;
  return token_from_stat(*st);
}

std::optional<ReadToken> mint_read_token(const Place& place) {
  auto st = place.dir.stat(place.name, Follow::kYes);
  if (!st) return std::nullopt;
  return token_from_stat(*st);
}

// ---------------------------------------------------------------- writing

namespace {

constexpr int kTempNameAttempts = 256;

}  // namespace

std::string temp_name() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = ".tmp";
  // Rejection sampling keeps every character equally likely; one draw of
  // random bytes nearly always has the six that are needed.
  unsigned char bytes[16];
  size_t used = sizeof bytes;
  while (name.size() < 10) {
    if (used == sizeof bytes) {
      platform::fill_random(bytes, sizeof bytes);
      used = 0;
    }
    const unsigned char b = bytes[used++];
    if (b < 248) name += kAlphabet[b % 62];  // 248 = 4 * 62
  }
  return name;
}

namespace {

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool all_of(std::string_view s, bool (*is)(char)) { return std::all_of(s.begin(), s.end(), is); }

}  // namespace

bool is_temporary_name(std::string_view name) {
  if (name.size() == 10 && name.starts_with(".tmp")) return all_of(name.substr(4), is_alnum);
  constexpr std::string_view kSync = ".zorv-sync-";
  constexpr size_t kDigest = 16;
  if (!name.starts_with(kSync) || name.size() < kSync.size() + kDigest) return false;
  if (!all_of(name.substr(kSync.size(), kDigest), is_hex)) return false;
  const std::string_view rest = name.substr(kSync.size() + kDigest);
  return rest == ".tar.tmp" || (rest.size() == 7 && rest[0] == '-' && all_of(rest.substr(1), is_alnum));
}

Result<struct stat, IoError> write_atomic(const std::string& target, std::string_view content) {
  auto place = Place::of(target);
  if (!place) {
    // The temporary file cannot be made: the name it would have had is
    // what the message shows.
    return Err(std::move(place).error().at_path(join(parent(target).value_or("."), temp_name())));
  }
  Replacing replacing;
  if (auto st = place->dir.stat(place->name, Follow::kNo); st && S_ISREG(st->st_mode)) replacing.old = *st;
  auto written = write_atomic_at(*place, content, replacing);
  if (!written) return Err(std::move(written).error());
  return written->file;
}

Result<Replaced, IoError> write_atomic_at(const Place& target, std::string_view content, const Replacing& replacing) {
  // An entry named by a whole path has its temporary file in its parent.
  std::optional<DirHandle> whole_path_dir;
  if (target.dir.fd() == AT_FDCWD) {
    const std::string dir = parent(target.name).value_or(".");
    auto opened = DirHandle::open(dir.empty() ? std::string(".") : dir);
    if (!opened) return Err(std::move(opened).error().at_path(join(dir, temp_name())));
    whole_path_dir.emplace(std::move(opened).value());
  }
  const DirHandle& dir = whole_path_dir ? *whole_path_dir : target.dir;

  // Written while it has no name (or, where it must have one, while only
  // this user may open it), named just before the rename and removed again
  // on every failure below.
  std::string tried;
  auto temp = TempFile::create_unnamed(dir.fd(), dir.path(), temp_name, kTempNameAttempts, 0666, &tried);
  if (!temp) {
    if (tried.empty()) return Err(std::move(temp).error());
    return Err(std::move(temp).error().at_path(tried));
  }
  if (auto w = write_all(temp->fd(), content); !w) return Err(std::move(w).error().at_path(temp->path()));
  if (replacing.old) temp->keep_owner_and_mode(*replacing.old);
  // Some file systems (NFS, SMB, FUSE with the kernel's writeback cache)
  // take write(2) into their cache and say only at the flush of the close
  // that the content did not fit: it is looked at before anything is
  // replaced, and a failure leaves the target as it was.
  if (const int err = temp->close(); err != 0) return Err(IoError::from_errno(err).at_path(temp->path()));
  if (replacing.vouched) {
    auto now = target.dir.stat(target.name, Follow::kYes);
    if (!now || !same_file(*now, *replacing.vouched)) return Replaced{true, {}};
  }
  if (auto r = temp->rename_to(target.dir, target.name); !r) return Err(std::move(r).error());
  return Replaced{false, temp->placed()};
}

// ---------------------------------------------------------------- errors

ops::OperationError io_error(std::string_view context, const IoError& error) {
  std::string message(context);
  message += ": ";
  message += error.to_string();
  return ops::OperationError{ops::ErrorCode::IoError, std::move(message)};
}

// ---------------------------------------------------------------- walks

WalkRootStatus probe_walk_root(const std::string& path) {
  if (!stat_path(path)) return {WalkRoot::NotFound, {}};
  auto st = stat_path(path);
  if (!st || !S_ISDIR(st->st_mode)) return {WalkRoot::NotADirectory, {}};
  auto dir = Dir::open(path);
  if (dir) return {WalkRoot::Ready, {}};
  if (dir.error().kind() == IoErrorKind::PermissionDenied) return {WalkRoot::PermissionDenied, {}};
  return {WalkRoot::Failed, "failed to open directory " + path_text(path) + ": " + dir.error().to_string()};
}

}  // namespace zorv::fs
