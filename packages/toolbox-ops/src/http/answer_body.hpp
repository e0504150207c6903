#pragma once
// The body of an answer that is only ever quoted in an error (a refused
// result, a refused download or upload): the gateway's origin may answer
// with anything, endless bodies included, so only its head is read and the
// rest is left on the wire for the caller to drop with the response.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace zorv::http {

// Enough for any error text a gateway writes for people to read.
inline constexpr size_t kQuotedBodyBytes = 4096;

struct BodyHead {
  std::string bytes{};             // at most kQuotedBodyBytes
  bool cut = false;                // more of the body followed
  std::optional<uint64_t> total{};  // the whole body's length, when known
};

// A Content-Length of visible ASCII holding a count; nothing otherwise.
std::optional<uint64_t> content_length(const std::vector<Header>& headers);

// Reads until kQuotedBodyBytes are in or the body ends; a body that cannot
// be read counts as empty. A cut body's length is its Content-Length, when
// the answer declared one.
asio::awaitable<BodyHead> read_body_head(StreamingResponse& response);

// The same cut applied to a body already in memory.
BodyHead body_head(std::string_view whole);

// The head as text (UTF-8, with replacement characters), followed when it
// was cut by a marker naming the whole length when it is known:
// "… [cut: 20971520 bytes in all]" or "… [cut: more than 4096 bytes]".
std::string quote_body(const BodyHead& head);

}  // namespace zorv::http
