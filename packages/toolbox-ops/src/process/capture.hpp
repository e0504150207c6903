#pragma once
// What a running proc.bash command prints: each chunk read from its pipes
// goes into the retention (the record of the result) and into the staged
// list, which is sent as operation.output frames in batches: at the latest
// 100 ms after the previous batch, and at once when 4096 bytes wait.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "operations/output.hpp"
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

  uint64_t staged_bytes() const { return staged_[0] + staged_[1]; }
  // Flushed raw bytes of a channel, NUL bytes included.
  uint64_t bytes_total(OutputChannel c) const { return bytes_[index(c)]; }
  uint64_t lines_total(OutputChannel c) const { return lines_[index(c)]; }
  // Text bytes carried by the frames so far, both channels.
  uint64_t offset() const { return offset_; }

  const Retention& retention() const { return retention_; }

 private:
  static size_t index(OutputChannel c) { return c == OutputChannel::Stdout ? 0 : 1; }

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

  // At most `budget` reads.
  Progress run_ready(int budget);
  bool done() const { return pipes_[0].done && pipes_[1].done; }

  // A pipe becoming readable, the flush timer.
  void add_wakeups(std::vector<process::Wakeup>& into);

 private:
  struct Pipe {
    boost::asio::posix::stream_descriptor* d;
    OutputChannel channel;
    bool done = false;
    std::array<char, kReadChunk> buf;
  };
  Pipe pipes_[2];
  OutputCapture& capture_;
  const OutputSink& sink_;
  std::chrono::steady_clock::time_point last_flush_;
  unsigned turn_ = 0;
};

// Reads until both pipes end, then flushes. Cancellable at its waits.
boost::asio::awaitable<void> pump_output(boost::asio::posix::stream_descriptor& out,
                                         boost::asio::posix::stream_descriptor& err, OutputCapture& capture,
                                         const OutputSink& sink);

// Reads a pump does before it lets others run.
inline constexpr int kPumpBudget = 64;

}  // namespace zorv::ops
