#include "fs/write.hpp"

#include <fcntl.h>

namespace zorv::fs {

namespace w = wire;

const w::Record<FsWriteInputV1>& describe(w::tag_t<FsWriteInputV1>) {
  static const auto d =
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
                 {"Waive the precondition for an existing file when no token is", "held."});
  return d;
}

const w::Record<FsWriteWritten>& describe(w::tag_t<FsWriteWritten>) {
  static const auto d = w::Record<FsWriteWritten>("FsWriteWritten")
                            .field(&FsWriteWritten::path, "path", w::required,
                                   {"Resolved absolute path — the identity `read_token` is keyed by."})
                            .field(&FsWriteWritten::bytes, "bytes", w::required)
                            .field(&FsWriteWritten::lines, "lines", w::required)
                            .field(&FsWriteWritten::read_token, "read_token", w::optional);
  return d;
}

const w::Record<FsWriteStaleRead>& describe(w::tag_t<FsWriteStaleRead>) {
  static const auto d = w::Record<FsWriteStaleRead>("FsWriteStaleRead")
                            .field(&FsWriteStaleRead::current_token, "current_token", w::optional);
  return d;
}

const w::Union<FsWriteResultV1>& describe(w::tag_t<FsWriteResultV1>) {
  static const auto d = w::Union<FsWriteResultV1>("FsWriteResultV1", "variant")
                            .doc({"Result of `fs.write` — a union tagged by `variant`."})
                            .alt<FsWriteWritten>("written", "Written", "",
                                                 {"The write landed. `read_token` is the file's fresh post-write",
                                                  "token, so a follow-up edit needs no re-read."})
                            .alt<FsWriteStaleRead>("stale_read", "StaleRead", "",
                                                   {"The freshness precondition failed: the file exists and either no",
                                                    "token was supplied or the supplied one is stale.",
                                                    "`current_token` is informational — accepting it without a fresh",
                                                    "read would defeat the check."});
  return d;
}

uint64_t count_lines(std::string_view content) {
  uint64_t feeds = 0;
  for (char c : content) feeds += c == '\n';
  if (!content.empty() && content.back() != '\n') ++feeds;
  return feeds;
}

namespace {

// Not atomic: a failure part-way leaves what was written at the end of the
// file.
Result<Unit, IoError> append_to(const std::string& path, std::string_view content) {
  // Opened without blocking: a FIFO nobody reads would otherwise hold this
  // thread forever in open(); it fails with ENXIO instead. The writes then
  // block as usual, so a FIFO with a reader still takes the whole content.
  auto fd = open_file(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0666);
  if (!fd) return Err(std::move(fd).error());
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags == -1 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) == -1) return Err(IoError::from_errno(errno));
  return write_all(fd->get(), content);
}

}  // namespace

Result<FsWriteResultV1, ops::OperationError> FsWriteOperation::run(FsWriteInputV1 in, ops::OperationContext& ctx) {
  const std::string path = resolve_path(in.path, ctx.workdir, ctx.home);

  // Only an existing file is guarded: whatever makes the stat fail (a
  // dangling link included) counts as absent, and creating needs no token.
  if (stat_path(path)) {
    auto current = mint_read_token(path);
    const bool allowed =
        in.expected_read_token ? current.has_value() && *current == *in.expected_read_token : in.overwrite_unread;
    if (!allowed) return FsWriteResultV1(FsWriteStaleRead{std::move(current)});
  }

  if (auto dir = parent(path)) {
    auto made = create_dir_all(*dir);
    if (!made) return Err(io_error("Failed to create " + path_text(*dir), made.error()));
  }

  // A replacement goes to the end of a link chain so that the link stays.
  auto written = in.append ? append_to(path, in.content) : write_atomic(resolve_symlink_chain(path), in.content);
  if (!written) return Err(io_error("Failed to write " + path_text(path), written.error()));

  return FsWriteResultV1(FsWriteWritten{path_text(path), static_cast<uint64_t>(in.content.size()),
                                        count_lines(in.content), mint_read_token(path)});
}

std::unique_ptr<ops::Operation> make_fs_write_operation() {
  return std::make_unique<ops::BlockingOperation<FsWriteOperation>>();
}

}  // namespace zorv::fs
