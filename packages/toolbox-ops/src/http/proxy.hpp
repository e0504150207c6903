#pragma once
// Which proxy a request goes through, decided from the usual environment
// variables. The client resolves this itself for every request and hands curl
// the answer, so upper- and lower-case variables behave alike for every scheme
// (curl on its own ignores upper-case HTTP_PROXY).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::http {

struct ProxyEnv {
  std::string https_proxy{};  // https_proxy, else HTTPS_PROXY
  std::string http_proxy{};   // http_proxy, else HTTP_PROXY
  std::string all_proxy{};    // all_proxy, else ALL_PROXY
  std::string no_proxy{};     // no_proxy, else NO_PROXY

  // `lookup` returns a variable's value, or nullopt when unset. Lower case
  // wins over upper case; an empty value counts as unset.
  static ProxyEnv read(const std::function<std::optional<std::string>(const char*)>& lookup);
  static ProxyEnv from_environment();
};

// The proxy URL for `url`, or "" to connect directly. https URLs use
// https_proxy, http URLs http_proxy, and anything without its own variable
// falls back to all_proxy; a host listed in no_proxy always goes direct.
std::string proxy_for_url(const ProxyEnv& env, std::string_view url);

// Whether `host` (a name or an IP literal, IPv6 with or without brackets) is
// exempted by a no_proxy list: comma- or space-separated entries, "*" for
// every host, a domain that also covers its subdomains ("example.com",
// ".example.com", "*.example.com"), an IP address, or a CIDR block.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

}  // namespace zorv::http
