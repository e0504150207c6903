#pragma once
// A bounded in-memory byte pipe between a blocking writer (the bundle
// writer on the blocking pool) and an asynchronous reader (the body of the
// bundle upload). The buffer is the whole of the back-pressure: the writer
// waits while it is full, the reader while it is empty. Either end going
// away releases the other: the reader then sees the end of the stream, the
// writer a broken pipe.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "transfer/bundle/tar.hpp"

namespace zorv::transfer {

struct PipeState;

class PipeWriter final : public tar::ByteSink {
 public:
  explicit PipeWriter(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  ~PipeWriter() override { close(); }
  PipeWriter(PipeWriter&&) = default;

  // Waits on this thread until everything is buffered; EPIPE once the
  // reader has gone.
  Result<Unit, fs::IoError> write(std::string_view bytes) override;
  // The reader sees the end of the stream after what is buffered.
  void close() override;
  // The same, and the reader learns that the stream was cut off.
  void abandon() override;

 private:
  std::shared_ptr<PipeState> s_;
};

class PipeReader {
 public:
  explicit PipeReader(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  ~PipeReader() { close(); }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // At most `max` bytes, waiting while the pipe is empty; none at the end.
  boost::asio::awaitable<std::optional<std::string>> read(size_t max);
  // Pending and later writes fail with a broken pipe.
  void close();
  // Whether the writer abandoned the stream: what was read is not all of it.
  bool abandoned() const;

 private:
  std::shared_ptr<PipeState> s_;
};

struct Pipe {
  std::shared_ptr<PipeWriter> writer;
  std::shared_ptr<PipeReader> reader;
};
Pipe make_pipe(size_t capacity);

}  // namespace zorv::transfer
