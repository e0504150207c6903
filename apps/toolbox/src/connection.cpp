#include "connection.hpp"
#include "tasks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <cmath>
#include <random>
#include <type_traits>
#include <utility>

#include "http/trust_store.hpp"
#include "log/log.hpp"
#include "protocol/inbound.hpp"
#include "protocol/registration.hpp"
#include "runtime/frame_linkage.hpp"
#include "protocol/version.hpp"
#include "json/value.hpp"
#include "runtime/blocking.hpp"
#include "runtime/strand.hpp"
#include "text/text.hpp"

namespace zorv::toolbox {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;
using std::chrono::duration_cast;

namespace {

void log_session(log::Level level, const std::string& message) {
  ZORV_LOG(level, kConnectionTarget, message);
}

std::uint64_t whole_seconds(Timing::Duration d) {
  auto s = duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

std::string seconds_text(Timing::Duration d) { return std::to_string(whole_seconds(d)); }

// ---------------------------------------------------------------- outcomes

SessionOutcome handle_close(const std::optional<CloseFrame>& close, bool registered) {
  if (!close) return Disconnected{"Server closed connection", registered};
  switch (close->code) {
    case CLOSE_AUTH_REJECTED:
      log_session(log::Level::Error, "Authentication rejected reason=" + close->reason);
      return AuthFailed{};
    case CLOSE_DISPLACED:
      log_session(log::Level::Warn, "Displaced by another client reason=" + close->reason);
      return Displaced{};
    case CLOSE_UNSUPPORTED:
      log_session(log::Level::Error, "Gateway no longer supports this toolbox reason=" + close->reason);
      return Unsupported{};
    default:
      return Disconnected{"Server closed connection: " + std::to_string(close->code) + " " + close->reason,
                          registered};
  }
}

// ---------------------------------------------------------------- liveness

std::optional<std::string> liveness_check(LivenessStamps& stamps, steady::time_point now_mono,
                                          std::chrono::system_clock::time_point now_wall, const Timing& timing) {
  const Timing::Duration mono = now_mono > stamps.tick_mono ? now_mono - stamps.tick_mono : Timing::Duration::zero();
  const Timing::Duration wall = now_wall > stamps.tick_wall
                                    ? duration_cast<Timing::Duration>(now_wall - stamps.tick_wall)
                                    : Timing::Duration::zero();
  stamps.tick_mono = now_mono;
  stamps.tick_wall = now_wall;
  if (wall >= mono && wall - mono > timing.clock_jump) {
    return "Wall clock jumped " + seconds_text(wall) +
           "s across a liveness check \u2014 thawed from suspend/sleep; presuming the socket dead";
  }
  if (now_mono - stamps.last_inbound > timing.inbound_silence) {
    return "No inbound traffic for " + seconds_text(timing.inbound_silence) + "s";
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- back-off

ReconnectBackoff::ReconnectBackoff(const Timing& timing)
    : base_(timing.backoff_base), max_(timing.backoff_max), stable_(timing.stable_session), current_(base_) {}

Timing::Duration ReconnectBackoff::delay_after(bool registered, Timing::Duration session_length) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  std::uint32_t nanos = 0;
  if (since_epoch.count() > 0) {
    nanos = static_cast<std::uint32_t>(duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1000000000);
  }
  return delay_after(registered, session_length, nanos);
}

Timing::Duration ReconnectBackoff::delay_after(bool registered, Timing::Duration session_length,
                                               std::uint32_t wall_subsec_nanos) {
  Timing::Duration base;
  if (registered && session_length >= stable_) {
    base = base_;
    current_ = std::min(base_ * 2, max_);
  } else {
    base = current_;
    current_ = std::min(current_ * 2, max_);
  }
  const auto half = duration_cast<std::chrono::milliseconds>(base).count() / 2;
  if (half <= 0) return base;
  return base - std::chrono::milliseconds(static_cast<std::int64_t>(wall_subsec_nanos) % half);
}

// ---------------------------------------------------------------- registration signals

bool RegistrationSignals::try_take() {
  if (rx_.version() <= taken_) return false;
  ++taken_;
  return true;
}

asio::awaitable<void> RegistrationSignals::wait() {
  // changed() may report a store already counted by try_take(); the caller
  // then simply polls again.
  if (rx_.version() > taken_) co_return;
  const bool open = co_await rx_.changed();
  if (open) co_return;
  // Without a notifier left no signal can come: wait until cancelled.
  const rt::CancellationToken never;
  co_await never.cancelled();
}

std::pair<RegistrationNotifier, RegistrationSignals> make_registration_channel() {
  auto [tx, rx] = rt::make_watch(Unit{});
  return {RegistrationNotifier(std::move(tx)), RegistrationSignals(std::move(rx))};
}

// ---------------------------------------------------------------- configuration

Result<OpeningRequest, std::string> ConnectionConfig::ws_request(std::string_view bearer) const {
  OpeningRequest r;
  if (gateway_url.scheme() == "wss") {
    r.tls = true;
  } else if (gateway_url.scheme() != "ws") {
    return Err(std::string("URL scheme not supported"));
  }
  if (!gateway_url.host() || gateway_url.host()->empty()) return Err(std::string("URL has no host"));
  const std::string& host = *gateway_url.host();
  const auto port = gateway_url.port();
  r.host_header = host;
  if (port) r.host_header += ":" + std::to_string(*port);
  r.host = host.size() >= 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
  r.port = port ? std::to_string(*port) : (r.tls ? "443" : "80");
  r.target = gateway_url.path();
  if (gateway_url.query()) r.target += "?" + *gateway_url.query();
  for (unsigned char c : bearer) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return Err(std::string("Invalid header value: the bearer token holds a control character"));
    }
  }
  r.authorization = "Bearer " + std::string(bearer);
  return r;
}

std::string redacted_url(const Url& url) {
  if (!url.host()) return url.scheme() + ":" + url.path();
  std::string out = url.scheme() + "://" + *url.host();
  if (url.port()) out += ":" + std::to_string(*url.port());
  out += url.path();
  if (url.query()) {
    out += '?';
    std::string_view q = *url.query();
    bool first = true;
    while (true) {
      const auto amp = q.find('&');
      std::string_view pair = q.substr(0, amp);
      if (!first) out += '&';
      first = false;
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos) {
        if (!pair.empty()) out += "<redacted>";
      } else {
        out += pair.substr(0, eq);
        out += "=<redacted>";
      }
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
  }
  return out;
}

// ---------------------------------------------------------------- select

namespace {

std::size_t random_below(std::size_t n) {
  thread_local std::minstd_rand gen(std::random_device{}());
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

// The wait of an arm given as a coroutine. A wait
// that is cancelled must end quietly: with cancellation thrown at every
// co_await, Asio's spawn wrapper would throw a second time, after the wait,
// where nothing catches it.
asio::awaitable<void> guarded_wait(const SelectArm* arm) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  auto wait = arm->wait();
  co_await std::move(wait);
}

// The arms' waits of one select, started together on the select's
// executor. The first to end resumes the select at once; the others are
// cancelled and end later, each holding the race until it has.
class Race : public std::enable_shared_from_this<Race> {
 public:
  Race(std::size_t n, asio::any_completion_handler<void(std::exception_ptr)> resume)
      : n_(n), signals_(new asio::cancellation_signal[n]), resume_(std::move(resume)) {}

  void start(const std::vector<SelectArm>& arms, const asio::any_io_executor& ex) {
    if (auto slot = asio::get_associated_cancellation_slot(resume_); slot.is_connected()) {
      // The select itself cancelled: every wait ends, the first resumes it.
      slot_ = slot;
      slot_.assign([self = shared_from_this()](asio::cancellation_type_t type) { self->emit_all(type); });
    }
    for (std::size_t k = 0; k < n_; ++k) {
      if (arms[k].start) {
        arms[k].start(ex, signals_[k].slot(), [self = shared_from_this(), k] { self->end(k, nullptr); });
      } else {
        // A copy the race keeps: the coroutine starts later, by which time
        // the select may have been won and the caller's arms be gone (it
        // then finds itself cancelled before it looks at the arm, but the
        // copy does not leave that to the order of events).
        kept_.push_back(arms[k]);
        asio::co_spawn(ex, guarded_wait(&kept_.back()),
                       asio::bind_cancellation_slot(signals_[k].slot(),
                                                    [self = shared_from_this(), k](std::exception_ptr e) {
                                                      self->end(k, std::move(e));
                                                    }));
      }
    }
  }

 private:
  void emit_all(asio::cancellation_type_t type) {
    for (std::size_t j = 0; j < n_; ++j) signals_[j].emit(type);
  }

  void end(std::size_t k, std::exception_ptr e) {
    if (over_) return;
    over_ = true;
    for (std::size_t j = 0; j < n_; ++j) {
      if (j != k) signals_[j].emit(asio::cancellation_type::terminal);
    }
    if (slot_.is_connected()) slot_.clear();
    // On the select's executor already (every wait completes there).
    auto resume = std::move(resume_);
    std::move(resume)(std::move(e));
  }

  std::size_t n_;
  std::unique_ptr<asio::cancellation_signal[]> signals_;
  std::deque<SelectArm> kept_;  // the arms run as coroutines
  asio::any_completion_handler<void(std::exception_ptr)> resume_;
  asio::cancellation_slot slot_;
  bool over_ = false;
};

// Completes, on the caller's executor, once one of the arms' waits ended;
// with what that wait threw, if it threw.
asio::awaitable<std::exception_ptr> first_wait(const std::vector<SelectArm>& arms) {
  auto ex = co_await asio::this_coro::executor;
  auto initiate = [&arms, ex](auto resume) {
    auto race =
        std::make_shared<Race>(arms.size(), asio::any_completion_handler<void(std::exception_ptr)>(std::move(resume)));
    race->start(arms, ex);
  };
  // As a tuple: awaited plainly, an exception_ptr first would be thrown.
  // Named, not temporaries inside co_await: g++ 12 destroys those twice.
  auto token = asio::as_tuple(asio::use_awaitable);
  auto wait = asio::async_initiate<decltype(token), void(std::exception_ptr)>(std::move(initiate), token);
  std::tuple<std::exception_ptr> ended = co_await std::move(wait);
  co_return std::get<0>(ended);
}

}  // namespace

asio::awaitable<std::size_t> select(const std::vector<SelectArm>& arms) {
  const std::size_t n = arms.size();
  if (n == 0) throw std::invalid_argument("select needs at least one arm");
  for (;;) {
    const std::size_t start = random_below(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = (start + i) % n;
      if (arms[k].poll()) co_return k;
    }
    // Nothing is ready: wait until something may be, then poll again from a
    // new random start. The losing waits are cancelled, which the sources
    // survive without losing an item. Everything of the race runs on the
    // caller's strand, so nothing of it ever runs beside anything else.
    if (auto e = co_await first_wait(arms)) {
      try {
        std::rethrow_exception(e);
      } catch (const boost::system::system_error& se) {
        if (se.code() != asio::error::operation_aborted) throw;
      }
    }
  }
}

SelectArm token_arm(const rt::CancellationToken& token) {
  return SelectArm{[token] { return token.is_cancelled(); }, {},
                   [token](const asio::any_io_executor& ex, asio::cancellation_slot slot, std::function<void()> done) {
                     token.async_wait_fired(ex, slot, std::move(done));
                   }};
}

SelectArm deadline_arm(steady::time_point deadline) {
  return SelectArm{[deadline] { return steady::now() >= deadline; }, {},
                   [deadline](const asio::any_io_executor& ex, asio::cancellation_slot slot,
                              std::function<void()> done) {
                     auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
                     timer->async_wait(asio::bind_cancellation_slot(
                         slot, [timer, done = std::move(done)](boost::system::error_code) { done(); }));
                   }};
}

// ---------------------------------------------------------------- the WebSocket link

namespace {

// Inbound messages larger than Beast's 16 MiB default are legitimate:
// operation inputs (file contents to write) travel inline.
constexpr std::size_t kReadMessageMax = 64 * 1024 * 1024;
constexpr std::string_view kTooBigText = "The WebSocket message exceeded the locally configured limit";
constexpr std::size_t kInboundMailbox = 8;
constexpr std::size_t kWriteBuffer = 64 * 1024;
// Queued frames written in one go, without a select between them; bounded,
// so that inbound messages and the liveness tick are not kept waiting.
constexpr std::size_t kFrameBatchMax = 64;
constexpr std::size_t kFrameBatchBytes = 1024 * 1024;

struct InboundEvent {
  // TooBig: a message over kReadMessageMax, read no further; the session
  // ends, with the closing frame it owes.
  enum class Kind { Text, Binary, Ping, Pong, Close, End, Error, TooBig };
  Kind kind = Kind::Text;
  std::string data;  // the text, or the error's text
  std::optional<CloseFrame> close;
};

// The connected WebSocket as the session sees it, whatever the transport.
class Link {
 public:
  virtual ~Link() = default;
  // TCP, TLS for wss, then the opening handshake; the failure's text.
  virtual asio::awaitable<std::optional<std::string>> connect(OpeningRequest request) = 0;
  // Starts the one reader of the connection: every inbound event goes to
  // `tx`, the last being a close, the end of the stream or an error.
  virtual void start_reader(rt::Sender<InboundEvent> tx) = 0;
  // One text frame, flushed; the failure's text. Bounded by Timing::write:
  // on expiry the socket is closed and write_timed_out() holds.
  virtual asio::awaitable<std::optional<std::string>> write_text(std::string text) = 0;
  // A closing frame, without status code unless one is given, bounded by
  // Timing::close; the socket is closed afterwards in any case.
  virtual asio::awaitable<void> close(std::optional<CloseFrame> status = std::nullopt) = 0;
  // Closes the socket now; whatever is pending fails.
  virtual void drop() = 0;
  virtual bool write_timed_out() const = 0;
  // While held, written frames wait in the socket until they fill a packet
  // or the hold ends, so that a run of frames reaches the gateway in a few
  // packets instead of one each.
  virtual void hold_writes(bool hold) = 0;
};

std::string io_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return "IO error: " + text::os_error(ec.value());
  return "IO error: " + ec.message();
}

// Each resolved address in turn until one connects, as asio's range connect
// goes, but on a socket made close-on-exec (asio makes its own without):
// a command started meanwhile is never given the session. Gives the last
// failure, or operation_aborted once the link was dropped.
template <class Endpoints>
asio::awaitable<boost::system::error_code> connect_any(tcp::socket& socket, const Endpoints& endpoints) {
  boost::system::error_code last = asio::error::not_found;
  for (const auto& entry : endpoints) {
    const tcp::endpoint endpoint = entry.endpoint();
    const tcp protocol = endpoint.protocol();
    boost::system::error_code ec;
    socket.close(ec);
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) {
      last.assign(errno, boost::system::system_category());
      continue;
    }
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      last = ec;
      continue;
    }
    auto [cec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!cec) co_return cec;
    if (!socket.is_open()) co_return asio::error::operation_aborted;
    last = cec;
  }
  co_return last;
}

template <bool Tls>
class WsLink final : public Link, public std::enable_shared_from_this<WsLink<Tls>> {
  using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
  using Ws = websocket::stream<Next>;

 public:
  WsLink(asio::any_io_executor ex, const Timing& timing)
      : timing_(timing),
        tls_(Tls ? make_tls_context() : nullptr),
        ws_(make_ws(ex, tls_.get())),
        resolver_(ex),
        write_timer_(ex),
        close_timer_(ex) {}

  asio::awaitable<std::optional<std::string>> connect(OpeningRequest request) override {
    auto self = this->shared_from_this();
    auto [rec, endpoints] =
        co_await resolver_.async_resolve(request.host, request.port, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return "IO error: failed to look up address information: " + rec.message();
    auto connecting = connect_any(beast::get_lowest_layer(ws_).socket(), endpoints);
    if (auto cec = co_await std::move(connecting)) co_return io_error_text(cec);
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);

    if constexpr (Tls) {
      auto& tls = ws_.next_layer();
      boost::system::error_code not_an_address;
      asio::ip::make_address(request.host, not_an_address);
      // SNI carries names only, never address literals.
      if (not_an_address && !SSL_set_tlsext_host_name(tls.native_handle(), request.host.c_str())) {
        co_return std::string("TLS error: cannot set the server name");
      }
      tls.set_verify_callback(ssl::host_name_verification(request.host));
      // Read off this thread (once a minute at most): OpenSSL's own paths
      // would read the bundle here and the directory's files during the
      // handshake. A first read under way, which a stalled file system may
      // hold for good, is waited for only until the session gives this
      // attempt up. The store goes on this attempt's connection, which was
      // made before it was read.
      using namespace asio::experimental::awaitable_operators;
      auto reading = http::trust_store(http::TrustSources::defaults());
      auto race = rt::serialized(std::move(reading) || dropped_.cancelled());
      auto trusted = co_await std::move(race);
      if (trusted.index() == 1) co_return std::string("connection attempt abandoned");
      auto& store = std::get<0>(trusted);
      if (!store) co_return "TLS error: " + store.error();
      http::use_trust_store(tls.native_handle(), *store);
      auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      if (hec) co_return "TLS error: " + hec.message();
    }

    ws_.set_option(websocket::stream_base::decorator(
        [auth = std::move(request.authorization)](websocket::request_type& req) {
          req.set(beast::http::field::authorization, auth);
        }));
    websocket::response_type response;
    auto [wec] = co_await ws_.async_handshake(response, request.host_header, request.target,
                                              asio::as_tuple(asio::use_awaitable));
    if (wec) {
      if (wec == websocket::error::upgrade_declined && response.result_int() != 0) {
        // The phrase is whatever bytes the server or a proxy sent (Latin-1
        // ones included); it ends up in state.disconnected.
        co_return "HTTP error: " + std::to_string(response.result_int()) + " " +
            text::lossy_utf8(response.reason().empty() ? beast::http::obsolete_reason(response.result())
                                                       : response.reason());
      }
      if (wec.category() == boost::system::system_category()) co_return io_error_text(wec);
      co_return "WebSocket protocol error: " + wec.message();
    }

    // From here on the stream's own timer only bounds the closing handshake
    // that Beast performs by itself when the gateway closes (its reply and
    // the TLS shutdown). The session sends no keep-alive pings of its own.
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = timing_.close;
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws_.set_option(opt);
    // No limit of Beast's own: read_loop keeps its own (see there).
    ws_.read_message_max(0);
    // A client masks what it sends, through a buffer of this size, with one
    // socket write per buffer: Beast's 4 KiB would cut an output frame into
    // a dozen writes.
    ws_.write_buffer_bytes(kWriteBuffer);
    co_return std::nullopt;
  }

  void start_reader(rt::Sender<InboundEvent> tx) override {
    // Pings and pongs never complete a read (Beast answers pings itself), so
    // they are seen here, as they pass through the pending read.
    ws_.control_callback([tx](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) {
        (void)tx.try_send(InboundEvent{InboundEvent::Kind::Ping, {}, {}});
      } else if (kind == websocket::frame_type::pong) {
        (void)tx.try_send(InboundEvent{InboundEvent::Kind::Pong, {}, {}});
      }
    });
    asio::co_spawn(ws_.get_executor(), read_loop(this->shared_from_this(), std::move(tx)), asio::detached);
  }

  asio::awaitable<std::optional<std::string>> write_text(std::string text) override {
    auto self = this->shared_from_this();
    // Each write gets its own limit, but the timer is not re-armed for
    // every write: it wakes at the earliest limit and, finding a later one
    // (the write it was armed for has finished), sleeps on until that one.
    write_deadline_ = steady::now() + timing_.write;
    writing_ = true;
    if (!write_timer_armed_) arm_write_timer();
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    writing_ = false;
    if (timed_out_) co_return std::string("write timed out");
    if (ec) co_return ec.message();
    co_return std::nullopt;
  }

  asio::awaitable<void> close(std::optional<CloseFrame> status) override {
    auto self = this->shared_from_this();
    // A close frame from the gateway already started Beast's own closing
    // handshake; starting a second one is not allowed.
    if (ws_.is_open() && !timed_out_) {
      close_timer_.expires_after(timing_.close);
      close_timer_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto s = weak.lock()) s->drop();
      });
      // Beast waits for the gateway's reply without a limit, then for the
      // TLS shutdown; the timer above ends either by closing the socket.
      const websocket::close_reason reason =
          status ? websocket::close_reason(static_cast<websocket::close_code>(status->code), status->reason)
                 : websocket::close_reason(websocket::close_code::none);
      co_await ws_.async_close(reason, asio::as_tuple(asio::use_awaitable));
      close_timer_.cancel();
    }
    drop();
  }

  void drop() override {
    boost::system::error_code ignored;
    dropped_.cancel();
    resolver_.cancel();
    write_timer_.cancel();
    auto& socket = beast::get_lowest_layer(ws_).socket();
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
  }

  bool write_timed_out() const override { return timed_out_; }

  void hold_writes(bool hold) override {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    if (!socket.is_open()) return;
    // Best effort: a socket that refuses only sends each frame as before.
    const int on = hold ? 1 : 0;
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  }

 private:
  void arm_write_timer() {
    write_timer_armed_ = true;
    write_timer_.expires_at(write_deadline_);
    write_timer_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
      auto s = weak.lock();
      if (!s) return;
      s->write_timer_armed_ = false;
      if (ec || !s->writing_) return;
      if (steady::now() < s->write_deadline_) {
        s->arm_write_timer();
        return;
      }
      s->timed_out_ = true;
      s->drop();
    });
  }

  static std::unique_ptr<ssl::context> make_tls_context() {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    // The system's roots (or those SSL_CERT_FILE and SSL_CERT_DIR name)
    // come at connect, read on the blocking pool.
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
  }

  static Ws make_ws(asio::any_io_executor ex, ssl::context* tls) {
    if constexpr (Tls) {
      return Ws(ex, *tls);
    } else {
      return Ws(ex);
    }
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<WsLink> self, rt::Sender<InboundEvent> tx) {
    for (;;) {
      // Read straight into the text the session takes, not copied out of a
      // buffer of its own: a message may be 64 MiB.
      std::string text;
      auto buffer = asio::dynamic_buffer(text);
      // A message is read piece by piece against the limit, never more than
      // one byte past it. Beast's own limit would fail the connection by
      // itself: its closing frame goes out, but the socket is then closed on
      // the rest of the message unread, which resets the connection, and the
      // gateway sees it dropped rather than the status.
      boost::system::error_code ec;
      bool too_big = false;
      do {
        const std::size_t room = kReadMessageMax + 1 - buffer.size();
        auto [rec, n] = co_await self->ws_.async_read_some(buffer, room, asio::as_tuple(asio::use_awaitable));
        ec = rec;
        too_big = buffer.size() > kReadMessageMax;
      } while (!ec && !too_big && !self->ws_.is_message_done());
      InboundEvent ev;
      if (too_big) {
        ev.kind = InboundEvent::Kind::TooBig;
        ev.data = kTooBigText;
        // Nothing more is read: the session's closing handshake reads past
        // the rest of the message for the gateway's reply.
        (void)co_await tx.send(std::move(ev));
        co_return;
      }
      if (ec == websocket::error::closed) {
        ev.kind = InboundEvent::Kind::Close;
        const auto& reason = self->ws_.reason();
        if (reason.code != websocket::close_code::none) {
          ev.close = CloseFrame{static_cast<std::uint16_t>(reason.code),
                               std::string(reason.reason.data(), reason.reason.size())};
        }
      } else if (ec == asio::error::eof) {
        ev.kind = InboundEvent::Kind::End;
      } else if (ec) {
        ev.kind = InboundEvent::Kind::Error;
        ev.data = ec.message();
      } else {
        ev.kind = self->ws_.got_text() ? InboundEvent::Kind::Text : InboundEvent::Kind::Binary;
        ev.data = std::move(text);
      }
      const bool last = static_cast<bool>(ec);
      if (!co_await tx.send(std::move(ev)) || last) co_return;
    }
  }

  Timing timing_;
  std::unique_ptr<ssl::context> tls_;  // before ws_, which refers to it
  Ws ws_;
  tcp::resolver resolver_;
  asio::steady_timer write_timer_;
  asio::steady_timer close_timer_;
  rt::CancellationToken dropped_;
  steady::time_point write_deadline_{};
  bool write_timer_armed_ = false;
  bool writing_ = false;
  bool timed_out_ = false;
};

std::shared_ptr<Link> make_link(bool tls, asio::any_io_executor ex, const Timing& timing) {
  if (tls) return std::make_shared<WsLink<true>>(std::move(ex), timing);
  return std::make_shared<WsLink<false>>(std::move(ex), timing);
}

asio::awaitable<void> connect_and_report(std::shared_ptr<Link> link, OpeningRequest request,
                                         rt::Sender<std::optional<std::string>> done) {
  auto failure = co_await link->connect(std::move(request));
  (void)done.try_send(std::move(failure));
}

// Closes the socket however the session ends; a closing frame, where one
// is due, has been written before.
struct DropOnExit {
  std::shared_ptr<Link> link;
  ~DropOnExit() {
    if (link) link->drop();
  }
};

// ---------------------------------------------------------------- writing and dispatch

asio::awaitable<std::optional<std::string>> send_message(Link& link, protocol::OutboundMessage message) {
  std::string text = protocol::encode(message);
  co_return co_await link.write_text(std::move(text));
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += text::debug_quote(items[i]);
  }
  return out + "]";
}

}  // namespace

Result<std::optional<ops::DetachTimeout>, protocol::DetachFailureReason> detach_budget(
    const std::optional<double>& timeout_secs) {
  if (!timeout_secs) return std::optional<ops::DetachTimeout>();
  const double t = *timeout_secs;
  if (!std::isfinite(t) || !(t > 0.0)) return Err(protocol::DetachFailureReason::InvalidTimeoutSecs);
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (t >= kTwoTo64) return std::optional<ops::DetachTimeout>();
  const double whole = std::floor(t);
  auto secs = static_cast<std::uint64_t>(whole);
  auto nanos = static_cast<std::uint64_t>(std::llround((t - whole) * 1e9));
  if (nanos >= 1000000000) {
    if (secs == UINT64_MAX) return std::optional<ops::DetachTimeout>();
    ++secs;
    nanos = 0;
  }
  return std::optional<ops::DetachTimeout>(ops::DetachTimeout{secs, static_cast<std::uint32_t>(nanos)});
}

namespace {

std::string debug_timeout(const std::optional<double>& timeout_secs) {
  return timeout_secs ? "Some(" + text::format_f64(*timeout_secs) + ")" : std::string("None");
}

}  // namespace

namespace {

using Decoded = Result<protocol::InboundMessage, json::Error>;

// Decodes a large message on the blocking pool: on the runtime's thread,
// decoding one of the largest would hold every timer and answer meanwhile.
// But every message behind it waits for it, cancels of the very work that
// may hold the pool among them: when no thread takes it at once (all busy
// with work that may never end, or none can be started), it is decoded
// here, which holds the session no longer than the decode itself.
asio::awaitable<Decoded> decode_on_pool(std::string text) {
  auto decode = [text = std::move(text)] { return protocol::decode_inbound(text); };
  auto joined = co_await rt::spawn_blocking_at_once(std::move(decode));
  if (joined.ok()) co_return std::move(joined).value();
  co_return Err(json::Error{"decoding failed: " + joined.panic().describe(), std::nullopt});
}

// Acts on one message, decoded or not.
asio::awaitable<Dispatch> act_on(Decoded decoded, InboundContext& s) {
  if (!decoded) {
    log_session(log::Level::Warn, "Failed to parse inbound message error=" + decoded.error().text());
    co_return Dispatch::Continue;
  }
  auto& message = *decoded;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;

  if (std::holds_alternative<protocol::Connected>(message)) {
    log_session(log::Level::Debug, "Received additional connected message");
  } else if (auto* reg = std::get_if<protocol::ToolsRegistered>(&message)) {
    s.registered = true;
    log_session(log::Level::Info, "Registered with gateway tools=" + quoted_list(reg->tools));
    if (s.config.registration) s.config.registration->notify();
  } else if (auto* exec = std::get_if<protocol::OperationExecute>(&message)) {
    log_session(log::Level::Info, "Dispatching operation operation=" + exec->operation + " v" +
                                 std::to_string(exec->version) + " invocation_id=" + exec->invocation_id);
    // Named, not a braced temporary inside co_await: g++ 12 would destroy
    // that twice.
    protocol::OutboundMessage ack = protocol::OperationAck{exec->invocation_id};
    if (auto err = co_await s.send(std::move(ack))) {
      log_session(log::Level::Warn,
             "Failed to send operation.ack invocation_id=" + exec->invocation_id + " error=" + *err);
    }
    spawn_operation(s.config, std::move(*exec), executor);
  } else if (auto* cancel = std::get_if<protocol::OperationCancel>(&message)) {
    const bool cancelled = s.config.invocations.cancel(cancel->invocation_id);
    log_session(log::Level::Info, "Operation cancel invocation_id=" + cancel->invocation_id +
                                 " cancelled=" + (cancelled ? "true" : "false"));
  } else if (auto* detach = std::get_if<protocol::OperationDetach>(&message)) {
    std::optional<protocol::DetachFailureReason> refused;
    bool delivered = false;
    auto budget = detach_budget(detach->timeout_secs);
    if (!budget) {
      refused = budget.error();
    } else {
      delivered = s.config.invocations.detach(detach->invocation_id, *budget);
      if (!delivered) refused = protocol::DetachFailureReason::UnknownInvocation;
    }
    log_session(log::Level::Info, "Operation detach invocation_id=" + detach->invocation_id +
                                 " timeout_secs=" + debug_timeout(detach->timeout_secs) +
                                 " delivered=" + (delivered ? "true" : "false"));
    if (refused) {
      protocol::OutboundMessage answer = protocol::OperationDetachFailed{detach->invocation_id, *refused};
      if (auto err = co_await s.send(std::move(answer))) {
        log_session(log::Level::Warn, "Failed to send operation.detach.failed invocation_id=" +
                                     detach->invocation_id + " error=" + *err);
      }
    }
  } else if (auto* sync = std::get_if<protocol::TransferSync>(&message)) {
    spawn_transfer_sync(s.config, s.reports, *sync, executor);
  } else if (auto* fetch = std::get_if<protocol::BlobFetch>(&message)) {
    spawn_blob_fetch(s.config, s.reports, *fetch, executor);
  } else if (std::holds_alternative<protocol::Ping>(message)) {
    log_session(log::Level::Debug, "Received ping");
    protocol::OutboundMessage pong = protocol::Pong{};
    if (auto err = co_await s.send(std::move(pong))) {
      log_session(log::Level::Warn, "Failed to send pong error=" + *err);
    }
  } else if (auto* error = std::get_if<protocol::GatewayError>(&message)) {
    log_session(log::Level::Error, "Error from gateway code=" + error->code + " message=" + error->message);
    if (error->code == "AUTH_FAILED") co_return Dispatch::AuthFailed;
  } else {
    log_session(log::Level::Debug, "Ignoring unknown message type");
  }
  co_return Dispatch::Continue;
}

}  // namespace

asio::awaitable<Dispatch> handle_inbound(std::string_view text, InboundContext& s) {
  auto acting = act_on(protocol::decode_inbound(text), s);
  co_return co_await std::move(acting);
}

namespace {

// The first message's diagnostic form for the log: transfer tokens are
// redacted by the decoder's debug form, and an operation's input (file
// contents, commands) stays out of the log too.
std::string loggable(protocol::InboundMessage message) {
  if (auto* exec = std::get_if<protocol::OperationExecute>(&message)) exec->input = "<redacted>";
  return protocol::debug_string(message);
}

// Leaves protocol::form_factor() computed, so that the registration built on
// the runtime's thread finds it and runs nothing. A session that starts
// while the pool is busy (a reconnection while calls are stuck on a mount)
// must not wait for it: the probe runs here then, as it costs nothing once
// made.
asio::awaitable<void> probe_form_factor_on_pool(rt::Sender<bool> done) {
  auto probe = [] { (void)protocol::form_factor(); };
  auto probed = co_await rt::spawn_blocking_at_once(std::move(probe));
  (void)done.try_send(probed.ok());
}

constexpr const char* kResetDuringHandshake = "Session reset by supervisor during handshake";

// One wait of the session's opening: for the next item of `rx` (left in
// `slot`, as channel_arm does), giving way to the root token (Shutdown), the
// reset token (`on_reset`) and the deadline (`on_deadline`). Nothing when the
// item, or the channel's end, came first.
template <class T>
asio::awaitable<std::optional<SessionOutcome>> opening_wait(rt::Receiver<T>& rx, std::optional<std::optional<T>>& slot,
                                                            const rt::CancellationToken& root,
                                                            const rt::CancellationToken& reset,
                                                            steady::time_point deadline, std::string on_reset,
                                                            std::string on_deadline) {
  const std::vector<SelectArm> arms{channel_arm(rx, slot), token_arm(root), token_arm(reset), deadline_arm(deadline)};
  switch (co_await select(arms)) {
    case 0:
      co_return std::nullopt;
    case 1:
      co_return SessionOutcome(Shutdown{});
    case 2:
      co_return SessionOutcome(Disconnected{std::move(on_reset), false});
    default:
      co_return SessionOutcome(Disconnected{std::move(on_deadline), false});
  }
  ZORV_FRAME_LINKAGE_WARNING_OFF
}
ZORV_FRAME_LINKAGE_WARNING_ON

CloseFrame too_big_status() {
  // The status says what happened; the reason, what would have passed.
  return CloseFrame{static_cast<std::uint16_t>(websocket::close_code::too_big),
                    "message too big: the limit is " + std::to_string(kReadMessageMax) + " bytes"};
}

Disconnected write_timeout_outcome(bool registered) {
  return Disconnected{"WebSocket error: write timed out", registered};
}

// How many inbound events, and how many bytes of them, wait behind a
// message being decoded on the pool before the session stops reading more:
// about one more message of the largest size, whatever their number.
constexpr std::size_t kHeldEventsMax = 64;
constexpr std::size_t kHeldBytesMax = kReadMessageMax;

// The inbound side of a serving session. A message too large to decode on
// the runtime's thread is decoded on the pool, and the events after it wait
// here, in order, until it has been acted on; only a ping goes ahead, since
// its answer says that the session is alive and nothing of the messages
// before it.
class InboundOrder {
 public:
  InboundOrder(InboundContext& state, Link& link) : state_(state), link_(link) {}

  // The receiving end of the decode under way, if any.
  rt::Receiver<Decoded>* decoding() { return decoding_ ? &*decoding_ : nullptr; }
  bool can_take() const { return held_.size() < kHeldEventsMax && held_bytes_ < kHeldBytesMax; }

  // The next event from the WebSocket: an outcome ends the session.
  asio::awaitable<std::optional<SessionOutcome>> take(InboundEvent ev) {
    if (decoding_) {
      auto answering = answer_if_ping(ev);
      if (!co_await std::move(answering)) {
        held_bytes_ += ev.data.size();
        held_.push_back(std::move(ev));
      }
      co_return std::nullopt;
    }
    auto acting = act(std::move(ev));
    co_return co_await std::move(acting);
  }

  // The decode under way has ended (nothing: it was lost): act on it, then
  // on what waited behind it.
  asio::awaitable<std::optional<SessionOutcome>> decoded(std::optional<Decoded> message) {
    decoding_.reset();
    if (!message) message.emplace(Err(json::Error{"decoding failed", std::nullopt}));
    auto acting = act_on(std::move(*message), state_);
    if (co_await std::move(acting) == Dispatch::AuthFailed) co_return SessionOutcome(AuthFailed{});
    while (!decoding_ && !held_.empty()) {
      InboundEvent next = std::move(held_.front());
      held_.pop_front();
      held_bytes_ -= next.data.size();
      auto acting_next = act(std::move(next));
      if (auto end = co_await std::move(acting_next)) co_return end;
    }
    co_return std::nullopt;
  }

 private:
  asio::awaitable<std::optional<SessionOutcome>> act(InboundEvent ev) {
    switch (ev.kind) {
      case InboundEvent::Kind::Text: {
        if (ev.data.size() > json::kLargeValueBytes) {
          auto [tx, rx] = rt::make_channel<Decoded>(1);
          const asio::any_io_executor ex = co_await asio::this_coro::executor;
          asio::co_spawn(ex, decode_into(std::move(ev.data), std::move(tx)), asio::detached);
          decoding_.emplace(std::move(rx));
          co_return std::nullopt;
        }
        // Named: g++ 12 destroys a temporary in a co_await expression twice.
        auto acting = handle_inbound(ev.data, state_);
        if (co_await std::move(acting) == Dispatch::AuthFailed) co_return SessionOutcome(AuthFailed{});
        co_return std::nullopt;
      }
      case InboundEvent::Kind::Close:
        co_return handle_close(ev.close, state_.registered);
      case InboundEvent::Kind::End:
        co_return SessionOutcome(Disconnected{"Stream ended", state_.registered});
      case InboundEvent::Kind::Error:
        co_return SessionOutcome(Disconnected{"WebSocket error: " + ev.data, state_.registered});
      case InboundEvent::Kind::TooBig:
        co_await link_.close(too_big_status());
        co_return SessionOutcome(Disconnected{"WebSocket error: " + ev.data, state_.registered});
      default:  // Beast has answered a ping already; binary frames and pongs mean nothing here
        co_return std::nullopt;
    }
  }

  asio::awaitable<bool> answer_if_ping(const InboundEvent& ev) {
    if (ev.kind != InboundEvent::Kind::Text || ev.data.size() > json::kLargeValueBytes) co_return false;
    auto message = protocol::decode_inbound(ev.data);
    if (!message || !std::holds_alternative<protocol::Ping>(*message)) co_return false;
    auto acting = act_on(std::move(message), state_);
    co_await std::move(acting);
    co_return true;
  }

  static asio::awaitable<void> decode_into(std::string text, rt::Sender<Decoded> tx) {
    auto decoding = decode_on_pool(std::move(text));
    auto message = co_await std::move(decoding);
    (void)tx.try_send(std::move(message));
  }

  InboundContext& state_;
  Link& link_;
  std::optional<rt::Receiver<Decoded>> decoding_;
  std::deque<InboundEvent> held_;
  std::size_t held_bytes_ = 0;
};

}  // namespace

// ---------------------------------------------------------------- session

namespace {

// The coroutine behind run_session, internal: g++ 12 takes the frame of a
// coroutine with linkage for a type with linkage, and warns
// (-Wsubobject-linkage) about the lambdas and the types of the unnamed
// namespace kept in it.
asio::awaitable<SessionOutcome> one_session(ConnectionConfig config, credentials::Bearer bearer,
                                            rt::CancellationToken root, rt::CancellationToken reset,
                                            Timing timing) {
  auto ex = co_await asio::this_coro::executor;

  // Connect.
  auto request = config.ws_request(bearer.text());
  if (!request) co_return Disconnected{"Connection failed: " + request.error(), false};
  auto link = make_link(request->tls, ex, timing);
  DropOnExit drop_on_exit{link};
  {
    auto [done_tx, done_rx] = rt::make_channel<std::optional<std::string>>(1);
    asio::co_spawn(ex, connect_and_report(link, std::move(*request), std::move(done_tx)), asio::detached);
    std::optional<std::optional<std::optional<std::string>>> done;
    auto connecting = opening_wait(done_rx, done, root, reset, steady::now() + timing.connect,
                                   "Session reset by supervisor during connect",
                                   "Connection attempt timed out after " + seconds_text(timing.connect) + "s");
    if (auto ended = co_await std::move(connecting)) co_return std::move(*ended);
    if (!*done) co_return Disconnected{"Connection failed: connection attempt abandoned", false};
    if (**done) co_return Disconnected{"Connection failed: " + ***done, false};
  }
  log_session(log::Level::Info, "Connected");

  // Wait for `connected`.
  auto [inbound_tx, inbound_rx] = rt::make_channel<InboundEvent>(kInboundMailbox);
  link->start_reader(std::move(inbound_tx));
  const auto deadline = steady::now() + timing.handshake;
  {
    std::optional<std::optional<InboundEvent>> first;
    auto waiting = opening_wait(inbound_rx, first, root, reset, deadline, kResetDuringHandshake,
                                "No `connected` message within " + seconds_text(timing.handshake) + "s");
    if (auto ended = co_await std::move(waiting)) co_return std::move(*ended);
    if (!*first) co_return Disconnected{"Stream ended before connected message", false};
    InboundEvent& ev = **first;
    switch (ev.kind) {
      case InboundEvent::Kind::End:
        co_return Disconnected{"Stream ended before connected message", false};
      case InboundEvent::Kind::Error:
        co_return Disconnected{"WebSocket error on connect: " + ev.data, false};
      case InboundEvent::Kind::TooBig:
        co_await link->close(too_big_status());
        co_return Disconnected{"WebSocket error on connect: " + ev.data, false};
      case InboundEvent::Kind::Close:
        co_return handle_close(ev.close, false);
      case InboundEvent::Kind::Text: {
        auto decoded = protocol::decode_inbound(ev.data);
        if (!decoded) co_return Disconnected{"Failed to parse initial message: " + decoded.error().text(), false};
        if (std::holds_alternative<protocol::Connected>(*decoded)) {
          log_session(log::Level::Debug, "Received connected acknowledgement");
        } else if (auto* error = std::get_if<protocol::GatewayError>(&*decoded)) {
          log_session(log::Level::Error, "Error on connect code=" + error->code + " message=" + error->message);
          if (error->code == "AUTH_FAILED") co_return AuthFailed{};
          co_return Disconnected{"Error: " + error->code + ": " + error->message, false};
        } else {
          log_session(log::Level::Warn, "Expected 'connected' message, got: " + loggable(std::move(*decoded)));
        }
        break;
      }
      default:  // binary, ping, pong: straight on to the registration
        break;
    }
  }

  // Registration. The form factor that it names is probed once per process
  // by running commands: on the blocking pool, in a wait that gives way to
  // shutdown, a reset and the registration deadline like every other.
  {
    auto [probed_tx, probed_rx] = rt::make_channel<bool>(1);
    asio::co_spawn(ex, probe_form_factor_on_pool(std::move(probed_tx)), asio::detached);
    std::optional<std::optional<bool>> probed;
    auto probing = opening_wait(probed_rx, probed, root, reset, deadline, kResetDuringHandshake,
                                "Registration not acknowledged within " + seconds_text(timing.handshake) + "s");
    if (auto ended = co_await std::move(probing)) co_return std::move(*ended);
    auto message = protocol::OutboundMessage::tools_register(config.registry->capabilities(), false,
                                                             config.invocations.live_ids(), config.toolbox_kind,
                                                             TOOLBOX_VERSION);
    if (auto err = co_await send_message(*link, message)) {
      co_return Disconnected{"Failed to send tools.register: " + *err, false};
    }
    log_session(log::Level::Debug, "Sent tools.register");
  }

  // Start of service.
  auto [frames_tx, frames_rx] = rt::make_channel<std::string>(SESSION_FRAME_CAPACITY);
  config.frames.install(frames_tx);
  InboundContext state{config,
                       [link](protocol::OutboundMessage m) { return send_message(*link, std::move(m)); },
                       frames_tx, false};
  LivenessStamps stamps{steady::now(), std::chrono::system_clock::now(), steady::now()};
  auto next_tick = steady::now() + timing.liveness_interval;

  InboundOrder order(state, *link);
  std::optional<std::optional<InboundEvent>> inbound;
  std::optional<std::optional<std::string>> frame;
  std::optional<std::optional<Decoded>> decoded;
  for (;;) {
    enum Source : std::size_t { Frame, Tick, Root, Reset, Inbound, Deadline, Decode };
    std::vector<SelectArm> arms{channel_arm(frames_rx, frame), deadline_arm(next_tick), token_arm(root),
                                token_arm(reset)};
    // Which arm stands for which source: the last three are there only
    // while they can happen.
    std::vector<Source> sources{Frame, Tick, Root, Reset};
    if (order.can_take()) {
      arms.push_back(channel_arm(inbound_rx, inbound));
      sources.push_back(Inbound);
    }
    if (!state.registered) {
      arms.push_back(deadline_arm(deadline));
      sources.push_back(Deadline);
    }
    if (auto* rx = order.decoding()) {
      arms.push_back(channel_arm(*rx, decoded));
      sources.push_back(Decode);
    }

    switch (sources[co_await select(arms)]) {
      case Inbound: {
        stamps.last_inbound = steady::now();
        // The channel's end is the stream's.
        InboundEvent ev = *inbound ? std::move(**inbound) : InboundEvent{InboundEvent::Kind::End, {}, {}};
        inbound.reset();
        auto taking = order.take(std::move(ev));
        if (auto end = co_await std::move(taking)) co_return std::move(*end);
        break;
      }
      case Decode: {
        std::optional<Decoded> message = std::move(*decoded);
        decoded.reset();
        auto acting = order.decoded(std::move(message));
        if (auto end = co_await std::move(acting)) co_return std::move(*end);
        break;
      }
      case Frame: {
        // The session keeps a sending end of its own, so the queue is never
        // closed while it runs.
        std::optional<std::string> text = std::move(*frame);
        frame.reset();
        std::size_t written = 0;
        std::size_t bytes = 0;
        bool held = false;
        while (text) {
          bytes += text->size();
          if (auto err = co_await link->write_text(std::move(*text))) {
            log_session(log::Level::Warn, "Failed to send session report error=" + *err);
          }
          if (++written == kFrameBatchMax || bytes >= kFrameBatchBytes || link->write_timed_out()) break;
          text = frames_rx.try_recv();
          if (text && !held) {
            link->hold_writes(true);
            held = true;
          }
        }
        if (held) link->hold_writes(false);
        break;
      }
      case Tick:
        if (auto reason = liveness_check(stamps, steady::now(), std::chrono::system_clock::now(), timing)) {
          co_return Disconnected{std::move(*reason), state.registered};
        }
        next_tick = steady::now() + timing.liveness_interval;
        break;
      case Root:
        // Messages still waiting behind a large one are dropped with the
        // session, as those still in the mailbox always were: none was
        // acknowledged, and decoding them could hold the stop for minutes.
        co_await link->close();
        co_return Shutdown{};
      case Reset:
        // What waits behind a large message is dropped, as at a stop.
        co_await link->close();
        co_return Disconnected{"Session reset by supervisor", state.registered};
      case Deadline:
        co_return Disconnected{"Registration not acknowledged within " + seconds_text(timing.handshake) + "s",
                               false};
    }
    if (link->write_timed_out()) co_return write_timeout_outcome(state.registered);
  }
}

}  // namespace

asio::awaitable<SessionOutcome> run_session(ConnectionConfig config, credentials::Bearer bearer,
                                            rt::CancellationToken root, rt::CancellationToken reset,
                                            Timing timing) {
  return one_session(std::move(config), std::move(bearer), std::move(root), std::move(reset), timing);
}

SessionRunner websocket_session(Timing timing) {
  return [timing](ConnectionConfig config, credentials::Bearer bearer, rt::CancellationToken root,
                  rt::CancellationToken reset) {
    return run_session(std::move(config), std::move(bearer), std::move(root), std::move(reset), timing);
  };
}

asio::awaitable<SessionOutcome> run_attempt(ConnectionConfig config, rt::CancellationToken root,
                                            rt::CancellationToken reset, SessionRunner session) {
  log_session(log::Level::Info, "Connecting to gateway url=" + redacted_url(config.gateway_url));
  auto tokens = config.tokens;
  auto lease = co_await tokens->bearer();
  if (!lease) co_return Disconnected{"Credential fetch failed: " + lease.error().text(), false};
  auto outcome = co_await session(std::move(config), lease->bearer, std::move(root), std::move(reset));
  if (std::holds_alternative<AuthFailed>(outcome) && lease->from_cache) {
    co_await tokens->invalidate(lease->bearer);
    co_return Disconnected{"Auth rejected on a cached credential \u2014 re-minting", false};
  }
  co_return outcome;
}

asio::awaitable<void> send_report(ops::FrameSender sender, protocol::OutboundMessage message) {
  std::string text = protocol::encode(message);
  (void)co_await sender.send(std::move(text));
}

}  // namespace zorv::toolbox
