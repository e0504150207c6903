/*
 * Turns operation events into JSON text frames and queues them, without waiting, on whichever
 * FrameSender is current. SessionFrames copies share one mutex-guarded slot, so installing a new
 * session's sender redirects the frames of operations already running. OutputSink reads that slot
 * at each send, or uses its direct sender. It either encodes a whole OperationOutput message or
 * finishes a frame the caller began with begin_output_frame.
 */
#include "operations/output.hpp"

#include "json/writer.hpp"
#include "log/log.hpp"
#include "protocol/outbound.hpp"
#include "text/text.hpp"

namespace zorv::ops {

namespace {

// Queues a frame's text, or says in a debug line why it was dropped.
void queue(const FrameSender& sender, std::string_view frame, const std::string& invocation_id, std::string text) {
  // A returned value is the reason the frame could not be queued; the frame is not retried.
  if (auto failed = sender.try_send(std::move(text))) {
    ZORV_LOG(log::Level::Debug, kOutputTarget,
             std::string(frame) + " frame dropped invocation_id=" + invocation_id + ": " +
                 std::string(FrameSender::describe(*failed)));
  }
}

void deliver(const std::optional<FrameSender>& sender, std::string_view frame, const std::string& invocation_id,
             const protocol::OutboundMessage& message) {
  // With no session installed yet, nothing is encoded.
  if (!sender) return;
  queue(*sender, frame, invocation_id, protocol::encode(message));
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
  // Returns a copy, so callers send without holding the lock.
  return slot_->sender;
}

void SessionFrames::send_operation_started(const std::string& invocation_id) const {
  deliver(sender(), "operation.started", invocation_id, protocol::OperationStarted{invocation_id});
}

void SessionFrames::send_operation_detached(const std::string& invocation_id) const {
  deliver(sender(), "operation.detached", invocation_id, protocol::OperationDetached{invocation_id});
}

namespace {

std::string output_frame_head(const std::string& invocation_id) {
  // Built once per sink: for id abc the head is
  // {"type":"operation.output","invocation_id":"abc","output": and the caller appends the output
  // string after it.
  std::string head = R"({"type":"operation.output","invocation_id":)";
  json::append_string(head, invocation_id);
  head += R"(,"output":)";
  return head;
}

}  // namespace

OutputSink::OutputSink(SessionFrames frames, std::string invocation_id)
    : target_(std::move(frames)),
      invocation_id_(std::move(invocation_id)),
      frame_head_(output_frame_head(invocation_id_)),
      id_is_utf8_(text::is_valid_utf8(invocation_id_)) {}

OutputSink::OutputSink(FrameSender direct, std::string invocation_id)
    : target_(std::move(direct)),
      invocation_id_(std::move(invocation_id)),
      frame_head_(output_frame_head(invocation_id_)),
      id_is_utf8_(text::is_valid_utf8(invocation_id_)) {}

std::optional<FrameSender> OutputSink::current_sender() const {
  // Reading the slot at every send lets output follow a reconnect to the new session.
  if (auto* frames = std::get_if<SessionFrames>(&target_)) return frames->sender();
  return std::get<FrameSender>(target_);
}

void OutputSink::send(std::string_view channel, std::string output, uint64_t bytes_total, uint64_t lines_total,
                      uint64_t offset) const {
  const std::optional<FrameSender> sender = current_sender();
  // Without a sender the message is not built at all, sparing the channel copy and the encoding.
  if (!sender) return;
  deliver(sender, "operation.output", invocation_id_,
          protocol::OperationOutput{invocation_id_, std::move(output), std::string(channel), bytes_total,
                                    lines_total, offset});
}

void OutputSink::send_output_frame(std::string frame, std::string_view channel, uint64_t bytes_total,
                                   uint64_t lines_total, uint64_t offset) const {
  const std::optional<FrameSender> sender = current_sender();
  if (!sender) return;
  // This path skips protocol::encode, so the id's UTF-8 check is done once at construction and
  // stands in for the encoder's.
  if (!id_is_utf8_) {
    // What the message encoder says of such a frame.
    ZORV_LOG(log::Level::Debug, kOutputTarget,
             "operation.output serialize failed: a text of the message is not valid UTF-8");
    return;
  }
  // Closes the object begun by frame_head_: after the output value come, e.g.,
  // ,"channel":"out","bytes_total":10,"lines_total":2,"offset":0}.
  frame += R"(,"channel":)";
  json::append_string(frame, channel);
  frame += R"(,"bytes_total":)";
  json::append_u64(frame, bytes_total);
  frame += R"(,"lines_total":)";
  json::append_u64(frame, lines_total);
  frame += R"(,"offset":)";
  json::append_u64(frame, offset);
  frame += '}';
  queue(*sender, "operation.output", invocation_id_, std::move(frame));
}

}  // namespace zorv::ops
