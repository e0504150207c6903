#include "control.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "log_capture.hpp"

namespace zorv::toolbox::control {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A command as one comparable line.
std::string show(const ControlCommand& c) {
  if (auto* s = std::get_if<SetConfig>(&c)) return "SetConfig " + s->gateway_url.href() + " token=" + s->token;
  if (auto* k = std::get_if<Kick>(&c)) return "Kick " + log_name(k->reason);
  if (auto* p = std::get_if<Park>(&c)) return "Park " + log_name(p->reason);
  return "Unknown";
}

// Records of the control target only.
class LogCapture : public test_support::LogCapture {
 public:
  LogCapture() : test_support::LogCapture(kLogTarget) {}
};

// ---------------------------------------------------------------- decoding

struct DecodeCase {
  const char* line;
  const char* expected;  // show() of the command
};

TEST(ControlDecode, AcceptsEachCommandInAnyKeyOrder) {
  const DecodeCase cases[] = {
      {R"({"type":"config.set","gateway_url":"wss://gw.example/ws/tools","token":"t0k"})",
       "SetConfig wss://gw.example/ws/tools token=t0k"},
      // Parsed, not just checked: the stored URL is the normalised one. No
      // scheme check here, and the empty token is a token.
      {R"({"token":"","gateway_url":"HTTP://Gw.Example:80","type":"config.set"})",
       "SetConfig http://gw.example/ token="},
      {R"({"gateway_url":"ws://h:8000/ws","type":"config.set","token":"a","extra":[1,{}]})",
       "SetConfig ws://h:8000/ws token=a"},
      {R"({"type":"kick","reason":"resume"})", "Kick Resume"},
      {R"({"reason":"network_online","type":"kick"})", "Kick NetworkOnline"},
      {R"({"type":"kick","reason":"manual"})", "Kick Manual"},
      {R"({"type":"kick","reason":"Resume"})", "Kick Unknown"},
      {R"({"type":"kick","reason":""})", "Kick Unknown"},
      {R"({"type":"park","reason":"suspend","why":"lid closed"})", "Park Suspend"},
      {R"({"type":"park","reason":"hibernate"})", "Park Unknown"},
      // Only JSON white space may surround the object.
      {" \t{\"type\":\"kick\",\"reason\":\"resume\"}\r\n \t\r", "Kick Resume"},
      // Tags are compared exactly; the reader drops these.
      {R"({"type":"Kick","reason":"resume"})", "Unknown"},
      {R"({"type":"shutdown"})", "Unknown"},
      {R"({"type":""})", "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = decode_command(c.line);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(show(*r), c.expected);
  }
}

TEST(ControlDecode, ErrorTexts) {
  // Positions on syntax errors and on the search for the tag; the fields of a
  // variant are decoded from the buffered rest of the object and carry none.
  const DecodeCase cases[] = {
      {R"({"type":"kick"})", "missing field `reason`"},
      {R"({"type":"config.set","gateway_url":"ws://h/"})", "missing field `token`"},
      {R"({"type":"config.set","token":"t"})", "missing field `gateway_url`"},
      {R"({"reason":"resume"})", "missing field `type` at line 1 column 19"},
      {R"({})", "missing field `type` at line 1 column 2"},
      {R"({"type":"kick","type":"kick","reason":"resume"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"kick","reason":"resume","type":"nope"})", "duplicate field `type` at line 1 column 39"},
      {R"({"type":"kick","reason":"resume","reason":"manual"})", "duplicate field `reason`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":null,"reason":"resume"})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum ControlCommand at line 1 column 1"},
      {R"("kick")",
       "invalid type: string \"kick\", expected internally tagged enum ControlCommand at line 1 column 6"},
      {R"(null)", "invalid type: null, expected internally tagged enum ControlCommand at line 1 column 4"},
      {R"(["kick","resume"])", "invalid type: sequence, expected internally tagged enum ControlCommand at line 1 column 1"},
      {R"({"type":"kick","reason":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"park","reason":{"suspend":null}})", "invalid type: map, expected variant identifier"},
      {R"({"type":"config.set","gateway_url":"ws://h/","token":7})", "invalid type: integer `7`, expected a string"},
      {R"({"type":"config.set","gateway_url":null,"token":""})",
       "invalid type: null, expected a string representing an URL"},
      {R"({"type":"config.set","gateway_url":["ws://h/"],"token":""})",
       "invalid type: sequence, expected a string representing an URL"},
      // The URL parser's own words.
      {R"({"type":"config.set","gateway_url":"gateway","token":""})", "relative URL without a base"},
      {R"({"type":"config.set","gateway_url":"ws://h:99999/","token":""})", "invalid port number"},
      {R"({"type":"kick","reason":"resume"}{"type":"kick","reason":"resume"})", "trailing characters at line 1 column 34"},
      {R"({"type":"kick","reason":"resume"} x)", "trailing characters at line 1 column 35"},
      // A type error inside the object wins over what follows it.
      {R"({"type":"kick","reason":1} x)", "invalid type: integer `1`, expected variant identifier"},
      {"\xC2\xA0{\"type\":\"kick\",\"reason\":\"resume\"}", "expected value at line 1 column 1"},
      {R"({"type":"kick","reason":"resume")", "EOF while parsing an object at line 1 column 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = decode_command(c.line);
    ASSERT_FALSE(r) << show(*r);
    EXPECT_EQ(r.error().text(), c.expected);
  }
}

TEST(ControlDecode, LogNames) {
  EXPECT_EQ(log_name(KickReason::Resume), "Resume");
  EXPECT_EQ(log_name(KickReason::NetworkOnline), "NetworkOnline");
  EXPECT_EQ(log_name(KickReason::Manual), "Manual");
  EXPECT_EQ(log_name(KickReason::Unknown), "Unknown");
  EXPECT_EQ(log_name(ParkReason::Suspend), "Suspend");
  EXPECT_EQ(log_name(ParkReason::Unknown), "Unknown");
  EXPECT_EQ(log_name(ParkCause::AuthFailed), "AuthFailed");
  EXPECT_EQ(log_name(ParkCause::Displaced), "Displaced");
  EXPECT_EQ(log_name(ParkCause::Unsupported), "Unsupported");
  EXPECT_EQ(log_name(ParkCause::Suspended), "Suspended");
}

// ---------------------------------------------------------------- lines

constexpr const char* kEofRecord = "INFO Control channel closed (stdin EOF) \u2014 parent exited";
constexpr const char* kNotUtf8Record =
    "WARN Control channel read error \u2014 treating as EOF: stream did not contain valid UTF-8";

// Runs `input` through CommandInput in chunks of `chunk` bytes, then ends
// it; returns the commands and, interleaved where they happened, the
// records, as "> command" and "LEVEL message".
std::vector<std::string> run_input(const std::string& input, size_t chunk = 8192, bool end_with_eof = true) {
  LogCapture logs;
  CommandInput in;
  std::vector<std::string> seen;
  size_t fed = 0;
  size_t logged = 0;
  auto take_logs = [&] {
    auto all = logs.lines();
    for (; logged < all.size(); ++logged) seen.push_back(all[logged]);
  };
  for (int guard = 0; guard < 100000; ++guard) {
    auto next = in.next();
    take_logs();
    if (next.kind == CommandInput::Next::Kind::Ended) return seen;
    if (next.kind == CommandInput::Next::Kind::Command) {
      seen.push_back("> " + show(next.command));
      continue;
    }
    if (fed < input.size()) {
      size_t n = std::min(chunk, input.size() - fed);
      in.feed(std::string_view(input).substr(fed, n));
      fed += n;
    } else if (end_with_eof) {
      in.finish();
    } else {
      in.fail("Input/output error (os error 5)");
    }
  }
  ADD_FAILURE() << "input never ended";
  return seen;
}

TEST(ControlLines, SplitsStripsAndSkips) {
  const std::string input =
      "{\"type\":\"kick\",\"reason\":\"resume\"}\r\n"   // CRLF
      "\n"                                               // empty
      " \t \t\n"                                         // spaces and tabs
      "\xC2\xA0\xE2\x80\xA8\xE3\x80\x80\x0B\x0C\r\n"     // other Unicode white space
      "\r\n"                                             // only the stripped CR
      "{\"type\":\"kick\"}\n"                            // error, logged
      "{\"type\":\r\n"                                   // error; its position shows the CR went
      "{\"type\":\"nope\"}\n"                            // unknown, logged
      "{\"type\":\"park\",\"reason\":\"suspend\"}\r\r\n" // one CR stripped, the other is JSON white space
      "{\"type\":\"kick\",\"reason\":\"x\"}";            // no final line feed
  const std::vector<std::string> expected = {
      "> Kick Resume",
      "WARN Failed to parse control command error=missing field `reason`",
      "WARN Failed to parse control command error=EOF while parsing a value at line 1 column 8",
      "WARN Ignoring unknown control command",
      "> Park Suspend",
      "> Kick Unknown",
      kEofRecord,
  };
  EXPECT_EQ(run_input(input), expected);
  // However read(2) happens to cut the input.
  EXPECT_EQ(run_input(input, 1), expected);
  EXPECT_EQ(run_input(input, 7), expected);
}

TEST(ControlLines, EndOfInput) {
  // Nothing after the last line feed: no extra line.
  EXPECT_THAT(run_input("{\"type\":\"kick\",\"reason\":\"manual\"}\n"), ElementsAre("> Kick Manual", kEofRecord));
  EXPECT_THAT(run_input(""), ElementsAre(kEofRecord));
  // A last line of white space is skipped silently; a broken one is logged.
  EXPECT_THAT(run_input("  "), ElementsAre(kEofRecord));
  EXPECT_THAT(run_input("{\"type\":"),
              ElementsAre("WARN Failed to parse control command error=EOF while parsing a value at line 1 column 8",
                          kEofRecord));
  // A CR without a line feed after it stays, as JSON white space.
  EXPECT_THAT(run_input("{\"type\":\"park\",\"reason\":\"suspend\"}\r"), ElementsAre("> Park Suspend", kEofRecord));
}

TEST(ControlLines, InvalidUtf8EndsTheInput) {
  const std::string good = "{\"type\":\"kick\",\"reason\":\"resume\"}\n";
  // Lines before it are delivered; nothing after it is read, not even a
  // well-formed line, and there is no end-of-input record.
  for (const std::string& bad : {std::string("{\"type\":\"kick\",\"reason\":\"\xFF\"}\n"), std::string(" \x80 \n"),
                                std::string("\xC3\n"), std::string("{\"type\":\"kick\",\"reason\":\"\xED\xA0\x80\"}\n")}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(run_input(good + bad + good), ElementsAre("> Kick Resume", kNotUtf8Record));
    EXPECT_THAT(run_input(good + bad + good, 3), ElementsAre("> Kick Resume", kNotUtf8Record));
  }
  // Also in a last line without a line feed.
  EXPECT_THAT(run_input(good + "\xFE"), ElementsAre("> Kick Resume", kNotUtf8Record));
  // A character cut by a read is not an error.
  EXPECT_THAT(run_input("{\"type\":\"kick\",\"reason\":\"r\xC3\xA9sum\xC3\xA9\"}\n", 1),
              ElementsAre("> Kick Unknown", kEofRecord));
}

TEST(ControlLines, OverlongLinesAreDroppedHoweverTheyAreRead) {
  const std::string kick = "{\"type\":\"kick\",\"reason\":\"resume\"}";
  const std::string dropped = "WARN Failed to parse control command error=line longer than 1048576 bytes";
  // As long as a line may be: taken.
  const std::string longest = kick + std::string(MAX_CONTROL_LINE_BYTES - kick.size(), ' ');
  EXPECT_THAT(run_input(longest + "\n" + kick + "\n"), ElementsAre("> Kick Resume", "> Kick Resume", kEofRecord));
  // A byte more: dropped whole, once, whether the reads cut it or hand it
  // on in one piece; the next line is read as usual.
  const std::string over = longest + " ";
  for (const size_t chunk : {size_t{8192}, size_t{3} << 20}) {
    SCOPED_TRACE(chunk);
    EXPECT_THAT(run_input(over + "\n" + kick + "\n", chunk), ElementsAre(dropped, "> Kick Resume", kEofRecord));
    EXPECT_THAT(run_input(over + over + "\n" + kick, chunk), ElementsAre(dropped, "> Kick Resume", kEofRecord));
    EXPECT_THAT(run_input(over, chunk), ElementsAre(dropped, kEofRecord));
  }
}

TEST(ControlLines, ReadErrorAfterCompleteLines) {
  // Complete lines are still delivered; the partial one is lost.
  EXPECT_THAT(run_input("{\"type\":\"kick\",\"reason\":\"resume\"}\n{\"type\":\"park\",\"reason\":\"suspend\"}", 8192,
                        /*end_with_eof=*/false),
              ElementsAre("> Kick Resume",
                          "WARN Control channel read error \u2014 treating as EOF: Input/output error (os error 5)"));
}

TEST(ControlLines, StaysEndedAndQuiet) {
  LogCapture logs;
  CommandInput in;
  in.finish();
  EXPECT_EQ(in.next().kind, CommandInput::Next::Kind::Ended);
  in.feed("{\"type\":\"kick\",\"reason\":\"resume\"}\n");
  EXPECT_EQ(in.next().kind, CommandInput::Next::Kind::Ended);
  EXPECT_THAT(logs.lines(), ElementsAre(kEofRecord));
}

// ---------------------------------------------------------------- events

TEST(ControlEvents, TextsByteForByte) {
  struct Case {
    ControlEvent event;
    const char* text;
  };
  const Case cases[] = {
      {Hello{}, R"({"type":"hello","version":"0.3.3179+5cb2972","control_protocol":1})"},
      {Connecting{}, R"({"type":"state.connecting"})"},
      {Registered{}, R"({"type":"state.registered"})"},
      {Disconnected{"Gateway closed the connection"},
       R"({"type":"state.disconnected","reason":"Gateway closed the connection"})"},
      {Disconnected{"q\"b\\s/\n\r\t\x01\x1F \u00e9\u2014\U0001F600"},
       "{\"type\":\"state.disconnected\",\"reason\":\"q\\\"b\\\\s/\\n\\r\\t\\u0001\\u001f "
       "\u00e9\u2014\U0001F600\"}"},
      {Parked{ParkCause::AuthFailed}, R"({"type":"state.parked","cause":"auth_failed"})"},
      {Parked{ParkCause::Displaced}, R"({"type":"state.parked","cause":"displaced"})"},
      {Parked{ParkCause::Unsupported}, R"({"type":"state.parked","cause":"unsupported"})"},
      {Parked{ParkCause::Suspended}, R"({"type":"state.parked","cause":"suspended"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_text(c.event), c.text);
}

struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void close_write() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  void write_all(const std::string& s) const {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::write(w, s.data() + off, s.size() - off);
      if (n <= 0) std::abort();
      off += static_cast<size_t>(n);
    }
  }
  std::string read_available() const {
    int flags = ::fcntl(r, F_GETFL);
    ::fcntl(r, F_SETFL, flags | O_NONBLOCK);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(r, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::fcntl(r, F_SETFL, flags);
    return out;
  }
};

// The events handed to a writer on `fd`, once it has written them.
template <class... E>
void emit_all(int fd, const E&... events) {
  StreamWriter out(fd, event_stream_options());
  (emit_event(events, out), ...);
  EXPECT_TRUE(out.flush_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

TEST(ControlEvents, EmitWritesOneLinePerEvent) {
  LogCapture logs;
  Pipe p;
  emit_all(p.w, Hello{}, Parked{ParkCause::Displaced});
  EXPECT_EQ(p.read_available(),
            "{\"type\":\"hello\",\"version\":\"0.3.3179+5cb2972\",\"control_protocol\":1}\n"
            "{\"type\":\"state.parked\",\"cause\":\"displaced\"}\n");
  EXPECT_THAT(logs.lines(), IsEmpty());
}

// A reason quoting bytes that are not UTF-8 (a proxy's Latin-1 reason
// phrase) still makes an event, each invalid sequence shown as U+FFFD.
TEST(ControlEvents, InvalidUtf8InAReasonIsShownLossily) {
  EXPECT_EQ(event_text(Disconnected{"Connection failed: HTTP error: 403 f\xFCr \"x\" \xE2\x82"}),
            "{\"type\":\"state.disconnected\",\"reason\":\"Connection failed: HTTP error: 403 f\xEF\xBF\xBDr "
            "\\\"x\\\" \xEF\xBF\xBD\"}");
}

TEST(ControlEvents, FailuresAreLoggedAndLaterEventsStillWritten) {
  // As in the program: a reader that has gone makes the write fail.
  struct sigaction ignore {}, saved{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &saved);
  {
    LogCapture logs;
    Pipe gone;
    gone.close_read();
    emit_all(gone.w, Connecting{});

    Pipe p;
    emit_all(p.w, Registered{});
    EXPECT_EQ(p.read_available(), "{\"type\":\"state.registered\"}\n");
    EXPECT_THAT(logs.lines(), ElementsAre("WARN Failed to write control event error=Broken pipe (os error 32)"));
  }
  ::sigaction(SIGPIPE, &saved, nullptr);
}

// ---------------------------------------------------------------- the reader

// Takes commands until the channel reports closed.
std::vector<std::string> drain(rt::Runtime& runtime, rt::Receiver<ControlCommand>& rx) {
  std::vector<std::string> out;
  while (auto c = runtime.block_on(rx.recv())) out.push_back(show(*c));
  return out;
}

TEST(ControlReader, DeliversInOrderAndClosesAfterTheLastCommand) {
  LogCapture logs;
  rt::Runtime runtime(1);
  Pipe p;
  auto rx = spawn_command_reader(p.r);
  p.write_all("{\"type\":\"config.set\",\"gateway_url\":\"ws://127.0.0.1:9/ws\",\"token\":\"t\"}\n");
  EXPECT_EQ(show(*runtime.block_on(rx.recv())), "SetConfig ws://127.0.0.1:9/ws token=t");
  p.write_all("{\"type\":\"nope\"}\r\n\n{\"type\":\"park\",\"reason\":\"suspend\"}\n{\"type\":\"kick\",\"reason\":\"resume\"}");
  p.close_write();
  EXPECT_THAT(drain(runtime, rx), ElementsAre("Park Suspend", "Kick Resume"));
  EXPECT_THAT(logs.lines(), ElementsAre("WARN Ignoring unknown control command", kEofRecord));
}

TEST(ControlReader, WaitsForRoomWithoutLosingCommands) {
  LogCapture logs;
  rt::Runtime runtime(1);
  Pipe p;
  auto rx = spawn_command_reader(p.r);
  std::string input;
  std::vector<std::string> expected;
  const char* reasons[] = {"resume", "network_online", "manual"};
  for (int i = 0; i < 40; ++i) {
    input += std::string("{\"type\":\"kick\",\"reason\":\"") + reasons[i % 3] + "\"}\n";
    expected.push_back(std::string("Kick ") + (i % 3 == 0 ? "Resume" : i % 3 == 1 ? "NetworkOnline" : "Manual"));
  }
  p.write_all(input);
  p.close_write();
  // Let the reader fill the queue and wait for room.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(drain(runtime, rx), expected);
  EXPECT_THAT(logs.lines(), ElementsAre(kEofRecord));
}

TEST(ControlReader, InvalidUtf8ClosesTheChannelWhileInputIsStillOpen) {
  LogCapture logs;
  rt::Runtime runtime(1);
  Pipe p;
  auto rx = spawn_command_reader(p.r);
  p.write_all("{\"type\":\"kick\",\"reason\":\"resume\"}\n\xFF\n{\"type\":\"kick\",\"reason\":\"manual\"}\n");
  EXPECT_THAT(drain(runtime, rx), ElementsAre("Kick Resume"));
  EXPECT_THAT(logs.lines(), ElementsAre(kNotUtf8Record));
}

TEST(ControlReader, ReadsARegularFile) {
  LogCapture logs;
  rt::Runtime runtime(1);
  char path[] = "/tmp/control_test_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  const std::string input = "{\"type\":\"park\",\"reason\":\"suspend\"}\n{\"type\":\"kick\",\"reason\":\"resume\"}";
  ASSERT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  auto rx = spawn_command_reader(fd);
  EXPECT_THAT(drain(runtime, rx), ElementsAre("Park Suspend", "Kick Resume"));
  EXPECT_THAT(logs.lines(), ElementsAre(kEofRecord));
  ::close(fd);
}

}  // namespace
}  // namespace zorv::toolbox::control
