#include "transfer/place.hpp"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/fsutil.hpp"
#include "platform/random.hpp"
#include "protocol/registration.hpp"
#include "runtime/blocking.hpp"
#include "transfer/legs.hpp"
#include "transfer/requests.hpp"

namespace zorv::transfer {
namespace {

// The directory part of an absolute or relative path: nothing for a bare
// name, "/" for a child of the root.
std::string parent_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string fresh_uuid() {
  unsigned char bytes[16];
  platform::fill_random(bytes, sizeof bytes);
  return protocol::uuid_v4_from(bytes);
}

}  // namespace

std::string final_path_for(const std::string& dest, std::string_view name) {
  struct stat st {};
  if (::stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::string out = dest;
    if (!out.ends_with('/')) out += '/';
    out += safe_basename(name);
    return out;
  }
  return dest;
}

std::string temporary_path_for(const std::string& final_path, std::string_view name) {
  std::string file = ".";
  file += safe_basename(name);
  file += '.';
  file += fresh_uuid();
  file += ".store.tmp";
  const std::string parent = parent_of(final_path);
  if (parent.empty()) return file;
  return parent == "/" ? "/" + file : parent + "/" + file;
}

boost::asio::awaitable<Result<Placed, TransferError>> place_download(http::StreamingResponse& response,
                                                                     const std::string& dest, std::string_view name,
                                                                     uint64_t cap) {
  Placed placed{final_path_for(dest, name), 0};
  if (const std::string parent = parent_of(placed.path); !parent.empty()) {
    if (auto made = fs::create_dir_all(parent); !made) {
      co_return Err(TransferError(TransferError::CreateDirsFailed{parent, std::move(made).error()}));
    }
  }
  const std::string temp = temporary_path_for(placed.path, name);
  auto written = co_await download_to_file(response, temp, cap);
  std::optional<TransferError> failed;
  if (!written) {
    failed = std::move(written).error();
  } else {
    placed.bytes = *written;
    auto rename = [temp, final_path = placed.path]() -> int {
      return ::rename(temp.c_str(), final_path.c_str()) == 0 ? 0 : errno;
    };
    auto renamed = co_await rt::spawn_blocking(std::move(rename));
    if (!renamed.ok()) {
      failed = TransferError::WriteFailed{
          placed.path, fs::IoError::custom(fs::IoErrorKind::Other, "background task failed")};
    } else if (renamed.value() != 0) {
      failed = TransferError::WriteFailed{placed.path, fs::IoError::from_errno(renamed.value())};
    }
  }
  if (failed) {
    // Whatever the download left; a file that was never created is no error.
    auto remove = [temp] { ::unlink(temp.c_str()); };
    co_await rt::spawn_blocking(std::move(remove));
    co_return Err(std::move(*failed));
  }
  co_return placed;
}

}  // namespace zorv::transfer
