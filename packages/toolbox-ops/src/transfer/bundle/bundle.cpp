#include "transfer/bundle/bundle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <set>
#include <utility>

#include "fs/foundations.hpp"
#include "log/log.hpp"
#include "platform/random.hpp"
#include "text/text.hpp"
#include "tree/walk.hpp"

namespace zorv::transfer {
namespace {

constexpr std::string_view kBundleLogTarget = "zorv_toolbox_ops::transfer";
constexpr size_t kCopyChunk = 64 * 1024;

using Kind = SyncStepError::Kind;

SyncStepError step_error(Kind kind, std::string path, const fs::IoError& e) {
  return SyncStepError{kind, std::move(path), e.to_string(), e.raw_os_error().value_or(0)};
}
SyncStepError tar_extract(const fs::IoError& e) { return step_error(Kind::TarExtract, {}, e); }
SyncStepError tar_extract(std::string detail) { return SyncStepError{Kind::TarExtract, {}, std::move(detail), 0}; }

// --------------------------------------------------------------- planning

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

Result<BundlePlan, SyncStepError> plan_bundle(const std::string& source, bool single_file,
                                              const std::vector<tree::GlobPattern>& excludes, bool delete_extraneous,
                                              std::string_view manifest) {
  BundlePlan plan;
  if (single_file) {
    const auto name = fs::file_name(source);
    auto st = fs::stat_path(source);
    if (!st) return Err(step_error(Kind::OpenFailed, source, st.error()));
    plan.meta = SyncMeta{true, {}, 1};
    plan.files.emplace_back(name ? text::lossy_utf8(*name) : std::string(), source);
    plan.total_bytes = static_cast<uint64_t>(st->st_size);
    return plan;
  }

  auto have = parse_manifest(manifest);
  if (!have) return Err(SyncStepError{Kind::ManifestParse, {}, have.error().text(), 0});
  const auto walk_failed = [](const tree::WalkFailed& e) {
    return SyncStepError{Kind::WalkFailed, e.path, text::os_error(e.error), e.error};
  };
  // The root is held from here to the last file the bundle reads.
  auto root = fs::DirHandle::open(source);
  if (!root) return Err(walk_failed(tree::WalkFailed::from(source, root.error())));
  plan.root = std::make_shared<const fs::DirHandle>(std::move(root).value());
  std::vector<tree::WalkEntry> walked;
  if (auto w = tree::walk_tree(*plan.root, excludes, walked); !w) return Err(walk_failed(w.error()));
  for (auto& entry : walked) {
    const auto it = have->find(entry.rel);
    const bool unchanged = it != have->end() && it->second.size == entry.size && it->second.mtime == entry.mtime;
    if (it != have->end()) have->erase(it);
    if (unchanged) continue;
    plan.total_bytes = saturating_add(plan.total_bytes, entry.size);
    plan.files.emplace_back(std::move(entry.rel), std::move(entry.path));
  }
  std::vector<std::string> deletions;
  if (delete_extraneous) {
    for (auto& [rel, stamp] : *have) {
      // What the source excludes is neither shipped nor deleted, whatever
      // the destination's own excludes were.
      if (!tree::is_excluded(excludes, rel)) deletions.push_back(rel);
    }
    std::sort(deletions.begin(), deletions.end());
  }
  plan.meta = SyncMeta{false, std::move(deletions), plan.files.size()};
  return plan;
}

// ---------------------------------------------------------------- writing

namespace {

// Ends the sink with the step: closed after the end blocks went in,
// abandoned after any failure (a panic included), so that the reader can
// tell a cut-off bundle from a whole one.
struct SinkCloser {
  tar::ByteSink& sink;
  bool complete = false;
  ~SinkCloser() {
    if (complete) {
      sink.close();
    } else {
      sink.abandon();
    }
  }
};

// A file to archive: opened without blocking, so that a FIFO swapped in
// for it cannot hold the thread, and refused unless it is a regular file.
// It is left non-blocking: write_file_member() decides whether reads on it
// may wait.
Result<Fd, fs::IoError> open_member_file(const BundlePlan& plan, fs::DirCursor* cursor, const std::string& path) {
  Result<Fd, fs::IoError> fd = Fd();
  if (cursor != nullptr) {
    std::string_view name;
    auto dir = cursor->parent_of(tree::raw_rel(path, plan.root->path()), fs::DirCursor::Missing::kFail, name);
    if (!dir) return Err(std::move(dir).error());
    const std::string n(name);
    const int raw = retry_eintr([&] { return ::openat(*dir, n.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC); });
    if (raw < 0) return Err(fs::IoError::from_errno(errno));
    fd = Fd(raw);
  } else {
    fd = fs::open_for_reading(path);
    if (!fd) return fd;
  }
  auto st = fs::fstat_fd(fd->get());
  if (!st) return Err(std::move(st).error());
  if (!S_ISREG(st->st_mode)) return Err(fs::not_regular());
  return fd;
}

// The most a file whose size says nothing of its content may hold: it is
// held whole, as its header must state its length before the data.
constexpr uint64_t kMostUnsizedMemberBytes = uint64_t{32} << 20;

Result<std::string, fs::IoError> read_unsized(int fd, std::vector<char>& buf) {
  std::string content;
  for (;;) {
    auto got = fs::read_some(fd, buf.data(), buf.size());
    if (!got) return Err(std::move(got).error());
    if (*got == 0) return content;
    if (content.size() + *got > kMostUnsizedMemberBytes) {
      return Err(fs::IoError::custom(fs::IoErrorKind::Other, "file of unknown size is larger than " +
                                                                 std::to_string(kMostUnsizedMemberBytes) + " bytes"));
    }
    content.append(buf.data(), *got);
  }
}

Result<Unit, fs::IoError> write_file_member(tar::ByteSink& sink, const std::string& rel, int fd,
                                            std::vector<char>& buf) {
  auto st = fs::fstat_fd(fd);
  if (!st) return Err(std::move(st).error());
  const auto header = [&](uint64_t size) {
    return sink.write(tar::file_member_header(rel, st->st_mode, st->st_uid, st->st_gid, size, st->st_mtim.tv_sec));
  };
  uint64_t size = static_cast<uint64_t>(st->st_size);
  // A kernel file whose size is a placeholder may also wait for data that
  // never comes (a trace pipe), which nothing could cancel: it stays
  // non-blocking, so that a read that would wait fails at once.
  const bool placeholder = fs::size_is_placeholder(fd);
  if (!placeholder) {
    if (auto waiting = fs::clear_nonblock(fd); !waiting) return waiting;
  }
  if (size == 0 || placeholder) {
    // Its size says nothing of its content (a /proc file reports none, a
    // sysfs attribute 4096 whatever it holds): read to its end first, so
    // that the header states what it held.
    auto content = read_unsized(fd, buf);
    if (!content) return Err(std::move(content).error());
    size = content->size();
    if (auto w = header(size); !w) return w;
    if (auto w = sink.write(*content); !w) return w;
  } else {
    if (auto w = header(size); !w) return w;
    const auto changed = [] { return fs::IoError::custom(fs::IoErrorKind::Other, "file changed size while archiving"); };
    uint64_t left = size;
    while (left > 0) {
      auto got = fs::read_some(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())));
      if (!got) return Err(std::move(got).error());
      if (*got == 0) return Err(changed());
      if (auto w = sink.write(std::string_view(buf.data(), *got)); !w) return w;
      left -= *got;
    }
    char extra;
    auto more = fs::read_some(fd, &extra, 1);
    if (!more) return Err(std::move(more).error());
    if (*more != 0) return Err(changed());
  }
  if (const size_t pad = tar::padding_of(size); pad > 0) return sink.write(tar::end_blocks().substr(0, pad));
  return Unit{};
}

}  // namespace

Result<Unit, fs::IoError> write_bundle(const BundlePlan& plan, tar::ByteSink& sink,
                                       const rt::CancellationToken& cancel) {
  SinkCloser closer{sink};
  if (auto w = sink.write(tar::plain_member(kMetaMemberName, meta_text(plan.meta))); !w) return w;
  std::optional<fs::DirCursor> cursor;
  if (plan.root) {
    auto started = fs::DirCursor::start(*plan.root);
    if (!started) return Err(std::move(started).error());
    cursor.emplace(std::move(started).value());
  }
  std::vector<char> buf(kCopyChunk);
  for (const auto& [rel, path] : plan.files) {
    if (cancel.is_cancelled()) return Err(fs::IoError::custom(fs::IoErrorKind::Other, "sync was cancelled"));
    auto fd = open_member_file(plan, cursor ? &*cursor : nullptr, path);
    if (!fd) return Err(std::move(fd).error());
    if (auto w = write_file_member(sink, rel, fd->get(), buf); !w) return w;
  }
  auto ended = sink.write(tar::end_blocks());
  closer.complete = ended.ok();
  return ended;
}

// --------------------------------------------------------------- applying

namespace {

bool is_meta_path(std::string_view path) {
  const auto comps = fs::components(path);
  return comps.size() == 2 && comps[0].kind == fs::ComponentKind::Normal && comps[0].text == ".zorv-sync" &&
         comps[1].kind == fs::ComponentKind::Normal && comps[1].text == "meta";
}

void warn_skipped(std::string_view path) {
  ZORV_LOG(log::Level::Warn, kBundleLogTarget, "Skipped unsafe bundle entry path=" + text::lossy_utf8(path));
}

std::optional<std::string> real_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// The downloaded bundle: opened without blocking and refused unless it is
// a regular file, so that a FIFO planted at its name cannot hold the thread.
Result<Fd, fs::IoError> open_bundle(const std::string& bundle) {
  auto fd = fs::open_for_reading(bundle);
  if (!fd) return fd;
  if (auto regular = fs::ensure_regular(fd->get()); !regular) return Err(std::move(regular).error());
  return fd;
}

Result<Unit, SyncStepError> rewind(int fd, const std::string& bundle) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return Err(step_error(Kind::OpenFailed, bundle, fs::IoError::from_errno(errno)));
  return Unit{};
}

// Pass one: the whole bundle is read and checked; nothing is written.
Result<SyncMeta, SyncStepError> validate(int fd, const std::string& bundle) {
  if (auto r = rewind(fd, bundle); !r) return Err(std::move(r).error());
  tar::Reader reader(fd);
  std::optional<SyncMeta> meta;
  uint64_t count = 0;
  for (;;) {
    auto next = reader.next();
    if (!next) return Err(tar_extract(next.error()));
    if (!*next) break;
    const tar::Member& m = **next;
    if (is_meta_path(m.path)) {
      std::string data;
      auto got = reader.read_data([&](std::string_view piece) {
        data.append(piece);
        return Result<Unit, fs::IoError>(Unit{});
      });
      if (!got) return Err(tar_extract(got.error()));
      if (*got != m.size) return Err(tar_extract(fs::IoError::unexpected_eof()));
      auto parsed = parse_meta(data);
      if (!parsed) return Err(SyncStepError{Kind::ManifestParse, {}, parsed.error().text(), 0});
      meta = std::move(*parsed);
      continue;
    }
    if (!meta) return Err(SyncStepError{Kind::MissingMeta, {}, {}, 0});
    ++count;
    auto got = reader.read_data([](std::string_view) { return Result<Unit, fs::IoError>(Unit{}); });
    if (!got) return Err(tar_extract(got.error()));
    if (*got != m.size) {
      return Err(SyncStepError{Kind::BundleTruncated, {},
                               "entry " + text::lossy_utf8(m.path) + " carries " + std::to_string(*got) + " of " +
                                   std::to_string(m.size) + " bytes",
                               0});
    }
  }
  if (!meta) return Err(SyncStepError{Kind::MissingMeta, {}, {}, 0});
  if (meta->entry_count && *meta->entry_count != count) {
    return Err(SyncStepError{Kind::BundleTruncated, {},
                             "expected " + std::to_string(*meta->entry_count) + " entries, got " +
                                 std::to_string(count),
                             0});
  }
  return std::move(*meta);
}

std::string member_temp_name(const std::string& prefix) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = prefix;
  unsigned char b[6];
  platform::fill_random(b, sizeof b);
  for (unsigned char c : b) name += kAlphabet[c % 62];
  return name;
}

// The member's data into a new file made in the directory `temp_dir`,
// renamed over `target` in `target_dir`, so that a failed write leaves the
// old file and a link at `target` is replaced rather than written through.
// The file is private while it fills (unnamed where the file system allows,
// else 0600) and has the member's mode before it has a name.
Result<Unit, fs::IoError> write_member(tar::Reader& reader, const tar::Member& m, int temp_dir, int target_dir,
                                       std::string_view target, const std::string& prefix) {
  auto temp = fs::TempFile::create_unnamed(temp_dir, {}, [prefix] { return member_temp_name(prefix); }, 64, 0600);
  if (!temp) return Err(std::move(temp).error());
  auto got = reader.read_data([&](std::string_view piece) { return fs::write_all(temp->fd(), piece); });
  if (!got) return Err(std::move(got).error());
  if (*got != m.size) return Err(fs::IoError::unexpected_eof());
  const timespec times[2] = {{m.mtime, 0}, {m.mtime, 0}};
  if (::futimens(temp->fd(), times) != 0) return Err(fs::IoError::from_errno(errno));
  if (::fchmod(temp->fd(), static_cast<mode_t>(m.mode & 0777)) != 0) return Err(fs::IoError::from_errno(errno));
  if (const int err = temp->close(); err != 0) return Err(fs::IoError::from_errno(err));
  return temp->rename_to(target_dir, target);
}

// The member path's normal names joined by "/", or none when it climbs
// with "..", or holds a NUL byte that would cut it short.
std::optional<std::string> safe_rel(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string rel;
  for (const auto& c : fs::components(path)) {
    if (c.kind == fs::ComponentKind::ParentDir) return std::nullopt;
    if (c.kind != fs::ComponentKind::Normal) continue;
    if (!rel.empty()) rel += '/';
    rel += c.text;
  }
  return rel;
}

void refuse_deletion(std::string_view rel) {
  ZORV_LOG(log::Level::Warn, kBundleLogTarget, "Refused out-of-tree deletion rel=" + text::debug_quote(rel));
}

// Each name in the directory held by `dir` that begins with `prefix` is
// removed itself (a directory of that name stays).
void remove_leftovers_in(int dir, const std::string& prefix) {
  const int listing_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::string> found;
  while (const dirent* e = ::readdir(listing)) {
    if (std::string_view(e->d_name).starts_with(prefix)) found.emplace_back(e->d_name);
  }
  ::closedir(listing);
  for (const auto& name : found) ::unlinkat(dir, name.c_str(), 0);
}

// Pass two and three: the members written and the deletions made beneath
// the destination, which is resolved once (and created for a tree at its
// first member).
class Applier {
 public:
  Applier(const std::string& dest, std::string_view sync_id) : dest_(dest), prefix_(member_temp_prefix(sync_id)) {}

  // A single file lands at `dest`, or inside it when `dest` is a directory.
  Result<bool, SyncStepError> single(tar::Reader& reader, const tar::Member& m) {
    const auto name = fs::file_name(m.path);
    if (!m.is_regular_file() || !name || name->find('\0') != std::string::npos) {
      warn_skipped(m.path);
      return false;
    }
    auto into = fs::open_dir_following(dest_);
    if (into) {
      if (auto w = write(reader, m, into->fd(), into->fd(), *name); !w) return Err(tar_extract(w.error()));
      return true;
    }
    // Another user's link at the destination is neither followed nor
    // replaced.
    if (into.error().kind() == fs::IoErrorKind::PermissionDenied) return Err(tar_extract(into.error()));
    // The target's directory, made when missing; a target that ends in no
    // name is renamed to by its whole path.
    const auto parent = fs::parent(dest_);
    auto dir = parent && !parent->empty() ? fs::create_dir_all_at(*parent) : fs::DirHandle::open(".");
    if (!dir) return Err(step_error(Kind::CreateDirsFailed, parent.value_or(""), dir.error()));
    const bool named = fs::Place::ends_in_name(dest_);
    const std::string target = named ? dest_.substr(dest_.rfind('/') + 1) : dest_;
    if (auto w = write(reader, m, dir->fd(), named ? dir->fd() : AT_FDCWD, target); !w) {
      return Err(tar_extract(w.error()));
    }
    return true;
  }

  Result<bool, SyncStepError> tree(tar::Reader& reader, const tar::Member& m) {
    if (auto opened = open_tree(); !opened) return Err(std::move(opened).error());
    const auto rel = safe_rel(m.path);
    if (!rel || !(m.is_regular_file() || m.is_directory())) {
      warn_skipped(m.path);
      return false;
    }
    if (rel->empty()) return true;
    std::string_view last;
    auto dir = cursor_->parent_of(*rel, fs::DirCursor::Missing::kCreate, last);
    // A link where the member needs a directory is never followed, whether
    // it leads out of the destination or not.
    if (!dir) return Err(dir.error().raw_os_error() == ELOOP ? outside() : tar_extract(dir.error()));
    const std::string name(last);
    if (m.is_directory()) {
      if (::mkdirat(*dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
        return Err(tar_extract(fs::IoError::from_errno(errno)));
      }
      struct stat st {};
      if (::fstatat(*dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Err(tar_extract(fs::IoError::from_errno(errno)));
      }
      if (S_ISLNK(st.st_mode)) return Err(outside());
      if (!S_ISDIR(st.st_mode)) return Err(tar_extract(fs::IoError::from_errno(EEXIST)));
      return true;
    }
    if (auto w = write(reader, m, *dir, *dir, name); !w) return Err(tar_extract(w.error()));
    return true;
  }

  // Removes the entry named by `rel` itself (never what a link there
  // points to); true when a file was removed.
  bool delete_one(std::string_view rel) {
    const bool climbs = !rel.empty() && rel[0] == '/';
    const auto names = climbs ? std::nullopt : safe_rel(rel);
    if (!names || names->empty()) {
      refuse_deletion(rel);
      return false;
    }
    if (!cursor_) {
      auto root = fs::open_dir_following(dest_);
      auto cursor = root ? fs::DirCursor::start(*root) : Result<fs::DirCursor, fs::IoError>(Err(root.error()));
      if (!cursor) {
        refuse_deletion(rel);
        return false;
      }
      root_.emplace(std::move(root).value());
      cursor_.emplace(std::move(cursor).value());
    }
    std::string_view last;
    auto dir = cursor_->parent_of(*names, fs::DirCursor::Missing::kFail, last);
    if (!dir) {
      refuse_deletion(rel);
      return false;
    }
    if (::unlinkat(*dir, std::string(last).c_str(), 0) == 0) return true;
    // Gone already; a directory is not counted and stays.
    if (errno == ENOENT) refuse_deletion(rel);
    return false;
  }

 private:
  Result<Unit, SyncStepError> open_tree() {
    if (cursor_) return Unit{};
    auto root = fs::create_dir_all_following(dest_);
    if (!root) return Err(step_error(Kind::CreateDirsFailed, dest_, root.error()));
    auto cursor = fs::DirCursor::start(*root);
    if (!cursor) return Err(tar_extract(cursor.error()));
    root_.emplace(std::move(root).value());
    cursor_.emplace(std::move(cursor).value());
    return Unit{};
  }

  SyncStepError outside() const {
    return tar_extract("trying to unpack outside of destination path: " +
                       text::lossy_utf8(real_path(dest_).value_or(dest_)));
  }

  // The manifest's walk clears what a killed apply of this sync left, but
  // only among the names the excludes let through: a leftover they hide is
  // cleared here, once per directory, before this apply's first member
  // there.
  Result<Unit, fs::IoError> write(tar::Reader& reader, const tar::Member& m, int temp_dir, int target_dir,
                                  std::string_view target) {
    struct stat st {};
    if (::fstat(temp_dir, &st) == 0 && cleared_.emplace(st.st_dev, st.st_ino).second) {
      remove_leftovers_in(temp_dir, prefix_);
    }
    return write_member(reader, m, temp_dir, target_dir, target, prefix_);
  }

  std::string dest_;
  std::string prefix_;
  std::set<std::pair<dev_t, ino_t>> cleared_;
  std::optional<fs::DirHandle> root_;
  std::optional<fs::DirCursor> cursor_;
};

}  // namespace

Result<AppliedCounts, SyncStepError> apply_bundle(const std::string& bundle, const std::string& dest,
                                                  bool delete_extraneous, uint64_t bytes,
                                                  const rt::CancellationToken& cancel, std::string_view sync_id) {
  auto fd = open_bundle(bundle);
  if (!fd) return Err(step_error(Kind::OpenFailed, bundle, fd.error()));
  return apply_bundle(fd->get(), bundle, dest, delete_extraneous, bytes, cancel, sync_id);
}

Result<AppliedCounts, SyncStepError> apply_bundle(int bundle_fd, const std::string& bundle, const std::string& dest,
                                                  bool delete_extraneous, uint64_t bytes,
                                                  const rt::CancellationToken& cancel, std::string_view sync_id) {
  auto meta = validate(bundle_fd, bundle);
  if (!meta) return Err(std::move(meta).error());

  AppliedCounts counts{0, 0, bytes};
  if (auto r = rewind(bundle_fd, bundle); !r) return Err(std::move(r).error());
  tar::Reader reader(bundle_fd);
  Applier applier(dest, sync_id);
  for (;;) {
    if (cancel.is_cancelled()) return Err(SyncStepError{Kind::CancelledDuringApply, {}, {}, 0});
    auto next = reader.next();
    if (!next) return Err(tar_extract(next.error()));
    if (!*next) break;
    const tar::Member& m = **next;
    if (is_meta_path(m.path)) continue;
    auto done = meta->single_file ? applier.single(reader, m) : applier.tree(reader, m);
    if (!done) return Err(std::move(done).error());
    if (*done) ++counts.files_changed;
  }

  if (delete_extraneous && !meta->single_file) {
    for (const auto& rel : meta->deletions) {
      if (cancel.is_cancelled()) return Err(SyncStepError{Kind::CancelledDuringApply, {}, {}, 0});
      if (applier.delete_one(rel)) ++counts.files_deleted;
    }
  }
  return counts;
}

namespace {

// ".zorv-sync-" and a digest (FNV-1a) of the pieces joined by NUL bytes:
// not the pieces themselves, which may each be as long as a whole file
// name.
std::string digest_name(std::initializer_list<std::string_view> pieces) {
  uint64_t h = 14695981039346656037ull;
  const auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  bool first = true;
  for (const std::string_view piece : pieces) {
    if (!first) mix(0);
    first = false;
    for (const unsigned char c : piece) mix(c);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = ".zorv-sync-";
  for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(h >> shift) & 0xF];
  return name;
}

}  // namespace

std::string member_temp_prefix(std::string_view sync_id) { return digest_name({sync_id}) + '-'; }

std::string bundle_temp_name(std::string_view dest, std::string_view sync_id) {
  return digest_name({dest, sync_id}) + ".tar.tmp";
}

namespace {

// A single file's temporaries lie beside it, in one directory.
void remove_leftovers_beside(const std::string& dest, const std::string& prefix) {
  const auto parent = fs::parent(dest);
  auto dir = fs::DirHandle::open(parent && !parent->empty() ? *parent : std::string("."));
  if (dir) remove_leftovers_in(dir->fd(), prefix);
}

}  // namespace

Result<std::string, SyncStepError> write_dest_manifest(const std::string& dest,
                                                       const std::vector<tree::GlobPattern>& excludes,
                                                       std::string_view sync_id) {
  const std::string prefix = member_temp_prefix(sync_id);
  // Opened, not looked at first: what is looked at is what is walked.
  auto root = fs::open_dir_following(dest);
  if (!root) {
    const auto err = root.error().raw_os_error();
    if (err != ENOENT && err != ENOTDIR) return Err(step_error(Kind::WalkFailed, dest, root.error()));
    remove_leftovers_beside(dest, prefix);
    return std::string();
  }
  // Other writers' temporary files (another sync's, a copy's) are never
  // told of as the destination's own, so never become deletions.
  std::vector<tree::WalkEntry> files;
  std::vector<std::string> temporaries;
  if (auto walked = tree::walk_destination(*root, excludes, files, &temporaries); !walked) {
    const auto& e = walked.error();
    return Err(SyncStepError{Kind::WalkFailed, e.path, text::os_error(e.error), e.error});
  }
  auto cursor = fs::DirCursor::start(*root);
  if (!cursor) return Err(step_error(Kind::WalkFailed, dest, cursor.error()));
  // Reached through the held root, never through a link, and removed as
  // names: a leftover is only ever a file this sync made.
  for (const auto& path : temporaries) {
    std::string_view name;
    auto dir = cursor->parent_of(tree::raw_rel(path, root->path()), fs::DirCursor::Missing::kFail, name);
    if (dir && name.starts_with(prefix)) ::unlinkat(*dir, std::string(name).c_str(), 0);
  }
  return manifest_text(files);
}

}  // namespace zorv::transfer
