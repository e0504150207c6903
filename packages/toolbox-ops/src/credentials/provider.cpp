#include "credentials/provider.hpp"

#include <cstdio>
#include <limits>
#include <utility>

#include "credentials/base64url.hpp"
#include "json/reader.hpp"
#include "log/log.hpp"

namespace zorv::credentials {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kI64Max : std::numeric_limits<std::int64_t>::min();
  return sum;
}

// Where `token` holds a byte that no HTTP header value may carry (controls
// other than tab, and DEL): sent as is, a CR or LF would end the
// Authorization header and start one of the token's choosing.
std::optional<size_t> forbidden_header_byte(std::string_view token) {
  for (size_t i = 0; i < token.size(); ++i) {
    auto b = static_cast<unsigned char>(token[i]);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return i;
  }
  return std::nullopt;
}

// Names the byte without showing any of the token around it.
std::string describe_byte(unsigned char b) {
  switch (b) {
    case '\r': return "CR";
    case '\n': return "LF";
    case '\0': return "NUL";
    default: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "0x%02X", b);
      return buf;
    }
  }
}

}  // namespace

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::optional<std::int64_t> jwt_exp(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto payload = decode_base64url(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  auto claims = json::parse(*payload);
  if (!claims || !claims->is_object()) return std::nullopt;
  // Read as a plain JSON value: a claim given twice counts with its last
  // occurrence.
  const json::Content* exp = nullptr;
  for (const auto& m : claims->object) {
    if (m.key == "exp") exp = &m.value;
  }
  if (!exp) return std::nullopt;
  switch (exp->kind) {
    case json::Content::Kind::I64: return exp->num.i64;
    case json::Content::Kind::U64:
      if (exp->num.u64 > static_cast<std::uint64_t>(kI64Max)) return std::nullopt;
      return static_cast<std::int64_t>(exp->num.u64);
    default: return std::nullopt;
  }
}

CachedToken CachedToken::make(std::string token, std::int64_t now) {
  auto exp = jwt_exp(token);
  if (exp) {
    std::int64_t latest = saturating_add(now, kMaxTokenLifetime.count());
    if (*exp > latest) exp = latest;
  }
  return CachedToken{Bearer(std::move(token)), exp};
}

TokenProvider::TokenProvider(std::unique_ptr<CredentialSource> source, WallClock clock)
    : source_(std::move(source)), clock_(std::move(clock)) {}

boost::asio::awaitable<Result<TokenProvider::Lease, CredentialError>> TokenProvider::bearer() {
  auto guard = co_await mutex_.lock();
  if (cache_) {
    if (!cache_->exp) co_return Lease{cache_->token, true};
    if (saturating_add(unix_seconds(clock_()), kRefreshMargin.count()) < *cache_->exp) {
      co_return Lease{cache_->token, true};
    }
  }

  auto fetched = co_await source_->fetch();
  if (fetched) {
    if (auto at = forbidden_header_byte(*fetched)) {
      auto detail = "the token from the " + std::string(source_->kind()) + " source contains " +
                    describe_byte(static_cast<unsigned char>((*fetched)[*at])) + " at byte " +
                    std::to_string(*at) + ", which an HTTP header value cannot carry";
      ZORV_LOG(log::Level::Warn, kProviderTarget, "Refusing to send bearer token: " + detail);
      fetched = Err(CredentialError::unavailable(std::move(detail)));
    }
  }
  if (fetched) {
    cache_ = CachedToken::make(std::move(*fetched), unix_seconds(clock_()));
    co_return Lease{cache_->token, false};
  }

  // A token that has not yet expired still works; the next call will try
  // the source again.
  if (cache_ && (!cache_->exp || unix_seconds(clock_()) < *cache_->exp)) {
    co_return Lease{cache_->token, true};
  }
  co_return Err(std::move(fetched).error());
}

boost::asio::awaitable<void> TokenProvider::invalidate(const Bearer& rejected) {
  auto guard = co_await mutex_.lock();
  if (cache_ && cache_->token == rejected) cache_.reset();
}

}  // namespace zorv::credentials
