/*
 * Builds the OperationError values the runners report (cancelled before start, panicked, thrown)
 * and checks a pending workdir before an operation runs. The check can run inline, on the blocking
 * pool, or as the first step of execute_in, which then hands the checked path on in ctx.workdir.
 */
#include "operations/operation.hpp"

#include "json/value.hpp"
#include "log/log.hpp"

namespace zorv::ops {

OperationError cancelled_before_start(std::string_view name) {
  return OperationError{ErrorCode::Cancelled, std::string(name) + " was cancelled before it started"};
}

OperationError panicked(std::string_view name, const rt::Panic& panic) {
  // A task that never ran did not panic: its text says what kept it from running.
  return OperationError{ErrorCode::InternalError,
                        std::string(name) + (panic.start_error ? " failed: " : " panicked: ") + panic.describe()};
}

OperationError thrown_in(std::string_view name) {
  // Describes the exception in hand under the id next_blocking_task_id yields, the numbering
  // blocking tasks' panics use.
  return panicked(name, rt::current_panic(rt::detail::next_blocking_task_id()));
}

OperationError invocation_threw(std::string_view name, uint32_t version, std::string_view invocation_id) {
  OperationError error = thrown_in(name);
  ZORV_LOG(log::Level::Error, kOperationsTarget,
           "Operation ended by an exception invocation_id=" + std::string(invocation_id) + " operation=" +
               std::string(name) + " v" + std::to_string(version) + " error=" + error.message);
  return error;
}

Outcome encode_result(std::string_view name, nlohmann::json value) {
  // A result text must be UTF-8; a string that is not would make the whole
  // result body unreadable for the gateway.
  if (!json::is_valid_utf8_value(value)) {
    return Err(OperationError{ErrorCode::InternalError,
                              std::string(name) + " result failed to serialize: a string is not valid UTF-8"});
  }
  return value;
}

Outcome map_join_error(std::string_view name, rt::JoinOutcome<Outcome> joined) {
  // A task that finished normally passes its Outcome through unchanged, Ok or Err.
  if (joined.is_panic()) return Err(panicked(name, joined.panic()));
  return std::move(joined).value();
}

}  // namespace zorv::ops

namespace zorv::ops {

OperationError workdir_unavailable(const WorkdirError& error) {
  return OperationError{ErrorCode::WorkdirUnavailable, workdir_unavailable_message(error)};
}

Result<std::string, OperationError> check_workdir(PendingWorkdir& workdir) {
  auto resolved = resolve_workdir(workdir.requested, workdir.home, workdir.create);
  // Returning here on failure means on_ready runs only for a workdir that passed.
  if (!resolved) return Err(workdir_unavailable(resolved.error()));
  if (workdir.on_ready) workdir.on_ready();
  return std::move(resolved).value();
}

boost::asio::awaitable<Result<std::string, OperationError>> check_workdir_on_pool(PendingWorkdir workdir,
                                                                                std::string_view name) {
  // The workdir, with its on_ready, moves into the job, so that callback runs on the pool thread
  // that made the check.
  auto checking = rt::spawn_blocking([workdir = std::move(workdir)]() mutable { return check_workdir(workdir); });
  auto joined = co_await std::move(checking);
  // A check job that panicked or never started is reported under the operation's name.
  if (joined.is_panic()) co_return Err(panicked(name, joined.panic()));
  co_return std::move(joined).value();
}

boost::asio::awaitable<Outcome> Operation::execute_in(nlohmann::json input, OperationContext ctx,
                                                      PendingWorkdir workdir) const {
  // The check completes before execute is called, so the body never sees an unchecked workdir.
  auto checking = check_workdir_on_pool(std::move(workdir), name());
  auto checked = co_await std::move(checking);
  if (!checked) co_return Err(std::move(checked).error());
  ctx.workdir = std::move(*checked);
  auto pending = execute(std::move(input), std::move(ctx));
  co_return co_await std::move(pending);
}

}  // namespace zorv::ops
