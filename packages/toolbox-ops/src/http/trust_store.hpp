#pragma once
// The certificates a TLS peer is verified against, read into memory on the
// blocking pool. OpenSSL's own default paths read the bundle file as a
// context is set up and the directory's hash-named files as a handshake
// looks an issuer up, on whichever thread connects: the runtime's, where a
// stalled file system must never be waited on. Here the files those paths
// could load are read off that thread, once at a time for each set of
// sources, and what was read is shared by every connection until it is a
// minute old.
#include <openssl/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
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
// and the bytes of each file in the directories named as OpenSSL's hash
// look-up names them (8 hex digits, '.', then a number, or 'r' and a
// number for a revocation list). The store answers a verification's
// look-up of a name from memory, as OpenSSL's directory look-up answers it
// from the files of that name's hash: those are parsed the first time
// their hash is asked for, so a read costs what it reads, however many
// certificates there are. What cannot be read or parsed is passed over, as
// OpenSSL passes it over. Never null.
TrustStore read_trust_store(const TrustSources& sources);

// Stores read at most once per `max_age` for each set of sources, each by
// one read at a time on the blocking pool, never on the caller's thread.
class TrustCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Reader = std::function<TrustStore(const TrustSources&)>;
  explicit TrustCache(Clock::duration max_age = std::chrono::minutes(1), Reader read = read_trust_store);

  // The store last read for `sources`, however old; null when none was read
  // yet. Once it is older than max_age at `now`, a read is started on the
  // pool (unless one is under way) while callers go on with this one; where
  // the pool can have no thread it is skipped, and a later call tries again.
  TrustStore current(const TrustSources& sources, Clock::time_point now);

  // That store; when none was read yet, the read under way for `sources`
  // (started on the pool now if there is none) awaited. Cancellable through
  // the awaiting operation's cancellation slot: the read goes on, for
  // whoever asks next. Fails when the read cannot get a thread or failed,
  // or the wait was cancelled.
  boost::asio::awaitable<Result<TrustStore, std::string>> get(TrustSources sources);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process's store for `sources` (TrustCache::get of one cache).
boost::asio::awaitable<Result<TrustStore, std::string>> trust_store(TrustSources sources);
// The same without waiting: null while the first read is under way.
TrustStore current_trust_store(const TrustSources& sources);

// Makes the connections `ctx` makes from now on verify peers against
// `store`, whatever the context's own store is or becomes.
void use_trust_store(SSL_CTX* ctx, const TrustStore& store);
// The same for one connection already made.
void use_trust_store(SSL* ssl, const TrustStore& store);

}  // namespace zorv::http
