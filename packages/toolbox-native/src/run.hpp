#pragma once
// One `run` of an Invocation: the thread-safe function that carries its
// frames to onFrame and, last in the same queue, the settlement of its
// promise. One queue for both keeps every frame ahead of the settlement.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <node_api.h>

#include "environments.hpp"
#include "process/environment.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"

namespace zorv::native {

// Frames handed to the host that onFrame has not taken yet. Behind them the
// run's own frame channel fills, and then the output sink drops new frames,
// as it does for a gateway session that does not keep up: a slow onFrame
// costs frames, never memory or a late settlement.
inline constexpr std::size_t kFramesAwaitingHost = 64;

class RunChannel {
 public:
  enum class Kind { Frame, Resolve, Reject };
  struct Item {
    Kind kind;
    std::string text;
  };

  // A referenced thread-safe function over `on_frame`; nullptr with an error
  // thrown when the host refuses (e.g. `on_frame` is not a function).
  static std::shared_ptr<RunChannel> create(napi_env env, napi_value on_frame);

  // Keeps `self` alive until the run settles and creates the promise. False
  // with an error thrown; then nothing of it is left behind.
  bool prepare_settlement(napi_env env, napi_value self, napi_value* promise);

  // Gives everything back on a path where `run` throws: the reference, and
  // the thread-safe function, so that it does not keep the host alive.
  void abandon();

  // Waits until the host has taken enough frames to be handed another.
  // False once the host is gone: frames are then dropped without waiting.
  boost::asio::awaitable<bool> room_for_frame();
  // Queues a frame for onFrame; false when the host refused it (dropped).
  bool post_frame(std::string text);
  // Queues the settlement and lets go of the thread-safe function; nothing
  // may be posted afterwards, and a second settlement is ignored. Never
  // fails: its item was made with the channel. An empty rejection text
  // rejects as a panic without a text does.
  void settle(Kind kind, std::string text) noexcept;

  RunChannel();
  RunChannel(const RunChannel&) = delete;
  RunChannel& operator=(const RunChannel&) = delete;

 private:
  explicit RunChannel(std::pair<rt::Sender<char>, rt::Receiver<char>> awaiting);
  static void call_js(napi_env env, napi_value on_frame, void* context, void* data);
  static void finalize(napi_env env, void* data, void* hint);
  bool post(std::unique_ptr<Item> item);
  void release_locked();
  void frame_taken();
  void settle_js(napi_env env, const Item& item);

  std::mutex mutex_;
  napi_threadsafe_function tsfn_ = nullptr;
  bool gone_ = false;  // released by us, or finalized by the host
  // One item in `awaiting_` for each frame handed to the host and not yet
  // taken; the receiver goes with the host, which frees any waiting sender.
  rt::Sender<char> awaiting_;
  std::optional<rt::Receiver<char>> taken_;
  std::unique_ptr<Item> settlement_;  // until the run settles
  // Touched only on the JavaScript thread.
  napi_ref self_ = nullptr;
  napi_deferred deferred_ = nullptr;
};

// Runs the request on the add-on's runtime; the channel's settlement is
// queued once every frame is. `counted` is dropped as the operation ends. A
// run that cannot even start (no thread for the runtime) is settled as a
// rejection saying why. `env` is the host's environment as the run was
// asked for, copied on the host's thread: the run reads no other.
void start_run(std::string request, std::shared_ptr<RunChannel> channel, rt::CancellationToken cancel,
               PendingRun counted, process::Environment env) noexcept;

inline constexpr std::string_view kRunTarget = "zorv_toolbox_native::run";

}  // namespace zorv::native
