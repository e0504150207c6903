/*
 * Turns the NUL-separated output of the kLogV2Format walk into commit records with typed ref
 * decorations, and reads the "v2:" continuation cursor. parse_log_v2 splits the text into fields,
 * groups them eight per commit and hands each decoration field to parse_decorations.
 * parse_cursor_v2 accepts only a comma-separated list of hex tips followed by a decimal offset.
 */
#include "git/log_records.hpp"

#include <utility>

#include "git/parse.hpp"

namespace zorv::git {
namespace {

// Eight fields per commit: seven %x00 separators in kLogV2Format plus the NUL that `-z` puts after
// each commit.
constexpr size_t kLogFields = 8;

// A full ref by its namespace; nothing for the namespaces a page does not
// show (stash, notes, replace, ...).
std::optional<GitRefV2> full_ref(std::string_view ref) {
  struct Prefix {
    std::string_view text;
    GitRefKindV2 kind;
  };
  // None of these prefixes is a prefix of another, so the order of the list does not change any
  // result.
  static constexpr Prefix kPrefixes[] = {{"refs/heads/", GitRefKindV2::LocalBranch},
                                         {"refs/remotes/", GitRefKindV2::RemoteBranch},
                                         {"refs/tags/", GitRefKindV2::Tag}};
  for (const auto& p : kPrefixes) {
    if (ref.starts_with(p.text)) return GitRefV2{std::string(ref.substr(p.text.size())), p.kind};
  }
  return std::nullopt;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Accepts 4 to 64 hex digits in either case, which covers abbreviated ids up to full SHA-256
// length. A ':' or ',' can never pass, so the cursor separators stay unambiguous.
bool is_tip_id(std::string_view s) {
  if (s.size() < 4 || s.size() > 64) return false;
  for (char c : s) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

}  // namespace

// For example "HEAD -> refs/heads/main, tag: refs/tags/v1, refs/remotes/origin/main" gives Head,
// LocalBranch "main", Tag "v1" and RemoteBranch "origin/main". A bare "HEAD" is the detached form.
std::vector<GitRefV2> parse_decorations(std::string_view decorations) {
  std::vector<GitRefV2> out;
  if (decorations.empty()) return out;
  constexpr std::string_view kSep = ", ";
  size_t i = 0;
  while (true) {
    const size_t end = decorations.find(kSep, i);
    std::string_view item = decorations.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (item == "HEAD") {
      out.push_back({"HEAD", GitRefKindV2::Head});
    } else if (item.starts_with("HEAD -> ")) {
      out.push_back({"HEAD", GitRefKindV2::Head});
      // 8 is the length of "HEAD -> ".
      if (auto r = full_ref(item.substr(8))) out.push_back(std::move(*r));
    } else {
      if (item.starts_with("tag: ")) item.remove_prefix(5);
      if (auto r = full_ref(item)) out.push_back(std::move(*r));
    }
    if (end == std::string_view::npos) break;
    i = end + kSep.size();
  }
  return out;
}

std::vector<GitCommitV2> parse_log_v2(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (size_t i = 0;;) {
    const size_t end = text.find('\0', i);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(i));
      break;
    }
    pieces.push_back(text.substr(i, end - i));
    i = end + 1;
  }
  // The piece after the last NUL ends no field.
  const size_t records = pieces.size() <= 1 ? 0 : (pieces.size() - 1) / kLogFields;
  std::vector<GitCommitV2> out;
  out.reserve(records);
  for (size_t k = 0; k < records; ++k) {
    const std::string_view* f = &pieces[k * kLogFields];
    GitCommitV2 c;
    c.oid = std::string(f[0]);
    // A root commit has an empty parent field and so no parents.
    for (auto p : split_ws(f[1])) c.parents.emplace_back(p);
    c.author_name = std::string(f[2]);
    c.author_email = std::string(f[3]);
    c.authored_at = std::string(f[4]);
    c.committed_at = std::string(f[5]);
    c.subject = std::string(f[6]);
    c.refs = parse_decorations(f[7]);
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<CursorV2> parse_cursor_v2(std::string_view text) {
  constexpr std::string_view kPrefix = "v2:";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = text.substr(kPrefix.size());
  // Splits at the last colon. Tips are hex, so any extra colon ends up in the tip list and fails
  // is_tip_id.
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  CursorV2 out;
  const std::string_view tips = rest.substr(0, colon);
  for (size_t i = 0;;) {
    const size_t comma = tips.find(',', i);
    const std::string_view tip = tips.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i);
    // An empty tip list ("v2::5") or an empty item between commas fails is_tip_id. A list with
    // more than kCursorMaxTips tips is refused outright, not truncated.
    if (!is_tip_id(tip) || out.tips.size() == kCursorMaxTips) return std::nullopt;
    out.tips.emplace_back(tip);
    if (comma == std::string_view::npos) break;
    i = comma + 1;
  }
  // Uses parse_u64's rules: digits only after an optional leading '+', with overflow rejected.
  auto offset = parse_u64(rest.substr(colon + 1));
  if (!offset) return std::nullopt;
  out.offset = *offset;
  return out;
}

}  // namespace zorv::git
