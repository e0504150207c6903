// Content sniffing: the null-byte heuristic, the signature table and the
// SVG check.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fs/sniff.hpp"
#include "test_support.hpp"

namespace zorv::fs {
namespace {

namespace sfs = std::filesystem;
using nlohmann::json;
using namespace std::string_literals;

// Both sides are compared as dumped JSON text. nlohmann's objects keep their keys sorted, so kind
// comes before mime_guess on each side.
std::string show(const ContentSniffV1& s) { return wire::encode(s).dump(); }

// A null mime gives a JSON null mime_guess, which is how the encoder shows that no format matched.
std::string expect(const char* kind, const char* mime) {
  json j{{"kind", kind}, {"mime_guess", mime ? json(mime) : json()}};
  return j.dump();
}

// Grows head to size with fill and never shortens it. padded("file.txt", 257) is 257 bytes long,
// so text appended after it starts at offset 257.
std::string padded(std::string head, size_t size, char fill = 'a') {
  head.resize(std::max(head.size(), size), fill);
  return head;
}

// One sniff case: what labels the trace, head holds the bytes sniffed, and kind and mime give the
// expected verdict, with a null mime meaning no guess.
struct HeadCase {
  const char* what;
  std::string head;
  const char* kind;
  const char* mime;
};

TEST(FsSniffSignatures, FirstMatchingEntryWins) {
  // ustar at offset 257 is recognised as tar, but one byte earlier it is not. Both heads are text
  // because the padding adds no zero byte.
  const std::string tar_text = padded(padded("file.txt", 257) + "ustar", 300);
  const std::string tar_at_256 = padded(padded("file.txt", 256) + "ustar", 300);
  // Literals with the s suffix keep their embedded zero bytes, while plain literals end at the
  // first one, and that decides each case's kind. Kind and mime are decided separately, so a
  // signature without a zero byte is text with a mime guess.
  const HeadCase cases[] = {
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "binary", "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "binary", "image/jpeg"},
      {"gif87a", "GIF87a\x01\x00"s, "binary", "image/gif"},
      {"gif89a without zero", "GIF89a!!", "text", "image/gif"},
      {"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "binary", "image/webp"},
      {"wav", "RIFF\x10\0\0\0WAVEfmt "s, "binary", "audio/wav"},
      {"riff of another kind", "RIFF\x10\0\0\0AVI LIST"s, "binary", nullptr},
      {"riff too short for its second part", "RIFF\x10\0\0\0WEB"s, "binary", nullptr},
      {"pdf without zero is text", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n", "text", "application/pdf"},
      {"zip", "PK\x03\x04\x14\0"s, "binary", "application/zip"},
      {"empty zip", "PK\x05\x06\0\0"s, "binary", "application/zip"},
      {"gzip", "\x1F\x8B\x08\0"s, "binary", "application/gzip"},
      {"zstd", "\x28\xB5\x2F\xFD\x04", "text", "application/zstd"},
      {"xz", "\xFD" "7zXZ\0\0\x04"s, "binary", "application/x-xz"},
      {"7z", "7z\xBC\xAF\x27\x1C\0\x04"s, "binary", "application/x-7z-compressed"},
      {"tar text", tar_text, "text", "application/x-tar"},
      {"ustar one byte early", tar_at_256, "text", nullptr},
      {"ustar cut by the head end", padded("x", 257) + "usta", "text", nullptr},
      {"sqlite", "SQLite format 3\0\x10\0"s, "binary", "application/vnd.sqlite3"},
      {"sqlite without its zero", "SQLite format 3 and more", "text", nullptr},
      {"elf", "\x7F" "ELF\x02\x01\x01\0"s, "binary", "application/x-executable"},
      {"mach-o 64", "\xCF\xFA\xED\xFE\x07\0"s, "binary", "application/x-mach-binary"},
      {"mach-o fat", "\xCA\xFE\xBA\xBE\0\0"s, "binary", "application/x-mach-binary"},
      {"wasm", "\0asm\x01\0\0\0"s, "binary", "application/wasm"},
      {"m4a", "\0\0\0\x20" "ftypM4A \0"s, "binary", "audio/mp4"},
      {"quicktime", "\0\0\0\x14" "ftypqt  \0"s, "binary", "video/quicktime"},
      {"heic", "\0\0\0\x18" "ftypheic"s, "binary", "image/heic"},
      {"avif", "\0\0\0\x1C" "ftypavif"s, "binary", "image/avif"},
      {"another brand is mp4", "\0\0\0\x18" "ftypisom"s, "binary", "video/mp4"},
      {"ftyp in text", "abcdftypmp42", "text", "video/mp4"},
      {"ogg", "OggS\0\x02"s, "binary", "application/ogg"},
      {"flac", "fLaC\0\0\0\x22"s, "binary", "audio/flac"},
      {"woff", "wOFF\0\x01\0\0"s, "binary", "font/woff"},
      {"woff2", "wOF2\0\x01\0\0"s, "binary", "font/woff2"},
      {"utf-16 text", "\xFF\xFEh\0i\0"s, "binary", nullptr},
      {"plain text", "hello\nworld\n", "text", nullptr},
      {"empty", "", "text", nullptr},
      {"zero past the head", padded("plain", 8192) + "\0"s, "text", nullptr},
      {"zero at the head's last byte", padded("plain", 8191) + "\0"s, "binary", nullptr},
  };
  // The last two cases bound the head at 8192 bytes: a zero at index 8191 makes it binary, while
  // one at index 8192 is never read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(show(sniff_head(c.head)), expect(c.kind, c.mime));
  }
}

TEST(FsSniffSvg, DecidesOnTheFirstElement) {
  // The name runs past the 8192-byte head and the comment never closes within it, so neither case
  // reaches a decision and both give no guess.
  const std::string unfinished_name = "<" + std::string(8200, 's');
  const std::string unclosed_comment = "<!-- " + std::string(9000, '-');
  // The check runs only on text heads that no signature matched. It passes over a byte-order mark,
  // declarations, a doctype, comments and whitespace, then needs the first element's name to be
  // exactly lower-case svg, optionally after prefixes such as a:b:.
  const HeadCase cases[] = {
      {"bare", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "text", "image/svg+xml"},
      {"prolog, comment, prefix",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- drawn by hand -->\r\n\t\f<a:b:svg>", "text", "image/svg+xml"},
      {"doctype", "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\">\n<svg>", "text", "image/svg+xml"},
      {"self-closing", "<svg/>", "text", "image/svg+xml"},
      {"name ended by a line feed", "<svg\nwidth=\"1\">", "text", "image/svg+xml"},
      {"empty comment", "<!---->  <svg>", "text", "image/svg+xml"},
      {"capitals", "<?xml version=\"1.0\"?><SVG>", "text", nullptr},
      {"html root", "<!doctype html><html><svg></svg></html>", "text", nullptr},
      {"prefix only", "<svg:>", "text", nullptr},
      {"form feed does not end the name", "<svg\fx>", "text", nullptr},
      {"text before the root", "x<svg>", "text", nullptr},
      {"lone <", "  <", "text", nullptr},
      {"comment too short to close", "<!-->", "text", nullptr},
      {"comment never closed", unclosed_comment + "<svg>", "text", nullptr},
      {"name still open at the head's end", unfinished_name, "text", nullptr},
      {"declaration never closed", "<?xml version=\"1.0\"", "text", nullptr},
      {"binary heads are not checked", "<svg>\0"s, "binary", nullptr},
      {"a signature comes first", padded("<svg>", 257, ' ') + "ustar", "text", "application/x-tar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(show(sniff_head(c.head)), expect(c.kind, c.mime));
  }
}

using FsSniffFiles = zorv::testing::ScratchDir;

TEST_F(FsSniffFiles, ReadsOnlyTheHeadOfTheFile) {
  // Three zero bytes follow the first 8192, so the text verdict shows only the head was read. That
  // head, <svg> padded with spaces, is guessed as SVG.
  auto big = sniff_content(put("big.txt", padded("<svg>", 8192, ' ') + "\0\0\0"s));
  ASSERT_TRUE(big) << big.error().to_string();
  EXPECT_EQ(show(*big), expect("text", "image/svg+xml"));

  // The .txt name has no effect: the content decides.
  auto png = sniff_content(put("a.txt", "\x89PNG\r\n\x1A\n\0\0"s));
  ASSERT_TRUE(png);
  EXPECT_EQ(show(*png), expect("binary", "image/png"));

  auto empty = sniff_content(put("empty", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(show(*empty), expect("text", nullptr));
}

TEST_F(FsSniffFiles, ErrorsComeBackWithoutContext) {
  auto missing = sniff_content(root_ + "/missing");
  ASSERT_FALSE(missing);
  // The error carries only the OS message, with no path or operation text added.
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");

  auto dir = sniff_content(root_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().to_string(), "Is a directory (os error 21)");

  // Mode 0600 makes the file unreadable to other users. The sniff then runs as an unprivileged
  // user, and the test is skipped if none exists.
  const std::string secret = put("secret", "x");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const auto text = zorv::testing::as_nobody([&] {
    auto r = sniff_content(secret);
    return r ? std::string("sniffed") : r.error().to_string();
  });
  if (!text) GTEST_SKIP() << zorv::testing::kNoUnprivilegedUser;
  EXPECT_EQ(*text, "Permission denied (os error 13)");
}

TEST(FsSniffSchema, SharedDefinitions) {
  // The schema requires only kind. mime_guess is a nullable string, and kind refers to a shared
  // two-value enum definition.
  const json s = wire::root_schema<ContentSniffV1>();
  EXPECT_EQ(s["title"], "ContentSniffV1");
  EXPECT_EQ(s["required"], json::array({"kind"}));
  EXPECT_EQ(s["description"],
            "A content sniff's classification — shared vocabulary between\n"
            "`fs.stat` v3's `sniff` and the facts `fs.read` v3's `binary`\nrefusal carries.");
  EXPECT_EQ(s["properties"]["kind"],
            json::parse(R"({"$ref":"#/$defs/ContentKindV1","description":
              "The null-byte heuristic's verdict — `binary` gates the utf-8\nview."})"));
  EXPECT_EQ(s["properties"]["mime_guess"],
            json::parse(R"({"type":["string","null"],"description":
              "Magic-signature identification, when a known format matched."})"));
  EXPECT_EQ(s["$defs"]["ContentKindV1"],
            json::parse(R"({"type":"string","enum":["text","binary"],"description":
              "The null-byte heuristic's verdict — `binary` is what gates the\nutf-8 view (`fs.read` v3 refuses it unless forced)."})"));
}

}  // namespace
}  // namespace zorv::fs
