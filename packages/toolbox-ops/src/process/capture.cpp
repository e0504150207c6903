#include "process/capture.hpp"

#include <fcntl.h>
#include <poll.h>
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
#include "util/fd.hpp"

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

void OutputCapture::send_run(const OutputSink& sink, OutputChannel channel, std::string_view raw) {
  const size_t c = index(channel);
  bytes_[c] += raw.size();
  // The frame's text is made from the raw bytes in one pass, straight
  // into the frame: made UTF-8, NUL bytes dropped, escaped, lines counted.
  std::string frame = sink.begin_output_frame();
  const json::LossyText text = json::append_lossy_string(frame, raw);
  lines_[c] += text.lines;
  if (text.text_bytes == 0) return;
  sink.send_output_frame(std::move(frame), channel_name(channel), bytes_[c], lines_[c], offset_);
  // Whether or not the frame could be queued: a gap in the offsets is how
  // a reader sees that frames were lost.
  offset_ += text.text_bytes;
}

void OutputCapture::flush_staged(const OutputSink& sink) {
  staged_[0] = staged_[1] = 0;
  const size_t runs = runs_;
  runs_ = 0;
  for (size_t i = 0; i < runs; ++i) {
    Staged& s = runs_buf_[i];
    send_run(sink, s.channel, s.bytes);
    s.bytes.clear();
  }
}

void OutputCapture::push_and_flush(OutputChannel channel, std::string_view chunk, const OutputSink& sink) {
  if (runs_ > 0) {
    push_chunk(channel, chunk);
    flush_staged(sink);
    return;
  }
  // Nothing staged: the chunk is the whole batch, sent from where it lies.
  std::visit([&](auto& r) { r.absorb(channel, chunk); }, retention_);
  send_run(sink, channel, chunk);
}

Pump::Pump(asio::posix::stream_descriptor& out, asio::posix::stream_descriptor& err, OutputCapture& capture,
           const OutputSink& sink)
    : Pump(out.native_handle(), err.native_handle(), capture, sink) {
  pipes_[0].d = &out;
  pipes_[1].d = &err;
}

namespace {

// A read takes up to this much from a pipe at once. Its bytes are then
// handed on in kReadChunk pieces, each as if it were a read of its own, so
// chunks, frames and the interleaving of the two channels are those of
// kReadChunk reads made in quick succession; but a command that writes
// faster than it is read is woken once per read, not once per chunk.
constexpr size_t kPumpRead = 8 * kReadChunk;

}  // namespace

Pump::Pump(int out, int err, OutputCapture& capture, const OutputSink& sink)
    : pipes_{Pipe{out, nullptr, OutputChannel::Stdout, false}, Pipe{err, nullptr, OutputChannel::Stderr, false}},
      buf_(kPumpRead),
      capture_(capture),
      sink_(sink),
      last_flush_(std::chrono::steady_clock::now()) {}

void Pump::take_read(Pipe& p, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::string_view chunk = bytes.substr(0, kReadChunk);
    bytes.remove_prefix(chunk.size());
    if (capture_.staged_bytes() + chunk.size() >= kFlushThreshold) {
      // A batch this chunk completes leaves at once (below it waits for
      // the flush timer, looked at after the read as ever).
      last_flush_ = std::chrono::steady_clock::now();
      capture_.push_and_flush(p.channel, chunk, sink_);
    } else {
      capture_.push_chunk(p.channel, chunk);
    }
    if (!bytes.empty()) {
      // The chunk's own turn and flush check, as after a read.
      ++turn_;
      flush_if_due(std::chrono::steady_clock::now(), last_flush_ + kFlushInterval, false);
    }
  }
}

Pump::Progress Pump::run_ready(int budget) {
  last_read_ = 0;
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
      // More than a chunk only while the other pipe has nothing to give
      // (it has ended, or was found empty just now): the chunks read then
      // are those that reads one chunk at a time could have made before
      // the other pipe had anything.
      const bool other_empty = k == 1 || pipes_[(turn_ + 1) & 1].done;
      const size_t want = other_empty ? buf_.size() : kReadChunk;
      const ssize_t n = retry_eintr([&] { return ::read(p.fd, buf_.data(), want); });
      if (n > 0) {
        take_read(p, std::string_view(buf_.data(), static_cast<size_t>(n)));
        last_read_ += static_cast<size_t>(n);
        i += static_cast<int>((static_cast<size_t>(n) - 1) / kReadChunk);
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
    flush_if_due(now, flush_at, done());
  }
  return Progress::Busy;
}

void Pump::flush_if_due(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point due,
                        bool ended) {
  if (capture_.staged_bytes() >= kFlushThreshold || now >= due || ended) {
    capture_.flush_staged(sink_);
    last_flush_ = now;
  }
}

void Pump::add_wakeups(std::vector<process::Wakeup>& into) {
  for (Pipe& p : pipes_) {
    if (!p.done) into.push_back([d = p.d] { return process::readable(*d); });
  }
  into.push_back([at = last_flush_ + kFlushInterval] { return process::sleep_until(at); });
}

size_t Pump::open_pipes(int (&fds)[2]) const {
  size_t n = 0;
  for (const Pipe& p : pipes_) {
    if (!p.done) fds[n++] = p.fd;
  }
  return n;
}

namespace {

// A pipe, both ends close-on-exec and non-blocking; false when none.
bool signal_pipe(process::OwnedFd& read_end, process::OwnedFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

void ring(const process::OwnedFd& write_end) {
  const char byte = 1;
  // A full pipe has been rung already.
  (void)retry_eintr([&] { return ::write(write_end.get(), &byte, 1); });
}

// A command's output pipe may hold this much before it blocks the writer,
// so that a reader that falls behind for a moment does not stall it.
constexpr int kPipeBytes = 1 << 20;

// A command that has just written this much since the pump last waited is
// writing faster than the pump reads, and is given a moment to fill its
// pipe before it is read again: a write to an empty pipe that a reader waits
// on costs the writer a wake-up of that reader, once per write. The moment
// is far below the flush interval, and far below the time it takes to fill
// a pipe of kPipeBytes at memory speed (without such a pipe there is none).
constexpr size_t kStreaming = 64 * 1024;
constexpr long kStreamingNapNanos = 200'000;

}  // namespace

PumpThread::PumpThread(asio::posix::stream_descriptor& out, asio::posix::stream_descriptor& err,
                       OutputCapture& capture, const OutputSink& sink)
    : out_(out), err_(err), capture_(capture), sink_(sink) {
#ifdef F_SETPIPE_SZ
  // Best effort: above the user's limit the pipe keeps its size.
  big_pipes_ = true;
  for (auto* d : {&out, &err}) {
    if (::fcntl(d->native_handle(), F_SETPIPE_SZ, kPipeBytes) < kPipeBytes) big_pipes_ = false;
  }
#endif
  process::OwnedFd done_read;
  if (!signal_pipe(stop_read_, stop_write_) || !signal_pipe(done_read, done_write_)) return;
  pump_.emplace(out.native_handle(), err.native_handle(), capture_, sink_);
  done_watch_.emplace(out.get_executor(), done_read.release());
  // Out of the runtime's epoll set: it would otherwise wake the runtime's
  // thread at every write of the command to a pipe the thread has emptied.
  out_fd_.reset(out.release());
  err_fd_.reset(err.release());
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    done_watch_.reset();
    out.assign(out_fd_.release());
    err.assign(err_fd_.release());
  }
}

void PumpThread::run() {
  Pump& pump = *pump_;
  for (;;) {
    if (stopping_.load(std::memory_order_acquire)) return;
    const auto progress = pump.run_ready(kPumpBudget);
    if (progress == Pump::Progress::Done) break;
    if (progress == Pump::Progress::Busy) continue;
    if (big_pipes_ && pump.last_read() >= kStreaming) {
      pollfd stop{stop_read_.get(), POLLIN, 0};
      const timespec nap{0, kStreamingNapNanos};
      ::ppoll(&stop, 1, &nap, nullptr);
      continue;
    }
    pollfd fds[3];
    int open[2];
    const size_t n = pump.open_pipes(open);
    for (size_t i = 0; i < n; ++i) fds[i] = pollfd{open[i], POLLIN, 0};
    fds[n] = pollfd{stop_read_.get(), POLLIN, 0};
    const auto wait = pump.flush_due() - std::chrono::steady_clock::now();
    // Rounded up: waking before the flush is due only polls again.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    ::poll(fds, static_cast<nfds_t>(n + 1), static_cast<int>(std::clamp<decltype(ms)>(ms, 0, 1000)));
  }
  done_.store(true, std::memory_order_release);
  ring(done_write_);
}

asio::awaitable<void> PumpThread::finished() {
  if (done()) co_return;
  if (!thread_.joinable()) {
    auto pumped = pump_output(out_, err_, capture_, sink_);
    co_await std::move(pumped);
    done_.store(true, std::memory_order_release);
    co_return;
  }
  co_await process::readable(*done_watch_);
}

void PumpThread::stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true, std::memory_order_release);
  ring(stop_write_);
  thread_.join();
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
