// Bearer tokens: reading a token's expiry, the provider's cache and refresh
// rules, and keeping token texts out of everything that gets shown.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "credentials/base64url.hpp"
#include "credentials/credentials.hpp"
#include "credentials/provider.hpp"
#include "log/log.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace log = zorv::log;
using namespace zorv::credentials;
using namespace std::string_literals;
using zorv::Err;
using zorv::Result;
using zorv::rt::CancellationToken;
using zorv::rt::Runtime;

// Used for the largest exp a payload can carry, and for a clock so close to the top of the range
// that a day added to it would not fit.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Test-side encoder, so that payloads can be written as JSON text.
std::string base64url(std::string_view bytes) {
  // The 64-character alphabet with "-" and "_" in the last two places, indexed by a 6-bit group;
  // unlike standard base64 it has no "+" or "/".
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // `acc` collects input bits and `bits` counts how many of its low bits are still unwritten;
  // higher bits pushed past 32 are dropped, which is harmless because only the low 6 bits at the
  // current offset are ever read.
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    // Emits one character per full 6-bit group, oldest bits first. For example, with "a" (0x61)
    // there are 8 bits, so (0x61 >> 2) & 63 = 24 gives "Y" and 2 bits are left over.
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // Any remaining bits are filled with zeros on the right, and no "=" is added: "a" ends with
  // (0x61 << 4) & 63 = 16, "Q", giving "YQ". One input byte makes two characters and two bytes
  // make three.
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

// Every token built here carries this in its signature, so a leak of the
// token into any text is a leak of this marker.
constexpr std::string_view kSecret = "s3cr3t-sig";

// Three dot-separated parts: a fixed header text, the encoded claims, and kSecret where a
// signature would go. Nothing here checks the signature.
std::string jwt(std::string_view claims) {
  return "eyJhbGciOiJIUzI1NiJ9." + base64url(claims) + "." + std::string(kSecret);
}

// Claims with a subject and an integer exp, written as JSON text.
std::string jwt_with_exp(std::int64_t exp) { return jwt(R"({"sub":"w-1","exp":)" + std::to_string(exp) + "}"); }

// ---------------------------------------------------------------- base64url

TEST(Base64Url, DecodesOnlyCanonicalUnpaddedText) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  // An empty `out` means the decoder must refuse the input. "YR" is refused because "R" is 17,
  // whose low four bits would be discarded but are not zero.
  const Case cases[] = {
      {"", std::string()},
      {"YQ", std::string("a")},
      {"YWI", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"YWJjZA", std::string("abcd")},
      {"-_8", std::string("\xfb\xff")},
      {"AAA", std::string("\0\0", 2)},
      {"YQ==", std::nullopt},    // padding
      {"YWI=", std::nullopt},    // padding
      {"YWJj====", std::nullopt},
      {"Y", std::nullopt},       // length 1 mod 4
      {"YWJjZ", std::nullopt},
      {"YR", std::nullopt},      // unused low bits set
      {"YWJ", std::nullopt},
      {"+/8", std::nullopt},     // the other base64 alphabet
      {"YW Jj", std::nullopt},
      {"YWJj\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_base64url(c.in), c.out) << "input \"" << c.in << "\"";
  }
  // Everything the encoder above writes comes back, whatever the length.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // The lengths are 0, 37, 74, …, 222. Since 37 leaves 1 when divided by 3, they cycle through
  // every possible tail of 0, 1 or 2 bytes.
  for (size_t n = 0; n <= all.size(); n += 37) {
    EXPECT_EQ(decode_base64url(base64url(all.substr(0, n))), all.substr(0, n)) << "length " << n;
  }
}

// ---------------------------------------------------------------- expiry

TEST(JwtExp, ReadsAnIntegerExpFromThreePartTokens) {
  struct Case {
    std::string name;
    std::string token;
    std::optional<std::int64_t> exp;
  };
  // A bare encoded payload, used in the cases that test the dot count and empty outer parts.
  const std::string payload = base64url(R"({"exp":1700000000})");
  // The first group of cases yields an exp, and every case after the blank line is refused. Only a
  // top-level integer member that fits in an i64 counts.
  const Case cases[] = {
      {"plain", jwt(R"({"exp":1700000000})"), 1700000000},
      {"white space around", jwt(" \t\r\n{\"exp\" : 1700000000}\n "), 1700000000},
      {"negative", jwt(R"({"exp":-5})"), -5},
      {"zero", jwt(R"({"exp":0})"), 0},
      {"largest i64", jwt(R"({"exp":9223372036854775807})"), kI64Max},
      {"smallest i64", jwt(R"({"exp":-9223372036854775808})"), std::numeric_limits<std::int64_t>::min()},
      {"other claims around", jwt(R"({"sub":"x","exp":42,"aud":["a"]})"), 42},
      {"given twice: the last counts", jwt(R"({"exp":1,"exp":2})"), 2},
      {"empty outer parts", "." + payload + ".", 1700000000},

      {"no exp", jwt(R"({"sub":"x"})"), std::nullopt},
      {"exp null", jwt(R"({"exp":null})"), std::nullopt},
      {"exp a text of digits", jwt(R"({"exp":"1700000000"})"), std::nullopt},
      {"exp with a fraction", jwt(R"({"exp":1700000000.5})"), std::nullopt},
      {"exp integral but written with a fraction", jwt(R"({"exp":17.0})"), std::nullopt},
      {"exp with an exponent", jwt(R"({"exp":1.7e9})"), std::nullopt},
      {"exp past i64", jwt(R"({"exp":9223372036854775808})"), std::nullopt},
      {"exp minus zero", jwt(R"({"exp":-0})"), std::nullopt},
      {"exp nested", jwt(R"({"claims":{"exp":5}})"), std::nullopt},
      {"payload an array", jwt(R"([{"exp":5}])"), std::nullopt},
      {"payload a number", jwt("5"), std::nullopt},
      {"payload empty", "a..b", std::nullopt},
      {"text after the value", jwt(R"({"exp":5} x)"), std::nullopt},
      {"two values", jwt(R"({"exp":5}{})"), std::nullopt},
      {"byte order mark", jwt("\xEF\xBB\xBF{\"exp\":5}"), std::nullopt},
      {"not JSON", jwt("exp=5"), std::nullopt},

      {"payload with a byte outside the alphabet", "a." + payload + "*.b", std::nullopt},
      {"payload in the other base64 alphabet", "a.eyJleHAiOjE3MDAwMDAwMDB9+/.b", std::nullopt},
      {"no dot", payload, std::nullopt},
      {"one dot", "a." + payload, std::nullopt},
      {"three dots", "a." + payload + ".b.c", std::nullopt},
      {"only dots", "..", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jwt_exp(c.token), c.exp) << c.name;
  }
}

// The encoder never pads, so adding the "=" by hand shows that padding alone turns a readable
// payload into no exp.
TEST(JwtExp, PaddedPayloadGivesNoExp) {
  // Claims whose encodings need one and two "=" to fill the last group.
  for (std::string claims : {R"({"exp":12345})", R"({"exp":123456})"}) {
    std::string payload = base64url(claims);
    // The two claims are 13 and 14 bytes long, which encode to 18 and 19 characters. Neither is a
    // multiple of 4, so they need two "=" and one "=" respectively.
    ASSERT_NE(payload.size() % 4, 0u) << claims;
    // Skipping the 7 characters of `{"exp":` leaves the number, 12345 or 123456, so the unpadded
    // form must read back exactly that exp.
    EXPECT_EQ(jwt_exp("h." + payload + ".s"), std::atoll(claims.c_str() + 7)) << claims;
    std::string padded = payload;
    while (padded.size() % 4 != 0) padded.push_back('=');
    EXPECT_EQ(jwt_exp("h." + padded + ".s"), std::nullopt) << padded;
  }
}

// The expected exp is the token's own exp or now + 86400, whichever is smaller. Past values stay
// as they are, and a token with no exp stays without one.
TEST(CachedToken, CapsExpAtOneDayFromNowAndKeepsTheText) {
  const std::int64_t now = 1'700'000'000;
  struct Case {
    std::string name;
    std::string token;
    std::int64_t now;
    std::optional<std::int64_t> exp;
  };
  // At kI64Max − 10 there is no room to add a day, so the token's kI64Max stands. At kI64Max −
  // 86401 the cap is kI64Max − 1, which is below the token's exp, so the cap wins.
  const Case cases[] = {
      {"an hour ahead", jwt_with_exp(now + 3600), now, now + 3600},
      {"exactly a day ahead", jwt_with_exp(now + 86400), now, now + 86400},
      {"two days ahead", jwt_with_exp(now + 2 * 86400), now, now + 86400},
      {"already past", jwt_with_exp(now - 10), now, now - 10},
      {"far past", jwt_with_exp(-1000), now, -1000},
      {"no cap left to apply", jwt_with_exp(kI64Max), kI64Max - 10, kI64Max},
      {"cap short of the largest value", jwt_with_exp(kI64Max), kI64Max - 86401, kI64Max - 1},
      {"not a JWT", "opaque-token", now, std::nullopt},
  };
  for (const auto& c : cases) {
    auto cached = CachedToken::make(c.token, c.now);
    EXPECT_EQ(cached.exp, c.exp) << c.name;
    EXPECT_EQ(cached.token.text(), c.token) << c.name;
  }
}

TEST(CachedToken, WallClockInWholeSecondsWithPreEpochAsZero) {
  using std::chrono::system_clock;
  using namespace std::chrono_literals;
  // The 999 ms are truncated, not rounded up. Every time before the epoch, however far back, reads
  // as 0.
  EXPECT_EQ(unix_seconds(system_clock::time_point(1'700'000'000s + 999ms)), 1'700'000'000);
  EXPECT_EQ(unix_seconds(system_clock::time_point(0s)), 0);
  EXPECT_EQ(unix_seconds(system_clock::time_point(-1s)), 0);
  EXPECT_EQ(unix_seconds(system_clock::time_point(-86400s * 365)), 0);
}

// ---------------------------------------------------------------- source

TEST(StaticTokenSource, HandsOutItsTokenButNeverShowsIt) {
  // A runtime with one thread; block_on runs the fetch to completion and returns its result.
  Runtime rt(1);
  StaticTokenSource source(jwt_with_exp(5));
  auto got = rt.block_on(source.fetch());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, jwt_with_exp(5));
  EXPECT_EQ(source.kind(), "static-token");
  // Both the kind and the debug text are fixed, so the token never appears in the debug text.
  EXPECT_EQ(source.debug(), R"(StaticTokenSource { token: "<redacted>" })");
}

TEST(CredentialError, Texts) {
  EXPECT_EQ(CredentialError::unavailable("x").text(), "no credential available: x");
  EXPECT_EQ(CredentialError::fetch("y").text(), "credential fetch failed: y");
}

// ---------------------------------------------------------------- provider

// A source that answers from a script, one entry per fetch; an exhausted
// script repeats its last entry. Fetches can be held at a gate.
class ScriptedSource : public CredentialSource {
 public:
  using Answer = Result<std::string, CredentialError>;

  // This state is shared between the fixture and the source, because the provider owns the source
  // itself. The fixture keeps a pointer to it so it can rewrite the script and read the fetch
  // count while the provider holds the source.
  struct Shared {
    std::mutex mu;
    std::deque<Answer> script;
    std::atomic<int> fetches{0};
    // When set, every fetch waits until this token is cancelled, so cancel() acts as a gate that
    // opens once for all waiting fetches.
    std::optional<CancellationToken> gate;
  };

  explicit ScriptedSource(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  std::string debug() const override { return "ScriptedSource"; }
  asio::awaitable<Answer> fetch() override {
    // The count is taken before the gate, so a fetch still held at the gate already counts.
    ++s_->fetches;
    if (s_->gate) co_await s_->gate->cancelled();
    std::lock_guard lk(s_->mu);
    Answer a = s_->script.front();
    // Only the last entry is left in place, so every later fetch returns it again.
    if (s_->script.size() > 1) s_->script.pop_front();
    co_return a;
  }
  std::string_view kind() const override { return "scripted"; }

 private:
  std::shared_ptr<Shared> s_;
};

class ProviderTest : public ::testing::Test {
 protected:
  // The clock reads `now_` as whole seconds, so a test moves time by storing to `now_` between
  // calls.
  ProviderTest()
      : provider_(std::make_unique<ScriptedSource>(source_), [this] {
          return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load()));
        }) {
    // Collects every record as "target message"; the second function lets every level through, so
    // nothing a test triggers escapes the leak check.
    log::install(
        [this](const log::Record& r) {
          std::lock_guard lk(log_mu_);
          logs_.push_back(std::string(r.target) + " " + std::string(r.message));
        },
        [](log::Level, std::string_view) { return true; });
  }

  ~ProviderTest() override {
    // The sink is removed before the check so that nothing is appended to `logs_` while it is
    // being read.
    log::install(nullptr, nullptr);
    // Whatever a test made the provider do, no token reached a record.
    for (const auto& line : logs_) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }

  void script(std::vector<ScriptedSource::Answer> answers) {
    std::lock_guard lk(source_->mu);
    source_->script.assign(answers.begin(), answers.end());
  }
  static ScriptedSource::Answer failure(std::string why) { return Err(CredentialError::fetch(std::move(why))); }

  struct Got {
    std::string token;  // empty on error
    bool from_cache = false;
    std::optional<CredentialError> error;
  };
  // Runs one bearer() call to completion on the runtime, and checks on the way that an error's
  // text does not contain kSecret.
  Got bearer() {
    auto r = rt_.block_on(provider_.bearer());
    if (!r) {
      // An error never shows the token it is about.
      EXPECT_EQ(r.error().text().find(kSecret), std::string::npos) << r.error().text();
      return {"", false, r.error()};
    }
    return {std::string(r->bearer.text()), r->from_cache, std::nullopt};
  }
  void invalidate(const Bearer& b) { rt_.block_on(provider_.invalidate(b)); }
  int fetches() const { return source_->fetches.load(); }

  // Declaration order matters here: `now_`, `rt_` and `source_` come before `provider_`, so they
  // exist when provider_ is built from them, and the provider is destroyed before the source state
  // it was given.
  static constexpr std::int64_t kT0 = 1'700'000'000;
  std::atomic<std::int64_t> now_{kT0};
  Runtime rt_{1};
  std::shared_ptr<ScriptedSource::Shared> source_ = std::make_shared<ScriptedSource::Shared>();
  TokenProvider provider_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

TEST_F(ProviderTest, RefetchesOnceNowPlusMarginReachesExp) {
  const std::string first = jwt_with_exp(kT0 + 1000);
  const std::string second = jwt_with_exp(kT0 + 5000);
  script({first, second});

  auto a = bearer();
  EXPECT_EQ(a.token, first);
  EXPECT_FALSE(a.from_cache);

  // With exp at kT0 + 1000 and a margin of 120 s, now + 120 = kT0 + 999 is still short of exp, so
  // the cached token is served.
  now_ = kT0 + 1000 - 121;  // 121 s left: still served from the cache
  auto b = bearer();
  EXPECT_EQ(b.token, first);
  EXPECT_TRUE(b.from_cache);
  EXPECT_EQ(fetches(), 1);

  // Here now + 120 equals exp, which is enough to trigger a fetch; the test thereby fixes the
  // boundary.
  now_ = kT0 + 1000 - 120;  // exactly the margin left: refreshed
  auto c = bearer();
  EXPECT_EQ(c.token, second);
  EXPECT_FALSE(c.from_cache);
  EXPECT_EQ(fetches(), 2);

  auto d = bearer();
  EXPECT_EQ(d.token, second);
  EXPECT_TRUE(d.from_cache);
}

TEST_F(ProviderTest, TokenInsideTheMarginIsFetchedOnEveryCall) {
  // With only 100 s left, the token is inside the margin from the start. The single script entry
  // repeats, so each call fetches again and never reports a cache hit.
  script({jwt_with_exp(kT0 + 100)});
  for (int i = 1; i <= 3; ++i) {
    auto got = bearer();
    EXPECT_EQ(got.token, jwt_with_exp(kT0 + 100));
    EXPECT_FALSE(got.from_cache) << "call " << i;
    EXPECT_EQ(fetches(), i);
  }
  // One already expired is handed out all the same when fresh.
  script({jwt_with_exp(kT0 - 50)});
  auto expired = bearer();
  EXPECT_EQ(expired.token, jwt_with_exp(kT0 - 50));
  EXPECT_FALSE(expired.from_cache);
}

TEST_F(ProviderTest, TokenWithoutExpIsCachedForGood) {
  // Each of these gives no exp: a text with no dots, two parts, four parts, and an exp written as
  // a string. A token without an exp is never refreshed on time.
  for (const std::string& token : std::vector<std::string>{"opaque", "a." + base64url(R"({"exp":1})"), "a.b.c.d",
                                                          jwt(R"({"exp":"soon"})")}) {
    TokenProvider provider(std::make_unique<StaticTokenSource>(token),
                           [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load())); });
    now_ = kT0;
    auto first = rt_.block_on(provider.bearer());
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->from_cache);
    now_ = kT0 + 3'000'000'000;  // about a century later
    auto later = rt_.block_on(provider.bearer());
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->from_cache) << token;
    EXPECT_EQ(later->bearer.text(), token);
  }
}

TEST_F(ProviderTest, ExpFarAheadIsRefreshedADayAfterCaching) {
  // The exp two days ahead is capped at kT0 + 86400 when the token is cached, so the refresh comes
  // 120 s before that cap and not before the real exp.
  script({jwt_with_exp(kT0 + 2 * 86400), "next"s});
  EXPECT_FALSE(bearer().from_cache);
  now_ = kT0 + 86400 - 121;
  EXPECT_TRUE(bearer().from_cache);
  now_ = kT0 + 86400 - 120;
  auto refreshed = bearer();
  EXPECT_EQ(refreshed.token, "next");
  EXPECT_FALSE(refreshed.from_cache);
}

TEST_F(ProviderTest, FailedFetchFallsBackToATokenNotYetExpired) {
  const std::string token = jwt_with_exp(kT0 + 1000);
  script({token, failure("upstream down")});
  EXPECT_FALSE(bearer().from_cache);

  // The fetch is still attempted, as the count of 2 shows. Its failure is hidden only because the
  // cached token has not yet reached exp.
  now_ = kT0 + 999;  // inside the margin, not expired: the error is dropped
  auto inside = bearer();
  EXPECT_EQ(inside.token, token);
  EXPECT_TRUE(inside.from_cache);
  EXPECT_FALSE(inside.error);
  EXPECT_EQ(fetches(), 2);

  now_ = kT0 + 1000;  // expired: the error, and the cache stays as it was
  auto expired = bearer();
  ASSERT_TRUE(expired.error);
  EXPECT_EQ(expired.error->text(), "credential fetch failed: upstream down");

  // After the failure the provider still accepts a working source; this fetch replaces the stale
  // cache entry.
  script({"replacement"s});
  auto replaced = bearer();
  EXPECT_EQ(replaced.token, "replacement");
  EXPECT_FALSE(replaced.from_cache);
}

TEST_F(ProviderTest, FailedFirstFetchIsAnError) {
  script({Err(CredentialError::unavailable("nothing configured"))});
  auto got = bearer();
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text(), "no credential available: nothing configured");
}

TEST_F(ProviderTest, InvalidateDropsOnlyTheRejectedToken) {
  script({"first"s, "second"s});
  auto first = rt_.block_on(provider_.bearer());
  ASSERT_TRUE(first);

  // A token that was never handed out changes nothing, and the next call is a cache hit.
  invalidate(Bearer("some other token"));
  EXPECT_TRUE(bearer().from_cache);

  // Equal bytes count, not only the very same shared text.
  invalidate(Bearer("first"));
  auto second = rt_.block_on(provider_.bearer());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bearer.text(), "second");
  EXPECT_FALSE(second->from_cache);
  EXPECT_EQ(fetches(), 2);

  // A late rejection of the old token leaves its replacement alone.
  invalidate(first->bearer);
  EXPECT_TRUE(bearer().from_cache);
  invalidate(second->bearer);
  EXPECT_FALSE(bearer().from_cache);
  EXPECT_EQ(fetches(), 3);
}

TEST_F(ProviderTest, ConcurrentCallersShareOneFetch) {
  constexpr int kCallers = 8;
  // The gate is set before any caller runs, so the first fetch stops at it and the other callers
  // have to wait behind it.
  source_->gate = CancellationToken();
  script({"shared"s});
  std::vector<std::future<Result<TokenProvider::Lease, CredentialError>>> results;
  for (int i = 0; i < kCallers; ++i) {
    std::promise<Result<TokenProvider::Lease, CredentialError>> done;
    results.push_back(done.get_future());
    // The promise is moved into the coroutine's parameter, so it lives in the coroutine frame
    // until the value is set.
    asio::co_spawn(
        rt_.executor(),
        [](TokenProvider& p, auto done) -> asio::awaitable<void> {
          done.set_value(co_await p.bearer());
        }(provider_, std::move(done)),
        asio::detached);
  }
  // One runtime thread: once this has run, every caller has started and is
  // either in the fetch or waiting for the lock.
  rt_.block_on([]() -> asio::awaitable<void> { co_return; }());
  // Only one fetch has started even though eight callers are running; the rest are waiting.
  EXPECT_EQ(fetches(), 1);
  // Opens the gate: the single fetch finishes and the waiting callers are served its result.
  source_->gate->cancel();

  int fetched = 0;
  for (auto& f : results) {
    // A ten-second limit, so a caller that never finishes fails the test instead of hanging it.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bearer.text(), "shared");
    if (!r->from_cache) ++fetched;
  }
  EXPECT_EQ(fetched, 1);
  EXPECT_EQ(fetches(), 1);
}

TEST_F(ProviderTest, TokenUnfitForAHeaderIsRefusedWithoutShowingIt) {
  struct Case {
    std::string token;
    std::string_view names;  // how the error names the offending byte
  };
  const std::string sig(kSecret);
  // kSecret is 10 bytes long, so a byte appended to it sits at offset 10 counted from zero, and
  // "ab" in front moves it to 12. The positions are named by offset and control character, never
  // by the token's text.
  const Case refused[] = {
      {sig + "\r\nX-Injected: 1", "CR at byte 10"},
      {sig + "\n", "LF at byte 10"},
      {sig + std::string(1, '\0'), "NUL at byte 10"},
      {"ab" + sig + "\x01", "0x01 at byte 12"},
      {sig + "\x1f", "0x1F at byte 10"},
      {sig + "\x7f", "0x7F at byte 10"},
      {jwt_with_exp(kT0 + 3600) + "\r", "CR at byte"},
  };
  for (const auto& c : refused) {
    logs_.clear();
    int before = fetches();
    // The single entry repeats, so both calls below get the same bad token.
    script({c.token});
    for (int i = 0; i < 2; ++i) {
      auto got = bearer();
      ASSERT_TRUE(got.error) << c.names;
      EXPECT_EQ(got.error->kind, CredentialError::Kind::Unavailable);
      const std::string text = got.error->text();
      EXPECT_EQ(text.rfind("no credential available: the token from the scripted source contains ", 0), 0u)
          << text;
      EXPECT_NE(text.find(c.names), std::string::npos) << text;
      EXPECT_NE(text.find("HTTP header value"), std::string::npos) << text;
    }
    // Never cached: each call asks again.
    EXPECT_EQ(fetches(), before + 2);
    std::lock_guard lk(log_mu_);
    // One record per refused call; the first record carries the provider's target and its fixed
    // opening.
    ASSERT_EQ(logs_.size(), 2u);
    EXPECT_EQ(logs_[0].rfind("zorv_toolbox_ops::credentials::provider Refusing to send bearer token: ", 0), 0u)
        << logs_[0];
    for (const auto& line : logs_) {
      EXPECT_NE(line.find(c.names), std::string::npos) << line;
      EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    }
  }

  // Tab, space and bytes above 0x7F are legal in a header value.
  for (const std::string& token : {sig + "\tx", sig + " x", sig + "\xc3\xa9"}) {
    script({token});
    auto got = bearer();
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.token, token);
    // Drops the accepted token from the cache, so the next loop pass fetches its own token instead
    // of getting this one from the cache.
    invalidate(Bearer(token));
  }
}

TEST_F(ProviderTest, RefusedTokenDoesNotEvictAUsableOne) {
  const std::string good = jwt_with_exp(kT0 + 1000);
  script({good, "bad\nvalue"s});
  EXPECT_FALSE(bearer().from_cache);
  // At kT0 + 950, now + 120 reaches exp, so a fetch happens. Its bad token is refused, and the
  // cached token is served because it has not yet expired.
  now_ = kT0 + 950;
  auto got = bearer();
  EXPECT_EQ(got.token, good);
  EXPECT_TRUE(got.from_cache);
}

}  // namespace
