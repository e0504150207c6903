#include "image/webp_lossless.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace zorv::image {

namespace {

constexpr int kLiteralCodes = 256;
constexpr int kLengthCodes = 24;
constexpr int kDistanceCodes = 40;
constexpr int kMaxCacheBits = 11;
constexpr int kMaxCodeLength = 15;
constexpr int kCodesPerGroup = 5;
enum Code { kGreen, kRed, kBlue, kAlpha, kDistance };

// libwebp's table entries for one group, by colour-cache bits: the largest
// the five tables can come to with codes of up to 15 bits and first-level
// tables of 8 bits, allocated whatever the codes turn out to be.
constexpr std::array<uint32_t, kMaxCacheBits + 1> kGroupTableEntries = {
    2954, 2956, 2958, 2962, 2970, 2986, 3018, 3082, 3212, 3468, 3980, 5004};
constexpr uint64_t kTableEntryBytes = 4;
// A group's record: five table pointers, four flags and values, and a
// packed table of 64 entries of eight bytes.
constexpr uint64_t kGroupRecordBytes = 5 * 8 + 4 * 4 + 64 * 8;
// Rows libwebp converts at a time, beside its pixels.
constexpr uint64_t kCacheRows = 16;

// Bits in the order the format stores them, from the low bit of each byte
// on. Past the end they read as zeros, as libwebp's do; a read that goes
// past what libwebp counts as the end fails the stream for good. libwebp
// preloads eight bytes, so a stream shorter than that ends at bit 64.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> data)
      : data_(data), end_bits_(uint64_t{std::max<size_t>(data.size(), 8)} * 8) {}

  // The next `n` bits (n ≤ 32) without taking them.
  uint32_t peek(int n) const {
    const uint64_t byte = pos_ / 8;
    uint64_t window = 0;
    for (uint64_t i = 0; i < 8 && byte + i < data_.size(); ++i) window |= uint64_t{data_[byte + i]} << (8 * i);
    window >>= pos_ % 8;
    return static_cast<uint32_t>(window & ((uint64_t{1} << n) - 1));
  }
  void skip(int n) {
    pos_ += static_cast<uint64_t>(n);
    if (pos_ > end_bits_) failed_ = true;
  }
  uint32_t read(int n) {
    const uint32_t v = peek(n);
    skip(n);
    return failed_ ? 0 : v;
  }
  bool failed() const { return failed_; }

 private:
  std::span<const uint8_t> data_;
  uint64_t end_bits_;
  uint64_t pos_ = 0;
  bool failed_ = false;
};

// The rules libwebp builds a prefix code by: lengths of at most 15 bits,
// at least one symbol, and either a single symbol (read in no bits) or a
// code that fills its tree exactly.
bool valid_lengths(std::span<const uint8_t> lengths) {
  std::array<int, kMaxCodeLength + 1> count{};
  for (const uint8_t l : lengths) {
    if (l > kMaxCodeLength) return false;
    ++count[l];
  }
  const int used = static_cast<int>(lengths.size()) - count[0];
  if (used == 0) return false;
  for (int len = 1; len < kMaxCodeLength; ++len) {
    if (count[len] > 1 << len) return false;
  }
  if (used == 1) return true;
  int nodes = 1;
  int open = 1;
  for (int len = 1; len <= kMaxCodeLength; ++len) {
    open <<= 1;
    nodes += open;
    open -= count[len];
    if (open < 0) return false;
  }
  return nodes == 2 * used - 1;
}

// One prefix code, and a flat table to decode it by when asked for:
// indexed by the next `bits_` bits, each entry a symbol and its length.
class PrefixCode {
 public:
  bool build(std::span<const uint8_t> lengths, bool with_table) {
    if (!valid_lengths(lengths)) return false;
    const auto used = std::count_if(lengths.begin(), lengths.end(), [](uint8_t l) { return l != 0; });
    if (used == 1) {
      bits_ = 0;
      only_ = static_cast<int>(std::find_if(lengths.begin(), lengths.end(), [](uint8_t l) { return l != 0; }) -
                               lengths.begin());
      return true;
    }
    only_ = -1;
    bits_ = *std::max_element(lengths.begin(), lengths.end());
    if (!with_table) return true;
    table_.assign(size_t{1} << bits_, 0);
    // Canonical codes, shortest first and by symbol within a length; the
    // stream gives a code's first bit first, so the table is indexed by
    // the code reversed.
    uint32_t code = 0;
    for (int len = 1; len <= bits_; ++len) {
      for (size_t s = 0; s < lengths.size(); ++s) {
        if (lengths[s] != len) continue;
        uint32_t reversed = 0;
        for (int b = 0; b < len; ++b) reversed |= ((code >> b) & 1) << (len - 1 - b);
        for (size_t i = reversed; i < table_.size(); i += size_t{1} << len) {
          table_[i] = static_cast<uint16_t>(s << 4 | static_cast<size_t>(len));
        }
        ++code;
      }
      code <<= 1;
    }
    return true;
  }

  bool single() const { return only_ >= 0; }
  int only() const { return only_; }

  int read(BitReader& br) const {
    if (single()) return only_;
    const uint16_t e = table_[br.peek(bits_)];
    br.skip(e & 15);
    return e >> 4;
  }

 private:
  std::vector<uint16_t> table_;
  int bits_ = 0;
  int only_ = -1;
};

int alphabet_size(int code, uint32_t cache_bits) {
  switch (code) {
    case kGreen: return kLiteralCodes + kLengthCodes + (cache_bits > 0 ? 1 << cache_bits : 0);
    case kDistance: return kDistanceCodes;
    default: return kLiteralCodes;
  }
}

// The lengths of a code written as code lengths themselves coded.
bool read_coded_lengths(BitReader& br, std::span<const uint8_t> length_code_lengths, std::span<uint8_t> lengths) {
  PrefixCode length_code;
  if (!length_code.build(length_code_lengths, true)) return false;
  const int symbols = static_cast<int>(lengths.size());
  int max_symbol = symbols;
  if (br.read(1)) {
    const int length_bits = 2 + 2 * static_cast<int>(br.read(3));
    max_symbol = 2 + static_cast<int>(br.read(length_bits));
    if (max_symbol > symbols) return false;
  }
  int previous = 8;
  for (int symbol = 0; symbol < symbols;) {
    if (max_symbol-- == 0) break;
    const int len = length_code.read(br);
    if (len < 16) {
      lengths[symbol++] = static_cast<uint8_t>(len);
      if (len != 0) previous = len;
      continue;
    }
    constexpr int kExtraBits[3] = {2, 3, 7};
    constexpr int kRepeatOffset[3] = {3, 3, 11};
    const int repeat = static_cast<int>(br.read(kExtraBits[len - 16])) + kRepeatOffset[len - 16];
    if (symbol + repeat > symbols) return false;
    std::fill_n(lengths.begin() + symbol, repeat, static_cast<uint8_t>(len == 16 ? previous : 0));
    symbol += repeat;
  }
  return true;
}

// One code of `alphabet` symbols. `scratch` holds at least 256 entries: a
// simple code names symbols of up to eight bits whatever the alphabet.
bool read_code(BitReader& br, int alphabet, std::vector<uint8_t>& scratch, PrefixCode& code, bool with_table) {
  scratch.resize(std::max<size_t>(scratch.size(), std::max(alphabet, kLiteralCodes)));
  std::fill_n(scratch.begin(), alphabet, 0);
  if (br.read(1)) {
    const uint32_t symbols = br.read(1) + 1;
    scratch[br.read(br.read(1) ? 8 : 1)] = 1;
    if (symbols == 2) scratch[br.read(8)] = 1;
  } else {
    constexpr int kOrder[19] = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    std::array<uint8_t, 19> length_code_lengths{};
    const int count = static_cast<int>(br.read(4)) + 4;
    for (int i = 0; i < count; ++i) length_code_lengths[kOrder[i]] = static_cast<uint8_t>(br.read(3));
    if (!read_coded_lengths(br, length_code_lengths, std::span(scratch).first(alphabet))) return false;
  }
  return !br.failed() && code.build(std::span(scratch).first(alphabet), with_table);
}

uint32_t subsampled(uint32_t size, uint32_t bits) { return (size + (1u << bits) - 1) >> bits; }

// A length or distance: a prefix symbol and extra bits.
uint64_t copy_amount(int symbol, BitReader& br) {
  if (symbol < 4) return static_cast<uint64_t>(symbol) + 1;
  const int extra = (symbol - 2) >> 1;
  const uint64_t offset = uint64_t{2 + static_cast<uint64_t>(symbol & 1)} << extra;
  return offset + br.read(extra) + 1;
}

// The first 120 distances are a neighbourhood: an offset in rows and one
// in columns, packed as (rows << 4) | (8 - columns).
uint64_t plane_distance(uint32_t width, uint64_t code) {
  constexpr std::array<uint8_t, 120> kNeighbours = {
      0x18, 0x07, 0x17, 0x19, 0x28, 0x06, 0x27, 0x29, 0x16, 0x1a, 0x26, 0x2a, 0x38, 0x05, 0x37, 0x39, 0x15, 0x1b,
      0x36, 0x3a, 0x25, 0x2b, 0x48, 0x04, 0x47, 0x49, 0x14, 0x1c, 0x35, 0x3b, 0x46, 0x4a, 0x24, 0x2c, 0x58, 0x45,
      0x4b, 0x34, 0x3c, 0x03, 0x57, 0x59, 0x13, 0x1d, 0x56, 0x5a, 0x23, 0x2d, 0x44, 0x4c, 0x55, 0x5b, 0x33, 0x3d,
      0x68, 0x02, 0x67, 0x69, 0x12, 0x1e, 0x66, 0x6a, 0x22, 0x2e, 0x54, 0x5c, 0x43, 0x4d, 0x65, 0x6b, 0x32, 0x3e,
      0x78, 0x01, 0x77, 0x79, 0x53, 0x5d, 0x11, 0x1f, 0x64, 0x6c, 0x42, 0x4e, 0x76, 0x7a, 0x21, 0x2f, 0x75, 0x7b,
      0x31, 0x3f, 0x63, 0x6d, 0x52, 0x5e, 0x00, 0x74, 0x7c, 0x41, 0x4f, 0x10, 0x20, 0x62, 0x6e, 0x30, 0x73, 0x7d,
      0x51, 0x5f, 0x40, 0x72, 0x7e, 0x61, 0x6f, 0x50, 0x71, 0x7f, 0x60, 0x70};
  if (code > kNeighbours.size()) return code - kNeighbours.size();
  const uint8_t n = kNeighbours[code - 1];
  const int64_t distance = int64_t{n >> 4} * width + 8 - (n & 0xf);
  return distance >= 1 ? static_cast<uint64_t>(distance) : 1;
}

// One of the small images a header is made of (a transform's data, the
// group image), read through without keeping its pixels: a copy repeats
// earlier pixels and the colour cache holds earlier pixels, so every value
// in the image is one of its literals, or zero from an empty cache entry.
// `largest` gets the largest group index among them.
bool skip_image(BitReader& br, uint32_t width, uint32_t height, std::vector<uint8_t>& scratch, uint32_t* largest) {
  uint32_t cache_bits = 0;
  if (br.read(1)) {
    cache_bits = br.read(4);
    if (cache_bits < 1 || cache_bits > kMaxCacheBits) return false;
  }
  std::array<PrefixCode, kCodesPerGroup> codes;
  for (int c = 0; c < kCodesPerGroup; ++c) {
    if (!read_code(br, alphabet_size(c, cache_bits), scratch, codes[c], true)) return false;
  }
  const uint64_t total = uint64_t{width} * height;
  const auto note = [&](int green, int red) {
    if (largest != nullptr) *largest = std::max(*largest, static_cast<uint32_t>(red) << 8 | static_cast<uint32_t>(green));
  };
  // One colour throughout takes no bits at all.
  if (codes[kGreen].single() && codes[kGreen].only() < kLiteralCodes && codes[kRed].single() &&
      codes[kBlue].single() && codes[kAlpha].single()) {
    note(codes[kGreen].only(), codes[kRed].only());
    return !br.failed();
  }
  for (uint64_t at = 0; at < total && !br.failed();) {
    const int green = codes[kGreen].read(br);
    if (green < kLiteralCodes) {
      note(green, codes[kRed].read(br));
      codes[kBlue].read(br);
      codes[kAlpha].read(br);
      ++at;
    } else if (green < kLiteralCodes + kLengthCodes) {
      const uint64_t length = copy_amount(green - kLiteralCodes, br);
      const uint64_t distance = plane_distance(width, copy_amount(codes[kDistance].read(br), br));
      if (at < distance || total - at < length) return false;
      at += length;
    } else {
      ++at;  // from the colour cache
    }
  }
  return !br.failed();
}

enum Transform { kPredictor, kCrossColour, kSubtractGreen, kColourIndexing };

// The header of the image itself: its transforms, colour cache and group
// image, and then, for an alpha plane that may be kept a byte a pixel, the
// groups' codes, as libwebp reads them all before any pixel.
std::optional<LosslessHeader> read_header(BitReader& br, Size size, bool alpha) {
  LosslessHeader h;
  h.size = size;
  std::vector<uint8_t> scratch;
  uint32_t width = size.width;
  unsigned seen = 0;
  int transforms = 0;
  bool palette_only = true;
  while (br.read(1)) {
    const auto type = static_cast<Transform>(br.read(2));
    if (seen & 1u << type) return std::nullopt;
    seen |= 1u << type;
    ++transforms;
    palette_only = palette_only && type == kColourIndexing;
    if (type == kPredictor || type == kCrossColour) {
      const uint32_t bits = br.read(3) + 2;
      const uint32_t w = subsampled(width, bits);
      const uint32_t hgt = subsampled(size.height, bits);
      if (!skip_image(br, w, hgt, scratch, nullptr)) return std::nullopt;
      h.side_bytes += uint64_t{w} * hgt * 4;
    } else if (type == kColourIndexing) {
      const uint32_t colours = br.read(8) + 1;
      const uint32_t bits = colours > 16 ? 0 : colours > 4 ? 1 : colours > 2 ? 2 : 3;
      if (!skip_image(br, colours, 1, scratch, nullptr)) return std::nullopt;
      // The palette as read, then widened to every index the packed bits
      // can hold.
      h.side_bytes += (uint64_t{colours} + (uint64_t{1} << (8 >> bits))) * 4;
      width = subsampled(width, bits);
    }
  }
  h.packed_width = width;
  if (br.read(1)) {
    h.cache_bits = br.read(4);
    if (h.cache_bits < 1 || h.cache_bits > kMaxCacheBits) return std::nullopt;
  }
  if (br.read(1)) {
    const uint32_t bits = br.read(3) + 2;
    const uint32_t w = subsampled(width, bits);
    const uint32_t hgt = subsampled(size.height, bits);
    uint32_t largest = 0;
    if (!skip_image(br, w, hgt, scratch, &largest)) return std::nullopt;
    h.side_bytes += uint64_t{w} * hgt * 4;
    h.groups = largest + 1;
  }
  if (br.failed()) return std::nullopt;
  if (!alpha || transforms != 1 || !palette_only || h.cache_bits != 0) return h;

  PrefixCode code;
  bool byte_pixels = true;
  for (uint32_t g = 0; g < h.groups && byte_pixels; ++g) {
    for (int c = 0; c < kCodesPerGroup; ++c) {
      if (!read_code(br, alphabet_size(c, h.cache_bits), scratch, code, false)) return std::nullopt;
      if (c != kGreen && c != kDistance && !code.single()) byte_pixels = false;
    }
  }
  h.byte_pixels = byte_pixels;
  return h;
}

}  // namespace

uint64_t LosslessHeader::decoder_bytes() const {
  const uint64_t tables = uint64_t{kGroupTableEntries[cache_bits]} * kTableEntryBytes;
  const uint64_t pixels = uint64_t{packed_width} * size.height;
  const uint64_t pixel_bytes = byte_pixels ? pixels : (pixels + kCacheRows * size.width + size.width) * 4;
  // Per group: its tables, its record and an entry of the map libwebp may
  // renumber groups by. The tables are counted twice: when every group's
  // codes take the largest tables there are, the last table fills the
  // allocation to its last entry, and libwebp then makes a second one as
  // large as the first for it.
  const uint64_t cache = cache_bits > 0 ? uint64_t{4} << cache_bits : 0;
  return pixel_bytes + side_bytes + uint64_t{groups} * (2 * tables + kGroupRecordBytes + 4) + cache;
}

std::optional<LosslessHeader> read_lossless_header(std::span<const uint8_t> stream) {
  constexpr uint32_t kSignature = 0x2f;
  BitReader br(stream);
  if (br.read(8) != kSignature) return std::nullopt;
  Size size;
  size.width = br.read(14) + 1;
  size.height = br.read(14) + 1;
  br.read(1);  // whether alpha is used: a hint only
  if (br.read(3) != 0 || br.failed()) return std::nullopt;
  return read_header(br, size, false);
}

std::optional<LosslessHeader> read_lossless_alpha_header(std::span<const uint8_t> stream, Size size) {
  BitReader br(stream);
  return read_header(br, size, true);
}

}  // namespace zorv::image
