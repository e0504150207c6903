#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "image/codecs.hpp"

namespace zorv::image {

namespace {

std::string webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK: return "ok";
    case VP8_STATUS_OUT_OF_MEMORY: return "WebP decoder ran out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid WebP decoder parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "invalid WebP bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported WebP feature";
    case VP8_STATUS_SUSPENDED: return "WebP decoding suspended";
    case VP8_STATUS_USER_ABORT: return "WebP decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "unexpected end of WebP data";
  }
  return "unknown WebP decoder status";
}

const uint8_t* webp_data(std::string_view bytes) { return reinterpret_cast<const uint8_t*>(bytes.data()); }

// What libwebp keeps while it decodes a picture of `width` × `height`
// into rows of ours: a lossless one as a whole image of four bytes a
// pixel, a lossy one's alpha plane, and rows that grow with the width.
uint64_t webp_library_bytes(const WebPBitstreamFeatures& f, uint64_t width, uint64_t height) {
  uint64_t bytes = width * 256 + (uint64_t{1} << 20);
  if (f.format == 2) {
    bytes += width * height * 4;
  } else if (f.has_alpha) {
    bytes += width * height;
  }
  return bytes;
}

// Straight into `out` as RGB at `offset`: alpha is dropped, the stored
// colour kept.
VP8StatusCode decode_into(std::string_view bytes, WebPDecoderConfig& config, Pixels& out, size_t offset, uint32_t width,
                          uint32_t height) {
  config.output.colorspace = MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out.data.get() + offset;
  config.output.u.RGBA.stride = static_cast<int>(out.row_bytes());
  config.output.u.RGBA.size = out.row_bytes() * (height - 1) + size_t{width} * 3;
  const VP8StatusCode status = WebPDecode(webp_data(bytes), bytes.size(), &config);
  WebPFreeDecBuffer(&config.output);
  return status;
}

// The chunks that may stand before an animation's first frame: the
// canvas, the animation's header, a colour profile, metadata and a few
// more of kinds not known here.
constexpr int kChunksBeforeFirstFrame = 64;

// An animation up to the end of its first frame, the only one drawn. The
// demuxer keeps a record of every frame and chunk it is shown: a file of
// millions of frames of a few bytes would cost it more than twice the
// file. None when the first frame is not among the first chunks.
std::optional<std::string_view> through_first_frame(std::string_view bytes) {
  constexpr size_t kRiffHeader = 12;  // "RIFF", its length, "WEBP"
  constexpr size_t kChunkHeader = 8;  // the kind and the length of the data
  size_t at = kRiffHeader;
  for (int i = 0; i < kChunksBeforeFirstFrame && at <= bytes.size() && bytes.size() - at >= kChunkHeader; ++i) {
    uint32_t length = 0;
    for (int b = 3; b >= 0; --b) length = length << 8 | static_cast<uint8_t>(bytes[at + 4 + b]);
    // Data of an odd length is padded to an even one.
    const uint64_t end = at + kChunkHeader + uint64_t{length} + (length & 1);
    if (bytes.substr(at, 4) == "ANMF") return bytes.substr(0, static_cast<size_t>(std::min<uint64_t>(end, bytes.size())));
    at = static_cast<size_t>(std::min<uint64_t>(end, bytes.size() + 1));
  }
  return std::nullopt;
}

// The first frame of an animation, drawn on its canvas as libwebp's
// animation decoder draws it: the canvas starts transparent black and the
// first frame is decoded over it at its offset, never blended. Drawn
// straight into the pixels, without the decoder's two canvases of four
// bytes a pixel.
Result<Pixels, std::string> decode_first_frame(std::string_view bytes, Size size, const BeforeDecode& before,
                                               const ShouldStop& stop) {
  const std::optional<std::string_view> head = through_first_frame(bytes);
  if (!head) return Err(std::string("invalid WebP animation"));
  const WebPData data{webp_data(*head), head->size()};
  struct Demuxer {
    WebPDemuxer* demux;
    ~Demuxer() { WebPDemuxDelete(demux); }
  } demuxer{WebPDemuxPartial(&data, nullptr)};
  if (demuxer.demux == nullptr || WebPDemuxGetI(demuxer.demux, WEBP_FF_CANVAS_WIDTH) != size.width ||
      WebPDemuxGetI(demuxer.demux, WEBP_FF_CANVAS_HEIGHT) != size.height) {
    return Err(std::string("invalid WebP animation"));
  }
  const std::string first_frame_failed = "cannot decode the first frame of the WebP animation";
  struct Frame {
    WebPIterator iter{};
    bool found = false;
    ~Frame() {
      if (found) WebPDemuxReleaseIterator(&iter);
    }
  } frame;
  frame.found = WebPDemuxGetFrame(demuxer.demux, 1, &frame.iter) != 0;
  if (!frame.found || frame.iter.width <= 0 || frame.iter.height <= 0) return Err(first_frame_failed);
  const std::string_view fragment(reinterpret_cast<const char*>(frame.iter.fragment.bytes), frame.iter.fragment.size);
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return Err(std::string("WebP decoder version mismatch"));
  if (WebPGetFeatures(webp_data(fragment), fragment.size(), &config.input) != VP8_STATUS_OK) {
    return Err(first_frame_failed);
  }
  const auto fw = static_cast<uint32_t>(frame.iter.width);
  const auto fh = static_cast<uint32_t>(frame.iter.height);
  const auto x = static_cast<uint32_t>(frame.iter.x_offset);
  const auto y = static_cast<uint32_t>(frame.iter.y_offset);
  if (static_cast<uint32_t>(config.input.width) != fw || static_cast<uint32_t>(config.input.height) != fh ||
      uint64_t{x} + fw > size.width || uint64_t{y} + fh > size.height) {
    return Err(first_frame_failed);
  }
  if (before && !before(DecodePlan{size, 3, webp_library_bytes(config.input, fw, fh)})) {
    return Err(std::string(kMemoryLimitText));
  }
  if (stop && stop()) return Err(std::string(kStoppedText));
  Pixels out = Pixels::allocate(size, 3);
  std::memset(out.data.get(), 0, out.byte_count());
  const size_t offset = size_t{y} * out.row_bytes() + size_t{x} * 3;
  if (decode_into(fragment, config, out, offset, fw, fh) != VP8_STATUS_OK) return Err(first_frame_failed);
  return out;
}

}  // namespace

Result<Size, std::string> probe_webp(std::string_view bytes) {
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(webp_data(bytes), bytes.size(), &features);
  if (status != VP8_STATUS_OK) return Err(webp_status_text(status));
  return Size{static_cast<uint32_t>(features.width), static_cast<uint32_t>(features.height)};
}

Result<Pixels, std::string> decode_webp(std::string_view bytes, uint64_t limit, const BeforeDecode& before,
                                        const ShouldStop& stop) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return Err(std::string("WebP decoder version mismatch"));
  VP8StatusCode status = WebPGetFeatures(webp_data(bytes), bytes.size(), &config.input);
  if (status != VP8_STATUS_OK) return Err(webp_status_text(status));
  const Size size{static_cast<uint32_t>(config.input.width), static_cast<uint32_t>(config.input.height)};
  const bool alpha = config.input.has_alpha != 0 || config.input.has_animation != 0;
  if (exceeds_limit(size, alpha ? 4 : 3, 1, limit)) return Err(std::string(kMemoryLimitText));
  if (config.input.has_animation) return decode_first_frame(bytes, size, before, stop);

  if (before && !before(DecodePlan{size, 3, webp_library_bytes(config.input, size.width, size.height)})) {
    return Err(std::string(kMemoryLimitText));
  }
  if (stop && stop()) return Err(std::string(kStoppedText));
  Pixels out = Pixels::allocate(size, 3);
  status = decode_into(bytes, config, out, 0, size.width, size.height);
  if (status != VP8_STATUS_OK) return Err(webp_status_text(status));
  return out;
}

}  // namespace zorv::image
