#include "transfer/requests.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cerrno>
#include <functional>
#include <limits>

#include "fs/fsutil.hpp"
#include "http/answer_body.hpp"
#include "log/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/strand.hpp"
#include "transfer/legs.hpp"
#include "text/text.hpp"
#include "util/fd.hpp"

namespace zorv::transfer {

TransferError task_failed(const rt::Panic& panic) {
  return TransferError(TransferError::TaskPanicked{panic.describe()});
}

namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kTransferTarget = "zorv_toolbox_ops::transfer";

bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Hands the body on chunk by chunk, counting each before it is handed on:
// the chunk that takes the total past `cap` ends the read with
// DownloadTooLarge and goes nowhere. Returns the total.
asio::awaitable<Result<uint64_t, TransferError>> read_capped(
    http::StreamingResponse& response, uint64_t cap,
    const std::function<asio::awaitable<std::optional<TransferError>>(std::string&&)>& take) {
  uint64_t total = 0;
  for (;;) {
    auto chunk = co_await response.next();
    if (!chunk) co_return Err(TransferError(TransferError::Http{std::move(chunk).error()}));
    if (!*chunk) co_return total;
    total = saturating_add(total, (*chunk)->size());
    if (total > cap) co_return Err(TransferError(TransferError::DownloadTooLarge{cap, total}));
    if (auto failed = co_await take(std::move(**chunk))) co_return Err(std::move(*failed));
  }
}

}  // namespace

asio::awaitable<Result<http::StreamingResponse, TransferError>> send_cancellable(http::Request request,
                                                                                 const rt::CancellationToken& cancel,
                                                                                 http::Client& client) {
  if (cancel.is_cancelled()) co_return Err(TransferError(TransferError::Cancelled{}));
  // Named, not temporaries of the co_await expression: g++ 12 may destroy
  // those twice.
  auto opening = client.open(std::move(request));
  auto race = rt::serialized(std::move(opening) || cancel.cancelled());
  auto raced = co_await std::move(race);
  if (raced.index() == 1) co_return Err(TransferError(TransferError::Cancelled{}));
  auto& opened = std::get<0>(raced);
  if (!opened) co_return Err(TransferError(TransferError::Http{std::move(opened).error()}));
  co_return std::move(opened).value();
}

asio::awaitable<std::string> read_body_text(http::StreamingResponse& response) {
  // Every charset is read as UTF-8: the gateway's error bodies are UTF-8 or
  // ASCII, and anything else still shows, with replacement characters.
  co_return http::quote_body(co_await http::read_body_head(response));
}

asio::awaitable<std::optional<TransferError>> check_status(http::StreamingResponse& response, std::string_view what) {
  if (is_success(response.status)) co_return std::nullopt;
  std::string body = co_await read_body_text(response);
  co_return TransferError(TransferError::HttpStatus{std::string(what), response.status, std::move(body)});
}

asio::awaitable<Result<std::string, TransferError>> download_bytes(std::string url, std::string token,
                                                                   std::string instance_id, uint64_t cap,
                                                                   http::Client& client) {
  auto headers = build_headers(token, instance_id);
  if (!headers) co_return Err(std::move(headers).error());
  http::Request req;
  req.method = "GET";
  req.url = std::move(url);
  req.headers = std::move(headers).value();
  auto opened = co_await client.open(std::move(req));
  if (!opened) co_return Err(TransferError(TransferError::Http{std::move(opened).error()}));
  http::StreamingResponse& response = *opened;
  if (auto refused = co_await check_status(response, "Download")) co_return Err(std::move(*refused));

  std::string buffer;
  const std::function<asio::awaitable<std::optional<TransferError>>(std::string&&)> keep =
      [&](std::string&& chunk) -> asio::awaitable<std::optional<TransferError>> {
    buffer += chunk;
    co_return std::nullopt;
  };
  auto read = co_await read_capped(response, cap, keep);
  if (!read) co_return Err(std::move(read).error());
  co_return buffer;
}

asio::awaitable<Result<uint64_t, TransferError>> download_to_fd(http::StreamingResponse& response,
                                                                std::shared_ptr<Fd> fd, const std::string& path,
                                                                uint64_t cap) {
  // Each write on the blocking pool, awaited before the next chunk is read:
  // the runtime's thread never waits on a disk. The job shares the
  // descriptor, so it stays open for a write still running when this
  // coroutine is abandoned.
  const std::function<asio::awaitable<std::optional<TransferError>>(std::string&&)> write =
      [&](std::string&& chunk) -> asio::awaitable<std::optional<TransferError>> {
    auto job = [fd, data = std::move(chunk)] { return fs::write_all(fd->get(), data); };
    auto wrote = co_await rt::spawn_blocking(std::move(job));
    if (!wrote.ok()) co_return task_failed(wrote.panic());
    if (!wrote.value()) co_return TransferError(TransferError::WriteFailed{path, std::move(wrote.value()).error()});
    co_return std::nullopt;
  };
  co_return co_await read_capped(response, cap, write);
}

asio::awaitable<Result<uint64_t, TransferError>> download_to_file(http::StreamingResponse& response,
                                                                  const std::string& path, uint64_t cap) {
  // Opened without blocking, so that a FIFO at the path cannot hold the
  // pool thread, and refused unless it is a regular file. The jobs' lambdas
  // go straight into the pool's jobs: kept in this coroutine's frame, to
  // which g++ 12 wrongly gives linkage, they would be warned about
  // (-Wsubobject-linkage).
  auto opening = rt::spawn_blocking([path]() -> Result<Fd, fs::IoError> {
    auto fd = fs::open_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666);
    if (!fd) return fd;
    if (auto regular = fs::ensure_regular(fd->get()); !regular) return Err(std::move(regular).error());
    return fd;
  });
  auto opened = co_await std::move(opening);
  if (!opened.ok()) co_return Err(task_failed(opened.panic()));
  if (!opened.value()) co_return Err(TransferError(TransferError::CreateFailed{path, std::move(opened.value()).error()}));
  // Closed on the pool whoever lets go of it last: a close may wait on a flush.
  auto fd = rt::pool_released(std::move(opened.value()).value());
  auto total = co_await download_to_fd(response, fd, path, cap);
  // The last chance for the system to report a write it deferred.
  auto closing = rt::spawn_blocking([fd] { return fd->close(); });
  auto closed = co_await std::move(closing);
  if (!total) co_return total;
  if (!closed.ok()) co_return Err(task_failed(closed.panic()));
  if (closed.value() != 0) {
    co_return Err(TransferError(TransferError::WriteFailed{path, fs::IoError::from_errno(closed.value())}));
  }
  co_return total;
}

asio::awaitable<Result<Unit, TransferError>> finish_upload(http::StreamingResponse& response, std::string_view id) {
  if (auto refused = co_await check_status(response, "Upload")) co_return Err(std::move(*refused));
  ZORV_LOG(log::Level::Debug, kTransferTarget, "Upload completed successfully id=" + std::string(id));
  co_return Unit{};
}

asio::awaitable<Result<Unit, TransferError>> upload_bytes(std::string url, std::string token,
                                                          std::string instance_id, std::string body,
                                                          std::string content_type, http::Client& client) {
  auto headers = build_headers(token, instance_id);
  if (!headers) co_return Err(std::move(headers).error());
  http::Request req;
  req.method = "PUT";
  req.url = std::move(url);
  req.headers = std::move(headers).value();
  req.headers.push_back({"Content-Type", std::move(content_type)});
  req.body = std::move(body);
  auto opened = co_await client.open(std::move(req));
  if (!opened) co_return Err(TransferError(TransferError::Http{std::move(opened).error()}));
  co_return co_await finish_upload(*opened, "manifest");
}

}  // namespace zorv::transfer
