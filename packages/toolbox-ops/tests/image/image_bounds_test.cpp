// Small files that ask for far more than their size: what preparing them
// may cost in memory and in work, and that a long step can be stopped.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "../test_support.hpp"
#include "image/budget.hpp"
#include "image/codecs.hpp"
#include "image/prepare.hpp"
#include "image_fixtures.hpp"

namespace zorv::image {
namespace {

using namespace image_fixtures;

// A line of /proc/self/status in bytes ("VmRSS", "VmHWM").
uint64_t status_bytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

struct ChildRun {
  bool exited = false;
  uint64_t peak_growth = 0;  // resident bytes at the peak beyond those at the start
  std::string answer;
};

// Runs `body` in a child process, which measures its own peak: a test
// process keeps what earlier tests touched, a fresh child only what the
// body does. The test process has no other threads when it forks.
ChildRun in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const uint64_t start = status_bytes("VmRSS");
    const std::string answer = body();
    const std::string report = std::to_string(status_bytes("VmHWM") - start) + "\n" + answer;
    const bool written = ::write(fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ChildRun run;
  run.exited = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const size_t line = report.find('\n');
  if (!run.exited || line == std::string::npos) return run;
  run.peak_growth = std::stoull(report.substr(0, line));
  run.answer = report.substr(line + 1);
  return run;
}

// Prepares the file at `path` for a fetch under the pixel cap `cap`: the
// size prepared and the most the budget granted, in bytes, or the refusal.
std::function<std::string()> prepared(const std::string& path, uint32_t cap) {
  return [path, cap] {
    auto r = prepare_image(path, uint64_t{5} << 20, cap);
    const uint64_t granted = process_image_budget().usage().high_water;
    if (!r) return r.error().to_string();
    const DecodedJpeg out = read_jpeg(r->bytes);
    return std::to_string(out.width) + "x" + std::to_string(out.height) + ", granted " + std::to_string(granted);
  };
}

class ImageBounds : public zorv::testing::ScratchDir {};

TEST_F(ImageBounds, AnImageOfAnExtremeShapeCostsAboutWhatItsPixelsTake) {
  if (zorv::testing::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's allocator keeps what is freed";
  constexpr uint64_t MiB = uint64_t{1} << 20;
  // A side's weights once took 24 bytes a sample whatever the output: a
  // gigabyte for the 50 MB of the tall image, granted beyond the budget.
  // A WebP animation's frames each cost the demuxer a record though only
  // the first is drawn.
  std::string frames;
  {
    const std::string one = animated_webp(1, 1, {[](uint32_t, uint32_t) { return std::array<uint8_t, 4>{9, 9, 9, 255}; },
                                                 [](uint32_t, uint32_t) { return std::array<uint8_t, 4>{1, 1, 1, 255}; }});
    // Everything up to the end of the first frame, then that frame again
    // and again: each copy is a frame of its own.
    const size_t anmf = one.find("ANMF");
    uint32_t length = 0;
    for (int b = 3; b >= 0; --b) length = length << 8 | static_cast<uint8_t>(one[anmf + 4 + b]);
    const std::string frame = one.substr(anmf, 8 + length + (length & 1));
    frames = one.substr(0, anmf + frame.size());
    while (frames.size() < 100 * MiB) frames += frame;
    const uint32_t riff = static_cast<uint32_t>(frames.size() - 8);
    for (int b = 0; b < 4; ++b) frames[4 + b] = static_cast<char>(riff >> (8 * b));
  }
  const struct {
    const char* name;
    std::function<std::string()> prepare;
    uint64_t most;
  } cases[] = {
      {"1 x 50,000,000 grey PNG", prepared(put("tall.png", flat_grey_png(1, 50'000'000)), 1568), 192 * MiB},
      {"20,000,000 x 1 grey PNG", prepared(put("wide.png", flat_grey_png(20'000'000, 1)), 1568), 192 * MiB},
      // Decoded from memory: only what the decoder holds counts.
      {"WebP of millions of frames", [&frames] {
         auto r = decode_webp(frames, kMaxDecodedBytes);
         return r ? std::to_string(r->size.width) + "x" + std::to_string(r->size.height) : r.error();
       }, 32 * MiB},
  };
  const std::string want[] = {"1x1568, granted ", "1568x1, granted ", "1x1"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const ChildRun run = in_child(cases[i].prepare);
    ASSERT_TRUE(run.exited) << cases[i].name;
    EXPECT_TRUE(run.answer.starts_with(want[i])) << cases[i].name << ": " << run.answer;
    EXPECT_LT(run.peak_growth, cases[i].most) << cases[i].name << ": " << run.peak_growth / MiB << " MiB";
    // What the budget granted fits well within it: an ordinary image
    // prepared meanwhile has room beside it.
    if (run.answer.find("granted ") != std::string::npos) {
      EXPECT_LT(std::stoull(run.answer.substr(run.answer.find("granted ") + 8)), cases[i].most) << cases[i].name;
    }
  }
}

TEST_F(ImageBounds, ALosslessWebpOfThousandsOfGroupsHoldsNoMoreThanItWasGranted) {
  if (zorv::testing::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's allocator keeps what is freed";
  constexpr uint64_t MiB = uint64_t{1} << 20;
  // libwebp makes the tables of every prefix-code group before the first
  // pixel. A 568 KB file naming 65,536 groups of one colour each had it
  // allocate 816 MB (363 MiB of it resident) while the budget had granted
  // 9 MB for the pixels; with a colour cache of 11 bits, 1.35 GB. A
  // quarter of the groups is within the budget's reach, once counted.
  const std::string refused = "Failed to decode image: " + std::string(kMemoryLimitText);
  const struct {
    const char* name;
    ManyGroups groups;
    bool fits;
  } cases[] = {
      {"16,384 groups", {.width = 1024, .height = 1024, .groups = 16384}, true},
      {"65,536 groups", {.width = 1024, .height = 1024, .groups = 65536}, false},
      {"65,536 groups, colour cache of 11 bits", {.width = 1024, .height = 1024, .groups = 65536, .cache_bits = 11},
       false},
  };
  for (const auto& c : cases) {
    const ChildRun run = in_child(prepared(put("groups.webp", many_groups_webp(c.groups)), 512));
    ASSERT_TRUE(run.exited) << c.name;
    if (!c.fits) {
      EXPECT_EQ(run.answer, refused) << c.name;
      EXPECT_LT(run.peak_growth, 32 * MiB) << c.name << ": " << run.peak_growth / MiB << " MiB";
      continue;
    }
    ASSERT_TRUE(run.answer.starts_with("512x512, granted ")) << c.name << ": " << run.answer;
    const uint64_t granted = std::stoull(run.answer.substr(run.answer.find("granted ") + 8));
    EXPECT_LE(run.peak_growth, granted) << c.name << ": " << run.peak_growth / MiB << " MiB held, " << granted / MiB
                                        << " MiB granted";
  }
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST(ImageJpegScans, AFileRepeatingAnEmptyScanIsRefusedWithinSecondsOfWork) {
  // Each of the 10-byte scans makes the decoder walk all 1,048,576 blocks
  // of an 8192 x 8192 image once more: all of them took about a minute.
  const std::string file = with_empty_scans(flat_grey_jpeg(8192, 8192, true), 10'000);
  ImageBudget budget(kImageMemoryBudget, kImageSourceBudget);
  const double start = thread_cpu_seconds();
  auto r = prepare_image_bytes(file, 5 << 20, 1568, {.budget = &budget});
  const double spent = thread_cpu_seconds() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Failed to decode image: JPEG file has more than " + std::to_string(kMaxJpegScans) + " scans");
  EXPECT_LT(spent, 20.0);
  EXPECT_EQ(budget.usage().held, 0u);
}

TEST(ImageResizeWork, AThinImageIsScaledForAboutWhatItsPixelsCost) {
  // Each weight costs two sines, and along a side of a hundred million
  // samples each sample was weighed for about six output samples, twice
  // over where a window was too long to keep: a quarter of a minute for
  // either image, a minute and a half at the size the decoders accept.
  if (zorv::testing::kAddressSanitizer) GTEST_SKIP() << "the bound is on CPU time, which AddressSanitizer multiplies";
  const Size shapes[] = {{1, 100'000'000}, {100'000'000, 1}};
  for (const Size from : shapes) {
    Pixels pixels = Pixels::allocate(from, 1);
    for (size_t i = 0; i < pixels.byte_count(); ++i) pixels.data[i] = static_cast<uint8_t>(i >> 20);
    const Size to = fitted_size(from, 1568);
    const double start = thread_cpu_seconds();
    const Pixels out = resize_lanczos3(pixels, to);
    const double spent = thread_cpu_seconds() - start;
    ASSERT_EQ(out.size, to);
    EXPECT_LT(spent, 4.0) << from.width << "x" << from.height;
  }
}

TEST(ImageJpegScans, AFileOfUpToTheLimitDecodesAndOneMoreIsRefused) {
  const std::string progressive = flat_grey_jpeg(64, 64, true, 200);
  int scans = 0;
  for (size_t at = progressive.find("\xFF\xDA"); at != std::string::npos; at = progressive.find("\xFF\xDA", at + 2)) {
    ++scans;
  }
  ASSERT_GT(scans, 1);
  ASSERT_LT(scans, kMaxJpegScans);
  auto at_limit = decode_jpeg(with_empty_scans(progressive, kMaxJpegScans - scans), kMaxDecodedBytes);
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  EXPECT_EQ(at_limit->data[0], 200);
  auto over = decode_jpeg(with_empty_scans(progressive, kMaxJpegScans - scans + 1), kMaxDecodedBytes);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "JPEG file has more than " + std::to_string(kMaxJpegScans) + " scans");
}

// Whether a step failed as told to stop.
template <class T>
bool stopped(const Result<T, std::string>& r) {
  return !r.ok() && r.error() == kStoppedText;
}

TEST(ImageStop, EachLongStepEndsAtTheAskThatSaysStop) {
  // Tall and wide enough that each step asks many times over.
  const std::string tall_png = flat_grey_png(1, 1 << 20);
  const std::string progressive = with_empty_scans(flat_grey_jpeg(256, 256, true), 50);
  Pixels tall = Pixels::allocate({3, 1 << 20}, 1);
  std::memset(tall.data.get(), 7, tall.byte_count());
  Pixels photo = Pixels::allocate({64, 8192}, 3);
  std::memset(photo.data.get(), 99, photo.byte_count());
  const std::string animation = animated_webp(16, 16, {[](uint32_t, uint32_t) { return std::array<uint8_t, 4>{1, 2, 3, 255}; }});
  const struct {
    const char* name;
    std::function<bool(const ShouldStop&)> stopped;  // whether the step ended early
    int stop_at;  // the ask that says stop
  } cases[] = {
      {"PNG rows", [&](const ShouldStop& s) { return stopped(decode_png(tall_png, kMaxDecodedBytes, {}, s)); }, 2},
      {"JPEG scans", [&](const ShouldStop& s) { return stopped(decode_jpeg(progressive, kMaxDecodedBytes, {}, s)); }, 2},
      {"resampling", [&](const ShouldStop& s) { return resize_lanczos3(tall, {1, 40}, s).data == nullptr; }, 2},
      {"JPEG encoding", [&](const ShouldStop& s) { return stopped(encode_jpeg(photo, 85, UINT64_MAX, s)); }, 2},
      // Its library decodes in one call, so it is asked once, before.
      {"WebP", [&](const ShouldStop& s) { return stopped(decode_webp(animation, kMaxDecodedBytes, {}, s)); }, 1},
  };
  for (const auto& c : cases) {
    int asks = 0;
    EXPECT_FALSE(c.stopped([&] { return ++asks >= 1 << 30; })) << c.name;
    EXPECT_GE(asks, c.stop_at) << c.name << ": asked too seldom to be stopped half way";
    const int whole = asks;
    asks = 0;
    EXPECT_TRUE(c.stopped([&] { return ++asks >= c.stop_at; })) << c.name;
    EXPECT_EQ(asks, c.stop_at) << c.name << " went on after it was told to stop";
    if (c.stop_at > 1) {
      EXPECT_LT(asks, whole) << c.name;
    }
  }
}

}  // namespace
}  // namespace zorv::image
