// The tree copy of fs.copy on a large tree, driven by copy_bench.sh next to
// `cp -a` and `rsync -a` on the same input.
//
//   copy_bench make-tree DIR        10,000 files, mixed sizes, about 500 MiB
//   copy_bench copy SRC DST         one tree copy; prints the seconds it took
//   copy_bench mirror SRC DST       the same with delete_extraneous
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fs/copy.hpp"

namespace {

int make_tree(const std::string& root) {
  // One buffer of noise; each file is a slice of it.
  std::vector<char> noise(4 << 20);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& c : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  uint64_t total = 0;
  ::mkdir(root.c_str(), 0755);
  for (int i = 0; i < 10000; ++i) {
    const std::string top = root + "/d" + std::to_string(i / 1000);
    const std::string sub = top + "/s" + std::to_string(i / 100 % 10);
    ::mkdir(top.c_str(), 0755);
    ::mkdir(sub.c_str(), 0755);
    size_t size;
    if (i % 100 == 0) {
      size = 2 << 20;  // 100 large files
    } else if (i % 10 == 0) {
      size = 200 << 10;  // 900 medium ones
    } else {
      size = static_cast<size_t>((i * 2654435761u) % (28 << 10));  // 9000 small ones, 0 to 28 KiB
    }
    const std::string path = sub + "/f" + std::to_string(i) + (i % 3 == 0 ? ".txt" : ".bin");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, i % 7 == 0 ? 0755 : 0644);
    if (fd < 0) {
      std::perror(path.c_str());
      return 1;
    }
    const size_t offset = static_cast<size_t>(i) * 4099 % (noise.size() - size);
    if (::write(fd, noise.data() + offset, size) != static_cast<ssize_t>(size)) {
      std::perror(path.c_str());
      return 1;
    }
    ::close(fd);
    total += size;
  }
  std::printf("10000 files, %.1f MiB\n", static_cast<double>(total) / (1 << 20));
  return 0;
}

int copy(const std::string& source, const std::string& dest, bool mirror) {
  zorv::fs::FsCopyInputV1 in{source, dest, {}, mirror};
  zorv::ops::OperationContext ctx{"/", std::nullopt, std::nullopt,
                                  zorv::ops::OutputSink(zorv::ops::SessionFrames(), "bench"),
                                  zorv::ops::DetachSignal(), zorv::rt::CancellationToken()};
  const auto start = std::chrono::steady_clock::now();
  auto out = zorv::fs::copy_tree(in, ctx);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().message.c_str());
    return 1;
  }
  std::printf("%.3f %s\n", took.count(), zorv::wire::encode(*out).dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "make-tree") == 0) return make_tree(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "copy") == 0) return copy(argv[2], argv[3], false);
  if (argc == 4 && std::strcmp(argv[1], "mirror") == 0) return copy(argv[2], argv[3], true);
  std::fprintf(stderr, "usage: copy_bench make-tree DIR | copy SRC DST | mirror SRC DST\n");
  return 2;
}
