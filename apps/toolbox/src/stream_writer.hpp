#pragma once
// Standard output and standard error lead to the parent, which may stop
// reading them for as long as it likes. Nothing that writes there may wait
// for it: a line goes out at once when the stream takes it without
// waiting, else it is queued and a thread of the writer's own, started the
// first time it is needed, waits for the parent to read again. Only that
// thread ever waits on a pipe, terminal or socket; a file is written by
// whoever writes the line, as a file always is.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace zorv::toolbox {

class StreamWriter {
 public:
  struct Options {
    // Queued bytes beyond which whole lines are dropped and counted instead
    // of queued; 0 keeps every line. Once the reader has taken the queue
    // down to half the bound, the line `dropped_notice` makes of the count
    // is written where the lines are missing, and lines are taken again.
    std::size_t drop_above = 0;
    std::function<std::string(std::uint64_t dropped)> dropped_notice;
    // A line the stream refused (its reader has gone, the disk is full),
    // with the error's text. Called without the writer's lock held, from
    // whichever thread found out.
    std::function<void(const std::string& error)> on_failure;
  };

  // Writes to `fd`, which stays open and owned by the caller.
  StreamWriter(int fd, Options options);
  explicit StreamWriter(int fd) : StreamWriter(fd, Options()) {}
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;
  // Writes out what is queued first, as far as the stream takes it: lines
  // still queued once it has taken nothing for a quarter of a second are
  // given up.
  ~StreamWriter();

  // Never waits for a pipe, terminal or socket. The lines written keep
  // their order.
  void write(std::string line);

  // Waits until everything queued has been written, or `deadline`; true in
  // the first case. A count of dropped lines not yet told is queued first.
  bool flush_until(std::chrono::steady_clock::time_point deadline);

 private:
  enum class Mode {
    Socket,   // send() without waiting, on the parent's own descriptor
    Private,  // a descriptor of our own on the same pipe or terminal, without waiting
    Polled,    // a pipe that cannot be opened anew: writes of PIPE_BUF at most while poll() says there is room
    Threaded,  // a terminal that cannot be opened anew: every line through the thread
    File,      // a file or a device that takes what it is given: written by the caller, as any file
  };

  // Writes what the stream takes without waiting from `line[done]` on;
  // false with the error's text when it refused.
  bool write_now(std::string_view line, std::size_t& done, std::string& error);
  // The same, waiting for the stream (File, Threaded).
  bool write_waiting(std::string_view line, std::size_t& done, std::string& error);
  // The descriptor that poll() and the writes without waiting use.
  int poll_fd() const { return mode_ == Mode::Private ? private_fd_ : fd_; }
  // Writes what it can of the front line, waiting up to `poll_ms` for the
  // stream to take some; `lk` holds mu_ on entry and on return.
  void write_front(std::unique_lock<std::mutex>& lk, int poll_ms);
  // The writer's thread, started if it is not yet; false when no thread
  // can be had.
  bool start_thread();
  // Queues the count of dropped lines (where there is a notice to make of
  // it) and takes lines again; under mu_.
  void end_dropping();
  void run();

  int fd_;
  int private_fd_ = -1;
  Mode mode_;
  Options options_;

  std::mutex mu_;
  std::condition_variable work_;  // lines to write, or stop
  std::condition_variable idle_;  // the queue ran empty
  std::deque<std::string> queue_;
  std::size_t front_done_ = 0;  // bytes of the front line written already
  std::size_t queued_bytes_ = 0;
  bool busy_ = false;  // the front line is being written
  bool dropping_ = false;
  std::uint64_t dropped_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zorv::toolbox
