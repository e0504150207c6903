#include "search/grep.hpp"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fs/foundations.hpp"
#include "fs/fsutil.hpp"
#include "runtime/cancellation.hpp"
#include "search/ignore.hpp"
#include "search/skipped_entries.hpp"
#include "search/walk.hpp"
#include "text/text.hpp"

namespace zorv::search {

namespace {

// One item of the walk, in walk order: a file to search, or an entry the
// walk could not read.
struct Item {
  bool unreadable = false;
  std::string path;
  std::string display;
  bool done = false;
  FileSearch result;
};

// Joins the items in walk order while up to `threads` threads search the
// files ahead of the join. The join decides everything that depends on
// order: the text, the budget stop, the count of unreadable entries.
class Joiner {
 public:
  enum class State { Running, Stopped, Cancelled };

  Joiner(const LineRegex& regex, const GrepOptions& opt, const rt::CancellationToken& cancel, unsigned threads)
      : regex_(regex), opt_(opt), cancel_(cancel), file_opt_{opt.output_mode, opt.context, opt.output_budget} {
    // Memory is bounded by the files in flight, each under the budget.
    window_ = threads <= 1 ? 1 : 2 * size_t{threads};
    if (threads <= 1) {
      inline_ = std::make_unique<FileSearcher>(regex_, file_opt_, probe());
      return;
    }
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }

  ~Joiner() {
    {
      std::lock_guard lock(m_);
      closing_ = true;
      halt_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : workers_) t.join();
  }

  // Adds the next item of the walk; false once the join has stopped.
  bool add(std::unique_ptr<Item> item) {
    if (state_ != State::Running) return false;
    Item* raw = item.get();
    {
      std::lock_guard lock(m_);
      pending_.push_back(std::move(item));
      if (!raw->unreadable && !inline_) todo_.push_back(raw);
    }
    if (raw->unreadable) {
      raw->done = true;
    } else if (inline_) {
      raw->result = inline_->search(raw->path, raw->display, budget_left());
      raw->done = true;
    } else {
      work_cv_.notify_one();
    }
    join(pending_size() >= window_);
    return state_ == State::Running;
  }

  // Joins everything still in flight.
  void finish() {
    while (state_ == State::Running && pending_size() > 0) join(true);
  }

  void cancel() { set_state(State::Cancelled); }

  State state() const { return state_; }
  std::string& text() { return text_; }
  uint64_t skipped() const { return skipped_; }

 private:
  CancelProbe probe() {
    return [this] { return halt_.load(std::memory_order_relaxed) || cancel_.is_cancelled(); };
  }

  uint64_t budget_left() const {
    const uint64_t used = joined_size_.load(std::memory_order_relaxed);
    return used >= opt_.output_budget ? 0 : opt_.output_budget - used;
  }

  size_t pending_size() {
    std::lock_guard lock(m_);
    return pending_.size();
  }

  void set_state(State s) {
    state_ = s;
    halt_ = true;
  }

  // Joins the finished items at the front; with `wait`, at least one.
  void join(bool wait) {
    for (;;) {
      std::unique_ptr<Item> item;
      {
        std::unique_lock lock(m_);
        if (pending_.empty()) return;
        if (!pending_.front()->done) {
          if (!wait) return;
          done_cv_.wait(lock, [&] { return pending_.front()->done; });
        }
        item = std::move(pending_.front());
        pending_.pop_front();
      }
      wait = false;
      join_one(*item);
      if (state_ != State::Running) return;
    }
  }

  void join_one(Item& item) {
    if (item.unreadable) {
      ++skipped_;
      return;
    }
    FileSearch& r = item.result;
    if (r.cancelled || cancel_.is_cancelled()) return set_state(State::Cancelled);
    text_ += r.output;
    joined_size_.store(text_.size(), std::memory_order_relaxed);
    if (text_.size() > opt_.output_budget) return set_state(State::Stopped);
    if (r.failed) ++skipped_;
  }

  void work() {
    FileSearcher searcher(regex_, file_opt_, probe());
    std::unique_lock lock(m_);
    for (;;) {
      work_cv_.wait(lock, [&] { return closing_ || !todo_.empty(); });
      if (todo_.empty()) return;
      Item* item = todo_.front();
      todo_.pop_front();
      lock.unlock();
      if (!halt_.load(std::memory_order_relaxed)) {
        item->result = searcher.search(item->path, item->display, budget_left());
      }
      lock.lock();
      item->done = true;
      done_cv_.notify_all();
    }
  }

  const LineRegex& regex_;
  const GrepOptions& opt_;
  const rt::CancellationToken& cancel_;
  GrepFileOptions file_opt_;
  size_t window_ = 1;
  std::unique_ptr<FileSearcher> inline_;

  std::mutex m_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::unique_ptr<Item>> pending_;  // in walk order, not joined yet
  std::deque<Item*> todo_;                     // files no thread has taken yet
  bool closing_ = false;
  std::vector<std::thread> workers_;

  // Tells the threads to leave the remaining files alone.
  std::atomic<bool> halt_{false};
  std::atomic<uint64_t> joined_size_{0};
  State state_ = State::Running;
  std::string text_;
  uint64_t skipped_ = 0;
};

}  // namespace

Result<GrepSearchOutcome, std::string> grep_search(const std::string& root, const std::string& workdir,
                                                   const GrepOptions& opt, const rt::CancellationToken& cancel) {
  auto regex = LineRegex::compile(opt.pattern, opt.ignore_case);
  if (!regex) return Err("Invalid regex pattern: " + regex.error());

  WalkOptions walk_opt;
  walk_opt.switches = IgnoreSwitches::all(opt.respect_gitignore);
  walk_opt.sorted = true;
  walk_opt.cancel = &cancel;

  Overrides overrides;
  if (opt.file_pattern) {
    auto compiled = Overrides::compile(*opt.file_pattern);
    if (!compiled) return Err("Invalid file pattern: " + compiled.error());
    // A root that is a file is searched whatever its name.
    auto st = fs::stat_path(root);
    if (!(st && S_ISREG(st->st_mode))) {
      overrides = std::move(compiled).value();
      walk_opt.overrides = &overrides;
    }
  }

  const unsigned threads = opt.threads > 0 ? opt.threads : walk_threads();
  Joiner joiner(*regex, opt, cancel, threads);
  WalkVisitor visitor;
  visitor.entry = [&](const WalkEntry& e) {
    if (cancel.is_cancelled()) {
      joiner.cancel();
      return Flow::Quit;
    }
    if (e.kind != EntryKind::File) return Flow::Continue;
    auto item = std::make_unique<Item>();
    item->path = std::string(e.path);
    item->display = fs::display_path(e.path, workdir);
    return joiner.add(std::move(item)) ? Flow::Continue : Flow::Quit;
  };
  visitor.error = [&](const WalkError&) {
    auto item = std::make_unique<Item>();
    item->unreadable = true;
    return joiner.add(std::move(item)) ? Flow::Continue : Flow::Quit;
  };
  const WalkEnd end = walk(root, walk_opt, visitor);
  if (end == WalkEnd::Cancelled) joiner.cancel();
  joiner.finish();
  if (joiner.state() == Joiner::State::Cancelled || cancel.is_cancelled()) {
    return GrepSearchOutcome{GrepSearchOutcome::Kind::Cancelled, {}};
  }

  warn_skipped_entries("fs.grep", joiner.skipped(), fs::path_text(root));
  std::string text = opt.output_mode == GrepMode::Content ? text::lossy_utf8(joiner.text()) : std::move(joiner.text());
  if (text.empty()) return GrepSearchOutcome{GrepSearchOutcome::Kind::NoMatches, {}};
  if (opt.head_limit) text.resize(first_lines(text, *opt.head_limit).size());
  return GrepSearchOutcome{GrepSearchOutcome::Kind::Output, std::move(text)};
}

}  // namespace zorv::search
