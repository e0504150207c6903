#pragma once
// Small images made by the same libraries the code under test reads them
// with, so that every fixture is built at test time; and a plain JPEG
// reader to look at what preparation produced.
#include <gif_lib.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace zorv::image_fixtures {

// Up to four samples of one pixel, in the file's range (0-255 or 0-65535;
// palette index or 0/1 for small bit depths).
using PixelFn = std::function<std::vector<uint16_t>(uint32_t x, uint32_t y)>;

// Deterministic noise, so that compressed sizes do not change between runs.
inline uint8_t noise(uint32_t x, uint32_t y, uint32_t salt = 0) {
  uint32_t v = x * 73856093u ^ y * 19349663u ^ salt * 83492791u;
  v ^= v >> 13;
  v *= 0x5bd1e995u;
  v ^= v >> 15;
  return static_cast<uint8_t>(v);
}

struct PngSpec {
  uint32_t width = 1;
  uint32_t height = 1;
  int color_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  bool interlaced = false;
  int compression = 6;
  std::vector<png_color> palette{};
  std::vector<uint8_t> palette_alpha{};
  PixelFn pixel{};
  // Text chunks before the pixel data, one of each kind (plain, compressed,
  // international).
  bool with_text = false;
};

inline int png_channels(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    default: return 4;
  }
}

inline void png_fixture_write(png_structp png, png_bytep data, size_t len) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), len);
}
inline void png_fixture_flush(png_structp) {}

// An empty string when libpng refuses the spec.
inline std::string png_file(const PngSpec& spec) {
  std::string out;
  const int channels = png_channels(spec.color_type);
  const size_t row_bytes = (size_t{spec.width} * channels * spec.bit_depth + 7) / 8;
  std::vector<std::vector<uint8_t>> rows(spec.height, std::vector<uint8_t>(row_bytes, 0));
  for (uint32_t y = 0; y < spec.height; ++y) {
    for (uint32_t x = 0; x < spec.width; ++x) {
      const std::vector<uint16_t> s = spec.pixel(x, y);
      for (int c = 0; c < channels; ++c) {
        const uint16_t v = s.at(c);
        if (spec.bit_depth == 16) {
          rows[y][(size_t{x} * channels + c) * 2] = static_cast<uint8_t>(v >> 8);
          rows[y][(size_t{x} * channels + c) * 2 + 1] = static_cast<uint8_t>(v);
        } else if (spec.bit_depth == 8) {
          rows[y][size_t{x} * channels + c] = static_cast<uint8_t>(v);
        } else {  // one sample per pixel
          const size_t bit = size_t{x} * spec.bit_depth;
          rows[y][bit / 8] |= static_cast<uint8_t>(v << (8 - spec.bit_depth - bit % 8));
        }
      }
    }
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  {
    png_set_write_fn(png, &out, png_fixture_write, png_fixture_flush);
    png_set_compression_level(png, spec.compression);
    png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.color_type,
                 spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!spec.palette.empty()) {
      png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
    }
    if (!spec.palette_alpha.empty()) {
      png_set_tRNS(png, info, spec.palette_alpha.data(), static_cast<int>(spec.palette_alpha.size()), nullptr);
    }
    std::string long_text(100000, 'x');
    png_text texts[3] = {};
    const int compressions[3] = {PNG_TEXT_COMPRESSION_NONE, PNG_TEXT_COMPRESSION_zTXt, PNG_ITXT_COMPRESSION_zTXt};
    char key[] = "Comment";
    for (int i = 0; i < 3; ++i) {
      texts[i].compression = compressions[i];
      texts[i].key = key;
      texts[i].text = long_text.data();
      texts[i].text_length = long_text.size();
    }
    if (spec.with_text) png_set_text(png, info, texts, 3);
    png_write_info(png, info);
    const int passes = png_set_interlace_handling(png);
    for (int p = 0; p < passes; ++p) {
      for (auto& row : rows) png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(&png, &info);
  return out;
}

// An 8-bit RGB PNG whose colour comes from `rgb`.
inline std::string rgb_png(uint32_t w, uint32_t h, std::function<std::vector<uint16_t>(uint32_t, uint32_t)> rgb,
                           int compression = 6) {
  return png_file(PngSpec{.width = w, .height = h, .compression = compression, .pixel = std::move(rgb)});
}

inline std::string grey_png(uint32_t w, uint32_t h, uint8_t value = 128) {
  return png_file(PngSpec{.width = w,
                          .height = h,
                          .color_type = PNG_COLOR_TYPE_GRAY,
                          .pixel = [value](uint32_t, uint32_t) { return std::vector<uint16_t>{value}; }});
}

// One chunk: length, type, data and the CRC of type and data.
inline std::string png_chunk(const std::string& type, const std::string& data) {
  std::string out;
  const auto put32 = [&out](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
  };
  put32(static_cast<uint32_t>(data.size()));
  const std::string body = type + data;
  out += body;
  put32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return out;
}

// An 8-bit grey PNG of one value throughout, of any shape, deflated a slice
// of rows at a time: a 1 × 50,000,000 image takes about 100 KB and is never
// held whole, raw or decoded.
inline std::string flat_grey_png(uint32_t w, uint32_t h, uint8_t value = 90) {
  std::string ihdr;
  for (uint32_t v : {w, h}) {
    for (int shift = 24; shift >= 0; shift -= 8) ihdr += static_cast<char>(v >> shift);
  }
  ihdr += std::string{8, 0, 0, 0, 0};  // depth 8, grey, deflate, no filter method, not interlaced
  std::string row(size_t{w} + 1, static_cast<char>(value));
  row[0] = '\0';  // filter: none
  std::string slice;
  while (slice.size() < (size_t{1} << 20) / row.size() * row.size() && slice.size() / row.size() < h) slice += row;
  if (slice.empty()) slice = row;
  z_stream z{};
  deflateInit(&z, 9);
  std::string idat;
  std::string out(size_t{1} << 16, '\0');
  for (uint64_t left = h; left > 0 || z.avail_in > 0;) {
    if (z.avail_in == 0) {
      const uint64_t rows = std::min<uint64_t>(left, slice.size() / row.size());
      left -= rows;
      z.next_in = reinterpret_cast<Bytef*>(slice.data());
      z.avail_in = static_cast<uInt>(rows * row.size());
    }
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      idat.append(out.data(), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return "\x89PNG\r\n\x1A\n" + png_chunk("IHDR", ihdr) + png_chunk("IDAT", idat) + png_chunk("IEND", "");
}

// ---------------------------------------------------------------- JPEG

struct JpegFixtureError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
[[noreturn]] inline void jpeg_fixture_fail(j_common_ptr c) {
  std::longjmp(reinterpret_cast<JpegFixtureError*>(c->err)->jump, 1);
}

// Rows of `components` samples a pixel, from `row`, as a JPEG in `space`;
// empty when libjpeg refuses them.
inline std::string jpeg_from_rows(uint32_t w, uint32_t h, J_COLOR_SPACE space, int quality, bool progressive,
                                  const std::function<const uint8_t*(uint32_t y)>& row) {
  jpeg_compress_struct cinfo{};
  JpegFixtureError err{};
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fixture_fail;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return {};
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &length);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = space == JCS_GRAYSCALE ? 1 : space == JCS_CMYK ? 4 : 3;
  cinfo.in_color_space = space;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < h) {
    JSAMPROW r = const_cast<uint8_t*>(row(cinfo.next_scanline));
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), length);
  std::free(buffer);
  return out;
}

// `components` samples a pixel from `pixel`, in `space` (JCS_RGB,
// JCS_GRAYSCALE or JCS_CMYK; CMYK is written with the Adobe marker).
inline std::string jpeg_file(uint32_t w, uint32_t h, J_COLOR_SPACE space, const PixelFn& pixel, int quality = 90,
                             bool progressive = false) {
  const int components = space == JCS_GRAYSCALE ? 1 : space == JCS_CMYK ? 4 : 3;
  std::vector<uint8_t> image(size_t{w} * h * components);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const std::vector<uint16_t> s = pixel(x, y);
      for (int c = 0; c < components; ++c) image[(size_t{y} * w + x) * components + c] = static_cast<uint8_t>(s.at(c));
    }
  }
  return jpeg_from_rows(w, h, space, quality, progressive,
                        [&](uint32_t y) { return image.data() + size_t{y} * w * components; });
}

// A grey JPEG of one value throughout, encoded from a single row, so that
// large ones cost no more than the encoder's own buffers.
inline std::string flat_grey_jpeg(uint32_t w, uint32_t h, bool progressive, uint8_t value = 90) {
  const std::vector<uint8_t> row(w, value);
  return jpeg_from_rows(w, h, JCS_GRAYSCALE, 75, progressive, [&](uint32_t) { return row.data(); });
}

// `jpeg` with `count` more scans before its end, each the 10 bytes of a
// scan header for all of the first component's AC coefficients and no
// data: each makes a decoder walk every block of that component once more.
inline std::string with_empty_scans(std::string jpeg, int count) {
  static constexpr char kEmptyAcScan[] = {'\xFF', '\xDA', 0, 8, 1, 1, 0, 1, 63, 0};
  std::string scans;
  for (int i = 0; i < count; ++i) scans.append(kEmptyAcScan, sizeof kEmptyAcScan);
  jpeg.insert(jpeg.size() - 2, scans);  // before the end-of-image marker
  return jpeg;
}

struct DecodedJpeg {
  uint32_t width = 0;
  uint32_t height = 0;
  int components = 0;
  std::vector<uint8_t> samples;
  bool ok = false;

  const uint8_t* at(uint32_t x, uint32_t y) const { return &samples[(size_t{y} * width + x) * components]; }
};

inline DecodedJpeg read_jpeg(const std::string& bytes) {
  DecodedJpeg out;
  jpeg_decompress_struct cinfo{};
  JpegFixtureError err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fixture_fail;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return DecodedJpeg{};
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  out.width = cinfo.output_width;
  out.height = cinfo.output_height;
  out.components = cinfo.output_components;
  out.samples.resize(size_t{out.width} * out.height * out.components);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.samples.data() + size_t{cinfo.output_scanline} * out.width * out.components;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  out.ok = true;
  return out;
}

// ---------------------------------------------------------------- WebP

using RgbaFn = std::function<std::array<uint8_t, 4>(uint32_t x, uint32_t y)>;

inline std::vector<uint8_t> rgba_buffer(uint32_t w, uint32_t h, const RgbaFn& rgba) {
  std::vector<uint8_t> buf(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const auto p = rgba(x, y);
      std::memcpy(&buf[(size_t{y} * w + x) * 4], p.data(), 4);
    }
  }
  return buf;
}

inline std::string webp_file(uint32_t w, uint32_t h, const RgbaFn& rgba, bool lossless) {
  const std::vector<uint8_t> buf = rgba_buffer(w, h, rgba);
  uint8_t* out = nullptr;
  const size_t len = lossless ? WebPEncodeLosslessRGBA(buf.data(), static_cast<int>(w), static_cast<int>(h),
                                                       static_cast<int>(w * 4), &out)
                              : WebPEncodeRGBA(buf.data(), static_cast<int>(w), static_cast<int>(h),
                                               static_cast<int>(w * 4), 90.0f, &out);
  std::string file(reinterpret_cast<const char*>(out), len);
  WebPFree(out);
  return file;
}

// A picture for libwebp's encoder, kept as ARGB as its lossless coder
// takes it. The caller frees it with WebPPictureFree.
inline WebPPicture argb_picture(uint32_t w, uint32_t h, const RgbaFn& rgba) {
  const std::vector<uint8_t> buf = rgba_buffer(w, h, rgba);
  WebPPicture pic;
  WebPPictureInit(&pic);
  pic.use_argb = 1;
  pic.width = static_cast<int>(w);
  pic.height = static_cast<int>(h);
  WebPPictureImportRGBA(&pic, buf.data(), static_cast<int>(w * 4));
  return pic;
}

// A lossless animation, one frame per function.
inline std::string animated_webp(uint32_t w, uint32_t h, const std::vector<RgbaFn>& frames) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* enc = WebPAnimEncoderNew(static_cast<int>(w), static_cast<int>(h), &options);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  int timestamp = 0;
  for (const RgbaFn& f : frames) {
    WebPPicture pic = argb_picture(w, h, f);
    WebPAnimEncoderAdd(enc, &pic, timestamp, &config);
    WebPPictureFree(&pic);
    timestamp += 100;
  }
  WebPAnimEncoderAdd(enc, nullptr, timestamp, nullptr);
  WebPData data;
  WebPDataInit(&data);
  WebPAnimEncoderAssemble(enc, &data);
  std::string file(reinterpret_cast<const char*>(data.bytes), data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
  return file;
}

// A WebP file of `chunks` (kind and data), each padded to an even length.
inline std::string riff_webp(const std::vector<std::pair<std::string, std::string>>& chunks) {
  const auto le32 = [](uint32_t v) {
    std::string out;
    for (int b = 0; b < 4; ++b) out += static_cast<char>(v >> (8 * b));
    return out;
  };
  std::string body = "WEBP";
  for (const auto& [kind, data] : chunks) {
    body += kind + le32(static_cast<uint32_t>(data.size())) + data;
    if (data.size() % 2 != 0) body += '\0';
  }
  return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

// Three little-endian bytes, as the extended header and frames give sizes.
inline std::string le24(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16)};
}

// The extended header: `flags` (0x10 alpha, 0x02 animation) and the canvas.
inline std::string vp8x_chunk(uint32_t flags, uint32_t w, uint32_t h) {
  return std::string{static_cast<char>(flags), 0, 0, 0} + le24(w - 1) + le24(h - 1);
}

// Bits as a lossless bitstream stores them: a number from its low bit on, a
// prefix code from its first bit on.
class LosslessBits {
 public:
  void put(uint32_t value, int n) {
    for (int i = 0; i < n; ++i) bit(value >> i & 1);
  }
  void code(uint32_t code, int n) {
    for (int i = n - 1; i >= 0; --i) bit(code >> i & 1);
  }
  // A code of one symbol (below 256), read in no bits.
  void one_symbol(uint32_t symbol) {
    put(1, 1);  // simple
    put(0, 1);  // one symbol
    put(1, 1);  // of eight bits
    put(symbol, 8);
  }
  // A code of the given lengths, written as lengths each coded in four
  // bits: the code-length code gives each length 0-15 four bits, so a
  // length's code is the length itself.
  void coded_lengths(const std::vector<uint32_t>& lengths) {
    constexpr int kOrder[] = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    put(0, 1);
    put(static_cast<uint32_t>(std::size(kOrder)) - 4, 4);
    for (const int symbol : kOrder) put(symbol < 16 ? 4 : 0, 3);
    put(0, 1);  // lengths for the whole alphabet
    for (const uint32_t len : lengths) code(len, 4);
  }
  // A code giving each of the symbols 0-255 eight bits and the rest of
  // `alphabet` none: the code of a symbol is the symbol itself.
  void byte_code(uint32_t alphabet) {
    constexpr int kOrder[] = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8};
    put(0, 1);                    // coded lengths
    put(static_cast<uint32_t>(std::size(kOrder)) - 4, 4);
    for (const int symbol : kOrder) put(symbol == 0 || symbol == 8 ? 1 : 0, 3);
    put(0, 1);                    // lengths for the whole alphabet
    // Length 8 is the code-length code's "1", length 0 its "0".
    for (uint32_t s = 0; s < alphabet; ++s) code(s < 256 ? 1 : 0, 1);
  }
  std::string bytes() const { return out_; }

 private:
  void bit(uint32_t b) {
    if (used_ % 8 == 0) out_ += '\0';
    out_.back() = static_cast<char>(static_cast<uint8_t>(out_.back()) | b << (used_ % 8));
    ++used_;
  }
  std::string out_;
  uint64_t used_ = 0;
};

// A lossless bitstream no encoder writes: its pixels spread over `groups`
// prefix-code groups in turn (the group image must have as many pixels).
struct ManyGroups {
  uint32_t width = 64;
  uint32_t height = 64;
  uint32_t groups = 1;
  uint32_t cache_bits = 0;  // the image's colour cache, 0 for none
  uint32_t group_bits = 2;  // each group-image pixel covers 2^bits × 2^bits
  // Each pixel eight bits of green: otherwise every group is one colour and
  // the pixels take no bits.
  bool literal_pixels = false;
  // A palette of this many colours (colour indexing), 0 for none.
  uint32_t palette = 0;
  // Every group's codes take the largest tables libwebp makes for codes of
  // their alphabets (without a colour cache), and each pixel is the code of
  // length one of each: four bits. Overrides `literal_pixels`.
  bool largest_tables = false;
};

// Code lengths, by number of symbols of each length from 1 to 15, that
// make libwebp's largest table for an alphabet of 280, 256 and 40 symbols
// (654, 630 and 410 entries, with first-level tables of 8 bits). Symbols
// take them in order, shortest first.
inline std::vector<uint32_t> largest_table_lengths(uint32_t alphabet) {
  std::array<uint32_t, 15> count{};
  switch (alphabet) {
    case 280: count = {1, 0, 1, 0, 0, 0, 0, 0, 139, 85, 33, 17, 1, 1, 2}; break;
    case 256: count = {1, 1, 0, 0, 0, 0, 0, 0, 87, 41, 41, 81, 1, 1, 2}; break;
    default: count = {1, 0, 3, 1, 1, 0, 0, 0, 7, 13, 9, 1, 1, 1, 2}; break;
  }
  std::vector<uint32_t> lengths;
  for (uint32_t len = 1; len <= count.size(); ++len) lengths.insert(lengths.end(), count[len - 1], len);
  return lengths;
}

inline uint32_t subsampled(uint32_t size, uint32_t bits) { return (size + (1u << bits) - 1) >> bits; }

// `with_info`: the signature and size a VP8L chunk starts with; an alpha
// chunk's bitstream has neither.
inline std::string many_groups_stream(const ManyGroups& shape, bool with_info = true) {
  LosslessBits w;
  if (with_info) {
    w.put(0x2f, 8);
    w.put(shape.width - 1, 14);
    w.put(shape.height - 1, 14);
    w.put(0, 1);
    w.put(0, 3);
  }
  // A small image whose pixels are literals of eight bits of green and of
  // red, from `pixel`.
  const auto byte_image = [&w](uint32_t count, const std::function<uint32_t(uint32_t)>& pixel) {
    w.put(0, 1);  // no colour cache
    w.byte_code(280);
    w.byte_code(256);
    w.one_symbol(0);
    w.one_symbol(0);
    w.one_symbol(0);
    for (uint32_t p = 0; p < count; ++p) {
      w.code(pixel(p) & 0xff, 8);
      w.code(pixel(p) >> 8 & 0xff, 8);
    }
  };
  uint32_t width = shape.width;
  if (shape.palette > 0) {
    w.put(1, 1);
    w.put(3, 2);  // colour indexing
    w.put(shape.palette - 1, 8);
    byte_image(shape.palette, [](uint32_t p) { return p == 0 ? 0 : 1u; });  // green rising by one
    width = subsampled(width, shape.palette > 16 ? 0 : shape.palette > 4 ? 1 : shape.palette > 2 ? 2 : 3);
  }
  w.put(0, 1);  // no more transforms
  w.put(shape.cache_bits > 0 ? 1 : 0, 1);
  if (shape.cache_bits > 0) w.put(shape.cache_bits, 4);
  w.put(1, 1);  // a group image
  w.put(shape.group_bits - 2, 3);
  const uint32_t groups_wide = subsampled(width, shape.group_bits);
  byte_image(groups_wide * subsampled(shape.height, shape.group_bits), [&](uint32_t p) { return p % shape.groups; });
  const uint32_t green_alphabet = 280 + (shape.cache_bits > 0 ? 1u << shape.cache_bits : 0);
  for (uint32_t g = 0; g < shape.groups; ++g) {
    if (shape.largest_tables) {
      for (const uint32_t alphabet : {280, 256, 256, 256, 40}) w.coded_lengths(largest_table_lengths(alphabet));
      continue;
    }
    if (shape.literal_pixels) {
      w.byte_code(green_alphabet);
    } else {
      w.one_symbol(g % 256);
    }
    for (int c = 0; c < 4; ++c) w.one_symbol(0);
  }
  if (shape.largest_tables) {
    for (uint64_t p = 0; p < uint64_t{shape.height} * width; ++p) w.put(0, 4);
  } else if (shape.literal_pixels) {
    const uint32_t levels = shape.palette > 0 ? shape.palette : 256;
    for (uint32_t y = 0; y < shape.height; ++y) {
      for (uint32_t x = 0; x < width; ++x) w.code(noise(x, y) % levels, 8);
    }
  }
  return w.bytes();
}

inline std::string many_groups_webp(const ManyGroups& spec) { return riff_webp({{"VP8L", many_groups_stream(spec)}}); }

// A lossy WebP of `w` × `h` whose alpha is `alpha_stream` compressed
// losslessly.
inline std::string lossy_with_lossless_alpha(uint32_t w, uint32_t h, const std::string& alpha_stream) {
  const std::string lossy = webp_file(w, h, [](uint32_t x, uint32_t y) {
    return std::array<uint8_t, 4>{noise(x, y), noise(x, y, 1), noise(x, y, 2), 255};
  }, false);
  // The encoder's file holds the lossy chunk alone.
  uint32_t length = 0;
  for (int b = 3; b >= 0; --b) length = length << 8 | static_cast<uint8_t>(lossy[16 + b]);
  const std::string vp8 = lossy.substr(20, length);
  return riff_webp({{"VP8X", vp8x_chunk(0x10, w, h)}, {"ALPH", "\x01" + alpha_stream}, {"VP8 ", vp8}});
}

// An animation whose first frame is the lossless bitstream `stream`,
// covering the canvas, and which has no other.
inline std::string animation_of(uint32_t w, uint32_t h, const std::string& stream) {
  std::string frame = le24(0) + le24(0) + le24(w - 1) + le24(h - 1) + le24(100) + std::string(1, '\0');
  frame += "VP8L" + std::string{static_cast<char>(stream.size()), static_cast<char>(stream.size() >> 8),
                                static_cast<char>(stream.size() >> 16), static_cast<char>(stream.size() >> 24)};
  frame += stream;
  if (stream.size() % 2 != 0) frame += '\0';
  return riff_webp({{"VP8X", vp8x_chunk(0x02 | 0x10, w, h)}, {"ANIM", std::string(6, '\0')}, {"ANMF", frame}});
}

// ---------------------------------------------------------------- GIF

inline int gif_fixture_write(GifFileType* gif, const GifByteType* data, int len) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), len);
  return len;
}

// An animated GIF of `frames` frames, each a different colour of a
// two-colour map.
inline std::string gif_file(int w, int h, int frames) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gif_fixture_write, &error);
  GifColorType colours[2] = {{255, 0, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(2, colours);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, w, h, 1, 0, map);
  std::vector<GifPixelType> line(static_cast<size_t>(w));
  for (int f = 0; f < frames; ++f) {
    EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
    for (int y = 0; y < h; ++y) {
      std::fill(line.begin(), line.end(), static_cast<GifPixelType>(f % 2));
      EGifPutLine(gif, line.data(), w);
    }
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

}  // namespace zorv::image_fixtures
