// The bounded records of proc.bash output: the borders of the cap, NUL
// bytes, the per-run overhead of v2, and the ring arithmetic against a
// literal model.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "process/retention.hpp"

namespace zorv::ops {
namespace {

constexpr auto kStdout = OutputChannel::Stdout;
constexpr auto kStderr = OutputChannel::Stderr;

// Output as a pipe delivers it: in reads of at most 8192 bytes.
template <class R>
void feed(R& r, OutputChannel c, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size(); at += kReadChunk) r.absorb(c, std::string_view(bytes).substr(at, kReadChunk));
}

std::string pattern(size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

TEST(ChannelTails, KeepsTheLastCapBytesOfEachChannelWithoutNuls) {
  ChannelTails t;
  const std::string big = pattern(300000);
  feed(t, kStdout, big);
  feed(t, kStderr, std::string(10, '\0') + "ok");
  EXPECT_EQ(t.tail_text(kStdout), big.substr(300000 - kRetainCap));
  EXPECT_EQ(t.tail_text(kStderr), "ok");

  // A trim that cuts a character leaves replacement characters in front.
  ChannelTails cut;
  std::string euros;
  for (size_t i = 0; i < kRetainCap / 3 + 1; ++i) euros += "\xe2\x82\xac";  // 3 bytes each
  feed(cut, kStdout, euros);
  const std::string tail = cut.tail_text(kStdout);
  EXPECT_TRUE(tail.starts_with("\xef\xbf\xbd\xe2\x82\xac")) << tail.substr(0, 8);
}

TEST(FusedRing, CapBordersForOneChannel) {
  struct Case {
    size_t bytes;
    bool truncated;
    size_t kept;
  };
  const Case cases[] = {
      {kRetainCap - kSegmentOverhead, false, 262080},
      {kRetainCap - kSegmentOverhead + 1, true, 262080},
      {300000, true, 262080},
  };
  for (const auto& c : cases) {
    FusedRing r;
    const std::string out = pattern(c.bytes);
    feed(r, kStdout, out);
    auto segs = r.segment_texts();
    ASSERT_EQ(segs.size(), 1u) << c.bytes;
    EXPECT_EQ(segs[0].second, out.substr(out.size() - c.kept)) << c.bytes;
    EXPECT_EQ(r.truncated(), c.truncated) << c.bytes;
    EXPECT_EQ(r.stdout_total(), c.bytes);
    EXPECT_EQ(r.stderr_total(), 0u);
  }
}

TEST(FusedRing, RunsFollowArrivalOrderAndNulsCountNowhere) {
  FusedRing r;
  r.absorb(kStdout, "a");
  r.absorb(kStdout, std::string("b\0", 2));
  r.absorb(kStderr, std::string(5, '\0'));  // nothing left: no run, no total
  r.absorb(kStderr, "c");
  r.absorb(kStdout, "d");
  using Seg = std::pair<OutputChannel, std::string>;
  EXPECT_EQ(r.segment_texts(), (std::vector<Seg>{{kStdout, "ab"}, {kStderr, "c"}, {kStdout, "d"}}));
  EXPECT_EQ(r.stdout_total(), 3u);
  EXPECT_EQ(r.stderr_total(), 1u);
  EXPECT_EQ(r.used(), 4u + 3 * kSegmentOverhead);
  EXPECT_FALSE(r.truncated());

  FusedRing empty;
  empty.absorb(kStdout, std::string(3, '\0'));
  EXPECT_TRUE(empty.segment_texts().empty());
  EXPECT_EQ(empty.used(), 0u);
}

TEST(FusedRing, ExcessEqualToTheOldestRunRemovesItWhole) {
  FusedRing r;
  r.absorb(kStderr, "xyz");  // used 67
  // Fill up to exactly the cap with a second run.
  const size_t fill = kRetainCap - 67 - kSegmentOverhead;
  feed(r, kStdout, pattern(fill));
  EXPECT_EQ(r.used(), kRetainCap);
  EXPECT_FALSE(r.truncated());
  // Three more bytes: the excess is the length of the oldest run.
  r.absorb(kStdout, "123");
  auto segs = r.segment_texts();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].first, kStdout);
  EXPECT_EQ(segs[0].second, pattern(fill) + "123");
  EXPECT_TRUE(r.truncated());
  EXPECT_EQ(r.used(), kRetainCap - kSegmentOverhead);
  EXPECT_EQ(r.stderr_total(), 3u);
}

// The ring as written down: runs as strings, trimmed from the front.
struct ModelRing {
  struct Seg {
    OutputChannel c;
    std::string bytes;
  };
  std::deque<Seg> segs;
  uint64_t used = 0, out_total = 0, err_total = 0;
  bool truncated = false;

  void absorb(OutputChannel c, std::string_view chunk) {
    std::string b;
    for (char ch : chunk) {
      if (ch) b += ch;
    }
    if (b.empty()) return;
    (c == kStdout ? out_total : err_total) += b.size();
    used += b.size();
    if (!segs.empty() && segs.back().c == c) {
      segs.back().bytes += b;
    } else {
      segs.push_back({c, b});
      used += kSegmentOverhead;
    }
    if (used <= kRetainCap) return;
    truncated = true;
    while (!segs.empty() && used > kRetainCap) {
      uint64_t excess = used - kRetainCap;
      if (segs.front().bytes.size() > excess) {
        segs.front().bytes.erase(0, excess);
        used = kRetainCap;
        break;
      }
      used -= segs.front().bytes.size() + kSegmentOverhead;
      segs.pop_front();
    }
  }
};

TEST(FusedRing, MatchesTheLiteralArithmeticOnRandomOutput) {
  std::mt19937 rng(12345);
  FusedRing ring;
  ModelRing model;
  unsigned seed = 0;
  for (int i = 0; i < 3000; ++i) {
    // Mostly long runs of one channel, sometimes many short alternations,
    // now and then NUL bytes.
    OutputChannel c = (rng() % 4 == 0) ? kStderr : kStdout;
    size_t n = (rng() % 3 == 0) ? rng() % 16 : rng() % (kReadChunk + 1);
    std::string chunk = pattern(n, ++seed);
    if (rng() % 10 == 0 && n > 0) chunk[rng() % n] = '\0';
    ring.absorb(c, chunk);
    model.absorb(c, chunk);
    ASSERT_EQ(ring.used(), model.used) << "chunk " << i;
    ASSERT_EQ(ring.truncated(), model.truncated);
    ASSERT_EQ(ring.stdout_total(), model.out_total);
    ASSERT_EQ(ring.stderr_total(), model.err_total);
    if (i % 97 == 0 || i == 2999) {
      auto segs = ring.segment_texts();
      ASSERT_EQ(segs.size(), model.segs.size()) << "chunk " << i;
      for (size_t k = 0; k < segs.size(); ++k) {
        ASSERT_EQ(segs[k].first, model.segs[k].c);
        ASSERT_EQ(segs[k].second, model.segs[k].bytes) << "chunk " << i << " run " << k;
      }
    }
  }
}

TEST(ByteRing, KeepsTheLastBytesAcrossWrapsAndGrowth) {
  std::mt19937 rng(7);
  ByteRing ring(1000);
  std::string held;  // what the ring should hold
  for (int i = 0; i < 2000; ++i) {
    std::string chunk = pattern(rng() % 300, static_cast<unsigned>(i));
    if (i % 500 == 0) chunk = pattern(1500, 3);  // longer than the ring
    ring.append(chunk);
    held += chunk;
    if (held.size() > 1000) held.erase(0, held.size() - 1000);
    if (i % 7 == 0 && held.size() > 10) {
      ring.drop_front(10);
      held.erase(0, 10);
    }
    ASSERT_EQ(ring.size(), held.size()) << i;
    ASSERT_EQ(ring.copy(0, ring.size()), held) << i;
    if (held.size() >= 8) { ASSERT_EQ(ring.copy(5, 3), held.substr(5, 3)) << i; }
  }
}

}  // namespace
}  // namespace zorv::ops
