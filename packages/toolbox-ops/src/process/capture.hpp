#pragma once
// What a running proc.bash command prints: each chunk read from its pipes
// goes into the retention (the record of the result) and into the staged
// list, which is sent as operation.output frames in batches: at the latest
// 100 ms after the previous batch, and at once when 4096 bytes wait.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "operations/output.hpp"
#include "process/command.hpp"
#include "process/retention.hpp"
#include "process/wakeup.hpp"

namespace zorv::ops {

inline constexpr std::chrono::milliseconds kFlushInterval{100};
inline constexpr uint64_t kFlushThreshold = 4096;

using Retention = std::variant<ChannelTails, FusedRing>;

class OutputCapture {
 public:
  explicit OutputCapture(Retention retention) : retention_(std::move(retention)) {}

  // Files a non-empty chunk read from `channel`.
  void push_chunk(OutputChannel channel, std::string_view chunk);
  // Sends the staged chunks, one frame per run of one channel, and clears
  // them. Totals advance even for a run with no text left to send.
  void flush_staged(const OutputSink& sink);
  // push_chunk then flush_staged, without copying the chunk when nothing
  // else is staged.
  void push_and_flush(OutputChannel channel, std::string_view chunk, const OutputSink& sink);

  uint64_t staged_bytes() const { return staged_[0] + staged_[1]; }
  // Flushed raw bytes of a channel, NUL bytes included.
  uint64_t bytes_total(OutputChannel c) const { return bytes_[index(c)]; }
  uint64_t lines_total(OutputChannel c) const { return lines_[index(c)]; }
  // Text bytes carried by the frames so far, both channels.
  uint64_t offset() const { return offset_; }

  const Retention& retention() const { return retention_; }

 private:
  static size_t index(OutputChannel c) { return c == OutputChannel::Stdout ? 0 : 1; }
  // One run as one frame, counters advanced.
  void send_run(const OutputSink& sink, OutputChannel channel, std::string_view raw);

  struct Staged {
    OutputChannel channel;
    std::string bytes;
  };
  Retention retention_;
  // The first `runs_` entries are live; the rest keep their buffers for reuse.
  std::vector<Staged> runs_buf_;
  size_t runs_ = 0;
  uint64_t staged_[2] = {0, 0};
  uint64_t bytes_[2] = {0, 0};
  uint64_t lines_[2] = {0, 0};
  uint64_t offset_ = 0;
};

// Reads both pipes of a command into a capture. Driven from outside:
// run_ready does what can be done without waiting, and wakeups() says what
// to wait for before calling it again. Dropping it at any point loses
// nothing that was read: that is in the capture already.
class Pump {
 public:
  enum class Progress {
    Done,  // both pipes ended and everything is flushed
    Idle,  // nothing to do until a wake-up
    Busy,  // the budget ran out with more to read
  };

  Pump(boost::asio::posix::stream_descriptor& out, boost::asio::posix::stream_descriptor& err,
       OutputCapture& capture, const OutputSink& sink);
  // For a thread that polls the pipes itself: add_wakeups is not for it.
  Pump(int out, int err, OutputCapture& capture, const OutputSink& sink);

  // At most `budget` chunks (a read of several chunks is finished whole).
  Progress run_ready(int budget);
  bool done() const { return pipes_[0].done && pipes_[1].done; }
  // Bytes the last run_ready read.
  size_t last_read() const { return last_read_; }

  // A pipe becoming readable, the flush timer.
  void add_wakeups(std::vector<process::Wakeup>& into);
  // The same for a thread that polls: the descriptors of the pipes still
  // open (their count), and when the staged output is due.
  size_t open_pipes(int (&fds)[2]) const;
  std::chrono::steady_clock::time_point flush_due() const { return last_flush_ + kFlushInterval; }

 private:
  struct Pipe {
    int fd;
    boost::asio::posix::stream_descriptor* d;  // null for a polling thread
    OutputChannel channel;
    bool done = false;
  };
  // One read's bytes, handed on in kReadChunk pieces.
  void take_read(Pipe& p, std::string_view bytes);
  // The check after each read: staged output leaves once it reaches the
  // threshold, once it is `due`, or once both pipes have `ended`.
  void flush_if_due(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point due,
                    bool ended);

  Pipe pipes_[2];
  std::vector<char> buf_;
  OutputCapture& capture_;
  const OutputSink& sink_;
  std::chrono::steady_clock::time_point last_flush_;
  unsigned turn_ = 0;
  size_t last_read_ = 0;
};

// A pump on a thread of its own: the pipes are read, and the frames' texts
// built, off the runtime's thread, which only hears when both pipes have
// ended. The capture belongs to the thread until stop() or the end. Where no
// thread can be started, finished() pumps on the runtime instead.
class PumpThread {
 public:
  PumpThread(boost::asio::posix::stream_descriptor& out, boost::asio::posix::stream_descriptor& err,
             OutputCapture& capture, const OutputSink& sink);
  ~PumpThread() { stop(); }
  PumpThread(const PumpThread&) = delete;
  PumpThread& operator=(const PumpThread&) = delete;

  // Both pipes ended and everything read is flushed.
  bool done() const { return done_.load(std::memory_order_acquire); }
  // Completes once done() holds (at worst spuriously). Cancellable.
  boost::asio::awaitable<void> finished();
  // Stops reading, whatever the pipes still hold, and waits for the thread.
  void stop();

 private:
  void run();

  boost::asio::posix::stream_descriptor& out_;
  boost::asio::posix::stream_descriptor& err_;
  // The pipes, once the thread has taken them from the runtime.
  process::OwnedFd out_fd_, err_fd_;
  OutputCapture& capture_;
  const OutputSink& sink_;
  // The thread's, made before it starts: a thread that could not make it
  // would have nobody to tell.
  std::optional<Pump> pump_;
  process::OwnedFd stop_read_, stop_write_;
  process::OwnedFd done_write_;
  std::optional<boost::asio::posix::stream_descriptor> done_watch_;
  bool big_pipes_ = false;  // both pipes took the larger size
  std::atomic<bool> done_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Reads until both pipes end, then flushes. Cancellable at its waits.
boost::asio::awaitable<void> pump_output(boost::asio::posix::stream_descriptor& out,
                                         boost::asio::posix::stream_descriptor& err, OutputCapture& capture,
                                         const OutputSink& sink);

// Reads a pump does before it lets others run.
inline constexpr int kPumpBudget = 64;

}  // namespace zorv::ops
