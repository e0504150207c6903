/*
 * Decides, from proxy variables read once into a ProxyEnv, whether a request's URL goes through a
 * proxy and which one. proxy_for_url parses the URL with curl's URL API, picks the variable for
 * its scheme with all_proxy as fallback, then lets no_proxy_matches veto it. That check splits the
 * no_proxy list and tests each entry against the host, as a domain suffix, an exact IP address or
 * a CIDR block.
 */
#include "http/proxy.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace zorv::http {

namespace {

// Only ASCII letters change, whatever the locale, so host names compare byte for byte.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only a matching pair is removed: "[::1" stays as it is.
std::string_view strip_brackets(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

// An IP literal as its family and network-order bytes.
struct Ip {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  size_t size() const { return family == AF_INET ? 4 : 16; }
};

std::optional<Ip> parse_ip(std::string_view text) {
  std::string s(text);
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

// Compares whole bytes, then the top bits of the last partial one: with bits 20, bytes 0 and 1
// compare in full and byte 2 under mask 0xF0.
bool prefix_equal(const Ip& a, const Ip& b, unsigned bits) {
  for (size_t i = 0; i < a.size() && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const unsigned mask = (0xFFu << (8 - take)) & 0xFFu;
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// A CIDR entry only matches an IP host of the same family, with 1 to 3 digits of length no larger
// than 32 or 128 bits.
bool entry_matches(std::string_view entry, const std::string& host, const std::optional<Ip>& host_ip) {
  if (const size_t slash = entry.find('/'); slash != std::string_view::npos) {
    if (!host_ip) return false;
    const auto net = parse_ip(strip_brackets(entry.substr(0, slash)));
    const std::string_view len_text = entry.substr(slash + 1);
    if (!net || net->family != host_ip->family || len_text.empty() || len_text.size() > 3) return false;
    unsigned bits = 0;
    for (char c : len_text) {
      if (c < '0' || c > '9') return false;
      bits = bits * 10 + static_cast<unsigned>(c - '0');
    }
    if (bits > net->size() * 8) return false;
    return prefix_equal(*net, *host_ip, bits);
  }
  entry = strip_brackets(entry);
  // An IP host matches only an identical address literal, never a domain suffix.
  if (host_ip) {
    const auto ip = parse_ip(entry);
    return ip && ip->family == host_ip->family &&
           std::memcmp(ip->bytes.data(), host_ip->bytes.data(), ip->size()) == 0;
  }
  // After "*." or "." is removed, "example.com" covers "a.example.com" but not "badexample.com",
  // because a dot must precede the suffix.
  if (entry.starts_with("*."))
    entry.remove_prefix(2);
  else if (entry.starts_with("."))
    entry.remove_prefix(1);
  if (entry.ends_with(".")) entry.remove_suffix(1);
  if (entry.empty()) return false;
  if (host == entry) return true;
  return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

// The lower-case name is tried first; an empty value falls through to the upper-case one, and both
// empty gives "".
ProxyEnv ProxyEnv::read(const std::function<std::optional<std::string>(const char*)>& lookup) {
  const auto pick = [&](const char* lower_name, const char* upper_name) -> std::string {
    for (const char* name : {lower_name, upper_name}) {
      if (auto v = lookup(name); v && !v->empty()) return *v;
    }
    return {};
  };
  ProxyEnv env;
  env.https_proxy = pick("https_proxy", "HTTPS_PROXY");
  env.http_proxy = pick("http_proxy", "HTTP_PROXY");
  env.all_proxy = pick("all_proxy", "ALL_PROXY");
  env.no_proxy = pick("no_proxy", "NO_PROXY");
  return env;
}

ProxyEnv ProxyEnv::from_environment() {
  return read([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

// Host and list are lowered, so matching ignores case; "a.com." and "a.com" are the same host.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host_in) {
  std::string host = lower(strip_brackets(host_in));
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  const auto host_ip = parse_ip(host);
  const std::string list = lower(no_proxy);
  size_t pos = 0;
  while (pos < list.size()) {
    const size_t end = list.find_first_of(", \t", pos);
    const std::string_view entry =
        std::string_view(list).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (entry == "*") return true;
    // Runs of separators such as ", " yield empty entries, which are skipped.
    if (!entry.empty() && entry_matches(entry, host, host_ip)) return true;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return false;
}

// A URL curl cannot parse gives "", so the request goes direct.
std::string proxy_for_url(const ProxyEnv& env, std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return {};
  const std::string url_s(url);
  if (curl_url_set(u.get(), CURLUPART_URL, url_s.c_str(), 0) != CURLUE_OK) return {};
  const auto part = [&](CURLUPart which) -> std::string {
    char* p = nullptr;
    if (curl_url_get(u.get(), which, &p, 0) != CURLUE_OK || p == nullptr) return {};
    std::string s(p);
    curl_free(p);
    return s;
  };
  const std::string scheme = lower(part(CURLUPART_SCHEME));
  const std::string host = part(CURLUPART_HOST);

  std::string proxy;
  if (scheme == "https")
    proxy = env.https_proxy;
  else if (scheme == "http")
    proxy = env.http_proxy;
  // A scheme other than http or https, or one whose variable is empty, uses all_proxy.
  if (proxy.empty()) proxy = env.all_proxy;
  if (proxy.empty() || no_proxy_matches(env.no_proxy, host)) return {};
  return proxy;
}

}  // namespace zorv::http
