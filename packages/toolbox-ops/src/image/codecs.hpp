#pragma once
// The pieces image preparation is made of, each small enough to test on its
// own: format detection, a header probe and a decoder per format, the
// resampler, the JPEG encoder and the size and quality arithmetic.
// Failures carry the text that follows "Failed to ...: " in a message.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zorv::image {

enum class Format { Png, Jpeg, Gif, WebP, Bmp, Tiff, Ico, Qoi, Farbfeld, Pnm, Hdr, OpenExr, Dds };

// The format named by the leading signature; none when nothing matches.
std::optional<Format> detect_format(std::string_view bytes);
// "PNG", "JPEG", ... as error texts name it.
std::string_view format_name(Format format);

struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// 8-bit pixels, rows top to bottom without padding: one channel (grey) or
// three (RGB). Alpha never gets this far: JPEG cannot carry it and the
// colour stored under a transparent pixel is what is kept.
struct Pixels {
  Size size;
  uint32_t channels = 0;
  std::unique_ptr<uint8_t[]> data;

  size_t row_bytes() const { return size_t{size.width} * channels; }
  size_t byte_count() const { return row_bytes() * size.height; }
  // Storage for `size` × `channels`, left uninitialised.
  static Pixels allocate(Size size, uint32_t channels);
};

// The message a decoder gives when the pixels would exceed `limit`.
inline constexpr std::string_view kMemoryLimitText = "Memory limit exceeded";

// True when width × height × samples_per_pixel × bytes_per_sample exceeds
// `limit`, computed without overflow.
bool exceeds_limit(Size size, uint32_t samples_per_pixel, uint32_t bytes_per_sample, uint64_t limit);

// Header probes: width and height without decoding pixels.
Result<Size, std::string> probe_png(std::string_view bytes);
Result<Size, std::string> probe_jpeg(std::string_view bytes);
Result<Size, std::string> probe_webp(std::string_view bytes);

// Decoders. Each checks the size of the pixels in the format's own layout
// (16-bit samples and alpha included) against `limit` before allocating
// them, and bounds the library's own working memory where it can be told.
Result<Pixels, std::string> decode_png(std::string_view bytes, uint64_t limit);
Result<Pixels, std::string> decode_jpeg(std::string_view bytes, uint64_t limit);
Result<Pixels, std::string> decode_webp(std::string_view bytes, uint64_t limit);

// A baseline JPEG at `quality` (1 to 100, the standard tables scaled by the
// IJG rule) into a fresh buffer.
Result<std::string, std::string> encode_jpeg(const Pixels& pixels, int quality);

// The size an image of `size` is scaled to when a side exceeds `cap`: the
// target box (scale = cap ÷ longer side, truncated, at least 1), then the
// largest size of the same aspect ratio that fits it, rounded half away
// from zero. `target` receives the box.
Size fitted_size(Size size, uint32_t cap, Size* target = nullptr);

// Lanczos resampling with three lobes to `to`; a copy when the size is
// unchanged.
Pixels resize_lanczos3(const Pixels& from, Size to);

// The next JPEG quality after an attempt at `quality` gave `encoded_bytes`
// for a budget of `max_bytes`: down by the overshoot (at least 10, at most
// 255), never below 25.
int next_quality(int quality, uint64_t encoded_bytes, uint64_t max_bytes);

}  // namespace zorv::image
