/*
 * Classifies a file's leading bytes. A null byte in the first SNIFF_HEAD_BYTES marks the file
 * binary, and the MIME guess comes from a fixed table of magic signatures or, for text, from an
 * SVG check. sniff_content opens the path, confirms it is still the entry an earlier stat saw,
 * reads the head and hands it to sniff_head. The describe functions give the wire schema for the
 * verdict and its kind enum.
 */
#include "fs/sniff.hpp"

#include <array>
#include <cstring>

namespace zorv::fs {

namespace w = wire;

const w::StringEnum<ContentKindV1>& describe(w::tag_t<ContentKindV1>) {
  static const auto& d = *new auto(w::StringEnum<ContentKindV1>("ContentKindV1")
                            .doc({"The null-byte heuristic's verdict — `binary` is what gates the",
                                  "utf-8 view (`fs.read` v3 refuses it unless forced)."})
                            .value(ContentKindV1::Text, "text", "Text")
                            .value(ContentKindV1::Binary, "binary", "Binary"));
  return d;
}

const w::Record<ContentSniffV1>& describe(w::tag_t<ContentSniffV1>) {
  static const auto& d = *new auto(
      w::Record<ContentSniffV1>("ContentSniffV1")
          .doc({"A content sniff's classification — shared vocabulary between",
                "`fs.stat` v3's `sniff` and the facts `fs.read` v3's `binary`", "refusal carries."})
          .field(&ContentSniffV1::kind, "kind", w::required,
                 {"The null-byte heuristic's verdict — `binary` gates the utf-8", "view."})
          .field(&ContentSniffV1::mime_guess, "mime_guess", w::optional,
                 {"Magic-signature identification, when a known format matched."}));
  return d;
}

namespace {

// One fixed byte run expected at a given offset into the head.
struct Part {
  size_t offset;
  std::string_view bytes;
};

// Up to two parts; an unused part is empty and matches any head.
struct Signature {
  Part parts[2];
  const char* mime;
};

using namespace std::string_view_literals;

// Tried in order, first match wins: the specific "ftyp" brands stand before
// the plain "ftyp" entry.
const Signature kMagicSignatures[] = {
    {{{0, "\x89PNG\r\n\x1A\n"sv}}, "image/png"},
    {{{0, "\xFF\xD8\xFF"sv}}, "image/jpeg"},
    {{{0, "GIF87a"sv}}, "image/gif"},
    {{{0, "GIF89a"sv}}, "image/gif"},
    {{{0, "RIFF"sv}, {8, "WEBP"sv}}, "image/webp"},
    {{{0, "RIFF"sv}, {8, "WAVE"sv}}, "audio/wav"},
    {{{0, "%PDF-"sv}}, "application/pdf"},
    {{{0, "PK\x03\x04"sv}}, "application/zip"},
    {{{0, "PK\x05\x06"sv}}, "application/zip"},
    {{{0, "\x1F\x8B\x08"sv}}, "application/gzip"},
    {{{0, "\x28\xB5\x2F\xFD"sv}}, "application/zstd"},
    {{{0, "\xFD" "7zXZ\x00"sv}}, "application/x-xz"},
    {{{0, "7z\xBC\xAF\x27\x1C"sv}}, "application/x-7z-compressed"},
    {{{257, "ustar"sv}}, "application/x-tar"},
    {{{0, "SQLite format 3\x00"sv}}, "application/vnd.sqlite3"},
    {{{0, "\x7F" "ELF"sv}}, "application/x-executable"},
    {{{0, "\xCF\xFA\xED\xFE"sv}}, "application/x-mach-binary"},
    {{{0, "\xCA\xFE\xBA\xBE"sv}}, "application/x-mach-binary"},
    {{{0, "\x00" "asm"sv}}, "application/wasm"},
    {{{4, "ftypM4A "sv}}, "audio/mp4"},
    {{{4, "ftypqt  "sv}}, "video/quicktime"},
    {{{4, "ftypheic"sv}}, "image/heic"},
    {{{4, "ftypavif"sv}}, "image/avif"},
    {{{4, "ftyp"sv}}, "video/mp4"},
    {{{0, "OggS"sv}}, "application/ogg"},
    {{{0, "fLaC"sv}}, "audio/flac"},
    {{{0, "wOFF"sv}}, "font/woff"},
    {{{0, "wOF2"sv}}, "font/woff2"},
};
// Pins the table's length, so adding or removing an entry must also update this count.
static_assert(std::size(kMagicSignatures) == 28);

// Every part must fit inside the head and equal the bytes there. The size check runs before
// compare, so a part reaching past the end fails instead of throwing. An empty part at offset 0
// always passes.
bool matches(const Signature& sig, std::string_view head) {
  for (const Part& p : sig.parts) {
    if (p.offset + p.bytes.size() > head.size()) return false;
    if (head.compare(p.offset, p.bytes.size(), p.bytes) != 0) return false;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Whether the first element of the head, after an optional byte-order mark,
// whitespace, comments, processing instructions and declarations, is an
// "svg" element (any namespace prefix, exact case).
bool looks_like_svg(std::string_view head) {
  // Each loop pass strips one leading item. A head that runs out before an element name is found
  // counts as not SVG.
  std::string_view s = head;
  if (s.starts_with("\xEF\xBB\xBF"sv)) s.remove_prefix(3);
  for (;;) {
    if (s.empty()) return false;
    if (is_space(s[0])) {
      s.remove_prefix(1);
    } else if (s.starts_with("<!--")) {
      // At least three bytes must follow the opener, and the search starts after it. For example,
      // "<!---->" finds its closer at 4 and all seven bytes are removed.
      if (s.size() - 4 < 3) return false;
      size_t end = s.find("-->", 4);
      if (end == std::string_view::npos) return false;
      s.remove_prefix(end + 3);
    } else if (s.starts_with("<?") || s.starts_with("<!")) {
      // Processing instructions and declarations such as a DOCTYPE are skipped up to the first
      // '>', with no regard for quoting or nesting.
      size_t end = s.find('>');
      if (end == std::string_view::npos) return false;
      s.remove_prefix(end + 1);
    } else if (s.size() == 1) {
      return false;
    } else if (s[0] == '<') {
      std::string_view rest = s.substr(1);
      size_t end = rest.find_first_of(" \t\n\r/>");
      if (end == std::string_view::npos) return false;
      std::string_view name = rest.substr(0, end);
      // Only the part after the last colon is compared, so "<x:svg " matches and "<SVG>" does not.
      // A name that runs to the end of the head has already returned false.
      if (size_t colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
      return name == "svg";
    } else {
      return false;
    }
  }
}

}  // namespace

ContentSniffV1 sniff_head(std::string_view head) {
  // Longer input is cut to the limit that sniff_content reads, so both entry points judge the same
  // bytes.
  if (head.size() > SNIFF_HEAD_BYTES) head = head.substr(0, SNIFF_HEAD_BYTES);
  ContentSniffV1 out;
  out.kind = std::memchr(head.data(), 0, head.size()) != nullptr ? ContentKindV1::Binary : ContentKindV1::Text;
  for (const auto& sig : kMagicSignatures) {
    // The first matching signature wins whatever the kind, so binary and text heads alike can get
    // a table guess.
    if (matches(sig, head)) {
      out.mime_guess = sig.mime;
      return out;
    }
  }
  // The SVG check runs only for text heads that matched no signature.
  if (out.kind == ContentKindV1::Text && looks_like_svg(head)) out.mime_guess = "image/svg+xml";
  return out;
}

Result<ContentSniffV1, IoError> sniff_content(const std::string& path, const struct stat* looked_at) {
  auto fd = open_for_reading(path);
  if (!fd) return Err(std::move(fd).error());
  auto opened = fstat_fd(fd->get());
  if (!opened) return Err(std::move(opened).error());
  // Directories pass this check along with regular files. Any other kind of entry is refused
  // before reading.
  if (!S_ISREG(opened->st_mode) && !S_ISDIR(opened->st_mode)) return Err(not_regular());
  // When the caller passes the stat it acted on, finding a different file at open time fails the
  // sniff instead of describing the newcomer.
  if (looked_at != nullptr && !same_file(*looked_at, *opened)) {
    return Err(IoError::custom(IoErrorKind::Other, "another file took its name before it was opened"));
  }
  std::array<char, SNIFF_HEAD_BYTES> buf;
  // A short file yields fewer bytes than the buffer holds, and only the bytes actually read are
  // sniffed.
  auto n = read_full(fd->get(), buf.data(), buf.size());
  if (!n) return Err(std::move(n).error());
  return sniff_head(std::string_view(buf.data(), *n));
}

}  // namespace zorv::fs
