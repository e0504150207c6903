#include "http/answer_body.hpp"

#include "text/text.hpp"
#include "transfer/legs.hpp"

namespace zorv::http {

std::optional<uint64_t> content_length(const std::vector<Header>& headers) {
  const auto v = find_header(headers, "content-length");
  if (!v) return std::nullopt;
  for (char c : *v) {
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  }
  return transfer::parse_count(*v);
}

asio::awaitable<BodyHead> read_body_head(StreamingResponse& response) {
  BodyHead head;
  while (head.bytes.size() < kQuotedBodyBytes) {
    auto chunk = co_await response.next();
    if (!chunk) co_return BodyHead{};
    if (!*chunk) {
      head.total = head.bytes.size();
      co_return head;
    }
    head.bytes += **chunk;
  }
  // The chunk that filled the head may have brought more than it holds.
  if (head.bytes.size() > kQuotedBodyBytes) {
    head.cut = true;
    head.total = content_length(response.headers);
    head.bytes.resize(kQuotedBodyBytes);
    co_return head;
  }
  // Exactly full: whether anything follows is the next read's news, and
  // all it can add is one more chunk.
  auto more = co_await response.next();
  if (more && !*more) {
    head.total = head.bytes.size();
  } else {
    head.cut = true;
    head.total = content_length(response.headers);
  }
  co_return head;
}

BodyHead body_head(std::string_view whole) {
  if (whole.size() <= kQuotedBodyBytes) return BodyHead{std::string(whole), false, whole.size()};
  return BodyHead{std::string(whole.substr(0, kQuotedBodyBytes)), true, whole.size()};
}

std::string quote_body(const BodyHead& head) {
  std::string text = text::lossy_utf8(head.bytes);
  if (!head.cut) return text;
  if (head.total) return text + "\u2026 [cut: " + std::to_string(*head.total) + " bytes in all]";
  return text + "\u2026 [cut: more than " + std::to_string(kQuotedBodyBytes) + " bytes]";
}

}  // namespace zorv::http
