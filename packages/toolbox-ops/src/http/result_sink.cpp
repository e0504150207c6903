#include "http/result_sink.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/sleep.hpp"
#include "text/text.hpp"

namespace zorv::ops {

namespace asio = boost::asio;
using std::chrono::steady_clock;

Url result_url(const Url& base, std::string_view invocation_id) {
  // Setting a path runs the URL parser from its path state: "?" and "#"
  // stay in the path (encoded), everything else (the path encode set, "\"
  // as a separator, dot segments) is what a full parse does. So the origin
  // with the new path, "?" and "#" encoded beforehand, parses to the same
  // URL, and the result has no query or fragment.
  std::string path = "/api/toolbox/operations/";
  for (char c : invocation_id) {
    if (c == '?') {
      path += "%3F";
    } else if (c == '#') {
      path += "%23";
    } else {
      path += c;
    }
  }
  path += "/result";
  std::string origin = base.scheme() + "://" + base.host().value_or("");
  if (base.port()) origin += ":" + std::to_string(*base.port());
  auto parsed = Url::parse(origin + path);
  // The origin came from a parsed URL and the parser accepts any path.
  if (!parsed) return base;
  return std::move(*parsed);
}

namespace {

std::string error_body(std::string_view code, std::string_view message) {
  std::string out = R"({"error":{"code":)";
  json::append_string(out, code);
  out += R"(,"message":)";
  json::append_string(out, message);
  out += "}}";
  return out;
}

}  // namespace

std::string stand_in(const StandInReason& reason) {
  std::string message;
  if (const auto* o = std::get_if<Oversized>(&reason)) {
    message = "operation result (" + std::to_string(o->bytes) +
              " bytes serialized) exceeds the gateway's request-body limit; re-run with a smaller window "
              "(max_bytes, limit) or a narrower pattern";
  } else {
    // The reason quotes the gateway's answer, which need not be UTF-8.
    message = "operation result undeliverable: " + text::lossy_utf8(std::get<Refused>(reason).reason);
  }
  return error_body(wire_name(ErrorCode::ResultUndeliverable), message);
}

std::string result_body(const Outcome& outcome) {
  if (outcome) return R"({"result":)" + json::write_lossy(*outcome) + "}";
  const auto& error = outcome.error();
  // Valid already when made through OperationError's constructor; the
  // member itself can be assigned anything.
  return error_body(wire_name(error.code), text::lossy_utf8(error.message));
}

DeliveryIo DeliveryIo::real() {
  return DeliveryIo{
      [] { return steady_clock::now(); },
      [](steady_clock::duration d) -> asio::awaitable<void> { co_await rt::sleep_for(d); },
      [](http::Request req) -> asio::awaitable<Result<PostAnswer, http::Error>> {
        auto pending = http::Client::instance().open(std::move(req));
        auto opened = co_await std::move(pending);
        if (!opened) co_return Err(std::move(opened).error());
        PostAnswer answer{opened->status, {}};
        // An accepted result needs no more of the answer; leaving the rest
        // unread drops the connection when `opened` goes.
        if (answer.status < 200 || answer.status > 299) answer.body = co_await http::read_body_head(*opened);
        co_return answer;
      }};
}

namespace {

void log_at(log::Level level, const std::string& message) { log::emit(level, kResultSinkTarget, message); }

// "500ms", "1s", "30s": the delays are whole seconds from the second one on.
std::string delay_text(steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 != 0) return std::to_string(ms) + "ms";
  return std::to_string(ms / 1000) + "s";
}

// The reason a header value would be refused, if it would.
std::optional<std::string> header_value_error(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return std::string("failed to parse header value");
  }
  return std::nullopt;
}

struct AttemptFailure {
  std::string text;
  bool retryable = false;
  std::optional<std::uint16_t> status;
};

// One POST of `body`: nothing once the gateway has taken it, else why not.
asio::awaitable<std::optional<AttemptFailure>> attempt(const Url& url, const std::string& body,
                                                       credentials::TokenProvider& tokens, DeliveryIo& io) {
  auto lease = co_await tokens.bearer();
  if (!lease) co_return AttemptFailure{"no auth token: " + lease.error().text(), true, std::nullopt};
  if (auto bad = header_value_error(lease->bearer.text())) {
    co_return AttemptFailure{"invalid device token: " + *bad, true, std::nullopt};
  }
  http::Request req;
  req.method = "POST";
  req.url = url.href();
  req.headers = {{"Authorization", "Bearer " + std::string(lease->bearer.text())},
                 {"Content-Type", "application/json"}};
  req.body = body;
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(RESULT_POST_TIMEOUT);
  auto pending = io.post(std::move(req));  // named: see the g++ 12 note in operation.hpp
  auto response = co_await std::move(pending);
  if (!response) co_return AttemptFailure{"request error: " + response.error().message, true, std::nullopt};
  const std::uint16_t status = response->status;
  if (status >= 200 && status <= 299) co_return std::nullopt;
  AttemptFailure failure;
  failure.status = status;
  failure.text = "gateway returned " + std::to_string(status) + " " + std::string(http::reason_phrase(status)) +
                 ": " + http::quote_body(response->body);
  failure.retryable = status == 408 || status == 429 || (status >= 500 && status <= 599);
  if ((status == 401 || status == 403) && lease->from_cache) {
    co_await tokens.invalidate(lease->bearer);
    failure.text = "stale cached bearer invalidated: " + failure.text;
    failure.retryable = true;
  }
  co_return failure;
}

}  // namespace

namespace {

// The body of `outcome`; a large one is written, and freed, on the
// blocking pool, where it holds up nothing else.
asio::awaitable<std::string> body_anywhere(Outcome outcome) {
  if (!outcome || !json::larger_than(*outcome, json::kLargeValueBytes)) co_return result_body(outcome);
  auto held = std::make_shared<Outcome>(std::move(outcome));
  auto write = [held] {
    Outcome mine = std::move(*held);
    auto body = result_body(mine);
    if (mine) json::release(*mine);
    return body;
  };
  auto joined = co_await rt::spawn_blocking(std::move(write));
  if (joined.ok()) co_return std::move(joined).value();
  // The pool could not start a thread: the outcome is still here, and
  // still owed.
  if (joined.panic().start_error) co_return result_body(*held);
  // The writing itself failed (memory ran short): the invocation is still
  // answered, with what became of its result.
  co_return error_body(wire_name(ErrorCode::InternalError),
                       text::lossy_utf8("writing the result failed: " + joined.panic().describe()));
}

// The coroutine behind deliver, internal: g++ 12 takes the frame of a coroutine
// with linkage for a type with linkage, and warns (-Wsubobject-linkage) about
// the lambdas and the types of the unnamed namespace kept in it.
asio::awaitable<void> deliver_owed(Url url, Outcome outcome, std::string id, credentials::TokenProvider& tokens,
                                   DeliveryIo io) {
  auto writing = body_anywhere(std::move(outcome));
  std::string body = co_await std::move(writing);
  bool substitute = false;
  if (body.size() > MAX_RESULT_BODY) {
    log_at(log::Level::Error, "Operation result oversized invocation_id=" + id + " (" +
                                  std::to_string(body.size()) + " bytes > " + std::to_string(MAX_RESULT_BODY) +
                                  "): delivering a stand-in error instead");
    body = stand_in(Oversized{body.size()});
    substitute = true;
  }

  const auto deadline = io.now() + DELIVERY_WINDOW;
  steady_clock::duration delay = FIRST_RETRY_DELAY;
  std::uint32_t attempts = 0;

  for (;;) {
    ++attempts;
    std::optional<AttemptFailure> failed;
    // Whatever an attempt throws (memory ran short, a fault of ours) fails
    // that attempt only: the outcome is still owed.
    try {
      auto posting = attempt(url, body, tokens, io);
      failed = co_await std::move(posting);
    } catch (const std::exception& e) {
      failed = AttemptFailure{"request error: " + text::exception_text(e), true, std::nullopt};
    } catch (...) {
      failed = AttemptFailure{"request error: unknown exception", true, std::nullopt};
    }
    if (!failed) co_return;
    AttemptFailure& failure = *failed;

    if (failure.retryable) {
      if (io.now() + delay >= deadline) {
        log_at(log::Level::Error, "Operation result delivery abandoned after " + std::to_string(attempts) +
                                      " attempts (600s window) invocation_id=" + id + ": " + failure.text);
        co_return;
      }
      log_at(log::Level::Warn, "Operation result delivery attempt " + std::to_string(attempts) +
                                   " failed invocation_id=" + id + ", retrying in " + delay_text(delay) + ": " +
                                   failure.text);
      co_await io.sleep(delay);
      delay = std::min<steady_clock::duration>(delay * 2, MAX_RETRY_DELAY);
      continue;
    }

    const std::uint16_t status = failure.status.value_or(0);
    if (!substitute && status >= 400 && status <= 499 && status != 401 && status != 403 && status != 404) {
      StandInReason reason = status == 413 ? StandInReason(Oversized{body.size()}) : Refused{failure.text};
      log_at(log::Level::Error, "Operation result refused by the gateway invocation_id=" + id +
                                    ": delivering a stand-in error instead: " + failure.text);
      body = stand_in(reason);
      substitute = true;
      continue;
    }
    log_at(log::Level::Error, "Operation result rejected (terminal) invocation_id=" + id + ": " + failure.text);
    co_return;
  }
}

}  // namespace

asio::awaitable<void> deliver(Url url, Outcome outcome, std::string id, credentials::TokenProvider& tokens,
                              DeliveryIo io) {
  return deliver_owed(std::move(url), std::move(outcome), std::move(id), tokens, std::move(io));
}

}  // namespace zorv::ops
