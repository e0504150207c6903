/*
 * Writes and reads the tar members of a sync bundle. The writing side builds 512-byte headers with
 * the GNU magic, puts a GNU long-name member in front of names over 100 bytes, and pads data to
 * whole blocks; end_blocks gives the two zero blocks that close an archive. The Reader works on a
 * file descriptor: next() skips whatever of the previous member's data and padding was left
 * unread, folds long-name and pax records into the following member's path and checks each
 * header's checksum; read_data then streams the current member's data to a sink. An archive must
 * end with its two zero blocks; a clean end of file anywhere else is an error.
 */
#include "transfer/bundle/tar.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zorv::transfer::tar {
namespace {

// Byte offsets and widths of the header fields handled here; every other byte of a written header
// stays zero.
constexpr size_t kNameOff = 0, kNameLen = 100;
constexpr size_t kModeOff = 100, kUidOff = 108, kGidOff = 116, kIdLen = 8;
constexpr size_t kSizeOff = 124, kMtimeOff = 136, kBigLen = 12;
constexpr size_t kSumOff = 148, kSumLen = 8;
constexpr size_t kTypeOff = 156;
constexpr size_t kMagicOff = 257;
constexpr size_t kPrefixOff = 345, kPrefixLen = 155;
// Metadata records (long names, pax headers) are read into memory whole.
constexpr uint64_t kMaxMetadataRecord = 1 << 20;
constexpr size_t kChunk = 64 * 1024;

fs::IoError invalid(std::string text) { return fs::IoError::custom(fs::IoErrorKind::InvalidData, std::move(text)); }

// An archive cut off at a member boundary reads like a whole one with
// fewer members: only the two end blocks tell that the writer finished.
fs::IoError missing_end() { return invalid("archive ends without its two end blocks"); }

bool is_zero_block(const std::array<char, kBlock>& b) {
  return std::all_of(b.begin(), b.end(), [](char c) { return c == '\0'; });
}

// snprintf writes width-1 zero-padded octal digits and a NUL, e.g. width 8 and 0644 give
// "0000644"; more digits than that would be cut, so put_number checks the range first, and a
// checksum (at most 512*255) fits in 7 digits.
void put_octal(char* field, size_t width, uint64_t v) {
  // width - 1 digits and a NUL.
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(v));
}

void put_number(char* field, size_t width, uint64_t v) {
  // bits is what width-1 octal digits can hold: 21 for an 8-byte field, 33 for a 12-byte one, so a
  // size of 8 GiB or more takes the base-256 form; the bits >= 64 test keeps the shift defined.
  const unsigned bits = 3 * static_cast<unsigned>(width - 1);
  if (bits >= 64 || v < (uint64_t{1} << bits)) return put_octal(field, width, v);
  // GNU base-256: a marker byte, then the value big-endian.
  std::memset(field, 0, width);
  field[0] = static_cast<char>(0x80);
  // Fills from the last byte backwards until v runs out, leaving the bytes after the marker zero;
  // i stops at 1 so the marker at field[0] is kept.
  for (size_t i = width - 1; i >= 1 && v != 0; --i, v >>= 8) field[i] = static_cast<char>(v & 0xff);
}

void put_signed(char* field, size_t width, int64_t v) {
  if (v >= 0) return put_number(field, width, static_cast<uint64_t>(v));
  // Negative base-256: two's complement across the whole field.
  std::memset(field, 0xff, width);
  auto u = static_cast<uint64_t>(v);
  // Only the low 8 bytes are written; the 0xff fill above them carries the sign and makes the
  // marker byte 0xff, which parse_number reads as negative; e.g. -1 leaves the whole field 0xff.
  for (size_t i = 0; i < 8; ++i, u >>= 8) field[width - 1 - i] = static_cast<char>(u & 0xff);
}

// The header's byte sum with the checksum field counted as blanks; old
// writers summed signed bytes, so readers accept either.
template <class Byte, class Sum>
Sum header_sum(const char* block) {
  // The checksum field counts as eight spaces whatever it holds, so the same sum serves both
  // before the field is written and when it is checked.
  Sum sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= kSumOff && i < kSumOff + kSumLen;
    sum += in_field ? Sum{' '} : static_cast<Byte>(block[i]);
  }
  return sum;
}
uint64_t checksum_unsigned(const char* block) { return header_sum<unsigned char, uint64_t>(block); }
// Bytes 128..255 count as negative here, so a header holding such bytes gives a different total
// than the unsigned sum.
int64_t checksum_signed(const char* block) { return header_sum<signed char, int64_t>(block); }

Result<uint64_t, fs::IoError> parse_octal(std::string_view f) {
  // Leading spaces are skipped and the digits end at the first NUL or space; an empty or all-space
  // field reads as 0.
  size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  uint64_t v = 0;
  for (; i < f.size() && f[i] != '\0' && f[i] != ' '; ++i) {
    if (f[i] < '0' || f[i] > '7') return Err(invalid("numeric field did not have utf-8 octal digits"));
    // Any of the top three bits set means v * 8 would overflow 64 bits.
    if (v >> 61) return Err(invalid("numeric field is too large"));
    v = v * 8 + static_cast<uint64_t>(f[i] - '0');
  }
  return v;
}

// Octal, or GNU base-256 (negative when the marker byte is 0xff).
Result<int64_t, fs::IoError> parse_number(std::string_view f, bool allow_negative) {
  // Header fields have fixed widths, so f[0] always exists here.
  const auto first = static_cast<unsigned char>(f[0]);
  if (first & 0x80) {
    const bool negative = first == 0xff;
    if (negative && !allow_negative) return Err(invalid("numeric field is negative"));
    // A negative value starts from all ones so the bytes shifted in keep its sign; a positive one
    // takes the marker byte's low seven bits as its top.
    uint64_t v = negative ? ~uint64_t{0} : (first & 0x7f);
    for (size_t i = 1; i < f.size(); ++i) {
      // A positive value with any of its top 8 bits set would lose them on the next shift.
      if (!negative && (v >> 56) != 0) return Err(invalid("numeric field is too large"));
      v = (v << 8) | static_cast<unsigned char>(f[i]);
    }
    if (!negative && v > static_cast<uint64_t>(INT64_MAX)) return Err(invalid("numeric field is too large"));
    return static_cast<int64_t>(v);
  }
  auto v = parse_octal(f);
  if (!v) return Err(std::move(v).error());
  if (*v > static_cast<uint64_t>(INT64_MAX)) return Err(invalid("numeric field is too large"));
  return static_cast<int64_t>(*v);
}

// A name that fills its field has no NUL, so the whole field is then the name.
std::string_view cstr_field(const char* block, size_t off, size_t len) {
  std::string_view f(block + off, len);
  const size_t nul = f.find('\0');
  return nul == std::string_view::npos ? f : f.substr(0, nul);
}

// The path of a pax extended header, if it names one.
Result<std::optional<std::string>, fs::IoError> pax_path(std::string_view data) {
  // Each record is "<len> <key>=<value>\n", len counting the whole record including its own
  // digits: "12 path=a/b\n" is 12 bytes. A later path record replaces an earlier one; other keys
  // are ignored.
  std::optional<std::string> path;
  while (!data.empty()) {
    const size_t space = data.find(' ');
    if (space == std::string_view::npos || space == 0) return Err(invalid("malformed pax extended header"));
    uint64_t len = 0;
    for (char c : data.substr(0, space)) {
      // Once len exceeds the data, the loop fails before further digits could overflow it.
      if (c < '0' || c > '9' || len > data.size()) return Err(invalid("malformed pax extended header"));
      len = len * 10 + static_cast<uint64_t>(c - '0');
    }
    // The record must reach past its digits and space and end, inside the data, with a newline.
    if (len <= space + 1 || len > data.size() || data[len - 1] != '\n') {
      return Err(invalid("malformed pax extended header"));
    }
    // The key=value text, without the space before it and the newline after it.
    const std::string_view kv = data.substr(space + 1, len - space - 2);
    const size_t eq = kv.find('=');
    if (eq == std::string_view::npos) return Err(invalid("malformed pax extended header"));
    if (kv.substr(0, eq) == "path") path = std::string(kv.substr(eq + 1));
    data.remove_prefix(len);
  }
  return path;
}

}  // namespace

// A name over 100 bytes is cut here; file_member_header sends the whole name in a long-name member
// first. Absent uid and gid leave their fields zero, and the checksum is written last over the
// finished block.
std::string header_block(const HeaderFields& f) {
  std::string b(kBlock, '\0');
  std::memcpy(b.data() + kNameOff, f.name.data(), std::min(f.name.size(), kNameLen));
  put_number(b.data() + kModeOff, kIdLen, f.mode);
  if (f.uid) put_number(b.data() + kUidOff, kIdLen, *f.uid);
  if (f.gid) put_number(b.data() + kGidOff, kIdLen, *f.gid);
  put_number(b.data() + kSizeOff, kBigLen, f.size);
  put_signed(b.data() + kMtimeOff, kBigLen, f.mtime);
  b[kTypeOff] = f.typeflag;
  // The reader joins the prefix field only under the POSIX "ustar\0" magic, so a header written
  // here never has a prefix added.
  std::memcpy(b.data() + kMagicOff, "ustar  ", 8);  // magic "ustar ", version " \0"
  put_octal(b.data() + kSumOff, kSumLen, checksum_unsigned(b.data()));
  return b;
}

namespace {

std::string tar_member_with(std::string_view name, std::string_view data, char typeflag) {
  // Long-name members carry uid and gid 0, other members leave those fields zero; both get mode
  // 0644 and mtime 0.
  std::string out = header_block({name, 0644, typeflag == 'L' ? std::optional<uint64_t>(0) : std::nullopt,
                                  typeflag == 'L' ? std::optional<uint64_t>(0) : std::nullopt, data.size(), 0,
                                  typeflag});
  out += data;
  // Pads the data to a whole number of blocks.
  out.append(padding_of(data.size()), '\0');
  return out;
}

}  // namespace

std::string file_member_header(std::string_view name, uint64_t mode, uint64_t uid, uint64_t gid, uint64_t size,
                               int64_t mtime) {
  std::string out;
  std::string_view own = name;
  // The 'L' member carries the whole name plus a NUL, and the reader uses it in place of the
  // shortened name in the file's own header.
  if (name.size() > kNameLen) {
    std::string data(name);
    data += '\0';
    out = tar_member_with("././@LongLink", data, 'L');
    size_t cut = kNameLen;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) --cut;
    own = name.substr(0, cut);
  }
  out += header_block({own, mode, uid, gid, size, mtime, '0'});
  return out;
}

std::string plain_member(std::string_view name, std::string_view data) { return tar_member_with(name, data, '\0'); }

std::string_view end_blocks() {
  // Built once and never deleted, so the view stays valid for the program's whole life.
  static const std::string& zeros = *new std::string(2 * kBlock, '\0');
  return zeros;
}

// ---------------------------------------------------------------- reading

Result<size_t, fs::IoError> Reader::read_upto(char* buf, size_t len) {
  // read may return fewer bytes than asked, so it loops; a count short of len means end of file,
  // not an error.
  size_t got = 0;
  while (got < len) {
    const ssize_t n = retry_eintr([&] { return ::read(fd_, buf + got, len - got); });
    if (n < 0) return Err(fs::IoError::from_errno(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Reads and discards rather than seeking, so it also works on a descriptor that cannot seek; an
// end of file before n bytes fails.
Result<Unit, fs::IoError> Reader::skip(uint64_t n) {
  std::array<char, kChunk> buf;
  while (n > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
    auto got = read_upto(buf.data(), want);
    if (!got) return Err(std::move(got).error());
    if (*got < want) return Err(fs::IoError::unexpected_eof());
    n -= want;
  }
  return Unit{};
}

Result<std::string, fs::IoError> Reader::read_small(uint64_t size) {
  if (size > kMaxMetadataRecord) return Err(invalid("metadata record too large"));
  std::string data(static_cast<size_t>(size), '\0');
  auto got = read_upto(data.data(), data.size());
  if (!got) return Err(std::move(got).error());
  if (*got < data.size()) return Err(fs::IoError::unexpected_eof());
  // Also skips the record's padding, leaving the reader at the next header.
  if (auto pad = skip(padding_of(size)); !pad) return Err(std::move(pad).error());
  return data;
}

Result<std::optional<Member>, fs::IoError> Reader::next() {
  // Skips whatever the caller left unread of the previous member, so next() may be called without
  // read_data.
  if (auto s = skip(data_left_ + padding_left_); !s) return Err(std::move(s).error());
  data_left_ = padding_left_ = 0;
  // Set by a long-name or pax record and used by the next real member; the loop reads headers
  // until one that is neither.
  std::optional<std::string> pending_path;
  std::array<char, kBlock> b;
  for (;;) {
    auto got = read_upto(b.data(), b.size());
    if (!got) return Err(std::move(got).error());
    // End of file where a header belongs means the archive was cut off, not finished.
    if (*got == 0) return Err(missing_end());
    if (*got < kBlock) return Err(fs::IoError::unexpected_eof());
    if (is_zero_block(b)) {
      got = read_upto(b.data(), b.size());
      if (!got) return Err(std::move(got).error());
      // A zero block must be followed by a second one; a single one or a short read counts as a
      // missing end.
      if (*got < kBlock || !is_zero_block(b)) return Err(missing_end());
      return std::optional<Member>();
    }

    auto stored = parse_octal(std::string_view(b.data() + kSumOff, kSumLen));
    // The stored sum is accepted when it matches either the unsigned or the signed byte sum.
    if (!stored || (*stored != checksum_unsigned(b.data()) &&
                    static_cast<int64_t>(*stored) != checksum_signed(b.data()))) {
      return Err(invalid("archive header checksum mismatch"));
    }
    // Sizes are never negative: a base-256 size with the 0xff marker fails.
    auto size = parse_number(std::string_view(b.data() + kSizeOff, kBigLen), false);
    if (!size) return Err(std::move(size).error());
    const char type = b[kTypeOff];
    // 'K' and 'g' records are read and dropped; only 'L' and 'x' can set the pending path.
    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
      auto data = read_small(static_cast<uint64_t>(*size));
      if (!data) return Err(std::move(data).error());
      if (type == 'L') {
        std::string name = std::move(*data);
        while (!name.empty() && name.back() == '\0') name.pop_back();
        pending_path = std::move(name);
      } else if (type == 'x') {
        auto p = pax_path(*data);
        if (!p) return Err(std::move(p).error());
        // A pax header without a path key keeps any earlier pending path.
        if (*p) pending_path = std::move(**p);
      }
      continue;
    }

    Member m;
    m.typeflag = type;
    m.size = static_cast<uint64_t>(*size);
    auto mode = parse_number(std::string_view(b.data() + kModeOff, kIdLen), false);
    if (!mode) return Err(std::move(mode).error());
    m.mode = static_cast<uint64_t>(*mode);
    auto mtime = parse_number(std::string_view(b.data() + kMtimeOff, kBigLen), true);
    if (!mtime) return Err(std::move(mtime).error());
    m.mtime = *mtime;
    if (pending_path) {
      m.path = std::move(*pending_path);
    } else {
      m.path = std::string(cstr_field(b.data(), kNameOff, kNameLen));
      // Plain ustar keeps the leading directories of a long name apart.
      const bool posix = std::memcmp(b.data() + kMagicOff, "ustar\0", 6) == 0;
      const auto prefix = cstr_field(b.data(), kPrefixOff, kPrefixLen);
      if (posix && !prefix.empty()) m.path = std::string(prefix) + "/" + m.path;
    }
    // From here read_data, or the next call to next(), consumes this member's data and padding.
    data_left_ = m.size;
    padding_left_ = padding_of(m.size);
    return std::optional<Member>(std::move(m));
  }
}

Result<uint64_t, fs::IoError> Reader::read_data(
    const std::function<Result<Unit, fs::IoError>(std::string_view)>& sink) {
  // No bigger than the data, and empty for a zero-size member, whose loop then never runs.
  std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(data_left_, kChunk)));
  uint64_t total = 0;
  while (data_left_ > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(data_left_, buf.size()));
    auto got = read_upto(buf.data(), want);
    if (!got) return Err(std::move(got).error());
    if (*got > 0) {
      if (auto w = sink(std::string_view(buf.data(), *got)); !w) return Err(std::move(w).error());
    }
    total += *got;
    data_left_ -= *got;
    if (*got < want) {
      // The file ends inside the data: the caller compares the count.
      data_left_ = padding_left_ = 0;
      return total;
    }
  }
  // The padding is skipped only after the whole data has arrived; a short padding then fails as an
  // unexpected end of file.
  const uint64_t pad = padding_left_;
  padding_left_ = 0;
  if (auto s = skip(pad); !s) return Err(std::move(s).error());
  return total;
}

}  // namespace zorv::transfer::tar
