#pragma once
// Searching one file for fs.grep and rendering what it finds.
//
// Each file renders into its own text, so that several files can be
// searched at once and their texts joined in walk order: whatever the
// number of threads, the joined text is the same.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/regex.hpp"

namespace zorv::search {

enum class GrepMode { Content, FilesWithMatches, Count };

// The output budget of one search: collecting stops once the text is over it
// and the final text is cut to it.
inline constexpr uint64_t kGrepOutputBudget = 8388608;

// A single line longer than this (its "\n" not counted) makes its file
// unreadable: one generated file must not be able to exhaust the memory of
// the whole program. No more of such a line is read than it takes to know.
inline constexpr size_t kGrepMaxLineBytes = size_t{256} << 20;

// Where a file searched ahead of its turn may be held until its turn comes,
// so that the texts waiting to be joined stay small.
inline constexpr size_t kGrepHoldBytes = size_t{64} << 10;

struct GrepFileOptions {
  GrepMode mode = GrepMode::Content;
  uint32_t context = 0;
  uint64_t output_budget = kGrepOutputBudget;
  size_t max_line_bytes = kGrepMaxLineBytes;
};

// Whether the invocation has been cancelled; may be asked from any thread.
using CancelProbe = std::function<bool()>;

struct FileSearch {
  // This file's contribution to the output, in the mode's format.
  std::string output;
  // The search of the file ended with an error (open or read failure, a line
  // over the limit, or the output budget): the file counts as skipped unless
  // the budget stops the walk after it.
  bool failed = false;
  std::string error;
  // The cancellation was seen during the search.
  bool cancelled = false;
};

// The budget writer under the content printer: a write fails once the
// cancellation has fired or the text is already over the budget; otherwise
// the whole piece is appended, even past the budget.
class GrepOutputBudget {
 public:
  GrepOutputBudget(std::string& out, uint64_t budget, const CancelProbe& cancel)
      : out_(out), budget_(budget), cancel_(cancel) {}
  bool write(std::string_view piece);
  static constexpr std::string_view kExhausted = "grep output budget exhausted";

 private:
  std::string& out_;
  uint64_t budget_;
  const CancelProbe& cancel_;
};

// One per thread: holds the read buffers, reused from file to file.
class FileSearcher {
 public:
  FileSearcher(const LineRegex& regex, GrepFileOptions options, CancelProbe cancel);
  ~FileSearcher();
  FileSearcher(const FileSearcher&) = delete;
  FileSearcher& operator=(const FileSearcher&) = delete;

  // Searches the regular file at `path`, showing it as `display`; `fd`,
  // when not -1, is the file already open (a path too long to be opened by
  // name), which the caller closes. A link at `path` is followed only when
  // `follow` says so. What is not a regular file by the time it is opened
  // (a FIFO, a device, a link not to be followed) is passed over as if it
  // held no match. Writes are refused once this file's
  // text is over `budget` (the options' budget when absent): a caller
  // joining files passes what is left of it. Once the text is over
  // kGrepHoldBytes, `hold` (when given) is asked once before the next
  // write: it may wait, and false ends the file as the budget does.
  //
  // The cancellation is looked at while the file is searched, between
  // pieces of it sized to take a few milliseconds each at the pace the
  // pattern has shown, so that a slow pattern still ends promptly; a single
  // line is never cut.
  FileSearch search(const std::string& path, std::string_view display, std::optional<uint64_t> budget = {},
                    const std::function<bool()>* hold = nullptr, int fd = -1, bool follow = true);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// `text` cut to its first `limit` lines ("\n" kept).
std::string_view first_lines(std::string_view text, uint32_t limit);

// The final cut: at most `budget` bytes, ending at a UTF-8 character
// boundary. Returns whether anything was cut.
bool cut_to_budget(std::string& text, uint64_t budget);

}  // namespace zorv::search
