/*
 * Starts the work that a session hands off (operation invocations, blob fetches and transfer
 * syncs) as tracked tasks that do not wait on the session. Each spawn function copies what its
 * task needs from the ConnectionConfig into a job struct and moves that job into a coroutine. The
 * coroutine is spawned on the tracker, on the executor beneath the session's strand. Each task
 * checks or resolves its workdir on the pool first and runs its work with any throw turned into an
 * error. It then sends the gateway a result or report even when the work failed. The tasks share
 * `stop_tasks` as their stop token, and an invocation also carries the cancel token of its guard.
 */
#include "tasks.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "http/result_sink.hpp"
#include "log/log.hpp"
#include "runtime/blocking.hpp"
#include "transfer/sync.hpp"
#include "transfer/blob.hpp"
#include "transfer/requests.hpp"
#include "workdir/workdir.hpp"

namespace zorv::toolbox {

namespace asio = boost::asio;

namespace {

// Task messages go under the connection's log target.
void log_at(log::Level level, const std::string& message) { log::emit(level, kConnectionTarget, message); }

// Sessions run on a strand; the tasks they start belong on the runtime
// itself, so that they do not queue behind the session or behind each other.
asio::any_io_executor task_executor(const asio::any_io_executor& session) {
  // Only a strand over an io_context is unwrapped. Any other executor is used as given, and the
  // tasks then share it with the session.
  if (const auto* strand = session.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  return session;
}

struct OperationJob {
  std::string invocation_id;
  std::string operation;
  // Selects, together with `operation`, the registry entry that runs the invocation.
  uint32_t version = 0;
  nlohmann::json input;
  std::string workdir;
  // Already the request's wish combined with the config's permission.
  bool create = false;
  Url http_base;
  std::optional<std::string> home;
  std::shared_ptr<credentials::TokenProvider> tokens;
  std::shared_ptr<const ops::OperationRegistry> registry;
  ops::SessionFrames frames;
  // The config's `stop_tasks`, not the invocation's own cancel token, which comes from the guard.
  rt::CancellationToken stop;
  process::Environment env;
};

// `job` and `guard` live in `operation_task`'s frame, which outlives this coroutine.
asio::awaitable<ops::Outcome> run_operation(OperationJob& job, ops::InvocationGuard& guard) {
  ops::OperationContext ctx{job.workdir,
                            job.home,
                            job.http_base,
                            ops::OutputSink(job.frames, job.invocation_id),
                            guard.detach_signal(job.frames),
                            guard.cancel_token(),
                            job.stop,
                            job.env};
  // The callback sends the operation-started frame for this invocation id.
  ops::PendingWorkdir workdir{job.workdir, job.home, job.create,
                              [frames = job.frames, id = job.invocation_id] { frames.send_operation_started(id); }};
  // The workdir is checked before anything else; an operation that runs on
  // the pool checks it there, in its own job.
  if (const ops::Operation* op = job.registry->find(job.operation, job.version)) {
    auto pending = op->execute_in(std::move(job.input), std::move(ctx), std::move(workdir));
    co_return co_await std::move(pending);
  }
  // Named: see the g++ 12 note in operations/operation.hpp.
  auto checking = ops::check_workdir_on_pool(std::move(workdir), job.operation);
  auto checked = co_await std::move(checking);
  if (!checked) co_return Err(std::move(checked).error());
  co_return Err(ops::unknown_operation(job.operation, job.version));
}

// Both the job and the guard are owned by this frame for the whole task.
asio::awaitable<void> operation_task(OperationJob job, ops::InvocationGuard guard) {
  std::optional<ops::Outcome> outcome;
  // Whatever throws on the way (no descriptor or thread left, memory short,
  // a fault of ours) is still answered, and said in the log.
  try {
    auto running = run_operation(job, guard);
    outcome.emplace(co_await std::move(running));
  } catch (...) {
    // The outcome is always set before delivery, whether the operation returned or threw.
    outcome.emplace(Err(ops::invocation_threw(job.operation, job.version, job.invocation_id)));
  }
  auto url = ops::result_url(job.http_base, job.invocation_id);
  try {
    // A failed delivery is only logged. It is not retried here.
    auto delivery = ops::deliver(std::move(url), std::move(*outcome), job.invocation_id, *job.tokens);
    co_await std::move(delivery);
  } catch (const std::exception& e) {
    log_at(log::Level::Error, "Operation result delivery failed invocation_id=" + job.invocation_id + ": " + e.what());
  }
  // The guard goes last: until the result is delivered the id stays live,
  // cancellable and proof against a repeated request.
}

// What `work` comes to, or a failure naming what it threw: the gateway is
// owed a report whatever happens on the way.
template <class T>
asio::awaitable<Result<T, transfer::TransferError>> reported_anyway(
    asio::awaitable<Result<T, transfer::TransferError>> work) {
  try {
    co_return co_await std::move(work);
  } catch (...) {
    co_return Err(transfer::task_failed(rt::current_panic(rt::detail::next_blocking_task_id())));
  }
}

// Takes `reports` by value so that the frame that sends owns the sender.
asio::awaitable<void> report_task(ops::FrameSender reports, protocol::OutboundMessage message) {
  co_await send_report(std::move(reports), std::move(message));
}

struct TransferSyncJob {
  transfer::TransferSyncInputV1 input;
  std::string workdir;
  bool create = false;
  Url http_base;
  std::optional<std::string> home;
  rt::CancellationToken stop;
};

asio::awaitable<void> transfer_sync_task(TransferSyncJob job, ops::FrameSender reports) {
  const std::string sync_id = job.input.sync_id;
  // Used only in the failure log.
  const char* role = job.input.role == transfer::SyncRoleV1::Source ? "Source" : "Dest";
  // Named: see the g++ 12 note in operations/operation.hpp.
  auto resolving = resolve_workdir_on_pool(job.workdir, job.home, job.create);
  auto resolved = co_await std::move(resolving);
  std::optional<Result<transfer::SyncOutcome, transfer::TransferError>> outcome;
  // A panic on the pool is reported through the same failure path as a failed sync.
  if (resolved.is_panic()) {
    outcome.emplace(Err(transfer::task_failed(resolved.panic())));
  } else if (auto& workdir = resolved.value(); !workdir) {
    log_at(log::Level::Error, "Transfer sync skipped: workdir unavailable sync_id=" + sync_id +
                                  " workdir=" + workdir.error().path + " reason=" + workdir.error().reason);
    protocol::OutboundMessage failed = protocol::TransferFailed{sync_id, "Workdir unavailable: " + workdir.error().reason};
    co_await send_report(std::move(reports), std::move(failed));
    co_return;
  } else {
    // The gateway has no message that cancels a sync it started: only the
    // program's exit does.
    // Named first: g++ 12 destroys a temporary in a co_await expression twice.
    auto sync = reported_anyway(
        transfer::run_sync(job.http_base, std::move(job.input), std::move(*workdir), job.stop, job.home));
    outcome.emplace(co_await std::move(sync));
  }
  if (!*outcome) {
    const std::string error = outcome->error().message();
    log_at(log::Level::Error, "Transfer sync failed sync_id=" + sync_id + " role=" + role + " error=" + error);
    protocol::OutboundMessage failed = protocol::TransferFailed{sync_id, error};
    co_await send_report(std::move(reports), std::move(failed));
    co_return;
  }
  // Only an applied sync is reported as synced. Any other outcome sends nothing.
  if (const auto* applied = std::get_if<transfer::SyncApplied>(&**outcome)) {
    protocol::OutboundMessage synced = protocol::TransferSynced{
        sync_id, applied->counts.files_changed, applied->counts.files_deleted, applied->counts.bytes};
    co_await send_report(std::move(reports), std::move(synced));
  }
}

struct BlobJob {
  protocol::BlobFetch request;
  bool create = false;
  Url http_base;
  std::optional<std::string> home;
  std::shared_ptr<credentials::TokenProvider> tokens;
  rt::CancellationToken stop;
};

asio::awaitable<Result<uint64_t, transfer::TransferError>> fetch_with_bearer(const BlobJob& job,
                                                                             const std::string& workdir,
                                                                             const credentials::Bearer& bearer) {
  // The job outlives this call, because the caller's frame owns it.
  const auto& r = job.request;
  // Named: see the g++ 12 note in operations/operation.hpp.
  auto fetch = transfer::fetch_blob(job.http_base, std::string(bearer.text()), r.blob_id, r.dest_path, r.name,
                                    workdir, job.home, job.stop);
  co_return co_await std::move(fetch);
}

// The fetch, tried once more with a fresh bearer when the gateway refused a
// cached one (it may have expired or been revoked since it was cached).
asio::awaitable<Result<uint64_t, transfer::TransferError>> fetch_blob_once_refreshed(const BlobJob& job,
                                                                                     const std::string& workdir) {
  // Example: a cached bearer refused with 401 or 403 is invalidated and a fresh one fetched, and
  // the download is tried a second time only. A bearer that was not cached, or any other failure,
  // is returned after the first try.
  auto lease = co_await job.tokens->bearer();
  if (!lease) co_return Err(transfer::TransferError(transfer::TransferError::Credential{lease.error()}));
  auto first = co_await fetch_with_bearer(job, workdir, lease->bearer);
  // A success maps to 0, so it never matches the statuses that retry.
  const uint16_t status = first ? 0 : first.error().http_status();
  if ((status != 401 && status != 403) || !lease->from_cache) co_return first;
  co_await job.tokens->invalidate(lease->bearer);
  auto fresh = co_await job.tokens->bearer();
  if (!fresh) co_return Err(transfer::TransferError(transfer::TransferError::Credential{fresh.error()}));
  co_return co_await fetch_with_bearer(job, workdir, fresh->bearer);
}

asio::awaitable<void> blob_fetch_task(BlobJob job, ops::FrameSender reports) {
  // A reference into the job, which stays in this frame until the report is sent.
  const std::string& fetch_id = job.request.fetch_id;
  // Named: see the g++ 12 note in operations/operation.hpp.
  auto resolving = resolve_workdir_on_pool(job.request.workdir, job.home, job.create);
  auto resolved = co_await std::move(resolving);
  std::optional<Result<uint64_t, transfer::TransferError>> fetched;
  if (resolved.is_panic()) {
    fetched.emplace(Err(transfer::task_failed(resolved.panic())));
  } else if (const auto& workdir = resolved.value(); !workdir) {
    log_at(log::Level::Error, "Blob fetch skipped: workdir unavailable fetch_id=" + fetch_id +
                                  " workdir=" + workdir.error().path + " reason=" + workdir.error().reason);
    protocol::OutboundMessage failed =
        protocol::BlobFetchFailed{fetch_id, "Workdir unavailable: " + workdir.error().reason};
    co_await report_task(std::move(reports), std::move(failed));
    co_return;
  } else {
    auto fetching = reported_anyway(fetch_blob_once_refreshed(job, *workdir));
    fetched.emplace(co_await std::move(fetching));
  }
  // A placeholder, replaced on both branches below.
  protocol::OutboundMessage report = protocol::BlobFetched{fetch_id, 0};
  if (*fetched) {
    report = protocol::BlobFetched{fetch_id, **fetched};
  } else {
    const std::string error = fetched->error().message();
    log_at(log::Level::Error, "Blob fetch failed fetch_id=" + fetch_id + " error=" + error);
    report = protocol::BlobFetchFailed{fetch_id, error};
  }
  co_await report_task(std::move(reports), std::move(report));
}

}  // namespace

void log_escaped_failures(const rt::TaskTracker& tracker) {
  // Rethrowing is how the handler reads the message of an exception it receives only as a pointer.
  tracker.set_on_exception([](std::exception_ptr thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      log_at(log::Level::Error, std::string("Task ended by an exception: ") + e.what());
    } catch (...) {
      log_at(log::Level::Error, "Task ended by an exception");
    }
  });
}

void spawn_operation(const ConnectionConfig& config, protocol::OperationExecute request,
                     asio::any_io_executor executor) {
  auto invocations = config.invocations;  // a handle on the shared registry
  // Registering first lets a repeated id be dropped before any work starts. No result is sent for
  // the duplicate.
  auto guard = invocations.register_invocation(request.invocation_id);
  if (!guard) {
    log_at(log::Level::Info, "Suppressing duplicate operation.execute invocation_id=" + request.invocation_id);
    return;
  }
  // The input may be most of a 64 MiB message: moved, never copied.
  OperationJob job{request.invocation_id,
                   request.operation,
                   request.version,
                   std::move(request.input),
                   request.context.workdir,
                   request.context.create_missing && config.create_workdir,
                   config.http_base,
                   config.home,
                   config.tokens,
                   config.registry,
                   config.frames,
                   config.stop_tasks,
                   config.env};
  // The guard moves into the task and keeps the id registered until the result has been delivered.
  auto task = operation_task(std::move(job), std::move(*guard));
  config.tracker.spawn(task_executor(executor), std::move(task));
}

void spawn_blob_fetch(const ConnectionConfig& config, ops::FrameSender reports, const protocol::BlobFetch& request,
                      asio::any_io_executor executor) {
  // The request is copied, because the caller keeps its own.
  BlobJob job{request, request.create_missing && config.create_workdir, config.http_base, config.home,
              config.tokens, config.stop_tasks};
  auto task = blob_fetch_task(std::move(job), std::move(reports));
  // Uses the same unwrapped executor as the operations, so a fetch does not queue behind the
  // session.
  config.tracker.spawn(task_executor(executor), std::move(task));
}

void spawn_transfer_sync(const ConnectionConfig& config, ops::FrameSender reports,
                         const protocol::TransferSync& request, asio::any_io_executor executor) {
  // The sync input is rebuilt field by field from the request. The workdir and its creation are
  // handled apart from it.
  TransferSyncJob job{transfer::TransferSyncInputV1{request.sync_id, request.role, request.local_path,
                                                    request.exclude, request.delete_extraneous, request.manifest_url,
                                                    request.manifest_token, request.bundle_url, request.bundle_token,
                                                    request.instance_id, request.max_bytes},
                      request.workdir,
                      // A source never creates its workdir, whatever the request says.
                      request.create_missing && config.create_workdir && request.role == transfer::SyncRoleV1::Dest,
                      config.http_base, config.home, config.stop_tasks};
  auto task = transfer_sync_task(std::move(job), std::move(reports));
  config.tracker.spawn(task_executor(executor), std::move(task));
}

}  // namespace zorv::toolbox
