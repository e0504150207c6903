/*
 * Maps a try_send failure to its message; a value outside the enum reads as closed.
 */
#include "runtime/channel.hpp"

namespace zorv::rt {

std::string_view describe(TrySendError e) {
  switch (e) {
    case TrySendError::Full:
      return "no available capacity";
    case TrySendError::Closed:
      return "channel closed";
  }
  return "channel closed";
}

}  // namespace zorv::rt
