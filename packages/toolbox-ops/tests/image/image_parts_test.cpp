// The arithmetic and the resampler on their own, where a table can walk the
// boundaries without making an image for each case.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>

#include "image/codecs.hpp"

namespace zorv::image {
namespace {

using namespace std::string_literals;

struct FitCase {
  Size source;
  uint32_t cap;
  Size target;
  Size fitted;
};

TEST(ImageFittedSize, ScalesTheLongerSideToTheCapAndKeepsTheRatio) {
  const FitCase cases[] = {
      {{4000, 3000}, 1000, {1000, 750}, {1000, 750}},
      {{1001, 1}, 1000, {1000, 1}, {1000, 1}},       // 0.999 raised to 1
      {{3000, 1000}, 1000, {1000, 333}, {999, 333}},  // the ratio comes from 333 ÷ 1000
      {{3000, 2000}, 1024, {1024, 682}, {1023, 682}},
      {{2000, 3000}, 1024, {682, 1024}, {682, 1023}},
      {{5, 7}, 0, {1, 1}, {1, 1}},
      {{65535, 2}, 100, {100, 1}, {100, 1}},
      {{1000, 500}, 2000, {1000, 500}, {1000, 500}},  // never enlarged
  };
  for (const FitCase& c : cases) {
    Size target;
    const Size fitted = fitted_size(c.source, c.cap, &target);
    EXPECT_EQ(target, c.target) << c.source.width << "x" << c.source.height << " cap " << c.cap;
    EXPECT_EQ(fitted, c.fitted) << c.source.width << "x" << c.source.height << " cap " << c.cap;
  }
}

struct QualityCase {
  int quality;
  uint64_t encoded;
  uint64_t budget;
  int next;
};

TEST(ImageNextQuality, StepsByTheOvershootBetweenTenAndTheFloor) {
  const QualityCase cases[] = {
      {85, 2000, 1000, 75},   // twice the budget: step 10
      {85, 1001, 1000, 75},   // barely over: still at least 10
      {85, 5000, 1000, 45},   // five times: step 40
      {85, 3550, 1000, 60},   // 25.5 truncated to 25
      {85, 30000, 1000, 25},  // step 255, raised to the floor
      {85, 1, 0, 25},         // a budget of 0 takes the largest step
      {35, 2000, 1000, 25},   // 25 is always the last quality tried
      {45, 2000, 1000, 35},
  };
  for (const QualityCase& c : cases) {
    EXPECT_EQ(next_quality(c.quality, c.encoded, c.budget), c.next)
        << "q=" << c.quality << " encoded=" << c.encoded << " budget=" << c.budget;
  }
}

TEST(ImageDetectFormat, NamesFormatsByTheirLeadingBytesOnly) {
  const struct {
    std::string bytes;
    std::optional<Format> format;
  } cases[] = {
      {"\x89PNG\r\n\x1A\n rest"s, Format::Png},
      {"\xFF\xD8\xFF\xE0"s, Format::Jpeg},
      {"GIF87a..."s, Format::Gif},
      {"GIF89a..."s, Format::Gif},
      {"RIFF\x10\0\0\0WEBPVP8 "s, Format::WebP},
      {"RIFF\x10\0\0\0WAVEfmt "s, std::nullopt},
      {"RIFF\x10\0\0\0WEB"s, std::nullopt},
      {"BM\x36\0\0\0"s, Format::Bmp},
      {"II*\0"s, Format::Tiff},
      {"MM\0*"s, Format::Tiff},
      {"P6\n1 1\n255\n"s, Format::Pnm},
      {"P8"s, std::nullopt},
      {"qoif"s, Format::Qoi},
      {""s, std::nullopt},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>"s, std::nullopt},
      {"\x89PN"s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_format(c.bytes), c.format) << c.bytes;
}

TEST(ImageLimit, CountsEverySampleAndByteWithoutOverflow) {
  EXPECT_FALSE(exceeds_limit({1024, 1024}, 4, 2, 8u << 20));  // exactly the limit
  EXPECT_TRUE(exceeds_limit({1024, 1024}, 4, 2, (8u << 20) - 1));
  EXPECT_TRUE(exceeds_limit({1025, 1024}, 4, 2, 8u << 20));
  EXPECT_TRUE(exceeds_limit({UINT32_MAX, UINT32_MAX}, 4, 2, UINT64_MAX / 2));
  EXPECT_FALSE(exceeds_limit({0, UINT32_MAX}, 4, 2, 0));
}

Pixels filled(Size size, uint32_t channels, const std::function<uint8_t(uint32_t x, uint32_t y, uint32_t c)>& f) {
  Pixels p = Pixels::allocate(size, channels);
  for (uint32_t y = 0; y < size.height; ++y) {
    for (uint32_t x = 0; x < size.width; ++x) {
      for (uint32_t c = 0; c < channels; ++c) p.data[(size_t{y} * size.width + x) * channels + c] = f(x, y, c);
    }
  }
  return p;
}

uint8_t sample(const Pixels& p, uint32_t x, uint32_t y, uint32_t c = 0) {
  return p.data[(size_t{y} * p.size.width + x) * p.channels + c];
}

TEST(ImageResize, AFlatImageStaysFlatAtEverySize) {
  // Weights that do not sum to one would darken or brighten it, and an
  // off-by-one at an edge would show in the first or last row or column.
  const Pixels flat = filled({97, 53}, 3, [](uint32_t, uint32_t, uint32_t c) { return uint8_t(50 + 70 * c); });
  for (const Size to : {Size{10, 7}, Size{1, 1}, Size{96, 53}, Size{97, 1}, Size{200, 100}}) {
    const Pixels out = resize_lanczos3(flat, to);
    ASSERT_EQ(out.size, to);
    ASSERT_EQ(out.channels, 3u);
    for (uint32_t y = 0; y < to.height; ++y) {
      for (uint32_t x = 0; x < to.width; ++x) {
        for (uint32_t c = 0; c < 3; ++c) ASSERT_EQ(sample(out, x, y, c), 50 + 70 * c) << to.width << "x" << to.height;
      }
    }
  }
}

TEST(ImageResize, KeepsAnEdgeInThePlaceItHad) {
  // Black left half, white right half: a sampling centre shifted by a pixel
  // breaks the mirror symmetry of the result.
  const Pixels edge = filled({100, 4}, 1, [](uint32_t x, uint32_t, uint32_t) { return uint8_t(x < 50 ? 0 : 255); });
  const Pixels out = resize_lanczos3(edge, {10, 1});
  EXPECT_EQ(sample(out, 0, 0), 0);
  EXPECT_EQ(sample(out, 9, 0), 255);
  for (uint32_t x = 0; x < 5; ++x) {
    EXPECT_NEAR(int{sample(out, x, 0)} + int{sample(out, 9 - x, 0)}, 255, 1) << x;
  }
}

TEST(ImageResize, TheSameSizeIsACopy) {
  const Pixels src = filled({5, 3}, 1, [](uint32_t x, uint32_t y, uint32_t) { return uint8_t(x * 40 + y); });
  const Pixels out = resize_lanczos3(src, src.size);
  ASSERT_EQ(out.size, src.size);
  EXPECT_EQ(std::memcmp(out.data.get(), src.data.get(), src.byte_count()), 0);
  EXPECT_NE(out.data.get(), src.data.get());
}

}  // namespace
}  // namespace zorv::image
