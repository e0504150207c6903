/*
 * Table-driven checks of the helpers behind gateway transfers: building a transfer URL from a
 * fixed base and a caller's path, the two request headers, the download cap read from the
 * environment, the safe file name taken from a path, and the message of each TransferError
 * variant. Each test walks its own table and compares outputs exactly, so the wording of every
 * message is pinned. The only state shared across tests is the static base URL and the environment
 * variable, which the cap test sets per case and unsets at the end.
 */
#include "transfer/legs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>

namespace zorv::transfer {
namespace {

// Parsed once, on first use, and shared by both URL tests; it has no path of its own, so every
// accepted case keeps this scheme, host and port and shows only the path the helper installs.
const Url& gateway_base() {
  static const Url base = *Url::parse("https://gw.example:8443");
  return base;
}

TEST(TransferUrl, AcceptedPathsReplaceTheBasePath) {
  struct Case {
    std::string path;
    std::string url;
  };
  // The fragment is dropped, dot segments are resolved ("/api/x/../y/./z" becomes "/api/y/z"), a
  // backslash becomes a slash, an existing escape stays even when malformed ("%zz"), and non-ASCII
  // bytes, a quote and braces are percent-encoded while "|" is kept.
  const Case cases[] = {
      {"/api/blobs/b1", "https://gw.example:8443/api/blobs/b1"},
      {"/api/blobs/b1#part", "https://gw.example:8443/api/blobs/b1"},
      {"/", "https://gw.example:8443/"},
      {"/a#frag with blank<>", "https://gw.example:8443/a"},
      // Installed as a URL parser installs a path.
      {"/api/x/../y/./z", "https://gw.example:8443/api/y/z"},
      {"/a\\b", "https://gw.example:8443/a/b"},
      {"/a%20b/%zz", "https://gw.example:8443/a%20b/%zz"},
      {"/caf\xC3\xA9", "https://gw.example:8443/caf%C3%A9"},
      {"/q\"{x}|", "https://gw.example:8443/q%22%7Bx%7D|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto url = build_transfer_url(gateway_base(), c.path);
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(*url, c.url);
  }
}

TEST(TransferUrl, RefusalsNameTheFirstRuleBroken) {
  constexpr std::string_view kProtocolRelative = "protocol-relative URLs are not allowed";
  constexpr std::string_view kInvalid = "not a valid URI reference";
  constexpr std::string_view kAuthority = "scheme or authority component not allowed";
  constexpr std::string_view kNotAbsolute = "path must start with '/'";
  constexpr std::string_view kQuery = "query component not allowed";
  struct Case {
    std::string path;
    std::string_view reason;
  };
  // The order of rules shows in the table: "//" followed by 70000 bytes is refused as
  // protocol-relative, although a 65535-byte "/…" path is refused as invalid, and "/a?b c" is
  // invalid before it counts as having a query.
  const Case cases[] = {
      {"//evil.example/api/blobs/x", kProtocolRelative},
      {"//", kProtocolRelative},
      {"//" + std::string(70000, 'a'), kProtocolRelative},
      {"", kInvalid},
      {"/" + std::string(65534, 'a'), kInvalid},
      {"/a b", kInvalid},
      {"/a\x01", kInvalid},
      {"/a\x7F", kInvalid},
      {"/a<b", kInvalid},
      {"/a`b", kInvalid},
      {"/a?b c", kInvalid},
      {"/a?b\"c", kInvalid},
      {"api/blobs/x", kInvalid},
      {"?a", kInvalid},
      {"http://", kInvalid},
      {"http://h/a b", kInvalid},
      {"h:1:2", kInvalid},
      {"https://evil.example/x", kAuthority},
      {"HTTP://evil.example", kAuthority},
      {"ftp://evil.example/x", kAuthority},
      {"evil.example", kAuthority},
      {"evil.example:8080", kAuthority},
      {"[::1]:80", kAuthority},
      {"a", kAuthority},
      {"*", kNotAbsolute},
      {"/a?", kQuery},
      {"/a?x=1", kQuery},
      {"/?", kQuery},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    auto url = build_transfer_url(gateway_base(), c.path);
    ASSERT_FALSE(url.ok()) << *url;
    // Every refusal must be the InvalidUrl alternative, carrying the caller's text unchanged as
    // its url.
    const auto* e = url.error().get_if<TransferError::InvalidUrl>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->reason, c.reason);
    EXPECT_EQ(e->url, c.path);
  }
  // The message quotes the text as given, fragment and all.
  EXPECT_EQ(build_transfer_url(gateway_base(), "/x?y#f").error().message(),
            "Rejected transfer URL '/x?y#f': query component not allowed");
}

TEST(TransferHeaders, BearerThenInstanceIdAndTheByteRule) {
  struct Case {
    std::string token;
    std::string instance;
    bool ok;
  };
  // A tab and UTF-8 bytes pass; CR, LF, DEL and NUL in either value fail, all with one fixed
  // message. An empty instance id is still sent as a header.
  const Case cases[] = {
      {"t0k", "inst-1", true},
      {"t0k", "", true},
      {"a\tb", "i", true},
      {"\xC3\xBC\xC3\xAF", "i\xC3\xA9", true},
      {"a\nb", "i", false},
      {"a\rb", "i", false},
      {"t", "i\x7F", false},
      {"t", std::string("i\0", 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token + "|" + c.instance);
    auto headers = build_headers(c.token, c.instance);
    ASSERT_EQ(headers.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(headers.error().message(), "Invalid header value: failed to parse header value");
      continue;
    }
    // Order matters: the bearer header always comes first and the instance header second.
    ASSERT_EQ(headers->size(), 2u);
    EXPECT_EQ((*headers)[0].name, "Authorization");
    EXPECT_EQ((*headers)[0].value, "Bearer " + c.token);
    EXPECT_EQ((*headers)[1].name, "fly-force-instance-id");
    EXPECT_EQ((*headers)[1].value, c.instance);
  }
}

TEST(TransferDownloadCap, ReadFromTheEnvironmentOnEveryCall) {
  constexpr uint64_t kDefault = 1073741824;
  struct Case {
    const char* value;  // nullptr: unset
    uint64_t cap;
  };
  // The default is 1073741824, that is 1024 × 1024 × 1024. Only digits with at most one leading
  // "+" are taken, with no spaces or exponent, and the value must fit in 64 bits:
  // 18446744073709551615 is kept, one more falls back. Zero also falls back rather than allowing
  // nothing.
  const Case cases[] = {
      {nullptr, kDefault},
      {"2048", 2048},
      {"+2048", 2048},
      {"18446744073709551615", 18446744073709551615ull},
      {"0", kDefault},
      {"-5", kDefault},
      {"+", kDefault},
      {"", kDefault},
      {" 2048", kDefault},
      {"2048 ", kDefault},
      {"1e6", kDefault},
      {"++5", kDefault},
      {"18446744073709551616", kDefault},
      {"\xFF" "12", kDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // Overwriting the variable before each call and reading it straight back is what shows the cap
    // is not cached between calls; the unset after the loop keeps the value from reaching later
    // tests in the process.
    if (c.value) {
      ::setenv("ZORV_TOOLBOX_MAX_DOWNLOAD_BYTES", c.value, 1);
    } else {
      ::unsetenv("ZORV_TOOLBOX_MAX_DOWNLOAD_BYTES");
    }
    EXPECT_EQ(max_download_bytes(), c.cap);
  }
  ::unsetenv("ZORV_TOOLBOX_MAX_DOWNLOAD_BYTES");
}

// Both "/" and "\" split the path; when the last piece is empty, "." or "..", the name falls back
// to "file".
TEST(TransferSafeBasename, LastPieceOrFile) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"reports/q3.pdf", "q3.pdf"}, {"C:\\docs\\a.txt", "a.txt"}, {"x\\y/c", "c"}, {"../x", "x"},
      {"a/b/c.txt", "c.txt"},       {".hidden", ".hidden"},      {"", "file"},     {"/", "file"},
      {"dir/", "file"},             {".", "file"},               {"..", "file"},   {"a/..", "file"},
      {"a\\.", "file"},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(safe_basename(name), expected);
  }
}

TEST(TransferError, MessagesOfEveryVariant) {
  using E = TransferError;
  const fs::IoError enoent = fs::IoError::from_errno(ENOENT);
  // Texts that are not valid UTF-8 come out with each bad sequence replaced by EF BF BD, the
  // replacement character. The status phrase is the standard reason phrase, and a code without
  // one, such as 599, gets "<unknown status code>". Errno texts end in "(os error N)".
  const std::pair<TransferError, std::string> cases[] = {
      {E::InvalidUrl{"/x?", "query component not allowed"}, "Rejected transfer URL '/x?': query component not allowed"},
      {E::InvalidHeader{}, "Invalid header value: failed to parse header value"},
      {E::OpenFailed{"/a/b", enoent}, "Failed to open '/a/b': No such file or directory (os error 2)"},
      {E::CreateFailed{"/a/\xFF", enoent}, "Failed to create '/a/\xEF\xBF\xBD': No such file or directory (os error 2)"},
      {E::CreateDirsFailed{"/a", fs::IoError::from_errno(EACCES)},
       "Failed to create directories for '/a': Permission denied (os error 13)"},
      {E::WriteFailed{"/a", fs::IoError::from_errno(ENOSPC)},
       "Failed to write to '/a': No space left on device (os error 28)"},
      {E::Http{http::Error{"GET http://h/x: Couldn't connect to server"}},
       "HTTP request failed: GET http://h/x: Couldn't connect to server"},
      {E::HttpStatus{"Download", 404, "no such blob"}, "Download failed with status 404 Not Found: no such blob"},
      {E::HttpStatus{"Upload", 413, ""}, "Upload failed with status 413 Payload Too Large: "},
      {E::HttpStatus{"Upload", 203, "x"}, "Upload failed with status 203 Non Authoritative Information: x"},
      {E::HttpStatus{"Download", 599, "x"}, "Download failed with status 599 <unknown status code>: x"},
      // A body, a client text or an error's own text in another charset
      // comes out as UTF-8.
      {E::HttpStatus{"Upload", 403, "Zugriff f\xFCr Sie verweigert"},
       "Upload failed with status 403 Forbidden: Zugriff f\xEF\xBF\xBDr Sie verweigert"},
      {E::Http{http::Error{"GET http://h/x: \xE2\x82"}}, "HTTP request failed: GET http://h/x: \xEF\xBF\xBD"},
      {E::TarExtract{fs::IoError::custom(fs::IoErrorKind::Other, "outside /d/\xFF")},
       "Failed to extract tar archive: outside /d/\xEF\xBF\xBD"},
      {E::Credential{credentials::CredentialError::fetch("boom")}, "no gateway credential: credential fetch failed: boom"},
      {E::DownloadTooLarge{10, 12}, "Download exceeded 10-byte cap (read at least 12 bytes)"},
      {E::BundleTooLarge{300, 200}, "Sync bundle 300 bytes exceeds upload cap of 200 bytes"},
      {E::SourceNotFound{"/src"}, "Source path not found: /src"},
      {E::WalkFailed{"/w", enoent}, "Failed to walk '/w': No such file or directory (os error 2)"},
      {E::ManifestParse{"missing field `rel` at line 1 column 20"},
       "Failed to parse sync manifest: missing field `rel` at line 1 column 20"},
      {E::MissingMeta{}, "Sync bundle missing control metadata"},
      {E::BundleTruncated{"member a.txt"}, "Sync bundle truncated: member a.txt"},
      {E::TarBuild{enoent}, "Failed to build tar archive: No such file or directory (os error 2)"},
      {E::TarExtract{enoent}, "Failed to extract tar archive: No such file or directory (os error 2)"},
      {E::TaskPanicked{"task 3 panicked"}, "Background task panicked: task 3 panicked"},
      {E::Cancelled{}, "sync was cancelled"},
      {E::CancelledDuringApply{},
       "sync was cancelled while the bundle was being applied; the destination tree may be partially updated"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.message(), text);
  }
  // http_status gives the code carried by an HttpStatus error and 0 for a variant that carries
  // none.
  EXPECT_EQ(TransferError(E::HttpStatus{"Download", 401, ""}).http_status(), 401);
  EXPECT_EQ(TransferError(E::Cancelled{}).http_status(), 0);
}

}  // namespace
}  // namespace zorv::transfer
