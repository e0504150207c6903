#include "url/url.hpp"

#include <array>
#include <cstddef>
#include <vector>

// Boost.URL is used header-only: this is the one translation unit that
// compiles its sources.
#include <boost/url/src.hpp>

// Boost.URL reads RFC 3986, which refuses much that browsers accept and
// normalise (spaces, "|", "%zz", "\" as a separator, "0x7f.1", bare "http:h").
// So the components are split here the way the WHATWG parser splits an
// absolute URL, and Boost.URL supplies the IPv6 grammar, the scheme table
// with its default ports, and the percent-encoder.

namespace zorv {
namespace {

namespace bu = boost::urls;
namespace gr = boost::urls::grammar;

// What each component leaves unencoded; every byte outside printable ASCII
// is encoded everywhere. '%' is never encoded (an existing escape stays, and
// so does a stray '%'), but Boost's encoder insists on encoding it, so
// encode() below steps around it.
constexpr gr::lut_chars kPrintable =
    gr::lut_chars([](char c) { return c >= 0x20 && c <= 0x7E; }) - '%';
constexpr gr::lut_chars kOpaqueKeep = kPrintable;
constexpr gr::lut_chars kFragmentKeep = kPrintable - " \"<>`";
constexpr gr::lut_chars kQueryKeep = kPrintable - " \"#<>";
constexpr gr::lut_chars kSpecialQueryKeep = kQueryKeep - '\'';
constexpr gr::lut_chars kPathKeep = kQueryKeep - "?`{}";
constexpr gr::lut_chars kUserinfoKeep = kPathKeep - "/:;=@[\\]^|";

std::string encode(std::string_view s, const gr::lut_chars& keep) {
  std::string out;
  for (;;) {
    std::size_t pct = s.find('%');
    out += bu::encode(bu::string_view(s.substr(0, pct)), keep);
    if (pct == std::string_view::npos) return out;
    out += '%';
    s.remove_prefix(pct + 1);
  }
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && gr::hexdig_value(s[i + 1]) >= 0 &&
        gr::hexdig_value(s[i + 2]) >= 0) {
      out += static_cast<char>(gr::hexdig_value(s[i + 1]) * 16 + gr::hexdig_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Characters no host may contain; a domain also refuses controls and '%'
// (the latter only after percent-decoding).
bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// "0x1F", "017" and "31" are all 31. Values past 2^32 only need to stay too
// large, so they saturate instead of overflowing.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : s) {
    int d = radix == 16 ? gr::hexdig_value(c) : (is_digit(c) ? c - '0' : -1);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    value = value >= kCap ? kCap : value * radix + static_cast<unsigned>(d);
  }
  return value;
}

// Whether the last label (ignoring one trailing dot) is numeric, which makes
// the whole host an IPv4 address or an error.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  bool all_digits = !last.empty();
  for (char c : last) all_digits = all_digits && is_digit(c);
  return all_digits || ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  std::uint64_t address = numbers.back();
  if (address >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
    address += numbers[i] << (8 * (3 - i));
  }
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Lower-case hex pieces without leading zeros, the first longest run of two
// or more zero pieces as "::", never a dotted IPv4 tail.
std::string serialise_ipv6(const bu::ipv6_address::bytes_type& bytes) {
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] * 256u + bytes[2 * i + 1];
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string piece;
    unsigned v = pieces[i];
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

Result<std::string, std::string> parse_host(std::string_view s, bool special) {
  if (!s.empty() && s.front() == '[') {
    if (s.size() < 2 || s.back() != ']') return Err(std::string("invalid IPv6 address"));
    auto address = bu::parse_ipv6_address(bu::string_view(s.substr(1, s.size() - 2)));
    if (!address) return Err(std::string("invalid IPv6 address"));
    return "[" + serialise_ipv6(address->to_bytes()) + "]";
  }
  if (!special) {
    for (char c : s) {
      if (forbidden_host_char(static_cast<unsigned char>(c))) {
        return Err(std::string("invalid domain character"));
      }
    }
    return encode(s, kOpaqueKeep);
  }
  std::string domain = percent_decode(s);
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return Err(std::string("invalid international domain name"));
    }
    c = lower(c);
  }
  for (char c : domain) {
    if (forbidden_domain_char(static_cast<unsigned char>(c))) {
      return Err(std::string("invalid domain character"));
    }
  }
  // A punycode label is an international name in disguise: whether node
  // accepts it depends on decoding it, which we don't do.
  for (std::string_view label : split(domain, '.')) {
    if (label.starts_with("xn--")) return Err(std::string("invalid international domain name"));
  }
  if (ends_in_number(domain)) {
    auto ipv4 = parse_ipv4(domain);
    if (!ipv4) return Err(std::string("invalid IPv4 address"));
    return *std::move(ipv4);
  }
  return domain;
}

bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

bool Url::is_special() const {
  switch (bu::string_to_scheme(bu::string_view(scheme_))) {
    case bu::scheme::ftp:
    case bu::scheme::http:
    case bu::scheme::https:
    case bu::scheme::ws:
    case bu::scheme::wss:
      return true;
    default:
      return false;
  }
}

Result<Url, std::string> Url::parse(std::string_view raw) {
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!raw.empty() && c0_or_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && c0_or_space(raw.back())) raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  std::size_t colon = 0;
  if (!input.empty() && is_alpha(input[0])) {
    colon = 1;
    while (colon < input.size() && (is_alpha(input[colon]) || is_digit(input[colon]) ||
                                    input[colon] == '+' || input[colon] == '-' ||
                                    input[colon] == '.')) {
      ++colon;
    }
  }
  if (colon == 0 || colon == input.size() || input[colon] != ':') {
    return Err(std::string("relative URL without a base"));
  }

  Url url;
  for (std::size_t i = 0; i < colon; ++i) url.scheme_ += lower(input[i]);
  auto known = bu::string_to_scheme(bu::string_view(url.scheme_));
  if (known == bu::scheme::file) return Err(std::string("file URLs are not supported"));
  const bool special = url.is_special();
  auto is_separator = [special](char c) { return c == '/' || (special && c == '\\'); };

  std::string_view rest = std::string_view(input).substr(colon + 1);
  bool has_authority = false;
  if (special) {
    // Any run of slashes, even none, leads to the authority.
    while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = rest.find_first_of(special ? "/\\?#" : "/?#");
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(authority.size());

    // The last '@' ends the userinfo; earlier ones belong to it.
    std::string_view host_port = authority;
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      host_port = authority.substr(at + 1);
      std::size_t split_at = userinfo.find(':');
      url.username_ = encode(userinfo.substr(0, split_at), kUserinfoKeep);
      if (split_at != std::string_view::npos) {
        url.password_ = encode(userinfo.substr(split_at + 1), kUserinfoKeep);
      }
      if (host_port.empty()) return Err(std::string("empty host"));
    }

    std::size_t port_colon = 0;
    for (bool in_brackets = false; port_colon < host_port.size(); ++port_colon) {
      char c = host_port[port_colon];
      if (c == '[') in_brackets = true;
      if (c == ']') in_brackets = false;
      if (c == ':' && !in_brackets) break;
    }
    std::string_view host = host_port.substr(0, port_colon);
    if (host.empty() && (special || port_colon < host_port.size())) {
      return Err(std::string("empty host"));
    }
    auto parsed_host = parse_host(host, special);
    if (!parsed_host) return Err(std::move(parsed_host).error());
    url.host_ = std::move(parsed_host).value();

    if (port_colon < host_port.size()) {
      std::string_view digits = host_port.substr(port_colon + 1);
      std::uint32_t port = 0;
      for (char c : digits) {
        if (!is_digit(c)) return Err(std::string("invalid port number"));
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return Err(std::string("invalid port number"));
      }
      // An empty port is no port.
      if (!digits.empty() && !(special && port == bu::default_port(known))) {
        url.port_ = static_cast<std::uint16_t>(port);
      }
    }
  }

  std::size_t path_end = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, path_end);
  rest.remove_prefix(path.size());

  if (!has_authority && (path.empty() || path.front() != '/')) {
    url.opaque_path_ = true;
    url.path_ = encode(path, kOpaqueKeep);
  } else if (special || !path.empty()) {
    if (!path.empty()) path.remove_prefix(1);  // the separator before the first segment
    std::vector<std::string> segments;
    for (;;) {
      std::size_t end = 0;
      while (end < path.size() && !is_separator(path[end])) ++end;
      std::string_view segment = path.substr(0, end);
      const bool last = end == path.size();
      if (is_double_dot(segment)) {
        // node leaves the path of a non-special URL empty when a final ".."
        // has nothing left to remove ("foo:/.." is "foo:"), and "/" otherwise.
        const bool removed = !segments.empty();
        if (removed) segments.pop_back();
        if (last && (special || removed)) segments.emplace_back();
      } else if (is_single_dot(segment)) {
        if (last) segments.emplace_back();
      } else {
        segments.push_back(encode(segment, kPathKeep));
      }
      if (last) break;
      path.remove_prefix(end + 1);
    }
    for (const std::string& segment : segments) url.path_ += "/" + segment;
  }

  if (!rest.empty() && rest.front() == '?') {
    std::size_t hash = rest.find('#');
    url.query_ = encode(rest.substr(1, hash == std::string_view::npos ? hash : hash - 1),
                        special ? kSpecialQueryKeep : kQueryKeep);
    rest.remove_prefix(hash == std::string_view::npos ? rest.size() : hash);
  }
  if (!rest.empty() && rest.front() == '#') url.fragment_ = encode(rest.substr(1), kFragmentKeep);

  url.serialise();
  return url;
}

void Url::serialise() {
  href_ = scheme_ + ":";
  if (host_) {
    href_ += "//";
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) href_ += ":" + password_;
      href_ += "@";
    }
    href_ += *host_;
    if (port_) href_ += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.starts_with("//")) {
    // Without the "/." the path's empty first segment would read as an
    // authority when the href is parsed again.
    href_ += "/.";
  }
  href_ += path_;
  if (query_) href_ += "?" + *query_;
  if (fragment_) href_ += "#" + *fragment_;
}

Result<Url, std::string> base_url(const Url& gateway) {
  std::string scheme;
  if (gateway.scheme() == "wss") {
    scheme = "https";
  } else if (gateway.scheme() == "ws") {
    scheme = "http";
  } else {
    return Err("Unexpected WebSocket scheme: " + gateway.scheme());
  }
  if (!gateway.host() || gateway.host()->empty()) return Err(std::string("Gateway URL has no host"));
  // The gateway's port is already absent when it was the ws/wss default, so
  // "wss://h:80" keeps its 80 and "wss://h:443" loses its 443.
  std::string text = scheme + "://" + *gateway.host();
  if (gateway.port()) text += ":" + std::to_string(*gateway.port());
  auto url = Url::parse(text);
  if (!url) return Err("Failed to construct HTTP URL: " + url.error());
  return url;
}

}  // namespace zorv
