/*
 * Provides text rules shared by the git operations, plus a parser for `git status --porcelain=v2
 * -z` output. White_Space detection works on raw UTF-8 bytes and backs trimming and splitting.
 * Decimal parsing is strict and rejects overflow. The status parser walks NUL-separated records
 * with Records, reads "# branch.*" headers into the report's branch fields, and turns entry
 * records into untracked, unmerged or changed entries. A rename entry takes the record after it as
 * its original path.
 */
#include "git/parse.hpp"

#include "log/log.hpp"
#include "text/text.hpp"

namespace zorv::git {

// ---------------------------------------------------------------- text rules

size_t white_space_len(std::string_view s) {
  // Returns the byte length of the Unicode White_Space character at the start of `s`, or 0 if
  // there is none. The ASCII set is TAB through CR plus space.
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  // A C2 lead byte only begins two-byte forms (U+0085, U+00A0), so this branch settles the case
  // without checking the three-byte forms.
  if (s.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if (s.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80) {
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
    return 0;
  }
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

namespace {

// The byte length of a White_Space character ending at `end`, else 0.
size_t white_space_len_before(std::string_view s, size_t end) {
  // Tries lengths 1 to 3 ending at `end` and needs the whole slice to match. For "a\xC2\xA0" with
  // end 3, length 1 ("\xA0") gives 0 and length 2 gives 2.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (white_space_len(s.substr(end - len, len)) == len) return len;
  }
  return 0;
}

}  // namespace

// A string of nothing but whitespace trims to empty. The result views into the input.
std::string_view trim_ws(std::string_view s) {
  while (size_t n = white_space_len(s)) s.remove_prefix(n);
  while (size_t n = white_space_len_before(s, s.size())) s.remove_suffix(n);
  return s;
}

// Runs of whitespace count as one separator, and leading or trailing whitespace makes no empty
// pieces, so "  a  b " gives ["a", "b"].
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (size_t n = white_space_len(s.substr(i))) {
      if (i > start) out.push_back(s.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (i > start) out.push_back(s.substr(start, i - start));
  return out;
}

namespace {

// Checks before multiplying, so the value never exceeds `max`. With max = UINT32_MAX and v =
// 429496729, d = 5 passes because (4294967295 - 5) / 10 = 429496729 and gives 4294967295. d = 6
// fails because the bound drops to 429496728.
std::optional<uint64_t> parse_digits(std::string_view s, uint64_t max) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<uint64_t> parse_u64(std::string_view s) {
  // Exactly one '+' is removed, so "+" alone and "++1" are both rejected.
  if (s.starts_with('+')) s.remove_prefix(1);
  return parse_digits(s, UINT64_MAX);
}

std::optional<uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  auto v = parse_digits(s, UINT32_MAX);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// The same 4 to 64 hex-digit rule as the log cursor's tip check.
bool is_hex_object_id(std::string_view id) {
  if (id.size() < 4 || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// ---------------------------------------------------------------- status

std::string_view through_last_nul(std::string_view bytes) {
  // Whatever follows the last NUL, such as a record cut short, is dropped. Input without any NUL
  // gives an empty view.
  const size_t last = bytes.rfind('\0');
  return last == std::string_view::npos ? std::string_view() : bytes.substr(0, last + 1);
}

// `rest` is the record after "<kind> ". XY must be exactly two characters, then `skip` more
// space-separated fields are passed over and the remainder is the path, spaces included.
Result<std::tuple<char, char, std::string>, std::string> parse_status_entry(std::string_view rest, size_t skip) {
  const size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) return Err("malformed status entry: " + std::string(rest));
  if (blank != 2) return Err("malformed status XY field: " + std::string(rest));
  size_t pos = blank + 1;
  for (size_t i = 0; i < skip; ++i) {
    const size_t next = rest.find(' ', pos);
    if (next == std::string_view::npos) return Err("malformed status entry: " + std::string(rest));
    pos = next + 1;
  }
  return std::tuple<char, char, std::string>(rest[0], rest[1], std::string(rest.substr(pos)));
}

namespace {

// Records between NULs, empty ones skipped, each as lossy UTF-8.
class Records {
 public:
  explicit Records(std::string_view bytes) : rest_(bytes) {}
  // Consecutive NULs make empty records, which are skipped, so an empty record never reaches the
  // caller.
  std::optional<std::string> next() {
    while (!rest_.empty()) {
      const size_t nul = rest_.find('\0');
      std::string_view rec = rest_.substr(0, nul);
      // Without a NUL the rest of the input is one final record.
      rest_.remove_prefix(nul == std::string_view::npos ? rest_.size() : nul + 1);
      if (!rec.empty()) return text::lossy_utf8(rec);
    }
    return std::nullopt;
  }

 private:
  std::string_view rest_;
};

// A sign, then digits only: the counts of "# branch.ab".
std::optional<uint32_t> signed_count(std::string_view part, char sign) {
  // A second sign after the required one is refused, since parse_u32 would accept "+3" after the
  // first '+' was removed.
  if (!part.starts_with(sign)) return std::nullopt;
  part.remove_prefix(1);
  if (part.starts_with('+')) return std::nullopt;
  return parse_u32(part);
}

void read_header(const std::string& rec, StatusReport& report) {
  // Header records look like "# key value". Anything without both spaces is ignored.
  if (rec.size() < 2 || rec[1] != ' ') return;
  std::string_view body = std::string_view(rec).substr(2);
  const size_t blank = body.find(' ');
  if (blank == std::string_view::npos) return;
  const std::string_view key = body.substr(0, blank);
  const std::string_view value = body.substr(blank + 1);
  if (key == "branch.oid") {
    // "(initial)" means there is no commit yet and "(detached)" means there is no branch; each
    // leaves its field empty.
    report.branch_oid = value == "(initial)" ? std::nullopt : std::optional<std::string>(value);
  } else if (key == "branch.head") {
    report.branch_head = value == "(detached)" ? std::nullopt : std::optional<std::string>(value);
  } else if (key == "branch.upstream") {
    report.branch_upstream = std::string(value);
  } else if (key == "branch.ab") {
    const size_t split = value.find(' ');
    if (split == std::string_view::npos) return;
    report.ahead = signed_count(value.substr(0, split), '+');
    report.behind = signed_count(value.substr(split + 1), '-');
  }
}

// The first character of a record, as text.
std::string first_char(const std::string& rec) {
  // The length comes from the lead byte, so the log message never splits a UTF-8 sequence. substr
  // clamps when the record is shorter than that.
  size_t len = 1;
  const auto b = static_cast<unsigned char>(rec[0]);
  if (b >= 0xF0) len = 4;
  else if (b >= 0xE0) len = 3;
  else if (b >= 0xC0) len = 2;
  return rec.substr(0, len);
}

}  // namespace

Result<StatusReport, std::string> parse_status_v2z(std::string_view bytes, bool truncated) {
  StatusReport report;
  report.truncated = truncated;
  Records records(bytes);
  while (auto rec = records.next()) {
    const char kind = (*rec)[0];
    if (kind == '#') {
      read_header(*rec, report);
      continue;
    }
    // Ignored-file records are dropped without a warning, unlike unknown kinds.
    if (kind == '!') continue;
    if (kind != '1' && kind != '2' && kind != 'u' && kind != '?') {
      ZORV_LOG(log::Level::Warn, kGitCoreLogTarget,
               "git status porcelain v2: unknown record kind " + first_char(*rec) + " (skipped)");
      continue;
    }
    if (rec->size() < 2 || (*rec)[1] != ' ') return Err("malformed status record: " + *rec);
    const std::string_view rest = std::string_view(*rec).substr(2);
    if (kind == '?') {
      report.entries.emplace_back(StatusUntracked{std::string(rest)});
      continue;
    }
    // Porcelain v2 puts 6 fields between XY and the path for ordinary changes, 7 for renames and
    // copies (the extra score) and 8 for unmerged entries.
    auto entry = parse_status_entry(rest, kind == '1' ? 6 : kind == '2' ? 7 : 8);
    if (!entry) return Err(std::move(entry).error());
    auto [x, y, path] = std::move(*entry);
    if (kind == 'u') {
      report.entries.emplace_back(StatusUnmerged{x, y, std::move(path)});
      continue;
    }
    StatusChange change{x, y, std::move(path), std::nullopt};
    if (kind == '2') {
      // A rename's original path is the next NUL-separated record, not a field of this one.
      auto orig = records.next();
      if (!orig) {
        // Truncated output may lose that record. The rename is then dropped and the entries parsed
        // so far are returned.
        if (truncated) break;
        return Err(std::string("rename entry missing its original-path record"));
      }
      change.orig_path = std::move(*orig);
    }
    report.entries.emplace_back(std::move(change));
  }
  return report;
}

}  // namespace zorv::git
