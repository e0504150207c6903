// The decoders of addresses and of the sync's records. The input is cut at
// NULs into: a gateway URL, a leg path, a token, an instance id, a count, a
// manifest and a control record (the whole input is also read as a URL).
//
// What must hold: a URL read back from its own serialisation is the same
// URL; the gateway's HTTP origin and every leg URL built on it name the
// gateway's scheme, host and port and nothing else; headers are refused
// exactly when a value could break the request; a count reads back from its
// decimal form; a file name from the gateway is one safe piece; a manifest
// or a control record that decodes, written again, decodes to the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "text/text.hpp"
#include "transfer/bundle/manifest.hpp"
#include "transfer/legs.hpp"
#include "url/url.hpp"

namespace {

using zorv::Url;

constexpr std::string_view kTarget = "url_manifest_fuzz";

[[noreturn]] void fail(std::string_view what, std::string_view detail) { zorv::fuzz::fail(kTarget, what, detail); }

bool same_url(const Url& a, const Url& b) {
  return a.scheme() == b.scheme() && a.username() == b.username() && a.password() == b.password() &&
         a.host() == b.host() && a.port() == b.port() && a.path() == b.path() && a.query() == b.query() &&
         a.fragment() == b.fragment() && a.href() == b.href();
}

// A URL that parses must parse again from its href to the same thing.
void check_url(std::string_view input) {
  auto url = Url::parse(input);
  if (!url) return;
  if (url->scheme().empty() || !url->href().starts_with(url->scheme() + ":")) {
    fail("href does not start with the scheme", std::string(input) + "\n" + url->href());
  }
  auto again = Url::parse(url->href());
  if (!again) fail("an href does not parse", std::string(input) + "\n" + url->href() + "\n" + again.error());
  if (!same_url(*url, *again)) fail("an href parses to another URL", std::string(input) + "\n" + url->href() + "\n" + again->href());
}

void check_legs(std::string_view gateway, std::string_view leg_path) {
  static const Url kFallback = *Url::parse("https://gateway.test:8443/");
  Url base = kFallback;
  if (auto gw = Url::parse(gateway)) {
    if (auto b = zorv::base_url(*gw)) {
      if ((b->scheme() != "http" && b->scheme() != "https") || b->path() != "/" || b->query() || b->fragment() ||
          !b->username().empty() || !b->password().empty() || b->host() != gw->host()) {
        fail("the HTTP origin of a gateway URL is more than its origin", std::string(gateway) + "\n" + b->href());
      }
      base = *b;
    }
  }
  auto leg = zorv::transfer::build_transfer_url(base, leg_path);
  if (!leg) {
    // The refusal quotes the text as given, shown lossily where it is not
    // UTF-8.
    if (leg.error().message().find(zorv::text::lossy_utf8(leg_path)) == std::string::npos) {
      fail("a refused leg path is not quoted whole", std::string(leg_path) + "\n" + leg.error().message());
    }
    return;
  }
  auto url = Url::parse(*leg);
  if (!url) fail("a leg URL does not parse", *leg);
  if (url->scheme() != base.scheme() || url->host() != base.host() || url->port() != base.port() ||
      !url->username().empty() || !url->password().empty() || url->query() || url->fragment()) {
    fail("a leg URL leaves the gateway's origin", base.href() + "\n" + std::string(leg_path) + "\n" + *leg);
  }
  if (url->href() != *leg) fail("a leg URL is not in its serialised form", *leg);
}

bool header_safe(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

void check_headers(std::string_view token, std::string_view instance) {
  auto headers = zorv::transfer::build_headers(token, instance);
  const bool safe = header_safe(token) && header_safe(instance);
  if (headers.ok() != safe) fail("headers accepted or refused against their bytes", std::string(token) + "\n" + std::string(instance));
  if (headers && ((*headers)[0].value != "Bearer " + std::string(token) || (*headers)[1].value != instance)) {
    fail("header values changed", std::string(token) + "\n" + std::string(instance));
  }
}

void check_count(std::string_view text) {
  using zorv::transfer::parse_count;
  if (auto n = parse_count(text)) {
    const std::string decimal = std::to_string(*n);
    if (parse_count(decimal) != n || parse_count("+" + decimal) != n) fail("a count does not read back", text);
  }
  // The download cap comes from the environment through the same reading.
  const std::string value(text);
  if (value.find('\0') == std::string::npos) {
    setenv("ZORV_TOOLBOX_MAX_DOWNLOAD_BYTES", value.c_str(), 1);
    const uint64_t cap = zorv::transfer::max_download_bytes();
    unsetenv("ZORV_TOOLBOX_MAX_DOWNLOAD_BYTES");
    if (cap == 0) fail("a download cap of 0", text);
    if (auto n = parse_count(text); n && *n > 0 && cap != *n) {
      // Only text that is not UTF-8 may fall back to the default.
      if (cap != zorv::transfer::kDefaultMaxDownloadBytes) fail("the download cap is not the count", text);
    }
  }

  const std::string_view base = zorv::transfer::safe_basename(text);
  if (base.empty() || base == "." || base == ".." || base.find_first_of("/\\") != std::string_view::npos ||
      (base != "file" && !text.ends_with(base))) {
    fail("an unsafe file name from the gateway", std::string(text) + "\n" + std::string(base));
  }
}

void check_manifest(std::string_view text) {
  using namespace zorv::transfer;
  auto parsed = parse_manifest(text);
  if (!parsed) {
    (void)parsed.error().text();
    return;
  }
  std::vector<zorv::tree::WalkEntry> entries;
  for (const auto& [rel, stamp] : *parsed) entries.push_back({rel, rel, stamp.size, stamp.mtime});
  const std::string written = manifest_text(entries);
  auto again = parse_manifest(written);
  if (!again) fail("a written manifest does not parse", written + "\n" + again.error().text());
  if (again->size() != parsed->size()) fail("a written manifest reads back with other files", written);
  for (const auto& [rel, stamp] : *parsed) {
    auto it = again->find(rel);
    if (it == again->end() || it->second.size != stamp.size || it->second.mtime != stamp.mtime) {
      fail("a written manifest reads back differently", rel + "\n" + written);
    }
  }
}

void check_meta(std::string_view text) {
  using namespace zorv::transfer;
  auto meta = parse_meta(text);
  if (!meta) {
    (void)meta.error().text();
    return;
  }
  const std::string written = meta_text(*meta);
  auto again = parse_meta(written);
  if (!again) fail("a written control record does not parse", written + "\n" + again.error().text());
  if (again->single_file != meta->single_file || again->deletions != meta->deletions ||
      again->entry_count != meta->entry_count) {
    fail("a written control record reads back differently", std::string(text) + "\n" + written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = zorv::fuzz::as_text(data, size);
  const auto f = zorv::fuzz::split_fields(input, 7);
  check_url(input);
  check_url(f[0]);
  check_legs(f[0], f[1]);
  check_headers(f[2], f[3]);
  check_count(f[4]);
  check_manifest(f[5]);
  check_meta(f[6]);
  return 0;
}
