// fs.write and fs.edit_replace on 4 KiB and 64 MiB files next to `cp` of
// the same bytes to a temporary name plus `mv` over the target (the least a
// safe atomic replace costs from the command line), and fs.delete of a
// 100,000-file tree next to `rm -rf`, all in one run on the same inputs.
//
// The operation bodies are called directly, their input already decoded;
// the commands are timed from spawn to exit. A `sync` before each timed
// step keeps the write-back of an earlier step out of the figure.
// ZORV_BENCH_DIR picks where the files go (default /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fs/delete.hpp"
#include "fs/edit_replace.hpp"
#include "fs/write.hpp"

extern char** environ;

namespace {

namespace sfs = std::filesystem;
using Clock = std::chrono::steady_clock;

zorv::ops::OperationContext context(const std::string& workdir) {
  return zorv::ops::OperationContext{workdir,
                                     std::nullopt,
                                     std::nullopt,
                                     zorv::ops::OutputSink(zorv::ops::SessionFrames(), "bench"),
                                     zorv::ops::DetachSignal(),
                                     zorv::rt::CancellationToken()};
}

// A scratch directory for the whole run.
const std::string& scratch() {
  static const std::string dir = [] {
    const char* base = std::getenv("ZORV_BENCH_DIR");
    std::string templ = std::string(base ? base : "/tmp") + "/zorv-mutate-bench-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    return templ;
  }();
  return dir;
}

struct RemoveScratch {
  ~RemoveScratch() {
    std::error_code ec;
    sfs::remove_all(scratch(), ec);
  }
};

// Lines of printable text, with "NEEDLE" once in the middle.
std::string text_of_size(size_t size) {
  std::string s;
  s.reserve(size);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  while (s.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const size_t col = s.size() % 81;
    s += col == 80 ? '\n' : static_cast<char>('a' + x % 26);
  }
  s.replace(size / 2, 6, "NEEDLE");
  return s;
}

void put(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

bool spawn_and_wait(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// -------------------------------------------------------------- replacing

void BM_FsWrite(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string content = text_of_size(size);
  const std::string target = scratch() + "/write-" + std::to_string(size) + ".txt";
  put(target, content);
  auto ctx = context(scratch());
  for (auto _ : state) {
    zorv::fs::FsWriteInputV1 in{target, content, false, std::nullopt, true};
    ::sync();
    const auto start = Clock::now();
    auto out = zorv::fs::FsWriteOperation::run(std::move(in), ctx);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!out) state.SkipWithError(out.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_FsEditReplace(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string target = scratch() + "/edit-" + std::to_string(size) + ".txt";
  put(target, text_of_size(size));
  auto ctx = context(scratch());
  for (auto _ : state) {
    // The same text back: every round rewrites the whole file.
    zorv::fs::FsEditReplaceInputV1 in{target, "NEEDLE", "NEEDLE", false, std::nullopt};
    ::sync();
    const auto start = Clock::now();
    auto out = zorv::fs::FsEditReplaceOperationV2::run(std::move(in), ctx);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!out) state.SkipWithError(out.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// cp SOURCE TARGET.tmp && mv TARGET.tmp TARGET
void BM_CpThenMv(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string source = scratch() + "/source-" + std::to_string(size) + ".txt";
  const std::string target = scratch() + "/cp-" + std::to_string(size) + ".txt";
  put(source, text_of_size(size));
  put(target, text_of_size(size));
  for (auto _ : state) {
    ::sync();
    const auto start = Clock::now();
    const bool ok = spawn_and_wait({"cp", source, target + ".tmp"}) && spawn_and_wait({"mv", target + ".tmp", target});
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!ok) state.SkipWithError("cp or mv failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The system calls of a replacement and nothing else, from memory that was
// just filled, as fs.write's input is: open a new file, write, rename.
// cp never touches its bytes in user memory (copy_file_range), so this is
// the floor for a write whose bytes come from a request.
void BM_WriteThenRename(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string content = text_of_size(size);
  const std::string target = scratch() + "/raw-" + std::to_string(size) + ".txt";
  const std::string temp = target + ".tmp";
  put(target, content);
  for (auto _ : state) {
    const std::string fresh = content;
    ::sync();
    const auto start = Clock::now();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    size_t done = 0;
    while (fd >= 0 && done < size) {
      const ssize_t n = ::write(fd, fresh.data() + done, size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    const bool ok = fd >= 0 && done == size && ::rename(temp.c_str(), target.c_str()) == 0;
    if (fd >= 0) ::close(fd);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!ok) state.SkipWithError("write or rename failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK(BM_FsWrite)->Arg(4 << 10)->Arg(64 << 20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FsEditReplace)->Arg(4 << 10)->Arg(64 << 20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpThenMv)->Arg(4 << 10)->Arg(64 << 20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteThenRename)->Arg(4 << 10)->Arg(64 << 20)->UseManualTime()->Unit(benchmark::kMillisecond);

// -------------------------------------------------------------- deleting

constexpr int kTreeFiles = 100'000;

// 100 directories of 1,000 small files each.
void make_tree(const std::string& root) {
  ::mkdir(root.c_str(), 0755);
  for (int d = 0; d < 100; ++d) {
    const std::string dir = root + "/d" + std::to_string(d);
    ::mkdir(dir.c_str(), 0755);
    for (int f = 0; f < kTreeFiles / 100; ++f) put(dir + "/f" + std::to_string(f), "x\n");
  }
}

void BM_FsDeleteTree(benchmark::State& state) {
  const std::string root = scratch() + "/tree";
  auto ctx = context(scratch());
  for (auto _ : state) {
    make_tree(root);
    ::sync();
    const auto start = Clock::now();
    auto out = zorv::fs::delete_path({root, true, std::nullopt}, ctx);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!out || !std::holds_alternative<zorv::fs::FsDeleteDeleted>(*out)) state.SkipWithError("fs.delete failed");
  }
  state.SetItemsProcessed(state.iterations() * kTreeFiles);
}

void BM_RmRf(benchmark::State& state) {
  const std::string root = scratch() + "/tree";
  for (auto _ : state) {
    make_tree(root);
    ::sync();
    const auto start = Clock::now();
    const bool ok = spawn_and_wait({"rm", "-rf", root});
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!ok) state.SkipWithError("rm -rf failed");
  }
  state.SetItemsProcessed(state.iterations() * kTreeFiles);
}

BENCHMARK(BM_FsDeleteTree)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RmRf)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  RemoveScratch cleanup;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
