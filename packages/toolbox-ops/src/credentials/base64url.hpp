#pragma once
// The URL-safe base64 alphabet ("-" and "_"), unpadded, decoded strictly:
// tokens are compared and cached by their exact text, so an input that
// another decoder would quietly repair (padding, stray bits) counts as
// not decodable here.
#include <optional>
#include <string>
#include <string_view>

namespace zorv::credentials {

// The decoded bytes, or nothing when `in` holds a byte outside the
// alphabet ("=" included), has a length of 1 modulo 4, or ends in a
// character whose unused low bits are not zero.
std::optional<std::string> decode_base64url(std::string_view in);

}  // namespace zorv::credentials
