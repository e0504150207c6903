#include "transfer/place.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "fs/dir_handle.hpp"
#include "fs/foundations.hpp"
#include "fs/fsutil.hpp"
#include "runtime/blocking.hpp"
#include "runtime/strand.hpp"
#include "transfer/legs.hpp"
#include "transfer/requests.hpp"

namespace zorv::transfer {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr int kTempNameAttempts = 64;

}  // namespace

// The directory decision, the parent's creation and the temporary file all
// act on one held directory, so a directory swapped for a link meanwhile
// cannot take the file elsewhere.
Result<PlaceSpot, TransferError> prepare_place(const std::string& dest, std::string_view name) {
  PlaceSpot spot;
  auto into = fs::open_dir_following(dest);
  // Another user's link at the destination, in a sticky directory anyone
  // writes in, is neither followed nor replaced.
  if (!into && into.error().kind() == fs::IoErrorKind::PermissionDenied) {
    return Err(TransferError(TransferError::CreateFailed{dest, std::move(into).error()}));
  }
  if (into) {
    spot.final_path = dest;
    if (!spot.final_path.ends_with('/')) spot.final_path += '/';
    spot.final_name = std::string(safe_basename(name));
    spot.final_path += spot.final_name;
    spot.dir = std::move(into).value();
  } else {
    spot.final_path = dest;
    // "newdir/" names newdir itself, whose parent is made when missing;
    // newdir is not, and the rename onto "newdir/" fails the same way on
    // every call.
    const std::string parent = fs::parent(dest).value_or("");
    auto dir = parent.empty() ? fs::DirHandle::open(".") : fs::create_dir_all_at(parent);
    if (!dir) return Err(TransferError(TransferError::CreateDirsFailed{parent, std::move(dir).error()}));
    spot.dir = std::move(dir).value();
    spot.named = fs::Place::ends_in_name(dest);
    spot.final_name = spot.named ? dest.substr(dest.rfind('/') + 1) : dest;
  }
  // The final name's length does not matter: the temporary one is short.
  // A new file's mode (0666 less the umask), which a file made under a name
  // from the start only gets once it is whole: private while it fills.
  std::string tried;
  auto temp =
      fs::TempFile::create_unnamed(spot.dir.fd(), spot.dir.path(), fs::temp_name, kTempNameAttempts, 0666, &tried);
  if (!temp) {
    // The name tried last, or the directory where no name was tried.
    const std::string shown = tried.empty() ? spot.dir.path() : tried;
    return Err(TransferError(TransferError::CreateFailed{shown, temp.error()}));
  }
  spot.temp = std::move(temp).value();
  return spot;
}

namespace {

// The coroutine behind place_download, internal: g++ 12 takes the frame of a
// coroutine with linkage for a type with linkage, and warns
// (-Wsubobject-linkage) about the lambdas and the types of the unnamed
// namespace kept in it.
boost::asio::awaitable<Result<Placed, TransferError>> place_into(http::StreamingResponse& response,
                                                                 const std::string& dest, std::string_view name,
                                                                 uint64_t cap,
                                                                 const rt::CancellationToken& cancel) {
  auto prepare = [dest, name = std::string(name)] { return prepare_place(dest, name); };
  auto prepared = co_await rt::spawn_blocking(std::move(prepare));
  if (!prepared.ok()) co_return Err(task_failed(prepared.panic()));
  if (!prepared.value()) co_return Err(std::move(prepared.value()).error());
  // Shared with the pool's jobs, which may outlive this coroutine, and let
  // go of on the pool whoever drops it last: closing the file or its
  // directory may wait on the file system (a flush).
  auto spot = rt::pool_released(std::move(prepared.value()).value());
  // The writes go through a descriptor of their own: a write still running
  // on the pool when a cancel abandons it keeps that one open, while the
  // temporary file keeps its own until it is named or removed.
  auto fd = rt::pool_released(Fd(::fcntl(spot->temp.fd(), F_DUPFD_CLOEXEC, 0)));
  // An unnamed file is shown by the name it is to have.
  const std::string temp_path = spot->temp.name().empty() ? spot->final_path : spot->temp.path();

  Placed placed{spot->final_path, 0};
  std::optional<TransferError> failed;
  if (!fd->valid()) {
    failed = TransferError::CreateFailed{temp_path, fs::IoError::from_errno(errno)};
  } else if (cancel.is_cancelled()) {
    failed = TransferError::Cancelled{};
  } else {
    // Named, not temporaries of the co_await expression: g++ 12 may destroy
    // those twice.
    auto writing = download_to_fd(response, fd, temp_path, cap);
    auto race = rt::serialized(std::move(writing) || cancel.cancelled());
    auto written = co_await std::move(race);
    if (written.index() == 1) {
      failed = TransferError::Cancelled{};
    } else if (auto& w = std::get<0>(written); !w) {
      failed = std::move(w).error();
    } else {
      placed.bytes = *w;
    }
  }
  if (!failed) {
    // The last chance for the system to report a deferred write, then the
    // rename over the final name in the held directory. A writer's close
    // that failed is the news: the file's own descriptor then stays open
    // until its name is gone.
    auto finish = [spot, fd, temp_path]() -> std::optional<TransferError> {
      int err = fd->close();
      if (err == 0) err = spot->temp.close();
      if (err != 0) return TransferError(TransferError::WriteFailed{temp_path, fs::IoError::from_errno(err)});
      auto renamed = spot->temp.rename_to(spot->named ? spot->dir.fd() : AT_FDCWD, spot->final_name);
      if (!renamed) return TransferError(TransferError::WriteFailed{spot->final_path, std::move(renamed).error()});
      return std::nullopt;
    };
    auto finished = co_await rt::spawn_blocking(std::move(finish));
    if (!finished.ok()) {
      failed = task_failed(finished.panic());
    } else if (finished.value()) {
      failed = std::move(*finished.value());
    }
  }
  if (failed) {
    // Whatever the download left: its name goes before the failure is told,
    // and before any of its descriptors is let go of. Some file systems
    // make an unlink wait for a flush under way on the same file (those
    // that lock a file's path for each operation on it), so a close begun
    // first would hold the removal, and the answer with it, for as long as
    // the flush takes. The descriptors then go on the pool, the writer's
    // only let go of: a write that a cancel abandoned may still be using it.
    auto unname = [spot] { spot->temp.remove_name(); };
    co_await rt::spawn_blocking(std::move(unname));
    fd.reset();
    co_return Err(std::move(*failed));
  }
  co_return placed;
}

}  // namespace

boost::asio::awaitable<Result<Placed, TransferError>> place_download(http::StreamingResponse& response,
                                                                     const std::string& dest, std::string_view name,
                                                                     uint64_t cap,
                                                                     const rt::CancellationToken& cancel) {
  return place_into(response, dest, name, cap, cancel);
}

}  // namespace zorv::transfer
