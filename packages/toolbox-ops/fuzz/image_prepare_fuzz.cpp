// Any bytes as an image file to prepare for an image fetch. The input is
// three bytes of switches (the pixel cap, the byte budget, a JPEG quality)
// and then the file.
//
// The decoders and preparation run with a small pixel limit and a budget of
// their own, so that no input allocates more than a few MiB for its pixels.
//
// What must hold: a still WebP that libwebp decodes by itself is decoded
// here too, to the same pixels (the decoder reads a lossless header before
// libwebp does, to learn what it will allocate, and may refuse only what
// libwebp refuses); decoded pixels have the size the header probe reported,
// one or three channels and no more bytes than the limit; the resampler
// gives the size the sizing rule asks for; an encoded JPEG decodes back to
// the same size and channels; a prepared image fits the byte budget, a
// re-encoded one also the pixel cap, a passed-through one is the file
// itself; a refusal is worded as one of the known messages; whatever the
// outcome, the budget gets back everything that was reserved from it.
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "image/budget.hpp"
#include "image/codecs.hpp"
#include "image/prepare.hpp"

namespace {

namespace image = zorv::image;

constexpr std::string_view kTarget = "image_prepare_fuzz";
// Pixels of a decode, in bytes. The largest layout a decoder checks is
// 16-bit RGBA: eight bytes a pixel.
constexpr uint64_t kPixelLimit = uint64_t{4} << 20;

constexpr std::array<uint32_t, 8> kPixelCaps = {0, 1, 2, 3, 16, 100, 1000, 65535};

[[noreturn]] void fail(std::string_view what, std::string_view detail = {}) { zorv::fuzz::fail(kTarget, what, detail); }

std::string size_text(image::Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

std::optional<image::Size> probe(image::Format f, std::string_view bytes) {
  zorv::Result<image::Size, std::string> r = zorv::Err(std::string("no decoder"));
  switch (f) {
    case image::Format::Png: r = image::probe_png(bytes); break;
    case image::Format::Jpeg: r = image::probe_jpeg(bytes); break;
    case image::Format::WebP: r = image::probe_webp(bytes); break;
    default: return std::nullopt;
  }
  if (!r) return std::nullopt;
  return *r;
}

zorv::Result<image::Pixels, std::string> decode(image::Format f, std::string_view bytes, uint64_t limit,
                                                 const image::BeforeDecode& before) {
  switch (f) {
    case image::Format::Png: return image::decode_png(bytes, limit, before);
    case image::Format::Jpeg: return image::decode_jpeg(bytes, limit, before);
    default: return image::decode_webp(bytes, limit, before);
  }
}

// The decoders' own guess at what the library holds beside the pixels is
// taken as given; past this, libwebp's own decode is not run beside it.
constexpr uint64_t kLibraryBytesCompared = uint64_t{256} << 20;

void check_webp_like_libwebp(std::string_view bytes, const zorv::Result<image::Pixels, std::string>& ours,
                             uint64_t library_bytes) {
  WebPBitstreamFeatures features;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK || features.has_animation) return;
  if (!ours && ours.error() == image::kMemoryLimitText) return;
  if (library_bytes > kLibraryBytesCompared) return;
  int w = 0;
  int h = 0;
  uint8_t* theirs = WebPDecodeRGB(data, bytes.size(), &w, &h);
  if (theirs == nullptr) return;
  const size_t length = size_t{static_cast<uint32_t>(w)} * static_cast<uint32_t>(h) * 3;
  const bool same = ours && ours->channels == 3 && ours->byte_count() == length &&
                    std::memcmp(ours->data.get(), theirs, length) == 0;
  WebPFree(theirs);
  if (!ours) fail("a WebP that libwebp decodes was refused", ours.error());
  if (!same) fail("a WebP decoded to other pixels than libwebp's");
}

// Decoding, scaling and encoding step by step under the small limit.
void check_pieces(image::Format f, std::string_view bytes, image::Size probed, uint32_t cap, int quality) {
  uint64_t library_bytes = 0;
  auto pixels = decode(f, bytes, kPixelLimit, [&](const image::DecodePlan& plan) {
    library_bytes = plan.library_bytes;
    return true;
  });
  if (f == image::Format::WebP) check_webp_like_libwebp(bytes, pixels, library_bytes);
  if (!pixels) return;
  if (pixels->size != probed) fail("decoded pixels differ from the probed size", size_text(probed) + " " + size_text(pixels->size));
  if (pixels->channels != 1 && pixels->channels != 3) fail("decoded pixels with an odd channel count");
  if (pixels->byte_count() > kPixelLimit) fail("a decode went past its limit", size_text(pixels->size));

  image::Size target{};
  const image::Size fitted = image::fitted_size(pixels->size, cap, &target);
  const uint32_t side = std::max<uint32_t>(cap, 1);
  const bool over = pixels->size.width > cap || pixels->size.height > cap;
  if (over && (fitted.width == 0 || fitted.height == 0 || fitted.width > side || fitted.height > side ||
               fitted.width > target.width || fitted.height > target.height)) {
    fail("a fitted size outside its box", size_text(pixels->size) + " cap " + std::to_string(cap) + " -> " + size_text(fitted));
  }
  const image::Pixels scaled = over ? image::resize_lanczos3(*pixels, fitted) : std::move(*pixels);
  if (over && (scaled.size != fitted || scaled.channels != pixels->channels)) fail("the resampler gave another size");

  auto jpeg = image::encode_jpeg(scaled, quality);
  if (!jpeg) fail("pixels that decoded do not encode", jpeg.error());
  if (jpeg->length != jpeg->bytes.size()) fail("an encoding kept fewer bytes than it counted without a limit");
  auto back = image::decode_jpeg(jpeg->bytes, std::numeric_limits<uint64_t>::max());
  if (!back) fail("an encoded JPEG does not decode", back.error());
  if (back->size != scaled.size || back->channels != scaled.channels) fail("an encoded JPEG decodes to another shape");
}

std::string_view mime_of(std::optional<image::Format> f) {
  if (!f) return {};
  switch (*f) {
    case image::Format::Png: return "image/png";
    case image::Format::Jpeg: return "image/jpeg";
    case image::Format::Gif: return "image/gif";
    case image::Format::WebP: return "image/webp";
    default: return {};
  }
}

void check_prepare(std::string_view bytes, std::optional<image::Format> f, std::optional<image::Size> probed,
                   uint64_t max_bytes, uint32_t cap) {
  static image::ImageBudget budget(uint64_t{64} << 20, uint64_t{16} << 20);
  auto prepared = image::prepare_image_bytes(std::string(bytes), max_bytes, cap,
                                             image::PrepareOptions{.max_decoded_bytes = kPixelLimit, .budget = &budget});
  if (budget.usage().held != 0) fail("a preparation kept part of its reservation");
  if (!prepared) {
    const std::string text = prepared.error().to_string();
    static constexpr std::string_view kKnown[] = {
        "Image is too large (", "Failed to read image: ", "Failed to detect an image format from content",
        "GIF is too large (exceeds ", "Failed to read image dimensions: ", "Failed to decode image: ",
        "Failed to encode image as JPEG: ", "Image too large: still exceeds "};
    if (std::none_of(std::begin(kKnown), std::end(kKnown), [&](std::string_view k) { return text.starts_with(k); })) {
      fail("a refusal in unknown words", text);
    }
    return;
  }
  if (prepared->bytes.size() > max_bytes) fail("a prepared image over the byte budget");
  if (prepared->bytes == bytes && prepared->content_type == mime_of(f)) {
    // Passed through: a GIF whatever its size, anything else within the cap.
    if (f != image::Format::Gif && (!probed || probed->width > cap || probed->height > cap)) {
      fail("an image over the pixel cap passed through");
    }
    return;
  }
  if (prepared->content_type != "image/jpeg") fail("a changed image that is not a JPEG", prepared->content_type);
  auto back = image::decode_jpeg(prepared->bytes, std::numeric_limits<uint64_t>::max());
  if (!back) fail("a prepared JPEG does not decode", back.error());
  const uint32_t side = std::max<uint32_t>(cap, 1);
  if (back->size.width > side || back->size.height > side) fail("a prepared JPEG over the pixel cap", size_text(back->size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zorv::fuzz::log_everything_nowhere();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = zorv::fuzz::as_text(data, size);
  const uint32_t cap = kPixelCaps[zorv::fuzz::take_byte(input) & 7];
  const std::array<uint64_t, 8> budgets = {0, 64, 512, 4096, 65536, 1 << 20, input.size(),
                                           std::numeric_limits<uint64_t>::max()};
  const uint64_t max_bytes = budgets[zorv::fuzz::take_byte(input) & 7];
  const int quality = 1 + zorv::fuzz::take_byte(input) % 100;
  const std::string_view bytes = input;

  const std::optional<image::Format> format = image::detect_format(bytes);
  if (format) (void)image::format_name(*format);
  const std::optional<image::Size> probed = format ? probe(*format, bytes) : std::nullopt;
  if (probed) check_pieces(*format, bytes, *probed, cap, quality);

  check_prepare(bytes, format, probed, max_bytes, cap);
  return 0;
}
