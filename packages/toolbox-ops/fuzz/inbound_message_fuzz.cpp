// Any gateway frame: decoding either fails with an error or yields a whole
// message, and the debug rendering of that message (which the session logs)
// copes with whatever the frame put into it.
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/inbound.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);

  auto decoded = zorv::protocol::decode_inbound(frame);
  if (decoded) {
    const std::string shown = zorv::protocol::debug_string(*decoded);
    (void)shown;
  } else {
    (void)decoded.error().text();
  }
  return 0;
}
