#include "transfer/sync.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/promise.hpp>
#include <boost/asio/experimental/use_promise.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/co_spawn.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include "fs/dir_handle.hpp"
#include "http/answer_body.hpp"
#include "fs/foundations.hpp"
#include "log/log.hpp"
#include "operations/catalogue.hpp"
#include "runtime/blocking.hpp"
#include "runtime/strand.hpp"
#include "text/text.hpp"
#include "transfer/legs.hpp"
#include "transfer/pipe.hpp"
#include "transfer/requests.hpp"
#include "tree/walk.hpp"

namespace zorv::transfer {

namespace w = wire;
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

const w::Record<TransferSyncInputV1>& describe(w::tag_t<TransferSyncInputV1>) {
  using In = TransferSyncInputV1;
  static const auto d =
      w::Record<In>("TransferSyncInputV1")
          .doc({"Input for `transfer.sync`. The URL and token pairs name the two byte-pipe legs of the",
                "sync (manifest: dest to source; bundle: source to dest) exactly as `fs.fetch` and",
                "`fs.store` name theirs; each role uses the direction its side of the protocol needs."})
          .field(&In::sync_id, "sync_id", w::required,
                 {"The logical sync both invocations belong to; used for log and staging",
                  "correlation only. The invocation id, not this, authorises the result."})
          .field(&In::role, "role", w::required, {"Which side this invocation plays."})
          .field(&In::local_path, "local_path", w::required,
                 {"This machine's path: the source path on the source, the destination path",
                  "on the dest. A relative path resolves from the operation's workdir."})
          .field(&In::exclude, "exclude", w::defaulted(std::vector<std::string>{}),
                 {"Glob patterns (relative paths) neither shipped nor deleted."})
          .field(&In::delete_extraneous, "delete_extraneous", w::defaulted(false),
                 {"Mirror semantics: the dest removes files absent from the source."})
          .field(&In::manifest_url, "manifest_url", w::required,
                 {"Leg 1 (manifest), gateway-relative: the dest uploads there, the source",
                  "downloads from there."})
          .field(&In::manifest_token, "manifest_token", w::required,
                 {"Bearer for this role's end of the manifest leg."})
          .field(&In::bundle_url, "bundle_url", w::required,
                 {"Leg 2 (bundle), gateway-relative: the source uploads there, the dest",
                  "downloads from there."})
          .field(&In::bundle_token, "bundle_token", w::required, {"Bearer for this role's end of the bundle leg."})
          .field(&In::instance_id, "instance_id", w::required,
                 {"The gateway instance that owns the pipe records, sent as",
                  "`fly-force-instance-id`."})
          .field(&In::max_bytes, "max_bytes", w::optional_defaulted,
                 {"Upload cap enforced by the gateway. The source compares it with the bundle",
                  "(the bytes of changed and new files), not with the whole tree."});
  return d;
}

const w::Record<TransferSyncAppliedV1>& describe(w::tag_t<TransferSyncAppliedV1>) {
  static const auto d = w::Record<TransferSyncAppliedV1>("TransferSyncAppliedV1")
                            .field(&TransferSyncAppliedV1::files_changed, "files_changed", w::required)
                            .field(&TransferSyncAppliedV1::files_deleted, "files_deleted", w::required)
                            .field(&TransferSyncAppliedV1::bytes, "bytes", w::required);
  return d;
}

const w::Record<TransferSyncSourceNotFoundV1>& describe(w::tag_t<TransferSyncSourceNotFoundV1>) {
  static const auto d = w::Record<TransferSyncSourceNotFoundV1>("TransferSyncSourceNotFoundV1")
                            .field(&TransferSyncSourceNotFoundV1::source, "source", w::required);
  return d;
}

const w::Union<TransferSyncResultV1>& describe(w::tag_t<TransferSyncResultV1>) {
  static const auto d =
      w::Union<TransferSyncResultV1>("TransferSyncResultV1", "variant")
          .doc({"Result of `transfer.sync` — a union tagged by `variant`."})
          .alt<TransferSyncAppliedV1>("applied", "Applied", "TransferSyncAppliedV1",
                                      {"The dest applied the bundle; these counts are the sync's",
                                       "authoritative verdict."})
          .unit<TransferSyncSentV1>("sent", "Sent", "TransferSyncSentV1",
                                    {"The source shipped the delta; the dest's `applied` speaks for the sync."})
          .alt<TransferSyncSourceNotFoundV1>("source_not_found", "SourceNotFound", "TransferSyncSourceNotFoundV1",
                                             {"The source path does not exist (resolved path)."});
  return d;
}

// ---------------------------------------------------------------- errors

namespace {

constexpr std::string_view kSyncLogTarget = "zorv_toolbox_ops::transfer";
constexpr size_t kPipeCapacity = 65536;
constexpr size_t kUploadPiece = 4096;

fs::IoError io_of(const SyncStepError& e) {
  return e.error != 0 ? fs::IoError::from_errno(e.error) : fs::IoError::custom(fs::IoErrorKind::Other, e.detail);
}

void info(const std::string& message) { ZORV_LOG(log::Level::Info, kSyncLogTarget, message); }

}  // namespace

TransferError to_transfer_error(const SyncStepError& e) {
  using K = SyncStepError::Kind;
  switch (e.kind) {
    case K::OpenFailed: return TransferError::OpenFailed{e.path, io_of(e)};
    case K::CreateDirsFailed: return TransferError::CreateDirsFailed{e.path, io_of(e)};
    case K::WalkFailed: return TransferError::WalkFailed{e.path, io_of(e)};
    case K::ManifestParse: return TransferError::ManifestParse{e.detail};
    case K::MissingMeta: return TransferError::MissingMeta{};
    case K::BundleTruncated: return TransferError::BundleTruncated{e.detail};
    case K::TarExtract: return TransferError::TarExtract{io_of(e)};
    case K::CancelledDuringApply: return TransferError::CancelledDuringApply{};
  }
  return TransferError::TarExtract{io_of(e)};
}

ops::OperationError operation_error(const TransferError& err) {
  using E = TransferError;
  ops::ErrorCode code = ops::ErrorCode::DownloadError;
  if (err.is<E::OpenFailed>() || err.is<E::CreateFailed>() || err.is<E::CreateDirsFailed>() ||
      err.is<E::WriteFailed>() || err.is<E::WalkFailed>() || err.is<E::BundleTruncated>() ||
      err.is<E::TarBuild>() || err.is<E::TarExtract>()) {
    code = ops::ErrorCode::IoError;
  } else if (err.is<E::TaskPanicked>()) {
    // A task the pool could not run, or that threw: the program's fault or
    // its want of threads, not a file's.
    code = ops::ErrorCode::InternalError;
  } else if (err.is<E::Cancelled>() || err.is<E::CancelledDuringApply>()) {
    code = ops::ErrorCode::Cancelled;
  } else if (err.is<E::BundleTooLarge>()) {
    code = ops::ErrorCode::UploadError;
  } else if (const auto* s = err.get_if<E::HttpStatus>(); s && s->what == "Upload") {
    code = ops::ErrorCode::UploadError;
  }
  return ops::OperationError{code, err.message()};
}

// ---------------------------------------------------------------- the engine

// Not in the unnamed namespace: run_sync keeps one in its coroutine frame,
// to which g++ 12 wrongly gives linkage (-Wsubobject-linkage).
struct Prepared {
  std::string path;
  std::vector<tree::GlobPattern> excludes;
  std::string manifest_url;
  std::string bundle_url;
};

namespace {

using SyncResult = Result<SyncOutcome, TransferError>;

asio::awaitable<SyncResult> run_dest(const TransferSyncInputV1& req, const Prepared& p,
                                     const rt::CancellationToken& cancel, http::Client& client) {
  info("Sync dest start sync_id=" + req.sync_id + " dest_path=" + text::lossy_utf8(p.path));
  // Anything but a directory (missing, a file) has nothing to report.
  // Named first: g++ 12 destroys a temporary in a co_await expression twice.
  auto job = [path = p.path, excludes = p.excludes, id = req.sync_id] {
    return write_dest_manifest(path, excludes, id);
  };
  auto made = co_await rt::spawn_blocking(std::move(job));
  if (!made.ok()) co_return Err(task_failed(made.panic()));
  if (!made.value()) co_return Err(to_transfer_error(made.value().error()));
  std::string manifest = std::move(made.value()).value();

  if (cancel.is_cancelled()) co_return Err(TransferError(TransferError::Cancelled{}));
  auto upload = upload_bytes(p.manifest_url, req.manifest_token, req.instance_id, std::move(manifest),
                             "application/octet-stream", client);
  auto up_race = rt::serialized(std::move(upload) || cancel.cancelled());
  auto up = co_await std::move(up_race);
  if (up.index() == 1) co_return Err(TransferError(TransferError::Cancelled{}));
  if (auto& r = std::get<0>(up); !r) co_return Err(std::move(r).error());

  auto headers = build_headers(req.bundle_token, req.instance_id);
  if (!headers) co_return Err(std::move(headers).error());
  http::Request get;
  get.method = "GET";
  get.url = p.bundle_url;
  get.headers = std::move(*headers);
  auto opened = co_await send_cancellable(std::move(get), cancel, client);
  if (!opened) co_return Err(std::move(opened).error());
  http::StreamingResponse& response = *opened;
  if (auto bad = co_await check_status(response, "Download")) co_return Err(std::move(*bad));

  const uint64_t cap = max_download_bytes();
  if (const auto declared = http::content_length(response.headers); declared && *declared > cap) {
    co_return Err(TransferError(TransferError::DownloadTooLarge{cap, *declared}));
  }
  uint64_t bytes = 0;
  // The bundle goes beside the destination, where the walk of a directory
  // destination never meets it; a destination named as a directory itself
  // ("." or a final "/", the workdir among them) keeps it inside, as the
  // directory above may be one the program cannot write to. It has no name
  // at all where the file system allows, so that nothing is left of it when
  // the program dies; elsewhere it is made 0600 under a name of its own for
  // this sync, after removing what a download of the same sync killed half
  // way left there (as a name: a link there is removed, not followed; a
  // directory stays), exclusively and never through a link.
  // The directory such a destination names is judged as any directory the
  // program writes into is (another user's link there in a sticky
  // directory is not followed), and the bundle made in the one judged.
  const bool named = fs::Place::ends_in_name(p.path);
  const std::string dest_parent = named ? fs::parent(p.path).value_or(std::string()) : p.path;
  const std::string name = bundle_temp_name(p.path, req.sync_id);
  const std::string temp = fs::join(dest_parent, name);
  auto make = [dest_parent, named, name, temp]() -> Result<fs::TempFile, TransferError> {
    auto dir = !named              ? fs::create_dir_all_following(dest_parent)
               : dest_parent.empty() ? fs::DirHandle::open(".")
                                     : fs::create_dir_all_at(dest_parent);
    if (!dir) return Err(TransferError(TransferError::CreateDirsFailed{dest_parent, std::move(dir).error()}));
    ::unlinkat(dir->fd(), name.c_str(), 0);
    auto file = fs::TempFile::create_unnamed(dir->fd(), dir->path(), [name] { return name; }, 1, 0600);
    if (!file) {
      // Made again at the name in between, or a directory there.
      fs::IoError e = file.error().kind() == fs::IoErrorKind::AlreadyExists ? fs::IoError::from_errno(EEXIST)
                                                                             : std::move(file).error();
      return Err(TransferError(TransferError::CreateFailed{temp, std::move(e)}));
    }
    return std::move(file).value();
  };
  auto made_temp = co_await rt::spawn_blocking(std::move(make));
  if (!made_temp.ok()) co_return Err(task_failed(made_temp.panic()));
  if (!made_temp.value()) co_return Err(std::move(made_temp.value()).error());
  // Shared with the pool's jobs, which may outlive this coroutine; both are
  // let go of on the pool, whoever drops them last, as a close may wait on
  // a flush. The descriptor is only let go of here: a write that a cancel
  // abandoned may still be using it, and it closes with the last of them.
  auto bundle = rt::pool_released(std::move(made_temp.value()).value());
  auto fd = rt::pool_released(bundle->release_fd());
  // Only the name is removed before the outcome is told, and before any
  // descriptor of the bundle is let go of: a file system that locks a
  // file's path for each operation on it makes an unlink wait for a flush
  // under way on the file, and a close may wait on the file system as long
  // as it likes. The descriptors go when their last holder drops them.
  auto unname = [bundle] { bundle->remove_name(); };

  std::optional<TransferError> failed;
  if (cancel.is_cancelled()) {
    failed.emplace(TransferError::Cancelled{});
  } else {
    auto to_file = download_to_fd(response, fd, temp, cap);
    auto got_race = rt::serialized(std::move(to_file) || cancel.cancelled());
    auto got = co_await std::move(got_race);
    if (got.index() == 1) {
      failed.emplace(TransferError::Cancelled{});
    } else if (auto& r = std::get<0>(got); !r) {
      failed.emplace(std::move(r).error());
    } else {
      bytes = *r;
    }
  }
  if (!failed) {
    // The bundle is read back for its members: a write that the file system
    // deferred and then lost (a full disk reported only at the flush of a
    // close) would be read back as something else. A close of a duplicate
    // flushes it, and says so.
    auto flush = [fd] {
      Fd flushed(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
      return flushed.valid() ? fs::close_checked(flushed, fd->get()) : errno;
    };
    auto flushed = co_await rt::spawn_blocking(std::move(flush));
    if (!flushed.ok()) {
      failed.emplace(task_failed(flushed.panic()));
    } else if (flushed.value() != 0) {
      failed.emplace(TransferError::WriteFailed{temp, fs::IoError::from_errno(flushed.value())});
    }
  }
  if (failed) {
    co_await rt::spawn_blocking(unname);
    fd.reset();
    co_return Err(std::move(*failed));
  }

  // Applied from the descriptor the download wrote, then unnamed, whatever
  // the outcome.
  auto apply_job = [temp, fd, unname, dest = p.path, mirror = req.delete_extraneous, bytes, cancel,
                    id = req.sync_id] {
    auto counts = apply_bundle(fd->get(), temp, dest, mirror, bytes, cancel, id);
    unname();
    return counts;
  };
  fd.reset();
  auto applied = co_await rt::spawn_blocking(std::move(apply_job));
  if (!applied.ok()) {
    co_await rt::spawn_blocking(unname);
    co_return Err(task_failed(applied.panic()));
  }
  if (!applied.value()) co_return Err(to_transfer_error(applied.value().error()));
  const AppliedCounts counts = *applied.value();
  info("Sync dest done sync_id=" + req.sync_id + " changed=" + std::to_string(counts.files_changed) +
       " deleted=" + std::to_string(counts.files_deleted) + " bytes=" + std::to_string(counts.bytes));
  co_return SyncOutcome(SyncApplied{counts});
}

asio::awaitable<SyncResult> run_source(const TransferSyncInputV1& req, const Prepared& p,
                                       const rt::CancellationToken& cancel, http::Client& client) {
  info("Sync source start sync_id=" + req.sync_id + " source_path=" + text::lossy_utf8(p.path));
  auto kind = [path = p.path] {
    struct stat st {};
    const bool readable = ::stat(path.c_str(), &st) == 0;
    return std::pair<bool, bool>{readable && S_ISREG(st.st_mode), readable && S_ISDIR(st.st_mode)};
  };
  auto kinds = co_await rt::spawn_blocking(std::move(kind));
  if (!kinds.ok()) co_return Err(task_failed(kinds.panic()));
  const auto [is_file, is_dir] = kinds.value();
  if (!is_file && !is_dir) {
    // The destination's manifest upload still needs its reader.
    auto ignored = co_await download_bytes(p.manifest_url, req.manifest_token, req.instance_id, 1, client);
    (void)ignored;
    co_return Err(TransferError(TransferError::SourceNotFound{p.path}));
  }

  if (cancel.is_cancelled()) co_return Err(TransferError(TransferError::Cancelled{}));
  auto download = download_bytes(p.manifest_url, req.manifest_token, req.instance_id, max_download_bytes(), client);
  auto down_race = rt::serialized(std::move(download) || cancel.cancelled());
  auto down = co_await std::move(down_race);
  if (down.index() == 1) co_return Err(TransferError(TransferError::Cancelled{}));
  auto& manifest = std::get<0>(down);
  if (!manifest) co_return Err(std::move(manifest).error());

  auto plan_job = [path = p.path, file = is_file, excludes = p.excludes, mirror = req.delete_extraneous,
                   m = std::move(*manifest)] { return plan_bundle(path, file, excludes, mirror, m); };
  auto planned = co_await rt::spawn_blocking(std::move(plan_job));
  if (!planned.ok()) co_return Err(task_failed(planned.panic()));
  if (!planned.value()) co_return Err(to_transfer_error(planned.value().error()));
  // It holds the source's directory open: let go of on the pool, as any
  // close may wait on the file system.
  std::shared_ptr<const BundlePlan> plan = rt::pool_released(std::move(planned.value()).value());
  if (req.max_bytes && plan->total_bytes > *req.max_bytes) {
    co_return Err(TransferError(TransferError::BundleTooLarge{plan->total_bytes, *req.max_bytes}));
  }
  if (cancel.is_cancelled()) co_return Err(TransferError(TransferError::Cancelled{}));

  auto pipe = make_pipe(kPipeCapacity);
  const auto executor = co_await asio::this_coro::executor;
  // The writer starts now and runs while the upload reads the pipe.
  using Written = rt::JoinOutcome<Result<Unit, fs::IoError>>;
  // The writer's outcome is kept here rather than carried by the promise:
  // carried by it, the error now and then arrived moved-from, without the
  // writer's message (seen with g++ 12 and Asio's experimental promise).
  auto outcome = std::make_shared<std::optional<Written>>();
  auto write_job = [plan, sink = pipe.writer, cancel, outcome]() -> asio::awaitable<void> {
    auto job = [plan, sink, cancel] { return write_bundle(*plan, *sink, cancel); };
    outcome->emplace(co_await rt::spawn_blocking(std::move(job)));
  };
  auto writer = asio::co_spawn(executor, std::move(write_job), asio::experimental::use_promise);
  pipe.writer.reset();

  auto headers = build_headers(req.bundle_token, req.instance_id);
  if (!headers) co_return Err(std::move(headers).error());  // the reader goes, and the writer ends
  headers->push_back({"Content-Type", "application/x-tar"});
  http::Request put;
  put.method = "PUT";
  put.url = p.bundle_url;
  put.headers = std::move(*headers);
  // Set only when the upload was cut off for the writer's failure: the
  // closing of the pipe below makes a writer still at work give up too, and
  // that broken pipe must not pass for the cause of a failed request.
  auto cut_off = std::make_shared<bool>(false);
  put.body_stream = http::Request::Stream{
      std::nullopt,
      [reader = pipe.reader]() -> asio::awaitable<std::optional<std::string>> {
        co_return co_await reader->read(kUploadPiece);
      },
      // A bundle the writer could not finish must not reach the destination
      // looking whole: the upload is cut off instead of ended.
      [reader = pipe.reader, cut_off]() -> std::optional<std::string> {
        if (!reader->abandoned()) return std::nullopt;
        *cut_off = true;
        return std::string("the bundle could not be finished");
      }};
  auto sent = co_await send_cancellable(std::move(put), cancel, client);
  // Whatever the gateway answered, the body has ended: a writer still
  // waiting for room must not wait forever.
  pipe.reader->close();
  pipe.reader.reset();
  // A writer that gave up has returned already, and its error is the news.
  if (!sent && !*cut_off) co_return Err(std::move(sent).error());

  co_await writer(asio::use_awaitable);
  Written& written = **outcome;
  if (!written.ok()) co_return Err(task_failed(written.panic()));
  if (!written.value()) {
    const fs::IoError& e = written.value().error();
    if (cancel.is_cancelled()) co_return Err(TransferError(TransferError::Cancelled{}));
    // A gateway that refused the upload early closed the body under the
    // writer: its answer is the news, not the broken pipe.
    const bool refused = sent && (sent->status < 200 || sent->status > 299);
    if (!(refused && e.raw_os_error() == EPIPE)) co_return Err(TransferError(TransferError::TarBuild{e}));
  }
  if (!sent) co_return Err(std::move(sent).error());
  if (auto r = co_await finish_upload(*sent, req.sync_id); !r) co_return Err(std::move(r).error());
  info("Sync source done sync_id=" + req.sync_id + " bundle_bytes=" + std::to_string(plan->total_bytes));
  co_return SyncOutcome(SyncSent{});
}

}  // namespace

asio::awaitable<SyncResult> run_sync(Url base_url, TransferSyncInputV1 request, std::string workdir,
                                     rt::CancellationToken cancel, std::optional<std::string> home,
                                     http::Client& client) {
  Prepared p;
  p.path = fs::resolve_path(request.local_path, workdir, home);
  p.excludes = tree::compile_excludes(request.exclude);
  auto manifest_url = build_transfer_url(base_url, request.manifest_url);
  if (!manifest_url) co_return Err(std::move(manifest_url).error());
  auto bundle_url = build_transfer_url(base_url, request.bundle_url);
  if (!bundle_url) co_return Err(std::move(bundle_url).error());
  p.manifest_url = std::move(*manifest_url);
  p.bundle_url = std::move(*bundle_url);
  if (request.role == SyncRoleV1::Dest) co_return co_await run_dest(request, p, cancel, client);
  co_return co_await run_source(request, p, cancel, client);
}

// ---------------------------------------------------------------- the operation

asio::awaitable<Result<TransferSyncResultV1, ops::OperationError>> TransferSyncOperation::run(
    Input in, ops::OperationContext ctx) {
  if (!ctx.gateway) {
    co_return Err(ops::OperationError{ops::ErrorCode::DownloadError, "no gateway base URL on this transport"});
  }
  auto sync = run_sync(*ctx.gateway, std::move(in), ctx.workdir, ctx.cancel, ctx.home);
  auto outcome = co_await std::move(sync);
  if (!outcome) {
    if (const auto* missing = outcome.error().get_if<TransferError::SourceNotFound>()) {
      co_return TransferSyncResultV1(TransferSyncSourceNotFoundV1{text::lossy_utf8(missing->path)});
    }
    co_return Err(operation_error(outcome.error()));
  }
  if (const auto* applied = std::get_if<SyncApplied>(&*outcome)) {
    co_return TransferSyncResultV1(
        TransferSyncAppliedV1{applied->counts.files_changed, applied->counts.files_deleted, applied->counts.bytes});
  }
  co_return TransferSyncResultV1(TransferSyncSentV1{});
}

std::unique_ptr<ops::Operation> make_transfer_sync_operation() {
  return std::make_unique<ops::AsyncOperation<TransferSyncOperation>>();
}


}  // namespace zorv::transfer
