// The resampler is written here rather than taken from a library: none of
// the installed ones offers Lanczos with three lobes under the exact sizing
// rule fetches promise. Both passes work in single precision; the sizes are
// computed in double precision, as the rule is stated.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "image/codecs.hpp"

namespace zorv::image {

namespace {

uint32_t saturate_to_u32(double v) {
  if (!(v > 0)) return 0;  // NaN too
  if (v >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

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

// Weights a side's table keeps for each output sample: the support of
// three lobes either way, widened by the ratio when shrinking.
size_t stride_for(uint32_t in, uint32_t out) {
  const float ratio = static_cast<float>(in) / static_cast<float>(out);
  return static_cast<size_t>(std::ceil(3.0f * std::max(ratio, 1.0f))) * 2 + 2;
}

Contributions contributions(uint32_t in, uint32_t out) {
  const float ratio = static_cast<float>(in) / static_cast<float>(out);
  const float sratio = std::max(ratio, 1.0f);
  const float support = 3.0f * sratio;
  Contributions c;
  c.stride = stride_for(in, out);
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

// One output row from one row of vertical sums.
template <uint32_t Channels>
void horizontal_pass(const float* src_row, const Contributions& c, uint8_t* dst, uint32_t out_w) {
  for (uint32_t x = 0; x < out_w; ++x) {
    const float* w = &c.weights[size_t{x} * c.stride];
    const float* s = src_row + size_t{c.first[x]} * Channels;
    float acc[Channels] = {};
    for (uint32_t k = 0; k < c.count[x]; ++k) {
      for (uint32_t ch = 0; ch < Channels; ++ch) acc[ch] += w[k] * s[size_t{k} * Channels + ch];
    }
    for (uint32_t ch = 0; ch < Channels; ++ch) dst[size_t{x} * Channels + ch] = to_byte(acc[ch]);
  }
}

}  // namespace

Size fitted_size(Size size, uint32_t cap, Size* target) {
  if (size.width == 0 || size.height == 0) {
    if (target) *target = size;
    return size;
  }
  const double w = size.width;
  const double h = size.height;
  const double scale = std::min(static_cast<double>(cap) / std::max(w, h), 1.0);
  const Size box{std::max<uint32_t>(saturate_to_u32(scale * w), 1), std::max<uint32_t>(saturate_to_u32(scale * h), 1)};
  if (target) *target = box;
  const double ratio = std::min(static_cast<double>(box.width) / w, static_cast<double>(box.height) / h);
  return Size{std::max<uint32_t>(saturate_to_u32(std::round(w * ratio)), 1),
              std::max<uint32_t>(saturate_to_u32(std::round(h * ratio)), 1)};
}

Pixels resize_lanczos3(const Pixels& from, Size to) {
  if (to == from.size) {
    Pixels copy = Pixels::allocate(from.size, from.channels);
    std::memcpy(copy.data.get(), from.data.get(), from.byte_count());
    return copy;
  }
  const size_t in_row = from.row_bytes();
  const Contributions vert = contributions(from.size.height, to.height);
  const Contributions horiz = contributions(from.size.width, to.width);
  Pixels out = Pixels::allocate(to, from.channels);

  // Vertical first: an output row's sums are a weighted sum of whole input
  // rows, which keeps the inner loop running along memory, and the
  // horizontal pass turns them into the output row at once, so one row of
  // sums is all there is between the passes.
  std::vector<float> sums(in_row);
  for (uint32_t y = 0; y < to.height; ++y) {
    std::fill(sums.begin(), sums.end(), 0.0f);
    const float* w = &vert.weights[size_t{y} * vert.stride];
    for (uint32_t k = 0; k < vert.count[y]; ++k) {
      const uint8_t* src = from.data.get() + size_t{vert.first[y] + k} * in_row;
      const float wk = w[k];
      for (size_t i = 0; i < in_row; ++i) sums[i] += wk * static_cast<float>(src[i]);
    }
    uint8_t* dst = out.data.get() + size_t{y} * out.row_bytes();
    if (from.channels == 1) {
      horizontal_pass<1>(sums.data(), horiz, dst, to.width);
    } else {
      horizontal_pass<3>(sums.data(), horiz, dst, to.width);
    }
  }
  return out;
}

uint64_t resize_working_bytes(Size from, uint32_t channels, Size to) {
  if (to == from || to.width == 0 || to.height == 0) return 0;
  // Per output sample of each side: its weights and two indices.
  const auto table = [](uint32_t in, uint32_t out) {
    return uint64_t{out} * (stride_for(in, out) * sizeof(float) + 2 * sizeof(uint32_t));
  };
  return table(from.height, to.height) + table(from.width, to.width) + uint64_t{from.width} * channels * sizeof(float) +
         4096;
}

}  // namespace zorv::image
