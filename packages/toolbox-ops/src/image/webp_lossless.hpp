#pragma once
// What libwebp will allocate to decode a lossless bitstream, read from the
// bitstream's header before libwebp sees it.
//
// libwebp makes the lookup tables of every prefix-code group up front: a
// table size fixed by the colour cache (11.5 to 19.5 KiB) times the number
// of groups the header names, up to 65,536. A file of a few hundred KB can
// so ask for more than a gigabyte, beside pixels of a few MB. The header
// ahead of those tables (the transforms and the image of group indices) is
// made of small entropy-coded images; they are walked here as libwebp reads
// them, without keeping their pixels, to learn the largest group index.
#include <cstdint>
#include <optional>
#include <span>

#include "image/codecs.hpp"

namespace zorv::image {

struct LosslessHeader {
  Size size;
  // The prefix-code groups libwebp makes tables for, at most: the largest
  // index in the group image, plus one. libwebp may leave out indices no
  // pixel uses; encoders number their groups without gaps.
  uint32_t groups = 1;
  // 0 without a colour cache.
  uint32_t cache_bits = 0;
  // The width of the pixels libwebp keeps: colour indexing packs up to
  // eight pixels into one.
  uint32_t packed_width = 0;
  // Transform data and the group image, kept until the decode ends.
  uint64_t side_bytes = 0;
  // An alpha plane decoded one byte a pixel instead of four (a palette and
  // no colour cache, every group's red, blue and alpha a single symbol).
  bool byte_pixels = false;

  // What libwebp holds at most while it decodes the bitstream: its pixels,
  // the tables (twice over, see the definition), the groups' records and
  // the transform data. Beside it,
  // while the header is read, there are a few tens of KiB of one group's
  // tables at a time.
  uint64_t decoder_bytes() const;
};

// A lossless bitstream (a VP8L chunk's data, the signature first) up to the
// end of what libwebp is handed. None where libwebp would refuse the header
// (truncated, a code that is not a prefix code, a reference before the
// first pixel, ...).
std::optional<LosslessHeader> read_lossless_header(std::span<const uint8_t> stream);
// The same for a lossy image's alpha compressed losslessly: the ALPH chunk's
// data after its first byte, which carries no signature or size.
std::optional<LosslessHeader> read_lossless_alpha_header(std::span<const uint8_t> stream, Size size);

}  // namespace zorv::image
