/*
 * Reads the parent's control commands, one JSON object per line, and writes control events back as
 * JSON lines. The `describe` functions give the wire schema of each command, reason and event.
 * `CommandInput` turns raw bytes into commands: it skips blank, overlong, unparsable and unknown
 * lines, and ends the input on a read error, on end of input or on bytes that are not UTF-8.
 * `spawn_command_reader` runs that loop on a detached thread over a file descriptor and feeds a
 * bounded channel. When the channel is full, the thread blocks on its own `io_context` until the
 * receiver takes an item.
 */
#include "control.hpp"

#include <cerrno>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "log/log.hpp"
#include "runtime/wait_list.hpp"
#include "text/text.hpp"
#include "wire/wire.hpp"

// A URL travels as its text. Only the control channel decodes one so far;
// should another message carry a URL, this belongs beside Url itself.
template <>
struct zorv::wire::Codec<zorv::Url> {
  // A value that is not a string is a type error. A string that `Url::parse` rejects fails with
  // the parser's own message, placed at the end of the node.
  static bool decode(Node c, Url& out, Ctx& ctx) {
    if (!c.is_string()) return ctx.invalid_type(c, "a string representing an URL");
    auto url = Url::parse(c.string());
    if (!url) return ctx.fail(url.error(), c.end());
    out = std::move(*url);
    return true;
  }
  // Encoding, writing and the debug form all use `href()`, so a decoded URL writes back as its
  // normalised text.
  static nlohmann::json encode(const Url& v) { return v.href(); }
  static void write(json::OrderedWriter& w, const Url& v) { w.value(v.href()); }
  static nlohmann::json schema(SchemaGen&) { return {{"type", "string"}, {"format", "uri"}}; }
  static void debug(std::string& out, const Url& v) { debug_str(out, v.href()); }
};

namespace zorv::toolbox::control {

namespace w = wire;

// Each value pairs a wire name with a debug name. `.other` makes any unlisted reason string decode
// as `Unknown` instead of failing.
const w::StringEnum<KickReason>& describe(w::tag_t<KickReason>) {
  static const auto d = w::StringEnum<KickReason>("KickReason")
                            .value(KickReason::Resume, "resume", "Resume")
                            .value(KickReason::NetworkOnline, "network_online", "NetworkOnline")
                            .value(KickReason::Manual, "manual", "Manual")
                            .other(KickReason::Unknown, "Unknown");
  return d;
}

const w::StringEnum<ParkReason>& describe(w::tag_t<ParkReason>) {
  static const auto d = w::StringEnum<ParkReason>("ParkReason")
                            .value(ParkReason::Suspend, "suspend", "Suspend")
                            .other(ParkReason::Unknown, "Unknown");
  return d;
}

// There is no `.other` case here, so only these four names decode.
const w::StringEnum<ParkCause>& describe(w::tag_t<ParkCause>) {
  static const auto d = w::StringEnum<ParkCause>("ParkCause")
                            .value(ParkCause::AuthFailed, "auth_failed", "AuthFailed")
                            .value(ParkCause::Displaced, "displaced", "Displaced")
                            .value(ParkCause::Unsupported, "unsupported", "Unsupported")
                            .value(ParkCause::Suspended, "suspended", "Suspended");
  return d;
}

namespace {

// A reason is a bare text; the single-key map that the enum decoder also
// takes is not a reason.
template <class E>
bool decode_reason(w::Node c, E& out, w::Ctx& ctx) {
  // The string check comes first, so the single-key map form never reaches the enum decoder.
  if (!c.is_string()) return ctx.invalid_type(c, "variant identifier");
  return w::Codec<E>::decode(c, out, ctx);
}

}  // namespace

const w::Record<SetConfig>& describe(w::tag_t<SetConfig>) {
  // The record is marked secret because it carries the bearer token.
  static const auto d = w::Record<SetConfig>("SetConfig")
                            .field(&SetConfig::gateway_url, "gateway_url", w::required)
                            .field(&SetConfig::token, "token", w::required)
                            .secret();
  return d;
}

const w::Record<Kick>& describe(w::tag_t<Kick>) {
  // `decode_with` replaces the default decoder for `reason` with `decode_reason`, so only the bare
  // string form is accepted.
  static const auto d = w::Record<Kick>("Kick")
                            .field(&Kick::reason, "reason", w::required)
                            .decode_with<KickReason>(&Kick::reason, decode_reason<KickReason>);
  return d;
}

const w::Record<Park>& describe(w::tag_t<Park>) {
  static const auto d = w::Record<Park>("Park")
                            .field(&Park::reason, "reason", w::required)
                            .decode_with<ParkReason>(&Park::reason, decode_reason<ParkReason>);
  return d;
}

const w::Union<ControlCommand>& describe(w::tag_t<ControlCommand>) {
  // The alternative is chosen by the `type` key. A `type` not listed here decodes as `Unknown`,
  // which `next` logs and skips instead of treating as a parse failure.
  static const auto d = w::Union<ControlCommand>("ControlCommand", "type")
                            .alt<SetConfig>("config.set", "SetConfig")
                            .alt<Kick>("kick", "Kick")
                            .alt<Park>("park", "Park")
                            .other<Unknown>("Unknown");
  return d;
}

const w::Record<Hello>& describe(w::tag_t<Hello>) {
  static const auto d = w::Record<Hello>("Hello")
                            .field(&Hello::version, "version", w::required)
                            .field(&Hello::control_protocol, "control_protocol", w::required);
  return d;
}

const w::Record<Disconnected>& describe(w::tag_t<Disconnected>) {
  static const auto d =
      w::Record<Disconnected>("Disconnected").field(&Disconnected::reason, "reason", w::required);
  return d;
}

const w::Record<Parked>& describe(w::tag_t<Parked>) {
  static const auto d = w::Record<Parked>("Parked").field(&Parked::cause, "cause", w::required);
  return d;
}

const w::Union<ControlEvent>& describe(w::tag_t<ControlEvent>) {
  // Unit alternatives carry nothing but their `type` tag.
  static const auto d = w::Union<ControlEvent>("ControlEvent", "type")
                            .alt<Hello>("hello", "Hello")
                            .unit<Connecting>("state.connecting", "Connecting")
                            .unit<Registered>("state.registered", "Registered")
                            .alt<Disconnected>("state.disconnected", "Disconnected")
                            .alt<Parked>("state.parked", "Parked");
  return d;
}

std::string log_name(KickReason r) { return w::debug_string(r); }
std::string log_name(ParkReason r) { return w::debug_string(r); }
std::string log_name(ParkCause c) { return w::debug_string(c); }

Url unset_gateway_url() {
  // The URL is parsed once, on first use, and returned by value. The dereference relies on
  // "about:blank" always parsing.
  static const Url blank = *Url::parse("about:blank");
  return blank;
}

// ---------------------------------------------------------------- decoding

Result<ControlCommand, json::Error> decode_command(std::string_view line) {
  json::Reader reader(line);
  auto content = reader.value();
  if (!content) return Err(std::move(content).error());
  // The tagged-sequence form that the union decoder also knows is not a
  // command: a command is an object.
  if (content->is_array()) {
    // The error points one column past the opening bracket, where the sequence's first element
    // would start.
    json::Pos after_bracket = content->start;
    after_bracket.column += 1;
    return Err(json::Error{"invalid type: sequence, expected " + describe(w::tag<ControlCommand>).expecting(),
                           after_bracket});
  }
  auto command = w::decode_content<ControlCommand>(*content, w::Flavour::Buffered);
  if (!command) return command;
  // `reader.end()` fails when anything other than trailing whitespace follows the value. This
  // makes `{"type":"kick",...} x` an error and not a command.
  auto end = reader.end();
  if (!end) return Err(std::move(end).error());
  return command;
}

namespace {

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `s` must be valid UTF-8.
bool is_blank(std::string_view s) {
  // This walks the UTF-8 sequences by their lead byte and does no validation, so `next` checks
  // validity before calling it. Example: C2 A0 gives a lead value of 0x02, then (0x02 << 6) | 0x20
  // = 0xA0, which is NO-BREAK SPACE, so the text counts as blank.
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t c;
    size_t n;
    if (b < 0x80) {
      c = b;
      n = 1;
    } else if (b < 0xE0) {
      c = b & 0x1F;
      n = 2;
    } else if (b < 0xF0) {
      c = b & 0x0F;
      n = 3;
    } else {
      c = b & 0x07;
      n = 4;
    }
    // Each continuation byte adds its low six bits.
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (!is_white_space(c)) return false;
    i += n;
  }
  return true;
}

void log_too_long() {
  ZORV_LOG(log::Level::Warn, kLogTarget,
           "Failed to parse control command error=line longer than " + std::to_string(MAX_CONTROL_LINE_BYTES) +
               " bytes");
}

}  // namespace

void CommandInput::feed(std::string_view bytes) { buffer_.append(bytes); }

void CommandInput::finish() { eof_ = true; }

void CommandInput::fail(std::string error) {
  // An empty message becomes "read error" because `next` treats a non-empty `error_` as the sign
  // of a failed read.
  error_ = error.empty() ? std::string("read error") : std::move(error);
}

CommandInput::Next CommandInput::end() {
  // Freeing the buffer releases memory held by the ended input. `ended_` makes every later `next`
  // return `Ended`.
  ended_ = true;
  buffer_.clear();
  buffer_.shrink_to_fit();
  pos_ = scanned_ = 0;
  return Next{Next::Kind::Ended, {}};
}

CommandInput::Next CommandInput::next() {
  using Kind = Next::Kind;
  while (!ended_) {
    // After an overlong partial line, bytes are dropped up to and including the next line feed. If
    // no line feed has arrived yet, everything is dropped and skipping goes on with the next feed.
    if (skipping_) {
      const size_t cut = buffer_.find('\n');
      skipping_ = cut == std::string::npos;
      buffer_.erase(0, skipping_ ? buffer_.size() : cut + 1);
      pos_ = scanned_ = 0;
    }
    std::string_view line;
    // `pos_` is where the unconsumed text starts, and `scanned_` is how far the search for a line
    // feed has already looked. Lines are taken in place and the buffer is only compacted when
    // input runs out, so no byte is searched twice.
    const size_t nl = buffer_.find('\n', scanned_);
    if (nl != std::string::npos) {
      line = std::string_view(buffer_).substr(pos_, nl - pos_);
      // A CR before the LF is removed, so CRLF input yields the same lines as LF input.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos_ = scanned_ = nl + 1;
    } else if (!error_.empty()) {
      ZORV_LOG(log::Level::Warn, kLogTarget, "Control channel read error \u2014 treating as EOF: " + error_);
      return end();
    } else if (eof_ && pos_ < buffer_.size()) {
      // The last line, without a line feed, is taken as it is.
      line = std::string_view(buffer_).substr(pos_);
      pos_ = scanned_ = buffer_.size();
    } else if (eof_) {
      ZORV_LOG(log::Level::Info, kLogTarget, "Control channel closed (stdin EOF) \u2014 parent exited");
      return end();
    } else {
      // Compaction moves the partial line to the front before more bytes are appended.
      buffer_.erase(0, pos_);
      pos_ = 0;
      // A partial line that already exceeds the limit is dropped without waiting for its end. This
      // bounds the buffer at about the limit plus one read.
      if (buffer_.size() > MAX_CONTROL_LINE_BYTES) {
        log_too_long();
        buffer_.clear();
        skipping_ = true;
      }
      scanned_ = buffer_.size();
      return Next{Kind::NeedInput, {}};
    }

    // A complete line that arrived within a single feed can still exceed the limit. It is logged
    // the same way and skipped.
    if (line.size() > MAX_CONTROL_LINE_BYTES) {
      log_too_long();
      continue;
    }

    // Bytes that are not text end the input, as a failed read does: the
    // parent is no longer speaking the protocol.
    if (!text::is_valid_utf8(line)) {
      ZORV_LOG(log::Level::Warn, kLogTarget,
               "Control channel read error \u2014 treating as EOF: stream did not contain valid UTF-8");
      return end();
    }
    // Whitespace-only lines, including Unicode spaces, are ignored silently.
    if (is_blank(line)) continue;
    auto command = decode_command(line);
    if (!command) {
      ZORV_LOG(log::Level::Warn, kLogTarget, "Failed to parse control command error=" + command.error().text());
      continue;
    }
    if (std::holds_alternative<Unknown>(*command)) {
      ZORV_LOG(log::Level::Warn, kLogTarget, "Ignoring unknown control command");
      continue;
    }
    return Next{Kind::Command, std::move(*command)};
  }
  return Next{Kind::Ended, {}};
}

// ---------------------------------------------------------------- the reader

namespace {

constexpr size_t kReadBufferSize = 8192;

// Waits on the reader's own thread until the queue has room. False when the
// receiver is gone.
bool send_waiting(boost::asio::io_context& io, const rt::Sender<ControlCommand>& tx, ControlCommand command) {
  bool sent = false;
  // The send runs on the private context. The completion stores whether it succeeded, and it
  // counts as a failure when the send threw or reported `false`.
  boost::asio::co_spawn(io, tx.send(std::move(command)), [&sent](std::exception_ptr e, bool ok) {
    sent = !e && ok;
  });
  // `restart` is required because the previous `run` returned once it ran out of work, which
  // leaves the context stopped.
  io.restart();
  // `run` blocks this thread until the send completes, whether at once or after the receiver makes
  // room and posts the wake-up.
  io.run();
  return sent;
}

void read_commands(int fd, rt::Sender<ControlCommand> sender) {
  {
    // A send that has to wait parks on this context, which the receiver's
    // thread then posts the wake-up to.
    boost::asio::io_context io;
    {
      const rt::Sender<ControlCommand> tx(std::move(sender));
      CommandInput input;
      std::string buf(kReadBufferSize, '\0');
      for (bool running = true; running;) {
        auto next = input.next();
        switch (next.kind) {
          case CommandInput::Next::Kind::Command:
            // The loop stops when the receiver is gone. Commands still unread in `input` are then
            // discarded.
            running = send_waiting(io, tx, std::move(next.command));
            break;
          case CommandInput::Next::Kind::NeedInput: {
            // A read interrupted by a signal changes nothing, so the next `next` asks for input
            // again and the read is retried.
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n > 0) {
              input.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
            } else if (n == 0) {
              // A zero-byte read is end of input. Any remaining unterminated line is still
              // returned before `Ended`.
              input.finish();
            } else if (errno != EINTR) {
              input.fail(text::os_error(errno));
            }
            break;
          }
          case CommandInput::Next::Kind::Ended:
            running = false;
            break;
        }
      }
      // Dropping the sender here closes the channel behind what is queued.
    }
    // A receiver that has just woken a send here may still be inside its
    // post() to `io`: destroying `io` waits for it (ContextGate).
  }
}

}  // namespace

rt::Receiver<ControlCommand> spawn_command_reader(int fd) {
  // The channel is bounded by `COMMAND_CHANNEL_CAPACITY`. A parent writing faster than commands
  // are taken therefore blocks the reader thread, and the reader stops draining the file
  // descriptor.
  auto [tx, rx] = rt::make_channel<ControlCommand>(COMMAND_CHANNEL_CAPACITY);
  // The thread is detached and only reads `fd`, so the caller keeps ownership of the descriptor.
  // The thread ends when the input ends or the receiver is dropped.
  std::thread(read_commands, fd, std::move(tx)).detach();
  return std::move(rx);
}

// ---------------------------------------------------------------- events

std::string event_text(const ControlEvent& event) {
  // A reason quotes what a server or proxy sent; an invalid sequence in it is
  // shown as U+FFFD (never taking in the ASCII JSON around it), so the event
  // is written.
  return text::lossy_utf8_owned(w::write_ordered(event));
}

StreamWriter::Options event_stream_options() {
  StreamWriter::Options options;
  // A failed write is only logged: a parent that cannot take events does not stop the program.
  options.on_failure = [](const std::string& error) {
    ZORV_LOG(log::Level::Warn, kLogTarget, "Failed to write control event error=" + error);
  };
  return options;
}

void emit_event(const ControlEvent& event, StreamWriter& out) {
  std::string line = event_text(event);
  // The line feed frames each event as one line, the same framing the commands use in the other
  // direction.
  line += '\n';
  out.write(std::move(line));
}

}  // namespace zorv::toolbox::control
