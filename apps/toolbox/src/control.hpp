#pragma once
// The control channel: the desktop parent drives the program with JSON lines
// on standard input (commands) and reads its state as JSON lines on standard
// output (events).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "json/reader.hpp"
#include "protocol/version.hpp"
#include "runtime/channel.hpp"
#include "stream_writer.hpp"
#include "url/url.hpp"
#include "util/result.hpp"

namespace zorv::toolbox::control {

inline constexpr std::string_view kLogTarget = "zorv_toolbox::control";

// The bound of the queue from the reader to the supervisor: when the
// supervisor stops taking commands, the reader stops reading.
inline constexpr std::size_t COMMAND_CHANNEL_CAPACITY = 16;
inline constexpr std::uint32_t CONTROL_PROTOCOL_VERSION = 1;
// The longest control line taken. A command is a URL and a token; a parent
// that writes on without a line feed would otherwise have the program hold
// all of it.
inline constexpr std::size_t MAX_CONTROL_LINE_BYTES = std::size_t{1} << 20;

// ---------------------------------------------------------------- commands

// Why the parent asks for an immediate reconnect.
enum class KickReason { Resume, NetworkOnline, Manual, Unknown };
// Why the parent asks the supervisor to stop connecting.
enum class ParkReason { Suspend, Unknown };

// "Resume", "NetworkOnline", ...: how log records show them.
std::string log_name(KickReason r);
std::string log_name(ParkReason r);

// Only a decoded line holds the real gateway URL; a default-constructed
// SetConfig holds "about:blank".
Url unset_gateway_url();

// "config.set"
struct SetConfig {
  Url gateway_url = unset_gateway_url();  // any absolute URL; the scheme is judged by its user
  std::string token;                      // may be empty
};

// "kick"
struct Kick {
  KickReason reason = KickReason::Unknown;
};

// "park"
struct Park {
  ParkReason reason = ParkReason::Unknown;
};

// Any other "type": decoded so that it can be told apart from a malformed
// line, never handed on.
struct Unknown {};

struct ControlCommand : std::variant<SetConfig, Kick, Park, Unknown> {
  using Base = std::variant<SetConfig, Kick, Park, Unknown>;
  using Base::Base;
  ControlCommand() : Base(Unknown{}) {}
};

// One line, untrimmed: a JSON object, JSON white space around it allowed.
// Errors carry the decoder's text, e.g. "missing field `reason`".
Result<ControlCommand, json::Error> decode_command(std::string_view line);

// Standard input turned into commands. Pure: the reader thread feeds it what
// read(2) returned and asks for the next command; lines it skips and the end
// of input are logged here.
class CommandInput {
 public:
  struct Next {
    enum class Kind {
      Command,    // `command` holds a SetConfig, Kick or Park
      NeedInput,  // call feed(), finish() or fail()
      Ended,      // the input is over (logged); every later call says so too
    };
    Kind kind = Kind::NeedInput;
    ControlCommand command;
  };

  void feed(std::string_view bytes);
  // End of input: a last line without a line feed still counts.
  void finish();
  // A read that failed: lines already complete are still delivered.
  void fail(std::string error);

  Next next();

 private:
  Next end();

  std::string buffer_;
  std::size_t pos_ = 0;      // start of the first line not yet taken
  std::size_t scanned_ = 0;  // no line feed in [pos_, scanned_)
  bool eof_ = false;
  bool ended_ = false;
  bool skipping_ = false;  // dropping the rest of a line that grew too long
  std::string error_;  // non-empty after fail()
};

// Starts the reader of `fd` (standard input) on a thread of its own and
// returns the receiving end of its queue. It hands on SetConfig, Kick and
// Park in input order; once the input has ended, a read failed or a line was
// not UTF-8, the queued commands can still be taken and then the channel
// reports closed. The reader also ends, silently, when the receiver is gone.
rt::Receiver<ControlCommand> spawn_command_reader(int fd = STDIN_FILENO);

// ---------------------------------------------------------------- events

// Why the supervisor is parked.
enum class ParkCause { AuthFailed, Displaced, Unsupported, Suspended };

std::string log_name(ParkCause c);

// "hello"
struct Hello {
  std::string version = std::string(TOOLBOX_VERSION);
  std::uint32_t control_protocol = CONTROL_PROTOCOL_VERSION;
};
// "state.connecting"
struct Connecting {};
// "state.registered"
struct Registered {};
// "state.disconnected"
struct Disconnected {
  std::string reason;
};
// "state.parked"
struct Parked {
  ParkCause cause = ParkCause::Suspended;
};

struct ControlEvent : std::variant<Hello, Connecting, Registered, Disconnected, Parked> {
  using Base = std::variant<Hello, Connecting, Registered, Disconnected, Parked>;
  using Base::Base;
};

// Compact JSON, "type" first, then the fields in the order above; no line
// feed. Never fails: a string that is not UTF-8 shows U+FFFD for each
// invalid sequence.
std::string event_text(const ControlEvent& event);

// What standard output's writer is made with: an event it could not write
// is logged ("Failed to write control event error={}") and lost; later
// events are still tried.
StreamWriter::Options event_stream_options();

// Hands the event and a line feed to `out` (standard output's writer),
// without waiting for the parent to read: events it has not taken yet wait
// in order. SIGPIPE must be ignored, or a parent that closed its end would
// kill the process.
void emit_event(const ControlEvent& event, StreamWriter& out);

}  // namespace zorv::toolbox::control
