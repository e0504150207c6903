#pragma once
// Where the bearer tokens sent to the gateway come from. Every request of
// the toolbox (the WebSocket upgrade, result posts, blob downloads) carries
// one; the provider (credentials/provider.hpp) caches it per connection
// attempt. No token text ever appears in a debug form, an error or a log
// record: they describe tokens, never show them.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zorv::credentials {

struct CredentialError {
  enum class Kind { Unavailable, Fetch };

  Kind kind;
  std::string detail;

  static CredentialError unavailable(std::string detail) { return {Kind::Unavailable, std::move(detail)}; }
  static CredentialError fetch(std::string detail) { return {Kind::Fetch, std::move(detail)}; }

  // "no credential available: {detail}" / "credential fetch failed: {detail}"
  std::string text() const;

  bool operator==(const CredentialError&) const = default;
};

// A token as handed to the gateway, after "Bearer ". The text is shared and
// never changes, so copies are cheap and a rejected bearer can be matched
// against the cached one.
class Bearer {
 public:
  explicit Bearer(std::string token) : text_(std::make_shared<const std::string>(std::move(token))) {}

  // The token alone; the caller writes "Bearer " in front of it.
  std::string_view text() const { return *text_; }

  // Same shared text, or the same bytes.
  friend bool operator==(const Bearer& a, const Bearer& b) {
    return a.text_ == b.text_ || *a.text_ == *b.text_;
  }

 private:
  std::shared_ptr<const std::string> text_;
};

class CredentialSource {
 public:
  virtual ~CredentialSource() = default;

  // How the source shows in log records; holds no token.
  virtual std::string debug() const = 0;
  // The current token text.
  virtual boost::asio::awaitable<Result<std::string, CredentialError>> fetch() = 0;
  // A fixed name for the kind of source, e.g. "static-token".
  virtual std::string_view kind() const = 0;
};

// The token of the control channel's configuration, as given.
class StaticTokenSource final : public CredentialSource {
 public:
  explicit StaticTokenSource(std::string token) : token_(std::move(token)) {}

  // `StaticTokenSource { token: "<redacted>" }`
  std::string debug() const override;
  // Completes at once with a copy of the token; never fails.
  boost::asio::awaitable<Result<std::string, CredentialError>> fetch() override;
  std::string_view kind() const override { return "static-token"; }

 private:
  std::string token_;
};

}  // namespace zorv::credentials
