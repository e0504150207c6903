/*
 * Implements fs.read v3 and v4, a line-windowed UTF-8 view of a regular file, together with the
 * wire schemas of their inputs and results. read_text_window stats the resolved path and answers
 * unchanged while the caller's token is still current. Otherwise it opens the file, re-stats what
 * was actually opened, and sniffs the first bytes for binary content. It then hands the one open
 * descriptor to forward_window (line or byte addressed) or to tail_window (negative line_offset).
 * Both windows obey one byte cap, the smaller of max_bytes and MAX_READ_BYTES, and give resume
 * points as absolute byte offsets. The v3 operation runs the same code, and to_v3 drops the
 * resolved path from its two failure variants.
 */
#include "fs/read.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "fs/sniff.hpp"
#include "text/text.hpp"

namespace zorv::fs {

namespace w = wire;
using ops::ErrorCode;
using ops::OperationError;

// ---------------------------------------------------------------- wire types

const w::Record<FsReadInputV3>& describe(w::tag_t<FsReadInputV3>) {
  // Built once on the first call and never destroyed, like every describe() here, so the returned
  // reference outlives static destruction.
  static const auto& d = *new auto(
      w::Record<FsReadInputV3>("FsReadInputV3")
          .doc({"Input for `fs.read` v3 — the utf-8 view of a file.",
                "",
                "Unlike v1, the operation never chooses a representation: a file",
                "whose leading bytes sniff as binary is refused with the `binary`",
                "metadata variant instead of shipped as lossy text, and there is no",
                "image arm — media and raw bytes ride `fs.fetch`.",
                "",
                "The two addressing modes are named symmetrically: `line_offset` /",
                "`max_lines` for the line domain, `byte_offset` / `max_bytes` for",
                "the byte domain."})
          .field(&FsReadInputV3::path, "path", w::required, {"File to read, relative to the operation workdir."})
          .field(&FsReadInputV3::line_offset, "line_offset", w::optional,
                 {"Line-addressed window: 1-indexed start line. Negative reads the",
                  "tail: `-100` selects the last 100 lines (a backward read from",
                  "EOF — see the `tail` variant). Line addressing scans from the",
                  "start, so the byte cap bounds skip + content together; mutually",
                  "exclusive with `byte_offset`."})
          .field(&FsReadInputV3::byte_offset, "byte_offset", w::optional,
                 {"Byte-addressed window: the absolute byte to start at — 0, or a",
                  "`next_byte_offset` a previous window returned (a line boundary;",
                  "any other value starts mid-line). An O(1) seek, so windows deep",
                  "into multi-GB files stay affordable. Mutually exclusive with", "`line_offset`."})
          .extra({{"minimum", 0}})
          .field(&FsReadInputV3::max_lines, "max_lines", w::optional,
                 {"Maximum lines to return. Absent = uncapped (the byte cap still",
                  "bounds the read). The caller owns any default-line policy."})
          .field(&FsReadInputV3::known_read_token, "known_read_token", w::optional,
                 {"Conditional read: the token the caller already holds for this",
                  "file. If it is still current, the result is the `unchanged`",
                  "variant — no content is read."})
          .field(&FsReadInputV3::force_text, "force_text", w::defaulted(false),
                 {"Skip the binary sniff and read as lossy-UTF-8 text regardless —",
                  "exactly v1 behavior. The caller's explicit \"give me the utf-8",
                  "view anyway\": the escape hatch for the sniff's false positives",
                  "(UTF-16 text contains null bytes) and hexdump-ish use."})
          .field(&FsReadInputV3::max_bytes, "max_bytes", w::optional,
                 {"Cap on bytes pulled off disk. Clamped to the toolbox ceiling",
                  "(8 MiB — the ceiling guards device memory and result-body size,",
                  "so a looser value is clamped down); `byte_capped_at` reports the",
                  "effective value when it elided content."})
          .extra({{"minimum", 1}}));
  return d;
}

const w::Record<FsReadTextV3>& describe(w::tag_t<FsReadTextV3>) {
  static const auto& d = *new auto(
      w::Record<FsReadTextV3>("FsReadTextV3")
          .field(&FsReadTextV3::path, "path", w::required)
          .field(&FsReadTextV3::content, "content", w::required)
          .field(&FsReadTextV3::lines, "lines", w::required)
          .field(&FsReadTextV3::start_line, "start_line", w::optional,
                 {"1-indexed number of the first emitted line. `None` when the",
                  "window is byte-addressed from a nonzero offset: the",
                  "absolute line number is unknowable without the scan byte", "addressing exists to avoid."})
          .extra({{"minimum", 1}})
          .field(&FsReadTextV3::start_byte, "start_byte", w::required,
                 {"Absolute byte offset reading began at (the requested",
                  "offset, clamped to the file's size). For a line-addressed",
                  "window this is where the *scan* began — always 0, not",
                  "where the first emitted line starts; `next_byte_offset` is", "the only byte cursor."})
          .field(&FsReadTextV3::line_truncated, "line_truncated", w::required)
          .field(&FsReadTextV3::byte_capped_at, "byte_capped_at", w::optional)
          .field(&FsReadTextV3::next_byte_offset, "next_byte_offset", w::optional,
                 {"Absolute resume point: the byte just past the last emitted",
                  "line — pass it back as `byte_offset` to continue. Present",
                  "exactly when content remains past this window and a resume",
                  "can make progress (a line-addressed window whose skip alone",
                  "exhausted the byte cap emitted nothing to resume after)."})
          .field(&FsReadTextV3::read_token, "read_token", w::optional));
  return d;
}

const w::Record<FsReadTailV3>& describe(w::tag_t<FsReadTailV3>) {
  static const auto& d = *new auto(
      w::Record<FsReadTailV3>("FsReadTailV3")
          .field(&FsReadTailV3::path, "path", w::required)
          .field(&FsReadTailV3::content, "content", w::required)
          .field(&FsReadTailV3::lines, "lines", w::required)
          .field(&FsReadTailV3::start_byte, "start_byte", w::required,
                 {"Absolute byte offset of the first emitted line's start.",
                  "When the byte cap stopped the backward scan inside a line,",
                  "the earliest emitted line is that partial and this points", "at its first emitted byte, not a line start."})
          .field(&FsReadTailV3::byte_capped_at, "byte_capped_at", w::optional)
          .field(&FsReadTailV3::next_byte_offset, "next_byte_offset", w::optional,
                 {"Absolute resume point: the byte just past the last emitted",
                  "line — pass it back as `byte_offset` to continue. Present",
                  "exactly when `max_lines` cut the selection short of the", "file's end."})
          .field(&FsReadTailV3::read_token, "read_token", w::optional));
  return d;
}

const w::Record<FsReadBinaryV3>& describe(w::tag_t<FsReadBinaryV3>) {
  static const auto& d = *new auto(
      w::Record<FsReadBinaryV3>("FsReadBinaryV3")
          .field(&FsReadBinaryV3::path, "path", w::required)
          .field(&FsReadBinaryV3::size_bytes, "size_bytes", w::required)
          .field(&FsReadBinaryV3::mtime_ns, "mtime_ns", w::optional,
                 {"Modification time, nanoseconds since the Unix epoch."})
          .field(&FsReadBinaryV3::mime_guess, "mime_guess", w::optional,
                 {"Magic-signature identification, when a known format matched."})
          .field(&FsReadBinaryV3::read_token, "read_token", w::optional));
  return d;
}

const w::Record<FsReadUnchangedV1>& describe(w::tag_t<FsReadUnchangedV1>) {
  static const auto& d = *new auto(w::Record<FsReadUnchangedV1>("FsReadUnchangedV1")
                            .field(&FsReadUnchangedV1::path, "path", w::required)
                            .field(&FsReadUnchangedV1::read_token, "read_token", w::required));
  return d;
}

const w::Record<FsReadMissingV4>& describe(w::tag_t<FsReadMissingV4>) {
  static const auto& d = *new auto(w::Record<FsReadMissingV4>("FsReadMissingV4").flatten(&FsReadMissingV4::resolved));
  return d;
}

const w::Record<FsReadNotAFileV4>& describe(w::tag_t<FsReadNotAFileV4>) {
  static const auto& d = *new auto(w::Record<FsReadNotAFileV4>("FsReadNotAFileV4").flatten(&FsReadNotAFileV4::resolved));
  return d;
}

namespace {

// These variant descriptions are shared by the v3 and v4 unions below.
const w::Lines kTextDoc = {"A text window. Windows tile on line boundaries: when the byte",
                               "cap cuts a line, the partial tail is dropped and",
                               "`next_byte_offset` points at its start — unless no whole line",
                               "fit at all, in which case the capped prefix ships as the",
                               "window's single line and the resume point is mid-line (progress",
                               "is guaranteed even on a single-line file wider than the cap)."};
const w::Lines kTailDoc = {"The trailing window a negative `line_offset` selects — the same",
                               "byte-cursor vocabulary as `text`, addressed backward from EOF.",
                               "There is no `start_line`: counting from the end never learns",
                               "absolute line numbers (that full scan is exactly the cost the",
                               "backward read avoids)."};
const w::Lines kBinaryDoc = {"The sniff says the file is not utf-8 text — the view's contract",
                                 "refusal, carrying the sniff/metadata phase's output (`fs.stat`",
                                 "v3 vocabulary) so the caller picks its next view without a",
                                 "follow-up round trip. No content is shipped."};
const w::Lines kUnchangedDoc = {"The caller's `known_read_token` is still current — the file is",
                                    "byte-identical to what the caller already has, so no content is",
                                    "carried. `read_token` echoes the (still valid) token."};

}  // namespace

// The v4 union differs from v3 only in the not_found and not_a_file arms, which carry the resolved
// path instead of being empty; to_v3 maps one onto the other.
const w::Union<FsReadResultV4>& describe(w::tag_t<FsReadResultV4>) {
  static const auto& d = *new auto(
      w::Union<FsReadResultV4>("FsReadResultV4", "variant")
          .doc({"Result of `fs.read` v4 — v3 with the resolved absolute path on",
                "every path-naming failure (`not_found`, `not_a_file`)."})
          .alt<FsReadTextV3>("text", "Text", "FsReadTextV3", kTextDoc)
          .alt<FsReadTailV3>("tail", "Tail", "FsReadTailV3", kTailDoc)
          .alt<FsReadBinaryV3>("binary", "Binary", "FsReadBinaryV3", kBinaryDoc)
          .alt<FsReadUnchangedV1>("unchanged", "Unchanged", "FsReadUnchangedV1", kUnchangedDoc)
          .alt<FsReadMissingV4>("not_found", "NotFound", "FsPathNotFoundV1", {"Nothing exists at `path` (resolved)."})
          .alt<FsReadNotAFileV4>("not_a_file", "NotAFile", "FsReadNotAFileV2",
                                 {"`path` (resolved) exists but is not a regular file."}));
  return d;
}

const w::Union<FsReadResultV3>& describe(w::tag_t<FsReadResultV3>) {
  static const auto& d = *new auto(
      w::Union<FsReadResultV3>("FsReadResultV3", "variant")
          .doc({"Result of `fs.read` v3 — the windowed text/tail variants with",
                "byte-precise continuation, plus the `binary` refusal."})
          .alt<FsReadTextV3>("text", "Text", "", kTextDoc)
          .alt<FsReadTailV3>("tail", "Tail", "", kTailDoc)
          .alt<FsReadBinaryV3>("binary", "Binary", "", kBinaryDoc)
          .alt<FsReadUnchangedV1>("unchanged", "Unchanged", "FsReadUnchangedV1", kUnchangedDoc)
          .unit<FsReadMissingV3>("not_found", "NotFound", "FsReadNotFoundV1", {"`path` does not exist."})
          .unit<FsReadNotAFileV3>("not_a_file", "NotAFile", "FsReadNotAFileV1",
                                  {"`path` exists but is not a regular file."}));
  return d;
}

// ---------------------------------------------------------------- windows

namespace {

// Size of LineReader's inline buffer, which is also the most a single forward pread asks for; a
// longer line is gathered across several refills.
constexpr size_t kForwardBuffer = 8192;
// Largest single backward read of tail_window; each chunk is also the unit whose line feeds are
// counted before deciding whether to stop.
constexpr uint64_t kTailChunk = 65536;

// Valid UTF-8 is appended as it is; anything else is appended in its text::lossy_utf8 form, taken
// over the whole piece.
void append_lossy(std::string& out, std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) {
    out.append(bytes);
  } else {
    out += text::lossy_utf8(bytes);
  }
}

// Lines of a file from `offset` on, through a buffer, never taking more than
// `limit` bytes in all.
class LineReader {
 public:
  // offset is the file position of the next pread and limit the bytes still allowed; every read
  // moves both by the same amount, so offset plus limit stays equal to the starting offset plus
  // the cap.
  LineReader(int fd, uint64_t offset, uint64_t limit) : fd_(fd), offset_(offset), limit_(limit) {}

  // Bytes from `offset` on that were read already (the sniffed head), used
  // as the first buffer instead of being read again.
  void seed(std::string_view bytes) {
    static_assert(SNIFF_HEAD_BYTES <= kForwardBuffer);
    // The seeded part counts against the limit just as a read would, and it is cut to the buffer
    // and to the limit: with a cap of 100 and a longer head, only the head's first 100 bytes are
    // used.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(std::min(bytes.size(), kForwardBuffer), limit_));
    if (n == 0) return;  // nothing sniffed (force_text), or a cap of 0
    std::memcpy(buf_, bytes.data(), n);
    offset_ += n;
    limit_ -= n;
    pos_ = 0;
    end_ = n;
  }

  // The next line, its line feed included, appended to `line` when `keep`;
  // returns the number of bytes taken, 0 at the end of the file or the limit.
  Result<size_t, IoError> next(std::string& line, bool keep) {
    size_t taken = 0;
    for (;;) {
      // The buffer is refilled only once it is used up. pread leaves the descriptor's position
      // alone, so the earlier read_full of the head does not affect these reads.
      if (pos_ == end_) {
        if (limit_ == 0) return taken;
        auto n = pread_some(fd_, buf_, static_cast<size_t>(std::min<uint64_t>(kForwardBuffer, limit_)), offset_);
        if (!n) return Err(std::move(n).error());
        // At the end of the file, any partial line gathered so far is returned without a line
        // feed; 0 comes back only when nothing at all was taken.
        if (*n == 0) return taken;
        offset_ += *n;
        limit_ -= *n;
        pos_ = 0;
        end_ = *n;
      }
      const char* start = buf_ + pos_;
      const auto* lf = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
      // Without a line feed in the rest of the buffer, the whole rest is taken and the loop
      // refills, so a line longer than the buffer is built up across reads.
      const size_t len = lf != nullptr ? static_cast<size_t>(lf - start) + 1 : end_ - pos_;
      if (keep) line.append(start, len);
      pos_ += len;
      taken += len;
      if (lf != nullptr) return taken;
    }
  }

 private:
  int fd_;
  uint64_t offset_;
  uint64_t limit_;
  char buf_[kForwardBuffer];
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Everything the two windows share. `shown` is a reference, so a Window must not outlive the
// string it was built from; `size` is the st_size of the opened descriptor.
struct Window {
  const std::string& shown;
  int fd;
  uint64_t size;
  uint64_t cap;
  std::optional<uint32_t> max_lines;
  std::optional<ReadToken> token;
  std::string_view head;  // the file's first bytes, as already read (may be fewer than it holds)
};

// Reads lines from byte `start`, drops the first `skip` of them unseen, and emits the rest up to
// max_lines. All of this stays within cap bytes counted from `start`, so skipped lines use up the
// cap too.
Result<FsReadTextV3, IoError> forward_window(const Window& w, uint64_t start, uint64_t skip,
                                             std::optional<uint64_t> start_line) {
  LineReader reader(w.fd, start, w.cap);
  // The head holds bytes from offset 0 only, so it can seed only a window that starts there.
  if (start == 0) reader.seed(w.head);
  FsReadTextV3 out;
  out.path = w.shown;
  out.start_line = start_line;
  out.start_byte = start;
  out.read_token = w.token;

  uint64_t consumed = 0;
  uint64_t end_last = 0;    // E: end of the last emitted line, relative to start
  uint64_t end_before = 0;  // P: end of the one before it
  bool ended_with_lf = true;
  bool stopped_by_max_lines = false;
  size_t content_before_last = 0;
  std::string line;
  for (;;) {
    line.clear();
    // Skipped lines are read with keep false: their bytes count toward consumed but are never
    // copied.
    auto n = reader.next(line, skip == 0);
    if (!n) return Err(std::move(n).error());
    if (*n == 0) break;
    consumed += *n;
    if (skip > 0) {
      --skip;
      continue;
    }
    // The line just read is the first one past max_lines. It shows that more content exists, and
    // its bytes are in consumed but not in end_last, so the resume offset points at its start.
    if (w.max_lines && out.lines == *w.max_lines) {
      out.line_truncated = true;
      stopped_by_max_lines = true;
      break;
    }
    std::string_view v = line;
    ended_with_lf = v.ends_with('\n');
    if (ended_with_lf) {
      v.remove_suffix(1);
      // A trailing "\n" or "\r\n" is removed; a "\r" at the end of an unterminated line stays.
      if (v.ends_with('\r')) v.remove_suffix(1);
    }
    // Remembered so that the last line can be taken back out of content if the cap turns out to
    // have cut it.
    content_before_last = out.content.size();
    if (out.lines > 0) out.content += '\n';
    append_lossy(out.content, v);
    ++out.lines;
    end_before = end_last;
    end_last = consumed;
  }

  if (!stopped_by_max_lines) {
    // Example: size 13, start 0, cap 20 gives 13 <= 20, so the window is returned with neither
    // next_byte_offset nor byte_capped_at.
    if (w.size <= start + w.cap) return out;  // not capped: the window ends as it is
    // The cap cut the last line short: drop the partial line, unless it is
    // the only one, so that the window still makes progress.
    if (!ended_with_lf && out.lines >= 2) {
      out.content.resize(content_before_last);
      --out.lines;
      end_last = end_before;
    }
    out.byte_capped_at = w.cap;
  }
  // Set after a max_lines stop or a capped read. When no line was emitted, for instance because
  // the skip alone used the cap, it stays unset, since resuming from start would make no progress.
  if (out.lines > 0) out.next_byte_offset = start + end_last;
  return out;
}

// Emits the last n lines of the file (fewer if the file has fewer), then applies max_lines from
// the front of that selection. Reading goes backward from the end, so which line of the file the
// window starts at is never learnt.
Result<FsReadTailV3, IoError> tail_window(const Window& w, uint64_t n) {
  // Backward in chunks until more than n line feeds were seen, the start of
  // the file is reached, or the cap is full.
  uint64_t pos = w.size;
  std::vector<std::string> chunks;
  uint64_t held = 0;
  uint64_t line_feeds = 0;
  bool capped = false;
  if (w.size > 0) {
    for (;;) {
      // Reaching the cap before the start of the file means the earliest bytes held may begin
      // mid-line; that partial piece is then counted as a line and may be emitted.
      if (w.cap - held == 0) {
        capped = true;
        break;
      }
      const uint64_t len = std::min({pos, w.cap - held, kTailChunk});
      pos -= len;
      std::string chunk(static_cast<size_t>(len), '\0');
      // If the file shrank below the size taken from fstat, pread_exact fails with "failed to fill
      // whole buffer".
      if (auto r = pread_exact(w.fd, chunk.data(), chunk.size(), pos); !r) return Err(std::move(r).error());
      held += len;
      chunks.push_back(std::move(chunk));
      if (pos == 0) break;
      // More than n line feeds are needed: when the file ends with a line feed, the last n lines
      // hold n of them, and one more marks where the first of those lines starts.
      line_feeds += static_cast<uint64_t>(std::count(chunks.back().begin(), chunks.back().end(), '\n'));
      if (line_feeds > n) break;
    }
  }
  std::string a;
  a.reserve(static_cast<size_t>(held));
  // Chunks were gathered from the end backward, so they are joined in reverse to restore file
  // order; `a` begins at file offset pos.
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) a += *it;
  chunks.clear();

  // Every line feed ends a line; bytes after the last one form one more.
  uint64_t total = static_cast<uint64_t>(std::count(a.begin(), a.end(), '\n'));
  if (!a.empty() && a.back() != '\n') ++total;
  // Example: n 2 over "a\nb\nc\n", read whole, gives total 3, skip 1 and take 2, so "b" and "c"
  // are emitted and start_byte is 2.
  const uint64_t skip = total > n ? total - n : 0;
  uint64_t take = total - skip;
  bool cut = false;
  if (w.max_lines && take > *w.max_lines) {
    take = *w.max_lines;
    cut = true;
  }

  FsReadTailV3 out;
  out.path = w.shown;
  // pos + a.size() is the file size, and start_byte keeps that value when no line is emitted.
  out.start_byte = pos + a.size();
  out.lines = static_cast<uint32_t>(take);
  const uint64_t stop = skip + take;  // index of the first line not emitted
  size_t off = 0;
  // Walks the lines of `a` by index, going one past the last emitted line so that, when max_lines
  // cut the selection, that line's start becomes next_byte_offset. Example: n 3 and max_lines 1
  // over "a\nb\nc\n" emit only "a", with next_byte_offset 2.
  for (uint64_t i = 0; off < a.size() && i <= stop; ++i) {
    const auto* lf = static_cast<const char*>(std::memchr(a.data() + off, '\n', a.size() - off));
    const size_t end = lf != nullptr ? static_cast<size_t>(lf - a.data()) : a.size();
    if (i == stop) {
      if (cut) out.next_byte_offset = pos + off;
      break;
    }
    if (i >= skip) {
      if (i == skip) {
        out.start_byte = pos + off;
      } else {
        out.content += '\n';
      }
      std::string_view v(a.data() + off, end - off);
      // A carriage return ending a line is removed, so "\r\n" files read the same as "\n" ones.
      if (v.ends_with('\r')) v.remove_suffix(1);
      append_lossy(out.content, v);
    }
    off = lf != nullptr ? end + 1 : a.size();
  }
  if (capped) out.byte_capped_at = w.cap;
  out.read_token = w.token;
  return out;
}

}  // namespace

// Shared body of both versions, returning v4 results. I/O failures after the stat go through
// with_io_context with a "Failed to read" text that names the shown path.
Result<FsReadResultV4, OperationError> read_text_window(const FsReadInputV3& input,
                                                        const ops::OperationContext& ctx) {
  if (input.line_offset && input.byte_offset) {
    return Err(OperationError{ErrorCode::InvalidInput, "line_offset and byte_offset are mutually exclusive"});
  }
  const bool tail = input.line_offset && *input.line_offset < 0;

  const std::string resolved = resolve_path(input.path, ctx.workdir, ctx.home);
  const std::string shown = path_text(resolved);
  auto failed_to_read = [&shown] { return "Failed to read " + shown; };

  auto st = stat_path(resolved);
  // Every stat failure, whatever its errno, is answered as not_found; anything but a regular file
  // is answered as not_a_file.
  if (!st) return FsReadResultV4(FsReadMissingV4{{shown}});
  if (!S_ISREG(st->st_mode)) return FsReadResultV4(FsReadNotAFileV4{{shown}});

  // Minted before the file is opened (from the stat above): a change racing
  // the read then makes the token older than the content, so a later
  // guarded write fails rather than passes.
  auto token = token_from_stat(*st);
  // When token_from_stat gives none, there is nothing to match, so the read goes on.
  if (input.known_read_token && token && *token == *input.known_read_token) {
    return FsReadResultV4(FsReadUnchangedV1{shown, *input.known_read_token});
  }

  // One open for the sniff and the window, and the sniffed head is the
  // window's first buffer: a small file is read once.
  auto fd = with_io_context(open_for_reading(resolved), failed_to_read);
  if (!fd) return Err(std::move(fd).error());
  // What was opened is what is read and answered for, not what the name
  // showed a moment before: a FIFO or a device swapped in meanwhile is not a
  // file (and is never read), and another file is answered under its own
  // token.
  auto opened = with_io_context(fstat_fd(fd->get()), failed_to_read);
  if (!opened) return Err(std::move(opened).error());
  if (!S_ISREG(opened->st_mode)) return FsReadResultV4(FsReadNotAFileV4{{shown}});
  // When the opened file is not the one the stat saw, the opened file's own token replaces the
  // minted one, and the unchanged check is made again against it.
  if (!same_file(*st, *opened)) {
    token = token_from_stat(*opened);
    if (input.known_read_token && token && *token == *input.known_read_token) {
      return FsReadResultV4(FsReadUnchangedV1{shown, *input.known_read_token});
    }
  }
  std::array<char, SNIFF_HEAD_BYTES> head_buf;
  std::string_view head;
  // With force_text the sniff is skipped and head stays empty, so the forward window reads offset
  // 0 itself.
  if (!input.force_text) {
    // The descriptor was just opened, so read_full starts at position 0 and the head is the file's
    // first bytes, fewer only when the file is shorter.
    auto n = with_io_context(read_full(fd->get(), head_buf.data(), head_buf.size()), failed_to_read);
    if (!n) return Err(std::move(n).error());
    head = std::string_view(head_buf.data(), *n);
    auto sniff = sniff_head(head);
    if (sniff.kind == ContentKindV1::Binary) {
      // The size and mtime of the binary answer come from a second fstat, taken after the head was
      // read; the answer carries the current token.
      auto again = with_io_context(fstat_fd(fd->get()), [&shown] { return "Failed to stat " + shown; });
      if (!again) return Err(std::move(again).error());
      return FsReadResultV4(FsReadBinaryV3{shown, static_cast<uint64_t>(again->st_size), mtime_nanos(*again),
                                           std::move(sniff.mime_guess), std::move(token)});
    }
  }

  // Example: max_bytes absent or above MAX_READ_BYTES gives MAX_READ_BYTES, while max_bytes 1000
  // gives 1000.
  const uint64_t cap = input.max_bytes && *input.max_bytes < MAX_READ_BYTES ? *input.max_bytes : MAX_READ_BYTES;
  const Window window{shown, fd->get(), static_cast<uint64_t>(opened->st_size), cap, input.max_lines,
                      std::move(token), head};

  if (tail) {
    // The magnitude, computed unsigned so that the most negative value works.
    const uint64_t n = 0 - static_cast<uint64_t>(*input.line_offset);
    auto out = with_io_context(tail_window(window, n), failed_to_read);
    if (!out) return Err(std::move(out).error());
    return FsReadResultV4(std::move(out).value());
  }
  uint64_t start = 0;
  uint64_t skip = 0;
  std::optional<uint64_t> start_line;
  if (input.byte_offset) {
    start = std::min(*input.byte_offset, window.size);
    if (*input.byte_offset == 0) start_line = 1;
  } else {
    const uint64_t first = static_cast<uint64_t>(std::max<int64_t>(input.line_offset.value_or(1), 1));
    skip = first - 1;
    start_line = first;
  }
  auto out = with_io_context(forward_window(window, start, skip, start_line), failed_to_read);
  if (!out) return Err(std::move(out).error());
  return FsReadResultV4(std::move(out).value());
}

// The v3 not_found and not_a_file arms carry nothing, so the resolved path is dropped; every other
// variant moves over unchanged. The cast to the variant base lets std::visit work on the variant
// type itself.
FsReadResultV3 to_v3(FsReadResultV4 result) {
  return std::visit(
      [](auto&& v) -> FsReadResultV3 {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, FsReadMissingV4>) {
          return FsReadMissingV3{};
        } else if constexpr (std::is_same_v<V, FsReadNotAFileV4>) {
          return FsReadNotAFileV3{};
        } else {
          return std::move(v);
        }
      },
      static_cast<FsReadResultV4::Base&&>(std::move(result)));
}

Result<FsReadResultV3, OperationError> FsReadOperationV3::run(Input input, ops::OperationContext& ctx) {
  auto out = read_text_window(input, ctx);
  if (!out) return Err(std::move(out).error());
  return to_v3(std::move(out).value());
}

Result<FsReadResultV4, OperationError> FsReadOperationV4::run(Input input, ops::OperationContext& ctx) {
  return read_text_window(input, ctx);
}

// Both versions are registered as blocking operations over the same read_text_window.
std::unique_ptr<ops::Operation> make_fs_read_v3_operation() {
  return std::make_unique<ops::BlockingOperation<FsReadOperationV3>>();
}

std::unique_ptr<ops::Operation> make_fs_read_v4_operation() {
  return std::make_unique<ops::BlockingOperation<FsReadOperationV4>>();
}

}  // namespace zorv::fs
