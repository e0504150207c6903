#include "http/client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <signal.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <variant>

#include "http/trust_store.hpp"
#include "runtime/sleep.hpp"
#include "runtime/strand.hpp"
#include "runtime/wait_list.hpp"
#include "text/text.hpp"

namespace zorv::http {

namespace {

constexpr long kConnectTimeoutMs = 15'000;
constexpr long kDefaultTimeoutMs = 300'000;
// How much of a streamed response may wait unread before the transfer is
// paused. curl hands over at most 16 KiB per call, so this is the bound.
constexpr size_t kStreamHighWater = 1 << 20;
// How much of a streamed request body is fetched ahead of curl. The feeder
// is woken again once curl has sent half of it.
constexpr size_t kUploadAhead = 1 << 16;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Errors name the URL without its query or credentials: pre-signed upload
// URLs carry their signature in the query.
std::string url_for_messages(const std::string& url) {
  std::string_view u(url);
  if (const size_t cut = u.find_first_of("?#"); cut != std::string_view::npos) u = u.substr(0, cut);
  const size_t scheme_end = u.find("://");
  if (scheme_end != std::string_view::npos) {
    const size_t host_start = scheme_end + 3;
    const size_t path_start = u.find('/', host_start);
    const std::string_view authority =
        u.substr(host_start, path_start == std::string_view::npos ? u.npos : path_start - host_start);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      return std::string(u.substr(0, host_start)) + std::string(u.substr(host_start + at + 1));
    }
  }
  return std::string(u);
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The "user:password@" of a proxy setting as it is written, if it has one:
// what comes before its last "@", after the scheme's "://" when there is
// one. Taken from the text, not from a parse, since the settings that fail
// are the ones an error quotes.
std::optional<std::string> setting_userinfo(std::string_view setting) {
  const size_t at = setting.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const size_t scheme_end = setting.find("://");
  const size_t start = scheme_end == std::string_view::npos || scheme_end > at ? 0 : scheme_end + 3;
  if (at == start) return std::nullopt;
  return std::string(setting.substr(start, at - start + 1));
}

// `text` without any of `hidden` (userinfo texts, "@" included) and without
// the user name and password of any URL it quotes: "http://u:pw@host/"
// reads "http://host/". The first catches what no URL scan would, such as a
// password with a blank in it.
std::string without_userinfo(std::string text, const std::vector<std::string>& hidden) {
  for (const auto& h : hidden) {
    for (size_t at = text.find(h); at != std::string::npos; at = text.find(h, at)) text.erase(at, h.size());
  }
  for (size_t p = text.find("://"); p != std::string::npos; p = text.find("://", p)) {
    const size_t host = p + 3;
    // The authority ends at its path, query or fragment, or where the text
    // quoting the URL goes on.
    size_t end = text.find_first_of("/?#'\"<> \t\r\n", host);
    if (end == std::string::npos) end = text.size();
    if (const size_t at = text.rfind('@', end - 1); at != std::string::npos && at >= host && end > host) {
      text.erase(host, at + 1 - host);
    }
    p = host;
  }
  return text;
}

// curl cuts its error text at CURL_ERROR_SIZE - 1 bytes, which may fall
// inside a userinfo it quotes: neither the whole of it nor a URL's "@" is
// then left to find, so the start of one where the text was cut goes too.
std::string curl_error_text(const char* errbuf, const std::vector<std::string>& hidden) {
  std::string text(errbuf);
  if (text.size() + 1 < CURL_ERROR_SIZE) return text;
  for (const auto& h : hidden) {
    for (size_t n = std::min(text.size(), h.size() - 1); n > 0; --n) {
      if (std::string_view(text).ends_with(std::string_view(h).substr(0, n))) {
        text.resize(text.size() - n);
        break;
      }
    }
  }
  return text;
}

// What ran short when a descriptor could not be had, or 0 for another
// failure.
int shortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM ? err : 0; }

// curl looks a name up on a thread of its own, reached through a socket
// pair; without descriptors for the pair all it says is that the thread
// "failed to start". Whether a pair can be had now tells the shortage.
int lookup_shortage() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return shortage(errno);
  ::close(pair[0]);
  ::close(pair[1]);
  return 0;
}

}  // namespace

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

ClientConfig ClientConfig::from_environment() {
  ClientConfig c;
  c.proxy = ProxyEnv::from_environment();
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr) c.ca_file = f;
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr) c.ca_path = d;
  return c;
}

namespace detail {

// One request, shared by the coroutine that awaits it and the worker.
class Transfer {
 public:
  // Set before the transfer is submitted, then only read.
  Client::Worker* worker = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string context;  // "POST http://host/path", the prefix of every error
  std::string body;     // what CURLOPT_POSTFIELDS points into
  std::optional<Request::Stream> stream;
  std::optional<uint64_t> max_body;
  bool streaming = false;
  // What no error text may show: the proxy's user name and password.
  std::vector<std::string> hidden;
  char errbuf[CURL_ERROR_SIZE] = {};
  // The shortage that kept curl from opening a socket (it does not say):
  // only the worker touches it, from its callbacks and in finish().
  int socket_errno = 0;
  // What TLS peers (server or proxy) are verified against; null for a
  // transfer that makes no TLS connection.
  TrustStore trust;

  // Only the awaiting coroutine touches these.
  uint64_t supplied = 0;
  asio::execution_context* registered_in = nullptr;

  // Everything below is guarded by `mu`; a change that the coroutine may be
  // waiting for wakes `waiters`.
  std::mutex mu;
  rt::detail::WaitList waiters;
  bool finished = false;  // out of the multi handle for good
  std::optional<Error> error;
  uint16_t status = 0;
  bool headers_done = false;
  std::vector<Header> headers;
  std::string received;  // the body, or its unread part when streaming
  uint64_t received_total = 0;
  bool recv_paused = false;
  // The body's chunks fetched ahead of curl, so that curl rarely waits
  // for the coroutine: each goes out as it came (one read callback returns
  // at most one chunk).
  std::deque<std::string> pieces;
  size_t piece_pos = 0;  // into pieces.front()
  size_t queued = 0;     // unsent bytes in `pieces`
  bool upload_eof = false;
  bool upload_wanted = false;  // curl is paused waiting for the next chunk
  bool send_paused = false;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }

  // The error `cause` makes of this transfer, naming it first.
  Error error_for(std::string cause) const { return Error{context + ": " + without_userinfo(std::move(cause), hidden)}; }

  // Under `mu`: something the coroutine has to act on beyond `ready`.
  bool needs_body_locked() const { return stream && !upload_eof && queued < kUploadAhead && !error && !finished; }

  void wake_locked(rt::detail::Wakeups& wake) { wake.add_all(waiters); }
};

// Transfers whose coroutines wait on a given execution context. Once that
// context shuts down (its io_context being destroyed, say at exit) nothing
// may be posted to it, yet the client would go on waking whoever waits on a
// transfer still in flight. So the waiters are dropped here, while the
// context can still take the destruction of their handlers (which tears the
// coroutines down and with them aborts the transfers), and the client then
// finds nobody to wake. Wakes are posted with the transfer's lock held, so
// none can be on its way once this has emptied the lists.
class TransferRegistry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit TransferRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<Transfer>& t) {
    std::lock_guard lk(mu_);
    if (transfers_.size() >= prune_at_) {
      std::erase_if(transfers_, [](const std::weak_ptr<Transfer>& w) { return w.expired(); });
      prune_at_ = std::max<size_t>(64, transfers_.size() * 2);
    }
    transfers_.push_back(t);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Transfer>> all;
    {
      std::lock_guard lk(mu_);
      all.swap(transfers_);
    }
    for (const auto& w : all) {
      const auto t = w.lock();
      if (!t) continue;
      std::vector<std::unique_ptr<rt::detail::Completion>> dropped;
      {
        std::lock_guard lk(t->mu);
        while (auto n = t->waiters.pop_front()) {
          if (n->completion) dropped.push_back(std::move(n->completion));
        }
      }
      // `dropped` goes out of scope without the lock: the coroutines it
      // destroys take it to abort their transfers.
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Transfer>> transfers_;
  size_t prune_at_ = 64;
};

}  // namespace detail

using detail::Transfer;

// Drives every transfer on one curl multi handle through curl's socket
// interface, on a strand of an io_context: the program's own runtime (so a
// request is sent and its answer read on the thread that asked for it, with
// no hand-off to another thread and back), or an io_context of its own run by
// a thread of its own.
//
// curl's sockets are watched in an epoll set of our own, level-triggered,
// whose descriptor the io_context watches. Asio watches descriptors
// edge-triggered and does not look at readiness it saw while nobody waited,
// while curl may leave bytes unread in a socket: the level-triggered set keeps
// reporting such a socket until curl has taken them.
class Client::Worker {
 public:
  Worker(ClientConfig config, std::optional<asio::any_io_executor> host);
  ~Worker();

  // `spent`: what connecting took before the transfer (the wait for the
  // trusted certificates), off its limits.
  Result<std::shared_ptr<Transfer>, Error> prepare(Request&& req, std::optional<uint64_t> max_body,
                                                   bool streaming, TrustStore trust, std::chrono::milliseconds spent);

  bool submit(const std::shared_ptr<Transfer>& t) { return enqueue({Command::Add, t, {}}, true); }
  void abort(const std::shared_ptr<Transfer>& t, std::string why) {
    enqueue({Command::Abort, t, std::move(why)});
  }
  void unpause(const std::shared_ptr<Transfer>& t) { enqueue({Command::Unpause, t, {}}); }

 private:
  struct Command {
    enum Kind { Add, Abort, Unpause } kind;
    std::shared_ptr<Transfer> transfer;
    std::string why;
  };
  class Engine;

  // `at_once`: run here and now when the caller is on the client's
  // executor and its strand is free, instead of queueing; only for callers
  // that hold no lock a curl callback could take.
  bool enqueue(Command c, bool at_once = false);

  static size_t on_header(char* data, size_t size, size_t n, void* user);
  static size_t on_write(char* data, size_t size, size_t n, void* user);
  static size_t on_read(char* data, size_t size, size_t n, void* user);
  static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address);
  static CURLcode on_ssl_ctx(CURL* easy, void* ssl_ctx, void* user);

  const ClientConfig config_;
  // Only with no host: the io_context and the thread that runs it.
  std::unique_ptr<asio::io_context> own_context_;
  std::thread thread_;
  // Shared with the handlers it has queued, which may outlive the Worker on
  // a host that runs them after it is gone.
  std::shared_ptr<Engine> engine_;

  std::mutex mu_;  // orders posts against the shutdown
  bool stopping_ = false;
};

// Everything here runs on `strand`, curl's callbacks included.
class Client::Worker::Engine : public std::enable_shared_from_this<Engine> {
 public:
  explicit Engine(asio::any_io_executor ex)
      : strand(asio::make_strand(std::move(ex))), timer_(strand), watch_(strand) {
    global_init();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) throw std::runtime_error("no curl multi handle (out of memory)");
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      curl_multi_cleanup(multi_);
      throw std::runtime_error("no epoll set: " + text::os_error(err));
    }
    epoll_fd_ = fd;
    // A client that could not start is made again by a later request: what
    // this one got is given back.
    try {
      watch_.assign(fd);
    } catch (...) {
      ::close(fd);
      curl_multi_cleanup(multi_);
      throw;
    }
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  ~Engine() {
    // Closing cached connections may still call on_socket, which then finds
    // the set gone.
    closed_ = true;
    curl_multi_cleanup(multi_);
  }

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Called once, on the strand, before anything is queued.
  void start() { arm(); }

  void apply(Command& c);

  // Leaves whoever still waits waiting: at shutdown the executors they would
  // be resumed on may already be gone.
  void stop() {
    if (closed_) return;
    closed_ = true;
    for (auto& [raw, t] : active_) curl_multi_remove_handle(multi_, t->easy);
    active_.clear();
    timer_.cancel();
    boost::system::error_code ignored;
    watch_.close(ignored);  // the epoll set with it
  }

  asio::strand<asio::any_io_executor> strand;

 private:
  void finish(const std::shared_ptr<Transfer>& t, CURLcode rc, std::optional<std::string> why);

  // One wait on the epoll set is outstanding at all times, so that any
  // readiness arising from here on completes it.
  void arm() {
    if (armed_ || closed_) return;
    armed_ = true;
    watch_.async_wait(asio::posix::stream_descriptor::wait_read,
                      [self = shared_from_this()](const boost::system::error_code& ec) {
                        self->armed_ = false;
                        if (ec || self->closed_) return;
                        self->arm();
                        self->drain();
                      });
  }

  // Hands what the set reports to curl. A socket still ready afterwards
  // (curl may stop reading before it is empty) is reported again, so the set
  // is looked at again until it reports nothing.
  void drain() {
    if (closed_) return;
    epoll_event events[32];
    const int n = ::epoll_wait(epoll_fd_, events, 32, 0);
    for (int i = 0; i < n && !closed_; ++i) {
      int mask = 0;
      if (events[i].events & EPOLLIN) mask |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
      if (events[i].events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
      act(events[i].data.fd, mask);
    }
    if (n > 0 && !closed_) asio::post(strand, [self = shared_from_this()] { self->drain(); });
  }

  void act(curl_socket_t s, int mask) {
    int running = 0;
    curl_multi_socket_action(multi_, s, mask, &running);
    collect_done();
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
      const CURLcode rc = m->data.result;
      auto it = active_.find(raw);
      if (it == active_.end()) continue;
      auto t = std::move(it->second);
      active_.erase(it);
      curl_multi_remove_handle(multi_, t->easy);
      finish(t, rc, std::nullopt);
    }
  }

  static int on_socket(CURL*, curl_socket_t s, int what, void* user, void* known) {
    auto* self = static_cast<Engine*>(user);
    if (self->closed_) return 0;
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(self->epoll_fd_, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
    ev.data.fd = s;
    if (known != nullptr && ::epoll_ctl(self->epoll_fd_, EPOLL_CTL_MOD, s, &ev) == 0) return 0;
    // New to curl, or a descriptor whose number curl reused after closing it
    // (closing dropped it from the set).
    if (::epoll_ctl(self->epoll_fd_, EPOLL_CTL_ADD, s, &ev) != 0 && errno == EEXIST) {
      ::epoll_ctl(self->epoll_fd_, EPOLL_CTL_MOD, s, &ev);
    }
    curl_multi_assign(self->multi_, s, self);
    return 0;
  }

  // Called from within curl, which must not be re-entered from here.
  static int on_timer(CURLM*, long ms, void* user) {
    auto* self = static_cast<Engine*>(user);
    if (self->closed_) return 0;
    ++self->timer_generation_;
    if (ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    const auto on_expiry = [self = self->shared_from_this(), gen = self->timer_generation_] {
      if (self->closed_ || gen != self->timer_generation_) return;
      self->act(CURL_SOCKET_TIMEOUT, 0);
    };
    if (ms == 0) {
      asio::post(self->strand, on_expiry);
    } else {
      self->timer_.expires_after(std::chrono::milliseconds(ms));
      self->timer_.async_wait([on_expiry](const boost::system::error_code& ec) {
        if (!ec) on_expiry();
      });
    }
    return 0;
  }

  CURLM* multi_ = nullptr;
  int epoll_fd_ = -1;  // owned by watch_
  asio::steady_timer timer_;
  asio::posix::stream_descriptor watch_;
  bool armed_ = false;
  bool closed_ = false;
  uint64_t timer_generation_ = 0;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;
};

Client::Worker::Worker(ClientConfig config, std::optional<asio::any_io_executor> host)
    : config_(std::move(config)) {
  if (!host) {
    own_context_ = std::make_unique<asio::io_context>(1);
    host = own_context_->get_executor();
  }
  engine_ = std::make_shared<Engine>(*host);
  asio::post(engine_->strand, [e = engine_] { e->start(); });
  if (own_context_) {
    thread_ = std::thread([ctx = own_context_.get()] {
      // Signals are for the threads that handle them.
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      ctx->run();  // until stop() has cancelled the last wait
    });
  }
}

Client::Worker::~Worker() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  if (own_context_) {
    asio::post(engine_->strand, [e = engine_] { e->stop(); });
    thread_.join();
    return;
  }
  // On a host: stop on its strand, and wait for that unless this is one of
  // its own threads or nothing runs it any more.
  const asio::any_io_executor inner = engine_->strand.get_inner_executor();
  const auto* io = inner.target<asio::io_context::executor_type>();
  if (engine_->strand.running_in_this_thread() ||
      (io != nullptr && (io->running_in_this_thread() || io->context().stopped()))) {
    engine_->stop();
    return;
  }
  std::promise<void> stopped;
  auto done = stopped.get_future();
  asio::post(engine_->strand, [e = engine_, &stopped] {
    e->stop();
    stopped.set_value();
  });
  done.wait();
}

bool Client::Worker::enqueue(Command c, bool at_once) {
  auto run = [e = engine_, c = std::move(c)]() mutable { e->apply(c); };
  {
    // Posting under the lock: the destructor's stop() is queued after every
    // command that got in.
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    if (!at_once) {
      asio::post(engine_->strand, std::move(run));
      return true;
    }
  }
  // On the program's runtime thread this sends a request before its
  // coroutine goes to wait for the answer. A command that runs after a
  // stop() finds the engine closed.
  asio::dispatch(engine_->strand, std::move(run));
  return true;
}

Result<std::shared_ptr<Transfer>, Error> Client::Worker::prepare(Request&& req,
                                                                 std::optional<uint64_t> max_body,
                                                                 bool streaming, TrustStore trust,
                                                                 std::chrono::milliseconds spent) {
  auto t = std::make_shared<Transfer>();
  t->worker = this;
  t->trust = std::move(trust);
  t->context = req.method + " " + url_for_messages(req.url);
  const auto fail = [&](std::string why) { return Err(t->error_for(std::move(why))); };

  const bool is_get = req.method == "GET";
  if (!is_get && req.method != "POST" && req.method != "PUT") return fail("unsupported method");
  if (is_get && (!req.body.empty() || req.body_stream)) return fail("a GET request carries no body");
  if (req.body_stream && !req.body_stream->next_chunk) return fail("body stream without a source");
  bool has_content_type = false;
  for (const auto& h : req.headers) {
    if (h.name.empty() || h.name.find(':') != std::string::npos || has_line_break(h.name) ||
        has_line_break(h.value)) {
      return fail("invalid header \"" + h.name + "\"");
    }
    if (iequals(h.name, "Content-Type")) has_content_type = true;
  }

  t->easy = curl_easy_init();
  if (t->easy == nullptr) return fail("could not create a curl handle");
  t->body = std::move(req.body);
  t->stream = std::move(req.body_stream);
  t->max_body = max_body;
  t->streaming = streaming;

  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  const long spent_ms = static_cast<long>(spent.count());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, kConnectTimeoutMs - spent_ms));
  curl_easy_setopt(
      e, CURLOPT_TIMEOUT_MS,
      std::max(1L, (req.timeout ? static_cast<long>(req.timeout->count()) : kDefaultTimeoutMs) - spent_ms));
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // A redirect is the caller's business; following it would also hand the
  // Authorization header to whatever host the Location names.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Proxies are decided here rather than by curl, which reads the
  // environment differently: "" means no proxy and no exceptions.
  const std::string proxy = proxy_for_url(config_.proxy, req.url);
  if (auto userinfo = setting_userinfo(proxy)) t->hidden.push_back(std::move(*userinfo));
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // curl reads its own bundle and directory as it connects, on the thread
  // that drives it (the runtime's, on which no file is read): it is given
  // none, and each TLS context gets the store read beforehand on the pool.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  if (t->trust) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
    if (curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Worker::on_ssl_ctx) != CURLE_OK) {
      return fail("this curl cannot be given the trusted certificates");
    }
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Worker::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Worker::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Worker::on_open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());

  if (is_get) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (t->stream) {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Worker::on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      // -1: length unknown, so curl frames the body in chunks.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       t->stream->length ? static_cast<curl_off_t>(*t->stream->length) : curl_off_t{-1});
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    }
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // An empty value removes a header curl would add: no waiting for
  // "100 Continue", and no form content type the caller did not ask for.
  std::vector<std::string> lines{"Expect:"};
  if (!is_get && !has_content_type) lines.emplace_back("Content-Type:");
  for (const auto& h : req.headers) {
    // "Name;" is curl's spelling of a header sent with an empty value.
    lines.push_back(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(t->header_list, line.c_str());
    if (next == nullptr) return fail("out of memory");
    t->header_list = next;
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  return t;
}

void Client::Worker::Engine::apply(Command& c) {
  if (closed_) return;
  const auto& t = c.transfer;
  switch (c.kind) {
    case Command::Add:
      if (const CURLMcode mc = curl_multi_add_handle(multi_, t->easy); mc != CURLM_OK) {
        finish(t, CURLE_OK, std::string("could not start: ") + curl_multi_strerror(mc));
        return;
      }
      active_.emplace(t.get(), t);
      // What the timeout of 0 that adding asked for would do, without the
      // trip through the queue (that one is then dropped as stale, or finds
      // nothing due).
      act(CURL_SOCKET_TIMEOUT, 0);
      return;
    case Command::Abort: {
      auto it = active_.find(t.get());
      if (it == active_.end()) return;  // already over
      active_.erase(it);
      curl_multi_remove_handle(multi_, t->easy);
      finish(t, CURLE_OK, std::move(c.why));
      return;
    }
    case Command::Unpause: {
      if (!active_.contains(t.get())) return;
      int bits = 0;
      {
        std::lock_guard lk(t->mu);
        if (t->recv_paused) bits |= CURLPAUSE_RECV;
        if (t->send_paused) bits |= CURLPAUSE_SEND;
      }
      // May run the callbacks at once; they take the lock themselves.
      curl_easy_pause(t->easy, bits);
      return;
    }
  }
}

void Client::Worker::Engine::finish(const std::shared_ptr<Transfer>& t, CURLcode rc,
                                    std::optional<std::string> why) {
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  std::lock_guard lk(t->mu);
  rt::detail::Wakeups wake;  // posts before the lock is released; see TransferRegistry
  if (t->finished) return;
  t->finished = true;
  if (!t->error) {
    if (why) {
      t->error = t->error_for(std::move(*why));
    } else if (rc != CURLE_OK) {
      std::string m = curl_easy_strerror(rc);
      if (t->errbuf[0] != '\0') m += " (" + curl_error_text(t->errbuf, t->hidden) + ")";
      // curl's own text does not say why, and running out of descriptors
      // is something an operator has to be told.
      if (t->socket_errno != 0) {
        m += "; cannot open a socket: " + text::os_error(t->socket_errno);
      } else if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
        if (const int err = lookup_shortage(); err != 0) m += "; cannot start a name lookup: " + text::os_error(err);
      }
      t->error = t->error_for(std::move(m));
    } else if (!t->headers_done) {
      if (code <= 0) t->error = t->error_for("no response");
      t->status = static_cast<uint16_t>(code);
      t->headers_done = true;
    }
  }
  t->wake_locked(wake);
}

size_t Client::Worker::on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  std::lock_guard lk(t->mu);
  rt::detail::Wakeups wake;         // posts before the lock is released; see TransferRegistry
  if (t->headers_done) return len;  // trailers
  if (line.starts_with("HTTP/")) {
    // A new status line: anything before it was an interim (1xx) response.
    t->headers.clear();
    t->status = 0;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      unsigned v = 0;
      for (char c : line.substr(sp + 1, 3))
        v = v * 10 + static_cast<unsigned>(c >= '0' && c <= '9' ? c - '0' : 0);
      t->status = static_cast<uint16_t>(v);
    }
  } else if (line.empty()) {
    if (t->status >= 200) {
      t->headers_done = true;
      if (t->streaming) t->wake_locked(wake);
    }
  } else if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
    t->headers.back().value += ' ';
    t->headers.back().value += trim(line);
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->headers.push_back(
        Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return len;
}

size_t Client::Worker::on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::lock_guard lk(t->mu);
  rt::detail::Wakeups wake;  // posts before the lock is released; see TransferRegistry
  if (t->max_body && t->received_total + len > *t->max_body) {
    t->error = t->error_for("response body larger than " + std::to_string(*t->max_body) + " bytes");
    return 0;  // fails the transfer
  }
  if (t->streaming && t->received.size() >= kStreamHighWater) {
    // curl keeps this data and offers it again once unpaused.
    t->recv_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->received.append(data, len);
  t->received_total += len;
  if (t->streaming) t->wake_locked(wake);
  return len;
}

curl_socket_t Client::Worker::on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  // Close-on-exec, unlike curl's own: a command started meanwhile must not
  // hold the gateway's connection open.
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) {
    // Only a shortage is worth naming: another address may still be tried,
    // and a family this machine lacks is no news.
    if (const int err = shortage(errno); err != 0) t->socket_errno = err;
    return CURL_SOCKET_BAD;
  }
  return fd;
}

CURLcode Client::Worker::on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  use_trust_store(ctx, t->trust);
  // What curl sets on the store it makes of its own files: a certificate in
  // the store is an anchor, whether or not it is a root. On the context, so
  // that the shared store stays as it was read.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
  return CURLE_OK;
}

size_t Client::Worker::on_read(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t room = size * n;
  std::lock_guard lk(t->mu);
  rt::detail::Wakeups wake;  // posts before the lock is released; see TransferRegistry
  if (t->error) return CURL_READFUNC_ABORT;
  if (!t->pieces.empty()) {
    const std::string& piece = t->pieces.front();
    const size_t k = std::min(room, piece.size() - t->piece_pos);
    std::memcpy(data, piece.data() + t->piece_pos, k);
    t->piece_pos += k;
    if (t->piece_pos == piece.size()) {
      t->pieces.pop_front();
      t->piece_pos = 0;
    }
    const size_t before = t->queued;
    t->queued -= k;
    if (before >= kUploadAhead / 2 && t->queued < kUploadAhead / 2) t->wake_locked(wake);
    return k;
  }
  if (t->upload_eof) return 0;
  t->send_paused = true;
  if (!t->upload_wanted) {
    t->upload_wanted = true;
    t->wake_locked(wake);
  }
  return CURL_READFUNC_PAUSE;
}

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kCancelled = "request cancelled";

void abort_if_running(const std::shared_ptr<Transfer>& t) {
  bool over;
  {
    std::lock_guard lk(t->mu);
    over = t->finished;
  }
  if (!over) t->worker->abort(t, std::string(kCancelled));
}

}  // namespace

// Aborts the transfer when the coroutine leaves before it is over (an
// exception, or a cancelled coroutine being torn down). Not in the unnamed
// namespace: coroutines keep one in their frames, to which g++ 12 wrongly
// gives linkage (-Wsubobject-linkage).
class AbortUnlessFinished {
 public:
  explicit AbortUnlessFinished(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
  ~AbortUnlessFinished() {
    if (t_) abort_if_running(t_);
  }
  void release() { t_.reset(); }

 private:
  std::shared_ptr<Transfer> t_;
};

namespace {

// Parks the coroutine until the worker changes something `ready` or the body
// feeder care about. False when the wait itself was cancelled (by the token
// or through the operation's cancellation slot).
asio::awaitable<bool> wait_for_change(const std::shared_ptr<Transfer>& t, const rt::CancellationToken* cancel,
                                      const std::function<bool()>& ready) {
  auto node = std::make_shared<rt::detail::WaitNode>();
  auto wait = rt::detail::async_wait(
      std::shared_ptr<std::mutex>(t, &t->mu), t->waiters, node,
      // `finished` too: the transfer may end between the caller's look and
      // this wait, and its end wakes nobody twice.
      [&] { return ready() || t->finished || t->needs_body_locked(); }, asio::as_tuple(asio::use_awaitable));
  if (cancel == nullptr) {
    auto [ec] = co_await std::move(wait);
    co_return !ec;
  }
  auto race = rt::serialized(std::move(wait) || cancel->cancelled());
  auto r = co_await std::move(race);
  if (r.index() == 1) co_return false;
  co_return !std::get<0>(std::get<0>(r));
}

// The source's next chunk, or what it threw: `||` below only ends early on
// a success, so a throwing source must not count as a failure there.
struct Fetched {
  std::optional<std::string> chunk;
  std::exception_ptr thrown;
};

asio::awaitable<Fetched> next_chunk_caught(const std::shared_ptr<Transfer>& t) {
  Fetched f;
  try {
    f.chunk = co_await t->stream->next_chunk();
  } catch (...) {
    f.thrown = std::current_exception();
  }
  co_return f;
}

// Gets the next chunk of a streamed body and hands it to curl, or fails the
// transfer when the chunks do not add up to the declared length. False when
// the token fired first.
asio::awaitable<bool> feed_body(const std::shared_ptr<Transfer>& t, const rt::CancellationToken* cancel) {
  std::optional<std::string> chunk;
  if (cancel == nullptr) {
    chunk = co_await t->stream->next_chunk();
  } else {
    auto race = rt::serialized(next_chunk_caught(t) || cancel->cancelled());
    auto r = co_await std::move(race);
    if (r.index() == 1) co_return false;
    Fetched& got = std::get<0>(r);
    if (got.thrown) std::rethrow_exception(got.thrown);
    chunk = std::move(got.chunk);
  }
  const std::optional<uint64_t> length = t->stream->length;
  std::optional<std::string> problem;
  if (!chunk && t->stream->failure) problem = t->stream->failure();
  if (problem || !length) {
    // A failed source, or nothing to check against: the end of the source
    // ends the body.
  } else if (!chunk) {
    if (t->supplied != *length) {
      problem = "request body ended after " + std::to_string(t->supplied) + " of its " +
                std::to_string(*length) + " bytes";
    }
  } else if (chunk->size() > *length - t->supplied) {
    problem = "request body longer than its declared " + std::to_string(*length) + " bytes";
  }
  bool resume = false;
  {
    std::lock_guard lk(t->mu);
    if (problem) {
      // Also makes the read callback abort, should curl ask again first.
      if (!t->error) t->error = t->error_for(*problem);
    } else if (!chunk) {
      t->upload_eof = true;
    } else if (!chunk->empty()) {
      t->supplied += chunk->size();
      t->queued += chunk->size();
      t->pieces.push_back(std::move(*chunk));
    }
    // curl is only woken when it stopped for want of data, and only with
    // something new for it: more bytes, the end, or the failure.
    resume = t->upload_wanted && (problem || t->upload_eof || t->queued > 0);
    if (resume) {
      t->upload_wanted = false;
      t->send_paused = false;
    }
  }
  if (problem) {
    t->worker->abort(t, *problem);
  } else if (resume) {
    t->worker->unpause(t);
  }
  co_return true;
}

// Runs the coroutine's side of a transfer until `ready` holds (checked under
// the transfer's lock): keeps the request body fetched ahead of curl, and
// aborts the transfer when cancelled. Returns once `ready` or the transfer is
// over; in the cancelled case the transfer may still be on its way out.
asio::awaitable<void> drive(const std::shared_ptr<Transfer>& t, const rt::CancellationToken* cancel,
                            const std::function<bool()>& ready) {
  {
    const auto ex = co_await asio::this_coro::executor;
    asio::execution_context& ctx = asio::query(ex, asio::execution::context);
    if (t->registered_in != &ctx) {
      // The context's gate first: services shut down newest first, so the
      // registry drops its waiters while the gate still lets the drop (and
      // a wake that came first) through. Behind a closed gate a coroutine
      // is kept, not destroyed, and its transfer would run on.
      rt::detail::gate_of(ctx);
      asio::use_service<detail::TransferRegistry>(ctx).add(t);
      t->registered_in = &ctx;
    }
  }
  for (;;) {
    bool feed = false;
    {
      std::lock_guard lk(t->mu);
      if (ready() || t->finished) co_return;
      feed = t->needs_body_locked();
    }
    bool go_on;
    if (feed) {
      go_on = co_await feed_body(t, cancel);
    } else {
      go_on = co_await wait_for_change(t, cancel, ready);
    }
    if (!go_on) {
      std::lock_guard lk(t->mu);
      if (!t->finished && !t->error) t->error = t->error_for(std::string(kCancelled));
      t->worker->abort(t, std::string(kCancelled));
      co_return;
    }
  }
}

}  // namespace

namespace {

std::optional<asio::any_io_executor>& shared_client_host() {
  static std::optional<asio::any_io_executor> host;
  return host;
}

}  // namespace

void Client::host_shared_on(asio::any_io_executor host) { shared_client_host() = std::move(host); }

Client& Client::instance() {
  static Client client(ClientConfig::from_environment(), shared_client_host());
  return client;
}

Client::Client(ClientConfig config) : Client(std::move(config), std::nullopt) {}

Client::Client(ClientConfig config, std::optional<asio::any_io_executor> host)
    : config_(std::move(config)), host_(std::move(host)) {}

Client::~Client() = default;

Result<Client::Worker*, std::string> Client::worker() {
  std::lock_guard lk(mu_);
  if (!worker_) {
    try {
      worker_ = std::make_unique<Worker>(config_, host_);
    } catch (const std::system_error& e) {
      // A thread of its own that could not be started.
      return Err("the HTTP client could not start: " + text::os_error(e.code().value()));
    } catch (const boost::system::system_error& e) {
      // The reactor's own descriptors.
      const bool os = e.code().category() == boost::system::system_category();
      return Err("the HTTP client could not start: " + (os ? text::os_error(e.code().value()) : e.code().message()));
    } catch (const std::exception& e) {
      return Err("the HTTP client could not start: " + text::exception_text(e));
    }
  }
  return worker_.get();
}

namespace {

bool is_tls_url(std::string_view url) { return url.size() >= 8 && iequals(url.substr(0, 8), "https://"); }

std::chrono::milliseconds since(std::chrono::steady_clock::time_point then) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - then);
}

}  // namespace

asio::awaitable<Result<TrustStore, std::string>> Client::trust_for(const Request& req,
                                                                  const rt::CancellationToken* cancel) const {
  // Only a connection over TLS, to the server or to its proxy, needs it.
  if (!is_tls_url(req.url) && !is_tls_url(proxy_for_url(config_.proxy, req.url))) co_return TrustStore();
  auto sources = TrustSources::defaults(config_.ca_file, config_.ca_path);
  if (auto known = current_trust_store(sources)) co_return known;
  // The first read, under way: waiting for it is part of connecting.
  auto limit = std::chrono::milliseconds(kConnectTimeoutMs);
  if (req.timeout) limit = std::max(std::chrono::milliseconds(1), std::min(limit, *req.timeout));
  // A request without a token races one that never fires.
  const rt::CancellationToken never;
  const rt::CancellationToken& token = cancel != nullptr ? *cancel : never;
  auto reading = trust_store(std::move(sources));
  auto late = rt::sleep_for(limit);
  auto race = rt::serialized(std::move(reading) || std::move(late) || token.cancelled());
  auto r = co_await std::move(race);
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  if (r.index() == 2) co_return Err(std::string(kCancelled));
  co_return Err("the trusted certificates were not read within " + std::to_string(limit.count()) + " ms");
}

asio::awaitable<Result<Response, Error>> Client::send(Request req, const rt::CancellationToken* cancel,
                                                      std::optional<uint64_t> max_body) {
  auto worker = this->worker();
  if (!worker) co_return Err(Error{req.method + " " + url_for_messages(req.url) + ": " + worker.error()});
  const auto asked = std::chrono::steady_clock::now();
  auto trust = co_await trust_for(req, cancel);
  if (!trust) co_return Err(Error{req.method + " " + url_for_messages(req.url) + ": " + trust.error()});
  auto prepared = (*worker)->prepare(std::move(req), max_body, false, std::move(*trust), since(asked));
  if (!prepared) co_return Err(std::move(prepared).error());
  auto t = std::move(prepared).value();
  if (cancel != nullptr && cancel->is_cancelled()) co_return Err(t->error_for(std::string(kCancelled)));
  if (!(*worker)->submit(t)) co_return Err(t->error_for("the HTTP client has shut down"));
  AbortUnlessFinished guard(t);

  // Named, here and below: a lambda in the co_await's expression would be
  // kept in the coroutine's frame, to which g++ 12 wrongly gives linkage
  // (-Wsubobject-linkage).
  const std::function<bool()> finished = [&] { return t->finished; };
  co_await drive(t, cancel, finished);

  std::lock_guard lk(t->mu);
  if (t->error) co_return Err(*t->error);
  co_return Response{t->status, std::move(t->headers), std::move(t->received)};
}

asio::awaitable<Result<StreamingResponse, Error>> Client::open(Request req,
                                                               const rt::CancellationToken* cancel,
                                                               std::optional<uint64_t> max_body) {
  auto worker = this->worker();
  if (!worker) co_return Err(Error{req.method + " " + url_for_messages(req.url) + ": " + worker.error()});
  const auto asked = std::chrono::steady_clock::now();
  auto trust = co_await trust_for(req, cancel);
  if (!trust) co_return Err(Error{req.method + " " + url_for_messages(req.url) + ": " + trust.error()});
  auto prepared = (*worker)->prepare(std::move(req), max_body, true, std::move(*trust), since(asked));
  if (!prepared) co_return Err(std::move(prepared).error());
  auto t = std::move(prepared).value();
  if (cancel != nullptr && cancel->is_cancelled()) co_return Err(t->error_for(std::string(kCancelled)));
  if (!(*worker)->submit(t)) co_return Err(t->error_for("the HTTP client has shut down"));
  AbortUnlessFinished guard(t);

  const std::function<bool()> headers_come = [&] { return t->headers_done || t->error.has_value(); };
  co_await drive(t, cancel, headers_come);

  std::unique_lock lk(t->mu);
  if (t->error) co_return Err(*t->error);
  StreamingResponse r(t, cancel);
  r.status = t->status;
  r.headers = t->headers;  // no longer written once headers_done is set
  lk.unlock();
  guard.release();
  co_return r;
}

StreamingResponse::StreamingResponse(std::shared_ptr<detail::Transfer> t, const rt::CancellationToken* cancel)
    : transfer_(std::move(t)), cancel_(cancel) {}

StreamingResponse::StreamingResponse(StreamingResponse&&) noexcept = default;

StreamingResponse& StreamingResponse::operator=(StreamingResponse&& other) noexcept {
  if (this != &other) {
    if (transfer_) abort_if_running(transfer_);
    status = other.status;
    headers = std::move(other.headers);
    transfer_ = std::move(other.transfer_);
    cancel_ = other.cancel_;
  }
  return *this;
}

StreamingResponse::~StreamingResponse() {
  if (transfer_) abort_if_running(transfer_);
}

asio::awaitable<Result<std::optional<std::string>, Error>> StreamingResponse::next() {
  auto t = transfer_;
  if (!t) co_return std::optional<std::string>();
  const std::function<bool()> data_come = [&] { return !t->received.empty() || t->error.has_value(); };
  co_await drive(t, cancel_, data_come);

  std::unique_lock lk(t->mu);
  if (!t->received.empty()) {
    std::string chunk = std::move(t->received);
    t->received.clear();
    const bool resume = t->recv_paused;
    t->recv_paused = false;
    lk.unlock();
    if (resume) t->worker->unpause(t);
    co_return std::optional<std::string>(std::move(chunk));
  }
  if (t->error) co_return Err(*t->error);
  co_return std::optional<std::string>();
}

}  // namespace zorv::http
