#include "http/trust_store.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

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

bool verifies(X509_STORE* store, const fsys::path& leaf) {
  auto cert = load_cert(leaf);
  if (!cert) return false;
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert.get(), nullptr);
  const bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  return ok;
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
    const std::string d = dir_.string();
    ASSERT_TRUE(sh("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                   name + ".key -out " + name + ".crt -days 2 -subj /CN=" + name +
                   " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name +
                   "-leaf.key -out " + name + "-leaf.csr -subj /CN=leaf-of-" + name +
                   " && openssl x509 -req -in " + name + "-leaf.csr -CA " + name + ".crt -CAkey " + name +
                   ".key -CAcreateserial -out " + name + "-leaf.crt -days 1"))
        << name;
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

  X509_STORE* reference = X509_STORE_new();
  ASSERT_EQ(X509_STORE_load_locations(reference, bundle.c_str(), certs.c_str()), 1);

  const std::map<std::string, bool> expected = {
      {"bundled", true},       {"second", true},    {"hashed", true},     {"plain", false},
      {"only-garbage", false}, {"dangling", false}, {"elsewhere", false},
  };
  for (const auto& [name, trusted] : expected) {
    EXPECT_EQ(verifies(store.get(), leaf(name)), trusted) << name;
    EXPECT_EQ(verifies(reference, leaf(name)), trusted) << name << " (OpenSSL's own look-up)";
  }
  X509_STORE_free(reference);

  // A missing bundle and missing directories give an empty store, as
  // OpenSSL passes them over.
  const TrustStore empty = read_trust_store({(dir_ / "nothing.pem").string(), {(dir_ / "nothing").string()}});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(verifies(empty.get(), leaf("bundled")));
}

TEST_F(TrustStoreTest, CacheReadsAgainOnlyOnceTheStoreIsAMinuteOldAndOnlyOnce) {
  make_root("first");
  make_root("later");
  const fsys::path certs = dir_ / "certs";
  fsys::create_symlink(cert("first"), certs / hash_name(cert("first")));
  const TrustSources sources{"", {certs.string()}};

  TrustCache cache(60s);
  const auto t0 = TrustCache::Clock::now();
  EXPECT_EQ(cache.fresh(sources, t0), nullptr);
  EXPECT_EQ(cache.lookup(sources, t0).store, nullptr);
  const TrustStore read = cache.get(sources, t0);
  EXPECT_TRUE(verifies(read.get(), leaf("first")));

  // A root added since is not seen while the store is fresh.
  fsys::create_symlink(cert("later"), certs / hash_name(cert("later")));
  EXPECT_EQ(cache.fresh(sources, t0 + 59s), read);
  EXPECT_EQ(cache.get(sources, t0 + 59s), read);
  EXPECT_FALSE(verifies(read.get(), leaf("later")));

  // Another set of sources has a store of its own.
  const TrustSources other{cert("later").string(), {}};
  EXPECT_EQ(cache.fresh(other, t0 + 1s), nullptr);
  EXPECT_TRUE(verifies(cache.get(other, t0 + 1s).get(), leaf("later")));

  const auto young = cache.lookup(sources, t0 + 59s);
  EXPECT_EQ(young.store, read);
  EXPECT_FALSE(young.refresh);

  // Past the minute it is read again: get() reads it at once, while a
  // connection goes on with the old one and only the first is told to
  // have it read.
  EXPECT_EQ(cache.fresh(sources, t0 + 61s), nullptr);
  const auto due = cache.lookup(sources, t0 + 61s);
  EXPECT_EQ(due.store, read);
  EXPECT_TRUE(due.refresh);
  const auto meanwhile = cache.lookup(sources, t0 + 62s);
  EXPECT_EQ(meanwhile.store, read);
  EXPECT_FALSE(meanwhile.refresh);
  cache.refresh(sources, t0 + 62s);
  const auto refreshed = cache.lookup(sources, t0 + 63s);
  EXPECT_NE(refreshed.store, read);
  EXPECT_FALSE(refreshed.refresh);
  EXPECT_TRUE(verifies(refreshed.store.get(), leaf("later")));

  const TrustStore again = cache.get(sources, t0 + 123s);
  EXPECT_NE(again, refreshed.store);
  EXPECT_TRUE(verifies(again.get(), leaf("first")));
  EXPECT_TRUE(verifies(again.get(), leaf("later")));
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
