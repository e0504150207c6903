#include "credentials/credentials.hpp"

#include "wire/debug.hpp"

namespace zorv::credentials {

std::string CredentialError::text() const {
  switch (kind) {
    case Kind::Unavailable: return "no credential available: " + detail;
    case Kind::Fetch: return "credential fetch failed: " + detail;
  }
  return detail;
}

std::string StaticTokenSource::debug() const {
  // The configuration that holds a source gets logged whole; the token
  // must not come along.
  std::string out = "StaticTokenSource { token: ";
  out += wire::kRedacted;
  out += " }";
  return out;
}

boost::asio::awaitable<Result<std::string, CredentialError>> StaticTokenSource::fetch() {
  co_return token_;
}

}  // namespace zorv::credentials
