#include "transfer/fs_fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <cerrno>

#include "fs/sniff.hpp"
#include "http/client.hpp"
#include "image/prepare.hpp"
#include "runtime/blocking.hpp"
#include "runtime/strand.hpp"
#include "transfer/legs.hpp"
#include "transfer/requests.hpp"
#include "util/fd.hpp"

namespace zorv::fs {

namespace w = wire;
namespace asio = boost::asio;

const w::Record<FetchImageV1>& describe(w::tag_t<FetchImageV1>) {
  static const auto d = w::Record<FetchImageV1>("FetchImageV1")
                            .field(&FetchImageV1::max_dimension_px, "max_dimension_px", w::required)
                            .extra({{"minimum", 1}})
                            .field(&FetchImageV1::max_bytes, "max_bytes", w::required)
                            .extra({{"minimum", 1}});
  return d;
}

const w::Union<FetchEncodingV1>& describe(w::tag_t<FetchEncodingV1>) {
  static const auto d =
      w::Union<FetchEncodingV1>("FetchEncodingV1", "kind")
          .doc({"The encoding applied over the file's content before it streams out —",
                "the caller's declared representation policy, never inferred."})
          .unit<FetchIdentityV1>("identity", "Identity", "FetchIdentityV1",
                                 {"The file's bytes, verbatim. `Content-Type` on the PUT comes",
                                  "from the source's magic-signature sniff (unidentified content",
                                  "is `application/octet-stream`)."})
          .alt<FetchImageV1>("image", "Image", "FetchImageV1",
                             {"LLM/preview-shaped image derivation: decode, downscale to fit",
                              "`max_dimension_px`, re-encode (JPEG) until it fits `max_bytes`.",
                              "The caps are the caller's policy and ride every call — the",
                              "toolbox holds no provider limits. An image already within both",
                              "caps passes through byte-identical."})
          .other<FetchUnsupportedV1>("Unsupported");
  return d;
}

const w::Record<FsFetchInputV1>& describe(w::tag_t<FsFetchInputV1>) {
  static const auto d =
      w::Record<FsFetchInputV1>("FsFetchInputV1")
          .doc({"Input for `fs.fetch`. `upload_url` / `upload_token` / `instance_id`",
                "name one leg of a gateway transfer pipe, exactly as the sync",
                "protocol's legs do; `known_read_token` makes the fetch conditional",
                "(`unchanged` outcome, no body)."})
          .field(&FsFetchInputV1::path, "path", w::required, {"File to fetch, relative to the operation workdir."})
          .field(&FsFetchInputV1::encoding, "encoding", w::required)
          .field(&FsFetchInputV1::upload_url, "upload_url", w::required,
                 {"Gateway-relative transfer upload path (e.g.",
                  "`/api/transfers/{id}/upload`) — resolved against the gateway",
                  "base URL; never an arbitrary absolute URL."})
          .field(&FsFetchInputV1::upload_token, "upload_token", w::required, {"Bearer for the upload leg."})
          .field(&FsFetchInputV1::instance_id, "instance_id", w::required,
                 {"Gateway instance that owns the pipe record", "(`fly-force-instance-id`)."})
          .field(&FsFetchInputV1::known_read_token, "known_read_token", w::optional,
                 {"Conditional fetch: the token the caller already holds for this",
                  "file. If still current, the PUT carries `unchanged` and no body."});
  return d;
}

const w::StringEnum<FetchOutcomeV1>& describe(w::tag_t<FetchOutcomeV1>) {
  static const auto d =
      w::StringEnum<FetchOutcomeV1>("FetchOutcomeV1")
          .doc({"The domain outcome, exactly as shipped in the PUT's `X-Fs-Outcome`",
                "header. Everything but `ok` is a headers-only PUT."})
          .value(FetchOutcomeV1::Ok, "ok", "Ok", {"The encoded content followed as the body."})
          .value(FetchOutcomeV1::Unchanged, "unchanged", "Unchanged",
                 {"`known_read_token` is still current — the caller already holds", "these bytes."})
          .value(FetchOutcomeV1::NotFound, "not_found", "NotFound", {"`path` does not exist."})
          .value(FetchOutcomeV1::NotAFile, "not_a_file", "NotAFile", {"`path` exists but is not a regular file."})
          .value(FetchOutcomeV1::TooLarge, "too_large", "TooLarge",
                 {"The source file exceeds the toolbox's load ceiling for this",
                  "encoding (the media arm refuses to decode a 100MB+ file)."})
          .value(FetchOutcomeV1::UnsupportedEncoding, "unsupported_encoding", "UnsupportedEncoding",
                 {"The requested encoding is unknown to this toolbox."});
  return d;
}

const w::Record<FsFetchDeliveredV1>& describe(w::tag_t<FsFetchDeliveredV1>) {
  static const auto d = w::Record<FsFetchDeliveredV1>("FsFetchDeliveredV1")
                            .field(&FsFetchDeliveredV1::outcome, "outcome", w::required)
                            .field(&FsFetchDeliveredV1::bytes_sent, "bytes_sent", w::required,
                                   {"Body bytes shipped — 0 for every non-`ok` outcome."})
                            .field(&FsFetchDeliveredV1::read_token, "read_token", w::optional,
                                   {"The freshness token that rode the PUT, when one did."});
  return d;
}

const w::Union<FsFetchResultV1>& describe(w::tag_t<FsFetchResultV1>) {
  static const auto d =
      w::Union<FsFetchResultV1>("FsFetchResultV1", "variant")
          .doc({"Result of `fs.fetch` — the envelope that closes out the operation.",
                "The domain outcome already rode the PUT; this echoes it for the", "dispatcher's bookkeeping."})
          .alt<FsFetchDeliveredV1>("delivered", "Delivered", "",
                                   {"The PUT completed (whatever its outcome header said); this",
                                    "envelope echoes the outcome for the dispatcher's bookkeeping."});
  return d;
}

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using ops::ErrorCode;
using ops::OperationError;

// How much of the file each piece of a streamed body holds.
constexpr size_t kFileChunkBytes = 4096;
// How much of the file one trip to the blocking pool reads ahead of the
// body: a trip per piece would cost more than the read itself.
constexpr size_t kReadAheadBytes = 16 * kFileChunkBytes;

struct FileBody {
  // Whoever drops the last handle may be the runtime's thread, and a close
  // can wait on the file system: it is closed on the blocking pool.
  std::shared_ptr<Fd> file;
  std::optional<uint64_t> length;  // none: read to its end
};

// What the decision hands to the upload.
struct FetchUpload {
  FetchOutcomeV1 outcome = FetchOutcomeV1::Ok;
  std::optional<ReadToken> read_token;
  std::optional<std::string> content_type;
  std::variant<std::monostate, std::string, FileBody> body;
};

FetchUpload headers_only(FetchOutcomeV1 outcome, std::optional<ReadToken> token = std::nullopt) {
  FetchUpload u;
  u.outcome = outcome;
  u.read_token = std::move(token);
  return u;
}

OperationError error(ErrorCode code, std::string message) { return OperationError{code, std::move(message)}; }

// The file from where the previous piece ended, in pieces of at most
// kFileChunkBytes, never past its length when it has one; the reads happen
// on the blocking pool, and `handed_out` counts the bytes given to the
// body. Finding the file shorter ends the source early, which fails the
// request for its declared length; a read that fails fails the request as
// the source's failure, so that a file read to its end is never taken for
// whole when it was not. So does a read that could not run on the pool (no
// thread to be had) or threw, and `lost` keeps that task's failure: the
// fetch's own, which is neither the file's nor the upload's.
http::Request::Stream file_stream(FileBody body, std::shared_ptr<uint64_t> handed_out,
                                  std::shared_ptr<std::optional<rt::Panic>> lost) {
  struct Source {
    std::shared_ptr<Fd> file;
    std::optional<uint64_t> length;
    uint64_t offset = 0;  // of the first byte not yet read into `ahead`
    std::string ahead;
    size_t taken = 0;  // bytes of `ahead` already handed out
    bool ended = false;
    std::optional<std::string> failed;
  };
  auto src = std::make_shared<Source>();
  src->file = std::move(body.file);
  src->length = body.length;
  return http::Request::Stream{
      .length = src->length,
      .next_chunk = [src, handed_out, lost]() -> asio::awaitable<std::optional<std::string>> {
        if (src->taken == src->ahead.size()) {
          if (src->ended || (src->length && src->offset >= *src->length)) co_return std::nullopt;
          const size_t want = static_cast<size_t>(
              src->length ? std::min<uint64_t>(kReadAheadBytes, *src->length - src->offset) : kReadAheadBytes);
          auto read = [file = src->file, want, offset = src->offset]() -> Result<std::string, IoError> {
            std::string buf(want, '\0');
            auto n = pread_some(file->get(), buf.data(), buf.size(), offset);
            if (!n) return Err(std::move(n).error());
            buf.resize(*n);
            return buf;
          };
          auto got = co_await rt::spawn_blocking(std::move(read));
          if (!got.ok() || !got.value() || got.value()->empty()) {
            src->ended = true;
            if (!got.ok()) {
              *lost = got.panic();
              src->failed = got.panic().describe();
            }
            if (got.ok() && !got.value()) src->failed = "Failed to read the file: " + got.value().error().to_string();
            co_return std::nullopt;
          }
          src->ahead = std::move(got.value()).value();
          src->taken = 0;
          src->offset += src->ahead.size();
        }
        const size_t n = std::min(kFileChunkBytes, src->ahead.size() - src->taken);
        std::string chunk = src->ahead.substr(src->taken, n);
        src->taken += n;
        *handed_out += n;
        co_return chunk;
      },
      .failure = [src] { return src->failed; }};
}

FetchUpload identity_upload(IdentityFile file, std::optional<ReadToken> token) {
  FetchUpload u;
  u.outcome = FetchOutcomeV1::Ok;
  u.read_token = std::move(token);
  u.content_type = std::move(file.content_type);
  u.body = FileBody{rt::pool_released(std::move(file.fd)), file.length};
  return u;
}

// The image steps after the decision, all of them on the blocking pool.
Result<FetchUpload, OperationError> prepare_image_upload(const std::string& path, const FetchImageV1& caps,
                                                         const rt::CancellationToken& cancel) {
  const std::string shown = path_text(path);
  auto st = stat_path(path);
  if (!st) return Err(io_error("Failed to stat " + shown, st.error()));
  // The token goes with content only: a refusal carries none.
  if (static_cast<uint64_t>(st->st_size) > kMaxFetchImageBytes) return headers_only(FetchOutcomeV1::TooLarge);
  // Only the file this stat shows is read, so the token is minted from it.
  auto prepared =
      image::prepare_image(path, caps.max_bytes, caps.max_dimension_px, {.cancel = &cancel, .looked_at = &*st});
  if (!prepared) {
    const image::ImagePrepError& e = prepared.error();
    switch (e.kind) {
      // Swapped for something else since the stat above.
      case image::ImagePrepError::Kind::NotAFile: return headers_only(FetchOutcomeV1::NotAFile);
      // As the upload would have answered, had the preparation gone on.
      case image::ImagePrepError::Kind::Cancelled:
        return Err(error(ErrorCode::Cancelled, "fs.fetch was cancelled mid-transfer"));
      case image::ImagePrepError::Kind::Io: return Err(error(ErrorCode::IoError, shown + ": " + e.to_string()));
      case image::ImagePrepError::Kind::Message: break;
    }
    return Err(error(ErrorCode::ImageError, shown + ": " + e.to_string()));
  }
  FetchUpload u;
  u.outcome = FetchOutcomeV1::Ok;
  u.read_token = token_from_stat(*st);
  u.content_type = std::move(prepared->content_type);
  u.body = std::move(prepared->bytes);
  return u;
}

// What the PUT will say; nothing is sent before this is complete. Every
// look at the file happens on the blocking pool.
Result<FetchUpload, OperationError> decide_blocking(const FsFetchInputV1& in, const std::string& path,
                                                    const rt::CancellationToken& cancel) {
  auto st = stat_path(path);
  if (!st) return headers_only(FetchOutcomeV1::NotFound);
  if (!S_ISREG(st->st_mode)) return headers_only(FetchOutcomeV1::NotAFile);
  const auto unchanged = [&](const std::optional<ReadToken>& current) {
    return in.known_read_token && current && *current == *in.known_read_token;
  };
  auto token = token_from_stat(*st);
  if (unchanged(token)) return headers_only(FetchOutcomeV1::Unchanged, in.known_read_token);
  if (const auto* caps = std::get_if<FetchImageV1>(&in.encoding)) return prepare_image_upload(path, *caps, cancel);
  auto opened = open_identity_file(path);
  if (!opened) return Err(std::move(opened).error());
  // Swapped for something else since the stat above.
  if (!*opened) return headers_only(FetchOutcomeV1::NotAFile);
  // Another file swapped in for it is sent under its own token, never under
  // the one of the file looked at.
  if (!same_file(*st, (*opened)->opened)) {
    token = token_from_stat((*opened)->opened);
    if (unchanged(token)) return headers_only(FetchOutcomeV1::Unchanged, in.known_read_token);
  }
  return identity_upload(std::move(**opened), std::move(token));
}

asio::awaitable<Result<FetchUpload, OperationError>> decide(const FsFetchInputV1& in, const std::string& path,
                                                            const rt::CancellationToken& cancel) {
  if (std::holds_alternative<FetchUnsupportedV1>(in.encoding)) {
    co_return headers_only(FetchOutcomeV1::UnsupportedEncoding);
  }
  auto look = [in, path, cancel] { return decide_blocking(in, path, cancel); };
  auto decided = co_await rt::spawn_blocking(std::move(look));
  if (decided.is_panic()) co_return Err(ops::panicked(FsFetchOperation::name, decided.panic()));
  co_return std::move(decided).value();
}

std::string_view outcome_wire(FetchOutcomeV1 outcome) { return describe(w::tag<FetchOutcomeV1>).wire(outcome); }

}  // namespace

Result<std::optional<IdentityFile>, OperationError> open_identity_file(const std::string& path) {
  const std::string shown = path_text(path);
  auto failed_to_read = [&shown] { return "Failed to read " + shown; };
  auto fd = open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return Err(io_error(failed_to_read(), fd.error()));
  auto st = fstat_fd(fd->get());
  if (!st) return Err(io_error("Failed to stat " + shown, st.error()));
  if (!S_ISREG(st->st_mode)) return std::optional<IdentityFile>();
  // A file whose size says nothing of its content (a /proc file reports
  // none, a sysfs attribute 4096 whatever it holds) has no length to
  // declare: it is read to its end. Such a file may also wait for data that
  // never comes (a trace pipe, /proc/kmsg), which nothing could cancel: it
  // stays non-blocking, so that a read that would wait fails at once.
  const bool unsized_kind = size_is_placeholder(fd->get());
  if (!unsized_kind) {
    if (auto waiting = clear_nonblock(fd->get()); !waiting) return Err(io_error(failed_to_read(), waiting.error()));
  }
  std::array<char, SNIFF_HEAD_BYTES> head;
  auto n = read_full(fd->get(), head.data(), head.size());
  if (!n) return Err(io_error(failed_to_read(), n.error()));
  const ContentSniffV1 sniff = sniff_head(std::string_view(head.data(), *n));
  std::string content_type = sniff.mime_guess ? *sniff.mime_guess
                             : sniff.kind == ContentKindV1::Binary ? "application/octet-stream"
                                                                   : "text/plain";
  // A file that reports no size yet has content is read to its end too.
  std::optional<uint64_t> length = static_cast<uint64_t>(st->st_size);
  if ((st->st_size == 0 && *n > 0) || unsized_kind) length.reset();
  return std::optional<IdentityFile>(IdentityFile{std::move(*fd), length, std::move(content_type), *st});
}

namespace {

// The coroutine behind FsFetchOperation::run, internal: g++ 12 takes the frame
// of a coroutine with linkage for a type with linkage, and warns
// (-Wsubobject-linkage) about the lambdas and the types of the unnamed
// namespace kept in it.
asio::awaitable<Result<FsFetchResultV1, OperationError>> fetch_upload(FsFetchInputV1 in, ops::OperationContext ctx) {
  const std::string path = resolve_path(in.path, ctx.workdir, ctx.home);
  auto decided = co_await decide(in, path, ctx.cancel);
  if (!decided) co_return Err(std::move(decided).error());
  FetchUpload upload = std::move(decided).value();

  if (!ctx.gateway) co_return Err(error(ErrorCode::UploadError, "no gateway base URL on this transport"));
  auto url = transfer::build_transfer_url(*ctx.gateway, in.upload_url);
  if (!url) co_return Err(error(ErrorCode::UploadError, url.error().message()));
  auto headers = transfer::build_headers(in.upload_token, in.instance_id);
  if (!headers) co_return Err(error(ErrorCode::UploadError, headers.error().message()));

  http::Request req;
  req.method = "PUT";
  req.url = std::move(url).value();
  req.headers = std::move(headers).value();
  req.headers.push_back({"x-fs-outcome", std::string(outcome_wire(upload.outcome))});
  if (upload.content_type) req.headers.push_back({"Content-Type", *upload.content_type});
  if (upload.read_token) req.headers.push_back({"x-fs-read-token", upload.read_token->value});
  for (const auto& h : req.headers) {
    if (!transfer::is_valid_header_value(h.value)) {
      co_return Err(error(ErrorCode::UploadError, "invalid header value: failed to parse header value"));
    }
  }
  uint64_t bytes_sent = 0;
  // What a file without a length (a /proc file) turned out to hold.
  auto streamed = std::make_shared<uint64_t>(0);
  auto lost = std::make_shared<std::optional<rt::Panic>>();
  bool count_streamed = false;
  if (auto* bytes = std::get_if<std::string>(&upload.body)) {
    bytes_sent = bytes->size();
    req.body = std::move(*bytes);
  } else if (auto* file = std::get_if<FileBody>(&upload.body)) {
    // curl declares a length as Content-Length; without one the body goes
    // out chunked.
    bytes_sent = file->length.value_or(0);
    count_streamed = !file->length;
    req.body_stream = file_stream(std::move(*file), streamed, lost);
  }

  // Whichever ends first decides; the token no longer counts once the
  // response has begun.
  auto sending = http::Client::instance().open(std::move(req));
  auto race = rt::serialized(std::move(sending) || ctx.cancel.cancelled());
  auto raced = co_await std::move(race);
  if (raced.index() == 1) co_return Err(error(ErrorCode::Cancelled, "fs.fetch was cancelled mid-transfer"));
  auto& opened = std::get<0>(raced);
  if (!opened) {
    // The body's read that could not run is what failed the upload.
    if (*lost) co_return Err(ops::panicked(FsFetchOperation::name, **lost));
    co_return Err(error(ErrorCode::UploadError, "fetch upload failed: " + opened.error().message));
  }
  auto finished = co_await transfer::finish_upload(*opened, "fs.fetch");
  if (!finished) co_return Err(error(ErrorCode::UploadError, finished.error().message()));
  if (count_streamed) bytes_sent = *streamed;
  co_return FsFetchResultV1(FsFetchDeliveredV1{upload.outcome, bytes_sent, std::move(upload.read_token)});
}

}  // namespace

asio::awaitable<Result<FsFetchResultV1, OperationError>> FsFetchOperation::run(Input in, ops::OperationContext ctx) {
  return fetch_upload(std::move(in), std::move(ctx));
}

std::unique_ptr<ops::Operation> make_fs_fetch_operation() {
  return std::make_unique<ops::AsyncOperation<FsFetchOperation>>();
}

}  // namespace zorv::fs
