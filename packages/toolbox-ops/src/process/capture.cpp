#include "process/capture.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json/writer.hpp"
#include "log/log.hpp"
#include "process/command.hpp"
#include "process/user_command.hpp"
#include "process/wakeup.hpp"
#include "text/text.hpp"

namespace zorv::ops {

namespace asio = boost::asio;

void OutputCapture::push_chunk(OutputChannel channel, std::string_view chunk) {
  std::visit([&](auto& r) { r.absorb(channel, chunk); }, retention_);
  staged_[index(channel)] += chunk.size();
  if (runs_ > 0 && runs_buf_[runs_ - 1].channel == channel) {
    runs_buf_[runs_ - 1].bytes.append(chunk);
    return;
  }
  if (runs_ == runs_buf_.size()) runs_buf_.push_back(Staged{channel, {}});
  Staged& s = runs_buf_[runs_++];
  s.channel = channel;
  s.bytes.assign(chunk);
}

void OutputCapture::flush_staged(const OutputSink& sink) {
  staged_[0] = staged_[1] = 0;
  const size_t runs = runs_;
  runs_ = 0;
  for (size_t i = 0; i < runs; ++i) {
    Staged& s = runs_buf_[i];
    const size_t c = index(s.channel);
    bytes_[c] += s.bytes.size();
    // The frame's text is made from the raw bytes in one pass, straight
    // into the frame: made UTF-8, NUL bytes dropped, escaped, lines counted.
    std::string frame = sink.begin_output_frame();
    const json::LossyText text = json::append_lossy_string(frame, s.bytes);
    s.bytes.clear();
    lines_[c] += text.lines;
    if (text.text_bytes == 0) continue;
    const uint64_t len = text.text_bytes;
    sink.send_output_frame(std::move(frame), channel_name(s.channel), bytes_[c], lines_[c], offset_);
    // Whether or not the frame could be queued: a gap in the offsets is how
    // a reader sees that frames were lost.
    offset_ += len;
  }
}

Pump::Pump(asio::posix::stream_descriptor& out, asio::posix::stream_descriptor& err, OutputCapture& capture,
           const OutputSink& sink)
    : pipes_{Pipe{&out, OutputChannel::Stdout, false, {}}, Pipe{&err, OutputChannel::Stderr, false, {}}},
      capture_(capture),
      sink_(sink),
      last_flush_(std::chrono::steady_clock::now()) {}

Pump::Progress Pump::run_ready(int budget) {
  for (int i = 0; i < budget; ++i) {
    if (done()) {
      capture_.flush_staged(sink_);
      return Progress::Done;
    }
    const auto flush_at = last_flush_ + kFlushInterval;
    bool fired = false;
    // Whichever pipe is looked at first alternates, so neither can starve
    // the other.
    for (unsigned k = 0; k < 2 && !fired; ++k) {
      Pipe& p = pipes_[(turn_ + k) & 1];
      if (p.done) continue;
      ssize_t n;
      do {
        n = ::read(p.d->native_handle(), p.buf.data(), p.buf.size());
      } while (n < 0 && errno == EINTR);
      if (n > 0) {
        capture_.push_chunk(p.channel, std::string_view(p.buf.data(), static_cast<size_t>(n)));
      } else if (n == 0) {
        p.done = true;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        continue;
      } else {
        const int e = errno;
        ZORV_LOG(log::Level::Warn, process::kProcLogTarget,
                 "proc.bash " + std::string(channel_name(p.channel)) + " read error: " + text::os_error(e));
        p.done = true;
      }
      fired = true;
    }
    ++turn_;
    const auto now = std::chrono::steady_clock::now();
    if (!fired && now < flush_at) return Progress::Idle;
    if (capture_.staged_bytes() >= kFlushThreshold || now >= flush_at || done()) {
      capture_.flush_staged(sink_);
      last_flush_ = now;
    }
  }
  return Progress::Busy;
}

void Pump::add_wakeups(std::vector<process::Wakeup>& into) {
  for (Pipe& p : pipes_) {
    if (!p.done) into.push_back([d = p.d] { return process::readable(*d); });
  }
  into.push_back([at = last_flush_ + kFlushInterval] { return process::sleep_until(at); });
}

asio::awaitable<void> pump_output(asio::posix::stream_descriptor& out, asio::posix::stream_descriptor& err,
                                  OutputCapture& capture, const OutputSink& sink) {
  Pump pump(out, err, capture, sink);
  for (;;) {
    const auto progress = pump.run_ready(kPumpBudget);
    if (progress == Pump::Progress::Done) co_return;
    if (progress == Pump::Progress::Busy) {
      // Lets the rest of the runtime in, and a cancellation with it.
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
      continue;
    }
    std::vector<process::Wakeup> wakeups;
    pump.add_wakeups(wakeups);
    auto woken = process::first_of(std::move(wakeups));
    co_await std::move(woken);
  }
}

}  // namespace zorv::ops
