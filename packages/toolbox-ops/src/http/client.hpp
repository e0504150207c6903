#pragma once
// The process's one HTTP client. Every transfer runs on one curl multi
// handle, so connections (and HTTP/2 sessions) are shared by all callers; it
// is driven on an io_context (the program's runtime, or one of its own with
// a thread of its own), and coroutines hand requests over and are resumed on
// their own executor when there is something for them, never holding a
// thread while the network is busy.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/proxy.hpp"
#include "http/trust_store.hpp"
#include "runtime/cancellation.hpp"
#include "util/result.hpp"

namespace zorv::http {

namespace asio = boost::asio;

// curl's process-wide initialisation. It is not thread-safe against anything
// else that may touch OpenSSL, so main() and the add-on are to call it before
// they start threads; the client calls it too in case nobody did.
void global_init();

struct Header {
  std::string name{};
  std::string value{};
};

// The value of the first header called `name`, compared without case.
std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name);

// Inside a coroutine, build a Request as a named variable and move it into
// send()/open(): g++ 12 destroys a braced temporary that appears in a
// co_await expression twice.
struct Request {
  std::string method{};  // "GET", "POST" or "PUT"
  std::string url{};
  std::vector<Header> headers{};
  std::string body{};  // sent when `body_stream` is empty; a GET sends none
  // Replaces the 300 s limit on the whole exchange, connection included.
  std::optional<std::chrono::milliseconds> timeout{};

  // A body produced while it is sent. `next_chunk` runs on the requesting
  // coroutine's executor whenever the previous chunk has gone out, and
  // returns nullopt at the end. With a `length` the chunks must add up to
  // exactly that many bytes, or the request fails; without one the body goes
  // out chunked (HTTP/1.1) and ends where the source does.
  struct Stream {
    std::optional<uint64_t> length{};
    std::function<asio::awaitable<std::optional<std::string>>()> next_chunk{};
    // Asked once `next_chunk` has returned nullopt: a text means the source
    // failed rather than ended. The request then fails with that text and
    // the body's end never goes out (no last chunk, the connection is
    // dropped), so the receiver cannot take what it got for a whole body.
    std::function<std::optional<std::string>()> failure{};
  };
  std::optional<Stream> body_stream{};
};

struct Response {
  uint16_t status = 0;
  std::vector<Header> headers{};
  std::string body{};  // raw bytes
};

// Why a request produced no response: the client's own text, naming the
// method and the URL (without its query) before the cause. No part of it
// shows the user name or password of the URL or of the proxy, whichever
// part quotes them.
struct Error {
  std::string message{};
};

namespace detail {
class Transfer;
}

// A response whose body is still arriving. Reading slowly slows the sender
// down: the transfer pauses while a chunk waits unread. Dropping the object
// before the end aborts the transfer.
class StreamingResponse {
 public:
  uint16_t status = 0;
  std::vector<Header> headers;

  // The next piece of the body, nullopt once it is complete. A failure,
  // cancellation or exceeded byte cap shows up here as an Error, after the
  // bytes that did arrive.
  asio::awaitable<Result<std::optional<std::string>, Error>> next();

  StreamingResponse(StreamingResponse&&) noexcept;
  StreamingResponse& operator=(StreamingResponse&&) noexcept;
  ~StreamingResponse();

 private:
  friend class Client;
  StreamingResponse(std::shared_ptr<detail::Transfer> t, const rt::CancellationToken* cancel);
  std::shared_ptr<detail::Transfer> transfer_;
  const rt::CancellationToken* cancel_ = nullptr;
};

// What a client takes from the environment, once, when it is made.
struct ClientConfig {
  ProxyEnv proxy;
  // SSL_CERT_FILE and SSL_CERT_DIR: replace the system's root bundle and
  // root directory respectively (so tests can trust a throwaway CA). Empty:
  // OpenSSL's defaults, as the variables say when the certificates are read.
  std::string ca_file;
  std::string ca_path;
  static ClientConfig from_environment();
};

class Client {
 public:
  // The shared client, made on first use from the environment.
  static Client& instance();
  // Makes the shared client, once made, run its transfers on `host` instead
  // of a thread of its own: the program's runtime, so that a request and
  // its answer are handled where they are awaited. Called before the first
  // instance(); `host` must outlive the client.
  static void host_shared_on(asio::any_io_executor host);

  // A client of its own, for tests that need another configuration. It must
  // outlive every request and StreamingResponse it made. With a `host` it
  // runs there (see host_shared_on) and must be destroyed while the host
  // still runs, or on one of the host's threads.
  //
  // What it runs on is made by the first request, and made again by a later
  // one when it could not be (no descriptor or thread left at that moment):
  // such a request fails with the reason, and the client is not failed for
  // good.
  explicit Client(ClientConfig config);
  Client(ClientConfig config, std::optional<asio::any_io_executor> host);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The whole response in memory. A body longer than `max_body` fails the
  // request. Firing `cancel` aborts the transfer with an Error; so does
  // cancelling the awaiting operation (the losing side of `||`), or the
  // coroutine sees operation_aborted if that came between two waits.
  asio::awaitable<Result<Response, Error>> send(Request req, const rt::CancellationToken* cancel = nullptr,
                                                std::optional<uint64_t> max_body = std::nullopt);

  // Completes once the status and headers are in; the body follows through
  // StreamingResponse::next(). `cancel` must outlive the StreamingResponse.
  asio::awaitable<Result<StreamingResponse, Error>> open(Request req,
                                                         const rt::CancellationToken* cancel = nullptr,
                                                         std::optional<uint64_t> max_body = std::nullopt);

  class Worker;

 private:
  // The worker, made now if there is none yet; the reason it cannot be.
  Result<Worker*, std::string> worker();
  // The trusted certificates for a request that connects over TLS (read on
  // the blocking pool when those in hand are a minute old), or none. The
  // wait for the first read is bounded as connecting is, and ends when
  // `cancel` fires.
  asio::awaitable<Result<TrustStore, std::string>> trust_for(const Request& req,
                                                             const rt::CancellationToken* cancel) const;

  const ClientConfig config_;
  const std::optional<asio::any_io_executor> host_;
  std::mutex mu_;  // guards the making of worker_
  std::unique_ptr<Worker> worker_;
};

// The canonical phrase for a status code, "<unknown status code>" for others.
std::string_view reason_phrase(uint16_t status);

}  // namespace zorv::http
