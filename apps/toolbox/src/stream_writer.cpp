#include "stream_writer.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "text/text.hpp"

namespace zorv::toolbox {

namespace {

// How often a thread waiting for the reader looks whether it is to stop.
constexpr int kPollMs = 250;

bool same_file(int a, int b) {
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

StreamWriter::StreamWriter(int fd, Options options) : fd_(fd), mode_(Mode::File), options_(std::move(options)) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  const bool terminal = ::isatty(fd) == 1;
  if (S_ISSOCK(st.st_mode)) {
    mode_ = Mode::Socket;
  } else if (S_ISFIFO(st.st_mode) || terminal) {
    // Where the stream cannot be opened anew (another user's pipe or
    // terminal, no /proc), a pipe's writes stay small enough not to wait,
    // and a terminal's wait on the thread.
    mode_ = terminal ? Mode::Threaded : Mode::Polled;
    // The other side of a pseudo-terminal opens as a new one.
    unsigned int pty = 0;
    if (terminal && ::ioctl(fd, TIOCGPTN, &pty) == 0) return;
    // Setting O_NONBLOCK on the descriptor we were given would set it for
    // the parent too (and for a shell, on a terminal): opened anew, the
    // pipe or terminal gets a description of our own.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int mine = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (mine >= 0 && same_file(fd, mine)) {
      private_fd_ = mine;
      mode_ = Mode::Private;
    } else if (mine >= 0) {
      ::close(mine);
    }
  }
}

StreamWriter::~StreamWriter() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (private_fd_ >= 0) ::close(private_fd_);
}

bool StreamWriter::write_now(std::string_view line, std::size_t& done, std::string& error) {
  while (done < line.size()) {
    const char* p = line.data() + done;
    std::size_t left = line.size() - done;
    if (mode_ == Mode::Polled) {
      // A write of no more than PIPE_BUF into a pipe with room does not wait.
      pollfd room{fd_, POLLOUT, 0};
      if (::poll(&room, 1, 0) == 0) return true;
      left = std::min<std::size_t>(left, PIPE_BUF);
    }
    const ssize_t n = mode_ == Mode::Socket ? ::send(fd_, p, left, MSG_DONTWAIT | MSG_NOSIGNAL)
                                            : ::write(poll_fd(), p, left);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    error = n == 0 ? std::string("failed to write whole buffer") : text::os_error(errno);
    return false;
  }
  return true;
}

bool StreamWriter::write_waiting(std::string_view line, std::size_t& done, std::string& error) {
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      error = n == 0 ? std::string("failed to write whole buffer") : text::os_error(errno);
      return false;
    }
  }
  return true;
}

void StreamWriter::write(std::string line) {
  std::unique_lock lk(mu_);
  if (mode_ == Mode::File) {
    // Under the lock, so that records stay whole however the file takes them.
    std::size_t done = 0;
    std::string error;
    if (!write_waiting(line, done, error)) {
      lk.unlock();
      if (options_.on_failure) options_.on_failure(error);
    }
    return;
  }
  const bool direct = queue_.empty() && !busy_ && mode_ != Mode::Threaded;
  // A line that finds the queue empty is taken whatever its size: dropping
  // ends only as the queue is written.
  if (options_.drop_above != 0 &&
      (dropping_ || (!queue_.empty() && queued_bytes_ + line.size() > options_.drop_above))) {
    dropping_ = true;
    ++dropped_;
    return;
  }
  std::size_t done = 0;
  if (direct) {
    std::string error;
    if (!write_now(line, done, error)) {
      lk.unlock();
      if (options_.on_failure) options_.on_failure(error);
      return;
    }
    if (done == line.size()) return;
    front_done_ = done;
  }
  queued_bytes_ += line.size();
  queue_.push_back(std::move(line));
  if (start_thread()) {
    lk.unlock();
    work_.notify_one();
    return;
  }
  // No thread to be had (the limit on threads is reached): the queue is
  // written here, by one caller at a time, as far as the stream takes it
  // without waiting (a terminal that could not be opened anew is waited
  // for); the rest waits for a later line or the flush.
  while (!busy_ && !queue_.empty()) {
    const std::size_t lines = queue_.size();
    const std::size_t done = front_done_;
    write_front(lk, 0);
    if (queue_.size() == lines && front_done_ == done) break;
  }
}

bool StreamWriter::start_thread() {
  if (thread_.joinable()) return true;
  try {
    thread_ = std::thread([this] { run(); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void StreamWriter::write_front(std::unique_lock<std::mutex>& lk, int poll_ms) {
  // Only one caller at a time takes lines off the queue (busy_), and
  // adding lines leaves the front where it is.
  const std::string& front = queue_.front();
  std::size_t done = front_done_;
  busy_ = true;
  lk.unlock();

  std::string error;
  bool ok = true;
  bool waited_out = false;
  pollfd p{poll_fd(), POLLOUT, 0};
  if (mode_ == Mode::Threaded) {
    ok = write_waiting(front, done, error);
  } else if (::poll(&p, 1, poll_ms) != 0) {
    ok = write_now(front, done, error);
  } else {
    waited_out = true;
  }
  // Said before the line leaves the queue, so that a flush that sees the
  // queue empty has seen the failure too.
  if (!ok && options_.on_failure) options_.on_failure(error);

  lk.lock();
  busy_ = false;
  front_done_ = done;
  if (waited_out && stop_) {
    // Going away with a reader that takes nothing: what is left is lost.
    queue_.clear();
    queued_bytes_ = 0;
    front_done_ = 0;
  } else if (!ok || done == front.size()) {
    queued_bytes_ -= front.size();
    queue_.pop_front();
    front_done_ = 0;
    // Room again: lines are taken again.
    if (dropping_ && queued_bytes_ <= options_.drop_above / 2) end_dropping();
  }
  if (queue_.empty()) {
    idle_.notify_all();
  } else {
    // Whoever else would write (the thread, once there is one) may go on.
    work_.notify_one();
  }
}

void StreamWriter::end_dropping() {
  // The count goes where the lines it counts are missing, and lines are
  // taken again behind it.
  if (options_.dropped_notice) {
    std::string notice = options_.dropped_notice(dropped_);
    queued_bytes_ += notice.size();
    queue_.push_back(std::move(notice));
  }
  dropping_ = false;
  dropped_ = 0;
}

bool StreamWriter::flush_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  if (dropped_ != 0 && options_.dropped_notice) end_dropping();
  const auto written = [this] { return queue_.empty() && !busy_; };
  if (written()) return true;
  if (start_thread()) {
    work_.notify_one();
    return idle_.wait_until(lk, deadline, written);
  }
  // No thread to be had: this one writes, as long as the deadline allows.
  while (!written()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), kPollMs));
    if (busy_) {
      idle_.wait_for(lk, std::chrono::milliseconds(wait_ms));
    } else {
      write_front(lk, wait_ms);
    }
  }
  return true;
}

void StreamWriter::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    work_.wait(lk, [this] { return (stop_ && queue_.empty()) || (!queue_.empty() && !busy_); });
    if (queue_.empty()) return;
    write_front(lk, kPollMs);
  }
}

}  // namespace zorv::toolbox
