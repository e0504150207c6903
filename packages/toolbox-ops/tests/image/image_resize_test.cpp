// The resampler works one output row at a time, with its weights worked
// out a row or a strip of columns at a time. Before, it kept every output
// row's vertical sums at once (input width × output height floats) and the
// weights of both sides whole; that version is kept here, as it was, and
// the two must agree to the byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "image/codecs.hpp"
#include "image_fixtures.hpp"

// Rounding as the library's: no fused multiply-adds.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace zorv::image {
namespace {

float sinc(float x) {
  if (x == 0.0f) return 1.0f;
  const float a = x * std::numbers::pi_v<float>;
  return std::sin(a) / a;
}

float lanczos3(float x) { return std::fabs(x) < 3.0f ? sinc(x) * sinc(x / 3.0f) : 0.0f; }

// The input samples each output sample is made of: for output i the inputs
// first[i] .. first[i] + count[i] - 1, with weights from weights[i * stride].
struct Contributions {
  std::vector<uint32_t> first;
  std::vector<uint32_t> count;
  std::vector<float> weights;
  size_t stride = 0;
};

Contributions contributions(uint32_t in, uint32_t out) {
  const float ratio = static_cast<float>(in) / static_cast<float>(out);
  const float sratio = std::max(ratio, 1.0f);
  const float support = 3.0f * sratio;
  Contributions c;
  c.stride = static_cast<size_t>(std::ceil(support)) * 2 + 2;
  c.first.resize(out);
  c.count.resize(out);
  c.weights.assign(size_t{out} * c.stride, 0.0f);
  for (uint32_t o = 0; o < out; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    const int64_t left = std::clamp<int64_t>(static_cast<int64_t>(std::floor(centre - support)), 0, int64_t{in} - 1);
    const int64_t right = std::clamp<int64_t>(static_cast<int64_t>(std::ceil(centre + support)), left + 1, in);
    const size_t n = std::min<size_t>(static_cast<size_t>(right - left), c.stride);
    float* w = &c.weights[size_t{o} * c.stride];
    float sum = 0.0f;
    for (size_t k = 0; k < n; ++k) {
      w[k] = lanczos3((static_cast<float>(left + static_cast<int64_t>(k)) - (centre - 0.5f)) / sratio);
      sum += w[k];
    }
    if (sum != 0.0f) {
      for (size_t k = 0; k < n; ++k) w[k] /= sum;
    }
    c.first[o] = static_cast<uint32_t>(left);
    c.count[o] = static_cast<uint32_t>(n);
  }
  return c;
}

uint8_t to_byte(float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f); }

template <uint32_t Channels>
void horizontal_pass(const std::vector<float>& rows, size_t in_row, const Contributions& c, Pixels& out) {
  const uint32_t out_w = out.size.width;
  for (uint32_t y = 0; y < out.size.height; ++y) {
    const float* src = rows.data() + size_t{y} * in_row;
    uint8_t* dst = out.data.get() + size_t{y} * out.row_bytes();
    for (uint32_t x = 0; x < out_w; ++x) {
      const float* w = &c.weights[size_t{x} * c.stride];
      const float* s = src + size_t{c.first[x]} * Channels;
      float acc[Channels] = {};
      for (uint32_t k = 0; k < c.count[x]; ++k) {
        for (uint32_t ch = 0; ch < Channels; ++ch) acc[ch] += w[k] * s[size_t{k} * Channels + ch];
      }
      for (uint32_t ch = 0; ch < Channels; ++ch) dst[size_t{x} * Channels + ch] = to_byte(acc[ch]);
    }
  }
}

Pixels whole_image_resize(const Pixels& from, Size to) {
  if (to == from.size) {
    Pixels copy = Pixels::allocate(from.size, from.channels);
    std::memcpy(copy.data.get(), from.data.get(), from.byte_count());
    return copy;
  }
  const size_t in_row = from.row_bytes();

  // Vertical first: every output row is a weighted sum of whole input rows,
  // which keeps the inner loop running along memory.
  const Contributions vert = contributions(from.size.height, to.height);
  std::vector<float> rows(in_row * to.height, 0.0f);
  for (uint32_t y = 0; y < to.height; ++y) {
    float* acc = rows.data() + size_t{y} * in_row;
    const float* w = &vert.weights[size_t{y} * vert.stride];
    for (uint32_t k = 0; k < vert.count[y]; ++k) {
      const uint8_t* src = from.data.get() + size_t{vert.first[y] + k} * in_row;
      const float wk = w[k];
      for (size_t i = 0; i < in_row; ++i) acc[i] += wk * static_cast<float>(src[i]);
    }
  }

  const Contributions horiz = contributions(from.size.width, to.width);
  Pixels out = Pixels::allocate(to, from.channels);
  if (from.channels == 1) {
    horizontal_pass<1>(rows, in_row, horiz, out);
  } else {
    horizontal_pass<3>(rows, in_row, horiz, out);
  }
  return out;
}


TEST(ImageResize, GivesTheBytesTheWholeImageVersionGave) {
  const struct {
    Size from;
    uint32_t channels;
    Size to;
    // Shrunk along a side by more than one output sample's weights can be
    // kept for: that side is averaged over boxes first, which may move a
    // sample by one.
    bool boxed = false;
  } cases[] = {
      {{97, 53}, 3, {10, 7}},        {{97, 53}, 1, {96, 53}},     {{97, 53}, 3, {97, 1}},
      {{1000, 3}, 3, {333, 1}},      {{23, 1000}, 1, {1, 1}},     {{300, 200}, 3, {299, 199}},
      {{1001, 1}, 3, {1000, 1}},     {{640, 480}, 3, {457, 343}}, {{640, 480}, 1, {64, 48}},
      {{31, 29}, 1, {200, 100}},  // enlarged
      {{4000, 12}, 3, {1568, 5}},    {{7, 2500}, 1, {3, 1071}},
      // Where the weights are no longer all kept at once: strips of a few
      // windows, each in slices, and many strips of many columns.
      {{800'000, 1}, 3, {20, 1}},    {{200'000, 3}, 3, {20'000, 1}},
      // Windows of a few hundred thousand samples, down a column of one to
      // seven pixels and along a row, to one sample or to several; and both
      // sides at once.
      {{1, 300'000}, 1, {1, 1}, true},  {{2, 300'000}, 3, {1, 2}, true},  {{400'000, 1}, 3, {1, 1}, true},
      {{7, 2'000'000}, 1, {1, 40}, true}, {{3'000'000, 2}, 3, {60, 1}, true},
      {{45'000, 45}, 1, {1, 1}, true},
  };
  for (const auto& c : cases) {
    // Noise over a ramp along the longer side, so that a boxed side still
    // has a picture to keep, not only its mean.
    Pixels from = Pixels::allocate(c.from, c.channels);
    const bool tall = c.from.height > c.from.width;
    for (uint32_t y = 0; y < c.from.height; ++y) {
      for (uint32_t x = 0; x < c.from.width; ++x) {
        const double along = tall ? double(y) / c.from.height : double(x) / c.from.width;
        for (uint32_t ch = 0; ch < c.channels; ++ch) {
          const size_t i = (size_t{y} * c.from.width + x) * c.channels + ch;
          from.data[i] = static_cast<uint8_t>(along * 192 + image_fixtures::noise(static_cast<uint32_t>(i % 4099),
                                                                                   static_cast<uint32_t>(i / 4099)) / 4);
        }
      }
    }
    const Pixels want = whole_image_resize(from, c.to);
    const Pixels got = resize_lanczos3(from, c.to);
    const std::string shown = std::to_string(c.from.width) + "x" + std::to_string(c.from.height) + "x" +
                              std::to_string(c.channels) + " to " + std::to_string(c.to.width) + "x" +
                              std::to_string(c.to.height);
    ASSERT_EQ(got.size, c.to) << shown;
    ASSERT_EQ(got.channels, c.channels) << shown;
    if (!c.boxed) {
      EXPECT_EQ(std::memcmp(got.data.get(), want.data.get(), want.byte_count()), 0) << shown;
      continue;
    }
    int most = 0;
    for (size_t i = 0; i < want.byte_count(); ++i) most = std::max(most, std::abs(int{got.data[i]} - int{want.data[i]}));
    EXPECT_LE(most, 1) << shown;
  }
}

}  // namespace
}  // namespace zorv::image
