#include "run.hpp"

#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "invoke/invoke.hpp"
#include "log/log.hpp"
#include "napi_util.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "text/text.hpp"

namespace zorv::native {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Never destroyed: its threads may still be busy when the host exits, and
// joining them from a static destructor could wait for ever.
rt::Runtime& runtime() {
  static auto* r = new rt::Runtime();
  return *r;
}

constexpr std::string_view kPanicText = "Panic in async function";

void log_run_failure(std::string_view what) {
  ZORV_LOG(log::Level::Error, kRunTarget,
           "Run failed invocation_id=" + std::string(ops::invoke::kLocalInvocationId) + " error=" + std::string(what));
}

// What the run's two tasks leave behind for the settlement.
struct RunOutcome {
  std::optional<ops::Outcome> outcome;
  std::optional<std::string> panic;              // the body threw
  std::optional<std::string> forwarder_failure;  // the forwarder threw
};

asio::awaitable<void> forward_frames(rt::Receiver<std::string> frames, std::shared_ptr<RunChannel> channel,
                                     RunOutcome* out) {
  try {
    while (auto frame = co_await frames.recv()) {
      if (co_await channel->room_for_frame()) channel->post_frame(std::move(*frame));
    }
  } catch (const std::exception& e) {
    out->forwarder_failure = text::exception_text(e);
  } catch (...) {
    out->forwarder_failure = "unknown failure";
  }
}

// The PendingRun is there for its lifetime alone: it goes with this
// coroutine, as the operation ends, so a teardown waiting for the run need
// not wait for the host to take its frames.
asio::awaitable<void> run_invocation(std::string request, ops::FrameSender sender, rt::CancellationToken cancel,
                                     PendingRun /*counted*/, process::Environment env, RunOutcome* out) {
  try {
    auto pending = ops::invoke::invoke(ops::invoke::standalone_registry(), std::move(request), std::move(sender),
                                       std::move(cancel), std::move(env));
    out->outcome.emplace(co_await std::move(pending));
  } catch (const std::exception& e) {
    out->panic = text::exception_text(e);
  } catch (...) {
    out->panic = kPanicText;
  }
}

// Settles the run from what its tasks left; failing that (memory short),
// still settles it, with the rejection a panic without a text gets.
void settle_run(RunChannel& channel, const RunOutcome& out) noexcept {
  try {
    if (out.panic) {
      channel.settle(RunChannel::Kind::Reject, *out.panic);  // an empty text is the panic text at settling
    } else if (out.forwarder_failure) {
      channel.settle(RunChannel::Kind::Reject, "frame forwarder: " + *out.forwarder_failure);
    } else {
      channel.settle(RunChannel::Kind::Resolve, ops::invoke::terminal_frame(*out.outcome));
    }
  } catch (...) {
    channel.settle(RunChannel::Kind::Reject, {});
  }
}

asio::awaitable<void> run_body(std::string request, std::shared_ptr<RunChannel> channel,
                               rt::CancellationToken cancel, PendingRun counted, process::Environment env) {
  RunOutcome out;
  try {
    auto [sender, receiver] = rt::make_channel<std::string>(ops::invoke::kInvocationFrameCapacity);
    // The forwarder runs beside the operation from the start, so that frames
    // leave the bounded channel while the operation is still producing them.
    // The run's own sender goes into the invocation and is dropped with it;
    // the forwarder ends once the last clone is gone and the queue is empty.
    auto forwarder = forward_frames(std::move(receiver), channel, &out);
    auto body = run_invocation(std::move(request), std::move(sender), std::move(cancel), std::move(counted),
                               std::move(env), &out);
    co_await (std::move(body) && std::move(forwarder));
  } catch (const std::exception& e) {
    if (!out.panic) out.panic = text::exception_text(e);
  } catch (...) {
    if (!out.panic) out.panic = kPanicText;
  }
  if (out.panic) log_run_failure(*out.panic);
  settle_run(*channel, out);
}

}  // namespace

RunChannel::RunChannel() : RunChannel(rt::make_channel<char>(kFramesAwaitingHost)) {}

RunChannel::RunChannel(std::pair<rt::Sender<char>, rt::Receiver<char>> awaiting)
    : awaiting_(std::move(awaiting.first)),
      taken_(std::move(awaiting.second)),
      settlement_(std::make_unique<Item>(Item{Kind::Reject, {}})) {}

std::shared_ptr<RunChannel> RunChannel::create(napi_env env, napi_value on_frame) {
  napi_value resource = nullptr;
  if (napi_create_string_utf8(env, "Invocation.run", NAPI_AUTO_LENGTH, &resource) != napi_ok) {
    throw_last_error(env, napi_generic_failure);
    return nullptr;
  }
  auto channel = std::make_shared<RunChannel>();
  // The host's finalizer owns one handle, so the channel lives as long as
  // the host may still call into it.
  auto* held = new std::shared_ptr<RunChannel>(channel);
  napi_threadsafe_function tsfn = nullptr;
  const napi_status status = napi_create_threadsafe_function(env, on_frame, nullptr, resource, 0, 1, held, finalize,
                                                             channel.get(), call_js, &tsfn);
  if (status != napi_ok) {
    delete held;
    throw_last_error(env, status);
    return nullptr;
  }
  channel->tsfn_ = tsfn;
  return channel;
}

bool RunChannel::prepare_settlement(napi_env env, napi_value self, napi_value* promise) {
  napi_status status = napi_create_reference(env, self, 1, &self_);
  if (status != napi_ok) {
    throw_last_error(env, status);
    self_ = nullptr;
    return false;
  }
  status = napi_create_promise(env, &deferred_, promise);
  if (status != napi_ok) {
    throw_last_error(env, status);
    napi_delete_reference(env, self_);
    self_ = nullptr;
    deferred_ = nullptr;
    return false;
  }
  return true;
}

void RunChannel::abandon() {
  std::lock_guard lock(mutex_);
  release_locked();
}

void RunChannel::release_locked() {
  if (gone_) return;
  gone_ = true;
  napi_release_threadsafe_function(tsfn_, napi_tsfn_release);
}

bool RunChannel::post(std::unique_ptr<Item> item) {
  std::lock_guard lock(mutex_);
  if (gone_) return false;
  if (napi_call_threadsafe_function(tsfn_, item.get(), napi_tsfn_nonblocking) != napi_ok) return false;
  item.release();
  return true;
}

asio::awaitable<bool> RunChannel::room_for_frame() { co_return co_await awaiting_.send('f'); }

bool RunChannel::post_frame(std::string text) {
  if (post(std::make_unique<Item>(Item{Kind::Frame, std::move(text)}))) return true;
  frame_taken();
  return false;
}

void RunChannel::frame_taken() {
  std::lock_guard lock(mutex_);
  if (taken_) taken_->try_recv();
}

void RunChannel::settle(Kind kind, std::string text) noexcept {
  std::unique_ptr<Item> item;
  {
    std::lock_guard lock(mutex_);
    item = std::move(settlement_);
  }
  if (!item) return;  // settled already
  item->kind = kind;
  item->text = std::move(text);
  post(std::move(item));
  std::lock_guard lock(mutex_);
  release_locked();
}

void RunChannel::call_js(napi_env env, napi_value on_frame, void* context, void* data) {
  std::unique_ptr<Item> item(static_cast<Item*>(data));
  // The host is tearing down: what is still queued comes here after the
  // finalizer, which may have freed the channel already. Nothing of it is
  // touched; the item is dropped.
  if (!env) return;
  auto* self = static_cast<RunChannel*>(context);
  if (item->kind == Kind::Frame) self->frame_taken();
  if (item->kind != Kind::Frame) {
    self->settle_js(env, *item);
    return;
  }
  napi_value text = nullptr;
  napi_value undefined = nullptr;
  if (napi_create_string_utf8(env, item->text.data(), item->text.size(), &text) != napi_ok) {
    // A frame the host cannot hold is lost like one it cannot take in time.
    take_failure_text(env, napi_generic_failure);
    return;
  }
  if (napi_get_undefined(env, &undefined) != napi_ok) return;
  napi_call_function(env, undefined, on_frame, 1, &text, nullptr);
}

void RunChannel::settle_js(napi_env env, const Item& item) {
  std::string failure;
  if (item.kind == Kind::Resolve) {
    napi_value text = nullptr;
    const napi_status status = napi_create_string_utf8(env, item.text.data(), item.text.size(), &text);
    if (status == napi_ok) {
      napi_resolve_deferred(env, deferred_, text);
    } else {
      // Mostly a text longer than the host's longest string. An exception
      // the host may leave for it must not escape as an uncaught one.
      failure = "cannot serialize terminal frame: the host cannot make a JavaScript string of its " +
                std::to_string(item.text.size()) + " bytes (" + take_failure_text(env, status) + ")";
    }
  } else {
    failure = item.text.empty() ? std::string(kPanicText) : item.text;
  }
  if (!failure.empty() || item.kind == Kind::Reject) {
    napi_value error = make_error(env, napi_generic_failure, failure);
    if (!error) error = make_error(env, napi_generic_failure, "the run failed and its error could not be made");
    if (error) napi_reject_deferred(env, deferred_, error);
  }
  deferred_ = nullptr;
  if (self_) napi_delete_reference(env, self_);
  self_ = nullptr;
}

void RunChannel::finalize(napi_env, void* data, void*) {
  std::unique_ptr<std::shared_ptr<RunChannel>> held(static_cast<std::shared_ptr<RunChannel>*>(data));
  std::lock_guard lock((*held)->mutex_);
  (*held)->gone_ = true;
  // Nothing will take frames any more: a forwarder waiting for room stops.
  (*held)->taken_.reset();
}

void start_run(std::string request, std::shared_ptr<RunChannel> channel, rt::CancellationToken cancel,
               PendingRun counted, process::Environment env) noexcept {
  try {
    // Each run on a strand of its own: runs go side by side, while the body
    // and the forwarder raced inside one never run at once (see
    // runtime/strand.hpp).
    asio::co_spawn(asio::make_strand(runtime().executor()),
                   run_body(std::move(request), channel, std::move(cancel), std::move(counted), std::move(env)),
                   [](std::exception_ptr thrown) {
                     // run_body settles its run whatever happens inside it.
                     if (!thrown) return;
                     try {
                       std::rethrow_exception(thrown);
                     } catch (const std::exception& e) {
                       log_run_failure(text::exception_text(e));
                     } catch (...) {
                       log_run_failure(kPanicText);
                     }
                   });
  } catch (const std::system_error& e) {
    // The runtime's threads: the promise is rejected with why, never left
    // pending, and the host goes on.
    const std::string why = "cannot start the run: " + text::os_error(e.code().value());
    log_run_failure(why);
    channel->settle(RunChannel::Kind::Reject, why);
  } catch (const std::exception& e) {
    log_run_failure(text::exception_text(e));
    channel->settle(RunChannel::Kind::Reject, "cannot start the run: " + text::exception_text(e));
  } catch (...) {
    log_run_failure(kPanicText);
    channel->settle(RunChannel::Kind::Reject, {});
  }
}

}  // namespace zorv::native
