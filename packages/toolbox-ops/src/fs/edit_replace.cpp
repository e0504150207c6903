#include "fs/edit_replace.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "fs/path_lock.hpp"
#include "text/text.hpp"

namespace zorv::fs {

namespace w = wire;

const w::Record<FsEditReplaceInputV1>& describe(w::tag_t<FsEditReplaceInputV1>) {
  static const auto& d = *new auto(
      w::Record<FsEditReplaceInputV1>("FsEditReplaceInputV1")
          .doc({"Input for the `fs.edit_replace` operation.", "",
                "`expected_read_token` is an optional guard, like `fs.delete`'s:",
                "present, the file's current token must still match; absent, the",
                "edit is unguarded. Whether a consumer *requires* a token is its",
                "policy — the LLM tool refuses tokenless edits before dispatch."})
          .field(&FsEditReplaceInputV1::path, "path", w::required, {"File to edit, relative to the operation workdir."})
          .field(&FsEditReplaceInputV1::old_string, "old_string", w::required)
          .field(&FsEditReplaceInputV1::new_string, "new_string", w::required)
          .field(&FsEditReplaceInputV1::replace_all, "replace_all", w::defaulted(false),
                 {"Replace every occurrence instead of requiring uniqueness."})
          .field(&FsEditReplaceInputV1::expected_read_token, "expected_read_token", w::optional,
                 {"The token a prior `fs.read` returned for this file. Present,",
                  "the guard applies; absent, the edit is unguarded."}));
  return d;
}

const w::Record<FsEditReplaced>& describe(w::tag_t<FsEditReplaced>) {
  static const auto& d = *new auto(
      w::Record<FsEditReplaced>("FsEditReplaced")
          .field(&FsEditReplaced::path, "path", w::required,
                 {"Resolved absolute path — the identity `read_token` is keyed by."})
          .field(&FsEditReplaced::start_line, "start_line", w::required, {"1-indexed line of the first replacement."})
          .extra({{"minimum", 1}})
          .field(&FsEditReplaced::replacements, "replacements", w::required)
          .extra({{"minimum", 1}})
          .field(&FsEditReplaced::read_token, "read_token", w::optional));
  return d;
}

const w::Record<FsEditNoMatch>& describe(w::tag_t<FsEditNoMatch>) {
  static const auto& d = *new auto(w::Record<FsEditNoMatch>("FsEditNoMatch").field(&FsEditNoMatch::path, "path", w::required));
  return d;
}

const w::Record<FsEditMultipleMatches>& describe(w::tag_t<FsEditMultipleMatches>) {
  static const auto& d = *new auto(w::Record<FsEditMultipleMatches>("FsEditMultipleMatches")
                            .field(&FsEditMultipleMatches::path, "path", w::required)
                            .field(&FsEditMultipleMatches::count, "count", w::required)
                            .extra({{"minimum", 2}}));
  return d;
}

const w::Record<FsEditStaleRead>& describe(w::tag_t<FsEditStaleRead>) {
  static const auto& d = *new auto(w::Record<FsEditStaleRead>("FsEditStaleRead")
                            .field(&FsEditStaleRead::current_token, "current_token", w::optional));
  return d;
}

const w::Record<FsEditNotFound>& describe(w::tag_t<FsEditNotFound>) {
  static const auto& d = *new auto(w::Record<FsEditNotFound>("FsEditNotFound").field(&FsEditNotFound::path, "path", w::required));
  return d;
}

const w::Union<FsEditReplaceResultV2>& describe(w::tag_t<FsEditReplaceResultV2>) {
  static const auto& d = *new auto(
      w::Union<FsEditReplaceResultV2>("FsEditReplaceResultV2", "variant")
          .doc({"Result of `fs.edit_replace` v2 — v1 with the resolved absolute path",
                "on every path-bearing variant, so a relative path that resolved",
                "against an unexpected workdir is diagnosable from the result alone"})
          .alt<FsEditReplaced>("replaced", "Replaced", "FsEditReplacedV1",
                               {"The edit landed. `read_token` is the fresh post-edit token."})
          .alt<FsEditNoMatch>("no_match", "NoMatch", "FsEditNoMatchV2",
                              {"`old_string` does not occur in the file at `path` (resolved)."})
          .alt<FsEditMultipleMatches>(
              "multiple_matches", "MultipleMatches", "FsEditMultipleMatchesV2",
              {"`old_string` occurs `count` times in the file at `path`", "(resolved) and `replace_all` is false."})
          .alt<FsEditStaleRead>("stale_read", "StaleRead", "FsEditStaleReadV1",
                                {"The file's current token differs from `expected_read_token` —",
                                 "it changed (or became unstat-able) since that read."})
          .alt<FsEditNotFound>("not_found", "NotFound", "FsEditNotFoundV2", {"Nothing exists at `path` (resolved)."}));
  return d;
}

// ---------------------------------------------------------------- buffers

namespace {

// From here on a buffer is mapped directly: the size of one huge page.
constexpr size_t kMappedBufferBytes = size_t{2} << 20;

}  // namespace

TextBuffer::TextBuffer(TextBuffer&& o) noexcept
    : data_(o.data_), size_(o.size_), capacity_(o.capacity_), mapped_(o.mapped_) {
  o.data_ = nullptr;
  o.size_ = o.capacity_ = 0;
}

TextBuffer& TextBuffer::operator=(TextBuffer&& o) noexcept {
  if (this != &o) {
    release();
    data_ = o.data_;
    size_ = o.size_;
    capacity_ = o.capacity_;
    mapped_ = o.mapped_;
    o.data_ = nullptr;
    o.size_ = o.capacity_ = 0;
  }
  return *this;
}

void TextBuffer::reserve(size_t capacity) {
  if (capacity <= capacity_) return;
  char* fresh = nullptr;
  bool mapped = false;
  if (capacity >= kMappedBufferBytes) {
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Only advice: without huge pages the buffer works all the same.
    (void)::madvise(p, capacity, MADV_HUGEPAGE);
    fresh = static_cast<char*>(p);
    mapped = true;
  } else {
    fresh = static_cast<char*>(std::malloc(capacity));
    if (fresh == nullptr) throw std::bad_alloc();
  }
  if (size_ > 0) std::memcpy(fresh, data_, size_);
  release();
  data_ = fresh;
  capacity_ = capacity;
  mapped_ = mapped;
}

void TextBuffer::append(std::string_view bytes) {
  if (bytes.size() > capacity_ - size_) reserve(std::max(size_ + bytes.size(), capacity_ * 2));
  if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void TextBuffer::release() {
  if (data_ != nullptr) {
    if (mapped_) {
      ::munmap(data_, capacity_);
    } else {
      std::free(data_);
    }
  }
  data_ = nullptr;
  capacity_ = 0;
}

// ---------------------------------------------------------------- the edit

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

uint64_t count_code_points(std::string_view s) {
  uint64_t n = 0;
  for (char c : s) n += !is_continuation(c);
  return n;
}

uint64_t count_line_feeds(std::string_view s) {
  uint64_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// glibc's memmem is the two-way algorithm: linear in the worst case, where
// a naive or Horspool search degrades to quadratic on repetitive text.
const char* search(const char* from, const char* end, std::string_view needle) {
  return static_cast<const char*>(::memmem(from, static_cast<size_t>(end - from), needle.data(), needle.size()));
}

// The whole text of the file open at `fd`, which `st` describes. Anything
// but a regular file or a directory is refused before reading: a device
// such as /dev/zero would be read until memory runs out, and a FIFO would
// hand over another process's bytes. A directory goes on to the read,
// which reports it in the system's words.
Result<TextBuffer, IoError> read_text_file(int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Err(not_regular());
  // One byte more than the size, so the end shows in the same pass; a file
  // that grew meanwhile is read to its new end.
  TextBuffer data(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1);
  for (;;) {
    if (data.size() == data.capacity()) data.reserve(data.capacity() * 2);
    auto n = read_some(fd, data.data() + data.size(), data.capacity() - data.size());
    if (!n) return Err(std::move(n).error());
    if (*n == 0) break;
    data.set_size(data.size() + *n);
  }
  if (!text::is_valid_utf8(data.view())) {
    return Err(IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return data;
}

}  // namespace

Occurrences find_occurrences(std::string_view content, std::string_view needle) {
  if (needle.empty()) return Occurrences{count_code_points(content) + 1, 0};
  Occurrences found;
  const char* p = content.data();
  const char* end = p + content.size();
  while (const char* hit = search(p, end, needle)) {
    if (found.count == 0) found.first = static_cast<size_t>(hit - content.data());
    ++found.count;
    p = hit + needle.size();
  }
  return found;
}

TextBuffer replace_occurrences(std::string_view content, std::string_view needle, std::string_view replacement,
                               const Occurrences& found, bool all) {
  const uint64_t replaced = all ? found.count : 1;
  TextBuffer out(content.size() - replaced * needle.size() + replaced * replacement.size());
  if (!all) {
    out.append(content.substr(0, found.first));
    out.append(replacement);
    out.append(content.substr(found.first + needle.size()));
    return out;
  }
  if (needle.empty()) {
    // Before every code point, then at the end.
    size_t run = 0;
    for (size_t i = 0; i < content.size(); ++i) {
      if (is_continuation(content[i])) continue;
      out.append(content.substr(run, i - run));
      out.append(replacement);
      run = i;
    }
    out.append(content.substr(run));
    out.append(replacement);
    return out;
  }
  // One left-to-right pass over the original: inserted text is never
  // searched again.
  const char* p = content.data();
  const char* end = p + content.size();
  while (const char* hit = search(p, end, needle)) {
    out.append(std::string_view(p, static_cast<size_t>(hit - p)));
    out.append(replacement);
    p = hit + needle.size();
  }
  out.append(std::string_view(p, static_cast<size_t>(end - p)));
  return out;
}

Result<FsEditReplaceResultV2, ops::OperationError> FsEditReplaceOperationV2::run(FsEditReplaceInputV1 in,
                                                                                 ops::OperationContext& ctx) {
  const std::string path = resolve_path(in.path, ctx.workdir, ctx.home);
  std::string shown = path_text(path);

  // The file is found once, links followed from the directory held for
  // each: the file whose token is checked is the file read and replaced.
  auto start = Place::of(path);
  if (!start) return FsEditReplaceResultV2(FsEditNotFound{std::move(shown)});
  auto end = follow_link_chain(std::move(start).value());
  if (end.refused) return Err(io_error("Failed to read " + shown, *end.error));
  if (!end.place) return FsEditReplaceResultV2(FsEditNotFound{std::move(shown)});
  const Place& file = *end.place;
  // The check, the read and the replacement as one step within this process.
  const PathLock lock(file);
  auto st = file.dir.stat(file.name, Follow::kYes);
  if (!st) return FsEditReplaceResultV2(FsEditNotFound{std::move(shown)});

  // The guard comes before the read: a stale token is answered without
  // looking at the content.
  if (in.expected_read_token) {
    auto current = token_from_stat(*st);
    if (!current || *current != *in.expected_read_token) {
      return FsEditReplaceResultV2(FsEditStaleRead{std::move(current)});
    }
  }

  // Opened without waiting on what it is, and judged on the descriptor: a
  // guarded edit of a name that leads elsewhere by now answers with the
  // token of what it leads to.
  auto fd = file.dir.open_file(file.name, O_RDONLY | O_NONBLOCK);
  auto opened = fd ? fstat_fd(fd->get()) : Result<struct stat, IoError>(Err(fd.error()));
  if (!opened) return Err(io_error("Failed to read " + shown, opened.error()));
  if (in.expected_read_token && S_ISREG(opened->st_mode) && !same_file(*st, *opened)) {
    return FsEditReplaceResultV2(FsEditStaleRead{token_from_stat(*opened)});
  }
  auto content = read_text_file(fd->get(), *opened);
  if (!content) return Err(io_error("Failed to read " + shown, content.error()));

  const std::string_view text = content->view();
  const Occurrences found = find_occurrences(text, in.old_string);
  if (found.count == 0) return FsEditReplaceResultV2(FsEditNoMatch{std::move(shown)});
  if (found.count > 1 && !in.replace_all) {
    return FsEditReplaceResultV2(FsEditMultipleMatches{std::move(shown), found.count});
  }

  const uint64_t start_line = 1 + count_line_feeds(text.substr(0, found.first));
  const TextBuffer edited = replace_occurrences(text, in.old_string, in.new_string, found, in.replace_all);
  *content = TextBuffer();

  // Written even when nothing changed (new_string equal to old_string),
  // with the mode and owner of the file read; a guarded edit replaces that
  // file or nothing.
  Replacing replacing;
  if (S_ISREG(opened->st_mode)) replacing.old = *opened;
  if (in.expected_read_token) replacing.vouched = *opened;
  auto written = write_atomic_at(file, edited.view(), replacing);
  if (!written) return Err(io_error("Failed to write " + shown, written.error()));
  if (written->changed) return FsEditReplaceResultV2(FsEditStaleRead{mint_read_token(file)});
  return FsEditReplaceResultV2(FsEditReplaced{std::move(shown), start_line, in.replace_all ? found.count : 1,
                                              token_from_stat(written->file)});
}

std::unique_ptr<ops::Operation> make_fs_edit_replace_operation() {
  return std::make_unique<ops::BlockingOperation<FsEditReplaceOperationV2>>();
}

}  // namespace zorv::fs
