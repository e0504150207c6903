#pragma once
// What the transfer tests share: a runtime to block on and a client of
// their own, so that proxies in the environment of whoever runs the tests
// cannot change the outcome; and a look at the files a download holds open.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "transfer/sync.hpp"

namespace zorv::transfer::legtest {

inline rt::Runtime& runtime() {
  // As in main(): curl's set-up comes before any other thread.
  static rt::Runtime rt((http::global_init(), 2));
  return rt;
}

inline http::Client& client() {
  static http::Client c{http::ClientConfig{}};
  return c;
}

template <class T>
T run(boost::asio::awaitable<T> a) {
  return runtime().block_on(std::move(a));
}

// One side of the sync "s1", its legs at the test server's /legs/manifest
// and /legs/bundle.
inline TransferSyncInputV1 sync_request(SyncRoleV1 role, std::string local_path) {
  TransferSyncInputV1 in;
  in.sync_id = "s1";
  in.role = role;
  in.local_path = std::move(local_path);
  in.manifest_url = "/legs/manifest";
  in.manifest_token = "mt";
  in.bundle_url = "/legs/bundle";
  in.bundle_token = "bt";
  in.instance_id = "inst-1";
  return in;
}

struct OpenFile {
  std::string shown;  // as /proc shows it: "{dir}/{name}", or "{dir}/#{inode} (deleted)" for an unnamed one
  off_t size = 0;
};

// The regular files this process holds open in the directory `dir`, named
// or not.
inline std::vector<OpenFile> open_files_in(const std::string& dir) {
  std::vector<OpenFile> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const std::string shown = std::filesystem::read_symlink(e.path(), link_ec).string();
    struct stat st {};
    if (link_ec || shown.rfind(dir + "/", 0) != 0 || shown.find('/', dir.size() + 1) != std::string::npos ||
        ::stat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    out.push_back(OpenFile{shown, st.st_size});
  }
  return out;
}

// Waits (at most `limit`) until a file this process holds open in `dir`
// has some content: a download into it is under way. True when one has.
inline bool download_under_way(const std::string& dir,
                               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    for (const auto& f : open_files_in(dir)) {
      if (f.size > 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Waits (at most `limit`) until this process holds no file open in `dir`.
// A write the pool had already begun when a download ended keeps its
// descriptor until it returns, on a busy machine a little after the answer.
inline bool no_open_files_in(const std::string& dir, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!open_files_in(dir).empty()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zorv::transfer::legtest
