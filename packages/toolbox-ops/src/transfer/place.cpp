#include "transfer/place.hpp"

#include <fcntl.h>

#include "fs/dir_handle.hpp"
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

// The directory decision, the parent's creation and the temporary file all
// act on one held directory, so a directory swapped for a link meanwhile
// cannot take the file elsewhere.
Result<PlaceSpot, TransferError> prepare_place(const std::string& dest, std::string_view name) {
  PlaceSpot spot;
  if (auto into = fs::DirHandle::open(dest)) {
    spot.final_path = dest;
    if (!spot.final_path.ends_with('/')) spot.final_path += '/';
    spot.final_name = std::string(safe_basename(name));
    spot.final_path += spot.final_name;
    spot.dir = std::move(into).value();
  } else {
    spot.final_path = dest;
    const std::string parent = parent_of(dest);
    auto dir = parent.empty() ? fs::DirHandle::open(".") : fs::create_dir_all_at(parent);
    if (!dir) return Err(TransferError(TransferError::CreateDirsFailed{parent, std::move(dir).error()}));
    spot.dir = std::move(dir).value();
    spot.named = fs::Place::ends_in_name(dest);
    spot.final_name = spot.named ? dest.substr(dest.rfind('/') + 1) : dest;
  }
  std::string tried;
  auto temp = fs::TempFile::create(
      spot.dir,
      [&] {
        std::string file = ".";
        file += safe_basename(name);
        file += '.';
        file += fresh_uuid();
        file += ".store.tmp";
        return file;
      },
      8, 0666, &tried);
  if (!temp) {
    return Err(TransferError(TransferError::CreateFailed{tried.empty() ? spot.dir.path() : tried, temp.error()}));
  }
  spot.temp = std::move(temp).value();
  return spot;
}

boost::asio::awaitable<Result<Placed, TransferError>> place_download(http::StreamingResponse& response,
                                                                     const std::string& dest, std::string_view name,
                                                                     uint64_t cap) {
  auto prepare = [dest, name = std::string(name)] { return prepare_place(dest, name); };
  auto prepared = co_await rt::spawn_blocking(std::move(prepare));
  if (!prepared.ok()) co_return Err(TransferError(TransferError::CreateFailed{dest, background_task_failed()}));
  if (!prepared.value()) co_return Err(std::move(prepared.value()).error());
  // Shared with the pool's jobs, which may outlive this coroutine.
  auto spot = std::make_shared<PlaceSpot>(std::move(prepared.value()).value());
  auto fd = std::make_shared<Fd>(spot->temp.release_fd());
  const std::string temp_path = spot->temp.path();

  Placed placed{spot->final_path, 0};
  std::optional<TransferError> failed;
  auto written = co_await download_to_fd(response, fd, temp_path, cap);
  if (!written) {
    failed = std::move(written).error();
  } else {
    placed.bytes = *written;
    // The last chance for the system to report a deferred write, then the
    // rename over the final name in the held directory.
    auto finish = [spot, fd, temp_path]() -> std::optional<TransferError> {
      if (const int err = fd->close(); err != 0) {
        return TransferError(TransferError::WriteFailed{temp_path, fs::IoError::from_errno(err)});
      }
      auto renamed = spot->temp.rename_to(spot->named ? spot->dir.fd() : AT_FDCWD, spot->final_name);
      if (!renamed) return TransferError(TransferError::WriteFailed{spot->final_path, std::move(renamed).error()});
      return std::nullopt;
    };
    auto finished = co_await rt::spawn_blocking(std::move(finish));
    if (!finished.ok()) {
      failed = TransferError::WriteFailed{placed.path, background_task_failed()};
    } else if (finished.value()) {
      failed = std::move(*finished.value());
    }
  }
  if (failed) {
    // Whatever the download left.
    auto remove = [spot, fd] {
      fd->reset();
      spot->temp.discard();
    };
    co_await rt::spawn_blocking(std::move(remove));
    co_return Err(std::move(*failed));
  }
  co_return placed;
}

}  // namespace zorv::transfer
