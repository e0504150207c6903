#pragma once
// The Operation interface, the two runners that supply `execute` for the
// blocking and the asynchronous operations, and the schema builder every
// operation's `schema` is made of.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "operations/context.hpp"
#include "operations/error.hpp"
#include "json/value.hpp"
#include "runtime/blocking.hpp"
#include "runtime/frame_linkage.hpp"
#include "util/result.hpp"
#include "wire/wire.hpp"
#include "workdir/workdir.hpp"

namespace zorv::ops {

inline constexpr std::string_view kOperationsTarget = "zorv_toolbox_ops::operations";

using Outcome = Result<nlohmann::json, OperationError>;

struct OperationSchema {
  nlohmann::json input;
  nlohmann::json result;
  std::string_view name;
  uint32_t version = 0;
};

// Two independent documents: a type used by both is defined in each.
template <class Input, class Output>
OperationSchema operation_schema(std::string_view name, uint32_t version) {
  return OperationSchema{wire::root_schema<Input>(), wire::root_schema<Output>(), name, version};
}

// A request's workdir that has not been checked yet, and what is to happen
// once it has passed.
struct PendingWorkdir {
  std::string requested;
  std::optional<std::string> home;
  bool create = false;
  // Runs on whichever thread made the check, before the operation starts.
  std::function<void()> on_ready;
};

class Operation {
 public:
  virtual ~Operation() = default;
  virtual std::string_view name() const = 0;
  virtual uint32_t version() const = 0;
  virtual OperationSchema schema() const = 0;
  virtual bool needs_gateway_http() const = 0;
  // Starts no work of its own: everything happens when the returned
  // awaitable runs. Input and context are owned by it.
  virtual boost::asio::awaitable<Outcome> execute(nlohmann::json input, OperationContext ctx) const = 0;
  // `execute` in a workdir still to be checked: the check comes first (its
  // failure is the outcome, and `on_ready` is not called), then `on_ready`,
  // then the operation with `ctx.workdir` the checked path. By default the
  // check is a pool job of its own.
  virtual boost::asio::awaitable<Outcome> execute_in(nlohmann::json input, OperationContext ctx,
                                                     PendingWorkdir workdir) const;
};

// Checks `workdir`: the checked path, `on_ready` having run; or
// "workdir_unavailable".
Result<std::string, OperationError> check_workdir(PendingWorkdir& workdir);

// The same check on the blocking pool; a task that could not run fails as
// `name`'s.
boost::asio::awaitable<Result<std::string, OperationError>> check_workdir_on_pool(PendingWorkdir workdir,
                                                                                std::string_view name);

// "workdir_unavailable" with its message.
OperationError workdir_unavailable(const WorkdirError& error);

OperationError panicked(std::string_view name, const rt::Panic& panic);

// The input decoded into T, or "invalid {name} input: {decoder text}".
template <class T>
Result<T, OperationError> parse_input(const nlohmann::json& input, std::string_view name) {
  auto decoded = wire::decode_value<T>(input);
  if (!decoded) {
    return Err(OperationError{ErrorCode::InvalidInput,
                              "invalid " + std::string(name) + " input: " + decoded.error().text()});
  }
  return std::move(decoded).value();
}

// The same for an input that may be large: decoded on the blocking pool
// (and freed there) when it is, here otherwise.
template <class T>
boost::asio::awaitable<Result<T, OperationError>> parse_input_anywhere(nlohmann::json input, std::string_view name) {
  if (!json::larger_than(input, json::kLargeValueBytes)) co_return parse_input<T>(input, name);
  auto decode = [input = std::move(input), name]() mutable {
    auto decoded = parse_input<T>(input, name);
    json::release(input);
    return decoded;
  };
  auto joined = co_await rt::spawn_blocking(std::move(decode));
  if (joined.is_panic()) co_return Err(panicked(name, joined.panic()));
  co_return std::move(joined).value();
  ZORV_FRAME_LINKAGE_WARNING_OFF
}
ZORV_FRAME_LINKAGE_WARNING_ON

OperationError cancelled_before_start(std::string_view name);

// "internal_error" for the exception being handled (only inside a handler),
// which escaped `name`'s operation: the text a panicking blocking body
// gets, numbered like one.
OperationError thrown_in(std::string_view name);

// The same for the operation of invocation `invocation_id`, logged at error
// level with its id: a fault of ours that the answer alone would hide from
// whoever runs the program.
OperationError invocation_threw(std::string_view name, uint32_t version, std::string_view invocation_id);

// The output as a JSON value, or "{name} result failed to serialize: {why}".
Outcome encode_result(std::string_view name, nlohmann::json value);

// A finished blocking task's outcome, or "internal_error" for one that
// panicked.
Outcome map_join_error(std::string_view name, rt::JoinOutcome<Outcome> joined);

// `execute` of a synchronous operation. Impl provides:
//   static constexpr std::string_view name; using Input; using Output;
//   static Result<Output, OperationError> run(Input, OperationContext&);
// With a workdir still to check, the check rides in the operation's own
// pool job.
template <class Impl>
boost::asio::awaitable<Outcome> run_blocking(nlohmann::json input, OperationContext ctx,
                                             std::optional<PendingWorkdir> workdir = std::nullopt) {
  // Decoding happens here, so a malformed request never takes a pool
  // thread (unless its workdir is to be checked first, or it is large
  // enough to hold up the runtime's thread, and then it is decoded and
  // freed in the body's job); it comes before the cancellation check on
  // purpose.
  using Decoded = Result<typename Impl::Input, OperationError>;
  std::optional<Decoded> decoded;
  nlohmann::json large_input;
  if (json::larger_than(input, json::kLargeValueBytes)) {
    large_input = std::move(input);
  } else {
    decoded.emplace(parse_input<typename Impl::Input>(input, Impl::name));
  }
  if (!workdir && decoded) {
    if (!*decoded) co_return Err(std::move(*decoded).error());
    if (ctx.cancel.is_cancelled()) co_return Err(cancelled_before_start(Impl::name));
  }
  // A named body, not a temporary inside the co_await expression: g++ 12
  // may destroy such temporaries twice.
  auto body = [decoded = std::move(decoded), large_input = std::move(large_input), ctx = std::move(ctx),
               workdir = std::move(workdir)]() mutable -> Outcome {
    if (workdir) {
      auto checked = check_workdir(*workdir);
      if (!checked) return Err(std::move(checked).error());
      ctx.workdir = std::move(*checked);
    }
    if (!decoded) {
      decoded.emplace(parse_input<typename Impl::Input>(large_input, Impl::name));
      json::release(large_input);
    }
    if (!*decoded) return Err(std::move(*decoded).error());
    if (ctx.cancel.is_cancelled()) return Err(cancelled_before_start(Impl::name));
    auto out = Impl::run(std::move(*decoded).value(), ctx);
    if (!out) return Err(std::move(out).error());
    // Large results are encoded here, off the asynchronous threads.
    return encode_result(Impl::name, wire::encode(*out));
  };
  auto joined = co_await rt::spawn_blocking(std::move(body));
  co_return map_join_error(Impl::name, std::move(joined));
  ZORV_FRAME_LINKAGE_WARNING_OFF
}
ZORV_FRAME_LINKAGE_WARNING_ON

// `execute` of an operation with an asynchronous body. Impl provides:
//   static constexpr std::string_view name; using Input; using Output;
//   static boost::asio::awaitable<Result<Output, OperationError>> run(Input, OperationContext);
// An exception escaping the body becomes "internal_error" like a panicking
// blocking body, so the caller always gets an outcome.
template <class Impl>
boost::asio::awaitable<Outcome> run_async(nlohmann::json input, OperationContext ctx) {
  auto decoding = parse_input_anywhere<typename Impl::Input>(std::move(input), Impl::name);
  auto decoded = co_await std::move(decoding);
  if (!decoded) co_return Err(std::move(decoded).error());
  if (ctx.cancel.is_cancelled()) co_return Err(cancelled_before_start(Impl::name));
  std::optional<OperationError> thrown;
  std::optional<Result<typename Impl::Output, OperationError>> out;
  try {
    auto body = Impl::run(std::move(decoded).value(), std::move(ctx));
    out.emplace(co_await std::move(body));
  } catch (...) {
    thrown = thrown_in(Impl::name);
  }
  if (thrown) co_return Err(std::move(*thrown));
  if (!*out) co_return Err(std::move(*out).error());
  // A result may be large (a diff, a log page): encoded off the runtime's
  // thread.
  auto encode = [result = std::move(**out)]() -> Outcome { return encode_result(Impl::name, wire::encode(result)); };
  auto encoded = co_await rt::spawn_blocking(std::move(encode));
  co_return map_join_error(Impl::name, std::move(encoded));
  ZORV_FRAME_LINKAGE_WARNING_OFF
}
ZORV_FRAME_LINKAGE_WARNING_ON

// Catalogue entries built from an implementation type.
template <class Impl>
class BlockingOperation final : public Operation {
 public:
  std::string_view name() const override { return Impl::name; }
  uint32_t version() const override { return Impl::version; }
  OperationSchema schema() const override {
    return operation_schema<typename Impl::Input, typename Impl::Output>(Impl::name, Impl::version);
  }
  bool needs_gateway_http() const override { return false; }
  boost::asio::awaitable<Outcome> execute(nlohmann::json input, OperationContext ctx) const override {
    return run_blocking<Impl>(std::move(input), std::move(ctx));
  }
  boost::asio::awaitable<Outcome> execute_in(nlohmann::json input, OperationContext ctx,
                                             PendingWorkdir workdir) const override {
    return run_blocking<Impl>(std::move(input), std::move(ctx), std::move(workdir));
  }
};

template <class Impl>
class AsyncOperation final : public Operation {
 public:
  std::string_view name() const override { return Impl::name; }
  uint32_t version() const override { return Impl::version; }
  OperationSchema schema() const override {
    return operation_schema<typename Impl::Input, typename Impl::Output>(Impl::name, Impl::version);
  }
  bool needs_gateway_http() const override { return Impl::needs_gateway_http; }
  boost::asio::awaitable<Outcome> execute(nlohmann::json input, OperationContext ctx) const override {
    return run_async<Impl>(std::move(input), std::move(ctx));
  }
};

}  // namespace zorv::ops
