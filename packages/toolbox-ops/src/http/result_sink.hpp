#pragma once
// Posting an operation's outcome to the gateway's result endpoint: the one
// HTTP request that ends every invocation the gateway asked for. Retries
// within a fixed window; a body the gateway cannot take is replaced, once,
// by a small error body so that the agent learns why instead of waiting.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "credentials/provider.hpp"
#include "http/answer_body.hpp"
#include "http/client.hpp"
#include "operations/operation.hpp"
#include "url/url.hpp"
#include "util/result.hpp"

namespace zorv::ops {

inline constexpr std::string_view kResultSinkTarget = "zorv_toolbox_ops::operations::result_sink";

inline constexpr std::uint64_t MAX_RESULT_BODY = 10485760;
inline constexpr std::chrono::seconds DELIVERY_WINDOW{600};
inline constexpr std::chrono::milliseconds FIRST_RETRY_DELAY{500};
inline constexpr std::chrono::seconds MAX_RETRY_DELAY{30};
inline constexpr std::chrono::seconds RESULT_POST_TIMEOUT{30};

struct Oversized {
  std::uint64_t bytes = 0;
};
struct Refused {
  std::string reason;
};
using StandInReason = std::variant<Oversized, Refused>;

// The base URL with the path "/api/toolbox/operations/{id}/result", set the
// way a browser sets a URL's path (so the id is percent-encoded where a path
// cannot hold it), without query or fragment.
Url result_url(const Url& base, std::string_view invocation_id);

// The "result_undeliverable" error body that stands in for a result.
std::string stand_in(const StandInReason& reason);

// {"result":…} or {"error":{"code":…,"message":…}}. Cannot fail: a text
// that is not valid UTF-8 (which its maker should have shown lossily) goes
// out with U+FFFD for each invalid sequence, so the outcome is still
// answered.
std::string result_body(const Outcome& outcome);

// The gateway's answer to one post: its status and, for a refusal, the head
// of its body (nothing more of it is read).
struct PostAnswer {
  std::uint16_t status = 0;
  http::BodyHead body{};
};

// What `deliver` does to the world, replaceable so that tests can script the
// gateway's answers and run the 600 s window in no time.
struct DeliveryIo {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;
  std::function<boost::asio::awaitable<Result<PostAnswer, http::Error>>(http::Request)> post;

  // The monotonic clock, the runtime's timers and the shared HTTP client.
  static DeliveryIo real();
};

// Returns once the body was accepted, refused for good, or the window ran
// out; every failure ends in the log, none reaches the caller.
boost::asio::awaitable<void> deliver(Url url, Outcome outcome, std::string invocation_id,
                                     credentials::TokenProvider& tokens, DeliveryIo io = DeliveryIo::real());

}  // namespace zorv::ops
