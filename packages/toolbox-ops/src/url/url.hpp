#pragma once
// Absolute URLs as browsers and node's `URL` read them, so that a gateway
// address configured anywhere in the system means the same thing here as in
// the node side of the add-on.
//
// Supported: the special schemes http, https, ws, wss and ftp (default ports
// dropped, host lower-cased, "\" as a path separator, IPv4 number forms and
// IPv6 literals normalised) and every non-special scheme ("foo:bar",
// "mailto:x", "foo://host/p").
//
// Not supported, and refused with an error:
//  - hosts that are not ASCII once percent-decoded (IDNA): "http://münchen.de/"
//    gives "invalid international domain name" where node gives punycode;
//    so are hosts with a label already in punycode ("xn--..."), since
//    telling a valid one from an invalid one takes the same machinery;
//  - file: URLs ("file URLs are not supported");
//  - relative references: there is never a base URL.
//
// Input is taken as UTF-8; bytes that are not valid UTF-8 are percent-encoded
// as they are rather than replaced with U+FFFD.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zorv {

class Url {
 public:
  // Reads an absolute URL. Leading and trailing C0 controls and spaces are
  // ignored, tabs and newlines anywhere are dropped; the error is a short text
  // such as "relative URL without a base", "empty host", "invalid port number".
  static Result<Url, std::string> parse(std::string_view input);

  // Lower-case, without the ":".
  const std::string& scheme() const { return scheme_; }
  // Percent-encoded; empty when absent.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // As serialised: lower-case for special schemes, IPv6 in brackets. Absent
  // for "foo:bar"; present but empty for "foo://".
  const std::optional<std::string>& host() const { return host_; }
  // Only a port that differs from the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // Percent-encoded; "/" at least for special schemes.
  const std::string& path() const { return path_; }
  // Percent-encoded, without the "?" / "#"; empty optional when absent,
  // empty string for a bare "?" / "#".
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // The whole URL, as node's `new URL(input).href` gives it.
  const std::string& href() const { return href_; }

 private:
  Url() = default;
  bool is_special() const;
  void serialise();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// The gateway's HTTP origin for a WebSocket gateway URL: wss -> https,
// ws -> http, same host, a port only when the gateway's was explicit and not
// the WebSocket default; path "/", no userinfo, query or fragment.
Result<Url, std::string> base_url(const Url& gateway);

}  // namespace zorv
