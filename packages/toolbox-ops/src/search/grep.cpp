#include "search/grep.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "fs/dir_handle.hpp"
#include "fs/foundations.hpp"
#include "fs/fsutil.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/threads.hpp"
#include "search/ignore.hpp"
#include "search/paths.hpp"
#include "search/skipped_entries.hpp"
#include "search/walk.hpp"
#include "text/text.hpp"
#include "util/fd.hpp"

namespace zorv::search {

namespace {

// At most this many files opened by the walk (their paths too long to be
// opened by name) wait for a thread at once.
constexpr uint32_t kOpenAhead = 16;

// One file of the walk, in walk order, with the entries the walk could not
// read since the file before it.
struct Item {
  uint32_t seq = 0;
  uint64_t unreadable_before = 0;
  std::string path;
  size_t rel_at = 0;  // where the path below the root starts in `path`
  std::string display;
  Fd fd;  // open already when the path is too long to be opened by name
  bool root = false;  // the walk's root, a link at which is followed
  std::atomic<bool> done{false};
  FileSearch result;
  std::exception_ptr thrown;
};

// Joins the items in walk order while up to `threads` threads search the
// files ahead of the join. The join alone decides what depends on order:
// the text, the budget stop, the count of unreadable entries.
//
// The walk hands files over through a ring, and the threads claim them and
// report them finished through atomic counters and flags, without a lock:
// a thread sleeps only when no file is waiting, and the walk only when the
// ring is full and the file it must join next is not finished. A file
// searched ahead of its turn whose text grows large waits for its turn, so
// the texts waiting to be joined stay small.
class Joiner {
 public:
  enum class State { Running, Stopped, Cancelled };

  Joiner(const LineRegex& regex, const GrepOptions& opt, const rt::CancellationToken& cancel, unsigned threads)
      : regex_(regex), opt_(opt), cancel_(cancel), file_opt_{opt.output_mode, opt.context, opt.output_budget} {
    if (threads <= 1) {
      inline_ = std::make_unique<FileSearcher>(regex_, file_opt_, probe());
      ring_.resize(1);
      return;
    }
    // Wide enough that the walk, once it has to wait, finds many files
    // finished when it wakes; kGrepHoldBytes keeps the waiting texts small.
    size_t size = 1;
    while (size < 64 * size_t{threads}) size *= 2;
    ring_.resize(size);
    // Made here rather than on the threads: one that could not make its own
    // would have nobody to tell.
    searchers_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
      searchers_.push_back(std::make_unique<FileSearcher>(regex_, file_opt_, probe()));
    }
    // As many as will start; without any, the walk's thread searches each
    // file itself.
    rt::start_threads(workers_, threads, [this](size_t i) { work(*searchers_[i]); }, "fs.grep");
    if (!workers_.empty()) return;
    inline_ = std::move(searchers_.front());
    searchers_.clear();
    ring_.resize(1);
  }

  ~Joiner() {
    closing_ = true;
    halt();
    for (auto& t : workers_) t.join();
  }

  // The root directory, held from its first entry on (before any file
  // below it is added): files below it are opened through it. Taken once,
  // since the search threads read it from then on; when it cannot be held
  // (no descriptor left) the files below fail with that error, never opened
  // by a path whose directories could have been swapped for links.
  void hold_root(int dir_fd) {
    if (root_tried_) return;
    root_tried_ = true;
    root_dir_.reset(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (!root_dir_.valid()) root_errno_ = errno;
  }

  // An entry the walk could not read, counted in its place in walk order.
  void add_unreadable() { ++unreadable_; }

  // Adds the next file of the walk; false once the join has stopped.
  bool add(std::unique_ptr<Item> item) {
    if (state_ != State::Running) return false;
    const uint32_t seq = added_.load(std::memory_order_relaxed);
    if (seq - joined_.load(std::memory_order_relaxed) == ring_.size()) {
      join(true);
      if (state_ != State::Running) return false;
    }
    if (item->fd.valid()) {
      while (open_ahead_.load() >= kOpenAhead && joined_.load(std::memory_order_relaxed) != added_.load()) {
        join(true);
        if (state_ != State::Running) return false;
      }
      open_ahead_.fetch_add(1);
    }
    item->seq = seq;
    item->unreadable_before = std::exchange(unreadable_, 0);
    if (inline_) {
      item->result = search(*inline_, *item, nullptr);
      close_ahead(*item);
      item->done = true;
    }
    ring_[seq & (ring_.size() - 1)] = std::move(item);
    added_.store(seq + 1);
    // One new file needs one thread.
    wake(signal_, sleepers_, false);
    join(false);
    return state_ == State::Running;
  }

  // Joins everything still in flight.
  void finish() {
    while (state_ == State::Running && joined_.load(std::memory_order_relaxed) != added_.load()) join(true);
    if (state_ == State::Running) skipped_ += std::exchange(unreadable_, 0);
  }

  void cancel() { set_state(State::Cancelled); }

  State state() const { return state_; }
  std::string& text() { return text_; }
  uint64_t skipped() const { return skipped_; }

 private:
  // Moves `epoch` on and wakes its sleepers, without a system call when
  // there are none. A sleeper counts itself in `sleepers` before its last
  // look at `epoch` and at what it waits for; the waker changes that first,
  // so one of the two sees the other.
  static void wake(std::atomic<uint32_t>& epoch, const std::atomic<uint32_t>& sleepers, bool all = true) {
    epoch.fetch_add(1);
    if (sleepers.load() == 0) return;
    if (all) epoch.notify_all();
    else epoch.notify_one();
  }
  template <class Ready>
  static void sleep_until(std::atomic<uint32_t>& epoch, std::atomic<uint32_t>& sleepers, Ready ready) {
    sleepers.fetch_add(1);
    for (;;) {
      const uint32_t seen = epoch.load();
      if (ready()) break;
      epoch.wait(seen);
    }
    sleepers.fetch_sub(1);
  }

  // A file below the root is opened through the root's descriptor, one
  // name at a time and never through a link: a directory on its path that
  // was swapped for a link after the listing (whose names the search
  // threads would otherwise look up again) makes it fail with ELOOP, and it
  // is passed over as a link in its place is. O_NONBLOCK: what the listing
  // called a file may be a FIFO by now.
  FileSearch search(FileSearcher& searcher, Item& item, const std::function<bool()>* hold) {
    Fd below;
    if (!item.fd.valid() && !item.root) {
      int err = root_errno_;
      if (root_dir_.valid()) {
        auto opened = fs::open_file_beneath(root_dir_.get(), std::string_view(item.path).substr(item.rel_at),
                                            O_RDONLY | O_NOCTTY | O_NONBLOCK);
        if (opened) below = std::move(opened).value();
        else err = opened.error().raw_os_error().value_or(EIO);
      }
      if (!below.valid()) {
        FileSearch failed;
        failed.failed = err != ELOOP;
        if (failed.failed) failed.error = text::os_error(err);
        return failed;
      }
    }
    const int fd = item.fd.valid() ? item.fd.get() : below.get();
    return searcher.search(item.path, item.display, budget_left(), hold, fd, item.root);
  }

  // Closes a file the walk opened, once it has been searched.
  void close_ahead(Item& item) {
    if (!item.fd.valid()) return;
    item.fd.reset();
    open_ahead_.fetch_sub(1);
  }

  CancelProbe probe() {
    return [this] { return halted_.load(std::memory_order_relaxed) || cancel_.is_cancelled(); };
  }

  uint64_t budget_left() const {
    const uint64_t used = joined_size_.load(std::memory_order_relaxed);
    return used >= opt_.output_budget ? 0 : opt_.output_budget - used;
  }

  void halt() {
    halted_ = true;
    wake(signal_, sleepers_);
    wake(turn_, turn_waiters_);
  }

  void set_state(State s) {
    state_ = s;
    halt();
  }

  // Joins the finished items at the front; with `wait`, at least one.
  void join(bool wait) {
    for (;;) {
      const uint32_t next = joined_.load(std::memory_order_relaxed);
      if (next == added_.load(std::memory_order_relaxed)) return;
      Item* front = ring_[next & (ring_.size() - 1)].get();
      if (!front->done.load()) {
        if (!wait) return;
        sleep_until(finished_, join_waiters_, [&] { return front->done.load(); });
      }
      wait = false;
      std::unique_ptr<Item> item = std::move(ring_[next & (ring_.size() - 1)]);
      joined_.store(next + 1);
      wake(turn_, turn_waiters_);
      join_one(*item);
      if (state_ != State::Running) return;
    }
  }

  void join_one(Item& item) {
    if (item.thrown) std::rethrow_exception(item.thrown);
    skipped_ += item.unreadable_before;
    FileSearch& r = item.result;
    if (r.cancelled || cancel_.is_cancelled()) return set_state(State::Cancelled);
    text_ += r.output;
    joined_size_.store(text_.size(), std::memory_order_relaxed);
    if (text_.size() > opt_.output_budget) return set_state(State::Stopped);
    if (r.failed) ++skipped_;
  }

  // Waits until the file `seq` is the next to be joined.
  bool wait_for_turn(uint32_t seq) {
    sleep_until(turn_, turn_waiters_, [&] { return halted_.load() || joined_.load() == seq; });
    return !halted_.load();
  }

  void work(FileSearcher& searcher) {
    for (;;) {
      if (closing_.load()) return;
      uint32_t claim = claimed_.load();
      if (claim == added_.load()) {
        sleep_until(signal_, sleepers_, [&] { return claimed_.load() != added_.load() || closing_.load(); });
        continue;
      }
      if (!claimed_.compare_exchange_weak(claim, claim + 1)) continue;
      Item* item = ring_[claim & (ring_.size() - 1)].get();
      if (!halted_.load(std::memory_order_relaxed)) {
        const uint32_t seq = item->seq;
        try {
          const std::function<bool()> hold = [this, seq] { return wait_for_turn(seq); };
          item->result = search(searcher, *item, &hold);
        } catch (...) {
          // Nothing may escape a thread: the walk's thread throws it again
          // when it joins the file, as if it had searched the file itself.
          item->thrown = std::current_exception();
        }
      }
      close_ahead(*item);
      // The walk may free the item as soon as it is marked: nothing of it
      // is touched afterwards.
      item->done.store(true);
      wake(finished_, join_waiters_);
    }
  }

  const LineRegex& regex_;
  const GrepOptions& opt_;
  const rt::CancellationToken& cancel_;
  GrepFileOptions file_opt_;
  std::unique_ptr<FileSearcher> inline_;

  // Item `seq` sits at ring_[seq % size] from its addition until it is
  // joined; the walk alone adds and joins.
  std::vector<std::unique_ptr<Item>> ring_;
  Fd root_dir_;
  bool root_tried_ = false;
  int root_errno_ = EBADF;
  std::atomic<uint32_t> added_{0};
  std::atomic<uint32_t> claimed_{0};
  std::atomic<uint32_t> joined_{0};
  std::atomic<uint32_t> sleepers_{0};
  std::atomic<uint32_t> signal_{0};  // moves on when a sleeping thread has something to look at
  std::atomic<uint32_t> turn_{0};    // moves on with every join, and at the end
  std::atomic<uint32_t> finished_{0};  // moves on when a thread finishes a file
  std::atomic<uint32_t> turn_waiters_{0};
  std::atomic<uint32_t> join_waiters_{0};
  std::atomic<uint32_t> open_ahead_{0};  // files the walk opened, not searched yet
  uint64_t unreadable_ = 0;            // since the last file added
  std::atomic<bool> closing_{false};
  // Tells the threads to leave the remaining files alone.
  std::atomic<bool> halted_{false};
  std::vector<std::unique_ptr<FileSearcher>> searchers_;  // one for each thread
  std::vector<std::thread> workers_;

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
  walk_opt.env = opt.env;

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
  const DisplayPaths displays(root, workdir);
  WalkVisitor visitor;
  // The root directory is taken from its first entry, which comes before
  // anything deeper (the walk only descends into what it has reported). The
  // path below it starts after the root and the "/" the walk puts after it.
  const size_t rel_at = root.size() + (!root.empty() && root.back() == '/' ? 0 : 1);
  visitor.entry = [&](const WalkEntry& e) {
    if (e.depth == 1) joiner.hold_root(e.dir_fd);
    if (cancel.is_cancelled()) {
      joiner.cancel();
      return Flow::Quit;
    }
    if (e.kind != EntryKind::File) return Flow::Continue;
    auto item = std::make_unique<Item>();
    item->path = std::string(e.path);
    item->display = e.depth == 0 ? fs::display_path(e.path, workdir) : displays.of(e.path);
    item->root = e.depth == 0;
    if (!item->root) item->rel_at = rel_at;
    if (long_path(e.path)) {
      // O_NONBLOCK: what the listing called a file may be a FIFO by now.
      const std::string name(e.name);
      item->fd.reset(
          retry_eintr([&] { return ::openat(e.dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK); }));
    }
    return joiner.add(std::move(item)) ? Flow::Continue : Flow::Quit;
  };
  visitor.error = [&](const WalkError&) {
    joiner.add_unreadable();
    return Flow::Continue;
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
