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

#include <cstdlib>
#include <string_view>

#include "runtime/blocking.hpp"
#include "util/fd.hpp"

namespace zorv::http {
namespace {

// Bundles are a few hundred KiB; anything past this is no certificate file.
constexpr off_t kMaxFileBytes = 16 << 20;

std::optional<std::string> read_file(const std::string& path) {
  Fd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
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

// Every certificate and revocation list of a PEM file, as OpenSSL's file
// look-up loads a bundle: a file it cannot parse gives nothing.
void add_pem(X509_STORE* store, const std::string& path) {
  const auto bytes = read_file(path);
  if (!bytes || bytes->empty()) return;
  BIO* bio = BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size()));
  if (bio == nullptr) return;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr) return;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr) X509_STORE_add_cert(store, info->x509);
    if (info->crl != nullptr) X509_STORE_add_crl(store, info->crl);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
}

// The names OpenSSL's hash look-up tries: "1a2b3c4d.0", "1a2b3c4d.r0".
bool hash_named(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < 8; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  std::string_view n = name.substr(9);
  if (n.front() == 'r') n.remove_prefix(1);
  if (n.empty()) return false;
  for (const char c : n) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void add_dir(X509_STORE* store, const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if (hash_named(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& name : names) add_pem(store, dir + "/" + name);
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
  X509_STORE* raw = X509_STORE_new();
  if (raw == nullptr) throw std::bad_alloc();
  TrustStore store(raw, X509_STORE_free);
  if (!sources.file.empty()) add_pem(raw, sources.file);
  for (const auto& dir : sources.dirs) add_dir(raw, dir);
  // What was passed over leaves nothing behind for this thread's next call.
  ERR_clear_error();
  return store;
}

TrustStore TrustCache::fresh(const TrustSources& sources, Clock::time_point now) const {
  std::lock_guard lk(mu_);
  const auto it = stores_.find(sources);
  if (it == stores_.end() || now - it->second.read_at > max_age_) return nullptr;
  return it->second.store;
}

TrustStore TrustCache::get(const TrustSources& sources, Clock::time_point now) {
  if (auto known = fresh(sources, now)) return known;
  refresh(sources, now);
  return fresh(sources, now);
}

TrustCache::Lookup TrustCache::lookup(const TrustSources& sources, Clock::time_point now) {
  std::lock_guard lk(mu_);
  const auto it = stores_.find(sources);
  if (it == stores_.end()) return {};
  Entry& e = it->second;
  const bool due = now - e.read_at > max_age_ && !e.refreshing;
  if (due) e.refreshing = true;
  return {e.store, due};
}

void TrustCache::refresh(const TrustSources& sources, Clock::time_point now) {
  TrustStore store;
  try {
    store = read_trust_store(sources);
  } catch (...) {
    // Whoever comes next tries again.
    std::lock_guard lk(mu_);
    if (auto it = stores_.find(sources); it != stores_.end()) it->second.refreshing = false;
    throw;
  }
  std::lock_guard lk(mu_);
  stores_[sources] = Entry{std::move(store), now, false};
}

boost::asio::awaitable<Result<TrustStore, std::string>> trust_store(TrustSources sources) {
  auto found = shared_cache().lookup(sources, TrustCache::Clock::now());
  if (found.store) {
    if (found.refresh) {
      rt::detach_blocking([sources] { shared_cache().refresh(sources, TrustCache::Clock::now()); });
    }
    co_return found.store;
  }
  auto reading = rt::spawn_blocking_at_once(
      [sources = std::move(sources)] { return shared_cache().get(sources, TrustCache::Clock::now()); });
  auto got = co_await std::move(reading);
  if (!got.ok()) co_return Err("the trusted certificates could not be read: " + got.panic().describe());
  co_return std::move(got).value();
}

void use_trust_store(SSL_CTX* ctx, const TrustStore& store) {
  // The context takes a reference of its own, and gives it back when it goes.
  X509_STORE_up_ref(store.get());
  SSL_CTX_set_cert_store(ctx, store.get());
}

}  // namespace zorv::http
