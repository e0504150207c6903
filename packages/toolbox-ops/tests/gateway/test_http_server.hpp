#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for exercising the client: every
// request is recorded and answered by a per-test handler, which may stall,
// close the connection or send a long generated body. It counts the TCP
// connections it accepts and the ones the client closes on it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zorv::httptest {

namespace asio = boost::asio;

// Byte `i` of a generated body: position-dependent, so a lost, repeated or
// reordered stretch shows up.
inline char pattern_byte(uint64_t i) { return static_cast<char>((i * 131 + (i >> 12)) & 0xFF); }

inline std::string pattern(uint64_t n, uint64_t offset = 0) {
  std::string s(n, '\0');
  for (uint64_t i = 0; i < n; ++i) s[i] = pattern_byte(offset + i);
  return s;
}

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;   // the body came with Transfer-Encoding: chunked
  size_t largest_chunk = 0;  // of a chunked body
  size_t connection = 0;  // which accepted connection, from 1

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(a) == std::tolower(b);
          })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

struct Reply {
  uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  uint64_t generated_body = 0;        // when set: this many pattern bytes instead of `body`
  std::chrono::milliseconds delay{};  // wait this long before answering
  bool close = false;                 // close the connection after the reply
  // A body without a length that never ends: pattern bytes until the
  // client goes away.
  bool endless = false;
  // When longer than `body`: the length announced for it. Only `body` is
  // sent, and the reply then stalls until the client goes away.
  uint64_t announced = 0;
  // When set, the reply is what this returns, asked again every few
  // milliseconds until it returns one: for a request that waits for another
  // (a download joined to an upload that has not arrived yet).
  std::function<std::optional<Reply>()> await_reply{};
};

class TestHttpServer {
 public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;

  explicit TestHttpServer(Handler handler = {})
      : handler_(handler ? std::move(handler) : [](const ReceivedRequest&) { return Reply{}; }),
        acceptor_(ctx_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ctx_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }

  ~TestHttpServer() {
    ctx_.stop();
    thread_.join();
  }

  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  size_t connections() const { return accepted_.load(); }
  size_t closed_by_client() const { return closed_by_client_.load(); }
  uint64_t body_bytes_written() const { return body_written_.load(); }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      sock.set_option(asio::ip::tcp::no_delay(true));
      const size_t id = ++accepted_;
      asio::co_spawn(ctx_, session(std::move(sock), id), asio::detached);
    }
  }

  asio::awaitable<void> session(asio::ip::tcp::socket sock, size_t id) {
    using namespace asio::experimental::awaitable_operators;
    std::string buf;
    try {
      for (;;) {
        const size_t head_len =
            co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n", asio::use_awaitable);
        ReceivedRequest req = parse_head(std::string_view(buf).substr(0, head_len));
        req.connection = id;
        buf.erase(0, head_len);
        const auto te = req.header("Transfer-Encoding");
        if (te && te->find("chunked") != std::string::npos) {
          req.chunked = true;
          req.largest_chunk = co_await read_chunked(sock, buf, req.body);
        } else {
          size_t length = 0;
          if (auto cl = req.header("Content-Length")) length = std::stoull(*cl);
          if (buf.size() < length) {
            co_await asio::async_read(sock, asio::dynamic_buffer(buf),
                                      asio::transfer_exactly(length - buf.size()), asio::use_awaitable);
          }
          req.body = buf.substr(0, length);
          buf.erase(0, length);
        }
        {
          std::lock_guard lk(mu_);
          requests_.push_back(req);
        }
        Reply reply = handler_(req);
        while (reply.await_reply) {
          if (auto ready = reply.await_reply()) {
            reply = std::move(*ready);
            break;
          }
          asio::steady_timer tick(ctx_, std::chrono::milliseconds(2));
          co_await tick.async_wait(asio::use_awaitable);
        }

        if (reply.delay.count() > 0) {
          // Keep reading while stalling, so that a client giving up is seen.
          // (`||` only counts successes, hence the error code as a value.)
          asio::steady_timer timer(ctx_, reply.delay);
          char scratch[4096];
          for (;;) {
            auto r =
                co_await (timer.async_wait(asio::use_awaitable) ||
                          sock.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable)));
            if (r.index() == 0) break;
            const auto [ec, n] = std::get<1>(r);
            if (ec) throw boost::system::system_error(ec);
            buf.append(scratch, n);
          }
        }

        const uint64_t body_len = reply.generated_body > 0 ? reply.generated_body : reply.body.size();
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
        if (!reply.endless) head += "Content-Length: " + std::to_string(std::max(body_len, reply.announced)) + "\r\n";
        for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
        if (reply.close || reply.endless) head += "Connection: close\r\n";
        head += "\r\n";
        if (reply.generated_body == 0) head += reply.body;  // one write: no Nagle stall between head and body
        co_await asio::async_write(sock, asio::buffer(head), asio::use_awaitable);
        if (reply.endless) {
          constexpr uint64_t kPiece = 64 * 1024;
          for (uint64_t off = 0;; off += kPiece) {
            const std::string piece = pattern(kPiece, off);
            co_await asio::async_write(sock, asio::buffer(piece), asio::use_awaitable);
            body_written_ += piece.size();
          }
        }
        if (reply.generated_body > 0) {
          constexpr uint64_t kPiece = 256 * 1024;
          for (uint64_t off = 0; off < body_len; off += kPiece) {
            const std::string piece = pattern(std::min(kPiece, body_len - off), off);
            co_await asio::async_write(sock, asio::buffer(piece), asio::use_awaitable);
            body_written_ += piece.size();
          }
        } else {
          body_written_ += reply.body.size();
        }
        if (reply.announced > body_len) {
          char scratch[4096];
          for (;;) co_await sock.async_read_some(asio::buffer(scratch), asio::use_awaitable);
        }
        if (reply.close) {
          boost::system::error_code ignored;
          sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
          co_return;
        }
      }
    } catch (const boost::system::system_error&) {
      // End of stream, reset or broken pipe: the client went away.
      ++closed_by_client_;
    }
  }

  // A chunked request body: size lines in hex, each chunk followed by CRLF,
  // ended by a zero-size chunk (trailers are not expected). Returns the
  // size of the largest chunk.
  static asio::awaitable<size_t> read_chunked(asio::ip::tcp::socket& sock, std::string& buf, std::string& body) {
    size_t largest = 0;
    for (;;) {
      const size_t line_len =
          co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n", asio::use_awaitable);
      const size_t size = std::stoull(buf.substr(0, line_len - 2), nullptr, 16);
      buf.erase(0, line_len);
      if (buf.size() < size + 2) {
        co_await asio::async_read(sock, asio::dynamic_buffer(buf), asio::transfer_exactly(size + 2 - buf.size()),
                                  asio::use_awaitable);
      }
      body.append(buf, 0, size);
      buf.erase(0, size + 2);
      largest = std::max(largest, size);
      if (size == 0) co_return largest;
    }
  }

  static ReceivedRequest parse_head(std::string_view head) {
    ReceivedRequest req;
    size_t line_end = head.find("\r\n");
    const std::string_view first = head.substr(0, line_end);
    const size_t sp1 = first.find(' ');
    const size_t sp2 = first.find(' ', sp1 + 1);
    req.method = std::string(first.substr(0, sp1));
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    size_t pos = line_end + 2;
    while (pos < head.size()) {
      line_end = head.find("\r\n", pos);
      const std::string_view line = head.substr(pos, line_end - pos);
      pos = line_end + 2;
      if (line.empty()) break;
      const size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return req;
  }

  Handler handler_;
  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<size_t> accepted_{0};
  std::atomic<size_t> closed_by_client_{0};
  std::atomic<uint64_t> body_written_{0};
  mutable std::mutex mu_;
  std::vector<ReceivedRequest> requests_;
};

}  // namespace zorv::httptest
