#include "search/grep_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "text/text.hpp"
#include "util/fd.hpp"

namespace zorv::search {

namespace {

constexpr size_t kReadChunk = size_t{256} << 10;

// The cancellation is looked at between pieces of a file's text, each sized
// to take about kPieceTime at the pace of the pieces before it: a pattern
// that takes seconds per megabyte still ends promptly, while a fast one is
// not cut into pieces any smaller than its reads. The first and the
// smallest piece is one line: on a slow enough machine or pattern, even a
// kilobyte takes seconds.
constexpr auto kPieceTime = std::chrono::milliseconds(10);
constexpr size_t kFirstPiece = 1;
constexpr size_t kMinPiece = 1;
constexpr size_t kMaxPiece = size_t{64} << 20;

// A UTF-16 read decodes to at most this much more than the room it was
// sized for.
constexpr size_t kDecodeSlack = 16;

void put_utf8(std::string_view::value_type*& out, uint32_t c) {
  auto* p = reinterpret_cast<unsigned char*>(out);
  if (c < 0x80) {
    *p++ = static_cast<unsigned char>(c);
  } else if (c < 0x800) {
    *p++ = static_cast<unsigned char>(0xC0 | (c >> 6));
    *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *p++ = static_cast<unsigned char>(0xE0 | (c >> 12));
    *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
  } else {
    *p++ = static_cast<unsigned char>(0xF0 | (c >> 18));
    *p++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
    *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
  }
  out = reinterpret_cast<char*>(p);
}

}  // namespace

// The types FileSearcher::State holds are outside the unnamed namespace:
// State has linkage, and a member of a type without would differ between
// two translation units that saw it (-Wsubobject-linkage).

enum class Encoding { Raw, Utf16Le, Utf16Be };

// UTF-16 to UTF-8, lossy: an unpaired surrogate or an odd last byte becomes
// U+FFFD. Fed in pieces; a unit split between two pieces is carried over.
class Utf16Decoder {
 public:
  explicit Utf16Decoder(bool big_endian) : be_(big_endian) {}

  // At most this many output bytes for `n` input bytes.
  static size_t max_output(size_t n) { return (n / 2 + 2) * 3 + 4; }

  size_t feed(const unsigned char* in, size_t n, char* out, bool last) {
    char* o = out;
    size_t i = 0;
    if (has_byte_ && n > 0) {
      unit(be_ ? (byte_ << 8 | in[0]) : (in[0] << 8 | byte_), o);
      has_byte_ = false;
      i = 1;
    }
    for (; i + 1 < n; i += 2) unit(be_ ? (in[i] << 8 | in[i + 1]) : (in[i + 1] << 8 | in[i]), o);
    if (i < n) {
      byte_ = in[i];
      has_byte_ = true;
    }
    if (last) {
      if (high_) put_utf8(o, 0xFFFD);
      if (has_byte_) put_utf8(o, 0xFFFD);
      high_ = 0;
      has_byte_ = false;
    }
    return static_cast<size_t>(o - out);
  }

 private:
  void unit(uint32_t u, char*& o) {
    if (high_) {
      if (u >= 0xDC00 && u <= 0xDFFF) {
        put_utf8(o, 0x10000 + ((high_ - 0xD800) << 10) + (u - 0xDC00));
        high_ = 0;
        return;
      }
      put_utf8(o, 0xFFFD);
      high_ = 0;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      high_ = u;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      put_utf8(o, 0xFFFD);
    } else {
      put_utf8(o, u);
    }
  }

  bool be_;
  uint32_t high_ = 0;
  uint32_t byte_ = 0;
  bool has_byte_ = false;
};

namespace {

// The "\n" in p[0, n), sixteen bytes at a time: line numbers are counted
// over every byte searched, so this is on the hot path of every search.
size_t count_lines(const char* p, size_t n) {
  typedef unsigned char bytes16 __attribute__((vector_size(16)));
  const bytes16 nl = bytes16{} + static_cast<unsigned char>('\n');
  size_t total = 0;
  size_t i = 0;
  while (i + 16 <= n) {
    // Each lane counts to at most 255 before it is summed.
    bytes16 acc{};
    const size_t stop = std::min(n - 15, i + 255 * 16);
    for (; i < stop; i += 16) {
      bytes16 x;
      std::memcpy(&x, p + i, 16);
      acc -= reinterpret_cast<bytes16>(x == nl);
    }
    for (int k = 0; k < 16; ++k) total += acc[k];
  }
  for (; i < n; ++i) total += p[i] == '\n';
  return total;
}

std::string decimal(uint64_t v) { return std::to_string(v); }

}  // namespace

// The searched text, grown with realloc: a large block is moved by the
// system rather than copied, and the room added is not touched before it is
// read into, so a long line costs about its own length in memory.
class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer() { std::free(p_); }

  char* data() { return p_; }
  const char* data() const { return p_; }
  size_t size() const { return size_; }
  char operator[](size_t i) const { return p_[i]; }

  void grow_to(size_t n) {
    void* q = std::realloc(p_, n);
    if (q == nullptr) throw std::bad_alloc();
    p_ = static_cast<char*>(q);
    size_ = n;
  }
  void release() {
    std::free(std::exchange(p_, nullptr));
    size_ = 0;
  }

 private:
  char* p_ = nullptr;
  size_t size_ = 0;
};

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

bool GrepOutputBudget::write(std::string_view piece) {
  if (piece.empty()) return true;
  if ((cancel_ && cancel_()) || out_.size() > budget_) return false;
  out_.append(piece);
  return true;
}

struct FileSearcher::State {
  const LineRegex& regex;
  GrepFileOptions opt;
  uint64_t default_budget;
  CancelProbe cancel;

  // The searched text: buf[0, len); buf[0] always starts a line.
  TextBuffer buf;
  size_t len = 0;
  std::vector<unsigned char> raw;  // undecoded input of a UTF-16 file

  // Per file.
  int fd = -1;
  Encoding enc = Encoding::Raw;
  std::unique_ptr<Utf16Decoder> decoder;
  bool eof = false;
  bool binary = false;
  uint64_t nul_offset = 0;
  uint64_t buf_offset = 0;  // offset of buf[0] in the searched text
  uint64_t pos_line = 1;    // number of the line that starts at `pos`
  size_t pos = 0;           // next unprocessed line start
  size_t nl_checked = 0;    // buf[pos, nl_checked) holds no "\n"
  uint64_t last_printed = 0;
  size_t last_printed_end = 0;  // in buf; meaningful while last_printed > 0
  bool printed_any = false;
  uint32_t after_left = 0;
  uint64_t matches = 0;
  bool stop = false;
  std::string_view display;
  const std::function<bool()>* hold = nullptr;
  FileSearch result;
  // Bytes of text per piece between two looks at the cancellation; kept
  // from file to file, since every file is searched for the same pattern.
  size_t piece = kFirstPiece;

  State(const LineRegex& r, GrepFileOptions o, CancelProbe c)
      : regex(r), opt(o), default_budget(o.output_budget), cancel(std::move(c)) {}

  bool cancelled() const { return cancel && cancel(); }

  void fail(std::string why) {
    result.failed = true;
    result.error = std::move(why);
    stop = true;
  }

  // ------------------------------------------------------------ input

  // Room for `want` more bytes: doubling, but never past what the longest
  // line allowed after `pos` needs.
  void reserve_free(size_t want) {
    if (buf.size() - len >= want) return;
    const size_t limit = pos + opt.max_line_bytes + 1 + kDecodeSlack;
    buf.grow_to(std::min(std::max(buf.size() * 2, len + want), std::max(limit, len + want)));
  }

  // What may still be read of the line that starts at `pos`: up to one
  // byte past the longest allowed, the one that tells it is too long.
  size_t line_room() const { return pos + opt.max_line_bytes + 1 - len; }

  // Reads once into the buffer; false on a read error.
  bool read_more() {
    const size_t room = line_room();
    if (enc == Encoding::Raw) {
      reserve_free(std::min(kReadChunk, room));
      ssize_t n;
      do n = ::read(fd, buf.data() + len, std::min(buf.size() - len, room));
      while (n < 0 && errno == EINTR);
      if (n < 0) {
        fail(text::os_error(errno));
        return false;
      }
      if (n == 0) eof = true;
      len += static_cast<size_t>(n);
      return true;
    }
    raw.resize(kReadChunk);
    // Two bytes become at most three.
    const size_t want = std::clamp<size_t>(room / 3 * 2, 2, raw.size());
    ssize_t n;
    do n = ::read(fd, raw.data(), want);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      fail(text::os_error(errno));
      return false;
    }
    if (n == 0) eof = true;
    reserve_free(Utf16Decoder::max_output(static_cast<size_t>(n)));
    len += decoder->feed(raw.data(), static_cast<size_t>(n), buf.data() + len, eof);
    return true;
  }

  // Fills the first bytes and decides the encoding from a byte-order mark.
  bool sniff() {
    while (len < 3 && !eof) {
      if (!read_more()) return false;
    }
    auto* b = reinterpret_cast<const unsigned char*>(buf.data());
    if (len >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
      std::memmove(buf.data(), buf.data() + 3, len - 3);
      len -= 3;
    } else if (len >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
      bool be = b[0] == 0xFE;
      std::vector<unsigned char> head(b + 2, b + len);
      enc = be ? Encoding::Utf16Be : Encoding::Utf16Le;
      decoder = std::make_unique<Utf16Decoder>(be);
      len = 0;
      reserve_free(Utf16Decoder::max_output(head.size()));
      len = decoder->feed(head.data(), head.size(), buf.data(), eof);
    }
    return true;
  }

  // ------------------------------------------------------------ output

  bool write_line(uint64_t number, char sep, size_t start, size_t end) {
    if (opt.mode != GrepMode::Content) return true;
    if (hold != nullptr && result.output.size() > kGrepHoldBytes) {
      if (!(*hold)()) return budget_stop();
      hold = nullptr;
    }
    GrepOutputBudget out(result.output, opt.output_budget, cancel);
    if (opt.context > 0 && printed_any && number > last_printed + 1) {
      if (!out.write("--\n")) return budget_stop();
    }
    std::string head;
    head.reserve(display.size() + 24);
    head.append(display);
    head += sep;
    head += decimal(number);
    head += sep;
    std::string_view line(buf.data() + start, end - start);
    if (!out.write(head) || !out.write(line)) return budget_stop();
    if (line.empty() || line.back() != '\n') {
      if (!out.write("\n")) return budget_stop();
    }
    printed_any = true;
    last_printed = number;
    last_printed_end = end;
    return true;
  }

  bool budget_stop() {
    if (cancelled()) result.cancelled = true;
    fail(std::string(GrepOutputBudget::kExhausted));
    return false;
  }

  // The handler of a matching line in every mode; false ends the file.
  bool on_match(uint64_t number, size_t start, size_t end) {
    ++matches;
    switch (opt.mode) {
      case GrepMode::Content: return write_line(number, ':', start, end);
      case GrepMode::FilesWithMatches:
        stop = true;
        return false;
      case GrepMode::Count:
        if (cancelled()) {
          --matches;
          result.cancelled = true;
          fail("cancelled");
          return false;
        }
        return true;
    }
    return true;
  }

  // ------------------------------------------------------------ lines

  size_t line_end(size_t at, size_t limit) const {
    const void* nl = std::memchr(buf.data() + at, '\n', limit - at);
    return nl == nullptr ? limit : static_cast<size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
  }

  // Prints up to `context` lines before the line at `ls` (number `number`)
  // that were not printed yet and are still in the buffer.
  bool before_context(size_t ls, uint64_t number) {
    uint64_t want = std::min<uint64_t>(opt.context, number - 1 - std::min(number - 1, last_printed));
    if (want == 0) return true;
    size_t start = ls;
    uint64_t got = 0;
    while (got < want && start > 0) {
      const void* nl = start >= 2 ? memrchr(buf.data(), '\n', start - 1) : nullptr;
      start = nl == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
      ++got;
    }
    uint64_t n = number - got;
    for (size_t at = start; at < ls; ++n) {
      size_t e = line_end(at, ls);
      if (!write_line(n, '-', at, e)) return false;
      at = e;
    }
    return true;
  }

  uint32_t context_after() const { return opt.mode == GrepMode::Content ? opt.context : 0; }

  // Where the piece of text that starts at `pos` ends: at the end of the
  // line holding its last byte, or at `end`.
  size_t piece_end(size_t end) const {
    if (end - pos <= piece) return end;
    const size_t from = pos + piece - 1;
    const void* nl = std::memchr(buf.data() + from, '\n', end - from);
    return nl == nullptr ? end : static_cast<size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
  }

  // Sizes the next pieces from the pace of this one.
  void pace(size_t bytes, Clock::duration took) {
    const auto ns = std::max<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count(), 1000);
    const double fit = static_cast<double>(bytes) * std::chrono::nanoseconds(kPieceTime).count() / ns;
    piece = fit >= static_cast<double>(kMaxPiece) ? kMaxPiece : std::max(kMinPiece, static_cast<size_t>(fit));
  }

  // Whether the search of this file ends here for the cancellation.
  bool cancelled_now() {
    if (!cancelled()) return false;
    given_up();
    return true;
  }

  // The regex gave up a long line for the cancellation.
  void given_up() {
    result.cancelled = true;
    stop = true;
  }

  const LineRegex::Stop* stop_probe() const { return cancel ? &cancel : nullptr; }

  // Processes the whole lines in buf[pos, end).
  void process(size_t end) {
    while (!stop && pos < end) {
      if (after_left > 0) {
        if (cancelled_now()) return;
        size_t e = line_end(pos, end);
        size_t content_end = (e > pos && buf[e - 1] == '\n') ? e - 1 : e;
        const std::optional<bool> hit = regex.is_match(std::string_view(buf.data() + pos, content_end - pos), stop_probe());
        if (!hit) return given_up();
        if (*hit) {
          after_left = context_after();
          if (!on_match(pos_line, pos, e)) return;
        } else {
          --after_left;
          if (!write_line(pos_line, '-', pos, e)) return;
        }
        pos = e;
        ++pos_line;
        continue;
      }
      const size_t stop_at = piece_end(end);
      const Clock::time_point started = Clock::now();
      size_t hit = regex.find(std::string_view(buf.data(), stop_at), pos, stop_probe());
      if (hit == LineRegex::stopped) return given_up();
      const size_t scanned = (hit == LineRegex::npos ? stop_at : hit) - pos;
      if (scanned >= piece / 2) pace(scanned, Clock::now() - started);
      if (hit == LineRegex::npos) {
        pos_line += count_lines(buf.data() + pos, stop_at - pos);
        pos = stop_at;
        if (pos < end && cancelled_now()) return;
        continue;
      }
      const void* nl = hit > pos ? memrchr(buf.data() + pos, '\n', hit - pos) : nullptr;
      size_t ls = nl == nullptr ? pos : static_cast<size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
      pos_line += count_lines(buf.data() + pos, ls - pos);
      size_t e = line_end(hit, stop_at);
      if (opt.mode == GrepMode::Content && !before_context(ls, pos_line)) return;
      after_left = context_after();
      bool go_on = on_match(pos_line, ls, e);
      pos = e;
      ++pos_line;
      if (!go_on) return;
      if (pos < end && cancelled_now()) return;
    }
  }

  // Drops what no later line needs: processed lines, except the ones a
  // later match may still print as its context.
  void compact() {
    size_t keep = pos;
    if (opt.mode == GrepMode::Content && opt.context > 0) {
      size_t floor = last_printed > 0 && last_printed_end <= pos ? last_printed_end : 0;
      // Every unprinted line is kept anyway when there are no more of them
      // than the context: no need to look for where they start.
      const uint64_t unprinted = pos_line - 1 - last_printed;
      uint32_t lines = 0;
      if (unprinted <= opt.context) keep = floor;
      while (lines < opt.context && keep > floor) {
        const void* nl = keep >= 2 ? memrchr(buf.data() + floor, '\n', keep - 1 - floor) : nullptr;
        keep = nl == nullptr ? floor : static_cast<size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
        ++lines;
      }
    }
    if (keep == 0) return;
    std::memmove(buf.data(), buf.data() + keep, len - keep);
    len -= keep;
    pos -= keep;
    buf_offset += keep;
    last_printed_end = last_printed_end >= keep ? last_printed_end - keep : 0;
  }

  void run() {
    if (!sniff()) return;
    size_t scanned = 0;  // buf[0, scanned) holds no NUL
    for (;;) {
      if (!binary && scanned < len) {
        const void* z = std::memchr(buf.data() + scanned, 0, len - scanned);
        if (z != nullptr) {
          len = static_cast<size_t>(static_cast<const char*>(z) - buf.data());
          binary = true;
          nul_offset = buf_offset + len;
          eof = true;
        }
        scanned = len;
      }
      size_t end = len;
      if (!eof) {
        // Only the bytes read since the last look can hold the line's end:
        // a long line is not scanned again at every read.
        size_t from = std::max(pos, nl_checked);
        const void* nl = len > from ? memrchr(buf.data() + from, '\n', len - from) : nullptr;
        end = nl == nullptr ? pos : static_cast<size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
        nl_checked = len;
      }
      process(end);
      if (stop || eof) return;
      if (cancelled()) {
        result.cancelled = true;
        return;
      }
      size_t before = pos;
      compact();
      scanned -= before - pos;
      nl_checked -= before - pos;
      if (len - pos > opt.max_line_bytes) {
        fail("line longer than " + std::to_string(opt.max_line_bytes) + " bytes");
        return;
      }
      if (!read_more()) return;
    }
  }

  void reset(std::string_view shown, uint64_t budget) {
    opt.output_budget = budget;
    len = 0;
    enc = Encoding::Raw;
    decoder.reset();
    eof = binary = false;
    nul_offset = buf_offset = 0;
    pos_line = 1;
    pos = 0;
    nl_checked = 0;
    last_printed = 0;
    last_printed_end = 0;
    printed_any = false;
    after_left = 0;
    matches = 0;
    stop = false;
    display = shown;
    result = FileSearch{};
  }
};

FileSearcher::FileSearcher(const LineRegex& regex, GrepFileOptions options, CancelProbe cancel)
    : s_(std::make_unique<State>(regex, options, std::move(cancel))) {}

FileSearcher::~FileSearcher() = default;

FileSearch FileSearcher::search(const std::string& path, std::string_view display, std::optional<uint64_t> budget,
                                const std::function<bool()>* hold, int fd, bool follow) {
  State& s = *s_;
  s.reset(display, budget.value_or(s.default_budget));
  s.hold = hold;
  const bool own = fd < 0;
  // The walk listed a regular file, but by now the name may hold a FIFO
  // (whose open would wait for a writer forever) or a link: opened without
  // blocking and, below the root, without following a link.
  s.fd = own ? retry_eintr([&] {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
  })
             : fd;
  if (s.fd < 0) {
    if (errno != ELOOP || follow) s.fail(text::os_error(errno));
    return std::move(s.result);
  }
  struct stat st {};
  if (::fstat(s.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (own) ::close(s.fd);
    s.fd = -1;
    return std::move(s.result);
  }
  ::posix_fadvise(s.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  s.run();
  if (own) ::close(s.fd);
  s.fd = -1;
  if (s.result.cancelled) return std::move(s.result);
  switch (s.opt.mode) {
    case GrepMode::Content:
      if (s.binary && s.matches > 0 && !s.result.failed) {
        GrepOutputBudget out(s.result.output, s.opt.output_budget, s.cancel);
        std::string warning(display);
        warning += ": WARNING: stopped searching binary file after match (found \"\\0\" byte around offset ";
        warning += decimal(s.nul_offset);
        warning += ")\n";
        if (!out.write(warning)) s.budget_stop();
      }
      break;
    case GrepMode::FilesWithMatches:
      if (s.matches > 0 && !s.result.failed) {
        s.result.output.append(display);
        s.result.output += '\n';
      }
      break;
    case GrepMode::Count:
      if (s.matches > 0) {
        s.result.output.append(display);
        s.result.output += ':';
        s.result.output += decimal(s.matches);
        s.result.output += '\n';
      }
      break;
  }
  // Buffers grown for one huge line are not kept for the next file.
  if (s.buf.size() > 4 * kReadChunk) s.buf.release();
  return std::move(s.result);
}

std::string_view first_lines(std::string_view text, uint32_t limit) {
  size_t at = 0;
  for (uint32_t i = 0; i < limit; ++i) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) return text;
    at = nl + 1;
  }
  return text.substr(0, at);
}

bool cut_to_budget(std::string& text, uint64_t budget) {
  if (text.size() <= budget) return false;
  size_t at = static_cast<size_t>(budget);
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  text.resize(at);
  return true;
}

}  // namespace zorv::search
