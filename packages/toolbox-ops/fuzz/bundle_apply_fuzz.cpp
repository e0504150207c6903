// Any bytes as a downloaded sync bundle, applied (mirroring on) to a fresh
// destination directory that already holds a file and three links leading
// out of it: one relative and one absolute to a directory beside it, one to
// a file there.
//
// What must hold:
//  - nothing outside the destination changes: the directory beside it, the
//    working directory and everything else under the scratch directory stay
//    exactly as they were (names, types, modes, times, contents, link
//    targets), and no path the bundle names outside the scratch directory
//    comes into being;
//  - a bundle refused before extraction (no control member, a bad control
//    record, a short member or count) leaves the destination untouched;
//  - what an apply wrote, planned and written again as a bundle and applied
//    to an empty directory, gives the same files with the same sizes,
//    times, permission bits and contents.
// The destination and the copies are removed after every input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "runtime/cancellation.hpp"
#include "transfer/bundle/bundle.hpp"

namespace {

namespace sfs = std::filesystem;
using zorv::transfer::SyncStepError;

constexpr std::string_view kTarget = "bundle_apply_fuzz";

[[noreturn]] void fail(std::string_view what, std::string_view detail = {}) {
  zorv::fuzz::fail(kTarget, what, detail);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write a scratch file", path);
}

// Everything below `dir` (not `dir` itself), by relative name: type, mode,
// size, modification time, and the contents or the link's target. A
// directory's time changes when an entry is made or removed in it, so even
// a temporary file that came and went shows.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::vector<std::string> todo{""};
  while (!todo.empty()) {
    const std::string rel = std::move(todo.back());
    todo.pop_back();
    const std::string path = rel.empty() ? dir : dir + "/" + rel;
    std::error_code ec;
    for (const auto& e : sfs::directory_iterator(path, ec)) {
      const std::string name = e.path().filename().string();
      const std::string child = rel.empty() ? name : rel + "/" + name;
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0) continue;
      std::string facts = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                          std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " ";
      if (S_ISLNK(st.st_mode)) {
        facts += sfs::read_symlink(e.path(), ec).string();
      } else if (S_ISREG(st.st_mode)) {
        facts += read_file(e.path());
      } else if (S_ISDIR(st.st_mode)) {
        todo.push_back(child);
      }
      out.emplace(child, std::move(facts));
    }
    if (ec) out.emplace(rel + "/", "unreadable: " + ec.message());
  }
  return out;
}

std::string describe_difference(const std::map<std::string, std::string>& before,
                                const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [name, facts] : before) {
    auto it = after.find(name);
    if (it == after.end()) out += "gone: " + name + "\n";
    else if (it->second != facts) out += "changed: " + name + "\n";
  }
  for (const auto& [name, facts] : after) {
    if (!before.contains(name)) out += "new: " + name + "\n";
  }
  return out;
}

struct Scratch {
  std::string root;     // the scratch directory
  std::string outside;  // beside the destination, where the links lead
  std::string dest;
  std::string copy;     // the second apply's destination
  std::string bundle;
  std::string rebundle;
  std::map<std::string, std::string> untouched;  // the scratch directory between inputs

  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zorv-bundle-fuzz-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) fail("mkdtemp", templ);
    root = sfs::canonical(templ).string();
    outside = root + "/outside";
    dest = root + "/dest";
    copy = root + "/copy";
    bundle = root + "/bundle.tar";
    rebundle = root + "/again.tar";
    sfs::create_directories(outside + "/sub");
    write_file(outside + "/secret.txt", "secret\n");
    write_file(outside + "/sub/inner.txt", "inner\n");
    // Relative names that slip through a check land here.
    sfs::create_directory(root + "/cwd");
    if (::chdir((root + "/cwd").c_str()) != 0) fail("chdir", root);
    untouched = snapshot(root);
  }

  ~Scratch() {
    std::error_code ec;
    sfs::current_path("/", ec);
    sfs::remove_all(root, ec);
  }

  void plant() const {
    sfs::create_directory(dest);
    write_file(dest + "/keep.txt", "keep\n");
    sfs::create_directory_symlink("../outside", dest + "/up");
    sfs::create_directory_symlink(outside, dest + "/abs");
    sfs::create_symlink("../outside/secret.txt", dest + "/secret.txt");
  }

  void clean() const {
    std::error_code ec;
    sfs::remove_all(dest, ec);
    sfs::remove_all(copy, ec);
    sfs::remove(bundle, ec);
    sfs::remove(rebundle, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// The member names and deletions the bundle holds, as far as it reads.
std::vector<std::string> named_paths(const std::string& bundle) {
  std::vector<std::string> out;
  const int fd = ::open(bundle.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  zorv::transfer::tar::Reader reader(fd);
  for (int guard = 0; guard < 10000; ++guard) {
    auto next = reader.next();
    if (!next || !*next) break;
    out.push_back((*next)->path);
    std::string data;
    auto got = reader.read_data([&](std::string_view piece) {
      if (data.size() < 65536) data.append(piece);
      return zorv::Result<zorv::Unit, zorv::fs::IoError>(zorv::Unit{});
    });
    if (!got) break;
    if (auto meta = zorv::transfer::parse_meta(data)) {
      out.insert(out.end(), meta->deletions.begin(), meta->deletions.end());
    }
  }
  ::close(fd);
  return out;
}

// Where a name could land if the destination's bounds were ignored: as an
// absolute path, and joined to the destination with ".." resolved.
std::vector<std::string> escapes_of(const std::string& dest, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (name.empty() || name.find('\0') != std::string::npos) continue;
    if (name[0] == '/') out.push_back(sfs::path(name).lexically_normal().string());
    const std::string joined = sfs::path(dest + "/" + name).lexically_normal().string();
    if (joined != dest && !joined.starts_with(dest + "/")) out.push_back(joined);
  }
  return out;
}

bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class StringSink : public zorv::transfer::tar::ByteSink {
 public:
  zorv::Result<zorv::Unit, zorv::fs::IoError> write(std::string_view bytes) override {
    data.append(bytes);
    return zorv::Unit{};
  }
  void close() override {}
  std::string data;
};

struct FileFacts {
  uint64_t size;
  int64_t mtime;
  unsigned mode;
  std::string contents;
  bool operator==(const FileFacts&) const = default;
};

// The files a walk finds, by relative name; none when two names fold into
// one (names that are not UTF-8 are carried lossily).
std::optional<std::map<std::string, FileFacts>> files_of(const std::string& dir) {
  std::vector<zorv::tree::WalkEntry> entries;
  if (!zorv::tree::walk_tree(dir, "", {}, entries)) return std::nullopt;
  std::map<std::string, FileFacts> out;
  for (const auto& e : entries) {
    struct stat st {};
    if (::lstat(e.path.c_str(), &st) != 0) fail("a walked file is gone", e.path);
    FileFacts facts{static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mode & 0777u, read_file(e.path)};
    if (!out.emplace(e.rel, std::move(facts)).second) return std::nullopt;
  }
  return out;
}

// What the apply wrote goes out again as a bundle and comes back the same.
void check_round_trip(const Scratch& s, const zorv::rt::CancellationToken& cancel) {
  auto original = files_of(s.dest);
  if (!original) return;
  // Without root, a member written without read permission cannot be sent.
  if (::geteuid() != 0 &&
      std::any_of(original->begin(), original->end(), [](const auto& f) { return (f.second.mode & 0400u) == 0; })) {
    return;
  }
  auto plan = zorv::transfer::plan_bundle(s.dest, false, {}, false, "");
  if (!plan) fail("the applied tree cannot be planned", plan.error().text());
  StringSink sink;
  if (auto w = zorv::transfer::write_bundle(*plan, sink, cancel); !w) {
    fail("the applied tree cannot be bundled", w.error().to_string());
  }
  write_file(s.rebundle, sink.data);
  sfs::create_directory(s.copy);
  auto again = zorv::transfer::apply_bundle(s.rebundle, s.copy, false, 0, cancel);
  if (!again) fail("a written bundle does not apply", again.error().text());
  if (again->files_changed != original->size()) fail("a written bundle applies another number of files");
  auto copied = files_of(s.copy);
  if (!copied) fail("the second destination cannot be walked");
  if (*copied != *original) {
    std::string diff;
    for (const auto& [rel, f] : *original) {
      auto it = copied->find(rel);
      if (it == copied->end()) diff += "missing: " + rel + "\n";
      else if (it->second != f) diff += "differs: " + rel + "\n";
    }
    for (const auto& [rel, f] : *copied) {
      if (!original->contains(rel)) diff += "extra: " + rel + "\n";
    }
    fail("a written bundle applies to other files", diff);
  }
}

bool refused_before_extraction(SyncStepError::Kind kind) {
  using K = SyncStepError::Kind;
  return kind == K::MissingMeta || kind == K::ManifestParse || kind == K::BundleTruncated || kind == K::OpenFailed;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zorv::fuzz::log_everything_nowhere();
  (void)scratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Scratch& s = scratch();
  write_file(s.bundle, zorv::fuzz::as_text(data, size));
  s.plant();
  const auto planted = snapshot(s.dest);

  const std::vector<std::string> escapes = escapes_of(s.dest, named_paths(s.bundle));
  std::set<std::string> absent;
  for (const auto& p : escapes) {
    if (!exists_no_follow(p)) absent.insert(p);
  }

  const zorv::rt::CancellationToken cancel;
  auto applied = zorv::transfer::apply_bundle(s.bundle, s.dest, true, size, cancel);
  if (applied) {
    if (applied->bytes != size) fail("the byte count is not handed back");
    check_round_trip(s, cancel);
  } else {
    (void)applied.error().text();
    if (refused_before_extraction(applied.error().kind)) {
      if (auto now = snapshot(s.dest); now != planted) {
        fail("a refused bundle changed the destination",
             applied.error().text() + "\n" + describe_difference(planted, now));
      }
    }
  }

  for (const auto& p : absent) {
    if (exists_no_follow(p)) fail("the bundle created a path outside the destination", p);
  }
  s.clean();
  if (auto now = snapshot(s.root); now != s.untouched) {
    fail("the bundle changed something outside the destination", describe_difference(s.untouched, now));
  }
  return 0;
}
