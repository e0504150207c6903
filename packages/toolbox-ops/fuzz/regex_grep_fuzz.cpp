// A pattern of fs.grep's dialect and a file searched with it. The input is
// a byte of switches (ignore case, output mode, context lines, a file large
// enough to take several reads, a small output budget), then the pattern up
// to the first NUL, then the file's bytes.
//
// What must hold, besides no fault: what the searcher reports agrees with
// the compiled pattern asked line by line. In content mode exactly the
// matching lines are printed with ":" and their numbers, every line within
// the context of a match is printed with "-" and no other, "--" separates
// exactly the gaps, and a file with a NUL ends with the warning at the
// NUL's offset; the count and the file list agree with the matching lines,
// whether or not they are UTF-8. The prefilter's literal
// occurs in every matching line, and a pure literal matches where it
// occurs. A small budget cuts the content output to a prefix of the whole.
// Bytes that are no character (an encoded surrogate, an overlong form, a
// sequence past U+10FFFF) are matched as any other invalid byte: a line
// with each of them turned into 0xFF gets the same verdict.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fuzz_support.hpp"
#include "search/grep_file.hpp"
#include "search/regex.hpp"
#include "search/regex_syntax.hpp"
#include "text/text.hpp"

namespace {

namespace sfs = std::filesystem;
using zorv::search::FileSearch;
using zorv::search::GrepMode;
using zorv::search::LineRegex;

constexpr std::string_view kTarget = "regex_grep_fuzz";
constexpr std::string_view kShown = "f";
// Patterns come from the agent, files from anywhere: the file is what is
// hostile, so long patterns only spend the run on compiling.
constexpr size_t kMaxPattern = 512;
// Larger than one read of the searcher, so that lines straddle reads.
constexpr size_t kLargeFile = size_t{300} << 10;

std::string g_context_detail;

[[noreturn]] void fail(std::string_view what, std::string_view detail = {}) {
  zorv::fuzz::fail(kTarget, what, g_context_detail + std::string(detail));
}

struct Scratch {
  std::string dir;
  std::string file;
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zorv-grep-fuzz-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) fail("mkdtemp", templ);
    dir = templ;
    file = dir + "/haystack";
  }
  ~Scratch() {
    std::error_code ec;
    sfs::remove_all(dir, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// The lines the searcher sees: a UTF-8 byte-order mark dropped, the text
// cut at its first NUL (the file is binary then), the last line possibly
// without "\n".
struct Reference {
  std::vector<std::string_view> lines;  // without "\n"
  std::optional<uint64_t> nul_offset;
};

Reference reference_of(std::string_view text) {
  Reference r;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    r.nul_offset = nul;
    text = text.substr(0, nul);
  }
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    r.lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return r;
}

bool contains(std::string_view line, std::string_view lit, bool ignore_ascii_case) {
  if (!ignore_ascii_case) return line.find(lit) != std::string_view::npos;
  auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c | 0x20) : c; };
  return std::search(line.begin(), line.end(), lit.begin(), lit.end(), [&](char a, char b) {
           return lower(static_cast<unsigned char>(a)) == lower(static_cast<unsigned char>(b));
         }) != line.end();
}

// The line with every byte outside a well-formed UTF-8 sequence turned
// into 0xFF; none when it has no such byte.
std::optional<std::string> invalid_as_ff(std::string_view line) {
  std::string out;
  bool changed = false;
  for (size_t i = 0; i < line.size();) {
    const auto b = static_cast<unsigned char>(line[i]);
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + len <= line.size() && zorv::text::is_valid_utf8(line.substr(i, len))) {
      out.append(line.substr(i, len));
      i += len;
    } else {
      out.push_back('\xFF');
      changed |= b != 0xFF;
      ++i;
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

FileSearch search(const LineRegex& regex, GrepMode mode, uint32_t context, uint64_t budget) {
  zorv::search::GrepFileOptions options;
  options.mode = mode;
  options.context = context;
  options.output_budget = budget;
  zorv::search::FileSearcher searcher(regex, options, [] { return false; });
  return searcher.search(scratch().file, kShown);
}

void check_content(const FileSearch& got, const Reference& ref, const std::vector<bool>& hit, uint32_t context) {
  std::set<uint64_t> must;   // matches and their context
  uint64_t matches = 0;
  for (size_t i = 0; i < hit.size(); ++i) {
    if (!hit[i]) continue;
    ++matches;
    const size_t lo = i >= context ? i - context : 0;
    const size_t hi = std::min(hit.size() - 1, i + context);
    for (size_t k = lo; k <= hi; ++k) must.insert(k + 1);
  }
  std::string_view out = got.output;
  std::set<uint64_t> printed;
  uint64_t last = 0;
  bool separator = false, warned = false;
  const std::string prefix = std::string(kShown);
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    if (nl == std::string_view::npos) fail("content output does not end with a line feed", got.output);
    const std::string_view row = out.substr(0, nl);
    out.remove_prefix(nl + 1);
    if (warned) fail("output after the binary warning", got.output);
    if (row == "--") {
      if (context == 0 || last == 0 || separator) fail("a stray group separator", got.output);
      separator = true;
      continue;
    }
    if (row.starts_with(prefix + ": WARNING: stopped searching binary file after match")) {
      const std::string want = prefix + ": WARNING: stopped searching binary file after match (found \"\\0\" byte around offset " +
                               std::to_string(ref.nul_offset.value_or(~uint64_t{0})) + ")";
      if (!ref.nul_offset || matches == 0 || row != want) fail("a wrong binary warning", got.output);
      warned = true;
      continue;
    }
    if (row.size() < prefix.size() + 3 || !row.starts_with(prefix)) fail("an unexpected output row", row);
    const char sep = row[prefix.size()];
    const size_t digits_at = prefix.size() + 1;
    const size_t end = row.find(sep, digits_at);
    if ((sep != ':' && sep != '-') || end == std::string_view::npos) fail("an unexpected output row", row);
    const uint64_t number = std::strtoull(std::string(row.substr(digits_at, end - digits_at)).c_str(), nullptr, 10);
    if (number == 0 || number > ref.lines.size()) fail("a line number outside the file", row);
    if (number <= last) fail("line numbers do not increase", got.output);
    if (last != 0 && (number > last + 1) != separator && context > 0) fail("a gap without its separator", got.output);
    if (sep == ':' && !hit[number - 1]) fail("a line printed as a match does not match", row);
    if (sep == '-' && hit[number - 1]) fail("a matching line printed as context", row);
    if (row.substr(end + 1) != ref.lines[number - 1]) fail("a printed line differs from the file's", row);
    printed.insert(number);
    last = number;
    separator = false;
  }
  if (separator) fail("the output ends with a separator", got.output);
  if (printed != must) fail("the printed lines are not the matches and their context", got.output);
  if (ref.nul_offset && matches > 0 && !warned) fail("a binary file with matches lacks its warning", got.output);
}

// Count and file-list modes take every matching line, UTF-8 or not.
void check_tally(const FileSearch& got, GrepMode mode, const std::vector<bool>& hit) {
  const auto matches = static_cast<uint64_t>(std::count(hit.begin(), hit.end(), true));
  if (got.failed) fail("a tally failed", got.error);
  std::string want;
  if (mode == GrepMode::Count && matches > 0) want = std::string(kShown) + ":" + std::to_string(matches) + "\n";
  if (mode == GrepMode::FilesWithMatches && matches > 0) want = std::string(kShown) + "\n";
  if (got.output != want) fail("a wrong tally", got.output + "\nwanted\n" + want);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)scratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = zorv::fuzz::as_text(data, size);
  const uint8_t sw = zorv::fuzz::take_byte(input);
  const bool ignore_case = (sw & 1) != 0;
  static constexpr GrepMode kModes[] = {GrepMode::Content, GrepMode::FilesWithMatches, GrepMode::Count,
                                        GrepMode::Content};
  const GrepMode mode = kModes[(sw >> 1) & 3];
  const uint32_t context = (sw >> 3) & 3;
  const bool large = (sw & 0x20) != 0;
  const bool small_budget = (sw & 0x40) != 0;

  const auto fields = zorv::fuzz::split_fields(input, 2);
  const std::string_view pattern = fields[0];
  if (pattern.size() > kMaxPattern) return 0;

  auto translated = zorv::search::translate_pattern(pattern, ignore_case);
  auto regex = LineRegex::compile(pattern, ignore_case);
  if (!regex) {
    (void)regex.error();
    return 0;
  }
  if (!translated) fail("the engine took a pattern the translator refused", pattern);

  std::string text(fields[1]);
  if (large && !text.empty()) {
    const std::string once = text;
    while (text.size() < kLargeFile) text += once;
  }
  {
    std::ofstream out(scratch().file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  g_context_detail = "pattern: " + zorv::fuzz::shown(pattern) + (ignore_case ? " (ignore case)" : "") + "\n";

  // The reference: the compiled pattern asked line by line.
  const Reference ref = reference_of(text);
  std::vector<bool> hit(ref.lines.size());
  std::unordered_map<std::string_view, bool> known;
  const std::string& literal = translated->required_literal;
  for (size_t i = 0; i < ref.lines.size(); ++i) {
    auto [it, fresh] = known.try_emplace(ref.lines[i], false);
    if (fresh) {
      it->second = regex->is_match(ref.lines[i]);
      const bool has_literal = contains(ref.lines[i], literal, translated->literal_ignores_ascii_case);
      if (it->second && !literal.empty() && !has_literal) {
        fail("a matching line lacks the required literal", zorv::fuzz::shown(literal) + "\n" + std::string(ref.lines[i]));
      }
      if (translated->pure_literal && it->second != has_literal) {
        fail("a pure literal disagrees with the pattern", std::string(ref.lines[i]));
      }
      if (auto plain = invalid_as_ff(ref.lines[i]); plain && regex->is_match(*plain) != it->second) {
        fail("bytes that are no character matched unlike other invalid bytes", std::string(ref.lines[i]));
      }
    }
    hit[i] = it->second;
  }

  // A file that starts with a UTF-16 byte-order mark is transcoded first;
  // only the absence of faults is checked for it.
  const bool utf16 = text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF");

  const FileSearch whole = search(*regex, mode, context, zorv::search::kGrepOutputBudget);
  if (whole.cancelled) fail("a search that was never cancelled says it was");
  if (!utf16) {
    if (mode == GrepMode::Content) {
      if (whole.failed) fail("a content search failed", whole.error);
      check_content(whole, ref, hit, context);
    } else {
      check_tally(whole, mode, hit);
    }
  }

  if (small_budget && mode == GrepMode::Content) {
    const uint64_t budget = text.size() % 97;
    const FileSearch cut = search(*regex, mode, context, budget);
    if (!std::string_view(whole.output).starts_with(cut.output)) fail("a budget output is no prefix of the whole");
    if (cut.failed) {
      if (cut.error != zorv::search::GrepOutputBudget::kExhausted || cut.output.size() <= budget) {
        fail("a budget failure without an exhausted budget", cut.error);
      }
    } else if (cut.output != whole.output) {
      fail("a budget that was not exhausted changed the output");
    }
  }
  return 0;
}
