#include "http/trust_store.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"
#include "runtime/strand.hpp"
#include "../test_support.hpp"

// A namespace of its own: the unity build puts this beside other tests.
namespace zorv::http::trust_store_test {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

bool sh(const std::string& cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0; }

std::unique_ptr<X509, decltype(&X509_free)> load_cert(const fsys::path& p) {
  FILE* f = std::fopen(p.c_str(), "r");
  X509* x = f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f != nullptr) std::fclose(f);
  return {x, X509_free};
}

// X509_V_OK, or why `leaf` is not trusted; -1 when it cannot be loaded.
int verify_error(X509_STORE* store, const fsys::path& leaf, unsigned long flags = 0) {
  auto cert = load_cert(leaf);
  if (!cert) return -1;
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert.get(), nullptr);
  if (flags != 0) X509_STORE_CTX_set_flags(ctx, flags);
  const int ok = X509_verify_cert(ctx);
  const int err = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  return err;
}

bool verifies(X509_STORE* store, const fsys::path& leaf) { return verify_error(store, leaf) == X509_V_OK; }

// OpenSSL's own look-ups of `bundle` (when it holds anything: OpenSSL
// refuses an empty one) and `dir`.
std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> reference_store(const fsys::path& bundle, const fsys::path& dir) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  const bool empty = !fsys::exists(bundle) || fsys::file_size(bundle) == 0;
  EXPECT_EQ(X509_STORE_load_locations(store.get(), empty ? nullptr : bundle.c_str(), dir.c_str()), 1);
  return store;
}

// The certificates and revocation lists a store holds now.
int objects_in(X509_STORE* store) {
  X509_STORE_lock(store);
  const int n = sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
  X509_STORE_unlock(store);
  return n;
}

// A self-signed certificate for /CN=`name`, in PEM: made in-process, where
// the openssl command takes a process start for each.
std::string self_signed_pem(EVP_PKEY* key, const std::string& name, long serial) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x, subject);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  X509_free(x);
  return pem;
}

// The name OpenSSL's directory look-up finds a certificate under.
std::string hash_name(const fsys::path& cert) {
  auto x = load_cert(cert);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08lx.0", X509_subject_name_hash(x.get()));
  return buf;
}

void write(const fsys::path& p, const std::string& text) { std::ofstream(p) << text; }

std::string slurp(const fsys::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Throwaway roots, each with a leaf it signed, in a scratch directory.
class TrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sh("openssl version")) GTEST_SKIP() << "openssl command not found";
    char tmpl[] = "/tmp/zorv-trust-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fsys::create_directories(dir_ / "certs");
  }
  void TearDown() override {
    if (!dir_.empty()) fsys::remove_all(dir_);
  }

  // Root `name` (name.crt) and the leaf it signed (name-leaf.crt).
  void make_root(const std::string& name) {
    ASSERT_TRUE(sh("cd " + dir_.string() +
                   " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name +
                   ".key -out " + name + ".crt -days 2 -subj /CN=" + name))
        << name;
    issue(name + "-leaf", name, false);
  }
  // `name`.crt, signed by `issuer`.crt's key: an intermediate authority
  // with `ca`, else a leaf.
  void issue(const std::string& name, const std::string& issuer, bool ca) {
    const std::string d = dir_.string();
    write(dir_ / (name + ".ext"), ca ? "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                                     : "basicConstraints=CA:FALSE\n");
    ASSERT_TRUE(sh("cd " + d + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name +
                   ".key -out " + name + ".csr -subj /CN=" + name + " && openssl x509 -req -in " + name +
                   ".csr -CA " + issuer + ".crt -CAkey " + issuer + ".key -CAcreateserial -out " + name +
                   ".crt -days 1 -extfile " + name + ".ext"))
        << name;
  }
  // A revocation list of `issuer` naming `revoked` (certificate names),
  // in PEM.
  std::string revocation_list(const std::string& issuer, const std::vector<std::string>& revoked) {
    const fsys::path ca = dir_ / ("ca-" + issuer);
    fsys::create_directories(ca);
    write(ca / "ca.cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=" + (ca / "index.txt").string() +
                             "\ndefault_md=sha256\ndefault_crl_days=1\n");
    write(ca / "index.txt", "");
    const std::string with = " -config " + (ca / "ca.cnf").string() + " -keyfile " + (dir_ / (issuer + ".key")).string() +
                             " -cert " + cert(issuer).string();
    for (const auto& r : revoked) {
      EXPECT_TRUE(sh("openssl ca" + with + " -revoke " + cert(r).string())) << r;
    }
    EXPECT_TRUE(sh("openssl ca" + with + " -gencrl -out " + (ca / "crl.pem").string())) << issuer;
    return slurp(ca / "crl.pem");
  }
  fsys::path cert(const std::string& name) const { return dir_ / (name + ".crt"); }
  fsys::path leaf(const std::string& name) const { return dir_ / (name + "-leaf.crt"); }

  fsys::path dir_;
};

// Every way a root can be placed, judged against OpenSSL's own look-ups of
// the same file and directory: the in-memory store must trust exactly what
// they trust.
TEST_F(TrustStoreTest, TrustsWhatOpenSslsOwnPathsTrust) {
  for (const char* n : {"bundled", "second", "hashed", "plain", "only-garbage", "dangling", "elsewhere"}) make_root(n);
  const fsys::path certs = dir_ / "certs";
  const fsys::path bundle = dir_ / "bundle.pem";
  // A bundle of two, with text between them as distributions ship it.
  write(bundle, "# roots\n" + slurp(cert("bundled")) + "\nsome comment\n" + slurp(cert("second")));
  // A hash-named link, as `openssl rehash` makes it.
  fsys::create_symlink(cert("hashed"), certs / hash_name(cert("hashed")));
  // Under a name the hash look-up never tries.
  fsys::copy_file(cert("plain"), certs / "plain.pem");
  // Hash-named, but no certificate; and one whose certificate is cut.
  write(certs / hash_name(cert("only-garbage")), "not a certificate\n");
  const std::string whole = slurp(cert("elsewhere"));
  write(certs / hash_name(cert("elsewhere")), whole.substr(0, whole.size() / 2));
  // A link to nothing, and a directory, under hash names.
  fsys::create_symlink(dir_ / "missing.crt", certs / hash_name(cert("dangling")));
  fsys::create_directory(certs / "0000abcd.0");

  const TrustSources sources{bundle.string(), {certs.string(), (dir_ / "no-such-dir").string()}};
  const TrustStore store = read_trust_store(sources);
  ASSERT_TRUE(store);

  const auto reference = reference_store(bundle, certs);

  const std::map<std::string, bool> expected = {
      {"bundled", true},       {"second", true},    {"hashed", true},     {"plain", false},
      {"only-garbage", false}, {"dangling", false}, {"elsewhere", false},
  };
  for (const auto& [name, trusted] : expected) {
    EXPECT_EQ(verifies(store.get(), leaf(name)), trusted) << name;
    EXPECT_EQ(verifies(reference.get(), leaf(name)), trusted) << name << " (OpenSSL's own look-up)";
  }

  // A missing bundle and missing directories give an empty store, as
  // OpenSSL passes them over.
  const TrustStore empty = read_trust_store({(dir_ / "nothing.pem").string(), {(dir_ / "nothing").string()}});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(verifies(empty.get(), leaf("bundled")));
}

// A chain is built from whatever holds each link, the bundle or a
// directory, as with OpenSSL's own paths; the directory's files are read
// once, so the chain still verifies after they are gone.
TEST_F(TrustStoreTest, ChainsThroughBundleAndDirectoryAsOpenSslDoes) {
  make_root("top");
  issue("mid", "top", true);
  issue("end", "mid", false);
  struct Case {
    const char* name;
    bool root_in_dir;                  // else in the bundle
    std::optional<bool> middle_in_dir;  // nowhere when empty
    bool trusted;
  };
  const Case cases[] = {
      {"root in the bundle, intermediate in the directory", false, true, true},
      {"both in the directory", true, true, true},
      {"root in the directory, intermediate in the bundle", true, false, true},
      {"no intermediate", false, std::nullopt, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fsys::path here = dir_ / ("case-" + std::to_string(n++));
    fsys::create_directories(here / "certs");
    std::string bundle;
    auto place = [&](const std::string& name, bool in_dir) {
      if (in_dir) {
        fsys::copy_file(cert(name), here / "certs" / hash_name(cert(name)));
      } else {
        bundle += slurp(cert(name));
      }
    };
    place("top", c.root_in_dir);
    if (c.middle_in_dir) place("mid", *c.middle_in_dir);
    write(here / "bundle.pem", bundle);

    const TrustStore store = read_trust_store({(here / "bundle.pem").string(), {(here / "certs").string()}});
    const auto reference = reference_store(here / "bundle.pem", here / "certs");
    EXPECT_EQ(verifies(reference.get(), cert("end")), c.trusted) << c.name << " (OpenSSL's own look-up)";

    fsys::remove_all(here / "certs");
    EXPECT_EQ(verifies(store.get(), cert("end")), c.trusted) << c.name;
    // Twice: the second finds what the first put into the store.
    EXPECT_EQ(verifies(store.get(), cert("end")), c.trusted) << c.name << ", again";
  }
}

// Revocation lists count where OpenSSL's paths find them: "<hash>.r0" in a
// directory, or the bundle. A verification that asks for them finds a
// revoked leaf revoked, and without one fails for want of a list.
TEST_F(TrustStoreTest, RevocationListsCountWhereOpenSslFindsThem) {
  make_root("issuer");
  issue("kept", "issuer", false);
  issue("revoked", "issuer", false);
  const std::string crl = revocation_list("issuer", {"revoked"});
  std::string crl_name = hash_name(cert("issuer"));
  crl_name.insert(crl_name.size() - 1, "r");  // "<hash>.r0"

  enum class Where { Dir, Bundle, Nowhere };
  const std::pair<const char*, Where> placements[] = {
      {"in the directory", Where::Dir}, {"in the bundle", Where::Bundle}, {"nowhere", Where::Nowhere}};
  int n = 0;
  for (const auto& [what, where] : placements) {
    const fsys::path here = dir_ / ("crl-" + std::to_string(n++));
    fsys::create_directories(here / "certs");
    fsys::copy_file(cert("issuer"), here / "certs" / hash_name(cert("issuer")));
    write(here / "bundle.pem", where == Where::Bundle ? crl : "");
    if (where == Where::Dir) write(here / "certs" / crl_name, crl);
    const TrustStore store = read_trust_store({(here / "bundle.pem").string(), {(here / "certs").string()}});
    const auto reference = reference_store(here / "bundle.pem", here / "certs");
    const std::map<std::string, int> expected = {
        {"kept", where == Where::Nowhere ? X509_V_ERR_UNABLE_TO_GET_CRL : X509_V_OK},
        {"revoked", where == Where::Nowhere ? X509_V_ERR_UNABLE_TO_GET_CRL : X509_V_ERR_CERT_REVOKED},
    };
    for (const auto& [leaf_name, err] : expected) {
      EXPECT_EQ(verify_error(store.get(), cert(leaf_name), X509_V_FLAG_CRL_CHECK), err) << leaf_name << ", list " << what;
      EXPECT_EQ(verify_error(reference.get(), cert(leaf_name), X509_V_FLAG_CRL_CHECK), err)
          << leaf_name << ", list " << what << " (OpenSSL's own look-up)";
      // Without the check the list changes nothing.
      EXPECT_TRUE(verifies(store.get(), cert(leaf_name))) << leaf_name << ", list " << what;
    }
  }
}

// A verification puts into the store what its chain needs and nothing
// else: filling a store is what grew with the square of the number of
// certificates.
TEST_F(TrustStoreTest, AVerificationLoadsOnlyWhatItLooksUp) {
  make_root("needed");
  const fsys::path certs = dir_ / "certs";
  fsys::copy_file(cert("needed"), certs / hash_name(cert("needed")));
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  // 300 others in the directory, and a bundle of 300 more.
  std::string bundle;
  for (int i = 0; i < 300; ++i) {
    const fsys::path one = dir_ / "one.pem";
    write(one, self_signed_pem(key, "filed-" + std::to_string(i), i + 1));
    fsys::rename(one, certs / hash_name(one));
    bundle += self_signed_pem(key, "bundled-" + std::to_string(i), i + 1);
  }
  EVP_PKEY_free(key);
  write(dir_ / "bundle.pem", bundle);

  const TrustStore store = read_trust_store({(dir_ / "bundle.pem").string(), {certs.string()}});
  EXPECT_EQ(objects_in(store.get()), 0);
  EXPECT_TRUE(verifies(store.get(), leaf("needed")));
  EXPECT_LE(objects_in(store.get()), 2);
  // A name nobody filed adds nothing either.
  make_root("stranger");
  EXPECT_FALSE(verifies(store.get(), leaf("stranger")));
  EXPECT_LE(objects_in(store.get()), 2);
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A file of many certificates under a name a verification asks for goes
// into the store for about what parsing it costs: the verification may be a
// handshake on the session's thread. Each certificate and list goes in
// once, as X509_STORE_add_cert and X509_STORE_add_crl would have it, also
// one the store got from another file before.
TEST_F(TrustStoreTest, AFileOfManyCertificatesGoesInForAboutWhatParsingItCosts) {
  make_root("needed");
  make_root("other");
  const std::string crl = revocation_list("needed", {});
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  // 20,000 others between two copies of the root and of the list, one of
  // them twice.
  std::string crowd;
  for (int i = 0; i < 20'000; ++i) crowd += self_signed_pem(key, "crowd-" + std::to_string(i), i + 1);
  EVP_PKEY_free(key);
  const std::string root = slurp(cert("needed"));
  const std::string first = crowd.substr(0, crowd.find("-----BEGIN", 1));
  const std::string file = root + crl + crowd + first + root + crl;
  const fsys::path certs = dir_ / "certs";
  write(certs / hash_name(cert("needed")), file);
  // Under another name, that root again beside the other one.
  write(certs / hash_name(cert("other")), slurp(cert("other")) + root);

  // What parsing the file costs here, in CPU time, which a busy machine
  // does not stretch.
  double start = thread_cpu_seconds();
  BIO* bio = BIO_new_mem_buf(file.data(), static_cast<int>(file.size()));
  STACK_OF(X509_INFO)* parsed = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  const double parsing = thread_cpu_seconds() - start;
  ASSERT_NE(parsed, nullptr);
  sk_X509_INFO_pop_free(parsed, X509_INFO_free);
  BIO_free(bio);

  const TrustStore store = read_trust_store({"", {certs.string()}});
  start = thread_cpu_seconds();
  EXPECT_EQ(verify_error(store.get(), leaf("needed"), X509_V_FLAG_CRL_CHECK), X509_V_OK);
  const double spent = thread_cpu_seconds() - start;
  // Added one at a time, the certificates cost ten times that.
  EXPECT_LT(spent, 3 * parsing + 0.5) << "seconds of CPU time; parsing took " << parsing;
  EXPECT_EQ(objects_in(store.get()), 20'002);
  EXPECT_TRUE(verifies(store.get(), leaf("other")));
  EXPECT_EQ(objects_in(store.get()), 20'003);
}

// A reader for the cache that counts its reads, notes their threads and
// holds each until let go.
class HeldReader {
 public:
  TrustCache::Reader reader() {
    return [this](const TrustSources&) {
      std::unique_lock lk(mu_);
      ++reads_;
      threads_.push_back(std::this_thread::get_id());
      cv_.notify_all();
      cv_.wait(lk, [this] { return open_; });
      return TrustStore(X509_STORE_new(), X509_STORE_free);
    };
  }
  // Waits until `n` reads have begun, up to a bound; their number.
  int await_reads(int n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 30s, [&] { return reads_ >= n; });
    return reads_;
  }
  int reads() {
    std::lock_guard lk(mu_);
    return reads_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lk(mu_);
    return threads_;
  }
  void let_go() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int reads_ = 0;
  bool open_ = false;
  std::vector<std::thread::id> threads_;
};

using Outcome = Result<TrustStore, std::string>;
using testing::names_no_thread;
using testing::NoPoolThreads;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> deliver(asio::awaitable<Outcome> a, std::shared_ptr<std::promise<Outcome>> p) {
  p->set_value(co_await std::move(a));
}

// `cache.get(sources)` started on `rt`.
std::future<Outcome> start_get(rt::Runtime& rt, TrustCache& cache, const TrustSources& sources) {
  auto p = std::make_shared<std::promise<Outcome>>();
  auto f = p->get_future();
  asio::co_spawn(rt.executor(), deliver(cache.get(sources), p), asio::detached);
  return f;
}

// The same, given up once `stop` fires: whether it was.
asio::awaitable<void> get_until(TrustCache& cache, TrustSources sources, rt::CancellationToken stop,
                                std::shared_ptr<std::promise<bool>> p) {
  auto race = rt::serialized(cache.get(std::move(sources)) || stop.cancelled());
  auto r = co_await std::move(race);
  p->set_value(r.index() == 1);
}

bool ready_soon(std::future<Outcome>& f) { return f.wait_for(30s) == std::future_status::ready; }

// Every caller waits for the one read under way, which a caller that gives
// up leaves running for the others; later callers get its store unread.
TEST(TrustCacheTest, OneReadAtATimeAndAWaiterMayLeave) {
  rt::Runtime rt(2);
  HeldReader held;
  TrustCache cache(60s, held.reader());
  const TrustSources sources{"/nowhere.pem", {}};
  struct LetGo {
    HeldReader& held;
    ~LetGo() { held.let_go(); }
  } let_go{held};

  auto first = start_get(rt, cache, sources);
  ASSERT_EQ(held.await_reads(1), 1);
  auto second = start_get(rt, cache, sources);
  rt::CancellationToken stop;
  auto left = std::make_shared<std::promise<bool>>();
  auto leaving = left->get_future();
  asio::co_spawn(rt.executor(), get_until(cache, sources, stop, left), asio::detached);

  stop.cancel();
  ASSERT_EQ(leaving.wait_for(30s), std::future_status::ready) << "the waiter stayed for the read";
  EXPECT_TRUE(leaving.get());
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(held.reads(), 1);
  EXPECT_EQ(cache.current(sources, TrustCache::Clock::now()), nullptr);

  held.let_go();
  ASSERT_TRUE(ready_soon(first));
  ASSERT_TRUE(ready_soon(second));
  const Outcome a = first.get();
  const Outcome b = second.get();
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(*a, *b);
  auto later = start_get(rt, cache, sources);
  ASSERT_TRUE(ready_soon(later));
  EXPECT_EQ(*later.get(), *a);
  EXPECT_EQ(held.reads(), 1);
  // Another set of sources has a read of its own.
  auto other = start_get(rt, cache, TrustSources{"/elsewhere.pem", {}});
  ASSERT_TRUE(ready_soon(other));
  EXPECT_NE(*other.get(), *a);
  EXPECT_EQ(held.reads(), 2);
}

// With no thread to be had, the first read fails the caller and a refresh
// is skipped; neither is done on the caller's thread, and the next call
// once there are threads reads.
TEST(TrustCacheTest, NoThreadFailsTheFirstReadAndSkipsARefresh) {
  rt::Runtime rt(2);
  HeldReader held;
  held.let_go();
  TrustCache cache(60s, held.reader());
  const TrustSources sources{"/nowhere.pem", {}};
  {
    NoPoolThreads no_threads;
    auto refused = start_get(rt, cache, sources);
    ASSERT_TRUE(ready_soon(refused));
    const Outcome r = refused.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(names_no_thread(r.error(), "the trusted certificates could not be read: ")) << r.error();
    EXPECT_EQ(held.reads(), 0);
  }
  const auto t0 = TrustCache::Clock::now();
  auto read = start_get(rt, cache, sources);
  ASSERT_TRUE(ready_soon(read));
  const TrustStore store = *read.get();
  EXPECT_EQ(held.reads(), 1);
  {
    NoPoolThreads no_threads;
    EXPECT_EQ(cache.current(sources, t0 + 120s), store);
    EXPECT_EQ(cache.current(sources, t0 + 121s), store);
    EXPECT_EQ(held.reads(), 1);
  }
  EXPECT_EQ(cache.current(sources, t0 + 122s), store);
  EXPECT_EQ(held.await_reads(2), 2);
  for (const auto& id : held.threads()) EXPECT_NE(id, std::this_thread::get_id());
}

// A store is read again once it is a minute old, in the background: callers
// go on with the one in hand meanwhile, and only one read is started.
TEST_F(TrustStoreTest, ReadAgainInTheBackgroundOnceAMinuteOld) {
  make_root("first");
  make_root("later");
  const fsys::path certs = dir_ / "certs";
  fsys::create_symlink(cert("first"), certs / hash_name(cert("first")));
  const TrustSources sources{"", {certs.string()}};
  rt::Runtime rt(2);
  std::atomic<int> reads{0};
  TrustCache cache(60s, [&](const TrustSources& s) {
    ++reads;
    return read_trust_store(s);
  });

  const auto t0 = TrustCache::Clock::now();
  EXPECT_EQ(cache.current(sources, t0), nullptr);
  auto got = start_get(rt, cache, sources);
  ASSERT_TRUE(ready_soon(got));
  const TrustStore read = *got.get();
  EXPECT_TRUE(verifies(read.get(), leaf("first")));

  // A root added since is not seen while the store is young.
  fsys::create_symlink(cert("later"), certs / hash_name(cert("later")));
  EXPECT_EQ(cache.current(sources, t0 + 59s), read);
  EXPECT_FALSE(verifies(read.get(), leaf("later")));
  EXPECT_EQ(reads.load(), 1);

  // Past the minute the old one is handed out while one read is made.
  EXPECT_EQ(cache.current(sources, t0 + 120s), read);
  TrustStore refreshed;
  for (const auto until = TrustCache::Clock::now() + 30s; TrustCache::Clock::now() < until;) {
    refreshed = cache.current(sources, t0 + 121s);
    if (refreshed != read) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(refreshed, read);
  EXPECT_EQ(reads.load(), 2);
  EXPECT_TRUE(verifies(refreshed.get(), leaf("later")));
  // Its age counts from when it was asked for.
  EXPECT_EQ(cache.current(sources, t0 + 179s), refreshed);
  EXPECT_EQ(reads.load(), 2);
}

// The variables and defaults OpenSSL's default paths take.
TEST(TrustSources, FollowOpenSslsVariablesAndDefaults) {
  struct Saved {
    std::string name;
    std::optional<std::string> value;
    explicit Saved(std::string n) : name(std::move(n)) {
      if (const char* v = std::getenv(name.c_str())) value = v;
    }
    ~Saved() {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  } file_var("SSL_CERT_FILE"), dir_var("SSL_CERT_DIR");

  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  const TrustSources system = TrustSources::defaults();
  EXPECT_EQ(system.file, X509_get_default_cert_file());
  EXPECT_EQ(system.dirs, std::vector<std::string>{X509_get_default_cert_dir()});

  setenv("SSL_CERT_FILE", "/x/bundle.pem", 1);
  setenv("SSL_CERT_DIR", "/a::/b:/a:", 1);
  const TrustSources from_env = TrustSources::defaults();
  EXPECT_EQ(from_env.file, "/x/bundle.pem");
  EXPECT_EQ(from_env.dirs, (std::vector<std::string>{"/a", "/b"}));

  const TrustSources given = TrustSources::defaults("/given.pem", "/c:/d");
  EXPECT_EQ(given.file, "/given.pem");
  EXPECT_EQ(given.dirs, (std::vector<std::string>{"/c", "/d"}));
}

}  // namespace
}  // namespace zorv::http::trust_store_test
