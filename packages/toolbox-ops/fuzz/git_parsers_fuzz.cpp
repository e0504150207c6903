// Any bytes as the output of each git command the git operations read, and
// as a history cursor. The input is two bytes of switches (whether the
// capture was cut, a page limit, where to cut a prefix) and then the
// output, which every reader gets.
//
// What must hold: a cut (truncated) status output is read at least as far
// as a whole one, and alike; a record listing read up to a record
// boundary gives a prefix of the whole reading; a combined diff has one
// patch slot per file, each patch starting at its header, and the lossy
// reading is the strict one wherever the strict one succeeds on output
// past the numstat section; a history page has one commit per eight fields;
// a refs listing under a smaller limit is a prefix of one under a larger;
// a cursor that reads is read back from what it writes; the text rules
// keep their promises.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "git/commit_info.hpp"
#include "git/diff_records.hpp"
#include "git/log_records.hpp"
#include "git/parse.hpp"
#include "git/refs.hpp"
#include "git/repo.hpp"
#include "git/show_file.hpp"
#include "git/wire_types.hpp"
#include "text/text.hpp"

namespace {

namespace git = zorv::git;

constexpr std::string_view kTarget = "git_parsers_fuzz";

[[noreturn]] void fail(std::string_view what, std::string_view detail = {}) { zorv::fuzz::fail(kTarget, what, detail); }

template <class T>
bool is_prefix(const std::vector<T>& part, const std::vector<T>& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Every text a reader returns is decoded, invalid bytes replaced.
void check_text(std::string_view s) {
  if (!zorv::text::is_valid_utf8(s)) fail("a parsed text is not UTF-8", s);
}

// `bytes` up to and including the NUL nearest to `at` from below (nothing
// when there is none).
std::string_view cut_at_record(std::string_view bytes, size_t at) {
  const size_t nul = bytes.substr(0, std::min(at, bytes.size())).rfind('\0');
  return nul == std::string_view::npos ? std::string_view() : bytes.substr(0, nul + 1);
}

void check_status(std::string_view bytes) {
  const std::string_view records = git::through_last_nul(bytes);
  auto whole = git::parse_status_v2z(records, false);
  auto cut = git::parse_status_v2z(records, true);
  if (cut && !cut->truncated) fail("the truncated flag is not handed back");
  if (!whole) return;
  if (whole->truncated) fail("the truncated flag is not handed back");
  if (!cut) fail("a cut status fails where the whole one reads", cut.error());
  if (cut->entries != whole->entries || cut->branch_oid != whole->branch_oid ||
      cut->branch_head != whole->branch_head || cut->branch_upstream != whole->branch_upstream ||
      cut->ahead != whole->ahead || cut->behind != whole->behind) {
    fail("a status reads differently when it says it was cut", bytes);
  }
  for (const auto& e : whole->entries) {
    std::visit([](const auto& entry) { check_text(entry.path); }, e);
    if (const auto* c = std::get_if<git::StatusChange>(&e); c && c->orig_path) check_text(*c->orig_path);
  }
}

void check_records(std::string_view bytes, size_t at) {
  const std::string_view prefix = cut_at_record(bytes, at);
  const auto numstat = git::parse_numstat_records(bytes);
  for (const auto& e : numstat) check_text(e.path);
  if (!is_prefix(git::parse_numstat_records(prefix), numstat)) fail("a numstat prefix reads differently", bytes);

  const auto names = git::parse_name_status_z(bytes);
  for (const auto& e : names) {
    if ((e.status == 'R' || e.status == 'C') != e.orig_path.has_value()) fail("an original path out of place", bytes);
    check_text(e.path);
    if (e.orig_path) check_text(*e.orig_path);
  }
  if (!is_prefix(git::parse_name_status_z(prefix), names)) fail("a name-status prefix reads differently", bytes);
}

void check_diff(std::string_view bytes, bool truncated) {
  auto strict = git::parse_combined_diff_z(bytes, truncated);
  const git::CombinedDiff lossy = git::parse_combined_diff_z_lossy(bytes, truncated);
  const git::CombinedDiff* readings[] = {strict ? &*strict : nullptr, &lossy};
  for (const git::CombinedDiff* d : readings) {
    if (d == nullptr) continue;
    if (d->patches.size() != d->numstat.size()) fail("not one patch slot per file", bytes);
    for (const auto& p : d->patches) {
      if (p && !p->starts_with("diff --git ")) fail("a patch that does not start at its header", *p);
    }
  }
  const bool past_numstat = !truncated || bytes.find(std::string_view("\0\0", 2)) != std::string_view::npos;
  if (strict.ok() != past_numstat) fail("the strict reading fails where it should not, or succeeds", bytes);
  if (strict && (strict->numstat != lossy.numstat || strict->patches != lossy.patches)) {
    fail("the lossy reading differs from the strict one", bytes);
  }
}

void check_history(std::string_view bytes, size_t at, bool truncated) {
  const std::string text = zorv::text::lossy_utf8(bytes);
  const auto commits = git::parse_log_v2(text);
  const size_t fields = static_cast<size_t>(std::count(text.begin(), text.end(), '\0'));
  if (commits.size() != fields / 8) fail("not one commit per eight fields", bytes);
  const std::string_view head = cut_at_record(text, at);
  if (!is_prefix(git::parse_log_v2(head), commits)) fail("a history prefix reads differently", bytes);

  const auto infos = git::parse_commit_info(text, truncated);
  for (size_t i = 0; i < infos.size(); ++i) {
    if (infos[i].message_truncated && (!truncated || i + 1 != infos.size())) {
      fail("a message marked cut that is not the last of a cut output", bytes);
    }
  }
  (void)git::parse_decorations(text);
}

void check_refs(std::string_view bytes, uint32_t limit, bool capped) {
  const std::string text = zorv::text::lossy_utf8(bytes);
  auto small = git::parse_refs(text, limit, capped);
  auto large = git::parse_refs(text, limit + 1, capped);
  if (small && small->refs.size() > limit) fail("more refs than the limit", bytes);
  if (!large) return;
  if (!small) fail("a smaller limit fails where a larger one reads", bytes);
  if (!is_prefix(small->refs, large->refs)) fail("refs under a smaller limit are not a prefix", bytes);
  if (small->refs.size() < large->refs.size() && !small->truncated) fail("refs left out without truncation", bytes);

  (void)git::parse_discovery(text);
  const std::string_view first_line = std::string_view(text).substr(0, text.find('\n'));
  (void)git::lists_blob(bytes, first_line);
}

void check_cursor(std::string_view text, uint64_t pages) {
  const auto cursor = git::parse_cursor_v2(text);
  if (!cursor) return;
  if (cursor->tips.empty()) fail("a cursor without tips", text);
  if (git::format_cursor_v2(false, pages, cursor->tips, cursor->offset)) fail("a cursor written for the last page");
  const auto written = git::format_cursor_v2(true, pages, cursor->tips, cursor->offset);
  if (!written) fail("a cursor that reads cannot be written", text);
  const auto again = git::parse_cursor_v2(*written);
  const uint64_t offset =
      cursor->offset > std::numeric_limits<uint64_t>::max() - pages ? std::numeric_limits<uint64_t>::max()
                                                                      : cursor->offset + pages;
  if (!again || again->tips != cursor->tips || again->offset != offset) {
    fail("a written cursor reads back differently", std::string(text) + "\n" + *written);
  }
}

void check_text_rules(std::string_view bytes) {
  const std::string text = zorv::text::lossy_utf8(bytes);
  const std::string_view trimmed = git::trim_ws(text);
  if (git::trim_ws(trimmed) != trimmed) fail("trimming twice trims more", bytes);
  for (auto piece : git::split_ws(text)) {
    if (piece.empty()) fail("an empty piece between blanks", bytes);
    for (size_t i = 0; i < piece.size(); ++i) {
      if (git::white_space_len(piece.substr(i)) != 0) fail("white space inside a piece", bytes);
    }
  }
  const std::string_view first = std::string_view(text).substr(0, text.find('\n'));
  if (auto n = git::parse_u64(first)) {
    if (git::parse_u64(std::to_string(*n)) != n) fail("a count does not read back", first);
    const auto small = git::parse_u32(first);
    if (small.has_value() != (*n <= std::numeric_limits<uint32_t>::max()) || (small && *small != *n)) {
      fail("32- and 64-bit counts disagree", first);
    }
  } else if (git::parse_u32(first)) {
    fail("a 32-bit count that is no 64-bit count", first);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zorv::fuzz::log_everything_nowhere();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = zorv::fuzz::as_text(data, size);
  const uint8_t sw = zorv::fuzz::take_byte(input);
  const uint8_t at = zorv::fuzz::take_byte(input);
  const bool truncated = (sw & 1) != 0;
  const uint32_t limit = (sw >> 1) & 15;
  const size_t cut = input.size() * at / 255;

  check_status(input);
  check_records(input, cut);
  check_diff(input, truncated);
  check_history(input, cut, truncated);
  check_refs(input, limit, truncated);
  check_cursor(input, sw >> 5);
  check_text_rules(input);
  return 0;
}
