// The git operations as one command line each, for bench/git_bench.sh:
//   git_bench make-history FILES COMMITS   a fast-import stream on stdout
//   git_bench run WORKDIR OPERATION VERSION INPUT_JSON
//   git_bench walk WORKDIR LIMIT            every page of git.log_page
// `run` and `walk` print the seconds taken, the result bytes (pages and
// commits for a walk) and the peak resident size of this process in KiB.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "operations/catalogue.hpp"
#include "operations/operation.hpp"
#include "runtime/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Builds the context every operation gets here: the given workdir, two empty optionals, an output
// sink on a fresh SessionFrames labelled "bench", a fresh detach signal and a cancellation token
// this program never cancels.
zorv::ops::OperationContext context(std::string workdir) {
  return zorv::ops::OperationContext{std::move(workdir),
                                     std::nullopt,
                                     std::nullopt,
                                     zorv::ops::OutputSink(zorv::ops::SessionFrames(), "bench"),
                                     zorv::ops::DetachSignal(),
                                     zorv::rt::CancellationToken()};
}

long peak_rss_kib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // On Linux ru_maxrss is already in KiB, and it is the peak for the whole process, so within one
  // walk it can only grow from page to page.
  return ru.ru_maxrss;
}

// The result of one operation; exits on an error.
nlohmann::json run_once(zorv::rt::Runtime& rt, std::string_view name, uint32_t version, const std::string& workdir,
                        nlohmann::json input) {
  // Linear search of the catalogue; an entry whose name and version match but whose make is null
  // is skipped, so it ends in the "no operation" exit.
  for (const auto& entry : zorv::ops::catalogue()) {
    if (entry.name != name || entry.version != version || entry.make == nullptr) continue;
    auto op = entry.make();
    // block_on drives the operation's coroutine on the runtime until it finishes, so the result is
    // complete when this returns.
    auto out = rt.block_on(op->execute(std::move(input), context(workdir)));
    if (!out) {
      std::fprintf(stderr, "git_bench: %s\n", out.error().message.c_str());
      std::exit(1);
    }
    return std::move(*out);
  }
  std::fprintf(stderr, "git_bench: no operation %.*s v%u\n", static_cast<int>(name.size()), name.data(), version);
  // Exit status 2 is shared with the usage error; an operation that fails exits with 1 instead.
  std::exit(2);
}

// One root commit of `files` files in directories of 100, then commits
// that each change four of them.
void make_history(long files, long commits) {
  // Blobs and commits draw from one mark counter: with 3 files the root commit's blobs are :1 to
  // :3 and the commit itself is :4.
  long mark = 0;
  auto blob = [&](const std::string& content) {
    std::printf("blob\nmark :%ld\ndata %zu\n%s\n", ++mark, content.size(), content.c_str());
    return mark;
  };
  // For example i = 1234 gives d12/f34.txt.
  auto path_of = [](long i) { return "d" + std::to_string(i / 100) + "/f" + std::to_string(i % 100) + ".txt"; };
  // The file number and revision are in every line, so each change yields a blob with new content.
  auto text_of = [](long i, long rev) {
    std::string s;
    for (int line = 0; line < 20; ++line) {
      s += "file " + std::to_string(i) + " line " + std::to_string(line) + " revision " + std::to_string(rev) + "\n";
    }
    return s;
  };
  for (long c = 0; c < commits; ++c) {
    std::vector<std::pair<long, long>> changed;  // file, blob mark
    if (c == 0) {
      for (long i = 0; i < files; ++i) changed.emplace_back(i, blob(text_of(i, 0)));
    } else {
      for (long k = 0; k < 4; ++k) {
        // For example, with files = 1000 and c = 1, k = 0 gives 4 * 7919 = 31676, and 31676 % 1000
        // = 676, so file 676 is changed.
        const long i = (c * 4 + k) * 7919 % files;
        changed.emplace_back(i, blob(text_of(i, c)));
      }
    }
    const std::string msg = "commit " + std::to_string(c);
    // Timestamps are 60 seconds apart, so commit time order matches stream order.
    const long when = 1700000000 + c * 60;
    // With no from line, each commit follows the previous one on refs/heads/main; the first
    // becomes the root.
    std::printf("commit refs/heads/main\nmark :%ld\nauthor Ada Author <ada@example.test> %ld +0000\n"
                "committer Cy Committer <cy@example.test> %ld +0000\ndata %zu\n%s\n",
                ++mark, when, when, msg.size(), msg.c_str());
    // Only changed paths are listed; fast-import carries the rest of the tree over from the
    // parent.
    for (const auto& [i, m] : changed) std::printf("M 100644 :%ld %s\n", m, path_of(i).c_str());
    // The blank line ends the commit.
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "make-history" && argc == 4) {
    make_history(std::atol(argv[2]), std::atol(argv[3]));
    return 0;
  }
  if (cmd == "run" && argc == 6) {
    zorv::rt::Runtime rt{2};
    const auto start = Clock::now();
    // The timing covers parsing INPUT_JSON, the catalogue search and building the operation, not
    // only its execution.
    const auto out = run_once(rt, argv[3], static_cast<uint32_t>(std::atoi(argv[4])), argv[2],
                              nlohmann::json::parse(argv[5]));
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // Result bytes are the length of the compact dump of the output.
    std::printf("%.3f %zu %ld\n", secs, out.dump().size(), peak_rss_kib());
    return 0;
  }
  if (cmd == "walk" && argc == 4) {
    zorv::rt::Runtime rt{2};
    nlohmann::json input = {{"path", "."}, {"limit", std::atoi(argv[3])}};
    long pages = 0, commits = 0;
    const auto start = Clock::now();
    while (true) {
      const auto page = run_once(rt, "git.log_page", 2, argv[2], input);
      ++pages;
      // at() throws if a page lacks "commits", and the throw is not caught.
      commits += static_cast<long>(page.at("commits").size());
      // A null next_cursor marks the last page, which is still counted even when it holds no
      // commits.
      if (page.at("next_cursor").is_null()) break;
      input["cursor"] = page["next_cursor"];
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%.3f %ld %ld %ld\n", secs, pages, commits, peak_rss_kib());
    return 0;
  }
  std::fprintf(stderr,
               "usage: git_bench make-history FILES COMMITS | run WORKDIR OPERATION VERSION INPUT | walk WORKDIR LIMIT\n");
  return 2;
}
