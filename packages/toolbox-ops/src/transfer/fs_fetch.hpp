#pragma once
// fs.fetch: uploads one file, or an image prepared to fit the caller's caps,
// to a leg of a gateway transfer pipe with a single PUT. The domain outcome
// (delivered, unchanged, not found, ...) rides that PUT's x-fs-outcome
// header; only "ok" carries a body. The result echoes what was sent.
#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fs/foundations.hpp"
#include "operations/operation.hpp"
#include "util/fd.hpp"

namespace zorv::fs {

struct FetchIdentityV1 {};
struct FetchImageV1 {
  uint32_t max_dimension_px = 0;
  uint64_t max_bytes = 0;
};
const wire::Record<FetchImageV1>& describe(wire::tag_t<FetchImageV1>);
// Any other "kind": decodes, and is answered with unsupported_encoding.
struct FetchUnsupportedV1 {};

struct FetchEncodingV1 : std::variant<FetchIdentityV1, FetchImageV1, FetchUnsupportedV1> {
  using Base = std::variant<FetchIdentityV1, FetchImageV1, FetchUnsupportedV1>;
  using Base::Base;
  FetchEncodingV1() : Base(FetchIdentityV1{}) {}
};
const wire::Union<FetchEncodingV1>& describe(wire::tag_t<FetchEncodingV1>);

struct FsFetchInputV1 {
  std::string path;
  FetchEncodingV1 encoding;
  std::string upload_url;
  std::string upload_token;
  std::string instance_id;
  std::optional<ReadToken> known_read_token;
};
const wire::Record<FsFetchInputV1>& describe(wire::tag_t<FsFetchInputV1>);

enum class FetchOutcomeV1 { Ok, Unchanged, NotFound, NotAFile, TooLarge, UnsupportedEncoding };
const wire::StringEnum<FetchOutcomeV1>& describe(wire::tag_t<FetchOutcomeV1>);

struct FsFetchDeliveredV1 {
  FetchOutcomeV1 outcome = FetchOutcomeV1::Ok;
  uint64_t bytes_sent = 0;
  std::optional<ReadToken> read_token;
};
const wire::Record<FsFetchDeliveredV1>& describe(wire::tag_t<FsFetchDeliveredV1>);

struct FsFetchResultV1 : std::variant<FsFetchDeliveredV1> {
  using Base = std::variant<FsFetchDeliveredV1>;
  using Base::Base;
  FsFetchResultV1() : Base(FsFetchDeliveredV1{}) {}
};
const wire::Union<FsFetchResultV1>& describe(wire::tag_t<FsFetchResultV1>);

// Files above this are refused as too_large by an image fetch (100 MiB).
inline constexpr uint64_t kMaxFetchImageBytes = 104857600;

// The file behind an identity fetch, opened: its descriptor, its length as
// that descriptor shows it, and the content type the upload declares (the
// sniffed type of its head; otherwise "application/octet-stream" for binary
// content, "text/plain" for text).
struct IdentityFile {
  Fd fd;
  // The size the file reports; none when that says nothing of its content
  // (a /proc file reports 0, a sysfs attribute 4096), and the file is then
  // read to its end.
  std::optional<uint64_t> length;
  std::string content_type;
  // The file as its descriptor showed it when opened: the file whose bytes
  // are sent, which may not be the one a look at the path found.
  struct stat opened {};
};

// Opens the file at `path` (already resolved) for an identity fetch without
// waiting on whatever stands there now: a FIFO or a device swapped in after
// the type was checked by path does not hold the open, and the type is
// checked again on the descriptor. Nothing when that is not a regular file.
// The descriptor then reads as usual, except on the kernel's own file
// systems, where a read that would wait for data fails at once (EAGAIN).
// Failures are fs.fetch's io_errors ("Failed to read {path}: {error}",
// "Failed to stat {path}: {error}"). Blocking: run it on the blocking pool.
Result<std::optional<IdentityFile>, ops::OperationError> open_identity_file(const std::string& path);

struct FsFetchOperation {
  static constexpr std::string_view name = "fs.fetch";
  static constexpr uint32_t version = 1;
  static constexpr bool needs_gateway_http = true;
  using Input = FsFetchInputV1;
  using Output = FsFetchResultV1;
  static boost::asio::awaitable<Result<Output, ops::OperationError>> run(Input in, ops::OperationContext ctx);
};

std::unique_ptr<ops::Operation> make_fs_fetch_operation();

}  // namespace zorv::fs
