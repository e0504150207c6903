#pragma once
// Best-effort frames about running operations (operation.started,
// operation.detached, operation.output). They go to whichever gateway
// session is connected when they are sent, never wait for room, and are
// dropped with a debug line when they cannot be queued.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/channel.hpp"

namespace zorv::ops {

using FrameSender = rt::Sender<std::string>;

inline constexpr std::string_view kOutputTarget = "zorv_toolbox_ops::operations::output";

// The process-wide slot holding the current session's outbound frame queue.
// Empty until the first session; a finished session's sender stays until the
// next one replaces it, so frames sent in between are dropped as closed.
class SessionFrames {
 public:
  SessionFrames();

  void install(FrameSender sender);
  std::optional<FrameSender> sender() const;

  void send_operation_started(const std::string& invocation_id) const;
  void send_operation_detached(const std::string& invocation_id) const;

 private:
  struct Slot {
    mutable std::mutex mutex;
    std::optional<FrameSender> sender;
  };
  std::shared_ptr<Slot> slot_;
};

// An operation's handle for live output.
class OutputSink {
 public:
  // The program: frames go through the session slot.
  OutputSink(SessionFrames frames, std::string invocation_id);
  // The add-on: frames go into the invocation's own channel.
  OutputSink(FrameSender direct, std::string invocation_id);

  void send(std::string_view channel, std::string output, uint64_t bytes_total, uint64_t lines_total,
            uint64_t offset) const;

  // The same frame built without copies of its text: begin_output_frame
  // gives the frame's text up to the output's value, the caller appends
  // that value as a JSON string, and send_output_frame ends and sends it.
  std::string begin_output_frame() const { return frame_head_; }
  void send_output_frame(std::string frame, std::string_view channel, uint64_t bytes_total, uint64_t lines_total,
                         uint64_t offset) const;

  const std::string& invocation_id() const { return invocation_id_; }

 private:
  std::optional<FrameSender> current_sender() const;

  std::variant<SessionFrames, FrameSender> target_;
  std::string invocation_id_;
  std::string frame_head_;
  bool id_is_utf8_ = true;
};

}  // namespace zorv::ops
