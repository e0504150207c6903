// The arithmetic, the resampler, the encoder and the animation path on
// their own, where a table can walk the boundaries without going through a
// whole preparation for each case.
#include <gtest/gtest.h>
#include <webp/demux.h>
#include <webp/mux.h>

#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "image/codecs.hpp"
#include "image_fixtures.hpp"

namespace zorv::image {
namespace {

using namespace std::string_literals;

struct FitCase {
  Size source;
  uint32_t cap;
  Size target;
  Size fitted;
};

// Each row is one `fitted_size` case. `target` is the box that `fitted_size` reports through its
// out-parameter, and `fitted` is the size it returns. They differ when the short side is rounded
// down first and the long side is then recomputed from it. For example, 300×100 at cap 100 gives
// the box 100×33, and 300 × 33 ÷ 100 = 99 gives 99×33.
TEST(ImageFittedSize, ScalesTheLongerSideToTheCapAndKeepsTheRatio) {
  // In 3000×2000 at 1024, the short side is 2000 × 1024 ÷ 3000 = 682.67, kept as 682. Then 3000 ×
  // 682 ÷ 2000 = 1023 becomes the width; the swapped row checks that a tall source is treated the
  // same way. A cap of 0 still gives 1×1. In 65535×2 the short side rounds to 0 and is raised to
  // 1, while the fitted long side stays at the cap.
  const FitCase cases[] = {
      {{4000, 3000}, 1000, {1000, 750}, {1000, 750}},
      {{1001, 1}, 1000, {1000, 1}, {1000, 1}},       // 0.999 raised to 1
      {{3000, 1000}, 1000, {1000, 333}, {999, 333}},  // the ratio comes from 333 ÷ 1000
      {{300, 100}, 100, {100, 33}, {99, 33}},
      {{3000, 2000}, 1024, {1024, 682}, {1023, 682}},
      {{2000, 3000}, 1024, {682, 1024}, {682, 1023}},
      {{5, 7}, 0, {1, 1}, {1, 1}},
      {{65535, 2}, 100, {100, 1}, {100, 1}},
      {{1000, 500}, 2000, {1000, 500}, {1000, 500}},  // never enlarged
  };
  for (const FitCase& c : cases) {
    Size target;
    // `target` is filled through the pointer, so one call checks both the box and the fitted size.
    const Size fitted = fitted_size(c.source, c.cap, &target);
    EXPECT_EQ(target, c.target) << c.source.width << "x" << c.source.height << " cap " << c.cap;
    EXPECT_EQ(fitted, c.fitted) << c.source.width << "x" << c.source.height << " cap " << c.cap;
  }
}

// Each row is one `next_quality` case: the quality just tried, the bytes it produced, the byte
// budget and the quality expected next.
struct QualityCase {
  int quality;
  uint64_t encoded;
  uint64_t budget;
  int next;
};

TEST(ImageNextQuality, StepsByTheOvershootBetweenTenAndTheFloor) {
  // In the first four rows the step is ten times how far encoded ÷ budget exceeds one. So 2 gives
  // 10, 5 gives 40, 3.55 gives 25.5, truncated to 25, and 1.001 gives 0.01, raised to the minimum
  // of 10. Any step that would go below 25 lands on 25.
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
  // The RIFF rows differ only after the size field. A RIFF file of another kind, or one cut before
  // its form tag, is not taken as WebP. A signature cut short, as in the last row, names nothing.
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
  // The bytes are streamed with a failure, so the failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(detect_format(c.bytes), c.format) << c.bytes;
}

// The four arguments multiply: 1024 × 1024 × 4 × 2 is exactly 8 << 20. So that limit is not
// exceeded, one byte less is, and one more column is too.
TEST(ImageLimit, CountsEverySampleAndByteWithoutOverflow) {
  EXPECT_FALSE(exceeds_limit({1024, 1024}, 4, 2, 8u << 20));  // exactly the limit
  EXPECT_TRUE(exceeds_limit({1024, 1024}, 4, 2, (8u << 20) - 1));
  EXPECT_TRUE(exceeds_limit({1025, 1024}, 4, 2, 8u << 20));
  // UINT32_MAX² × 8 does not fit in 64 bits, and a product that wrapped could come out under the
  // limit. A true result here shows that the count does not wrap.
  EXPECT_TRUE(exceeds_limit({UINT32_MAX, UINT32_MAX}, 4, 2, UINT64_MAX / 2));
  // A side of zero means no bytes at all, which does not exceed even a limit of 0.
  EXPECT_FALSE(exceeds_limit({0, UINT32_MAX}, 4, 2, 0));
}

// Builds tightly packed row-major pixels with channels interleaved, each value taken from f(x, y,
// channel). `sample` reads them back with the same indexing. `size_t{y}` keeps the offset from
// being computed in 32 bits.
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
  // The sizes cover shrinking both sides, down to 1×1, one column less, a single row, and
  // enlarging.
  for (const Size to : {Size{10, 7}, Size{1, 1}, Size{96, 53}, Size{97, 1}, Size{200, 100}}) {
    const Pixels out = resize_lanczos3(flat, to);
    ASSERT_EQ(out.size, to);
    ASSERT_EQ(out.channels, 3u);
    for (uint32_t y = 0; y < to.height; ++y) {
      for (uint32_t x = 0; x < to.width; ++x) {
        // An ASSERT stops at the first wrong sample instead of reporting every one of thousands.
        for (uint32_t c = 0; c < 3; ++c) ASSERT_EQ(sample(out, x, y, c), 50 + 70 * c) << to.width << "x" << to.height;
      }
    }
  }
}

TEST(ImageResize, KeepsAnEdgeInThePlaceItHad) {
  // Black left half, white right half: a sampling centre shifted by a pixel
  // breaks the mirror symmetry of the result.
  const Pixels edge = filled({100, 4}, 1, [](uint32_t x, uint32_t, uint32_t) { return uint8_t(x < 50 ? 0 : 255); });
  // Shrinking 100 columns to 10 gives each output about ten inputs, five outputs on each side of
  // the edge at 50.
  const Pixels out = resize_lanczos3(edge, {10, 1});
  EXPECT_EQ(sample(out, 0, 0), 0);
  EXPECT_EQ(sample(out, 9, 0), 255);
  for (uint32_t x = 0; x < 5; ++x) {
    // Output x and 9 − x mirror each other across the edge. So their sum stays 255, within
    // rounding, whatever ringing the kernel adds near the edge.
    EXPECT_NEAR(int{sample(out, x, 0)} + int{sample(out, 9 - x, 0)}, 255, 1) << x;
  }
}

TEST(ImageResize, TheSameSizeIsACopy) {
  const Pixels src = filled({5, 3}, 1, [](uint32_t x, uint32_t y, uint32_t) { return uint8_t(x * 40 + y); });
  const Pixels out = resize_lanczos3(src, src.size);
  ASSERT_EQ(out.size, src.size);
  EXPECT_EQ(std::memcmp(out.data.get(), src.data.get(), src.byte_count()), 0);
  // The result must be its own buffer, not the source handed back.
  EXPECT_NE(out.data.get(), src.data.get());
}

TEST(ImageEncode, KeepsTheBytesOnlyWithinTheLimitAndCountsThemAll) {
  // Noise, so that the file spans several of the encoder's output chunks.
  const Pixels pixels = filled({640, 480}, 3, [](uint32_t x, uint32_t y, uint32_t c) {
    return image_fixtures::noise(x, y, c);
  });
  auto whole = encode_jpeg(pixels, 85);
  ASSERT_TRUE(whole.ok());
  // The file spans more than three chunks of 65536, so the limit of 65536 below falls inside it.
  ASSERT_GT(whole->length, 3u * 65536);
  ASSERT_EQ(whole->bytes.size(), whole->length);
  const image_fixtures::DecodedJpeg decoded = image_fixtures::read_jpeg(whole->bytes);
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.width, 640u);

  const uint64_t n = whole->length;
  // The limits are exactly the length, one over, one under, inside the first chunk, and zero.
  for (const uint64_t limit : {n, n + 1, n - 1, uint64_t{65536}, uint64_t{0}}) {
    auto r = encode_jpeg(pixels, 85, limit);
    ASSERT_TRUE(r.ok()) << limit;
    // The full length is reported whatever the limit, even when the bytes are dropped.
    EXPECT_EQ(r->length, n) << limit;
    if (limit >= n) {
      EXPECT_EQ(r->bytes, whole->bytes) << limit;
    } else {
      EXPECT_TRUE(r->bytes.empty()) << limit;
    }
  }
}

// ---------------------------------------------------------------- WebP animations

struct AnimationFrame {
  // `still` holds an encoded WebP; x and y place it on the canvas, and blend says how it is drawn
  // over what lies beneath.
  std::string still;  // a WebP file
  int x = 0;
  int y = 0;
  WebPMuxAnimBlend blend = WEBP_MUX_BLEND;
};

// Builds an animated WebP with libwebp's mux. It sets the canvas size and the animation parameters
// (background colour, then a loop count of 0), then adds each frame at its offset with 100 ms
// duration and no disposal. The assembled bytes are copied into a string before `WebPDataClear`
// frees them.
std::string animation(int width, int height, const std::vector<AnimationFrame>& frames) {
  WebPMux* mux = WebPMuxNew();
  WebPMuxSetCanvasSize(mux, width, height);
  WebPMuxAnimParams params{0xFF336699, 0};
  WebPMuxSetAnimationParams(mux, &params);
  for (const AnimationFrame& f : frames) {
    WebPMuxFrameInfo info{};
    info.bitstream = {reinterpret_cast<const uint8_t*>(f.still.data()), f.still.size()};
    info.x_offset = f.x;
    info.y_offset = f.y;
    info.duration = 100;
    info.id = WEBP_CHUNK_ANMF;
    info.dispose_method = WEBP_MUX_DISPOSE_NONE;
    info.blend_method = f.blend;
    // Pushing with `copy_data` set to 1 makes the mux keep its own copy of the frame's bytes. It
    // uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
    // returning void.
    EXPECT_EQ(WebPMuxPushFrame(mux, &info, 1), WEBP_MUX_OK);
  }
  WebPData data;
  WebPDataInit(&data);
  EXPECT_EQ(WebPMuxAssemble(mux, &data), WEBP_MUX_OK);
  std::string file(reinterpret_cast<const char*>(data.bytes), data.size);
  WebPDataClear(&data);
  WebPMuxDelete(mux);
  return file;
}

// The first frame as libwebp's own animation decoder draws it, alpha dropped.
std::vector<uint8_t> first_frame_by_the_library(const std::string& file, int& width, int& height) {
  WebPAnimDecoderOptions options;
  WebPAnimDecoderOptionsInit(&options);
  // Decodes to RGBA; the loop below keeps the first three bytes of each four, matching the
  // three-channel result of `decode_webp`.
  options.color_mode = MODE_RGBA;
  const WebPData data{reinterpret_cast<const uint8_t*>(file.data()), file.size()};
  WebPAnimDecoder* dec = WebPAnimDecoderNew(&data, &options);
  std::vector<uint8_t> rgb;
  WebPAnimInfo info;
  uint8_t* canvas = nullptr;
  int timestamp = 0;
  // If any step fails, `rgb` stays empty and width and height are left as they were; the test then
  // checks for the empty vector.
  if (dec != nullptr && WebPAnimDecoderGetInfo(dec, &info) && WebPAnimDecoderGetNext(dec, &canvas, &timestamp)) {
    width = static_cast<int>(info.canvas_width);
    height = static_cast<int>(info.canvas_height);
    for (size_t i = 0; i < size_t(width) * height; ++i) rgb.insert(rgb.end(), canvas + 4 * i, canvas + 4 * i + 3);
  }
  WebPAnimDecoderDelete(dec);
  return rgb;
}

TEST(ImageWebP, TheFirstFrameOfAnAnimationIsDrawnAsTheLibraryDrawsIt) {
  using image_fixtures::noise;
  using image_fixtures::webp_file;
  // Transparent, half-transparent and opaque pixels: a frame that is
  // blended over its canvas must not take the canvas's colour, and what
  // lies outside the frame is black.
  const auto patchy = [](uint32_t x, uint32_t y) {
    // Alpha cycles 0, 128, 255 along the diagonals, so every frame has all three kinds of pixel
    // side by side.
    const uint8_t alpha = (x + y) % 3 == 0 ? 0 : (x + y) % 3 == 1 ? 128 : 255;
    return std::array<uint8_t, 4>{noise(x, y), noise(x, y, 1), noise(x, y, 2), alpha};
  };
  const auto opaque = [](uint32_t x, uint32_t y) {
    return std::array<uint8_t, 4>{noise(x, y), uint8_t(x * 4), uint8_t(y * 4), 255};
  };
  const struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"lossless with alpha, blended, at an offset", animation(40, 30, {{webp_file(20, 10, patchy, true), 6, 4}})},
      {"lossless with alpha, not blended", animation(40, 30, {{webp_file(20, 10, patchy, true), 6, 4, WEBP_MUX_NO_BLEND}})},
      {"lossy with alpha at the far corner", animation(40, 30, {{webp_file(16, 12, patchy, false), 24, 18}})},
      {"opaque lossy over the whole canvas, then a second frame",
       animation(32, 24, {{webp_file(32, 24, opaque, false)}, {webp_file(8, 8, patchy, true), 2, 2}})},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.file.empty()) << c.name;
    int width = 0;
    int height = 0;
    // This runs first because it sets the width and height that the size check below uses.
    const std::vector<uint8_t> want = first_frame_by_the_library(c.file, width, height);
    ASSERT_FALSE(want.empty()) << c.name;
    auto got = decode_webp(c.file, uint64_t{1} << 30);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    ASSERT_EQ(got->size, (Size{uint32_t(width), uint32_t(height)})) << c.name;
    ASSERT_EQ(got->channels, 3u);
    // This compares width × height × 3 bytes, and the size check above has already made the two
    // buffers that long.
    EXPECT_EQ(std::memcmp(got->data.get(), want.data(), want.size()), 0) << c.name;
  }
}

}  // namespace
}  // namespace zorv::image
