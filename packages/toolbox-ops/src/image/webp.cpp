#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>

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

// The first frame of an animation, drawn on its canvas.
Result<Pixels, std::string> decode_first_frame(std::string_view bytes, Size size) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return Err(std::string("WebP animation decoder version mismatch"));
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData data{webp_data(bytes), bytes.size()};
  struct Closer {
    WebPAnimDecoder* dec;
    ~Closer() { WebPAnimDecoderDelete(dec); }
  } decoder{WebPAnimDecoderNew(&data, &options)};
  if (decoder.dec == nullptr) return Err(std::string("invalid WebP animation"));
  uint8_t* canvas = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.dec, &canvas, &timestamp)) {
    return Err(std::string("cannot decode the first frame of the WebP animation"));
  }
  Pixels out = Pixels::allocate(size, 3);
  const size_t pixels = size_t{size.width} * size.height;
  for (size_t i = 0; i < pixels; ++i) std::memcpy(out.data.get() + 3 * i, canvas + 4 * i, 3);
  return out;
}

}  // namespace

Result<Size, std::string> probe_webp(std::string_view bytes) {
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(webp_data(bytes), bytes.size(), &features);
  if (status != VP8_STATUS_OK) return Err(webp_status_text(status));
  return Size{static_cast<uint32_t>(features.width), static_cast<uint32_t>(features.height)};
}

Result<Pixels, std::string> decode_webp(std::string_view bytes, uint64_t limit) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return Err(std::string("WebP decoder version mismatch"));
  VP8StatusCode status = WebPGetFeatures(webp_data(bytes), bytes.size(), &config.input);
  if (status != VP8_STATUS_OK) return Err(webp_status_text(status));
  const Size size{static_cast<uint32_t>(config.input.width), static_cast<uint32_t>(config.input.height)};
  const bool alpha = config.input.has_alpha != 0 || config.input.has_animation != 0;
  if (exceeds_limit(size, alpha ? 4 : 3, 1, limit)) return Err(std::string(kMemoryLimitText));
  if (config.input.has_animation) return decode_first_frame(bytes, size);

  // Straight into our buffer as RGB: alpha is dropped, the stored colour
  // kept.
  Pixels out = Pixels::allocate(size, 3);
  config.output.colorspace = MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out.data.get();
  config.output.u.RGBA.stride = static_cast<int>(out.row_bytes());
  config.output.u.RGBA.size = out.byte_count();
  status = WebPDecode(webp_data(bytes), bytes.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return Err(webp_status_text(status));
  return out;
}

}  // namespace zorv::image
