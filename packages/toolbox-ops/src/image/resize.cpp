// The resampler is written here rather than taken from a library: none of
// the installed ones offers Lanczos with three lobes under the exact sizing
// rule fetches promise. Both passes work in single precision; the sizes are
// computed in double precision, as the rule is stated.
//
// What it holds beside the two images is bounded by constants, whatever the
// shape: a side's weights grow with its input (about six a sample when
// shrinking), and an image one pixel wide and millions tall would need a
// table of gigabytes if the weights were kept for the whole side. The
// vertical weights are worked out for one output row at a time, the
// horizontal ones for a strip of output columns at a time, and the rows of
// vertical sums for a slice of input columns at a time. Every sum still
// adds the same products in the same order as a whole-image pass would, so
// the result is the same to the byte.
//
// Working out a weight costs two sines, and each input sample of a side is
// weighed for about six output samples: along a side of hundreds of
// millions of samples that is minutes. A side shrunk so far that one
// output sample's window could not be kept (a few tens of thousands of
// input samples to one) is first averaged over boxes of a whole number of
// samples, leaving the filter a few hundred to one; the box is far narrower
// than the filter, so the picture is the same, give or take a rounding. The
// boxed copy, a hundred and seventy times smaller than the source at most,
// is all that adds to the constants above.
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

// The largest number of weights one output sample keeps worked out at
// once (1 MiB of them); past it they are worked out again for each use.
constexpr size_t kHeldWindow = size_t{1} << 18;
// The horizontal weights of one strip of output columns (4 MiB), and the
// most columns a strip takes.
constexpr size_t kStripWeights = size_t{1} << 20;
constexpr size_t kStripColumns = size_t{1} << 16;
// Vertical sums are made for this many input samples at a time (4 MiB).
constexpr size_t kSliceSamples = size_t{1} << 20;
// About what a side's shrinking is left at after its boxes.
constexpr uint64_t kBoxedRatio = 256;

// One side of the resize: which input samples each output sample is made of.
struct Axis {
  Axis(uint32_t in, uint32_t out)
      : in(in),
        ratio(static_cast<float>(in) / static_cast<float>(out)),
        sratio(std::max(ratio, 1.0f)),
        support(3.0f * sratio),
        // As many weights as the support of three lobes either way can
        // take, widened by the ratio when shrinking.
        stride(static_cast<size_t>(std::ceil(support)) * 2 + 2) {}

  uint32_t in;
  float ratio;
  float sratio;
  float support;
  size_t stride;
};

// The input samples first .. first + count - 1 of one output sample and
// the sum their raw weights are divided by.
class Window {
 public:
  Window() = default;
  Window(const Axis& axis, uint32_t o) : axis_(&axis) {
    centre_ = (static_cast<float>(o) + 0.5f) * axis.ratio;
    const int64_t in = axis.in;
    const int64_t left = std::clamp<int64_t>(static_cast<int64_t>(std::floor(centre_ - axis.support)), 0, in - 1);
    const int64_t right = std::clamp<int64_t>(static_cast<int64_t>(std::ceil(centre_ + axis.support)), left + 1, in);
    first = static_cast<uint32_t>(left);
    count = static_cast<uint32_t>(std::min<size_t>(static_cast<size_t>(right - left), axis.stride));
  }

  // Writes the normalised weights to `out` (room for `count`).
  void write(float* out) {
    float sum = 0.0f;
    for (uint32_t k = 0; k < count; ++k) {
      out[k] = raw(k);
      sum += out[k];
    }
    if (sum != 0.0f) {
      for (uint32_t k = 0; k < count; ++k) out[k] /= sum;
    }
  }

  uint32_t first = 0;
  uint32_t count = 0;

 private:
  float raw(uint32_t k) const {
    return lanczos3((static_cast<float>(int64_t{first} + k) - (centre_ - 0.5f)) / axis_->sratio);
  }

  const Axis* axis_ = nullptr;
  float centre_ = 0.0f;
};

// The weights of one output sample, in `room`. A window never holds more
// than kHeldWindow of them: a side that would need more is boxed first.
class Weights {
 public:
  Weights(const Axis& axis, uint32_t o, std::vector<float>& room) : window_(axis, o) {
    if (room.size() < window_.count) room.resize(window_.count);
    window_.write(room.data());
    held_ = room.data();
  }
  uint32_t first() const { return window_.first; }
  uint32_t count() const { return window_.count; }
  const float* held() const { return held_; }

 private:
  Window window_;
  const float* held_ = nullptr;
};

// Consecutive output columns and their horizontal weights.
struct Strip {
  uint32_t begin = 0;  // output columns begin .. end - 1
  uint32_t end = 0;
  std::vector<uint32_t> first;
  std::vector<uint32_t> count;
  std::vector<size_t> offset;  // of each column's weights in `weights`
  std::vector<float> weights;

  // Input columns lo .. hi - 1 feed the strip.
  uint32_t lo() const { return first.front(); }
  uint32_t hi() const { return first.back() + count.back(); }
};

// The strip of output columns from `begin`: as many as fit kStripWeights
// and kStripColumns, at least one.
void next_strip(const Axis& axis, uint32_t begin, uint32_t out, Strip& s) {
  // Reserved at their largest once, so that filling never reallocates.
  const size_t columns = std::min<size_t>(out - begin, kStripColumns);
  s.first.reserve(columns);
  s.count.reserve(columns);
  s.offset.reserve(columns);
  s.weights.reserve(static_cast<size_t>(std::min<uint64_t>(uint64_t{columns} * axis.stride, kStripWeights)));
  s.begin = begin;
  s.first.clear();
  s.count.clear();
  s.offset.clear();
  s.weights.clear();
  uint32_t x = begin;
  for (; x < out && s.first.size() < kStripColumns; ++x) {
    Window w(axis, x);
    if (!s.first.empty() && s.weights.size() + w.count > kStripWeights) break;
    const size_t at = s.weights.size();
    s.weights.resize(at + w.count);
    w.write(s.weights.data() + at);
    s.first.push_back(w.first);
    s.count.push_back(w.count);
    s.offset.push_back(at);
  }
  s.end = x;
}

uint8_t to_byte(float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f); }

// Adds to each column's sums what input columns lo .. hi - 1 give it;
// `sums` holds the vertical sums of those input columns.
template <uint32_t Channels>
void horizontal_slice(const Strip& s, const float* sums, uint32_t lo, uint32_t hi, float* acc) {
  for (size_t j = 0; j < s.first.size(); ++j) {
    const uint32_t first = s.first[j];
    if (first >= hi) break;  // windows start in order
    const uint32_t end = first + s.count[j];
    if (end <= lo) continue;
    const uint32_t k0 = std::max(first, lo) - first;
    const uint32_t k1 = std::min(end, hi) - first;
    const float* src = sums + size_t{first + k0 - lo} * Channels;
    float a[Channels];
    for (uint32_t ch = 0; ch < Channels; ++ch) a[ch] = acc[j * Channels + ch];
    const float* w = s.weights.data() + s.offset[j];
    for (uint32_t k = k0; k < k1; ++k, src += Channels) {
      for (uint32_t ch = 0; ch < Channels; ++ch) a[ch] += w[k] * src[ch];
    }
    for (uint32_t ch = 0; ch < Channels; ++ch) acc[j * Channels + ch] = a[ch];
  }
}

// How often the vertical pass looks whether to stop within one window: a
// window may reach over millions of rows of an image one sample wide.
constexpr uint32_t kStopEvery = uint32_t{1} << 16;
// Up to this many sums at once are kept in registers rather than memory,
// where each addition would wait for the previous one's store.
constexpr size_t kNarrowSlice = 8;

// The vertical sums of `n` samples from `offset` of each row the window of
// `w` covers, into `sums`, adding weight k × the sample of its row k.
// False when `stop` said so.
bool vertical_sums(const Pixels& from, const Weights& w, size_t offset, size_t n, float* sums,
                   const ShouldStop& stop) {
  const size_t in_row = from.row_bytes();
  const uint8_t* rows = from.data.get() + size_t{w.first()} * in_row + offset;
  const float* weight = w.held();
  std::fill(sums, sums + n, 0.0f);
  for (uint64_t from_k = 0; from_k < w.count(); from_k += kStopEvery) {
    if (from_k > 0 && stop && stop()) return false;
    const auto k0 = static_cast<uint32_t>(from_k);
    const auto k1 = static_cast<uint32_t>(std::min<uint64_t>(w.count(), from_k + kStopEvery));
    if (n <= kNarrowSlice) {
      for (size_t i = 0; i < n; ++i) {
        float a = sums[i];
        const uint8_t* src = rows + size_t{k0} * in_row + i;
        for (uint32_t k = k0; k < k1; ++k, src += in_row) a += weight[k] * static_cast<float>(*src);
        sums[i] = a;
      }
    } else {
      for (uint32_t k = k0; k < k1; ++k) {
        const uint8_t* src = rows + size_t{k} * in_row;
        const float wk = weight[k];
        for (size_t i = 0; i < n; ++i) sums[i] += wk * static_cast<float>(src[i]);
      }
    }
  }
  return true;
}

uint32_t ceil_div(uint32_t a, uint32_t b) { return static_cast<uint32_t>((uint64_t{a} + b - 1) / b); }

// The whole number of input samples a side's boxes average, 1 for a side
// whose windows are kept as they are.
uint32_t box_factor(uint32_t in, uint32_t out) {
  if (out == 0 || Axis(in, out).stride <= kHeldWindow) return 1;
  return static_cast<uint32_t>(std::max<uint64_t>(in / (uint64_t{out} * kBoxedRatio), 2));
}

Size boxed_size(Size from, Size to) {
  return {ceil_div(from.width, box_factor(from.width, to.width)),
          ceil_div(from.height, box_factor(from.height, to.height))};
}

// Rows between two looks at whether to stop while boxing.
constexpr uint32_t kBoxRowsBetweenStops = uint32_t{1} << 16;

// `from` with each box of fx × fy samples (fewer at the right and bottom
// edges) averaged into one sample, rounded to the nearest. Empty when
// `stop` said so.
Pixels box_shrink(const Pixels& from, uint32_t fx, uint32_t fy, const ShouldStop& stop) {
  const uint32_t channels = from.channels;
  const uint32_t width = from.size.width;
  const uint32_t height = from.size.height;
  Pixels out = Pixels::allocate({ceil_div(width, fx), ceil_div(height, fy)}, channels);
  std::vector<uint64_t> sums(out.row_bytes());
  for (uint32_t y = 0; y < out.size.height; ++y) {
    std::fill(sums.begin(), sums.end(), 0);
    const uint32_t y0 = y * fy;  // below height: y < ceil(height / fy)
    const uint32_t rows = std::min(fy, height - y0);
    for (uint32_t r = 0; r < rows; ++r) {
      if (stop && (y0 + r) % kBoxRowsBetweenStops == 0 && stop()) return Pixels{};
      const uint8_t* src = from.data.get() + size_t{y0 + r} * from.row_bytes();
      if (fx == 1) {
        for (size_t i = 0; i < sums.size(); ++i) sums[i] += src[i];
        continue;
      }
      for (uint32_t bx = 0; bx < out.size.width; ++bx) {
        uint64_t* s = &sums[size_t{bx} * channels];
        const uint32_t cols = std::min(fx, width - bx * fx);
        for (uint32_t k = 0; k < cols; ++k, src += channels) {
          for (uint32_t ch = 0; ch < channels; ++ch) s[ch] += src[ch];
        }
      }
    }
    uint8_t* dst = out.data.get() + size_t{y} * out.row_bytes();
    for (uint32_t bx = 0; bx < out.size.width; ++bx) {
      const uint64_t area = uint64_t{std::min(fx, width - bx * fx)} * rows;
      for (uint32_t ch = 0; ch < channels; ++ch) {
        const size_t i = size_t{bx} * channels + ch;
        dst[i] = static_cast<uint8_t>((sums[i] + area / 2) / area);
      }
    }
  }
  return out;
}

// The filter alone, from a source whose windows are all kept.
Pixels lanczos3(const Pixels& from, Size to, const ShouldStop& stop) {
  const uint32_t channels = from.channels;
  const Axis vert(from.size.height, to.height);
  const Axis horiz(from.size.width, to.width);
  Pixels out = Pixels::allocate(to, channels);
  const uint32_t slice_columns = static_cast<uint32_t>(std::max<size_t>(kSliceSamples / channels, 1));

  // Vertical first: an output row's sums are a weighted sum of whole input
  // rows (of the slice), which keeps the inner loop running along memory,
  // and the horizontal pass turns them into the strip's output at once.
  Strip strip;
  std::vector<float> room;
  std::vector<float> sums;
  std::vector<float> acc;
  for (uint32_t x0 = 0; x0 < to.width; x0 = strip.end) {
    next_strip(horiz, x0, to.width, strip);
    const uint32_t columns = strip.end - strip.begin;
    acc.resize(size_t{columns} * channels);
    for (uint32_t y = 0; y < to.height; ++y) {
      const Weights w(vert, y, room);
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (uint32_t lo = strip.lo(); lo < strip.hi();) {
        if (stop && stop()) return Pixels{};
        const uint32_t hi = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{lo} + slice_columns, strip.hi()));
        const size_t n = size_t{hi - lo} * channels;
        sums.resize(n);
        if (!vertical_sums(from, w, size_t{lo} * channels, n, sums.data(), stop)) return Pixels{};
        if (channels == 1) {
          horizontal_slice<1>(strip, sums.data(), lo, hi, acc.data());
        } else {
          horizontal_slice<3>(strip, sums.data(), lo, hi, acc.data());
        }
        lo = hi;
      }
      uint8_t* dst = out.data.get() + size_t{y} * out.row_bytes() + size_t{strip.begin} * channels;
      for (size_t i = 0; i < acc.size(); ++i) dst[i] = to_byte(acc[i]);
    }
  }
  return out;
}

uint64_t lanczos3_working_bytes(Size from, uint32_t channels, Size to) {
  const Axis vert(from.height, to.height);
  const Axis horiz(from.width, to.width);
  // A strip: its weights and, per column, two indices, an offset and the
  // sums of its channels.
  const uint64_t columns = std::min<uint64_t>(to.width, kStripColumns);
  const uint64_t strip_weights = std::min<uint64_t>(uint64_t{to.width} * horiz.stride, kStripWeights);
  const uint64_t strip = strip_weights * sizeof(float) + columns * (2 * sizeof(uint32_t) + sizeof(size_t) + channels * sizeof(float));
  // One output row's vertical weights, and the vertical sums of a slice.
  const uint64_t row_weights = std::min<uint64_t>(vert.stride, kHeldWindow) * sizeof(float);
  const uint64_t slice = std::min<uint64_t>(uint64_t{from.width} * channels, kSliceSamples) * sizeof(float);
  return strip + row_weights + slice + 4096;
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

Pixels resize_lanczos3(const Pixels& from, Size to, const ShouldStop& stop) {
  if (to == from.size) {
    Pixels copy = Pixels::allocate(from.size, from.channels);
    std::memcpy(copy.data.get(), from.data.get(), from.byte_count());
    return copy;
  }
  const uint32_t fx = box_factor(from.size.width, to.width);
  const uint32_t fy = box_factor(from.size.height, to.height);
  if (fx == 1 && fy == 1) return lanczos3(from, to, stop);
  const Pixels boxed = box_shrink(from, fx, fy, stop);
  if (boxed.data == nullptr) return Pixels{};
  return lanczos3(boxed, to, stop);
}

uint64_t resize_working_bytes(Size from, uint32_t channels, Size to) {
  if (to == from || to.width == 0 || to.height == 0) return 0;
  const Size boxed = boxed_size(from, to);
  if (boxed == from) return lanczos3_working_bytes(from, channels, to);
  // The boxed image and a row of its sums.
  const uint64_t box = uint64_t{boxed.width} * boxed.height * channels + uint64_t{boxed.width} * channels * sizeof(uint64_t);
  return box + lanczos3_working_bytes(boxed, channels, to);
}

}  // namespace zorv::image
