#pragma once
// The bearer cache of one connection attempt, shared by the session and the
// tasks it spawns. It asks its source for a token only when it holds none,
// or the one it holds expires within kRefreshMargin, and forgets a token the
// gateway has rejected.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "credentials/credentials.hpp"
#include "runtime/async_mutex.hpp"
#include "util/result.hpp"

namespace zorv::credentials {

inline constexpr std::string_view kProviderTarget = "zorv_toolbox_ops::credentials::provider";

// How long before its expiry a cached token is fetched again.
inline constexpr std::chrono::seconds kRefreshMargin{120};
// The furthest expiry the cache believes, counted from when the token is
// cached: a token claiming a longer life is refreshed after a day anyway.
inline constexpr std::chrono::seconds kMaxTokenLifetime{86400};

// The wall clock; tests pass their own.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Whole seconds since the Unix epoch; a time before the epoch gives 0.
std::int64_t unix_seconds(std::chrono::system_clock::time_point t);

// The "exp" claim of a token shaped like a JSON Web Token, read without
// checking any signature: exactly three "."-separated parts, the middle one
// unpadded base64url holding one JSON object whose "exp" is an integer in
// the signed 64-bit range. Anything else gives nothing.
std::optional<std::int64_t> jwt_exp(std::string_view token);

struct CachedToken {
  Bearer token;
  // Seconds since the Unix epoch; none when the token does not say.
  std::optional<std::int64_t> exp;

  // Never fails: a token without a readable "exp" is cached without one.
  // The expiry is capped at now + kMaxTokenLifetime (saturating); `now` is
  // in unix_seconds.
  static CachedToken make(std::string token, std::int64_t now);
};

class TokenProvider {
 public:
  struct Lease {
    Bearer bearer;
    // Whether the bearer was cached before this call. A rejection of a
    // bearer fetched just now is not a stale cache entry.
    bool from_cache;
  };

  explicit TokenProvider(std::unique_ptr<CredentialSource> source,
                         WallClock clock = [] { return std::chrono::system_clock::now(); });
  TokenProvider(const TokenProvider&) = delete;
  TokenProvider& operator=(const TokenProvider&) = delete;

  // The cached bearer while it is good for more than kRefreshMargin, else a
  // freshly fetched one. The fetch is awaited under the cache's lock, so
  // callers arriving meanwhile wait and then share its result. A failed
  // fetch falls back to a cached token that has not yet expired. A token
  // that could not be sent as a header value (a control byte such as CR or
  // LF) is refused as unavailable and never cached.
  boost::asio::awaitable<Result<Lease, CredentialError>> bearer();

  // Forgets the cached token if it is `rejected`; a token refreshed since
  // by another caller stays.
  boost::asio::awaitable<void> invalidate(const Bearer& rejected);

 private:
  std::unique_ptr<CredentialSource> source_;
  WallClock clock_;
  rt::AsyncMutex mutex_;
  std::optional<CachedToken> cache_;  // guarded by mutex_
};

}  // namespace zorv::credentials
