#include "fs/write.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "fs/path_lock.hpp"

namespace zorv::fs {

namespace w = wire;

const w::Record<FsWriteInputV1>& describe(w::tag_t<FsWriteInputV1>) {
  static const auto& d = *new auto(
      w::Record<FsWriteInputV1>("FsWriteInputV1")
          .doc({"Input for the `fs.write` operation.", "",
                "The freshness precondition applies only when the file already exists",
                "(creating a file needs no prior read): with `expected_read_token`,",
                "the file's current token must match it; without one, the write is",
                "refused unless `overwrite_unread` explicitly waives the check."})
          .field(&FsWriteInputV1::path, "path", w::required,
                 {"File to write, relative to the operation workdir. Parent", "directories are created as needed."})
          .field(&FsWriteInputV1::content, "content", w::required)
          .field(&FsWriteInputV1::append, "append", w::defaulted(false),
                 {"Append instead of overwrite. The same precondition applies."})
          .field(&FsWriteInputV1::expected_read_token, "expected_read_token", w::optional,
                 {"The token a prior `fs.read` returned for this file."})
          .field(&FsWriteInputV1::overwrite_unread, "overwrite_unread", w::defaulted(false),
                 {"Waive the precondition for an existing file when no token is", "held."}));
  return d;
}

const w::Record<FsWriteWritten>& describe(w::tag_t<FsWriteWritten>) {
  static const auto& d = *new auto(w::Record<FsWriteWritten>("FsWriteWritten")
                            .field(&FsWriteWritten::path, "path", w::required,
                                   {"Resolved absolute path — the identity `read_token` is keyed by."})
                            .field(&FsWriteWritten::bytes, "bytes", w::required)
                            .field(&FsWriteWritten::lines, "lines", w::required)
                            .field(&FsWriteWritten::read_token, "read_token", w::optional));
  return d;
}

const w::Record<FsWriteStaleRead>& describe(w::tag_t<FsWriteStaleRead>) {
  static const auto& d = *new auto(w::Record<FsWriteStaleRead>("FsWriteStaleRead")
                            .field(&FsWriteStaleRead::current_token, "current_token", w::optional));
  return d;
}

const w::Union<FsWriteResultV1>& describe(w::tag_t<FsWriteResultV1>) {
  static const auto& d = *new auto(w::Union<FsWriteResultV1>("FsWriteResultV1", "variant")
                            .doc({"Result of `fs.write` — a union tagged by `variant`."})
                            .alt<FsWriteWritten>("written", "Written", "",
                                                 {"The write landed. `read_token` is the file's fresh post-write",
                                                  "token, so a follow-up edit needs no re-read."})
                            .alt<FsWriteStaleRead>("stale_read", "StaleRead", "",
                                                   {"The freshness precondition failed: the file exists and either no",
                                                    "token was supplied or the supplied one is stale.",
                                                    "`current_token` is informational — accepting it without a fresh",
                                                    "read would defeat the check."}));
  return d;
}

uint64_t count_lines(std::string_view content) {
  uint64_t feeds = 0;
  for (char c : content) feeds += c == '\n';
  if (!content.empty() && content.back() != '\n') ++feeds;
  return feeds;
}

namespace {

// The file at `at` opened for appending, if it is a regular file. What
// stands there is looked at through an O_PATH descriptor first, which opens
// nothing: opening a device node for writing can already act on the device.
// The file is then opened again through that descriptor, so the name cannot
// be swapped in between; without /proc, by name, checked again on the
// descriptor (opened without blocking: a FIFO nobody reads fails with ENXIO).
// A missing file is made, unless `may_create` is false (ENOENT).
Result<Fd, IoError> open_for_append(const Place& at, bool may_create) {
  for (;;) {
    auto found = at.dir.open_file(at.name, O_PATH);
    if (!found) {
      if (found.error().raw_os_error() != ENOENT || !may_create) return Err(std::move(found).error());
      auto made = at.dir.open_file(at.name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0666);
      // Made by someone else since: looked at again.
      if (!made && made.error().raw_os_error() == EEXIST) continue;
      return made;
    }
    auto st = fstat_fd(found->get());
    if (!st) return Err(std::move(st).error());
    // A directory fails as opening it for writing always did.
    if (S_ISDIR(st->st_mode)) return Err(IoError::from_errno(EISDIR));
    if (!S_ISREG(st->st_mode)) return Err(not_regular());
    const std::string proc = "/proc/self/fd/" + std::to_string(found->get());
    const int fd = retry_eintr([&] { return ::open(proc.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC); });
    if (fd >= 0) return Fd(fd);
    if (errno != ENOENT) return Err(IoError::from_errno(errno));
    auto opened = at.dir.open_file(at.name, O_WRONLY | O_APPEND | O_NONBLOCK);
    if (!opened) return opened;
    if (auto regular = ensure_regular(opened->get()); !regular) return Err(std::move(regular).error());
    return opened;
  }
}

// Not atomic: a failure part-way leaves what was written at the end of the
// file. Done only once the close has flushed it: some file systems (NFS,
// SMB, FUSE with the kernel's writeback cache) report there that the text
// did not fit. Gives the file as it is after that flush, from a duplicate of
// the descriptor written through.
// With `vouched`, the content goes into that file or nowhere (changed): the
// name may lead to another file by the time it is opened, one another user
// renamed there, and the token was not for that one.
Result<Replaced, IoError> append_to(const Place& at, std::string_view content,
                                    const std::optional<struct stat>& vouched) {
  auto fd = open_for_append(at, !vouched);
  if (!fd) {
    if (vouched && fd.error().raw_os_error() == ENOENT) return Replaced{true, {}};
    return Err(std::move(fd).error());
  }
  if (vouched) {
    auto opened = fstat_fd(fd->get());
    if (!opened) return Err(std::move(opened).error());
    if (!same_file(*opened, *vouched)) return Replaced{true, {}};
  }
  // A second descriptor of the file, through which the close is checked
  // and the file is seen as its flush left it. Without one to spare (no
  // descriptor left) both are done through the first before the close: the
  // append is not refused for it, as the file may have been made for it.
  const Fd held(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
  forget_earlier_write_failures(fd->get());
  if (auto w = write_all(fd->get(), content); !w) return Err(std::move(w).error());
  std::optional<struct stat> unflushed;
  if (!held.valid()) {
    auto st = fstat_fd(fd->get());
    if (!st) return Err(std::move(st).error());
    unflushed = *st;
  }
  // Linux flushes at every close of a descriptor, the duplicate still open
  // or not.
  if (const int err = close_checked(*fd, held.get()); err != 0) return Err(IoError::from_errno(err));
  if (unflushed) return Replaced{false, *unflushed};
  auto st = fstat_fd(held.get());
  if (!st) return Err(std::move(st).error());
  return Replaced{false, *st};
}

// The last piece of a path that ends in a name.
std::string last_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<FsWriteResultV1, ops::OperationError> FsWriteOperation::run(FsWriteInputV1 in, ops::OperationContext& ctx) {
  const std::string path = resolve_path(in.path, ctx.workdir, ctx.home);

  // The file is found once, links followed from the directory held for
  // each: the file whose token is checked is the file that is written.
  std::optional<LinkChainEnd> end;
  if (auto start = Place::of(path)) {
    end = follow_link_chain(std::move(start).value());
  } else if (auto dir = parent(path)) {
    // Its directory is missing: made now, and the file found from there.
    auto made = create_dir_all_at(*dir);
    if (!made) return Err(io_error("Failed to create " + path_text(*dir), made.error()));
    end = follow_link_chain(Place{std::move(made).value(), last_name(path)});
  }
  // The check and the write as one step within this process.
  std::optional<PathLock> lock;
  Replacing replacing;
  if (end && end->place) {
    const Place& at = *end->place;
    lock.emplace(at);
    // The regular file at the name is both what the token is checked
    // against and what the new content takes its mode and owner from, here
    // and not later: what another user renames there while the content is
    // written lends it nothing. (A link at the name, put there since the
    // chain was followed, is checked through, as any stat of the path
    // would, and lends nothing.)
    auto st = at.dir.stat(at.name, Follow::kNo);
    if (st && S_ISREG(st->st_mode)) {
      replacing.old = *st;
    } else if (st && S_ISLNK(st->st_mode)) {
      st = at.dir.stat(at.name, Follow::kYes);
      // What the token vouches for below lends its mode too.
      if (st && S_ISREG(st->st_mode)) replacing.old = *st;
    }
    // Only an existing file is guarded: whatever makes the stat fail (a
    // dangling link included) counts as absent, and creating needs no token.
    if (st) {
      auto current = token_from_stat(*st);
      const bool allowed =
          in.expected_read_token ? current.has_value() && *current == *in.expected_read_token : in.overwrite_unread;
      if (!allowed) return FsWriteResultV1(FsWriteStaleRead{std::move(current)});
      // The file the token vouched for is the one replaced, or none is.
      if (in.expected_read_token) replacing.vouched = *st;
    }
  }

  auto written = [&]() -> Result<Replaced, IoError> {
    if (!end || !end->place) {
      IoError e = end && end->error ? *end->error : IoError::from_errno(ENOENT);
      if (in.append || (end && end->refused)) return Err(std::move(e));
      return Err(std::move(e).at_path(join(end ? end->dir_text : std::string("."), temp_name())));
    }
    // A replacement goes to the end of a link chain so that the link stays.
    if (!in.append) return write_atomic_at(*end->place, in.content, replacing);
    return append_to(*end->place, in.content, replacing.vouched);
  }();
  if (!written) return Err(io_error("Failed to write " + path_text(path), written.error()));
  if (written->changed) {
    // Another file took the name after the token was checked.
    return FsWriteResultV1(FsWriteStaleRead{mint_read_token(*end->place)});
  }

  // The token vouches for the file written, whatever stands at the name by
  // now.
  return FsWriteResultV1(FsWriteWritten{path_text(path), static_cast<uint64_t>(in.content.size()),
                                        count_lines(in.content), token_from_stat(written->file)});
}

std::unique_ptr<ops::Operation> make_fs_write_operation() {
  return std::make_unique<ops::BlockingOperation<FsWriteOperation>>();
}

}  // namespace zorv::fs
