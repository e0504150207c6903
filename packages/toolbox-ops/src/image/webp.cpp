#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "image/codecs.hpp"
#include "image/webp_lossless.hpp"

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

uint32_t le32(std::string_view bytes, size_t at) {
  uint32_t v = 0;
  for (int b = 3; b >= 0; --b) v = v << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(b)]);
  return v;
}

std::span<const uint8_t> byte_span(std::string_view bytes) { return {webp_data(bytes), bytes.size()}; }

// The bitstreams libwebp decodes out of `data`: the image's, from its first
// byte to the end of `data` (libwebp reads a lossless one that far), and a
// lossy image's alpha chunk.
struct Bitstreams {
  bool lossless = false;
  std::string_view image;
  std::optional<std::string_view> alpha;
};

// Found as libwebp's decoder finds them, with the same checks and the
// status it fails with: the memory it needs is read from the stream it
// will decode and no other. `data` is a file, or the chunks of an
// animation's frame as the demuxer hands them out (no RIFF header; an alpha
// chunk, if any, first). Its checks of the lossy bitstream itself are left
// to it: it fails them before it decodes the alpha.
Result<Bitstreams, VP8StatusCode> find_bitstreams(std::string_view data) {
  constexpr size_t kTag = 4;
  constexpr size_t kChunkHeader = 8;
  constexpr size_t kRiffHeader = 12;
  constexpr uint32_t kVp8xSize = 10;
  constexpr uint32_t kMaxChunkPayload = ~0u - kChunkHeader - 1;
  constexpr uint32_t kAnimationFlag = 0x02;
  constexpr size_t kLosslessHeader = 5;
  if (data.size() < kRiffHeader) return Err(VP8_STATUS_NOT_ENOUGH_DATA);
  uint32_t riff_size = 0;
  if (data.starts_with("RIFF")) {
    if (data.substr(8, kTag) != "WEBP") return Err(VP8_STATUS_BITSTREAM_ERROR);
    riff_size = le32(data, kTag);
    if (riff_size < kTag + kChunkHeader || riff_size > kMaxChunkPayload) return Err(VP8_STATUS_BITSTREAM_ERROR);
    if (riff_size > data.size() - kChunkHeader) return Err(VP8_STATUS_NOT_ENOUGH_DATA);
    data.remove_prefix(kRiffHeader);
  }
  if (data.size() < kChunkHeader) return Err(VP8_STATUS_NOT_ENOUGH_DATA);
  const bool extended = data.starts_with("VP8X");
  if (extended) {
    if (le32(data, kTag) != kVp8xSize) return Err(VP8_STATUS_BITSTREAM_ERROR);
    if (data.size() < kChunkHeader + kVp8xSize) return Err(VP8_STATUS_NOT_ENOUGH_DATA);
    const uint64_t width = 1 + (le32(data, 12) & 0xffffff);
    const uint64_t height = 1 + (le32(data, 14) >> 8);
    if (width * height >= uint64_t{1} << 32) return Err(VP8_STATUS_BITSTREAM_ERROR);
    if (riff_size == 0) return Err(VP8_STATUS_BITSTREAM_ERROR);
    if (le32(data, kChunkHeader) & kAnimationFlag) return Err(VP8_STATUS_UNSUPPORTED_FEATURE);
    data.remove_prefix(kChunkHeader + kVp8xSize);
  }
  if (data.size() < kTag) return Err(VP8_STATUS_NOT_ENOUGH_DATA);
  Bitstreams found;
  if ((riff_size > 0 && extended) || (riff_size == 0 && !extended && data.starts_with("ALPH"))) {
    // Counted in 32 bits, as libwebp counts them.
    uint32_t total = kTag + kChunkHeader + kVp8xSize;
    for (;;) {
      if (data.size() < kChunkHeader) return Err(VP8_STATUS_NOT_ENOUGH_DATA);
      const uint32_t length = le32(data, kTag);
      if (length > kMaxChunkPayload) return Err(VP8_STATUS_BITSTREAM_ERROR);
      const uint32_t on_disk = (static_cast<uint32_t>(kChunkHeader) + length + 1) & ~1u;
      total += on_disk;
      if (riff_size > 0 && total > riff_size) return Err(VP8_STATUS_BITSTREAM_ERROR);
      if (data.starts_with("VP8 ") || data.starts_with("VP8L")) break;
      if (data.size() < on_disk) return Err(VP8_STATUS_NOT_ENOUGH_DATA);
      // The last one counts.
      if (data.starts_with("ALPH")) found.alpha = data.substr(kChunkHeader, length);
      data.remove_prefix(on_disk);
    }
  }
  if (data.size() < kChunkHeader) return Err(VP8_STATUS_NOT_ENOUGH_DATA);
  if (data.starts_with("VP8 ") || data.starts_with("VP8L")) {
    const uint32_t length = le32(data, kTag);
    if (riff_size >= kTag + kChunkHeader && length > riff_size - (kTag + kChunkHeader)) {
      return Err(VP8_STATUS_BITSTREAM_ERROR);
    }
    if (length > data.size() - kChunkHeader) return Err(VP8_STATUS_NOT_ENOUGH_DATA);
    if (length > kMaxChunkPayload) return Err(VP8_STATUS_BITSTREAM_ERROR);
    found.lossless = data.starts_with("VP8L");
    data.remove_prefix(kChunkHeader);
  } else {
    // A bitstream without a chunk header, told by its first bytes.
    found.lossless = data.size() >= kLosslessHeader && static_cast<uint8_t>(data[0]) == 0x2f &&
                     static_cast<uint8_t>(data[4]) >> 5 == 0;
  }
  if (found.lossless) {
    if (data.size() < kLosslessHeader) return Err(VP8_STATUS_NOT_ENOUGH_DATA);
    found.alpha.reset();
  }
  found.image = data;
  return found;
}

// What libwebp keeps while it decodes `data` of `size` into rows of ours
// beside them: rows that grow with the width; a lossless image's pixels,
// tables and transform data; a lossy one's alpha plane and, when that is
// compressed losslessly, all a lossless decode keeps for it. `features`
// are libwebp's own for `data`: where they and the bitstreams found here
// disagree on the kind, what was found is not what libwebp will decode.
Result<uint64_t, VP8StatusCode> webp_library_bytes(std::string_view data, const WebPBitstreamFeatures& features,
                                                   Size size) {
  constexpr int kLosslessFormat = 2;
  auto found = find_bitstreams(data);
  if (!found) return Err(found.error());
  if (found->lossless != (features.format == kLosslessFormat)) return Err(VP8_STATUS_BITSTREAM_ERROR);
  uint64_t bytes = uint64_t{size.width} * 256 + (uint64_t{1} << 20);
  if (found->lossless) {
    const std::optional<LosslessHeader> header = read_lossless_header(byte_span(found->image));
    if (!header) return Err(VP8_STATUS_BITSTREAM_ERROR);
    return bytes + header->decoder_bytes();
  }
  if (!found->alpha) return bytes;
  bytes += uint64_t{size.width} * size.height;
  // The alpha chunk's first byte: compression (0 none, 1 lossless), a
  // filter, preprocessing and two reserved bits. Anything else fails the
  // decode before the alpha is decoded.
  const std::string_view alpha = *found->alpha;
  if (alpha.size() <= 1) return bytes;
  const auto head = static_cast<uint8_t>(alpha[0]);
  if ((head & 3) != 1 || (head >> 4 & 3) > 1 || head >> 6 != 0) return bytes;
  const std::optional<LosslessHeader> header = read_lossless_alpha_header(byte_span(alpha.substr(1)), size);
  if (!header) return Err(VP8_STATUS_BITSTREAM_ERROR);
  return bytes + header->decoder_bytes();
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
  const auto library = webp_library_bytes(fragment, config.input, Size{fw, fh});
  if (!library) return Err(first_frame_failed);
  if (before && !before(DecodePlan{size, 3, *library})) return Err(std::string(kMemoryLimitText));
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

  const auto library = webp_library_bytes(bytes, config.input, size);
  if (!library) return Err(webp_status_text(library.error()));
  if (before && !before(DecodePlan{size, 3, *library})) return Err(std::string(kMemoryLimitText));
  if (stop && stop()) return Err(std::string(kStoppedText));
  Pixels out = Pixels::allocate(size, 3);
  status = decode_into(bytes, config, out, 0, size.width, size.height);
  if (status != VP8_STATUS_OK) return Err(webp_status_text(status));
  return out;
}

}  // namespace zorv::image
