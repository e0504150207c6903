// Image preparation of a 24-megapixel JPEG and a 4000×3000 PNG, next to the
// same decode, scale and encode written straight against the libraries
// (the floor: nothing but libjpeg or libpng, the resampler and one libjpeg
// encode at quality 85). No installed library resamples with Lanczos-3, so
// both sides use the same hand-written resampler; the difference is the
// preparation's own work (reading the file, the header probe, the limits,
// conversions).
//
//   image_bench [CAP_PX] [MAX_BYTES] [ROUNDS]     defaults 1568 5242880 5
//
// Memory: `image_bench hostile DIR` writes files whose headers promise far
// more pixels than their bytes hold (and images of extreme shapes, a JPEG
// of 10,000 scans and a WebP of 65,536 prefix-code groups); `image_bench peak MAX_BYTES N FILE:CAP
// [FILE:CAP ...]` prepares each FILE with the pixel cap CAP N times, all at
// once on threads of their own (as the blocking pool would), and prints the
// process's peak resident size and each preparation's time.
#include <png.h>
#include <sys/resource.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "image/codecs.hpp"
#include "image/prepare.hpp"
#include "image_fixtures.hpp"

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

std::string floor_encode(const Pixels& p, int quality = 85, bool optimize_coding = false) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  jpeg_mem_dest(&cinfo, &buffer, &length);
  cinfo.image_width = p.size.width;
  cinfo.image_height = p.size.height;
  cinfo.input_components = static_cast<int>(p.channels);
  cinfo.in_color_space = p.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.optimize_coding = optimize_coding ? TRUE : FALSE;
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

// ---------------------------------------------------------------- memory

// A PNG of one grey or RGB value throughout, written row by row so that
// making it costs no more than a row.
void write_flat_png(const std::string& path, uint32_t w, uint32_t h, int colour_type) {
  FILE* f = std::fopen(path.c_str(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, w, h, 8, colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> row(size_t{w} * (colour_type == PNG_COLOR_TYPE_GRAY ? 1 : 3), 90);
  for (uint32_t y = 0; y < h; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

// An 8×8 grey baseline JPEG whose frame header then claims `w`×`h`: the
// scan ends long before the rows it promises.
void write_claiming_jpeg(const std::string& path, uint16_t w, uint16_t h) {
  Pixels grey = Pixels::allocate({8, 8}, 1);
  std::memset(grey.data.get(), 77, grey.byte_count());
  std::string file = floor_encode(grey, 75, true);
  const size_t sof = file.find("\xFF\xC0");
  file[sof + 5] = static_cast<char>(h >> 8);
  file[sof + 6] = static_cast<char>(h);
  file[sof + 7] = static_cast<char>(w >> 8);
  file[sof + 8] = static_cast<char>(w);
  std::ofstream(path, std::ios::binary) << file;
}

void put_le(std::string& s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i));
}

// An animation of one 1×1 lossless frame on a canvas of `w`×`h`.
void write_claiming_animation(const std::string& path, uint32_t w, uint32_t h) {
  const uint8_t pixel[4] = {200, 10, 10, 255};
  uint8_t* encoded = nullptr;
  const size_t n = WebPEncodeLosslessRGBA(pixel, 1, 1, 4, &encoded);
  const std::string frame_chunk = std::string(reinterpret_cast<const char*>(encoded), n).substr(12);  // "VP8L"...
  WebPFree(encoded);
  std::string anmf;
  for (uint32_t v : {0u, 0u, 0u, 0u, 100u}) put_le(anmf, v, 3);  // offsets, width - 1, height - 1, duration
  anmf += '\0';
  anmf += frame_chunk;
  std::string body = "WEBPVP8X";
  put_le(body, 10, 4);
  body += '\x12';  // animation, alpha
  put_le(body, 0, 3);
  put_le(body, w - 1, 3);
  put_le(body, h - 1, 3);
  body += "ANIM";
  put_le(body, 6, 4);
  put_le(body, 0, 4);
  put_le(body, 0, 2);
  body += "ANMF";
  put_le(body, static_cast<uint32_t>(anmf.size()), 4);
  body += anmf;
  if (anmf.size() % 2 != 0) body += '\0';
  std::string file = "RIFF";
  put_le(file, static_cast<uint32_t>(body.size()), 4);
  std::ofstream(path, std::ios::binary) << file << body;
}

// A small PNG carrying hundreds of compressed text chunks of megabytes each.
void write_text_bomb_png(const std::string& path) {
  const auto chunk = [](const std::string& type, const std::string& data) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(data.size() >> shift);
    const std::string body = type + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    out += body;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(crc >> shift);
    return out;
  };
  const std::string zeros(7'900'000, '\0');
  std::string deflated(compressBound(zeros.size()), '\0');
  uLongf deflated_size = deflated.size();
  compress2(reinterpret_cast<Bytef*>(deflated.data()), &deflated_size, reinterpret_cast<const Bytef*>(zeros.data()),
            zeros.size(), 9);
  deflated.resize(deflated_size);
  std::string raw;
  for (int y = 0; y < 64; ++y) {
    raw.push_back('\0');  // no filter
    raw.append(64, '\x55');
  }
  std::string idat(compressBound(raw.size()), '\0');
  uLongf idat_size = idat.size();
  compress2(reinterpret_cast<Bytef*>(idat.data()), &idat_size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9);
  idat.resize(idat_size);
  std::string ihdr;
  for (uint32_t v : {64u, 64u}) {
    for (int shift = 24; shift >= 0; shift -= 8) ihdr += static_cast<char>(v >> shift);
  }
  ihdr += std::string{8, 0, 0, 0, 0};
  std::ofstream out(path, std::ios::binary);
  out << "\x89PNG\r\n\x1A\n" << chunk("IHDR", ihdr);
  for (int i = 0; i < 300; ++i) {
    std::string text = std::to_string(i);  // keyword, its terminator, compression method 0, the text
    text.append(2, '\0');
    text += deflated;
    out << chunk("zTXt", text);
  }
  out << chunk("IDAT", idat) << chunk("IEND", "");
}

int hostile(const std::string& dir) {
  write_flat_png(dir + "/grey-23000.png", 23000, 23000, PNG_COLOR_TYPE_GRAY);
  write_flat_png(dir + "/rgb-8000.png", 8000, 8000, PNG_COLOR_TYPE_RGB);
  write_claiming_jpeg(dir + "/claims-65500x8000.jpg", 65500, 8000);
  write_claiming_animation(dir + "/claims-16383x8192.webp", 16383, 8192);
  write_text_bomb_png(dir + "/text-chunks.png");
  // Extreme shapes, and a progressive JPEG repeating one empty scan.
  std::ofstream(dir + "/grey-1x50000000.png", std::ios::binary) << zorv::image_fixtures::flat_grey_png(1, 50'000'000);
  std::ofstream(dir + "/grey-50000000x1.png", std::ios::binary) << zorv::image_fixtures::flat_grey_png(50'000'000, 1);
  std::ofstream(dir + "/scans-10000.jpg", std::ios::binary)
      << zorv::image_fixtures::with_empty_scans(zorv::image_fixtures::flat_grey_jpeg(8192, 8192, true), 10'000);
  // A lossless WebP naming 65,536 prefix-code groups, whose tables libwebp
  // makes before the first pixel, and the same with a colour cache of 11
  // bits, which makes each group's tables larger.
  zorv::image_fixtures::ManyGroups groups{.width = 1024, .height = 1024, .groups = 65536};
  std::ofstream(dir + "/groups-65536.webp", std::ios::binary) << zorv::image_fixtures::many_groups_webp(groups);
  groups.cache_bits = 11;
  std::ofstream(dir + "/groups-65536-cache-11.webp", std::ios::binary) << zorv::image_fixtures::many_groups_webp(groups);
  // Not hostile: an ordinary image, to prepare beside the others.
  std::ofstream(dir + "/ordinary-4000x3000.png", std::ios::binary) << make_png(make_card(4000, 3000));
  return 0;
}

int peak(uint64_t max_bytes, int copies, const std::vector<std::string>& jobs) {
  struct Job {
    std::string path;
    uint32_t cap = 0;
    std::string outcome;
    double seconds = 0;
  };
  std::vector<Job> runs;
  for (const std::string& job : jobs) {
    const size_t colon = job.rfind(':');
    for (int i = 0; i < copies; ++i) {
      runs.push_back(
          {job.substr(0, colon), static_cast<uint32_t>(std::strtoul(job.c_str() + colon + 1, nullptr, 10)), {}});
    }
  }
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (Job& run : runs) {
    threads.emplace_back([&run, max_bytes] {
      const auto begun = Clock::now();
      auto r = prepare_image(run.path, max_bytes, run.cap);
      run.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
      run.outcome = r.ok() ? std::to_string(r->bytes.size()) + " bytes " + r->content_type : r.error().to_string();
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%zu preparations at once: peak resident %.0f MiB, %.1f s, CPU %.1f s\n", runs.size(),
              static_cast<double>(usage.ru_maxrss) / 1024.0, seconds,
              static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
  for (size_t i = 0; i < runs.size(); i += static_cast<size_t>(copies)) {
    std::printf("  %s cap %u: %s, %.2f s\n", runs[i].path.c_str(), runs[i].cap, runs[i].outcome.c_str(), runs[i].seconds);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "hostile") == 0) return hostile(argv[2]);
  if (argc >= 5 && std::strcmp(argv[1], "peak") == 0) {
    return peak(std::strtoull(argv[2], nullptr, 10), std::atoi(argv[3]), std::vector<std::string>(argv + 4, argv + argc));
  }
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
