#include "transfer/legs.hpp"

#include <cstdlib>
#include <optional>

#include "text/text.hpp"

namespace zorv::transfer {
namespace {

constexpr std::string_view kProtocolRelative = "protocol-relative URLs are not allowed";
constexpr std::string_view kNotAReference = "not a valid URI reference";
constexpr std::string_view kSchemeOrAuthority = "scheme or authority component not allowed";
constexpr std::string_view kPathNotAbsolute = "path must start with '/'";
constexpr std::string_view kQuery = "query component not allowed";

// The longest request target an HTTP/1.1 request line is accepted with here.
constexpr size_t kMaxReferenceLength = 65534;
constexpr size_t kMaxSchemeLength = 64;

// How a leg path reads as an HTTP request target.
struct Reference {
  enum class Form { Invalid, SchemeOrAuthority, Asterisk, Origin } form = Form::Invalid;
  std::string_view path;  // Origin: up to the query or fragment
  bool has_query = false;

  static Reference of(Form f) {
    Reference r;
    r.form = f;
    return r;
  }
};

bool is_alnum(unsigned char b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9'); }

// Characters an authority may hold as they are: unreserved, gen-delims and
// sub-delims. "%" is handled by the caller.
bool is_uri_char(unsigned char b) {
  if (is_alnum(b)) return true;
  switch (b) {
    case '-': case '.': case '_': case '~':
    case ':': case '/': case '?': case '#': case '[': case ']': case '@':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

bool is_path_byte(unsigned char b) {
  return b == 0x21 || (b >= 0x24 && b <= 0x3B) || b == 0x3D || (b >= 0x40 && b <= 0x5F) ||
         (b >= 0x61 && b <= 0x7A) || b == 0x7C || b == 0x7E || b == '"' || b == '{' || b == '}' || b >= 0x80;
}

bool is_query_byte(unsigned char b) {
  return b == 0x21 || (b >= 0x24 && b <= 0x3B) || b == 0x3D || (b >= 0x3F && b <= 0x7E) || b >= 0x80;
}

// Where the authority at the front of `s` ends, or nothing when it is not a
// valid one: at most one port colon outside an IPv6 literal, balanced
// brackets, a host after any "@", and "%" only inside the user part.
std::optional<size_t> authority_end(std::string_view s) {
  constexpr unsigned kMaxColons = 8;
  unsigned colons = 0;
  bool open_bracket = false, close_bracket = false, percent = false;
  std::optional<size_t> at;
  size_t end = s.size();
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '/' || b == '?' || b == '#') {
      end = i;
      break;
    }
    if (b == '%') {
      percent = true;
      continue;
    }
    if (!is_uri_char(b)) return std::nullopt;
    switch (b) {
      case ':':
        if (colons >= kMaxColons) return std::nullopt;
        ++colons;
        break;
      case '[':
        if (percent || open_bracket) return std::nullopt;
        open_bracket = true;
        break;
      case ']':
        if (!open_bracket || close_bracket) return std::nullopt;
        close_bracket = true;
        colons = 0;  // they belonged to the IPv6 literal
        break;
      case '@':
        at = i;
        colons = 0;  // they belonged to the user part
        percent = false;
        break;
      default:
        break;
    }
  }
  if (open_bracket != close_bracket || colons > 1) return std::nullopt;
  if (end > 0 && at == end - 1) return std::nullopt;  // nothing after the "@"
  if (percent) return std::nullopt;
  return end;
}

// Path, query and fragment of an origin-form target; the fragment is not
// looked at.
Reference origin_form(std::string_view s) {
  Reference r;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '?' || b == '#') break;
    if (!is_path_byte(b)) return r;
  }
  r.path = s.substr(0, i);
  if (i < s.size() && s[i] == '?') {
    r.has_query = true;
    for (++i; i < s.size() && s[i] != '#'; ++i) {
      if (!is_query_byte(static_cast<unsigned char>(s[i]))) return Reference{};
    }
  }
  r.form = Reference::Form::Origin;
  return r;
}

// Length of a "scheme://" prefix without its "://" (possibly 0), or nothing
// when there is none.
std::optional<size_t> scheme_length(std::string_view s) {
  auto starts_with_nocase = [&](std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  if (starts_with_nocase("http://")) return 4;
  if (starts_with_nocase("https://")) return 5;
  if (s.size() <= 3) return std::nullopt;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == ':') {
      if (s.size() < i + 3 || s.substr(i + 1, 2) != "//") return std::nullopt;
      // An overlong scheme is no URI reference either: without a scheme the
      // text must be a bare authority, which its "/" rules out.
      if (i > kMaxSchemeLength) return std::nullopt;
      return i;
    }
    if (!(is_alnum(b) || b == '+' || b == '-' || b == '.')) return std::nullopt;
  }
  return std::nullopt;
}

Reference classify(std::string_view s) {
  using Form = Reference::Form;
  if (s.empty() || s.size() > kMaxReferenceLength) return {};
  if (s.size() == 1) {
    if (s[0] == '/') return origin_form(s);
    if (s[0] == '*') return Reference::of(Form::Asterisk);
    return authority_end(s) == s.size() ? Reference::of(Form::SchemeOrAuthority) : Reference{};
  }
  if (s[0] == '/') return origin_form(s);
  const auto scheme = scheme_length(s);
  if (!scheme) {
    // Without a scheme only a bare authority is left.
    return authority_end(s) == s.size() ? Reference::of(Form::SchemeOrAuthority) : Reference{};
  }
  const std::string_view rest = s.substr(*scheme + 3);
  const auto end = authority_end(rest);
  if (!end || *end == 0) return {};
  if (end == rest.size()) return Reference::of(Form::SchemeOrAuthority);
  if (origin_form(rest.substr(*end)).form == Form::Invalid) return {};
  return Reference::of(Form::SchemeOrAuthority);
}

Err<TransferError> refuse(std::string_view path, std::string_view reason) {
  return Err(TransferError(TransferError::InvalidUrl{std::string(path), std::string(reason)}));
}

}  // namespace

Result<std::string, TransferError> build_transfer_url(const Url& base, std::string_view path) {
  using Form = Reference::Form;
  if (path.size() >= 2 && path.substr(0, 2) == "//") return refuse(path, kProtocolRelative);
  const Reference ref = classify(path);
  switch (ref.form) {
    case Form::Invalid: return refuse(path, kNotAReference);
    case Form::SchemeOrAuthority: return refuse(path, kSchemeOrAuthority);
    case Form::Asterisk: return refuse(path, kPathNotAbsolute);
    case Form::Origin: break;
  }
  if (ref.has_query) return refuse(path, kQuery);

  // The base's origin with the path installed the way a URL parser installs
  // one: "\" as "/", dot segments resolved, characters outside the path set
  // percent-encoded, existing escapes kept. The path holds no "?", "#",
  // blank or control byte by now, so parsing origin + path does exactly that.
  std::string text = base.scheme() + "://";
  if (base.host()) text += *base.host();
  if (base.port()) {
    text += ':';
    text += std::to_string(*base.port());
  }
  text += ref.path;
  auto url = Url::parse(text);
  if (!url) return refuse(path, kNotAReference);
  return url->href();
}

bool is_valid_header_value(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

Result<std::vector<http::Header>, TransferError> build_headers(std::string_view token, std::string_view instance_id) {
  std::string bearer = "Bearer ";
  bearer += token;
  if (!is_valid_header_value(bearer) || !is_valid_header_value(instance_id)) {
    return Err(TransferError(TransferError::InvalidHeader{}));
  }
  std::vector<http::Header> headers;
  headers.push_back({"Authorization", std::move(bearer)});
  headers.push_back({"fly-force-instance-id", std::string(instance_id)});
  return headers;
}

std::optional<uint64_t> parse_count(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

uint64_t max_download_bytes() {
  const char* raw = std::getenv("ZORV_TOOLBOX_MAX_DOWNLOAD_BYTES");
  if (raw == nullptr) return kDefaultMaxDownloadBytes;
  std::string_view v(raw);
  if (!text::is_valid_utf8(v)) return kDefaultMaxDownloadBytes;
  const auto n = parse_count(v);
  return !n || *n == 0 ? kDefaultMaxDownloadBytes : *n;
}

std::string_view safe_basename(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (last.empty() || last == "." || last == "..") return "file";
  return last;
}

}  // namespace zorv::transfer
