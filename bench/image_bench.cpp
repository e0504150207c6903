// Image preparation of a 24-megapixel JPEG and a 4000×3000 PNG, next to the
// same decode, scale and encode written straight against the libraries
// (the floor: nothing but libjpeg or libpng, the resampler and one libjpeg
// encode at quality 85). No installed library resamples with Lanczos-3, so
// both sides use the same hand-written resampler; the difference is the
// preparation's own work (reading the file, the header probe, the limits,
// conversions).
//
//   image_bench [CAP_PX] [MAX_BYTES] [ROUNDS]     defaults 1568 5242880 5
#include <png.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "image/codecs.hpp"
#include "image/prepare.hpp"

namespace {

using namespace zorv::image;
using Clock = std::chrono::steady_clock;

// A photograph-like test card: smooth gradients with fine noise on top, so
// that neither codec meets a trivially compressible image.
uint8_t card(uint32_t x, uint32_t y, uint32_t c, uint32_t w, uint32_t h) {
  uint32_t v = x * 73856093u ^ y * 19349663u ^ c * 83492791u;
  v ^= v >> 13;
  v *= 0x5bd1e995u;
  v ^= v >> 15;
  const uint32_t base = c == 0 ? x * 255 / w : c == 1 ? y * 255 / h : (x + y) * 255 / (w + h);
  return static_cast<uint8_t>(std::min<uint32_t>(255, base * 7 / 8 + (v & 31)));
}

Pixels make_card(uint32_t w, uint32_t h) {
  Pixels p = Pixels::allocate({w, h}, 3);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      for (uint32_t c = 0; c < 3; ++c) p.data[(size_t{y} * w + x) * 3 + c] = card(x, y, c, w, h);
    }
  }
  return p;
}

std::string make_png(const Pixels& p) {
  std::string out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = p.size.width;
  image.height = p.size.height;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, p.data.get(), 0, nullptr);
  out.resize(size);
  png_image_write_to_memory(&image, out.data(), &size, 0, p.data.get(), 0, nullptr);
  out.resize(size);
  return out;
}

// ---------------------------------------------------------------- the floor

Pixels floor_decode_jpeg(const std::string& bytes) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  Pixels p = Pixels::allocate({cinfo.output_width, cinfo.output_height}, 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = p.data.get() + size_t{cinfo.output_scanline} * p.row_bytes();
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return p;
}

Pixels floor_decode_png(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  png_image_begin_read_from_memory(&image, bytes.data(), bytes.size());
  image.format = PNG_FORMAT_RGB;
  Pixels p = Pixels::allocate({image.width, image.height}, 3);
  png_image_finish_read(&image, nullptr, p.data.get(), 0, nullptr);
  return p;
}

std::string floor_encode(const Pixels& p) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  jpeg_mem_dest(&cinfo, &buffer, &length);
  cinfo.image_width = p.size.width;
  cinfo.image_height = p.size.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 85, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = p.data.get() + size_t{cinfo.next_scanline} * p.row_bytes();
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), length);
  std::free(buffer);
  return out;
}

double median_ms(int rounds, const std::function<size_t()>& run, size_t& out_bytes) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    out_bytes = run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t cap = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1568;
  const uint64_t max_bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 5242880;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;

  struct Input {
    const char* name;
    std::string path;
    std::string bytes;
    bool jpeg;
  };
  std::vector<Input> inputs;
  {
    const Pixels photo = make_card(6000, 4000);
    inputs.push_back({"6000x4000 JPEG", "/tmp/zorv-image-bench.jpg", floor_encode(photo), true});
    const Pixels shot = make_card(4000, 3000);
    inputs.push_back({"4000x3000 PNG", "/tmp/zorv-image-bench.png", make_png(shot), false});
  }
  std::printf("cap %u px, budget %llu bytes, median of %d rounds\n", cap, static_cast<unsigned long long>(max_bytes),
              rounds);
  std::printf("%-16s %10s %14s %12s %8s\n", "input", "file", "prepare (ms)", "floor (ms)", "ratio");
  for (const Input& in : inputs) {
    std::ofstream(in.path, std::ios::binary) << in.bytes;
    size_t prepared_bytes = 0;
    size_t floor_bytes = 0;
    const double prepared_ms = median_ms(rounds, [&] {
      auto r = prepare_image(in.path, max_bytes, cap);
      if (!r.ok()) {
        std::fprintf(stderr, "%s: %s\n", in.name, r.error().to_string().c_str());
        std::exit(1);
      }
      return r->bytes.size();
    }, prepared_bytes);
    const double floor_ms = median_ms(rounds, [&] {
      std::ifstream f(in.path, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      const Pixels decoded = in.jpeg ? floor_decode_jpeg(bytes) : floor_decode_png(bytes);
      const Pixels scaled = resize_lanczos3(decoded, fitted_size(decoded.size, cap));
      return floor_encode(scaled).size();
    }, floor_bytes);
    std::printf("%-16s %10zu %14.1f %12.1f %7.2fx   (out %zu / %zu bytes)\n", in.name, in.bytes.size(), prepared_ms,
                floor_ms, prepared_ms / floor_ms, prepared_bytes, floor_bytes);
    std::remove(in.path.c_str());
  }
  return 0;
}
