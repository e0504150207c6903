#include "operations/output.hpp"

#include "log/log.hpp"
#include "protocol/outbound.hpp"

namespace zorv::ops {

namespace {

void deliver(const std::optional<FrameSender>& sender, std::string_view frame, const std::string& invocation_id,
             const protocol::OutboundMessage& message) {
  if (!sender) return;
  auto text = protocol::encode(message);
  if (!text) {
    ZORV_LOG(log::Level::Debug, kOutputTarget, std::string(frame) + " serialize failed: " + text.error());
    return;
  }
  if (auto failed = sender->try_send(std::move(*text))) {
    ZORV_LOG(log::Level::Debug, kOutputTarget,
             std::string(frame) + " frame dropped invocation_id=" + invocation_id + ": " +
                 std::string(FrameSender::describe(*failed)));
  }
}

}  // namespace

SessionFrames::SessionFrames() : slot_(std::make_shared<Slot>()) {}

void SessionFrames::install(FrameSender sender) {
  std::optional<FrameSender> old;
  {
    std::lock_guard lock(slot_->mutex);
    old = std::exchange(slot_->sender, std::move(sender));
  }
  // The old handle goes after the lock is released; dropping the last one
  // closes that session's queue for its reader.
}

std::optional<FrameSender> SessionFrames::sender() const {
  std::lock_guard lock(slot_->mutex);
  return slot_->sender;
}

void SessionFrames::send_operation_started(const std::string& invocation_id) const {
  deliver(sender(), "operation.started", invocation_id, protocol::OperationStarted{invocation_id});
}

void SessionFrames::send_operation_detached(const std::string& invocation_id) const {
  deliver(sender(), "operation.detached", invocation_id, protocol::OperationDetached{invocation_id});
}

OutputSink::OutputSink(SessionFrames frames, std::string invocation_id)
    : target_(std::move(frames)), invocation_id_(std::move(invocation_id)) {}

OutputSink::OutputSink(FrameSender direct, std::string invocation_id)
    : target_(std::move(direct)), invocation_id_(std::move(invocation_id)) {}

void OutputSink::send(std::string_view channel, std::string output, uint64_t bytes_total, uint64_t lines_total,
                      uint64_t offset) const {
  std::optional<FrameSender> sender;
  if (auto* frames = std::get_if<SessionFrames>(&target_)) {
    sender = frames->sender();
  } else {
    sender = std::get<FrameSender>(target_);
  }
  if (!sender) return;
  deliver(sender, "operation.output", invocation_id_,
          protocol::OperationOutput{invocation_id_, std::move(output), std::string(channel), bytes_total,
                                    lines_total, offset});
}

}  // namespace zorv::ops
