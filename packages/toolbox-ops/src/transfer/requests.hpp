#pragma once
// The requests through which every leg is sent and its response judged.
// Apart from send_cancellable none of them watches a cancellation token: a
// caller that wants one cancellable races it against its token. The only
// time limits are the client's.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "runtime/blocking.hpp"
#include "runtime/cancellation.hpp"
#include "transfer/error.hpp"
#include "util/fd.hpp"
#include "util/result.hpp"

namespace zorv::transfer {

namespace asio = boost::asio;

// Sends `request` unless `cancel` fires first. A token that has already
// fired sends nothing; one that fires while the request is in flight
// abandons it (closing its connection). The response comes back at its head,
// whatever its status, with the body still to be read.
asio::awaitable<Result<http::StreamingResponse, TransferError>> send_cancellable(
    http::Request request, const rt::CancellationToken& cancel, http::Client& client = http::Client::instance());

// A GET whose whole body is read into memory, refused past `cap` bytes.
asio::awaitable<Result<std::string, TransferError>> download_bytes(std::string url, std::string token,
                                                                   std::string instance_id, uint64_t cap,
                                                                   http::Client& client = http::Client::instance());

// Writes the rest of `response`'s body to `path` (created or truncated, mode
// 0666 before the umask, even for an empty body) and returns its length.
// Past `cap` it stops before writing the chunk that crossed it. On failure
// the file stays as far as it got: removing it is the caller's call. Every
// call on the file runs on the blocking pool (one that could not run there
// is task_failed's); something at `path` that is not a regular file (a
// FIFO, a device) is refused with CreateFailed.
asio::awaitable<Result<uint64_t, TransferError>> download_to_file(http::StreamingResponse& response,
                                                                  const std::string& path, uint64_t cap);

// The same into a file already open at `fd` (a temporary file the caller
// made), each write on the blocking pool; `path` names it in errors. The
// descriptor is left open.
asio::awaitable<Result<uint64_t, TransferError>> download_to_fd(http::StreamingResponse& response,
                                                                std::shared_ptr<Fd> fd, const std::string& path,
                                                                uint64_t cap);

// The error of work on the blocking pool that ended without a result: it
// could not run (no thread to be had) or it threw. TaskPanicked with the
// runtime's text for the task, which blames no file.
TransferError task_failed(const rt::Panic& panic);

// A 2xx is success (the body is left unread); anything else is HttpStatus
// "Upload" with the head of the body. `id` only labels the log line.
asio::awaitable<Result<Unit, TransferError>> finish_upload(http::StreamingResponse& response, std::string_view id);

// A PUT of `body` with `content_type`, judged by finish_upload.
asio::awaitable<Result<Unit, TransferError>> upload_bytes(std::string url, std::string token,
                                                          std::string instance_id, std::string body,
                                                          std::string content_type,
                                                          http::Client& client = http::Client::instance());

// The head of the body as text for an error message, decoded as UTF-8 with
// replacement and cut as quote_body cuts it; the empty text when it cannot
// be read. The rest stays unread: dropping the response ends the transfer.
asio::awaitable<std::string> read_body_text(http::StreamingResponse& response);

// HttpStatus `what` for a response outside 2xx, nothing for a 2xx one.
asio::awaitable<std::optional<TransferError>> check_status(http::StreamingResponse& response, std::string_view what);

}  // namespace zorv::transfer
