#include "search/regex.hpp"

#include <re2/re2.h>

#include <cstring>

#include "search/regex_syntax.hpp"

namespace zorv::search {

struct LineRegex::Impl {
  Translation t;
  std::unique_ptr<RE2> re;  // absent for a pure literal
};

namespace {

size_t find_bytes(std::string_view hay, size_t from, std::string_view needle) {
  if (from > hay.size()) return std::string_view::npos;
  const void* p = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(p) - hay.data());
}

size_t line_start(std::string_view text, size_t from, size_t pos) {
  const void* nl = memrchr(text.data() + from, '\n', pos - from);
  return nl == nullptr ? from : static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
}

size_t line_end(std::string_view text, size_t pos) {
  const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
  return nl == nullptr ? text.size() : static_cast<size_t>(static_cast<const char*>(nl) - text.data());
}

// The position just past the end of `text`, when `text` ends with "\n", is
// not inside any line.
bool past_last_line(std::string_view text, size_t pos) {
  return pos == text.size() && (text.empty() || text.back() == '\n');
}

}  // namespace

Result<LineRegex, std::string> LineRegex::compile(std::string_view pattern, bool ignore_case) {
  auto translated = translate_pattern(pattern, ignore_case);
  if (!translated) return Err(std::move(translated).error());
  auto impl = std::make_shared<Impl>();
  impl->t = std::move(translated).value();
  if (!impl->t.pure_literal) {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingUTF8);
    opts.set_case_sensitive(true);  // folding is resolved by the translation
    opts.set_log_errors(false);
    opts.set_longest_match(false);
    opts.set_dot_nl(false);
    opts.set_max_mem(int64_t{1} << 30);
    impl->re = std::make_unique<RE2>(impl->t.engine_pattern, opts);
    if (!impl->re->ok()) return Err(impl->re->error());
  }
  return LineRegex(std::move(impl));
}

size_t LineRegex::find(std::string_view text, size_t from) const {
  const Impl& m = *impl_;
  const std::string& needle = m.t.required_literal;
  if (m.t.pure_literal) return find_bytes(text, from, needle);
  if (!needle.empty()) {
    // Only the lines holding the needle can match.
    while (from <= text.size()) {
      size_t hit = find_bytes(text, from, needle);
      if (hit == npos) return npos;
      size_t ls = line_start(text, from, hit);
      size_t le = line_end(text, hit);
      if (RE2::PartialMatch(re2::StringPiece(text.data() + ls, le - ls), *m.re)) return hit;
      from = le + 1;
    }
    return npos;
  }
  if (from > text.size()) return npos;
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece match;
  if (!m.re->Match(whole, from, text.size(), RE2::UNANCHORED, &match, 1)) return npos;
  size_t pos = static_cast<size_t>(match.data() - text.data());
  return past_last_line(text, pos) ? npos : pos;
}

bool LineRegex::is_match(std::string_view line) const {
  const Impl& m = *impl_;
  const std::string& needle = m.t.required_literal;
  if (!needle.empty() && find_bytes(line, 0, needle) == npos) return false;
  if (m.t.pure_literal) return true;
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *m.re);
}

const std::string& LineRegex::required_literal() const { return impl_->t.required_literal; }
const std::string& LineRegex::engine_pattern() const { return impl_->t.engine_pattern; }

}  // namespace zorv::search
