/*
 * Implements a bounded byte pipe between a blocking writer and a coroutine reader that share one
 * PipeState under its mutex. write blocks on a condition variable while capacity bytes are
 * buffered, and read suspends on a wait list while nothing is buffered. Closing either side wakes
 * the other. The reader gets buffered bytes, then nullopt, and can tell an abandoned writer from
 * one that closed normally.
 */
#include "transfer/pipe.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "runtime/wait_list.hpp"

namespace zorv::transfer {

struct PipeState {
  explicit PipeState(size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::condition_variable room;
  rt::detail::WaitList readers;
  std::string buf;   // bytes from `head` on are unread
  size_t head = 0;
  size_t capacity;
  bool writer_closed = false;
  bool writer_abandoned = false;
  bool reader_closed = false;

  size_t buffered() const { return buf.size() - head; }
};

Result<Unit, fs::IoError> PipeWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    rt::detail::Wakeups wake;
    std::unique_lock lk(s_->mu);
    s_->room.wait(lk, [&] { return s_->reader_closed || s_->buffered() < s_->capacity; });
    if (s_->reader_closed || s_->writer_closed) return Err(fs::IoError::from_errno(EPIPE));
    // Read bytes are dropped only once they make up at least half the string, so each erase moves
    // no more than was already read. For example, with a 10-byte buffer and head at 5, the erase
    // happens.
    if (s_->head > 0 && s_->head >= s_->buf.size() / 2) {
      s_->buf.erase(0, s_->head);
      s_->head = 0;
    }
    // Fills only the free room. For example, with capacity 8, 3 bytes buffered and 10 bytes to
    // write, 5 go in now and the rest wait for the reader.
    const size_t n = std::min(bytes.size(), s_->capacity - s_->buffered());
    s_->buf.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    wake.add_all(s_->readers);
  }
  return Unit{};
}

void PipeWriter::close() {
  if (!s_) return;
  rt::detail::Wakeups wake;
  std::lock_guard lk(s_->mu);
  s_->writer_closed = true;
  wake.add_all(s_->readers);
}

void PipeWriter::abandon() {
  if (!s_) return;
  {
    std::lock_guard lk(s_->mu);
    // An abandon after a normal close changes nothing, so the reader still sees a clean end.
    if (!s_->writer_closed) s_->writer_abandoned = true;
  }
  close();
}

boost::asio::awaitable<std::optional<std::string>> PipeReader::read(size_t max) {
  for (;;) {
    {
      std::lock_guard lk(s_->mu);
      if (s_->buffered() > 0) {
        const size_t n = std::min(max, s_->buffered());
        std::string out = s_->buf.substr(s_->head, n);
        s_->head += n;
        // Wakes any writer blocked in write, since room was just freed.
        s_->room.notify_all();
        co_return out;
      }
      // Buffered bytes are always handed out before a close is reported as nullopt.
      if (s_->writer_closed || s_->reader_closed) co_return std::nullopt;
    }
    // Named, not awaited in place: the lambda would be kept in the
    // coroutine's frame, to which g++ 12 wrongly gives linkage
    // (-Wsubobject-linkage).
    auto wait = rt::detail::async_wait(std::shared_ptr<std::mutex>(s_, &s_->mu), s_->readers,
                                       std::make_shared<rt::detail::WaitNode>(),
                                       [s = s_.get()] { return s->buffered() > 0 || s->writer_closed; },
                                       boost::asio::use_awaitable);
    co_await std::move(wait);
  }
}

bool PipeReader::abandoned() const {
  std::lock_guard lk(s_->mu);
  return s_->writer_abandoned;
}

void PipeReader::close() {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  s_->reader_closed = true;
  s_->room.notify_all();
}

Pipe make_pipe(size_t capacity) {
  auto s = std::make_shared<PipeState>(capacity);
  return Pipe{std::make_shared<PipeWriter>(s), std::make_shared<PipeReader>(s)};
}

}  // namespace zorv::transfer
