#pragma once
#include <string_view>

namespace zorv {

// The build's version text: `--version`, the control channel's hello and the
// gateway registration all show it.
inline constexpr std::string_view TOOLBOX_VERSION = "0.3.3179+5cb2972";

}  // namespace zorv
