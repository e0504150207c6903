#include "http/trust_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "runtime/blocking.hpp"
#include "runtime/wait_list.hpp"
#include "text/text.hpp"
#include "util/fd.hpp"

namespace zorv::http {

// What the cache holds for each set of sources, shared with the reads under
// way, which may outlive the cache.
struct TrustCache::State {
  // One read under way, and those waiting for it.
  struct Flight {
    std::mutex mu;
    rt::detail::WaitList waiters;
    std::optional<Result<TrustStore, std::string>> outcome;
  };
  struct Entry {
    TrustStore store;
    // When the read that made `store` was asked for: it saw nothing older.
    Clock::time_point read_at{};
    std::shared_ptr<Flight> flight;
  };

  State(Clock::duration age, Reader reader) : max_age(age), read(std::move(reader)) {}

  const Clock::duration max_age;
  const Reader read;
  std::mutex mu;
  std::map<TrustSources, Entry> entries;
};

namespace {

constexpr std::string_view kCannotRead = "the trusted certificates could not be read: ";

// Bundles are a few hundred KiB; anything past this is no certificate file.
constexpr off_t kMaxFileBytes = 16 << 20;

// `name` under `dir` (a descriptor, or AT_FDCWD), followed through links.
std::optional<std::string> read_file(int dir, const char* name) {
  Fd fd(retry_eintr([&] { return ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) {
    return std::nullopt;
  }
  std::string bytes;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > static_cast<size_t>(kMaxFileBytes)) return std::nullopt;
  }
  return bytes;
}

// Every certificate and revocation list of a PEM text, as OpenSSL's file
// look-up loads a bundle: a text it cannot parse gives nothing. Each is
// handed over, owned.
template <class OnCert, class OnCrl>
void parse_pem(const std::string& bytes, OnCert on_cert, OnCrl on_crl) {
  if (bytes.empty()) return;
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  if (bio == nullptr) return;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr) return;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr) on_cert(std::exchange(info->x509, nullptr));
    if (info->crl != nullptr) on_crl(std::exchange(info->crl, nullptr));
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
}

// The hash of the names OpenSSL's hash look-up tries: "1a2b3c4d.0",
// "1a2b3c4d.r0".
std::optional<unsigned long> hash_of_name(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return std::nullopt;
  unsigned long hash = 0;
  for (size_t i = 0; i < 8; ++i) {
    const char c = name[i];
    if (c >= '0' && c <= '9') {
      hash = hash << 4 | static_cast<unsigned long>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      hash = hash << 4 | static_cast<unsigned long>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  std::string_view n = name.substr(9);
  if (n.front() == 'r') n.remove_prefix(1);
  if (n.empty()) return std::nullopt;
  for (const char c : n) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return hash;
}

using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using CrlPtr = std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)>;

// Adds to `store` what X509_STORE_add_cert and X509_STORE_add_crl, called
// for each of `certs` and `crls`, would add: each the store does not hold
// yet, once. Those calls sort the store's objects again at every addition
// (OpenSSL 3.0), so a file of thousands of certificates, added in the middle
// of a handshake, would hold its thread for minutes. Here the store is
// searched as it stands and sorted again once, when next searched.
void add_all(X509_STORE* store, const std::vector<CertPtr>& certs, const std::vector<CrlPtr>& crls) {
  using ObjectPtr = std::unique_ptr<X509_OBJECT, decltype(&X509_OBJECT_free)>;
  std::vector<ObjectPtr> objects;
  // Those seen already, by their encoding: what the store counts as the same.
  std::set<std::string> seen;
  auto once = [&seen](auto* item, auto encode) {
    unsigned char* der = nullptr;
    const int n = encode(item, &der);
    if (n <= 0) return false;
    const bool fresh = seen.emplace(reinterpret_cast<const char*>(der), static_cast<size_t>(n)).second;
    OPENSSL_free(der);
    return fresh;
  };
  for (const auto& cert : certs) {
    if (!once(cert.get(), [](X509* x, unsigned char** der) { return i2d_X509(x, der); })) continue;
    ObjectPtr obj(X509_OBJECT_new(), X509_OBJECT_free);
    if (obj && X509_OBJECT_set1_X509(obj.get(), cert.get()) == 1) objects.push_back(std::move(obj));
  }
  for (const auto& crl : crls) {
    if (!once(crl.get(), [](X509_CRL* c, unsigned char** der) { return i2d_X509_CRL(c, der); })) continue;
    ObjectPtr obj(X509_OBJECT_new(), X509_OBJECT_free);
    if (obj && X509_OBJECT_set1_X509_CRL(obj.get(), crl.get()) == 1) objects.push_back(std::move(obj));
  }
  if (X509_STORE_lock(store) != 1) return;
  STACK_OF(X509_OBJECT)* held = X509_STORE_get0_objects(store);
  // All searched before any is pushed: a push leaves the objects unsorted.
  std::erase_if(objects,
                [held](const ObjectPtr& obj) { return X509_OBJECT_retrieve_match(held, obj.get()) != nullptr; });
  for (auto& obj : objects) {
    if (sk_X509_OBJECT_push(held, obj.get()) > 0) (void)obj.release();
  }
  X509_STORE_unlock(store);
}

// What was read, by the hash OpenSSL's look-up finds it under: the subject
// name's for a certificate, the issuer's for a revocation list, the file
// name's for a file. Nothing goes into a store before its hash is asked
// for: OpenSSL 3.0's store sorts its objects again at every addition, so a
// store filled with every certificate read costs the square of their
// number.
class TrustIndex {
 public:
  void add_file(unsigned long hash, std::string bytes) { slots_[hash].files.push_back(std::move(bytes)); }

  void add_bundle(const std::string& bytes) {
    parse_pem(
        bytes,
        [this](X509* x) {
          CertPtr cert(x, X509_free);
          int ok = 0;
          const unsigned long hash = X509_NAME_hash_ex(X509_get_subject_name(x), nullptr, nullptr, &ok);
          if (ok) slots_[hash].certs.push_back(std::move(cert));
        },
        [this](X509_CRL* c) {
          CrlPtr crl(c, X509_CRL_free);
          int ok = 0;
          const unsigned long hash = X509_NAME_hash_ex(X509_CRL_get_issuer(c), nullptr, nullptr, &ok);
          if (ok) slots_[hash].crls.push_back(std::move(crl));
        });
  }

  // Puts into `store` what was read under `hash`, the first time it is
  // asked for; false when nothing was.
  bool load(X509_STORE* store, unsigned long hash) {
    std::lock_guard lk(mu_);
    const auto it = slots_.find(hash);
    if (it == slots_.end()) return false;
    Slot& slot = it->second;
    if (slot.loaded) return true;
    // A file that does not parse leaves its errors on this thread, in the
    // middle of someone's handshake: they go, and only they.
    ERR_set_mark();
    for (const auto& bytes : slot.files) {
      parse_pem(
          bytes, [&slot](X509* x) { slot.certs.emplace_back(x, X509_free); },
          [&slot](X509_CRL* c) { slot.crls.emplace_back(c, X509_CRL_free); });
    }
    add_all(store, slot.certs, slot.crls);
    ERR_pop_to_mark();
    // The store holds them now.
    slot = Slot{};
    slot.loaded = true;
    return true;
  }

 private:
  struct Slot {
    std::vector<CertPtr> certs;
    std::vector<CrlPtr> crls;
    std::vector<std::string> files;
    bool loaded = false;
  };
  std::mutex mu_;
  std::unordered_map<unsigned long, Slot> slots_;
};

// Answers a look-up of `name` as OpenSSL's directory look-up does: what is
// filed under the name's hash is added to the store, and `ret` is given the
// match the store now holds, borrowed (the caller takes its own reference).
int index_get_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509 && type != X509_LU_CRL) return 0;
  auto* index = static_cast<TrustIndex*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (index == nullptr || store == nullptr) return 0;
  int ok = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  if (!ok || !index->load(store, hash)) return 0;
  if (X509_STORE_lock(store) != 1) return 0;
  bool found = false;
  if (X509_OBJECT* match = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name)) {
    if (type == X509_LU_X509) {
      X509* cert = X509_OBJECT_get0_X509(match);
      found = X509_OBJECT_set1_X509(ret, cert) == 1;
      if (found) X509_free(cert);
    } else {
      X509_CRL* crl = X509_OBJECT_get0_X509_CRL(match);
      found = X509_OBJECT_set1_X509_CRL(ret, crl) == 1;
      if (found) X509_CRL_free(crl);
    }
  }
  X509_STORE_unlock(store);
  return found ? 1 : 0;
}

void index_free(X509_LOOKUP* lookup) { delete static_cast<TrustIndex*>(X509_LOOKUP_get_method_data(lookup)); }

// Made once, for the process: every store's look-up points at it.
X509_LOOKUP_METHOD* index_method() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("in-memory trust index");
    if (m != nullptr && (X509_LOOKUP_meth_set_get_by_subject(m, &index_get_by_subject) != 1 ||
                         X509_LOOKUP_meth_set_free(m, &index_free) != 1)) {
      X509_LOOKUP_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

void add_dir(TrustIndex& index, const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::pair<std::string, unsigned long>> names;
  while (const dirent* e = ::readdir(d)) {
    if (auto hash = hash_of_name(e->d_name)) names.emplace_back(e->d_name, *hash);
  }
  // Whatever order the directory lists them in, a hash's files go into a
  // store in one order.
  std::sort(names.begin(), names.end());
  for (const auto& [name, hash] : names) {
    if (auto bytes = read_file(::dirfd(d), name.c_str()); bytes && !bytes->empty()) {
      index.add_file(hash, std::move(*bytes));
    }
  }
  ::closedir(d);
}

using Flight = TrustCache::State::Flight;
using Outcome = Result<TrustStore, std::string>;

// Ends `flight`, the read of `sources` asked for at `asked_at`: its store
// replaces the one kept, and whoever waits for it hears.
void finish_read(TrustCache::State& state, const TrustSources& sources, const std::shared_ptr<Flight>& flight,
                 TrustCache::Clock::time_point asked_at, Outcome outcome) {
  TrustStore replaced;
  {
    std::lock_guard lk(state.mu);
    const auto it = state.entries.find(sources);
    if (it != state.entries.end() && it->second.flight == flight) {
      TrustCache::State::Entry& e = it->second;
      e.flight.reset();
      if (outcome.ok()) {
        replaced = std::exchange(e.store, *outcome);
        e.read_at = asked_at;
      }
    }
  }
  rt::detail::Wakeups wake;
  std::lock_guard lk(flight->mu);
  flight->outcome.emplace(std::move(outcome));
  wake.add_all(flight->waiters);
}

// Has `flight` read on the pool; where the pool can have no thread, it ends
// failed at once: the read is never done here.
void start_read(const std::shared_ptr<TrustCache::State>& state, const TrustSources& sources,
                const std::shared_ptr<Flight>& flight, TrustCache::Clock::time_point asked_at) {
  auto refused = rt::try_detach_blocking(
      [state, sources, flight, asked_at] {
        std::optional<Outcome> outcome;
        try {
          TrustStore store = state->read(sources);
          if (store) {
            outcome.emplace(std::move(store));
          } else {
            outcome.emplace(Err(std::string(kCannotRead) + "no store was made"));
          }
        } catch (const std::exception& e) {
          outcome.emplace(Err(std::string(kCannotRead) + text::exception_text(e)));
        } catch (...) {
          outcome.emplace(Err(std::string(kCannotRead) + "unknown failure"));
        }
        finish_read(*state, sources, flight, asked_at, std::move(*outcome));
      });
  if (refused) finish_read(*state, sources, flight, asked_at, Err(std::string(kCannotRead) + refused->describe()));
}

TrustCache& shared_cache() {
  static TrustCache cache;
  return cache;
}

}  // namespace

TrustSources TrustSources::defaults(const std::string& file, const std::string& dir) {
  TrustSources s;
  if (!file.empty()) {
    s.file = file;
  } else if (const char* f = std::getenv(X509_get_default_cert_file_env()); f != nullptr) {
    s.file = f;
  } else {
    s.file = X509_get_default_cert_file();
  }
  std::string dirs = dir;
  if (dirs.empty()) {
    const char* d = std::getenv(X509_get_default_cert_dir_env());
    dirs = d != nullptr ? d : X509_get_default_cert_dir();
  }
  // As OpenSSL splits the list: empty entries and repeats are passed over.
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string one = dirs.substr(start, end - start);
    bool seen = false;
    for (const auto& known : s.dirs) seen = seen || known == one;
    if (!one.empty() && !seen) s.dirs.push_back(std::move(one));
    start = end + 1;
  }
  return s;
}

TrustStore read_trust_store(const TrustSources& sources) {
  auto index = std::make_unique<TrustIndex>();
  if (!sources.file.empty()) {
    if (auto bytes = read_file(AT_FDCWD, sources.file.c_str())) index->add_bundle(*bytes);
  }
  for (const auto& dir : sources.dirs) add_dir(*index, dir);
  // What was passed over leaves nothing behind for this thread's next call.
  ERR_clear_error();

  X509_STORE* raw = X509_STORE_new();
  if (raw == nullptr) throw std::bad_alloc();
  TrustStore store(raw, X509_STORE_free);
  X509_LOOKUP_METHOD* method = index_method();
  X509_LOOKUP* lookup = method != nullptr ? X509_STORE_add_lookup(raw, method) : nullptr;
  if (lookup == nullptr || X509_LOOKUP_set_method_data(lookup, index.get()) != 1) {
    ERR_clear_error();
    throw std::bad_alloc();
  }
  // The look-up owns it from here (index_free).
  (void)index.release();
  return store;
}

TrustCache::TrustCache(Clock::duration max_age, Reader read)
    : state_(std::make_shared<State>(max_age, std::move(read))) {}

TrustStore TrustCache::current(const TrustSources& sources, Clock::time_point now) {
  TrustStore store;
  std::shared_ptr<Flight> refresh;
  {
    std::lock_guard lk(state_->mu);
    const auto it = state_->entries.find(sources);
    if (it == state_->entries.end() || !it->second.store) return nullptr;
    State::Entry& e = it->second;
    store = e.store;
    if (now - e.read_at > state_->max_age && !e.flight) refresh = e.flight = std::make_shared<Flight>();
  }
  // Nobody waits for it: connections go on with the store in hand.
  if (refresh) start_read(state_, sources, refresh, now);
  return store;
}

boost::asio::awaitable<Result<TrustStore, std::string>> TrustCache::get(TrustSources sources) {
  const auto now = Clock::now();
  if (auto known = current(sources, now)) co_return known;
  std::shared_ptr<Flight> flight;
  bool first = false;
  TrustStore known;
  {
    std::lock_guard lk(state_->mu);
    State::Entry& e = state_->entries[sources];
    known = e.store;
    if (!known && !e.flight) {
      e.flight = std::make_shared<Flight>();
      first = true;
    }
    flight = e.flight;
  }
  // Read in between.
  if (known) co_return known;
  if (first) start_read(state_, sources, flight, now);
  auto wait = rt::detail::async_wait(
      std::shared_ptr<std::mutex>(flight, &flight->mu), flight->waiters, std::make_shared<rt::detail::WaitNode>(),
      [f = flight.get()] { return f->outcome.has_value(); }, boost::asio::as_tuple(boost::asio::use_awaitable));
  auto [ec] = co_await std::move(wait);
  if (ec) co_return Err(std::string("the wait for the trusted certificates was cancelled"));
  std::lock_guard lk(flight->mu);
  co_return *flight->outcome;
}

boost::asio::awaitable<Result<TrustStore, std::string>> trust_store(TrustSources sources) {
  return shared_cache().get(std::move(sources));
}

TrustStore current_trust_store(const TrustSources& sources) {
  return shared_cache().current(sources, TrustCache::Clock::now());
}

void use_trust_store(SSL_CTX* ctx, const TrustStore& store) {
  // As the store a peer is verified against, not as the context's own
  // store: curl (7.88) sets that one up only after its context callback has
  // run, setting its flags on whatever store it finds there (this one,
  // shared with the gateway session) and keeping the first it set up for
  // its later connections, which then never see a store read again. The
  // context takes a reference of its own, and gives it back when it goes.
  // A connection copies the verify store when it is made: one made before
  // this call keeps what it had.
  SSL_CTX_set1_verify_cert_store(ctx, store.get());
}

void use_trust_store(SSL* ssl, const TrustStore& store) {
  // Also a reference of its own, given back when the connection goes.
  SSL_set1_verify_cert_store(ssl, store.get());
}

}  // namespace zorv::http
