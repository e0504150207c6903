// Any gateway frame: decoding either fails with an error or yields a whole
// message, and the debug rendering of that message (which the session logs)
// copes with whatever the frame put into it. The session's decoding, which
// builds only what a decoder reads (an operation's input straight from its
// text), comes to what building every node first comes to: the same error,
// or the same message.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/inbound.hpp"
#include "wire/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);

  auto decoded = zorv::protocol::decode_inbound(frame);
  auto built = zorv::wire::decode_text<zorv::protocol::InboundMessage>(frame, zorv::wire::Flavour::Buffered);
  if (decoded.ok() != built.ok()) std::abort();
  if (decoded) {
    const std::string shown = zorv::protocol::debug_string(*decoded);
    if (shown != zorv::protocol::debug_string(*built)) std::abort();
    if (const auto* exec = std::get_if<zorv::protocol::OperationExecute>(&*decoded)) {
      if (exec->input.dump() != std::get<zorv::protocol::OperationExecute>(*built).input.dump()) std::abort();
    }
  } else if (decoded.error().text() != built.error().text()) {
    std::abort();
  }
  return 0;
}
