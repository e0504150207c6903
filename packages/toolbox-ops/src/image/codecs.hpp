#pragma once
// The pieces image preparation is made of, each small enough to test on its
// own: format detection, a header probe and a decoder per format, the
// resampler, the JPEG encoder and the size and quality arithmetic.
// Failures carry the text that follows "Failed to ...: " in a message.
#include <cstddef>
#include <cstdint>
#include <functional>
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

// Asked between the pieces of a long step (rows, scans, windows of the
// resampler); true ends the step early, with kStoppedText for a failure.
using ShouldStop = std::function<bool()>;
inline constexpr std::string_view kStoppedText = "stopped";

// A JPEG decoder walks every block of a component for each scan that
// carries it, whatever the scan holds: a file of a few KB repeating an
// empty scan costs minutes. Real progressive files have a few dozen scans.
inline constexpr int kMaxJpegScans = 100;

// True when width × height × samples_per_pixel × bytes_per_sample exceeds
// `limit`, computed without overflow.
bool exceeds_limit(Size size, uint32_t samples_per_pixel, uint32_t bytes_per_sample, uint64_t limit);

// Header probes: width and height without decoding pixels.
Result<Size, std::string> probe_png(std::string_view bytes);
Result<Size, std::string> probe_jpeg(std::string_view bytes);
Result<Size, std::string> probe_webp(std::string_view bytes);

// What a decoder is about to hold once it has read the header: the pixels
// it will hand back and what the library keeps beside them while it
// decodes (an estimate from the header, on the generous side).
struct DecodePlan {
  Size size;
  uint32_t channels = 0;
  uint64_t library_bytes = 0;

  uint64_t pixel_bytes() const { return uint64_t{size.width} * size.height * channels; }
};
// Told the plan after the limit is checked and before anything that large
// is allocated; it may block until the memory can be had, and answers
// false when it never can be, which fails the decode as over the limit.
using BeforeDecode = std::function<bool(const DecodePlan&)>;

// Decoders. Each checks the size of the pixels in the format's own layout
// (16-bit samples and alpha included) against `limit` before allocating
// them, and bounds the library's own working memory where it can be told.
// The JPEG decoder refuses a file of more than kMaxJpegScans scans. `stop`
// is asked between rows (and scans); WebP decodes in one call of its
// library and is asked only before it.
Result<Pixels, std::string> decode_png(std::string_view bytes, uint64_t limit, const BeforeDecode& before = {},
                                       const ShouldStop& stop = {});
Result<Pixels, std::string> decode_jpeg(std::string_view bytes, uint64_t limit, const BeforeDecode& before = {},
                                        const ShouldStop& stop = {});
Result<Pixels, std::string> decode_webp(std::string_view bytes, uint64_t limit, const BeforeDecode& before = {},
                                        const ShouldStop& stop = {});

// A JPEG of which only the length may be known: `bytes` holds the file when
// it is no longer than the limit the encoder was given, and is empty
// otherwise.
struct EncodedJpeg {
  std::string bytes;
  uint64_t length = 0;
};

// A baseline JPEG at `quality` (1 to 100, the standard tables scaled by the
// IJG rule). Bytes past `keep_limit` are counted, not kept: an attempt that
// overshoots a budget only needs its length.
Result<EncodedJpeg, std::string> encode_jpeg(const Pixels& pixels, int quality, uint64_t keep_limit = UINT64_MAX,
                                             const ShouldStop& stop = {});
// What encoding pixels of `size` and `channels` holds beside them.
uint64_t encode_working_bytes(Size size, uint32_t channels, uint64_t keep_limit);

// The size an image of `size` is scaled to when a side exceeds `cap`: the
// target box (scale = cap ÷ longer side, truncated, at least 1), then the
// largest size of the same aspect ratio that fits it, rounded half away
// from zero. `target` receives the box.
Size fitted_size(Size size, uint32_t cap, Size* target = nullptr);

// Lanczos resampling with three lobes to `to`; a copy when the size is
// unchanged. A side shrunk tens of thousands of times over is averaged
// over boxes of whole samples first (see resize.cpp). Beside the two
// images it holds a few MiB at most, and such a boxed copy, whatever their
// shape. When `stop` answers true it gives back no pixels (an empty image).
Pixels resize_lanczos3(const Pixels& from, Size to, const ShouldStop& stop = {});
// What resizing holds beside the source and the result.
uint64_t resize_working_bytes(Size from, uint32_t channels, Size to);

// The next JPEG quality after an attempt at `quality` gave `encoded_bytes`
// for a budget of `max_bytes`: down by the overshoot (at least 10, at most
// 255), never below 25.
int next_quality(int quality, uint64_t encoded_bytes, uint64_t max_bytes);

}  // namespace zorv::image
