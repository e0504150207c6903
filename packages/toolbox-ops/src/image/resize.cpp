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
    sum_ = sum;
    if (sum != 0.0f) {
      for (uint32_t k = 0; k < count; ++k) out[k] /= sum;
    }
  }
  // For weights that are not kept: the sum, for normalised() to divide by.
  void add_up() {
    float sum = 0.0f;
    for (uint32_t k = 0; k < count; ++k) sum += raw(k);
    sum_ = sum;
  }
  // The same value write() gives for `k`, after add_up() or write().
  float normalised(uint32_t k) const {
    const float w = raw(k);
    return sum_ != 0.0f ? w / sum_ : w;
  }

  uint32_t first = 0;
  uint32_t count = 0;

 private:
  float raw(uint32_t k) const {
    return lanczos3((static_cast<float>(int64_t{first} + k) - (centre_ - 0.5f)) / axis_->sratio);
  }

  const Axis* axis_ = nullptr;
  float centre_ = 0.0f;
  float sum_ = 0.0f;
};

// The weights of one output sample: kept when they fit, otherwise worked
// out again wherever one is used.
class Weights {
 public:
  Weights(const Axis& axis, uint32_t o, std::vector<float>& room) : window_(axis, o) {
    if (window_.count <= kHeldWindow) {
      if (room.size() < window_.count) room.resize(window_.count);
      window_.write(room.data());
      held_ = room.data();
    } else {
      window_.add_up();
    }
  }
  uint32_t first() const { return window_.first; }
  uint32_t count() const { return window_.count; }
  // The kept weights; null when they are worked out as used.
  const float* held() const { return held_; }
  const Window& window() const { return window_; }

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
  // A single column whose weights are too many to keep, worked out as used.
  bool unkept = false;
  Window unkept_window;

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
  s.unkept = false;
  uint32_t x = begin;
  for (; x < out && s.first.size() < kStripColumns; ++x) {
    Window w(axis, x);
    if (w.count > kHeldWindow) {
      if (!s.first.empty()) break;
      w.add_up();
      s.first.push_back(w.first);
      s.count.push_back(w.count);
      s.offset.push_back(0);
      s.unkept = true;
      s.unkept_window = w;
      ++x;
      break;
    }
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
    if (s.unkept) {
      for (uint32_t k = k0; k < k1; ++k, src += Channels) {
        const float w = s.unkept_window.normalised(k);
        for (uint32_t ch = 0; ch < Channels; ++ch) a[ch] += w * src[ch];
      }
    } else {
      const float* w = s.weights.data() + s.offset[j];
      for (uint32_t k = k0; k < k1; ++k, src += Channels) {
        for (uint32_t ch = 0; ch < Channels; ++ch) a[ch] += w[k] * src[ch];
      }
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
// `w` covers, into `sums`, adding weight(k) × the sample of its row k.
// False when `stop` said so.
template <class Weight>
bool vertical_sums(const Pixels& from, const Weights& w, const Weight& weight, size_t offset, size_t n, float* sums,
                   const ShouldStop& stop) {
  const size_t in_row = from.row_bytes();
  const uint8_t* rows = from.data.get() + size_t{w.first()} * in_row + offset;
  std::fill(sums, sums + n, 0.0f);
  for (uint64_t from_k = 0; from_k < w.count(); from_k += kStopEvery) {
    if (from_k > 0 && stop && stop()) return false;
    const auto k0 = static_cast<uint32_t>(from_k);
    const auto k1 = static_cast<uint32_t>(std::min<uint64_t>(w.count(), from_k + kStopEvery));
    if (n <= kNarrowSlice) {
      for (size_t i = 0; i < n; ++i) {
        float a = sums[i];
        const uint8_t* src = rows + size_t{k0} * in_row + i;
        for (uint32_t k = k0; k < k1; ++k, src += in_row) a += weight(k) * static_cast<float>(*src);
        sums[i] = a;
      }
    } else {
      for (uint32_t k = k0; k < k1; ++k) {
        const uint8_t* src = rows + size_t{k} * in_row;
        const float wk = weight(k);
        for (size_t i = 0; i < n; ++i) sums[i] += wk * static_cast<float>(src[i]);
      }
    }
  }
  return true;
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
        const size_t offset = size_t{lo} * channels;
        const bool done =
            w.held() != nullptr
                ? vertical_sums(from, w, [held = w.held()](uint32_t k) { return held[k]; }, offset, n, sums.data(), stop)
                : vertical_sums(from, w, [&window = w.window()](uint32_t k) { return window.normalised(k); }, offset, n,
                                sums.data(), stop);
        if (!done) return Pixels{};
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

uint64_t resize_working_bytes(Size from, uint32_t channels, Size to) {
  if (to == from || to.width == 0 || to.height == 0) return 0;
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

}  // namespace zorv::image
