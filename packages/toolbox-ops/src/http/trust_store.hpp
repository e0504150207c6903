#pragma once
// The certificates a TLS peer is verified against, read into memory on the
// blocking pool. OpenSSL's own default paths read the bundle file as a
// context is set up and the directory's hash-named files as a handshake
// looks an issuer up, on whichever thread connects: the runtime's, where a
// stalled file system must never be waited on. Here every file those paths
// could load is read at once, off that thread, and the store so made is
// shared by every connection until it is a minute old.
#include <openssl/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace zorv::http {

// Where trusted certificates come from.
struct TrustSources {
  std::string file;               // a PEM bundle
  std::vector<std::string> dirs;  // directories of hash-named PEM files

  // As OpenSSL's default verify paths: SSL_CERT_FILE, else its default
  // file; SSL_CERT_DIR (a ':'-separated list), else its default directory.
  // A non-empty `file` or `dir` given here takes the variable's place.
  static TrustSources defaults(const std::string& file = {}, const std::string& dir = {});
  auto operator<=>(const TrustSources&) const = default;
};

// Held by every SSL_CTX it was given to as well (X509_STORE_up_ref).
using TrustStore = std::shared_ptr<X509_STORE>;

// Reads now, blocking: the certificates and revocation lists of the bundle
// and of each file in the directories named as OpenSSL's hash look-up
// names them (8 hex digits, '.', then a number, or 'r' and a number for a
// revocation list). What cannot be read or parsed is passed over, as
// OpenSSL passes it over. Never null.
TrustStore read_trust_store(const TrustSources& sources);

// Stores read at most once per `max_age` for each set of sources.
class TrustCache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TrustCache(Clock::duration max_age = std::chrono::minutes(1)) : max_age_(max_age) {}

  // The store read for `sources` no longer than max_age before `now`, or
  // null.
  TrustStore fresh(const TrustSources& sources, Clock::time_point now) const;
  // That, or one read now (blocking) and kept.
  TrustStore get(const TrustSources& sources, Clock::time_point now);

  // What a connection made at `now` goes on with: the store last read,
  // however old, and whether this caller is to have it read again
  // (refresh()): once it is older than max_age, one caller at a time is
  // told so. No store when none was read yet.
  struct Lookup {
    TrustStore store;
    bool refresh = false;
  };
  Lookup lookup(const TrustSources& sources, Clock::time_point now);
  // Reads the store now (blocking) and keeps it, whatever its age.
  void refresh(const TrustSources& sources, Clock::time_point now);

 private:
  struct Entry {
    TrustStore store;
    Clock::time_point read_at;
    bool refreshing = false;
  };
  Clock::duration max_age_;
  mutable std::mutex mu_;
  std::map<TrustSources, Entry> stores_;
};

// The process's store for `sources`. The first is read on the blocking
// pool's at-once path (a thread that takes it now, else here) and awaited;
// later ones are read on the pool once the last is a minute old, while
// connections go on with that one, so that a file system that stalls the
// read holds no connection. Fails only when the first read could not be
// done (out of memory).
boost::asio::awaitable<Result<TrustStore, std::string>> trust_store(TrustSources sources);

// Makes `ctx` verify against `store` instead of the store it has.
void use_trust_store(SSL_CTX* ctx, const TrustStore& store);

}  // namespace zorv::http
