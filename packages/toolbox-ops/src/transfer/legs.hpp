#pragma once
// What every leg (one HTTP request to the gateway for one side of a
// transfer) shares: its URL, its headers, the download cap and the guard for
// file names that arrive from the gateway.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "transfer/error.hpp"
#include "url/url.hpp"
#include "util/result.hpp"

namespace zorv::transfer {

// The leg's absolute URL: `base` (the gateway's HTTP origin) with its path
// replaced by `path`, which must be a plain absolute path. Anything that
// could name another host (a scheme, an authority, "//host"), a query, or a
// text that is no URI reference at all is refused with InvalidUrl; a
// fragment is dropped.
Result<std::string, TransferError> build_transfer_url(const Url& base, std::string_view path);

// `Authorization: Bearer {token}` then `fly-force-instance-id: {instance_id}`.
// A control byte other than tab in either value gives InvalidHeader.
Result<std::vector<http::Header>, TransferError> build_headers(std::string_view token, std::string_view instance_id);

// True when `value` may be sent as a header value: no byte below 0x20 but
// the tab, and no 0x7F.
bool is_valid_header_value(std::string_view value);

// ZORV_TOOLBOX_MAX_DOWNLOAD_BYTES when it holds a positive decimal number
// (one leading "+" allowed), else 1 GiB. Read on every call.
uint64_t max_download_bytes();

// A decimal count as caps and declared lengths are written: one optional
// leading "+", then digits only, at most 18446744073709551615.
std::optional<uint64_t> parse_count(std::string_view v);
inline constexpr uint64_t kDefaultMaxDownloadBytes = 1ull << 30;

// The last "/"- or "\"-separated piece of `name`, or "file" when that piece
// is empty, "." or "..".
std::string_view safe_basename(std::string_view name);

}  // namespace zorv::transfer
