#include "transfer/bundle/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "log/log.hpp"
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
  std::vector<tree::WalkEntry> walked;
  if (auto w = tree::walk_tree(source, "", excludes, walked); !w) {
    const auto& e = w.error();
    return Err(SyncStepError{Kind::WalkFailed, e.path, text::os_error(e.error), e.error});
  }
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

struct SinkCloser {
  tar::ByteSink& sink;
  ~SinkCloser() { sink.close(); }
};

Result<Unit, fs::IoError> write_file_member(tar::ByteSink& sink, const std::string& rel, const std::string& path,
                                            std::vector<char>& buf) {
  auto fd = fs::open_for_reading(path);
  if (!fd) return Err(std::move(fd).error());
  auto st = fs::fstat_fd(fd->get());
  if (!st) return Err(std::move(st).error());
  const auto size = static_cast<uint64_t>(st->st_size);
  if (auto w = sink.write(tar::file_member_header(rel, st->st_mode, st->st_uid, st->st_gid, size, st->st_mtim.tv_sec));
      !w) {
    return w;
  }
  const auto changed = [] { return fs::IoError::custom(fs::IoErrorKind::Other, "file changed size while archiving"); };
  uint64_t left = size;
  while (left > 0) {
    auto got = fs::read_some(fd->get(), buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())));
    if (!got) return Err(std::move(got).error());
    if (*got == 0) return Err(changed());
    if (auto w = sink.write(std::string_view(buf.data(), *got)); !w) return w;
    left -= *got;
  }
  char extra;
  auto more = fs::read_some(fd->get(), &extra, 1);
  if (!more) return Err(std::move(more).error());
  if (*more != 0) return Err(changed());
  if (const size_t pad = tar::padding_of(size); pad > 0) return sink.write(tar::end_blocks().substr(0, pad));
  return Unit{};
}

}  // namespace

Result<Unit, fs::IoError> write_bundle(const BundlePlan& plan, tar::ByteSink& sink,
                                       const rt::CancellationToken& cancel) {
  SinkCloser closer{sink};
  if (auto w = sink.write(tar::plain_member(kMetaMemberName, meta_text(plan.meta))); !w) return w;
  std::vector<char> buf(kCopyChunk);
  for (const auto& [rel, path] : plan.files) {
    if (cancel.is_cancelled()) return Err(fs::IoError::custom(fs::IoErrorKind::Other, "sync was cancelled"));
    if (auto w = write_file_member(sink, rel, path, buf); !w) return w;
  }
  return sink.write(tar::end_blocks());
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

bool lies_within(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (root == "/") return !path.empty() && path[0] == '/';
  return path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

Result<Fd, fs::IoError> open_bundle(const std::string& bundle) { return fs::open_for_reading(bundle); }

// Pass one: the whole bundle is read and checked; nothing is written.
Result<SyncMeta, SyncStepError> validate(const std::string& bundle) {
  auto fd = open_bundle(bundle);
  if (!fd) return Err(step_error(Kind::OpenFailed, bundle, fd.error()));
  tar::Reader reader(fd->get());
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

// The member's data into a new file beside `target`, renamed over it, so
// that a failed write leaves the old file and a link at `target` is
// replaced rather than written through.
Result<Unit, fs::IoError> write_member(tar::Reader& reader, const tar::Member& m, const std::string& target) {
  const std::string dir = fs::parent(target).value_or(".");
  std::string temp = fs::join(dir.empty() ? "." : dir, ".zorv-sync-XXXXXX");
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return Err(fs::IoError::from_errno(errno));
  const auto fail = [&](fs::IoError e) -> Result<Unit, fs::IoError> {
    fd.reset();
    ::unlink(temp.c_str());
    return Err(std::move(e));
  };
  auto got = reader.read_data([&](std::string_view piece) { return fs::write_all(fd.get(), piece); });
  if (!got) return fail(std::move(got).error());
  if (*got != m.size) return fail(fs::IoError::unexpected_eof());
  const timespec times[2] = {{m.mtime, 0}, {m.mtime, 0}};
  if (::futimens(fd.get(), times) != 0) return fail(fs::IoError::from_errno(errno));
  if (::fchmod(fd.get(), static_cast<mode_t>(m.mode & 0777)) != 0) return fail(fs::IoError::from_errno(errno));
  if (const int err = fd.close(); err != 0) return fail(fs::IoError::from_errno(err));
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(fs::IoError::from_errno(errno));
  return Unit{};
}

class TreeExtractor {
 public:
  explicit TreeExtractor(std::string canon_dest) : dest_(std::move(canon_dest)) {}

  // The canonical directory that will hold `names` minus its last element,
  // each missing level created only once its parent is known to lie inside
  // the destination; links that lead out of it are refused.
  Result<std::string, SyncStepError> parent_for(const std::vector<std::string_view>& names) {
    std::string cur = dest_;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
      std::string next = fs::join(cur, names[i]);
      struct stat st {};
      if (::lstat(next.c_str(), &st) != 0) {
        if (errno != ENOENT) return Err(tar_extract(fs::IoError::from_errno(errno)));
        if (::mkdir(next.c_str(), 0777) != 0 && errno != EEXIST) {
          return Err(tar_extract(fs::IoError::from_errno(errno)));
        }
      }
      auto canon = real_path(next);
      if (!canon) return Err(tar_extract(fs::IoError::from_errno(errno)));
      if (!lies_within(*canon, dest_)) return Err(outside());
      if (::stat(canon->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Err(tar_extract(fs::IoError::from_errno(ENOTDIR)));
      }
      cur = std::move(*canon);
    }
    return cur;
  }

  SyncStepError outside() const { return tar_extract("trying to unpack outside of destination path: " + dest_); }

 private:
  std::string dest_;
};

// The member path's normal names, or none when it climbs with "..".
std::optional<std::vector<std::string_view>> safe_names(std::string_view path) {
  std::vector<std::string_view> names;
  for (const auto& c : fs::components(path)) {
    if (c.kind == fs::ComponentKind::ParentDir) return std::nullopt;
    if (c.kind == fs::ComponentKind::Normal) names.push_back(c.text);
  }
  return names;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Pass two for a single file: the member lands at `dest`, or inside it when
// `dest` is a directory.
Result<bool, SyncStepError> extract_single(tar::Reader& reader, const tar::Member& m, const std::string& dest) {
  const auto name = fs::file_name(m.path);
  if (!m.is_regular_file() || !name) {
    warn_skipped(m.path);
    return false;
  }
  const std::string target = is_directory(dest) ? fs::join(dest, *name) : dest;
  if (const auto parent = fs::parent(target); parent && !parent->empty()) {
    if (auto made = fs::create_dir_all(*parent); !made) {
      return Err(step_error(Kind::CreateDirsFailed, *parent, made.error()));
    }
  }
  if (auto w = write_member(reader, m, target); !w) return Err(tar_extract(w.error()));
  return true;
}

Result<bool, SyncStepError> extract_tree(tar::Reader& reader, const tar::Member& m, const std::string& dest) {
  if (auto made = fs::create_dir_all(dest); !made) return Err(step_error(Kind::CreateDirsFailed, dest, made.error()));
  const auto names = safe_names(m.path);
  if (!names || !(m.is_regular_file() || m.is_directory())) {
    warn_skipped(m.path);
    return false;
  }
  if (names->empty()) return true;
  auto canon_dest = real_path(dest);
  if (!canon_dest) return Err(tar_extract(fs::IoError::from_errno(errno)));
  TreeExtractor extractor(*canon_dest);
  auto parent = extractor.parent_for(*names);
  if (!parent) return Err(std::move(parent).error());
  const std::string target = fs::join(*parent, names->back());
  if (m.is_directory()) {
    if (::mkdir(target.c_str(), 0777) != 0 && errno != EEXIST) return Err(tar_extract(fs::IoError::from_errno(errno)));
    auto canon = real_path(target);
    if (!canon || !lies_within(*canon, *canon_dest)) return Err(extractor.outside());
    if (!is_directory(*canon)) return Err(tar_extract(fs::IoError::from_errno(EEXIST)));
    return true;
  }
  if (auto w = write_member(reader, m, target); !w) return Err(tar_extract(w.error()));
  return true;
}

void refuse_deletion(std::string_view rel) {
  ZORV_LOG(log::Level::Warn, kBundleLogTarget, "Refused out-of-tree deletion rel=" + text::debug_quote(rel));
}

// Removes the entry named by `rel` itself (never what a link there points
// to); true when a file was removed.
bool delete_one(const std::string& dest, std::string_view rel) {
  std::vector<std::string_view> names;
  for (const auto& c : fs::components(rel)) {
    if (c.kind == fs::ComponentKind::Root || c.kind == fs::ComponentKind::ParentDir) {
      refuse_deletion(rel);
      return false;
    }
    if (c.kind == fs::ComponentKind::Normal) names.push_back(c.text);
  }
  const auto canon_dest = real_path(dest);
  if (names.empty() || !canon_dest) {
    refuse_deletion(rel);
    return false;
  }
  std::string parent = dest;
  for (size_t i = 0; i + 1 < names.size(); ++i) parent = fs::join(parent, names[i]);
  const auto canon_parent = real_path(parent);
  struct stat st {};
  if (!canon_parent || !lies_within(*canon_parent, *canon_dest)) {
    refuse_deletion(rel);
    return false;
  }
  const std::string target = fs::join(*canon_parent, names.back());
  if (::lstat(target.c_str(), &st) != 0) {
    refuse_deletion(rel);
    return false;
  }
  if (S_ISDIR(st.st_mode)) return false;
  return ::unlink(target.c_str()) == 0;
}

}  // namespace

Result<AppliedCounts, SyncStepError> apply_bundle(const std::string& bundle, const std::string& dest,
                                                  bool delete_extraneous, uint64_t bytes,
                                                  const rt::CancellationToken& cancel) {
  auto meta = validate(bundle);
  if (!meta) return Err(std::move(meta).error());

  AppliedCounts counts{0, 0, bytes};
  auto fd = open_bundle(bundle);
  if (!fd) return Err(step_error(Kind::OpenFailed, bundle, fd.error()));
  tar::Reader reader(fd->get());
  for (;;) {
    if (cancel.is_cancelled()) return Err(SyncStepError{Kind::CancelledDuringApply, {}, {}, 0});
    auto next = reader.next();
    if (!next) return Err(tar_extract(next.error()));
    if (!*next) break;
    const tar::Member& m = **next;
    if (is_meta_path(m.path)) continue;
    auto done = meta->single_file ? extract_single(reader, m, dest) : extract_tree(reader, m, dest);
    if (!done) return Err(std::move(done).error());
    if (*done) ++counts.files_changed;
  }

  if (delete_extraneous && !meta->single_file) {
    for (const auto& rel : meta->deletions) {
      if (cancel.is_cancelled()) return Err(SyncStepError{Kind::CancelledDuringApply, {}, {}, 0});
      if (delete_one(dest, rel)) ++counts.files_deleted;
    }
  }
  return counts;
}

bool sync_id_is_safe(std::string_view sync_id) {
  return sync_id != "." && sync_id != ".." && sync_id.find('/') == std::string_view::npos &&
         sync_id.find('\0') == std::string_view::npos;
}

std::string temp_bundle_path(std::string_view dest, std::string_view sync_id) {
  std::string p(dest);
  p += '.';
  p += sync_id;
  p += ".tar.tmp";
  return p;
}

}  // namespace zorv::transfer
